// The server's side of the RPC messages: admitting a received call
// (nfs_getreq), the reply header (nfs_rephead) and the mapping of error
// numbers to the NFS status each version and procedure may send.
#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet6/in6.h"
#include "nfs/nfs.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsrv_socket.h"
#include "nfs/xdr_subs.h"
#include "sys/domain.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/systm.h"

// ---- Status maps.

namespace {

// The errors version 2 has a status of its own for; everything else is
// an I/O error.
constexpr uint8_t v2_own[] = {1, 2, 6, 13, 17, 19, 20, 21, 27, 28, 30, 63, 66, 69, 70};

constexpr bool v2_is_own(int e) {
    for (uint8_t o : v2_own)
        if (o == e) return true;
    return false;
}


// Default first, then the allowed statuses in ascending order, then 0.
constexpr int16_t v3err_null[] = {0, 0};
constexpr int16_t v3err_getattr[] = {5, 5, 70, 10001, 10006, 0};
constexpr int16_t v3err_setattr[] = {5, 1, 5, 13, 22, 28, 30, 69, 70, 10001, 10002, 10006, 0};
constexpr int16_t v3err_lookup[] = {5, 2, 5, 13, 20, 63, 70, 10001, 10006, 0};
constexpr int16_t v3err_access[] = {5, 5, 70, 10001, 10006, 0};
constexpr int16_t v3err_readlink[] = {5, 5, 13, 22, 70, 10001, 10004, 10006, 0};
constexpr int16_t v3err_read[] = {5, 5, 6, 13, 22, 70, 10001, 10006, 10008, 0};
constexpr int16_t v3err_write[] = {5, 5, 13, 22, 27, 28, 30, 69, 70, 10001, 10006, 10008, 0};
constexpr int16_t v3err_create[] = {5, 5, 13, 17, 20, 28, 30, 63, 69, 70, 10001, 10004, 10006, 0};
constexpr int16_t v3err_mknod[] = {5, 5, 13, 17, 20, 28, 30, 63, 69, 70, 10001, 10004, 10006, 10007, 0};
constexpr int16_t v3err_remove[] = {5, 2, 5, 13, 20, 30, 63, 70, 10001, 10006, 0};
constexpr int16_t v3err_rmdir[] = {5, 2, 5, 13, 17, 20, 22, 30, 63, 66, 70, 10001, 10004, 10006, 0};
constexpr int16_t v3err_rename[] = {5,  2,  5,  13, 17, 18, 20,    21,    22,    28,
                                    30, 31, 63, 66, 69, 70, 10001, 10004, 10006, 0};
constexpr int16_t v3err_link[] = {5, 5, 13, 17, 18, 20, 22, 28, 30, 31, 63, 69, 70, 10001, 10004, 10006, 0};
constexpr int16_t v3err_readdir[] = {5, 5, 13, 20, 70, 10001, 10003, 10005, 10006, 0};
constexpr int16_t v3err_readdirplus[] = {5, 5, 13, 20, 70, 10001, 10003, 10004, 10005, 10006, 0};
constexpr int16_t v3err_fsstat[] = {5, 5, 70, 10001, 10006, 0};
constexpr int16_t v3err_fsinfo[] = {70, 70, 10001, 10006, 0};
constexpr int16_t v3err_pathconf[] = {70, 70, 10001, 10006, 0};
constexpr int16_t v3err_commit[] = {5, 5, 70, 10001, 10006, 0};

}  // namespace

constexpr uint8_t nfsrv_v2errmap[NFSRV_V2ERRMAX] = {
    1, 2, 5, 5, 5, 6, 5, 5, 5, 5, 5, 5, 13, 5, 5, 5,
    17, 5, 19, 20, 21, 5, 5, 5, 5, 5, 27, 28, 5, 30, 5, 5,
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 63, 5,
    5, 66, 5, 5, 69, 70, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
};

namespace {
constexpr bool v2map_is_rule() {
    for (int e = 1; e <= NFSRV_V2ERRMAX; e++)
        if (nfsrv_v2errmap[e - 1] != (v2_is_own(e) ? e : NFSERR_IO)) return false;
    return true;
}
static_assert(v2map_is_rule(), "version 2 status map");
}  // namespace

const int16_t* const nfsrv_v3errmap[NFSPROC_COMMIT + 1] = {
    v3err_null,   v3err_getattr, v3err_setattr, v3err_lookup,  v3err_access,  v3err_readlink,
    v3err_read,   v3err_write,   v3err_create,  v3err_create,  v3err_create,  v3err_mknod,
    v3err_remove, v3err_rmdir,   v3err_rename,  v3err_link,    v3err_readdir, v3err_readdirplus,
    v3err_fsstat, v3err_fsinfo,  v3err_pathconf, v3err_commit,
};

int nfsrv_errmap(const struct nfsrv_request* nd, int err) {
    if (nd->nd_flag & ND_NFSV3) {
        if (nd->nd_procnum > NFSPROC_COMMIT || nd->nd_procnum < 0) return err & 0xffff;
        const int16_t* list = nfsrv_v3errmap[nd->nd_procnum];
        for (const int16_t* p = list + 1; *p != 0 && *p <= err; p++)
            if (*p == err) return err;
        return list[0];
    }
    if (err >= 1 && err <= NFSRV_V2ERRMAX) return nfsrv_v2errmap[err - 1];
    return NFSERR_IO;
}

// ---- Admitting a call.

namespace {

// What a parse step leaves for nfs_getreq: go on, reply at once, or drop.
enum class verdict { ok, reply, drop };

verdict refuse(struct nfsrv_request* nd, int repstat) {
    nd->nd_repstat = repstat;
    nd->nd_procnum = NFSPROC_NOOP;
    return verdict::reply;
}

// Copies n (a multiple of four) bytes at the cursor to buf.
int copy_words(struct nfsm_parse* pc, uint8_t* buf, uint32_t n) {
    for (uint32_t off = 0; off < n; off += NFSX_UNSIGNED) {
        uint32_t* tl;
        int error = nfsm_dissect(pc, NFSX_UNSIGNED, &tl);
        if (error) return error;
        libkern::memcpy(buf + off, tl, NFSX_UNSIGNED);
    }
    return 0;
}

// AUTH_UNIX: the ids become the request's credential, the machine name
// and the verifier body are skipped.
verdict getreq_unix(struct nfsrv_request* nd, struct nfsm_parse* pc) {
    uint32_t* tl;
    if (nfsm_dissect(pc, 2 * NFSX_UNSIGNED, &tl)) return verdict::drop;
    uint32_t namelen = fxdr_unsigned(tl[1]);
    if (namelen > NFS_MAXHOSTNAME) return verdict::drop;
    if (nfsm_adv(pc, static_cast<int>(nfsm_rndup(namelen)))) return verdict::drop;
    if (nfsm_dissect(pc, 3 * NFSX_UNSIGNED, &tl)) return verdict::drop;
    uid_t uid = fxdr_unsigned(tl[0]);
    gid_t gid = fxdr_unsigned(tl[1]);
    uint32_t ngroups = fxdr_unsigned(tl[2]);
    if (ngroups > RPCAUTH_UNIXGIDS) return verdict::drop;
    if (nfsm_dissect(pc, static_cast<int>((ngroups + 2) * NFSX_UNSIGNED), &tl)) return verdict::drop;
    gid_t groups[RPCAUTH_UNIXGIDS];
    for (uint32_t i = 0; i < ngroups; i++) groups[i] = fxdr_unsigned(tl[i]);
    uint32_t verflen = fxdr_unsigned(tl[ngroups + 1]);
    if (verflen > RPCAUTH_MAXSIZ) return verdict::drop;
    if (verflen > 0 && nfsm_adv(pc, static_cast<int>(nfsm_rndup(verflen)))) return verdict::drop;
    kauth_cred_t cr = kauth_cred_alloc();
    kauth_cred_setuid(cr, uid);
    kauth_cred_seteuid(cr, uid);
    kauth_cred_setsvuid(cr, uid);
    kauth_cred_setgid(cr, gid);
    kauth_cred_setegid(cr, gid);
    kauth_cred_setsvgid(cr, gid);
    if (kauth_cred_setgroups(cr, groups, ngroups, 0, UIO_SYSSPACE) != 0) {
        kauth_cred_free(cr);
        return verdict::drop;
    }
    nd->nd_cr = cr;
    return verdict::ok;
}

// A Kerberos full-name credential: the ticket and verifier go to the
// server thread for its daemon to check.  The ticket length is checked
// against the credential before anything is copied.
verdict getreq_kerbfull(struct nfsrv_request* nd, struct nfsd_thread* nfsd, struct nfsm_parse* pc,
                        uint32_t credlen) {
    uint32_t* tl;
    if (nfsm_dissect(pc, NFSX_UNSIGNED, &tl)) return verdict::drop;
    uint32_t rawlen = *tl;
    uint64_t ticklen = nfsm_rndup64(fxdr_unsigned(rawlen));
    if (credlen < 2 * NFSX_UNSIGNED || ticklen + NFSX_UNSIGNED > credlen - 2 * NFSX_UNSIGNED) return verdict::drop;
    libkern::memcpy(nfsd->nfsd_authstr, &rawlen, NFSX_UNSIGNED);
    uint32_t body = static_cast<uint32_t>(ticklen) + NFSX_UNSIGNED;
    if (copy_words(pc, nfsd->nfsd_authstr + NFSX_UNSIGNED, body)) return verdict::drop;
    nfsd->nfsd_authlen = static_cast<int>(body + NFSX_UNSIGNED);
    if (nfsm_dissect(pc, 2 * NFSX_UNSIGNED, &tl)) return verdict::drop;
    if (tl[0] != rpc_auth_kerb || fxdr_unsigned(tl[1]) != 4 * NFSX_UNSIGNED) {
        kern::printf("Bad kerb verifier\n");
        return refuse(nd, NFSRV_AUTHERR | AUTH_BADVERF);
    }
    if (nfsm_dissect(pc, 4 * NFSX_UNSIGNED, &tl)) return verdict::drop;
    if (tl[0] != 0) {
        kern::printf("Not fullname kerb verifier\n");
        return refuse(nd, NFSRV_AUTHERR | AUTH_BADVERF);
    }
    libkern::memcpy(nfsd->nfsd_verfstr, tl + 1, 3 * NFSX_UNSIGNED);
    nfsd->nfsd_verflen = 3 * NFSX_UNSIGNED;
    nd->nd_flag |= ND_KERBFULL;
    nfsd->nfsd_flag |= NFSD_NEEDAUTH;
    return verdict::ok;
}

// Nicknames are refused: the server cannot check the time stamps that
// would bind one to its holder, so any client could replay another's.
verdict getreq_kerb(struct nfsrv_request* nd, struct nfsd_thread* nfsd, struct nfsm_parse* pc, uint32_t credlen) {
    uint32_t* tl;
    if (nfsm_dissect(pc, NFSX_UNSIGNED, &tl)) return verdict::drop;
    if (fxdr_unsigned(*tl) == RPCAKN_FULLNAME) return getreq_kerbfull(nd, nfsd, pc, credlen);
    return refuse(nd, NFSRV_AUTHERR | AUTH_REJECTCRED);
}

// The RPC header through the credential length; a null call stops here.
verdict getreq_header(struct nfsrv_request* nd, struct nfsm_parse* pc, bool has_header, uint32_t** tlp) {
    uint32_t* tl;
    if (has_header) {
        if (nfsm_dissect(pc, 2 * NFSX_UNSIGNED, &tl)) return verdict::drop;
        nd->nd_retxid = fxdr_unsigned(tl[0]);
        if (tl[1] != rpc_call) return verdict::drop;
    }
    if (nfsm_dissect(pc, 4 * NFSX_UNSIGNED, &tl)) return verdict::drop;
    nd->nd_repstat = 0;
    nd->nd_flag = 0;
    if (tl[0] != rpc_vers) return refuse(nd, NFSERR_RPCMISMATCH);
    if (tl[1] != nfs_prog) return refuse(nd, NFSERR_PROGUNAVAIL);
    uint32_t vers = fxdr_unsigned(tl[2]);
    if (vers != NFS_VER2 && vers != NFS_VER3) return refuse(nd, NFSERR_PROGMISMATCH);
    if (vers == NFS_VER3) nd->nd_flag = ND_NFSV3;
    uint32_t proc = fxdr_unsigned(tl[3]);
    if (proc == NFSPROC_NULL) {
        nd->nd_procnum = NFSPROC_NULL;
        return verdict::reply;
    }
    if (proc > NFSPROC_COMMIT || (vers == NFS_VER2 && proc >= NFSV2_NPROCS))
        return refuse(nd, NFSERR_PROCUNAVAIL);
    nd->nd_procnum = vers == NFS_VER3 ? static_cast<int>(proc) : nfsv3_procid[proc];
    if (nfsm_dissect(pc, 2 * NFSX_UNSIGNED, tlp)) return verdict::drop;
    return verdict::ok;
}

}  // namespace

// A call that needs no more parsing (null, refused) is answered from the
// header alone: its arguments, even malformed ones, are never read.
int nfs_getreq(struct nfsrv_request* nd, struct nfsd_thread* nfsd, int has_header) {
    struct nfsm_parse pc = {nd->nd_md, nd->nd_dpos};
    uint32_t* tl = nullptr;
    verdict v = getreq_header(nd, &pc, has_header != 0, &tl);
    if (v == verdict::ok) {
        uint32_t flavour = tl[0];
        uint32_t credlen = fxdr_unsigned(tl[1]);
        nd->nd_flag &= ~ND_KERBAUTH;
        if (credlen > RPCAUTH_MAXSIZ)
            v = verdict::drop;
        else if (flavour == rpc_auth_unix)
            v = getreq_unix(nd, &pc);
        else if (flavour == rpc_auth_kerb)
            v = getreq_kerb(nd, nfsd, &pc, credlen);
        else
            v = refuse(nd, NFSRV_AUTHERR | AUTH_REJECTCRED);
    }
    if (v == verdict::drop) {
        m_freem(nd->nd_mrep);
        nd->nd_mrep = nullptr;
        nd->nd_md = nullptr;
        nd->nd_dpos = nullptr;
        return EBADRPC;
    }
    nd->nd_md = pc.md;
    nd->nd_dpos = pc.dpos;
    return 0;
}

// ---- The reply header.

namespace {

bool netaddr_match(const struct nfs_nickname_map* nu, struct mbuf* nam) {
    const struct sockaddr* sa = mtod(nam, const struct sockaddr*);
    if (nu->nu_flag & NU_INETADDR) {
        if (sa->sa_family != AF_INET) return false;
        return reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr.s_addr == nu->nu_inaddr;
    }
    if (!(nu->nu_flag & NU_NAM) || nu->nu_nam == nullptr || sa->sa_family != AF_INET6) return false;
    const struct sockaddr* stored = mtod(nu->nu_nam, const struct sockaddr*);
    if (stored->sa_family != AF_INET6) return false;
    return libkern::memcmp(&reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr,
                           &reinterpret_cast<const struct sockaddr_in6*>(stored)->sin6_addr,
                           sizeof(struct in6_addr)) == 0;
}

// The socket's nickname for the request's user, when it holds one.
// The user id of the client's nickname mapping for a Kerberos full-name
// reply.  Another thread of the socket may retire a mapping at any time,
// so the id is read out under the mappings' lock.
bool rephead_nickname_uid(const struct nfsrv_request* nd, struct nfsrv_socket* slp, uid_t* out) {
    if (!(nd->nd_flag & ND_KERBFULL) || slp == nullptr || nd->nd_cr == nullptr) return false;
    const uid_t uid = kauth_cred_geteuid(nd->nd_cr);
    bool found = false;
    mutex_enter(&slp->ns_uidlock);
    for (const struct nfs_nickname_map* nu = slp->ns_uidhashtbl[uid % NFS_UIDHASHSIZ].le_first; nu != nullptr;
         nu = nu->nu_hash.le_next) {
        if (kauth_cred_geteuid(nu->nu_cr) != uid) continue;
        if (nd->nd_nam2 == nullptr || netaddr_match(nu, nd->nd_nam2)) {
            *out = kauth_cred_geteuid(nu->nu_cr);
            found = true;
            break;
        }
    }
    mutex_exit(&slp->ns_uidlock);
    return found;
}

void rephead_accepted(struct nfsm_build* bc, struct nfsrv_request* nd, struct nfsrv_socket* slp, int err) {
    uint32_t* tl = nfsm_build(bc, NFSX_UNSIGNED);
    *tl = rpc_msgaccepted;
    uid_t nickname_uid;
    if (rephead_nickname_uid(nd, slp, &nickname_uid)) {
        tl = nfsm_build(bc, 5 * NFSX_UNSIGNED);
        tl[0] = rpc_auth_kerb;
        tl[1] = txdr_unsigned(3 * NFSX_UNSIGNED);
        tl[2] = 0;
        tl[3] = 0;
        tl[4] = txdr_unsigned(nickname_uid);
    } else {
        tl = nfsm_build(bc, 2 * NFSX_UNSIGNED);
        tl[0] = 0;
        tl[1] = 0;
    }
    tl = nfsm_build(bc, NFSX_UNSIGNED);
    switch (err) {
    case NFSERR_PROGUNAVAIL: *tl = txdr_unsigned(RPC_PROGUNAVAIL); break;
    case NFSERR_PROGMISMATCH:
        *tl = txdr_unsigned(RPC_PROGMISMATCH);
        tl = nfsm_build(bc, 2 * NFSX_UNSIGNED);
        tl[0] = txdr_unsigned(NFS_VER2);
        tl[1] = txdr_unsigned(NFS_VER3);
        break;
    case NFSERR_PROCUNAVAIL: *tl = txdr_unsigned(RPC_PROCUNAVAIL); break;
    case NFSERR_RPCGARBAGE: *tl = txdr_unsigned(RPC_GARBAGE); break;
    default:
        *tl = txdr_unsigned(RPC_SUCCESS);
        if (err != NFSRV_RETVOID) {
            tl = nfsm_build(bc, NFSX_UNSIGNED);
            *tl = err ? txdr_unsigned(static_cast<uint32_t>(nfsrv_errmap(nd, err))) : 0;
        }
        break;
    }
}

}  // namespace

int nfs_rephead(int siz, struct nfsrv_request* nd, struct nfsrv_socket* slp, int err, int, uint64_t*,
                struct mbuf** mrq, struct mbuf** mbp, char** bposp) {
    struct mbuf* mreq = m_gethdr(MBUF_WAIT, MT_DATA);
    if (siz + 28 >= max_datalen)
        m_clget(mreq, MBUF_WAIT);
    else
        mreq->m_data += max_hdr;
    mreq->m_len = 0;
    struct nfsm_build bc = {mreq, mtod(mreq, char*)};
    uint32_t* tl = nfsm_build(&bc, 2 * NFSX_UNSIGNED);
    tl[0] = txdr_unsigned(nd->nd_retxid);
    tl[1] = rpc_reply;
    if (err == NFSERR_RPCMISMATCH || (err & NFSRV_AUTHERR)) {
        tl = nfsm_build(&bc, 3 * NFSX_UNSIGNED);
        tl[0] = rpc_msgdenied;
        if (err & NFSRV_AUTHERR) {
            tl[1] = rpc_autherr;
            tl[2] = txdr_unsigned(static_cast<uint32_t>(err & ~NFSRV_AUTHERR));
        } else {
            tl[1] = rpc_mismatch;
            tl[2] = txdr_unsigned(RPC_VER2);
            *nfsm_build(&bc, NFSX_UNSIGNED) = txdr_unsigned(RPC_VER2);
        }
    } else {
        rephead_accepted(&bc, nd, slp, err);
    }
    if (err != 0 && err != NFSRV_RETVOID) nfsstats.srvrpc_errs++;
    if (mrq != nullptr) *mrq = mreq;
    *mbp = bc.mb;
    *bposp = bc.bpos;
    return 0;
}
