// The inner loop of the Internet checksum.
//
// uint32_t arm_cksumdata(const void *data, int len): the 32-bit one's-
// complement sum (end-around carries) of the len bytes at data, taken as
// the little-endian words they lie in: a byte at address a counts at bit
// 8 * (a mod 4).  Bytes of the first and last aligned word outside the
// range are masked off, so the whole aligned words are read (never past a
// page).  len <= 0 reads nothing and gives 0.
//
// The whole 32-byte chunks run as one carry chain: an eight-chunk loop
// entered part-way for the odd chunks, its test (teq) and the tail's
// tests (tst/ands with unrotated immediates) leaving the carry alone, so
// it is folded back once at the end.

#include <machine/asm.h>

	.text

// One 32-byte chunk: an eight-register load into the chain (nine
// instructions, 36 bytes of code: the entry jump counts on that).
.macro CHUNK
	ldmia	r0!, {r4-r11}
	adcs	r2, r2, r4
	adcs	r2, r2, r5
	adcs	r2, r2, r6
	adcs	r2, r2, r7
	adcs	r2, r2, r8
	adcs	r2, r2, r9
	adcs	r2, r2, r10
	adcs	r2, r2, r11
.endm

ENTRY(arm_cksumdata)
	cmp	r1, #0
	movle	r0, #0
	movle	pc, lr
	stmfd	sp!, {r4-r11, lr}

	// The first aligned word, bytes below data masked off.
	and	r3, r0, #3
	bic	r0, r0, #3
	add	r1, r1, r3		// bytes from the aligned start
	mov	r3, r3, lsl #3
	ldr	ip, [r0], #4
	mov	ip, ip, lsr r3
	mov	ip, ip, lsl r3
	subs	r1, r1, #4
	blt	.Lshort			// the range ends inside this word
	mov	r2, ip

	mov	r3, r1, lsr #5		// whole chunks
	cmn	r3, #0			// carry clear for the chain
	beq	.Lwords
	add	lr, r0, r3, lsl #5	// where the chunks end
	and	r3, r3, #7		// the odd chunks, run first
	add	r3, r3, r3, lsl #3
	adr	ip, .Lchunks_end
	sub	pc, ip, r3, lsl #2
.Lchunks:
	CHUNK
	CHUNK
	CHUNK
	CHUNK
	CHUNK
	CHUNK
	CHUNK
	CHUNK
.Lchunks_end:
	teq	r0, lr
	bne	.Lchunks

	// Under 32 bytes left: 16, 8 and 4 as the length's bits say.
.Lwords:
	tst	r1, #16
	beq	1f
	ldmia	r0!, {r4-r7}
	adcs	r2, r2, r4
	adcs	r2, r2, r5
	adcs	r2, r2, r6
	adcs	r2, r2, r7
1:	tst	r1, #8
	beq	2f
	ldmia	r0!, {r4, r5}
	adcs	r2, r2, r4
	adcs	r2, r2, r5
2:	tst	r1, #4
	beq	3f
	ldr	ip, [r0], #4
	adcs	r2, r2, ip
3:	ands	r1, r1, #3		// 0-3 bytes left
	beq	.Ldone
	ldr	ip, [r0]
	rsb	r3, r1, #4
	mov	r3, r3, lsl #3
	mov	ip, ip, lsl r3
	mov	ip, ip, lsr r3
	adcs	r2, r2, ip
.Ldone:
	// The chain's carry, and the one that fold can make.
	adcs	r2, r2, #0
	adc	r0, r2, #0
	ldmfd	sp!, {r4-r11, pc}

.Lshort:				// r1 = -(bytes past the range in the word)
	rsb	r3, r1, #0
	mov	r3, r3, lsl #3
	mov	ip, ip, lsl r3
	mov	r0, ip, lsr r3
	ldmfd	sp!, {r4-r11, pc}
END(arm_cksumdata)
