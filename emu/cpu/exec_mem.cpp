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

// A data abort of the op (budget committed).
[[gnu::noinline]] const Op* abort(Impl& c, const Op* op) {
    c.data_abort(*op);
    return nullptr;
}

// LDR/STR/LDRB/STRB.  Post-indexed with W set is the user-permission form
// (LDRT/STRT/LDRBT/STRBT).  run() is the soft-TLB hit, strict_hit() with
// strict caches a hit on a line the cache model holds; everything else
// (faults, devices, code pages, misalignment, cache misses) goes through
// slow().
template <bool L, bool B, bool P, bool U, bool W, unsigned KIND, bool PC>
struct Ldst {
    static constexpr bool kWriteback = !P || W;
    static constexpr bool kUser = !P && W;

    [[gnu::always_inline]] static uint32_t offset(const Impl& c, const Op* op) {
        if constexpr (KIND == 0) return op->imm;
        else if constexpr (KIND == 1) return c.r[op->imm & 15];
        else return shifted_offset(c, *op);
    }

    [[gnu::noinline]] static const Op* slow(Impl& c, const Op* op, int64_t n) {
        c.commit(n);
        const uint32_t base = c.r[op->rn];
        const uint32_t off = offset(c, op);
        const uint32_t moved = U ? base + off : base - off;
        const uint32_t addr = P ? moved : base;
        Impl::SoftTlbEntry* t = kUser ? c.tlb_user : c.tlb;
        if constexpr (L) {
            uint32_t v;
            if (!(B ? c.load8(addr, v, t) : c.load32(addr, v, t))) return abort(c, op);
            if (kWriteback && op->rn != 15) c.r[op->rn] = moved;
            if (__builtin_expect(op->rd == 15, 0)) return resume_at(c, v & ~3u, n);
            c.r[op->rd] = v;
        } else {
            uint32_t v = c.r[op->rd];
            if constexpr (PC)
                if (op->rd == 15) v = c.pc_of(*op) + kStorePcOffset;
            if (!(B ? c.store8(addr, v, t) : c.store32(addr, v, t))) return abort(c, op);
            if (kWriteback && op->rn != 15) c.r[op->rn] = moved;
        }
        return resume(c, op, n);
    }

    static const Op* run(Impl& c, const Op* op, int64_t n) { return access<false>(c, op, n); }
    // A soft-TLB miss, which with strict caches is most often a line hit:
    // out of line, so that the plain hit stays a leaf without a frame.
    [[gnu::noinline]] static const Op* strict_hit(Impl& c, const Op* op, int64_t n) {
        return access<true>(c, op, n);
    }

    template <bool kMissed>
    [[gnu::always_inline]] static const Op* access(Impl& c, const Op* op, int64_t n) {
        if constexpr (PC) c.r[15] = c.pc_of(*op) + 8;
        const uint32_t base = c.r[op->rn];
        const uint32_t off = offset(c, op);
        const uint32_t moved = U ? base + off : base - off;
        const uint32_t addr = P ? moved : base;
        Impl::SoftTlbEntry& e = c.tlb_entry(kUser ? c.tlb_user : c.tlb, addr);
        const uint32_t tag = addr & (B ? ~0xfffu : ~0xffcu);
        if constexpr (L) {
            if (__builtin_expect(e.rtag != tag, 0)) {
                if constexpr (!kMissed) return strict_hit(c, op, n);
                else if (!c.strict_read_hit(e, addr, tag)) return slow(c, op, n);
            }
            const uintptr_t host = e.addend + addr;
            // The base is written back first (fewer live values); the
            // loaded value still wins where Rd is the base.
            if (kWriteback && op->rn != 15) c.r[op->rn] = moved;
            uint32_t v;
            if constexpr (B) v = *reinterpret_cast<const uint8_t*>(host);
            else std::memcpy(&v, reinterpret_cast<const void*>(host), 4);
            if (__builtin_expect(op->rd == 15, 0)) return jump_cold(c, v & ~3u, n);
            c.r[op->rd] = v;
        } else {
            if (__builtin_expect(e.wtag != tag, 0)) {
                if constexpr (!kMissed) return strict_hit(c, op, n);
                else if (!c.strict_write_hit(e, addr, tag)) return slow(c, op, n);
            }
            uint32_t v = c.r[op->rd];
            if constexpr (PC)
                if (op->rd == 15) v = c.pc_of(*op) + kStorePcOffset;
            c.note_store(reinterpret_cast<void*>(e.addend + addr), B ? 1 : 4);
            if constexpr (B) *reinterpret_cast<uint8_t*>(e.addend + addr) = uint8_t(v);
            else std::memcpy(reinterpret_cast<void*>(e.addend + addr), &v, 4);
            if (kWriteback && op->rn != 15) c.r[op->rn] = moved;
        }
        return next(c, op, n);
    }
};

template <size_t... I>
constexpr auto make_ldst_table(std::index_sequence<I...>) {
    // Index layout as built by ldst_handler().
    return std::array<Handler, sizeof...(I)>{
        {(I & 2) ? &cond<&Ldst<((I >> 6) & 1) != 0, ((I >> 5) & 1) != 0, ((I >> 4) & 1) != 0,
                               ((I >> 3) & 1) != 0, ((I >> 2) & 1) != 0, unsigned((I >> 7) % 3),
                               (I & 1) != 0>::run>
                 : &Ldst<((I >> 6) & 1) != 0, ((I >> 5) & 1) != 0, ((I >> 4) & 1) != 0, ((I >> 3) & 1) != 0,
                         ((I >> 2) & 1) != 0, unsigned((I >> 7) % 3), (I & 1) != 0>::run...}};
}
constexpr auto kLdst = make_ldst_table(std::make_index_sequence<3 * 128>{});

// LDRH/STRH/LDRSB/LDRSH.
template <bool L, bool P, bool U, bool W, bool I, unsigned SH, bool PC>
const Op* half(Impl& c, const Op* op, int64_t n) {
    c.commit(n);
    if constexpr (PC) c.r[15] = c.pc_of(*op) + 8;
    const uint32_t base = c.r[op->rn];
    const uint32_t off = I ? op->imm : c.r[op->imm & 15];
    const uint32_t moved = U ? base + off : base - off;
    const uint32_t addr = P ? moved : base;
    constexpr bool kWriteback = !P || W;
    if constexpr (L) {
        uint32_t v;
        if constexpr (SH == 2) {
            if (!c.load8(addr, v, c.tlb)) return abort(c, op);
            v = uint32_t(int32_t(int8_t(v)));
        } else {
            if (!c.load16(addr, v, c.tlb)) return abort(c, op);
            if constexpr (SH == 3) v = uint32_t(int32_t(int16_t(v)));
        }
        if (kWriteback && op->rn != 15) c.r[op->rn] = moved;
        if (__builtin_expect(op->rd == 15, 0)) return resume_at(c, v & ~3u, n);
        c.r[op->rd] = v;
    } else {
        uint32_t v = c.r[op->rd];
        if constexpr (PC)
            if (op->rd == 15) v = c.pc_of(*op) + kStorePcOffset;
        if (!c.store16(addr, v, c.tlb)) return abort(c, op);
        if (kWriteback && op->rn != 15) c.r[op->rn] = moved;
    }
    return resume(c, op, n);
}

template <size_t... I>
constexpr auto make_half_table(std::index_sequence<I...>) {
    // Index layout as built by half_handler().
    return std::array<Handler, sizeof...(I)>{
        {(I & 0x100) ? &cond<&half<((I >> 5) & 1) != 0, ((I >> 4) & 1) != 0, ((I >> 3) & 1) != 0,
                                   ((I >> 2) & 1) != 0, ((I >> 1) & 1) != 0, unsigned((I >> 6) & 3),
                                   (I & 1) != 0>>
                     : &half<((I >> 5) & 1) != 0, ((I >> 4) & 1) != 0, ((I >> 3) & 1) != 0, ((I >> 2) & 1) != 0,
                             ((I >> 1) & 1) != 0, unsigned((I >> 6) & 3), (I & 1) != 0>...}};
}
constexpr auto kHalf = make_half_table(std::make_index_sequence<2 * 4 * 64>{});

// LDM/STM, all four addressing modes.  The S bit selects the user bank, or,
// for LDM with r15 in the list, CPSR = SPSR.  A base register in an STM list
// is stored with its original value; in an LDM list the loaded value wins
// over the writeback.  An empty list transfers nothing.
template <bool L, bool P, bool U>
[[gnu::noinline]] const Op* block_slow(Impl& c, const Op* op, int64_t n) {
    c.commit(n);
    const uint32_t list = op->imm & 0xffff;
    const bool wb = (op->imm >> 16) & 1, s = (op->imm >> 17) & 1;
    const uint32_t cnt = uint32_t(std::popcount(list));
    const uint32_t base = c.r[op->rn];
    uint32_t addr = U ? base + (P ? 4 : 0) : base - 4 * cnt + (P ? 0 : 4);
    const uint32_t new_base = U ? base + 4 * cnt : base - 4 * cnt;
    const bool load_pc = L && (list & 0x8000);
    const bool user_bank = s && !load_pc;
    if (s) {
        // No user bank to select from user mode, no SPSR in user or system
        // mode: ARMv4 leaves both unpredictable; undefined here.
        if (!c.privileged() || (load_pc && !c.has_spsr())) {
            c.undefined(*op);
            return nullptr;
        }
    }
    if (addr & 3) {
        if (c.control & cp15::A) {
            c.data_fault(1, addr);
            return abort(c, op);
        }
        addr &= ~3u;
    }
    constexpr uint32_t kUsr = uint32_t(Mode::Usr);
    if constexpr (L) {
        uint32_t vals[16];
        for (uint32_t m = list; m; m &= m - 1) {
            const unsigned i = unsigned(std::countr_zero(m));
            if (!c.load32(addr, vals[i], c.tlb)) return abort(c, op);
            addr += 4;
        }
        if (wb) c.r[op->rn] = new_base;
        for (uint32_t m = list & 0x7fff; m; m &= m - 1) {
            const unsigned i = unsigned(std::countr_zero(m));
            if (user_bank) c.bank_ref(kUsr, i) = vals[i];
            else c.r[i] = vals[i];
        }
        if (load_pc) {
            const uint32_t target = vals[15] & ~3u;
            if (s) {
                const uint32_t spsr = c.cur_spsr();
                c.write_cpsr(spsr, 0xffffffffu);
                c.r[15] = target;
                c.need_resolve = true;
                c.end_block();
                return nullptr;
            }
            return resume_at(c, target, n);
        }
    } else {
        for (uint32_t m = list; m; m &= m - 1) {
            const unsigned i = unsigned(std::countr_zero(m));
            uint32_t v;
            if (i == 15) v = c.pc_of(*op) + kStorePcOffset;
            else v = user_bank ? c.bank_ref(kUsr, i) : c.r[i];
            if (!c.store32(addr, v, c.tlb)) return abort(c, op);
            addr += 4;
        }
        if (wb) c.r[op->rn] = new_base;
    }
    return resume(c, op, n);
}

// The common case: no S bit, a non-empty list whose words all lie in one
// page that the soft TLB maps for the access (so every word would take the
// load32/store32 fast path), aligned.  Does what block_slow() does for it.
template <bool L, bool P, bool U>
const Op* block(Impl& c, const Op* op, int64_t n) {
    const uint32_t list = op->imm & 0xffff;
    const uint32_t cnt = uint32_t(std::popcount(list));
    const uint32_t base = c.r[op->rn];
    const uint32_t addr = U ? base + (P ? 4 : 0) : base - 4 * cnt + (P ? 0 : 4);
    Impl::SoftTlbEntry& e = c.tlb_entry(c.tlb, addr);
    const uint32_t tag = L ? e.rtag : e.wtag;
    if (__builtin_expect((op->imm & (1u << 17)) || list == 0 || tag != (addr & ~0xffcu) ||
                             (addr & kPageMask) + 4 * cnt > 0x1000,
                         0))
        return block_slow<L, P, U>(c, op, n);
    uint8_t* host = reinterpret_cast<uint8_t*>(e.addend + addr);
    const uint32_t new_base = U ? base + 4 * cnt : base - 4 * cnt;
    if constexpr (L) {
        uint32_t vals[16];
        for (uint32_t m = list; m; m &= m - 1) {
            std::memcpy(&vals[std::countr_zero(m)], host, 4);
            host += 4;
        }
        if ((op->imm >> 16) & 1) c.r[op->rn] = new_base;
        for (uint32_t m = list & 0x7fff; m; m &= m - 1) c.r[std::countr_zero(m)] = vals[std::countr_zero(m)];
        if (list & 0x8000) return jump(c, vals[15] & ~3u, n);
    } else {
        for (uint32_t m = list; m; m &= m - 1) {
            const unsigned i = unsigned(std::countr_zero(m));
            const uint32_t v = i == 15 ? c.pc_of(*op) + kStorePcOffset : c.r[i];
            c.note_store(host, 4);
            std::memcpy(host, &v, 4);
            host += 4;
        }
        if ((op->imm >> 16) & 1) c.r[op->rn] = new_base;
    }
    return next(c, op, n);
}

// F: the handler with the fast path, or the plain one.
template <bool F, bool L, bool P, bool U>
constexpr Handler kBlockPair[2] = {F ? &block<L, P, U> : &block_slow<L, P, U>,
                                   F ? &cond<&block<L, P, U>> : &cond<&block_slow<L, P, U>>};

template <bool F>
constexpr const Handler* kBlock[2][2][2] = {
    {{kBlockPair<F, false, false, false>, kBlockPair<F, false, false, true>},
     {kBlockPair<F, false, true, false>, kBlockPair<F, false, true, true>}},
    {{kBlockPair<F, true, false, false>, kBlockPair<F, true, false, true>},
     {kBlockPair<F, true, true, false>, kBlockPair<F, true, true, true>}},
};

// SWP/SWPB: the load and the store both complete or Rd is left alone.
template <bool B>
const Op* swp(Impl& c, const Op* op, int64_t n) {
    c.commit(n);
    const uint32_t addr = c.r[op->rn];
    uint32_t old;
    if (!(B ? c.load8(addr, old, c.tlb) : c.load32(addr, old, c.tlb))) return abort(c, op);
    const uint32_t v = c.r[op->imm & 15];
    if (!(B ? c.store8(addr, v, c.tlb) : c.store32(addr, v, c.tlb))) return abort(c, op);
    c.r[op->rd] = old;
    return resume(c, op, n);
}

}  // namespace

Handler ldst_handler(bool l, bool b, bool p, bool u, bool w, unsigned kind, bool pc, bool cc) {
    unsigned i = kind << 7 | unsigned(l) << 6 | unsigned(b) << 5 | unsigned(p) << 4 | unsigned(u) << 3 |
                 unsigned(w) << 2 | unsigned(cc) << 1 | unsigned(pc);
    return kLdst[i];
}

Handler half_handler(bool l, bool p, bool u, bool w, bool imm, unsigned sh, bool pc, bool cc) {
    unsigned i = unsigned(cc) << 8 | sh << 6 | unsigned(l) << 5 | unsigned(p) << 4 | unsigned(u) << 3 |
                 unsigned(w) << 2 | unsigned(imm) << 1 | unsigned(pc);
    return kHalf[i];
}

Handler block_handler(bool l, bool p, bool u, bool cc, bool fast) {
    return fast ? kBlock<true>[l][p][u][cc] : kBlock<false>[l][p][u][cc];
}
Handler swp_handler(bool byte, bool cc) {
    if (byte) return cc ? &cond<&swp<true>> : &swp<true>;
    return cc ? &cond<&swp<false>> : &swp<false>;
}

}  // namespace emu::cpu_detail
