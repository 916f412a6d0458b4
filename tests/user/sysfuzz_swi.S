// Any system call by number, for the random-call stress program.
//
// int sysfuzz_call(unsigned nr, const uint32_t args[8], uint32_t out[2], int pid)
//
// Arguments 0-3 go in r0-r3 and 4-7 on the stack, as the stubs pass them;
// the call's r0 and r1 come back in out; the result is 1 when the kernel
// set the carry (an error, its number in out[0]), 0 otherwise.  A number
// beyond the table gives -1 without a call.  The call number sits in the
// SWI's immediate, so every number has its own instruction.
//
// A process other than pid coming back (the child of fork, vfork or
// clone) exits at once with status 0, before it touches memory: a vfork
// child shares its parent's stack.

#include "sys/syscall.h"

	.text
	.arm
	.global	sysfuzz_call
	.type	sysfuzz_call, %function
	.balign	4
sysfuzz_call:
	stmfd	sp!, {r4-r11, lr}
	cmp	r0, #SYS_NSYSENT
	mvnhs	r0, #0
	ldmhsfd	sp!, {r4-r11, pc}
	mov	r10, r2
	mov	r11, r3
	adr	r9, .Ltable
	add	r9, r9, r0, lsl #3
	mov	r8, r1
	ldr	r4, [r8, #16]
	ldr	r5, [r8, #20]
	ldr	r6, [r8, #24]
	ldr	r7, [r8, #28]
	stmfd	sp!, {r4-r7}
	ldmia	r8, {r0-r3}
	mov	pc, r9
.Ldone:
	mrs	r7, cpsr
	mov	r8, r0
	mov	r9, r1
	swi	SYS_getpid_with_ppid
	cmp	r0, r11
	movne	r0, #0
	swine	SYS_exit
	msr	cpsr_f, r7
	mov	r0, r8
	mov	r1, r9
	add	sp, sp, #16
	str	r0, [r10]
	str	r1, [r10, #4]
	movcc	r0, #0
	movcs	r0, #1
	ldmfd	sp!, {r4-r11, pc}

	.balign	8
.Ltable:
	.set	n, 0
	.rept	SYS_NSYSENT
	swi	n
	b	.Ldone
	.set	n, n + 1
	.endr
	.size	sysfuzz_call, . - sysfuzz_call
