/*
 * Builds a USB audio function from a device spec in stages: check every key, read the ids, fill
 * one AudioOptions with formats and stream settings, load an optional descriptor file, create the
 * device, then attach its stream. The options have to be complete before the device is created,
 * while the stream needs the finished device. The first failing stage ends the work with a reason
 * in err.
 */
#include "board/usb_audio_models.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace emu {

namespace {

// rates=R[/R...]: each 1-0xffffff Hz.
bool parse_rates(const std::string& text, std::vector<uint32_t>& out, std::string& err) {
    out.clear();
    std::istringstream in(text);
    std::string r;
    while (std::getline(in, r, '/')) {
        // The order matters: the digit and length tests come first, so std::stoul sees at most
        // 99999999 and cannot throw. An empty item, as in "44100//48000", fails here, but getline
        // yields nothing after a trailing slash, so "44100/" is one rate.
        if (r.empty() || r.size() > 8 || r.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(r) == 0 || std::stoul(r) > 0xffffff) {
            err = "rates= wants R[/R...], each 1-16777215 Hz";
            return false;
        }
        out.push_back(static_cast<uint32_t>(std::stoul(r)));
    }
    // The empty case is a rates= key with no text, for which the loop never runs.
    if (out.empty() || out.size() > 31) {
        err = "rates= wants 1-31 rates";
        return false;
    }
    return true;
}

// The formats of format=F[/F...] with the shared rates, bits and channels.
bool parse_formats(const DeviceSpec& spec, usb::AudioOptions& o, std::string& err) {
    uint64_t bits, channels;
    if (!spec.get_number("bits", 16, bits) || (bits != 8 && bits != 16 && bits != 24) ||
        !spec.get_number("channels", 2, channels) || channels < 1 || channels > 8) {
        err = "bits= must be 8, 16 or 24, channels= 1-8";
        return false;
    }
    // Serves as the template that each format copies; without rates= it keeps the rates an
    // AudioFormat starts with.
    usb::AudioFormat base;
    base.bits = static_cast<uint8_t>(bits);
    base.channels = static_cast<uint8_t>(channels);
    if (const std::string* r = spec.get("rates"))
        if (!parse_rates(*r, base.rates, err)) return false;
    o.formats.clear();
    std::istringstream in(spec.get("format") ? *spec.get("format") : std::string("pcm"));
    std::string name;
    while (std::getline(in, name, '/')) {
        usb::AudioFormat f = base;
        if (name == "pcm") f.tag = usb::kAudioPcm;
        else if (name == "pcm8") f.tag = usb::kAudioPcm8;
        else if (name == "alaw") f.tag = usb::kAudioAlaw;
        else if (name == "mulaw") f.tag = usb::kAudioMulaw;
        else {
            err = "format= wants pcm, pcm8, alaw or mulaw (several with /)";
            return false;
        }
        // Only pcm honours bits=: with format=pcm/alaw and bits=16 the first entry has 16 bits and
        // the second 8.
        if (f.tag != usb::kAudioPcm) f.bits = 8;
        o.formats.push_back(f);
    }
    if (o.formats.empty() || o.formats.size() > 8) {
        err = "format= wants 1-8 formats";
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<usb::Device> make_usb_audio_device(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                                   std::initializer_list<const char*> common, bool& handled,
                                                   std::string& err) {
    // Set before any check, so nullptr with handled true means a bad spec and nullptr with handled
    // false means another kind.
    handled = spec.name == "audio";
    if (!handled) return nullptr;
    for (const auto& [k, v] : spec.args) {
        bool ok = k == "rates" || k == "bits" || k == "channels" || k == "format" || k == "desc" || k == "vid" ||
                  k == "pid" || usb_audio_stream_key(k);
        for (const char* c : common) ok = ok || k == c;
        // Matched by prefix because these keys carry a varying suffix; rfind with position 0 tests
        // only the start of the key.
        if (!ok && k.rfind("stall-ep0@req", 0) != 0) {
            err = "unknown key '" + k + "'";
            return nullptr;
        }
    }
    usb::AudioOptions o;
    uint64_t vid, pid;
    // The defaults are the ids AudioOptions starts with, and the range checks have to precede the
    // narrowing to 16 bits below.
    if (!spec.get_number("vid", o.vid, vid) || vid > 0xffff || !spec.get_number("pid", o.pid, pid) || pid > 0xffff) {
        err = "vid= and pid= must be 0-0xffff";
        return nullptr;
    }
    o.vid = static_cast<uint16_t>(vid);
    o.pid = static_cast<uint16_t>(pid);
    if (!parse_formats(spec, o, err) || !usb_audio_stream_options(spec, o, err)) return nullptr;
    if (const std::string* d = spec.get("desc")) {
        std::ifstream in(*d, std::ios::binary);
        if (!in) {
            err = "cannot read " + *d;
            return nullptr;
        }
        o.desc_file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string why;
    auto dev = usb::AudioFunction::create(clock, o, f, why);
    if (!dev) {
        // With desc= the reason is prefixed by the file's path, since the file may be what was
        // refused.
        err = (spec.get("desc") ? *spec.get("desc") + ": " : std::string()) + why;
        return nullptr;
    }
    if (!usb_audio_attach_stream(spec, *dev, err)) return nullptr;
    return dev;
}

}  // namespace emu
