// The input event queue: one ring of event records per open input device
// node (keyboard, mouse, multiplexer, display status device), filled by the
// device's producers and drained by read, poll, the read filter and SIGIO.
//
// Locking: no lock of its own.  Producers run at device interrupt level or
// raise the level themselves; readers, poll and the filter raise it to VM
// around every use of the indices and the note list.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/wscons/wsconsio.h"
#include "sys/select.h"
#include "sys/systm.h"  // device_t

struct proc;
struct lwp;
struct uio;
struct knote;
struct filterops;
struct wsmux_softc;

#define WSEVENT_QSIZE 256  // slots; one stays free, so 255 events fit

struct wseventvar {
    int get;              // slot of the oldest queued event
    int put;              // slot the next event goes to
    struct selinfo sel;   // poll/select waiters and attached notes
    struct proc* io;      // the opener; receives SIGIO
    void* sih;            // soft interrupt that sends SIGIO
    int wanted;           // a reader sleeps in wsevent_read
    int async;            // SIGIO wanted (the owner's FIOASYNC)
    struct wsevent* q;    // WSEVENT_QSIZE records, null while not initialised
    int version;          // WSEVENT_VERSION_0 or WSEVENT_VERSION
};

// Source kinds of struct wsevsrc_ops.
#define WSMUX_MOUSE 1
#define WSMUX_KBD 2
#define WSMUX_MUX 3

struct wsevsrc;

struct wsevsrc_ops {
    int type;  // WSMUX_*
    int (*dopen)(struct wsevsrc* src, struct wseventvar* evar);
    int (*dclose)(struct wsevsrc* src);
    int (*dioctl)(device_t dv, unsigned long cmd, void* data, int flag, struct lwp* l);
    int (*ddispioctl)(device_t dv, unsigned long cmd, void* data, int flag, struct lwp* l);  // or null
    int (*dsetdisplay)(device_t dv, struct wsevsrc* mux);  // or null
};

// The head of every keyboard, mouse and multiplexer record.
struct wsevsrc {
    device_t me_dv;
    const struct wsevsrc_ops* me_ops;
    struct wseventvar me_evar;  // used while the source's own node is open for reading
    struct wseventvar* me_evp;  // where producers inject; null: nobody reads, input dropped
    device_t me_dispdv;         // display receiving this source's characters, or null
    struct wsmux_softc* me_parent;
    struct {
        struct wsevsrc* tqe_next;
        struct wsevsrc** tqe_prev;
    } me_next;  // on the parent's member list
};

extern const struct filterops wsevent_filtops;

// Set up / tear down a queue's ring; both do nothing when already so.
// wsevent_init may sleep.
void wsevent_init(struct wseventvar* ev, struct proc* p);
void wsevent_fini(struct wseventvar* ev);
// flags: the open file's flags; 0x100 (FNONBLOCK) makes an empty queue
// answer EWOULDBLOCK.  May sleep.
[[nodiscard]] int wsevent_read(struct wseventvar* ev, struct uio* uio, int flags);
int wsevent_poll(struct wseventvar* ev, int events, struct lwp* l);
[[nodiscard]] int wsevent_kqfilter(struct wseventvar* ev, struct knote* kn);
// Appends n events (only type and value are read), all with one time
// stamp; ENOSPC and nothing queued when they do not all fit.  Callable
// from interrupt context.
[[nodiscard]] int wsevent_inject(struct wseventvar* ev, struct wsevent* events, size_t n);
void wsevent_wakeup(struct wseventvar* ev);
[[nodiscard]] int wsevent_setversion(struct wseventvar* ev, int version);
void wsevent_intr(void* ev);

// The requests on a source's current queue every input node takes
// (non-blocking, asynchronous, owner, process group); EPASSTHROUGH for
// others.
int wsevsrc_queue_ioctl(struct wseventvar* evp, unsigned long cmd, void* data);
// A detaching source's readers of evar (when it has an owner): drops one
// of *refcnt and, while readers remain, wakes them and sleeps on chan up
// to 60 s for them to leave, printing "WHO: NAME didn't detach" after.
void wsevent_detach_readers(struct wseventvar* evar, int* refcnt, void* chan, const char* wmesg, const char* who,
                            device_t dv);

// The number of queued events.
static inline int wsevent_count(const struct wseventvar* ev) {
    return ev->get <= ev->put ? ev->put - ev->get : ev->put + WSEVENT_QSIZE - ev->get;
}
