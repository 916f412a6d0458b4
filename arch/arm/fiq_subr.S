// FIQ-mode registers and the null FIQ handler.

#include <machine/armreg.h>
#include <machine/asm.h>

	.text

// Callers keep FIQs disabled: a FIQ taken while in FIQ mode here would
// overwrite the registers being moved.
	.macro	SWITCH_TO_FIQ_MODE
	mrs	r2, cpsr
	bic	r3, r2, #PSR_MODE
	orr	r3, r3, #PSR_FIQ32_MODE
	msr	cpsr_fsxc, r3
	.endm

	.macro	BACK_TO_SVC_MODE
	msr	cpsr_fsxc, r2
	.endm

// void fiq_getregs(struct fiqregs* regs)
ENTRY(fiq_getregs)
	SWITCH_TO_FIQ_MODE
	stmia	r0, {r8-r13}
	BACK_TO_SVC_MODE
	RET
END(fiq_getregs)

// void fiq_setregs(const struct fiqregs* regs)
ENTRY(fiq_setregs)
	SWITCH_TO_FIQ_MODE
	ldmia	r0, {r8-r13}
	BACK_TO_SVC_MODE
	RET
END(fiq_setregs)

	.global	fiq_nullhandler
	.global	fiq_nullhandler_end
	.balign	4
fiq_nullhandler:
	subs	pc, lr, #4
fiq_nullhandler_end:
