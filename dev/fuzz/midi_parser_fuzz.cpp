// The MIDI parser over arbitrary bytes in each of its three forms, fed as
// the device feeds it: every result is one of the nine, no byte is fed
// more than three times, and each message it returns is well formed for
// its result and form (status first with the length its class gives, or
// the data bytes of a running-status message; exclusive chunks of up to
// three bytes with 0xF7 only last).

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "dev/midivar.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

int channel_length(uint8_t status) { return (status & 0xe0) == 0xc0 ? 2 : 3; }

int common_length(uint8_t status) {
    switch (status) {
    case 0xf1:
    case 0xf3: return 2;
    case 0xf2: return 3;
    default: return 1;
    }
}

void check_message(const struct midi_parser& p, int r, int form) {
    const uint8_t* m = p.pos;
    const int len = static_cast<int>(p.end - p.pos);
    check(len >= 0 && len <= 3);
    check((m >= p.msg && p.end <= p.msg + 3) || (m == &p.rt && len == 1));
    for (int i = 1; i < len; i++)
        if (r != MIDI_FST_SYX && r != MIDI_FST_SXP) check(m[i] < 0x80);
    switch (r) {
    case MIDI_FST_CHN:
        if (m[0] >= 0x80) {
            check(m[0] < 0xf0 && len == channel_length(m[0]));
            // Canonical form never hands out a note-on of velocity 0.
            if (form == MIDI_FORM_CANONICAL) check(!((m[0] & 0xf0) == 0x90 && m[2] == 0));
        } else {
            check(form == MIDI_FORM_COMPR && len >= 1 && len <= 2);
        }
        break;
    case MIDI_FST_CHV:
        check(form == MIDI_FORM_VCOMP && m[0] >= 0x80 && m[0] < 0xf0 && len == channel_length(m[0]));
        break;
    case MIDI_FST_COM:
        if (len > 0) check(m[0] >= 0xf1 && m[0] <= 0xf6 && len == common_length(m[0]));
        break;
    case MIDI_FST_SYX:
    case MIDI_FST_SXP:
        check(len >= 1);
        for (int i = 0; i < len; i++) check(m[i] < 0x80 || (i == 0 && m[i] == 0xf0) || (i == len - 1 && m[i] == 0xf7));
        if (r == MIDI_FST_SXP) check(m[len - 1] == 0xf7);
        break;
    case MIDI_FST_RT: check(len == 1 && m[0] >= 0xf8 && m[0] != 0xf9 && m[0] != 0xfd); break;
    default: check(false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (int form = 0; form < 3; form++) {
        struct midi_parser p {};
        midi_parser_reset(&p);
        for (size_t i = 0; i < size; i++) {
            for (int fed = 1;; fed++) {
                check(fed <= 3);
                const int r = midi_fst(&p, data[i], form);
                check(r >= MIDI_FST_CHN && r <= MIDI_FST_SXP);
                if (r == MIDI_FST_MORE || r == MIDI_FST_ERR) break;
                if (r == MIDI_FST_HUH) continue;
                check_message(p, r, form);
                if (r != MIDI_FST_SXP) break;
            }
        }
    }
    return 0;
}
