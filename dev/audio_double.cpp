// The registry of the driver records handed to the audio and MIDI
// layers (dev/audio_double.h): the audio device's and the MIDI device's
// attach note each record here, so that tests can still reach a driver's
// own entries under its device.  Test bookkeeping only: nothing in the
// kernel reads it.

#include "dev/audio_double.h"

#include "dev/midivar.h"
#include "lib/libkern/libkern.h"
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

struct audio_double_entry* audio_double_get(int n) {
    return nth_present(standin_registry.audio, standin_registry.naudio, n);
}
struct midi_double_entry* midi_double_get(int n) {
    return nth_present(standin_registry.midi, standin_registry.nmidi, n);
}
struct audio_double_entry* audio_double_find(const char* xname) {
    return by_name(standin_registry.audio, standin_registry.naudio, xname);
}
struct midi_double_entry* midi_double_find(const char* xname) {
    return by_name(standin_registry.midi, standin_registry.nmidi, xname);
}
