// The client transport: one record per call in flight, the queue of all of
// them, the NFS timer, and the calls that connect, send, receive and
// authenticate on a mount's socket.
#pragma once

#include <stdint.h>

#include <machine/timespec.h>

#include "sys/callout.h"
#include "sys/evcnt.h"
#include "sys/kauth.h"
#include "sys/mutex.h"

struct mbuf;
struct mount;
struct socket;
struct lwp;
struct vnode;
struct nfs_mount_state;
struct nfs_node;

// One client call in flight (kmem_alloc, freed by nfs_request on every
// exit).  Queue membership, r_flags, r_rtt and r_rexmit change under
// softnet_lock (the timer sends under it); the reply fields are set under
// it by whichever thread receives the matching reply, r_mrep last.
struct nfs_rpc_request {
    struct {
        struct nfs_rpc_request* tqe_next;
        struct nfs_rpc_request** tqe_prev;
    } r_chain;                // on nfs_reqq
    struct mbuf* r_mreq;      // the whole message, copied for every send
    struct mbuf* r_mrep;      // the reply; non-null once matched
    struct mbuf* r_md;        // reply cursor, past the xid and message type
    char* r_dpos;
    struct nfs_mount_state* r_nmp;
    uint32_t r_xid;           // network order
    int r_flags;              // NFSR_*
    int r_retry;              // retry limit: the mount's on soft mounts, else 101
    int r_rexmit;             // transmissions after the first, at most NFS_MAXREXMIT
    int r_procnum;            // generic
    int r_rtt;                // timer ticks since the last send; -1: not sent yet
    struct lwp* r_lwp;
};

#define NFSR_TIMING 0x001     // r_rtt is a round-trip sample
#define NFSR_SENT 0x002       // counted in the mount's outstanding count
#define NFSR_SOFTTERM 0x004   // given up: every wait ends with EINTR
#define NFSR_TPRINTFMSG 0x020 // "not responding" printed
#define NFSR_MUSTRESEND 0x040 // send again at the next chance
#define NFSR_REXMITTED 0x100  // resent after a reconnect

#define NFS_MAXREXMIT 100
#define NFS_HARDRETRY (NFS_MAXREXMIT + 1)
#define NFS_CWNDSCALE 256
#define NFS_INITCWND (16 * NFS_CWNDSCALE)
#define NFS_MAXCWND (32 * NFS_CWNDSCALE)
#define NFS_MAXTIMEOSECS 60
#define NFS_TRYLATERMAX 60   // seconds between try-later resends at most

// Every call in flight on every mount, in submission order; guarded by
// softnet_lock.
struct nfs_reqq_head {
    struct nfs_rpc_request* tqh_first;
    struct nfs_rpc_request** tqh_last;
};
extern struct nfs_reqq_head nfs_reqq;
extern callout_t nfs_timer_ch;
extern kmutex_t nfs_timer_lock;
extern int (*nfs_timer_srvvec)(void);
extern const int nfs_backoff[8];
extern struct evcnt nfs_timer_ev, nfs_timer_start_ev, nfs_timer_stop_ev;

// A Kerberos nickname the client holds for a user (the mount
// call refuses Kerberos, so none is ever made).
struct nfs_nickuid {
    struct {
        struct nfs_nickuid* tqe_next;
        struct nfs_nickuid** tqe_prev;
    } nu_lru;
    struct {
        struct nfs_nickuid* le_next;
        struct nfs_nickuid** le_prev;
    } nu_hash;
    int nu_flag;
    kauth_cred_t nu_cr;
    uint32_t nu_expire;
    struct timeval nu_timestamp;
    uint32_t nu_nickname;
    uint8_t nu_key[2];
};
#define NFS_MUIDHASHSIZ 63
#define NFS_MAXNICKUIDS 64

extern "C" {
// One NFS call on np's mount: consumes mrest.  0 with the reply positioned
// after the status word; on version 3 a server status as the error with
// NFSERR_RETERR set, the reply kept for its attributes; otherwise the
// plain error with the reply freed.  *rexmitp (may be null) tells whether
// the call was resent.  May sleep.
[[nodiscard]] int nfs_request(struct nfs_node* np, struct mbuf* mrest, int procnum, struct lwp* l,
                              kauth_cred_t cred, struct mbuf** mrp, struct mbuf** mdp, char** dposp,
                              int* rexmitp);
// A fresh xid written into the request's message (after the record mark
// on stream mounts) and into r_xid.
void nfs_renewxid(struct nfs_rpc_request* req);

[[nodiscard]] int nfs_connect(struct nfs_mount_state* nmp, struct nfs_rpc_request* rep, struct lwp* l);
[[nodiscard]] int nfs_reconnect(struct nfs_rpc_request* rep);
void nfs_disconnect(struct nfs_mount_state* nmp);
void nfs_safedisconnect(struct nfs_mount_state* nmp);
// Consumes top.
int nfs_send(struct socket* so, struct mbuf* nam, struct mbuf* top, struct nfs_rpc_request* rep, struct lwp* l);
[[nodiscard]] int nfs_rcvlock(struct nfs_mount_state* nmp, struct nfs_rpc_request* rep);
void nfs_rcvunlock(struct nfs_mount_state* nmp);
[[nodiscard]] int nfs_sndlock(struct nfs_mount_state* nmp, struct nfs_rpc_request* rep);
void nfs_sndunlock(struct nfs_mount_state* nmp);
int nfs_sigintr(struct nfs_mount_state* nmp, struct nfs_rpc_request* rep, struct lwp* l);
int nfs_msg(struct lwp* l, const char* server, const char* msg);

void nfs_timer_init(void);
void nfs_timer_fini(void);
void nfs_timer_start(void);
void nfs_timer(void* arg);
void nfs_timer_srvinit(int (*func)(void));
void nfs_timer_srvfini(void);
// The time-out in timer ticks of a call of timer class cls (nfs_proct)
// on nmp before back-off: the fixed one for class 0 or a dumb-timer
// mount, else from the class's estimator.  softnet_lock held.
int nfs_class_timeo(const struct nfs_mount_state* nmp, int cls);

// Kerberos authenticators: an upcall to the mount program, or a nickname
// the server granted.  The upcall's rendezvous: a client thread waiting
// for its turn sleeps on &nm_authuid, the program waits for a published
// request on &nm_authstr and is waited for on &nm_authlen (nm_lock held
// around the flags).
[[nodiscard]] int nfs_getauth(struct nfs_mount_state* nmp, struct nfs_rpc_request* rep, kauth_cred_t cred,
                              char** auth_str, int* auth_len, char* verf_str, int* verf_len, uint8_t* key);
[[nodiscard]] int nfs_getnickauth(struct nfs_mount_state* nmp, kauth_cred_t cred, char** auth_str,
                                  int* auth_len, char* verf_str, int verf_len);
[[nodiscard]] int nfs_savenickauth(struct nfs_mount_state* nmp, kauth_cred_t cred, int len, const uint8_t* key,
                                   struct mbuf** mdp, char** dposp, struct mbuf* mrep);
// Frees every nickname of the mount (unmount).
void nfs_freenickauth(struct nfs_mount_state* nmp);
}
