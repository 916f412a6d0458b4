// A card's wire on a --nic port: the chip model's frames go out through the
// port and the port's frames come back to the chip.  Each card derives its
// wire from PortWire with its chip's Wire interface and adds what else the
// chip reaches (PHYs, pins, ROM); MdioLine is the management side most of
// them share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/clock.h"
#include "dev/net/mii_phy.h"
#include "dev/net/net_backend.h"

namespace emu {

template <class Wire, class Chip>
class PortWire : public Wire, public NetReceiver {
public:
    // The chip is built after its wire, so frames that arrive before it
    // exists are dropped.
    void set_chip(Chip* c) { chip_ = c; }
    void net_receive(const uint8_t* frame, size_t len, uint32_t flags) override {
        if (chip_) chip_->receive(frame, len, flags);
    }

protected:
    explicit PortWire(NetPort* port) : port_(port) {}
    // The time the last bit leaves; `carried` false when no link took it.
    uint64_t port_send(const uint8_t* frame, size_t len, bool& carried) {
        const NetPort::TxResult r = port_->send(frame, len);
        carried = r.carried;
        return r.done;
    }

    NetPort* port_;
    Chip* chip_ = nullptr;
};

// The PHYs a chip manages and its MDC/MDIO pins to them, noted in the
// port's pin dump when it has one.
struct MdioLine {
    MdioLine(Clock& clock, NetPort* port, std::unique_ptr<MiiBus> b) : bus(std::move(b)), slave(*bus) {
        if (port && port->vcd()) slave.set_vcd(port->vcd(), &clock);
    }
    // The port's own PHYs.
    MdioLine(Clock& clock, NetPort& port) : MdioLine(clock, &port, std::make_unique<MiiBus>(clock, port)) {}
    // The data line after the host sets the pins.
    bool pins(bool mdc, bool host_drives, bool data) {
        slave.set_pins(mdc, host_drives, data);
        return slave.mdio();
    }
    void power_on() {
        bus->power_on();
        slave.reset();
    }

    std::unique_ptr<MiiBus> bus;
    MdioSlave slave;
};

}  // namespace emu
