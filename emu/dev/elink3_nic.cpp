// The EtherLink III PCI parts on a --nic port: I/O BAR 0x10 onto the
// register window, the wire the port's backend, the management pins the
// port's PHYs, an EEPROM holding mac= (high byte first) and the product.
#include <cstring>

#include "board/nic_registry.h"
#include "dev/elink3.h"
#include "dev/mii_phy.h"
#include "dev/pci.h"

namespace emu {

namespace {

// The device number is used twice, as the PCI device ID and as EEPROM word 3, so a driver reads
// the same value from both.
struct Product {
    const char* name;
    uint16_t device;
    uint16_t media_options;
};
// Media options as each product straps them (0x40: behind an MII).
constexpr Product kProducts[] = {
    {"3c590", 0x5900, 0x0038},     {"3c595-tx", 0x5950, 0x000a},   {"3c595-t4", 0x5951, 0x0009},
    {"3c595-mii", 0x5952, 0x0040}, {"3c900-tpo", 0x9000, 0x0008}, {"3c900-combo", 0x9001, 0x0038},
};

// Stands between chip and port in both directions: the chip sends frames and asks for link state
// through the Elink3Wire methods, and the port delivers frames through net_receive.
class Elink3Pci : public Device, public PciFunction, public Elink3Wire, public NetReceiver {
public:
    // Members are built in declaration order, so bus_ must stay declared before mdio_, which is
    // constructed from it.
    Elink3Pci(DeviceContext& ctx, const Product& p, const Elink3::Options& o, NetPort& port)
        : PciFunction(ids(p)), port_(port), bus_(ctx.clock, port), mdio_(bus_),
          chip_(ctx.clock, *this, o, [this](bool l) { set_intx(l); }) {
        define_bar(0, BarKind::Io, 0x20);
    }
    void reset() override {
        PciFunction::reset();
        chip_.reset();
        bus_.power_on();
        mdio_.reset();
    }
    uint32_t bar_read(unsigned, uint32_t off, unsigned size) override {
        // The BAR spans 32 bytes but the chip answers only the first 16; the rest reads all ones,
        // 0xff for a byte and 0xffff for a word. Four bytes are handled apart because shifting a
        // 32-bit 1 by 32 is undefined.
        return off < 0x10 ? chip_.read(off, size) : (size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1);
    }
    void bar_write(unsigned, uint32_t off, unsigned size, uint32_t v) override {
        if (off < 0x10) chip_.write(off, size, v);
    }
    void send(const uint8_t* f, size_t n) override { port_.send(f, n); }
    uint16_t mii_pins(uint16_t w) override {
        // The pins are driven before the data line is sampled, so the result reflects this write.
        // Bit 1 returns the line and the others come back as written: 0x5 with the line high gives
        // 0x7.
        mdio_.set_pins(w & 0x1, w & 0x4, w & 0x2);
        return static_cast<uint16_t>((w & ~0x2u) | (mdio_.mdio() ? 0x2 : 0));
    }
    bool link_beat() override { return port_.carrier(); }
    void net_receive(const uint8_t* f, size_t n, uint32_t flags) override { chip_.receive(f, n, flags); }

private:
    // Static because it runs for the base class initialiser, before any member exists.
    static Ids ids(const Product& p) {
        Ids i;
        i.vendor = 0x10b7;
        i.device = p.device;
        i.class_code = 0x020000;
        i.int_pin = 1;
        return i;
    }
    NetPort& port_;
    MiiBus bus_;
    MdioSlave mdio_;
    Elink3 chip_;
};

std::unique_ptr<Device> create_elink3(DeviceContext& ctx, const DeviceSpec& args, NetPort& port, std::string& err) {
    const std::string* name = args.get("chip");
    const Product* p = nullptr;
    for (const Product& q : kProducts)
        if (std::strcmp(q.name, name ? name->c_str() : "3c590") == 0) p = &q;
    // The default name is in the table, so p can be null only when chip= was given, and name is
    // not null here.
    if (!p) {
        err = "unknown chip '" + *name + "' (";
        for (const Product& q : kProducts) err += std::string(&q == kProducts ? "" : ", ") + q.name;
        err += ")";
        return nullptr;
    }
    const NicSpec& spec = port.spec();
    Elink3::Options o;
    o.dword_thresholds = true;
    o.media_options = p->media_options;
    // 32 KB of word-wide RAM split 5:3 between receive and transmit.
    o.internal_config = 0x0000'000a;
    o.rx_fifo = 20 * 1024;
    o.tx_fifo = 12 * 1024;
    // A MAC of 00:11:22:33:44:55 gives the words 0x0011, 0x2233 and 0x4455.
    for (int i = 0; i < 3; ++i) o.eeprom[i] = static_cast<uint16_t>(spec.mac[2 * i] << 8 | spec.mac[2 * i + 1]);
    o.eeprom[3] = p->device;
    o.eeprom[7] = 0x6d50;  // the manufacturer's code
    auto f = std::make_unique<Elink3Pci>(ctx, *p, o, port);
    const unsigned dev = spec.pci_dev(8);
    // The slot is taken before the port is attached, so on failure the device is destroyed without
    // the port ever having been given it.
    if (!ctx.pci.add(dev, 0, f.get())) {
        err = "PCI device " + std::to_string(dev) + " is taken";
        return nullptr;
    }
    port.attach(ctx.clock, *f);
    f->reset();
    return f;
}

const char* const kElink3Keys[] = {"chip", nullptr};

}  // namespace

const NicModel& elink3_nic_model() {
    static const NicModel m = {
        "elink3",
        "elink3 (3Com EtherLink III PCI parts, programmed I/O, PCI\n"
        "device 8 by default).  Keys: chip=NAME: 3c590 (default),\n"
        "3c595-tx, 3c595-t4, 3c595-mii, 3c900-tpo, 3c900-combo",
        kElink3Keys,
        create_elink3,
    };
    return m;
}

}  // namespace emu
