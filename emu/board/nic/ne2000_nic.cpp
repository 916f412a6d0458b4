// The NE2000-compatible boards on a --nic port: on PCI (the Realtek 8029
// and the other clones' identifiers, I/O BAR 0x10 of 32 ports, INTA), or as
// ISA Plug-and-Play cards whose 32 ports and IRQ appear when the host
// activates them.  The board has its own 10 Mb/s transceiver: the cable is
// the link.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/nic/nic_registry.h"
#include "board/nic/port_wire.h"
#include "dev/chipset/isapnp_card.h"
#include "dev/net/ne2000.h"
#include "dev/pci.h"

namespace emu {

namespace {

// Puts an NE2000-type chip on either PCI or the ISA Plug-and-Play bus, with the same port wiring
// for both. create_ne2000 turns the keys into chip options, picks a table row for the bus, builds
// NePci or NeIsa, attaches its NePort to the port and resets it. NePort carries frames and
// remembers the duplex mode, so that cable changes and duplex changes both report a full link
// state. The bus classes translate port accesses into chip offsets and pass the chip's interrupt
// level on.
struct PciProduct {
    uint16_t vendor, device;
};
// product= is compared with the device ID alone, so those must stay distinct; the vendor comes
// from the row. Vendor 0x10ec also selects the Rtl8029 chip variant.
constexpr PciProduct kPciProducts[] = {
    {0x10ec, 0x8029}, {0x1050, 0x0940}, {0x1050, 0x5a5a}, {0x1106, 0x0926}, {0x10bd, 0x0e34},
    {0x4a14, 0x5000}, {0x11f6, 0x1401}, {0x8c4a, 0x1980}, {0x8e2e, 0x3000},
};

// Ties a board= name to a chip variant and its Plug-and-Play identity. The logical id serves
// twice: in the resource data and, compressed, as the card's vendor id.
struct IsaBoard {
    const char* name;
    Ne2000Chip::Board board;
    const char* logical;
    const char* compat;  // or nullptr
    const char* ident;
};
// The Realtek card is known to the host by its compatible id alone.
constexpr IsaBoard kIsaBoards[] = {
    {"ne2000", Ne2000Chip::Board::Ne2000, "@@@1980", nullptr, "NE2000 compatible"},
    {"ne1000", Ne2000Chip::Board::Ne1000, "@@@1980", nullptr, "NE1000 compatible"},
    {"rtl8019", Ne2000Chip::Board::Rtl8019, "RTL8019", "PNP80D6", "Realtek RTL8019"},
};

// Bit n stands for IRQ n: the low byte 0xa8 gives 3, 5 and 7.
constexpr uint16_t kIrqMask = 0x9ea8;  // 3, 5, 7, 9, 10, 11, 12, 15

class NePort : public PortWire<Ne2000Wire, Ne2000Chip> {
public:
    explicit NePort(NetPort& port) : PortWire(&port) { port.add_carrier_listener(carrier_changed, this); }
    uint64_t send(const uint8_t* f, size_t n) override { return port_->send(f, n).done; }
    bool carrier() override { return port_->carrier(); }
    // The mode is stored as well as reported, because a later carrier change has to repeat it to
    // the port.
    void duplex_changed(bool fdx) override {
        fdx_ = fdx;
        port_->set_link(port_->carrier(), 10, fdx_);
    }
    // Has to follow the chip's reset, as in both reset methods here, because it reads the duplex
    // mode the chip came up with. With no chip set it takes half duplex.
    void power_on() {
        fdx_ = chip_ && chip_->full_duplex();
        port_->set_link(port_->carrier(), 10, fdx_);
    }

private:
    // Reports the stored duplex mode, so a cable pulled and plugged back does not turn a
    // full-duplex link into a half-duplex one.
    static void carrier_changed(void* ctx, bool up) {
        auto* p = static_cast<NePort*>(ctx);
        p->port_->set_link(up, 10, p->fdx_);
    }
    bool fdx_ = false;
};

// The PCI form. The chip's interrupt callback drives INTA directly, and BAR 0 covers the 32 ports,
// so offsets reach the chip unchanged.
class NePci : public Device, public PciFunction {
public:
    NePci(DeviceContext& ctx, const PciProduct& p, const Ne2000Chip::Options& o, NetPort& port)
        : PciFunction(ids(p)), wire_(port), chip_(ctx.clock, wire_, o, [this](bool l) { set_intx(l); }) {
        wire_.set_chip(&chip_);
        define_bar(0, BarKind::Io, 0x20);
    }
    void reset() override {
        PciFunction::reset();
        chip_.reset();
        wire_.power_on();
    }
    uint32_t bar_read(unsigned, uint32_t off, unsigned size) override { return chip_.read(off, size); }
    void bar_write(unsigned, uint32_t off, unsigned size, uint32_t v) override { chip_.write(off, size, v); }
    NePort& wire() { return wire_; }

private:
    // Static because it runs to build the PciFunction base, before this object's members exist.
    // Class 0x020000 is an Ethernet controller, and pin 1 is INTA.
    static Ids ids(const PciProduct& p) {
        Ids i;
        i.vendor = p.vendor;
        i.device = p.device;
        i.class_code = 0x020000;
        i.int_pin = 1;
        return i;
    }
    // Declared before chip_ so that it is constructed first and destroyed last; the chip is built
    // on it.
    NePort wire_;
    Ne2000Chip chip_;
};

// 32 ports from 0x300 (clear of the game port at 0x201).
std::vector<uint8_t> resource_data(const IsaBoard& b, bool level) {
    return pnp_nic_resource_data({b.ident, b.logical, b.compat, 0x300, 0x360, 0x20, kIrqMask, level});
}

// The ISA form. Its ports and IRQ exist between pnp_activate and deactivate, but the chip runs
// regardless, so level_ follows the chip's interrupt even while the card is off the bus.
class NeIsa : public Device, public IoDevice, public IsaPnpFunction {
public:
    NeIsa(DeviceContext& ctx, const Ne2000Chip::Options& o, NetPort& port)
        : ctx_(ctx), wire_(port), chip_(ctx.clock, wire_, o, [this](bool l) { irq_changed(l); }) {
        wire_.set_chip(&chip_);
    }
    ~NeIsa() override {
        // The bus holds a raw pointer to this object and must drop it before the object ends.
        ctx_.isapnp.remove_function(this);
        deactivate();
    }
    void reset() override {
        chip_.reset();
        wire_.power_on();
    }
    void pnp_activate(unsigned, bool on, const uint8_t regs[256]) override {
        if (!on) {
            deactivate();
            return;
        }
        const uint16_t base = static_cast<uint16_t>(regs[0x60] << 8 | regs[0x61]);
        // If the range is taken, base_ is not set, so deactivate will not release ports this card
        // does not own. The IRQ is set up all the same.
        if (base != 0 && ctx_.isa_io.claim(base, 0x20, this)) base_ = base;
        irq_ = regs[0x70] & 0xf;
        // IRQ 2 on an AT-style bus is the IRQ 9 line.
        if (irq_ == 2) irq_ = 9;
        active_ = true;
        // Hands over the level the chip reached while inactive; an interrupt raised earlier would
        // otherwise wait for the next change.
        if (irq_) ctx_.pic.set_irq(irq_, level_);
    }
    uint32_t io_read(uint16_t port, unsigned size) override {
        // A 32-bit read is made of two 16-bit ones at port and port + 2, with the second in the
        // high half.
        if (size == 4) return io_read(port, 2) | io_read(static_cast<uint16_t>(port + 2), 2) << 16;
        return chip_.read(port - base_, size);
    }
    void io_write(uint16_t port, unsigned size, uint32_t v) override {
        // Low half first: 0x44332211 goes out as 0x2211 at port, then 0x4433 at port + 2.
        if (size == 4) {
            io_write(port, 2, v & 0xffff);
            io_write(static_cast<uint16_t>(port + 2), 2, v >> 16);
            return;
        }
        chip_.write(port - base_, size, v);
    }
    NePort& wire() { return wire_; }

private:
    void irq_changed(bool level) {
        // Recorded before the test, so a change while inactive is not lost.
        level_ = level;
        if (active_ && irq_) ctx_.pic.set_irq(irq_, level);
    }
    void deactivate() {
        if (base_) (void)ctx_.isa_io.release(base_, this);
        // Lowered while irq_ still holds the number. level_ is left as it is, since it describes
        // the chip and not the line, and the next activation raises the line again if needed.
        if (active_ && irq_) ctx_.pic.set_irq(irq_, false);
        base_ = 0;
        irq_ = 0;
        active_ = false;
    }
    DeviceContext& ctx_;
    NePort wire_;
    Ne2000Chip chip_;
    uint16_t base_ = 0;
    unsigned irq_ = 0;
    bool active_ = false, level_ = false;
};

// Collects the NAME@N keys into the chip options. Repeated keys add up: collisions@3=16 and
// collisions@7=2 leave the pairs (3, 16) and (7, 2). On a bad key it sets err and returns false,
// with earlier faults already stored.
bool parse_faults(const DeviceSpec& args, Ne2000Chip::Options& o, std::string& err) {
    for (const auto& [k, val] : args.args) {
        const size_t at = k.find('@');
        // Keys without @ are ordinary options, read elsewhere.
        if (at == std::string::npos) continue;
        const std::string name = k.substr(0, at);
        uint64_t n = 0;
        if (!nic_fault_frame(k, n, err)) return false;
        if (name == "collisions") {
            DeviceSpec tmp;
            tmp.args.emplace_back("n", val);
            uint64_t c = 0;
            // K has no default, so an empty value is refused as well as 0 and anything above 16.
            if (val.empty() || !tmp.get_number("n", 0, c) || c == 0 || c > 16) {
                err = k + ": the collisions (=K) must be 1 to 16";
                return false;
            }
            o.collisions.emplace_back(n, static_cast<unsigned>(c));
        } else if (name == "rdma-stuck" || name == "bad-header") {
            if (!val.empty()) {
                err = k + " takes no value";
                return false;
            }
            (name == "rdma-stuck" ? o.rdma_stuck : o.bad_header).push_back(n);
        } else {
            // create_nic has already refused keys outside kKeys, so this catches a fault name
            // added there but not handled here.
            err = "unknown fault '" + k + "'";
            return false;
        }
    }
    return true;
}

// Without media= the options keep their own defaults. The 10baseT-FDX row differs from 10baseT
// just in config3.
bool parse_media(const DeviceSpec& args, Ne2000Chip::Options& o, std::string& err) {
    const std::string* m = args.get("media");
    if (!m) return true;
    static const struct {
        const char* name;
        uint8_t c2, c3;
    } kMedia[] = {{"auto", 0x00, 0x00}, {"10baseT", 0x40, 0x00}, {"10baseT-FDX", 0x40, 0x40}, {"10base2", 0x80, 0x00}};
    for (const auto& x : kMedia)
        if (*m == x.name) {
            o.config2 = x.c2;
            o.config3 = x.c3;
            return true;
        }
    err = "media must be auto, 10baseT, 10baseT-FDX or 10base2";
    return false;
}

std::unique_ptr<Device> create_ne2000(DeviceContext& ctx, const DeviceSpec& args, NetPort& port, std::string& err) {
    const NicSpec& spec = port.spec();
    Ne2000Chip::Options o;
    std::copy(spec.mac.begin(), spec.mac.end(), o.mac.begin());
    // Stops at the first failure, so err holds that message.
    if (!parse_faults(args, o, err) || !parse_media(args, o, err)) return nullptr;
    const std::string* bus = args.get("bus");
    if (bus && *bus != "pci" && *bus != "isapnp") {
        err = "bus must be pci or isapnp";
        return nullptr;
    }
    if (bus && *bus == "isapnp") {
        if (args.get("product")) {
            err = "product= is for the PCI boards";
            return nullptr;
        }
        const std::string* name = args.get("board");
        const IsaBoard* b = nullptr;
        // With no board= the first row matches, so the table's order sets the default. The break
        // matters: without it, each later row would match too and the last would win.
        for (const IsaBoard& q : kIsaBoards)
            if (!name || *name == q.name) {
                b = &q;
                break;
            }
        if (!b) {
            err = "board must be ne1000, ne2000 or rtl8019";
            return nullptr;
        }
        o.board = b->board;
        // Goes into the resource data alone; the card passes the chip's level to the interrupt
        // controller in the same way for both types.
        bool level = false;
        if (const std::string* t = args.get("irq-type")) {
            if (*t != "edge" && *t != "level") {
                err = "irq-type=" + *t + ": edge or level";
                return nullptr;
            }
            level = *t == "level";
        }
        uint64_t serial = 0;
        // Defaults to 1 for NIC 0, 2 for NIC 1 and so on, which keeps cards with the same vendor
        // id distinct during isolation.
        if (!args.get_number("serial", spec.index + 1, serial) || serial > 0xffffffffu) {
            err = "serial= takes a 32-bit number";
            return nullptr;
        }
        auto card = std::make_unique<NeIsa>(ctx, o, port);
        IsaPnp::CardInfo info;
        (void)compress_isapnp_id(b->logical, info.vendor_id);
        info.serial = static_cast<uint32_t>(serial);
        info.resource_data = resource_data(*b, level);
        info.function = card.get();
        ctx.isapnp.add_card(info);
        // The receiver is the card's NePort, not the card, so incoming frames skip the bus side.
        // The reset after it reports the link to the port.
        port.attach(ctx.clock, card->wire());
        card->reset();
        return card;
    }
    // Keys of the other bus are refused, as product= is above, so a mistaken one does not pass
    // unnoticed.
    if (args.get("board") || args.get("irq-type") || args.get("serial")) {
        err = "board=, irq-type= and serial= are for bus=isapnp";
        return nullptr;
    }
    uint64_t id = 0x8029;
    // A value that does not parse becomes 0, which matches no row, so it ends in the same error as
    // an unknown product.
    if (!args.get_number("product", 0x8029, id)) id = 0;
    const PciProduct* p = nullptr;
    for (const PciProduct& q : kPciProducts)
        if (q.device == id) p = &q;
    if (!p) {
        err = "unknown product (";
        for (const PciProduct& q : kPciProducts) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%04x", q.device);
            // The address comparison spots the first row, which gets no comma in front. Each entry
            // is six characters, well within hex.
            err += std::string(&q == kPciProducts ? "" : ", ") + hex;
        }
        err += ")";
        return nullptr;
    }
    o.board = p->vendor == 0x10ec ? Ne2000Chip::Board::Rtl8029 : Ne2000Chip::Board::Ne2000;
    auto f = std::make_unique<NePci>(ctx, *p, o, port);
    // Also attaches the wire to the port, so the reset below can report the link.
    if (!nic_plug_pci(ctx, port, *f, f->wire(), err)) return nullptr;
    f->reset();
    return f;
}

const char* const kKeys[] = {"bus", "product", "board", "irq-type", "serial", "media", "rdma-stuck@", "collisions@", "bad-header@",
                             nullptr};

}  // namespace

const NicModel& ne2000_nic_model() {
    static const NicModel m = {
        "ne2000",
        "ne2000 (NE2000-compatible boards, programmed I/O through\n"
        "remote DMA, own 10 Mb/s transceiver).  Keys: bus=pci\n"
        "(default; PCI device 8) with product=N the PCI product:\n"
        "0x8029 Realtek 8029 (default), 0x0940, 0x5a5a, 0x0926,\n"
        "0x0e34, 0x5000, 0x1401, 0x1980, 0x3000; bus=isapnp with\n"
        "board=ne2000 (default, 16 KB word-wide, @@@1980),\n"
        "ne1000 (8 KB byte-wide, @@@1980), rtl8019 (compatible\n"
        "id PNP80D6), irq-type=edge|level (default edge),\n"
        "serial=N; media=auto|10baseT|10baseT-FDX|10base2 (the\n"
        "Realtek parts' power-on port); faults: rdma-stuck@N (the\n"
        "Nth frame's remote write never completes), collisions@N=K\n"
        "(the Nth frame sent meets K collisions; 16 aborts it),\n"
        "bad-header@N (the Nth frame stored names a next page\n"
        "outside the ring)",
        kKeys,
        create_ne2000,
    };
    return m;
}

}  // namespace emu
