// The trap environment of the in-kernel exception tests (see the header).

#include "arch/arm/tests/exception_test_env.h"

#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/param.h>
#include <machine/pcb.h>
#include <machine/undefined.h>

#include "arch/cats/bootinfo.h"
#include "lib/libkern/libkern.h"
#include "sys/lwp.h"
#include "sys/systm.h"

// Builds whatever the exception tests need in order to take a trap, testing each piece first and
// leaving alone what is already set. Vectors come first, then the mode stacks, handler pointers
// and pcb, and one missing piece makes the result false. Without a linked arm32_vector_init, the
// vector page is rebuilt and false returned on every call.
void arm32_vector_init(vaddr_t va, int which) __attribute__((weak));
extern vaddr_t vector_page;
extern paddr_t physical_start;
bool pmap_extract(struct pmap* pm, vaddr_t va, paddr_t* pap);
extern struct pmap kernel_pmap_store;

namespace {

constexpr uint32_t kL1Coarse = 0x11;        // coarse table, bit 4, domain 0
constexpr uint32_t kL2SmallKRW = 0x552;     // small page, kernel read/write, uncached
constexpr size_t kStackSize = 1024;

alignas(4096) uint32_t vecpage[1024];
alignas(1024) uint32_t vec_l2[256];
alignas(8) uint8_t mode_stacks[3][kStackSize];
alignas(8) struct pcb test_pcb;

// Holds only for addresses mapped linearly from KERNEL_BASE onto physical_start.
paddr_t kvtophys(const void* p) { return (vaddr_t)p - KERNEL_BASE + physical_start; }

void install_vectors_at_zero() {
    uint32_t* l1 = (uint32_t*)(uintptr_t)ebsabootinfo.bi_l1pt;
    libkern::memset(vec_l2, 0, sizeof vec_l2);
    // Entry 0 covers addresses 0 to 0xfff; the zeroed others still fault.
    vec_l2[0] = (uint32_t)kvtophys(vecpage) | kL2SmallKRW;
    libkern::memcpy(vecpage, page0, sizeof page0);
    libkern::memcpy((char*)vecpage + 0x11c, page0_data, sizeof page0_data);
    // The table walk reads memory, so the page and its L2 table must be written back before the L1
    // entry points at them.
    sa1_cache_cleanD_rng((vaddr_t)vecpage, sizeof vecpage);
    sa1_cache_cleanD_rng((vaddr_t)vec_l2, sizeof vec_l2);
    l1[0] = ((uint32_t)kvtophys(vec_l2) & 0xfffffc00u) | kL1Coarse;
    sa1_cache_cleanD_rng((vaddr_t)l1, 4);
    armv4_tlb_flushID();
    vector_page = 0;
}

}  // namespace

bool exception_test_env_ready(void) {
    bool complete = true;
    // A weak function with no definition linked has a null address.
    if (&arm32_vector_init == nullptr) {
        install_vectors_at_zero();
        complete = false;
    }
    static const u_int kModes[] = {PSR_ABT32_MODE, PSR_UND32_MODE, PSR_IRQ32_MODE};
    for (unsigned i = 0; i < 3; ++i) {
        if (exc_test_mode_sp(kModes[i]) == 0) {
            // Stacks grow down, so sp starts one past the end: mode 0 gets mode_stacks[0] + 1024.
            exc_test_set_mode_sp(kModes[i], (register_t)(uintptr_t)(mode_stacks[i] + kStackSize));
            complete = false;
        }
    }
    struct cpu_info* ci = curcpu();
    if (ci->ci_undefsave[2] == 0) {
        ci->ci_undefsave[2] = (register_t)(uintptr_t)undefinedinstruction_bounce;
        complete = false;
    }
    // The data pointer decides for both handlers.
    if (data_abort_handler_address == nullptr) {
        data_abort_handler_address = data_abort_handler;
        prefetch_abort_handler_address = prefetch_abort_handler;
        complete = false;
    }
    if (undefined_handlers[15].lh_first == nullptr) {
        undefined_init();
        complete = false;
    }
    if (curlwp->l_addr == nullptr) {
        curlwp->l_addr = &test_pcb;
        complete = false;
    }
    return complete;
}

bool exception_test_vector_page_in_pmap(void) {
    paddr_t pa;
    return pmap_extract(&kernel_pmap_store, vector_page, &pa);
}
