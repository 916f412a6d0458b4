// The I/O buffer and the buffer cache.  A struct buf is at once a cached
// file-system block (keyed by vnode and logical block) and the block-I/O
// request that drivers queue and complete.
//
// Locks, outermost first: bufcache_lock (queues, hash, bufmem, b_cflags,
// b_refcnt), then b_objlock (the vnode's interlock, or buffer_lock for a
// buffer of no vnode: b_oflags, the completion, the vnode's buffer lists).
// The other fields belong to the buffer's owner: the thread that holds it
// busy, or the driver while the I/O runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "lib/libkern/rb.h"
#include "sys/cdefs.h"
#include "sys/condvar.h"
#include "sys/cons.h"
#include "sys/kauth.h"
#include "sys/mutex.h"
#include "sys/workqueue.h"

struct proc;
struct vnode;
struct lwp;
struct vop_bwrite_args;
struct sysctllog;

#ifndef DEV_BSIZE
#define DEV_BSIZE 512  // the unit of b_blkno
#endif

// The three flag words (b_flags "request", b_cflags "cache", b_oflags
// "completion") share one numbering.
#define BC_AGE 0x00000001      // put on the age queue when released
#define B_ASYNC 0x00000004     // do not wait; the completion releases the buffer
#define B_BAD 0x00000008       // drivers' bad-block handling
#define BC_BUSY 0x00000010     // owned by a thread or in I/O
#define BO_DELWRI 0x00000080   // dirty; written when reused or synced
#define BO_DONE 0x00000200     // I/O complete, contents valid
#define B_COWDONE 0x00000400   // copy-on-write hooks already ran for this dirty buffer
#define B_GATHERED 0x00001000  // already gathered into a log segment
#define BC_INVAL 0x00002000    // contents invalid; never found by lookup
#define B_LOCKED 0x00004000    // locked in core, never reused (the locked queue)
#define BC_NOCACHE 0x00008000  // do not keep the block after use
#define B_PHYS 0x00040000      // physical I/O straight to or from user memory
#define B_RAW 0x00080000       // raw (unbuffered) device I/O
#define B_READ 0x00100000      // from the device into memory (clear: write)
#define BC_WANTED 0x00800000   // a thread waits for this busy buffer
#define B_DEVPRIVATE 0x02000000  // the device driver's
#define BC_VFLUSH 0x04000000   // delayed write being flushed while still on the LRU queue

#define B_WRITE 0  // b_flags of a write

// b_prio
#define BPRIO_NPRIO 3
#define BPRIO_TIMECRITICAL 2
#define BPRIO_TIMELIMITED 1
#define BPRIO_TIMENONCRITICAL 0
#define BPRIO_DEFAULT BPRIO_TIMELIMITED

// bread flags: the caller will modify the block (copy-on-write hooks run).
#define B_MODIFY 0x01
// getblk slpflag: an interruptible wait.
#define BUF_SLP_CATCH 0x100

// VOP_FSYNC flags the buffer routines pass and take.
#ifndef FSYNC_WAIT
#define FSYNC_WAIT 0x0001     // wait for the writes
#define FSYNC_DATAONLY 0x0002
#define FSYNC_RECLAIM 0x0004  // the vnode is being reclaimed
#define FSYNC_LAZY 0x0008     // a lazy flush by the syncer
#endif

// b_vnbufs.le_next of a buffer on no vnode list.
#define NOLIST (reinterpret_cast<struct buf*>(static_cast<uintptr_t>(0x87654321)))

extern "C" {
extern kmutex_t bufcache_lock;
extern kmutex_t buffer_lock;
}

struct buf {
    union {
        struct {
            struct buf* tqe_next;
            struct buf** tqe_prev;
        } u_actq;               // driver queue; a CPU's completion queue
        struct rb_node u_rbnode;  // drivers' sorted queues
        struct work u_work;     // paging and raw-I/O completions
    } b_u;
    void (*b_iodone)(struct buf* bp);  // completion: run once, cleared before it runs
    int b_error;        // 0 or the transfer's error
    int b_resid;        // bytes not transferred
    unsigned b_flags;   // B_*
    int b_prio;         // BPRIO_*
    int b_bufsize;      // bytes attached at b_data: a power of two 512..65536, or 0
    int b_bcount;       // valid bytes, or bytes to transfer
    dev_t b_dev;        // NODEV: none
    void* b_data;
    int64_t b_blkno;     // DEV_BSIZE blocks from the partition's start
    int64_t b_rawblkno;  // DEV_BSIZE blocks from the volume's start
    struct proc* b_proc;  // process whose memory a physical transfer uses
    void* b_saveaddr;     // user data address while the buffer is mapped
    void* b_private;      // the owner's; a nested piece's master
    uint64_t b_dcookie;   // directory-offset cookie (network file system client)
    kcondvar_t b_busy;    // "biolock": waiters for BC_BUSY to clear
    unsigned b_refcnt GUARDED_BY(bufcache_lock);  // 1 plus each waiter in bbusy
    struct {
        struct buf* le_next;
        struct buf** le_prev;
    } b_hash GUARDED_BY(bufcache_lock);  // hash chain or invalhash
    struct {
        struct buf* le_next;
        struct buf** le_prev;
    } b_vnbufs GUARDED_BY(*b_objlock);  // the vnode's clean or dirty list; le_next NOLIST: on none
    struct {
        struct buf* tqe_next;
        struct buf** tqe_prev;
    } b_freelist GUARDED_BY(bufcache_lock);  // free-queue position
    struct {
        struct buf* le_next;
        struct buf** le_prev;
    } b_wapbllist;  // the journal transaction's list
    int64_t b_lblkno;     // logical block: with b_vp the cache key
    int b_freelistindex;  // the free queue the buffer is on
    // The flags are not annotated for the analysis: the owner of a private
    // buffer (getiobuf, a driver's nested piece) sets them before any other
    // thread can see it.
    unsigned b_cflags;    // BC_* (bufcache_lock)
    struct vnode* b_vp;
    kcondvar_t b_done;    // "biowait": the I/O completed
    unsigned b_oflags;    // BO_* (b_objlock)
    kmutex_t* b_objlock;  // the vnode's interlock, or &buffer_lock
};
typedef struct buf buf_t;

// The buffer after bp on its vnode's clean or dirty list.  A list changes
// only with bufcache_lock and b_objlock both held, so a walk under
// bufcache_lock alone sees it stable; b_vnbufs names only b_objlock.
inline struct buf* buf_vnode_next(const struct buf* bp) REQUIRES(bufcache_lock) NO_THREAD_SAFETY_ANALYSIS {
    return bp->b_vnbufs.le_next;
}

#define b_actq b_u.u_actq
#define b_rbnode b_u.u_rbnode
#define b_work b_u.u_work

static_assert(sizeof(((struct buf*)nullptr)->b_u) == 3 * sizeof(void*), "b_actq is three words");
static_assert(offsetof(struct buf, b_u) == 0, "a queued buffer is its work item");

// The free queues.
#define BQ_LOCKED 0
#define BQ_LRU 1
#define BQ_AGE 2
#define BQUEUES 3
struct bqueue {
    struct {
        struct buf* tqh_first;
        struct buf** tqh_last;
    } bq_queue;
    uint64_t bq_bytes;        // b_bufsize of the buffers on it
    struct buf* bq_marker;    // the buffer kern.buf is copying out
};

// The kern.buf record: little-endian, no padding.
struct buf_sysctl {
    uint32_t b_flags;  // b_flags | b_cflags | b_oflags
    int32_t b_error;
    int32_t b_prio;
    uint32_t b_dev;    // low 32 bits
    uint64_t b_bufsize;
    uint64_t b_bcount;
    uint64_t b_resid;
    uint64_t b_addr;   // b_data
    uint64_t b_blkno;
    uint64_t b_rawblkno;
    uint64_t b_iodone;
    uint64_t b_proc;
    uint64_t b_vp;
    uint64_t b_saveaddr;
    uint64_t b_lblkno;
};
static_assert(sizeof(struct buf_sysctl) == 104, "kern.buf record");
static_assert(offsetof(struct buf_sysctl, b_bufsize) == 16, "kern.buf record");
static_assert(offsetof(struct buf_sysctl, b_addr) == 40, "kern.buf record");
static_assert(offsetof(struct buf_sysctl, b_iodone) == 64, "kern.buf record");
static_assert(offsetof(struct buf_sysctl, b_lblkno) == 96, "kern.buf record");

// The kern.buf node number.
#define KERN_BUF 76
// The slack kern.buf adds to its size estimate when given no buffer.
#define KERN_BUF_SLOP 3840

extern "C" {
extern kcondvar_t needbuffer_cv;
extern struct bqueue bufqueues[BQUEUES];
extern const char buf_flagbits[];

// Sizing (bufcache_lock for bufmem).
extern u_long bufmem;          // bytes attached to buffers
extern u_long bufmem_lowater;
extern u_long bufmem_hiwater;
extern vsize_t bufmem_valimit;  // 0: no cap on buf_map
extern int bufcache;            // percent of physical memory
extern int bufpages;            // fixed size in pages, 0: computed
extern int nbuf;

// Start-up: bufinit before the soft interrupts exist, bufinit2 after.
void bufinit(void);
void bufinit2(void);
// EINVAL below 512 KiB; takes effect at bufinit.
int buf_setvalimit(vsize_t size);
// The cache's target size in bytes (bufcache percent of memory, or
// bufpages), as the high water mark and the journal size themselves.
u_long buf_memcalc(void);

// The cache.  The caller passes or receives a busy buffer.  bread,
// breadn: ENOMEM only for the page daemon; on error *bpp is NULL.  getblk:
// NULL when the wait was interrupted or timed out (slpflag BUF_SLP_CATCH,
// slptimeo in ticks) or memory could not be had.  All may sleep.
[[nodiscard]] int bread(struct vnode* vp, int64_t blkno, int size, kauth_cred_t cred, int flags,
                        struct buf** bpp);
[[nodiscard]] int breadn(struct vnode* vp, int64_t blkno, int size, int64_t* rablks, int* rasizes, int nrablks,
                         kauth_cred_t cred, int flags, struct buf** bpp);
struct buf* getblk(struct vnode* vp, int64_t blkno, int size, int slpflag, int slptimeo);
struct buf* geteblk(int size);
// bufcache_lock held.
struct buf* incore(struct vnode* vp, int64_t blkno) REQUIRES(bufcache_lock);
int bwrite(struct buf* bp);
void bawrite(struct buf* bp);
void bdwrite(struct buf* bp);
int vn_bwrite(void* ap);
void brelse(struct buf* bp, int set);
// bufcache_lock held.
void brelsel(struct buf* bp, int set) REQUIRES(bufcache_lock);
void bremfree(struct buf* bp);
// With bufcache_lock held, makes bp busy (0); for the page daemon
// EDEADLK; else waits and answers EPASSTHROUGH (look it up again) or the
// wait's error.  interlock: dropped during the wait.
int bbusy(struct buf* bp, bool intr, int timo, kmutex_t* interlock) REQUIRES(bufcache_lock);
[[nodiscard]] int allocbuf(struct buf* bp, int size, int preserve);
// Frees at least n bytes of cached buffers if it can, never below the low
// water mark, for the page daemon; the bytes freed.  bufcache_lock held.
int buf_drain(int n) REQUIRES(bufcache_lock);
// Waits for outstanding writes; the busy write buffers left.
int buf_syncwait(void);

// Bare I/O buffers.  getiobuf: NULL only without waitok.
struct buf* getiobuf(struct vnode* vp, bool waitok);
void putiobuf(struct buf* bp);
void buf_init(struct buf* bp);
void buf_destroy(struct buf* bp);
// A driver's completion of bp (any context).
void biodone(struct buf* bp);
// What bdev_strategy completes a request to a missing block device with:
// biodone.
extern void (*biodone_vfs)(struct buf* bp);
// Sleeps until bp's I/O is done; its error.
int biowait(struct buf* bp);
// Wakes the threads waiting for bp's vnode's writes to finish; b_objlock
// held.
void vwakeup(struct buf* bp) REQUIRES(*bp->b_objlock);

// Nested I/O: bp carries size bytes at offset of the master mbp.
void nestiobuf_setup(struct buf* mbp, struct buf* bp, int offset, size_t size);
void nestiobuf_done(struct buf* mbp, int donebytes, int error);

// A vnode's buffers.  flags of vinvalbuf: V_SAVE writes delayed buffers
// first.  vflushbuf flags: FSYNC_WAIT, FSYNC_LAZY.
int vinvalbuf(struct vnode* vp, int flags, kauth_cred_t cred, struct lwp* l, bool catch_p, int slptimeo);
int vtruncbuf(struct vnode* vp, int64_t lbn, bool catch_p, int slptimeo);
int vflushbuf(struct vnode* vp, int flags);
// The vnode's interlock held.
void bgetvp(struct vnode* vp, struct buf* bp);
void brelvp(struct buf* bp);
void reassignbuf(struct buf* bp, struct vnode* vp);
void vfs_buf_print(struct buf* bp, int full, void (*pr)(const char*, ...) __printflike(1, 2));
}

// Raw character-device I/O straight between the device and the record's
// segments (user memory), in transfers of at most PHYSIO_MAX_TRANSFER
// bytes cut by min_phys; obp: the driver's own buffer, or null (then up to
// physio_concurrency transfers are in flight).  flags: B_READ or 0.  May
// sleep.  On a short or failed transfer uio_resid counts every byte from
// the first one's end; the result is the lowest failed transfer's error.
#define PHYSIO_MAX_TRANSFER 65536
struct uio;
[[nodiscard]] int physio(void (*strategy)(struct buf*), struct buf* obp, dev_t dev, int flags,
                         void (*min_phys)(struct buf*), struct uio* uio);
// Clamps b_bcount to PHYSIO_MAX_TRANSFER.
void minphys(struct buf* bp);
extern int physio_concurrency;

int vmapbuf(struct buf* bp, vsize_t len);
void vunmapbuf(struct buf* bp, vsize_t len);
