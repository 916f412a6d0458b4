// For the context-switch tests: a switch made with every callee-saved
// register and r12 holding a pattern, checked on the way back.

#include <machine/asm.h>

// u_int cpuswitch_test_regs(struct lwp *self, struct lwp *to, u_int seed):
// cpu_switchto(self, to) with r4-r12 = patterns of seed; once self runs
// again, the mask of the registers that came back changed: bit n for rn
// (4-12), bit 13 for sp.
ENTRY(cpuswitch_test_regs)
	stmfd	sp!, {r4-r11, lr}
	sub	sp, sp, #8
	str	r2, [sp]
	str	sp, [sp, #4]
	ldr	r4, =0x44444444
	eor	r4, r4, r2
	ldr	r5, =0x55555555
	eor	r5, r5, r2
	ldr	r6, =0x66666666
	eor	r6, r6, r2
	ldr	r7, =0x77777777
	eor	r7, r7, r2
	ldr	r8, =0x88888888
	eor	r8, r8, r2
	ldr	r9, =0x99999999
	eor	r9, r9, r2
	ldr	r10, =0xaaaaaaaa
	eor	r10, r10, r2
	ldr	r11, =0xbbbbbbbb
	eor	r11, r11, r2
	ldr	r12, =0xcccccccc
	eor	r12, r12, r2
	mov	r2, #0
	bl	cpu_switchto

	ldr	r2, [sp]
	mov	r0, #0
	.macro	CHECK reg, pat, bit
	ldr	r3, =\pat
	eor	r3, r3, r2
	cmp	\reg, r3
	orrne	r0, r0, #(1 << \bit)
	.endm
	CHECK	r4, 0x44444444, 4
	CHECK	r5, 0x55555555, 5
	CHECK	r6, 0x66666666, 6
	CHECK	r7, 0x77777777, 7
	CHECK	r8, 0x88888888, 8
	CHECK	r9, 0x99999999, 9
	CHECK	r10, 0xaaaaaaaa, 10
	CHECK	r11, 0xbbbbbbbb, 11
	CHECK	r12, 0xcccccccc, 12
	ldr	r3, [sp, #4]
	cmp	r3, sp
	orrne	r0, r0, #(1 << 13)
	add	sp, sp, #8
	ldmfd	sp!, {r4-r11, pc}
	.ltorg
END(cpuswitch_test_regs)
