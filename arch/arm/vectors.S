// The vector page's template, copied to the vector page by
// arm32_vector_init: eight instruction words, and 0x11c bytes after each one
// the handler address it loads.  The gap is the room a FIQ handler copied to
// the FIQ vector (0x1c) may take: 256 bytes, up to the first handler word.

#include <machine/asm.h>

	.section .rodata.page0, "a", %progbits
	.balign	4
	.global	page0
	.type	page0, %object
page0:
	ldr	pc, [pc, #0x114]		// reset: pc reads as . + 8
	ldr	pc, [pc, #0x114]		// undefined instruction
	ldr	pc, [pc, #0x114]		// software interrupt
	ldr	pc, [pc, #0x114]		// prefetch abort
	ldr	pc, [pc, #0x114]		// data abort
	ldr	pc, [pc, #0x114]		// address exception
	ldr	pc, [pc, #0x114]		// IRQ
	subs	pc, lr, #4			// FIQ: back at once until a handler is claimed
	.size	page0, . - page0

	.space	0x11c - (. - page0)
	.global	page0_data
	.type	page0_data, %object
page0_data:
	.word	reset_entry
	.word	undefined_entry
	.word	swi_entry
	.word	prefetch_abort_entry
	.word	data_abort_entry
	.word	address_exception_entry
	.word	irq_entry
	.word	0
	.size	page0_data, . - page0_data
