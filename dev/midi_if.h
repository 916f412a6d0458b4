// What a MIDI hardware driver hands the MIDI layer: its entry table, the
// optional table of whole-message senders, and its information record.
#pragma once

#include <stdint.h>

#include "sys/device.h"

struct kmutex;
struct lwp;

#define MIDI_PROP_OUT_INTR 1   // output completes by interrupt (the output-ready callback)
#define MIDI_PROP_CAN_INPUT 2

struct midi_info {
    const char* name;
    int props;
};

struct midi_hw_if {
    // (record, flags, byte received (arg, byte), output ready (arg), arg)
    int (*open)(void*, int, void (*)(void*, int), void (*)(void*), void*);
    void (*close)(void*);
    int (*output)(void*, int);
    void (*getinfo)(void*, struct midi_info*);
    int (*ioctl)(void*, unsigned long, void*, int, struct lwp*);
    void (*get_locks)(void*, struct kmutex** intr, struct kmutex** thread);
};

// Senders of whole messages, for drivers that pack them themselves.
struct midi_hw_if_ext {
    int (*channel)(void*, int status, int channel, uint8_t* bytes, int count);
    int (*common)(void*, int status, uint8_t* bytes, int count);
    int (*sysex)(void*, uint8_t* bytes, int count);
    int compress;  // running status allowed
};

// Attaches a MIDI device on a driver's record; the child, or null.  A
// null table is a fatal error.
device_t midi_attach_mi(const struct midi_hw_if* hw, void* hdl, device_t parent);
// Records the extension table of the MIDI device being attached; only
// meaningful from within the getinfo entry.
void midi_register_hw_if_ext(const struct midi_hw_if_ext* ext);
