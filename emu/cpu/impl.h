// Internal state of the SA-110 core, shared by the run loop, the decoder,
// the instruction handlers and the MMU.  Hot paths (soft-TLB hits, flag
// updates, the pc of a decoded instruction) are inline here so the handler
// files can inline them.
//
// Where ARMv4 leaves the result open, this core does the following:
// - condition 0xF: the whole space is Undefined (no "never" NOPs);
// - MULS/MLAS and the long multiplies with S: N and Z set, C and V kept;
// - STR/STM of r15 store the instruction's address + 8;
// - STM with the base in the list stores the original base; LDM with the
//   base in the list and writeback leaves the loaded value; an empty list
//   transfers nothing;
// - aborts restore the base (no register changes at all);
// - misaligned halfword accesses use the aligned halfword; misaligned word
//   loads rotate, stores ignore the low bits (alignment checking off);
// - SPSR accesses, CPSR = SPSR returns and the ^ block-transfer forms are
//   Undefined in modes without an SPSR (^ user-bank forms in user mode);
// - uses of r15 that ARMv4 leaves unpredictable in multiplies, swaps, block
//   transfer bases and status transfers are Undefined;
// - domain access value 2 (reserved) is no access; AP 0 with both S and R
//   set behaves as S; a tiny-page entry in a coarse table is a translation
//   fault;
// - control register: P, D and L read as one; B is kept but memory stays
//   little-endian; F, Z and the other unimplemented bits read as zero;
// - MCR/MRC p15 with opcode_1 != 0 are Undefined; c4 and c7-c15 accept
//   writes and read as zero (c7 writes act on the caches only in strict
//   cache mode); every c0 read returns the main ID.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/host_memory.h"
#include "cpu/cpu.h"

namespace emu {

static_assert(std::endian::native == std::endian::little,
              "guest memory is accessed in host byte order");

namespace cpu_detail {

struct Op;
// Handlers are threaded: each one ends by calling the handler of the next
// op (in tail position, so optimised builds jump rather than call) until
// `n`, the instructions left in this chain after the current one, runs out.
// A handler returns the op to resume at, or nullptr when execution moved
// elsewhere (r[15] then holds the new pc).  Either way Impl::budget has
// been brought up to date (see commit()).
using Handler = const Op* (*)(Cpu::Impl& c, const Op* op, int64_t n);

// One decoded instruction.  `cmask` has bit n set when the condition passes
// for NZCV = n; handlers of conditional instructions test it themselves, so
// an unconditional one pays nothing for it.
struct Op {
    Handler fn;
    uint16_t cmask;
    uint8_t rd, rn;
    uint32_t imm;  // per-class payload (immediate, offset, packed registers)
};
static_assert(sizeof(Op) == 16, "pc_of() relies on 16-byte ops");

constexpr unsigned kPageShift = 12;
constexpr uint32_t kPageMask = 0xfff;
constexpr unsigned kOpsPerPage = 1024;

// The decoded instructions of one physical page of code.  The extra op at
// the end moves execution on to the next page.  `live` counts decoded
// (non-stub) ops; while it is non-zero, writes to the page take the slow path
// and undecode the word they hit.
struct JitPage;
struct CodePage {
    Op ops[kOpsPerPage + 1];
    uint8_t* host = nullptr;
    uint32_t ppn = 0;
    uint32_t live = 0;
    JitPage* jit = nullptr;  // translated runs (jit.cpp), with the jit path on
    CodePage() = default;
    CodePage(const CodePage&) = delete;
    CodePage& operator=(const CodePage&) = delete;
    ~CodePage();
};

// The host-code path (jit.cpp).  jit_decoded() is told of every op decoded
// into a page while it is on; jit_forget() drops a page's translations
// whenever any of its ops is undecoded (a store into code, an I-cache line
// leaving, the page backed by other memory).
struct Jit;
void jit_decoded(Cpu::Impl& c, CodePage& p, size_t idx);
void jit_forget(CodePage& p);
bool jit_enable(Cpu::Impl& c, bool on, unsigned hot);
void jit_free(Cpu::Impl& c);

// Host fast path, one entry per 4 KiB virtual page for one privilege level.
// A tag equals the page address when that access kind may use `addend`
// (host = addend + va) or, for execution, the decoded code of page `ppn`.
// Tags are compared against va with the low alignment bits kept, so a
// misaligned access never matches and takes the slow path.
struct SoftTlbEntry {
    uint32_t rtag, wtag, xtag, ppn;
    uintptr_t addend;
    uint32_t vpage;
    uint8_t listed;  // on the filled list (flushes visit only those)
    // Writes are allowed but the page holds decoded code: a store goes to
    // addend + va after undecoding the word it hits (no walk, no bus).
    uint8_t wcode;
    // Strict caches: every access to the page goes through the cache model;
    // these say what the walk allowed (kStrict* bits, 0: no strict entry).
    uint8_t strict;
    uint8_t pad;
};
constexpr uint8_t kStrictRead = 1, kStrictWrite = 2, kStrictCached = 4, kStrictBuffered = 8;
static_assert(sizeof(SoftTlbEntry) == 32);
constexpr unsigned kSoftTlbSize = 512;
constexpr uint32_t kNoTag = 0xffffffff;  // never equals a masked address

// The architectural TLB: walk results as the hardware caches them
// (translation, access permissions, domain).  Survives TTB and DACR writes;
// only the c8 operations and reset invalidate it.
enum class Mapping : uint8_t { None, Section, Large, Small, Tiny };
struct ArchTlbEntry {
    uint32_t va = 0;    // base of the mapped region
    uint32_t mask = 0;  // va & mask == base for addresses inside it
    uint32_t pa = 0;    // physical base
    uint8_t aps = 0;    // four 2-bit AP fields (subpages), equal for sections
    uint8_t domain = 0;
    Mapping kind = Mapping::None;
    uint8_t sub_shift = 10;  // va bit selecting the subpage AP
    uint8_t cb = 0;          // descriptor bits C (2) and B (1)
};
constexpr unsigned kArchTlbSize = 256;

// Strict cache mode: the SA-110's 16 KiB instruction and data caches, 32-byte
// lines, 32 ways, round-robin replacement within a set.  Lines are tagged
// by physical address.  Guest RAM holds what the CPU's loads see; where
// memory differs from that (a dirty line, or a bus master's write under a
// cached line) the line keeps memory's copy as its shadow.  Instruction
// lines keep the words they were filled with, and the decoded code of a
// line exists exactly while the line is in the instruction cache.
constexpr unsigned kLineShift = 5, kLineBytes = 32, kCacheSets = 16, kCacheWays = 32;
constexpr unsigned kCacheLines = kCacheSets * kCacheWays;
constexpr uint32_t kNoLine = 1;  // never a line address
struct Caches {
    uint32_t dtag[kCacheLines];
    bool ddirty[kCacheLines];
    bool dshadowed[kCacheLines];
    uint8_t dshadow[kCacheLines][kLineBytes];
    uint8_t drr[kCacheSets];
    uint32_t itag[kCacheLines];
    uint8_t idata[kCacheLines][kLineBytes];
    uint8_t irr[kCacheSets];
    uint16_t dhint[kCacheLines], ihint[kCacheLines];  // slot last found for a line (checked)
    unsigned dvalid;  // valid D-cache lines: none, and memory is simply RAM
    // What the access fast paths take on trust, one entry per memo_of(line):
    // the line while it is in the D-cache, kMemoDirty set only while it is
    // dirty, or kNoMemo.  Dropping a line or changing its dirt updates it;
    // a line missing here is only a slower hit.
    uint32_t dmemo[kCacheLines];
    // D-cache lines in per filter_of(line): none, and a search for the line
    // need not look (most searches are for lines not in).
    static constexpr unsigned kFilter = 4096;
    uint8_t dfilter[kFilter];
};
constexpr uint32_t kNoMemo = 0xffffffff, kMemoDirty = 1;  // kNoMemo matches no line
inline unsigned memo_of(uint32_t line) { return (line >> kLineShift) & (kCacheLines - 1); }
inline unsigned filter_of(uint32_t line) { return (line >> kLineShift) & (Caches::kFilter - 1); }
// Host-order copies of 1, 2 or 4 bytes (no library call for a variable size).
inline uint32_t read_n(const void* h, unsigned size) {
    if (size == 4) {
        uint32_t v;
        std::memcpy(&v, h, 4);
        return v;
    }
    if (size == 2) {
        uint16_t v;
        std::memcpy(&v, h, 2);
        return v;
    }
    return *static_cast<const uint8_t*>(h);
}
inline void write_n(void* h, uint32_t v, unsigned size) {
    if (size == 4) std::memcpy(h, &v, 4);
    else if (size == 2) {
        const uint16_t x = uint16_t(v);
        std::memcpy(h, &x, 2);
    } else *static_cast<uint8_t*>(h) = uint8_t(v);
}

enum class Acc : uint8_t { Read, Write, Fetch };

// Handler classes of data-processing operand 2.
enum Shk : unsigned { kImm, kImmRot, kReg, kLsl, kLsr, kAsr, kRor, kRrx, kRegShift, kNumShk };

// Decodes one instruction word (total: anything unknown becomes Undefined).
// `fuse`: pick the handlers that run common pairs of ops together (see
// Cpu::set_plain_dispatch()).
void decode(uint32_t insn, Op& op, bool fuse);
const Op* op_stub(Cpu::Impl& c, const Op* op, int64_t n);  // lazy decoding, see CodePage
const Op* op_page_end(Cpu::Impl& c, const Op* op, int64_t n);

// Longest chain of threaded handlers: bounds the host stack where the
// compiler does not turn the chaining calls into jumps (unoptimised and
// sanitized builds, slow paths).
constexpr int64_t kMaxChain = 256;

// STR/STM of r15 store the instruction's address plus this.
constexpr uint32_t kStorePcOffset = 8;

// Condition masks (bit n set: passes for NZCV = n).
constexpr uint16_t cond_mask(unsigned cond) {
    uint16_t m = 0;
    for (unsigned f = 0; f < 16; ++f) {
        bool n = f & 8, z = f & 4, c = f & 2, v = f & 1, pass = false;
        switch (cond) {
        case 0: pass = z; break;
        case 1: pass = !z; break;
        case 2: pass = c; break;
        case 3: pass = !c; break;
        case 4: pass = n; break;
        case 5: pass = !n; break;
        case 6: pass = v; break;
        case 7: pass = !v; break;
        case 8: pass = c && !z; break;
        case 9: pass = !c || z; break;
        case 10: pass = n == v; break;
        case 11: pass = n != v; break;
        case 12: pass = !z && n == v; break;
        case 13: pass = z || n != v; break;
        case 14: pass = true; break;
        default: pass = false; break;
        }
        if (pass) m |= uint16_t(1u << f);
    }
    return m;
}

inline uint32_t nz_flags(uint32_t res) { return (res & psr::N) | (res == 0 ? psr::Z : 0); }

}  // namespace cpu_detail

struct Cpu::Impl {
    using Op = cpu_detail::Op;
    using CodePage = cpu_detail::CodePage;
    using SoftTlbEntry = cpu_detail::SoftTlbEntry;
    using ArchTlbEntry = cpu_detail::ArchTlbEntry;
    using Acc = cpu_detail::Acc;

    Impl(Cpu& self, Bus& bus, Clock& clock);
    ~Impl();

    // ---- hot state -------------------------------------------------------
    uint32_t r[16] = {};    // current-mode registers; r[15] is exact only
                            // between blocks (inside, a scratch for pc reads)
    uint32_t flags = 0;     // NZCV in bits 31-28, everything else zero
    uint32_t ctl = 0;       // CPSR bits 7-0: I, F, T (always 0), mode
    int64_t budget = 0;     // instructions left in this block (inside a
                            // chain: chain_rest + the handler's n)
    int64_t budget_start = 0;
    int64_t chain_rest = 0;  // instructions of the block after this chain
    uintptr_t cur_ops_base = 0;  // address of op 0 of the executing page
    uint32_t cur_va_page = 0;    // virtual address of that page
    CodePage* cur_page = nullptr;
    SoftTlbEntry* tlb = nullptr;  // soft TLB of the current privilege
    bool need_resolve = false;    // translation or privilege changed
    bool idle_skip = false;
    bool fuse_pairs = true;       // decode with fused pairs (off: the plain path)
    uint32_t idle_countdown = UINT32_MAX;  // backward branches to the next idle probe
    uint64_t side_effects = 0;    // device accesses and unrecorded stores, for idle skip
    // RAM stores since the idle probe was armed, each with the value its
    // location held before: a pass that puts every one back (a lock taken
    // and dropped, a count raised and lowered) changed nothing.
    struct StoreNote {
        const uint8_t* p;
        uint32_t old;
        uint32_t size;
    };
    static constexpr unsigned kStoreNotes = 64;
    StoreNote store_notes[kStoreNotes];
    unsigned n_store_notes = 0;
    void note_store(const void* p, uint32_t size) {
        if (!idle_armed) return;
        if (n_store_notes == kStoreNotes) {
            ++side_effects;
            return;
        }
        StoreNote& s = store_notes[n_store_notes++];
        s.p = static_cast<const uint8_t*>(p);
        s.size = size;
        s.old = 0;
        std::memcpy(&s.old, p, size);
    }
    bool stores_undone() const;
    uint32_t control = 0x70;      // c1, kept here for the alignment check
    // Instructions run with each of control's C, W and I set, up to
    // `control_since` (the instruction count of its last write).
    uint64_t control_on[3] = {};
    uint64_t control_first[3] = {UINT64_MAX, UINT64_MAX, UINT64_MAX};  // when each was first set
    uint64_t control_since = 0;
    static constexpr uint32_t kCountedControl[3] = {cp15::C, cp15::W, cp15::I};
    // The instruction count, exact inside a chain once commit() has run.
    uint64_t insns_now() const { return icount + uint64_t(budget_start - budget); }

    Cpu& self;
    Bus& bus;
    Clock& clock;

    SoftTlbEntry tlb_priv[cpu_detail::kSoftTlbSize];
    SoftTlbEntry tlb_user[cpu_detail::kSoftTlbSize];
    SoftTlbEntry* filled[2 * cpu_detail::kSoftTlbSize];
    unsigned nfilled = 0;
    bool init_soft_tlb = true;  // entries not yet cleared once

    // ---- architectural state --------------------------------------------
    uint32_t r8_usr[5] = {}, r8_fiq[5] = {};  // the inactive r8-r12 set
    uint32_t sp_lr[6][2] = {};                // inactive r13/r14 per bank
    uint32_t spsr_[6] = {};                   // index 0 (usr/sys) unused
    Cp15State cp;
    bool irq_line = false, fiq_line = false;
    ArchTlbEntry itlb[cpu_detail::kArchTlbSize];
    ArchTlbEntry dtlb[cpu_detail::kArchTlbSize];

    // ---- decoded code ----------------------------------------------------
    ZeroedMemory code_table;    // `code`'s storage: only touched parts cost the host
    CodePage** code = nullptr;  // by physical page number (1M entries)
    std::vector<CodePage*> dead_pages;  // freed between blocks
    uint32_t map_gen = 0;
    Op tmp_op{};  // instruction fetched through the bus (not plain memory)
    cpu_detail::Jit* jit = nullptr;  // the host-code path, when on

    // ---- strict caches (cache.cpp) -----------------------------------------
    bool strict = false;
    bool icache_on = false;  // strict and control I: decoded code is the I-cache
    std::unique_ptr<cpu_detail::Caches> caches;

    // ---- run control -----------------------------------------------------
    std::atomic<bool> stop_req{false};
    uint64_t icount = 0;
    uint64_t run_until = 0;
    std::vector<uint32_t> breakpoints;
    struct Watch {
        uint32_t va, len;
        WatchKind kind;
    };
    std::vector<Watch> watches;
    bool watch_hit = false;
    bool watch_write = false;
    uint32_t watch_va = 0;
    bool page_watched(uint32_t va) const {
        for (const Watch& w : watches)
            if (w.va - (va & ~cpu_detail::kPageMask) < 0x1000 || (va & ~cpu_detail::kPageMask) - w.va < w.len)
                return true;
        return false;
    }
    void watch_check(uint32_t va, unsigned size, bool write) {
        const uint8_t bit = write ? 1 : 2;
        for (const Watch& w : watches)
            if ((uint8_t(w.kind) & bit) && (va - w.va < w.len || w.va - va < size)) {
                watch_hit = true;
                watch_write = write;
                watch_va = va;
                end_block();
                return;
            }
    }
    std::vector<uint32_t> trace;
    size_t trace_len = 0, trace_pos = 0, trace_fill = 0;
    std::unordered_map<uint32_t, uint64_t>* pc_hist = nullptr;
    ExceptionHook hook = nullptr;
    void* hook_ctx = nullptr;
    // Idle probes: the state at one backward branch (armed) is compared at
    // the next; after a mismatch the next kIdleProbeGap backward branches
    // are not probed.  With idle_skip off the countdown is restarted from
    // its maximum whenever it runs out.
    static constexpr uint32_t kIdleProbeGap = 16;
    bool idle_armed = false;
    uint32_t idle_pc = 1;
    unsigned idle_other = 0;  // backward branches elsewhere since idle_pc's
    static constexpr unsigned kIdleOtherBranches = 8;
    uint32_t idle_regs[15] = {};
    uint32_t idle_flags = 0, idle_ctl = 0;
    uint64_t idle_side = 0;

    // ---- helpers ----------------------------------------------------------
    uint32_t pc_of(const Op& op) const {
        return cur_va_page + uint32_t((reinterpret_cast<uintptr_t>(&op) - cur_ops_base) >> 2);
    }
    Mode mode() const { return Mode(ctl & psr::ModeMask); }
    bool privileged() const { return (ctl & psr::ModeMask) != uint32_t(Mode::Usr); }
    bool has_spsr() const {
        uint32_t m = ctl & psr::ModeMask;
        return m != uint32_t(Mode::Usr) && m != uint32_t(Mode::Sys);
    }
    uint32_t cpsr() const { return flags | ctl; }
    uint32_t& cur_spsr() { return spsr_[bank_of(ctl & psr::ModeMask)]; }
    static int bank_of(uint32_t mode);
    static bool valid_mode(uint32_t mode) { return bank_of(mode) >= 0; }
    uint32_t& bank_ref(uint32_t mode, unsigned n);
    void switch_mode(uint32_t mode);
    // Writes CPSR bits under `mask`; invalid mode values and T are ignored.
    void write_cpsr(uint32_t value, uint32_t mask);

    // Makes `budget` exact inside a chain (n as the handler has it); needed
    // before anything that may sync() or end the block.
    void commit(int64_t n) { budget = chain_rest + n; }
    void sync() {
        int64_t n = budget_start - budget;
        clock.advance(uint64_t(n));
        icount += uint64_t(n);
        budget_start = budget;
    }
    // Stops the block after the current instruction (after a device access,
    // an exception, or anything that may change interrupts or translation).
    void end_block() {
        sync();
        budget = budget_start = 0;
    }
    // Handler epilogue for instructions that change privilege, translation
    // or interrupt masks: continue at the next instruction in a new block.
    bool resync_next(const Op& op) {
        r[15] = pc_of(op) + 4;
        need_resolve = true;
        end_block();
        return true;
    }

    bool interrupt_pending() const {
        return (fiq_line && !(ctl & psr::F)) || (irq_line && !(ctl & psr::I));
    }
    void take_exception(Exception e, uint32_t lr, uint32_t resume);
    bool undefined(const Op& op) {
        uint32_t pc = pc_of(op);
        take_exception(Exception::Undefined, pc + 4, pc + 4);
        return true;
    }
    bool data_abort(const Op& op) {
        uint32_t pc = pc_of(op);
        take_exception(Exception::DataAbort, pc + 8, pc + 4);
        return true;
    }
    void data_fault(uint32_t fsr, uint32_t va) {
        cp.fsr = fsr;
        cp.far = va;
    }

    // ---- memory -----------------------------------------------------------
    SoftTlbEntry& tlb_entry(SoftTlbEntry* t, uint32_t va) {
        return t[(va >> cpu_detail::kPageShift) & (cpu_detail::kSoftTlbSize - 1)];
    }
    bool load32(uint32_t va, uint32_t& v, SoftTlbEntry* t) {
        SoftTlbEntry& e = tlb_entry(t, va);
        if (__builtin_expect(e.rtag == (va & ~0xffcu), 1)) {
            std::memcpy(&v, reinterpret_cast<void*>(e.addend + va), 4);
            return true;
        }
        return load_miss(va, 4, v, t);
    }
    bool load16(uint32_t va, uint32_t& v, SoftTlbEntry* t) {
        SoftTlbEntry& e = tlb_entry(t, va);
        if (__builtin_expect(e.rtag == (va & ~0xffeu), 1)) {
            uint16_t h;
            std::memcpy(&h, reinterpret_cast<void*>(e.addend + va), 2);
            v = h;
            return true;
        }
        return load_miss(va, 2, v, t);
    }
    bool load8(uint32_t va, uint32_t& v, SoftTlbEntry* t) {
        SoftTlbEntry& e = tlb_entry(t, va);
        if (__builtin_expect(e.rtag == (va & ~0xfffu), 1)) {
            v = *reinterpret_cast<uint8_t*>(e.addend + va);
            return true;
        }
        return load_miss(va, 1, v, t);
    }
    bool store32(uint32_t va, uint32_t v, SoftTlbEntry* t) {
        SoftTlbEntry& e = tlb_entry(t, va);
        if (__builtin_expect(e.wtag == (va & ~0xffcu), 1)) {
            note_store(reinterpret_cast<void*>(e.addend + va), 4);
            std::memcpy(reinterpret_cast<void*>(e.addend + va), &v, 4);
            return true;
        }
        return store_miss(va, 4, v, t);
    }
    bool store16(uint32_t va, uint32_t v, SoftTlbEntry* t) {
        SoftTlbEntry& e = tlb_entry(t, va);
        if (__builtin_expect(e.wtag == (va & ~0xffeu), 1)) {
            note_store(reinterpret_cast<void*>(e.addend + va), 2);
            uint16_t h = uint16_t(v);
            std::memcpy(reinterpret_cast<void*>(e.addend + va), &h, 2);
            return true;
        }
        return store_miss(va, 2, v, t);
    }
    bool store8(uint32_t va, uint32_t v, SoftTlbEntry* t) {
        SoftTlbEntry& e = tlb_entry(t, va);
        if (__builtin_expect(e.wtag == (va & ~0xfffu), 1)) {
            note_store(reinterpret_cast<void*>(e.addend + va), 1);
            *reinterpret_cast<uint8_t*>(e.addend + va) = uint8_t(v);
            return true;
        }
        return store_miss(va, 1, v, t);
    }
    // Strict caches: a soft-TLB entry that sends its page's accesses
    // through the cache model, then the general slow path.  `tag` is va with
    // the access's alignment bits kept, as the soft-TLB tags compare.
    bool load_miss(uint32_t va, unsigned size, uint32_t& v, SoftTlbEntry* t) {
        if (strict) {
            SoftTlbEntry& e = tlb_entry(t, va);
            const uint32_t tag = va & ~(cpu_detail::kPageMask & ~(size - 1));
            if (strict_read_hit(e, va, tag)) {
                v = cpu_detail::read_n(reinterpret_cast<const void*>(e.addend + va), size);
                return true;
            }
            if ((e.strict & cpu_detail::kStrictRead) && e.vpage == tag)
                return strict_load(e.ppn << cpu_detail::kPageShift | (va & cpu_detail::kPageMask), size, v, e.strict);
        }
        return load_slow(va, size, v, t);
    }
    bool store_miss(uint32_t va, unsigned size, uint32_t v, SoftTlbEntry* t) {
        if (strict) {
            SoftTlbEntry& e = tlb_entry(t, va);
            const uint32_t tag = va & ~(cpu_detail::kPageMask & ~(size - 1));
            if (strict_write_hit(e, va, tag)) {
                void* h = reinterpret_cast<void*>(e.addend + va);
                note_store(h, size);
                cpu_detail::write_n(h, v, size);
                return true;
            }
            if ((e.strict & cpu_detail::kStrictWrite) && e.vpage == tag)
                return strict_store(e.ppn << cpu_detail::kPageShift | (va & cpu_detail::kPageMask), size, v, e.strict);
        }
        return store_slow(va, size, v, t);
    }
    // The common strict hit, which needs nothing of the cache model and goes
    // on as a plain RAM access: a load through a strict entry of a cached
    // page to a line the memo holds; a store, to a dirty line of a
    // written-back page with the I-cache on (with it off a store may have
    // to undecode).  False for every entry outside strict mode.
    [[gnu::always_inline]] bool strict_read_hit(const SoftTlbEntry& e, uint32_t va, uint32_t tag) const {
        using namespace cpu_detail;
        constexpr uint8_t kNeed = kStrictRead | kStrictCached;
        const uint32_t line = (e.ppn << kPageShift | (va & kPageMask)) & ~(kLineBytes - 1);
        return (e.strict & kNeed) == kNeed && e.vpage == tag && (caches->dmemo[memo_of(line)] & ~kMemoDirty) == line;
    }
    [[gnu::always_inline]] bool strict_write_hit(const SoftTlbEntry& e, uint32_t va, uint32_t tag) const {
        using namespace cpu_detail;
        constexpr uint8_t kNeed = kStrictWrite | kStrictCached | kStrictBuffered;
        const uint32_t line = (e.ppn << kPageShift | (va & kPageMask)) & ~(kLineBytes - 1);
        return (e.strict & kNeed) == kNeed && e.vpage == tag && icache_on &&
               caches->dmemo[memo_of(line)] == (line | kMemoDirty);
    }
    // Slow paths: alignment, translation, permissions, devices.  On a fault
    // they set FSR/FAR and return false; the caller raises the data abort.
    bool load_slow(uint32_t va, unsigned size, uint32_t& v, SoftTlbEntry* t);
    bool store_slow(uint32_t va, unsigned size, uint32_t v, SoftTlbEntry* t);
    // Bus accesses with the clock brought up to date; they end the block.
    bool bus_read(uint32_t pa, unsigned size, uint32_t& v, Access a);
    bool bus_write(uint32_t pa, unsigned size, uint32_t v);

    // ---- MMU (mmu.cpp) ----------------------------------------------------
    // Returns 0 and the physical address, or the FSR value of the fault.
    // `ent` receives the TLB entry used (nullptr with the MMU off).
    uint32_t translate(uint32_t va, Acc acc, bool user, uint32_t& pa, const ArchTlbEntry** ent);
    // Table walk without side effects (no TLB fill, no bus access).
    // `probe`: no bus accesses (plain memory only), for the debugger.
    bool walk(uint32_t va, ArchTlbEntry& out, uint32_t& fsr, bool probe);
    uint32_t check_access(const ArchTlbEntry& e, uint32_t va, bool write, bool user) const;
    bool ap_allows(unsigned ap, bool write, bool user) const;
    void fill_data(SoftTlbEntry* t, uint32_t va, uint32_t pa, const ArchTlbEntry* e);
    // Whether every access of the kind to the whole 4 KiB page holding va
    // is allowed (false for tiny pages and mixed subpage permissions).
    bool page_allows(const ArchTlbEntry* e, uint32_t va, bool write, bool user) const;
    SoftTlbEntry& claim_entry(SoftTlbEntry* t, uint32_t va, uint32_t pa);
    bool read_table(uint32_t pa, uint32_t& v, bool probe);
    uint32_t external_status(const ArchTlbEntry* e) const;
    void flush_soft_tlb();
    void flush_arch_tlb(bool itlb_too, bool dtlb_too);
    void flush_arch_tlb_entry(ArchTlbEntry* tlbs, uint32_t va);
    uint32_t vector_base() const { return (control & cp15::V) ? 0xffff0000u : 0; }

    // ---- code cache (mmu.cpp) --------------------------------------------
    bool enter_page();
    bool enter_page_slow();
    void exec_uncached(uint32_t va, uint32_t pa);
    void exec_word(uint32_t va, uint32_t word);
    CodePage* code_page(uint32_t ppn, uint8_t* host);
    void page_went_live(CodePage* p);
    void undecode(uint32_t pa, uint32_t len);
    void kill_page(CodePage* p);
    void free_dead_pages();
    void check_map_generation();

    // ---- strict caches (cache.cpp) ----------------------------------------
    uint8_t* ram_at(uint32_t pa) {
        uint8_t* h = bus.page_ptr(pa & ~cpu_detail::kPageMask, Access::Read);
        return h ? h + (pa & cpu_detail::kPageMask) : nullptr;
    }
    int dc_find(uint32_t line);
    int ic_find(uint32_t line);
    void dc_drop(int slot, bool restore);
    void dc_forget(int slot);
    void dc_memo(int slot);
    void ic_drop(int slot);
    // Data accesses in strict mode; false: not plain memory (the caller
    // goes to the bus).  `strict_bits` as in the soft TLB entry.
    bool strict_load(uint32_t pa, unsigned size, uint32_t& v, uint8_t strict_bits);
    bool strict_store(uint32_t pa, unsigned size, uint32_t v, uint8_t strict_bits);
    void dc_touch(uint32_t pa, bool write, bool buffered);  // a cacheable access
    // Memory as the walker and bus masters see it.
    void mem_read(uint32_t pa, void* out, size_t n);
    void mem_write(uint32_t pa, const void* in, size_t n);
    const Op* ic_fetch(CodePage* p, size_t idx, int64_t n);
    void cache_op(unsigned crm, unsigned opc2, uint32_t v);
    void caches_reset();
    // The debugger wrote RAM: memory's copies and the I-cache follow.
    void debug_wrote(uint32_t pa, const uint8_t* src, size_t n);
    uint8_t strict_bits(const ArchTlbEntry* e) const {
        if (!e || !(control & cp15::C) || !(e->cb & 2)) return 0;
        return uint8_t(cpu_detail::kStrictCached | ((e->cb & 1) ? cpu_detail::kStrictBuffered : 0));
    }
    void set_icache_on(bool on);
    void kill_all_code();

    // ---- run loop (cpu.cpp) ----------------------------------------------
    void run_block();
    StopReason run(uint64_t until, bool single);
    void idle_check(uint32_t target);
    bool debug_mode() const { return !breakpoints.empty() || trace_len != 0 || pc_hist != nullptr; }

    // ---- cp15 (cp15.cpp) --------------------------------------------------
    bool cp15_access(const Op& op);
    void write_control(uint32_t v);
    void write_ttb(uint32_t v);
    void write_dacr(uint32_t v);
};

}  // namespace emu
