/*
 * Measures guest code paths in executed instructions by watching addresses through CPU breakpoints
 * and taking differences of the CPU's instruction counter. add() parses specs before the run and
 * records their fixed addresses in bp_, arm() plants those on the CPU, and hit() and exception()
 * then open and close spans. bp_ counts users per address across the specs, so a return address
 * can coincide with another spec's entry without either losing its breakpoint. Finished spans end
 * in record(), whose sums report() prints. flat_profile() stands apart: it needs no breakpoints
 * and folds a histogram of pcs into functions.
 */
#include "board/profile.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cpu/cpu.h"

namespace emu {

namespace {

constexpr size_t kMaxDepth = 4096;
constexpr const char* kIrqSpec = "@irq";
constexpr const char* kSwiSpec = "@swi";

bool parse_hex(const std::string& s, uint32_t& v) {
    // Eight digits at most, so the value fits 32 bits. The digits are checked by hand because
    // strtoul would also take leading blanks, a sign or a "0x", and would stop quietly at the
    // first bad character.
    if (s.empty() || s.size() > 8) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    v = static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 16));
    return true;
}

// "ns::f(int)" -> "ns::f"; empty when the name is not a mangled C++ one.
std::string plain_name(const std::string& mangled) {
    // Without this test the demangler would also decode bare type codes, turning a C function
    // called "i" into "int".
    if (mangled.rfind("_Z", 0) != 0) return {};
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                             &std::free);
    if (status != 0 || !d) return {};
    std::string s = d.get();
    size_t paren = s.find('(');
    return paren == std::string::npos ? s : s.substr(0, paren);
}

// The status a trap spec's frame is matched by: a system call's return
// changes the condition flags (carry is its error flag).
uint32_t frame_cpsr(Exception trap, uint32_t cpsr) { return trap == Exception::Swi ? cpsr & 0x0fffffffu : cpsr; }

}  // namespace

// The order of attempts matters: "0x..." first, then an exact symbol, then a C++ name without
// parameters, then bare hex. On an ambiguous name `out` has already been written although the
// result is false.
bool resolve_address(const std::string& text, const std::vector<boot::Symbol>& syms, uint32_t& out,
                     std::string& err, const char* option) {
    const std::string opt = option;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (parse_hex(text.substr(2), out)) return true;
        err = "bad address '" + text + "' in " + opt;
        return false;
    }
    for (const boot::Symbol& s : syms)
        if (s.name == text) {
            out = s.value;
            return true;
        }
    // Counts differing addresses rather than symbols: two constructor variants placed at one
    // address are one match, at two addresses they are ambiguous. `out` holds the last match, so
    // it is compared only once found is nonzero.
    int found = 0;
    for (const boot::Symbol& s : syms)
        if (s.function && plain_name(s.name) == text && (found == 0 || s.value != out)) {
            out = s.value;
            ++found;
        }
    if (found == 1) return true;
    if (found > 1) {
        err = "ambiguous symbol '" + text + "' in " + opt + " (give the mangled name or an address)";
        return false;
    }
    // Tried last, so that a function named "add" is found as a symbol and not read as 0xadd.
    if (parse_hex(text, out)) return true;
    err = syms.empty() ? "no symbol table in the kernel to find '" + text + "' for " + opt
                       : "unknown symbol '" + text + "' in " + opt;
    return false;
}

// In "ns::f:ns::g" the pairs at 2 and 8 are stepped over and 5 is returned. "a:b:c" sets `several`
// and returns npos, so a caller has to look at `several` before taking npos for a function spec.
size_t range_colon(const std::string& spec, bool& several) {
    size_t at = std::string::npos;
    several = false;
    for (size_t i = 0; i < spec.size(); ++i) {
        if (spec[i] != ':') continue;
        if (i + 1 < spec.size() && spec[i + 1] == ':') {
            ++i;
            continue;
        }
        if (at != std::string::npos) several = true;
        at = i;
    }
    return several ? std::string::npos : at;
}

// A failed spec leaves specs_ and bp_ as they were, since both are changed after the last check.
// The order of calls counts: the first spec added is the one that drives first_window.
bool Profiler::add(const std::string& spec, const std::vector<boot::Symbol>& syms, std::string& err) {
    Spec s;
    s.text = spec;
    const std::string trap = spec.substr(0, spec.find('/'));
    if (trap == kIrqSpec || trap == kSwiSpec) {
        s.irq = true;
        s.trap = trap == kIrqSpec ? Exception::Irq : Exception::Swi;
        // A plain "@irq" or "@swi" watches no address yet; its breakpoints come and go with the
        // return points that exception() pushes.
        if (trap.size() < spec.size()) {
            if (!resolve_address(spec.substr(trap.size() + 1), syms, s.via, err)) return false;
            if (s.via & 3) {
                err = "profile address in '" + spec + "' is not word aligned";
                return false;
            }
            s.filtered = true;
            // This use is not given back, so unref() of a return address equal to `via` cannot
            // remove the breakpoint.
            ++bp_[s.via];
        }
        specs_.push_back(std::move(s));
        return true;
    }
    bool several = false;
    const size_t colon = range_colon(spec, several);
    if (several) {
        err = "bad profile spec '" + spec + "' (FUNC or START:END)";
        return false;
    }
    if (colon == std::string::npos) {
        if (!resolve_address(spec, syms, s.start, err)) return false;
    } else {
        s.range = true;
        if (!resolve_address(spec.substr(0, colon), syms, s.start, err) ||
            !resolve_address(spec.substr(colon + 1), syms, s.end, err))
            return false;
    }
    // ARM instructions sit on four-byte boundaries, so the pc would not match such an address. The
    // OR tests both ends at once; for a function `end` is 0 and adds nothing.
    if ((s.start | s.end) & 3) {
        err = "profile address in '" + spec + "' is not word aligned";
        return false;
    }
    // Watched for the whole run; hit() adds the return addresses.
    ++bp_[s.start];
    if (s.range) ++bp_[s.end];
    specs_.push_back(std::move(s));
    return true;
}

void Profiler::arm(Cpu& cpu) {
    for (const auto& [a, n] : bp_) cpu.set_breakpoint(a);
}

void Profiler::ref(Cpu& cpu, uint32_t a) {
    // The map creates a missing address with count 0, so the first user plants the breakpoint and
    // later ones just raise the count.
    if (bp_[a]++ == 0) cpu.set_breakpoint(a);
}

void Profiler::unref(Cpu& cpu, uint32_t a) {
    auto it = bp_.find(a);
    if (it == bp_.end() || --it->second > 0) return;
    bp_.erase(it);
    cpu.clear_breakpoint(a);
    released_.push_back(a);
}

std::vector<uint32_t> Profiler::take_released() {
    std::vector<uint32_t> r;
    r.swap(released_);
    return r;
}

// min starts at 0, so the first call has to set it whatever its length. Spans of 12 and then 7
// give min 7, max 12, total 19.
void Profiler::record(Spec& s, uint64_t n) {
    Stats& st = s.st;
    if (st.calls == 0 || n < st.min) st.min = n;
    if (n > st.max) st.max = n;
    ++st.calls;
    st.total += n;
}

// Drops frame `from` of a trap spec and those nested inside it, giving back one breakpoint use for
// each. A span is recorded when the list becomes empty, and for a filtered spec only if `via` was
// reached; `passed` is then cleared for the next one.
void Profiler::close_frames(Cpu& cpu, Spec& s, size_t from, uint64_t now) {
    while (s.frames.size() > from) {
        unref(cpu, s.frames.back().lr);
        s.frames.pop_back();
    }
    if (!s.frames.empty()) return;
    if (!s.filtered || s.passed) record(s, now - s.since);
    s.passed = false;
}

void Profiler::exception(Cpu& cpu, Exception e) {
    if (e != Exception::Irq && e != Exception::Swi) return;
    const uint32_t pc = cpu.pc(), sp = cpu.reg(13), cpsr = cpu.cpsr();
    const uint64_t now = cpu.instructions();
    for (Spec& s : specs_) {
        if (!s.irq) continue;
        // Back in the interrupted code and interrupted again before its
        // next instruction: the CPU looks at interrupts before breakpoints,
        // so the return is seen here (for an open system call too).
        if (e == Exception::Irq)
            for (size_t i = s.frames.size(); i-- > 0;)
                if (s.frames[i].lr == pc && s.frames[i].sp == sp && s.frames[i].cpsr == frame_cpsr(s.trap, cpsr)) {
                    // Closing before the push below makes back-to-back interrupts separate calls:
                    // the first ends at `now` and the next starts at the same count.
                    close_frames(cpu, s, i, now);
                    break;
                }
        if (e != s.trap || s.frames.size() >= kMaxDepth) continue;
        // The return point: the interrupted instruction, or the one after
        // the SWI.
        if (s.frames.empty()) s.since = now;
        // For a system call the mask removes the top four status bits (N, Z, C, V), so 0x20000010
        // and 0x00000010 both compare as 0x10. An IRQ must resume with its flags unchanged and
        // keeps them.
        s.frames.push_back({pc, sp, frame_cpsr(s.trap, cpsr)});
        ref(cpu, pc);
    }
}

// Every spec is looked at, since one address can end a span of one and start a span of another.
// The counter is read before the instruction at pc runs, so an entry seen at 1000 and a return
// seen at 1045 make 45: the first instruction is included, the one returned to is not.
void Profiler::hit(Cpu& cpu) {
    const uint32_t pc = cpu.pc(), lr = cpu.reg(14), sp = cpu.reg(13);
    const uint64_t now = cpu.instructions();
    for (Spec& s : specs_) {
        if (s.irq) {
            if (s.filtered && pc == s.via && !s.frames.empty()) s.passed = true;
            const uint32_t cpsr = frame_cpsr(s.trap, cpu.cpsr());
            for (size_t i = s.frames.size(); i-- > 0;)
                if (s.frames[i].lr == pc && s.frames[i].sp == sp && s.frames[i].cpsr == cpsr) {
                    close_frames(cpu, s, i, now);
                    break;
                }
            continue;
        }
        if (s.range) {
            // Arrivals at START while open and at END while closed change nothing, so START,
            // START, END is one span measured from the first START.
            if (s.open && pc == s.end) {
                record(s, now - s.since);
                s.open = false;
                if (s.end == s.start) {  // one loop round to the next
                    s.open = true;
                    s.since = now;
                }
            } else if (!s.open && pc == s.start) {
                s.open = true;
                s.since = now;
            }
            continue;
        }
        // A return to an open entry's lr, at or above its stack pointer (the
        // same lr reached deeper down is not that return).  Entries inside
        // it that never returned (left by a longjmp) end with it.
        for (size_t i = s.frames.size(); i-- > 0;) {
            if (pc != s.frames[i].lr || sp < s.frames[i].sp) continue;
            while (s.frames.size() > i) {
                unref(cpu, s.frames.back().lr);
                s.frames.pop_back();
            }
            // Inner returns just shorten the list. Three nested entries of a recursive function
            // therefore give one call, timed from the outermost.
            if (s.frames.empty()) {
                record(s, now - s.since);
                // This is reached by function specs alone, so a range or trap spec in first place
                // never reports a window.
                if (&s == &specs_.front() && first_window) first_window(false);
            }
            break;
        }
        if (pc == s.start) {
            // The same lr and sp as the open entry: the entry itself seen
            // again after an interrupt taken before its first instruction,
            // or a loop back to it.
            if (!s.frames.empty() && s.frames.back().lr == lr && s.frames.back().sp == sp) continue;
            // Deeper recursion counts towards the outermost call anyway;
            // the bound keeps a guest that never returns from costing memory.
            if (s.frames.size() >= kMaxDepth) continue;
            if (s.frames.empty()) {
                s.since = now;
                if (&s == &specs_.front() && first_window) first_window(true);
            }
            s.frames.push_back({lr, sp});
            ref(cpu, lr);
        }
    }
}

std::string Profiler::report() const {
    std::string out;
    // Holds the figures only; the spec's text can be of any length and is joined as a string.
    char buf[256];
    for (const Spec& s : specs_) {
        const Stats& st = s.st;
        const bool open = s.range ? s.open : !s.frames.empty();  // functions and IRQs
        if (st.calls == 0)
            std::snprintf(buf, sizeof buf, "calls=0 instructions=0");
        else
            std::snprintf(buf, sizeof buf, "calls=%llu instructions=%llu mean=%.1f min=%llu max=%llu",
                          static_cast<unsigned long long>(st.calls), static_cast<unsigned long long>(st.total),
                          static_cast<double>(st.total) / static_cast<double>(st.calls),
                          static_cast<unsigned long long>(st.min), static_cast<unsigned long long>(st.max));
        out += "profile " + s.text + ": " + buf + (open ? " (one still running, not counted)" : "") + "\n";
    }
    return out;
}

std::string flat_profile(const std::unordered_map<uint32_t, uint64_t>& pcs, const std::vector<boot::Symbol>& syms) {
    std::vector<const boot::Symbol*> fns;
    // A symbol of size zero covers no address, yet as the nearest start below a pc it would hide
    // the real function around it.
    for (const boot::Symbol& s : syms)
        if (s.function && s.size != 0) fns.push_back(&s);
    std::sort(fns.begin(), fns.end(), [](const boot::Symbol* a, const boot::Symbol* b) { return a->value < b->value; });
    std::map<std::string, uint64_t> sums;
    for (const auto& [pc, n] : pcs) {
        // Finds the first function starting above pc, so the one before it is the sole candidate.
        // With f at 0x8000 and size 0x20, 0x801c belongs to f, while 0x8020 is listed under its
        // own address.
        auto it = std::upper_bound(fns.begin(), fns.end(), pc,
                                   [](uint32_t v, const boot::Symbol* s) { return v < s->value; });
        if (it != fns.begin() && pc - (*(it - 1))->value < (*(it - 1))->size) {
            sums[(*(it - 1))->name] += n;
        } else {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08x", pc);
            sums[hex] += n;
        }
    }
    std::vector<std::pair<uint64_t, std::string>> order;
    for (const auto& [name, n] : sums) order.emplace_back(n, name);
    // Ties are ordered by name, which keeps the output the same from run to run.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    std::string out;
    for (const auto& [n, name] : order) out += "flat " + name + " instructions=" + std::to_string(n) + "\n";
    return out;
}

}  // namespace emu
