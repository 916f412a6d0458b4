// A USB-MIDI 1.0 function: an audio-control interface and a MIDI
// streaming interface whose bulk OUT endpoints each carry embedded MIDI IN
// jacks (the host's output) and whose bulk IN endpoints carry embedded
// MIDI OUT jacks.  OUT event packets are decoded per jack to raw MIDI
// bytes; raw MIDI queued for input is packed into event packets by code
// index number and answered on the first IN endpoint, cable 0.
//
// A layout may instead be one of the known non-compliant interfaces (a
// vendor interface at a fixed number with plain bulk endpoints, or the
// garbled packet layout with its five endpoints).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "dev/usb/usb_device.h"

namespace emu::usb {

struct MidiOptions {
    uint16_t vid = 0x1209, pid = 0x0003, bcd = 0x0100;
    unsigned out_jacks = 1, in_jacks = 1;  // per endpoint
    unsigned eps = 1;                      // bulk endpoints per direction
    bool cables_per_ep = false;            // the device numbers each endpoint's cables from 0
    bool garble = false;                   // bytes 0-2 MIDI, byte 3 cable << 4 | count
    uint16_t mps = 64;
    // A vendor layout: the streaming interface's number and its plain
    // endpoints (index 0 OUT, index 1 IN), no class descriptors; or the
    // garbled five-endpoint one (index 0 IN, 2 and 4 OUT).
    enum class Layout : uint8_t { Compliant, Fixed, Garbled } layout = Layout::Compliant;
    uint8_t iface_number = 1;
};

// The layout a quirk row's ids take (vid, pid, jack counts), or false.
bool midi_quirk_layout(uint16_t vid, uint16_t pid, MidiOptions& o);

// Raw MIDI packed into event packets on one cable: channel messages by
// status (running status carries on), system common by length, system
// exclusive in 3-byte chunks (CIN 4) ending with CIN 5, 6 or 7, real-time
// bytes alone (CIN 0xF), stray data bytes as CIN 0xF singles.
std::vector<std::array<uint8_t, 4>> midi_pack(const std::vector<uint8_t>& raw, uint8_t cable);

class MidiFunction : public Device {
public:
    MidiFunction(Clock& clock, const MidiOptions& o, const DeviceFaults& f);

    static Descriptors descriptors(const MidiOptions& o);
    // Raw MIDI sent to each out jack (numbered across the OUT endpoints).
    const std::vector<std::vector<uint8_t>>& out_streams() const { return out_; }
    // Every OUT packet as it came, and those for no jack.
    const std::vector<std::array<uint8_t, 4>>& out_packets() const { return packets_; }
    unsigned stray_packets() const { return stray_; }
    void queue_input(const std::vector<uint8_t>& raw);
    // Told of each out jack's bytes as they arrive.
    void set_sink(std::function<void(unsigned jack, const uint8_t* data, size_t n)> f) { sink_ = std::move(f); }

protected:
    Reply endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) override;
    Reply endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) override;

private:
    MidiOptions opts_;
    std::vector<std::vector<uint8_t>> out_;
    std::vector<std::array<uint8_t, 4>> packets_;
    std::deque<std::array<uint8_t, 4>> in_;
    unsigned stray_ = 0;
    std::function<void(unsigned, const uint8_t*, size_t)> sink_;
};

}  // namespace emu::usb
