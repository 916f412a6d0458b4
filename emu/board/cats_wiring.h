// The fixed devices of the cats board and how they are wired: the ALi
// PCI-ISA function on bus 0, the i8259 pair behind host-bridge source 10
// (and the interrupt-acknowledge window), the i8237 pair onto RAM, the
// DS1687 on ISA IRQ 8, the CY82C693 ports, the two serial ports and the
// Plug-and-Play bus.
// Built once per board; a board reset resets them in place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dev/chipset/ali_m1533.h"
#include "dev/chipset/cy82c693.h"
#include "dev/chipset/dc21285.h"
#include "dev/chipset/ds1687.h"
#include "dev/chipset/i8237.h"
#include "dev/chipset/i8259.h"
#include "dev/chipset/isapnp.h"
#include "dev/context.h"
#include "dev/i8254.h"
#include "dev/input/i8042.h"
#include "dev/parallel/lpt_printer.h"
#include "dev/pci.h"
#include "dev/serial/ns16x50.h"

namespace emu {

// Bus 0 slots the board uses.  Device 16 function 0 is kept for the south
// bridge's IDE function.
constexpr unsigned kPciIsaBridgeDev = 7;
constexpr unsigned kPciIdeDev = 16;
// The DS1687's interrupt: ISA IRQ 8, slave input 0.
constexpr unsigned kRtcIrq = 8;
// The two serial ports: 0x3f8 on IRQ 4 and 0x2f8 on IRQ 3.
constexpr uint16_t kComBase[2] = {0x3f8, 0x2f8};
constexpr unsigned kComIrq[2] = {4, 3};

// The fixed PCI functions; the caller keeps them alive as long as the bus.
struct BoardPciFunctions {
    AliM1533 isa_bridge;
};
void populate_board_pci(PciBus& bus, BoardPciFunctions& fns);

// The south bridge's ISA side.  The RTC is passed in: it is battery-backed
// and built before everything else.
struct BoardIsaDevices {
    explicit BoardIsaDevices(Clock& clock)
        : pic(clock),
          com{{clock, kComBase[0], Ns16x50::Chip::Ns16550A}, {clock, kComBase[1], Ns16x50::Chip::Ns16550A}},
          pit(clock) {}
    I8259Pair pic;
    I8237Pair dma;
    Cy82c693Ports cy;
    IsaPnp pnp;
    Ns16x50 com[2];
    I8254 pit;  // 0x40-0x43 and port B at 0x61: the speaker
};

// Connects the interrupt controllers (the context's providers) to the
// bridge and the DMA controllers to memory (`mem` moves one ISA DMA unit
// between the board's memory and a device), then attaches the other fixed
// devices through the context like any model.  Throws std::logic_error
// when their ports are not free (a board bug).
void wire_board(Dc21285& bridge, DeviceContext& ctx, BoardPciFunctions& fns, BoardIsaDevices& isa, Ds1687& rtc,
                I8237Pair::MemFn mem, void* mem_ctx);

// A parallel port with its printer, its ports claimed and its interrupt
// wired; nullptr with a reason when the ports are taken or its file will
// not open.
std::unique_ptr<LptPort> make_board_lpt(DeviceContext& ctx, const LptPortConfig& cfg, std::string& err);

// The keyboard controller at 0x60/0x64, its keyboard on ISA IRQ 1 and its
// auxiliary device on IRQ 12; nullptr with a reason when the ports are
// taken.
std::unique_ptr<I8042> make_board_i8042(DeviceContext& ctx, const I8042Config& cfg, std::string& err);

}  // namespace emu
