// Kernel event queues: knotes and their filters, the filter registry, the
// kqueue descriptor and the kevent call.
//
// Locks, outermost first: kqueue_filter_lock (registry), the creator
// table's fd_mutex (the knote lists), kq_mutex (the queue and status
// bits).  A knote is only ever freed with fd_mutex held, so a scanner that
// holds it may run an event routine with kq_mutex released.

#include "sys/event.h"

#include <machine/atomic.h>

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/eventvar.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/select.h"
#include "sys/signalvar.h"
#include "sys/spl.h"
#include "sys/stat.h"
#include "sys/syscallargs_event.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
// Held as reader across a whole kqueue_register, so a filter cannot be unregistered between its
// lookup and the raising of kf_refs. Registration and removal of filters take it as writer.
krwlock_t kqueue_filter_lock;
// Guards the expiry count of timer knotes, which filt_timerexpire raises and filt_timer reads.
kmutex_t kqueue_misc_lock;
// Timer callouts in existence. filt_timerattach raises it before allocating and takes it back on
// each of its later failures; filt_timerdetach lowers it for a timer that was set up.
volatile uint32_t kq_ncallouts;
kauth_listener_t kqueue_listener;

// Registered filters.  Each entry is allocated on its own and kept for
// the life of the system, so a knote's kn_kfilter stays valid when the
// pointer array grows; a slot whose name is null is free for reuse.
struct kfilter** user_kfilters;
// Slots handed out so far, freed ones included: kfilter_unregister does not lower it.
// user_kfiltermaxc is the room in the pointer array and user_kfiltersz its size in bytes, kept
// because kmem_free must be given the allocated size.
uint32_t user_kfilterc;
uint32_t user_kfiltermaxc;
size_t user_kfiltersz;
}

namespace {

constexpr int kKfilterGrowth = 8;
// Must be a power of two, since kKhashSize - 1 serves as the bucket mask.
constexpr int kKhashSize = 64;
// Changes read, or events gathered, per copy to or from the caller. kevent1 puts a buffer of this
// many kevents on its stack and lends it to kqueue_scan.
constexpr int kBatch = 8;

int filt_fileattach(struct knote* kn);
int filt_procattach(struct knote* kn);
void filt_procdetach(struct knote* kn);
int filt_proc(struct knote* kn, long hint);
int filt_timerattach(struct knote* kn);
void filt_timerdetach(struct knote* kn);
int filt_timer(struct knote* kn, long hint);

// Only the attach step is set here. A knote starts with these operations, and the file's
// fo_kqfilter puts the real ones in kn_fop, as kqueue_kqfilter and seltrue_kqfilter do.
const struct filterops file_filtops = {1, filt_fileattach, nullptr, nullptr};
const struct filterops proc_filtops = {0, filt_procattach, filt_procdetach, filt_proc};
const struct filterops timer_filtops = {0, filt_timerattach, filt_timerdetach, filt_timer};

}  // namespace

extern "C" {
// The filter number is the index into this table, so the order must follow the EVFILT_ values. An
// entry with null operations has a name but cannot be registered on, and the entry with the null
// name ends the search by name.
struct kfilter sys_kfilters[] = {
    {"EVFILT_READ", EVFILT_READ, 0, &file_filtops, 0},
    {"EVFILT_WRITE", EVFILT_WRITE, 0, &file_filtops, 0},
    {"EVFILT_AIO", EVFILT_AIO, 0, nullptr, 0},
    {"EVFILT_VNODE", EVFILT_VNODE, 0, &file_filtops, 0},
    {"EVFILT_PROC", EVFILT_PROC, 0, &proc_filtops, 0},
    {"EVFILT_SIGNAL", EVFILT_SIGNAL, 0, &sig_filtops, 0},
    {"EVFILT_TIMER", EVFILT_TIMER, 0, &timer_filtops, 0},
    {nullptr, 0, 0, nullptr, 0},
};
}
// Catches a filter added to the numbers but not to the table, or the reverse. Seven filters and
// the end entry make eight, so EVFILT_SYSCOUNT is 7 and the first user filter gets number 7.
static_assert(sizeof(sys_kfilters) / sizeof(sys_kfilters[0]) == EVFILT_SYSCOUNT + 1);

namespace {

// ---- The queue proper (kq_mutex held).

using kq_view = itailq<&knote::kn_tqe>;

void kq_insert_tail(struct kqueue* kq, struct knote* kn) { kq_view(kq->kq_queue).insert_tail(kn); }

void kq_remove(struct kqueue* kq, struct knote* kn) { kq_view(kq->kq_queue).remove(kn); }

// Queues an active knote; the caller tells the waiters once kq_mutex is
// released (see kq_wake).
void knote_enqueue(struct knote* kn) {
    // kq_mutex must be held and KNS_QUEUED clear: linking a note that is already on the queue
    // would corrupt the list and count it twice. Markers do not come through here, so kq_nqueued
    // counts real notes only.
    struct kqueue* const kq = kn->kn_kq;
    kq_insert_tail(kq, kn);
    kn->kn_status |= KNS_QUEUED;
    kq->kq_nqueued++;
    cv_broadcast(&kq->kq_waitcv);
}

// Pollers and watching queues are told without kq_mutex: a queue watched
// by a queue that watches it back would otherwise take its own lock again
// on the way round.  The hint still says the watched queue's count may be
// read without its lock.
void kq_wake(struct kqueue* kq) { selnotify(&kq->kq_selinfo, 0, NOTE_SUBMIT_HINT); }

// ---- Registry (kqueue_filter_lock held).

struct kfilter* kfilter_byfilter(uint32_t filter) {
    struct kfilter* kf;
    // Numbers below EVFILT_SYSCOUNT index the system table and the rest the user array. With 7
    // system filters, number 9 is user slot 2 and is found only when user_kfilterc is at least 3.
    if (filter < EVFILT_SYSCOUNT)
        kf = &sys_kfilters[filter];
    else if (user_kfilters != nullptr && filter - EVFILT_SYSCOUNT < user_kfilterc)
        kf = user_kfilters[filter - EVFILT_SYSCOUNT];
    else
        return nullptr;
    // Null operations mean a system filter without an implementation or a user slot that was
    // unregistered; both count as not found.
    return kf->kf_filtops != nullptr ? kf : nullptr;
}

struct fdknote_list* khash_bucket(struct filedesc* fdp, uint32_t ident) {
    // The second byte is folded in so that identifiers differing only above the mask can still
    // spread. With 64 buckets, ident 300 (0x12c) gives 0x12c ^ 1 = 0x12d, and masked with 0x3f
    // that is bucket 45.
    return &fdp->fd_khash[(ident ^ (ident >> 8)) & fdp->fd_khashmask];
}

// A descriptor's or hash bucket's notes, and an object's notes.
using fd_notes = islist<&knote::kn_link>;
using object_notes = islist<&knote::kn_selnext>;

void klist_unlink(struct fdknote_list* list, struct knote* kn) {
    (void)fd_notes(*list).remove_if([kn](struct knote* x) { return x == kn; });
}

void selklist_unlink(struct klist* list, struct knote* kn) {
    (void)object_notes(*list).remove_if([kn](struct knote* x) { return x == kn; });
}

struct fdfile* fd_record(struct filedesc* fdp, uint32_t fd) {
    // The slot array is read anew on each call, so callers that dropped fd_mutex must call again
    // and not keep the old record. A descriptor past the end of the array gives null, as an empty
    // slot does.
    const struct fdslot_array* const sa = fdp->fd_slots;
    return fd < sa->sa_count ? sa->sa_slot[fd] : nullptr;
}

// knote_detach, where counted says whether the knote raised kf_refs (an
// attach that failed never did).
void knote_release(struct knote* kn, struct filedesc* fdp, bool dofop, bool counted) RELEASE(fdp->fd_mutex) {
    // The caller holds fd_mutex on entry and has lost it on return, and kn is freed. Lists walked
    // before the call must be started again from the head.
    KASSERT(mutex_owned(&fdp->fd_mutex));
    const struct filterops* const fop = kn->kn_fop;
    // Taken from the registered filter, not from kn_fop, which the file's kqfilter may have
    // replaced. The answer decides which list holds the note and whether there is a descriptor use
    // count to give back.
    const bool isfd = kn->kn_kfilter->kf_filtops->f_isfd != 0;
    // The filter lets go first, while the note is whole and its file is still held: filt_kqdetach,
    // for one, reaches the watched queue through kn_obj.
    if (dofop && fop->f_detach != nullptr) fop->f_detach(kn);

    if (isfd) {
        struct fdfile* const ff = fd_record(fdp, kn->kn_kevent.ident);
        if (ff != nullptr) klist_unlink(&ff->fdf_knotes, kn);
    } else if (fdp->fd_khash != nullptr) {
        klist_unlink(khash_bucket(fdp, kn->kn_kevent.ident), kn);
    }

    struct kqueue* const kq = kn->kn_kq;
    mutex_spin_enter(&kq->kq_mutex);
    // The note may still be waiting for delivery, and freeing it while linked would leave the
    // queue pointing at freed memory.
    if (kn->kn_status & KNS_QUEUED) {
        kq_remove(kq, kn);
        kn->kn_status &= ~KNS_QUEUED;
        kq->kq_nqueued--;
    }
    mutex_spin_exit(&kq->kq_mutex);

    mutex_exit(&fdp->fd_mutex);
    // The use count that kqueue_register handed to the note. It is returned after fd_mutex is
    // released and before the free, because the descriptor number is read from the note.
    if (isfd) fd_putfile(kn->kn_kevent.ident);
    if (counted) atomic_dec_32(&kn->kn_kfilter->kf_refs);
    kmem_free(kn, sizeof *kn);
}

int knote_event(struct knote* kn, long hint) {
    const struct filterops* const fop = kn->kn_fop;
    // A filter without an event routine reports nothing pending.
    return fop->f_event != nullptr ? fop->f_event(kn, hint) : 0;
}

// ---- File filters.

int filt_fileattach(struct knote* kn) {
    auto* const fp = static_cast<struct file*>(kn->kn_obj);
    // The file type decides whether it supports the filter. Its error becomes the result of the
    // registration, and kqueue_register then takes the new note apart.
    return fp->f_fileops->fo_kqfilter(fp, kn);
}

// ---- Timer filter.

int timer_ticks(intptr_t ms) { return mstohz(ms); }

void filt_timerexpire(void* arg) {
    auto* const kn = static_cast<struct knote*>(arg);
    mutex_spin_enter(&kqueue_misc_lock);
    // Counts expiries since the last delivery. KEV_CLEAR is set on timers, so the scan zeroes the
    // count once reported: three expiries before one kevent give a single event with data 3.
    kn->kn_kevent.data++;
    mutex_spin_exit(&kqueue_misc_lock);
    knote_activate(kn);
    // A one-shot timer is not armed again; the scan frees its note when it delivers the event.
    if ((kn->kn_kevent.flags & KEV_ONESHOT) == 0) {
        const int t = timer_ticks(kn->kn_sdata);
        callout_schedule(static_cast<callout_t*>(kn->kn_hook), t > 0 ? t : 1);
    }
}

int filt_timerattach(struct knote* kn) {
    // The period is the low word of the user's data: only a positive one
    // makes a timer.
    const int32_t ms = static_cast<int32_t>(kn->kn_sdata);
    if (ms <= 0) return EINVAL;
    int t = timer_ticks(ms);
    // A period shorter than a tick is rounded up to one tick, so the callout always has a real
    // delay.
    if (t == 0) t = 1;
    // Raised first and tested after, so two attaches at once cannot both take the last place. The
    // timer that would bring the count to KQ_CALLOUT_MAX is refused, which leaves at most
    // KQ_CALLOUT_MAX - 1.
    if (atomic_inc_32_nv(&kq_ncallouts) >= KQ_CALLOUT_MAX) {
        atomic_dec_32(&kq_ncallouts);
        return ENOMEM;
    }
    // Attach runs with fd_mutex held, so the allocation does not wait for memory; it fails with
    // ENOMEM instead.
    auto* const c = static_cast<callout_t*>(kmem_alloc(sizeof(callout_t), KM_NONBLOCK));
    if (c == nullptr) {
        atomic_dec_32(&kq_ncallouts);
        return ENOMEM;
    }
    callout_init(c, CALLOUT_MPSAFE);
    struct kqueue* const kq = kn->kn_kq;
    mutex_spin_enter(&kq->kq_mutex);
    // Makes the scan zero the expiry count on delivery, whatever flags the user gave.
    kn->kn_kevent.flags |= KEV_CLEAR;
    mutex_spin_exit(&kq->kq_mutex);
    kn->kn_hook = c;
    // Comes last because the handler can run as soon as the callout is armed, and it finds the
    // callout through kn_hook.
    callout_reset(c, t, filt_timerexpire, kn);
    return 0;
}

void filt_timerdetach(struct knote* kn) {
    // The order matters: callout_halt waits for a handler already running, which still uses both
    // the note and the callout, and only then can the callout go. The handler takes
    // kqueue_misc_lock and kq_mutex, so the caller must hold neither or the wait would not end.
    auto* const c = static_cast<callout_t*>(kn->kn_hook);
    (void)callout_halt(c, nullptr);
    callout_destroy(c);
    kmem_free(c, sizeof *c);
    atomic_dec_32(&kq_ncallouts);
}

int filt_timer(struct knote* kn, long) {
    mutex_spin_enter(&kqueue_misc_lock);
    // The hint is not used: the timer is ready as long as an expiry has not been reported yet.
    const int rv = kn->kn_kevent.data != 0;
    mutex_spin_exit(&kqueue_misc_lock);
    return rv;
}

// ---- Process filter.

int filt_procattach(struct knote* kn) {
    const auto pid = static_cast<pid_t_k>(kn->kn_kevent.ident);
    // filt_proc sets this flag when it registers a note on a newly forked child for a note that
    // tracks its parent.
    const bool child = (kn->kn_kevent.flags & KEV_CHILDTRACK) != 0;
    mutex_enter(proc_lock);
    struct proc* p;
    // A child being tracked is not fully made yet, so the ordinary lookup would miss it. The raw
    // lookup finds it, and a process in any state but SIDL is turned down.
    if (child) {
        p = proc_find_raw(pid);
        if (p != nullptr && p->p_stat != SIDL) p = nullptr;
    } else {
        p = proc_find(pid);
    }
    if (p == nullptr || p->p_klist == nullptr) {
        mutex_exit(proc_lock);
        return ESRCH;
    }
    // p_lock is taken before proc_lock is dropped, so the process cannot go away between the
    // lookup and the linking of the note.
    mutex_enter(p->p_lock);
    mutex_exit(proc_lock);
    // kqueue_listener_cb answers this for a process of the same user; other cases are left to the
    // rest of the process scope's listeners.
    if (kauth_authorize_process(curlwp->l_cred, KAUTH_PROCESS_KEVENT_FILTER, p, nullptr, nullptr, nullptr) != 0) {
        mutex_exit(p->p_lock);
        return EACCES;
    }
    kn->kn_obj = p;
    kn->kn_kevent.flags |= KEV_CLEAR;
    if (child) {
        kn->kn_kevent.flags &= ~KEV_CHILDTRACK;
        // The parent's pid arrives as kn_sdata. If 100 forks 205, the child's note has ident 205
        // and data 100, and the preset PNOTE_CHILD makes the first knote_event after the attach
        // true, so the event is queued at once.
        kn->kn_kevent.data = kn->kn_sdata;
        kn->kn_kevent.fflags = PNOTE_CHILD;
    }
    object_notes(*p->p_klist).insert_head(kn);
    mutex_exit(p->p_lock);
    return 0;
}

void filt_procdetach(struct knote* kn) {
    // After an exit filt_proc has already unlinked the note, and kn_obj may point to a process
    // that is gone, so it must not be followed.
    if (kn->kn_status & KNS_DETACHED) return;
    auto* const p = static_cast<struct proc*>(kn->kn_obj);
    mutex_enter(p->p_lock);
    selklist_unlink(p->p_klist, kn);
    mutex_exit(p->p_lock);
}

int filt_proc(struct knote* kn, long hint) {
    struct kqueue* const kq = kn->kn_kq;
    // The hint holds the event in its control bits and, for a fork, the child's pid in its data
    // bits. A hint of 0, as the scan and the registration pass, has no event and only asks whether
    // something is pending.
    const uint32_t event = static_cast<uint32_t>(hint) & PNOTE_PCTRLMASK;
    const uint32_t reported = (kn->kn_sfflags & event) != 0 ? event : 0;

    // An exit returns 1 even when the user did not ask for PNOTE_EXIT, because the note has no
    // process left to watch. KEV_ONESHOT makes the scan free it on delivery, and KNS_DETACHED
    // keeps filt_procdetach from touching the process.
    if (event == PNOTE_EXIT) {
        auto* const p = static_cast<struct proc*>(kn->kn_obj);
        kn->kn_kevent.data = p->p_xstat;
        if ((kn->kn_status & KNS_DETACHED) == 0) {
            // p_lock is taken here, so whoever sends the exit hint must not hold it. knote()
            // allows the unlinking because it reads the next link beforehand.
            mutex_enter(p->p_lock);
            selklist_unlink(p->p_klist, kn);
            mutex_exit(p->p_lock);
        }
        mutex_spin_enter(&kq->kq_mutex);
        kn->kn_kevent.flags |= KEV_EOF | KEV_ONESHOT;
        kn->kn_status |= KNS_DETACHED;
        kn->kn_kevent.fflags |= reported;
        mutex_spin_exit(&kq->kq_mutex);
        return 1;
    }

    // Tracking puts a copy of this note on the child, with the same filter, requested events and
    // udata. kqueue_register takes kqueue_filter_lock and fd_mutex and may sleep, so a fork hint
    // must be sent with neither held.
    if (event == PNOTE_FORK && (kn->kn_sfflags & PNOTE_TRACK) != 0) {
        struct kevent kev = {};
        kev.ident = static_cast<uint32_t>(hint) & PNOTE_PDATAMASK;
        kev.filter = kn->kn_kevent.filter;
        kev.flags = kn->kn_kevent.flags | KEV_ADD | KEV_ENABLE | KEV_CHILDTRACK;
        kev.fflags = kn->kn_sfflags;
        kev.data = kn->kn_kevent.ident;
        kev.udata = kn->kn_kevent.udata;
        if (kqueue_register(kq, &kev) != 0) {
            mutex_spin_enter(&kq->kq_mutex);
            // The child could not be followed. The user learns it from the parent's note, whose
            // flags are then non-zero and make it ready.
            kn->kn_kevent.fflags |= PNOTE_TRACKERR;
            mutex_spin_exit(&kq->kq_mutex);
        }
    }

    mutex_spin_enter(&kq->kq_mutex);
    kn->kn_kevent.fflags |= reported;
    // Flags gather over several hints until the scan clears them on delivery, so a fork followed
    // by an exec can come back as one event with both bits.
    const int rv = kn->kn_kevent.fflags != 0;
    mutex_spin_exit(&kq->kq_mutex);
    return rv;
}

int kqueue_listener_cb(kauth_cred_t cred, kauth_action_t action, void*, void* arg0, void*, void*, void*) {
    if (action != KAUTH_PROCESS_KEVENT_FILTER) return KAUTH_RESULT_DEFER;
    auto* const p = static_cast<struct proc*>(arg0);
    // Allows watching a process of the same real user unless it is marked PK_SUGID. Anything else
    // is deferred, not denied, so another listener can still allow it.
    if (p != nullptr && kauth_cred_getuid(p->p_cred) == kauth_cred_getuid(cred) && (p->p_flag & PK_SUGID) == 0)
        return KAUTH_RESULT_ALLOW;
    return KAUTH_RESULT_DEFER;
}

// ---- Queues watched by queues.

void filt_kqdetach(struct knote* kn) {
    // This is the watched queue, reached through the file the note is on; kn->kn_kq is the other
    // one, which does the watching.
    auto* const kq = static_cast<struct kqueue*>(static_cast<struct file*>(kn->kn_obj)->f_object);
    mutex_spin_enter(&kq->kq_mutex);
    selklist_unlink(&kq->kq_selinfo.sel_klist, kn);
    mutex_spin_exit(&kq->kq_mutex);
}

int filt_kqueue(struct knote* kn, long hint) {
    auto* const kq = static_cast<struct kqueue*>(static_cast<struct file*>(kn->kn_obj)->f_object);
    if (hint == NOTE_SUBMIT_HINT) {
        kn->kn_kevent.data = kq->kq_nqueued;
    } else {
        mutex_spin_enter(&kq->kq_mutex);
        kn->kn_kevent.data = kq->kq_nqueued;
        mutex_spin_exit(&kq->kq_mutex);
    }
    return kn->kn_kevent.data > 0;
}

const struct filterops kqread_filtops = {1, nullptr, filt_kqdetach, filt_kqueue};

// ---- The kqueue file.

int kqueue_read(struct file*, off_t*, struct uio*, kauth_cred_t, int) { return ENXIO; }
int kqueue_write(struct file*, off_t*, struct uio*, kauth_cred_t, int) { return ENXIO; }
int kqueue_fcntl(struct file*, unsigned, void*) { return ENOTTY; }

int kqueue_ioctl(struct file*, unsigned long com, void* data) {
    if (com != KQ_FILTER_NAME_OF && com != KQ_FILTER_NUMBER_OF) return ENOTTY;
    auto* const q = static_cast<struct kfilter_query*>(data);
    auto* const name = static_cast<char*>(kmem_alloc(KFILTER_MAXNAME, KM_SLEEPOK));
    int error = 0;
    if (com == KQ_FILTER_NAME_OF) {
        // The name is copied out of the registry under the lock, since kfilter_unregister frees
        // it. The copy to the user may fault and sleep, so it waits until the lock is released.
        rw_enter(&kqueue_filter_lock, RW_READER);
        const struct kfilter* const kf = kfilter_byfilter(q->filter);
        if (kf != nullptr) (void)strlcpy(name, kf->kf_name, KFILTER_MAXNAME);
        rw_exit(&kqueue_filter_lock);
        error = kf != nullptr ? copyoutstr(name, q->name, q->len, nullptr) : ENOENT;
    } else {
        error = copyinstr(q->name, name, KFILTER_MAXNAME, nullptr);
        if (error == 0) {
            rw_enter(&kqueue_filter_lock, RW_READER);
            const struct kfilter* kf = kfilter_byname_sys(name);
            if (kf == nullptr) kf = kfilter_byname_user(name);
            if (kf != nullptr)
                q->filter = kf->kf_filter;
            else
                error = ENOENT;
            rw_exit(&kqueue_filter_lock);
        }
    }
    kmem_free(name, KFILTER_MAXNAME);
    return error;
}

int kqueue_poll(struct file* fp, int events) {
    auto* const kq = static_cast<struct kqueue*>(fp->f_object);
    const int want = events & (POLLIN | POLLRDNORM);
    if (want == 0) return 0;
    int revents = 0;
    mutex_spin_enter(&kq->kq_mutex);
    // The count is tested and the poller recorded under one hold of kq_mutex. A note queued
    // afterwards finds the poller recorded, so the wake-up cannot be missed.
    if (kq->kq_nqueued == 0)
        selrecord(curlwp, &kq->kq_selinfo);
    else
        revents = want;
    mutex_spin_exit(&kq->kq_mutex);
    return revents;
}

int kqueue_stat(struct file* fp, struct stat* st) {
    auto* const kq = static_cast<struct kqueue*>(fp->f_object);
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFIFO;
    // The size reported is the number of notes waiting, not a number of bytes.
    st->st_size = kq->kq_nqueued;
    st->st_blksize = sizeof(struct kevent);
    return 0;
}

// Detaches the first knote of kq on the list, fd_mutex held throughout
// (knote_detach releases it, so it is taken again): true when one went.
bool detach_one_of(struct kqueue* kq, struct filedesc* fdp, struct fdknote_list* list) REQUIRES(fdp->fd_mutex) {
    for (struct knote* kn : fd_notes(*list)) {
        if (kn->kn_kq == kq) {
            knote_release(kn, fdp, true, true);
            // The list may have changed while the lock was away, so the walk cannot go on from
            // here. The caller calls again and starts from the head until nothing is found.
            mutex_enter(&fdp->fd_mutex);
            return true;
        }
    }
    return false;
}

int kqueue_close(struct file* fp) {
    auto* const kq = static_cast<struct kqueue*>(fp->f_object);
    fp->f_object = nullptr;
    fp->f_filetype = 0;
    struct filedesc* const fdp = kq->kq_table;
    mutex_enter(&fdp->fd_mutex);
    // fd_kq_maxfd is the highest descriptor that was given a note, so higher slots need no look.
    // The record is fetched again in each round because detaching drops fd_mutex and the table may
    // change.
    for (int i = 0; i <= fdp->fd_kq_maxfd; i++) {
        for (;;) {
            struct fdfile* const ff = fd_record(fdp, static_cast<uint32_t>(i));
            if (ff == nullptr || !detach_one_of(kq, fdp, &ff->fdf_knotes)) break;
        }
    }
    if (fdp->fd_khash != nullptr) {
        for (uint32_t b = 0; b <= fdp->fd_khashmask; b++)
            while (detach_one_of(kq, fdp, &fdp->fd_khash[b])) {
            }
    }
    mutex_exit(&fdp->fd_mutex);
    // The queue goes only now that no note in the table names it through kn_kq, since detaching a
    // note takes kq_mutex.
    mutex_destroy(&kq->kq_mutex);
    cv_destroy(&kq->kq_waitcv);
    seldestroy(&kq->kq_selinfo);
    kmem_free(kq, sizeof *kq);
    return 0;
}

int kqueue_kqfilter(struct file* fp, struct knote* kn) {
    // A queue can only be watched for having events to collect; it has no writing side.
    if (kn->kn_kevent.filter != EVFILT_READ) return EPERM;
    auto* const kq = static_cast<struct kqueue*>(fp->f_object);
    kn->kn_fop = &kqread_filtops;
    mutex_spin_enter(&kq->kq_mutex);
    object_notes(kq->kq_selinfo.sel_klist).insert_head(kn);
    mutex_spin_exit(&kq->kq_mutex);
    return 0;
}

// ---- kevent.

int kevent_fetch_changes(void*, const struct kevent* changelist, struct kevent* changes, size_t index, int n) {
    return copyin(changelist + index, changes, static_cast<size_t>(n) * sizeof *changes);
}

int kevent_put_events(void*, struct kevent* events, struct kevent* eventlist, size_t index, int n) {
    return copyout(events, eventlist + index, static_cast<size_t>(n) * sizeof *events);
}

// Collects up to maxevents events into the user's list through kevbuf.
// The table lock is held while knotes are taken off the queue, so none
// can be freed under the scan; it is dropped for sleeps and copies.
int kqueue_scan(struct kqueue* kq, size_t maxevents, struct kevent* ulist, const struct timespec* tsp,
                register_t* retval, const struct kevent_copyops* ops, struct kevent* kevbuf) {
    // With no room for events the call returns at once, even with a null timeout. This lets a
    // caller submit changes without waiting.
    if (maxevents == 0) {
        *retval = 0;
        return 0;
    }
    struct filedesc* const fdp = kq->kq_table;
    struct timespec ats = {}, sleepts = {};
    int timeout = 0;  // ticks; 0 no limit, -1 never sleep
    if (tsp != nullptr) {
        ats = *tsp;
        if (inittimeleft(&ats, &sleepts) == -1) {
            *retval = static_cast<register_t>(maxevents);
            return EINVAL;
        }
        timeout = tstohz(&ats);
        // A time that comes to 0 ticks must become -1, because 0 stands for no limit in the wait
        // below. A zero timespec thus takes what is queued and returns without sleeping.
        if (timeout <= 0) timeout = -1;
    }

    // The marker ends one pass over the queue. Notes put back during the pass land behind it, so a
    // note that stays ready is reported once per pass and does not fill the whole list. KNS_MARKER
    // lets other scanners of the same queue step over it.
    auto* const marker = static_cast<struct knote*>(kmem_zalloc(sizeof(struct knote), KM_SLEEPOK));
    marker->kn_status = KNS_MARKER;
    size_t count = maxevents, outidx = 0;
    int nkev = 0, error = 0;

    mutex_enter(&fdp->fd_mutex);
    mutex_spin_enter(&kq->kq_mutex);
    for (;;) {
        if (kq->kq_nqueued == 0) {
            if (timeout < 0) break;
            // The table lock is never held asleep; the count is looked at
            // again once it has gone.
            mutex_spin_exit(&kq->kq_mutex);
            mutex_exit(&fdp->fd_mutex);
            mutex_spin_enter(&kq->kq_mutex);
            if (kq->kq_nqueued == 0) error = cv_timedwait_sig(&kq->kq_waitcv, &kq->kq_mutex, timeout);
            mutex_spin_exit(&kq->kq_mutex);
            if (error != 0) {
                // An interrupted kevent is never restarted; a time-out is
                // an empty success.
                if (error == EWOULDBLOCK) error = 0;
                if (error == ERESTART) error = EINTR;
                mutex_enter(&fdp->fd_mutex);
                mutex_spin_enter(&kq->kq_mutex);
                break;
            }
            if (tsp != nullptr) {
                timeout = gettimeleft(&ats, &sleepts);
                // What came with the wake-up is still collected.
                if (timeout <= 0) timeout = -1;
            }
            mutex_enter(&fdp->fd_mutex);
            mutex_spin_enter(&kq->kq_mutex);
            continue;
        }

        kq_insert_tail(kq, marker);
        bool stop = false, again = false;
        while (!stop) {
            struct knote* kn = nullptr;
            // Finds the first real note or our own marker, skipping the markers of other scanners.
            // Our marker is on the queue throughout the pass, so the walk ends at one of the two.
            for (struct knote* k : kq_view(kq->kq_queue)) {
                kn = k;
                if ((k->kn_status & KNS_MARKER) == 0 || k == marker) break;
            }
            if (kn == marker) {
                kq_remove(kq, marker);
                // The pass is over. It ends the scan if something was collected or no time is
                // left; otherwise every note seen had gone quiet and the outer loop waits again.
                if (count != maxevents || timeout < 0) {
                    stop = true;
                } else if (tsp != nullptr && (timeout = gettimeleft(&ats, &sleepts)) <= 0) {
                    stop = true;
                } else {
                    again = true;
                }
                break;
            }
            // Taken off before its event routine runs, so that an activation arriving meanwhile
            // can queue it again and is not lost.
            kq_remove(kq, kn);
            kq->kq_nqueued--;
            kn->kn_status &= ~KNS_QUEUED;
            // KNS_ACTIVE stays set on a disabled note, which is how a later KEV_ENABLE knows to
            // queue it again.
            if (kn->kn_status & KNS_DISABLED) continue;

            // A one-shot note is reported as it was when activated; the others are asked again,
            // since the condition may have passed while they waited. kq_mutex is released for this
            // because event routines such as filt_proc take it themselves.
            if ((kn->kn_kevent.flags & KEV_ONESHOT) == 0) {
                mutex_spin_exit(&kq->kq_mutex);
                const int rv = knote_event(kn, 0);
                mutex_spin_enter(&kq->kq_mutex);
                // It was activated while the lock was away and now stands behind the marker, so it
                // is left for a later pass.
                if (kn->kn_status & KNS_QUEUED) continue;
                if (rv == 0) {
                    kn->kn_status &= ~KNS_ACTIVE;
                    continue;
                }
            }

            kevbuf[nkev++] = kn->kn_kevent;
            if (kn->kn_kevent.flags & KEV_ONESHOT) {
                mutex_spin_exit(&kq->kq_mutex);
                // Delivery ends a one-shot note. knote_release drops fd_mutex, so both locks are
                // taken again in their order, fd_mutex first; the marker has kept the place in the
                // queue.
                knote_release(kn, fdp, true, true);
                mutex_enter(&fdp->fd_mutex);
                mutex_spin_enter(&kq->kq_mutex);
            } else if (kn->kn_kevent.flags & KEV_CLEAR) {
                // The state starts afresh after delivery, and the note is queued again only when
                // something activates it.
                kn->kn_kevent.data = 0;
                kn->kn_kevent.fflags = 0;
                kn->kn_status &= ~KNS_ACTIVE;
            } else {
                // Without KEV_CLEAR or KEV_ONESHOT the note stays queued, and the next scan asks
                // its event routine whether the condition still holds.
                kq_insert_tail(kq, kn);
                kn->kn_status |= KNS_QUEUED;
                kq->kq_nqueued++;
            }

            if (nkev == kBatch) {
                // The copy may fault on user memory, so it is made with no lock held. For 10
                // events, 8 go out here at index 0 and the last 2 after the loop at index 8.
                mutex_spin_exit(&kq->kq_mutex);
                mutex_exit(&fdp->fd_mutex);
                error = ops->kc_put_events(ops->kc_private, kevbuf, ulist, outidx, nkev);
                outidx += static_cast<size_t>(nkev);
                nkev = 0;
                mutex_enter(&fdp->fd_mutex);
                mutex_spin_enter(&kq->kq_mutex);
            }
            if (--count == 0 || error != 0) {
                kq_remove(kq, marker);
                stop = true;
            }
        }
        if (stop || !again) break;
    }
    mutex_spin_exit(&kq->kq_mutex);
    mutex_exit(&fdp->fd_mutex);
    kmem_free(marker, sizeof *marker);
    // Sends the last, partly filled batch, unless an earlier error already decides the result.
    if (nkev != 0 && error == 0) error = ops->kc_put_events(ops->kc_private, kevbuf, ulist, outidx, nkev);
    *retval = static_cast<register_t>(maxevents - count);
    return error;
}

}  // namespace

extern "C" {

const struct fileops kqueueops = {
    kqueue_read,  kqueue_write,     kqueue_ioctl,     kqueue_fcntl, kqueue_poll,
    kqueue_stat,  kqueue_close,     kqueue_kqfilter,  fnullop_restart, nullptr,
};

const struct kevent_copyops kevent_native_ops = {nullptr, copyin, kevent_fetch_changes, kevent_put_events};

int filt_seltrue(struct knote* kn, long) {
    // Used for objects that are ready at any time: the event is reported with data 0, as there is
    // no amount to give.
    kn->kn_kevent.data = 0;
    return 1;
}

void filt_seltruedetach(struct knote*) {}

const struct filterops seltrue_filtops = {
    .f_isfd = 1,
    .f_attach = nullptr,
    .f_detach = filt_seltruedetach,
    .f_event = filt_seltrue,
};

// The next link is read before each call: an event routine may unlink its
// own note.
void knote(struct klist* list, long hint) {
    for (struct knote* kn = list->slh_first; kn != nullptr;) {
        struct knote* next = kn->kn_selnext;
        if (knote_event(kn, hint)) knote_activate(kn);
        kn = next;
    }
}

void knote_activate(struct knote* kn) {
    struct kqueue* const kq = kn->kn_kq;
    mutex_spin_enter(&kq->kq_mutex);
    // Set even when the note is disabled, so the event is remembered until it is enabled. A note
    // already queued is not queued twice; several activations before a scan give one event.
    kn->kn_status |= KNS_ACTIVE;
    const bool wake = (kn->kn_status & (KNS_QUEUED | KNS_DISABLED)) == 0;
    if (wake) knote_enqueue(kn);
    mutex_spin_exit(&kq->kq_mutex);
    if (wake) kq_wake(kq);
}

void knote_detach(struct knote* kn, struct filedesc* fdp, bool dofop) RELEASE(fdp->fd_mutex) {
    knote_release(kn, fdp, dofop, true);
}

void knote_fdclose(int fd) {
    // Works on the calling process's own table, the one the descriptor is being closed in.
    struct filedesc* const fdp = curlwp->l_fd;
    mutex_enter(&fdp->fd_mutex);
    for (;;) {
        // The head is read again in each round because knote_release frees the note and drops
        // fd_mutex.
        struct fdfile* const ff = fd_record(fdp, static_cast<uint32_t>(fd));
        struct knote* const kn = ff != nullptr ? ff->fdf_knotes.slh_first : nullptr;
        if (kn == nullptr) break;
        knote_release(kn, fdp, true, true);
        mutex_enter(&fdp->fd_mutex);
    }
    mutex_exit(&fdp->fd_mutex);
}

int seltrue_kqfilter(dev_t, struct knote* kn) {
    switch (kn->kn_kevent.filter) {
    case EVFILT_READ:
    case EVFILT_WRITE:
        kn->kn_fop = &seltrue_filtops;
        return 0;
    default:
        return EINVAL;
    }
}

int kqueue_register(struct kqueue* kq, struct kevent* kev) {
    struct filedesc* const fdp = kq->kq_table;
    // Allocated up front, before fd_mutex is taken, since the allocation may sleep. If the change
    // turns out not to need it, it is freed at the end.
    auto* newkn = static_cast<struct knote*>(kmem_zalloc(sizeof(struct knote), KM_SLEEPOK));
    struct fdknote_list* newhash = nullptr;
    struct file* fp = nullptr;  // a use count of ident not yet given to a knote
    struct knote* kn = nullptr;
    int error = 0;

    rw_enter(&kqueue_filter_lock, RW_READER);
    struct kfilter* const kf = kfilter_byfilter(kev->filter);
    if (kf == nullptr) {
        error = EINVAL;
        goto done;
    }

    if (kf->kf_filtops->f_isfd) {
        // Descriptor knotes hang on the creator's table, so only its own
        // users may name descriptors.
        if (curlwp->l_fd != fdp || (fp = fd_getfile(kev->ident)) == nullptr) {
            error = EBADF;
            goto done;
        }
        mutex_enter(&fdp->fd_mutex);
        // A close that began meanwhile has looked for knotes already; one
        // linked now would keep its use count and the close waiting.
        if (fd_record(fdp, kev->ident)->fdf_file != fp) {
            mutex_exit(&fdp->fd_mutex);
            error = EBADF;
            goto done;
        }
        // Descriptors above fd_kq_maxfd have had no note, so the search is skipped and kn stays
        // null.
        if (static_cast<int>(kev->ident) <= fdp->fd_kq_maxfd) {
            for (kn = fd_record(fdp, kev->ident)->fdf_knotes.slh_first; kn != nullptr; kn = kn->kn_link)
                if (kn->kn_kq == kq && kn->kn_kevent.filter == kev->filter) break;
        }
    } else {
        // Built before fd_mutex is taken, as the allocation may sleep. If another thread installs
        // its table first, this one goes unused and is freed at the end. A change without KEV_ADD
        // needs no table: there is then no note to find.
        if (fdp->fd_khash == nullptr && (kev->flags & KEV_ADD) != 0)
            newhash = static_cast<struct fdknote_list*>(
                kmem_zalloc(kKhashSize * sizeof(struct fdknote_list), KM_SLEEPOK));
        mutex_enter(&fdp->fd_mutex);
        if (fdp->fd_khash != nullptr) {
            for (kn = khash_bucket(fdp, kev->ident)->slh_first; kn != nullptr; kn = kn->kn_link)
                if (kn->kn_kevent.ident == kev->ident && kn->kn_kq == kq && kn->kn_kevent.filter == kev->filter)
                    break;
        }
    }

    if (kn == nullptr) {
        if ((kev->flags & KEV_ADD) == 0) {
            mutex_exit(&fdp->fd_mutex);
            error = ENOENT;
            goto done;
        }
        kn = newkn;
        newkn = nullptr;
        // The note takes over the use count obtained above. It is null for filters that are not on
        // descriptors; filt_procattach fills it in with the process.
        kn->kn_obj = fp;
        kn->kn_kq = kq;
        kn->kn_fop = kf->kf_filtops;
        kn->kn_kfilter = kf;
        // What the user asked for is kept in kn_sfflags and kn_sdata, while fflags and data in
        // kn_kevent collect what happened. Both are zeroed in kev before the copy, so the caller's
        // kevent is changed.
        kn->kn_sfflags = kev->fflags;
        kn->kn_sdata = static_cast<intptr_t>(kev->data);
        kev->fflags = 0;
        kev->data = 0;
        kn->kn_kevent = *kev;
        if (!kf->kf_filtops->f_isfd) {
            if (fdp->fd_khash == nullptr) {
                fdp->fd_khash = newhash;
                fdp->fd_khashmask = kKhashSize - 1;
                newhash = nullptr;
            }
            struct fdknote_list* const b = khash_bucket(fdp, kev->ident);
            fd_notes(*b).insert_head(kn);
        } else {
            struct fdfile* const ff = fd_record(fdp, kev->ident);
            fd_notes(ff->fdf_knotes).insert_head(kn);
            if (static_cast<int>(kev->ident) > fdp->fd_kq_maxfd) fdp->fd_kq_maxfd = static_cast<int>(kev->ident);
        }
        // The note is already on its table list, so a failure can be undone by the ordinary
        // release. It runs with fd_mutex held.
        const int aerr = kn->kn_fop->f_attach != nullptr ? kn->kn_fop->f_attach(kn) : 0;
        if (aerr != 0) {
            // kf_refs was never raised for this knote; the descriptor use
            // count goes with it.
            knote_release(kn, fdp, false, false);
            fp = nullptr;
            error = aerr;
            goto done;
        }
        // Raised only after a successful attach; while it is non-zero kfilter_unregister answers
        // EBUSY. Until then the registry lock held here protects the filter.
        atomic_inc_32(&kf->kf_refs);
        fp = nullptr;
        // The condition may already be true, such as a child note with PNOTE_CHILD set, and
        // nothing else would announce it.
        if (knote_event(kn, 0)) knote_activate(kn);
    } else if (kev->flags & KEV_ADD) {
        // Adding an existing note changes only the request and udata. The attach does not run
        // again, so a running timer keeps its current wait and takes the new period when it is
        // next armed.
        kn->kn_sfflags = kev->fflags;
        kn->kn_sdata = static_cast<intptr_t>(kev->data);
        kn->kn_kevent.udata = kev->udata;
        if (knote_event(kn, 0)) knote_activate(kn);
    } else if (kev->flags & KEV_DELETE) {
        knote_release(kn, fdp, true, true);
        // knote_release has already dropped fd_mutex, so the unlock below must be skipped.
        goto done;
    }

    if (kev->flags & (KEV_DISABLE | KEV_ENABLE)) {
        bool wake = false;
        mutex_spin_enter(&kq->kq_mutex);
        // Disabling is applied before enabling, so a change carrying both flags leaves the note
        // enabled. A disabled note may still be on the queue; the scan drops it there.
        if (kev->flags & KEV_DISABLE) kn->kn_status |= KNS_DISABLED;
        if (kev->flags & KEV_ENABLE) {
            kn->kn_status &= ~KNS_DISABLED;
            // The event came while the note was disabled, or the scan took it off for that reason.
            // It is queued now, since no new activation need follow.
            if ((kn->kn_status & (KNS_ACTIVE | KNS_QUEUED)) == KNS_ACTIVE) {
                knote_enqueue(kn);
                wake = true;
            }
        }
        mutex_spin_exit(&kq->kq_mutex);
        if (wake) kq_wake(kq);
    }
    mutex_exit(&fdp->fd_mutex);

done:
    rw_exit(&kqueue_filter_lock);
    if (newkn != nullptr) kmem_free(newkn, sizeof *newkn);
    if (newhash != nullptr) kmem_free(newhash, kKhashSize * sizeof(struct fdknote_list));
    // Still set when no note took the use count over: after an error, or when the note existed
    // already and has a count of its own.
    if (fp != nullptr) fd_putfile(kev->ident);
    return error;
}

// ---- Registry.

const struct kfilter* kfilter_byname_sys(const char* name) {
    for (const struct kfilter* kf = sys_kfilters; kf->kf_name != nullptr; kf++)
        if (strcmp(name, kf->kf_name) == 0) return kf;
    return nullptr;
}

struct kfilter* kfilter_byname_user(const char* name) {
    for (uint32_t i = 0; i < user_kfilterc; i++) {
        struct kfilter* const kf = user_kfilters[i];
        // A freed slot keeps its place with a null name and is passed over. The caller must hold
        // kqueue_filter_lock, since the array may be replaced and names freed.
        if (kf->kf_name != nullptr && strcmp(name, kf->kf_name) == 0) return kf;
    }
    return nullptr;
}

int kfilter_register(const char* name, const struct filterops* filtops, int* retfilter) {
    if (name == nullptr || name[0] == '\0' || filtops == nullptr) return EINVAL;
    rw_enter(&kqueue_filter_lock, RW_WRITER);
    if (kfilter_byname_sys(name) != nullptr || kfilter_byname_user(name) != nullptr) {
        rw_exit(&kqueue_filter_lock);
        return EEXIST;
    }
    // Keeps the filter number, EVFILT_SYSCOUNT plus the slot, within 32 bits.
    if (user_kfilterc > 0xffffffffu - EVFILT_SYSCOUNT - 1) {
        rw_exit(&kqueue_filter_lock);
        return EINVAL;
    }
    // The lowest freed slot is used first, so a filter number can come back under another name.
    // With slots 0 to 2 in use and slot 1 unregistered, the next filter gets number 8 again.
    uint32_t slot = 0;
    while (slot < user_kfilterc && user_kfilters[slot]->kf_name != nullptr) slot++;
    if (slot == user_kfilterc) {
        if (user_kfilterc == user_kfiltermaxc) {
            const uint32_t nmax = user_kfiltermaxc + kKfilterGrowth;
            const size_t nsz = nmax * sizeof(struct kfilter*);
            auto* const grown = static_cast<struct kfilter**>(kmem_zalloc(nsz, KM_SLEEPOK));
            // Only the pointers move, the entries stay where they are. The array grows by 8 at a
            // time: 0, 8, 16.
            for (uint32_t i = 0; i < user_kfilterc; i++) grown[i] = user_kfilters[i];
            if (user_kfilters != nullptr) kmem_free(user_kfilters, user_kfiltersz);
            user_kfilters = grown;
            user_kfiltermaxc = nmax;
            user_kfiltersz = nsz;
        }
        user_kfilters[slot] = static_cast<struct kfilter*>(kmem_zalloc(sizeof(struct kfilter), KM_SLEEPOK));
        user_kfilterc++;
    }
    struct kfilter* const kf = user_kfilters[slot];
    const size_t len = strlen(name) + 1;
    auto* const copy = static_cast<char*>(kmem_alloc(len, KM_SLEEPOK));
    memcpy(copy, name, len);
    // The name and the operations are copied, so the caller need not keep its own. The function
    // pointers inside must stay valid as long as the filter is registered.
    auto* const ops = static_cast<struct filterops*>(kmem_alloc(sizeof(struct filterops), KM_SLEEPOK));
    *ops = *filtops;
    kf->kf_name = copy;
    kf->kf_namelen = len;
    kf->kf_filter = EVFILT_SYSCOUNT + slot;
    kf->kf_refs = 0;
    kf->kf_filtops = ops;
    if (retfilter != nullptr) *retfilter = static_cast<int>(kf->kf_filter);
    rw_exit(&kqueue_filter_lock);
    return 0;
}

// System filters cannot be removed and give EINVAL. A user filter goes only when no note counts on
// it; its entry stays allocated with a null name, ready for the next registration.
int kfilter_unregister(const char* name) {
    if (name == nullptr || name[0] == '\0') return EINVAL;
    rw_enter(&kqueue_filter_lock, RW_WRITER);
    int error = 0;
    struct kfilter* kf = nullptr;
    if (kfilter_byname_sys(name) != nullptr)
        error = EINVAL;
    else if ((kf = kfilter_byname_user(name)) == nullptr)
        error = ENOENT;
    else if (kf->kf_refs != 0)
        error = EBUSY;
    else {
        kmem_free(const_cast<char*>(kf->kf_name), kf->kf_namelen);
        kf->kf_name = nullptr;
        kf->kf_namelen = 0;
        kmem_free(const_cast<struct filterops*>(kf->kf_filtops), sizeof(struct filterops));
        kf->kf_filtops = nullptr;
    }
    rw_exit(&kqueue_filter_lock);
    return error;
}

// ---- Calls.

int kqueue1(struct lwp* l, int flags, register_t* retval) {
    struct file* fp;
    int fd;
    const int error = fd_allocfile(&fp, &fd);
    if (error != 0) return error;
    fp->f_openflags = FREAD | FWRITE | (static_cast<uint32_t>(flags) & (FNONBLOCK | FILE_NOSIGPIPE));
    fp->f_filetype = FTYPE_KQUEUE;
    fp->f_fileops = &kqueueops;
    auto* const kq = static_cast<struct kqueue*>(kmem_zalloc(sizeof(struct kqueue), KM_SLEEPOK));
    mutex_init(&kq->kq_mutex, MUTEX_SPIN, SPL_SCHED);
    cv_init(&kq->kq_waitcv, "kqueue");
    selinit(&kq->kq_selinfo);
    kq_view(kq->kq_queue).init();
    // Ties the queue to its creator's descriptor table, where its notes are linked and which
    // supplies the outer lock.
    kq->kq_table = l->l_fd;
    fp->f_object = kq;
    fd_set_exclose(l, fd, (flags & O_CLOEXEC) != 0);
    // Comes last, because fd_affix makes the descriptor usable by other threads, and they must
    // find the queue fully set up.
    fd_affix(l->l_proc, fp, static_cast<unsigned>(fd));
    *retval = fd;
    return 0;
}

int sys_kqueue(struct lwp* l, const void*, register_t* retval) { return kqueue1(l, 0, retval); }

int sys_kqueue1(struct lwp* l, const struct sys_kqueue1_args* uap, register_t* retval) {
    return kqueue1(l, SCARG(uap, flags), retval);
}

int kevent1(register_t* retval, int fd, const struct kevent* changelist, size_t nchanges, struct kevent* eventlist,
            size_t nevents, const struct timespec* timeout, const struct kevent_copyops* ops) {
    struct file* const fp = fd_getfile(static_cast<unsigned>(fd));
    if (fp == nullptr) return EBADF;
    // Must precede the use of f_object, which is a kqueue only for this file type.
    if (fp->f_filetype != FTYPE_KQUEUE) {
        fd_putfile(static_cast<unsigned>(fd));
        return EBADF;
    }
    auto* const kq = static_cast<struct kqueue*>(fp->f_object);
    struct timespec ts;
    struct kevent kevbuf[kBatch];
    size_t nerrors = 0, index = 0;
    int error = 0;

    if (timeout != nullptr) {
        error = ops->kc_fetch_timeout(timeout, &ts, sizeof ts);
        if (error != 0) goto out;
        timeout = &ts;
    }

    while (nchanges > 0) {
        // With 20 changes the rounds take 8, 8 and 4, at index 0, 8 and 16.
        const int n = nchanges < static_cast<size_t>(kBatch) ? static_cast<int>(nchanges) : kBatch;
        error = ops->kc_fetch_changes(ops->kc_private, changelist, kevbuf, index, n);
        if (error != 0) goto out;
        for (int i = 0; i < n; i++) {
            struct kevent* const kev = &kevbuf[i];
            // Strips the flags reserved for the kernel, so that a user cannot set them in a
            // change.
            kev->flags &= ~static_cast<uint32_t>(KEV_SYSFLAGS);
            // kqueue_register zeroes fflags in its argument, so the change is saved first and an
            // error event shows what the user sent.
            const struct kevent submitted = *kev;
            error = kqueue_register(kq, kev);
            if (error == 0) continue;
            // With no room to report the failure, it becomes the result of the call. Changes
            // applied before it stay in force and the rest are not tried.
            if (nevents == 0) goto out;
            *kev = submitted;
            kev->flags = KEV_ERROR;
            kev->data = error;
            // Each error event takes one place in the event list. Once reported, the error is
            // replaced by the result of the copy, and the loop goes on to the next change.
            error = ops->kc_put_events(ops->kc_private, kev, eventlist, nerrors, 1);
            if (error != 0) goto out;
            nevents--;
            nerrors++;
        }
        nchanges -= static_cast<size_t>(n);
        index += static_cast<size_t>(n);
    }
    // When any change failed the call returns just those error events and does not wait for
    // others.
    if (nerrors != 0) {
        *retval = static_cast<register_t>(nerrors);
        goto out;
    }
    error = kqueue_scan(kq, nevents, eventlist, timeout, retval, ops, kevbuf);
out:
    fd_putfile(static_cast<unsigned>(fd));
    return error;
}

int sys___kevent50(struct lwp*, const struct sys___kevent50_args* uap, register_t* retval) {
    return kevent1(retval, SCARG(uap, fd), SCARG(uap, changelist), SCARG(uap, nchanges), SCARG(uap, eventlist),
                   SCARG(uap, nevents), SCARG(uap, timeout), &kevent_native_ops);
}

// Must run before the first queue is created or filter registered, as those calls rely on the
// locks set up here.
void kqueue_init(void) {
    rw_init(&kqueue_filter_lock);
    mutex_init(&kqueue_misc_lock, MUTEX_SPIN, SPL_SCHED);
    kqueue_listener = kauth_listen_scope(KAUTH_SCOPE_PROCESS, kqueue_listener_cb, nullptr);
}

}  // extern "C"
