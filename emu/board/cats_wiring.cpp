/*
 * Joins the board's fixed chips and builds two optional ports. wire_board claims the interrupt and
 * DMA controllers' ports, ties them to the bridge and to memory, then attaches the remaining
 * models through the context; a refused claim there throws. The two make_ functions report a
 * refusal as nullptr with a message in err. Everywhere, a device's interrupt is connected only
 * after its ports are claimed.
 */
#include "board/cats_wiring.h"

#include <cstdio>
#include <stdexcept>

namespace emu {

void populate_board_pci(PciBus& bus, BoardPciFunctions& fns) { bus.add(kPciIsaBridgeDev, 0, &fns.isa_bridge); }

void wire_board(Dc21285& bridge, DeviceContext& ctx, BoardPciFunctions& fns, BoardIsaDevices& isa, Ds1687& rtc,
                I8237Pair::MemFn mem, void* mem_ctx) {
    if (!isa.pic.attach(ctx.isa_io) || !isa.dma.attach(ctx.isa_io))
        throw std::logic_error("cats board: interrupt or DMA controller ports claimed twice");
    // Both levels are forwarded, so the bridge source falls again when the pair lowers its output.
    // The bridge is held by address and must stay in place.
    isa.pic.intr().connect(
        [](void* c, bool level) { static_cast<Dc21285*>(c)->set_source(Dc21285::kSrcI8259, level); }, &bridge);
    bridge.set_iack_source(&I8259Pair::iack_hook, &isa.pic);
    isa.dma.set_memory(mem, mem_ctx);

    fns.isa_bridge.set_clock(&ctx.clock);
    populate_board_pci(ctx.pci, fns);
    if (!rtc.attach(ctx.isa_io) || !isa.cy.attach(ctx.isa_io) || !isa.pnp.attach(ctx.isa_io))
        throw std::logic_error("cats board: fixed ISA ports claimed twice");
    ctx.connect_isa_irq(rtc.irq(), kRtcIrq);
    for (unsigned u = 0; u < 2; ++u) {
        if (!isa.com[u].attach(ctx.isa_io)) throw std::logic_error("cats board: serial ports claimed twice");
        ctx.connect_isa_irq(isa.com[u].irq(), kComIrq[u]);
    }
    if (!isa.pit.attach(ctx.isa_io)) throw std::logic_error("cats board: timer or port B claimed twice");
}

std::unique_ptr<LptPort> make_board_lpt(DeviceContext& ctx, const LptPortConfig& cfg, std::string& err) {
    std::unique_ptr<LptPort> port;
    try {
        port = std::make_unique<LptPort>(ctx.clock, cfg);
    } catch (const std::runtime_error& e) {
        err = e.what();
        return nullptr;
    }
    // A port at 0x278 shares 0x279 with the Plug-and-Play address port,
    // which is write-only and hands it the status reads.
    const bool shares = cfg.base + 1 == IsaPnp::kAddressPort;
    // Nothing is wired to the port yet, so a refused claim can simply destroy it. A base of 0x378
    // is reported as 0x378-0x37b.
    if (!port->attach(ctx.isa_io, shares ? IsaPnp::kAddressPort : 0)) {
        char range[32];
        std::snprintf(range, sizeof range, "0x%x-0x%x", cfg.base, cfg.base + 3u);
        err = "--lpt " + std::to_string(cfg.unit) + ": ports " + range + " are taken";
        return nullptr;
    }
    // Set only after attach succeeded: the context keeps a raw pointer, which would dangle had the
    // port been dropped above.
    if (shares) ctx.isapnp.set_address_port_reader(port.get());
    ctx.connect_isa_irq(port->irq(), cfg.irq);
    return port;
}

std::unique_ptr<I8042> make_board_i8042(DeviceContext& ctx, const I8042Config& cfg, std::string& err) {
    auto kbc = std::make_unique<I8042>(ctx.clock, cfg);
    // On refusal the controller is destroyed before either of its two interrupt lines is
    // connected.
    if (!kbc->attach(ctx.isa_io)) {
        err = "--i8042: ports 0x60 and 0x64 are taken";
        return nullptr;
    }
    ctx.connect_isa_irq(kbc->kbd_irq(), I8042::kKbdIrq);
    ctx.connect_isa_irq(kbc->aux_irq(), I8042::kAuxIrq);
    return kbc;
}

}  // namespace emu
