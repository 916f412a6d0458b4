// Loads and stores: single, halfword and signed, block transfers, swap.
//
// Aborts follow the base-restored model: an aborted instruction changes no
// register (a block store may have written some words before the fault).
#include <array>
#include <bit>
#include <utility>

#include "cpu/handlers.h"

namespace emu::cpu_detail {

namespace {

using Impl = Cpu::Impl;

// Shifted register offset: type 0 LSL, 1 LSR, 2 ASR, 3 ROR, 4 RRX; LSR and
// ASR amounts are 1..32 (the decoder turns #0 into #32).
[[gnu::always_inline]] inline uint32_t shifted_offset(const Impl& c, const Op& op) {
    const uint32_t rm = c.r[op.imm & 15];
    const unsigned amt = (op.imm >> 8) & 63;
    switch ((op.imm >> 16) & 7) {
    case 0: return rm << amt;
    case 1: return uint32_t(uint64_t(rm) >> amt);
    case 2: return uint32_t(int64_t(int32_t(rm)) >> amt);
    case 3: return rotr32(rm, amt);
    default: return (rm >> 1) | ((c.flags & psr::C) << 2);
    }
}

// LDR/STR/LDRB/STRB.  Post-indexed with W set is the user-permission form
// (LDRT/STRT/LDRBT/STRBT).
template <bool L, bool B, bool P, bool U, bool W, unsigned KIND, bool PC>
bool ldst(Impl& c, const Op& op) {
    if constexpr (PC) c.r[15] = c.pc_of(op) + 8;
    const uint32_t base = c.r[op.rn];
    uint32_t off;
    if constexpr (KIND == 0) off = op.imm;
    else if constexpr (KIND == 1) off = c.r[op.imm & 15];
    else off = shifted_offset(c, op);
    const uint32_t moved = U ? base + off : base - off;
    const uint32_t addr = P ? moved : base;
    constexpr bool kWriteback = !P || W;
    constexpr bool kUser = !P && W;
    Impl::SoftTlbEntry* t = kUser ? c.tlb_user : c.tlb;
    if constexpr (L) {
        uint32_t v;
        if (!(B ? c.load8(addr, v, t) : c.load32(addr, v, t))) return c.data_abort(op);
        if (kWriteback && op.rn != 15) c.r[op.rn] = moved;
        if (__builtin_expect(op.rd == 15, 0)) {
            c.r[15] = v & ~3u;
            return true;
        }
        c.r[op.rd] = v;
        return false;
    } else {
        uint32_t v = c.r[op.rd];
        if constexpr (PC)
            if (op.rd == 15) v = c.pc_of(op) + kStorePcOffset;
        if (!(B ? c.store8(addr, v, t) : c.store32(addr, v, t))) return c.data_abort(op);
        if (kWriteback && op.rn != 15) c.r[op.rn] = moved;
        return false;
    }
}

template <size_t... I>
constexpr auto make_ldst_table(std::index_sequence<I...>) {
    // Index layout as built by ldst_handler(); bit 1 is unused.
    return std::array<Handler, sizeof...(I)>{
        {&ldst<((I >> 6) & 1) != 0, ((I >> 5) & 1) != 0, ((I >> 4) & 1) != 0, ((I >> 3) & 1) != 0,
               ((I >> 2) & 1) != 0, unsigned((I >> 7) % 3), (I & 1) != 0>...}};
}
constexpr auto kLdst = make_ldst_table(std::make_index_sequence<3 * 128>{});

// LDRH/STRH/LDRSB/LDRSH.
template <bool L, bool P, bool U, bool W, bool I, unsigned SH, bool PC>
bool half(Impl& c, const Op& op) {
    if constexpr (PC) c.r[15] = c.pc_of(op) + 8;
    const uint32_t base = c.r[op.rn];
    const uint32_t off = I ? op.imm : c.r[op.imm & 15];
    const uint32_t moved = U ? base + off : base - off;
    const uint32_t addr = P ? moved : base;
    constexpr bool kWriteback = !P || W;
    if constexpr (L) {
        uint32_t v;
        if constexpr (SH == 2) {
            if (!c.load8(addr, v, c.tlb)) return c.data_abort(op);
            v = uint32_t(int32_t(int8_t(v)));
        } else {
            if (!c.load16(addr, v, c.tlb)) return c.data_abort(op);
            if constexpr (SH == 3) v = uint32_t(int32_t(int16_t(v)));
        }
        if (kWriteback && op.rn != 15) c.r[op.rn] = moved;
        if (__builtin_expect(op.rd == 15, 0)) {
            c.r[15] = v & ~3u;
            return true;
        }
        c.r[op.rd] = v;
        return false;
    } else {
        uint32_t v = c.r[op.rd];
        if constexpr (PC)
            if (op.rd == 15) v = c.pc_of(op) + kStorePcOffset;
        if (!c.store16(addr, v, c.tlb)) return c.data_abort(op);
        if (kWriteback && op.rn != 15) c.r[op.rn] = moved;
        return false;
    }
}

template <size_t... I>
constexpr auto make_half_table(std::index_sequence<I...>) {
    return std::array<Handler, sizeof...(I)>{
        {&half<((I >> 5) & 1) != 0, ((I >> 4) & 1) != 0, ((I >> 3) & 1) != 0, ((I >> 2) & 1) != 0,
               ((I >> 1) & 1) != 0, unsigned((I >> 6) & 3), (I & 1) != 0>...}};
}
constexpr auto kHalf = make_half_table(std::make_index_sequence<4 * 64>{});

// LDM/STM, all four addressing modes.  The S bit selects the user bank, or,
// for LDM with r15 in the list, CPSR = SPSR.  A base register in an STM list
// is stored with its original value; in an LDM list the loaded value wins
// over the writeback.  An empty list transfers nothing.
template <bool L, bool P, bool U>
bool block(Impl& c, const Op& op) {
    const uint32_t list = op.imm & 0xffff;
    const bool wb = (op.imm >> 16) & 1, s = (op.imm >> 17) & 1;
    const uint32_t n = uint32_t(std::popcount(list));
    const uint32_t base = c.r[op.rn];
    uint32_t addr = U ? base + (P ? 4 : 0) : base - 4 * n + (P ? 0 : 4);
    const uint32_t new_base = U ? base + 4 * n : base - 4 * n;
    const bool load_pc = L && (list & 0x8000);
    const bool user_bank = s && !load_pc;
    if (s) {
        // No user bank to select from user mode, no SPSR in user or system
        // mode: undefined, as the reference user-mode executor has it.
        if (!c.privileged() || (load_pc && !c.has_spsr())) return c.undefined(op);
    }
    if (addr & 3) {
        if (c.control & cp15::A) {
            c.data_fault(1, addr);
            return c.data_abort(op);
        }
        addr &= ~3u;
    }
    constexpr uint32_t kUsr = uint32_t(Mode::Usr);
    if constexpr (L) {
        uint32_t vals[16];
        for (uint32_t m = list; m; m &= m - 1) {
            const unsigned i = unsigned(std::countr_zero(m));
            if (!c.load32(addr, vals[i], c.tlb)) return c.data_abort(op);
            addr += 4;
        }
        if (wb) c.r[op.rn] = new_base;
        for (uint32_t m = list & 0x7fff; m; m &= m - 1) {
            const unsigned i = unsigned(std::countr_zero(m));
            if (user_bank) c.bank_ref(kUsr, i) = vals[i];
            else c.r[i] = vals[i];
        }
        if (load_pc) {
            c.r[15] = vals[15] & ~3u;
            if (s) {
                const uint32_t spsr = c.cur_spsr();
                c.write_cpsr(spsr, 0xffffffffu);
                c.need_resolve = true;
                c.end_block();
            }
            return true;
        }
        return false;
    } else {
        for (uint32_t m = list; m; m &= m - 1) {
            const unsigned i = unsigned(std::countr_zero(m));
            uint32_t v;
            if (i == 15) v = c.pc_of(op) + kStorePcOffset;
            else v = user_bank ? c.bank_ref(kUsr, i) : c.r[i];
            if (!c.store32(addr, v, c.tlb)) return c.data_abort(op);
            addr += 4;
        }
        if (wb) c.r[op.rn] = new_base;
        return false;
    }
}

constexpr Handler kBlock[2][2][2] = {
    {{&block<false, false, false>, &block<false, false, true>}, {&block<false, true, false>, &block<false, true, true>}},
    {{&block<true, false, false>, &block<true, false, true>}, {&block<true, true, false>, &block<true, true, true>}},
};

// SWP/SWPB: the load and the store both complete or Rd is left alone.
template <bool B>
bool swp(Impl& c, const Op& op) {
    const uint32_t addr = c.r[op.rn];
    uint32_t old;
    if (!(B ? c.load8(addr, old, c.tlb) : c.load32(addr, old, c.tlb))) return c.data_abort(op);
    const uint32_t v = c.r[op.imm & 15];
    if (!(B ? c.store8(addr, v, c.tlb) : c.store32(addr, v, c.tlb))) return c.data_abort(op);
    c.r[op.rd] = old;
    return false;
}

}  // namespace

Handler ldst_handler(bool l, bool b, bool p, bool u, bool w, unsigned kind, bool pc) {
    unsigned i = kind << 7 | unsigned(l) << 6 | unsigned(b) << 5 | unsigned(p) << 4 | unsigned(u) << 3 |
                 unsigned(w) << 2 | unsigned(pc);
    return kLdst[i];
}

Handler half_handler(bool l, bool p, bool u, bool w, bool imm, unsigned sh, bool pc) {
    unsigned i = sh << 6 | unsigned(l) << 5 | unsigned(p) << 4 | unsigned(u) << 3 | unsigned(w) << 2 |
                 unsigned(imm) << 1 | unsigned(pc);
    return kHalf[i];
}

Handler block_handler(bool l, bool p, bool u) { return kBlock[l][p][u]; }
Handler swp_handler(bool byte) { return byte ? &swp<true> : &swp<false>; }

}  // namespace emu::cpu_detail
