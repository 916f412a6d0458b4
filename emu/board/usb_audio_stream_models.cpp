// The audio kind's data path keys: out=FILE.wav (what the host plays, one
// file a take), in=FILE.wav (what it records, which adds the recording
// interface) and in-maxpacket=N (the IN endpoint's packet size).

#include "board/usb_audio_stream_models.h"

#include <cstdio>

#include "board/usb_audio_models.h"
#include "dev/usb/usb_audio_stream.h"

namespace emu {

namespace {

std::vector<const usb::WavAudioStream*>& streams() {
    static std::vector<const usb::WavAudioStream*> s;
    return s;
}

}  // namespace

bool usb_audio_stream_key(const std::string& key) { return key == "out" || key == "in" || key == "in-maxpacket"; }

bool usb_audio_stream_options(const DeviceSpec& spec, usb::AudioOptions& o, std::string& err) {
    uint64_t mps;
    if (!spec.get_number("in-maxpacket", 0, mps) || mps > 1023) {
        err = "in-maxpacket must be 0-1023";
        return false;
    }
    o.in_maxpacket = static_cast<uint16_t>(mps);
    o.record = spec.get("in") != nullptr;
    return true;
}

bool usb_audio_attach_stream(const DeviceSpec& spec, usb::AudioFunction& dev, std::string& err) {
    const std::string* out = spec.get("out");
    const std::string* in = spec.get("in");
    if (!out && !in) return true;
    if ((out && out->empty()) || (in && in->empty())) {
        err = "out= and in= want a file";
        return false;
    }
    usb::WavAudioStream::Options o;
    if (out) o.out_path = *out;
    if (in) o.in_path = *in;
    auto s = std::make_unique<usb::WavAudioStream>();
    Clock& clock = dev.clock();
    if (!s->configure(o, [&clock] { return clock.now() / Clock::us_to_cycles(1); }, err)) return false;
    streams().push_back(s.get());
    dev.set_stream(std::move(s));
    return true;
}

void print_usb_audio_stream_stats() {
    for (const usb::WavAudioStream* s : streams()) std::fprintf(stderr, "sorvik-emu: %s\n", s->stats_line().c_str());
}

}  // namespace emu
