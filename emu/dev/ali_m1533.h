// The south bridge's PCI-ISA bridge function (ALi M1533).  Only its
// configuration space is modelled: the ISA bus behind it is the IoSpace that
// the host bridge's I/O window falls through to for ports no PCI BAR claims.
#pragma once

#include <cstdint>

#include "dev/pci.h"

namespace emu {

class AliM1533 : public PciFunction {
public:
    static constexpr uint16_t kVendorId = 0x10b9;
    static constexpr uint16_t kDeviceId = 0x1533;
    static constexpr uint8_t kRevisionId = 0xc3;
    static constexpr uint32_t kClass = 0x060100;  // bridge, PCI-ISA

    AliM1533();
};

// Bus 0 slots the board uses.  Device 16 function 0 is kept for the south
// bridge's IDE function.
constexpr unsigned kPciIsaBridgeDev = 7;
constexpr unsigned kPciIdeDev = 16;

// Populates bus 0 with the board's fixed functions (the PCI-ISA bridge);
// the caller keeps the returned objects alive as long as the bus.
struct BoardPciFunctions {
    AliM1533 isa_bridge;
};
void populate_board_pci(PciBus& bus, BoardPciFunctions& fns);

}  // namespace emu
