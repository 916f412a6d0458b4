/*
 * Puts an EtherLink III chip model behind an ISA Plug-and-Play card. create_elink3_isa() picks a
 * row of the card table, turns the options into chip settings and an EEPROM, and hands the new
 * device to the Plug-and-Play bus and the network port. pnp_activate() then claims the I/O window
 * and takes the IRQ number. Guest accesses reach the chip through io_read() and io_write(), and
 * frames pass between chip and port through send() and net_receive(). The base, the IRQ and the
 * chip's last interrupt level are the state that activation and deactivation keep in step.
 */
#include "board/nic/elink3_isa.h"

#include <cstring>
#include <string>
#include <vector>

#include "board/nic/nic_registry.h"
#include "dev/chipset/isapnp_card.h"
#include "dev/net/elink3.h"
#include "dev/net/mii_phy.h"

namespace emu {

namespace {

// Media present by product: 0x0200 10BASE-T, 0x1000 10BASE2, 0x2000 10BASE5.
constexpr Elink3IsaCard kCards[] = {
    {"TCM5051", "TCM5051", nullptr, "3Com Fast EtherLink ISA", 0x0000, true, true},
    {"TCM5090", "TCM5090", nullptr, "3Com EtherLink III (TP)", 0x1200, false, false},
    {"TCM5091", "TCM5091", nullptr, "3Com EtherLink III", 0x3200, false, false},
    {"TCM5094", "TCM5094", nullptr, "3Com EtherLink III (Combo)", 0x3200, false, false},
    {"TCM5095", "TCM5095", nullptr, "3Com EtherLink III (TPO)", 0x0200, false, false},
    {"TCM5098", "TCM5098", nullptr, "3Com EtherLink III (TPC)", 0x1200, false, false},
    {"FAR0002", "FAR0002", nullptr, "EtherLink III compatible", 0x0200, false, false},
    // A card known only by its compatible id.
    {"PNP80F8", "SVK5090", "PNP80F8", "EtherLink III compatible", 0x3200, false, false},
};

constexpr uint16_t kIrqMask = 0x9ea8;  // 3, 5, 7, 9, 10, 11, 12, 15
// Distance from the card's base to its second window of 0x10 ports: base 0x300 puts it at 0x2300
// to 0x230f.
constexpr uint16_t kRomWindow = 0x2000;
constexpr uint16_t kRomBusy = 0x0200;

// Level interrupts on ISA are active low and shareable.
std::vector<uint8_t> resource_data(const Elink3IsaCard& c, bool level) {
    // The lengths must match what pnp_activate() claims, or the host would set aside fewer ports
    // than the card takes. A 0x20 window at 0x3e0 ends at 0x3ff.
    const uint8_t len = c.code4 ? 0x20 : 0x10;
    const uint16_t min = c.code4 ? 0x220 : 0x210;
    return pnp_nic_resource_data({c.ident, c.logical, c.compat, min, 0x3e0, len, kIrqMask, level});
}

class Elink3Isa : public Device, public IoDevice, public Elink3Wire, public NetReceiver, public IsaPnpFunction {
public:
    // The PHY objects are built in the body, after chip_, and for the code4 card alone, so
    // mii_pins() has to allow for a null mdio_.
    Elink3Isa(DeviceContext& ctx, const Elink3IsaCard& card, const Elink3::Options& o, NetPort& port)
        : ctx_(ctx), card_(card), port_(port), chip_(ctx.clock, *this, o, [this](bool l) { irq_changed(l); }) {
        if (card.code4) {
            bus_ = std::make_unique<MiiBus>(ctx.clock, port);
            mdio_ = std::make_unique<MdioSlave>(*bus_);
        } else {
            // Its own 10 Mb/s transceiver: the cable is the link.
            port.add_carrier_listener(carrier_changed, this);
        }
    }
    ~Elink3Isa() override {
        // The card leaves the bus first, so that no activation arrives while it gives up its
        // ports.
        ctx_.isapnp.remove_function(this);
        deactivate();
    }
    // Resets the chip and the link side; the ports and IRQ set by pnp_activate() are left as they
    // are.
    void reset() override {
        chip_.reset();
        if (bus_) {
            bus_->power_on();
            mdio_->reset();
        } else {
            port_.set_link(port_.carrier(), 10, false);
        }
    }

    void pnp_activate(unsigned, bool on, const uint8_t regs[256]) override {
        if (!on) {
            deactivate();
            return;
        }
        // Register 0x60 holds the high byte: 0x03 and 0x00 give base 0x300. Base 0 means no window
        // and is not claimed.
        const uint16_t base = static_cast<uint16_t>(regs[0x60] << 8 | regs[0x61]);
        const unsigned len = card_.code4 ? 0x20 : 0x10;
        // A window that collides with another device stays off the bus,
        // as two cards fighting over one port would.
        if (base != 0 && ctx_.isa_io.claim(base, len, this)) {
            base_ = base;
            // If the second window is taken, the card keeps its main one and rom_ is false, so
            // deactivate() does not release ports it never got.
            if (card_.code4 && !ctx_.isa_io.claim(base + kRomWindow, 0x10, this)) rom_ = false;
            else rom_ = card_.code4;
        }
        irq_ = regs[0x70] & 0xf;
        // The AT bus wires its IRQ 2 line to interrupt input 9.
        if (irq_ == 2) irq_ = 9;
        active_ = true;
        // The chip may have raised its interrupt while the card was inactive, when irq_changed()
        // could just record the level, so it is driven now.
        if (irq_) ctx_.pic.set_irq(irq_, level_);
    }

    uint32_t io_read(uint16_t port, unsigned size) override {
        if (size == 4) return io_read(port, 2) | io_read(static_cast<uint16_t>(port + 2), 2) << 16;
        const unsigned off = port - base_;
        if (off >= kRomWindow) {
            // Clearing bit 0 finds the 16-bit register behind a byte access. Registers here other
            // than 0x0a and 0x0c read as all ones.
            const unsigned reg = (off - kRomWindow) & ~1u;
            if (reg != 0x0a && reg != 0x0c) return size == 1 ? 0xff : 0xffff;
            uint32_t v = in_bank(0, [&] { return chip_.read(reg, 2); });
            if (reg == 0x0a) v = v & 0x8000 ? kRomBusy : 0;
            // An odd port takes the upper byte: a busy EEPROM reads 0x0200, so 0x200b gives 0x02
            // and 0x200a gives 0x00.
            return size == 1 ? (v >> (8 * (off & 1))) & 0xff : v;
        }
        // Offset 0x1a becomes register 0x0a of bank 1, whichever bank the guest has selected.
        if (off >= 0x10) return in_bank(1, [&] { return chip_.read(off - 0x10, size); });
        return chip_.read(off, size);
    }
    void io_write(uint16_t port, unsigned size, uint32_t v) override {
        if (size == 4) {
            io_write(port, 2, v & 0xffff);
            io_write(static_cast<uint16_t>(port + 2), 2, v >> 16);
            return;
        }
        const unsigned off = port - base_;
        if (off >= kRomWindow) {
            const unsigned reg = off - kRomWindow;
            // Writes elsewhere in this window are dropped. The lambda returns 0 because in_bank()
            // passes a value back.
            if (reg == 0x0a) in_bank(0, [&] { chip_.write(0x0a, size, v); return 0u; });
            return;
        }
        if (off >= 0x10) {
            in_bank(1, [&] { chip_.write(off - 0x10, size, v); return 0u; });
            return;
        }
        chip_.write(off, size, v);
    }

    void send(const uint8_t* f, size_t n) override { port_.send(f, n); }
    uint16_t mii_pins(uint16_t w) override {
        if (!mdio_) return w;
        // Bit 1 is the data line: the slave is given it as written, then the line's own state
        // replaces it. For w = 0x5 with the line high the result is 0x7.
        mdio_->set_pins(w & 0x1, w & 0x4, w & 0x2);
        return static_cast<uint16_t>((w & ~0x2u) | (mdio_->mdio() ? 0x2 : 0));
    }
    bool link_beat() override { return port_.carrier(); }
    void net_receive(const uint8_t* f, size_t n, uint32_t flags) override { chip_.receive(f, n, flags); }

private:
    // The chip's banked window as the card's unbanked ports reach it.
    template <class F>
    uint32_t in_bank(unsigned bank, F f) {
        // A bank is selected by writing 0x0800 with its number in the low bits to 0x0e. The old
        // bank is put back before the port access ends, so the guest's own selection survives.
        const unsigned was = chip_.bank();
        if (was != bank) chip_.write(0x0e, 2, 0x0800 | bank);
        const uint32_t v = f();
        if (was != bank) chip_.write(0x0e, 2, 0x0800 | was);
        return v;
    }
    static void carrier_changed(void* ctx, bool up) { static_cast<Elink3Isa*>(ctx)->port_.set_link(up, 10, false); }
    // The level is recorded even when the card is inactive; the interrupt line moves only when it
    // is active and has an IRQ.
    void irq_changed(bool level) {
        level_ = level;
        if (active_ && irq_) ctx_.pic.set_irq(irq_, level);
    }
    // Calling this twice does no harm, as the cleared fields leave the second call nothing to do.
    // The line is lowered before irq_ is cleared, because the number is needed for that.
    void deactivate() {
        if (base_) {
            (void)ctx_.isa_io.release(base_, this);
            if (rom_) (void)ctx_.isa_io.release(base_ + kRomWindow, this);
        }
        if (active_ && irq_) ctx_.pic.set_irq(irq_, false);
        base_ = 0;
        rom_ = false;
        irq_ = 0;
        active_ = false;
    }

    DeviceContext& ctx_;
    const Elink3IsaCard& card_;
    NetPort& port_;
    std::unique_ptr<MiiBus> bus_;
    std::unique_ptr<MdioSlave> mdio_;
    // Declared after the PHY objects it reaches through mii_pins(), so it is destroyed before
    // them.
    Elink3 chip_;
    // 0 while no window is claimed, which is also the case for an active card whose base collided.
    uint16_t base_ = 0;
    bool rom_ = false;
    unsigned irq_ = 0;
    bool active_ = false;
    bool level_ = false;
};

// Checks the options before building the card, so a bad one leaves nothing on the bus or the port.
std::unique_ptr<Device> create_elink3_isa(DeviceContext& ctx, const DeviceSpec& args, NetPort& port,
                                          std::string& err) {
    const std::string* id = args.get("id");
    const Elink3IsaCard* c = find_elink3_isa_card(id ? id->c_str() : "TCM5090");
    if (!c) {
        // The default id is in the table, so a failed lookup means id= was given and the pointer
        // is not null.
        err = "unknown id '" + *id + "' (";
        for (const Elink3IsaCard& q : kCards) err += std::string(&q == kCards ? "" : ", ") + q.id;
        err += ")";
        return nullptr;
    }
    bool level = c->level;
    if (const std::string* t = args.get("irq-type")) {
        if (*t != "edge" && *t != "level") {
            err = "irq-type=" + *t + ": edge or level";
            return nullptr;
        }
        level = *t == "level";
    }
    uint64_t xcvr = 0, serial = 0;
    if (!args.get_number("xcvr", 0, xcvr) || xcvr > 3 || xcvr == 2) {
        err = "xcvr= takes 0 (10baseT), 1 (10base5) or 3 (10base2)";
        return nullptr;
    }
    // Isolation tells cards apart by their identifiers, so the default follows the NIC's index:
    // index 0 gets serial 1.
    if (!args.get_number("serial", port.spec().index + 1, serial) || serial > 0xffffffffu) {
        err = "serial= takes a 32-bit number";
        return nullptr;
    }
    const NicSpec& spec = port.spec();
    Elink3::Options o;
    if (!elink3_parse_faults(args, o.faults, err)) return nullptr;
    o.config_control = c->config_control;
    if (c->code4) {
        // The 100 Mb/s part: 4-byte threshold units, 16 KB of word-wide
        // RAM split 5:3, and its media behind the PHY.
        o.dword_thresholds = true;
        o.internal_config = 0x0000'0009;
        o.media_options = 0x0040;
        o.rx_fifo = 10 * 1024;
        o.tx_fifo = 6 * 1024;
        // 100 Mb/s is 10 ns a bit, hence 80 ns a byte.
        o.ns_per_byte = 80;
    } else {
        o.dword_thresholds = false;
        o.internal_config = 0;  // 8 KB byte-wide, 5:3
        o.media_options = 0;
        o.rx_fifo = 5 * 1024;
        o.tx_fifo = 3 * 1024;
    }
    // Comes after the card's own units are set, because it overrides them.
    if (const std::string* units = args.get("txavail")) {
        if (*units != "bytes" && *units != "dwords") {
            err = "txavail must be bytes or dwords";
            return nullptr;
        }
        o.dword_thresholds = *units == "dwords";
    }
    for (int i = 0; i < 3; ++i) o.eeprom[i] = static_cast<uint16_t>(spec.mac[2 * i] << 8 | spec.mac[2 * i + 1]);
    o.eeprom[3] = c->code4 ? 0x5051 : 0x9050;
    o.eeprom[7] = 0x6d50;  // the manufacturer's code
    // The transceiver code goes into the top two bits: 3 becomes 0xc000.
    o.eeprom[8] = static_cast<uint16_t>(xcvr << 14);
    auto card = std::make_unique<Elink3Isa>(ctx, *c, o, port);

    IsaPnp::CardInfo info;
    (void)compress_isapnp_id(c->logical, info.vendor_id);
    info.serial = static_cast<uint32_t>(serial);
    info.resource_data = resource_data(*c, level);
    info.function = card.get();
    ctx.isapnp.add_card(info);
    port.attach(ctx.clock, *card);
    card->reset();
    return card;
}

const char* const kKeys[] = {"id",          "irq-type",         "xcvr",        "serial",       "txavail",
                             "tx-underrun@", "tx-jabber@",       "tx-overrun@", "adapter-failure@",
                             "rx-overrun@",  "rx-status-overrun@", "rx-underrun@", nullptr};

}  // namespace

// The match is exact, case included. The result points into the static table, so a card can keep a
// reference to its row.
const Elink3IsaCard* find_elink3_isa_card(const char* id) {
    for (const Elink3IsaCard& c : kCards)
        if (std::strcmp(c.id, id) == 0) return &c;
    return nullptr;
}

const NicModel& elink3_isa_nic_model() {
    static const NicModel m = {
        "3c509",
        "3c509 (EtherLink III ISA Plug-and-Play cards: the window\n"
        "and IRQ appear when the host activates the card).  Keys:\n"
        "id=TCM5090 (default), TCM5051 (100 Mb/s, PHY behind the\n"
        "pins), TCM5091, TCM5094, TCM5095, TCM5098, FAR0002,\n"
        "PNP80F8 (compatible id only); irq-type=edge|level (the\n"
        "trigger the resource data names; TCM5051 level, others\n"
        "edge); xcvr=0|1|3 (the EEPROM's default transceiver:\n"
        "10baseT, 10base5, 10base2); serial=N (the card's serial\n"
        "number, default the NIC's + 1); txavail=bytes|dwords (the\n"
        "transmit-space threshold's units: dwords on TCM5051, bytes\n"
        "on the others); faults at the Nth frame: tx-underrun@N,\n"
        "tx-jabber@N, tx-overrun@N, adapter-failure@N,\n"
        "rx-overrun@N, rx-status-overrun@N, rx-underrun@N",
        kKeys,
        create_elink3_isa,
    };
    return m;
}

}  // namespace emu
