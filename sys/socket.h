// Socket types, families, options, message flags and the user records of
// the socket interface: addresses, the linger record, message headers and
// control messages.  The user records keep the 32-bit ARM layout; the
// kernel build checks their sizes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>
#include "sys/time50.h"  // SO_OLD_SNDTIMEO and SO_OLD_RCVTIMEO take its timeval50

typedef uint8_t sa_family_t;
typedef uint32_t socklen_t;

// Socket types.
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_RDM 4
#define SOCK_SEQPACKET 5
// Creation flags in the top bits of the type argument.
#define SOCK_CLOEXEC 0x10000000
#define SOCK_NONBLOCK 0x20000000
#define SOCK_NOSIGPIPE 0x40000000
#define SOCK_FLAGS_MASK 0xf0000000
#define SOCK_TYPE_MASK 0x0fffffff

// Option bits kept in so_options (level SOL_SOCKET).
#define SO_DEBUG 0x0001
#define SO_ACCEPTCONN 0x0002
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_DONTROUTE 0x0010
#define SO_BROADCAST 0x0020
#define SO_USE_LOOPBACK 0x0040
#define SO_LINGER 0x0080
#define SO_OOBINLINE 0x0100
#define SO_REUSE_PORT 0x0200
#define SO_OLD_TIMESTAMP 0x0400
#define SO_NO_SIGPIPE 0x0800
#define SO_ACCEPT_FILTER 0x1000
#define SO_RECV_TIMESTAMP 0x2000

// Options not stored as bits.
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDLOWAT 0x1003
#define SO_RCVLOWAT 0x1004
#define SO_OLD_SNDTIMEO 0x1005  // struct timeval50
#define SO_OLD_RCVTIMEO 0x1006
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008
#define SO_DROPPED_COUNT 0x1009
#define SO_NO_HEADER 0x100a
#define SO_SNDTIMEO 0x100b  // struct timeval
#define SO_RCVTIMEO 0x100c

#define SOL_SOCKET 0xffff

// The linger record of SO_LINGER.
struct linger {
    int l_onoff;   // non-zero: linger on close
    int l_linger;  // seconds
};

// The value of SO_ACCEPT_FILTER: the filter's name and an argument for it,
// each NUL-terminated within its field.
struct accept_filter_arg {
    char af_name[16];
    char af_arg[256 - 16];
};
static_assert(sizeof(struct accept_filter_arg) == 256);


// Address families; the protocol families have the same numbers.
#define AF_UNSPEC 0
#define AF_LOCAL 1
#define AF_UNIX AF_LOCAL
#define AF_INET 2
#define AF_APPLETALK 16
#define AF_OROUTE 17
#define AF_LINK 18
#define AF_INET6 24
#define AF_ARP 28
#define AF_ROUTE 34
#define AF_MAX 35

#define PF_UNSPEC AF_UNSPEC
#define PF_LOCAL AF_LOCAL
#define PF_UNIX AF_UNIX
#define PF_INET AF_INET
#define PF_APPLETALK AF_APPLETALK
#define PF_OROUTE AF_OROUTE
#define PF_LINK AF_LINK
#define PF_INET6 AF_INET6
#define PF_ARP AF_ARP
#define PF_ROUTE AF_ROUTE
#define PF_MAX AF_MAX

// A socket address: length, family, then the family's bytes.
struct sockaddr {
    uint8_t sa_len;
    sa_family_t sa_family;
    char sa_data[14];  // at least; longer addresses overlay this record
};

// Room for any family's address.
#define _SS_MAXSIZE 128
#define _SS_ALIGNSIZE 8
struct sockaddr_storage {
    uint8_t ss_len;
    sa_family_t ss_family;
    char __ss_pad1[_SS_ALIGNSIZE - 2];
    int64_t __ss_align;
    char __ss_pad2[_SS_MAXSIZE - 2 - (_SS_ALIGNSIZE - 2) - 8];
};

// Message flags.
#define MSG_OOB 0x0001
#define MSG_PEEK 0x0002
#define MSG_DONTROUTE 0x0004
#define MSG_EOR 0x0008
#define MSG_TRUNC 0x0010
#define MSG_CTRUNC 0x0020
#define MSG_WAITALL 0x0040
#define MSG_DONTWAIT 0x0080
#define MSG_NOWAIT MSG_DONTWAIT  // do not block in this call
#define MSG_BCAST 0x0100
#define MSG_MCAST 0x0200
#define MSG_NOSIGNAL 0x0400
#define MSG_CMSG_CLOEXEC 0x0800
#define MSG_NONBLOCK 0x1000  // treat the call as non-blocking
#define MSG_NBIO 0x1000  // MSG_NONBLOCK
#define MSG_WAITFORONE 0x2000
#define MSG_USERFLAGS 0x0ffffff
// Kernel-only flags of a message header.
#define MSG_NAME_IN_MBUF 0x1000000
#define MSG_CONTROL_IN_MBUF 0x2000000
#define MSG_IOV_IN_USER_SPACE 0x4000000
#define MSG_LEN_IN_USER_SPACE 0x8000000

struct iovec;

// The user message header: seven 32-bit words on the target.
struct msghdr {
    void* msg_name;
    socklen_t msg_namelen;
    struct iovec* msg_iov;
    int msg_iovlen;
    void* msg_control;
    socklen_t msg_controllen;
    int msg_flags;
};

// A multiple-message entry.
struct mmsghdr {
    struct msghdr msg_hdr;
    unsigned int msg_len;
};

// A control message header.  Its data start 16 bytes in, and successive
// messages start at 8-byte aligned offsets.
struct cmsghdr {
    socklen_t cmsg_len;  // header and data
    int cmsg_level;
    int cmsg_type;
    uint32_t __cmsg_pad;  // to the data's 16-byte boundary
};

#define __CMSG_ALIGN(n) (((n) + 7u) & ~7u)
#define CMSG_HDRSZ 16u  // the header rounded to the data's boundary
#define CMSG_DATA(cmsg) ((unsigned char*)(cmsg) + CMSG_HDRSZ)
#define CMSG_LEN(l) (CMSG_HDRSZ + (l))
#define CMSG_SPACE(l) (CMSG_HDRSZ + __CMSG_ALIGN(l))
#define CMSG_FIRSTHDR(mhdr)                                               \
    ((size_t)(mhdr)->msg_controllen >= sizeof(struct cmsghdr)            \
         ? (struct cmsghdr*)(mhdr)->msg_control                          \
         : (struct cmsghdr*)0)

#define SCM_RIGHTS 0x01
#define SCM_TIMESTAMP 0x08
#define SCM_CREDS 0x04

// shutdown(2)'s how.
#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

// A listen queue's largest limit.
#define SOMAXCONN 128

static_assert(sizeof(struct linger) == 8, "the linger record is 8 bytes");
static_assert(sizeof(struct sockaddr) == 16, "sockaddr is 16 bytes");
static_assert(sizeof(struct sockaddr_storage) == 128, "sockaddr_storage is 128 bytes");
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct msghdr) == 28, "the message header is seven words");
static_assert(sizeof(struct mmsghdr) == 32, "a multiple-message entry is 32 bytes");
static_assert(sizeof(struct cmsghdr) == 16 && CMSG_HDRSZ == 16, "control header");
#endif
