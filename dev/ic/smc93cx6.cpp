// The bit-banged READ of a 93Cx6 MicroWire EEPROM.  Every line change is a
// control write followed by one clock phase; the EEPROM samples its data
// input and presents the next output bit on the rising clock edge.
#include "dev/ic/smc93cx6.h"

#include <machine/cpu.h>

const struct seeprom_cmd seeprom_read = {3, {1, 1, 0}};

namespace {

// Status polls before a clock phase is taken as done anyway.
constexpr int kReadyPolls = 1001;
constexpr unsigned kPhaseUs = 4;

uint32_t reg_read(const struct seeprom_wiring* sw, bus_size_t off) {
    if (sw->sw_regwidth == 4) return bus_space_read_4(sw->sw_tag, sw->sw_handle, off);
    return bus_space_read_1(sw->sw_tag, sw->sw_handle, off);
}

void control(const struct seeprom_wiring* sw, uint32_t v) {
    if (sw->sw_regwidth == 4)
        bus_space_write_4(sw->sw_tag, sw->sw_handle, sw->sw_control, v);
    else
        bus_space_write_1(sw->sw_tag, sw->sw_handle, sw->sw_control, static_cast<uint8_t>(v));
}

// One clock phase: a fixed wait, or the chip's ready handshake; reading
// the control register afterwards is what clears the chip's ready state.
void pulse(const struct seeprom_wiring* sw) {
    if (sw->sw_ready == 0) {
        delay(kPhaseUs);
    } else {
        for (int n = 0; n < kReadyPolls; n++)
            if (reg_read(sw, sw->sw_status) & sw->sw_ready) break;
    }
    (void)reg_read(sw, sw->sw_control);
}

// Drives v, then v with the clock toggled: one bit clocked in.
void clock_bit(const struct seeprom_wiring* sw, uint32_t v) {
    control(sw, v);
    pulse(sw);
    control(sw, v ^ sw->sw_clock);
    pulse(sw);
}

}  // namespace

int read_seeprom(const struct seeprom_wiring* sw, uint16_t* buf, unsigned start, unsigned count) {
    for (unsigned i = 0; i < count; i++) {
        const unsigned k = start + i;
        // Chip select is raised afresh for every word: the previous word
        // ended with it dropped.
        uint32_t v = sw->sw_mode ^ sw->sw_cs;
        control(sw, v ^ sw->sw_clock);
        pulse(sw);

        for (unsigned b = 0; b < seeprom_read.len; b++)
            clock_bit(sw, seeprom_read.bits[b] ? v ^ sw->sw_to_rom : v);
        for (int b = sw->sw_addrbits - 1; b >= 0; b--)
            clock_bit(sw, (k >> b) & 1 ? v ^ sw->sw_to_rom : v);

        // The leading dummy zero shifts out of the top after 17 bits.
        uint16_t word = 0;
        for (int b = 0; b < 17; b++) {
            control(sw, v);
            pulse(sw);
            const bool one = (reg_read(sw, sw->sw_dataout) & sw->sw_from_rom) != 0;
            word = static_cast<uint16_t>(word << 1 | (one ? 1 : 0));
            control(sw, v ^ sw->sw_clock);
            pulse(sw);
        }
        buf[i] = word;

        v = sw->sw_mode;
        control(sw, v);
        pulse(sw);
        control(sw, v ^ sw->sw_clock);
        pulse(sw);
        control(sw, v);
        pulse(sw);
    }
    return 1;
}
