// Stand-ins for the audio layer's attachments, which the USB audio and
// MIDI drivers call before the audio subsystem exists (declared in
// dev/audio_if.h and dev/midi_if.h).  Weak, so the owner's definitions
// replace them; the registry they fill is the test double of
// dev/audio_standin.h.  No device is attached.

#include "dev/audio_standin.h"

#include "dev/midivar.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/systm.h"

namespace {

struct {
    struct audio_double_entry audio[AUDIO_DOUBLE_MAX];
    int naudio;
    struct midi_double_entry midi[MIDI_DOUBLE_MAX];
    int nmidi;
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

}  // namespace

// The audio device's attach notes each driver record here, so that the
// board tests can still reach a driver's entries directly.
void audio_double_note(const struct audio_hw_if* hw, void* hdl, device_t parent) {
    auto& r = standin_registry;
    forget_stale(r.audio, r.naudio, parent, hdl, true);
    if (hw == nullptr || r.naudio == AUDIO_DOUBLE_MAX) return;
    struct audio_double_entry* e = &r.audio[r.naudio++];
    *e = {hw, hdl, parent, {}};
    strlcpy(e->parent_name, device_xname(parent), sizeof e->parent_name);
}

// The MIDI device's attach fills the registry as well, so tests can still
// reach a MIDI driver's own entries under its device.
void midi_double_record(const struct midi_hw_if* hw, void* hdl, device_t parent,
                        const struct midi_hw_extension* ext, const struct midi_hw_info* info) {
    auto& r = standin_registry;
    forget_stale(r.midi, r.nmidi, parent, hdl, false);
    if (r.nmidi == MIDI_DOUBLE_MAX) return;
    struct midi_double_entry* e = &r.midi[r.nmidi++];
    *e = {hw, ext, hdl, parent, {}, *info};
    strlcpy(e->parent_name, device_xname(parent), sizeof e->parent_name);
}

// stand-in: audio print.  The names of the attach types.
__attribute__((weak)) int audioprint(void* aux, const char* pnp) {
    static const char* const names[] = {"audio", "midi", "opl", "mpu"};
    const int type = static_cast<struct audio_attach_info*>(aux)->type;
    if (type < 0 || type > 3) panic("audioprint: unknown type %d", type);
    if (pnp != nullptr) aprint_normal("%s at %s", names[type], pnp);
    return UNCONF;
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

// stand-in: audio conversion stages the ISA codec drivers append.  No
// stage can be made until the conversion framework is in, so the audio
// layer refuses a format that needs one.
__attribute__((weak)) struct stream_filter* change_sign8(struct audio_softc*, const struct audio_format_params*,
                                                         const struct audio_format_params*) {
    return nullptr;
}
// stand-in: audio conversion stage.
__attribute__((weak)) struct stream_filter* change_sign16(struct audio_softc*, const struct audio_format_params*,
                                                          const struct audio_format_params*) {
    return nullptr;
}
// stand-in: audio conversion stage.
__attribute__((weak)) struct stream_filter* swap_bytes(struct audio_softc*, const struct audio_format_params*,
                                                       const struct audio_format_params*) {
    return nullptr;
}
// stand-in: audio conversion stage.
__attribute__((weak)) struct stream_filter* swap_bytes_change_sign16(struct audio_softc*,
                                                                     const struct audio_format_params*,
                                                                     const struct audio_format_params*) {
    return nullptr;
}

#include "dev/audiovar.h"

// stand-in: audio conversion.
__attribute__((weak)) void audio_stream_dtor(struct audio_stream* s) {
    if (s->start != nullptr) kmem_free(s->start, s->bufsize);
    *s = {};
}
