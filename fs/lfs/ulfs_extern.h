// Routines of the inode layer beneath the log-structured file system.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fs/lfs/ulfs_dir.h"
#include "fs/lfs/ulfs_inode.h"
#include "sys/kauth.h"

struct buf;
struct componentname;
struct fid;
struct genfsops;
struct lfs_direct;
struct mount;
struct pool_cache;
struct quotactl_args;
struct vnode;

// Block map.
int ulfs_getlbns(struct vnode* vp, int64_t bn, struct ulfs_indir* ap, int* nump);
int ulfs_bmaparray(struct vnode* vp, int64_t bn, int64_t* bnp, struct ulfs_indir* ap, int* nump, int* runp,
                   ulfs_issequential_fn is_sequential);
bool ulfs_issequential(const struct lfs_fs* fs, int64_t a, int64_t b);
int ulfs_bmap(void* v);

// Inode hash.
void ulfs_ihashinit(void);
void ulfs_ihashreinit(void);
void ulfs_ihashdone(void);
struct vnode* ulfs_ihashlookup(uint64_t dev, uint64_t ino);
struct vnode* ulfs_ihashget(uint64_t dev, uint64_t ino, int flags);
void ulfs_ihashins(struct lfs_inode* ip);
void ulfs_ihashrem(struct lfs_inode* ip);
extern kmutex_t ulfs_ihash_lock;
// Held by the creators of in-core inodes around "look up, else make and
// insert".
extern kmutex_t ulfs_hashlock;

// Inode life cycle and page-cache callbacks.
int ulfs_inactive(struct vnode* vp, bool* recycle);
int ulfs_reclaim(struct vnode* vp);
int ulfs_balloc_range(struct vnode* vp, off_t off, off_t len, kauth_cred_t cred, int flags);
int ulfs_vinit(struct mount* mp, int (**specops)(void*), int (**fifoops)(void*), struct vnode** vpp);
void lfs_gop_size(struct vnode* vp, off_t size, off_t* eobp, int flags);
int ulfs_gop_alloc(struct vnode* vp, off_t off, off_t len, int flags, kauth_cred_t cred);
void ulfs_gop_markupdate(struct vnode* vp, int flags);
extern const struct genfsops lfs_genfsops;
void ulfs_snapgone(struct lfs_inode* ip);

// File-system operations shared with the layer above.
int ulfs_start(struct mount* mp, int flags);
int ulfs_root(struct mount* mp, struct vnode** vpp);
int ulfs_quotactl(struct mount* mp, struct quotactl_args* args);
int ulfs_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp);
void ulfs_init(void);
void ulfs_reinit(void);
void ulfs_done(void);

// "ulfsdir": buffers of one directory entry with the longest name.
extern struct pool_cache* ulfs_direct_cache;

// Directories.
extern int lfs_dirchk;     // check every entry a lookup meets
extern int ulfs_dirrablks;  // directory blocks read ahead
// The first block of a new directory; the inode numbers are filled in.
// (Not "mastertemplate": the UFS layer, linked beside this one in host
// programs, has a global of that name.)
extern const struct lfs_dirtemplate ulfs_mastertemplate;
int ulfs_lookup(void* v);
int ulfs_direnter(struct vnode* dvp, const struct ulfs_lookup_results* ulr, struct vnode* tvp,
                  struct lfs_direct* dirp, struct componentname* cnp, struct buf* newdirbp);
int ulfs_dirremove(struct vnode* dvp, const struct ulfs_lookup_results* ulr, struct lfs_inode* ip, int flags,
                   int isrmdir);
int ulfs_dirrewrite(struct lfs_inode* dp, off_t offset, struct lfs_inode* oip, uint64_t newinum, int newtype,
                    int isrmdir, int iflags);
int ulfs_dirempty(struct lfs_inode* ip, uint64_t parentino, kauth_cred_t cred);
int ulfs_blkatoff(struct vnode* vp, off_t offset, char** res, struct buf** bpp, bool modify);
void ulfs_makedirentry(struct lfs_inode* ip, struct componentname* cnp, struct lfs_direct* newdirp);
void ulfs_dirbad(struct lfs_inode* ip, off_t offset, const char* how);
int ulfs_dirbadentry(struct vnode* dp, struct lfs_direct* ep, int entryoffsetinblk);

// Posts hint to the vnode's knote list.
void ulfs_vn_knote(struct vnode* vp, long hint);

// Vnode operations.
int ulfs_open(void* v);
int ulfs_access(void* v);
int ulfs_setattr(void* v);
int ulfs_remove(void* v);
int ulfs_link(void* v);
int ulfs_whiteout(void* v);
int ulfs_rmdir(void* v);
int ulfs_readdir(void* v);
int ulfs_readlink(void* v);
int ulfs_print(void* v);
int ulfs_pathconf(void* v);
int ulfs_advlock(void* v);
int ulfsspec_read(void* v);
int ulfsspec_write(void* v);
int ulfsfifo_read(void* v);
int ulfsfifo_write(void* v);
int ulfs_makeinode(int mode, struct vnode* dvp, const struct ulfs_lookup_results* ulr, struct vnode** vpp,
                   struct componentname* cnp);
