/* Shared pieces of the board test programs. */
#pragma once

#include <stdint.h>

#define CSR_VA 0xfd000000u     /* where the programs map the bridge CSRs */
#define CSR_PA 0x42000000u
#define SECTION_DEV 0x412u     /* AP privileged RW, uncached, section */
#define SECTION_MEM 0x41eu     /* AP privileged RW, cached, section */

#define CSR(off) (*(volatile uint32_t*)(CSR_VA + (off)))

/* Boot-information block words. */
enum { BI_MAGIC, BI_ARGPAGE_VA, BI_ARGPAGE_PA, BI_ARGS, BI_L1PT, BI_MEM_START, BI_MEM_END,
       BI_RESERVED, BI_FCLK };

void initarm(const uint32_t* bootinfo);
void irq_handler(void);
void dabt_handler(uint32_t fsr, uint32_t far);
void unexpected(uint32_t lr, uint32_t cpsr);

void enable_irq(void);
void tlb_flush(void);
void board_reset(void) __attribute__((noreturn));

/* Maps the CSR section into the loader's table, as the kernel's early
   device-map set-up does, and VA 0 one to one for the vectors and the
   reset trampoline. */
void board_map(const uint32_t* bootinfo);
void map_section(const uint32_t* bootinfo, uint32_t va, uint32_t pa, uint32_t bits);

void putc_(char c);
void puts_(const char* s);
void put_hex(uint32_t v);
void put_dec(uint32_t v);

extern volatile uint32_t dabt_count, dabt_fsr, dabt_far;
