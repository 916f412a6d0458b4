// The serial ports beside a serial console (boot with console=com and
// the word com_break): com0's script in the emulator sends a break after
// each phase line printed here, and the debugger's stand-ins count what
// the magic sequence entered; com1's script answers a byte sent on it
// with a framing-error character.

#include <machine/bootconfig.h>
#include <machine/cpu.h>
#include <machine/db_machdep.h>

#include "sys/cons.h"
#include "dev/ic/comvar.h"
#include "ddb/db_command.h"
#include "kern/tests/ktest_cpu.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/device.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/fcntl.h"
#include "sys/rnd.h"
#include "sys/file.h"
#include "sys/tty.h"
#include "kern/tests/ktest_boot_word.h"
#include "sys/ktest.h"
#include "sys/systm.h"

namespace {


// The machine configured once, so that com0 attaches as the console and
// both ports take their interrupts.
void configure_once() {
    if (device_find_by_xname("com0") != nullptr) return;
    prop_test_init();
    if (!rnd_ready) rnd_init();  // attaching drivers register entropy sources
    config_init();
    curcpu()->ci_cpl = SPL_HIGH;
    cpu_configure();
}

// Stops in the debugger (its entry hook is called with 1 at each).
unsigned debugger_entries;
void count_entry(int entering) {
    if (entering != 0) debugger_entries++;
}

}  // namespace

// A break completes the one-break sequence; it enters only when console
// entry is allowed, and is not fed to the sequence while the debugger runs.
KTEST(com_console, break_enters_only_when_allowed) {
    if (!ktest_boot_word("com_break")) return;
    KT_ASSERT_EQ(cn_tab, &comcons);
    ktest_cpu::fixture f;
    configure_once();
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
    void (*const saved_callback)(int) = db_trap_callback;
    db_trap_callback = count_entry;
    for (const Phase& p : phases) {
        db_active = p.active;
        db_fromconsole = p.fromconsole;
        const unsigned before = debugger_entries;
        kern::printf("%s", p.line);
        // The break follows the line's last character within a few
        // character times; a tenth of a second is plenty.  Waited out
        // busily: the clock does not run yet at this point of start-up,
        // the serial interrupt does.
        delay(100000);
        KT_EXPECT_EQ(debugger_entries - before, p.entries);
    }
    db_trap_callback = saved_callback;
    db_active = saved_active;
    db_fromconsole = saved_from;
}

// A character with a framing error on com1 reaches its reader marked.
KTEST(com_console, framing_error_on_com1) {
    if (!ktest_boot_word("com_break")) return;
    ktest_cpu::fixture f;
    configure_once();
    device_t d = device_find_by_xname("com1");
    KT_ASSERT_TRUE(d != nullptr);
    auto* sc = static_cast<struct com_softc*>(device_private(d));
    const dev_t dev = devsw_dev(COM_CDEV_MAJOR, 1);
    KT_ASSERT_EQ(cdev_open(dev, FREAD | FWRITE | O_NONBLOCK, 0, curlwp), 0);
    struct tty* tp = sc->sc_tty;
    mutex_spin_enter(&tty_lock);
    tp->termios.c_iflag = PARMRK;
    tp->termios.c_lflag = 0;
    mutex_spin_exit(&tty_lock);
    // The script waits for this byte, then sends 'Z' with a framing error.
    bus_space_write_1(sc->sc_regs.cr_iot, sc->sc_regs.cr_ioh, com_data, '?');
    delay(100000);
    char got[8] = {};
    int n = 0;
    mutex_spin_enter(&tty_lock);
    for (int c; n < 7 && (c = getc(&tp->raw_queue)) >= 0;) got[n++] = static_cast<char>(c);
    mutex_spin_exit(&tty_lock);
    KT_EXPECT_EQ(n, 3);
    KT_EXPECT_EQ(got[0], '\xff');
    KT_EXPECT_EQ(got[1], '\0');
    KT_EXPECT_EQ(got[2], 'Z');
    // Without the hang-up's one-second pause: the clock does not run yet.
    tp->termios.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    KT_EXPECT_EQ(cdev_close(dev, FREAD | FWRITE, 0, curlwp), 0);
}
