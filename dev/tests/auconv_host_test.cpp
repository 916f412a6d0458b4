// The conversion framework: the filter list, converter selection, the
// encoding set and the byte-level converters over real rings.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dev/auconv.h"
#include "dev/mulaw.h"
#include "dev/tests/auconv_rig.h"
#include "sys/errno.h"

namespace {

using auconv_test::params;
using auconv_test::pull;
using auconv_test::ring;
using bytes = std::vector<uint8_t>;

constexpr unsigned SLE = AUDIO_ENCODING_SLINEAR_LE, SBE = AUDIO_ENCODING_SLINEAR_BE;
constexpr unsigned ULE = AUDIO_ENCODING_ULINEAR_LE, UBE = AUDIO_ENCODING_ULINEAR_BE;

stream_filter_list_t new_list() {
    stream_filter_list_t l = {};
    l.append = stream_filter_list_append;
    l.prepend = stream_filter_list_prepend;
    l.set = stream_filter_list_set;
    return l;
}

struct stream_filter* dummy_factory(struct audio_softc*, const audio_format_params*, const audio_format_params*) {
    return nullptr;
}

TEST(auconv_list, AppendPrependSetAndOverflow) {
    auconv_test::console_capture console;
    stream_filter_list_t l = new_list();
    for (unsigned i = 0; i < 8; i++) {
        const audio_format_params p = params(8000 + i, SLE, 16, 2);
        l.append(&l, dummy_factory, &p);
    }
    EXPECT_EQ(host::console_take(), "");
    const audio_format_params ninth = params(1, SLE, 16, 2);
    l.append(&l, swap_bytes, &ninth);
    l.prepend(&l, swap_bytes, &ninth);
    EXPECT_EQ(host::console_take(),
              "stream_filter_list_append: increase AUDIO_MAX_FILTERS in dev/audio_if.h\n"
              "stream_filter_list_prepend: increase AUDIO_MAX_FILTERS in dev/audio_if.h\n");
    EXPECT_EQ(l.req_size, 8);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(l.filters[i].param.sample_rate, 8000u + unsigned(i));
        EXPECT_EQ(l.filters[i].factory, dummy_factory);
    }

    stream_filter_list_t m = new_list();
    const audio_format_params a = params(1, SLE, 16, 1), b = params(2, SLE, 16, 1), c = params(3, SLE, 16, 1);
    m.append(&m, swap_bytes, &a);
    m.prepend(&m, change_sign16, &b);  // nearest the hardware now
    EXPECT_EQ(m.req_size, 2);
    EXPECT_EQ(m.filters[0].factory, change_sign16);
    EXPECT_EQ(m.filters[1].factory, swap_bytes);
    EXPECT_EQ(m.filters[1].param.sample_rate, 1u);
    m.set(&m, 4, change_sign8, &c);
    EXPECT_EQ(m.req_size, 5);
    m.set(&m, 0, change_sign8, &c);
    EXPECT_EQ(m.req_size, 5);
    EXPECT_EQ(m.filters[0].factory, change_sign8);
    m.set(&m, 8, swap_bytes, &c);
    m.set(&m, -1, swap_bytes, &c);
    EXPECT_EQ(host::console_take(),
              "stream_filter_list_set: invalid index: 8\nstream_filter_list_set: invalid index: -1\n");
    EXPECT_EQ(m.req_size, 5);
}

struct audio_format row(int mode, unsigned enc, unsigned prec, unsigned ch, std::vector<unsigned> rates,
                        bool range = false) {
    struct audio_format f = {};
    f.mode = mode;
    f.encoding = enc;
    f.validbits = f.precision = prec;
    f.channels = ch;
    f.channel_mask = ch == 1 ? 4 : 3;
    f.frequency_type = range ? 0 : unsigned(rates.size());
    for (size_t i = 0; i < rates.size(); i++) f.frequency[i] = rates[i];
    return f;
}

constexpr int PR = AUMODE_PLAY | AUMODE_RECORD;

TEST(auconv_select, PicksTheFormatAndTheFilters) {
    const std::vector<struct audio_format> s16le_only = {row(PR, SLE, 16, 2, {8000, 48000}, true)};
    const std::vector<struct audio_format> u8_only = {row(PR, ULE, 8, 1, {8000, 22050}, true)};
    const std::vector<struct audio_format> cd_rates = {row(PR, SLE, 16, 2, {44100, 48000})};
    const std::vector<struct audio_format> one_rate = {row(PR, SLE, 16, 2, {48000})};
    const std::vector<struct audio_format> busy_then_free = {row(AUFMT_BUSY | PR, SLE, 16, 2, {8000, 48000}, true),
                                                             row(AUMODE_RECORD, SLE, 16, 2, {8000, 48000}, true)};
    struct want_filter {
        stream_filter_factory_t factory;
        unsigned rate, enc, prec, channels;
    };
    const struct {
        const char* what;
        const std::vector<struct audio_format>* formats;
        int mode, rateconv;
        audio_format_params req;
        int want;
        std::vector<want_filter> filters;  // entry 0 first
    } cases[] = {
        {"exact", &s16le_only, AUMODE_PLAY, 1, params(44100, SLE, 16, 2), 0, {}},
        {"host-order signed is little-endian", &s16le_only, AUMODE_PLAY, 1,
         params(44100, AUDIO_ENCODING_SLINEAR, 16, 2), 0, {}},
        {"s16be on s16le hardware", &s16le_only, AUMODE_PLAY, 1, params(44100, SBE, 16, 2), 0,
         {{swap_bytes, 44100, SLE, 16, 2}}},
        {"u16be on s16le hardware", &s16le_only, AUMODE_RECORD, 1, params(44100, UBE, 16, 2), 0,
         {{swap_bytes_change_sign16, 44100, SLE, 16, 2}}},
        {"u8 played on s16le hardware", &s16le_only, AUMODE_PLAY, 0, params(8000, ULE, 8, 2), 0,
         {{linear8_to_linear16, 8000, SLE, 16, 2}}},
        {"mu-law played on u8 hardware", &u8_only, AUMODE_PLAY, 0, params(8000, AUDIO_ENCODING_ULAW, 8, 1), 0,
         {{mulaw_to_linear8, 8000, ULE, 8, 1}}},
        {"mu-law recorded on u8 hardware", &u8_only, AUMODE_RECORD, 0, params(8000, AUDIO_ENCODING_ULAW, 8, 1), 0,
         {{linear8_to_mulaw, 8000, ULE, 8, 1}}},
        {"s8 on u8 hardware: byte order of one byte is moot", &u8_only, AUMODE_PLAY, 0, params(8000, SBE, 8, 1), 0,
         {{change_sign8, 8000, ULE, 8, 1}}},
        {"11025 in a range", &s16le_only, AUMODE_PLAY, 1, params(11025, SLE, 16, 2), 0, {}},
        {"11025 on a 44100/48000 list: four times", &cd_rates, AUMODE_PLAY, 1, params(11025, SLE, 16, 2), 0,
         {{aurateconv, 44100, SLE, 16, 2}}},
        {"below every rate, no multiple fits: the lowest", &cd_rates, AUMODE_PLAY, 1, params(32000, SLE, 16, 2),
         0, {{aurateconv, 44100, SLE, 16, 2}}},
        {"above every rate: the highest", &cd_rates, AUMODE_PLAY, 1, params(96000, SLE, 16, 2), 0,
         {{aurateconv, 48000, SLE, 16, 2}}},
        {"mono on stereo hardware", &cd_rates, AUMODE_PLAY, 1, params(44100, SLE, 16, 1), 0,
         {{aurateconv, 44100, SLE, 16, 2}}},
        {"mu-law at 8000 on 48000-only hardware: rate, then expansion", &one_rate, AUMODE_PLAY, 1,
         params(8000, AUDIO_ENCODING_ULAW, 8, 1), 0,
         {{aurateconv, 48000, SLE, 16, 2}, {mulaw_to_linear16, 8000, SLE, 16, 1}}},
        {"rate conversion not allowed", &cd_rates, AUMODE_PLAY, 0, params(11025, SLE, 16, 2), -1, {}},
        {"a row in use matches nothing", &busy_then_free, AUMODE_RECORD, 1, params(8000, SLE, 16, 2), 1, {}},
        {"a row of the other direction", &busy_then_free, AUMODE_PLAY, 1, params(8000, SLE, 16, 2), -1, {}},
        {"rate 0 has no multiples", &cd_rates, AUMODE_PLAY, 1, params(0, SLE, 16, 2), -1, {}},
        {"24 bits with no 24-bit row", &cd_rates, AUMODE_PLAY, 1, params(44100, SLE, 24, 2), -1, {}},
        {"adpcm has no table", &cd_rates, AUMODE_PLAY, 1, params(44100, AUDIO_ENCODING_ADPCM, 8, 2), -1, {}},
    };
    for (const auto& c : cases) {
        stream_filter_list_t l = new_list();
        EXPECT_EQ(auconv_set_converter(c.formats->data(), int(c.formats->size()), c.mode, &c.req, c.rateconv, &l),
                  c.want)
            << c.what;
        ASSERT_EQ(l.req_size, int(c.filters.size())) << c.what;
        for (size_t i = 0; i < c.filters.size(); i++) {
            const auto& w = c.filters[i];
            const audio_format_params& p = l.filters[i].param;
            EXPECT_EQ(l.filters[i].factory, w.factory) << c.what << " #" << i;
            EXPECT_EQ(p.sample_rate, w.rate) << c.what << " #" << i;
            EXPECT_EQ(p.encoding, w.enc) << c.what << " #" << i;
            EXPECT_EQ(p.precision, w.prec) << c.what << " #" << i;
            EXPECT_EQ(p.validbits, w.prec) << c.what << " #" << i;
            EXPECT_EQ(p.channels, w.channels) << c.what << " #" << i;
        }
    }
}

// Rates at the top of the 32-bit range: the multiples stop instead of
// wrapping round to a small rate that some row admits.
TEST(auconv_select, MultiplesStopBeforeWrapping) {
    const std::vector<struct audio_format> f = {row(PR, SLE, 16, 2, {8000, 0xffffffffu}),
                                                row(PR, SLE, 16, 1, {0x7fffffffu, 0xfffffffeu})};
    const audio_format_params req = params(0x80000001u, SLE, 16, 1);
    stream_filter_list_t l = new_list();
    // 2 x 0x80000001 wraps to 2; the search must reach the highest rate of
    // the one-channel row instead.
    EXPECT_EQ(auconv_set_converter(f.data(), 2, AUMODE_PLAY, &req, 1, &l), 1);
    ASSERT_EQ(l.req_size, 1);
    EXPECT_EQ(l.filters[0].param.sample_rate, 0xfffffffeu);

    // A low rate and a very high listed one: found without stepping
    // through four billion multiples.
    const std::vector<struct audio_format> g = {row(PR, SLE, 16, 1, {0xfffffffeu})};
    const audio_format_params one = params(1, SLE, 16, 1);
    stream_filter_list_t m = new_list();
    EXPECT_EQ(auconv_set_converter(g.data(), 1, AUMODE_PLAY, &one, 1, &m), 0);
    ASSERT_EQ(m.req_size, 1);
    EXPECT_EQ(m.filters[0].param.sample_rate, 0xfffffffeu);
}

struct enc {
    int encoding, precision, flags;
    bool operator==(const enc&) const = default;
};
std::ostream& operator<<(std::ostream& o, const enc& e) {
    return o << "{" << e.encoding << "/" << e.precision << (e.flags ? " emulated}" : "}");
}

std::vector<enc> query_all(const struct audio_encoding_table* set, std::vector<std::string>* names = nullptr) {
    std::vector<enc> out;
    for (int i = 0;; i++) {
        audio_encoding_desc d = {};
        d.index = i;
        if (auconv_query_encoding(set, &d) != 0) break;
        EXPECT_EQ(d.index, i);
        out.push_back({d.encoding, d.precision, d.flags});
        if (names) names->push_back(d.name);
    }
    return out;
}

TEST(auconv_encodings, BuiltFromTheFormatRows) {
    constexpr int E = AUDIO_ENCODINGFLAG_EMULATED;
    const int U = AUDIO_ENCODING_ULAW, A = AUDIO_ENCODING_ALAW;
    const struct {
        const char* what;
        std::vector<struct audio_format> rows;
        std::vector<enc> want;
        std::string console;
    } cases[] = {
        {"one s16le row",
         {row(PR, SLE, 16, 2, {8000, 48000}, true)},
         {{6, 16, 0}, {7, 16, E}, {8, 16, E}, {9, 16, E}, {U, 8, E}, {A, 8, E}},
         ""},
        {"the same encoding twice is one entry",
         {row(AUMODE_PLAY, SLE, 16, 2, {44100}), row(AUMODE_RECORD, SLE, 16, 1, {8000})},
         {{6, 16, 0}, {7, 16, E}, {8, 16, E}, {9, 16, E}, {U, 8, E}, {A, 8, E}},
         ""},
        {"emulated first, native later",
         {row(PR, ULE, 8, 1, {8000}), row(PR, SBE, 8, 1, {8000}), row(PR, U, 8, 1, {8000})},
         {{8, 8, 0}, {7, 8, 0}, {6, 8, E}, {9, 8, E}, {U, 8, 0}, {A, 8, E}},
         ""},
        {"u16be order; 24 bits offers no companding",
         {row(PR, UBE, 24, 2, {48000})},
         {{9, 24, 0}, {7, 24, E}, {8, 24, E}, {6, 24, E}},
         ""},
        {"encoding 0 and 42 are refused, rows in use skipped",
         {row(PR, 0, 16, 2, {8000}), row(PR | AUFMT_BUSY, SLE, 16, 2, {8000}), row(PR, 42, 8, 1, {8000}),
          row(PR, AUDIO_ENCODING_AC3, 16, 6, {48000})},
         {{18, 16, 0}},
         "auconv_create_encodings: invalid encoding value for audio_format: 0\n"
         "auconv_create_encodings: invalid encoding value for audio_format: 42\n"},
    };
    auconv_test::console_capture console;
    for (const auto& c : cases) {
        struct audio_encoding_table* set = nullptr;
        ASSERT_EQ(auconv_create_encodings(c.rows.data(), int(c.rows.size()), &set), 0) << c.what;
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(query_all(set), c.want) << c.what;
        EXPECT_EQ(host::console_take(), c.console) << c.what;
        auconv_delete_encodings(set);
    }
}

// Past ten entries the set grows; every entry stays readable, names come
// from the encoding table, and indexes outside the set are refused.
TEST(auconv_encodings, GrowsAndAnswersByIndex) {
    std::vector<struct audio_format> rows;
    for (unsigned prec : {8u, 16u, 24u})
        for (unsigned e = AUDIO_ENCODING_MPEG_L1_STREAM; e <= AUDIO_ENCODING_AC3; e++)
            rows.push_back(row(PR, e, prec, 2, {48000}));
    struct audio_encoding_table* set = nullptr;
    ASSERT_EQ(auconv_create_encodings(rows.data(), int(rows.size()), &set), 0);
    std::vector<std::string> names;
    const std::vector<enc> got = query_all(set, &names);
    ASSERT_EQ(got.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(got[i], (enc{int(rows[i].encoding), int(rows[i].precision), 0})) << i;
        EXPECT_EQ(names[i], encoding_names[rows[i].encoding]) << i;
    }
    EXPECT_EQ(names[0], "mpeg_l1_stream");
    EXPECT_EQ(names[6], "ac3");
    audio_encoding_desc d = {};
    d.index = -1;
    EXPECT_EQ(auconv_query_encoding(set, &d), EINVAL);
    d.index = int(rows.size());
    EXPECT_EQ(auconv_query_encoding(set, &d), EINVAL);
    EXPECT_EQ(auconv_query_encoding(nullptr, &d), EINVAL);
    EXPECT_EQ(auconv_delete_encodings(set), 0);
    EXPECT_EQ(auconv_delete_encodings(nullptr), 0);
}

TEST(auconv_simple, ConvertsSampleBySample) {
    const struct {
        const char* what;
        stream_filter_factory_t factory;
        unsigned senc, sprec, denc, dprec;
        bytes in, want;
    } cases[] = {
        {"change_sign8", change_sign8, SLE, 8, ULE, 8, {0x00, 0x7f, 0x80, 0xff}, {0x80, 0xff, 0x00, 0x7f}},
        {"change_sign16 to le", change_sign16, SLE, 16, ULE, 16, {0x34, 0x12, 0x00, 0x80}, {0x34, 0x92, 0x00, 0x00}},
        {"change_sign16 to be", change_sign16, UBE, 16, SBE, 16, {0x12, 0x34, 0x80, 0x00}, {0x92, 0x34, 0x00, 0x00}},
        {"swap_bytes", swap_bytes, SBE, 16, SLE, 16, {0x12, 0x34, 0xab, 0xcd}, {0x34, 0x12, 0xcd, 0xab}},
        {"swap and sign to le", swap_bytes_change_sign16, SBE, 16, ULE, 16, {0x12, 0x34}, {0x34, 0x92}},
        {"swap and sign to be", swap_bytes_change_sign16, SLE, 16, UBE, 16, {0x34, 0x12}, {0x92, 0x34}},
        {"s8 to s16le", linear8_to_linear16, SLE, 8, SLE, 16, {0x81, 0x7f}, {0x00, 0x81, 0x00, 0x7f}},
        {"s8 to u16be", linear8_to_linear16, SLE, 8, UBE, 16, {0x81, 0x7f}, {0x01, 0x00, 0xff, 0x00}},
        {"u8 to s16be", linear8_to_linear16, ULE, 8, SBE, 16, {0x00, 0x80}, {0x80, 0x00, 0x00, 0x00}},
        {"u8 (written u8be) to u16le", linear8_to_linear16, UBE, 8, ULE, 16, {0x42}, {0x00, 0x42}},
        {"s16le to u8", linear16_to_linear8, SLE, 16, ULE, 8, {0xff, 0x12, 0x00, 0x80}, {0x92, 0x00}},
        {"u16be to u8", linear16_to_linear8, UBE, 16, ULE, 8, {0x12, 0xff, 0x80, 0x00}, {0x12, 0x80}},
        {"s16be to s8", linear16_to_linear8, SBE, 16, SLE, 8, {0x12, 0xff}, {0x12}},
    };
    for (const auto& c : cases) {
        ring src(64, params(8000, c.senc, c.sprec, 1));
        ring dst(64, params(8000, c.denc, c.dprec, 1));
        src.put(c.in);
        EXPECT_EQ(pull(c.factory, src, dst, 64), c.want) << c.what;
        EXPECT_EQ(src.s.used, 0) << c.what;
    }
}

// Samples wrapping round both rings, rings whose size is not a whole
// number of samples, a destination already partly filled, and the
// requested amount: none of these loses, invents or misplaces a byte.
TEST(auconv_simple, RingsWrapAndLimitsHold) {
    bytes in;
    for (int i = 0; i < 40; i++) in.push_back(uint8_t(i * 7));
    bytes want16;
    for (uint8_t b : in) want16.insert(want16.end(), {0x00, uint8_t(b ^ 0x80)});

    for (int src_size : {41, 43, 64})
        for (int dst_size : {80, 81, 83, 160})
            for (int offset : {0, 5, 38}) {
                ring src(src_size, params(8000, ULE, 8, 1), offset % src_size);
                ring dst(dst_size, params(8000, SLE, 16, 1), (offset * 3) % dst_size);
                src.put(in);
                bytes got;
                struct stream_filter* f = linear8_to_linear16(nullptr, &src.s.param, &dst.s.param);
                ASSERT_NE(f, nullptr);
                f->set_fetcher(f, &auconv_test::idle_fetcher);
                f->set_inputbuffer(f, &src.s);
                // Pull in odd amounts, draining the destination between pulls.
                for (int step = 0; step < 200 && src.s.used > 0; step++) {
                    ASSERT_EQ(f->base.fetch_to(nullptr, &f->base, &dst.s, 7 + step % 5), 0);
                    ASSERT_LE(dst.s.used, dst_size);
                    const bytes part = dst.take();
                    got.insert(got.end(), part.begin(), part.end());
                }
                f->dtor(f);
                EXPECT_EQ(got, want16) << src_size << " " << dst_size << " " << offset;
            }

    // Three bytes waiting in a four-byte ring: the target (the ring's size)
    // is not reached, but a 16-bit sample does not fit in the one byte
    // left, and nothing is written over the waiting bytes.
    ring src(8, params(8000, SLE, 16, 1));
    ring dst(4, params(8000, SBE, 16, 1), 2);
    src.put({0x11, 0x22, 0x33, 0x44});
    dst.put({0xe1, 0xe2, 0xe3});
    EXPECT_EQ(pull(swap_bytes, src, dst, 4), (bytes{0xe1, 0xe2, 0xe3}));
    EXPECT_EQ(src.s.used, 4);
}

// A fetcher error reaches the caller and nothing is converted.
TEST(auconv_simple, PredecessorErrorIsReturned) {
    struct stream_fetcher failing = {
        [](struct audio_softc*, struct stream_fetcher*, struct audio_stream*, int) { return EIO; }};
    ring src(8, params(8000, SLE, 8, 1));
    ring dst(8, params(8000, ULE, 8, 1));
    src.put({1, 2});
    struct stream_filter* f = change_sign8(nullptr, &src.s.param, &dst.s.param);
    ASSERT_NE(f, nullptr);
    f->set_fetcher(f, &failing);
    f->set_inputbuffer(f, &src.s);
    EXPECT_EQ(f->base.fetch_to(nullptr, &f->base, &dst.s, 8), EIO);
    EXPECT_EQ(dst.s.used, 0);
    f->dtor(f);
}

TEST(auconv_simple, NormalizesEncodings) {
    const struct {
        unsigned enc, prec, want;
    } cases[] = {{AUDIO_ENCODING_SLINEAR, 16, SLE}, {AUDIO_ENCODING_ULINEAR, 8, ULE}, {SBE, 8, SLE},
                 {UBE, 8, ULE},                     {SBE, 16, SBE},                   {UBE, 24, UBE},
                 {AUDIO_ENCODING_ULAW, 8, 1}};
    for (const auto& c : cases) EXPECT_EQ(auconv_normalize_encoding(c.enc, c.prec), c.want) << c.enc << "/" << c.prec;
}

}  // namespace
