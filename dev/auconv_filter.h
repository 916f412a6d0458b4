// The pull loop shared by the stateless sample converters (auconv.cpp,
// mulaw.cpp).  Private to the conversion code.
#pragma once

#include "dev/auconv.h"

namespace auconv_detail {

inline bool little_endian(unsigned encoding) {
    return encoding == AUDIO_ENCODING_SLINEAR_LE || encoding == AUDIO_ENCODING_ULINEAR_LE;
}
inline bool is_signed(unsigned encoding) {
    return encoding == AUDIO_ENCODING_SLINEAR_LE || encoding == AUDIO_ENCODING_SLINEAR_BE;
}

// Drivers call through the list's own operation; a list that the caller
// zeroed without installing one still takes the request.
inline void append_filter(stream_filter_list_t* list, stream_filter_factory_t factory,
                   const struct audio_format_params* param) {
    if (list->append != nullptr) list->append(list, factory, param);
    else stream_filter_list_append(list, factory, param);
}

// Pulls about `max_used` bytes of output through `self`, `In` input bytes
// making `Out` output bytes, `conv(in, out)` converting one sample.  Stops
// at the target, when the source runs dry, or when the destination has no
// room for a whole sample (a caller-supplied fill level that is not a whole
// number of samples never pushes the ring past its end).
template <int In, int Out, typename Conv>
int convert_samples(struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* dst, int max_used,
                    Conv conv) {
    auto* f = reinterpret_cast<struct stream_filter*>(self);
    struct audio_stream* src = f->src;
    int m = max_used < 0 ? 0 : max_used;
    if (m > (1 << 28)) m = 1 << 28;
    m = (m + Out - 1) / Out * Out;
    if (f->prev != nullptr) {
        if (int err = f->prev->fetch_to(sc, f->prev, src, m / Out * In)) return err;
    }
    int cap = int(dst->end - dst->start);
    cap -= cap % Out;
    const int target = m < cap ? m : cap;
    while (dst->used < target && src->used >= In && audio_stream_get_space(dst) >= Out) {
        int n = (target - dst->used + Out - 1) / Out;
        const int room = audio_stream_get_space(dst) / Out;
        if (room < n) n = room;
        if (src->used / In < n) n = src->used / In;
        const int in_run = int(src->end - src->outp) / In;
        const int out_run = int(dst->end - dst->inp) / Out;
        if (in_run < n) n = in_run;
        if (out_run < n) n = out_run;
        if (n == 0) {
            // A sample straddles the end of a ring whose size is not a whole
            // number of samples: gather and scatter it byte by byte.
            uint8_t in[In], out[Out];
            uint8_t* p = src->outp;
            for (int i = 0; i < In; i++) {
                in[i] = *p;
                p = audio_stream_add(src, p, 1);
            }
            conv(in, out);
            uint8_t* q = dst->inp;
            for (int i = 0; i < Out; i++) {
                *q = out[i];
                q = audio_stream_add(dst, q, 1);
            }
            src->outp = p;
            dst->inp = q;
            n = 1;
        } else {
            const uint8_t* p = src->outp;
            uint8_t* q = dst->inp;
            for (int i = 0; i < n; i++, p += In, q += Out) conv(p, q);
            src->outp = audio_stream_add(src, src->outp, n * In);
            dst->inp = audio_stream_add(dst, dst->inp, n * Out);
        }
        src->used -= n * In;
        dst->used += n * Out;
    }
    return 0;
}

}  // namespace auconv_detail
