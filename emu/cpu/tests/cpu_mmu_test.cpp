// The MMU: table walks, domains and access permissions with the FSR/FAR
// values of every fault, alignment checking, user-permission transfers,
// TLB maintenance, external aborts, and the coprocessor 15 registers.
#include "cpu/tests/cpu_fixture.h"

namespace emu::test {
namespace {

using namespace enc;

// Builds page tables in test RAM, turns the MMU on and checks what loads, stores and fetches do
// through them. MmuTest maps the low 8 MiB for its own code and supplies access(), which runs one
// transfer in a chosen mode and turns the outcome into an FSR value. The tests edit descriptors
// through pt and call access(); Tlb adds marker data and a runner for cp15 writes, because an
// edited descriptor takes effect only after the cached translation is flushed. The tests at the
// end use the plain CpuTest fixture for the cp15 registers and the debug accessors.
constexpr uint32_t kVa = 0x10000000;  // test mappings live from here up
// Lies in the RAM that SetUp maps, clear of the first-level table at 0x4000 and the code at kCode.
// Tests carve several tables from it: a coarse table takes 1 KiB and a fine one 4 KiB, each
// aligned to its size.
constexpr uint32_t kL2 = 0x00100000;  // second-level tables
constexpr uint32_t kPa = 0x00200000;  // target memory

class MmuTest : public CpuTest {
protected:
    // The base SetUp puts self branches in the vectors, so that after an abort the pc rests at
    // 0x10 where access() looks for it.
    void SetUp() override {
        CpuTest::SetUp();
        // Code, vectors and tables: user read/write so user-mode code runs.
        for (uint32_t mb = 0; mb < 8; ++mb) pt.section(mb << 20, mb << 20, 3);
        // Comes after the sections are written, since the next fetch already goes through the
        // table.
        on(0);
    }
    // Switches the MMU on with the tables as they stand, unlike enable_mmu, which rewrites the
    // first 16 entries. The default dacr puts 01 in each of the 16 domain fields, so the access
    // permissions are checked in all of them.
    void on(uint32_t extra_control, uint32_t dacr = 0x55555555) {
        Cp15State s = cpu.cp15();
        s.control = cp15::M | extra_control;
        s.ttb = pt.ttb;
        s.dacr = dacr;
        cpu.set_cp15(s);
    }
    // Runs a cp15 c8 write from 0x9000, which leaves the program at kCode alone but moves the pc.
    // The core must be in a privileged mode, or the write would trap as undefined.
    void flush_tlb() {
        put(0x9000, {mcr(8, 7, 0, 0), kSelf});
        cpu.set_pc(0x9000);
        cpu.run(clock.now() + 10);
    }
    // One load (or store) of r1 in the given mode.  Returns the FSR, or 0
    // when the access completed.
    uint32_t access(uint32_t va, bool write, Mode m, uint32_t insn = 0) {
        // Clears the FSR and FAR and keeps the rest, so that what is read afterwards comes from
        // this access and not an earlier fault.
        cpu.set_cp15({cpu.cp15().control, cpu.cp15().ttb, cpu.cp15().dacr, 0, 0});
        set_mode(m, 0);
        cpu.set_reg(0, 0x600df00d);
        cpu.set_reg(1, va);
        // A given `insn` replaces the default transfer, and `write` then has no effect. Such an
        // instruction must address memory through r1 without an offset, because the FAR is
        // compared with `va` below.
        uint32_t end = run_prog({insn ? insn : write ? str(0, 1) : ldr(0, 1)}, 100);
        // On success the pc rests on the branch that run_prog adds after the program.
        if (cpu.pc() == end) return 0;
        EXPECT_EQ(cpu.pc(), 0x10u) << "expected a data abort";
        EXPECT_EQ(mode(), Mode::Abt);
        // A data abort saves the address of the faulting instruction plus 8, which shows that the
        // transfer itself faulted and not something after it.
        EXPECT_EQ(cpu.reg(14), kCode + 8);
        EXPECT_EQ(cpu.cp15().far, va);
        return cpu.cp15().fsr;
    }
};

// Maps one MiB per kind and checks the translation by debug_translate and by real loads. In the
// tiny case va offset 0x305678 lies in the 1 KiB page at 0x305400, so offset 0x278 is added to the
// page's physical base.
TEST_F(MmuTest, WalksEveryMappingKind) {
    struct Case {
        const char* name;
        uint32_t va, pa;
    } cases[] = {
        {"section", kVa + 0x12344, kPa + 0x12344},
        {"small", kVa + 0x100000 + 0x3ab8, kPa + 0x100000 + 0x0ab8},
        {"large", kVa + 0x200000 + 0x1ab8c, kPa + 0x200000 + 0x1ab8c},
        {"tiny", kVa + 0x300000 + 0x5678, kPa + 0x300000 + 0x00278},
        {"small_in_fine", kVa + 0x300000 + 0x9234, kPa + 0x380000 + 0x0234},
    };
    pt.section(kVa, kPa, 3);
    pt.coarse(kVa + 0x100000, kL2);
    pt.small(kL2, kVa + 0x100000 + 0x3000, kPa + 0x100000, PageTables::all(3));
    pt.coarse(kVa + 0x200000, kL2 + 0x400);
    pt.large(kL2 + 0x400, kVa + 0x210000, kPa + 0x210000, PageTables::all(3));
    pt.fine(kVa + 0x300000, kL2 + 0x1000);
    pt.tiny(kL2 + 0x1000, kVa + 0x305400, kPa + 0x300000, 3);
    // Entries of a fine table cover 1 KiB each, so the 4 KiB page is repeated in four neighbouring
    // entries, whichever of them a given address selects.
    for (unsigned i = 0; i < 4; ++i)  // a small page fills four fine entries
        bus.set_word(kL2 + 0x1000 + (((kVa + 0x309000) >> 10) & 0x3ff) * 4 + 4 * i, (kPa + 0x380000) | 0xff0 | 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t pa = 0;
        ASSERT_TRUE(cpu.debug_translate(c.va, pa));
        EXPECT_EQ(pa, c.pa);
        // Stores a value made from the physical address, so a load that reached the wrong page
        // returns a different word.
        bus.set_word(c.pa & ~3u, 0xc0de0000 | (c.pa & 0xfffc));
        // Twice: once through the walk, once through the TLBs.
        for (int pass = 0; pass < 2; ++pass) {
            EXPECT_EQ(access(c.va & ~3u, false, Mode::Svc), 0u);
            EXPECT_EQ(cpu.reg(0), 0xc0de0000 | (c.pa & 0xfffc));
        }
    }
}

// One row of the permission table: how the page is mapped, who accesses it and the FSR expected.
// The mapping is always in domain 5.
struct FaultCase {
    const char* name;
    unsigned ap;      // section AP (or all four page APs)
    bool page;        // small page instead of a section
    uint32_t control; // S and R bits
    // Two-bit field: 0 is no access, 1 is client with permissions checked, 2 is reserved and 3 is
    // manager with permissions skipped.
    unsigned dacr2;   // access value of domain 5
    Mode mode;
    bool write;
    uint32_t fsr;     // 0: allowed
};

class Permissions : public MmuTest, public ::testing::WithParamInterface<FaultCase> {};

// Maps kVa as a section or a small page, sets the control bits and the domain, then makes one
// access at offset 0x5124, inside the mapped page in both layouts.
TEST_P(Permissions, FaultStatusAndAddress) {
    const FaultCase& t = GetParam();
    // Different from 0, so that the domain number in the FSR is really tested; a missing one would
    // read as 0.
    constexpr unsigned kDom = 5;
    if (t.page) {
        pt.coarse(kVa, kL2, kDom);
        pt.small(kL2, kVa + 0x5000, kPa, PageTables::all(t.ap));
    } else {
        pt.section(kVa, kPa, t.ap, kDom);
    }
    // Domain 0 stays client because the code and vectors are in it. Domain 5 has bits 11:10, hence
    // the shift by 10.
    on(t.control, 0x1 | t.dacr2 << (2 * kDom));
    EXPECT_EQ(access(kVa + 0x5124, t.write, t.mode), t.fsr);
}

constexpr uint32_t S = cp15::S, R = cp15::R;
// The low four bits of the FSR are the fault status and the next four the domain: 13 | 5 << 4 is
// 0x5d for a section permission fault, and 15 gives 0x5f for a page.
constexpr uint32_t kSecPerm = 13 | 5 << 4, kPagePerm = 15 | 5 << 4;
// Domain faults have their own codes, 9 for sections and 11 for pages, so a domain refusal cannot
// pass as a permission fault.
constexpr uint32_t kSecDom = 9 | 5 << 4, kPageDom = 11 | 5 << 4;

// With AP 0 the outcome depends on the two control bits: with neither nobody gets in, S lets
// privileged code read, R lets both modes read, and the pair is expected to act as S alone. The
// other AP values open up step by step: kernel only, user read-only, user read and write. Reserved
// domain value 2 is expected to fault like no access. The page rows repeat the main cases to check
// the separate fault codes.
const FaultCase kFaultCases[] = {
    {"ap0_no_access_svc", 0, false, 0, 1, Mode::Svc, false, kSecPerm},
    {"ap0_s_svc_read", 0, false, S, 1, Mode::Svc, false, 0},
    {"ap0_s_svc_write", 0, false, S, 1, Mode::Svc, true, kSecPerm},
    {"ap0_s_usr_read", 0, false, S, 1, Mode::Usr, false, kSecPerm},
    {"ap0_r_usr_read", 0, false, R, 1, Mode::Usr, false, 0},
    {"ap0_r_usr_write", 0, false, R, 1, Mode::Usr, true, kSecPerm},
    {"ap0_r_svc_write", 0, false, R, 1, Mode::Svc, true, kSecPerm},
    {"ap0_sr_acts_as_s_usr", 0, false, S | R, 1, Mode::Usr, false, kSecPerm},
    {"ap0_sr_acts_as_s_svc", 0, false, S | R, 1, Mode::Svc, false, 0},
    {"ap1_svc_write", 1, false, S, 1, Mode::Svc, true, 0},
    {"ap1_usr_read", 1, false, S, 1, Mode::Usr, false, kSecPerm},
    {"ap2_usr_read", 2, false, S, 1, Mode::Usr, false, 0},
    {"ap2_usr_write", 2, false, S, 1, Mode::Usr, true, kSecPerm},
    {"ap2_svc_write", 2, false, S, 1, Mode::Svc, true, 0},
    {"ap3_usr_write", 3, false, S, 1, Mode::Usr, true, 0},
    {"domain_no_access", 3, false, S, 0, Mode::Svc, false, kSecDom},
    {"domain_reserved", 3, false, S, 2, Mode::Svc, false, kSecDom},
    {"domain_manager_skips_ap", 0, false, 0, 3, Mode::Usr, true, 0},
    {"page_ap1_usr_read", 1, true, S, 1, Mode::Usr, false, kPagePerm},
    {"page_ap2_usr_write", 2, true, S, 1, Mode::Usr, true, kPagePerm},
    {"page_ap0_s_svc_write", 0, true, S, 1, Mode::Svc, true, kPagePerm},
    {"page_ap3_usr_write", 3, true, S, 1, Mode::Usr, true, 0},
    {"page_domain_no_access", 3, true, S, 0, Mode::Usr, false, kPageDom},
    {"page_domain_manager", 0, true, 0, 3, Mode::Usr, true, 0},
};

INSTANTIATE_TEST_SUITE_P(Cpu, Permissions, ::testing::ValuesIn(kFaultCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Checks both levels of translation fault. The status is 5 when the first-level entry is empty and
// 7 when the second-level one is.
TEST_F(MmuTest, TranslationFaults) {
    pt.l1(kVa, 0);                          // no first-level entry
    pt.coarse(kVa + 0x100000, kL2, 6);      // second level: empty and dormant entries
    bus.set_word(kL2 + 4 * 1, 0);
    // Bits 1:0 alone decide whether an entry is valid, so this one must fault in spite of its
    // address and permission bits.
    bus.set_word(kL2 + 4 * 2, (kPa & ~0xfffu) | 0xff0);  // kept bits, type 00
    pt.coarse(kVa + 0x200000, kL2 + 0x400, 6);
    bus.set_word(kL2 + 0x400, kPa | 0x30 | 3);             // tiny entry in a coarse table
    on(cp15::S);
    // No domain is expected here: an empty first-level entry gives none, so the FSR is plain 5.
    EXPECT_EQ(access(kVa + 0x40, false, Mode::Svc), 5u);
    // Address bits 19:12 select entry 1. The first-level descriptor was valid and supplies domain
    // 6, so the FSR is 0x67.
    EXPECT_EQ(access(kVa + 0x101040, false, Mode::Svc), 7u | 6 << 4);
    EXPECT_EQ(access(kVa + 0x102040, true, Mode::Usr), 7u | 6 << 4);
    EXPECT_EQ(access(kVa + 0x200040, false, Mode::Svc), 7u | 6 << 4);
    // A translation fault wins over a no-access domain.
    on(cp15::S, 0x1);
    EXPECT_EQ(access(kVa + 0x101040, false, Mode::Svc), 7u | 6 << 4);
}

// The four permission pairs of a page cover a quarter of it each: 1 KiB of a small page, chosen by
// va bits 11:10, and 16 KiB of a large one.
TEST_F(MmuTest, SubpagePermissions) {
    pt.coarse(kVa, kL2, 2);
    // Small page: subpage 0 user read/write, 1 kernel only, 2 user read-only.
    pt.small(kL2, kVa, kPa, 3 | 1 << 2 | 2 << 4 | 3 << 6);
    // Large page: the AP is chosen by va bits 15:14.
    pt.large(kL2, kVa + 0x10000, kPa + 0x10000, 3 | 1 << 2 | 3 << 4 | 3 << 6);
    on(cp15::S);
    EXPECT_EQ(access(kVa + 0x000, true, Mode::Usr), 0u);
    // Offset 0x400 is subpage 1, kernel only, so the user read fails with 0x2f, page permission in
    // domain 2. The same address accepts a supervisor write on the next line.
    EXPECT_EQ(access(kVa + 0x400, false, Mode::Usr), 15u | 2 << 4);
    EXPECT_EQ(access(kVa + 0x400, true, Mode::Svc), 0u);
    EXPECT_EQ(access(kVa + 0x800, false, Mode::Usr), 0u);
    EXPECT_EQ(access(kVa + 0x800, true, Mode::Usr), 15u | 2 << 4);
    EXPECT_EQ(access(kVa + 0xc00, true, Mode::Usr), 0u);
    // Still in the first 16 KiB of the large page. The next two accesses take the first and the
    // last word of the second quarter, the one closed to user mode.
    EXPECT_EQ(access(kVa + 0x13000, true, Mode::Usr), 0u);
    EXPECT_EQ(access(kVa + 0x14000, true, Mode::Usr), 15u | 2 << 4);
    EXPECT_EQ(access(kVa + 0x17ffc, false, Mode::Usr), 15u | 2 << 4);
    EXPECT_EQ(access(kVa + 0x18000, true, Mode::Usr), 0u);
}

// A permission granted to one mode, subpage or direction must not be reused for another just
// because the page was reached before.
TEST_F(MmuTest, FastPathKeepsPermissionsApart) {
    // Each program first makes an allowed access that fills the host fast
    // path for the page, then one that must still fault.
    struct Case {
        const char* name;
        Mode mode;
        std::vector<uint32_t> prog;  // r1, r3: addresses; the second access faults
        uint32_t fsr, far;
    } cases[] = {
        {"priv_fill_then_ldrt", Mode::Svc, {ldr(0, 1), mem(true, false, 2, 1, 0, false, true)}, 13, kVa},
        {"priv_fill_then_user_mode", Mode::Svc, {ldr(0, 1), msr(false, 1, 4), ldr(0, 1)}, 13, kVa},
        {"subpage_allowed_then_denied", Mode::Usr, {ldr(0, 3), ldr(0, 5)}, 15 | 2 << 4, kVa + 0x100400},
        {"read_fill_then_write", Mode::Usr, {ldr(0, 6), str(0, 6)}, 15 | 2 << 4, kVa + 0x101000},
    };
    pt.section(kVa, kPa, 1);  // kernel only
    pt.coarse(kVa + 0x100000, kL2, 2);
    pt.small(kL2, kVa + 0x100000, kPa, 3 | 1 << 2 | 3 << 4 | 3 << 6);  // subpage 1 kernel only
    pt.small(kL2, kVa + 0x101000, kPa, PageTables::all(2));            // user read-only
    on(cp15::S);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed on each pass, as the case before ended in abort mode.
        set_mode(c.mode, 0);
        cpu.set_reg(1, kVa);
        cpu.set_reg(3, kVa + 0x100000);
        cpu.set_reg(4, uint32_t(Mode::Usr));
        cpu.set_reg(5, kVa + 0x100400);
        cpu.set_reg(6, kVa + 0x101000);
        uint32_t last = kCode + 4 * uint32_t(c.prog.size() - 1);
        // The programs are vectors, which run_prog does not take, so its steps are repeated here:
        // write the words, add the final branch, invalidate and set the pc.
        for (size_t i = 0; i < c.prog.size(); ++i) bus.set_word(kCode + 4 * uint32_t(i), c.prog[i]);
        bus.set_word(last + 4, kSelf);
        // The cases share the same addresses, and bus.set_word alone does not tell the core that
        // the code changed.
        cpu.invalidate_phys(kCode, 0x40);
        cpu.set_pc(kCode);
        cpu.run(clock.now() + 20);
        EXPECT_EQ(cpu.pc(), 0x10u);
        // Shows that the first access passed. With two instructions the expected lr is kCode + 12,
        // while a fault in the first would give kCode + 8.
        EXPECT_EQ(cpu.reg(14), last + 8);
        EXPECT_EQ(cpu.cp15().fsr, c.fsr);
        EXPECT_EQ(cpu.cp15().far, c.far);
    }
}

TEST_F(MmuTest, UserPermissionTransfersFromSvc) {
    // Both mappings lead to the same physical memory, so the permissions are the only difference
    // between them.
    pt.section(kVa, kPa, 1);               // kernel only
    pt.section(kVa + 0x100000, kPa, 2);    // user read-only
    on(cp15::S);
    // ldrt/strt/ldrbt/strbt: post-indexed with W set.
    const uint32_t ldrt = mem(true, false, 0, 1, 0, false, true), strt = mem(false, false, 0, 1, 0, false, true);
    const uint32_t ldrbt = mem(true, true, 0, 1, 0, false, true), strbt = mem(false, true, 0, 1, 0, false, true);
    // The plain load first shows that supervisor mode may read the page, so the faults that follow
    // come from the user check of the ldrt and strt forms.
    EXPECT_EQ(access(kVa, false, Mode::Svc), 0u);
    EXPECT_EQ(access(kVa, false, Mode::Svc, ldrt), 13u);
    EXPECT_EQ(access(kVa, false, Mode::Svc, ldrbt), 13u);
    EXPECT_EQ(access(kVa, true, Mode::Svc, strt), 13u);
    EXPECT_EQ(access(kVa + 0x100000, false, Mode::Svc, ldrt), 0u);
    EXPECT_EQ(access(kVa + 0x100000, true, Mode::Svc, strbt), 13u);
    // The strbt on the line before was refused at this address, yet an ordinary supervisor store
    // is accepted.
    EXPECT_EQ(access(kVa + 0x100000, true, Mode::Svc), 0u);
    EXPECT_EQ(access(kVa + 0x100000, true, Mode::Usr, strt), 13u);
}

// The addresses are in memory that SetUp opened to both modes, so misalignment is the one reason
// left to fault. Words need bits 1:0 clear and halfwords bit 0; ldm and swp are held to the word
// rule.
TEST_F(MmuTest, AlignmentChecking) {
    struct Case {
        const char* name;
        uint32_t insn;
        uint32_t va;  // r1
        uint32_t far;
    } cases[] = {
        {"ldr", ldr(0, 1), kCode + 0x1001, kCode + 0x1001},
        {"str", str(0, 1), kCode + 0x1002, kCode + 0x1002},
        {"ldrh", half(true, H, 0, 1, 0), kCode + 0x1003, kCode + 0x1003},
        {"strh", half(false, H, 0, 1, 0), kCode + 0x1001, kCode + 0x1001},
        {"ldrsh", half(true, SH, 0, 1, 0), kCode + 0x1001, kCode + 0x1001},
        {"ldm", block(true, 1, 0x6, false, true), kCode + 0x1002, kCode + 0x1002},
        {"swp", swp(0, 2, 1), kCode + 0x1001, kCode + 0x1001},
    };
    on(cp15::A);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The FSR is 1 with domain 0. Passing false for `write` is right for the stores too,
        // because the instruction is given.
        EXPECT_EQ(access(c.va, false, Mode::Svc, c.insn), 1u);
        EXPECT_EQ(cpu.cp15().far, c.far);
    }
    // Bytes are never misaligned.
    EXPECT_EQ(access(kCode + 0x1003, false, Mode::Svc, mem(true, true, 0, 1, 0)), 0u);
}

// ---- TLB maintenance ---------------------------------------------------------------

class Tlb : public MmuTest {
protected:
    // Puts different words at the start of two physical MiBs. Moving the section at kVa by
    // 0x100000 then changes what a load returns, 0xaaaa or 0xbbbb, which tells which translation
    // was used.
    void SetUp() override {
        MmuTest::SetUp();
        bus.set_word(kPa, 0xaaaa);
        bus.set_word(kPa + 0x100000, 0xbbbb);
        pt.section(kVa, kPa, 3);
    }
    // For loads that must succeed. It also leaves the core in supervisor mode, which flush_tlb and
    // mcr_op need.
    uint32_t load(uint32_t va = kVa) {
        EXPECT_EQ(access(va, false, Mode::Svc), 0u);
        return cpu.reg(0);
    }
    // Writes `value` to a cp15 register by running a real mcr from 0x9000. The final check shows
    // that the instruction did not trap; being an ASSERT it leaves this helper, not the calling
    // test.
    void mcr_op(unsigned crn, unsigned crm, unsigned opc2, uint32_t value) {
        cpu.set_reg(2, value);
        put(0x9000, {mcr(crn, crm, opc2, 2), kSelf});
        cpu.set_pc(0x9000);
        cpu.run(clock.now() + 10);
        ASSERT_EQ(cpu.pc(), 0x9004u);
    }
};

TEST_F(Tlb, StaleDataTranslationUntilFlushed) {
    struct Case {
        const char* name;
        unsigned crm, opc2;
        bool flushes_data;
    } cases[] = {
        {"flush_id", 7, 0, true},
        {"flush_d", 6, 0, true},
        {"flush_d_entry", 6, 1, true},
        {"flush_i_only", 5, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the first mapping back and flushes, so a translation left by the previous case
        // cannot decide this one.
        pt.section(kVa, kPa, 3);
        flush_tlb();
        EXPECT_EQ(load(), 0xaaaau);
        pt.section(kVa, kPa + 0x100000, 3);  // no flush yet
        EXPECT_EQ(load(), 0xaaaau);
        // The entry flush must find the section from an address inside it, here 0x40 past its
        // start. The other forms flush regardless of the value.
        mcr_op(8, c.crm, c.opc2, kVa + 0x40);
        // An instruction-side flush leaves the data translation in place, so that case still reads
        // the old 0xaaaa.
        EXPECT_EQ(load(), c.flushes_data ? 0xbbbbu : 0xaaaau);
    }
}

// Loads from two pages of one section, then flushes through the first address and reads through
// the second. The new word shows that nothing of the old section was kept for the other page.
TEST_F(Tlb, SingleEntryFlushDropsWholeSection) {
    bus.set_word(kPa + 0x3000, 0x3333);
    bus.set_word(kPa + 0x100000 + 0x3000, 0x4444);
    EXPECT_EQ(load(kVa), 0xaaaau);
    EXPECT_EQ(load(kVa + 0x3000), 0x3333u);
    pt.section(kVa, kPa + 0x100000, 3);
    mcr_op(8, 6, 1, kVa);  // one entry: the section, whichever page used it
    EXPECT_EQ(load(kVa + 0x3000), 0x4444u);
    // A different address leaves the entry alone.
    pt.section(kVa, kPa, 3);
    mcr_op(8, 6, 1, kVa + 0x200000);
    // The table points at the first MiB again, where 0x3333 is stored, so reading 0x4444 means the
    // cached section survived.
    EXPECT_EQ(load(kVa + 0x3000), 0x4444u);
}

TEST_F(Tlb, TableBaseAndDomainWritesKeepCachedWalks) {
    // Domain 1 lets the last step close this mapping while the code, in domain 0, keeps running.
    pt.section(kVa, kPa, 3, 1);
    EXPECT_EQ(load(), 0xaaaau);
    // A second first-level table mapping kVa elsewhere.
    PageTables other{bus, 0x10000};
    // After the flush the code too is translated through this table, so it must map the low 8 MiB
    // as well.
    for (uint32_t mb = 0; mb < 8; ++mb) other.section(mb << 20, mb << 20, 3);
    other.section(kVa, kPa + 0x100000, 3, 1);
    on(0, 0x55555555);
    Cp15State s = cpu.cp15();
    s.ttb = other.ttb;
    cpu.set_cp15(s);
    EXPECT_EQ(load(), 0xaaaau);  // the TLB still holds the old walk
    flush_tlb();
    EXPECT_EQ(load(), 0xbbbbu);
    // Domain changes apply at once to cached entries.
    s = cpu.cp15();
    // The last digit 1 is binary 0001: domain 0 stays client and domain 1 becomes 00.
    s.dacr = 0x55555551;  // domain 1: no access
    cpu.set_cp15(s);
    EXPECT_EQ(access(kVa, false, Mode::Svc), 9u | 1 << 4);
}

TEST_F(Tlb, StaleInstructionTranslationUntilIFlush) {
    // Two programs that load 1 and 2 into r0, one MiB apart, so the result of exec() names the
    // physical page that was executed.
    put(kPa, {mov(0, 1), kSelf});
    put(kPa + 0x100000, {mov(0, 2), kSelf});
    auto exec = [&] {
        // Cleared first, so a run that never reaches the mov returns 0 and not the earlier result.
        cpu.set_reg(0, 0);
        cpu.set_pc(kVa);
        cpu.run(clock.now() + 20);
        return cpu.reg(0);
    };
    EXPECT_EQ(exec(), 1u);
    pt.section(kVa, kPa + 0x100000, 3);
    EXPECT_EQ(exec(), 1u);
    mcr_op(8, 6, 0, 0);  // data TLB only
    EXPECT_EQ(exec(), 1u);
    // The instruction-side flush is what lets the new section be fetched.
    mcr_op(8, 5, 0, 0);
    EXPECT_EQ(exec(), 2u);
}

// The first access faults with the section already walked. The later ones differ because the
// control register changed, without any flush between them.
TEST_F(Tlb, ControlRegisterChangesApplyAtOnce) {
    pt.section(kVa, kPa, 0);  // AP 0
    EXPECT_EQ(access(kVa, false, Mode::Svc), 13u);
    on(cp15::S);
    EXPECT_EQ(access(kVa, false, Mode::Svc), 0u);
    EXPECT_EQ(access(kVa, false, Mode::Usr), 13u);
    on(cp15::R);
    EXPECT_EQ(access(kVa, false, Mode::Usr), 0u);
    EXPECT_EQ(access(kVa, true, Mode::Usr), 13u);
    // MMU off: flat, no checks.
    Cp15State s = cpu.cp15();
    s.control = 0;
    cpu.set_cp15(s);
    // Uses the physical address, since with the MMU off kVa would reach the bus unchanged and find
    // nothing there.
    EXPECT_EQ(access(kPa, true, Mode::Usr), 0u);
}

// ---- external aborts -----------------------------------------------------------

TEST_F(MmuTest, BusErrorsAreExternalAborts) {
    // Each mapping has its own domain, so the FSR also tells which one failed.
    pt.section(kVa, kDev, 1, 4);
    pt.coarse(kVa + 0x100000, kL2, 7);
    pt.small(kL2, kVa + 0x100000, kDev, PageTables::all(1));
    pt.section(kVa + 0x200000, kRom, 1, 3);
    // The walk fails here, before any page is known, because the second-level entry itself cannot
    // be read.
    pt.coarse(kVa + 0x300000, kDev + 0x800, 9);  // second-level table in bus-error space
    on(cp15::S);
    EXPECT_EQ(access(kVa + 0x10, false, Mode::Svc), 0u);
    EXPECT_EQ(cpu.reg(0), bus.dev_value);
    // Status 8 is an external abort through a section; the next line gets 10 for one through a
    // page.
    EXPECT_EQ(access(kVa + 0x804, false, Mode::Svc), 8u | 4 << 4);
    EXPECT_EQ(access(kVa + 0x100804, true, Mode::Svc), 10u | 7 << 4);
    EXPECT_EQ(access(kVa + 0x200000, true, Mode::Svc), 8u | 3 << 4);  // ROM
    EXPECT_EQ(access(kVa + 0x300000, false, Mode::Svc), 14u | 9 << 4);
}

TEST_F(MmuTest, ExternalAbortOnFirstLevelWalk) {
    // Take one abort so the instruction TLB holds the code and vector pages,
    // then move the table base into the device page, where the entry for
    // 0x20000000 (offset 0x800) is a bus error.
    EXPECT_EQ(access(0x7f000000, false, Mode::Svc), 5u);
    Cp15State s = cpu.cp15();
    s.ttb = kDev;
    cpu.set_cp15(s);
    // Status 12 is an external abort on the first-level walk. No descriptor was read, so no domain
    // is reported.
    EXPECT_EQ(access(0x20000000, false, Mode::Svc), 12u);
}

// Without the MMU the abort is still reported, with the section code 8 and domain 0.
TEST_F(CpuTest, BusErrorWithMmuOff) {
    cpu.set_reg(1, kDev + 0x900);
    run_prog({ldr(0, 1)}, 50);
    EXPECT_EQ(cpu.pc(), 0x10u);
    EXPECT_EQ(cpu.cp15().fsr, 8u);
    EXPECT_EQ(cpu.cp15().far, kDev + 0x900);
    // Calling back() on an empty vector is undefined, hence the ASSERT. The bus logs an access
    // before it refuses it, so the entry shows that the load got that far.
    ASSERT_FALSE(bus.log.empty());
    EXPECT_EQ(bus.log.back().pa, kDev + 0x900);
}

// ---- coprocessor 15 ------------------------------------------------------------

TEST_F(CpuTest, Cp15Registers) {
    // One register per row, written and read back by the same program. The expected value shows
    // which bits stick: control always reads with 0x70 set, so 0x113e returns as 0x117e; the table
    // base loses its low 14 bits, so 0x12345fff becomes 0x12344000; the FSR keeps eight bits. The
    // control values have bit 0 clear, so the MMU stays off and the program runs on at flat
    // addresses.
    struct Case {
        const char* name;
        uint32_t write;  // written to the register first (crn, crm, opc2 below)
        unsigned crn, crm, opc2;
        uint32_t read;   // then read back with the same crn/crm/opc2
    } cases[] = {
        {"id", 0x1234, 0, 0, 0, cp15::kMainId},
        {"id_any_opc2", 0, 0, 0, 1, cp15::kMainId},
        {"control_fixed_bits", 0x113e, 1, 0, 0, 0x117e},
        {"control_high_vectors", 0x2070, 1, 0, 0, 0x2070},
        {"control_unimplemented_bits", 0xffff0c00, 1, 0, 0, 0x70},
        {"ttb_low_bits_clear", 0x12345fff, 2, 0, 0, 0x12344000},
        {"dacr", 0x5555aaaa, 3, 0, 0, 0x5555aaaa},
        {"fsr", 0x1ff, 5, 0, 0, 0xff},
        {"fsr_opc2_1_same", 0x0d, 5, 0, 1, 0x0d},
        {"far", 0xdeadbeef, 6, 0, 0, 0xdeadbeef},
        {"c9_reads_zero", 0xffffffff, 9, 0, 0, 0},
        {"c15_clock_switch", 0, 15, 1, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the control value of the row before, high vectors included.
        cpu.reset();
        cpu.set_reg(1, c.write);
        run_prog({mcr(c.crn, c.crm, c.opc2, 1), mrc(c.crn, c.crm, c.opc2, 2)}, 20);
        EXPECT_EQ(cpu.reg(2), c.read);
        EXPECT_EQ(mode(), Mode::Svc);
    }
    cpu.reset();
    EXPECT_EQ(cpu.cp15().control, 0x70u);
}

// With r15 as its destination, mrc puts the top four bits of the value in the flags and does not
// branch. The value is passed through the FAR, which keeps all 32 bits; 0xa sets N and C.
TEST_F(CpuTest, Cp15MrcToPcSetsFlags) {
    cpu.set_reg(1, 0xa0000000);
    run_prog({mcr(6, 0, 0, 1), mrc(6, 0, 0, 15)}, 20);
    EXPECT_EQ(cpu.cpsr() >> 28, 0xau);
}

// Includes a plain read of the main ID, so even harmless cp15 accesses must trap in user mode.
TEST_F(CpuTest, Cp15FromUserModeIsUndefined) {
    for (uint32_t insn : {mrc(0, 0, 0, 1), mcr(1, 0, 0, 1), mcr(8, 7, 0, 1), mcr(7, 10, 4, 1)}) {
        cpu.reset();
        set_mode(Mode::Usr, 0);
        step_one(insn);
        EXPECT_EQ(mode(), Mode::Und) << std::hex << insn;
        EXPECT_EQ(cpu.reg(14), kCode + 4);
    }
}

// Debug reads and writes must follow the page tables but leave no trace: no fault status, no fault
// address and no device access.
TEST_F(CpuTest, DebugAccessIgnoresFaultState) {
    enable_mmu();
    pt.section(kVa, kPa, 1);
    pt.l1(kVa + 0x100000, 0);
    // Plants recognisable values in the FSR and FAR, which have to survive the failed debug calls
    // below.
    cpu.set_cp15({cpu.cp15().control, pt.ttb, 1, 0x33, 0x44});
    const uint32_t in[3] = {1, 2, 3};
    // Across a page boundary.
    ASSERT_TRUE(cpu.debug_write(kVa + 0xffc, in, sizeof in));
    uint32_t out[3] = {};
    ASSERT_TRUE(cpu.debug_read(kVa + 0xffc, out, sizeof out));
    EXPECT_EQ(out[2], 3u);
    EXPECT_EQ(bus.word(kPa + 0x1004), 3u);
    EXPECT_FALSE(cpu.debug_read(kVa + 0xffffc, out, 8));  // runs into the unmapped MiB
    uint32_t pa;
    EXPECT_FALSE(cpu.debug_translate(kVa + 0x100000, pa));
    // Device memory is not plain memory.
    pt.section(kVa + 0x200000, kDev, 1);
    EXPECT_FALSE(cpu.debug_read(kVa + 0x200000, out, 4));
    // The refusal must come without asking the device, as a real read there could have side
    // effects.
    EXPECT_TRUE(bus.log.empty());
    EXPECT_EQ(cpu.cp15().fsr, 0x33u);
    EXPECT_EQ(cpu.cp15().far, 0x44u);
}

}  // namespace
}  // namespace emu::test
