// The audio kind's data path keys: out=FILE.wav (what the host plays),
// in=FILE.wav (what it records, which adds the recording interface) and
// in-maxpacket=N (the IN endpoint's packet size).

#include "board/usb_audio_models.h"

namespace emu {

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

bool usb_audio_attach_stream(const DeviceSpec& spec, usb::AudioFunction&, std::string& err) {
    if (spec.get("out") != nullptr || spec.get("in") != nullptr) {
        err = "audio: out= and in= (the WAV data path) are not built yet";
        return false;
    }
    return true;
}

}  // namespace emu
