// SA-110 cache, TLB and translation-table operations (machine/cpufunc.h).
//
// The SA-110 D-cache (16 KiB, 32-byte lines) has no "clean everything"
// operation: dirty lines are forced out by reading a cacheable region twice
// its size, after which the whole cache can be invalidated.

#include <machine/asm.h>

	.text

ENTRY(cpufunc_id)
	mrc	p15, 0, r0, c0, c0, 0
	RET
END(cpufunc_id)

ENTRY(armv4_tlb_flushID)
	mcr	p15, 0, r0, c8, c7, 0		// invalidate I and D TLBs
	RET
END(armv4_tlb_flushID)

ENTRY(armv4_drain_writebuf)
	mcr	p15, 0, r0, c7, c10, 4		// drain write buffer
	RET
END(armv4_drain_writebuf)

// r0 = va, r1 = len
ENTRY(sa1_cache_cleanD_rng)
	cmp	r1, #0
	beq	2f
	add	r1, r1, r0			// end
	bic	r0, r0, #31			// first line
1:	mcr	p15, 0, r0, c7, c10, 1		// clean D entry
	add	r0, r0, #32
	cmp	r0, r1
	blo	1b
2:	mcr	p15, 0, r0, c7, c10, 4		// drain write buffer
	RET
END(sa1_cache_cleanD_rng)

ENTRY(sa1_cache_purgeID)
	ldr	r2, .Lclean_addr
	ldr	r0, [r2]
	ldr	r2, .Lclean_size
	ldr	r1, [r2]
1:	ldr	r2, [r0], #32			// evict one line's worth
	subs	r1, r1, #32
	bhi	1b
	mcr	p15, 0, r0, c7, c7, 0		// invalidate I and D caches
	mcr	p15, 0, r0, c7, c10, 4		// drain write buffer
	RET
END(sa1_cache_purgeID)

// r0 = physical address of the L1 table, r1 = flush
ENTRY(sa1_setttb)
	stmfd	sp!, {r4, lr}
	mov	r4, r0
	cmp	r1, #0
	beq	1f
	bl	sa1_cache_purgeID
	mcr	p15, 0, r4, c2, c0, 0		// translation table base
	mcr	p15, 0, r0, c8, c7, 0		// invalidate I and D TLBs
	ldmfd	sp!, {r4, pc}
1:	mcr	p15, 0, r4, c2, c0, 0
	ldmfd	sp!, {r4, pc}
END(sa1_setttb)

	.balign 4
.Lclean_addr:
	.word	sa1_cache_clean_addr
.Lclean_size:
	.word	sa1_cache_clean_size

	.data
	.balign 4
	// The kernel image's first 32 KiB: always mapped and cacheable.  Later
	// set-up points this at the board's dedicated cache-flush window.
	.global	sa1_cache_clean_addr
	.type	sa1_cache_clean_addr, %object
sa1_cache_clean_addr:
	.word	0xf0000000
	.size	sa1_cache_clean_addr, 4
	.global	sa1_cache_clean_size
	.type	sa1_cache_clean_size, %object
sa1_cache_clean_size:
	.word	0x00008000
	.size	sa1_cache_clean_size, 4
