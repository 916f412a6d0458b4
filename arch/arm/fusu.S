// Single fetches and stores of user memory, the user-space
// compare-and-swap, and the kernel's probe reads.
//
// Each runs under a recovery address in the current thread's pcb_onfault;
// the abort handler resumes there with r0 = the error and the other
// registers as at the fault, so r2 still holds the pcb on the recovery
// path.  The fetches and stores clear pcb_onfault when they finish; the
// probe reads restore the previous value (a caller may have its own), and
// so do the interrupt-safe forms: the clock's profiling tick runs them on
// the interrupted thread's pcb, whose code may be inside a copy routine
// with its own recovery address installed.
//
// ARMv4 has no user-mode halfword access, so the 16-bit forms are two byte
// accesses: the byte at the address is the low half, the next one the high
// half.

#include <machine/asm.h>

#include "assym.h"

	.text

.macro GET_PCB reg
	ldr	\reg, =cpu_info_store
	ldr	\reg, [\reg, #CI_CURLWP]
	ldr	\reg, [\reg, #L_ADDR]
.endm

.macro SET_ONFAULT label
	GET_PCB	r2
	adr	r3, \label
	str	r3, [r2, #PCB_ONFAULT]
.endm

// r0 = result; clears pcb_onfault (r2 = pcb).
.macro CLEAR_ONFAULT_RET
	mov	r3, #0
	str	r3, [r2, #PCB_ONFAULT]
	RET
.endm

// The same, keeping the previous recovery address in ip.
.macro SAVE_SET_ONFAULT label
	GET_PCB	r2
	ldr	ip, [r2, #PCB_ONFAULT]
	adr	r3, \label
	str	r3, [r2, #PCB_ONFAULT]
.endm

// r0 = result; puts back the recovery address kept in ip (r2 = pcb).
.macro RESTORE_ONFAULT_RET
	str	ip, [r2, #PCB_ONFAULT]
	RET
.endm

// long fuword(const void *uaddr): the word, or -1 on a fault.
ENTRY(fuword)
	SET_ONFAULT .Lfusufault
	ldrt	r1, [r0]
	mov	r0, r1
	CLEAR_ONFAULT_RET
END(fuword)

// int fusword(const void *uaddr)
ENTRY(fusword)
	SET_ONFAULT .Lfusufault
	ldrbt	r1, [r0], #1
	ldrbt	r3, [r0]
	orr	r0, r1, r3, lsl #8
	CLEAR_ONFAULT_RET
END(fusword)

// int fubyte(const void *uaddr)
ENTRY(fubyte)
	SET_ONFAULT .Lfusufault
	ldrbt	r1, [r0]
	mov	r0, r1
	CLEAR_ONFAULT_RET
END(fubyte)

// int suword(void *uaddr, long value): 0, or -1 on a fault.
ENTRY(suword)
	SET_ONFAULT .Lfusufault
	strt	r1, [r0]
	mov	r0, #0
	CLEAR_ONFAULT_RET
END(suword)

// int susword(void *uaddr, short value)
ENTRY(susword)
	SET_ONFAULT .Lfusufault
	strbt	r1, [r0], #1
	mov	r1, r1, lsr #8
	strbt	r1, [r0]
	mov	r0, #0
	CLEAR_ONFAULT_RET
END(susword)

// int subyte(void *uaddr, int value)
ENTRY(subyte)
	SET_ONFAULT .Lfusufault
	strbt	r1, [r0]
	mov	r0, #0
	CLEAR_ONFAULT_RET
END(subyte)

.Lfusufault:
	mvn	r0, #0
	CLEAR_ONFAULT_RET

// The interrupt-safe forms.  While the whole data cache is being cleaned
// (block_userspace_access) they fail at once; otherwise their recovery
// point is fusubailout, which the abort handler recognises and fails
// without asking the VM system, so they never sleep for paging.  The
// interrupted code's recovery address is kept in ip and put back on both
// paths.

// int fuswintr(const void *uaddr)
ENTRY(fuswintr)
	ldr	r2, .Lblock_userspace_access
	ldr	r2, [r2]
	teq	r2, #0
	mvnne	r0, #0
	movne	pc, lr
	SAVE_SET_ONFAULT fusubailout
	ldrbt	r1, [r0], #1
	ldrbt	r3, [r0]
	orr	r0, r1, r3, lsl #8
	RESTORE_ONFAULT_RET
END(fuswintr)

// int suswintr(void *uaddr, short value)
ENTRY(suswintr)
	ldr	r2, .Lblock_userspace_access
	ldr	r2, [r2]
	teq	r2, #0
	mvnne	r0, #0
	movne	pc, lr
	SAVE_SET_ONFAULT fusubailout
	strbt	r1, [r0], #1
	mov	r1, r1, lsr #8
	strbt	r1, [r0]
	mov	r0, #0
	RESTORE_ONFAULT_RET
END(suswintr)

ENTRY(fusubailout)
	mvn	r0, #0
	RESTORE_ONFAULT_RET
END(fusubailout)

.Lblock_userspace_access:
	.word	block_userspace_access

	.ltorg

// int ucas_32(volatile uint32_t *uaddr, uint32_t expected, uint32_t new,
//             uint32_t *ret): 0 with the previous value in *ret, or the
// fault's error.  A fault inside ucas_32_ras_start..ucas_32_ras_end that
// the VM system resolves (possibly after sleeping) restarts at the load
// (ucas_ras_check), so the compare-and-swap stays atomic with respect to
// the process's other threads.
ENTRY(ucas_32)
	.global	ucas_int
	.type	ucas_int, %function
	.set	ucas_int, ucas_32
	.global	ucas_ptr
	.type	ucas_ptr, %function
	.set	ucas_ptr, ucas_32
	.global	ucas_32_ras_start
	.global	ucas_32_ras_end
	stmfd	sp!, {r4, lr}
	GET_PCB	ip
	adr	r4, .Lucas_fault
	str	r4, [ip, #PCB_ONFAULT]
ucas_32_ras_start:
	ldrt	r4, [r0]
	teq	r4, r1
	streqt	r2, [r0]
ucas_32_ras_end:
	str	r4, [r3]
	mov	r0, #0
.Lucas_fault:				// r0 = error
	mov	r4, #0
	str	r4, [ip, #PCB_ONFAULT]
	ldmfd	sp!, {r4, pc}
END(ucas_32)

	.ltorg

// Probe reads: int badaddr_read_N(const void *addr, void *dest), 0 with
// the value stored, or the error.  The no-operations around the load keep
// an imprecise external abort inside the recovery window.
.macro BADADDR_READ ld, st
	GET_PCB	r2
	ldr	ip, [r2, #PCB_ONFAULT]
	adr	r3, 1f
	str	r3, [r2, #PCB_ONFAULT]
	mov	r0, r0
	mov	r0, r0
	mov	r0, r0
	\ld	r3, [r0]
	mov	r0, r0
	mov	r0, r0
	mov	r0, r0
	\st	r3, [r1]
	mov	r0, #0
1:	str	ip, [r2, #PCB_ONFAULT]		// r0 = error on a fault
	RET
.endm

ENTRY(badaddr_read_1)
	BADADDR_READ ldrb, strb
END(badaddr_read_1)

ENTRY(badaddr_read_2)
	BADADDR_READ ldrh, strh
END(badaddr_read_2)

ENTRY(badaddr_read_4)
	BADADDR_READ ldr, str
END(badaddr_read_4)

	.ltorg
