// The serial driver against a fake register file: the divisor and line
// control for each speed and format, the order fcominit writes them, the
// receive interrupt draining the FIFO, the double buffer and its limit,
// and the parameter routine.  Host and in-kernel (the fake tag needs no
// hardware); the board's own registers are in fcom_board_test.cpp.

#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>

#include "arch/cats/dc21285reg.h"
#include "arch/cats/fcomvar.h"
#include "sys/ktest.h"

namespace {

// A UART whose receive FIFO holds what the test queued.
struct FakeUart {
    uint32_t regs[0x200 / 4];
    uint8_t rx[300];
    size_t rxn, rxpos;
    int stat_reads;
    uint32_t writes[8];  // offsets, in order
    size_t nwrites;
};

uint32_t fake_r_4(void* cookie, bus_space_handle_t, bus_size_t off) {
    FakeUart* u = static_cast<FakeUart*>(cookie);
    switch (off) {
    case UART_FLAGS: return u->rxpos < u->rxn ? 0 : UART_RX_FIFO_EMPTY;
    case UART_DATA: return u->rxpos < u->rxn ? 0xa00u | u->rx[u->rxpos++] : 0;  // noise above bit 7
    case UART_RX_STAT: ++u->stat_reads; return 0;
    default: return u->regs[off / 4];
    }
}
void fake_w_4(void* cookie, bus_space_handle_t, bus_size_t off, uint32_t v) {
    FakeUart* u = static_cast<FakeUart*>(cookie);
    u->regs[off / 4] = v;
    if (u->nwrites < 8) u->writes[u->nwrites++] = static_cast<uint32_t>(off);
}

FakeUart uart;
// Only the two accessors the driver uses; a call through any other slot
// faults at once.
constinit struct bus_space fake_tag = [] {
    struct bus_space t{};
    t.bs_cookie = &uart;
    t.bs_r_4 = fake_r_4;
    t.bs_w_4 = fake_w_4;
    return t;
}();

// The driver's callout needs the wheel, which `main` sets up only after
// the point these tests run at.
void fake_reset() {
    uart = FakeUart{};
    if (curcpu()->ci_data.cpu_callout == nullptr) callout_startup();
}
void fake_queue(size_t n) {
    for (size_t i = 0; i < n; ++i) uart.rx[uart.rxn++] = static_cast<uint8_t>('A' + i % 26);
}

}  // namespace

KTEST(fcom, line_settings_table) {
    struct Case {
        u_int fclk;
        int speed;
        tcflag_t cflag;
        uint32_t divisor, lcr;
    };
    const Case cases[] = {
        {50000000, 9600, CS8, 80, 0x60},
        {50000000, 38400, CS8, 19, 0x60},
        {50000000, 19200, CS8, 39, 0x60},
        {50000000, 1200, CS8, 650, 0x60},   // over 8 bits: 0x28a
        {50000000, 115200, CS8, 80, 0x60},  // unsupported: 9600's
        {50000000, 0, CS8, 80, 0x60},
        {66000000, 9600, CS8, 106, 0x60},
        {50000000, 9600, CS5, 80, 0x00},
        {50000000, 9600, CS6, 80, 0x20},
        {50000000, 9600, CS7 | PARENB, 80, 0x40 | 0x02 | 0x04},       // even
        {50000000, 9600, CS7 | PARENB | PARODD, 80, 0x40 | 0x02},     // odd
        {50000000, 9600, CS8 | CSTOPB, 80, 0x68},
        {50000000, 9600, CS8 | PARODD, 80, 0x60},                     // no parity: odd is moot
    };
    for (const Case& k : cases) {
        const struct fcom_line l = fcom_line_settings(k.fclk, k.speed, k.cflag);
        KT_EXPECT_EQ(l.divisor, k.divisor);
        KT_EXPECT_EQ(l.lcr, k.lcr);
    }
}

KTEST(fcom, init_writes_divisor_then_line_control) {
    fake_reset();
    fcominit(&fake_tag, 0, 1200, CS7 | PARENB);
    KT_ASSERT_EQ(uart.nwrites, 3u);
    KT_EXPECT_EQ(uart.writes[0], static_cast<uint32_t>(UART_L_UBRLCR));
    KT_EXPECT_EQ(uart.writes[1], static_cast<uint32_t>(UART_M_UBRLCR));
    KT_EXPECT_EQ(uart.writes[2], static_cast<uint32_t>(UART_H_UBRLCR));
    KT_EXPECT_EQ(uart.regs[UART_L_UBRLCR / 4], 0x8au);
    KT_EXPECT_EQ(uart.regs[UART_M_UBRLCR / 4], 0x2u);
    KT_EXPECT_EQ(uart.regs[UART_H_UBRLCR / 4], 0x46u);
}

KTEST(fcom, param_checks_and_records) {
    fake_reset();
    struct fcom_softc sc{};
    fcom_init_softc(&sc, &fake_tag, 0);
    const int level = curcpu()->ci_cpl;

    KT_EXPECT_EQ(fcomparam(&sc, 0, -1, CS8), EINVAL);
    KT_EXPECT_EQ(fcomparam(&sc, 2400, 9600, CS8), EINVAL);
    KT_EXPECT_EQ(uart.nwrites, 0u);  // nothing changed

    // 115200 keeps its speed but runs the line at 9600.
    KT_ASSERT_EQ(fcomparam(&sc, 115200, 115200, CS8 | HUPCL), 0);
    KT_EXPECT_EQ(sc.sc_ospeed, 115200);
    KT_EXPECT_EQ(sc.sc_cflag, static_cast<tcflag_t>(CS8 | HUPCL));
    KT_EXPECT_EQ(uart.regs[UART_L_UBRLCR / 4], 80u);
    KT_EXPECT_EQ(uart.regs[UART_H_UBRLCR / 4], 0x60u);
    KT_EXPECT_EQ(curcpu()->ci_cpl, level);

    // On the console, or a line marked local: no hang-up, carrier ignored.
    const int marks[][2] = {{FCOM_HW_CONSOLE, 0}, {0, FCOM_SW_LOCAL}};
    for (const auto& m : marks) {
        sc.sc_hwflags = m[0];
        sc.sc_swflags = m[1];
        KT_ASSERT_EQ(fcomparam(&sc, 0, 9600, CS8 | HUPCL), 0);
        KT_EXPECT_EQ(sc.sc_cflag, static_cast<tcflag_t>(CS8 | CLOCAL));
    }
}

// No terminal: the FIFO is still drained, with the status read after
// each character, and everything is dropped.
KTEST(fcom, rxintr_drains_and_drops_without_terminal) {
    fake_reset();
    static uint8_t b0[FCOM_RXBUF_SIZE], b1[FCOM_RXBUF_SIZE];
    struct fcom_softc sc{};
    fcom_init_softc(&sc, &fake_tag, 0);
    sc.sc_rxbuffer[0] = sc.sc_rxbuf = b0;
    sc.sc_rxbuffer[1] = b1;
    fake_queue(5);
    KT_EXPECT_EQ(fcom_rxintr(&sc), 0);
    KT_EXPECT_EQ(uart.rxpos, 5u);
    KT_EXPECT_EQ(uart.stat_reads, 5);
    KT_EXPECT_EQ(sc.sc_rxpos, 0);
    KT_EXPECT_EQ(softint_scheduled, 0);
}

KTEST(fcom, double_buffer) {
    static uint8_t b0[FCOM_RXBUF_SIZE], b1[FCOM_RXBUF_SIZE];
    struct fcom_softc sc{};
    fake_reset();
    fcom_init_softc(&sc, &fake_tag, 0);
    KT_EXPECT_FALSE(fcom_rx_store(&sc, 'x'));  // no buffers: dropped
    sc.sc_rxbuffer[0] = sc.sc_rxbuf = b0;
    sc.sc_rxbuffer[1] = b1;
    for (int i = 0; i < FCOM_RXBUF_SIZE; ++i) KT_ASSERT_TRUE(fcom_rx_store(&sc, i));
    KT_EXPECT_FALSE(fcom_rx_store(&sc, 0x100));  // the 257th
    KT_EXPECT_EQ(b0[255], 255);
    const int level = curcpu()->ci_cpl;
    fcom_softintr(&sc);
    KT_EXPECT_EQ(curcpu()->ci_cpl, level);
    // The other buffer is filled now, from its start.
    KT_EXPECT_EQ(sc.sc_rxcur, 1);
    KT_EXPECT_EQ(sc.sc_rxbuf, b1);
    KT_EXPECT_EQ(sc.sc_rxpos, 0);
    KT_EXPECT_TRUE(fcom_rx_store(&sc, 'y'));
    KT_EXPECT_EQ(b1[0], 'y');
    fcom_softintr(&sc);
    KT_EXPECT_EQ(sc.sc_rxbuf, b0);
    callout_stop(&sc.sc_softintr_ch);
}
