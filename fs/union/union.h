// The union file system: two directory trees shown as one.  The upper
// layer takes every change; the lower layer is only read.  Each union
// vnode stands for one name and records the upper and the lower object
// found under it (either may be missing, never both).
//
// Locks, outermost first: a union vnode's lock (its upper vnode's lock
// once it has one, else its own generic lock), uhash_lock, then a vnode
// interlock.  un_lock is innermost and is never held across a vnode lock,
// except while the no-wait lock path locks the lock vnode.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/kauth.h"
#include "sys/lock_annotations.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/vnode.h"

struct file;
struct lwp;
struct statvfs;
struct sysctllog;

// Mount arguments: a user-space target path and the flags whose low two
// bits are the operation mode.
struct union_args {
    char* target;
    uint32_t mntflags;
};
static_assert(sizeof(void*) != 4 || sizeof(struct union_args) == 8, "union mount arguments");

#define UNMNT_ABOVE 0x0001    // the target is the upper layer
#define UNMNT_BELOW 0x0002    // the target is the lower layer
#define UNMNT_REPLACE 0x0003  // the target alone, no lower layer
#define UNMNT_OPMASK 0x0003

// The private record of a union mount (mnt_data).  Written while the mount
// is set up, read without a lock afterwards.
struct union_mount {
    struct vnode* um_uppervp;  // referenced
    struct vnode* um_lowervp;  // referenced; NULL in replace mode
    kauth_cred_t um_cred;      // the mounter's, one reference
    uint32_t um_cmode;         // shadow directories: 0777 less the mounter's umask
    uint32_t um_op;            // UNMNT_ABOVE, UNMNT_BELOW or UNMNT_REPLACE
};

#define MOUNTTOUNIONMOUNT(mp) (static_cast<struct union_mount*>((mp)->mnt_data))

// v_data of a union vnode (kern_malloc), freed at reclaim.
//
// un_lock guards the two sizes and makes the choice of lock vnode stable:
// it is held while un_uppervp changes.  uhash_lock guards un_cache and the
// UN_CACHED bit of un_cflags.  The other fields are written with the union
// vnode locked, or before the node is visible.
struct union_node {
    kmutex_t un_lock;
    struct {
        struct union_node* le_next;
        struct union_node** le_prev;
    } un_cache;                  // one bucket of the node cache
    struct vnode* un_vnode;      // the union vnode
    struct vnode* un_uppervp;    // or NULL; one reference
    struct vnode* un_lowervp;    // or NULL; one reference
    struct vnode* un_dirvp;      // upper directory for a copy-up of un_path; one reference
    struct vnode* un_pvp;        // the union directory looked up in, or NULL; one reference
    char* un_path;               // name for a copy-up (kern_malloc), or NULL
    int32_t un_openl;            // lower opens not yet moved to an upper vnode
    uint32_t un_cflags;          // UN_CACHED
    struct vnode** un_dircache;  // NULL-terminated directory stack (kern_malloc), or NULL
    int64_t un_uppersz GUARDED_BY(un_lock);  // -1 before one is recorded
    int64_t un_lowersz GUARDED_BY(un_lock);
};

#define UN_CACHED 0x10

#define VTOUNION(vp) (static_cast<struct union_node*>((vp)->v_data))
#define UNIONTOV(un) ((un)->un_vnode)
#define LOWERVP(vp) (VTOUNION(vp)->un_lowervp)
#define UPPERVP(vp) (VTOUNION(vp)->un_uppervp)
// The serving vnode: upper when there is one, else lower.
#define OTHERVP(vp) (UPPERVP(vp) != nullptr ? UPPERVP(vp) : LOWERVP(vp))

// Copy-up's I/O buffer, the longest shadow-directory name with its NUL,
// and the mode of new upper files before the umask.
#define UNION_COPY_BUFSIZE 65536
#define UNION_MAXNAMELEN 1024
#define UNION_FILEMODE 0666

extern "C" {

extern int (**union_vnodeop_p)(void*);
extern const struct vnodeopv_desc union_vnodeop_opv_desc;
extern const struct vnodeopv_desc* const union_vnodeopv_descs[];
extern struct vfsops union_vfsops;

// The node cache (union_subr.cpp): buckets of nodes keyed by the pair
// (upper, lower), sized for desiredvnodes.
extern kmutex_t uhash_lock;

void union_init(void);
void union_reinit(void);
void union_done(void);

// A referenced union vnode for (uppervp, lowervp), one reference on each
// handed over in every case (stored or released, also on failure).  dvp:
// the upper directory a copy-up creates cnp's name in; undvp: the union
// directory looked up in (may be NULL); docache: file it in the node
// cache and find it there.  The result is unlocked, except when uppervp is
// dvp (a lookup of "."): then its lock is dvp's, which the caller holds.
// May sleep.
[[nodiscard]] int union_allocvp(struct vnode** vpp, struct mount* mp, struct vnode* undvp, struct vnode* dvp,
                                struct componentname* cnp, struct vnode* uppervp, struct vnode* lowervp,
                                int docache);
// Replaces the node's layers (references handed over) and re-files it.
// A new upper vnode where there was none must be locked by the caller: its
// lock becomes the union vnode's, whose own lock is released here.  An
// upper vnode going (uppervp NULL) needs the union vnode's own lock held:
// the old upper vnode's lock is then the caller's to drop.
void union_updatevp(struct union_node* un, struct vnode* uppervp, struct vnode* lowervp);
void union_newupper(struct union_node* un, struct vnode* uppervp);
// Records the size of the union vnode's upper file (locked by the caller):
// an upper file that joins a node arrives with its size unrecorded, and
// the first write's end offset would otherwise become the union vnode's
// size, freeing the pages past it.
void union_upper_size(struct vnode* vp);
void union_newlower(struct union_node* un, struct vnode* lowervp);
// Records the layers' sizes (-1: no news); the upper one wins when both
// change.  Called with un_lock held; releases it.
void union_newsize(struct vnode* vp, int64_t uppersz, int64_t lowersz) RELEASE(VTOUNION(vp)->un_lock);
// For reclaim: out of the cache, every reference dropped, node freed.
void union_freevp(struct vnode* vp);

// Copy-up, shadow directories and whiteouts.  Credentials are the
// caller's unless named otherwise.
[[nodiscard]] int union_do_lookup(struct vnode* dvp, struct componentname* cnp, kauth_cred_t cred,
                                  const char* path);
[[nodiscard]] int union_vn_create(struct vnode** vpp, struct union_node* un, struct lwp* l);
[[nodiscard]] int union_copyfile(struct vnode* fvp, struct vnode* tvp, kauth_cred_t cred, struct lwp* l);
// The node (its union vnode locked) gets an upper regular file, with the
// lower file's data when docopy, and the lower file's mode and file flags
// in either case.  On failure the partial upper file is removed and the
// node keeps only its lower vnode.
[[nodiscard]] int union_copyup(struct union_node* un, int docopy, kauth_cred_t cred, struct lwp* l);
int union_vn_close(struct vnode* vp, int fmode, kauth_cred_t cred, struct lwp* l);
// Called with dvp unlocked; *vpp comes back referenced and unlocked.
[[nodiscard]] int union_mkshadow(struct union_mount* um, struct vnode* dvp, struct componentname* cnp,
                                 struct vnode** vpp);
// Called with dvp unlocked (a caller holding the union directory locked
// unlocks it first).
[[nodiscard]] int union_mkwhiteout(struct union_mount* um, struct vnode* dvp, struct componentname* cnp,
                                   struct union_node* un);
int union_dowhiteout(struct union_node* un, kauth_cred_t cred);
void union_removed_upper(struct union_node* un);
// The upper directory is locked by the caller.
[[nodiscard]] int union_check_rmdir(struct union_node* un, kauth_cred_t cred);
struct vnode* union_dircache(struct vnode* vp, struct lwp* l);
void union_diruncache(struct union_node* un);
int union_readdirhook(struct vnode** vpp, struct file* fp, struct lwp* l);

// The vnode operations of nodes and locking (union_subr.cpp).
int union_lock(void* v);
int union_unlock(void* v);
int union_islocked(void* v);
int union_inactive(void* v);
int union_reclaim(void* v);
int union_print(void* v);
// Unlocks lockvp, the lock vnode vp was locked through.
void union_unlock1(struct vnode* vp, struct vnode* lockvp);

// Mount and file-system operations (union_vfsops.cpp).
int union_mount(struct mount* mp, const char* path, void* data, size_t* data_len);
int union_start(struct mount* mp, int flags);
int union_unmount(struct mount* mp, int mntflags);
int union_root(struct mount* mp, struct vnode** vpp);
int union_statvfs(struct mount* mp, struct statvfs* sbp);
int union_sync(struct mount* mp, int waitfor, kauth_cred_t cred);
int union_vget(struct mount* mp, uint64_t ino, struct vnode** vpp);
int union_renamelock_enter(struct mount* mp);
void union_renamelock_exit(struct mount* mp);

// Name-space operations (union_vnops.cpp).  union_lookup1 looks cnp up in
// the layer directory *dvpp (locked) below root udvp, crossing mount
// points; *dvpp may be replaced for "..".
[[nodiscard]] int union_lookup1(struct vnode* udvp, struct vnode** dvpp, struct vnode** vpp,
                                struct componentname* cnp);
int union_lookup(void* v);
int union_create(void* v);
int union_whiteout(void* v);
int union_mknod(void* v);
int union_remove(void* v);
int union_link(void* v);
int union_rename(void* v);
int union_mkdir(void* v);
int union_rmdir(void* v);
int union_symlink(void* v);
int union_abortop(void* v);

// File operations (union_vnops.cpp).
int union_open(void* v);
int union_close(void* v);
int union_access(void* v);
int union_getattr(void* v);
int union_setattr(void* v);
int union_read(void* v);
int union_write(void* v);
int union_ioctl(void* v);
int union_poll(void* v);
int union_revoke(void* v);
int union_mmap(void* v);
int union_fsync(void* v);
int union_seek(void* v);
int union_readdir(void* v);
int union_readlink(void* v);
int union_bmap(void* v);
int union_strategy(void* v);
int union_bwrite(void* v);
int union_pathconf(void* v);
int union_advlock(void* v);
int union_getpages(void* v);
int union_putpages(void* v);
int union_kqfilter(void* v);

}  // extern "C"

extern const modinfo_t modinfo_union;
