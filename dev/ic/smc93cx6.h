// Reading a 93C46/93C56/93C66 MicroWire serial EEPROM whose four lines
// are bits of device registers, by toggling them in software.  The caller
// describes the wiring; every line is driven by XOR-ing its mask into the
// control value, so lines wired active-low work by giving their idle level
// in the mode bits.
#pragma once

#include <stdint.h>

#include "sys/bus.h"

struct seeprom_wiring {
    bus_space_tag_t sw_tag;
    bus_space_handle_t sw_handle;
    int sw_regwidth;  // 4: 32-bit register accesses; anything else 8-bit
    bus_size_t sw_control;  // written with the line bits
    bus_size_t sw_status;   // polled for the ready bit
    bus_size_t sw_dataout;  // read for the EEPROM's data bit
    int sw_addrbits;        // 6 on a 93C46, 8 on a 93C56/93C66
    uint32_t sw_mode;       // set in every control write
    uint32_t sw_ready;      // 0: no ready handshake, 4 us per clock phase
    uint32_t sw_cs;
    uint32_t sw_clock;
    uint32_t sw_to_rom;
    uint32_t sw_from_rom;
};

// A command's leading bits, sent first to last.
struct seeprom_cmd {
    uint8_t len;
    uint8_t bits[3];
};
// The start bit and the READ opcode 10.
extern const struct seeprom_cmd seeprom_read;

// Fills buf[0 .. count-1] with the words start .. start+count-1 (addresses
// wrap at the part's size).  The part reports no errors: an absent or
// wrongly sized part reads as whatever its data line shows.  Returns 1.
int read_seeprom(const struct seeprom_wiring* sw, uint16_t* buf, unsigned start, unsigned count);
