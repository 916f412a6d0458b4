// Per-channel controller, RPN and NRPN values of a synthesizer, kept in a
// hash table that a kernel thread grows so that message handling never
// sleeps.  Every call runs under the client's lock.
#pragma once

#include <stdint.h>

#include "sys/condvar.h"

struct kmutex;
struct lwp;

typedef enum {
    MIDICTL_CTLR = 0x10000,           // controller changed (key: controller)
    MIDICTL_RPN = 0x20000,            // RPN changed (key: number)
    MIDICTL_NRPN = 0x30000,           // NRPN changed (key: number)
    MIDICTL_RESET = 0x40000,          // reset all controllers
    MIDICTL_NOTES_OFF = 0x50000,      // all notes off
    MIDICTL_SOUND_OFF = 0x60000,      // all sound off
    MIDICTL_LOCAL = 0x70000,          // local control (key: the value)
} midictl_evt;

#define MIDICTL_IGNORE_UNREAD_CTLS 0  // default: changes to unread values are dropped
#define MIDICTL_ACCEPT_ANY_CTL_RPN 1  // flags bit 0
#define MIDICTL_ACCEPT_ANY_NRPN 2     // flags bit 1

// Value classes; channels packed per entry: 16, 6, 2, 2, 2.
enum class midictl_class : uint8_t { CTL1 = 0, CTL7 = 1, CTL14 = 2, RPN = 3, NRPN = 4 };

struct midictl_store {
    uint64_t* table;
    uint64_t key;          // the entry being located or inserted
    uint32_t idx;          // the slot last located
    uint32_t lgcapacity;   // log2 of the table size
    uint32_t used;         // present entries
    uint32_t dropped;      // changes refused because the table was full
    kcondvar_t cv;         // "midictlv"
    struct kmutex* lock;   // the client's
    bool destroy;
    struct lwp* thread;
};

struct midictl {
    uint32_t flags;       // MIDICTL_ACCEPT_* bits
    uint8_t base_channel; // set to 16 by the synthesizer layer; not used
    void* cookie;
    void (*notify)(void* cookie, midictl_evt evt, uint_fast8_t chan, uint_fast16_t key);
    uint16_t rpn;         // bit 15 selected, bits 0-13 number
    uint16_t nrpn;
    struct midictl_store* store;
    struct kmutex* lock;  // required
};

// 0, ENOMEM, or the thread creation's error.  Panics without a lock.
int midictl_open(struct midictl* mc);
void midictl_close(struct midictl* mc);
void midictl_change(struct midictl* mc, uint_fast8_t chan, uint8_t* ctlval);
// Controllers 0-31 are 14 bits wide (default and result); the others 7.
uint_fast16_t midictl_read(struct midictl* mc, uint_fast8_t chan, uint_fast8_t ctlr, uint_fast16_t dflt);
uint_fast16_t midictl_rpn_read(struct midictl* mc, uint_fast8_t chan, uint_fast16_t ctlr, uint_fast16_t dflt);
uint_fast16_t midictl_nrpn_read(struct midictl* mc, uint_fast8_t chan, uint_fast16_t ctlr, uint_fast16_t dflt);
