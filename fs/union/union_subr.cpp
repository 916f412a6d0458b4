// Union nodes and their cache, locking, copy-up, shadow directories,
// whiteouts and the directory stack (fs/union/union.h).

#include "fs/union/union.h"

#include "sys/errno.h"
#include "sys/systm.h"

kmutex_t uhash_lock;

extern "C" {

void union_init(void) {}
void union_reinit(void) {}
void union_done(void) {}
int union_allocvp(struct vnode**, struct mount*, struct vnode*, struct vnode*, struct componentname*, struct vnode*,
                  struct vnode*, int) {
    return EOPNOTSUPP;
}
void union_updatevp(struct union_node*, struct vnode*, struct vnode*) {}
void union_newupper(struct union_node*, struct vnode*) {}
void union_newlower(struct union_node*, struct vnode*) {}
void union_newsize(struct vnode* vp, int64_t, int64_t) { mutex_exit(&VTOUNION(vp)->un_lock); }
void union_freevp(struct vnode*) {}
int union_do_lookup(struct vnode*, struct componentname*, kauth_cred_t, const char*) { return EOPNOTSUPP; }
int union_vn_create(struct vnode**, struct union_node*, struct lwp*) { return EOPNOTSUPP; }
int union_copyfile(struct vnode*, struct vnode*, kauth_cred_t, struct lwp*) { return EOPNOTSUPP; }
int union_copyup(struct union_node*, int, kauth_cred_t, struct lwp*) { return EOPNOTSUPP; }
int union_vn_close(struct vnode*, int, kauth_cred_t, struct lwp*) { return EOPNOTSUPP; }
int union_mkshadow(struct union_mount*, struct vnode*, struct componentname*, struct vnode**) { return EOPNOTSUPP; }
int union_mkwhiteout(struct union_mount*, struct vnode*, struct componentname*, struct union_node*) {
    return EOPNOTSUPP;
}
int union_dowhiteout(struct union_node*, kauth_cred_t) { return 0; }
void union_removed_upper(struct union_node*) {}
int union_check_rmdir(struct union_node*, kauth_cred_t) { return EOPNOTSUPP; }
struct vnode* union_dircache(struct vnode*, struct lwp*) { return nullptr; }
void union_diruncache(struct union_node*) {}
int union_readdirhook(struct vnode**, struct file*, struct lwp*) { return 0; }
int union_lock(void*) { return EOPNOTSUPP; }
int union_unlock(void*) { return EOPNOTSUPP; }
int union_islocked(void*) { return 0; }
int union_inactive(void*) { return 0; }
int union_reclaim(void*) { return 0; }
int union_print(void*) { return 0; }

}  // extern "C"
