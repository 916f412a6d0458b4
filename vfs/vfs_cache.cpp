// The name cache (sys/namei.h): (directory, name) -> vnode or "no such
// name", consulted by the file systems' VOP_LOOKUP, walked backwards for
// working-directory paths, trimmed once a second by "cachegc".
//
// Locks, outermost first: namecache_lock (tables, lists, numcache), an
// entry's lock (its dvp, vp and hit_time), then a vnode interlock or a
// CPU's statistics lock.  Invalidated entries stay hashed but match
// nothing until the reclaim frees them; the garbage queue is pushed by
// compare-and-swap, without namecache_lock.  Entries hold no vnode
// references: the vnode layer purges them on reclaim.

#include <stddef.h>
#include <stdint.h>

#include <machine/atomic.h>
#include <machine/cpu.h>

#include "lib/libkern/hash.h"
#include "lib/libkern/libkern.h"
#include "sys/clock_intr.h"
#include "sys/condvar.h"
#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/evcnt.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/spl.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"

struct namecache {
    struct {
        struct namecache* le_next;
        struct namecache** le_prev;
    } hash_link;  // namecache_lock
    struct {
        struct namecache* le_next;
        struct namecache** le_prev;
    } vhash_link;  // namecache_lock
    struct vnode* dvp;  // lock
    struct vnode* vp;   // lock
    int entry_flags;
    uint8_t namelen;
    char name[NCHNAMLEN];
    struct namecache* gc_link;
    struct {
        struct namecache* tqe_next;
        struct namecache** tqe_prev;
    } lru_link;  // namecache_lock
    struct {
        struct namecache* le_next;
        struct namecache** le_prev;
    } dir_link;  // namecache_lock
    struct {
        struct namecache* le_next;
        struct namecache** le_prev;
    } vnode_link;  // namecache_lock
    kmutex_t lock;
    int hit_time;  // lock
};

namespace {

struct nchashhead {
    struct namecache* lh_first;
};

// One CPU's counters, written by that CPU alone; what a collation has
// taken of them is kept beside them under the lock, which only the
// collators take.
struct nchcpu {
    kmutex_t cpu_lock;
    struct nchstats cpu_stats;
    struct nchstats cpu_taken;  // cpu_lock
};

using nchstats_t = struct nchstats;
using hash_chain = ilist<&namecache::hash_link>;
using vhash_chain = ilist<&namecache::vhash_link>;
using dir_list = ilist<&namecache::dir_link>;
using vnode_list = ilist<&namecache::vnode_link>;
using lru_list = itailq<&namecache::lru_link>;

struct {
    struct namecache* tqh_first;
    struct namecache** tqh_last;
} nclruhead = {nullptr, &nclruhead.tqh_first};

struct nchashhead* nchashtbl;
u_long nchash;
struct nchashhead* ncvhashtbl;
u_long ncvhash;
unsigned numcache;
struct namecache* volatile cache_gcqueue;
volatile unsigned cache_gcpend;
kmutex_t* namecache_lock;
pool_cache_t namecache_cache;
struct nchstats nchstats;

struct evcnt cache_ev_scan;
struct evcnt cache_ev_gc;
struct evcnt cache_ev_over;
struct evcnt cache_ev_under;
struct evcnt cache_ev_forced;

constexpr pri_t kCacheThreadPri = 125;

const uint32_t* totals() { return &nchstats.good_hits; }

// Recently used: hit within this many ticks.
int recent_ticks() { return 5 * hz; }

struct nchcpu* this_cpu_stats() {
    auto* cpup = static_cast<struct nchcpu*>(curcpu()->ci_data.cpu_nch);
    if (__predict_false(cpup == nullptr)) panic("namecache: no statistics block on this CPU");
    return cpup;
}

// Every lookup counts: no lock, only preemption held off so that no other
// thread of this CPU runs between the load and the store (the
// collators read the word and never write it).
template <uint32_t nchstats_t::* Field>
void count() {
    struct lwp* l = curlwp;
    kpreempt_hold(l);
    this_cpu_stats()->cpu_stats.*Field += 1;
    kpreempt_release(l);
}

// What each CPU counted since the last collation added into nchstats;
// the CPU locks are taken and left held (released by cpus_unlock).  Not
// analysed (both): a lock per CPU present, known at run time.
void cpus_lock_and_collate() NO_THREAD_SAFETY_ANALYSIS {
    for (u_int i = 0; i < ncpu; i++) {
        struct cpu_info* ci = cpu_lookup(i);
        if (ci == nullptr) continue;
        auto* cpup = static_cast<struct nchcpu*>(ci->ci_data.cpu_nch);
        if (cpup == nullptr) continue;
        mutex_enter(&cpup->cpu_lock);
        uint32_t* to = &nchstats.good_hits;
        const volatile uint32_t* from = &cpup->cpu_stats.good_hits;
        uint32_t* taken = &cpup->cpu_taken.good_hits;
        for (size_t k = 0; k < sizeof(struct nchstats) / sizeof(uint32_t); k++) {
            const uint32_t now = from[k];
            to[k] += now - taken[k];  // modulo 2^32, as the counter wraps
            taken[k] = now;
        }
    }
}

void cpus_unlock() NO_THREAD_SAFETY_ANALYSIS {
    for (u_int i = ncpu; i-- > 0;) {
        struct cpu_info* ci = cpu_lookup(i);
        if (ci == nullptr) continue;
        auto* cpup = static_cast<struct nchcpu*>(ci->ci_data.cpu_nch);
        if (cpup != nullptr) mutex_exit(&cpup->cpu_lock);
    }
}

struct nchashhead* forward_chain(const struct vnode* dvp, const char* name, size_t namelen) {
    const char* end = name + namelen;
    const uint32_t h = namei_hash(name, &end);
    return &nchashtbl[(h ^ (reinterpret_cast<uintptr_t>(dvp) >> 3)) & nchash];
}

struct nchashhead* reverse_chain(const struct vnode* vp) {
    return &ncvhashtbl[(reinterpret_cast<uintptr_t>(vp) >> 3) & ncvhash];
}

bool is_dot_or_dotdot(const char* name, size_t len) {
    return (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.');
}

int cache_ctor(void*, void* obj, int) {
    auto* ncp = static_cast<struct namecache*>(obj);
    mutex_init(&ncp->lock, MUTEX_DEFAULT, SPL_NONE);
    return 0;
}

void cache_dtor(void*, void* obj) { mutex_destroy(&static_cast<struct namecache*>(obj)->lock); }

// Entry locked.  Unfindable from now on; freed by the next reclaim.
void cache_invalidate(struct namecache* ncp) {
    if (__predict_false(!mutex_owned(&ncp->lock))) panic("cache_invalidate: entry not locked");
    if (ncp->dvp == nullptr) return;
    ncp->vp = nullptr;
    ncp->dvp = nullptr;
    struct namecache* head;
    do {
        head = cache_gcqueue;
        ncp->gc_link = head;
    } while (atomic_cas_ptr(&cache_gcqueue, head, ncp) != head);
    atomic_inc_uint(&cache_gcpend);
}

// namecache_lock held: off every list but the hash chain.
void cache_disassociate(struct namecache* ncp) {
    if (__predict_false(!mutex_owned(namecache_lock))) panic("cache_disassociate: namecache_lock not held");
    if (lru_list::linked(ncp)) {
        lru_list(nclruhead).remove(ncp);
        lru_list::init_entry(ncp);
    }
    if (vhash_chain::linked(ncp)) {
        vhash_chain::remove(ncp);
        vhash_chain::init_entry(ncp);
    }
    if (vnode_list::linked(ncp)) {
        vnode_list::remove(ncp);
        vnode_list::init_entry(ncp);
    }
    if (dir_list::linked(ncp)) {
        dir_list::remove(ncp);
        dir_list::init_entry(ncp);
    }
}

// Path components are a few bytes: comparing them in place costs less
// than the call to the library routine.
inline bool same_name(const char* a, const char* b, size_t len) {
    for (size_t i = 0; i < len; i++)
        if (a[i] != b[i]) return false;
    return true;
}

// Tells the analysis that a lookup's entry comes back locked, which no
// declaration can say of a returned pointer.  Costs nothing: the lookups
// stay pointer-returning on the name-lookup path.
inline void entry_locked(struct namecache* ncp) ASSERT_CAPABILITY(ncp->lock) NO_THREAD_SAFETY_ANALYSIS { (void)ncp; }

// namecache_lock held.  The live entry of (dvp, name), returned locked.
// Unchecked for cache_find, which takes the lock just before.  Not
// analysed: the entry's lock is held on return.
struct namecache* find_entry(const struct vnode* dvp, const char* name, size_t namelen) NO_THREAD_SAFETY_ANALYSIS {
    for (struct namecache* ncp : hash_chain(*forward_chain(dvp, name, namelen))) {
        if (ncp->dvp != dvp || ncp->namelen != namelen || !same_name(ncp->name, name, namelen)) continue;
        mutex_enter(&ncp->lock);
        if (__predict_true(ncp->dvp == dvp)) {
            ncp->hit_time = hardclock_ticks;
            return ncp;
        }
        mutex_exit(&ncp->lock);
    }
    return nullptr;
}

struct namecache* cache_lookup_entry(const struct vnode* dvp, const char* name, size_t namelen) {
    if (__predict_false(!mutex_owned(namecache_lock))) panic("cache_lookup_entry: namecache_lock not held");
    return find_entry(dvp, name, namelen);
}

// namecache_lock held.  Trims the stale entries when the cache is over its
// target, then frees the garbage queue.
void cache_reclaim() {
    if (__predict_false(!mutex_owned(namecache_lock))) panic("cache_reclaim: namecache_lock not held");
    uint64_t live = numcache - cache_gcpend;
    const uint64_t high = static_cast<uint64_t>(desiredvnodes) * 98 / 100;
    if (live <= high) {
        cache_ev_under.ev_count++;
    } else {
        const uint64_t target = static_cast<uint64_t>(desiredvnodes) * 95 / 100;
        const int now = hardclock_ticks;
        struct namecache* first_moved = nullptr;
        bool take_all = false;
        uint64_t visited = 0;
        lru_list lru(nclruhead);
        struct namecache* next;
        for (struct namecache* ncp = lru.first(); ncp != nullptr && live > target; ncp = next) {
            next = lru_list::next(ncp);
            visited++;
            if (ncp == first_moved) take_all = true;
            mutex_enter(&ncp->lock);
            if (ncp->dvp == nullptr) {
                mutex_exit(&ncp->lock);
                continue;
            }
            if (!take_all && now - ncp->hit_time < recent_ticks()) {
                // Recently used: to the tail, once round.
                mutex_exit(&ncp->lock);
                if (first_moved == nullptr) first_moved = ncp;
                if (next == nullptr) next = ncp;  // the tail itself: meet it again at once
                lru.remove(ncp);
                lru_list::init_entry(ncp);
                lru.insert_tail(ncp);
                continue;
            }
            cache_invalidate(ncp);
            mutex_exit(&ncp->lock);
            cache_disassociate(ncp);
            live--;
        }
        cache_ev_scan.ev_count += visited;
        cache_ev_over.ev_count++;
    }

    cpus_lock_and_collate();
    struct namecache* gc = static_cast<struct namecache*>(atomic_swap_ptr(&cache_gcqueue, nullptr));
    unsigned freed = 0;
    while (gc != nullptr) {
        struct namecache* nx = gc->gc_link;
        cache_disassociate(gc);
        if (hash_chain::linked(gc)) {
            hash_chain::remove(gc);
            hash_chain::init_entry(gc);
        }
        pool_cache_put(namecache_cache, gc);
        freed++;
        gc = nx;
    }
    atomic_add_uint(&cache_gcpend, -freed);
    cpus_unlock();
    cache_ev_gc.ev_count += freed;
    numcache -= freed;
}

// A timed wait on a condition variable nobody signals, rather than a
// pause: pauses return at once while the system is still cold, and the
// thread would never let the start-up go on.
kcondvar_t cache_cv;

void cache_thread(void*) {
    mutex_enter(namecache_lock);
    for (;;) {
        cache_reclaim();
        (void)cv_timedwait(&cache_cv, namecache_lock, hz);
    }
}

// The entry that answers: 1 with *vpp set (or null for a negative entry).
// Entry locked on entry, released on return.
int cache_answer_positive(struct namecache* ncp, struct vnode** vpp) RELEASE(ncp->lock) {
    struct vnode* vp = ncp->vp;
    mutex_enter(vp->v_interlock);
    mutex_exit(&ncp->lock);
    if (vget(vp, LK_NOWAIT) != 0) {
        count<&nchstats_t::false_hits>();
        return 0;
    }
    count<&nchstats_t::good_hits>();
    *vpp = vp;
    return 1;
}

// The entry of a name, locked; misses and overlong names counted.
struct namecache* cache_find(struct vnode* dvp, const char* name, size_t namelen) {
    if (namelen > NCHNAMLEN) {
        count<&nchstats_t::too_long>();
        return nullptr;
    }
    mutex_enter(namecache_lock);
    struct namecache* ncp = find_entry(dvp, name, namelen);
    mutex_exit(namecache_lock);
    if (ncp == nullptr) count<&nchstats_t::misses>();
    return ncp;
}

}  // namespace

extern "C" {

void nchinit(void) {
    lru_list(nclruhead).init();
    namecache_cache = pool_cache_init(sizeof(struct namecache), COHERENCY_UNIT, 0, 0, "ncache", nullptr,
                                      SPL_NONE, cache_ctor, cache_dtor, nullptr);
    namecache_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    cv_init(&cache_cv, "cachegc");
    nchashtbl = static_cast<struct nchashhead*>(hashinit(desiredvnodes, HT_LIST, true, &nchash));
    ncvhashtbl = static_cast<struct nchashhead*>(hashinit(desiredvnodes, HT_LIST, true, &ncvhash));
    const int error = kthread_create(kCacheThreadPri, KTHREAD_MPSAFE, nullptr, cache_thread, nullptr, nullptr, "cachegc");
    if (error != 0) panic("nchinit %d", error);
    evcnt_attach_dynamic(&cache_ev_scan, EVCNT_KIND_MISC, nullptr, "namecache", "entries scanned");
    evcnt_attach_dynamic(&cache_ev_gc, EVCNT_KIND_MISC, nullptr, "namecache", "entries collected");
    evcnt_attach_dynamic(&cache_ev_over, EVCNT_KIND_MISC, nullptr, "namecache", "over scan target");
    evcnt_attach_dynamic(&cache_ev_under, EVCNT_KIND_MISC, nullptr, "namecache", "under scan target");
    evcnt_attach_dynamic(&cache_ev_forced, EVCNT_KIND_MISC, nullptr, "namecache", "forced reclaims");
}

void nchreinit(void) {
    u_long mask1, mask2;
    auto* tbl1 = static_cast<struct nchashhead*>(hashinit(desiredvnodes, HT_LIST, true, &mask1));
    auto* tbl2 = static_cast<struct nchashhead*>(hashinit(desiredvnodes, HT_LIST, true, &mask2));
    mutex_enter(namecache_lock);
    cpus_lock_and_collate();
    struct nchashhead* old1 = nchashtbl;
    struct nchashhead* old2 = ncvhashtbl;
    const u_long oldmask1 = nchash, oldmask2 = ncvhash;
    for (u_long i = 0; i <= oldmask1; i++) {
        hash_chain chain(old1[i]);
        while (struct namecache* ncp = chain.remove_head()) hash_chain::init_entry(ncp);
    }
    for (u_long i = 0; i <= oldmask2; i++) {
        vhash_chain chain(old2[i]);
        while (struct namecache* ncp = chain.remove_head()) vhash_chain::init_entry(ncp);
    }
    nchashtbl = tbl1;
    nchash = mask1;
    ncvhashtbl = tbl2;
    ncvhash = mask2;
    cpus_unlock();
    mutex_exit(namecache_lock);
    hashdone(old1, HT_LIST, oldmask1);
    hashdone(old2, HT_LIST, oldmask2);
}

void cache_cpu_init(struct cpu_info* ci) {
    // Rounded up to a coherency unit inside a larger block, so that no two
    // CPUs' counters share a line; never freed.
    const size_t size = sizeof(struct nchcpu) + COHERENCY_UNIT - 1;
    auto raw = reinterpret_cast<uintptr_t>(kmem_zalloc(size, KM_SLEEPOK));
    auto* cpup = reinterpret_cast<struct nchcpu*>((raw + COHERENCY_UNIT - 1) & ~static_cast<uintptr_t>(COHERENCY_UNIT - 1));
    mutex_init(&cpup->cpu_lock, MUTEX_DEFAULT, SPL_NONE);
    ci->ci_data.cpu_nch = cpup;
}

int cache_lookup(struct vnode* dvp, const char* name, size_t namelen, uint32_t nameiop, uint32_t cnflags,
                 int* iswht_ret, struct vnode** vpp) {
    if (iswht_ret != nullptr) *iswht_ret = 0;
    *vpp = nullptr;
    struct namecache* ncp = cache_find(dvp, name, namelen);
    if (ncp == nullptr) return 0;
    entry_locked(ncp);
    if (cnflags & NL_MAKE_ENTRY) {
        if (ncp->vp != nullptr) return cache_answer_positive(ncp, vpp);
        if (iswht_ret != nullptr) *iswht_ret = (ncp->entry_flags & NL_WHITEOUT_FOUND) != 0;
        if (!((nameiop & NL_OP_MASK) == NL_OP_CREATE && (cnflags & NL_LAST))) {
            mutex_exit(&ncp->lock);
            count<&nchstats_t::negative_hits>();
            return 1;
        }
    }
    count<&nchstats_t::bad_hits>();
    cache_invalidate(ncp);
    mutex_exit(&ncp->lock);
    return 0;
}

int cache_lookup_raw(struct vnode* dvp, const char* name, size_t namelen, uint32_t, int* iswht_ret,
                     struct vnode** vpp) {
    if (iswht_ret != nullptr) *iswht_ret = 0;
    *vpp = nullptr;
    struct namecache* ncp = cache_find(dvp, name, namelen);
    if (ncp == nullptr) return 0;
    entry_locked(ncp);
    if (ncp->vp != nullptr) return cache_answer_positive(ncp, vpp);
    if (iswht_ret != nullptr) *iswht_ret = (ncp->entry_flags & NL_WHITEOUT_FOUND) != 0;
    mutex_exit(&ncp->lock);
    count<&nchstats_t::negative_hits>();
    return 1;
}

void cache_enter(struct vnode* dvp, struct vnode* vp, const char* name, size_t namelen, uint32_t cnflags) {
    if (!(cnflags & NL_MAKE_ENTRY) || namelen > NCHNAMLEN) return;
    if (numcache > static_cast<unsigned>(desiredvnodes)) {
        mutex_enter(namecache_lock);
        cache_ev_forced.ev_count++;
        cache_reclaim();
        mutex_exit(namecache_lock);
    }
    auto* ncp = static_cast<struct namecache*>(pool_cache_get(namecache_cache, PR_SLEEPOK));
    hash_chain::init_entry(ncp);
    vhash_chain::init_entry(ncp);
    lru_list::init_entry(ncp);
    dir_list::init_entry(ncp);
    vnode_list::init_entry(ncp);
    ncp->gc_link = nullptr;
    mutex_enter(namecache_lock);
    numcache++;

    // A concurrent lookup may have entered the same name first.
    if (struct namecache* old = cache_lookup_entry(dvp, name, namelen)) {
        entry_locked(old);
        cache_invalidate(old);
        mutex_exit(&old->lock);
    }

    mutex_enter(&ncp->lock);
    ncp->vp = vp;
    ncp->entry_flags = vp == nullptr ? static_cast<int>(cnflags & NL_WHITEOUT_FOUND) : 0;
    ncp->hit_time = 0;
    ncp->dvp = dvp;
    dir_list(dvp->v_dnclist).insert_head(ncp);
    if (vp != nullptr) vnode_list(vp->v_nclist).insert_head(ncp);
    ncp->namelen = static_cast<uint8_t>(namelen);
    memcpy(ncp->name, name, namelen);
    lru_list(nclruhead).insert_tail(ncp);
    // Filled before it becomes reachable: lookups walk the chains without
    // the lock, so the links are written by hand around the barrier.
    struct nchashhead* chain = forward_chain(dvp, name, namelen);
    ncp->hash_link.le_next = chain->lh_first;
    ncp->hash_link.le_prev = &chain->lh_first;
    if (chain->lh_first != nullptr) chain->lh_first->hash_link.le_prev = &ncp->hash_link.le_next;
    membar_producer();
    chain->lh_first = ncp;
    if (vp != nullptr && vp != dvp && !is_dot_or_dotdot(name, namelen))
        vhash_chain(*reverse_chain(vp)).insert_head(ncp);
    mutex_exit(&ncp->lock);
    mutex_exit(namecache_lock);
}

int cache_revlookup(struct vnode* vp, struct vnode** dvpp, char** bpp, char* bufp) {
    mutex_enter(namecache_lock);
    for (struct namecache* ncp : vhash_chain(*reverse_chain(vp))) {
        mutex_enter(&ncp->lock);
        if (ncp->vp != vp || ncp->dvp == nullptr || ncp->dvp == vp) {
            mutex_exit(&ncp->lock);
            continue;
        }
        count<&nchstats_t::reverse_hits>();
        struct vnode* dvp = ncp->dvp;
        char* bp = nullptr;
        if (bpp != nullptr) {
            bp = *bpp - ncp->namelen;
            if (bp <= bufp) {
                *dvpp = nullptr;
                mutex_exit(&ncp->lock);
                mutex_exit(namecache_lock);
                return ERANGE;
            }
            memcpy(bp, ncp->name, ncp->namelen);
            *bpp = bp;
        }
        const size_t namelen = ncp->namelen;
        mutex_enter(dvp->v_interlock);
        mutex_exit(&ncp->lock);
        mutex_exit(namecache_lock);
        if (vget(dvp, LK_NOWAIT) != 0) {
            if (bpp != nullptr) *bpp += namelen;
            *dvpp = nullptr;
            return -1;
        }
        *dvpp = dvp;
        return 0;
    }
    count<&nchstats_t::reverse_misses>();
    mutex_exit(namecache_lock);
    *dvpp = nullptr;
    return -1;
}

void cache_purge1(struct vnode* vp, const char* name, size_t namelen, int flags) {
    mutex_enter(namecache_lock);
    if (flags & PURGE_PARENTS) {
        vnode_list list(vp->v_nclist);
        while (struct namecache* ncp = list.first()) {
            mutex_enter(&ncp->lock);
            cache_invalidate(ncp);
            mutex_exit(&ncp->lock);
            cache_disassociate(ncp);
        }
    }
    if (flags & PURGE_CHILDREN) {
        dir_list list(vp->v_dnclist);
        while (struct namecache* ncp = list.first()) {
            mutex_enter(&ncp->lock);
            cache_invalidate(ncp);
            mutex_exit(&ncp->lock);
            cache_disassociate(ncp);
        }
    }
    if (name != nullptr && namelen <= NCHNAMLEN) {
        if (struct namecache* ncp = cache_lookup_entry(vp, name, namelen)) {
            entry_locked(ncp);
            cache_invalidate(ncp);
            mutex_exit(&ncp->lock);
            cache_disassociate(ncp);
        }
    }
    mutex_exit(namecache_lock);
}

void cache_purgevfs(struct mount* mp) {
    mutex_enter(namecache_lock);
    lru_list lru(nclruhead);
    struct namecache* next;
    for (struct namecache* ncp = lru.first(); ncp != nullptr; ncp = next) {
        next = lru_list::next(ncp);
        mutex_enter(&ncp->lock);
        if (ncp->dvp != nullptr && ncp->dvp->v_mount == mp) {
            cache_invalidate(ncp);
            mutex_exit(&ncp->lock);
            cache_disassociate(ncp);
        } else {
            mutex_exit(&ncp->lock);
        }
    }
    cache_reclaim();
    mutex_exit(namecache_lock);
}

void namecache_count_pass2(void) { count<&nchstats_t::pass2>(); }
void namecache_count_2passes(void) { count<&nchstats_t::two_passes>(); }

void namecache_print(struct vnode* vp, void (*pr)(const char*, ...)) {
    struct vnode* dvp = nullptr;
    for (struct namecache* ncp : lru_list(nclruhead)) {
        if (ncp->vp == vp && ncp->dvp != nullptr) {
            (*pr)("name %.*s\n", static_cast<int>(ncp->namelen), ncp->name);
            dvp = ncp->dvp;
        }
    }
    if (dvp == nullptr) {
        (*pr)("name not found\n");
        return;
    }
    vp = dvp;
    for (struct namecache* ncp : lru_list(nclruhead))
        if (ncp->vp == vp) (*pr)("parent %.*s\n", static_cast<int>(ncp->namelen), ncp->name);
}

int cache_stat_sysctl(SYSCTLFN_ARGS) {
    // Read-only: a write is refused, not silently dropped.
    if (newp != nullptr) return EPERM;
    if (oldp == nullptr) {
        *oldlenp = sizeof(struct nchstats_sysctl);
        return 0;
    }
    if (*oldlenp < sizeof(struct nchstats_sysctl)) {
        *oldlenp = 0;
        return 0;
    }
    struct nchstats_sysctl rec = {};
    sysctl_unlock();
    mutex_enter(namecache_lock);
    cpus_lock_and_collate();
    int64_t* to = &rec.ncs_goodhits;
    const uint32_t* from = totals();
    for (size_t k = 0; k < sizeof(nchstats_t) / sizeof(uint32_t); k++)
        to[k] = static_cast<int64_t>(static_cast<int32_t>(from[k]));
    cpus_unlock();
    mutex_exit(namecache_lock);
    sysctl_relock();
    *oldlenp = sizeof rec;
    return sysctl_copyout(l, &rec, oldp, sizeof rec);
}

}  // extern "C"

SYSCTL_SETUP(sysctl_cache_stat_setup, "vfs.namecache_stats") {
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "namecache_stats",
                         "namecache statistics", cache_stat_sysctl, 0, nullptr, 0, 3, SYSCTL_OP_CREATE,
                         SYSCTL_PATH_END);
}
