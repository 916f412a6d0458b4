#include "board/machine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "board/block_store.h"
#include "board/cats_wiring.h"
#include "board/registry.h"
#include "board/trace.h"
#include "console/console.h"

namespace emu {
namespace {

// Small guest programs, run with the MMU off from physical 0x8000.  Each
// ends by jumping to the boot ROM (the reset) unless it is meant not to.
const std::vector<uint32_t> kResetProg = {
    0xe3a0f441,  // mov pc, #0x41000000
};
const std::vector<uint32_t> kSpinProg = {
    0xe2800001,  // 1: add r0, r0, #1
    0xeafffffd,  //    b 1b
};
// Busy-waits 2.5M fclk ticks (50 ms) on timer 3 like the kernel's delay().
const std::vector<uint32_t> kDelayProg = {
    0xe3a01442,  //    mov r1, #0x42000000
    0xe3a02080,  //    mov r2, #0x80
    0xe5812348,  //    str r2, [r1, #0x348]      timer 3 free-running
    0xe59f502c,  //    ldr r5, =2500000
    0xe5913344,  //    ldr r3, [r1, #0x344]
    0xe3c334ff,  //    bic r3, r3, #0xff000000
    0xe3a06000,  //    mov r6, #0
    0xe5914344,  // 2: ldr r4, [r1, #0x344]
    0xe3c444ff,  //    bic r4, r4, #0xff000000
    0xe0537004,  //    subs r7, r3, r4
    0x42877401,  //    addmi r7, r7, #0x1000000
    0xe0866007,  //    add r6, r6, r7
    0xe1a03004,  //    mov r3, r4
    0xe1560005,  //    cmp r6, r5
    0x3afffff7,  //    blo 2b
    0xe3a0f441,  //    mov pc, #0x41000000
    0x002625a0,  //    .word 2500000
};
// Timer 1 at 100 Hz; waits in an idle loop for five IRQs counted at 0x6000.
const std::vector<uint32_t> kTickProg = {
    0xe3a01442,  //    mov r1, #0x42000000
    0xe59f2054,  //    ldr r2, =500000
    0xe5812300,  //    str r2, [r1, #0x300]      timer 1 load
    0xe3a020c0,  //    mov r2, #0xc0
    0xe5812308,  //    str r2, [r1, #0x308]      enable, periodic
    0xe3a02010,  //    mov r2, #0x10
    0xe5812188,  //    str r2, [r1, #0x188]      IRQ enable: timer 1
    0xe321f0d2,  //    msr cpsr_c, #0xd2
    0xe3a0da07,  //    mov sp, #0x7000
    0xe321f013,  //    msr cpsr_c, #0x13         SVC, IRQs on
    0xe3a02a06,  //    mov r2, #0x6000
    0xe5923000,  // 3: ldr r3, [r2]
    0xe3530005,  //    cmp r3, #5
    0x3afffffc,  //    blo 3b
    0xe3a0f441,  //    mov pc, #0x41000000
    0xe92d000f,  // irq: push {r0-r3}
    0xe3a01442,  //    mov r1, #0x42000000
    0xe581130c,  //    str r1, [r1, #0x30c]      timer 1 clear
    0xe3a02a06,  //    mov r2, #0x6000
    0xe5923000,  //    ldr r3, [r2]
    0xe2833001,  //    add r3, r3, #1
    0xe5823000,  //    str r3, [r2]
    0xe8bd000f,  //    pop {r0-r3}
    0xe25ef004,  //    subs pc, lr, #4
    0x0007a120,  //    .word 500000
};
constexpr uint32_t kTickIrqVector = 0xea002007;  // at 0x18: b 0x803c
// High vectors with the MMU off: the vectors are in PCI memory, where
// nothing answers, so the undefined instruction can never be handled.
const std::vector<uint32_t> kWedgeProg = {
    0xee110f10,  // mrc p15, 0, r0, c1, c0, 0
    0xe3800a02,  // orr r0, r0, #0x2000
    0xee010f10,  // mcr p15, 0, r0, c1, c0, 0
    0xe7f000f0,  // undefined
};
const std::vector<uint32_t> kHaltProg = {
    0xeafffffe,  // b .
};
// Echoes UART input until a newline.
const std::vector<uint32_t> kEchoProg = {
    0xe3a01442,  //    mov r1, #0x42000000
    0xe5912178,  // 5: ldr r2, [r1, #0x178]
    0xe3120010,  //    tst r2, #0x10             RX FIFO empty
    0x1afffffc,  //    bne 5b
    0xe5913160,  //    ldr r3, [r1, #0x160]
    0xe20330ff,  //    and r3, r3, #0xff
    0xe5912178,  // 6: ldr r2, [r1, #0x178]
    0xe3120008,  //    tst r2, #0x08             TX busy
    0x1afffffc,  //    bne 6b
    0xe5813160,  //    str r3, [r1, #0x160]
    0xe353000a,  //    cmp r3, #10
    0x1afffff4,  //    bne 5b
    0xe3a0f441,  //    mov pc, #0x41000000
};

constexpr uint32_t kProgBase = 0x8000;

struct Guest {
    explicit Guest(const std::vector<uint32_t>& prog) : m(config()) {
        std::memcpy(m.board().ram() + kProgBase, prog.data(), prog.size() * 4);
        m.cpu().reset();
        m.cpu().set_cpsr(0xd3);
        m.cpu().set_pc(kProgBase);
    }
    static BoardConfig config() {
        BoardConfig c;
        c.ram_bytes = 16u << 20;
        c.rtc_time = 1700000000;
        return c;
    }
    void poke(uint32_t pa, uint32_t v) { std::memcpy(m.board().ram() + pa, &v, 4); }
    uint32_t peek(uint32_t pa) {
        uint32_t v;
        std::memcpy(&v, m.board().ram() + pa, 4);
        return v;
    }
    ExitReason run(uint64_t budget = 500'000'000, bool fast = true) {
        RunLimits l;
        l.budget = budget;
        l.fast_forward = fast;
        return m.run(l);
    }
    Machine m;
};

// Everything written to a temporary trace file; closes it.
std::string read_and_close(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) text += buf;
    std::fclose(f);
    return text;
}

TEST(Machine, ExitStatuses) {
    EXPECT_EQ(exit_status(ExitReason::Reset), 0);
    EXPECT_EQ(exit_status(ExitReason::User), 1);
    EXPECT_EQ(exit_status(ExitReason::Internal), 3);
    EXPECT_EQ(exit_status(ExitReason::Wedged), 4);
    EXPECT_EQ(exit_status(ExitReason::PowerCut), 5);
    EXPECT_EQ(exit_status(ExitReason::Budget), 124);
    EXPECT_EQ(exit_status(ExitReason::Timeout), 125);
    EXPECT_EQ(kExitUsage, 2);
}

TEST(Machine, JumpToRomIsReset) {
    Guest g(kResetProg);
    EXPECT_EQ(g.run(), ExitReason::Reset);
    EXPECT_TRUE(g.m.board().reset_seen());
    EXPECT_EQ(g.m.board().reset_address(), 0x41000000u);
    EXPECT_LT(g.m.cpu().instructions(), 10u);
    EXPECT_NE(g.m.message().find("reset"), std::string::npos);
}

TEST(Machine, BudgetEndsARunawayGuest) {
    for (uint64_t budget : {1000ull, 3'000'000ull}) {
        Guest g(kSpinProg);
        EXPECT_EQ(g.run(budget), ExitReason::Budget);
        EXPECT_GE(g.m.cpu().instructions(), budget);
        EXPECT_LT(g.m.cpu().instructions(), budget + 64);
        EXPECT_NE(g.m.message().find("budget"), std::string::npos);
    }
}

// A budget near 2^64 is as good as none: the guest runs to its reset.
TEST(Machine, BudgetNearTheTopOfTheRangeDoesNotStall) {
    for (uint64_t budget : {UINT64_MAX, UINT64_MAX - 1000, uint64_t{1} << 63}) {
        Guest g(kDelayProg);
        RunLimits l;
        l.budget = budget;
        l.timeout_s = 10;
        EXPECT_EQ(g.m.run(l), ExitReason::Reset) << budget << ": " << g.m.message();
    }
}

TEST(Machine, TimeoutEndsARunawayGuest) {
    Guest g(kSpinProg);
    RunLimits l;
    l.timeout_s = 0.2;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(g.m.run(l), ExitReason::Timeout);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(s, 0.2);
    EXPECT_LT(s, 5.0);
}

// The delay loop waits the same virtual time either way, but with polled-
// register acceleration it takes a tiny fraction of the instructions.
TEST(Machine, PolledDelayIsAccelerated) {
    Guest fast(kDelayProg), slow(kDelayProg);
    ASSERT_EQ(fast.run(), ExitReason::Reset);
    ASSERT_EQ(slow.run(500'000'000, false), ExitReason::Reset);
    const uint64_t wait_cycles = 2'500'000ull * Clock::kCpuHz / 50'000'000;  // 50 ms
    EXPECT_GE(fast.m.clock().now(), wait_cycles);
    EXPECT_GE(slow.m.clock().now(), wait_cycles);
    EXPECT_LT(fast.m.clock().now(), wait_cycles + wait_cycles / 50);  // no big overshoot
    EXPECT_LT(fast.m.cpu().instructions() * 100, slow.m.cpu().instructions());
}

TEST(Machine, IdleLoopSkipsToTheNextInterrupt) {
    Guest fast(kTickProg), slow(kTickProg);
    for (Guest* g : {&fast, &slow}) g->poke(0x18, kTickIrqVector);
    ASSERT_EQ(fast.run(), ExitReason::Reset);
    ASSERT_EQ(slow.run(500'000'000, false), ExitReason::Reset);
    for (Guest* g : {&fast, &slow}) {
        EXPECT_EQ(g->peek(0x6000), 5u);
        // Five periods of 10 ms, the fifth IRQ just after 50 ms.
        EXPECT_GE(g->m.clock().now(), 5 * Clock::kCpuHz / 100);
        EXPECT_LT(g->m.clock().now(), 5 * Clock::kCpuHz / 100 + Clock::kCpuHz / 1000);
    }
    EXPECT_LT(fast.m.cpu().instructions(), 2000u);
    EXPECT_GT(slow.m.cpu().instructions(), 1'000'000u);
}

// A host resource such as a NIC's tap: served between slices, and while it
// is live the idle guest's time passes at real time.
struct FakeHostIo : HostIo {
    bool is_live = false;
    unsigned polls = 0;
    void append_wait_fds(std::vector<int>&) const override {}
    bool live() const override { return is_live; }
    void poll_host() override { ++polls; }
};

TEST(Machine, IdleGuestWaitsAtRealTimeWhileAHostPeerIsLive) {
    Guest g(kTickProg);
    g.poke(0x18, kTickIrqVector);
    FakeHostIo io;
    io.is_live = true;
    g.m.add_host_io(&io);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(g.run(), ExitReason::Reset);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // 50 ms of virtual time, nearly all of it idle (the slices around the
    // interrupts run at full speed).
    EXPECT_GE(wall, 0.03);
    EXPECT_GT(io.polls, 0u);
    EXPECT_EQ(g.peek(0x6000), 5u);
}

TEST(Machine, RunsAreReproducible) {
    uint64_t insns[2], cycles[2];
    for (int i = 0; i < 2; ++i) {
        Guest g(kTickProg);
        g.poke(0x18, kTickIrqVector);
        ASSERT_EQ(g.run(), ExitReason::Reset);
        insns[i] = g.m.cpu().instructions();
        cycles[i] = g.m.clock().now();
    }
    EXPECT_EQ(insns[0], insns[1]);
    EXPECT_EQ(cycles[0], cycles[1]);
}

TEST(Machine, ExceptionAtUnmappedVectorsIsWedged) {
    Guest g(kWedgeProg);
    EXPECT_EQ(g.run(), ExitReason::Wedged);
    EXPECT_LT(g.m.cpu().instructions(), 100u);
    EXPECT_NE(g.m.message().find("prefetch-abort at the exception vector 0xffff0004"), std::string::npos) << g.m.message();
}

TEST(Machine, IdleWithInterruptsMaskedIsWedged) {
    Guest g(kHaltProg);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(g.run(), ExitReason::Wedged);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 10.0);
    EXPECT_GE(g.m.clock().now(), Machine::kWedgeIdleCycles);
    EXPECT_NE(g.m.message().find("interrupts masked"), std::string::npos) << g.m.message();
}

// Without fast-forward the same loop is a runaway for the budget to stop.
TEST(Machine, IdleWithoutFastForwardRunsToTheBudget) {
    Guest g(kHaltProg);
    EXPECT_EQ(g.run(2'000'000, false), ExitReason::Budget);
}

struct Pipe {
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void close_write() {
        close(fd[1]);
        fd[1] = -1;
    }
    std::string drain() {
        std::string s;
        char buf[256];
        ssize_t n;
        while ((n = read(fd[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
        return s;
    }
    int fd[2] = {-1, -1};
};

// Writes "ok" to the UART without waiting (the 'k' waits behind the 'o')
// and 1 at 0x6000, issues WRITE SECTORS for LBA 1 on the primary IDE
// channel, then writes 2 at 0x6000 and resets.
const std::vector<uint32_t> kIdeWriteProg = {
    0xe3a05442,  // mov r5, #0x42000000
    0xe3a0606f,  // mov r6, #'o'
    0xe5856160,  // str r6, [r5, #0x160]
    0xe3a0606b,  // mov r6, #'k'
    0xe5856160,  // str r6, [r5, #0x160]
    0xe3a0131f,  // mov r1, #0x7c000000       PCI I/O
    0xe3811e1f,  // orr r1, r1, #0x1f0
    0xe3a02001,  // mov r2, #1
    0xe5c12002,  // strb r2, [r1, #2]         one sector
    0xe3a020e0,  // mov r2, #0xe0
    0xe5c12006,  // strb r2, [r1, #6]         drive 0, LBA 1 (the signature left it)
    0xe3a03a06,  // mov r3, #0x6000
    0xe3a04001,  // mov r4, #1
    0xe5834000,  // str r4, [r3]
    0xe3a02030,  // mov r2, #0x30
    0xe5c12007,  // strb r2, [r1, #7]         WRITE SECTORS
    0xe3a04002,  // mov r4, #2
    0xe5834000,  // str r4, [r3]
    0xe3a0f441,  // mov pc, #0x41000000
};

// A guest with one ATA disk (a temporary image) of the given drive options.
struct DiskGuest : Guest {
    explicit DiskGuest(const std::string& opts) : Guest(kIdeWriteProg) {
        char name[] = "/tmp/sorvik-powercut-XXXXXX";
        const int fd = mkstemp(name);
        path = name;
        const std::vector<char> zero(64 * 512, 0);
        EXPECT_EQ(write(fd, zero.data(), zero.size()), static_cast<ssize_t>(zero.size()));
        close(fd);
        DiskSpec d;
        std::string err;
        EXPECT_TRUE(parse_disk_spec(path + ",reset-ms=0," + opts, d, err)) << err;
        auto store = BlockStore::open(d, err);
        EXPECT_TRUE(store) << err;
        host.disks.push_back(std::move(store));
        DeviceSpec ide;
        EXPECT_TRUE(parse_device_spec("m5229", ide, err));
        EXPECT_TRUE(create_ide(m.board(), ide, host, err)) << err;
        m.board().firmware_configure();
    }
    ~DiskGuest() { std::remove(path.c_str()); }
    std::string path;
    HostBacking host;
};

TEST(Machine, StopAfterWritesEndsTheRunAtTheWriteCommand) {
    const std::string log = testing::TempDir() + "powercut-writes.log";
    std::remove(log.c_str());
    auto g_ptr = std::make_unique<DiskGuest>("stop-after-writes=1,write-log=" + log);
    DiskGuest& g = *g_ptr;
    g.m.set_reboots(3, [] {});
    Pipe in, out;
    in.close_write();
    auto con = Console::from_fds(in.fd[0], out.fd[1], false);
    g.m.set_console(con.get());
    EXPECT_EQ(g.run(), ExitReason::PowerCut);
    con.reset();
    close(out.fd[1]);
    out.fd[1] = -1;
    EXPECT_EQ(out.drain(), "ok") << "what the guest wrote before the cut all reaches the console";
    EXPECT_EQ(g.peek(0x6000), 1u) << "the store after the command never ran";
    EXPECT_EQ(g.m.reboots_done(), 0u);
    EXPECT_NE(g.m.message().find("power cut at write command 1 (LBA 1, 1 sectors)"), std::string::npos)
        << g.m.message();
    EXPECT_EQ(g.host.disks[0]->write_commands(), 1u);
    g_ptr.reset();
    std::FILE* f = std::fopen(log.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_and_close(f), "1 1 1\n") << "the cutting command is listed: number, LBA, sectors";
    std::remove(log.c_str());
}

TEST(Machine, WriteCommandsWithoutAStopRunOn) {
    for (const char* opts : {"wcache=on", "stop-after-writes=2", "power-cut-after=0"}) {
        DiskGuest g(opts);
        EXPECT_EQ(g.run(), ExitReason::Reset) << opts;
        EXPECT_EQ(g.peek(0x6000), 2u) << opts;
        EXPECT_EQ(g.host.disks[0]->write_commands(), 1u) << opts;
    }
}

TEST(Machine, ConsoleInputReachesTheGuestAndOutputComesBack) {
    Pipe in, out;
    const std::string typed = "hello, board\nnot read";
    ASSERT_EQ(write(in.fd[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    in.close_write();
    auto con = Console::from_fds(in.fd[0], out.fd[1], false);
    Guest g(kEchoProg);
    g.m.set_console(con.get());
    ASSERT_EQ(g.run(), ExitReason::Reset);
    con.reset();
    close(out.fd[1]);
    out.fd[1] = -1;
    EXPECT_EQ(out.drain(), "hello, board\n");
    // Typed bytes arrive no faster than the line carries them: this guest
    // leaves the divisor and format at their power-on values.
    EXPECT_EQ(g.m.board().bridge().uart_char_cycles(), 7 * 64 * Clock::kCpuHz / 50'000'000);
    EXPECT_GE(g.m.clock().now(), 12 * g.m.board().bridge().uart_char_cycles());
}

TEST(Machine, TracerRecordsExceptionsAndDevices) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    Guest g(kTickProg);
    g.poke(0x18, kTickIrqVector);
    Tracer t(f, trace::kExceptions | trace::kDevices, g.m.cpu());
    g.m.set_tracer(&t);
    ASSERT_EQ(g.run(), ExitReason::Reset);
    const std::string text = read_and_close(f);
    size_t irqs = 0;
    for (size_t p = 0; (p = text.find("exc irq", p)) != std::string::npos; ++p) ++irqs;
    EXPECT_EQ(irqs, 5u);
    EXPECT_NE(text.find("dev W 42000300/4 0007a120"), std::string::npos);
    EXPECT_NE(text.find("dev W 42000188/4 00000010"), std::string::npos);
}

// What a board test reads off the emulator's output to check the IDE
// reset work-around: the ISA bridge's byte 0x58 reached through the host
// bridge's configuration window.
TEST(Machine, IdeTraceTellsTheIsaBridgePulse) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    Guest g(kResetProg);
    Tracer t(f, trace::kIde, g.m.cpu());
    g.m.set_tracer(&t);
    CatsBoard& b = g.m.board();
    const uint32_t reg = Dc21285::kConfig0Base + (kPciIsaBridgeDev << 11) + AliM1533::kIdeStateReg;
    uint32_t v = 0;
    ASSERT_TRUE(b.read(reg & ~3u, 4, v, Access::Read));
    EXPECT_EQ((v >> 8 * (reg & 3)) & 0xff, 0x0cu);
    ASSERT_TRUE(b.write(reg, 1, 0x08));
    g.m.clock().advance(Clock::us_to_cycles(1500));
    ASSERT_TRUE(b.write(reg, 1, 0x0c));
    const std::string text = read_and_close(f);
    EXPECT_NE(text.find("m1533: IDE channel 0 state machine held low for 1500 us\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("channel 1"), std::string::npos) << text;

    // Without the item nothing is told.
    std::FILE* quiet = std::tmpfile();
    Tracer t2(quiet, trace::kExceptions, g.m.cpu());
    g.m.set_tracer(&t2);
    ASSERT_TRUE(b.write(reg, 1, 0x08));
    ASSERT_TRUE(b.write(reg, 1, 0x0c));
    EXPECT_EQ(read_and_close(quiet), "");
}

TEST(Machine, TraceLinesCarryTheLinkAndTheInstructionCount) {
    struct Case {
        Exception e;
        const char* has;      // expected in the line
        const char* has_not;  // never in it
    } cases[] = {
        // The hook sees pc = the resume address (0x1004 here).
        {Exception::DataAbort, "pc=00001000 lr=00001008", nullptr},
        {Exception::Undefined, "pc=00001000 lr=00001004", "fsr="},
        {Exception::Swi, "pc=00001000 lr=00001004", "fsr="},
        {Exception::PrefetchAbort, "pc=00001000 lr=00001004", "fsr="},
        {Exception::Irq, "pc=00001004 lr=00001008", "fsr="},
    };
    Guest g(kTickProg);
    for (const Case& c : cases) {
        SCOPED_TRACE(exception_name(c.e));
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        Tracer t(f, trace::kExceptions, g.m.cpu());
        g.m.cpu().set_reg(14, 0xdeadbeef);  // the old lr must not show
        g.m.cpu().set_pc(0x1004);
        t.exception(c.e);
        const std::string line = read_and_close(f);
        EXPECT_NE(line.find(c.has), std::string::npos) << line;
        if (c.has_not) {
            EXPECT_EQ(line.find(c.has_not), std::string::npos) << line;
        }
    }
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    Guest run(kTickProg);
    run.poke(0x18, kTickIrqVector);
    Tracer t(f, trace::kDevices, run.m.cpu());
    run.m.set_tracer(&t);
    ASSERT_EQ(run.run(), ExitReason::Reset);
    const std::string text = read_and_close(f);
    // The timer load, written at the program's third instruction or later.
    const size_t at = text.find("dev W 42000300/4 0007a120");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find(" insn="), std::string::npos) << line;
    EXPECT_EQ(line.find(" insn=0"), std::string::npos) << line;
}

// Caches on through a cacheable flat map: a line loaded, then written.
const std::vector<uint32_t> kDirtyLineProg = {
    0xe3a01a06,  // mov r1, #0x6000
    0xe5910000,  // ldr r0, [r1]
    0xe3a0205a,  // mov r2, #0x5a
    0xe5812000,  // str r2, [r1]
    0xe3a0f441,  // mov pc, #0x41000000
};

TEST(Machine, BusMastersSeeMemoryNotTheDataCache) {
    for (bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "strict" : "coherent");
        Guest g(kDirtyLineProg);
        g.poke(0x4000, 0x00000c1e);             // VA 0: RAM, cacheable and bufferable
        g.poke(0x4000 + 0x410 * 4, 0x41000c12); // the boot ROM, uncached
        g.m.cpu().set_strict_caches(strict);
        g.m.cpu().set_cp15({cp15::M | cp15::C | cp15::W | cp15::I, 0x4000, 1, 0, 0});
        ASSERT_EQ(g.run(), ExitReason::Reset);
        EXPECT_EQ(g.peek(0x6000), 0x5au);  // what the CPU sees
        uint32_t v = 0xffffffff;
        ASSERT_TRUE(g.m.board().dma_read(0x20000000 + 0x6000, &v, 4));
        EXPECT_EQ(v, strict ? 0u : 0x5au);  // the store is still only in the cache
    }
}

TEST(Machine, InsnTraceDumpedOnFault) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    Guest g(kWedgeProg);
    g.m.cpu().set_insn_trace(8);
    Tracer t(f, trace::kExceptions | trace::kInsn, g.m.cpu());
    g.m.set_tracer(&t);
    EXPECT_EQ(g.run(), ExitReason::Wedged);
    const std::string text = read_and_close(f);
    EXPECT_NE(text.find("exc undefined"), std::string::npos) << text;
    EXPECT_NE(text.find("insn trace (undefined)"), std::string::npos) << text;
    EXPECT_NE(text.find("00008008"), std::string::npos) << text;  // the mcr before it
}

TEST(Console, EscapeSequence) {
    Pipe in, out;
    const std::string typed = "ab\x1d\x1d" "c\x1dxd\x1d" "b" "e\x1d" "B" "\x1dq" "after";
    ASSERT_EQ(write(in.fd[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    in.close_write();
    auto con = Console::from_fds(in.fd[0], out.fd[1], true);
    con->poll_input();
    std::string got(con->input().begin(), con->input().end());
    EXPECT_EQ(got, "ab\x1d" "c\x1dxd" "e");
    EXPECT_TRUE(con->quit_requested());
    // Ctrl-] b is a break each time, never input.
    EXPECT_TRUE(con->take_break());
    EXPECT_TRUE(con->take_break());
    EXPECT_FALSE(con->take_break());
    // Without the escape every byte is input.
    Pipe in2;
    ASSERT_EQ(write(in2.fd[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    in2.close_write();
    auto plain = Console::from_fds(in2.fd[0], out.fd[1], false);
    plain->poll_input();
    EXPECT_EQ(std::string(plain->input().begin(), plain->input().end()), typed);
    EXPECT_FALSE(plain->quit_requested());
    EXPECT_FALSE(plain->take_break());
}

// The console beside a com port on stdio: one reader of the keys, or
// they would be split between the two lines; both write.
TEST(Console, OnlyTheFirstStdioEndReadsStdin) {
    std::string err;
    auto first = Console::open("stdio", err);
    auto second = Console::open("stdio", err);
    ASSERT_TRUE(first && second) << err;
    EXPECT_EQ(first->wait_fds(), std::vector<int>{STDIN_FILENO});
    EXPECT_TRUE(second->wait_fds().empty());
    EXPECT_TRUE(second->input_closed());
}

// Ctrl-] q typed at a com port's terminal, which reads the keys when the
// port is on stdio, ends the run as it does at the console's.
TEST(Console, QuitFromASerialPortsTerminalEndsTheRun) {
    struct QuitPort final : HostIo {
        bool quit = false;
        void append_wait_fds(std::vector<int>&) const override {}
        bool live() const override { return false; }
        void poll_host() override {}
        bool quit_requested() const override { return quit; }
    } port;
    Guest g(kSpinProg);
    g.m.add_host_io(&port);
    port.quit = true;
    EXPECT_EQ(g.run(50'000'000), ExitReason::User);
}

TEST(Console, QuitKeyEndsTheRun) {
    Pipe in, out;
    ASSERT_EQ(write(in.fd[1], "\x1dq", 2), 2);
    auto con = Console::from_fds(in.fd[0], out.fd[1], true);
    Guest g(kSpinProg);
    g.m.set_console(con.get());
    EXPECT_EQ(g.run(0), ExitReason::User);
}

}  // namespace
}  // namespace emu

namespace emu {
namespace {

// Typed-at-boot input waits while the receive FIFO is full and loses nothing.
TEST(Machine, TypedInputWaitsForRoomInTheFifo) {
    Guest g(kSpinProg);
    std::string typed;
    for (int i = 0; i < 40; ++i) typed += static_cast<char>('A' + i % 26);
    g.m.queue_typed_input(typed);
    // 30 character times: the FIFO (16) fills and the rest waits.
    EXPECT_EQ(g.run(30 * Clock::kCpuHz * 10 / 38400), ExitReason::Budget);
    EXPECT_TRUE(g.m.board().bridge().uart_rx_fifo_full());
    EXPECT_EQ(g.m.typed_input_left(), 24u);
    std::string got;
    auto drain = [&] {
        uint32_t v;
        while (g.m.board().bridge().csr_read(0x178, 4, v) && !(v & 0x10)) {
            ASSERT_TRUE(g.m.board().bridge().csr_read(0x160, 4, v));
            got += static_cast<char>(v);
        }
    };
    for (int i = 0; i < 8 && got.size() < typed.size(); ++i) {
        drain();
        EXPECT_EQ(g.run(g.m.cpu().instructions() + 20 * Clock::kCpuHz * 10 / 38400), ExitReason::Budget);
    }
    drain();
    EXPECT_EQ(got, typed);
    EXPECT_EQ(g.m.typed_input_left(), 0u);
}

}  // namespace
}  // namespace emu
