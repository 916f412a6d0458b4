// The speaker music device's player: its music language, played through
// the tone and rest routines of a spkr_player, so it runs the same over the
// bell and over a test's recorder.

#include <stdint.h>

#include "dev/isa/spkrvar.h"

// Semitones above C, by letter A..G.
const int notetab[7] = {9, 11, 0, 2, 4, 5, 7};

// Seven octaves from C, in Hz.
const int pitchtab[SPKR_NPITCH] = {
    65,   69,   73,   78,   82,   87,   93,   98,   103,  110,  117,  123,   // 0
    131,  139,  147,  156,  165,  175,  185,  196,  208,  220,  233,  247,   // 1
    262,  277,  294,  311,  330,  349,  370,  392,  415,  440,  466,  494,   // 2
    523,  554,  587,  622,  659,  698,  740,  784,  831,  880,  932,  988,   // 3
    1047, 1109, 1175, 1245, 1319, 1397, 1480, 1568, 1661, 1760, 1865, 1975,  // 4
    2093, 2217, 2349, 2489, 2637, 2794, 2960, 3136, 3322, 3520, 3729, 3951,  // 5
    4186, 4435, 4698, 4978, 5274, 5588, 5920, 6272, 6644, 7040, 7459, 7902,  // 6
};

namespace {

constexpr int kDfltTempo = 120;
constexpr int kMinTempo = 32;
constexpr int kMaxTempo = 255;
constexpr int kDfltValue = 4;
constexpr int kMinValue = 1;
constexpr int kMaxValue = 64;
// Fills count eighths of a note: 7 leaves one eighth silent, 6 leaves two, and 8 runs into the
// next note.
constexpr int kFillNormal = 7;
constexpr int kFillLegato = 8;
constexpr int kFillStaccato = 6;
constexpr int kMaxOctave = 6;
constexpr int kDfltOctave = 4;
constexpr int kOctaveNotes = 12;
// Past this many dots a note's length no longer fits the arithmetic; the
// bell's duration is clamped long before anyway.
constexpr int kMaxDots = 30;
// Digits beyond this value are still read but change nothing: every
// range the language checks lies far below it.
constexpr int kNumCap = 1000000;

// Limits only the upper end; negative values pass through, so callers test the sign themselves.
int clamp_ticks(int64_t t) { return t > INT32_MAX ? INT32_MAX : static_cast<int>(t); }
int iabs(int v) { return v < 0 ? -v : v; }
bool isdigit_c(char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The reader's position in one write's bytes.
struct cursor {
    // Points at the byte being handled, not the next one. Lookahead therefore reads cp[1], and
    // only when `left` is above 0, so the text needs no terminator.
    const char* cp;
    size_t left;  // bytes after *cp
    bool peek(char c) const { return left > 0 && upper(cp[1]) == c; }
    bool peek_digit() const { return left > 0 && isdigit_c(cp[1]); }
    void skip() {
        cp++;
        left--;
    }
    // Returns 0 when no digit follows; callers treat that as out of range, or as octave 0 for O.
    int number() {
        int v = 0;
        while (peek_digit()) {
            // The last step that can grow v starts below 1000000, so v stays under 10000000 and
            // cannot overflow an int.
            if (v < kNumCap) v = v * 10 + (cp[1] - '0');
            skip();
        }
        return v;
    }
    int dots() {
        int n = 0;
        while (peek('.')) {
            n++;
            skip();
        }
        return n;
    }
    // An optional length 1..64, else `dflt`.
    int length(int dflt) {
        if (!peek_digit()) return dflt;
        const int v = number();
        // An out-of-range length is still consumed, so its digits are not read again as commands.
        return v < kMinValue || v > kMaxValue ? dflt : v;
    }
};

void play_note(struct spkr_player* p, char letter, cursor& c) {
    // Semitones from the table's lowest C: A in octave 4 is 9 + 48 = 57, or 1760 Hz. A sharp or
    // flat may step off either end, as C- in octave 0 gives -1, and playtone then rests.
    int pitch = notetab[letter - 'A'] + kOctaveNotes * p->octave;
    if (c.peek('#') || c.peek('+')) {
        pitch++;
        c.skip();
    } else if (c.peek('-')) {
        pitch--;
        c.skip();
    }
    // With tracking on, a note without an octave prefix moves to the octave nearest the previous
    // note. After B at 59, C at 48 is 11 away but 60 is only 1 away, so the octave becomes 5. The
    // change to p->octave persists.
    if (p->octtrack && !p->octprefix) {
        if (iabs(pitch + kOctaveNotes - p->lastpitch) < iabs(pitch - p->lastpitch) && p->octave < kMaxOctave) {
            p->octave++;
            pitch += kOctaveNotes;
        }
        if (iabs(pitch - kOctaveNotes - p->lastpitch) < iabs(pitch - p->lastpitch) && p->octave > 0) {
            p->octave--;
            pitch -= kOctaveNotes;
        }
    }
    // A prefix shields one letter note only. The last pitch is recorded even with tracking off, so
    // OL later in the same write starts from it.
    p->octprefix = false;
    p->lastpitch = pitch;
    const int value = c.length(p->value);
    const int sustain = c.dots();
    playtone(p, pitch, value, sustain);
}

}  // namespace

void spkr_player_reset(struct spkr_player* p, int ticks_per_sec) {
    p->hz = ticks_per_sec;
    // A whole note is four beats, hence 240 / tempo seconds: at 100 ticks per second and tempo
    // 120, 200 ticks.
    p->whole = ticks_per_sec * 240 / kDfltTempo;
    p->value = kDfltValue;
    p->fill = kFillNormal;
    p->octave = kDfltOctave;
    p->octtrack = false;
    // Starts set so that, if tracking is switched on first, the opening note still stays in the
    // default octave.
    p->octprefix = true;
    p->lastpitch = SPKR_TRACK_START;
}

void playtone(struct spkr_player* p, int pitch, int value, int sustain) {
    // Guards the divisions below, which all have value in the divisor.
    if (value <= 0) return;
    int64_t n = 1, d = 1;
    // Each dot multiplies the length by 3/2, held as the fraction n/d: two dots give 9/4.
    for (int i = 0; i < sustain && i < kMaxDots; i++) {
        n *= 3;
        d *= 2;
    }
    const int64_t whole = p->whole;
    // Rests take the full length; fill does not apply to them.
    if (pitch < 0 || pitch >= SPKR_NPITCH) {
        const int64_t ticks = whole * n / (value * d);
        if (ticks > 0) p->rest(p->arg, clamp_ticks(ticks));
        return;
    }
    // Multiplying before dividing keeps the fractions. With whole 200, value 4, fill 7 and no
    // dots, the note is 50 ticks: 50 - 6 = 44 sound and 6 are silent.
    const int64_t sound = whole * n / (value * d) - whole * (8 - p->fill) / (8 * value);
    const int64_t silence = whole * (8 - p->fill) * n / (8 * value * d);
    p->tone(p->arg, pitchtab[pitch], sound <= 0 ? 0 : clamp_ticks(sound));
    // The rest routine accepts positive ticks only, so a gap that rounds down to 0 is skipped.
    if (p->fill != kFillLegato && silence > 0) p->rest(p->arg, clamp_ticks(silence));
}

void playstring(struct spkr_player* p, const char* s, size_t len) {
    if (len == 0) return;
    // The empty string has already returned; otherwise len - 1 would wrap around.
    cursor c{s, len - 1};
    // Each case leaves the cursor on the last byte it used, and this step moves past it. The check
    // at the bottom ends the loop before `left` could drop below 0.
    for (;; c.skip()) {
        const char ch = upper(*c.cp);
        switch (ch) {
            case 'A': case 'B': case 'C': case 'D': case 'E': case 'F': case 'G':
                play_note(p, ch, c);
                break;
            case 'N': {
                // Numbers count from 1: N49 is pitch 48, 1047 Hz. N0 or a bare N becomes -1 and
                // rests. The octave and the tracking pitch are not touched.
                const int pitch = c.number();
                const int sustain = c.dots();
                playtone(p, pitch - 1, p->value, sustain);
                break;
            }
            case 'O':
                if (c.peek('N')) {
                    p->octtrack = false;
                    p->octprefix = false;
                    c.skip();
                } else if (c.peek('L')) {
                    // octprefix is left alone, so an octave command just before OL still holds for
                    // the next letter note.
                    p->octtrack = true;
                    c.skip();
                } else {
                    const int o = c.number();
                    // Above 6 falls back to octave 4, while a bare O selects octave 0.
                    p->octave = o > kMaxOctave ? kDfltOctave : o;
                    p->octprefix = true;
                }
                break;
            case '>':
                if (p->octave < kMaxOctave) p->octave++;
                p->octprefix = true;
                break;
            case '<':
                if (p->octave > 0) p->octave--;
                p->octprefix = true;
                break;
            case 'L': {
                const int v = c.number();
                // A bare L reads as 0, so it restores quarter notes.
                p->value = v < kMinValue || v > kMaxValue ? kDfltValue : v;
                break;
            }
            case 'P': case '~': {
                // The length belongs to this rest alone; the default length stays as it was.
                const int value = c.length(p->value);
                const int sustain = c.dots();
                playtone(p, -1, value, sustain);
                break;
            }
            case 'T': {
                int tempo = c.number();
                // A bare T or a tempo outside 32..255 gives 120, which also keeps the division
                // below away from zero.
                if (tempo < kMinTempo || tempo > kMaxTempo) tempo = kDfltTempo;
                p->whole = p->hz * 240 / tempo;
                break;
            }
            case 'M':
                // When N, L or S does not follow, only the M is consumed, and the next byte is
                // read as a command of its own: MC plays a C.
                if (c.peek('N')) {
                    p->fill = kFillNormal;
                    c.skip();
                } else if (c.peek('L')) {
                    p->fill = kFillLegato;
                    c.skip();
                } else if (c.peek('S')) {
                    p->fill = kFillStaccato;
                    c.skip();
                }
                break;
            default:
                // Unknown bytes, spaces included, are skipped without an error.
                break;
        }
        if (c.left == 0) break;
    }
}

