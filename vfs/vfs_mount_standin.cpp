// Stand-ins for the services mounting and the vnode utilities call
// (vfs/vfs_mount_standin.h, sys/namei.h, sys/filedesc.h).  Weak, so each
// owner's code replaces them.

#include "vfs/vfs_mount_standin.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/vfs_standin.h"

extern "C" {

// stand-in: syncer (its lock only; no mount gets a syncer vnode).
__attribute__((weak)) kmutex_t syncer_mutex;
__attribute__((weak)) void vn_initialize_syncerd(void) { mutex_init(&syncer_mutex, MUTEX_DEFAULT, SPL_NONE); }
__attribute__((weak)) int vfs_allocate_syncvnode(struct mount*) { return 0; }
__attribute__((weak)) void vfs_deallocate_syncvnode(struct mount*) {}

// stand-in: VFS hooks (none registered).
__attribute__((weak)) void vfs_hooks_unmount(struct mount*) {}

// stand-in: special devices (no device record).
__attribute__((weak)) void spec_node_init(struct vnode*, dev_t) {}

// stand-in: VM system (the size is only recorded).
__attribute__((weak)) void uvm_vnp_setsize(struct vnode* vp, int64_t newsize) {
    vp->v_size = vp->v_writesize = newsize;
}

// stand-in: working directories (process 0's record: no directories).
__attribute__((weak)) struct cwdinfo cwdi0 = {nullptr, nullptr, nullptr, {}, 022, 1};
__attribute__((weak)) int getcwd_common(struct vnode*, struct vnode*, char**, char*, int, int, struct lwp*) {
    return EOPNOTSUPP;
}

// stand-in: name cache (nothing is cached).
__attribute__((weak)) void cache_purgevfs(struct mount*) {}

// stand-in: path lookup (a path buffer copied in; a walk of plain
// components by VOP_LOOKUP from rootvnode or the current directory, down
// into mounts, without "..", links or the name cache).
__attribute__((weak)) int pathbuf_copyin(const char* userpath, struct pathbuf** ret) {
    auto* pb = static_cast<struct pathbuf*>(kmem_zalloc(sizeof(struct pathbuf), KM_SLEEPOK));
    pb->buffer = static_cast<char*>(kmem_alloc(PNBUF_SIZE, KM_SLEEPOK));
    const int error = copyinstr(userpath, pb->buffer, PNBUF_SIZE, nullptr);
    if (error != 0) {
        kmem_free(pb->buffer, PNBUF_SIZE);
        kmem_free(pb, sizeof *pb);
        return error;
    }
    *ret = pb;
    return 0;
}
__attribute__((weak)) void pathbuf_destroy(struct pathbuf* pb) {
    kmem_free(pb->buffer, PNBUF_SIZE);
    kmem_free(pb, sizeof *pb);
}
__attribute__((weak)) int namei(struct namei_request* req) {
    req->result_vp = req->parent_vp = nullptr;
    const char* p = req->pathbuf->buffer;
    struct vnode* dvp;
    if (*p == '/') {
        dvp = rootvnode;
    } else {
        struct cwdinfo* cwdi = curlwp->l_proc != nullptr && curlwp->l_proc->p_cwdi != nullptr ? curlwp->l_proc->p_cwdi : &cwdi0;
        dvp = cwdi->cwd_dir;
    }
    if (dvp == nullptr) return ENOENT;
    vref(dvp);
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    for (;;) {
        while (*p == '/') p++;
        if (*p == '\0') break;
        const char* end = p;
        while (*end != '\0' && *end != '/') end++;
        struct vnode* vp = nullptr;
        if (end - p == 1 && *p == '.') {
            vref(dvp);
            vp = dvp;
        } else {
            req->comp.name = p;
            req->comp.namelen = static_cast<size_t>(end - p);
            const int error = VOP_LOOKUP(dvp, &vp, &req->comp);
            if (error != 0) {
                vput(dvp);
                return error;
            }
        }
        if (vp != dvp) {
            (void)VOP_UNLOCK(dvp);
            (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        } else {
            (void)VOP_UNLOCK(dvp);
        }
        vrele(dvp);
        while (vp->v_type == VDIR && vp->v_mountedhere != nullptr) {
            struct mount* mp = vp->v_mountedhere;
            struct vnode* root = nullptr;
            const int error = VFS_ROOT(mp, &root);
            vput(vp);
            if (error != 0) return error;
            vp = root;
        }
        dvp = vp;
        p = end;
    }
    if ((req->comp.flags & NL_LOCK_LEAF) == 0) (void)VOP_UNLOCK(dvp);
    req->result_vp = dvp;
    return 0;
}

}  // extern "C"
