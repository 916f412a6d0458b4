// The serial driver on the host.  The receive path end to end, with a
// terminal whose line discipline records what it receives: one tick's
// characters in order, the 257th dropped, the hand-off scheduled once,
// and the close releasing the buffers safely.  Then the terminal side
// over the terminal layer: the first open's settings, the parameter
// routine, the output routine and the flag requests.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/cats/dc21285reg.h"
#include "arch/cats/fcomvar.h"
#include "kern/tests/kauth_host_once.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/tty.h"

namespace {

// What the receive tests' terminal discipline got.
struct Received {
    std::string text;
    std::function<void()> on_rint;  // runs once, at the next character
};
Received the_tty;

int record_input(int c, struct tty*) {
    the_tty.text.push_back(static_cast<char>(c));
    if (the_tty.on_rint) {
        auto f = std::move(the_tty.on_rint);
        the_tty.on_rint = nullptr;
        f();
    }
    return 0;
}
struct linedisc record_disc = [] {
    struct linedisc d{};
    d.ld_name = "record";
    d.ld_input = record_input;
    return d;
}();
struct tty rx_tty;
struct tty* const kTty = &rx_tty;

struct Uart {
    std::vector<uint8_t> rx;
    size_t pos = 0;
    std::string tx;          // characters written to the data register
    bool tx_stuck = false;   // the transmitter never goes idle
    uint32_t lcr = 0, div_m = 0, div_l = 0;
};
Uart uart;

uint32_t r4(void*, bus_space_handle_t, bus_size_t off) {
    if (off == UART_FLAGS)
        return (uart.pos < uart.rx.size() ? 0 : UART_RX_FIFO_EMPTY) | (uart.tx_stuck ? UART_TX_BUSY : 0);
    if (off == UART_DATA) return uart.pos < uart.rx.size() ? uart.rx[uart.pos++] : 0;
    return 0;
}
void w4(void*, bus_space_handle_t, bus_size_t off, uint32_t v) {
    switch (off) {
    case UART_DATA: uart.tx.push_back(static_cast<char>(v)); break;
    case UART_H_UBRLCR: uart.lcr = v; break;
    case UART_M_UBRLCR: uart.div_m = v; break;
    case UART_L_UBRLCR: uart.div_l = v; break;
    }
}
uint32_t divisor() { return uart.div_m << 8 | uart.div_l; }
constinit struct bus_space tag = [] {
    struct bus_space t{};
    t.bs_r_4 = r4;
    t.bs_w_4 = w4;
    return t;
}();

void queue(const std::string& s) {
    for (char c : s) uart.rx.push_back(static_cast<uint8_t>(c));
}

class FcomRx : public ::testing::Test {
protected:
    void SetUp() override {
        the_tty = Received{};
        rx_tty.state = TTY_OPEN;
        rx_tty.disc = &record_disc;
        uart = Uart{};
        softint_scheduled = 0;
        fcom_init_softc(&sc, &tag, 0);
        sc.sc_tty = kTty;
        fcom_rxbuf_alloc(&sc);
    }
    void TearDown() override {
        fcom_rxbuf_free(&sc);
        EXPECT_EQ(softint_scheduled, 0);
    }
    struct fcom_softc sc {};
};

}  // namespace

TEST_F(FcomRx, OneTickInOrderAnd257thDropped) {
    std::string sent;
    for (int i = 0; i < 257; ++i) sent.push_back(static_cast<char>(i));
    queue(sent);
    fcom_rxintr(&sc);
    EXPECT_EQ(uart.pos, 257u);
    EXPECT_EQ(softint_scheduled, 1);
    EXPECT_TRUE(callout_pending(&sc.sc_softintr_ch));
    EXPECT_EQ(the_tty.text, "");  // nothing before the tick
    fcom_softintr(&sc);
    EXPECT_EQ(the_tty.text, sent.substr(0, 256));
    EXPECT_EQ(softint_scheduled, 0);
}

TEST_F(FcomRx, ClosedTerminalDrops) {
    rx_tty.state = 0;
    queue("abc");
    fcom_rxintr(&sc);
    EXPECT_EQ(uart.pos, 3u);
    EXPECT_EQ(sc.sc_rxpos, 0);
    EXPECT_EQ(softint_scheduled, 0);
}

// A character that arrives while the hand-off feeds the previous buffer
// is handed on by the next hand-off, without waiting for another one.
TEST_F(FcomRx, ArrivalDuringHandOffSchedulesTheNext) {
    queue("ab");
    fcom_rxintr(&sc);
    the_tty.on_rint = [this] {
        queue("c");
        fcom_rxintr(&sc);  // the receive interrupt, in the middle of the feed
    };
    fcom_softintr(&sc);
    ASSERT_EQ(the_tty.text, "ab");
    EXPECT_EQ(softint_scheduled, 1);
    EXPECT_TRUE(callout_pending(&sc.sc_softintr_ch));
    fcom_softintr(&sc);
    EXPECT_EQ(the_tty.text, "abc");
}

// Close with a hand-off pending: the callout is stopped, nothing is
// left to touch the freed buffers, later characters are dropped, and a
// reopen starts clean.
TEST_F(FcomRx, CloseWithHandOffPending) {
    queue("xy");
    fcom_rxintr(&sc);
    ASSERT_TRUE(callout_pending(&sc.sc_softintr_ch));
    fcom_rxbuf_free(&sc);
    EXPECT_FALSE(callout_active(&sc.sc_softintr_ch));
    EXPECT_EQ(sc.sc_rxbuf, nullptr);
    EXPECT_EQ(sc.sc_rxpos, 0);
    EXPECT_EQ(softint_scheduled, 0);
    queue("z");
    fcom_rxintr(&sc);
    EXPECT_EQ(softint_scheduled, 0);
    fcom_softintr(&sc);  // a late hand-off finds nothing
    EXPECT_EQ(the_tty.text, "");

    fcom_rxbuf_alloc(&sc);
    queue("k");
    fcom_rxintr(&sc);
    fcom_softintr(&sc);
    EXPECT_EQ(the_tty.text, "k");
}

namespace {

// A unit over the fake UART, opened as a terminal through the terminal
// layer; closed (and its terminal freed) after.
class FcomTty : public ::testing::Test {
protected:
    void SetUp() override {
        uart = Uart{};
        softint_scheduled = 0;
        fcom_init_softc(&sc, &tag, 0);
        kauth_host_once();
        // tty_free takes it.
        if (proc_lock == nullptr) proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        cred = kauth_cred_alloc();
        l.l_cred = cred;
    }
    void TearDown() override {
        if (sc.sc_tty != nullptr) {
            EXPECT_EQ(fcom_sc_close(&sc, 0), 0);
            tty_detach(sc.sc_tty);
            tty_free(sc.sc_tty);
        }
        kauth_cred_free(cred);
    }
    int open() { return fcom_sc_open(&sc, kDev, 0, &l); }
    static constexpr dev_t kDev = (dev_t{FCOM_CDEV_MAJOR} << 8) | 0;
    struct fcom_softc sc {};
    kauth_cred_t cred = nullptr;
    struct lwp l {};
};

}  // namespace

// The first open's settings, on a plain unit and on the console unit:
// the console runs at its boot speed and its line is always local.
TEST_F(FcomTty, FirstOpenSettings) {
    struct Case {
        int hwflags;
        int speed;
        uint32_t divisor;
        tcflag_t cflag;
    };
    const Case cases[] = {
        {0, 9600, 80, 0x4b00},
        {FCOM_HW_CONSOLE, 38400, 19, (0x4b00 & ~static_cast<tcflag_t>(HUPCL)) | CLOCAL},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.hwflags);
        sc.sc_hwflags = k.hwflags;
        ASSERT_EQ(open(), 0);
        struct tty* tp = sc.sc_tty;
        ASSERT_NE(tp, nullptr);
        EXPECT_EQ(tp->termios.c_iflag, 0x2b02u);
        EXPECT_EQ(tp->termios.c_oflag, 0x7u);
        EXPECT_EQ(tp->termios.c_cflag, k.cflag);
        EXPECT_EQ(tp->termios.c_lflag, 0x5cbu);
        EXPECT_EQ(tp->termios.in_speed, 0);
        EXPECT_EQ(tp->termios.out_speed, k.speed);
        EXPECT_EQ(tp->termios.c_cc[VINTR], 0x03);
        EXPECT_EQ(divisor(), k.divisor);
        EXPECT_EQ(uart.lcr, 0x60u);
        EXPECT_EQ(tp->state & (TTY_OPEN | TTY_CARRIER), static_cast<uint32_t>(TTY_OPEN | TTY_CARRIER));
        EXPECT_EQ(tp->device, kDev);
        EXPECT_EQ(tp->start_output, fcomstart);
        EXPECT_NE(sc.sc_rxbuf, nullptr);
        EXPECT_GT(tp->hi_water, 0);

        // A second open keeps what the first one's user set.
        tp->termios.c_lflag = 0;
        ASSERT_EQ(open(), 0);
        EXPECT_EQ(tp->termios.c_lflag, 0u);

        // Close: the receive buffers go, the terminal stays for a reopen.
        ASSERT_EQ(fcom_sc_close(&sc, 0), 0);
        EXPECT_EQ(sc.sc_rxbuf, nullptr);
        EXPECT_EQ(tp->state & TTY_OPEN, 0u);
        ASSERT_EQ(open(), 0);
        EXPECT_EQ(tp->termios.c_lflag, 0x5cbu);
        ASSERT_EQ(fcom_sc_close(&sc, 0), 0);
    }
}

// The parameter routine as the terminal layer calls it: an unsupported
// speed is kept while the 9600 divisor runs the line; the console's line
// refuses hang-up on close and stays local; bad speeds change nothing.
TEST_F(FcomTty, ParameterRoutine) {
    sc.sc_hwflags = FCOM_HW_CONSOLE;
    ASSERT_EQ(open(), 0);
    struct tty* tp = sc.sc_tty;
    struct termios t = tp->termios;
    t.in_speed = t.out_speed = 115200;
    t.c_cflag = (t.c_cflag | HUPCL) & ~static_cast<tcflag_t>(CLOCAL);
    ASSERT_EQ(tp->set_params(tp, &t), 0);
    EXPECT_EQ(t.out_speed, 115200);
    EXPECT_EQ(t.in_speed, 0);
    EXPECT_EQ(t.c_cflag & (HUPCL | CLOCAL), static_cast<tcflag_t>(CLOCAL));
    EXPECT_EQ(tp->termios.out_speed, 115200);
    EXPECT_EQ(divisor(), 80u);

    const int bad[][2] = {{0, -1}, {2400, 9600}};
    for (const auto& b : bad) {
        struct termios u = tp->termios;
        u.in_speed = b[0];
        u.out_speed = b[1];
        uart.div_l = uart.div_m = 0xee;
        EXPECT_EQ(tp->set_params(tp, &u), EINVAL);
        EXPECT_EQ(tp->termios.out_speed, 115200);
        EXPECT_EQ(uart.div_l, 0xeeu);
    }
}

// The output routine sends the queue in order and leaves the terminal
// idle; a stopped terminal sends nothing; a transmitter that never goes
// idle leaves the output queued with a restart scheduled.
TEST_F(FcomTty, OutputRoutine) {
    ASSERT_EQ(open(), 0);
    struct tty* tp = sc.sc_tty;
    const uint8_t text[] = "hello, line";
    auto start = [&] {
        mutex_spin_enter(&tty_lock);
        fcomstart(tp);
        mutex_spin_exit(&tty_lock);
    };

    mutex_spin_enter(&tty_lock);
    ASSERT_EQ(b_to_q(text, 11, &tp->out_queue), 0);
    tp->state |= TTY_STOPPED;
    mutex_spin_exit(&tty_lock);
    start();
    EXPECT_EQ(uart.tx, "");
    EXPECT_EQ(tp->out_queue.cl_count, 11);

    tp->state &= ~TTY_STOPPED;
    uart.tx_stuck = true;
    start();
    EXPECT_EQ(uart.tx, "");
    EXPECT_NE(tp->state & TTY_TIMEOUT, 0u);
    EXPECT_EQ(tp->state & TTY_BUSY, 0u);
    EXPECT_TRUE(callout_pending(&tp->restart_timer));
    callout_halt(&tp->restart_timer, nullptr);

    tp->state &= ~TTY_TIMEOUT;
    uart.tx_stuck = false;
    start();
    EXPECT_EQ(uart.tx, "hello, line");
    EXPECT_EQ(tp->out_queue.cl_count, 0);
    EXPECT_EQ(tp->state & (TTY_BUSY | TTY_TIMEOUT), 0u);
}

namespace {

int priv_answer = KAUTH_RESULT_ALLOW;
int priv_listener(kauth_cred_t, kauth_action_t action, void*, void*, void*, void*, void*) {
    return action == KAUTH_DEVICE_TTY2 ? priv_answer : KAUTH_RESULT_DEFER;
}

}  // namespace

// The flag requests: set needs the privileged-setting right; get returns
// what the last set stored; the local flag then makes the line local.
TEST_F(FcomTty, FlagRequests) {
    ASSERT_EQ(open(), 0);
    kauth_listener_t lis = kauth_listen_scope(KAUTH_SCOPE_DEVICE, priv_listener, nullptr);
    int v = FCOM_SW_LOCAL;
    priv_answer = KAUTH_RESULT_DENY;
    EXPECT_EQ(fcom_sc_ioctl(&sc, TIOCSFLAGS, &v, 0, &l), EPERM);
    int got = -1;
    EXPECT_EQ(fcom_sc_ioctl(&sc, TIOCGFLAGS, &got, 0, &l), 0);
    EXPECT_EQ(got, 0);

    priv_answer = KAUTH_RESULT_ALLOW;
    EXPECT_EQ(fcom_sc_ioctl(&sc, TIOCSFLAGS, &v, 0, &l), 0);
    EXPECT_EQ(fcom_sc_ioctl(&sc, TIOCGFLAGS, &got, 0, &l), 0);
    EXPECT_EQ(got, FCOM_SW_LOCAL);
    kauth_unlisten_scope(lis);

    struct tty* tp = sc.sc_tty;
    struct termios t = tp->termios;
    t.c_cflag |= HUPCL;
    EXPECT_EQ(tp->set_params(tp, &t), 0);
    EXPECT_EQ(t.c_cflag & (HUPCL | CLOCAL), static_cast<tcflag_t>(CLOCAL));
    // Neither a flag request nor a terminal one: passed on.
    EXPECT_EQ(fcom_sc_ioctl(&sc, 0x20007400UL | 0x99, &got, 0, &l), EPASSTHROUGH);
}
