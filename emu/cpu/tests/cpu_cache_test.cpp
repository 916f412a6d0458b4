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

    explicit Rig(bool strict) {
        for (uint32_t v = 0; v < 0x20; v += 4) bus.set_word(v, kSelf);
        cpu.set_strict_caches(strict);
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

void run_vec(Rig& r, const std::vector<uint32_t>& prog) {
    uint32_t pa = kCode;
    for (uint32_t w : prog) {
        r.bus.set_word(pa, w);
        pa += 4;
    }
    r.bus.set_word(pa, kSelf);
    r.cpu.invalidate_phys(kCode, pa + 4 - kCode);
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
        for (bool strict : {true, false}) {
            Rig r(strict);
            EXPECT_EQ(c.run(r), strict ? c.strict : c.coherent) << (strict ? "strict" : "coherent");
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

}  // namespace
}  // namespace emu::test
