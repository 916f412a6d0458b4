// USB audio streams on the board under strict caches, driven through the
// audio attachment's test double as the audio layer will drive them: a
// stereo tone played for 10 virtual seconds in each of the emulator's
// audio function's formats (16-bit at 44100 and 48000 Hz, unsigned 8-bit
// at 48000, mu-law at 44100), its ring refilled block by block from the
// block callback, and a recording taken from the function's WAV file,
// whose hash the check (dev/usb/tests/uaudio_stream_check.py) compares
// with the file's.  Runs only with the word "uaudio_stream" on the boot
// command line.

#include <stdint.h>

#include "arch/arm/tests/dcache_on.h"
#include "dev/audio_double.h"
#include "dev/ata/tests/disk_board_support.h"
#include "dev/usb/uaudiovar.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/device.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

using disk_board::boot_word;

// One period of the tone (100 samples: 441 Hz at 44100, 480 Hz at 48000),
// half of full scale.
int16_t tone_at(uint32_t i) {
    static const int16_t q[26] = {0,     1029,  2053,  3070,  4075,  5063,  6031,  6976,  7893,
                                  8779,  9630,  10444, 11216, 11943, 12624, 13255, 13833, 14357,
                                  14825, 15233, 15582, 15869, 16094, 16255, 16352, 16384};
    const uint32_t k = i % 100;  // quarter-wave symmetry
    if (k <= 25) return q[k];
    if (k <= 50) return q[50 - k];
    if (k <= 75) return static_cast<int16_t>(-q[k - 50]);
    return static_cast<int16_t>(-q[100 - k]);
}

// G.711 mu-law of a 16-bit sample.
uint8_t mulaw(int16_t s) {
    int v = s;
    const int sign = v < 0 ? 0x80 : 0;
    if (v < 0) v = -v;
    if (v > 32635) v = 32635;
    v += 0x84;
    int exp = 7;
    for (int mask = 0x4000; (v & mask) == 0 && exp > 0; mask >>= 1) exp--;
    const int mant = (v >> (exp + 3)) & 0x0f;
    return static_cast<uint8_t>(~(sign | exp << 4 | mant));
}

struct play_run {
    uint8_t* ring = nullptr;
    uint32_t blk = 0, nblk = 0, frame_bytes = 0, encoding = 0;
    uint32_t blocks = 0, tone_frames = 0;
    uint64_t next_frame = 0;  // the sample frame the next refilled block starts with
    volatile bool done = false;
    uint32_t channels = 0, precision = 0;
    void fill(uint32_t b) {
        uint8_t* p = ring + b * blk;
        for (uint32_t i = 0; i < blk / frame_bytes; i++, next_frame++) {
            const bool on = next_frame < tone_frames;
            const int16_t s = on ? tone_at(static_cast<uint32_t>(next_frame)) : 0;
            for (uint32_t c = 0; c < channels; c++) {
                if (encoding == AUDIO_ENCODING_ULAW) {
                    *p++ = mulaw(s);
                } else if (precision == 8) {
                    *p++ = static_cast<uint8_t>((s >> 8) + 0x80);
                } else {
                    *p++ = static_cast<uint8_t>(s);
                    *p++ = static_cast<uint8_t>(s >> 8);
                }
            }
        }
    }
};

// The block just played is refilled with what follows the ring's end,
// as the audio layer does; the channel reads at most six transfers ahead.
void play_block(void* arg) {
    play_run* r = static_cast<play_run*>(arg);
    r->fill(r->blocks % r->nblk);
    if (++r->blocks * r->blk >= r->tone_frames * r->frame_bytes + 20 * r->blk) r->done = true;
}

struct audio_double_entry* wait_for(const char* xname) {
    static bool started;
    if (!started) {
        started = true;
        disk_board::start_disk_stack();
        for (int i = 0; i < 3000 && config_pending > 0; i++) kpause("uaudwait", false, 1, nullptr);
    }
    return audio_double_find(xname);
}

void play_tone(const char* xname, uint32_t rate, uint32_t encoding, uint32_t precision, uint32_t channels) {
    struct audio_double_entry* e = wait_for(xname);
    KT_ASSERT_TRUE(e != nullptr);
    struct uaudio_softc* sc = static_cast<struct uaudio_softc*>(e->hdl);
    audio_format_params p = {rate, encoding, precision, precision, channels};
    audio_format_params r = p;
    stream_filter_list_t pfil{}, rfil{};
    KT_ASSERT_EQ(e->hw->set_params(e->hdl, AUMODE_PLAY, AUMODE_PLAY, &p, &r, &pfil, &rfil), 0);
    KT_EXPECT_EQ(pfil.req_size, 0);  // the format is the device's own
    play_run run;
    run.frame_bytes = channels * precision / 8;
    run.encoding = encoding;
    run.channels = channels;
    run.precision = precision;
    run.blk = rate / 100 * run.frame_bytes;  // one transfer a block
    run.nblk = 16;
    run.tone_frames = rate * 10;
    run.ring = static_cast<uint8_t*>(kmem_alloc(run.blk * run.nblk, KM_SLEEPOK));
    for (uint32_t b = 0; b < run.nblk; b++) run.fill(b);
    mutex_enter(&sc->sc_intr_lock);
    const int err = e->hw->trigger_output(e->hdl, run.ring, run.ring + run.blk * run.nblk, static_cast<int>(run.blk),
                                          play_block, &run, &p);
    mutex_exit(&sc->sc_intr_lock);
    KT_EXPECT_EQ(err, 0);
    for (int t = 0; err == 0 && t < 20 * hz && !run.done; t++) kpause("uaudplay", false, 1, nullptr);
    KT_EXPECT_TRUE(run.done);
    mutex_enter(&sc->sc_intr_lock);
    KT_EXPECT_EQ(e->hw->halt_output(e->hdl), 0);
    mutex_exit(&sc->sc_intr_lock);
    KT_EXPECT_TRUE(sc->sc_playchan.pipe == nullptr);
    kmem_free(run.ring, run.blk * run.nblk);
    printf("uaudio_stream: %s played %lu Hz encoding %lu precision %lu channels %lu: %lu blocks of %lu\n", xname,
           (unsigned long)rate, (unsigned long)encoding, (unsigned long)precision, (unsigned long)channels,
           (unsigned long)run.blocks, (unsigned long)run.blk);
}

// The four takes, in the order the check reads their files.
KTEST_AT(uaudio_stream, tones_in_every_format, KTEST_POINT_ROOT) {
    if (!boot_word("uaudio_stream")) return;
    running_clock clock;
    dcache_on dc;
    play_tone("uaudio0", 44100, AUDIO_ENCODING_SLINEAR_LE, 16, 2);
    play_tone("uaudio0", 48000, AUDIO_ENCODING_SLINEAR_LE, 16, 2);
    play_tone("uaudio0", 48000, AUDIO_ENCODING_ULINEAR_LE, 8, 2);
    play_tone("uaudio0", 44100, AUDIO_ENCODING_ULAW, 8, 2);
}

struct rec_run {
    uint32_t bytes = 0, want = 0, blk = 0;
    volatile bool done = false;
};

void rec_block(void* arg) {
    rec_run* r = static_cast<rec_run*>(arg);
    r->bytes += r->blk;
    if (r->bytes >= r->want) r->done = true;
}

// One second of the function's recording, hashed as it arrived.
KTEST_AT(uaudio_stream, record_from_the_wav_file, KTEST_POINT_ROOT) {
    if (!boot_word("uaudio_stream")) return;
    running_clock clock;
    dcache_on dc;
    struct audio_double_entry* e = wait_for("uaudio0");
    KT_ASSERT_TRUE(e != nullptr);
    struct uaudio_softc* sc = static_cast<struct uaudio_softc*>(e->hdl);
    audio_format_params p = {44100, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2};
    audio_format_params r = p;
    stream_filter_list_t pfil{}, rfil{};
    KT_ASSERT_EQ(e->hw->set_params(e->hdl, AUMODE_RECORD, AUMODE_RECORD, &p, &r, &pfil, &rfil), 0);
    const int blk = e->hw->round_blocksize(e->hdl, 1, AUMODE_RECORD, &r);
    KT_EXPECT_EQ(blk % 60, 0);
    rec_run run;
    run.want = 176400;
    run.blk = static_cast<uint32_t>(blk);
    const uint32_t size = 2 * run.want;
    uint8_t* ring = static_cast<uint8_t*>(kmem_zalloc(size, KM_SLEEPOK));
    mutex_enter(&sc->sc_intr_lock);
    const int err = e->hw->trigger_input(e->hdl, ring, ring + size, blk, rec_block, &run, &r);
    mutex_exit(&sc->sc_intr_lock);
    KT_EXPECT_EQ(err, 0);
    for (int t = 0; err == 0 && t < 10 * hz && !run.done; t++) kpause("uaudrec", false, 1, nullptr);
    mutex_enter(&sc->sc_intr_lock);
    KT_EXPECT_EQ(e->hw->halt_input(e->hdl), 0);
    mutex_exit(&sc->sc_intr_lock);
    KT_EXPECT_TRUE(run.done);
    uint32_t h = 2166136261u;  // FNV-1a over the first second
    for (uint32_t i = 0; i < run.want; i++) h = (h ^ ring[i]) * 16777619u;
    printf("uaudio_stream: recorded %lu bytes fnv1a 0x%08lx\n", (unsigned long)run.want, (unsigned long)h);
    kmem_free(ring, size);
}

}  // namespace
