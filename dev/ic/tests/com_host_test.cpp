// The NS16x50 driver on the host over a register fake: the divisor and
// line-control arithmetic, FIFO identification, the parameter routine's
// registers (none for an unchanged line, held while a chunk is sent), the
// receive ring's flood and blocking, the console's break and read-ahead.
#include <stdlib.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ddb/db_command.h"
#include "dev/ic/comreg.h"
#include "dev/ic/comvar.h"
#include "sys/cons.h"
#include "dev/ic/tests/nic_host_setup.h"
#include "sys/cons.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/proc.h"
#include "sys/tty.h"
#include "tests/host/host_kernel.h"

// The debugger's entry, counted: the host build has no machine entry, and
// the console's magic ends there.
static unsigned debugger_entries;
// SetUp does not reset the count, so the tests compare it before and after a step.
extern "C" void cpu_Debugger(void) { ++debugger_entries; }

namespace {

// How the FIFO bits show in IIR once FCR enables the FIFO: never for None, on the first read only
// for Broken, on every read for Working.
enum class Fifo { None, Broken, Working };

// A register model with no time of its own: state changes only when the driver reads or writes, or
// when a test sets a field. Each write is logged in order, so a test can also prove that none
// happened; reads are not logged.
struct FakeUart {
    uint8_t ier = 0, lcr = 0, mcr = 0, fcr = 0, dll = 0, dlm = 0, msr = 0;
    Fifo fifo = Fifo::Working;
    int iir_reads_since_fcr = 0;
    // No write clears this, so the transmitter accepts any number of characters in a row and a
    // whole chunk can leave in one interrupt.
    bool tx_ready = true;
    // Line status reads the last character still spends in the shift
    // register, and whether FCR was written meanwhile.
    unsigned shifting = 0;
    bool fcr_while_shifting = false;
    std::deque<std::pair<uint8_t, uint8_t>> rx;  // character, its line status
    std::vector<std::pair<unsigned, uint8_t>> writes;
    std::string tx;

    // Reports only causes enabled in ier, and receive before transmit. With a working FIFO
    // enabled, IER_ERXRDY set and a character waiting, the result is 0xc0 | IIR_RXRDY.
    uint8_t iir() {
        uint8_t fifo_bits = 0;
        if ((fcr & FIFO_ENABLE) != 0) {
            // Counts only while the FIFO is enabled and restarts at each FCR write, which is how a
            // broken FIFO shows its bits just once.
            ++iir_reads_since_fcr;
            if (fifo == Fifo::Working || (fifo == Fifo::Broken && iir_reads_since_fcr == 1)) fifo_bits = 0xc0;
        }
        if ((ier & IER_ERXRDY) != 0 && !rx.empty()) return fifo_bits | IIR_RXRDY;
        if ((ier & IER_ETXRDY) != 0 && tx_ready) return fifo_bits | IIR_TXRDY;
        return fifo_bits | IIR_NOPEND;
    }
    uint8_t read(bus_size_t o) {
        switch (o) {
        case com_data: {
            // With LCR_DLAB set this offset is the divisor latch, so reading it does not consume
            // input.
            if ((lcr & LCR_DLAB) != 0) return dll;
            if (rx.empty()) return 0;
            const uint8_t c = rx.front().first;
            // The line status goes with the character, so the driver has to read LSR before the
            // data.
            rx.pop_front();
            return c;
        }
        case com_ier: return (lcr & LCR_DLAB) != 0 ? dlm : ier;
        case com_iir: return iir();
        case com_lcr: return lcr;
        case com_mcr: return mcr;
        case com_lsr: {
            // Computed before the countdown: with shifting at 40, forty reads show the transmitter
            // busy and the forty-first shows LSR_TSRE. A driver that does not poll never sees it
            // empty.
            const bool empty = tx_ready && shifting == 0;
            if (shifting > 0) --shifting;
            // Errors are those of the character at the front and stay until its data is read;
            // reading the status does not clear them.
            return static_cast<uint8_t>((rx.empty() ? 0 : LSR_RXRDY | rx.front().second) |
                                        (tx_ready ? LSR_TXRDY : 0) | (empty ? LSR_TSRE : 0));
        }
        case com_msr: return msr;
        }
        return 0xff;
    }
    void write(bus_size_t o, uint8_t v) {
        // Logged before decoding, so writes the model otherwise ignores count as well.
        writes.push_back({static_cast<unsigned>(o), v});
        switch (o) {
        case com_data:
            if ((lcr & LCR_DLAB) != 0)
                dll = v;
            else
                tx.push_back(static_cast<char>(v));
            break;
        case com_ier:
            if ((lcr & LCR_DLAB) != 0)
                dlm = v;
            else
                ier = v;
            break;
        case com_fifo:
            fcr_while_shifting |= shifting > 0;
            // While LCR holds LCR_EERS, this offset is not the FIFO control register, so the
            // stored value and the read count stay as they are.
            if (lcr != LCR_EERS) {
                fcr = v;
                iir_reads_since_fcr = 0;
            }
            break;
        case com_lcr: lcr = v; break;
        case com_mcr: mcr = v; break;
        }
    }
    // Gives every character of the string the same line status. Tests push a break into rx
    // directly, as a NUL with LSR_BI.
    void arrive(const std::string& s, uint8_t lsr = 0) {
        for (char c : s) rx.push_back({static_cast<uint8_t>(c), lsr});
    }
};

// The bus functions below ignore their tag and handle and go to this one chip, so it must point at
// the running fixture's fake before the driver touches a register.
FakeUart* uart;

uint8_t f_r1(void*, bus_space_handle_t, bus_size_t o) { return uart->read(o); }
void f_w1(void*, bus_space_handle_t, bus_size_t o, uint8_t v) { uart->write(o, v); }
// Every byte goes to the same offset, in order, as a burst into the transmit FIFO does.
void f_wm1(void*, bus_space_handle_t, bus_size_t o, const uint8_t* b, bus_size_t n) {
    for (bus_size_t i = 0; i < n; ++i) uart->write(o, b[i]);
}
int f_map(void*, bus_addr_t a, bus_size_t, int, bus_space_handle_t* h) {
    *h = a;
    return 0;
}
void f_unmap(void*, bus_space_handle_t, bus_size_t) {}
void f_barrier(void*, bus_space_handle_t, bus_size_t, bus_size_t, int) {}

// Holds just the operations listed; a driver change that uses another width or a multiple read
// needs an entry here first.
struct bus_space fake_tag = [] {
    struct bus_space t{};
    t.bs_map = f_map;
    t.bs_unmap = f_unmap;
    t.bs_r_1 = f_r1;
    t.bs_w_1 = f_w1;
    t.bs_wm_1 = f_wm1;
    t.bs_barrier = f_barrier;
    return t;
}();

// The line discipline the ring delivers to: what it got, and -1 once it
// has had `limit` characters.
std::vector<int> delivered;
size_t limit = SIZE_MAX;
int record_input(int c, struct tty*) {
    if (delivered.size() >= limit) return -1;
    delivered.push_back(c);
    return 0;
}
int record_modem(struct tty*, int) { return 1; }
int record_start(struct tty*) { return 0; }
struct linedisc record_disc = [] {
    struct linedisc d{};
    d.ld_name = "comrecord";
    d.ld_input = record_input;
    d.ld_modem = record_modem;
    d.ld_start = record_start;
    return d;
}();

// Each test attaches a port itself, as a console or not. Tests that need a fresh port per case
// call TearDown and SetUp in their loop; SetUp leaves the fake's registers as they are, so a case
// that needs a fresh chip must reset it too.
class com : public ::testing::Test {
protected:
    FakeUart fake;
    device_t dev = nullptr;
    struct com_softc* sc = nullptr;
    struct consdev* saved = nullptr;
    struct comcons_info_t saved_info{};
    struct linedisc* own_disc = nullptr;

    void SetUp() override {
        nic_host_setup();
        // tty_free takes it.
        if (proc_lock == nullptr) proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        uart = &fake;
        saved = capture_console();
        // The console state is global to the driver. Cleared here, it cannot make a plain port of
        // one test pass for the console of an earlier one.
        saved_info = comcons_info;
        comcons_info = {};
        comconsattached = 0;
        delivered.clear();
        own_disc = nullptr;
        limit = SIZE_MAX;
    }
    void attach(bool console = false) {
        dev = new_device("com0", sizeof(struct com_softc));
        sc = static_cast<struct com_softc*>(dev->dv_private);
        sc->sc_dev = dev;
        sc->sc_regs = {&fake_tag, 0x3f8, 0x3f8, COM_NPORTS};
        sc->sc_frequency = COM_FREQ;
        // The console has to be set up before the port attaches, because the attach is where the
        // port is recognised as the console and gets COM_HW_CONSOLE.
        if (console) {
            struct com_regs r = sc->sc_regs;
            ASSERT_EQ(comcnattach1(&r, 38400, COM_FREQ, 0, CS8 | CREAD | HUPCL), 0);
        }
        com_attach_subr(sc);
    }
    // A terminal as an open gives it, at 9600 bit/s 8 bits.
    struct tty* open_tty() {
        struct tty* tp = sc->sc_tty;
        // Kept so that TearDown can put the terminal's own discipline back before the terminal is
        // detached and freed.
        own_disc = tp->disc;
        tp->disc = &record_disc;
        tp->state |= TTY_OPEN;
        struct termios t = tp->termios;
        t.out_speed = 9600;
        // Zero means the same speed as the output. Tests that later change out_speed alone rely on
        // it, since two different non-zero speeds are refused.
        t.in_speed = 0;
        t.c_cflag = CS8 | CREAD;
        EXPECT_EQ(comparam(tp, &t), 0);
        // Drops the writes of the opening itself; an empty log then means that the step under test
        // wrote nothing.
        fake.writes.clear();
        return tp;
    }
    void TearDown() override {
        // No ring buffer means no port was attached, as at the first TearDown in
        // FifoIdentification, so there is no callout or terminal to undo.
        if (sc != nullptr && sc->sc_rbuf != nullptr) {
            // The callout lies inside the softc and must have stopped before that memory is freed.
            callout_halt(&sc->sc_diag_callout, nullptr);
            if (own_disc != nullptr) sc->sc_tty->disc = own_disc;
            sc->sc_tty->state &= ~TTY_OPEN;
            // An entry is two bytes, the character and its status, so the size in bytes is twice
            // the number of entries.
            kmem_free(sc->sc_rbuf, com_rbuf_size << 1);
            tty_detach(sc->sc_tty);
            tty_free(sc->sc_tty);
        }
        if (sc != nullptr) free(sc);
        free(dev);
        comcons_info = saved_info;
        comconsattached = 0;
        // Characters saved by console output would otherwise be the first input of the next
        // console test.
        com_readaheadcount = 0;
        cn_tab = saved;
    }
};

// The base rate is COM_FREQ / 16 = 115200, so 9600 gives 12 and 50 gives 2304. For 56000 the
// quotient 2.06 rounds to 2, a real rate of 57600; for 100000 it rounds to 1, too far from the
// request. Speed 0 gives divisor 0 and is no error, while a negative speed is.
TEST_F(com, DivisorsAndTheirErrors) {
    struct Case {
        long speed;
        int divisor;
    };
    const Case cases[] = {
        {38400, 3},   {9600, 12},  {115200, 1}, {57600, 2}, {1200, 96}, {50, 2304},
        {56000, 2},   // 2.9 % fast: still taken
        {100000, -1}, // 15 % off
        {2000000, -1}, // divisor below 1
        {0, 0},       {-9600, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(comspeed(c.speed, COM_FREQ, 0), c.divisor) << c.speed;
}

// The character size fills the low two bits, from 0 for CS5 to 3 for CS8. Parity is even unless
// PARODD is given.
TEST_F(com, LineControlFromFlags) {
    struct Case {
        tcflag_t cflag;
        uint8_t lcr;
    };
    const Case cases[] = {
        {CS5, 0x00},
        {CS8, 0x03},
        {CS7 | PARENB, 0x02 | LCR_PENAB | LCR_EVEN},
        {CS7 | PARENB | PARODD, 0x02 | LCR_PENAB},
        {CS6 | CSTOPB, 0x01 | LCR_STOPB},
        {CS8 | PARODD, 0x03},  // odd without parity enabled: no parity
    };
    for (const Case& c : cases) EXPECT_EQ(cflag2lcr(c.cflag), c.lcr) << std::hex << c.cflag;
}

TEST_F(com, FifoIdentification) {
    struct Case {
        Fifo fifo;
        const char* message;
        u_int fifolen;
    };
    const Case cases[] = {
        {Fifo::None, ": ns8250 or ns16450, no fifo\n", 1},
        {Fifo::Broken, ": ns16550, broken fifo\n", 1},
        {Fifo::Working, ": ns16550a, working fifo\n", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Undoes the SetUp that has already run. The chip is replaced while no port is attached,
        // and its FIFO kind must be chosen before attach, where the driver probes it.
        TearDown();
        fake = FakeUart{};
        fake.fifo = c.fifo;
        SetUp();
        attach();
        const std::string out = host::console_take();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // A broken FIFO counts as depth 1, the same as having none.
        EXPECT_EQ(sc->sc_fifolen, c.fifolen);
        EXPECT_EQ((sc->sc_hwflags & COM_HW_FIFO) != 0, c.fifo == Fifo::Working);
        EXPECT_EQ(fake.fcr, 0) << "the FIFO is left off until an open";
        EXPECT_NE(sc->sc_hwflags & COM_HW_DEV_OK, 0);
    }
}

// The divisor is split over two registers: 50 bit/s needs 2304 = 0x900, so dlm is 0x09 and dll
// 0x00. The receive trigger is not monotonic in the speed: 1 at 1200, 8 at 38400, 4 at 115200.
TEST_F(com, ParamProgramsDivisorAndTriggerBySpeed) {
    attach();
    struct tty* tp = open_tty();
    struct Case {
        int speed;
        uint8_t dll, dlm, fcr;
    };
    const Case cases[] = {
        {1200, 96, 0, FIFO_ENABLE | FIFO_TRIGGER_1},
        {38400, 3, 0, FIFO_ENABLE | FIFO_TRIGGER_8},
        {115200, 1, 0, FIFO_ENABLE | FIFO_TRIGGER_4},
        {50, 0x00, 0x09, FIFO_ENABLE | FIFO_TRIGGER_1},
    };
    for (const Case& c : cases) {
        struct termios t = tp->termios;
        t.out_speed = c.speed;
        ASSERT_EQ(comparam(tp, &t), 0) << c.speed;
        EXPECT_EQ(fake.dll, c.dll) << c.speed;
        EXPECT_EQ(fake.dlm, c.dlm) << c.speed;
        EXPECT_EQ(fake.fcr, c.fcr) << c.speed;
        EXPECT_EQ(fake.lcr, LCR_8BITS) << "divisor access closed again";
        EXPECT_EQ(tp->termios.out_speed, c.speed);
    }
}

TEST_F(com, ParamRefusalsAndUnchangedLineTouchNothing) {
    attach();
    struct tty* tp = open_tty();
    fake.arrive("keep");
    struct termios same = tp->termios;
    same.c_cc[VMIN] = 5;  // only VMIN: no reload, which would drain input
    EXPECT_EQ(comparam(tp, &same), 0);
    struct termios miss = tp->termios;
    // A speed whose divisor error is too large, as in the divisor test.
    miss.out_speed = 100000;
    EXPECT_EQ(comparam(tp, &miss), EINVAL);
    struct termios split = tp->termios;
    split.out_speed = 19200;
    split.in_speed = 9600;
    EXPECT_EQ(comparam(tp, &split), EINVAL);
    // One check for all three calls: neither the unchanged line nor the two refusals wrote a
    // register.
    EXPECT_TRUE(fake.writes.empty());
    // A read of the data register would have removed a character, so all four of them still
    // waiting shows that the input was not drained.
    EXPECT_EQ(fake.rx.size(), 4u);
    // Refused settings are not stored in the terminal.
    EXPECT_EQ(tp->termios.out_speed, 9600);
}

TEST_F(com, SpeedChangeWaitsForTheChunkThenResumesIt) {
    attach();
    struct tty* tp = open_tty();
    static uint8_t chunk[] = "0123456789";
    // Stands for an output in progress: ten characters still to go and the transmitter marked
    // busy.
    sc->sc_tba = chunk;
    sc->sc_tbc = 10;
    sc->sc_tx_busy = 1;
    struct termios t = tp->termios;
    t.out_speed = 38400;
    ASSERT_EQ(comparam(tp, &t), 0);
    EXPECT_TRUE(fake.writes.empty()) << "held while the transmitter is busy";
    EXPECT_EQ(sc->sc_heldchange, 1);
    // The remaining count is set aside, so the next transmit interrupt finds no characters to send
    // and can load the divisor first. The output checked below shows that the ten come back
    // afterwards.
    EXPECT_EQ(sc->sc_tbc, 0u);

    // The driver's copy and the chip's register change together; the fake reports a transmit
    // interrupt only from its own ier.
    sc->sc_ier = static_cast<uint8_t>(sc->sc_ier | IER_ETXRDY);
    fake.ier |= IER_ETXRDY;
    EXPECT_EQ(comintr(sc), 1);
    EXPECT_EQ(fake.dll, 3) << "the reload came at the transmitter-empty interrupt";
    EXPECT_EQ(sc->sc_heldchange, 0);
    EXPECT_EQ(fake.tx, "0123456789") << "the chunk continued after the reload";
    EXPECT_EQ(sc->sc_tx_done, 1);
}

TEST_F(com, FullRingCountsOneFloodAndStopsReceiving) {
    attach();
    (void)open_tty();
    sc->sc_ier = IER_ERXRDY | IER_ERLS;
    fake.ier = sc->sc_ier;
    // 52 more than the ring holds, so that a second, smaller round is left for the end of the
    // test.
    fake.arrive(std::string(com_rbuf_size + 52, 'x'));
    EXPECT_EQ(comintr(sc), 1);
    EXPECT_EQ(sc->sc_rbavail, 0u);
    EXPECT_EQ(fake.ier & IER_ERXRDY, 0) << "receive interrupts off with the ring full";
    EXPECT_EQ(fake.rx.size(), 52u) << "the rest stays in the chip";

    // The soft half counts the flood, delivers the ring, and frees its entries, after which
    // receiving can resume.
    comsoft(sc);
    EXPECT_EQ(sc->sc_floods, 1u);
    EXPECT_EQ(delivered.size(), com_rbuf_size);
    EXPECT_EQ(sc->sc_rbavail, com_rbuf_size);
    EXPECT_NE(fake.ier & IER_ERXRDY, 0) << "delivery turned them on again";

    // Takes the 52 characters left in the chip, far too few to fill the ring again.
    EXPECT_EQ(comintr(sc), 1);
    comsoft(sc);
    EXPECT_EQ(sc->sc_floods, 1u) << "a ring that did not fill is no flood";
    EXPECT_EQ(delivered.size(), com_rbuf_size + 52);
}

TEST_F(com, RtsDropsAtHighWaterAndRisesAtLowWater) {
    attach();
    struct tty* tp = open_tty();
    struct termios t = tp->termios;
    t.c_cflag |= CFLOWRTS;
    ASSERT_EQ(comparam(tp, &t), 0);
    EXPECT_NE(fake.mcr & MCR_RTS, 0);
    sc->sc_ier = IER_ERXRDY;
    fake.ier = sc->sc_ier;
    // With high water at 512 free entries, this many characters leave 511, one below the mark.
    fake.arrive(std::string(com_rbuf_size - com_rbuf_hiwat + 1, 'y'));
    (void)comintr(sc);
    EXPECT_EQ(fake.mcr & MCR_RTS, 0) << "fewer than 512 entries free";
    // The discipline asks to block, then refuses: the ring keeps it all.
    EXPECT_EQ(comhwiflow(tp, 1), 1);
    // Every character is refused, so comsoft leaves the entries in the ring and the free count
    // stays at 511.
    limit = 0;
    comsoft(sc);
    EXPECT_EQ(sc->sc_rbavail, com_rbuf_hiwat - 1);
    EXPECT_EQ(fake.mcr & MCR_RTS, 0);
    limit = SIZE_MAX;
    // RTS is held down for two separate reasons, the discipline's block and the full ring. Lifting
    // the first is not enough while the second remains.
    EXPECT_EQ(comhwiflow(tp, 0), 1);
    EXPECT_EQ(fake.mcr & MCR_RTS, 0) << "the ring is still above high water";
    // Now everything is delivered, the ring passes low water and the last reason to hold RTS down
    // goes.
    comsoft(sc);
    EXPECT_EQ(delivered.size(), com_rbuf_size - com_rbuf_hiwat + 1);
    EXPECT_NE(fake.mcr & MCR_RTS, 0) << "at least 1536 free again";
}

// A port whose open found CLOCAL left from the last session gets modem
// interrupts once its settings watch carrier or CTS.
TEST_F(com, WatchedModemLinesInterrupt) {
    struct Case {
        tcflag_t cflag;
        bool msr_interrupts;
    } cases[] = {
        {CS8 | CREAD | CLOCAL, false},
        {CS8 | CREAD | CLOCAL | CFLOWRTS, true},
        {CS8 | CREAD, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cflag);
        attach();
        struct tty* tp = sc->sc_tty;
        // open_tty is not used here because it would set the line to CS8 | CREAD and lose the old
        // CLOCAL that the case starts from.
        tp->termios.c_cflag = CLOCAL;
        sc->sc_ier = IER_ERXRDY | IER_ERLS;  // as the open leaves it
        struct termios t = tp->termios;
        t.out_speed = 9600;
        t.in_speed = 0;
        t.c_cflag = k.cflag;
        ASSERT_EQ(comparam(tp, &t), 0);
        EXPECT_EQ((fake.ier & IER_EMSC) != 0, k.msr_interrupts);
        TearDown();
        // The fixture's own TearDown runs once more after the loop; with null pointers it does not
        // free the last port twice.
        sc = nullptr;
        dev = nullptr;
        SetUp();
    }
}

TEST_F(com, ErrorBitsReachTheDiscipline) {
    attach();
    (void)open_tty();
    sc->sc_ier = IER_ERXRDY | IER_ERLS;
    fake.ier = sc->sc_ier;
    fake.arrive("a");
    fake.arrive("b", LSR_FE);
    fake.arrive("c", LSR_PE);
    fake.arrive("d", LSR_OE);
    fake.rx.push_back({0, LSR_BI});
    (void)comintr(sc);
    comsoft(sc);
    // Framing and parity errors travel as flags beside the character. An overrun is only counted
    // in sc_overflows, and its character 'd' arrives unmarked.
    const std::vector<int> want = {'a', 'b' | TTY_FE, 'c' | TTY_PE, 'd', TTY_FE};
    EXPECT_EQ(delivered, want) << "a break on a port that is not the console is a framing-error NUL";
    EXPECT_EQ(sc->sc_overflows, 1u);
}

// The terminal discipline takes clean runs at once: a run longer than a
// hand-off and across the ring's end, with error entries between runs,
// reaches the raw queue in order, the errors marked where they were.
TEST_F(com, TerminalDisciplineGetsRunsAndErrorsInOrder) {
    attach();
    struct tty* tp = sc->sc_tty;
    // This test needs the real discipline, so it does not call open_tty, which would install the
    // recording one.
    ASSERT_EQ(tp->disc->ld_input, ttyinput);
    tp->state |= TTY_OPEN;
    struct termios t = tp->termios;
    t.out_speed = 9600;
    t.in_speed = 0;
    t.c_cflag = CS8 | CREAD;
    ASSERT_EQ(comparam(tp, &t), 0);
    // The terminal layer's part of the settings.
    tp->termios.c_iflag = PARMRK;
    tp->termios.c_lflag = 0;
    // 10 entries before the ring's end.
    sc->sc_rbget = sc->sc_ebuf - 20;
    // Equal positions mean an empty ring; moving both leaves the free count correct.
    sc->sc_rbput = sc->sc_rbget;
    sc->sc_ier = IER_ERXRDY | IER_ERLS;
    fake.ier = sc->sc_ier;
    std::string clean;
    // The characters 0x20 to 0x65 are all different, so a lost or swapped run shows. Ten fit
    // before the ring's end and the other sixty go in from its start.
    for (int i = 0; i < 70; ++i) clean.push_back(static_cast<char>(0x20 + i));
    fake.arrive(clean);
    fake.arrive("b", LSR_FE);
    fake.arrive("cd");
    fake.arrive("e", LSR_OE);
    fake.rx.push_back({0, LSR_BI});
    fake.arrive("\xff");
    (void)comintr(sc);
    comsoft(sc);
    std::string got;
    for (int c; (c = getc(&tp->raw_queue)) >= 0;) got.push_back(static_cast<char>(c));
    // PARMRK marks an error as 0xff, 0 and the character, so the break becomes 0xff, 0, 0. The
    // lengths are given because the strings contain NULs. The overrun on 'e' leaves no mark.
    const std::string want = clean + std::string("\xff\0b", 3) + "cde" + std::string("\xff\0\0", 3) + "\xff";
    EXPECT_EQ(got, want);
    EXPECT_EQ(sc->sc_overflows, 1u);
    EXPECT_EQ(sc->sc_rbavail, com_rbuf_size);
    EXPECT_EQ(sc->sc_rbget, sc->sc_rbput);
    tp->state &= ~TTY_OPEN;
}

TEST_F(com, ConsoleBreakIsNotInput) {
    attach(true);
    EXPECT_NE(sc->sc_hwflags & COM_HW_CONSOLE, 0);
    EXPECT_EQ(cn_tab, &comcons);
    EXPECT_EQ(devsw_major(cn_tab->cn_dev), 12u);
    EXPECT_EQ(devsw_minor(cn_tab->cn_dev), 0u);
    (void)open_tty();
    sc->sc_ier = IER_ERXRDY | IER_ERLS;
    fake.ier = sc->sc_ier;
    fake.rx.push_back({0, LSR_BI});
    fake.arrive("z");
    (void)comintr(sc);
    comsoft(sc);
    // On the console the break goes to the debugger's sequence, where an ordinary port would
    // deliver TTY_FE for it.
    const std::vector<int> want = {'z'};
    EXPECT_EQ(delivered, want);
}

// A console break enters the debugger only when console entry is allowed,
// and is not even fed to the sequence while the debugger runs (it is then
// input, a framing-error NUL).
TEST_F(com, ConsoleBreakEntersOnlyWhenAllowed) {
    struct Case {
        int active;
        int fromconsole;
        unsigned entries;
        std::vector<int> input;
    } cases[] = {
        {0, 1, 1, {'z'}},
        {0, 0, 0, {'z'}},
        {1, 1, 0, {TTY_FE, 'z'}},
        {1, 0, 0, {TTY_FE, 'z'}},
    };
    // One port serves all four cases, so each case clears what was delivered and measures its
    // entries as a difference.
    attach(true);
    (void)open_tty();
    sc->sc_ier = IER_ERXRDY | IER_ERLS;
    fake.ier = sc->sc_ier;
    const int saved_active = db_active, saved_from = db_fromconsole;
    db_entry_ready = true;  // as after start-up's db_machine_init
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "db_active " << k.active << ", db_fromconsole " << k.fromconsole);
        db_active = k.active;
        db_fromconsole = k.fromconsole;
        delivered.clear();
        const unsigned before = debugger_entries;
        fake.rx.push_back({0, LSR_BI});
        fake.arrive("z");
        (void)comintr(sc);
        comsoft(sc);
        EXPECT_EQ(debugger_entries - before, k.entries);
        EXPECT_EQ(delivered, k.input);
    }
    // These are globals that SetUp does not reset; left changed, they would alter how later tests
    // treat a break.
    db_entry_ready = false;
    db_active = saved_active;
    db_fromconsole = saved_from;
}

TEST_F(com, ConsolePutcKeepsTwentyCharactersOfInput) {
    attach(true);
    // Drops anything attaching may have sent, so that the output below is this test's dots alone.
    fake.tx.clear();
    fake.arrive("abcdefghijklmnopqrstuvwxy");  // 25
    for (int i = 0; i < 25; ++i) comcnputc(cn_tab->cn_dev, '.');
    EXPECT_EQ(fake.tx, std::string(25, '.'));
    EXPECT_EQ(com_readaheadcount, COM_READAHEAD_MAX);
    EXPECT_EQ(fake.rx.size(), 5u) << "the rest stays in the chip";
    std::string got;
    // The twenty saved characters have to come out before the five still in the chip, or the
    // string would be out of order. The loop ends at -1, when neither has input.
    for (int c; (c = comcngetc(cn_tab->cn_dev)) != -1;) got.push_back(static_cast<char>(c));
    EXPECT_EQ(got, "abcdefghijklmnopqrstuvwxy");
}

// A break that arrives while the console writes is the console magic's,
// as in the interrupt handler: the write's status reads would otherwise
// clear its indication, leaving only a NUL for the handler.  Characters
// around it are kept for reading.
TEST_F(com, BreakWhileTheConsoleWritesEntersAndIsNotInput) {
    attach(true);
    const int saved_from = db_fromconsole;
    db_entry_ready = true;  // as after start-up's db_machine_init
    db_fromconsole = 1;
    fake.arrive("a");
    fake.rx.push_back({0, LSR_BI | LSR_FE});
    fake.arrive("b");
    const unsigned before = debugger_entries;
    // As many writes as there are entries waiting, so the test does not need a single write to
    // take in more than one of them.
    for (int i = 0; i < 3; ++i) comcnputc(cn_tab->cn_dev, '.');
    EXPECT_EQ(debugger_entries - before, 1u);
    std::string got;
    for (int c; (c = comcngetc(cn_tab->cn_dev)) != -1;) got.push_back(static_cast<char>(c));
    // The break left no NUL between the two characters.
    EXPECT_EQ(got, "ab");
    db_entry_ready = false;
    db_fromconsole = saved_from;
}

// The console's last character is still in the shift register when the
// system resets or powers the port down: the flush before the reset waits
// for it, and the power-down hook does not clear the FIFO under it.
TEST_F(com, LastCharacterLeavesBeforeResetOrFifoClear) {
    struct Case {
        const char* what;
        void (*act)(device_t);
    };
    const Case cases[] = {
        {"cnflush", [](device_t) { cnflush(); }},
        {"com_cleanup", [](device_t d) { EXPECT_TRUE(com_cleanup(d, 0)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        attach(true);
        // Set by hand so that the power-down hook regards the port as having a FIFO to clear.
        sc->sc_hwflags |= COM_HW_FIFO;
        comcnputc(cn_tab->cn_dev, '\n');
        // Set after the output, whose own status reads would already have counted it down.
        fake.shifting = 40;
        fake.fcr_while_shifting = false;
        c.act(dev);
        // Only status reads lower the count, so zero proves that the call polled the transmitter
        // at least forty times.
        EXPECT_EQ(fake.shifting, 0u) << "returned before the transmitter was empty";
        EXPECT_FALSE(fake.fcr_while_shifting);
        TearDown();
        sc = nullptr;
        dev = nullptr;
        SetUp();
    }
}

}  // namespace
