// The register-level thread switch, a new thread's first code, and the
// soft-interrupt hand-off that borrows the interrupted thread's CPU.
//
// A switched-out thread keeps r8-r12 and sp in its pcb and, at pcb_sp, the
// six-word switch frame: r4, r5, r6, r7, the sp to resume with, the pc to
// resume at.  ci_curlwp changes only with IRQs off, so an interrupt never
// sees a thread half switched; the registers are switched with IRQs on.

#include <machine/armreg.h>
#include <machine/asm.h>

#include "assym.h"

	.text
	.balign	4

// struct lwp *cpu_switchto(struct lwp *old, struct lwp *new, bool returning)
//
// old and new stay in r0 and r1 throughout; r2, r3 and, once old's r12 is
// in its pcb, r12 are the scratch registers.  Once the switch frame holds
// old's r4-r7 they are free as well, until new's frame reloads them.
ENTRY(cpu_switchto)
	teq	r0, #0
	ldrne	r2, [r0, #L_ADDR]
	stmneia	r2, {r8-r12}			// old's pcb; its sp follows the frame
	mov	ip, sp
	stmfd	sp!, {r4-r7, ip, lr}		// the switch frame
	strne	sp, [r2, #PCB_SP]

	mrs	r2, cpsr
	orr	r3, r2, #I32_bit
	msr	cpsr_c, r3
	ldr	r3, [r1, #L_CPU]
	str	r1, [r3, #CI_CURLWP]
	bic	r2, r2, #I32_bit
	msr	cpsr_c, r2

	// A user thread preempted inside a restartable sequence starts it over.
	ldr	r2, [r1, #L_FLAG]
	tst	r2, #LW_SYSTEM
	bne	1f
	ldr	r2, [r1, #L_PROC]
	ldr	r2, [r2, #P_RASLIST]
	teq	r2, #0
	bne	2f
1:	str	r0, [r3, #CI_LASTLWP]
	ldr	r2, [r1, #L_ADDR]
	ldmia	r2, {r8-r12, sp}
	ldmia	sp, {r4-r7, sp, pc}

2:	mov	r4, r0
	mov	r5, r1
	mov	r6, r3
	ldr	r0, [r1, #L_PROC]
	ldr	r7, [r1, #L_MD_TF]
	ldr	r1, [r7, #TF_PC]
	bl	ras_lookup
	cmn	r0, #1
	strne	r0, [r7, #TF_PC]
	mov	r0, r4
	mov	r1, r5
	mov	r3, r6
	b	1b
END(cpu_switchto)

// Where a thread made by cpu_lwp_fork first runs: r0 = the previous
// thread, r1 = this one, r4 = its function, r5 = the argument, sp = its
// trap frame at the top of the stack.  Should the function return, the
// thread leaves for user mode through the frame, as from a system call.
ENTRY(lwp_trampoline)
	bl	lwp_startup
	mov	r0, r5
	mov	r1, sp
	mov	lr, pc
	mov	pc, r4

	bl	exception_exit_work		// r7 = 0x10: a user frame
	ldr	r0, [sp], #(TF_R0 - TF_SPSR)
	msr	spsr_fsxc, r0
	ldmia	sp, {r0-r14}^
	mov	r0, r0				// no banked access right after ldm ^
	add	sp, sp, #(TF_PC - TF_R0)
	ldmia	sp!, {pc}^
END(lwp_trampoline)

// void softint_switch(struct lwp *sl, int level), level raised: the
// current thread (pinned) is made to look switched out, with softint_tramp
// as its resume address, and sl runs its dispatch on the top of its own
// stack.  Normally the dispatch returns and pinned simply carries on; if a
// handler blocks, the scheduler resumes pinned in softint_tramp instead.
ENTRY(softint_switch)
	stmfd	sp!, {r4, r6, r7, lr}
	ldr	r7, .Lcpu_info_store
	mrs	r6, cpsr
	ldr	r4, [r7, #CI_CURLWP]		// pinned
	adr	lr, softint_tramp
	mov	ip, sp
	stmfd	sp!, {r4-r7, ip, lr}
	ldr	r2, [r4, #L_ADDR]
	stmia	r2, {r8-r12, sp}

	orr	r2, r6, #I32_bit
	msr	cpsr_c, r2
	str	r0, [r7, #CI_CURLWP]
	ldr	sp, [r0, #L_MD_TF]
	bic	r2, r6, #I32_bit
	msr	cpsr_c, r2

	mov	r0, r4
	bl	softint_dispatch

	orr	r2, r6, #I32_bit
	msr	cpsr_c, r2
	str	r4, [r7, #CI_CURLWP]
	ldr	r2, [r4, #L_ADDR]
	ldr	sp, [r2, #PCB_SP]
	msr	cpsr_c, r6
	add	sp, sp, #SWITCHFRAMESIZE
	ldmfd	sp!, {r4, r6, r7, pc}
END(softint_switch)

// pinned resumed by cpu_switchto after its soft-interrupt thread blocked:
// r0 = that thread, r4 = pinned, r6 = the CPSR at the hand-off, r7 = the
// CPU.  The switch away kept one spin count; give it back, let the blocked
// thread be resumed, and return from softint_switch.
	.type	softint_tramp, %function
softint_tramp:
	ldr	r3, [r7, #CI_MTX_COUNT]
	add	r3, r3, #1
	str	r3, [r7, #CI_MTX_COUNT]
	mov	r3, #0
	str	r3, [r0, #L_CTXSWTCH]
	msr	cpsr_c, r6
	ldmfd	sp!, {r4, r6, r7, pc}
	.size	softint_tramp, . - softint_tramp

	.balign	4
.Lcpu_info_store:
	.word	cpu_info_store
