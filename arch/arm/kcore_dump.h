// Crash dumps: the header block and where a dump goes in its partition.
// The pure parts (kcore_dump.cpp) are built for the host tests too; the
// dump itself (arm32_reboot.cpp) writes through the dump device's driver.
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "sys/cons.h"

struct bootconfig;

#define KCORE_BLKSIZE 512  // the dump device's block
#define KCORE_BLKS_PER_PAGE 8

// Dump state: the device (NODEV: none), the dump's first block in the
// partition, the pages it holds (0: no dump), and the registers of the
// dumping thread (r8-r12 and sp, in the layout of struct pcb).
extern dev_t dumpdev;
extern long dumplo;
extern int dumpsize;
extern struct pcb dumppcb;

// Header blocks for nsegs RAM segments: 1 when the header fits one block,
// else -1.
int cpu_dump_header_blocks(u_int nsegs);

// Fills the header block (KCORE_BLKSIZE bytes) for the RAM blocks of bc
// and the kernel's L1 table at l1_pa; 0, or -1 when the segment list
// does not fit the block (blk is then left zeroed).
int cpu_dump_header(uint8_t* blk, paddr_t l1_pa, const struct bootconfig* bc);

// Where a dump of pages RAM pages (dramblocks RAM blocks) goes in a
// partition of nblks blocks (as the driver's size routine reports it, -1
// when it cannot): the dump ends at the partition's end, the header block
// first.  A partition of 8 blocks or fewer leaves *lo and *size alone;
// one too small for every page and the header gives *size 0.
void cpu_dump_layout(long nblks, u_int dramblocks, u_int pages, long* lo, int* size);

// The kernel's dump sequence (arm32_reboot.cpp).
void cpu_dumpconf(void);
int cpu_dumpsize(void);
u_int cpu_dump_mempagecnt(void);
int cpu_dump(void);
void dumpsys(void);
void dodumpsys(void);
