// The terminal emulation registry: the built-in emulations and those
// added at run time.
#include "dev/wscons/wsemulvar.h"

#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "lib/libkern/libkern.h"

const struct wsemul_ops* const wsemul_conf[] = {
    &wsemul_vt100_ops,
    &wsemul_dumb_ops,
    nullptr,
};

struct wsemulentry* wsemuls;

namespace {

auto emul_list() {
    return ilist<&wsemulentry::next>(wsemuls);
}

struct wsemulentry* find_entry(const struct wsemul_ops* ops) {
    for (struct wsemulentry* e : emul_list())
        if (e->ops == ops) return e;
    return nullptr;
}

}  // namespace

const struct wsemul_ops* wsemul_pick(const char* name) {
    if (name == nullptr) return wsemul_conf[0];
    for (struct wsemulentry* e : emul_list()) {
        if (libkern::strcmp(e->ops->name, name) == 0) {
            e->usecnt++;
            return e->ops;
        }
    }
    for (const struct wsemul_ops* const* p = wsemul_conf; *p != nullptr; ++p)
        if (libkern::strcmp((*p)->name, name) == 0) return *p;
    return nullptr;
}

void wsemul_drop(const struct wsemul_ops* ops) {
    struct wsemulentry* e = find_entry(ops);
    if (e != nullptr) e->usecnt--;
}

int wsemul_add(const struct wsemul_ops* ops) {
    auto* e = static_cast<struct wsemulentry*>(kmem_zalloc(sizeof(struct wsemulentry), KM_SLEEPOK));
    e->ops = ops;
    e->usecnt = 0;
    emul_list().insert_head(e);
    return 0;
}

int wsemul_remove(const struct wsemul_ops* ops) {
    struct wsemulentry* e = find_entry(ops);
    if (e == nullptr) return ENOENT;
    if (e->usecnt != 0) return EBUSY;
    emul_list().remove(e);
    kmem_free(e, sizeof(*e));
    return 0;
}
