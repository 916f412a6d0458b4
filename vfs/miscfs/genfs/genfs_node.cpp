// The genfs node lock and the default size rounding
// (vfs/miscfs/genfs/genfs_node.h).

#include "vfs/miscfs/genfs/genfs_node.h"

#include "sys/mount.h"
#include "sys/rwlock.h"
#include "sys/vnode.h"

extern "C" {

void genfs_node_init(struct vnode* vp, const struct genfsops* ops) {
    struct genfs_node* gp = VTOG(vp);
    rw_init(&gp->g_glock);
    gp->g_op = ops;
}

void genfs_node_destroy(struct vnode* vp) { rw_destroy(&VTOG(vp)->g_glock); }

// The node lock is held across calls, under a name its header cannot give
// (the genfs node is v_data there).
void genfs_node_wrlock(struct vnode* vp) NO_THREAD_SAFETY_ANALYSIS { rw_enter(&VTOG(vp)->g_glock, RW_WRITER); }
void genfs_node_rdlock(struct vnode* vp) NO_THREAD_SAFETY_ANALYSIS { rw_enter(&VTOG(vp)->g_glock, RW_READER); }
int genfs_node_rdtrylock(struct vnode* vp) { return rw_tryenter(&VTOG(vp)->g_glock, RW_READER); }
void genfs_node_unlock(struct vnode* vp) NO_THREAD_SAFETY_ANALYSIS { rw_exit(&VTOG(vp)->g_glock); }
int genfs_node_wrlocked(struct vnode* vp) { return rw_write_held(&VTOG(vp)->g_glock); }

void genfs_size(struct vnode* vp, off_t size, off_t* eobp, int) {
    const off_t bsize = static_cast<off_t>(1) << vp->v_mount->mnt_fs_bshift;
    *eobp = (size + bsize - 1) & ~(bsize - 1);
}

}  // extern "C"
