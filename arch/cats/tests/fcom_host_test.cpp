// The serial driver's receive path end to end on the host, with a
// terminal stand-in that is open and records what its line discipline
// receives: one tick's characters in order, the 257th dropped, the
// hand-off scheduled once, and the close releasing the buffers safely.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/cats/dc21285reg.h"
#include "arch/cats/fcomvar.h"

// The host has no board start-up to provide the bridge clock.
__attribute__((weak)) u_int dc21285_fclk = 50000000;

namespace {

struct tty_stub {
    bool open = true;
    std::string received;
    std::function<void()> on_rint;  // runs once, at the next character
};
tty_stub the_tty;
struct tty* const kTty = reinterpret_cast<struct tty*>(&the_tty);

struct Uart {
    std::vector<uint8_t> rx;
    size_t pos = 0;
};
Uart uart;

uint32_t r4(void*, bus_space_handle_t, bus_size_t off) {
    if (off == UART_FLAGS) return uart.pos < uart.rx.size() ? 0 : UART_RX_FIFO_EMPTY;
    if (off == UART_DATA) return uart.pos < uart.rx.size() ? uart.rx[uart.pos++] : 0;
    return 0;
}
void w4(void*, bus_space_handle_t, bus_size_t, uint32_t) {}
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
        the_tty = tty_stub{};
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

// The terminal layer's side, for these tests: the stub terminal.
bool fcom_tty_isopen(struct tty* tp) { return reinterpret_cast<tty_stub*>(tp)->open; }
void fcom_tty_rint(int c, struct tty* tp) {
    tty_stub* t = reinterpret_cast<tty_stub*>(tp);
    t->received.push_back(static_cast<char>(c));
    if (t->on_rint) {
        auto f = std::move(t->on_rint);
        t->on_rint = nullptr;
        f();
    }
}

TEST_F(FcomRx, OneTickInOrderAnd257thDropped) {
    std::string sent;
    for (int i = 0; i < 257; ++i) sent.push_back(static_cast<char>(i));
    queue(sent);
    fcom_rxintr(&sc);
    EXPECT_EQ(uart.pos, 257u);
    EXPECT_EQ(softint_scheduled, 1);
    EXPECT_TRUE(callout_pending(&sc.sc_softintr_ch));
    EXPECT_EQ(the_tty.received, "");  // nothing before the tick
    fcom_softintr(&sc);
    EXPECT_EQ(the_tty.received, sent.substr(0, 256));
    EXPECT_EQ(softint_scheduled, 0);
}

TEST_F(FcomRx, ClosedTerminalDrops) {
    the_tty.open = false;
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
    ASSERT_EQ(the_tty.received, "ab");
    EXPECT_EQ(softint_scheduled, 1);
    EXPECT_TRUE(callout_pending(&sc.sc_softintr_ch));
    fcom_softintr(&sc);
    EXPECT_EQ(the_tty.received, "abc");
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
    EXPECT_EQ(the_tty.received, "");

    fcom_rxbuf_alloc(&sc);
    queue("k");
    fcom_rxintr(&sc);
    fcom_softintr(&sc);
    EXPECT_EQ(the_tty.received, "k");
}
