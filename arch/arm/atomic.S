// The kernel's atomic operations.
//
// The SA-110 has no exclusive-access instructions, so the one primitive is
// a compare-and-swap made atomic by restart: the three instructions from
// the load to the conditional store, _lock_cas up to _lock_cas_end, are a
// restartable region.  An IRQ taken inside it (after the load, before the
// store), or a data abort on the store (the handler runs with interrupts
// on), returns to _lock_cas instead (the entries rewind the frame,
// exception.S), so nothing can change the word between our load and our
// store.  FIQ handlers must not touch words updated this way: they are not
// rewound.
//
// Every other operation is a loop over the compare-and-swap: read, compute,
// cas, until cas returns the value read.  None of this is atomic against
// another processor or DMA; on this uniprocessor it does not need to be.
//
// _lock_cas clobbers r0 and r3 only; the loops rely on that.

#include <machine/asm.h>

	.text

// uint32_t _lock_cas(volatile uint32_t *p, uint32_t expected, uint32_t new)
// returns the previous value.
	.balign	4
	.global	_lock_cas
	.type	_lock_cas, %function
	.global	_lock_cas_end
_lock_cas:
	ldr	r3, [r0]
	teq	r3, r1
	streq	r2, [r0]
_lock_cas_end:
	mov	r0, r3
	RET
	.size	_lock_cas, . - _lock_cas

#define CAS_ALIAS(name) .global name; .type name, %function; .set name, _lock_cas
	CAS_ALIAS(atomic_cas_32)
	CAS_ALIAS(atomic_cas_uint)
	CAS_ALIAS(atomic_cas_ulong)
	CAS_ALIAS(atomic_cas_ptr)
	CAS_ALIAS(atomic_cas_32_ni)
	CAS_ALIAS(atomic_cas_uint_ni)
	CAS_ALIAS(atomic_cas_ulong_ni)
	CAS_ALIAS(atomic_cas_ptr_ni)
	CAS_ALIAS(_atomic_cas_32)
	CAS_ALIAS(_atomic_cas_uint)
	CAS_ALIAS(_atomic_cas_ulong)
	CAS_ALIAS(_atomic_cas_ptr)
	CAS_ALIAS(_atomic_cas_32_ni)
	CAS_ALIAS(_atomic_cas_uint_ni)
	CAS_ALIAS(_atomic_cas_ulong_ni)
	CAS_ALIAS(_atomic_cas_ptr_ni)

#define ALIAS(name, target) .global name; .type name, %function; .set name, target

// The read-compute-cas loop: r0 = address, r1 = operand; OP computes
// r2 = new from r1 = value read and r4 = operand.  Returns with r1 = the
// value read and r2 = the value stored; ip holds the value read across the
// call (_lock_cas keeps ip and r2).
.macro CAS_LOOP op
	stmfd	sp!, {r4, r5, lr}
	mov	r5, r0
	mov	r4, r1
1:	ldr	r1, [r5]
	\op
	mov	ip, r1
	mov	r0, r5
	bl	_lock_cas
	cmp	r0, ip
	bne	1b
	mov	r1, ip
.endm

// uint32_t fetch_and_OP_4(volatile uint32_t *p, uint32_t v): previous value.
ENTRY(fetch_and_or_4)
	CAS_LOOP "orr r2, r1, r4"
	mov	r0, r1
	ldmfd	sp!, {r4, r5, pc}
END(fetch_and_or_4)

ENTRY(fetch_and_and_4)
	CAS_LOOP "and r2, r1, r4"
	mov	r0, r1
	ldmfd	sp!, {r4, r5, pc}
END(fetch_and_and_4)

ENTRY(fetch_and_add_4)
	CAS_LOOP "add r2, r1, r4"
	mov	r0, r1
	ldmfd	sp!, {r4, r5, pc}
END(fetch_and_add_4)

// The _nv forms: the value stored.
ENTRY(atomic_or_32_nv)
	CAS_LOOP "orr r2, r1, r4"
	mov	r0, r2
	ldmfd	sp!, {r4, r5, pc}
END(atomic_or_32_nv)

ENTRY(atomic_and_32_nv)
	CAS_LOOP "and r2, r1, r4"
	mov	r0, r2
	ldmfd	sp!, {r4, r5, pc}
END(atomic_and_32_nv)

ENTRY(atomic_add_32_nv)
	CAS_LOOP "add r2, r1, r4"
	mov	r0, r2
	ldmfd	sp!, {r4, r5, pc}
END(atomic_add_32_nv)

// uint32_t atomic_swap_32(volatile uint32_t *p, uint32_t v): previous value.
ENTRY(atomic_swap_32)
	CAS_LOOP "mov r2, r4"
	mov	r0, r1
	ldmfd	sp!, {r4, r5, pc}
END(atomic_swap_32)

// The forms without a result branch to the fetch_and_* ones.
ENTRY(atomic_or_32)
	b	fetch_and_or_4
END(atomic_or_32)

ENTRY(atomic_and_32)
	b	fetch_and_and_4
END(atomic_and_32)

ENTRY(atomic_add_32)
	b	fetch_and_add_4
END(atomic_add_32)

ENTRY(atomic_inc_32)
	mov	r1, #1
	b	fetch_and_add_4
END(atomic_inc_32)

ENTRY(atomic_dec_32)
	mvn	r1, #0
	b	fetch_and_add_4
END(atomic_dec_32)

ENTRY(atomic_inc_32_nv)
	mov	r1, #1
	b	atomic_add_32_nv
END(atomic_inc_32_nv)

ENTRY(atomic_dec_32_nv)
	mvn	r1, #0
	b	atomic_add_32_nv
END(atomic_dec_32_nv)

// The other names of each entry point: uint, ulong, pointer where it
// applies, and the same with a leading underscore.
#define OTHER_NAMES3(base, sfx, target) \
	ALIAS(atomic_##base##_uint##sfx, target); ALIAS(atomic_##base##_ulong##sfx, target); \
	ALIAS(_atomic_##base##_32##sfx, target); ALIAS(_atomic_##base##_uint##sfx, target); \
	ALIAS(_atomic_##base##_ulong##sfx, target)
#define OTHER_NAMES4(base, sfx, target) \
	OTHER_NAMES3(base, sfx, target); \
	ALIAS(atomic_##base##_ptr##sfx, target); ALIAS(_atomic_##base##_ptr##sfx, target)

	OTHER_NAMES3(or, , atomic_or_32)
	OTHER_NAMES3(or, _nv, atomic_or_32_nv)
	OTHER_NAMES3(and, , atomic_and_32)
	OTHER_NAMES3(and, _nv, atomic_and_32_nv)
	OTHER_NAMES4(add, , atomic_add_32)
	OTHER_NAMES4(add, _nv, atomic_add_32_nv)
	OTHER_NAMES4(inc, , atomic_inc_32)
	OTHER_NAMES4(inc, _nv, atomic_inc_32_nv)
	OTHER_NAMES4(dec, , atomic_dec_32)
	OTHER_NAMES4(dec, _nv, atomic_dec_32_nv)
	OTHER_NAMES4(swap, , atomic_swap_32)
