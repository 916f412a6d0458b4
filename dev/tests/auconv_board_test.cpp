// The converters as the ARM kernel compiles them (char signedness, shifts
// of negative values, byte order): G.711 codes, the interpolation ramp,
// 24-bit sign extension, and a byte-swap selection (ktest.auconv).

#include <stdint.h>

#include "dev/auconv.h"
#include "dev/mulaw.h"
#include "sys/ktest.h"

namespace {

int idle_fetch(struct audio_softc*, struct stream_fetcher*, struct audio_stream*, int) { return 0; }
struct stream_fetcher idle = {idle_fetch};

uint8_t src_mem[64], dst_mem[256];

// Runs `factory` once over `n` bytes of src_mem; the bytes made in dst_mem.
int run(stream_filter_factory_t factory, const audio_format_params& from, const audio_format_params& to, int n) {
    struct audio_stream src = {}, dst = {};
    src.start = src.outp = src_mem;
    src.end = src_mem + sizeof src_mem;
    src.inp = src_mem + n;
    src.used = n;
    src.param = from;
    dst.start = dst.inp = dst.outp = dst_mem;
    dst.end = dst_mem + sizeof dst_mem;
    dst.param = to;
    struct stream_filter* f = factory(nullptr, &from, &to);
    if (f == nullptr) return -1;
    f->set_fetcher(f, &idle);
    f->set_inputbuffer(f, &src);
    (void)f->base.fetch_to(nullptr, &f->base, &dst, sizeof dst_mem);
    f->dtor(f);
    return dst.used;
}

}  // namespace

KTEST(auconv_board, g711_codes) {
    KT_EXPECT_EQ(mulawtolin16[0x00][0] << 8 | mulawtolin16[0x00][1], 644);
    KT_EXPECT_EQ(mulawtolin16[0x80][0] << 8 | mulawtolin16[0x80][1], 64892);
    KT_EXPECT_EQ(alawtolin16[0x55][0] << 8 | alawtolin16[0x55][1], 32760);
    KT_EXPECT_EQ(lintomulaw[128], 0xff);
    KT_EXPECT_EQ(lintoalaw[128], 0xd5);
    const audio_format_params mu = {8000, AUDIO_ENCODING_ULAW, 8, 8, 1};
    const audio_format_params s16 = {8000, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 1};
    src_mem[0] = 0xff;
    src_mem[1] = 0x00;
    KT_ASSERT_EQ(run(mulaw_to_linear16, mu, s16, 2), 4);
    KT_EXPECT_EQ(dst_mem[0] | dst_mem[1] << 8, 0x0000);
    KT_EXPECT_EQ(dst_mem[2] | dst_mem[3] << 8, 0x8284);  // -32124
}

KTEST(auconv_board, upsampling_ramp_and_24_bit_average) {
    const audio_format_params mono = {8000, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 1};
    const audio_format_params stereo = {48000, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2};
    const int16_t in[] = {1000, -2000};
    for (int i = 0; i < 2; i++) src_mem[2 * i] = uint8_t(in[i]), src_mem[2 * i + 1] = uint8_t(uint16_t(in[i]) >> 8);
    KT_ASSERT_EQ(run(aurateconv, mono, stereo, 4), 11 * 4);
    const int16_t want[] = {164, 332, 500, 664, 832, 1000, 507, 3, -500, -993, -1497};
    for (int k = 0; k < 11; k++) {
        KT_EXPECT_EQ(int16_t(dst_mem[4 * k] | dst_mem[4 * k + 1] << 8), want[k]);
        KT_EXPECT_EQ(int16_t(dst_mem[4 * k + 2] | dst_mem[4 * k + 3] << 8), want[k]);
    }
    // Two 24-bit big-endian samples, -8388608 and -1, average to -4194304.
    const audio_format_params two = {8000, AUDIO_ENCODING_SLINEAR_BE, 24, 24, 2};
    const audio_format_params one = {8000, AUDIO_ENCODING_SLINEAR_BE, 24, 24, 1};
    const uint8_t frame[] = {0x80, 0x00, 0x00, 0xff, 0xff, 0xff};
    for (int i = 0; i < 6; i++) src_mem[i] = frame[i];
    KT_ASSERT_EQ(run(aurateconv, two, one, 6), 3);
    KT_EXPECT_EQ(dst_mem[0], 0xc0);
    KT_EXPECT_EQ(dst_mem[1], 0x00);
    KT_EXPECT_EQ(dst_mem[2], 0x00);
}

KTEST(auconv_board, big_endian_request_on_little_endian_hardware) {
    struct audio_format f = {};
    f.mode = AUMODE_PLAY;
    f.encoding = AUDIO_ENCODING_SLINEAR_LE;
    f.validbits = f.precision = 16;
    f.channels = 2;
    f.frequency_type = 1;
    f.frequency[0] = 44100;
    stream_filter_list_t list = {};
    list.append = stream_filter_list_append;
    const audio_format_params be = {44100, AUDIO_ENCODING_SLINEAR_BE, 16, 16, 2};
    KT_EXPECT_EQ(auconv_set_converter(&f, 1, AUMODE_PLAY, &be, 1, &list), 0);
    KT_ASSERT_EQ(list.req_size, 1);
    KT_EXPECT_TRUE(list.filters[0].factory == swap_bytes);
    KT_EXPECT_EQ(list.filters[0].param.encoding, unsigned(AUDIO_ENCODING_SLINEAR_LE));
}
