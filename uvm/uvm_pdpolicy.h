// The page-replacement policy (a two-queue CLOCK, uvm/uvm_pdpolicy_clock.cpp)
// and the page daemon's calls made by the physical-page layer.
//
// Locks: every uvmpdpol_* call is made with uvm_pageqlock held; the
// queues, their counts and the scan state belong to it.  The percentage
// settings are changed through sysctl only.
#pragma once

struct vm_page;
struct vm_anon;
struct vm_pct_setting;

extern "C" {
void uvmpdpol_init(void);
void uvmpdpol_reinit(void);
// Creates the policy's vm sysctl nodes (called by the vm tree's set-up).
void uvmpdpol_sysctlsetup(void);
// Estimates of the active and inactive pages (either pointer may be NULL).
void uvmpdpol_estimatepageable(int* active, int* inactive);
void uvmpdpol_pageactivate(struct vm_page* pg);
void uvmpdpol_pagedeactivate(struct vm_page* pg);
void uvmpdpol_pageenqueue(struct vm_page* pg);
void uvmpdpol_pagedequeue(struct vm_page* pg);
bool uvmpdpol_pageisqueued_p(struct vm_page* pg);
void uvmpdpol_anfree(struct vm_anon* an);

// The daemon's side of the policy.  tune: the inactive target from the
// current queue sizes.  needsscan_p: the inactive queue is below it.
void uvmpdpol_tune(void);
bool uvmpdpol_needsscan_p(void);
// Starts a pass: decides which kinds of pages the shares protect.
void uvmpdpol_scaninit(void);
// The next page of the pass the daemon may reclaim (still on the inactive
// queue), or NULL at the end of the queue.  Referenced pages and pages a
// share protects are moved to the active queue on the way.
struct vm_page* uvmpdpol_selectvictim(void);
// Moves pages from the active to the inactive queue up to the inactive
// target, and drops the swap slots of up to swap_shortage pages.
void uvmpdpol_balancequeue(int swap_shortage);
// The percentage nodes under "vm"; called by the vm tree's set-up.
void uvmpdpol_sysctlsetup(void);

// Wakes the page daemon when free memory is short; uvm_fpageqlock held.
void uvm_kick_pdaemon(void);
// Waits until the page daemon has freed memory.
void uvm_wait(const char* wmsg);
// Accounts npages page-outs finished (uvmexp.paging).
void uvm_pageout_done(int npages);
// Whether waiting for the page daemon can free memory at all.
bool uvm_reclaimable(void);
}

// The policy's tunables, by the names of their sysctl nodes.
struct vm_pct_setting* uvmpdpol_param(const char* name);
