// Block transfers with a 16-bit port on the 32-bit bus.
//
// Each word load from the port is one port read with the halfword in the
// low half; a pair of halfwords is built from two reads, the first one low.
// The loads stay word-aligned: the kernel runs with alignment faults on, so
// the rotated form of a load at port + 2 (which gives the same halfword)
// would abort.  Stores write the halfword duplicated in both halves of a
// word.

#include <machine/asm.h>

	.text

// void insw(u_int port, void *buf, u_int count)
ENTRY(insw)
	teq	r2, #0
	moveq	pc, lr
	tst	r1, #3
	tsteq	r2, #1
	bne	.Linsw_bytes
.Linsw_pairs:
	ldr	r3, [r0]
	ldr	ip, [r0]
	mov	r3, r3, lsl #16
	mov	r3, r3, lsr #16
	orr	r3, r3, ip, lsl #16
	str	r3, [r1], #4
	subs	r2, r2, #2
	bne	.Linsw_pairs
	RET
.Linsw_bytes:
	ldr	r3, [r0]
	strb	r3, [r1], #1
	mov	r3, r3, lsr #8
	strb	r3, [r1], #1
	subs	r2, r2, #1
	bne	.Linsw_bytes
	RET
END(insw)

// void outsw(u_int port, const void *buf, u_int count)
ENTRY(outsw)
	teq	r2, #0
	moveq	pc, lr
	tst	r1, #3
	tsteq	r2, #1
	bne	.Loutsw_bytes
.Loutsw_pairs:
	ldr	r3, [r1], #4
	mov	ip, r3, lsl #16
	orr	ip, ip, ip, lsr #16
	str	ip, [r0]
	mov	ip, r3, lsr #16
	orr	ip, ip, ip, lsl #16
	str	ip, [r0]
	subs	r2, r2, #2
	bne	.Loutsw_pairs
	RET
.Loutsw_bytes:
	ldrb	r3, [r1], #1
	ldrb	ip, [r1], #1
	orr	r3, r3, ip, lsl #8
	orr	r3, r3, r3, lsl #16
	str	r3, [r0]
	subs	r2, r2, #1
	bne	.Loutsw_bytes
	RET
END(outsw)

// void insw16(u_int port, void *buf, u_int count): eight halfwords at a
// time when count is a multiple of 8 and buf word-aligned, else insw.
ENTRY(insw16)
	tst	r1, #3
	tsteq	r2, #7
	bne	insw
	teq	r2, #0
	moveq	pc, lr
	stmfd	sp!, {r4-r7, lr}
1:
	.irp	reg, r4, r5, r6, r7
	ldr	\reg, [r0]
	ldr	ip, [r0]
	mov	\reg, \reg, lsl #16
	mov	\reg, \reg, lsr #16
	orr	\reg, \reg, ip, lsl #16
	.endr
	stmia	r1!, {r4-r7}
	subs	r2, r2, #8
	bne	1b
	ldmfd	sp!, {r4-r7, pc}
END(insw16)

// void outsw16(u_int port, const void *buf, u_int count)
ENTRY(outsw16)
	tst	r1, #3
	tsteq	r2, #7
	bne	outsw
	teq	r2, #0
	moveq	pc, lr
	stmfd	sp!, {r4-r7, lr}
1:	ldmia	r1!, {r4-r7}
	.irp	reg, r4, r5, r6, r7
	mov	ip, \reg, lsl #16
	orr	ip, ip, ip, lsr #16
	str	ip, [r0]
	mov	ip, \reg, lsr #16
	orr	ip, ip, ip, lsl #16
	str	ip, [r0]
	.endr
	subs	r2, r2, #8
	bne	1b
	ldmfd	sp!, {r4-r7, pc}
END(outsw16)
