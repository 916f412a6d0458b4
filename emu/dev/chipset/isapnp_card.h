// ISA Plug-and-Play cards described in a text file, for --device
// isapnp-card,file=PATH.  One card per file, one setting per line:
//
//   id SVK0001          vendor id: three letters and four hex digits
//   serial 0x1          serial number (32 bits)
//   devices 2           logical devices (1 when not given)
//   data 15 4e cb 00 01 resource data after the serial identifier, hex
//                       bytes; repeatable, the lines join in order
//   no-serial           faults: no serial identifier before the data,
//   isolation-checksum N    a wrong isolation checksum,
//   resource-checksum N     a different checksum byte in the resource data,
//   stall-after N           status not ready after N resource bytes
//
// '#' starts a comment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dev/chipset/isapnp.h"

namespace emu {

// False with a one-line reason naming the line.
bool parse_isapnp_card(const std::string& text, IsaPnp::CardInfo& out, std::string& err);

// The compressed four-byte form of "ABC1234"; false when malformed.
bool compress_isapnp_id(const std::string& id, uint8_t out[4]);

// A card with one Ethernet logical device: its strings and ids, one range
// of `io_len` ports (aligned to its length) between `io_min` and `io_max`,
// the IRQs of `irq_mask`, high edge or (`level`) active-low level.
struct PnpNicResources {
    const char* ident;
    const char* logical;
    const char* compat;  // nullptr for none
    uint16_t io_min, io_max;
    uint8_t io_len;
    uint16_t irq_mask;
    bool level;
};
// Its resource data, from the version to the end tag and checksum.
std::vector<uint8_t> pnp_nic_resource_data(const PnpNicResources& r);

}  // namespace emu
