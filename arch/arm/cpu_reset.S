// cpu_reset: leave the kernel for the boot ROM, as a hardware reset would.
//
// The ROM must be entered with the MMU off, and turning the MMU off is the
// delicate part: the instruction after the MCR that clears the M bit is
// fetched from the physical address equal to its virtual one.  The kernel
// runs at 0xf0000000 + physical, where nothing is, and relying on the
// SA-110's prefetch of the next instructions is neither architectural nor
// true of an emulator.  So the MMU is turned off by code running where
// virtual equals physical:
//
//  1. Switch to SVC mode with IRQ and FIQ masked.
//  2. Fill two entries of a private L1 table, reset_l1pt: the section
//     holding this code at its kernel address (so that execution survives
//     the table switch) and the same section at its physical address (an
//     identity mapping).  The table is the kernel's own, so this works
//     whatever state the loader's or the kernel's tables are in, even on a
//     panic caused by corrupt tables.  The code is 256-byte aligned and
//     shorter than that, so it lies in one section.
//  3. Write back and invalidate the caches (the table walk reads memory,
//     and nothing cached may survive into the ROM).
//  4. Switch to reset_l1pt, invalidate the TLBs, jump to the identity
//     address of the trampoline.
//  5. There, clear the MMU and cache enables (keeping the 32-bit program
//     and data bits), invalidate the TLBs, jump to the ROM.
//
// Between the table switch and the jump to the ROM nothing but this code
// is touched: no stack, no data, and the literals are loaded beforehand.

#include <machine/armreg.h>
#include <machine/asm.h>
#include <machine/param.h>

	.section .text.cpu_reset, "ax", %progbits
	.balign	256
ENTRY(cpu_reset)
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE
	orr	r0, r0, #(PSR_SVC32_MODE | I32_bit | F32_bit)
	msr	cpsr_c, r0

	ldr	r4, .Lreset_paddr_p
	ldr	r4, [r4]			// r4 = ROM entry
	cmp	r4, #0
	ldreq	r4, .Lrom

	// r5 = kernel virtual - physical
	ldr	r0, .Lphysical_start_p
	ldr	r0, [r0]
	ldr	r5, .Lkernel_base
	sub	r5, r5, r0

	ldr	r6, .Ltrampoline		// r6 = trampoline, virtual
	sub	r7, r6, r5			// r7 = trampoline, physical
	ldr	r8, .Lreset_l1pt		// r8 = table, virtual
	sub	r9, r8, r5			// r9 = table, physical

	ldr	r2, .Lsection_bits
	mov	r0, r7, lsr #L1_S_SHIFT
	orr	r1, r2, r0, lsl #L1_S_SHIFT
	str	r1, [r8, r0, lsl #2]		// identity entry
	mov	r0, r6, lsr #L1_S_SHIFT
	str	r1, [r8, r0, lsl #2]		// kernel-address entry, same section

	bl	sa1_cache_purgeID		// r0-r3 and ip only, no stack

	mcr	p15, 0, r9, c2, c0, 0		// translation table base
	mov	r0, #1
	mcr	p15, 0, r0, c3, c0, 0		// domain 0: client
	mcr	p15, 0, r0, c8, c7, 0		// invalidate I and D TLBs
	mov	pc, r7

reset_trampoline:				// running at virtual == physical
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #(CPU_CONTROL_MMU_ENABLE | CPU_CONTROL_DC_ENABLE)
	bic	r0, r0, #CPU_CONTROL_IC_ENABLE
	orr	r0, r0, #(CPU_CONTROL_32BP_ENABLE | CPU_CONTROL_32BD_ENABLE)
	mcr	p15, 0, r0, c1, c0, 0		// MMU off; fetching goes on here
	mov	r0, r0
	mov	r0, r0
	mcr	p15, 0, r0, c8, c7, 0		// invalidate I and D TLBs
	mov	pc, r4

	.balign	4
.Lreset_paddr_p:
	.word	cpu_reset_address_paddr
.Lrom:
	.word	0x41000000
.Lphysical_start_p:
	.word	physical_start
.Lkernel_base:
	.word	KERNEL_BASE
.Ltrampoline:
	.word	reset_trampoline
.Lreset_l1pt:
	.word	reset_l1pt
.Lsection_bits:
	.word	L1_S_KRW_NOCACHE
END(cpu_reset)
	// Fails to assemble ("attempt to move .org backwards") if the code
	// outgrows the 256 bytes that keep it inside one section.
	.org	cpu_reset + 256

	.data
	.balign	4
	// Physical address cpu_reset jumps to: the boot ROM behind the host
	// bridge.  Start-up may change it; 0 also means the ROM.
	.global	cpu_reset_address_paddr
	.type	cpu_reset_address_paddr, %object
cpu_reset_address_paddr:
	.word	0x41000000
	.size	cpu_reset_address_paddr, 4

	// The L1 table of the way out: see above.  Also used by start-up to
	// report a boot-information block it cannot trust (arch/cats).  Its
	// other entries are not looked at on the way out, since nothing else
	// is touched.
	.section .l1pt, "aw", %nobits
	.balign	L1_TABLE_SIZE
	.global	reset_l1pt
	.type	reset_l1pt, %object
reset_l1pt:
	.space	L1_TABLE_SIZE
	.size	reset_l1pt, L1_TABLE_SIZE
