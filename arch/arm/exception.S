// Exception entry and exit.
//
// Every entry but the system call saves the interrupted context as a
// struct trapframe on the SVC stack, whatever mode the exception was taken
// in, calls its handler with the frame, and leaves through one common exit
// that runs pending soft interrupts and, on the way back to user mode, the
// AST loop.  The exception modes' own stacks only ever hold four scratch
// words for the moment it takes to switch to SVC mode.

#include <machine/armreg.h>
#include <machine/asm.h>

#include "assym.h"

	.equ	MDLWP_NOALIGNFLT, 0x2
	.equ	IPL_MAX, 7			// SPL_HIGH

// Build the frame on the SVC stack.  Entered in the exception mode with lr
// already the resume address.  Leaves sp at the frame, r0 = the saved SPSR;
// interrupt-disable bits as the exception left them.
	.macro	PUSHFRAMEINSVC
	stmdb	sp, {r0-r3}			// scratch; the mode sp does not move
	mov	r0, lr				// resume address
	mov	r1, sp				// where the scratch is
	mrs	r3, spsr
	mrs	r2, cpsr
	bic	r2, r2, #PSR_MODE
	orr	r2, r2, #PSR_SVC32_MODE
	msr	cpsr_c, r2			// SVC, interrupt bits kept
	mov	r2, sp
	bic	sp, sp, #7			// the frame is 8-byte aligned
	str	r0, [sp, #-4]!			// tf_pc
	stmdb	sp!, {r2, lr}			// tf_svc_sp (unaligned), tf_svc_lr
	msr	spsr_fsxc, r3
	ldmdb	r1, {r0-r3}
	sub	sp, sp, #(TF_SVC_SP - TF_R0)
	stmia	sp, {r0-r12}
	add	r0, sp, #(TF_USR_SP - TF_R0)
	stmia	r0, {sp, lr}^			// tf_usr_sp, tf_usr_lr
	mov	r0, r0				// no banked access right after stm ^
	mrs	r0, spsr
	stmdb	sp!, {r0, r1}			// tf_spsr; r1 fills tf_fill
	.endm

// A thread whose user code runs without alignment faults gets them back
// while the kernel runs on its behalf.  r0 = the saved SPSR.
	.macro	ENABLE_ALIGNMENT_FAULTS
	and	r0, r0, #PSR_MODE
	teq	r0, #PSR_USR32_MODE
	bne	1f
	ldr	r1, .Lcpu_info_store
	ldr	r2, [r1, #CI_CURLWP]
	ldr	r2, [r2, #L_MD_FLAGS]
	tst	r2, #MDLWP_NOALIGNFLT
	beq	1f
	ldr	r1, [r1, #CI_CTRL]
	mvn	r0, #0				// every bit from ci_ctrl
	ldr	r2, .Lcpufuncs
	mov	lr, pc
	ldr	pc, [r2, #CF_CONTROL]
1:
	.endm

// The kernel's compare-and-swap (atomic.S) taken away from after its load
// and before the end of its store starts over from the load, so nothing
// that ran meanwhile can have changed the word between its load and its
// store.  sp = the frame.  Every exception that can land inside it and let
// other code run before the return rewinds it: an IRQ, and a data abort
// on its store, whose handler re-enables interrupts and may even sleep in
// the VM fault handler.  (Keeping interrupts off until such an abort
// returns would not do: the VM fault handler may switch threads.)  The
// aborted store has not happened, so the restart redoes nothing twice.
	.macro	LOCK_CAS_REWIND
	ldr	r0, [sp, #TF_SPSR]
	and	r0, r0, #PSR_MODE
	teq	r0, #PSR_SVC32_MODE
	bne	1f
	ldr	r1, [sp, #TF_PC]
	ldr	r2, .L_lock_cas
	cmp	r1, r2
	bls	1f
	ldr	r3, .L_lock_cas_end
	cmp	r1, r3
	strlo	r2, [sp, #TF_PC]
1:
	.endm

	.text
	.balign	4

ENTRY(reset_entry)
	mov	r1, lr
	ldr	r0, =.Lreset_msg
	bl	panic
END(reset_entry)

ENTRY(undefined_entry)
	// Through ci_undefsave[2] with every register intact: a debugger may
	// put its own continuation there.
	sub	sp, sp, #8
	str	r0, [sp]
	ldr	r0, .Lcpu_info_store
	ldr	r0, [r0, #(CI_UNDEFSAVE + 8)]
	str	r0, [sp, #4]
	ldmia	sp!, {r0, pc}
END(undefined_entry)

ENTRY(undefinedinstruction_bounce)
	// lr already addresses the instruction after the undefined one.
	PUSHFRAMEINSVC
	ENABLE_ALIGNMENT_FAULTS
	mov	r0, sp
	ldr	lr, =exception_exit
	b	undefinedinstruction
END(undefinedinstruction_bounce)

// The SWI word is read here, with IRQs still off as the exception left
// them: a user caller fetched it from this very address an instruction
// ago, with its own rights, and on this one CPU nothing can have changed
// the mapping since, so the user-rights load cannot fault.  Nothing is read
// for a Thumb caller (its pc is not word aligned: swi_handler refuses it)
// nor for a caller in a privileged mode: the word is then all ones, which
// no convention accepts.  The mode test also serves the alignment-fault
// switch (ENABLE_ALIGNMENT_FAULTS, written out here).  Once the word is
// read, the call runs with the caller's IRQ and FIQ enable bits.
//
// The exit is the common one written out, less the interrupt depth (a
// system call is never nested in an interrupt handler).  The caller's
// r4-r12 are in the frame, so the entry keeps in them what the exit needs
// again: r4 the thread (the one that returns on this stack is the one
// that entered), r6 the SVC mode with the caller's interrupt bits, r7 the
// CPU, r8 the caller's mode (a call cannot change it: a context it loads
// must be a user one).
ENTRY(swi_entry)
	str	lr, [sp, #-4]!			// tf_pc
	sub	sp, sp, #(TF_PC - TF_R0)	// tf_svc_sp, tf_svc_lr stay unwritten
	stmia	sp, {r0-r14}^			// r0-r12, tf_usr_sp, tf_usr_lr
	mov	r0, r0
	mrs	r0, spsr
	str	r0, [sp, #-(TF_R0 - TF_SPSR)]!
	and	r6, r0, #(I32_bit | F32_bit)
	orr	r6, r6, #PSR_SVC32_MODE
	ldr	r7, .Lcpu_info_store
	ldr	r4, [r7, #CI_CURLWP]
	and	r8, r0, #PSR_MODE
	teq	r8, #PSR_USR32_MODE
	mvn	r2, #0
	bne	2f
	sub	r0, lr, #4
	tst	r0, #3
	ldreqt	r2, [r0]
	ldr	r0, [r4, #L_MD_FLAGS]
	tst	r0, #MDLWP_NOALIGNFLT
	beq	2f
	mov	r5, r2				// the user's r5 is in the frame
	ldr	r1, [r7, #CI_CTRL]
	mvn	r0, #0				// every bit from ci_ctrl
	ldr	r2, .Lcpufuncs
	mov	lr, pc
	ldr	pc, [r2, #CF_CONTROL]
	mov	r2, r5
2:	msr	cpsr_c, r6
	mov	r0, sp
	mov	r1, r4
	bl	swi_handler			// (frame, curlwp, SWI word)

	// The level is all ones while the kernel boots: a shift by a register
	// takes its bottom byte, 255, and clears every bit, as the shift by
	// SPL_HIGH that the other exit makes of it does (the soft-interrupt
	// bits are 0x1-0x8).
	ldr	r1, [r7, #CI_CPL]
	ldr	r0, [r7, #CI_SOFTINTS]
	movs	r0, r0, lsr r1
	blne	dosoftints
	msr	cpsr_c, #(PSR_SVC32_MODE | I32_bit | F32_bit)
	teq	r8, #PSR_USR32_MODE
	bne	3f
	// Test again with interrupts disabled after every ast: an AST posted
	// between the test and the return would otherwise wait for the next
	// trap.  One test for the AST and the alignment-fault switch, both rare.
1:	ldr	r0, [r7, #CI_ASTPENDING]
	ldr	r1, [r4, #L_MD_FLAGS]
	tst	r1, #MDLWP_NOALIGNFLT
	teqeq	r0, #0
	bne	4f
3:	ldr	r0, [sp], #(TF_R0 - TF_SPSR)
	msr	spsr_fsxc, r0
	ldmia	sp, {r0-r14}^
	mov	r0, r0
	add	sp, sp, #(TF_PC - TF_R0)
	ldmia	sp!, {pc}^
4:	teq	r0, #0
	beq	5f
	mov	r0, #0
	str	r0, [r7, #CI_ASTPENDING]
	bic	r0, r6, #I32_bit		// IRQs on, FIQs as the caller had them
	msr	cpsr_c, r0
	mov	r0, sp
	bl	ast
	msr	cpsr_c, #(PSR_SVC32_MODE | I32_bit | F32_bit)
	b	1b
5:	ldr	r1, [r7, #CI_CTRL]
	bic	r1, r1, #CPU_CONTROL_AFLT_ENABLE
	mvn	r0, #0
	ldr	r2, .Lcpufuncs
	mov	lr, pc
	ldr	pc, [r2, #CF_CONTROL]
	b	3b
END(swi_entry)

ENTRY(prefetch_abort_entry)
	sub	lr, lr, #4
	PUSHFRAMEINSVC
	ENABLE_ALIGNMENT_FAULTS
	mov	r0, sp
	ldr	lr, =exception_exit
	ldr	r1, .Lprefetch_abort_handler_address
	ldr	pc, [r1]
	ldr	r0, =.Labortprefetch_msg
	bl	panic
END(prefetch_abort_entry)

ENTRY(data_abort_entry)
	sub	lr, lr, #8
	PUSHFRAMEINSVC
	ENABLE_ALIGNMENT_FAULTS
	mov	r0, sp
	ldr	lr, =data_abort_exit
	ldr	r1, .Ldata_abort_handler_address
	ldr	pc, [r1]
	ldr	r0, =.Labortdata_msg
	bl	panic
END(data_abort_entry)

// Where the data-abort handler returns: the frame's resume address is the
// handler's final word (a recovery address, or the aborted instruction)
// by now.
data_abort_exit:
	LOCK_CAS_REWIND
	b	exception_exit
	.size	data_abort_exit, . - data_abort_exit

// Taken in SVC mode (26-bit processors).  The data abort it continues as
// goes on in abort mode, with lr and the SPSR carried over: built in SVC
// mode, the frame would land on the scratch words it is built from.
ENTRY(address_exception_entry)
	stmdb	sp!, {r0-r3, r12, lr}
	mrs	r1, cpsr
	mrs	r2, spsr
	mov	r3, lr
	ldr	r0, =.Laddress_exception_msg
	bl	printf
	ldmia	sp!, {r0-r3, r12, lr}
	stmdb	sp, {r0-r2}			// scratch; the SVC sp does not move
	mov	r0, lr
	mrs	r1, spsr
	mov	r2, sp
	msr	cpsr_c, #(PSR_ABT32_MODE | I32_bit | F32_bit)
	mov	lr, r0
	msr	spsr_fsxc, r1
	ldmdb	r2, {r0-r2}
	b	data_abort_entry
END(address_exception_entry)

ENTRY(irq_entry)
	sub	lr, lr, #4
	PUSHFRAMEINSVC
	ENABLE_ALIGNMENT_FAULTS
	ldr	r4, .Lcpu_info_store
	ldr	r5, [r4, #CI_INTR_DEPTH]
	add	r0, r5, #1
	str	r0, [r4, #CI_INTR_DEPTH]
	mov	r0, sp
	bl	footbridge_intr_dispatch
	str	r5, [r4, #CI_INTR_DEPTH]

	LOCK_CAS_REWIND
	b	exception_exit
END(irq_entry)

// The common exit of every entry whose frame holds the SVC sp and lr.
// sp = the frame.
ENTRY(exception_exit)
	bl	exception_exit_work
	ldr	r0, [sp], #(TF_R0 - TF_SPSR)
	msr	spsr_fsxc, r0
	ldmia	sp, {r0-r14}^			// r0-r12, user sp and lr
	mov	r0, r0
	add	sp, sp, #(TF_SVC_SP - TF_R0)
	ldmia	sp, {sp, lr, pc}^		// the SVC sp and lr, pc; CPSR from SPSR
END(exception_exit)

// Soft interrupts, then with IRQ and FIQ disabled the AST loop and the
// alignment-fault switch for a return to user mode.  Called with sp = the
// frame (found at sp + 16 once r4-r6 and lr are pushed); returns with IRQ
// and FIQ disabled.
	.equ	EXIT_WORK_PUSHED, 16
	.global	exception_exit_work
	.type	exception_exit_work, %function
exception_exit_work:
	stmdb	sp!, {r4-r6, lr}
	ldr	r4, .Lcpu_info_store
	ldr	r0, [r4, #CI_INTR_DEPTH]
	teq	r0, #0
	bne	1f
	// The level is all ones while the kernel boots: shift by SPL_HIGH then.
	ldr	r1, [r4, #CI_CPL]
	cmp	r1, #IPL_MAX
	movhi	r1, #IPL_MAX
	ldr	r0, [r4, #CI_SOFTINTS]
	movs	r0, r0, lsr r1
	blne	dosoftints
1:	mrs	r5, cpsr
	orr	r1, r5, #(I32_bit | F32_bit)
	msr	cpsr_c, r1

	ldr	r0, [sp, #(EXIT_WORK_PUSHED + TF_SPSR)]
	and	r0, r0, #PSR_MODE
	teq	r0, #PSR_USR32_MODE
	bne	3f
	// Test again with interrupts disabled after every ast: an AST posted
	// between the test and the return would otherwise wait for the next trap.
2:	ldr	r0, [r4, #CI_ASTPENDING]
	teq	r0, #0
	beq	4f
	mov	r0, #0
	str	r0, [r4, #CI_ASTPENDING]
	bic	r1, r5, #I32_bit		// IRQs on, FIQs as they were
	msr	cpsr_c, r1
	add	r0, sp, #EXIT_WORK_PUSHED
	bl	ast
	mrs	r1, cpsr
	orr	r1, r1, #(I32_bit | F32_bit)
	msr	cpsr_c, r1
	b	2b
4:	ldr	r0, [r4, #CI_CURLWP]
	ldr	r0, [r0, #L_MD_FLAGS]
	tst	r0, #MDLWP_NOALIGNFLT
	beq	3f
	ldr	r1, [r4, #CI_CTRL]
	bic	r1, r1, #CPU_CONTROL_AFLT_ENABLE
	mvn	r0, #0
	ldr	r2, .Lcpufuncs
	mov	lr, pc
	ldr	pc, [r2, #CF_CONTROL]
3:	ldmia	sp!, {r4-r6, pc}
	.size	exception_exit_work, . - exception_exit_work

// u_int SetCPSR(u_int bic, u_int eor): control and flag fields only.
ENTRY(SetCPSR)
	mrs	r3, cpsr
	bic	r2, r3, r0
	eor	r2, r2, r1
	msr	cpsr_fc, r2
	mov	r0, r3
	RET
END(SetCPSR)

ENTRY(GetCPSR)
	mrs	r0, cpsr
	RET
END(GetCPSR)

	.balign	4
.Lcpu_info_store:
	.word	cpu_info_store
.Lcpufuncs:
	.word	cpufuncs
.Ldata_abort_handler_address:
	.word	data_abort_handler_address
.Lprefetch_abort_handler_address:
	.word	prefetch_abort_handler_address
.L_lock_cas:
	.word	_lock_cas
.L_lock_cas_end:
	.word	_lock_cas_end
	.ltorg

	.section .rodata.str1.1, "aMS", %progbits, 1
.Lreset_msg:
	.asciz	"Reset vector called, LR = 0x%08x"
.Labortdata_msg:
	.asciz	"abortdata"
.Labortprefetch_msg:
	.asciz	"abortprefetch"
.Laddress_exception_msg:
	.asciz	"Address Exception CPSR=0x%08x SPSR=0x%08x LR=0x%08x\n"

	.data
	.balign	4
	.global	data_abort_handler_address
data_abort_handler_address:
	.word	0
	.global	prefetch_abort_handler_address
prefetch_abort_handler_address:
	.word	0
