// The socket layer: creation and release of sockets, the connection
// operations, the send and receive engines between user I/O and socket
// buffers, readiness for poll and kqueue, the loan budget for lent send
// pages, the socket sysctl leaves and the network scope's socket rules.

#include "lib/libkern/libkern.h"
#include "net/uipc_socket_seam.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/poll.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/siginfo.h"
#include "sys/signal.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uidinfo.h"
#include "sys/uio.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_loan.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_prot.h"
#include "vfs/miscfs/fifofs/fifo_socket.h"
#include "sys/ilist.h"

#include <machine/cpu.h>
#include <machine/intr.h>

extern "C" {
// Shared by pointer; soinit allocates it, so nothing may take it before soinit has run.
kmutex_t* softnet_lock;
int somaxconn = SOMAXCONN;
// Ceiling in bytes for socurkva, by default 16 MiB. The sysctl handler changes it under
// so_pendfree_lock and wakes the waiters, because a higher ceiling may let them go on.
int somaxkva = 16 * 1024 * 1024;
// Smallest segment, in bytes, that sosend tries to lend instead of copying. A negative value turns
// lending off, since sosend tests for that first.
int sock_loan_thresh = 4096;
}

#ifdef KERNEL_TEST_HOOKS
// When set, these stand in for the pmap calls below, so the loan paths can run without real
// mappings being made.
void (*sokva_kenter_test_hook)(vaddr_t va, paddr_t pa, int prot);
void (*sokva_kremove_test_hook)(vaddr_t va, vsize_t len);
#endif

namespace {

// The read-only kernel mapping of a lent page, and its removal.
void sokva_enter(vaddr_t va, paddr_t pa) {
#ifdef KERNEL_TEST_HOOKS
    if (sokva_kenter_test_hook != nullptr) {
        sokva_kenter_test_hook(va, pa, VM_PROT_READ);
        return;
    }
#endif
    pmap_kenter_pa(va, pa, VM_PROT_READ, 0);
}

void sokva_remove(vaddr_t va, vsize_t len) {
#ifdef KERNEL_TEST_HOOKS
    if (sokva_kremove_test_hook != nullptr) {
        sokva_kremove_test_hook(va, len);
        return;
    }
#endif
    pmap_kremove(va, len);
    // pmap_kremove may leave stale translations until this call. It has to finish before the pages
    // are unloaned or the window is reused.
    pmap_update(pmap_kernel());
}

constexpr uint32_t kNoteLowat = 0x1;  // the knote carries its own low-water mark
// The sysctl refuses anything lower. It equals the default, so the ceiling can be raised and
// brought back but not cut below 16 MiB.
constexpr int kSoMaxKvaMin = 16 * 1024 * 1024;
constexpr int kCtlKern = 1;
constexpr int kKernSbMax = 58;
constexpr int kKernSoMaxKva = 73;

// The loan budget and the pending-free list.
kmutex_t so_pendfree_lock;
kcondvar_t socurkva_cv;  // "sokva": waiters for budget
kcondvar_t pendfree_thread_cv;  // "sopendfr": the thread's sleep
// Lent mbufs whose last reference is gone, linked through m_nextpkt. soloanfree pushes onto it and
// the sopendfree thread takes the whole list at once.
struct mbuf* so_pendfree GUARDED_BY(so_pendfree_lock);
// Bytes of loan windows now reserved, counted in whole pages. A loan stays counted until the
// thread has unmapped it, not just until its mbuf is freed.
int socurkva GUARDED_BY(so_pendfree_lock);
struct lwp* sopendfree_lwp;

// Loan windows that sokvafree keeps for the next loan of the same page
// count and colour, so that a loan costs no kernel map entry: a few per
// page count, and at most kSoKvaKeepPages pages in all.  Under
// so_pendfree_lock.
constexpr int kSoKvaMaxPages = 17;  // 64 KiB at any offset
constexpr int kSoKvaSlots = 8;
// The slots alone would allow more: eight windows of 17 pages and eight of 16 make 264 pages, so
// the total needs its own cap.
constexpr int kSoKvaKeepPages = 256;
// Entries 0 to n - 1 are valid and in no particular order. The windows in them have no pages
// mapped and are no longer counted in socurkva.
struct sokva_slots {
    int n;
    vaddr_t va[kSoKvaSlots];
};
// Indexed directly by page count, hence the extra element; index 0 stays empty for any loan of at
// least one page.
sokva_slots sokva_kept[kSoKvaMaxPages + 1] GUARDED_BY(so_pendfree_lock);
int sokva_kept_pages GUARDED_BY(so_pendfree_lock);

// The page number's low bits that pick a cache colour. With a color_mask of 7, address 0x13000 is
// page 19, which gives colour 3.
vaddr_t sokva_colour(vaddr_t va) { return (va >> PAGE_SHIFT) & static_cast<vaddr_t>(uvmexp.color_mask); }

// A kept window of npgs pages with sva's colour, or 0.
vaddr_t sokva_take(vaddr_t sva, int npgs) REQUIRES(so_pendfree_lock) {
    if (npgs > kSoKvaMaxPages) return 0;
    // Only an exact page count will do: sokvafree later files the window by the length it is
    // given, so a larger window handed out here would lose its tail.
    sokva_slots& s = sokva_kept[npgs];
    const vaddr_t colour = sokva_colour(sva);
    for (int i = s.n - 1; i >= 0; i--) {
        const vaddr_t va = s.va[i];
        if (sokva_colour(va) != colour) continue;
        // The last entry fills the hole, which keeps the valid entries packed. When the match is
        // itself the last entry, this just shortens the list.
        s.va[i] = s.va[--s.n];
        sokva_kept_pages -= npgs;
        return va;
    }
    return 0;
}

// False when the window is to go back to kernel_map.
bool sokva_keep(vaddr_t va, int npgs) REQUIRES(so_pendfree_lock) {
    // Checked before the array is indexed, because an npgs above 17 would run past its end. With
    // 250 pages kept, a 6-page window still fits and a 7-page one is refused.
    if (npgs > kSoKvaMaxPages || sokva_kept_pages + npgs > kSoKvaKeepPages) return false;
    sokva_slots& s = sokva_kept[npgs];
    if (s.n == kSoKvaSlots) return false;
    s.va[s.n++] = va;
    sokva_kept_pages += npgs;
    return true;
}

kauth_listener_t socket_listener;

// Turns the caller's flag into the wait argument of sblock. Only MSG_DONTWAIT counts here: a
// socket that is non-blocking through SS_NBIO still waits its turn for the buffer lock.
int sblockwait(int flags) { return (flags & MSG_DONTWAIT) ? MBUF_NOWAIT : MBUF_WAIT; }

// Tells whether a call may sleep for space or data. The socket's own setting or either per-call
// flag is enough.
bool nonblocking(const struct socket* so, int flags) {
    return (so->so_state & SS_NBIO) || (flags & (MSG_DONTWAIT | MSG_NBIO));
}

// After the first record was changed: the record links and tails agree.
void sbsync(struct sockbuffer* sb, struct mbuf* nextrecord) {
    // The link to the next record lives in a record's first mbuf. When that mbuf has been taken
    // off, the link must be written into the new first one, or every later record would be lost.
    // If the record is used up, the next record becomes the head.
    if (sb->sb_mb != nullptr)
        sb->sb_mb->m_nextpkt = nextrecord;
    else
        sb->sb_mb = nextrecord;
    // An empty buffer must not keep tail pointers to mbufs that have left it, as a later append
    // would write through them.
    if (sb->sb_mb == nullptr) {
        sb->sb_mbtail = nullptr;
        sb->sb_lastrecord = nullptr;
    } else if (sb->sb_mb->m_nextpkt == nullptr) {
        sb->sb_lastrecord = sb->sb_mb;
    }
}

// Smaller than sbsync: it is for callers that have already set sb_mb and need only the tails
// cleared when nothing is left.
void sb_empty_fixup(struct sockbuffer* sb) {
    if (sb->sb_mb == nullptr) {
        sb->sb_mbtail = nullptr;
        sb->sb_lastrecord = nullptr;
    }
}

long lmin(long a, long b) { return a < b ? a : b; }

int sysctl_kern_somaxkva(SYSCTLFN_ARGS) {
    // sysctl_lookup works on a local copy, so a new value can be checked before it takes effect. A
    // plain read, with newp null, ends after the lookup.
    int v = somaxkva;
    struct sysctlnode node = *rnode;
    node.sysctl_data = &v;
    node.sysctl_size = sizeof v;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr) return error;
    if (v < kSoMaxKvaMin) return EINVAL;
    // The ceiling changes under the lock that sokvaalloc tests it under, so a waiter cannot miss
    // the change between its test and its sleep.
    mutex_spin_enter(&so_pendfree_lock);
    somaxkva = v;
    cv_broadcast(&socurkva_cv);
    mutex_spin_exit(&so_pendfree_lock);
    return 0;
}

int sysctl_kern_sbmax(SYSCTLFN_ARGS) {
    int v = static_cast<int>(sb_max);
    struct sysctlnode node = *rnode;
    node.sysctl_data = &v;
    node.sysctl_size = sizeof v;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr) return error;
    // Rejected before the cast, which would turn -1 into the largest u_long.
    if (v < 0) return EINVAL;
    return sb_max_set(static_cast<u_long>(v));
}

void sysctl_kern_socket_setup() {
    (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "somaxkva", "Maximum amount of kernel memory to be used for socket buffers",
                         sysctl_kern_somaxkva, 0, nullptr, 0, kCtlKern, kKernSoMaxKva, SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "sbmax", "Maximum socket buffer size", sysctl_kern_sbmax, 0, nullptr, 0, kCtlKern,
                         kKernSbMax, SYSCTL_PATH_END);
}

// Undoes the casts through intptr_t with which socreate passes its integers as kauth arguments.
int num(void* a) { return static_cast<int>(reinterpret_cast<intptr_t>(a)); }

}  // namespace

// ---- The network scope.

int socket_listener_cb(kauth_cred_t cred, kauth_action_t action, void*, void* arg0, void* arg1, void* arg2,
                       void*) {
    // The request selects the rule. DEFER is not a refusal: it leaves the decision to the scope's
    // other listeners.
    const int req = num(arg0);
    if (action == KAUTH_NETWORK_BIND) {
        // Only the plain port request is allowed here; any other bind request is deferred.
        return req == KAUTH_REQ_NETWORK_BIND_PORT ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
    }
    if (action != KAUTH_NETWORK_SOCKET) return KAUTH_RESULT_DEFER;
    switch (req) {
        case KAUTH_REQ_NETWORK_SOCKET_OPEN: {
            const int family = num(arg1);
            // The routing domains and family 31 in any type; the others
            // except raw sockets, which the security models decide.
            if (family == PF_ROUTE || family == PF_OROUTE || family == 31) return KAUTH_RESULT_ALLOW;
            return num(arg2) == SOCK_RAW ? KAUTH_RESULT_DEFER : KAUTH_RESULT_ALLOW;
        }
        case KAUTH_REQ_NETWORK_SOCKET_CANSEE:
            return KAUTH_RESULT_ALLOW;
        case KAUTH_REQ_NETWORK_SOCKET_IDENT: {
            auto* so = static_cast<struct socket*>(arg1);
            if (so == nullptr || so->so_cred == nullptr) return KAUTH_RESULT_DEFER;
            // proc_uidmatch answers 0 for a match, so a caller gets to see the identity behind
            // sockets whose credentials match its own.
            return proc_uidmatch(cred, so->so_cred) == 0 ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
        }
        default:
            return KAUTH_RESULT_DEFER;
    }
}


// ---- Start-up.

void soinit(void) {
    sysctl_kern_socket_setup();
    // The lock works at SPL_VM because soloanfree takes it and may run from an interrupt. The lock
    // and both condition variables must exist before the first loan and before soinit1 starts the
    // thread.
    mutex_init(&so_pendfree_lock, MUTEX_DEFAULT, SPL_VM);
    cv_init(&socurkva_cv, "sokva");
    cv_init(&pendfree_thread_cv, "sopendfr");
    softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    soinit2();
    // Sends the initial limit through the same setter that the sysctl uses, so a value the setter
    // rejects stops the boot here.
    if (sb_max_set(sb_max) != 0) panic("bad initial sb_max value: %lu", sb_max);
    socket_listener = kauth_listen_scope(KAUTH_SCOPE_NETWORK, socket_listener_cb, nullptr);
}

// ---- The loan budget.

vaddr_t sokvaalloc(vaddr_t sva, vsize_t len, struct socket* so, bool wait) {
    const int npgs = static_cast<int>((len + PAGE_MASK) >> PAGE_SHIFT);
    mutex_spin_enter(&so_pendfree_lock);
    // The addition is done in long so that a large sum cannot wrap an int. The test is repeated
    // after each wake-up, since the broadcast wakes all waiters and another may have used the room
    // first.
    while (socurkva + static_cast<long>(len) > somaxkva) {
        // One holder of the whole budget must not stall everyone else's
        // non-blocking sends: those copy instead.
        if (!wait || cv_wait_sig(&socurkva_cv, &so_pendfree_lock) != 0) {
            mutex_spin_exit(&so_pendfree_lock);
            return 0;
        }
    }
    // The budget is taken before the lock is dropped. Otherwise two callers could both pass the
    // test and overshoot the ceiling together.
    socurkva += static_cast<int>(len);
    vaddr_t va = sokva_take(sva, npgs);
    mutex_spin_exit(&so_pendfree_lock);
    if (va != 0) return va;
    // With UVM_KMF_COLORMATCH the alignment argument is the colour.
    va = uvm_km_alloc(kernel_map, len, sokva_colour(sva),
                      UVM_KMF_COLORMATCH | UVM_KMF_VAONLY | (wait ? UVM_KMF_WAITVA : 0));
    if (va == 0) {
        // No window was found, so the reservation is undone and waiters are told, as their request
        // may now fit.
        mutex_spin_enter(&so_pendfree_lock);
        socurkva -= static_cast<int>(len);
        cv_broadcast(&socurkva_cv);
        mutex_spin_exit(&so_pendfree_lock);
    }
    return va;
}

namespace {

// sokvafree with so_pendfree_lock held, which it may drop and retake.
void sokvafree_locked(vaddr_t sva, vsize_t len) REQUIRES(so_pendfree_lock) {
    // The budget goes back whether or not the window is kept: socurkva measures loans in use, not
    // address space held for reuse.
    const bool kept = sokva_keep(sva, static_cast<int>((len + PAGE_MASK) >> PAGE_SHIFT));
    socurkva -= static_cast<int>(len);
    cv_broadcast(&socurkva_cv);
    if (kept) return;
    // uvm_km_free must not run under a spin mutex. Since the lock is dropped here, a caller has to
    // look again at whatever it had read under it.
    mutex_spin_exit(&so_pendfree_lock);
    uvm_km_free(kernel_map, sva, len, UVM_KMF_VAONLY);
    mutex_spin_enter(&so_pendfree_lock);
}

}  // namespace

void sokvafree(vaddr_t sva, vsize_t len) {
    mutex_spin_enter(&so_pendfree_lock);
    sokvafree_locked(sva, len);
    mutex_spin_exit(&so_pendfree_lock);
}

void soloanfree(struct mbuf* m, void*, size_t, void*) {
    // Unmapping may sleep and this may run at interrupt level.
    mutex_spin_enter(&so_pendfree_lock);
    // The mbuf is its own list node, so queueing needs no allocation. Its pages stay mapped and
    // lent until the sopendfree thread reaches it.
    m->m_nextpkt = so_pendfree;
    so_pendfree = m;
    cv_signal(&pendfree_thread_cv);
    mutex_spin_exit(&so_pendfree_lock);
}

// ---- Creation.

// The lock released is lockso's, taken here, or the one the protocol's
// attach takes when there is no lockso.
int socreate(int dom, struct socket** aso, int type, int proto, struct lwp* l, struct socket* lockso)
    NO_THREAD_SAFETY_ANALYSIS {
    // Creates a socket in three steps: authorization, choice of protocol, then the protocol's
    // attach, which must leave the socket locked on success. With lockso the new socket shares
    // that socket's lock, as a connection shares its listener's. *aso is written only on success.
    if (l == nullptr) l = curlwp;
    kauth_cred_t cred = l->l_cred;
    int error = kauth_authorize_network(cred, KAUTH_NETWORK_SOCKET, KAUTH_REQ_NETWORK_SOCKET_OPEN,
                                        reinterpret_cast<void*>(static_cast<intptr_t>(dom)),
                                        reinterpret_cast<void*>(static_cast<intptr_t>(type)),
                                        reinterpret_cast<void*>(static_cast<intptr_t>(proto)));
    if (error != 0) return error;

    const struct protosw* prp = proto != 0 ? pffindproto(dom, proto, type) : pffindtype(dom, type);
    if (prp == nullptr) {
        // Picks the most exact error. An unknown domain gives EAFNOSUPPORT. In a known domain a
        // nonzero protocol that was not found gives EPROTONOSUPPORT, while a type with no protocol
        // and proto 0 gives EPROTOTYPE.
        if (pffinddomain(dom) == nullptr) return EAFNOSUPPORT;
        if (proto != 0 || type == 0) return EPROTONOSUPPORT;
        return EPROTOTYPE;
    }
    if (prp->pr_usrreqs == nullptr) return EPROTONOSUPPORT;
    // The table lookup may return an entry of another type, so the type is compared once more.
    if (prp->pr_type != type) return EPROTOTYPE;

    struct socket* so = soget(true);
    so->so_type = static_cast<short>(type);
    so->so_proto = prp;
    so->so_send = sosend;
    so->so_receive = soreceive;
    so->so_uidinfo = uid_find(cred != nullptr && cred != KAUTH_CRED_NONE ? kauth_cred_geteuid(cred) : 0);
    so->so_cpid = l->l_proc != nullptr ? l->l_proc->p_pid : 0;
    if (lockso != nullptr) {
        kmutex_t* lock = lockso->so_lock;
        // The lock is shared, so the new socket holds a reference of its own; the lock must
        // outlive whichever of the two sockets goes first.
        mutex_obj_hold(lock);
        so->so_lock = lock;
        mutex_enter(lock);
    }
    error = prp->pr_usrreqs->pr_attach(so, proto);
    if (error != 0) {
        // No descriptor refers to the socket yet, and sofree releases nothing unless this flag
        // says so.
        so->so_state |= SS_NOFDREF;
        if (so->so_lock == nullptr)
            soput(so);  // the protocol gave it no lock
        else
            sofree(so);
        return error;
    }
    // Taken only after attach has succeeded. The reference is dropped by soclose or sofree.
    so->so_cred = cred != nullptr && cred != KAUTH_CRED_NONE ? kauth_cred_dup(cred) : nullptr;
    sounlock(so);
    *aso = so;
    return 0;
}

// Wraps socreate in a descriptor. The flag bits packed into type are split off first, since the
// protocol lookup must see the bare type. On failure the descriptor is aborted and neither *fdout
// nor *sop is written.
int fsocreate(int domain, struct socket** sop, int type, int proto, int* fdout) {
    struct lwp* l = curlwp;
    const int flags = type & static_cast<int>(SOCK_FLAGS_MASK);
    type &= SOCK_TYPE_MASK;
    struct file* fp;
    int fd;
    int error = fd_allocfile(&fp, &fd);
    if (error != 0) return error;
    fd_set_exclose(l, fd, (flags & SOCK_CLOEXEC) != 0);
    fp->f_flag = FREAD | FWRITE | ((flags & SOCK_NONBLOCK) ? FNONBLOCK : 0) |
                 ((flags & SOCK_NOSIGPIPE) ? FILE_NOSIGPIPE : 0);
    fp->f_type = FTYPE_SOCKET;
    fp->f_ops = &socketops;
    struct socket* so;
    error = socreate(domain, &so, type, proto, l, nullptr);
    if (error != 0) {
        fd_abort(l->l_proc, fp, static_cast<unsigned>(fd));
        return error;
    }
    // The file's FNONBLOCK is not what the send and receive paths look at; they read SS_NBIO, so
    // both have to be set.
    if (flags & SOCK_NONBLOCK) so->so_state |= SS_NBIO;
    // Must come before fd_affix, which makes the descriptor visible to other threads; they would
    // otherwise find a file without a socket.
    fp->f_data = so;
    fd_affix(l->l_proc, fp, static_cast<unsigned>(fd));
    if (sop != nullptr) *sop = so;
    *fdout = fd;
    return 0;
}

// ---- Connection operations.

int sobind(struct socket* so, struct mbuf* nam, struct lwp* l) {
    solock(so);
    const int error = so->so_proto->pr_usrreqs->pr_bind(so, nam, l);
    sounlock(so);
    return error;
}

int solisten(struct socket* so, int backlog, struct lwp* l) {
    solock(so);
    // A socket that has or is making a connection cannot turn into a listener.
    if (so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING | SS_ISDISCONNECTING)) {
        sounlock(so);
        return EINVAL;
    }
    const int error = so->so_proto->pr_usrreqs->pr_listen(so, l);
    if (error != 0) {
        sounlock(so);
        return error;
    }
    if (so->so_q.tqh_first == nullptr) so->so_options |= SO_ACCEPTCONN;
    // A negative backlog counts as 0 and a large one is clipped. With somaxconn at 128, a backlog
    // of 1000 becomes 128 and one of 5 stays 5.
    if (backlog < 0) backlog = 0;
    so->so_qlimit = static_cast<short>(backlog < somaxconn ? backlog : somaxconn);
    sounlock(so);
    return 0;
}

// Releases the socket if nothing needs it any more: no pcb, no descriptor and no abort under way.
// It is entered with the socket locked and returns with it unlocked on every path, so a caller
// must not touch the socket afterwards.
void sofree(struct socket* so) {
    // An abort in progress frees the socket itself once the protocol's
    // abort request, which may release the pcb and get here, returns.
    if (so->so_pcb != nullptr || (so->so_state & SS_NOFDREF) == 0 || so->so_aborting != 0) {
        sounlock(so);
        return;
    }
    if (so->so_head != nullptr) {
        // On the incomplete queue it leaves; on the complete queue it
        // waits for accept or for the listener's close.
        if (!soqremque(so, SOQ_INCOMPLETE)) {
            sounlock(so);
            return;
        }
    }
    sbrelease(&so->so_snd, so);
    sorflush(so);
    if (so->so_cred != nullptr) {
        kauth_cred_free(so->so_cred);
        so->so_cred = nullptr;
    }
    // The lock is let go before the last reference, as soput may free the socket.
    sounlock(so);
    soput(so);
}

namespace {

// Aborts a connection taken off listener head's queue.  Not analysed: the
// connection shares head's lock, which the abort releases under the
// connection's name and this takes again.
void soabort_queued(struct socket* head, struct socket* so) REQUIRES(*head->so_lock) NO_THREAD_SAFETY_ANALYSIS {
    (void)soabort(so);
    // soabort always ends with the shared lock released, through sofree or directly. soclose goes
    // on walking the listener's queues and needs it back.
    solock(head);
}

}  // namespace

// Closes in order: queued connections are aborted, the connection is ended, lingered on if asked,
// and the protocol detached. An error is reported to the caller, but the socket is given up all
// the same.
int soclose(struct socket* so) {
    int error = 0;
    solock(so);
    if (so->so_options & SO_ACCEPTCONN) {
        // Each round starts again from the queue heads, because the abort drops the lock and the
        // queues may have changed meanwhile. Connections still being set up go first, then the
        // completed ones.
        for (;;) {
            struct socket* so2 = so->so_q0.tqh_first;
            int q = SOQ_INCOMPLETE;
            if (so2 == nullptr) {
                so2 = so->so_q.tqh_first;
                q = SOQ_COMPLETE;
            }
            if (so2 == nullptr) break;
            (void)soqremque(so2, q);
            soabort_queued(so, so2);
        }
        // The filter's reference goes with the listener, or its module
        // could never be unloaded again.
        (void)accept_filt_clear(so);
    }
    if (so->so_pcb != nullptr) {
        bool skip_linger = false;
        if ((so->so_state & SS_ISCONNECTED) && (so->so_state & SS_ISDISCONNECTING) == 0) {
            error = sodisconnect(so);
            if (error != 0) skip_linger = true;
        }
        if (!skip_linger && (so->so_options & SO_LINGER)) {
            // A non-blocking socket whose disconnect has started does not linger; its close
            // returns at once.
            if (!((so->so_state & SS_ISDISCONNECTING) && (so->so_state & SS_NBIO))) {
                while (so->so_state & SS_ISCONNECTED) {
                    // The wait is limited by the linger time. A timeout or a signal ends the loop,
                    // and its error becomes the result of the close.
                    error = sowait(so, true, sectohz(so->so_linger));
                    if (error != 0) break;
                }
            }
        }
        // Tested again because the disconnect or the sleep above may have let the protocol release
        // the pcb.
        if (so->so_pcb != nullptr) so->so_proto->pr_usrreqs->pr_detach(so);
    }
    if (so->so_cred != nullptr) {
        kauth_cred_free(so->so_cred);
        so->so_cred = nullptr;
    }
    // From here on no descriptor owns the socket. Without the flag sofree would only unlock it,
    // and it would never be freed.
    so->so_state |= SS_NOFDREF;
    sofree(so);
    return error;
}

int soabort(struct socket* so) {
    // The count keeps a sofree called from within the protocol's abort from freeing the socket
    // under this function. Such a call only unlocks, and the release happens below.
    so->so_aborting++;
    const int error = so->so_proto->pr_usrreqs->pr_abort(so);
    const u_short refs = --so->so_aborting;
    if (error != 0 || refs == 0)
        sofree(so);
    else
        sounlock(so);
    return error;
}

int soaccept(struct socket* so, struct mbuf* nam) {
    // The accepted socket now belongs to a descriptor. The flag is cleared before either return,
    // so even after a failed accept sofree leaves the socket alone until soclose has run.
    so->so_state &= ~SS_NOFDREF;
    if ((so->so_state & SS_ISDISCONNECTED) && (so->so_proto->pr_flags & PR_ABRTACPTDIS)) return ECONNABORTED;
    return so->so_proto->pr_usrreqs->pr_accept(so, nam);
}

int soconnect(struct socket* so, struct mbuf* nam, struct lwp* l) {
    if (so->so_options & SO_ACCEPTCONN) return EOPNOTSUPP;
    // A connected datagram socket may connect elsewhere after dropping
    // the old peer; a connection-oriented one may not.
    if ((so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) &&
        ((so->so_proto->pr_flags & PR_CONNREQUIRED) || sodisconnect(so) != 0))
        return EISCONN;
    return so->so_proto->pr_usrreqs->pr_connect(so, nam, l);
}

int soconnect2(struct socket* so1, struct socket* so2) {
    return so1->so_proto->pr_usrreqs->pr_connect2(so1, so2);
}

int sodisconnect(struct socket* so) {
    // Answers ENOTCONN without a connection and EALREADY when a disconnect is already running, so
    // the protocol sees at most one request at a time.
    if ((so->so_state & SS_ISCONNECTED) == 0) return ENOTCONN;
    if (so->so_state & SS_ISDISCONNECTING) return EALREADY;
    return so->so_proto->pr_usrreqs->pr_disconnect(so);
}

int soshutdown(struct socket* so, int how) {
    if (how < SHUT_RD || how > SHUT_RDWR) return EINVAL;
    int error = 0;
    // Shutting the read side only empties the local buffer and cannot fail; the write side is the
    // protocol's work, and its error is the one returned.
    if (how == SHUT_RD || how == SHUT_RDWR) sorflush(so);
    if (how == SHUT_WR || how == SHUT_RDWR) error = so->so_proto->pr_usrreqs->pr_shutdown(so);
    return error;
}

void sorestart(struct socket* so) {
    solock(so);
    // Set before the broadcasts so that every sleeper sees it on waking. A sender or receiver
    // copies so_state into its wakeup_state, goes round once more, and returns ERESTART only if it
    // would have to sleep again. If it can make progress, it carries on.
    so->so_state |= SS_RESTARTSYS;
    cv_broadcast(&so->so_cv);
    cv_broadcast(&so->so_snd.sb_cv);
    cv_broadcast(&so->so_rcv.sb_cv);
    sounlock(so);
}

// Empties the receive buffer for good. The contents are moved into a local copy and the live
// buffer is zeroed under the lock; only then are the mbufs released. The lock may be dropped on
// the way, but nobody can reach the old chain by then.
void sorflush(struct socket* so) {
    struct sockbuffer* sb = &so->so_rcv;
    const struct protosw* pr = so->so_proto;
    const struct domain* dom = pr->pr_domain;
    socantrcvmore(so);
    // Makes the sblock below ignore signals, so it cannot return early. Taking and releasing the
    // buffer lock waits out a reader that is still in the middle of a record.
    sb->sb_flags |= SB_NOINTR;
    (void)sblock(sb, MBUF_WAIT);
    sbunlock(sb);
    struct sockbuffer asb = *sb;
    // The selinfo, back pointer and condition variable stay.
    sb->sb_cc = 0;
    sb->sb_hiwat = 0;
    sb->sb_mbcnt = 0;
    sb->sb_mbmax = 0;
    sb->sb_lowat = 0;
    sb->sb_mb = nullptr;
    sb->sb_mbtail = nullptr;
    sb->sb_lastrecord = nullptr;
    sb->sb_flags = 0;
    sb->sb_timeo = 0;
    sb->sb_overflowed = 0;
    if ((pr->pr_flags & PR_RIGHTS) && dom != nullptr && dom->dom_dispose != nullptr && asb.sb_mb != nullptr) {
        // Unread messages may hold file references that freeing the mbufs alone would leak.
        // Dropping those references can close files, which must not happen under the socket lock.
        sounlock(so);
        dom->dom_dispose(asb.sb_mb);
        solock(so);
    }
    asb.sb_flags &= ~SB_LOCK;
    // The copy still has the old counts and limits, so sbrelease settles them once; the live
    // buffer's are already zero.
    sbrelease(&asb, so);
}

// ---- Sending.

namespace {

// Lends the pages under the current user segment to m, read-only, instead
// of copying them: the bytes lent, or 0 when the piece is to be copied.
long sosend_loan(struct socket* so, struct uio* uio, struct mbuf* m, long space, bool wait) {
    if (uio->uio_vmspace == nullptr || uio->uio_vmspace == proc0.p_vmspace) return 0;  // kernel data
    struct iovec* iov = uio->uio_iov;
    // At most 64 KiB per mbuf, and no more than the segment or the buffer space allows.
    long len = lmin(lmin(static_cast<long>(iov->iov_len), space), 65536);
    if (len <= 0) return 0;
    const vaddr_t sva = reinterpret_cast<vaddr_t>(iov->iov_base);
    const vaddr_t lva = sva & ~static_cast<vaddr_t>(PAGE_MASK);
    // Rounds out to whole pages. With 4 KiB pages, 0x20 bytes at 0x1ff0 give lva 0x1000 and eva
    // 0x3000, so two pages are lent for 32 bytes.
    const vaddr_t eva = (sva + static_cast<vaddr_t>(len) + PAGE_MASK) & ~static_cast<vaddr_t>(PAGE_MASK);
    if (eva <= lva) return 0;  // the segment wraps the address space
    const vsize_t llen = eva - lva;
    const int npgs = static_cast<int>(llen >> PAGE_SHIFT);
    // The page array is part of the mbuf's external storage and has a fixed size.
    if (npgs > static_cast<int>(M_EXT_NPAGES)) return 0;

    // The budget is charged for the whole pages in llen, not for len, and is given back by the
    // same measure when the loan ends.
    const vaddr_t kva = sokvaalloc(sva, llen, so, wait);
    if (kva == 0) return 0;
    struct m_ext* ext = &m->m_ext_storage;
    if (uvm_loan(&uio->uio_vmspace->vm_map, lva, llen, ext->ext_pgs, UVM_LOAN_TOPAGE) != 0) {
        // Nothing has been mapped yet, so returning the window is enough, and the caller falls
        // back to copying.
        sokvafree(kva, llen);
        return 0;
    }
    for (int i = 0; i < npgs; i++)
        sokva_enter(kva + static_cast<vaddr_t>(i) * PAGE_SIZE, uvm_vm_page_to_phys(ext->ext_pgs[i]));
    // Makes the new mappings usable before the protocol reads through them.
    pmap_update(pmap_kernel());

    ext->ext_ref = m;
    ext->ext_refcnt = 1;
    ext->ext_flags = 0;
    // The data starts at the same offset within the page as in the user's buffer; in the example
    // above that is kva + 0xff0. The sopendfree thread rounds this address down again to find the
    // window.
    ext->ext_buf = reinterpret_cast<char*>(kva + (sva - lva));
    ext->ext_size = static_cast<size_t>(len);
    // Runs when the last reference to the pages goes. Until then the pages stay lent, even after
    // the send call has returned.
    ext->ext_free = soloanfree;
    ext->ext_arg = so;
    m->m_data = ext->ext_buf;
    m->m_flags |= M_EXT | M_EXT_PAGES | M_EXT_ROMAP;

    // Does by hand what uiomove does for copied bytes, so the caller's position moves in the same
    // way for a loan.
    iov->iov_base = static_cast<char*>(iov->iov_base) + len;
    iov->iov_len -= static_cast<size_t>(len);
    uio->uio_resid -= static_cast<size_t>(len);
    uio->uio_offset += len;
    if (iov->iov_len == 0) {
        uio->uio_iov++;
        uio->uio_iovcnt--;
    }
    return len;
}

}  // namespace


// Moves user data, or a prepared packet in top, to the protocol in pieces that fit the send
// buffer. It owns top and control and frees what was not handed over, but never frees addr. The
// buffer lock keeps other senders out for the whole call, even while the socket lock is dropped,
// so messages do not mix.
int sosend(struct socket* so, struct mbuf* addr, struct uio* uio, struct mbuf* top, struct mbuf* control,
           int flags, struct lwp* l) {
    const struct protosw* pr = so->so_proto;
    long clen = 0;
    short wakeup_state = 0;
    int error = 0;
    int s = splsoftnet();
    solock(so);
    const bool atomic = (pr->pr_flags & PR_ATOMIC) || top != nullptr;
    long resid;
    if (uio != nullptr) {
        resid = static_cast<long>(uio->uio_resid);
    } else {
        resid = top != nullptr ? top->m_pkthdr.pktlen : 0;
    }
    // A uio_resid too large for long turns negative here and is refused.
    if (resid < 0) {
        error = EINVAL;
        goto out;
    }
    {
        // Only true when the socket lacks the option. That way clearing it after the request
        // cannot wipe out a setting the user made.
        const bool dontroute =
            (flags & MSG_DONTROUTE) && (so->so_options & SO_DONTROUTE) == 0 && (pr->pr_flags & PR_ATOMIC);
        if (l != nullptr) l->l_ru.ru_msgsnd++;
        if (control != nullptr) clen = control->m_len;
    restart:
        if ((error = sblock(&so->so_snd, sblockwait(flags))) != 0) goto out;
        do {
            if (so->so_state & SS_CANTSENDMORE) {
                error = EPIPE;
                goto release;
            }
            // A pending asynchronous error is reported once and then cleared.
            if (so->so_error != 0) {
                error = so->so_error;
                so->so_error = 0;
                goto release;
            }
            if ((so->so_state & SS_ISCONNECTED) == 0) {
                if (pr->pr_flags & PR_CONNREQUIRED) {
                    // Control data without any payload is let through on an unconnected socket;
                    // everything else needs the connection.
                    if (resid != 0 || clen == 0) {
                        error = ENOTCONN;
                        goto release;
                    }
                } else if (addr == nullptr) {
                    error = EDESTADDRREQ;
                    goto release;
                }
            }
            long space = sbspace(&so->so_snd);
            // Urgent data may run up to 1024 bytes past a full buffer, so it is not stuck behind
            // ordinary data.
            if (flags & MSG_OOB) space += 1024;
            const long hiwat = static_cast<long>(so->so_snd.sb_hiwat);
            // Such a message would not fit even in an empty buffer, so waiting for space would
            // never end.
            if ((atomic && resid > hiwat) || clen > hiwat) {
                error = EMSGSIZE;
                goto release;
            }
            // Atomic messages wait until they fit whole. For a stream, 1000 bytes with 600 free go
            // ahead if the low-water mark is 512, sending a first part, but wait if it is 2048.
            // Control data must fit entirely in either case.
            if (space < resid + clen && (atomic || space < so->so_snd.sb_lowat || space < clen)) {
                if (nonblocking(so, flags)) {
                    error = EWOULDBLOCK;
                    goto release;
                }
                // Other senders may use the buffer while this one sleeps. After waking, everything
                // is checked again from the restart label, since the connection may be gone.
                sbunlock(&so->so_snd);
                if (wakeup_state & SS_RESTARTSYS) {
                    error = ERESTART;
                    goto out;
                }
                error = sbwait(&so->so_snd);
                if (error != 0) goto out;
                wakeup_state = so->so_state;
                goto restart;
            }
            wakeup_state = 0;
            struct mbuf** mp = &top;
            space -= clen;
            // One turn makes one protocol request. An atomic send gathers the whole message into a
            // single chain; a stream sends each mbuf as soon as it is filled. So 3000 bytes with
            // 2048-byte clusters take more than one request.
            do {
                if (uio == nullptr) {
                    // A prepared packet goes as it is.
                    resid = 0;
                    if (flags & MSG_EOR) top->m_flags |= M_EOR;
                } else {
                    do {
                        // Allocating can sleep and copying can fault on user pages, so neither may
                        // happen under the socket lock. It is retaken before the mbuf goes on,
                        // also on the failure path.
                        sounlock(so);
                        splx(s);
                        struct mbuf* m;
                        long mlen;
                        if (top == nullptr) {
                            m = m_gethdr(MBUF_WAIT, MT_DATA);
                            mlen = MHLEN;
                            if (m != nullptr) {
                                m->m_pkthdr.pktlen = 0;
                                m->m_pkthdr.rcvif = nullptr;
                            }
                        } else {
                            m = m_get(MBUF_WAIT, MT_DATA);
                            mlen = MLEN;
                        }
                        if (m == nullptr) {
                            s = splsoftnet();
                            solock(so);
                            error = ENOBUFS;
                            goto release;
                        }
                        long len = 0;
                        // Both the segment and the free space must reach the threshold, as setting
                        // up a loan costs more than a small copy. A non-blocking sender does not
                        // wait for budget, and a result of 0 means the bytes are copied instead.
                        if (sock_loan_thresh >= 0 && uio->uio_iovcnt > 0 &&
                            static_cast<long>(uio->uio_iov->iov_len) >= sock_loan_thresh &&
                            space >= sock_loan_thresh)
                            len = sosend_loan(so, uio, m, space, !nonblocking(so, flags));
                        if (len != 0) {
                            space -= len;
                        } else if (resid >= MINCLSIZE && space >= MCLBYTES) {
                            m_clget(m, MBUF_NOWAIT);
                        }
                        if (len != 0) {
                            // lent above
                        } else if (resid >= MINCLSIZE && space >= MCLBYTES && (m->m_flags & M_EXT)) {
                            // The first cluster of a datagram leaves max_hdr bytes in front for
                            // the protocol headers. With 2048-byte clusters and a max_hdr of 128,
                            // it holds at most 1920 bytes.
                            if (atomic && top == nullptr) {
                                len = lmin(MCLBYTES - max_hdr, resid);
                                m->m_data += max_hdr;
                            } else {
                                len = lmin(MCLBYTES, resid);
                            }
                        } else {
                            len = lmin(lmin(mlen, resid), space);
                            if (len < 0) len = 0;
                            // Room for the headers in front of a small datagram.
                            if (atomic && top == nullptr && len < mlen) m_align(m, static_cast<int>(len));
                        }
                        // For a lent mbuf, sosend_loan has already moved the uio on and space was
                        // reduced above. Only copied bytes are counted and moved here.
                        if ((m->m_flags & M_EXT_PAGES) == 0) {
                            space -= len;
                            error = uiomove(mtod(m, void*), static_cast<size_t>(len), uio);
                        }
                        resid = static_cast<long>(uio->uio_resid);
                        m->m_len = static_cast<int>(len);
                        *mp = m;
                        // The first mbuf carries the length of the whole chain. The new mbuf is
                        // linked in before the copy error is looked at, so the cleanup at the end
                        // frees it along with the rest.
                        top->m_pkthdr.pktlen += static_cast<int>(len);
                        s = splsoftnet();
                        solock(so);
                        if (error != 0) goto release;
                        mp = &m->m_next;
                        if (resid <= 0) {
                            if (flags & MSG_EOR) top->m_flags |= M_EOR;
                            break;
                        }
                    } while (space > 0 && atomic);
                }
                // Checked again because the lock was dropped while the data was gathered, and the
                // write side may have been shut meanwhile.
                if (so->so_state & SS_CANTSENDMORE) {
                    error = EPIPE;
                    goto release;
                }
                if (dontroute) so->so_options |= SO_DONTROUTE;
                // Lets the protocol know during the request that this same call has more data
                // coming.
                if (resid > 0) so->so_state |= SS_MORETOCOME;
                // What this piece took from the caller, given back if the
                // protocol refuses it: nothing of it was sent.
                const long piece = top != nullptr && uio != nullptr ? top->m_pkthdr.pktlen : 0;
                if (flags & MSG_OOB)
                    error = pr->pr_usrreqs->pr_sendoob(so, top, control);
                else
                    error = pr->pr_usrreqs->pr_send(so, top, addr, control, l);
                if (dontroute) so->so_options &= ~SO_DONTROUTE;
                if (resid > 0) so->so_state &= ~SS_MORETOCOME;
                // The protocol owns the mbufs once called, even if it fails. Clearing the pointers
                // prevents a second free below, and makes control go with the first piece only.
                clen = 0;
                control = nullptr;
                top = nullptr;
                mp = &top;
                if (error != 0) {
                    // Suppose two 2048-byte pieces of a 10000-byte write are taken and the second
                    // is refused: uio_resid goes from 5904 back to 7952, so the caller sees 2048
                    // bytes as sent.
                    if (uio != nullptr) uio->uio_resid += static_cast<size_t>(piece);
                    goto release;
                }
            } while (resid != 0 && space > 0);
        } while (resid != 0);
    }
release:
    // Only for exits that hold the buffer lock. A failed sblock or sbwait has none to release and
    // jumps to the label after it.
    sbunlock(&so->so_snd);
out:
    sounlock(so);
    splx(s);
    if (top != nullptr) m_freem(top);
    if (control != nullptr) m_freem(control);
    return error;
}

// ---- Receiving.

namespace {

// One receive call as its phases share it.
struct recv_call {
    const struct protosw* pr;
    const struct domain* dom;
    struct lwp* l;
    struct uio* uio;
    // The places for the sender's address and the control data may be null, in which case those
    // mbufs are freed or disposed of instead of handed out.
    struct mbuf** paddr;
    struct mbuf** controlp;
    struct mbuf** mp;          // the chain handed out in place of a copy, or NULL
    struct mbuf* nextrecord;   // the record behind the one being read
    size_t orig_resid;         // 0 once an address or control was taken
    // Starts as the caller's flags and also collects the results, such as MSG_EOR, MSG_TRUNC and
    // MSG_CTRUNC.
    int flags;
    int s;                     // the level to go back to
    int error;
    // The mbuf type this call began reading. The copy stops where ordinary and out-of-band data
    // meet.
    int type;
    bool atomic;
    bool record_touched;       // part of the first record is gone
    // so_state as of the last wake-up. It is set back to 0 once data moves, so that sorestart ends
    // only a call that would sleep again.
    short wakeup_state;
};

// How a phase ended.
enum class recv_step {
    go_on,     // the next phase
    release,   // unlock the buffer and return the error
    leave,     // the buffer is not locked: return the error
};

// Out-of-band data: the protocol hands it over apart from the stream.
int soreceive_oob(struct socket* so, struct uio* uio, int flags) {
    // The protocol fills this private mbuf under the lock, so the copy out can run without it.
    // With MSG_PEEK the protocol is told to keep its data.
    struct mbuf* m = m_get(MBUF_WAIT, MT_DATA);
    if (m == nullptr) return ENOBUFS;
    solock(so);
    int error = so->so_proto->pr_usrreqs->pr_recvoob(so, m, flags & MSG_PEEK);
    sounlock(so);
    if (error == 0) {
        do {
            const size_t n =
                uio->uio_resid < static_cast<size_t>(m->m_len) ? uio->uio_resid : static_cast<size_t>(m->m_len);
            error = uiomove(mtod(m, void*), n, uio);
            m = m_free(m);
        } while (uio->uio_resid > 0 && error == 0 && m != nullptr);
    }
    if (m != nullptr) m_freem(m);
    return error;
}

// Waits with the buffer locked until there is something to read, or a
// reason to return without; *mout is the buffer's first mbuf.
recv_step receive_wait(recv_call& rc, struct socket* so, struct mbuf** mout) REQUIRES(*so->so_lock) {
    struct uio* uio = rc.uio;
    for (;;) {
        if ((rc.error = sblock(&so->so_rcv, sblockwait(rc.flags))) != 0) return recv_step::leave;
        struct mbuf* m = so->so_rcv.sb_mb;
        *mout = m;
        // Waits on an empty buffer, and on one with too little data. For a 100-byte read with 40
        // bytes queued and a low-water mark of 1, the data is returned at once, but MSG_WAITALL
        // keeps waiting. A request above sb_hiwat does not wait here, since the buffer could never
        // hold it all; receive_copy then drains it bit by bit.
        if (!(m == nullptr ||
              ((rc.flags & MSG_DONTWAIT) == 0 && so->so_rcv.sb_cc < uio->uio_resid &&
               (static_cast<long>(so->so_rcv.sb_cc) < so->so_rcv.sb_lowat ||
                ((rc.flags & MSG_WAITALL) && uio->uio_resid <= so->so_rcv.sb_hiwat)) &&
               m->m_nextpkt == nullptr && !rc.atomic)))
            return recv_step::go_on;
        // Data already queued is delivered before the error. A peek leaves the error in place for
        // the next call.
        if (so->so_error != 0) {
            if (m != nullptr) return recv_step::go_on;
            rc.error = so->so_error;
            if ((rc.flags & MSG_PEEK) == 0) so->so_error = 0;
            return recv_step::release;
        }
        // End of data: with nothing queued the call returns without an error and without bytes.
        if (so->so_state & SS_CANTRCVMORE) return m != nullptr ? recv_step::go_on : recv_step::release;
        // A finished record or out-of-band data is worth returning even if it is shorter than
        // asked for.
        for (; m != nullptr; m = m->m_next)
            if (m->m_type == MT_OOBDATA || (m->m_flags & M_EOR)) return recv_step::go_on;
        if ((so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) == 0 && (rc.pr->pr_flags & PR_CONNREQUIRED)) {
            rc.error = ENOTCONN;
            return recv_step::release;
        }
        if (uio->uio_resid == 0) return recv_step::release;
        if (nonblocking(so, rc.flags)) {
            rc.error = EWOULDBLOCK;
            return recv_step::release;
        }
        // The buffer lock is not held during the sleep and is taken anew on the next turn, so a
        // failed wait leaves with it unlocked.
        sbunlock(&so->so_rcv);
        if (rc.wakeup_state & SS_RESTARTSYS)
            rc.error = ERESTART;
        else
            rc.error = sbwait(&so->so_rcv);
        if (rc.error != 0) return recv_step::leave;
        rc.wakeup_state = so->so_state;
    }
}

// The sender's address at the record's head, taken or peeked.
struct mbuf* receive_address(recv_call& rc, struct socket* so, struct mbuf* m) REQUIRES(*so->so_lock) {
    // Having taken an address counts as having read something. Without this, an empty datagram
    // would look to receive_done like no data, and the call would wait again.
    rc.orig_resid = 0;
    if (rc.flags & MSG_PEEK) {
        if (rc.paddr != nullptr) *rc.paddr = m_copym(m, 0, m->m_len, MBUF_NOWAIT);
        return m->m_next;
    }
    // The counts are lowered while the mbuf still has its length; after that it is handed to the
    // caller or freed.
    sbfree(&so->so_rcv, m);
    rc.record_touched = true;
    if (rc.paddr != nullptr) {
        *rc.paddr = m;
        so->so_rcv.sb_mb = m->m_next;
        m->m_next = nullptr;
        m = so->so_rcv.sb_mb;
    } else {
        m = so->so_rcv.sb_mb = m_free(m);
    }
    sbsync(&so->so_rcv, rc.nextrecord);
    return m;
}

// The control messages after the address: taken off the record, then
// each externalized for the caller (rights become descriptors) or
// disposed of.
struct mbuf* receive_control(recv_call& rc, struct socket* so, struct mbuf* m) REQUIRES(*so->so_lock) {
    const struct domain* dom = rc.dom;
    struct mbuf* cm = nullptr;
    struct mbuf** cme = &cm;
    do {
        if (rc.flags & MSG_PEEK) {
            // Rights still hold the kernel's file references: a peek
            // reports them cut off rather than hand those out.
            if (rc.controlp == nullptr) {
                // nothing asked for
            } else if (dom->dom_externalize != nullptr && mtod(m, struct cmsghdr*)->cmsg_type == SCM_RIGHTS) {
                // The caller learns through this flag that rights were present but left out.
                rc.flags |= MSG_CTRUNC;
            } else {
                *rc.controlp = m_copym(m, 0, m->m_len, MBUF_NOWAIT);
                if (*rc.controlp != nullptr) rc.controlp = &(*rc.controlp)->m_next;
            }
            m = m->m_next;
        } else {
            sbfree(&so->so_rcv, m);
            rc.record_touched = true;
            so->so_rcv.sb_mb = m->m_next;
            m->m_next = nullptr;
            // A record's first mbuf still names the next record.
            m->m_nextpkt = nullptr;
            *cme = m;
            // cme points at the last link, so the messages keep their order on the private list.
            cme = &m->m_next;
            m = so->so_rcv.sb_mb;
        }
    } while (m != nullptr && m->m_type == MT_CONTROL);
    // The buffer must be consistent before the loop below, which may drop the socket lock and let
    // others at it.
    if ((rc.flags & MSG_PEEK) == 0) sbsync(&so->so_rcv, rc.nextrecord);
    for (struct mbuf* cmn; cm != nullptr; cm = cmn) {
        cmn = cm->m_next;
        cm->m_next = nullptr;
        // Read first, because externalizing may rewrite the message.
        const int ctype = mtod(cm, struct cmsghdr*)->cmsg_type;
        if (rc.controlp != nullptr) {
            if (dom->dom_externalize != nullptr && ctype == SCM_RIGHTS) {
                // Turning rights into descriptors can sleep. The buffer lock is still held, so no
                // other reader can take m meanwhile.
                sounlock(so);
                splx(rc.s);
                rc.error = dom->dom_externalize(cm, rc.l, (rc.flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0);
                rc.s = splsoftnet();
                solock(so);
            }
            *rc.controlp = cm;
            while (*rc.controlp != nullptr) rc.controlp = &(*rc.controlp)->m_next;
        } else {
            if (dom->dom_dispose != nullptr && ctype == SCM_RIGHTS) {
                sounlock(so);
                dom->dom_dispose(cm);
                solock(so);
            }
            m_freem(cm);
        }
    }
    // Read afresh, because a new record may have been appended behind this one while the lock was
    // dropped.
    rc.nextrecord = m != nullptr ? so->so_rcv.sb_mb->m_nextpkt : so->so_rcv.sb_mb;
    rc.orig_resid = 0;
    return m;
}

// The data left of the record leads the buffer again; its type decides
// what this call reads.
void receive_data_start(recv_call& rc, struct socket* so, struct mbuf* m) REQUIRES(*so->so_lock) {
    if (m != nullptr) {
        if ((rc.flags & MSG_PEEK) == 0) {
            // The mbufs that carried the link may be gone, so the record's new first mbuf gets it.
            // Without a next record this one is also the last.
            m->m_nextpkt = rc.nextrecord;
            if (rc.nextrecord == nullptr) so->so_rcv.sb_lastrecord = m;
        }
        rc.type = m->m_type;
        if (rc.type == MT_OOBDATA) rc.flags |= MSG_OOB;
    } else if ((rc.flags & MSG_PEEK) == 0) {
        so->so_rcv.sb_mb = rc.nextrecord;
        sb_empty_fixup(&so->so_rcv);
    }
}

// The whole of mbuf m was read: on to the next (peeked), or m leaves the
// buffer, handed out or freed.
struct mbuf* receive_consume(recv_call& rc, struct socket* so, struct mbuf* m) REQUIRES(*so->so_lock) {
    // Taken from the mbuf again, as the lock was dropped during the copy and another record may
    // have arrived. The link then passes to the mbuf that leads the record next.
    rc.nextrecord = m->m_nextpkt;
    sbfree(&so->so_rcv, m);
    rc.record_touched = true;
    if (rc.mp != nullptr) {
        *rc.mp = m;
        // mp moves on to this mbuf's own link, which is then cut, so the caller's chain always
        // ends in null.
        rc.mp = &m->m_next;
        so->so_rcv.sb_mb = m = m->m_next;
        *rc.mp = nullptr;
    } else {
        m = so->so_rcv.sb_mb = m_free(m);
    }
    if (m != nullptr) {
        m->m_nextpkt = rc.nextrecord;
        if (rc.nextrecord == nullptr) so->so_rcv.sb_lastrecord = m;
    } else {
        so->so_rcv.sb_mb = rc.nextrecord;
        sb_empty_fixup(&so->so_rcv);
    }
    return m;
}

// len bytes off the front of m, which stays in the buffer; false when
// mbufs for the caller's chain ran out.
bool receive_split(recv_call& rc, struct socket* so, struct mbuf* m, size_t len) REQUIRES(*so->so_lock) {
    if (rc.mp != nullptr) {
        // Tries without sleeping first, so that the socket lock is dropped only when mbufs are
        // short.
        struct mbuf* mt = m_copym(m, 0, static_cast<int>(len), MBUF_NOWAIT);
        if (mt == nullptr) {
            sounlock(so);
            mt = m_copym(m, 0, static_cast<int>(len), MBUF_WAIT);
            solock(so);
        }
        if (mt == nullptr) {
            // receive_copy had already subtracted these bytes, but they were not handed out.
            rc.uio->uio_resid += len;
            rc.error = ENOBUFS;
            return false;
        }
        *rc.mp = mt;
        rc.mp = &mt->m_next;
    }
    m->m_data += len;
    m->m_len -= static_cast<int>(len);
    // Only the byte count falls. The mbuf itself stays in the buffer, so its storage remains
    // charged.
    so->so_rcv.sb_cc -= len;
    rc.record_touched = true;
    return true;
}

// MSG_WAITALL with the buffer drained: waits for more, then finds the
// place behind what was peeked; release when the wait failed, which is
// no error: the bytes already copied are the answer.
recv_step receive_wait_all(recv_call& rc, struct socket* so, struct mbuf** mp, size_t* moff, size_t peeked)
    REQUIRES(*so->so_lock) {
    const struct protosw* pr = rc.pr;
    // The reader has drained the buffer. Unless the protocol hears of it, the other end might
    // never be allowed to send the rest.
    if ((pr->pr_flags & PR_WANTRCVD) && so->so_pcb != nullptr) (void)pr->pr_usrreqs->pr_rcvd(so, rc.flags, rc.l);
    if (rc.wakeup_state & SS_RESTARTSYS)
        rc.error = ERESTART;
    else
        rc.error = sbwait(&so->so_rcv);
    if (rc.error != 0) {
        rc.error = 0;
        return recv_step::release;
    }
    struct mbuf* m = so->so_rcv.sb_mb;
    if (m != nullptr) rc.nextrecord = m->m_nextpkt;
    if (rc.flags & MSG_PEEK) {
        // Go on after what this call has peeked already.
        size_t skip = peeked;
        // With 150 bytes peeked and mbufs of 100 and 80 bytes, the first is passed over and
        // reading goes on at offset 50 of the second.
        while (m != nullptr && skip >= static_cast<size_t>(m->m_len)) {
            skip -= static_cast<size_t>(m->m_len);
            m = m->m_next;
        }
        *moff = skip;
    }
    *mp = m;
    rc.wakeup_state = so->so_state;
    return recv_step::go_on;
}

// The copy out to the caller, mbuf by mbuf, up to the out-of-band mark,
// the record's end or the request's; *mp is where it stopped.
recv_step receive_copy(recv_call& rc, struct socket* so, struct mbuf** mp) REQUIRES(*so->so_lock) {
    struct uio* uio = rc.uio;
    struct mbuf* m = *mp;
    size_t moff = 0;    // peeked bytes of this mbuf
    size_t offset = 0;  // peeked bytes before the mark
    size_t peeked = 0;  // everything this call peeked
    recv_step step = recv_step::go_on;
    while (m != nullptr && uio->uio_resid > 0 && rc.error == 0) {
        if (m->m_type == MT_OOBDATA) {
            if (rc.type != MT_OOBDATA) break;
        } else if (rc.type == MT_OOBDATA) {
            break;
        }
        so->so_state &= ~SS_RCVATMARK;
        rc.wakeup_state = 0;
        size_t len = uio->uio_resid;
        // A read never crosses the urgent mark. With the mark 10 bytes ahead, a 100-byte read gets
        // 10, and the next call starts at the mark. A peek leaves so_oobmark alone, so what it has
        // covered is subtracted through offset.
        if (so->so_oobmark != 0 && len > so->so_oobmark - offset) len = so->so_oobmark - offset;
        if (len > static_cast<size_t>(m->m_len) - moff) len = static_cast<size_t>(m->m_len) - moff;
        if (rc.mp == nullptr) {
            // uiomove may fault and sleep. The buffer lock keeps m in place, while the protocol
            // may still append data.
            sounlock(so);
            splx(rc.s);
            rc.error = uiomove(mtod(m, char*) + moff, len, uio);
            rc.s = splsoftnet();
            solock(so);
            if (rc.error != 0) {
                // A datagram is never delivered in two parts.
                if (rc.atomic && rc.record_touched && (rc.flags & MSG_PEEK) == 0) sbdroprecord(&so->so_rcv);
                step = recv_step::release;
                break;
            }
        } else {
            // Nothing is copied when the mbufs themselves are handed out, so the request is only
            // counted down.
            uio->uio_resid -= len;
        }
        if (len == static_cast<size_t>(m->m_len) - moff) {
            if (m->m_flags & M_EOR) rc.flags |= MSG_EOR;
            if (rc.flags & MSG_PEEK) {
                m = m->m_next;
                moff = 0;
            } else {
                m = receive_consume(rc, so, m);
            }
        } else if (rc.flags & MSG_PEEK) {
            moff += len;
        } else if (!receive_split(rc, so, m, len)) {
            break;
        }
        if (rc.flags & MSG_PEEK) peeked += len;
        if (so->so_oobmark != 0) {
            if ((rc.flags & MSG_PEEK) == 0) {
                so->so_oobmark -= len;
                // The mark has been reached. The state bit tells the next reader and poll, and the
                // next read clears it again.
                if (so->so_oobmark == 0) {
                    so->so_state |= SS_RCVATMARK;
                    break;
                }
            } else {
                offset += len;
                if (offset == so->so_oobmark) break;
            }
        }
        if (rc.flags & MSG_EOR) break;
        if ((rc.flags & MSG_WAITALL) && m == nullptr && uio->uio_resid > 0 && !rc.atomic && rc.nextrecord == nullptr) {
            if (so->so_error != 0 || (so->so_state & SS_CANTRCVMORE)) break;
            // A peek frees no space, so once the buffer is full nothing more can come in and
            // waiting would never end.
            if ((rc.flags & MSG_PEEK) && sbspace(&so->so_rcv) <= 0) break;
            if (receive_wait_all(rc, so, &m, &moff, peeked) == recv_step::release) {
                step = recv_step::release;
                break;
            }
        }
    }
    *mp = m;
    return step;
}

// After the copy: what is left of a datagram goes, the protocol hears the
// space opened; true when nothing was read and the call must wait again.
bool receive_done(recv_call& rc, struct socket* so, struct mbuf* m) REQUIRES(*so->so_lock) {
    const struct protosw* pr = rc.pr;
    // Whatever did not fit the caller's request is cut off and reported. It is dropped as well,
    // unless this is a peek, so the next call starts at a new message.
    if (m != nullptr && rc.atomic) {
        rc.flags |= MSG_TRUNC;
        if ((rc.flags & MSG_PEEK) == 0) sbdroprecord(&so->so_rcv);
    }
    if ((rc.flags & MSG_PEEK) == 0) {
        // The record was read to its end, so the next one leads the buffer.
        if (m == nullptr) {
            so->so_rcv.sb_mb = rc.nextrecord;
            sb_empty_fixup(&so->so_rcv);
        }
        if ((pr->pr_flags & PR_WANTRCVD) && so->so_pcb != nullptr) (void)pr->pr_usrreqs->pr_rcvd(so, rc.flags, rc.l);
    }
    // True only if the request was nonzero, no byte was moved, no address or control was taken, no
    // record ended and more may still arrive.
    return rc.orig_resid == rc.uio->uio_resid && rc.orig_resid != 0 && (rc.flags & MSG_EOR) == 0 &&
           (so->so_state & SS_CANTRCVMORE) == 0;
}

// One pass with the buffer locked: the wait, the record's address and
// control, the copy.
recv_step receive_pass(recv_call& rc, struct socket* so, int* flagsp) REQUIRES(*so->so_lock) {
    struct mbuf* m;
    for (;;) {
        if (recv_step step = receive_wait(rc, so, &m); step != recv_step::go_on) return step;
        if (rc.l != nullptr) rc.l->l_ru.ru_msgrcv++;
        rc.nextrecord = m->m_nextpkt;
        if (rc.pr->pr_flags & PR_ADDR) m = receive_address(rc, so, m);
        if (m != nullptr && m->m_type == MT_CONTROL) m = receive_control(rc, so, m);
        receive_data_start(rc, so, m);
        if (recv_step step = receive_copy(rc, so, &m); step != recv_step::go_on) return step;
        if (!receive_done(rc, so, m)) break;
        // receive_wait takes the buffer lock at the start of every turn, so it must be free here.
        sbunlock(&so->so_rcv);
    }
    // Reached only when a pass completes. After an early release, such as an error or end of data,
    // the caller's flags stay as they were.
    if (flagsp != nullptr) *flagsp |= rc.flags;
    return recv_step::release;
}

}  // namespace

int soreceive(struct socket* so, struct mbuf** paddr, struct uio* uio, struct mbuf** mp0, struct mbuf** controlp,
              int* flagsp) {
    if (paddr != nullptr) *paddr = nullptr;
    if (controlp != nullptr) *controlp = nullptr;
    // MSG_EOR is a result, not a request. Left set by the caller, it would end the copy after the
    // first mbuf.
    const int flags = flagsp != nullptr ? *flagsp & ~MSG_EOR : 0;
    if (flags & MSG_OOB) return soreceive_oob(so, uio, flags);
    if (mp0 != nullptr) *mp0 = nullptr;

    const struct protosw* pr = so->so_proto;
    recv_call rc{pr, pr->pr_domain, curlwp, uio, paddr, controlp, mp0, nullptr, 0, flags, 0, 0, 0,
                 (pr->pr_flags & PR_ATOMIC) != 0, false, 0};
    rc.s = splsoftnet();
    solock(so);
    rc.orig_resid = uio->uio_resid;
    const recv_step step = receive_pass(rc, so, flagsp);
    // The leave step means that the buffer lock was never gained or was already given up.
    if (step != recv_step::leave) sbunlock(&so->so_rcv);
    sounlock(so);
    splx(rc.s);
    return rc.error;
}

// ---- Readiness.

bool soreadable(const struct socket* so) {
    // End of data and a pending error count as readable because a read would then return at once.
    // The queue length covers listeners, whose data is waiting connections.
    return static_cast<long>(so->so_rcv.sb_cc) >= so->so_rcv.sb_lowat || (so->so_state & SS_CANTRCVMORE) ||
           so->so_qlen != 0 || so->so_error != 0;
}

// Space alone is not enough for a protocol that needs a connection. A shut write side or an error
// makes the socket writable, since a send would fail at once instead of sleeping.
bool sowritable(const struct socket* so) {
    return (sbspace(&so->so_snd) >= so->so_snd.sb_lowat &&
            ((so->so_state & SS_ISCONNECTED) || (so->so_proto->pr_flags & PR_CONNREQUIRED) == 0)) ||
           (so->so_state & SS_CANTSENDMORE) || so->so_error != 0;
}

namespace {

// Reports only events that were asked for, so a caller polling for POLLIN alone never sees
// POLLRDNORM.
int sodopoll(struct socket* so, int events) REQUIRES(*so->so_lock) {
    int revents = 0;
    if (events & (POLLIN | POLLRDNORM))
        if (soreadable(so)) revents |= events & (POLLIN | POLLRDNORM);
    if (events & (POLLOUT | POLLWRNORM))
        if (sowritable(so)) revents |= events & (POLLOUT | POLLWRNORM);
    if (events & (POLLPRI | POLLRDBAND))
        if (so->so_oobmark != 0 || (so->so_state & SS_RCVATMARK)) revents |= events & (POLLPRI | POLLRDBAND);
    return revents;
}

void filt_sordetach(struct knote* kn) {
    auto* so = static_cast<struct socket*>(static_cast<struct file*>(kn->kn_obj)->f_data);
    solock(so);
    islist<&knote::kn_selnext>(so->so_rcv.sb_sel.sel_klist).remove(kn);
    // SB_KNOTE stands for a non-empty list, so it goes with the last knote. The send side below
    // does the same.
    if (so->so_rcv.sb_sel.sel_klist.slh_first == nullptr) so->so_rcv.sb_flags &= ~SB_KNOTE;
    sounlock(so);
}

void filt_sowdetach(struct knote* kn) {
    auto* so = static_cast<struct socket*>(static_cast<struct file*>(kn->kn_obj)->f_data);
    solock(so);
    islist<&knote::kn_selnext>(so->so_snd.sb_sel.sel_klist).remove(kn);
    if (so->so_snd.sb_sel.sel_klist.slh_first == nullptr) so->so_snd.sb_flags &= ~SB_KNOTE;
    sounlock(so);
}

struct socket* kn_socket(struct knote* kn) {
    return static_cast<struct socket*>(static_cast<struct file*>(kn->kn_obj)->f_data);
}

// The filters' tests, with the socket locked.
int soread_test(struct knote* kn, struct socket* so) REQUIRES(*so->so_lock) {
    kn->kn_kevent.data = static_cast<int64_t>(so->so_rcv.sb_cc);
    int rv;
    if (so->so_state & SS_CANTRCVMORE) {
        // End of data makes the knote active whatever the count says, and fflags carries the
        // socket's error along.
        kn->kn_kevent.flags |= KEV_EOF;
        kn->kn_kevent.fflags = so->so_error;
        rv = 1;
    } else if (so->so_error != 0) {
        rv = 1;
    } else if (kn->kn_sfflags & kNoteLowat) {
        // The knote's own mark replaces the socket's. With 60 bytes queued, a knote asking for 100
        // stays quiet even if sb_lowat is 1.
        rv = kn->kn_kevent.data >= kn->kn_sdata;
    } else {
        rv = kn->kn_kevent.data >= so->so_rcv.sb_lowat;
    }
    return rv;
}

int sowrite_test(struct knote* kn, struct socket* so) REQUIRES(*so->so_lock) {
    kn->kn_kevent.data = sbspace(&so->so_snd);
    int rv;
    if (so->so_state & SS_CANTSENDMORE) {
        kn->kn_kevent.flags |= KEV_EOF;
        kn->kn_kevent.fflags = so->so_error;
        rv = 1;
    } else if (so->so_error != 0) {
        rv = 1;
    } else if ((so->so_state & SS_ISCONNECTED) == 0 && (so->so_proto->pr_flags & PR_CONNREQUIRED)) {
        // Space in the buffer means nothing before the connection exists, so a pending connect is
        // reported only when it completes or fails.
        rv = 0;
    } else if (kn->kn_sfflags & kNoteLowat) {
        rv = kn->kn_kevent.data >= kn->kn_sdata;
    } else {
        rv = kn->kn_kevent.data >= so->so_snd.sb_lowat;
    }
    return rv;
}

int solisten_test(struct knote* kn, struct socket* so) REQUIRES(*so->so_lock) {
    kn->kn_kevent.data = so->so_qlen;
    return kn->kn_kevent.data > 0;
}

// A filter runs its test under the socket lock, which the notifier holds
// already for NOTE_SUBMIT.  Not analysed: the lock is taken on the hint.
template <int (*Test)(struct knote*, struct socket*)>
int filt_so(struct knote* kn, long hint) NO_THREAD_SAFETY_ANALYSIS {
    struct socket* so = kn_socket(kn);
    if (hint != NOTE_SUBMIT) solock(so);
    const int rv = Test(kn, so);
    if (hint != NOTE_SUBMIT) sounlock(so);
    return rv;
}

// There is no attach function because soo_kqfilter links the knote itself. Listeners share the
// read detach, as their knotes sit on the receive buffer's list.
const struct filterops solisten_filtops = {1, nullptr, filt_sordetach, filt_so<solisten_test>};
const struct filterops soread_filtops = {1, nullptr, filt_sordetach, filt_so<soread_test>};
const struct filterops sowrite_filtops = {1, nullptr, filt_sowdetach, filt_so<sowrite_test>};

// The first look, without the lock: a stale "nothing ready" is looked at
// again under it, and a stale "ready" is what a poll racing the change may
// answer anyway.  Not analysed: the buffers are read unlocked.
int sodopoll_unlocked(struct socket* so, int events) NO_THREAD_SAFETY_ANALYSIS { return sodopoll(so, events); }

}  // namespace

int sopoll(struct socket* so, int events) {
    int revents = sodopoll_unlocked(so, events);
    if (revents != 0) return revents;
    solock(so);
    revents = sodopoll(so, events);
    if (revents == 0) {
        if (events & (POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND)) {
            // The thread is recorded under the same lock as the second look, so an event cannot
            // slip in between the two and leave the poll asleep.
            selrecord(curlwp, &so->so_rcv.sb_sel);
            so->so_rcv.sb_flags |= SB_NOTIFY;
        }
        if (events & (POLLOUT | POLLWRNORM)) {
            selrecord(curlwp, &so->so_snd.sb_sel);
            so->so_snd.sb_flags |= SB_NOTIFY;
        }
    }
    sounlock(so);
    return revents;
}

int soo_kqfilter(struct file* fp, struct knote* kn) {
    auto* so = static_cast<struct socket*>(fp->f_data);
    struct sockbuffer* sb;
    solock(so);
    switch (kn->kn_kevent.filter) {
        case EVFILT_READ:
            // Chosen when the knote is registered: a listening socket is judged by its queue of
            // connections, not by bytes.
            kn->kn_fop = (so->so_options & SO_ACCEPTCONN) ? &solisten_filtops : &soread_filtops;
            sb = &so->so_rcv;
            break;
        case EVFILT_WRITE:
            kn->kn_fop = &sowrite_filtops;
            sb = &so->so_snd;
            break;
        default:
            sounlock(so);
            return EINVAL;
    }
    islist<&knote::kn_selnext>(sb->sb_sel.sel_klist).insert_head(kn);
    sb->sb_flags |= SB_KNOTE;
    sounlock(so);
    return 0;
}

// Signals the owner and wakes pollers and knotes. NOTE_SUBMIT tells the filters not to take the
// socket lock, so the caller must already hold it.
void sohasoutofband(struct socket* so) {
    fownsignal(so->so_pgid, SIGURG, POLL_PRI, POLLPRI | POLLRDBAND, so);
    selnotify(&so->so_rcv.sb_sel, POLLPRI | POLLRDBAND, NOTE_SUBMIT);
}

struct mbuf* getsombuf(struct socket* so, int type) {
    (void)so;
    return m_get(MBUF_WAIT, type);
}

int sofamily(const struct socket* so) {
    const struct protosw* pr = so->so_proto;
    if (pr == nullptr || pr->pr_domain == nullptr) return 0;
    return pr->pr_domain->dom_family;
}

// ---- The "sopendfree" thread.

namespace {

void sopendfree_thread(void*) {
    mutex_spin_enter(&so_pendfree_lock);
    for (;;) {
        // Takes the whole list in one step and works through it unlocked. The test is repeated
        // because more mbufs can be queued while the lock is dropped.
        while (so_pendfree != nullptr) {
            struct mbuf* m = so_pendfree;
            so_pendfree = nullptr;
            mutex_spin_exit(&so_pendfree_lock);
            // m is not null here; the loop leaves after the last one, with
            // the lock held.
            for (;;) {
                // Saved now, since the mbuf goes back to the cache before the next one is needed.
                struct mbuf* next = m->m_nextpkt;
                const struct m_ext* ext = m_ext_of(m);
                const vaddr_t va = reinterpret_cast<vaddr_t>(ext->ext_buf);
                const vaddr_t sva = va & ~static_cast<vaddr_t>(PAGE_MASK);
                // Recomputes the page range that sosend_loan lent. Data at offset 0xff0 with a
                // size of 0x20 again gives two 4 KiB pages, which matches the budget charged.
                const vaddr_t eva = (va + ext->ext_size + PAGE_MASK) & ~static_cast<vaddr_t>(PAGE_MASK);
                const int npgs = static_cast<int>((eva - sva) >> PAGE_SHIFT);
                // The mapping goes before the loan ends; otherwise the window would still show
                // pages that the kernel no longer has on loan.
                sokva_remove(sva, eva - sva);
                uvm_unloan(const_cast<struct vm_page**>(ext->ext_pgs), npgs, UVM_LOAN_TOPAGE);
                // m_free has uncounted it already; back to "mbpl".
                m->m_nextpkt = nullptr;
                m->m_flags = 0;
                m->m_type = MT_FREE;
                pool_cache_put(mb_cache, m);
                // The last one's budget goes back under the hold that
                // looks for more work.
                mutex_spin_enter(&so_pendfree_lock);
                sokvafree_locked(sva, eva - sva);
                m = next;
                if (m == nullptr) break;
                mutex_spin_exit(&so_pendfree_lock);
            }
        }
        // Sleeps only after finding the list empty under the same lock, so a signal from
        // soloanfree cannot be missed.
        cv_wait(&pendfree_thread_cv, &so_pendfree_lock);
    }
}

}  // namespace

void soinit1(void) {
    // Must run after soinit, because the thread takes so_pendfree_lock as soon as it starts.
    const int error = kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, sopendfree_thread, nullptr,
                                     &sopendfree_lwp, "sopendfree");
    if (error != 0) panic("soinit1 %d", error);
}

// ---- What FIFO vnodes read of their socket pair.

kmutex_t* solockptr(struct socket* so) { return so->so_lock; }
bool so_cantsendmore(struct socket* so) { return (so->so_state & SS_CANTSENDMORE) != 0; }
bool so_cantrcvmore(struct socket* so) { return (so->so_state & SS_CANTRCVMORE) != 0; }
void so_clear_cantsendmore(struct socket* so) { so->so_state &= ~SS_CANTSENDMORE; }
void so_clear_cantrcvmore(struct socket* so) { so->so_state &= ~SS_CANTRCVMORE; }
long so_rcv_cc(struct socket* so) REQUIRES(*so->so_lock) { return static_cast<long>(so->so_rcv.sb_cc); }
long so_snd_space(struct socket* so) REQUIRES(*so->so_lock) {
    const long space = sbspace(&so->so_snd);
    // The space can be negative when the buffer holds more than its limit; callers get 0 for that.
    return space < 0 ? 0 : space;
}
long so_snd_lowat(struct socket* so) REQUIRES(*so->so_lock) { return so->so_snd.sb_lowat; }

// Takes no lock itself, unlike soo_kqfilter, so the list and the flag rely on the caller's
// locking.
void so_knote_insert(struct socket* so, bool rcv, struct knote* kn) {
    struct sockbuffer* sb = rcv ? &so->so_rcv : &so->so_snd;
    islist<&knote::kn_selnext>(sb->sb_sel.sel_klist).insert_head(kn);
    sb->sb_flags |= SB_KNOTE;
}

bool so_knote_remove(struct socket* so, bool rcv, struct knote* kn) {
    struct sockbuffer* sb = rcv ? &so->so_rcv : &so->so_snd;
    islist<&knote::kn_selnext>(sb->sb_sel.sel_klist).remove(kn);
    // Returns true only when the last knote has left, and then the flag is cleared as well.
    if (sb->sb_sel.sel_klist.slh_first != nullptr) return false;
    sb->sb_flags &= ~SB_KNOTE;
    return true;
}
