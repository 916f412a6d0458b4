// The SiS 900/7016 and DP83815/DP83820 on a --nic port: the wire is the
// port's backend; the SiS 900 and a copper DP83820 reach the port's PHYs
// through the MDIO pins, the SiS 7016 through its access register, the
// DP83815 its internal PHY at address 0; a DP83820 on the ten-bit
// interface has no PHY and a gigabit link whenever the cable is in.
#include "board/nic/nic_registry.h"
#include "board/nic/port_wire.h"
#include "dev/net/mii_phy.h"
#include "dev/net/sip.h"

namespace emu {

namespace {

// Serves four chip families with one wire class and one create function; create_as fixes the
// family for each row of the model table. create checks the keys, gets the ROM words, builds the
// wire and then the chip on it, and plugs the chip in. The wire offers the chip its PHYs by
// register access or by pins. In ten-bit mode it handles the link itself: tbi_link answers the
// chip, and set_link tells the port 1000 Mb/s full duplex.
class SipPortWire : public PortWire<SipWire, Sip> {
public:
    // A ten-bit card gets a bus built from a default NicSpec instead of the port, so the port's
    // own PHYs are not on it.
    SipPortWire(Clock& clock, NetPort& port, Sip::Family fam, bool tbi)
        : PortWire(&port), tbi_(tbi),
          mii_(clock, &port, tbi ? std::make_unique<MiiBus>(clock, NicSpec{}) : std::make_unique<MiiBus>(clock, port)) {
        if (fam == Sip::Family::Dp83815) {
            // The internal PHY, at the lowest address: the one frames go through.
            mii_.bus->add(0, *find_phy_identity("dp83815"), port.spec().partner, port.spec().aneg_ms);
            // The PHY was added after the bus was built, so the cable's present state is handed
            // over here.
            mii_.bus->set_carrier(port.carrier());
        }
        if (tbi) port.add_carrier_listener(&SipPortWire::carrier, this);
    }
    uint64_t send(const uint8_t* frame, size_t len, bool& carried) override { return port_send(frame, len, carried); }
    bool phy_read(unsigned phy, unsigned reg, uint16_t& v) override { return mii_.bus->read(phy, reg, v); }
    void phy_write(unsigned phy, unsigned reg, uint16_t v) override { mii_.bus->write(phy, reg, v); }
    void mdio_pins(bool mdc, bool drives, bool data) override { mii_.slave.set_pins(mdc, drives, data); }
    bool mdio() const override { return mii_.slave.mdio(); }
    bool tbi_link() const override { return tbi_ && port_->carrier(); }
    // The time one bit takes, by speed class: 1 ns from 1000 Mb/s up, 10 ns from 100, and 100 ns
    // for anything slower, a reported speed of 0 included.
    uint64_t bit_ns() const override {
        const unsigned m = port_->speed_mbps();
        return m >= 1000 ? 1 : m >= 100 ? 10 : 100;
    }
    void power_on() {
        mii_.power_on();
        // In ten-bit mode no PHY sets the port's link, so the wire derives it from the cable state
        // at each power-on.
        if (tbi_) port_->set_link(port_->carrier(), 1000, true);
    }

private:
    static void carrier(void* ctx, bool up) {
        auto* w = static_cast<SipPortWire*>(ctx);
        w->port_->set_link(up, 1000, true);
    }
    bool tbi_;
    MdioLine mii_;
};

class SipBoard : public Device {
public:
    // Restarts the PHYs and, in ten-bit mode, the port's link; the chip itself is not touched
    // here.
    void reset() override { wire->power_on(); }
    std::unique_ptr<SipPortWire> wire;
    std::unique_ptr<Sip> chip;
};

// Runs the text after the @ through DeviceSpec::get_number, so it takes the same number forms as a
// key's value. For target-abort@5, at is 12 and n becomes 5; 0 is refused.
bool number_after_at(const std::string& k, size_t at, uint64_t& n) {
    DeviceSpec tmp;
    tmp.args.emplace_back("n", k.substr(at + 1));
    return tmp.get_number("n", 0, n) && n != 0;
}

std::unique_ptr<Device> create(Sip::Family fam, DeviceContext& ctx, const DeviceSpec& args, NetPort& port,
                               std::string& err) {
    const NicSpec& spec = port.spec();
    Sip::Options o;
    o.family = fam;
    // Runs before the key loop because no-grant tests o.revision: rev=0x91 counts whether it is
    // given before or after no-grant.
    if (!nic_pci_ids_args(args, o.revision, o.subsys, err)) return nullptr;
    for (int i = 0; i < 6; ++i) o.mac[i] = spec.mac[i];
    const bool gig = fam == Sip::Family::Dp83820;
    for (const auto& [k, val] : args.args) {
        if (k == "tbi" || k == "pci64") {
            if (!gig) {
                err = k + " is a DP83820 key";
                return nullptr;
            }
            (k == "tbi" ? o.tbi : o.pci64) = true;
        } else if (k == "no-grant") {
            if (fam != Sip::Family::Sis900 || o.revision != 0x91) {
                err = "no-grant needs a SiS 900 of rev=0x91";
                return nullptr;
            }
            o.no_grant = true;
        } else if (k == "underrun") {
            uint64_t n = 0;
            if (!args.get_number("underrun", 0, n) || n == 0 || n > 16384) {
                err = "underrun must be 1 to 16384 (bytes)";
                return nullptr;
            }
            o.underrun_below = static_cast<uint32_t>(n);
        } else if (k.rfind("target-abort@", 0) == 0) {
            uint64_t n = 0;
            if (!number_after_at(k, k.find('@'), n) || !val.empty()) {
                err = k + ": the frame number after @ must be 1 or more, with no value";
                return nullptr;
            }
            o.target_abort.push_back(n);
        }
    }
    // Checked after the loop, when tbi is known whatever the order of the keys. Only a PHY list
    // that was given and is not empty is refused; a default list passes and goes unused.
    if (o.tbi && spec.phys_given && !spec.phys.empty()) {
        err = "tbi has no PHY: leave phy= out";
        return nullptr;
    }
    std::vector<uint16_t>& rom = port.rom_words(0);
    if (rom.size() != 64) rom = sip_default_rom(fam, o.revision, spec.mac.data());
    auto board = std::make_unique<SipBoard>();
    board->wire = std::make_unique<SipPortWire>(ctx.clock, port, fam, o.tbi);
    board->chip = std::make_unique<Sip>(ctx, o, rom, *board->wire);
    board->wire->set_chip(board->chip.get());
    if (!nic_plug_pci(ctx, port, *board->chip, *board->wire, err)) return nullptr;
    board->reset();
    return board;
}

// NicModel::create has no family parameter, so each instantiation supplies one and can be stored
// in the table as a plain function pointer.
template <Sip::Family F>
std::unique_ptr<Device> create_as(DeviceContext& ctx, const DeviceSpec& args, NetPort& port, std::string& err) {
    return create(F, ctx, args, port, err);
}

// Shared by sis900 and sis7016, so no-grant is listed for both, but create refuses it on the 7016.
const char* const kSisKeys[] = {"rev", "subsys", "no-grant", "underrun", "target-abort@", nullptr};
const char* const kDp83815Keys[] = {"rev", "subsys", "underrun", "target-abort@", nullptr};
const char* const kDp83820Keys[] = {"rev", "subsys", "tbi", "pci64", "underrun", "target-abort@", nullptr};

}  // namespace

std::span<const NicModel> sip_nic_models() {
    static const NicModel m[] = {
        {"sis900",
         "sis900 (SiS 900 10/100, PCI device 8 by default), its PHYs on the\n"
         "MDIO pins.  Keys: rev=N (0x81-0x84, 0x90 keep the address in filter\n"
         "memory, 0x91 shares its EEPROM), subsys=N, no-grant (rev 0x91: the\n"
         "EEPROM is never granted), underrun=BYTES (frames longer than the\n"
         "drain threshold underrun while it is below BYTES), target-abort@N\n"
         "(at the Nth frame moved)",
         kSisKeys, create_as<Sip::Family::Sis900>},
        {"sis7016", "sis7016 (SiS 7016 10/100), its PHYs through register 0x1c; keys as sis900", kSisKeys,
         create_as<Sip::Family::Sis7016>},
        {"dp83815",
         "dp83815 (National DP83815 10/100) with its internal PHY at address 0.\n"
         "Keys: rev=N, subsys=N, underrun=BYTES, target-abort@N",
         kDp83815Keys, create_as<Sip::Family::Dp83815>},
        {"dp83820",
         "dp83820 (National DP83820 gigabit), a PHY on the MDIO pins or tbi (the\n"
         "ten-bit interface, no PHY).  Keys: rev=N, subsys=N, tbi, pci64 (a\n"
         "64-bit slot), underrun=BYTES, target-abort@N",
         kDp83820Keys, create_as<Sip::Family::Dp83820>},
    };
    return m;
}

// Relies on sis900 being row 0 of the table; a row put before it would change the model returned.
const NicModel& sip_nic_model() { return sip_nic_models()[0]; }

}  // namespace emu
