// Run control: the board, its CPU and the virtual clock, driven in slices
// so that the console, the debugger stub, the limits and real-time pacing
// are serviced between them.  Single-threaded; deterministic for a given
// image, options and input when not paced to the host clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/cats.h"
#include "board/irq_at.h"
#include "core/clock.h"
#include "cpu/cpu.h"
#include "dev/net/net_backend.h"

namespace emu {

class Console;
class GdbStub;
class Profiler;
class Tracer;

// How a run ended, and the process exit status for it.
enum class ExitReason : uint8_t {
    Reset,     // 0: the guest reset the machine (the board has no power-off)
    User,      // 1: stopped by the user (console quit key, signal, debugger kill)
    Internal,  // 3: emulator internal error
    Wedged,    // 4: the guest can never make progress again
    PowerCut,  // 5: a disk cut the power (stop-after-writes)
    Budget,    // 124: instruction budget exhausted
    Timeout,   // 125: wall-clock limit reached
};
int exit_status(ExitReason r);
// One word for the reason: "reset", "user", "internal", "wedged", "power-cut", "budget", "timeout".
const char* exit_reason_name(ExitReason r);
constexpr int kExitUsage = 2;  // bad option, missing or bad file, bad RAM size

struct RunLimits {
    uint64_t budget = 0;    // instructions; 0 = unlimited
    double timeout_s = 0;   // wall-clock seconds of running; 0 = unlimited
    bool realtime = false;  // pace virtual time to the host clock
    bool fast_forward = true;  // idle skipping and polled-register acceleration
};

class Machine {
public:
    explicit Machine(const BoardConfig& cfg);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    Clock& clock() { return clock_; }
    CatsBoard& board() { return board_; }
    Cpu& cpu() { return cpu_; }

    // Optional attachments; the machine does not own them.
    void set_console(Console* c);
    // Also hands every byte of console output to `fn` (null: none).
    void set_output_tap(std::function<void(uint8_t)> fn) { output_tap_ = std::move(fn); }
    // Console input goes to `take` (the PC keyboard, when the kernel's
    // console is the screen) instead of the serial port: one byte at a
    // time, `take` answering false while it cannot have the next yet.
    void set_console_keys(std::function<bool(uint8_t)> take) { console_keys_ = std::move(take); }
    void set_gdb(GdbStub* g) { gdb_ = g; }
    // A host resource the run loop serves between slices (a NIC's port):
    // its descriptors wake an idle wait, and while it is live an idle guest
    // waits at real time.  It must outlive the machine's runs.
    void add_host_io(HostIo* io) { host_io_.push_back(io); }
    void set_tracer(Tracer* t);
    void set_profiler(Profiler* p) { profiler_ = p; }

    // --irq-at points; add them before run().
    IrqAt& irq_at() { return irq_at_; }

    // Calls `fn` each time the pc arrives at `va`, before the instruction
    // there runs (--vga-snapshot-at); add before run().
    void add_pc_hook(uint32_t va, std::function<void()> fn) { pc_hooks_.push_back({va, std::move(fn)}); }

    // Warm reboots: each of the first `n` resets of the machine powers the
    // devices on again (RAM kept), calls `boot` to run the loader again
    // (load the image, firmware set-up, hand-off) and goes on running; the
    // next reset ends the run.  Limits count over the whole run.
    void set_reboots(unsigned n, std::function<void()> boot);
    // Warm reboots done so far.
    unsigned reboots_done() const { return reboots_done_; }
    // Virtual cycles an idle guest was held to real time for (a person or
    // a host peer may be on the far side); deterministic, for --stats.
    uint64_t waited_at_real_time() const { return waited_at_real_time_; }

    // Bytes that enter the UART's receive FIFO as if typed from the start
    // of the run, one per character time, waiting while the FIFO is full.
    // Deterministic; they go before any console input.
    void queue_typed_input(const std::string& bytes);
    size_t typed_input_left() const { return typed_.size(); }

    // Runs until the guest resets the machine or a limit or the user stops
    // it.  `message` describes the end in one line.
    ExitReason run(const RunLimits& limits);
    const std::string& message() const { return message_; }

    // Asynchronous stop from a signal handler: the run ends with User.
    static void request_user_stop();
    static bool user_stop_requested();

    // Virtual time a guest must stay idle with interrupts masked before the
    // run ends as wedged.
    static constexpr uint64_t kWedgeIdleCycles = 10 * Clock::kCpuHz;
    // Slice lengths in cycles.
    static constexpr uint64_t kSlice = 1u << 20;
    static constexpr uint64_t kMaxSlice = 1u << 26;
    static constexpr uint64_t kRealtimeSlice = Clock::kCpuHz / 1000;
    // Longest sleep of an idle guest under --realtime between looks at the limits.
    static constexpr uint64_t kRealtimeRestCap = Clock::kCpuHz / 20;
    // How often console input bound for the keyboard looks again.
    static constexpr uint64_t kKeyPollCycles = Clock::kCpuHz / 100;

private:
    static bool exception_hook(void* ctx, Cpu& cpu, Exception e);
    static void uart_out(void* ctx, uint8_t byte);
    static void feed_input(void* ctx);
    void schedule_input();
    void wait_host(int wait_ms);
    bool service_io(int wait_ms, bool take_input = true);
    bool step_for_debugger();
    void profile_hit();
    bool watched(uint32_t pc) const;
    void watch_hit();
    void warm_reboot();

    Clock clock_;
    CatsBoard board_;
    Cpu cpu_;
    Console* console_ = nullptr;
    std::function<void(uint8_t)> output_tap_;
    std::function<bool(uint8_t)> console_keys_;
    std::vector<HostIo*> host_io_;
    GdbStub* gdb_ = nullptr;
    Tracer* tracer_ = nullptr;
    Profiler* profiler_ = nullptr;
    Clock::Event input_event_;
    std::string message_;
    IrqAt irq_at_;
    struct PcHook {
        uint32_t va;
        std::function<void()> fn;
    };
    std::vector<PcHook> pc_hooks_;
    // The arrival the hooks saw last (a stop and a resume at one pc with no
    // instruction between are one arrival).
    uint32_t hook_pc_ = 1;
    uint64_t hook_insns_ = 0;
    bool hooked(uint32_t pc) const;
    bool same_hook_arrival() const;
    void hook_arrived(bool call);
    void hook_reached();
    void hook_interrupted();
    // Hooked addresses interrupted before their instruction ran.
    struct HookSuspended {
        uint32_t pc, cpsr, sp;
    };
    std::vector<HookSuspended> hook_suspended_;
    std::deque<uint8_t> typed_;
    unsigned reboots_left_ = 0;
    unsigned reboots_done_ = 0;
    uint64_t waited_at_real_time_ = 0;
    std::function<void()> boot_;
    // The CPU is at an entry point the next cpu_.run() would not stop at
    // (it never stops at the pc it starts from): the start of the run, or
    // the kernel entry after a warm reboot.
    bool at_entry_ = true;

    // Exception-loop detection: the exception taken last and the instruction
    // count then.
    uint32_t last_vector_ = 0xffffffff;
    uint64_t last_exception_insns_ = UINT64_MAX;
    bool wedged_ = false;
    std::string wedge_why_;
};

}  // namespace emu
