/*
 * Builds the descriptors of a USB audio device, answers the class requests on its units and
 * streaming endpoints, and passes isochronous packets to an attached AudioStream. create() takes
 * the descriptors from a file or from the options, and the constructor then walks the first
 * configuration to fill the tables of units and controls that later requests are looked up in.
 * Rates and alternate settings chosen by the host are stored first and then reported to the
 * stream. Power-off and bus reset forget the alternate settings and stop the stream, while the
 * rates and control values stay.
 */
#include "dev/usb/usb_audio.h"

#include <algorithm>

namespace emu::usb {

namespace {

constexpr uint8_t kCsInterface = 0x24, kCsEndpoint = 0x25;
constexpr uint8_t kAcHeader = 1, kAcInput = 2, kAcOutput = 3, kAcMixer = 4, kAcSelector = 5, kAcFeature = 6,
                  kAcProcessing = 7, kAcExtension = 8;
constexpr uint8_t kSetCur = 0x01, kGetCur = 0x81;
constexpr uint8_t kSamplingFreq = 0x01;

void put16(std::vector<uint8_t>& v, unsigned x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// Sampling rates travel as three bytes, low byte first: 48000 is 0xbb80 and goes out as 80 bb 00.
void put24(std::vector<uint8_t>& v, uint32_t x) {
    put16(v, x & 0xffff);
    v.push_back(static_cast<uint8_t>(x >> 16));
}

// Whole bytes per sample, rounded up: 20 bits give 27 / 8 = 3.
unsigned subframe(const AudioFormat& f) { return (f.bits + 7u) / 8u; }

// Sets the lowest n speaker-position bits: 2 channels give 0x0003, 6 give 0x003f. Mono names no
// position, and the class defines only 12, so further channels add no bit.
uint16_t channel_config(unsigned n) { return n <= 1 ? 0 : static_cast<uint16_t>((1u << std::min(n, 12u)) - 1); }

// The largest packet a format's frame can need: one sample more than the
// rate's share of a millisecond.
unsigned max_packet(const std::vector<AudioFormat>& fs) {
    // For 16-bit stereo at 44100 and 48000 the highest rate decides: (48 + 1) * 2 * 2 = 196 bytes.
    // The result covers the whole list of formats, since the settings of an interface are all
    // given the same size.
    unsigned m = 0;
    for (const AudioFormat& f : fs) {
        uint32_t r = 0;
        for (uint32_t x : f.rates) r = std::max(r, x);
        m = std::max(m, (r / 1000 + 1) * f.channels * subframe(f));
    }
    // A full-speed isochronous packet holds at most 1023 bytes.
    return std::min(m, 1023u);
}

// A streaming interface: alternate 0 without endpoints, then one setting
// per format.
void streaming_interface(std::vector<uint8_t>& c, uint8_t number, uint8_t terminal, uint8_t ep, uint8_t attrs,
                         unsigned mps, const std::vector<AudioFormat>& fs) {
    c.insert(c.end(), {9, kDescInterface, number, 0, 0, 1, 2, 0, 0});
    for (size_t i = 0; i < fs.size(); i++) {
        const AudioFormat& f = fs[i];
        c.insert(c.end(), {9, kDescInterface, number, static_cast<uint8_t>(i + 1), 1, 1, 2, 0, 0});
        c.insert(c.end(), {7, kCsInterface, 1, terminal, 1});
        put16(c, f.tag);
        // The same n sets the descriptor's length, its rate count and the loop below, so the three
        // agree; two rates make 8 + 3 * 2 = 14 bytes. Rates after the 31st are not listed.
        const size_t n = std::min<size_t>(f.rates.size(), 31);
        c.insert(c.end(), {static_cast<uint8_t>(8 + 3 * n), kCsInterface, 2, 1, f.channels,
                           static_cast<uint8_t>(subframe(f)), f.bits, static_cast<uint8_t>(n)});
        for (size_t k = 0; k < n; k++) put24(c, f.rates[k]);
        // Audio endpoint descriptors have 9 bytes, not 7: after the interval of 1 come the refresh
        // and synch address bytes, both 0 here.
        c.insert(c.end(), {9, kDescEndpoint, ep, attrs});
        put16(c, mps);
        c.insert(c.end(), {1, 0, 0});
        // Announces the sampling-frequency control that endpoint_request() answers.
        c.insert(c.end(), {7, kCsEndpoint, 1, kSamplingFreq, 0, 0, 0});
    }
}

}  // namespace

Descriptors AudioFunction::descriptors(const AudioOptions& o) {
    Descriptors d;
    d.set_device(0, 8, o.vid, o.pid, o.bcd, o.manufacturer, o.product);

    const uint8_t nch = o.formats.empty() ? 2 : o.formats[0].channels;
    const uint8_t nifaces = o.record ? 3 : 2;
    std::vector<uint8_t> ac;
    // The header ends with the list of streaming interfaces, so its length is 8 plus their number:
    // 9 for playback alone, 10 with recording. The 2 pushed below belongs to that list and must
    // directly follow this insert.
    ac.insert(ac.end(), {static_cast<uint8_t>(8 + nifaces - 1), kCsInterface, kAcHeader, 0x00, 0x01, 0, 0,
                         static_cast<uint8_t>(nifaces - 1), 1});
    if (o.record) ac.push_back(2);
    ac.insert(ac.end(), {12, kCsInterface, kAcInput, 1, 0x01, 0x01, 0, nch});
    put16(ac, channel_config(nch));
    ac.insert(ac.end(), {0, 0});
    ac.insert(ac.end(), {8, kCsInterface, kAcFeature, 2, 1, 1, 0x03, 0});  // master mute and volume
    ac.insert(ac.end(), {9, kCsInterface, kAcOutput, 3, 0x01, 0x03, 0, 2, 0});
    if (o.record) {
        ac.insert(ac.end(), {12, kCsInterface, kAcInput, 4, 0x01, 0x02, 0, nch});
        put16(ac, channel_config(nch));
        ac.insert(ac.end(), {0, 0});
        ac.insert(ac.end(), {9, kCsInterface, kAcOutput, 5, 0x01, 0x01, 0, 4, 0});
    }
    // The total length covers the header and the units and terminals after it, so it can be filled
    // in only now: 38 bytes without recording, 60 with it.
    ac[5] = static_cast<uint8_t>(ac.size());
    ac[6] = static_cast<uint8_t>(ac.size() >> 8);

    std::vector<uint8_t> c = {9, kDescConfig, 0, 0, nifaces, 1, 0, 0x80, 50};
    c.insert(c.end(), {9, kDescInterface, 0, 0, 0, 1, 1, 0, 0});
    c.insert(c.end(), ac.begin(), ac.end());
    const unsigned mps = max_packet(o.formats);
    streaming_interface(c, 1, 1, 0x01, kIsochronous | 0x08, mps, o.formats);  // adaptive OUT
    if (o.record)
        streaming_interface(c, 2, 5, 0x82, kIsochronous | 0x04, o.in_maxpacket ? o.in_maxpacket : mps, o.formats);
    // The configuration's total length likewise has to wait until the streaming interfaces are
    // appended.
    c[2] = static_cast<uint8_t>(c.size());
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    d.configs.push_back(std::move(c));
    return d;
}

std::unique_ptr<AudioFunction> AudioFunction::create(Clock& clock, const AudioOptions& o, const DeviceFaults& f,
                                                     std::string& err) {
    Descriptors d;
    if (!o.desc_file.empty()) {
        std::vector<std::vector<uint8_t>> extra;
        if (!d.parse_file(o.desc_file, extra, err)) return nullptr;
        // The constructor and endpoint_request() read configs[0] unasked, so a set without a
        // configuration must be turned away here.
        if (d.configs.empty()) {
            err = "no configuration descriptor";
            return nullptr;
        }
    } else {
        if (o.formats.empty()) {
            err = "no format";
            return nullptr;
        }
        d = descriptors(o);
    }
    return std::make_unique<AudioFunction>(clock, std::move(d), o, f);
}

AudioFunction::AudioFunction(Clock& clock, Descriptors d, const AudioOptions& o, const DeviceFaults& f)
    : Device(clock, std::move(d), f), opts_(o) {
    build_controls();
}

AudioFunction::~AudioFunction() = default;

// The controls of every unit of the first configuration's audio-control
// interface, each with the range a part of its kind would have.
void AudioFunction::build_controls() {
    // The Device:: prefix is needed because the static descriptors(o) of this class hides the
    // base's. The constructor's own d has been moved from by now.
    const std::vector<uint8_t>& c = Device::descriptors().configs[0];
    bool in_ac = false;
    // Steps by each descriptor's length byte and stops at a length under 2, which could otherwise
    // loop forever on 0, or at one that runs past the end.
    for (size_t p = 0; p + 2 <= c.size() && c[p] >= 2 && p + c[p] <= c.size(); p += c[p]) {
        const uint8_t* d = &c[p];
        if (d[1] == kDescInterface && d[0] >= 9) {
            // Streaming interfaces use the same class-specific type 0x24, so the flag keeps their
            // descriptors from being taken for units.
            in_ac = d[5] == 1 && d[6] == 1;
            if (in_ac) ac_iface_ = d[2];
            continue;
        }
        if (!in_ac || d[1] != kCsInterface || d[0] < 4 || d[2] == kAcHeader) continue;
        const uint8_t id = d[3];
        // Terminals are entered too, but they get no controls, so unit_request() still stalls
        // requests to them.
        unit_kind_[id] = d[2];
        switch (d[2]) {
            case kAcSelector:
                // A selector has one control, keyed (id, 0, 0): the chosen input, counted from 1
                // up to the number of input pins.
                if (d[0] >= 5) controls_[key(id, 0, 0)] = {1, false, 1, 1, std::max<int32_t>(1, d[4]), 1, false};
                break;
            case kAcProcessing:
            case kAcExtension:
                controls_[key(id, 1, 0)] = {1, false, 1, 0, 1, 1, false};
                controls_[key(id, 2, 0)] = {1, false, 0, 0, 1, 1, false};
                break;
            case kAcFeature: {
                const unsigned n = d[0] >= 6 ? d[5] : 0;
                // n is the number of control bytes per channel; 0 would divide by zero below.
                if (n == 0 || d[0] < 7) break;
                // Seven bytes of the unit are not channel data: six before it and the string index
                // at the end. A 10-byte unit with n = 1 has 3 entries: the master as channel 0,
                // then channels 1 and 2.
                const unsigned chans = (d[0] - 7u) / n;
                for (unsigned ch = 0; ch < chans; ch++) {
                    uint32_t bits = 0;
                    // Bit ctl - 1 announces control ctl. The built-in unit's 0x03 thus yields
                    // controls 1 (mute) and 2 (volume).
                    for (unsigned i = 0; i < n && i < 4; i++) bits |= uint32_t(d[6 + ch * n + i]) << (8 * i);
                    for (uint8_t ctl = 1; ctl <= 9; ctl++) {
                        if (!(bits & (1u << (ctl - 1)))) continue;
                        Control k;
                        switch (ctl) {
                            // That is -16 dB at the start, in a range of -64 to 0 dB with steps of
                            // 1 dB.
                            case 2: k = {2, true, -0x1000, -0x4000, 0, 0x100, true}; break;  // volume, 1/256 dB
                            case 3: case 4: case 5: k = {1, true, 0, -0x20, 0x1f, 1, true}; break;  // tone, 1/4 dB
                            // This continues the loop over ctl, so nothing is stored and requests
                            // for it stall.
                            case 6: continue;  // graphic equalizer: not modelled
                            case 8: k = {2, true, 0, 0, 0x100, 1, false}; break;  // delay, 1/64 ms
                            default: k = {1, false, 0, 0, 1, 1, false}; break;    // on/off
                        }
                        controls_[key(id, ctl, static_cast<uint8_t>(ch))] = k;
                    }
                }
                break;
            }
            default: break;  // terminals have no controls here; mixers take any pair on demand
        }
    }
}

// A mixer pair shows up here only once a request has touched it, since unit_request() creates
// those entries.
const AudioFunction::Control* AudioFunction::control(uint8_t unit, uint8_t ctl, uint8_t chan) const {
    auto it = controls_.find(key(unit, ctl, chan));
    return it == controls_.end() ? nullptr : &it->second;
}

uint32_t AudioFunction::rate(uint8_t ep) const {
    auto it = rates_.find(ep);
    return it == rates_.end() ? 0 : it->second;
}

uint8_t AudioFunction::alt(uint8_t iface) const {
    auto it = alts_.find(iface);
    return it == alts_.end() ? 0 : it->second;
}

Device::Answer AudioFunction::class_request(const Setup& s, std::vector<uint8_t>& data) {
    if ((s.type & 0x60) != 0x20) return Answer::Stall;  // not a class request
    // For units the low index byte is the interface and the high byte the unit: index 0x0200 means
    // unit 2 on interface 0.
    if ((s.type & 0x1f) == 1 && (s.index & 0xff) == ac_iface_) return unit_request(s, data);
    if ((s.type & 0x1f) == 2) return endpoint_request(s, data);
    return Answer::Stall;
}

Device::Answer AudioFunction::unit_request(const Setup& s, std::vector<uint8_t>& data) {
    const uint8_t unit = static_cast<uint8_t>(s.index >> 8), ctl = static_cast<uint8_t>(s.value >> 8),
                  chan = static_cast<uint8_t>(s.value);
    auto kind = unit_kind_.find(unit);
    if (kind == unit_kind_.end()) return Answer::Stall;
    auto it = controls_.find(key(unit, ctl, chan));
    // Mixer controls are keyed by input and output channel, both counted from 1. They are made at
    // first use because the descriptor walk enters none.
    if (it == controls_.end() && kind->second == kAcMixer && ctl != 0 && chan != 0)
        it = controls_.emplace(key(unit, ctl, chan), Control{2, true, 0, -0x4000, 0, 0x100, true}).first;
    if (it == controls_.end()) return Answer::Stall;
    Control& k = it->second;
    // The top bit only tells GET from SET, so 0x81 and 0x01 both give 1.
    const uint8_t which = s.request & 0x7f;  // 1 CUR, 2 MIN, 3 MAX, 4 RES
    if (which < 1 || which > 4 || (which != 1 && !k.range) || s.length != k.size) return Answer::Stall;
    int32_t* field = which == 1 ? &k.cur : which == 2 ? &k.min : which == 3 ? &k.max : &k.res;
    if (s.in()) {
        data.clear();
        // Going through uint32_t keeps the two's complement bits: a volume of -0x1000 goes out as
        // 00 f0.
        for (unsigned i = 0; i < k.size; i++) data.push_back(static_cast<uint8_t>(uint32_t(*field) >> (8 * i)));
        return Answer::Ok;
    }
    if (data.size() != k.size) return Answer::Stall;
    int32_t v = data[0] | (k.size == 2 ? data[1] << 8 : 0);
    // Sign extension undoes that: 00 f0 reads as 61440 and becomes -4096.
    if (k.is_signed) v = k.size == 2 ? int16_t(v) : int8_t(v);
    *field = v;
    // Recorded only after the checks have passed, so stalled requests leave no entry.
    sets_.push_back({s.type, s.request, s.value, s.index, data});
    return Answer::Ok;
}

Device::Answer AudioFunction::endpoint_request(const Setup& s, std::vector<uint8_t>& data) {
    const uint8_t ep = static_cast<uint8_t>(s.index);
    bool known = false;
    const std::vector<uint8_t>& c = Device::descriptors().configs[0];
    // Known is an endpoint that the first configuration describes as isochronous in at least one
    // setting, whether or not that setting is selected.
    for (size_t p = 0; p + 2 <= c.size() && c[p] >= 2 && p + c[p] <= c.size(); p += c[p])
        known |= c[p + 1] == kDescEndpoint && c[p] >= 4 && c[p + 2] == ep && (c[p + 3] & 3) == kIsochronous;
    if (!known || (s.value >> 8) != kSamplingFreq || s.length != 3) return Answer::Stall;
    if (s.in()) {
        if (s.request != kGetCur) return Answer::Stall;
        data.clear();
        put24(data, rate(ep));
        return Answer::Ok;
    }
    if (s.request != kSetCur || data.size() != 3) return Answer::Stall;
    // The bytes 44 ac 00 make 0xac44, which is 44100.
    const uint32_t r = data[0] | data[1] << 8 | uint32_t(data[2]) << 16;
    rates_[ep] = r;
    sets_.push_back({s.type, s.request, s.value, s.index, data});
    // The rate is stored before this call, so the stream already sees the new value through
    // rate(ep).
    if (stream_) stream_->rate_changed(*this, ep, r);
    return Answer::Ok;
}

void AudioFunction::request_done(const Setup& s) {
    if (s.type != 0x01 || s.request != 0x0b) return;  // SET_INTERFACE
    const uint8_t iface = static_cast<uint8_t>(s.index), a = static_cast<uint8_t>(s.value);
    alts_[iface] = a;
    if (stream_) stream_->alt_changed(*this, iface, a);
}

Reply AudioFunction::endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) {
    if (ep.type != kIsochronous) return Reply::Stall;
    // The inner limit keeps the stream within the endpoint's packet size; the outer one keeps len
    // within room whatever count the stream returns.
    len = stream_ ? std::min(stream_->in_packet(*this, ep.address, buf, std::min<size_t>(room, ep.mps)), room) : 0;
    return Reply::Ack;
}

Reply AudioFunction::endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) {
    if (ep.type != kIsochronous) return Reply::Stall;
    if (stream_) stream_->out_packet(*this, ep.address, buf, len);
    return Reply::Ack;
}

void AudioFunction::power(bool on) {
    Device::power(on);
    if (!on) {
        // Only alternate settings go: a rate set earlier still answers rate() and is what a stream
        // finds when the interface is started again.
        alts_.clear();
        if (stream_) stream_->stopped(*this);
    }
}

void AudioFunction::bus_reset() {
    Device::bus_reset();
    // A bus reset puts interfaces back to alternate setting 0, which alt() returns for a missing
    // entry.
    alts_.clear();
    if (stream_) stream_->stopped(*this);
}

}  // namespace emu::usb
