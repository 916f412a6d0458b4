// Processor registers of the ARMv4 core: status register fields, the
// system-control coprocessor's control bits, and (for assembly)
// first-level translation descriptors.  Plain numbers, so assembly can use them too.
#pragma once

// Program status register.
#define PSR_MODE 0x0000001f
#define PSR_USR32_MODE 0x00000010
#define PSR_FIQ32_MODE 0x00000011
#define PSR_IRQ32_MODE 0x00000012
#define PSR_SVC32_MODE 0x00000013
#define PSR_ABT32_MODE 0x00000017
#define PSR_UND32_MODE 0x0000001b
#define F32_bit 0x00000040  // FIQ disable
#define I32_bit 0x00000080  // IRQ disable

// Control register (coprocessor 15, register 1).
#define CPU_CONTROL_MMU_ENABLE 0x00000001
#define CPU_CONTROL_AFLT_ENABLE 0x00000002
#define CPU_CONTROL_DC_ENABLE 0x00000004
#define CPU_CONTROL_WBUF_ENABLE 0x00000008
#define CPU_CONTROL_32BP_ENABLE 0x00000010  // 32-bit exception handlers
#define CPU_CONTROL_32BD_ENABLE 0x00000020  // 32-bit data address range
#define CPU_CONTROL_SYST_ENABLE 0x00000100  // system protection: AP 00 is kernel read-only
#define CPU_CONTROL_IC_ENABLE 0x00001000

#ifndef __ASSEMBLER__
#include <stdint.h>
// The CPSR, read, and its control field written, in line (the dispatch
// paths cannot afford a call).
static inline uint32_t cpsr_get(void) {
    uint32_t r;
    __asm volatile("mrs %0, cpsr" : "=r"(r));
    return r;
}
static inline void cpsr_set_c(uint32_t v) { __asm volatile("msr cpsr_c, %0" : : "r"(v) : "memory", "cc"); }
#endif

// First-level (L1) descriptors: 4096 word entries, one per MiB.  For
// assembly only: C++ has the typed forms of <machine/pte.h>.
#ifdef __ASSEMBLER__
#define L1_TABLE_SIZE 0x4000  // and its alignment
#define L1_S_SHIFT 20
#define L1_S_SIZE 0x00100000
#define L1_S_FRAME 0xfff00000
#define L1_TYPE_S 0x00000002     // section
#define L1_S_B 0x00000004        // bufferable
#define L1_S_C 0x00000008        // cacheable
#define L1_S_IMP 0x00000010      // bit 4, set as the SA-110 wants
#define L1_S_DOM(d) ((d) << 5)   // domain
#define L1_S_AP(ap) ((ap) << 10) // access permissions
#define AP_KRW 0x01              // privileged read/write, no user access

// A kernel read/write section of domain 0: uncached, and cached with write-back.
#define L1_S_KRW_NOCACHE (L1_TYPE_S | L1_S_IMP | L1_S_AP(AP_KRW))
#define L1_S_KRW_CACHE (L1_S_KRW_NOCACHE | L1_S_C | L1_S_B)
#endif  // __ASSEMBLER__
