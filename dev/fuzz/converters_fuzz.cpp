// Random conversion chains: converter selection over random format
// tables, the encoding set of those tables, and chains of up to four
// filters with random parameters pulled with random amounts through
// rings of random sizes.  No pull may hang, touch memory outside a ring,
// or leave a ring's fill level outside 0..size.

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dev/auconv.h"
#include "dev/mulaw.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/systm.h"

// ---- What the converters call, over the host's allocator.
extern "C" {
// The flags and sizes that kernel callers pass are ignored here; only kmem_zalloc has to hand out
// cleared memory.
void* kmem_alloc(size_t size, int) { return malloc(size); }
void* kmem_zalloc(size_t size, int) { return calloc(1, size); }
void kmem_free(void* p, size_t) { free(p); }
}
namespace kern {
int printf(const char*, ...) { return 0; }
}  // namespace kern
// Returns the full source length even when it cuts the copy: "mulaw" into 4 bytes stores "mul" and
// a terminator and returns 5. With size 0 nothing is written, and the test also keeps size - 1
// from wrapping.
size_t strlcpy(char* dst, const char* src, size_t size) noexcept {
    const size_t n = strlen(src);
    if (size > 0) {
        const size_t k = n < size - 1 ? n : size - 1;
        memcpy(dst, src, k);
        dst[k] = 0;
    }
    return n;
}
// The position is the encoding number, so the order must not change.
const char* const encoding_names[AUDIO_NENCODINGS] = {
    "", "mulaw", "alaw", "", "", "adpcm", "slinear_le", "slinear_be", "ulinear_le", "ulinear_be",
    "slinear", "ulinear", "mpeg_l1_stream", "mpeg_l1_packets", "mpeg_l1_system", "mpeg_l2_stream",
    "mpeg_l2_packets", "mpeg_l2_system", "ac3"};

namespace {

struct input {
    const uint8_t* p;
    size_t n;
    // Past the end this yields 0 rather than failing, so a short input still decodes into a
    // complete set of parameters.
    uint8_t u8() {
        if (n == 0) return 0;
        n--;
        return *p++;
    }
    uint32_t u32() { return uint32_t(u8()) | uint32_t(u8()) << 8 | uint32_t(u8()) << 16 | uint32_t(u8()) << 24; }
};

const unsigned precisions[] = {16, 8, 24, 32, 0, 4, 16, 12};
// The last three entries, 0, 1 and the largest unsigned value, probe the extremes of rate
// arithmetic.
const unsigned rates[] = {8000, 11025, 22050, 44100, 48000, 0, 1, 0xffffffffu};

unsigned pick_rate(input& in) {
    const uint8_t r = in.u8();
    // Bytes below 0xf0 use the table, for example 12 % 8 = 4 gives 48000; the other sixteen values
    // take a raw 32-bit rate.
    return r < 0xf0 ? rates[r % 8] : in.u32();
}

struct audio_format_params pick_params(input& in) {
    struct audio_format_params p = {};
    p.sample_rate = pick_rate(in);
    p.encoding = in.u8() % 20;
    p.precision = precisions[in.u8() % 8];
    p.validbits = p.precision;
    p.channels = in.u8() % 15;
    return p;
}

// The chain picks from these without regard to the formats, so a factory may turn its parameters
// down and return null.
const stream_filter_factory_t factories[] = {
    change_sign8,      change_sign16,     swap_bytes,        swap_bytes_change_sign16, linear8_to_linear16,
    linear16_to_linear8, aurateconv,      mulaw_to_linear16, mulaw_to_linear8,         linear16_to_mulaw,
    linear8_to_mulaw,  alaw_to_linear16,  alaw_to_linear8,   linear16_to_alaw,         linear8_to_alaw,
};

// size repeats what the stream's own pointers say, so ring_check can judge the stream against a
// value the filters cannot reach. mem is owned here and freed by chain.
struct fuzz_ring {
    uint8_t* mem;
    int size;
    struct audio_stream s;
};

void ring_init(fuzz_ring* r, int size, int offset, const struct audio_format_params& p) {
    r->size = size;
    r->mem = static_cast<uint8_t*>(malloc(size_t(size)));
    memset(r->mem, 0x5a, size_t(size));
    r->s = {};
    r->s.start = r->mem;
    r->s.end = r->mem + size;
    // Starting both pointers at the same offset makes an empty ring that wraps early: offset 205
    // in a ring of 200 starts at 5. Size must be at least 1.
    r->s.inp = r->s.outp = r->mem + offset % size;
    r->s.param = p;
}

void ring_check(const fuzz_ring* r) {
    const struct audio_stream& s = r->s;
    if (s.used < 0 || s.used > r->size || s.inp < s.start || s.inp >= s.end || s.outp < s.start ||
        s.outp >= s.end)
        abort();
    // in - out agrees with the fill level.
    const long d = (s.inp - s.outp + r->size) % r->size;
    // Adding the size before the modulo keeps the distance from going negative: size 10, in at 2,
    // out at 7 gives 5. A full ring has distance 0, which is why used is reduced as well.
    if (!(d == s.used % r->size)) abort();
}

// The source of the chain: fills the first ring from the input bytes.
struct source_fetcher {
    // Must stay the first member, as source_fetch casts the base pointer back to the whole struct.
    struct stream_fetcher base;
    input* in;
};
int source_fetch(struct audio_softc*, struct stream_fetcher* self, struct audio_stream* dst, int max) {
    auto* f = reinterpret_cast<source_fetcher*>(self);
    int want = max < 0 ? 0 : max;
    // max is a target fill level, not an amount to add: with used at 3 and max 8, up to five bytes
    // go in. A full ring or an exhausted input ends the loop early.
    while (dst->used < want && audio_stream_get_space(dst) > 0 && f->in->n > 0) {
        *dst->inp = f->in->u8();
        dst->inp = audio_stream_add(dst, dst->inp, 1);
        dst->used++;
    }
    return 0;
}

void selection(input& in) {
    struct audio_format formats[8] = {};
    // From 0 to 8 formats, so the empty table is covered too.
    const int n = in.u8() % 9;
    for (int i = 0; i < n; i++) {
        struct audio_format& f = formats[i];
        const uint8_t m = in.u8();
        f.mode = (m & 3) | (m & 4 ? AUFMT_BUSY : 0);
        f.encoding = in.u8() % 20;
        f.precision = precisions[in.u8() % 8];
        f.validbits = in.u8() & 1 ? f.precision : f.precision / 2;
        f.channels = in.u8() % 14;
        f.frequency_type = in.u8() % 20;  // may claim more rates than the row holds
        for (unsigned k = 0; k < AUFMT_MAX_FREQUENCIES; k++) f.frequency[k] = pick_rate(in);
    }
    stream_filter_list_t list = {};
    list.append = stream_filter_list_append;
    list.prepend = stream_filter_list_prepend;
    list.set = stream_filter_list_set;
    const struct audio_format_params req = pick_params(in);
    const int mode = 1 + in.u8() % 2;
    const int i = auconv_set_converter(formats, n, mode, &req, in.u8() & 1, &list);
    // -1 means no format matched, and is the only accepted result when n is 0.
    if (i < -1 || i >= n || list.req_size < 0 || list.req_size > AUDIO_MAX_FILTERS) abort();
    for (int k = 0; k < list.req_size; k++) {
        // Every requested filter can be made from the parameters around it.
        const struct audio_format_params& hw = list.filters[k].param;
        // Filter 0 sits next to the hardware and the last one next to the user. With two filters,
        // filter 0 has filters[1].param on its user side and filter 1 has req. Playing converts
        // user to hardware and recording the other way, hence the swapped arguments below.
        const struct audio_format_params& user = k + 1 < list.req_size ? list.filters[k + 1].param : req;
        struct stream_filter* f = mode == AUMODE_PLAY ? list.filters[k].factory(nullptr, &user, &hw)
                                                      : list.filters[k].factory(nullptr, &hw, &user);
        if (f != nullptr) f->dtor(f);
    }
    struct audio_encoding_table* set = nullptr;
    if (auconv_create_encodings(formats, n, &set) != 0) abort();
    for (int k = -1; k < 40; k++) {
        struct audio_encoding_desc d = {};
        d.index = k;
        // A negative index must be refused, and a name must end within its array.
        if (auconv_query_encoding(set, &d) == 0 && (k < 0 || d.name[sizeof d.name - 1] != 0)) abort();
    }
    auconv_delete_encodings(set);
}

void chain(input& in) {
    // Filter i reads rings[i] and writes rings[i + 1], so there is one ring more than there are
    // filters.
    constexpr int max_filters = 4;
    const int nf = 1 + in.u8() % max_filters;
    fuzz_ring rings[max_filters + 1];
    struct stream_filter* filters[max_filters] = {};
    struct audio_format_params p = pick_params(in);
    ring_init(&rings[0], 1 + in.u8() % 200, in.u8(), p);
    int made = 0;
    for (int i = 0; i < nf; i++) {
        const stream_filter_factory_t factory = factories[in.u8() % (sizeof factories / sizeof factories[0])];
        const struct audio_format_params q = pick_params(in);
        ring_init(&rings[i + 1], 1 + in.u8() % 200, in.u8(), q);
        filters[i] = factory(nullptr, &rings[i].s.param, &q);
        // Set before the null test so that the ring just made for a refused filter is still freed
        // below.
        made = i + 1;
        if (filters[i] == nullptr) break;
    }
    source_fetcher src = {{source_fetch}, &in};
    bool complete = filters[made - 1] != nullptr;
    if (complete) {
        for (int i = 0; i < made; i++) {
            // Each filter pulls from the one before it and the first from the input, so one fetch
            // on the last filter drives the whole chain.
            filters[i]->set_fetcher(filters[i], i == 0 ? &src.base : &filters[i - 1]->base);
            filters[i]->set_inputbuffer(filters[i], &rings[i].s);
        }
        fuzz_ring& out = rings[made];
        for (int step = 0; step < 64 && in.n > 0; step++) {
            const uint8_t how = in.u8();
            const int max = how == 0xff ? int(in.u32()) : how;
            struct stream_filter* last = filters[made - 1];
            (void)last->base.fetch_to(nullptr, &last->base, &out.s, max);
            for (int i = 0; i <= made; i++) ring_check(&rings[i]);
            // Drain some of the output.
            int drain = in.u8() % (out.s.used + 1);
            // Draining a full ring moves the pointer by size % size = 0, which is the same place
            // once around.
            out.s.outp = audio_stream_add(&out.s, out.s.outp, drain % out.size);
            out.s.used -= drain;
        }
    }
    // Filters go first because they hold pointers into the rings.
    for (int i = 0; i < made; i++)
        if (filters[i] != nullptr) filters[i]->dtor(filters[i]);
    for (int i = 0; i <= made; i++) free(rings[i].mem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    input in = {data, size};
    // An empty input reads as 0 and goes to chain, which builds one-byte rings and makes no pull.
    if (in.u8() & 1) selection(in);
    else chain(in);
    return 0;
}
