// --irq-at: raise a host-bridge IRQ source as a latched pulse each time the
// guest's pc reaches a given virtual address, before the instruction there
// executes.  Works through the CPU's breakpoints, like the profiler.
//
// An arrival is counted once: when the pulse (or any other interrupt) is
// taken right at the address, the exception return to it is the same
// arrival, not a new one, so an enabled source cannot loop for ever.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/loader.h"

namespace emu {

class Cpu;
class Dc21285;

class IrqAt {
public:
    struct Point {
        uint32_t va = 0;
        unsigned source = 0;
    };

    // Parses "LOC:SOURCE": LOC a hex address (0x...) or a symbol, with an
    // optional +OFFSET (decimal or 0x hex); SOURCE 0..31.  False with a
    // one-line reason.
    static bool parse(const std::string& spec, const std::vector<boot::Symbol>& syms, Point& out,
                      std::string& err);

    void add(const Point& p) { points_.push_back(p); }
    bool empty() const { return points_.empty(); }
    const std::vector<Point>& points() const { return points_; }

    // Sets the breakpoints (again after a debugger may have cleared one).
    void arm(Cpu& cpu) const;
    bool owns(uint32_t pc) const;

    // The CPU stopped at a watched pc, about to execute it.
    void reached(Cpu& cpu, Dc21285& bridge);
    // The CPU is about to take an IRQ or FIQ; its pc is the interrupted
    // instruction, not yet executed.
    void interrupted(Cpu& cpu, Dc21285& bridge);
    // The board was reset: nothing is interrupted any more.
    void forget() {
        suspended_.clear();
        last_pc_ = 1;
    }

    // Pulses raised so far.
    uint64_t fired() const { return fired_; }

private:
    struct Suspended {
        uint32_t pc, cpsr, sp;
    };
    void fire(uint32_t pc, Dc21285& bridge);
    void arrived(Cpu& cpu);
    bool same_arrival(const Cpu& cpu) const;

    std::vector<Point> points_;
    // Watched addresses interrupted before their instruction ran, oldest
    // first; the return to one with the same cpsr and sp resumes it.
    std::vector<Suspended> suspended_;
    // The arrival seen last: its pc (1: none) and instruction count.
    uint32_t last_pc_ = 1;
    uint64_t last_insns_ = 0;
    uint64_t fired_ = 0;
};

}  // namespace emu
