// Swap services the pagers call before swap exists; the stand-ins are in
// uvm/uvm_swap_standin.cpp.
#pragma once

#include "sys/mutex.h"

struct vm_page;

extern "C" {
// Guards the swap counters of uvmexp (swpgonly among them); taken last.
extern kmutex_t uvm_swap_data_lock;
void uvm_swap_free(int startslot, int nslots);
void uvm_swap_markbad(int startslot, int nslots);
// Reads one page from a slot; 0 or an error number.
int uvm_swap_get(struct vm_page* page, int swslot, int flags);
// Up to *nslots consecutive slots (fewer when lessok): the first, with
// *nslots set, or 0 when none are free.
int uvm_swap_alloc(int* nslots, bool lessok);
// Writes npages pages to the slots from swslot on, asynchronously unless
// flags has 0x2; 0 or an error number.
int uvm_swap_put(int swslot, struct vm_page** pps, int npages, int flags);
// Whether swap can take no more pages (always, without a swap area).
bool uvm_swapisfull(void);
}
