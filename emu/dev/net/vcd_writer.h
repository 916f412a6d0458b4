// Pin levels of a NIC's serial buses (MII management and the MicroWire
// ROM) as a value-change dump, for logic-analyser decoders such as
// sigrok-cli's mdio, microwire and eeprom93xx.  Times are virtual time
// (1 ns units), so the file is the same on every run.  Long idle stretches
// are kept as they are; sigrok-cli reads them sample by sample unless told
// to shorten them (-I vcd:compress=2000).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace emu {

class VcdWriter {
public:
    // The pins every dump declares, in this order, named "MDC", "MDIO",
    // "CS", "SK", "DI" and "DO".  DI is the ROM's input (the host drives
    // it), DO its output; MDIO is the line as it is, whoever drives it.
    enum Pin : unsigned { kMdc, kMdio, kCs, kSk, kDi, kDo, kPins };

    // Creates (truncates) `path` and writes the header with every pin low
    // at time 0 but MDIO, which idles high; nullptr with a one-line reason.
    static std::unique_ptr<VcdWriter> open(const std::string& path, std::string& err);
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // `pin` is at `level` from virtual time `cycles` on.  Only changes are
    // written; times earlier than the last one written are taken as that
    // time (a dump never goes backwards).
    void set(Pin pin, bool level, uint64_t cycles);
    bool level(Pin pin) const { return levels_[pin]; }
    // A time stamp with no change at `cycles`, so that a decoder sees the
    // lines hold after the last change.
    void mark(uint64_t cycles);
    // Writes buffered changes out.
    void flush();
    const std::string& path() const { return path_; }

    static const char* pin_name(Pin pin);

private:
    VcdWriter(std::FILE* f, std::string path) : f_(f), path_(std::move(path)) {}
    std::FILE* f_;
    std::string path_;
    bool levels_[kPins] = {};
    uint64_t last_ns_ = 0;
};

}  // namespace emu
