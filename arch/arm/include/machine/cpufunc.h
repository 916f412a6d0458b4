// Cache, TLB and translation-table operations of the SA-110 used before
// the CPU operation table exists (cpufunc_asm_sa1.S).  Each is the
// operation of the same name in that table.
#pragma once

#include <machine/types.h>

extern "C" {

u_int cpufunc_id(void);
// Invalidate both TLBs.
void armv4_tlb_flushID(void);
// Wait until the write buffer has drained to memory.
void armv4_drain_writebuf(void);
// Write dirty D-cache lines of [va, va + len) back to memory, then drain
// the write buffer.  Needed before the MMU's table walk, which reads
// memory and not the cache, can see a descriptor just written.
void sa1_cache_cleanD_rng(vaddr_t va, vsize_t len);
// Write back and invalidate the whole D-cache, invalidate the I-cache.
// Callers keep interrupts masked: a store between the clean and the
// invalidate would be lost.
void sa1_cache_purgeID(void);
// Switch to the L1 table at physical address ttb; with flush, write back
// and invalidate the caches first and invalidate the TLBs afterwards.
void sa1_setttb(paddr_t ttb, bool flush);

// The cacheable region read to force dirty lines out of the D-cache.
extern vaddr_t sa1_cache_clean_addr;
extern vsize_t sa1_cache_clean_size;

}

// The CPU operation table: every cache, TLB and MMU operation goes through
// it, so the pmap runs unchanged over a recording table in host tests.
struct cpu_functions {
    u_int (*cf_id)(void);
    void (*cf_cpwait)(void);
    u_int (*cf_control)(u_int clear, u_int toggle);
    void (*cf_domains)(u_int domains);
    void (*cf_setttb)(paddr_t ttb, bool flush);
    u_int (*cf_faultstatus)(void);
    u_int (*cf_faultaddress)(void);
    void (*cf_tlb_flushID)(void);
    void (*cf_tlb_flushID_SE)(vaddr_t va);
    void (*cf_tlb_flushI)(void);
    void (*cf_tlb_flushI_SE)(vaddr_t va);
    void (*cf_tlb_flushD)(void);
    void (*cf_tlb_flushD_SE)(vaddr_t va);
    void (*cf_icache_sync_all)(void);
    void (*cf_icache_sync_range)(vaddr_t va, vsize_t len);
    void (*cf_dcache_wbinv_all)(void);
    void (*cf_dcache_wbinv_range)(vaddr_t va, vsize_t len);
    void (*cf_dcache_inv_range)(vaddr_t va, vsize_t len);
    void (*cf_dcache_wb_range)(vaddr_t va, vsize_t len);
    void (*cf_sdcache_wbinv_range)(vaddr_t va, paddr_t pa, vsize_t len);
    void (*cf_sdcache_inv_range)(vaddr_t va, paddr_t pa, vsize_t len);
    void (*cf_sdcache_wb_range)(vaddr_t va, paddr_t pa, vsize_t len);
    void (*cf_idcache_wbinv_all)(void);
    void (*cf_idcache_wbinv_range)(vaddr_t va, vsize_t len);
    void (*cf_flush_prefetchbuf)(void);
    void (*cf_drain_writebuf)(void);
    void (*cf_flush_brnchtgt_C)(void);
    void (*cf_flush_brnchtgt_E)(u_int);
    void (*cf_sleep)(int);
    int (*cf_dataabt_fixup)(void* arg);
    int (*cf_prefetchabt_fixup)(void* arg);
    void (*cf_context_switch)(paddr_t ttb);
    void (*cf_setup)(char* args);
};

extern "C" {
extern struct cpu_functions cpufuncs;
// Does nothing; several table slots of the SA-110 point here, and the pmap
// compares cf_dcache_wb_range against it.
void cpufunc_nullop(void);
}

#define cpu_domains(d) cpufuncs.cf_domains(d)
#define cpu_setttb(t, f) cpufuncs.cf_setttb(t, f)
#define cpu_faultstatus() cpufuncs.cf_faultstatus()
#define cpu_faultaddress() cpufuncs.cf_faultaddress()
#define cpu_tlb_flushID() cpufuncs.cf_tlb_flushID()
#define cpu_tlb_flushID_SE(e) cpufuncs.cf_tlb_flushID_SE(e)
#define cpu_tlb_flushD() cpufuncs.cf_tlb_flushD()
#define cpu_tlb_flushD_SE(e) cpufuncs.cf_tlb_flushD_SE(e)
#define cpu_icache_sync_range(a, s) cpufuncs.cf_icache_sync_range(a, s)
#define cpu_dcache_wbinv_all() cpufuncs.cf_dcache_wbinv_all()
#define cpu_dcache_wbinv_range(a, s) cpufuncs.cf_dcache_wbinv_range(a, s)
#define cpu_dcache_inv_range(a, s) cpufuncs.cf_dcache_inv_range(a, s)
#define cpu_dcache_wb_range(a, s) cpufuncs.cf_dcache_wb_range(a, s)
#define cpu_idcache_wbinv_all() cpufuncs.cf_idcache_wbinv_all()
#define cpu_idcache_wbinv_range(a, s) cpufuncs.cf_idcache_wbinv_range(a, s)
#define cpu_context_switch(t) cpufuncs.cf_context_switch(t)
