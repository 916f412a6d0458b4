// The way out, on the board: each case ends the run or waits seconds, so
// the suite runs only when named, one case a boot, judged from the
// console and the emulator's exit (tests/ktest/tests.cmake).

#include <machine/cpu.h>

#include "arch/arm/kcore_dump.h"
#include "sys/device.h"
#include "sys/ktest.h"
#include "sys/systm.h"

namespace {

// As after autoconfiguration (the device tree that the power-management
// shutdown walks is set up): cold start-up would halt whatever is asked.
[[noreturn]] void reboot_warm(int howto) {
    config_init();
    cold = 0;
    cpu_reboot(howto, nullptr);
}

}  // namespace

KTEST(reboot, reset) { reboot_warm(RB_NOSYNC); }
KTEST(reboot, reset_after_sync) { reboot_warm(0); }
KTEST(reboot, halt) { reboot_warm(RB_HALT | RB_NOSYNC); }
KTEST(reboot, powerdown) { reboot_warm(RB_POWERDOWN | RB_NOSYNC); }
KTEST(reboot, while_cold) { cpu_reboot(RB_NOSYNC, nullptr); }

// Without a driver's size routine no dump can be placed: the dump says so
// with the device's major and minor numbers (minor from bits 0-7 and
// 20-31), waits 5 s for the operator to read it, and the reboot goes on.
KTEST(reboot, dump_without_a_driver) {
    dumpdev = (static_cast<dev_t>(0x678) << 20) | (0x123u << 8) | 0x45u;
    dumpsize = 0;
    dumplo = 0;
    dodumpsys();
    KT_EXPECT_EQ(dumpsize, 0);
}
