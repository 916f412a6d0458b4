// The word loops of memcpy and memset (lib/libkern/string.cpp): sixteen
// words a pass in two block transfers, so a 4 KiB buffer costs about 400
// instructions where a load/store pair per word costs over 2,000.
//
// void arm_copy_words(uint32_t *dst, const uint32_t *src, size_t words)
// An upward copy with both ends word-aligned.  Every word of a pass is
// loaded before any of it is stored, so a destination below an
// overlapping source is copied correctly.

#include <machine/asm.h>

	.text

ENTRY(arm_copy_words)
	stmfd	sp!, {r4-r10, lr}
	subs	r2, r2, #16
	blo	2f
1:	ldmia	r1!, {r3-r10}
	stmia	r0!, {r3-r10}
	ldmia	r1!, {r3-r10}
	stmia	r0!, {r3-r10}
	subs	r2, r2, #16
	bhs	1b
2:	adds	r2, r2, #16
	beq	4f
	cmp	r2, #8
	blo	3f
	ldmia	r1!, {r3-r10}
	stmia	r0!, {r3-r10}
	subs	r2, r2, #8
	beq	4f
3:	ldr	r3, [r1], #4
	str	r3, [r0], #4
	subs	r2, r2, #1
	bne	3b
4:	ldmfd	sp!, {r4-r10, pc}
END(arm_copy_words)

// void arm_fill_words(uint32_t *dst, uint32_t w, size_t words)
// The word loop of memset, sixteen words a pass.
ENTRY(arm_fill_words)
	stmfd	sp!, {r4-r10, lr}
	mov	r3, r1
	mov	r4, r1
	mov	r5, r1
	mov	r6, r1
	mov	r7, r1
	mov	r8, r1
	mov	r9, r1
	mov	r10, r1
	subs	r2, r2, #16
	blo	2f
1:	stmia	r0!, {r3-r10}
	stmia	r0!, {r3-r10}
	subs	r2, r2, #16
	bhs	1b
2:	adds	r2, r2, #16
	beq	4f
	cmp	r2, #8
	blo	3f
	stmia	r0!, {r3-r10}
	subs	r2, r2, #8
	beq	4f
3:	str	r3, [r0], #4
	subs	r2, r2, #1
	bne	3b
4:	ldmfd	sp!, {r4-r10, pc}
END(arm_fill_words)
