// Small machine-level pieces of the exception tests: accesses that fault
// under a recovery point, undefined instructions to trap on, the exception
// modes' stack pointers, the way to user mode and back, and jumps to the
// vectors nothing should reach.

#include <machine/armreg.h>
#include <machine/asm.h>

#include "assym.h"

	.text

// int exc_test_probe_load(const uint32_t* addr, uint32_t* out, void** onfault)
// Loads *addr into *out under the recovery point *onfault; 0, or the
// error the abort handler left in r0.
ENTRY(exc_test_probe_load)
	adr	r3, 1f
	str	r3, [r2]
	ldr	r3, [r0]
	str	r3, [r1]
	mov	r0, #0
1:	mov	r3, #0
	str	r3, [r2]
	RET
END(exc_test_probe_load)

// int exc_test_probe_store(uint32_t* addr, uint32_t value, void** onfault)
ENTRY(exc_test_probe_store)
	adr	r3, 1f
	str	r3, [r2]
	str	r1, [r0]
	mov	r0, #0
1:	mov	r3, #0
	str	r3, [r2]
	RET
END(exc_test_probe_store)

// int exc_test_udf(int x): x goes through an undefined instruction in r0;
// returns r0 + 1 after it, so a handler's change of tf_r0 shows.
ENTRY(exc_test_udf)
	.word	0xe7f000f0			// permanently undefined
	add	r0, r0, #1
	RET
END(exc_test_udf)

// int exc_test_cdp5(int x): the same through a data operation of
// coprocessor 5, which this processor does not have.
ENTRY(exc_test_cdp5)
	cdp	p5, 0, c0, c0, c0, 0
	add	r0, r0, #1
	RET
END(exc_test_cdp5)

// int exc_test_mcr7(int x): a register transfer to coprocessor 7 (absent).
ENTRY(exc_test_mcr7)
	mcr	p7, 0, r0, c1, c2, 3
	add	r0, r0, #1
	RET
END(exc_test_mcr7)

// int exc_test_udf_regs(void): r1-r12 and lr hold patterns across an
// undefined instruction; 0 when all came back, else the first register
// number that did not.
ENTRY(exc_test_udf_regs)
	stmdb	sp!, {r4-r11, lr}
	mov	r0, #0
	ldr	r1, =0x11111111
	add	r2, r1, r1
	add	r3, r2, r1
	add	r4, r3, r1
	add	r5, r4, r1
	add	r6, r5, r1
	add	r7, r6, r1
	add	r8, r7, r1
	add	r9, r8, r1
	add	r10, r9, r1
	add	r11, r10, r1
	add	r12, r11, r1
	mov	lr, r12
	.word	0xe7f000f0
	ldr	r0, =0x11111111
	.irp	n, 1,2,3,4,5,6,7,8,9,10,11,12
	ldr	r0, =0x11111111 * \n
	teq	r\n, r0
	movne	r0, #\n
	bne	2f
	.endr
	ldr	r0, =0x11111111 * 12
	teq	lr, r0
	movne	r0, #14
	bne	2f
	mov	r0, #0
2:	ldmia	sp!, {r4-r11, pc}
	.ltorg
END(exc_test_udf_regs)

// register_t exc_test_mode_sp(u_int mode): the banked sp of an exception mode.
ENTRY(exc_test_mode_sp)
	mrs	r2, cpsr
	orr	r3, r2, #(I32_bit | F32_bit)
	msr	cpsr_c, r3
	bic	r3, r3, #PSR_MODE
	orr	r3, r3, r0
	msr	cpsr_c, r3
	mov	r0, sp
	msr	cpsr_c, r2
	RET
END(exc_test_mode_sp)

// void exc_test_set_mode_sp(u_int mode, register_t sp)
ENTRY(exc_test_set_mode_sp)
	mrs	r2, cpsr
	orr	r3, r2, #(I32_bit | F32_bit)
	msr	cpsr_c, r3
	bic	r3, r3, #PSR_MODE
	orr	r3, r3, r0
	msr	cpsr_c, r3
	mov	sp, r1
	msr	cpsr_c, r2
	RET
END(exc_test_set_mode_sp)

// A FIQ handler for the FIQ tests, copied to the FIQ vector: r8 = the
// host bridge's registers, r9 = a counter.  Clears the soft FIQ source and
// counts.
	.global	exc_test_fiq_handler
	.global	exc_test_fiq_handler_end
	.balign	4
exc_test_fiq_handler:
	mov	r10, #0
	str	r10, [r8, #0x290]		// FIQ soft register
	ldr	r10, [r9]
	add	r10, r10, #1
	str	r10, [r9]
	subs	pc, lr, #4
exc_test_fiq_handler_end:

// void exc_test_enter_vector(u_int offset, register_t lr): jumps to the
// vector at offset with lr as given, in the current mode.
ENTRY(exc_test_enter_vector)
	mov	lr, r1
	mov	pc, r0
END(exc_test_enter_vector)

// void exc_test_address_exception(register_t lr): enters the address-
// exception vector as a 26-bit processor would, in SVC mode with IRQs and
// FIQs masked and the flags clear; the SPSR says the same (the kernel
// was interrupted), lr as given and r1-r3 0x11111111 times their number.
ENTRY(exc_test_address_exception)
	mov	r3, #(PSR_SVC32_MODE | I32_bit | F32_bit)
	msr	cpsr_fsxc, r3
	msr	spsr_fsxc, r3
	mov	lr, r0
	ldr	r1, =0x11111111
	add	r2, r1, r1
	add	r3, r2, r1
	mov	pc, #0x14
	.ltorg
END(exc_test_address_exception)

// int exc_test_run_user(const struct trapframe* tf): leaves for user mode
// through the common exit with a copy of *tf (its SVC sp replaced by this
// routine's, so a trap from the user code lands below it); returns 0 when
// a handler running on behalf of that code calls exc_test_user_return.
ENTRY(exc_test_run_user)
	stmdb	sp!, {r4-r11, lr}
	ldr	r1, .Lexc_test_kernel_sp
	str	sp, [r1]
	mov	r3, sp
	sub	sp, sp, #(TF_PC + 4)
	mov	r2, sp
	mov	r1, #(TF_PC + 4)
1:	ldr	ip, [r0], #4
	str	ip, [r2], #4
	subs	r1, r1, #4
	bne	1b
	str	r3, [sp, #TF_SVC_SP]
	b	exception_exit
END(exc_test_run_user)

// void exc_test_user_return(void)
ENTRY(exc_test_user_return)
	ldr	r1, .Lexc_test_kernel_sp
	ldr	sp, [r1]
	mov	r0, #0
	ldmia	sp!, {r4-r11, pc}
END(exc_test_user_return)

	.balign	4
.Lexc_test_kernel_sp:
	.word	exc_test_kernel_sp

// User code for exc_test_run_user, copied to a user page: a misaligned
// load through r5 into r4, then an undefined instruction to trap back.
	.global	exc_test_user_code
	.global	exc_test_user_code_end
exc_test_user_code:
	ldr	r4, [r5, #1]
	.word	0xe7f000f0
1:	b	1b
exc_test_user_code_end:

	.bss
	.balign	4
exc_test_kernel_sp:
	.space	4
