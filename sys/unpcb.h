// The local domain's per-socket record and its interfaces.
//
// Locking: datagram sockets live on uipc_lock.  A stream or
// sequenced-packet socket starts on a lock of its own, parks it in
// unp_streamlock and moves to uipc_lock to listen or connect, and once
// both ends of a connection are off every listen queue they share the
// initiator's parked lock.  A record is guarded by its socket's lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "sys/un.h"

struct domain;
struct file;
struct proto_usrreqs;
struct sockopt;
struct lwp;
struct mbuf;
struct socket;
struct uidinfo;
struct vnode;

struct unpcb {
    struct socket* unp_socket;
    struct vnode* unp_vnode;     // bound name; its v_socket points back
    uint64_t unp_ino;            // 0 until the first stat
    struct unpcb* unp_conn;      // connected peer
    struct unpcb* unp_refs;      // datagram sockets connected to this one
    struct unpcb* unp_nextref;   // next on the unp_refs list this one is on
    struct sockaddr_un* unp_addr;  // bound address (unp_addrlen bytes)
    int unp_addrlen;
    kmutex_t* unp_streamlock;    // own lock while parked
    int unp_cc;                  // receive bytes charged to the sending peer
    int unp_mbcnt;               // receive memory charged to the sending peer
    struct uidinfo* unp_orphan;  // user still charged unp_cc after the sender left
    struct timespec unp_ctime;
    int unp_flags;               // UNP_*
    struct unpcbid unp_connid;   // peer identity (UNP_EIDSVALID)
};

#define UNP_WANTCRED 0x0001    // credentials on received data
#define UNP_CONNWAIT 0x0002    // connecting peers wait for accept
#define UNP_EIDSVALID 0x0004   // unp_connid holds the peer's identity
#define UNP_EIDSBIND 0x0008    // unp_connid was recorded at bind time
#define UNP_BUSY 0x0010        // a bind or connect runs

#define sotounpcb(so) (static_cast<struct unpcb*>((so)->so_pcb))

extern "C" {

extern const struct proto_usrreqs unp_usrreqs;
extern struct domain unixdomain;
extern const struct sockaddr_un sun_noname;

extern u_long unpst_sendspace, unpst_recvspace;
extern u_long unpdg_sendspace, unpdg_recvspace;
extern int unp_rights_ratio;
extern u_int unp_rights;  // descriptors in flight
extern kmutex_t* uipc_lock;

void uipc_init(void);
int uipc_ctloutput(int op, struct socket* so, struct sockopt* sopt);
int unp_externalize(struct mbuf* control, struct lwp* l, int flags);
void unp_dispose(struct mbuf* control);
// Connects two sockets of one lock directly (socket pairs, FIFOs).
int unp_connect2(struct socket* so, struct socket* so2);
int sysctl_unpcblist(SYSCTLFN_ARGS);
// SO_SNDBUF of a local socket: sbreserve, keeping a stream's back-pressure.
int unp_sndbuf_reserve(struct socket* so, u_long cc);

// The domain lock and the collector's condition variable, without the
// collector thread (uipc_init adds it); one collection pass in the caller.
void unp_setup(void);
void unp_gc_pass(void);

}  // extern "C"
