// Public interface, processor modes, exception entry and the run loop.
#include <algorithm>
#include <cstdlib>
#include <new>

#include "cpu/handlers.h"

namespace emu {

using namespace cpu_detail;

namespace {
// Upper bound of one block, so request_stop() is seen promptly.
constexpr int64_t kMaxBlock = 1 << 18;
// One pointer per page of the 32-bit physical space, so pa >> kPageShift is a valid index into
// code for any pa.
constexpr uint32_t kNumPages = 1u << (32 - kPageShift);
}  // namespace

Cpu::Impl::Impl(Cpu& s, Bus& b, Clock& c)
    : self(s), bus(b), clock(c), code_table(kNumPages * sizeof(CodePage*)) {
    code = reinterpret_cast<CodePage**>(code_table.data());
    map_gen = bus.map_generation();
}

Cpu::Impl::~Impl() {
    for (uint32_t i = 0; i < kNumPages; ++i) delete code[i];
    free_dead_pages();
    jit_free(*this);
}

// ---- modes -------------------------------------------------------------------

int Cpu::Impl::bank_of(uint32_t mode) {
    // Usr and Sys share bank 0, which has no SPSR. A value that names no mode gives -1, which must
    // be caught before it is used as an index.
    switch (Mode(mode)) {
    case Mode::Usr:
    case Mode::Sys: return 0;
    case Mode::Fiq: return 1;
    case Mode::Irq: return 2;
    case Mode::Svc: return 3;
    case Mode::Abt: return 4;
    case Mode::Und: return 5;
    }
    return -1;
}

// Finds where a register of `mode` lives at this moment: in r[] when the current mode shares it,
// else in the save area. From Irq mode, Usr r8 is r[8], Usr r13 is sp_lr[0][0] and Fiq r8 is
// r8_fiq[0]. An unknown mode reads as the current one.
uint32_t& Cpu::Impl::bank_ref(uint32_t mode, unsigned n) {
    if (n < 8 || n == 15) return r[n];
    int b = bank_of(mode), cb = bank_of(ctl & psr::ModeMask);
    if (b < 0) b = cb;
    if (n <= 12) {
        if ((b == 1) == (cb == 1)) return r[n];
        return b == 1 ? r8_fiq[n - 8] : r8_usr[n - 8];
    }
    if (b == cb) return r[n];
    return sp_lr[b][n - 13];
}

// Relies on ctl still holding the old mode, because that picks the bank r13 and r14 are saved to;
// the new mode bits go in last. An invalid mode changes nothing.
void Cpu::Impl::switch_mode(uint32_t mode) {
    uint32_t old = ctl & psr::ModeMask;
    int ob = bank_of(old), nb = bank_of(mode);
    if (nb < 0) return;
    if (ob != nb) {
        sp_lr[ob][0] = r[13];
        sp_lr[ob][1] = r[14];
        // r8 to r12 move only on entering or leaving Fiq. Going from Svc to Irq swaps just r13 and
        // r14.
        if ((ob == 1) != (nb == 1)) {
            uint32_t* save = ob == 1 ? r8_fiq : r8_usr;
            uint32_t* load = nb == 1 ? r8_fiq : r8_usr;
            for (int i = 0; i < 5; ++i) {
                save[i] = r[8 + i];
                r[8 + i] = load[i];
            }
        }
        r[13] = sp_lr[nb][0];
        r[14] = sp_lr[nb][1];
    }
    ctl = (ctl & ~psr::ModeMask) | mode;
    // Sys has Usr's registers but the privileged TLB view, so a change between the two moves no
    // register and still lands here. The page being executed was resolved through the other view,
    // hence need_resolve.
    SoftTlbEntry* t = mode == uint32_t(Mode::Usr) ? tlb_user : tlb_priv;
    if (t != tlb) {
        tlb = t;
        need_resolve = true;
    }
}

void Cpu::Impl::write_cpsr(uint32_t value, uint32_t mask) {
    // No Thumb on this core: T stays clear.  An invalid mode value leaves the
    // mode as it is (the architecture leaves the result unpredictable).
    mask &= ~psr::T;
    flags = (flags & ~mask) | (value & mask & 0xf0000000u);
    uint32_t c = (ctl & ~mask & 0xffu) | (value & mask & (psr::I | psr::F));
    uint32_t newmode = ctl & psr::ModeMask;
    if ((mask & psr::ModeMask) && valid_mode(value & psr::ModeMask)) newmode = value & psr::ModeMask;
    c = (c & ~psr::ModeMask) | (ctl & psr::ModeMask);
    ctl = c;
    switch_mode(newmode);
}

// ---- exceptions --------------------------------------------------------------

void Cpu::Impl::take_exception(Exception e, uint32_t lr, uint32_t resume) {
    sync();
    need_resolve = true;
    // The hook sees r[15] at the resume address. When it returns true the exception counts as
    // handled: no mode change, no SPSR write, no jump to the vector.
    if (hook) {
        r[15] = resume;
        if (hook(hook_ctx, self, e)) {
            end_block();
            return;
        }
    }
    uint32_t mode = 0;
    switch (e) {
    case Exception::Reset:
    case Exception::Swi:
    case Exception::AddressException: mode = uint32_t(Mode::Svc); break;
    case Exception::Undefined: mode = uint32_t(Mode::Und); break;
    case Exception::PrefetchAbort:
    case Exception::DataAbort: mode = uint32_t(Mode::Abt); break;
    case Exception::Irq: mode = uint32_t(Mode::Irq); break;
    case Exception::Fiq: mode = uint32_t(Mode::Fiq); break;
    }
    // The order matters: the old CPSR is read before switch_mode() alters the mode bits, and r[14]
    // is written after it so that lr lands in the new mode's bank and not in the interrupted
    // one's.
    uint32_t old = cpsr();
    switch_mode(mode);
    spsr_[bank_of(mode)] = old;
    r[14] = lr;
    ctl |= psr::I;
    // Every exception masks IRQs, but only Reset and Fiq mask FIQs too, so a FIQ can still
    // interrupt an IRQ handler.
    if (e == Exception::Reset || e == Exception::Fiq) ctl |= psr::F;
    r[15] = vector_base() + 4 * uint32_t(e);
    end_block();
}

// ---- run loop ----------------------------------------------------------------

const Op* cpu_detail::op_page_end(Cpu::Impl& c, const Op*, int64_t n) {
    // Reached by running off the last op of a page. The chain has already counted this op, so n +
    // 1 gives the instruction back before going on at the next page.
    return jump_far(c, c.cur_va_page + 0x1000, n + 1);  // not an instruction
}

// Executes up to `budget` instructions starting at r[15], in chains of at
// most kMaxChain.
void Cpu::Impl::run_block() {
    const Op* op = nullptr;
    while (budget > 0) {
        if (__builtin_expect(!op || need_resolve, 0)) {
            // r[15] is not kept current while ops run, so it is rebuilt from op before the page is
            // looked up again.
            if (op) r[15] = pc_of(*op);
            need_resolve = false;
            op = nullptr;
            // On false op stays null, so the next round resolves afresh from whatever r[15] then
            // holds, if budget is left.
            if (!enter_page()) continue;
            // The shift scales a byte offset in the page to 16 bytes of Op per instruction: offset
            // 0x24 is word 9, and 0x24 << 2 is 0x90, or 9 * 16.
            op = reinterpret_cast<const Op*>(cur_ops_base + ((r[15] & kPageMask) << 2));
        }
        // chain_rest holds the part of the budget this chain may not touch. The op called here is
        // itself the first instruction, hence chunk - 1.
        const int64_t chunk = std::min(budget, kMaxChain);
        chain_rest = budget - chunk;
        op = op->fn(*this, op, chunk - 1);
    }
    if (op) r[15] = pc_of(*op);
}

// Tells whether every noted place holds its old value again. If 5 is stored over 0 and then 0 over
// 5, only the first note (old value 0) is compared, and it matches. Overlapping stores of
// different sizes are compared separately, which can miss an idle pass but not invent one.
bool Cpu::Impl::stores_undone() const {
    for (unsigned i = 0; i < n_store_notes; ++i) {
        const StoreNote& s = store_notes[i];
        bool seen = false;  // the first store to a place holds its old value
        for (unsigned j = 0; j < i && !seen; ++j) seen = store_notes[j].p == s.p && store_notes[j].size == s.size;
        if (seen) continue;
        uint32_t now = 0;
        std::memcpy(&now, s.p, s.size);
        if (now != s.old) return false;
    }
    return true;
}

// Works in two visits to the same branch target: the first takes a snapshot, the second compares
// with it. If registers, flags, mode and memory are all unchanged, further passes would repeat
// until some event, so the clock can jump to it.
void Cpu::Impl::idle_check(uint32_t target) {
    if (!idle_skip) {
        idle_countdown = UINT32_MAX;
        return;
    }
    idle_countdown = 1;
    // A pass may take a few other backward branches (an idle loop's own
    // branches back to its middle): the pass is judged where it started.
    if (idle_armed && target != idle_pc && ++idle_other <= kIdleOtherBranches) return;
    if (idle_armed && target == idle_pc && side_effects == idle_side && flags == idle_flags &&
        ctl == idle_ctl && std::memcmp(idle_regs, r, sizeof idle_regs) == 0 && stores_undone()) {
        // Stays armed: a loop that goes on idling after the event is skipped
        // again at its next round.
        n_store_notes = 0;
        idle_other = 0;
        // An interrupt that can already be taken must not be delayed by moving the clock.
        if (interrupt_pending()) return;
        sync();
        // Goes no further than the next event or the end of the run, whichever is earlier, and
        // never backwards.
        uint64_t t = std::min(clock.next_deadline(), run_until);
        if (t > clock.now()) clock.advance_to(t);
        end_block();
        return;
    }
    // The pass did change something, so the loop is busy: probing pauses for kIdleProbeGap to keep
    // the cost of snapshots low.
    if (idle_armed) {
        idle_armed = false;
        idle_countdown = kIdleProbeGap;
        return;
    }
    idle_armed = true;
    n_store_notes = 0;
    idle_other = 0;
    idle_pc = target;
    idle_side = side_effects;
    idle_flags = flags;
    idle_ctl = ctl;
    std::memcpy(idle_regs, r, sizeof idle_regs);
}

StopReason Cpu::Impl::run(uint64_t until, bool single) {
    run_until = until;
    bool skip_bp = true;
    const uint32_t start_pc = r[15];
    for (;;) {
        free_dead_pages();
        clock.run_due();  // may remap the bus: check the generation after it
        check_map_generation();
        if (!single) {
            // The exchange consumes the request, so one request_stop() ends one run. Single steps
            // ignore both requests and the limit.
            if (stop_req.exchange(false, std::memory_order_acq_rel)) return StopReason::Requested;
            if (clock.now() >= until) return StopReason::Limit;
        }
        if (interrupt_pending()) {
            uint32_t next = r[15];
            // An unmasked FIQ goes before an IRQ. The link value is next + 4 because ARM handlers
            // return with lr - 4.
            take_exception(fiq_line && !(ctl & psr::F) ? Exception::Fiq : Exception::Irq, next + 4,
                           next);
            skip_bp = false;
            if (single) return StopReason::Step;
            continue;
        }
        if (single || debug_mode()) {
            // The breakpoint at the starting PC is passed over once, so that resuming from it does
            // not stop again at once; when a loop comes back to it, it does stop.
            if (!single && !(skip_bp && r[15] == start_pc) &&
                std::find(breakpoints.begin(), breakpoints.end(), r[15]) != breakpoints.end())
                return StopReason::Breakpoint;
            if (pc_hist) ++(*pc_hist)[r[15]];
            if (trace_len) {
                trace[trace_pos] = r[15];
                trace_pos = (trace_pos + 1) % trace_len;
                trace_fill = std::min(trace_fill + 1, trace_len);
            }
            // A budget of one brings control back here after each instruction, which breakpoints,
            // the histogram and the trace depend on.
            budget = budget_start = 1;
        } else {
            uint64_t now = clock.now();
            uint64_t lim = std::min(until, clock.next_deadline());
            // Stops the block at the nearest event: at now 1000 with a deadline at 1300 and a
            // limit of 5000, n is 300. The fallback of 1 keeps the loop moving if nothing is left.
            int64_t n = lim > now ? int64_t(std::min<uint64_t>(lim - now, kMaxBlock)) : 1;
            budget = budget_start = n;
        }
        skip_bp = false;
        run_block();
        sync();
        if (__builtin_expect(watch_hit, 0) && !single) {
            watch_hit = false;
            free_dead_pages();
            return StopReason::Watchpoint;
        }
        if (single) {
            watch_hit = false;
            free_dead_pages();
            return StopReason::Step;
        }
    }
}

// ---- public interface --------------------------------------------------------

Cpu::Cpu(Bus& bus, Clock& clock) : impl_(std::make_unique<Impl>(*this, bus, clock)) { reset(); }
// Defined here because unique_ptr needs the complete Impl type to delete it.
Cpu::~Cpu() = default;

void Cpu::reset() {
    Impl& c = *impl_;
    for (auto& x : c.r) x = 0;
    for (auto& x : c.r8_usr) x = 0;
    for (auto& x : c.r8_fiq) x = 0;
    for (auto& b : c.sp_lr) b[0] = b[1] = 0;
    for (auto& s : c.spsr_) s = 0;
    c.flags = 0;
    c.ctl = uint32_t(Mode::Svc) | psr::I | psr::F;
    c.tlb = c.tlb_priv;
    c.cp = Cp15State{};
    c.control = 0;
    c.write_control(0);
    c.cp.ttb = c.cp.dacr = c.cp.fsr = c.cp.far = 0;
    c.flush_arch_tlb(true, true);
    c.flush_soft_tlb();
    c.caches_reset();  // what was dirty stays in RAM: the loader writes there before a reset
    c.r[15] = c.vector_base();
    c.need_resolve = true;
    // Instructions are word aligned, so 1 can never equal a branch target.
    c.idle_pc = 1;
    c.idle_armed = false;
    c.idle_countdown = 1;
}

StopReason Cpu::run(uint64_t until) { return impl_->run(until, false); }
StopReason Cpu::step() { return impl_->run(UINT64_MAX, true); }
void Cpu::request_stop() { impl_->stop_req.store(true, std::memory_order_release); }

void Cpu::set_irq_line(bool asserted) { impl_->irq_line = asserted; }
void Cpu::set_fiq_line(bool asserted) { impl_->fiq_line = asserted; }

uint32_t Cpu::reg(unsigned n) const { return impl_->r[n & 15]; }
void Cpu::set_reg(unsigned n, uint32_t value) {
    n &= 15;
    impl_->r[n] = n == 15 ? value & ~3u : value;
}

uint32_t Cpu::banked_reg(Mode m, unsigned n) const { return impl_->bank_ref(uint32_t(m), n & 15); }
void Cpu::set_banked_reg(Mode m, unsigned n, uint32_t value) {
    n &= 15;
    impl_->bank_ref(uint32_t(m), n) = n == 15 ? value & ~3u : value;
}

uint32_t Cpu::cpsr() const { return impl_->cpsr(); }
void Cpu::set_cpsr(uint32_t value) { impl_->write_cpsr(value, 0xffffffffu); }

uint32_t Cpu::spsr(Mode m) const {
    int b = Impl::bank_of(uint32_t(m));
    // Bank 0 and the invalid -1 both have no SPSR: reads give 0, and set_spsr() ignores the write.
    return b > 0 ? impl_->spsr_[b] : 0;
}
void Cpu::set_spsr(Mode m, uint32_t value) {
    int b = Impl::bank_of(uint32_t(m));
    if (b > 0) impl_->spsr_[b] = value;
}

const Cp15State& Cpu::cp15() const { return impl_->cp; }

void Cpu::set_cp15(const Cp15State& s) {
    Impl& c = *impl_;
    // Goes through the same writers as MCR, so the fixed control bits and the soft TLB stay in
    // step with the new values.
    c.write_control(s.control);
    c.write_ttb(s.ttb);
    c.write_dacr(s.dacr);
    c.cp.fsr = s.fsr & 0xff;
    c.cp.far = s.far;
}

void Cpu::set_breakpoint(uint32_t va) {
    auto& b = impl_->breakpoints;
    if (std::find(b.begin(), b.end(), va) == b.end()) b.push_back(va);
}
void Cpu::clear_breakpoint(uint32_t va) {
    auto& b = impl_->breakpoints;
    b.erase(std::remove(b.begin(), b.end(), va), b.end());
}

void Cpu::set_watchpoint(uint32_t va, uint32_t len, WatchKind kind) {
    Impl& c = *impl_;
    // A zero length watches one byte; clear_watchpoint() applies the same rule so that the entry
    // can be found again.
    c.watches.push_back({va, len ? len : 1, kind});
    c.flush_soft_tlb();  // the page leaves the fast path
}

void Cpu::clear_watchpoint(uint32_t va, uint32_t len, WatchKind kind) {
    auto& w = impl_->watches;
    for (auto it = w.begin(); it != w.end(); ++it)
        if (it->va == va && it->len == (len ? len : 1) && it->kind == kind) {
            // Removes a single match: a watchpoint set twice has to be cleared twice.
            w.erase(it);
            break;
        }
    impl_->flush_soft_tlb();
}

uint32_t Cpu::watch_address() const { return impl_->watch_va; }
bool Cpu::watch_was_write() const { return impl_->watch_write; }

void Cpu::set_exception_hook(ExceptionHook hook, void* ctx) {
    impl_->hook = hook;
    impl_->hook_ctx = ctx;
}

void Cpu::invalidate_phys(uint32_t pa, uint32_t len) {
    Impl& c = *impl_;
    if (c.strict) {
        // The host's write is the truth: lines over it go, shadows unused.
        for (unsigned i = 0; i < kCacheLines; ++i) {
            const uint32_t d = c.caches->dtag[i], in = c.caches->itag[i];
            // One unsigned compare tests both ends of the range. With pa 0x1000 and len 0x40, a
            // line at 0x1020 gives 0x20 and matches, while 0xfe0 wraps to 0xffffffe0 and does not.
            if (d != kNoLine && d - pa < len) c.dc_forget(int(i));
            if (in != kNoLine && in - pa < len) c.ic_drop(int(i));
        }
    }
    c.undecode(pa, len);
}

uint64_t Cpu::instructions() const { return impl_->icount; }

uint64_t Cpu::instructions_with_control(uint32_t bit) const {
    const Impl& c = *impl_;
    for (unsigned i = 0; i < 3; ++i)
        if (bit == Impl::kCountedControl[i])
            return c.control_on[i] + ((c.control & bit) ? c.insns_now() - c.control_since : 0);
    return 0;
}

uint64_t Cpu::control_first_set(uint32_t bit) const {
    const Impl& c = *impl_;
    // A bit that was never set, like one that is not counted, reads as UINT64_MAX.
    for (unsigned i = 0; i < 3; ++i)
        if (bit == Impl::kCountedControl[i]) return c.control_first[i];
    return UINT64_MAX;
}

void Cpu::set_plain_dispatch(bool on) {
    impl_->fuse_pairs = !on;
    // Ops already decoded were built under the old fuse_pairs setting, so they all go and are
    // decoded again on demand.
    impl_->kill_all_code();
    impl_->free_dead_pages();
}

bool Cpu::plain_dispatch() const { return !impl_->fuse_pairs; }

bool Cpu::set_jit(bool on, unsigned hot) { return jit_enable(*impl_, on, hot); }
bool Cpu::jit() const { return impl_->jit != nullptr; }

void Cpu::set_idle_skip(bool on) {
    impl_->idle_skip = on;
    impl_->idle_pc = 1;
    impl_->idle_armed = false;
    impl_->idle_countdown = 1;
}

void Cpu::set_insn_trace(size_t n) {
    Impl& c = *impl_;
    c.trace.assign(n, 0);
    c.trace_len = n;
    c.trace_pos = c.trace_fill = 0;
}

void Cpu::set_pc_histogram(std::unordered_map<uint32_t, uint64_t>* h) { impl_->pc_hist = h; }

size_t Cpu::insn_trace(uint32_t* out, size_t max) const {
    const Impl& c = *impl_;
    size_t n = std::min(max, c.trace_fill);
    // The newest n entries, oldest first.
    size_t start = (c.trace_pos + c.trace_len - n) % (c.trace_len ? c.trace_len : 1);
    // The ring is read across its end: with length 4, position 1, a full buffer and max 2, start
    // is (1 + 4 - 2) % 4 = 3, so entries 3 and 0 come out. With no trace n is 0 and the modulo by
    // trace_len is never reached.
    for (size_t i = 0; i < n; ++i) out[i] = c.trace[(start + i) % c.trace_len];
    return n;
}

}  // namespace emu
