// The page-replacement policy's calls made by the physical-page layer,
// under uvm_pageqlock.
#pragma once

struct vm_page;

extern "C" {
void uvmpdpol_init(void);
void uvmpdpol_reinit(void);
// Creates the policy's vm sysctl nodes (called by the vm tree's set-up).
void uvmpdpol_sysctlsetup(void);
// Estimates of the active and inactive pages.
void uvmpdpol_estimatepageable(int* active, int* inactive);
void uvmpdpol_pageactivate(struct vm_page* pg);
void uvmpdpol_pagedeactivate(struct vm_page* pg);
void uvmpdpol_pageenqueue(struct vm_page* pg);
void uvmpdpol_pagedequeue(struct vm_page* pg);
bool uvmpdpol_pageisqueued_p(struct vm_page* pg);
// Wakes the page daemon when free memory is short; uvm_fpageqlock held.
void uvm_kick_pdaemon(void);
// Waits until the page daemon has freed memory.
void uvm_wait(const char* wmsg);
// Accounts npages page-outs finished (uvmexp.paging).
void uvm_pageout_done(int npages);
// Whether waiting for the page daemon can free memory at all.
bool uvm_reclaimable(void);
}
