// Mbufs and clusters: the pools, the storage references and the chain
// operations.  No lock is taken here (sys/mbuf.h); the pools are usable
// up to SPL_VM.
#include "sys/mbuf.h"

#include <machine/atomic.h>
#include <machine/param.h>
#include <machine/pmap.h>

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "sys/domain.h"
#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/percpu.h"
#include "sys/pool.h"
#include "sys/spl.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"
#include "sys/vmem.h"

// Supplies packet buffers from two pool caches, one of mbufs and one of fixed-size clusters, and
// edits the chains built from them. mbinit creates the caches, limits and per-CPU counts and must
// run before the first allocation. get_mbuf feeds the allocators, m_clget adds a cluster, and
// free_one undoes both. Shallow copies and splits share external storage: one mbuf owns the
// descriptor with its reference count, the others reach it through ext_ref, and writers replace
// read-only storage first. Several reshaping calls free the chain they were given when they fail,
// so callers must know which.
const char* const mbuftypes[MT_NTYPES] = {"mbfree",  "mbdata",   "mbheader",  "mbsoname",
                                          "mbsopts", "mbftable", "mbcontrol", "mboobdata"};

// Only m_drain is kept up to date here. The counts by type live in the per-CPU areas and are
// summed when the statistics are read.
struct mbstat mbstat;
// Hard limit on clusters: chosen by mbinit from the memory size, and only ever raised through
// sysctl afterwards.
int nmbclusters;
int mblowat = 16;
int mcllowat = 8;
int max_linkhdr;
int max_protohdr;
// Failed copies, counted by m_copym0 and m_copypacket.
uint32_t MCFail;
// Failed m_pullup calls.
uint32_t MPFail;
// Failed m_copyup calls.
uint32_t MSFail;
struct pool_cache* mb_cache;
struct pool_cache* mcl_cache;

namespace {

// A handle that serves as an offset into each CPU's area, not a pointer to follow directly. It is
// null until mbinit allocates it, and changes before that are not counted.
percpu_t* mbstat_percpu;

constexpr const char kClusterWarning[] = "WARNING: mclpool limit reached; increase kern.mbuf.nmbclusters";

// Every value other than MBUF_WAIT is taken as a request not to sleep.
int pool_flags(int how) { return how == MBUF_WAIT ? (PR_SLEEPOK | PR_HARDFAIL) : PR_NONBLOCK; }

// First byte of m's own data area (inline or storage) and its size.
char* area_start(const struct mbuf* m) {
    // M_EXT is tested first because a packet header mbuf with a cluster has both flags, and its
    // data then lies in the cluster.
    if (m->m_flags & M_EXT) return m_ext_of(m)->ext_buf;
    if (m->m_flags & M_PKTHDR) return const_cast<char*>(m->m_pktdat);
    return const_cast<char*>(m->m_dat);
}
int area_size(const struct mbuf* m) {
    if (m->m_flags & M_EXT) return static_cast<int>(m_ext_of(m)->ext_size);
    return (m->m_flags & M_PKTHDR) ? MHLEN : MLEN;
}

// The constructor of "mbpl": the object's physical address, once.
int mb_ctor(void* arg, void* object, int flags) {
    auto* m = static_cast<struct mbuf*>(object);
    // Zero stands for an address that could not be resolved.
    paddr_t pa = 0;
    if (!pmap_extract(pmap_kernel(), reinterpret_cast<vaddr_t>(m), &pa)) pa = 0;
    m->m_paddr = static_cast<uint32_t>(pa);
    return 0;
}

// Does not touch the type count: free_one has already taken it down before m_ext_free comes here.
void mb_put(struct mbuf* m) {
    m->m_type = MT_FREE;
    pool_cache_put(mb_cache, m);
}

// n shares m's storage: the owner's count goes up, n names the owner.
void share_ext(struct mbuf* n, struct mbuf* m) {
    // The reference is taken from m's own ext_ref, so sharing from a sharer still points straight
    // at the owner and never builds a chain of references. The caller sets n's m_data itself.
    n->m_flags |= m->m_flags & M_EXTCOPYFLAGS;
    n->m_ext_storage.ext_ref = m->m_ext_storage.ext_ref;
    atomic_inc_32(&m_ext_of(m)->ext_refcnt);
}

// to (fresh, without storage) gets a copy of from's packet header: the
// fields, the travelling flags and the tags (a failed tag copy leaves it
// without tags).
void copy_pkthdr(struct mbuf* to, const struct mbuf* from) {
    to->m_pkthdr = from->m_pkthdr;
    // Cleared before the copy: otherwise both mbufs would hold the same tag list and it would be
    // freed twice.
    to->m_pkthdr.tags = nullptr;
    to->m_flags = (to->m_flags & M_EXTCOPYFLAGS) | (from->m_flags & M_COPYFLAGS);
    // Without external storage the data must begin after the packet header, so m_data moves from
    // m_dat to m_pktdat. Anything already stored in the inline area would be lost, hence a fresh
    // mbuf.
    if ((to->m_flags & M_EXT) == 0) to->m_data = to->m_pktdat;
    (void)m_tag_copy_chain(to, from);
}

struct mbuf* last_of(struct mbuf* m) {
    while (m->m_next != nullptr) m = m->m_next;
    return m;
}

struct mbuf* m_split0(struct mbuf* m0, int len0, int how, bool copyhdr);

// Sums the real lengths rather than trusting a packet header, and gives 0 for a null chain.
int chain_length(const struct mbuf* m) {
    int n = 0;
    for (; m != nullptr; m = m->m_next) n += m->m_len;
    return n;
}

}  // namespace

int M_LEADINGSPACE(const struct mbuf* m) {
    // Zero for read-only storage makes callers such as m_prepend_len allocate instead of writing
    // into bytes that another chain may be reading.
    if (M_READONLY(m)) return 0;
    return static_cast<int>(m->m_data - area_start(m));
}

int M_TRAILINGSPACE(const struct mbuf* m) {
    // As with the leading space, zero sends appending code to a new mbuf. Otherwise the result is
    // what lies behind the data: in an area of 200 bytes, data at offset 20 with length 100 leaves
    // 80.
    if (M_READONLY(m)) return 0;
    return static_cast<int>(area_start(m) + area_size(m) - (m->m_data + m->m_len));
}

// ---- Statistics.

namespace {

// At SPL_VM on the one CPU nothing can preempt the update, so the current
// CPU's counters are reached without pinning: its area plus the handle's
// offset, without the call.  The allocation and free paths make the update
// inside the raise they take for the pool cache.
[[gnu::always_inline]] inline void count_type_at_vm(int type, int diff) {
    if (__predict_false(mbstat_percpu == nullptr)) return;
    const auto* pcc = static_cast<const struct percpu_cpu*>(curcpu()->ci_data.cpu_percpu);
    auto* mb = reinterpret_cast<struct mbstat_cpu*>(static_cast<char*>(pcc->pcc_data) +
                                                    reinterpret_cast<uintptr_t>(mbstat_percpu));
    // A diff of -1 becomes 2^32 - 1, and adding that wraps to a subtraction of one. A single CPU's
    // counter may therefore wrap below zero while the sum over CPUs still comes out right.
    mb->m_mtypes[static_cast<uint8_t>(type)] += static_cast<uint32_t>(diff);
}

[[gnu::always_inline]] inline void count_type(int type, int diff) {
    int s = splvm();
    count_type_at_vm(type, diff);
    splx(s);
}

}  // namespace

void mbstat_type_add(int type, int diff) { count_type(type, diff); }

// Drain: ask the protocols and the interfaces to give back what they can.
void m_reclaim(void* arg, int flags) {
    // Installed as the drain hook of both caches. The protocol and interface hooks run at SPL_VM
    // and so must not sleep.
    int s = splvm();
    mbuf_drain_protocols();
    mbuf_drain_interfaces();
    splx(s);
    mbstat.m_drain++;
}

// A quarter of the smaller of physical memory and the kernel arena, expressed in clusters and
// capped at 16384. With 4096-byte pages and 2048-byte clusters, 8192 pages give 2048 * 4096 / 2048
// = 4096 clusters.
int nmbclusters_limit(void) {
    uint64_t pages = static_cast<uint64_t>(physmem);
    // Before the arena exists, only physical memory bounds the result.
    if (kmem_arena != nullptr) {
        const uint64_t kpages = vmem_size(kmem_arena, VMEM_ALLOC | VMEM_FREE) / PAGE_SIZE;
        if (kpages < pages) pages = kpages;
    }
    uint64_t limit = pages / 4 * PAGE_SIZE / MCLBYTES;
    if (limit > 16384) limit = 16384;
    return static_cast<int>(limit);
}

namespace {

// Handles the three writable limits. The lookup works on a local copy of the value, so a rejected
// write leaves the live variable and the pool unchanged.
int sysctl_kern_mbuf(SYSCTLFN_ARGS) {
    const int num = rnode->sysctl_num;
    if (num != MBUF_NMBCLUSTERS && num != MBUF_MBLOWAT && num != MBUF_MCLLOWAT) return EOPNOTSUPP;
    struct sysctlnode node = *rnode;
    int value = *static_cast<int*>(rnode->sysctl_data);
    node.sysctl_data = &value;
    int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    // A null newp is a plain read, which is complete at this point.
    if (error != 0 || newp == nullptr) return error;
    if (value < 0) return EINVAL;
    switch (num) {
    case MBUF_NMBCLUSTERS:
        // The limit can be raised up to nmbclusters_limit but not lowered below its current value.
        if (value < nmbclusters || value > nmbclusters_limit()) return EINVAL;
        nmbclusters = value;
        pool_cache_sethardlimit(mcl_cache, nmbclusters, kClusterWarning, 60);
        break;
    case MBUF_MBLOWAT:
        mblowat = value;
        pool_cache_setlowat(mb_cache, mblowat);
        break;
    case MBUF_MCLLOWAT:
        mcllowat = value;
        pool_cache_setlowat(mcl_cache, mcllowat);
        break;
    }
    return 0;
}

// Called by percpu_foreach once for each CPU's area; arg is the running sum, which the caller must
// have zeroed.
void add_types(void* p, void* arg, struct cpu_info* ci) {
    const auto* mb = static_cast<const struct mbstat_cpu*>(p);
    auto* sum = static_cast<uint32_t*>(arg);
    for (int i = 0; i < MBSTAT_TYPES; ++i) sum[i] += mb->m_mtypes[i];
}

int sysctl_kern_mbuf_stats(SYSCTLFN_ARGS) {
    struct mbstat ms;
    // Clears the padding and unset fields too, since the whole structure is handed to the reader.
    memset(&ms, 0, sizeof ms);
    ms.m_drain = mbstat.m_drain;
    uint32_t sum[MBSTAT_TYPES] = {};
    if (mbstat_percpu != nullptr) percpu_foreach(mbstat_percpu, add_types, sum);
    for (int i = 0; i < MBSTAT_TYPES; ++i) ms.m_mtypes[i] = static_cast<uint16_t>(sum[i]);
    struct sysctlnode node = *rnode;
    node.sysctl_data = &ms;
    node.sysctl_size = sizeof ms;
    return sysctl_lookup(SYSCTLFN_CALL(&node));
}

}  // namespace

// Registers the sysctl leaves, creates the two caches, sets the cluster limit, then allocates the
// counters. The limits can only be pushed into the caches once these exist.
void mbinit(void) {
    (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "mbuf",
                         "mbuf control variables", nullptr, 0, nullptr, 0, 1, KERN_MBUF, SYSCTL_PATH_END);
    // One row of arguments for sysctl_createv: qv carries the value of an immediate leaf, data and
    // size describe a variable behind the others.
    struct leaf {
        int num;
        const char* name;
        const char* desc;
        int flags;
        int type;
        sysctlfn func;
        uint64_t qv;
        void* data;
        size_t size;
    };
    const leaf leaves[] = {
        {MBUF_MSIZE, "msize", "mbuf base size", SYSCTL_F_IMMEDIATE, SYSCTL_T_INT, nullptr, MSIZE, nullptr, 0},
        {MBUF_MCLBYTES, "mclbytes", "mbuf cluster size", SYSCTL_F_IMMEDIATE, SYSCTL_T_INT, nullptr, MCLBYTES,
         nullptr, 0},
        {MBUF_NMBCLUSTERS, "nmbclusters", "Limit on the number of mbuf clusters", SYSCTL_F_READWRITE,
         SYSCTL_T_INT, sysctl_kern_mbuf, 0, &nmbclusters, sizeof nmbclusters},
        {MBUF_MBLOWAT, "mblowat", "mbuf low water mark", SYSCTL_F_READWRITE, SYSCTL_T_INT, sysctl_kern_mbuf, 0,
         &mblowat, sizeof mblowat},
        {MBUF_MCLLOWAT, "mcllowat", "mbuf cluster low water mark", SYSCTL_F_READWRITE, SYSCTL_T_INT,
         sysctl_kern_mbuf, 0, &mcllowat, sizeof mcllowat},
        {MBUF_STATS, "stats", "mbuf allocation statistics", SYSCTL_F_READONLY, SYSCTL_T_STRUCT,
         sysctl_kern_mbuf_stats, 0, nullptr, sizeof(struct mbstat)},
    };
    for (const leaf& f : leaves)
        (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | f.flags, f.type, f.name, f.desc,
                             f.func, f.qv, f.data, f.size, 1, KERN_MBUF, f.num, SYSCTL_PATH_END);

    // sizeof is MSIZE on the board; the host test build has wider pointers.
    mb_cache = pool_cache_init(sizeof(struct mbuf), 0, 0, 0, "mbpl", nullptr, SPL_VM, mb_ctor, nullptr, nullptr);
    mcl_cache = pool_cache_init(MCLBYTES, 0, 0, 0, "mclpl", nullptr, SPL_VM, nullptr, nullptr, nullptr);
    // Both caches share one hook, so running short of either kind asks the protocols and
    // interfaces for memory.
    pool_cache_set_drain_hook(mb_cache, m_reclaim, nullptr);
    pool_cache_set_drain_hook(mcl_cache, m_reclaim, nullptr);

    // One cluster per 32768 bytes of memory, at least 1024. With 4096-byte pages, 16384 pages give
    // 2048 clusters.
    const int64_t bymem = static_cast<int64_t>(physmem) * PAGE_SIZE / 32768;
    int64_t n = bymem > 1024 ? bymem : 1024;
    // The cap is applied after the floor and so wins on a small machine: 1024 pages of 4096 bytes
    // and 2048-byte clusters allow 512, not 1024.
    if (n > nmbclusters_limit()) n = nmbclusters_limit();
    nmbclusters = static_cast<int>(n);
    pool_cache_sethardlimit(mcl_cache, nmbclusters, kClusterWarning, 60);

    mbstat_percpu = percpu_alloc(sizeof(struct mbstat_cpu));
    pool_cache_setlowat(mb_cache, mblowat);
    pool_cache_setlowat(mcl_cache, mcllowat);
}

// ---- Allocation and release.

namespace {

// The CPU's groups were empty: the level back to s, then the pool cache's
// own path and the count.
[[gnu::noinline]] struct mbuf* get_mbuf_slow(int s, int how, int type) {
    // The level must drop before the call, because a waiting request may sleep in the pool.
    // count_type raises it again for the count alone, and only when an mbuf was obtained.
    splx(s);
    auto* m = static_cast<struct mbuf*>(pool_cache_get(mb_cache, pool_flags(how)));
    if (m != nullptr) count_type(type, 1);
    return m;
}

// One raise to SPL_VM covers the cached object and its count.
[[gnu::always_inline]] inline struct mbuf* get_mbuf(int how, int type) {
    // Common front of m_get and m_gethdr. It leaves m_flags and m_data unset, so each caller must
    // fill in both before the mbuf is used.
    int s = splvm();
    void* obj;
    struct mbuf* m;
    if (__predict_false(!pool_cache_get_cached(mb_cache, &obj, nullptr))) {
        // The slow path has already restored the level and made the count, so neither is repeated
        // here.
        m = get_mbuf_slow(s, how, type);
        if (m == nullptr) return nullptr;
        m->m_type = static_cast<int16_t>(type);
    } else {
        m = static_cast<struct mbuf*>(obj);
        count_type_at_vm(type, 1);
        m->m_type = static_cast<int16_t>(type);
        splx(s);
    }
    m->m_next = nullptr;
    m->m_nextpkt = nullptr;
    m->m_len = 0;
    // A new mbuf refers to itself; comparing ext_ref with the mbuf is how the code later tells an
    // owner from a sharer.
    m->m_ext_storage.ext_ref = m;
    return m;
}

}  // namespace

struct mbuf* m_get(int how, int type) {
    struct mbuf* m = get_mbuf(how, type);
    if (m == nullptr) return nullptr;
    m->m_flags = 0;
    // A plain mbuf has no packet header, so the whole inline area of MLEN bytes is available.
    m->m_data = m->m_dat;
    return m;
}

// Like m_get, but the header takes the front of the inline area and leaves MHLEN bytes. The fields
// reset here would otherwise hold values from the mbuf's last use.
struct mbuf* m_gethdr(int how, int type) {
    struct mbuf* m = get_mbuf(how, type);
    if (m == nullptr) return nullptr;
    m->m_flags = M_PKTHDR;
    m->m_data = m->m_pktdat;
    m->m_pkthdr.rcvif = nullptr;
    m->m_pkthdr.tags = nullptr;
    m->m_pkthdr.pktlen = 0;
    m->m_pkthdr.csum_flags = 0;
    m->m_pkthdr.csum_data = 0;
    return m;
}

struct mbuf* m_getclr(int how, int type) {
    struct mbuf* m = m_get(how, type);
    // Clears the whole data area, not only the bytes that will be used; m_len stays 0.
    if (m != nullptr) memset(m->m_dat, 0, MLEN);
    return m;
}

namespace {

// m gets buf, at physical address pa, of cache pc as its storage.
[[gnu::always_inline]] inline void attach_cluster(struct mbuf* m, pool_cache_t pc, char* buf, paddr_t pa) {
    struct m_ext* e = &m->m_ext_storage;
    e->ext_ref = m;
    // A plain store is enough: nobody else can refer to this storage yet.
    e->ext_refcnt = 1;
    e->ext_flags = 0;
    e->ext_buf = buf;
    e->ext_free = nullptr;
    // Remembers the cache the buffer came from; together with ext_paddr, this is what the free
    // path needs to return it.
    e->ext_arg = pc;
    e->ext_size = MCLBYTES;
    e->ext_paddr = pa;
    m->m_data = buf;
    // Added to the existing flags, so a packet header mbuf keeps M_PKTHDR.
    m->m_flags |= M_EXT | M_EXT_CLUSTER | M_EXT_RW;
}

// The CPU's groups were empty: the level back to s, then the pool cache's
// own path.
[[gnu::noinline]] void clget_slow(struct mbuf* m, int s, int how) {
    splx(s);
    paddr_t pa = 0;
    auto* buf = static_cast<char*>(pool_cache_get_paddr(mcl_cache, pool_flags(how), &pa));
    // On failure m is left as it was, without M_EXT. That flag is the only sign callers get.
    if (buf != nullptr) attach_cluster(m, mcl_cache, buf, pa);
}

}  // namespace

// Gives m a cluster, or leaves it unchanged when none is available; callers test M_EXT afterwards.
// m should be empty and without external storage, since m_data moves to the cluster and the old
// storage record is overwritten.
void m_clget(struct mbuf* m, int how) {
    pool_cache_t const pc = mcl_cache;
    paddr_t pa = 0;
    void* buf;
    int s = splvm();
    if (__predict_false(!pool_cache_get_cached(pc, &buf, &pa))) {
        clget_slow(m, s, how);
        return;
    }
    // Only the cache lookup needs SPL_VM; m belongs to the caller, so attaching can wait until the
    // level is restored.
    splx(s);
    attach_cluster(m, pc, static_cast<char*>(buf), pa);
}

// All or nothing: when the cluster cannot be had the mbuf is freed as well, so a caller need not
// test M_EXT.
struct mbuf* m_getcl(int how, int type, int flags) {
    struct mbuf* m = (flags & M_PKTHDR) ? m_gethdr(how, type) : m_get(how, type);
    if (m == nullptr) return nullptr;
    m_clget(m, how);
    if ((m->m_flags & M_EXT) == 0) {
        m_free(m);
        return nullptr;
    }
    return m;
}

// Drops m's reference and frees the storage with the last one. Suppose A owns a cluster and B
// shares it, count 2. Freeing A lowers the count to 1 and keeps A allocated, because the
// descriptor lives in it. Freeing B then finds 1, releases the cluster and A through the recursive
// call, and last puts back B. The type count must already have been adjusted by the caller.
void m_ext_free(struct mbuf* m) {
    struct mbuf* const owner = m->m_ext_storage.ext_ref;
    struct m_ext* const e = &owner->m_ext_storage;
    // Unshared storage needs no atomic operation: nobody else can see it.
    if (e->ext_refcnt == 1) {
        e->ext_refcnt = 0;
    } else if (atomic_dec_32_nv(&e->ext_refcnt) != 0) {
        // Others still use the storage.  An owner stays allocated for its
        // descriptor; a sharer simply goes.
        if (m == owner) return;
        m->m_ext_storage.ext_ref = m;
        mb_put(m);
        return;
    }
    if (m != owner) {
        // The owner was freed earlier and kept only for its descriptor.
        e->ext_refcnt = 1;
        // The count was set back to 1 so that this call takes the path of the last reference. It
        // goes one level deep only, since the owner's ext_ref is the owner itself.
        m_ext_free(owner);
        m->m_ext_storage.ext_ref = m;
        mb_put(m);
        return;
    }
    if (m->m_flags & M_EXT_CLUSTER) {
        // Clusters go back to the cache recorded in ext_arg, with the physical address they came
        // with.
        pool_cache_put_paddr(static_cast<pool_cache_t>(e->ext_arg), e->ext_buf, e->ext_paddr);
    } else if (e->ext_free != nullptr) {
        e->ext_free(m, e->ext_buf, e->ext_size, e->ext_arg);  // takes the mbuf too
        return;
    } else {
        // Storage with neither the cluster flag nor a callback came from the kernel allocator, as
        // set up by m_attach_malloc.
        kern_free(e->ext_buf);
    }
    mb_put(m);
}

namespace {

// What did not fit the CPU's groups under the free path's raise: the level
// back to s, then the cluster (unless null) and the mbuf through the pool
// cache's own paths.  The free checks were made already.
[[gnu::noinline]] void put_slow(int s, pool_cache_t cpc, void* buf, paddr_t pa, struct mbuf* m) {
    splx(s);
    if (buf != nullptr) pool_cache_put_unchecked(cpc, buf, pa);
    pool_cache_put_unchecked(mb_cache, m, POOL_PADDR_INVALID);
}

// m (and its cluster buf, when there is one) back to the caches with the
// count of its type, under one raise to SPL_VM.
[[gnu::always_inline]] inline void put_counted(struct mbuf* m, int type, pool_cache_t cpc, void* buf, paddr_t pa) {
#ifdef KERNEL_ALLOC_CHECK
    if (buf != nullptr) pool_cache_check_put(cpc, buf, "pool_cache_put_paddr");
    pool_cache_check_put(mb_cache, m, "pool_cache_put_paddr");
#endif
    // The old type comes in as an argument because this store overwrites it before the count is
    // made.
    m->m_type = MT_FREE;
    int s = splvm();
    count_type_at_vm(type, -1);
    if (buf != nullptr && __predict_false(!pool_cache_put_cached(cpc, buf, pa))) {
        put_slow(s, cpc, buf, pa, m);
        return;
    }
    if (__predict_false(!pool_cache_put_cached(mb_cache, m, POOL_PADDR_INVALID))) {
        // The cluster is already back in its cache, so null is passed to keep it from being
        // returned twice.
        put_slow(s, nullptr, nullptr, 0, m);
        return;
    }
    splx(s);
}

// A plain mbuf, or one alone on its cluster (the common packet), goes back
// with its count under one raise; shared or other storage takes m_ext_free.
[[gnu::always_inline]] inline struct mbuf* free_one(struct mbuf* m) {
    // Read first: once m is back in the cache its fields may belong to someone else.
    struct mbuf* const n = m->m_next;
    // Tags are separate allocations, and nothing would refer to them after the header is gone.
    if ((m->m_flags & M_PKTHDR) && m->m_pkthdr.tags != nullptr) m_tag_delete_chain(m, nullptr);
    const uint32_t flags = m->m_flags;
    const int type = m->m_type;
    if ((flags & M_EXT) == 0) {
        put_counted(m, type, nullptr, nullptr, 0);
        return n;
    }
    struct m_ext* const e = &m->m_ext_storage;
    // The short path needs m to own the storage, to be its only user and to have a cluster.
    // Otherwise the count is taken down here, once per freed mbuf, even when an owner has to stay
    // allocated for its sharers.
    if (__predict_false(e->ext_ref != m || e->ext_refcnt != 1 || (flags & M_EXT_CLUSTER) == 0)) {
        count_type(type, -1);
        m_ext_free(m);
        return n;
    }
    e->ext_refcnt = 0;
    put_counted(m, type, static_cast<pool_cache_t>(e->ext_arg), e->ext_buf, e->ext_paddr);
    return n;
}

}  // namespace

// Frees one mbuf, which must not be null, and returns its successor so that a caller can unlink
// while walking.
struct mbuf* m_free(struct mbuf* m) { return free_one(m); }

void m_freem(struct mbuf* m) {
    while (m != nullptr) m = free_one(m);
}

// Frees a queue of packets linked by m_nextpkt, each with its whole chain; null is an empty queue.
void m_freem_packets(struct mbuf* m) {
    while (m != nullptr) {
        struct mbuf* n = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        m_freem(m);
        m = n;
    }
}

// ---- Copying.

namespace {

// Copies len bytes from off0 into a new chain and leaves the source as it was. External storage is
// shared unless deep is set; inline data is always copied. A range past the end of the chain
// panics, except that M_COPYALL simply stops there. Failure to allocate frees the partial copy and
// returns null.
struct mbuf* m_copym0(struct mbuf* m, int off0, int len, int how, bool deep) {
    if (off0 < 0 || (len < 0 && len != M_COPYALL)) panic("m_copym: off %d, len %d", off0, len);
    int off = off0;
    // A header is copied only when the copy starts at the packet's first byte; a copy from the
    // middle is a plain chain.
    const bool copyhdr = off == 0 && (m->m_flags & M_PKTHDR) != 0;
    while (off > 0) {
        if (m == nullptr) panic("m_copym: m == 0, off %d", off);
        if (off < m->m_len) break;
        off -= m->m_len;
        m = m->m_next;
    }
    // Kept because the loop may step past an empty header mbuf before it makes the first copy.
    // Since copyhdr implies offset 0, this is still the packet's header.
    const struct mbuf* const head = m;
    struct mbuf* top = nullptr;
    struct mbuf** np = &top;
    while (len != 0) {
        if (m == nullptr) {
            if (len != M_COPYALL) panic("m_copym: m == 0, len %d [!COPYALL]", len);
            break;
        }
        if (off >= m->m_len) {  // an empty mbuf, or the end of one
            off = 0;
            m = m->m_next;
            continue;
        }
        struct mbuf* n = m_get(how, m->m_type);
        *np = n;
        if (n == nullptr) goto nospace;
        // Done before the data: it resets m_data and leaves less inline room, which the size tests
        // below must see.
        if (copyhdr && top == n) {
            copy_pkthdr(n, head);
            n->m_pkthdr.pktlen = len == M_COPYALL ? head->m_pkthdr.pktlen - off0 : len;
        }
        {
            // One round fills one new mbuf, so a source mbuf may take several. Since m does not
            // move here, off grows until the test above steps to the next one.
            int count = m->m_len - off;
            if (len != M_COPYALL && len < count) count = len;
            if (m->m_flags & M_EXT) {
                if (!deep) {
                    // Only n's view starts off bytes in; the storage itself stays where it is and
                    // gains a reference.
                    n->m_data = m->m_data + off;
                    share_ext(n, m);
                } else {
                    m_clget(n, how);  // the inline area serves when none is left
                    if (count > M_TRAILINGSPACE(n)) count = M_TRAILINGSPACE(n);
                    memcpy(mtod(n, char*), mtod(m, char*) + off, static_cast<size_t>(count));
                }
            } else {
                if (count > M_TRAILINGSPACE(n)) count = M_TRAILINGSPACE(n);
                memcpy(mtod(n, char*), mtod(m, char*) + off, static_cast<size_t>(count));
            }
            n->m_len = count;
            off += count;
            if (len != M_COPYALL) len -= count;
        }
        np = &n->m_next;
    }
    return top;
nospace:
    // Also drops the references already taken on shared storage, so the source's counts are back
    // where they were.
    m_freem(top);
    MCFail++;
    return nullptr;
}

}  // namespace

// The cheap copy: wherever it shares storage with the source it must be treated as read-only.
struct mbuf* m_copym(struct mbuf* m, int off, int len, int how) { return m_copym0(m, off, len, how, false); }

// The copy owns its bytes and can be written without affecting the source.
struct mbuf* m_dup(struct mbuf* m, int off, int len, int how) { return m_copym0(m, off, len, how, true); }

// Copies the whole chain mbuf by mbuf, sharing external storage and copying inline data. Empty
// mbufs are copied too, so both chains have the same shape. A null chain gives null.
struct mbuf* m_copypacket(struct mbuf* m, int how) {
    struct mbuf* top = nullptr;
    struct mbuf** np = &top;
    for (; m != nullptr; m = m->m_next) {
        struct mbuf* n = m_get(how, m->m_type);
        *np = n;
        if (n == nullptr) {
            m_freem(top);
            MCFail++;
            return nullptr;
        }
        if (top == n && (m->m_flags & M_PKTHDR)) copy_pkthdr(n, m);
        if (m->m_flags & M_EXT) {
            n->m_data = m->m_data;
            share_ext(n, m);
        } else {
            if (m->m_len > M_TRAILINGSPACE(n)) panic("m_copypacket: %d bytes inline", m->m_len);
            memcpy(mtod(n, char*), mtod(m, char*), static_cast<size_t>(m->m_len));
        }
        n->m_len = m->m_len;
        np = &n->m_next;
    }
    return top;
}

// Copies into a flat buffer, which must have room for len0 bytes. The caller has to know that the
// range lies within the chain, since running off its end panics.
void m_copydata(struct mbuf* m0, int off0, int len0, void* vp) {
    if (off0 < 0 || len0 < 0) panic("m_copydata: off %d, len %d", off0, len0);
    struct mbuf* m = m0;
    int off = off0;
    int len = len0;
    while (off > 0) {
        if (m == nullptr) panic("m_copydata(%p,%d,%d,%p): m=NULL, off=%d (%d)", m0, off0, len0, vp, off, off0 - off);
        if (off < m->m_len) break;
        off -= m->m_len;
        m = m->m_next;
    }
    auto* cp = static_cast<char*>(vp);
    while (len > 0) {
        if (m == nullptr)
            panic("m_copydata(%p,%d,%d,%p): m=NULL, off=%d (%d), len=%d (%d)", m0, off0, len0, vp, off, off0 - off,
                  len, len0 - len);
        int count = m->m_len - off;
        if (count > len) count = len;
        memcpy(cp, mtod(m, char*) + off, static_cast<size_t>(count));
        len -= count;
        cp += count;
        // The offset applies to the first mbuf only; later ones are read from their start.
        off = 0;
        m = m->m_next;
    }
}

// ---- Writing into a chain.

namespace {

constexpr int CB_COPYBACK = 0x1;  // copy from buf
constexpr int CB_PRESERVE = 0x2;  // keep the old contents of replaced storage
constexpr int CB_COW = 0x4;       // replace shared or read-only storage
constexpr int CB_EXTEND = 0x8;    // grow the chain to off + len

// Grows the chain by need zero bytes: the writable tail of the last mbuf
// first (a cluster goes on an empty plain last mbuf for a large growth),
// then new mbufs or clusters.
int extend_chain(struct mbuf* last, int need, int how) {
    // Restricted to an empty plain mbuf because attaching a cluster moves m_data away from any
    // inline bytes. If no cluster is left, the inline area is used.
    if ((last->m_flags & (M_EXT | M_PKTHDR)) == 0 && last->m_len == 0 && need >= MINCLSIZE) m_clget(last, how);
    // Zero when the last mbuf is read-only, which sends the whole growth to new mbufs.
    int room = M_TRAILINGSPACE(last);
    if (room > need) room = need;
    if (room > 0) {
        memset(mtod(last, char*) + last->m_len, 0, static_cast<size_t>(room));
        last->m_len += room;
        need -= room;
    }
    while (need > 0) {
        struct mbuf* n = need >= MINCLSIZE ? m_getcl(how, last->m_type, 0) : m_get(how, last->m_type);
        // What was added so far stays linked and counted in the lengths; m_copyback0 measures the
        // chain again to learn how far it got.
        if (n == nullptr) return ENOBUFS;
        int count = M_TRAILINGSPACE(n);
        if (count > need) count = need;
        memset(mtod(n, char*), 0, static_cast<size_t>(count));
        n->m_len = count;
        need -= count;
        last->m_next = n;
        last = n;
    }
    return 0;
}

// Writes len bytes of buf (or, without CB_COPYBACK, nothing) at off,
// replacing read-only storage under CB_COW.  0 or ENOBUFS; the chain stays
// a valid chain of the same bytes either way.
int m_copyback0(struct mbuf** mp0, int off, int len, const void* vp, int flags, int how) {
    // Common core of m_copyback, m_copyback_cow and m_makewritable. It first trims or extends the
    // range to what the chain holds, then walks it, replacing read-only mbufs and writing to
    // writable ones. The head may be replaced, so callers must go on with *mp0, also after an
    // error.
    struct mbuf* const head = *mp0;
    const int total = chain_length(head);
    // An offset beyond the chain makes this negative, which the next test turns into EINVAL.
    if (len == M_COPYALL) len = total - off;
    if (off < 0 || len < 0) return EINVAL;
    int error = 0;
    // The chain holds bytes up to end once done (written, or zeros of the
    // extension): the packet header's length grows to it, also when a
    // replacement fails, and never past the chain when an extension does.
    int end = off + len;
    // With 100 bytes in the chain, offset 90 and length 30, end is 120 and 20 zero bytes are
    // added. If only 10 can be had, end becomes 110 and len 20. Without CB_EXTEND, end is 100 and
    // len 10.
    if (end > total) {
        if (flags & CB_EXTEND) error = extend_chain(last_of(head), end - total, how);
        const int have = chain_length(head);
        if (end > have) end = have;
        len = end > off ? end - off : 0;
    }
    auto finish = [&](int e) {
        // Read again through mp0, because a replaced head has handed its packet header to the new
        // mbuf.
        struct mbuf* h = *mp0;
        if ((h->m_flags & M_PKTHDR) && h->m_pkthdr.pktlen < end) h->m_pkthdr.pktlen = end;
        return e;
    };
    const char* cp = static_cast<const char*>(vp);
    // Points at the link that leads to the current mbuf, so a replacement is put in place by
    // storing through it, whether it is the head or not.
    struct mbuf** mp = mp0;
    while (len > 0) {
        struct mbuf* m = *mp;
        // off is relative to the current mbuf. No null test is needed, as the range was trimmed to
        // the chain's real length above.
        if (off >= m->m_len) {
            off -= m->m_len;
            mp = &m->m_next;
            continue;
        }
        if ((flags & CB_COW) && M_READONLY(m)) {
            if (off > 0) {
                // Keep the head of the read-only mbuf; its rest, now a
                // sharer of its own, is replaced on the next round.
                struct mbuf* tail = m_split0(m, off, how, false);
                if (tail == nullptr) return finish(ENOBUFS);
                // The split cut the chain after m; this joins it again, so the bytes are the same
                // as before.
                m->m_next = tail;
                mp = &m->m_next;
                off = 0;
                continue;
            }
            struct mbuf* n;
            int cap;
            // A packet header moves to the replacement, which must not have external storage at
            // that time. Hence a plain mbuf with MHLEN bytes is used even for a long range, and
            // the remainder is replaced on later rounds.
            if (m->m_flags & M_PKTHDR) {
                n = m_get(how, m->m_type);
                if (n == nullptr) return finish(ENOBUFS);
                m_move_pkthdr(n, m);
                cap = MHLEN;
            } else if (len >= MINCLSIZE) {
                n = m_getcl(how, m->m_type, 0);
                if (n == nullptr) return finish(ENOBUFS);
                cap = MCLBYTES;
            } else {
                n = m_get(how, m->m_type);
                if (n == nullptr) return finish(ENOBUFS);
                cap = MLEN;
            }
            const int want = len < cap ? len : cap;
            int got = 0;
            struct mbuf* o = m;
            // One new mbuf can take over several read-only neighbours of the same type. With want
            // at 1500 and two of 1000 bytes, the first is used up and freed, and the second gives
            // 500 and keeps its last 500.
            while (got < want && o != nullptr && M_READONLY(o) && o->m_type == n->m_type) {
                int eat = o->m_len;
                if (eat > want - got) eat = want - got;
                // Needed when the old bytes must survive, as for m_makewritable; a copyback
                // overwrites them on the next round anyway.
                if (flags & CB_PRESERVE) memcpy(mtod(n, char*) + got, mtod(o, char*), static_cast<size_t>(eat));
                got += eat;
                // Moves only this mbuf's view; the shared bytes are not touched.
                o->m_data += eat;
                o->m_len -= eat;
                if (o->m_len != 0) break;
                o = m_free(o);
            }
            n->m_len = got;
            n->m_next = o;
            *mp = n;
            continue;  // n is writable: written on the next round
        }
        int count = m->m_len - off;
        if (count > len) count = len;
        // Without the flag the walk only makes the range writable, and buf, which may then be
        // null, is not read.
        if (flags & CB_COPYBACK) {
            memcpy(mtod(m, char*) + off, cp, static_cast<size_t>(count));
            cp += count;
        }
        len -= count;
        off += count;
    }
    return finish(error);
}

// m_copyback cannot hand back a new head, so a read-only head m is not
// replaced: its bytes move to a new mbuf behind it (which a write then
// replaces like any other), and m stays first with its packet header.
// When m can let go of the storage (it only shares it, or it is alone on
// it) it takes the first bytes back into its own area; an owner whose
// storage others share keeps it and stays empty.
int unshare_head(struct mbuf* m, int how) {
    struct mbuf* n = m_get(how, m->m_type);
    if (n == nullptr) return ENOBUFS;
    struct m_ext* const e = m_ext_of(m);
    const bool owner = m->m_ext_storage.ext_ref == m;
    // The storage can be given up by a sharer or by an owner with no sharers; an owner with
    // sharers must keep the descriptor they point to.
    const bool release = !owner || e->ext_refcnt == 1;
    if (owner && release) {
        n->m_ext_storage = m->m_ext_storage;  // the storage record moves
        // The copied record still names m; n has to refer to itself to count as the owner.
        n->m_ext_storage.ext_ref = n;
        n->m_flags |= m->m_flags & M_EXTCOPYFLAGS;
    } else {
        share_ext(n, m);
    }
    n->m_data = m->m_data;
    n->m_len = m->m_len;
    n->m_next = m->m_next;
    m->m_next = n;
    m->m_len = 0;
    // m remains first, empty and still holding its storage, while n carries the bytes as one more
    // sharer.
    if (!release) return 0;
    if (!owner) atomic_dec_32(&e->ext_refcnt);  // n holds one: never the last
    m->m_flags &= ~M_EXTCOPYFLAGS;
    // Safe to point inward only because n now holds the storage and the bytes are still reachable
    // through it.
    m->m_data = (m->m_flags & M_PKTHDR) ? m->m_pktdat : m->m_dat;
    const int cap = (m->m_flags & M_PKTHDR) ? MHLEN : MLEN;
    const int count = n->m_len < cap ? n->m_len : cap;
    memcpy(m->m_data, n->m_data, static_cast<size_t>(count));
    m->m_len = count;
    n->m_data += count;
    n->m_len -= count;
    // When everything fitted into m's own area, n is empty; freeing it drops its hold on the
    // storage.
    if (n->m_len == 0) m->m_next = m_free(n);
    return 0;
}

}  // namespace

// Shared or read-only storage in the range is replaced, not written
// through: another chain may be reading it.  The caller's head stays its
// head (unshare_head).
void m_copyback(struct mbuf* m, int off, int len, const void* buf) {
    if (m == nullptr) return;
    // Only a read-only head that the range starts in needs this step. If no mbuf can be had, the
    // call returns with the data unwritten, and the caller gets no sign of it.
    if (len > 0 && off >= 0 && off < m->m_len && M_READONLY(m) && unshare_head(m, MBUF_NOWAIT) != 0) return;
    (void)m_copyback0(&m, off, len, buf, CB_COPYBACK | CB_COW | CB_EXTEND, MBUF_NOWAIT);
}

// Never grows the chain: bytes past its end are dropped. On failure the whole chain is freed and
// null returned; on success the caller must use the returned head.
struct mbuf* m_copyback_cow(struct mbuf* m, int off, int len, const void* buf, int how) {
    if (m_copyback0(&m, off, len, buf, CB_COPYBACK | CB_COW, how) != 0) {
        m_freem(m);
        return nullptr;
    }
    return m;
}

// Replaces read-only storage in the range and keeps the contents. The head in *mp may change even
// on failure, but the chain stays valid and remains the caller's. Every error is reported as
// ENOBUFS.
int m_makewritable(struct mbuf** mp, int off, int len, int how) {
    return m_copyback0(mp, off, len, nullptr, CB_PRESERVE | CB_COW, how) != 0 ? ENOBUFS : 0;
}

// ---- Reshaping.

void m_cat(struct mbuf* m, struct mbuf* n) {
    // Appends n to m, copying small mbufs into the tail's free room and linking the rest as it is.
    // No packet header length is adjusted, and the caller must not use n afterwards, as part of it
    // may have been freed.
    m = last_of(m);
    while (n != nullptr) {
        if (M_READONLY(m) || n->m_len > M_TRAILINGSPACE(m)) {
            m->m_next = n;
            return;
        }
        memcpy(mtod(m, char*) + m->m_len, mtod(n, char*), static_cast<size_t>(n->m_len));
        m->m_len += n->m_len;
        n = m_free(n);
    }
}

// Trims from the front for a positive req_len and from the end for a negative one. Emptied mbufs
// stay in the chain with length 0, so the head pointer remains valid. Trimming more than there is
// empties the chain.
void m_adj(struct mbuf* mp, int req_len) {
    struct mbuf* m = mp;
    if (m == nullptr) return;
    if (req_len >= 0) {
        int len = req_len;
        while (m != nullptr && len > 0) {
            if (m->m_len <= len) {
                len -= m->m_len;
                m->m_len = 0;
                m = m->m_next;
            } else {
                m->m_len -= len;
                m->m_data += len;
                len = 0;
            }
        }
        // Only what was really trimmed is subtracted: a request for 50 on a chain of 30 leaves len
        // at 20, and pktlen drops by 30.
        if (mp->m_flags & M_PKTHDR) mp->m_pkthdr.pktlen -= req_len - len;
        return;
    }
    int len = -req_len;
    int count = 0;
    for (;;) {
        count += m->m_len;
        if (m->m_next == nullptr) break;
        m = m->m_next;
    }
    // The common case, a trailer that lies wholly in the last mbuf, needs no second walk.
    if (m->m_len >= len) {
        m->m_len -= len;
        if (mp->m_flags & M_PKTHDR) mp->m_pkthdr.pktlen -= len;
        return;
    }
    // From here count is the number of bytes to keep. Lengths 100, 100 and 20 trimmed by 50 give
    // 170: the first mbuf keeps 100, the second 70 and the last becomes empty.
    count -= len;
    if (count < 0) count = 0;
    if (mp->m_flags & M_PKTHDR) mp->m_pkthdr.pktlen = count;
    for (m = mp; m != nullptr; m = m->m_next) {
        if (m->m_len >= count) {
            m->m_len = count;
            break;
        }
        count -= m->m_len;
    }
    if (m != nullptr)
        for (m = m->m_next; m != nullptr; m = m->m_next) m->m_len = 0;
}

namespace {

// Fills m (data ending inside its area) from the chain n until len more
// bytes are in m; the emptied mbufs of n are freed.  The rest of n, or
// NULL; *missing is what could not be had.
struct mbuf* pull_into(struct mbuf* m, struct mbuf* n, int len, int* missing) {
    // Expects a non-null n, since the loop body runs before its test.
    int space = static_cast<int>(area_start(m) + area_size(m) - (m->m_data + m->m_len));
    do {
        // Takes up to max_protohdr bytes even when fewer are wanted, so that a following header is
        // likely to be contiguous too. For len 20, max_protohdr 40 and 100 bytes in n, 40 are
        // copied and *missing ends at -20; callers therefore test for more than 0.
        int count = len > max_protohdr ? len : max_protohdr;
        if (count > space) count = space;
        if (count > n->m_len) count = n->m_len;
        memcpy(mtod(m, char*) + m->m_len, mtod(n, char*), static_cast<size_t>(count));
        len -= count;
        m->m_len += count;
        n->m_len -= count;
        space -= count;
        if (n->m_len != 0)
            n->m_data += count;
        else
            n = m_free(n);
    } while (len > 0 && n != nullptr && space > 0);
    *missing = len;
    return n;
}

}  // namespace

// Makes the first len bytes contiguous and returns the head, which may be a new mbuf. On failure
// the whole chain is freed, so the caller must not touch the old pointer after the call.
struct mbuf* m_pullup(struct mbuf* n, int len) {
    struct mbuf* m;
    int want = len;
    // The first mbuf can serve as the target when its inline area, counted from m_data, holds len
    // bytes. Its own bytes then stay in place and only the shortage is pulled in.
    if ((n->m_flags & M_EXT) == 0 && n->m_next != nullptr && n->m_data + len <= area_start(n) + area_size(n)) {
        if (n->m_len >= len) return n;
        m = n;
        n = n->m_next;
        want -= m->m_len;
    } else {
        if (len > MAXPULLUP) goto bad;
        m = m_get(MBUF_NOWAIT, n->m_type);
        if (m == nullptr) goto bad;
        // The header has to travel to the new first mbuf; without this the packet would lose its
        // length and tags.
        if (n->m_flags & M_PKTHDR) m_move_pkthdr(m, n);
    }
    {
        int missing = want;
        if (n != nullptr && want > 0) n = pull_into(m, n, want, &missing);
        // Linked before the test, so that a single m_freem releases the new mbuf and what is left
        // of the chain.
        m->m_next = n;
        if (missing > 0) {
            m_freem(m);
            MPFail++;
            return nullptr;
        }
        return m;
    }
bad:
    m_freem(n);
    MPFail++;
    return nullptr;
}

// Like m_pullup, but it always uses a new first mbuf and leaves dstoff bytes free in front of the
// data. Both must fit in MHLEN: with dstoff 2 and len 20 the data starts at offset 2. On failure
// the chain is freed.
struct mbuf* m_copyup(struct mbuf* n, int len, int dstoff) {
    if (dstoff < 0 || len > MHLEN - dstoff) {
        m_freem(n);
        MSFail++;
        return nullptr;
    }
    struct mbuf* m = m_get(MBUF_NOWAIT, n->m_type);
    if (m == nullptr) {
        m_freem(n);
        MSFail++;
        return nullptr;
    }
    if (n->m_flags & M_PKTHDR) m_move_pkthdr(m, n);
    // Must follow the header move, which sets m_data back to the start of the area.
    m->m_data += dstoff;
    int missing = len;
    if (len > 0) n = pull_into(m, n, len, &missing);
    m->m_next = n;
    if (missing > 0) {
        m_freem(m);
        MSFail++;
        return nullptr;
    }
    return m;
}

namespace {

// Cuts the chain after len0 bytes and returns the rest. Lengths 100 and 100 cut at 150 end in the
// second mbuf with len 50 and remain 50. A cut at 100 ends in the first with remain 0. External
// storage is shared by both halves; inline bytes are copied.
struct mbuf* m_split0(struct mbuf* m0, int len0, int how, bool copyhdr) {
    struct mbuf* m = m0;
    int len = len0;
    while (m != nullptr && len > m->m_len) {
        len -= m->m_len;
        m = m->m_next;
    }
    // A point outside the chain changes nothing and gives null.
    if (m == nullptr || len < 0) return nullptr;
    const int remain = m->m_len - len;
    struct mbuf* n;
    if (copyhdr && (m0->m_flags & M_PKTHDR)) {
        n = m_gethdr(how, m0->m_type);
        if (n == nullptr) return nullptr;
        n->m_pkthdr.rcvif = m0->m_pkthdr.rcvif;
        n->m_pkthdr.pktlen = m0->m_pkthdr.pktlen - len0;
        // Kept so that a failed nested split can put the original length back.
        const int saved = m0->m_pkthdr.pktlen;
        m0->m_pkthdr.pktlen = len0;
        if ((m->m_flags & M_EXT) == 0) {
            if (remain > MHLEN) {
                // Too much for the header mbuf: it stays empty, the rest
                // is split off behind it.
                m_align(n, 0);
                // remain is above zero here, so null from the nested call can only mean failure.
                n->m_next = m_split0(m, len, how, false);
                if (n->m_next == nullptr) {
                    m_free(n);
                    m0->m_pkthdr.pktlen = saved;
                    return nullptr;
                }
                return n;
            }
            m_align(n, remain);
        }
    } else if (remain == 0) {
        // The cut falls between two mbufs and needs no allocation. The result is null when nothing
        // follows.
        n = m->m_next;
        m->m_next = nullptr;
        return n;
    } else {
        n = m_get(how, m->m_type);
        if (n == nullptr) return nullptr;
        // Puts the copied bytes at the end of the area, which leaves room to prepend headers.
        if ((m->m_flags & M_EXT) == 0) m_align(n, remain);
    }
    if (m->m_flags & M_EXT) {
        n->m_data = m->m_data + len;
        share_ext(n, m);
    } else {
        memcpy(mtod(n, char*), mtod(m, char*) + len, static_cast<size_t>(remain));
    }
    n->m_len = remain;
    // The front part is shortened last, after all allocations have succeeded, so a failure leaves
    // the data intact.
    m->m_len = len;
    n->m_next = m->m_next;
    m->m_next = nullptr;
    return n;
}

}  // namespace

// Keeps the first len bytes in m and returns the others as a packet of its own, with both lengths
// set when m has a packet header. On failure m is unchanged.
struct mbuf* m_split(struct mbuf* m, int len, int how) { return m_split0(m, len, how, true); }

struct mbuf* m_prepend(struct mbuf* m, int len, int how) {
    struct mbuf* mn = m_get(how, m->m_type);
    if (mn == nullptr) {
        m_freem(m);
        return nullptr;
    }
    // Moved before the size check, since a packet header reduces the room that area_size reports.
    if (m->m_flags & M_PKTHDR) m_move_pkthdr(mn, m);
    mn->m_next = m;
    if (len < 0 || len > area_size(mn)) panic("m_prepend: len %d", len);
    // Places the new bytes near the end, on a four-byte boundary, so that more headers can go in
    // front. With MHLEN at 200 and len 14 the offset is 186 & ~3 = 184.
    if (len < MHLEN) mn->m_data += (MHLEN - len) & ~3;
    mn->m_len = len;
    return mn;
}

// Makes room for len bytes in front and leaves their contents for the caller to fill. It also
// updates the packet length, which m_prepend does not. On failure the chain is freed.
struct mbuf* m_prepend_len(struct mbuf* m, int len, int how) {
    if (M_LEADINGSPACE(m) >= len) {
        m->m_data -= len;
        m->m_len += len;
    } else {
        m = m_prepend(m, len, how);
        if (m == nullptr) return nullptr;
    }
    if (m->m_flags & M_PKTHDR) m->m_pkthdr.pktlen += len;
    return m;
}

// Returns 1 when everything was appended and 0 when mbufs ran out. What did fit stays in the
// chain: if 300 of 500 bytes fit, the packet length grows by 300 and the result is 0.
int m_append(struct mbuf* m0, int len, const void* vp) {
    struct mbuf* m = last_of(m0);
    const char* cp = static_cast<const char*>(vp);
    int remainder = len;
    // Zero for a read-only tail, so nothing is written into shared storage.
    int space = M_TRAILINGSPACE(m);
    if (space > remainder) space = remainder;
    if (space > 0) {
        memcpy(mtod(m, char*) + m->m_len, cp, static_cast<size_t>(space));
        m->m_len += space;
        cp += space;
        remainder -= space;
    }
    while (remainder > 0) {
        struct mbuf* n = m_get(MBUF_NOWAIT, m->m_type);
        if (n == nullptr) break;
        n->m_len = remainder < MLEN ? remainder : MLEN;
        memcpy(mtod(n, char*), cp, static_cast<size_t>(n->m_len));
        cp += n->m_len;
        remainder -= n->m_len;
        m->m_next = n;
        m = n;
    }
    if (m0->m_flags & M_PKTHDR) m0->m_pkthdr.pktlen += len - remainder;
    return remainder == 0;
}

// Links m behind c without copying bytes or changing a packet length. An empty c makes m the
// chain.
struct mbuf* m_add(struct mbuf* c, struct mbuf* m) {
    if (c == nullptr) return m;
    last_of(c)->m_next = m;
    return c;
}

void m_align(struct mbuf* m, int len) {
    const int avail = area_size(m);
    if (len < 0 || len > avail) panic("m_align: len %d, size %d", len, avail);
    // Added to the present m_data, so it must still be at the start of the area. For an area of
    // 100 and len 50, the offset is 50 & ~3 = 48.
    m->m_data += (avail - len) & ~3;
}

// Hands over the header and its tags. to must be empty, since its flags are replaced and m_data is
// reset; from keeps its data as a plain mbuf.
void m_move_pkthdr(struct mbuf* to, struct mbuf* from) {
    if (to->m_flags & M_EXT) panic("m_move_pkthdr: to has external storage");
    to->m_pkthdr = from->m_pkthdr;
    to->m_flags = from->m_flags & M_COPYFLAGS;
    to->m_data = to->m_pktdat;
    from->m_flags &= ~M_PKTHDR;
    // The tags now belong to the new header; leaving the pointer would let both mbufs free them.
    from->m_pkthdr.tags = nullptr;
}

// Rebuilds the packet in as few mbufs as its loop allows. On success m0 is freed and the new
// packet returned; on failure null is returned and m0 is still whole and the caller's.
struct mbuf* m_defrag(struct mbuf* m0, int how) {
    if ((m0->m_flags & M_PKTHDR) == 0) panic("m_defrag: not a packet header");
    struct mbuf* top = m_gethdr(how, MT_DATA);
    if (top == nullptr) return nullptr;
    top->m_pkthdr = m0->m_pkthdr;
    top->m_pkthdr.tags = nullptr;
    top->m_flags = M_PKTHDR | (m0->m_flags & M_COPYFLAGS);
    // The old chain is freed on success: its tags must not be lost.
    if (m0->m_pkthdr.tags != nullptr && m_tag_copy_chain(top, m0) == 0) {
        m_free(top);
        return nullptr;
    }
    // The header's length must not exceed the bytes in the chain, or m_copydata panics. A length
    // of 0 yields a lone empty header.
    const int total = m0->m_pkthdr.pktlen;
    int progress = 0;
    struct mbuf* m = top;
    while (progress < total) {
        int length = total - progress;
        if (length > MHLEN) {
            // how applies to the first mbuf only; clusters and further mbufs are requested without
            // sleeping.
            m_clget(m, MBUF_NOWAIT);
            if ((m->m_flags & M_EXT) == 0) goto nospace;
        }
        if (length > M_TRAILINGSPACE(m)) length = M_TRAILINGSPACE(m);
        m_copydata(m0, progress, length, mtod(m, char*));
        m->m_len = length;
        progress += length;
        if (progress < total) {
            struct mbuf* n = m_get(MBUF_NOWAIT, MT_DATA);
            if (n == nullptr) goto nospace;
            m->m_next = n;
            m = n;
        }
    }
    m_freem(m0);
    return top;
nospace:
    m_freem(top);
    return nullptr;
}

// ---- Inspection and driver interfaces.

int m_apply(struct mbuf* m, int off, int len, int (*f)(void*, void*, unsigned int), void* arg) {
    if (off < 0 || len < 0) panic("m_apply: off %d, len %d", off, len);
    while (off > 0) {
        if (m == nullptr) panic("m_apply: chain ends at offset %d", off);
        if (off < m->m_len) break;
        off -= m->m_len;
        m = m->m_next;
    }
    while (len > 0) {
        if (m == nullptr) panic("m_apply: chain ends with %d bytes left", len);
        int count = m->m_len - off;
        if (count > len) count = len;
        // The first nonzero result ends the walk and is passed on. An empty mbuf inside the range
        // leads to a call with a count of 0, which f must accept.
        const int rval = f(arg, mtod(m, char*) + off, static_cast<unsigned int>(count));
        if (rval != 0) return rval;
        len -= count;
        off = 0;
        m = m->m_next;
    }
    return 0;
}

// Finds the mbuf that holds byte loc. With lengths 100 and 50, loc 120 gives the second mbuf and
// offset 20. Loc 150, the very end, gives the second and offset 50, and 151 gives null. *off is
// set only when an mbuf is returned.
struct mbuf* m_getptr(struct mbuf* m, int loc, int* off) {
    if (loc < 0) return nullptr;
    while (m != nullptr) {
        if (m->m_len > loc) {
            *off = loc;
            return m;
        }
        loc -= m->m_len;
        if (m->m_next == nullptr) {
            if (loc != 0) return nullptr;
            *off = m->m_len;
            return m;
        }
        m = m->m_next;
    }
    return nullptr;
}

struct mbuf* m_devget(char* buf, int totlen, int off0, struct ifnet* ifp,
                      void (*copy)(const void* from, void* to, size_t len)) {
    char* const epkt = buf + totlen;
    char* cp = buf;
    if (off0 != 0) {
        // Trailer encapsulation: the packet starts after the trailer's
        // 4-byte header and wraps to the buffer's start.
        if (off0 < 0 || off0 > totlen - 4) return nullptr;
        // With totlen 100 and off0 60, copying starts at byte 64 with 96 to go: 36 up to the end
        // of the buffer, then 60 from its start.
        cp += off0 + 4;
        totlen -= 4;
    }
    if (totlen <= 0) return nullptr;
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    m->m_pkthdr.rcvif = ifp;
    m->m_pkthdr.pktlen = totlen;
    // Until the data is copied, m_len holds the room in the mbuf; the loop then replaces it with
    // the real length.
    m->m_len = MHLEN;
    struct mbuf* top = nullptr;
    struct mbuf** mp = &top;
    while (totlen > 0) {
        if (top != nullptr) {
            m = m_get(MBUF_NOWAIT, MT_DATA);
            if (m == nullptr) {
                m_freem(top);
                return nullptr;
            }
            m->m_len = MLEN;
        }
        // Wraps to the buffer's start when the trailer form began in the middle.
        if (cp == epkt) cp = buf;
        int len = static_cast<int>(epkt - cp);
        if (len > totlen) len = totlen;
        if (len >= MINCLSIZE) {
            m_clget(m, MBUF_NOWAIT);
            if ((m->m_flags & M_EXT) == 0) {
                // The new mbuf is not linked into top yet, so it has to be freed on its own.
                m_free(m);
                m_freem(top);
                return nullptr;
            }
            if (len > MCLBYTES) len = MCLBYTES;
            m->m_len = len;
        } else if (len < m->m_len) {
            // Leaves room for a link header in the first mbuf when the data still fits behind it,
            // so a later prepend needs no new mbuf.
            if (top == nullptr && len + max_linkhdr <= m->m_len) m->m_data += max_linkhdr;
            m->m_len = len;
        } else {
            // More data than room: the mbuf is filled, and the next round takes the rest.
            len = m->m_len;
        }
        if (copy != nullptr)
            copy(cp, mtod(m, char*), static_cast<size_t>(len));
        else
            memcpy(mtod(m, char*), cp, static_cast<size_t>(len));
        cp += len;
        *mp = m;
        mp = &m->m_next;
        totlen -= len;
    }
    return top;
}

namespace {

// Ties one bit to its printed name. A set bit without an entry shows up only in the hexadecimal
// value.
struct flagname {
    uint32_t bit;
    const char* name;
};
constexpr flagname kFlagNames[] = {
    {M_EXT, "EXT"},           {M_PKTHDR, "PKTHDR"},       {M_EOR, "EOR"},           {M_PROTO1, "PROTO1"},
    {M_AUTHIPHDR, "AUTHIPHDR"}, {M_DECRYPTED, "DECRYPTED"}, {M_LOOP, "LOOP"},         {M_AUTHIPDGM, "AUTHIPDGM"},
    {M_BCAST, "BCAST"},       {M_MCAST, "MCAST"},         {M_CANFASTFWD, "CANFASTFWD"}, {M_ANYCAST6, "ANYCAST6"},
    {M_LINK0, "LINK0"},       {M_LINK1, "LINK1"},         {M_LINK2, "LINK2"},       {M_LINK3, "LINK3"},
    {M_LINK4, "LINK4"},       {M_LINK5, "LINK5"},         {M_LINK6, "LINK6"},       {M_LINK7, "LINK7"},
    {M_EXT_CLUSTER, "EXT_CLUSTER"}, {M_EXT_PAGES, "EXT_PAGES"}, {M_EXT_ROMAP, "EXT_ROMAP"}, {M_EXT_RW, "EXT_RW"},
};
constexpr flagname kCsumNames[] = {
    {M_CSUM_TCPv4, "TCPv4"}, {M_CSUM_UDPv4, "UDPv4"},     {M_CSUM_TCP_UDP_BAD, "TCP_UDP_BAD"},
    {M_CSUM_DATA, "DATA"},   {M_CSUM_TCPv6, "TCPv6"},     {M_CSUM_UDPv6, "UDPv6"},
    {M_CSUM_IPv4, "IPv4"},   {M_CSUM_IPv4_BAD, "IPv4_BAD"}, {M_CSUM_TSOv4, "TSOv4"},
    {M_CSUM_TSOv6, "TSOv6"}, {M_CSUM_NO_PSEUDOHDR, "NO_PSEUDOHDR"},
};

// "<hex><NAME,NAME>" (names of the set bits the table knows), with "0x"
// in front when prefix is set.
template <size_t N>
void bits_text(char* buf, size_t size, uint32_t v, const flagname (&names)[N], bool prefix) {
    // snprintf returns the length it wanted to write, so at can pass size when the text is cut
    // short. Each later use tests this first, or size - at would wrap to a huge number.
    size_t at = static_cast<size_t>(kern::snprintf(buf, size, prefix ? "0x%x" : "%x", static_cast<unsigned>(v)));
    char sep = '<';
    for (const flagname& f : names) {
        if ((v & f.bit) == 0 || at >= size) continue;
        at += static_cast<size_t>(kern::snprintf(buf + at, size - at, "%c%s", sep, f.name));
        sep = ',';
    }
    // sep has become a comma only if a name was printed, so a value without known bits gets no
    // brackets.
    if (sep == ',' && at < size) (void)kern::snprintf(buf + at, size - at, ">");
}

}  // namespace

// Prints one mbuf, or the whole chain when modif contains 'c'. Both a null m and a null modif are
// accepted.
void m_print(const struct mbuf* m, const char* modif, void (*pr)(const char*, ...)) {
    bool chain = false;
    for (const char* c = modif; c != nullptr && *c != '\0'; ++c)
        if (*c == 'c') chain = true;
    for (; m != nullptr; m = chain ? m->m_next : nullptr) {
        char text[256];
        bits_text(text, sizeof text, m->m_flags, kFlagNames, true);
        pr("MBUF %p\n", m);
        pr("  data=%p, len=%d, type=%d, flags=%s\n", m->m_data, m->m_len, m->m_type, text);
        pr("  owner=%p, next=%p, nextpkt=%p\n", m->m_owner, m->m_next, m->m_nextpkt);
        pr("  leadingspace=%u, trailingspace=%u, readonly=%u\n", static_cast<unsigned>(M_LEADINGSPACE(m)),
           static_cast<unsigned>(M_TRAILINGSPACE(m)), static_cast<unsigned>(M_READONLY(m)));
        if (m->m_flags & M_PKTHDR) {
            bits_text(text, sizeof text, m->m_pkthdr.csum_flags, kCsumNames, false);
            pr("  pktlen=%d, rcvif=%p, csum_flags=0x%s, csum_data=0x%x, segsz=%u\n", m->m_pkthdr.pktlen,
               m->m_pkthdr.rcvif, text, static_cast<unsigned>(m->m_pkthdr.csum_data),
               static_cast<unsigned>(m->m_pkthdr.segsz));
        }
        if (m->m_flags & M_EXT) {
            // Sharers print the owner's descriptor, so the reference count shown is that of the
            // storage.
            const struct m_ext* e = m_ext_of(m);
            pr("  ext_refcnt=%u, ext_buf=%p, ext_size=%zd, ext_free=%p, ext_arg=%p\n", static_cast<unsigned>(e->ext_refcnt), e->ext_buf,
               e->ext_size, reinterpret_cast<void*>(e->ext_free), e->ext_arg);
            if (m->m_flags & M_EXT_PAGES) {
                const uintptr_t first = reinterpret_cast<uintptr_t>(e->ext_buf) & ~uintptr_t{PAGE_MASK};
                const uintptr_t end = reinterpret_cast<uintptr_t>(e->ext_buf) + e->ext_size;
                // Counts the pages the buffer touches, not just its size. With 4096-byte pages,
                // 0x1000 bytes starting 0x100 into a page give (0x1100 + 0xfff) / 0x1000 = 2.
                size_t npages = (end - first + PAGE_MASK) / PAGE_SIZE;
                if (npages > M_EXT_NPAGES) npages = M_EXT_NPAGES;
                pr("  pages:");
                for (size_t i = 0; i < npages; ++i) pr(" %p", static_cast<void*>(e->ext_pgs[i]));
                pr("\n");
            }
        }
    }
}

// Hands buf to m, which must have no external storage yet. buf must be memory that kern_free
// accepts, because m_ext_free releases it that way with the last reference. Without the cluster
// flag, free_one leaves this storage to m_ext_free.
void m_attach_malloc(struct mbuf* m, void* buf, size_t size) {
    struct m_ext* ext = &m->m_ext_storage;
    ext->ext_ref = m;
    ext->ext_refcnt = 1;
    ext->ext_flags = 0;
    ext->ext_buf = static_cast<char*>(buf);
    ext->ext_free = nullptr;  // ext_free NULL: kern_free
    ext->ext_arg = nullptr;
    ext->ext_size = size;
    m->m_data = static_cast<char*>(buf);
    m->m_flags |= M_EXT | M_EXT_RW;
}
