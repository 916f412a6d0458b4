// Run control: the board, its CPU and the virtual clock, driven in slices
// so that the console, the debugger stub, the limits and real-time pacing
// are serviced between them.  Single-threaded; deterministic for a given
// image, options and input when not paced to the host clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "board/cats.h"
#include "core/clock.h"
#include "cpu/cpu.h"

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
    Budget,    // 124: instruction budget exhausted
    Timeout,   // 125: wall-clock limit reached
};
int exit_status(ExitReason r);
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
    void set_gdb(GdbStub* g) { gdb_ = g; }
    void set_tracer(Tracer* t);
    void set_profiler(Profiler* p) { profiler_ = p; }

    // Runs until the guest resets the machine or a limit or the user stops
    // it.  `message` describes the end in one line.
    ExitReason run(const RunLimits& limits);
    const std::string& message() const { return message_; }

    // Asynchronous stop from a signal handler: the run ends with User.
    static void request_user_stop();

    // Virtual time a guest must stay idle with interrupts masked before the
    // run ends as wedged.
    static constexpr uint64_t kWedgeIdleCycles = 10 * Clock::kCpuHz;
    // Slice lengths in cycles.
    static constexpr uint64_t kSlice = 1u << 20;
    static constexpr uint64_t kMaxSlice = 1u << 26;
    static constexpr uint64_t kRealtimeSlice = Clock::kCpuHz / 1000;

private:
    static bool exception_hook(void* ctx, Cpu& cpu, Exception e);
    static void uart_out(void* ctx, uint8_t byte);
    static void feed_input(void* ctx);
    void schedule_input();
    bool service_io(int wait_ms);
    bool step_for_debugger();
    void profile_hit();

    Clock clock_;
    CatsBoard board_;
    Cpu cpu_;
    Console* console_ = nullptr;
    GdbStub* gdb_ = nullptr;
    Tracer* tracer_ = nullptr;
    Profiler* profiler_ = nullptr;
    Clock::Event input_event_;
    std::string message_;

    // Exception-loop detection: the exception taken last and the instruction
    // count then.
    uint32_t last_vector_ = 0xffffffff;
    uint64_t last_exception_insns_ = UINT64_MAX;
    bool wedged_ = false;
    std::string wedge_why_;
};

}  // namespace emu
