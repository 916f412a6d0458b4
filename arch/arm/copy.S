// Block and string copies between the kernel and user space, and the
// kernel-to-kernel copy that survives a bad address.
//
// User accesses use the user-mode load and store forms (LDRT, STRT and the
// byte forms), so user page protections apply even though we run in SVC
// mode.  There is no user-mode block transfer, so only the kernel side of
// a copy uses LDM/STM.
//
// Each routine runs under a recovery address in the current thread's
// pcb_onfault.  When an access faults and the fault cannot be resolved, the
// abort handler resumes at that address with every register as it was at
// the fault except r0, which holds the error.  The block copies keep the
// previous pcb_onfault in r3 and restore it on both paths (they may run
// under a caller's recovery point); the string copies clear it.

#include <machine/asm.h>

#include "assym.h"

	.text

// reg = the current thread's pcb.
.macro GET_PCB reg
	ldr	\reg, =cpu_info_store
	ldr	\reg, [\reg, #CI_CURLWP]
	ldr	\reg, [\reg, #L_ADDR]
.endm

// Access flavours: KK kernel to kernel, UK user to kernel (copyin),
// KU kernel to user (copyout).  r0 = source, r1 = destination.
#define KK 0
#define UK 1
#define KU 2

.macro LDB fl, reg
.if \fl == UK
	ldrbt	\reg, [r0], #1
.else
	ldrb	\reg, [r0], #1
.endif
.endm

.macro STB fl, reg
.if \fl == KU
	strbt	\reg, [r1], #1
.else
	strb	\reg, [r1], #1
.endif
.endm

.macro LDW fl, reg
.if \fl == UK
	ldrt	\reg, [r0], #4
.else
	ldr	\reg, [r0], #4
.endif
.endm

.macro STW fl, reg
.if \fl == KU
	strt	\reg, [r1], #4
.else
	str	\reg, [r1], #4
.endif
.endm

// 32 bytes through r4-r11.
.macro BLOCK32 fl
.if \fl == UK
	ldrt	r4, [r0], #4
	ldrt	r5, [r0], #4
	ldrt	r6, [r0], #4
	ldrt	r7, [r0], #4
	ldrt	r8, [r0], #4
	ldrt	r9, [r0], #4
	ldrt	r10, [r0], #4
	ldrt	r11, [r0], #4
.else
	ldmia	r0!, {r4-r11}
.endif
.if \fl == KU
	strt	r4, [r1], #4
	strt	r5, [r1], #4
	strt	r6, [r1], #4
	strt	r7, [r1], #4
	strt	r8, [r1], #4
	strt	r9, [r1], #4
	strt	r10, [r1], #4
	strt	r11, [r1], #4
.else
	stmia	r1!, {r4-r11}
.endif
.endm

// The shared block copy: r0 source, r1 destination, r2 length (non-zero).
// Installs the recovery point, copies, returns 0 or the fault's error.
.macro BLOCK_COPY fl, pfx
	stmfd	sp!, {r4-r11, lr}
	GET_PCB	ip
	ldr	r3, [ip, #PCB_ONFAULT]
	adr	r4, \pfx\()_fault
	str	r4, [ip, #PCB_ONFAULT]

	cmp	r2, #8
	blo	\pfx\()_bytes

	// Word-align the destination; a source that is still misaligned
	// goes byte by byte.
	ands	r5, r1, #3
	beq	\pfx\()_dst_aligned
	rsb	r5, r5, #4
	sub	r2, r2, r5
\pfx\()_align:
	LDB	\fl, r4
	STB	\fl, r4
	subs	r5, r5, #1
	bne	\pfx\()_align
\pfx\()_dst_aligned:
	tst	r0, #3
	bne	\pfx\()_bytes

	cmp	r2, #96
	blo	\pfx\()_pairs
	// Words up to a 32-byte destination boundary (at most 28 bytes, so at
	// least 68 remain), then blocks.
\pfx\()_words:
	tst	r1, #31
	beq	\pfx\()_blocks
	LDW	\fl, r4
	STW	\fl, r4
	sub	r2, r2, #4
	b	\pfx\()_words
\pfx\()_blocks:
	// 64 bytes a pass while that many remain: the count and branch are
	// a sixth of a pass; then one more block when 32 are left.
	sub	r2, r2, #64
\pfx\()_pass:
	BLOCK32	\fl
	BLOCK32	\fl
	subs	r2, r2, #64
	bhs	\pfx\()_pass
	adds	r2, r2, #64
	cmp	r2, #32
	blo	\pfx\()_pairs
	BLOCK32	\fl
	sub	r2, r2, #32

\pfx\()_pairs:
	cmp	r2, #8
	blo	\pfx\()_bytes
	LDW	\fl, r4
	LDW	\fl, r5
	STW	\fl, r4
	STW	\fl, r5
	sub	r2, r2, #8
	b	\pfx\()_pairs

\pfx\()_bytes:
	subs	r2, r2, #1
	bmi	\pfx\()_done
	LDB	\fl, r4
	STB	\fl, r4
	b	\pfx\()_bytes

\pfx\()_done:
	mov	r0, #0
\pfx\()_fault:				// r0 = error
	str	r3, [ip, #PCB_ONFAULT]
	ldmfd	sp!, {r4-r11, pc}
.endm

// int copyin(const void *uaddr, void *kaddr, size_t len)
ENTRY(copyin)
	teq	r2, #0
	moveq	r0, #0
	moveq	pc, lr
	BLOCK_COPY UK, .Lcopyin
END(copyin)

// int copyout(const void *kaddr, void *uaddr, size_t len)
ENTRY(copyout)
	teq	r2, #0
	moveq	r0, #0
	moveq	pc, lr
	BLOCK_COPY KU, .Lcopyout
END(copyout)

// int kcopy(const void *src, void *dst, size_t len)
ENTRY(kcopy)
	teq	r2, #0
	moveq	r0, #0
	moveq	pc, lr
	BLOCK_COPY KK, .Lkcopy
END(kcopy)

	.ltorg

// The string copies: bytes until a NUL has been copied or max bytes have
// been; 0 when the last byte copied was the NUL, ENAMETOOLONG otherwise.
// The count (NUL included) goes to *lencopied when that is not NULL.
// max 0 touches nothing.  r0 source, r1 destination, r2 max, r3 lencopied.
.macro STRING_COPY fl, pfx
	teq	r2, #0
	bne	1f
	teq	r3, #0
	strne	r2, [r3]
	mov	r0, #ENAMETOOLONG
	RET
1:	stmfd	sp!, {r4, r5, lr}
.if \fl != KK
	GET_PCB	ip
	adr	r4, \pfx\()_fault
	str	r4, [ip, #PCB_ONFAULT]
.endif
	mov	r5, #0
\pfx\()_loop:
	LDB	\fl, r4
	STB	\fl, r4
	add	r5, r5, #1
	teq	r4, #0
	beq	\pfx\()_nul
	cmp	r5, r2
	blo	\pfx\()_loop
	mov	r0, #ENAMETOOLONG
	b	\pfx\()_count
\pfx\()_nul:
	mov	r0, #0
\pfx\()_count:
	teq	r3, #0
	strne	r5, [r3]
.if \fl != KK
	mov	r4, #0
	str	r4, [ip, #PCB_ONFAULT]
.endif
	ldmfd	sp!, {r4, r5, pc}
.if \fl != KK
\pfx\()_fault:				// r0 = error; the count is not stored
	mov	r4, #0
	str	r4, [ip, #PCB_ONFAULT]
	ldmfd	sp!, {r4, r5, pc}
.endif
.endm

// int copystr(const void *kfrom, void *kto, size_t maxlen, size_t *lencopied)
ENTRY(copystr)
	STRING_COPY KK, .Lcopystr
END(copystr)

// int copyinstr(const void *uaddr, void *kaddr, size_t maxlen, size_t *lencopied)
ENTRY(copyinstr)
	STRING_COPY UK, .Lcopyinstr
END(copyinstr)

// int copyoutstr(const void *kaddr, void *uaddr, size_t maxlen, size_t *lencopied)
ENTRY(copyoutstr)
	STRING_COPY KU, .Lcopyoutstr
END(copyoutstr)

	.ltorg
