// The DC21285 host bridge ("footbridge"): its interrupt controller, the
// handler queues of its 32 sources, the bridge driver's state, and the
// arithmetic behind them that is worth checking on its own (the pure
// functions at the end build for the host tests too).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/evcnt.h"

struct trapframe;
struct lwp;
struct device;
struct cfdata;

// Registers, 32-bit, at offsets from the control-register window.
#define DC21285_VENDOR_DEVICE 0x000  // vendor ID (low half), device ID (high half)
#define DC21285_PCI_CMD_STAT 0x004
#define DC21285_REVISION 0x008      // low 8 bits
#define DC21285_SDRAM_PCI_BASE 0x018
#define DC21285_SDRAM_MASK 0x100
#define DC21285_SDRAM_OFFSET 0x104
#define DC21285_SA110_CONTROL 0x13c
#define DC21285_IRQ_STATUS 0x180
#define DC21285_IRQ_ENABLE_SET 0x188
#define DC21285_IRQ_ENABLE_CLEAR 0x18c  // reads back the enabled sources
#define DC21285_FIQ_ENABLE_CLEAR 0x28c

#define DC21285_VENDOR_DEC 0x1011
#define DC21285_DEVICE_ID 0x1065
#define DC21285_PCI_STAT_ERRORS 0xf1000000u  // write-one-to-clear
#define DC21285_SA110_CTRL_ERRORS 0x78u      // write-one-to-clear

#define FOOTBRIDGE_NIRQ 32

// Sources the kernel uses.
#define IRQ_SERIAL_RX 2
#define IRQ_SERIAL_TX 3
#define IRQ_TIMER_1 4
#define IRQ_TIMER_2 5
#define IRQ_SERR 23
#define IRQ_SDRAM_PARITY 24
#define IRQ_DATA_PARITY 28
#define IRQ_MASTER_ABORT 29
#define IRQ_TARGET_ABORT 30
#define IRQ_PARITY 31

#define IST_LEVEL 3  // trigger types: 0 none, 1 pulse, 2 edge, 3 level

// One claimed handler.
struct irqhandler {
    struct irqhandler* ih_next;  // the source's list, in claim order
    struct irqhandler** ih_prev;
    int (*ih_func)(void*);       // returns 1 when it handled the interrupt
    void* ih_arg;                // NULL: the handler gets the trap frame
    int ih_ipl;
    int ih_irq;
    const char* ih_name;         // the source's counter carries this name
};

// The queue of one source.  Lists, masks and the controller change only
// with IRQs masked in the CPSR.
struct intrq {
    struct irqhandler* iq_first;
    struct irqhandler** iq_last;  // &ih_next of the tail (or &iq_first)
    struct evcnt iq_ev;
    uint32_t iq_mask;    // sources kept blocked while these handlers run
    uint32_t iq_levels;  // bit set of the handlers' levels
    int iq_ist;
    char iq_name[18];    // "irq %d"
};

extern "C" {
extern struct intrq footbridge_intrq[FOOTBRIDGE_NIRQ];
// Sources enabled in the bridge as far as software knows.
extern volatile uint32_t intr_enabled;

void footbridge_intr_init(void);
void footbridge_intr_evcnt_attach(void);
void footbridge_intr_calculate_masks(void);
// Claims source irq (0-31; anything else panics) at level ipl; NULL after
// "No memory" when no record could be had without sleeping.
void* footbridge_intr_claim(int irq, int ipl, const char* name, int (*func)(void*), void* arg);
void footbridge_intr_disestablish(void* cookie);
// Called by irq_entry with IRQs masked and ci_intr_depth raised.
void footbridge_intr_dispatch(struct trapframe* frame);

// Soft-interrupt hand-off: level is the machine-independent level (bio 0,
// clock 1, serial 2, net 3).
void softint_init_md(struct lwp* l, unsigned level, uintptr_t* machdep);
void softint_trigger(uintptr_t machdep);
// Later: runs the soft-interrupt thread l at interrupt level ipl on top of
// the current thread.
void softint_switch(struct lwp* l, int ipl);
}

// The bridge driver.
struct footbridge_softc {
    struct device* sc_dev;
    uintptr_t sc_ioh;  // virtual base of the register window
    void* sc_serr_ih;
    void* sc_sdram_par_ih;
    void* sc_data_par_ih;
    void* sc_master_abt_ih;
    void* sc_target_abt_ih;
    void* sc_parity_ih;
    // Clock state (dc21285_clock.cpp).
    int sc_clock_count;            // timer 1 reload count
    int sc_clock_ticks_per_256us;  // timer 1 counts per 256 us
    void* sc_clockintr;
    void* sc_statclockintr;
    int sc_statclock_count;        // timer 2 reload count
};

extern struct footbridge_softc* clock_sc;
extern int footbridge_found;
extern int footbridge_intr_report;

int footbridge_match(struct device* parent, struct cfdata* cf, void* aux);
// aux starts with the child's name.
int footbridge_print(void* aux, const char* pnp);
// The bridge error handler; always returns 0.
int footbridge_intr(void* arg);
// The bridge's window onto RAM for PCI masters: RAM at PCI 0x20000000.
void footbridge_pci_ram_window(uint32_t ram_size);
// Moves the CPU's cache-clean region to the bridge's cache-flush window;
// called by the bridge attach on an SA-110.
extern "C" void footbridge_sa110_cc_setup(void);

// ---- Pure arithmetic.

namespace footbridge {

// The identification word (vendor ID low, device ID high) is this
// bridge's: both halves must match, a part of another vendor with the
// same device number (or the reverse) is not this one.
constexpr bool id_ok(uint32_t vendor_device) {
    return (vendor_device & 0xffff) == DC21285_VENDOR_DEC && (vendor_device >> 16) == DC21285_DEVICE_ID;
}

// From each source's level set: the sources blocked at each level (the
// clock level also blocks the device level's, the top level both) and
// each source's mask while its handlers run.
inline void compute_masks(const uint32_t levels[FOOTBRIDGE_NIRQ], const bool has_handlers[FOOTBRIDGE_NIRQ],
                          uint32_t imask[8], uint32_t iq_mask[FOOTBRIDGE_NIRQ]) {
    for (int l = 0; l < 8; l++) {
        uint32_t m = 0;
        for (int n = 0; n < FOOTBRIDGE_NIRQ; n++)
            if (levels[n] & (1u << l)) m |= 1u << n;
        imask[l] = m;
    }
    imask[6] |= imask[5];
    imask[7] |= imask[6];
    for (int n = 0; n < FOOTBRIDGE_NIRQ; n++) {
        uint32_t m = 1u << n;
        if (has_handlers[n])
            for (int l = 0; l < 8; l++)
                if (levels[n] & (1u << l)) m |= imask[l];
        iq_mask[n] = m;
    }
}

// The soft-interrupt bit of a machine-independent level (bio 0 -> 1,
// clock 1 -> 0, serial 2 -> 3, net 3 -> 2): bit b stands for level b + 1.
constexpr unsigned softint_bit(unsigned level) { return (0x2301u >> (4 * level)) & 0xf; }

// Whether irq is a source number.
constexpr bool irq_valid(int irq) { return irq >= 0 && irq < FOOTBRIDGE_NIRQ; }

// The SDRAM mask register for size bytes of RAM: the smallest power of two
// from 512 KiB up (at most 9 doublings) covering it, less one, in the
// register's bits; 0 up to 256 KiB.
constexpr uint32_t sdram_mask(uint32_t size) {
    if (size <= 0x40000) return 0;
    uint32_t p = 0x80000;
    for (int i = 0; i < 9 && p < size; i++) p <<= 1;
    return (p - 1) & 0x0ffc0000u;
}

}  // namespace footbridge
