#include "board/cats_wiring.h"

#include <stdexcept>

namespace emu {

void populate_board_pci(PciBus& bus, BoardPciFunctions& fns) { bus.add(kPciIsaBridgeDev, 0, &fns.isa_bridge); }

void wire_board(Dc21285& bridge, DeviceContext& ctx, BoardPciFunctions& fns, BoardIsaDevices& isa, Ds1687& rtc,
                I8237Pair::MemFn mem, void* mem_ctx) {
    if (!isa.pic.attach(ctx.isa_io) || !isa.dma.attach(ctx.isa_io))
        throw std::logic_error("cats board: interrupt or DMA controller ports claimed twice");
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
}

}  // namespace emu
