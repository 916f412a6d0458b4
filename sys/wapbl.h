// The metadata journal: the on-disk log format, the replay of a log left
// by a crash, and the transactions through which a journaled file system
// logs its metadata before writing it home.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/condvar.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"

struct buf;
struct mount;
struct vnode;

// Record types; every record starts on a log-block boundary with a
// 32-bit type and a 32-bit signed length.  Integers are little-endian.
constexpr uint32_t WAPBL_WC_HEADER = 0x5741424c;
constexpr uint32_t WAPBL_WC_INODES = 0x5741424d;
constexpr uint32_t WAPBL_WC_REVOCATIONS = 0x5741424e;
constexpr uint32_t WAPBL_WC_BLOCKS = 0x5741424f;
constexpr uint32_t WAPBL_VERSION = 1;

// The commit header: one log block, zero after byte 80.
struct wapbl_wc_header {
    uint32_t wc_type;
    int32_t wc_len;
    uint32_t wc_checksum;
    uint32_t wc_generation;
    int32_t wc_fsid[2];
    uint64_t wc_time;
    uint32_t wc_timensec;
    uint32_t wc_version;
    uint32_t wc_log_dev_bshift;
    uint32_t wc_fs_dev_bshift;
    int64_t wc_head;
    int64_t wc_tail;
    int64_t wc_circ_off;
    int64_t wc_circ_size;
};
static_assert(sizeof(wapbl_wc_header) == 80);
static_assert(offsetof(wapbl_wc_header, wc_time) == 24 && offsetof(wapbl_wc_header, wc_head) == 48);

// Block list and revocation list: a header block of entries.  A block
// list's entries' data follows, each exactly its length, then zero
// padding to a whole log block.
struct wapbl_wc_blocklist {
    uint32_t wc_type;
    int32_t wc_len;
    int32_t wc_blkcount;
    int32_t wc_unused;
    struct {
        int64_t wc_daddr;  // home, in 512-byte device blocks
        int32_t wc_unused;
        int32_t wc_dlen;  // bytes
    } wc_blocks[1];
};
static_assert(offsetof(wapbl_wc_blocklist, wc_blocks) == 16 && sizeof(wapbl_wc_blocklist::wc_blocks[0]) == 16);

// Inode list: inodes allocated but unlinked, for the replay to finish.
struct wapbl_wc_inodelist {
    uint32_t wc_type;
    int32_t wc_len;
    int32_t wc_inocnt;
    int32_t wc_clear;  // 1: forget the inodes of earlier lists
    struct {
        uint32_t wc_inumber;
        uint32_t wc_imode;
    } wc_inodes[1];
};
static_assert(offsetof(wapbl_wc_inodelist, wc_inodes) == 16 && sizeof(wapbl_wc_inodelist::wc_inodes[0]) == 8);

// Entries per block or revocation list and inodes per inode list, for a
// log block of `blksize` bytes.
constexpr size_t wapbl_blocklist_max(size_t blksize) { return (blksize - 16) / 16; }
constexpr size_t wapbl_inodelist_max(size_t blksize) { return (blksize - 16) / 8; }

struct wapbl_blk {
    struct {
        struct wapbl_blk* le_next;
        struct wapbl_blk** le_prev;
    } wb_hash;
    int64_t wb_blk;  // device block
    int64_t wb_off;  // log offset of the newest copy
};

struct wapbl_blk_head {
    struct wapbl_blk* lh_first;
};

struct wapbl_replay_inode {
    uint32_t wr_inumber;
    uint32_t wr_imode;
};
static_assert(sizeof(wapbl_replay_inode) == 8);

// Replay state, one per mount being replayed.
struct wapbl_replay {
    struct vnode* wr_logvp;  // null once stopped
    struct vnode* wr_devvp;
    int64_t wr_logpbn;
    int wr_log_dev_bshift;
    int wr_fs_dev_bshift;
    int64_t wr_circ_off;
    int64_t wr_circ_size;
    uint32_t wr_generation;
    void* wr_scratch;  // 64 KiB; non-null while open
    struct wapbl_blk_head* wr_blkhash;
    unsigned long wr_blkhashmask;
    int wr_blkhashcnt;
    int64_t wr_inodeshead;
    int64_t wr_inodestail;
    int wr_inodescnt;
    struct wapbl_replay_inode* wr_inodes;
};

struct wapbl_ino;
struct wapbl_ino_head {
    struct wapbl_ino* lh_first;
};
struct wapbl_entry;

// One per journaled mount (mnt_wapbl).
struct wapbl {
    struct vnode* wl_logvp;
    struct vnode* wl_devvp;
    struct mount* wl_mount;
    int64_t wl_logpbn;
    int wl_log_dev_bshift;
    int wl_fs_dev_bshift;
    unsigned wl_lock_count;  // open transactions
    size_t wl_circ_size;
    size_t wl_circ_off;
    size_t wl_bufcount_max;
    size_t wl_bufbytes_max;
    int64_t wl_head;
    int64_t wl_tail;
    struct wapbl_wc_header* wl_wc_header;
    void* wl_wc_scratch;
    kmutex_t wl_mtx;
    krwlock_t wl_rwlock;
    int (*wl_flush)(struct mount*, int64_t*, int*, int);
    int (*wl_flush_abort)(struct mount*, int64_t*, int*, int);
    size_t wl_bufbytes;
    size_t wl_bufcount;
    size_t wl_bcount;
    struct {
        struct buf* lh_first;
    } wl_bufs;
    kcondvar_t wl_reclaimable_cv;  // "wapblrec"
    size_t wl_reclaimable_bytes;
    int wl_error_count;
    size_t wl_reserved_bytes;
    int64_t* wl_deallocblks;
    int* wl_dealloclens;
    int wl_dealloccnt;
    int wl_dealloclim;
    struct wapbl_ino_head* wl_inohash;
    unsigned long wl_inohashmask;
    int wl_inohashcnt;
    struct {
        struct wapbl_entry* sqh_first;
        struct wapbl_entry** sqh_last;
    } wl_entries;
    void* wl_buffer;  // 64 KiB staging buffer for log writes
    int64_t wl_buffer_dblk;
    size_t wl_buffer_used;
    int wl_failed;  // the error that failed the journal for good, or 0
};

typedef int (*wapbl_flush_fn_t)(struct mount*, int64_t*, int*, int);

// The table a journaled file system installs as mnt_wapbl_op.
struct wapbl_ops {
    void (*wo_wapbl_discard)(struct wapbl*);
    int (*wo_wapbl_replay_isopen)(struct wapbl_replay*);
    int (*wo_wapbl_replay_can_read)(struct wapbl_replay*, int64_t, long);
    int (*wo_wapbl_replay_read)(struct wapbl_replay*, void*, int64_t, long);
    void (*wo_wapbl_add_buf)(struct wapbl*, struct buf*);
    void (*wo_wapbl_remove_buf)(struct wapbl*, struct buf*);
    void (*wo_wapbl_resize_buf)(struct wapbl*, struct buf*, long, long);
    int (*wo_wapbl_begin)(struct wapbl*, const char*, int);
    void (*wo_wapbl_end)(struct wapbl*);
    void (*wo_wapbl_junlock_assert)(struct wapbl*);
    void (*wo_wapbl_biodone)(struct buf*);
};

extern "C" {
extern const struct wapbl_ops wapbl_ops;

// Tunables (vfs.wapbl).
extern int wapbl_flush_disk_cache;
extern int wapbl_verbose_commit;
extern int wapbl_lazy_truncate;

// Replay.
int wapbl_replay_start(struct wapbl_replay** wrp, struct vnode* vp, int64_t off, size_t count, size_t blksize);
int wapbl_replay_write(struct wapbl_replay* wr, struct vnode* fsdevvp);
int wapbl_replay_can_read(struct wapbl_replay* wr, int64_t blk, long len);
int wapbl_replay_read(struct wapbl_replay* wr, void* data, int64_t blk, long len);
int wapbl_replay_isopen1(struct wapbl_replay* wr);
void wapbl_replay_stop(struct wapbl_replay* wr);
void wapbl_replay_free(struct wapbl_replay* wr);

// One synchronous transfer on the log's device.
int wapbl_read(void* data, size_t len, struct vnode* devvp, int64_t pbn);
int wapbl_write(void* data, size_t len, struct vnode* devvp, int64_t pbn);

// Transactions.
int wapbl_start(struct wapbl** wlp, struct mount* mp, struct vnode* vp, int64_t off, size_t count, size_t blksize,
                struct wapbl_replay* wr, wapbl_flush_fn_t flushfn, wapbl_flush_fn_t flushabortfn);
int wapbl_stop(struct wapbl* wl, int force);
int wapbl_begin(struct wapbl* wl, const char* file, int line);
void wapbl_end(struct wapbl* wl);
int wapbl_flush(struct wapbl* wl, int wait);
void wapbl_add_buf(struct wapbl* wl, struct buf* bp);
void wapbl_remove_buf(struct wapbl* wl, struct buf* bp);
void wapbl_resize_buf(struct wapbl* wl, struct buf* bp, long oldsz, long oldcnt);
void wapbl_register_inode(struct wapbl* wl, uint64_t ino, int mode);
void wapbl_unregister_inode(struct wapbl* wl, uint64_t ino, int mode);
int wapbl_register_deallocation(struct wapbl* wl, int64_t blk, int len);
void wapbl_discard(struct wapbl* wl);
// Fails the journal for good: nothing more is committed (the log keeps the
// last commit for the next mount to replay), and every later transaction
// and flush fails with the error.
void wapbl_fail(struct wapbl* wl, int error);
void wapbl_biodone(struct buf* bp);
void wapbl_jlock_assert(struct wapbl* wl);
void wapbl_junlock_assert(struct wapbl* wl);
void wapbl_print(struct wapbl* wl, int full, void (*pr)(const char*, ...));
void wapbl_dump(struct wapbl* wl);
int wapbl_modcmd(int cmd, void* arg);
}
