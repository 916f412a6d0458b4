// The serial console on the board's com0 (boot with console=com and the
// word com_break): the emulator's script sends a break after each phase
// line this prints, and the debugger's stand-ins count what the magic
// sequence entered.

#include <machine/bootconfig.h>
#include <machine/cpu.h>

#include "dev/ic/com_standin.h"
#include "dev/ic/comvar.h"
#include "kern/cons_standin.h"
#include "kern/tests/ktest_cpu.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/device.h"
#include "sys/cons.h"
#include "sys/ktest.h"
#include "sys/systm.h"

namespace {

bool boot_word(const char* w) {
    int on = 0;
    return get_bootconf_option(boot_args, w, BOOTOPT_TYPE_BOOLEAN, &on) && on;
}

}  // namespace

// A break completes the one-break sequence; it enters only when console
// entry is allowed, and is not fed to the sequence while the debugger runs.
KTEST(com_console, break_enters_only_when_allowed) {
    if (!boot_word("com_break")) return;
    KT_ASSERT_EQ(cn_tab, &comcons);
    // The machine configured, so that com0 attaches as the console and
    // takes its interrupts.
    ktest_cpu::fixture f;
    prop_test_init();
    config_init();
    curcpu()->ci_cpl = SPL_HIGH;
    cpu_configure();
    KT_ASSERT_TRUE(device_find_by_xname("com0") != nullptr);
    struct Phase {
        const char* line;
        int active;
        int fromconsole;
        unsigned entries;
    } const phases[] = {
        {"# com-break: active\n", 1, 1, 0},
        {"# com-break: refused\n", 0, 0, 0},
        {"# com-break: allowed\n", 0, 1, 1},
    };
    const int saved_active = db_active, saved_from = db_fromconsole;
    for (const Phase& p : phases) {
        db_active = p.active;
        db_fromconsole = p.fromconsole;
        const unsigned before = cn_magic_entries;
        kern::printf("%s", p.line);
        // The break follows the line's last character within a few
        // character times; a tenth of a second is plenty.  Waited out
        // busily: the clock does not run yet at this point of start-up,
        // the serial interrupt does.
        delay(100000);
        KT_EXPECT_EQ(cn_magic_entries - before, p.entries);
    }
    db_active = saved_active;
    db_fromconsole = saved_from;
}
