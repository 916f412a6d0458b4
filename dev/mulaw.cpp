// G.711 companding filters.  The tables are computed at build time from
// the G.711 segment rules rather than written out.

#include "dev/mulaw.h"

#include "dev/auconv_filter.h"

using auconv_detail::convert_samples;

namespace {

// G.711 mu-law decoding, 14-bit magnitude scaled to 16 bits.
constexpr int mulaw_decode(uint8_t code) {
    // Mu-law codes are stored inverted, so after the inversion a set top bit means negative. Code
    // 0x00 becomes 0xff: exponent 7, (120 + 132) << 7 = 32256, less 132 gives 32124, returned as
    // -32124.
    const int c = ~code & 0xff;
    const int exponent = (c >> 4) & 7;
    // The bias 0x84 is added before the shift and taken off after it, which makes the segments
    // join without gaps and lets both 0x7f and 0xff decode to 0.
    const int magnitude = ((((c & 0x0f) << 3) + 0x84) << exponent) - 0x84;
    return (c & 0x80) ? -magnitude : magnitude;
}

// G.711 A-law decoding, 13-bit magnitude scaled to 16 bits.
constexpr int alaw_decode(uint8_t code) {
    // The XOR undoes the inversion of alternate bits. Here a set top bit means positive, the
    // reverse of the mu-law case above.
    const int c = code ^ 0x55;
    const int exponent = (c >> 4) & 7;
    // The added 8 is half a step of 16, so the result lies in the middle of its interval. There is
    // no exact zero: code 0x55 decodes to -8 and 0xd5 to 8.
    int magnitude = ((c & 0x0f) << 4) + 8;
    if (exponent != 0) magnitude = (magnitude + 0x100) << (exponent - 1);
    return (c & 0x80) ? magnitude : -magnitude;
}

// Inverse of mulaw_decode up to rounding. Sample 1000 gives 250, plus the bias 283, which lies in
// segment 3 with step bits 1; 0x31 ^ 0xff is 0xce, and that decodes to 988.
constexpr uint8_t mulaw_encode(int sample16) {
    constexpr int bias = 0x21, clip = 8159;
    int v = sample16 >> 2;  // 14 significant bits
    int mask = 0xff;
    if (v < 0) {
        v = -v;
        mask = 0x7f;
    }
    // The clip comes before the bias: 8159 + 33 is 8192, exactly the bound of segment 7, so a
    // clipped value runs on to segment 8 and takes the largest code, 0x80 for positive and 0x00
    // for negative samples.
    if (v > clip) v = clip;
    v += bias;
    int segment = 0;
    while (segment < 8 && v >= (0x40 << segment)) segment++;
    if (segment >= 8) return uint8_t(0x7f ^ mask);
    return uint8_t(((segment << 4) | ((v >> (segment + 1)) & 0x0f)) ^ mask);
}

// Inverse of alaw_decode up to rounding. Sample 1000 gives 125, segment 2, step bits 15; 0x2f ^
// 0xd5 is 0xfa, and that decodes to 1008.
constexpr uint8_t alaw_encode(int sample16) {
    int v = sample16 >> 3;  // 13 significant bits
    int mask = 0xd5;
    if (v < 0) {
        mask = 0x55;
        // The one's complement maps -1 to 0 and -4096 to 4095, so a negative 16-bit sample stays
        // within the seven segment shifts and needs no clip.
        v = -v - 1;
    }
    int segment = 0;
    while (segment < 8 && v >= (0x20 << segment)) segment++;
    if (segment >= 8) return uint8_t(0x7f ^ mask);
    int code = segment << 4;
    // Segments 0 and 1 share the same step size, hence the same shift by one; from segment 2 on
    // the step doubles each time.
    code |= segment < 2 ? (v >> 1) & 0x0f : (v >> segment) & 0x0f;
    return uint8_t(code ^ mask);
}

// The array sits in a struct because a constexpr function can return a struct but not a bare
// array.
struct lin16_table {
    uint8_t v[256][2];
};
struct code_table {
    uint8_t v[256];
};

template <int (*Decode)(uint8_t)>
constexpr lin16_table make_lin16() {
    lin16_table t{};
    for (int c = 0; c < 256; c++) {
        // Adding 0x8000 moves the signed range to 0..65535, so a decoded 0 is stored as 0x80,
        // 0x00.
        const unsigned offset = unsigned(Decode(uint8_t(c)) + 0x8000);
        t.v[c][0] = uint8_t(offset >> 8);
        t.v[c][1] = uint8_t(offset);
    }
    return t;
}

template <uint8_t (*Encode)(int)>
constexpr code_table make_codes() {
    code_table t{};
    // The index is the high byte of an offset binary sample: 0 stands for -32768, 128 for 0 and
    // 255 for 32512.
    for (int x = 0; x < 256; x++) t.v[x] = Encode((x - 128) * 256);
    return t;
}

constexpr lin16_table mulaw_lin16 = make_lin16<mulaw_decode>();
constexpr lin16_table alaw_lin16 = make_lin16<alaw_decode>();
constexpr code_table mulaw_codes = make_codes<mulaw_encode>();
constexpr code_table alaw_codes = make_codes<alaw_encode>();

// These checks pin the extremes and the zero codes at build time; 644 is -32124 + 32768, and 32760
// is -8 + 32768.
static_assert(mulaw_lin16.v[0x00][0] == (644 >> 8) && mulaw_lin16.v[0x00][1] == (644 & 0xff));
static_assert(mulaw_lin16.v[0x7f][0] == 0x80 && mulaw_lin16.v[0xff][1] == 0x00);
static_assert(alaw_lin16.v[0x55][0] == (32760 >> 8) && alaw_lin16.v[0x55][1] == (32760 & 0xff));
static_assert(mulaw_codes.v[128] == 0xff && alaw_codes.v[128] == 0xd5);

// Expansion to 16 bits: the table holds offset binary high byte first.
template <bool LittleEndian, bool Signed>
int expand16(const uint8_t (*table)[2], struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* dst,
             int max) {
    // Offset binary and two's complement differ only in the top bit, so flipping it in the high
    // byte is the whole signed conversion; the low byte is the same in both.
    constexpr uint8_t flip = Signed ? 0x80 : 0;
    constexpr int hi = LittleEndian ? 1 : 0;
    return convert_samples<1, 2>(sc, self, dst, max, [table](const uint8_t* in, uint8_t* out) {
        const uint8_t* e = table[in[0]];
        out[hi] = e[0] ^ flip;
        out[hi ^ 1] = e[1];
    });
}

// The target format is read from the destination stream on each call; an encoding outside these
// four converts nothing and returns 0.
int to_linear16(const uint8_t (*table)[2], struct audio_softc* sc, struct stream_fetcher* self,
                struct audio_stream* dst, int max) {
    switch (dst->param.encoding) {
        case AUDIO_ENCODING_SLINEAR_LE: return expand16<true, true>(table, sc, self, dst, max);
        case AUDIO_ENCODING_SLINEAR_BE: return expand16<false, true>(table, sc, self, dst, max);
        case AUDIO_ENCODING_ULINEAR_LE: return expand16<true, false>(table, sc, self, dst, max);
        case AUDIO_ENCODING_ULINEAR_BE: return expand16<false, false>(table, sc, self, dst, max);
        default: return 0;
    }
}

// Keeps just the high byte of the table entry, so the low eight bits are truncated, not rounded.
// Mu-law 0x00, stored as 0x0284, gives 0x02 unsigned or 0x82 signed.
int to_linear8(const uint8_t (*table)[2], struct audio_softc* sc, struct stream_fetcher* self,
               struct audio_stream* dst, int max) {
    const uint8_t flip = dst->param.encoding == AUDIO_ENCODING_ULINEAR_LE ? 0 : 0x80;
    return convert_samples<1, 1>(sc, self, dst, max,
                                 [table, flip](const uint8_t* in, uint8_t* out) { out[0] = table[in[0]][0] ^ flip; });
}

int from_linear16(const uint8_t* codes, struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* dst,
                  int max) {
    int msb;
    uint8_t flip;
    // The source format is known only to the filter around the fetcher, so self must be the
    // fetcher at the start of a stream_filter.
    switch (reinterpret_cast<struct stream_filter*>(self)->src->param.encoding) {
        case AUDIO_ENCODING_SLINEAR_LE: msb = 1, flip = 0x80; break;
        case AUDIO_ENCODING_SLINEAR_BE: msb = 0, flip = 0x80; break;
        case AUDIO_ENCODING_ULINEAR_LE: msb = 1, flip = 0; break;
        case AUDIO_ENCODING_ULINEAR_BE: msb = 0, flip = 0; break;
        default: return 0;
    }
    // Only the high byte selects the code. The signed little-endian sample 1000 is e8 03; 0x03 ^
    // 0x80 is index 131, the mu-law code of 768, so samples 768 to 1023 all give 0xd3.
    return convert_samples<2, 1>(sc, self, dst, max,
                                 [codes, msb, flip](const uint8_t* in, uint8_t* out) { out[0] = codes[in[msb] ^ flip]; });
}

int from_linear8(const uint8_t* codes, struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* dst,
                 int max) {
    const unsigned enc = reinterpret_cast<struct stream_filter*>(self)->src->param.encoding;
    // The encoding is normalized for 8 bits first, so that equivalent names for unsigned bytes
    // compare equal to the one tested here.
    const uint8_t flip = auconv_normalize_encoding(enc, 8) == AUDIO_ENCODING_ULINEAR_LE ? 0 : 0x80;
    return convert_samples<1, 1>(sc, self, dst, max,
                                 [codes, flip](const uint8_t* in, uint8_t* out) { out[0] = codes[in[0] ^ flip]; });
}

}  // namespace

// The public names are references to the build-time arrays themselves, so no second copy exists
// and the array bounds stay part of the type.
const uint8_t (&mulawtolin16)[256][2] = mulaw_lin16.v;
const uint8_t (&alawtolin16)[256][2] = alaw_lin16.v;
const uint8_t (&lintomulaw)[256] = mulaw_codes.v;
const uint8_t (&lintoalaw)[256] = alaw_codes.v;

int mulaw_to_linear16_fetch_to(struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* dst, int max) {
    return to_linear16(mulaw_lin16.v, sc, self, dst, max);
}
int alaw_to_linear16_fetch_to(struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* dst, int max) {
    return to_linear16(alaw_lin16.v, sc, self, dst, max);
}
int mulaw_to_linear8_fetch_to(struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* dst, int max) {
    return to_linear8(mulaw_lin16.v, sc, self, dst, max);
}
int alaw_to_linear8_fetch_to(struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* dst, int max) {
    return to_linear8(alaw_lin16.v, sc, self, dst, max);
}
int linear16_to_mulaw_fetch_to(struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* dst, int max) {
    return from_linear16(mulaw_codes.v, sc, self, dst, max);
}
int linear16_to_alaw_fetch_to(struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* dst, int max) {
    return from_linear16(alaw_codes.v, sc, self, dst, max);
}
int linear8_to_mulaw_fetch_to(struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* dst, int max) {
    return from_linear8(mulaw_codes.v, sc, self, dst, max);
}
int linear8_to_alaw_fetch_to(struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* dst, int max) {
    return from_linear8(alaw_codes.v, sc, self, dst, max);
}

// Defines the factory for one filter and pastes _fetch_to onto its name, so a fetch routine of
// that name must exist above. The format arguments go unused because the fetch routines read the
// encoding from the streams.
#define MULAW_FACTORY(name)                                                                              \
    struct stream_filter* name(struct audio_softc*, const struct audio_format_params*,                  \
                               const struct audio_format_params*) {                                     \
        return auconv_nocontext_filter_factory(name##_fetch_to);                                        \
    }

MULAW_FACTORY(mulaw_to_linear16)
MULAW_FACTORY(mulaw_to_linear8)
MULAW_FACTORY(linear16_to_mulaw)
MULAW_FACTORY(linear8_to_mulaw)
MULAW_FACTORY(alaw_to_linear16)
MULAW_FACTORY(alaw_to_linear8)
MULAW_FACTORY(linear16_to_alaw)
MULAW_FACTORY(linear8_to_alaw)
