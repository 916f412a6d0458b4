// Data processing and multiplies.
#include <array>
#include <utility>

#include "cpu/handlers.h"

namespace emu::cpu_detail {

namespace {

using Impl = Cpu::Impl;

// Operand 2 with the shifter carry-out (carry holds C on entry, 0 or 1).
template <unsigned K, bool S>
[[gnu::always_inline]] inline uint32_t shifter(Impl& c, const Op& op, uint32_t& carry) {
    // carry stays as it came in, so a logical op with S and an unrotated immediate keeps C.
    if constexpr (K == kImm) {
        return op.imm;
    } else if constexpr (K == kImmRot) {
        // After a rotation the last bit moved out is also bit 31 of the result.
        if (S) carry = op.imm >> 31;
        return op.imm;
    } else {
        const uint32_t rm = c.r[op.imm & 15];
        const unsigned amt = (op.imm >> 8) & 63;
        if constexpr (K == kReg) {
            return rm;
        } else if constexpr (K == kLsl) {  // 1..31
            // An amount of 0 would shift by 32 here, which C++ leaves undefined; the decoder sends
            // LSL #0 to kReg instead. Example: 0x80000001 shifted by 1 gives 2 with carry 1.
            if (S) carry = (rm >> (32 - amt)) & 1;
            return rm << amt;
        } else if constexpr (K == kLsr) {  // 1..32
            if (S) carry = (rm >> (amt - 1)) & 1;
            // Widening to 64 bits makes a shift by 32 well defined, with result 0.
            return uint32_t(uint64_t(rm) >> amt);
        } else if constexpr (K == kAsr) {  // 1..32
            // Sign extension to 64 bits lets a shift by 32 yield 0 or 0xFFFFFFFF, with bit 31 as
            // carry.
            const int64_t x = int32_t(rm);
            if (S) carry = uint32_t(x >> (amt - 1)) & 1;
            return uint32_t(x >> amt);
        } else if constexpr (K == kRor) {  // 1..31
            if (S) carry = (rm >> (amt - 1)) & 1;
            return rotr32(rm, amt);
        } else if constexpr (K == kRrx) {
            // The old carry enters at bit 31, so the result has to be formed before carry is
            // replaced.
            const uint32_t res = (rm >> 1) | (carry << 31);
            if (S) carry = rm & 1;
            return res;
        } else {  // shift by register: only the bottom byte of Rs counts
            const unsigned s = c.r[(op.imm >> 16) & 15] & 0xff;
            // A register amount of 0 changes neither value nor carry, unlike an immediate 0, which
            // can mean 32 or RRX.
            if (s == 0) return rm;
            switch ((op.imm >> 24) & 3) {
            case 0:  // LSL
                if (s < 32) {
                    if (S) carry = (rm >> (32 - s)) & 1;
                    return rm << s;
                }
                // At exactly 32 the last bit out is bit 0; beyond that just zeros leave.
                if (S) carry = s == 32 ? (rm & 1) : 0;
                return 0;
            case 1:  // LSR
                if (s < 32) {
                    if (S) carry = (rm >> (s - 1)) & 1;
                    return rm >> s;
                }
                if (S) carry = s == 32 ? (rm >> 31) : 0;
                return 0;
            case 2:  // ASR
                if (s < 32) {
                    if (S) carry = uint32_t(int32_t(rm) >> (s - 1)) & 1;
                    return uint32_t(int32_t(rm) >> s);
                }
                if (S) carry = rm >> 31;
                return uint32_t(int32_t(rm) >> 31);
            default:  // ROR
                // A nonzero multiple of 32 returns the value unchanged but still sets carry from
                // bit 31. Handling it here also keeps the shift count below from becoming -1.
                if ((s & 31) == 0) {
                    if (S) carry = rm >> 31;
                    return rm;
                }
                if (S) carry = (rm >> ((s & 31) - 1)) & 1;
                return rotr32(rm, s & 31);
            }
        }
    }
}

// a + b + cin with the NZCV it produces (subtraction is a + ~b + !borrow).
[[gnu::always_inline]] inline uint32_t add_with_flags(uint32_t a, uint32_t b, uint32_t cin, uint32_t& nf) {
    // Bit 32 of the wide sum is the carry. V is set when the operands agree in sign and the result
    // does not: 0x7FFFFFFF + 1 gives 0x80000000 with V set and C clear.
    const uint64_t sum = uint64_t(a) + b + cin;
    const uint32_t res = uint32_t(sum);
    nf = nz_flags(res) | (uint32_t(sum >> 32) << 29) | (((~(a ^ b) & (a ^ res)) >> 31) << 28);
    return res;
}

// a - b with its NZCV (C is "no borrow").
[[gnu::always_inline]] inline uint32_t sub_with_flags(uint32_t a, uint32_t b, uint32_t& nf) {
    const uint32_t res = a - b;
    // Overflow needs operands of different sign and a result whose sign differs from a. Example: 3
    // - 5 gives 0xFFFFFFFE with C and V clear.
    nf = nz_flags(res) | (uint32_t(a >= b) << 29) | ((((a ^ b) & (a ^ res)) >> 31) << 28);
    return res;
}

// Rd = pc: a branch, or with S the exception return CPSR = SPSR.
template <bool S>
const Op* write_pc(Impl& c, const Op* op, int64_t n, uint32_t value) {
    if constexpr (S) {
        c.commit(n);
        // Modes without an SPSR have nothing to restore: ARMv4 leaves the
        // result unpredictable, this core takes it as undefined.
        if (!c.has_spsr()) {
            c.undefined(*op);
            return nullptr;
        }
        // The SPSR must be read before write_cpsr(), because the mode it switches to decides which
        // SPSR is current.
        const uint32_t spsr = c.cur_spsr();
        c.write_cpsr(spsr, 0xffffffffu);
        c.r[15] = value & ~3u;
        // The mode may have changed, so this path ends the block and asks for a new lookup rather
        // than chaining through jump().
        c.need_resolve = true;
        c.end_block();
        return nullptr;
    } else {
        return jump(c, value & ~3u, n);
    }
}

// The template arguments settle opcode, S, operand kind and r15 use at compile time. The compares
// share the arithmetic of AND, EOR, SUB and ADD and differ in dropping the result.
template <unsigned OPC, bool S, unsigned K, bool PC, bool F = false>
const Op* dp(Impl& c, const Op* op, int64_t n) {
    // r15 reads as the instruction address plus 8, or plus 12 when a register gives the shift
    // amount. ADD r0,pc,#4 at 0x8000 thus yields 0x800C.
    if constexpr (PC) c.r[15] = c.pc_of(*op) + (K == kRegShift ? 12 : 8);
    uint32_t carry = (c.flags >> 29) & 1;
    const uint32_t b = shifter<K, S>(c, *op, carry);
    const uint32_t a = c.r[op->rn];
    uint32_t res = 0, nf = 0;
    constexpr bool kLogical = OPC == 0 || OPC == 1 || OPC == 8 || OPC == 9 || OPC >= 12;
    constexpr bool kTest = OPC >= 8 && OPC <= 11;
    // ADC, SBC and RSC take C from c.flags, not from carry, which the shifter may have replaced.
    // Example: SBC of 5 and 3 with C clear is 5 + ~3 + 0 = 1.
    if constexpr (OPC == 0 || OPC == 8) res = a & b;
    else if constexpr (OPC == 1 || OPC == 9) res = a ^ b;
    else if constexpr (OPC == 2 || OPC == 10) res = S ? sub_with_flags(a, b, nf) : a - b;
    else if constexpr (OPC == 3) res = S ? sub_with_flags(b, a, nf) : b - a;
    else if constexpr (OPC == 4 || OPC == 11) res = S ? add_with_flags(a, b, 0, nf) : a + b;
    else if constexpr (OPC == 5) res = add_with_flags(a, b, (c.flags >> 29) & 1, nf);
    else if constexpr (OPC == 6) res = add_with_flags(a, ~b, (c.flags >> 29) & 1, nf);
    else if constexpr (OPC == 7) res = add_with_flags(b, ~a, (c.flags >> 29) & 1, nf);
    else if constexpr (OPC == 12) res = a | b;
    else if constexpr (OPC == 13) res = b;
    else if constexpr (OPC == 14) res = a & ~b;
    else res = ~b;
    // Logical ops get C from the shifter and leave V as it was.
    if constexpr (S && kLogical) nf = nz_flags(res) | (carry << 29) | (c.flags & psr::V);
    if constexpr (kTest) {
        // Flags are stored before the epilogue, which sees the outcome through c. This expects S
        // set: classify() sends compares without S elsewhere, and an instance without S would
        // clear the flags.
        c.flags = nf;
        if constexpr (F) return next_after_compare(c, op, n);
        return next(c, op, n);
    } else {
        // This test precedes the flag update because, with S, a write to r15 takes its flags from
        // the SPSR.
        if (__builtin_expect(op->rd == 15, 0)) return write_pc<S>(c, op, n, res);
        c.r[op->rd] = res;
        if constexpr (S) c.flags = nf;
        return next(c, op, n);
    }
}

template <size_t... I>
constexpr auto make_dp_table(std::index_sequence<I...>) {
    // Index: ((opc * 2 + S) * kNumShk + shk) * 2 + pc, then * 2 + conditional.
    return std::array<Handler, sizeof...(I)>{
        {(I & 1) ? &cond<&dp<unsigned(I / (8 * kNumShk)), ((I / (4 * kNumShk)) & 1) != 0,
                             unsigned((I / 4) % kNumShk), ((I >> 1) & 1) != 0>>
                 : &dp<unsigned(I / (8 * kNumShk)), ((I / (4 * kNumShk)) & 1) != 0,
                       unsigned((I / 4) % kNumShk), ((I >> 1) & 1) != 0>...}};
}
// Holds every combination of the template arguments. dp_handler() computes the same index, so the
// layout must change in both places.
constexpr auto kDpTable = make_dp_table(std::make_index_sequence<16 * 2 * kNumShk * 2 * 2>{});

// The compares with the fused epilogue.  Index: ((opc - 8) * kNumShk + shk)
// * 2 + pc, then * 2 + conditional.
template <size_t... I>
constexpr auto make_fused_test_table(std::index_sequence<I...>) {
    return std::array<Handler, sizeof...(I)>{
        {(I & 1) ? &cond<&dp<8 + unsigned(I / (4 * kNumShk)), true, unsigned((I / 4) % kNumShk),
                             ((I >> 1) & 1) != 0, true>>
                 : &dp<8 + unsigned(I / (4 * kNumShk)), true, unsigned((I / 4) % kNumShk), ((I >> 1) & 1) != 0,
                       true>...}};
}
// S is fixed to true here, so the table needs no S dimension.
constexpr auto kFusedTest = make_fused_test_table(std::make_index_sequence<4 * kNumShk * 2 * 2>{});

// MUL/MLA.  With S, N and Z follow the result; C is unpredictable on ARMv4
// and kept unchanged here, V is unaffected.
template <bool A, bool S>
const Op* mul(Impl& c, const Op* op, int64_t n) {
    // The low 32 bits of a product are the same for signed and unsigned operands, so one form
    // serves both.
    uint32_t res = c.r[op->imm & 15] * c.r[(op->imm >> 8) & 15];
    if constexpr (A) res += c.r[op->rn];
    c.r[op->rd] = res;
    if constexpr (S) c.flags = nz_flags(res) | (c.flags & (psr::C | psr::V));
    return next(c, op, n);
}

// UMULL/UMLAL/SMULL/SMLAL: RdLo is the rn field, RdHi the rd field.  Flags
// as for MUL (C and V kept).
template <bool Sg, bool A, bool S>
const Op* mull(Impl& c, const Op* op, int64_t n) {
    const uint32_t rm = c.r[op->imm & 15], rs = c.r[(op->imm >> 8) & 15];
    // Example: 0xFFFFFFFF times 2 is -2 when signed, with high word 0xFFFFFFFF; unsigned, the high
    // word is 1. The low word is 0xFFFFFFFE in both.
    uint64_t res = Sg ? uint64_t(int64_t(int32_t(rm)) * int64_t(int32_t(rs))) : uint64_t(rm) * rs;
    // The 64-bit accumulator must be read before either half is overwritten below.
    if constexpr (A) res += (uint64_t(c.r[op->rd]) << 32) | c.r[op->rn];
    c.r[op->rn] = uint32_t(res);
    c.r[op->rd] = uint32_t(res >> 32);
    // N is bit 63 of the result, and Z needs all 64 bits to be zero.
    if constexpr (S)
        c.flags = (uint32_t(res >> 32) & psr::N) | (res == 0 ? psr::Z : 0) | (c.flags & (psr::C | psr::V));
    return next(c, op, n);
}

// Element 0 is the bare handler and element 1 its conditional wrapper, so cc is the index.
template <Handler H>
constexpr Handler kPair[2] = {H, &cond<H>};

constexpr const Handler* kMul[2][2] = {{kPair<&mul<false, false>>, kPair<&mul<false, true>>},
                                       {kPair<&mul<true, false>>, kPair<&mul<true, true>>}};
constexpr const Handler* kMull[2][2][2] = {
    {{kPair<&mull<false, false, false>>, kPair<&mull<false, false, true>>},
     {kPair<&mull<false, true, false>>, kPair<&mull<false, true, true>>}},
    {{kPair<&mull<true, false, false>>, kPair<&mull<true, false, true>>},
     {kPair<&mull<true, true, false>>, kPair<&mull<true, true, true>>}},
};

}  // namespace

// fuse affects just the four compares with S set; other opcodes get the same handler either way.
Handler dp_handler(unsigned opc, bool s, unsigned shk, bool pc, bool cc, bool fuse) {
    if (fuse && s && opc >= 8 && opc <= 11)
        return kFusedTest[(((opc - 8) * kNumShk + shk) * 2 + (pc ? 1 : 0)) * 2 + (cc ? 1 : 0)];
    return kDpTable[(((opc * 2 + (s ? 1 : 0)) * kNumShk + shk) * 2 + (pc ? 1 : 0)) * 2 + (cc ? 1 : 0)];
}
// The bools index the nested arrays directly, so the argument order must match the nesting in kMul
// and kMull.
Handler mul_handler(bool acc, bool s, bool cc) { return kMul[acc][s][cc]; }
Handler mull_handler(bool sign, bool acc, bool s, bool cc) { return kMull[sign][acc][s][cc]; }

}  // namespace emu::cpu_detail
