// Union nodes: the node cache that gives one union vnode per (upper,
// lower) pair, the changes of a node's layers, the sizes of regular
// files, and the locking of union vnodes (fs/union/union.h).

#include "fs/union/union.h"

#include "lib/libkern/hash.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_object.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"

kmutex_t uhash_lock;

namespace {

struct uhashhead {
    struct union_node* lh_first;
};

struct uhashhead* uhashtbl GUARDED_BY(uhash_lock);
u_long uhash_mask GUARDED_BY(uhash_lock);

using cache_list = ilist<&union_node::un_cache>;

// The file-system credential for the sizes read at allocation.
const kauth_cred_t kFsCred = KAUTH_CRED_INTERNAL;

u_long union_hash(u_long mask, const struct vnode* uppervp, const struct vnode* lowervp) {
    return ((reinterpret_cast<uintptr_t>(uppervp) + reinterpret_cast<uintptr_t>(lowervp)) >> 8) & mask;
}

void cache_unlink(struct union_node* un) REQUIRES(uhash_lock) {
    if ((un->un_cflags & UN_CACHED) == 0) return;
    cache_list::remove(un);
    un->un_cflags &= ~UN_CACHED;
}

void cache_insert(struct union_node* un) REQUIRES(uhash_lock) {
    cache_list(uhashtbl[union_hash(uhash_mask, un->un_uppervp, un->un_lowervp)].lh_first).insert_head(un);
    un->un_cflags |= UN_CACHED;
}

// The vnode whose lock is the union vnode's: its upper vnode, or itself.
struct vnode* lock_vnode(struct vnode* vp) REQUIRES(VTOUNION(vp)->un_lock) {
    struct vnode* uppervp = VTOUNION(vp)->un_uppervp;
    return uppervp != nullptr ? uppervp : vp;
}

int lock1(struct vnode* vp, struct vnode* lockvp, int flags) {
    if (lockvp != vp) return VOP_LOCK(lockvp, flags);
    struct vop_lock_args a{&vop_lock_desc, vp, flags};
    return genfs_lock(&a);
}

// New vnodes are seen by nobody until they enter the cache.
void set_new_iflags(struct vnode* vp, int flags) NO_THREAD_SAFETY_ANALYSIS { vp->v_iflag |= flags; }

// A cached node loosely matching (uppervp, lowervp) on mp in bucket
// (up, low): each layer absent from the node or equal.
struct union_node* cache_search(struct mount* mp, struct vnode* up, struct vnode* low, struct vnode* uppervp,
                                struct vnode* lowervp) REQUIRES(uhash_lock) {
    for (struct union_node* un : cache_list(uhashtbl[union_hash(uhash_mask, up, low)].lh_first)) {
        if ((un->un_lowervp == nullptr || un->un_lowervp == lowervp) &&
            (un->un_uppervp == nullptr || un->un_uppervp == uppervp) && UNIONTOV(un)->v_mount == mp)
            return un;
    }
    return nullptr;
}

// The cached union vnode for the pair, referenced, or NULL.  A hit being
// reclaimed is passed over by searching again.
struct vnode* cache_find(struct mount* mp, struct vnode* uppervp, struct vnode* lowervp) NO_THREAD_SAFETY_ANALYSIS {
    for (;;) {
        mutex_enter(&uhash_lock);
        struct union_node* un = cache_search(mp, uppervp, lowervp, uppervp, lowervp);
        if (un == nullptr && uppervp != nullptr && lowervp != nullptr) {
            un = cache_search(mp, uppervp, nullptr, uppervp, lowervp);
            if (un == nullptr) un = cache_search(mp, nullptr, lowervp, uppervp, lowervp);
        }
        if (un == nullptr) {
            mutex_exit(&uhash_lock);
            return nullptr;
        }
        struct vnode* vp = UNIONTOV(un);
        mutex_enter(vp->v_interlock);
        mutex_exit(&uhash_lock);
        if (vget(vp, 0) == 0) return vp;
    }
}

bool cache_has_exact(struct mount* mp, struct vnode* uppervp, struct vnode* lowervp) REQUIRES(uhash_lock) {
    for (struct union_node* un : cache_list(uhashtbl[union_hash(uhash_mask, uppervp, lowervp)].lh_first)) {
        if (un->un_uppervp == uppervp && un->un_lowervp == lowervp && UNIONTOV(un)->v_mount == mp) return true;
    }
    return false;
}

char* copy_name(const struct componentname* cnp) {
    auto* path = static_cast<char*>(kern_malloc(cnp->namelen + 1, 0));
    memcpy(path, cnp->name, cnp->namelen);
    path[cnp->namelen] = '\0';
    return path;
}

// Only regular files keep sizes; a directory's would be read under the
// caller's lock of it in a lookup of ".".
int64_t layer_size(struct vnode* vp) {
    if (vp == nullptr || vp->v_type != VREG) return VNOVAL;
    struct vattr va;
    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    const int error = VOP_GETATTR(vp, &va, kFsCred);
    (void)VOP_UNLOCK(vp);
    return error == 0 ? static_cast<int64_t>(va.va_size) : VNOVAL;
}

// The cached vnode vp found for the pair takes the caller's layers.
void found_update(struct vnode* vp, struct vnode* dvp, struct componentname* cnp, struct vnode* uppervp,
                  struct vnode* lowervp) {
    const bool own_lock = uppervp != dvp;
    if (own_lock) {
        const bool dotdot = dvp != nullptr && cnp != nullptr && (cnp->flags & NL_DOTDOT);
        if (dotdot) (void)VOP_UNLOCK(dvp);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        if (dotdot) (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    }
    struct union_node* un = VTOUNION(vp);
    if (un->un_uppervp != uppervp) {
        // The new upper vnode's lock becomes the union vnode's, which is
        // held here.
        if (un->un_uppervp == nullptr) (void)vn_lock(uppervp, LK_EXCLUSIVE | LK_RETRY);
        union_newupper(un, uppervp);
        union_upper_size(vp);
    } else if (uppervp != nullptr) {
        vrele(uppervp);
    }
    if (un->un_lowervp != lowervp) {
        union_newlower(un, lowervp);
        if (cnp != nullptr && lowervp != nullptr && dvp != nullptr) {
            un->un_path = copy_name(cnp);
            vref(dvp);
            un->un_dirvp = dvp;
        }
    } else if (lowervp != nullptr) {
        vrele(lowervp);
    }
    if (own_lock) (void)VOP_UNLOCK(vp);
}

void free_node(struct union_node* un) {
    if (un->un_pvp != nullptr) vrele(un->un_pvp);
    if (un->un_dirvp != nullptr) vrele(un->un_dirvp);
    kern_free(un->un_path);
    mutex_destroy(&un->un_lock);
    kern_free(un);
}

// A new vnode for the pair.  *raced when
// another thread filed the same pair meanwhile (the layers stay the
// caller's); an error has released them.  Not analysed: union_newsize
// names the node lock through the vnode.
int alloc_new(struct vnode** vpp, struct mount* mp, struct vnode* undvp, struct vnode* dvp,
              struct componentname* cnp, struct vnode* uppervp, struct vnode* lowervp, bool isroot, int docache,
              bool* raced) NO_THREAD_SAFETY_ANALYSIS {
    *raced = false;
    const int64_t uppersz = layer_size(uppervp);
    const int64_t lowersz = layer_size(lowervp);
    struct vnode* xvp = uppervp != nullptr ? uppervp : lowervp;
    struct vnode* vp;
    int error = getnewvnode(VT_UNION, mp, union_vnodeop_p, xvp->v_interlock, &vp);
    if (error != 0) {
        if (uppervp != nullptr) vrele(uppervp);
        if (lowervp != nullptr) vrele(lowervp);
        return error;
    }
    auto* un = static_cast<struct union_node*>(kern_malloc(sizeof(struct union_node), M_ZEROFILL));
    if (isroot) vp->v_vflag |= VV_ROOT;
    else set_new_iflags(vp, VI_LAYER);
    vp->v_type = xvp->v_type;
    if (vp->v_type == VBLK || vp->v_type == VCHR) {
        const dev_t rdev = spec_node_getrdev(xvp);
        if (rdev != NODEV) spec_node_init(vp, rdev);
    }
    vp->v_data = un;
    mutex_init(&un->un_lock, MUTEX_DEFAULT, SPL_NONE);
    un->un_vnode = vp;
    un->un_uppervp = uppervp;
    un->un_lowervp = lowervp;
    if (undvp != nullptr) vref(undvp);
    un->un_pvp = undvp;
    if (dvp != nullptr && cnp != nullptr && lowervp != nullptr) {
        un->un_path = copy_name(cnp);
        vref(dvp);
        un->un_dirvp = dvp;
    }
    mutex_enter(&un->un_lock);
    un->un_uppersz = un->un_lowersz = VNOVAL;
    union_newsize(vp, uppersz, lowersz);

    if (docache) {
        mutex_enter(&uhash_lock);
        if (cache_has_exact(mp, uppervp, lowervp)) {
            mutex_exit(&uhash_lock);
            vp->v_data = nullptr;
            free_node(un);
            ungetnewvnode(vp);
            *raced = true;
            return 0;
        }
        cache_insert(un);
        mutex_exit(&uhash_lock);
    }
    *vpp = vp;
    return 0;
}

// Called under uhash_lock with the union vnode locked and referenced by
// the caller: no cache hit, lock or last release of it can be holding or
// about to take the old interlock, which is held across the change for
// whoever else is (a page fault through an existing mapping).
void switch_interlock(struct vnode* vp, struct vnode* to) NO_THREAD_SAFETY_ANALYSIS {
    kmutex_t* old = vp->v_interlock;
    if (old == to->v_interlock) return;
    mutex_enter(old);
    mutex_obj_hold(to->v_interlock);
    mutex_obj_hold(old);
    uvm_obj_setlock(&vp->v_uobj, to->v_interlock);
    mutex_exit(old);
    (void)mutex_obj_free(old);
}

}  // namespace

extern "C" {

void union_init(void) NO_THREAD_SAFETY_ANALYSIS {
    mutex_init(&uhash_lock, MUTEX_DEFAULT, SPL_NONE);
    uhashtbl = static_cast<struct uhashhead*>(hashinit(desiredvnodes, HT_LIST, true, &uhash_mask));
}

void union_reinit(void) {
    u_long newmask;
    auto* newtbl = static_cast<struct uhashhead*>(hashinit(desiredvnodes, HT_LIST, true, &newmask));
    mutex_enter(&uhash_lock);
    struct uhashhead* oldtbl = uhashtbl;
    const u_long oldmask = uhash_mask;
    for (u_long i = 0; i <= oldmask; i++) {
        cache_list old(oldtbl[i].lh_first);
        while (struct union_node* un = old.remove_head()) {
            cache_list(newtbl[union_hash(newmask, un->un_uppervp, un->un_lowervp)].lh_first).insert_head(un);
        }
    }
    uhashtbl = newtbl;
    uhash_mask = newmask;
    mutex_exit(&uhash_lock);
    hashdone(oldtbl, HT_LIST, oldmask);
}

void union_done(void) NO_THREAD_SAFETY_ANALYSIS {
    hashdone(uhashtbl, HT_LIST, uhash_mask);
    uhashtbl = nullptr;
    mutex_destroy(&uhash_lock);
    vn_union_readdir_hook = nullptr;
}

int union_allocvp(struct vnode** vpp, struct mount* mp, struct vnode* undvp, struct vnode* dvp,
                  struct componentname* cnp, struct vnode* uppervp, struct vnode* lowervp, int docache) {
    struct union_mount* um = MOUNTTOUNIONMOUNT(mp);
    if (uppervp == nullptr && lowervp == nullptr) panic("union: unidentifiable allocation");

    // A lower object of another type does not join the node.
    struct vnode* xlowervp = nullptr;
    if (uppervp != nullptr && lowervp != nullptr && uppervp->v_type != lowervp->v_type) {
        xlowervp = lowervp;
        lowervp = nullptr;
    }
    bool isroot = false;
    if (uppervp == um->um_uppervp && (lowervp == nullptr || lowervp == um->um_lowervp)) {
        isroot = true;
        if (lowervp == nullptr && um->um_lowervp != nullptr) {
            lowervp = um->um_lowervp;
            vref(lowervp);
        }
    }

    int error;
    for (;;) {
        struct vnode* vp = docache ? cache_find(mp, uppervp, lowervp) : nullptr;
        if (vp != nullptr) {
            found_update(vp, dvp, cnp, uppervp, lowervp);
            *vpp = vp;
            error = 0;
            break;
        }
        bool raced;
        error = alloc_new(vpp, mp, undvp, dvp, cnp, uppervp, lowervp, isroot, docache, &raced);
        if (!raced) break;
    }
    if (xlowervp != nullptr) vrele(xlowervp);
    return error;
}

void union_updatevp(struct union_node* un, struct vnode* uppervp, struct vnode* lowervp) {
    struct vnode* vp = UNIONTOV(un);
    struct vnode* oldupper = un->un_uppervp;
    struct vnode* oldlower = un->un_lowervp;
    struct vnode* olddir = nullptr;
    char* oldpath = nullptr;

    mutex_enter(&uhash_lock);
    const u_long ohash = union_hash(uhash_mask, oldupper, oldlower);
    const u_long nhash = union_hash(uhash_mask, uppervp, lowervp);
    const bool moved = ohash != nhash;
    if (moved || (uppervp == nullptr && lowervp == nullptr)) cache_unlink(un);

    if (oldlower != lowervp) {
        olddir = un->un_dirvp;
        oldpath = un->un_path;
        un->un_dirvp = nullptr;
        un->un_path = nullptr;
        un->un_lowervp = lowervp;
        mutex_enter(&un->un_lock);
        un->un_lowersz = VNOVAL;
        mutex_exit(&un->un_lock);
    } else {
        oldlower = nullptr;
    }
    if (oldupper != uppervp) {
        mutex_enter(&un->un_lock);
        un->un_uppervp = uppervp;
        un->un_uppersz = VNOVAL;
        mutex_exit(&un->un_lock);
        // An upper vnode appearing or going takes the interlock with it,
        // so page operations reach the serving vnode under its own.
        if (uppervp != nullptr) switch_interlock(vp, uppervp);
        else if (lowervp != nullptr) switch_interlock(vp, lowervp);
    }
    if (moved && (uppervp != nullptr || lowervp != nullptr)) cache_insert(un);
    mutex_exit(&uhash_lock);

    // Releases wait until no cache lock is held: a last reference goes
    // through inactivation, which locks.
    if (oldupper != uppervp) {
        if (oldupper == nullptr) {
            // The caller holds uppervp locked, which is from now on the
            // union vnode's lock: its own is let go.
            struct vop_unlock_args a{&vop_unlock_desc, vp};
            (void)genfs_unlock(&a);
        } else {
            vrele(oldupper);
        }
    }
    if (oldlower != nullptr) vrele(oldlower);
    if (olddir != nullptr) vrele(olddir);
    kern_free(oldpath);
}

void union_newupper(struct union_node* un, struct vnode* uppervp) { union_updatevp(un, uppervp, un->un_lowervp); }

void union_upper_size(struct vnode* vp) NO_THREAD_SAFETY_ANALYSIS {
    struct vnode* uppervp = UPPERVP(vp);
    if (uppervp == nullptr || uppervp->v_type != VREG) return;
    struct vattr va;
    if (VOP_GETATTR(uppervp, &va, kFsCred) != 0) return;
    mutex_enter(&VTOUNION(vp)->un_lock);
    union_newsize(vp, static_cast<int64_t>(va.va_size), VNOVAL);
}

void union_newlower(struct union_node* un, struct vnode* lowervp) { union_updatevp(un, un->un_uppervp, lowervp); }

void union_newsize(struct vnode* vp, int64_t uppersz, int64_t lowersz) NO_THREAD_SAFETY_ANALYSIS {
    struct union_node* un = VTOUNION(vp);
    if (vp->v_type != VREG) {
        mutex_exit(&un->un_lock);
        uvm_vnp_setsize(vp, 0);
        return;
    }
    int64_t sz = VNOVAL;
    if (uppersz != VNOVAL && uppersz != un->un_uppersz) {
        un->un_uppersz = uppersz;
        sz = uppersz;
    }
    if (lowersz != VNOVAL && lowersz != un->un_lowersz) {
        un->un_lowersz = lowersz;
        if (sz == VNOVAL) sz = lowersz;
    }
    mutex_exit(&un->un_lock);
    if (sz != VNOVAL) uvm_vnp_setsize(vp, sz);
}

void union_freevp(struct vnode* vp) {
    struct union_node* un = VTOUNION(vp);
    mutex_enter(&uhash_lock);
    cache_unlink(un);
    mutex_exit(&uhash_lock);
    union_diruncache(un);
    if (un->un_uppervp != nullptr) vrele(un->un_uppervp);
    if (un->un_lowervp != nullptr) vrele(un->un_lowervp);
    free_node(un);
    vp->v_data = nullptr;
}

void union_removed_upper(struct union_node* un) {
    struct vnode* vp = UNIONTOV(un);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    union_diruncache(un);
    (void)VOP_UNLOCK(vp);
    mutex_enter(&uhash_lock);
    cache_unlink(un);
    mutex_exit(&uhash_lock);
}

// The lock vnode is chosen under un_lock and checked again once locked:
// an upper vnode attached meanwhile means the wrong lock was taken.
int union_lock(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_lock_args*>(v);
    struct vnode* vp = ap->a_vp;
    const int flags = ap->a_flags;
    struct union_node* un = VTOUNION(vp);
    struct vnode* lockvp;
    int error;

    if (flags & LK_NOWAIT) {
        if (!mutex_tryenter(&un->un_lock)) return EBUSY;
        lockvp = lock_vnode(vp);
        error = lock1(vp, lockvp, flags);
        mutex_exit(&un->un_lock);
        if (error != 0) return error;
        if (!mutex_tryenter(vp->v_interlock)) {
            error = EBUSY;
        } else {
            error = vdead_check(vp, VDEAD_NOWAIT);
            mutex_exit(vp->v_interlock);
        }
        if (error != 0) union_unlock1(vp, lockvp);
        return error;
    }

    mutex_enter(&un->un_lock);
    for (;;) {
        lockvp = lock_vnode(vp);
        mutex_exit(&un->un_lock);
        error = lock1(vp, lockvp, flags);
        if (error != 0) return error;
        mutex_enter(&un->un_lock);
        if (lockvp == lock_vnode(vp)) break;
        union_unlock1(vp, lockvp);
    }
    mutex_exit(&un->un_lock);
    mutex_enter(vp->v_interlock);
    if (vdead_check(vp, VDEAD_NOWAIT) != 0) {
        union_unlock1(vp, lockvp);
        error = vdead_check(vp, 0);
    }
    mutex_exit(vp->v_interlock);
    return error;
}

void union_unlock1(struct vnode* vp, struct vnode* lockvp) {
    if (lockvp != vp) {
        (void)VOP_UNLOCK(lockvp);
        return;
    }
    struct vop_unlock_args a{&vop_unlock_desc, vp};
    (void)genfs_unlock(&a);
}

int union_unlock(void* v) NO_THREAD_SAFETY_ANALYSIS {
    struct vnode* vp = static_cast<struct vop_unlock_args*>(v)->a_vp;
    struct union_node* un = VTOUNION(vp);
    mutex_enter(&un->un_lock);
    struct vnode* lockvp = lock_vnode(vp);
    mutex_exit(&un->un_lock);
    union_unlock1(vp, lockvp);
    return 0;
}

int union_islocked(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_islocked_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct union_node* un = VTOUNION(vp);
    mutex_enter(&un->un_lock);
    struct vnode* lockvp = lock_vnode(vp);
    mutex_exit(&un->un_lock);
    return lockvp == vp ? genfs_islocked(ap) : VOP_ISLOCKED(lockvp);
}

int union_inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct union_node* un = VTOUNION(vp);
    union_diruncache(un);
    mutex_enter(&uhash_lock);
    *ap->a_recycle = (un->un_cflags & UN_CACHED) == 0;
    mutex_exit(&uhash_lock);
    (void)VOP_UNLOCK(vp);
    return 0;
}

int union_reclaim(void* v) {
    union_freevp(static_cast<struct vop_reclaim_args*>(v)->a_vp);
    return 0;
}

int union_print(void* v) {
    struct vnode* vp = static_cast<struct vop_print_args*>(v)->a_vp;
    struct union_node* un = VTOUNION(vp);
    printf("\ttag VT_UNION, vp=%p, uppervp=%p, lowervp=%p\n", vp, un->un_uppervp, un->un_lowervp);
    if (un->un_uppervp != nullptr) vprint("union: upper", un->un_uppervp);
    if (un->un_lowervp != nullptr) vprint("union: lower", un->un_lowervp);
    if (un->un_dircache != nullptr) {
        for (struct vnode** vpp = un->un_dircache; *vpp != nullptr; vpp++) vprint("dircache:", *vpp);
    }
    return 0;
}

}  // extern "C"
