// The CPU operation table of the SA-110 and its selection at boot.

#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/pmap.h>

#include "sys/systm.h"

// The SA-110 members, in slot order.  Designated, and a slot left out
// (which would be a null call at run time) fails the build.
#pragma GCC diagnostic error "-Wmissing-field-initializers"
#define SA110_CPUFUNCS                                                                 \
    {                                                                                  \
        .cf_id = cpufunc_id,                                                           \
        .cf_cpwait = cpufunc_nullop,                                                   \
        .cf_control = cpufunc_control,                                                 \
        .cf_domains = cpufunc_domains,                                                 \
        .cf_setttb = sa1_setttb,                                                       \
        .cf_faultstatus = cpufunc_faultstatus,                                         \
        .cf_faultaddress = cpufunc_faultaddress,                                       \
        .cf_tlb_flushID = armv4_tlb_flushID,                                           \
        .cf_tlb_flushID_SE = sa1_tlb_flushID_SE,                                       \
        .cf_tlb_flushI = armv4_tlb_flushI,                                             \
        .cf_tlb_flushI_SE = (void (*)(vaddr_t))armv4_tlb_flushI,                       \
        .cf_tlb_flushD = armv4_tlb_flushD,                                             \
        .cf_tlb_flushD_SE = armv4_tlb_flushD_SE,                                       \
        .cf_icache_sync_all = sa1_cache_syncI,                                         \
        .cf_icache_sync_range = sa1_cache_syncI_rng,                                   \
        .cf_dcache_wbinv_all = sa1_cache_purgeD,                                       \
        .cf_dcache_wbinv_range = sa1_cache_purgeD_rng,                                 \
        .cf_dcache_inv_range = sa1_cache_purgeD_rng,                                   \
        .cf_dcache_wb_range = sa1_cache_cleanD_rng,                                    \
        .cf_sdcache_wbinv_range = (void (*)(vaddr_t, paddr_t, vsize_t))cpufunc_nullop, \
        .cf_sdcache_inv_range = (void (*)(vaddr_t, paddr_t, vsize_t))cpufunc_nullop,   \
        .cf_sdcache_wb_range = (void (*)(vaddr_t, paddr_t, vsize_t))cpufunc_nullop,    \
        .cf_idcache_wbinv_all = sa1_cache_purgeID,                                     \
        .cf_idcache_wbinv_range = sa1_cache_purgeID_rng,                               \
        .cf_flush_prefetchbuf = cpufunc_nullop,                                        \
        .cf_drain_writebuf = armv4_drain_writebuf,                                     \
        .cf_flush_brnchtgt_C = cpufunc_nullop,                                         \
        .cf_flush_brnchtgt_E = (void (*)(u_int))cpufunc_nullop,                        \
        .cf_sleep = (void (*)(int))cpufunc_nullop,                                     \
        .cf_dataabt_fixup = cpufunc_null_fixup,                                        \
        .cf_prefetchabt_fixup = cpufunc_null_fixup,                                    \
        .cf_context_switch = sa110_context_switch,                                     \
        .cf_setup = sa110_setup,                                                       \
    }

namespace {
// The identity with its low four bits, the revision field of the ARM ID register, cleared.
// set_cpufuncs masks them before comparing, so an ID of 0x4401a103 becomes 0x4401a100 and each
// revision matches.
constexpr uint32_t kSA110 = 0x4401a100;
// The ARM architecture's high vector address. sa110_setup compares vector_page with it, so
// vector_page must have its final value before setup runs.
constexpr u_int kHighVectors = 0xffff0000;
}  // namespace

extern "C" {

// The read-only master from which set_cpufuncs fills the writable table; a slot changed in
// cpufuncs leaves this copy intact.
const struct cpu_functions sa110_cpufuncs = SA110_CPUFUNCS;

// Constant-initialised with the SA-110 members so that the table is usable
// even by code that runs before set_cpufuncs; set_cpufuncs writes the same
// contents again.
struct cpu_functions cpufuncs = SA110_CPUFUNCS;

// Returns 0 or does not return: an unsupported processor ends in panic, before the table, the
// cache description or the page-table setup is touched.
int set_cpufuncs(void) {
    // A cputype that is already set is taken as it stands and not masked, so whoever presets it
    // must supply the value with the low four bits clear; 0x4401a103 would fail the comparison
    // below.
    if (cputype == 0) cputype = cpufunc_id() & ~0xfu;
    if (cputype != kSA110) panic("No support for this CPU type (%08x) in kernel", (u_int)cputype);
    // A whole-structure copy: a slot replaced in cpufuncs before this call goes back to its SA-110
    // member.
    cpufuncs = sa110_cpufuncs;
    cpu_cachetab_fill(cputype);
    pmap_pte_init_sa1();
    return 0;
}

// Reached through the table's cf_setup slot. The boot arguments and the vector location decide the
// control value.
void sa110_setup(char* args) {
    const u_int ctrl = sa110_control_value(args, vector_page == kHighVectors);
    // The D-cache must hold nothing dirty when its enable bit may change.
    cpu_idcache_wbinv_all();
    // The per-CPU record takes the same value that is written to the register next; code that
    // changes one later must keep the other in step.
    curcpu()->ci_ctrl = ctrl;
    // The mask covers all 32 bits, so ctrl replaces the register's contents instead of amending
    // them. A bit that must stay on, such as the MMU enable, has to be present in ctrl.
    cpu_control(0xffffffff, ctrl);
    // Clock switching lets the SA-110 core run from its fast core clock instead of the bus clock.
    sa110_clock_switching_enable();
}

}  // extern "C"
