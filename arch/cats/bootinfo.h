// The boot-information block the loader hands to `start` in r0: twelve
// little-endian 32-bit words, read-only to the kernel.  Addresses are kept
// as fixed-width words, since the record's layout is the loader's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define BOOTINFO_MAGIC 0x43415453       // "CATS"
#define BOOTINFO_MAGIC_EBSA 0x45425341  // "EBSA", the other loader family

struct cats_bootinfo {
    uint32_t bi_magic;
    uint32_t bi_argpage_va;  // the loader's argument page, virtual
    uint32_t bi_argpage_pa;  // and physical
    uint32_t bi_args;        // NUL-terminated boot command line (virtual)
    uint32_t bi_l1pt;        // the loader's active L1 table (virtual)
    uint32_t bi_mem_start;   // RAM, one bank: physical start ...
    uint32_t bi_mem_end;     // ... and end (exclusive)
    uint32_t bi_spare0;      // copied, not interpreted
    uint32_t bi_fclk;        // host-bridge core clock, Hz
    uint32_t bi_spare1[3];   // copied, not interpreted
};

static_assert(sizeof(struct cats_bootinfo) == 48);
static_assert(offsetof(struct cats_bootinfo, bi_args) == 12);
static_assert(offsetof(struct cats_bootinfo, bi_l1pt) == 16);
static_assert(offsetof(struct cats_bootinfo, bi_fclk) == 32);

// The copy start-up keeps (the block itself is the loader's).
extern struct cats_bootinfo ebsabootinfo;

// True for either loader family's magic number.
static inline bool cats_bootinfo_magic_ok(uint32_t magic) {
    return magic == BOOTINFO_MAGIC || magic == BOOTINFO_MAGIC_EBSA;
}
