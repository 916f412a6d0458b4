// The NFS server's sockets and threads: the record of a served socket, the
// record of a server thread, the lists that join them, request intake and
// reply sending, and the service call that runs it all.
//
// Locks: nfsd_lock (network soft-interrupt level) guards the two socket
// lists, the pending flag of each record, the thread and idle lists, the
// reference counts and every socket's write-gathering queues.  A record's
// ns_lock guards its flags and its send queue, ns_alock its asynchronous
// flags (set from the socket upcall), ns_uidlock (adaptive, thread
// context) its nickname mappings.  The busy flag, not a mutex, is held
// across receiving and parsing, so at most one thread cuts records from a
// socket.  The socket's own lock orders before ns_alock and nfsd_lock; the
// server never holds two of its mutexes at once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nfs/nfs.h"
#include "sys/condvar.h"
#include "sys/lock_annotations.h"
#include "sys/mutex.h"
#include "sys/syscallarg.h"

struct file;
struct lwp;
struct mbuf;
struct proc;
struct socket;

// The largest RPC record: 404 header bytes and 65536 of data, whether it
// comes in one fragment or several.  Socket buffers are reserved at that,
// 4 more on streams (the mark).
#define NFS_SRVMAXRECORD 65940
#define NFS_SRVSTREAMBUF 65944
// Bytes a socket may hold received but not yet taken by a thread (raw
// stream data and queued records).  Past it receiving pauses, so a client
// that sends faster than the threads serve is held back by its transport
// instead of filling kernel memory.
#define NFS_SRVQUEUEMAX (4 * NFS_SRVMAXRECORD)

// Write-delay hash chains of a socket, keyed by file handle.
#define NFSRVW_HASHSIZ 16

// ns_flag (under ns_lock).
#define NS_VALID 0x01
#define NS_BUSY 0x10     // one thread is receiving or parsing
#define NS_SENDING 0x80  // one thread is sending the queued replies
// ns_aflag (under ns_alock; read without it by nfsdsock_testbits).
#define NS_A_NEEDRECV 0x1
#define NS_A_DISCONNECT 0x4
#define NS_A_ABORT 0x8  // with DISCONNECT: the server refuses the stream, a reset ends it
// ns_gflag (under nfsd_lock).
#define NS_G_PENDING 0x2  // on nfssvc_sockpending
// ns_sflag (the busy holder's).
#define NS_S_LASTFRAG 0x40
#define NS_S_INFRAG 0x80  // the mark of the fragment being read is taken

struct nfsrv_socket {
    kmutex_t ns_lock;
    kmutex_t ns_alock;
    kcondvar_t ns_cv;  // "nfsdsock": waiters for NS_BUSY to clear
    kmutex_t ns_uidlock;  // the nickname mappings: list, table and count
    struct {
        struct nfsrv_socket* tqe_next;
        struct nfsrv_socket** tqe_prev;
    } ns_all;  // nfssvc_sockhead
    struct {
        struct nfsrv_socket* tqe_next;
        struct nfsrv_socket** tqe_prev;
    } ns_pending;  // nfssvc_sockpending
    struct {
        struct nfs_nickname_map* tqh_first;
        struct nfs_nickname_map** tqh_last;
    } ns_uidlruhead;  // nickname mappings, oldest first
    struct file* ns_fp;   // the daemon's file, one reference held
    struct socket* ns_so;
    struct mbuf* ns_nam;  // given with the socket: a stream's client
    struct mbuf* ns_raw;  // stream bytes not yet cut into records
    struct mbuf* ns_rawend;
    struct mbuf* ns_rec;  // complete records, linked by m_nextpkt
    struct mbuf* ns_recend;
    struct mbuf* ns_frag;  // fragments of the record being assembled
    int ns_flag GUARDED_BY(ns_lock);    // NS_*
    int ns_aflag GUARDED_BY(ns_alock);  // NS_A_*
    int ns_gflag;                       // NS_G_*, under nfsd_lock
    int ns_sflag;                       // NS_S_*
    int ns_cc;                          // bytes in ns_raw
    int ns_reclen;                      // length of the fragment being read
    int ns_recsize;                     // bytes of the record so far, all fragments
    int ns_reccc;                       // bytes in ns_rec
    int ns_numuids;                     // nickname mappings
    int ns_sref;                        // threads using the record, under nfsd_lock
    struct {
        struct nfsrv_request* sqh_first;
        struct nfsrv_request** sqh_last;
    } ns_sendq GUARDED_BY(ns_lock);  // replies waiting for the sender
    struct {
        struct nfsrv_request* lh_first;
    } ns_tq;  // gathered writes by deadline, under nfsd_lock
    struct {
        struct nfs_nickname_map* le_first;
    } ns_uidhashtbl[NFS_UIDHASHSIZ];  // by uid % 29
    struct {
        struct nfsrv_request* lh_first;
    } ns_wdelayhashtbl[NFSRVW_HASHSIZ];  // writes waiting, under nfsd_lock
};

struct nfs_socket_head {
    struct nfsrv_socket* tqh_first;
    struct nfsrv_socket** tqh_last;
};

// Server thread record.  The daemon holds its address only as an opaque
// word: it is looked up in nfsd_head, never dereferenced from user space.
#define NFSD_NEEDAUTH 0x4
#define NFSD_AUTHFAIL 0x8
#define NFSD_ACTIVE 0x100  // a call runs on the record (under nfsd_lock)
#define NFSD_AUTHBUF 400  // the ticket-length word and 396 bytes
struct nfsd_thread {
    struct {
        struct nfsd_thread* tqe_next;
        struct nfsd_thread** tqe_prev;
    } nfsd_chain;  // nfsd_head
    struct {
        struct nfsd_thread* sle_next;
    } nfsd_idle;  // nfsd_idle_head
    kcondvar_t nfsd_cv;  // "nfsd"
    int nfsd_flag;       // NFSD_*
    struct nfsrv_socket* nfsd_slp;  // holding a reference
    int nfsd_authlen;
    uint8_t nfsd_authstr[NFSD_AUTHBUF];
    int nfsd_verflen;
    uint8_t nfsd_verfstr[12];
    struct proc* nfsd_procp;
    struct nfsrv_request* nfsd_nd;  // the current request
    uint32_t nfsd_cookie;  // the daemon's word for the record: a serial, never 0
};

struct nfsd_head_t {
    struct nfsd_thread* tqh_first;
    struct nfsd_thread** tqh_last;
};
struct nfsd_idle_head_t {
    struct nfsd_thread* slh_first;
};

// nfsd_head_flag.
#define NFSD_CHECKSLP 0x1  // look at nfssvc_sockpending
// nfssvc_sockhead_flag.
#define SLP_INIT 0x1  // the server is being initialised

// The service call's flags (one action per call, tested in this order).
#define NFSSVC_BIOD 0x002
#define NFSSVC_MNTD 0x100
#define NFSSVC_ADDSOCK 0x008
#define NFSSVC_SETEXPORTSLIST 0x200
#define NFSSVC_NFSD 0x004
#define NFSSVC_AUTHIN 0x010
#define NFSSVC_AUTHINFAIL 0x080
#define NFSSVC_NEEDAUTH 81  // the thread's call returns it to have a ticket checked

// Add-socket arguments (12 bytes on the board).
struct nfsd_args {
    int sock;
    void* name;  // user pointer, or 0
    int namelen;
};

// Server-thread arguments (136 bytes on the board), kept by the daemon.
struct nfsd_srvargs {
    uint32_t nsd_nfsd;  // the thread record, opaque; 0 on the first call
    uint32_t nsd_uid;
    uint32_t nsd_haddr;  // network order
    struct uucred nsd_cr;
    int nsd_authlen;
    uint8_t* nsd_authstr;
    int nsd_verflen;
    uint8_t* nsd_verfstr;
    uint32_t nsd_pad;
    struct {
        int64_t sec;
        int32_t usec;
        int32_t pad;
    } nsd_timestamp;
    int32_t nsd_ttl;
    uint8_t nsd_key[2];
    uint8_t nsd_pad2[2];
};

#if defined(__arm__)
static_assert(sizeof(struct nfsd_args) == 12, "add-socket arguments are 12 bytes");
static_assert(sizeof(struct nfsd_srvargs) == 136, "server-thread arguments are 136 bytes");
static_assert(offsetof(struct nfsd_srvargs, nsd_authlen) == 92, "server-thread arguments layout");
static_assert(offsetof(struct nfsd_srvargs, nsd_timestamp) == 112, "server-thread arguments layout");
static_assert(offsetof(struct nfsd_srvargs, nsd_ttl) == 128, "server-thread arguments layout");
#endif

// The response-time log, read from the kernel debugger.
#define DRT_NFSV3 0x10
#define DRT_CACHEDROP 0x8
#define DRT_CACHEREPLY 0x4
#define DRT_TCP 0x2
struct drt_rec {
    int flag;
    int proc;
    uint32_t ipadr;  // network order; 0 for other families
    int resptime;    // microseconds
    struct timeval tstamp;
};
struct nfsdrt {
    int pos;
    struct drt_rec drt[NFSRTTLOGSIZ];
};

struct sys_nfssvc_args {
    syscallarg(int) flag;
    syscallarg(void*) argp;
};

extern kmutex_t nfsd_lock;
extern struct nfs_socket_head nfssvc_sockhead GUARDED_BY(nfsd_lock);
extern struct nfs_socket_head nfssvc_sockpending GUARDED_BY(nfsd_lock);
extern int nfssvc_sockhead_flag GUARDED_BY(nfsd_lock);
extern struct nfsd_head_t nfsd_head GUARDED_BY(nfsd_lock);
extern struct nfsd_idle_head_t nfsd_idle_head GUARDED_BY(nfsd_lock);
extern int nfsd_head_flag GUARDED_BY(nfsd_lock);
extern kcondvar_t nfsd_initcv;  // "nfsdinit"
extern struct nfsrv_socket* nfs_udpsock;
extern struct nfsrv_socket* nfs_udp6sock;
extern int nuidhash_max;  // nickname mappings per socket (64)
extern int nfsrvw_procrastinate;  // microseconds; > 0 gathers version 2 writes
extern struct nfsdrt nfsdrt;

// Whether the socket has gathered writes, and whether the first (the
// earliest deadline; finished replies sit first with deadline 0) is due at
// now (microseconds).
static inline bool nfsrv_writes_queued(const struct nfsrv_socket* slp) REQUIRES(nfsd_lock) {
    return slp->ns_tq.lh_first != nullptr;
}
static inline bool nfsrv_writes_due(const struct nfsrv_socket* slp, int64_t now) REQUIRES(nfsd_lock) {
    const struct nfsrv_request* nd = slp->ns_tq.lh_first;
    return nd != nullptr && nd->nd_time <= now;
}

extern "C" {
// ---- Sockets and intake.

// Starts serving the socket of fp; nam (the client of a connected stream,
// or null) is consumed.  1 when the family's UDP record is already in use.
[[nodiscard]] int nfssvc_addsock(struct file* fp, struct mbuf* nam);
// A zeroed record with its locks, on nfssvc_sockhead.  May sleep.
struct nfsrv_socket* nfsrv_sockalloc(void);
// Fills a record for so and starts its upcall: the part of adding a socket
// after the buffers are reserved.  Takes a reference on fp and owns nam.
void nfsrv_sockinstall(struct nfsrv_socket* slp, struct file* fp, struct socket* so, struct mbuf* nam);
void nfsrv_zapsock(struct nfsrv_socket* slp);
void nfsrv_slpderef(struct nfsrv_socket* slp);
void nfsrv_soupcall(struct socket* so, void* arg, int events, int waitflag);
void nfsrv_rcv(struct nfsrv_socket* slp);
// 0, 1 (a fragment or record too long: disconnect) or EWOULDBLOCK (no
// memory to split).
int nfsrv_getstream(struct nfsrv_socket* slp, int waitflag);
// 0 with *ndp parsed; ENOBUFS when no record waits; or the parse error
// (the call is dropped, nothing is sent).  *more: records remain.
int nfsrv_dorec(struct nfsrv_socket* slp, struct nfsd_thread* nfsd, struct nfsrv_request** ndp, bool* more);
// Requires nfsd_lock.
void nfsrv_wakenfsd(struct nfsrv_socket* slp) REQUIRES(nfsd_lock);
// The server's hook of the NFS timer: non-zero while writes are gathered.
int nfsrv_timer(void);

int nfsdsock_lock(struct nfsrv_socket* slp, bool waitok);
void nfsdsock_unlock(struct nfsrv_socket* slp);
int nfsdsock_drain(struct nfsrv_socket* slp);
void nfsdsock_setbits(struct nfsrv_socket* slp, int bits);
void nfsdsock_clearbits(struct nfsrv_socket* slp, int bits);
bool nfsdsock_testbits(struct nfsrv_socket* slp, int bits);
// Whether the record is still served (takes ns_lock).
bool nfsdsock_valid(struct nfsrv_socket* slp);
// Sends nd's reply (queued behind a send in progress) and frees nd.
int nfsdsock_sendreply(struct nfsrv_socket* slp, struct nfsrv_request* nd);

// A zeroed descriptor, credential none.  May sleep.
struct nfsrv_request* nfsdreq_alloc(void);
// Releases the credential, then the descriptor.
void nfsdreq_free(struct nfsrv_request* nd);

// ---- The service call and the threads.

int sys_nfssvc(struct lwp* l, const struct sys_nfssvc_args* uap, register_t* retval);
int nfssvc_nfsd(struct nfsd_srvargs* nsd, void* argp, struct lwp* l);
void nfsd_rt(int sotype, struct nfsrv_request* nd, int cacherep);
void nfsrv_init(int terminating);
void nfsrv_fini(void);
}
