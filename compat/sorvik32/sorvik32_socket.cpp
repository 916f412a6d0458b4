// The message calls of sorvik32 programs: their headers, vectors and,
// above all, control messages are re-laid between the 12-byte headers
// with data at 4 that the older convention uses and the kernel's 16-byte
// ones with data at 8, around the socket layer's common send and receive
// engines.  The other socket calls take the native records as they are
// (generated from the table).

#include "compat/sorvik32/sorvik32_socket.h"

#include "compat/sorvik32/sorvik32_syscallargs.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/ktrace.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syscallargs_socket.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

constexpr uint64_t round4(uint64_t n) { return (n + 3u) & ~uint64_t{3}; }
constexpr uint64_t round8(uint64_t n) { return (n + 7u) & ~uint64_t{7}; }

constexpr uint32_t kHdr32 = sizeof(struct sorvik32_cmsghdr);
constexpr uint32_t kHdrNative = CMSG_HDRSZ;
// A native message is one word longer than the same 32-bit one.
constexpr uint32_t kLenDelta = kHdrNative - kHdr32;

template <typename T>
T* uaddr(uint32_t a) {
    return sorvik32_ptr<T*>(a);
}

// A message's vector in kernel memory, as the engines take it with the
// header's "vector in user space" flag clear: the bases stay user
// addresses of the caller's space.
struct iov32 {
    struct iovec small[SORVIK32_SMALLIOV];
    struct iovec* v = small;
    uint32_t n = 0;

    int fetch(uint32_t uiov, int32_t count) {
        if (static_cast<uint32_t>(count) > SORVIK32_MAXIOV) return EMSGSIZE;
        if (static_cast<uint32_t>(count) > SORVIK32_SMALLIOV) {
            auto* a = static_cast<struct iovec*>(kmem_alloc(static_cast<size_t>(count) * sizeof(struct iovec), KM_SLEEPOK));
            if (a == nullptr) return ENOMEM;
            v = a;
        }
        n = static_cast<uint32_t>(count);
        for (uint32_t i = 0; i < n; i++) {
            struct sorvik32_iovec e;
            if (const int error = copyin(uaddr<const void>(uiov + i * sizeof e), &e, sizeof e); error != 0)
                return error;
            v[i].iov_base = uaddr<void>(e.iov_base);
            v[i].iov_len = e.iov_len;
        }
        return 0;
    }
    ~iov32() {
        if (v != small) kmem_free(v, static_cast<size_t>(n) * sizeof *v);
    }
};

bool is_rights(const struct cmsghdr* cm) { return cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS; }

// The 32-bit control area of a send, converted into one control mbuf of
// native messages: inline while it fits, else in a buffer of its own.
int control_in(uint32_t uctl, uint32_t ulen, struct mbuf** mp) {
    *mp = nullptr;
    struct mbuf* m = m_get(MBUF_WAIT, MT_CONTROL);
    if (m == nullptr) return ENOBUFS;
    unsigned char* buf = mtod(m, unsigned char*);
    memset(buf, 0, MLEN);
    unsigned char* heap = nullptr;
    uint64_t cap = MLEN, built = 0;
    int64_t remaining = ulen;
    uint32_t pos = uctl;
    int error = 0;
    for (;;) {
        struct sorvik32_cmsghdr h;
        if ((error = copyin(uaddr<const void>(pos), &h, sizeof h)) != 0) break;
        if (h.cmsg_len < kHdr32 || h.cmsg_len > remaining) {
            error = EINVAL;
            break;
        }
        const uint64_t data = h.cmsg_len - kHdr32;
        const uint64_t space = kHdrNative + round8(data);
        if (built + space > cap) {
            const uint64_t total = built + space;
            if (total >= SORVIK32_MAXCTL) {
                error = EINVAL;
                break;
            }
            auto* p = static_cast<unsigned char*>(kern_malloc(static_cast<size_t>(total), 0));
            if (p == nullptr) {
                error = ENOMEM;
                break;
            }
            memcpy(p, buf, static_cast<size_t>(built));
            memset(p + built, 0, static_cast<size_t>(total - built));
            if (heap != nullptr) kern_free(heap);
            heap = buf = p;
            cap = total;
        }
        auto* cm = reinterpret_cast<struct cmsghdr*>(buf + built);
        cm->cmsg_len = h.cmsg_len + kLenDelta;
        cm->cmsg_level = h.cmsg_level;
        cm->cmsg_type = h.cmsg_type;
        if (data != 0 &&
            (error = copyin(uaddr<const void>(pos + kHdr32), buf + built + kHdrNative, static_cast<size_t>(data))) != 0)
            break;
        built += space;
        pos += static_cast<uint32_t>(round4(h.cmsg_len));
        remaining -= static_cast<int64_t>(round4(h.cmsg_len));
        if (remaining < static_cast<int64_t>(kHdr32)) break;
    }
    if (error != 0) {
        if (heap != nullptr) kern_free(heap);
        (void)m_free(m);
        return error;
    }
    // The inline area holds the external storage's descriptor from here on.
    if (heap != nullptr) m_attach_malloc(m, heap, static_cast<size_t>(cap));
    m->m_len = static_cast<int>(round8(built));
    if (ktrace_on) ktr_kuser("msgcontrol", mtod(m, void*), static_cast<size_t>(m->m_len));
    *mp = m;
    return 0;
}

// Closes the descriptors that the access-rights messages of m carry from
// byte off on: passed to the caller's table, but never shown to it.
void close_rights_from(const struct mbuf* m, int off) {
    while (m->m_len - off >= static_cast<int>(kHdrNative)) {
        const auto* cm = reinterpret_cast<const struct cmsghdr*>(mtod(m, const char*) + off);
        if (cm->cmsg_len < kHdrNative || cm->cmsg_len > static_cast<uint32_t>(m->m_len - off)) return;
        if (is_rights(cm)) {
            const size_t nfds = (cm->cmsg_len - kHdrNative) / sizeof(int);
            const unsigned char* p = reinterpret_cast<const unsigned char*>(cm) + kHdrNative;
            for (size_t i = 0; i < nfds; i++) {
                int fd;
                memcpy(&fd, p + i * sizeof fd, sizeof fd);
                if (fd < 0 || fd_getfile(static_cast<unsigned>(fd)) == nullptr) continue;
                (void)fd_close(static_cast<unsigned>(fd));
            }
        }
        off += static_cast<int>(round8(cm->cmsg_len));
    }
}

// The received control chain into the caller's 32-bit control area of
// *controllen bytes at uctl; *controllen becomes the bytes written.  The
// chain is always consumed.  Descriptors the caller is not shown (a cut
// rights message and what follows it) are closed; on an error, all.
int control_out(struct lwp* l, uint32_t uctl, socklen_t* controllen, int* flags, struct mbuf* control) {
    if (control == nullptr || *controllen == 0) {
        *controllen = 0;
        free_control_mbuf(l, control, control);
        return 0;
    }
    int64_t remaining = *controllen;
    uint32_t pos = uctl;
    struct mbuf* m = control;
    int off = 0;
    bool stopped = false;
    while (m != nullptr && !stopped) {
        for (off = 0; off < m->m_len;) {
            const int rest = m->m_len - off;
            const auto* cm = reinterpret_cast<const struct cmsghdr*>(mtod(m, const char*) + off);
            if (rest < static_cast<int>(kHdrNative) || cm->cmsg_len < kHdrNative ||
                cm->cmsg_len > static_cast<uint32_t>(rest)) {
                free_control_mbuf(l, control, control);
                return EINVAL;
            }
            const uint32_t len32 = cm->cmsg_len - kLenDelta;
            uint32_t copied = len32;
            if (len32 > remaining) {
                *flags |= MSG_CTRUNC;
                // Access rights are delivered whole or not at all.
                if (is_rights(cm)) {
                    stopped = true;
                    break;
                }
                copied = static_cast<uint32_t>(remaining);
            }
            if (ktrace_on) ktr_kuser("msgcontrol", cm, cm->cmsg_len);
            const struct sorvik32_cmsghdr h = {len32, cm->cmsg_level, cm->cmsg_type};
            int error = copyout(&h, uaddr<void>(pos), copied < kHdr32 ? copied : kHdr32);
            if (error == 0 && copied > kHdr32)
                error = copyout(reinterpret_cast<const char*>(cm) + kHdrNative, uaddr<void>(pos + kHdr32),
                                copied - kHdr32);
            if (error != 0) {
                free_control_mbuf(l, control, control);
                return error;
            }
            off += static_cast<int>(round8(cm->cmsg_len));
            const uint64_t space = round4(copied);
            if (space > static_cast<uint64_t>(remaining)) {
                pos += copied;
                remaining = 0;
            } else {
                remaining -= static_cast<int64_t>(space);
                pos += static_cast<uint32_t>(space);
            }
            if (remaining <= 0) {
                stopped = true;
                break;
            }
        }
        if (!stopped) m = m->m_next;
    }
    if (m != nullptr) {
        // What is left is lost to the caller: say so, and take back the
        // descriptors it carries.
        if (off < m->m_len || m->m_next != nullptr) *flags |= MSG_CTRUNC;
        close_rights_from(m, off);
        m = m->m_next;
    }
    free_control_mbuf(l, control, m);
    *controllen = pos - uctl;
    return 0;
}

}  // namespace

extern "C" {

int sorvik32_sendmsg(struct lwp* l, const struct sorvik32_sendmsg_args* uap, register_t* retval) {
    struct sorvik32_msghdr h;
    int error = copyin(uaddr<const void>(SCARG32(uap, msg)), &h, sizeof h);
    if (error != 0) return error;
    struct msghdr msg = {};
    msg.msg_name = uaddr<void>(h.msg_name);
    msg.msg_namelen = h.msg_namelen;
    struct mbuf* control = nullptr;
    if (h.msg_control != 0 && h.msg_controllen >= kHdr32) {
        if ((error = control_in(h.msg_control, h.msg_controllen, &control)) != 0) return error;
        msg.msg_control = control;
        msg.msg_controllen = static_cast<socklen_t>(control->m_len);
        msg.msg_flags = MSG_CONTROL_IN_MBUF;
    }
    iov32 iv;
    if ((error = iv.fetch(h.msg_iov, h.msg_iovlen)) != 0) {
        m_freem(control);
        return error;
    }
    msg.msg_iov = iv.v;
    msg.msg_iovlen = static_cast<int>(iv.n);
    // The engine consumes the control mbuf on every path.
    return do_sys_sendmsg(l, SCARG32(uap, s), &msg, SCARG32(uap, flags), retval);
}

int sorvik32_recvmsg(struct lwp* l, const struct sorvik32_recvmsg_args* uap, register_t* retval) {
    auto* uh = uaddr<struct sorvik32_msghdr>(SCARG32(uap, msg));
    struct sorvik32_msghdr h;
    int error = copyin(uh, &h, sizeof h);
    if (error != 0) return error;
    iov32 iv;
    if ((error = iv.fetch(h.msg_iov, h.msg_iovlen)) != 0) return error;
    struct msghdr msg = {};
    msg.msg_name = uaddr<void>(h.msg_name);
    msg.msg_namelen = h.msg_namelen;
    msg.msg_iov = iv.v;
    msg.msg_iovlen = static_cast<int>(iv.n);
    msg.msg_control = uaddr<void>(h.msg_control);
    msg.msg_controllen = h.msg_controllen;
    msg.msg_flags = SCARG32(uap, flags) & MSG_USERFLAGS;
    struct mbuf *from = nullptr, *control = nullptr;
    error = do_sys_recvmsg(l, SCARG32(uap, s), &msg, &from, h.msg_control != 0 ? &control : nullptr, retval);
    if (error != 0) return error;
    if (h.msg_control != 0 &&
        (error = control_out(l, h.msg_control, &msg.msg_controllen, &msg.msg_flags, control)) != 0) {
        m_freem(from);
        return error;
    }
    error = copyout_sockname(static_cast<struct sockaddr*>(msg.msg_name), &msg.msg_namelen, 0, from);
    m_freem(from);
    if (error != 0) return error;
    if (ktrace_on) ktr_kuser("msghdr", &msg, sizeof msg);
    h.msg_namelen = msg.msg_namelen;
    h.msg_controllen = msg.msg_controllen;
    h.msg_flags = msg.msg_flags;
    return copyout(&h, uh, sizeof h);
}

int sorvik32_sendto(struct lwp* l, const struct sorvik32_sendto_args* uap, register_t* retval) {
    struct iovec aiov = {uaddr<void>(SCARG32(uap, buf)), SCARG32(uap, len)};
    struct msghdr msg = {};
    msg.msg_name = uaddr<void>(SCARG32(uap, to));
    msg.msg_namelen = SCARG32(uap, tolen);
    msg.msg_iov = &aiov;
    msg.msg_iovlen = 1;
    return do_sys_sendmsg(l, SCARG32(uap, s), &msg, SCARG32(uap, flags), retval);
}

int sorvik32_recvfrom(struct lwp* l, const struct sorvik32_recvfrom_args* uap, register_t* retval) {
    struct iovec aiov = {uaddr<void>(SCARG32(uap, buf)), SCARG32(uap, len)};
    struct msghdr msg = {};
    msg.msg_iov = &aiov;
    msg.msg_iovlen = 1;
    msg.msg_flags = SCARG32(uap, flags) & MSG_USERFLAGS;
    struct mbuf* from = nullptr;
    int error = do_sys_recvmsg(l, SCARG32(uap, s), &msg, &from, nullptr, retval);
    if (error != 0) return error;
    error = copyout_sockname(uaddr<struct sockaddr>(SCARG32(uap, from)), uaddr<socklen_t>(SCARG32(uap, fromlenaddr)),
                             MSG_LEN_IN_USER_SPACE, from);
    m_freem(from);
    return error;
}

}  // extern "C"
