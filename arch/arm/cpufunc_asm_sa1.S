// SA-110 members of the CPU operation table (machine/cpufunc.h).
//
// The SA-110 D-cache (16 KiB, 32-byte lines, 32 ways) has no "clean
// everything" operation: dirty lines are forced out by reading a cacheable
// region at least the cache's size, one word per line.  Line operations
// exist for cleaning (c7, c10, 1) and invalidating (c7, c6, 1) one D line;
// the I-cache is invalidated only as a whole (c7, c5, 0).

#include <machine/asm.h>

// Ranges from this length up take the whole-cache form: cleaning line by
// line would cost more than reading the clean area.
#define SA1_RANGE_LIMIT	0x4000
#define SA1_LINE	32
#define SA1_CLEAN_BLOCK	(16 * SA1_LINE)

	.text

ENTRY(cpufunc_id)
	mrc	p15, 0, r0, c0, c0, 0
	RET
END(cpufunc_id)

// r0 = clear, r1 = toggle.  The write is skipped when nothing changes:
// rewriting the control register is not free on every core.
ENTRY(cpufunc_control)
	mrc	p15, 0, r3, c1, c0, 0		// old
	bic	r2, r3, r0
	eor	r2, r2, r1			// new
	teq	r2, r3
	mcrne	p15, 0, r2, c1, c0, 0
	mov	r0, r3
	RET
END(cpufunc_control)

ENTRY(cpufunc_domains)
	mcr	p15, 0, r0, c3, c0, 0
	RET
END(cpufunc_domains)

ENTRY(cpufunc_faultstatus)
	mrc	p15, 0, r0, c5, c0, 0
	RET
END(cpufunc_faultstatus)

ENTRY(cpufunc_faultaddress)
	mrc	p15, 0, r0, c6, c0, 0
	RET
END(cpufunc_faultaddress)

ENTRY(cpufunc_nullop)
	RET
END(cpufunc_nullop)

ENTRY(cpufunc_null_fixup)
	mov	r0, #0
	RET
END(cpufunc_null_fixup)

ENTRY(armv4_tlb_flushID)
	mcr	p15, 0, r0, c8, c7, 0
	RET
END(armv4_tlb_flushID)

ENTRY(armv4_tlb_flushI)
	mcr	p15, 0, r0, c8, c5, 0
	RET
END(armv4_tlb_flushI)

ENTRY(armv4_tlb_flushD)
	mcr	p15, 0, r0, c8, c6, 0
	RET
END(armv4_tlb_flushD)

// r0 = va
ENTRY(armv4_tlb_flushD_SE)
	mcr	p15, 0, r0, c8, c6, 1
	RET
END(armv4_tlb_flushD_SE)

// r0 = va
ENTRY(sa1_tlb_flushID_SE)
	mcr	p15, 0, r0, c8, c6, 1		// the D entry
	mcr	p15, 0, r0, c8, c5, 0		// all of the I-TLB
	RET
END(sa1_tlb_flushID_SE)

ENTRY(armv4_drain_writebuf)
	mcr	p15, 0, r0, c7, c10, 4
	RET
END(armv4_drain_writebuf)

// ---- Whole-cache operations ------------------------------------------------
//
// Registers r0-r3 and ip only, and no stack: the reset path calls these
// with nothing but its own state in r4-r9.

ENTRY(sa1_cache_syncI)
ENTRY(sa1_cache_purgeID)
	mcr	p15, 0, r0, c7, c5, 0		// invalidate the I-cache
	// FALLTHROUGH
ENTRY(sa1_cache_purgeD)
	ldr	r3, .Lblock_userspace_access
	ldr	ip, [r3]			// previous value, restored below
	orr	r2, ip, #1
	str	r2, [r3]
	ldr	r3, .Lclean_vars
	ldr	r2, [r3, #8]			// sa1_cache_whole_cleans
	add	r2, r2, #1
	str	r2, [r3, #8]
	ldr	r0, [r3]			// sa1_cache_clean_addr
	ldr	r1, [r3, #4]			// sa1_cache_clean_size
	// Sixteen lines a pass: the loop runs on every switch to a kernel
	// thread, and the count and branch per line were half its cost.
	movs	r2, r1, lsr #9			// passes of SA1_CLEAN_BLOCK (512)
	beq	2f
1:	.rept	16
	ldr	r3, [r0], #SA1_LINE		// evict one line's worth
	.endr
	subs	r2, r2, #1
	bne	1b
2:	ands	r1, r1, #(SA1_CLEAN_BLOCK - SA1_LINE)
	beq	4f
3:	ldr	r3, [r0], #SA1_LINE
	subs	r1, r1, #SA1_LINE
	bhi	3b
4:	mcr	p15, 0, r0, c7, c10, 4		// drain the write buffer
	ldr	r3, .Lblock_userspace_access
	str	ip, [r3]
	RET
END(sa1_cache_purgeD)
END(sa1_cache_purgeID)
END(sa1_cache_syncI)

// ---- Range operations ------------------------------------------------------
//
// r0 = va, r1 = len.  The start is rounded down to a line and the length
// grown by what was removed, so partial first and last lines are covered.
// A length of 0 touches at most one line, which is harmless.

.macro	sa1_range_setup whole
	cmp	r1, #SA1_RANGE_LIMIT
	bhs	\whole
	and	r2, r0, #(SA1_LINE - 1)
	add	r1, r1, r2
	bic	r0, r0, #(SA1_LINE - 1)
.endm

// Ranges of sixteen lines or more (a page is 128) go sixteen lines a pass
// at 2:, counted in r2, so the count and branch are paid once per sixteen;
// the one-line loop at 1: takes a shorter range or what is left.  The
// one-line loop comes first in each routine, so its line operation is the
// routine's first (where the debugger test of the lines stops).  Ends at
// 3: (drain).
#define SA1_BLOCK	(16 * SA1_LINE)

.macro	sa1_range_loops purge
	movs	r2, r1, lsr #9			// passes of SA1_BLOCK (512)
	subne	r1, r1, r2, lsl #9		// what the passes leave
	bne	2f
1:	mcr	p15, 0, r0, c7, c10, 1		// clean D entry
	.if	\purge
	mcr	p15, 0, r0, c7, c6, 1		// invalidate D entry
	.endif
	add	r0, r0, #SA1_LINE
	subs	r1, r1, #SA1_LINE
	bhi	1b
	b	3f
2:	.rept	16
	mcr	p15, 0, r0, c7, c10, 1		// clean D entry
	.if	\purge
	mcr	p15, 0, r0, c7, c6, 1		// invalidate D entry
	.endif
	add	r0, r0, #SA1_LINE
	.endr
	subs	r2, r2, #1
	bne	2b
	cmp	r1, #0
	bne	1b
3:
.endm

ENTRY(sa1_cache_cleanD_rng)
	sa1_range_setup sa1_cache_purgeD
	sa1_range_loops 0
	mcr	p15, 0, r0, c7, c10, 4		// drain the write buffer
	RET
END(sa1_cache_cleanD_rng)

ENTRY(sa1_cache_purgeD_rng)
	sa1_range_setup sa1_cache_purgeD
	sa1_range_loops 1
	mcr	p15, 0, r0, c7, c10, 4		// drain the write buffer
	RET
END(sa1_cache_purgeD_rng)

ENTRY(sa1_cache_syncI_rng)
	sa1_range_setup sa1_cache_syncI
	sa1_range_loops 0
	mcr	p15, 0, r0, c7, c10, 4		// drain the write buffer
	mcr	p15, 0, r0, c7, c5, 0		// invalidate the I-cache
	RET
END(sa1_cache_syncI_rng)

ENTRY(sa1_cache_purgeID_rng)
	sa1_range_setup sa1_cache_purgeID
	sa1_range_loops 1
	mcr	p15, 0, r0, c7, c10, 4		// drain the write buffer
	mcr	p15, 0, r0, c7, c5, 0		// invalidate the I-cache
	RET
END(sa1_cache_purgeID_rng)

// ---- Translation table -----------------------------------------------------

// r0 = physical address of the L1 table, r1 = flush
ENTRY(sa1_setttb)
	stmfd	sp!, {r4-r6, lr}
	mov	r4, r0
	mov	r6, r1
	ldr	r3, .Lblock_userspace_access
	ldr	r5, [r3]			// previous value, restored below
	orr	r2, r5, #1
	str	r2, [r3]
	cmp	r6, #0
	beq	1f
	bl	sa1_cache_purgeID		// I invalidated, D cleaned, drained
1:	mcr	p15, 0, r4, c2, c0, 0		// translation table base
	cmp	r6, #0
	mcrne	p15, 0, r0, c8, c7, 0		// invalidate I and D TLBs
	mcrne	p15, 0, r0, c7, c5, 0		// invalidate the I-cache
	mov	r0, r0				// let the pipeline see the new table
	mov	r0, r0
	ldr	r3, .Lblock_userspace_access
	str	r5, [r3]
	ldmfd	sp!, {r4-r6, pc}
END(sa1_setttb)

// r0 = physical address of the L1 table
ENTRY(sa110_context_switch)
	mcr	p15, 0, r0, c2, c0, 0		// translation table base
	mcr	p15, 0, r0, c8, c7, 0		// invalidate I and D TLBs
	mov	r0, r0
	mov	r0, r0
	RET
END(sa110_context_switch)

ENTRY(sa110_clock_switching_enable)
	mcr	p15, 0, r0, c15, c1, 2
	RET
END(sa110_clock_switching_enable)

// Stores the pc and compares with the store's own address: 8 on the
// SA-110, 12 on some older cores.
ENTRY(get_pc_str_offset)
	sub	sp, sp, #8
	adr	r1, 1f
1:	str	pc, [sp]
	ldr	r0, [sp]
	sub	r0, r0, r1
	add	sp, sp, #8
	RET
END(get_pc_str_offset)

	.balign 4
.Lblock_userspace_access:
	.word	block_userspace_access
.Lclean_vars:
	.word	sa1_cache_clean_addr

	.data
	.balign 4
	// The three words stay together and in this order: the clean loads
	// them from one base.
	//
	// The kernel image's first 32 KiB: always mapped and cacheable, and
	// code that is never written, so no dirty line hides in it.  The
	// host-bridge attach moves it to the board's cache-flush window.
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
	.global	sa1_cache_whole_cleans
	.type	sa1_cache_whole_cleans, %object
sa1_cache_whole_cleans:
	.word	0
	.size	sa1_cache_whole_cleans, 4
