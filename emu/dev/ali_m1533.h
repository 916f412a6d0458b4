// The south bridge's PCI-ISA bridge function (ALi M1533).  Only its
// configuration space is modelled: the ISA bus behind it is the IoSpace that
// the host bridge's I/O window falls through to for ports no PCI BAR claims.
// Where it sits and what hangs off it is the board's business
// (board/cats_wiring.h).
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

}  // namespace emu
