// The parallel printer port driver on the host against a port fake with a
// printer behind it: status normalisation and its messages, the open's
// pulse, wait and flags, chunked writes with exact residuals after a
// signal, the wake-up callout, and the ISA probe and attach.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_autoconf.h"
#include "tests/host/host_isa.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

#include "dev/ic/lptreg.h"
#include "dev/ic/lptvar.h"
#include "dev/isa/lpt_isavar.h"
#include "sys/callout.h"
#include "sys/clock_intr.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "sys/uio.h"

extern "C" int (*sleepq_signal_hook)(struct lwp* l);

namespace {

// The port and a printer: a strobe's rising edge prints the data latch;
// `status` is what the lines show (raw, active-low bits as the port has
// them).  `not_ready_from` makes the printer busy once that many bytes are
// printed, until the tick `ready_at`.
struct FakePort {
    uint8_t data = 0;
    uint8_t control = 0;
    uint8_t status = 0xdf;  // ready: selected, no error, not busy, no ack
    std::vector<uint8_t> controls;
    std::string printed;
    size_t not_ready_from = SIZE_MAX;
    int ready_at = 0;
    // Probe faults: bits that read back stuck low, or the bus floating.
    uint8_t stuck_low = 0;
    bool floating = false;
    bool map_fails = false;
    int maps = 0, unmaps = 0;

    uint8_t read_status() {
        if (printed.size() >= not_ready_from && hardclock_ticks < ready_at) return 0x5f;  // busy
        return status;
    }
    uint8_t read(bus_size_t o) {
        if (floating) return 0xff;
        switch (o) {
            case LPT_DATA: return data & static_cast<uint8_t>(~stuck_low);
            case LPT_STATUS: return read_status();
            default: return control | 0xe0;
        }
    }
    void write(bus_size_t o, uint8_t v) {
        if (o == LPT_DATA) data = v;
        if (o != LPT_CONTROL) return;
        if ((v & LPC_STROBE) && !(control & LPC_STROBE)) printed.push_back(static_cast<char>(data));
        control = v;
        controls.push_back(v);
    }
};

FakePort* fp(void* c) { return static_cast<FakePort*>(c); }
uint8_t r1(void* c, bus_space_handle_t, bus_size_t o) { return fp(c)->read(o); }
void w1(void* c, bus_space_handle_t, bus_size_t o, uint8_t v) { fp(c)->write(o, v); }
int map(void* c, bus_addr_t a, bus_size_t, int, bus_space_handle_t* hp) {
    if (fp(c)->map_fails) return EBUSY;
    fp(c)->maps++;
    *hp = a;
    return 0;
}
void unmap(void* c, bus_space_handle_t, bus_size_t) { fp(c)->unmaps++; }

int signal_result;
int interrupted(struct lwp*) { return signal_result; }

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

class lpt : public ::testing::Test {
protected:
    FakePort port;
    struct bus_space tag {};
    struct device dev {};
    struct lpt_isa_softc isc {};
    struct lpt_softc* sc = &isc.sc_lpt;
    device_t devs[1] = {&dev};
    struct consdev* saved_cn_tab = nullptr;

    void SetUp() override {
        host::softints_enable(false);
        saved_cn_tab = cn_tab;
        cn_tab = &host::capture_cons;
        (void)host::console_take();
        tag.bs_cookie = &port;
        tag.bs_r_1 = r1;
        tag.bs_w_1 = w1;
        tag.bs_map = map;
        tag.bs_unmap = unmap;
        strcpy(dev.dv_xname, "lpt0");
        dev.dv_flags = DEVF_ACTIVE;
        dev.dv_private = &isc;
        lpt_cd.cd_devs = devs;
        lpt_cd.cd_ndevs = 1;
        sc->sc_dev = &dev;
        sc->sc_iot = &tag;
        sc->sc_ioh = 0x378;
        lpt_attach_subr(sc);
        port.controls.clear();
        host::delay_total_us = 0;
    }
    void TearDown() override {
        if (sc->sc_state != 0) (void)lptclose(devsw_dev(8, 0), 0, 0, curlwp);
        (void)lpt_detach_subr(&dev, 0);
        lpt_cd.cd_devs = nullptr;
        lpt_cd.cd_ndevs = 0;
        lptdebug = 0;
        sleepq_signal_hook = nullptr;
        cn_tab = saved_cn_tab;
    }
    static dev_t minor_dev(unsigned minor) { return devsw_dev(8, minor); }

    // One tick at a time: the port's interrupt (when `irq`) while a byte is
    // in flight, the callouts, the soft interrupts they queued, then the
    // threads, until `done` or `ticks` have passed.
    template <class Done>
    void pump(Done done, int ticks, bool irq) {
        for (int i = 0; i < ticks && !done(); i++) {
            if (irq && (sc->sc_state & LPT_OBUSY)) {
                const int s = splvm();
                (void)lptintr(sc);
                splx(s);
            }
            host::clock_advance(1);
            host::softints_run();
            host::run_ready();
        }
    }
};

// Each line's meaning after normalisation: 0 exactly when ready.
TEST_F(lpt, status_normalises_to_zero_only_when_ready) {
    const struct {
        uint8_t raw, norm;
    } cases[] = {
        {0xd8, 0x00}, {0xdf, 0x00},                 // ready; the low bits carry nothing
        {0xc8, LPS_SELECT}, {0xf8, LPS_NOPAPER},    // offline; out of paper
        {0xd0, LPS_NERR}, {0x58, LPS_NBSY},         // error; busy
        {0x98, LPS_NACK}, {0x00, 0xd8},             // acknowledging; all lines low
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(lptnotready(c.raw, sc), c.norm);
    }
    EXPECT_EQ(host::console_take(), "") << "a closed port logs nothing";
}

// A condition is logged once as it appears; offline before paper before
// error; a bit that stays set logs nothing until it cleared and set again.
TEST_F(lpt, conditions_log_once_per_rising_bit) {
    sc->sc_state = LPT_OPEN;
    const struct {
        uint8_t raw;
        const char* log;
    } steps[] = {
        {0xd8, ""},
        {0xc8, "lpt0: offline\n"},
        {0xc8, ""},
        {0x48, ""},                       // busy too: not a logged condition
        {0xd8, ""},
        {0xc8, "lpt0: offline\n"},        // cleared and set again
        {0xe0, "lpt0: out of paper\n"},   // paper out and error appear together; offline cleared
        {0xd8, ""},
        {0xd0, "lpt0: output error\n"},
        {0xe0, "lpt0: offline\n"},        // all three raised together: offline wins
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.raw);
        (void)lptnotready(s.raw, sc);
        EXPECT_EQ(host::console_take(), s.log);
    }
}

// The open's control writes by flag: the initialisation pulse unless 0x40,
// the interrupt enable unless polled, automatic line feed with 0x20; the
// wake-up runs only for an interrupt-driven open.
TEST_F(lpt, open_sets_control_by_the_minors_flags) {
    const struct {
        unsigned minor;
        std::vector<uint8_t> controls;
        bool pulse, callout;
    } cases[] = {
        {0x00, {0x08, 0x0c, 0x1c}, true, true},
        {0x40, {0x0c, 0x1c}, false, true},
        {0x80, {0x08, 0x0c, 0x0c}, true, false},
        {0x20 | 0x80, {0x08, 0x0c, 0x0e}, true, false},
        {0x20 | 0x40, {0x0c, 0x1e}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minor);
        port.controls.clear();
        host::delay_total_us = 0;
        ASSERT_EQ(lptopen(minor_dev(c.minor), 0, 0, curlwp), 0);
        EXPECT_EQ(port.controls, c.controls);
        EXPECT_EQ(host::delay_total_us >= 100, c.pulse) << host::delay_total_us;
        EXPECT_EQ(callout_pending(&sc->sc_wakeup_ch), c.callout);
        EXPECT_EQ(sc->sc_state, LPT_OPEN);
        EXPECT_EQ(lptopen(minor_dev(c.minor), 0, 0, curlwp), EBUSY) << "second open";
        port.controls.clear();
        EXPECT_EQ(lptclose(minor_dev(c.minor), 0, 0, curlwp), 0);
        EXPECT_EQ(port.controls, (std::vector<uint8_t>{LPC_NINIT, LPC_NINIT}));
        EXPECT_FALSE(callout_pending(&sc->sc_wakeup_ch));
        EXPECT_EQ(sc->sc_state, 0);
    }
}

TEST_F(lpt, open_refuses_missing_and_unusable_units) {
    EXPECT_EQ(lptopen(minor_dev(1), 0, 0, curlwp), ENXIO);
    sc->sc_dev_ok = 0;
    EXPECT_EQ(lptopen(minor_dev(0), 0, 0, curlwp), ENXIO);
    sc->sc_dev_ok = 1;
    EXPECT_EQ(lptioctl(minor_dev(0), 0, nullptr, 0, curlwp), ENODEV);
}

struct opener {
    dev_t dev;
    int result = -1;
    int done_at = 0;
};
void open_thread(void* arg) {
    auto* o = static_cast<opener*>(arg);
    o->result = lptopen(o->dev, 0, 0, curlwp);
    o->done_at = hardclock_ticks;
}

// A printer that never becomes ready fails the open after 16 seconds and
// leaves the port closed; one that comes ready within them opens it.
TEST_F(lpt, open_waits_sixteen_seconds_for_the_printer) {
    const struct {
        int ready_at;  // tick; -1 never
        int result;
    } cases[] = {{-1, EBUSY}, {hz * 3, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ready_at);
        port.not_ready_from = 0;
        port.ready_at = c.ready_at < 0 ? INT32_MAX : hardclock_ticks + c.ready_at;
        const int start = hardclock_ticks;
        opener o{minor_dev(0x80)};
        host::thread_start("opener", open_thread, &o, 50);
        host::run_all();
        EXPECT_EQ(o.result, c.result);
        if (c.ready_at < 0) {
            EXPECT_GE(o.done_at - start, hz * 16);
            EXPECT_LE(o.done_at - start, hz * 16 + hz / 4);
            EXPECT_EQ(sc->sc_state, 0);
        } else {
            EXPECT_GE(o.done_at - start, c.ready_at);
            EXPECT_LT(o.done_at - start, c.ready_at + hz / 4 + 1);
            EXPECT_EQ(lptclose(minor_dev(0x80), 0, 0, curlwp), 0);
        }
    }
}

struct writer {
    dev_t dev;
    std::string bytes;
    bool finished = false;
    int result = -1;
    size_t resid = 0;
    struct lwp* l = nullptr;
    int done_at = 0;
};
void write_thread(void* arg) {
    auto* w = static_cast<writer*>(arg);
    w->l = curlwp;
    struct iovec iov = {w->bytes.data(), w->bytes.size()};
    struct uio uio {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = w->bytes.size();
    uio.uio_rw = UIO_WRITE;
    uio_setup_sysspace(&uio);
    w->result = lptwrite(w->dev, &uio, 0);
    w->resid = uio.uio_resid;
    w->done_at = hardclock_ticks;
    w->finished = true;
}

// 2500 bytes go as chunks of 1024, 1024 and 452, every byte printed once
// and in order: polled, and interrupt-driven.
TEST_F(lpt, writes_go_in_chunks_of_1024) {
    for (unsigned minor : {0x80u, 0x00u}) {
        SCOPED_TRACE(minor);
        port.printed.clear();
        ASSERT_EQ(lptopen(minor_dev(minor), 0, 0, curlwp), 0);
        lptdebug = 1;
        (void)host::console_take();
        writer w{minor_dev(minor), pattern(2500)};
        host::thread_start("writer", write_thread, &w, 50);
        pump([&] { return w.finished; }, 10000, true);
        lptdebug = 0;
        ASSERT_TRUE(w.finished);
        EXPECT_EQ(w.result, 0);
        EXPECT_EQ(w.resid, 0u);
        EXPECT_EQ(host::console_take(), "lpt0: write 1024\nlpt0: write 1024\nlpt0: write 452\n");
        EXPECT_TRUE(port.printed == w.bytes) << port.printed.size();
        EXPECT_EQ(lptclose(minor_dev(minor), 0, 0, curlwp), 0);
    }
}

// With no interrupt arriving, the quarter-second wake-up alone carries an
// interrupt-driven write to its end.
TEST_F(lpt, wake_up_carries_a_write_without_interrupts) {
    ASSERT_EQ(lptopen(minor_dev(0), 0, 0, curlwp), 0);
    writer w{minor_dev(0), pattern(12)};
    const int start = hardclock_ticks;
    host::thread_start("writer", write_thread, &w, 50);
    pump([&] { return w.finished; }, hz * 10, false);
    ASSERT_TRUE(w.finished);
    EXPECT_EQ(w.result, 0);
    EXPECT_TRUE(port.printed == w.bytes);
    // The first byte goes at once, each other on a wake-up.
    EXPECT_LE(w.done_at - start, 12 * (hz / 4) + 1);
    EXPECT_GE(w.done_at - start, 11 * (hz / 4) - 1);
}

// A polled writer backs off while the printer is busy, by sleeps that
// never grow past 16 seconds, and finishes soon after it is ready again.
TEST_F(lpt, polled_back_off_is_capped) {
    port.not_ready_from = 10;
    port.ready_at = hz * 60;
    ASSERT_EQ(lptopen(minor_dev(0x80), 0, 0, curlwp), 0);
    writer w{minor_dev(0x80), pattern(40)};
    host::thread_start("writer", write_thread, &w, 50);
    host::run_all();
    EXPECT_EQ(w.result, 0);
    EXPECT_TRUE(port.printed == w.bytes);
    EXPECT_GE(w.done_at, hz * 60);
    EXPECT_LE(w.done_at, hz * 60 + hz * 16);
    EXPECT_GT(sc->sc_spinmax, 0) << "the busy-wait limit never grew";
}

// A signal while the printer is busy ends the write with its error and a
// residual count that holds exactly the bytes not printed, in both modes
// and in the second chunk.
TEST_F(lpt, signal_leaves_an_exact_residual) {
    const struct {
        unsigned minor;
        size_t printed;
    } cases[] = {{0x80, 100}, {0x00, 100}, {0x80, 1500}, {0x00, 1500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.minor << " " << c.printed);
        port.printed.clear();
        port.not_ready_from = c.printed;
        port.ready_at = INT32_MAX;
        ASSERT_EQ(lptopen(minor_dev(c.minor), 0, 0, curlwp), 0);
        writer w{minor_dev(c.minor), pattern(2500)};
        host::thread_start("writer", write_thread, &w, 50);
        pump([&] { return port.printed.size() >= c.printed; }, 100 * hz, true);
        pump([] { return false; }, 4, true);
        ASSERT_EQ(port.printed.size(), c.printed);
        ASSERT_NE(w.l->l_wchan, nullptr) << "writer not asleep";
        signal_result = EINTR;
        sleepq_signal_hook = interrupted;
        lwp_lock(w.l);
        w.l->l_flag |= LW_PENDSIG;
        lwp_unsleep(w.l, true);
        pump([&] { return w.finished; }, 10, false);
        ASSERT_TRUE(w.finished);
        sleepq_signal_hook = nullptr;
        EXPECT_EQ(w.result, EINTR);
        EXPECT_EQ(w.resid, 2500 - c.printed);
        EXPECT_EQ(sc->sc_count, 0u);
        port.ready_at = 0;
        EXPECT_EQ(lptclose(minor_dev(c.minor), 0, 0, curlwp), 0);
    }
}

// The interrupt routine declines while the printer is not ready (a shared
// line passes on) and sends the next byte when it is.
TEST_F(lpt, interrupt_declines_while_not_ready) {
    ASSERT_EQ(lptopen(minor_dev(0x40), 0, 0, curlwp), 0);
    char buf[2] = {'a', 'b'};
    sc->sc_cp = reinterpret_cast<uint8_t*>(buf);
    sc->sc_count = 2;
    port.status = 0x58;  // busy
    EXPECT_EQ(lptintr(sc), 0);
    EXPECT_EQ(port.printed, "");
    port.status = 0xd8;
    EXPECT_EQ(lptintr(sc), 1);
    EXPECT_EQ(port.printed, "a");
    EXPECT_TRUE(sc->sc_state & LPT_OBUSY);
    EXPECT_EQ(lptintr(sc), 1);
    EXPECT_EQ(lptintr(sc), 1);
    EXPECT_EQ(port.printed, "ab");
    EXPECT_FALSE(sc->sc_state & LPT_OBUSY);
}

// A signal while the open waits ends it with the signal's error, the port
// closed again.
TEST_F(lpt, signal_ends_the_opens_wait) {
    port.not_ready_from = 0;
    port.ready_at = INT32_MAX;
    opener o{minor_dev(0)};
    struct lwp* l = host::thread_start("opener", open_thread, &o, 50);
    pump([] { return false; }, hz, false);
    ASSERT_EQ(o.result, -1);
    signal_result = ERESTART;
    sleepq_signal_hook = interrupted;
    lwp_lock(l);
    l->l_flag |= LW_PENDSIG;
    lwp_unsleep(l, true);
    host::run_all();
    sleepq_signal_hook = nullptr;
    EXPECT_EQ(o.result, ERESTART);
    EXPECT_EQ(sc->sc_state, 0);
    EXPECT_FALSE(callout_pending(&sc->sc_wakeup_ch));
}

// A wakeup on the port record (a stray interrupt's soft interrupt) while
// the open or a polled write waits for the printer is no success: the open
// keeps waiting and fails at 16 seconds, the write keeps its bytes.
TEST_F(lpt, stray_wakeups_do_not_end_a_wait) {
    port.not_ready_from = 0;
    port.ready_at = INT32_MAX;
    opener o{minor_dev(0x80)};
    host::thread_start("opener", open_thread, &o, 50);
    for (int i = 0; i < 20; i++) {
        pump([] { return false; }, 3, false);
        wakeup(sc);
    }
    host::run_all();
    EXPECT_EQ(o.result, EBUSY);
    EXPECT_EQ(sc->sc_state, 0);

    port.not_ready_from = 5;
    port.ready_at = hardclock_ticks + hz * 2;
    ASSERT_EQ(lptopen(minor_dev(0x80), 0, 0, curlwp), 0);
    writer w{minor_dev(0x80), pattern(10)};
    host::thread_start("writer", write_thread, &w, 50);
    for (int i = 0; i < 20 && !w.finished; i++) {
        pump([] { return false; }, 3, false);
        wakeup(sc);
    }
    pump([&] { return w.finished; }, hz * 20, false);
    ASSERT_TRUE(w.finished);
    EXPECT_EQ(w.result, 0);
    EXPECT_TRUE(port.printed == w.bytes) << port.printed.size();
}

// ---- The ISA front end.

struct isa_args {
    struct isa_io io{0x378, 0};
    struct isa_iomem mem{-1, 0};
    struct isa_irq irq{7};
    struct isa_drq drq[2] = {{-1}, {-1}};
    struct isa_attach_info ia {};
    explicit isa_args(struct bus_space* t) {
        ia.iai_iot = t;
        ia.iai_ic = &host_isa_chipset;
        ia.iai_io = &io;
        ia.iai_nio = 1;
        ia.iai_iomem = &mem;
        ia.iai_niomem = 1;
        ia.iai_irq = &irq;
        ia.iai_nirq = 1;
        ia.iai_drq = drq;
        ia.iai_ndrq = 2;
    }
};

TEST_F(lpt, probe_needs_a_latch_that_holds_every_pattern) {
    char pnp[] = "PNP0400";
    const struct {
        const char* name;
        uint8_t stuck_low;
        bool floating, map_fails, pnp;
        int port, result;
    } cases[] = {
        {"latch", 0, false, false, false, 0x378, 1},
        {"floating bus", 0, true, false, false, 0x378, 0},
        {"bit 3 stuck low", 0x08, false, false, false, 0x378, 0},
        {"bit 7 stuck low", 0x80, false, false, false, 0x378, 0},
        {"map fails", 0, false, true, false, 0x378, 0},
        {"Plug-and-Play", 0, false, false, true, 0x378, 0},
        {"no fixed port", 0, false, false, false, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port = FakePort{};
        port.stuck_low = c.stuck_low;
        port.floating = c.floating;
        port.map_fails = c.map_fails;
        isa_args a(&tag);
        a.io.ir_addr = c.port;
        if (c.pnp) a.ia.iai_pnpname = pnp;
        EXPECT_EQ(lpt_isa_probe(nullptr, nullptr, &a.ia), c.result);
        EXPECT_EQ(port.maps, port.unmaps) << "ports left mapped";
        if (c.result) {
            EXPECT_EQ(a.ia.iai_nio, 1);
            EXPECT_EQ(a.io.ir_size, 4);
            EXPECT_EQ(a.ia.iai_niomem, 0);
            EXPECT_EQ(a.ia.iai_ndrq, 0);
            EXPECT_EQ(port.data, 0);
            EXPECT_EQ(port.control, 0);
        }
    }
}

// Without an IRQ the port is polled only; with one, lptintr is established
// edge-triggered at the terminal level.
TEST_F(lpt, attach_establishes_the_interrupt_only_with_an_irq) {
    (void)lpt_detach_subr(&dev, 0);
    for (int irq : {7, -1}) {
        SCOPED_TRACE(irq);
        isc = {};
        port = FakePort{};
        host::isa_calls = {};
        host::isa_accept = true;
        isa_args a(&tag);
        a.irq.ir_irq = irq;
        (void)host::console_take();
        lpt_isa_attach(nullptr, &dev, &a.ia);
        EXPECT_EQ(host::console_take(), irq < 0 ? ": polled\n" : "\n");
        EXPECT_EQ(isc.sc_irq, irq);
        EXPECT_EQ(host::isa_calls.establishes, irq < 0 ? 0 : 1);
        if (irq >= 0) {
            EXPECT_EQ(host::isa_calls.irq, 7);
            EXPECT_EQ(host::isa_calls.type, IST_EDGE);
            EXPECT_EQ(host::isa_calls.level, SPL_VM);
        }
        EXPECT_EQ(port.control, LPC_NINIT);
        EXPECT_EQ(sc->sc_dev_ok, 1);
        EXPECT_EQ(lpt_isa_detach(&dev, 0), 0);
        EXPECT_EQ(port.maps, port.unmaps);
        EXPECT_EQ(sc->sc_dev_ok, 0);
    }
    lpt_attach_subr(sc);
}

}  // namespace
