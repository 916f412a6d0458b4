// Boot-time machine description and the early set-up shared by the ARM
// boards: boot-argument parsing, the bootstrap page allocator, the kernel's
// first page tables, the exception vectors and the banked stacks.
//
// Everything here runs once on the boot CPU with interrupts masked, before
// any lock, allocator or console exists.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/memmap.h>  // the board's RAM ranges
#include <machine/pmap.h>
#include <machine/types.h>

// get_bootconf_option types: the low three bits of the type argument.
#define BOOTOPT_TYPE_BOOLEAN 0  // int: 1 or 0
#define BOOTOPT_TYPE_STRING 1   // char*: points into the option text
#define BOOTOPT_TYPE_INT 2      // int, decimal
#define BOOTOPT_TYPE_BININT 3   // int, binary
#define BOOTOPT_TYPE_HEXINT 4   // int, hexadecimal
#define BOOTOPT_TYPE_MACADDR 5  // uint8_t[6]
#define BOOTOPT_TYPE_MASK 7

// Finds option `name` among the blank- or tab-separated words of opts and
// stores its value in *result; 1 when found, 0 when not.  A word matches
// when it is a prefix of name; words without "=" count for booleans only,
// and a boolean word may be negated with a leading "!".
int get_bootconf_option(char* opts, const char* name, int type, void* result);

// Sets the boothowto bits the machine-independent boot flags ask for.
void parse_mi_bootargs(char* args);

// The text form of an Ethernet address (six hexadecimal bytes of one or
// two digits, separated by ':', '-' or '.') into dst; 0, or EINVAL.
int ether_aton_r(uint8_t* dst, size_t len, const char* str);

// The RAM as the loader described it, for crash dumps and ISA DMA.
struct bootconfig {
    struct {
        paddr_t address;  // physical start
        u_int pages;      // size in 4 KiB pages
    } dram[1];
    u_int dramblocks;
};
extern struct bootconfig bootconfig;

// RAM size in pages, and its physical bounds.
extern int physmem;
extern paddr_t physical_start, physical_end;
// The message buffer's pages, placed by arm32_kernel_vm_init.
extern paddr_t msgbufphys;

// Appends free block [pa, pa + size) to ranges[*n] (room for max) as
// page ranges: the part inside [isa_pa, isa_pa + isa_size) on free list 1,
// the parts below and above it on 0; isa_size 0 means no overlap, the whole
// block on 0.  False when a range found no room (it is then left out).
bool bootmem_add_physmem(struct cats_physmem_range* ranges, int* n, int max, paddr_t pa, psize_t size,
                         paddr_t isa_pa, psize_t isa_size);

// ---- The bootstrap allocator.

#define BOOTMEM_NFREE_BLOCKS 4
#define BOOTMEM_NL2PTS 32

struct bootmem_info {
    paddr_t mem_start = 0;
    paddr_t kernel_start = 0;
    paddr_t kernel_end = 0;  // page-rounded, zero-initialised data included
    paddr_t mem_end = 0;
    struct bootmem_chunk* free_chunks = nullptr;  // spare records, linked by bc_link
    struct bootmem_chunk* chunks = nullptr;       // allocated, sorted by bc_pa, merged
    struct bootmem_chunk free_blocks[BOOTMEM_NFREE_BLOCKS];
    struct bootmem_chunk vector_l2pt;
    struct bootmem_chunk io_l2pt;
    struct bootmem_chunk l2pts[BOOTMEM_NL2PTS];
    u_int free_pages = 0;
    u_int nfree_blocks = 0;
};
extern struct bootmem_info bootmem_info;
// Set once the kernel L1 table has been carved out of free block 0.
extern bool l1pt_found;

// The kernel's first tables and stacks.
extern struct bootmem_chunk abtstack, fiqstack, irqstack, undstack, idlestack, kernelstack;

// The free blocks: RAM after the image (its pages mapped at the matching
// kernel address) and, when the image does not start at mem_start, the RAM
// before it.
void arm32_bootmem_init(paddr_t mem_start, psize_t mem_size, paddr_t kernel_start);
// Takes npages pages from the first free block large enough into c (read
// and write is the only protection used), zeroed on request; panics when
// none is.  The first call that finds free block 0 16 KiB aligned with
// room for it takes the kernel L1 table first.
void valloc_pages(struct bootmem_chunk* c, u_int npages, int prot, int cache, bool zero);
// Records an allocation in the sorted chunk list, merging it with chunks it
// continues (physically and virtually, same cache mode and protection).
void add_pages(const struct bootmem_chunk* c);

// The number of kernel L2 table pages the image and its boot allocations
// need: K, S and L of the sizing rule, for an image in [kernel_start,
// kernel_end).
struct arm32_kernel_vm_sizes {
    psize_t k;   // image from its 4 MiB segment, plus slack
    psize_t s;   // K with the stacks and the L2 tables themselves
    u_int l;     // L2 table pages (4 MiB of address space each)
};
struct arm32_kernel_vm_sizes arm32_kernel_vm_size(paddr_t kernel_start, paddr_t kernel_end);

// Builds the kernel's own L1 and L2 tables, stacks, message buffer and
// vector page, maps them with the image and the device map, and switches
// to the new table.
void arm32_kernel_vm_init(vaddr_t kvm_base, vaddr_t vectors, vaddr_t io_base,
                          const struct pmap_devmap* devmap, bool map_all_memory);

// The board-independent rest of start-up: vectors, mode stacks, abort and
// undefined-instruction hooks, the physical memory for the VM system and
// the kernel pmap.  Returns thread 0's stack pointer.
vaddr_t initarm_common(vaddr_t kvm_base, vsize_t kvm_size, const struct cats_physmem_range* ranges,
                       int nranges);

// The pieces initarm_common hands to the VM system for the free block of
// pages [first, first + npages): split where the ranges begin and end,
// each piece with its range's free list (0 outside every range).  Calls
// load (start, end, free list) per piece, in page frames.
void bootmem_physload_pieces(paddr_t first, psize_t npages, const struct cats_physmem_range* ranges,
                             int nranges, void (*load)(paddr_t start, paddr_t end, int free_list));

// Installs the vectors selected in `which` (bit 0 reset ... bit 7 FIQ) on
// the vector page at va.
#define ARM_VEC_ALL 0xffu
void arm32_vector_init(vaddr_t va, int which);

extern "C" {
// Set or read the banked stack pointer of processor mode `mode`
// (setstack.S).  Interrupts are masked for the moment spent in that mode.
// A privileged mode only: from user mode (0x10) there is no way back, so
// user's stack pointer is reached through system mode (0x1f).
void set_stackptr(u_int mode, u_int sp);
u_int get_stackptr(u_int mode);
}
