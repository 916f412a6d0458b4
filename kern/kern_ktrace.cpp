// Kernel tracing: record builders, the per-target queue and its writer
// thread, and the ktrace, fktrace and utrace calls.
//
// A record is built in the traced LWP's own context without any lock
// (ktealloc), then appended to the target's queue under ktrace_lock
// (ktraddentry); the target's "ktrace" thread takes the whole queue and
// writes it in batches (ktrwrite).  The in-trace bit LP_KTRACTIVE keeps an
// LWP from recording while it records, and the writer's own I/O from being
// traced.

#include "kern/kern_ktrace_internal.h"

#include <machine/cpu.h>

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/sched.h"
#include "sys/siginfo.h"
#include "sys/syscallargs_ktrace.h"
#include "sys/syscallvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"

extern kcondvar_t lbolt;

extern "C" {

// Sum of the references on all targets, changed under ktrace_lock. ktraddentry also reads it
// without the lock as a cheap test.
int ktrace_on;
struct kmutex* ktrace_lock;

// A record is refused once more than this many are queued. Above half of it, producers that may
// sleep wait for the writer: with 1000, from the 501st queued record on.
int ktd_maxentry = 1000;
// Seconds that a producer waits for the writer before it gives up.
int ktd_timeout = 5;
// Queue length above which the writer is woken at once. ktd_create copies this and the two delays
// into each target, so a later change reaches new targets only.
int ktd_delayqcnt = 100;
// Delayed wakeup in milliseconds, here 5 s; targets that write to a pipe use the shorter
// ktd_intrwakdl, 0.1 s.
int ktd_wakedelay = 5000;
int ktd_intrwakdl = 100;

}  // extern "C"

namespace {

pool_cache_t kte_cache;
kauth_listener_t ktrace_listener;

// Every live target (ktrace_lock).
struct {
    struct ktrace_target* first;
    // Address of the link that the next insertion fills, which is &first while the list is empty.
    struct ktrace_target** last;
} ktdq = {nullptr, &ktdq.first};

using target_queue = itailq<&ktrace_target::list>;
target_queue targets() { return {ktdq.first, ktdq.last}; }

// Needs ktrace_lock. The target's count and the global one move together, here and in ktdrel.
void ktdref(struct ktrace_target* ktd) {
    ktd->refs++;
    ktrace_on++;
}

// Needs ktrace_lock. The delayed wakeup is cancelled because the writer is being woken now.
void ktd_wakeup(struct ktrace_target* ktd) {
    callout_stop(&ktd->wake_callout);
    cv_signal(&ktd->writer_cv);
}

// Taking ktrace_lock keeps the signal from falling between the writer's look at an empty queue and
// its cv_wait, where it would be lost.
void ktd_callout(void* arg) {
    auto* ktd = static_cast<struct ktrace_target*>(arg);
    mutex_enter(ktrace_lock);
    cv_signal(&ktd->writer_cv);
    mutex_exit(ktrace_lock);
}

// Clears p's tracing; ktrace_lock held.
void ktrderef_locked(struct proc* p) {
    KASSERT(mutex_owned(ktrace_lock));
    auto* ktd = static_cast<struct ktrace_target*>(p->p_tracep);
    p->p_traceflag = 0;
    p->p_trace_enabled = trace_is_enabled(p);
    if (ktd == nullptr) return;
    p->p_tracep = nullptr;
    // Producers waiting for the queue to drain wake, see that p_tracep no longer matches and stop
    // waiting. ktdrel comes last because it may drop the last reference.
    cv_broadcast(&ktd->drain_cv);
    ktdrel(ktd);
}

// The in-trace bit for a whole operation, restored as it was.
struct ktr_active {
    struct lwp* l;
    int saved;
    explicit ktr_active(struct lwp* lwp) : l(lwp), saved(lwp->l_pflag & LP_KTRACTIVE) {
        l->l_pflag |= LP_KTRACTIVE;
    }
    // Only a bit that was clear on entry is cleared again, so an operation nested in another one
    // does not end the outer one's protection.
    ~ktr_active() { l->l_pflag = (l->l_pflag & ~LP_KTRACTIVE) | saved; }
};

// A quick test without ktrace_lock. Tracing may stop right after it, so ktraddentry looks at
// p_tracep again under the lock.
bool traces(struct lwp* l, int facility) {
    return l != nullptr && l->l_proc != nullptr && (l->l_proc->p_traceflag & facility) != 0;
}

// Data of a transfer: records of at most KTR_GENIO_MAXDATA bytes each,
// copied in from the user segments.  The segments are not changed.
void ktr_io(struct lwp* l, int fd, int rw, const struct iovec* iov, size_t len) {
    // Both values carry over from one record to the next, so a segment can be split between
    // records. The segments must hold at least len bytes in total, because no segment count is
    // passed to stop the walk.
    size_t seg = 0, off = 0;  // position in the segments
    do {
        // A length of two maxima plus 10 bytes gives three records, the last with 10 bytes of
        // data. A length of 0 still gives one record with no data, since the loop tests at its
        // end.
        const size_t cnt = len < KTR_GENIO_MAXDATA ? len : KTR_GENIO_MAXDATA;
        struct ktrace_entry* kte;
        void* buf;
        if (ktealloc(&kte, &buf, l, KTR_GENIO, sizeof(struct ktr_genio) + cnt) != 0) return;
        auto* gio = static_cast<struct ktr_genio*>(buf);
        gio->ktr_fd = fd;
        gio->ktr_rw = rw;
        auto* dst = reinterpret_cast<unsigned char*>(gio + 1);
        size_t done = 0;
        while (done < cnt) {
            // Empty and used-up segments are stepped over. With segments of 3 and 5 bytes and cnt
            // 6, the loop copies 3 bytes, moves on, copies 3 more and leaves off at 3 for the next
            // record.
            const size_t left = iov[seg].iov_len - off;
            if (left == 0) {
                ++seg;
                off = 0;
                continue;
            }
            const size_t n = left < cnt - done ? left : cnt - done;
            if (copyin(static_cast<const char*>(iov[seg].iov_base) + off, dst + done, n) != 0) {
                // The entry never reached the queue, so it is freed here and the bit that ktealloc
                // set is cleared by hand. Records already queued for this transfer stay.
                ktefree(kte);
                l->l_pflag &= ~LP_KTRACTIVE;
                return;
            }
            done += n;
            off += n;
        }
        ktraddentry(l, kte, KTA_WAITOK);
        len -= cnt;
        // A long transfer gives up the CPU between records when a reschedule is wanted.
        // ktraddentry has cleared the in-trace bit by now, so it is set again around the switch.
        if (len > 0 && curcpu()->ci_want_resched) {
            // Keep the yield itself out of the trace.
            l->l_pflag |= LP_KTRACTIVE;
            preempt();
            l->l_pflag &= ~LP_KTRACTIVE;
        }
    } while (len > 0);
}

// A user record: id from user space (ustr) or kernel memory, data from
// user space (udata) or kernel memory.
int ktr_user_record(struct lwp* l, const char* id, const void* addr, size_t len, bool ustr, bool udata) {
    struct ktrace_entry* kte;
    void* buf;
    if (ktealloc(&kte, &buf, l, KTR_USER, sizeof(struct ktr_user) + len) != 0) return 0;
    auto* ut = static_cast<struct ktr_user*>(buf);
    // A copy from user space can fail partway and the record is queued all the same, so its data
    // area is zeroed first to keep stale kernel memory out of the trace. Kernel data overwrites
    // the whole area and needs no clearing.
    memset(ut, 0, sizeof(struct ktr_user) + (udata ? len : 0));
    if (ustr) {
        // A longer identifier keeps its first bytes; an unreadable one none.
        const int e = copyinstr(id, ut->ktr_id, KTR_USER_MAXIDLEN, nullptr);
        if (e != 0 && e != ENAMETOOLONG) memset(ut->ktr_id, 0, KTR_USER_MAXIDLEN);
    } else if (id != nullptr) {
        memcpy(ut->ktr_id, id, strnlen(id, KTR_USER_MAXIDLEN));
    }
    // An identifier that fills the field has no terminator yet, so its last byte is given up for
    // one.
    ut->ktr_id[KTR_USER_MAXIDLEN - 1] = '\0';
    int error = 0;
    if (len > 0) {
        if (udata)
            error = copyin(addr, ut + 1, len);
        else
            memcpy(ut + 1, addr, len);
    }
    // Queued even when the data could not be read; the caller still gets the copyin error.
    ktraddentry(l, kte, KTA_WAITOK);
    return error;
}

// Under proc_lock: ktrops for top and, depth first, all its descendants.
int ktrsetchildren(struct lwp* curl, struct proc* top, int ops, int facs, struct ktrace_target* ktd) {
    int ret = 0;
    struct proc* p = top;
    for (;;) {
        // The tree is walked without recursion: to the first child, else to the next sibling, else
        // up through p_pptr. If top has children A and B, and A has a child C, the order is top,
        // A, C, B. The result is nonzero if at least one ktrops call took effect.
        ret |= ktrops(curl, p, ops, facs, ktd);
        if (p->p_children != nullptr) {
            p = p->p_children;
            continue;
        }
        for (;;) {
            // Tested before the sibling step, so the walk never leaves through top to top's own
            // siblings.
            if (p == top) return ret;
            if (struct proc* next = ilist<&proc::p_sibling>::next(p)) {
                p = next;
                break;
            }
            p = p->p_pptr;
        }
    }
}

// Returns a target with one reference, the creator's. ktrace_on is not raised for it here, so the
// caller must do that. The target takes its own count on the file, which the writer thread later
// gives back through closef.
struct ktrace_target* ktd_create(struct file* fp) {
    auto* ktd = static_cast<struct ktrace_target*>(kmem_zalloc(sizeof(struct ktrace_target), KM_SLEEPOK));
    ktd->queue.first = nullptr;
    ktd->queue.last = &ktd->queue.first;
    callout_init(&ktd->wake_callout, CALLOUT_MPSAFE);
    callout_setfunc(&ktd->wake_callout, ktd_callout, ktd);
    cv_init(&ktd->drain_cv, "ktrsync");
    cv_init(&ktd->writer_cv, "ktrwait");
    // A pipe probably has a reader waiting at the other end, so its target uses the short wakeup
    // delay.
    ktd->flags = fp->f_type == FTYPE_PIPE ? KTDF_INTERACTIVE : 0;
    ktd->wake_count = ktd_delayqcnt;
    ktd->wake_delay = mstohz(ktd_wakedelay);
    ktd->intr_wake_delay = mstohz(ktd_intrwakdl);
    ktd->refs = 1;
    mutex_enter(&fp->f_mutex);
    fp->f_count++;
    mutex_exit(&fp->f_mutex);
    ktd->file = fp;
    return ktd;
}

// The callout must be stopped and nobody may be waiting on either condition variable. The file is
// not closed here; both callers do that themselves.
void ktd_destroy(struct ktrace_target* ktd) {
    callout_destroy(&ktd->wake_callout);
    cv_destroy(&ktd->drain_cv);
    cv_destroy(&ktd->writer_cv);
    kmem_free(ktd, sizeof *ktd);
}

// Runs until the target has no references and its queue is empty, then unlinks the target, closes
// the file and frees it. No other thread frees a target whose writer has started.
void ktrace_thread(void* arg) {
    auto* ktd = static_cast<struct ktrace_target*>(arg);
    struct file* fp = ktd->file;
    mutex_enter(ktrace_lock);
    for (;;) {
        struct ktrace_entry* kte = ktd->queue.first;
        if (kte != nullptr) {
            // The whole list is detached in one step and stays chained through kte_next. Producers
            // can fill the fresh queue while this batch is written without the lock.
            ktd->queue.first = nullptr;
            ktd->queue.last = &ktd->queue.first;
            ktd->queued = 0;
            const int errors = ktd->errors, count = ktd->error_count;
            // The drop counters are taken and reset together with the queue, so each log line
            // covers the losses since the last batch.
            ktd->errors = ktd->error_count = 0;
            mutex_exit(ktrace_lock);
            if (errors != 0)
                log(LOG_NOTICE, "ktrace failed, fp %p, error 0x%x, total %d\n", static_cast<void*>(fp), errors,
                    count);
            ktrwrite(ktd, kte);
            mutex_enter(ktrace_lock);
            continue;
        }
        // Reached only with an empty queue and the previous batch written, so producers released
        // here know that the writer has caught up. Clearing KTDF_NOBLOCK lets later producers wait
        // again after an earlier timeout.
        if (ktd->flags & KTDF_WAIT) {
            ktd->flags &= ~(KTDF_WAIT | KTDF_NOBLOCK);
            cv_broadcast(&ktd->drain_cv);
        }
        // Tested only once the queue is empty, so records queued before the last reference went
        // are still handled.
        if (ktd->refs == 0) break;
        cv_wait(&ktd->writer_cv, ktrace_lock);
    }
    // A target that lost the race in ktrace_common was never put on the list.
    if (target_queue::linked(ktd)) {
        targets().remove(ktd);
        target_queue::init_entry(ktd);
    }
    // ktd_callout takes ktrace_lock, so the lock is passed in for callout_halt to release while it
    // waits for a running callout. Afterwards nothing can touch the target through the timer.
    callout_halt(&ktd->wake_callout, ktrace_lock);
    mutex_exit(ktrace_lock);
    (void)closef(fp);
    ktd_destroy(ktd);
    kthread_exit(0);
}

}  // namespace

extern "C" {

// ---- Records.

int ktealloc(struct ktrace_entry** ktep, void** bufp, struct lwp* l, int type, size_t len) {
    // On success the in-trace bit stays set, and the caller must finish with ktraddentry, or with
    // ktefree and clearing the bit itself. On failure this call leaves the bit as it found it.
    // EAGAIN means that this LWP is already recording.
    if (l->l_pflag & LP_KTRACTIVE) return EAGAIN;
    l->l_pflag |= LP_KTRACTIVE;
    auto* kte = static_cast<struct ktrace_entry*>(pool_cache_get(kte_cache, PR_SLEEPOK));
    // Small records live inside the entry and larger ones get a buffer of their own; ktefree tells
    // them apart by comparing kte_buf with kte_space.
    if (len > KTE_INLINE) {
        kte->kte_buf = kmem_alloc(len, KM_SLEEPOK);
        if (kte->kte_buf == nullptr) {
            pool_cache_put(kte_cache, kte);
            l->l_pflag &= ~LP_KTRACTIVE;
            return ENOMEM;
        }
    } else {
        kte->kte_buf = kte->kte_space;
    }
    kte->kte_bufsz = len;
    kte->kte_next = nullptr;

    struct proc* p = l->l_proc;
    struct ktr_header* kth = &kte->kte_kth;
    memset(kth, 0, sizeof *kth);
    kth->ktr_len = static_cast<uint32_t>(len);
    kth->ktr_type = static_cast<uint16_t>(type);
    // The version is fixed now, from the process's flags, and later selects the header layout in
    // ktrheader_convert.
    kth->ktr_version = static_cast<uint16_t>(KTRFAC_VERSION(p->p_traceflag));
    kth->ktr_pid = p->p_pid;
    // NUL-padded: exec leaves an older, longer name's tail after the NUL.
    for (size_t i = 0; i < 16 && p->p_comm[i] != '\0'; i++) kth->ktr_comm[i] = p->p_comm[i];
    kth->ktr_lid = l->l_lid;
    struct timespec ts;
    // The stamp is taken before the entry is queued, so records of two LWPs can stand in the file
    // in another order than their times.
    nanotime(&ts);
    kth->ktr_sec = ts.tv_sec;
    kth->ktr_nsec = static_cast<int32_t>(ts.tv_nsec);
    *ktep = kte;
    *bufp = kte->kte_buf;
    return 0;
}

void ktefree(struct ktrace_entry* kte) {
    if (kte->kte_buf != kte->kte_space) kmem_free(kte->kte_buf, kte->kte_bufsz);
    pool_cache_put(kte_cache, kte);
}

// Takes over kte on every path, queued or freed, and clears the in-trace bit before it returns.
// Without KTA_WAITOK it does not wait for the writer to drain the queue.
void ktraddentry(struct lwp* l, struct ktrace_entry* kte, int flags) {
    struct proc* p = l->l_proc;
    mutex_enter(ktrace_lock);
    if (p->p_traceflag & KTRFAC_TRC_EMUL) {
        // The emulation record goes first, as a record of its own.
        p->p_traceflag &= ~KTRFAC_TRC_EMUL;
        // The pending flag is already clear, so the nested ktraddentry does not come back here.
        // The in-trace bit must be dropped as well, or ktealloc would refuse the emulation record.
        mutex_exit(ktrace_lock);
        l->l_pflag &= ~LP_KTRACTIVE;
        if (ktrace_on) ktr_emul();
        l->l_pflag |= LP_KTRACTIVE;
        mutex_enter(ktrace_lock);
    }
    // Read only now, because the target may have been removed or replaced while the record was
    // built or the lock was dropped above.
    auto* ktd = static_cast<struct ktrace_target*>(p->p_tracep);
    if (ktd == nullptr) {
        mutex_exit(ktrace_lock);
        ktefree(kte);
        l->l_pflag &= ~LP_KTRACTIVE;
        return;
    }
    // Keeps the target alive across cv_timedwait below, which releases ktrace_lock.
    ktdref(ktd);
    // With the limit at 1000, a record arriving at 1000 queued entries is still taken and makes
    // 1001; the next one is dropped and counted for the writer to log. A target that is done drops
    // records without counting them.
    if ((ktd->flags & KTDF_DONE) != 0 || ktd->queued > ktd_maxentry) {
        if ((ktd->flags & KTDF_DONE) == 0) {
            ktd->errors |= KTDE_ENOSPC;
            ktd->error_count++;
        }
        ktdrel(ktd);
        mutex_exit(ktrace_lock);
        ktefree(kte);
        l->l_pflag &= ~LP_KTRACTIVE;
        return;
    }
    *ktd->queue.last = kte;
    // last must always point at the final entry's link, or the next append would write into the
    // wrong entry.
    ktd->queue.last = &kte->kte_next;
    ktd->queued++;

    // Producers wait for the writer when the queue is over half full or when another producer
    // already waits, unless an earlier wait timed out.
    if ((ktd->flags & KTDF_NOBLOCK) == 0 && (flags & KTA_WAITOK) != 0 &&
        ((ktd->flags & KTDF_WAIT) != 0 || ktd->queued > ktd_maxentry / 2)) {
        do {
            ktd->flags |= KTDF_WAIT;
            ktd_wakeup(ktd);
            if (cv_timedwait(&ktd->drain_cv, ktrace_lock, sectohz(ktd_timeout)) != 0) {
                // The writer seems stuck, so later producers skip the wait instead of each losing
                // ktd_timeout seconds. KTDF_WAIT stays set, which makes the writer clear both
                // flags when it has emptied the queue.
                ktd->flags |= KTDF_NOBLOCK;
                log(LOG_NOTICE, "ktrace timeout\n");
                break;
            }
        } while (p->p_tracep == ktd && (ktd->flags & (KTDF_WAIT | KTDF_DONE)) == KTDF_WAIT);
    } else if (ktd->queued > ktd->wake_count) {
        ktd_wakeup(ktd);
    } else if (!callout_pending(&ktd->wake_callout)) {
        // A short queue only gets a timer, and one already pending is left alone, so the first
        // record of a batch sets the latest time at which the writer wakes.
        callout_schedule(&ktd->wake_callout,
                         (ktd->flags & KTDF_INTERACTIVE) ? ktd->intr_wake_delay : ktd->wake_delay);
    }
    ktdrel(ktd);
    mutex_exit(ktrace_lock);
    l->l_pflag &= ~LP_KTRACTIVE;
}

void ktdrel(struct ktrace_target* ktd) {
    KASSERT(mutex_owned(ktrace_lock));
    KASSERT(ktd->refs > 0);
    ktrace_on--;
    // The last release marks the target done, which stops new records and hides it from
    // ktd_lookup, then wakes the writer to drain the queue and exit. The caller must not use the
    // target after its own release.
    if (--ktd->refs == 0) {
        ktd->flags |= KTDF_DONE;
        cv_signal(&ktd->writer_cv);
    }
}

// ---- The writer.

size_t ktrheader_convert(struct ktrace_entry* kte) {
    struct ktr_header* kth = &kte->kte_kth;
    // Read before anything is stored, because the older layouts are written over the same bytes.
    // The conversion is in place, so it must run only once for an entry.
    const int32_t sec = static_cast<int32_t>(kth->ktr_sec), nsec = kth->ktr_nsec, lid = kth->ktr_lid;
    switch (kth->ktr_version) {
        case 1: {
            auto* h1 = reinterpret_cast<struct ktr_header_v1*>(kth);
            h1->ktr_sec = sec;
            h1->ktr_nsec = nsec;
            h1->ktr_lid = lid;
            return sizeof(struct ktr_header_v1);
        }
        case 0: {
            auto* h0 = reinterpret_cast<struct ktr_header_v0*>(kth);
            h0->ktr_sec = sec;
            // Version 0 counts microseconds: 1500000 ns becomes 1500, and a remainder below 1000
            // ns is lost.
            h0->ktr_usec = nsec / 1000;
            h0->ktr_zero = 0;
            return sizeof(struct ktr_header_v0);
        }
        default:
            return sizeof(struct ktr_header);
    }
}

int ktrwrite_batch(struct ktrace_entry* kte, struct iovec* iov, struct ktrace_entry** nextp) {
    int n = 0;
    // Each entry takes at most two segments, so one more always fits
    // while no more than 62 are used.
    for (; kte != nullptr && n <= KTR_WRITE_MAXSEG - 2; kte = kte->kte_next) {
        // The segments point into the entries themselves, so the entries must stay allocated until
        // the batch has been written.
        iov[n].iov_base = &kte->kte_kth;
        iov[n].iov_len = ktrheader_convert(kte);
        ++n;
        // A record without data takes one segment only.
        if (kte->kte_kth.ktr_len > 0) {
            iov[n].iov_base = kte->kte_buf;
            iov[n].iov_len = kte->kte_kth.ktr_len;
            ++n;
        }
    }
    *nextp = kte;
    return n;
}

// Called without ktrace_lock, since the write may sleep and ktrderefall takes that lock. Owns the
// list it is given and frees all of it, written or not.
void ktrwrite(struct ktrace_target* ktd, struct ktrace_entry* kte) {
    struct file* fp = ktd->file;
    struct ktrace_entry* const top = kte;
    struct iovec aiov[KTR_WRITE_MAXSEG];
    while (kte != nullptr) {
        struct uio auio{};
        auio.uio_iov = aiov;
        // Moves kte on to the first entry that did not fit, which starts the next batch. Every
        // entry is thus converted just once, even if its write is retried.
        auio.uio_iovcnt = ktrwrite_batch(kte, aiov, &kte);
        size_t total = 0;
        for (int i = 0; i < auio.uio_iovcnt; ++i) total += aiov[i].iov_len;
        auio.uio_resid = total;
        auio.uio_rw = UIO_WRITE;
        uio_setup_sysspace(&auio);
        int error = 0;
        while (auio.uio_resid > 0) {
            error = (*fp->f_ops->fo_write)(fp, &fp->f_offset, &auio, fp->f_cred, FILEIO_ADVANCE_OFFSET);
            // The file cannot take more at present: the thread sleeps for one tick and goes on
            // with the same uio, whose remaining count shows what is still to be written.
            if (error == EAGAIN) {
                (void)kpause("ktrzzz", false, 1, nullptr);
                error = 0;
                continue;
            }
            if (error != 0) break;
        }
        // A failed write ends tracing for every process on this target, without a permission check
        // because the kernel itself asks. EPIPE is not logged, as it only means that the reader
        // has gone.
        if (error != 0) {
            if (error != EPIPE) log(LOG_NOTICE, "ktrace write failed, errno %d, tracing stopped\n", error);
            (void)ktrderefall(ktd, 0);
            break;
        }
    }
    // Starts from the saved head, because kte has moved on; after an error this also frees the
    // entries that were never written.
    for (struct ktrace_entry *e = top, *next; e != nullptr; e = next) {
        next = e->kte_next;
        ktefree(e);
    }
}

// ---- Producers.

bool ktr_point(int facility) { return traces(curlwp, facility); }

// Each argument is cut to 32 bits in the record, so three arguments take 12 bytes after the fixed
// part.
void ktr_syscall(int code, const register_t* args, int narg) {
    struct lwp* l = curlwp;
    if (!traces(l, KTRFAC_SYSCALL)) return;
    const size_t argsize = static_cast<size_t>(narg) * sizeof(uint32_t);
    struct ktrace_entry* kte;
    void* buf;
    if (ktealloc(&kte, &buf, l, KTR_SYSCALL, sizeof(struct ktr_syscall) + argsize) != 0) return;
    auto* ktp = static_cast<struct ktr_syscall*>(buf);
    ktp->ktr_code = code;
    ktp->ktr_argsize = static_cast<int32_t>(argsize);
    auto* argp = reinterpret_cast<uint32_t*>(ktp + 1);
    for (int i = 0; i < narg; ++i) argp[i] = static_cast<uint32_t>(args[i]);
    ktraddentry(l, kte, KTA_WAITOK);
}

void ktr_sysret(int code, int error, const register_t* rval) {
    struct lwp* l = curlwp;
    if (!traces(l, KTRFAC_SYSRET)) return;
    struct ktrace_entry* kte;
    void* buf;
    if (ktealloc(&kte, &buf, l, KTR_SYSRET, sizeof(struct ktr_sysret)) != 0) return;
    auto* ktp = static_cast<struct ktr_sysret*>(buf);
    ktp->ktr_code = static_cast<int16_t>(code);
    ktp->ktr_eosys = 0;
    ktp->ktr_error = error;
    // Return values are recorded only for a call that succeeded; otherwise both fields are 0 and
    // ktr_error tells why.
    const bool have = error == 0 && rval != nullptr;
    ktp->ktr_retval = have ? static_cast<uint32_t>(rval[0]) : 0;
    ktp->ktr_retval_1 = have ? static_cast<uint32_t>(rval[1]) : 0;
    ktraddentry(l, kte, KTA_WAITOK);
}

// Common path for data that already lies in kernel memory. It does not test the facility, so
// callers do that first.
int ktr_kmem(struct lwp* l, int type, const void* bf, size_t len) {
    struct ktrace_entry* kte;
    void* buf;
    if (const int error = ktealloc(&kte, &buf, l, type, len); error != 0) return error;
    if (len > 0) memcpy(buf, bf, len);
    ktraddentry(l, kte, KTA_WAITOK);
    return 0;
}

void ktr_namei(const char* path, size_t pathlen) {
    struct lwp* l = curlwp;
    if (!traces(l, KTRFAC_NAMEI)) return;
    (void)ktr_kmem(l, KTR_NAMEI, path, pathlen);
}

// Joins the two parts into one path with no separator: with erootlen 5 and pathlen 8 the record
// has 13 bytes and path starts at offset 5.
void ktr_namei2(const char* eroot, size_t erootlen, const char* path, size_t pathlen) {
    struct lwp* l = curlwp;
    if (!traces(l, KTRFAC_NAMEI)) return;
    struct ktrace_entry* kte;
    void* buf;
    if (ktealloc(&kte, &buf, l, KTR_NAMEI, erootlen + pathlen) != 0) return;
    if (erootlen > 0) memcpy(buf, eroot, erootlen);
    if (pathlen > 0) memcpy(static_cast<char*>(buf) + erootlen, path, pathlen);
    ktraddentry(l, kte, KTA_WAITOK);
}

// Also called from ktraddentry, which sends this record ahead of the first one after a tracing
// change.
void ktr_emul(void) {
    struct lwp* l = curlwp;
    if (!traces(l, KTRFAC_EMUL)) return;
    const struct emul* e = l->l_proc->p_emul;
    const char* name = e != nullptr && e->e_name != nullptr ? e->e_name : "";
    (void)ktr_kmem(l, KTR_EMUL, name, strlen(name));
}

void ktr_execarg(const void* buf, size_t len) {
    struct lwp* l = curlwp;
    if (!traces(l, KTRFAC_EXEC_ARG)) return;
    (void)ktr_kmem(l, KTR_EXEC_ARG, buf, len);
}

void ktr_execenv(const void* buf, size_t len) {
    struct lwp* l = curlwp;
    if (!traces(l, KTRFAC_EXEC_ENV)) return;
    (void)ktr_kmem(l, KTR_EXEC_ENV, buf, len);
}

void ktr_execfd(int fd, unsigned type) {
    struct lwp* l = curlwp;
    if (!traces(l, KTRFAC_EXEC_FD)) return;
    const struct ktr_execfd rec = {fd, type};
    (void)ktr_kmem(l, KTR_EXEC_FD, &rec, sizeof rec);
}

void ktr_mib(const int* name, unsigned namelen) {
    struct lwp* l = curlwp;
    if (!traces(l, KTRFAC_MIB)) return;
    struct ktrace_entry* kte;
    void* buf;
    if (ktealloc(&kte, &buf, l, KTR_MIB, namelen * sizeof(int32_t)) != 0) return;
    auto* out = static_cast<int32_t*>(buf);
    for (unsigned i = 0; i < namelen; ++i) out[i] = name[i];
    ktraddentry(l, kte, KTA_WAITOK);
}

// A failed transfer leaves no record. The buffer is a user address, which ktr_io reads with
// copyin.
void ktr_genio(int fd, int rw, const void* addr, size_t len, int error) {
    struct lwp* l = curlwp;
    if (error != 0 || !traces(l, KTRFAC_GENIO)) return;
    const struct iovec iov = {const_cast<void*>(addr), len};
    ktr_io(l, fd, rw, &iov, len);
}

void ktr_geniov(int fd, int rw, const struct iovec* iov, size_t len, int error) {
    struct lwp* l = curlwp;
    if (error != 0 || !traces(l, KTRFAC_GENIO)) return;
    ktr_io(l, fd, rw, iov, len);
}

// Switched on by the MIB facility, yet its records have type KTR_GENIO because they go through
// ktr_io.
void ktr_mibio(int fd, int rw, const void* addr, size_t len, int error) {
    struct lwp* l = curlwp;
    if (error != 0 || !traces(l, KTRFAC_MIB)) return;
    const struct iovec iov = {const_cast<void*>(addr), len};
    ktr_io(l, fd, rw, &iov, len);
}

void ktr_psig(int sig, uint32_t action, const uint32_t mask[4], const struct ksiginfo* ksi) {
    struct lwp* l = curlwp;
    if (!traces(l, KTRFAC_PSIG)) return;
    // The signal information follows the fixed part only when ksi is given, so a reader can tell
    // from the record length whether it is there.
    const size_t len = sizeof(struct ktr_psig) + (ksi != nullptr ? KTR_PSIG_INFOSIZE : 0);
    struct ktrace_entry* kte;
    void* buf;
    if (ktealloc(&kte, &buf, l, KTR_PSIG, len) != 0) return;
    auto* kp = static_cast<struct ktr_psig*>(buf);
    kp->signo = sig & 0xff;
    kp->action = action;
    for (int i = 0; i < 4; ++i) kp->mask[i] = mask != nullptr ? mask[i] : 0;
    // The code is kept only for signals raised by a trap; for others it is 0.
    kp->code = ksi != nullptr && (ksi->ksi_flags & KSIF_TRAP) != 0 ? ksi->ksi_info._code : 0;
    if (ksi != nullptr) {
        auto* info = reinterpret_cast<unsigned char*>(kp + 1);
        // Cleared first so that the bytes after ksi_info hold no stale memory.
        memset(info, 0, KTR_PSIG_INFOSIZE);
        memcpy(info, &ksi->ksi_info, sizeof ksi->ksi_info);
    }
    ktraddentry(l, kte, KTA_WAITOK);
}

// A switch away is only noted here, in the LWP itself, since building a record could sleep while
// the LWP is about to switch. Both records are made when it runs again, the outgoing one first.
void ktr_csw(int out, int user) {
    struct lwp* l = curlwp;
    if (!traces(l, KTRFAC_CSW)) return;
    // Lock waits are not what a trace reader wants, and tracing them would
    // take ktrace_lock from inside a lock wait.
    if (l->l_syncobj == &mutex_syncobj || l->l_syncobj == &rw_syncobj) return;
    if (out) {
        // A switch that happens while recording belongs to the tracer and is left out.
        if (l->l_pflag & LP_KTRACTIVE) return;
        struct timespec ts;
        nanotime(&ts);
        l->l_ktrcsw.tv_sec = ts.tv_sec;
        l->l_ktrcsw.tv_nsec = ts.tv_nsec;
        l->l_pflag |= LP_KTRCSW;
        if (user)
            l->l_pflag |= LP_KTRCSWUSER;
        else
            l->l_pflag &= ~LP_KTRCSWUSER;
        return;
    }
    struct ktrace_entry* kte;
    void* buf;
    // The note is cleared before the record is built, so one switch gives at most one outgoing
    // record even if the allocation fails.
    if (l->l_pflag & LP_KTRCSW) {
        l->l_pflag &= ~LP_KTRCSW;
        if (ktealloc(&kte, &buf, l, KTR_CSW, sizeof(struct ktr_csw)) == 0) {
            auto* kc = static_cast<struct ktr_csw*>(buf);
            kc->out = 1;
            kc->user = (l->l_pflag & LP_KTRCSWUSER) != 0;
            // The header was stamped with the present time, so it is replaced by the time saved
            // when the LWP switched away.
            kte->kte_kth.ktr_sec = l->l_ktrcsw.tv_sec;
            kte->kte_kth.ktr_nsec = static_cast<int32_t>(l->l_ktrcsw.tv_nsec);
            // Passing 0 keeps the switch path from waiting for the writer.
            ktraddentry(l, kte, 0);
        }
    }
    if (ktealloc(&kte, &buf, l, KTR_CSW, sizeof(struct ktr_csw)) == 0) {
        auto* kc = static_cast<struct ktr_csw*>(buf);
        kc->out = 0;
        kc->user = user != 0;
        ktraddentry(l, kte, 0);
    }
}

// The length is checked only while user records are traced, so an untraced process gets 0 even for
// data that is too long.
int ktruser(const char* id, const void* addr, size_t len, int ustr) {
    struct lwp* l = curlwp;
    if (!traces(l, KTRFAC_USER)) return 0;
    if (len > KTR_USER_MAXLEN) return ENOSPC;
    return ktr_user_record(l, id, addr, len, ustr != 0, true);
}

// Kernel version of ktruser: both pointers are kernel addresses, and data that is too long is
// dropped silently.
void ktr_kuser(const char* id, const void* addr, size_t len) {
    struct lwp* l = curlwp;
    if (len > KTR_USER_MAXLEN || !traces(l, KTRFAC_USER)) return;
    (void)ktr_user_record(l, id, addr, len, false, false);
}

// ---- Process hooks.

void ktradref(struct proc* p) {
    // p_tracep must already point at a target, because it is used without a test. This adds the
    // reference that ktrderef later drops.
    mutex_enter(ktrace_lock);
    ktdref(static_cast<struct ktrace_target*>(p->p_tracep));
    mutex_exit(ktrace_lock);
}

void ktrderef(struct proc* p) {
    // An untraced process, the usual case, does not take the global lock.
    if (p->p_tracep == nullptr && p->p_traceflag == 0) return;
    mutex_enter(ktrace_lock);
    ktrderef_locked(p);
    mutex_exit(ktrace_lock);
}

// Takes proc_lock, then p_lock, then ktrace_lock, the same order as ktrops under ktrace_common.
// With auth nonzero each process is checked separately: one refusal gives EPERM, but the others
// are still cleared.
int ktrderefall(struct ktrace_target* ktd, int auth) {
    struct lwp* curl = curlwp;
    int error = 0;
    mutex_enter(proc_lock);
    for (struct proc* p : ilist<&proc::p_list>(allproc_head)) {
        if (p->p_tracep != ktd) continue;
        mutex_enter(p->p_lock);
        mutex_enter(ktrace_lock);
        // The first test was made without ktrace_lock and only skips unrelated processes; this one
        // decides.
        if (p->p_tracep == ktd) {
            if (!auth || kauth_authorize_process(curl->l_cred, KAUTH_PROCESS_KTRACE, p, nullptr, nullptr,
                                                 nullptr) == 0)
                ktrderef_locked(p);
            else
                error = EPERM;
        }
        mutex_exit(ktrace_lock);
        mutex_exit(p->p_lock);
    }
    mutex_exit(proc_lock);
    return error;
}

// ---- Control.

struct ktrace_target* ktd_lookup(struct file* fp) {
    // Returns the target with a reference that the caller must drop with ktdrel, or null.
    mutex_enter(ktrace_lock);
    struct ktrace_target* found = nullptr;
    for (struct ktrace_target* ktd : targets()) {
        if (ktd->flags & KTDF_DONE) continue;
        struct file* f = ktd->file;
        // Two separate opens of one vnode have different file structures but the same f_data, so
        // they share one target and one writer.
        if (f == fp || (f->f_type == fp->f_type && f->f_data == fp->f_data)) {
            ktdref(ktd);
            found = ktd;
            break;
        }
    }
    mutex_exit(ktrace_lock);
    return found;
}

// Changes one process and returns 1, or returns 0 if the caller lacks permission or the version is
// unknown. proc_lock is held by the caller.
int ktrops(struct lwp* curl, struct proc* p, int ops, int facs, struct ktrace_target* ktd) {
    const int vers = ops & KTRFAC_VER_MASK;
    int changed = 0;
    mutex_enter(p->p_lock);
    mutex_enter(ktrace_lock);
    if (kauth_authorize_process(curl->l_cred, KAUTH_PROCESS_KTRACE, p, nullptr, nullptr, nullptr) != 0)
        goto out;
    if (vers != KTRFACv0 && vers != KTRFACv1 && vers != KTRFACv2) goto out;
    if (KTROP(ops) == KTROP_SET) {
        // Each traced process holds exactly one reference, so setting more facilities on the same
        // target must not add another. An old target is released before the new one is stored.
        if (p->p_tracep != ktd) {
            ktrderef_locked(p);
            p->p_tracep = ktd;
            ktdref(ktd);
        }
        // The persistent bit is the scope's to grant, never the caller's to ask.
        p->p_traceflag |= facs & ~static_cast<int>(KTRFAC_PERSISTENT);
        if (kauth_authorize_process(curl->l_cred, KAUTH_PROCESS_KTRACE, p,
                                    reinterpret_cast<void*>(KAUTH_REQ_PROCESS_KTRACE_PERSISTENT), nullptr,
                                    nullptr) == 0)
            p->p_traceflag |= KTRFAC_PERSISTENT;
    } else {
        p->p_traceflag &= ~facs;
        // Once no facility is left the process drops its target, which may be the last reference
        // and end the writer.
        if ((p->p_traceflag & KTRFAC_MASK) == 0) ktrderef_locked(p);
    }
    if (p->p_traceflag != 0) {
        // The version is replaced rather than added, so the latest request decides the header
        // layout of later records.
        p->p_traceflag = (p->p_traceflag & ~KTRFAC_VER_MASK) | vers;
        // Makes the next record from this process send an emulation record first.
        if (p->p_traceflag & KTRFAC_EMUL) p->p_traceflag |= KTRFAC_TRC_EMUL;
    }
    p->p_trace_enabled = trace_is_enabled(p);
    // Lets the emulation adjust its system call handling to the new trace state.
    if (p->p_emul != nullptr && p->p_emul->e_syscall_intern != nullptr) p->p_emul->e_syscall_intern(p);
    changed = 1;
out:
    mutex_exit(ktrace_lock);
    mutex_exit(p->p_lock);
    return changed;
}

// Carries out one request on a process, a process group or a whole target file. *fpp is set to
// null once a target has taken over the file, which tells the caller not to close it.
int ktrace_common(struct lwp* curl, int ops, int facs, int pid, struct file** fpp) {
    ktr_active active(curl);
    struct ktrace_target* ktd = nullptr;
    struct file* fp = *fpp;
    int error = 0;

    if (KTROP(ops) == KTROP_CLEARFILE) {
        ktd = ktd_lookup(fp);
        // A file that no target uses has nothing to clear, and this counts as success.
        if (ktd == nullptr) return 0;
        error = ktrderefall(ktd, 1);
        goto done;
    }
    if (KTROP(ops) == KTROP_SET) {
        ktd = ktd_lookup(fp);
        if (ktd == nullptr) {
            ktd = ktd_create(fp);
            // The target (or its failure path below) owns the file now.
            *fpp = nullptr;
            // Matches the reference that ktd_create gave the target, so that ktdrel can later
            // lower both counts.
            mutex_enter(ktrace_lock);
            ktrace_on++;
            mutex_exit(ktrace_lock);
            error = kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, ktrace_thread, ktd, nullptr, "ktrace");
            if (error != 0) {
                // No writer exists to clean up, so everything is undone here: the global count,
                // the target and the file.
                mutex_enter(ktrace_lock);
                ktrace_on--;
                mutex_exit(ktrace_lock);
                ktd_destroy(ktd);
                (void)closef(fp);
                return error;
            }
            mutex_enter(ktrace_lock);
            struct ktrace_target* other = nullptr;
            // Searched again because ktrace_lock was not held during the allocation and the thread
            // creation, and another caller may have added a target for the same file meanwhile.
            for (struct ktrace_target* t : targets()) {
                if ((t->flags & KTDF_DONE) == 0 &&
                    (t->file == fp || (t->file->f_type == fp->f_type && t->file->f_data == fp->f_data))) {
                    other = t;
                    break;
                }
            }
            if (other != nullptr) {
                // Another caller made one first: ours goes (its thread
                // closes the file and exits).
                ktdrel(ktd);
                cv_wait(&lbolt, ktrace_lock);
                mutex_exit(ktrace_lock);
                return 0;
            }
            targets().insert_tail(ktd);
            mutex_exit(ktrace_lock);
        }
    }

    // A request with no facility besides the persistent bit has nothing to trace or clear.
    if ((facs & ~static_cast<int>(KTRFAC_PERSISTENT)) == 0) {
        error = EINVAL;
        goto done;
    }

    {
        int ret = 0;
        const bool descend = (ops & KTRFLAG_DESCEND) != 0;
        mutex_enter(proc_lock);
        // A negative pid names a process group: -42 applies to every member of group 42. With
        // KTRFLAG_DESCEND each member's descendants are included.
        if (pid < 0) {
            struct pgrp* pg = pgrp_find(-pid);
            if (pg == nullptr) {
                error = ESRCH;
            } else {
                for (struct proc* p : ilist<&proc::p_pglist>(pg->pg_members))
                    ret |= descend ? ktrsetchildren(curl, p, ops, facs, ktd) : ktrops(curl, p, ops, facs, ktd);
            }
        } else {
            struct proc* p = proc_find(pid);
            if (p == nullptr)
                error = ESRCH;
            else
                ret |= descend ? ktrsetchildren(curl, p, ops, facs, ktd) : ktrops(curl, p, ops, facs, ktd);
        }
        mutex_exit(proc_lock);
        // A call that changed no process did not succeed.
        if (error == 0 && ret == 0) error = EPERM;
    }

done:
    // Drops the reference from the lookup or the creation. If no process took the target this was
    // the last one, so the writer closes the file and exits; a failed request thus needs no other
    // cleanup.
    if (ktd != nullptr) {
        mutex_enter(ktrace_lock);
        if (error != 0) ktd_wakeup(ktd);
        ktdrel(ktd);
        mutex_exit(ktrace_lock);
    }
    return error;
}

// ---- Listener and start-up.

int ktrace_listener_cb(kauth_cred_t cred, kauth_action_t action, void*, void* arg0, void* arg1, void*, void*) {
    // Deferring leaves the decision to other listeners; this one only ever adds permission.
    if (action != KAUTH_PROCESS_KTRACE) return KAUTH_RESULT_DEFER;
    if (reinterpret_cast<uintptr_t>(arg1) == KAUTH_REQ_PROCESS_KTRACE_PERSISTENT) return KAUTH_RESULT_DEFER;
    auto* p = static_cast<struct proc*>(arg0);
    // A process with the persistent bit, or one that has changed its IDs, is not opened to its
    // plain owner here.
    if ((p->p_traceflag & KTRFAC_PERSISTENT) != 0 || (p->p_flag & PK_SUGID) != 0) return KAUTH_RESULT_DEFER;
    kauth_cred_t pc = p->p_cred;
    // The caller's effective uid must match the target's real uid, and its real uid the target's
    // saved one; its real gid must match both the real and the saved gid.
    if (kauth_cred_geteuid(cred) == kauth_cred_getuid(pc) && kauth_cred_getuid(cred) == kauth_cred_getsvuid(pc) &&
        kauth_cred_getgid(cred) == kauth_cred_getgid(pc) && kauth_cred_getgid(cred) == kauth_cred_getsvgid(pc))
        return KAUTH_RESULT_ALLOW;
    return KAUTH_RESULT_DEFER;
}

// Must run before the first tracing call, since the lock, the entry cache and the owner rule all
// come from here.
void ktrinit(void) {
    ktrace_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    kte_cache = pool_cache_init(sizeof(struct ktrace_entry), 0, 0, 0, "ktrace", &pool_allocator_nointr, SPL_NONE,
                                nullptr, nullptr, nullptr);
    ktrace_listener = kauth_listen_scope(KAUTH_SCOPE_PROCESS, ktrace_listener_cb, nullptr);
}

// ---- System calls.

int sys_ktrace(struct lwp* l, const struct sys_ktrace_args* uap, register_t*) {
    const int ops = SCARG(uap, ops);
    // ktrace_common sets the same bit for its whole run, so a request cannot start inside another
    // one or while a record is being built.
    if (l->l_pflag & LP_KTRACTIVE) return EAGAIN;
    struct file* fp = nullptr;
    int fd = -1;
    // KTROP_CLEAR needs no file: fp stays null and the path is never read.
    if (KTROP(ops) != KTROP_CLEAR) {
        struct pathbuf* pb = nullptr;
        int error = pathbuf_copyin(SCARG(uap, fname), &pb);
        if (error != 0) return error;
        struct namei_request nd{};
        nd.pathbuf = pb;
        nd.comp.op = NL_OP_LOOKUP;
        nd.comp.flags = NL_FOLLOW;
        nd.comp.cred = l->l_cred;
        {
            ktr_active active(l);  // the trace file's own lookup is not traced
            error = vn_open(&nd, FREAD | FWRITE, 0);
        }
        pathbuf_destroy(pb);
        if (error != 0) return error;
        struct vnode* vp = nd.result_vp;
        (void)VOP_UNLOCK(vp);
        // Only a regular file is accepted here; tracing into a pipe goes through sys_fktrace.
        if (vp->v_type != VREG) {
            (void)vn_close(vp, FREAD | FWRITE, l->l_cred);
            return EACCES;
        }
        error = fd_allocfile(&fp, &fd);
        if (error != 0) {
            (void)vn_close(vp, FREAD | FWRITE, l->l_cred);
            return error;
        }
        // Sets up the file by hand, because the vnode was opened directly and not through the
        // descriptor layer.
        fp->f_flag = FWRITE;
        fp->f_type = FTYPE_VNODE;
        fp->f_ops = &vnops;
        fp->f_data = vp;
    }
    const int error = ktrace_common(l, ops, SCARG(uap, facs), SCARG(uap, pid), &fp);
    if (KTROP(ops) != KTROP_CLEAR) {
        if (fp != nullptr) {
            // No target took this open of the file (one already existed,
            // or the call failed): close it rather than leak the vnode.
            mutex_enter(&fp->f_mutex);
            fp->f_count++;
            mutex_exit(&fp->f_mutex);
            (void)closef(fp);
        }
        // The descriptor served only to obtain the file structure, so its number is given back on
        // success as well as on failure.
        fd_abort(l->l_proc, nullptr, static_cast<unsigned>(fd));
    }
    return error;
}

// The caller's descriptor stays open and keeps its own count on the file, so a null stored through
// &fp needs no action here.
int sys_fktrace(struct lwp* l, const struct sys_fktrace_args* uap, register_t*) {
    const int fd = SCARG(uap, fd);
    struct file* fp = fd_getfile(static_cast<unsigned>(fd));
    if (fp == nullptr) return EBADF;
    int error;
    // The trace is written through this descriptor, so one that is not open for writing is refused
    // like a bad one.
    if ((fp->f_flag & FWRITE) == 0)
        error = EBADF;
    else
        error = ktrace_common(l, SCARG(uap, ops), SCARG(uap, facs), SCARG(uap, pid), &fp);
    fd_putfile(static_cast<unsigned>(fd));
    return error;
}

// The label and the data are both user addresses; a bad data address returns the copyin error, a
// bad label does not.
int sys_utrace(struct lwp*, const struct sys_utrace_args* uap, register_t*) {
    return ktruser(SCARG(uap, label), SCARG(uap, addr), SCARG(uap, len), 1);
}

}  // extern "C"
