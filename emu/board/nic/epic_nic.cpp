// The EPIC/100 on a --nic port: its wire is the port's backend, its
// management engine reaches the port's PHYs, its EEPROM holds mac= and
// the board name.
#include "board/nic/nic_registry.h"
#include "board/nic/port_wire.h"
#include "dev/net/epic.h"
#include "dev/net/mii_phy.h"

namespace emu {

namespace {

// What the chip sees of the outside: frames go to the port through port_send(), PHY registers
// through the MII bus. The chip is attached later with set_chip(), since it needs this object for
// its own construction.
class EpicPortWire : public PortWire<EpicWire, Epic> {
public:
    EpicPortWire(Clock& clock, NetPort& port) : PortWire(&port), bus_(clock, port) {}
    uint64_t send(const uint8_t* frame, size_t len, bool& carried) override { return port_send(frame, len, carried); }
    bool phy_read(unsigned phy, unsigned reg, uint16_t& v) override { return bus_.read(phy, reg, v); }
    void phy_write(unsigned phy, unsigned reg, uint16_t v) override { bus_.write(phy, reg, v); }
    // The coaxial port has no link test: selected, it carries at 10 Mb/s
    // half duplex whatever the PHY says; released, the PHY owns the link.
    void bnc_selected(bool on) override {
        bus_.hold_port(on);
        if (on) {
            port_->set_loopback(false);
            port_->set_link(true, 10, false);
        }
    }
    // Not part of the chip's interface; EpicBoard::reset() calls it to bring up the PHYs.
    void power_on() { bus_.power_on(); }

private:
    MiiBus bus_;
};
// Owns the wire and the chip. The chip is declared second, so it is destroyed first, while the
// wire it was built on still exists.
class EpicBoard : public Device {
public:
    void reset() override { wire->power_on(); }
    std::unique_ptr<EpicPortWire> wire;
    std::unique_ptr<Epic> chip;
};

// The whole 32-bit value is compared, so the fibre board 0xa01610b8 does not count.
bool is_bnc_board(uint32_t subsys) { return subsys == 0xa01510b8 || subsys == 0xa02410b8; }

std::unique_ptr<Device> create_epic(DeviceContext& ctx, const DeviceSpec& args, NetPort& port, std::string& err) {
    const NicSpec& spec = port.spec();
    Epic::Options o;
    uint64_t v;
    if (!args.get_number("product", 5, v) || (v != 5 && v != 6)) {
        err = "product must be 5 (83c170) or 6 (83c175)";
        return nullptr;
    }
    o.device = static_cast<uint16_t>(v);
    o.revision = 0;
    if (!nic_pci_ids_args(args, o.revision, o.subsys, err)) return nullptr;
    // Has to follow the parsing of subsys=, from which it is derived.
    o.bnc = is_bnc_board(o.subsys);
    if (const std::string* bars = args.get("bars")) {
        if (*bars != "io" && *bars != "io+mem") {
            err = "bars must be io or io+mem";
            return nullptr;
        }
        o.mem_bar = *bars == "io+mem";
    }
    for (const auto& [k, val] : args.args) {
        const size_t at = k.find('@');
        if (at == std::string::npos) continue;
        const std::string name = k.substr(0, at);
        // Other names are passed over here, not refused.
        if (name != "target-abort" && name != "tx-underrun" && name != "collisions") continue;
        uint64_t n = 0;
        if (!nic_fault_frame(k, n, err)) return nullptr;
        if (name == "collisions") {
            // The value is parsed by placing it in a throwaway spec, which gives it the number
            // syntax of other options: collisions@5=3 yields the pair 5 and 3.
            DeviceSpec tmp;
            tmp.args.emplace_back("n", val);
            uint64_t c = 0;
            // Ethernet gives up a frame at its 16th failed attempt, so 15 is the most collisions
            // after which it can still go out.
            if (val.empty() || !tmp.get_number("n", 0, c) || c == 0 || c > 15) {
                err = k + ": the collisions (=K) must be 1 to 15";
                return nullptr;
            }
            o.collisions.emplace_back(n, static_cast<unsigned>(c));
            continue;
        }
        if (!val.empty()) {
            err = k + " takes no value";
            return nullptr;
        }
        (name == "target-abort" ? o.target_abort : o.tx_underrun).push_back(n);
    }
    std::vector<uint16_t>& rom = port.rom_words(0);
    // A ROM that already has 64 words is used as it is, and mac= is not written into it; any other
    // size is replaced by the default image.
    if (rom.size() != 64) rom = epic_default_rom(spec.mac.data(), o.device == 6 ? "SMC EtherPwr" : "SMC EPIC/100");
    auto board = std::make_unique<EpicBoard>();
    // The wire comes before the chip, which takes a reference to it; set_chip() then closes the
    // loop so that the port's side can reach the chip. All this is in place before the board is
    // plugged in.
    board->wire = std::make_unique<EpicPortWire>(ctx.clock, port);
    board->chip = std::make_unique<Epic>(ctx, o, rom, *board->wire);
    board->wire->set_chip(board->chip.get());
    if (!nic_plug_pci(ctx, port, *board->chip, *board->wire, err)) return nullptr;
    // Powers the PHYs once the port is connected; the chip itself is not reset by this call.
    board->reset();
    return board;
}

const char* const kEpicKeys[] = {"product", "rev", "subsys", "bars", "target-abort@", "tx-underrun@", "collisions@",
                                 nullptr};

}  // namespace

const NicModel& epic_nic_model() {
    static const NicModel m = {
        "epic",
        "epic (SMC 83c170/83c175 EPIC/100, PCI device 8 by default).\n"
        "Keys: product=5|6 (83c170, 83c175), rev=N, subsys=N\n"
        "(register 0x2c: 0xa01510b8 and 0xa02410b8 add a BNC port,\n"
        "0xa01610b8 a fibre PHY), bars=io|io+mem (the windows offered),\n"
        "target-abort@N (at the Nth frame moved), tx-underrun@N (the Nth\n"
        "frame taken up for sending), collisions@N=K (it goes out after K)",
        kEpicKeys,
        create_epic,
    };
    return m;
}

}  // namespace emu
