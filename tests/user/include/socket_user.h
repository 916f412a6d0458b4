// The socket calls as a user program of this system sees them: the address,
// message and control records (their sizes as the kernel checks them), the
// constants the test programs use and the calls.  Addresses are passed as
// untyped pointers, so a program hands its own sockaddr_un straight in.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint32_t socklen_t;

struct sockaddr {
    uint8_t sa_len;
    uint8_t sa_family;
    char sa_data[14];
};
struct sockaddr_un {
    uint8_t sun_len;
    uint8_t sun_family;
    char sun_path[104];
};
struct iovec {
    void* iov_base;
    size_t iov_len;
};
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
#ifdef __ARM_EABI__
// A control message's header; its data starts 16 bytes in, and messages
// follow each other at 8-byte steps.
struct cmsghdr {
    uint32_t cmsg_len;
    int cmsg_level;
    int cmsg_type;
    uint32_t pad;
};
_Static_assert(sizeof(struct sockaddr_un) == 106, "local address");
_Static_assert(sizeof(struct cmsghdr) == 16, "control header");
#define CMSG_HDR 16
#define CMSG_ALIGN(n) (((n) + 7) & ~7)
#else
// The older convention: a 12-byte header, data and messages at 4-byte
// steps; the compiler rounds the local address to 108 bytes.
struct cmsghdr {
    uint32_t cmsg_len;
    int cmsg_level;
    int cmsg_type;
};
_Static_assert(sizeof(struct sockaddr_un) == 108, "local address");
_Static_assert(sizeof(struct cmsghdr) == 12, "control header");
#define CMSG_HDR 12
#define CMSG_ALIGN(n) (((n) + 3) & ~3)
#endif
_Static_assert(sizeof(struct msghdr) == 28, "message header");
_Static_assert(sizeof(struct mmsghdr) == 32, "multiple-message entry");
#define CMSG_DATA(c) ((unsigned char*)(c) + CMSG_HDR)
#define CMSG_LEN(n) (CMSG_HDR + (n))
#define CMSG_SPACE(n) (CMSG_HDR + CMSG_ALIGN(n))

#define AF_LOCAL 1
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_SEQPACKET 5
#define SOCK_CLOEXEC 0x10000000
#define SOCK_NONBLOCK 0x20000000
#define SOCK_NOSIGPIPE 0x40000000
#define SOL_SOCKET 0xffff
#define SO_NOSIGPIPE 0x0800
#define SO_SNDBUF 0x1001
#define SO_TYPE 0x1008
#define SCM_RIGHTS 1
#define SCM_CREDS 4
#define LOCAL_CREDS 1
#define LOCAL_CONNWAIT 2
#define LOCAL_PEEREID 3
#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2
#define MSG_PEEK 0x2
#define MSG_TRUNC 0x10
#define MSG_CTRUNC 0x20
#define MSG_DONTWAIT 0x80
#define MSG_NOSIGNAL 0x400
#define MSG_WAITFORONE 0x2000

int __socket30(int domain, int type, int protocol);
#define socket __socket30
int socketpair(int domain, int type, int protocol, int* sv);
int bind(int s, const void* name, socklen_t namelen);
int connect(int s, const void* name, socklen_t namelen);
int listen(int s, int backlog);
int accept(int s, void* name, socklen_t* anamelen);
int paccept(int s, void* name, socklen_t* anamelen, const void* mask, int flags);
int getsockname(int s, void* name, socklen_t* alen);
int getpeername(int s, void* name, socklen_t* alen);
int setsockopt(int s, int level, int name, const void* val, socklen_t valsize);
int getsockopt(int s, int level, int name, void* val, socklen_t* avalsize);
int shutdown(int s, int how);
int sendto(int s, const void* buf, size_t len, int flags, const void* to, socklen_t tolen);
int recvfrom(int s, void* buf, size_t len, int flags, void* from, socklen_t* fromlen);
int sendmsg(int s, const struct msghdr* msg, int flags);
int recvmsg(int s, struct msghdr* msg, int flags);
struct timespec;
int recvmmsg(int s, struct mmsghdr* mmsg, unsigned vlen, unsigned flags, struct timespec* timeout);
int sendmmsg(int s, struct mmsghdr* mmsg, unsigned vlen, unsigned flags);
