// What a MIDI hardware driver hands the MIDI layer: its entry table, the
// optional table of whole-message senders, and its information record.
#pragma once

#include <stdint.h>

#include "sys/device.h"

struct kmutex;
struct lwp;

#define MIDI_PROP_OUT_INTR 1   // output completes by interrupt (the output-ready callback)
#define MIDI_PROP_CAN_INPUT 2
#define MIDI_PROP_NO_OUTPUT 4

struct midi_hw_info {
    const char* name;
    int props;
};

struct midi_hw_if {
    // (record, flags, byte received (arg, byte), output ready (arg), arg)
    int (*open)(void*, int, void (*)(void*, int), void (*)(void*), void*);
    void (*close)(void*);
    // 0: taken, an output-ready callback follows; EINPROGRESS: taken, the
    // next byte may follow at once; anything else is an error.
    int (*output)(void*, int);
    void (*getinfo)(void*, struct midi_hw_info*);
    int (*ioctl)(void*, unsigned long, void*, int, struct lwp*);  // may be null
    void (*get_locks)(void*, struct kmutex** intr, struct kmutex** thread);
};

#define MIDI_EXT_COMPRESS 1  // bit of `compress`: channel messages in the compressible form

// Senders of whole messages, for drivers that pack them themselves.  Each
// returns 0 on success.
struct midi_hw_extension {
    int (*channel)(void*, int status, int channel, uint8_t* bytes, int count);
    int (*common)(void*, int status, uint8_t* bytes, int count);
    int (*sysex)(void*, uint8_t* bytes, int count);
    int compress;  // flag word: MIDI_EXT_COMPRESS asks for running status
};

// Attaches a MIDI device on a driver's record; the child, or null.  A
// null table is a fatal error.
device_t midi_attach_mi(const struct midi_hw_if* hw, void* hdl, device_t parent);
// Records the extension table of the MIDI device being attached; only
// meaningful from within the getinfo entry.
void midi_register_hw_if_ext(const struct midi_hw_extension* ext);
