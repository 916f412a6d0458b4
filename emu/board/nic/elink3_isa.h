// The EtherLink III ISA Plug-and-Play cards (--nic 3c509,id=...): an
// EtherLink III behind a card on the Plug-and-Play bus.  The card answers
// isolation with its identifier and sends resource data naming one I/O
// range, its IRQs and their trigger type; the register window and the IRQ
// exist on the ISA bus only while the host has the logical device active.
//
// The data register is 16 bits wide (a 32-bit access is two ISA cycles).
// The "TCM5051" part has a 32-port window whose upper half reaches the
// bank-1 registers without a bank switch (0x10 data, 0x18 receive status,
// 0x1a transmit status, 0x1c free bytes), its EEPROM at 0x200a (command,
// busy bit 0x0200) and 0x200c (data), and a PHY behind the bank-4 pins.
#pragma once

#include <cstdint>

namespace emu {

struct NicModel;
const NicModel& elink3_isa_nic_model();

// The card's serial identifier, resource data (after the identifier) and
// register window, as the model builds them for `id` (false: unknown id).
struct Elink3IsaCard {
    const char* id;          // --nic id=
    const char* logical;     // logical device id
    const char* compat;      // compatible id, or nullptr
    const char* ident;       // the card's identifier string
    uint16_t config_control; // media present (bank 0, 0x04)
    bool code4;              // the TCM5051 layout and its PHY
    bool level;              // default trigger: level (else edge)
};
const Elink3IsaCard* find_elink3_isa_card(const char* id);

}  // namespace emu
