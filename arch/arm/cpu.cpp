// Processor identification: the table of known cores, the cache geometry
// of cores without a cache type register, the control-register options of
// the SA-110, and the cpu device's report.
//
// Plain C++ over the machine interfaces, so it is built for the host tests
// too.

#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/mainbus.h>

#include "lib/libkern/format.h"
#include "lib/libkern/libkern.h"
#include "sys/device.h"
#include "sys/evcnt.h"
#include "sys/systm.h"

// By its path: the host test build has no board headers of its own.
#include "arch/arm/include/machine/bootconfig.h"

// Until the machine-independent CPU layer declares it (cpufunc_standin.cpp).
void cpu_setmodel(const char* fmt, ...) __printflike(1, 2);

uint32_t cputype;
// Stays the empty string until identify_arm_cpu finds the core in cpuids; then it points at that
// row's architecture string, such as "4" for the SA-110. An unknown core leaves it empty.
const char* cpu_arch = "";
// The first-level cache, filled by cpu_cachetab_fill for cores listed in cachetab. While both line
// sizes are zero, identify_arm_cpu prints nothing about it.
struct arm_cache_info arm_pcache;
// The second-level cache, in the same form; it is reported as L2 once either line size is nonzero.
struct arm_cache_info arm_scache;
// The D-cache line size in bytes, set together with arm_pcache.
int arm_dcache_align;
// Line size less one, for masking an address to its place in a line: 32 gives 31. This works
// because the line sizes are powers of two.
int arm_dcache_align_mask;

// {ID, write policy, unified, D size, line, ways, I size, line, ways}.
// Cores with one unified cache list it as the D-cache and again as the
// I-cache.
const struct cachetab cachetab[] = {
    {0x41560300, CPU_CT_CTYPE_WT, 1, 4096, 16, 64, 4096, 16, 64},     // ARM3
    {0x41560600, CPU_CT_CTYPE_WT, 1, 4096, 16, 64, 4096, 16, 64},     // ARM600
    {0x41560610, CPU_CT_CTYPE_WT, 1, 4096, 16, 64, 4096, 16, 64},     // ARM610
    {0x41007000, CPU_CT_CTYPE_WT, 1, 8192, 32, 4, 8192, 32, 4},       // ARM700
    {0x41007100, CPU_CT_CTYPE_WT, 1, 8192, 32, 4, 8192, 32, 4},       // ARM710
    {0x41027100, CPU_CT_CTYPE_WT, 1, 4096, 16, 4, 4096, 16, 4},       // ARM7500
    {0x41047100, CPU_CT_CTYPE_WT, 1, 8192, 16, 4, 8192, 16, 4},       // ARM710a
    {0x41077100, CPU_CT_CTYPE_WT, 1, 4096, 16, 4, 4096, 16, 4},       // ARM7500FE
    {0x4401a100, CPU_CT_CTYPE_WB1, 0, 16384, 32, 32, 16384, 32, 32},  // SA-110
    {0x4401a110, CPU_CT_CTYPE_WB1, 0, 8192, 32, 32, 16384, 32, 32},   // SA-1100
    {0x6901b110, CPU_CT_CTYPE_WB1, 0, 8192, 32, 32, 16384, 32, 32},   // SA-1110
    {0x6901c120, CPU_CT_CTYPE_WB1, 0, 8192, 32, 32, 16384, 32, 32},   // IXP1200
    {0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Indexed directly by enum cpu_class, so the rows must stand in the order of the enum. The second
// string is the kernel option that identify_arm_cpu suggests for the class; null means there is
// none to suggest.
const struct cpu_classtab cpu_classes[] = {
    {"unknown", nullptr},
    {"ARM2", "CPU_ARM2"},
    {"ARM2as", "CPU_ARM250"},
    {"ARM3", "CPU_ARM3"},
    {"ARM6", "CPU_ARM6"},
    {"ARM7", "CPU_ARM7"},
    {"ARM7TDMI", "CPU_ARM7TDMI"},
    {"ARM8", "CPU_ARM8"},
    {"ARM9TDMI", nullptr},
    {"ARM9E-S", "CPU_ARM9E"},
    {"ARM9EJ-S", "CPU_ARM9E"},
    {"ARM10E", "CPU_ARM10"},
    {"ARM10EJ", "CPU_ARM10"},
    {"SA-1", "CPU_SA110"},
    {"XScale", "CPU_XSCALE_..."},
    {"ARM11J", "CPU_ARM11"},
    {"ARMv4", "CPU_ARMV4"},
    {"Cortex", "CPU_CORTEX"},
    {"Marvell", "CPU_PJ4B"},
};
// Catches a class added to the enum's end or a row lost here, but not two rows in the wrong order.
static_assert(sizeof cpu_classes / sizeof cpu_classes[0] == CPU_CLASS_PJ4B + 1);

// One name for each value of the ID's low four bits. All sixteen must be present, since
// identify_arm_cpu indexes the list with no further check.
#define GENERIC_STEPS                                                                           \
    {"rev 0", "rev 1", "rev 2", "rev 3", "rev 4", "rev 5", "rev 6", "rev 7", "rev 8", "rev 9", \
     "rev 10", "rev 11", "rev 12", "rev 13", "rev 14", "rev 15"}
// Revisions 1 to 4 of this core go by step letters, so ID 0x4401a103 is reported as "step S".
#define SA110_STEPS                                                                             \
    {"rev 0", "step J", "step K", "step S", "step T", "rev 5", "rev 6", "rev 7", "rev 8",       \
     "rev 9", "rev 10", "rev 11", "rev 12", "rev 13", "rev 14", "rev 15"}
// For names that end in the major revision: "Cortex-A8 r1" + "p2".
#define PATCH_STEPS                                                                             \
    {"*p0", "*p1", "*p2", "*p3", "*p4", "*p5", "*p6", "*p7", "*p8", "*p9", "*p10", "*p11",      \
     "*p12", "*p13", "*p14", "*p15"}

// Keys have their low four bits clear, because the lookup clears them in the ID before comparing;
// a key with a revision in it would never match. Cores whose major revision sits higher in the ID
// need a row for each, as with Cortex-A8 r1, r2 and r3. The zero key ends the search and must stay
// last.
const struct cpuidtab cpuids[] = {
    {0x41560200, CPU_CLASS_ARM2, "ARM2", GENERIC_STEPS, "2"},
    {0x41560250, CPU_CLASS_ARM2AS, "ARM250", GENERIC_STEPS, "2"},
    {0x41560300, CPU_CLASS_ARM3, "ARM3", GENERIC_STEPS, "2A"},
    {0x41560600, CPU_CLASS_ARM6, "ARM600", GENERIC_STEPS, "3"},
    {0x41560610, CPU_CLASS_ARM6, "ARM610", GENERIC_STEPS, "3"},
    {0x41560620, CPU_CLASS_ARM6, "ARM620", GENERIC_STEPS, "3"},
    {0x41007000, CPU_CLASS_ARM7, "ARM700", GENERIC_STEPS, "3"},
    {0x41007100, CPU_CLASS_ARM7, "ARM710", GENERIC_STEPS, "3"},
    {0x41027100, CPU_CLASS_ARM7, "ARM7500", GENERIC_STEPS, "3"},
    {0x41047100, CPU_CLASS_ARM7, "ARM710a", GENERIC_STEPS, "3"},
    {0x41077100, CPU_CLASS_ARM7, "ARM7500FE", GENERIC_STEPS, "3"},
    {0x41018100, CPU_CLASS_ARM8, "ARM810", GENERIC_STEPS, "4"},
    {0x4401a100, CPU_CLASS_SA1, "SA-110", SA110_STEPS, "4"},
    {0x4401a110, CPU_CLASS_SA1, "SA-1100", GENERIC_STEPS, "4"},
    {0x6901b110, CPU_CLASS_SA1, "SA-1110", GENERIC_STEPS, "4"},
    {0x66015260, CPU_CLASS_ARMV4, "FA526", GENERIC_STEPS, "4"},
    {0x6901c120, CPU_CLASS_SA1, "IXP1200", GENERIC_STEPS, "4"},
    {0x41807100, CPU_CLASS_ARM7TDMI, "ARM710T", GENERIC_STEPS, "4T"},
    {0x41807200, CPU_CLASS_ARM7TDMI, "ARM720T", GENERIC_STEPS, "4T"},
    {0x41807400, CPU_CLASS_ARM7TDMI, "ARM740T (8 KB cache)", GENERIC_STEPS, "4T"},
    {0x41817400, CPU_CLASS_ARM7TDMI, "ARM740T (4 KB cache)", GENERIC_STEPS, "4T"},
    {0x41129200, CPU_CLASS_ARM9TDMI, "ARM920T", GENERIC_STEPS, "4T"},
    {0x41029220, CPU_CLASS_ARM9TDMI, "ARM922T", GENERIC_STEPS, "4T"},
    {0x41029400, CPU_CLASS_ARM9TDMI, "ARM940T", GENERIC_STEPS, "4T"},
    {0x54029250, CPU_CLASS_ARM9TDMI, "TI ARM925T", GENERIC_STEPS, "4T"},
    {0x41049460, CPU_CLASS_ARM9ES, "ARM946E-S", GENERIC_STEPS, "5TE"},
    {0x41049660, CPU_CLASS_ARM9ES, "ARM966E-S", GENERIC_STEPS, "5TE"},
    {0x41069660, CPU_CLASS_ARM9ES, "ARM966E-S", GENERIC_STEPS, "5TE"},
    {0x56251310, CPU_CLASS_ARM9ES, "Sheeva 88SV131", GENERIC_STEPS, "5TE"},
    {0x56155710, CPU_CLASS_ARM9ES, "Sheeva 88FR571-vd", GENERIC_STEPS, "5TE"},
    {0x69052000, CPU_CLASS_XSCALE, "i80200", GENERIC_STEPS, "5TE"},
    {0x69052420, CPU_CLASS_XSCALE, "i80321 400MHz", GENERIC_STEPS, "5TE"},
    {0x69052c20, CPU_CLASS_XSCALE, "i80321 400MHz", GENERIC_STEPS, "5TE"},
    {0x69052430, CPU_CLASS_XSCALE, "i80321 600MHz", GENERIC_STEPS, "5TE"},
    {0x69052c30, CPU_CLASS_XSCALE, "i80321 600MHz", GENERIC_STEPS, "5TE"},
    {0x69052e20, CPU_CLASS_XSCALE, "i80219 400MHz", GENERIC_STEPS, "5TE"},
    {0x69052e30, CPU_CLASS_XSCALE, "i80219 600MHz", GENERIC_STEPS, "5TE"},
    {0x69054110, CPU_CLASS_XSCALE, "PXA27x", GENERIC_STEPS, "5TE"},
    {0x69052100, CPU_CLASS_XSCALE, "PXA250", GENERIC_STEPS, "5TE"},
    {0x69052900, CPU_CLASS_XSCALE, "PXA250", GENERIC_STEPS, "5TE"},
    {0x69052120, CPU_CLASS_XSCALE, "PXA210", GENERIC_STEPS, "5TE"},
    {0x69052920, CPU_CLASS_XSCALE, "PXA210", GENERIC_STEPS, "5TE"},
    {0x69052d20, CPU_CLASS_XSCALE, "PXA210", GENERIC_STEPS, "5TE"},
    {0x69052d00, CPU_CLASS_XSCALE, "PXA255/26x", GENERIC_STEPS, "5TE"},
    {0x690541c0, CPU_CLASS_XSCALE, "IXP425 533MHz", GENERIC_STEPS, "5TE"},
    {0x690541d0, CPU_CLASS_XSCALE, "IXP425 400MHz", GENERIC_STEPS, "5TE"},
    {0x690541f0, CPU_CLASS_XSCALE, "IXP425 266MHz", GENERIC_STEPS, "5TE"},
    {0x4115a200, CPU_CLASS_ARM10E, "ARM1020E", GENERIC_STEPS, "5TE"},
    {0x4114a220, CPU_CLASS_ARM10E, "ARM1022E-S", GENERIC_STEPS, "5TE"},
    {0x4106a260, CPU_CLASS_ARM10EJ, "ARM1026EJ-S", GENERIC_STEPS, "5TEJ"},
    {0x41069260, CPU_CLASS_ARM9EJS, "ARM926EJ-S", GENERIC_STEPS, "5TEJ"},
    {0x4107b360, CPU_CLASS_ARM11J, "ARM1136J-S r0", PATCH_STEPS, "6J"},
    {0x4117b360, CPU_CLASS_ARM11J, "ARM1136J-S r1", PATCH_STEPS, "6J"},
    {0x410fb760, CPU_CLASS_ARM11J, "ARM1176JZ-S r0", PATCH_STEPS, "6ZK"},
    {0x410fb020, CPU_CLASS_ARM11J, "ARM11 MPCore", GENERIC_STEPS, "6K"},
    {0x410fc050, CPU_CLASS_CORTEX, "Cortex-A5 r0", PATCH_STEPS, "7A"},
    {0x410fc070, CPU_CLASS_CORTEX, "Cortex-A7 r0", PATCH_STEPS, "7A"},
    {0x411fc080, CPU_CLASS_CORTEX, "Cortex-A8 r1", PATCH_STEPS, "7A"},
    {0x412fc080, CPU_CLASS_CORTEX, "Cortex-A8 r2", PATCH_STEPS, "7A"},
    {0x413fc080, CPU_CLASS_CORTEX, "Cortex-A8 r3", PATCH_STEPS, "7A"},
    {0x412fc090, CPU_CLASS_CORTEX, "Cortex-A9 r2", PATCH_STEPS, "7A"},
    {0x413fc090, CPU_CLASS_CORTEX, "Cortex-A9 r3", PATCH_STEPS, "7A"},
    {0x414fc090, CPU_CLASS_CORTEX, "Cortex-A9 r4", PATCH_STEPS, "7A"},
    {0x412fc0f0, CPU_CLASS_CORTEX, "Cortex-A15 r2", PATCH_STEPS, "7A"},
    {0x413fc0f0, CPU_CLASS_CORTEX, "Cortex-A15 r3", PATCH_STEPS, "7A"},
    {0x560f5810, CPU_CLASS_PJ4B, "Sheeva 88SV581x", GENERIC_STEPS, "7A"},
    {0x561f5810, CPU_CLASS_PJ4B, "Sheeva 88SV581x", GENERIC_STEPS, "7A"},
    {0x562f5810, CPU_CLASS_PJ4B, "Sheeva 88SV581x", GENERIC_STEPS, "7A"},
    {0x563f5810, CPU_CLASS_PJ4B, "Sheeva 88SV581x", GENERIC_STEPS, "7A"},
    {0x560f5840, CPU_CLASS_PJ4B, "Sheeva 88SV584x", GENERIC_STEPS, "7A"},
    {0x561f5840, CPU_CLASS_PJ4B, "Sheeva 88SV584x", GENERIC_STEPS, "7A"},
    {0x562f5840, CPU_CLASS_PJ4B, "Sheeva 88SV584x", GENERIC_STEPS, "7A"},
    {0, CPU_CLASS_NONE, nullptr, {}, nullptr},
};
// The 72 cores and the end row; adding a core means raising the number.
static_assert(sizeof cpuids / sizeof cpuids[0] == 72 + 1);

namespace {

// Write-policy names: the policy is a 4-bit field.
constexpr const char* kWtNames[16] = {
    "write-through",           "write-back",           "write-back",
    "**unknown 3**",           "**unknown 4**",        "write-back-locking",
    "write-back-locking-A",    "write-back-locking-B", "**unknown 8**",
    "**unknown 9**",           "**unknown 10**",       "**unknown 11**",
    "**unknown 12**",          "write-back-locking-line", "write-back-locking-C",
    "write-back-locking-D",
};

// The control register the kernel runs with unless boot options say
// otherwise: MMU, alignment faults, D-cache, write buffer, 32-bit
// exception and data modes, system protection, I-cache.
constexpr u_int kCtrlDefault = 0x113f;
// Clear in the default value: 0x113f with it set becomes 0x313f.
constexpr u_int kCtrlHighVectors = 0x2000;

}  // namespace

// The mask keeps the index inside the table whatever the caller passes: 0x15 is looked up as 5,
// "write-back-locking".
const char* cpu_wtname(u_int policy) { return kWtNames[policy & 0xf]; }

// Rows are applied from top to bottom, so a later option overrides an earlier one on the bits they
// share. With cpu.cache=0 and sa110.icache=1, 0x113f first becomes 0x013b and then 0x113b: I-cache
// on, D-cache off. The "no" rows swap the two operations, so cpu.nocache=1 does the same as
// cpu.cache=0.
const struct cpu_option sa110_options[] = {
    {"cpu.cache", CPUOPT_BIC, CPUOPT_OR, 0x1004},
    {"cpu.nocache", CPUOPT_OR, CPUOPT_BIC, 0x1004},
    {"sa110.cache", CPUOPT_BIC, CPUOPT_OR, 0x1004},
    {"sa110.icache", CPUOPT_BIC, CPUOPT_OR, 0x1000},
    {"sa110.dcache", CPUOPT_BIC, CPUOPT_OR, 0x4},
    {"cpu.writebuf", CPUOPT_BIC, CPUOPT_OR, 0x8},
    {"cpu.nowritebuf", CPUOPT_OR, CPUOPT_BIC, 0x8},
    {"sa110.writebuf", CPUOPT_BIC, CPUOPT_OR, 0x8},
    {nullptr, CPUOPT_IGN, CPUOPT_IGN, 0},
};

// Only computes the value; loading it into the control register is left to the caller. A null args
// gives the default, still subject to vectors_high.
u_int sa110_control_value(char* args, bool vectors_high) {
    u_int ctrl = kCtrlDefault;
    if (args != nullptr) {
        for (const struct cpu_option* o = sa110_options; o->co_name != nullptr; ++o) {
            int value;
            // An option that is absent must leave the bits alone, which is not the same as one
            // given as false: that one runs its false operation.
            if (!get_bootconf_option(args, o->co_name, BOOTOPT_TYPE_BOOLEAN, &value)) continue;
            switch (value ? o->co_trueop : o->co_falseop) {
            case CPUOPT_OR: ctrl |= o->co_value; break;
            case CPUOPT_BIC: ctrl &= ~o->co_value; break;
            default: break;
            }
        }
    }
    // No row of sa110_options covers this bit, so the caller's argument alone decides it.
    if (vectors_high) ctrl |= kCtrlHighVectors;
    return ctrl;
}

// Compares the whole value, so the caller must pass the ID with its revision bits cleared:
// 0x4401a100 is found, 0x4401a104 is not. When nothing matches, including for type 0, it returns
// false and leaves the globals as they were.
bool cpu_cachetab_fill(uint32_t type) {
    for (const struct cachetab* ct = cachetab; ct->ct_cpuid != 0; ++ct) {
        if (ct->ct_cpuid != type) continue;
        // Clearing first also zeroes the fields the table has no column for, such as icache_type
        // and dcache_type, so print_cache_info shows these caches as VIVT.
        arm_pcache = {};
        arm_pcache.cache_type = ct->ct_pcache_type;
        arm_pcache.cache_unified = ct->ct_pcache_unified != 0;
        arm_pcache.dcache_size = ct->ct_pdcache_size;
        arm_pcache.dcache_line_size = ct->ct_pdcache_line_size;
        arm_pcache.dcache_ways = ct->ct_pdcache_ways;
        arm_pcache.icache_size = ct->ct_picache_size;
        arm_pcache.icache_line_size = ct->ct_picache_line_size;
        arm_pcache.icache_ways = ct->ct_picache_ways;
        // Kept in step with arm_pcache here, so the size and the mask always come from the same
        // row.
        arm_dcache_align = static_cast<int>(ct->ct_pdcache_line_size);
        arm_dcache_align_mask = arm_dcache_align - 1;
        return true;
    }
    return false;
}

// Returns nonzero for a match. The locator is both input and output: the wildcard -1 is replaced
// by the number actually chosen.
int cpu_mainbus_match(int* cpu_locator) {
    const int n = *cpu_locator;
    if (n == -1) {
        // ci_dev doubles as the mark that the one CPU is taken; cpu_attach sets it.
        if (cpu_info_store.ci_dev != nullptr) return 0;
        *cpu_locator = 0;
        return 1;
    }
    // An explicit 0 matches once only, like the wildcard.
    if (n == 0) return cpu_info_store.ci_dev == nullptr;
    // A positive number names a CPU this kernel does not have.
    return n < 0;
}

// Units other than 0 are reported as disabled and return before cpu_info_store is touched, so the
// running CPU's record keeps its values. For unit 0 the ID must be stored before identify_arm_cpu,
// which reads it from the record.
void cpu_attach(struct device* dv, const char* dvname, int id) {
    if (id != 0) {
        aprint_naive(": disabled\n");
        aprint_normal(": disabled (uniprocessor kernel)\n");
        return;
    }
    struct cpu_info* ci = &cpu_info_store;
    // Split into type and revision: 0x4401a104 gives type 0x4401a100 and revision 4.
    ci->ci_arm_cpuid = cpu_id();
    ci->ci_arm_cputype = ci->ci_arm_cpuid & ~0xfu;
    ci->ci_arm_cpurev = ci->ci_arm_cpuid & 0xfu;
    // From here on cpu_mainbus_match refuses both 0 and the wildcard.
    ci->ci_dev = dv;

    // Counts kept: the traps before attachment were counted already.
    static const char* const kAbortNames[16] = {
        "vector abort",
        "alignment abort (0)",
        "terminal abort",
        "alignment abort (1)",
        "external linefetch abort (S)",
        "translation abort (S)",
        "external linefetch abort (P)",
        "translation abort (P)",
        "external non-linefetch abort (S)",
        "domain abort (S)",
        "external non-linefetch abort (P)",
        "domain abort (P)",
        "external translation abort (L1)",
        "permission abort (S)",
        "external translation abort (L2)",
        "permission abort (P)",
    };
    evcnt_attach_dynamic_nozero(&ci->ci_arm700bugcount, EVCNT_KIND_TRAP, nullptr, dvname,
                                "arm700swibug");
    // The counter's index is also the name's index, so the order of kAbortNames decides which
    // label a count appears under.
    for (int i = 0; i < 16; ++i)
        evcnt_attach_dynamic_nozero(&ci->ci_abt_evs[i], EVCNT_KIND_TRAP, nullptr, dvname,
                                    kAbortNames[i]);
    evcnt_attach_dynamic_nozero(&ci->ci_und_ev, EVCNT_KIND_TRAP, nullptr, dvname,
                                "undefined insn traps");
    evcnt_attach_dynamic_nozero(&ci->ci_und_cp15_ev, EVCNT_KIND_TRAP, nullptr, dvname,
                                "undefined cp15 insn traps");

    identify_arm_cpu(dvname, ci);
    // The VFP probe (which finds none on this core) comes with its code.
}

// A unified cache gets one line, a split one gets two, with the write policy on the data line
// only. An SA-110 at level 1 prints "16KB/32B 32-way L1 VIVT Instruction cache" after the device
// name, then its data cache.
void print_cache_info(const char* dvname, const struct arm_cache_info* info, u_int level) {
    // First letter of the pair: indexed by physical or virtual address. The second, below, says
    // the same of the tags.
    const char it = (info->icache_type & CACHE_PHYS_INDEXED) ? 'P' : 'V';
    const char tt = (info->icache_type & CACHE_PHYS_TAGGED) ? 'P' : 'V';
    const char id = (info->dcache_type & CACHE_PHYS_INDEXED) ? 'P' : 'V';
    const char td = (info->dcache_type & CACHE_PHYS_TAGGED) ? 'P' : 'V';
    const char* wt = cpu_wtname(info->cache_type);
    // Only the D-side fields are read for a unified cache, so whoever fills the record must put
    // the geometry there.
    if (info->cache_unified) {
        aprint_normal("%s: %dKB/%dB %d-way %s L%u %cI%cT Unified cache\n", dvname,
                      info->dcache_size / 1024, info->dcache_line_size, info->dcache_ways, wt,
                      level, id, td);
        return;
    }
    aprint_normal("%s: %dKB/%dB %d-way L%u %cI%cT Instruction cache\n", dvname,
                  info->icache_size / 1024, info->icache_line_size, info->icache_ways, level, it,
                  tt);
    aprint_normal("%s: %dKB/%dB %d-way %s L%u %cI%cT Data cache\n", dvname,
                  info->dcache_size / 1024, info->dcache_line_size, info->dcache_ways, wt, level,
                  id, td);
}

// Finds the core by its ID, then prints the model, the control-register state, the caches and, for
// classes other than SA-1, a support notice. The ID, clock rate and control value are taken from
// ci, not read from the hardware, so they must be stored beforehand.
void identify_arm_cpu(const char* dvname, struct cpu_info* ci) {
    const uint32_t id = ci->ci_arm_cpuid;
    // Returns before cpu_arch or the system model is set.
    if (id == 0) {
        aprint_error("Processor failed probe - no CPU ID\n");
        return;
    }

    // The end row's zero key stops the scan, so e always points at a valid row. An ID of 1 to 15
    // masks to zero and also ends there, as an unknown CPU.
    const struct cpuidtab* e = cpuids;
    while (e->cpuid != 0 && e->cpuid != (id & ~0xfu)) ++e;

    char model[128];
    // Stays in force for an unknown core and steers the later checks on cls.
    enum cpu_class cls = CPU_CLASS_NONE;
    if (e->cpuid != 0) {
        cls = e->cpu_class;
        cpu_arch = e->cpu_arch;
        // The low four bits choose the stepping, so the index cannot pass the sixteen entries.
        const char* step = e->cpu_steppings[id & 0xf];
        // A leading star means the text joins the name without a space, and the star itself is
        // skipped. ID 0x413fc082 becomes "Cortex-A8 r3p2 (Cortex V7A core)", while 0x4401a104
        // becomes "SA-110 step T (SA-1 V4 core)".
        const bool joined = step[0] == '*';
        kern::snprintf(model, sizeof model, "%s%s%s (%s V%s core)", e->cpu_name,
                       joined ? "" : " ", joined ? step + 1 : step,
                       cpu_classes[cls].class_name, e->cpu_arch);
    } else {
        // Shows the full ID, revision included, so a new row can be made from the message.
        kern::snprintf(model, sizeof model, "unknown CPU (ID = 0x%x)", (u_int)id);
    }
    // Only the CPU numbered 0 names the system's model.
    if (ci->ci_cpuid == 0) cpu_setmodel("%s", model);

    // Zero means the rate is not known, and the line is printed without it.
    const uint64_t freq = ci->ci_data.cpu_cc_freq;
    if (freq != 0) {
        // Three digits: "200 MHz".
        char rate[8];
        // The buffer size sets the scale: "200 MHz" is seven characters and the terminator, which
        // fills the eight bytes exactly.
        humanize_number(rate, sizeof rate, freq, "Hz", 1000);
        aprint_naive(": %s %s\n", rate, model);
        aprint_normal(": %s %s\n", rate, model);
    } else {
        aprint_naive(": %s\n", model);
        aprint_normal(": %s\n", model);
    }

    // For the SA-110 default 0x113f the line reads "DC enabled IC enabled WB enabled EABT": bits
    // 0x4, 0x1000 and 0x8 are set, 0x40 and 0x800 are clear.
    const u_int ctrl = ci->ci_ctrl;
    aprint_normal("%s:", dvname);
    // Relies on the order of enum cpu_class. ARM6 to ARM8 have one combined cache under a single
    // bit, and ARM9TDMI onward are reported with separate bits. Earlier and unknown classes print
    // no cache state.
    if (cls >= CPU_CLASS_ARM6 && cls <= CPU_CLASS_ARM8)
        aprint_normal("%s", (ctrl & 0x4) ? " IDC enabled" : " IDC disabled");
    else if (cls >= CPU_CLASS_ARM9TDMI) {
        aprint_normal("%s", (ctrl & 0x4) ? " DC enabled" : " DC disabled");
        aprint_normal("%s", (ctrl & 0x1000) ? " IC enabled" : " IC disabled");
    }
    aprint_normal("%s", (ctrl & 0x8) ? " WB enabled" : " WB disabled");
    aprint_normal("%s", (ctrl & 0x40) ? " LABT" : " EABT");
    if (ctrl & 0x800) aprint_normal(" branch prediction enabled");
    aprint_normal("\n");

    // One nonzero line size is enough, so a record with only one side filled is still printed.
    if (arm_pcache.icache_line_size != 0 || arm_pcache.dcache_line_size != 0)
        print_cache_info(dvname, &arm_pcache, 1);
    if (arm_scache.icache_line_size != 0 || arm_scache.dcache_line_size != 0)
        print_cache_info(dvname, &arm_scache, 2);

    // Every class but SA-1 gets a notice, and attachment goes on regardless.
    if (cls != CPU_CLASS_SA1) {
        const char* option = cpu_classes[cls].class_option;
        // Classes without an option, ARM9TDMI and unknown cores among them, get the general
        // message instead.
        if (option != nullptr) {
            aprint_normal("This kernel does not fully support this CPU.\n");
            aprint_normal("Recompile with \"options %s\" to correct this.\n", option);
        } else {
            aprint_normal("%s does not fully support this CPU.\n", "Sorvik");
        }
    }
}

// ---- The cpu device on the main bus.

namespace {

// Passes the address of mba_core, not a copy, so that a wildcard replaced by 0 is written back
// into the bus's attach arguments. cpu_mainbus_attach tests that same field for 0.
int cpu_mainbus_match_ca(device_t, struct cfdata*, void* aux) {
    return cpu_mainbus_match(&static_cast<struct mainbus_attach_args*>(aux)->mba_core);
}

// The private data is set before cpu_attach runs. A unit other than 0 gets no private data,
// because cpu_info_store describes unit 0 alone.
void cpu_mainbus_attach(device_t, device_t self, void* aux) {
    const auto* mba = static_cast<const struct mainbus_attach_args*>(aux);
    // The CPU's record is the device's private data.
    if (mba->mba_core == 0) self->dv_private = &cpu_info_store;
    cpu_attach(self, device_xname(self), mba->mba_core);
}

}  // namespace

// Gives autoconfiguration the match and attach functions; the null entries at the end are
// callbacks this driver does not provide.
struct cfattach cpu_mainbus_ca = {
    "cpu_mainbus", {}, 0, DEVF_PRIV_ALLOC, cpu_mainbus_match_ca, cpu_mainbus_attach, nullptr, nullptr, nullptr,
    nullptr,
};
