// The client's directory-cookie cache and commit ranges on bare nodes:
// the cache's limits, replacement, translated cookies and invalidation;
// the ranges' additions, deletions, queries and merge.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "nfs/nfs_bio.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "lib/libkern/hash.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/spl.h"
#include "sys/vnode.h"

namespace {

// A node of type t on a mount with the given flags: only what the cache
// and the ranges read (the interlock, the type, the mount's flags).
struct bare_node {
    // The constructor links these members to each other by address, so a copied or moved bare_node
    // would still point into the first one.
    struct mount mnt {};
    struct nfs_mount_state nmp {};
    struct vnode vn {};
    struct nfs_node node {};
    kmutex_t interlock;

    explicit bare_node(enum vtype t, int nmflag = 0) {
        mutex_init(&interlock, MUTEX_DEFAULT, SPL_NONE);
        nmp.nm_flag = nmflag;
        mnt.mnt_data = &nmp;
        vn.v_uobj.vmobjlock = &interlock;
        vn.v_type = t;
        vn.v_mount = &mnt;
        vn.v_data = &node;
        node.n_vnode = &vn;
    }
    ~bare_node() {
        // Only directory nodes get a cache here; the VREG nodes serve the commit ranges. The
        // chains are emptied before hashdone releases the table, and the table may be null when
        // nothing was ever stored. The interlock goes last, because the cache code uses it through
        // the vnode.
        if (vn.v_type == VDIR) {
            nfs_invaldircache(&vn, NFS_INVALDIRCACHE_FORCE);
            if (node.n_dircache != nullptr) hashdone(node.n_dircache, HT_TAILQ, nfsdirhashmask);
        }
        mutex_destroy(&interlock);
    }

    // Enters off and drops the caller's reference.
    void enter(uint64_t off, uint64_t blk, int en) { nfs_putdircache(&node, nfs_enterdircache(&vn, off, blk, en, 0)); }
    // The entry for off as (block, index), or none.
    bool find(uint64_t off, uint64_t* blk = nullptr, int* en = nullptr, bool do32 = false) {
        // A hit comes back with a reference, so its fields are copied out before nfs_putdircache
        // gives it up. A miss leaves blk and en as the caller set them.
        struct nfs_dircache_entry* e = nfs_searchdircache(&vn, off, do32, nullptr);
        if (e == nullptr) return false;
        if (blk != nullptr) *blk = e->dc_blkcookie;
        if (en != nullptr) *en = e->dc_entry;
        nfs_putdircache(&node, e);
        return true;
    }
};

TEST(NfsDircache, OffsetZeroIsTheZeroEntryAndNeverStored) {
    bare_node d(VDIR);
    EXPECT_EQ(nfs_searchdircache(&d.vn, 0, 0, nullptr), &dzero);
    // Block 8192 and index 3 are ignored for offset 0: the answer is the shared dzero, so no later
    // search can find them.
    EXPECT_EQ(nfs_enterdircache(&d.vn, 0, 8192, 3, 0), &dzero);
    EXPECT_EQ(d.node.n_dircache, nullptr) << "entering offset 0 stores nothing";
    // Callers put back every entry they get, so the put has to accept the shared constant too. The
    // search after it runs on a node whose hash table was never made and must simply find nothing.
    nfs_putdircache(&d.node, const_cast<struct nfs_dircache_entry*>(&dzero));
    EXPECT_FALSE(d.find(512));
}

TEST(NfsDircache, SameEntryTwiceIsOneEntryAnotherBlockReplacesIt) {
    bare_node d(VDIR);
    struct nfs_dircache_entry* a = nfs_enterdircache(&d.vn, 700, 100, 4, 0);
    // The same offset, block and index give back the same entry with one more reference, which is
    // why a and b each need their own put although the count stays 1.
    struct nfs_dircache_entry* b = nfs_enterdircache(&d.vn, 700, 100, 4, 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(d.node.n_dircachesize, 1);
    nfs_putdircache(&d.node, a);
    nfs_putdircache(&d.node, b);

    // The reader keeps the old entry while it is replaced.
    struct nfs_dircache_entry* old = nfs_searchdircache(&d.vn, 700, 0, nullptr);
    ASSERT_NE(old, nullptr);
    // Block 200 differs from the stored 100, so a new entry takes the place of the old one, which
    // is not edited. The reference in old keeps its memory readable with block 100, while a search
    // now finds 200. The count stays 1 because the held entry has left the cache.
    d.enter(700, 200, 1);
    uint64_t blk = 0;
    int en = -1;
    ASSERT_TRUE(d.find(700, &blk, &en));
    EXPECT_EQ(blk, 200u);
    EXPECT_EQ(en, 1);
    EXPECT_EQ(old->dc_blkcookie, 100u);
    EXPECT_EQ(d.node.n_dircachesize, 1);
    nfs_putdircache(&d.node, old);
}

TEST(NfsDircache, The586thOffsetEvictsTheOldest) {
    bare_node d(VDIR);
    // Enters one offset more than the limit, in the order 16, 32, 48 and so on. The last one
    // pushes out 16, the first entered, and 32 must stay, which shows that just one entry was
    // evicted.
    for (uint64_t off = 1; off <= NFS_MAXDIRCACHE + 1; off++) d.enter(off * 16, 0, static_cast<int>(off));
    EXPECT_EQ(d.node.n_dircachesize, NFS_MAXDIRCACHE);
    EXPECT_FALSE(d.find(16)) << "the oldest offset goes";
    EXPECT_TRUE(d.find(32));
    EXPECT_TRUE(d.find((NFS_MAXDIRCACHE + 1) * 16));
}

// Replacing entries in a full cache keeps every replacement: the count is
// the chain's length, so a replacement evicts nothing else.
TEST(NfsDircache, ReplacingInAFullCacheKeepsTheCountTrue) {
    bare_node d(VDIR);
    for (uint64_t off = 1; off <= NFS_MAXDIRCACHE; off++) d.enter(off * 16, 0, 1);
    // The same offsets with another block and index, so each call is a replacement at the limit.
    // If a replacement raised the count, the cache would seem overfull and evict a neighbour, and
    // found would end below the limit.
    for (uint64_t off = 1; off <= NFS_MAXDIRCACHE; off++) d.enter(off * 16, 8192, 2);
    EXPECT_EQ(d.node.n_dircachesize, NFS_MAXDIRCACHE);
    int found = 0;
    for (uint64_t off = 1; off <= NFS_MAXDIRCACHE; off++) {
        uint64_t blk = 0;
        // Asking for block 8192 as well keeps an entry left from the first pass from being counted
        // as a replacement.
        if (d.find(off * 16, &blk) && blk == 8192) found++;
    }
    EXPECT_EQ(found, NFS_MAXDIRCACHE);
    // And the cache still takes new offsets once the chain has emptied.
    nfs_invaldircache(&d.vn, 0);
    EXPECT_EQ(d.node.n_dircachesize, 0);
    d.enter(16, 0, 1);
    EXPECT_TRUE(d.find(16));
}

TEST(NfsDircache, TranslatedCookiesNameBucketAndSurviveInvalidation) {
    bare_node d(VDIR, NFSMNT_XLATECOOKIE);
    const uint64_t off = 0x123456789abcULL;
    struct nfs_dircache_entry* e = nfs_enterdircache(&d.vn, off, 0x5000, 7, 0);
    const uint32_t c32 = e->dc_cookie32;
    nfs_putdircache(&d.node, e);
    // A 32-bit cookie holds the bucket in its top byte and a generation in its low 24 bits, so a
    // search by cookie can go straight to the bucket without knowing the 64-bit offset.
    EXPECT_EQ(c32 >> 24, nfs_dirhash(off));
    EXPECT_NE(c32 & 0xffffff, 0u);

    // Set by hand, since no directory was read here, so that the invalidation has something to
    // clear.
    d.node.n_flag |= NN_EOF_VALID;
    nfs_invaldircache(&d.vn, 0);
    EXPECT_EQ(d.node.n_flag & NN_EOF_VALID, 0) << "end of directory forgotten";
    uint64_t blk = 0;
    int en = -1;
    // The entry went in as block 0x5000, index 7. That block's contents can't be relied on after
    // the invalidation, so the entry now names the block that starts at its own cookie, index 0,
    // and a reader can resume from there.
    ASSERT_TRUE(d.find(c32, &blk, &en, true)) << "a handed-out 32-bit cookie stays good";
    EXPECT_EQ(blk, off) << "its block is read again from its own cookie";
    EXPECT_EQ(en, 0);

    // Top byte 64 or more names no bucket.
    EXPECT_FALSE(d.find((64u << 24) | (c32 & 0xffffff), nullptr, nullptr, true));
    EXPECT_FALSE(d.find(0xff000001u, nullptr, nullptr, true));

    // The flag is set again because the plain invalidation cleared it. KEEPEOF must now preserve
    // it, while FORCE drops the entries and the generations that the plain call kept for cookies
    // already handed out.
    d.node.n_flag |= NN_EOF_VALID;
    nfs_invaldircache(&d.vn, NFS_INVALDIRCACHE_FORCE | NFS_INVALDIRCACHE_KEEPEOF);
    EXPECT_NE(d.node.n_flag & NN_EOF_VALID, 0);
    EXPECT_FALSE(d.find(c32, nullptr, nullptr, true));
    EXPECT_EQ(d.node.n_dirgens, nullptr);
}

// No 32-bit cookie is 0, the start of every directory: bucket 0's
// generation skips values whose 24 bits are 0.
TEST(NfsDircache, NoTranslatedCookieReadsAsOffsetZero) {
    bare_node d(VDIR, NFSMNT_XLATECOOKIE);
    // With bucket 0 the top byte of the cookie is 0, so only the generation can keep the whole
    // value from being 0.
    const uint64_t off = 0x40;  // byte sum 64: bucket 0
    ASSERT_EQ(nfs_dirhash(off), 0u);
    // Both set-up calls are made by hand because n_dirgens must exist before the test can preset a
    // generation, ahead of the first entry.
    nfs_initdircache(&d.vn);
    nfs_initdirxlatecookie(&d.vn);
    // The largest 24-bit generation: one step further is 0x1000000, whose low 24 bits are 0, and
    // in bucket 0 that would make the cookie 0.
    d.node.n_dirgens[0] = 0xffffff;
    struct nfs_dircache_entry* e = nfs_enterdircache(&d.vn, off, 0, 1, 0);
    const uint32_t c32 = e->dc_cookie32;
    nfs_putdircache(&d.node, e);
    EXPECT_NE(c32, 0u);
    // Starts at 1 so that the 0 expected below must have come from the entry.
    uint64_t blk = 1;
    ASSERT_TRUE(d.find(c32, &blk, nullptr, true));
    EXPECT_EQ(blk, 0u);
}

TEST(NfsDircache, InvalidationWithoutTranslationForgetsEverything) {
    bare_node d(VDIR);
    for (uint64_t off = 1; off <= 10; off++) d.enter(off, 0, 1);
    struct nfs_dircache_entry* held = nfs_searchdircache(&d.vn, 5, 0, nullptr);
    ASSERT_NE(held, nullptr);
    nfs_invaldircache(&d.vn, 0);
    EXPECT_EQ(d.node.n_dircachesize, 0);
    for (uint64_t off = 1; off <= 10; off++) EXPECT_FALSE(d.find(off));
    EXPECT_EQ(held->dc_cookie, 5u) << "a held entry outlives the invalidation";
    // This gives up the reference that kept the entry alive, so its cookie has to be read before
    // this line.
    nfs_putdircache(&d.node, held);
}

// ---- Commit ranges.

struct range_state {
    // When false, lo and hi mean nothing. When true, the range runs from lo up to but not
    // including hi: 4096 bytes at 4096 are 4096 to 8192.
    bool valid;
    uint64_t lo, hi;
};

enum class op { add, del };

struct range_row {
    const char* what;
    range_state before;
    op what_op;
    uint64_t off, len;
    range_state after;
};

// A node keeps one unbroken span of each kind. An addition takes the lower low and the higher
// high, even over a gap. A deletion in the middle can keep only one remnant: the shorter, or the
// right one on a tie. Taking 800 to 900 out of 0 to 1000 leaves 800 bytes on the left and 100 on
// the right, so 900 to 1000 stays.
const range_row kRangeRows[] = {
    {"add to none", {false, 0, 0}, op::add, 4096, 4096, {true, 4096, 8192}},
    {"add beyond grows over the gap", {true, 0, 4096}, op::add, 8192, 4096, {true, 0, 12288}},
    {"add below grows down", {true, 8192, 12288}, op::add, 0, 100, {true, 0, 12288}},
    {"del from none", {false, 0, 0}, op::del, 0, 100, {false, 0, 0}},
    {"del beyond", {true, 0, 1000}, op::del, 2000, 10, {true, 0, 1000}},
    {"del below", {true, 1000, 2000}, op::del, 0, 10, {true, 1000, 2000}},
    {"del the head", {true, 100, 1000}, op::del, 0, 500, {true, 500, 1000}},
    {"del the tail", {true, 0, 1000}, op::del, 500, 2000, {true, 0, 500}},
    {"del inside keeps the shorter left", {true, 0, 16384}, op::del, 4096, 4096, {true, 0, 4096}},
    {"del inside keeps the shorter left 2", {true, 0, 1000}, op::del, 100, 100, {true, 0, 100}},
    {"del inside keeps the shorter right", {true, 0, 1000}, op::del, 800, 100, {true, 900, 1000}},
    {"del inside, equal remnants: the right", {true, 0, 1000}, op::del, 400, 200, {true, 600, 1000}},
    {"del all of it", {true, 4096, 8192}, op::del, 0, 16384, {false, 0, 0}},
    {"del exactly it", {true, 4096, 8192}, op::del, 4096, 4096, {false, 0, 0}},
};

// The field names differ by two letters: n_pushed* is the committed range, n_push* the one still
// to be committed. Their valid bits share n_commitflags.
range_state pushed_of(const struct nfs_node& n) {
    return {(n.n_commitflags & NFS_COMMIT_PUSHED_VALID) != 0, n.n_pushedlo, n.n_pushedhi};
}
range_state push_of(const struct nfs_node& n) {
    return {(n.n_commitflags & NFS_COMMIT_PUSH_VALID) != 0, n.n_pushlo, n.n_pushhi};
}

void expect_state(const range_state& got, const range_state& want, const char* what, const char* which) {
    EXPECT_EQ(got.valid, want.valid) << what << " (" << which << ")";
    // The bounds count only when both sides are valid; the zeros in the rows' invalid states are
    // filler.
    if (want.valid && got.valid) {
        EXPECT_EQ(got.lo, want.lo) << what << " (" << which << ")";
        EXPECT_EQ(got.hi, want.hi) << what << " (" << which << ")";
    }
}

TEST(NfsCommitRanges, RowsOnBothRanges) {
    for (const range_row& r : kRangeRows) {
        bare_node f(VREG);
        // The committed range.
        f.node.n_pushedlo = r.before.lo;
        f.node.n_pushedhi = r.before.hi;
        // The state is written straight into the node, so a row tests its one operation and does
        // not lean on another to set it up.
        f.node.n_commitflags = r.before.valid ? NFS_COMMIT_PUSHED_VALID : 0;
        if (r.what_op == op::add) nfs_add_committed_range(&f.vn, r.off, r.len);
        else nfs_del_committed_range(&f.vn, r.off, r.len);
        expect_state(pushed_of(f.node), r.after, r.what, "committed");
        EXPECT_EQ(f.node.n_commitflags & NFS_COMMIT_PUSH_VALID, 0) << r.what << ": the other range untouched";

        // The same on the to-be-committed range.
        bare_node g(VREG);
        g.node.n_pushlo = r.before.lo;
        g.node.n_pushhi = r.before.hi;
        g.node.n_commitflags = r.before.valid ? NFS_COMMIT_PUSH_VALID : 0;
        if (r.what_op == op::add) nfs_add_tobecommitted_range(&g.vn, r.off, r.len);
        else nfs_del_tobecommitted_range(&g.vn, r.off, r.len);
        expect_state(push_of(g.node), r.after, r.what, "to be committed");
    }
}

// An emptied range does not come back covering bytes never added.
TEST(NfsCommitRanges, AnEmptiedRangeRegrowsOnlyOverWhatIsAdded) {
    bare_node f(VREG);
    nfs_add_committed_range(&f.vn, 4096, 4096);
    nfs_del_committed_range(&f.vn, 0, 16384);
    // This must give 20480 to 24576. Had the old low of 4096 been kept, the range would reach from
    // there and wrongly take in the 16384 to 20480 asked about next.
    nfs_add_committed_range(&f.vn, 20480, 4096);
    EXPECT_FALSE(nfs_in_committed_range(&f.vn, 16384, 4096));
    EXPECT_TRUE(nfs_in_committed_range(&f.vn, 20480, 4096));
}

TEST(NfsCommitRanges, QueriesAndMerge) {
    bare_node f(VREG);
    EXPECT_FALSE(nfs_in_committed_range(&f.vn, 0, 0)) << "nothing is inside an invalid range";
    nfs_add_committed_range(&f.vn, 4096, 4096);
    EXPECT_TRUE(nfs_in_committed_range(&f.vn, 4096, 4096)) << "ending exactly at high is inside";
    // 6000 + 2192 is 8192, exactly the high end; further down, 8000 + 193 is 8193, one byte too
    // far.
    EXPECT_TRUE(nfs_in_committed_range(&f.vn, 6000, 2192));
    EXPECT_FALSE(nfs_in_committed_range(&f.vn, 4095, 10)) << "starting below low is not";
    EXPECT_FALSE(nfs_in_committed_range(&f.vn, 8000, 193));
    EXPECT_FALSE(nfs_in_tobecommitted_range(&f.vn, 4096, 10));

    nfs_add_tobecommitted_range(&f.vn, 16384, 4096);
    // Joins 4096 to 8192 with 16384 to 20480. The result is a single span, so the gap between them
    // becomes part of the committed range.
    nfs_merge_commit_ranges(&f.vn);
    expect_state(pushed_of(f.node), {true, 4096, 20480}, "merge grows the committed range", "committed");
    expect_state(push_of(f.node), {false, 0, 0}, "merge empties the other", "to be committed");
    // Checked directly, because expect_state skips the bounds of an invalid range.
    EXPECT_EQ(f.node.n_pushlo, 0u);
    EXPECT_EQ(f.node.n_pushhi, 0u);

    bare_node g(VREG);
    nfs_add_tobecommitted_range(&g.vn, 100, 50);
    nfs_merge_commit_ranges(&g.vn);
    // The low of 100 matters: taking the minimum with the zeroed low of an invalid range would
    // give 0 to 150.
    expect_state(pushed_of(g.node), {true, 100, 150}, "merge into none copies", "committed");
}

}  // namespace
