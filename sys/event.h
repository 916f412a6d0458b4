// Kernel event records: the user's change and event record, the kernel's
// registration (knote), a filter's operations and its registry entry, the
// copy callbacks of the kevent body and the filter-query ioctls.  The
// queue object itself is in sys/eventvar.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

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

// Process notes: the fflags a process knote asks for and reports, and the
// hints fork, exit and exec post on p_klist (a fork hint carries the
// child's pid in the data bits).
#define PNOTE_EXIT 0x80000000u
#define PNOTE_FORK 0x40000000u
#define PNOTE_EXEC 0x20000000u
#define PNOTE_PCTRLMASK 0xf0000000u
#define PNOTE_PDATAMASK 0x000fffffu
#define PNOTE_TRACK 0x00000001u
#define PNOTE_TRACKERR 0x00000002u
#define PNOTE_CHILD 0x00000004u

// The hints under their older names, as the process code posts them;
// signal delivery posts NOTE_SIGNAL | signal number for the signal filter.
#define NOTE_EXIT PNOTE_EXIT
#define NOTE_FORK PNOTE_FORK
#define NOTE_EXEC PNOTE_EXEC
#define NOTE_SIGNAL 0x08000000u
#define NOTE_PDATAMASK PNOTE_PDATAMASK
#define NOTE_REVOKE 0x0040

// The hint of a notification sent with the queue or object lock already
// held: event routines must not take it again.
#define NOTE_SUBMIT 0x01000000
#define NOTE_SUBMIT_HINT NOTE_SUBMIT

// The last number of the built-in filters plus one; registered filters
// are numbered from here.
#define KQ_NSYSFILTERS EVFILT_SYSCOUNT
// Concurrent timer knotes allowed (the limit itself is refused).
#define KQ_CALLOUT_MAX 4096
// Longest filter name the number-of query copies in, terminator included.
#define KFILTER_MAXNAME 256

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

// A registry entry: the built-in table and the registered filters.
struct kfilter {
    const char* kf_name;
    uint32_t kf_filter;
    volatile uint32_t kf_refs;          // knotes attached through it
    const struct filterops* kf_filtops;  // null: unsupported
    size_t kf_namelen;                   // allocation of a registered name
};

struct timespec;

// How kevent1 moves its records: the native call copies struct kevent
// arrays; other record layouts bring their own callbacks.  Indexes count
// records from the start of the user list.
struct kevent_copyops {
    void* kc_private;
    int (*kc_fetch_timeout)(const void* uaddr, void* kaddr, size_t len);
    int (*kc_fetch_changes)(void* priv, const struct kevent* changelist, struct kevent* changes, size_t index,
                            int n);
    int (*kc_put_events)(void* priv, struct kevent* events, struct kevent* eventlist, size_t index, int n);
};

// The filter-query ioctls' argument (12 bytes on the board).
struct kfilter_query {
    char* name;       // user buffer
    size_t len;       // its length
    uint32_t filter;  // filter number
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct kfilter_query) == 12);
#endif

#define KQ_FILTER_NAME_OF 0xc00c6b00UL
#define KQ_FILTER_NUMBER_OF 0xc00c6b01UL

struct filedesc;
struct lwp;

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

// Applies one change record to kq: 0 or the error (EINVAL, EBADF,
// ENOENT, or the filter's attach error).  May sleep.
[[nodiscard]] int kqueue_register(struct kqueue* kq, struct kevent* kev);
// With the table's fd_mutex held, which is released on return: unlinks
// and frees kn, calling its filter's detach routine when asked.
void knote_detach(struct knote* kn, struct filedesc* fdp, bool dofop);
// Detaches every knote of descriptor fd of the current table (at close).
void knote_fdclose(int fd);

// The filter registry.  kfilter_register: 0, EINVAL or EEXIST, the new
// number in *retfilter when given; kfilter_unregister: 0, EINVAL (null,
// empty or built-in name), EBUSY (knotes attached) or ENOENT.
[[nodiscard]] int kfilter_register(const char* name, const struct filterops* filtops, int* retfilter);
[[nodiscard]] int kfilter_unregister(const char* name);
// Registry lock held by the caller: the entry of that name, or null.
const struct kfilter* kfilter_byname_sys(const char* name);
struct kfilter* kfilter_byname_user(const char* name);

// The body of the kevent calls over the caller's record layout: the
// number of events, or of error records, in retval[0].
[[nodiscard]] int kevent1(register_t* retval, int fd, const struct kevent* changelist, size_t nchanges,
                          struct kevent* eventlist, size_t nevents, const struct timespec* timeout,
                          const struct kevent_copyops* ops);
extern const struct kevent_copyops kevent_native_ops;
// Creates a queue descriptor (flags O_CLOEXEC, O_NONBLOCK, no-SIGPIPE).
[[nodiscard]] int kqueue1(struct lwp* l, int flags, register_t* retval);
// Start-up: the registry locks and the process-filter authorisation.
void kqueue_init(void);
}
