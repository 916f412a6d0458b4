// Branches, software interrupts, status-register transfers, coprocessor
// register transfers and undefined instructions.
#include "cpu/handlers.h"

namespace emu::cpu_detail {

// The idle probe of a backward branch, out of line so that the branch
// itself stays a leaf without a frame.
[[gnu::noinline, gnu::cold]] static const Op* branch_probe(Cpu::Impl& c, uint32_t target, int64_t n) {
    c.commit(n);
    c.r[15] = target;
    c.idle_check(target);  // may end the block
    return resume_at(c, target, n);
}

const Op* op_branch(Cpu::Impl& c, const Op* op, int64_t n) {
    const uint32_t target = c.pc_of(*op) + 8 + op->imm;
    // Backward branches count down to the next idle probe, so a busy loop
    // pays one decrement per round rather than a register comparison.
    if (int32_t(op->imm) < 0 && __builtin_expect(--c.idle_countdown == 0, 0)) return branch_probe(c, target, n);
    return jump(c, target, n);
}

const Op* op_branch_link(Cpu::Impl& c, const Op* op, int64_t n) {
    const uint32_t pc = c.pc_of(*op);
    c.r[14] = pc + 4;
    return jump(c, pc + 8 + op->imm, n);
}

const Op* op_swi(Cpu::Impl& c, const Op* op, int64_t n) {
    c.commit(n);
    const uint32_t pc = c.pc_of(*op);
    c.take_exception(Exception::Swi, pc + 4, pc + 4);
    return nullptr;
}

const Op* op_undefined(Cpu::Impl& c, const Op* op, int64_t n) {
    c.commit(n);
    c.undefined(*op);
    return nullptr;
}

const Op* op_mrs(Cpu::Impl& c, const Op* op, int64_t n) {
    uint32_t v;
    if (op->imm) {
        if (!c.has_spsr()) return op_undefined(c, op, n);
        v = c.cur_spsr();
    } else {
        v = c.cpsr();
    }
    c.r[op->rd] = v;
    return next(c, op, n);
}

const Op* op_msr(Cpu::Impl& c, const Op* op, int64_t n) {
    const uint32_t v = (op->rd & 0x20) ? op->imm : c.r[op->imm & 15];
    uint32_t bytes = 0;
    for (unsigned f = 0; f < 4; ++f)
        if (op->rd & (1u << f)) bytes |= 0xffu << (8 * f);
    if (op->rd & 0x10) {
        if (!c.has_spsr()) return op_undefined(c, op, n);
        uint32_t& s = c.cur_spsr();
        s = (s & ~bytes) | (v & bytes);
        return next(c, op, n);
    }
    // User mode may change the condition flags only.
    if (!c.privileged()) bytes &= 0xff000000u;
    c.commit(n);
    c.write_cpsr(v, bytes);
    if (bytes & 0xffu) {
        c.resync_next(*op);
        return nullptr;
    }
    return resume(c, op, n);
}

const Op* op_cp15(Cpu::Impl& c, const Op* op, int64_t n) {
    if (!c.privileged()) return op_undefined(c, op, n);
    c.commit(n);
    if (c.cp15_access(*op)) return nullptr;
    return resume(c, op, n);
}

[[gnu::noinline]] const Op* jump_cold(Cpu::Impl& c, uint32_t target, int64_t n) { return jump(c, target, n); }

const Op* jump_far(Cpu::Impl& c, uint32_t target, int64_t n) {
    if (n > 0) {
        const uint32_t page = target & ~kPageMask;
        Cpu::Impl::SoftTlbEntry& e = c.tlb_entry(c.tlb, target);
        if (__builtin_expect(e.xtag == page, 1)) {
            if (CodePage* p = c.code[e.ppn]) {
                c.cur_page = p;
                c.cur_ops_base = reinterpret_cast<uintptr_t>(p->ops);
                c.cur_va_page = page;
                const Op* op = &p->ops[(target & kPageMask) >> 2];
                return op->fn(c, op, n - 1);
            }
        }
    }
    return leave(c, target, n);
}

}  // namespace emu::cpu_detail
