#include "board/cats_wiring.h"

#include <stdexcept>

namespace emu {

void populate_board_pci(PciBus& bus, BoardPciFunctions& fns) { bus.add(kPciIsaBridgeDev, 0, &fns.isa_bridge); }

void wire_board(Dc21285& bridge, PciBus& pci, IoSpace& io, BoardPciFunctions& fns, BoardIsaDevices& isa,
                Ds1687& rtc, I8237Pair::MemFn mem, void* mem_ctx) {
    populate_board_pci(pci, fns);
    if (!isa.pic.attach(io) || !isa.dma.attach(io) || !rtc.attach(io) || !isa.cy.attach(io) || !isa.pnp.attach(io))
        throw std::logic_error("cats board: fixed ISA ports claimed twice");
    isa.pic.intr().connect(
        [](void* ctx, bool level) { static_cast<Dc21285*>(ctx)->set_source(Dc21285::kSrcI8259, level); }, &bridge);
    bridge.set_iack_source(&I8259Pair::iack_hook, &isa.pic);
    isa.pic.connect(rtc.irq(), kRtcIrq);
    isa.dma.set_memory(mem, mem_ctx);
}

}  // namespace emu
