@ Programs that end by a fault: the runners must agree on the signal.
@ FAULT selects the faulting instruction.
	.syntax divided
	.arm
	.text
	.global	main
main:
	stmdb	sp!, {r4, lr}
	ldr	r0, =before
	bl	rt_puts
	bl	rt_flush
#if FAULT == 1
	.word	0xe7f000f0		@ udf: undefined instruction
#elif FAULT == 2
	mov	r1, #0xe0000000		@ far outside any memory
	ldr	r0, [r1]
#else
	mov	r1, #0x100		@ the unmapped page at 0
	str	r0, [r1]
#endif
	ldr	r0, =after
	bl	rt_puts
	mov	r0, #0
	ldmia	sp!, {r4, pc}
	.ltorg

	.section .rodata
before:	.asciz	"before the fault\n"
after:	.asciz	"after the fault\n"
	.section .note.GNU-stack, "", %progbits
