// The 3c90x on a --nic port: its wire is the port's backend, its
// management pins reach the port's PHYs, its EEPROM lives in the port so
// that writes survive warm reboots.
#include <cstdio>

#include "board/nic/nic_registry.h"
#include "board/nic/port_wire.h"
#include "dev/net/mii_phy.h"
#include "dev/net/xl3c90x.h"

namespace emu {

namespace {

// Answers the chip's XlWire calls: frames and carrier go to the port, management pins to mii_. It
// must outlive the chip, which is built on a reference to it.
class XlPortWire : public PortWire<XlWire, Xl3c90x> {
public:
    // Without phy= the port's one PHY answers where the product has its
    // own: at address 24 on a part whose management reaches no other.
    XlPortWire(Clock& clock, NetPort& port, const XlProduct& product) : PortWire(&port), mii_(clock, port) {
        // An explicit phy= leaves the addresses alone. The empty() test comes before phys[0] is
        // read, so a port without PHYs is left as it is; otherwise only the first PHY moves.
        if (!port.spec().phys_given && (product.flags & 0x002) && !port.spec().phys.empty())
            mii_.bus->move(port.spec().phys[0].addr, 24);
    }
    uint64_t send(const uint8_t* f, size_t n) override { return port_->send(f, n).done; }
    // pins() takes host_drives before mdo, the reverse of this signature. Both are bool, so a swap
    // would compile without complaint.
    bool mdio(bool mdc, bool mdo, bool host_drives) override { return mii_.pins(mdc, host_drives, mdo); }
    bool carrier() override { return port_->carrier(); }
    void power_on() { mii_.power_on(); }

private:
    MdioLine mii_;
};

class XlBoard : public Device {
public:
    void reset() override { wire->power_on(); }
    // Declared before chip and so destroyed after it, since the chip refers to the wire.
    std::unique_ptr<XlPortWire> wire;
    std::unique_ptr<Xl3c90x> chip;
};

std::unique_ptr<Device> create_xl(DeviceContext& ctx, const DeviceSpec& args, NetPort& port, std::string& err) {
    const NicSpec& spec = port.spec();
    uint64_t v = 0;
    // The lookup sees only the low 16 bits, so the range test is needed too: 0x19200 would
    // otherwise pass as 0x9200.
    if (!args.get_number("product", 0x9200, v) || !find_xl_product(static_cast<uint16_t>(v)) || v > 0xffff) {
        err = "product must be one of the 3Com PCI products (";
        for (const XlProduct& p : xl_products()) {
            char b[8];
            std::snprintf(b, sizeof b, "0x%04x", p.device);
            err += std::string(&p == &xl_products()[0] ? "" : ", ") + b;
        }
        err += ")";
        return nullptr;
    }
    const XlProduct& product = *find_xl_product(static_cast<uint16_t>(v));
    Xl3c90x::Options o;
    if (!args.get_number("rev", 0, v) || v > 0xff) {
        err = "rev must be a byte";
        return nullptr;
    }
    o.revision = static_cast<uint8_t>(v);
    if (const std::string* pw = args.get("power")) {
        if (*pw != "d3" && *pw != "d0") {
            err = "power must be d0 or d3";
            return nullptr;
        }
        o.d3 = *pw == "d3";
    }
    // Fault keys carry their frame number after the '@': tx-underrun@3 gives the name tx-underrun,
    // and nic_fault_frame fills nth from the key. Keys without '@' are skipped here.
    for (const auto& [k, val] : args.args) {
        const size_t at = k.find('@');
        if (at == std::string::npos) continue;
        const std::string name = k.substr(0, at);
        Xl3c90x::Fault f;
        if (name == "tx-underrun") f.kind = Xl3c90x::Fault::TxUnderrun;
        else if (name == "jabber") f.kind = Xl3c90x::Fault::Jabber;
        else if (name == "adapter-failure") f.kind = Xl3c90x::Fault::AdapterFailure;
        else {
            err = "unknown fault '" + k + "'";
            return nullptr;
        }
        if (!nic_fault_frame(k, f.nth, err)) return nullptr;
        o.faults.push_back(f);
    }
    std::vector<uint16_t>& rom = port.rom_words(0);
    const std::vector<uint16_t> image = xl_default_eeprom(product, spec.mac.data());
    // rom refers to the port's own storage. Contents of the right length are kept, with whatever
    // the guest wrote; the default image goes in only when the sizes differ, as when rom is still
    // empty.
    if (rom.size() != image.size()) rom = image;
    auto board = std::make_unique<XlBoard>();
    // The wire comes first because the chip's constructor takes it; set_chip then closes the loop
    // before the board is plugged into PCI.
    board->wire = std::make_unique<XlPortWire>(ctx.clock, port, product);
    board->chip = std::make_unique<Xl3c90x>(ctx, product, o, rom, *board->wire);
    board->wire->set_chip(board->chip.get());
    if (!nic_plug_pci(ctx, port, *board->chip, *board->wire, err)) return nullptr;
    board->reset();
    return board;
}

const char* const kXlKeys[] = {"product", "rev", "power", "tx-underrun@", "jabber@", "adapter-failure@", nullptr};

}  // namespace

const NicModel& xl_nic_model() {
    static const NicModel m = {
        "3c90x",
        "3c90x (3Com EtherLink XL, PCI device 8 by default).\n"
        "Keys: product=N (PCI product: 0x9000, 0x9001, 0x9050,\n"
        "0x9051, 0x9004, 0x9005, 0x9006, 0x9055, 0x9056, 0x9058,\n"
        "0x905a, 0x9800, 0x9805, 0x9200 (default), 0x4500, 0x7646,\n"
        "0x5055, 0x6055, 0x6056, 0x9201, 0x9202; without phy= the PHY\n"
        "is at address 24 on 0x9055, else at 1), rev=N,\n"
        "power=d3 (found in D3), tx-underrun@N, jabber@N,\n"
        "adapter-failure@N (faults at the Nth downloaded frame)",
        kXlKeys,
        create_xl,
    };
    return m;
}

}  // namespace emu
