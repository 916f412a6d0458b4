// Filter hook heads (net/pfil.h).

#include "net/pfil.h"

#include "sys/ilist.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/systm.h"

namespace {

struct {
    pfil_head_t* lh_first;
} pfil_head_list;

// The lists in the fixed visiting order.
constexpr int kListFlags[] = {PFIL_IN, PFIL_OUT, PFIL_IFADDR, PFIL_IFNET};

pfil_list* list_of(pfil_head_t* ph, int flag) {
    switch (flag) {
        case PFIL_IN:
            return &ph->ph_in;
        case PFIL_OUT:
            return &ph->ph_out;
        case PFIL_IFADDR:
            return &ph->ph_ifaddr;
        case PFIL_IFNET:
            return &ph->ph_ifevent;
        default:
            return nullptr;
    }
}

int find(const pfil_list* pl, pfil_func_t func, void* arg) {
    for (int i = 0; i < pl->pfl_nhooks; i++)
        if (pl->pfl_hooks[i].pfh_func == func && pl->pfl_hooks[i].pfh_arg == arg) return i;
    return -1;
}

// The last entry takes the freed slot, so the remaining order changes.
void remove_at(pfil_list* pl, int i) {
    pl->pfl_nhooks--;
    pl->pfl_hooks[i] = pl->pfl_hooks[pl->pfl_nhooks];
    pl->pfl_hooks[pl->pfl_nhooks] = {};
}

// Inbound hooks run newest first, the others in registration order.
void add(pfil_list* pl, int flag, pfil_func_t func, void* arg) {
    if (flag == PFIL_IN) {
        for (int i = pl->pfl_nhooks; i > 0; i--) pl->pfl_hooks[i] = pl->pfl_hooks[i - 1];
        pl->pfl_hooks[0] = {func, arg};
    } else {
        pl->pfl_hooks[pl->pfl_nhooks] = {func, arg};
    }
    pl->pfl_nhooks++;
}

}  // namespace

extern "C" {

pfil_head_t* pfil_head_get(int type, void* key) {
    for (pfil_head_t* ph = pfil_head_list.lh_first; ph != nullptr; ph = ph->ph_list.le_next)
        if (ph->ph_type == type && ph->ph_key == reinterpret_cast<uintptr_t>(key)) return ph;
    return nullptr;
}

pfil_head_t* pfil_head_create(int type, void* key) {
    if (pfil_head_get(type, key) != nullptr) return nullptr;
    auto* ph = static_cast<pfil_head_t*>(kmem_zalloc(sizeof(pfil_head_t), KM_SLEEPOK));
    ph->ph_type = type;
    ph->ph_key = reinterpret_cast<uintptr_t>(key);
    ilist<&pfil_head::ph_list>(pfil_head_list.lh_first).insert_head(ph);
    return ph;
}

void pfil_head_destroy(pfil_head_t* ph) {
    if (ph == nullptr) return;
    ilist<&pfil_head::ph_list>(pfil_head_list.lh_first).remove(ph);
    kmem_free(ph, sizeof(*ph));
}

int pfil_add_hook(pfil_func_t func, void* arg, int flags, pfil_head_t* ph) {
    int added = 0;
    int error = 0;
    for (int flag : kListFlags) {
        if ((flags & flag) == 0) continue;
        pfil_list* pl = list_of(ph, flag);
        if (pl->pfl_nhooks >= PFIL_MAXHOOKS) {
            error = ENOSPC;
            break;
        }
        if (find(pl, func, arg) >= 0) {
            error = EEXIST;
            break;
        }
        add(pl, flag, func, arg);
        added |= flag;
    }
    if (error == 0) return 0;
    // Only this call's additions go; a pair registered before stays.
    for (int flag : kListFlags) {
        if ((added & flag) == 0) continue;
        pfil_list* pl = list_of(ph, flag);
        const int i = find(pl, func, arg);
        if (flag == PFIL_IN) {
            // Added at the front: close the gap to keep the others' order.
            for (int j = i; j + 1 < pl->pfl_nhooks; j++) pl->pfl_hooks[j] = pl->pfl_hooks[j + 1];
            pl->pfl_hooks[--pl->pfl_nhooks] = {};
        } else {
            remove_at(pl, i);
        }
    }
    return error;
}

int pfil_remove_hook(pfil_func_t func, void* arg, int flags, pfil_head_t* ph) {
    for (int flag : kListFlags) {
        if ((flags & flag) == 0) continue;
        pfil_list* pl = list_of(ph, flag);
        const int i = find(pl, func, arg);
        if (i >= 0) remove_at(pl, i);
    }
    return 0;
}

int pfil_run_hooks(pfil_head_t* ph, struct mbuf** mp, struct ifnet* ifp, int dir) {
    pfil_list* pl = list_of(ph, dir);
    if (pl == nullptr) return 0;
    int rv = 0;
    if (dir == PFIL_IN || dir == PFIL_OUT) {
        struct mbuf* m = *mp;
        for (int i = 0; i < pl->pfl_nhooks; i++) {
            rv = pl->pfl_hooks[i].pfh_func(pl->pfl_hooks[i].pfh_arg, &m, ifp, dir);
            if (rv != 0 || m == nullptr) break;
        }
        *mp = m;
        return rv;
    }
    for (int i = 0; i < pl->pfl_nhooks; i++) {
        rv = pl->pfl_hooks[i].pfh_func(pl->pfl_hooks[i].pfh_arg, mp, ifp, dir);
        if (rv != 0) break;
    }
    return rv;
}

}  // extern "C"
