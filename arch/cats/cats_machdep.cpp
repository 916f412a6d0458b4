// Board start-up of the cats machine: from the loader's hand-off to the
// point where `main` can run.
//
// The block is copied before any field is looked at, and its magic number
// is checked before any other field is used: a block that fails the check
// cannot be trusted, not even its L1 table pointer, so the failure is
// reported through a table of the kernel's own.

#include "arch/cats/cats_machdep.h"

#include <stddef.h>
#include <stdint.h>

#include <machine/bootconfig.h>
#include <machine/cpufunc.h>
#include <machine/db_machdep.h>
#include <machine/isa_machdep.h>
#include <machine/param.h>
#include <machine/pmap.h>
#include <machine/types.h>

#include "arch/cats/bootinfo.h"
#include "arch/cats/dc21285reg.h"
#include "arch/cats/early_cons.h"
#include "arch/cats/fcomvar.h"
#include "dev/ic/comvar.h"
#include "dev/ic/i8042reg.h"
#include "dev/ic/pckbcvar.h"
#include "dev/isa/isavar.h"
#include "arch/cats/footbridge_intr.h"
#include "arch/cats/footbridge_pci.h"
#include "dev/ic/vgavar.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/bus.h"
#include "lib/libkern/libkern.h"
#include "sys/cons.h"
#include "sys/early_cons.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "ufs/ffs/fs.h"
#include "ufs/mfs/mfs_extern.h"
#include "uvm/uvm_prot.h"

struct cats_bootinfo ebsabootinfo;

char bootargs[256];
char* boot_file;
char* boot_args;

u_int dc21285_fclk = 50000000;

struct bootconfig bootconfig;
struct cats_physmem_range cats_physmem[CATS_NPHYSMEM];
int ncats_physmem;

int comcnspeed = 38400;
int comcnmode = 0x4b00;  // 8 data bits, receiver on, hang up on close

// The USB keyboard driver, in the kernels that have it (dev/usb/ukbd.cpp).
int ukbd_cnattach(void) __attribute__((weak));

extern "C" {
// The reset path's L1 table (cpu_reset.S), 16 KiB.
extern uint32_t reset_l1pt[L1_TABLE_SIZE / sizeof(uint32_t)];
// End of the kernel image, zero-initialised data and that table included.
extern char _end[];
}

namespace {

constexpr vaddr_t kKvmBase = 0xf1000000;
constexpr vsize_t kKvmSize = 0x0c000000;
constexpr paddr_t kBootRom = 0x41000000;
// ADD pc, pc, #0x41000000: reached at physical 0 with the MMU off, it
// continues in the boot ROM.
constexpr uint32_t kResetPatch = 0xe28ff441;

// A character that ends the first word of the command line: NUL or space,
// in the one test c & 0xdf == 0.
inline bool ends_word(char c) { return (static_cast<unsigned char>(c) & 0xdf) == 0; }

// For a block that cannot be trusted: switch to the kernel's own table,
// mapping just the kernel image (code, data, stack) and the bridge's
// registers, so that the failure can still be reported.  The image is
// taken to start at physical 0, where this board's RAM begins.
void map_private_console() {
    uint32_t* l1 = reset_l1pt;
    libkern::memset(l1, 0, L1_TABLE_SIZE);
    const vaddr_t image_end = reinterpret_cast<vaddr_t>(_end);
    const uint32_t krw = L1_S_PROTO | L1_S_AP(AP_KRW);
    for (vaddr_t va = KERNEL_BASE; va < image_end; va += L1_S_SIZE)
        l1[L1_IDX(va)] = ((va - KERNEL_BASE) & L1_S_FRAME) | krw | L1_S_B | L1_S_C;
    l1[L1_IDX(DC21285_ARMCSR_VBASE)] = DC21285_ARMCSR_BASE | krw;
    sa1_setttb(static_cast<paddr_t>(reinterpret_cast<vaddr_t>(l1) - KERNEL_BASE), true);
}

[[noreturn]] void reject_block(const char* fmt, uint32_t value) {
    map_private_console();
    early_cons_attach(DC21285_ARMCSR_VBASE);  // the console until consinit
    printf("Sorvik/cats booting ...\n");
    panic(fmt, value);
}

// The free blocks as physical-memory ranges, the part the ISA DMA window
// reaches on its own free list.
void collect_physmem() {
    const struct bootmem_info* bmi = &bootmem_info;
    ncats_physmem = 0;
    for (u_int i = 0; i < bmi->nfree_blocks; i++) {
        const struct bootmem_chunk* b = &bmi->free_blocks[i];
        paddr_t s = 0;
        psize_t n = 0;
        if (!arm32_dma_range_intersect(footbridge_isa_dma_ranges, footbridge_isa_dma_nranges, b->bc_pa, b->bc_size,
                                       &s, &n))
            n = 0;
        // A fourth range can only come from RAM below the image; its pages
        // still reach the VM system, on the ordinary free list.
        if (!bootmem_add_physmem(cats_physmem, &ncats_physmem, CATS_NPHYSMEM, b->bc_pa, b->bc_size, s, n))
            printf("initarm: no room for all ranges of free block %u\n", i);
    }
}

}  // namespace

bool cats_mem_range_usable(uint32_t mem_start, uint32_t mem_end, uint32_t image_size) {
    // The tables, stacks, message buffer and vector page want well under
    // 1 MiB; less than that after the image cannot be a real board.
    constexpr uint32_t kBootRoom = 1u << 20;
    return mem_end > mem_start && mem_end - mem_start >= image_size && mem_end - mem_start - image_size >= kBootRoom;
}

bool cats_fclk_plausible(uint32_t hz) {
    // Unsigned test: 50 MHz to 66 MHz inclusive.
    return hz - 50000000u <= 16000000u;
}

void cats_bootargs_copy(const char* cmdline) {
    size_t n = 0;
    if (cmdline != nullptr)
        while (n < sizeof bootargs - 1 && cmdline[n] != '\0') {
            bootargs[n] = cmdline[n];
            ++n;
        }
    bootargs[n] = '\0';

    boot_file = bootargs;
    char* p = bootargs;
    while (!ends_word(*p)) ++p;
    if (*p != '\0') {
        *p++ = '\0';
        while (*p != '\0' && ends_word(*p)) ++p;
    }
    boot_args = p;
}

cats_console cats_console_choice(const char* value) {
    const char* v = value != nullptr ? value : "vga";
    if (libkern::strncmp(v, "fcom", 4) == 0 || libkern::strncmp(v, "diag", 4) == 0) return cats_console::fcom;
    if (libkern::strncmp(v, "vga", 3) == 0) return cats_console::vga;
    if (libkern::strncmp(v, "com", 3) == 0) return cats_console::com;
    return cats_console::fcom;
}

namespace {

// Whether bus 0 holds a VGA-compatible function with its I/O and memory
// decoding on, and a VGA answers behind it.  Without one, touching the
// legacy memory window would be a master abort.
bool cats_vga_present() {
    pci_chipset_handle pc = &footbridge_pci_chipset;
    for (int dev = 0; dev < FOOTBRIDGE_PCI_MAXDEVS; dev++) {
        for (int fn = 0; fn < 8; fn++) {
            const pcitag_t tag = pci_make_tag(pc, 0, dev, fn);
            const pcireg_t id = pci_conf_read(pc, tag, PCI_ID_REG);
            if (PCI_VENDOR(id) == 0xffff || PCI_VENDOR(id) == 0) {
                if (fn == 0) break;
                continue;
            }
            const pcireg_t cls = pci_conf_read(pc, tag, PCI_CLASS_REG);
            const pcireg_t csr = pci_conf_read(pc, tag, PCI_COMMAND_STATUS_REG);
            const bool vga = (PCI_CLASS(cls) == PCI_CLASS_DISPLAY && PCI_SUBCLASS(cls) == 0) ||
                             (PCI_CLASS(cls) == 0 && PCI_SUBCLASS(cls) == 1);
            constexpr pcireg_t decode = PCI_COMMAND_IO_ENABLE | PCI_COMMAND_MEM_ENABLE;
            if (vga && (csr & decode) == decode)
                return vga_common_probe(&footbridge_pci_io_bs_tag, &footbridge_pci_mem_bs_tag) != 0;
            // One function unless the header says more.
            if (fn == 0 && (pci_conf_read(pc, tag, PCI_BHLC_REG) & 0x00800000u) == 0) break;
        }
    }
    return false;
}

}  // namespace

void consinit(void) {
    static bool done;
    if (done) return;
    done = true;

    char* value = nullptr;
    if (boot_args == nullptr || !get_bootconf_option(boot_args, "console", BOOTOPT_TYPE_STRING, &value))
        value = nullptr;
    switch (cats_console_choice(value)) {
    case cats_console::fcom:
        fcomcnattach(DC21285_ARMCSR_VBASE, comcnspeed, comcnmode);
        break;
    case cats_console::vga:
    {
        // The display console with the PC keyboard as its input.  Without
        // a VGA, or when no display console took the console over, the
        // host-bridge serial port serves.  A keyboard controller that does
        // not answer leaves the display without input, not the boot stuck.
        const struct consdev* before = cn_tab;
        if (cats_vga_present() && vga_cnattach(&footbridge_pci_io_bs_tag, &footbridge_pci_mem_bs_tag, -1, 0) == 0 &&
            cn_tab != before) {
            // Without a PC keyboard the first USB keyboard to attach is
            // the console keyboard.
            if (pckbc_cnattach(&isa_io_bs_tag, I8042_DATA_PORT, I8042_CMD_OFFSET, PCKBPORT_KBD_SLOT, 0) != 0 &&
                ukbd_cnattach != nullptr)
                (void)ukbd_cnattach();
            break;
        }
        fcomcnattach(DC21285_ARMCSR_VBASE, comcnspeed, comcnmode);
        break;
    }
    case cats_console::com:
        // A port that cannot be had leaves the host-bridge one, not silence.
        if (comcnattach(&isa_io_bs_tag, 0x3f8, comcnspeed, COM_FREQ, COM_TYPE_NORMAL,
                        static_cast<tcflag_t>(comcnmode)) != 0)
            fcomcnattach(DC21285_ARMCSR_VBASE, comcnspeed, comcnmode);
        break;
    }
}

// The miniroot a kernel variant links in (ufs/mfs/mfs_miniroot.S): absent
// from the other kernels.
extern "C" {
extern uint8_t mfs_miniroot_start[] __attribute__((weak));
extern uint8_t mfs_miniroot_end[] __attribute__((weak));
}

namespace {

// A kernel carrying a miniroot mounts it as the root, served from memory.
void cats_miniroot_init() {
    if (mfs_miniroot_start == nullptr || mfs_miniroot_end == nullptr) return;
    const auto len = static_cast<size_t>(mfs_miniroot_end - mfs_miniroot_start);
    // The superblock is read at 8192 before anything else is known.
    if (len < SBLOCK_UFS1 + SBLOCKSIZE) return;
    if (mfs_initminiroot(mfs_miniroot_start) == 0) return;
    // The copies stop at what was linked, whatever the superblock claims.
    if (static_cast<size_t>(mfs_rootsize) > len) mfs_rootsize = static_cast<int32_t>(len);
    mountroot = mfs_mountroot;
}

}  // namespace

vaddr_t initarm(void* arg) {
    set_cpufuncs();

    libkern::memcpy(&ebsabootinfo, arg, sizeof ebsabootinfo);
    if (!cats_bootinfo_magic_ok(ebsabootinfo.bi_magic))
        reject_block("Incompatible magic number %#x passed in boot args", ebsabootinfo.bi_magic);
    // A table pointer that cannot be a table would have the device map
    // written through an arbitrary address.
    const uint32_t l1pt = ebsabootinfo.bi_l1pt;
    if (l1pt == 0 || (l1pt & (L1_TABLE_SIZE - 1)) != 0)
        reject_block("initarm: unusable L1 table %#x passed in boot args", l1pt);
    // RAM bounds past the real memory would have the boot allocator hand
    // out memory that is not there.
    if (!cats_mem_range_usable(ebsabootinfo.bi_mem_start, ebsabootinfo.bi_mem_end,
                               static_cast<uint32_t>(reinterpret_cast<vaddr_t>(_end) - KERNEL_BASE)))
        reject_block("initarm: unusable memory end %#x passed in boot args", ebsabootinfo.bi_mem_end);
    if (cats_fclk_plausible(ebsabootinfo.bi_fclk)) dc21285_fclk = ebsabootinfo.bi_fclk;

    bootconfig.dram[0].address = ebsabootinfo.bi_mem_start;
    bootconfig.dram[0].pages = (ebsabootinfo.bi_mem_end - ebsabootinfo.bi_mem_start) / PAGE_SIZE;
    bootconfig.dramblocks = 1;

    // The device windows in the loader's table, before the kernel has its
    // own: the console is the first to need them.
    pmap_devmap_bootstrap(l1pt, cats_devmap);
    cpu_tlb_flushID();
    early_cons_attach(DC21285_ARMCSR_VBASE);  // the console until consinit
    printf("Sorvik/cats booting ...\n");

    boothowto = 0;
    cats_bootargs_copy(reinterpret_cast<const char*>(ebsabootinfo.bi_args));
    printf("bootfile: %s\n", bootargs);
    printf("bootargs: %s\n", boot_args);
    parse_mi_bootargs(boot_args);
    cats_miniroot_init();

    const paddr_t mem_start = ebsabootinfo.bi_mem_start;
    arm32_bootmem_init(mem_start, ebsabootinfo.bi_mem_end - mem_start, mem_start);
    arm32_kernel_vm_init(kKvmBase, 0, 0, cats_devmap, false);

    printf("init subsystems: patch ");
    volatile uint32_t* first = reinterpret_cast<volatile uint32_t*>(KERNEL_BASE);
    *first = kResetPatch;
    // Fetched from memory with the MMU and caches off.
    cpu_dcache_wb_range(KERNEL_BASE, sizeof(uint32_t));
    cpu_icache_sync_range(KERNEL_BASE, sizeof(uint32_t));

    isa_footbridge_init(0xfd200000, 0xfd400000);
    footbridge_pci_bs_tag_init();
    printf("busses done.\n");

    if (ebsabootinfo.bi_argpage_va != vector_page)
        pmap_map_entry(kernel_l1pt.bc_va, ebsabootinfo.bi_argpage_va, ebsabootinfo.bi_argpage_pa,
                       VM_PROT_READ | VM_PROT_WRITE, PTE_CACHE);

    printf("Doing freeblocks: %d\n", (int)bootmem_info.nfree_blocks);
    collect_physmem();

    cpu_reset_address_paddr = kBootRom;
    const vaddr_t sp = initarm_common(kKvmBase, kKvmSize, cats_physmem, ncats_physmem);

    printf("init subsystems: irq ");
    footbridge_intr_init();
    printf("done.\n");

    db_machine_init();
    if (boothowto & 0x40) cpu_Debugger();
    consinit();
    return sp;
}
