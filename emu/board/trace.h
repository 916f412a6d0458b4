// Diagnostic tracing, off by default.  Items (for --trace):
//   exceptions  every exception entry: type, pc, lr, cpsr; FSR/FAR for aborts
//   devices     every device-register access: address, size, value, direction
//   unmodelled  the first access to each register no device model implements
//   insn        on a guest fault (undefined instruction, abort), the
//               addresses of the last N executed instructions
//   ide         the ISA bridge's IDE state-machine byte 0x58: every write
//               with its virtual time, and how long a channel's bit was
//               held low
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "board/cats.h"
#include "cpu/cpu.h"

namespace emu {

namespace trace {
constexpr unsigned kExceptions = 1, kDevices = 2, kUnmodelled = 4, kInsn = 8, kIde = 16;
constexpr size_t kDefaultInsn = 64;
}  // namespace trace

// Parses a comma-separated item list into a mask.
bool parse_trace_list(const std::string& list, unsigned& mask, std::string& err);

const char* exception_name(Exception e);

// Address of the instruction an exception is about, as seen from the
// exception hook (where pc is the resume address: the next instruction for
// a synchronous exception, the interrupted one for IRQ and FIQ).
uint32_t exception_pc(Cpu& cpu, Exception e);
// The link value (lr) the exception's entry writes, from the same place.
uint32_t exception_link(Cpu& cpu, Exception e);

class Tracer final : public DeviceObserver {
public:
    Tracer(std::FILE* out, unsigned mask, Cpu& cpu) : out_(out), mask_(mask), cpu_(cpu) {}
    unsigned mask() const { return mask_; }

    void exception(Exception e);
    void device_access(uint32_t pa, unsigned size, uint32_t value, bool write, bool ok) override;
    void unmodelled(const char* what, uint32_t addr, bool write, uint32_t value) override;
    // Writes the recorded instruction addresses, oldest first.
    void insn_dump(const char* why);
    void note(const std::string& line);

private:
    std::FILE* out_;
    unsigned mask_;
    Cpu& cpu_;
};

}  // namespace emu
