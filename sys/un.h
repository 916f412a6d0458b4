// Local-domain addresses, the credentials record of a type-4 control
// message, and the pcblist record of net.local.<type>.pcblist.  The user
// records keep the 32-bit ARM layout; the kernel build checks their sizes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/socket.h"

// A local-domain address: a file-system path.
struct sockaddr_un {
    uint8_t sun_len;
    sa_family_t sun_family;  // AF_LOCAL
    char sun_path[104];      // not necessarily NUL-terminated
};

// Options at level 0 (SOL_LOCAL).
#define SOL_LOCAL 0
#define LOCAL_CREDS 0x0001    // sender credentials on received data
#define LOCAL_CONNWAIT 0x0002 // a connect stays pending until accepted
#define LOCAL_PEEREID 0x0003  // the peer's process and effective ids

// The data of a credentials message.
struct unp_creds {
    uint32_t sc_uid;
    uint32_t sc_euid;
    uint32_t sc_gid;
    uint32_t sc_egid;
    int sc_ngroups;
    uint32_t sc_groups[1];  // sc_ngroups entries (one slot even for none)
};
#define SOCKCREDSIZE(ngrps) (sizeof(struct unp_creds) + sizeof(uint32_t) * ((ngrps) > 0 ? (ngrps) - 1 : 0))

// The peer identity of LOCAL_PEEREID.
struct unpcbid {
    int32_t unp_pid;
    uint32_t unp_euid;
    uint32_t unp_egid;
};

// A record of the pcblist nodes; every address is widened to 64 bits.
struct unpcb_info {
    uint64_t ki_pcbaddr;
    uint64_t ki_ppcbaddr;  // 0
    uint64_t ki_sockaddr;
    uint32_t ki_family;
    uint32_t ki_type;
    uint32_t ki_protocol;
    uint32_t ki_pflags;
    uint32_t ki_sostate;
    uint32_t ki_prstate;  // 0
    uint32_t ki_tstate;   // 0
    uint32_t ki_tflags;   // 0
    uint64_t ki_rcvq;
    uint64_t ki_sndq;
    union {
        struct sockaddr_un _kis_src;
        char _kis_pad[264];
    } ki_s;
    union {
        struct sockaddr_un _kid_dst;
        char _kid_pad[264];
    } ki_d;
    uint64_t ki_inode;
    uint64_t ki_vnode;
    uint64_t ki_conn;
    uint64_t ki_refs;
    uint64_t ki_nextref;
};

static_assert(sizeof(struct sockaddr_un) == 106, "sockaddr_un is 106 bytes");
static_assert(sizeof(struct unp_creds) == 24 && SOCKCREDSIZE(0) == 24 && SOCKCREDSIZE(2) == 28,
              "credentials record");
static_assert(sizeof(struct unpcbid) == 12, "peer identity");
static_assert(sizeof(struct unpcb_info) == 640, "pcblist record is 640 bytes");
static_assert(offsetof(struct unpcb_info, ki_rcvq) == 56 && offsetof(struct unpcb_info, ki_s) == 72 &&
                  offsetof(struct unpcb_info, ki_d) == 336 && offsetof(struct unpcb_info, ki_inode) == 600 &&
                  offsetof(struct unpcb_info, ki_nextref) == 632,
              "pcblist record layout");
