/*
 * Pulses a chosen interrupt source of the bridge when the CPU arrives at a chosen address. parse()
 * makes the points, arm() sets their breakpoints, and reached() and interrupted() handle a
 * breakpoint hit and an interrupt taken at a point. Both share the last arrival and the list of
 * suspended ones, so that returning from an interrupt to a point does not fire it again.
 */
#include "board/irq_at.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "board/profile.h"
#include "cpu/cpu.h"
#include "dev/chipset/dc21285.h"

namespace emu {

namespace {

// Interrupted arrivals remembered at most; a guest that switches away from
// an interrupted one and never comes back must not grow this for ever.
constexpr size_t kMaxSuspended = 64;

bool parse_number(const std::string& s, uint64_t max, uint64_t& v) {
    if (s.empty()) return false;
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char* p = s.c_str() + (hex ? 2 : 0);
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long x = std::strtoull(p, &end, hex ? 16 : 10);
    if (errno || *end || x > max) return false;
    v = x;
    return true;
}

}  // namespace

bool IrqAt::parse(const std::string& spec, const std::vector<boot::Symbol>& syms, Point& out, std::string& err) {
    // Splits at the last colon: main+0x10:5 is source 5 at 16 bytes past main. A double colon
    // before the number is refused, so a scoped name lacking its source is not cut in two.
    const size_t colon = spec.rfind(':');
    uint64_t src = 0;
    if (colon == std::string::npos || colon == 0 || spec[colon - 1] == ':' ||
        !parse_number(spec.substr(colon + 1), 31, src)) {
        err = "bad --irq-at '" + spec + "' (LOC:SOURCE, SOURCE 0 to 31)";
        return false;
    }
    std::string loc = spec.substr(0, colon);
    uint64_t off = 0;
    const size_t plus = loc.rfind('+');
    if (plus != std::string::npos) {
        if (plus == 0 || !parse_number(loc.substr(plus + 1), 0xffffffffu, off)) {
            err = "bad offset in --irq-at '" + spec + "'";
            return false;
        }
        loc.resize(plus);
    }
    uint32_t va;
    if (!resolve_address(loc, syms, va, err, "--irq-at")) return false;
    va += static_cast<uint32_t>(off);
    if (va & 3) {
        err = "--irq-at address in '" + spec + "' is not word aligned";
        return false;
    }
    out.va = va;
    out.source = static_cast<unsigned>(src);
    return true;
}

void IrqAt::arm(Cpu& cpu) const {
    for (const Point& p : points_) cpu.set_breakpoint(p.va);
}

bool IrqAt::owns(uint32_t pc) const {
    for (const Point& p : points_)
        if (p.va == pc) return true;
    return false;
}

void IrqAt::fire(uint32_t pc, Dc21285& bridge) {
    // Points may share an address; each one pulses its source and counts.
    for (const Point& p : points_)
        if (p.va == pc) {
            bridge.pulse_source(p.source);
            ++fired_;
        }
}

void IrqAt::arrived(Cpu& cpu) {
    last_pc_ = cpu.pc();
    last_insns_ = cpu.instructions();
}

// The instruction count tells a loop's next pass from a second look at the same one.
bool IrqAt::same_arrival(const Cpu& cpu) const {
    return last_pc_ == cpu.pc() && last_insns_ == cpu.instructions();
}

void IrqAt::reached(Cpu& cpu, Dc21285& bridge) {
    const uint32_t pc = cpu.pc();
    if (!owns(pc) || same_arrival(cpu)) return;
    const uint32_t cpsr = cpu.cpsr(), sp = cpu.reg(13);
    // Newest first, as nested interrupts return in reverse order. PC, CPSR and SP together
    // identify the return; firing again here could interrupt the same instruction endlessly.
    for (size_t i = suspended_.size(); i-- > 0;) {
        const Suspended& s = suspended_[i];
        if (s.pc == pc && s.cpsr == cpsr && s.sp == sp) {
            // The exception return to an interrupted arrival.
            suspended_.erase(suspended_.begin() + static_cast<std::ptrdiff_t>(i));
            arrived(cpu);
            return;
        }
    }
    fire(pc, bridge);
    arrived(cpu);
}

void IrqAt::interrupted(Cpu& cpu, Dc21285& bridge) {
    const uint32_t pc = cpu.pc();
    if (!owns(pc)) return;
    // Taken before the breakpoint saw this arrival (the CPU looks at
    // interrupts first): the arrival still counts.
    if (!same_arrival(cpu)) {
        fire(pc, bridge);
        arrived(cpu);
    }
    // When full, the oldest entry makes room; a later return to it would count as a new arrival.
    if (suspended_.size() >= kMaxSuspended) suspended_.erase(suspended_.begin());
    suspended_.push_back({pc, cpu.cpsr(), cpu.reg(13)});
}

}  // namespace emu
