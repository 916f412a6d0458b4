// The kernel's non-local jump, and abort.
//
// kjmpbuf_t holds r4-r12, sp and lr, in that order: the callee-saved
// state and where setjmp returns to.

#include <machine/asm.h>

	.text

// int setjmp(kjmpbuf_t *jb): 0 now, 1 when longjmp(jb) comes back.
ENTRY(setjmp)
	stmia	r0, {r4-r12, sp, lr}
	mov	r0, #0
	RET
END(setjmp)

// void longjmp(kjmpbuf_t *jb): returns from jb's setjmp with 1.  The
// frame of that setjmp's caller must still be live.
ENTRY(longjmp)
	ldmia	r0, {r4-r12, sp, lr}
	mov	r0, #1
	RET
END(longjmp)

// void abort(void): never returns.
ENTRY(abort)
1:	b	1b
END(abort)
