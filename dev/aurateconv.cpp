// Sample-rate and channel conversion of signed linear samples (16, 24 and
// 32 bits) by linear interpolation up and decimation down, and the search
// for the hardware rate and channel count it converts to.

#include "dev/auconv.h"

#include "dev/auconv_filter.h"
#include "sys/kmem.h"
#include "sys/systm.h"

using auconv_detail::append_filter;

// ---- Hardware search.

namespace {

bool usable_row(const struct audio_format& f, int direction) { return f.mode >= 0 && (f.mode & direction) != 0; }

// The smallest multiple 2 x rate, 3 x rate, ... up to `hi` that some row
// takes with the other parameters of `hw`; 0 when none.  Worked out per
// row rather than by stepping through the multiples, which for a low rate
// and a wide range would take billions of steps.
unsigned smallest_multiple(const struct audio_format* formats, int nformats, int direction,
                           const struct audio_format_params* hw, unsigned rate, unsigned hi) {
    uint64_t best = 0;
    struct audio_format_params probe = *hw;
    auto consider = [&](int k, uint64_t r) {
        if (r < 2 * uint64_t(rate) || r > hi || r % rate != 0 || (best != 0 && r >= best)) return;
        probe.sample_rate = unsigned(r);
        if (auconv_exact_match(&formats[k], 1, direction, &probe) == 0) best = r;
    };
    for (int k = 0; k < nformats; k++) {
        const struct audio_format& f = formats[k];
        if (f.frequency_type == 0) {
            uint64_t lo = f.frequency[0] > 2 * uint64_t(rate) ? f.frequency[0] : 2 * uint64_t(rate);
            lo = (lo + rate - 1) / rate * rate;
            if (lo <= f.frequency[1]) consider(k, lo);
        } else {
            const unsigned n = f.frequency_type < AUFMT_MAX_FREQUENCIES ? f.frequency_type : AUFMT_MAX_FREQUENCIES;
            for (unsigned j = 0; j < n; j++) consider(k, f.frequency[j]);
        }
    }
    return unsigned(best);
}

}  // namespace

int auconv_rateconv_check_rates(const struct audio_format* formats, int nformats, int direction,
                                const struct audio_format_params* param, struct audio_format_params* hw,
                                stream_filter_list_t* list) {
    const unsigned rate = param->sample_rate;
    // No rate can be reached from 0, and none needs converting to.
    if (rate == 0) return -1;
    const unsigned saved_rate = hw->sample_rate;
    int i = auconv_exact_match(formats, nformats, direction, hw);
    if (i < 0) {
        const unsigned enc = auconv_normalize_encoding(param->encoding, param->precision);
        unsigned lo = ~0u, hi = 0;
        for (int k = 0; k < nformats; k++) {
            const struct audio_format& f = formats[k];
            if (!usable_row(f, direction) || auconv_normalize_encoding(f.encoding, f.precision) != enc) continue;
            if (f.validbits != hw->validbits || f.precision != hw->precision || f.channels != hw->channels) continue;
            const unsigned n = f.frequency_type == 0 ? 2
                               : f.frequency_type < AUFMT_MAX_FREQUENCIES ? f.frequency_type
                                                                          : AUFMT_MAX_FREQUENCIES;
            for (unsigned j = 0; j < n; j++) {
                if (f.frequency[j] < lo) lo = f.frequency[j];
                if (f.frequency[j] > hi) hi = f.frequency[j];
            }
        }
        if (hi == 0) return -1;
        // Multiples first: converting by a whole factor keeps the phase fixed.
        const unsigned m = smallest_multiple(formats, nformats, direction, hw, rate, hi);
        if (m != 0) {
            hw->sample_rate = m;
            i = auconv_exact_match(formats, nformats, direction, hw);
        }
        if (i < 0) {
            hw->sample_rate = rate >= lo ? hi : lo;
            i = auconv_exact_match(formats, nformats, direction, hw);
        }
        if (i < 0) {
            hw->sample_rate = saved_rate;
            return -1;
        }
    }
    append_filter(list, aurateconv, hw);
    return i;
}

int auconv_rateconv_check_channels(const struct audio_format* formats, int nformats, int direction,
                                   const struct audio_format_params* param, stream_filter_list_t* list) {
    struct audio_format_params hw = *param;
    int i = auconv_rateconv_check_rates(formats, nformats, direction, param, &hw, list);
    if (i >= 0) return i;
    for (unsigned ch = param->channels + 1; ch <= AURATECONV_MAX_CHANNELS; ch++) {
        hw.channels = ch;
        i = auconv_rateconv_check_rates(formats, nformats, direction, param, &hw, list);
        if (i >= 0) return i;
    }
    if (param->channels == 2) {
        hw.channels = 1;
        i = auconv_rateconv_check_rates(formats, nformats, direction, param, &hw, list);
        if (i >= 0) return i;
    }
    return -1;
}

// ---- The filter.

void aurateconv_dtor(struct stream_filter* f) {
    if (f != nullptr) kmem_free(f, sizeof(struct aurateconv));
}

struct stream_filter* aurateconv(struct audio_softc*, const struct audio_format_params* from,
                                 const struct audio_format_params* to) {
    // The phase arithmetic divides by both rates and keeps their sum in 32
    // bits; the state holds AURATECONV_MAX_CHANNELS per frame.
    if (from->sample_rate == 0 || to->sample_rate == 0 || from->sample_rate > ~0u - to->sample_rate) return nullptr;
    if (from->channels == 0 || from->channels > AURATECONV_MAX_CHANNELS || to->channels == 0 ||
        to->channels > AURATECONV_MAX_CHANNELS)
        return nullptr;
    auto* r = static_cast<struct aurateconv*>(kmem_zalloc(sizeof(struct aurateconv), KM_SLEEPOK));
    if (r == nullptr) return nullptr;
    r->base.base.fetch_to = aurateconv_fetch_to;
    r->base.dtor = aurateconv_dtor;
    r->base.set_fetcher = stream_filter_set_fetcher;
    r->base.set_inputbuffer = stream_filter_set_inputbuffer;
    r->from = *from;
    r->to = *to;
    r->count = from->sample_rate < to->sample_rate ? from->sample_rate + to->sample_rate : 0;
    return &r->base;
}

namespace {

template <int Bytes, bool BigEndian>
struct sample_io {
    static int32_t get(const uint8_t* p) {
        uint32_t v = 0;
        for (int i = 0; i < Bytes; i++) v |= uint32_t(p[BigEndian ? i : Bytes - 1 - i]) << (8 * (Bytes - 1 - i));
        if constexpr (Bytes == 3) return int32_t(v << 8) >> 8;
        else if constexpr (Bytes == 2) return int16_t(v);
        else return int32_t(v);
    }
    static void put(uint8_t* p, int32_t s) {
        const uint32_t v = uint32_t(s);
        for (int i = 0; i < Bytes; i++) p[BigEndian ? i : Bytes - 1 - i] = uint8_t(v >> (8 * (Bytes - 1 - i)));
    }
};

// A ring end seen from the converter's loop: the pointer lives in a local
// so that the byte stores of the samples (which may alias anything) do not
// force the stream record to be read back after every byte.
struct cursor {
    uint8_t* p;
    uint8_t* start;
    uint8_t* end;
};

// Frames may straddle the end of a ring whose size is not a whole number
// of frames; samples are then moved a byte at a time.
template <typename IO, int Bytes>
inline int32_t read_sample(cursor& c) {
    int32_t v;
    if (c.end - c.p >= Bytes) {
        v = IO::get(c.p);
        c.p += Bytes;
    } else {
        uint8_t b[Bytes];
        for (int i = 0; i < Bytes; i++) {
            b[i] = *c.p++;
            if (c.p == c.end) c.p = c.start;
        }
        v = IO::get(b);
    }
    if (c.p == c.end) c.p = c.start;
    return v;
}

template <typename IO, int Bytes>
inline void write_sample(cursor& c, int32_t v) {
    if (c.end - c.p >= Bytes) {
        IO::put(c.p, v);
        c.p += Bytes;
    } else {
        uint8_t b[Bytes];
        IO::put(b, v);
        for (int i = 0; i < Bytes; i++) {
            *c.p++ = b[i];
            if (c.p == c.end) c.p = c.start;
        }
    }
    if (c.p == c.end) c.p = c.start;
}

template <int Bytes, bool BigEndian>
void convert(struct aurateconv* r, struct audio_stream* src, struct audio_stream* dst, int target, int sframe,
             int dframe) {
    using IO = sample_io<Bytes, BigEndian>;
    const unsigned sch = r->from.channels, dch = r->to.channels;
    const uint32_t srate = r->from.sample_rate, drate = r->to.sample_rate;
    cursor in = {src->outp, src->start, src->end};
    cursor out = {dst->inp, dst->start, dst->end};
    int sused = src->used, dused = dst->used;
    // Room for one more frame: below the target and a whole frame free.
    const int ring = int(dst->end - dst->start);
    const int limit = target < ring - dframe + 1 ? target : ring - dframe + 1;
    uint32_t count = r->count;
    int32_t prev[AURATECONV_MAX_CHANNELS], next[AURATECONV_MAX_CHANNELS], v[AURATECONV_MAX_CHANNELS];
    for (unsigned c = 0; c < sch; c++) prev[c] = r->prev[c], next[c] = r->next[c];

    // A frame that lies whole before the ring's end (nearly always) is moved
    // without checking each sample against it.
    auto read_frame = [&](int32_t* to) __attribute__((always_inline)) {
        if (in.end - in.p > sframe) {
            for (unsigned c = 0; c < sch; c++, in.p += Bytes) to[c] = IO::get(in.p);
        } else {
            for (unsigned c = 0; c < sch; c++) to[c] = read_sample<IO, Bytes>(in);
        }
        sused -= sframe;
    };
    auto put = [&](int32_t value, bool whole) __attribute__((always_inline)) {
        if (whole) {
            IO::put(out.p, value);
            out.p += Bytes;
        } else {
            write_sample<IO, Bytes>(out, value);
        }
    };
    auto write_frame = [&](const int32_t* from) __attribute__((always_inline)) {
        const bool whole = out.end - out.p > dframe;
        if (sch == 1) {
            put(from[0], whole);
            if (dch >= 2) put(from[0], whole);
            for (unsigned c = 2; c < dch; c++) put(0, whole);
        } else if (sch == 2 && dch == 1) {
            put(int32_t((int64_t(from[0]) + from[1]) / 2), whole);
        } else {
            const unsigned n = dch < sch ? dch : sch;
            for (unsigned c = 0; c < n; c++) put(from[c], whole);
            for (unsigned c = n; c < dch; c++) put(0, whole);
        }
        dused += dframe;
    };

    if (srate == drate) {
        while (dused < limit && sused >= sframe) {
            read_frame(v);
            write_frame(v);
        }
    } else if (drate < srate) {
        while (dused < limit && sused >= sframe) {
            read_frame(v);
            count += drate;
            if (count >= srate) {
                count -= srate;
                write_frame(v);
            }
        }
    } else {
        // t = count * 256 / drate, kept as quotient and remainder so that
        // no frame pays for a division.
        const uint64_t scaled = uint64_t(count) * 256;
        uint32_t t = uint32_t(scaled / drate), rem = uint32_t(scaled % drate);
        const uint64_t step_scaled = uint64_t(srate) * 256;
        const uint32_t step_t = uint32_t(step_scaled / drate), step_rem = uint32_t(step_scaled % drate);
        while (dused < limit) {
            if (count >= drate) {
                if (sused < sframe) break;
                count -= drate;
                t -= 256;
                for (unsigned c = 0; c < sch; c++) prev[c] = next[c];
                read_frame(next);
            }
            if constexpr (Bytes == 4) {
                for (unsigned c = 0; c < sch; c++)
                    v[c] = int32_t((int64_t(next[c]) * t + int64_t(256 - t) * prev[c]) >> 8);
            } else if (sch == 1) {
                v[0] = (next[0] * int32_t(t) + int32_t(256 - t) * prev[0]) >> 8;
            } else {
                for (unsigned c = 0; c < sch; c++) v[c] = (next[c] * int32_t(t) + int32_t(256 - t) * prev[c]) >> 8;
            }
            write_frame(v);
            count += srate;
            t += step_t;
            rem += step_rem;
            if (rem >= drate) rem -= drate, t++;
        }
    }

    for (unsigned c = 0; c < sch; c++) r->prev[c] = prev[c], r->next[c] = next[c];
    r->count = count;
    src->outp = in.p;
    src->used = sused;
    dst->inp = out.p;
    dst->used = dused;
}

}  // namespace

int aurateconv_fetch_to(struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* dst, int max) {
    auto* r = reinterpret_cast<struct aurateconv*>(self);
    struct audio_stream* src = r->base.src;
    const int sframe = int(r->from.channels * (r->from.precision / 8));
    const int dframe = int(r->to.channels * (r->to.precision / 8));
    const unsigned enc = r->from.encoding, prec = r->from.precision;
    const bool supported = (enc == AUDIO_ENCODING_SLINEAR_LE || enc == AUDIO_ENCODING_SLINEAR_BE) &&
                           (prec == 16 || prec == 24 || prec == 32);
    // The destination is written in the source's sample format.
    if (!supported || r->to.encoding != enc || r->to.precision != prec) {
        const bool dst_bad = supported;
        kern::printf("%s: internal error: unsupported encoding: enc=%u prec=%u\n", "aurateconv_fetch_to",
                     dst_bad ? r->to.encoding : enc, dst_bad ? r->to.precision : prec);
        return 0;
    }

    int frames = (max < 0 ? 0 : max) / dframe;
    if (frames < 1) frames = 1;
    uint64_t in_frames = uint64_t(r->from.sample_rate) * unsigned(frames) / r->to.sample_rate;
    if (in_frames < 1) in_frames = 1;
    const uint64_t in_bytes = in_frames * unsigned(sframe);
    if (r->base.prev != nullptr) {
        const int want = in_bytes > (1u << 28) ? (1 << 28) : int(in_bytes);
        if (int err = r->base.prev->fetch_to(sc, r->base.prev, src, want)) return err;
    }
    int target = frames > (1 << 28) / dframe ? (1 << 28) / dframe * dframe : frames * dframe;
    int cap = int(dst->end - dst->start);
    cap -= cap % dframe;
    if (cap < target) target = cap;

    const bool be = enc == AUDIO_ENCODING_SLINEAR_BE;
    switch (prec) {
        case 16: be ? convert<2, true>(r, src, dst, target, sframe, dframe) : convert<2, false>(r, src, dst, target, sframe, dframe); break;
        case 24: be ? convert<3, true>(r, src, dst, target, sframe, dframe) : convert<3, false>(r, src, dst, target, sframe, dframe); break;
        default: be ? convert<4, true>(r, src, dst, target, sframe, dframe) : convert<4, false>(r, src, dst, target, sframe, dframe); break;
    }
    return 0;
}
