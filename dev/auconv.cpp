// Conversion framework: the filter list, the encoding set, converter
// selection and the byte-level converters.

#include "dev/auconv.h"

#include "dev/auconv_filter.h"
#include "dev/mulaw.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/systm.h"

using auconv_detail::append_filter;
using auconv_detail::convert_samples;
using auconv_detail::is_signed;
using auconv_detail::little_endian;

// ---- Streams and filters.

void audio_stream_dtor(struct audio_stream* s) {
    // kmem_free must get the size the buffer was allocated with, so bufsize has to stay unchanged
    // while start is set. Zeroing the record afterwards makes a second call a no-op.
    if (s->start != nullptr && s->bufsize > 0) kmem_free(s->start, s->bufsize);
    *s = {};
}

// prev is the fetcher that refills this filter's source. convert_samples calls it first, passing
// src as its destination; with a null prev it converts only what src already holds.
void stream_filter_set_fetcher(struct stream_filter* f, struct stream_fetcher* prev) { f->prev = prev; }

// src is read without a null check by the fetch routines, so it must be set before the first
// fetch.
void stream_filter_set_inputbuffer(struct stream_filter* f, struct audio_stream* src) { f->src = src; }

// A full list drops the request with only a console message; the caller gets no error. *param is
// copied, so callers may pass a local, as auconv_set_converter does.
void stream_filter_list_append(stream_filter_list_t* list, stream_filter_factory_t factory,
                               const struct audio_format_params* param) {
    if (list->req_size >= AUDIO_MAX_FILTERS) {
        kern::printf("%s: increase AUDIO_MAX_FILTERS in dev/audio_if.h\n", "stream_filter_list_append");
        return;
    }
    list->filters[list->req_size].factory = factory;
    list->filters[list->req_size].param = *param;
    list->req_size++;
}

void stream_filter_list_prepend(stream_filter_list_t* list, stream_filter_factory_t factory,
                                const struct audio_format_params* param) {
    if (list->req_size >= AUDIO_MAX_FILTERS) {
        kern::printf("%s: increase AUDIO_MAX_FILTERS in dev/audio_if.h\n", "stream_filter_list_prepend");
        return;
    }
    // Shifts from the top down so that no entry is overwritten before it has been moved: with
    // three entries, 2 goes to 3, 1 to 2, then 0 to 1.
    for (int i = list->req_size; i > 0; i--) list->filters[i] = list->filters[i - 1];
    list->filters[0].factory = factory;
    list->filters[0].param = *param;
    list->req_size++;
}

void stream_filter_list_set(stream_filter_list_t* list, int index, stream_filter_factory_t factory,
                            const struct audio_format_params* param) {
    if (index < 0 || index >= AUDIO_MAX_FILTERS) {
        kern::printf("%s: invalid index: %d\n", "stream_filter_list_set", index);
        return;
    }
    list->filters[index].factory = factory;
    list->filters[index].param = *param;
    // The size grows to cover index but never shrinks. Setting index 2 in an empty list gives a
    // size of 3, and slots 0 and 1 are then counted although this call did not fill them.
    if (list->req_size < index + 1) list->req_size = index + 1;
}

// Frees exactly one struct stream_filter. A filter that embeds it in a larger record needs a
// destructor of its own, because the size passed here would not match.
void auconv_nocontext_filter_dtor(struct stream_filter* f) {
    if (f != nullptr) kmem_free(f, sizeof *f);
}

// The zeroed allocation leaves prev and src null until set_fetcher and set_inputbuffer are called.
struct stream_filter* auconv_nocontext_filter_factory(stream_fetch_to_t fetch_to) {
    auto* f = static_cast<struct stream_filter*>(kmem_zalloc(sizeof(struct stream_filter), KM_NONBLOCK));
    if (f == nullptr) return nullptr;
    f->base.fetch_to = fetch_to;
    f->dtor = auconv_nocontext_filter_dtor;
    f->set_fetcher = stream_filter_set_fetcher;
    f->set_inputbuffer = stream_filter_set_inputbuffer;
    return f;
}

// Defines the factory for a fetch routine called name_fetch_to, which must exist under that name.
// Both format arguments are ignored.
#define AUCONV_NOCONTEXT_FACTORY(name)                                                                   \
    struct stream_filter* name(struct audio_softc*, const struct audio_format_params*,                  \
                               const struct audio_format_params*) {                                     \
        return auconv_nocontext_filter_factory(name##_fetch_to);                                        \
    }

// ---- Byte-level converters.  The stream parameters, not the factory's,
// decide byte order and signedness.

namespace {

// The cast relies on the stream_fetcher being the first member of stream_filter, so a pointer to
// either has the same address; convert_samples depends on this too.
inline const struct audio_stream* source_of(struct stream_fetcher* self) {
    return reinterpret_cast<struct stream_filter*>(self)->src;
}

}  // namespace

// Flipping the top bit moves the zero level between 0x00 (signed) and 0x80 (unsigned). The
// operation is its own inverse, so one routine serves both playing and recording.
int change_sign8_fetch_to(struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* dst, int max) {
    return convert_samples<1, 1>(sc, self, dst, max, [](const uint8_t* in, uint8_t* out) { out[0] = in[0] ^ 0x80; });
}

int change_sign16_fetch_to(struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* dst, int max) {
    // A sign change keeps the byte order, so the destination's encoding also locates the top byte
    // in the source. Little-endian silence, bytes 00 00, becomes 00 80 in unsigned form.
    const int msb = little_endian(dst->param.encoding) ? 1 : 0;
    return convert_samples<2, 2>(sc, self, dst, max, [msb](const uint8_t* in, uint8_t* out) {
        out[0] = in[0];
        out[1] = in[1];
        out[msb] ^= 0x80;
    });
}

int swap_bytes_fetch_to(struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* dst, int max) {
    return convert_samples<2, 2>(sc, self, dst, max, [](const uint8_t* in, uint8_t* out) {
        const uint8_t b0 = in[0];
        out[0] = in[1];
        out[1] = b0;
    });
}

int swap_bytes_change_sign16_fetch_to(struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* dst,
                                      int max) {
    // The bytes are in the destination's order once swapped, so the sign bit is looked up by the
    // destination encoding and flipped in out. For example, signed big-endian 12 34 becomes 34 12,
    // then 34 92 as unsigned little-endian.
    const int msb = little_endian(dst->param.encoding) ? 1 : 0;
    return convert_samples<2, 2>(sc, self, dst, max, [msb](const uint8_t* in, uint8_t* out) {
        const uint8_t b0 = in[0];
        out[0] = in[1];
        out[1] = b0;
        out[msb] ^= 0x80;
    });
}

int linear8_to_linear16_fetch_to(struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* dst,
                                 int max) {
    // is_signed knows only the explicit byte-order codes, so the 8-bit side is normalized first; a
    // host-order signed code would otherwise count as unsigned.
    const unsigned senc = auconv_normalize_encoding(source_of(self)->param.encoding, 8);
    const unsigned denc = dst->param.encoding;
    const uint8_t flip = is_signed(senc) != is_signed(denc) ? 0x80 : 0;
    const int msb = little_endian(denc) ? 1 : 0;
    return convert_samples<1, 2>(sc, self, dst, max, [flip, msb](const uint8_t* in, uint8_t* out) {
        // The 8-bit sample becomes the top byte and the low byte is zero. Unsigned 0xC0 to signed
        // big-endian: flip is 0x80, giving bytes 40 00, or 0x4000.
        out[msb] = in[0] ^ flip;
        out[msb ^ 1] = 0;
    });
}

int linear16_to_linear8_fetch_to(struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* dst,
                                 int max) {
    const unsigned senc = source_of(self)->param.encoding;
    const unsigned denc = auconv_normalize_encoding(dst->param.encoding, 8);
    const uint8_t flip = is_signed(senc) != is_signed(denc) ? 0x80 : 0;
    const int msb = little_endian(senc) ? 1 : 0;
    // Keeps only the top byte, dropping the low one without rounding. Signed little-endian FF 12
    // gives 0x12 for a signed destination and 0x92 for an unsigned one.
    return convert_samples<2, 1>(sc, self, dst, max,
                                 [flip, msb](const uint8_t* in, uint8_t* out) { out[0] = in[msb] ^ flip; });
}

AUCONV_NOCONTEXT_FACTORY(change_sign8)
AUCONV_NOCONTEXT_FACTORY(change_sign16)
AUCONV_NOCONTEXT_FACTORY(swap_bytes)
AUCONV_NOCONTEXT_FACTORY(swap_bytes_change_sign16)
AUCONV_NOCONTEXT_FACTORY(linear8_to_linear16)
AUCONV_NOCONTEXT_FACTORY(linear16_to_linear8)

// ---- Converter selection.

namespace {

// One hardware format reachable from the user's encoding by a single filter: play_conv turns user
// samples into it, rec_conv turns it back. Row order is preference, since the first row the
// hardware takes wins, and a row with precision 0 ends the table.
struct conv_table {
    unsigned hw_encoding;
    unsigned validbits;
    unsigned precision;
    stream_filter_factory_t play_conv;
    stream_filter_factory_t rec_conv;
};

constexpr unsigned SLE = AUDIO_ENCODING_SLINEAR_LE, SBE = AUDIO_ENCODING_SLINEAR_BE;
constexpr unsigned ULE = AUDIO_ENCODING_ULINEAR_LE, UBE = AUDIO_ENCODING_ULINEAR_BE;

// The 16-bit rows come first because mu-law expands to more than 8 bits; the 8-bit rows lose
// resolution and are a fallback.
const struct conv_table mulaw_table[] = {
    {SLE, 16, 16, mulaw_to_linear16, linear16_to_mulaw}, {SBE, 16, 16, mulaw_to_linear16, linear16_to_mulaw},
    {ULE, 16, 16, mulaw_to_linear16, linear16_to_mulaw}, {UBE, 16, 16, mulaw_to_linear16, linear16_to_mulaw},
    {SLE, 8, 8, mulaw_to_linear8, linear8_to_mulaw},     {ULE, 8, 8, mulaw_to_linear8, linear8_to_mulaw},
    {0, 0, 0, nullptr, nullptr}};
const struct conv_table alaw_table[] = {
    {SLE, 16, 16, alaw_to_linear16, linear16_to_alaw}, {SBE, 16, 16, alaw_to_linear16, linear16_to_alaw},
    {ULE, 16, 16, alaw_to_linear16, linear16_to_alaw}, {UBE, 16, 16, alaw_to_linear16, linear16_to_alaw},
    {SLE, 8, 8, alaw_to_linear8, linear8_to_alaw},     {ULE, 8, 8, alaw_to_linear8, linear8_to_alaw},
    {0, 0, 0, nullptr, nullptr}};
// Signed 8-bit itself has no row, since auconv_exact_match has already been tried by the time a
// table is searched. The same holds for the tables below.
const struct conv_table s8_table[] = {{SLE, 16, 16, linear8_to_linear16, linear16_to_linear8},
                                      {SBE, 16, 16, linear8_to_linear16, linear16_to_linear8},
                                      {ULE, 8, 8, change_sign8, change_sign8},
                                      {0, 0, 0, nullptr, nullptr}};
const struct conv_table u8_table[] = {{SLE, 16, 16, linear8_to_linear16, linear16_to_linear8},
                                      {SBE, 16, 16, linear8_to_linear16, linear16_to_linear8},
                                      {SLE, 8, 8, change_sign8, change_sign8},
                                      {ULE, 16, 16, linear8_to_linear16, linear16_to_linear8},
                                      {UBE, 16, 16, linear8_to_linear16, linear16_to_linear8},
                                      {0, 0, 0, nullptr, nullptr}};
// In the four 16-bit tables each conversion is a byte swap, a sign flip or both, so no row loses
// precision.
const struct conv_table s16le_table[] = {{SBE, 16, 16, swap_bytes, swap_bytes},
                                         {ULE, 16, 16, change_sign16, change_sign16},
                                         {UBE, 16, 16, swap_bytes_change_sign16, swap_bytes_change_sign16},
                                         {0, 0, 0, nullptr, nullptr}};
const struct conv_table s16be_table[] = {{SLE, 16, 16, swap_bytes, swap_bytes},
                                         {UBE, 16, 16, change_sign16, change_sign16},
                                         {ULE, 16, 16, swap_bytes_change_sign16, swap_bytes_change_sign16},
                                         {0, 0, 0, nullptr, nullptr}};
const struct conv_table u16le_table[] = {{SLE, 16, 16, change_sign16, change_sign16},
                                         {UBE, 16, 16, swap_bytes, swap_bytes},
                                         {SBE, 16, 16, swap_bytes_change_sign16, swap_bytes_change_sign16},
                                         {0, 0, 0, nullptr, nullptr}};
const struct conv_table u16be_table[] = {{SBE, 16, 16, change_sign16, change_sign16},
                                         {ULE, 16, 16, swap_bytes, swap_bytes},
                                         {SLE, 16, 16, swap_bytes_change_sign16, swap_bytes_change_sign16},
                                         {0, 0, 0, nullptr, nullptr}};

// A frequency_type of 0 means a continuous range from frequency[0] to frequency[1], both ends
// included. Otherwise it counts the discrete rates listed, capped at the array size so that a
// larger count cannot read past the end.
bool rate_admitted(const struct audio_format& f, unsigned rate) {
    if (f.frequency_type == 0) return f.frequency[0] <= rate && rate <= f.frequency[1];
    const unsigned n = f.frequency_type < AUFMT_MAX_FREQUENCIES ? f.frequency_type : AUFMT_MAX_FREQUENCIES;
    for (unsigned i = 0; i < n; i++)
        if (f.frequency[i] == rate) return true;
    return false;
}

// A negative mode marks a row as disabled. It must be tested apart from the mask, because a
// negative value has high bits set and could still match direction.
bool usable(const struct audio_format& f, int direction) { return f.mode >= 0 && (f.mode & direction) != 0; }

// Signed linear at a width the rate converter handles.
bool rateconv_capable(unsigned normalized_encoding, unsigned precision, unsigned validbits) {
    // Unsigned and 8-bit samples are refused, so they need an encoding filter before the rate can
    // change. Fewer valid bits than the container are fine, such as 24 in 32.
    return (normalized_encoding == SLE || normalized_encoding == SBE) &&
           (precision == 16 || precision == 24 || precision == 32) && validbits <= precision;
}

}  // namespace

// Folds equivalent codes into one so that encodings can be compared with ==. At 8 bits SBE becomes
// SLE, while at 16 bits it stays as it is; non-linear encodings pass through unchanged.
unsigned auconv_normalize_encoding(unsigned encoding, unsigned precision) {
    if (encoding == AUDIO_ENCODING_SLINEAR) return SLE;
    if (encoding == AUDIO_ENCODING_ULINEAR) return ULE;
    if (precision == 8 && encoding == SBE) return SLE;
    if (precision == 8 && encoding == UBE) return ULE;
    return encoding;
}

int auconv_exact_match(const struct audio_format* formats, int nformats, int direction,
                       const struct audio_format_params* param) {
    const unsigned enc = auconv_normalize_encoding(param->encoding, param->precision);
    for (int i = 0; i < nformats; i++) {
        const struct audio_format& f = formats[i];
        if (!usable(f, direction)) continue;
        // Both sides are normalized, so a row listing 8-bit big-endian matches a request for 8-bit
        // little-endian.
        if (auconv_normalize_encoding(f.encoding, f.precision) != enc) continue;
        // AC3 is matched by encoding and rate alone; its widths and channel count are not
        // compared.
        if (enc != AUDIO_ENCODING_AC3 &&
            (f.validbits != param->validbits || f.precision != param->precision || f.channels != param->channels))
            continue;
        if (rate_admitted(f, param->sample_rate)) return i;
    }
    return -1;
}

// Tries the shortest chain first: no filter, rate conversion alone, one encoding filter, then
// both. Returns the index of the chosen hardware row, or -1. mode must name a single direction, as
// it is used both as a mask on the rows and in a comparison with AUMODE_PLAY.
int auconv_set_converter(const struct audio_format* formats, int nformats, int mode,
                         const struct audio_format_params* param, int rateconv, stream_filter_list_t* list) {
    int i = auconv_exact_match(formats, nformats, mode, param);
    if (i >= 0) return i;

    const unsigned enc = auconv_normalize_encoding(param->encoding, param->precision);
    // Keeps the user's encoding and changes only rate or channels, so a request in signed 16-bit
    // needs no encoding filter when the hardware lacks just its rate.
    if (rateconv && rateconv_capable(enc, param->precision, param->validbits)) {
        i = auconv_rateconv_check_channels(formats, nformats, mode, param, list);
        if (i >= 0) return i;
    }

    const struct conv_table* table = nullptr;
    // Linear samples of widths other than 8 and 16 leave table null, so for them the two attempts
    // above are the only ones.
    switch (enc) {
        case AUDIO_ENCODING_ULAW: table = mulaw_table; break;
        case AUDIO_ENCODING_ALAW: table = alaw_table; break;
        case SLE:
        case SBE:
            if (param->precision == 8) table = s8_table;
            else if (param->precision == 16) table = enc == SLE ? s16le_table : s16be_table;
            break;
        case ULE:
        case UBE:
            if (param->precision == 8) table = u8_table;
            else if (param->precision == 16) table = enc == ULE ? u16le_table : u16be_table;
            break;
        default: break;
    }
    if (table == nullptr) return -1;

    for (const struct conv_table* row = table; row->precision != 0; row++) {
        // Asks for the row's encoding at the user's own rate and channel count, since the encoding
        // filters change neither.
        const struct audio_format_params hw = {param->sample_rate, row->hw_encoding, row->precision, row->validbits,
                                               param->channels};
        i = auconv_exact_match(formats, nformats, mode, &hw);
        if (i >= 0) {
            append_filter(list, mode == AUMODE_PLAY ? row->play_conv : row->rec_conv, &hw);
            return i;
        }
    }
    if (!rateconv) return -1;
    for (const struct conv_table* row = table; row->precision != 0; row++) {
        // For mu-law this leaves only the two signed 16-bit rows, as the rate converter cannot
        // take the others.
        if (!rateconv_capable(row->hw_encoding, row->precision, row->validbits)) continue;
        const struct audio_format_params hw = {param->sample_rate, row->hw_encoding, row->precision, row->validbits,
                                               param->channels};
        i = auconv_rateconv_check_channels(formats, nformats, mode, &hw, list);
        if (i >= 0) {
            // The rate converter was appended by the call above, so the list runs from the
            // hardware end towards the user. Here hw is the format between the two filters, not
            // the one the hardware runs at.
            append_filter(list, mode == AUMODE_PLAY ? row->play_conv : row->rec_conv, &hw);
            return i;
        }
    }
    return -1;
}

// ---- Encoding set.

namespace {

// The capacity is not stored but derived from the count: 0 and 10 give 10, 11 gives 20. Allocation
// and freeing both rely on this, so a table's real room must always equal set_room(count) between
// calls.
int set_room(int count) {
    const int chunks = (count + AUCONV_ENCODING_CHUNK - 1) / AUCONV_ENCODING_CHUNK;
    return (chunks > 0 ? chunks : 1) * AUCONV_ENCODING_CHUNK;
}

size_t set_bytes(int room) {
    return sizeof(struct audio_encoding_table) + size_t(room) * sizeof(struct audio_encoding_desc);
}

}  // namespace

// *setp must point to a live table. Growing moves the table, so callers must reread *setp
// afterwards and not keep an older pointer.
int auconv_add_encoding(int encoding, int precision, int flags, struct audio_encoding_table** setp) {
    struct audio_encoding_table* set = *setp;
    for (int i = 0; i < set->count; i++) {
        struct audio_encoding_desc& e = set->encodings[i];
        if (e.encoding != encoding || e.precision != precision) continue;
        // A native entry wins over an emulated one whatever order they arrive in: the flag can be
        // cleared by a later call but is never set on an existing entry.
        if ((e.flags & AUDIO_ENCODINGFLAG_EMULATED) && !(flags & AUDIO_ENCODINGFLAG_EMULATED))
            e.flags &= ~AUDIO_ENCODINGFLAG_EMULATED;
        return 0;
    }
    // True only when the count is a nonzero multiple of the chunk, as an empty table already has
    // room for 10.
    if (set->count == set_room(set->count)) {
        const int room = set->count + AUCONV_ENCODING_CHUNK;
        auto* bigger = static_cast<struct audio_encoding_table*>(kmem_zalloc(set_bytes(room), KM_NONBLOCK));
        if (bigger == nullptr) {
            // The count is still unchanged here, so the old table is freed with its right size,
            // and the caller has nothing left to release.
            auconv_delete_encodings(set);
            *setp = nullptr;
            return ENOMEM;
        }
        // Copies the header with its count as well as the entries; the rest of the new room is
        // already zero.
        memcpy(bigger, set, set_bytes(set->count));
        kmem_free(set, set_bytes(set_room(set->count)));
        set = *setp = bigger;
    }
    // Raising the count straight after growth restores the size rule: a table grown at 10 has room
    // for 20, and set_room(11) is 20. Returning between the two steps would make a later free use
    // the wrong size.
    struct audio_encoding_desc& e = set->encodings[set->count++];
    e = {};
    // The stored index is unused: auconv_query_encoding goes by array position.
    e.index = 0;
    // An encoding outside the name table, or one whose slot is null, gets an empty name and is
    // still added.
    const char* name = encoding >= 0 && encoding < AUDIO_NENCODINGS ? encoding_names[encoding] : nullptr;
    strlcpy(e.name, name != nullptr ? name : "", sizeof e.name);
    e.encoding = encoding;
    e.precision = precision;
    e.flags = flags;
    return 0;
}

// On success the caller owns *out and releases it with auconv_delete_encodings. On ENOMEM *out is
// null, whether the first allocation failed or a later growth did.
int auconv_create_encodings(const struct audio_format* formats, int nformats, struct audio_encoding_table** out) {
    auto* set = static_cast<struct audio_encoding_table*>(kmem_zalloc(set_bytes(set_room(0)), KM_NONBLOCK));
    *out = set;
    if (set == nullptr) return ENOMEM;
    constexpr int EMU = AUDIO_ENCODINGFLAG_EMULATED;
    for (int i = 0; i < nformats; i++) {
        const struct audio_format& f = formats[i];
        if (f.mode < 0) continue;
        const int prec = int(f.precision);
        int order[4];
        switch (f.encoding) {
            case AUDIO_ENCODING_ULAW:
            case AUDIO_ENCODING_ALAW:
            case AUDIO_ENCODING_ADPCM:
            case AUDIO_ENCODING_MPEG_L1_STREAM:
            case AUDIO_ENCODING_MPEG_L1_PACKETS:
            case AUDIO_ENCODING_MPEG_L1_SYSTEM:
            case AUDIO_ENCODING_MPEG_L2_STREAM:
            case AUDIO_ENCODING_MPEG_L2_PACKETS:
            case AUDIO_ENCODING_MPEG_L2_SYSTEM:
            case AUDIO_ENCODING_AC3:
                // These encodings are listed only as native, with no emulated variants. The table
                // is passed through out, because set may be stale after a growth.
                if (int err = auconv_add_encoding(int(f.encoding), prec, 0, out)) return err;
                continue;
            // order[0] is the format's own encoding and is added as native; the other three are
            // marked emulated. The order also fixes the positions at which new entries are
            // enumerated.
            case SLE: order[0] = SLE, order[1] = SBE, order[2] = ULE, order[3] = UBE; break;
            case SBE: order[0] = SBE, order[1] = SLE, order[2] = ULE, order[3] = UBE; break;
            case ULE: order[0] = ULE, order[1] = SBE, order[2] = SLE, order[3] = UBE; break;
            case UBE: order[0] = UBE, order[1] = SBE, order[2] = ULE, order[3] = SLE; break;
            // Host-order linear codes end up here too, so a driver's table must name an explicit
            // byte order. The row is skipped and the rest are still processed.
            default:
                kern::printf("%s: invalid encoding value for audio_format: %d\n", "auconv_create_encodings",
                             int(f.encoding));
                continue;
        }
        for (int k = 0; k < 4; k++)
            if (int err = auconv_add_encoding(order[k], prec, k == 0 ? 0 : EMU, out)) return err;
        // mulaw_table and alaw_table reach only 8-bit and 16-bit hardware, so wider formats do not
        // offer these two. Both are listed at 8 bits whatever prec is, and repeats from further
        // rows are absorbed by auconv_add_encoding.
        if (prec == 8 || prec == 16) {
            if (int err = auconv_add_encoding(AUDIO_ENCODING_ULAW, 8, EMU, out)) return err;
            if (int err = auconv_add_encoding(AUDIO_ENCODING_ALAW, 8, EMU, out)) return err;
        }
    }
    return 0;
}

// Accepts null. The size is worked out from the count, so the count must not be altered by
// anything but auconv_add_encoding.
int auconv_delete_encodings(struct audio_encoding_table* set) {
    if (set != nullptr) kmem_free(set, set_bytes(set_room(set->count)));
    return 0;
}

// e->index selects the entry and is left untouched. Callers can enumerate by counting up from 0
// until EINVAL, which comes at index equal to count.
int auconv_query_encoding(const struct audio_encoding_table* set, struct audio_encoding_desc* e) {
    if (set == nullptr || e->index < 0 || e->index >= set->count) return EINVAL;
    const struct audio_encoding_desc& s = set->encodings[e->index];
    strlcpy(e->name, s.name, sizeof e->name);
    e->encoding = s.encoding;
    e->precision = s.precision;
    e->flags = s.flags;
    return 0;
}
