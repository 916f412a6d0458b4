// The Coda name cache: recent (directory, name, credential) -> cnode
// answers of venus, so that path lookups and search checks they answer need
// no upcall.
//
// Entries hold vnode references, and dropping one may deactivate a vnode
// whose inactive operation takes coda_lock.  So an entry taken out of use
// under the lock goes, references and all, to the release queue; whoever
// took it out drains that queue once the lock is let go (release_pending),
// and only then is the entry free for reuse.

#include "coda/coda_namecache.h"

#include "lib/libkern/libkern.h"

#include "coda/cnode.h"
#include "coda/coda_psdev.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/systm.h"
#include "sys/vnode.h"

int coda_nc_use = 1;
int coda_nc_initialized = 0;
int coda_nc_size = CODA_NC_DEFAULT_SIZE;
int coda_nc_hashsize = CODA_NC_DEFAULT_HASHSIZE;
int coda_nc_debug = 0;
struct coda_nc_entry* coda_nc_heap;
struct coda_nc_bucket* coda_nc_hash;
struct coda_lru coda_nc_lru = {nullptr, &coda_nc_lru.tqh_first};
struct coda_nc_statistics coda_nc_stat;

namespace {

using lru_q = itailq<&coda_nc_entry::lru>;
using hash_q = itailq<&coda_nc_entry::hash>;

// Entries out of use whose references are still to be dropped.
struct coda_lru release_q GUARDED_BY(coda_lock) = {nullptr, &release_q.tqh_first};

unsigned hash_of(const struct cnode* dcp, const char* name, int len) REQUIRES(coda_lock) {
    const auto* s = reinterpret_cast<const unsigned char*>(name);
    const unsigned last = len > 0 ? s[len - 1] : 0;
    const unsigned first = len > 0 ? s[0] : 0;
    const unsigned h = first + 16 * last + static_cast<unsigned>(len) +
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(dcp) >> 8);
    return h & static_cast<unsigned>(coda_nc_hashsize - 1);
}

struct coda_nc_bucket& bucket_of(const struct coda_nc_entry* e) REQUIRES(coda_lock) {
    return coda_nc_hash[hash_of(e->dcp, e->name, e->namelen)];
}

// The first entry for (dcp, name) in its bucket, under cred when it is
// given (the very same credential object), else under any.
struct coda_nc_entry* search(struct cnode* dcp, const char* name, int len, kauth_cred_t cred, unsigned h)
    REQUIRES(coda_lock) {
    unsigned count = 0;
    for (struct coda_nc_entry* e : hash_q(coda_nc_hash[h].head)) {
        count++;
        if (e->namelen == len && e->dcp == dcp && memcmp(e->name, name, static_cast<size_t>(len)) == 0 &&
            (cred == nullptr || e->cred == cred)) {
            coda_nc_stat.Search_len += count;
            if (coda_nc_debug & CODA_NC_FIND) coda_printf("search: found %p in bucket %u\n", e, h);
            return e;
        }
    }
    return nullptr;
}

// Takes an in-use entry off its chain and the LRU onto the release queue.
// The caller fixes the bucket's length.
void take_out(struct coda_nc_entry* e, int dcstat) REQUIRES(coda_lock) {
    if (coda_nc_debug & CODA_NC_REMOVE) coda_printf("coda_nc_remove %s from parent %p\n", e->name, e->dcp);
    struct coda_nc_bucket& b = bucket_of(e);
    hash_q(b.head).remove(e);
    lru_q(coda_nc_lru).remove(e);
    e->dcstat = dcstat;
    lru_q(release_q).insert_tail(e);
}

void take_out_counted(struct coda_nc_entry* e, int dcstat) REQUIRES(coda_lock) {
    bucket_of(e).length--;
    take_out(e, dcstat);
}

// Drops one reference an entry held; for a downcall, the cnode whose last
// reference this is becomes purging.
void release_vnode(struct cnode* cp, int dcstat) EXCLUDES(coda_lock) {
    struct vnode* vp = CTOV(cp);
    if (dcstat == IS_DOWNCALL && vp->v_usecount == 1) coda_setflags(cp, C_PURGING, 0);
    vrele(vp);
}

struct held {
    struct cnode* dcp;
    struct cnode* cp;
    kauth_cred_t cred;
};

void release_held(const held& h, int dcstat) EXCLUDES(coda_lock) {
    release_vnode(h.dcp, dcstat);
    release_vnode(h.cp, dcstat);
    kauth_cred_free(h.cred);
}

// Empties e (its references move to the result) and makes it the next to
// be reused.
held clear_entry(struct coda_nc_entry* e) REQUIRES(coda_lock) {
    const held h{e->dcp, e->cp, e->cred};
    e->dcp = e->cp = nullptr;
    e->cred = nullptr;
    memset(e->name, 0, sizeof e->name);
    e->namelen = 0;
    lru_q(coda_nc_lru).insert_head(e);
    return h;
}

void release_pending() EXCLUDES(coda_lock) {
    for (;;) {
        mutex_enter(&coda_lock);
        struct coda_nc_entry* e = lru_q(release_q).remove_head();
        if (e == nullptr) {
            mutex_exit(&coda_lock);
            return;
        }
        const int dcstat = e->dcstat;
        const held h = clear_entry(e);
        mutex_exit(&coda_lock);
        release_held(h, dcstat);
    }
}

// Every in-use entry out of use, whether the cache is on or not.
void flush_locked(int dcstat) REQUIRES(coda_lock) {
    for (struct coda_nc_entry* e : lru_q(coda_nc_lru).safe()) {
        if (e->cp != nullptr) take_out(e, dcstat);
    }
    for (int i = 0; i < coda_nc_hashsize; i++) coda_nc_hash[i].length = 0;
}

// Entries in use whose directory (by_dir) or whose answer has fid.
void zap_fid_locked(const struct CodaFid* fid, bool by_dir, int dcstat) REQUIRES(coda_lock) {
    for (int i = 0; i < coda_nc_hashsize; i++) {
        for (struct coda_nc_entry* e : hash_q(coda_nc_hash[i].head).safe()) {
            const struct cnode* c = by_dir ? e->dcp : e->cp;
            if (coda_fid_eq(&c->c_fid, fid)) take_out_counted(e, dcstat);
        }
    }
}

// New, empty tables of the given sizes, and the old ones to free (which
// must hold no entry in use).
struct tables {
    struct coda_nc_entry* heap;
    struct coda_nc_bucket* hash;
    int size;
    int hashsize;
};

tables alloc_tables(int hashsize, int size) {
    tables t{};
    t.size = size;
    t.hashsize = hashsize;
    t.heap = static_cast<struct coda_nc_entry*>(kmem_zalloc(sizeof(struct coda_nc_entry) * size, KM_SLEEPOK));
    t.hash = static_cast<struct coda_nc_bucket*>(kmem_zalloc(sizeof(struct coda_nc_bucket) * hashsize, KM_SLEEPOK));
    return t;
}

void free_tables(const tables& t) {
    if (t.heap != nullptr) kmem_free(t.heap, sizeof(struct coda_nc_entry) * t.size);
    if (t.hash != nullptr) kmem_free(t.hash, sizeof(struct coda_nc_bucket) * t.hashsize);
}

tables install_locked(const tables& t) REQUIRES(coda_lock) {
    if (!lru_q(release_q).empty()) panic("coda_nc_init: entries of the old cache still held");
    const tables old{coda_nc_heap, coda_nc_hash, coda_nc_size, coda_nc_hashsize};
    coda_nc_heap = t.heap;
    coda_nc_hash = t.hash;
    coda_nc_size = t.size;
    coda_nc_hashsize = t.hashsize;
    memset(&coda_nc_stat, 0, sizeof coda_nc_stat);
    lru_q(coda_nc_lru).init();
    for (int i = 0; i < t.hashsize; i++) {
        hash_q(t.hash[i].head).init();
        t.hash[i].length = 0;
    }
    for (int i = 0; i < t.size; i++) {
        hash_q::init_entry(&t.heap[i]);
        lru_q::init_entry(&t.heap[i]);
        lru_q(coda_nc_lru).insert_head(&t.heap[i]);
    }
    coda_nc_initialized++;
    return old;
}

// Rebuilds the cache empty with the sizes; it is off meanwhile, and on
// afterwards.
void rebuild(int hashsize, int size, int dcstat) EXCLUDES(coda_lock) {
    mutex_enter(&coda_lock);
    coda_nc_use = 0;
    if (coda_nc_heap != nullptr) flush_locked(dcstat);
    mutex_exit(&coda_lock);
    release_pending();
    const tables t = alloc_tables(hashsize, size);
    mutex_enter(&coda_lock);
    const tables old = install_locked(t);
    coda_nc_use = 1;
    mutex_exit(&coda_lock);
    free_tables(old);
}

// Off, or never built (nothing opened the device yet).
bool nc_on() REQUIRES(coda_lock) { return coda_nc_use && coda_nc_heap != nullptr; }

bool size_ok(int n) { return n >= 1 && n <= CODA_NC_MAXSIZE && (n & (n - 1)) == 0; }

}  // namespace

void coda_nc_init(void) {
    mutex_enter(&coda_lock);
    const int hashsize = coda_nc_hashsize, size = coda_nc_size;
    mutex_exit(&coda_lock);
    rebuild(hashsize, size, NOT_DOWNCALL);
}

struct cnode* coda_nc_lookup(struct cnode* dcp, const char* name, int namelen, kauth_cred_t cred) {
    mutex_guard g(&coda_lock);
    if (!nc_on()) return nullptr;
    if (namelen > CODA_NC_NAMELEN) {
        if (coda_nc_debug & CODA_NC_LOOKUP) coda_printf("long name lookup %.*s\n", namelen, name);
        coda_nc_stat.long_name_lookups++;
        return nullptr;
    }
    const unsigned h = hash_of(dcp, name, namelen);
    struct coda_nc_entry* e = search(dcp, name, namelen, cred, h);
    if (e == nullptr) {
        coda_nc_stat.misses++;
        return nullptr;
    }
    coda_nc_stat.hits++;
    lru_q(coda_nc_lru).remove(e);
    lru_q(coda_nc_lru).insert_tail(e);
    hash_q(coda_nc_hash[h].head).remove(e);
    hash_q(coda_nc_hash[h].head).insert_head(e);
    // The entry holds a reference, so the vnode is not being deactivated.
    vref(CTOV(e->cp));
    return e->cp;
}

void coda_nc_enter(struct cnode* dcp, const char* name, int namelen, kauth_cred_t cred, struct cnode* cp) {
    mutex_enter(&coda_lock);
    if (!nc_on()) {
        mutex_exit(&coda_lock);
        return;
    }
    if (namelen > CODA_NC_NAMELEN) {
        if (coda_nc_debug & CODA_NC_ENTER) coda_printf("long name enter %.*s\n", namelen, name);
        coda_nc_stat.long_name_enters++;
        mutex_exit(&coda_lock);
        return;
    }
    const unsigned h = hash_of(dcp, name, namelen);
    if (search(dcp, name, namelen, cred, h) != nullptr) {
        coda_nc_stat.dbl_enters++;
        mutex_exit(&coda_lock);
        return;
    }
    coda_nc_stat.enters++;
    struct coda_nc_entry* e = lru_q(coda_nc_lru).first();
    // Every entry waits on the release queue: nothing to reuse this time.
    if (e == nullptr) {
        mutex_exit(&coda_lock);
        return;
    }
    held evicted{};
    if (e->cp != nullptr) {
        bucket_of(e).length--;
        coda_nc_stat.lru_rm++;
        hash_q(bucket_of(e).head).remove(e);
        evicted = held{e->dcp, e->cp, e->cred};
    }
    // The caller holds both vnodes, so neither is being deactivated.
    vref(CTOV(cp));
    vref(CTOV(dcp));
    kauth_cred_hold(cred);
    e->cp = cp;
    e->dcp = dcp;
    e->cred = cred;
    memset(e->name, 0, sizeof e->name);
    memcpy(e->name, name, static_cast<size_t>(namelen));
    e->namelen = namelen;
    lru_q(coda_nc_lru).remove(e);
    lru_q(coda_nc_lru).insert_tail(e);
    hash_q(coda_nc_hash[h].head).insert_head(e);
    coda_nc_hash[h].length++;
    const bool print = (coda_nc_debug & CODA_NC_PRINTCODA_NC) != 0;
    mutex_exit(&coda_lock);
    if (evicted.cp != nullptr) release_held(evicted, NOT_DOWNCALL);
    if (print) print_coda_nc();
}

void coda_nc_zapfile(struct cnode* dcp, const char* name, int namelen) {
    mutex_enter(&coda_lock);
    if (!nc_on()) {
        mutex_exit(&coda_lock);
        return;
    }
    if (namelen > CODA_NC_NAMELEN) {
        coda_nc_stat.long_remove++;
        mutex_exit(&coda_lock);
        return;
    }
    coda_nc_stat.zapFile++;
    if (coda_nc_debug & CODA_NC_ZAPFILE) coda_printf("zapfile: %.*s\n", namelen, name);
    const unsigned h = hash_of(dcp, name, namelen);
    while (struct coda_nc_entry* e = search(dcp, name, namelen, nullptr, h)) take_out_counted(e, NOT_DOWNCALL);
    mutex_exit(&coda_lock);
    release_pending();
}

void coda_nc_zapParentfid(const struct CodaFid* fid, int dcstat) {
    mutex_enter(&coda_lock);
    if (!nc_on()) {
        mutex_exit(&coda_lock);
        return;
    }
    coda_nc_stat.zapPfids++;
    if (coda_nc_debug & CODA_NC_ZAPPFID) {
        char fs[CODA_F2S_SIZE];
        coda_printf("zapParentfid: fid %s\n", coda_f2s(fid, fs));
    }
    zap_fid_locked(fid, true, dcstat);
    mutex_exit(&coda_lock);
    release_pending();
}

void coda_nc_zapfid(const struct CodaFid* fid, int dcstat) {
    mutex_enter(&coda_lock);
    if (!nc_on()) {
        mutex_exit(&coda_lock);
        return;
    }
    coda_nc_stat.zapFids++;
    if (coda_nc_debug & CODA_NC_ZAPFID) {
        char fs[CODA_F2S_SIZE];
        coda_printf("zapfid: fid %s\n", coda_f2s(fid, fs));
    }
    zap_fid_locked(fid, false, dcstat);
    mutex_exit(&coda_lock);
    release_pending();
}

void coda_nc_purge_user(uint32_t uid, int dcstat) {
    mutex_enter(&coda_lock);
    if (!nc_on()) {
        mutex_exit(&coda_lock);
        return;
    }
    coda_nc_stat.zapUsers++;
    if (coda_nc_debug & CODA_NC_PURGEUSER) coda_printf("ZapDude: uid %x\n", static_cast<unsigned>(uid));
    for (struct coda_nc_entry* e : lru_q(coda_nc_lru).safe()) {
        if (e->cp != nullptr && kauth_cred_geteuid(e->cred) == uid) take_out_counted(e, dcstat);
    }
    mutex_exit(&coda_lock);
    release_pending();
}

void coda_nc_flush(int dcstat) {
    mutex_enter(&coda_lock);
    if (!nc_on()) {
        mutex_exit(&coda_lock);
        return;
    }
    coda_nc_stat.Flushes++;
    flush_locked(dcstat);
    mutex_exit(&coda_lock);
    release_pending();
}

// Only powers of two: the hash is masked with size - 1, so any other size
// would leave buckets that no name reaches.
int coda_nc_resize(int hashsize, int heapsize, int dcstat) {
    if (!size_ok(hashsize) || !size_ok(heapsize)) return EINVAL;
    rebuild(hashsize, heapsize, dcstat);
    return 0;
}

void coda_nc_gather_stats(void) {
    mutex_guard g(&coda_lock);
    if (coda_nc_hash == nullptr) return;
    unsigned sum = 0, zero = 0, longest = 0;
    for (int i = 0; i < coda_nc_hashsize; i++) {
        const unsigned len = static_cast<unsigned>(coda_nc_hash[i].length);
        sum += len;
        if (len == 0) zero++;
        if (len > longest) longest = len;
    }
    const unsigned nonzero = static_cast<unsigned>(coda_nc_hashsize) - zero;
    const unsigned mean = nonzero != 0 ? sum / nonzero : 0;
    unsigned sum2 = 0;
    for (int i = 0; i < coda_nc_hashsize; i++) {
        const int len = coda_nc_hash[i].length;
        if (len == 0) continue;
        const int d = len - static_cast<int>(mean);
        sum2 += static_cast<unsigned>(d * d);
    }
    coda_nc_stat.Sum_bucket_len = sum;
    coda_nc_stat.Sum2_bucket_len = sum2;
    coda_nc_stat.Max_bucket_len = longest;
    coda_nc_stat.Num_zero_len = zero;
}

void print_coda_nc(void) {
    mutex_guard g(&coda_lock);
    if (coda_nc_hash == nullptr) return;
    for (int i = 0; i < coda_nc_hashsize; i++) {
        coda_printf("\nhash %d\n", i);
        for (struct coda_nc_entry* e : hash_q(coda_nc_hash[i].head)) {
            coda_printf("cp %p dcp %p cred %p name %s\n", e->cp, e->dcp, e->cred, e->name);
        }
    }
}
