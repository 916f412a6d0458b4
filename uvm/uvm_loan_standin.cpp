// Stand-in for breaking page loans, until page loaning exists (no page is
// loaned before then); weak.

#include "sys/systm.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_loan.h"

extern "C" {
// stand-in: VM system (page loaning)
__attribute__((weak)) void uvm_loan_init(void) {}
__attribute__((weak)) struct vm_page* uvm_loanbreak(struct vm_page* pg) {
    panic("uvm_loanbreak: page %p loaned before page loaning exists", pg);
}
__attribute__((weak)) int uvm_loanbreak_anon(struct vm_anon* anon, struct uvm_object*) {
    panic("uvm_loanbreak_anon: anon %p loaned before page loaning exists", anon);
}
}
