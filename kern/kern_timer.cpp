// Per-process timers: the four interval timers of setitimer and the POSIX
// timers, in one table of 32 slots per process.  Real-time and monotonic
// timers run on callouts with absolute expiries; virtual and profiling
// timers sit on delta lists the clock tick counts down.  Expiries are
// queued and their signals sent from a soft interrupt, without
// timer_lock.

#include <limits.h>

#include "sys/kauth.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/lwp.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/syscallargs_time.h"
#include "sys/systm.h"
#include "sys/timevar.h"

namespace {

// Both pools are drawn from with PR_SLEEPOK and refilled with timer_lock released: the lock is a
// spin mutex, so nothing may sleep while holding it. That is why allocation comes before locking
// throughout.
struct pool ptimer_pool;
struct pool ptimers_pool;

// Timers with a signal to send, in expiry order (timer_lock).
struct ptimer* timer_queue_first;
// An empty tail queue has its last pointer aimed at its own first pointer. The two globals are
// wrapped in a temporary timer_queue wherever the queue is used.
struct ptimer** timer_queue_last = &timer_queue_first;

// The delta list's link lies inside the non-real-time half of pt_data,
// which no pointer to member reaches.
struct delta_link {
    using T = struct ptimer;
    // le_prev holds the address of the link that points at this entry, not the entry before it, so
    // an entry can be removed without knowing its list head.
    static constexpr T*& next(T* pt) { return pt->pt_list.le_next; }
    static constexpr T**& prev(T* pt) { return pt->pt_list.le_prev; }
};
using delta_list = basic_ilist<delta_link>;
using timer_queue = itailq<&ptimer::pt_chain>;

// Exclusive bound: timer_create1 accepts signal numbers 1 to 63.
constexpr int kNsig = 64;
constexpr int64_t kNsecPerSec = 1000000000LL;

bool timespecisset(const struct timespec* ts) { return ts->tv_sec != 0 || ts->tv_nsec != 0; }
bool timespec_after(const struct timespec* a, const struct timespec* b) {
    return a->tv_sec != b->tv_sec ? a->tv_sec > b->tv_sec : a->tv_nsec > b->tv_nsec;
}
// Fits only times whose nanosecond count stays within 64 bits; a value saturated by
// timespecadd_sat does not.
int64_t ts2ns(const struct timespec* ts) { return ts->tv_sec * kNsecPerSec + ts->tv_nsec; }
struct timespec ns2ts(int64_t ns) { return {ns / kNsecPerSec, static_cast<long>(ns % kNsecPerSec)}; }

// a + b for a user's relative value: saturates rather than wrapping, so
// that no request can wrap the expiry.
void timespecadd_sat(const struct timespec* a, const struct timespec* b, struct timespec* r) {
    // Half the range is the ceiling, so the carry from the nanoseconds still fits above it. With a
    // of 5 s and b of INT64_MAX / 2 - 3 s, 5 > 3 holds and the sum is clamped.
    if (b->tv_sec > 0 && a->tv_sec > INT64_MAX / 2 - b->tv_sec) {
        *r = {INT64_MAX / 2, 0};
        return;
    }
    timespecadd(a, b, r);
}

// Decides which half of pt_data is in use: the callout for these two clocks, the list link and
// pt_active for the others. Test it before touching either half.
bool is_real(const struct ptimer* pt) { return pt->pt_type == CLOCK_REALTIME || pt->pt_type == CLOCK_MONOTONIC; }

// Every type but CLOCK_MONOTONIC reads the wall clock, which can be stepped; realtimerexpire
// allows for that.
void now_of(int type, struct timespec* now) {
    if (type == CLOCK_MONOTONIC)
        getnanouptime(now);
    else
        getnanotime(now);
}

// pt_time.it_value is an absolute time on the timer's own clock here, so the conversion to ticks
// must measure from that same clock.
int ticks_to(const struct ptimer* pt) {
    return pt->pt_type == CLOCK_MONOTONIC ? tshztoup(&pt->pt_time.it_value) : tshzto(&pt->pt_time.it_value);
}

int default_signal(int type) {
    switch (type) {
    case CLOCK_VIRTUAL:
        return SIGVTALRM;
    case CLOCK_PROF:
        return SIGPROF;
    default:
        return SIGALRM;
    }
}

// Meaningful only for virtual and profiling timers: any type other than CLOCK_VIRTUAL yields the
// profiling list.
struct ptimer** list_head(struct ptimers* pts, const struct ptimer* pt) {
    return pt->pt_type == CLOCK_VIRTUAL ? &pts->pts_virtual : &pts->pts_prof;
}

// Takes an active clock 1 or 2 timer off its delta list; the entry after
// it inherits its delta.  timer_lock held.
void delta_unlink(struct ptimer* pt) REQUIRES(timer_lock) {
    // pt_active shares its storage with a real-time timer's callout.
    if (is_real(pt) || !pt->pt_active) return;
    // With deltas 2, 3, 4 the entries are due at 2, 5 and 9. Removing the middle one turns the 4
    // into 7, so the last is still due at 9.
    struct ptimer* next = delta_list::next(pt);
    if (next != nullptr) timespecadd(&next->pt_time.it_value, &pt->pt_time.it_value, &next->pt_time.it_value);
    delta_list::remove(pt);
    pt->pt_active = 0;
}

// Queues pt's signal (once) for timer_intr.  timer_lock held.
void itimerfire(struct ptimer* pt) REQUIRES(timer_lock) {
    // Timers with another notify type expire silently. pt_queued keeps a timer from being linked
    // twice, which would corrupt the queue.
    if (pt->pt_ev.sigev_notify != SIGEV_SIGNAL || pt->pt_queued) return;
    timer_queue(timer_queue_first, timer_queue_last).insert_tail(pt);
    pt->pt_queued = 1;
    // The handle is null until time_init2 has established the soft interrupt.
    if (timer_sih != nullptr) softint_schedule(timer_sih);
}

// Must run before a timer goes back to the pool, or timer_intr would later take a freed entry off
// the queue.
void unqueue(struct ptimer* pt) REQUIRES(timer_lock) {
    if (!pt->pt_queued) return;
    timer_queue(timer_queue_first, timer_queue_last).remove(pt);
    pt->pt_queued = 0;
}

// Counts nsec (below a second) off the head of a delta list.  Returns 1
// while time is left; on expiry reloads (less the overshoot) or disarms
// and returns 0.  timer_lock held.
int itimerdecr(struct ptimer* pt, long nsec) REQUIRES(timer_lock) {
    // Only the head is counted down, because each later entry is stored relative to the one before
    // it. With a 10 ms tick, a head of 1.004 s borrows a second and becomes 0.994 s.
    struct itimerspec* itp = &pt->pt_time;
    if (itp->it_value.tv_nsec < nsec) {
        if (itp->it_value.tv_sec == 0) {
            // Example: 4 ms left and a 10 ms tick leave an overshoot of 6 ms, so a 50 ms interval
            // is reloaded as 44 ms and the period does not drift.
            nsec -= itp->it_value.tv_nsec;  // used of the next period
            // Cleared so that delta_unlink hands no leftover time to the next entry.
            itp->it_value.tv_nsec = 0;
            goto expired;
        }
        itp->it_value.tv_nsec += kNsecPerSec;
        itp->it_value.tv_sec--;
    }
    itp->it_value.tv_nsec -= nsec;
    // An exact hit has no overshoot, so the reload below uses the full interval.
    nsec = 0;
    if (timespecisset(&itp->it_value)) return 1;
expired:
    // Has to come before it_value is reloaded: unlinking adds the current it_value to the next
    // entry, and the new period would push that one back.
    delta_unlink(pt);
    if (timespecisset(&itp->it_interval)) {
        itp->it_value = itp->it_interval;
        itp->it_value.tv_nsec -= nsec;
        if (itp->it_value.tv_nsec < 0) {
            itp->it_value.tv_nsec += kNsecPerSec;
            itp->it_value.tv_sec--;
        }
        // Puts the timer back at the place its new period calls for, which may be behind other
        // entries.
        timer_settime(pt);
    } else {
        itp->it_value = {0, 0};
    }
    return 0;
}

// Empties slot index and frees its timer.  Called with timer_lock held,
// returns with it released.
void itimerfree(struct ptimers* pts, int index) RELEASE(timer_lock) {
    struct ptimer* pt = pts->pts_timers[index];
    // The slot is cleared first because callout_halt may release timer_lock while it waits for a
    // running handler. A thread that looks the timer up in that window finds the slot empty and
    // cannot free it a second time.
    pts->pts_timers[index] = nullptr;
    if (is_real(pt)) (void)callout_halt(&pt->pt_ch, &timer_lock);
    delta_unlink(pt);
    // Comes after the halt, since the handler just waited for may itself have queued the timer.
    unqueue(pt);
    mutex_spin_exit(&timer_lock);
    if (is_real(pt)) callout_destroy(&pt->pt_ch);
    pool_put(&ptimer_pool, pt);
}

// The pool may sleep, so the table is allocated before the lock is taken and p_timers is tested
// under it. If two threads get here together, the second gives its table back and uses the one
// already installed.
struct ptimers* timers_alloc(struct proc* p) {
    auto* pts = static_cast<struct ptimers*>(pool_get(&ptimers_pool, PR_SLEEPOK));
    memset(pts, 0, sizeof *pts);
    mutex_spin_enter(&timer_lock);
    if (p->p_timers == nullptr) {
        p->p_timers = pts;
        mutex_spin_exit(&timer_lock);
        return pts;
    }
    mutex_spin_exit(&timer_lock);
    pool_put(&ptimers_pool, pts);
    return p->p_timers;
}

// Zeroed, so a new timer starts with no interval and no overruns; fill_timer relies on this for
// it_interval, which it does not set.
struct ptimer* ptimer_get() {
    auto* pt = static_cast<struct ptimer*>(pool_get(&ptimer_pool, PR_SLEEPOK));
    memset(pt, 0, sizeof *pt);
    return pt;
}

// A process's POSIX timer id: its table must exist and the id lie in
// 4 .. 31.
bool posix_id_ok(struct proc* p, int id) { return p->p_timers != nullptr && id >= TIMER_MIN && id < TIMER_MAX; }

// Whether p has interval timer which.  The slots change under timer_lock,
// from p's other threads too.
bool has_timer(struct proc* p, int which) {
    spin_guard g(&timer_lock);
    return p->p_timers != nullptr && p->p_timers->pts_timers[which] != nullptr;
}

// pt_ev must be complete before the call, as the signal number and value are copied from it into
// pt_info. The timer is left disarmed.
void fill_timer(struct ptimer* pt, struct proc* p, int type, int slot) REQUIRES(timer_lock) {
    pt->pt_info = {};
    pt->pt_info.ksi_signo = pt->pt_ev.sigev_signo;
    pt->pt_info.ksi_pid = p->p_pid;
    pt->pt_info.ksi_uid = kauth_cred_getuid(p->p_cred);
    pt->pt_info.ksi_value = pt->pt_ev.sigev_value;
    pt->pt_type = type;
    pt->pt_proc = p;
    pt->pt_overruns = pt->pt_poverruns = 0;
    pt->pt_entry = slot;
    pt->pt_queued = 0;
    pt->pt_time.it_value = {0, 0};
    // The callout and the list entry share storage, so exactly one of them is initialised, chosen
    // by the type set above.
    if (is_real(pt)) {
        callout_init(&pt->pt_ch, CALLOUT_MPSAFE);
    } else {
        delta_list::init_entry(pt);
        pt->pt_active = 0;
    }
}

}  // namespace

extern "C" {

// Guards the timer tables, the delta lists, the expiry queue and the fields of each timer. Where
// proc_lock is needed too, it is taken first.
kmutex_t timer_lock;
void* timer_sih;

void time_init(void) {
    pool_init(&ptimer_pool, sizeof(struct ptimer), 0, 0, 0, "ptimerpl", nullptr, SPL_NONE);
    pool_init(&ptimers_pool, sizeof(struct ptimers), 0, 0, 0, "ptimerspl", nullptr, SPL_NONE);
}

// The lock must exist before the first timer is created or ticked. SOFTINT_MPSAFE means that
// timer_intr runs without the kernel lock and does its own locking.
void time_init2(void) {
    timer_queue(timer_queue_first, timer_queue_last).init();
    mutex_init(&timer_lock, MUTEX_DEFAULT, SPL_SCHED);
    timer_sih = softint_establish(SOFTINT_CLOCK | SOFTINT_MPSAFE, timer_intr, nullptr);
}

// Arms or disarms pt from pt_time.it_value: an absolute expiry for a real-time or monotonic timer,
// the time left for the others, and zero to disarm. Called with timer_lock held, which
// callout_halt may drop for a while. A caller that overwrites it_value of a listed timer must call
// delta_unlink first, because the old value is the delta owed to the next entry.
void timer_settime(struct ptimer* pt) {
    if (is_real(pt)) {
        (void)callout_halt(&pt->pt_ch, &timer_lock);
        if (timespecisset(&pt->pt_time.it_value))
            callout_reset(&pt->pt_ch, ticks_to(pt), realtimerexpire, pt);
        return;
    }
    struct ptimers* pts = pt->pt_proc->p_timers;
    delta_unlink(pt);
    if (!timespecisset(&pt->pt_time.it_value)) return;
    // Each entry holds its time after the one before it.
    delta_list list(*list_head(pts, pt));
    struct ptimer* before = nullptr;
    struct ptimer* next = list.first();
    // Example: deltas 2, 3 (due at 2 and 5) and a new timer due at 4. Passing the first entry
    // leaves 2, which is not after 3, so the new one goes between them with delta 2 and the 3
    // shrinks to 1. A timer equal to an entry goes in front of it.
    while (next != nullptr && timespec_after(&pt->pt_time.it_value, &next->pt_time.it_value)) {
        timespecsub(&pt->pt_time.it_value, &next->pt_time.it_value, &pt->pt_time.it_value);
        before = next;
        next = delta_list::next(next);
    }
    if (before == nullptr)
        list.insert_head(pt);
    else
        delta_list::insert_after(before, pt);
    // Only the entry after the new one is measured from it.
    if (next != nullptr) timespecsub(&next->pt_time.it_value, &pt->pt_time.it_value, &next->pt_time.it_value);
    pt->pt_active = 1;
}

// Reports the time left, not the stored form. timer_lock is held, as the stored value changes on
// expiry and on each tick.
void timer_gettime(struct ptimer* pt, struct itimerspec* its) {
    *its = pt->pt_time;
    if (is_real(pt)) {
        if (!timespecisset(&its->it_value)) return;
        struct timespec now;
        now_of(pt->pt_type, &now);
        // The expiry has passed but its callout has not yet updated the timer; zero is reported
        // rather than a negative time.
        if (timespec_after(&now, &its->it_value))
            its->it_value = {0, 0};
        else
            timespecsub(&its->it_value, &now, &its->it_value);
        return;
    }
    // An unlisted timer has no deltas ahead of it to add up, and zero is how a disarmed timer
    // reads.
    if (!pt->pt_active) {
        its->it_value = {0, 0};
        return;
    }
    // The time left is the timer's own delta plus those ahead of it: in a list 3, 2, 4 the last
    // entry has 9 left.
    for (struct ptimer* e : delta_list(*list_head(pt->pt_proc->p_timers, pt))) {
        if (e == pt) break;
        timespecadd(&its->it_value, &e->pt_time.it_value, &its->it_value);
    }
}

// Callout handler for real-time and monotonic timers. It queues the signal, then works out the
// next expiry from the previous one rather than from the present time, so callout latency does not
// add up over the periods.
void realtimerexpire(void* arg) {
    auto* pt = static_cast<struct ptimer*>(arg);
    mutex_spin_enter(&timer_lock);
    itimerfire(pt);
    struct itimerspec* itp = &pt->pt_time;
    if (!timespecisset(&itp->it_interval)) {
        itp->it_value = {0, 0};
        mutex_spin_exit(&timer_lock);
        return;
    }
    struct timespec now, next;
    now_of(pt->pt_type, &now);
    // Tested first: with the clock now before the expiry just served, the old grid could lie far
    // ahead and the timer would fall silent until the clock caught up.
    const bool backwards = timespec_after(&itp->it_value, &now);
    timespecadd_sat(&itp->it_value, &itp->it_interval, &next);
    if (backwards) {
        // The clock was stepped back under the timer: one interval from
        // now, no overrun counted.
        timespecadd_sat(&now, &itp->it_interval, &itp->it_value);
    } else if (timespec_after(&next, &now)) {
        itp->it_value = next;
    } else {
        // Late by k whole intervals: each is an overrun, and the next
        // expiry is the first point of the timer's grid after now.
        const int64_t last = ts2ns(&itp->it_value);
        // The interval is not zero, as one-shot timers have returned above. This branch also
        // implies that the last expiry plus the interval is not after now, which keeps saturated
        // values out of the conversion.
        const int64_t iv = ts2ns(&itp->it_interval);
        // Example: last expiry 10 s, interval 2 s, now 15 s. k is 2 for the missed points 12 and
        // 14, and the next expiry is 10 + 3 * 2 = 16 s. If now is exactly 12 s, k is 1 and the
        // next is 14 s.
        const int64_t k = (ts2ns(&now) - last) / iv;
        const int64_t total = static_cast<int64_t>(pt->pt_overruns) + k;
        pt->pt_overruns = total > INT_MAX ? INT_MAX : static_cast<int>(total);
        itp->it_value = ns2ts(last + (k + 1) * iv);
    }
    callout_reset(&pt->pt_ch, ticks_to(pt), realtimerexpire, pt);
    mutex_spin_exit(&timer_lock);
}

// Charges one clock tick to the process of l. Profiling time runs on every tick charged, virtual
// time only on those that interrupted user mode.
void timer_tick(struct lwp* l, bool user) {
    struct proc* p = l != nullptr ? l->l_proc : nullptr;
    if (p == nullptr || p->p_timers == nullptr) return;
    // tick is in microseconds: at 100 Hz it is 10000, giving 10000000 ns, below the one second
    // that itimerdecr allows.
    const long nsec = static_cast<long>(tick) * 1000;
    mutex_spin_enter(&timer_lock);
    // Read again under the lock, because timers_free may have cleared p_timers since the first
    // test.
    struct ptimers* pts = p->p_timers;
    if (pts != nullptr) {
        struct ptimer* pt = pts->pts_virtual;
        if (user && pt != nullptr && itimerdecr(pt, nsec) == 0) itimerfire(pt);
        pt = pts->pts_prof;
        if (pt != nullptr && itimerdecr(pt, nsec) == 0) itimerfire(pt);
    }
    mutex_spin_exit(&timer_lock);
}

// proc_lock is taken only once it exists (not in early start-up).
void timer_intr(void*) NO_THREAD_SAFETY_ANALYSIS {
    // Taken before timer_lock and held through the whole loop, as kpsignal needs it.
    if (proc_lock != nullptr) mutex_enter(proc_lock);
    mutex_spin_enter(&timer_lock);
    while (struct ptimer* pt = timer_queue(timer_queue_first, timer_queue_last).remove_head()) {
        // Cleared before the signal goes out, so that an expiry from now on can queue the timer
        // again.
        pt->pt_queued = 0;
        struct proc* p = pt->pt_proc;
        // A null table means that timers_free is tearing the process's timers down; the entry is
        // dropped without a signal.
        if (p->p_timers == nullptr || pt->pt_ev.sigev_notify != SIGEV_SIGNAL) continue;
        // The signal of an earlier expiry has not been taken yet, so this one is counted as an
        // overrun instead of being sent again.
        if (p->p_lwps != nullptr && sigispending(p->p_lwps, pt->pt_ev.sigev_signo)) {
            if (pt->pt_overruns < INT_MAX) pt->pt_overruns++;
            continue;
        }
        ksiginfo_t ksi = pt->pt_info;
        ksi.ksi_signo = pt->pt_ev.sigev_signo;
        ksi.ksi_code = SI_TIMER;
        ksi.ksi_value = pt->pt_ev.sigev_value;
        // Freezes the count that belongs to this signal for sys_timer_getoverrun, while
        // pt_overruns starts afresh for the next one.
        pt->pt_poverruns = pt->pt_overruns;
        pt->pt_overruns = 0;
        // Everything kpsignal needs is in the local ksi, because pt may be freed once the lock is
        // dropped. The loop then starts again from the queue head and keeps no pointer into the
        // queue.
        mutex_spin_exit(&timer_lock);
        kpsignal(p, &ksi, nullptr);
        mutex_spin_enter(&timer_lock);
    }
    mutex_spin_exit(&timer_lock);
    if (proc_lock != nullptr) mutex_exit(proc_lock);
}

// TIMERS_ALL frees every timer and the table; any other value frees the POSIX timers only, and the
// table as well if no interval timer remains.
void timers_free(struct proc* p, int which) {
    struct ptimers* pts = p->p_timers;
    if (pts == nullptr) return;
    mutex_spin_enter(&timer_lock);
    if (which == TIMERS_ALL) {
        // Detached first, since the lock is dropped between timers: timer_tick and timer_intr then
        // see a null table and leave this process alone.
        p->p_timers = nullptr;
        for (int i = 0; i < TIMER_MAX; i++) {
            if (pts->pts_timers[i] == nullptr) continue;
            itimerfree(pts, i);
            // itimerfree returns with the lock released, so it is taken again before the next slot
            // is read.
            mutex_spin_enter(&timer_lock);
        }
    } else {
        // The interval timers survive exec: each list keeps only its
        // interval timer, with the deltas of the POSIX timers ahead of it.
        struct {
            struct ptimer** head;
            int slot;
        } lists[] = {{&pts->pts_virtual, ITIMER_VIRTUAL}, {&pts->pts_prof, ITIMER_PROF}};
        for (auto& list : lists) {
            // May be null, in which case no entry matches and the whole list is emptied.
            struct ptimer* keep = pts->pts_timers[list.slot];
            delta_list dl(*list.head);
            struct timespec ahead = {0, 0};
            bool kept = false;
            for (struct ptimer* e : dl) {
                if (e == keep) {
                    kept = true;
                    break;
                }
                timespecadd(&ahead, &e->pt_time.it_value, &ahead);
            }
            while (struct ptimer* f = dl.remove_head()) f->pt_active = 0;
            if (kept) {
                // Example: a POSIX timer with delta 2, the interval timer with 3, another POSIX
                // timer with 1. The interval timer ends up alone with 2 + 3 = 5, the time it had
                // left before.
                timespecadd(&keep->pt_time.it_value, &ahead, &keep->pt_time.it_value);
                dl.insert_head(keep);
                keep->pt_active = 1;
            }
        }
        // These timers are already off the delta lists with pt_active clear, so itimerfree has no
        // delta to pass on.
        for (int i = TIMER_MIN; i < TIMER_MAX; i++) {
            if (pts->pts_timers[i] == nullptr) continue;
            itimerfree(pts, i);
            mutex_spin_enter(&timer_lock);
        }
    }
    bool interval_left = false;
    // After TIMERS_ALL the slots are all empty, so the table is always released in that case.
    for (int i = 0; i < TIMER_MIN; i++) interval_left = interval_left || pts->pts_timers[i] != nullptr;
    if (!interval_left) {
        p->p_timers = nullptr;
        mutex_spin_exit(&timer_lock);
        pool_put(&ptimers_pool, pts);
        return;
    }
    mutex_spin_exit(&timer_lock);
}

// ---- Back ends.

int timer_create1(int* tid, int clock_id, const struct sigevent* evp, copyin_t fetch, struct lwp* l) {
    // The accepted clocks are numbered 0 to 3, the same as the interval timer slots, which lets
    // dosetitimer use one number as both type and slot.
    if (clock_id < CLOCK_REALTIME || clock_id > CLOCK_MONOTONIC) return EINVAL;
    struct proc* p = l->l_proc;
    struct ptimers* pts = p->p_timers != nullptr ? p->p_timers : timers_alloc(p);
    struct ptimer* pt = ptimer_get();
    if (evp != nullptr) {
        // The event is fetched and checked before timer_lock is taken, since a copy from user
        // space can fault and sleep. A failed copy returns its own error, a bad event EINVAL.
        const int error = fetch(evp, &pt->pt_ev, sizeof pt->pt_ev);
        const struct sigevent& ev = pt->pt_ev;
        if (error != 0 || ev.sigev_notify < SIGEV_NONE || ev.sigev_notify > SIGEV_SA ||
            (ev.sigev_notify == SIGEV_SIGNAL && (ev.sigev_signo <= 0 || ev.sigev_signo >= kNsig))) {
            pool_put(&ptimer_pool, pt);
            return error != 0 ? error : EINVAL;
        }
    }
    mutex_spin_enter(&timer_lock);
    // The lowest free slot from 4 up becomes the id, so a process can hold 28 POSIX timers; with
    // none free the result is EAGAIN.
    int timerid = TIMER_MIN;
    while (timerid < TIMER_MAX && pts->pts_timers[timerid] != nullptr) timerid++;
    if (timerid == TIMER_MAX) {
        mutex_spin_exit(&timer_lock);
        pool_put(&ptimer_pool, pt);
        return EAGAIN;
    }
    // Without an event the timer sends its clock's default signal, with its own id as the value.
    // This waits until here because the id is not known earlier.
    if (evp == nullptr) {
        pt->pt_ev.sigev_notify = SIGEV_SIGNAL;
        pt->pt_ev.sigev_signo = default_signal(clock_id);
        pt->pt_ev.sigev_value.sival_int = timerid;
    }
    fill_timer(pt, p, clock_id, timerid);
    pts->pts_timers[timerid] = pt;
    mutex_spin_exit(&timer_lock);
    return copyout(&timerid, tid, sizeof timerid);
}

int dotimer_settime(int timerid, struct itimerspec* value, struct itimerspec* ovalue, int flags, struct proc* p) {
    if (!posix_id_ok(p, timerid)) return EINVAL;
    // Both times are checked before anything is changed, so a rejected request leaves the timer as
    // it was.
    int error = itimespecfix(&value->it_value);
    if (error == 0) error = itimespecfix(&value->it_interval);
    if (error != 0) return error;
    mutex_spin_enter(&timer_lock);
    struct ptimer* pt = p->p_timers->pts_timers[timerid];
    if (pt == nullptr) {
        mutex_spin_exit(&timer_lock);
        return EINVAL;
    }
    // The old setting as timer_gettime reports it: the time left.
    struct itimerspec old;
    timer_gettime(pt, &old);
    // Done while pt_time still holds the old delta; the assignment that follows would otherwise
    // lose the time owed to the next entry.
    delta_unlink(pt);
    pt->pt_time = *value;
    struct itimerspec* itp = &pt->pt_time;
    if (timespecisset(&itp->it_value)) {
        struct timespec now;
        if (is_real(pt)) {
            if (!(flags & TIMER_ABSTIME)) {
                now_of(pt->pt_type, &now);
                // Real-time and monotonic timers store absolute expiries, so a relative request is
                // added to the clock now; an absolute one is stored as given.
                timespecadd_sat(&now, &itp->it_value, &itp->it_value);
            }
        } else if (flags & TIMER_ABSTIME) {
            getnanotime(&now);
            timespecsub(&itp->it_value, &now, &itp->it_value);
            // Delta lists hold only time left, and zero would mean disarmed. An expiry already
            // reached becomes 1 ns, which runs out on the first tick that counts it.
            if (itp->it_value.tv_sec < 0 || !timespecisset(&itp->it_value)) itp->it_value = {0, 1};
        }
    }
    timer_settime(pt);
    mutex_spin_exit(&timer_lock);
    if (ovalue != nullptr) *ovalue = old;
    return 0;
}

int dotimer_gettime(int timerid, struct proc* p, struct itimerspec* its) {
    if (!posix_id_ok(p, timerid)) return EINVAL;
    mutex_spin_enter(&timer_lock);
    struct ptimer* pt = p->p_timers->pts_timers[timerid];
    if (pt == nullptr) {
        mutex_spin_exit(&timer_lock);
        return EINVAL;
    }
    timer_gettime(pt, its);
    mutex_spin_exit(&timer_lock);
    return 0;
}

int dogetitimer(struct proc* p, int which, struct itimerval* itv) {
    if (which < ITIMER_REAL || which > ITIMER_MONOTONIC) return EINVAL;
    // Stays zero if the process has no table or no such timer, so an interval timer that was never
    // set reads as disarmed, not as an error.
    struct itimerspec its = {{0, 0}, {0, 0}};
    mutex_spin_enter(&timer_lock);
    struct ptimers* pts = p->p_timers;
    if (pts != nullptr && pts->pts_timers[which] != nullptr) timer_gettime(pts->pts_timers[which], &its);
    mutex_spin_exit(&timer_lock);
    // Rounds down to whole microseconds: 1999 ns is reported as 1.
    itv->it_interval = {its.it_interval.tv_sec, static_cast<suseconds_t>(its.it_interval.tv_nsec / 1000)};
    itv->it_value = {its.it_value.tv_sec, static_cast<suseconds_t>(its.it_value.tv_nsec / 1000)};
    return 0;
}

// Sets interval timer which, creating it on first use. Allocation may sleep and so happens without
// the lock, after which the loop looks at the slot afresh. A spare that is not needed, because
// another thread filled the slot meanwhile, goes back to the pool.
int dosetitimer(struct proc* p, int which, struct itimerval* itv) {
    if (which < ITIMER_REAL || which > ITIMER_MONOTONIC) return EINVAL;
    if (itimerfix(&itv->it_value) != 0 || itimerfix(&itv->it_interval) != 0) return EINVAL;
    const bool arming = itv->it_value.tv_sec != 0 || itv->it_value.tv_usec != 0;
    struct ptimer* spare = nullptr;
    for (;;) {
        // Disarming a timer that does not exist succeeds without allocating a table or a timer.
        if (!arming && !has_timer(p, which)) {
            if (spare != nullptr) pool_put(&ptimer_pool, spare);
            return 0;
        }
        struct ptimers* pts = p->p_timers != nullptr ? p->p_timers : timers_alloc(p);
        mutex_spin_enter(&timer_lock);
        struct ptimer* pt = pts->pts_timers[which];
        if (pt == nullptr) {
            if (spare == nullptr) {
                mutex_spin_exit(&timer_lock);
                spare = ptimer_get();
                continue;
            }
            pt = spare;
            spare = nullptr;
            pt->pt_ev.sigev_notify = SIGEV_SIGNAL;
            pt->pt_ev.sigev_signo = default_signal(which);
            pt->pt_ev.sigev_value.sival_int = which;
            // which serves as both type and slot, as the interval timers are numbered like their
            // clocks.
            fill_timer(pt, p, which, which);
            pts->pts_timers[which] = pt;
        }
        // Passes the old delta on before it_value is overwritten; a new or disarmed timer is
        // unaffected.
        delta_unlink(pt);
        struct itimerspec* itp = &pt->pt_time;
        itp->it_value = {itv->it_value.tv_sec, static_cast<long>(itv->it_value.tv_usec) * 1000};
        itp->it_interval = {itv->it_interval.tv_sec, static_cast<long>(itv->it_interval.tv_usec) * 1000};
        // Skipped when disarming: adding the present time would turn the zero that means disarm
        // into an expiry.
        if (arming && is_real(pt)) {
            struct timespec now;
            now_of(pt->pt_type, &now);
            timespecadd_sat(&now, &itp->it_value, &itp->it_value);
        }
        timer_settime(pt);
        mutex_spin_exit(&timer_lock);
        if (spare != nullptr) pool_put(&ptimer_pool, spare);
        return 0;
    }
}

// ---- The system calls.

int sys_timer_create(struct lwp* l, const struct sys_timer_create_args* uap, register_t*) {
    return timer_create1(SCARG(uap, timerid), SCARG(uap, clock_id), SCARG(uap, evp), copyin, l);
}

int sys_timer_delete(struct lwp* l, const struct sys_timer_delete_args* uap, register_t*) {
    struct proc* p = l->l_proc;
    const int timerid = SCARG(uap, timerid);
    if (!posix_id_ok(p, timerid)) return EINVAL;
    mutex_spin_enter(&timer_lock);
    struct ptimers* pts = p->p_timers;
    if (pts->pts_timers[timerid] == nullptr) {
        mutex_spin_exit(&timer_lock);
        return EINVAL;
    }
    // Releases timer_lock, so there is no exit on this path.
    itimerfree(pts, timerid);
    return 0;
}

int sys___timer_settime50(struct lwp* l, const struct sys___timer_settime50_args* uap, register_t*) {
    struct itimerspec value, ovalue;
    int error = copyin(SCARG(uap, value), &value, sizeof value);
    if (error != 0) return error;
    // The old setting goes to a kernel local first and is copied out only after dotimer_settime
    // has released timer_lock. If that copy fails, the new setting is already in force.
    struct itimerspec* want_old = SCARG(uap, ovalue) != nullptr ? &ovalue : nullptr;
    error = dotimer_settime(SCARG(uap, timerid), &value, want_old, SCARG(uap, flags), l->l_proc);
    if (error != 0 || want_old == nullptr) return error;
    return copyout(&ovalue, SCARG(uap, ovalue), sizeof ovalue);
}

int sys___timer_gettime50(struct lwp* l, const struct sys___timer_gettime50_args* uap, register_t*) {
    struct itimerspec its;
    const int error = dotimer_gettime(SCARG(uap, timerid), l->l_proc, &its);
    if (error != 0) return error;
    return copyout(&its, SCARG(uap, value), sizeof its);
}

int sys_timer_getoverrun(struct lwp* l, const struct sys_timer_getoverrun_args* uap, register_t* retval) {
    struct proc* p = l->l_proc;
    const int timerid = SCARG(uap, timerid);
    if (!posix_id_ok(p, timerid)) return EINVAL;
    mutex_spin_enter(&timer_lock);
    struct ptimer* pt = p->p_timers->pts_timers[timerid];
    if (pt == nullptr) {
        mutex_spin_exit(&timer_lock);
        return EINVAL;
    }
    // Reports the count frozen when the last signal was sent, not the overruns still gathering for
    // the next one.
    retval[0] = pt->pt_poverruns;
    mutex_spin_exit(&timer_lock);
    return 0;
}

int sys___getitimer50(struct lwp* l, const struct sys___getitimer50_args* uap, register_t*) {
    struct itimerval aitv;
    const int error = dogetitimer(l->l_proc, SCARG(uap, which), &aitv);
    if (error != 0) return error;
    return copyout(&aitv, SCARG(uap, itv), sizeof aitv);
}

int sys___setitimer50(struct lwp* l, const struct sys___setitimer50_args* uap, register_t*) {
    struct proc* p = l->l_proc;
    const int which = SCARG(uap, which);
    if (which < ITIMER_REAL || which > ITIMER_MONOTONIC) return EINVAL;
    struct itimerval aitv;
    const struct itimerval* itvp = SCARG(uap, itv);
    int error;
    // The new value is read before the old one is written out, so the caller may pass the same
    // buffer for both.
    if (itvp != nullptr && (error = copyin(itvp, &aitv, sizeof aitv)) != 0) return error;
    if (SCARG(uap, oitv) != nullptr) {
        struct itimerval old;
        error = dogetitimer(p, which, &old);
        if (error == 0) error = copyout(&old, SCARG(uap, oitv), sizeof old);
        // The new value is not applied if the old one cannot be delivered.
        if (error != 0) return error;
    }
    // A null new value makes the call a plain query.
    if (itvp == nullptr) return 0;
    return dosetitimer(p, which, &aitv);
}

}  // extern "C"
