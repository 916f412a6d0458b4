// Weak doubles of the controller store for the synthesizer tests: reads
// answer what a test put in midictl_double_value, else their default.
#include "dev/midictl.h"

int midictl_double_value[16][128];  // -1: never received

__attribute__((weak)) int midictl_open(struct midictl*) { return 0; }
__attribute__((weak)) void midictl_close(struct midictl*) {}
__attribute__((weak)) void midictl_change(struct midictl*, uint_fast8_t, uint8_t*) {}
__attribute__((weak)) uint_fast16_t midictl_read(struct midictl*, uint_fast8_t chan, uint_fast8_t ctlr, uint_fast16_t dflt) {
    const int v = midictl_double_value[chan & 15][ctlr & 127];
    return v < 0 ? dflt : static_cast<uint_fast16_t>(v);
}
__attribute__((weak)) uint_fast16_t midictl_rpn_read(struct midictl*, uint_fast8_t, uint_fast16_t, uint_fast16_t dflt) { return dflt; }
