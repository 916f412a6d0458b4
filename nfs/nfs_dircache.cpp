// The directory-cookie cache of a client directory node: for every
// directory offset the client has handed out, the block it lies in (named
// by the server cookie the block starts at) and its entry index there; on
// mounts that translate cookies, also the 32-bit cookie given out for it,
// a bucket number and a per-bucket generation.
//
// Locks: the directory vnode's interlock guards the table, the chain, the
// count, the generations and every entry's fields; memory is allocated and
// freed with it released where the routine allows.  Entries are counted:
// the lists hold one reference, every caller that got an entry one more.

#include "nfs/nfs_bio.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "lib/libkern/hash.h"
#include "lib/libkern/kassert.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/vnode.h"

const uint32_t nfsdirhashmask = NFS_DIRHASHSIZ - 1;
// Offset 0 starts every directory: never stored, never counted.
const struct nfs_dircache_entry dzero = {};

namespace {

using bucket_q = basic_itailq<link_of<&nfs_dircache_entry::dc_hash>>;
using chain_q = basic_itailq<link_of<&nfs_dircache_entry::dc_chain>>;

constexpr uint32_t kGenMask = 0xffffff;
constexpr size_t kGensBytes = NFS_DIRHASHSIZ * sizeof(uint32_t);

struct nfs_dircache_entry* zero_entry() { return const_cast<struct nfs_dircache_entry*>(&dzero); }

bool translates(struct vnode* vp) { return (VFSTONFS(vp->v_mount)->nm_flag & NFSMNT_XLATECOOKIE) != 0; }

void put_locked(struct nfs_node* np, struct nfs_dircache_entry* ndp) {
    KASSERT(mutex_owned(NFSTOV(np)->v_interlock));
    KASSERT(ndp->dc_refcnt > 0);
    if (--ndp->dc_refcnt == 0) {
        KASSERT(!bucket_q::linked(ndp));
        kmem_free(ndp, sizeof *ndp);
    }
}

// Takes a linked entry off its bucket and the chain and drops the lists'
// reference; the count always equals the chain's length.
void unlink_entry(struct nfs_node* np, struct nfs_dircache_entry* ndp) {
    KASSERT(mutex_owned(NFSTOV(np)->v_interlock));
    const unsigned b = nfs_dirhash(ndp->dc_cookie);
    bucket_q(np->n_dircache[b]).remove(ndp);
    chain_q(np->n_dirchain).remove(ndp);
    // Asked later (a waiter that dropped the lock, the last put): unchecked
    // views leave the old links behind.
    bucket_q::init_entry(ndp);
    chain_q::init_entry(ndp);
    np->n_dircachesize--;
    put_locked(np, ndp);
}

// The bucket's next generation: its 24 bits are never 0, so that no
// 32-bit cookie of bucket 0 reads as offset 0.
uint32_t next_generation(struct nfs_node* np, unsigned b) {
    uint32_t gen = ++np->n_dirgens[b];
    if ((gen & kGenMask) == 0) gen = ++np->n_dirgens[b];
    return gen;
}

// Links a filled fresh entry (the caller's reference already counted).
void insert_entry(struct nfs_node* np, struct nfs_dircache_entry* ndp, unsigned b, bool xlate) {
    KASSERT(mutex_owned(NFSTOV(np)->v_interlock));
    if (xlate) ndp->dc_cookie32 = nfs_dirgen_cookie(b, next_generation(np, b));
    chain_q chain(np->n_dirchain);
    if (np->n_dircachesize >= NFS_MAXDIRCACHE) unlink_entry(np, chain.first());
    bucket_q(np->n_dircache[b]).insert_head(ndp);
    chain.insert_tail(ndp);
    np->n_dircachesize++;
    ndp->dc_refcnt++;
}

}  // namespace

extern "C" {

unsigned nfs_dirhash(uint64_t off) {
    unsigned sum = 0;
    for (int i = 0; i < 8; i++) sum += static_cast<unsigned>((off >> (8 * i)) & 0xff);
    return sum & nfsdirhashmask;
}

void nfs_initdircache(struct vnode* vp) {
    struct nfs_node* np = VTONFS(vp);
    KASSERT(vp->v_type == VDIR);
    // Once set the table stays until reclaim: the unlocked look only
    // spares the allocation.
    if (np->n_dircache != nullptr) return;
    u_long mask = 0;
    auto* tbl = static_cast<struct nfs_dirchain*>(hashinit(NFS_DIRHASHSIZ, HT_TAILQ, true, &mask));
    KASSERT(mask == nfsdirhashmask);
    mutex_enter(vp->v_interlock);
    if (np->n_dircache == nullptr) {
        np->n_dircache = tbl;
        tbl = nullptr;
        chain_q(np->n_dirchain).init();
        np->n_dircachesize = 0;
    }
    mutex_exit(vp->v_interlock);
    if (tbl != nullptr) hashdone(tbl, HT_TAILQ, mask);
}

void nfs_initdirxlatecookie(struct vnode* vp) {
    struct nfs_node* np = VTONFS(vp);
    KASSERT(vp->v_type == VDIR);
    if (np->n_dirgens != nullptr) return;
    auto* gens = static_cast<uint32_t*>(kmem_zalloc(kGensBytes, KM_SLEEPOK));
    mutex_enter(vp->v_interlock);
    if (np->n_dirgens == nullptr) {
        np->n_dirgens = gens;
        gens = nullptr;
    }
    mutex_exit(vp->v_interlock);
    if (gens != nullptr) kmem_free(gens, kGensBytes);
}

struct nfs_dircache_entry* nfs_searchdircache(struct vnode* vp, uint64_t off, int do32, int* hashent) {
    if (off == 0) return zero_entry();
    struct nfs_node* np = VTONFS(vp);
    if (np->n_dircache == nullptr) return nullptr;
    const uint32_t off32 = static_cast<uint32_t>(off);
    unsigned b;
    if (do32) {
        b = off32 >> 24;
        if (b >= NFS_DIRHASHSIZ) return nullptr;
    } else {
        b = nfs_dirhash(off);
    }
    if (hashent != nullptr) *hashent = static_cast<int>(b);

    struct nfs_dircache_entry* found = nullptr;
    mutex_enter(vp->v_interlock);
    for (struct nfs_dircache_entry* ndp : bucket_q(np->n_dircache[b])) {
        if (do32 ? ndp->dc_cookie32 != off32 : ndp->dc_cookie != off) continue;
        if (do32 && (ndp->dc_flags & NFSDC_INVALID)) {
            // Its old block is gone: it is read again from its own cookie.
            ndp->dc_blkcookie = ndp->dc_cookie;
            ndp->dc_entry = 0;
            ndp->dc_flags &= ~NFSDC_INVALID;
        }
        found = ndp;
        found->dc_refcnt++;
        break;
    }
    mutex_exit(vp->v_interlock);
    return found;
}

struct nfs_dircache_entry* nfs_enterdircache(struct vnode* vp, uint64_t off, uint64_t blkoff, int en, int64_t) {
    if (off == 0) return zero_entry();
    struct nfs_node* np = VTONFS(vp);
    const bool xlate = translates(vp);
    nfs_initdircache(vp);
    if (xlate) nfs_initdirxlatecookie(vp);

    struct nfs_dircache_entry* spare = nullptr;
    struct nfs_dircache_entry* ndp;
    for (;;) {
        int b = 0;
        ndp = nfs_searchdircache(vp, off, 0, &b);
        mutex_enter(vp->v_interlock);
        if (ndp != nullptr && (ndp->dc_flags & NFSDC_INVALID)) {
            ndp->dc_cookie = off;
            ndp->dc_blkcookie = blkoff;
            ndp->dc_entry = en;
            ndp->dc_flags = 0;
            break;
        }
        if (ndp != nullptr) {
            if (ndp->dc_blkcookie == blkoff && ndp->dc_entry == en) break;
            // Another thread may have taken it off while the lock was out.
            if (bucket_q::linked(ndp)) unlink_entry(np, ndp);
            put_locked(np, ndp);
        }
        if (spare != nullptr) {
            spare->dc_cookie = off;
            spare->dc_blkcookie = blkoff;
            spare->dc_entry = en;
            insert_entry(np, spare, static_cast<unsigned>(b), xlate);
            ndp = spare;
            spare = nullptr;
            break;
        }
        mutex_exit(vp->v_interlock);
        spare = static_cast<struct nfs_dircache_entry*>(kmem_zalloc(sizeof *spare, KM_SLEEPOK));
        bucket_q::new_entry(spare);
        chain_q::new_entry(spare);
        spare->dc_refcnt = 1;
    }
    mutex_exit(vp->v_interlock);
    if (spare != nullptr) kmem_free(spare, sizeof *spare);
    return ndp;
}

void nfs_putdircache(struct nfs_node* np, struct nfs_dircache_entry* ndp) {
    if (ndp == &dzero) return;
    struct vnode* vp = NFSTOV(np);
    mutex_enter(vp->v_interlock);
    put_locked(np, ndp);
    mutex_exit(vp->v_interlock);
}

void nfs_invaldircache(struct vnode* vp, int flags) {
    struct nfs_node* np = VTONFS(vp);
    KASSERT(vp->v_type == VDIR);
    if ((flags & NFS_INVALDIRCACHE_KEEPEOF) == 0) np->n_flag &= ~NN_EOF_VALID;
    if (np->n_dircache == nullptr) return;
    const bool force = (flags & NFS_INVALDIRCACHE_FORCE) != 0;
    uint32_t* gens = nullptr;
    mutex_enter(vp->v_interlock);
    chain_q chain(np->n_dirchain);
    if (force || !translates(vp)) {
        while (struct nfs_dircache_entry* ndp = chain.first()) unlink_entry(np, ndp);
        KASSERT(np->n_dircachesize == 0);
        if (force) {
            gens = np->n_dirgens;
            np->n_dirgens = nullptr;
        }
    } else {
        // The 32-bit cookies already handed out stay good: each entry
        // re-reads its block from its own cookie when next asked for.
        for (struct nfs_dircache_entry* ndp : chain) ndp->dc_flags |= NFSDC_INVALID;
    }
    mutex_exit(vp->v_interlock);
    if (gens != nullptr) kmem_free(gens, kGensBytes);
}

}  // extern "C"
