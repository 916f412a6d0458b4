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
