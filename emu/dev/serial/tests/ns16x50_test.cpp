// The NS16x50 model: character times, loopback, interrupt priorities and
// their clearing, OUT2 gating, FIFO depth and overrun per chip, the
// character time-out, and the far ends of the serial ports: host bytes
// held while RTS is low, a null-modem cable's format mismatch and break,
// and scripted line events.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>
#include <unistd.h>

#include "board/com_port.h"
#include "dev/device.h"
#include "dev/serial/ns16x50.h"

namespace emu {
namespace {

constexpr uint16_t kBase = 0x3f8;
// Consecutive ports from the base, so kIer is 0x3f9 and kScr is 0x3ff. While LCR bit 0x80 is set,
// kData and kIer reach the divisor latch instead.
enum : uint16_t { kData = kBase, kIer, kIir, kLcr, kMcr, kLsr, kMsr, kScr };

// A UART on its own clock and port space, driven through port accesses as a guest would. The clock
// is declared first and so destroyed last, because the UART's destructor cancels its events there.
struct Rig {
    Clock clock;
    IoSpace io;
    Ns16x50 uart{clock, kBase, Ns16x50::Chip::Ns16550A};
    explicit Rig(Ns16x50::Chip chip = Ns16x50::Chip::Ns16550A) {
        uart.set_chip(chip);
        EXPECT_TRUE(uart.attach(io));
    }
    uint8_t in(uint16_t p) { return static_cast<uint8_t>(io.find(p)->io_read(p, 1)); }
    void out(uint16_t p, uint8_t v) { io.find(p)->io_write(p, 1, v); }
    // Opens the divisor latch, writes the low and high bytes, then closes it with the format. A
    // format with bit 0x80 set would leave the latch open, and later data writes would change the
    // divisor.
    void speed(unsigned divisor, uint8_t format = 0x03) {
        out(kLcr, 0x80);
        out(kData, static_cast<uint8_t>(divisor));
        out(kIer, static_cast<uint8_t>(divisor >> 8));
        out(kLcr, format);
    }
    // Stops at each deadline instead of jumping to the end, so an event that schedules another, as
    // tx_done does for the next byte, counts from its own time. A deadline exactly at the end
    // still runs, which the tests that wait one character time depend on.
    void run_for(uint64_t cycles) {
        const uint64_t end = clock.now() + cycles;
        while (clock.next_deadline() <= end) {
            clock.advance_to(clock.next_deadline());
            clock.run_due();
        }
        clock.advance_to(end);
    }
};

TEST(Ns16x50, CharacterTimeFollowsDivisorAndFormat) {
    struct Case {
        unsigned divisor;
        uint8_t lcr;
        unsigned bits;
    };
    // 0x1f means 8 data bits, parity and 2 stop bits: 1 + 8 + 1 + 2 = 12. 0x00 means 5 data bits
    // and 1 stop bit: 1 + 5 + 1 = 7.
    const Case cases[] = {{12, 0x03, 10}, {1, 0x03, 10}, {96, 0x1f, 12}, {3, 0x00, 7}};
    for (const Case& c : cases) {
        Rig r;
        r.speed(c.divisor, c.lcr);
        EXPECT_EQ(r.uart.char_cycles(), uint64_t(c.bits) * c.divisor * 16 * Clock::kCpuHz / 1843200) << c.divisor;
    }
}

TEST(Ns16x50, LoopbackSendsToItselfAfterOneCharacterTime) {
    Rig r;
    r.speed(12);
    r.out(kMcr, 0x10 | 0x02 | 0x01);
    EXPECT_EQ(r.in(kMsr) & 0xf0, Ns16x50::kMsrCts | Ns16x50::kMsrDsr);
    r.out(kData, 'A');
    EXPECT_EQ(r.in(kLsr) & 0x61, 0x20) << "holding register empty, shifter busy, nothing received";
    // Stopping one cycle short and then adding one shows that the byte arrives exactly on its
    // deadline, neither earlier nor later.
    r.run_for(r.uart.char_cycles() - 1);
    EXPECT_EQ(r.in(kLsr) & 0x01, 0);
    r.run_for(1);
    EXPECT_EQ(r.in(kLsr) & 0x61, 0x61);
    EXPECT_EQ(r.in(kData), 'A');
}

TEST(Ns16x50, InterruptPrioritiesAndTheirClearing) {
    Rig r;
    r.speed(1);
    r.out(kMcr, 0x08);
    r.out(kIer, 0x0f);
    // Transmitter empty at once on enabling.
    EXPECT_EQ(r.in(kIir) & 0x0f, 0x02);
    EXPECT_EQ(r.in(kIir) & 0x0f, 0x01) << "reading IIR cleared it";
    r.uart.set_modem_inputs(Ns16x50::kMsrCts);
    EXPECT_EQ(r.in(kIir) & 0x0f, 0x00);
    // With the FIFO off, one character reaches the trigger. This call therefore raises line status
    // and received data together, on top of the modem delta that is still unread.
    r.uart.receive('x', Ns16x50::kLsrFe);
    EXPECT_EQ(r.in(kIir) & 0x0f, 0x06) << "line status first";
    EXPECT_EQ(r.in(kLsr) & 0x09, 0x09);
    EXPECT_EQ(r.in(kLsr) & 0x08, 0) << "errors cleared on reading";
    EXPECT_EQ(r.in(kIir) & 0x0f, 0x04) << "then the data";
    EXPECT_EQ(r.in(kData), 'x');
    EXPECT_EQ(r.in(kIir) & 0x0f, 0x00) << "then the modem lines";
    EXPECT_EQ(r.in(kMsr), Ns16x50::kMsrCts | 0x01);
    EXPECT_EQ(r.in(kMsr), Ns16x50::kMsrCts) << "deltas cleared on reading";
    EXPECT_EQ(r.in(kIir) & 0x0f, 0x01);
}

TEST(Ns16x50, Out2GatesTheIrq) {
    Rig r;
    r.out(kIer, 0x01);
    // The interrupt is pending from here on and only OUT2 holds the line low. The MCR write below
    // raises it with no new arrival.
    r.uart.receive('q');
    EXPECT_FALSE(r.uart.irq().level());
    r.out(kMcr, 0x08);
    EXPECT_TRUE(r.uart.irq().level());
    (void)r.in(kData);
    EXPECT_FALSE(r.uart.irq().level());
}

TEST(Ns16x50, FifoDepthAndOverrunByChip) {
    struct Case {
        Ns16x50::Chip chip;
        uint8_t iir_fifo;
        unsigned held;
    };
    const Case cases[] = {{Ns16x50::Chip::Ns16550A, 0xc0, 16},
                          {Ns16x50::Chip::Ns16550, 0x80, 1},
                          {Ns16x50::Chip::Ns16450, 0x00, 1},
                          {Ns16x50::Chip::Ns8250, 0x00, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(chip_name(c.chip));
        Rig r(c.chip);
        // Asks for FIFOs on, both cleared, trigger 14. The 16450 and 8250 ignore the write; the
        // 16550 stores it but still holds a single character.
        r.out(kIir, 0xc7);
        EXPECT_EQ(r.in(kIir) & 0xc0, c.iir_fifo);
        // Seventeen arrivals without a read: the 16550A keeps 16 and loses 1, while the others
        // keep 1 and count 16 overruns.
        for (unsigned i = 0; i < 17; ++i) r.uart.receive(static_cast<uint8_t>(i));
        EXPECT_EQ(r.in(kLsr) & 0x03, 0x03) << "data and an overrun";
        EXPECT_EQ(r.in(kLsr) & 0x02, 0);
        unsigned n = 0;
        while (r.in(kLsr) & 1) {
            (void)r.in(kData);
            ++n;
        }
        EXPECT_EQ(n, c.held);
        EXPECT_EQ(r.uart.stats().overruns, 17u - c.held);
    }
}

TEST(Ns16x50, TimeOutBelowTheTrigger) {
    Rig r;
    r.speed(12);
    r.out(kIir, 0x81);  // trigger 8
    r.out(kIer, 0x01);
    for (int i = 0; i < 3; ++i) r.uart.receive('t');
    EXPECT_EQ(r.in(kIir) & 0x0f, 0x01) << "below the trigger";
    // The time-out counts from the last arrival and the clock has not moved since, so it falls
    // exactly at the end of this run.
    r.run_for(4 * r.uart.char_cycles());
    EXPECT_EQ(r.in(kIir) & 0x0f, 0x0c);
    (void)r.in(kData);
    EXPECT_EQ(r.in(kIir) & 0x0f, 0x01) << "a read restarts the time-out";
}

TEST(ComPort, HostBytesWaitForRts) {
    Rig r;
    r.speed(1);
    r.out(kIir, 0x01);  // FIFO on: both bytes wait for the reader
    ComPort port(r.clock, r.uart, 0);
    ComSpec spec;
    std::string err;
    ASSERT_TRUE(parse_com_spec("0,input=ab", spec, err)) << err;
    ASSERT_TRUE(port.configure(spec, err)) << err;
    // Ten character times are ample for two bytes, so an empty receiver means they are held back
    // and not merely late.
    r.run_for(10 * r.uart.char_cycles());
    EXPECT_EQ(r.in(kLsr) & 1, 0) << "RTS low: held back";
    r.out(kMcr, 0x02);
    r.run_for(3 * r.uart.char_cycles());
    EXPECT_EQ(r.in(kData), 'a');
    EXPECT_EQ(r.in(kData), 'b');
}

TEST(ComPort, NullModemCable) {
    Clock clock;
    IoSpace io;
    Ns16x50 a(clock, 0x3f8, Ns16x50::Chip::Ns16550A), b(clock, 0x2f8, Ns16x50::Chip::Ns16550A);
    ASSERT_TRUE(a.attach(io) && b.attach(io));
    ComPort pa(clock, a, 0), pb(clock, b, 1);
    pa.link_to(&pb);
    pb.link_to(&pa);
    auto out = [&](uint16_t p, uint8_t v) { io.find(p)->io_write(p, 1, v); };
    auto in = [&](uint16_t p) { return static_cast<uint8_t>(io.find(p)->io_read(p, 1)); };
    auto speed = [&](uint16_t base, unsigned d) {
        out(base + 3, 0x80);
        out(base, static_cast<uint8_t>(d));
        out(base + 1, 0);
        out(base + 3, 0x03);
    };
    auto run = [&](uint64_t cycles) {
        const uint64_t end = clock.now() + cycles;
        while (clock.next_deadline() <= end) {
            clock.advance_to(clock.next_deadline());
            clock.run_due();
        }
        clock.advance_to(end);
    };
    speed(0x3f8, 12);
    speed(0x2f8, 12);
    out(0x3f8 + 4, 0x03);  // DTR and RTS up on A
    // 0xb0 is CTS 0x10, DSR 0x20 and DCD 0x80: two outputs raised at A show as three inputs at B.
    EXPECT_EQ(in(0x2f8 + 6) & 0xb0, 0xb0) << "B sees CTS, DSR and DCD";
    out(0x3f8, 'm');
    run(a.char_cycles());
    // The mask covers data, overrun, parity, framing and break, so 0x01 means one character with
    // no error.
    EXPECT_EQ(in(0x2f8 + 5) & 0x1f, 0x01);
    EXPECT_EQ(in(0x2f8), 'm');
    // Only B moves to divisor 3, four times A's speed. The run below still uses A's character
    // time, as A is the sender.
    speed(0x2f8, 3);
    out(0x3f8, 'n');
    run(a.char_cycles());
    EXPECT_EQ(in(0x2f8 + 5) & 0x09, 0x09) << "another speed: a framing error";
    (void)in(0x2f8);
    // 0x43 keeps the 8N1 format and adds the break bit. No time is run before the check, so the
    // break has to reach B within this write, as a zero byte with its error bit.
    out(0x3f8 + 3, 0x43);
    EXPECT_EQ(in(0x2f8 + 5) & 0x11, 0x11) << "the break arrives";
    EXPECT_EQ(in(0x2f8), 0);
}

TEST(ComPort, SpecRefusals) {
    const char* bad[] = {"2", "0,chip=16650", "0,host=tcp:1", "0,wait", "0,link=0", "0,dcd=maybe", "0,cts=client",
                         "0,frob=1", "0,link=1,host=pty", "0,script="};
    // spec and err are new for each string, so a message left by one refusal cannot satisfy the
    // check for the next.
    for (const char* s : bad) {
        ComSpec spec;
        std::string err;
        EXPECT_FALSE(parse_com_spec(s, spec, err)) << s;
        EXPECT_FALSE(err.empty()) << s;
    }
}

// A script's steps in virtual time: a wait, an expect on what the guest
// sends, then errors, a break, an overrun and modem changes as they come.
TEST(ComPort, ScriptRunsInVirtualTime) {
    Rig r;
    r.speed(12);  // 9600 bit/s
    r.out(kIir, 0x01);
    r.out(kMcr, 0x0b);
    // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/ns16x50-script-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The doubled backslash leaves \x21 in the file for the script parser to turn into '!', so the
    // guest has to send "go!" before the steps after expect run.
    const std::string text =
        "# a comment\n"
        "wait 10\n"
        "framing A\n"
        "expect go\\x21\n"
        "parity 0x42\n"
        "break\n"
        "dcd off\n"
        "send z\n"
        "overrun\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    ComPort port(r.clock, r.uart, 0);
    ComSpec spec;
    std::string err;
    ASSERT_TRUE(parse_com_spec(std::string("0,script=") + path, spec, err)) << err;
    ASSERT_TRUE(port.configure(spec, err)) << err;
    // Removed before any time runs, so the script's steps cannot depend on opening the path later.
    unlink(path);
    r.run_for(Clock::us_to_cycles(9900));
    EXPECT_EQ(r.in(kLsr) & 0x01, 0) << "nothing before 10 ms";
    r.run_for(Clock::us_to_cycles(200));
    EXPECT_EQ(r.in(kLsr) & 0x09, 0x09);
    EXPECT_EQ(r.in(kData), 'A');
    r.run_for(Clock::us_to_cycles(100000));
    EXPECT_EQ(r.in(kLsr) & 0x01, 0) << "waiting for the guest";
    for (char c : std::string("go!")) {
        r.out(kData, static_cast<uint8_t>(c));
        r.run_for(r.uart.char_cycles());
    }
    // All at once: the parity error, the break, then the FIFO filled up
    // with 14 and one more lost.
    EXPECT_EQ(r.in(kLsr) & 0x07, 0x07) << "a parity error and the overrun";
    EXPECT_EQ(r.in(kData), 0x42);
    // 0x19 is data, framing and break, now that the break's zero byte is the head. Bit 0x02 is in
    // the mask to show that the previous LSR read cleared the overrun.
    EXPECT_EQ(r.in(kLsr) & 0x1b, 0x19);
    EXPECT_EQ(r.in(kData), 0);
    EXPECT_EQ(r.in(kMsr) & 0x88, 0x08) << "carrier dropped";
    // The parity byte and the break took two of the 16 places, which leaves 14 filler characters.
    for (unsigned i = 0; i < Ns16x50::kFifoLen - 2; ++i) EXPECT_EQ(r.in(kData), 'o');
    EXPECT_EQ(r.in(kLsr) & 0x01, 0);
    r.run_for(2 * r.uart.char_cycles());
    EXPECT_EQ(r.in(kData), 'z') << "sent after the overrun, a character time later";
    // One framing error is the scripted 'A'; the other comes with the break, which carries the
    // framing bit too.
    EXPECT_EQ(r.uart.stats().framing, 2u);
    EXPECT_EQ(r.uart.stats().parity, 1u);
    EXPECT_EQ(r.uart.stats().breaks, 1u);
    EXPECT_EQ(r.uart.stats().overruns, 1u);
}

// record=: what the guest received and sent, one record a direction and
// a run, with the tenths of virtual time between them; a long quiet time
// takes two steps.
TEST(ComPort, RecordHoldsBothDirectionsInVirtualTime) {
    Rig r;
    r.speed(1);
    r.out(kIir, 0x01);
    r.out(kMcr, 0x02);
    char path[] = "/tmp/ns16x50-record-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The port lives in this block so that its destructor has run before the file is read
        // back.
        ComPort port(r.clock, r.uart, 0);
        ComSpec spec;
        std::string err;
        ASSERT_TRUE(parse_com_spec(std::string("0,input=ab,record=") + path, spec, err)) << err;
        ASSERT_TRUE(port.configure(spec, err)) << err;
        // At divisor 1 a character takes 160 UART clocks, about 87 us, so these short runs do not
        // add up to a tenth of a second.
        r.run_for(3 * r.uart.char_cycles());
        for (char c : std::string("xyz")) {
            r.out(kData, static_cast<uint8_t>(c));
            r.run_for(r.uart.char_cycles());
        }
        r.run_for(Clock::us_to_cycles(350000));
        r.out(kData, 'q');
        r.run_for(r.uart.char_cycles());
        r.run_for(Clock::us_to_cycles(30000000));
        r.out(kData, 0xc0);
        r.run_for(r.uart.char_cycles());
    }
    std::FILE* f = std::fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> got;
    // c is an int so that EOF stays distinct from every byte value, 0xff included.
    for (int c; (c = std::fgetc(f)) != EOF;) got.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    unlink(path);
    // The data records are a type, a two-byte length with the high byte first, then the bytes. A 6
    // is followed by one byte of tenths: 350 ms gives 3, and 30 s gives 300, which exceeds a byte
    // and is split into 255 + 45.
    const std::vector<uint8_t> want = {7, 0, 0, 0, 0,                  // start: second 0
                                       2, 0, 2, 'a', 'b',             // received
                                       1, 0, 3, 'x', 'y', 'z',        // sent
                                       6, 3, 1, 0, 1, 'q',            // 0.3 s on
                                       6, 255, 6, 45, 1, 0, 1, 0xc0}; // 30 s on
    EXPECT_EQ(got, want);

    ComSpec spec;
    std::string err;
    EXPECT_FALSE(parse_com_spec("0,record=", spec, err));
    EXPECT_FALSE(err.empty());
}

TEST(ComPort, ScriptRefusals) {
    // 3600001 is one millisecond more than an hour, and "parity 0x4" has one hex digit where the
    // script test's accepted 0x42 has two.
    const char* bad[] = {"wait\n", "wait 5x\n", "wait 3600001\n", "expect\n", "send\n", "break now\n",
                         "framing ab\n", "parity 0x4\n", "dcd maybe\n", "jump 3\n"};
    for (const char* t : bad) {
        std::vector<ComScriptStep> steps;
        std::string err;
        EXPECT_FALSE(parse_com_script(t, steps, err)) << t;
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the line number.
        EXPECT_EQ(err.rfind("line 1: ", 0), 0u) << t << ": " << err;
    }
    std::vector<ComScriptStep> steps;
    std::string err;
    // The blank line and the indented comment yield no step, and the tab and the carriage return
    // around "wait 0" are tolerated, which leaves one step.
    EXPECT_TRUE(parse_com_script("\n  # only a comment\n\twait 0\r\n", steps, err)) << err;
    EXPECT_EQ(steps.size(), 1u);
}

}  // namespace
}  // namespace emu
