// Kerberos authenticators of a client mount: a fresh one from the mount
// program through an upcall rendezvous, or a short nickname the server
// granted earlier.  The mount call refuses Kerberos mounts, so nothing
// reaches this code on a running system; it is kept whole and tested.

#include "lib/libkern/libkern.h"
#include "nfs/nfs.h"
#include "nfs/nfs_request.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsmount.h"
#include "nfs/rpcv2.h"
#include "nfs/xdr_subs.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/clock_intr.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

using lruq = itailq<&nfs_nickuid::nu_lru>;
using hashl = ilist<&nfs_nickuid::nu_hash>;

// The mount state starts zeroed: the queue is made on first use.
lruq lru_of(struct nfs_mount_state* nmp) {
    lruq lru(nmp->nm_uidlruhead);
    if (nmp->nm_uidlruhead.tqh_last == nullptr) lru.init();
    return lru;
}

constexpr int kAuthPri = 24;

hashl uid_chain(struct nfs_mount_state* nmp, uid_t uid) {
    return hashl(nmp->nm_uidhashtbl[uid % NFS_MUIDHASHSIZ].le_first);
}

// Sleeps one 2-second nap on chan, then asks whether a signal abandons
// the request.  nm_lock held.
int nap(struct nfs_mount_state* nmp, struct nfs_rpc_request* rep, const void* chan, const char* wmesg) {
    (void)mtsleep(chan, kAuthPri, wmesg, 2 * hz, &nmp->nm_lock);
    return nfs_sigintr(nmp, rep, rep != nullptr ? rep->r_lwp : nullptr);
}

}  // namespace

extern "C" {

int nfs_getauth(struct nfs_mount_state* nmp, struct nfs_rpc_request* rep, kauth_cred_t cred, char** auth_str,
                int* auth_len, char* verf_str, int* verf_len, uint8_t* key) {
    int error = 0;
    mutex_enter(&nmp->nm_lock);
    // One exchange at a time: wait for the program to be ready.
    while (!(nmp->nm_iflag & NFSMNT_WAITAUTH)) {
        nmp->nm_iflag |= NFSMNT_WANTAUTH;
        error = nap(nmp, rep, &nmp->nm_authuid, "nfsauth1");
        if (error != 0) {
            nmp->nm_iflag &= ~NFSMNT_WANTAUTH;
            mutex_exit(&nmp->nm_lock);
            return error;
        }
    }
    nmp->nm_iflag &= ~(NFSMNT_WAITAUTH | NFSMNT_WANTAUTH);
    *auth_str = static_cast<char*>(kmem_alloc(NFS_KERBAUTHBUF, KM_SLEEPOK));
    nmp->nm_authstr = *auth_str;
    nmp->nm_authlen = NFS_KERBAUTHBUF;
    nmp->nm_verfstr = verf_str;
    nmp->nm_verflen = *verf_len;
    nmp->nm_authuid = kauth_cred_geteuid(cred);
    wakeup(&nmp->nm_authstr);
    while (!(nmp->nm_iflag & NFSMNT_HASAUTH) && error == 0) error = nap(nmp, rep, &nmp->nm_authlen, "nfsauth2");
    if (nmp->nm_iflag & NFSMNT_AUTHERR) {
        nmp->nm_iflag &= ~NFSMNT_AUTHERR;
        error = EAUTH;
    }
    if (error != 0) {
        kmem_free(*auth_str, NFS_KERBAUTHBUF);
        *auth_str = nullptr;
    } else {
        *auth_len = nmp->nm_authlen;
        *verf_len = nmp->nm_verflen;
        memcpy(key, nmp->nm_key, sizeof nmp->nm_key);
    }
    nmp->nm_authstr = nullptr;
    nmp->nm_iflag &= ~NFSMNT_HASAUTH;
    nmp->nm_iflag |= NFSMNT_WAITAUTH;
    if (nmp->nm_iflag & NFSMNT_WANTAUTH) {
        nmp->nm_iflag &= ~NFSMNT_WANTAUTH;
        wakeup(&nmp->nm_authuid);
    }
    mutex_exit(&nmp->nm_lock);
    return error;
}

int nfs_getnickauth(struct nfs_mount_state* nmp, kauth_cred_t cred, char** auth_str, int* auth_len, char* verf_str,
                    int verf_len) {
    if (verf_len < 4 * NFSX_UNSIGNED) return EACCES;
    const uid_t uid = kauth_cred_geteuid(cred);
    struct nfs_nickuid* nuidp = nullptr;
    for (struct nfs_nickuid* n : uid_chain(nmp, uid)) {
        if (kauth_cred_geteuid(n->nu_cr) == uid) {
            nuidp = n;
            break;
        }
    }
    if (nuidp == nullptr || static_cast<int64_t>(nuidp->nu_expire) < static_cast<int64_t>(time_second)) return EACCES;
    lruq lru = lru_of(nmp);
    lru.remove(nuidp);
    lru.insert_tail(nuidp);

    auto* nick = static_cast<uint32_t*>(kmem_alloc(2 * NFSX_UNSIGNED, KM_SLEEPOK));
    nick[0] = txdr_unsigned(RPCAKN_NICKNAME);
    nick[1] = txdr_unsigned(nuidp->nu_nickname);
    *auth_str = reinterpret_cast<char*>(nick);
    *auth_len = 2 * NFSX_UNSIGNED;

    // Every verifier carries a time stamp later than the last one.
    struct timeval now;
    getmicrotime(&now);
    struct timeval& ts = nuidp->nu_timestamp;
    if (now.tv_sec > ts.tv_sec || (now.tv_sec == ts.tv_sec && now.tv_usec > ts.tv_usec)) {
        ts = now;
    } else if (++ts.tv_usec >= 1000000) {
        ts.tv_sec++;
        ts.tv_usec = 0;
    }
    // Without a cipher step the time words stay zero.
    const uint32_t verf[4] = {txdr_unsigned(RPCAKN_NICKNAME), 0, 0, 0};
    memcpy(verf_str, verf, sizeof verf);
    return 0;
}

int nfs_savenickauth(struct nfs_mount_state* nmp, kauth_cred_t cred, int len, const uint8_t* key, struct mbuf** mdp,
                     char** dposp, struct mbuf* mrep) {
    struct nfsm_parse pc = {*mdp, *dposp};
    if (len < 0 || len > RPCAUTH_MAXSIZ) {
        m_freem(mrep);
        return EBADRPC;
    }
    if (len != 3 * NFSX_UNSIGNED) {
        if (const int error = nfsm_adv(&pc, (len + 3) & ~3); error != 0) {
            m_freem(mrep);
            return error;
        }
        *mdp = pc.md;
        *dposp = pc.dpos;
        return 0;
    }
    uint32_t* tl = nullptr;
    if (const int error = nfsm_dissect(&pc, 3 * NFSX_UNSIGNED, &tl); error != 0) {
        m_freem(mrep);
        return error;
    }
    const uint32_t nickname = fxdr_unsigned(tl[2]);
    *mdp = pc.md;
    *dposp = pc.dpos;
    // No cipher step: the server's time stamp reads as zero.
    const struct timeval stamp = {0, 0};
    int64_t skew = static_cast<int64_t>(time_second) - stamp.tv_sec;
    if (skew < 0) skew = -skew;
    if (skew > NFS_KERBCLOCKSKEW) return 0;

    lruq lru = lru_of(nmp);
    struct nfs_nickuid* nuidp;
    if (nmp->nm_numuids < NFS_MAXNICKUIDS) {
        nuidp = static_cast<struct nfs_nickuid*>(kmem_zalloc(sizeof *nuidp, KM_SLEEPOK));
        nuidp->nu_cr = kauth_cred_alloc();
        nmp->nm_numuids++;
    } else {
        nuidp = lru.first();
        hashl::remove(nuidp);
        lru.remove(nuidp);
    }
    nuidp->nu_flag = 0;
    kauth_cred_seteuid(nuidp->nu_cr, kauth_cred_geteuid(cred));
    nuidp->nu_expire = static_cast<uint32_t>(time_second + NFS_KERBTTL);
    nuidp->nu_timestamp = stamp;
    nuidp->nu_nickname = nickname;
    memcpy(nuidp->nu_key, key, sizeof nuidp->nu_key);
    lru.insert_tail(nuidp);
    uid_chain(nmp, kauth_cred_geteuid(cred)).insert_head(nuidp);
    return 0;
}

void nfs_freenickauth(struct nfs_mount_state* nmp) {
    lruq lru = lru_of(nmp);
    while (struct nfs_nickuid* n = lru.remove_head()) {
        hashl::remove(n);
        kauth_cred_free(n->nu_cr);
        kmem_free(n, sizeof *n);
    }
    nmp->nm_numuids = 0;
}

}  // extern "C"
