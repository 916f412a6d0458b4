// Instruction semantics: data processing and its flags, multiplies, loads
// and stores in every addressing mode, block transfers, swaps, status
// register transfers and the undefined encodings.
#include "cpu/tests/cpu_fixture.h"

namespace emu::test {
namespace {

using namespace enc;

// Drives the Cpu on a TestBus through one encoded instruction or a short program at a time and
// compares registers, flags, memory and mode with the expected values. Most of the checks are
// tables: a row holds the instruction, its inputs and its results, and a TEST_P body loads the
// inputs, calls step_one and compares. Inputs have to be in place before step_one, because it
// writes the word at kCode, sets the pc and executes at once. Tests that must follow a branch use
// run_prog, which keeps running until its cycle budget ends. GoogleTest builds a new fixture for
// each test, so state carries over only inside loops, and several of those call cpu.reset() first.
constexpr uint32_t N = psr::N, Z = psr::Z, C = psr::C, V = psr::V;

// One row of the data processing table. The three operand registers are loaded whether or not the
// instruction reads them; an unused one is given as 0.
struct DpCase {
    const char* name;
    uint32_t insn;
    uint32_t r1, r2, r3, flags_in;
    unsigned reg;  // register checked
    // Flags sit in bits 31:28, as in the CPSR. An instruction without S must therefore list its
    // input flags again here, as orr_no_flags does with Z.
    uint32_t want, want_flags;
    // Because 0 means no second check, r0 can be named only through `reg`. The long multiply
    // smulls_zero writes its low half to r0, so it checks r0 there and the high half, r3, here.
    unsigned reg2 = 0;  // optional second register (0: none)
    uint32_t want2 = 0;
};

class DataProcessing : public CpuTest, public ::testing::WithParamInterface<DpCase> {};

TEST_P(DataProcessing, ResultAndFlags) {
    const DpCase& t = GetParam();
    // Seeds the usual destination with a value no operation here produces, so that compares and
    // tests, which must not write a result, can be checked by finding it unchanged.
    cpu.set_reg(0, 0xdeadbeef);
    cpu.set_reg(1, t.r1);
    cpu.set_reg(2, t.r2);
    cpu.set_reg(3, t.r3);
    cpu.set_cpsr(t.flags_in | psr::I | psr::F | uint32_t(Mode::Svc));
    step_one(t.insn);
    EXPECT_EQ(cpu.reg(t.reg), t.want);
    // Compares all four condition flags at once, so a flag that should have been kept is checked
    // as strictly as one that should change.
    EXPECT_EQ(cpu.cpsr() & 0xf0000000u, t.want_flags);
    if (t.reg2) {
        EXPECT_EQ(cpu.reg(t.reg2), t.want2);
    }
    // A trap or an unwanted branch would leave the pc elsewhere; an undefined instruction, for
    // example, ends at address 4.
    EXPECT_EQ(cpu.pc(), kCode + 4);
    EXPECT_EQ(mode(), Mode::Svc);
}

// In subtractions C means no borrow: 0 - 1 gives 0xffffffff with C clear, and sbcs without carry
// gives 5 - 3 - 1 = 1. An immediate shift amount of 0 encodes LSR or ASR by 32, and turns ROR into
// RRX: 3 with C set becomes 0x80000001, bit 0 going to C. Register shifts use the low byte of the
// count, so 0x104 rotates by 4 and 0x100 shifts by nothing and keeps C. A rotated immediate sets C
// from its bit 31; an unrotated one leaves C alone.
const DpCase kDpCases[] = {
    {"adds_overflow", dpr(ADD, true, 0, 1, 2), 0x7fffffff, 1, 0, 0, 0, 0x80000000, N | V},
    {"adds_carry_zero", dpr(ADD, true, 0, 1, 2), 0xffffffff, 1, 0, 0, 0, 0, Z | C},
    {"subs_borrow", dpr(SUB, true, 0, 1, 2), 0, 1, 0, 0, 0, 0xffffffff, N},
    {"subs_equal", dpr(SUB, true, 0, 1, 2), 5, 5, 0, 0, 0, 0, Z | C},
    {"subs_overflow", dpr(SUB, true, 0, 1, 2), 0x80000000, 1, 0, 0, 0, 0x7fffffff, C | V},
    {"rsbs", dpr(RSB, true, 0, 1, 2), 5, 3, 0, 0, 0, 0xfffffffe, N},
    {"adcs_carry_in", dpr(ADC, true, 0, 1, 2), 1, 1, 0, C, 0, 3, 0},
    {"adcs_wrap", dpr(ADC, true, 0, 1, 2), 0xffffffff, 0, 0, C, 0, 0, Z | C},
    {"sbcs_no_carry", dpr(SBC, true, 0, 1, 2), 5, 3, 0, 0, 0, 1, C},
    {"sbcs_carry", dpr(SBC, true, 0, 1, 2), 3, 5, 0, C, 0, 0xfffffffe, N},
    {"rscs", dpr(RSC, true, 0, 1, 2), 3, 5, 0, 0, 0, 1, C},
    {"cmp_keeps_rd", dpr(CMP, true, 0, 1, 2), 3, 5, 0, 0, 0, 0xdeadbeef, N},
    {"cmn", dpr(CMN, true, 0, 1, 2), 0xffffffff, 1, 0, 0, 0, 0xdeadbeef, Z | C},
    {"tst_rotated_imm_carry", dpi(TST, true, 0, 1, 2, 2), 0x80000000, 0, 0, V, 0, 0xdeadbeef, N | C | V},
    {"teq_reg_keeps_carry", dpr(TEQ, true, 0, 1, 1), 7, 0, 0, C, 0, 0xdeadbeef, Z | C},
    {"movs_lsl1", dpr(MOV, true, 0, 0, 2, LSL, 1), 0, 0x80000001, 0, 0, 0, 2, C},
    {"movs_lsr32", dpr(MOV, true, 0, 0, 2, LSR, 0), 0, 0x80000000, 0, 0, 0, 0, Z | C},
    {"movs_asr32", dpr(MOV, true, 0, 0, 2, ASR, 0), 0, 0x80000000, 0, 0, 0, 0xffffffff, N | C},
    {"movs_rrx", dpr(MOV, true, 0, 0, 2, ROR, 0), 0, 3, 0, C, 0, 0x80000001, N | C},
    {"movs_ror_imm", dpr(MOV, true, 0, 0, 2, ROR, 4), 0, 0x1f, 0, 0, 0, 0xf0000001, N | C},
    {"movs_lsl_reg32", dprr(MOV, true, 0, 0, 2, LSL, 3), 0, 1, 32, 0, 0, 0, Z | C},
    {"movs_lsl_reg33", dprr(MOV, true, 0, 0, 2, LSL, 3), 0, 1, 33, C, 0, 0, Z},
    {"movs_lsr_reg32", dprr(MOV, true, 0, 0, 2, LSR, 3), 0, 0x80000000, 32, 0, 0, 0, Z | C},
    {"movs_lsr_reg40", dprr(MOV, true, 0, 0, 2, LSR, 3), 0, 0x80000000, 40, C, 0, 0, Z},
    {"movs_asr_reg40", dprr(MOV, true, 0, 0, 2, ASR, 3), 0, 0x80000000, 40, 0, 0, 0xffffffff, N | C},
    {"movs_ror_reg32", dprr(MOV, true, 0, 0, 2, ROR, 3), 0, 0x80000000, 32, 0, 0, 0x80000000, N | C},
    {"movs_ror_reg_low_byte", dprr(MOV, true, 0, 0, 2, ROR, 3), 0, 0xf, 0x104, 0, 0, 0xf0000000, N | C},
    {"movs_shift_reg0_keeps_carry", dprr(MOV, true, 0, 0, 2, LSL, 3), 0, 5, 0x100, C, 0, 5, C},
    {"movs_rotated_imm_clears_carry", dpi(MOV, true, 0, 0, 0x3f, 28), 0, 0, 0, C, 0, 0x3f0, 0},
    {"ands_plain_imm_keeps_carry", dpi(AND, true, 0, 1, 0xff), 0x1234, 0, 0, C | V, 0, 0x34, C | V},
    {"mvns", dpi(MVN, true, 0, 0, 0), 0, 0, 0, 0, 0, 0xffffffff, N},
    {"bics", dpr(BIC, true, 0, 1, 2), 0xff, 0x0f, 0, 0, 0, 0xf0, 0},
    {"orr_no_flags", dpr(ORR, false, 0, 1, 2), 0xf0, 0x0f, 0, Z, 0, 0xff, Z},
    {"eors_negative", dpr(EOR, true, 0, 1, 2), 0x80000000, 1, 0, 0, 0, 0x80000001, N},
    {"add_pc_is_plus8", dpi(ADD, false, 0, 15, 0), 0, 0, 0, 0, 0, kCode + 8, 0},
    {"pc_in_register_shift_is_plus12", dprr(ADD, false, 0, 1, 15, LSL, 3), 0x100, 0, 0, 0, 0, kCode + 12 + 0x100, 0},
    {"muls_keeps_c_v", mul(0, 1, 2, 0, false, true), 0, 7, 0, C | V, 0, 0, Z | C | V},
    {"mlas_negative", mul(0, 1, 2, 3, true, true), 0xffffffff, 2, 1, 0, 0, 0xffffffff, N},
    {"umull", mull(5, 4, 1, 2, false), 0xffffffff, 0xffffffff, 0, 0, 4, 1, 0, 5, 0xfffffffe},
    {"smulls_negative", mull(5, 4, 1, 2, true, false, true), 0xfffffffe, 3, 0, C, 4, 0xfffffffa, N | C, 5,
     0xffffffff},
    {"smulls_zero", mull(3, 0, 1, 2, true, false, true), 0, 0xffffffff, 0, V, 0, 0, Z | V, 3, 0},
};

// Names each test after its row. GoogleTest needs these names to be unique within the suite and
// made of letters, digits and underscores, which binds the names of new rows too.
INSTANTIATE_TEST_SUITE_P(Cpu, DataProcessing, ::testing::ValuesIn(kDpCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The accumulator is r3:r0 = 0x00000000ffffffff. Adding 1 * 1 gives 0x0000000100000000, so the low
// word wraps to 0 and its carry has to reach the high word.
TEST_F(CpuTest, UmlalAccumulatesWithCarry) {
    cpu.set_reg(0, 0xffffffff);
    cpu.set_reg(3, 0);
    cpu.set_reg(1, 1);
    cpu.set_reg(2, 1);
    step_one(mull(3, 0, 1, 2, false, true));
    EXPECT_EQ(cpu.reg(0), 0u);
    EXPECT_EQ(cpu.reg(3), 1u);
}

// Covers 15 * 16 = 240 combinations. Condition 15 is left out because it is no condition here: the
// cond_nv row of kUndCases expects it to trap.
TEST_F(CpuTest, ConditionCodesAllFifteen) {
    // For each condition and each NZCV value: does a conditional MOV execute?
    for (uint32_t cond = 0; cond < 15; ++cond) {
        for (uint32_t f = 0; f < 16; ++f) {
            bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
            // Indexed by the condition field of the encoding, so the order is fixed: EQ, NE, CS,
            // CC, MI, PL, VS, VC, HI, LS, GE, LT, GT, LE, AL. With f = 9, N and V are both set, so
            // entry 10 (n == v) is true and entry 11 is false.
            const bool want[15] = {z,      !z,         c,      !c,          n,        !n, v, !v,
                                   c && !z, !c || z,   n == v, n != v,      !z && n == v, z || n != v, true};
            // Cleared on each pass, since an executed MOV from the pass before would leave 1 and
            // hide a skipped one.
            cpu.set_reg(0, 0);
            cpu.set_cpsr(f << 28 | psr::I | psr::F | uint32_t(Mode::Svc));
            step_one(dpi(MOV, false, 0, 0, 1, 0, Cond(cond)));
            EXPECT_EQ(cpu.reg(0), want[cond] ? 1u : 0u) << "cond " << cond << " nzcv " << f;
            // The MOV has no S bit, so the flags must survive both when it executes and when it is
            // skipped.
            EXPECT_EQ(cpu.cpsr() >> 28, f);
        }
    }
}

// The target 0x9003 must be taken as 0x9000. There r0 becomes 9 and the pc then stays on the self
// branch at 0x9004, so both checks depend on the low two bits having been dropped.
TEST_F(CpuTest, MovToPcBranchesAndMasksLowBits) {
    cpu.set_reg(1, 0x9003);
    put(0x9000, {mov(0, 9), kSelf});
    run_prog({movr(15, 1)});
    EXPECT_EQ(cpu.reg(0), 9u);
    EXPECT_EQ(cpu.pc(), 0x9004u);
}

// ---- loads and stores ----------------------------------------------------------

constexpr uint32_t kData = 0x10000;

// One row of the load and store table. Rows put the base in r1 and any register offset in r2; r0
// is the data register except where the row tests r1 or r15 in that role.
struct MemCase {
    const char* name;
    uint32_t insn;
    uint32_t r1, r2, flags_in;
    // Loads: register 0 gets `value`.  Stores (store = true): the word at
    // `addr` becomes `value`.
    bool store;
    // The address is read for stores only and is the aligned word that holds the stored bytes, not
    // always the address the instruction forms. Loads leave it 0.
    uint32_t addr, value;
    // Final value of the base register: the old base without writeback, the updated base with it,
    // or the loaded word when the base is also the destination.
    uint32_t r1_after;
};

class LoadStore : public CpuTest, public ::testing::WithParamInterface<MemCase> {};

TEST_P(LoadStore, AddressingModes) {
    const MemCase& t = GetParam();
    // Each byte holds its own offset, so a loaded value tells which addresses it came from: the
    // little-endian word at kData + 4 reads 0x07060504.
    for (uint32_t i = 0; i < 256; ++i) bus.ram[kData + i] = uint8_t(i);
    // Four different bytes, so a byte store (0xd4) and a halfword store (0xc3d4) can be told
    // apart, and wrong lanes show up.
    cpu.set_reg(0, 0xa1b2c3d4);
    cpu.set_reg(1, t.r1);
    cpu.set_reg(2, t.r2);
    cpu.set_cpsr(t.flags_in | psr::I | psr::F | uint32_t(Mode::Svc));
    step_one(t.insn);
    // Stops the test here, because after an exception the register and memory checks below would
    // report only follow-on failures.
    ASSERT_EQ(cpu.pc(), kCode + 4) << "took an exception";
    if (t.store) {
        // Reads back the whole word, which also shows that a byte or halfword store left its
        // neighbours alone: strb to offset 3 turns 0x03020100 into 0xd4020100.
        EXPECT_EQ(bus.word(t.addr), t.value);
    } else {
        EXPECT_EQ(cpu.reg(0), t.value);
    }
    EXPECT_EQ(cpu.reg(1), t.r1_after);
}

// An unaligned word load reads the aligned word and rotates it right by 8 bits per byte of
// misalignment: offset 1 turns 0x03020100 into 0x00030201. In the ASR row an amount of 0 means 32,
// so 0x80000000 becomes -1; the address is kData + 15, and 0x0f0e0d0c rotated by 24 gives
// 0x0e0d0c0f. The RRX row has C clear, so 0x10 becomes offset 8. Unaligned stores do not rotate;
// they write to the aligned address. Post-indexed rows access the old base and then update it.
const MemCase kMemCases[] = {
    {"ldr_offset", ldr(0, 1, 4), kData, 0, 0, false, 0, 0x07060504, kData},
    {"ldr_pre_writeback_down", mem(true, false, 0, 1, -4, true, true), kData + 16, 0, 0, false, 0, 0x0f0e0d0c,
     kData + 12},
    {"ldr_post", mem(true, false, 0, 1, 8, false), kData + 16, 0, 0, false, 0, 0x13121110, kData + 24},
    {"ldr_reg_lsl", memr(true, false, 0, 1, 2, true, LSL, 2), kData, 3, 0, false, 0, 0x0f0e0d0c, kData},
    {"ldr_reg_minus_lsr_writeback", memr(true, false, 0, 1, 2, false, LSR, 1, true, true), kData + 16, 8, 0, false,
     0, 0x0f0e0d0c, kData + 12},
    {"ldr_asr32_offset_minus_one_rotates", memr(true, false, 0, 1, 2, true, ASR, 0), kData + 16, 0x80000000, 0, false,
     0, 0x0e0d0c0f, kData + 16},
    {"ldr_rrx_offset", memr(true, false, 0, 1, 2, true, ROR, 0), kData, 0x10, 0, false, 0, 0x0b0a0908, kData},
    {"ldr_post_reg", memr(true, false, 0, 1, 2, true, LSL, 0, false), kData, 4, 0, false, 0, 0x03020100, kData + 4},
    {"ldrb", mem(true, true, 0, 1, 5), kData, 0, 0, false, 0, 5, kData},
    {"ldr_unaligned_rotates", ldr(0, 1, 1), kData, 0, 0, false, 0, 0x00030201, kData},
    {"ldr_unaligned_by3", ldr(0, 1, 3), kData, 0, 0, false, 0, 0x02010003, kData},
    {"ldrh", half(true, H, 0, 1, 2), kData, 0, 0, false, 0, 0x0302, kData},
    {"ldrsb_negative", half(true, SB, 0, 1, 0x80), kData, 0, 0, false, 0, 0xffffff80, kData},
    {"ldrsb_positive", half(true, SB, 0, 1, 0x7f), kData, 0, 0, false, 0, 0x7f, kData},
    {"ldrsh_negative", half(true, SH, 0, 1, 0x80), kData, 0, 0, false, 0, 0xffff8180, kData},
    {"ldrh_post_reg_down", halfr(true, H, 0, 1, 2, false, false), kData + 8, 4, 0, false, 0, 0x0908, kData + 4},
    {"ldrh_pre_writeback", half(true, H, 0, 1, 6, true, true), kData, 0, 0, false, 0, 0x0706, kData + 6},
    {"str_offset", str(0, 1, 8), kData, 0, 0, true, kData + 8, 0xa1b2c3d4, kData},
    {"strb_one_byte", mem(false, true, 0, 1, 3), kData, 0, 0, true, kData, 0xd4020100, kData},
    {"strh_one_halfword", half(false, H, 0, 1, 6), kData, 0, 0, true, kData + 4, 0xc3d40504, kData},
    {"str_unaligned_ignores_low_bits", str(0, 1, 2), kData, 0, 0, true, kData, 0xa1b2c3d4, kData},
    {"strh_unaligned_ignores_low_bit", half(false, H, 0, 1, 1), kData, 0, 0, true, kData, 0x0302c3d4, kData},
    {"str_post_down", mem(false, false, 0, 1, -4, false), kData + 8, 0, 0, true, kData + 8, 0xa1b2c3d4, kData + 4},
    {"ldr_base_is_rd_load_wins", mem(true, false, 1, 1, 4, true, true), kData, 0, 0, false, 0, 0xa1b2c3d4,
     0x07060504},
    {"str_pc_stores_plus8", str(15, 1), kData, 0, 0, true, kData, kCode + 8, kData},
};

INSTANTIATE_TEST_SUITE_P(Cpu, LoadStore, ::testing::ValuesIn(kMemCases),
                         [](const auto& i) { return std::string(i.param.name); });

// With r15 as base the address is kCode + 8 + 4, the fourth word placed. An emulator that used
// kCode or kCode + 4 as the base would load one of the nops.
TEST_F(CpuTest, LdrPcRelativeReadsFromPcPlus8) {
    put(kCode, {ldr(0, 15, 4), kNop, kNop, 0xcafef00d});
    cpu.set_pc(kCode);
    cpu.step();
    EXPECT_EQ(cpu.reg(0), 0xcafef00du);
}

// ---- block transfers -----------------------------------------------------------

struct BlockCase {
    const char* name;
    uint32_t insn;
    uint32_t base;      // r13 before
    uint32_t first;     // lowest address transferred
    uint32_t base_after;
};

class BlockTransfer : public CpuTest, public ::testing::WithParamInterface<BlockCase> {};

// Fills r0-r12 and the memory around the base with different patterns, runs the transfer, then
// checks the base and the four transferred words in the direction the instruction gives.
TEST_P(BlockTransfer, AddressingModes) {
    const BlockCase& t = GetParam();
    // Bit 20 is the load bit of the encoding, so a row needs no separate field for its direction.
    const bool load = t.insn & (1u << 20);
    for (unsigned i = 0; i < 13; ++i) cpu.set_reg(i, 0x100 + i);
    // Tags each word with its own address: 0xbeef0000 | 0x20040 is 0xbeef0040. Stored registers
    // hold 0x100 + i, so a missing store leaves a value that cannot match.
    for (uint32_t a = 0x20000; a < 0x20100; a += 4) bus.set_word(a, 0xbeef0000 | a);
    cpu.set_reg(13, t.base);
    step_one(t.insn);
    ASSERT_EQ(cpu.pc(), kCode + 4);
    EXPECT_EQ(cpu.reg(13), t.base_after);
    // The rows all use the list 0xf, r0-r3. The lowest register goes with the lowest address even
    // in the descending modes; a row with another list would need this loop changed.
    for (unsigned i = 0; i < 4; ++i) {
        if (load) {
            EXPECT_EQ(cpu.reg(i), 0xbeef0000 | (t.first + 4 * i)) << "r" << i;
        } else {
            EXPECT_EQ(bus.word(t.first + 4 * i), 0x100 + i) << "r" << i;
        }
    }
}

// Four registers take 16 bytes. From 0x20040, increment-after starts at the base and
// increment-before at 0x20044, both ending with base 0x20050. Decrement-after covers 0x20034 to
// 0x20040 and decrement-before 0x20030 to 0x2003c, both ending with base 0x20030. Without
// writeback the base stays 0x20040.
const BlockCase kBlockCases[] = {
    {"stmia_wb", block(false, 13, 0xf, false, true, true), 0x20040, 0x20040, 0x20050},
    {"stmib_wb", block(false, 13, 0xf, true, true, true), 0x20040, 0x20044, 0x20050},
    {"stmda_wb", block(false, 13, 0xf, false, false, true), 0x20040, 0x20034, 0x20030},
    {"stmdb_wb", block(false, 13, 0xf, true, false, true), 0x20040, 0x20030, 0x20030},
    {"stmia_no_wb", block(false, 13, 0xf, false, true, false), 0x20040, 0x20040, 0x20040},
    {"ldmia_wb", block(true, 13, 0xf, false, true, true), 0x20040, 0x20040, 0x20050},
    {"ldmib_wb", block(true, 13, 0xf, true, true, true), 0x20040, 0x20044, 0x20050},
    {"ldmda_wb", block(true, 13, 0xf, false, false, true), 0x20040, 0x20034, 0x20030},
    {"ldmdb_wb", block(true, 13, 0xf, true, false, true), 0x20040, 0x20030, 0x20030},
    {"ldmdb_no_wb", block(true, 13, 0xf, true, false, false), 0x20040, 0x20030, 0x20040},
};

INSTANTIATE_TEST_SUITE_P(Cpu, BlockTransfer, ::testing::ValuesIn(kBlockCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The base is second in the list, so its slot is 0x20004. The value there must be the base from
// before writeback, although r1 itself ends as 0x20008.
TEST_F(CpuTest, StmBaseInListStoresOriginalBase) {
    cpu.set_reg(0, 7);
    cpu.set_reg(1, 0x20000);
    step_one(block(false, 1, 0x3, false, true, true));  // stmia r1!, {r0, r1}
    EXPECT_EQ(bus.word(0x20004), 0x20000u);
    EXPECT_EQ(cpu.reg(1), 0x20008u);
}

// Writeback would give r1 = 0x20008, but r1 is also loaded, and the word from memory must be what
// remains.
TEST_F(CpuTest, LdmBaseInListLoadedValueWins) {
    bus.set_word(0x20000, 0x11);
    bus.set_word(0x20004, 0x22);
    cpu.set_reg(1, 0x20000);
    step_one(block(true, 1, 0x3, false, true, true));  // ldmia r1!, {r0, r1}
    EXPECT_EQ(cpu.reg(0), 0x11u);
    EXPECT_EQ(cpu.reg(1), 0x22u);
}

// The list 0x8000 is r15 alone. The store half can use step_one; the load half needs run_prog,
// since the check is that code at the loaded address runs.
TEST_F(CpuTest, StmOfPcStoresPlus8AndLdmOfPcBranches) {
    cpu.set_reg(0, 0x20000);
    step_one(block(false, 0, 0x8000, false, true));
    EXPECT_EQ(bus.word(0x20000), kCode + 8);
    bus.set_word(0x20004, 0x9000);
    put(0x9000, {mov(2, 3), kSelf});
    // Points at the second word, where the branch target was put; the first still holds the stored
    // pc.
    cpu.set_reg(0, 0x20004);
    run_prog({block(true, 0, 0x8000, false, true)});
    EXPECT_EQ(cpu.reg(2), 3u);
}

TEST_F(CpuTest, UserBankTransfersFromPrivilegedMode) {
    cpu.set_banked_reg(Mode::Usr, 13, 0x5555);
    cpu.set_banked_reg(Mode::Usr, 14, 0x6666);
    // The test runs in supervisor mode, so these go to that mode's own sp and lr. Their values
    // differ from the user ones, which shows which bank the store read.
    cpu.set_reg(13, 0x1313);
    cpu.set_reg(14, 0x1414);
    cpu.set_reg(0, 0x20000);
    step_one(block(false, 0, 0x6000, false, true, false, true));  // stmia r0, {sp, lr}^
    EXPECT_EQ(bus.word(0x20000), 0x5555u);
    EXPECT_EQ(bus.word(0x20004), 0x6666u);

    bus.set_word(0x20000, 0x7777);
    bus.set_word(0x20004, 0x8888);
    step_one(block(true, 0, 0x6000, false, true, false, true));  // ldmia r0, {sp, lr}^
    EXPECT_EQ(cpu.banked_reg(Mode::Usr, 13), 0x7777u);
    EXPECT_EQ(cpu.banked_reg(Mode::Usr, 14), 0x8888u);
    // The load must have gone to the user bank, leaving the current mode's sp and lr as they were.
    EXPECT_EQ(cpu.reg(13), 0x1313u);
    EXPECT_EQ(cpu.reg(14), 0x1414u);

    // From FIQ mode the user r8-r12 are the ones transferred.
    set_mode(Mode::Fiq);
    // FIQ has its own r8-r12, so the two banks get different values, 0xf00 + i for FIQ and 0xa00 +
    // i for user. r0 is not banked and still holds 0x20000.
    for (unsigned i = 8; i <= 12; ++i) {
        cpu.set_reg(i, 0xf00 + i);
        cpu.set_banked_reg(Mode::Usr, i, 0xa00 + i);
    }
    step_one(block(false, 0, 0x1f00, false, true, false, true));  // stmia r0, {r8-r12}^
    for (unsigned i = 8; i <= 12; ++i) EXPECT_EQ(bus.word(0x20000 + 4 * (i - 8)), 0xa00 + i);
}

TEST_F(CpuTest, LdmWithPcAndCaretRestoresCpsr) {
    cpu.set_spsr(Mode::Svc, N | uint32_t(Mode::Usr));
    cpu.set_banked_reg(Mode::Usr, 13, 0x3000);
    bus.set_word(0x20000, 0x42);
    bus.set_word(0x20004, 0x9000);
    put(0x9000, {kSelf});
    cpu.set_reg(0, 0x20000);
    run_prog({block(true, 0, 0x8002, false, true, false, true)});  // ldmia r0, {r1, pc}^
    EXPECT_EQ(mode(), Mode::Usr);
    EXPECT_EQ(cpu.cpsr(), N | uint32_t(Mode::Usr));
    EXPECT_EQ(cpu.reg(1), 0x42u);
    // The current sp must now be the user one, so the register banks were switched and not just
    // the mode bits.
    EXPECT_EQ(cpu.reg(13), 0x3000u);
    EXPECT_EQ(cpu.pc(), 0x9000u);
}

TEST_F(CpuTest, EmptyListAndUserModeCaretForms) {
    // stm^ and ldm^ have no meaning in user mode: undefined.
    for (uint32_t insn : {block(false, 0, 0x6000, false, true, false, true),
                          block(true, 0, 0x8002, false, true, false, true)}) {
        // The instruction before left the core in undefined mode, so each form starts again from
        // reset.
        cpu.reset();
        set_mode(Mode::Usr, 0);
        cpu.set_reg(0, 0x20000);
        step_one(insn);
        EXPECT_EQ(mode(), Mode::Und) << std::hex << insn;
        // The vector for undefined instructions; a data abort would have ended at 0x10.
        EXPECT_EQ(cpu.pc(), 4u);
    }
}

TEST_F(CpuTest, LdmAbortLeavesRegistersAlone) {
    // The last word of the transfer is in an unmapped page.
    enable_mmu();
    // Has to follow enable_mmu, which maps the first 16 MiB and would overwrite this cleared
    // entry.
    pt.l1(0x00100000, 0);
    for (unsigned i = 0; i < 6; ++i) cpu.set_reg(i, 0x500 + i);
    // Set after the loop, which also writes r1. The four words start at 0x000ffff8, so r2 and r3
    // are readable and the word for r4, at 0x00100000, is the first to fault.
    cpu.set_reg(1, 0x000ffff8);
    step_one(block(true, 1, 0x3c, false, true, true));  // ldmia r1!, {r2-r5}
    EXPECT_EQ(cpu.pc(), 0x10u);
    // The FAR holds the first address that failed, not the base. The FSR value 5 is a section
    // translation fault.
    EXPECT_EQ(cpu.cp15().far, 0x00100000u);
    EXPECT_EQ(cpu.cp15().fsr, 5u);
    EXPECT_EQ(cpu.banked_reg(Mode::Svc, 1), 0x000ffff8u);
    // Includes r2 and r3, whose words could be read, so nothing may be committed until the whole
    // transfer is known to succeed.
    for (unsigned i = 2; i <= 5; ++i) EXPECT_EQ(cpu.reg(i), 0x500 + i);
}

// ---- swap ------------------------------------------------------------------------

TEST_F(CpuTest, SwapWordAndByte) {
    // The word swap moves 0x11223344 to r0 and 0xaabbccdd to memory. The byte swap then returns
    // 0xdd zero-extended and stores the low byte of r0, 0x44, leaving the other three bytes.
    bus.set_word(0x20000, 0x11223344);
    cpu.set_reg(1, 0xaabbccdd);
    cpu.set_reg(2, 0x20000);
    step_one(swp(0, 1, 2));
    EXPECT_EQ(cpu.reg(0), 0x11223344u);
    EXPECT_EQ(bus.word(0x20000), 0xaabbccddu);
    step_one(swp(3, 0, 2, true));
    EXPECT_EQ(cpu.reg(3), 0xddu);
    EXPECT_EQ(bus.word(0x20000), 0xaabbcc44u);
}

// The page allows the read half of the swap but not the write half. The permission fault must
// therefore be found before r0 receives the old memory value.
TEST_F(CpuTest, SwapToReadOnlyPageChangesNothing) {
    enable_mmu();
    pt.section(0x00100000, 0x00100000, 2);  // user read-only
    // Makes the MiB with the code and vectors open to user mode; enable_mmu mapped it for the
    // kernel alone, and the swap could not even be fetched.
    pt.section(0, 0, 3);
    cpu.set_cp15(cpu.cp15());
    bus.set_word(0x00100000, 0x1234);
    set_mode(Mode::Usr, 0);
    cpu.set_reg(0, 0x77);
    cpu.set_reg(1, 0x99);
    cpu.set_reg(2, 0x00100000);
    step_one(swp(0, 1, 2));
    EXPECT_EQ(cpu.pc(), 0x10u);
    EXPECT_EQ(cpu.cp15().fsr, 13u);
    EXPECT_EQ(bus.word(0x00100000), 0x1234u);
    EXPECT_EQ(cpu.banked_reg(Mode::Usr, 0), 0x77u);
}

// ---- status registers ------------------------------------------------------------

struct PsrCase {
    const char* name;
    Mode start;
    uint32_t insn, r0;
    uint32_t want_cpsr;
};

class StatusRegister : public CpuTest, public ::testing::WithParamInterface<PsrCase> {};

TEST_P(StatusRegister, MsrFieldsAndPrivilege) {
    const PsrCase& t = GetParam();
    set_mode(t.start, t.start == Mode::Usr ? 0 : psr::I | psr::F);
    cpu.set_reg(0, t.r0);
    step_one(t.insn);
    EXPECT_EQ(cpu.cpsr(), t.want_cpsr);
}

constexpr uint32_t kSvc = uint32_t(Mode::Svc), kUsr = uint32_t(Mode::Usr);
constexpr uint32_t kIF = psr::I | psr::F;

const PsrCase kPsrCases[] = {
    {"user_only_flags", Mode::Usr, msr(false, 0xf, 0), 0xf00000d3, 0xf0000000 | kUsr},
    {"user_control_ignored", Mode::Usr, msr(false, 0x1, 0), 0x000000d3, kUsr},
    {"svc_to_system", Mode::Svc, msr(false, 0x1, 0), 0x1f | psr::I, psr::I | 0x1f},
    {"svc_flags_imm", Mode::Svc, msri(false, 0x8, 0xf0, 8), 0, 0xf0000000 | kIF | kSvc},
    {"svc_invalid_mode_kept", Mode::Svc, msr(false, 0x1, 0), 0x05, kSvc},
    {"svc_thumb_bit_ignored", Mode::Svc, msr(false, 0x1, 0), 0x33, kSvc},
    {"svc_flags_only_mask", Mode::Svc, msr(false, 0x8, 0), 0x500000d1, 0x50000000 | kIF | kSvc},
};

INSTANTIATE_TEST_SUITE_P(Cpu, StatusRegister, ::testing::ValuesIn(kPsrCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Mask 0x9 writes both the flags and the control byte. The immediate form then replaces the top
// byte alone, so 0x800000d0 becomes 0x400000d0 with 0xd0 kept.
TEST_F(CpuTest, SpsrTransfers) {
    cpu.set_reg(0, 0x800000d0);
    step_one(msr(true, 0x9, 0));
    EXPECT_EQ(cpu.spsr(Mode::Svc), 0x800000d0u);
    step_one(msri(true, 0x8, 0x4, 4));  // spsr_f = 0x40000000
    EXPECT_EQ(cpu.spsr(Mode::Svc), 0x400000d0u);
    step_one(mrs(5, true));
    EXPECT_EQ(cpu.reg(5), 0x400000d0u);
    step_one(mrs(6, false));
    EXPECT_EQ(cpu.reg(6), cpu.cpsr());
    // User and system mode have no SPSR.
    for (Mode m : {Mode::Usr, Mode::Sys}) {
        for (uint32_t insn : {mrs(1, true), msr(true, 0x9, 0)}) {
            cpu.reset();
            set_mode(m, 0);
            step_one(insn);
            EXPECT_EQ(mode(), Mode::Und) << std::hex << insn;
        }
    }
}

TEST_F(CpuTest, BankedRegistersPerMode) {
    // Written from inside each mode in turn (user registers through system
    // mode): r8-r12 are banked only for FIQ, r13/r14 for every exception mode.
    const Mode modes[] = {Mode::Usr, Mode::Fiq, Mode::Irq, Mode::Svc, Mode::Abt, Mode::Und};
    // Makes a value that names its owner: the mode number from bit 8 up and the register number
    // below it.
    auto tag = [](Mode m, unsigned i) { return uint32_t(m) << 8 | i; };
    // Fills all banks before any is read, so that a write reaching the wrong bank is seen as
    // another mode's tag.
    for (Mode m : modes) {
        set_mode(m == Mode::Usr ? Mode::Sys : m);
        for (unsigned i = 8; i <= 14; ++i) cpu.set_reg(i, tag(m, i));
    }
    for (Mode m : modes) {
        set_mode(m == Mode::Usr ? Mode::Sys : m);
        for (unsigned i = 8; i <= 14; ++i) {
            // The modes other than FIQ share one r8-r12, so those registers keep the tag of the
            // last mode to write them, which is Und as the end of the array. Changing that order
            // means changing this line.
            const Mode owner = i >= 13 ? m : (m == Mode::Fiq ? Mode::Fiq : Mode::Und);
            EXPECT_EQ(cpu.reg(i), tag(owner, i)) << "mode " << int(m) << " r" << i;
            EXPECT_EQ(cpu.banked_reg(m, i), tag(owner, i)) << "mode " << int(m) << " r" << i;
        }
    }
    // The core is still in undefined mode here, so this writes the bank of an inactive mode, which
    // must show up once that mode is entered.
    cpu.set_banked_reg(Mode::Irq, 13, 0xabc);
    set_mode(Mode::Irq);
    EXPECT_EQ(cpu.reg(13), 0xabcu);
    EXPECT_EQ(cpu.banked_reg(Mode::Fiq, 8), tag(Mode::Fiq, 8));
}

// ---- undefined encodings -----------------------------------------------------------

struct UndCase {
    const char* name;
    uint32_t insn;
};

class UndefinedEncoding : public CpuTest, public ::testing::WithParamInterface<UndCase> {};

// Starts with Z set and both interrupt masks clear. Entry must save that CPSR, set lr to the
// following instruction and mask IRQ, but leave FIQ enabled.
TEST_P(UndefinedEncoding, RaisesUndefined) {
    cpu.set_cpsr(Z | uint32_t(Mode::Svc));
    step_one(GetParam().insn);
    EXPECT_EQ(mode(), Mode::Und);
    EXPECT_EQ(cpu.pc(), 4u);
    EXPECT_EQ(cpu.reg(14), kCode + 4);
    EXPECT_EQ(cpu.spsr(Mode::Und), Z | uint32_t(Mode::Svc));
    EXPECT_TRUE(cpu.cpsr() & psr::I);
    EXPECT_FALSE(cpu.cpsr() & psr::F);
}

// Mixes instructions from later architecture versions, such as clz, blx and ldrex, with
// coprocessor forms and odd register choices such as pc as the base of an ldm. A row here states
// that the core must trap instead of executing something close to it.
const UndCase kUndCases[] = {
    {"bx", 0xe12fff1e},       {"blx_reg", 0xe12fff30},   {"blx_imm", 0xfa000000},  {"clz", 0xe16f0f10},
    {"ldrd", 0xe1c000d0},     {"strd", 0xe1c000f0},      {"qadd", 0xe1010050},     {"smulbb", 0xe1600080},
    {"smlabb", 0xe1000080},   {"bkpt", 0xe1200070},      {"pld", 0xf5d1f000},      {"ldrex", 0xe1910f9f},
    {"strex", 0xe1810f92},    {"umaal", 0xe0400091},     {"mrc_p14", 0xee100e10},  {"vmrs_p10", 0xeef10a10},
    {"vmsr_p10", 0xeee10a10}, {"cdp_p15", 0xee000f00},   {"ldc_p15", 0xed900f00},  {"stc_p15", 0xed800f00},
    {"udf_space", 0xe7ffdefe}, {"udf_space2", 0xe6000011}, {"cond_nv", 0xf3a00001}, {"movw", 0xe3000000},
    {"mcr_opc1", 0xee210f10}, {"mul_pc", 0xe00f0291},    {"swp_pc", 0xe10f0091},   {"ldm_pc_base", 0xe89f0003},
};

INSTANTIATE_TEST_SUITE_P(Cpu, UndefinedEncoding, ::testing::ValuesIn(kUndCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(CpuTest, NeighboursOfUndefinedSpaceExecute) {
    // Valid ARMv4 encodings next to the undefined ones must not trap.
    const uint32_t ok[] = {
        mrs(0, false), msr(false, 0x8, 1), swp(0, 1, 2), mul(0, 1, 2), mull(4, 3, 1, 2, false),
        half(true, H, 0, 2, 0), half(false, H, 0, 2, 0), half(true, SB, 0, 2, 0), half(true, SH, 0, 2, 0),
        mcr(7, 10, 4, 0), mcr(7, 5, 0, 0), mcr(15, 1, 2, 0)};
    for (uint32_t insn : ok) {
        cpu.reset();
        // Gives the swap and the halfword transfers a RAM address; reset has just run, so it is
        // set again on each pass.
        cpu.set_reg(2, 0x20000);
        step_one(insn);
        EXPECT_EQ(mode(), Mode::Svc) << std::hex << insn;
        EXPECT_EQ(cpu.pc(), kCode + 4) << std::hex << insn;
    }
}

}  // namespace
}  // namespace emu::test
