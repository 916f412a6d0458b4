// set_stackptr (mode, sp) and get_stackptr (mode): the banked stack
// pointer of another processor mode, reached by switching the mode bits of
// the CPSR for two instructions.  IRQ and FIQ stay masked meanwhile, so no
// exception finds the other mode's stack half set.

#include <machine/armreg.h>
#include <machine/asm.h>

	.text
ENTRY(set_stackptr)
	mrs	r3, cpsr
	and	r0, r0, #PSR_MODE
	bic	r2, r3, #PSR_MODE
	orr	r2, r2, r0
	orr	r2, r2, #(I32_bit | F32_bit)
	msr	cpsr_c, r2
	mov	sp, r1
	msr	cpsr_c, r3
	RET
END(set_stackptr)

ENTRY(get_stackptr)
	mrs	r3, cpsr
	and	r0, r0, #PSR_MODE
	bic	r2, r3, #PSR_MODE
	orr	r2, r2, r0
	orr	r2, r2, #(I32_bit | F32_bit)
	msr	cpsr_c, r2
	mov	r0, sp
	msr	cpsr_c, r3
	RET
END(get_stackptr)
