// Stand-in for the fault handler's anon page-in
// (uvm/uvm_anonget_standin.h).  Weak, so the real ones
// replace them.  Without swap an anon's page is always resident; a busy
// one exists only while a fault or a page-out holds it, and neither runs
// before these are replaced.

#include "uvm/uvm_anonget_standin.h"

#include "sys/systm.h"
#include "uvm/uvm_anon.h"
#include "uvm/uvm_page.h"

extern "C" {
// stand-in: VM system (page faults)
__attribute__((weak)) int uvmfault_anonget(struct uvm_faultinfo*, struct vm_amap*, struct vm_anon* anon) {
    struct vm_page* pg = anon->page;
    if (pg != nullptr && pg->loan_count != 0) pg = uvm_anon_lockloanpg(anon);
    if (pg == nullptr || (pg->flags & (PG_BUSY | PG_RELEASED)) != 0)
        panic("uvmfault_anonget: anon %p needs a page-in before the fault handler exists", anon);
    return 0;
}
}
