// Instruction counts of guest code paths (--profile).  A function spec
// counts from each entry at the function's address until it returns to the
// lr it was entered with (calls it makes, and nested or recursive entries,
// count towards the outermost call); a range spec START:END counts from an
// arrival at START to the next arrival at END.  Exceptions taken on the way
// count too: the figures are what the path cost on this run.
//
// The spec "@irq" counts each IRQ from its entry (the first instruction at
// the vector) to the exception return to the interrupted code, the
// returning instruction included; nested IRQs count towards the outer one.
// "@swi" counts each system call the same way, from the SWI vector to the
// return to the instruction after the SWI.  "@irq/FUNC" and "@swi/FUNC"
// count only those that reach FUNC on the way (one kind of interrupt among
// the others that share the vector).
//
// Works through CPU breakpoints, so a profiled run single-steps (an "@irq"
// spec only while an IRQ is being handled).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "board/loader.h"
#include "cpu/cpu.h"

namespace emu {

class Cpu;

class Profiler {
public:
    struct Stats {
        uint64_t calls = 0, total = 0, min = 0, max = 0;
    };

    // Resolves one spec against the image's symbols: a function name (exact,
    // or a C++ name without its parameter list when unambiguous) or a hex
    // address "0x...", or START:END of either.  False with a one-line reason.
    bool add(const std::string& spec, const std::vector<boot::Symbol>& syms, std::string& err);
    size_t size() const { return specs_.size(); }
    const Stats& stats(size_t i) const { return specs_[i].st; }

    // Sets the breakpoints the profiler needs (again: a debugger may have
    // cleared a shared one).
    void arm(Cpu& cpu);
    // True when the CPU stopped at an address the profiler watches.
    bool owns(uint32_t pc) const { return bp_.count(pc) != 0; }
    // The CPU is about to execute the instruction at its pc, one the
    // profiler watches: counts entries, returns and range ends.
    void hit(Cpu& cpu);
    // The CPU is about to take exception `e` (its pc and cpsr still those
    // of the interrupted code).
    void exception(Cpu& cpu, Exception e);
    // Addresses whose breakpoints hit() removed since the last call.
    std::vector<uint32_t> take_released();

    // One line per spec:
    // "profile SPEC: calls=N instructions=N mean=X min=N max=N".
    std::string report() const;

    // Called when the first profiled function opens (true) and closes
    // (false): --profile-flat-window counts only inside it.
    std::function<void(bool)> first_window;

private:
    struct Frame {
        uint32_t lr, sp, cpsr = 0;
    };
    struct Spec {
        std::string text;
        bool range = false;
        bool irq = false;             // frames are interrupted contexts
        Exception trap = Exception::Irq;  // which exception, for irq specs
        bool filtered = false;        // irq specs: only those reaching `via`
        bool passed = false;          // the open one has reached it
        uint32_t via = 0;
        uint32_t start = 0, end = 0;  // a function: start is its address
        std::vector<Frame> frames;    // a function's open entries, outermost first
        bool open = false;            // a range's span
        uint64_t since = 0;           // instruction count at the outermost entry
        Stats st;
    };
    void ref(Cpu& cpu, uint32_t a);
    void unref(Cpu& cpu, uint32_t a);
    static void record(Spec& s, uint64_t n);
    void close_frames(Cpu& cpu, Spec& s, size_t from, uint64_t now);

    std::vector<Spec> specs_;
    std::map<uint32_t, int> bp_;  // watched address -> users
    std::vector<uint32_t> released_;
};

// The per-function sums of a histogram of executed addresses, most first:
// "flat FUNC instructions=N" (addresses outside every function under their
// hex address).
std::string flat_profile(const std::unordered_map<uint32_t, uint64_t>& pcs, const std::vector<boot::Symbol>& syms);

// Where a spec splits into START:END: its one ':' that is not part of a
// C++ "::"; npos for a function spec.  `several` is set when there is more
// than one such ':'.
size_t range_colon(const std::string& spec, bool& several);

// Resolves a code address: "0x..." hex, else a symbol, else bare hex.
// `option` names the option in error messages.
bool resolve_address(const std::string& text, const std::vector<boot::Symbol>& syms, uint32_t& out,
                     std::string& err, const char* option = "--profile");

}  // namespace emu
