// The socket system calls: their argument records and handlers
// (net/uipc_syscalls.cpp), and the engines the compatibility entry points
// share, whose addresses and headers may already be in kernel space (the
// MSG_*_IN_* flags of a header say which).  A handler returns 0 or an
// error number and its result in retval[0].
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/signal.h"
#include "sys/socket.h"
#include "sys/syscallarg.h"
#include "sys/time.h"

struct lwp;
struct file;
struct mbuf;
struct socket;

// Bounds of the user's arguments, checked before anything is allocated.
#define SOCK_MAXIOV 1024       // iovecs of one message (more: EMSGSIZE)
#define SOCK_MAXADDRLEN 255    // an address (more: EINVAL)
#define SOCK_MAXCTLLEN 4096    // a control buffer (more: EINVAL)
#define SOCK_MAXOPTLEN 2048    // an option value (more: EINVAL)
#define SOCK_MAXMMSG 1024      // messages of one multiple-message call (capped)

struct sys_recvmsg_args {
    syscallarg(int) s;
    syscallarg(struct msghdr*) msg;
    syscallarg(int) flags;
};
struct sys_sendmsg_args {
    syscallarg(int) s;
    syscallarg(const struct msghdr*) msg;
    syscallarg(int) flags;
};
struct sys_recvfrom_args {
    syscallarg(int) s;
    syscallarg(void*) buf;
    syscallarg(size_t) len;
    syscallarg(int) flags;
    syscallarg(struct sockaddr*) from;
    syscallarg(socklen_t*) fromlenaddr;
};
struct sys_accept_args {
    syscallarg(int) s;
    syscallarg(struct sockaddr*) name;
    syscallarg(socklen_t*) anamelen;
};
struct sys_getpeername_args {
    syscallarg(int) fdes;
    syscallarg(struct sockaddr*) asa;
    syscallarg(socklen_t*) alen;
};
struct sys_getsockname_args {
    syscallarg(int) fdes;
    syscallarg(struct sockaddr*) asa;
    syscallarg(socklen_t*) alen;
};
struct sys_connect_args {
    syscallarg(int) s;
    syscallarg(const struct sockaddr*) name;
    syscallarg(socklen_t) namelen;
};
struct sys_bind_args {
    syscallarg(int) s;
    syscallarg(const struct sockaddr*) name;
    syscallarg(socklen_t) namelen;
};
struct sys_setsockopt_args {
    syscallarg(int) s;
    syscallarg(int) level;
    syscallarg(int) name;
    syscallarg(const void*) val;
    syscallarg(socklen_t) valsize;
};
struct sys_listen_args {
    syscallarg(int) s;
    syscallarg(int) backlog;
};
struct sys_getsockopt_args {
    syscallarg(int) s;
    syscallarg(int) level;
    syscallarg(int) name;
    syscallarg(void*) val;
    syscallarg(socklen_t*) avalsize;
};
struct sys_sendto_args {
    syscallarg(int) s;
    syscallarg(const void*) buf;
    syscallarg(size_t) len;
    syscallarg(int) flags;
    syscallarg(const struct sockaddr*) to;
    syscallarg(socklen_t) tolen;
};
struct sys_shutdown_args {
    syscallarg(int) s;
    syscallarg(int) how;
};
struct sys_socketpair_args {
    syscallarg(int) domain;
    syscallarg(int) type;
    syscallarg(int) protocol;
    syscallarg(int*) rsv;
};
struct sys___socket30_args {
    syscallarg(int) domain;
    syscallarg(int) type;
    syscallarg(int) protocol;
};
struct sys_paccept_args {
    syscallarg(int) s;
    syscallarg(struct sockaddr*) name;
    syscallarg(socklen_t*) anamelen;
    syscallarg(const sigset_t*) mask;
    syscallarg(int) flags;
};
struct sys_recvmmsg_args {
    syscallarg(int) s;
    syscallarg(struct mmsghdr*) mmsg;
    syscallarg(unsigned int) vlen;
    syscallarg(unsigned int) flags;
    syscallarg(struct timespec*) timeout;
};
struct sys_sendmmsg_args {
    syscallarg(int) s;
    syscallarg(struct mmsghdr*) mmsg;
    syscallarg(unsigned int) vlen;
    syscallarg(unsigned int) flags;
};

extern "C" {
[[nodiscard]] int sys_recvmsg(struct lwp* l, const struct sys_recvmsg_args* uap, register_t* retval);
[[nodiscard]] int sys_sendmsg(struct lwp* l, const struct sys_sendmsg_args* uap, register_t* retval);
[[nodiscard]] int sys_recvfrom(struct lwp* l, const struct sys_recvfrom_args* uap, register_t* retval);
[[nodiscard]] int sys_accept(struct lwp* l, const struct sys_accept_args* uap, register_t* retval);
[[nodiscard]] int sys_getpeername(struct lwp* l, const struct sys_getpeername_args* uap, register_t* retval);
[[nodiscard]] int sys_getsockname(struct lwp* l, const struct sys_getsockname_args* uap, register_t* retval);
[[nodiscard]] int sys_connect(struct lwp* l, const struct sys_connect_args* uap, register_t* retval);
[[nodiscard]] int sys_bind(struct lwp* l, const struct sys_bind_args* uap, register_t* retval);
[[nodiscard]] int sys_setsockopt(struct lwp* l, const struct sys_setsockopt_args* uap, register_t* retval);
[[nodiscard]] int sys_listen(struct lwp* l, const struct sys_listen_args* uap, register_t* retval);
[[nodiscard]] int sys_getsockopt(struct lwp* l, const struct sys_getsockopt_args* uap, register_t* retval);
[[nodiscard]] int sys_sendto(struct lwp* l, const struct sys_sendto_args* uap, register_t* retval);
[[nodiscard]] int sys_shutdown(struct lwp* l, const struct sys_shutdown_args* uap, register_t* retval);
[[nodiscard]] int sys_socketpair(struct lwp* l, const struct sys_socketpair_args* uap, register_t* retval);
[[nodiscard]] int sys___socket30(struct lwp* l, const struct sys___socket30_args* uap, register_t* retval);
[[nodiscard]] int sys_paccept(struct lwp* l, const struct sys_paccept_args* uap, register_t* retval);
[[nodiscard]] int sys_recvmmsg(struct lwp* l, const struct sys_recvmmsg_args* uap, register_t* retval);
[[nodiscard]] int sys_sendmmsg(struct lwp* l, const struct sys_sendmmsg_args* uap, register_t* retval);

// A user argument in a new mbuf of type (MT_SONAME, MT_CONTROL ...): 0,
// EINVAL (an address above SOCK_MAXADDRLEN, anything else above
// SOCK_MAXCTLLEN) or EFAULT.
[[nodiscard]] int sockargs(struct mbuf** mp, const void* buf, size_t buflen, int type);

// The engines consume nam in every case.
[[nodiscard]] int do_sys_bind(struct lwp* l, int fd, struct mbuf* nam);
[[nodiscard]] int do_sys_connect(struct lwp* l, int fd, struct mbuf* nam);
// name: the peer's address mbuf for the caller, or NULL when not wanted.
// mask: a signal mask for the wait, or NULL.  flags: SOCK_* creation
// flags; clrflags: file flags the new descriptor does not inherit.
[[nodiscard]] int do_sys_accept(struct lwp* l, int sock, struct mbuf** name, register_t* new_sock,
                                const sigset_t* mask, int flags, int clrflags);
[[nodiscard]] int do_sys_sendmsg(struct lwp* l, int s, struct msghdr* mp, int flags, register_t* retsize);
[[nodiscard]] int do_sys_sendmsg_so(struct lwp* l, int s, struct socket* so, struct file* fp, struct msghdr* mp,
                                    int flags, register_t* retsize);
// from, control: where the sender's address and the control chain go, or
// NULL when not wanted.
[[nodiscard]] int do_sys_recvmsg(struct lwp* l, int s, struct msghdr* mp, struct mbuf** from,
                                 struct mbuf** control, register_t* retsize);
[[nodiscard]] int do_sys_recvmsg_so(struct lwp* l, int s, struct socket* so, struct msghdr* mp,
                                    struct mbuf** from, struct mbuf** control, register_t* retsize);
[[nodiscard]] int do_sys_getsockname(int fd, struct mbuf** nam);
[[nodiscard]] int do_sys_getpeername(int fd, struct mbuf** nam);

// asa and alen as the user gave them; flags MSG_LEN_IN_USER_SPACE when
// alen is a user address.  The stored length is what was copied.
[[nodiscard]] int copyout_sockname(struct sockaddr* asa, socklen_t* alen, int flags, struct mbuf* addr);
// The control chain into mp's buffer (mp->msg_controllen updated); the
// chain is always consumed, undelivered descriptors closed.
[[nodiscard]] int copyout_msg_control(struct lwp* l, struct msghdr* mp, struct mbuf* control);
// Frees control, first closing the descriptors of the access-rights
// messages from uncopied on (the whole chain when uncopied is control).
void free_control_mbuf(struct lwp* l, struct mbuf* control, struct mbuf* uncopied);
}
