// The board-independent part of the early machine set-up: the free blocks
// of RAM, the kernel's own page tables and stacks, the exception vectors,
// the mode stacks and the hand-over of physical memory to the VM system.

#include <machine/bootconfig.h>

#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/intr.h>
#include <machine/param.h>
#include <machine/pmap.h>
#include <machine/undefined.h>

#include "arch/arm/ddb_standin.h"
#include "lib/libkern/libkern.h"
#include "sys/device.h"
#include "sys/ilist.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_prot.h"

int physmem;
paddr_t physical_start, physical_end;
paddr_t msgbufphys;

struct bootmem_chunk abtstack, fiqstack, irqstack, undstack, idlestack, kernelstack;

extern "C" {
// Linker symbols: end of the text and of the whole image.
extern char etext[];
extern char _end[];
}

namespace {

constexpr int kRW = VM_PROT_READ | VM_PROT_WRITE;
// Processor modes with stacks of their own (the program status's mode
// field).  (The register header's table macros collide with the pmap's.)
constexpr u_int kFiqMode = 0x11, kIrqMode = 0x12, kAbortMode = 0x17, kUndefinedMode = 0x1b;
constexpr vaddr_t kL2Span = 4u << 20;  // address space of one page of L2 tables
constexpr u_int kKvmL2Pages = 8;       // 32 MiB of kernel VM with tables at boot

inline paddr_t round_page(paddr_t a) { return (a + PAGE_MASK) & ~(paddr_t)PAGE_MASK; }

// Physical address of an image address.
inline paddr_t image_pa(const void* p) {
    return (paddr_t)((vaddr_t)p - KERNEL_BASE) + bootmem_info.kernel_start;
}

void physload_piece(paddr_t start, paddr_t end, int free_list) {
    uvm_page_physload(start, end, start, end, free_list);
}

}  // namespace

void arm32_bootmem_init(paddr_t mem_start, psize_t mem_size, paddr_t kernel_start) {
    struct bootmem_info* bmi = &bootmem_info;
    const vaddr_t image_end_va = round_page((vaddr_t)_end);
    bmi->mem_start = mem_start;
    bmi->kernel_start = kernel_start;
    bmi->kernel_end = image_end_va - KERNEL_BASE + mem_start;
    bmi->mem_end = mem_start + mem_size;
    physmem = (int)(mem_size / PAGE_SIZE);
    physical_start = mem_start;
    physical_end = bmi->mem_end;

    bmi->nfree_blocks = 0;
    bmi->free_pages = 0;
    struct bootmem_chunk* b = &bmi->free_blocks[bmi->nfree_blocks++];
    *b = {};
    b->bc_pa = bmi->kernel_end;
    b->bc_va = image_end_va;
    b->bc_size = bmi->mem_end - bmi->kernel_end;
    bmi->free_pages += (u_int)(b->bc_size / PAGE_SIZE);
    if (mem_start < kernel_start) {
        b = &bmi->free_blocks[bmi->nfree_blocks++];
        *b = {};
        b->bc_pa = mem_start;
        b->bc_va = KERNEL_BASE;
        b->bc_size = kernel_start - mem_start;
        bmi->free_pages += (u_int)(b->bc_size / PAGE_SIZE);
    }
    bmi->free_chunks = nullptr;
    bmi->chunks = nullptr;
}

// This board has no I/O window of its own (io_base 0) and maps only what
// it allocated (map_all_memory false).
void arm32_kernel_vm_init(vaddr_t kvm_base, vaddr_t vectors, vaddr_t io_base, const struct pmap_devmap* devmap,
                          bool map_all_memory) {
    struct bootmem_info* bmi = &bootmem_info;
    const struct arm32_kernel_vm_sizes sz = arm32_kernel_vm_size(bmi->kernel_start, bmi->kernel_end);
    if (sz.l + kKvmL2Pages > BOOTMEM_NL2PTS)
        panic("%s: image needs %u L2 table pages", "arm32_kernel_vm_init", sz.l);

    // One record per allocation below; they are dead once the tables are
    // built, so they live on this stack.
    const u_int nrecords = sz.l + 19;
    struct bootmem_chunk* records =
        static_cast<struct bootmem_chunk*>(__builtin_alloca(nrecords * sizeof(struct bootmem_chunk)));
    islist<&bootmem_chunk::bc_link> spare(bmi->free_chunks);
    spare.init();
    for (u_int i = 0; i < nrecords; i++) {
        records[i] = {};
        spare.insert_head(&records[i]);
    }
    kernel_l1pt = {};

    valloc_pages(&bmi->vector_l2pt, 1, kRW, PTE_PAGETABLE, true);
    add_pages(&bmi->vector_l2pt);
    for (u_int i = 0; i < sz.l + kKvmL2Pages; i++) {
        valloc_pages(&bmi->l2pts[i], 1, kRW, PTE_PAGETABLE, true);
        add_pages(&bmi->l2pts[i]);
    }

    struct {
        struct bootmem_chunk* c;
        u_int pages;
    } const stacks[] = {
        {&abtstack, 1}, {&fiqstack, 1}, {&irqstack, 1}, {&undstack, 1}, {&idlestack, 2}, {&kernelstack, 2},
    };
    for (const auto& s : stacks) {
        valloc_pages(s.c, s.pages, kRW, PTE_CACHE, true);
        add_pages(s.c);
    }
    // Not zeroed: a warm reboot keeps the previous boot's messages.
    struct bootmem_chunk msgbuf;
    valloc_pages(&msgbuf, 2, kRW, PTE_CACHE, false);
    add_pages(&msgbuf);
    msgbufphys = msgbuf.bc_pa;
    msgbufaddr = msgbuf.bc_va;
    // Mapped at the vector address only: a second, cached alias of the
    // page would not stay coherent in a virtually indexed cache.
    valloc_pages(&systempage, 1, kRW, PTE_CACHE, true);
    systempage.bc_va = vectors;

    if (kernel_l1pt.bc_va == 0 && (kernel_l1pt.bc_pa == 0 || (kernel_l1pt.bc_pa & (L1_TABLE_SIZE - 1)) != 0))
        panic("%s: Failed to allocate or align the kernel page directory", "arm32_kernel_vm_init");

    const vaddr_t l1 = kernel_l1pt.bc_va;
    pmap_link_l2pt(l1, vectors & ~(vaddr_t)(kL2Span - 1), &bmi->vector_l2pt);
    const vaddr_t kseg = (KERNEL_BASE + (bmi->kernel_start - bmi->mem_start)) & ~(vaddr_t)(kL2Span - 1);
    for (u_int i = 0; i < sz.l; i++) pmap_link_l2pt(l1, kseg + i * kL2Span, &bmi->l2pts[i]);
    for (u_int i = 0; i < kKvmL2Pages; i++) pmap_link_l2pt(l1, kvm_base + i * kL2Span, &bmi->l2pts[sz.l + i]);
    pmap_curmaxkvaddr = kvm_base + kKvmL2Pages * kL2Span;

    // The image: text, then data up to the end of the zero-initialised
    // data.  Text stays writable: start-up patches its first word.
    paddr_t text_end = round_page(image_pa(etext));
    if (text_end < bmi->kernel_start || text_end > bmi->kernel_end) text_end = bmi->kernel_end;
    struct bootmem_chunk text = {};
    text.bc_pa = bmi->kernel_start;
    text.bc_va = KERNEL_BASE + (bmi->kernel_start - bmi->mem_start);
    text.bc_size = text_end - bmi->kernel_start;
    text.bc_prot = kRW;
    text.bc_cache = PTE_CACHE;
    add_pages(&text);
    struct bootmem_chunk data = text;
    data.bc_pa = text_end;
    data.bc_va = text.bc_va + text.bc_size;
    data.bc_size = bmi->kernel_end - text_end;
    add_pages(&data);

    for (const struct bootmem_chunk* c : islist<&bootmem_chunk::bc_link>(bmi->chunks))
        pmap_map_chunk(l1, c->bc_va, c->bc_pa, c->bc_size, c->bc_prot, c->bc_cache);
    pmap_map_entry(l1, vectors, systempage.bc_pa, kRW, PTE_CACHE);
    pmap_devmap_bootstrap(l1, devmap);

    cpu_domains(1);  // domain 0: client
    cpu_idcache_wbinv_all();
    cpu_setttb(kernel_l1pt.bc_pa, true);
    cpu_domains(1);
    cpu_tlb_flushID();
}

void arm32_vector_init(vaddr_t va, int which) {
    volatile uint32_t* vec = reinterpret_cast<volatile uint32_t*>(va);
    // Each vector loads the pc from 0x11c bytes after itself.
    constexpr u_int kLiteral = 0x11c / sizeof(uint32_t);
    for (u_int i = 0; i < 8; i++) {
        if ((which & (1u << i)) == 0) continue;
        vec[i] = page0[i];
        vec[i + kLiteral] = page0_data[i];
    }
    cpu_icache_sync_range(va, 64);
    vector_page = va;
    // High vectors: the control register's vector-relocation bit.
    if (va == 0xffff0000) cpufuncs.cf_control(0x2000, 0x2000);
}

vaddr_t initarm_common(vaddr_t kvm_base, vsize_t kvm_size, const struct cats_physmem_range* ranges, int nranges) {
    uvm_lwp_setuarea(&lwp0, kernelstack.bc_va);
    arm32_vector_init(systempage.bc_va, ARM_VEC_ALL);

    set_stackptr(kFiqMode, fiqstack.bc_va + PAGE_SIZE);
    set_stackptr(kIrqMode, irqstack.bc_va + PAGE_SIZE);
    set_stackptr(kAbortMode, abtstack.bc_va + PAGE_SIZE);
    set_stackptr(kUndefinedMode, undstack.bc_va + PAGE_SIZE);

    curcpu()->ci_undefsave[2] = (register_t)(uintptr_t)&undefinedinstruction_bounce;
    data_abort_handler_address = data_abort_handler;
    prefetch_abort_handler_address = prefetch_abort_handler;
    undefined_init();
    uvm_setpagesize();

    const struct bootmem_info* bmi = &bootmem_info;
    for (u_int i = 0; i < bmi->nfree_blocks; i++) {
        const struct bootmem_chunk* b = &bmi->free_blocks[i];
        bootmem_physload_pieces(b->bc_pa / PAGE_SIZE, b->bc_size / PAGE_SIZE, ranges, nranges, physload_piece);
    }

    pmap_bootstrap(kvm_base, kvm_base + kvm_size);

    db_machine_init();
    ddb_init(0, nullptr, nullptr);
    if (boothowto & 0x40) cpu_Debugger();

    return kernelstack.bc_va + 2 * PAGE_SIZE;
}

// ---- Autoconfiguration.

void cpu_configure(void) {
    footbridge_intr_evcnt_attach();
    // The ISA interrupt controller's set-up (isa_intr_init) comes with the
    // ISA glue.
    (void)config_rootfound("mainbus", nullptr);
    // Every interrupt deferred since the bridge's set-up may now be taken.
    splx(SPL_NONE);
}

// The PCI bus's IDE-compatibility property comes with the PCI bus.
void device_register(device_t, void*) {}

void device_register_post_config(device_t, void*) {}
