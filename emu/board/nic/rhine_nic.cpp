// The VIA Rhine on a --nic port: its wire is the port's backend, its
// management pins reach the port's PHYs, its EEPROM holds mac= and lives in
// the port so that it outlasts warm reboots.
#include <algorithm>
#include <cstdio>

#include "board/nic/nic_registry.h"
#include "board/nic/port_wire.h"
#include "dev/net/mii_phy.h"
#include "dev/net/rhine.h"

namespace emu {

namespace {

// Builds a Rhine card from its keys and joins it to a port. create_rhine turns the keys into
// Rhine::Options, refusing bad ones before anything is built, then makes the wire and the chip on
// top of it, and plugs both in. Frames from the chip leave through RhinePortWire::send; frames
// from the port come back through net_receive, which needs set_chip to have run. RhineBoard owns
// both halves and restarts them together.
class RhinePortWire : public PortWire<RhineWire, Rhine> {
public:
    RhinePortWire(Clock& clock, NetPort& port) : PortWire(&port), mii_(clock, port) {}
    uint64_t send(const uint8_t* f, size_t n) override { return port_->send(f, n).done; }
    bool mdio(bool mdc, bool host_drives, bool data) override { return mii_.pins(mdc, host_drives, data); }
    bool link_up() override { return port_->link_up(); }
    void power_on() { mii_.power_on(); }

private:
    MdioLine mii_;
};

// The chip is built on *wire, so wire is declared first: members die in reverse order, and the
// chip goes while its wire still exists.
class RhineBoard : public Device {
public:
    void reset() override {
        wire->power_on();
        chip->reset();
    }
    std::unique_ptr<RhinePortWire> wire;
    std::unique_ptr<Rhine> chip;
};

constexpr uint16_t kProducts[] = {0x3043, 0x3065, 0x3106, 0x3053, 0x6100};

std::unique_ptr<Device> create_rhine(DeviceContext& ctx, const DeviceSpec& args, NetPort& port, std::string& err) {
    const NicSpec& spec = port.spec();
    Rhine::Options o;
    uint64_t v = 0;
    // The list is searched with the full 64-bit value, before the cast to 16 bits, so 0x13065 is
    // refused instead of passing as 0x3065.
    if (!args.get_number("product", 0x3065, v) ||
        std::find(std::begin(kProducts), std::end(kProducts), v) == std::end(kProducts)) {
        err = "product must be 0x3043, 0x3065, 0x3106, 0x3053 or 0x6100";
        return nullptr;
    }
    o.device = static_cast<uint16_t>(v);
    uint32_t subsys = 0;
    if (!nic_pci_ids_args(args, o.revision, subsys, err)) return nullptr;
    if (const std::string* pw = args.get("power")) {
        if (*pw != "d3" && *pw != "d0") {
            err = "power must be d0 or d3";
            return nullptr;
        }
        o.d3 = *pw == "d3";
    }
    if (const std::string* s = args.get("stuck-reset")) {
        if (!s->empty()) {
            err = "stuck-reset takes no value";
            return nullptr;
        }
        o.stuck_reset = true;
    }
    if (const std::string* ss = args.get("stuck-stop")) {
        // v still holds the product number here, so a bare stuck-stop needs it set to 1.
        // stuck-stop=3 overwrites it with 3; 0 and 1001 are refused.
        v = 1;
        if ((!ss->empty() && !args.get_number("stuck-stop", 1, v)) || v == 0 || v > 1000) {
            err = "stuck-stop must be 1 to 1000 (the stops that fail)";
            return nullptr;
        }
        o.stuck_stop = static_cast<unsigned>(v);
    }
    // tx-abort@3 splits into the name tx-abort and frame 3, and 3 joins o.tx_abort; the same name
    // with other numbers adds more frames to that list.
    for (const auto& [k, val] : args.args) {
        const size_t at = k.find('@');
        if (at == std::string::npos) continue;
        const std::string name = k.substr(0, at);
        std::vector<uint64_t>* list = name == "tx-abort"       ? &o.tx_abort
                                      : name == "tx-underflow" ? &o.tx_underflow
                                      : name == "rx-lost"      ? &o.rx_lost
                                                               : nullptr;
        if (!list) {
            err = "unknown fault '" + k + "'";
            return nullptr;
        }
        if (!val.empty()) {
            err = k + " takes no value";
            return nullptr;
        }
        uint64_t n = 0;
        if (!nic_fault_frame(k, n, err)) return nullptr;
        list->push_back(n);
    }
    std::vector<uint16_t>& rom = port.rom_words(0);
    // rom refers to the port's own words, so filling it here stores them there. An image that
    // already has 64 words is kept, changes included.
    if (rom.size() != 64) rom = rhine_default_rom(spec.mac.data());
    auto board = std::make_unique<RhineBoard>();
    board->wire = std::make_unique<RhinePortWire>(ctx.clock, port);
    board->chip = std::make_unique<Rhine>(ctx, o, rom, *board->wire);
    board->wire->set_chip(board->chip.get());
    // Plugging in attaches the wire as receiver, so the chip pointer is set first; frames arriving
    // before that would be dropped. When the slot is taken, returning destroys the half-built
    // board.
    if (!nic_plug_pci(ctx, port, *board->chip, *board->wire, err)) return nullptr;
    board->reset();
    return board;
}

const char* const kRhineKeys[] = {"product", "rev", "power", "stuck-reset", "stuck-stop", "tx-abort@",
                                  "tx-underflow@", "rx-lost@", nullptr};

}  // namespace

const NicModel& rhine_nic_model() {
    static const NicModel m = {
        "rhine",
        "rhine (VIA Rhine, PCI device 8 by default).\n"
        "Keys: product=N (0x3043, 0x3065 (default), 0x3106, 0x3053,\n"
        "0x6100), rev=N, power=d3 (found in D3), stuck-reset (resets\n"
        "end only when forced), stuck-stop[=N] (the first N stops on\n"
        "link loss fail), tx-abort@N, tx-underflow@N (at the Nth frame\n"
        "taken up), rx-lost@N (the Nth frame arriving is lost)",
        kRhineKeys,
        create_rhine,
    };
    return m;
}

}  // namespace emu
