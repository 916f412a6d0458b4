// STAND-IN for the services the physical-page layer calls before they
// exist in the kernel image:
// - the page-replacement policy and uvm_wait (replaced by the page
//   daemon and its policy),
// - the vnode and anonymous-object pager identities and the vnode hold
//   calls (replaced by the pagers and the vnode layer).

#include "sys/systm.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pdpolicy.h"

extern "C" {
// The policy's queue bits: PRIVATE2 active, PRIVATE1 inactive.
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

// Until the page daemon exists nothing would wake the waiter.
void uvm_wait(const char* wmsg) { panic("uvm_wait: no page daemon yet (%s)", wmsg); }

void vholdl(struct vnode*) {}
void holdrelel(struct vnode*) {}
bool uvn_text_p(struct uvm_object*) { return false; }
}

struct uvm_pagerops {
    int pgo_standin;
};
const struct uvm_pagerops uvm_vnodeops = {1};
const struct uvm_pagerops aobj_pager = {2};
