// Pools and pool caches: fixed-size item allocators.
//
// A pool carves pages from a back-end page allocator into items of one
// size and hands them out under one lock per pool.  A pool cache adds a
// per-CPU layer of constructed objects on top of a pool; its get and put
// fast paths only raise the interrupt level to SPL_VM, so a pool cache must
// not be used from interrupt handlers above SPL_VM.
//
// Pools may be created (statically or in caller storage) before
// pool_subsystem_init: while `cold` no global lock is taken, and the
// header pools a pool needs are set up on first use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>
#include <machine/intr.h>
#include <machine/types.h>

#include "sys/condvar.h"
#include "sys/mutex.h"

// Allocation flags of pool_get / pool_cache_get (also handed to the page
// allocator, the drain hook and the constructor).
#define PR_SLEEPOK 0x01    // may sleep until it succeeds
#define PR_NONBLOCK 0x02   // must not sleep; may fail (NULL)
#define PR_HARDFAIL 0x100  // fail at the hard limit instead of sleeping

// Creation flags of pool_init (kept in pr_roflags).
#define PR_HDRINPAGE 0x40    // page header in the last 32 bytes of the page
#define PR_NOTOUCH 0x400     // free items never written; bitmap header off page
#define PR_UNALIGNED 0x800   // pages need not be page-aligned; headers off page
#define PR_BIGGROUPS 0x1000  // pool caches: 62-slot groups

// Run-time flag (pr_flags).
#define PR_SLEEPERS 0x08  // someone waits on pr_cv at the hard limit

// The in-page header occupies the last POOL_INPAGE_HDRSIZE bytes of a page:
// 32 on the 32-bit target; wider where pointers are (the host test build).
#define POOL_INPAGE_HDRSIZE (sizeof(void*) == 4 ? 32u : 64u)

#define POOL_PADDR_INVALID ((paddr_t)-1)

// Size of one statistics record of the kern.pool sysctl node.
#define POOL_SYSCTL_RECSIZE 224

struct pool;
struct lwp;
struct sysctlnode;
struct pool_cache;
struct pool_page_header;

// A back-end page supplier shared by many pools.  pa_lock guards
// pa_list; pa_refcnt is guarded by pool_allocator_lock.
struct pool_allocator {
    void* (*pa_alloc)(struct pool*, int flags);  // one page, or NULL
    void (*pa_free)(struct pool*, void* page);
    unsigned int pa_pagesz;  // 0 in a static instance: 4096 on first use
    kmutex_t pa_lock;
    struct {
        struct pool* tqh_first;
        struct pool** tqh_last;
    } pa_list;
    unsigned int pa_refcnt;
    uintptr_t pa_pagemask;  // address & pa_pagemask = start of the page
    unsigned int pa_pageshift;
};

// One page's header: in the last POOL_INPAGE_HDRSIZE bytes of the page
// (PR_HDRINPAGE) or from a header pool.  A PR_NOTOUCH pool's headers end
// in the free bitmap (bit set = free; item i in word i/32, bit i%32).
struct pool_page_header {
    struct {
        struct pool_page_header* le_next;
        struct pool_page_header** le_prev;
    } ph_pagelist;
    struct {
        struct pool_page_header* left;
        struct pool_page_header* right;
    } ph_node;  // off-page headers: the pool's splay tree
    void* ph_page;
    uint32_t ph_time;  // time_uptime when added or last emptied
    uint16_t ph_nmissing;
    uint16_t ph_off;  // colour: offset of the first item
    union {
        void* ph_itemlist;
        uint32_t ph_bitmap[1];
    };
};

// Page lists: singly headed, doubly linked.
struct pool_pagelist {
    struct pool_page_header* lh_first;
};

// One pool.  pr_lock (at pr_ipl) guards everything but the list links
// (pool_head_lock), pr_alloc_list (the allocator's lock) and the
// statistics read without locks by the sysctl handler and the debugger.
struct pool {
    struct {
        struct pool* tqe_next;
        struct pool** tqe_prev;
    } pr_poollist;
    struct pool_pagelist pr_emptypages;
    struct pool_pagelist pr_fullpages;
    struct pool_pagelist pr_partpages;
    struct pool_page_header* pr_curpage;
    struct pool* pr_phpool;
    struct pool_cache* pr_cache;
    unsigned int pr_size;
    unsigned int pr_align;
    unsigned int pr_itemoffset;  // ioff
    unsigned int pr_minitems;
    unsigned int pr_minpages;
    unsigned int pr_maxpages;
    unsigned int pr_npages;
    unsigned int pr_itemsperpage;
    unsigned int pr_nitems;
    unsigned int pr_nout;
    unsigned int pr_hardlimit;
    unsigned int pr_refcnt;  // busycount: pool_drain passes at work
    struct pool_allocator* pr_alloc;
    struct {
        struct pool* tqe_next;
        struct pool** tqe_prev;
    } pr_alloc_list;
    void (*pr_drain_hook)(void* arg, int flags);
    void* pr_drain_hook_arg;
    const char* pr_wchan;  // name
    unsigned int pr_flags;
    unsigned int pr_roflags;
    kmutex_t pr_lock;
    kcondvar_t pr_cv;
    int pr_ipl;
    struct pool_page_header* pr_phtree;  // splay tree root, by page address
    unsigned int pr_maxcolor;
    unsigned int pr_curcolor;
    unsigned int pr_phoffset;  // hdroffset
    const char* pr_hardlimit_warning;
    struct {
        int64_t tv_sec;
        long tv_usec;
    } pr_hardlimit_ratecap, pr_hardlimit_warning_last;
    uint32_t pr_nget;
    uint32_t pr_nfail;
    uint32_t pr_nput;
    uint32_t pr_npagealloc;
    uint32_t pr_npagefree;
    uint32_t pr_hiwat;
    uint32_t pr_nidle;
    void* pr_qcache;  // owned by the arena quantum cache that made the pool
};
typedef struct pool pool_t;

// One group of cached objects: slots 0 .. pcg_avail-1 are valid.
struct pcg {
    struct pcg* pcg_next;
    uint32_t pcg_avail;
    uint32_t pcg_size;
    struct {
        void* pcgo_va;
        uint32_t pcgo_pa;  // all-ones: none
    } pcg_objects[1];
};

#define PCG_NOBJECTS_NORMAL 14
#define PCG_NOBJECTS_LARGE 62

// A CPU's part of a pool cache; touched only by its CPU at SPL_VM.
struct pool_cache_cpu {
    uint64_t cc_misses;
    uint64_t cc_hits;
    struct pcg* cc_current;
    struct pcg* cc_previous;
    struct pool_cache* cc_cache;
    int cc_ipl;
    unsigned int cc_cpuindex;
    uint8_t cc_iplcookie;
};

#define POOL_CACHE_MAXCPUS 32
#define COHERENCY_UNIT 32

// A pool cache.  pc_lock (at the cache's level) guards the depot lists,
// their counts and pc_hits/pc_misses/pc_contended.
struct pool_cache {
    struct pool pc_pool;
    kmutex_t pc_lock;
    struct {
        struct pool_cache* tqe_next;
        struct pool_cache** tqe_prev;
    } pc_cachelist;
    struct pcg* pc_emptygroups;
    struct pcg* pc_fullgroups;
    struct pcg* pc_partgroups;
    struct pool* pc_pcgpool;
    int pc_pcgsize;
    int pc_ncpu;
    int (*pc_ctor)(void* arg, void* obj, int flags);
    void (*pc_dtor)(void* arg, void* obj);
    void* pc_arg;
    uint64_t pc_hits;
    uint64_t pc_misses;
    uint64_t pc_contended;
    unsigned int pc_nempty;
    unsigned int pc_nfull;
    unsigned int pc_npart;
    unsigned int pc_refcnt;  // busycount
    alignas(COHERENCY_UNIT) struct pool_cache_cpu pc_cpu0;
    alignas(COHERENCY_UNIT) struct pool_cache_cpu* pc_cpus[POOL_CACHE_MAXCPUS];
};
typedef struct pool_cache* pool_cache_t;

// The header pools: [0] list-form headers, [i] bitmaps of 32 << i items.
#define PHPOOL_COUNT 8
extern struct pool phpool[PHPOOL_COUNT];

// All pools sorted by name (pool_head_lock); readers may walk it unlocked.
struct pool_list_head {
    struct pool* tqh_first;
    struct pool** tqh_last;
};
extern struct pool_list_head pool_head;

extern struct pool_allocator pool_allocator_kmem;
extern struct pool_allocator pool_allocator_nointr;
extern struct pool_allocator pool_allocator_meta;
extern struct pool_allocator pool_allocator_vmem_meta;

// Seconds a page must stay empty before pool_reclaim frees it.
extern int pool_inactive_time;
// Nonzero: the put slow path allocates no groups (frees go to the pool).
extern int pool_cache_disable;

extern "C" {
void pool_subsystem_init(void);

void pool_init(struct pool* pp, size_t size, unsigned int align, unsigned int ioff, int flags,
               const char* name, struct pool_allocator* palloc, int ipl);
// Pages with items still out are not released (and are reported).
void pool_destroy(struct pool* pp);
void pool_set_drain_hook(struct pool* pp, void (*fn)(void*, int), void* arg);

// An item, or NULL (counted in nfail) when flags forbid waiting for it.
void* pool_get(struct pool* pp, int flags);
// Panics "pool_put: ..." on an item this pool does not own.
void pool_put(struct pool* pp, void* item);

[[nodiscard]] int pool_prime(struct pool* pp, int n);  // 0 or ENOMEM
void pool_setlowat(struct pool* pp, int n);
void pool_sethiwat(struct pool* pp, int n);
void pool_sethardlimit(struct pool* pp, int n, const char* warning, int ratecap);

int pool_reclaim(struct pool* pp);  // 1 when a page was freed
// Reclaims the next pool that holds pages; false after one full lap
// without finding one.  *ppp (when ppp is not NULL) gets the pool or NULL.
bool pool_drain(struct pool** ppp);

void pool_printit(struct pool* pp, const char* modifiers, void (*pr)(const char*, ...));
void pool_printall(const char* modifiers, void (*pr)(const char*, ...));
void pool_whatis(uintptr_t addr, void (*pr)(const char*, ...));
int pool_chk(struct pool* pp, const char* label);  // 1: inconsistency found

// The kern.pool records: with oldp NULL, *oldlenp = 224 x pools; else one
// record per pool while it fits in *oldlenp, copied with copyout (user
// copy routine; 0 or an error).  *oldlenp ends as the bytes written.
int pool_sysctl_records(void* oldp, size_t* oldlenp,
                        int (*copyout)(const void* kaddr, void* uaddr, size_t len));
// kern.pool, made at start-up, and its handler (sys/sysctl.h signature).
struct sysctllog;
void sysctl_pool_setup(struct sysctllog** clog);
int pool_sysctl(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                const int* oname, struct lwp* l, const struct sysctlnode* rnode);

// Pool caches.
pool_cache_t pool_cache_init(size_t size, unsigned int align, unsigned int align_offset, int flags,
                             const char* name, struct pool_allocator* palloc, int ipl,
                             int (*ctor)(void*, void*, int), void (*dtor)(void*, void*), void* arg);
void pool_cache_bootstrap(pool_cache_t pc, size_t size, unsigned int align, unsigned int align_offset,
                          int flags, const char* name, struct pool_allocator* palloc, int ipl,
                          int (*ctor)(void*, void*, int), void (*dtor)(void*, void*), void* arg);
void pool_cache_destroy(pool_cache_t pc);
void pool_cache_bootstrap_destroy(pool_cache_t pc);

// The slow paths of the inline get and put below, entered at SPL_VM with
// the previous level s.  True: retry the fast path (still at SPL_VM);
// false: done, the level restored (*objp is the object or NULL).
bool pool_cache_get_slow(struct pool_cache_cpu* cc, int s, void** objp, paddr_t* pap, int flags);
bool pool_cache_put_slow(struct pool_cache_cpu* cc, int s, void* object);
void pool_cache_destruct_object(pool_cache_t pc, void* object);
void pool_cache_invalidate(pool_cache_t pc);

void pool_cache_set_drain_hook(pool_cache_t pc, void (*fn)(void*, int), void* arg);
void pool_cache_setlowat(pool_cache_t pc, int n);
void pool_cache_sethiwat(pool_cache_t pc, int n);
void pool_cache_sethardlimit(pool_cache_t pc, int n, const char* warning, int ratecap);
int pool_cache_reclaim(pool_cache_t pc);

struct cpu_info;
void pool_cache_cpu_init(struct cpu_info* ci);
}

// A constructed object or NULL; *pap (when pap is not NULL) gets its
// physical address.  The cached case is a level raise, an array access
// and a level restore: no lock, no atomic instruction.
static inline void* pool_cache_get_paddr(pool_cache_t pc, int flags, paddr_t* pap) {
    int s = splvm();
    for (;;) {
        struct pool_cache_cpu* cc = pc->pc_cpus[curcpu()->ci_index];
        struct pcg* g = cc->cc_current;
        if (__predict_true(g->pcg_avail > 0)) {
            uint32_t i = --g->pcg_avail;
            void* obj = g->pcg_objects[i].pcgo_va;
            if (pap != nullptr) *pap = g->pcg_objects[i].pcgo_pa;
            cc->cc_hits++;
            splx(s);
            return obj;
        }
        if (cc->cc_previous->pcg_avail > 0) {
            cc->cc_current = cc->cc_previous;
            cc->cc_previous = g;
            continue;
        }
        void* obj;
        if (!pool_cache_get_slow(cc, s, &obj, pap, flags)) return obj;
    }
}

// The cached cases of the get and put, for a caller already at SPL_VM
// that does more under the same raise.  NULL / false when the CPU's two
// groups cannot serve: the caller restores its level and takes the
// ordinary path.  *objp gets the object.
static inline bool pool_cache_get_cached(pool_cache_t pc, void** objp, paddr_t* pap) {
    spl_assert_at_least(SPL_VM);
    struct pool_cache_cpu* cc = pc->pc_cpus[curcpu()->ci_index];
    struct pcg* g = cc->cc_current;
    if (__predict_false(g->pcg_avail == 0)) {
        struct pcg* p = cc->cc_previous;
        if (p->pcg_avail == 0) return false;
        cc->cc_current = p;
        cc->cc_previous = g;
        g = p;
    }
    uint32_t i = --g->pcg_avail;
    *objp = g->pcg_objects[i].pcgo_va;
    if (pap != nullptr) *pap = g->pcg_objects[i].pcgo_pa;
    cc->cc_hits++;
    return true;
}

// pa: the physical address, or POOL_PADDR_INVALID.  No free check: the
// caller makes it before raising the level.
static inline bool pool_cache_put_cached(pool_cache_t pc, void* object, paddr_t pa) {
    spl_assert_at_least(SPL_VM);
    struct pool_cache_cpu* cc = pc->pc_cpus[curcpu()->ci_index];
    struct pcg* g = cc->cc_current;
    if (__predict_false(g->pcg_avail >= g->pcg_size)) {
        struct pcg* p = cc->cc_previous;
        if (p->pcg_avail >= p->pcg_size) return false;
        cc->cc_current = p;
        cc->cc_previous = g;
        g = p;
    }
    uint32_t i = g->pcg_avail++;
    g->pcg_objects[i].pcgo_va = object;
    g->pcg_objects[i].pcgo_pa = static_cast<uint32_t>(pa);
    cc->cc_hits++;
    return true;
}

#ifdef KERNEL_ALLOC_CHECK
// The free check of sorvik-test and the host tests (the kernel as shipped
// leaves it out): panics "fn: <cache>: ..." unless object is one of pc's
// objects that is out, i.e. neither free in the pool nor held by the cache.
// Takes the pool and cache locks, so it is called before the level is
// raised.
void pool_cache_check_put(pool_cache_t pc, const void* object, const char* fn);
#endif

// pool_cache_put_paddr without the free check, for callers that made it
// under their own name.
static inline void pool_cache_put_unchecked(pool_cache_t pc, void* object, paddr_t pa) {
    int s = splvm();
    for (;;) {
        struct pool_cache_cpu* cc = pc->pc_cpus[curcpu()->ci_index];
        struct pcg* g = cc->cc_current;
        if (__predict_true(g->pcg_avail < g->pcg_size)) {
            uint32_t i = g->pcg_avail++;
            g->pcg_objects[i].pcgo_va = object;
            g->pcg_objects[i].pcgo_pa = static_cast<uint32_t>(pa);
            cc->cc_hits++;
            splx(s);
            return;
        }
        if (cc->cc_previous->pcg_avail < cc->cc_previous->pcg_size) {
            cc->cc_current = cc->cc_previous;
            cc->cc_previous = g;
            continue;
        }
        if (!pool_cache_put_slow(cc, s, object)) return;
    }
}

// pa: the physical address, or POOL_PADDR_INVALID.
static inline void pool_cache_put_paddr(pool_cache_t pc, void* object, paddr_t pa) {
#ifdef KERNEL_ALLOC_CHECK
    pool_cache_check_put(pc, object, "pool_cache_put_paddr");
#endif
    pool_cache_put_unchecked(pc, object, pa);
}

static inline void* pool_cache_get(pool_cache_t pc, int flags) {
    return pool_cache_get_paddr(pc, flags, nullptr);
}
static inline void pool_cache_put(pool_cache_t pc, void* object) {
    pool_cache_put_paddr(pc, object, POOL_PADDR_INVALID);
}
