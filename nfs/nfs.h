// The NFS layer shared by client and server: the network-order constants,
// the procedure, timer-class and type tables, the statistics block, the
// round-trip trace, the RPC call and reply headers, and the server's
// request record as far as the message code reads it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/timespec.h>

#include "nfs/nfsproto.h"
#include "nfs/rpcv2.h"
#include "sys/kauth.h"
#include "sys/vattr.h"

struct mbuf;
struct mount;
struct socket;
struct lwp;
struct pool_cache;

// Set once by the first nfs_init; compared as raw words.
extern uint32_t rpc_vers, rpc_call, rpc_reply, rpc_msgaccepted, rpc_msgdenied, rpc_mismatch, rpc_autherr,
    rpc_auth_unix, rpc_auth_kerb;
extern uint32_t nfs_prog, nfs_true, nfs_false, nfs_xdrneg1;

// Clock ticks per NFS timer tick (5 ms, at least one).
extern int nfs_ticks;
// The transaction-id counter: randomly seeded at first use, never 0.
extern volatile uint32_t nfs_xid;

// By generic procedure: the version 2 number sent, the timer class (0:
// the mount's fixed time-out).  By received version 2 number: the generic
// one.
extern const int nfsv2_procid[NFS_NPROCS];
extern const int nfsv3_procid[NFS_NPROCS];
extern const int nfs_proct[NFS_NPROCS];
// By vnode type (VNON..VBAD): the wire type; by wire type & 7: the vnode
// type.
extern const uint32_t nfsv3_type[9];
extern const uint32_t nfsv2_type[9];
extern const enum vtype nv3tov_type[8];
extern const enum vtype nv2tov_type[8];
// By vnode type: the file-type bits of a mode (S_IF*).
extern const uint32_t nfs_vttoif_tab[9];
static inline uint32_t vtonfsv3_type(enum vtype t) { return nfsv3_type[t]; }
static inline uint32_t vtonfsv2_type(enum vtype t) { return nfsv2_type[t]; }
static inline enum vtype nfsv3tov_type(uint32_t w) { return nv3tov_type[w & 7]; }
static inline enum vtype nfsv2tov_type(uint32_t w) { return nv2tov_type[w & 7]; }

// The server's status maps: version 2 by error number 1..96, version 3 a
// list per generic procedure 0..21 (default first, then the allowed
// statuses in ascending order, 0-terminated).
#define NFSRV_V2ERRMAX 96
extern const uint8_t nfsrv_v2errmap[NFSRV_V2ERRMAX];
extern const int16_t* const nfsrv_v3errmap[NFSPROC_COMMIT + 1];

// vfs.nfs.nfsstats: 83 counters, 332 bytes.
struct nfsstats {
    uint32_t attrcache_hits;
    uint32_t attrcache_misses;
    uint32_t lookupcache_hits;
    uint32_t lookupcache_misses;
    uint32_t direofcache_hits;
    uint32_t direofcache_misses;
    uint32_t biocache_reads;
    uint32_t read_bios;
    uint32_t read_physios;
    uint32_t biocache_writes;
    uint32_t write_bios;
    uint32_t write_physios;
    uint32_t biocache_readlinks;
    uint32_t readlink_bios;
    uint32_t biocache_readdirs;
    uint32_t readdir_bios;
    uint32_t rpccnt[NFS_NSTATSLOTS];
    uint32_t rpcretries;
    uint32_t srvrpccnt[NFS_NSTATSLOTS];
    uint32_t srvrpc_errs;
    uint32_t srv_errs;
    uint32_t rpcrequests;
    uint32_t rpctimeouts;
    uint32_t rpcunexpected;
    uint32_t rpcinvalid;
    uint32_t srvcache_inproghits;
    uint32_t srvcache_idemdonehits;
    uint32_t srvcache_nonidemdonehits;
    uint32_t srvcache_misses;
    uint32_t spare[3];
    uint32_t srvvop_writes;
};
static_assert(sizeof(struct nfsstats) == 332, "vfs.nfs.nfsstats is 332 bytes");
static_assert(offsetof(struct nfsstats, rpccnt) == 16 * 4, "client calls at word 16");
static_assert(offsetof(struct nfsstats, rpcrequests) == 71 * 4, "client requests at word 71");
static_assert(offsetof(struct nfsstats, srvvop_writes) == 82 * 4, "server writes at word 82");
extern struct nfsstats nfsstats;

// The client's round-trip trace, written by nfs_request while nfsrtton is
// set.  Nothing exports it: it is read from the kernel debugger.
#define NFSRTTLOGSIZ 128
struct nfsrtt_rec {
    int proc;
    int rtt;  // timer ticks; 1000000 when the request was not timed
    int rto;  // the time-out the estimator gives
    int sent;
    int cwnd;
    int srtt;
    int sdrtt;
    uint32_t fsid;
    struct timeval tstamp;
};
struct nfsrtt {
    int pos;
    struct nfsrtt_rec r[NFSRTTLOGSIZ];
};
extern struct nfsrtt nfsrtt;
extern int nfsrtton;

// ---- The server side as the message code sees it.

// A Kerberos nickname a server socket has granted.
struct nfs_nickname_map {
    struct {
        struct nfs_nickname_map* tqe_next;
        struct nfs_nickname_map** tqe_prev;
    } nu_lru;
    struct {
        struct nfs_nickname_map* le_next;
        struct nfs_nickname_map** le_prev;
    } nu_hash;
    int nu_flag;  // NU_*
    union {
        uint32_t nu_inaddr;  // network order, with NU_INETADDR
        struct mbuf* nu_nam;  // with NU_NAM
    };
    kauth_cred_t nu_cr;
    int64_t nu_expire;
    struct timeval nu_timestamp;
    uint8_t nu_key[2];
};
#define NU_INETADDR 0x1
#define NU_NAM 0x2
#define NFS_UIDHASHSIZ 29

// The server socket and thread records live in nfs/nfsrv_socket.h; the
// message code reads their nickname table and authenticator buffers.
struct nfsrv_socket;
struct nfsd_thread;

// A file handle as the server holds it: only the first nsfh_size bytes
// mean anything (32 for version 2; 0 or 28..64, a multiple of 4, for 3).
struct nfsrv_fh {
    uint32_t nsfh_size;
    uint8_t nsfh_data[NFSX_V3FHMAX];
};

// The server's request record (pool "nfsrvdescpl").  The gathering fields
// belong to the write-gathering code and are guarded by nfsd_lock while
// the record sits on a socket's timer queue.
#define ND_NFSV3 0x08
#define ND_KERBNICK 0x20
#define ND_KERBFULL 0x40
#define ND_KERBAUTH (ND_KERBNICK | ND_KERBFULL)
struct nfsrv_request {
    int64_t nd_time;  // write-gathering deadline, microseconds
    int64_t nd_off;   // a gathered write's first byte
    int64_t nd_eoff;  // and one past its last
    struct {
        struct nfsrv_request* le_next;
        struct nfsrv_request** le_prev;
    } nd_hash;  // a socket's write-delay chain
    struct {
        struct nfsrv_request* le_next;
        struct nfsrv_request** le_prev;
    } nd_tq;  // a socket's timer queue, by deadline
    struct {
        struct nfsrv_request* lh_first;
    } nd_coalesce;  // writes merged into this one
    struct {
        struct nfsrv_request* sqe_next;
    } nd_sendq;            // a socket's queue of replies waiting to leave
    struct mbuf* nd_mrep;  // the request chain
    struct mbuf* nd_md;    // parse cursor
    char* nd_dpos;
    struct mbuf* nd_mreq;  // the reply chain
    struct mbuf* nd_nam;   // the reply address
    struct mbuf* nd_nam2;  // the datagram sender's address
    int nd_procnum;        // generic
    int nd_stable;         // NFSV3WRITE_*
    int nd_flag;           // ND_*
    int nd_len;            // a write's data bytes
    int nd_repstat;
    uint32_t nd_retxid;    // host order
    int64_t nd_starttime;  // microseconds
    struct nfsrv_fh nd_fh;  // decoded for write gathering
    kauth_cred_t nd_cr;
};

extern struct pool_cache* nfsrv_descript_pool;

extern "C" {
// Reference-counted start and stop of the RPC layer; the client's
// file-system initialisation and the server module each hold one.
void nfs_init(void);
void nfs_fini(void);

// The next transaction id, network order.  Safe from any thread.
uint32_t nfs_getxid(void);

// The RPC call header in front of body (body_len bytes), AUTH_UNIX with
// auth_len = 20 + 4n bytes of credential, no verifier.  Returns the packet
// header mbuf; *mlastp is the last header mbuf and *xidp the xid (network
// order).  May sleep.
struct mbuf* nfsm_rpchead(kauth_cred_t cr, int nmflag, int procid, int auth_len, struct mbuf* body,
                          int body_len, struct mbuf** mlastp, uint32_t* xidp);

// Parses and admits a received call (the record starting at the xid).
// 0: dispatch nd, or reply at once with nd_repstat (nd_procnum NOOP);
// EBADRPC: the chain is freed, nothing is sent.
[[nodiscard]] int nfs_getreq(struct nfsrv_request* nd, struct nfsd_thread* nfsd, int has_header);
// The reply header for err; always 0.
int nfs_rephead(int siz, struct nfsrv_request* nd, struct nfsrv_socket* slp, int err, int cache,
                uint64_t* frev, struct mbuf** mrq, struct mbuf** mbp, char** bposp);
// The status sent for err.
int nfsrv_errmap(const struct nfsrv_request* nd, int err);
}
