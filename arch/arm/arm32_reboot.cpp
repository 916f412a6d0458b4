// The end of the system's life: reboot, halt and the crash dump.

#include <machine/armreg.h>
#include <machine/bootconfig.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/intr.h>
#include <machine/pcb.h>
#include <machine/pmap.h>

#include "arch/arm/kcore_dump.h"
#include "sys/mount.h"
#include "sys/clock.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/hook.h"
#include "sys/pmf.h"
#include "sys/systm.h"
#include "uvm/uvm_prot.h"
#include "uvm/uvm_swap.h"

// Takes the machine down: cpu_reboot syncs the disks, writes a crash dump if asked, runs the
// shutdown hooks and ends in docpureset, which does not return. Syncing needs interrupts, so it
// comes first; the dump runs at splhigh, and IRQs are masked just before the reset. The dump path
// shares dumpdev, dumplo and dumpsize: cpu_dumpconf works out the last two, cpu_dump writes the
// header block at dumplo, and dodumpsys puts the memory pages behind it.
void (*cpu_reset_address)(void);

dev_t dumpdev = NODEV;
long dumplo;
int dumpsize;
struct pcb dumppcb;

extern vaddr_t memhook;

namespace {

constexpr int kHowtoPowerdownBit = 0x800;

// Syncs and unmounts the file systems and writes the time back, once.
void bootsync() {
    static bool done;
    if (done) return;
    // Set before the work, so a second cpu_reboot entered while syncing, say from a panic, goes
    // straight on to the dump and the reset.
    done = true;
    // Syncing sleeps, which needs interrupts.
    const uint32_t psr = cpsr_get();
    if ((psr & I32_bit) != 0) {
        cpsr_set_c(psr & ~I32_bit);
        printf("Warning IRQ's disabled during boot()\n");
    }
    // Swap areas may be files: they go before the file systems do.
    if (panicstr == nullptr && swapdev_vp != nullptr) uvm_swap_shutdown(curlwp);
    vfs_shutdown();
    resettodr();
}

[[noreturn]] void docpureset(int howto) {
    if ((howto & RB_POWERDOWN) == RB_POWERDOWN) printf("WARNING: powerdown not supported\r\n");
    if ((howto & RB_HALT) != 0) {
        printf("The operating system has halted.\r\n");
        printf("Please press any key to reboot.\r\n");
        // On the normal path cpu_reboot has masked IRQs by now, so the key has to be read by
        // polling.
        cnpollc(1);
        while (cngetc() == 0) delay(100000);
        cnpollc(0);
    }
    printf("rebooting...\r\n");
    // The reset clears the console chip: let the last line out first.
    cnflush();
    // The hook goes first if one is set; should it return, cpu_reset takes over.
    if (cpu_reset_address != nullptr) cpu_reset_address();
    cpu_reset();
}

}  // namespace

void halt(void) {
    // An interrupt can end the sleep, hence the loop.
    for (;;) cpu_sleep(0);
}

void cpu_reboot(int howto, char*) {
    // Nothing below autoconfiguration can be shut down yet: stop here, so
    // the operator sees the messages.
    if (cold) {
        doshutdownhooks();
        docpureset(howto | RB_HALT);
    }
    boothowto = howto;
    if ((howto & RB_NOSYNC) == 0) bootsync();

    int s = splhigh();
    // A halt request wins over a dump: with both bits set nothing is dumped.
    if ((howto & (RB_HALT | RB_DUMP)) == RB_DUMP) dumpsys();
    splx(s);

    pmf_system_shutdown(boothowto);

    (void)splhigh();
    doshutdownhooks();
    cpsr_set_c(cpsr_get() | I32_bit);
    docpureset(howto);
}

// ---- Crash dumps.

void cpu_dumpconf(void) {
    if (dumpdev == NODEV) return;
    cpu_dump_layout(bdev_size(dumpdev), bootconfig.dramblocks, cpu_dump_mempagecnt(), &dumplo, &dumpsize);
}

int cpu_dumpsize(void) { return cpu_dump_header_blocks(bootconfig.dramblocks); }

// Only the first memory block counts, which matches dodumpsys: it reads from dram[0] alone.
u_int cpu_dump_mempagecnt(void) { return bootconfig.dramblocks == 0 ? 0 : bootconfig.dram[0].pages; }

int cpu_dump(void) {
    if (bdevsw_lookup(dumpdev) == nullptr) return ENXIO;
    alignas(4) static uint8_t blk[KCORE_BLKSIZE];
    if (cpu_dump_header(blk, pmap_kernel_L1_addr(), &bootconfig) != 0) return EINVAL;
    return bdev_dump(dumpdev, dumplo, blk, sizeof blk);
}

void dumpsys(void) {
    register_t r8, r9, r10, r11, r12, sp;
    __asm volatile("mov %0, r8\n\tmov %1, r9\n\tmov %2, r10\n\tmov %3, r11\n\tmov %4, r12\n\tmov %5, sp"
                   : "=r"(r8), "=r"(r9), "=r"(r10), "=r"(r11), "=r"(r12), "=r"(sp));
    dumppcb.pcb_r8 = r8;
    dumppcb.pcb_r9 = r9;
    dumppcb.pcb_r10 = r10;
    dumppcb.pcb_r11 = r11;
    dumppcb.pcb_r12 = r12;
    dumppcb.pcb_sp = sp;
    dodumpsys();
}

void dodumpsys(void) {
    // Dirty lines must reach memory first: the pages are read below through memhook, not through
    // the addresses they were written by.
    cpu_dcache_wbinv_all();
    if (dumpdev == NODEV) return;
    if (dumpsize == 0) cpu_dumpconf();
    const u_int major = devsw_major(dumpdev);
    const u_int minor = cn_minor(dumpdev);
    // An offset of 0 is refused just like a negative one.
    if (dumplo <= 0 || dumpsize == 0) {
        printf("\ndump to dev %u,%u not possible\n", major, minor);
        delay(5000000);
        return;
    }
    printf("\ndumping to dev %u,%u offset %ld\n", major, minor, dumplo);
    if (bdevsw_lookup(dumpdev) == nullptr) return;
    printf("dump ");
    if (bdev_size(dumpdev) == -1) {
        printf("area unavailable\n");
        return;
    }

    // A failed header keeps the loop below from starting, and the switch reports its error.
    int error = cpu_dump();
    const u_int pages = cpu_dump_mempagecnt();
    const paddr_t base = bootconfig.dram[0].address;
    // Block dumplo holds the header, so page i starts at dumplo + 1 + i * KCORE_BLKS_PER_PAGE.
    int64_t blkno = dumplo + 1;
    for (u_int i = 0; error == 0 && i < pages; i++, blkno += KCORE_BLKS_PER_PAGE) {
        // Counts megabytes: 256 pages of 4096 bytes make 1 MB, so page 512 prints 2.
        if (i != 0 && i % 256 == 0) printf("%d ", static_cast<int>(i / 256));
        // memhook is a window of one page: each page is mapped there, written out and unmapped
        // before the next takes its place.
        pmap_kenter_pa(memhook, base + static_cast<paddr_t>(i) * 4096, VM_PROT_READ, 0);
        pmap_update(pmap_kernel());
        error = bdev_dump(dumpdev, blkno, reinterpret_cast<void*>(memhook), 4096);
        pmap_kremove(memhook, 4096);
        pmap_update(pmap_kernel());
    }

    switch (error) {
    case 0: printf("succeeded\n"); break;
    case EINTR: printf("aborted from console\n"); break;
    case EIO: printf("i/o error\n"); break;
    case ENXIO: printf("device bad\n"); break;
    case EFAULT: printf("device not ready\n"); break;
    case EINVAL: printf("area improper\n"); break;
    default: printf("error %d\n", error); break;
    }
    printf("\n\n");
    delay(5000000);
}
