/*
 * Turns a comma-separated item list into a bit mask, then writes one text line per reported event
 * to a FILE, each kind gated by its own bit. The gated methods test mask_ first and return without
 * output when their bit is clear. note() tests no bit, so a caller that wants gating has to check
 * mask() itself. Exception lines work out their addresses from the CPU's current pc, so they are
 * right only while pc still holds the resume address.
 */
#include "board/trace.h"

#include <vector>

namespace emu {

bool parse_trace_list(const std::string& list, unsigned& mask, std::string& err) {
    // Bits are added as items are read, so a failed parse leaves those of the items before the bad
    // one: "ide,foo" returns false with mask 16.
    mask = 0;
    size_t pos = 0;
    // The <= gives an empty list or a trailing comma one more pass with an empty item, which is
    // rejected as unknown: in "insn," pos becomes 5, the list's size.
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (item == "exceptions")
            mask |= trace::kExceptions;
        else if (item == "devices")
            mask |= trace::kDevices;
        else if (item == "unmodelled")
            mask |= trace::kUnmodelled;
        else if (item == "insn")
            mask |= trace::kInsn;
        else if (item == "ide")
            mask |= trace::kIde;
        else if (item == "all")
            mask |= trace::kExceptions | trace::kDevices | trace::kUnmodelled | trace::kInsn | trace::kIde;
        else {
            err = "unknown trace item '" + item + "' (exceptions, devices, unmodelled, insn, ide, all)";
            return false;
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return true;
}

const char* exception_name(Exception e) {
    switch (e) {
    case Exception::Reset: return "reset";
    case Exception::Undefined: return "undefined";
    case Exception::Swi: return "swi";
    case Exception::PrefetchAbort: return "prefetch-abort";
    case Exception::DataAbort: return "data-abort";
    case Exception::AddressException: return "address";
    case Exception::Irq: return "irq";
    case Exception::Fiq: return "fiq";
    }
    // Reached for a value with no case above; with no default label, compilers that check enum
    // switches can report a missing enumerator.
    return "?";
}

uint32_t exception_pc(Cpu& cpu, Exception e) {
    // A synchronous exception at 0x8000 arrives with pc 0x8004, so 4 comes off; an interrupt's pc
    // is already the interrupted instruction.
    return e == Exception::Irq || e == Exception::Fiq ? cpu.pc() : cpu.pc() - 4;
}

uint32_t exception_link(Cpu& cpu, Exception e) {
    // Data aborts (and the address exception) link past the next instruction.
    const bool plus8 = e == Exception::DataAbort || e == Exception::AddressException;
    // For an instruction at 0x8000 a data abort gives 0x8008 and a SWI 0x8004; an IRQ that
    // interrupts 0x8000 also gives 0x8004.
    return exception_pc(cpu, e) + (plus8 ? 8 : 4);
}

void Tracer::exception(Exception e) {
    if (!(mask_ & trace::kExceptions)) return;
    // Called before entry: lr is the link value the exception will write.
    std::fprintf(out_, "exc %-14s pc=%08x lr=%08x cpsr=%08x", exception_name(e), exception_pc(cpu_, e),
                 exception_link(cpu_, e), cpu_.cpsr());
    // A prefetch abort leaves FSR and FAR alone on this core: nothing to show.
    if (e == Exception::DataAbort) std::fprintf(out_, " fsr=%03x far=%08x", cpu_.cp15().fsr, cpu_.cp15().far);
    std::fprintf(out_, " insn=%llu\n", static_cast<unsigned long long>(cpu_.instructions()));
}

void Tracer::device_access(uint32_t pa, unsigned size, uint32_t value, bool write, bool ok) {
    if (!(mask_ & trace::kDevices)) return;
    std::fprintf(out_, "dev %c %08x/%u %08x%s pc=%08x insn=%llu\n", write ? 'W' : 'R', pa, size, value,
                 ok ? "" : " bus-error", cpu_.pc(), static_cast<unsigned long long>(cpu_.instructions()));
}

void Tracer::unmodelled(const char* what, uint32_t addr, bool write, uint32_t value) {
    if (!(mask_ & trace::kUnmodelled)) return;
    std::fprintf(out_, "unmodelled %s %s 0x%x", what, write ? "write" : "read", addr);
    if (write) std::fprintf(out_, " value 0x%x", value);
    std::fprintf(out_, " pc=%08x\n", cpu_.pc());
}

void Tracer::insn_dump(const char* why) {
    if (!(mask_ & trace::kInsn)) return;
    // The buffer caps a dump at 4096 addresses, and the loop below relies on the returned count
    // staying within it.
    std::vector<uint32_t> a(4096);
    size_t n = cpu_.insn_trace(a.data(), a.size());
    std::fprintf(out_, "insn trace (%s): last %zu instructions, oldest first\n", why, n);
    for (size_t i = 0; i < n; ++i) std::fprintf(out_, "  %08x\n", a[i]);
}

// The line is passed as an argument, not as the format, so percent signs in it print unchanged.
void Tracer::note(const std::string& line) { std::fprintf(out_, "%s\n", line.c_str()); }

}  // namespace emu
