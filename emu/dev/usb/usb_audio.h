// A USB Audio Class 1.0 function: an audio-control interface with its
// unit graph (built in, or any from a descriptor file), the class requests
// on its units (GET/SET of CUR, MIN, MAX and RES on stored values and
// ranges, each checked against the control's size), the sampling-frequency
// request on the streaming endpoints, and streaming interfaces whose
// alternate setting 0 has no endpoint and each further one carries one
// format.
//
// The built-in graph: input terminal 1 (USB streaming, 0x0101) -> feature
// unit 2 (master mute and volume) -> output terminal 3 (speaker, 0x0301),
// played through streaming interface 1 (isochronous OUT 0x01, adaptive);
// with `record`, also input terminal 4 (microphone, 0x0201) -> output
// terminal 5 (USB streaming) recorded through interface 2 (isochronous IN
// 0x82, asynchronous).
//
// What the isochronous endpoints carry is an AudioStream's (the data path:
// frames to and from WAV files); without one, OUT packets are taken and
// dropped and IN packets are empty.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dev/usb/usb_device.h"

namespace emu::usb {

// Type I format tags.
constexpr uint16_t kAudioPcm = 1, kAudioPcm8 = 2, kAudioAlaw = 4, kAudioMulaw = 5;

struct AudioFormat {
    uint16_t tag = kAudioPcm;
    uint8_t channels = 2;
    uint8_t bits = 16;  // bBitResolution; the subframe is bits / 8 rounded up
    std::vector<uint32_t> rates = {44100, 48000};
};

struct AudioOptions {
    uint16_t vid = 0x1209, pid = 0x0003, bcd = 0x0100;
    std::string manufacturer = "Sorvik", product = "USB audio";
    std::vector<AudioFormat> formats = {AudioFormat{}};  // one alternate setting each (alt 1, 2, ...)
    bool record = false;        // the recording interface too (its settings take the same formats)
    uint16_t in_maxpacket = 0;  // the IN endpoint's wMaxPacketSize (0: from the highest rate)
    // A whole descriptor set (the form Descriptors::parse_file reads)
    // instead of the built-in one.
    std::vector<uint8_t> desc_file;
};

class AudioFunction;

// The data path of the streaming endpoints.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    // An isochronous OUT packet on `ep` (the host's frame).
    virtual void out_packet(AudioFunction& fn, uint8_t ep, const uint8_t* buf, size_t len) {}
    // An isochronous IN token on `ep`: up to `room` bytes into buf.
    virtual size_t in_packet(AudioFunction& fn, uint8_t ep, uint8_t* buf, size_t room) { return 0; }
    // A streaming interface took an alternate setting (0: stopped).
    virtual void alt_changed(AudioFunction& fn, uint8_t iface, uint8_t alt) {}
    // The host set an endpoint's sampling frequency.
    virtual void rate_changed(AudioFunction& fn, uint8_t ep, uint32_t rate) {}
    // The device lost power or was reset.
    virtual void stopped(AudioFunction& fn) {}
};

class AudioFunction : public Device {
public:
    AudioFunction(Clock& clock, Descriptors d, const AudioOptions& o, const DeviceFaults& f);
    ~AudioFunction() override;
    // The device for `o` (its file parsed when given); nullptr with a reason.
    static std::unique_ptr<AudioFunction> create(Clock& clock, const AudioOptions& o, const DeviceFaults& f,
                                                 std::string& err);
    static Descriptors descriptors(const AudioOptions& o);

    void set_stream(std::unique_ptr<AudioStream> s) { stream_ = std::move(s); }
    AudioStream* stream() const { return stream_.get(); }
    const AudioOptions& options() const { return opts_; }
    // The virtual time the device runs on (a data path counts frames by it).
    Clock& clock() const { return clock_; }

    // A unit's control: its current value and range, (unit, control,
    // channel) keyed.  Absent: the unit has no such control.
    struct Control {
        uint8_t size = 1;  // bytes on the wire
        bool range = false;  // answers MIN/MAX/RES (not on/off controls)
        int32_t cur = 0, min = 0, max = 0, res = 1;
        bool is_signed = true;
    };
    const Control* control(uint8_t unit, uint8_t ctl, uint8_t chan) const;
    // Every SET the host made, in order.
    struct SetRecord {
        uint8_t type, request;
        uint16_t value, index;
        std::vector<uint8_t> data;
    };
    const std::vector<SetRecord>& sets() const { return sets_; }
    // The sampling frequency last set on an endpoint (0: never).
    uint32_t rate(uint8_t ep) const;
    // The alternate setting a streaming interface has now.
    uint8_t alt(uint8_t iface) const;

protected:
    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override;
    Reply endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) override;
    Reply endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) override;
    void request_done(const Setup& s) override;
    void power(bool on) override;
    void bus_reset() override;

private:
    static uint32_t key(uint8_t unit, uint8_t ctl, uint8_t chan) { return uint32_t(unit) << 16 | ctl << 8 | chan; }
    void build_controls();
    Answer unit_request(const Setup& s, std::vector<uint8_t>& data);
    Answer endpoint_request(const Setup& s, std::vector<uint8_t>& data);

    AudioOptions opts_;
    std::unique_ptr<AudioStream> stream_;
    std::map<uint32_t, Control> controls_;
    std::map<uint8_t, uint8_t> unit_kind_;  // unit id -> subtype
    uint8_t ac_iface_ = 0;
    std::map<uint8_t, uint32_t> rates_;
    std::map<uint8_t, uint8_t> alts_;
    std::vector<SetRecord> sets_;
};

}  // namespace emu::usb
