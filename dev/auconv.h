// Format conversion for the audio device: the list operations drivers use
// to request filters, the encoding set drivers publish, converter
// selection, the simple byte-level converters and the rate/channel
// converter.  Stream, fetcher, filter and list records are in
// dev/audio_if.h.  The fetch routines run in the interrupt path: they
// never allocate or sleep.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/audio_if.h"

// The encodings a driver's format table offers: count, then entries laid
// out as the user's encoding record.  Room grows AUCONV_ENCODING_CHUNK
// entries at a time; the room is the count rounded up to a chunk.
#define AUCONV_ENCODING_CHUNK 10
struct audio_encoding_table {
    int count;
    struct audio_encoding_desc encodings[];
};
static_assert(sizeof(struct audio_encoding_desc) == 32);

typedef int (*stream_fetch_to_t)(struct audio_softc*, struct stream_fetcher*, struct audio_stream*, int);

// ---- Streams.

// Free bytes of a ring.
static inline int audio_stream_get_space(const struct audio_stream* s) {
    return int(s->end - s->start) - s->used;
}
static inline int audio_stream_get_used(const struct audio_stream* s) { return s->used; }
// `p` advanced by `n` bytes (n below the ring size), wrapped at end.
static inline uint8_t* audio_stream_add(const struct audio_stream* s, uint8_t* p, int n) {
    p += n;
    if (p >= s->end) p -= s->end - s->start;
    return p;
}
// Frees the buffer (kernel memory) and zeroes the record.
void audio_stream_dtor(struct audio_stream* s);

// ---- Filters and the request list.

void stream_filter_set_fetcher(struct stream_filter* f, struct stream_fetcher* prev);
void stream_filter_set_inputbuffer(struct stream_filter* f, struct audio_stream* src);

void stream_filter_list_append(stream_filter_list_t* list, stream_filter_factory_t factory,
                               const struct audio_format_params* param);
void stream_filter_list_prepend(stream_filter_list_t* list, stream_filter_factory_t factory,
                                const struct audio_format_params* param);
void stream_filter_list_set(stream_filter_list_t* list, int index, stream_filter_factory_t factory,
                            const struct audio_format_params* param);

// A filter with no state of its own around `fetch_to`; NULL when memory is
// short (never sleeps).
struct stream_filter* auconv_nocontext_filter_factory(stream_fetch_to_t fetch_to);
void auconv_nocontext_filter_dtor(struct stream_filter* f);

// ---- Simple converters (factories and their fetch routines).
#define AUCONV_DECLARE_FILTER(name)                                                                      \
    struct stream_filter* name(struct audio_softc*, const struct audio_format_params*,                  \
                               const struct audio_format_params*);                                      \
    int name##_fetch_to(struct audio_softc*, struct stream_fetcher*, struct audio_stream*, int)

AUCONV_DECLARE_FILTER(change_sign8);
AUCONV_DECLARE_FILTER(change_sign16);
AUCONV_DECLARE_FILTER(swap_bytes);
AUCONV_DECLARE_FILTER(swap_bytes_change_sign16);
AUCONV_DECLARE_FILTER(linear8_to_linear16);
AUCONV_DECLARE_FILTER(linear16_to_linear8);

// ---- Rate and channel conversion (signed linear 16, 24, 32 bits).
#define AURATECONV_MAX_CHANNELS 12
struct aurateconv {
    struct stream_filter base;
    struct audio_format_params from;
    struct audio_format_params to;
    uint32_t count;  // phase counter
    int32_t prev[AURATECONV_MAX_CHANNELS];
    int32_t next[AURATECONV_MAX_CHANNELS];
};
struct stream_filter* aurateconv(struct audio_softc*, const struct audio_format_params* from,
                                 const struct audio_format_params* to);
int aurateconv_fetch_to(struct audio_softc*, struct stream_fetcher*, struct audio_stream*, int);
void aurateconv_dtor(struct stream_filter*);

// ---- Selection internals (shared by the rate search).

// 10 and 11 are host order (little-endian); at 8 bits byte order is moot.
unsigned auconv_normalize_encoding(unsigned encoding, unsigned precision);
// The first usable row for `direction` that takes `param` as it is; -1.
int auconv_exact_match(const struct audio_format* formats, int nformats, int direction,
                       const struct audio_format_params* param);
// Adds (encoding, precision) unless present; 0 or ENOMEM (the set is then
// freed and *set is NULL).
int auconv_add_encoding(int encoding, int precision, int flags, struct audio_encoding_table** set);
// The hardware rate and channel count that a rate converter can reach from
// `param`; appends `aurateconv` to `list` and returns the row, or -1.
int auconv_rateconv_check_channels(const struct audio_format* formats, int nformats, int direction,
                                   const struct audio_format_params* param, stream_filter_list_t* list);
int auconv_rateconv_check_rates(const struct audio_format* formats, int nformats, int direction,
                                const struct audio_format_params* param, struct audio_format_params* hw,
                                stream_filter_list_t* list);
