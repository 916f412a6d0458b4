// The EtherLink III PCI parts on a --nic port: I/O BAR 0x10 onto the
// register window, the wire the port's backend, the management pins the
// port's PHYs, an EEPROM holding mac= (high byte first) and the product.
#include <cstdio>
#include <cstring>

#include "board/nic/nic_registry.h"
#include "board/nic/port_wire.h"
#include "dev/net/elink3.h"
#include "dev/net/mii_phy.h"
#include "dev/pci.h"

namespace emu {

namespace {

// device serves three uses: the PCI device number, the product word in the EEPROM and the value a
// numeric product= is matched against.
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

// The PCI function and the chip's wire in one object. Guest accesses come in through bar_read()
// and bar_write(); the chip calls back through send(), mii_pins() and link_beat() to reach the
// port, and through set_intx() for its interrupt.
class Elink3Pci : public Device, public PciFunction, public PortWire<Elink3Wire, Elink3> {
public:
    // The PortWire base is constructed before elink_ exists, so the chip is handed to it in the
    // body.
    Elink3Pci(DeviceContext& ctx, const Product& p, const Elink3::Options& o, NetPort& port)
        : PciFunction(ids(p)), PortWire(&port), bus_(ctx.clock, port), mdio_(bus_),
          elink_(ctx.clock, *this, o, [this](bool l) { set_intx(l); }) {
        set_chip(&elink_);
        define_bar(0, BarKind::Io, 0x20);
    }
    void reset() override {
        PciFunction::reset();
        elink_.reset();
        bus_.power_on();
        mdio_.reset();
    }
    uint32_t bar_read(unsigned, uint32_t off, unsigned size) override {
        // The BAR spans 0x20 ports but the chip answers in the first 0x10. Beyond them a byte
        // reads 0xff and a word 0xffff; four bytes are a case of their own because shifting a
        // 32-bit value by 32 is undefined.
        return off < 0x10 ? elink_.read(off, size) : (size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1);
    }
    void bar_write(unsigned, uint32_t off, unsigned size, uint32_t v) override {
        // Writes past the chip's registers are dropped.
        if (off < 0x10) elink_.write(off, size, v);
    }
    void send(const uint8_t* f, size_t n) override { port_->send(f, n); }
    uint16_t mii_pins(uint16_t w) override {
        // Bit 1 of the result shows the data line as it stands after the pins are set, which is
        // how a PHY's answer gets back to the guest: 0x3 with the line low returns 0x1.
        mdio_.set_pins(w & 0x1, w & 0x4, w & 0x2);
        return static_cast<uint16_t>((w & ~0x2u) | (mdio_.mdio() ? 0x2 : 0));
    }
    bool link_beat() override { return port_->carrier(); }

private:
    // Static, since it runs for the base class before the members exist. The class code is that of
    // an Ethernet controller, and interrupt pin 1 is INTA.
    static Ids ids(const Product& p) {
        Ids i;
        i.vendor = 0x10b7;
        i.device = p.device;
        i.class_code = 0x020000;
        i.int_pin = 1;
        return i;
    }
    // The order matters: mdio_ is built on bus_, and elink_, whose callbacks use both, is built
    // last and destroyed first.
    MiiBus bus_;
    MdioSlave mdio_;
    Elink3 elink_;
};

// Splits a key such as tx-underrun@3 into the kind and frame number 3. An unknown name returns
// false with err untouched, which lets elink3_parse_faults() word that error. Use f only when the
// result is true, as its kind may be set before a later check fails.
bool parse_fault(const std::string& key, const std::string& value, Elink3::Fault& f, std::string& err) {
    static const struct {
        const char* name;
        Elink3::Fault::Kind kind;
    } kFaults[] = {
        {"tx-underrun", Elink3::Fault::TxUnderrun},   {"tx-jabber", Elink3::Fault::TxJabber},
        {"tx-overrun", Elink3::Fault::TxOverrun},     {"adapter-failure", Elink3::Fault::AdapterFailure},
        {"rx-overrun", Elink3::Fault::RxOverrun},     {"rx-status-overrun", Elink3::Fault::RxStatusOverrun},
        {"rx-underrun", Elink3::Fault::RxUnderrun},
    };
    const size_t at = key.find('@');
    const std::string name = key.substr(0, at);
    bool known = false;
    for (const auto& k : kFaults)
        if (name == k.name) {
            f.kind = k.kind;
            known = true;
        }
    if (!known) return false;
    uint64_t n = 0;
    if (!nic_fault_frame(key, n, err)) return false;
    if (!value.empty()) {
        err = key + " takes no value";
        return false;
    }
    f.nth = n;
    return true;
}

// product= names a part by its PCI product number or its name; chip= is
// the first spelling of the name.
const Product* find_product(const DeviceSpec& args, std::string& err) {
    // product= wins when both are given; with neither, the first row, 3c590, is used.
    const std::string* name = args.get("product");
    if (!name) name = args.get("chip");
    if (!name) return &kProducts[0];
    uint64_t id = 0;
    // product=0x9000 is compared with the device numbers, product=3c900-tpo with the names. A
    // chip= value is not tried as a number.
    const bool numeric = args.get("product") && args.get_number("product", 0, id);
    for (const Product& q : kProducts)
        if (numeric ? q.device == id : *name == q.name) return &q;
    err = "unknown product '" + *name + "' (";
    for (const Product& q : kProducts) {
        // Holds 0x, four digits and the terminator, 7 characters in all; a 16-bit number needs no
        // more.
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%04x", q.device);
        err += std::string(&q == kProducts ? "" : ", ") + hex + " " + q.name;
    }
    err += ")";
    return nullptr;
}

std::unique_ptr<Device> create_elink3(DeviceContext& ctx, const DeviceSpec& args, NetPort& port, std::string& err) {
    const Product* p = find_product(args, err);
    if (!p) return nullptr;
    const NicSpec& spec = port.spec();
    Elink3::Options o;
    o.dword_thresholds = true;
    if (const std::string* units = args.get("txavail")) {
        if (*units == "bytes") o.dword_thresholds = false;
        else if (*units != "dwords") {
            err = "txavail must be bytes or dwords";
            return nullptr;
        }
    }
    if (!elink3_parse_faults(args, o.faults, err)) return nullptr;
    o.media_options = p->media_options;
    // 32 KB of word-wide RAM split 5:3 between receive and transmit.
    o.internal_config = 0x0000'000a;
    // The two sizes add up to the 32 KB that internal_config describes, so they have to change
    // together with it.
    o.rx_fifo = 20 * 1024;
    o.tx_fifo = 12 * 1024;
    // The six address bytes fill words 0 to 2: 0x02 and 0x1f make 0x021f.
    for (int i = 0; i < 3; ++i) o.eeprom[i] = static_cast<uint16_t>(spec.mac[2 * i] << 8 | spec.mac[2 * i + 1]);
    o.eeprom[3] = p->device;
    o.eeprom[7] = 0x6d50;  // the manufacturer's code
    auto f = std::make_unique<Elink3Pci>(ctx, *p, o, port);
    // The object is passed twice, as the PCI function and as the port's wire. If plugging fails, f
    // destroys it on return.
    if (!nic_plug_pci(ctx, port, *f, *f, err)) return nullptr;
    f->reset();
    return f;
}

// Names ending in @ are followed by a frame number, and nullptr ends the list. A fault added to
// kFaults belongs here too.
const char* const kElink3Keys[] = {"product", "chip", "txavail", "tx-underrun@", "tx-jabber@", "tx-overrun@",
                                   "adapter-failure@", "rx-overrun@", "rx-status-overrun@", "rx-underrun@",
                                   nullptr};

// A macro because the compiler joins adjacent string literals, which it could not do with a named
// constant.
#define ELINK3_HELP_KEYS                                                        \
    "Keys: product=N (PCI product or name): 0x5900 3c590 (default),\n"         \
    "0x5950 3c595-tx, 0x5951 3c595-t4, 0x5952 3c595-mii, 0x9000\n"             \
    "3c900-tpo, 0x9001 3c900-combo; txavail=bytes|dwords (the\n"               \
    "transmit-space threshold's units, dwords by default);\n"                  \
    "tx-underrun@N, tx-jabber@N, tx-overrun@N, adapter-failure@N\n"            \
    "(at the Nth frame sent), rx-overrun@N, rx-status-overrun@N,\n"            \
    "rx-underrun@N (at the Nth frame the filter takes)"

}  // namespace

// Also serves the ISA cards. Keys without @ are ordinary options and are skipped. err must be
// empty on entry, or an unknown fault gets no message of its own; on failure, out may already hold
// the faults read before the bad one.
bool elink3_parse_faults(const DeviceSpec& args, std::vector<Elink3::Fault>& out, std::string& err) {
    for (const auto& [k, val] : args.args) {
        if (k.find('@') == std::string::npos) continue;
        Elink3::Fault f;
        if (!parse_fault(k, val, f, err)) {
            if (err.empty()) err = "unknown fault '" + k + "'";
            return false;
        }
        out.push_back(f);
    }
    return true;
}

const NicModel& elink3_3c59x_nic_model() {
    static const NicModel m = {
        "3c59x",
        "3c59x (3Com EtherLink III PCI parts, programmed I/O, PCI\n"
        "device 8 by default).  " ELINK3_HELP_KEYS,
        kElink3Keys,
        create_elink3,
    };
    return m;
}

// Shares its keys and create function with 3c59x, so both names build the same card from the same
// options.
const NicModel& elink3_nic_model() {
    static const NicModel m = {
        "elink3",
        "elink3 (the 3c59x model under its first name; chip=NAME\n"
        "as product=NAME)",
        kElink3Keys,
        create_elink3,
    };
    return m;
}

}  // namespace emu
