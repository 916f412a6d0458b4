// Routines of the fast file system.  Vnode operations take the argument
// record of their operation (void*); the rest take plain arguments.
// Locking and sleeping rules are stated where each routine is defined.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/timespec.h>

#include "sys/kauth.h"
#include "sys/uio.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"

struct buf;
struct cg;
struct fid;
struct inode;
struct lwp;
struct mount;
struct statvfs;
struct uio;
struct vnode;
struct vfsops;
struct genfsops;
struct vnodeopv_desc;
struct ufs_mount_state;
struct ufs_ops;
struct ffs_discard_queue;
struct ffs_discard_range;
struct work;

// Allocation flags (ffs_balloc, ffs_alloc and friends).
#define B_CLRBUF 0x1
#define B_SYNC 0x2
#define B_METAONLY 0x4
#define B_CONTIG 0x8

// An allocator that ffs_hashalloc runs over the groups.
typedef ufs_daddr_t (*ffs_allocator_t)(struct inode* ip, uint32_t cg, ufs_daddr_t pref, int size, int flags);

extern "C" {

// Operation tables.
extern struct vfsops ffs_vfsops;
extern const struct vnodeopv_desc* const ffs_vnodeopv_descs[];
extern const struct vnodeopv_desc ffs_vnodeop_opv_desc;
extern const struct vnodeopv_desc ffs_specop_opv_desc;
extern const struct vnodeopv_desc ffs_fifoop_opv_desc;
extern int (**ffs_vnodeop_p)(void*);
extern int (**ffs_specop_p)(void*);
extern int (**ffs_fifoop_p)(void*);
extern const struct ufs_ops ffs_ufsops;
extern const struct genfsops ffs_genfsops;

// Control variables.
extern int ffs_initcount;
extern int ffs_log_changeopt;

// ---- on-disk format helpers ----
// Geometry of a superblock candidate: 0, or EINVAL when a field used as a
// shift, divisor or size is out of range.
[[nodiscard]] int ffs_sbvalidate(const struct fs* fs);
// Fills the 64-bit fields of an old-layout UFS1 superblock found at byte
// offset sblockloc; saves the old areas in *save (FS_OLDFSCOMPAT_SIZE bytes).
void ffs_oldfscompat_read(struct fs* fs, uint8_t* save, int64_t sblockloc);
// Puts the old layout back into the output copy bp_fs of superblock fs.
void ffs_oldfscompat_write(struct fs* bp_fs, const struct fs* fs, const uint8_t* save);
// A group header read from disk, checked before its maps are touched:
// either magic, the expected group index, and every map, summary and
// rotor inside fs_cgsize bytes.  False means "unreadable".
bool ffs_cg_sound(const struct fs* fs, const struct cg* cgp, uint32_t cgx);
// Adds delta to the UFS1 rotational counts (cylinder total and position
// count) of the block at group-relative fragment bno.  Only for UFS1
// superblocks in the old layout; counts outside the tables are left alone.
void ffs_old_rotblk_adjust(const struct fs* fs, struct cg* cgp, ufs_daddr_t bno, int delta);

// ---- tables ----
extern const int inside[9];
extern const int around[9];
extern const uint8_t fragtbl8[256];
extern const uint8_t fragtbl124[256];
extern const uint8_t* const fragtbl[9];

// ---- maps and clusters ----
bool ffs_isblock(const struct fs* fs, const uint8_t* map, int32_t h);
bool ffs_isfreeblock(const struct fs* fs, const uint8_t* map, int32_t h);
void ffs_setblock(const struct fs* fs, uint8_t* map, int32_t h);
void ffs_clrblock(const struct fs* fs, uint8_t* map, int32_t h);
void ffs_fragacct(const struct fs* fs, int fragmap, uint32_t fraglist[], int cnt);
void ffs_clusteracct(struct fs* fs, struct cg* cgp, int32_t blkno, int cnt);
void ffs_load_inode(struct buf* bp, struct inode* ip, struct fs* fs, ino_t ino);
[[nodiscard]] int ffs_getblk(struct vnode* vp, ufs_daddr_t lblkno, ufs_daddr_t blkno, int size, bool clearbuf,
                             struct buf** bpp);

// ---- block allocation ----
// Both enter with ms_lock held and return with it released.
int ffs_alloc(struct inode* ip, ufs_daddr_t lbn, ufs_daddr_t bpref, int size, int flags, kauth_cred_t cred,
              ufs_daddr_t* bnp) RELEASE(ip->i_mstate->ms_lock);
int ffs_realloccg(struct inode* ip, ufs_daddr_t lbprev, ufs_daddr_t bpref, int osize, int nsize, kauth_cred_t cred,
                  struct buf** bpp, ufs_daddr_t* blknop) RELEASE(ip->i_mstate->ms_lock);
ufs_daddr_t ffs_blkpref_ufs1(struct inode* ip, ufs_daddr_t lbn, int indx, int flags, int32_t* bap);
ufs_daddr_t ffs_blkpref_ufs2(struct inode* ip, ufs_daddr_t lbn, int indx, int flags, int64_t* bap);
// Entered with ms_lock held; it comes back released with a result, held
// with 0 (the allocator's rule).
ufs_daddr_t ffs_hashalloc(struct inode* ip, uint32_t cg, ufs_daddr_t pref, int size, int flags,
                      ffs_allocator_t allocator) REQUIRES(ip->i_mstate->ms_lock);
ufs_daddr_t ffs_alloccg(struct inode* ip, uint32_t cg, ufs_daddr_t bpref, int size, int flags);
ufs_daddr_t ffs_alloccgblk(struct inode* ip, struct cg* cgp, ufs_daddr_t bpref, int flags)
    REQUIRES(ip->i_mstate->ms_lock);
int32_t ffs_mapsearch(struct fs* fs, struct cg* cgp, ufs_daddr_t bpref, int allocsiz);
void ffs_fserr(struct fs* fs, uid_t uid, const char* text);
// Leaves the file system marked not clean, so that the next mount asks
// for a check: what it holds on the disk is known to be wrong.
void ffs_mark_for_check(struct fs* fs);

// ---- block freeing and discard ----
void ffs_blkfree(struct fs* fs, struct vnode* devvp, ufs_daddr_t bno, long size, ino_t inum);
void ffs_blkfree_cg(struct fs* fs, struct vnode* devvp, ufs_daddr_t bno, long size);
void ffs_blkfree_snap(struct fs* fs, struct vnode* snapvp, ufs_daddr_t bno, long size, ino_t inum);
void ffs_blkfree_common(struct ufs_mount_state* ump, struct fs* fs, uint64_t dev, struct buf* bp, ufs_daddr_t bno,
                        long size, bool devvp_is_snapshot);
int ffs_check_bad_allocation(const char* func, struct fs* fs, ufs_daddr_t bno, long size, uint64_t dev, ino_t inum);
int ffs_blkalloc(struct inode* ip, ufs_daddr_t bno, long size);
int ffs_blkalloc_ump(struct ufs_mount_state* ump, ufs_daddr_t bno, long size);
struct ffs_discard_queue* ffs_discard_init(struct vnode* devvp, struct fs* fs);
void ffs_discard_finish(struct ffs_discard_queue* queue, int flags);
void ffs_discardcb(struct work* wk, void* arg);
void ffs_blkfree_td(struct fs* fs, struct ffs_discard_range* range);

// ---- inode allocation ----
int ffs_valloc(struct vnode* pvp, int mode, kauth_cred_t cred, struct vnode** vpp);
ufs_daddr_t ffs_nodealloccg(struct inode* ip, uint32_t cg, ufs_daddr_t ipref, int mode, int flags);
int ffs_vfree(struct vnode* vp, ino_t ino, int mode);
int ffs_freefile(struct mount* mp, ino_t ino, int mode);
int ffs_freefile_snap(struct fs* fs, struct vnode* snapvp, ino_t ino, int mode);
bool ffs_checkfreefile(struct fs* fs, struct vnode* devvp, ino_t ino);

// ---- logical block allocation, update, truncation ----
int ffs_balloc(struct vnode* vp, off_t off, int size, kauth_cred_t cred, int flags, struct buf** bpp);
void ffs_itimes(struct inode* ip, const struct timespec* acc, const struct timespec* mod,
                const struct timespec* cre);
int ffs_update(struct vnode* vp, const struct timespec* acc, const struct timespec* mod, int updflags);
int ffs_truncate(struct vnode* vp, off_t length, int ioflag, kauth_cred_t cred);
int ffs_indirtrunc(struct inode* ip, ufs_daddr_t lbn, ufs_daddr_t dbn, ufs_daddr_t lastbn, int level, int64_t* countp);

// ---- page-layer hooks ----
void ffs_gop_size(struct vnode* vp, off_t size, off_t* eobp, int flags);

// ---- file read, write and sync ----
// fsync flags beyond the buffer cache's own.
#ifndef FSYNC_NOLOG
#define FSYNC_NOLOG 0x0010
#endif
#ifndef FSYNC_CACHE
#define FSYNC_CACHE 0x0100
#endif
int ffs_read(void* v);
int ffs_write(void* v);
int ffs_fsync(void* v);
int ffs_full_fsync(struct vnode* vp, int flags);
int ffs_spec_fsync(void* v);
int ffs_reclaim(void* v);

// ---- mounting and file-system operations ----
// In-core inodes ("ffsino") and dinode copies ("ffsdino1", "ffsdino2"),
// made by ffs_init.
extern struct pool_cache* ffs_inode_cache;
extern struct pool_cache* ffs_dinode1_cache;
extern struct pool_cache* ffs_dinode2_cache;
int ffs_mount(struct mount* mp, const char* path, void* data, size_t* data_len);
int ffs_mountfs(struct vnode* devvp, struct mount* mp, struct lwp* l);
int ffs_reload(struct mount* mp, kauth_cred_t cred, struct lwp* l);
int ffs_unmount(struct mount* mp, int mntflags);
int ffs_flushfiles(struct mount* mp, int flags, struct lwp* l);
int ffs_sync(struct mount* mp, int waitfor, kauth_cred_t cred);
int ffs_statvfs(struct mount* mp, struct statvfs* sbp);
int ffs_loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len, const void** new_key);
int ffs_vptofh(struct vnode* vp, struct fid* fhp, size_t* fh_size);
int ffs_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp);
int ffs_sbupdate(struct ufs_mount_state* ump, int waitfor);
int ffs_cgupdate(struct ufs_mount_state* ump, int waitfor);
int ffs_mountroot(void);
void ffs_init(void);
void ffs_reinit(void);
void ffs_done(void);
int ffs_modcmd(int cmd, void* arg);
int ffs_suspendctl(struct mount* mp, int cmd);
int ffs_vfs_fsync(struct vnode* vp, int flags);
int ffs_extattrctl(struct mount* mp, int cmd, struct vnode* vp, int attrnamespace, const char* attrname);
int ffs_openextattr(void* v);
int ffs_closeextattr(void* v);
int ffs_getextattr(void* v);
int ffs_setextattr(void* v);
int ffs_listextattr(void* v);
int ffs_deleteextattr(void* v);
int ffs_snapshot_cb(kauth_cred_t cred, kauth_action_t action, void* cookie, void* arg0, void* arg1, void* arg2,
                    void* arg3);

// ---- journal ----
// Finds (or makes and records) the log's place: start and count in device
// sectors of blksize bytes, and the journal file's inode number when one
// was made.
int wapbl_log_position(struct mount* mp, struct fs* fs, struct vnode* devvp, int64_t* startp, size_t* countp,
                       size_t* blksizep, uint64_t* extradatap);
int ffs_wapbl_start(struct mount* mp);
int ffs_wapbl_stop(struct mount* mp, int force);
int ffs_wapbl_replay_start(struct mount* mp, struct fs* fs, struct vnode* devvp);
void ffs_wapbl_replay_finish(struct mount* mp);
int ffs_wapbl_sync_metadata(struct mount* mp, int64_t* deallocblks, int* dealloclens, int dealloccnt);
int ffs_wapbl_abort_sync_metadata(struct mount* mp, int64_t* deallocblks, int* dealloclens, int dealloccnt);
void ffs_wapbl_fail(struct mount* mp, int error);

// ---- snapshots (ufs/ffs/ffs_snapshot.cpp) ----
int ffs_snapshot(struct mount* mp, struct vnode* vp, struct timespec* ctime);
int ffs_snapshot_init(struct ufs_mount_state* ump);
void ffs_snapshot_fini(struct ufs_mount_state* ump);
int ffs_copyonwrite(void* arg, struct buf* bp, bool data_valid);
int ffs_snapblkfree(struct fs* fs, struct vnode* devvp, ufs_daddr_t bno, long size, ino_t inum);
void ffs_snapremove(struct vnode* vp);
void ffs_snapgone(struct vnode* vp);
void ffs_snapshot_mount(struct mount* mp);
void ffs_snapshot_unmount(struct mount* mp);
int ffs_snapshot_read(struct vnode* vp, struct uio* uio, int ioflag);

// ---- in-file-system quotas (stand-in) ----
int ffs_quota2_mount(struct mount* mp);
}
