// STAND-IN for the SA-110 CPU operation table that set_cpufuncs will
// fill, until it lands and replaces this file.
#include <machine/cpu.h>
#include <machine/cpufunc.h>

// The CPU operations.  Where the SA-110 has no narrower operation in
// cpufunc_asm_sa1.S yet, the wider one stands in: flushing more is safe.
namespace {
void domains(u_int d) { __asm volatile("mcr p15, 0, %0, c3, c0, 0" ::"r"(d)); }
u_int faultstatus() {
    u_int v;
    __asm volatile("mrc p15, 0, %0, c5, c0, 0" : "=r"(v));
    return v;
}
u_int faultaddress() {
    u_int v;
    __asm volatile("mrc p15, 0, %0, c6, c0, 0" : "=r"(v));
    return v;
}
void tlb_flushD_SE(vaddr_t va) { __asm volatile("mcr p15, 0, %0, c8, c6, 1" ::"r"(va)); }
void tlb_flushD() { __asm volatile("mcr p15, 0, %0, c8, c6, 0" ::"r"(0)); }
void tlb_flushI() { __asm volatile("mcr p15, 0, %0, c8, c5, 0" ::"r"(0)); }
void tlb_flushID_SE(vaddr_t va) {
    tlb_flushD_SE(va);
    tlb_flushI();
}
void tlb_flushI_SE(vaddr_t) { tlb_flushI(); }
void purge_all() { sa1_cache_purgeID(); }
void purge_range(vaddr_t, vsize_t) { sa1_cache_purgeID(); }
void sync_range(vaddr_t, vsize_t) { sa1_cache_purgeID(); }
void context_switch(paddr_t ttb) { sa1_setttb(ttb, false); armv4_tlb_flushID(); }
u_int control(u_int, u_int) { return 0; }
void nop_u(u_int) {}
void nop_i(int) {}
int null_fixup(void*) { return 0; }
void nop_sd(vaddr_t, paddr_t, vsize_t) {}
void nop_s(char*) {}
}  // namespace

extern "C" void cpufunc_nullop(void) {}

struct cpu_functions cpufuncs = {
    cpufunc_id, cpufunc_nullop, control, domains, sa1_setttb, faultstatus, faultaddress,
    armv4_tlb_flushID, tlb_flushID_SE, tlb_flushI, tlb_flushI_SE, tlb_flushD, tlb_flushD_SE,
    purge_all, sync_range, purge_all, purge_range, purge_range, sa1_cache_cleanD_rng,
    nop_sd, nop_sd, nop_sd, purge_all, purge_range, cpufunc_nullop, armv4_drain_writebuf,
    cpufunc_nullop, nop_u, nop_i, null_fixup, null_fixup, context_switch, nop_s,
};

