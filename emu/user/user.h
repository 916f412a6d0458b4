// The user-mode harness: runs a static ARM Linux EABI executable on the CPU
// core alone, with flat RAM, no MMU and a handful of system calls, so that
// the core can be compared instruction for instruction with another
// implementation of the same program semantics.
//
// Memory: plain RAM from 0 to kRamBytes, except the first kNullGuard bytes,
// which abort like an unmapped page 0 does under Linux.  Accesses outside RAM
// are bus errors (the CPU turns them into aborts).  The program occupies
// [kNullGuard, kStackLimit); the stack grows down from kStackTop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/clock.h"
#include "cpu/cpu.h"

namespace emu::user {

constexpr uint32_t kRamBytes = 256u << 20;
constexpr uint32_t kNullGuard = 0x10000;
constexpr uint32_t kStackBytes = 8u << 20;
constexpr uint32_t kStackTop = kRamBytes - 0x1000;  // a spare page above, still RAM
constexpr uint32_t kStackLimit = kRamBytes - kStackBytes;

// Exit statuses besides the program's own: the shell's convention for death
// by a signal (128 + SIGILL / SIGSEGV), and timeout(1)'s for a used-up budget.
constexpr int kStatusSigill = 128 + 4;
constexpr int kStatusSigsegv = 128 + 11;
constexpr int kStatusBudget = 124;

struct Segment {
    uint32_t vaddr = 0;
    uint32_t offset = 0;
    uint32_t filesz = 0;
    uint32_t memsz = 0;
    bool exec = false;
};

struct Program {
    uint32_t entry = 0;
    std::vector<Segment> segments;  // PT_LOAD entries with memsz > 0
};

// Accepts only a static little-endian ARM ELF32 executable whose segments fit
// in the program area and whose entry is ARM code inside an executable
// segment.  On failure returns false with a one-line reason in `err`.
bool parse_elf(const std::vector<uint8_t>& file, Program& out, std::string& err);

// Flat RAM with the null guard.  Records the address of the last bus error
// so abort diagnostics can name it.
class RamBus final : public Bus {
public:
    RamBus();
    ~RamBus() override;
    RamBus(const RamBus&) = delete;
    RamBus& operator=(const RamBus&) = delete;
    uint8_t* page_ptr(uint32_t pa, Access a) override;
    bool read(uint32_t pa, unsigned size, uint32_t& value, Access a) override;
    bool write(uint32_t pa, unsigned size, uint32_t value) override;

    // Host view of [addr, addr + len) when all of it is accessible RAM, else
    // nullptr; for len 0, some valid pointer.
    uint8_t* span(uint32_t addr, uint32_t len);
    uint32_t last_fault() const { return last_fault_; }

private:
    bool ok(uint32_t pa, uint32_t len) const;
    uint8_t* ram_;
    uint32_t last_fault_ = 0;
};

// Linux EABI system calls the harness provides (number in r7).
namespace sys {
constexpr uint32_t kExit = 1, kWrite = 4, kExitGroup = 248;
constexpr int32_t kEbadf = 9, kEfault = 14, kEnosys = 38;
}  // namespace sys

struct RunResult {
    int status = 0;           // exit status as the shell would see it
    uint64_t instructions = 0;
    std::string diagnostic;   // one line for a fault or a used-up budget, else empty
};

// Output of the write system call: returns the number of bytes taken, or a
// negative errno.
using WriteSink = std::function<int32_t(int fd, const uint8_t* data, uint32_t len)>;

class Machine {
public:
    explicit Machine(WriteSink sink);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Loads a parsed program and sets up the entry state of a static Linux
    // executable as far as the test programs may rely on it: user mode, flags
    // clear, r0-r14 zero except sp, which points at an empty argument block
    // (argc 0, no argv, no environment, an empty auxiliary vector).
    void load(const std::vector<uint8_t>& file, const Program& prog);

    // Runs until the program exits or faults, or until `budget` instructions
    // have run (0: no limit).
    RunResult run(uint64_t budget);

    Cpu& cpu() { return *cpu_; }
    RamBus& bus() { return bus_; }

private:
    static bool on_exception(void* ctx, Cpu& cpu, Exception e);
    bool exception(Exception e);
    void syscall();
    void finish(int status, std::string diagnostic);

    WriteSink sink_;
    RamBus bus_;
    Clock clock_;
    std::unique_ptr<Cpu> cpu_;
    bool done_ = false;
    RunResult result_;
};

}  // namespace emu::user
