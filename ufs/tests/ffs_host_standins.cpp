// Test-only stand-ins for routines of other parts of the file system that
// the mount tests pass through, until those parts are merged.  Each is
// weak and listed before the file system's sources, so it wins over the
// weak placeholder and loses to the real routine.

#include <string.h>

#include "sys/buf.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "vfs/miscfs/genfs/genfs_node.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"

extern "C" {

// Test-only stand-in until the allocator's inode loader is merged: the
// dinode copy and the in-core copies of its fields.
__attribute__((weak)) void ffs_load_inode(struct buf* bp, struct inode* ip, struct fs* fs, ino_t ino) {
    const uint32_t slot = ino_to_fsbo(fs, ino);
    if (ip->i_mstate->ms_fstype == UFS1) {
        memcpy(ip->i_din.ffs1_din, static_cast<uint8_t*>(bp->b_data) + slot * sizeof(struct ufs1_dinode),
               sizeof(struct ufs1_dinode));
        const struct ufs1_dinode* d = ip->i_din.ffs1_din;
        ip->i_mode = d->di_mode;
        ip->i_nlink = d->di_nlink;
        ip->i_size = d->di_size;
        ip->i_flags = d->di_flags;
        ip->i_gen = d->di_gen;
        ip->i_uid = d->di_uid;
        ip->i_gid = d->di_gid;
    } else {
        memcpy(ip->i_din.ffs2_din, static_cast<uint8_t*>(bp->b_data) + slot * sizeof(struct ufs2_dinode),
               sizeof(struct ufs2_dinode));
        const struct ufs2_dinode* d = ip->i_din.ffs2_din;
        ip->i_mode = d->di_mode;
        ip->i_nlink = d->di_nlink;
        ip->i_size = d->di_size;
        ip->i_flags = d->di_flags;
        ip->i_gen = d->di_gen;
        ip->i_uid = d->di_uid;
        ip->i_gid = d->di_gid;
    }
}

// Test-only stand-in until inactivation is merged: nothing to write back
// on a mount these tests do not change; the vnode is unlocked as
// inactivation must.
__attribute__((weak)) int ufs_inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    *ap->a_recycle = false;
    (void)VOP_UNLOCK(ap->a_vp);
    return 0;
}

// Test-only stand-in until reclaim is merged: gives the vnode's inode back.
__attribute__((weak)) int ffs_reclaim(void* v) {
    struct vnode* vp = static_cast<struct vop_reclaim_args*>(v)->a_vp;
    struct inode* ip = VTOI(vp);
    vcache_remove(vp->v_mount, &ip->i_number, sizeof ip->i_number);
    if (ip->i_devvp != nullptr) vrele(ip->i_devvp);
    if (I_IS_UFS1(ip)) pool_cache_put(ffs_dinode1_cache, ip->i_din.ffs1_din);
    else pool_cache_put(ffs_dinode2_cache, ip->i_din.ffs2_din);
    genfs_node_destroy(vp);
    mutex_enter(vp->v_interlock);
    vp->v_data = nullptr;
    mutex_exit(vp->v_interlock);
    pool_cache_put(ffs_inode_cache, ip);
    return 0;
}

}
