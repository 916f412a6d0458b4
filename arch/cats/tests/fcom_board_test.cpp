// The serial driver on the board's own UART: what fcomcnattach programs
// (read back from the registers), console output through it, and polled
// input.  Each test puts the console back as it found it.

#include <stdint.h>

#include <machine/bootconfig.h>

#include "arch/cats/cats_machdep.h"
#include "arch/cats/dc21285reg.h"
#include "arch/cats/fcomvar.h"
#include "sys/cons.h"
#include "kern/tests/ktest_boot_word.h"
#include "sys/ktest.h"
#include "sys/systm.h"

namespace {

uint32_t reg(unsigned off) { return *reinterpret_cast<volatile uint32_t*>(DC21285_ARMCSR_VBASE + off); }


void set_reg(unsigned off, uint32_t v) {
    *reinterpret_cast<volatile uint32_t*>(DC21285_ARMCSR_VBASE + off) = v;
}

// For its lifetime the console is the UART through fcom; the previous
// console and the line it ran at (the one consinit chose) are put back
// after.
class FcomConsole {
public:
    FcomConsole()
        : tab_(cn_tab), tag_(fcomconstag), ioh_(fcomconsioh), low_(reg(UART_L_UBRLCR)),
          mid_(reg(UART_M_UBRLCR)), lcr_(reg(UART_H_UBRLCR)) {}
    ~FcomConsole() {
        cn_tab = tab_;
        fcomconstag = tag_;
        fcomconsioh = ioh_;
        // In fcominit's order, the line control last.
        set_reg(UART_L_UBRLCR, low_);
        set_reg(UART_M_UBRLCR, mid_);
        set_reg(UART_H_UBRLCR, lcr_);
    }
    FcomConsole(const FcomConsole&) = delete;
    FcomConsole& operator=(const FcomConsole&) = delete;

private:
    struct consdev* tab_;
    bus_space_tag_t tag_;
    bus_space_handle_t ioh_;
    uint32_t low_, mid_, lcr_;
};

}  // namespace

KTEST(fcom, cnattach_programs_the_line) {
    FcomConsole c;
    struct Case {
        int speed;
        tcflag_t cflag;
        uint32_t low, high, lcr;
    };
    const Case cases[] = {
        {1200, CS7 | PARENB | CSTOPB, 0x8a, 0x2, 0x4e},
        {115200, CS8, 80, 0, 0x60},  // unsupported: 9600
        {9600, CS8, 80, 0, 0x60},
    };
    for (const Case& k : cases) {
        KT_EXPECT_EQ(fcomcnattach(DC21285_ARMCSR_VBASE, k.speed, k.cflag), 0);
        KT_EXPECT_EQ(cn_tab, &fcomcons);
        KT_EXPECT_EQ(fcomconstag, &fcomcons_bs_tag);
        KT_EXPECT_EQ(reg(UART_L_UBRLCR), k.low);
        KT_EXPECT_EQ(reg(UART_M_UBRLCR), k.high);
        KT_EXPECT_EQ(reg(UART_H_UBRLCR), k.lcr);
    }
    // The line is at 9600 8N1: this shows on the console.
    kern::printf("# fcom: console output through fcomcnputc\n");
    // Nothing was typed (unless this run queued input for polled_input).
    if (!ktest_boot_word("fcom_input")) KT_EXPECT_EQ(fcomcngetc(NODEV), -1);
}

// The console unit's parameter routine on the board's UART: 115200 is
// kept as the line's speed while the registers hold the 9600 divisor, and
// the console's line stays local whatever is asked.
KTEST(fcom, param_on_the_console_uart) {
    FcomConsole c;
    KT_ASSERT_EQ(fcomcnattach(DC21285_ARMCSR_VBASE, 38400, CS8), 0);
    KT_EXPECT_EQ(reg(UART_L_UBRLCR), 19u);
    struct fcom_softc sc{};
    sc.sc_iot = fcomconstag;
    sc.sc_ioh = fcomconsioh;
    sc.sc_hwflags = FCOM_HW_CONSOLE;
    KT_ASSERT_EQ(fcomparam(&sc, 115200, 115200, CS8 | HUPCL), 0);
    KT_EXPECT_EQ(reg(UART_L_UBRLCR), 80u);
    KT_EXPECT_EQ(reg(UART_M_UBRLCR), 0u);
    KT_EXPECT_EQ(reg(UART_H_UBRLCR), 0x60u);
    KT_EXPECT_EQ(sc.sc_ospeed, 115200);
    KT_EXPECT_EQ(sc.sc_cflag, static_cast<tcflag_t>(CS8 | CLOCAL));
}

KTEST(fcom, cndetach) {
    FcomConsole c;
    KT_ASSERT_EQ(fcomcnattach(DC21285_ARMCSR_VBASE, 9600, CS8), 0);
    fcomcndetach();
    KT_EXPECT_EQ(cn_tab, static_cast<struct consdev*>(nullptr));
    KT_EXPECT_EQ(fcomconstag, static_cast<bus_space_tag_t>(nullptr));
}

// Typed input, queued in the UART's receive FIFO at boot.  Only the run
// that queues it says so with the boot word "fcom_input"; elsewhere the
// FIFO is empty and there is nothing to read.
#define FCOM_TEST_INPUT "fcom-in.k"

KTEST(fcom, polled_input) {
    if (!ktest_boot_word("fcom_input")) return;
    FcomConsole c;
    KT_ASSERT_EQ(fcomcnattach(DC21285_ARMCSR_VBASE, 9600, CS8), 0);
    const char want[] = FCOM_TEST_INPUT;
    char got[sizeof want] = {};
    for (unsigned i = 0; i + 1 < sizeof want; ++i) got[i] = static_cast<char>(cngetc());
    KT_EXPECT_STREQ(got, want);
    KT_EXPECT_EQ(fcomcngetc(NODEV), -1);
}

// Last in this file, so that it also sees the line the tests above leave
// behind: the console runs as consinit set it up at boot, 38400 bits per
// second, 8 data bits, no parity.
KTEST(fcom, console_line_as_consinit_set_it) {
    KT_ASSERT_EQ(dc21285_fclk, 50000000u);
    KT_EXPECT_EQ(cn_tab, &fcomcons);
    KT_EXPECT_EQ(reg(UART_L_UBRLCR), 19u);
    KT_EXPECT_EQ(reg(UART_M_UBRLCR), 0u);
    KT_EXPECT_EQ(reg(UART_H_UBRLCR), 0x60u);
}
