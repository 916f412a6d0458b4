// start: the kernel's entry from the boot loader.
//
// Entered in SVC mode with IRQ and FIQ masked, the MMU on with the loader's
// L1 table, and r0 = virtual address of the boot-information block, which
// must survive until initarm.

#include <machine/asm.h>

#include "assym.h"

	.equ	BOOTSTACK_SIZE, 2048

	.section .text.start, "ax", %progbits
ENTRY(start)
	mrs	r3, cpsr
	msr	spsr_fsxc, r3

	// Zero the zero-initialised data, a word at a time.
	ldr	r1, .Lbss_start
	ldr	r2, .Lbss_end
	mov	r3, #0
1:	cmp	r1, r2
	strlo	r3, [r1], #4
	blo	1b

	ldr	sp, .Lbootstack_top

	mrc	p15, 0, r3, c0, c0, 0		// identification register
	ldr	r2, .Lcpu_info_store
	str	r3, [r2, #CI_ARM_CPUID]

	bl	initarm				// r0: the block
	mov	sp, r0				// thread 0's stack
	mov	fp, #0				// no caller frame: backtraces stop here
	bl	main

	adr	r0, .Lmain_returned
	bl	panic

	.balign	4
.Lbss_start:
	.word	__bss_start
.Lbss_end:
	.word	__bss_end
.Lbootstack_top:
	.word	bootstack + BOOTSTACK_SIZE
.Lcpu_info_store:
	.word	cpu_info_store
.Lmain_returned:
	.asciz	"main() returned"
END(start)

	// The stack of start and initarm, at the start of the zero-initialised
	// data (the linker script puts this section first).
	.section .bss.bootstack, "aw", %nobits
	.balign	8
	.global	bootstack
bootstack:
	.space	BOOTSTACK_SIZE
	.size	bootstack, BOOTSTACK_SIZE
