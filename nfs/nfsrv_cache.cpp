// The server's duplicate-request cache: 64 entries reused in LRU order,
// found by transaction id, procedure and client address.
//
// Allocation and mbuf copies happen with the entry's lock flag held and
// nfsrv_reqcache_lock released; the lock flag keeps every other thread
// off the entry meanwhile.

#include "nfs/nfsrvcache.h"

#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet6/in6.h"
#include "nfs/nfs.h"
#include "nfs/nfsm_subs.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/pool.h"
#include "sys/socket.h"
#include "sys/systm.h"

kmutex_t nfsrv_reqcache_lock;
struct nfsrvhash_head_t* nfsrvhashtbl;
unsigned long nfsrvhash;
struct nfsrvlru_head_t nfsrvlruhead;
int numnfsrvcache;
const int desirednfsrvcache = NFSRVCACHESIZ;

// Generic procedures 2 (SETATTR), 7..15 (WRITE to LINK).
const bool nonidempotent[NFS_NPROCS] = {
    false, false, true,  false, false, false, false, true,  true,  true,  true,  true,
    true,  true,  true,  true,  false, false, false, false, false, false, false,
};

// Version 2 REMOVE (10), RENAME (11), LINK (12), SYMLINK (13), RMDIR (15).
const bool nfsv2_repstat[NFS_NPROCS] = {
    false, false, false, false, false, false, false, false, false, false, true, true,
    true,  true,  false, true,  false, false, false, false, false, false, false,
};

namespace {

struct pool nfsrv_cache_pool;

using lru_q = basic_itailq<link_of<&nfsrv_cache_entry::rc_lru>>;
using hash_l = basic_ilist<link_of<&nfsrv_cache_entry::rc_hash>>;

lru_q lru() REQUIRES(nfsrv_reqcache_lock) { return lru_q(nfsrvlruhead); }

hash_l chain_of(uint32_t xid) REQUIRES(nfsrv_reqcache_lock) {
    return hash_l(nfsrvhashtbl[(xid + (xid >> 24)) & nfsrvhash].lh_first);
}

const struct sockaddr* addr_of(struct mbuf* nam) { return mtod(nam, const struct sockaddr*); }

// An IPv4 client is kept as its address alone; every other family as a
// copy of the whole address, compared by its host part, so that IPv6
// retransmissions are recognised too.
bool addr_matches(const struct nfsrv_cache_entry* rp, struct mbuf* nam) {
    const struct sockaddr* sa = addr_of(nam);
    if (rp->rc_flag & RC_INETADDR)
        return sa->sa_family == AF_INET &&
               reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr.s_addr == rp->rc_inetaddr;
    if (!(rp->rc_flag & RC_NAM)) return false;
    const struct sockaddr* kept = addr_of(rp->rc_nam);
    if (kept->sa_family != sa->sa_family) return false;
    if (sa->sa_family == AF_INET6)
        return libkern::memcmp(&reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr,
                               &reinterpret_cast<const struct sockaddr_in6*>(kept)->sin6_addr,
                               sizeof(struct in6_addr)) == 0;
    return kept->sa_len == sa->sa_len && rp->rc_nam->m_len >= sa->sa_len && nam->m_len >= sa->sa_len &&
           libkern::memcmp(kept, sa, sa->sa_len) == 0;
}

void unlock_entry(struct nfsrv_cache_entry* rp) REQUIRES(nfsrv_reqcache_lock) {
    rp->rc_flag &= ~RC_LOCKED;
    cv_broadcast(&rp->rc_cv);
}

// The entry standing for nd, locked; null when there is none.
struct nfsrv_cache_entry* nfsrv_lookupcache(const struct nfsrv_request* nd) REQUIRES(nfsrv_reqcache_lock) {
again:
    for (struct nfsrv_cache_entry* rp : chain_of(nd->nd_retxid)) {
        if (rp->rc_xid != nd->nd_retxid || rp->rc_proc != nd->nd_procnum || !addr_matches(rp, nd->nd_nam))
            continue;
        if (rp->rc_flag & RC_LOCKED) {
            cv_wait(&rp->rc_cv, &nfsrv_reqcache_lock);
            goto again;
        }
        rp->rc_flag |= RC_LOCKED;
        return rp;
    }
    return nullptr;
}

// Frees the saved reply.  The entry is locked (or private) and the cache
// lock not held.
void cleanentry(struct nfsrv_cache_entry* rp) {
    if (rp->rc_flag & RC_REPMBUF) m_freem(rp->rc_reply);
    rp->rc_flag &= ~(RC_REPSTATUS | RC_REPMBUF);
}

// Frees the saved reply and the saved address, for reuse or freeing.
void cleanclient(struct nfsrv_cache_entry* rp) {
    cleanentry(rp);
    if (rp->rc_flag & RC_NAM) m_freem(rp->rc_nam);
    rp->rc_flag &= ~(RC_NAM | RC_INETADDR);
}

void free_entry(struct nfsrv_cache_entry* rp) {
    cleanclient(rp);
    cv_destroy(&rp->rc_cv);
    pool_put(&nfsrv_cache_pool, rp);
}

// A retransmission of the request rp stands for.  Called with the cache
// lock held and rp locked; returns with rp unlocked.
int cache_hit(struct nfsrv_cache_entry* rp, struct nfsrv_request* nd, struct nfsrv_socket* slp,
              struct mbuf** mrepp) REQUIRES(nfsrv_reqcache_lock) {
    lru_q q = lru();
    q.remove(rp);
    q.insert_tail(rp);
    int ret;
    if (rp->rc_state == RC_UNUSED) panic("nfsrv cache");
    if (rp->rc_state == RC_INPROG) {
        nfsstats.srvcache_inproghits++;
        ret = RC_DROPIT;
    } else if (rp->rc_flag & (RC_REPSTATUS | RC_REPMBUF)) {
        nfsstats.srvcache_nonidemdonehits++;
        mutex_exit(&nfsrv_reqcache_lock);
        if (rp->rc_flag & RC_REPSTATUS) {
            struct mbuf* mb;
            char* bpos;
            (void)nfs_rephead(0, nd, slp, rp->rc_status, 0, nullptr, mrepp, &mb, &bpos);
        } else {
            *mrepp = m_copym(rp->rc_reply, 0, M_COPYALL, MBUF_WAIT);
        }
        mutex_enter(&nfsrv_reqcache_lock);
        // Without memory for the copy the retransmission is dropped: the
        // client sends it again.
        ret = *mrepp != nullptr ? RC_REPLY : RC_DROPIT;
    } else {
        nfsstats.srvcache_idemdonehits++;
        rp->rc_state = RC_INPROG;
        ret = RC_DOIT;
    }
    unlock_entry(rp);
    return ret;
}

// A locked entry to fill: a new one below the limit, else the least
// recently used, unhooked.  The cache lock is held on entry and on return.
struct nfsrv_cache_entry* take_entry() REQUIRES(nfsrv_reqcache_lock) {
    if (numnfsrvcache < desirednfsrvcache) {
        numnfsrvcache++;
        mutex_exit(&nfsrv_reqcache_lock);
        auto* rp = static_cast<struct nfsrv_cache_entry*>(pool_get(&nfsrv_cache_pool, PR_SLEEPOK));
        libkern::memset(rp, 0, sizeof *rp);
        cv_init(&rp->rc_cv, "nfsdrc");
        rp->rc_flag = RC_LOCKED;
        mutex_enter(&nfsrv_reqcache_lock);
        return rp;
    }
    lru_q q = lru();
    struct nfsrv_cache_entry* rp;
    while ((rp = q.first())->rc_flag & RC_LOCKED) cv_wait(&rp->rc_cv, &nfsrv_reqcache_lock);
    rp->rc_flag |= RC_LOCKED;
    q.remove(rp);
    hash_l::remove(rp);
    mutex_exit(&nfsrv_reqcache_lock);
    cleanclient(rp);
    rp->rc_flag = RC_LOCKED;
    mutex_enter(&nfsrv_reqcache_lock);
    return rp;
}

// Records nd's client in the private entry rp; false when the address
// could not be copied.
bool fill_entry(struct nfsrv_cache_entry* rp, const struct nfsrv_request* nd) {
    rp->rc_state = RC_INPROG;
    rp->rc_xid = nd->nd_retxid;
    rp->rc_proc = nd->nd_procnum;
    const struct sockaddr* sa = addr_of(nd->nd_nam);
    if (sa->sa_family == AF_INET) {
        rp->rc_inetaddr = reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr.s_addr;
        rp->rc_flag |= RC_INETADDR;
        return true;
    }
    rp->rc_nam = m_copym(nd->nd_nam, 0, M_COPYALL, MBUF_WAIT);
    if (rp->rc_nam == nullptr) return false;
    rp->rc_flag |= RC_NAM;
    return true;
}

}  // namespace

extern "C" {

void nfsrv_initcache(void) {
    mutex_init(&nfsrv_reqcache_lock, MUTEX_DEFAULT, SPL_NONE);
    mutex_enter(&nfsrv_reqcache_lock);
    nfsrvhashtbl = static_cast<struct nfsrvhash_head_t*>(
        kmem_zalloc(NFSRVCACHE_HASHSIZ * sizeof *nfsrvhashtbl, KM_SLEEPOK));
    nfsrvhash = NFSRVCACHE_HASHSIZ - 1;
    lru().init();
    numnfsrvcache = 0;
    mutex_exit(&nfsrv_reqcache_lock);
    pool_init(&nfsrv_cache_pool, sizeof(struct nfsrv_cache_entry), 0, 0, 0, "nfsreqcachepl", nullptr, SPL_NONE);
}

int nfsrv_getcache(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct mbuf** mrepp) {
    *mrepp = nullptr;
    // A stream given without its client's address has no key to be found
    // by again: it is simply executed.
    if (nd->nd_nam == nullptr) return RC_DOIT;
    mutex_enter(&nfsrv_reqcache_lock);
    struct nfsrv_cache_entry* rp = nfsrv_lookupcache(nd);
    if (rp != nullptr) {
        const int ret = cache_hit(rp, nd, slp, mrepp);
        mutex_exit(&nfsrv_reqcache_lock);
        return ret;
    }
    nfsstats.srvcache_misses++;
    rp = take_entry();
    mutex_exit(&nfsrv_reqcache_lock);
    const bool filled = fill_entry(rp, nd);
    mutex_enter(&nfsrv_reqcache_lock);
    struct nfsrv_cache_entry* other = nfsrv_lookupcache(nd);
    if (other != nullptr || !filled) {
        numnfsrvcache--;
        mutex_exit(&nfsrv_reqcache_lock);
        free_entry(rp);
        if (other == nullptr) return RC_DOIT;
        mutex_enter(&nfsrv_reqcache_lock);
        const int ret = cache_hit(other, nd, slp, mrepp);
        mutex_exit(&nfsrv_reqcache_lock);
        return ret;
    }
    lru().insert_tail(rp);
    chain_of(nd->nd_retxid).insert_head(rp);
    unlock_entry(rp);
    mutex_exit(&nfsrv_reqcache_lock);
    return RC_DOIT;
}

void nfsrv_updatecache(struct nfsrv_request* nd, int repvalid, struct mbuf* rep) {
    if (nd->nd_nam == nullptr) return;
    mutex_enter(&nfsrv_reqcache_lock);
    struct nfsrv_cache_entry* rp = nfsrv_lookupcache(nd);
    mutex_exit(&nfsrv_reqcache_lock);
    if (rp == nullptr) return;
    cleanentry(rp);
    rp->rc_state = RC_DONE;
    const int proc = nd->nd_procnum;
    if (repvalid && proc >= 0 && proc < NFS_NPROCS && nonidempotent[proc]) {
        if (!(nd->nd_flag & ND_NFSV3) && nfsv2_repstat[nfsv2_procid[proc]]) {
            rp->rc_status = nd->nd_repstat;
            rp->rc_flag |= RC_REPSTATUS;
        } else {
            rp->rc_reply = m_copym(rep, 0, M_COPYALL, MBUF_WAIT);
            if (rp->rc_reply != nullptr) rp->rc_flag |= RC_REPMBUF;
        }
    }
    mutex_enter(&nfsrv_reqcache_lock);
    unlock_entry(rp);
    mutex_exit(&nfsrv_reqcache_lock);
}

void nfsrv_cleancache(void) {
    mutex_enter(&nfsrv_reqcache_lock);
    lru_q q = lru();
    while (struct nfsrv_cache_entry* rp = q.first()) {
        if (rp->rc_flag & RC_LOCKED) panic("nfsrv_cleancache: entry in use");
        q.remove(rp);
        hash_l::remove(rp);
        numnfsrvcache--;
        mutex_exit(&nfsrv_reqcache_lock);
        free_entry(rp);
        mutex_enter(&nfsrv_reqcache_lock);
    }
    KASSERT(numnfsrvcache == 0);
    mutex_exit(&nfsrv_reqcache_lock);
}

void nfsrv_finicache(void) {
    nfsrv_cleancache();
    mutex_enter(&nfsrv_reqcache_lock);
    struct nfsrvhash_head_t* tbl = nfsrvhashtbl;
    nfsrvhashtbl = nullptr;
    mutex_exit(&nfsrv_reqcache_lock);
    kmem_free(tbl, NFSRVCACHE_HASHSIZ * sizeof *tbl);
    pool_destroy(&nfsrv_cache_pool);
    mutex_destroy(&nfsrv_reqcache_lock);
}

}  // extern "C"
