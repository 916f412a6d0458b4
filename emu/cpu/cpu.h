// The StrongARM SA-110 core: ARMv4 in ARM state (no Thumb, no BX), the
// system-control coprocessor 15 with its MMU, and the IRQ and FIQ inputs.
//
// Public interface used by the board, the loader, the GDB stub, the
// user-mode test harness and the tests.  Everything the implementation
// needs beyond it stays private.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/bus.h"
#include "core/clock.h"

namespace emu {

enum class Mode : uint8_t {
    Usr = 0x10, Fiq = 0x11, Irq = 0x12, Svc = 0x13, Abt = 0x17, Und = 0x1b, Sys = 0x1f,
};

// Exception numbers are the vector indexes (vector address = 4 * number).
enum class Exception : uint8_t {
    Reset = 0, Undefined = 1, Swi = 2, PrefetchAbort = 3, DataAbort = 4,
    AddressException = 5, Irq = 6, Fiq = 7,
};

enum class StopReason : uint8_t {
    Limit,       // the clock reached the `until` time given to run()
    Step,        // step() executed one instruction
    Breakpoint,  // about to execute an instruction at a breakpoint address
    Requested,   // request_stop() was called
    Watchpoint,  // the instruction just executed accessed a watched address
};

// Watchpoint kinds (bit 0 writes, bit 1 reads).
enum class WatchKind : uint8_t { Write = 1, Read = 2, Access = 3 };

namespace psr {
constexpr uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;
constexpr uint32_t I = 1u << 7, F = 1u << 6, T = 1u << 5;
constexpr uint32_t ModeMask = 0x1f;
}  // namespace psr

namespace cp15 {
// Identification: SA-110, revision 2.
constexpr uint32_t kMainId = 0x4401a102;
// Control register bits.
constexpr uint32_t M = 1u << 0, A = 1u << 1, C = 1u << 2, W = 1u << 3, P = 1u << 4,
                   D = 1u << 5, L = 1u << 6, B = 1u << 7, S = 1u << 8, R = 1u << 9,
                   I = 1u << 12, V = 1u << 13;
}  // namespace cp15

struct Cp15State {
    uint32_t control = 0;  // c1
    uint32_t ttb = 0;      // c2
    uint32_t dacr = 0;     // c3
    uint32_t fsr = 0;      // c5
    uint32_t far = 0;      // c6
};

// Called before the CPU enters an exception.  Returning true consumes it:
// the CPU does not enter the exception and continues with the instruction
// after the one that caused it (for SWI: after the SWI).  Used by the
// user-mode test harness (system calls) and by tracing (which returns false).
using ExceptionHook = bool (*)(void* ctx, class Cpu& cpu, Exception e);

class Cpu {
public:
    Cpu(Bus& bus, Clock& clock);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Architectural reset: SVC mode, IRQ and FIQ masked, MMU, caches and
    // alignment checking off, PC = the reset vector.
    void reset();

    // Executes until clock.now() >= until, a breakpoint, or a stop request.
    // Events on the clock are run as their time comes.  Interrupt lines are
    // sampled between instructions (in practice at block boundaries and
    // whenever a device access or a clock event may have changed them).
    StopReason run(uint64_t until);
    // Executes exactly one instruction (or takes one pending interrupt).
    StopReason step();
    // Safe from any thread (the GDB stub's interrupt, a signal handler).
    void request_stop();

    void set_irq_line(bool asserted);
    void set_fiq_line(bool asserted);

    // Registers as seen from the current mode; 15 is the address of the next
    // instruction to execute.  Writing 15 redirects execution.
    uint32_t reg(unsigned n) const;
    void set_reg(unsigned n, uint32_t value);
    // Banked view: the register n as mode m sees it.
    uint32_t banked_reg(Mode m, unsigned n) const;
    void set_banked_reg(Mode m, unsigned n, uint32_t value);
    uint32_t cpsr() const;
    void set_cpsr(uint32_t value);  // switches register banks as needed
    uint32_t spsr(Mode m) const;     // Usr/Sys have none: returns 0
    void set_spsr(Mode m, uint32_t value);
    uint32_t pc() const { return reg(15); }
    void set_pc(uint32_t value) { set_reg(15, value); }

    const Cp15State& cp15() const;
    // Writes the c1/c2/c3 state as an MCR would (TLB flushed as needed).
    void set_cp15(const Cp15State& s);

    // Debugger and loader access to virtual memory, with privileged read
    // permission and no fault side effects (FSR/FAR untouched).  Device
    // registers are not touched: only plain memory is read or written.
    // Returns false if any byte is unmapped or not plain memory.
    bool debug_translate(uint32_t va, uint32_t& pa) const;
    bool debug_read(uint32_t va, void* out, size_t n);
    bool debug_write(uint32_t va, const void* in, size_t n);

    void set_breakpoint(uint32_t va);
    void clear_breakpoint(uint32_t va);

    // Data watchpoints on virtual addresses, as the current translation
    // gives them: an access by the guest overlapping [va, va + len) of a
    // matching kind stops run() after that instruction.  Watched pages take
    // the memory slow path.
    void set_watchpoint(uint32_t va, uint32_t len, WatchKind kind);
    void clear_watchpoint(uint32_t va, uint32_t len, WatchKind kind);
    // After StopReason::Watchpoint: the access's address and whether it wrote.
    uint32_t watch_address() const;
    bool watch_was_write() const;

    // Debugger access by physical address: RAM as memory holds it (plain
    // memory only), and one device register through the bus (with whatever
    // side effects the access has).
    bool debug_read_phys(uint32_t pa, void* out, size_t n);
    bool debug_bus_read(uint32_t pa, unsigned size, uint32_t& value);
    bool debug_bus_write(uint32_t pa, unsigned size, uint32_t value);
    // One line per valid entry of the instruction and data TLBs.
    std::string tlb_dump() const;

    void set_exception_hook(ExceptionHook hook, void* ctx);

    // The host wrote guest RAM behind the CPU's back (the loader): forget
    // decoded code and, in strict mode, what the caches hold of it.
    void invalidate_phys(uint32_t pa, uint32_t len);

    // Strict cache mode (off by default): the instruction and data caches
    // are modelled, with the c7 operations, so a missing clean or
    // invalidate gives the wrong data it gives on the part.  Set before
    // running.
    void set_strict_caches(bool on);
    bool strict_caches() const;
    // Bus-master access to RAM: memory, not the caches (in the default
    // mode memory and caches always agree).  The range must be RAM.
    void memory_read(uint32_t pa, void* out, size_t n);
    void memory_write(uint32_t pa, const void* in, size_t n);

    uint64_t instructions() const;
    // Instructions executed over the whole run (resets included) while
    // control bit `bit` (cp15::C, W or I; others count 0) was set: how long
    // the D-cache, the write buffer and the I-cache were really on.
    uint64_t instructions_with_control(uint32_t bit) const;
    // The instruction count at which `bit` (as above) was first set;
    // UINT64_MAX if it never was.
    uint64_t control_first_set(uint32_t bit) const;

    // The plain dispatch path (off by default): every op is its own handler,
    // with no pairs run together.  The fast path must match it exactly (the
    // same registers, memory and instruction counts); it stays selectable
    // as the reference.  Decoded code is dropped, so it may be set at any
    // time between runs.
    void set_plain_dispatch(bool on);
    bool plain_dispatch() const;
    // The host-code path (off by default): straight-line runs of decoded
    // ops that have run often are translated into x86-64 code.  It must
    // match the interpreter exactly, as the fast path does.  Decoded code
    // is dropped, as above.  `hot`: entries of a run before it is
    // translated (1 for tests: everything at once).  False if the code
    // cache cannot be had.
    bool set_jit(bool on, unsigned hot = 16);
    bool jit() const;

    // Idle skipping: when enabled, a loop that re-reaches its head with every
    // register and the CPSR unchanged and no store or device access in
    // between is spinning on memory only an interrupt can change; the clock
    // then jumps to its next event (bounded by `until`).
    void set_idle_skip(bool on);

    // Instruction trace for fault diagnosis: with n > 0 the CPU records the
    // addresses of the last n executed instructions (a slower path; off by
    // default).  insn_trace() copies them out, oldest first.
    void set_insn_trace(size_t n);
    // Counts every instruction executed by its address into *h (NULL: off);
    // single-steps while on.
    void set_pc_histogram(std::unordered_map<uint32_t, uint64_t>* h);
    size_t insn_trace(uint32_t* out, size_t max) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace emu
