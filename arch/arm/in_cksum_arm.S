// The inner loop of the Internet checksum.
//
// uint32_t arm_cksumdata(const void *data, int len): the 32-bit one's-
// complement sum (end-around carries) of the len bytes at data, taken as
// the little-endian words they lie in: a byte at address a counts at bit
// 8 * (a mod 4).  Bytes of the first and last aligned word outside the
// range are masked off, so the whole aligned words are read (never past a
// page).  len <= 0 reads nothing and gives 0.
//
// The sum is accumulated 32 words per carry chain (four eight-register
// loads), folding the carry back once per chain; a chain's fold is
// applied twice since the first can itself carry out.

#include <machine/asm.h>

	.text

.macro ADD8 first
.ifc \first, yes
	adds	r2, r2, r4
.else
	adcs	r2, r2, r4
.endif
	adcs	r2, r2, r5
	adcs	r2, r2, r6
	adcs	r2, r2, r7
	adcs	r2, r2, r8
	adcs	r2, r2, r9
	adcs	r2, r2, r10
	adcs	r2, r2, r11
.endm

// The next 64 bytes: two eight-register loads into one carry chain.
.macro ADD64 first
	ldmia	r0!, {r4-r11}
	ADD8	\first
	ldmia	r0!, {r4-r11}
	ADD8	no
.endm

.macro FOLD_CARRY
	adcs	r2, r2, #0
	adc	r2, r2, #0
.endm

ENTRY(arm_cksumdata)
	cmp	r1, #0
	movle	r0, #0
	movle	pc, lr
	stmfd	sp!, {r4-r11, lr}
	mov	r2, #0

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

	cmp	r1, #64			// headers: straight to the tail
	blt	.L32
	subs	r1, r1, #128
	blt	.L128done
.L128:	ADD64	yes
	ADD64	no
	FOLD_CARRY
	subs	r1, r1, #128
	bge	.L128
.L128done:
	add	r1, r1, #128

	cmp	r1, #64
	blt	.L32
	ADD64	yes
	FOLD_CARRY
	sub	r1, r1, #64

.L32:	cmp	r1, #32
	blt	.Lwords
	ldmia	r0!, {r4-r11}
	ADD8	yes
	FOLD_CARRY
	sub	r1, r1, #32

	// Under 32 bytes left: 16, 8 and 4 as the length's bits say, a
	// chain each rather than a carry fold per word.
.Lwords:
	tst	r1, #16
	beq	1f
	ldmia	r0!, {r4-r7}
	adds	r2, r2, r4
	adcs	r2, r2, r5
	adcs	r2, r2, r6
	adcs	r2, r2, r7
	FOLD_CARRY
1:	tst	r1, #8
	beq	2f
	ldmia	r0!, {r4, r5}
	adds	r2, r2, r4
	adcs	r2, r2, r5
	FOLD_CARRY
2:	tst	r1, #4
	beq	.Ltail
	ldr	ip, [r0], #4
	adds	r2, r2, ip
	FOLD_CARRY

.Ltail:	ands	r1, r1, #3		// 0-3 bytes left
	beq	.Ldone
	ldr	ip, [r0]
	rsb	r3, r1, #4
	mov	r3, r3, lsl #3
	mov	ip, ip, lsl r3
	mov	ip, ip, lsr r3
	adds	r2, r2, ip
	FOLD_CARRY
.Ldone:
	mov	r0, r2
	ldmfd	sp!, {r4-r11, pc}

.Lshort:				// r1 = -(bytes past the range in the word)
	rsb	r3, r1, #0
	mov	r3, r3, lsl #3
	mov	ip, ip, lsl r3
	mov	r0, ip, lsr r3
	ldmfd	sp!, {r4-r11, pc}
END(arm_cksumdata)
