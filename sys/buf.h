// The I/O buffer, as far as raw I/O (and its mapping of user buffers),
// the completion of paging I/O and the block-switch wrapper use it; the
// buffer subsystem brings the whole record and the buffer cache.
//
// Locks: b_cflags and b_busy by bufcache_lock; the rest belongs to the
// buffer's owner (the caller while it is busy, the driver during I/O).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/condvar.h"
#include "sys/cons.h"
#include "sys/mutex.h"
#include "sys/workqueue.h"

struct proc;
struct vnode;

#ifndef DEV_BSIZE
#define DEV_BSIZE 512  // the unit of b_blkno
#endif

// b_flags
#define B_PHYS 0x00040000  // physical I/O straight to or from user memory
#define B_RAW 0x00080000   // raw (unbuffered) device I/O
#define B_READ 0x00100000  // from the device into memory (clear: write)

// b_cflags (bufcache_lock)
#define BC_AGE 0x00000001  // put on the age queue when released
#define BC_BUSY 0x00000010
#define BC_WANTED 0x00800000

// I/O priorities
#define BPRIO_TIMECRITICAL 2

struct buf {
    struct work b_work;  // first: the item while on a work queue (paging and raw-I/O completions)
    int b_flags;         // B_*
    void* b_data;        // data address
    struct proc* b_proc;  // process whose memory a physical transfer uses
    void* b_saveaddr;     // user data address while the buffer is mapped
    int b_cflags;         // BC_* (bufcache_lock)
    int b_error;          // 0 or the transfer's error
    long b_bufsize;       // bytes mapped at b_data
    void (*b_iodone)(struct buf* bp);  // completion, called by biodone
    struct vnode* b_vp;
    struct kmutex* b_objlock;  // the vnode's interlock or the buffer lock
    uint64_t b_dev = 0;   // device of the transfer
    long b_bcount = 0;    // bytes asked for
    long b_resid = 0;     // bytes not transferred
    int b_oflags;         // completion state
    int b_prio;           // BPRIO_*
    int64_t b_blkno;      // DEV_BSIZE blocks from the device's start
    void* b_private;      // the requester's
    kcondvar_t b_busy;    // waiters for BC_BUSY to clear
};

int vmapbuf(struct buf* bp, vsize_t len);
void vunmapbuf(struct buf* bp, vsize_t len);

// The buffer cache (stand-ins in kern/vfs_bio_standin.cpp until it
// exists).  getiobuf: a bare I/O buffer (may sleep with waitok);
// putiobuf gives it back.  bbusy: with bufcache_lock held, makes bp busy
// (0), or waits for it and answers EPASSTHROUGH for the caller to retry.
// biodone: a driver's completion of bp.
extern "C" {
extern kmutex_t bufcache_lock;
struct buf* getiobuf(struct vnode* vp, bool waitok);
void putiobuf(struct buf* bp);
int bbusy(struct buf* bp, bool intr, int timo, kmutex_t* interlock);
void biodone(struct buf* bp);
// Wakes the threads waiting for bp's vnode's writes to finish; b_objlock
// held.
void vwakeup(struct buf* bp);
// Frees at least n bytes of cached buffers if it can, for the page
// daemon; the bytes freed.  bufcache_lock held.
int buf_drain(int n);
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
