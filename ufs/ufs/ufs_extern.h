// Routines of the UFS layer (directories, lookup, attributes, rename,
// inactivation, block mapping), shared by the file systems that keep
// UFS-style inodes.  Vnode operations take their argument record (void*).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/kauth.h"
#include "sys/uio.h"

struct buf;
struct componentname;
struct direct;
struct dirlookup_result;
struct dquot;
struct fid;
struct genfs_rename_ops;
struct indir;
struct inode;
struct lwp;
struct mount;
struct quotactl_args;
struct ufs_mount_state;
struct ufs_extattr_per_mount;
struct vnode;

typedef int64_t ufs_daddr_t;
typedef uint64_t ino_t;

extern "C" {

// ---- vnode operations ----
int ufs_lookup(void* v);
int ufs_create(void* v);
int ufs_whiteout(void* v);
int ufs_mknod(void* v);
int ufs_open(void* v);
int ufs_close(void* v);
int ufs_access(void* v);
int ufs_getattr(void* v);
int ufs_setattr(void* v);
int ufs_remove(void* v);
int ufs_link(void* v);
int ufs_rename(void* v);
int ufs_mkdir(void* v);
int ufs_rmdir(void* v);
int ufs_symlink(void* v);
int ufs_readdir(void* v);
int ufs_readlink(void* v);
int ufs_inactive(void* v);
int ufs_bmap(void* v);
int ufs_strategy(void* v);
int ufs_print(void* v);
int ufs_pathconf(void* v);
int ufs_advlock(void* v);
int ufsspec_read(void* v);
int ufsspec_write(void* v);
int ufsspec_close(void* v);
int ufsfifo_read(void* v);
int ufsfifo_write(void* v);
int ufsfifo_close(void* v);
// Forwards an operation of a named pipe to the pipe layer.
int vn_fifo_bypass(void* v);
// Hints the UFS vnode operations post on a vnode's event list.
#ifndef NOTE_DELETE
#define NOTE_DELETE 0x0001
#define NOTE_WRITE 0x0002
#define NOTE_EXTEND 0x0004
#define NOTE_ATTRIB 0x0008
#define NOTE_LINK 0x0010
#endif
// Posts hint to the vnode's event list, under its interlock, when anyone
// listens.
void VN_KNOTE(struct vnode* vp, long hint);

// ---- vnode set-up and page-layer hooks ----
int ufs_vinit(struct mount* mp, int (**specops)(void*), int (**fifoops)(void*), struct vnode** vpp);
int ufs_gop_alloc(struct vnode* vp, off_t off, off_t len, int flags, kauth_cred_t cred);
void ufs_gop_markupdate(struct vnode* vp, int flags);

// ---- creation of inodes ----
int ufs_makeinode(int mode, struct vnode* dvp, const struct dirlookup_result* ulr, struct vnode** vpp,
                  struct componentname* cnp);

// ---- file-system level ----
int ufs_start(struct mount* mp, int flags);
int ufs_root(struct mount* mp, struct vnode** vpp);
int ufs_vget(struct mount* mp, uint64_t ino, struct vnode** vpp);
int ufs_quotactl(struct mount* mp, struct quotactl_args* args);
// Closes (FORCECLOSE) or counts the regular files open for writing on a
// mount being made read-only: EBUSY while any stays.
int ufs_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp);
void ufs_init(void);
void ufs_reinit(void);
void ufs_done(void);
extern int ufs_initcount;

// ---- block mapping ----
int ufs_getlbns(struct vnode* vp, ufs_daddr_t bn, struct indir* ap, int* nump);
typedef bool (*ufs_issequential_t)(const struct ufs_mount_state* ump, ufs_daddr_t a, ufs_daddr_t b);
int ufs_bmaparray(struct vnode* vp, ufs_daddr_t bn, ufs_daddr_t* bnp, struct indir* ap, int* nump, int* runp,
                  ufs_issequential_t is_sequential);
bool ufs_issequential(const struct ufs_mount_state* ump, ufs_daddr_t a, ufs_daddr_t b);

// ---- inactivation, reclaim, truncation ----
int ufs_reclaim(struct vnode* vp);
int ufs_truncate(struct vnode* vp, uint64_t newsize, kauth_cred_t cred);
int ufs_balloc_range(struct vnode* vp, off_t off, off_t len, kauth_cred_t cred, int flags);

// ---- directories ----
// The "ufsdir" pool of scratch entries (struct direct), made by ufs_init.
extern struct pool_cache* ufs_direct_cache;
extern int dirchk;
extern int ufs_dirrablks;
int ufs_direnter(struct vnode* dvp, const struct dirlookup_result* ulr, struct vnode* tvp, struct direct* dirp,
                 struct componentname* cnp, struct buf* newdirbp);
int ufs_dirremove(struct vnode* dvp, const struct dirlookup_result* ulr, struct inode* ip, int flags,
                  int isrmdir);
int ufs_dirrewrite(struct inode* dp, off_t offset, struct inode* oip, ino_t newinum, int newtype, int isrmdir,
                   int iflags);
void ufs_makedirentry(struct inode* ip, struct componentname* cnp, struct direct* newdirp);
int ufs_dirempty(struct inode* ip, ino_t parentino, kauth_cred_t cred);
int ufs_blkatoff(struct vnode* vp, off_t offset, char** res, struct buf** bpp, bool modify);
void ufs_dirbad(struct inode* ip, off_t offset, const char* how);
int ufs_dirbadentry(struct vnode* dp, struct direct* ep, int entryoffsetinblk);

// ---- rename ----
extern const struct genfs_rename_ops ufs_genfs_rename_ops;
int ufs_sane_rename(struct vnode* fdvp, struct componentname* fcnp, struct vnode* tdvp,
                    struct componentname* tcnp, kauth_cred_t cred, bool posixly_correct);
bool ufs_gro_directory_empty_p(struct mount* mp, kauth_cred_t cred, struct vnode* vp, struct vnode* dvp);
int ufs_gro_rename_check_possible(struct mount* mp, struct vnode* fdvp, struct vnode* fvp, struct vnode* tdvp,
                                  struct vnode* tvp);
int ufs_gro_rename_check_permitted(struct mount* mp, kauth_cred_t cred, struct vnode* fdvp, struct vnode* fvp,
                                   struct vnode* tdvp, struct vnode* tvp);
int ufs_gro_remove_check_possible(struct mount* mp, struct vnode* dvp, struct vnode* vp);
int ufs_gro_remove_check_permitted(struct mount* mp, kauth_cred_t cred, struct vnode* dvp, struct vnode* vp);
int ufs_gro_lookup(struct mount* mp, struct vnode* dvp, struct componentname* cnp, void* de_ret,
                   struct vnode** vp_ret);
int ufs_gro_lock_directory(struct mount* mp, struct vnode* vp);
int ufs_gro_genealogy(struct mount* mp, kauth_cred_t cred, struct vnode* fdvp, struct vnode* tdvp,
                      struct vnode** intermediate_node_ret);
// What the climb through ".." entries of a genealogy callback needs of a
// file system on this layer: its directory lock, its ".." reader (ENOTDIR
// for a damaged entry), whether a locked directory has been removed, the
// error a walk longer than the inodes ends with (reported by it), the
// root's number and the inode count.
struct ufs_genealogy_ops {
    int (*lock_directory)(struct mount* mp, struct vnode* vp);
    int (*read_dotdot)(struct vnode* vp, kauth_cred_t cred, ino_t* dotdot);
    bool (*removed)(struct vnode* vp);
    int (*cycle)(struct inode* ip);
    ino_t root;
    uint64_t limit;
};
int ufs_genealogy_walk(struct mount* mp, kauth_cred_t cred, struct vnode* fdvp, struct vnode* tdvp,
                       const struct ufs_genealogy_ops* ops, struct vnode** intermediate_node_ret);
int ufs_gro_rename(struct mount* mp, kauth_cred_t cred, struct vnode* fdvp, struct componentname* fcnp,
                   void* fde, struct vnode* fvp, struct vnode* tdvp, struct componentname* tcnp, void* tde,
                   struct vnode* tvp);
int ufs_gro_remove(struct mount* mp, kauth_cred_t cred, struct vnode* dvp, struct componentname* cnp, void* de,
                   struct vnode* vp);

// ---- quotas (the rest in ufs/ufs/quota.h) ----
// Flag of chkdq/chkiq: charge without looking at the limits.
#ifndef FORCE
#define FORCE 0x01
#endif
int chkdq(struct inode* ip, int64_t change, kauth_cred_t cred, int flags);
int chkiq(struct inode* ip, int32_t change, kauth_cred_t cred, int flags);
void ufsquota_init(struct inode* ip);
void ufsquota_free(struct inode* ip);
int getinoquota(struct inode* ip);
void dqinit(void);
void dqreinit(void);
void dqdone(void);
int quota_handle_cmd(struct mount* mp, struct lwp* l, struct quotactl_args* args);

// ---- extended attributes in backing files (ufs_extattr.cpp) ----
extern int ufs_extattr_autocreate;
int ufs_getextattr(void* v);
int ufs_setextattr(void* v);
int ufs_listextattr(void* v);
int ufs_deleteextattr(void* v);
int ufs_extattrctl(struct mount* mp, int cmd, struct vnode* vp, int attrnamespace, const char* attrname);
void ufs_extattr_vnode_inactive(struct vnode* vp, struct lwp* l);
int ufs_extattr_stop(struct mount* mp, struct lwp* l);
int ufs_extattr_autostart(struct mount* mp, struct lwp* l);
void ufs_extattr_uepm_init(struct ufs_extattr_per_mount* uepm);
void ufs_extattr_uepm_destroy(struct ufs_extattr_per_mount* uepm);
void ufs_extattr_init(void);
void ufs_extattr_done(void);
}
