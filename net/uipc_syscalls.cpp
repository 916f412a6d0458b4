// The socket system calls: they check and copy their arguments, turn user
// addresses, options and message headers into mbufs and kernel records,
// call the socket layer, and copy results back truncated to what the
// caller gave room for.  Every user size and count is bounded before
// anything is allocated for it, and every path frees what it made.

#include "sys/syscallargs_socket.h"

#include <machine/atomic.h>
#include <machine/cpu.h>

#include "lib/libkern/libkern.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/ktrace.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/signalvar.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Descriptor-based calls share one path: getsock takes a reference on the file, an engine works on
// the socket, and fd_putfile drops the reference. The sys_ entry points deal with user arguments,
// while the do_sys_ engines take mbufs and kernel headers, so who frees an mbuf is part of an
// engine's contract. New descriptors are allocated first, filled in, and published by fd_affix at
// the end or withdrawn by fd_abort. Bits in msg_flags tell the engines whether a header's pointers
// lead to user memory, kernel memory or mbufs.
extern "C" const struct fileops socketops;

namespace {

constexpr int kSmallIov = 8;  // iovecs kept on the stack
// Bounds a single iovec length as well as the sum of a transfer's lengths.
constexpr size_t kMaxIoLen = 0x7fffffff;
// Addresses with a zero family byte and a length byte below this came
// from programs that still use the two-byte family field.
constexpr unsigned kOldFamilyLimit = 35;

// Rounds up to a multiple of 8: 20 becomes 24, and 24 stays 24.
size_t align8(size_t n) { return (n + 7u) & ~size_t{7}; }

// These errors merely cut a transfer short. When bytes have already moved, the callers turn them
// into success with the smaller count, so that the caller learns how much was done.
bool partial_ok(int error) { return error == ERESTART || error == EINTR || error == EWOULDBLOCK; }

// Takes proc_lock itself, so a caller must not already hold it.
void post_sigpipe(struct lwp* l) {
    mutex_enter(proc_lock);
    psignal(l->l_proc, SIGPIPE);
    mutex_exit(proc_lock);
}

// The iovec array of a header, in kernel memory: copied from user space
// when the header says so, the lengths checked either way.
struct iov_copy {
    // Arrays of up to 8 entries are kept here without an allocation. Since iov may point into this
    // member, an iov_copy must not be copied or moved.
    struct iovec small[kSmallIov];
    struct iovec* iov = nullptr;
    int n = 0;
    // True when iov came from kmem, so the destructor leaves the small array and a caller's own
    // array alone.
    bool allocated = false;

    // Sets iov and n, and writes the summed length to total on success. The early returns need no
    // cleanup, because the destructor frees what was allocated.
    int gather(struct msghdr* mp, size_t* total) {
        n = mp->msg_iovlen;
        if (mp->msg_flags & MSG_IOV_IN_USER_SPACE) {
            // The unsigned cast lets one test catch both ends: a count of -1 becomes the largest
            // unsigned value and is refused too.
            if (static_cast<unsigned>(n) > SOCK_MAXIOV) return EMSGSIZE;
            if (n > kSmallIov) {
                iov = static_cast<struct iovec*>(kmem_alloc(static_cast<size_t>(n) * sizeof *iov, KM_SLEEPOK));
                if (iov == nullptr) return ENOMEM;
                allocated = true;
            } else {
                iov = small;
            }
            // The header keeps the caller's pointer: it may be copied back.
            if (n > 0) {
                if (const int error = copyin(mp->msg_iov, iov, static_cast<size_t>(n) * sizeof *iov); error != 0)
                    return error;
            }
        } else {
            if (n < 0) return EMSGSIZE;
            iov = mp->msg_iov;
        }
        size_t sum = 0;
        for (int i = 0; i < n; i++) {
            const size_t len = iov[i].iov_len;
            // Compared by subtraction so that the sum cannot wrap. With sum at 0x7ffffff0, an
            // entry of 0x0f still fits and one of 0x10 is refused.
            if (len > kMaxIoLen || len > kMaxIoLen - sum) return EINVAL;
            sum += len;
        }
        *total = sum;
        return 0;
    }
    // The transfer of the gathered total in direction rw, in l's space.
    void to_uio(struct uio* uio, size_t total, enum uio_rw rw, struct lwp* l) const {
        // The uio gets its own pointer and count. A transfer may advance those, while iov and n
        // keep the values that kmem_free needs later.
        uio->uio_iov = iov;
        uio->uio_iovcnt = n;
        uio->uio_offset = 0;
        uio->uio_resid = total;
        uio->uio_rw = rw;
        uio->uio_vmspace = l->l_proc->p_vmspace;
    }
    ~iov_copy() {
        if (allocated) kmem_free(iov, static_cast<size_t>(n) * sizeof *iov);
    }
};

// A copy of the iovecs before the transfer consumes them, for the trace.
struct iov_trace {
    struct iovec* v = nullptr;
    int n = 0;
    void take(const struct iovec* iov, int cnt) {
        // No copy is made unless tracing is on and this trace point is wanted. If memory is short,
        // v stays null and emit does nothing, so a lost trace does not fail the transfer.
        if (!ktrace_on || cnt <= 0 || !ktr_point(KTRFAC_GENIO)) return;
        v = static_cast<struct iovec*>(kmem_alloc(static_cast<size_t>(cnt) * sizeof *v, KM_SLEEPOK));
        if (v == nullptr) return;
        memcpy(v, iov, static_cast<size_t>(cnt) * sizeof *v);
        n = cnt;
    }
    void emit(int fd, enum uio_rw rw, size_t len, int error) {
        if (v != nullptr) ktr_geniov(fd, rw, v, len, error);
    }
    ~iov_trace() {
        if (v != nullptr) kmem_free(v, static_cast<size_t>(n) * sizeof *v);
    }
};

bool is_rights(const struct mbuf* m) {
    // Tested first, because a shorter mbuf does not hold a whole header to look at.
    if (static_cast<size_t>(m->m_len) < CMSG_HDRSZ) return false;
    const auto* cm = mtod(m, const struct cmsghdr*);
    return cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS;
}

// Closes the receiver's descriptors carried by one access-rights message.
void close_rights(const struct mbuf* m) {
    const auto* cm = mtod(m, const struct cmsghdr*);
    size_t len = cm->cmsg_len;
    // The length in the header is capped by what the mbuf holds. Two descriptors make it
    // CMSG_HDRSZ + 8, hence nfds = 2; the division drops a trailing piece smaller than an int.
    if (len > static_cast<size_t>(m->m_len)) len = static_cast<size_t>(m->m_len);
    if (len < CMSG_HDRSZ) return;
    const size_t nfds = (len - CMSG_HDRSZ) / sizeof(int);
    const unsigned char* p = mtod(m, const unsigned char*) + CMSG_HDRSZ;
    for (size_t i = 0; i < nfds; i++) {
        int fd;
        memcpy(&fd, p + i * sizeof fd, sizeof fd);
        // A number that is no longer open is skipped. As in accept_common, fd_close is called
        // after fd_getfile has found the file.
        if (fd < 0 || fd_getfile(static_cast<unsigned>(fd)) == nullptr) continue;
        (void)fd_close(static_cast<unsigned>(fd));
    }
}

// On success the file is held, and the caller must release it with fd_putfile on the same
// descriptor. On failure there is nothing to release.
int getsock(int fd, struct socket** so, struct file** fp) {
    if (fd < 0) return EBADF;
    const int error = fd_getsock1(static_cast<unsigned>(fd), so, fp);
    return error;
}

// A socket and its descriptor for socketpair; not yet published.
int makesocket(struct lwp* l, struct file** fp, int* fd, int flags, int type, int domain, int proto,
               struct socket* soo) {
    struct socket* so;
    int error = socreate(domain, &so, type, proto, l, soo);
    if (error != 0) return error;
    if (flags & SOCK_NONBLOCK) so->so_state |= SS_NBIO;
    // No file refers to the socket yet, so it has to be closed directly. After a successful return
    // the caller holds an unpublished file and must finish with fd_affix or fd_abort.
    if ((error = fd_allocfile(fp, fd)) != 0) {
        (void)soclose(so);
        return error;
    }
    fd_set_exclose(l, *fd, (flags & SOCK_CLOEXEC) != 0);
    (*fp)->f_flag = FREAD | FWRITE | ((flags & SOCK_NONBLOCK) ? FNONBLOCK : 0) |
                    ((flags & SOCK_NOSIGPIPE) ? FILE_NOSIGPIPE : 0);
    (*fp)->f_type = FTYPE_SOCKET;
    (*fp)->f_ops = &socketops;
    (*fp)->f_data = so;
    return 0;
}

// What a receive reports back into the caller's header: the name and
// control lengths and the flags, never the kernel's own pointers.
int copyout_msg_result(const struct msghdr* mp, struct msghdr* up) {
    // Copying stops at the first failure, so the caller's header may be left partly updated.
    int error = copyout(&mp->msg_namelen, &up->msg_namelen, sizeof mp->msg_namelen);
    if (error == 0) error = copyout(&mp->msg_controllen, &up->msg_controllen, sizeof mp->msg_controllen);
    if (error == 0) error = copyout(&mp->msg_flags, &up->msg_flags, sizeof mp->msg_flags);
    return error;
}

// The engines of recvmsg and recvmmsg after the receive: control, then the
// sender's address, then the header's trace.
int recv_copyout(struct lwp* l, struct msghdr* mp, struct mbuf* from, struct mbuf* control) {
    int error = 0;
    // copyout_msg_control frees the control chain whatever it returns, while from remains the
    // caller's to free. If it fails, the address is not copied.
    if (mp->msg_control != nullptr) error = copyout_msg_control(l, mp, control);
    if (error == 0)
        error = copyout_sockname(static_cast<struct sockaddr*>(mp->msg_name), &mp->msg_namelen, 0, from);
    if (ktrace_on) ktr_kuser("msghdr", mp, sizeof *mp);
    return error;
}

}  // namespace

extern "C" {

// ---- Arguments into mbufs.

int sockargs(struct mbuf** mp, const void* buf, size_t buflen, int type) {
    *mp = nullptr;
    if (buflen > (type == MT_SONAME ? SOCK_MAXADDRLEN : SOCK_MAXCTLLEN)) return EINVAL;
    struct mbuf* m = m_get(MBUF_WAIT, type);
    if (m == nullptr) return ENOBUFS;
    // Data beyond MLEN needs outside storage. It is attached before the copyin, so from then on
    // m_free on the mbuf is the whole cleanup.
    if (buflen > MLEN) {
        void* p = kern_malloc(buflen, 0);
        if (p == nullptr) {
            (void)m_free(m);
            return ENOBUFS;
        }
        m_attach_malloc(m, p, buflen);
    }
    m->m_len = static_cast<int>(buflen);
    if (const int error = copyin(buf, mtod(m, void*), buflen); error != 0) {
        (void)m_free(m);
        return EFAULT;
    }
    if (ktrace_on) ktr_kuser(mbuftypes[type], mtod(m, void*), buflen);
    if (type == MT_SONAME && buflen >= 2) {
        auto* sa = mtod(m, struct sockaddr*);
        // The two-byte family of an old program covers both the length and family bytes. On a
        // little-endian machine family 2 arrives as bytes 2, 0, which reads as sa_len 2 and
        // sa_family 0, so the length byte is moved over. This has to precede the next line, which
        // overwrites sa_len.
        if (sa->sa_family == 0 && sa->sa_len < kOldFamilyLimit) sa->sa_family = sa->sa_len;
        sa->sa_len = static_cast<uint8_t>(buflen);
    }
    *mp = m;
    return 0;
}

// ---- Creation.

int sys___socket30(struct lwp*, const struct sys___socket30_args* uap, register_t* retval) {
    int fd;
    const int error = fsocreate(SCARG(uap, domain), nullptr, SCARG(uap, type), SCARG(uap, protocol), &fd);
    if (error == 0) *retval = fd;
    return error;
}

int sys_socketpair(struct lwp* l, const struct sys_socketpair_args* uap, register_t*) {
    // Type and flags arrive in one argument. They are separated here because the comparison with
    // SOCK_DGRAM below would fail with flag bits left in.
    const int type = SCARG(uap, type) & SOCK_TYPE_MASK;
    const int flags = SCARG(uap, type) & static_cast<int>(SOCK_FLAGS_MASK);
    const int domain = SCARG(uap, domain), proto = SCARG(uap, protocol);
    struct proc* p = l->l_proc;
    struct file *fp1, *fp2;
    int sv[2];
    int error = makesocket(l, &fp1, &sv[0], flags, type, domain, proto, nullptr);
    if (error != 0) return error;
    auto* so1 = static_cast<struct socket*>(fp1->f_data);
    // so1 is passed to the creation of the second socket, and both connects below run with so1's
    // lock taken.
    error = makesocket(l, &fp2, &sv[1], flags, type, domain, proto, so1);
    if (error != 0) {
        // The file is detached from its socket before fd_abort, and soclose then disposes of the
        // socket separately. The failure path at the end does the same for both files.
        fp1->f_data = nullptr;
        fd_abort(p, fp1, static_cast<unsigned>(sv[0]));
        (void)soclose(so1);
        return error;
    }
    auto* so2 = static_cast<struct socket*>(fp2->f_data);
    solock(so1);
    error = soconnect2(so1, so2);
    // A datagram pair is connected in the second direction too, so that either end can send
    // without naming an address.
    if (error == 0 && type == SOCK_DGRAM) error = soconnect2(so2, so1);
    sounlock(so1);
    // The numbers are copied out before fd_affix publishes them, so a bad user address can still
    // be undone with fd_abort.
    if (error == 0) error = copyout(sv, SCARG(uap, rsv), sizeof sv);
    if (error == 0) {
        fd_affix(p, fp2, static_cast<unsigned>(sv[1]));
        fd_affix(p, fp1, static_cast<unsigned>(sv[0]));
        return 0;
    }
    fp1->f_data = fp2->f_data = nullptr;
    fd_abort(p, fp2, static_cast<unsigned>(sv[1]));
    fd_abort(p, fp1, static_cast<unsigned>(sv[0]));
    (void)soclose(so2);
    (void)soclose(so1);
    return error;
}

// ---- Addresses and connections.

int do_sys_bind(struct lwp* l, int fd, struct mbuf* nam) {
    struct socket* so;
    struct file* fp;
    int error = getsock(fd, &so, &fp);
    if (error == 0) {
        error = sobind(so, nam, l);
        fd_putfile(static_cast<unsigned>(fd));
    }
    // Freed on a bad descriptor as well, since with_user_address gives up the mbuf when it calls
    // the engine.
    m_freem(nam);
    return error;
}

// bind and connect: the user's address, bounded and copied in, then the
// engine, which owns it from there.
static int with_user_address(struct lwp* l, int fd, const struct sockaddr* name, socklen_t namelen,
                             int (*engine)(struct lwp*, int, struct mbuf*)) {
    if (namelen > SOCK_MAXADDRLEN) return EINVAL;
    struct mbuf* nam;
    const int error = sockargs(&nam, name, namelen, MT_SONAME);
    if (error != 0) return error;
    return engine(l, fd, nam);
}

int sys_bind(struct lwp* l, const struct sys_bind_args* uap, register_t*) {
    return with_user_address(l, SCARG(uap, s), SCARG(uap, name), SCARG(uap, namelen), do_sys_bind);
}

int do_sys_connect(struct lwp* l, int fd, struct mbuf* nam) {
    struct socket* so;
    struct file* fp;
    int error = getsock(fd, &so, &fp);
    if (error != 0) {
        m_freem(nam);
        return error;
    }
    solock(so);
    // Set when the wait ends but the attempt does not. SS_ISCONNECTING is then left on, and a
    // further connect gets EALREADY.
    bool interrupted = false;
    if (so->so_state & SS_ISCONNECTING) {
        error = EALREADY;
        goto out;
    }
    error = soconnect(so, nam, l);
    if (error != 0) goto bad;
    // Both bits must be set: the socket does not block and the connection is still under way.
    // Jumping to out skips the clearing of SS_ISCONNECTING. If the protocol connected at once, the
    // code falls through and returns 0.
    if ((so->so_state & (SS_NBIO | SS_ISCONNECTING)) == (SS_NBIO | SS_ISCONNECTING)) {
        error = EINPROGRESS;
        goto out;
    }
    while ((so->so_state & SS_ISCONNECTING) && so->so_error == 0) {
        error = sowait(so, true, 0);
        // Tested before error, so an aborted socket gives EPIPE even if the wait itself ended with
        // another error.
        if (so->so_state & SS_ISABORTING) {
            error = EPIPE;
            interrupted = true;
            break;
        }
        if (error != 0) {
            if (error == EINTR || error == ERESTART) interrupted = true;
            break;
        }
    }
    if (error == 0) {
        // A failed attempt is reported through so_error, which is cleared on delivery so that a
        // later call does not report it again.
        error = so->so_error;
        so->so_error = 0;
    }
bad:
    if (!interrupted) so->so_state &= ~SS_ISCONNECTING;
    // A restarted connect would find SS_ISCONNECTING still set and fail with EALREADY, so the
    // caller gets EINTR instead.
    if (error == ERESTART) error = EINTR;
out:
    sounlock(so);
    fd_putfile(static_cast<unsigned>(fd));
    m_freem(nam);
    return error;
}

int sys_connect(struct lwp* l, const struct sys_connect_args* uap, register_t*) {
    return with_user_address(l, SCARG(uap, s), SCARG(uap, name), SCARG(uap, namelen), do_sys_connect);
}

int sys_listen(struct lwp* l, const struct sys_listen_args* uap, register_t*) {
    struct socket* so;
    struct file* fp;
    int error = getsock(SCARG(uap, s), &so, &fp);
    if (error != 0) return error;
    // Called with the socket unlocked, unlike soshutdown, which sys_shutdown calls under the lock.
    error = solisten(so, SCARG(uap, backlog), l);
    fd_putfile(static_cast<unsigned>(SCARG(uap, s)));
    return error;
}

// Waits for a completed connection and gives it a new descriptor. On success the caller owns the
// mbuf in *name; a null name means that the address is not wanted. A mask applies during the wait,
// and clrflags lists listener flags that the new file must not inherit.
int do_sys_accept(struct lwp* l, int sock, struct mbuf** name, register_t* new_sock, const sigset_t* mask,
                  int flags, int clrflags) {
    struct proc* p = l->l_proc;
    struct socket* so;
    struct file* fp;
    if (name != nullptr) *name = nullptr;
    int error = getsock(sock, &so, &fp);
    if (error != 0) return error;
    struct file* fp2;
    int fd;
    // The descriptor is obtained before a connection leaves the queue, so running out of
    // descriptors costs no connection.
    if ((error = fd_allocfile(&fp2, &fd)) != 0) {
        fd_putfile(static_cast<unsigned>(sock));
        return error;
    }
    struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
    *new_sock = fd;
    solock(so);
    // From here on both exits, the normal one and bad, must undo this with sigsuspendteardown.
    if (mask != nullptr) sigsuspendsetup(l, mask);
    struct socket* so2;
    short wakeup_state = 0;
    if ((so->so_proto->pr_flags & PR_LISTEN) == 0) {
        error = EOPNOTSUPP;
        goto bad;
    }
    if ((so->so_options & SO_ACCEPTCONN) == 0) {
        error = EINVAL;
        goto bad;
    }
    if ((so->so_state & SS_NBIO) && so->so_qlen == 0) {
        error = EWOULDBLOCK;
        goto bad;
    }
    while (so->so_qlen == 0 && so->so_error == 0) {
        // With the receive side shut there is nothing left to wait for. The error takes the way of
        // other pending errors, through so_error below.
        if (so->so_state & SS_CANTRCVMORE) {
            so->so_error = ECONNABORTED;
            break;
        }
        // wakeup_state is 0 on the first pass, so SS_RESTARTSYS counts when it was seen after a
        // sleep, not when it was set before the call.
        if (wakeup_state & SS_RESTARTSYS) {
            error = ERESTART;
            goto bad;
        }
        if ((error = sowait(so, true, 0)) != 0) goto bad;
        wakeup_state = so->so_state;
    }
    // A pending error goes ahead of a waiting connection, which stays queued for the next call.
    if (so->so_error != 0) {
        error = so->so_error;
        so->so_error = 0;
        goto bad;
    }
    // A connection leaves the queue.
    knote(&so->so_rcv.sb_sel.sel_klist, NOTE_SUBMIT);
    so2 = so->so_q.tqh_first;
    // The loop left the queue non-empty and the lock is still held, so failing to remove its first
    // entry means the queue is corrupt.
    if (!soqremque(so2, SOQ_COMPLETE)) panic("accept");
    fp2->f_type = FTYPE_SOCKET;
    // sys_accept clears no flags, so a non-blocking listener yields a non-blocking connection.
    // sys_paccept clears FNONBLOCK and lets its own flags decide.
    fp2->f_flag = (fp->f_flag & ~static_cast<uint32_t>(clrflags)) |
                  ((flags & SOCK_NOSIGPIPE) ? FILE_NOSIGPIPE : 0) | ((flags & SOCK_NONBLOCK) ? FNONBLOCK : 0);
    fp2->f_ops = &socketops;
    fp2->f_data = so2;
    // The socket's state must agree with the file flag, however that flag was arrived at.
    if (fp2->f_flag & FNONBLOCK)
        so2->so_state |= SS_NBIO;
    else
        so2->so_state &= ~SS_NBIO;
    error = soaccept(so2, nam);
    // The credential that so2 came with is released before the pointer is overwritten, or its
    // reference would be lost. The connection then gets a duplicate of the listener's.
    if (so2->so_cred != nullptr) kauth_cred_free(so2->so_cred);
    so2->so_cred = so->so_cred != nullptr ? kauth_cred_dup(so->so_cred) : nullptr;
    sounlock(so);
    if (mask != nullptr) sigsuspendteardown(l);
    fd_putfile(static_cast<unsigned>(sock));
    if (error != 0) {
        m_freem(nam);
        // The connection has already left the queue, so on failure it is closed, not put back.
        fp2->f_data = nullptr;
        (void)soclose(so2);
        fd_abort(p, fp2, static_cast<unsigned>(fd));
        return error;
    }
    fd_set_exclose(l, fd, (flags & SOCK_CLOEXEC) != 0);
    // Publishing comes last, once type, operations, data and the close-on-exec setting are in
    // place, because other threads can use the descriptor from here on.
    fd_affix(p, fp2, static_cast<unsigned>(fd));
    if (name != nullptr)
        *name = nam;
    else
        m_freem(nam);
    return 0;

bad:
    sounlock(so);
    if (mask != nullptr) sigsuspendteardown(l);
    m_freem(nam);
    fd_putfile(static_cast<unsigned>(sock));
    fd_abort(p, fp2, static_cast<unsigned>(fd));
    return error;
}

namespace {
int accept_common(struct lwp* l, int s, struct sockaddr* name, socklen_t* anamelen, const sigset_t* mask,
                  int flags, int clrflags, register_t* retval) {
    struct mbuf* nam;
    int error = do_sys_accept(l, s, &nam, retval, mask, flags, clrflags);
    if (error != 0) return error;
    error = copyout_sockname(name, anamelen, MSG_LEN_IN_USER_SPACE, nam);
    m_freem(nam);
    // The descriptor is already published, so it is closed with fd_close instead of fd_abort, and
    // the accepted connection goes with it.
    if (error != 0) {
        const unsigned fd = static_cast<unsigned>(*retval);
        if (fd_getfile(fd) != nullptr) (void)fd_close(fd);
    }
    return error;
}
}  // namespace

int sys_accept(struct lwp* l, const struct sys_accept_args* uap, register_t* retval) {
    return accept_common(l, SCARG(uap, s), SCARG(uap, name), SCARG(uap, anamelen), nullptr, 0, 0, retval);
}

int sys_paccept(struct lwp* l, const struct sys_paccept_args* uap, register_t* retval) {
    sigset_t mask;
    const sigset_t* mp = nullptr;
    if (SCARG(uap, mask) != nullptr) {
        // Copied in before anything is acquired, so a bad address needs no cleanup.
        if (const int error = copyin(SCARG(uap, mask), &mask, sizeof mask); error != 0) return error;
        mp = &mask;
    }
    return accept_common(l, SCARG(uap, s), SCARG(uap, name), SCARG(uap, anamelen), mp, SCARG(uap, flags),
                         FNONBLOCK, retval);
}

// With MSG_LEN_IN_USER_SPACE alen is a user address, read and written by copyin and copyout;
// without it alen is a kernel variable. asa is a user address either way, and a null asa leaves
// the length untouched.
int copyout_sockname(struct sockaddr* asa, socklen_t* alen, int flags, struct mbuf* addr) {
    if (asa == nullptr) return 0;
    int len;
    if (flags & MSG_LEN_IN_USER_SPACE) {
        if (const int error = copyin(alen, &len, sizeof len); error != 0) return error;
    } else {
        len = static_cast<int>(*alen);
    }
    if (len < 0) return EINVAL;
    if (addr == nullptr) {
        len = 0;
    } else {
        // The shorter length wins, and that length is reported: a 16-byte address with room for 8
        // copies 8 bytes and returns 8.
        if (len > addr->m_len) len = addr->m_len;
        if (ktrace_on) ktr_kuser("mbsoname", mtod(addr, void*), static_cast<size_t>(len));
        if (const int error = copyout(mtod(addr, void*), asa, static_cast<size_t>(len)); error != 0)
            return error;
    }
    if (flags & MSG_LEN_IN_USER_SPACE) return copyout(&len, alen, sizeof len);
    *alen = static_cast<socklen_t>(len);
    return 0;
}

// getsockname and getpeername: the protocol writes the address into a
// fresh mbuf under the socket lock; the peer's needs a connection.
static int socket_address(int fd, struct mbuf** nam, bool peer) {
    struct socket* so;
    struct file* fp;
    *nam = nullptr;
    int error = getsock(fd, &so, &fp);
    if (error != 0) return error;
    // Allocated before the lock is taken, because MBUF_WAIT may sleep.
    struct mbuf* m = m_getclr(MBUF_WAIT, MT_SONAME);
    solock(so);
    if (!peer)
        error = so->so_proto->pr_usrreqs->pr_sockaddr(so, m);
    else if ((so->so_state & SS_ISCONNECTED) == 0)
        error = ENOTCONN;
    else
        error = so->so_proto->pr_usrreqs->pr_peeraddr(so, m);
    sounlock(so);
    fd_putfile(static_cast<unsigned>(fd));
    if (error != 0)
        m_freem(m);
    else
        *nam = m;
    return error;
}

int do_sys_getsockname(int fd, struct mbuf** nam) { return socket_address(fd, nam, false); }

int do_sys_getpeername(int fd, struct mbuf** nam) { return socket_address(fd, nam, true); }

namespace {
// The mbuf is owned here once the engine succeeds, and is freed whether or not the copy to the
// user works.
int name_call(int (*engine)(int, struct mbuf**), int fd, struct sockaddr* asa, socklen_t* alen) {
    struct mbuf* m;
    int error = engine(fd, &m);
    if (error != 0) return error;
    error = copyout_sockname(asa, alen, MSG_LEN_IN_USER_SPACE, m);
    m_freem(m);
    return error;
}
}  // namespace

int sys_getsockname(struct lwp*, const struct sys_getsockname_args* uap, register_t*) {
    return name_call(do_sys_getsockname, SCARG(uap, fdes), SCARG(uap, asa), SCARG(uap, alen));
}

int sys_getpeername(struct lwp*, const struct sys_getpeername_args* uap, register_t*) {
    return name_call(do_sys_getpeername, SCARG(uap, fdes), SCARG(uap, asa), SCARG(uap, alen));
}

int sys_shutdown(struct lwp*, const struct sys_shutdown_args* uap, register_t*) {
    struct socket* so;
    struct file* fp;
    int error = getsock(SCARG(uap, s), &so, &fp);
    if (error != 0) return error;
    solock(so);
    error = soshutdown(so, SCARG(uap, how));
    sounlock(so);
    fd_putfile(static_cast<unsigned>(SCARG(uap, s)));
    return error;
}

// ---- Options.

int sys_setsockopt(struct lwp*, const struct sys_setsockopt_args* uap, register_t*) {
    const size_t len = SCARG(uap, valsize);
    // A null value is accepted with length 0; the option record then stays empty.
    if ((len > 0 && SCARG(uap, val) == nullptr) || len > SOCK_MAXOPTLEN) return EINVAL;
    struct socket* so;
    struct file* fp;
    int error = getsock(SCARG(uap, s), &so, &fp);
    if (error != 0) return error;
    struct sockopt sopt;
    sockopt_init(&sopt, SCARG(uap, level), SCARG(uap, name), len);
    if (len > 0 && sopt.sopt_data == nullptr) {
        error = ENOMEM;
    } else if (len > 0) {
        error = copyin(SCARG(uap, val), sopt.sopt_data, len);
    }
    // Allocation and copy failures skip the option call but still go through the common release
    // below.
    if (error == 0) error = sosetopt(so, &sopt);
    // The file's flag follows the socket's option whatever the result.
    if (so->so_options & SO_NO_SIGPIPE)
        atomic_or_32(&fp->f_flag, FILE_NOSIGPIPE);
    else
        atomic_and_32(&fp->f_flag, ~static_cast<uint32_t>(FILE_NOSIGPIPE));
    sockopt_destroy(&sopt);
    fd_putfile(static_cast<unsigned>(SCARG(uap, s)));
    return error;
}

int sys_getsockopt(struct lwp*, const struct sys_getsockopt_args* uap, register_t*) {
    socklen_t valsize = 0;
    // With a null val the length is not read either and valsize stays 0. The option is still
    // looked up, so asking for SO_ERROR this way clears it without copying it out.
    if (SCARG(uap, val) != nullptr) {
        if (const int error = copyin(SCARG(uap, avalsize), &valsize, sizeof valsize); error != 0) return error;
    }
    struct socket* so;
    struct file* fp;
    int error = getsock(SCARG(uap, s), &so, &fp);
    if (error != 0) return error;
    struct sockopt sopt;
    // Started at size 0 so that sockopt_set can give the record the size of the option.
    sockopt_init(&sopt, SCARG(uap, level), SCARG(uap, name), 0);
    solock(so);
    // The send path consults the file flag when it decides on SIGPIPE, so the option bit is
    // brought into line with the flag before it is read.
    if (fp->f_flag & FILE_NOSIGPIPE)
        so->so_options |= SO_NO_SIGPIPE;
    else
        so->so_options &= ~SO_NO_SIGPIPE;
    sounlock(so);
    error = sogetopt(so, &sopt);
    if (error == 0 && SCARG(uap, val) != nullptr && valsize > 0) {
        size_t len = valsize;
        // A short buffer gets a truncated value and the truncated length: 4 bytes asked of an
        // 8-byte struct linger return 4.
        if (len > sopt.sopt_size) len = sopt.sopt_size;
        error = copyout(sopt.sopt_data, SCARG(uap, val), len);
        if (error == 0) {
            const socklen_t out = static_cast<socklen_t>(len);
            error = copyout(&out, SCARG(uap, avalsize), sizeof out);
        }
    }
    sockopt_destroy(&sopt);
    fd_putfile(static_cast<unsigned>(SCARG(uap, s)));
    return error;
}

// ---- Sending.

int do_sys_sendmsg_so(struct lwp* l, int s, struct socket* so, struct file* fp, struct msghdr* mp, int flags,
                      register_t* retsize) {
    if (ktrace_on) ktr_kuser("msghdr", mp, sizeof *mp);
    // An address or control chain handed over as an mbuf belongs to this function, just like one
    // built by sockargs. Success also falls through to bad, where to is freed.
    struct mbuf* to = (mp->msg_flags & MSG_NAME_IN_MBUF) ? static_cast<struct mbuf*>(mp->msg_name) : nullptr;
    struct mbuf* control =
        (mp->msg_flags & MSG_CONTROL_IN_MBUF) ? static_cast<struct mbuf*>(mp->msg_control) : nullptr;
    iov_copy iv;
    iov_trace tr;
    size_t len = 0;
    struct uio auio;
    int error = iv.gather(mp, &len);
    if (error != 0) goto bad;
    if (to == nullptr && mp->msg_name != nullptr) {
        if ((error = sockargs(&to, mp->msg_name, mp->msg_namelen, MT_SONAME)) != 0) goto bad;
    }
    if (mp->msg_control != nullptr) {
        // Fewer bytes than one header cannot form a control message.
        if (mp->msg_controllen < CMSG_HDRSZ) {
            error = EINVAL;
            goto bad;
        }
        if (control == nullptr) {
            if ((error = sockargs(&control, mp->msg_control, mp->msg_controllen, MT_CONTROL)) != 0) goto bad;
        }
    }
    iv.to_uio(&auio, len, UIO_WRITE, l);
    tr.take(iv.iov, iv.n);
    // The control chain is the protocol's from here on.
    error = (*so->so_send)(so, to, &auio, nullptr, control, flags, l);
    // Cleared so that the m_freem at bad does not free a chain that so_send has already taken.
    control = nullptr;
    if (error != 0) {
        // Of 1000 bytes with 400 left in uio_resid, an interrupted send returns 600 and no error.
        // EPIPE is not forgiven this way.
        if (auio.uio_resid != len && partial_ok(error)) error = 0;
        // Either the file's flag or this call's MSG_NOSIGNAL holds the signal back; EPIPE itself
        // is still returned.
        if (error == EPIPE && (fp->f_flag & FILE_NOSIGPIPE) == 0 && (flags & MSG_NOSIGNAL) == 0) post_sigpipe(l);
    }
    if (error == 0) *retsize = static_cast<register_t>(len - auio.uio_resid);
    tr.emit(s, UIO_WRITE, len - auio.uio_resid, error);
bad:
    m_freem(to);
    m_freem(control);
    return error;
}

int do_sys_sendmsg(struct lwp* l, int s, struct msghdr* mp, int flags, register_t* retsize) {
    struct socket* so;
    struct file* fp;
    const int error = getsock(s, &so, &fp);
    if (error != 0) {
        // do_sys_sendmsg_so is not reached on this path, so mbufs in the header are freed here.
        // Callers thus give them up whatever the result.
        if (mp->msg_flags & MSG_NAME_IN_MBUF) m_freem(static_cast<struct mbuf*>(mp->msg_name));
        if (mp->msg_flags & MSG_CONTROL_IN_MBUF) m_freem(static_cast<struct mbuf*>(mp->msg_control));
        return error;
    }
    const int e = do_sys_sendmsg_so(l, s, so, fp, mp, flags, retsize);
    fd_putfile(static_cast<unsigned>(s));
    return e;
}

int sys_sendto(struct lwp* l, const struct sys_sendto_args* uap, register_t* retval) {
    // The iovec lives in kernel memory though its buffer is a user address, so
    // MSG_IOV_IN_USER_SPACE stays off and gather uses the array in place.
    struct iovec aiov = {const_cast<void*>(SCARG(uap, buf)), SCARG(uap, len)};
    struct msghdr msg = {};
    msg.msg_name = const_cast<struct sockaddr*>(SCARG(uap, to));
    msg.msg_namelen = SCARG(uap, tolen);
    msg.msg_iov = &aiov;
    msg.msg_iovlen = 1;
    return do_sys_sendmsg(l, SCARG(uap, s), &msg, SCARG(uap, flags), retval);
}

int sys_sendmsg(struct lwp* l, const struct sys_sendmsg_args* uap, register_t* retval) {
    struct msghdr msg;
    if (const int error = copyin(SCARG(uap, msg), &msg, sizeof msg); error != 0) return error;
    // Replaces the flags word that was copied in. A leftover MSG_NAME_IN_MBUF or
    // MSG_CONTROL_IN_MBUF would make the engine take user pointers for mbufs.
    msg.msg_flags = MSG_IOV_IN_USER_SPACE;
    return do_sys_sendmsg(l, SCARG(uap, s), &msg, SCARG(uap, flags), retval);
}

// The end of sendmmsg and recvmmsg: the count of messages done, and an
// error after the first is left for the next call on the socket.
static int mmsg_done(struct socket* so, int s, unsigned dg, int error, register_t* retval) {
    *retval = static_cast<register_t>(dg);
    // With 3 messages done and the fourth failing, the call returns 3 and parks the error in
    // so_error. With none done, the error is returned directly.
    if (dg != 0 && error != 0) {
        solock(so);
        so->so_error = static_cast<u_short>(error);
        sounlock(so);
        error = 0;
    }
    fd_putfile(static_cast<unsigned>(s));
    return error;
}

int sys_sendmmsg(struct lwp* l, const struct sys_sendmmsg_args* uap, register_t* retval) {
    const int s = SCARG(uap, s);
    unsigned vlen = SCARG(uap, vlen);
    // A larger count is cut down, not refused, and the returned count tells the caller how far the
    // call got. sys_recvmmsg does the same.
    if (vlen > SOCK_MAXMMSG) vlen = SOCK_MAXMMSG;
    const int flags = static_cast<int>((SCARG(uap, flags) & MSG_USERFLAGS) | MSG_IOV_IN_USER_SPACE);
    struct socket* so;
    struct file* fp;
    int error = getsock(s, &so, &fp);
    if (error != 0) return error;
    unsigned dg = 0;
    for (; dg < vlen; dg++) {
        struct mmsghdr mmsg;
        struct mmsghdr* up = SCARG(uap, mmsg) + dg;
        if ((error = copyin(up, &mmsg, sizeof mmsg)) != 0) break;
        struct msghdr* msg = &mmsg.msg_hdr;
        msg->msg_flags = flags;
        register_t len = 0;
        if ((error = do_sys_sendmsg_so(l, s, so, fp, msg, flags, &len)) != 0) break;
        if (ktrace_on) ktr_kuser("msghdr", msg, sizeof *msg);
        mmsg.msg_len = static_cast<unsigned>(len);
        // dg rises after this copy, so it counts messages whose length has reached the caller.
        if ((error = copyout(&mmsg.msg_len, &up->msg_len, sizeof mmsg.msg_len)) != 0) break;
    }
    return mmsg_done(so, s, dg, error, retval);
}

// ---- Receiving.

void free_control_mbuf(struct lwp*, struct mbuf* control, struct mbuf* uncopied) {
    // Frees the whole chain, and from uncopied onward also closes the descriptors in rights
    // messages, because the caller has not been told their numbers. Passing control as uncopied
    // covers the whole chain; passing null closes none.
    bool closing = false;
    while (control != nullptr) {
        if (control == uncopied) closing = true;
        if (closing && is_rights(control)) close_rights(control);
        control = m_free(control);
    }
}

int copyout_msg_control(struct lwp* l, struct msghdr* mp, struct mbuf* control) {
    // The cast makes a length beyond the int range negative, which the next test treats as no
    // room.
    long room = static_cast<int>(mp->msg_controllen);
    if (control == nullptr || room <= 0) {
        mp->msg_controllen = 0;
        free_control_mbuf(l, control, control);
        return 0;
    }
    const long given = room;
    auto* q = static_cast<char*>(mp->msg_control);
    struct mbuf* m = control;
    while (m != nullptr) {
        // The message's own length, not its mbuf's padded one.
        long i = m->m_len;
        if (static_cast<size_t>(i) >= CMSG_HDRSZ) {
            const long len = mtod(m, const struct cmsghdr*)->cmsg_len;
            // The header's own length is used when it covers at least a header and is shorter than
            // the mbuf; otherwise m_len stands.
            if (len >= static_cast<long>(CMSG_HDRSZ) && len < i) i = len;
        }
        if (room < i) {
            mp->msg_flags |= MSG_CTRUNC;
            // Access rights are delivered whole or not at all.
            if (is_rights(m)) break;
            i = room;
        }
        const int error = copyout(mtod(m, void*), q, static_cast<size_t>(i));
        if (ktrace_on) ktr_kuser("msgcontrol", mtod(m, void*), static_cast<size_t>(i));
        if (error != 0) {
            // The caller gets an error instead of a result, so descriptors in messages already
            // copied are closed as well.
            free_control_mbuf(l, control, control);
            return error;
        }
        m = m->m_next;
        // Padding is added when another message follows. Two 20-byte messages in 64 bytes of room
        // use 24 and 20, which leaves 20 and reports 64 - 20 = 44.
        if (m != nullptr) i = static_cast<long>(align8(static_cast<size_t>(i)));
        q += i;
        room -= i;
        if (room <= 0) break;
    }
    // Messages left behind are lost to the caller: say so.
    if (m != nullptr) mp->msg_flags |= MSG_CTRUNC;
    free_control_mbuf(l, control, m);
    // Padding can push room below zero; counting that as 0 keeps the reported length within the
    // length given.
    mp->msg_controllen = static_cast<socklen_t>(given - (room > 0 ? room : 0));
    return 0;
}

int do_sys_recvmsg_so(struct lwp* l, int s, struct socket* so, struct msghdr* mp, struct mbuf** from,
                      struct mbuf** control, register_t* retsize) {
    if (ktrace_on) ktr_kuser("msghdr", mp, sizeof *mp);
    // Cleared first, so that the early return below leaves the caller nothing to free.
    if (from != nullptr) *from = nullptr;
    if (control != nullptr) *control = nullptr;
    iov_copy iv;
    iov_trace tr;
    size_t len = 0;
    int error = iv.gather(mp, &len);
    if (error != 0) return error;
    struct uio auio;
    iv.to_uio(&auio, len, UIO_READ, l);
    tr.take(iv.iov, iv.n);
    // Must follow gather, which still needs MSG_IOV_IN_USER_SPACE. so_receive takes the user's
    // flags from this word and reports its own through it.
    mp->msg_flags &= MSG_USERFLAGS;
    error = (*so->so_receive)(so, from, &auio, nullptr, control, &mp->msg_flags);
    const size_t moved = len - auio.uio_resid;
    // As in sending, bytes already moved turn an interruption into a short success; the address
    // and control data are then kept too.
    if (error != 0 && moved != 0 && partial_ok(error)) error = 0;
    *retsize = static_cast<register_t>(moved);
    tr.emit(s, UIO_READ, moved, error);
    if (error != 0) {
        if (from != nullptr) {
            m_freem(*from);
            *from = nullptr;
        }
        if (control != nullptr) {
            // The caller sees a failure, so received descriptors are closed here and not just the
            // mbufs freed.
            free_control_mbuf(l, *control, *control);
            *control = nullptr;
        }
    }
    return error;
}

int do_sys_recvmsg(struct lwp* l, int s, struct msghdr* mp, struct mbuf** from, struct mbuf** control,
                   register_t* retsize) {
    struct socket* so;
    struct file* fp;
    int error = getsock(s, &so, &fp);
    // from and control have not been written on this path, so callers may look at them after a
    // return of 0 but not otherwise.
    if (error != 0) return error;
    error = do_sys_recvmsg_so(l, s, so, mp, from, control, retsize);
    fd_putfile(static_cast<unsigned>(s));
    return error;
}

int sys_recvfrom(struct lwp* l, const struct sys_recvfrom_args* uap, register_t* retval) {
    struct iovec aiov = {SCARG(uap, buf), SCARG(uap, len)};
    struct msghdr msg = {};
    msg.msg_iov = &aiov;
    msg.msg_iovlen = 1;
    msg.msg_flags = SCARG(uap, flags) & MSG_USERFLAGS;
    struct mbuf* from;
    int error = do_sys_recvmsg(l, SCARG(uap, s), &msg, &from, nullptr, retval);
    if (error != 0) return error;
    error = copyout_sockname(SCARG(uap, from), SCARG(uap, fromlenaddr), MSG_LEN_IN_USER_SPACE, from);
    m_freem(from);
    return error;
}

int sys_recvmsg(struct lwp* l, const struct sys_recvmsg_args* uap, register_t* retval) {
    struct msghdr msg;
    int error = copyin(SCARG(uap, msg), &msg, sizeof msg);
    if (error != 0) return error;
    msg.msg_flags = (SCARG(uap, flags) & MSG_USERFLAGS) | MSG_IOV_IN_USER_SPACE;
    struct mbuf *from, *control;
    // Without a control buffer control stays unset, so the same test on msg_control guards its use
    // below.
    error = do_sys_recvmsg(l, SCARG(uap, s), &msg, &from, msg.msg_control != nullptr ? &control : nullptr, retval);
    if (error != 0) return error;
    error = recv_copyout(l, &msg, from, msg.msg_control != nullptr ? control : nullptr);
    m_freem(from);
    if (error == 0) error = copyout_msg_result(&msg, SCARG(uap, msg));
    return error;
}

int sys_recvmmsg(struct lwp* l, const struct sys_recvmmsg_args* uap, register_t* retval) {
    struct timespec ts, deadline = {};
    const bool timed = SCARG(uap, timeout) != nullptr;
    if (timed) {
        if (const int error = copyin(SCARG(uap, timeout), &ts, sizeof ts); error != 0) return error;
        struct timespec now;
        getnanotime(&now);
        // The timeout is made absolute once, so time spent on earlier messages counts against it.
        timespecadd(&now, &ts, &deadline);
    }
    const int s = SCARG(uap, s);
    unsigned vlen = SCARG(uap, vlen);
    if (vlen > SOCK_MAXMMSG) vlen = SOCK_MAXMMSG;
    int flags = static_cast<int>((SCARG(uap, flags) & MSG_USERFLAGS) | MSG_IOV_IN_USER_SPACE);
    struct socket* so;
    struct file* fp;
    int error = getsock(s, &so, &fp);
    if (error != 0) return error;
    struct mbuf* from = nullptr;
    unsigned dg = 0;
    for (; dg < vlen;) {
        struct mmsghdr mmsg;
        struct mmsghdr* up = SCARG(uap, mmsg) + dg;
        if ((error = copyin(up, &mmsg, sizeof mmsg)) != 0) break;
        struct msghdr* msg = &mmsg.msg_hdr;
        // MSG_WAITFORONE is carried out by this loop and is not passed on to the receive.
        msg->msg_flags = flags & ~MSG_WAITFORONE;
        // do_sys_recvmsg_so clears from on entry, so the previous message's address has to be
        // freed before the call.
        m_freem(from);
        from = nullptr;
        struct mbuf* control = nullptr;
        register_t len = 0;
        error = do_sys_recvmsg_so(l, s, so, msg, &from, msg->msg_control != nullptr ? &control : nullptr, &len);
        if (error != 0) {
            // Running dry after at least one message is a normal end. Without this, mmsg_done
            // would leave EWOULDBLOCK in so_error.
            if (error == EWOULDBLOCK && dg != 0) error = 0;
            break;
        }
        error = recv_copyout(l, msg, from, msg->msg_control != nullptr ? control : nullptr);
        if (error != 0) break;
        mmsg.msg_len = static_cast<unsigned>(len);
        error = copyout_msg_result(msg, &up->msg_hdr);
        if (error == 0) error = copyout(&mmsg.msg_len, &up->msg_len, sizeof mmsg.msg_len);
        if (error != 0) break;
        dg++;
        // An out-of-band message ends the batch, after it has been counted.
        if (msg->msg_flags & MSG_OOB) break;
        if (timed) {
            // Checked only after a message, and only once the deadline
            // is a whole second behind.
            struct timespec now;
            getnanotime(&now);
            // With the deadline at 12.0 s, a check at 12.5 s finds 0 whole seconds and goes on,
            // while one at 13.0 s finds 1 and stops.
            timespecsub(&now, &deadline, &now);
            if (now.tv_sec > 0) break;
        }
        // The first receive may block; after it has succeeded, the rest take what is already
        // there.
        if (flags & MSG_WAITFORONE) flags |= MSG_NOWAIT;
    }
    // Frees the address of the last message, whichever way the loop ended.
    m_freem(from);
    return mmsg_done(so, s, dg, error, retval);
}

}  // extern "C"
