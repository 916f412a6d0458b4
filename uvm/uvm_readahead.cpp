// Sequential read-ahead: a per-file window that grows with each read
// that lands in it, and asynchronous reads issued only in batches of at
// least RA_MINSIZE, in chunks ending on RA_IOCHUNK boundaries.

#include "uvm/uvm_readahead.h"

#include <machine/param.h>

#include "sys/errno.h"
#include "sys/pool.h"
#include "sys/spl.h"
#include "uvm/uvm_pager.h"

namespace {

struct pool_cache ractx_cache;

// Reads [off, off + size) ahead, chunk by chunk, with the object lock taken
// for each; returns the offset reached.  Object lock not held.
// The pager's get lets go the object lock, through a pointer the analysis cannot see.
off_t ra_startio(struct uvm_object* uobj, off_t off, size_t size) NO_THREAD_SAFETY_ANALYSIS {
    const off_t end = off + static_cast<off_t>(size);
    off &= ~static_cast<off_t>(PAGE_MASK);
    while (off < end) {
        const off_t chunk = RA_IOCHUNK - (off & (RA_IOCHUNK - 1));
        int npages = static_cast<int>(chunk >> PAGE_SHIFT);
        mutex_enter(uobj->vmobjlock);
        // Random advice: this read must not feed the window again.  No page
        // array: the pager only starts the reads, and drops the lock.
        const int error = uobj->pgops->pgo_get(uobj, static_cast<voff_t>(off), nullptr, &npages, 0, VM_PROT_READ,
                                               UVM_ADV_RANDOM, 0);
        // EINVAL past the end of the file is how the loop usually ends.
        if (error != 0 && error != EBUSY) break;
        off += chunk;
    }
    return off;
}

void ra_init_window(struct uvm_ractx* ra, off_t reqoff, size_t reqsize) {
    ra->ra_winstart = ra->ra_next = reqoff + static_cast<off_t>(reqsize);
    ra->ra_winsize = RA_WINSIZE_INIT;
    ra->ra_flags |= RA_VALID;
}

}  // namespace

extern "C" {

void uvm_ra_init(void) {
    pool_cache_bootstrap(&ractx_cache, sizeof(struct uvm_ractx), 0, 0, 0, "ractx", nullptr, SPL_NONE, nullptr,
                         nullptr, nullptr);
}

struct uvm_ractx* uvm_ra_allocctx(void) {
    auto* ra = static_cast<struct uvm_ractx*>(pool_cache_get(&ractx_cache, PR_NONBLOCK));
    if (ra != nullptr) ra->ra_flags = 0;
    return ra;
}

void uvm_ra_freectx(struct uvm_ractx* ra) { pool_cache_put(&ractx_cache, ra); }

void uvm_ra_request(struct uvm_ractx* ra, int advice, struct uvm_object* uobj, off_t reqoff, size_t reqsize) {
    if (ra == nullptr || advice == UVM_ADV_RANDOM) return;
    if (advice == UVM_ADV_SEQUENTIAL) {
        if ((ra->ra_flags & RA_VALID) == 0) {
            ra->ra_winstart = ra->ra_next = 0;
            ra->ra_flags |= RA_VALID;
        }
        if (reqoff < ra->ra_winstart) ra->ra_next = reqoff;
        ra->ra_winsize = RA_WINSIZE_MAX;
    } else {
        if ((ra->ra_flags & RA_VALID) == 0) {
            ra_init_window(ra, reqoff, reqsize);
            return;
        }
        if (reqoff < ra->ra_winstart || reqoff > ra->ra_winstart + static_cast<off_t>(ra->ra_winsize)) {
            // The block just before the window again: a re-read, not a seek.
            if (reqoff + static_cast<off_t>(reqsize) != ra->ra_winstart) ra_init_window(ra, reqoff, reqsize);
            return;
        }
    }
    if (reqoff > ra->ra_next) ra->ra_next = reqoff;
    if (reqoff + static_cast<off_t>(ra->ra_winsize) > ra->ra_next) {
        const off_t start = reqoff > ra->ra_next ? reqoff : ra->ra_next;
        const size_t size = static_cast<size_t>(reqoff + static_cast<off_t>(ra->ra_winsize) - ra->ra_next);
        if (size >= RA_MINSIZE) {
            mutex_exit(uobj->vmobjlock);
            const off_t next = ra_startio(uobj, start, size);
            mutex_enter(uobj->vmobjlock);
            ra->ra_next = next;
        }
    }
    ra->ra_winstart = reqoff + static_cast<off_t>(reqsize);
    const vsize_t grown = ra->ra_winsize + reqsize;
    ra->ra_winsize = grown < RA_WINSIZE_MAX ? grown : RA_WINSIZE_MAX;
}

int uvm_readahead(struct uvm_object* uobj, off_t off, off_t size) {
    if (size > RA_WINSIZE_MAX) size = RA_WINSIZE_MAX;
    (void)ra_startio(uobj, off, static_cast<size_t>(size));
    return 0;
}

}  // extern "C"
