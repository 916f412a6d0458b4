// Branches, software interrupts, status-register transfers, coprocessor
// register transfers and undefined instructions.
#include "cpu/handlers.h"

namespace emu::cpu_detail {

bool op_branch(Cpu::Impl& c, const Op& op) {
    const uint32_t target = c.pc_of(op) + 8 + op.imm;
    c.r[15] = target;
    if (c.idle_skip && int32_t(op.imm) < 0) c.idle_check(target);
    return true;
}

bool op_branch_link(Cpu::Impl& c, const Op& op) {
    const uint32_t pc = c.pc_of(op);
    c.r[14] = pc + 4;
    c.r[15] = pc + 8 + op.imm;
    return true;
}

bool op_swi(Cpu::Impl& c, const Op& op) {
    const uint32_t pc = c.pc_of(op);
    c.take_exception(Exception::Swi, pc + 4, pc + 4);
    return true;
}

bool op_undefined(Cpu::Impl& c, const Op& op) { return c.undefined(op); }

bool op_mrs(Cpu::Impl& c, const Op& op) {
    uint32_t v;
    if (op.imm) {
        if (!c.has_spsr()) return c.undefined(op);
        v = c.cur_spsr();
    } else {
        v = c.cpsr();
    }
    c.r[op.rd] = v;
    return false;
}

bool op_msr(Cpu::Impl& c, const Op& op) {
    const uint32_t v = (op.rd & 0x20) ? op.imm : c.r[op.imm & 15];
    uint32_t bytes = 0;
    for (unsigned f = 0; f < 4; ++f)
        if (op.rd & (1u << f)) bytes |= 0xffu << (8 * f);
    if (op.rd & 0x10) {
        if (!c.has_spsr()) return c.undefined(op);
        uint32_t& s = c.cur_spsr();
        s = (s & ~bytes) | (v & bytes);
        return false;
    }
    // User mode may change the condition flags only.
    if (!c.privileged()) bytes &= 0xff000000u;
    c.write_cpsr(v, bytes);
    if (bytes & 0xffu) return c.resync_next(op);
    return false;
}

bool op_cp15(Cpu::Impl& c, const Op& op) {
    if (!c.privileged()) return c.undefined(op);
    return c.cp15_access(op);
}

}  // namespace emu::cpu_detail
