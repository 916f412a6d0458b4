// Autoconfiguration on the board: interrupt-time configuration run by the
// "configintr" threads, and the editor at the console followed by the
// configuration of the machine (the two sessions typed in at boot by
// tests/ktest/tests.cmake, each selected by its boot word).

#include <machine/cpu.h>
#include <machine/intr.h>

#include "kern/tests/ktest_cpu.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/device.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/rnd.h"
#include "sys/sched.h"
#include "sys/systm.h"

#include <machine/bootconfig.h>

namespace {

bool boot_word(const char* w) {
    int on = 0;
    return get_bootconf_option(boot_args, w, BOOTOPT_TYPE_BOOLEAN, &on) && on;
}

struct cfdriver kintr_cd = {{}, {}, nullptr, "kintr", DEVCLASS_OTHER, 0, nullptr};
int match_one(device_t, struct cfdata*, void*) { return 1; }
void attach_none(device_t, device_t, void*) {}
int detach_ok(device_t, int) { return 0; }
struct cfattach kintr_ca = {"kintr", {}, 0, DEVF_PRIV_ALLOC, match_one, attach_none, detach_ok, nullptr, nullptr,
                            nullptr};
struct cfdata kintr_row = {"kintr", "kintr", 0, CFSTATE_NOTFOUND, nullptr, 0, nullptr};

int ran;
char ran_in[MAXCOMLEN];
void note(device_t) {
    ran++;
    libkern::strlcpy(ran_in, curlwp->l_name != nullptr ? curlwp->l_name : "?", sizeof ran_in);
}

}  // namespace

KTEST(autoconf, interrupt_configuration_runs_in_configintr_threads) {
    ktest_cpu::fixture f;
    prop_test_init();
    config_init();
    KT_ASSERT_EQ(config_cfdriver_attach(&kintr_cd), 0);
    KT_ASSERT_EQ(config_cfattach_attach("kintr", &kintr_ca), 0);
    kintr_row.cf_fstate = CFSTATE_NOTFOUND;
    device_t dev = config_attach_pseudo(&kintr_row);
    KT_ASSERT_TRUE(dev != nullptr);

    ran = 0;
    cold = 1;
    config_interrupts(dev, note);
    KT_EXPECT_EQ(ran, 0);
    KT_EXPECT_EQ(config_pending, 1);
    // As `main` does: interrupts work, then the threads are made.
    cold = 0;
    config_create_interruptthreads();
    for (int i = 0; i < 100 && ran == 0; i++) yield();
    KT_EXPECT_EQ(ran, 1);
    KT_EXPECT_STREQ(ran_in, "configintr");
    KT_EXPECT_EQ(config_pending, 0);

    KT_EXPECT_EQ(config_detach(dev, CFDETACH_QUIET), 0);
    KT_EXPECT_EQ(config_cfattach_detach("kintr", &kintr_ca), 0);
    KT_EXPECT_EQ(config_cfdriver_detach(&kintr_cd), 0);
}

namespace {

// An "isa" attribute found before the ISA bus's own, whose irq locator has
// no default: the editor's change dialogue then refuses "?" for it.
const struct cfiattrdata strict_isa = {"isa", 7,
                                       {{"port", "-1", -1}, {"size", "0", 0}, {"iomem", "-1", -1}, {"iosiz", "0", 0},
                                        {"irq", nullptr, 0}, {"drq", "-1", -1}, {"drq2", "-1", -1}}};
const struct cfiattrdata* const strict_attrs[] = {&strict_isa, nullptr};
struct cfdriver strict_cd = {{}, {}, nullptr, "kstrict", DEVCLASS_OTHER, 0, strict_attrs};

// The editor on the console, then the machine configured from the table
// it leaves (with the callouts and the CPU's threads the serial driver's
// attach needs); the level goes back to the boot level afterwards.
void edit_then_configure(bool strict) {
    ktest_cpu::fixture f;
    prop_test_init();
    if (!rnd_ready) rnd_init();  // attaching drivers register entropy sources
    config_init();
    userconf_init();
    if (strict) KT_ASSERT_EQ(config_cfdriver_attach(&strict_cd), 0);
    userconf_prompt();
    if (strict) KT_EXPECT_EQ(config_cfdriver_detach(&strict_cd), 0);
    curcpu()->ci_cpl = SPL_HIGH;
    cpu_configure();
    KT_EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
}

}  // namespace

KTEST(userconf, editor_session) {
    if (!boot_word("userconf_session")) return;
    edit_then_configure(true);
    // The change dialogue's value (888 is the printer port's own 0x378, so
    // lpt0 attaches there), and the rows it left as they were.
    KT_EXPECT_EQ(cfdata[8].cf_loc[0], 888);
    KT_EXPECT_EQ(cfdata[8].cf_fstate, CFSTATE_FOUND);
    KT_EXPECT_TRUE(device_find_by_xname("lpt0") != nullptr);
    KT_EXPECT_TRUE(device_find_by_xname("fcom0") != nullptr);
}

KTEST(userconf, disabled_rows) {
    if (!boot_word("userconf_disable")) return;
    edit_then_configure(false);
    // A disabled row is passed over; the root's row is not searched by
    // state.
    KT_EXPECT_EQ(cfdata[67].cf_fstate, CFSTATE_DISABLED);
    KT_EXPECT_TRUE(device_find_by_xname("fcom0") == nullptr);
    KT_EXPECT_TRUE(device_find_by_xname("mainbus0") != nullptr);
    KT_EXPECT_TRUE(device_find_by_xname("footbridge0") != nullptr);
}
