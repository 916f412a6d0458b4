// The I/O buffer, as far as raw I/O's mapping of user buffers uses it; the
// buffer subsystem brings the whole record.
#pragma once

#include <machine/types.h>

struct proc;

#define B_PHYS 0x00040000  // physical I/O straight to or from user memory

struct buf {
    int b_flags;
    void* b_data;           // data address
    struct proc* b_proc;    // process whose memory a physical transfer uses
    void* b_saveaddr;       // user data address while the buffer is mapped
};

int vmapbuf(struct buf* bp, vsize_t len);
void vunmapbuf(struct buf* bp, vsize_t len);
