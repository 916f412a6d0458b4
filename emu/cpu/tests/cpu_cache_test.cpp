// Strict cache mode: each case is a sequence the SA-110 gets wrong without
// its cache maintenance, run in both modes.  The coherent default always
// sees the newest data; the strict mode sees what the part would.
#include <functional>

#include "cpu/tests/cpu_fixture.h"

namespace emu::test {
namespace {

using namespace enc;

constexpr uint32_t kData = 0x200000;    // a cacheable, bufferable line
constexpr uint32_t kClean = 0x600000;   // 16 KiB read to clean the D-cache
constexpr uint32_t kNewVa = 0x20000000; // mapped only by the case's own store
constexpr uint32_t kFn = 0x30000;       // code that the cases rewrite

struct Rig {
    Clock clock;
    TestBus bus{clock};
    Cpu cpu{bus, clock};

    // `jit`: every run translated at its first entry.
    explicit Rig(bool strict, bool jit = false) {
        for (uint32_t v = 0; v < 0x20; v += 4) bus.set_word(v, kSelf);
        cpu.set_strict_caches(strict);
        if (jit) {
            EXPECT_TRUE(cpu.set_jit(true, 1));
        }
        // The first 16 MiB flat, privileged read/write, cacheable and bufferable.
        for (uint32_t mb = 0; mb < 16; ++mb) bus.set_word(0x4000 + 4 * mb, mb << 20 | 1u << 10 | 1u << 4 | 0xc | 2);
        cpu.set_cp15({cp15::M | cp15::C | cp15::W | cp15::I, 0x4000, 1, 0, 0});
    }
    // Runs `prog` at kCode (then `b .`) with r1 = kData and r2 = 0x5a.
    void run(std::initializer_list<uint32_t> prog) {
        uint32_t pa = kCode;
        for (uint32_t w : prog) {
            bus.set_word(pa, w);
            pa += 4;
        }
        bus.set_word(pa, kSelf);
        cpu.invalidate_phys(kCode, pa + 4 - kCode);
        cpu.set_reg(1, kData);
        cpu.set_reg(2, 0x5a);
        cpu.set_pc(kCode);
        cpu.run(clock.now() + 100000);
    }
    uint32_t memory(uint32_t pa) {
        uint32_t v = 0;
        cpu.memory_read(pa, &v, 4);
        return v;
    }
};

// Reads 16 KiB at kClean, one word per line (r5 counts, r6 walks).
const std::initializer_list<uint32_t> kReadCleanArea = {
    mov(6, 0x60, 16), mov(5, 2, 24),  // r6 = kClean, r5 = 512
    mem(true, false, 7, 6, 32, false), dpi(SUB, true, 5, 5, 1), b(-8, false, NE)};

struct Case {
    const char* name;
    std::function<uint32_t(Rig&)> run;
    uint32_t strict, coherent;  // what the case observes in each mode
};

std::vector<uint32_t> cat(std::initializer_list<std::initializer_list<uint32_t>> parts) {
    std::vector<uint32_t> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

// Puts prog at kCode, followed by a branch to itself; the branch's address.
uint32_t load_program(Rig& r, const std::vector<uint32_t>& prog) {
    uint32_t pa = kCode;
    for (uint32_t w : prog) {
        r.bus.set_word(pa, w);
        pa += 4;
    }
    r.bus.set_word(pa, kSelf);
    r.cpu.invalidate_phys(kCode, pa + 4 - kCode);
    return pa;
}

void run_vec(Rig& r, const std::vector<uint32_t>& prog) {
    load_program(r, prog);
    r.cpu.set_reg(1, kData);
    r.cpu.set_reg(2, 0x5a);
    r.cpu.set_pc(kCode);
    r.cpu.run(r.clock.now() + 100000);
}

TEST(StrictCache, MaintenanceDecidesWhatEachSideSees) {
    const Case cases[] = {
        // A dirty line is not in memory: a bus master reads the old value.
        {"dirty_line_hidden_from_dma",
         [](Rig& r) { r.run({ldr(0, 1), str(2, 1)}); return r.memory(kData); }, 0, 0x5a},
        {"clean_entry_writes_it_back",
         [](Rig& r) { r.run({ldr(0, 1), str(2, 1), mcr(7, 10, 1, 1)}); return r.memory(kData); }, 0x5a, 0x5a},
        // A cleaned line turns dirty again on the next store, which memory
        // does not see.
        {"store_after_clean_is_hidden_again",
         [](Rig& r) {
             r.run({ldr(0, 1), str(2, 1), mcr(7, 10, 1, 1), dpi(ADD, false, 3, 2, 1), str(3, 1)});
             return r.memory(kData);
         },
         0x5a, 0x5b},
        // A write miss does not allocate: it goes to memory.
        {"write_miss_reaches_memory",
         [](Rig& r) { r.run({str(2, 1)}); return r.memory(kData); }, 0x5a, 0x5a},
        // Invalidating without a clean loses the write.
        {"invalidate_drops_the_dirty_line",
         [](Rig& r) { r.run({ldr(0, 1), str(2, 1), mcr(7, 6, 0, 0), ldr(0, 1)}); return r.cpu.reg(0); }, 0, 0x5a},
        {"invalidate_entry_drops_it_too",
         [](Rig& r) { r.run({ldr(0, 1), str(2, 1), mcr(7, 6, 1, 1), ldr(0, 1)}); return r.cpu.reg(0); }, 0, 0x5a},
        // A bus master's write under a cached line stays unseen until the
        // line is invalidated.
        {"dma_write_under_a_cached_line",
         [](Rig& r) {
             r.run({ldr(0, 1)});
             const uint32_t v = 0x77;
             r.cpu.memory_write(kData, &v, 4);
             r.run({ldr(0, 1)});
             return r.cpu.reg(0);
         },
         0, 0x77},
        {"dma_write_seen_after_invalidate_entry",
         [](Rig& r) {
             r.run({ldr(0, 1)});
             const uint32_t v = 0x77;
             r.cpu.memory_write(kData, &v, 4);
             r.run({mcr(7, 6, 1, 1), ldr(0, 1)});
             return r.cpu.reg(0);
         },
         0x77, 0x77},
        // A host write (a loader's) drops the lines over it; the next load
        // fills the line again, which then hides a bus master's write.
        {"host_write_drops_the_line",
         [](Rig& r) {
             r.run({ldr(0, 1), str(2, 1)});
             r.bus.set_word(kData, 0x66);
             r.cpu.invalidate_phys(kData, 4);
             r.run({ldr(0, 1)});
             const uint32_t v = 0x77;
             r.cpu.memory_write(kData, &v, 4);
             r.run({ldr(0, 1)});
             return r.cpu.reg(0);
         },
         0x66, 0x77},
        {"invalidated_line_fills_again",
         [](Rig& r) {
             r.run({ldr(0, 1), mcr(7, 6, 1, 1), ldr(0, 1)});
             const uint32_t v = 0x77;
             r.cpu.memory_write(kData, &v, 4);
             r.run({ldr(0, 1)});
             return r.cpu.reg(0);
         },
         0, 0x77},
        // Reading 16 KiB elsewhere evicts every line, round-robin in each set.
        {"clean_by_reading_16k",
         [](Rig& r) {
             run_vec(r, cat({{ldr(0, 1), str(2, 1)}, kReadCleanArea}));
             return r.memory(kData);
         },
         0x5a, 0x5a},
        {"reading_8k_leaves_the_line",
         [](Rig& r) {
             run_vec(r, cat({{ldr(0, 1), str(2, 1), mov(6, 0x60, 16), mov(5, 1, 24),
                              mem(true, false, 7, 6, 32, false), dpi(SUB, true, 5, 5, 1), b(-8, false, NE)}}));
             return r.memory(kData);
         },
         0, 0x5a},
        // The table walker reads memory: a descriptor left dirty in the
        // D-cache maps nothing (the load aborts: pc at the abort vector).
        {"walker_misses_a_dirty_descriptor",
         [](Rig& r) {
             r.cpu.set_reg(3, 0x4000 + (kNewVa >> 20) * 4);
             r.cpu.set_reg(4, kNewVa);
             r.cpu.set_reg(8, kData | 1u << 10 | 1u << 4 | 0xc | 2);
             r.run({ldr(0, 3), str(8, 3), ldr(0, 4)});
             return r.cpu.pc();
         },
         0x10, kCode + 12},
        {"walker_sees_a_cleaned_descriptor",
         [](Rig& r) {
             r.cpu.set_reg(3, 0x4000 + (kNewVa >> 20) * 4);
             r.cpu.set_reg(4, kNewVa);
             r.cpu.set_reg(8, kData | 1u << 10 | 1u << 4 | 0xc | 2);
             r.run({ldr(0, 3), str(8, 3), mcr(7, 10, 1, 3), ldr(0, 4)});
             return r.cpu.pc();
         },
         kCode + 16, kCode + 16},
        // A line operation by address loads no translation: once the
        // descriptor is gone, the next load aborts (a clean or invalidate
        // that filled the TLB would have let it through).
        {"clean_entry_loads_no_translation",
         [](Rig& r) {
             r.bus.set_word(0x4000 + (kNewVa >> 20) * 4, kData | 1u << 10 | 1u << 4 | 0xc | 2);
             r.cpu.set_reg(4, kNewVa);
             r.run({mcr(7, 10, 1, 4)});
             r.bus.set_word(0x4000 + (kNewVa >> 20) * 4, 0);
             r.cpu.set_reg(4, kNewVa);
             r.run({ldr(0, 4)});
             return r.cpu.pc();
         },
         0x10, 0x10},
        {"invalidate_entry_loads_no_translation",
         [](Rig& r) {
             r.bus.set_word(0x4000 + (kNewVa >> 20) * 4, kData | 1u << 10 | 1u << 4 | 0xc | 2);
             r.cpu.set_reg(4, kNewVa);
             r.run({mcr(7, 6, 1, 4)});
             r.bus.set_word(0x4000 + (kNewVa >> 20) * 4, 0);
             r.cpu.set_reg(4, kNewVa);
             r.run({ldr(0, 4)});
             return r.cpu.pc();
         },
         0x10, 0x10},
        // New code cleaned to memory still loses to the stale I-cache line
        // until the I-cache is invalidated.
        {"icache_keeps_old_code",
         [](Rig& r) {
             r.bus.set_word(kFn, mov(0, 1));
             r.bus.set_word(kFn + 4, movr(15, 14));  // return
             r.cpu.invalidate_phys(kFn, 8);
             r.cpu.set_reg(3, kFn);
             r.cpu.set_reg(8, mov(0, 2));
             r.run({b(kFn - kCode, true), ldr(0, 3), str(8, 3), mcr(7, 10, 1, 3), b(kFn - kCode - 16, true)});
             return r.cpu.reg(0);
         },
         1, 2},
        {"icache_invalidate_runs_new_code",
         [](Rig& r) {
             r.bus.set_word(kFn, mov(0, 1));
             r.bus.set_word(kFn + 4, movr(15, 14));
             r.cpu.invalidate_phys(kFn, 8);
             r.cpu.set_reg(3, kFn);
             r.cpu.set_reg(8, mov(0, 2));
             r.run({b(kFn - kCode, true), ldr(0, 3), str(8, 3), mcr(7, 10, 1, 3), mcr(7, 5, 0, 0),
                    b(kFn - kCode - 20, true)});
             return r.cpu.reg(0);
         },
         2, 2},
        // Uncached data accesses see memory, not the cached copy.
        {"uncached_alias_reads_memory",
         [](Rig& r) {
             r.bus.set_word(0x4000 + (kNewVa >> 20) * 4, kData | 1u << 10 | 1u << 4 | 2);  // no C, no B
             r.cpu.set_reg(4, kNewVa);
             r.run({ldr(0, 1), str(2, 1), ldr(0, 4)});
             return r.cpu.reg(0);
         },
         0, 0x5a},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool jit : {false, true})
            for (bool strict : {true, false}) {
                Rig r(strict, jit);
                EXPECT_EQ(c.run(r), strict ? c.strict : c.coherent)
                    << (strict ? "strict" : "coherent") << (jit ? ", jit" : "");
            }
    }
}

TEST(StrictCache, CachesOffAreCoherent) {
    // With C and I clear nothing is cached: memory and the CPU agree.
    Rig r(true);
    r.cpu.set_cp15({cp15::M, 0x4000, 1, 0, 0});
    r.run({ldr(0, 1), str(2, 1)});
    EXPECT_EQ(r.memory(kData), 0x5au);
}

// Idle skipping with the caches modelled: a pass whose stores leave every
// view of memory as they found it is skipped as in the default mode; a pass
// that changes the cache's own state every time is not.
TEST(StrictCache, IdleSkipSeesThroughTheCaches) {
    constexpr uint32_t kWriteThrough = 0x10000000;  // C only, RAM at 3 MiB
    std::vector<uint32_t> thrash;                   // 33 lines of one set: 32 ways
    for (unsigned g = 0; g < 4; ++g) {
        for (int k = 0; k < 8; ++k) thrash.push_back(ldr(7, 6, k * 512));
        thrash.push_back(dpi(ADD, false, 6, 6, 1, 20));  // r6 += 4096
    }
    thrash.push_back(ldr(7, 6));
    thrash.push_back(dpi(SUB, false, 6, 6, 1, 18));  // r6 -= 16384
    thrash.push_back(b(-4 * int32_t(thrash.size())));
    struct IdleCase {
        const char* name;
        uint32_t control;
        std::vector<uint32_t> prologue, loop;  // the loop ends in its own branch back
        bool skips;
    } cases[] = {
        {"store_to_dirty_line_same_value", cp15::M | cp15::C | cp15::W | cp15::I,
         {ldr(0, 1), str(2, 1)}, {str(2, 1), b(-4)}, true},
        {"store_to_dirty_line_put_back", cp15::M | cp15::C | cp15::W | cp15::I,
         {ldr(0, 1), str(2, 1)}, {str(0, 1), str(2, 1), b(-8)}, true},
        // The first pass makes the line dirty; the passes after it change nothing.
        {"store_to_clean_line", cp15::M | cp15::C | cp15::W | cp15::I, {ldr(0, 1)}, {str(2, 1), b(-4)}, true},
        {"store_written_through", cp15::M | cp15::C | cp15::W | cp15::I,
         {ldr(0, 4)}, {str(2, 4), str(0, 4), b(-8)}, true},
        {"store_with_the_caches_off", cp15::M, {}, {str(2, 1), str(0, 1), b(-8)}, true},
        {"store_changing_value", cp15::M | cp15::C | cp15::W | cp15::I,
         {ldr(0, 1), str(2, 1)}, {dpi(ADD, false, 2, 2, 1), str(2, 1), b(-8)}, false},
        // Every pass evicts a line and moves the set's victim on.
        {"loads_thrashing_a_set", cp15::M | cp15::C | cp15::W | cp15::I, {}, thrash, false},
        // Every pass writes the line back: memory changes (to the same bytes).
        {"store_and_clean", cp15::M | cp15::C | cp15::W | cp15::I,
         {ldr(0, 1)}, {str(2, 1), mcr(7, 10, 1, 1), b(-8)}, false},
    };
    for (const IdleCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(true);
        r.bus.set_word(0x4000 + 4 * (kWriteThrough >> 20), 0x00300000 | 1u << 10 | 1u << 4 | 0x8 | 2);
        r.cpu.set_cp15({c.control, 0x4000, 1, 0, 0});
        r.cpu.set_idle_skip(true);
        uint32_t pa = kCode;
        for (const auto* part : {&c.prologue, &c.loop})
            for (uint32_t w : *part) {
                r.bus.set_word(pa, w);
                pa += 4;
            }
        r.cpu.invalidate_phys(kCode, pa - kCode);
        r.cpu.set_reg(0, 0);
        r.cpu.set_reg(1, kData);
        r.cpu.set_reg(2, 0x5a);
        r.cpu.set_reg(4, kWriteThrough);
        r.cpu.set_reg(6, kClean);
        r.cpu.set_pc(kCode);
        const uint64_t t0 = r.clock.now();
        EXPECT_EQ(r.cpu.run(t0 + 200000), StopReason::Limit);
        EXPECT_EQ(r.clock.now(), t0 + 200000);
        if (c.skips) EXPECT_LT(r.cpu.instructions(), 1000u);
        else EXPECT_GT(r.cpu.instructions(), 100000u);
    }
}

// The figures a strict run reports: instructions with each of the D-cache,
// the write buffer and the I-cache enabled, kept across a reset.
TEST(StrictCache, CountsInstructionsWithEachCacheOn) {
    Rig r(true);  // M, C, W and I from the first instruction
    r.cpu.set_reg(3, cp15::M | cp15::I);
    r.cpu.set_reg(4, cp15::M);
    std::vector<uint32_t> prog(10, kNop);
    prog.push_back(mcr(1, 0, 0, 3));  // D-cache and write buffer off
    prog.insert(prog.end(), 20, kNop);
    prog.push_back(mcr(1, 0, 0, 4));  // I-cache off
    prog.insert(prog.end(), 30, kNop);
    const uint32_t pa = load_program(r, prog);
    r.cpu.set_pc(kCode);
    r.cpu.run(r.clock.now() + 1000);
    EXPECT_EQ(r.cpu.instructions(), 1000u);
    // The MCR that clears a bit is the last instruction run with it set.
    EXPECT_EQ(r.cpu.instructions_with_control(cp15::C), 11u);
    EXPECT_EQ(r.cpu.instructions_with_control(cp15::W), 11u);
    EXPECT_EQ(r.cpu.instructions_with_control(cp15::I), 32u);
    EXPECT_EQ(r.cpu.instructions_with_control(cp15::M), 0u) << "only the caches and the write buffer are counted";
    EXPECT_EQ(r.cpu.control_first_set(cp15::C), 0u);
    r.cpu.reset();
    r.cpu.set_cp15({cp15::M | cp15::I, 0x4000, 1, 0, 0});
    r.cpu.set_pc(pa);
    r.cpu.run(r.clock.now() + 100);
    EXPECT_EQ(r.cpu.instructions_with_control(cp15::C), 11u);
    EXPECT_EQ(r.cpu.instructions_with_control(cp15::I), 132u);
    EXPECT_EQ(r.cpu.control_first_set(cp15::C), 0u) << "the first time, not the latest";
    EXPECT_EQ(r.cpu.control_first_set(cp15::M), UINT64_MAX);
    // A CPU out of reset has them off: the first MCR that sets one.
    Clock clock;
    TestBus bus{clock};
    Cpu cpu{bus, clock};
    cpu.set_strict_caches(true);
    std::vector<uint32_t> boot(20, kNop);
    boot.push_back(mcr(1, 0, 0, 3));  // r3: I only
    for (size_t i = 0; i < boot.size(); ++i) bus.set_word(kCode + 4 * uint32_t(i), boot[i]);
    bus.set_word(kCode + 4 * uint32_t(boot.size()), kSelf);
    cpu.invalidate_phys(kCode, 4 * uint32_t(boot.size()) + 4);
    cpu.set_reg(3, cp15::I);
    cpu.set_pc(kCode);
    cpu.run(clock.now() + 100);
    EXPECT_EQ(cpu.control_first_set(cp15::I), 21u) << "twenty NOPs and the MCR ran before";
    EXPECT_EQ(cpu.instructions_with_control(cp15::I), 79u);
    EXPECT_EQ(cpu.control_first_set(cp15::C), UINT64_MAX);
}

}  // namespace
}  // namespace emu::test
