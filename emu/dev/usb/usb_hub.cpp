/*
 * Emulates a USB hub as a Device that owns a set of DownstreamPort objects. The host drives it
 * through class_request, which turns port features into calls on the ports, and learns of events
 * from the change bitmap in endpoint_in. Power, reset and suspend are carried on from the hub to
 * its ports, and route finds the device for an address by asking each reachable child, which may
 * be a hub itself. Alarms set up in the constructor inject port errors and over-currents.
 */
#include "dev/usb/usb_hub.h"

#include <algorithm>

namespace emu::usb {

namespace {

// Port feature selectors.
constexpr uint16_t kPortEnable = 1, kPortSuspend = 2, kPortReset = 4, kPortPower = 8, kCPortConnection = 16,
                   kCPortEnable = 17, kCPortSuspend = 18, kCPortOverCurrent = 19, kCPortReset = 20;
constexpr uint16_t kCHubLocalPower = 0, kCHubOverCurrent = 1;
// This is bit 1 in both hub_status_ and hub_change_, the same number as the selector
// kCHubOverCurrent.
constexpr uint16_t kHubOverCurrent = 0x2;

// One bit per port plus bit 0 for the hub, rounded up to bytes: 7 ports fit in one byte, 8 need
// two.
unsigned bitmap_bytes(unsigned ports) { return (ports + 1 + 7) / 8; }

}  // namespace

Descriptors Hub::descriptors(const HubOptions& o) {
    Descriptors d;
    const uint8_t mfr = d.add_string("Sorvik");
    const uint8_t prod = d.add_string("Emulated USB hub");
    d.device = {18, kDescDevice, 0x10, 0x01, 9, 0, 0, 64, uint8_t(o.vid), uint8_t(o.vid >> 8), uint8_t(o.pid),
                uint8_t(o.pid >> 8), 0x00, 0x01, mfr, prod, 0, 1};
    const uint8_t n = static_cast<uint8_t>(bitmap_bytes(o.ports));
    // The total length is 25 = 9 + 9 + 7 and must follow any change to the list. Both attribute
    // values announce remote wakeup; 50 means 100 mA, in units of 2 mA.
    d.configs.push_back({9, kDescConfig, 25, 0, 1, 1, 0, uint8_t(o.self_powered ? 0xe0 : 0xa0),
                         uint8_t(o.self_powered ? 0 : 50),
                         // interface 0: class 9, one endpoint
                         9, kDescInterface, 0, 0, 1, 9, 0, 0, 0,
                         // 0x81 interrupt IN, the status-change bitmap, every 255 ms at most
                         7, kDescEndpoint, 0x81, kInterrupt, n, 0, 255});
    return d;
}

Hub::Hub(Clock& clock, const HubOptions& o, const DeviceFaults& faults)
    : Device(clock, descriptors(o), faults), o_(o) {
    for (unsigned p = 1; p <= o.ports; ++p) ports_.push_back(std::make_unique<DownstreamPort>(clock, *this, p));
    for (const HubOptions::Event& e : o.port_errors) {
        // The port number is captured by value because e ends with the loop. It is checked when
        // the alarm fires, so an event for a port the hub lacks does nothing.
        auto a = std::make_unique<Alarm>(clock, [this, p = e.port] {
            if (p >= 1 && p <= ports()) port(p).port_error();
        });
        a->at(Clock::us_to_cycles(e.ms * 1000));
        alarms_.push_back(std::move(a));
    }
    for (const HubOptions::Event& e : o.over_currents) {
        auto a = std::make_unique<Alarm>(clock, [this, p = e.port] {
            // Port 0 means the hub itself: status and change are both set and every port loses
            // power. Ports cannot be powered again until the host clears the over-current.
            if (p == 0) {
                hub_status_ |= kHubOverCurrent;
                hub_change_ |= kHubOverCurrent;
                ports_off();
            } else if (p <= ports()) {
                port(p).over_current();
            }
        });
        a->at(Clock::us_to_cycles(e.ms * 1000));
        alarms_.push_back(std::move(a));
    }
}

Hub::~Hub() {
    // The callbacks hold this and use the ports, so the alarms go first, before anything is
    // unplugged.
    alarms_.clear();
    for (auto& p : ports_) p->unplug();
}

std::vector<uint8_t> Hub::hub_descriptor() const {
    const unsigned n = bitmap_bytes(ports());
    // 7 fixed bytes and two bitmaps: 9 bytes for 4 ports, 11 for 8.
    std::vector<uint8_t> d{uint8_t(7 + 2 * n), kDescHub, uint8_t(ports()),
                           0x09, 0x00,  // individual power switching and over-current reporting
                           kPwrOn2PwrGood, uint8_t(o_.self_powered ? 0 : 100)};
    d.insert(d.end(), n, 0x00);  // every port removable
    d.insert(d.end(), n, 0xff);  // port power control mask: all ones, as USB 1.1 asks
    return d;
}

void Hub::ports_off() {
    for (auto& p : ports_) p->set_power(false);
}

void Hub::power(bool on) {
    // A repeated call with the same state must not power-cycle the ports and cut off the devices
    // below.
    if (on == powered()) return;
    Device::power(on);
    for (auto& p : ports_) p->power_cycle();
    hub_status_ = hub_change_ = 0;
}

void Hub::bus_reset() {
    Device::bus_reset();
    for (auto& p : ports_) p->power_cycle();
    // Unlike a power change, a bus reset leaves hub_status_ alone, so a hub over-current still
    // blocks port power afterwards.
    hub_change_ = 0;
}

void Hub::set_suspended(bool s) {
    Device::set_suspended(s);
    for (auto& p : ports_)
        if (Device* d = p->reachable()) d->set_suspended(s);
}

Device* Hub::route(uint8_t addr) {
    // A hub without power or in suspend hides its whole subtree, itself included.
    if (!powered() || suspended()) return nullptr;
    if (addr == address()) return this;
    // Searches depth first and returns the first match. A child hub runs this same method on its
    // own ports, which is how nesting works.
    for (auto& p : ports_)
        if (Device* d = p->reachable())
            if (Device* r = d->route(addr)) return r;
    return nullptr;
}

void Hub::port_wakeup(DownstreamPort&) {
    // The wakeup needs passing upstream only while the hub itself sleeps.
    if (suspended()) signal_remote_wakeup();
}

// Sorted by request type: 0xa0 and 0x20 address the hub, 0xa3 and 0x23 a port given in the index.
// Whatever breaks out of the switch ends in the stall at the bottom.
Device::Answer Hub::class_request(const Setup& s, std::vector<uint8_t>& data) {
    auto port_ok = [&] { return s.index >= 1 && s.index <= ports(); };
    switch (s.type) {
    case 0xa0:
        if (s.request == 6 && (s.value >> 8) == kDescHub && (s.value & 0xff) == 0) {
            data = hub_descriptor();
            return Answer::Ok;
        }
        if (s.request == 0) {
            // Four bytes, status before change, each low byte first; the port status below has the
            // same layout.
            data = {uint8_t(hub_status_), uint8_t(hub_status_ >> 8), uint8_t(hub_change_), uint8_t(hub_change_ >> 8)};
            return Answer::Ok;
        }
        break;
    case 0x20:
        if (s.request == 1 && (s.value == kCHubLocalPower || s.value == kCHubOverCurrent)) {
            // The selector is also the bit number: 1 clears bit 1, mask 0x2.
            hub_change_ &= ~(1u << s.value);
            // Clearing the change also ends the condition itself, and from then on the ports can
            // be powered again.
            if (s.value == kCHubOverCurrent) hub_status_ &= ~kHubOverCurrent;
            return Answer::Ok;
        }
        break;
    case 0xa3:
        if (s.request == 0 && port_ok()) {
            const DownstreamPort& p = port(s.index);
            data = {uint8_t(p.status()), uint8_t(p.status() >> 8), uint8_t(p.change()), uint8_t(p.change() >> 8)};
            return Answer::Ok;
        }
        break;
    case 0x23: {
        // The index must be checked before port() is called, which subtracts 1 and does no check
        // of its own.
        if (!port_ok() || (s.request != 1 && s.request != 3)) break;
        DownstreamPort& p = port(s.index);
        if (s.request == 3) {
            switch (s.value) {
            case kPortEnable: p.enable(); return Answer::Ok;
            case kPortSuspend: p.suspend(); return Answer::Ok;
            case kPortReset: p.start_reset(); return Answer::Ok;
            case kPortPower:
                // During a hub over-current the request still succeeds, but the port stays off.
                if (!(hub_status_ & kHubOverCurrent)) p.set_power(true);
                return Answer::Ok;
            default: break;
            }
            break;
        }
        switch (s.value) {
        case kPortEnable: p.disable(); return Answer::Ok;
        case kPortSuspend: p.resume(); return Answer::Ok;
        case kPortPower: p.set_power(false); return Answer::Ok;
        case kCPortConnection: p.clear_change(DownstreamPort::kCConnection); return Answer::Ok;
        case kCPortEnable: p.clear_change(DownstreamPort::kCEnable); return Answer::Ok;
        case kCPortSuspend: p.clear_change(DownstreamPort::kCSuspend); return Answer::Ok;
        case kCPortOverCurrent: p.clear_change(DownstreamPort::kCOverCurrent); return Answer::Ok;
        case kCPortReset: p.clear_change(DownstreamPort::kCReset); return Answer::Ok;
        default: break;
        }
        break;
    }
    default: break;
    }
    return Answer::Stall;
}

Reply Hub::endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) {
    if (ep.address != 0x81) return Reply::Nak;
    const unsigned n = bitmap_bytes(ports());
    std::vector<uint8_t> map(n, 0);
    bool any = hub_change_ != 0;
    if (any) map[0] |= 1;
    for (unsigned p = 1; p <= ports(); ++p)
        if (port(p).change()) {
            // Port 3 sets bit 3 of byte 0, port 9 bit 1 of byte 1.
            map[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
            any = true;
        }
    if (!any) return Reply::Nak;
    // Sending the bitmap clears nothing; a change is reported at every poll until the host clears
    // it by request.
    std::copy(map.begin(), map.end(), buf);
    len = n;
    return Reply::Ack;
}

}  // namespace emu::usb
