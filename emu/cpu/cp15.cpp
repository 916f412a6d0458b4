// System-control coprocessor 15 as the SA-110 has it.
#include "cpu/impl.h"

namespace emu {

namespace {
// Control bits that can be written.  P, D and L (32-bit exception handlers
// and data, late aborts) are fixed on this core and read as one.  B is kept
// but has no effect: memory is always little-endian here.
constexpr uint32_t kControlWritable =
    cp15::M | cp15::A | cp15::C | cp15::W | cp15::B | cp15::S | cp15::R | cp15::I | cp15::V;
constexpr uint32_t kControlFixed = cp15::P | cp15::D | cp15::L;
}  // namespace

void Cpu::Impl::write_control(uint32_t v) {
    uint32_t nv = (v & kControlWritable) | kControlFixed;
    uint32_t changed = nv ^ control;
    const uint64_t now = insns_now();
    for (unsigned i = 0; i < 3; ++i) {
        if (control & kCountedControl[i]) control_on[i] += now - control_since;
        if ((nv & kCountedControl[i]) && control_first[i] == UINT64_MAX) control_first[i] = now;
    }
    control_since = now;
    control = nv;
    cp.control = nv;
    // M, S and R change the permission decisions cached in the soft TLB.
    if (changed & (cp15::M | cp15::S | cp15::R)) flush_soft_tlb();
    if (strict) {
        if (changed & cp15::C) flush_soft_tlb();  // cacheability is in the entries
        set_icache_on(nv & cp15::I);
    }
    need_resolve = true;
}

void Cpu::Impl::write_ttb(uint32_t v) {
    // The TLB keeps its entries across a table switch, as the hardware's does.
    cp.ttb = v & 0xffffc000u;
}

void Cpu::Impl::write_dacr(uint32_t v) {
    cp.dacr = v;
    flush_soft_tlb();
}

// MCR/MRC p15 from a privileged mode.
bool Cpu::Impl::cp15_access(const Op& op) {
    const uint32_t w = op.imm;
    const bool read = (w >> 20) & 1;
    const unsigned rd = (w >> 12) & 15, crn = (w >> 16) & 15, crm = w & 15;
    const unsigned opc2 = (w >> 5) & 7, opc1 = (w >> 21) & 7;
    if (opc1 != 0) return undefined(op);
    if (read) {
        uint32_t v = 0;
        switch (crn) {
        case 0: v = cp15::kMainId; break;  // no cache type register: every opc2 reads the ID
        case 1: v = control; break;
        case 2: v = cp.ttb; break;
        case 3: v = cp.dacr; break;
        case 5: v = cp.fsr; break;  // no separate instruction FSR
        case 6: v = cp.far; break;
        default: break;
        }
        if (rd == 15) flags = v & 0xf0000000u;
        else r[rd] = v;
        return false;
    }
    const uint32_t v = rd == 15 ? pc_of(op) + 8 : r[rd];
    switch (crn) {
    case 1: write_control(v); break;
    case 2: write_ttb(v); break;
    case 3: write_dacr(v); break;
    case 5: cp.fsr = v & 0xff; return false;
    case 6: cp.far = v; return false;
    case 8:
        switch (crm << 3 | opc2) {
        case 5 << 3 | 0:
        case 5 << 3 | 1: flush_arch_tlb(true, false); break;
        case 6 << 3 | 0: flush_arch_tlb(false, true); break;
        case 6 << 3 | 1: flush_arch_tlb_entry(dtlb, v); break;
        case 7 << 3 | 1:
            flush_arch_tlb_entry(itlb, v);
            flush_arch_tlb_entry(dtlb, v);
            break;
        default: flush_arch_tlb(true, true); break;
        }
        break;
    case 7:
        // Cache maintenance: in the default mode memory and caches agree.
        if (strict) cache_op(crm, opc2, v);
        return false;
    default:
        // c15 clock switching and the unused registers: accepted, nothing
        // to do.
        return false;
    }
    return resync_next(op);
}

}  // namespace emu
