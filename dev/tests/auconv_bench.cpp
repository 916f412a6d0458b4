// Instruction cost of the converters in the interrupt path (bench.auconv,
// profiled by tools/bench-kernel.sh): mulaw_to_linear16_fetch_to
// expanding 512 mu-law samples to 16-bit signed little-endian per call,
// and aurateconv_fetch_to taking 8000 Hz mono to 48000 Hz stereo, 480
// output frames per call.  The case prints the samples and frames made so
// that the script can divide the profiled instructions by them.

#include <stdint.h>

#include "dev/auconv.h"
#include "dev/mulaw.h"
#include "sys/ktest.h"
#include "sys/systm.h"

namespace {

constexpr int kRounds = 64, kSamples = 512, kFrames = 480;
alignas(64) uint8_t src_mem[2048];
alignas(64) uint8_t dst_mem[4096];

int idle_fetch(struct audio_softc*, struct stream_fetcher*, struct audio_stream*, int) { return 0; }
struct stream_fetcher idle = {idle_fetch};

void ring(struct audio_stream* s, uint8_t* mem, int size, const audio_format_params& p) {
    *s = {};
    s->start = s->inp = s->outp = mem;
    s->end = mem + size;
    s->param = p;
}

// Pulls `max` bytes per round with the source refilled to `in_bytes`;
// the bytes made.
long run(struct stream_filter* f, const audio_format_params& from, const audio_format_params& to, int in_bytes,
         int max) {
    struct audio_stream src, dst;
    ring(&src, src_mem, sizeof src_mem, from);
    ring(&dst, dst_mem, sizeof dst_mem, to);
    f->set_fetcher(f, &idle);
    f->set_inputbuffer(f, &src);
    long made = 0;
    for (int r = 0; r < kRounds; r++) {
        src.outp = src.start;
        src.inp = src.start + in_bytes;
        src.used = in_bytes;
        dst.inp = dst.outp = dst.start;
        dst.used = 0;
        (void)f->base.fetch_to(nullptr, &f->base, &dst, max);
        made += dst.used;
    }
    return made;
}

}  // namespace

KTEST(bench, auconv) {
    for (unsigned i = 0; i < sizeof src_mem; i++) src_mem[i] = uint8_t(i * 37);
    const audio_format_params mu = {8000, AUDIO_ENCODING_ULAW, 8, 8, 1};
    const audio_format_params s16 = {8000, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 1};
    struct stream_filter* f = mulaw_to_linear16(nullptr, &mu, &s16);
    KT_ASSERT_TRUE(f != nullptr);
    const long samples = run(f, mu, s16, kSamples, 2 * kSamples) / 2;
    f->dtor(f);
    KT_EXPECT_EQ(samples, long(kRounds) * kSamples);

    const audio_format_params out = {48000, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2};
    f = aurateconv(nullptr, &s16, &out);
    KT_ASSERT_TRUE(f != nullptr);
    const long frames = run(f, s16, out, 2 * kFrames / 6, 4 * kFrames) / 4;
    f->dtor(f);
    KT_EXPECT_GE(frames, long(kRounds) * (kFrames - 6));
    printf("# auconvbench samples %ld frames %ld\n", samples, frames);
}
