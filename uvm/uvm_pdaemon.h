// The page daemon: the kernel thread "pgdaemon" that keeps free memory at
// its targets, with the victims chosen by the replacement policy
// (uvm/uvm_pdpolicy.h, where the calls of the physical-page layer are).
//
// Locks: uvm_pagedaemon_waiters, uvmexp.paging and the wake-ups of the
// daemon and of the memory waiters are under uvm_fpageqlock; the targets
// are set under both page locks.
#pragma once

#include "sys/mutex.h"

struct vm_page;

extern "C" {
// Threads that asked for memory since the waiters were last woken.
extern int uvm_pagedaemon_waiters;
// Pages other subsystems add to the free target; taken (and reset) by the
// next uvmpd_tune.
extern int uvm_extrapages;

// The daemon's main loop (the argument is unused); never returns.
[[noreturn]] void uvm_pageout(void* arg);
// Sets freemin, free_target and wired_max from npages; uvm_fpageqlock held.
void uvmpd_tune(void);
// Accounts npages pages put under page-out I/O.
void uvm_pageout_start(int npages);
// The policy's estimate (either pointer may be NULL).
void uvm_estimatepageable(int* active, int* inactive);

// The lock of pg's owner (object or anon) if it could be taken without
// waiting, else NULL; uvm_pageqlock held.  A loaned page its object let go
// of becomes its anon's.
kmutex_t* uvmpd_trylockowner(struct vm_page* pg);
// Frees the swap slot of a swap-backed page, which then counts as dirty;
// whether it had one.  The owner locked.
bool uvmpd_dropswap(struct vm_page* pg);
// As uvmpd_dropswap, when the page is not busy and its owner can be
// locked without waiting.
bool uvmpd_trydropswap(struct vm_page* pg);
}
