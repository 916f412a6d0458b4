// A full-speed USB hub (class 9): the hub descriptor, hub-class requests,
// downstream ports with individual power switching and over-current
// reporting, and the status-change endpoint 0x81 (a bitmap: bit 0 the hub,
// bit n port n; NAK while nothing changed).  Port resets take 10 ms,
// resumes 20 ms.  Timed faults: a port error (the port disabled, enable
// change set) or an over-current (power cut; port 0 is the hub's own) at
// a virtual time.  Hubs nest to any depth: traffic for an address goes
// down through enabled ports.
#pragma once

#include <memory>
#include <vector>

#include "dev/usb/usb_device.h"

namespace emu::usb {

struct HubOptions {
    unsigned ports = 4;        // 1-15
    bool self_powered = true;  // else bus-powered, 100 mA
    uint16_t vid = 0x1209, pid = 0x0002;
    struct Event {
        uint64_t ms;
        unsigned port;  // over-current: 0 = the hub itself
    };
    std::vector<Event> port_errors, over_currents;
};

class Hub : public Device, public DownstreamPort::Owner {
public:
    static constexpr uint8_t kPwrOn2PwrGood = 10;  // 20 ms

    Hub(Clock& clock, const HubOptions& o, const DeviceFaults& faults);
    ~Hub() override;

    unsigned ports() const { return static_cast<unsigned>(ports_.size()); }
    DownstreamPort& port(unsigned n) { return *ports_[n - 1]; }  // 1-based
    std::vector<uint8_t> hub_descriptor() const;

    void power(bool on) override;
    void bus_reset() override;
    void set_suspended(bool s) override;
    Device* route(uint8_t addr) override;

    void port_changed(DownstreamPort&) override {}
    void port_wakeup(DownstreamPort&) override;

protected:
    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override;
    Reply endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) override;

private:
    static Descriptors descriptors(const HubOptions& o);
    void ports_off();

    HubOptions o_;
    std::vector<std::unique_ptr<DownstreamPort>> ports_;
    uint16_t hub_status_ = 0, hub_change_ = 0;
    std::vector<std::unique_ptr<Alarm>> alarms_;
};

}  // namespace emu::usb
