// Stand-in for the page daemon's page-out accounting, until the page
// daemon exists; weak, so it replaces it.

#include "sys/systm.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pdpolicy.h"

extern "C" {
// stand-in: VM system (page daemon)
__attribute__((weak)) void uvm_pageout_done(int npages) {
    mutex_spin_enter(&uvm_fpageqlock);
    uvmexp.paging -= npages;
    mutex_spin_exit(&uvm_fpageqlock);
}
}
