// The board-independent part of the early machine set-up: the free blocks
// of RAM, the kernel's own page tables and stacks, the exception vectors,
// the mode stacks and the hand-over of physical memory to the VM system.

#include <machine/bootconfig.h>

#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/db_machdep.h>
#include <machine/frame.h>
#include <machine/intr.h>
#include <machine/isa_machdep.h>
#include <machine/param.h>
#include <machine/pcb.h>
#include <machine/pmap.h>
#include <machine/undefined.h>

#include "arch/arm/exception_standin.h"
#include "dev/pci/pcivar.h"
#include "lib/libkern/format.h"
#include "lib/libkern/libkern.h"
#include "sys/device.h"
#include "sys/ilist.h"
#include "sys/lwp.h"
#include "sys/msgbuf.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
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

// The loader passes no symbol table, so the image carries its own: the
// linker reserves .kernel_symtab and tools/kernel-symtab.py writes the
// linked image's symbols into it as a small ELF image (no address moves).
// An image linked without that step has the reserved zeros there and
// boots without symbols, as with a loader that passes none.
extern "C" char kernel_symtab_image[], kernel_symtab_image_end[];

static void kernel_symtab_handover() {
    char* const start = kernel_symtab_image;
    if (libkern::memcmp(start, "\x7f" "ELF", 4) != 0) {
        ddb_init(0, nullptr, nullptr);
        return;
    }
    ddb_init(static_cast<int>(kernel_symtab_image_end - start), start, kernel_symtab_image_end);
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
    kernel_symtab_handover();
    if (boothowto & 0x40) cpu_Debugger();

    return kernelstack.bc_va + 2 * PAGE_SIZE;
}

// ---- Autoconfiguration.

void cpu_configure(void) {
    footbridge_intr_evcnt_attach();
    isa_intr_init();
    (void)config_rootfound("mainbus", nullptr);
    // Every interrupt deferred since the bridge's set-up may now be taken.
    splx(SPL_NONE);
}

// The IDE function of the board's south bridge (bus 0, device 16) must be
// driven in compatibility mode.
void device_register(device_t dev, void* aux) {
    device_t parent = device_parent(dev);
    if (parent == nullptr || !device_is_a(parent, "pci")) return;
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    if (pa->pai_bus != 0 || pa->pai_device != 16 || pa->pai_function != 0) return;
    if (!prop_dictionary_set_bool(device_properties(dev), "ali1543-ide-force-compat-mode", true))
        kern::printf("WARNING: unable to set ali1543-ide-force-compat-mode property for %s\n", device_xname(dev));
}

void device_register_post_config(device_t, void*) {}

// ---- Machine start-up: main's step after the allocators.

// The booted kernel's file name; nothing on this board sets it.
const char* booted_kernel;

namespace {

constexpr vsize_t kPhysMapSize = 0x12c000;  // raw-I/O windows
constexpr size_t kMsgbufSize = 2 * PAGE_SIZE;

void print_memory(const char* what, uint64_t bytes) {
    char pbuf[9];
    (void)format_bytes(pbuf, sizeof pbuf, bytes);
    printf("%s memory = %s\n", what, pbuf);
}

}  // namespace

void cpu_startup(void) {
    // The caches and write buffer go on here, with the options of the
    // command line.
    cpu_setup(boot_args);

    // Writable while the exception set-up installed the vectors.
    vector_page_setprot(VM_PROT_READ);
    pmap_postinit();

    paddr_t pa;
    if (!pmap_extract(pmap_kernel(), msgbufaddr, &pa)) {
        for (size_t off = 0; off < kMsgbufSize; off += PAGE_SIZE)
            pmap_kenter_pa(msgbufaddr + off, msgbufphys + off, VM_PROT_READ | VM_PROT_WRITE, 0);
        pmap_update(pmap_kernel());
    }
    initmsgbuf(reinterpret_cast<void*>(msgbufaddr), kMsgbufSize);

    printf("%s%s", copyright, version);
    print_memory("total", static_cast<uint64_t>(physmem) * PAGE_SIZE);

    // Raw I/O's windows: a submap of the kernel map, once the VM system's
    // start-up has made one (until then vmapbuf has none to draw from).
    if (kernel_map != nullptr) {
        vaddr_t minaddr = 0, maxaddr = 0;
        phys_map = uvm_km_suballoc(kernel_map, &minaddr, &maxaddr, kPhysMapSize, 0, false, nullptr);
    }

    print_memory("avail", static_cast<uint64_t>(uvmexp.free) * PAGE_SIZE);

    // Thread 0 enters user space (as process 1's parent) with its frame at
    // the top of its u-area.
    const vaddr_t uarea = uvm_lwp_getuarea(&lwp0);
    lwp_getpcb(&lwp0)->pcb_sp = uarea + USPACE;
    lwp0.l_md.md_tf = reinterpret_cast<struct trapframe*>(uarea + USPACE - sizeof(struct trapframe));
}

int mm_md_physacc(paddr_t pa, int) {
    return pa >= static_cast<paddr_t>(physmem) * PAGE_SIZE ? EFAULT : 0;
}

// ---- The machdep sysctl nodes.

namespace {

int sysctl_string(SYSCTLFN_ARGS, const char* value) {
    struct sysctlnode node = *rnode;
    node.sysctl_data = const_cast<char*>(value);
    node.sysctl_size = strlen(value) + 1;
    return sysctl_lookup(SYSCTLFN_CALL(&node));
}

int sysctl_machdep_booted_kernel(SYSCTLFN_ARGS) {
    if (booted_kernel == nullptr || booted_kernel[0] == '\0') return EOPNOTSUPP;
    return sysctl_string(SYSCTLFN_CALL(rnode), booted_kernel);
}

int sysctl_machdep_cpu_arch(SYSCTLFN_ARGS) { return sysctl_string(SYSCTLFN_CALL(rnode), cpu_arch); }

// The boot line after the kernel's name, as the console showed it: init
// takes the words meant for it (an interface's address) from here.
int sysctl_machdep_bootargs(SYSCTLFN_ARGS) {
    return sysctl_string(SYSCTLFN_CALL(rnode), boot_args != nullptr ? boot_args : "");
}

int sysctl_machdep_powersave(SYSCTLFN_ARGS) {
    int value = cpu_do_powersave;
    struct sysctlnode node = *rnode;
    node.sysctl_data = &value;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr) return error;
    if (value != 0 && value != 1) return EINVAL;
    cpu_do_powersave = value;
    return 0;
}

// The feature words of later processors: all 0 on the SA-110.
int cpu_fpu_present, cpu_hwdiv_present, cpu_neon_present;
int cpu_simd_present, cpu_simdex_present, cpu_synchprim_present;
uint32_t cpu_instruction_set_attributes[6];
uint32_t cpu_memory_model_features[4];
uint32_t cpu_processor_features[2];
uint32_t cpu_media_and_vfp_features[2];

}  // namespace

SYSCTL_SETUP(sysctl_machdep_setup, "machdep") {
    constexpr int kMachdep = 7;
    constexpr u_int P = SYSCTL_F_PERMANENT;
    auto node = [clog](u_int flags, int type, const char* name, sysctlfn fn, uint64_t qv, void* data,
                       size_t size, int num) {
        (void)sysctl_createv(clog, 0, nullptr, nullptr, P | flags, type, name, nullptr, fn, qv, data, size,
                             kMachdep, num, SYSCTL_PATH_END);
    };
    node(SYSCTL_F_READWRITE, SYSCTL_T_INT, "debug", nullptr, 0, &kernel_debug, sizeof kernel_debug, 1);
    node(0, SYSCTL_T_STRING, "booted_kernel", sysctl_machdep_booted_kernel, 0, nullptr, 0, 3);
    node(0, SYSCTL_T_STRING, "cpu_arch", sysctl_machdep_cpu_arch, 0, nullptr, 0, SYSCTL_OP_CREATE);
    node(0, SYSCTL_T_STRING, "bootargs", sysctl_machdep_bootargs, 0, nullptr, 0, SYSCTL_OP_CREATE);
    // Writable only where the CPU has a sleep operation.
    const bool can_sleep = cpufuncs.cf_sleep != reinterpret_cast<void (*)(int)>(cpufunc_nullop);
    node(can_sleep ? SYSCTL_F_READWRITE : 0, SYSCTL_T_INT, "powersave", sysctl_machdep_powersave, 0, nullptr,
         sizeof(int), 5);
    node(SYSCTL_F_IMMEDIATE, SYSCTL_T_INT, "cpu_id", nullptr, curcpu()->ci_arm_cpuid, nullptr, 0,
         SYSCTL_OP_CREATE);
    const struct {
        const char* name;
        int* v;
    } ints[] = {{"fpu_present", &cpu_fpu_present},     {"hwdiv_present", &cpu_hwdiv_present},
                {"neon_present", &cpu_neon_present},   {"simd_present", &cpu_simd_present},
                {"simdex_present", &cpu_simdex_present}, {"synchprim_present", &cpu_synchprim_present}};
    for (const auto& i : ints) node(0, SYSCTL_T_INT, i.name, nullptr, 0, i.v, sizeof(int), SYSCTL_OP_CREATE);
    node(0, SYSCTL_T_STRUCT, "id_isar", nullptr, 0, cpu_instruction_set_attributes,
         sizeof cpu_instruction_set_attributes, SYSCTL_OP_CREATE);
    node(0, SYSCTL_T_STRUCT, "id_mmfr", nullptr, 0, cpu_memory_model_features, sizeof cpu_memory_model_features,
         SYSCTL_OP_CREATE);
    node(0, SYSCTL_T_STRUCT, "id_pfr", nullptr, 0, cpu_processor_features, sizeof cpu_processor_features,
         SYSCTL_OP_CREATE);
    node(0, SYSCTL_T_STRUCT, "id_mvfr", nullptr, 0, cpu_media_and_vfp_features, sizeof cpu_media_and_vfp_features,
         SYSCTL_OP_CREATE);
    node(SYSCTL_F_READWRITE, SYSCTL_T_INT, "printfataltraps", nullptr, 0, &cpu_printfataltraps,
         sizeof cpu_printfataltraps, SYSCTL_OP_CREATE);
}
