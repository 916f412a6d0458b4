// CPU identification over the host's recording CPU table: the cpu
// device's report, the control-register options of the SA-110, the
// identification and cache tables themselves.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>

#include <machine/cpu.h>
#include <machine/cpufunc.h>

#include "sys/evcnt.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

// Checks how an ARM CPU is identified, described and attached by comparing the exact console text
// and the globals left behind. A fixture clears the shared CPU and cache state, and its helper
// loads an ID, a control value and a clock rate into the boot CPU's record, then captures what
// identification prints. Tests that expect cache geometry in that output must fill it from the
// cache table first, since the fixture starts with none. Plain tests walk the ID and cache tables
// up to their zero terminators and compute SA-110 control values from boot arguments, and the
// attach tests reuse the fixture.
const char* cpu_getmodel(void);

namespace {

// The code under test keeps its results in globals, so state is reset both before and after each
// test. Zeroed cache records are also why a plain identify() prints no geometry lines.
class CpuIdent : public ::testing::Test {
protected:
    void SetUp() override {
        host::reset_machine_state();
        arm_pcache = {};
        arm_scache = {};
        cpu_arch = "";
    }
    void TearDown() override {
        arm_pcache = {};
        arm_scache = {};
        host::reset_machine_state();
    }
    // identify_arm_cpu's console output for one CPU.
    std::string identify(uint32_t id, u_int ctrl, uint64_t freq = 0) {
        struct cpu_info* ci = &cpu_info_store;
        ci->ci_arm_cpuid = id;
        ci->ci_ctrl = ctrl;
        ci->ci_data.cpu_cc_freq = freq;
        // Taking the console text here discards what earlier steps printed, so the returned string
        // holds this identification alone.
        host::console_take();
        identify_arm_cpu("cpu0", ci);
        return host::console_take();
    }
};

// The low digit of the ID picks the step or revision: 0x4401a102 gives step K, while 6 has no
// named step and prints as rev 6. The control value drives the second line: 0x4 is the data or
// combined cache, 0x8 the write buffer, 0x40 late aborts, 0x800 branch prediction and 0x1000 the
// instruction cache. So 0x0071 reports everything disabled with LABT, and 0x1004 both caches on
// with the write buffer off.
TEST_F(CpuIdent, Reports) {
    struct Case {
        const char* what;
        uint32_t id;
        u_int ctrl;
        // In Hz; 200000000 prints as 200 MHz, and zero leaves the rate out of the line.
        uint64_t freq;
        const char* out;
    };
    static const Case kCases[] = {
        {"the board's CPU, kernel control value", 0x4401a102, 0x113f, 0,
         ": SA-110 step K (SA-1 V4 core)\n"
         "cpu0: DC enabled IC enabled WB enabled EABT\n"},
        {"SA-110 revision past the named steps, caches off", 0x4401a106, 0x0071, 0,
         ": SA-110 rev 6 (SA-1 V4 core)\n"
         "cpu0: DC disabled IC disabled WB disabled LABT\n"},
        {"clock rate known", 0x4401a104, 0x113f, 200000000,
         ": 200 MHz SA-110 step T (SA-1 V4 core)\n"
         "cpu0: DC enabled IC enabled WB enabled EABT\n"},
        {"ARM7 class: one cache bit, option named", 0x41007101, 0x000c, 0,
         ": ARM710 rev 1 (ARM7 V3 core)\n"
         "cpu0: IDC enabled WB enabled EABT\n"
         "This kernel does not fully support this CPU.\n"
         "Recompile with \"options CPU_ARM7\" to correct this.\n"},
        {"ARM9TDMI class: no option", 0x41129202, 0x1004, 0,
         ": ARM920T rev 2 (ARM9TDMI V4T core)\n"
         "cpu0: DC enabled IC enabled WB disabled EABT\n"
         "Sorvik does not fully support this CPU.\n"},
        {"revision joined to the name", 0x413fc082, 0x0800, 0,
         ": Cortex-A8 r3p2 (Cortex V7A core)\n"
         "cpu0: DC disabled IC disabled WB disabled EABT branch prediction enabled\n"
         "This kernel does not fully support this CPU.\n"
         "Recompile with \"options CPU_CORTEX\" to correct this.\n"},
        {"unknown ID", 0x12345678, 0x0008, 0,
         ": unknown CPU (ID = 0x12345678)\n"
         "cpu0: WB enabled EABT\n"
         "Sorvik does not fully support this CPU.\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(identify(c.id, c.ctrl, c.freq), c.out);
    }
}

TEST_F(CpuIdent, SetsModelAndArchitecture) {
    identify(0x4401a102, 0x113f);
    EXPECT_STREQ(cpu_getmodel(), "SA-110 step K (SA-1 V4 core)");
    EXPECT_STREQ(cpu_arch, "4");

    // Only CPU 0 names the machine.
    cpu_info_store.ci_cpuid = 1;
    // The CPU number comes from ci_cpuid, not from the "cpu0" that the helper passes as the device
    // name.
    identify(0x41007101, 0);
    EXPECT_STREQ(cpu_getmodel(), "SA-110 step K (SA-1 V4 core)");
    // Unlike the model, the architecture string follows whichever CPU was identified last, so it
    // moves from 4 to 3.
    EXPECT_STREQ(cpu_arch, "3");
}

TEST_F(CpuIdent, NoIdStopsAfterTheError) {
    EXPECT_EQ(identify(0, 0x113f), "Processor failed probe - no CPU ID\n");
}

TEST_F(CpuIdent, QuietBootPrintsOnlyTheNaiveLine) {
    boothowto = AB_QUIET;
    // With geometry loaded there are cache lines that could be printed, so their absence below is
    // due to the quiet flag.
    ASSERT_TRUE(cpu_cachetab_fill(0x4401a100));
    EXPECT_EQ(identify(0x4401a102, 0x113f), ": SA-110 step K (SA-1 V4 core)\n");
}

TEST_F(CpuIdent, CacheGeometry) {
    ASSERT_TRUE(cpu_cachetab_fill(0x4401a100));
    EXPECT_EQ(arm_dcache_align, 32);
    EXPECT_EQ(arm_dcache_align_mask, 31);
    EXPECT_EQ(identify(0x4401a102, 0x113f),
              ": SA-110 step K (SA-1 V4 core)\n"
              "cpu0: DC enabled IC enabled WB enabled EABT\n"
              "cpu0: 16KB/32B 32-way L1 VIVT Instruction cache\n"
              "cpu0: 16KB/32B 32-way write-back L1 VIVT Data cache\n");

    // A unified cache is one line; a second level with physical indexing
    // and tagging is printed as L2.
    ASSERT_TRUE(cpu_cachetab_fill(0x41007100));
    // Only the data-side fields are set from here on: a unified cache is printed from them, and
    // the instruction fields stay zero.
    arm_scache = {};
    arm_scache.dcache_size = 256 * 1024;
    arm_scache.dcache_line_size = 64;
    arm_scache.dcache_ways = 8;
    // Type 6 is the write policy printed as write-back-locking-A.
    arm_scache.cache_type = 6;
    arm_scache.cache_unified = true;
    arm_scache.dcache_type = CACHE_PHYS_INDEXED | CACHE_PHYS_TAGGED;
    host::console_take();
    print_cache_info("cpu0", &arm_pcache, 1);
    print_cache_info("cpu0", &arm_scache, 2);
    EXPECT_EQ(host::console_take(),
              "cpu0: 8KB/32B 4-way write-through L1 VIVT Unified cache\n"
              "cpu0: 256KB/64B 8-way write-back-locking-A L2 PIPT Unified cache\n");
}

TEST_F(CpuIdent, CachetabMissLeavesGeometryAlone) {
    // Seven is a marker no real geometry would give; a zero could not be told apart from the
    // fixture's cleared record.
    arm_dcache_align = 7;
    arm_pcache.dcache_line_size = 7;
    EXPECT_FALSE(cpu_cachetab_fill(0x41560200));  // ARM2: no cache
    EXPECT_EQ(arm_dcache_align, 7);
    EXPECT_EQ(arm_pcache.dcache_line_size, 7u);
}

TEST(CpuTables, WritePolicyNames) {
    static const char* const kNames[16] = {
        "write-through",        "write-back",           "write-back",
        "**unknown 3**",        "**unknown 4**",        "write-back-locking",
        "write-back-locking-A", "write-back-locking-B", "**unknown 8**",
        "**unknown 9**",        "**unknown 10**",       "**unknown 11**",
        "**unknown 12**",       "write-back-locking-line", "write-back-locking-C",
        "write-back-locking-D",
    };
    for (u_int i = 0; i < 16; ++i) EXPECT_STREQ(cpu_wtname(i), kNames[i]) << i;
}

// A duplicate ID would make the second entry unreachable, a revision
// nibble in an ID would make the entry never match, and a missing string
// would be printed as a null pointer.
TEST(CpuTables, IdTableIsWellFormed) {
    // Filled from the ID table, then used again to check that each cache entry refers to a known
    // ID.
    std::set<uint32_t> seen;
    size_t n = 0;
    for (const struct cpuidtab* e = cpuids; e->cpuid != 0; ++e, ++n) {
        SCOPED_TRACE(e->cpu_name);
        EXPECT_TRUE(seen.insert(e->cpuid).second) << std::hex << e->cpuid;
        EXPECT_EQ(e->cpuid & 0xf, 0u);
        ASSERT_NE(e->cpu_name, nullptr);
        ASSERT_NE(e->cpu_arch, nullptr);
        EXPECT_LE(static_cast<int>(e->cpu_class), static_cast<int>(CPU_CLASS_PJ4B));
        // Every stepping slot needs a string, including those for revisions without a name of
        // their own.
        for (const char* s : e->cpu_steppings) EXPECT_NE(s, nullptr);
    }
    // The exact counts here and below catch a lost entry or a misplaced terminator; adding an
    // entry means updating them.
    EXPECT_EQ(n, 72u);

    size_t m = 0;
    for (const struct cachetab* ct = cachetab; ct->ct_cpuid != 0; ++ct, ++m)
        EXPECT_EQ(seen.count(ct->ct_cpuid), 1u) << std::hex << ct->ct_cpuid;
    EXPECT_EQ(m, 12u);
}

TEST(CpuTables, Sa110Entries) {
    const struct cachetab* ct = cachetab;
    while (ct->ct_cpuid != 0 && ct->ct_cpuid != 0x4401a100) ++ct;
    // The search also stops at the terminator, so a missing entry fails here instead of running
    // past the table.
    ASSERT_EQ(ct->ct_cpuid, 0x4401a100u);
    EXPECT_EQ(ct->ct_pcache_type, 1);
    EXPECT_EQ(ct->ct_pcache_unified, 0);
    // 16384 bytes in 32-byte lines and 32 ways makes 16 sets.
    EXPECT_EQ(ct->ct_pdcache_size, 16384u);
    EXPECT_EQ(ct->ct_pdcache_line_size, 32u);
    EXPECT_EQ(ct->ct_pdcache_ways, 32u);
    EXPECT_EQ(ct->ct_picache_size, 16384u);
    EXPECT_EQ(ct->ct_picache_line_size, 32u);
    EXPECT_EQ(ct->ct_picache_ways, 32u);
}

// Each option clears or sets bits in the default 0x113f: the instruction cache is 0x1000, the data
// cache 0x4, the write buffer 0x8, and high vectors add 0x2000. With "sa110.icache cpu.nocache",
// the general option first clears both cache bits, giving 0x013b, and the SA-110 option then puts
// 0x1000 back, giving 0x113b.
TEST(Sa110Setup, ControlValueFromOptions) {
    struct Case {
        const char* args;  // NULL: no boot arguments
        bool vectors_high;
        u_int ctrl;
    };
    static const Case kCases[] = {
        {nullptr, false, 0x113f},
        {"", false, 0x113f},
        {"root=wd0a -s", false, 0x113f},
        {"cpu.nocache", false, 0x013b},         // both cache bits
        {"!cpu.nocache", false, 0x113f},
        {"!sa110.icache", false, 0x013f},       // the I-cache bit only
        {"sa110.dcache=0", false, 0x113b},
        {"!cpu.cache", false, 0x013b},
        {"cpu.nowritebuf", false, 0x1137},
        {"cpu.writebuf=0 !sa110.writebuf", false, 0x1137},
        // Table order, not command-line order: the later option wins.
        {"sa110.icache cpu.nocache", false, 0x113b},
        {"cpu.nocache sa110.dcache", false, 0x013f},
        {nullptr, true, 0x313f},
        {"cpu.nocache", true, 0x213b},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.args ? c.args : "(none)");
        char buf[64] = {};
        // The buffer is zero-filled and the copy stops one byte short, so the string stays
        // terminated.
        if (c.args) strncpy(buf, c.args, sizeof buf - 1);
        EXPECT_EQ(sa110_control_value(c.args ? buf : nullptr, c.vectors_high), c.ctrl);
    }
}

class CpuAttach : public CpuIdent {};

// A locator of -1 is a wildcard: it matches while no CPU is attached and is rewritten to 0, but is
// left at -1 on a refusal. Locator 0 also matches just once, other positive numbers are refused,
// and -2 matches whether or not a CPU is attached.
TEST_F(CpuAttach, MainbusMatch) {
    struct Case {
        int locator;
        bool attached;
        int match;
        int locator_after;
    };
    static const Case kCases[] = {
        {-1, false, 1, 0}, {-1, true, 0, -1}, {0, false, 1, 0}, {0, true, 0, 0},
        {1, false, 0, 1},  {3, false, 0, 3},  {-2, false, 1, -2}, {-2, true, 1, -2},
    };
    // Only null or non-null matters for this pointer, so any address will do as the attached
    // device.
    struct device* fake = reinterpret_cast<struct device*>(&cpu_info_store);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.locator);
        cpu_info_store.ci_dev = c.attached ? fake : nullptr;
        // The match function may write through its argument, so each case works on a copy.
        int loc = c.locator;
        EXPECT_EQ(cpu_mainbus_match(&loc), c.match);
        EXPECT_EQ(loc, c.locator_after);
    }
    cpu_info_store.ci_dev = nullptr;
}

TEST_F(CpuAttach, SecondCpuIsDisabled) {
    host::console_take();
    cpu_attach(nullptr, "cpu1", 1);
    EXPECT_EQ(host::console_take(), ": disabled (uniprocessor kernel)\n");
    // The ID is still zero from the reset, which shows that attaching cpu1 left the boot CPU's
    // record alone.
    EXPECT_EQ(cpu_info_store.ci_arm_cpuid, 0u);

    boothowto = AB_QUIET;
    cpu_attach(nullptr, "cpu1", 1);
    EXPECT_EQ(host::console_take(), ": disabled\n");
}

TEST_F(CpuAttach, BootCpuReadsItsIdAndIdentifies) {
    struct device* fake = reinterpret_cast<struct device*>(&cpu_info_store);
    cpu_info_store.ci_ctrl = 0x113f;
    // A count set before attaching shows that naming the counters does not zero them.
    cpu_info_store.ci_abt_evs[5].ev_count = 7;
    host::console_take();
    cpu_attach(fake, "cpu0", 0);
    // The host's table reports the board's ID.
    EXPECT_EQ(cpu_info_store.ci_arm_cpuid, 0x4401a102u);
    // The type is the ID with its low digit cleared and the revision is that digit: 0x4401a102
    // splits into 0x4401a100 and 2.
    EXPECT_EQ(cpu_info_store.ci_arm_cputype, 0x4401a100u);
    EXPECT_EQ(cpu_info_store.ci_arm_cpurev, 2u);
    EXPECT_EQ(cpu_info_store.ci_dev, fake);
    // The trap counters are named by abort type, grouped under the device,
    // and keep what they counted before.
    const struct cpu_info& ci = cpu_info_store;
    EXPECT_STREQ(ci.ci_abt_evs[5].ev_name, "translation abort (S)");
    EXPECT_STREQ(ci.ci_abt_evs[13].ev_name, "permission abort (S)");
    EXPECT_STREQ(ci.ci_abt_evs[14].ev_name, "external translation abort (L2)");
    EXPECT_STREQ(ci.ci_abt_evs[15].ev_name, "permission abort (P)");
    EXPECT_EQ(ci.ci_abt_evs[5].ev_count, 7u);
    EXPECT_STREQ(ci.ci_und_cp15_ev.ev_name, "undefined cp15 insn traps");
    EXPECT_STREQ(ci.ci_arm700bugcount.ev_name, "arm700swibug");
    for (const struct evcnt& ev : ci.ci_abt_evs) {
        EXPECT_STREQ(ev.ev_group, "cpu0");
        EXPECT_EQ(ev.ev_type, EVCNT_KIND_TRAP);
    }
    EXPECT_EQ(host::console_take(),
              ": SA-110 step K (SA-1 V4 core)\n"
              "cpu0: DC enabled IC enabled WB enabled EABT\n");
}

}  // namespace
