@ Entry of the user-mode test programs.  Only sp is relied on: every other
@ register and the argument block on the stack differ between runners.
	.text
	.global	_start
	.type	_start, %function
_start:
	mov	fp, #0
	mov	lr, #0
	bic	sp, sp, #7		@ AAPCS: 8-byte aligned at calls
	bl	main
	bl	rt_exit			@ status = main's return value
	.size	_start, . - _start

@ long rt_syscall(long a, long b, long c, long nr): Linux EABI, number in r7.
	.global	rt_syscall
	.type	rt_syscall, %function
rt_syscall:
	stmdb	sp!, {r7, lr}
	mov	r7, r3
	swi	0
	ldmia	sp!, {r7, pc}
	.size	rt_syscall, . - rt_syscall

	.section .note.GNU-stack, "", %progbits
