// Stand-ins for the services of the VM system that the physical-page
// layer and start-up call before they exist in the kernel image.  Each is
// weak, so the real one replaces it.

#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pdpolicy.h"

extern "C" {
// stand-in: VM system (text vnodes)
__attribute__((weak)) bool uvn_text_p(struct uvm_object*) { return false; }

}

// stand-in: VM system (the vnode pager, as an empty table)
extern __attribute__((weak)) const struct uvm_pagerops uvm_vnodeops = {};
