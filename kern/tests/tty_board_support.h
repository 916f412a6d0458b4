// The terminal code on the board for the test and bench images, which run
// their suites before main's steps: tty_init and the built-in disciplines
// (step 52) and, when asked, the pty table (the pseudo-device step), each
// once per boot whichever suite gets there first.  Called by each test,
// not as a point's set-up: bringing the CPU up ends the cold phase, which
// other early tests need.
#pragma once

#include "kern/tests/ktest_cpu.h"
#include "kern/tests/ktest_vm_setup.h"
#include "sys/tty.h"

inline void ktest_terminals_up(bool ptys = false) {
    ktest_early_setup();
    ktest_cpu::bring_up();  // the signal soft interrupt needs the CPU's area
    if (termios_disc.ld_link.le_prev == nullptr) {
        tty_init();
        ttyldisc_init();
    }
    if (ptys && pt_softc == nullptr) ptyattach(1);
}
