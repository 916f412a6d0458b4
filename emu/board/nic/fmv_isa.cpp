// The Fujitsu FMV-18x ISA boards (--nic fmv,model=...): an MB86965 behind a
// card on the Plug-and-Play bus, with board registers after the chip's 16
// ports:
//
//   0x10  board type in bits 0-2      0x11  revision in bits 0-3
//   0x13  interrupt control: the chip's interrupt reaches the ISA line
//         only while bit 0x80 is set
//   0x14-0x19  the station address (ID ROM)
//   0x1a  a set-up register the host clears
//
// The 32-port window and the IRQ exist on the ISA bus only while the host
// has the logical device active.  The board's own 10BASE-T transceiver:
// the cable is the link.
#include <cstring>
#include <string>
#include <vector>

#include "board/nic/nic_registry.h"
#include "dev/chipset/isapnp_card.h"
#include "dev/net/mb86960.h"

namespace emu {

namespace {

// Emulates the FMV boards as one device between an MB86965 chip, a --nic port and the ISA
// Plug-and-Play bus. create_fmv checks the keys, puts the card on the bus, attaches it to the port
// and resets it; the I/O window and IRQ come later, when the host's activation reaches
// pnp_activate. Port accesses that start below offset 0x10 go to the chip, the rest to the board
// registers. The interrupt line depends on the chip's level, the control register and activation,
// and drive_irq combines the three.
struct FmvBoard {
    const char* model;
    uint8_t type, revision;
    const char* ident;
};
// The 182, 182a and 184 share type 3, so a host has to read the revision at 0x11 as well to tell
// them apart: 0, 1 or 8.
constexpr FmvBoard kBoards[] = {
    {"181", 5, 0, "FUJITSU FMV-181"},  {"181a", 5, 1, "FUJITSU FMV-181A"}, {"182", 3, 0, "FUJITSU FMV-182"},
    {"182a", 3, 1, "FUJITSU FMV-182A"}, {"183", 4, 0, "FUJITSU FMV-183"},  {"184", 3, 8, "FUJITSU FMV-184"},
    // A board whose type register names no model.
    {"none", 7, 0, "FUJITSU FMV-18x"},
};

// Bit n stands for IRQ n: 0x38 gives 3, 4 and 5. IRQ 2 is absent because pnp_activate turns it
// into 9.
constexpr uint16_t kIrqMask = 0x9e38;  // 3, 4, 5, 9, 10, 11, 12, 15
constexpr unsigned kWindow = 0x20;

std::vector<uint8_t> resource_data(const char* ident, const char* logical) {
    // The null is the slot for a compatible id, which these boards lack; the final false asks for
    // an edge interrupt, not a level one.
    return pnp_nic_resource_data({ident, logical, nullptr, 0x220, 0x3e0, uint8_t(kWindow), kIrqMask, false});
}

class FmvIsa : public Device, public IoDevice, public Mb86960Wire, public NetReceiver, public IsaPnpFunction {
public:
    FmvIsa(DeviceContext& ctx, const FmvBoard& board, const Mb86960::Options& o, NetPort& port)
        : ctx_(ctx), board_(board), port_(port), chip_(ctx.clock, *this, o, [this](bool) { drive_irq(); }) {
        port.add_carrier_listener(carrier_changed, this);
    }
    ~FmvIsa() override {
        // The bus holds a raw pointer to this card from create_fmv, so it has to drop it before
        // the object goes. deactivate then gives back the ports and lowers a raised line.
        ctx_.isapnp.remove_function(this);
        deactivate();
    }
    void reset() override {
        chip_.reset();
        // Clearing the control register masks the chip, so the drive_irq below drops a line that
        // was high. The window and IRQ number survive a reset.
        irq_control_ = 0;
        setup_ = 0;
        drive_irq();
        port_.set_link(port_.carrier(), 10, false);
    }

    void pnp_activate(unsigned, bool on, const uint8_t regs[256]) override {
        if (!on) {
            deactivate();
            return;
        }
        const uint16_t base = static_cast<uint16_t>(regs[0x60] << 8 | regs[0x61]);
        // base_ is set only if the claim succeeds, because deactivate releases whatever base_
        // names. A refused window still leaves the card active, with its interrupt working.
        // Registers 0x02, 0x20 give base 0x220.
        if (base != 0 && ctx_.isa_io.claim(base, kWindow, this)) base_ = base;
        irq_ = regs[0x70] & 0xf;
        // On an AT-style ISA bus the old IRQ 2 pin is wired to IRQ 9, so both numbers mean the
        // same line.
        if (irq_ == 2) irq_ = 9;
        active_ = true;
        // The chip may already be asking for service; without this call the line would stay low
        // until the next change.
        drive_irq();
    }

    uint32_t io_read(uint16_t port, unsigned size) override {
        const unsigned off = port - base_;
        if (off < 0x10) return chip_.read(off, size);
        uint32_t v = 0;
        // Wide reads are put together from single registers, lowest offset in the low byte. On a
        // 181a just after reset, a 4-byte read at 0x10 gives type 5, revision 1, 0xff for the
        // unused 0x12 and 0 for 0x13: 0x00ff0105.
        for (unsigned i = 0; i < size; ++i) v |= uint32_t(board_read(off + i)) << (8 * i);
        return v;
    }
    void io_write(uint16_t port, unsigned size, uint32_t v) override {
        const unsigned off = port - base_;
        if (off < 0x10) {
            chip_.write(off, size, v);
            return;
        }
        for (unsigned i = 0; i < size; ++i) board_write(off + i, static_cast<uint8_t>(v >> (8 * i)));
    }

    // The port's result is dropped, so the chip learns nothing about how the frame fared.
    void send(const uint8_t* f, size_t n) override { (void)port_.send(f, n); }
    void net_receive(const uint8_t* f, size_t n, uint32_t flags) override { chip_.receive(f, n, flags); }

    Mb86960& chip() { return chip_; }

private:
    uint8_t board_read(unsigned off) {
        switch (off) {
            case 0x10: return board_.type;
            case 0x11: return board_.revision;
            case 0x13: return irq_control_;
            case 0x14: case 0x15: case 0x16: case 0x17: case 0x18: case 0x19:
                return port_.spec().mac[off - 0x14];
            case 0x1a: return setup_;
            default: return 0xff;
        }
    }
    void board_write(unsigned off, uint8_t v) {
        if (off == 0x13) {
            // Just the gate bit is kept: writing 0xff reads back as 0x80. drive_irq follows at
            // once, so an interrupt already pending in the chip shows up when the gate opens and
            // vanishes when it closes.
            irq_control_ = v & 0x80;
            drive_irq();
        } else if (off == 0x1a) {
            setup_ = v;
        }
    }
    // Static because the port calls back through a plain function and a context pointer. The link
    // is reported as 10 Mb/s half duplex, as in reset.
    static void carrier_changed(void* ctx, bool up) { static_cast<FmvIsa*>(ctx)->port_.set_link(up, 10, false); }
    void drive_irq() {
        const bool level = chip_.irq_level() && (irq_control_ & 0x80);
        // Calls the interrupt controller on changes alone. While the card is inactive or has IRQ
        // 0, line_ is left alone, so it keeps meaning the level last given to the controller.
        if (active_ && irq_ && level != line_) {
            line_ = level;
            ctx_.pic.set_irq(irq_, level);
        }
    }
    void deactivate() {
        if (base_) (void)ctx_.isa_io.release(base_, this);
        // The line has to drop before irq_ is cleared, or the number needed to lower it would be
        // lost.
        if (active_ && irq_ && line_) ctx_.pic.set_irq(irq_, false);
        base_ = 0;
        irq_ = 0;
        active_ = false;
        line_ = false;
    }

    DeviceContext& ctx_;
    const FmvBoard& board_;
    NetPort& port_;
    Mb86960 chip_;
    uint8_t irq_control_ = 0, setup_ = 0;
    uint16_t base_ = 0;
    unsigned irq_ = 0;
    bool active_ = false;
    bool line_ = false;
};

std::unique_ptr<Device> create_fmv(DeviceContext& ctx, const DeviceSpec& args, NetPort& port, std::string& err) {
    const std::string* model = args.get("model");
    const FmvBoard* board = nullptr;
    // With no model= key the 181 row matches, so board can stay null only if a model was named;
    // the error text below relies on that when it dereferences model.
    for (const FmvBoard& b : kBoards)
        if (model ? *model == b.model : std::strcmp(b.model, "181") == 0) board = &b;
    if (!board) {
        err = "model=" + *model + ": 181, 181a, 182, 182a, 183, 184 or none";
        return nullptr;
    }
    const std::string* id = args.get("id");
    const std::string logical = id ? *id : "FUJ01C1";
    if (logical != "FUJ01C1" && logical != "FUJ01D1") {
        err = "id=" + logical + ": FUJ01C1 or FUJ01D1";
        return nullptr;
    }
    uint64_t serial = 0;
    // NIC 0 gets serial 1, NIC 1 gets 2. Plug-and-Play isolation tells cards apart by vendor id
    // and serial together, so two cards with the same id need different serials.
    if (!args.get_number("serial", port.spec().index + 1, serial) || serial > 0xffffffffu) {
        err = "serial= takes a 32-bit number";
        return nullptr;
    }
    Mb86960::Options o;
    if (!mb86960_parse_faults(args, o.faults, err)) return nullptr;
    auto card = std::make_unique<FmvIsa>(ctx, *board, o, port);

    IsaPnp::CardInfo info;
    (void)compress_isapnp_id(logical.c_str(), info.vendor_id);
    info.serial = static_cast<uint32_t>(serial);
    info.resource_data = resource_data(board->ident, logical.c_str());
    info.function = card.get();
    ctx.isapnp.add_card(info);
    port.attach(ctx.clock, *card);
    // Comes after attach, since reset reports the link state to the port.
    card->reset();
    return card;
}

const char* const kKeys[] = {"model", "id", "serial", "sixteen-collisions@", "collisions@", nullptr};

}  // namespace

const NicModel& fmv_nic_model() {
    static const NicModel m = {
        "fmv",
        "fmv (Fujitsu FMV-18x ISA Plug-and-Play boards, an MB86965 with\n"
        "its buffer memory behind the data port; the ID ROM holds mac=).\n"
        "Keys: model=181 (default), 181a, 182, 182a, 183, 184, or none\n"
        "(a board type no model has); id=FUJ01C1 (default) or FUJ01D1;\n"
        "serial=N (default the NIC's number + 1); faults at the Nth frame\n"
        "sent: sixteen-collisions@N (not sent; the batch halts until the\n"
        "host skips it), collisions@N=K (sent after K collisions)",
        kKeys,
        create_fmv,
    };
    return m;
}

}  // namespace emu
