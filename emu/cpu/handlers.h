// Instruction handlers, selected by the decoder.  Each family is a template
// instantiated over the fields that shape its hot path; the decoder picks
// the instance and stores the remaining fields in the Op.
//
// Op payloads (rd/rn are the instruction's Rd/Rn unless noted):
//   data processing  imm = operand (immediate forms) or
//                    rm | amount << 8 | rs << 16 | type << 24 (register forms)
//   multiply         rd = Rd (RdHi), rn = Rn (RdLo), imm = rm | rs << 8
//   load/store       imm = offset (immediate) or rm | amount << 8 | type << 16
//   halfword         imm = offset (immediate) or rm
//   block transfer   imm = register list | W << 16 | S << 17
//   swap             rd = Rd, rn = Rn, imm = Rm
//   branch           imm = byte offset from pc + 8
//   MRS              rd, imm = R (SPSR)
//   MSR              imm = operand (immediate) or rm, rd = field mask | R << 4
//                    | immediate << 5
//   coprocessor      imm = raw instruction word
#pragma once

#include "cpu/impl.h"

namespace emu::cpu_detail {

// Every selector takes `cc`: the instruction is conditional (not AL), so
// the handler must test the condition first.
// `fuse`: a compare (TST/TEQ/CMP/CMN) runs a conditional branch that
// follows it straight from its own handler.
Handler dp_handler(unsigned opc, bool s, unsigned shk, bool pc, bool cc, bool fuse = false);
Handler mul_handler(bool acc, bool s, bool cc);
Handler mull_handler(bool sign, bool acc, bool s, bool cc);
// kind: 0 immediate offset, 1 register, 2 shifted register.
Handler ldst_handler(bool l, bool b, bool p, bool u, bool w, unsigned kind, bool pc, bool cc);
// sh: 1 unsigned halfword, 2 signed byte, 3 signed halfword.
Handler half_handler(bool l, bool p, bool u, bool w, bool imm, unsigned sh, bool pc, bool cc);
// `fast`: with the in-page fast path (otherwise every word on its own).
Handler block_handler(bool l, bool p, bool u, bool cc, bool fast = true);
Handler swp_handler(bool byte, bool cc);

const Op* op_branch(Cpu::Impl& c, const Op* op, int64_t n);
const Op* op_branch_link(Cpu::Impl& c, const Op* op, int64_t n);
const Op* op_swi(Cpu::Impl& c, const Op* op, int64_t n);
const Op* op_undefined(Cpu::Impl& c, const Op* op, int64_t n);
const Op* op_mrs(Cpu::Impl& c, const Op* op, int64_t n);
const Op* op_msr(Cpu::Impl& c, const Op* op, int64_t n);
const Op* op_cp15(Cpu::Impl& c, const Op* op, int64_t n);

// ---- chaining ------------------------------------------------------------

// Runs the op at `op` next, or ends the chain there.
[[gnu::always_inline]] inline const Op* dispatch(Cpu::Impl& c, const Op* op, int64_t n) {
    if (__builtin_expect(n <= 0, 0)) {
        c.commit(0);
        return op;
    }
    return op->fn(c, op, n - 1);
}

// The common epilogue: on to the following op.
[[gnu::always_inline]] inline const Op* next(Cpu::Impl& c, const Op* op, int64_t n) {
    return dispatch(c, op + 1, n);
}

// Entry of the handler H for a conditional instruction.
template <Handler H>
const Op* cond(Cpu::Impl& c, const Op* op, int64_t n) {
    if ((op->cmask >> (c.flags >> 28)) & 1) return H(c, op, n);
    return next(c, op, n);
}

// The epilogue of a compare: a conditional branch after it runs from here,
// so the pair pays one indirect jump fewer.  This is exactly what next()
// would do for that op (the count, the condition, the chain's end); any
// other op, an undecoded one included, goes through next().
[[gnu::always_inline]] inline const Op* next_after_compare(Cpu::Impl& c, const Op* op, int64_t n) {
    const Op* b = op + 1;
    if (__builtin_expect(n > 0, 1) && b->fn == &cond<&op_branch>) {
        if ((b->cmask >> (c.flags >> 28)) & 1) return op_branch(c, b, n - 1);
        return next(c, b, n - 1);
    }
    return next(c, op, n);
}

// H, or its conditional entry.
template <Handler H>
constexpr Handler with_cond(bool cc) {
    return cc ? &cond<H> : H;
}

// Continues at `target` (word aligned) in a page entered before.
const Op* jump_far(Cpu::Impl& c, uint32_t target, int64_t n);

// A taken branch: chains straight on within the executing page.
[[gnu::always_inline]] inline const Op* jump(Cpu::Impl& c, uint32_t target, int64_t n) {
    const uint32_t off = target - c.cur_va_page;
    if (__builtin_expect(off < 0x1000 && n > 0, 1)) {
        const Op* op = reinterpret_cast<const Op*>(c.cur_ops_base + (uintptr_t(off) << 2));
        return op->fn(c, op, n - 1);
    }
    return jump_far(c, target, n);
}

// jump(), out of line: for rare redirections from a handler whose fast path
// must stay a leaf (a load into the pc).
const Op* jump_cold(Cpu::Impl& c, uint32_t target, int64_t n);

// Leaves the chain with r[15] = target.
[[gnu::always_inline]] inline const Op* leave(Cpu::Impl& c, uint32_t target, int64_t n) {
    c.r[15] = target;
    c.commit(n);
    return nullptr;
}

// After a handler that committed the budget and took a slow path (which
// may have ended the block or changed translation): the next op, if the
// chain may go on.
[[gnu::always_inline]] inline const Op* resume(Cpu::Impl& c, const Op* op, int64_t n) {
    if (__builtin_expect(c.budget > 0 && !c.need_resolve, 1)) return next(c, op, n);
    c.r[15] = c.pc_of(*op) + 4;
    return nullptr;
}

// As resume(), for a redirection to `target`.
[[gnu::always_inline]] inline const Op* resume_at(Cpu::Impl& c, uint32_t target, int64_t n) {
    if (__builtin_expect(c.budget > 0 && !c.need_resolve, 1)) return jump(c, target, n);
    c.r[15] = target;
    return nullptr;
}

inline uint32_t rotr32(uint32_t v, unsigned n) {
    n &= 31;
    return n ? (v >> n) | (v << (32 - n)) : v;
}

}  // namespace emu::cpu_detail
