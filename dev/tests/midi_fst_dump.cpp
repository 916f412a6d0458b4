// Reads byte streams, one per line in hex, and prints for each the
// messages the MIDI parser returns in canonical form when fed as the
// device feeds received bytes: "result:hex" items separated by spaces,
// one line per stream.  The peer check dev/tests/midi_mido_check.py
// compares them with what mido makes of the same streams.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dev/midivar.h"

int main() {
    static char line[1 << 16];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        struct midi_parser p {};
        midi_parser_reset(&p);
        for (char* s = line; s[0] && s[1] && s[0] != '\n'; s += 2) {
            const char pair[3] = {s[0], s[1], 0};
            const uint8_t b = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
            for (;;) {
                const int r = midi_fst(&p, b, MIDI_FORM_CANONICAL);
                if (r == MIDI_FST_MORE || r == MIDI_FST_ERR) break;
                if (r == MIDI_FST_HUH) continue;
                printf(" %d:", r);
                for (const uint8_t* m = p.pos; m < p.end; m++) printf("%02x", *m);
                if (r != MIDI_FST_SXP) break;
            }
        }
        printf("\n");
    }
    return 0;
}
