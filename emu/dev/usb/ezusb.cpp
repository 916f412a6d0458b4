/*
 * Plays a microcontroller that is loaded over control requests and then comes back as a different
 * device. A write that clears bit 0 of the CPU control byte sets start_pending_; request_done()
 * acts on it, writes the dump and starts off_bus_. That alarm unplugs the device and starts back_,
 * which swaps in the loaded descriptors before plugging it into the same port. leaving_ marks the
 * model's own unplug, so that power() does not take it for a power loss.
 */
#include "dev/usb/ezusb.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace emu::usb {

Descriptors EzUsb::descriptors(uint16_t pid, bool loaded) {
    Descriptors d;
    uint8_t mfr = 0, prod = 0;
    if (loaded) {
        mfr = d.add_string("Sorvik");
        prod = d.add_string("EZ-USB loaded program");
    }
    const uint16_t bcd = loaded ? 0x0100 : 0x0001;
    d.device = {18,        kDescDevice,       0x10,      0x01,     0xff,          0xff,       0xff, 64,
                uint8_t(kVendor), uint8_t(kVendor >> 8), uint8_t(pid), uint8_t(pid >> 8), uint8_t(bcd),
                uint8_t(bcd >> 8), mfr,       prod,     0,             1};
    d.configs.push_back({9, kDescConfig, 18, 0, 1, 1, 0, 0x80, 50,
                         9, kDescInterface, 0, 0, 0, 0xff, 0xff, 0xff, 0});
    return d;
}

EzUsb::EzUsb(Clock& clock, const EzUsbOptions& o, const DeviceFaults& f)
    : Device(clock, descriptors(kProduct, false), f),
      o_(o),
      off_bus_(clock,
               [this] {
                   port_ = upstream();
                   leaving_ = true;
                   if (port_) port_->unplug();
                   leaving_ = false;
                   back_.in_us(kRenumerateUs);
               }),
      back_(clock, [this] {
          set_descriptors(descriptors(o_.renum_pid, true));
          renumerated_ = true;
          if (port_) port_->plug(this);
      }) {}

void EzUsb::power(bool on) {
    if (!on && !leaving_ && (renumerated_ || !held_ || off_bus_.pending() || back_.pending())) {
        // A back_ left running would still switch to the loaded descriptors and plug the device
        // in.
        off_bus_.cancel();
        back_.cancel();
        mem_.fill(0);
        held_ = true;
        start_pending_ = renumerated_ = false;
        set_descriptors(descriptors(kProduct, false));
    }
    Device::power(on);
}

Device::Answer EzUsb::class_request(const Setup& s, std::vector<uint8_t>& data) {
    if (s.request != 0xa0 || (s.type != 0x40 && s.type != 0xc0)) return Answer::Stall;
    // The sum is 32 bits wide, so it cannot wrap: 0xfff0 plus 0x20 gives 0x10010, past the memory,
    // and stalls.
    const uint32_t end = uint32_t(s.value) + s.length;
    if (end > mem_.size()) return Answer::Stall;
    if (s.type == 0xc0) {
        data.assign(mem_.begin() + s.value, mem_.begin() + end);
        return Answer::Ok;
    }
    // 16 bytes at 0x7f90 end at 0x7fa0 and so reach the CPU control byte; an empty write at 0x7f92
    // does not.
    const bool cpucs = s.value <= kCpuCs && kCpuCs < end;
    if (cpucs && o_.refuse_reset) return Answer::Stall;
    std::memcpy(mem_.data() + s.value, data.data(), std::min<size_t>(data.size(), s.length));
    if (cpucs) {
        const bool hold = mem_[kCpuCs] & 1;
        // The step from held to running is what starts the program; writing 0 to a running CPU
        // starts nothing.
        if (held_ && !hold) start_pending_ = true;
        held_ = hold;
    }
    return Answer::Ok;
}

void EzUsb::request_done(const Setup&) {
    if (!start_pending_) return;
    start_pending_ = false;
    write_dump();
    // The program starts and lets go of the bus a moment after the status
    // stage, so the host sees the request succeed.
    off_bus_.in_us(kOffBusUs);
}

void EzUsb::write_dump() {
    if (o_.dump.empty()) return;
    std::FILE* f = std::fopen(o_.dump.c_str(), "wb");
    if (!f || std::fwrite(mem_.data(), 1, mem_.size(), f) != mem_.size()) dump_err_ = o_.dump + ": " + std::strerror(errno);
    if (f) std::fclose(f);
}

}  // namespace emu::usb
