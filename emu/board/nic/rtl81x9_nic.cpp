// The RTL8139 and RTL8129 on a --nic port: the wire is the port's backend,
// the RTL8139's internal PHY registers reach the port's first PHY, the
// RTL8129's management pins the port's PHYs through the MDIO slave, and
// the EEPROM holds mac=.
#include <string>

#include "board/nic/nic_registry.h"
#include "board/nic/port_wire.h"
#include "dev/net/mii_phy.h"
#include "dev/net/rtl81x9.h"

namespace emu {

namespace {

// Builds both Realtek cards through one create function, whose rtl8129 flag picks the default
// product and the rows allowed. Keys become Rtl81x9::Options first; then the EEPROM words, wire
// and chip are made and plugged in. Two routes lead to the PHYs: phy_read and phy_write address
// the one found by the wire's constructor, while mdio drives the serial pins. The product= number
// is a row index, so reordering kProducts changes what existing command lines select.
struct Product {
    uint16_t vendor, device;
    bool rtl8129;
};

// The boards the driver knows, in its table's order.
constexpr Product kProducts[] = {
    {0x10ec, 0x8129, true},  {0x10ec, 0x8139, false}, {0x10ec, 0x8138, false}, {0x10ec, 0x8039, false},
    {0x10ec, 0x8100, false}, {0x1113, 0x1211, false}, {0x1500, 0x1360, false}, {0x4033, 0x1360, false},
    {0x11db, 0x1234, false}, {0x1186, 0x1300, false}, {0x126c, 0x1211, false},
};

class RtlPortWire : public PortWire<Rtl81x9Wire, Rtl81x9> {
public:
    RtlPortWire(Clock& clock, NetPort& port) : PortWire(&port), mii_(clock, port) {
        // Takes the lowest occupied address as the internal PHY. With PHYs at 3 and 7, internal_
        // becomes 3; with none it stays 32, one past the last address, and phy_read and phy_write
        // then leave the bus alone.
        for (unsigned a = 0; a < 32; ++a)
            if (mii_.bus->phy(a)) {
                internal_ = a;
                break;
            }
    }
    uint64_t send(const uint8_t* frame, size_t len, bool& carried) override { return port_send(frame, len, carried); }
    bool phy_read(unsigned reg, uint16_t& v) override { return internal_ < 32 && mii_.bus->read(internal_, reg, v); }
    void phy_write(unsigned reg, uint16_t v) override {
        if (internal_ < 32) mii_.bus->write(internal_, reg, v);
    }
    bool mdio(bool mdc, bool host_drives, bool data) override { return mii_.pins(mdc, host_drives, data); }
    void power_on() { mii_.power_on(); }

private:
    MdioLine mii_;
    unsigned internal_ = 32;
};

class Board : public Device {
public:
    void reset() override {
        wire->power_on();
        chip->reset();
    }
    std::unique_ptr<RtlPortWire> wire;
    std::unique_ptr<Rtl81x9> chip;
};

// Collects the NAME@N keys into the lists of o and passes over plain keys, which create reads
// itself. bad-header@2 appends 2 to o.bad_header. A bad number or a value after the key makes
// create give up the card.
bool fault_list(const DeviceSpec& args, Rtl81x9::Options& o, std::string& err) {
    for (const auto& [k, val] : args.args) {
        const size_t at = k.find('@');
        if (at == std::string::npos) continue;
        const std::string name = k.substr(0, at);
        uint64_t n = 0;
        if (!nic_fault_frame(k, n, err)) return false;
        if (!val.empty()) {
            err = k + " takes no value";
            return false;
        }
        if (name == "bad-header") o.bad_header.push_back(n);
        else if (name == "tx-underrun") o.tx_underrun.push_back(n);
        else if (name == "tx-abort") o.tx_abort.push_back(n);
    }
    return true;
}

std::unique_ptr<Device> create(DeviceContext& ctx, const DeviceSpec& args, NetPort& port, std::string& err,
                               bool rtl8129) {
    const NicSpec& spec = port.spec();
    Rtl81x9::Options o;
    uint64_t v;
    const uint64_t def = rtl8129 ? 0 : 1;
    // The range test comes before kProducts[v] is read, so the index stays inside the table. For
    // the RTL8139, product=5 gives vendor 0x1113 and device 0x1211, while 0 is refused because
    // that row is the RTL8129.
    if (!args.get_number("product", def, v) || v >= std::size(kProducts) || kProducts[v].rtl8129 != rtl8129) {
        err = rtl8129 ? "product must be 0 (the RTL8129)" : "product must be 1 to 10 (a row of the RTL8139 boards)";
        return nullptr;
    }
    o.vendor = kProducts[v].vendor;
    o.device = kProducts[v].device;
    o.rtl8129 = rtl8129;
    if (!nic_pci_ids_args(args, o.revision, o.subsys, err)) return nullptr;
    if (const std::string* bars = args.get("bars")) {
        if (*bars != "io" && *bars != "mem" && *bars != "io+mem") {
            err = "bars must be io, mem or io+mem";
            return nullptr;
        }
        // Each test excludes the opposite value, so io+mem turns both on, io gives only the I/O
        // BAR and mem only the memory BAR. Without the key the defaults in Options stand.
        o.io_bar = *bars != "mem";
        o.mem_bar = *bars != "io";
    }
    unsigned rom_bits = 6;
    if (const std::string* e = args.get("eeprom")) {
        if (*e != "93c46" && *e != "93c56") {
            err = "eeprom must be 93c46 or 93c56";
            return nullptr;
        }
        rom_bits = *e == "93c46" ? 6 : 8;
    }
    if (!args.get_number("underrun-below", 0, v) || v > 64) {
        err = "underrun-below must be 0 to 64 (units of 32 bytes)";
        return nullptr;
    }
    o.underrun_below = static_cast<unsigned>(v);
    if (!fault_list(args, o, err)) return nullptr;
    // The address width fixes the size: 6 bits reach 64 words, 8 bits reach 256. If the port holds
    // an image of the other size it is rebuilt from mac=; one of the right size is kept.
    const size_t words = rom_bits == 6 ? 64 : 256;
    std::vector<uint16_t>& rom = port.rom_words(0);
    if (rom.size() != words) rom = rtl81x9_default_rom(spec.mac.data(), words);
    auto board = std::make_unique<Board>();
    board->wire = std::make_unique<RtlPortWire>(ctx.clock, port);
    board->chip = std::make_unique<Rtl81x9>(ctx, o, rom, rom_bits, *board->wire);
    board->wire->set_chip(board->chip.get());
    // Comes after set_chip because the port can deliver frames once the wire is attached.
    if (!nic_plug_pci(ctx, port, *board->chip, *board->wire, err)) return nullptr;
    board->reset();
    return board;
}

// Both models share this list, so it names product for the RTL8129 too, but create accepts only 0
// there.
const char* const kKeys[] = {"product", "rev", "subsys", "bars", "eeprom", "underrun-below",
                             "bad-header@", "tx-underrun@", "tx-abort@", nullptr};

}  // namespace

const NicModel& rtl8139_nic_model() {
    static const NicModel m = {
        "rtl8139",
        "rtl8139 (Realtek RTL8139, PCI device 8 by default; the PHY registers\n"
        "inside the chip are the first phy= PHY's).  Keys: product=1..10\n"
        "(0x10ec/0x8139, 0x8138, 0x8039, 0x8100, 0x1113/0x1211, 0x1500/0x1360,\n"
        "0x4033/0x1360, 0x11db/0x1234, 0x1186/0x1300, 0x126c/0x1211), rev=N,\n"
        "subsys=N, bars=io|mem|io+mem, eeprom=93c46|93c56, bad-header@N (the\n"
        "Nth frame taken in), tx-underrun@N, tx-abort@N (the Nth frame taken\n"
        "up), underrun-below=T (frames past a threshold under T underrun)",
        kKeys,
        [](DeviceContext& ctx, const DeviceSpec& args, NetPort& port, std::string& err) {
            // A lambda without captures converts to the plain function pointer NicModel::create,
            // and the fixed last argument selects the chip.
            return create(ctx, args, port, err, false);
        },
    };
    return m;
}

const NicModel& rtl8129_nic_model() {
    static const NicModel m = {
        "rtl8129",
        "rtl8129 (Realtek RTL8129, 0x10ec/0x8129, PCI device 8 by default;\n"
        "the phy= PHYs on its management pins).  Keys as rtl8139's, product=0",
        kKeys,
        [](DeviceContext& ctx, const DeviceSpec& args, NetPort& port, std::string& err) {
            return create(ctx, args, port, err, true);
        },
    };
    return m;
}

}  // namespace emu
