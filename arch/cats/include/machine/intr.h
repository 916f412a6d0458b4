// Interrupt priority levels of the ARM kernel on the cats board, held in
// ci_cpl; the levels themselves and the named raise operations are in
// sys/spl.h.
//
// Masking is lazy: raising the level is one store and touches no
// hardware.  A source that interrupts while its level is blocked is
// disabled in the host bridge and remembered in footbridge_ipending
// (arch/cats/footbridge_irqhandler.cpp); lowering the level enables again
// what the new level allows, so the bridge raises it once more, and runs
// the soft interrupts the new level lets through.
//
// From footbridge_intr_init until autoconfiguration lowers it, ci_cpl is
// all ones: everything is blocked.  The per-level tables have one entry per
// level, so that value is read as SPL_HIGH wherever it indexes or shifts.
#pragma once

#include <stdint.h>

#include <machine/cpu.h>

// Sources 0, 1, 20, 21 and 26 are never enabled in the bridge, whatever
// the software state says.
#define FOOTBRIDGE_IRQ_NEVER 0x04300003u

// The boot level: every source blocked.
#define SPL_BOOT_BLOCKED (-1)

// The table index of a level: the boot level (and anything out of range)
// counts as the highest.
static inline unsigned footbridge_ipl_index(int ipl) {
    return static_cast<unsigned>(ipl) > 7u ? 7u : static_cast<unsigned>(ipl);
}

extern "C" {
// Sources blocked at each level (8 words).
extern uint32_t footbridge_imask[];
// Sources that interrupted while blocked and are disabled in the bridge.
extern volatile uint32_t footbridge_ipending;
// Enables the deferred sources that level index ipl allows (IRQs are
// masked in the CPSR meanwhile).
void footbridge_enable_deferred(unsigned ipl);
// Runs the pending soft interrupts above the current level.
void dosoftints(void);
}

// Raises the level to ipl and returns the previous one.  It never lowers:
// a spin mutex of a lower level taken inside a higher section must not
// open that section to interrupts.  Compared unsigned, so the boot level
// stays put.
static inline int _splraise(int ipl) {
    struct cpu_info* ci = curcpu();
    int old = ci->ci_cpl;
    if (static_cast<unsigned>(ipl) > static_cast<unsigned>(old)) ci->ci_cpl = ipl;
    return old;
}

// What follows a change of the level to ipl: deferred sources that ipl
// allows interrupt again, and outside interrupt context the soft
// interrupts above ipl run.
static inline void footbridge_spl_changed(struct cpu_info* ci, int ipl) {
    unsigned i = footbridge_ipl_index(ipl);
    if ((footbridge_ipending & ~footbridge_imask[i] & ~FOOTBRIDGE_IRQ_NEVER) != 0)
        footbridge_enable_deferred(i);
    if (ci->ci_intr_depth == 0 && (ci->ci_softints >> i) != 0) dosoftints();
}

// Sets the level to ipl and returns the previous one.
static inline int _spllower(int ipl) {
    struct cpu_info* ci = curcpu();
    int old = ci->ci_cpl;
    ci->ci_cpl = ipl;
    footbridge_spl_changed(ci, ipl);
    return old;
}

// Restores a level saved by a raise.
static inline void splx(int ipl) {
    struct cpu_info* ci = curcpu();
    ci->ci_cpl = ipl;
    footbridge_spl_changed(ci, ipl);
}

// The sources' event counters, attached by cpu_configure before
// autoconfiguration (arch/cats/footbridge_irqhandler.cpp).
extern "C" void footbridge_intr_evcnt_attach(void);

// Whether the CPU is handling a hardware interrupt.
static inline bool cpu_intr_p(void) { return curcpu()->ci_intr_depth != 0; }

#include "sys/spl.h"
