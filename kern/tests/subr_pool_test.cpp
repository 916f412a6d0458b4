// Pools and pool caches: geometry, hand-out order, limits, water marks,
// reclaim, the kern.pool records and the pool cache's group layer.

#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>

#include "kern/tests/ktest_thread.h"
#include "lib/libkern/libkern.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/pool.h"
#include "sys/timetc.h"


namespace {

constexpr bool LP64 = sizeof(void*) == 8;

using lwp_fixture = ktest_fresh_thread;

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Index of pp's header pool in phpool, -1 without one.
int phpool_index(const struct pool* pp) {
    for (int i = 0; i < PHPOOL_COUNT; i++)
        if (pp->pr_phpool == &phpool[i]) return i;
    return -1;
}

}  // namespace

KTEST(pool, geometry_of_small_large_and_untouched_items) {
    lwp_fixture fx;
    struct {
        const char* what;
        size_t size;
        unsigned align, ioff;
        int flags;
        unsigned want_size;
        unsigned ipp32, ipp64;  // items per page on the target / the host
        bool inpage;
        int phpool;
    } cases[] = {
        // The two free-list words need 8 bytes here, 16 on the host.
        {"4 raised to 8", 4, 0, 0, 0, LP64 ? 16u : 8u, 508, 252, true, -1},
        {"4 untouched", 4, 4, 0, PR_NOTOUCH, 4, 1024, 1024, false, 5},
        {"1 untouched: biggest bitmap", 1, 1, 0, PR_NOTOUCH, 1, 4096, 4096, false, 7},
        {"page-sized", 4096, 0, 0, 0, 4096, 1, 1, false, 0},
        {"1024: header would cost an item", 1024, 0, 0, 0, 1024, 4, 4, false, 0},
        {"300 rounded, header free", 300, 0, 0, 0, 304, 13, 13, true, -1},
        {"2000, header free", 2000, 0, 0, 0, 2000, 2, 2, true, -1},
        {"aligned 64 with offset 16", 64, 64, 16, 0, 64, 62, 62, true, -1},
        {"unaligned pages", 100, 0, 0, PR_UNALIGNED, 104, 39, 39, false, 0},
        {"header forced in page", 1024, 0, 0, PR_HDRINPAGE, 1024, 3, 3, true, -1},
    };
    for (auto& c : cases) {
        struct pool p;
        pool_init(&p, c.size, c.align, c.ioff, c.flags, c.what, nullptr, SPL_NONE);
        KT_EXPECT_EQ(p.pr_size, c.want_size);
        KT_EXPECT_EQ(p.pr_itemsperpage, LP64 ? c.ipp64 : c.ipp32);
        KT_EXPECT_EQ((p.pr_roflags & PR_HDRINPAGE) != 0, c.inpage);
        KT_EXPECT_EQ(p.pr_phoffset, c.inpage ? 4096u - POOL_INPAGE_HDRSIZE : 0u);
        KT_EXPECT_EQ(phpool_index(&p), c.phpool);
        // Every item of a full page lies inside the page and clear of an
        // in-page header, and items do not overlap.
        static void* items[4096];
        unsigned n = p.pr_itemsperpage;
        for (unsigned i = 0; i < n; i++) items[i] = pool_get(&p, PR_NONBLOCK);
        KT_EXPECT_EQ(p.pr_npages, 1u);
        uintptr_t page = addr(items[0]) & ~uintptr_t{4095};
        uintptr_t end = page + (c.inpage ? 4096 - POOL_INPAGE_HDRSIZE : 4096);
        for (unsigned i = 0; i < n; i++) {
            KT_EXPECT_GE(addr(items[i]), page);
            KT_EXPECT_LE(addr(items[i]) + p.pr_size, end);
            KT_EXPECT_EQ((addr(items[i]) + c.ioff) % (c.align ? c.align : 8), 0u);
            // Free lists hand out downwards, bitmaps from the lowest bit.
            if (i > 0 && (c.flags & PR_NOTOUCH)) {
                KT_EXPECT_EQ(addr(items[i]) - addr(items[i - 1]), uintptr_t{p.pr_size});
            } else if (i > 0) {
                KT_EXPECT_EQ(addr(items[i - 1]) - addr(items[i]), uintptr_t{p.pr_size});
            }
        }
        for (unsigned i = 0; i < n; i++) pool_put(&p, items[i]);
        KT_EXPECT_EQ(pool_chk(&p, nullptr), 0);
        pool_destroy(&p);
    }
}

KTEST(pool, hands_out_highest_address_first_and_reuses_last_freed) {
    lwp_fixture fx;
    struct pool p;
    pool_init(&p, 64, 0, 0, 0, "order", nullptr, SPL_NONE);
    void* a = pool_get(&p, PR_NONBLOCK);
    void* b = pool_get(&p, PR_NONBLOCK);
    void* c = pool_get(&p, PR_NONBLOCK);
    uintptr_t page = addr(a) & ~uintptr_t{4095};
    // The first item is the page's last one; then downwards.
    KT_EXPECT_EQ(addr(a), page + (p.pr_itemsperpage - 1) * 64u);
    KT_EXPECT_EQ(addr(b), addr(a) - 64);
    KT_EXPECT_EQ(addr(c), addr(b) - 64);
    pool_put(&p, b);
    KT_EXPECT_EQ(pool_get(&p, PR_NONBLOCK), b);
    pool_put(&p, a);
    pool_put(&p, b);
    pool_put(&p, c);
    KT_EXPECT_EQ(p.pr_nout, 0u);
    KT_EXPECT_EQ(p.pr_nget, 4u);
    KT_EXPECT_EQ(p.pr_nput, 4u);
    pool_destroy(&p);
}

KTEST(pool, colours_stagger_successive_pages) {
    lwp_fixture fx;
    struct pool p;
    pool_init(&p, 2000, 0, 0, 0, "colour", nullptr, SPL_NONE);
    // Spare bytes per page: 64 on the target, 32 beside the host's header.
    const unsigned maxcolor = LP64 ? 32 : 64;
    void* items[24];
    for (int i = 0; i < 24; i++) items[i] = pool_get(&p, PR_NONBLOCK);
    for (int pg = 0; pg < 12; pg++) {
        unsigned colour = (pg * 8u) % (maxcolor + 8);
        // Both items of a page, highest first.
        KT_EXPECT_EQ(addr(items[2 * pg]) & 4095, colour + 2000u);
        KT_EXPECT_EQ(addr(items[2 * pg + 1]) & 4095, colour + 0u);
    }
    for (auto* it : items) pool_put(&p, it);
    pool_destroy(&p);
}

KTEST(pool, hard_limit_fails_without_sleep_and_counts) {
    lwp_fixture fx;
    struct {
        int flags;
    } cases[] = {{PR_NONBLOCK}, {PR_SLEEPOK | PR_HARDFAIL}, {PR_NONBLOCK | PR_HARDFAIL}};
    struct pool p;
    pool_init(&p, 32, 0, 0, 0, "limit", nullptr, SPL_NONE);
    pool_sethardlimit(&p, 3, nullptr, 0);
    void* it[3];
    for (auto& i : it) {
        i = pool_get(&p, PR_NONBLOCK);
        KT_ASSERT_NE(i, (void*)nullptr);
    }
    uint32_t nfail = 0;
    for (auto& c : cases) {
        KT_EXPECT_EQ(pool_get(&p, c.flags), (void*)nullptr);
        KT_EXPECT_EQ(p.pr_nfail, ++nfail);
        KT_EXPECT_EQ(p.pr_nout, 3u);
    }
    // Below the limit again, the next get succeeds.
    pool_put(&p, it[0]);
    it[0] = pool_get(&p, PR_NONBLOCK);
    KT_EXPECT_NE(it[0], (void*)nullptr);
    KT_EXPECT_EQ(p.pr_nfail, nfail);
    for (auto* i : it) pool_put(&p, i);
    pool_destroy(&p);
}

namespace {
int drain_calls;
struct pool* drain_pool;
void* drain_item;
void give_back(void* arg, int flags) {
    drain_calls++;
    if (drain_item) {
        pool_put(drain_pool, drain_item);
        drain_item = nullptr;
    }
}
}  // namespace

KTEST(pool, drain_hook_runs_at_the_hard_limit) {
    lwp_fixture fx;
    struct pool p;
    pool_init(&p, 32, 0, 0, 0, "hook", nullptr, SPL_NONE);
    pool_sethardlimit(&p, 1, nullptr, 0);
    drain_calls = 0;
    drain_pool = &p;
    pool_set_drain_hook(&p, give_back, nullptr);
    drain_item = pool_get(&p, PR_NONBLOCK);
    // The hook frees the one item out, so the get at the limit succeeds.
    void* again = pool_get(&p, PR_NONBLOCK);
    KT_EXPECT_NE(again, (void*)nullptr);
    KT_EXPECT_EQ(drain_calls, 1);
    // Now nothing is given back: the hook runs and the get fails.
    KT_EXPECT_EQ(pool_get(&p, PR_NONBLOCK), (void*)nullptr);
    KT_EXPECT_EQ(drain_calls, 2);
    KT_EXPECT_EQ(p.pr_nfail, 1u);
    pool_put(&p, again);
    pool_destroy(&p);
}

KTEST(pool, sethiwat_zero_releases_pages_as_they_empty) {
    lwp_fixture fx;
    struct pool p;
    pool_init(&p, 1024, 0, 0, 0, "hiwat", nullptr, SPL_NONE);  // 4 per page
    void* it[12];
    for (auto& i : it) i = pool_get(&p, PR_NONBLOCK);
    KT_EXPECT_EQ(p.pr_npages, 3u);
    // Unlimited by default: empty pages stay.
    for (int i = 0; i < 4; i++) pool_put(&p, it[i]);
    KT_EXPECT_EQ(p.pr_npages, 3u);
    KT_EXPECT_EQ(p.pr_nidle, 1u);
    pool_sethiwat(&p, 0);
    for (int i = 4; i < 8; i++) pool_put(&p, it[i]);
    KT_EXPECT_EQ(p.pr_npages, 2u);  // the page that emptied now went at once
    KT_EXPECT_EQ(p.pr_npagefree, 1u);
    KT_EXPECT_EQ(p.pr_nidle, 1u);
    for (int i = 8; i < 12; i++) pool_put(&p, it[i]);
    KT_EXPECT_EQ(p.pr_npages, 1u);
    KT_EXPECT_EQ(p.pr_nitems, 4u);
    KT_EXPECT_EQ(pool_chk(&p, nullptr), 0);
    // A low-water mark keeps its pages even at a high-water mark of 0.
    pool_setlowat(&p, 8);
    KT_EXPECT_EQ(p.pr_npages, 2u);
    pool_destroy(&p);
}

KTEST(pool, reclaim_spares_young_pages_and_the_low_water_mark) {
    lwp_fixture fx;
    struct pool p;
    pool_init(&p, 1024, 0, 0, 0, "reclaim", nullptr, SPL_NONE);
    time_uptime = 1000;
    void* it[16];
    for (auto& i : it) i = pool_get(&p, PR_NONBLOCK);
    KT_EXPECT_EQ(p.pr_npages, 4u);
    for (int i = 0; i < 8; i++) pool_put(&p, it[i]);  // two pages empty at 1000
    time_uptime = 1005;
    for (int i = 8; i < 12; i++) pool_put(&p, it[i]);  // a third at 1005
    time_uptime = 1009;
    KT_EXPECT_EQ(pool_reclaim(&p), 0);
    KT_EXPECT_EQ(p.pr_npages, 4u);
    time_uptime = 1010;  // the first two are 10 s old, the third 5 s
    KT_EXPECT_EQ(pool_reclaim(&p), 1);
    KT_EXPECT_EQ(p.pr_npages, 2u);
    KT_EXPECT_EQ(p.pr_nidle, 1u);
    // The low-water mark of 4 free items keeps the last empty page.
    pool_setlowat(&p, 4);
    time_uptime = 2000;
    KT_EXPECT_EQ(pool_reclaim(&p), 0);
    KT_EXPECT_EQ(p.pr_npages, 2u);
    pool_setlowat(&p, 0);
    KT_EXPECT_EQ(pool_reclaim(&p), 1);
    KT_EXPECT_EQ(p.pr_npages, 1u);
    for (int i = 12; i < 16; i++) pool_put(&p, it[i]);
    KT_EXPECT_EQ(pool_chk(&p, "reclaim"), 0);
    pool_destroy(&p);
    time_uptime = 0;
}

KTEST(pool, prime_keeps_pages) {
    lwp_fixture fx;
    struct pool p;
    pool_init(&p, 1024, 0, 0, 0, "prime", nullptr, SPL_NONE);
    KT_EXPECT_EQ(pool_prime(&p, 9), 0);  // 3 pages of 4 items
    KT_EXPECT_EQ(p.pr_npages, 3u);
    KT_EXPECT_EQ(p.pr_minpages, 3u);
    KT_EXPECT_EQ(p.pr_nitems, 12u);
    time_uptime = 5000;
    KT_EXPECT_EQ(pool_reclaim(&p), 0);
    KT_EXPECT_EQ(p.pr_npages, 3u);
    pool_destroy(&p);
    time_uptime = 0;
}

namespace {
int mem_copyout(const void* k, void* u, size_t len) {
    memcpy(u, k, len);
    return 0;
}
int fail_after;
int failing_copyout(const void* k, void* u, size_t len) {
    if (fail_after-- <= 0) return 14;  // EFAULT
    memcpy(u, k, len);
    return 0;
}
uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}
}  // namespace

KTEST(pool, sysctl_records) {
    lwp_fixture fx;
    struct pool p;
    pool_init(&p, 100, 0, 0, 0, "sysctl-record-pool-long-name", nullptr, SPL_NONE);
    void* a = pool_get(&p, PR_NONBLOCK);
    void* b = pool_get(&p, PR_NONBLOCK);
    pool_put(&p, a);

    size_t len = 0;
    KT_ASSERT_EQ(pool_sysctl_records(nullptr, &len, mem_copyout), 0);
    KT_ASSERT_EQ(len % 224, 0u);
    size_t npools = len / 224;
    KT_ASSERT_GE(npools, 1u);
    static uint8_t buf[224 * 128];  // every pool of a booted VM system, with room
    KT_ASSERT_LE(len, sizeof buf);

    // Room for all but a byte: one record less.
    size_t short_len = len - 1;
    KT_EXPECT_EQ(pool_sysctl_records(buf, &short_len, mem_copyout), 0);
    KT_EXPECT_EQ(short_len, len - 224);
    size_t tiny = 223;
    KT_EXPECT_EQ(pool_sysctl_records(buf, &tiny, mem_copyout), 0);
    KT_EXPECT_EQ(tiny, 0u);
    // A copy error stops the walk, with the bytes written so far.
    if (npools >= 2) {
        size_t l = len;
        fail_after = 1;
        KT_EXPECT_EQ(pool_sysctl_records(buf, &l, failing_copyout), 14);
        KT_EXPECT_EQ(l, 224u);
    }

    size_t full = len;
    KT_ASSERT_EQ(pool_sysctl_records(buf, &full, mem_copyout), 0);
    KT_EXPECT_EQ(full, len);
    const uint8_t* rec = nullptr;
    for (size_t i = 0; i < npools; i++)
        if (memcmp(buf + 224 * i, "sysctl-record-p", 16) == 0) rec = buf + 224 * i;
    KT_ASSERT_NE(rec, (const uint8_t*)nullptr);  // name cut to 15 plus NUL
    KT_EXPECT_EQ(le64(rec + 16), uint64_t{p.pr_roflags});
    KT_EXPECT_EQ(le64(rec + 24), 104u);
    KT_EXPECT_EQ(le64(rec + 32), 4096u);
    KT_EXPECT_EQ(le64(rec + 40), uint64_t{p.pr_itemsperpage});
    KT_EXPECT_EQ(le64(rec + 48), uint64_t{p.pr_itemsperpage} - 1);
    KT_EXPECT_EQ(le64(rec + 56), 1u);
    KT_EXPECT_EQ(le64(rec + 64), 0xffffffffu);
    KT_EXPECT_EQ(le64(rec + 72), 1u);
    KT_EXPECT_EQ(le64(rec + 88), 0xffffffffu);
    KT_EXPECT_EQ(le64(rec + 96), 2u);
    KT_EXPECT_EQ(le64(rec + 112), 1u);
    KT_EXPECT_EQ(le64(rec + 120), 1u);
    KT_EXPECT_EQ(le64(rec + 136), 1u);
    for (int off = 152; off < 224; off += 8) KT_EXPECT_EQ(le64(rec + off), 0u);
    pool_put(&p, b);
    pool_destroy(&p);
}

KTEST(pool, drain_visits_pools_with_pages_and_ends) {
    lwp_fixture fx;
    struct pool p;
    pool_init(&p, 64, 0, 0, 0, "drainme", nullptr, SPL_NONE);
    void* it = pool_get(&p, PR_NONBLOCK);
    pool_put(&p, it);
    // Round robin over the pools that hold pages: ours comes up within
    // one lap, and no pass ever picks a pool without pages.
    size_t len = 0;
    KT_ASSERT_EQ(pool_sysctl_records(nullptr, &len, mem_copyout), 0);
    bool seen = false;
    for (size_t i = 0; i <= len / 224 && !seen; i++) {
        struct pool* pp = nullptr;
        (void)pool_drain(&pp);
        if (pp == nullptr) break;
        seen = pp == &p;
    }
    KT_EXPECT_TRUE(seen);
    pool_destroy(&p);
}

// ---------------------------------------------------------------------------
// Pool caches.

namespace {
int ctor_calls, dtor_calls, ctor_error;
int count_ctor(void* arg, void* obj, int flags) {
    ctor_calls++;
    return ctor_error;
}
void count_dtor(void* arg, void* obj) { dtor_calls++; }
void reset_counts() { ctor_calls = dtor_calls = ctor_error = 0; }
}  // namespace

KTEST(pool_cache, first_get_misses_twice_and_first_put_installs_a_group) {
    lwp_fixture fx;
    reset_counts();
    pool_cache_t pc = pool_cache_init(48, 0, 0, 0, "pctest", nullptr, SPL_NONE, count_ctor, count_dtor, nullptr);
    KT_ASSERT_NE(pc, (pool_cache_t) nullptr);
    struct pool_cache_cpu* cc = pc->pc_cpus[curcpu()->ci_index];
    KT_ASSERT_NE(cc, (struct pool_cache_cpu*)nullptr);

    void* o = pool_cache_get(pc, PR_NONBLOCK);
    KT_ASSERT_NE(o, (void*)nullptr);
    KT_EXPECT_EQ(cc->cc_misses, 1u);
    KT_EXPECT_EQ(pc->pc_misses, 1u);
    KT_EXPECT_EQ(ctor_calls, 1);
    KT_EXPECT_EQ(pc->pc_pool.pr_nout, 1u);

    pool_cache_put(pc, o);
    KT_EXPECT_EQ(cc->cc_misses, 2u);
    KT_EXPECT_EQ(cc->cc_hits, 1u);
    KT_EXPECT_EQ(pc->pc_hits, 1u);
    KT_EXPECT_EQ(cc->cc_current->pcg_avail, 1u);
    KT_EXPECT_EQ(cc->cc_current->pcg_size, 14u);
    KT_EXPECT_EQ(cc->cc_previous->pcg_size, 0u);  // still the dummy
    KT_EXPECT_EQ(dtor_calls, 0);
    KT_EXPECT_EQ(pc->pc_pool.pr_nout, 1u);  // cached objects count as out

    // The next get is a CPU-layer hit with the same object, no constructor.
    KT_EXPECT_EQ(pool_cache_get(pc, PR_NONBLOCK), o);
    KT_EXPECT_EQ(cc->cc_hits, 2u);
    KT_EXPECT_EQ(ctor_calls, 1);
    pool_cache_put(pc, o);
    pool_cache_destroy(pc);
    KT_EXPECT_EQ(dtor_calls, 1);
}

KTEST(pool_cache, groups_fill_and_go_to_the_depot) {
    lwp_fixture fx;
    struct {
        int flags;
        unsigned cap;
    } cases[] = {{0, 14}, {PR_BIGGROUPS, 62}};
    for (auto& c : cases) {
        reset_counts();
        pool_cache_t pc = pool_cache_init(32, 0, 0, c.flags, "pcfill", nullptr, SPL_NONE, count_ctor, count_dtor,
                                          nullptr);
        struct pool_cache_cpu* cc = pc->pc_cpus[curcpu()->ci_index];
        static void* objs[3 * 62 + 1];
        unsigned n = 2 * c.cap + 1;
        for (unsigned i = 0; i < n; i++) objs[i] = pool_cache_get(pc, PR_NONBLOCK);
        // cap + 1 puts: one full group and one partly filled.
        for (unsigned i = 0; i <= c.cap; i++) pool_cache_put(pc, objs[i]);
        KT_EXPECT_EQ(cc->cc_current->pcg_avail, 1u);
        KT_EXPECT_EQ(cc->cc_previous->pcg_avail, c.cap);
        KT_EXPECT_EQ(cc->cc_current->pcg_size, c.cap);
        KT_EXPECT_EQ(pc->pc_nfull, 0u);
        // Filling the rest pushes the first full group to the depot.
        for (unsigned i = c.cap + 1; i < n; i++) pool_cache_put(pc, objs[i]);
        KT_EXPECT_EQ(pc->pc_nfull, 1u);
        KT_EXPECT_EQ(cc->cc_current->pcg_avail, 1u);
        KT_EXPECT_EQ(dtor_calls, 0);
        // Last in, first out.
        KT_EXPECT_EQ(pool_cache_get(pc, PR_NONBLOCK), objs[n - 1]);
        pool_cache_put(pc, objs[n - 1]);

        // Invalidation destructs everything and leaves dummies behind.
        pool_cache_invalidate(pc);
        KT_EXPECT_EQ(dtor_calls, static_cast<int>(n));
        KT_EXPECT_EQ(cc->cc_current->pcg_size, 0u);
        KT_EXPECT_EQ(cc->cc_previous->pcg_size, 0u);
        KT_EXPECT_EQ(pc->pc_nfull + pc->pc_nempty + pc->pc_npart, 0u);
        KT_EXPECT_EQ(pc->pc_pool.pr_nout, 0u);
        int before = ctor_calls;
        void* o = pool_cache_get(pc, PR_NONBLOCK);
        KT_EXPECT_EQ(ctor_calls, before + 1);
        pool_cache_put(pc, o);
        pool_cache_destroy(pc);
    }
}

KTEST(pool_cache, disabled_groups_and_failing_constructor) {
    lwp_fixture fx;
    reset_counts();
    pool_cache_t pc = pool_cache_init(40, 0, 0, 0, "pcdis", nullptr, SPL_NONE, count_ctor, count_dtor, nullptr);
    void* o[3];
    for (auto& x : o) x = pool_cache_get(pc, PR_NONBLOCK);
    pool_cache_disable = 1;
    for (auto* x : o) pool_cache_put(pc, x);
    pool_cache_disable = 0;
    KT_EXPECT_EQ(dtor_calls, 3);
    KT_EXPECT_EQ(pc->pc_pool.pr_nout, 0u);

    ctor_error = 5;
    KT_EXPECT_EQ(pool_cache_get(pc, PR_NONBLOCK), (void*)nullptr);
    KT_EXPECT_EQ(pc->pc_pool.pr_nout, 0u);
    ctor_error = 0;
    pool_cache_destroy(pc);
}

KTEST(pool_cache, physical_address_travels_with_the_object) {
    lwp_fixture fx;
    pool_cache_t pc = pool_cache_init(64, 0, 0, 0, "pcpa", nullptr, SPL_NONE, nullptr, nullptr, nullptr);
    paddr_t pa = 1;
    void* o = pool_cache_get_paddr(pc, PR_NONBLOCK, &pa);
    KT_ASSERT_NE(o, (void*)nullptr);
    pool_cache_put_paddr(pc, o, 0x123000);
    KT_EXPECT_EQ(pool_cache_get_paddr(pc, PR_NONBLOCK, &pa), o);
    KT_EXPECT_EQ(pa, paddr_t{0x123000});
    pool_cache_put(pc, o);
    pool_cache_destroy(pc);
}

KTEST(pool_cache, sysctl_record_shows_the_cache) {
    lwp_fixture fx;
    pool_cache_t pc = pool_cache_init(64, 0, 0, PR_BIGGROUPS, "pcstat", nullptr, SPL_NONE, nullptr, nullptr,
                                      nullptr);
    void* o = pool_cache_get(pc, PR_NONBLOCK);
    pool_cache_put(pc, o);
    size_t len = 0;
    KT_ASSERT_EQ(pool_sysctl_records(nullptr, &len, mem_copyout), 0);
    static uint8_t buf[224 * 128];  // every pool of a booted VM system, with room
    KT_ASSERT_LE(len, sizeof buf);
    KT_ASSERT_EQ(pool_sysctl_records(buf, &len, mem_copyout), 0);
    const uint8_t* rec = nullptr;
    for (size_t i = 0; i < len / 224; i++)
        if (strcmp(reinterpret_cast<const char*>(buf + 224 * i), "pcstat") == 0) rec = buf + 224 * i;
    KT_ASSERT_NE(rec, (const uint8_t*)nullptr);
    KT_EXPECT_EQ(le64(rec + 152), 62u);
    KT_EXPECT_EQ(le64(rec + 192), 1u);  // depot miss (get)
    KT_EXPECT_EQ(le64(rec + 200), 1u);  // depot hit (put got a group)
    KT_EXPECT_EQ(le64(rec + 208), 2u);  // CPU misses
    KT_EXPECT_EQ(le64(rec + 216), 1u);  // CPU hit
    pool_cache_destroy(pc);
}

KTEST_TARGET(pool, layout) {
    lwp_fixture fx;
    struct pool big;  // an off-page pool sets up the header pools
    pool_init(&big, 4096, 0, 0, 0, "layout", nullptr, SPL_NONE);
    pool_destroy(&big);
    KT_EXPECT_EQ(sizeof(struct pool_page_header), 32u);
    KT_EXPECT_EQ(offsetof(struct pool_page_header, ph_bitmap), 28u);
    KT_EXPECT_EQ(phpool[0].pr_size, 32u);
    KT_EXPECT_EQ(phpool[7].pr_size, 544u);  // 28 + 4 * 128, rounded to 8
    KT_EXPECT_EQ(offsetof(struct pcg, pcg_objects) + 14 * sizeof(((struct pcg*)nullptr)->pcg_objects[0]), 124u);
    KT_EXPECT_EQ(offsetof(struct pcg, pcg_objects) + 62 * sizeof(((struct pcg*)nullptr)->pcg_objects[0]), 508u);
    KT_EXPECT_EQ(offsetof(struct pool_cache, pc_cpu0) % COHERENCY_UNIT, 0u);
    KT_EXPECT_EQ(offsetof(struct pool_cache, pc_cpus) % COHERENCY_UNIT, 0u);
}
