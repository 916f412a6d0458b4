// Kernel event records: the user's change and event record, the kernel's
// registration (knote) and a filter's operations.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint64_t dev_t;

// The user ABI record: 32 bytes on every build.
struct kevent {
    uint32_t ident;   // descriptor, process id, signal number or timer id
    uint32_t filter;  // EVFILT_*
    uint32_t flags;   // KEV_*
    uint32_t fflags;  // filter-specific flags
    int64_t data;     // filter-specific value
    uint32_t udata;   // opaque to the kernel
    uint32_t pad;
};
static_assert(sizeof(struct kevent) == 32);
static_assert(offsetof(struct kevent, data) == 16 && offsetof(struct kevent, udata) == 24);

#define KEV_ADD 0x1
#define KEV_DELETE 0x2
#define KEV_ENABLE 0x4
#define KEV_DISABLE 0x8
#define KEV_ONESHOT 0x10
#define KEV_CLEAR 0x20
#define KEV_CHILDTRACK 0x2000
#define KEV_ERROR 0x4000
#define KEV_EOF 0x8000
#define KEV_SYSFLAGS 0xf000

#define EVFILT_READ 0u
#define EVFILT_WRITE 1u
#define EVFILT_AIO 2u
#define EVFILT_VNODE 3u
#define EVFILT_PROC 4u
#define EVFILT_SIGNAL 5u
#define EVFILT_TIMER 6u
#define EVFILT_SYSCOUNT 7u

// Hints the objects post with knote: processes (the low 20 bits carry a
// child's pid or a signal number) and vnodes.
#define NOTE_EXIT 0x80000000u
#define NOTE_FORK 0x40000000u
#define NOTE_EXEC 0x20000000u
#define NOTE_SIGNAL 0x08000000u
#define NOTE_PDATAMASK 0x000fffffu
#define NOTE_REVOKE 0x0040

#define KNS_ACTIVE 0x1
#define KNS_QUEUED 0x2
#define KNS_DISABLED 0x4
#define KNS_DETACHED 0x8
#define KNS_MARKER 0x10

struct knote;
struct kqueue;
struct kfilter;

struct filterops {
    int f_isfd;  // 1: the identifier is a descriptor
    int (*f_attach)(struct knote* kn);
    void (*f_detach)(struct knote* kn);
    int (*f_event)(struct knote* kn, long hint);
};

struct knote {
    struct knote* kn_link;     // on the descriptor's list or a hash bucket
    struct knote* kn_selnext;  // on the object's klist
    struct {
        struct knote* tqe_next;
        struct knote** tqe_prev;
    } kn_tqe;                  // on the queue's kq_queue
    struct kqueue* kn_kq;
    struct kevent kn_kevent;
    uint32_t kn_status;        // KNS_*
    uint32_t kn_sfflags;
    intptr_t kn_sdata;
    void* kn_obj;              // the file, or the process of the process filter
    const struct filterops* kn_fop;
    struct kfilter* kn_kfilter;
    void* kn_hook;
};

struct klist {
    struct knote* slh_first;  // chained through kn_selnext
};

extern "C" {
extern const struct filterops seltrue_filtops;
// The event-filter entry of a device that is always ready: read and write
// filters get seltrue_filtops, others EINVAL.
int seltrue_kqfilter(dev_t dev, struct knote* kn);
// Tells every note on the list of an event: each filter's event routine
// sees the hint, and those that answer true are activated.
void knote(struct klist* list, long hint);
void knote_activate(struct knote* kn);
int filt_seltrue(struct knote* kn, long hint);
void filt_seltruedetach(struct knote* kn);
}
