// The board's ISA glue: the two cascaded i8259A controllers behind the
// host bridge's source 10, their edge/level control registers, the ISA
// bus-space tags over the PCI I/O and memory windows, and the DMA range
// ISA masters can reach.
//
// The controllers run with automatic end of interrupt, so nothing here
// ever sends one; the vector comes from the host bridge's
// interrupt-acknowledge window.  Handler lists and masks change only with
// IRQs masked in the CPSR; the handlers all run at SPL_VM, the level of
// source 10.

#include <stdint.h>

#include <machine/armreg.h>
#include <machine/bootconfig.h>
#include <machine/intr.h>
#include <machine/isa_machdep.h>

#include "arch/cats/footbridge_intr.h"
#include "arch/cats/isa_machdep_internal.h"
#include "dev/isa/isavar.h"
#include "lib/libkern/libkern.h"
#include "sys/evcnt.h"
#include "sys/ilist.h"
#include "sys/malloc.h"
#include "sys/systm.h"


struct intrq isa_intrq[16];
// A word read there is the acknowledge cycle.
volatile uint32_t* isa_iack_window = reinterpret_cast<volatile uint32_t*>(0xfd300000);
uint32_t imen;
struct isa_chipset isa_chipset_tag;

struct arm32_dma_range machdep_isa_dma_ranges[1];
struct arm32_dma_range* footbridge_isa_dma_ranges;
int footbridge_isa_dma_nranges;

struct arm32_bus_dma_tag isa_bus_dma_tag = {
    .dt_ranges = nullptr,
    .dt_nranges = 0,
    .dt_cookie = nullptr,
    _BUS_DMAMAP_FUNCS,
    _BUS_DMAMEM_FUNCS,
    _BUS_DMATAG_FUNCS,
    .dt_refs = 0,
    .dt_may_bounce = nullptr,
};

namespace {

constexpr int kIcuSource = 10;  // the controllers' output at the host bridge

constexpr bus_size_t IO_ICU1 = 0x20;
constexpr bus_size_t IO_ICU2 = 0xa0;
constexpr bus_size_t IO_ELCR1 = 0x4d0;
constexpr bus_size_t IO_ELCR2 = 0x4d1;
constexpr int IRQ_SLAVE = 2;
constexpr int ICU_OFFSET = 0x20;  // vector of IRQ 0

// The ISA I/O window's base; the controllers are reached through it.
inline bus_space_handle_t ioh() { return (bus_space_handle_t)isa_io_bs_tag.bs_cookie; }
inline void outb(bus_size_t port, uint8_t v) { bus_space_write_1(&isa_io_bs_tag, ioh(), port, v); }
inline uint8_t inb(bus_size_t port) { return bus_space_read_1(&isa_io_bs_tag, ioh(), port); }

using handler_queue = itailq<&irqhandler::ih_next, &irqhandler::ih_prev>;
inline handler_queue handlers_of(struct intrq* iq) { return handler_queue(iq->iq_first, iq->iq_last); }

// The handler the dispatch loop calls next, so that a handler may remove
// any handler of its IRQ, itself or the next one included.  The loop does
// not nest: source 10 stays off in the bridge while it runs.  Changed only
// with IRQs masked.
struct irqhandler* dispatch_next;

// IRQs masked in the CPSR for the guard's lifetime.
class IrqMask {
public:
    IrqMask() : saved_(cpsr_get()) { cpsr_set_c(saved_ | I32_bit); }
    ~IrqMask() { cpsr_set_c((cpsr_get() & ~I32_bit) | (saved_ & I32_bit)); }
    IrqMask(const IrqMask&) = delete;
    IrqMask& operator=(const IrqMask&) = delete;

private:
    uint32_t saved_;
};

// The IRQs with handlers, plus the cascade input when any slave IRQ has
// one; the rest are masked.  IRQs are masked by the caller.
void intr_calculatemasks() {
    uint32_t irqs = 0;
    for (int irq = 0; irq < 16; irq++)
        if (!handlers_of(&isa_intrq[irq]).empty()) irqs |= 1u << irq;
    if (irqs & 0xff00) irqs |= 1u << IRQ_SLAVE;
    imen = ~irqs & 0xffff;
    outb(IO_ICU1 + 1, (uint8_t)imen);
    outb(IO_ICU2 + 1, (uint8_t)(imen >> 8));
}

}  // namespace

struct bus_space isa_io_bs_tag;
struct bus_space isa_mem_bs_tag;

// Both windows are plain virtual space behind the host bridge: its
// register tag (handle = cookie + address, no user mappings), which ISA
// drivers use also for byte regions.
void isa_io_init(vaddr_t iobase, vaddr_t membase) {
    const struct {
        struct bus_space* tag;
        vaddr_t base;
    } windows[] = {{&isa_io_bs_tag, iobase}, {&isa_mem_bs_tag, membase}};
    for (const auto& w : windows) {
        *w.tag = footbridge_bs_tag;
        w.tag->bs_cookie = reinterpret_cast<void*>(w.base);
        w.tag->bs_rr_1 = generic_bs_rr_1;
        w.tag->bs_wr_1 = generic_bs_wr_1;
    }
}

void isa_footbridge_init(u_int iobase, u_int membase) {
    machdep_isa_dma_ranges[0].rng_phys = bootconfig.dram[0].address;
    machdep_isa_dma_ranges[0].rng_bus = bootconfig.dram[0].address;
    machdep_isa_dma_ranges[0].rng_len = 0x1000000;
    machdep_isa_dma_ranges[0].rng_flags = 0;
    footbridge_isa_dma_ranges = machdep_isa_dma_ranges;
    footbridge_isa_dma_nranges = 1;
    isa_io_init(iobase, membase);
}

void isa_icu_program(void) {
    // Cascade with a fourth word, vectors from 0x20, slave on input 2,
    // 8086 mode with automatic EOI, all masked, special mask mode, status
    // reads give the request register.
    outb(IO_ICU1, 0x11);
    outb(IO_ICU1 + 1, ICU_OFFSET);
    outb(IO_ICU1 + 1, 1u << IRQ_SLAVE);
    outb(IO_ICU1 + 1, 0x03);
    outb(IO_ICU1 + 1, 0xff);
    outb(IO_ICU1, 0x68);
    outb(IO_ICU1, 0x0a);
    outb(IO_ICU2, 0x11);
    outb(IO_ICU2 + 1, ICU_OFFSET + 8);
    outb(IO_ICU2 + 1, IRQ_SLAVE);
    outb(IO_ICU2 + 1, 0x03);
    outb(IO_ICU2 + 1, 0xff);
    outb(IO_ICU2, 0x68);
    outb(IO_ICU2, 0x0a);
}

int isa_irqdispatch(void* arg) {
    const uint32_t vector = *isa_iack_window & 0xff;
    if (vector < ICU_OFFSET || vector >= ICU_OFFSET + 16) {
        kern::printf("isa_irqdispatch: %x\n", static_cast<u_int>(vector));
        return 0;
    }
    struct intrq* iq = &isa_intrq[vector & 0xf];
    iq->iq_ev.ev_count++;
    int result = 0;
    for (struct irqhandler* ih = iq->iq_first; ih != nullptr && result != 1; ih = dispatch_next) {
        dispatch_next = ih->ih_next;
        result = ih->ih_func(ih->ih_arg != nullptr ? ih->ih_arg : arg);
    }
    dispatch_next = nullptr;
    return result;
}

void isa_intr_init(void) {
    for (int irq = 0; irq < 16; irq++) {
        struct intrq* iq = &isa_intrq[irq];
        handlers_of(iq).init();
        iq->iq_ist = IST_NONE;
        kern::snprintf(iq->iq_name, sizeof iq->iq_name, "irq %d", irq);
        evcnt_attach_dynamic(&iq->iq_ev, EVCNT_KIND_INTR, nullptr, "isa", iq->iq_name);
    }
    isa_icu_program();
    {
        IrqMask masked;
        intr_calculatemasks();
    }
    (void)footbridge_intr_claim(kIcuSource, SPL_VM, "isabus", isa_irqdispatch, nullptr);
}

void* isa_intr_establish(isa_chipset_tag_t, int irq, int type, int level, int (*func)(void*), void* arg) {
    auto* ih = static_cast<struct irqhandler*>(kern_malloc(sizeof(struct irqhandler), cold ? M_NONBLOCK : 0));
    if (ih == nullptr) return nullptr;
    if (irq == IRQ_SLAVE || irq < 0 || irq > 15 || type == IST_NONE) {
        kern_free(ih);
        panic("intr_establish: bogus irq or type");
    }
    struct intrq* iq = &isa_intrq[irq];
    switch (iq->iq_ist) {
    case IST_NONE: {
        iq->iq_ist = type;
        const bus_size_t elcr = irq < 8 ? IO_ELCR1 : IO_ELCR2;
        const uint8_t bit = (uint8_t)(1u << (irq & 7));
        uint8_t v = inb(elcr) & ~bit;
        if (type == IST_LEVEL) v |= bit;
        outb(elcr, v);
        break;
    }
    case IST_EDGE:
    case IST_LEVEL:
        if (type == iq->iq_ist) break;
        [[fallthrough]];
    case IST_PULSE:
        if (type != IST_NONE) {
            const char* had = isa_intr_typename(iq->iq_ist);
            kern_free(ih);
            panic("intr_establish: can't share %s with %s", had, isa_intr_typename(type));
        }
        break;
    }
    ih->ih_func = func;
    ih->ih_arg = arg;
    ih->ih_ipl = level;
    ih->ih_irq = irq;
    ih->ih_name = iq->iq_name;
    handler_queue::new_entry(ih);
    {
        IrqMask masked;
        handlers_of(iq).insert_tail(ih);
        intr_calculatemasks();
    }
    return ih;
}

void isa_intr_disestablish(isa_chipset_tag_t, void* cookie) {
    auto* ih = static_cast<struct irqhandler*>(cookie);
    const int irq = ih->ih_irq;
    if (irq == IRQ_SLAVE || irq < 0 || irq > 15) panic("intr_disestablish: bogus irq");
    struct intrq* iq = &isa_intrq[irq];
    {
        IrqMask masked;
        if (dispatch_next == ih) dispatch_next = ih->ih_next;
        handlers_of(iq).remove(ih);
        intr_calculatemasks();
    }
    kern_free(ih);
    if (handlers_of(iq).empty()) iq->iq_ist = IST_NONE;
}

int isa_intr_alloc(isa_chipset_tag_t, int mask, int type, int* irq) {
    if (type == IST_NONE) panic("intr_alloc: bogus type");
    // IRQs 3, 4, 5, 7, 9, 10, 11, 14 and 15.
    mask &= 0xceb8;
    int best = -1, best_count = 0;
    for (int i = 0; i < 16; i++) {
        if (i == IRQ_SLAVE || (mask & (1 << i)) == 0) continue;
        struct intrq* iq = &isa_intrq[i];
        int count = 0;
        for (struct irqhandler* ih = iq->iq_first; ih != nullptr; ih = ih->ih_next) count++;
        if (count == 0) {
            *irq = i;
            return 0;
        }
        if ((iq->iq_ist != IST_EDGE && iq->iq_ist != IST_LEVEL) || iq->iq_ist != type) continue;
        if (best < 0 || count < best_count) {
            best = i;
            best_count = count;
        }
    }
    if (best < 0) return 1;
    *irq = best;
    return 0;
}

struct evcnt* isa_intr_evcnt(isa_chipset_tag_t, int irq) {
    if (irq < 0 || irq > 15) return nullptr;
    return &isa_intrq[irq].iq_ev;
}

void isa_dma_init(void) {
    isa_bus_dma_tag.dt_ranges = footbridge_isa_dma_ranges;
    isa_bus_dma_tag.dt_nranges = footbridge_isa_dma_nranges;
}

void isa_attach_hook(device_t, device_t, struct isabus_attach_info* iba) {
    iba->iba_ic = &isa_chipset_tag;
    isa_dma_init();
}

void isa_detach_hook(isa_chipset_tag_t ic, device_t) { _isa_dmadestroy(&ic->ic_dmastate); }

int isabusprint(void*, const char* pnp) {
    if (pnp != nullptr) aprint_normal("isa at %s", pnp);
    return UNCONF;
}
