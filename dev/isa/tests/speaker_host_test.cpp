// The speaker port with its bell, the tone timer, the speaker music device
// and the game-port joystick on the host, over a port fake that records
// every write: pitches and gating, the bell's timeouts and sleepers, the
// music language's tones and rests, and the joystick's measurement.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_autoconf.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

#include "dev/isa/attimervar.h"
#include "dev/isa/joyio.h"
#include "dev/isa/joyvar.h"
#include "dev/isa/pcppivar.h"
#include "dev/isa/spkrio.h"
#include "dev/isa/spkrvar.h"
#include "sys/clock_intr.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/uio.h"

namespace {

// Ports by absolute address: the timer at 0x40-0x43, port B at 0x61, a
// game port at 0x201.  Port B's bit 0 latches unless `floating`.
struct FakeIo {
    // Bits 4 and 5 start set and the two speaker bits clear. The bell tests check that the upper
    // bits come through unchanged.
    uint8_t portb = 0x30;
    bool floating = false;
    std::vector<std::pair<bus_addr_t, uint8_t>> writes;
    // Counted so that a probe can be shown to release what it mapped.
    int maps = 0, unmaps = 0;
    // The game port: reads left per axis bit until it clears (-1 never),
    // and the buttons (active low, bits 4-7).
    int axis_reads[4] = {-1, -1, -1, -1};
    // The reads left in the current measurement, loaded from axis_reads whenever the game port is
    // written.
    int left[4] = {};
    uint8_t buttons = 0xf0;

    uint8_t read(bus_addr_t a) {
        // A floating bus reads as all ones whatever was written, so bit 0 can never be seen to go
        // to 0.
        if (a == IO_PPI) return floating ? 0xff : portb;
        if (a == 0x201) {
            uint8_t v = buttons;
            for (int i = 0; i < 4; i++) {
                // Axis i shows on bit i. A count of 300 gives 300 reads with the bit set and then
                // clears it; -1 is not 0 and is not counted down, so that bit stays set like an
                // axis with nothing plugged in.
                if (left[i] != 0) v |= uint8_t(1u << i);
                if (left[i] > 0) left[i]--;
            }
            return v;
        }
        return 0xff;
    }
    void write(bus_addr_t a, uint8_t v) {
        writes.push_back({a, v});
        // Logged in every case, but kept only when something is there to latch it.
        if (a == IO_PPI && !floating) portb = v;
        // The value does not matter: a write of anything starts the four one-shots again.
        if (a == 0x201)
            for (int i = 0; i < 4; i++) left[i] = axis_reads[i];
    }
    // Both speaker bits are needed for sound, so one of them alone does not count as open.
    bool gate() const { return (portb & PIT_SPKR) == PIT_SPKR; }
    // The divisors programmed into counter 2, in order.
    std::vector<int> divisors() const {
        std::vector<int> out;
        // Looks for the mode write followed by two writes to counter 2, low byte first: 0x98 then
        // 0x0a give 0x0a98, or 2712. Testing i + 2 against the size also copes with an empty log,
        // where subtracting from an unsigned size would wrap.
        for (size_t i = 0; i + 2 < writes.size(); i++)
            if (writes[i].first == IO_TIMER1 + TIMER_MODE && writes[i].second == 0xb6 &&
                writes[i + 1].first == IO_TIMER1 + TIMER_CNTR2 && writes[i + 2].first == IO_TIMER1 + TIMER_CNTR2)
                out.push_back(writes[i + 1].second | writes[i + 2].second << 8);
        return out;
    }
};

// The cookie carries the fake, so each fixture has its own ports and no global is needed.
FakeIo* fio(void* c) { return static_cast<FakeIo*>(c); }
// Handle plus offset gives the absolute address, because map returns the address as the handle.
uint8_t r1(void* c, bus_space_handle_t h, bus_size_t o) { return fio(c)->read(h + o); }
void w1(void* c, bus_space_handle_t h, bus_size_t o, uint8_t v) { fio(c)->write(h + o, v); }
int map(void* c, bus_addr_t a, bus_size_t, int, bus_space_handle_t* hp) {
    fio(c)->maps++;
    *hp = a;
    return 0;
}
void unmap(void* c, bus_space_handle_t, bus_size_t) { fio(c)->unmaps++; }

// Builds an attached timer and speaker port by hand instead of going through autoconfiguration,
// with both on the same fake ports. Tests can then call the bell directly.
class speaker : public ::testing::Test {
protected:
    FakeIo io;
    struct bus_space tag {};
    struct device timer_dev {}, ppi_dev {};
    struct attimer_softc timer {};
    struct pcppi_softc ppi {};
    device_t timer_devs[1] = {&timer_dev};

    void SetUp() override {
        tag.bs_cookie = &io;
        tag.bs_r_1 = r1;
        tag.bs_w_1 = w1;
        tag.bs_map = map;
        tag.bs_unmap = unmap;
        strcpy(timer_dev.dv_xname, "attimer0");
        timer_dev.dv_flags = DEVF_ACTIVE;
        timer_dev.dv_private = &timer;
        // The driver finds its units through this global table, so it has to point at the
        // fixture's device before a speaker can ask for a timer.
        attimer_cd.cd_devs = timer_devs;
        attimer_cd.cd_ndevs = 1;
        timer.sc_dev = &timer_dev;
        timer.sc_iot = &tag;
        timer.sc_ioh = IO_TIMER1;
        timer.sc_size = ATTIMER_NPORTS;
        // A timer without this flag is passed over when a speaker looks for one.
        timer.sc_flags = ATT_ATTACHED;
        strcpy(ppi_dev.dv_xname, "pcppi0");
        ppi_dev.dv_flags = DEVF_ACTIVE;
        ppi_dev.dv_private = &ppi;
        ppi.sc_dv = &ppi_dev;
        ppi.sc_iot = &tag;
        ppi.sc_ppi_ioh = IO_PPI;
        ppi.sc_size = IO_PPISIZE;
        callout_init(&ppi.sc_bell_ch, CALLOUT_MPSAFE);
        // The timeout runs this function with the softc as its argument, and that is what closes
        // the gate when a bell ends.
        callout_setfunc(&ppi.sc_bell_ch, pcppi_bell_callout, &ppi);
        cv_init(&ppi.sc_slp, "bell");
        // Comes last, since it searches the table filled in above and claims the timer it finds.
        ppi.sc_timer = attimer_attach_speaker();
    }
    void TearDown() override {
        // Pitch 0 silences a tone that is still sounding. The callout is then halted before it is
        // destroyed, because a timeout that fired later would use a fixture that no longer exists.
        pcppi_bell(&ppi, 0, 0, 0);
        (void)callout_halt(&ppi.sc_bell_ch, nullptr);
        callout_destroy(&ppi.sc_bell_ch);
        cv_destroy(&ppi.sc_slp);
        // Takes the pointers to the fixture's members out of the global table before those members
        // go.
        attimer_cd.cd_devs = nullptr;
        attimer_cd.cd_ndevs = 0;
    }
};

TEST(attimer, divisor_rounds_the_input_clock_to_nearest) {
    const struct {
        // 1193182 / 440 is 2711.8 and rounds up to 2712, while 1193182 / 1500 is 795.5 just short
        // of the half and gives 795. The row for pitch 2 is wider than 16 bits: the function
        // returns the plain quotient.
        int pitch, divisor;
    } cases[] = {{440, 2712}, {1500, 795}, {1047, 1140}, {65, 18357}, {7902, 151}, {1193182, 1}, {2, 596591}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pitch);
        EXPECT_EQ(attimer_divisor(c.pitch), c.divisor);
    }
}

TEST_F(speaker, pitch_programs_counter_two_in_square_wave_mode) {
    attimer_set_pitch(&timer_dev, 440);
    ASSERT_EQ(io.writes.size(), 3u);
    EXPECT_EQ(io.writes[0], (std::pair<bus_addr_t, uint8_t>{0x43, 0xb6}));
    // The counter takes the low byte first and then the high one: 2712 is 0x0a98.
    EXPECT_EQ(io.writes[1], (std::pair<bus_addr_t, uint8_t>{0x42, 0x98}));
    EXPECT_EQ(io.writes[2], (std::pair<bus_addr_t, uint8_t>{0x42, 0x0a}));
}

TEST_F(speaker, timer_is_claimed_once_and_busy_while_serving) {
    // SetUp has already made the claim, so the next call finds no free timer, and a detach is
    // refused until the speaker gives it back.
    EXPECT_EQ(ppi.sc_timer, &timer_dev);
    EXPECT_TRUE(timer.sc_flags & ATT_CONFIGURED);
    EXPECT_EQ(attimer_attach_speaker(), nullptr) << "the only timer is taken";
    EXPECT_EQ(attimer_detach(&timer_dev, 0), EBUSY);
    attimer_detach_speaker(&timer_dev);
    EXPECT_EQ(attimer_detach(&timer_dev, 0), 0);
    EXPECT_EQ(io.unmaps, 1);
    EXPECT_EQ(attimer_attach_speaker(), nullptr) << "a detached timer is not usable";
    // The timer is detached now, and the bell in TearDown must not try to use it.
    ppi.sc_timer = nullptr;
}

// The toggle probe: bit 0 must follow a write and come back; a floating
// bus does neither.  The port is unmapped whatever the answer.
TEST_F(speaker, port_probe_needs_bit_zero_to_latch) {
    // Each pass sets the port and the counters again, because a successful probe and a failed one
    // are judged by the same checks.
    for (bool floating : {false, true}) {
        SCOPED_TRACE(floating);
        io.floating = floating;
        io.portb = 0x30;
        io.maps = io.unmaps = 0;
        // -1 leaves the address open, and a match fills in the one it found.
        struct isa_io r = {-1, 0};
        struct isa_irq q = {-1};
        struct isa_attach_info ia {};
        ia.iai_iot = &tag;
        ia.iai_io = &r;
        ia.iai_nio = 1;
        ia.iai_irq = &q;
        ia.iai_nirq = 1;
        EXPECT_EQ(pcppi_match(nullptr, nullptr, &ia), floating ? 0 : 1);
        EXPECT_EQ(io.maps, 1);
        EXPECT_EQ(io.unmaps, 1);
        if (!floating) {
            EXPECT_EQ(r.ir_addr, 0x61);
            EXPECT_EQ(r.ir_size, 1);
            // The speaker port uses no interrupt, so the match drops the entry it was offered.
            EXPECT_EQ(ia.iai_nirq, 0);
            EXPECT_EQ(io.portb, 0x30) << "the first value goes back";
        }
    }
    // A configured address other than 0x61 is refused even though the port itself would pass the
    // probe.
    struct isa_io r = {0x62, 0};
    struct isa_attach_info ia {};
    ia.iai_iot = &tag;
    ia.iai_io = &r;
    ia.iai_nio = 1;
    io.floating = false;
    EXPECT_EQ(pcppi_match(nullptr, nullptr, &ia), 0) << "another port";
}

// The timer matches only at 0x40 (or anywhere unspecified), never as a
// Plug-and-Play device or with memory, an interrupt or DMA of its own; a
// match leaves exactly its four ports in the arguments.
TEST_F(speaker, timer_match_takes_only_its_fixed_ports) {
    // A writable array, since the field takes a plain char pointer.
    char pnp[] = "PNP0100";
    const struct {
        const char* what;
        int port, mem, irq, drq;
        char* pnpname;
        int want;
    } cases[] = {
        {"unspecified", -1, -1, -1, -1, nullptr, 1},  {"at 0x40", 0x40, -1, -1, -1, nullptr, 1},
        {"elsewhere", 0x48, -1, -1, -1, nullptr, 0},  {"with memory", -1, 0xd0000, -1, -1, nullptr, 0},
        {"with an irq", -1, -1, 0, -1, nullptr, 0},   {"with dma", -1, -1, -1, 1, nullptr, 0},
        {"plug and play", -1, -1, -1, -1, pnp, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each resource list has one entry, with -1 for unspecified. A row changes one thing at a
        // time, so a refusal can be put down to that resource.
        struct isa_io io_r = {c.port, 0};
        struct isa_iomem mem_r = {c.mem, 0};
        struct isa_irq irq_r = {c.irq};
        struct isa_drq drq_r = {c.drq};
        struct isa_attach_info ia {};
        ia.iai_iot = &tag;
        ia.iai_pnpname = c.pnpname;
        ia.iai_io = &io_r;
        ia.iai_nio = 1;
        ia.iai_iomem = &mem_r;
        ia.iai_niomem = 1;
        ia.iai_irq = &irq_r;
        ia.iai_nirq = 1;
        ia.iai_drq = &drq_r;
        ia.iai_ndrq = 1;
        io.maps = io.unmaps = 0;
        EXPECT_EQ(attimer_isa_match(nullptr, nullptr, &ia), c.want);
        EXPECT_EQ(io.maps, io.unmaps) << "nothing stays mapped";
        // The arguments are promised only on a match, so a refused row does not look at them.
        if (c.want) {
            EXPECT_EQ(io_r.ir_addr, 0x40);
            EXPECT_EQ(io_r.ir_size, 4);
            EXPECT_EQ(ia.iai_niomem + ia.iai_nirq + ia.iai_ndrq, 0);
        }
    }
}

TEST_F(speaker, bell_gates_for_its_duration_and_keeps_other_bits) {
    io.portb = 0x30;
    pcppi_bell(&ppi, 440, 10, 0);
    EXPECT_TRUE(io.gate());
    // The mask leaves out the two speaker bits, which the bell has just set.
    EXPECT_EQ(io.portb & 0xfc, 0x30);
    EXPECT_EQ(io.divisors(), std::vector<int>{2712});
    // Nine ticks and then one more pin the end to exactly the tenth tick.
    host::clock_advance(9);
    EXPECT_TRUE(io.gate());
    host::clock_advance(1);
    EXPECT_FALSE(io.gate());
    EXPECT_EQ(io.portb, 0x30);
    EXPECT_EQ(ppi.sc_bellactive, 0);
}

// A second bell at the same pitch keeps the counter and restarts the
// timeout; another pitch reprograms it at once.
TEST_F(speaker, bell_at_same_pitch_restarts_without_reprogramming) {
    pcppi_bell(&ppi, 440, 10, 0);
    host::clock_advance(6);
    pcppi_bell(&ppi, 440, 10, 0);
    // Twelve ticks have now passed since the first bell, so its own timeout at ten would have
    // closed the gate. The second bell runs to tick 16.
    host::clock_advance(6);
    EXPECT_TRUE(io.gate()) << "the first timeout was cancelled";
    EXPECT_EQ(io.divisors().size(), 1u);
    pcppi_bell(&ppi, 880, 10, 0);
    EXPECT_EQ(io.divisors(), (std::vector<int>{2712, 1356}));
    host::clock_advance(10);
    EXPECT_FALSE(io.gate());
}

TEST_F(speaker, bell_without_timer_still_gates) {
    // The timer is handed back before the pointer is cleared, so the bell has a port but nothing
    // to set the pitch with. It must still open and close the gate.
    attimer_detach_speaker(&timer_dev);
    ppi.sc_timer = nullptr;
    pcppi_bell(&ppi, 440, 5, 0);
    EXPECT_TRUE(io.gate());
    EXPECT_TRUE(io.divisors().empty());
    host::clock_advance(5);
    EXPECT_FALSE(io.gate());
}

// Polling busy-waits the duration in microseconds and leaves the speaker
// off; the keyboard hook converts milliseconds to ticks.
TEST_F(speaker, polled_bell_waits_then_stops) {
    host::delay_total_us = 0;
    pcppi_bell(&ppi, 1500, 10, PCPPI_BELL_POLL);
    // Ten ticks in microseconds: at a hz of 100 that is 100000.
    EXPECT_EQ(host::delay_total_us, 10u * 1000000 / hz);
    EXPECT_FALSE(io.gate());
    EXPECT_EQ(io.divisors(), std::vector<int>{795});
    host::delay_total_us = 0;
    // The last argument asks for polling. 100 is in milliseconds here, so the wait is 100000
    // microseconds, where pcppi_bell counts in ticks.
    pcppi_pckbd_bell(&ppi, 1500, 100, 50, 1);
    EXPECT_EQ(host::delay_total_us, 100000u);
    pcppi_pckbd_bell(&ppi, 1500, 100, 50, 0);
    EXPECT_TRUE(io.gate());
    // A tenth of a second in ticks matches the 100 ms asked for, whatever hz is.
    host::clock_advance(hz / 10);
    EXPECT_FALSE(io.gate());
}

// What the sleeping thread is given and what it reports. It must stay alive until the thread has
// ended, since the thread holds a pointer to it.
struct sleeper {
    struct pcppi_softc* sc;
    int pitch, period;
    bool done = false;
    int done_at = -1;
};
void sleep_thread(void* arg) {
    auto* s = static_cast<sleeper*>(arg);
    pcppi_bell(s->sc, s->pitch, s->period, PCPPI_BELL_SLEEP);
    // Set after the call returns, so done stays false for as long as the bell keeps the thread
    // asleep.
    s->done = true;
    s->done_at = hardclock_ticks;
}

TEST_F(speaker, sleeping_bell_returns_at_its_end_or_when_silenced) {
    sleeper a{&ppi, 440, 20};
    const int start = hardclock_ticks;
    host::thread_start("bell", sleep_thread, &a, 50);
    host::run_all();
    EXPECT_TRUE(a.done);
    // The call returns when the tone ends: not at once, and not a tick later.
    EXPECT_EQ(a.done_at - start, 20);

    sleeper b{&ppi, 440, 1000};
    host::thread_start("bell", sleep_thread, &b, 50);
    // Lets the thread reach its sleep. The tone lasts 1000 ticks, so it is still sounding when the
    // checks below run.
    host::run_ready();
    EXPECT_FALSE(b.done);
    EXPECT_TRUE(io.gate());
    // The period of 10 is of no account with pitch 0: the gate closes now, and the sleeper does
    // not wait for its own 1000 ticks.
    pcppi_bell(&ppi, 0, 10, 0);
    EXPECT_FALSE(io.gate()) << "pitch 0 silences at once";
    host::run_ready();
    EXPECT_TRUE(b.done) << "and wakes the sleeper";
}

// ---- The music language: what each string plays, tone by tone.

struct Event {
    int freq;  // 0: a rest
    int ticks;
    // Lets whole vectors of events be compared in one step.
    bool operator==(const Event&) const = default;
};
// GoogleTest finds this by name and prints a failing event as its numbers instead of raw bytes.
void PrintTo(const Event& e, std::ostream* os) { *os << "{" << e.freq << "," << e.ticks << "}"; }

struct Recorder {
    std::vector<Event> ev;
    struct spkr_player p {};
    Recorder() {
        spkr_player_reset(&p, 100);
        // Lambdas without captures turn into plain function pointers, so the recorder comes back
        // through arg.
        p.tone = [](void* a, int f, int t) { static_cast<Recorder*>(a)->ev.push_back({f, t}); };
        p.rest = [](void* a, int t) { static_cast<Recorder*>(a)->ev.push_back({0, t}); };
        // Holds the address of this object, so a Recorder must not be copied or moved once built.
        p.arg = this;
    }
    std::vector<Event> play(const std::string& s) {
        ev.clear();
        // The last pitch is put back so that octave tracking starts from the same place each time.
        // Tempo, length and octave are left alone, so they carry over from one string to the next.
        p.lastpitch = 48;
        playstring(&p, s.data(), s.size());
        return ev;
    }
};

TEST(spkr_play, strings_play_these_tones_and_rests) {
    ASSERT_EQ(hz, 100);
    // At 120 quarter notes a minute and 100 ticks a second a quarter lasts 50 ticks. An eighth of
    // it, 6 after dropping the fraction, is silence, which leaves 44 of sound.
    const std::vector<Event> c4 = {{1047, 44}, {0, 6}};
    // Numbers out of range, such as L65, T20 or O9, fall back to the default, so those rows play
    // the plain C. A missing number counts as 0: that is octave 0 for O, a rest for N and the
    // default for L. Notes beyond either end of the scale become rests of the same length, as with
    // B# in octave 6.
    const struct {
        const char* s;
        std::vector<Event> ev;
    } cases[] = {
        {"T120 L4 C", c4},
        {"c", c4},
        {"C.", {{1047, 69}, {0, 9}}},
        {"C..", {{1047, 106}, {0, 14}}},
        {"L8C", {{1047, 22}, {0, 3}}},
        {"C8", {{1047, 22}, {0, 3}}},
        {"C0", c4},
        {"C65", c4},
        {"L0 C", c4},
        {"L65 C", c4},
        {"L C", c4},
        {"T20 C", c4},
        {"T60 C", {{1047, 88}, {0, 12}}},
        {"O9 C", c4},
        {"O C", {{65, 44}, {0, 6}}},
        {"O6>C", {{4186, 44}, {0, 6}}},
        {"O0<C", {{65, 44}, {0, 6}}},
        {"C# D- C+", {{1109, 44}, {0, 6}, {1109, 44}, {0, 6}, {1109, 44}, {0, 6}}},
        {"MX C", c4},
        {"ML C", {{1047, 50}}},
        {"MS C", {{1047, 38}, {0, 12}}},
        {"MN C", c4},
        {"O6 B#", {{0, 50}}},
        {"O6 B+", {{0, 50}}},
        {"O0 C-", {{0, 50}}},
        {"N49", c4},
        {"N0", {{0, 50}}},
        {"N", {{0, 50}}},
        {"N84", {{7902, 44}, {0, 6}}},
        {"N85", {{0, 50}}},
        {"N99999999999999999999", {{0, 50}}},
        {"P", {{0, 50}}},
        {"~8", {{0, 25}}},
        {"P.", {{0, 75}}},
        {"OL C B", {{1047, 44}, {0, 6}, {988, 44}, {0, 6}}},
        {"OL C B ON B", {{1047, 44}, {0, 6}, {988, 44}, {0, 6}, {988, 44}, {0, 6}}},
        {"xyz !?", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s);
        // A new player for each row, since the settings of one string would otherwise change the
        // next.
        Recorder r;
        EXPECT_EQ(r.play(c.s), c.ev);
    }
}

// The tempo follows the player's clock rate, not a fixed one.
TEST(spkr_play, tempo_counts_in_the_players_ticks) {
    Recorder r;
    // Replaces the rate of 100 set by the constructor, and the callbacks stay in place. At tempo
    // 240 a quarter is a quarter of a second, so 250 ticks at 1000 a second; ML leaves no gap
    // after it.
    spkr_player_reset(&r.p, 1000);
    EXPECT_EQ(r.play("T240 ML C"), (std::vector<Event>{{1047, 250}}));
}

TEST(spkr_play, settings_persist_across_strings) {
    Recorder r;
    // Sounds no note itself, and its events are dropped. What counts is the state it leaves for
    // the next string.
    r.play("T60 L8 O2 MS");
    // whole 400: sound 50 - 400*2/64 = 38, silence 12.
    EXPECT_EQ(r.play("C"), (std::vector<Event>{{262, 38}, {0, 12}}));
}

// Dots past what the arithmetic can hold neither overflow nor end the
// note early: the length stops growing.
TEST(spkr_play, many_dots_stay_finite) {
    Recorder r;
    // If growth stops before 30 dots, 400 dots must give the same length. An overflow would show
    // up as a different or negative count.
    const auto a = r.play("ML C" + std::string(30, '.'));
    const auto b = r.play("ML C" + std::string(400, '.'));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_GT(a[0].ticks, 0);
    EXPECT_EQ(a, b);
}

// ---- The device over the real bell.

class spkr_dev : public speaker {
protected:
    struct pcppi_attach_args pa {};
    struct device spkr_device {};
    void SetUp() override {
        // The bell has to be ready first, because the attach argument passes its softc on to the
        // music device.
        speaker::SetUp();
        pa.pa_cookie = &ppi;
        strcpy(spkr_device.dv_xname, "spkr0");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
        // device that was not attached.
        ASSERT_EQ(spkrprobe(&ppi_dev, nullptr, &pa), 1);
        spkrattach(&ppi_dev, &spkr_device, &pa);
    }
    void TearDown() override {
        (void)spkrclose(devsw_dev(55, 0), 0, 0, curlwp);
        // Detached while the bell still exists, as the base class takes the bell down next. The
        // result of the close before it is ignored, so a test may leave the device open.
        EXPECT_EQ(spkrdetach(&spkr_device, 0), 0);
        speaker::TearDown();
    }
};

struct spkr_writer {
    std::string bytes;
    // Starts at -1 so that a write that never ran cannot pass for one that returned 0.
    int result = -1;
    size_t resid = 0;
    bool done = false;
};
// Runs as a thread of its own because a write sleeps through the notes it plays.
void spkr_write_thread(void* arg) {
    auto* w = static_cast<spkr_writer*>(arg);
    struct iovec iov = {w->bytes.data(), w->bytes.size()};
    struct uio uio {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = w->bytes.size();
    uio.uio_rw = UIO_WRITE;
    // The buffer belongs to the program itself, so the copy has to treat it as a kernel address
    // and not as a user one.
    uio_setup_sysspace(&uio);
    w->result = spkrwrite(devsw_dev(55, 0), &uio, 0);
    // The uio is local to this function, so the count is copied out before it goes.
    w->resid = uio.uio_resid;
    w->done = true;
}

TEST_F(spkr_dev, one_opener_on_minor_zero_only) {
    EXPECT_EQ(spkrprobe(&ppi_dev, nullptr, &pa), 0) << "one instance";
    EXPECT_EQ(spkropen(devsw_dev(55, 1), 0, 0, curlwp), ENXIO);
    ASSERT_EQ(spkropen(devsw_dev(55, 0), 0, 0, curlwp), 0);
    EXPECT_EQ(spkropen(devsw_dev(55, 0), 0, 0, curlwp), EBUSY);
    EXPECT_EQ(spkrioctl(devsw_dev(55, 0), 0x20005303, nullptr, 0, curlwp), EINVAL);
    // The null argument shows that the minor number is checked before the argument is used.
    EXPECT_EQ(spkrioctl(devsw_dev(55, 1), SPKRTONE, nullptr, 0, curlwp), ENXIO);
    EXPECT_EQ(spkrclose(devsw_dev(55, 0), 0, 0, curlwp), 0);
    // The close gave up the single slot, so the device can be opened again.
    EXPECT_EQ(spkropen(devsw_dev(55, 0), 0, 0, curlwp), 0);
}

// One write takes at most 512 bytes: a note past them is not played.
TEST_F(spkr_dev, write_plays_the_first_512_bytes) {
    ASSERT_EQ(spkropen(devsw_dev(55, 0), 0, 0, curlwp), 0);
    // 511 spaces and the C fill the 512 bytes exactly. The 88 E notes stay in resid, and one of
    // them would show up as a second divisor.
    spkr_writer w{std::string(511, ' ') + "C" + std::string(88, 'E')};
    const int start = hardclock_ticks;
    host::thread_start("spkr", spkr_write_thread, &w, 50);
    host::run_all();
    ASSERT_TRUE(w.done);
    EXPECT_EQ(w.result, 0);
    EXPECT_EQ(w.resid, 88u);
    // One divisor means one note: the C at the very end of the limit was played and nothing after
    // it.
    EXPECT_EQ(io.divisors(), std::vector<int>{attimer_divisor(1047)});
    EXPECT_EQ(hardclock_ticks - start, 50) << "44 ticks of sound and a rest of 6";
    EXPECT_FALSE(io.gate());
}

// Carries one ioctl into a thread and its result back, since the request sleeps for the length of
// the tone.
struct tone_call {
    unsigned long cmd;
    void* arg;
    int result = -1;
    bool done = false;
};
void tone_thread(void* a) {
    auto* t = static_cast<tone_call*>(a);
    t->result = spkrioctl(devsw_dev(55, 0), t->cmd, t->arg, 0, curlwp);
    t->done = true;
}

TEST_F(spkr_dev, tone_requests_sound_and_rest) {
    ASSERT_EQ(spkropen(devsw_dev(55, 0), 0, 0, curlwp), 0);
    struct spkr_tone one = {440, 5};
    tone_call t1{SPKRTONE, &one};
    int start = hardclock_ticks;
    host::thread_start("tone", tone_thread, &t1, 50);
    host::run_all();
    EXPECT_EQ(t1.result, 0);
    EXPECT_EQ(hardclock_ticks - start, 5);
    EXPECT_EQ(io.divisors(), std::vector<int>{2712});

    // Empties the log, so that divisors() reports the tune alone.
    io.writes.clear();
    // Pairs of frequency and ticks. Frequency 0 is a rest, so 3 + 4 + 2 makes 9 ticks with two
    // pitches; the pair after the zero duration must not be heard.
    const struct spkr_tone tune[] = {{880, 3}, {0, 4}, {440, 2}, {0, 0}, {1000, 100}};
    // The request takes the address of a pointer to the records and not the records themselves.
    const void* up = tune;
    tone_call t2{SPKRTUNE, &up};
    start = hardclock_ticks;
    host::thread_start("tune", tone_thread, &t2, 50);
    host::run_all();
    EXPECT_EQ(t2.result, 0);
    EXPECT_EQ(hardclock_ticks - start, 9) << "stops at the record of duration 0";
    EXPECT_EQ(io.divisors(), (std::vector<int>{1356, 2712}));

    // An address that cannot be read. The copy must fail with EFAULT and not bring down the
    // kernel.
    const void* bad = reinterpret_cast<const void*>(16);
    tone_call t3{SPKRTUNE, &bad};
    host::thread_start("tune", tone_thread, &t3, 50);
    host::run_all();
    EXPECT_EQ(t3.result, EFAULT);
}

// ---- The joystick.

class joy : public ::testing::Test {
protected:
    FakeIo io;
    struct bus_space tag {};
    struct device dev {};
    struct joy_softc sc {};
    device_t devs[1] = {&dev};

    void SetUp() override {
        tag.bs_cookie = &io;
        tag.bs_r_1 = r1;
        tag.bs_w_1 = w1;
        strcpy(dev.dv_xname, "joy0");
        dev.dv_flags = DEVF_ACTIVE;
        dev.dv_private = &sc;
        joy_cd.cd_devs = devs;
        joy_cd.cd_ndevs = 1;
        sc.sc_dev = &dev;
        sc.sc_iot = &tag;
        // The game port is a single address, so the handle is the port itself and the offset is 0.
        sc.sc_ioh = 0x201;
        mutex_init(&sc.sc_lockstorage, MUTEX_DEFAULT, SPL_NONE);
        // The driver locks through a pointer, which has to be set before the attach and the calls
        // that follow.
        sc.sc_lock = &sc.sc_lockstorage;
        joyattach(&sc);
    }
    void TearDown() override {
        joy_cd.cd_devs = nullptr;
        joy_cd.cd_ndevs = 0;
    }
    int ioctl(unsigned minor, unsigned long cmd, int* v) { return joyioctl(devsw_dev(56, minor), cmd, v, 0, curlwp); }
    // Reads through the device entry point and hands back the bytes left over, so a test can check
    // both the result and how much was copied.
    int read(unsigned minor, void* buf, size_t n, size_t* resid) {
        struct iovec iov = {buf, n};
        struct uio uio {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = n;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        const int rc = joyread(devsw_dev(56, minor), &uio, 0);
        *resid = uio.uio_resid;
        return rc;
    }
};

TEST_F(joy, sticks_open_once_each) {
    EXPECT_EQ(joyopen(devsw_dev(56, 0), 0, 0, curlwp), 0);
    EXPECT_EQ(joyopen(devsw_dev(56, 0), 0, 0, curlwp), EBUSY);
    EXPECT_EQ(joyopen(devsw_dev(56, 1), 0, 0, curlwp), 0);
    EXPECT_EQ(joyclose(devsw_dev(56, 0), 0, 0, curlwp), 0);
    EXPECT_EQ(joyopen(devsw_dev(56, 0), 0, 0, curlwp), 0);
    // The low bit of the minor picks the stick and the rest picks the unit. Minor 2 is therefore
    // stick 0 of unit 1, which the table does not hold.
    EXPECT_EQ(joyopen(devsw_dev(56, 2), 0, 0, curlwp), ENXIO) << "no unit 1";
}

TEST_F(joy, timeout_and_offset_requests) {
    ASSERT_EQ(joyopen(devsw_dev(56, 0), 0, 0, curlwp), 0);
    int v = 0;
    EXPECT_EQ(ioctl(0, JOY_GETTIMEOUT, &v), 0);
    EXPECT_EQ(v, 2000);
    // The limits are 1 and 10000, both included. The refused values come first, and the last
    // accepted one is what the read below must return.
    const struct {
        int value, rc;
    } cases[] = {{0, EINVAL}, {10001, EINVAL}, {-5, EINVAL}, {1, 0}, {10000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        v = c.value;
        EXPECT_EQ(ioctl(0, JOY_SETTIMEOUT, &v), c.rc);
    }
    EXPECT_EQ(ioctl(0, JOY_GETTIMEOUT, &v), 0);
    EXPECT_EQ(v, 10000) << "the last accepted value";
    v = 7;
    EXPECT_EQ(ioctl(0, JOY_SET_X_OFFSET, &v), 0);
    v = -3;
    EXPECT_EQ(ioctl(0, JOY_SET_Y_OFFSET, &v), 0);
    EXPECT_EQ(ioctl(0, JOY_GET_X_OFFSET, &v), 0);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(ioctl(0, JOY_GET_Y_OFFSET, &v), 0);
    EXPECT_EQ(v, -3);
    // Minor 1 is the other stick of the same unit, and the offsets set through minor 0 must not
    // show there.
    EXPECT_EQ(ioctl(1, JOY_GET_X_OFFSET, &v), 0);
    EXPECT_EQ(v, 0) << "the other stick keeps its own";
    EXPECT_EQ(ioctl(0, 0x40044a07, &v), ENXIO) << "unknown request";
}

// The host's clock moves a microsecond a reading: each axis reads back
// about as many microseconds as its one-shot ran reads, plus its offset.
TEST_F(joy, reading_times_each_axis) {
    ASSERT_EQ(joyopen(devsw_dev(56, 1), 0, 0, curlwp), 0);
    // Stick 1 uses axes 2 and 3 and the upper pair of buttons, so a driver that read the wrong
    // bits would meet axes that do not settle.
    io.axis_reads[2] = 300;
    io.axis_reads[3] = 120;
    io.buttons = 0xf0 & ~0x40;  // stick 1, button 1 pressed
    int v = 1000;
    ASSERT_EQ(ioctl(1, JOY_SET_X_OFFSET, &v), 0);
    struct joy_reading r {};
    size_t resid = 0;
    ASSERT_EQ(read(1, &r, sizeof r, &resid), 0);
    EXPECT_EQ(resid, 0u);
    // 300 reads plus the offset of 1000. The margin of 20 allows for the clock readings that the
    // driver makes around the loop.
    EXPECT_NEAR(r.x, 1300, 20);
    EXPECT_NEAR(r.y, 120, 20);
    // The offset was set for X alone. Y must come out lower even after the 1000 is taken off X
    // again.
    EXPECT_LT(r.y, r.x - 1000);
    EXPECT_EQ(r.b1, 1);
    EXPECT_EQ(r.b2, 0);
}

TEST_F(joy, unplugged_axes_do_not_settle_and_short_reads_get_x) {
    ASSERT_EQ(joyopen(devsw_dev(56, 0), 0, 0, curlwp), 0);
    struct joy_reading r {};
    size_t resid = 0;
    ASSERT_EQ(read(0, &r, sizeof r, &resid), 0);
    // The axes are at their default of -1, so the bits never clear. The driver must stop at its
    // timeout and report this value instead of a time.
    EXPECT_EQ(r.x, JOY_NOSETTLE);
    EXPECT_EQ(r.y, JOY_NOSETTLE);
    EXPECT_EQ(r.b1, 0);
    EXPECT_EQ(r.b2, 0);

    io.axis_reads[0] = 50;
    io.axis_reads[1] = 60;
    // Filled with -1 so that a byte written past the four requested would be seen in buf[1].
    int32_t buf[4] = {-1, -1, -1, -1};
    ASSERT_EQ(read(0, buf, 4, &resid), 0);
    EXPECT_EQ(resid, 0u);
    EXPECT_NEAR(buf[0], 50, 20);
    EXPECT_EQ(buf[1], -1) << "only the X field";
}

TEST_F(joy, a_gone_unit_answers_enxio) {
    ASSERT_EQ(joyopen(devsw_dev(56, 0), 0, 0, curlwp), 0);
    // The stick is still open when its unit disappears, so each entry point has to look the unit
    // up again and not rely on the earlier open.
    joy_cd.cd_devs[0] = nullptr;
    int v = 100;
    struct joy_reading r {};
    size_t resid = 0;
    EXPECT_EQ(ioctl(0, JOY_SETTIMEOUT, &v), ENXIO);
    EXPECT_EQ(read(0, &r, sizeof r, &resid), ENXIO);
    EXPECT_EQ(joyclose(devsw_dev(56, 0), 0, 0, curlwp), ENXIO);
    EXPECT_EQ(joyopen(devsw_dev(56, 0), 0, 0, curlwp), ENXIO);
}

}  // namespace
