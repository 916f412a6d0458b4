// The host bridge's interrupt controller: handler queues per source, the
// per-level masks, the dispatch loop that irq_entry calls, the lazy
// re-enabling behind splx, and the hand-off to soft interrupts.
//
// A source that is signalled is disabled in the bridge for as long as its
// handlers run (or, when its level is blocked, until the level drops), so
// a level-triggered source cannot interrupt its own handler.

#include <stdint.h>

#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/intr.h>

#include "arch/cats/dc21285reg.h"
#include "arch/cats/footbridge_intr.h"
#include "lib/libkern/libkern.h"
#include "sys/bitops.h"
#include "sys/ilist.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/systm.h"

struct intrq footbridge_intrq[FOOTBRIDGE_NIRQ];
volatile uint32_t intr_enabled;
uint32_t footbridge_imask[8];
volatile uint32_t footbridge_ipending;

namespace {

// Queues whose event counter is attached.
uint32_t evcnt_attached;

// A source's handlers, in claim order.
using handler_queue = itailq<&irqhandler::ih_next, &irqhandler::ih_prev>;
inline handler_queue handlers_of(struct intrq* iq) { return handler_queue(iq->iq_first, iq->iq_last); }

// The dispatch loops under way, innermost first (a nested interrupt adds
// its own), each with the handler it calls next.  A handler may
// disestablish any handler of the source being served: disestablishing the
// one a loop would call next moves that loop on to its successor, so no
// loop reaches a freed record.  Changed only with IRQs masked.
struct dispatch_cursor {
    struct irqhandler* next;
    dispatch_cursor* outer;
};
dispatch_cursor* dispatch_cursors;

inline volatile uint32_t& csr(uint32_t off) { return dc21285_csr(off); }

// IRQs masked in the CPSR for the guard's lifetime (FIQ state unchanged).
class IrqMask {
public:
    IrqMask() : saved_(cpsr_get()) { cpsr_set_c(saved_ | I32_bit); }
    ~IrqMask() { cpsr_set_c((cpsr_get() & ~I32_bit) | (saved_ & I32_bit)); }
    IrqMask(const IrqMask&) = delete;
    IrqMask& operator=(const IrqMask&) = delete;

private:
    uint32_t saved_;
};

// Makes the bridge's enables match intr_enabled, never enabling the
// sources that must stay off.  IRQs are masked by the caller.
void write_controller() {
    uint32_t on = intr_enabled & ~FOOTBRIDGE_IRQ_NEVER;
    csr(DC21285_IRQ_ENABLE_SET) = on;
    csr(DC21285_IRQ_ENABLE_CLEAR) = ~on;
}

void attach_counter(struct intrq* iq, int n, const char* name, bool zero) {
    if (evcnt_attached & (1u << n)) evcnt_detach(&iq->iq_ev);
    if (zero)
        evcnt_attach_dynamic(&iq->iq_ev, EVCNT_KIND_INTR, nullptr, "footbridge", name);
    else
        evcnt_attach_dynamic_nozero(&iq->iq_ev, EVCNT_KIND_INTR, nullptr, "footbridge", name);
    evcnt_attached |= 1u << n;
}

}  // namespace

void footbridge_intr_init(void) {
    struct cpu_info* ci = curcpu();
    {
        IrqMask masked;
        intr_enabled = 0;
        footbridge_ipending = 0;
        write_controller();
        ci->ci_cpl = SPL_BOOT_BLOCKED;
        for (int n = 0; n < FOOTBRIDGE_NIRQ; n++) {
            struct intrq* iq = &footbridge_intrq[n];
            handlers_of(iq).init();
            iq->iq_ist = 0;
            snprintf(iq->iq_name, sizeof iq->iq_name, "irq %d", n);
        }
        evcnt_attached = 0;
        footbridge_intr_calculate_masks();
    }
    // Everything is still blocked by the level; the CPSR lets the bridge
    // interrupt from here on so that deferred sources are recorded.
    cpsr_set_c(cpsr_get() & ~I32_bit);
}

void footbridge_intr_evcnt_attach(void) {
    for (int n = 0; n < FOOTBRIDGE_NIRQ; n++) {
        struct intrq* iq = &footbridge_intrq[n];
        snprintf(iq->iq_name, sizeof iq->iq_name, "irq %d", n);
        attach_counter(iq, n, iq->iq_name, true);
    }
}

void footbridge_intr_calculate_masks(void) {
    IrqMask masked;
    uint32_t levels[FOOTBRIDGE_NIRQ];
    bool has_handlers[FOOTBRIDGE_NIRQ];
    uint32_t iq_mask[FOOTBRIDGE_NIRQ];

    // Nothing may interrupt with half-computed masks.
    intr_enabled = 0;
    write_controller();
    for (int n = 0; n < FOOTBRIDGE_NIRQ; n++) {
        struct intrq* iq = &footbridge_intrq[n];
        uint32_t l = 0;
        for (struct irqhandler* ih : handlers_of(iq)) l |= 1u << ih->ih_ipl;
        levels[n] = iq->iq_levels = l;
        has_handlers[n] = !handlers_of(iq).empty();
    }
    footbridge::compute_masks(levels, has_handlers, footbridge_imask, iq_mask);
    uint32_t on = 0;
    for (int n = 0; n < FOOTBRIDGE_NIRQ; n++) {
        footbridge_intrq[n].iq_mask = iq_mask[n];
        if (has_handlers[n]) on |= 1u << n;
    }
    // A source left without handlers has nothing to serve: forget that it
    // was deferred, or lowering the level would enable it with none.
    footbridge_ipending = footbridge_ipending & on;
    intr_enabled = on;
    write_controller();
}

void* footbridge_intr_claim(int irq, int ipl, const char* name, int (*func)(void*), void* arg) {
    if (!footbridge::irq_valid(irq)) panic("footbridge_intr_establish: IRQ %d out of range", irq);
    // A level outside the tables would index past them.
    if (static_cast<unsigned>(ipl) > SPL_HIGH) panic("footbridge_intr_establish: level %d out of range", ipl);

    auto* ih = static_cast<struct irqhandler*>(kern_malloc(sizeof(struct irqhandler), M_NONBLOCK));
    if (ih == nullptr) {
        printf("No memory");
        return nullptr;
    }
    ih->ih_func = func;
    ih->ih_arg = arg;
    ih->ih_ipl = ipl;
    ih->ih_irq = irq;
    ih->ih_name = name;
    handler_queue::new_entry(ih);

    struct intrq* iq = &footbridge_intrq[irq];
    iq->iq_ist = IST_LEVEL;
    IrqMask masked;
    handlers_of(iq).insert_tail(ih);
    footbridge_intr_calculate_masks();
    attach_counter(iq, irq, name, true);
    return ih;
}

void footbridge_intr_disestablish(void* cookie) {
    auto* ih = static_cast<struct irqhandler*>(cookie);
    struct intrq* iq = &footbridge_intrq[ih->ih_irq];
    {
        IrqMask masked;
        for (dispatch_cursor* c = dispatch_cursors; c != nullptr; c = c->outer)
            if (c->next == ih) c->next = handler_queue::next(ih);
        handlers_of(iq).remove(ih);
        footbridge_intr_calculate_masks();
        // The counter must not keep the departing handler's name, whose
        // owner may free it: the last remaining handler names the source,
        // or its own "irq %d" once none is left.  The count carries on.
        if (evcnt_attached & (1u << ih->ih_irq)) {
            const char* name = iq->iq_name;
            for (struct irqhandler* p : handlers_of(iq)) name = p->ih_name;
            attach_counter(iq, ih->ih_irq, name, false);
        }
    }
    kern_free(ih);
}

void footbridge_enable_deferred(unsigned ipl) {
    IrqMask masked;
    uint32_t p = footbridge_ipending & ~footbridge_imask[ipl] & ~FOOTBRIDGE_IRQ_NEVER;
    if (p != 0) {
        intr_enabled = intr_enabled | p;
        write_controller();
    }
}

void footbridge_intr_dispatch(struct trapframe* frame) {
    struct cpu_info* ci = curcpu();
    uint32_t hw = csr(DC21285_IRQ_STATUS);
    {
        IrqMask masked;
        intr_enabled = intr_enabled & ~hw;
        write_controller();
    }

    const int pcpl = ci->ci_cpl;
    const uint32_t blocked = footbridge_imask[footbridge_ipl_index(pcpl)];
    // Entered with IRQs masked; nested loops come and go inside the calls.
    dispatch_cursor cursor{nullptr, dispatch_cursors};
    dispatch_cursors = &cursor;

    while (hw != 0) {
        const int n = lowest_set_bit(hw);
        const uint32_t bit = 1u << n;
        hw &= ~bit;
        if (blocked & bit) {
            footbridge_ipending = footbridge_ipending | bit;
            continue;
        }
        struct intrq* iq = &footbridge_intrq[n];
        iq->iq_ev.ev_count++;
        ci->ci_data.cpu_nintr++;
        footbridge_ipending = footbridge_ipending & ~bit;

        for (struct irqhandler* ih = handlers_of(iq).first(); ih != nullptr;) {
            // Read before the call (a handler may disestablish itself) and
            // kept current by disestablish (it may remove others).
            cursor.next = handler_queue::next(ih);
            ci->ci_cpl = ih->ih_ipl;
            const uint32_t saved = cpsr_get();
            cpsr_set_c(saved & ~I32_bit);
            const int handled = ih->ih_func(ih->ih_arg != nullptr ? ih->ih_arg : frame);
            cpsr_set_c((cpsr_get() & ~(I32_bit | F32_bit)) | (saved & (I32_bit | F32_bit)));
            if (handled == 1) break;
            ih = cursor.next;
        }

        ci->ci_cpl = pcpl;
        // Enabled again only while it has handlers: one whose last handler
        // went meanwhile may stay raised with nothing to clear it.
        if (!handlers_of(iq).empty()) {
            IrqMask masked;
            intr_enabled = intr_enabled | bit;
            write_controller();
        }
        // Deferred sources this level allows are served in the same pass.
        hw |= footbridge_ipending & ~FOOTBRIDGE_IRQ_NEVER & ~blocked;
    }
    dispatch_cursors = cursor.outer;

    if (ci->ci_intr_depth == 0 && (ci->ci_softints >> footbridge_ipl_index(ci->ci_cpl)) != 0) dosoftints();
}

// swi_entry's exit shifts the bits by the raw level, which is all ones
// while booting: every bit must lie below SPL_HIGH for that to clear them.
static_assert(footbridge::softint_bit(0) < SPL_HIGH && footbridge::softint_bit(1) < SPL_HIGH &&
              footbridge::softint_bit(2) < SPL_HIGH && footbridge::softint_bit(3) < SPL_HIGH);

void softint_init_md(struct lwp* l, unsigned level, uintptr_t* machdep) {
    const unsigned bit = footbridge::softint_bit(level);
    l->l_cpu->ci_softlwps[level] = l;
    *machdep = uintptr_t{1} << bit;
}

void softint_trigger(uintptr_t machdep) {
    struct cpu_info* ci = curcpu();
    ci->ci_softints = ci->ci_softints | static_cast<uint32_t>(machdep);
}

void dosoftints(void) {
    // ci_softlwps is indexed by the machine-independent level.
    struct Level {
        uint32_t bit;
        unsigned lwp_index;
        int ipl;
    };
    static constexpr Level kOrder[] = {
        {0x8, 2, SPL_SOFTSERIAL},
        {0x4, 3, SPL_SOFTNET},
        {0x2, 0, SPL_SOFTBIO},
        {0x1, 1, SPL_SOFTCLOCK},
    };
    struct cpu_info* ci = curcpu();
    for (;;) {
        const int opl = ci->ci_cpl;
        const unsigned oi = footbridge_ipl_index(opl);
        const uint32_t m = (0xfu << oi) & 0xf;
        ci->ci_cpl = SPL_HIGH;
        uint32_t pending;
        while ((pending = ci->ci_softints & m) != 0) {
            const Level* lv = nullptr;
            for (const Level& c : kOrder)
                if (pending & c.bit) {
                    lv = &c;
                    break;
                }
            if (lv == nullptr) panic("dosoftints wtf (softints=%u?, ipl=%d)", static_cast<unsigned>(pending), opl);
            ci->ci_softints = ci->ci_softints & ~lv->bit;
            softint_switch(ci->ci_softlwps[lv->lwp_index], lv->ipl);
        }
        ci->ci_cpl = opl;
        if ((footbridge_ipending & ~footbridge_imask[oi] & ~FOOTBRIDGE_IRQ_NEVER) != 0)
            footbridge_enable_deferred(oi);
        if (ci->ci_intr_depth != 0 || (ci->ci_softints >> footbridge_ipl_index(ci->ci_cpl)) == 0) return;
    }
}
