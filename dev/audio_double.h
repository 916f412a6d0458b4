// The registry (dev/audio_double.cpp) of what each driver handed the audio and MIDI layers,
// through which tests call a driver's entries as the layer would.  The
// audio device's attach fills the audio side (audio_double_note) as well
// as attaching the device; the MIDI side is filled by the MIDI attach.
#pragma once

#include "dev/audio_if.h"
#include "dev/midi_if.h"

// One driver record handed to audio_attach_mi.
struct audio_double_entry {
    const struct audio_hw_if* hw;
    void* hdl;
    device_t parent;
    char parent_name[16];
};

// One driver record handed to midi_attach_mi, with what its getinfo gave.
struct midi_double_entry {
    const struct midi_hw_if* hw;
    const struct midi_hw_extension* ext;  // as registered from getinfo, or null
    void* hdl;
    device_t parent;
    char parent_name[16];
    struct midi_hw_info info;
};

#define AUDIO_DOUBLE_MAX 8
#define MIDI_DOUBLE_MAX 32  // two interfaces of 16 MIDI devices

// Notes a driver record handed to audio_attach_mi (test bookkeeping only).
void audio_double_note(const struct audio_hw_if* hw, void* hdl, device_t parent);

// The nth record still attached (its parent still present), in attach
// order; null past the end.
struct audio_double_entry* audio_double_get(int n);
struct midi_double_entry* midi_double_get(int n);
// The audio entry whose parent is named `xname`, or null.
struct audio_double_entry* audio_double_find(const char* xname);
struct midi_double_entry* midi_double_find(const char* xname);
// Called by the MIDI device's attach: the driver record, its extension
// and what its getinfo gave.
void midi_double_record(const struct midi_hw_if* hw, void* hdl, device_t parent,
                        const struct midi_hw_extension* ext, const struct midi_hw_info* info);
