// The tulip on a --nic port: its wire is the port's backend and cable, its
// MII pins reach the port's PHYs, its serial ROM is the file srom= names or
// one built from mac=.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "board/nic/nic_registry.h"
#include "board/nic/port_wire.h"
#include "dev/net/mii_phy.h"
#include "dev/net/tulip.h"
#include "dev/net/vcd_writer.h"

namespace emu {

namespace {

// One chip's view of the port (the first port of a board) or of nothing
// but its own PHYs (the further ports).
class TulipPortWire : public PortWire<TulipWire, Tulip> {
public:
    // `mii` false: the chip has no management interface, so it owns the
    // medium whatever phy= says.
    TulipPortWire(Clock& clock, NetPort* port, const NicSpec& spec, bool mii)
        : PortWire(port), clock_(clock), spec_(spec),
          mii_(clock, port,
               port && mii ? std::make_unique<MiiBus>(clock, *port) : std::make_unique<MiiBus>(clock, mii ? spec : NicSpec{})) {
        carrier_ev_.fn = carrier_poll;
        carrier_ev_.ctx = this;
    }
    ~TulipPortWire() override { clock_.cancel(carrier_ev_); }

    uint64_t send(const uint8_t* frame, size_t len, bool& carried) override {
        if (!port_) {
            carried = false;
            return clock_.now() + Clock::us_to_cycles(1) * len / 10;  // 100 Mb/s, nowhere
        }
        return port_send(frame, len, carried);
    }
    void mac_link(bool up, unsigned mbps, bool fdx) override {
        if (!port_ || has_phy()) return;  // the PHYs own the medium
        port_->set_link(up, mbps, fdx);
    }
    bool mdio(bool mdc, bool mdo, bool host_drives) override { return mii_.pins(mdc, host_drives, mdo); }
    uint16_t phy_read(unsigned phy, unsigned reg) override {
        uint16_t v = 0xffff;
        if (phy >= 32) phy = first_phy();
        if (phy < 32 && !mii_.bus->read(phy, reg, v)) v = 0xffff;
        return v;
    }
    void phy_write(unsigned phy, unsigned reg, uint16_t v) override {
        if (phy >= 32) phy = first_phy();
        if (phy < 32) mii_.bus->write(phy, reg, v);
    }
    Partner partner() override {
        Partner p;
        p.abilities = spec_.partner.ability & 0x3e0;
        p.negotiates = spec_.partner.aneg;
        p.link = port_ ? port_->carrier() : spec_.link_up;
        return p;
    }
    void rom_pins(bool cs, bool sk, bool di, bool dout) override {
        VcdWriter* v = port_ ? port_->vcd() : nullptr;
        if (!v) return;
        const uint64_t t = clock_.now();
        v->set(VcdWriter::kCs, cs, t);
        v->set(VcdWriter::kSk, sk, t);
        v->set(VcdWriter::kDi, di, t);
        v->set(VcdWriter::kDo, dout, t);
    }
    void power_on() {
        mii_.power_on();
        // Without a PHY the chip watches the cable itself; looking every
        // millisecond of virtual time keeps the board free of callbacks
        // from the port, which outlives it.
        if (port_ && !has_phy()) {
            carrier_ = port_->carrier();
            clock_.schedule(carrier_ev_, clock_.now() + Clock::us_to_cycles(kCarrierPollUs));
        }
    }

private:
    static constexpr uint64_t kCarrierPollUs = 1000;
    static void carrier_poll(void* p) {
        auto* w = static_cast<TulipPortWire*>(p);
        const bool c = w->port_->carrier();
        if (c != w->carrier_) {
            w->carrier_ = c;
            if (w->chip_) w->chip_->carrier_changed(c);
        }
        w->clock_.schedule(w->carrier_ev_, w->clock_.now() + Clock::us_to_cycles(kCarrierPollUs));
    }
    bool has_phy() const { return first_phy() < 32; }
    unsigned first_phy() const {
        for (unsigned a = 0; a < 32; ++a)
            if (mii_.bus->phy(a)) return a;
        return 32;
    }

    Clock& clock_;
    const NicSpec& spec_;
    MdioLine mii_;
    Clock::Event carrier_ev_{};
    bool carrier_ = true;
};

// The board: its chips, their wires and ROMs.
class TulipBoard : public Device {
public:
    void reset() override {
        // The bus resets the functions; the PHYs follow the board's reset.
        for (auto& w : wires) w->power_on();
    }
    std::vector<std::unique_ptr<TulipPortWire>> wires;
    std::vector<std::unique_ptr<Tulip>> chips;
};

bool parse_fault(const std::string& key, const std::string& value, Tulip::Fault& f, std::string& err) {
    const size_t at = key.find('@');
    const std::string name = key.substr(0, at);
    if (name == "tx-underrun") f.kind = Tulip::Fault::TxUnderrun;
    else if (name == "master-abort") f.kind = Tulip::Fault::MasterAbort;
    else if (name == "rx-bad-length") f.kind = Tulip::Fault::RxBadLength;
    else return false;
    uint64_t n = 0;
    if (!nic_fault_frame(key, n, err)) return false;
    f.nth = n;
    f.value = 0x3fff;
    if (f.kind == Tulip::Fault::RxBadLength && !value.empty()) {
        DeviceSpec tmp;
        tmp.args.emplace_back("n", value);
        uint64_t len = 0;
        if (!tmp.get_number("n", 0, len) || len > 0x3fff) {
            err = key + ": the length must be 0-16383";
            return false;
        }
        f.value = static_cast<uint32_t>(len);
    } else if (!value.empty()) {
        err = key + " takes no value";
        return false;
    }
    return true;
}

std::unique_ptr<Device> create_tulip(DeviceContext& ctx, const DeviceSpec& args, NetPort& port, std::string& err) {
    const NicSpec& spec = port.spec();
    const std::string* chip_name = args.get("chip");
    const TulipChipInfo* chip = find_tulip_chip(chip_name ? *chip_name : "21143");
    if (!chip) {
        err = "unknown chip '" + *chip_name + "' (";
        for (const TulipChipInfo& c : tulip_chips()) err += std::string(&c == &tulip_chips()[0] ? "" : ", ") + c.name;
        err += ")";
        return nullptr;
    }
    Tulip::Options o;
    uint64_t v;
    o.revision = chip->revision;
    if (!nic_pci_ids_args(args, o.revision, o.subsys, err)) return nullptr;
    if (!args.get_number("gpio", 0, v) || v > 0xff) {
        err = "gpio must be a byte (the board's GPIO inputs)";
        return nullptr;
    }
    o.gpio_inputs = static_cast<uint8_t>(v);
    uint64_t ports;
    if (!args.get_number("ports", 1, ports) || ports < 1 || ports > 4) {
        err = "ports must be 1-4";
        return nullptr;
    }
    o.sleep = args.get("sleep") != nullptr;
    o.nway_ms = spec.aneg_ms;
    for (const auto& [k, val] : args.args) {
        Tulip::Fault f;
        if (k.find('@') == std::string::npos) continue;
        if (!parse_fault(k, val, f, err)) {
            if (err.empty()) err = "unknown fault '" + k + "'";
            return nullptr;
        }
        o.faults.push_back(f);
    }
    const bool broken = args.get("srom-broken") != nullptr;
    const unsigned dev = spec.pci_dev(8);
    if (dev + ports > PciBus::kDevices) {
        err = "the ports do not fit on the bus from device " + std::to_string(dev);
        return nullptr;
    }

    // The ROM: a file's contents (its size gives the width) or the board's
    // own layout from mac=; one per chip, all the same on a shared board.
    std::vector<uint16_t> image;
    unsigned bits = 6;
    if (const std::string* path = args.get("srom")) {
        std::ifstream in(*path, std::ios::binary);
        if (!in) {
            err = "cannot read " + *path;
            return nullptr;
        }
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() == 128) bits = 6;
        else if (bytes.size() == 256 || bytes.size() == 512) bits = 8;
        else {
            err = *path + ": a serial ROM is 128 (93C46), 256 (93C56) or 512 (93C66) bytes, not " +
                  std::to_string(bytes.size());
            return nullptr;
        }
        image.resize(bytes.size() / 2);
        for (size_t w = 0; w < image.size(); ++w) image[w] = static_cast<uint16_t>(bytes[2 * w] | bytes[2 * w + 1] << 8);
    } else {
        bits = tulip_default_rom(*chip, spec.mac.data(), dev, static_cast<unsigned>(ports), image);
    }

    // The 21040, 21041, 82C115 and the Macronix parts past the MX98713A
    // reach the wire through their SIA only.
    const uint8_t code = tulip_chip_code(*chip, o.revision);
    const bool has_mii = !(code == tulip_chip::k21040 || code == tulip_chip::k21041 || code == tulip_chip::k82C115 ||
                           (code >= tulip_chip::kMX98715 && code <= tulip_chip::kMX98725));
    auto board = std::make_unique<TulipBoard>();
    for (unsigned i = 0; i < ports; ++i) {
        // The port keeps the words through warm reboots, guest writes too.
        std::vector<uint16_t>& rom = port.rom_words(i);
        if (rom.size() != image.size()) rom = image;
        Tulip::Options po = o;
        std::copy(spec.mac.begin(), spec.mac.end(), po.mac);
        po.mac[5] = static_cast<uint8_t>(po.mac[5] + i);
        // The further ports' pins are chosen so that all of them reach
        // the first port's interrupt line, as a board wires them.
        po.int_pin = static_cast<uint8_t>(((4 - i % 4) % 4) + 1);
        if (i > 0) po.faults.clear();
        auto wire = std::make_unique<TulipPortWire>(ctx.clock, i == 0 ? &port : nullptr, spec, has_mii);
        auto t = std::make_unique<Tulip>(ctx, *chip, po, rom, bits, broken, *wire);
        wire->set_chip(t.get());
        if (!ctx.pci.add(dev + i, 0, t.get())) {
            err = "PCI device " + std::to_string(dev + i) + " is taken";
            return nullptr;
        }
        if (i == 0) port.attach(ctx.clock, *wire);
        board->wires.push_back(std::move(wire));
        board->chips.push_back(std::move(t));
    }
    board->reset();
    return board;
}

const char* const kTulipKeys[] = {"chip", "rev", "subsys", "srom", "srom-broken", "ports", "gpio", "sleep",
                                  "tx-underrun@", "master-abort@", "rx-bad-length@", nullptr};

}  // namespace

const NicModel& tulip_nic_model() {
    static const NicModel m = {
        "tulip",
        "tulip (DEC 21x4x and clones, PCI device 8 by default).\n"
        "Keys: chip=NAME: 21040, 21041, 21140, 21140a, 21142,\n"
        "21143 (default), 82c168, 82c169, 82c115, mx98713,\n"
        "mx98713a, cp-mx98713, mx98715, mx98715a, mx98715aec,\n"
        "mx98725, 89c840f, cp-89c840f, dm9102, dm9102a, al981,\n"
        "an983, an985, an985-9511, an985-9513, an985-accton,\n"
        "an985-3com, ax88140, ax88141, rs7112; rev=N (PCI\n"
        "revision), subsys=N (register 0x2c: ID << 16 | vendor),\n"
        "srom=FILE (128, 256 or 512 bytes; else a ROM built from\n"
        "mac=), srom-broken (its data line stuck high), ports=N\n"
        "(1-4 chips at dev, dev+1, ... on one interrupt line),\n"
        "gpio=N (GPIO inputs), sleep (powers up asleep),\n"
        "tx-underrun@N, master-abort@N, rx-bad-length@N[=LEN]\n"
        "(faults at the Nth frame)",
        kTulipKeys,
        create_tulip,
    };
    return m;
}

}  // namespace emu
