// What the board hands every device model: time, its buses, interrupt
// inputs and bus-master ports.  The context and everything it refers to
// outlive the models and every reset, so a model may keep references to
// them (and its lines stay wired through a reset).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/clock.h"
#include "dev/chipset/i8237.h"
#include "dev/chipset/i8259.h"
#include "dev/chipset/isapnp.h"
#include "dev/device.h"
#include "dev/ide/ata_drive.h"
#include "dev/pci.h"

namespace emu {

// One ISA DMA channel as the device on it sees the i8237: a request line
// and the transfer itself, which goes through the page registers to the
// board's memory.
class IsaDmaChannel {
public:
    IsaDmaChannel(I8237Pair& dma, unsigned channel) : dma_(dma), ch_(channel & 7) {}
    // DREQ: the device wants the bus.  Shown in the controller's status.
    void request(bool level) { dma_.set_dreq(ch_, level); }
    // Moves up to `len` bytes between `buf` and memory in the direction the
    // guest programmed; 0 while the channel cannot run (see I8237Pair).
    size_t transfer(uint8_t* buf, size_t len) { return dma_.transfer(ch_, buf, len); }
    // The last transfer reached terminal count (EOP).
    bool terminal_count() const { return dma_.terminal_count(ch_); }

private:
    I8237Pair& dma_;
    unsigned ch_;
};

struct DeviceContext {
    // Virtual time; completions are clock events.
    Clock& clock;
    // PCI: place a function with pci.add(dev, fn, &f).  Its INTx pin
    // (PciFunction::set_intx) reaches the host bridge through the board's
    // swizzle; bus-master transfers use bus addresses through the bridge's
    // inbound window.
    PciBus& pci;
    DmaPort& pci_dma;
    // ISA: port and memory claims, interrupt inputs, DMA channels.
    IoSpace& isa_io;
    IsaMemSpace& isa_mem;
    I8259Pair& pic;
    I8237Pair& isa_dma;
    // The Plug-and-Play bus: cards are inserted with isapnp.add_card().
    IsaPnp& isapnp;
    // The board's power, for models that can cut it (null: none can).
    PowerSwitch* power = nullptr;

    // ISA IRQ `irq` (0-15 but 2) follows `line` from now on.
    void connect_isa_irq(IrqLine& line, unsigned irq) { pic.connect(line, irq); }
    IsaDmaChannel isa_dma_channel(unsigned channel) { return IsaDmaChannel(isa_dma, channel); }
};

}  // namespace emu
