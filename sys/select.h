// Selection records: the pollers of an object and the event-queue notes
// attached to it.  Objects embed one, initialise it with selinit, register
// a polling thread with selrecord when not ready and tell both kinds of
// waiter with selnotify when they become ready.
//
// Pollers sleep on one of 32 select clusters (the CPU's, by index mod 32).
// One thread may be named in a record; any other waiter only leaves its
// cluster's bit in sel_collision, and a notification then wakes that whole
// cluster, whose sleepers rescan.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/event.h"
#include "sys/signal.h"
#include "sys/sleepq.h"

struct lwp;
struct kmutex;
struct cpu_info;
struct timespec;
struct selcluster;

struct selinfo {
    struct klist sel_klist;            // attached notes, chained through kn_selnext
    struct selcluster* sel_cluster;    // the named waiter's cluster (while sel_lwp is set)
    struct lwp* volatile sel_lwp;      // the named waiter, or null
    uintptr_t sel_fdinfo;              // select: descriptor; poll: the waiter's pollfd
    struct selinfo* sel_chain;         // on the named waiter's l_selwait
    volatile uint32_t sel_collision;   // bit i: a waiter of cluster i as well
};

// Each in a block of its own, aligned to the coherency unit.
struct selcluster {
    struct kmutex* scl_lock;           // spin, at the scheduler's level
    sleepq_t scl_sleepers;             // threads asleep in select/poll here
    volatile uint32_t scl_collisions;  // collision wake-ups so far
    uint32_t scl_bit;                  // 1 << cluster index
};

#define SELCLUSTERS 32

// l_selflag
#define SELSTATE_RESET 0     // a rescan is needed
#define SELSTATE_SCANNING 1
#define SELSTATE_BLOCKING 2
#define SELSTATE_EVENTS 3    // results were delivered directly

// sel_do_scan operations
#define SELOP_SELECT 1
#define SELOP_POLL 2

// The hint of a notification sent with the object's lock held, so event
// routines must not take it again.
#define NOTE_SUBMIT 0x01000000

struct pollfd;

extern "C" {
extern struct selcluster* selcluster[SELCLUSTERS];
// kern.direct_select: notifications write results straight to waiters.
extern int direct_select;

void selinit(struct selinfo* sip);
void seldestroy(struct selinfo* sip);
void selrecord(struct lwp* selector, struct selinfo* sip);
void selnotify(struct selinfo* sip, int events, long hint);
void selsysinit(struct cpu_info* ci);

// The bodies of select/pselect and poll/pollts, shared with the older
// call interfaces: ts and mask are kernel copies or null (no limit, no
// mask change); the sets and the pollfd array are user addresses.
[[nodiscard]] int selcommon(register_t* retval, int nd, void* u_in, void* u_ou, void* u_ex,
                            struct timespec* ts, const sigset_t* mask);
[[nodiscard]] int pollcommon(register_t* retval, struct pollfd* u_fds, u_int nfds, struct timespec* ts,
                             const sigset_t* mask);
// The scan-and-sleep loop over kernel copies: SELOP_SELECT with the six
// descriptor sets of ni bytes each, or SELOP_POLL with nfds pollfds.
[[nodiscard]] int sel_do_scan(int op, void* fds, int nfds, size_t ni, struct timespec* ts,
                              const sigset_t* mask, register_t* retval);
}

// Whether a notification would reach anyone: an attached knote, a named
// poller or a collision.  An unlocked look, as selnotify's own first one,
// for objects that notify on every operation and mostly have nobody.
static inline bool sel_listening(const struct selinfo* sip) {
    return sip->sel_klist.slh_first != nullptr || sip->sel_lwp != nullptr || sip->sel_collision != 0;
}
