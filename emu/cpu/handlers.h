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

Handler dp_handler(unsigned opc, bool s, unsigned shk, bool pc);
Handler mul_handler(bool acc, bool s);
Handler mull_handler(bool sign, bool acc, bool s);
// kind: 0 immediate offset, 1 register, 2 shifted register.
Handler ldst_handler(bool l, bool b, bool p, bool u, bool w, unsigned kind, bool pc);
// sh: 1 unsigned halfword, 2 signed byte, 3 signed halfword.
Handler half_handler(bool l, bool p, bool u, bool w, bool imm, unsigned sh, bool pc);
Handler block_handler(bool l, bool p, bool u);
Handler swp_handler(bool byte);

bool op_branch(Cpu::Impl& c, const Op& op);
bool op_branch_link(Cpu::Impl& c, const Op& op);
bool op_swi(Cpu::Impl& c, const Op& op);
bool op_undefined(Cpu::Impl& c, const Op& op);
bool op_mrs(Cpu::Impl& c, const Op& op);
bool op_msr(Cpu::Impl& c, const Op& op);
bool op_cp15(Cpu::Impl& c, const Op& op);

inline uint32_t rotr32(uint32_t v, unsigned n) {
    n &= 31;
    return n ? (v >> n) | (v << (32 - n)) : v;
}

}  // namespace emu::cpu_detail
