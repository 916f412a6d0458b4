// The inner loop of an upward copy whose source is not word-aligned and
// whose destination is (lib/libkern/string.cpp): each destination word is
// the top of one aligned source word joined to the bottom of the next,
// eight words a pass with block transfers, so a received frame copied to
// the usual two-byte offset costs about 2.5 instructions a word.
//
// void arm_copy_merge(uint32_t *dst, const uint32_t *src, size_t words,
//                     unsigned shift)
// src is the aligned word holding the first source byte and shift the
// source's misalignment in bits (8, 16 or 24).  Reads words + 1 source
// words, each holding at least one source byte (little-endian).

#include <machine/asm.h>

	.text

// One shift's loop: r3 holds the previous source word shifted down; the
// carry alternates between r3 and ip within a pass and ends it in r3.
.macro	merge_loop sh
	subs	r2, r2, #8
	blo	2f
1:	ldmia	r1!, {r4-r11}
	mov	ip, r4, lsr #\sh
	orr	r4, r3, r4, lsl #(32 - \sh)
	mov	r3, r5, lsr #\sh
	orr	r5, ip, r5, lsl #(32 - \sh)
	mov	ip, r6, lsr #\sh
	orr	r6, r3, r6, lsl #(32 - \sh)
	mov	r3, r7, lsr #\sh
	orr	r7, ip, r7, lsl #(32 - \sh)
	mov	ip, r8, lsr #\sh
	orr	r8, r3, r8, lsl #(32 - \sh)
	mov	r3, r9, lsr #\sh
	orr	r9, ip, r9, lsl #(32 - \sh)
	mov	ip, r10, lsr #\sh
	orr	r10, r3, r10, lsl #(32 - \sh)
	mov	r3, r11, lsr #\sh
	orr	r11, ip, r11, lsl #(32 - \sh)
	stmia	r0!, {r4-r11}
	subs	r2, r2, #8
	bhs	1b
2:	adds	r2, r2, #8
	beq	4f
3:	ldr	r4, [r1], #4
	orr	r5, r3, r4, lsl #(32 - \sh)
	mov	r3, r4, lsr #\sh
	str	r5, [r0], #4
	subs	r2, r2, #1
	bne	3b
4:	ldmfd	sp!, {r4-r11, pc}
.endm

ENTRY(arm_copy_merge)
	stmfd	sp!, {r4-r11, lr}
	ldr	ip, [r1], #4
	cmp	r3, #16
	beq	.Lmerge16
	bhi	.Lmerge24
	mov	r3, ip, lsr #8
	merge_loop 8
.Lmerge16:
	mov	r3, ip, lsr #16
	merge_loop 16
.Lmerge24:
	mov	r3, ip, lsr #24
	merge_loop 24
END(arm_copy_merge)
