// The Coda name cache on the host: names up to 15 bytes, credentials
// compared by identity, LRU eviction with its references released, the
// zaps and purges, the flush, bounded resizes and the bucket statistics.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "coda/cnode.h"
#include "coda/coda_namecache.h"
#include "coda/coda_psdev.h"
#include "coda/tests/coda_host_env.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/vnode.h"

namespace {

using coda_test::node;

struct CodaNameCache : ::testing::Test {
    coda_test::Mounted fs;
    struct cnode* dir = nullptr;
    std::vector<struct cnode*> held;

    void SetUp() override {
        ASSERT_EQ(fs.m.error, 0);
        dir = make({{10, 20, 31, 1}}, VDIR);
    }
    void TearDown() override {
        coda_nc_flush(NOT_DOWNCALL);
        for (struct cnode* cp : held) vrele(CTOV(cp));
    }
    struct cnode* make(const struct CodaFid& fid, enum vtype type = VREG) {
        struct cnode* cp = node(fid, type);
        held.push_back(cp);
        return cp;
    }
    static struct coda_nc_statistics stats() {
        mutex_guard g(&coda_lock);
        return coda_nc_stat;
    }
    static unsigned uses(struct cnode* cp) { return CTOV(cp)->v_usecount; }
    // A hit's reference is the caller's: dropped here, the answer kept.
    static struct cnode* look(struct cnode* d, const char* name, kauth_cred_t cred) {
        struct cnode* cp = coda_nc_lookup(d, name, static_cast<int>(strlen(name)), cred);
        if (cp != nullptr) vrele(CTOV(cp));
        return cp;
    }
    static void enter(struct cnode* d, const char* name, kauth_cred_t cred, struct cnode* cp) {
        coda_nc_enter(d, name, static_cast<int>(strlen(name)), cred, cp);
    }
    static int in_use() {
        mutex_guard g(&coda_lock);
        int n = 0;
        for (int i = 0; i < coda_nc_size; i++) n += coda_nc_heap[i].cp != nullptr ? 1 : 0;
        return n;
    }
};

TEST_F(CodaNameCache, FifteenBytesAreCachedSixteenNever) {
    kauth_cred_t cred = kauth_test::cred_of(kauth_test::kUser);
    struct cnode* f = make({{10, 20, 30, 2}});
    const std::string n15(15, 'a'), n16(16, 'b');
    enter(dir, n15.c_str(), cred, f);
    enter(dir, n16.c_str(), cred, f);
    EXPECT_EQ(look(dir, n15.c_str(), cred), f);
    EXPECT_EQ(look(dir, n16.c_str(), cred), nullptr);
    const struct coda_nc_statistics s = stats();
    EXPECT_EQ(s.enters, 1u);
    EXPECT_EQ(s.long_name_enters, 1u);
    EXPECT_EQ(s.long_name_lookups, 1u);
    EXPECT_EQ(s.hits, 1u);
    // A long lookup is no miss: it never reached the table.
    EXPECT_EQ(s.misses, 0u);
    kauth_cred_free(cred);
}

// Two credential objects of one user are two entries; a third, equal in
// content, is a stranger; a file zap forgets the name for all of them.
TEST_F(CodaNameCache, CredentialsAreComparedByIdentity) {
    kauth_cred_t a = kauth_test::cred_of(kauth_test::kUser);
    kauth_cred_t b = kauth_test::cred_of(kauth_test::kUser);
    kauth_cred_t c = kauth_test::cred_of(kauth_test::kUser);
    ASSERT_NE(a, b);
    ASSERT_NE(b, c);
    struct cnode* f = make({{10, 20, 30, 2}});
    const unsigned before = uses(f);
    enter(dir, "x", a, f);
    enter(dir, "x", b, f);
    EXPECT_EQ(uses(f), before + 2);
    EXPECT_EQ(in_use(), 2);
    EXPECT_EQ(look(dir, "x", a), f);
    EXPECT_EQ(look(dir, "x", b), f);
    EXPECT_EQ(look(dir, "x", c), nullptr);
    coda_nc_zapfile(dir, "x", 1);
    EXPECT_EQ(look(dir, "x", a), nullptr);
    EXPECT_EQ(look(dir, "x", b), nullptr);
    EXPECT_EQ(in_use(), 0);
    EXPECT_EQ(uses(f), before);
    EXPECT_EQ(stats().zapFile, 1u);
    for (kauth_cred_t cr : {a, b, c}) kauth_cred_free(cr);
}

TEST_F(CodaNameCache, SecondEnterIsCountedAndKeepsOneEntry) {
    kauth_cred_t cred = kauth_test::cred_of(kauth_test::kUser);
    struct cnode* f = make({{10, 20, 30, 2}});
    struct cnode* g = make({{10, 20, 30, 3}});
    enter(dir, "x", cred, f);
    enter(dir, "x", cred, g);
    EXPECT_EQ(in_use(), 1);
    EXPECT_EQ(stats().dbl_enters, 1u);
    EXPECT_EQ(look(dir, "x", cred), f);  // the old entry stays
    kauth_cred_free(cred);
}

// All 256 entries in use: the next enter evicts the least recently used
// one and gives back its two vnode references; a hit makes an entry
// recent again.
TEST_F(CodaNameCache, EvictionAt256ReleasesTheOldestEntry) {
    kauth_cred_t cred = kauth_test::cred_of(kauth_test::kUser);
    std::vector<struct cnode*> files;
    for (uint32_t i = 0; i < 257; i++) files.push_back(make({{10, 20, 30, 100 + i}}));
    const unsigned dir_uses = uses(dir);
    char name[16];
    for (int i = 0; i < 256; i++) {
        snprintf(name, sizeof name, "f%d", i);
        enter(dir, name, cred, files[i]);
    }
    EXPECT_EQ(in_use(), 256);
    EXPECT_EQ(uses(dir), dir_uses + 256);
    EXPECT_EQ(look(dir, "f0", cred), files[0]);  // f1 is now the oldest
    const unsigned f1_uses = uses(files[1]);
    enter(dir, "f256", cred, files[256]);
    EXPECT_EQ(stats().lru_rm, 1u);
    EXPECT_EQ(in_use(), 256);
    EXPECT_EQ(look(dir, "f1", cred), nullptr);
    EXPECT_EQ(look(dir, "f0", cred), files[0]);
    EXPECT_EQ(look(dir, "f256", cred), files[256]);
    EXPECT_EQ(uses(files[1]), f1_uses - 1);
    EXPECT_EQ(uses(dir), dir_uses + 256);  // one released, one taken
    kauth_cred_free(cred);
}

TEST_F(CodaNameCache, UserPurgeTakesOnlyThatUsersEntries) {
    kauth_cred_t u = kauth_test::cred_of(kauth_test::kUser);
    kauth_cred_t v = kauth_test::cred_of(kauth_test::kUser + 1);
    struct cnode* f = make({{10, 20, 30, 2}});
    enter(dir, "x", u, f);
    enter(dir, "x", v, f);
    enter(dir, "y", u, f);
    coda_nc_purge_user(kauth_test::kUser, NOT_DOWNCALL);
    EXPECT_EQ(look(dir, "x", u), nullptr);
    EXPECT_EQ(look(dir, "y", u), nullptr);
    EXPECT_EQ(look(dir, "x", v), f);
    EXPECT_EQ(stats().zapUsers, 1u);
    kauth_cred_free(u);
    kauth_cred_free(v);
}

// A parent-fid zap forgets the names inside the directory, not the
// directory's own name in its parent; a fid zap forgets the names that
// lead to the fid.
TEST_F(CodaNameCache, ZapsByFid) {
    kauth_cred_t cred = kauth_test::cred_of(kauth_test::kUser);
    struct cnode* sub = make({{10, 20, 33, 5}}, VDIR);
    struct cnode* f = make({{10, 20, 30, 2}});
    enter(dir, "sub", cred, sub);
    enter(sub, "f", cred, f);
    enter(dir, "f", cred, f);
    coda_nc_zapParentfid(&sub->c_fid, NOT_DOWNCALL);
    EXPECT_EQ(look(sub, "f", cred), nullptr);
    EXPECT_EQ(look(dir, "sub", cred), sub);
    EXPECT_EQ(look(dir, "f", cred), f);
    enter(sub, "f", cred, f);
    coda_nc_zapfid(&f->c_fid, NOT_DOWNCALL);
    EXPECT_EQ(look(sub, "f", cred), nullptr);
    EXPECT_EQ(look(dir, "f", cred), nullptr);
    EXPECT_EQ(look(dir, "sub", cred), sub);
    const struct coda_nc_statistics s = stats();
    EXPECT_EQ(s.zapPfids, 1u);
    EXPECT_EQ(s.zapFids, 1u);
    kauth_cred_free(cred);
}

// After a flush every bucket is empty and every entry free, and the
// counters go on.  Released under the downcall status, a cnode whose last
// reference the cache held becomes purging.
TEST_F(CodaNameCache, FlushEmptiesEverythingAndMarksPurging) {
    kauth_cred_t cred = kauth_test::cred_of(kauth_test::kUser);
    struct cnode* f = node({{10, 20, 30, 2}});
    struct cnode* g = make({{10, 20, 30, 3}});
    enter(dir, "f", cred, f);
    enter(dir, "g", cred, g);
    vrele(CTOV(f));  // the cache holds f's last reference
    coda_nc_flush(IS_DOWNCALL);
    EXPECT_EQ(in_use(), 0);
    coda_nc_gather_stats();
    struct coda_nc_statistics s = stats();
    EXPECT_EQ(s.Sum_bucket_len, 0u);
    EXPECT_EQ(s.Num_zero_len, static_cast<unsigned>(CODA_NC_DEFAULT_HASHSIZE));
    EXPECT_EQ(s.Flushes, 1u);
    EXPECT_EQ(s.enters, 2u);
    EXPECT_EQ(g->c_flags & C_PURGING, 0);
    EXPECT_EQ(f->c_flags & C_PURGING, C_PURGING);
    // f's vnode went inactive; its cnode left the table.
    EXPECT_EQ(coda_test::table_count({{10, 20, 30, 2}}), 0);
    EXPECT_EQ(look(dir, "g", cred), nullptr);
    EXPECT_EQ(stats().misses, 1u);
    kauth_cred_free(cred);
}

// Purging is for downcalls only, and only where the cache held the last
// reference.  (Cnode records stay allocated on the free list, so their
// flags can still be read after the vnode is gone.)
TEST_F(CodaNameCache, OnlyADowncallMarksPurging) {
    kauth_cred_t cred = kauth_test::cred_of(kauth_test::kUser);
    struct cnode* f = node({{10, 20, 30, 2}});
    struct cnode* g = node({{10, 20, 30, 3}});
    struct cnode* h = make({{10, 20, 30, 4}});
    enter(dir, "f", cred, f);
    enter(dir, "g", cred, g);
    enter(dir, "h", cred, h);
    vrele(CTOV(f));
    vrele(CTOV(g));
    coda_nc_zapfid(&f->c_fid, NOT_DOWNCALL);
    coda_nc_zapfid(&g->c_fid, IS_DOWNCALL);
    coda_nc_zapfid(&h->c_fid, IS_DOWNCALL);
    EXPECT_EQ(f->c_flags & C_PURGING, 0);
    EXPECT_EQ(g->c_flags & C_PURGING, C_PURGING);
    EXPECT_EQ(h->c_flags & C_PURGING, 0);  // the test still holds h
    EXPECT_EQ(coda_test::table_count(g->c_fid), 0);
    kauth_cred_free(cred);
}

TEST_F(CodaNameCache, ResizeIsBoundedToPowersOfTwo) {
    kauth_cred_t cred = kauth_test::cred_of(kauth_test::kUser);
    struct cnode* f = make({{10, 20, 30, 2}});
    enter(dir, "x", cred, f);
    struct {
        int hash, size, error;
    } const rows[] = {
        {63, 128, EINVAL}, {0, 128, EINVAL}, {-2, 128, EINVAL}, {64, 6, EINVAL},
        {48, 128, EINVAL},  // even, but not a power of two
        {8192, 128, EINVAL}, {32, 8192, EINVAL},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.hash << "," << r.size);
        EXPECT_EQ(coda_nc_resize(r.hash, r.size, IS_DOWNCALL), r.error);
        mutex_enter(&coda_lock);
        EXPECT_EQ(coda_nc_hashsize, CODA_NC_DEFAULT_HASHSIZE);
        EXPECT_EQ(coda_nc_size, CODA_NC_DEFAULT_SIZE);
        mutex_exit(&coda_lock);
        EXPECT_EQ(look(dir, "x", cred), f);  // nothing changed
    }
    const unsigned before = uses(f);
    ASSERT_EQ(coda_nc_resize(32, 128, IS_DOWNCALL), 0);
    EXPECT_EQ(uses(f), before - 1);
    mutex_enter(&coda_lock);
    EXPECT_EQ(coda_nc_hashsize, 32);
    EXPECT_EQ(coda_nc_size, 128);
    EXPECT_EQ(coda_nc_use, 1);
    mutex_exit(&coda_lock);
    EXPECT_EQ(in_use(), 0);
    EXPECT_EQ(look(dir, "x", cred), nullptr);
    // 128 entries really: the 129th distinct name evicts one.
    std::vector<struct cnode*> files;
    for (uint32_t i = 0; i < 129; i++) files.push_back(make({{10, 20, 30, 200 + i}}));
    char name[16];
    for (int i = 0; i < 129; i++) {
        snprintf(name, sizeof name, "n%d", i);
        enter(dir, name, cred, files[i]);
    }
    EXPECT_EQ(in_use(), 128);
    EXPECT_EQ(stats().lru_rm, 1u);
    ASSERT_EQ(coda_nc_resize(1, 1, NOT_DOWNCALL), 0);
    enter(dir, "a", cred, f);
    enter(dir, "b", cred, f);
    EXPECT_EQ(in_use(), 1);
    ASSERT_EQ(coda_nc_resize(CODA_NC_DEFAULT_HASHSIZE, CODA_NC_DEFAULT_SIZE, NOT_DOWNCALL), 0);
    kauth_cred_free(cred);
}

TEST_F(CodaNameCache, BucketStatistics) {
    kauth_cred_t cred = kauth_test::cred_of(kauth_test::kUser);
    ASSERT_EQ(coda_nc_resize(1, 8, NOT_DOWNCALL), 0);  // one bucket: every name in it
    struct cnode* f = make({{10, 20, 30, 2}});
    for (const char* n : {"a", "b", "c"}) enter(dir, n, cred, f);
    EXPECT_EQ(look(dir, "a", cred), f);  // the last of three in its chain
    coda_nc_gather_stats();
    const struct coda_nc_statistics s = stats();
    EXPECT_EQ(s.Sum_bucket_len, 3u);
    EXPECT_EQ(s.Max_bucket_len, 3u);
    EXPECT_EQ(s.Num_zero_len, 0u);
    EXPECT_EQ(s.Sum2_bucket_len, 0u);
    EXPECT_EQ(s.Search_len, 3u);
    ASSERT_EQ(coda_nc_resize(CODA_NC_DEFAULT_HASHSIZE, CODA_NC_DEFAULT_SIZE, NOT_DOWNCALL), 0);
    kauth_cred_free(cred);
}

// A hit comes with a reference of the caller's own: forgetting the name
// meanwhile (another thread's zap) leaves the node alive until the caller
// lets it go.
TEST_F(CodaNameCache, AHitIsTheCallersReference) {
    kauth_cred_t cred = kauth_test::cred_of(kauth_test::kUser);
    const struct CodaFid fid = {{10, 20, 30, 2}};
    struct cnode* f = node(fid);
    enter(dir, "x", cred, f);
    vrele(CTOV(f));  // only the cache holds it now
    struct cnode* hit = coda_nc_lookup(dir, "x", 1, cred);
    ASSERT_EQ(hit, f);
    EXPECT_EQ(uses(f), 2u);
    coda_nc_zapfile(dir, "x", 1);
    EXPECT_EQ(uses(f), 1u);
    EXPECT_EQ(coda_find(&fid), f);  // still live: the caller's reference
    vrele(CTOV(hit));
    EXPECT_EQ(coda_find(&fid), nullptr);
    kauth_cred_free(cred);
}

TEST_F(CodaNameCache, CacheOffAnswersNothing) {
    kauth_cred_t cred = kauth_test::cred_of(kauth_test::kUser);
    struct cnode* f = make({{10, 20, 30, 2}});
    mutex_enter(&coda_lock);
    coda_nc_use = 0;
    mutex_exit(&coda_lock);
    enter(dir, "x", cred, f);
    EXPECT_EQ(look(dir, "x", cred), nullptr);
    mutex_enter(&coda_lock);
    coda_nc_use = 1;
    mutex_exit(&coda_lock);
    EXPECT_EQ(look(dir, "x", cred), nullptr);
    const struct coda_nc_statistics s = stats();
    EXPECT_EQ(s.enters + s.misses + s.hits, 1u);  // the last lookup only
    kauth_cred_free(cred);
}

}  // namespace
