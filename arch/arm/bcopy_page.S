// Copying and clearing one 4 KiB page with eight-register block transfers.
// Both addresses must be page-aligned kernel addresses.

#include <machine/asm.h>

	.text

// void bcopy_page(vaddr_t src, vaddr_t dst)
ENTRY(bcopy_page)
	stmfd	sp!, {r4-r11, lr}
	mov	r2, #32			// 32 x 128 bytes
1:	ldmia	r0!, {r4-r11}
	stmia	r1!, {r4-r11}
	ldmia	r0!, {r4-r11}
	stmia	r1!, {r4-r11}
	ldmia	r0!, {r4-r11}
	stmia	r1!, {r4-r11}
	ldmia	r0!, {r4-r11}
	stmia	r1!, {r4-r11}
	subs	r2, r2, #1
	bne	1b
	ldmfd	sp!, {r4-r11, pc}
END(bcopy_page)

// void bcopy_page_drop_src(vaddr_t src, vaddr_t dst): bcopy_page that
// invalidates each source line in the D-cache once it is read, so a
// window read through the cache leaves no line behind, at one operation
// a line and without a pass of its own.  The source lines must hold
// nothing to write back (a read-only window over a page whose writable
// mappings were cleaned).
ENTRY(bcopy_page_drop_src)
	stmfd	sp!, {r4-r11, lr}
	mov	r2, #32			// 32 x 128 bytes
1:	.rept	4
	ldmia	r0, {r4-r11}
	mcr	p15, 0, r0, c7, c6, 1	// invalidate D entry
	add	r0, r0, #32
	stmia	r1!, {r4-r11}
	.endr
	subs	r2, r2, #1
	bne	1b
	ldmfd	sp!, {r4-r11, pc}
END(bcopy_page_drop_src)


// void bzero_page(vaddr_t dst)
ENTRY(bzero_page)
	stmfd	sp!, {r4-r8, lr}
	mov	r2, #32
	mov	r3, #0
	mov	r4, #0
	mov	r5, #0
	mov	r6, #0
	mov	r7, #0
	mov	r8, #0
	mov	ip, #0
	mov	lr, #0
1:	stmia	r0!, {r3-r8, ip, lr}
	stmia	r0!, {r3-r8, ip, lr}
	stmia	r0!, {r3-r8, ip, lr}
	stmia	r0!, {r3-r8, ip, lr}
	subs	r2, r2, #1
	bne	1b
	ldmfd	sp!, {r4-r8, pc}
END(bzero_page)
