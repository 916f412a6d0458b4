// STAND-IN for the services the physical-page layer calls before they
// exist in the kernel image:
// - uvm_wait (replaced by the page daemon; the policy stand-in is
//   uvm/uvm_pdpolicy_standin.cpp),
// - the vnode and anonymous-object pager identities and the vnode hold
//   calls (replaced by the pagers and the vnode layer).

#include "sys/systm.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pdpolicy.h"

extern "C" {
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
