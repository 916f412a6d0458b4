// The spanning tree on the board for tests/net/bridge_stp_check.py: the
// machine configured as main's step does it, so the emulator's Tulips
// attach with their PHYs; the bridge cloner attached as start-up's
// pseudo-device step does; then tests/user/stp_bridge.c makes bridge0
// with the commands of the boot option "stpcmd" (commas between words)
// and reports its members' port states.  Nothing runs without the boot
// word "bridgestp_board".

#include <machine/bootconfig.h>
#include <machine/cpu.h>

#include "kern/tests/ktest_boot_word.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "net/if.h"
#include "net/if_bridgevar.h"
#include "net/tests/bpf_board_setup.h"
#include "net/tests/socket_setup.h"
#include "sys/device.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/proc.h"
#include "sys/rnd.h"
#include "sys/systm.h"

#include "kern/kern_rnd_internal.h"

extern "C" const char user_stp_bridge_elf[];
extern "C" const char user_stp_bridge_elf_end[];

namespace {

}  // namespace

KTEST_AT(bridgestp_board, linux_bridge_on_the_tulips, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("bridgestp_board")) return;
    static char commands[256];
    KT_ASSERT_TRUE(ktest_boot_string("stpcmd", commands, sizeof commands));

    ktest_cpu::fixture f;
    prop_test_init();
    if (rnd_process == nullptr) rnd_init_softint();
    socket_test_setup();
    bpf_ready();
    config_init();
    SetCPSR(I32_bit, 0);
    cpu_configure();
    {
        ktest_clock::running_clock clock;
        for (int i = 0; i < 1000 && config_pending > 0; i++) kpause("stpcfg", false, 1, nullptr);
    }
    if (bridge_rtnode_pool.pr_wchan == nullptr) bridgeattach(1);
    KT_ASSERT_TRUE(ifunit("tlp0") != nullptr);
    KT_ASSERT_TRUE(ifunit("tlp1") != nullptr);

    const char* const argv[] = {"stp_bridge", commands, nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_EXPECT_EQ(user_launch_as(user_stp_bridge_elf, static_cast<size_t>(user_stp_bridge_elf_end - user_stp_bridge_elf),
                                argv, envp, 0, &r),
                 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
}
