// The I/O buffer, as far as raw I/O's mapping of user buffers and the
// completion of paging I/O and the block-switch wrapper use it; the buffer
// subsystem brings the whole record.
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "sys/workqueue.h"

struct proc;
struct vnode;
struct kmutex;

#define BC_AGE 0x00000001    // cache flag: put on the age queue when released
#define B_PHYS 0x00040000  // physical I/O straight to or from user memory
#define B_READ 0x00100000  // read (clear: write)

struct buf {
    struct work b_work;     // first: the item while on a work queue (paging completions)
    int b_flags;
    void* b_data;           // data address
    struct proc* b_proc;    // process whose memory a physical transfer uses
    void* b_saveaddr;       // user data address while the buffer is mapped
    int b_cflags;           // cache flags
    int b_error;
    long b_bufsize;         // bytes mapped at b_data
    void (*b_iodone)(struct buf* bp);
    struct vnode* b_vp;
    struct kmutex* b_objlock;  // the vnode's interlock or the buffer lock
    uint64_t b_dev = 0;     // device of the transfer
    long b_bcount = 0;      // bytes asked for
    long b_resid = 0;       // bytes not transferred
};

int vmapbuf(struct buf* bp, vsize_t len);
void vunmapbuf(struct buf* bp, vsize_t len);

extern "C" {
// Returns a bare buffer header.
void putiobuf(struct buf* bp);
// Wakes the threads waiting for bp's vnode's writes to finish; b_objlock
// held.
void vwakeup(struct buf* bp);
}
