// Selection records: the pollers of an object and the event-queue notes
// attached to it.  Objects embed one, initialise it with selinit, register
// a polling thread with selrecord when not ready and tell both kinds of
// waiter with selnotify when they become ready.
#pragma once

#include "sys/event.h"

struct lwp;

struct selinfo {
    struct klist sel_klist;  // attached notes, chained through kn_selnext
    struct lwp* sel_lwp;     // the recorded poller
};

// The hint of a notification sent with the object's lock held, so event
// routines must not take it again.
#define NOTE_SUBMIT 0x01000000

extern "C" {
void selinit(struct selinfo* sip);
void seldestroy(struct selinfo* sip);
void selrecord(struct lwp* l, struct selinfo* sip);
void selnotify(struct selinfo* sip, int events, long hint);
}
