// The cnode table on the host: one cnode per live fid, buckets by the
// fid's second word, unmounting cnodes invisible, records reused from the
// free list, rehashing.

#include <gtest/gtest.h>

#include "coda/cnode.h"
#include "coda/coda_psdev.h"
#include "coda/tests/coda_host_env.h"
#include "sys/vnode.h"

namespace {

using coda_test::node;
using coda_test::table_count;

struct CodaCnodes : ::testing::Test {
    coda_test::Mounted fs;
    void SetUp() override { ASSERT_EQ(fs.m.error, 0); }
    static int counter(const int& c) {
        mutex_guard g(&coda_lock);
        return c;
    }
};

TEST_F(CodaCnodes, AFidReachesOneNodeWhileItLives) {
    const struct CodaFid fid = {{7, 5, 2, 9}};
    struct cnode* a = node(fid);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(CTOV(a)->v_type, VREG);
    EXPECT_EQ(CTOV(a)->v_tag, VT_CODA);
    EXPECT_EQ(VTOC(CTOV(a)), a);
    struct cnode* b = node(fid, VDIR);  // the type of a known fid is not changed
    EXPECT_EQ(b, a);
    EXPECT_EQ(CTOV(a)->v_usecount, 2u);
    EXPECT_EQ(CTOV(a)->v_type, VREG);
    EXPECT_EQ(coda_find(&fid), a);
    EXPECT_EQ(table_count(fid), 1);
    vrele(CTOV(b));
    vrele(CTOV(a));
    // The last release makes the vnode inactive: out of the table.
    EXPECT_EQ(coda_find(&fid), nullptr);
    EXPECT_EQ(table_count(fid), 0);
}

// Fids whose second words agree modulo 512 share a bucket and stay apart.
TEST_F(CodaCnodes, OneBucketManyFids) {
    const struct CodaFid f1 = {{1, 5, 2, 3}}, f2 = {{1, 517, 2, 3}}, f3 = {{2, 5, 2, 3}};
    struct cnode* a = node(f1);
    struct cnode* b = node(f2);
    struct cnode* c = node(f3);
    {
        mutex_guard g(&coda_lock);
        int n = 0;
        for (struct cnode* cp = coda_cache[5]; cp != nullptr; cp = cp->c_next) n++;
        EXPECT_EQ(n, 3);
    }
    EXPECT_EQ(coda_find(&f1), a);
    EXPECT_EQ(coda_find(&f2), b);
    EXPECT_EQ(coda_find(&f3), c);
    vrele(CTOV(b));
    EXPECT_EQ(coda_find(&f1), a);
    EXPECT_EQ(coda_find(&f2), nullptr);
    EXPECT_EQ(coda_find(&f3), c);
    vrele(CTOV(a));
    vrele(CTOV(c));
}

// An unmounting cnode is not found even with a matching fid; a new node
// for the fid is a new cnode.
TEST_F(CodaCnodes, UnmountingIsInvisible) {
    const struct CodaFid fid = {{7, 6, 2, 9}};
    struct cnode* a = node(fid);
    coda_setflags(a, C_UNMOUNTING, 0);
    EXPECT_EQ(coda_find(&fid), nullptr);
    EXPECT_EQ(coda_find_vref(&fid), nullptr);
    struct cnode* b = node(fid);
    EXPECT_NE(b, a);
    EXPECT_EQ(table_count(fid), 2);
    EXPECT_EQ(coda_find(&fid), b);
    vrele(CTOV(b));
    coda_setflags(a, 0, C_UNMOUNTING);
    vrele(CTOV(a));
    EXPECT_EQ(table_count(fid), 0);
}

TEST_F(CodaCnodes, RecordsComeBackFromTheFreeList) {
    const int reused = counter(coda_reuse);
    struct cnode* a = node({{9, 9, 9, 9}});
    vrele(CTOV(a));  // reclaimed: the record goes to the free list
    struct cnode* b = node({{9, 9, 9, 10}});
    EXPECT_EQ(b, a);
    EXPECT_EQ(counter(coda_reuse), reused + 1);
    // Zeroed: nothing of the old node survives.
    EXPECT_EQ(b->c_flags, 0);
    EXPECT_EQ(b->c_ovp, nullptr);
    vrele(CTOV(b));
}

TEST_F(CodaCnodes, RehashFilesUnderTheNewFid) {
    const struct CodaFid old = {{1, 1, 1, 1}}, fresh = {{2, 300, 2, 2}};
    struct cnode* a = node(old);
    coda_rehash(a, &fresh);
    EXPECT_EQ(coda_find(&old), nullptr);
    EXPECT_EQ(coda_find(&fresh), a);
    EXPECT_EQ(table_count(old), 0);
    vrele(CTOV(a));
    EXPECT_EQ(table_count(fresh), 0);
}

// The mount's cnodes are marked, the control file's (no mount) is not;
// coda_kill counts the mount's live cnodes.
TEST_F(CodaCnodes, UnmountingMarksOnlyThatMount) {
    struct cnode* a = node({{3, 3, 3, 1}});
    struct cnode* b = node({{3, 3, 3, 2}});
    ASSERT_NE(coda_ctlvp, nullptr);
    // a, b and the root (the root cnode is the mount's too).
    EXPECT_EQ(coda_kill(fs.m.mp, NOT_DOWNCALL), 3);
    coda_unmounting(fs.m.mp);
    EXPECT_NE(a->c_flags & C_UNMOUNTING, 0);
    EXPECT_NE(b->c_flags & C_UNMOUNTING, 0);
    EXPECT_EQ(VTOC(coda_ctlvp)->c_flags & C_UNMOUNTING, 0);
    for (struct cnode* cp : {a, b, VTOC(fs.m.mi()->mi_rootvp)}) coda_setflags(cp, 0, C_UNMOUNTING);
    vrele(CTOV(a));
    vrele(CTOV(b));
}

}  // namespace
