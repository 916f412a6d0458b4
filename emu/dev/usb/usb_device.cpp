/*
 * Plays a low- or full-speed USB device and the downstream port it plugs into. Transactions enter
 * through transact: endpoint 0 runs the control-transfer stages, the others the data path.
 * Standard requests are answered from the descriptors and the rest go to class_request; choosing a
 * configuration or alternate setting rebuilds the endpoint list from the descriptor bytes. The
 * port keeps status and change bits, finishes resets and resumes through clock events, and passes
 * power, bus reset and suspend on to the device. Device and port point at each other, and
 * whichever is destroyed first clears the link.
 */
#include "dev/usb/usb_device.h"

#include <algorithm>
#include <cstring>

namespace emu::usb {

namespace {

// Standard requests.
constexpr uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kSetAddress = 5, kGetDescriptor = 6,
                  kGetConfiguration = 8, kSetConfiguration = 9, kGetInterface = 10, kSetInterface = 11;
constexpr uint16_t kEndpointHalt = 0, kDeviceRemoteWakeup = 1;

// wTotalLength, low byte first: 20 00 is 32. A block under 4 bytes counts as 0, so walk finds
// nothing in it.
uint16_t total_length(const std::vector<uint8_t>& c) { return c.size() >= 4 ? uint16_t(c[2] | c[3] << 8) : 0; }

// Needed after every insertion or removal, because walk stops at the stated length. The block must
// hold at least 4 bytes.
void set_total_length(std::vector<uint8_t>& c) {
    c[2] = static_cast<uint8_t>(c.size());
    c[3] = static_cast<uint8_t>(c.size() >> 8);
}

// Offsets of the descriptors of a configuration, bounded by its bytes.
std::vector<size_t> walk(const std::vector<uint8_t>& c) {
    // Stops at the first descriptor shorter than 2 bytes, since a length of 0 would never advance,
    // or at one that crosses the end. A 9-byte configuration, 9-byte interface and 7-byte endpoint
    // give 0, 9 and 18.
    std::vector<size_t> at;
    const size_t end = std::min<size_t>(c.size(), total_length(c));
    for (size_t p = 0; p + 2 <= end && c[p] >= 2 && p + c[p] <= end; p += c[p]) at.push_back(p);
    return at;
}

}  // namespace

// Turns UTF-8 into a string descriptor of little-endian 16-bit units: C3 A9 becomes 0x00E9, stored
// as E9 00. A stray or cut-off byte becomes one U+FFFD, and so does a whole four-byte sequence, as
// no surrogate pairs are made.
std::vector<uint8_t> Descriptors::string(const std::string& utf8) {
    std::vector<uint16_t> units;
    for (size_t i = 0; i < utf8.size();) {
        const uint8_t c = static_cast<uint8_t>(utf8[i]);
        uint32_t cp = 0xfffd;
        size_t n = 1;
        if (c < 0x80) cp = c;
        else if ((c & 0xe0) == 0xc0 && i + 1 < utf8.size()) cp = (c & 0x1f) << 6 | (utf8[i + 1] & 0x3f), n = 2;
        else if ((c & 0xf0) == 0xe0 && i + 2 < utf8.size())
            cp = (c & 0x0f) << 12 | (utf8[i + 1] & 0x3f) << 6 | (utf8[i + 2] & 0x3f), n = 3;
        else if ((c & 0xf8) == 0xf0) n = 4;
        units.push_back(cp > 0xffff ? 0xfffd : static_cast<uint16_t>(cp));
        i += n;
    }
    // The length is one byte: 126 units give 254, while 127 would give 256 and wrap to 0.
    if (units.size() > 126) units.resize(126);
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * units.size()), kDescString};
    for (uint16_t u : units) {
        d.push_back(static_cast<uint8_t>(u));
        d.push_back(static_cast<uint8_t>(u >> 8));
    }
    return d;
}

// Returns the index to store in another descriptor. Empty text gets 0, which means no string; the
// language table takes index 0, so the first real text gets 1.
uint8_t Descriptors::add_string(const std::string& utf8) {
    if (utf8.empty()) return 0;
    if (strings.empty()) strings.push_back({4, kDescString, 0x09, 0x04});  // US English
    strings.push_back(string(utf8));
    return static_cast<uint8_t>(strings.size() - 1);
}

void Descriptors::set_device(uint8_t cls, uint8_t mps0, uint16_t vid, uint16_t pid, uint16_t bcd,
                             const std::string& maker, const std::string& product) {
    // The language table is made even when both names are empty, so string 0 can be read.
    if (strings.empty()) strings.push_back({4, kDescString, 0x09, 0x04});
    const uint8_t m = add_string(maker), p = add_string(product);
    // Words are stored low byte first. The last two bytes are no serial number string and exactly
    // one configuration.
    device = {18,         kDescDevice,      0x10,       0x01,     cls, 0, 0, mps0, uint8_t(vid), uint8_t(vid >> 8),
              uint8_t(pid), uint8_t(pid >> 8), uint8_t(bcd), uint8_t(bcd >> 8), m, p, 0,    1};
}

// Reads raw descriptors laid end to end. Strings keep their order in the file, which becomes their
// index; a second device descriptor and unknown types go to `extra`, which is added to and not
// cleared. After a false return the object holds whatever was read before the error.
bool Descriptors::parse_file(const std::vector<uint8_t>& b, std::vector<std::vector<uint8_t>>& extra,
                             std::string& err) {
    device.clear();
    configs.clear();
    strings.clear();
    size_t p = 0;
    while (p < b.size()) {
        if (p + 2 > b.size() || b[p] < 2 || p + b[p] > b.size()) {
            err = "descriptor at byte " + std::to_string(p) + " runs past the end or is shorter than 2 bytes";
            return false;
        }
        const uint8_t len = b[p], type = b[p + 1];
        if (device.empty() && (type != kDescDevice || len != 18)) {
            err = "the first descriptor must be an 18-byte device descriptor";
            return false;
        }
        if (type == kDescConfig) {
            // A configuration is taken whole by its wTotalLength, interfaces and endpoints
            // included: one at byte 18 with a total of 32 puts the next descriptor at 50.
            const size_t total = len >= 4 ? (b[p + 2] | b[p + 3] << 8) : 0;
            if (len < 9 || total < 9 || p + total > b.size()) {
                err = "configuration at byte " + std::to_string(p) + ": bad wTotalLength";
                return false;
            }
            configs.emplace_back(b.begin() + p, b.begin() + p + total);
            p += total;
            continue;
        }
        std::vector<uint8_t> d(b.begin() + p, b.begin() + p + len);
        if (type == kDescDevice && device.empty()) device = std::move(d);
        else if (type == kDescString) strings.push_back(std::move(d));
        else extra.push_back(std::move(d));
        p += len;
    }
    if (device.empty()) {
        err = "no device descriptor";
        return false;
    }
    // Byte 17 exists, as only an 18-byte device descriptor gets this far.
    if (configs.size() != device[17]) {
        err = "bNumConfigurations is " + std::to_string(device[17]) + " but the file has " +
              std::to_string(configs.size());
        return false;
    }
    return true;
}

Device::Device(Clock& clock, Descriptors d, const DeviceFaults& faults) : clock_(clock), desc_(std::move(d)), faults_(faults) {
    apply_faults();
}

Device::~Device() {
    if (upstream_) upstream_->unplug();
}

void Device::set_descriptors(Descriptors d) {
    desc_ = std::move(d);
    apply_faults();
}

// Rewrites the descriptor bytes in place, so it has to run again whenever the descriptors are
// replaced.
void Device::apply_faults() {
    // Byte 7 is endpoint 0's packet size, and low speed allows only 8.
    if (desc_.device.size() >= 18 && faults_.low_speed) desc_.device[7] = 8;
    for (std::vector<uint8_t>& c : desc_.configs) {
        if (c.size() < 9) continue;
        // bMaxPower counts in units of 2 mA: 500 is stored as 250, and 600 is held at 255. A
        // negative setting keeps the descriptor's own value.
        if (faults_.maxpower_ma >= 0) c[8] = static_cast<uint8_t>(std::min(faults_.maxpower_ma / 2, 255));
    }
    if (desc_.configs.empty() || desc_.configs[0].size() < 9) return;
    std::vector<uint8_t>& c = desc_.configs[0];
    // These offsets hold only until the first edit, so each case below changes the block once and
    // leaves its loop.
    const std::vector<size_t> at = walk(c);
    switch (faults_.bad_config) {
    case DeviceFaults::BadConfig::None: break;
    case DeviceFaults::BadConfig::ZeroLength:
        // A descriptor of length 0 where the first interface's endpoints begin.
        for (size_t p : at)
            if (c[p + 1] == kDescInterface) {
                // The device's own walk stops at this descriptor too, so build_endpoints finds no
                // endpoint behind it.
                c.insert(c.begin() + static_cast<long>(p + c[p]), {0x00, 0x24});
                break;
            }
        set_total_length(c);
        break;
    case DeviceFaults::BadConfig::Short:
        // The last endpoint descriptor missing: an interface promises more
        // endpoints than the configuration holds.
        for (size_t i = at.size(); i-- > 0;)
            if (c[at[i] + 1] == kDescEndpoint) {
                c.erase(c.begin() + static_cast<long>(at[i]), c.begin() + static_cast<long>(at[i] + c[at[i]]));
                break;
            }
        set_total_length(c);
        break;
    case DeviceFaults::BadConfig::Trailing2:
        // Two bytes is the shortest descriptor walk accepts, so the block stays well formed and
        // the endpoint list does not change.
        c.insert(c.end(), {0x02, 0x24});
        set_total_length(c);
        break;
    }
}

// Back to the unaddressed, unconfigured state. The 256 alternates cover every 8-bit interface
// number, so indexing by one needs no check. endpoints_changed comes last, when the list is
// already empty.
void Device::forget_state() {
    address_ = pending_address_ = 0;
    config_value_ = 0;
    alternates_.assign(256, 0);
    endpoints_.clear();
    stage_ = Stage::Idle;
    remote_wakeup_ = false;
    endpoints_changed();
}

void Device::power(bool on) {
    if (on == powered_) return;
    powered_ = on;
    suspended_ = false;
    forget_state();
    // The fault counters start over at power-on only. A bus reset leaves them running, so a
    // request number in stall_requests counts from power-up across resets.
    if (on) requests_ = ddesc_requests_ = 0;
}

void Device::bus_reset() {
    suspended_ = false;
    forget_state();
}

// Does nothing unless the host has set the remote wakeup feature since the last reset or power
// change.
void Device::signal_remote_wakeup() {
    if (remote_wakeup_ && upstream_) upstream_->device_wakeup();
}

const std::vector<uint8_t>* Device::current_config() const {
    for (const std::vector<uint8_t>& c : desc_.configs)
        if (c.size() >= 9 && c[5] == config_value_ && config_value_ != 0) return &c;
    return nullptr;
}

// The pointer leads into endpoints_ and is good only until the list is rebuilt.
Device::Endpoint* Device::endpoint(uint8_t address) {
    for (Endpoint& e : endpoints_)
        if (e.address == address) return &e;
    return nullptr;
}

// An endpoint descriptor belongs to the interface descriptor before it, and counts only if that
// one's alternate is the chosen one. Every endpoint starts with a fresh halt and toggle, so
// callers that need the old state must save it first.
void Device::build_endpoints() {
    endpoints_.clear();
    const std::vector<uint8_t>* c = current_config();
    if (!c) return;
    int iface = -1, alt = -1;
    for (size_t p : walk(*c)) {
        const uint8_t* d = c->data() + p;
        if (d[1] == kDescInterface && d[0] >= 9) {
            iface = d[2];
            alt = d[3];
        } else if (d[1] == kDescEndpoint && d[0] >= 7 && iface >= 0 && alternates_[iface] == alt) {
            Endpoint e;
            // Keeps the direction bit and the number: 0x81 is IN endpoint 1.
            e.address = d[2] & 0x8f;
            e.type = d[3] & 3;
            e.mps = static_cast<uint16_t>((d[4] | d[5] << 8) & 0x7ff);
            // The first descriptor of an address wins. Number 0 is left out because transact sends
            // endpoint 0 to control().
            if (!endpoint(e.address) && (e.address & 0x0f) != 0) endpoints_.push_back(e);
        }
    }
}

// Choosing the current configuration again also puts all alternates back to 0 and clears halts and
// toggles. An unknown value returns false and changes nothing.
bool Device::set_configuration(uint8_t value) {
    if (value == 0) {
        config_value_ = 0;
        endpoints_.clear();
        endpoints_changed();
        return true;
    }
    for (const std::vector<uint8_t>& c : desc_.configs)
        if (c.size() >= 9 && c[5] == value) {
            config_value_ = value;
            alternates_.assign(256, 0);
            build_endpoints();
            endpoints_changed();
            return true;
        }
    return false;
}

bool Device::set_interface(uint8_t iface, uint8_t alt) {
    const std::vector<uint8_t>* c = current_config();
    if (!c) return false;
    for (size_t p : walk(*c)) {
        const uint8_t* d = c->data() + p;
        if (d[1] == kDescInterface && d[0] >= 9 && d[2] == iface && d[3] == alt) {
            // Endpoints of the other interfaces keep their halts and toggles.
            std::vector<Endpoint> kept = endpoints_;
            // Must come before the rebuild, which reads alternates_ to pick the endpoints.
            alternates_[iface] = alt;
            build_endpoints();
            for (Endpoint& e : endpoints_)
                for (const Endpoint& k : kept)
                    if (k.address == e.address) e = k;
            // Those of this interface start over.
            int in_iface = -1, in_alt = -1;
            // The list does not record an endpoint's interface, so the descriptors are walked
            // again to find those of this alternate.
            for (size_t q : walk(*c)) {
                const uint8_t* e = c->data() + q;
                if (e[1] == kDescInterface && e[0] >= 9) in_iface = e[2], in_alt = e[3];
                else if (e[1] == kDescEndpoint && e[0] >= 7 && in_iface == iface && in_alt == alt)
                    if (Endpoint* ep = endpoint(e[2] & 0x8f)) ep->halted = false, ep->toggle = false;
            }
            endpoints_changed();
            return true;
        }
    }
    return false;
}

// `handled` separates a refusal from a request not known here. A case that breaks out of the
// switch leaves it false and the request goes on to class_request; a stall with it true is final.
Device::Answer Device::standard(const Setup& s, std::vector<uint8_t>& out, bool& handled) {
    handled = true;
    const uint8_t recipient = s.type & 0x1f;
    const bool configured = config_value_ != 0;
    auto interface_exists = [&](uint8_t n) {
        const std::vector<uint8_t>* c = current_config();
        if (!c) return false;
        for (size_t p : walk(*c))
            if ((*c)[p + 1] == kDescInterface && (*c)[p] >= 9 && (*c)[p + 2] == n) return true;
        return false;
    };
    switch (s.request) {
    case kGetStatus:
        if (s.type == 0x80) {
            const std::vector<uint8_t>* c = current_config();
            // Before a configuration is chosen, the first one supplies the self-powered bit (0x40
            // of byte 7). Self-powered with wakeup enabled answers 3.
            if (!c && !desc_.configs.empty()) c = &desc_.configs[0];
            const bool self = c && c->size() >= 9 && ((*c)[7] & 0x40);
            out = {static_cast<uint8_t>((self ? 1 : 0) | (remote_wakeup_ ? 2 : 0)), 0};
            return Answer::Ok;
        }
        if (s.type == 0x81) {
            if (!configured || !interface_exists(static_cast<uint8_t>(s.index))) return Answer::Stall;
            out = {0, 0};
            return Answer::Ok;
        }
        if (s.type == 0x82) {
            // Endpoint 0 is not in endpoints_, so it is answered apart and reported as not halted.
            if ((s.index & 0x0f) == 0) {
                out = {0, 0};
                return Answer::Ok;
            }
            Endpoint* e = endpoint(static_cast<uint8_t>(s.index & 0x8f));
            if (!e) return Answer::Stall;
            out = {static_cast<uint8_t>(e->halted ? 1 : 0), 0};
            return Answer::Ok;
        }
        break;
    case kClearFeature:
    case kSetFeature: {
        const bool set = s.request == kSetFeature;
        if (s.type == 0x00 && s.value == kDeviceRemoteWakeup) {
            remote_wakeup_ = set;
            return Answer::Ok;
        }
        if (s.type == 0x02 && s.value == kEndpointHalt) {
            if ((s.index & 0x0f) == 0) return Answer::Ok;
            Endpoint* e = endpoint(static_cast<uint8_t>(s.index & 0x8f));
            if (!e) return Answer::Stall;
            e->halted = set;
            // The host starts again at DATA0 after clearing a halt. With the old toggle kept, its
            // next OUT packet could look like a repeat and be dropped. This also applies when the
            // endpoint was not halted.
            if (!set) e->toggle = false;
            return Answer::Ok;
        }
        // Any other feature of a device, interface or endpoint is refused here; recipients from 3
        // up go on to class_request.
        if (recipient <= 2 && (s.type & 0x60) == 0) return Answer::Stall;
        break;
    }
    case kSetAddress:
        if (s.type != 0x00) break;
        if (faults_.setaddr_fail || s.value > 127) return Answer::Stall;
        // The status stage of this request still uses the old address, so the new one waits until
        // control() has answered it.
        pending_address_ = static_cast<uint8_t>(s.value);
        return Answer::Ok;
    case kGetDescriptor:
        if (s.type != 0x80) break;
        // The high byte is the descriptor type and the low byte its index: 0x0302 asks for string
        // 2. Whole descriptors are returned, and control() cuts them to the length asked for.
        switch (s.value >> 8) {
        case kDescDevice:
            if (desc_.device.empty()) return Answer::Stall;
            out = desc_.device;
            return Answer::Ok;
        case kDescConfig:
            if ((s.value & 0xff) >= desc_.configs.size()) return Answer::Stall;
            out = desc_.configs[s.value & 0xff];
            return Answer::Ok;
        case kDescString:
            if ((s.value & 0xff) >= desc_.strings.size() || desc_.strings[s.value & 0xff].empty()) return Answer::Stall;
            out = desc_.strings[s.value & 0xff];
            return Answer::Ok;
        default:
            // Device qualifier and the rest: a full-speed device has none.
            return Answer::Stall;
        }
    case kGetConfiguration:
        if (s.type != 0x80) break;
        out = {config_value_};
        return Answer::Ok;
    case kSetConfiguration:
        if (s.type != 0x00) break;
        // Tested before narrowing, or 0x0101 would select configuration 1.
        return s.value <= 0xff && set_configuration(static_cast<uint8_t>(s.value)) ? Answer::Ok : Answer::Stall;
    case kGetInterface:
        if (s.type != 0x81) break;
        if (!configured || !interface_exists(static_cast<uint8_t>(s.index))) return Answer::Stall;
        out = {alternates_[s.index & 0xff]};
        return Answer::Ok;
    case kSetInterface:
        if (s.type != 0x01) break;
        return s.value <= 0xff && set_interface(static_cast<uint8_t>(s.index), static_cast<uint8_t>(s.value))
                   ? Answer::Ok
                   : Answer::Stall;
    default: break;
    }
    handled = false;
    return Answer::Stall;
}

// Bits 5 and 6 clear mean a standard request. `data` is replaced only for IN; for OUT it keeps
// what the host sent.
Device::Answer Device::request(const Setup& s, std::vector<uint8_t>& data) {
    if ((s.type & 0x60) == 0) {
        bool handled;
        std::vector<uint8_t> out;
        const Answer a = standard(s, out, handled);
        if (handled) {
            if (s.in()) data = std::move(out);
            return a;
        }
    }
    return class_request(s, data);
}

Reply Device::transact(Transaction& t) {
    if (!powered_ || suspended_) return Reply::Silent;
    return t.ep == 0 ? control(t) : data(t);
}

// SETUP chooses the stage and the IN and OUT packets after it move it along. A request that reads
// is carried out at SETUP, so its answer is ready for the data stage; one that writes waits for
// the status stage, when its data has arrived.
Reply Device::control(Transaction& t) {
    // Falls back to 8 when the descriptor is short or says 0, as a packet size of 0 would never
    // move the data stage forward.
    const size_t mps0 = desc_.device.size() >= 8 && desc_.device[7] ? desc_.device[7] : 8;
    switch (t.pid) {
    case Pid::Setup: {
        if (t.len != 8) return Reply::Silent;
        ++requests_;
        setup_ = Setup::parse(t.data);
        // The first data packet after SETUP is DATA1.
        ep0_toggle_ = true;
        status_evaluated_ = false;
        buf_.clear();
        pos_ = 0;
        // requests_ is already raised, so numbers count from 1. SETUP itself is acknowledged, and
        // the stall shows at the next IN or OUT.
        if (std::find(faults_.stall_requests.begin(), faults_.stall_requests.end(), requests_) !=
            faults_.stall_requests.end()) {
            stage_ = Stage::Stalled;
            return Reply::Ack;
        }
        // The counter moves only when the tests before it hold, so it counts device descriptor
        // requests alone. With fail_ddesc at 2 the first two stay silent and the third is
        // answered.
        if (setup_.type == 0x80 && setup_.request == kGetDescriptor && (setup_.value >> 8) == kDescDevice &&
            ++ddesc_requests_ <= faults_.fail_ddesc) {
            stage_ = Stage::Silent;
            return Reply::Ack;
        }
        if (setup_.in()) {
            const Answer a = request(setup_, buf_);
            if (a != Answer::Ok) {
                stage_ = a == Answer::Stall ? Stage::Stalled : Stage::Silent;
                return Reply::Ack;
            }
            if (buf_.size() > setup_.length) buf_.resize(setup_.length);
            // An IN request of length 0 goes straight to the status stage; marking it evaluated
            // keeps it from running twice.
            status_answer_ = Answer::Ok;
            status_evaluated_ = true;
            stage_ = setup_.length ? Stage::DataIn : Stage::StatusIn;
        } else {
            stage_ = setup_.length ? Stage::DataOut : Stage::StatusIn;
        }
        return Reply::Ack;
    }
    case Pid::In:
        switch (stage_) {
        case Stage::DataIn: {
            // With 8-byte packets an 18-byte descriptor goes out as 8, 8 and 2. Once all is sent n
            // is 0, and the empty packet ends an answer that filled its last packet.
            const size_t n = std::min(mps0, buf_.size() - pos_);
            std::memcpy(t.data, buf_.data() + pos_, n);
            t.len = n;
            t.toggle = ep0_toggle_;
            ep0_toggle_ = !ep0_toggle_;
            pos_ += n;
            return Reply::Ack;
        }
        case Stage::StatusIn:
            // The request runs once, on the first status IN. If its answer is silence, the host's
            // retries get the same answer without running it again.
            if (!status_evaluated_) {
                status_answer_ = request(setup_, buf_);
                status_evaluated_ = true;
            }
            if (status_answer_ == Answer::Stall) {
                stage_ = Stage::Stalled;
                return Reply::Stall;
            }
            if (status_answer_ == Answer::Silent) return Reply::Silent;
            t.len = 0;
            t.toggle = true;
            stage_ = Stage::Idle;
            if (setup_.type == 0x00 && setup_.request == kSetAddress) address_ = pending_address_;
            request_done(setup_);
            return Reply::Ack;
        case Stage::Silent: return Reply::Silent;
        default: return Reply::Stall;
        }
    case Pid::Out:
        switch (stage_) {
        // An OUT here is the host's status packet, and it ends the transfer even if part of the
        // answer was not read.
        case Stage::DataIn:
        case Stage::StatusOut:
            stage_ = Stage::Idle;
            request_done(setup_);
            return Reply::Ack;
        case Stage::DataOut:
            // Only the expected toggle is stored. A repeat is acknowledged and dropped, or its
            // bytes would be in the buffer twice.
            if (t.toggle == ep0_toggle_) {
                const size_t n = std::min<size_t>(t.len, setup_.length - buf_.size());
                buf_.insert(buf_.end(), t.data, t.data + n);
                ep0_toggle_ = !ep0_toggle_;
                // A short packet also ends the data stage, so the request may run with fewer bytes
                // than the setup announced.
                if (buf_.size() >= setup_.length || t.len < mps0) stage_ = Stage::StatusIn;
            }
            return Reply::Ack;
        case Stage::Silent: return Reply::Silent;
        default: return Reply::Stall;
        }
    }
    return Reply::Silent;
}

Reply Device::data(Transaction& t) {
    if (t.pid == Pid::Setup) return Reply::Silent;
    Endpoint* e = endpoint(static_cast<uint8_t>(t.ep | (t.pid == Pid::In ? 0x80 : 0)));
    if (!e) return Reply::Silent;
    // Isochronous transfers have no handshake, so toggle and halt are not looked at, and an IN
    // with nothing to send returns an empty packet.
    if (e->type == kIsochronous) {
        if (t.pid == Pid::In) {
            size_t len = 0;
            const Reply r = endpoint_in(*e, t.data, t.len, len);
            t.len = r == Reply::Ack ? len : 0;
            return Reply::Ack;
        }
        endpoint_out(*e, t.data, t.len);
        return Reply::Ack;
    }
    if (e->halted) return Reply::Stall;
    Reply r;
    if (t.pid == Pid::In) {
        size_t len = 0;
        r = endpoint_in(*e, t.data, t.len, len);
        // The toggle moves only when data went out, so after any other reply the next try carries
        // the same one.
        if (r == Reply::Ack) {
            t.len = len;
            t.toggle = e->toggle;
            e->toggle = !e->toggle;
        }
    } else {
        // A repeated packet (the host missed the handshake) is taken and dropped.
        if (t.toggle != e->toggle) return Reply::Ack;
        r = endpoint_out(*e, t.data, t.len);
        if (r == Reply::Ack) e->toggle = !e->toggle;
    }
    // A stall from the endpoint sticks: later transactions stall without reaching it until the
    // host clears the halt or the endpoint is set up afresh.
    if (r == Reply::Stall) e->halted = true;
    return r;
}

DownstreamPort::DownstreamPort(Clock& clock, Owner& owner, unsigned number)
    : clock_(clock), owner_(owner), number_(number) {
    reset_ev_.fn = reset_done_cb;
    reset_ev_.ctx = this;
    resume_ev_.fn = resume_done_cb;
    resume_ev_.ctx = this;
}

// The events point back at this object and must leave the clock before it goes. The device is not
// owned; it only loses its link, so its destructor will not call this port.
DownstreamPort::~DownstreamPort() {
    clock_.cancel(reset_ev_);
    clock_.cancel(resume_ev_);
    if (dev_) dev_->set_upstream(nullptr);
}

// Change bits add up, and the owner is told each time, even if the bit was already set.
void DownstreamPort::set_change(uint16_t bits) {
    change_ |= bits;
    owner_.port_changed(*this);
}

void DownstreamPort::connect_if_present() {
    // Safe to call from both plug and set_power: whichever completes the pair of device and power
    // makes the connection, and a second call does nothing.
    if (!dev_ || !(status_ & kPower) || (status_ & kConnection)) return;
    status_ |= kConnection | (dev_->speed() == Speed::Low ? kLowSpeed : 0);
    set_change(kCConnection);
}

void DownstreamPort::lose_connection() {
    // A reset or resume still under way must not report its completion after the connection is
    // gone.
    clock_.cancel(reset_ev_);
    clock_.cancel(resume_ev_);
    const bool was = status_ & kConnection;
    status_ &= ~(kConnection | kEnable | kSuspend | kReset | kLowSpeed);
    if (was) set_change(kCConnection);
}

void DownstreamPort::plug(Device* d) {
    if (dev_) unplug();
    dev_ = d;
    d->set_upstream(this);
    // The device is powered before the connection is announced, so the owner can act on it from
    // port_changed.
    if (status_ & kPower) d->power(true);
    connect_if_present();
}

void DownstreamPort::unplug() {
    if (!dev_) return;
    Device* d = dev_;
    // Both links are cut before the device loses power and the owner is told, so neither can reach
    // the other through this port any more.
    dev_ = nullptr;
    d->set_upstream(nullptr);
    d->power(false);
    lose_connection();
}

void DownstreamPort::set_power(bool on) {
    if (on == bool(status_ & kPower)) return;
    if (on) {
        status_ |= kPower;
        status_ &= ~kOverCurrent;
        if (dev_) dev_->power(true);
        connect_if_present();
    } else {
        // Cleared first, so that an owner told by lose_connection already sees the port unpowered.
        status_ &= ~kPower;
        lose_connection();
        if (dev_) dev_->power(false);
    }
}

// Clears the port without telling the owner. The device stays plugged in, and its connection is
// reported when set_power turns the port on again.
void DownstreamPort::power_cycle() {
    clock_.cancel(reset_ev_);
    clock_.cancel(resume_ev_);
    if (dev_) dev_->power(false);
    status_ = change_ = 0;
}

void DownstreamPort::start_reset() {
    if (!(status_ & kConnection)) return;
    status_ |= kReset;
    status_ &= ~(kEnable | kSuspend);
    clock_.cancel(resume_ev_);
    // The device forgets its address at the start of the reset, while the port is enabled only
    // when the timer ends. With reset_stuck_ set there is no timer and kReset stays on.
    if (dev_) dev_->bus_reset();
    if (!reset_stuck_) clock_.schedule(reset_ev_, clock_.now() + Clock::us_to_cycles(kResetUs));
}

void DownstreamPort::reset_done() {
    status_ &= ~kReset;
    if (status_ & kConnection) status_ |= kEnable;
    set_change(kCReset);
}

void DownstreamPort::enable() {
    if (status_ & kConnection) status_ |= kEnable;
}

// Reports no change bit, unlike port_error. A pending resume is dropped because the suspend it
// would end is already over.
void DownstreamPort::disable() {
    status_ &= ~(kEnable | kSuspend);
    clock_.cancel(resume_ev_);
    if (dev_) dev_->set_suspended(false);
}

void DownstreamPort::suspend() {
    if (!(status_ & kEnable) || (status_ & kSuspend)) return;
    status_ |= kSuspend;
    if (dev_) dev_->set_suspended(true);
}

void DownstreamPort::resume() {
    // A resume already under way keeps its end time, for instance when the host and the device
    // both ask for one.
    if ((status_ & kSuspend) && !resume_ev_.queued)
        clock_.schedule(resume_ev_, clock_.now() + Clock::us_to_cycles(kResumeUs));
}

void DownstreamPort::resume_done() {
    status_ &= ~kSuspend;
    if (dev_) dev_->set_suspended(false);
    set_change(kCSuspend);
}

void DownstreamPort::port_error() {
    // A port already disabled reports nothing, so repeated errors give one change.
    if (!(status_ & kEnable)) return;
    status_ &= ~(kEnable | kSuspend);
    set_change(kCEnable);
}

void DownstreamPort::over_current() {
    // Both bits are set before the power goes, so an owner told of the lost connection sees the
    // cause as well.
    status_ |= kOverCurrent;
    change_ |= kCOverCurrent;
    set_power(false);
    status_ |= kOverCurrent;
    // set_power tells the owner only if a connection was lost, so an empty or unpowered port needs
    // this call.
    owner_.port_changed(*this);
}

Device* DownstreamPort::reachable() const {
    // One comparison asks for power and enable set and for suspend and reset clear.
    if (!dev_ || (status_ & (kPower | kEnable | kSuspend | kReset)) != (kPower | kEnable)) return nullptr;
    return dev_;
}

void DownstreamPort::device_wakeup() {
    if (status_ & kSuspend) resume();
    // The owner hears of the wakeup even when the port itself was not suspended.
    owner_.port_wakeup(*this);
}

}  // namespace emu::usb
