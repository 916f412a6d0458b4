// libFuzzer target: arbitrary bytes through the speaker music device's
// player, as writes of at most 512 bytes on one open.  Every tone must be
// a pitch of the table sounding a non-negative time, every rest positive,
// at most two events per byte, and the player's settings stay in range.
#include <stddef.h>
#include <stdint.h>

#include "dev/isa/spkrvar.h"

namespace {

struct Sink {
    size_t events = 0;
};

bool in_table(int f) {
    for (int p : pitchtab)
        if (p == f) return true;
    return false;
}

void tone(void* a, int f, int ticks) {
    if (!in_table(f) || ticks < 0) __builtin_trap();
    static_cast<Sink*>(a)->events++;
}

void rest(void* a, int ticks) {
    if (ticks <= 0) __builtin_trap();
    static_cast<Sink*>(a)->events++;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const int rates[] = {100, 64, 1000, 1};
    Sink sink;
    struct spkr_player p {};
    spkr_player_reset(&p, rates[data[0] & 3]);
    p.tone = tone;
    p.rest = rest;
    p.arg = &sink;
    const char* s = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    while (left > 0) {
        const size_t n = left < size_t(SPKR_BUFSIZE) ? left : size_t(SPKR_BUFSIZE);
        p.lastpitch = SPKR_TRACK_START;
        playstring(&p, s, n);
        s += n;
        left -= n;
    }
    if (sink.events > 2 * size) __builtin_trap();
    if (p.octave < 0 || p.octave > 6 || p.value < 1 || p.value > 64 || p.fill < 6 || p.fill > 8 || p.whole < 0)
        __builtin_trap();
    return 0;
}
