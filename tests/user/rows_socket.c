// Rows of the socket system calls.  ROW rows are portable and compared
// with the native run; ROW_BOARD rows check where this system deliberately
// differs from the native host (the reason is on each).

#include "rows.h"

#ifdef ROWS_NATIVE
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#else
struct sockaddr {
    uint8_t sa_len;
    uint8_t sa_family;
    char sa_data[14];
};
struct iovec;
// The 28-byte message header and the 32-byte multiple-message entry.
struct msghdr {
    void* msg_name;
    uint32_t msg_namelen;
    struct iovec* msg_iov;
    int msg_iovlen;
    void* msg_control;
    uint32_t msg_controllen;
    int msg_flags;
};
struct mmsghdr {
    struct msghdr msg_hdr;
    unsigned msg_len;
};
typedef uint32_t socklen_t;
_Static_assert(sizeof(struct msghdr) == 28, "message header");
_Static_assert(sizeof(struct mmsghdr) == 32, "multiple-message entry");
struct timespec_k {
    int64_t tv_sec;
    long tv_nsec;
};
#define timespec timespec_k
int pipe2(int* fildes, int flags);
int close(int fd);
int recvmsg(int s, struct msghdr* msg, int flags);
int sendmsg(int s, const struct msghdr* msg, int flags);
int recvfrom(int s, void* buf, size_t len, int flags, struct sockaddr* from, socklen_t* fromlen);
int accept(int s, struct sockaddr* name, socklen_t* anamelen);
int getpeername(int s, struct sockaddr* name, socklen_t* alen);
int getsockname(int s, struct sockaddr* name, socklen_t* alen);
int connect(int s, const struct sockaddr* name, socklen_t namelen);
int bind(int s, const struct sockaddr* name, socklen_t namelen);
int setsockopt(int s, int level, int name, const void* val, socklen_t valsize);
int listen(int s, int backlog);
int getsockopt(int s, int level, int name, void* val, socklen_t* avalsize);
int sendto(int s, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t tolen);
int shutdown(int s, int how);
int paccept(int s, struct sockaddr* name, socklen_t* anamelen, const void* mask, int flags);
int recvmmsg(int s, struct mmsghdr* mmsg, unsigned vlen, unsigned flags, struct timespec* timeout);
int sendmmsg(int s, struct mmsghdr* mmsg, unsigned vlen, unsigned flags);
#define SOL_SOCKET 0xffff
#define SO_TYPE 0x1008
#define SO_SNDBUF 0x1001
#define SHUT_RDWR 2
#endif

// A descriptor that is not open, hidden from the compiler's checks.
static volatile int bad_fd = 999;

static int a_pipe(int* f) { return pipe2(f, 0); }

// ---- a descriptor that is not open ----

static long r_recvmsg_badf(void) {
    struct msghdr m;
    memset(&m, 0, sizeof m);
    return recvmsg(bad_fd, &m, 0);
}
static long r_sendmsg_badf(void) {
    struct msghdr m;
    memset(&m, 0, sizeof m);
    return sendmsg(bad_fd, &m, 0);
}
static long r_recvfrom_badf(void) {
    char c;
    return recvfrom(bad_fd, &c, 1, 0, NULL, NULL);
}
static long r_sendto_badf(void) { return sendto(bad_fd, "x", 1, 0, NULL, 0); }
static long r_accept_badf(void) { return accept(bad_fd, NULL, NULL); }
static long r_getpeername_badf(void) {
    struct sockaddr sa;
    socklen_t len = sizeof sa;
    return getpeername(bad_fd, &sa, &len);
}
static long r_getsockname_badf(void) {
    struct sockaddr sa;
    socklen_t len = sizeof sa;
    return getsockname(bad_fd, &sa, &len);
}
static long r_connect_badf(void) {
    struct sockaddr sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_family = 1;
    return connect(bad_fd, &sa, sizeof sa);
}
static long r_bind_badf(void) {
    struct sockaddr sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_family = 1;
    return bind(bad_fd, &sa, sizeof sa);
}
static long r_setsockopt_badf(void) {
    int v = 4096;
    return setsockopt(bad_fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
}
static long r_getsockopt_badf(void) {
    int v;
    socklen_t len = sizeof v;
    return getsockopt(bad_fd, SOL_SOCKET, SO_TYPE, &v, &len);
}
static long r_listen_badf(void) { return listen(bad_fd, 5); }
static long r_shutdown_badf(void) { return shutdown(bad_fd, SHUT_RDWR); }
static long r_sendmmsg_badf(void) {
    struct mmsghdr m;
    memset(&m, 0, sizeof m);
    return sendmmsg(bad_fd, &m, 1, 0);
}
static long r_recvmmsg_badf(void) {
    struct mmsghdr m;
    memset(&m, 0, sizeof m);
    return recvmmsg(bad_fd, &m, 1, 0, NULL);
}

// ---- a descriptor that is not a socket ----

// The call on the read end of a fresh pipe.
static long on_pipe(long (*call)(int fd)) {
    int f[2];
    if (a_pipe(f) != 0) return -2;
    const long r = call(f[0]);
    const int e = errno;
    close(f[0]);
    close(f[1]);
    errno = e;
    return r;
}
static long c_listen(int fd) { return listen(fd, 1); }
static long c_accept(int fd) { return accept(fd, NULL, NULL); }
static long c_shutdown(int fd) { return shutdown(fd, SHUT_RDWR); }
static long c_getsockname(int fd) {
    struct sockaddr sa;
    socklen_t len = sizeof sa;
    return getsockname(fd, &sa, &len);
}
static long c_getpeername(int fd) {
    struct sockaddr sa;
    socklen_t len = sizeof sa;
    return getpeername(fd, &sa, &len);
}
static long c_bind(int fd) {
    struct sockaddr sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_family = 1;
    return bind(fd, &sa, sizeof sa);
}
static long c_connect(int fd) {
    struct sockaddr sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_family = 1;
    return connect(fd, &sa, sizeof sa);
}
static long c_getsockopt(int fd) {
    int v;
    socklen_t len = sizeof v;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &v, &len);
}
static long c_setsockopt(int fd) {
    int v = 4096;
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
}
static long c_sendto(int fd) { return sendto(fd, "x", 1, 0, NULL, 0); }
static long c_recvfrom(int fd) {
    char c;
    return recvfrom(fd, &c, 1, 0, NULL, NULL);
}
static long c_sendmsg(int fd) {
    struct msghdr m;
    memset(&m, 0, sizeof m);
    return sendmsg(fd, &m, 0);
}
static long c_recvmsg(int fd) {
    struct msghdr m;
    memset(&m, 0, sizeof m);
    return recvmsg(fd, &m, 0);
}
static long r_listen_pipe(void) { return on_pipe(c_listen); }
static long r_accept_pipe(void) { return on_pipe(c_accept); }
static long r_shutdown_pipe(void) { return on_pipe(c_shutdown); }
static long r_getsockname_pipe(void) { return on_pipe(c_getsockname); }
static long r_getpeername_pipe(void) { return on_pipe(c_getpeername); }
static long r_bind_pipe(void) { return on_pipe(c_bind); }
static long r_connect_pipe(void) { return on_pipe(c_connect); }
static long r_getsockopt_pipe(void) { return on_pipe(c_getsockopt); }
static long r_setsockopt_pipe(void) { return on_pipe(c_setsockopt); }
static long r_sendto_pipe(void) { return on_pipe(c_sendto); }
static long r_recvfrom_pipe(void) { return on_pipe(c_recvfrom); }
static long r_sendmsg_pipe(void) { return on_pipe(c_sendmsg); }
static long r_recvmsg_pipe(void) { return on_pipe(c_recvmsg); }

// ---- arguments checked before the descriptor ----

#ifndef ROWS_NATIVE
// An address on the unmapped first page.
static void* volatile bad_ptr = (void*)8;
static char big[4200];
static long r_setsockopt_2049(void) { return setsockopt(bad_fd, SOL_SOCKET, SO_SNDBUF, big, 2049); }
static long r_setsockopt_null_value(void) { return setsockopt(bad_fd, SOL_SOCKET, SO_SNDBUF, NULL, 4); }
static long r_bind_256(void) { return bind(bad_fd, (const struct sockaddr*)big, 256); }
static long r_connect_256(void) { return connect(bad_fd, (const struct sockaddr*)big, 256); }
static long r_sendmsg_bad_header(void) { return sendmsg(bad_fd, (const struct msghdr*)bad_ptr, 0); }
static long r_recvmsg_bad_header(void) { return recvmsg(bad_fd, (struct msghdr*)bad_ptr, 0); }
static long r_paccept_bad_mask(void) { return paccept(bad_fd, NULL, NULL, bad_ptr, 0); }
static long r_recvmmsg_bad_timeout(void) {
    struct mmsghdr m;
    memset(&m, 0, sizeof m);
    return recvmmsg(bad_fd, &m, 1, 0, (struct timespec*)bad_ptr);
}
static long r_getsockopt_bad_size(void) {
    int v;
    return getsockopt(bad_fd, SOL_SOCKET, SO_TYPE, &v, (socklen_t*)bad_ptr);
}
static long r_paccept_badf(void) { return paccept(bad_fd, NULL, NULL, NULL, 0); }
#endif

static const struct row rows[] = {
    ROW("recvmsg on a descriptor that is not open", r_recvmsg_badf, -1, EBADF),
    ROW("sendmsg on a descriptor that is not open", r_sendmsg_badf, -1, EBADF),
    ROW("recvfrom on a descriptor that is not open", r_recvfrom_badf, -1, EBADF),
    ROW("sendto on a descriptor that is not open", r_sendto_badf, -1, EBADF),
    ROW("accept on a descriptor that is not open", r_accept_badf, -1, EBADF),
    ROW("getpeername on a descriptor that is not open", r_getpeername_badf, -1, EBADF),
    ROW("getsockname on a descriptor that is not open", r_getsockname_badf, -1, EBADF),
    ROW("connect on a descriptor that is not open", r_connect_badf, -1, EBADF),
    ROW("bind on a descriptor that is not open", r_bind_badf, -1, EBADF),
    ROW("setsockopt on a descriptor that is not open", r_setsockopt_badf, -1, EBADF),
    ROW("getsockopt on a descriptor that is not open", r_getsockopt_badf, -1, EBADF),
    ROW("listen on a descriptor that is not open", r_listen_badf, -1, EBADF),
    ROW("shutdown on a descriptor that is not open", r_shutdown_badf, -1, EBADF),
    ROW("sendmmsg on a descriptor that is not open", r_sendmmsg_badf, -1, EBADF),
    ROW("recvmmsg on a descriptor that is not open", r_recvmmsg_badf, -1, EBADF),
    ROW("listen on a pipe", r_listen_pipe, -1, ENOTSOCK),
    ROW("accept on a pipe", r_accept_pipe, -1, ENOTSOCK),
    ROW("shutdown on a pipe", r_shutdown_pipe, -1, ENOTSOCK),
    ROW("getsockname on a pipe", r_getsockname_pipe, -1, ENOTSOCK),
    ROW("getpeername on a pipe", r_getpeername_pipe, -1, ENOTSOCK),
    ROW("bind on a pipe", r_bind_pipe, -1, ENOTSOCK),
    ROW("connect on a pipe", r_connect_pipe, -1, ENOTSOCK),
    ROW("getsockopt on a pipe", r_getsockopt_pipe, -1, ENOTSOCK),
    ROW("setsockopt on a pipe", r_setsockopt_pipe, -1, ENOTSOCK),
    ROW("sendto on a pipe", r_sendto_pipe, -1, ENOTSOCK),
    ROW("recvfrom on a pipe", r_recvfrom_pipe, -1, ENOTSOCK),
    ROW("sendmsg on a pipe", r_sendmsg_pipe, -1, ENOTSOCK),
    ROW("recvmsg on a pipe", r_recvmsg_pipe, -1, ENOTSOCK),
    ROW_BOARD("paccept on a descriptor that is not open (the native host has no paccept)", r_paccept_badf, -1,
              EBADF),
    ROW_BOARD("setsockopt with a 2049-byte value: EINVAL before the descriptor (the native host looks it up first)",
              r_setsockopt_2049, -1, EINVAL),
    ROW_BOARD("setsockopt with a size and no value: EINVAL before the descriptor (native: descriptor first)",
              r_setsockopt_null_value, -1, EINVAL),
    ROW_BOARD("bind with a 256-byte address: EINVAL before the descriptor (native: descriptor first)", r_bind_256,
              -1, EINVAL),
    ROW_BOARD("connect with a 256-byte address: EINVAL before the descriptor (native: descriptor first)",
              r_connect_256, -1, EINVAL),
    ROW_BOARD("sendmsg with its header on an unmapped page: EFAULT before the descriptor (native: descriptor first)",
              r_sendmsg_bad_header, -1, EFAULT),
    ROW_BOARD("recvmsg with its header on an unmapped page: EFAULT before the descriptor (native: descriptor first)",
              r_recvmsg_bad_header, -1, EFAULT),
    ROW_BOARD("paccept with its signal mask on an unmapped page: EFAULT (the native host has no paccept)",
              r_paccept_bad_mask, -1, EFAULT),
    ROW_BOARD("recvmmsg with its time-out on an unmapped page: EFAULT before the descriptor (native: descriptor "
              "first)",
              r_recvmmsg_bad_timeout, -1, EFAULT),
    ROW_BOARD("getsockopt with its size on an unmapped page: EFAULT before the descriptor (native: descriptor first)",
              r_getsockopt_bad_size, -1, EFAULT),
};

ROWS_MAIN(rows)
