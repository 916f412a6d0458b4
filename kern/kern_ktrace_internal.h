// The trace target, its queue entries and the queue and writer steps of
// kern/kern_ktrace.cpp, for its tests and the host sample writer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/callout.h"
#include "sys/condvar.h"
#include "sys/kauth.h"
#include "sys/ktrace.h"

struct file;
struct iovec;
struct lwp;
struct proc;

// A queued record: the header in the version-2 layout (converted to the
// record's version just before writing) and its payload, inline up to
// KTE_INLINE bytes, else a kmem buffer of exactly kte_bufsz bytes.
#define KTE_INLINE 32
struct ktrace_entry {
    struct ktrace_entry* kte_next;
    struct ktr_header kte_kth;
    void* kte_buf;
    size_t kte_bufsz;
    alignas(8) unsigned char kte_space[KTE_INLINE];
};

// ktrace_target.flags
#define KTDF_WAIT 0x1         // a producer waits for the queue to drain
#define KTDF_DONE 0x2         // no references left: the writer drains and frees
#define KTDF_NOBLOCK 0x4      // blocking off after a timeout, until the queue drains
#define KTDF_INTERACTIVE 0x8  // a pipe: short wake-up delay
// ktrace_target.errors
#define KTDE_ENOSPC 0x2  // records dropped, the queue was full

// One per trace file.  Everything but the condition variables' and the
// callout's own state is guarded by ktrace_lock; the file is set once.
struct ktrace_target {
    struct {
        struct ktrace_target* tqe_next;
        struct ktrace_target** tqe_prev;  // NULL while not on ktdq
    } list;
    int flags;        // KTDF_*
    int errors;       // KTDE_* since the last report
    int error_count;  // how many
    int refs;
    int queued;
    int wake_count;       // queue length that wakes the writer at once
    int wake_delay;       // ticks
    int intr_wake_delay;  // ticks, interactive targets
    struct file* file;    // one f_refs reference held
    struct {
        struct ktrace_entry* first;
        struct ktrace_entry** last;
    } queue;
    callout_t wake_callout;
    kcondvar_t drain_cv;   // "ktrsync"
    kcondvar_t writer_cv;  // "ktrwait"
};

// ktraddentry flags
#define KTA_WAITOK 0x1

extern "C" {
// Starts a record of type with a payload of len bytes for l: *ktep and
// *bufp (the payload, uninitialised) on success with l's in-trace bit set;
// EAGAIN (l is already tracing) or ENOMEM with nothing held.  May sleep.
int ktealloc(struct ktrace_entry** ktep, void** bufp, struct lwp* l, int type, size_t len);
// Queues kte on l's process's target (or frees it) and clears the
// in-trace bit.  May sleep when flags has KTA_WAITOK.
void ktraddentry(struct lwp* l, struct ktrace_entry* kte, int flags);
// Frees a record that will not be queued (the in-trace bit is the
// caller's).
void ktefree(struct ktrace_entry* kte);
// Writes the list at kte to ktd's file in batches and frees it; a write
// error stops all tracing to ktd.
void ktrwrite(struct ktrace_target* ktd, struct ktrace_entry* kte);
// Converts kte's header in place to its version: the bytes to write and
// their length (56 or 44).
size_t ktrheader_convert(struct ktrace_entry* kte);
// Segments ktrwrite would give one transfer for the list at kte (at most
// KTR_WRITE_MAXSEG), and the first entry left for the next one.
#define KTR_WRITE_MAXSEG 64
int ktrwrite_batch(struct ktrace_entry* kte, struct iovec* iov, struct ktrace_entry** nextp);
// The target of fp (the same object, or one of the same type over the
// same underlying object), referenced; NULL when there is none.
struct ktrace_target* ktd_lookup(struct file* fp);
// Drops a reference; ktrace_lock held.
void ktdrel(struct ktrace_target* ktd);
// The per-process step: 1 when p was changed, 0 when refused or the
// version is unknown.  proc_lock held.
int ktrops(struct lwp* curl, struct proc* p, int ops, int facs, struct ktrace_target* ktd);
// The process-scope listener.
int ktrace_listener_cb(kauth_cred_t cred, kauth_action_t action, void* cookie, void* arg0, void* arg1, void* arg2,
                       void* arg3);
}
