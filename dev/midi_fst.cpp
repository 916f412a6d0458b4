// The MIDI byte-stream parser shared by both directions of the MIDI
// device: one byte in, at most one message (or exclusive chunk) out.
// Running status is tracked so that output can be sent compressed and so
// that a note-on of velocity 0 can be told apart from a note-off.

#include "dev/midivar.h"

namespace {

// Class of a byte by its high nibble.
enum : uint8_t { DATA = 0, ONE = 1, TWO = 2, SYS = 3 };
constexpr uint8_t byte_class[16] = {DATA, DATA, DATA, DATA, DATA, DATA, DATA, DATA,
                                    TWO,  TWO,  TWO,  TWO,  ONE,  ONE,  TWO,  SYS};

constexpr bool is_note_on(uint8_t s) { return (s & 0xf0) == 0x90; }
constexpr bool is_note_off(uint8_t s) { return (s & 0xf0) == 0x80; }
// Note-on and note-off of the same channel.
constexpr bool note_partner(uint8_t s, uint8_t held) { return (s ^ held) == 0x10 && (s & 0xe0) == 0x80; }

int done(struct midi_parser* p, int len, int result, midi_state next) {
    p->pos = p->msg;
    p->end = p->msg + len;
    p->state = next;
    return result;
}

// A message completed under running status, returned as `form` asks.
int by_form(struct midi_parser* p, int len, int form, midi_state next) {
    p->state = next;
    p->end = p->msg + len;
    switch (form) {
    case MIDI_FORM_COMPR: p->pos = p->msg + 1; return MIDI_FST_CHN;
    case MIDI_FORM_VCOMP: p->pos = p->msg; return MIDI_FST_CHV;
    default: p->pos = p->msg; return MIDI_FST_CHN;
    }
}

// A status byte in a state holding `held` bytes of an unfinished message.
int incomplete(struct midi_parser* p, int held) {
    p->bytesDiscarded.ev_count += static_cast<uint64_t>(held);
    p->incompleteMessages.ev_count++;
    p->state = MIDI_IN_IDLE;
    return MIDI_FST_HUH;
}

int discard(struct midi_parser* p) {
    p->bytesDiscarded.ev_count++;
    p->state = MIDI_IN_IDLE;
    return MIDI_FST_ERR;
}

// 0xF0-0xF7 where no message is under way.
int system_byte(struct midi_parser* p, uint8_t b) {
    p->msg[0] = b;
    switch (b) {
    case 0xf0: p->state = MIDI_IN_SYSEX_1; return MIDI_FST_MORE;
    case 0xf1:
    case 0xf3: p->state = MIDI_IN_COMMON_1; return MIDI_FST_MORE;
    case 0xf2: p->state = MIDI_IN_COMMON_2A; return MIDI_FST_MORE;
    case 0xf6: return done(p, 1, MIDI_FST_COM, MIDI_IN_IDLE);
    case 0xf7: return done(p, 0, MIDI_FST_COM, MIDI_IN_IDLE);
    default: return discard(p);  // 0xF4, 0xF5: undefined
    }
}

// A status byte in IDLE, ONE-RUN, TWO-RUN or FLIPPED-RUN.
int status_at_rest(struct midi_parser* p, uint8_t b) {
    const uint8_t cls = byte_class[b >> 4];
    if (cls == SYS) return system_byte(p, b);
    const uint8_t held = p->msg[0];
    const uint8_t st = p->state;
    p->msg[0] = b;
    if (cls == ONE) {
        p->state = st == MIDI_IN_ONE_RUN && b == held ? MIDI_IN_ONE_REPEAT : MIDI_IN_ONE_NEED;
        return MIDI_FST_MORE;
    }
    if (st == MIDI_IN_TWO_RUN || st == MIDI_IN_FLIPPED_RUN) {
        if (b == held)
            p->state = MIDI_IN_TWO_REPEAT;
        else if (note_partner(b, held))
            p->state = MIDI_IN_PAIR_NEED1;
        else
            p->state = MIDI_IN_TWO_NEED1;
    } else {
        p->state = MIDI_IN_TWO_NEED1;
    }
    return MIDI_FST_MORE;
}

// Rule (a): in canonical form a note-on of velocity 0 is a note-off of
// velocity 64.  The second data byte `d` completes the message.
int second_data_canonical_flip(struct midi_parser* p, uint8_t d, int form, bool running) {
    if (form == MIDI_FORM_CANONICAL && d == 0 && is_note_on(p->msg[0])) {
        p->msg[0] ^= 0x10;
        p->msg[2] = 0x40;
        return done(p, 3, MIDI_FST_CHN, MIDI_IN_FLIPPED_RUN);
    }
    p->msg[2] = d;
    if (!running) return done(p, 3, MIDI_FST_CHN, MIDI_IN_TWO_RUN);
    return by_form(p, 3, form, MIDI_IN_TWO_RUN);
}

// Rule (c): the second data byte after a note status that may be written
// as its partner.
int second_data_partner(struct midi_parser* p, uint8_t d, int form) {
    if (d == 0 && is_note_on(p->msg[0])) {
        p->msg[0] ^= 0x10;
        p->msg[2] = 0x40;
        return by_form(p, 3, form, MIDI_IN_FLIPPED_RUN);
    }
    if (d == 0x40 && is_note_off(p->msg[0]) && form != MIDI_FORM_CANONICAL) {
        p->msg[0] ^= 0x10;
        p->msg[2] = 0;
        return by_form(p, 3, form, MIDI_IN_FLIPPED_RUN);
    }
    p->msg[2] = d;
    return done(p, 3, MIDI_FST_CHN, MIDI_IN_TWO_RUN);
}

int data_byte(struct midi_parser* p, uint8_t d, int form) {
    switch (p->state) {
    case MIDI_IN_IDLE: return discard(p);
    case MIDI_IN_ONE_NEED: p->msg[1] = d; return done(p, 2, MIDI_FST_CHN, MIDI_IN_ONE_RUN);
    case MIDI_IN_ONE_RUN:
    case MIDI_IN_ONE_REPEAT: p->msg[1] = d; return by_form(p, 2, form, MIDI_IN_ONE_RUN);
    case MIDI_IN_TWO_NEED1: p->msg[1] = d; p->state = MIDI_IN_TWO_NEED2; return MIDI_FST_MORE;
    case MIDI_IN_TWO_NEED2: return second_data_canonical_flip(p, d, form, false);
    case MIDI_IN_TWO_RUN: p->msg[1] = d; p->state = MIDI_IN_RUN_NEED2; return MIDI_FST_MORE;
    case MIDI_IN_RUN_NEED2:
    case MIDI_IN_REPEAT_NEED2: return second_data_canonical_flip(p, d, form, true);
    case MIDI_IN_TWO_REPEAT: p->msg[1] = d; p->state = MIDI_IN_REPEAT_NEED2; return MIDI_FST_MORE;
    case MIDI_IN_FLIPPED_RUN:
        p->msg[1] = d;
        p->msg[0] ^= 0x10;
        p->state = MIDI_IN_FLIPPED_NEED2;
        return MIDI_FST_MORE;
    case MIDI_IN_PAIR_NEED1: p->msg[1] = d; p->state = MIDI_IN_PAIR_NEED2; return MIDI_FST_MORE;
    case MIDI_IN_FLIPPED_NEED2:
    case MIDI_IN_PAIR_NEED2: return second_data_partner(p, d, form);
    case MIDI_IN_COMMON_1: p->msg[1] = d; return done(p, 2, MIDI_FST_COM, MIDI_IN_IDLE);
    case MIDI_IN_COMMON_2A: p->msg[1] = d; p->state = MIDI_IN_COMMON_2B; return MIDI_FST_MORE;
    case MIDI_IN_COMMON_2B: p->msg[2] = d; return done(p, 3, MIDI_FST_COM, MIDI_IN_IDLE);
    case MIDI_IN_SYSEX_1: p->msg[1] = d; p->state = MIDI_IN_SYSEX_2; return MIDI_FST_MORE;
    case MIDI_IN_SYSEX_2: p->msg[2] = d; return done(p, 3, MIDI_FST_SYX, MIDI_IN_SYSEX_0);
    case MIDI_IN_SYSEX_0: p->msg[0] = d; p->state = MIDI_IN_SYSEX_1; return MIDI_FST_MORE;
    default: return discard(p);
    }
}

// Bytes of an unfinished message that a status byte in `state` throws away.
int held_bytes(uint8_t state) {
    switch (state) {
    case MIDI_IN_TWO_NEED2:
    case MIDI_IN_REPEAT_NEED2:
    case MIDI_IN_PAIR_NEED2:
    case MIDI_IN_COMMON_2B: return 2;
    default: return 1;
    }
}

}  // namespace

void midi_parser_reset(struct midi_parser* p) {
    p->state = MIDI_IN_IDLE;
    p->pos = p->end = p->msg;
    p->msg[0] = p->msg[1] = p->msg[2] = 0;
    p->rt = 0;
}

int midi_fst(struct midi_parser* p, uint8_t b, int form) {
    if (b >= 0xf8) {
        if (b == 0xf9 || b == 0xfd) {
            p->bytesDiscarded.ev_count++;
            return MIDI_FST_ERR;
        }
        p->rt = b;
        p->pos = &p->rt;
        p->end = &p->rt + 1;
        return MIDI_FST_RT;
    }
    if (b < 0x80) return data_byte(p, b, form);

    switch (p->state) {
    case MIDI_IN_IDLE:
    case MIDI_IN_ONE_RUN:
    case MIDI_IN_TWO_RUN:
    case MIDI_IN_FLIPPED_RUN: return status_at_rest(p, b);
    case MIDI_IN_SYSEX_1:
    case MIDI_IN_SYSEX_2:
    case MIDI_IN_SYSEX_0: {
        // The end of the exclusive message, by its own end byte or not.
        const int len = p->state == MIDI_IN_SYSEX_0 ? 0 : p->state == MIDI_IN_SYSEX_1 ? 1 : 2;
        p->msg[len] = 0xf7;
        return done(p, len + 1, b == 0xf7 ? MIDI_FST_SYX : MIDI_FST_SXP, MIDI_IN_IDLE);
    }
    default: return incomplete(p, held_bytes(p->state));
    }
}
