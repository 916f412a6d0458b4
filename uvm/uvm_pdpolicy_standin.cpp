// STAND-IN of the page replacement policy, until the page daemon and its
// queues exist: a page is only marked active (PQ_PRIVATE2) or inactive
// (PQ_PRIVATE1).  Built into the kernel and into the host tests.
#include <stdint.h>

#include "uvm/uvm_page.h"
#include "uvm/uvm_pdpolicy.h"

extern "C" {
void uvmpdpol_init(void) {}
void uvmpdpol_pageactivate(struct vm_page* pg) {
    pg->pqflags = static_cast<uint16_t>((pg->pqflags & ~(PQ_PRIVATE1 | PQ_PRIVATE2)) | PQ_PRIVATE2);
}
void uvmpdpol_pagedeactivate(struct vm_page* pg) {
    pg->pqflags = static_cast<uint16_t>((pg->pqflags & ~(PQ_PRIVATE1 | PQ_PRIVATE2)) | PQ_PRIVATE1);
}
void uvmpdpol_pageenqueue(struct vm_page* pg) {
    if ((pg->pqflags & (PQ_PRIVATE1 | PQ_PRIVATE2)) == 0) uvmpdpol_pageactivate(pg);
}
void uvmpdpol_pagedequeue(struct vm_page* pg) {
    pg->pqflags = static_cast<uint16_t>(pg->pqflags & ~(PQ_PRIVATE1 | PQ_PRIVATE2));
}
bool uvmpdpol_pageisqueued_p(struct vm_page* pg) { return (pg->pqflags & (PQ_PRIVATE1 | PQ_PRIVATE2)) != 0; }
}
