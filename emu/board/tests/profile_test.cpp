#include "board/profile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "board/machine.h"

namespace emu {
namespace {

// MMU off, from physical 0x8000: loop(5) three times, rec(3) (recursive),
// then outer(), which calls loop(2); ends with the reset.
const std::vector<uint32_t> kProg = {
    0xe3a0da07,  // 8000 main:  mov sp, #0x7000
    0xe3a04003,  // 8004        mov r4, #3
    0xe3a00005,  // 8008 round: mov r0, #5
    0xeb000005,  // 800c        bl loop
    0xe2544001,  // 8010 after: subs r4, r4, #1
    0x1afffffb,  // 8014        bne round
    0xe3a00003,  // 8018        mov r0, #3
    0xeb000004,  // 801c        bl rec
    0xeb000009,  // 8020        bl outer
    0xe3a0f441,  // 8024        mov pc, #0x41000000
    0xe2500001,  // 8028 loop:  subs r0, r0, #1
    0x1afffffd,  // 802c        bne loop          (back to the entry address)
    0xe1a0f00e,  // 8030        mov pc, lr
    0xe3500000,  // 8034 rec:   cmp r0, #0
    0x01a0f00e,  // 8038        moveq pc, lr
    0xe92d4000,  // 803c        stmfd sp!, {lr}
    0xe2400001,  // 8040        sub r0, r0, #1
    0xebfffffa,  // 8044        bl rec
    0xe8bd8000,  // 8048        ldmfd sp!, {pc}
    0xe92d4000,  // 804c outer: stmfd sp!, {lr}
    0xe3a00002,  // 8050        mov r0, #2
    0xebfffff3,  // 8054        bl loop
    0xe8bd8000,  // 8058        ldmfd sp!, {pc}
};

std::vector<boot::Symbol> symbols() {
    return {
        {"main", 0x8000, 8, true},   {"round", 0x8008, 0, false}, {"after", 0x8010, 0, false},
        {"_Z4loopi", 0x8028, 12, true}, {"rec", 0x8034, 24, true},  {"outer", 0x804c, 16, true},
        {"_ZN2ns1fEi", 0x8000, 4, true}, {"_ZN2ns1fEv", 0x8004, 4, true},
        {"_ZN2ns5roundEv", 0x8008, 0, true}, {"_ZN2ns5afterEv", 0x8010, 0, true},
    };
}

// Puts words into RAM at addr.
void put(Machine& m, uint32_t addr, const std::vector<uint32_t>& words) {
    std::memcpy(m.board().ram() + addr, words.data(), words.size() * 4);
}

// Runs from 0x8000 in supervisor mode, interrupts off, under the profiler,
// until the program resets the machine within budget instructions.
void run_to_reset(Machine& m, Profiler& p, uint64_t budget) {
    m.cpu().reset();
    m.cpu().set_cpsr(0xd3);
    m.cpu().set_pc(0x8000);
    m.set_profiler(&p);
    RunLimits l;
    l.budget = budget;
    EXPECT_EQ(m.run(l), ExitReason::Reset) << m.message();
}

struct ProfiledRun {
    Machine m{config()};
    Profiler p;
    static BoardConfig config() {
        BoardConfig c;
        c.ram_bytes = 16u << 20;
        c.rtc_time = 1700000000;
        return c;
    }
    explicit ProfiledRun(const std::vector<std::string>& specs) {
        std::string err;
        for (const auto& s : specs) EXPECT_TRUE(p.add(s, symbols(), err)) << s << ": " << err;
        put(m, 0x8000, kProg);
        run_to_reset(m, p, 100000);
    }
};

TEST(Profiler, CountsCallsAndRanges) {
    struct Case {
        const char* spec;
        uint64_t calls, total, min, max;
    } cases[] = {
        // 2 * count + 1 per call: 5, 5, 5 from main and 2 from outer.
        {"loop", 4, 3 * 11 + 5, 5, 11},
        // The recursion is one call: 6 per level above 0, 2 at 0.
        {"rec", 1, 3 * 6 + 2, 20, 20},
        // What it calls counts towards it.
        {"outer", 1, 4 + 5, 9, 9},
        {"0x804c", 1, 9, 9, 9},
        // Up to, not including, END.
        {"round:after", 3, 3 * 13, 13, 13},
        {"0x8008:0x8010", 3, 3 * 13, 13, 13},
        {"ns::round:ns::after", 3, 3 * 13, 13, 13},
        // START == END: one loop round to the next; the last stays open.
        {"round:round", 2, 2 * 15, 15, 15},
    };
    std::vector<std::string> specs;
    for (const Case& c : cases) specs.push_back(c.spec);
    ProfiledRun r(specs);  // all at once: shared addresses must not disturb each other
    ASSERT_EQ(r.p.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Profiler::Stats& s = r.p.stats(i);
        EXPECT_EQ(s.calls, c.calls) << c.spec;
        EXPECT_EQ(s.total, c.total) << c.spec;
        EXPECT_EQ(s.min, c.min) << c.spec;
        EXPECT_EQ(s.max, c.max) << c.spec;
    }
    const std::string rep = r.p.report();
    EXPECT_NE(rep.find("profile loop: calls=4 instructions=38 mean=9.5 min=5 max=11\n"), std::string::npos) << rep;
    EXPECT_NE(rep.find("profile round:round: calls=2 instructions=30 mean=15.0 min=15 max=15 (one still running"),
              std::string::npos)
        << rep;
}

// Every instruction run is counted once, under the function it lies in
// (loop's 38, rec's 20, outer's 4) or, past every function's end, under
// its address (main is 8 bytes long: its rounds from 0x8008 on are not
// its own).
TEST(FlatProfile, SumsEachFunctionsOwnInstructions) {
    Machine m{ProfiledRun::config()};
    put(m, 0x8000, kProg);
    std::unordered_map<uint32_t, uint64_t> pcs;
    m.cpu().set_pc_histogram(&pcs);
    Profiler none;
    run_to_reset(m, none, 100000);
    m.cpu().set_pc_histogram(nullptr);
    uint64_t all = 0;
    for (const auto& [pc, n] : pcs) all += n;
    // The last is the one at 0x41000000, whose fetch resets the board.
    EXPECT_EQ(all, 2u + 3 * 4 + 4 + 38 + 20 + 4 + 1) << "every instruction once";
    EXPECT_EQ(pcs[0x41000000u], 1u);
    const std::string rep = flat_profile(pcs, symbols());
    EXPECT_EQ(rep.substr(0, rep.find('\n') + 1), "flat _Z4loopi instructions=38\n") << rep;
    for (const char* line : {"flat rec instructions=20\n", "flat outer instructions=4\n",
                             "flat 0x00008024 instructions=1\n"})
        EXPECT_NE(rep.find(line), std::string::npos) << line << rep;
}

TEST(Profiler, OneSpecAloneGivesTheSameFigures) {
    ProfiledRun r({"rec"});
    EXPECT_EQ(r.p.stats(0).calls, 1u);
    EXPECT_EQ(r.p.stats(0).total, 20u);
}

TEST(Profiler, NeverReachedReportsNoCalls) {
    ProfiledRun r({"0x9000"});
    EXPECT_EQ(r.p.stats(0).calls, 0u);
    EXPECT_EQ(r.p.report(), "profile 0x9000: calls=0 instructions=0\n");
}

// "@swi": each system call from the SWI vector to the return after the
// SWI, the returning instruction included, although the handler changes
// the caller's carry (its error flag).
TEST(Profiler, SwiFromVectorToReturn) {
    Machine m{ProfiledRun::config()};
    Profiler p;
    std::string err;
    ASSERT_TRUE(p.add("@swi", symbols(), err)) << err;
    const std::vector<uint32_t> prog = {
        0xe3a0da07,  // 8000 mov sp, #0x7000
        0xef000001,  // 8004 swi 1
        0xef000002,  // 8008 swi 2
        0xe3a0f441,  // 800c mov pc, #0x41000000
    };
    const std::vector<uint32_t> handler = {
        0xe14f0000,  // 100 mrs r0, spsr
        0xe3800202,  // 104 orr r0, r0, #0x20000000   (carry)
        0xe168f000,  // 108 msr spsr_f, r0
        0xe1b0f00e,  // 10c movs pc, lr
    };
    const uint32_t vector = 0xea00003c;  // 8: b 0x100
    put(m, 0x8000, prog);
    put(m, 0x100, handler);
    put(m, 0x8, {vector});
    run_to_reset(m, p, 1000);
    EXPECT_EQ(p.stats(0).calls, 2u);
    EXPECT_EQ(p.stats(0).min, 5u);
    EXPECT_EQ(p.stats(0).max, 5u);
}

// "@swi/FUNC": only the calls whose handler reaches FUNC.  The handler
// takes a detour through 0x120 for swi 2 alone.
TEST(Profiler, TrapThroughAFunctionCountsOnlyThose) {
    Machine m{ProfiledRun::config()};
    Profiler p;
    std::string err;
    ASSERT_TRUE(p.add("@swi/0x120", symbols(), err)) << err;
    ASSERT_TRUE(p.add("@swi", symbols(), err)) << err;
    const std::vector<uint32_t> prog = {
        0xe3a0da07,  // 8000 mov sp, #0x7000
        0xef000001,  // 8004 swi 1
        0xef000002,  // 8008 swi 2
        0xef000001,  // 800c swi 1
        0xe3a0f441,  // 8010 mov pc, #0x41000000
    };
    const std::vector<uint32_t> handler = {
        0xe51e0004,  // 100 ldr r0, [lr, #-4]
        0xe20000ff,  // 104 and r0, r0, #0xff
        0xe3500002,  // 108 cmp r0, #2
        0x0a000003,  // 10c beq 0x120
        0xe1b0f00e,  // 110 movs pc, lr
    };
    const std::vector<uint32_t> detour = {
        0xe1a00000,  // 120 nop
        0xeafffff9,  // 124 b 0x110
    };
    const uint32_t vector = 0xea00003c;  // 8: b 0x100
    put(m, 0x8000, prog);
    put(m, 0x100, handler);
    put(m, 0x120, detour);
    put(m, 0x8, {vector});
    run_to_reset(m, p, 1000);
    EXPECT_EQ(p.stats(0).calls, 1u);
    EXPECT_EQ(p.stats(0).min, 8u);  // vector, ldr, and, cmp, beq, nop, b, movs
    EXPECT_EQ(p.stats(1).calls, 3u);
    EXPECT_EQ(p.stats(1).min, 6u);
}

TEST(Profiler, RejectsWhatItCannotResolve) {
    struct Case {
        const char* spec;
        const char* why;
    } cases[] = {
        {"no_such_function", "unknown symbol 'no_such_function'"},
        {"round:nowhere", "unknown symbol 'nowhere'"},
        {"ns::f", "ambiguous symbol 'ns::f'"},
        {"0x80zz", "bad address '0x80zz'"},
        {"0x123456789", "bad address"},
        {"0x8002", "not word aligned"},
        {"main:rec:outer", "bad profile spec"},
        {"@irq/nowhere", "unknown symbol 'nowhere'"},
        {"@swi/0x8002", "not word aligned"},
    };
    for (const Case& c : cases) {
        Profiler p;
        std::string err;
        EXPECT_FALSE(p.add(c.spec, symbols(), err)) << c.spec;
        EXPECT_NE(err.find(c.why), std::string::npos) << c.spec << ": " << err;
        EXPECT_EQ(p.size(), 0u);
    }
    Profiler p;
    std::string err;
    EXPECT_FALSE(p.add("main", {}, err));
    EXPECT_NE(err.find("no symbol table"), std::string::npos) << err;
}

TEST(Profiler, ResolvesNames) {
    struct Case {
        const char* text;
        uint32_t addr;
    } cases[] = {
        {"main", 0x8000}, {"_Z4loopi", 0x8028}, {"loop", 0x8028}, {"0x804C", 0x804c}, {"8034", 0x8034},
    };
    for (const Case& c : cases) {
        uint32_t a = 0;
        std::string err;
        EXPECT_TRUE(resolve_address(c.text, symbols(), a, err)) << c.text << ": " << err;
        EXPECT_EQ(a, c.addr) << c.text;
    }
}

}  // namespace
}  // namespace emu
