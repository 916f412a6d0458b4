// Sequential read-ahead: one sliding window per open regular file
// (v_ractx), fed by the vnode pager's reads.
//
// Locks: a context is read and updated only under the object lock of the
// file it belongs to; ra_startio runs unlocked.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/uio.h"
#include "uvm/uvm_object.h"

struct uvm_ractx {
    int ra_flags;         // RA_VALID once the first request set the window
    int64_t ra_winstart;  // byte offset the window starts at
    vsize_t ra_winsize;   // bytes
    int64_t ra_next;      // next offset to read ahead from
};
#define RA_VALID 0x1

#define RA_WINSIZE_INIT 0x10000  // first window
#define RA_WINSIZE_MAX 0x80000   // largest window; fixed for sequential advice
#define RA_MINSIZE 0x20000       // read ahead only when at least this much is due
#define RA_IOCHUNK 0x10000       // read-ahead I/O ends on these boundaries

extern "C" {
// Creates the "ractx" pool cache; once, from uvm_init.
void uvm_ra_init(void);
// A cleared context, or NULL (never sleeps).
struct uvm_ractx* uvm_ra_allocctx(void);
void uvm_ra_freectx(struct uvm_ractx* ra);
// A read of [reqoff, reqoff + reqsize) with the advice; may start
// asynchronous reads past it.  Object lock held (released while I/O starts).
void uvm_ra_request(struct uvm_ractx* ra, int advice, struct uvm_object* uobj, off_t reqoff, size_t reqsize)
    REQUIRES(*uobj->vmobjlock);
// Starts asynchronous reads of up to 512 KB from off; object lock not held.
// Always 0.
int uvm_readahead(struct uvm_object* uobj, off_t off, off_t size);
}
