// Routines of the log-structured file system.  Vnode operations take the
// argument record of their operation (void*); the rest take plain
// arguments.  Locking and sleeping rules are stated where each is defined.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/timespec.h>

#include "fs/lfs/lfs.h"
#include "fs/lfs/lfs_cleaner.h"
#include "fs/lfs/lfs_fs.h"
#include "fs/lfs/lfs_inode.h"
#include "fs/lfs/lfs_segment.h"
#include "sys/kauth.h"
#include "sys/syscallvar.h"

struct buf;
struct fid;
struct genfs_rename_ops;
struct vnodeopv_desc;
struct lfs_segment_state;
struct lwp;
struct mount;
struct statvfs;
struct vm_page;
struct vnode;
struct vnodeopv_desc;
struct vfsops;
struct timeval;

// Arguments of the cleaner's system calls: the file system's id, the user
// array of 28-byte records and their count; segwait's time-out (16 bytes:
// signed 64-bit seconds, signed 32-bit microseconds, pad) or none.
struct sys_lfs_bmapv_args {
    syscallarg(const struct lfs_fsid*) fsidp;
    syscallarg(struct lfs_block_info*) blkiov;
    syscallarg(int) blkcnt;
};
struct sys_lfs_markv_args {
    syscallarg(const struct lfs_fsid*) fsidp;
    syscallarg(struct lfs_block_info*) blkiov;
    syscallarg(int) blkcnt;
};
struct sys___lfs_segwait50_args {
    syscallarg(const struct lfs_fsid*) fsidp;
    syscallarg(const void*) tv;
};
// Built but given no number: segments are freed through the fcntl command.
struct sys_lfs_segclean_args {
    syscallarg(const struct lfs_fsid*) fsidp;
    syscallarg(unsigned long) segment;
};

typedef int32_t lfs_daddr_t;

// Segment-writer flags.
#define SEGW_CHECKPOINT 0x001
#define SEGW_CLEAN 0x002
#define SEGW_SYNC 0x004
#define SEGW_PROTECT 0x008
#define SEGW_PAGEDAEMON 0x010
#define SEGW_WRITERD 0x020
#define SEGW_FORCE_CHECKPOINT 0x040
#define SEGW_RECLAIM 0x080
#define SEGW_SINGLE 0x100

// lfs_bwrite_ext flags.
#define LFS_BWRITE_CLEANING 0x1

// On-disk format helpers, checksums and ifile records.
uint32_t lfs_cksum_part(const void* p, size_t len, uint32_t sum);
uint32_t cksum(const void* p, size_t len);
uint32_t lfs_sb_cksum(const struct lfs_superblock* sb);
uint32_t lfs_summary_cksum(const struct lfs_superblock* sb, const void* summary);
uint32_t lfs_data_cksum_block(const struct lfs_superblock* sb, const void* data, size_t bytes, uint32_t sum);
uint32_t lfs_seg_length(const struct lfs_superblock* sb);
uint32_t lfs_dtosn(const struct lfs_superblock* sb, lfs_daddr_t daddr);
lfs_daddr_t lfs_sntod(const struct lfs_superblock* sb, uint32_t sn);
int64_t lfs_fsbtodb(const struct lfs_superblock* sb, lfs_daddr_t daddr);
lfs_daddr_t lfs_seg_first_pseg(const struct lfs_superblock* sb, uint32_t sn, uint32_t su_flags);
size_t lfs_summary_header_size(const struct lfs_superblock* sb);
size_t lfs_segusage_size(const struct lfs_superblock* sb);
size_t lfs_ifile_entry_size(const struct lfs_superblock* sb);
// Ifile block and index of a record.
void lfs_segusage_where(const struct lfs_superblock* sb, uint32_t sn, int64_t* lbn, uint32_t* idx);
void lfs_ifile_where(const struct lfs_superblock* sb, uint64_t ino, int64_t* lbn, uint32_t* idx);
inline size_t lfs_finfo_size(uint32_t nblocks) { return LFS_FINFO_SIZE + 4 * static_cast<size_t>(nblocks); }
// Word index, from the summary's start, of the k-th inode-block address.
inline size_t lfs_sum_iaddr_word(const struct lfs_superblock* sb, uint32_t k) {
    return sb->summary_size / 4 - 1 - k;
}
int lfs_sb_fields_ok(const struct lfs_superblock* sb);
struct lfs_finfo* lfs_sum_first_finfo(const struct lfs_superblock* sb, void* summary);
struct lfs_finfo* lfs_finfo_next(struct lfs_finfo* fip);
uint32_t lfs_finfo_lastlength(const struct lfs_superblock* sb, uint32_t bcount);
uint32_t lfs_sum_ninoblocks(const struct lfs_superblock* sb, uint32_t ninos);
int64_t lfs_sum_free_bytes(const struct lfs_superblock* sb, size_t finfo_bytes, uint32_t ninoblocks);
// Fills the write-time header fields (raising sb->serial in version 2),
// then both checksums.
void lfs_sum_finish(struct lfs_superblock* sb, void* summary, uint32_t data_cksum, uint64_t now);
// Stores the checksum and copies the superblock into an 8192-byte area.
void lfs_sb_to_area(struct lfs_superblock* sb, void* area);
// Ifile records: *_get returns the record inside the held buffer *bpp and
// stops the system on a read error; *_put writes the block back delayed,
// the caller having changed the record.
int lfs_ifile_bread(struct lfs_fs* fs, int64_t lbn, struct buf** bpp);
struct lfs_cleaner_info* lfs_cleaner_info_get(struct lfs_fs* fs, struct buf** bpp);
void lfs_cleaner_info_put(struct lfs_fs* fs, struct buf* bp);
struct lfs_segusage* lfs_seguse_get(struct lfs_fs* fs, uint32_t sn, struct buf** bpp);
void lfs_seguse_put(struct lfs_fs* fs, uint32_t sn, struct lfs_segusage* su, struct buf* bp);
struct lfs_ifile_entry* lfs_ientry_get(struct lfs_fs* fs, uint64_t ino, struct buf** bpp);
void lfs_ientry_put(struct lfs_fs* fs, struct buf* bp);

// Segment writer.
int lfs_segwrite(struct mount* mp, int flags);
int lfs_vflush(struct vnode* vp);
int lfs_writevnodes(struct lfs_fs* fs, struct mount* mp, struct lfs_segment_state* sp, int pass);
int lfs_writefile(struct lfs_fs* fs, struct lfs_segment_state* sp, struct vnode* vp);
int lfs_writeinode(struct lfs_fs* fs, struct lfs_segment_state* sp, struct lfs_inode* ip);
int lfs_gather(struct lfs_fs* fs, struct lfs_segment_state* sp, struct vnode* vp,
               bool (*match)(struct lfs_fs*, struct buf*));
int lfs_gatherblock(struct lfs_segment_state* sp, struct buf* bp, kmutex_t* lock);
void lfs_acquire_finfo(struct lfs_fs* fs, uint32_t ino, int32_t vers);
void lfs_release_finfo(struct lfs_fs* fs);
void lfs_updatemeta(struct lfs_segment_state* sp);
void lfs_update_single(struct lfs_fs* fs, struct lfs_segment_state* sp, struct vnode* vp, int64_t lbn,
                       lfs_daddr_t ndaddr, int size);
// Called with the vnode interlock held, which it releases.
int lfs_vref(struct vnode* vp) RELEASE(*vp->v_interlock);
void lfs_vunref(struct vnode* vp);
void lfs_vunref_head(struct vnode* vp);
void lfs_imtime(struct lfs_fs* fs);
bool lfs_match_fake(struct lfs_fs* fs, struct buf* bp);
bool lfs_match_data(struct lfs_fs* fs, struct buf* bp);
bool lfs_match_indir(struct lfs_fs* fs, struct buf* bp);
bool lfs_match_dindir(struct lfs_fs* fs, struct buf* bp);
bool lfs_match_tindir(struct lfs_fs* fs, struct buf* bp);
// Sorts n buffers by logical block and rewrites the block list from them.
void lfs_shellsort(struct buf** bp_array, int32_t* lb_array, int nmemb, int size);

// Segment lock and the writer gate.
int lfs_seglock(struct lfs_fs* fs, unsigned long flags);
void lfs_segunlock(struct lfs_fs* fs);
void lfs_segunlock_relock(struct lfs_fs* fs);
int lfs_writer_enter(struct lfs_fs* fs, const char* wmesg);
void lfs_writer_leave(struct lfs_fs* fs);
void lfs_wakeup_cleaner(struct lfs_fs* fs);
void lfs_auto_segclean(struct lfs_fs* fs);
// Whether the calling LWP holds the segment lock (the first takes lfs_lock
// itself); a holder must never sleep until the lock is released.
bool lfs_seglock_holder(const struct lfs_fs* fs);
bool lfs_seglock_holder_locked(const struct lfs_fs* fs) REQUIRES(lfs_lock);

// Reservations, flushing and writer memory.
#define LFS_BUF_UNKNOWN (-1)  // lfs_free only
#define LFS_BUF_SUMMARY 0
#define LFS_BUF_SUPERBLOCK 1
#define LFS_BUF_IBLOCK 2
#define LFS_BUF_CLUSTER 3
#define LFS_BUF_CLEAN 4
#define LFS_BUF_BLKIOV 5
#define LFS_NB_COUNT 6
int lfs_reserve(struct lfs_fs* fs, struct vnode* vp, struct vnode* vp2, int fsb);
bool lfs_fits(struct lfs_fs* fs, int fsb);
int lfs_availwait(struct lfs_fs* fs, int fsb);
int lfs_check(struct vnode* vp, int64_t lbn, int flags);
int lfs_bwrite(void* v);
int lfs_bwrite_ext(struct buf* bp, int flags);
void lfs_flush(struct lfs_fs* fs, int flags, int only_onefs) REQUIRES(lfs_lock);
void lfs_flush_fs(struct lfs_fs* fs, int flags) REQUIRES(lfs_lock);
int lfs_max_pages(void);
int lfs_wait_pages(void);
void lfs_countlocked(int* count, long* bytes);
void lfs_setup_resblks(struct lfs_fs* fs);
void lfs_free_resblks(struct lfs_fs* fs);
void* lfs_malloc(struct lfs_fs* fs, size_t size, int kind);
void lfs_free(struct lfs_fs* fs, void* p, int kind);
// Joining and leaving the buffer cache's locked queue: B_LOCKED set or
// cleared, and the buffer counted when it is a cached block (no
// completion routine).  Each takes lfs_lock; bufcache_lock may be held.
void lfs_locked_queue_join(struct buf* bp);
void lfs_locked_queue_leave(struct buf* bp);
// Thresholds, recomputed at each use from nbuf, bufmem_lowater and the
// pageable pages: above the flush ones writers start flushes, above the
// wait ones they block.
unsigned long lfs_flush_bufs(void);
unsigned long lfs_flush_bytes(void);
unsigned long lfs_wait_bufs(void);
unsigned long lfs_wait_bytes(void);
// Locked-queue counts (buffers and bytes on it, reserved by operations in
// progress), all under lfs_lock.
extern int locked_queue_count;
extern long locked_queue_bytes;
extern int locked_queue_rcount;
extern long locked_queue_rbytes;
extern int locked_queue_waiters;
extern int lfs_writing;  // a flush runs; others wait on lfs_writing_cv
// Pages of registered (allocated, unwritten) blocks of every file system
// and their count; lfs_lock.
extern int lfs_subsys_pages;
extern uint64_t locked_fakequeue_count;
extern const int lfs_res_qty[LFS_NB_COUNT];

// Pages.
int lfs_putpages(void* v);
int lfs_getpages(void* v);
int lfs_gop_write(struct vnode* vp, struct vm_page** pgs, int npages, int flags);

// Cleaner calls.
int sys_lfs_bmapv(struct lwp* l, const struct sys_lfs_bmapv_args* uap, register_t* retval);
int sys_lfs_markv(struct lwp* l, const struct sys_lfs_markv_args* uap, register_t* retval);
int sys___lfs_segwait50(struct lwp* l, const struct sys___lfs_segwait50_args* uap, register_t* retval);
int sys_lfs_segclean(struct lwp* l, const struct sys_lfs_segclean_args* uap, register_t* retval);
extern int32_t lfs_cleaner_pid;  // the last bmapv caller
extern int lfs_allclean_wakeup;  // segwait's channel when no file system is named
int lfs_bmapv(struct lwp* l, const struct lfs_fsid* fsid, struct lfs_block_info_wide* blkiov, int blkcnt);
int lfs_markv(struct lwp* l, const struct lfs_fsid* fsid, struct lfs_block_info_wide* blkiov, int blkcnt);
int lfs_segwait(const struct lfs_fsid* fsid, const struct timeval* tv);
int lfs_do_segclean(struct lfs_fs* fs, unsigned long segnum);
int lfs_fastvget(struct mount* mp, uint64_t ino, lfs_daddr_t daddr, struct vnode** vpp,
                 const struct lfs_dinode* udinode);
int lfs_fasthashget(uint64_t dev, uint64_t ino, struct vnode** vpp);
struct buf* lfs_fakebuf(struct lfs_fs* fs, struct vnode* vp, int64_t lbn, size_t size, uint32_t uaddr);

// Partial-segment output and segment selection.
int lfs_initseg(struct lfs_fs* fs);
void lfs_newseg(struct lfs_fs* fs);
int lfs_rewind(struct lfs_fs* fs, int newsn);
void lfs_unset_inval_all(struct lfs_fs* fs);
int lfs_writeseg(struct lfs_fs* fs, struct lfs_segment_state* sp);
void lfs_writesuper(struct lfs_fs* fs, lfs_daddr_t daddr);
// Asks the drive to put what it holds in its write cache on the medium.
void lfs_flush_disk_cache(struct lfs_fs* fs);
struct buf* lfs_newbuf(struct lfs_fs* fs, struct vnode* vp, lfs_daddr_t daddr, size_t size, int type);
void lfs_freebuf(struct lfs_fs* fs, struct buf* bp);
void lfs_cluster_callback(struct buf* bp);
void lfs_supercallback(struct buf* bp);
void lfs_callback(struct buf* bp);
void lfs_cluster_aiodone(struct buf* bp);
void lfs_super_aiodone(struct buf* bp);
void lfs_free_aiodone(struct buf* bp);
// Brings the cleaner information's free and available counts up to date
// (always when forced); segment lock or lfs_lock not held.
void lfs_sync_cleaner_info(struct lfs_fs* fs, bool force);

// Mounting and file-system state.
int lfs_mount(struct mount* mp, const char* path, void* data, size_t* data_len);
int lfs_mountfs(struct vnode* devvp, struct mount* mp, struct lwp* l);
int lfs_mountroot(void);
int lfs_unmount(struct mount* mp, int mntflags);
int lfs_statvfs(struct mount* mp, struct statvfs* sbp);
int lfs_sync(struct mount* mp, int waitfor, kauth_cred_t cred);
int lfs_vget(struct mount* mp, uint64_t ino, struct vnode** vpp);
int lfs_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp);
int lfs_vptofh(struct vnode* vp, struct fid* fhp, size_t* fh_size);
void lfs_vcreate(struct mount* mp, uint64_t ino, struct vnode* vp);
void lfs_vinit(struct mount* mp, struct vnode** vpp);
struct lfs_dinode* lfs_ifind(struct lfs_fs* fs, uint64_t ino, struct buf* bp);
void lfs_init(void);
void lfs_reinit(void);
void lfs_done(void);
bool lfs_issequential_hole(const struct lfs_fs* fs, int64_t a, int64_t b);

// Inode allocation.
int lfs_valloc(struct vnode* pvp, int mode, kauth_cred_t cred, struct vnode** vpp);
int lfs_ialloc(struct lfs_fs* fs, struct vnode* pvp, uint64_t new_ino, int new_gen, struct vnode** vpp);
int lfs_vfree(struct vnode* vp, uint64_t ino, int mode);
int lfs_extend_ifile(struct lfs_fs* fs, kauth_cred_t cred);
void lfs_order_freelist(struct lfs_fs* fs);
void lfs_orphan(struct lfs_fs* fs, uint64_t ino);

// Inode update and truncation.
void lfs_itimes(struct lfs_inode* ip, const struct timespec* acc, const struct timespec* mod,
                const struct timespec* cre);
int lfs_update(struct vnode* vp, const struct timespec* acc, const struct timespec* mod, int updflags);
int lfs_truncate(struct vnode* vp, off_t length, int ioflag, kauth_cred_t cred);
void lfs_finalize_ino_seguse(struct lfs_fs* fs, struct lfs_inode* ip);
void lfs_finalize_fs_seguse(struct lfs_fs* fs);

// Block allocation.
#define LFS_B_CLRBUF 0x1
int lfs_balloc(struct vnode* vp, off_t startoffset, int iosize, kauth_cred_t cred, int flags, struct buf** bpp);
int lfs_fragextend(struct vnode* vp, int osize, int nsize, int64_t lbn, struct buf** bpp, kauth_cred_t cred);
void lfs_register_block(struct vnode* vp, int64_t lbn);
void lfs_deregister_block(struct vnode* vp, int64_t lbn);
void lfs_deregister_all(struct vnode* vp);

// Writer daemon and resize.
void lfs_writerd(void* arg);
int lfs_resize_fs(struct lfs_fs* fs, int newnsegs);
extern int lfs_writer_daemon;
extern int lfs_writer_lid;
extern int lfs_do_flush;

// Mount-wide globals kept with the mount code: the counters behind
// vfs.lfs.stats (counted only while lfs_dostats is set, all under
// lfs_lock), the sysctl tunables, the pools of in-core inodes, and the
// buffer-wait condition variables lfs_init sets up.
struct lfs_stats_counters {
    uint32_t segsused;
    uint32_t psegwrites;
    uint32_t psyncwrites;
    uint32_t pcleanwrites;
    uint32_t blocktot;
    uint32_t cleanblocks;
    uint32_t ncheckpoints;
    uint32_t nwrites;
    uint32_t nsync_writes;
    uint32_t wait_exceeded;
    uint32_t write_exceeded;
    uint32_t flush_invoked;
    uint32_t vflush_invoked;
    uint32_t clean_inlocked;
    uint32_t clean_vnlocked;
    uint32_t segs_reclaimed;
};
extern struct lfs_stats_counters lfs_stats;
extern int lfs_dostats;           // 1 at boot
extern int lfs_writeindir;        // vfs.lfs.flushindir, 1 at boot
extern int lfs_clean_vnhead;      // 0 at boot
extern int lfs_ignore_lazy_sync;  // 1 at boot
extern int lfs_fs_pagetrip;       // defined with the reservation code
extern struct pool lfs_inode_pool;   // "lfsinopl"
extern struct pool lfs_dinode_pool;  // "lfsdinopl"
extern struct pool lfs_inoext_pool;  // "lfsinoextpl"
extern struct pool lfs_lbnpool;      // "lfslbnpool"
extern kcondvar_t locked_queue_cv;   // "lfsbuf"
extern kcondvar_t lfs_writing_cv;    // "lfsflush"
extern const struct vnodeopv_desc* const lfs_vnodeopv_descs[];
extern struct vfsops lfs_vfsops;
int lfs_modcmd(int cmd, void* arg);

// Vnode operation vectors and directory operations.
extern uint32_t lfs_dirvcount GUARDED_BY(lfs_lock);  // vnodes on every dirop_chain; a wait channel
extern const struct vnodeopv_desc lfs_vnodeop_opv_desc;
extern const struct vnodeopv_desc lfs_specop_opv_desc;
extern const struct vnodeopv_desc lfs_fifoop_opv_desc;
int lfs_set_dirop(struct vnode* dvp, struct vnode* vp);
void lfs_unset_dirop(struct lfs_fs* fs, struct vnode* dvp, const char* str);
void lfs_mark_vnode(struct vnode* vp);
void lfs_unmark_vnode(struct vnode* vp);
int lfs_create(void* v);
int lfs_mknod(void* v);
int lfs_mkdir(void* v);
int lfs_symlink(void* v);
int lfs_remove(void* v);
int lfs_rmdir(void* v);
int lfs_link(void* v);
int lfs_flush_dirops(struct lfs_fs* fs);
int lfs_flush_pchain(struct lfs_fs* fs);
int lfs_fcntl(void* v);
// Resumes log wrap for the calling LWP (EBUSY unless it stopped it); with
// wait, sleeps until the next segment is taken.
int lfs_wrap_resume(struct lfs_fs* fs, bool wait) REQUIRES(lfs_lock);

// Rename.
int lfs_rename(void* v);
extern const struct genfs_rename_ops lfs_genfs_rename_ops;

// File data operations.
int lfs_read(void* v);
int lfs_write(void* v);
int lfs_fsync(void* v);
int lfs_close(void* v);
int lfsspec_close(void* v);
int lfsfifo_close(void* v);
int lfs_getattr(void* v);
int lfs_setattr(void* v);
int lfs_inactive(void* v);
int lfs_reclaim(void* v);
int lfs_strategy(void* v);
int lfs_mmap(void* v);
int lfs_openextattr(void* v);
int lfs_closeextattr(void* v);
int lfs_getextattr(void* v);
int lfs_setextattr(void* v);
int lfs_listextattr(void* v);
int lfs_deleteextattr(void* v);

extern int (**lfs_vnodeop_p)(void*);
extern int (**lfs_specop_p)(void*);
extern int (**lfs_fifoop_p)(void*);
