// Stand-in for the anon release of anonymous memory, until amaps and
// anons exist (no anon page is paged out before then); weak.

#include "sys/systm.h"
#include "uvm/uvm_anon.h"

extern "C" {
// stand-in: VM system (anonymous memory: amaps and anons)
__attribute__((weak)) void uvm_anon_release(struct vm_anon* anon) {
    panic("uvm_anon_release: anon %p before anonymous memory exists", anon);
}
}
