// Start and stop of the RPC layer, its tables and constants, the client's
// call header and transaction ids.
#include <machine/atomic.h>

#include "nfs/nfs.h"
#include "nfs/nfs_request.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsmount.h"
#include "nfs/xdr_subs.h"
#include "sys/cprng.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/once.h"
#include "sys/pool.h"
#include "sys/systm.h"
#include "sys/time.h"

// Network order from the start, so that nothing reads them unset; the
// first nfs_init has nothing left to compute.
uint32_t rpc_vers = htonl(RPC_VER2);
uint32_t rpc_call = htonl(RPC_CALL);
uint32_t rpc_reply = htonl(RPC_REPLY);
uint32_t rpc_msgaccepted = htonl(RPC_MSGACCEPTED);
uint32_t rpc_msgdenied = htonl(RPC_MSGDENIED);
uint32_t rpc_mismatch = htonl(RPC_MISMATCH);
uint32_t rpc_autherr = htonl(RPC_AUTHERR);
uint32_t rpc_auth_unix = htonl(RPCAUTH_UNIX);
uint32_t rpc_auth_kerb = htonl(RPCAUTH_KERB4);
uint32_t nfs_prog = htonl(NFS_PROG);
uint32_t nfs_true = htonl(1);
uint32_t nfs_false = htonl(0);
uint32_t nfs_xdrneg1 = 0xffffffffu;

int nfs_ticks;
volatile uint32_t nfs_xid;
struct nfsstats nfsstats;
struct nfsrtt nfsrtt;
int nfsrtton;
struct pool_cache* nfsrv_descript_pool;

const int nfsv2_procid[NFS_NPROCS] = {
    NFSV2PROC_NULL,    NFSV2PROC_GETATTR, NFSV2PROC_SETATTR, NFSV2PROC_LOOKUP,  NFSV2PROC_ROOT,
    NFSV2PROC_READLINK, NFSV2PROC_READ,   NFSV2PROC_WRITE,   NFSV2PROC_CREATE,  NFSV2PROC_MKDIR,
    NFSV2PROC_SYMLINK, NFSV2PROC_CREATE,  NFSV2PROC_REMOVE,  NFSV2PROC_RMDIR,   NFSV2PROC_RENAME,
    NFSV2PROC_LINK,    NFSV2PROC_READDIR, NFSV2PROC_ROOT,    NFSV2PROC_STATFS,  NFSV2PROC_ROOT,
    NFSV2PROC_ROOT,    NFSV2PROC_ROOT,    NFSV2PROC_ROOT,
};

const int nfsv3_procid[NFS_NPROCS] = {
    NFSPROC_NULL,   NFSPROC_GETATTR, NFSPROC_SETATTR, NFSPROC_NOOP,    NFSPROC_LOOKUP,  NFSPROC_READLINK,
    NFSPROC_READ,   NFSPROC_NOOP,    NFSPROC_WRITE,   NFSPROC_CREATE,  NFSPROC_REMOVE,  NFSPROC_RENAME,
    NFSPROC_LINK,   NFSPROC_SYMLINK, NFSPROC_MKDIR,   NFSPROC_RMDIR,   NFSPROC_READDIR, NFSPROC_FSSTAT,
    NFSPROC_NOOP,   NFSPROC_NOOP,    NFSPROC_NOOP,    NFSPROC_NOOP,    NFSPROC_NOOP,
};

// 0: the mount's fixed time-out; 1 and 2 short calls, 3 and 4 data.
const int nfs_proct[NFS_NPROCS] = {
    0, 1, 0, 2, 1, 3, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0,
};

const uint32_t nfsv3_type[9] = {NFNON, NFREG, NFDIR, NFBLK, NFCHR, NFLNK, NFSOCK, NFFIFO, NFNON};
// Version 2 has no socket, and sends a FIFO as a character device.
const uint32_t nfsv2_type[9] = {NFNON, NFREG, NFDIR, NFBLK, NFCHR, NFLNK, NFNON, NFCHR, NFNON};
const enum vtype nv3tov_type[8] = {VNON, VREG, VDIR, VBLK, VCHR, VLNK, VSOCK, VFIFO};
const enum vtype nv2tov_type[8] = {VNON, VREG, VDIR, VBLK, VCHR, VLNK, VNON, VNON};

// ---- Start and stop.

namespace {

kmutex_t nfs_init_lock;
int nfs_init_refs GUARDED_BY(nfs_init_lock);

int nfs_init_lock_setup(void) {
    mutex_init(&nfs_init_lock, MUTEX_DEFAULT, SPL_NONE);
    return 0;
}

void nfs_init_first(void) {
    // A 5 ms timer tick, never less than one clock tick.
    nfs_ticks = (hz * 5 + 500) / 1000;
    if (nfs_ticks < 1) nfs_ticks = 1;
    nfsrtt.pos = 0;
    nfsrv_descript_pool = pool_cache_init(sizeof(struct nfsrv_request), 0, 0, 0, "nfsrvdescpl", nullptr,
                                          SPL_NONE, nullptr, nullptr, nullptr);
    nfs_timer_init();
}

}  // namespace

// The lock is held across the first set-up and the last tear-down (both
// may sleep), so that a second caller never sees the layer half made.
void nfs_init(void) {
    ONCE_DECL(once);
    (void)RUN_ONCE(&once, nfs_init_lock_setup);
    mutex_guard g(&nfs_init_lock);
    if (nfs_init_refs++ == 0) nfs_init_first();
}

void nfs_fini(void) {
    mutex_guard g(&nfs_init_lock);
    if (nfs_init_refs <= 0) panic("nfs_fini: not initialised");
    if (--nfs_init_refs > 0) return;
    nfs_timer_fini();
    pool_cache_destroy(nfsrv_descript_pool);
    nfsrv_descript_pool = nullptr;
}

// ---- Transaction ids.

uint32_t nfs_getxid(void) {
    if (nfs_xid == 0) (void)atomic_cas_32(&nfs_xid, 0, cprng_fast32());
    uint32_t x;
    do {
        x = atomic_inc_32_nv(&nfs_xid);
    } while (x == 0);
    return txdr_unsigned(x);
}

// ---- The call header.

namespace {

// The first header mbuf, its data placed so that the header ends at the
// end of the packet-header area, leaving the room in front for the
// transport's headers; a header that cannot fit there starts at 168 so
// that its first 32 bytes do, and a very large one gets a cluster.
struct mbuf* rpchead_first(int auth_len) {
    int hdrlen = auth_len + RPCX_CALLHDR + RPCX_NULLVERF;
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    if (hdrlen >= MINCLSIZE) {
        m_clget(m, MBUF_WAIT);
    } else if (hdrlen < MHLEN) {
        m->m_data += MHLEN - hdrlen;
    } else {
        m->m_data += MHLEN - RPCX_CALLHDR;
    }
    m->m_len = 0;
    return m;
}

void rpchead_unixcred(struct nfsm_build* bc, kauth_cred_t cr, int auth_len) {
    if (auth_len > MLEN) panic("build > MLEN");
    int ngroups = (auth_len >> 2) - 5;
    if (ngroups < 0 || ngroups > RPCAUTH_UNIXGIDS || static_cast<u_int>(ngroups) > kauth_cred_ngroups(cr))
        panic("nfsm_rpchead: %d groups", ngroups);
    uint32_t* tl = nfsm_build(bc, auth_len);
    *tl++ = 0;  // stamp
    *tl++ = 0;  // empty machine name
    *tl++ = txdr_unsigned(kauth_cred_geteuid(cr));
    *tl++ = txdr_unsigned(kauth_cred_getegid(cr));
    *tl++ = txdr_unsigned(static_cast<uint32_t>(ngroups));
    for (int i = 0; i < ngroups; i++) *tl++ = txdr_unsigned(kauth_cred_group(cr, static_cast<u_int>(i)));
}

}  // namespace

struct mbuf* nfsm_rpchead(kauth_cred_t cr, int nmflag, int procid, int auth_len, struct mbuf* body,
                          int body_len, struct mbuf** mlastp, uint32_t* xidp) {
    struct mbuf* mreq = rpchead_first(auth_len);
    struct nfsm_build bc = {mreq, mtod(mreq, char*)};
    uint32_t* tl = nfsm_build(&bc, RPCX_CALLHDR);
    uint32_t xid = nfs_getxid();
    *xidp = xid;
    *tl++ = xid;
    *tl++ = rpc_call;
    *tl++ = rpc_vers;
    *tl++ = nfs_prog;
    if (nmflag & NFSMNT_NFSV3) {
        *tl++ = txdr_unsigned(NFS_VER3);
        *tl++ = txdr_unsigned(static_cast<uint32_t>(procid));
    } else {
        *tl++ = txdr_unsigned(NFS_VER2);
        *tl++ = txdr_unsigned(static_cast<uint32_t>(nfsv2_procid[procid]));
    }
    *tl++ = rpc_auth_unix;
    *tl = txdr_unsigned(static_cast<uint32_t>(auth_len));
    rpchead_unixcred(&bc, cr, auth_len);
    tl = nfsm_build(&bc, RPCX_NULLVERF);
    tl[0] = 0;
    tl[1] = 0;

    int hdrlen = 0;
    for (struct mbuf* m = mreq; m != nullptr; m = m->m_next) hdrlen += m->m_len;
    bc.mb->m_next = body;
    mreq->m_pkthdr.pktlen = hdrlen + body_len;
    mreq->m_pkthdr.rcvif = nullptr;
    *mlastp = bc.mb;
    return mreq;
}
