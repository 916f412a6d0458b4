// The host-code path: straight-line runs of decoded ops translated into
// x86-64 code.
//
// A run starts at a decoded op that has been entered often enough and goes
// on over data processing with immediate or immediate-shifted operands and
// word/byte loads and stores with an immediate or (shifted) register offset;
// a B or BL ends it (taken in the host code, straight into the run at its
// target when that op of the page has one), and so does anything else,
// which the interpreter's handler then runs.  The host code keeps the
// guest registers the page's ops use most, and the flags, in host registers
// from run to run of a page (Impl has them on every way out of the host
// code), and never commits the count or calls
// anything with a side effect: every access the soft TLB (or, with strict
// caches, the line memo) does not take as a plain hit leaves the run before
// the op, whose interpreter handler then runs it.  So an abort, a store into
// decoded code, a device access, a watched page or an idle probe's store
// note are all the interpreter's, at exactly its count.  A run of k ops runs
// translated only when the chain has all k left; otherwise the interpreter
// runs it op by op.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cpuid.h>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>
#include <xbyak/xbyak.h>

#include "cpu/handlers.h"

namespace emu::cpu_detail {

namespace {

using Impl = Cpu::Impl;
// What the host code leaves to C++: `a` with its kind in the low bits (ops
// are 16-byte aligned, branch targets word aligned) and the chain's n for it.
struct JitOut {
    uintptr_t a;
    int64_t n;
};
enum : uintptr_t {
    kRunOp = 0,       // a = op: its interpreter handler runs it (a side exit)
    kNextOp = 1,      // a = op: dispatch() goes on there
    kJumpTo = 2,      // a = target address: jump() goes there
    kBranchOp = 3,    // a = the branch op: op_branch() runs it (its idle probe)
};
using JitCode = JitOut (*)(Impl* c, int64_t n, uint32_t pc);

constexpr unsigned kMaxRun = 64;   // ops of one run
constexpr size_t kCacheBytes = size_t(16) << 20;
constexpr size_t kScratchBytes = 64 << 10;  // one run's code, far more than kMaxRun ops need

// ebp's flag form (see Emitter) for each NZCV.
constexpr std::array<uint16_t, 16> kFlagForm = [] {
    std::array<uint16_t, 16> t{};
    for (unsigned v = 0; v < 16; ++v)
        t[v] = uint16_t((v & 8 ? 0x8000 : 0) | (v & 4 ? 0x4000 : 0) | (v & 2 ? 0 : 0x100) | (v & 1));
    return t;
}();

// The condition whose mask is `cmask`, or -1.
int cond_of(uint16_t cmask) {
    for (unsigned c = 0; c < 14; ++c)
        if (cond_mask(c) == cmask) return int(c);
    return -1;
}

// What the translator knows of a handler.
enum class Cls : uint8_t { None, Dp, Ldst, Branch, BranchLink };
struct Form {
    Cls cls = Cls::None;
    uint8_t opc = 0, shk = 0;
    bool s = false, l = false, b = false, p = false, u = false, w = false;
    bool pc = false;  // reads r15 (checked against the op's fields)
};

const std::unordered_map<Handler, Form>& forms() {
    static const std::unordered_map<Handler, Form> table = [] {
        std::unordered_map<Handler, Form> t;
        for (bool cc : {false, true}) {
            for (unsigned opc = 0; opc < 16; ++opc)
                for (bool s : {false, true})
                    for (unsigned shk = kImm; shk <= kRrx; ++shk)
                        for (bool fuse : {false, true})
                            for (bool pc : {false, true}) {
                                Form f;
                                f.cls = Cls::Dp;
                                f.opc = uint8_t(opc);
                                f.shk = uint8_t(shk);
                                f.s = s;
                                f.pc = pc;
                                t[dp_handler(opc, s, shk, pc, cc, fuse)] = f;
                            }
            for (unsigned i = 0; i < 3 * 32; ++i) {
                Form f;
                f.cls = Cls::Ldst;
                f.l = i & 1, f.b = i & 2, f.p = i & 4, f.u = i & 8, f.w = i & 16;
                f.shk = uint8_t(i / 32);  // the offset: 0 immediate, 1 register, 2 shifted
                if (!f.p && f.w) continue;  // the user-permission forms
                t[ldst_handler(f.l, f.b, f.p, f.u, f.w, f.shk, false, cc)] = f;
                f.pc = true;
                t[ldst_handler(f.l, f.b, f.p, f.u, f.w, f.shk, true, cc)] = f;
            }
            t[with_cond<op_branch>(cc)].cls = Cls::Branch;
            t[with_cond<op_branch_link>(cc)].cls = Cls::BranchLink;
        }
        return t;
    }();
    return table;
}

Form form_of(Handler h) {
    const auto& t = forms();
    auto it = t.find(h);
    return it == t.end() ? Form{} : it->second;
}

}  // namespace

// A guest register's place among the host registers that hold them while
// the runs of a page run, or -1.
using Pool = std::array<int8_t, 16>;
constexpr unsigned kPoolSize = 5;  // Emitter::kPool

// One translated run, by the index of its first op.
struct JitRun {
    JitCode code = nullptr;
    const uint8_t* top = nullptr;  // where runs of the page jump in (see Emitter::go())
};

// Left uninitialised but for what a jit handler stands on (the page's
// first touch is a cost every decoded page would pay).
struct JitPage {
    Handler orig[kOpsPerPage];  // the interpreter's handler where a jit one stands
    uint16_t count[kOpsPerPage];
    std::unique_ptr<JitRun[]> runs;  // from the page's first translation on
    unsigned nruns = 0;
    Pool pool;  // chosen at the first of the runs there are
};

struct Jit {
    unsigned hot = 16;  // entries before a run is translated
    uint8_t* write = nullptr;       // the code cache, writable view
    const uint8_t* exec = nullptr;  // the same memory, executable view
    size_t used = 0;
    uint8_t scratch[kScratchBytes];
};

const Op* op_jit_count(Impl& c, const Op* op, int64_t n);
const Op* op_jit_enter(Impl& c, const Op* op, int64_t n);

namespace {

bool jit_handler(Handler h) { return h == &op_jit_count || h == &op_jit_enter; }

Handler handler_at(const CodePage& p, size_t idx) {
    const Handler h = p.ops[idx].fn;
    return jit_handler(h) ? p.jit->orig[idx] : h;
}

// ---- code generation -------------------------------------------------------------

// Registers: rbx the Impl, ebp the flags in the form lahf/seto leave them
// (N bit 15, Z bit 14, C inverted in bit 8 as x86's borrow, V bit 0),
// r12d the written-back base, r13d the address, kPool the page's pool (see
// choose_pool()); the rest scratch.  On the stack: the chain's n as the
// run's first op has it (kNSlot) and that op's address (kPcSlot).  The
// flags and the pooled registers pass from run to run in the host
// registers and reach Impl only in the epilogue, every way out.
class Emitter : public Xbyak::CodeGenerator {
public:
    Emitter(Impl& c, uint8_t* buf, const Op* head, JitRun* head_run, size_t idx, const Pool& pool)
        : Xbyak::CodeGenerator(kScratchBytes, buf),
          r_off_(off(&c.r[0], c)),
          flags_off_(off(&c.flags, c)),
          tlb_off_(off(&c.tlb, c)),
          armed_off_(off(&c.idle_armed, c)),
          countdown_off_(off(&c.idle_countdown, c)),
          strict_(c.strict),
          icache_on_(c.icache_on),
          dmemo_(c.strict ? c.caches->dmemo : nullptr),
          head_(head),
          head_run_(head_run),
          idx_(idx),
          pool_(pool) {}

    size_t top_offset() const { return top_off_; }

    // `k`: the ops of the run, the branch included.
    void prologue(unsigned k) {
        push(rbx);
        push(r12);
        push(r13);
        push(r14);
        push(r15);
        push(rbp);
        sub(rsp, kFrame);  // calls out would see the stack aligned
        mov(rbx, rdi);
        mov(qword[rsp + kNSlot], rsi);
        mov(dword[rsp + kPcSlot], edx);
        mov(eax, flags());
        shr(eax, 28);
        mov(rcx, reinterpret_cast<uintptr_t>(kFlagForm.data()));
        movzx(ebp, word[rcx + rax * 2]);
        for (unsigned n = 0; n < 15; ++n)
            if (pool_[n] >= 0) mov(kPool[pool_[n]], reg(n));
        top_off_ = getSize();
        L(top_);
        // Runs of the page jump in here: ebp the flags, the page's pool in
        // the host registers (every way out stores them), the rest in Impl.
        flags_live_ = false;
        // The chain must have all k ops left, or the interpreter runs them.
        cmp(qword[rsp + kNSlot], int32_t(k - 1));
        jl(*exit_at(kRunOp, 0, 0), T_NEAR);
    }

    // After the last op of the body (j ops): on at the next op.
    void fall_through(unsigned j) { go(int64_t(j), int64_t(j) - 1, kNextOp); }

    // The B or BL at op j ends the run.
    void branch(const Op& o, Cls cls, unsigned j) {
        Xbyak::Label taken;
        if (o.cmask != 0xffff) {
            jcond(o, true, taken);
            go(int64_t(j) + 1, j, kNextOp);  // next(c, b, n): op j + 1 with n - j
        }
        L(taken);
        const uint32_t rel = 4 * j + 8 + o.imm;  // target - the run's address
        if (cls == Cls::BranchLink) {
            read(eax, 15, j);
            lea(eax, ptr[eax - 4]);
            write(14, eax);
        } else if (int32_t(o.imm) < 0) {
            // op_branch()'s countdown to the idle probe: the probe is its own.
            cmp(dword[rbx + countdown_off_], 1);
            je(*exit_at(kBranchOp, j, j), T_NEAR);
            dec(dword[rbx + countdown_off_]);
        }
        // jump(): within the page the target op runs next.
        const int64_t in_page = int64_t(idx_ * 4) + int32_t(rel);
        if (in_page >= 0 && in_page < 0x1000) {
            go(in_page / 4 - int64_t(idx_), j, kJumpTo, rel);
            return;
        }
        jump_out(rel, j);
    }

    void finish() {
        L(epilogue_);
        // ebp back to NZCV in bits 31-28 (rax and rdx are the result).
        mov(ecx, ebp);
        and_(ecx, 0xc000);
        shl(ecx, 16);
        mov(esi, ebp);
        not_(esi);
        and_(esi, 0x100);
        shl(esi, 21);
        or_(ecx, esi);
        mov(esi, ebp);
        and_(esi, 1);
        shl(esi, 28);
        or_(ecx, esi);
        mov(flags(), ecx);
        store_pool();
        add(rsp, kFrame);
        pop(rbp);
        pop(r15);
        pop(r14);
        pop(r13);
        pop(r12);
        pop(rbx);
        ret();
        for (const Exit& e : exits_) {
            L(*e.at);
            leave(e.kind, e.j, e.back);
        }
        for (auto& s : slow_) s();
    }

    void op(const Op& o, const Form& f, unsigned j) {
        Xbyak::Label skip;
        if (o.cmask != 0xffff) jcond(o, false, skip);
        // Skipped, the host flags hold ebp's (jcond() put them there); run,
        // a flag-setting dp op leaves them so too (dp() sets flags_live_).
        flags_live_ = false;
        if (f.cls == Cls::Dp) dp(o, f, j);
        else ldst(o, f, j);
        L(skip);
    }

private:
    template <class T>
    static uint32_t off(const T* p, const Impl& c) {
        return uint32_t(reinterpret_cast<const char*>(p) - reinterpret_cast<const char*>(&c));
    }
    Xbyak::Address reg(unsigned n) { return dword[rbx + r_off_ + 4 * n]; }
    Xbyak::Address flags() { return dword[rbx + flags_off_]; }
    // Reads register n as op j sees it (r15: its address + 8), the host
    // flags kept.
    void read(const Xbyak::Reg32& dst, unsigned n, unsigned j) {
        if (n == 15) {
            mov(dst, dword[rsp + kPcSlot]);
            lea(dst, ptr[dst + 4 * j + 8]);
        } else if (pool_[n] >= 0) {
            mov(dst, kPool[pool_[n]]);
        } else {
            mov(dst, reg(n));
        }
    }
    // The pooled registers back into Impl.
    void store_pool() {
        for (unsigned n = 0; n < 15; ++n)
            if (pool_[n] >= 0) mov(reg(n), kPool[pool_[n]]);
    }
    void write(unsigned n, const Xbyak::Reg32& src) {
        if (pool_[n] >= 0) mov(kPool[pool_[n]], src);
        else mov(reg(n), src);
    }

    // Jumps to `to` when o's condition passes (`when`) or fails.  Unless the
    // host flags still hold ebp's, they are set from it first: OF from V by
    // an overflowing add, the rest by sahf.
    void jcond(const Op& o, bool when, Xbyak::Label& to) {
        if (!flags_live_) {
            mov(eax, ebp);
            add(al, 0x7f);
            sahf();
        }
        switch (unsigned(cond_of(o.cmask)) ^ (when ? 0 : 1)) {
        case 0: je(to, T_NEAR); break;
        case 1: jne(to, T_NEAR); break;
        case 2: jae(to, T_NEAR); break;  // C set: no borrow
        case 3: jb(to, T_NEAR); break;
        case 4: js(to, T_NEAR); break;
        case 5: jns(to, T_NEAR); break;
        case 6: jo(to, T_NEAR); break;
        case 7: jno(to, T_NEAR); break;
        case 8: ja(to, T_NEAR); break;
        case 9: jbe(to, T_NEAR); break;
        case 10: jge(to, T_NEAR); break;
        case 11: jl(to, T_NEAR); break;
        case 12: jg(to, T_NEAR); break;
        default: jle(to, T_NEAR); break;
        }
    }
    // CF = the guest's C.
    void carry_in() {
        bt(ebp, 8);
        cmc();
    }

    // Returns (target | kJumpTo, n - back) for a branch rel bytes on.
    void jump_out(uint32_t rel, int64_t back) {
        mov(eax, dword[rsp + kPcSlot]);
        add(eax, int32_t(rel));
        or_(eax, uint32_t(kJumpTo));
        mov(rdx, qword[rsp + kNSlot]);
        sub(rdx, int32_t(back));
        jmp(epilogue_, T_NEAR);
    }

    // On at op t of the page (relative to the run's first) with n - back,
    // as dispatch() would go: straight into that op's run if it has one,
    // else back to C++ (kind kNextOp, or kJumpTo for a branch rel bytes
    // on).  The run is looked up when it is reached, so runs translated
    // later are jumped into too, and one dropped is not.
    void go(int64_t t, int64_t back, uintptr_t kind, uint32_t rel = 0) {
        Xbyak::Label ret;
        if (idx_ + t < kOpsPerPage) {
            mov(rdx, qword[rsp + kNSlot]);
            if (back) sub(rdx, int32_t(back));
            cmp(rdx, 0);
            jle(ret, T_NEAR);
            if (t) {
                mov(rax, reinterpret_cast<uintptr_t>(&head_run_[t].top));
                mov(rax, qword[rax]);
                test(rax, rax);
                jz(ret, T_NEAR);
            }
            dec(rdx);
            mov(qword[rsp + kNSlot], rdx);
            if (t) {
                add(dword[rsp + kPcSlot], int32_t(4 * t));
                jmp(rax);
            } else {
                jmp(top_, T_NEAR);  // the run again: not dropped while it runs
            }
        }
        L(ret);
        if (kind == kJumpTo) jump_out(rel, back);
        else leave(kind, unsigned(t), back);
    }

    // Returns (op j of the run | kind, n - back).
    void leave(uintptr_t kind, unsigned j, int64_t back) {
        mov(rax, reinterpret_cast<uintptr_t>(head_ + j) | kind);
        mov(rdx, qword[rsp + kNSlot]);
        if (back > 0) sub(rdx, int32_t(back));
        else if (back < 0) add(rdx, int32_t(-back));
        jmp(epilogue_, T_NEAR);
    }

    // Operand 2 into edx; with `want_carry` the shifter's carry-out into
    // r8d (0 or 1) for the shifts that make one.
    void operand2(const Op& o, unsigned shk, bool want_carry, unsigned j) {
        const unsigned rm = o.imm & 15, amt = (o.imm >> 8) & 63;
        switch (shk) {
        case kImm:
        case kImmRot: mov(edx, o.imm); return;
        case kReg: read(edx, rm, j); return;
        case kLsl: read(edx, rm, j); shl(edx, uint8_t(amt)); break;
        case kLsr:
            read(edx, rm, j);
            if (amt == 32) {
                shr(edx, 31);
                mov(r8d, edx);
                xor_(edx, edx);
                return;
            }
            shr(edx, uint8_t(amt));
            break;
        case kAsr:
            read(edx, rm, j);
            if (amt == 32) {
                sar(edx, 31);
                mov(r8d, edx);
                and_(r8d, 1);
                return;
            }
            sar(edx, uint8_t(amt));
            break;
        case kRor: read(edx, rm, j); ror(edx, uint8_t(amt)); break;
        default:  // RRX
            read(edx, rm, j);
            carry_in();
            rcr(edx, 1);
            break;
        }
        if (want_carry) {
            setc(r8b);
            movzx(r8d, r8b);
        }
    }

    void dp(const Op& o, const Form& f, unsigned j) {
        const unsigned opc = f.opc;
        const bool logical = opc == 0 || opc == 1 || opc == 8 || opc == 9 || opc >= 12;
        const bool is_test = opc >= 8 && opc <= 11;
        const bool shifter_carry = f.s && logical && f.shk != kImm && f.shk != kImmRot && f.shk != kReg;
        operand2(o, f.shk, shifter_carry, j);
        if (opc != 13 && opc != 15) read(eax, o.rn, j);
        bool borrow = false;  // x86 CF is the borrow: ARM C is its inverse
        switch (opc) {
        case 0: case 8: and_(eax, edx); break;
        case 1: case 9: xor_(eax, edx); break;
        case 2: case 10: sub(eax, edx); borrow = true; break;
        case 3: sub(edx, eax); mov(eax, edx); borrow = true; break;
        case 4: case 11: add(eax, edx); break;
        case 5: carry_in(); adc(eax, edx); break;
        case 6: bt(ebp, 8); sbb(eax, edx); borrow = true; break;
        case 7: bt(ebp, 8); sbb(edx, eax); mov(eax, edx); borrow = true; break;
        case 12: or_(eax, edx); break;
        case 13: mov(eax, edx); break;
        case 14: not_(edx); and_(eax, edx); break;
        default: mov(eax, edx); not_(eax); break;
        }
        if (f.s && logical) {
            // N and Z from the result, C from the shifter or kept, V kept.
            mov(ecx, eax);
            test(ecx, ecx);
            lahf();
            and_(eax, 0xc000);
            mov(edx, ebp);
            if (shifter_carry) {
                and_(edx, 1);
                xor_(r8d, 1);
                shl(r8d, 8);
                or_(edx, r8d);
            } else if (f.shk == kImmRot) {
                and_(edx, 1);
                if (!(o.imm >> 31)) or_(edx, 0x100);
            } else {
                and_(edx, 0x101);
            }
            or_(eax, edx);
            mov(ebp, eax);
            mov(eax, ecx);
        } else if (f.s) {
            mov(ecx, eax);
            if (!borrow) cmc();
            lahf();
            seto(al);
            movzx(ebp, ax);
            mov(eax, ecx);
            flags_live_ = true;  // and the host flags are ebp's
        }
        if (!is_test) write(o.rd, eax);
    }

    // A register offset into edx (kind 2: shifted by a constant).
    void offset(const Op& o, unsigned kind, unsigned j) {
        read(edx, o.imm & 15, j);
        if (kind == 1) return;
        const unsigned amt = (o.imm >> 8) & 63;
        switch ((o.imm >> 16) & 7) {
        case 0: shl(edx, uint8_t(amt)); break;
        case 1:
            if (amt == 32) xor_(edx, edx);
            else shr(edx, uint8_t(amt));
            break;
        case 2: sar(edx, uint8_t(amt == 32 ? 31 : amt)); break;
        case 3: ror(edx, uint8_t(amt)); break;
        default:  // RRX
            carry_in();
            rcr(edx, 1);
            break;
        }
    }


    // LDR/STR/LDRB/STRB with an immediate offset (a pc base never written
    // back).
    void ldst(const Op& o, const Form& f, unsigned j) {
        const bool wb = !f.p || f.w;
        read(eax, o.rn, j);
        mov(r12d, eax);
        if (f.shk == 0) {
            if (o.imm) {
                if (f.u) add(r12d, o.imm);
                else sub(r12d, o.imm);
            }
        } else {
            offset(o, f.shk, j);
            if (f.u) add(r12d, edx);
            else sub(r12d, edx);
        }
        mov(r13d, f.p ? r12d : eax);
        // The soft TLB entry of the address, as tlb_entry() picks it.
        mov(rsi, qword[rbx + tlb_off_]);
        mov(edi, r13d);
        shr(edi, kPageShift);
        and_(edi, kSoftTlbSize - 1);
        shl(edi, 5);
        add(rsi, rdi);
        mov(edi, r13d);
        and_(edi, f.b ? ~0xfffu : ~0xffcu);
        Xbyak::Label* out = exit_at(kRunOp, j, j);
        Xbyak::Label* slow = strict_ ? label() : out;
        Xbyak::Label* hit = label();
        cmp(edi, dword[rsi + uint32_t(f.l ? offsetof(SoftTlbEntry, rtag) : offsetof(SoftTlbEntry, wtag))]);
        jne(*slow, T_NEAR);
        L(*hit);
        if (!f.l) {
            cmp(byte[rbx + armed_off_], 0);  // the store needs a note: the interpreter's
            jne(*out, T_NEAR);
        }
        mov(rsi, qword[rsi + uint32_t(offsetof(SoftTlbEntry, addend))]);
        mov(eax, r13d);
        add(rsi, rax);
        if (f.l) {
            if (f.b) movzx(edi, byte[rsi]);
            else mov(edi, dword[rsi]);
        } else {
            read(edi, o.rd, j);
            if (f.b) mov(byte[rsi], dil);
            else mov(dword[rsi], edi);
        }
        if (wb) write(o.rn, r12d);
        if (f.l) write(o.rd, edi);
        if (!strict_) return;
        // Strict caches: the interpreter's strict_read_hit() and
        // strict_write_hit(), the line hits it takes without the cache
        // model; a hit goes on as a plain access.
        const bool l = f.l;
        slow_.push_back([this, slow, out, hit, l] {
            L(*slow);
            const uint8_t need = l ? (kStrictRead | kStrictCached) : (kStrictWrite | kStrictCached | kStrictBuffered);
            if (!l && !icache_on_) {
                jmp(*out, T_NEAR);
                return;
            }
            movzx(eax, byte[rsi + uint32_t(offsetof(SoftTlbEntry, strict))]);
            and_(eax, need);
            cmp(eax, need);
            jne(*out, T_NEAR);
            cmp(edi, dword[rsi + uint32_t(offsetof(SoftTlbEntry, vpage))]);
            jne(*out, T_NEAR);
            mov(eax, dword[rsi + uint32_t(offsetof(SoftTlbEntry, ppn))]);
            shl(eax, kPageShift);
            mov(ecx, r13d);
            and_(ecx, kPageMask & ~(kLineBytes - 1));
            or_(eax, ecx);  // the line
            mov(ecx, eax);
            shr(ecx, kLineShift);
            and_(ecx, kCacheLines - 1);  // memo_of(line)
            mov(rdx, reinterpret_cast<uintptr_t>(dmemo_));
            mov(edx, dword[rdx + rcx * 4]);
            if (l) and_(edx, ~kMemoDirty);
            else or_(eax, kMemoDirty);
            cmp(edx, eax);
            jne(*out, T_NEAR);
            jmp(*hit, T_NEAR);
        });
    }

    Xbyak::Label* label() {
        held_.push_back(std::make_unique<Xbyak::Label>());
        return held_.back().get();
    }
    // A way out (see leave()), placed after the epilogue.
    Xbyak::Label* exit_at(uintptr_t kind, unsigned j, int64_t back) {
        Xbyak::Label* l = label();
        exits_.push_back({l, kind, j, back});
        return l;
    }

    struct Exit {
        Xbyak::Label* at;
        uintptr_t kind;
        unsigned j;
        int64_t back;
    };
    uint32_t r_off_, flags_off_, tlb_off_, armed_off_, countdown_off_;
    bool strict_;
    bool icache_on_;  // a change drops every translation (set_icache_on())
    const uint32_t* dmemo_;
    const Op* head_;
    JitRun* head_run_;
    size_t idx_;
    size_t top_off_ = 0;
    static constexpr int kFrame = 24, kNSlot = 0, kPcSlot = 8;
    inline static const std::array<Xbyak::Reg32, kPoolSize> kPool = {
        Xbyak::util::r14d, Xbyak::util::r15d, Xbyak::util::r9d, Xbyak::util::r10d, Xbyak::util::r11d};
    const Pool& pool_;
    bool flags_live_ = false;  // the host flags are ebp's (CF the borrow)
    Xbyak::Label top_, epilogue_;
    std::vector<std::unique_ptr<Xbyak::Label>> held_;
    std::vector<Exit> exits_;
    std::vector<std::function<void()>> slow_;
};

// ---- the code cache ----------------------------------------------------------------

// Drops every run (the cache is full): their heads count again from zero.
void forget_all(Impl& c) {
    for (uint32_t i = 0; i < (1u << (32 - kPageShift)); ++i)
        if (CodePage* p = c.code[i]) jit_forget(*p);
    for (CodePage* p : c.dead_pages) jit_forget(*p);
    c.jit->used = 0;
}

// Copies `n` bytes of code into the cache.  The cache is mapped twice, once
// writable and once executable, so no page is ever both.
JitCode install(Impl& c, const uint8_t* code, size_t n) {
    Jit& j = *c.jit;
    if (j.used + n > kCacheBytes) forget_all(c);
    std::memcpy(j.write + j.used, code, n);
    const uint8_t* at = j.exec + j.used;
    j.used = (j.used + n + 15) & ~size_t(15);
    return reinterpret_cast<JitCode>(at);
}

// Whether op o of form f can be part of a run.
bool translatable(const Op& o, const Form& f) {
    if (o.cmask != 0xffff && cond_of(o.cmask) < 0) return false;
    if (f.cls == Cls::Dp) {
        const bool is_test = f.opc >= 8 && f.opc <= 11;
        return is_test || o.rd != 15;
    }
    if (f.cls != Cls::Ldst || o.rd == 15) return false;
    return !(f.pc && (!f.p || f.w));  // a pc base is never written back
}

// The guest registers the page's dp ops and loads and stores name most, at
// least twice each: they stay in host registers from run to run of the
// page.  A guess (the fields are counted whatever the form), cheap because
// it runs at every first translation of a page.
Pool choose_pool(const CodePage& p) {
    unsigned uses[16] = {};
    for (size_t i = 0; i < kOpsPerPage; ++i) {
        const Op& o = p.ops[i];
        if (!jit_handler(o.fn)) continue;  // jit_decoded() put one on each
        ++uses[o.rn];
        ++uses[o.rd];
    }
    unsigned order[15];
    for (unsigned n = 0; n < 15; ++n) order[n] = n;
    std::stable_sort(order, order + 15, [&](unsigned a, unsigned b) { return uses[a] > uses[b]; });
    Pool pool;
    pool.fill(-1);
    for (unsigned i = 0; i < kPoolSize && uses[order[i]] >= 2; ++i) pool[order[i]] = int8_t(i);
    return pool;
}

// Translates the run at `idx`; false when its first op cannot start one.
bool translate(Impl& c, CodePage& p, size_t idx) {
    JitPage& jp = *p.jit;
    // The run: body ops, then perhaps a branch.
    size_t end = idx;
    Form branch;
    while (end < kOpsPerPage && end - idx < kMaxRun) {
        const Form f = form_of(handler_at(p, end));
        if (f.cls == Cls::Branch || f.cls == Cls::BranchLink) {
            if (p.ops[end].cmask == 0xffff || cond_of(p.ops[end].cmask) >= 0) branch = f;
            break;
        }
        if (!translatable(p.ops[end], f)) break;
        ++end;
    }
    const unsigned body = unsigned(end - idx);
    if (body == 0) return false;
    if (!jp.runs) jp.runs.reset(new JitRun[kOpsPerPage]);
    if (jp.nruns == 0) jp.pool = choose_pool(p);
    Emitter e(c, c.jit->scratch, &p.ops[idx], &jp.runs[idx], idx, jp.pool);
    e.prologue(body + (branch.cls != Cls::None ? 1 : 0));
    for (unsigned j = 0; j < body; ++j) e.op(p.ops[idx + j], form_of(handler_at(p, idx + j)), j);
    if (branch.cls != Cls::None) e.branch(p.ops[end], branch.cls, body);
    else e.fall_through(body);
    e.finish();
    const JitCode code = install(c, e.getCode(), e.getSize());
    if (!code) return false;
    jp.runs[idx].code = code;
    jp.runs[idx].top = reinterpret_cast<const uint8_t*>(code) + e.top_offset();
    ++jp.nruns;
    return true;
}

}  // namespace

// ---- handlers ------------------------------------------------------------------------

// A run head not translated yet.
const Op* op_jit_count(Impl& c, const Op* op, int64_t n) {
    CodePage& p = *c.cur_page;
    const size_t idx = size_t(op - p.ops);
    JitPage& jp = *p.jit;
    Op& o = p.ops[idx];
    if (++jp.count[idx] >= c.jit->hot) {
        if (translate(c, p, idx)) {
            o.fn = &op_jit_enter;
            return op_jit_enter(c, op, n);
        }
        o.fn = jp.orig[idx];
    }
    return jp.orig[idx](c, op, n);
}

// A translated run.
const Op* op_jit_enter(Impl& c, const Op* op, int64_t n) {
    CodePage& p = *c.cur_page;
    const JitOut out = p.jit->runs[op - p.ops].code(&c, n, c.pc_of(*op));
    const Op* to = reinterpret_cast<const Op*>(out.a & ~uintptr_t(3));
    switch (out.a & 3) {
    case kRunOp:
        return handler_at(p, size_t(to - p.ops))(c, to, out.n);
    case kNextOp: return dispatch(c, to, out.n);
    case kJumpTo: return jump(c, uint32_t(out.a & ~uintptr_t(3)), out.n);
    default: return op_branch(c, to, out.n);
    }
}

// ---- hooks -----------------------------------------------------------------------------

void jit_decoded(Impl& c, CodePage& p, size_t idx) {
    Op& o = p.ops[idx];
    const Cls k = form_of(o.fn).cls;
    if (k != Cls::Dp && k != Cls::Ldst) return;
    if (!p.jit) p.jit = new JitPage;
    p.jit->orig[idx] = o.fn;
    p.jit->count[idx] = 0;
    o.fn = &op_jit_count;
    (void)c;
}

void jit_forget(CodePage& p) {
    JitPage* jp = p.jit;
    if (!jp || jp->nruns == 0) return;  // no runs (perhaps no table yet)
    for (size_t i = 0; i < kOpsPerPage; ++i) {
        if (!jp->runs[i].code) continue;
        jp->runs[i] = JitRun{};
        jp->count[i] = 0;
        if (p.ops[i].fn == &op_jit_enter) p.ops[i].fn = &op_jit_count;
    }
    jp->nruns = 0;
}

CodePage::~CodePage() { delete jit; }

bool jit_enable(Impl& c, bool on, unsigned hot) {
    if (c.jit && on) {
        c.jit->hot = hot ? hot : 1;
        return true;
    }
    if (!on && !c.jit) return true;
    c.kill_all_code();
    c.free_dead_pages();
    if (!on) {
        jit_free(c);
        return true;
    }
    // The flags pass through lahf and sahf, which not every x86-64 has.
    unsigned a = 0, b = 0, cx = 0, d = 0;
    if (!__get_cpuid(0x80000001, &a, &b, &cx, &d) || !(cx & 1)) return false;
    auto* j = new (std::nothrow) Jit;
    if (!j) return false;
    const int fd = memfd_create("sorvik-jit", MFD_CLOEXEC);
    void* w = MAP_FAILED;
    void* x = MAP_FAILED;
    if (fd >= 0 && ftruncate(fd, off_t(kCacheBytes)) == 0) {
        w = mmap(nullptr, kCacheBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        x = mmap(nullptr, kCacheBytes, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
    }
    if (fd >= 0) close(fd);
    if (w == MAP_FAILED || x == MAP_FAILED) {
        if (w != MAP_FAILED) munmap(w, kCacheBytes);
        if (x != MAP_FAILED) munmap(x, kCacheBytes);
        delete j;
        return false;
    }
    j->write = static_cast<uint8_t*>(w);
    j->exec = static_cast<const uint8_t*>(x);
    j->hot = hot ? hot : 1;
    c.jit = j;
    forms();
    return true;
}

void jit_free(Impl& c) {
    if (!c.jit) return;
    munmap(c.jit->write, kCacheBytes);
    munmap(const_cast<uint8_t*>(c.jit->exec), kCacheBytes);
    delete c.jit;
    c.jit = nullptr;
}

}  // namespace emu::cpu_detail
