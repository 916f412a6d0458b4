// Event counters: the list of attached counters, the counters declared
// statically (link_set_evcnts), and their export through kern.evcnt.
//
// Counting is a plain add on ev_count by the owner, without a lock; only
// attach, detach and the export walk take evcnt_lock.  The walk drops it
// for every copy and restarts when a detach happened meanwhile.

#include "sys/evcnt.h"

#include "sys/kauth.h"
#include "kern/subr_evcnt_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

__link_set_decl(evcnts, struct evcnt);

namespace {
using evcnt_list = itailq<&evcnt::ev_list>;
}

extern "C" {

struct evcntlist allevents = {nullptr, &allevents.tqh_first};
int evcnt_generation;
// Guards allevents and evcnt_generation.  A zeroed adaptive mutex is a
// free one, so counters attached before evcnt_init are safe too.
kmutex_t evcnt_lock;
bool init_done;

// Never attached: it keeps the link set from being empty.
struct evcnt dummy_static_evcnt = EVCNT_INITIALIZER(EVCNT_KIND_MISC, nullptr, "", "");
EVCNT_ATTACH_STATIC(dummy_static_evcnt);

// Once only: attaching a counter twice would loop the list.
void evcnt_init(void) {
    if (init_done) return;
    mutex_init(&evcnt_lock, MUTEX_DEFAULT, SPL_NONE);
    init_done = true;
    struct evcnt* const* evp;
    __link_set_foreach(evp, evcnts) {
        if (*evp != &dummy_static_evcnt) evcnt_attach_static(*evp);
    }
}

void evcnt_attach_static(struct evcnt* ev) {
    ev->ev_grouplen = static_cast<uint8_t>(strlen(ev->ev_group));
    ev->ev_namelen = static_cast<uint8_t>(strlen(ev->ev_name));
    mutex_enter(&evcnt_lock);
    evcnt_list(allevents).insert_tail(ev);
    mutex_exit(&evcnt_lock);
}

void evcnt_attach_dynamic_nozero(struct evcnt* ev, int type, const struct evcnt* parent, const char* group,
                                 const char* name) {
    ev->ev_type = static_cast<uint8_t>(type);
    ev->ev_parent = parent;
    ev->ev_group = group;
    ev->ev_name = name;
    evcnt_attach_static(ev);
}

void evcnt_attach_dynamic(struct evcnt* ev, int type, const struct evcnt* parent, const char* group,
                          const char* name) {
    memset(ev, 0, sizeof *ev);
    evcnt_attach_dynamic_nozero(ev, type, parent, group, name);
}

void evcnt_detach(struct evcnt* ev) {
    mutex_enter(&evcnt_lock);
    evcnt_list(allevents).remove(ev);
    evcnt_generation++;
    mutex_exit(&evcnt_lock);
}

}  // extern "C"

namespace {

void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The record of one counter, field by field; returns the bytes written
// (30 + both lengths), the padding up to the next record is left alone.
size_t build_record(const struct evcnt* ev, uint8_t* rec, bool addresses) {
    const size_t glen = ev->ev_grouplen, nlen = ev->ev_namelen;
    put64(rec, ev->ev_count);
    put64(rec + 8, addresses ? reinterpret_cast<uintptr_t>(ev) : 0);
    put64(rec + 16, addresses ? reinterpret_cast<uintptr_t>(ev->ev_parent) : 0);
    rec[24] = ev->ev_type;
    rec[25] = static_cast<uint8_t>(glen);
    rec[26] = static_cast<uint8_t>(nlen);
    rec[27] = static_cast<uint8_t>(((30 + glen + nlen + 7) & ~size_t{7}) / 8);
    memcpy(rec + 28, ev->ev_group, glen);
    rec[28 + glen] = 0;
    memcpy(rec + 29 + glen, ev->ev_name, nlen);
    rec[29 + glen + nlen] = 0;
    return 30 + glen + nlen;
}

int evcnt_copyout_thread(const void* kaddr, void* uaddr, size_t len) {
    return sysctl_copyout(curlwp, kaddr, uaddr, len);
}

}  // namespace

bool evcnt_addresses_visible(struct lwp* l) {
    return l == nullptr ||
           kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_SYSCTL, KAUTH_REQ_SYSTEM_SYSCTL_PRVT, nullptr, nullptr,
                                  nullptr) == 0;
}

int evcnt_export(int filter, int flags, void* oldp, size_t* oldlenp, bool addresses,
                 int (*copyout)(const void* kaddr, void* uaddr, size_t len)) {
    uint8_t* rec = oldp != nullptr ? static_cast<uint8_t*>(kmem_alloc(EVCNT_RECBUF, KM_SLEEPOK)) : nullptr;
    size_t needed = 0;
    int error = 0;
    for (int attempt = 0;; attempt++) {
        if (attempt == EVCNT_RETRIES) {
            error = EAGAIN;
            break;
        }
        bool restart = false;
        needed = 0;
        uint8_t* dp = static_cast<uint8_t*>(oldp);
        size_t left = oldp != nullptr ? *oldlenp : 0;
        bool copying = oldp != nullptr;
        mutex_enter(&evcnt_lock);
        for (struct evcnt* ev : evcnt_list(allevents)) {
            if (filter != -1 && ev->ev_type != filter) continue;
            if (flags == 1 && ev->ev_count == 0) continue;
            const size_t reclen = (30u + ev->ev_grouplen + ev->ev_namelen + 7) & ~size_t{7};
            needed += reclen;
            if (!copying) continue;
            if (reclen > left) {
                copying = false;  // later counters are only counted
                continue;
            }
            const size_t n = build_record(ev, rec, addresses);
            const int gen = evcnt_generation;
            mutex_exit(&evcnt_lock);
            error = copyout(rec, dp, n);
            mutex_enter(&evcnt_lock);
            if (error != 0) break;
            if (gen != evcnt_generation) {
                restart = true;  // ev may be gone: walk again from the start
                break;
            }
            dp += reclen;
            left -= reclen;
        }
        mutex_exit(&evcnt_lock);
        if (!restart || error != 0) break;
    }
    if (rec != nullptr) kmem_free(rec, EVCNT_RECBUF);
    *oldlenp = needed + (oldp == nullptr ? EVCNT_SLACK : 0);
    return error;
}

extern "C" int sysctl_doevcnt(SYSCTLFN_ARGS) {
    if (namelen == 1 && name[0] == SYSCTL_OP_QUERY) return sysctl_query(SYSCTLFN_CALL(rnode));
    if (namelen != 2 || oldlenp == nullptr) return EINVAL;
    const int filter = name[0], flags = name[1];
    if (filter < -1 || filter > EVCNT_KIND_TRAP || (flags != 0 && flags != 1)) return EINVAL;
    (void)newp;
    (void)newlen;
    (void)oname;
    sysctl_unlock();
    const int error =
        evcnt_export(filter, flags, oldp, oldlenp, evcnt_addresses_visible(l), l != nullptr ? evcnt_copyout_thread : kcopy);
    sysctl_relock();
    return error;
}

SYSCTL_SETUP(sysctl_evcnt_setup, "kern.evcnt") {
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "evcnt",
                         "Kernel evcnt information", sysctl_doevcnt, 0, nullptr, 0, 1, 84, SYSCTL_PATH_END);
}
