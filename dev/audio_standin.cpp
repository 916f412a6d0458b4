// Stand-ins for the audio layer's attachments and conversions, which the
// USB audio and MIDI drivers call before the audio subsystem exists
// (declared in dev/audio_if.h and dev/midi_if.h).  Weak, so the owner's
// definitions replace them; the registry they fill is the test double of
// dev/audio_standin.h.  No device is attached and nothing is converted:
// only formats the hardware takes exactly are offered.

#include "dev/audio_standin.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/systm.h"

struct audio_encoding_set {
    int count;
    int room;  // entries allocated: one per format
    audio_encoding_t encodings[1];
};

namespace {

struct {
    struct audio_double_entry audio[AUDIO_DOUBLE_MAX];
    int naudio;
    struct midi_double_entry midi[MIDI_DOUBLE_MAX];
    int nmidi;
    struct midi_double_entry* attaching;  // the MIDI record whose getinfo runs
} standin_registry;

// Drops the records whose parent has gone, and the older ones of this
// attach's parent and record: a record attaches once, so those belong to
// a device since freed at the same place.  An audio driver attaches one
// record (`one_per_parent`); a MIDI driver may attach several.
template <typename E>
void forget_stale(E* table, int& count, device_t parent, void* hdl, bool one_per_parent) {
    int kept = 0;
    for (int i = 0; i < count; i++) {
        E& e = table[i];
        const bool again = e.parent == parent && (one_per_parent || e.hdl == hdl);
        if (again || device_find_by_xname(e.parent_name) != e.parent) continue;
        table[kept++] = e;
    }
    count = kept;
}

template <typename E>
E* nth_present(E* table, int count, int n) {
    for (int i = 0; i < count; i++) {
        E* e = &table[i];
        if (device_find_by_xname(e->parent_name) != e->parent) continue;  // detached since
        if (n-- == 0) return e;
    }
    return nullptr;
}

template <typename E>
E* by_name(E* table, int count, const char* xname) {
    for (int i = count - 1; i >= 0; i--) {
        E* e = &table[i];
        if (strcmp(e->parent_name, xname) == 0 && device_find_by_xname(xname) == e->parent) return e;
    }
    return nullptr;
}

const char* encoding_name(unsigned enc) {
    switch (enc) {
        case AUDIO_ENCODING_ULAW: return "mulaw";
        case AUDIO_ENCODING_ALAW: return "alaw";
        case AUDIO_ENCODING_SLINEAR_LE: return "slinear_le";
        case AUDIO_ENCODING_ULINEAR_LE: return "ulinear_le";
        default: return "none";
    }
}

bool rate_fits(const struct audio_format& f, unsigned rate) {
    if (f.frequency_type == 0) return rate >= f.frequency[0] && rate <= f.frequency[1];
    const unsigned n = f.frequency_type < AUFMT_MAX_FREQUENCIES ? f.frequency_type : AUFMT_MAX_FREQUENCIES;
    for (unsigned i = 0; i < n; i++)
        if (f.frequency[i] == rate) return true;
    return false;
}

}  // namespace

// stand-in: audio.  The record is kept for the test double; no child.
__attribute__((weak)) device_t audio_attach_mi(const struct audio_hw_if* hw, void* hdl, device_t parent) {
    auto& r = standin_registry;
    forget_stale(r.audio, r.naudio, parent, hdl, true);
    if (hw == nullptr || r.naudio == AUDIO_DOUBLE_MAX) return nullptr;
    struct audio_double_entry* e = &r.audio[r.naudio++];
    *e = {hw, hdl, parent, {}};
    strlcpy(e->parent_name, device_xname(parent), sizeof e->parent_name);
    return nullptr;
}

// stand-in: audio.  The record is kept with what its getinfo gave; no child.
__attribute__((weak)) device_t midi_attach_mi(const struct midi_hw_if* hw, void* hdl, device_t parent) {
    auto& r = standin_registry;
    if (hw == nullptr) panic("midi_attach_mi: null hardware interface");
    forget_stale(r.midi, r.nmidi, parent, hdl, false);
    if (r.nmidi == MIDI_DOUBLE_MAX) return nullptr;
    struct midi_double_entry* e = &r.midi[r.nmidi++];
    *e = {hw, nullptr, hdl, parent, {}, {}};
    strlcpy(e->parent_name, device_xname(parent), sizeof e->parent_name);
    if (hw->getinfo != nullptr) {
        r.attaching = e;
        hw->getinfo(hdl, &e->info);
        r.attaching = nullptr;
    }
    return nullptr;
}

// stand-in: audio.
__attribute__((weak)) void midi_register_hw_if_ext(const struct midi_hw_extension* ext) {
    if (standin_registry.attaching != nullptr) standin_registry.attaching->ext = ext;
}

// stand-in: audio.  One encoding per distinct (encoding, precision), none emulated.
__attribute__((weak)) int auconv_create_encodings(const struct audio_format* formats, int nformats,
                                                  struct audio_encoding_set** out) {
    const int room = nformats > 0 ? nformats : 1;
    const size_t size = sizeof(struct audio_encoding_set) + (room - 1) * sizeof(audio_encoding_t);
    auto* set = static_cast<struct audio_encoding_set*>(kmem_zalloc(size, KM_SLEEPOK));
    if (set == nullptr) return ENOMEM;
    set->room = room;
    for (int i = 0; i < nformats; i++) {
        bool seen = false;
        for (int j = 0; j < set->count; j++)
            seen |= set->encodings[j].encoding == int(formats[i].encoding) &&
                    set->encodings[j].precision == int(formats[i].precision);
        if (seen) continue;
        audio_encoding_t* e = &set->encodings[set->count];
        e->index = set->count++;
        strlcpy(e->name, encoding_name(formats[i].encoding), sizeof e->name);
        e->encoding = int(formats[i].encoding);
        e->precision = int(formats[i].precision);
    }
    *out = set;
    return 0;
}

// stand-in: audio.
__attribute__((weak)) int auconv_delete_encodings(struct audio_encoding_set* set) {
    if (set != nullptr) kmem_free(set, sizeof(struct audio_encoding_set) + (set->room - 1) * sizeof(audio_encoding_t));
    return 0;
}

// stand-in: audio.
__attribute__((weak)) int auconv_query_encoding(const struct audio_encoding_set* set, audio_encoding_t* e) {
    if (set == nullptr || e->index < 0 || e->index >= set->count) return EINVAL;
    const audio_encoding_t& s = set->encodings[e->index];
    strlcpy(e->name, s.name, sizeof e->name);
    e->encoding = s.encoding;
    e->precision = s.precision;
    e->flags = s.flags;
    return 0;
}

// stand-in: audio.  Exact matches only: no conversion stage is appended.
__attribute__((weak)) int auconv_set_converter(const struct audio_format* formats, int nformats, int mode,
                                               const audio_params_t* p, int, stream_filter_list_t*) {
    for (int i = 0; i < nformats; i++) {
        const struct audio_format& f = formats[i];
        if ((f.mode & ~AUFMT_BUSY & unsigned(mode)) == 0) continue;
        if (f.encoding == p->encoding && f.precision == p->precision && f.validbits == p->validbits &&
            f.channels == p->channels && rate_fits(f, p->sample_rate))
            return i;
    }
    return -1;
}

// stand-in: audio.  The test double's view of the registry.
__attribute__((weak)) struct audio_double_entry* audio_double_get(int n) {
    return nth_present(standin_registry.audio, standin_registry.naudio, n);
}
// stand-in: audio.
__attribute__((weak)) struct midi_double_entry* midi_double_get(int n) {
    return nth_present(standin_registry.midi, standin_registry.nmidi, n);
}
// stand-in: audio.
__attribute__((weak)) struct audio_double_entry* audio_double_find(const char* xname) {
    return by_name(standin_registry.audio, standin_registry.naudio, xname);
}
// stand-in: audio.
__attribute__((weak)) struct midi_double_entry* midi_double_find(const char* xname) {
    return by_name(standin_registry.midi, standin_registry.nmidi, xname);
}
