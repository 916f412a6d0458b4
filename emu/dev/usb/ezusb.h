// An EZ-USB microcontroller without firmware (0x1527:0x0200, as the YAP
// phone handset enumerates).  Vendor request 0xa0 (type 0x40) writes its
// data stage into the 64 KiB memory at wValue (type 0xc0 reads it back);
// the byte at 0x7f92 is the CPU control register: 1 holds the CPU in
// reset, 0 lets it run.  Once the CPU runs, the loaded program takes the
// device off the bus, and 100 ms later it comes back as `renum-pid` (bcd
// 0x0100).  `refuse-reset` stalls every write that reaches 0x7f92;
// `dump=FILE` receives the 64 KiB memory each time the CPU is started.
#pragma once

#include <array>
#include <string>

#include "dev/usb/usb_device.h"

namespace emu::usb {

struct EzUsbOptions {
    uint16_t renum_pid = 0x0201;
    bool refuse_reset = false;
    std::string dump;
};

class EzUsb : public Device {
public:
    static constexpr uint16_t kVendor = 0x1527, kProduct = 0x0200, kCpuCs = 0x7f92;
    static constexpr uint64_t kOffBusUs = 1000, kRenumerateUs = 100000;

    EzUsb(Clock& clock, const EzUsbOptions& o, const DeviceFaults& f);

    const std::array<uint8_t, 65536>& memory() const { return mem_; }
    bool cpu_held() const { return held_; }
    bool renumerated() const { return renumerated_; }
    // Where writing the dump failed ("" when it did not).
    const std::string& dump_error() const { return dump_err_; }
    // Losing power (a pulled cable, the host's port switched off) loses the
    // loaded program: the part comes back without firmware.
    void power(bool on) override;

protected:
    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override;
    void request_done(const Setup& s) override;

private:
    static Descriptors descriptors(uint16_t pid, bool loaded);
    void write_dump();

    EzUsbOptions o_;
    std::array<uint8_t, 65536> mem_{};
    bool held_ = true, start_pending_ = false, renumerated_ = false, leaving_ = false;
    DownstreamPort* port_ = nullptr;
    Alarm off_bus_, back_;
    std::string dump_err_;
};

}  // namespace emu::usb
