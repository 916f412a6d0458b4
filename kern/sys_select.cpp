// select, pselect, poll and pollts, and the selection records objects
// embed (sys/select.h).
//
// A poller scans its descriptors; each object that is not ready names the
// poller in its record (or, when another poller is named already, sets the
// poller's cluster bit).  The poller then sleeps on its cluster.  A
// notification wakes the named poller directly and every sleeper of the
// flagged clusters; those see the cluster's collision count move and
// rescan.  The cluster lock is the sleeping poller's thread lock, so a
// notifier holding it can take the poller off the queue itself.

#include "sys/select.h"

#include <stddef.h>
#include <stdint.h>

#include <machine/atomic.h>

#include "lib/libkern/libkern.h"
#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/pool.h"
#include "sys/signalvar.h"
#include "sys/sleepq.h"
#include "sys/spl.h"
#include "sys/syncobj.h"
#include "sys/syscallargs_select.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

struct selcluster* selcluster[SELCLUSTERS];
int direct_select = 0;

namespace {

// The poll bits that make a descriptor ready in each select set.
constexpr int sel_flag[3] = {
    POLLRDNORM | POLLHUP | POLLERR,
    POLLWRNORM | POLLHUP | POLLERR,
    POLLRDBAND,
};
constexpr int kPollAlways = POLLERR | POLLHUP;

// Up to 256 descriptors for select and 32 entries for poll stay on the
// stack.
constexpr size_t kSelSmallBytes = 192;
constexpr size_t kPollSmallEntries = 32;

static_assert(sizeof(struct pollfd) == 8, "pollfd is 8 bytes");

inline struct selinfo* selwait_first(struct lwp* l) { return static_cast<struct selinfo*>(l->l_selwait); }

inline struct selcluster* lwp_cluster(struct lwp* l) { return static_cast<struct selcluster*>(l->l_selcluster); }

// Writes a notification straight into the named waiter's results; the
// count of descriptors it made ready (0: nothing it asked for).
int deliver_direct(struct lwp* l, struct selinfo* sip, int events) {
    if (l->l_selbits == nullptr) {
        auto* pfd = reinterpret_cast<struct pollfd*>(sip->sel_fdinfo);
        const int r = (pfd->events | kPollAlways) & events;
        if (r == 0) return 0;
        const int n = pfd->revents == 0 ? 1 : 0;
        pfd->revents = static_cast<short>(pfd->revents | r);
        return n;
    }
    const size_t ni = l->l_selni;
    const uintptr_t d = sip->sel_fdinfo;
    // A record names the descriptor it was polled for, always below nd.
    if ((d / 32) * 4 >= ni) return 0;
    auto* bits = static_cast<char*>(l->l_selbits);
    const uint32_t mask = 1u << (d % 32);
    int n = 0;
    for (int i = 0; i < 3; i++) {
        const uint32_t* in = reinterpret_cast<const uint32_t*>(bits + ni * i);
        uint32_t* out = reinterpret_cast<uint32_t*>(bits + ni * (i + 3));
        if ((in[d / 32] & mask) != 0 && (out[d / 32] & mask) == 0 && (events & sel_flag[i]) != 0) {
            out[d / 32] |= mask;
            n++;
        }
    }
    return n;
}

// Releases every record naming the calling thread; afterwards no
// notification reaches its results and the owners may free the records.
void selclear() {
    struct lwp* l = curlwp;
    struct selcluster* sc = lwp_cluster(l);
    spin_guard g(sc->scl_lock);
    struct selinfo* next;
    for (struct selinfo* sip = selwait_first(l); sip != nullptr; sip = next) {
        next = sip->sel_chain;
        membar_exit();
        sip->sel_lwp = nullptr;
    }
    l->l_selwait = nullptr;
}

// The select scan: output sets zeroed, then each input bit below nd polled
// with its set's events.  A descriptor counts once per set it is ready in.
int selscan(char* bits, int nfd, size_t ni, int* nready) {
    struct lwp* l = curlwp;
    memset(bits + 3 * ni, 0, 3 * ni);
    int n = 0;
    for (int i = 0; i < 3; i++) {
        const uint32_t* ibits = reinterpret_cast<const uint32_t*>(bits + ni * i);
        uint32_t* obits = reinterpret_cast<uint32_t*>(bits + ni * (i + 3));
        for (int base = 0, j = 0; base < nfd; base += 32, j++) {
            uint32_t ib = ibits[j];
            uint32_t ob = 0;
            while (ib != 0) {
                const int bit = __builtin_ctz(ib);
                ib &= ib - 1;
                const int fd = base + bit;
                if (fd >= nfd) break;
                struct file* fp = fd_getfile(static_cast<unsigned>(fd));
                if (fp == nullptr) return EBADF;
                l->l_selrec = reinterpret_cast<void*>(static_cast<uintptr_t>(fd));
                if ((*fp->f_ops->fo_poll)(fp, sel_flag[i]) != 0) ob |= 1u << bit;
                fd_putfile(static_cast<unsigned>(fd));
            }
            if (ob == 0) continue;
            // A bit a notification already delivered was counted there;
            // with direct delivery a notifier may be writing this word.
            auto merge = [&] {
                n += __builtin_popcount(ob & ~obits[j]);
                obits[j] |= ob;
            };
            if (direct_select) {
                spin_guard g(lwp_cluster(l)->scl_lock);
                merge();
            } else {
                merge();
            }
        }
    }
    *nready = n;
    return 0;
}

// The poll scan: negative descriptors are skipped, closed ones are
// invalid and count.
int pollscan(struct pollfd* fds, int nfd, int* nready) {
    struct lwp* l = curlwp;
    int n = 0;
    for (int i = 0; i < nfd; i++) {
        struct pollfd* pfd = &fds[i];
        pfd->revents = 0;
        if (pfd->fd < 0) continue;
        struct file* fp = fd_getfile(static_cast<unsigned>(pfd->fd));
        if (fp == nullptr) {
            pfd->revents = POLLNVAL;
            n++;
            continue;
        }
        l->l_selrec = pfd;
        const int r = (*fp->f_ops->fo_poll)(fp, pfd->events | kPollAlways);
        fd_putfile(static_cast<unsigned>(pfd->fd));
        if (r == 0) continue;
        if (direct_select) {
            // Delivered directly meanwhile: counted by the notification.
            spin_guard g(lwp_cluster(l)->scl_lock);
            if (pfd->revents == 0) n++;
            pfd->revents = static_cast<short>(pfd->revents | r);
        } else {
            pfd->revents = static_cast<short>(r);
            n++;
        }
    }
    *nready = n;
    return 0;
}

}  // namespace

extern "C" {

void selinit(struct selinfo* sip) { memset(sip, 0, sizeof *sip); }

void selsysinit(struct cpu_info* ci) {
    const u_int index = ci->ci_index & (SELCLUSTERS - 1);
    struct selcluster* sc = selcluster[index];
    if (sc == nullptr) {
        constexpr size_t body = (sizeof(struct selcluster) + COHERENCY_UNIT - 1) & ~size_t(COHERENCY_UNIT - 1);
        char* block = static_cast<char*>(kmem_alloc(COHERENCY_UNIT + body, KM_SLEEPOK));
        const uintptr_t aligned =
            (reinterpret_cast<uintptr_t>(block) + COHERENCY_UNIT - 1) & ~uintptr_t(COHERENCY_UNIT - 1);
        sc = reinterpret_cast<struct selcluster*>(aligned);
        sc->scl_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_SCHED);
        sleepq_init(&sc->scl_sleepers);
        sc->scl_collisions = 0;
        sc->scl_bit = 1u << index;
        selcluster[index] = sc;
    }
    ci->ci_data.cpu_selcluster = sc;
}

void selrecord(struct lwp* selector, struct selinfo* sip) {
    struct selcluster* sc = lwp_cluster(selector);
    // A poll slot called outside select and poll (an event filter, a
    // test): nobody will sleep, and a record would outlive the caller.
    if (sc == nullptr) return;
    struct lwp* other = sip->sel_lwp;
    if (other == selector) return;
    if (other == nullptr) {
        // Everything a notifier reads is in place before the record names
        // the poller: an interrupt may notify between these stores.
        sip->sel_cluster = sc;
        sip->sel_fdinfo = reinterpret_cast<uintptr_t>(selector->l_selrec);
        sip->sel_chain = selwait_first(selector);
        membar_producer();
        sip->sel_lwp = selector;
        selector->l_selwait = sip;
        return;
    }
    sip->sel_collision = sip->sel_collision | sc->scl_bit;
}

void selnotify(struct selinfo* sip, int events, long hint) {
    if (sip->sel_klist.slh_first != nullptr) knote(&sip->sel_klist, hint);

    if (sip->sel_lwp != nullptr) {
        struct selcluster* sc = sip->sel_cluster;
        kmutex_t* lock = sc->scl_lock;
        mutex_spin_enter(lock);
        struct lwp* l = sip->sel_lwp;
        if (l != nullptr && sip->sel_cluster == sc) {
            const int oflag = l->l_selflag;
            int nflag = SELSTATE_RESET;
            bool wake = true;
            if (direct_select && oflag != SELSTATE_RESET && events != 0) {
                const int n = deliver_direct(l, sip, events);
                if (n == 0) {
                    wake = false;
                } else {
                    l->l_selret += n;
                    nflag = SELSTATE_EVENTS;
                }
            }
            if (wake) {
                l->l_selflag = nflag;
                if (oflag == SELSTATE_BLOCKING && l->l_mutex == lock) sleepq_unsleep(l, false);
            }
        }
        mutex_spin_exit(lock);
    }

    if (uint32_t coll = sip->sel_collision; coll != 0) {
        sip->sel_collision = 0;
        while (coll != 0) {
            const int i = __builtin_ctz(coll);
            coll &= coll - 1;
            struct selcluster* sc = selcluster[i];
            if (sc == nullptr) continue;
            mutex_spin_enter(sc->scl_lock);
            sc->scl_collisions = sc->scl_collisions + 1;
            sleepq_wake(&sc->scl_sleepers, sc, static_cast<u_int>(-1), sc->scl_lock);
        }
    }
}

void seldestroy(struct selinfo* sip) {
    if (sip->sel_lwp == nullptr) return;
    struct selcluster* sc = sip->sel_cluster;
    spin_guard g(sc->scl_lock);
    struct lwp* l = sip->sel_lwp;
    if (l == nullptr) return;
    for (struct selinfo** pp = reinterpret_cast<struct selinfo**>(&l->l_selwait); *pp != nullptr;
         pp = &(*pp)->sel_chain) {
        if (*pp == sip) {
            *pp = sip->sel_chain;
            break;
        }
    }
    sip->sel_lwp = nullptr;
}

// Not analysed: the cluster lock passes to the sleeping thread
// (lwp_unlock_to) and sleepq_block releases it as the thread's own.
int sel_do_scan(int op, void* fds, int nfds, size_t ni, struct timespec* ts, const sigset_t* mask,
                register_t* retval) NO_THREAD_SAFETY_ANALYSIS {
    struct lwp* l = curlwp;
    struct timespec sleepts;
    int timo = 0;

    if (ts != nullptr && inittimeleft(ts, &sleepts) != 0) return EINVAL;
    if (mask != nullptr) sigsuspendsetup(l, mask);

    struct selcluster* sc = static_cast<struct selcluster*>(curcpu()->ci_data.cpu_selcluster);
    if (sc == nullptr) {
        // A CPU record set up without attachment (the host's).
        selsysinit(curcpu());
        sc = static_cast<struct selcluster*>(curcpu()->ci_data.cpu_selcluster);
    }
    kmutex_t* lock = sc->scl_lock;
    l->l_selcluster = sc;
    if (op == SELOP_SELECT) {
        l->l_selbits = fds;
        l->l_selni = ni;
    } else {
        l->l_selbits = nullptr;
    }

    int error = 0;
    int nevents = 0;
    for (;;) {
        l->l_selwait = nullptr;
        l->l_selret = 0;
        l->l_selflag = SELSTATE_SCANNING;
        const uint32_t ncoll = sc->scl_collisions;

        error = op == SELOP_SELECT ? selscan(static_cast<char*>(fds), nfds, ni, &nevents)
                                   : pollscan(static_cast<struct pollfd*>(fds), nfds, &nevents);
        if (error != 0 || nevents != 0) break;
        if (ts != nullptr && (timo = gettimeleft(ts, &sleepts)) <= 0) break;

        // Sleeps until a notification or collision wake-up, then checks
        // again under the lock before deciding to rescan or stop.
        bool done = false;
        bool time_up = false;
        for (;;) {
            mutex_spin_enter(lock);
            if (sc->scl_collisions != ncoll || l->l_selflag == SELSTATE_RESET) {
                mutex_spin_exit(lock);
                break;
            }
            if (l->l_selflag == SELSTATE_EVENTS || time_up) {
                mutex_spin_exit(lock);
                done = true;
                break;
            }
            l->l_selflag = SELSTATE_BLOCKING;
            l->l_kpriority = true;
            lwp_lock(l);
            lwp_unlock_to(l, lock);
            sleepq_enqueue(&sc->scl_sleepers, sc, "select", &select_sobj);
            error = sleepq_block(timo, true);
            if (error != 0) {
                done = true;
                break;
            }
            if (ts != nullptr && (timo = gettimeleft(ts, &sleepts)) <= 0) time_up = true;
        }
        if (done) break;
        selclear();
    }

    selclear();
    if (l->l_selflag == SELSTATE_EVENTS) nevents += l->l_selret;
    // The result block is the caller's and about to go.
    l->l_selcluster = nullptr;
    l->l_selbits = nullptr;
    if (mask != nullptr) sigsuspendteardown(l);
    if (error == ERESTART) error = EINTR;
    else if (error == EWOULDBLOCK) error = 0;
    if (error == 0) *retval = nevents;
    return error;
}

int selcommon(register_t* retval, int nd, void* u_in, void* u_ou, void* u_ex, struct timespec* ts,
              const sigset_t* mask) {
    if (nd < 0) return EINVAL;
    const uint32_t limit = curlwp->l_fd->fd_slots->sa_count;
    if (static_cast<uint32_t>(nd) > limit) nd = static_cast<int>(limit);

    const size_t ni = static_cast<size_t>((nd + 31) / 32) * 4;
    const size_t size = 6 * ni;
    uint32_t small[kSelSmallBytes / sizeof(uint32_t)];
    char* bits = reinterpret_cast<char*>(small);
    if (size > sizeof small) {
        bits = static_cast<char*>(kmem_alloc(size, KM_NONBLOCK));
        if (bits == nullptr) return ENOMEM;
    }

    void* const user[3] = {u_in, u_ou, u_ex};
    int error = 0;
    for (int i = 0; i < 3 && error == 0; i++) {
        if (user[i] == nullptr)
            memset(bits + ni * i, 0, ni);
        else if (copyin(user[i], bits + ni * i, ni) != 0)
            error = EFAULT;
    }
    if (error == 0) error = sel_do_scan(SELOP_SELECT, bits, nd, ni, ts, mask, retval);
    for (int i = 0; i < 3 && error == 0; i++) {
        if (user[i] != nullptr && copyout(bits + ni * (i + 3), user[i], ni) != 0) error = EFAULT;
    }
    if (bits != reinterpret_cast<char*>(small)) kmem_free(bits, size);
    return error;
}

int pollcommon(register_t* retval, struct pollfd* u_fds, u_int nfds, struct timespec* ts,
               const sigset_t* mask) {
    const uint32_t limit = curlwp->l_fd->fd_slots->sa_count;
    if (nfds > limit + 1000u) return EINVAL;

    const size_t size = sizeof(struct pollfd) * nfds;
    struct pollfd small[kPollSmallEntries];
    struct pollfd* fds = small;
    if (nfds > kPollSmallEntries) {
        fds = static_cast<struct pollfd*>(kmem_alloc(size, KM_NONBLOCK));
        if (fds == nullptr) return ENOMEM;
    }
    int error = copyin(u_fds, fds, size) != 0 ? EFAULT : 0;
    if (error == 0) error = sel_do_scan(SELOP_POLL, fds, static_cast<int>(nfds), 0, ts, mask, retval);
    if (error == 0 && copyout(fds, u_fds, size) != 0) error = EFAULT;
    if (fds != small) kmem_free(fds, size);
    return error;
}

// The optional time-out and signal mask of pselect and pollts: each left
// null when the caller gave none, else pointing at the copy.
static int copyin_ts_mask(const struct timespec* uts, const sigset_t* umask, struct timespec* ats,
                          struct timespec** ts, sigset_t* amask, const sigset_t** mask) {
    if (uts != nullptr) {
        if (copyin(uts, ats, sizeof *ats) != 0) return EFAULT;
        *ts = ats;
    }
    if (umask != nullptr) {
        if (copyin(umask, amask, sizeof *amask) != 0) return EFAULT;
        *mask = amask;
    }
    return 0;
}

int sys___select50(struct lwp*, const struct sys___select50_args* uap, register_t* retval) {
    struct timespec ats;
    struct timespec* ts = nullptr;
    if (SCARG(uap, tv) != nullptr) {
        struct timeval atv;
        if (copyin(SCARG(uap, tv), &atv, sizeof atv) != 0) return EFAULT;
        // Out of range before the multiplication can wrap.
        if (atv.tv_usec < 0 || atv.tv_usec >= 1000000) return EINVAL;
        ats.tv_sec = atv.tv_sec;
        ats.tv_nsec = static_cast<long>(atv.tv_usec) * 1000L;
        ts = &ats;
    }
    return selcommon(retval, SCARG(uap, nd), SCARG(uap, in), SCARG(uap, ou), SCARG(uap, ex), ts, nullptr);
}

int sys___pselect50(struct lwp*, const struct sys___pselect50_args* uap, register_t* retval) {
    struct timespec ats;
    struct timespec* ts = nullptr;
    sigset_t amask;
    const sigset_t* mask = nullptr;
    const int error = copyin_ts_mask(SCARG(uap, ts), SCARG(uap, mask), &ats, &ts, &amask, &mask);
    if (error != 0) return error;
    return selcommon(retval, SCARG(uap, nd), SCARG(uap, in), SCARG(uap, ou), SCARG(uap, ex), ts, mask);
}

int sys_poll(struct lwp*, const struct sys_poll_args* uap, register_t* retval) {
    struct timespec ats;
    struct timespec* ts = nullptr;
    if (SCARG(uap, timeout) != INFTIM) {
        // Truncating division: a negative time-out other than INFTIM has a
        // negative fraction, which the scan rejects.
        const int ms = SCARG(uap, timeout);
        ats.tv_sec = ms / 1000;
        ats.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
        ts = &ats;
    }
    return pollcommon(retval, SCARG(uap, fds), SCARG(uap, nfds), ts, nullptr);
}

int sys___pollts50(struct lwp*, const struct sys___pollts50_args* uap, register_t* retval) {
    struct timespec ats;
    struct timespec* ts = nullptr;
    sigset_t amask;
    const sigset_t* mask = nullptr;
    const int error = copyin_ts_mask(SCARG(uap, ts), SCARG(uap, mask), &ats, &ts, &amask, &mask);
    if (error != 0) return error;
    return pollcommon(retval, SCARG(uap, fds), SCARG(uap, nfds), ts, mask);
}

int seltrue(dev_t, int events, struct lwp*) { return events & (POLLIN | POLLOUT | POLLRDNORM); }

}  // extern "C"

SYSCTL_SETUP(sysctl_select_setup, "kern.direct_select") {
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "direct_select", "Enable/disable direct select (for testing)", nullptr, 0,
                         &direct_select, sizeof direct_select, 1, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
}
