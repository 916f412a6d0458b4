// Stand-ins for the services of the VM system that the physical-page
// layer and start-up call before they exist in the kernel image.  Each is
// weak, so the real one replaces it; the page replacement policy's are in
// uvm/uvm_pdpolicy_standin.cpp.

#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pdpolicy.h"

extern "C" {
// stand-in: VM system (the page daemon)
// Until the page daemon exists nothing would wake the waiter.
__attribute__((weak)) void uvm_wait(const char* wmsg) { panic("uvm_wait: no page daemon yet (%s)", wmsg); }
__attribute__((weak)) void uvm_kick_pdaemon(void) {}
// Waiting cannot free anything while nobody pages out.
__attribute__((weak)) bool uvm_reclaimable(void) { return false; }

// stand-in: VM system (text vnodes)
__attribute__((weak)) bool uvn_text_p(struct uvm_object*) { return false; }

}

// stand-in: VM system (the vnode and device pagers, as empty tables)
extern __attribute__((weak)) const struct uvm_pagerops uvm_vnodeops = {};
extern __attribute__((weak)) const struct uvm_pagerops uvm_deviceops = {};
