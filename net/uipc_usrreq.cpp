// Local-domain sockets (sys/unpcb.h): stream, datagram and
// sequenced-packet sockets named by socket vnodes, connected pairs,
// descriptors and credentials in control messages, peer identities, the
// collector of descriptors only reachable from unreadable messages, and
// the pcblist export.

#include "sys/unpcb.h"

#include <machine/atomic.h>

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/condvar.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/resource.h"
#include "sys/rwlock.h"
#include "sys/socketvar.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uidinfo.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

// The collector's marks on a file's flag word.
#define FILE_GC_MARK 0x00001000u
// FILE_GC_MARK says a file was found reachable in the current pass. FILE_GC_DEFER says a socket
// was found in a message and its own receive buffer still has to be looked into. unp_gc clears
// both on the listed files before it starts marking.
#define FILE_GC_DEFER 0x00002000u

extern "C" {

// Default buffer sizes. unp_attach uses them when either buffer of the new socket still has a
// high-water mark of zero.
u_long unpst_sendspace = 4096;
u_long unpst_recvspace = 4096;
u_long unpdg_sendspace = 2048;
u_long unpdg_recvspace = 4096;
// Divides maxfiles to give the cap on files in flight; see rights_limit.
int unp_rights_ratio = 2;
// Files now held by messages, changed atomically. unp_internalize raises it by a whole message
// before it takes the files; unp_externalize and unp_discard_now lower it file by file. Files
// queued for discard still count.
u_int unp_rights;
// Shared lock of datagram sockets, listeners and connections still being set up. Each socket
// pointing at it holds a reference from mutex_obj_hold.
kmutex_t* uipc_lock;

// Stands in for the address of an unbound socket. The length of 2 covers just the length and
// family bytes, so the path is empty.
const struct sockaddr_un sun_noname = {2, AF_LOCAL, {}};

}  // extern "C"

namespace {

// Offset of the data in a control message; cmsg_len counts it, so it is subtracted before the
// entries are counted.
constexpr int kCmsgHdr = 16;
constexpr int kPcbInfoSize = sizeof(struct unpcb_info);
// The path bytes after the length and family.
constexpr int kPathOffset = offsetof(struct sockaddr_un, sun_path);

uint64_t unp_ino;  // last inode number handed out
kmutex_t unp_ino_lock;
// Number of files carrying FILE_GC_DEFER. unp_mark raises it as it sets the flag, unp_gc lowers it
// as it clears the flag, and marking repeats while it is above zero.
int unp_defer;
struct file* unp_thread_discard;  // under filelist_lock, linked by f_gc_link
kcondvar_t unp_thread_cv;

// ---- Small helpers.

struct proc* curproc_of(struct lwp* l) { return l != nullptr ? l->l_proc : nullptr; }

// The two types whose ends point at each other through unp_conn. A datagram socket's link goes one
// way, with the senders listed on the receiver's unp_refs.
bool connection_type(const struct socket* so) { return so->so_type == SOCK_STREAM || so->so_type == SOCK_SEQPACKET; }

// Snapshot of the pid and effective ids of l. A null thread, process or credential leaves zeros in
// the fields it would have filled.
void record_identity(struct unpcbid* id, struct lwp* l) {
    struct proc* p = curproc_of(l);
    id->unp_pid = p != nullptr ? p->p_pid : 0;
    kauth_cred_t cred = l != nullptr ? l->l_cred : nullptr;
    id->unp_euid = cred != nullptr ? kauth_cred_geteuid(cred) : 0;
    id->unp_egid = cred != nullptr ? kauth_cred_getegid(cred) : 0;
}

u_int rights_limit() {
    // A ratio of zero or less counts as 1, which avoids a division by zero. With maxfiles at 1000
    // and a ratio of 2, up to 500 files may be in flight.
    const int ratio = unp_rights_ratio > 0 ? unp_rights_ratio : 1;
    return static_cast<u_int>(maxfiles / ratio);
}

// Files of a kernel-form rights message.
int rights_count(const struct cmsghdr* cm) {
    // The test comes first because the subtraction is unsigned and would wrap for a short length.
    // With 8-byte pointers, a cmsg_len of 32 gives (32 - 16) / 8 = 2 files.
    if (cm->cmsg_len < static_cast<socklen_t>(kCmsgHdr)) return 0;
    return static_cast<int>((cm->cmsg_len - kCmsgHdr) / sizeof(struct file*));
}
struct file** rights_files(struct cmsghdr* cm) { return reinterpret_cast<struct file**>(CMSG_DATA(cm)); }

// Back-pressure accounting (below).
void unp_uncharge(struct socket* snd_so, struct unpcb* rcv_unp);
void unp_orphan_settle(struct unpcb* unp, u_long held);

// ---- File list bookmarks.

void file_insert_after(struct file* at, struct file* fp) { ilist<&file::f_all_link>::insert_after(at, fp); }
// The entry is reset after removal so that a collector's or a list walk's bookmark can be inserted
// again further on.
void file_remove(struct file* fp) {
    ilist<&file::f_all_link>::remove(fp);
    ilist<&file::f_all_link>::init_entry(fp);
}
// An extra reference that keeps fp while the list lock is down.
bool file_hold(struct file* fp) {
    // Count tested and raised under one hold of f_mutex, so a file whose last reference is gone is
    // not brought back. On false the caller must skip the file; on true it owes a closef.
    mutex_enter(&fp->f_mutex);
    const bool open = fp->f_refs > 0;
    if (open) fp->f_refs++;
    mutex_exit(&fp->f_mutex);
    return open;
}

bool is_local_rights_socket(const struct file* fp) {
    // The file type is tested before the cast, since f_object points at a socket just for
    // FTYPE_SOCKET files.
    if (fp->f_filetype != FTYPE_SOCKET || fp->f_object == nullptr) return false;
    const auto* so = static_cast<const struct socket*>(fp->f_object);
    return so->so_proto != nullptr && so->so_proto->pr_domain == &unixdomain &&
           (so->so_proto->pr_flags & PR_RIGHTS) != 0;
}

// ---- Discarding in-flight files.

void unp_discard_now(struct file* fp) {
    // Gives back one reference held by a message. The in-flight count goes down before closef,
    // because closef may free the file and because f_inflight must not exceed f_refs.
    mutex_enter(&fp->f_mutex);
    KASSERT(fp->f_inflight > 0);
    fp->f_inflight--;
    mutex_exit(&fp->f_mutex);
    atomic_dec_uint(&unp_rights);
    (void)closef(fp);
}

// Queues one message reference for the collector to close; the reference itself passes to the
// queue. A file is linked once however often it is discarded: if two messages carried it, the
// second call just raises f_gc_count to 2, and unp_gc then calls unp_discard_now twice.
void unp_discard_later(struct file* fp) {
    mutex_enter(&filelist_lock);
    if (fp->f_gc_count++ == 0) {
        fp->f_gc_link = unp_thread_discard;
        unp_thread_discard = fp;
    }
    cv_signal(&unp_thread_cv);
    mutex_exit(&filelist_lock);
}

// ---- Locks.

// Tells the analysis that so2's lock is held: so2 (so's connected peer, or
// a connection queued on listener so) shares so's lock, which the caller
// holds as so's, the only name the analysis knows it by.
void shared_lock_held(struct socket* so, struct socket* so2) REQUIRES(*so->so_lock)
    ASSERT_CAPABILITY(*so2->so_lock) NO_THREAD_SAFETY_ANALYSIS {
    (void)so;
    (void)so2;
}

// The receive buffer of so2, which shares so's lock.
struct sockbuffer* shared_rcv(struct socket* so, struct socket* so2) REQUIRES(*so->so_lock) {
    shared_lock_held(so, so2);
    return &so2->so_rcv;
}

// Moves a stream socket from its own lock to uipc_lock (both held on the
// way; the socket's current lock held on return).
// The socket's lock changes name inside: so->so_lock is held throughout.
void unp_resetlock(struct socket* so) REQUIRES(*so->so_lock) NO_THREAD_SAFETY_ANALYSIS {
    kmutex_t* olock = so->so_lock;
    // Already on the shared lock, as after a listen or an earlier connect attempt: nothing to
    // move, and the parked lock stays as it is.
    if (olock == uipc_lock) return;
    struct unpcb* unp = sotounpcb(so);
    KASSERT(unp->unp_streamlock == nullptr);
    // The old lock is parked together with the socket's reference to it, so that unp_setpeerlocks
    // can later give it to the connected pair. unp_free drops it if that never happens.
    unp->unp_streamlock = olock;
    mutex_obj_hold(uipc_lock);
    mutex_enter(uipc_lock);
    // From here other threads that lock the socket go for uipc_lock, which this thread holds, so
    // the old lock can be let go.
    solockreset(so, uipc_lock);
    mutex_exit(olock);
}

// Both ends of a finished connection leave uipc_lock for the initiator's
// parked lock.  The caller holds uipc_lock and the parked lock.
void unp_setpeerlocks(struct socket* so, struct socket* so2) {
    // A socket with so_head set still hangs on a listener and has to share the listener's lock, so
    // the pair stays on uipc_lock for now.
    if (so->so_head != nullptr || so2->so_head != nullptr) return;
    if (so->so_lock != uipc_lock || so2->so_lock != uipc_lock) return;
    struct unpcb* unp = sotounpcb(so);
    kmutex_t* lock = unp->unp_streamlock;
    if (lock == nullptr) return;
    unp->unp_streamlock = nullptr;
    // Two sockets will point at the lock and each needs a reference. One comes from
    // unp_streamlock, cleared above, and this hold adds the second. The two frees at the end drop
    // the references both sockets had to uipc_lock.
    mutex_obj_hold(lock);
    // Earlier stores must be visible before other processors can see the new lock pointer in
    // either socket.
    membar_producer();
    solockreset(so, lock);
    solockreset(so2, lock);
    (void)mutex_obj_free(uipc_lock);
    (void)mutex_obj_free(uipc_lock);
}

// ---- Control blocks.

void unp_free(struct unpcb* unp) {
    // unp_addrlen has to be the allocated size, NUL included, because kmem_free is told the size.
    if (unp->unp_addr != nullptr) kmem_free(unp->unp_addr, static_cast<size_t>(unp->unp_addrlen));
    if (unp->unp_streamlock != nullptr) (void)mutex_obj_free(unp->unp_streamlock);
    kmem_free(unp, sizeof *unp);
}

// A copy of an address plus a NUL, or NULL when the mbuf holds none.
struct sockaddr_un* unp_copyaddr(struct mbuf* nam, int* lenp) {
    // An address too short to reach the path field is refused; unp_bind and unp_connect turn the
    // null into EINVAL.
    if (nam == nullptr || nam->m_len < kPathOffset) return nullptr;
    // The length handed back includes the added NUL and is the size the caller must free with. A
    // 10-byte address takes 11 bytes, with the NUL at index 10.
    const int len = nam->m_len + 1;
    auto* sun = static_cast<struct sockaddr_un*>(kmem_zalloc(static_cast<size_t>(len), KM_SLEEPOK));
    memcpy(sun, mtod(nam, const void*), static_cast<size_t>(nam->m_len));
    reinterpret_cast<char*>(sun)[nam->m_len] = '\0';
    *lenp = len;
    return sun;
}

// The lock is made and taken only when the socket has none yet.
int unp_attach(struct socket* so, int) NO_THREAD_SAFETY_ANALYSIS {
    u_long snd = 0, rcv = 0;
    switch (so->so_type) {
    case SOCK_STREAM:
    case SOCK_SEQPACKET:
        // A stream without a lock starts on one of its own and moves to uipc_lock when it listens
        // or connects.
        if (so->so_lock == nullptr) {
            so->so_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
            mutex_enter(so->so_lock);
        }
        snd = unpst_sendspace;
        rcv = unpst_recvspace;
        break;
    case SOCK_DGRAM:
        // Datagram sockets stay on uipc_lock for life. A message may go from one to another at any
        // time, and with one lock the sender already holds the receiver's.
        if (so->so_lock == nullptr) {
            mutex_obj_hold(uipc_lock);
            so->so_lock = uipc_lock;
            mutex_enter(uipc_lock);
        }
        snd = unpdg_sendspace;
        rcv = unpdg_recvspace;
        break;
    default:
        panic("unp_attach");
    }
    if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
        const int error = soreserve(so, snd, rcv);
        // On failure the socket has no control block, but a lock made above stays set and held.
        if (error != 0) return error;
    }
    auto* unp = static_cast<struct unpcb*>(kmem_zalloc(sizeof(struct unpcb), KM_SLEEPOK));
    getnanotime(&unp->unp_ctime);
    unp->unp_socket = so;
    so->so_pcb = unp;
    return 0;
}

// Breaks unp's link to its peer. For datagrams just this side changes and the peer merely loses an
// entry in unp_refs; for connected types both ends are cut and marked disconnected. Does nothing
// when there is no peer.
void unp_disconnect1(struct unpcb* unp) {
    struct unpcb* unp2 = unp->unp_conn;
    if (unp2 == nullptr) return;
    struct socket* so = unp->unp_socket;
    unp->unp_conn = nullptr;
    if (so->so_type == SOCK_DGRAM) {
        // Walking by the address of each link lets the first entry and a later one be unlinked the
        // same way.
        for (struct unpcb** pp = &unp2->unp_refs; *pp != nullptr; pp = &(*pp)->unp_nextref) {
            if (*pp == unp) {
                *pp = unp->unp_nextref;
                break;
            }
        }
        unp->unp_nextref = nullptr;
        so->so_state &= ~SS_ISCONNECTED;
    } else {
        // Each direction is settled on its own: what unp2's buffer holds was taken from so's send
        // limits, and what unp's buffer holds was taken from the peer's.
        unp_uncharge(so, unp2);
        unp_uncharge(unp2->unp_socket, unp);
        soisdisconnected(so);
        unp2->unp_conn = nullptr;
        soisdisconnected(unp2->unp_socket);
    }
}

// Leaves error for the socket's user and breaks the link. For a datagram sender this also takes it
// off its peer's unp_refs, which is what lets the loop in unp_detach come to an end.
void unp_drop(struct unpcb* unp, int error) {
    struct socket* so = unp->unp_socket;
    so->so_error = static_cast<u_short>(error);
    unp_disconnect1(unp);
}

void unp_detach(struct socket* so) REQUIRES(*so->so_lock) {
    struct unpcb* unp = sotounpcb(so);
    if (unp == nullptr) return;
    if (unp->unp_vnode != nullptr) {
        struct vnode* vp = unp->unp_vnode;
        // The vnode forgets the socket first, under its interlock, so that a connector reading
        // v_socket finds either an attached socket or null.
        mutex_enter(vp->v_interlock);
        vp->v_socket = nullptr;
        mutex_exit(vp->v_interlock);
        unp->unp_vnode = nullptr;
        // The socket lock is dropped around vrele, which may sleep. It also keeps the order used
        // in unp_bind and unp_connect, where the vnode lock is taken before the socket lock.
        sounlock(so);
        vrele(vp);
        solock(so);
    }
    // First the link this socket made, then, for datagrams, the links others made to it; those
    // senders get ECONNRESET.
    unp_disconnect1(unp);
    while (unp->unp_refs != nullptr) unp_drop(unp->unp_refs, ECONNRESET);
    soisdisconnected(so);
    unp_orphan_settle(unp, 0);  // the buffer goes with the socket
    // unp_connect refuses a socket whose so_pcb is null, and the other entry points that test for
    // it return EINVAL.
    so->so_pcb = nullptr;
    // OR with zero reads the counter atomically without changing it. Files in any buffer are
    // counted there, so zero means this buffer holds none and the flush and wake-up can be left
    // out.
    if (atomic_or_uint_nv(&unp_rights, 0) != 0) {
        // Whatever this buffer passes must reach the collector now.
        sorflush(so);
        unp_free(unp);
        mutex_enter(&filelist_lock);
        // Tested under filelist_lock, the lock the collector waits with, so the signal cannot fall
        // between its check and its sleep.
        if (unp_thread_discard != nullptr || unp_rights != 0) cv_signal(&unp_thread_cv);
        mutex_exit(&filelist_lock);
    } else {
        unp_free(unp);
    }
}

int unp_accept(struct socket* so, struct mbuf* nam) REQUIRES(*so->so_lock) {
    struct unpcb* unp = sotounpcb(so);
    if (unp == nullptr) return EINVAL;
    // The answer when the peer has already gone or never bound an address.
    const struct sockaddr_un* sun = &sun_noname;
    if (unp->unp_conn != nullptr) {
        struct unpcb* unp2 = unp->unp_conn;
        struct socket* so2 = unp2->unp_socket;
        // The connector was left in the connecting state because one end had LOCAL_CONNWAIT set;
        // the accept is what completes its connect.
        if (so2->so_state & SS_ISCONNECTING) {
            shared_lock_held(so, so2);
            soisconnected(so2);
        }
        if (unp2->unp_streamlock != nullptr && so->so_head == nullptr) {
            kmutex_t* lock = unp2->unp_streamlock;
            mutex_enter(lock);
            unp_setpeerlocks(so2, so);
            mutex_exit(lock);
        }
        if (unp2->unp_addr != nullptr) sun = unp2->unp_addr;
    }
    if (nam != nullptr) {
        // An address longer than a plain mbuf is cut to MLEN.
        const int len = sun->sun_len < MLEN ? sun->sun_len : MLEN;
        memcpy(mtod(nam, void*), sun, static_cast<size_t>(len));
        nam->m_len = len;
    }
    return 0;
}

int unp_bind(struct socket* so, struct mbuf* nam, struct lwp* l) REQUIRES(*so->so_lock) {
    struct unpcb* unp = sotounpcb(so);
    // A socket is bound once; a second address is refused while the first vnode is attached.
    if (unp->unp_vnode != nullptr) return EINVAL;
    if (unp->unp_flags & UNP_BUSY) return EALREADY;
    int addrlen = 0;
    struct sockaddr_un* sun = unp_copyaddr(nam, &addrlen);
    if (sun == nullptr) return EINVAL;
    // The socket lock is dropped for the path lookup and file creation. UNP_BUSY makes a second
    // bind or a connect on this socket fail with EALREADY meanwhile.
    unp->unp_flags |= UNP_BUSY;
    sounlock(so);

    int error = 0;
    struct namei_request req = {};
    req.pathbuf = pathbuf_create(sun->sun_path);
    if (req.pathbuf == nullptr) {
        error = ENOMEM;
        goto bad;
    }
    // The parent directory comes back locked, ready for VOP_CREATE. Each way out below has to
    // release it with vput.
    req.comp.op = NL_OP_CREATE;
    req.comp.flags = NL_FOLLOW | NL_LOCK_PARENT | NL_TRY_EMULROOT;
    req.comp.cred = l->l_cred;
    error = namei(&req);
    if (error != 0) {
        pathbuf_destroy(req.pathbuf);
        goto bad;
    }
    {
        struct vnode* dvp = req.parent_vp;
        // The name exists already, whatever kind of file it is. The pending create is called off;
        // the existing vnode was not locked by the lookup, so it gets vrele rather than vput.
        if (req.result_vp != nullptr) {
            (void)VOP_ABORTOP(dvp, &req.comp);
            vput(dvp);
            vrele(req.result_vp);
            pathbuf_destroy(req.pathbuf);
            error = EADDRINUSE;
            goto bad;
        }
        struct vattr va;
        vattr_null(&va);
        va.va_type = VSOCK;
        struct proc* p = curproc_of(l);
        // Without a process or directory information the mask is 022, which gives the node mode
        // 0777 & ~022 = 0755.
        const mode_t cmask = p != nullptr && p->p_cwdi != nullptr ? p->p_cwdi->file_mask : 022;
        va.va_mode = static_cast<mode_t>(0777 & ~cmask);
        struct vnode* vp = nullptr;
        error = VOP_CREATE(dvp, &vp, &req.comp, &va);
        if (error != 0) {
            vput(dvp);
            pathbuf_destroy(req.pathbuf);
            goto bad;
        }
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        // The vnode lock is taken before the socket lock, as in unp_connect. The vnode and the
        // control block are then tied to each other with both locks held.
        solock(so);
        vp->v_socket = so;
        unp->unp_vnode = vp;
        // The address copy now belongs to the control block and unp_free releases it; the other
        // paths free it at bad.
        unp->unp_addr = sun;
        unp->unp_addrlen = addrlen;
        // Until a connection is made, unp_connid holds the identity of whoever bound the socket.
        // UNP_EIDSBIND marks it as such, and unp_connect1 passes it to the connector.
        record_identity(&unp->unp_connid, l);
        unp->unp_flags |= UNP_EIDSBIND;
        unp->unp_flags &= ~UNP_BUSY;
        (void)VOP_UNLOCK(vp);
        vput(dvp);
        pathbuf_destroy(req.pathbuf);
        return 0;
    }

bad:
    // Reached with the socket unlocked. The caller gave it in locked and expects it back so, with
    // UNP_BUSY cleared for another try.
    kmem_free(sun, static_cast<size_t>(addrlen));
    solock(so);
    unp->unp_flags &= ~UNP_BUSY;
    return error;
}

int unp_listen(struct socket* so, struct lwp*) REQUIRES(*so->so_lock) {
    struct unpcb* unp = sotounpcb(so);
    // Puts the listener on uipc_lock, where unp_connect looks for it: a stream target that is on
    // another lock is refused. The move happens even when the check below fails for an unbound
    // socket.
    unp_resetlock(so);
    if (unp->unp_vnode == nullptr) return EINVAL;
    return 0;
}

int unp_connect1(struct socket* so, struct socket* so2, struct lwp* l) REQUIRES(*so->so_lock) {
    if (so2->so_type != so->so_type) return EPROTOTYPE;
    struct unpcb* unp = sotounpcb(so);
    struct unpcb* unp2 = sotounpcb(so2);
    // Sets the forward link alone. For connected types the caller must set unp2's unp_conn and the
    // socket states afterwards, as unp_connect and unp_connect2 do.
    unp->unp_conn = unp2;
    if (connection_type(so)) {
        // The listener's bind-time identity goes to the connector before
        // the new end records the connector's.
        if (unp2->unp_flags & UNP_EIDSBIND) {
            unp->unp_connid = unp2->unp_connid;
            unp->unp_flags |= UNP_EIDSVALID;
        }
        // From now on the accepting end's unp_connid names the connector, so LOCAL_PEEREID gives
        // each side the other's identity.
        record_identity(&unp2->unp_connid, l);
        unp2->unp_flags |= UNP_EIDSVALID;
    } else {
        // Pushes the sender on the receiver's list of referrers, so that unp_detach of the
        // receiver can find it and drop it.
        unp->unp_nextref = unp2->unp_refs;
        unp2->unp_refs = unp;
        soisconnected(so);
    }
    return 0;
}

// The socket's lock moves to uipc_lock and then to the pair's own lock,
// and the one left is released by its name, not the socket's.
int unp_connect(struct socket* so, struct mbuf* nam, struct lwp* l) REQUIRES(*so->so_lock) NO_THREAD_SAFETY_ANALYSIS {
    struct unpcb* unp = sotounpcb(so);
    if (unp->unp_flags & UNP_BUSY) return EALREADY;
    int addrlen = 0;
    struct sockaddr_un* sun = unp_copyaddr(nam, &addrlen);
    if (sun == nullptr) return EINVAL;
    // A stream must be on the listener's lock before the two can be joined. Datagram sockets are
    // there from the start.
    if (connection_type(so)) unp_resetlock(so);
    // Guards the control block while the socket is unlocked for the lookup; cleared at out, after
    // the last use.
    unp->unp_flags |= UNP_BUSY;
    sounlock(so);

    int error = 0;
    struct vnode* vp = nullptr;
    struct namei_request req = {};
    req.pathbuf = pathbuf_create(sun->sun_path);
    if (req.pathbuf == nullptr) {
        error = ENOMEM;
        // The code at out, and the caller after it, expect the socket lock held, so each failure
        // before the common solock takes it again first.
        solock(so);
        goto out;
    }
    req.comp.op = NL_OP_LOOKUP;
    // The vnode comes back locked and referenced, and the vput at out gives up both.
    req.comp.flags = NL_FOLLOW | NL_LOCK_LEAF | NL_TRY_EMULROOT;
    req.comp.cred = l->l_cred;
    error = namei(&req);
    pathbuf_destroy(req.pathbuf);
    if (error != 0) {
        solock(so);
        goto out;
    }
    vp = req.result_vp;
    // Connecting needs a socket node and write permission on it.
    if (vp->v_type != VSOCK)
        error = ENOTSOCK;
    else
        error = VOP_ACCESS(vp, VWRITE, l->l_cred);
    solock(so);
    if (error != 0) goto out;
    {
        // A listener and a datagram socket live on uipc_lock, which the
        // connector holds now; a socket on another lock is neither.
        mutex_enter(vp->v_interlock);
        // The interlock keeps unp_detach from clearing v_socket between the test for null and the
        // reads of the lock and type. They are copied out here and judged after it is released.
        struct socket* so2 = vp->v_socket;
        kmutex_t* lock2 = so2 != nullptr ? so2->so_lock : nullptr;
        const short type2 = so2 != nullptr ? so2->so_type : 0;
        mutex_exit(vp->v_interlock);
        if (so2 == nullptr) {
            error = ECONNREFUSED;
            goto out;
        }
        if (type2 != so->so_type) {
            error = EPROTOTYPE;
            goto out;
        }
        // A stream that was bound but has not called listen is still on its own lock and ends
        // here. Passing this test means so's lock covers so2 as well.
        if (lock2 != so->so_lock) {
            error = ECONNREFUSED;
            goto out;
        }
        if (so2->so_pcb == nullptr) {
            error = ECONNREFUSED;
            goto out;
        }
        if (so->so_proto->pr_flags & PR_CONNREQUIRED) {
            struct socket* so3;
            // Refused when the target does not accept connections or sonewconn yields no socket.
            // The new socket so3, not the listener, becomes the peer.
            if ((so2->so_options & SO_ACCEPTCONN) == 0 || (so3 = sonewconn(so2, false)) == nullptr) {
                error = ECONNREFUSED;
                goto out;
            }
            struct unpcb* unp2 = sotounpcb(so2);
            struct unpcb* unp3 = sotounpcb(so3);
            // The accepting end gets its own copy of the listener's address, because each control
            // block frees its address in unp_free.
            if (unp2->unp_addr != nullptr) {
                unp3->unp_addr = static_cast<struct sockaddr_un*>(
                    kmem_alloc(static_cast<size_t>(unp2->unp_addrlen), KM_SLEEPOK));
                memcpy(unp3->unp_addr, unp2->unp_addr, static_cast<size_t>(unp2->unp_addrlen));
                unp3->unp_addrlen = unp2->unp_addrlen;
            }
            // The new end takes over the listener's options and UNP_EIDSBIND with the identity
            // below, so that unp_connect1 finds the binder's identity there. UNP_BUSY belongs to
            // an operation on the listener and is left out.
            unp3->unp_flags = unp2->unp_flags & ~UNP_BUSY;
            unp3->unp_connid = unp2->unp_connid;
            so2 = so3;
        }
        error = unp_connect1(so, so2, l);
        if (error != 0) goto out;
        if (connection_type(so)) {
            struct unpcb* unp2 = sotounpcb(so2);
            unp2->unp_conn = unp;
            // With LOCAL_CONNWAIT on either end the connector stays in the connecting state until
            // unp_accept runs; otherwise its connect is complete before anyone accepts.
            if ((unp->unp_flags | unp2->unp_flags) & UNP_CONNWAIT)
                soisconnecting(so);
            else
                soisconnected(so);
            soisconnected(so2);
            // The pair leaves uipc_lock here if neither end is queued on a listener and the
            // connector has a parked lock to share.
            if (so->so_head == nullptr && so2->so_head == nullptr && unp->unp_streamlock != nullptr) {
                kmutex_t* lock = unp->unp_streamlock;
                mutex_enter(lock);
                unp_setpeerlocks(so, so2);
                mutex_exit(uipc_lock);  // the caller keeps the socket's new lock
            }
        }
    }
// Reached with the socket locked. After a lock change above it is the pair's lock that is held,
// under the same so->so_lock name.
out:
    if (vp != nullptr) vput(vp);
    kmem_free(sun, static_cast<size_t>(addrlen));
    unp->unp_flags &= ~UNP_BUSY;
    return error;
}

}  // namespace

// Joins two sockets directly, without a listener or a path. Both must already share so's lock. For
// datagrams one call links one direction, from so to so2.
int unp_connect2(struct socket* so, struct socket* so2) REQUIRES(*so->so_lock) {
    const int error = unp_connect1(so, so2, curlwp);
    if (error != 0) return error;
    if (connection_type(so)) {
        struct unpcb* unp = sotounpcb(so);
        struct unpcb* unp2 = sotounpcb(so2);
        unp2->unp_conn = unp;
        // unp_connect1 has just stored the current thread's identity in unp2; copying it back
        // makes both ends report the same creator.
        unp->unp_connid = unp2->unp_connid;
        unp->unp_flags |= UNP_EIDSVALID;
        soisconnected(so);
        shared_lock_held(so, so2);
        soisconnected(so2);
    }
    return 0;
}

namespace {

int unp_disconnect(struct socket* so) {
    unp_disconnect1(sotounpcb(so));
    return 0;
}

int unp_shutdown(struct socket* so) {
    struct unpcb* unp = sotounpcb(so);
    socantsendmore(so);
    // The end of sending on one side is the end of receiving on the other. Bytes already queued at
    // the peer stay readable.
    if (connection_type(so) && unp->unp_conn != nullptr) socantrcvmore(unp->unp_conn->unp_socket);
    return 0;
}

int unp_abort(struct socket* so) REQUIRES(*so->so_lock) {
    // The error is set and the link cut first, so unp_detach finds no peer left to disconnect.
    unp_drop(sotounpcb(so), ECONNABORTED);
    unp_detach(so);
    return 0;
}

int unp_ioctl(struct socket*, u_long, void*, struct ifnet*) { return EOPNOTSUPP; }

int unp_stat(struct socket* so, struct stat* st) REQUIRES(*so->so_lock) {
    struct unpcb* unp = sotounpcb(so);
    if (unp == nullptr) return EINVAL;
    // The caller cleared the record and set the file type.
    u_long blksize = so->so_snd.sb_hiwat;
    // The send limit was lowered by what the peer holds, so adding that back gives the reserved
    // size: of 4096 reserved with 1000 queued, 3096 + 1000 = 4096.
    if (connection_type(so) && unp->unp_conn != nullptr) blksize += shared_rcv(so, unp->unp_conn->unp_socket)->sb_cc;
    st->st_blksize = static_cast<uint32_t>(blksize);
    st->st_dev = ~static_cast<uint64_t>(0);
    // The inode number is given out at the first stat and kept from then on.
    if (unp->unp_ino == 0) {
        // Sockets on different locks draw from the same counter, so it needs a lock of its own.
        mutex_enter(&unp_ino_lock);
        // Zero means no number yet, so the counter steps over it when it wraps.
        if (++unp_ino == 0) ++unp_ino;
        unp->unp_ino = unp_ino;
        mutex_exit(&unp_ino_lock);
    }
    st->st_atimespec = st->st_mtimespec = st->st_ctimespec = unp->unp_ctime;
    st->st_ino = unp->unp_ino;
    return 0;
}

// Puts unp's (or its peer's) address into nam; the lock is dropped to get
// room for an address longer than a plain mbuf, so it is chosen again.
void unp_setaddr(struct socket* so, struct mbuf* nam, bool peer) REQUIRES(*so->so_lock) {
    for (;;) {
        struct unpcb* unp = sotounpcb(so);
        const struct sockaddr_un* sun = nullptr;
        if (peer) {
            // Null is left for a peer that is gone or unbound, and becomes the nameless address
            // below.
            if (unp->unp_conn != nullptr) sun = unp->unp_conn->unp_addr;
        } else {
            sun = unp->unp_addr;
        }
        if (sun == nullptr) sun = &sun_noname;
        const int len = sun->sun_len;
        if (len > MLEN && (nam->m_flags & M_EXT) == 0) {
            sounlock(so);
            m_clget(nam, MBUF_WAIT);
            solock(so);
            // No cluster could be had: the caller gets an empty address rather than an error.
            if ((nam->m_flags & M_EXT) == 0) {
                nam->m_len = 0;
                return;
            }
            // The peer may have disconnected while the lock was down, so the earlier pointer
            // cannot be used. M_EXT is now set, which means the loop does not come back here.
            continue;
        }
        const int room = (nam->m_flags & M_EXT) ? MCLBYTES : MLEN;
        nam->m_len = len < room ? len : room;
        memcpy(mtod(nam, void*), sun, static_cast<size_t>(nam->m_len));
        return;
    }
}

int unp_peeraddr(struct socket* so, struct mbuf* nam) REQUIRES(*so->so_lock) {
    unp_setaddr(so, nam, true);
    return 0;
}
int unp_sockaddr(struct socket* so, struct mbuf* nam) REQUIRES(*so->so_lock) {
    unp_setaddr(so, nam, false);
    return 0;
}

// Back-pressure between the ends of a stream.  The sender's limits shrink
// by what its peer's receive buffer holds (up to the limits themselves);
// the receiver's control block remembers how much was taken, so that
// limit + taken is always the sender's reserved size.  The sender's user
// stays charged for that reserved size, queued bytes included: what a
// user has queued counts against its socket-buffer limit until it is
// read, and when the sender leaves first, the receiver keeps the user
// charged for the bytes still queued (unp_orphan).

// The sender's limit shrinks by what the receiver holds beyond what was
// charged already, never below zero; what was charged is remembered so
// that giving it back restores the limit exactly.
u_long recharge(u_long limit, int* charged, u_long held) {
    // Undoes the previous charge to get the full limit. With limit 3096 and 1000 charged the base
    // is 4096; held 1500 then gives charged 1500 and a new limit of 2596, while held 5000 gives
    // charged 4096 and a limit of 0.
    const u_long base = limit + static_cast<u_long>(*charged);
    const u_long target = held < base ? held : base;
    *charged = static_cast<int>(target);
    return base - target;
}

// The two ends' buffers are under the pair's one lock, held by the caller
// under either end's name.
void unp_charge(struct socket* snd_so, struct unpcb* rcv_unp) NO_THREAD_SAFETY_ANALYSIS {
    // Works from the buffer's present contents, not from a change in them, so the same call serves
    // after a send, after a read and after a resize. Mbuf space and bytes are tracked apart.
    struct sockbuffer* rcv = &rcv_unp->unp_socket->so_rcv;
    struct sockbuffer* snd = &snd_so->so_snd;
    snd->sb_mbmax = recharge(snd->sb_mbmax, &rcv_unp->unp_mbcnt, rcv->sb_mbcnt);
    snd->sb_hiwat = recharge(snd->sb_hiwat, &rcv_unp->unp_cc, rcv->sb_cc);
}

void charge_user(struct uidinfo* uip, u_long bytes, bool add) {
    if (uip == nullptr || bytes == 0) return;
    // chgsbsize moves the user's total by the difference between the mark and the new size. The
    // local mark makes that difference exactly bytes, up or down, and touches no buffer's own
    // mark. The infinite limit keeps the change from being refused.
    u_long mark = add ? 0 : bytes;
    (void)chgsbsize(uip, &mark, add ? bytes : 0, RLIM_INFINITY);
}

// An orphaned charge follows the bytes still held: what was read (or
// flushed, held 0) goes off the user.
void unp_orphan_settle(struct unpcb* unp, u_long held) {
    if (unp->unp_orphan == nullptr) return;
    const u_long cc = static_cast<u_long>(unp->unp_cc);
    // The charge can fall but not rise. With 1000 charged and 300 still held, 700 go off the user
    // and 300 stay; once nothing is held the rest goes and the user pointer is cleared.
    const u_long keep = held < cc ? held : cc;
    charge_user(unp->unp_orphan, cc - keep, false);
    unp->unp_cc = static_cast<int>(keep);
    if (keep == 0) unp->unp_orphan = nullptr;
}

// The sender's limits come back whole as the connection ends; its user
// stays charged for the bytes the receiver still holds, through the
// receiver, while the sender's own reservation goes with its socket.
// As unp_charge: one lock for both ends, held under either end's name.
void unp_uncharge(struct socket* snd_so, struct unpcb* rcv_unp) NO_THREAD_SAFETY_ANALYSIS {
    struct sockbuffer* snd = &snd_so->so_snd;
    snd->sb_mbmax += static_cast<u_long>(rcv_unp->unp_mbcnt);
    rcv_unp->unp_mbcnt = 0;
    // Saved before the field is cleared, because unp_cc is used again below, now counting the
    // bytes charged to the departed sender's user.
    const u_long cc = static_cast<u_long>(rcv_unp->unp_cc);
    snd->sb_hiwat += cc;
    rcv_unp->unp_cc = 0;
    if (cc == 0 || snd_so->so_uidinfo == nullptr) return;
    // Restoring sb_hiwat made the sender's reservation whole, and its release will take all of
    // that off the user. This second charge is what remains for the queued bytes.
    charge_user(snd_so->so_uidinfo, cc, true);
    rcv_unp->unp_orphan = snd_so->so_uidinfo;
    rcv_unp->unp_cc = static_cast<int>(cc);
    // Bytes read since the last charge come off straight away, and an empty buffer leaves no
    // orphaned charge behind.
    unp_orphan_settle(rcv_unp, rcv_unp->unp_socket->so_rcv.sb_cc);
}

int unp_rcvd(struct socket* so, int, struct lwp*) REQUIRES(*so->so_lock) {
    struct unpcb* unp = sotounpcb(so);
    if (!connection_type(so)) return 0;
    // The sender has gone, so there are no limits to raise; the read just reduces what its user is
    // still charged for.
    if (unp->unp_conn == nullptr) {
        unp_orphan_settle(unp, so->so_rcv.sb_cc);
        return 0;
    }
    struct socket* so2 = unp->unp_conn->unp_socket;
    // Reading made room, so the sender's limits grow again before its waiting writers are woken to
    // test them.
    unp_charge(so2, unp);
    sowwakeup(so2);
    return 0;
}

int unp_recvoob(struct socket*, struct mbuf*, int) { return EOPNOTSUPP; }

// Appends a credentials message of the calling thread to control.
struct mbuf* unp_addsockcred(struct lwp* l, struct mbuf* control) {
    kauth_cred_t cred = l != nullptr ? l->l_cred : nullptr;
    u_int ngroups = cred != nullptr ? kauth_cred_ngroups(cred) : 0;
    // The group list is cut at KAUTH_NGROUPS, which bounds the size of the message.
    if (ngroups > KAUTH_NGROUPS) ngroups = KAUTH_NGROUPS;
    void* p = nullptr;
    // Does not wait for memory: callers hold the socket lock. If none is to be had, the data goes
    // out without credentials.
    struct mbuf* m = sbcreatecontrol1(&p, static_cast<int>(SOCKCREDSIZE(ngroups)), SCM_CREDS, SOL_SOCKET,
                                      MBUF_NOWAIT);
    if (m == nullptr) return control;
    auto* sc = static_cast<struct unp_creds*>(p);
    // Clears padding and, when there is no credential, the ids as well, since the whole block is
    // delivered to the reader.
    memset(sc, 0, SOCKCREDSIZE(ngroups));
    if (cred != nullptr) {
        sc->sc_uid = kauth_cred_getuid(cred);
        sc->sc_euid = kauth_cred_geteuid(cred);
        sc->sc_gid = kauth_cred_getgid(cred);
        sc->sc_egid = kauth_cred_getegid(cred);
        for (u_int i = 0; i < ngroups; i++) sc->sc_groups[i] = kauth_cred_group(cred, i);
    }
    sc->sc_ngroups = static_cast<int>(ngroups);
    if (control == nullptr) return m;
    struct mbuf* n = control;
    while (n->m_next != nullptr) n = n->m_next;
    n->m_next = m;
    return control;
}

// Replaces the descriptor numbers of a rights message by held files.
int unp_internalize(struct mbuf** controlp, struct lwp* l) {
    struct mbuf* control = *controlp;
    auto* cm = mtod(control, struct cmsghdr*);
    // Accepts one rights message in one mbuf and nothing else; the length must cover the header
    // and stay inside the mbuf.
    if (control->m_next != nullptr || control->m_len < kCmsgHdr || cm->cmsg_level != SOL_SOCKET ||
        cm->cmsg_type != SCM_RIGHTS || cm->cmsg_len < static_cast<socklen_t>(kCmsgHdr) ||
        cm->cmsg_len > static_cast<socklen_t>(control->m_len))
        return EINVAL;
    // User form: ints after the header, so a cmsg_len of 24 means (24 - 16) / 4 = 2 descriptors.
    const int n = static_cast<int>((cm->cmsg_len - kCmsgHdr) / sizeof(int));
    const auto* fds = reinterpret_cast<const int*>(CMSG_DATA(cm));

    const u_int limit = rights_limit();
    // The room is claimed first and tested afterwards, so that two senders cannot both see space
    // for the same last files. Adding -n as unsigned wraps round and takes the claim back.
    const u_int now = atomic_add_uint_nv(&unp_rights, static_cast<u_int>(n));
    if (now > limit) {
        atomic_add_uint(&unp_rights, static_cast<u_int>(-n));
        return EAGAIN;
    }
    // The sum equals n just when the counter stood at zero before.
    if (n > 0 && now == static_cast<u_int>(n)) {
        // The collector sleeps without a time-out while nothing is in
        // flight: from now on it must look once a second.
        mutex_enter(&filelist_lock);
        cv_signal(&unp_thread_cv);
        mutex_exit(&filelist_lock);
    }
    void* data = nullptr;
    struct mbuf* newcontrol = nullptr;
    if (n > 0) {
        // A new mbuf is needed because file pointers take more room than the descriptor numbers
        // they replace.
        newcontrol = sbcreatecontrol1(&data, n * static_cast<int>(sizeof(struct file*)), SCM_RIGHTS, SOL_SOCKET,
                                      MBUF_WAIT);
        if (newcontrol == nullptr) {
            atomic_add_uint(&unp_rights, static_cast<u_int>(-n));
            return ENOBUFS;
        }
    } else {
        // A rights message without descriptors is passed on as it is.
        return 0;
    }
    auto** files = static_cast<struct file**>(data);
    (void)l;
    int error = 0;
    int i = 0;
    for (; i < n; i++) {
        const int fd = fds[i];
        struct file* fp = fd < 0 ? nullptr : fd_getfile(static_cast<unsigned>(fd));
        if (fp == nullptr) {
            error = EBADF;
            break;
        }
        // Kernel event queues cannot be passed to another process.
        if (fp->f_filetype == FTYPE_KQUEUE) {
            fd_putfile(static_cast<unsigned>(fd));
            error = EBADF;
            break;
        }
        // The message's reference is taken before fd_putfile gives up the lookup's, so the file
        // cannot go away in between. Both counts rise under one hold of f_mutex, because the
        // collector compares them to see whether messages hold the only references.
        mutex_enter(&fp->f_mutex);
        fp->f_refs++;
        fp->f_inflight++;
        mutex_exit(&fp->f_mutex);
        fd_putfile(static_cast<unsigned>(fd));
        files[i] = fp;
    }
    if (error != 0) {
        // Entry i failed and holds nothing, so the undo starts at i - 1.
        while (i-- > 0) {
            struct file* fp = files[i];
            mutex_enter(&fp->f_mutex);
            fp->f_inflight--;
            mutex_exit(&fp->f_mutex);
            (void)closef(fp);
        }
        // The whole claim of n goes back, including the part for descriptors not yet reached.
        atomic_add_uint(&unp_rights, static_cast<u_int>(-n));
        m_freem(newcontrol);
        return error;
    }
    // The user's form is freed on success alone; on an error it stays with the caller, which frees
    // it.
    m_freem(control);
    *controlp = newcontrol;
    return 0;
}

int unp_send(struct socket* so, struct mbuf* m, struct mbuf* nam, struct mbuf* control, struct lwp* l)
    REQUIRES(*so->so_lock) {
    struct unpcb* unp = sotounpcb(so);
    int error = 0;
    if (l == nullptr) l = curlwp;
    if (control != nullptr) {
        // The descriptors are turned into files with the socket unlocked, since that may sleep for
        // an mbuf.
        sounlock(so);
        error = unp_internalize(&control, l);
        solock(so);
        if (error != 0) {
            // Still descriptor numbers: nothing to dispose.
            m_freem(control);
            m_freem(m);
            return error;
        }
    }

    switch (so->so_type) {
    case SOCK_DGRAM: {
        bool temporary = false;
        if (nam != nullptr) {
            if (so->so_state & SS_ISCONNECTED) {
                error = EISCONN;
                break;
            }
            // A named destination is connected to for this one message, with the same path lookup
            // and permission check as a lasting connect, and disconnected again below.
            error = unp_connect(so, nam, l);
            if (error != 0) break;
            temporary = true;
        } else if ((so->so_state & SS_ISCONNECTED) == 0) {
            error = ENOTCONN;
            break;
        }
        struct unpcb* unp2 = sotounpcb(so)->unp_conn;
        if (unp2 == nullptr) {
            error = ECONNREFUSED;
        } else {
            struct socket* so2 = unp2->unp_socket;
            // A datagram receiver gets credentials with each message while the option is set. On a
            // connection, below, the flag is cleared after the first one.
            if (unp2->unp_flags & UNP_WANTCRED) control = unp_addsockcred(l, control);
            const struct sockaddr* from = reinterpret_cast<const struct sockaddr*>(
                unp->unp_addr != nullptr ? unp->unp_addr : &sun_noname);
            if (sbappendaddr(shared_rcv(so, so2), from, m, control) != 0) {
                // On success the receive buffer owns both chains. The pointers are cleared so the
                // common tail does not free them; on failure they stay set and the tail disposes
                // of them.
                m = nullptr;
                control = nullptr;
                sorwakeup(so2);
            } else {
                shared_rcv(so, so2)->sb_overflowed++;
                error = ENOBUFS;
            }
        }
        if (temporary) unp_disconnect1(sotounpcb(so));
        break;
    }
    case SOCK_STREAM:
    case SOCK_SEQPACKET: {
        struct unpcb* unp2 = unp->unp_conn;
        if (unp2 == nullptr) {
            error = ENOTCONN;
            break;
        }
        struct socket* so2 = unp2->unp_socket;
        if (unp2->unp_flags & UNP_WANTCRED) {
            unp2->unp_flags &= ~UNP_WANTCRED;
            control = unp_addsockcred(l, control);
        }
        if (control != nullptr) {
            if (sbappendcontrol(shared_rcv(so, so2), m, control) != 0) {
                control = nullptr;
                m = nullptr;
            } else {
                error = ENOBUFS;
            }
        } else if (so->so_type == SOCK_SEQPACKET) {
            sbappendrecord(shared_rcv(so, so2), m);
            m = nullptr;
        } else {
            sbappend(shared_rcv(so, so2), m);
            m = nullptr;
        }
        // Charged after the append, so that the sender's limits already reflect this message when
        // it next tests for room.
        unp_charge(so, unp2);
        sorwakeup(so2);
        break;
    }
    default:
        panic("unp_send");
    }

    if (control != nullptr) {
        // Files of a message that went nowhere go back at once.
        sounlock(so);
        // Queues the files for the collector and clears their slots, leaving m_freem nothing but
        // plain memory to free.
        unp_dispose(control);
        solock(so);
        m_freem(control);
    }
    m_freem(m);
    return error;
}

int unp_sendoob(struct socket* so, struct mbuf* m, struct mbuf* control) {
    (void)so;
    m_freem(m);
    if (control != nullptr) {
        unp_dispose(control);
        m_freem(control);
    }
    return EOPNOTSUPP;
}

int unp_usrreq(struct socket* so, int, struct mbuf*, struct mbuf*, struct mbuf*, struct lwp*) {
    if (sotounpcb(so) == nullptr) return EINVAL;
    return EOPNOTSUPP;
}

// ---- The collector.

// Flags fp reachable; a socket is deferred so that a later pass looks
// into its buffer.
void unp_mark(struct file* fp) {
    if (fp == nullptr) return;
    mutex_enter(&fp->f_mutex);
    // A file with either flag has been seen already. Stopping here keeps sockets that carry each
    // other from being deferred for ever.
    if ((fp->f_openflags & (FILE_GC_MARK | FILE_GC_DEFER)) == 0) {
        if (fp->f_filetype == FTYPE_SOCKET) {
            atomic_or_32(&fp->f_openflags, FILE_GC_DEFER);
            unp_defer++;
        } else {
            atomic_or_32(&fp->f_openflags, FILE_GC_MARK);
        }
    }
    mutex_exit(&fp->f_mutex);
}

// Applies op to every file referenced from the rights messages of a chain
// of records.
template <class Op>
void unp_scan(struct mbuf* m0, Op op) {
    // Records are linked by m_nextpkt and the mbufs of one record by m_next. op gets the file and
    // also the address of its slot, so that unp_dispose can clear it.
    for (struct mbuf* rec = m0; rec != nullptr; rec = rec->m_nextpkt) {
        for (struct mbuf* m = rec; m != nullptr; m = m->m_next) {
            if (m->m_type != MT_CONTROL || m->m_len < kCmsgHdr) continue;
            int off = 0;
            // One mbuf may hold several control messages, one after another.
            while (off + kCmsgHdr <= m->m_len) {
                auto* cm = reinterpret_cast<struct cmsghdr*>(mtod(m, char*) + off);
                // A length that is too small or runs past the mbuf ends the scan of that mbuf. The
                // lower bound also makes sure that off moves forward.
                if (cm->cmsg_len < static_cast<socklen_t>(12) ||
                    static_cast<int>(cm->cmsg_len) > m->m_len - off)
                    break;
                if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
                    struct file** files = rights_files(cm);
                    const int n = rights_count(cm);
                    for (int i = 0; i < n; i++) op(files[i], &files[i]);
                }
                off += static_cast<int>(__CMSG_ALIGN(cm->cmsg_len));
            }
        }
    }
}

// Marks what a socket's receive buffers (and a listener's queued
// connections') carry.  Called without the list lock.
void unp_mark_socket(struct socket* so) {
    solock(so);
    unp_scan(so->so_rcv.sb_mb, [](struct file* fp, struct file**) { unp_mark(fp); });
    // Connections waiting to be accepted have no file of their own, so the walk over the file list
    // cannot reach their buffers except through the listener.
    if (so->so_options & SO_ACCEPTCONN) {
        for (struct socket* q = so->so_q0.tqh_first; q != nullptr; q = q->so_qe.tqe_next)
            unp_scan(shared_rcv(so, q)->sb_mb, [](struct file* fp, struct file**) { unp_mark(fp); });
        for (struct socket* q = so->so_q.tqh_first; q != nullptr; q = q->so_qe.tqe_next)
            unp_scan(shared_rcv(so, q)->sb_mb, [](struct file* fp, struct file**) { unp_mark(fp); });
    }
    sounlock(so);
}

// The first connection queued on listener so that holds anything.
struct socket* queued_with_data(struct socket* so) REQUIRES(*so->so_lock) {
    for (struct socket* q = so->so_q0.tqh_first; q != nullptr; q = q->so_qe.tqe_next)
        if (shared_rcv(so, q)->sb_mb != nullptr) return q;
    for (struct socket* q = so->so_q.tqh_first; q != nullptr; q = q->so_qe.tqe_next)
        if (shared_rcv(so, q)->sb_mb != nullptr) return q;
    return nullptr;
}

// An unreachable socket gives up what its buffer holds and, for a
// listener, what its unaccepted connections hold: a message there may be
// all that keeps the listener itself.  The queues are searched again
// after each flush (which drops the lock), at most once per queued
// connection.
void unp_flush_unreachable(struct socket* so) {
    solock(so);
    // Files in the flushed messages come back through unp_dispose, which queues them; a later
    // unp_gc closes them.
    sorflush(so);
    if (so->so_options & SO_ACCEPTCONN) {
        struct socket* q;
        for (int n = so->so_qlen + so->so_q0len; n > 0 && (q = queued_with_data(so)) != nullptr; n--) {
            shared_lock_held(so, q);
            sorflush(q);
        }
    }
    sounlock(so);
}

// One full pass.  filelist_lock held; dropped and retaken inside.
void unp_gc(struct file* dp) REQUIRES(filelist_lock) {
    // Closes queued discards.
    while (unp_thread_discard != nullptr) {
        struct file* fp = unp_thread_discard;
        unp_thread_discard = fp->f_gc_link;
        fp->f_gc_link = nullptr;
        // The count is taken and cleared while the lock is held. If the file is discarded again
        // once the lock is down, it is linked afresh instead of being missed.
        const uint32_t count = fp->f_gc_count;
        fp->f_gc_count = 0;
        // Closing a file may end in unp_detach, which takes filelist_lock itself. The loop uses
        // its local count, since the last discard may free the file.
        mutex_exit(&filelist_lock);
        for (uint32_t i = 0; i < count; i++) unp_discard_now(fp);
        mutex_enter(&filelist_lock);
    }

    unp_defer = 0;
    for (struct file* fp = filehead.lh_first; fp != nullptr; fp = fp->f_all_link.le_next) {
        // The sweep asks for FILE_GC_SCAN, so a file that was not on the list for this loop and
        // lacks the flag is left alone in this pass.
        atomic_or_32(&fp->f_openflags, FILE_GC_SCAN);
        atomic_and_32(&fp->f_openflags, ~(FILE_GC_MARK | FILE_GC_DEFER));
    }

    // Marking passes, until no socket waits to be looked into.
    do {
        struct file* fp = filehead.lh_first;
        while (fp != nullptr) {
            // The bookmark is a list entry too, but stands for no open file.
            if (fp == dp) {
                fp = fp->f_all_link.le_next;
                continue;
            }
            mutex_enter(&fp->f_mutex);
            bool mark;
            if (fp->f_openflags & FILE_GC_DEFER) {
                // A deferred socket was found in a message of something reachable, so it is
                // reachable itself as long as it has references; its buffer is scanned below.
                atomic_and_32(&fp->f_openflags, ~FILE_GC_DEFER);
                unp_defer--;
                mark = fp->f_refs != 0;
            } else {
                // More references than messages account for means someone outside holds the file.
                // Open in one table and carried by one message it has f_refs 2 and f_inflight 1,
                // and is marked; with 1 and 1 it waits until a marked socket leads to it.
                mark = fp->f_refs > 0 && (fp->f_openflags & FILE_GC_MARK) == 0 && fp->f_refs != fp->f_inflight &&
                       fp->f_gc_count == 0;
            }
            if (mark) atomic_or_32(&fp->f_openflags, FILE_GC_MARK);
            // Other files carry nothing that could lead further, so the mark is enough for them.
            if (!mark || !is_local_rights_socket(fp)) {
                mutex_exit(&fp->f_mutex);
                fp = fp->f_all_link.le_next;
                continue;
            }
            // The extra reference keeps fp alive, and the bookmark after it keeps the place in the
            // list, while the lock is down for the scan. Neighbours may come and go in the
            // meantime.
            fp->f_refs++;
            mutex_exit(&fp->f_mutex);
            file_insert_after(fp, dp);
            mutex_exit(&filelist_lock);
            unp_mark_socket(static_cast<struct socket*>(fp->f_object));
            (void)closef(fp);
            mutex_enter(&filelist_lock);
            // The next file is read from the bookmark before it is taken out, as fp may have left
            // the list with the closef above.
            fp = dp->f_all_link.le_next;
            file_remove(dp);
        }
    } while (unp_defer > 0);

    // Sweep: sockets only reachable from messages give up what they hold.
    struct file* fp = filehead.lh_first;
    while (fp != nullptr) {
        if (fp == dp) {
            fp = fp->f_all_link.le_next;
            continue;
        }
        mutex_enter(&fp->f_mutex);
        // Messages hold every reference and no marked socket led here. Two sockets each queued in
        // the other's buffer and then closed by their owners stand at f_refs 1 and f_inflight 1
        // with no mark, and both are flushed.
        const bool unreachable = fp->f_refs > 0 && fp->f_gc_count == 0 && fp->f_refs == fp->f_inflight &&
                                 (fp->f_openflags & (FILE_GC_SCAN | FILE_GC_MARK)) == FILE_GC_SCAN &&
                                 is_local_rights_socket(fp);
        if (!unreachable) {
            mutex_exit(&fp->f_mutex);
            fp = fp->f_all_link.le_next;
            continue;
        }
        fp->f_refs++;
        mutex_exit(&fp->f_mutex);
        file_insert_after(fp, dp);
        mutex_exit(&filelist_lock);
        // Flushing breaks the cycle; the files it frees are queued and closed at the start of the
        // next unp_gc.
        unp_flush_unreachable(static_cast<struct socket*>(fp->f_object));
        (void)closef(fp);
        mutex_enter(&filelist_lock);
        fp = dp->f_all_link.le_next;
        file_remove(dp);
    }
}

void unp_thread(void*) {
    struct file* dp = fgetdummy();
    if (dp == nullptr) panic("unp_thread");
    mutex_enter(&filelist_lock);
    for (;;) {
        // Discards queued by the last sweep are handled at once, without a sleep. Otherwise the
        // thread waits for a signal while nothing is in flight, and at most a second (hz ticks)
        // when something is, since a cycle can form without any signal.
        if (unp_thread_discard == nullptr) {
            if (unp_rights == 0)
                cv_wait(&unp_thread_cv, &filelist_lock);
            else
                (void)cv_timedwait(&unp_thread_cv, &filelist_lock, hz);
        }
        unp_gc(dp);
    }
}

// ---- Options.

int uipc_ctloutput_locked(int op, struct socket* so, struct sockopt* sopt) REQUIRES(*so->so_lock) {
    struct unpcb* unp = sotounpcb(so);
    if (sopt->sopt_level != SOL_LOCAL) return ENOPROTOOPT;
    if (unp == nullptr) return EINVAL;
    if (op == PRCO_SETOPT) {
        int flag;
        switch (sopt->sopt_name) {
        // Maps the option to its bit in unp_flags; the value is read just after, and any nonzero
        // value sets the bit.
        case LOCAL_CREDS: flag = UNP_WANTCRED; break;
        case LOCAL_CONNWAIT: flag = UNP_CONNWAIT; break;
        default: return ENOPROTOOPT;
        }
        int optval = 0;
        const int error = sockopt_getint(sopt, &optval);
        if (error != 0) return error;
        if (optval != 0)
            unp->unp_flags |= flag;
        else
            unp->unp_flags &= ~flag;
        return 0;
    }
    switch (sopt->sopt_name) {
    case LOCAL_CREDS: {
        const int v = (unp->unp_flags & UNP_WANTCRED) ? 1 : 0;
        // The value is worked out first, so the socket can be unlocked while it is copied out. The
        // caller gets it back locked.
        sounlock(so);
        const int error = sockopt_setint(sopt, v);
        solock(so);
        return error;
    }
    case LOCAL_PEEREID: {
        // The bind-time identity alone does not count: until a connection sets UNP_EIDSVALID there
        // is no peer to report.
        if ((unp->unp_flags & UNP_EIDSVALID) == 0) return EINVAL;
        // Copied to the stack because the control block may change once the lock is down.
        const struct unpcbid id = unp->unp_connid;
        sounlock(so);
        const int error = sockopt_set(sopt, &id, sizeof id);
        solock(so);
        return error;
    }
    default: return ENOPROTOOPT;
    }
}

// ---- pcblist.

void fill_addr(char* dst, const struct sockaddr_un* sun) {
    if (sun == nullptr) {
        // No address: the same two bytes as sun_noname, with the rest left as the caller cleared
        // it.
        dst[0] = 2;
        dst[1] = AF_LOCAL;
        return;
    }
    // One more byte than sun_len takes in the NUL that unp_copyaddr added. A sun_len of 10 copies
    // 11 bytes, and more than 264 is cut.
    size_t len = static_cast<size_t>(sun->sun_len) + 1;
    if (len > 264) len = 264;
    memcpy(dst, sun, len);
}

// Pointers show as zero to callers who may not see kernel addresses.
uint64_t kaddr(const void* p, bool addresses) {
    return addresses ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) : 0;
}

void fill_pcb(struct unpcb_info* pcb, struct socket* so, bool addresses) REQUIRES(*so->so_lock) {
    // Clears padding and the fields that stay unset below, since the record is copied out whole.
    memset(pcb, 0, sizeof *pcb);
    struct unpcb* unp = sotounpcb(so);
    pcb->ki_pcbaddr = kaddr(unp, addresses);
    pcb->ki_sockaddr = kaddr(so, addresses);
    pcb->ki_family = static_cast<uint32_t>(sofamily(so));
    pcb->ki_type = static_cast<uint32_t>(so->so_type);
    pcb->ki_protocol = static_cast<uint32_t>(so->so_proto->pr_protocol);
    pcb->ki_sostate = static_cast<uint32_t>(static_cast<uint16_t>(so->so_state));
    pcb->ki_rcvq = so->so_rcv.sb_cc;
    pcb->ki_sndq = so->so_snd.sb_cc;
    // A detached socket still gives its type, state and queue sizes; the rest of the record stays
    // zero.
    if (unp == nullptr) return;
    pcb->ki_pflags = static_cast<uint32_t>(unp->unp_flags);
    // The bound address may be longer than the record's; the copy is cut.
    fill_addr(pcb->ki_s._kis_pad, unp->unp_addrlen > 0 ? unp->unp_addr : nullptr);
    if (unp->unp_conn != nullptr) fill_addr(pcb->ki_d._kid_pad, unp->unp_conn->unp_addr);
    pcb->ki_inode = unp->unp_ino;
    pcb->ki_vnode = kaddr(unp->unp_vnode, addresses);
    pcb->ki_conn = kaddr(unp->unp_conn, addresses);
    pcb->ki_refs = kaddr(unp->unp_refs, addresses);
    pcb->ki_nextref = kaddr(unp->unp_nextref, addresses);
}

// A null thread counts as privileged; any other needs authority for private sysctl data.
bool kernel_addresses_for(struct lwp* l) {
    return l == nullptr || kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_SYSCTL, KAUTH_REQ_SYSTEM_SYSCTL_PRVT,
                                                  nullptr, nullptr, nullptr) == 0;
}

}  // namespace

extern "C" {

// The entries are matched by position, so their order must follow the declaration of struct
// proto_usrreqs.
const struct proto_usrreqs unp_usrreqs = {
    unp_attach,  unp_detach, unp_accept,  unp_connect,  unp_connect2,  unp_bind, unp_listen,
    unp_disconnect, unp_shutdown, unp_abort, unp_ioctl, unp_stat, unp_peeraddr, unp_sockaddr,
    unp_rcvd,    unp_recvoob, unp_send,   unp_sendoob,  nullptr,       unp_usrreq,
};

int uipc_ctloutput(int op, struct socket* so, struct sockopt* sopt) REQUIRES(*so->so_lock) {
    return uipc_ctloutput_locked(op, so, sopt);
}

int unp_sndbuf_reserve(struct socket* so, u_long cc) REQUIRES(*so->so_lock) {
    struct unpcb* unp = sotounpcb(so);
    // Without a peer nothing has been taken from the limits, so the plain reservation will do.
    if (unp == nullptr || !connection_type(so) || unp->unp_conn == nullptr) return sbreserve(&so->so_snd, cc, so);
    // The reserved size whole (the user is charged for all of it), so that
    // the new size is checked against the user's limit from there; then
    // what the peer holds is taken from it again.  Bytes already queued
    // stay reserved, and charged, whatever the new size.
    struct unpcb* unp2 = unp->unp_conn;
    struct sockbuffer* snd = &so->so_snd;
    // With 1000 of 4096 bytes queued, sb_hiwat goes from 3096 back to 4096. A request for 8192
    // then reserves 8192, and the new charge leaves 7192.
    snd->sb_hiwat += static_cast<u_long>(unp2->unp_cc);
    snd->sb_mbmax += static_cast<u_long>(unp2->unp_mbcnt);
    unp2->unp_cc = 0;
    unp2->unp_mbcnt = 0;
    const u_long held = shared_rcv(so, unp2->unp_socket)->sb_cc;
    const int ok = sbreserve(snd, cc > held ? cc : held, so);
    // Runs even when sbreserve refuses, so that the limits are lowered again by what the peer
    // holds.
    unp_charge(so, unp2);
    sowwakeup(so);
    return ok;
}

int unp_externalize(struct mbuf* control, struct lwp* l, int flags) {
    auto* cm = mtod(control, struct cmsghdr*);
    const int n = rights_count(cm);
    if (n == 0) return 0;
    if (l == nullptr) l = curlwp;
    struct proc* p = l->l_proc;
    struct file** files = rights_files(cm);
    struct cwdinfo* cwdi = p->p_cwdi;
    int error = 0;
    // The numbers are gathered in a separate array, since writing them into the message early
    // would overwrite file pointers still needed.
    int* fds = static_cast<int*>(kmem_alloc(static_cast<size_t>(n) * sizeof(int), KM_SLEEPOK));

    // Held across the check and the installation, so the root directory cannot change between
    // them.
    rw_enter(&cwdi->dirs_lock, RW_READER);
    for (int i = 0; i < n && error == 0; i++) {
        struct file* fp = files[i];
        if (fp == nullptr) {
            error = EINVAL;
        } else if (cwdi->root_dir != nullptr && fp->f_filetype == FTYPE_VNODE) {
            auto* vp = static_cast<struct vnode*>(fp->f_object);
            // A process with its own root may not be handed a directory outside it, through which
            // it could leave that root.
            if (vp->v_type == VDIR && !vn_isunder(vp, cwdi->root_dir, l)) error = EPERM;
        }
    }
    int got = 0;
    while (error == 0 && got < n) {
        // Numbers for the entire message are reserved before a single file is installed. On a full
        // table the ones already got are given back, the table is grown and the loop starts again
        // from none.
        const int e = fd_alloc(p, 0, &fds[got]);
        if (e == 0) {
            got++;
            continue;
        }
        while (got > 0) fd_abort(p, nullptr, static_cast<unsigned>(fds[--got]));
        if (e == ENOSPC) {
            fd_tryexpand(p);
            continue;
        }
        error = EMSGSIZE;
    }
    if (error == 0) {
        // Nothing below can fail, so the receiver gets all the files or none.
        for (int i = 0; i < n; i++) {
            struct file* fp = files[i];
            atomic_dec_uint(&unp_rights);
            // Set before fd_affix makes the descriptor usable, so that it does not exist for a
            // moment without the flag.
            if (flags & O_CLOEXEC) fd_set_exclose(l, fds[i], true);
            fd_affix(p, fp, static_cast<unsigned>(fds[i]));
            // The table has its own reference from fd_affix, so the message's can go: first its
            // in-flight count, then the reference through closef.
            mutex_enter(&fp->f_mutex);
            fp->f_inflight--;
            mutex_exit(&fp->f_mutex);
            (void)closef(fp);
        }
        auto* out = reinterpret_cast<int*>(CMSG_DATA(cm));
        memcpy(out, fds, static_cast<size_t>(n) * sizeof(int));
        // The message shrinks to int entries. Two files took 16 + 2 * 8 = 32 bytes with 8-byte
        // pointers and now take 16 + 2 * 4 = 24; bytes 24 to 31 are cleared below.
        cm->cmsg_len = static_cast<socklen_t>(kCmsgHdr + n * static_cast<int>(sizeof(int)));
    } else {
        // The message is used up on an error as well: its files are released and just an empty
        // header remains.
        for (int i = 0; i < n; i++)
            if (files[i] != nullptr) unp_discard_now(files[i]);
        cm->cmsg_len = kCmsgHdr;
    }
    rw_exit(&cwdi->dirs_lock);
    kmem_free(fds, static_cast<size_t>(n) * sizeof(int));
    // Nothing of the kernel form stays behind the message.
    const int end = static_cast<int>(cm->cmsg_len);
    if (control->m_len > end) memset(mtod(control, char*) + end, 0, static_cast<size_t>(control->m_len - end));
    return error;
}

void unp_dispose(struct mbuf* control) {
    // Closing is left to the collector thread. Slots are cleared and null ones skipped, so a
    // second call on the same chain releases nothing twice.
    unp_scan(control, [](struct file* fp, struct file** slot) {
        if (fp != nullptr) unp_discard_later(fp);
        *slot = nullptr;
    });
}

// Runs one pass in the calling thread with a bookmark of its own. Files released by its sweep are
// still queued when it returns.
void unp_gc_pass(void) {
    struct file* dp = fgetdummy();
    if (dp == nullptr) return;
    mutex_enter(&filelist_lock);
    unp_gc(dp);
    mutex_exit(&filelist_lock);
    fputdummy(dp);
}

void unp_setup(void) {
    // Needed before the first datagram attach, listen or connect, which all take a reference to
    // uipc_lock.
    uipc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&unp_ino_lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&unp_thread_cv, "unpgc");
}

void uipc_init(void) {
    // The condition variable must exist before the thread starts, as the thread soon waits on it.
    unp_setup();
    const int error = kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, unp_thread, nullptr, nullptr, "unpgc");
    if (error != 0) panic("uipc_init %d", error);
}

int sysctl_unpcblist(SYSCTLFN_ARGS) {
    if (namelen == 1 && name[0] == CTL_QUERY) return sysctl_query(SYSCTLFN_CALL(rnode));
    if (namelen != 4) return EINVAL;
    if (oldlenp == nullptr) return EINVAL;
    // The node sits at net.local.<type>.pcblist: its path is the first
    // four components of the whole name.
    if (oname == nullptr || name - oname != 4) return EINVAL;
    const int family = oname[1];
    const int type = oname[2];
    // The last two components are the record size the caller expects and the most records it
    // wants; the size has to match this kernel's exactly.
    const int elem_size = name[2];
    int elem_count = name[3];
    char* where = static_cast<char*>(oldp);
    size_t left = where != nullptr ? *oldlenp : 0;
    if (where != nullptr && elem_size != kPcbInfoSize) return EINVAL;
    // Without a buffer the call just measures, so the number of records is not limited.
    if (where == nullptr) elem_count = INT32_MAX;
    if (elem_count < 0) return EINVAL;
    const bool addresses = kernel_addresses_for(l);
    struct file* dp = fgetdummy();
    if (dp == nullptr) return ENOMEM;

    size_t needed = 0;
    int error = 0;
    // The sysctl lock is not kept over the walk, which takes socket locks and copies to user
    // memory; it is taken again before returning.
    sysctl_unlock();
    mutex_enter(&filelist_lock);
    struct file* fp = filehead.lh_first;
    while (fp != nullptr) {
        struct file* next = fp->f_all_link.le_next;
        auto* so = static_cast<struct socket*>(fp->f_object);
        // Skips the bookmark, dead files, other kinds of file, sockets of another family or type,
        // and those the caller may not see.
        if (fp == dp || fp->f_refs == 0 || fp->f_filetype != FTYPE_SOCKET || so == nullptr ||
            so->so_proto == nullptr || so->so_proto->pr_domain->dom_family != family || so->so_type != type ||
            kauth_authorize_network(l != nullptr ? l->l_cred : nullptr, KAUTH_NETWORK_SOCKET,
                                    KAUTH_REQ_NETWORK_SOCKET_CANSEE, so, nullptr, nullptr) != 0) {
            fp = next;
            continue;
        }
        // Counted even when there is no room left for the record.
        needed += kPcbInfoSize;
        if (where == nullptr || left < static_cast<size_t>(kPcbInfoSize) || elem_count <= 0) {
            fp = next;
            continue;
        }
        // The last reference went after the test above, so the socket is not counted after all.
        if (!file_hold(fp)) {
            needed -= kPcbInfoSize;
            fp = next;
            continue;
        }
        file_insert_after(fp, dp);
        mutex_exit(&filelist_lock);
        // Filled on the stack under the socket lock and copied out after it is released, as the
        // copy may fault and sleep.
        struct unpcb_info pcb;
        solock(so);
        fill_pcb(&pcb, so, addresses);
        sounlock(so);
        error = sysctl_copyout(l, &pcb, where, sizeof pcb);
        (void)closef(fp);
        mutex_enter(&filelist_lock);
        // The bookmark gives the place to go on from; next was read before the lock was dropped
        // and may be stale.
        fp = dp->f_all_link.le_next;
        file_remove(dp);
        if (error != 0) break;
        where += kPcbInfoSize;
        left -= kPcbInfoSize;
        if (elem_count != INT32_MAX) elem_count--;
    }
    mutex_exit(&filelist_lock);
    sysctl_relock();
    fputdummy(dp);
    if (error != 0) return error;
    // A measuring call adds room for 20 more records, as sockets may be opened before the real
    // call. A filling call reports the bytes actually written.
    if (where == nullptr)
        *oldlenp = needed + 20 * static_cast<size_t>(kPcbInfoSize);
    else
        *oldlenp = static_cast<size_t>(where - static_cast<char*>(oldp));
    return 0;
}

}  // extern "C"

namespace {
// PR_WANTRCVD asks for unp_rcvd after reads, which the connected types need for back-pressure.
// PR_CONNREQUIRED sends unp_connect through sonewconn, and PR_RIGHTS makes the collector look into
// the buffers.
const struct protosw unixsw[] = {
    {SOCK_STREAM, &unixdomain, 0, PR_CONNREQUIRED | PR_WANTRCVD | PR_RIGHTS | PR_LISTEN, nullptr, nullptr, nullptr,
     uipc_ctloutput, &unp_usrreqs, nullptr, nullptr, nullptr, nullptr},
    {SOCK_DGRAM, &unixdomain, 0, PR_ATOMIC | PR_ADDR | PR_RIGHTS, nullptr, nullptr, nullptr, uipc_ctloutput,
     &unp_usrreqs, nullptr, nullptr, nullptr, nullptr},
    {SOCK_SEQPACKET, &unixdomain, 0, PR_ATOMIC | PR_CONNREQUIRED | PR_WANTRCVD | PR_RIGHTS | PR_LISTEN, nullptr,
     nullptr, nullptr, uipc_ctloutput, &unp_usrreqs, nullptr, nullptr, nullptr, nullptr},
};
}  // namespace

extern "C" {
// unixsw + 3 is the end of the protocol table and has to change along with the number of its
// entries. The two unp_ entries are how the socket layer delivers or drops rights messages.
struct domain unixdomain = {
    AF_LOCAL, "unix", uipc_init, unp_externalize, unp_dispose, unixsw, unixsw + 3,
    nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    {nullptr, nullptr}, nullptr, 0, 0, {nullptr},
};
}

DOMAIN_DEFINE(unixdomain);
