// The sequencer's kernel records: one per minor number & 0x7f, created on
// first use and kept for good on a global list; one per MIDI port it holds.
#pragma once

#include <stdint.h>

#include "dev/sequencer.h"
#include "sys/callout.h"
#include "sys/condvar.h"
#include "sys/mutex.h"
#include "sys/select.h"
#include "sys/time.h"

struct sequencer_state;
struct vnode;
struct pcq;

struct seq_port {
    char name[SEQ_NAME_LEN];  // from the port's getinfo
    int subtype;
    uint32_t capabilities;
    int voices;
    int bank_size;
    int unit;                 // the MIDI unit
    struct sequencer_state* owner;
    uint8_t in_sysex;         // an exclusive record left its message open
    struct vnode* vp;
};

constexpr int SEQ_MAXQ = 256;

struct sequencer_queue {
    union seq_event_rec buf[SEQ_MAXQ];
    unsigned in, out, count;
};

struct sequencer_timer {
    int64_t reftime_us;    // uptime of the last reference change
    int64_t stoptime_us;
    uint16_t tempo;        // beats per minute, 8..360
    uint16_t timebase;     // ticks per beat, 1..10000
    uint32_t usperdiv;     // microseconds per tick
    uint32_t divs;         // the current tick as the output last set it
    uint32_t divs_lastchange;
    bool running;
};

// Guarded by `lock` unless noted; entry points also hold the entry mark
// `dvlock`, which serialises them and survives their blocking waits.
struct sequencer_state {
    struct {
        struct sequencer_state* le_next;
        struct sequencer_state** le_prev;
    } sc_link;             // on the global list (its own lock)
    int unit;
    callout_t sc_callout;
    kmutex_t lock;
    kcondvar_t wchan;      // "midiseqw"
    kcondvar_t rchan;      // "midiseqr"
    kcondvar_t lchan;      // "midiseql"
    int dvlock;
    bool dying;
    bool isopen;
    int flags;             // FREAD/FWRITE of the open
    struct selinfo wsel, rsel;
    int32_t async;         // process to send SIGIO, 0 when none
    void* sih;             // soft interrupt converting received messages
    struct pcq* pcq;       // packed received messages, from interrupt context
    int nmidi;             // opened ports
    int ndevs;             // slots of devs
    struct seq_port** devs;
    struct sequencer_timer timer;
    struct sequencer_queue outq;
    int lowat;
    bool timeout;          // output waits for the callout
    struct sequencer_queue inq;
    int64_t input_stamp;   // tick of the last input stamp, -1 for none
};

extern "C" void sequencerattach(int count);
extern const struct cdevsw sequencer_cdevsw;

// Received message from a port the sequencer holds (MIDI device lock held,
// possibly interrupt context): queued without taking the record's lock.
void midiseq_in(struct seq_port* md, uint8_t* msg, int count);
