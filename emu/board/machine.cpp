#include "board/machine.h"

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "board/profile.h"
#include "board/cats_wiring.h"
#include "board/trace.h"
#include "console/console.h"
#include "gdb/gdb_stub.h"

namespace emu {

namespace {

volatile sig_atomic_t g_user_stop = 0;

using WallClock = std::chrono::steady_clock;

double seconds_since(WallClock::time_point t) {
    return std::chrono::duration<double>(WallClock::now() - t).count();
}

std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

}  // namespace

int exit_status(ExitReason r) {
    switch (r) {
    case ExitReason::Reset: return 0;
    case ExitReason::User: return 1;
    case ExitReason::Internal: return 3;
    case ExitReason::Wedged: return 4;
    case ExitReason::PowerCut: return 5;
    case ExitReason::Budget: return 124;
    case ExitReason::Timeout: return 125;
    }
    return 3;
}

const char* exit_reason_name(ExitReason r) {
    switch (r) {
    case ExitReason::Reset: return "reset";
    case ExitReason::User: return "user";
    case ExitReason::Internal: return "internal";
    case ExitReason::Wedged: return "wedged";
    case ExitReason::PowerCut: return "power-cut";
    case ExitReason::Budget: return "budget";
    case ExitReason::Timeout: return "timeout";
    }
    return "internal";
}

void Machine::request_user_stop() { g_user_stop = 1; }
bool Machine::user_stop_requested() { return g_user_stop != 0; }

Machine::Machine(const BoardConfig& cfg) : board_(clock_, cfg), cpu_(board_, clock_) {
    board_.connect_cpu(cpu_);
    cpu_.set_exception_hook(&Machine::exception_hook, this);
    board_.bridge().set_uart_sink(&Machine::uart_out, this);
    input_event_.fn = &Machine::feed_input;
    input_event_.ctx = this;
}

Machine::~Machine() { clock_.cancel(input_event_); }

void Machine::set_console(Console* c) { console_ = c; }

void Machine::set_tracer(Tracer* t) {
    tracer_ = t;
    board_.set_observer(t);
    board_.set_report_unmodelled(t && (t->mask() & trace::kUnmodelled));
    if (t && (t->mask() & trace::kIde))
        board_.isa_bridge().set_note([](void* c, const std::string& line) { static_cast<Tracer*>(c)->note(line); }, t);
    else
        board_.isa_bridge().set_note(nullptr, nullptr);
}

void Machine::uart_out(void* ctx, uint8_t byte) {
    auto* m = static_cast<Machine*>(ctx);
    if (m->console_) m->console_->put(byte);
    if (m->output_tap_) m->output_tap_(byte);
}

void Machine::feed_input(void* ctx) {
    auto* m = static_cast<Machine*>(ctx);
    // Typed-at-boot bytes first, then what the console delivers.
    auto* q = !m->typed_.empty() ? &m->typed_ : m->console_ ? &m->console_->input() : nullptr;
    if (!q || q->empty()) return;
    // Typed input arrives no faster than the line the guest programmed, or
    // than the keyboard takes keys.
    uint64_t gap = m->board_.bridge().uart_char_cycles();
    if (q != &m->typed_ && m->console_keys_) {
        if (m->console_keys_(q->front())) q->pop_front();
        gap = kKeyPollCycles;
    } else if (m->board_.bridge().uart_input(q->front())) {
        q->pop_front();
    }
    if (!m->typed_.empty() || (m->console_ && !m->console_->input().empty()))
        m->clock_.schedule(m->input_event_, m->clock_.now() + gap);
}

void Machine::schedule_input() {
    if ((!typed_.empty() || (console_ && !console_->input().empty())) && !input_event_.queued)
        clock_.schedule(input_event_, clock_.now());
}

void Machine::queue_typed_input(const std::string& bytes) {
    typed_.insert(typed_.end(), bytes.begin(), bytes.end());
}

void Machine::set_reboots(unsigned n, std::function<void()> boot) {
    reboots_left_ = n;
    boot_ = std::move(boot);
}

void Machine::warm_reboot() {
    --reboots_left_;
    ++reboots_done_;
    board_.reset_devices();
    board_.bridge().set_uart_sink(&Machine::uart_out, this);
    if (boot_) boot_();
    // The loader rewrote RAM behind the CPU's back.
    cpu_.invalidate_phys(0, board_.ram_bytes());
    irq_at_.forget();
    hook_suspended_.clear();
    hook_pc_ = 1;
    at_entry_ = true;
    last_vector_ = 0xffffffff;
    last_exception_insns_ = UINT64_MAX;
}

bool Machine::exception_hook(void* ctx, Cpu& cpu, Exception e) {
    auto* m = static_cast<Machine*>(ctx);
    const uint32_t vbase = (cpu.cp15().control & cp15::V) ? 0xffff0000u : 0;
    const uint64_t insns = cpu.instructions();
    const uint32_t at = exception_pc(cpu, e);
    if (e == Exception::Irq || e == Exception::Fiq) {
        m->irq_at_.interrupted(cpu, m->board_.bridge());
        m->hook_interrupted();
    }
    if (m->profiler_) m->profiler_->exception(cpu, e);
    // The instruction at the vector just entered raised an exception itself
    // before anything else ran: the vectors are unmapped or broken, and the
    // CPU would go round this loop for ever.  Interrupts are not the
    // instruction's doing, so they do not count.
    if (e != Exception::Irq && e != Exception::Fiq && at == m->last_vector_ &&
        insns - m->last_exception_insns_ <= 1 && !m->wedged_) {
        m->wedged_ = true;
        m->wedge_why_ = std::string(exception_name(e)) + " at the exception vector " + hex32(at) +
                        " (vector page unmapped or not code)";
        cpu.request_stop();
    }
    if (m->tracer_) {
        m->tracer_->exception(e);
        if (e == Exception::Undefined || e == Exception::PrefetchAbort || e == Exception::DataAbort ||
            e == Exception::AddressException)
            m->tracer_->insn_dump(exception_name(e));
    }
    m->last_exception_insns_ = insns;
    m->last_vector_ = vbase + 4 * static_cast<uint32_t>(e);
    return false;
}

void Machine::profile_hit() {
    profiler_->hit(cpu_);
    // A breakpoint the profiler no longer needs may be someone else's too.
    for (uint32_t a : profiler_->take_released())
        if ((gdb_ && gdb_->has_breakpoint(a)) || irq_at_.owns(a) || hooked(a)) cpu_.set_breakpoint(a);
}

bool Machine::hooked(uint32_t pc) const {
    for (const PcHook& h : pc_hooks_)
        if (h.va == pc) return true;
    return false;
}

bool Machine::watched(uint32_t pc) const {
    return (profiler_ && profiler_->owns(pc)) || irq_at_.owns(pc) || hooked(pc);
}

void Machine::watch_hit() {
    const uint32_t pc = cpu_.pc();
    if (profiler_ && profiler_->owns(pc)) profile_hit();
    irq_at_.reached(cpu_, board_.bridge());
    hook_reached();
}

// Pc hooks count arrivals as --irq-at does: an interrupt taken at the
// address and the return to it are one arrival.
bool Machine::same_hook_arrival() const { return hook_pc_ == cpu_.pc() && hook_insns_ == cpu_.instructions(); }

void Machine::hook_arrived(bool call) {
    const uint32_t pc = cpu_.pc();
    hook_pc_ = pc;
    hook_insns_ = cpu_.instructions();
    if (call)
        for (const PcHook& h : pc_hooks_)
            if (h.va == pc) h.fn();
}

void Machine::hook_reached() {
    const uint32_t pc = cpu_.pc();
    if (!hooked(pc) || same_hook_arrival()) return;
    for (size_t i = hook_suspended_.size(); i-- > 0;) {
        const HookSuspended& s = hook_suspended_[i];
        if (s.pc == pc && s.cpsr == cpu_.cpsr() && s.sp == cpu_.reg(13)) {
            hook_suspended_.erase(hook_suspended_.begin() + static_cast<std::ptrdiff_t>(i));
            hook_arrived(false);
            return;
        }
    }
    hook_arrived(true);
}

void Machine::hook_interrupted() {
    const uint32_t pc = cpu_.pc();
    if (!hooked(pc)) return;
    if (!same_hook_arrival()) hook_arrived(true);
    if (hook_suspended_.size() >= 64) hook_suspended_.erase(hook_suspended_.begin());
    hook_suspended_.push_back({pc, cpu_.cpsr(), cpu_.reg(13)});
}

// Sleeps up to `wait_ms` until a console, debugger or host descriptor has
// something.
void Machine::wait_host(int wait_ms) {
    std::vector<struct pollfd> fds;
    if (console_)
        for (int fd : console_->wait_fds()) fds.push_back({fd, POLLIN, 0});
    if (gdb_)
        for (int fd : gdb_->wait_fds()) fds.push_back({fd, POLLIN, 0});
    std::vector<int> host_fds;
    for (HostIo* io : host_io_) io->append_wait_fds(host_fds);
    for (int fd : host_fds) fds.push_back({fd, POLLIN, 0});
    if (fds.empty()) {
        if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        return;
    }
    ::poll(fds.data(), fds.size(), wait_ms);
}

// Console and signals; waits up to `wait_ms` for input (0: just look).
// `take_input` false leaves what the host sent for the next call.
// False when the user asked to stop.
bool Machine::service_io(int wait_ms, bool take_input) {
    if (wait_ms != 0) wait_host(wait_ms);
    if (g_user_stop) {
        message_ = "stopped by a signal";
        return false;
    }
    for (HostIo* io : host_io_) {
        if (take_input) io->poll_host();
        if (io->quit_requested()) {
            message_ = "quit from a serial port's terminal";
            return false;
        }
    }
    if (console_) {
        console_->flush();
        if (take_input) console_->poll_input();
        if (console_->quit_requested()) {
            message_ = "quit from the console";
            return false;
        }
        while (console_->take_break())
            std::fprintf(stderr, "\r\nsorvik-emu: the host bridge's UART has no break; a break needs the console on "
                                 "com0 (--com 0,host=stdio and console=com)\r\n");
        schedule_input();
    }
    return true;
}

ExitReason Machine::run(const RunLimits& lim) {
    cpu_.set_idle_skip(lim.fast_forward);
    board_.set_poll_acceleration(lim.fast_forward);
    g_user_stop = 0;
    schedule_input();

    const auto wall_start = WallClock::now();
    double held = 0;  // seconds the debugger held the guest stopped
    auto pace_anchor = WallClock::now();
    uint64_t pace_cycles = clock_.now();
    uint64_t slice = lim.realtime ? kRealtimeSlice : kSlice;
    uint64_t idle_masked_since = UINT64_MAX;
    // False right after a rest: its poll has looked at the host already, and
    // what it saw waits until the clock has caught up.
    bool take_next = true;

    auto finish = [&](ExitReason r, const std::string& msg) {
        if (!msg.empty()) message_ = msg;
        if (console_) console_->flush();
        if (gdb_) gdb_->report_exit(exit_status(r));
        return r;
    };
    auto ended = [&](ExitReason& r) {
        // Checked first: after a cut nothing runs, not even a pending reboot.
        if (board_.power_cut_seen()) {
            r = ExitReason::PowerCut;
            message_ = board_.power_cut_reason() + " at pc " + hex32(cpu_.pc());
            return true;
        }
        if (board_.reset_seen() && reboots_left_ > 0 && !wedged_) {
            warm_reboot();
            schedule_input();
        } else if (board_.reset_seen()) {
            r = ExitReason::Reset;
            message_ = "the guest reset the machine (jumped to the boot ROM at " + hex32(board_.reset_address()) + ")";
            if (reboots_done_)
                message_ += " after " + std::to_string(reboots_done_) + " warm reboot" + (reboots_done_ > 1 ? "s" : "");
            return true;
        }
        if (wedged_) {
            r = ExitReason::Wedged;
            message_ = "guest wedged: " + wedge_why_;
            return true;
        }
        if (lim.budget && cpu_.instructions() >= lim.budget) {
            r = ExitReason::Budget;
            message_ = "instruction budget of " + std::to_string(lim.budget) + " exhausted at pc " + hex32(cpu_.pc());
            return true;
        }
        return false;
    };

    for (;;) {
        const bool take_input = take_next;
        take_next = true;
        if (!service_io(0, take_input)) return finish(ExitReason::User, "");
        ExitReason r;
        if (ended(r)) return finish(r, "");

        if (gdb_) {
            gdb_->poll();
            if (gdb_->kill_requested()) return finish(ExitReason::User, "killed by the debugger");
            if (gdb_->take_resume() == GdbStub::Resume::Step) {
                cpu_.step();
                if (watched(cpu_.pc())) watch_hit();
                if (console_) console_->flush();
                if (ended(r)) return finish(r, "");
                gdb_->report_stop(5);
            }
            if (gdb_->stopped()) {
                auto t = WallClock::now();
                if (!service_io(100)) return finish(ExitReason::User, "");
                held += seconds_since(t);
                pace_anchor = WallClock::now();
                pace_cycles = clock_.now();
                continue;
            }
        }

        if (lim.timeout_s > 0 && seconds_since(wall_start) - held >= lim.timeout_s) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%g", lim.timeout_s);
            return finish(ExitReason::Timeout, std::string("wall-clock limit of ") + buf + " s reached at pc " +
                                                   hex32(cpu_.pc()));
        }

        const uint64_t start = clock_.now();
        const auto slice_wall = WallClock::now();
        const uint64_t insns0 = cpu_.instructions();
        const uint64_t dev0 = board_.device_accesses();
        const uint64_t delay0 = board_.delay_poll_cycles();
        uint64_t until = start + slice;
        if (lim.realtime) slice = kRealtimeSlice;
        const uint64_t due0 = clock_.next_deadline();
        if (lim.budget) {
            // Saturating: a budget near 2^64 must not wrap the deadline below now.
            const uint64_t left = lim.budget - std::min(lim.budget, insns0);
            if (left < UINT64_MAX - start) until = std::min(until, start + left);
        }
        if (profiler_) profiler_->arm(cpu_);
        irq_at_.arm(cpu_);
        for (const PcHook& h : pc_hooks_) cpu_.set_breakpoint(h.va);
        if (at_entry_) {
            at_entry_ = false;
            if (watched(cpu_.pc())) watch_hit();
        }
        StopReason why = cpu_.run(until);
        // Profiling and --irq-at stops are handled and run on within the slice.
        while (why == StopReason::Breakpoint && watched(cpu_.pc())) {
            watch_hit();
            if (gdb_ && gdb_->has_breakpoint(cpu_.pc())) break;
            why = cpu_.run(until);
        }
        if (console_) console_->flush();

        if (why == StopReason::Breakpoint && gdb_) {
            gdb_->report_stop(5);
            continue;
        }
        if (why == StopReason::Watchpoint && gdb_) {
            gdb_->report_watch(cpu_.watch_address(), cpu_.watch_was_write());
            continue;
        }
        if (ended(r)) return finish(r, "");
        if (why == StopReason::Requested && gdb_ && gdb_->stopped()) continue;

        // Idle-dominated slices grow, so a sleeping guest costs little host
        // time; busy ones go back to the base length.  Both depend only on
        // virtual state, so runs stay reproducible.
        const uint64_t cycles = clock_.now() - start;
        const uint64_t insns = cpu_.instructions() - insns0;
        const bool idle = lim.fast_forward && insns * 16 < cycles;
        if (!lim.realtime) slice = idle ? std::min(slice * 2, kMaxSlice) : kSlice;

        // Idle with IRQ and FIQ masked and no device touched: nothing can
        // ever resume the guest (halted for good).
        const bool masked = (cpu_.cpsr() & (psr::I | psr::F)) == (psr::I | psr::F);
        if (idle && masked && board_.device_accesses() == dev0 && insns * 1024 < cycles) {
            if (idle_masked_since == UINT64_MAX) idle_masked_since = start;
            if (clock_.now() - idle_masked_since >= kWedgeIdleCycles)
                return finish(ExitReason::Wedged,
                              "guest wedged: idle with interrupts masked at pc " + hex32(cpu_.pc()));
        } else {
            idle_masked_since = UINT64_MAX;
        }

        bool host_live = false;
        for (HostIo* io : host_io_) host_live |= io->live();
        if (idle && !lim.realtime && ((console_ && console_->interactive()) || host_live)) {
            // Someone may be typing, or a host peer sending: an idle guest
            // waits at real time, the host asleep until input comes or the
            // skipped time has passed.  Time spent spinning on a timer or a
            // disk is the board waiting on itself, which no one outside
            // could shorten: that runs ahead.
            const uint64_t waited = cycles - std::min(cycles, board_.delay_poll_cycles() - delay0);
            waited_at_real_time_ += waited;
            const double ahead = static_cast<double>(waited) / Clock::kCpuHz - seconds_since(slice_wall);
            if (ahead > 0.001) {
                if (!service_io(static_cast<int>(std::min(ahead, 0.5) * 1000) + 1)) return finish(ExitReason::User, "");
            }
        }

        if (lim.realtime) {
            // The guest sat in its idle loop to the slice's end (the clock
            // skipped there) and no event came due in the slice: nothing
            // happens before the clock's next event but host input.  Sleep
            // until the host clock reaches that event or input comes; the
            // next slice then brings the clock up to the host's, not past
            // the event, and the input is taken after it, at its host time.
            const bool resting = idle && clock_.now() >= until && due0 > clock_.now();
            if (resting && take_input) {
                const uint64_t now = clock_.now();
                const uint64_t next = std::min(clock_.next_deadline(), now + kRealtimeRestCap);
                const double wait = static_cast<double>(next - pace_cycles) / Clock::kCpuHz - seconds_since(pace_anchor);
                if (wait > 0) wait_host(static_cast<int>(wait * 1000) + 1);
                take_next = false;
                const double host = static_cast<double>(pace_cycles) + seconds_since(pace_anchor) * Clock::kCpuHz;
                const uint64_t caught = host > static_cast<double>(next) ? next : static_cast<uint64_t>(host);
                slice = std::max<uint64_t>(caught > now ? caught - now : 0, 1);
            } else {
                // Sleep while virtual time is ahead of the host, waking for input.
                double ahead =
                    static_cast<double>(clock_.now() - pace_cycles) / Clock::kCpuHz - seconds_since(pace_anchor);
                if (ahead > 0.002) {
                    int ms = static_cast<int>(std::min(ahead, 0.05) * 1000);
                    if (!service_io(ms)) return finish(ExitReason::User, "");
                }
            }
        }
    }
}

}  // namespace emu
