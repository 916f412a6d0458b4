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

// stand-in: VM system (the vnode hold calls of the vnode layer)
__attribute__((weak)) void vholdl(struct vnode*) {}
__attribute__((weak)) void holdrelel(struct vnode*) {}
__attribute__((weak)) bool uvn_text_p(struct uvm_object*) { return false; }

// stand-in: VM system (the u-area, with the pcb at its start)
__attribute__((weak)) void uvm_lwp_setuarea(struct lwp* l, vaddr_t addr) { l->l_addr = reinterpret_cast<void*>(addr); }
__attribute__((weak)) vaddr_t uvm_lwp_getuarea(struct lwp* l) { return reinterpret_cast<vaddr_t>(l->l_addr); }
}

namespace {
// Kernel threads' u-areas: a fixed set, reused through a free list.
constexpr int UAREA_COUNT = 32;
alignas(4096) uint8_t uareas[UAREA_COUNT][USPACE];
int uareas_used;
vaddr_t uareas_free;  // singly linked through the first word
}  // namespace

extern "C" {
// stand-in: VM system (kernel threads' u-areas)
__attribute__((weak)) vaddr_t uvm_uarea_system_alloc(struct cpu_info*) {
    vaddr_t va;
    if (uareas_free != 0) {
        va = uareas_free;
        uareas_free = *reinterpret_cast<vaddr_t*>(va);
    } else if (uareas_used < UAREA_COUNT) {
        va = reinterpret_cast<vaddr_t>(uareas[uareas_used++]);
    } else {
        return 0;
    }
    memset(reinterpret_cast<void*>(va), 0, USPACE);
    return va;
}
__attribute__((weak)) void uvm_uarea_system_free(vaddr_t va) {
    *reinterpret_cast<vaddr_t*>(va) = uareas_free;
    uareas_free = va;
}
}

// stand-in: VM system (the vnode and device pagers, as empty tables)
extern __attribute__((weak)) const struct uvm_pagerops uvm_vnodeops = {};
extern __attribute__((weak)) const struct uvm_pagerops uvm_deviceops = {};
