// Ready-made vnode operations for file systems' vectors, and the UNIX
// permission rules every disk file system applies.  The operations take
// their operation's argument record (sys/vnode_if.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/kauth.h"
#include "sys/vnode.h"
#include "vfs/miscfs/genfs/genfs_node.h"

struct mount;
struct statvfs;
struct filterops;
struct knote;

typedef uint32_t mode_t;  // as sys/stat.h

extern "C" {
// Locking.  genfs_lock is the standard VOP_LOCK: a shared file-system
// transaction, then v_lock, then a look at the interlock; ENOENT for a
// vnode that died meanwhile (left unlocked), EBUSY for LK_NOWAIT.
int genfs_lock(void* v);
int genfs_unlock(void* v);
int genfs_islocked(void* v);
// The lock of reclaimed vnodes: no transaction; with LK_RETRY locked.
int genfs_deadlock(void* v);
int genfs_deadunlock(void* v);
int genfs_nolock(void* v);
int genfs_nounlock(void* v);
int genfs_noislocked(void* v);

// Trivial operations.
int genfs_nullop(void* v);
int genfs_abortop(void* v);
int genfs_mmap(void* v);
int genfs_einval(void* v);
int genfs_ebadf(void* v);
int genfs_enoioctl(void* v);
[[noreturn]] int genfs_badop(void* v);
int genfs_seek(void* v);
int genfs_fcntl(void* v);
int genfs_poll(void* v);
int genfs_revoke(void* v);
int genfs_null_putpages(void* v);
// Releases what the operation would have consumed, then EOPNOTSUPP.
int genfs_eopnotsupp(void* v);

// Event queue.
int genfs_kqfilter(void* v);
extern const struct filterops genfsread_filtops;
extern const struct filterops genfsvnode_filtops;
// Their read and vnode filters, for a file system that keeps its own
// attach and detach.
int filt_genfsread(struct knote* kn, long hint);
int filt_genfsvnode(struct knote* kn, long hint);

// Generic page I/O operations.
int genfs_getpages(void* v);
int genfs_putpages(void* v);
int genfs_compat_getpages(void* v);
// Interlock held; released on return.
int genfs_do_putpages(struct vnode* vp, off_t startoff, off_t endoff, int flags, struct vm_page** busypg)
    RELEASE(*vp->v_interlock);
int genfs_do_io(struct vnode* vp, off_t off, vaddr_t kva, size_t len, int flags, int rw,
                void (*iodone)(struct buf*));

// Mount helpers.
int genfs_statvfs(struct mount* mp, struct statvfs* sbp);
int genfs_renamelock_enter(struct mount* mp);
void genfs_renamelock_exit(struct mount* mp);

// Permission rules: 0, EPERM or EACCES (chmod also EFTYPE), for the file
// system to hand to the vnode scope as its own decision.  Privilege is
// decided there, not here.  Access bits are VREAD, VWRITE, VEXEC.
int genfs_can_access(enum vtype type, mode_t file_mode, uid_t uid, gid_t gid, mode_t acc_mode, kauth_cred_t cred);
int genfs_can_chmod(enum vtype type, kauth_cred_t cred, uid_t cur_uid, gid_t cur_gid, mode_t new_mode);
int genfs_can_chown(kauth_cred_t cred, uid_t cur_uid, gid_t cur_gid, uid_t new_uid, gid_t new_gid);
// vaflags: the attribute's va_vaflags (VA_UTIMES_NULL: times set to now).
int genfs_can_chtimes(struct vnode* vp, unsigned int vaflags, uid_t owner_uid, kauth_cred_t cred);
int genfs_can_chflags(kauth_cred_t cred, enum vtype type, uid_t owner_uid, bool changing_sysflags);
int genfs_can_sticky(kauth_cred_t cred, uid_t dir_uid, uid_t file_uid);
int genfs_can_extattr(kauth_cred_t cred, int access_mode, struct vnode* vp, const char* attr);
}
