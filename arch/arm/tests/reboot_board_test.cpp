// The way out, on the board: each case ends the run, so the suite runs
// only when named, one case a boot, judged from the console and the
// emulator's exit (tests/ktest/tests.cmake).

#include <machine/cpu.h>

#include "sys/ktest.h"
#include "sys/systm.h"

namespace {

// As after autoconfiguration: cold start-up would halt whatever is asked.
[[noreturn]] void reboot_warm(int howto) {
    cold = 0;
    cpu_reboot(howto, nullptr);
}

}  // namespace

KTEST(reboot, reset) { reboot_warm(RB_NOSYNC); }
KTEST(reboot, reset_after_sync) { reboot_warm(0); }
KTEST(reboot, halt) { reboot_warm(RB_HALT | RB_NOSYNC); }
KTEST(reboot, powerdown) { reboot_warm(RB_POWERDOWN | RB_NOSYNC); }
KTEST(reboot, while_cold) { cpu_reboot(RB_NOSYNC, nullptr); }
