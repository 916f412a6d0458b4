// select, pselect, poll, pollts and kevent of sorvik32 programs: the
// time-outs come in 12-byte (or release-5.0 8-byte) records, events in
// 28-byte ones; descriptor sets, poll records and masks are native.

#include "compat/sorvik32/sorvik32_select.h"

#include "lib/libkern/libkern.h"

#include "compat/sorvik32/sorvik32_syscallargs.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/kmem.h"
#include "sys/select.h"
#include "sys/signal.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

// Puts the native select, poll and kevent code behind 32-bit argument records. Time-outs are
// copied in and widened by templates that take the user record's type, so each current call and
// its release-5.0 twin share one body. For select and poll the time-out and mask become kernel
// copies first, and then the common routine runs with the remaining addresses passed on. For
// kevent the work is turned round: kevent1 gets a table of callbacks that convert time-outs and
// batches of events through one scratch buffer.
const void* uptr(sorvik32_uptr_t a) { return sorvik32_ptr<const void*>(a); }
// For addresses the kernel writes back to, such as the descriptor sets.
void* uptr_w(sorvik32_uptr_t a) { return sorvik32_ptr<void*>(a); }

// A timeval time-out as the scan wants it; the range check comes before
// the multiplication, which would wrap in a 32-bit long.
template <typename TV>
int fetch_timeval(sorvik32_uptr_t utv, struct timespec* ts) {
    TV tv;
    if (int error = copyin(uptr(utv), &tv, sizeof tv); error != 0) return error;
    // Valid values reach at most 999999, which gives 999999000 ns and fits in a 32-bit long;
    // 2147484 microseconds would already overflow it.
    if (tv.tv_usec < 0 || tv.tv_usec >= 1000000) return EINVAL;
    memset(ts, 0, sizeof *ts);
    ts->tv_sec = tv.tv_sec;
    ts->tv_nsec = static_cast<long>(tv.tv_usec) * 1000L;
    return 0;
}

// TS is the user's layout, with either 64-bit or 32-bit seconds. Nanoseconds need no scaling, so
// there is no multiplication to guard as in fetch_timeval.
template <typename TS>
int fetch_timespec(const void* uts, struct timespec* ts) {
    TS t;
    if (int error = copyin(uts, &t, sizeof t); error != 0) return error;
    memset(ts, 0, sizeof *ts);
    ts->tv_sec = t.tv_sec;
    ts->tv_nsec = t.tv_nsec;
    return 0;
}

// pselect's and pollts's time-out and mask, each optional.
template <typename TS>
int fetch_ts_mask(sorvik32_uptr_t uts, sorvik32_uptr_t umask, struct timespec* ats, struct timespec** ts,
                  sigset_t* amask, const sigset_t** mask) {
    *ts = nullptr;
    *mask = nullptr;
    // A zero address leaves *ts null, which means no time limit and differs from a time-out of
    // zero. Otherwise *ts points at the caller's ats, which must outlive every use of it.
    if (uts != 0) {
        if (int error = fetch_timespec<TS>(uptr(uts), ats); error != 0) return error;
        *ts = ats;
    }
    if (umask != 0) {
        // The mask is copied in without conversion, so the native type has to stay the size
        // programs pass; the assert stops the build if it changes.
        static_assert(sizeof(sigset_t) == 16);
        if (int error = copyin(uptr(umask), amask, sizeof *amask); error != 0) return error;
        *mask = amask;
    }
    return 0;
}

template <typename TV, typename A>
int select32(const A* uap, register_t* retval) {
    struct timespec ats;
    // Stays null when the program gave no time-out, so selcommon can tell waiting without limit
    // from a zero wait.
    struct timespec* ts = nullptr;
    if (SCARG32(uap, tv) != 0) {
        if (int error = fetch_timeval<TV>(SCARG32(uap, tv), &ats); error != 0) return error;
        ts = &ats;
    }
    // The final null is the signal mask, which select does not have; pselect32 passes one.
    return selcommon(retval, SCARG32(uap, nd), uptr_w(SCARG32(uap, in)), uptr_w(SCARG32(uap, ou)),
                     uptr_w(SCARG32(uap, ex)), ts, nullptr);
}

template <typename TS, typename A>
int pselect32(const A* uap, register_t* retval) {
    struct timespec ats;
    struct timespec* ts;
    sigset_t amask;
    const sigset_t* mask;
    // On success ts and mask are either null or point at the locals above, which stay alive until
    // selcommon returns.
    if (int error = fetch_ts_mask<TS>(SCARG32(uap, ts), SCARG32(uap, mask), &ats, &ts, &amask, &mask); error != 0)
        return error;
    return selcommon(retval, SCARG32(uap, nd), uptr_w(SCARG32(uap, in)), uptr_w(SCARG32(uap, ou)),
                     uptr_w(SCARG32(uap, ex)), ts, mask);
}

template <typename TS, typename A>
int pollts32(const A* uap, register_t* retval) {
    struct timespec ats;
    struct timespec* ts;
    sigset_t amask;
    const sigset_t* mask;
    // Same optional time-out and mask as pselect32, so both calls treat a missing one alike.
    if (int error = fetch_ts_mask<TS>(SCARG32(uap, ts), SCARG32(uap, mask), &ats, &ts, &amask, &mask); error != 0)
        return error;
    return pollcommon(retval, sorvik32_ptr<struct pollfd*>(SCARG32(uap, fds)), SCARG32(uap, nfds), ts, mask);
}

template <typename A>
int kevent32(const A* uap, register_t* retval, int (*fetch_timeout)(const void*, void*, size_t)) {
    // One buffer serves the whole call. The change and event callbacks can share it because each
    // finishes with its contents before returning.
    void* scratch = kmem_alloc(SORVIK32_KEVENT_SCRATCH, KM_SLEEPOK);
    // Holds the scratch pointer and the callbacks in the order fetch time-out, fetch changes, put
    // events. It lives on this stack, which is enough because it is used only during kevent1.
    const struct kevent_copyops ops = {scratch, fetch_timeout, sorvik32_kevent_fetch_changes,
                                       sorvik32_kevent_put_events};
    // The list pointers are typed as native records but still address 28-byte ones, so they must
    // not be indexed directly; the callbacks work out positions with user_slot. The result is kept
    // in a variable so that the scratch buffer is freed on failure too.
    const int error = kevent1(retval, SCARG32(uap, fd), sorvik32_ptr<const struct kevent*>(SCARG32(uap, changelist)),
                              SCARG32(uap, nchanges), sorvik32_ptr<struct kevent*>(SCARG32(uap, eventlist)),
                              SCARG32(uap, nevents), sorvik32_ptr<const struct timespec*>(SCARG32(uap, timeout)),
                              &ops);
    kmem_free(scratch, SORVIK32_KEVENT_SCRATCH);
    return error;
}

// The user list's address of record index (a 28-byte stride).
uintptr_t user_slot(const void* list, size_t index) {
    // Done on integers because pointer arithmetic would step by the size of the native record.
    // Index 3 is 84 bytes into the list.
    return reinterpret_cast<uintptr_t>(list) + index * sizeof(struct sorvik32_kevent);
}

}  // namespace

extern "C" {

// Matches the callback type; the length is ignored since the record type fixes it.
int sorvik32_kevent_fetch_timeout(const void* uaddr, void* kaddr, size_t) {
    return fetch_timespec<struct sorvik32_timespec>(uaddr, static_cast<struct timespec*>(kaddr));
}
// Reads 8 bytes where the current form reads 12; picking the wrong one would take nanoseconds from
// the wrong place.
int compat_50_sorvik32_kevent_fetch_timeout(const void* uaddr, void* kaddr, size_t) {
    return fetch_timespec<struct timespec50>(uaddr, static_cast<struct timespec*>(kaddr));
}

int sorvik32_kevent_fetch_changes(void* scratch, const struct kevent* changelist, struct kevent* changes,
                                  size_t index, int n) {
    // A negative n would become a huge size in the cast below, and one above the batch limit would
    // exceed the number of records handled at a time.
    if (n < 0 || n > SORVIK32_KEVENT_BATCH) return EINVAL;
    auto* k32 = static_cast<struct sorvik32_kevent*>(scratch);
    // index counts from the start of the user's list, while k32 is filled from 0: index 8 with n 2
    // reads list bytes 224 to 279 into the first two scratch records.
    const int error = copyin(reinterpret_cast<const void*>(user_slot(changelist, index)), k32,
                             static_cast<size_t>(n) * sizeof *k32);
    if (error != 0) return error;
    for (int i = 0; i < n; i++) {
        // Clears members and padding that the six assignments do not set, so nothing stale reaches
        // the kernel's event code.
        memset(&changes[i], 0, sizeof changes[i]);
        changes[i].ident = k32[i].ident;
        changes[i].filter = k32[i].filter;
        changes[i].flags = k32[i].flags;
        changes[i].fflags = k32[i].fflags;
        changes[i].data = k32[i].data;
        changes[i].udata = k32[i].udata;
    }
    return 0;
}

int sorvik32_kevent_put_events(void* scratch, struct kevent* events, struct kevent* eventlist, size_t index, int n) {
    if (n < 0 || n > SORVIK32_KEVENT_BATCH) return EINVAL;
    auto* k32 = static_cast<struct sorvik32_kevent*>(scratch);
    // Overwrites whatever fetch_changes left in scratch, which is fine because those records were
    // already converted into changes.
    for (int i = 0; i < n; i++) {
        k32[i].ident = events[i].ident;
        k32[i].filter = events[i].filter;
        k32[i].flags = events[i].flags;
        k32[i].fflags = events[i].fflags;
        k32[i].data = events[i].data;
        k32[i].udata = events[i].udata;
    }
    // Only the n converted records go out; the rest of the scratch buffer may hold older data.
    return copyout(k32, reinterpret_cast<void*>(user_slot(eventlist, index)), static_cast<size_t>(n) * sizeof *k32);
}

int sorvik32___select50(struct lwp*, const struct sorvik32___select50_args* uap, register_t* retval) {
    return select32<struct sorvik32_timeval>(uap, retval);
}
// The 8-byte timeval; the microsecond check in fetch_timeval applies to it as well.
int compat_50_sorvik32_select(struct lwp*, const struct compat_50_sorvik32_select_args* uap, register_t* retval) {
    return select32<struct timeval50>(uap, retval);
}
int sorvik32___pselect50(struct lwp*, const struct sorvik32___pselect50_args* uap, register_t* retval) {
    return pselect32<struct sorvik32_timespec>(uap, retval);
}
// Only the time-out layout is older; the mask is still read as 16 bytes.
int compat_50_sorvik32_pselect(struct lwp*, const struct compat_50_sorvik32_pselect_args* uap, register_t* retval) {
    return pselect32<struct timespec50>(uap, retval);
}
int sorvik32___pollts50(struct lwp*, const struct sorvik32___pollts50_args* uap, register_t* retval) {
    return pollts32<struct sorvik32_timespec>(uap, retval);
}
int compat_50_sorvik32_pollts(struct lwp*, const struct compat_50_sorvik32_pollts_args* uap, register_t* retval) {
    return pollts32<struct timespec50>(uap, retval);
}
int sorvik32___kevent50(struct lwp*, const struct sorvik32___kevent50_args* uap, register_t* retval) {
    return kevent32(uap, retval, sorvik32_kevent_fetch_timeout);
}
// Events keep the same 28-byte record in both releases, so only the time-out callback differs.
int compat_50_sorvik32_kevent(struct lwp*, const struct compat_50_sorvik32_kevent_args* uap, register_t* retval) {
    return kevent32(uap, retval, compat_50_sorvik32_kevent_fetch_timeout);
}

}  // extern "C"
