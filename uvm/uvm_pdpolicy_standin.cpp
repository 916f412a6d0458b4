// Stand-ins for the page replacement policy, until the page daemon and its
// queues exist: a page is only marked active (PQ_PRIVATE2) or inactive
// (PQ_PRIVATE1).  Weak, so the real policy replaces them.  Built into the
// kernel and into the host tests.
#include <stdint.h>

#include "uvm/uvm_page.h"
#include "uvm/uvm_pdpolicy.h"

extern "C" {
// stand-in: VM system (the page daemon's replacement policy)
__attribute__((weak)) void uvmpdpol_init(void) {}
__attribute__((weak)) void uvmpdpol_reinit(void) {}
// Without the policy it has no tunables to publish.
__attribute__((weak)) void uvmpdpol_sysctlsetup(void) {}
// Without the policy's queues there is nothing to count.
__attribute__((weak)) void uvmpdpol_estimatepageable(int* active, int* inactive) {
    if (active != nullptr) *active = 0;
    if (inactive != nullptr) *inactive = 0;
}
__attribute__((weak)) void uvmpdpol_pageactivate(struct vm_page* pg) {
    pg->pqflags = static_cast<uint16_t>((pg->pqflags & ~(PQ_PRIVATE1 | PQ_PRIVATE2)) | PQ_PRIVATE2);
}
__attribute__((weak)) void uvmpdpol_pagedeactivate(struct vm_page* pg) {
    pg->pqflags = static_cast<uint16_t>((pg->pqflags & ~(PQ_PRIVATE1 | PQ_PRIVATE2)) | PQ_PRIVATE1);
}
__attribute__((weak)) void uvmpdpol_pageenqueue(struct vm_page* pg) {
    if ((pg->pqflags & (PQ_PRIVATE1 | PQ_PRIVATE2)) == 0) uvmpdpol_pageactivate(pg);
}
__attribute__((weak)) void uvmpdpol_pagedequeue(struct vm_page* pg) {
    pg->pqflags = static_cast<uint16_t>(pg->pqflags & ~(PQ_PRIVATE1 | PQ_PRIVATE2));
}
__attribute__((weak)) bool uvmpdpol_pageisqueued_p(struct vm_page* pg) { return (pg->pqflags & (PQ_PRIVATE1 | PQ_PRIVATE2)) != 0; }
}
