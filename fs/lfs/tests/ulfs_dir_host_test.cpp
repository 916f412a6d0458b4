// Directories in 512-byte blocks: lookups with the free-space search,
// insertion into a new block, into a compacted region and over a
// whiteout, removal, damaged entries, the two-pass search, the emptiness
// test, and link counts that stay with the name when its block cannot be
// written.

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "fs/lfs/tests/ulfs_testfs.h"
#include "sys/errno.h"
#include "sys/vnode_if.h"

#include <sys/stat.h>

namespace {

using namespace ulfs_test;

class DirTest : public ::testing::Test {
protected:
    void SetUp() override { up(false); }
    void TearDown() override { down(); }
    void up(bool old) {
        old_format = old;
        mp = ulfs_test::mount(old);
        dvp = get(mp, kRoot);
        ASSERT_NE(dvp, nullptr);
        dp = ip_of(dvp);
        root = cred(0, 0);
    }
    void down() {
        if (dvp != nullptr) vput(dvp);
        dvp = nullptr;
        kauth_cred_free(root);
        unmount(mp);
    }
    int lookup(const char* name, uint32_t op, uint32_t flags, struct vnode** vpp, struct componentname* out = nullptr) {
        struct componentname cn = component(name, op, flags, root);
        *vpp = nullptr;
        const int error = VOP_LOOKUP(dvp, vpp, &cn);
        if (out != nullptr) *out = cn;
        return error;
    }
    // Enters name for a new inode where the create lookup said.
    uint32_t create(const char* name) {
        struct vnode* vp = nullptr;
        struct componentname cn;
        EXPECT_EQ(lookup(name, NL_OP_CREATE, 0, &vp, &cn), EJUSTRETURN) << name;
        const uint32_t ino = make_inode(S_IFREG | 0644, 0, 0, 1);
        struct vnode* nvp = get(mp, ino);
        struct lfs_direct d;
        ulfs_makedirentry(ip_of(nvp), &cn, &d);
        EXPECT_EQ(ulfs_direnter(dvp, &dp->i_lookup, nvp, &d, &cn, nullptr), 0) << name;
        vput(nvp);
        return ino;
    }
    // Finds name for deletion; the vnode comes back referenced, unlocked.
    struct vnode* find_for_delete(const char* name) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(lookup(name, NL_OP_DELETE, 0, &vp), 0) << name;
        return vp;
    }
    const raw_entry* entry(const std::vector<raw_entry>& es, const std::string& name) {
        for (const raw_entry& e : es)
            if (e.ino != 0 && e.name == name) return &e;
        return nullptr;
    }
    uint32_t file(const char* name) {
        (void)name;
        return make_inode(S_IFREG | 0644, 0, 0, 1);
    }

    bool old_format = false;
    struct mount* mp = nullptr;
    struct vnode* dvp = nullptr;
    struct lfs_inode* dp = nullptr;
    kauth_cred_t root = nullptr;
};

// No room anywhere: the create goes into a new 512-byte block whose one
// entry spans it.
TEST_F(DirTest, CreateInAFullDirectoryAppendsABlock) {
    // Block 0 packed: "." and "..", 28 entries of 16 bytes, one of 40.
    const uint32_t f = file("f");
    put_entries(kRoot, 0, {{kRoot, ".", 12, LFS_DT_DIR}, {kRoot, "..", 12, LFS_DT_DIR}});
    static char names[28][8];
    for (int i = 0; i < 28; i++) {
        snprintf(names[i], sizeof names[i], "m%03d", i % 1000);
        put_entries(kRoot, 24 + 16 * i, {{f, names[i], 16, LFS_DT_REG}});
    }
    put_entries(kRoot, 472, {{f, "a-name-of-thirty-characters-xx", 40, LFS_DT_REG}});
    ASSERT_EQ(dp->i_size, 512u);
    struct vnode* vp = nullptr;
    ASSERT_EQ(lookup("newname", NL_OP_CREATE, 0, &vp), EJUSTRETURN);
    EXPECT_EQ(vp, nullptr);
    EXPECT_EQ(dp->i_lookup.ulr_count, 0);
    EXPECT_EQ(dp->i_lookup.ulr_offset, 512);
    const uint32_t ino = create("newname");
    EXPECT_EQ(dp->i_size, 1024u);
    EXPECT_EQ(dp->i_din->di_size, 1024u);
    const auto es = entries_of(kRoot);
    const raw_entry* e = entry(es, "newname");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->off, 512);
    EXPECT_EQ(e->reclen, 512);
    EXPECT_EQ(e->ino, ino);
    EXPECT_EQ(e->type, LFS_DT_REG);
    // And it is found again, now from the disk's bytes.
    ASSERT_EQ(lookup("newname", NL_OP_LOOKUP, 0, &vp), 0);
    EXPECT_EQ(ip_of(vp)->i_number, ino);
    vrele(vp);
}

// Free space spread over entries of one block is gathered: the entries
// keep their order and move towards the start, the new one comes last
// with what is left of the region.
TEST_F(DirTest, CreateCompactsSpreadFreeSpace) {
    // 16 entries of 4-character names (16 bytes needed) with 12 or 16
    // spare bytes each: no single gap takes a 9-character name (20).
    const uint32_t a = file("a"), b = file("b");
    put_entries(kRoot, 0, {{kRoot, ".", 12, LFS_DT_DIR}, {kRoot, "..", 12, LFS_DT_DIR}});
    static const char* names[16] = {"n000", "n001", "n002", "n003", "n004", "n005", "n006", "n007",
                                    "n008", "n009", "n010", "n011", "n012", "n013", "n014", "n015"};
    int64_t off = 24;
    for (int i = 0; i < 16; i++) {
        const uint16_t rl = i < 6 ? 28 : 32;
        put_entries(kRoot, off, {{i % 2 ? b : a, names[i], rl, LFS_DT_REG}});
        off += rl;
    }
    ASSERT_EQ(off, 512);
    const uint32_t ino = create("ninechars");
    EXPECT_EQ(dp->i_size, 512u);  // no new block
    const auto es = entries_of(kRoot);
    ASSERT_GE(es.size(), 5u);
    EXPECT_EQ(es[2].name, "n000");
    EXPECT_EQ(es[2].off, 24);
    EXPECT_EQ(es[2].reclen, 16);
    EXPECT_EQ(es[3].name, "n001");
    EXPECT_EQ(es[3].off, 40);
    EXPECT_EQ(es[3].reclen, 16);
    EXPECT_EQ(es[4].name, "ninechars");
    EXPECT_EQ(es[4].off, 56);
    EXPECT_EQ(es[4].reclen, 24);
    EXPECT_EQ(es[4].ino, ino);
    EXPECT_EQ(es[5].name, "n002");
    EXPECT_EQ(es[5].off, 80);
    // Every record still ends where the next begins, the block at 512.
    int64_t end = 0;
    for (const raw_entry& e : es) {
        EXPECT_EQ(e.off, end);
        end = e.off + e.reclen;
    }
    EXPECT_EQ(end, 512);
}

// A name hidden by a whiteout: the create lookup points at the whiteout's
// slot and says so; the insertion takes the slot over.
TEST_F(DirTest, CreateOverAWhiteoutReusesItsSlot) {
    put_entries(kRoot, 0,
                {{kRoot, ".", 12, LFS_DT_DIR}, {kRoot, "..", 12, LFS_DT_DIR}, {ULFS_WINO, "ghost", 488, LFS_DT_WHT}});
    struct vnode* vp = nullptr;
    EXPECT_EQ(lookup("ghost", NL_OP_LOOKUP, 0, &vp), ENOENT);
    struct componentname cn;
    ASSERT_EQ(lookup("ghost", NL_OP_CREATE, 0, &vp, &cn), EJUSTRETURN);
    EXPECT_TRUE(cn.flags & NL_WHITEOUT_FOUND);
    EXPECT_EQ(dp->i_lookup.ulr_offset, 24);
    const uint32_t ino = create("ghost");
    const auto es = entries_of(kRoot);
    ASSERT_EQ(es.size(), 3u);
    EXPECT_EQ(es[2].off, 24);
    EXPECT_EQ(es[2].ino, ino);
    EXPECT_EQ(es[2].type, LFS_DT_REG);
    EXPECT_EQ(es[2].reclen, 488);
    EXPECT_EQ(dp->i_size, 512u);
}

// Removing the first entry of a block frees it in place; any other entry
// is merged into the one before it.  The inode loses one link.
TEST_F(DirTest, RemovalFreesFirstEntriesAndMergesOthers) {
    const uint32_t x = file("x"), y = file("y"), z = file("z");
    put_entries(kRoot, 0, {{kRoot, ".", 12, LFS_DT_DIR}, {kRoot, "..", 12, LFS_DT_DIR}, {x, "xfile", 488, LFS_DT_REG}});
    put_entries(kRoot, 512, {{y, "yfile", 100, LFS_DT_REG}, {z, "zfile", 412, LFS_DT_REG}});
    for (const char* name : {"yfile", "xfile"}) {
        struct vnode* vp = find_for_delete(name);
        ASSERT_NE(vp, nullptr);
        struct lfs_inode* ip = ip_of(vp);
        ASSERT_EQ(ulfs_dirremove(dvp, &dp->i_lookup, ip, 0, 0), 0) << name;
        EXPECT_EQ(ip->i_nlink, 0) << name;
        EXPECT_EQ(ip->i_din->di_nlink, 0) << name;
        vrele(vp);
    }
    const auto es = entries_of(kRoot);
    ASSERT_EQ(es.size(), 4u);
    EXPECT_EQ(es[1].name, "..");
    EXPECT_EQ(es[1].reclen, 500);  // took xfile's record
    EXPECT_EQ(es[2].off, 512);
    EXPECT_EQ(es[2].ino, 0u);  // yfile's slot, free
    EXPECT_EQ(es[2].reclen, 100);
    EXPECT_EQ(es[3].name, "zfile");
    struct vnode* vp = nullptr;
    EXPECT_EQ(lookup("yfile", NL_OP_LOOKUP, 0, &vp), ENOENT);
    EXPECT_EQ(lookup("zfile", NL_OP_LOOKUP, 0, &vp), 0);
    vrele(vp);
}

// A name whose block cannot be written stays on the disk; its inode keeps
// the link that name holds.
TEST_F(DirTest, LinkCountStaysWhenTheDirectoryWriteFails) {
    const uint32_t x = file("x");
    of(x).ino.i_nlink = 2;
    of(x).din.di_nlink = 2;
    put_entries(kRoot, 0, {{kRoot, ".", 12, LFS_DT_DIR}, {kRoot, "..", 12, LFS_DT_DIR}, {x, "xfile", 488, LFS_DT_REG}});
    struct vnode* vp = find_for_delete("xfile");
    ASSERT_NE(vp, nullptr);
    struct lfs_inode* ip = ip_of(vp);
    st().bwrite_fail = 1;
    EXPECT_EQ(ulfs_dirremove(dvp, &dp->i_lookup, ip, 0, 0), EIO);
    EXPECT_EQ(ip->i_nlink, 2);
    EXPECT_EQ(ip->i_din->di_nlink, 2);
    EXPECT_NE(entry(entries_of(kRoot), "xfile"), nullptr);
    // The same for a rewrite of the entry to another inode.
    const uint32_t w = file("w");
    st().bwrite_fail = 1;
    EXPECT_EQ(ulfs_dirrewrite(dp, 24, ip, w, LFS_DT_REG, 0, 0), EIO);
    EXPECT_EQ(ip->i_nlink, 2);
    EXPECT_EQ(entry(entries_of(kRoot), "xfile")->ino, x);
    EXPECT_EQ(ulfs_dirrewrite(dp, 24, ip, w, LFS_DT_REG, 0, IN_CHANGE), 0);
    EXPECT_EQ(ip->i_nlink, 1);
    EXPECT_EQ(entry(entries_of(kRoot), "xfile")->ino, w);
    EXPECT_TRUE(dp->i_state & IN_CHANGE);
    vrele(vp);
}

// Damaged entries are reported and skipped to the next 512-byte boundary;
// nothing outside the held block is read.
TEST_F(DirTest, DamagedEntriesAreSkippedToTheNextBlock) {
    const uint32_t x = file("x"), y = file("y");
    // Block 0: a record length of 0 after "..".
    put_entries(kRoot, 0, {{kRoot, ".", 12, LFS_DT_DIR}, {kRoot, "..", 12, LFS_DT_DIR}, {x, "lost", 488, LFS_DT_REG}});
    of(kRoot).data[24 + 4] = 0;
    of(kRoot).data[24 + 5] = 0;
    put_entries(kRoot, 512, {{x, "xfile", 512, LFS_DT_REG}});
    // The last block of the first file-system block: a record running
    // past the buffer.  The name behind it is in the next one.
    put_entries(kRoot, 3584, {{x, "long", 1000, LFS_DT_REG}});
    for (int64_t o = 1024; o < 3584; o += 512) put_entries(kRoot, o, {{0, "", 512, 0}});
    put_entries(kRoot, 4096, {{y, "yfile", 512, LFS_DT_REG}});
    of(kRoot).data.resize(8192, 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(lookup("xfile", NL_OP_LOOKUP, 0, &vp), 0);
    EXPECT_EQ(ip_of(vp)->i_number, x);
    vrele(vp);
    ASSERT_EQ(lookup("yfile", NL_OP_LOOKUP, 0, &vp), 0);
    EXPECT_EQ(ip_of(vp)->i_number, y);
    vrele(vp);
    EXPECT_EQ(lookup("lost", NL_OP_LOOKUP, 0, &vp), ENOENT);
    EXPECT_EQ(lookup("long", NL_OP_LOOKUP, 0, &vp), ENOENT);
    // With every entry checked, a record crossing its 512-byte block is
    // damage too.
    put_entries(kRoot, 512, {{x, "xfile", 600, LFS_DT_REG}});
    lfs_dirchk = 1;
    forget(dvp);
    EXPECT_EQ(lookup("xfile", NL_OP_LOOKUP, 0, &vp), ENOENT);
    lfs_dirchk = 0;
}

// A plain lookup starts where the last one found its name and wraps
// around; a create lookup always scans from the start and moves nothing.
TEST_F(DirTest, PlainLookupsWrapAroundFromTheLastHit) {
    const uint32_t x = file("x"), y = file("y");
    put_entries(kRoot, 0, {{kRoot, ".", 12, LFS_DT_DIR}, {kRoot, "..", 12, LFS_DT_DIR}, {x, "early", 488, LFS_DT_REG}});
    put_entries(kRoot, 512, {{0, "", 512, 0}});
    put_entries(kRoot, 1024, {{y, "late", 512, LFS_DT_REG}});
    struct vnode* vp = nullptr;
    ASSERT_EQ(lookup("late", NL_OP_LOOKUP, 0, &vp), 0);
    vrele(vp);
    EXPECT_EQ(dp->i_lookup.ulr_diroff, 1024);
    ASSERT_EQ(lookup("early", NL_OP_LOOKUP, 0, &vp), 0);
    EXPECT_EQ(ip_of(vp)->i_number, x);
    vrele(vp);
    EXPECT_EQ(dp->i_lookup.ulr_diroff, 0);
    dp->i_lookup.ulr_diroff = 1024;
    ASSERT_EQ(lookup("newer", NL_OP_CREATE, 0, &vp), EJUSTRETURN);
    EXPECT_EQ(dp->i_lookup.ulr_diroff, 1024);
    // The first entry with room is the slot.
    EXPECT_EQ(dp->i_lookup.ulr_offset, 24);
    EXPECT_EQ(dp->i_lookup.ulr_count, 488);
}

// "." is the directory itself with one more reference; a rename lookup
// that finds the directory itself is refused.
TEST_F(DirTest, DotIsTheDirectoryAndCannotBeARenameTarget) {
    const int refs = dvp->v_usecount;
    struct vnode* vp = nullptr;
    ASSERT_EQ(lookup(".", NL_OP_LOOKUP, 0, &vp), 0);
    EXPECT_EQ(vp, dvp);
    EXPECT_EQ(dvp->v_usecount, refs + 1);
    vrele(vp);
    EXPECT_EQ(lookup(".", NL_OP_RENAME, 0, &vp), EISDIR);
    EXPECT_EQ(dvp->v_usecount, refs);
}

// Empty: only ".", ".." naming the given parent, free slots and whiteouts.
TEST_F(DirTest, EmptinessAllowsOnlyDotsFreeSlotsAndWhiteouts) {
    struct row {
        const char* what;
        std::initializer_list<dent> ents;
        int empty;
    };
    const uint32_t d = make_inode(S_IFDIR | 0755, 0, 0, 2);
    const uint32_t p = kRoot, f = file("f");
    const row rows[] = {
        {"dots", {{d, ".", 12, 4}, {p, "..", 500, 4}}, 1},
        {"whiteout", {{d, ".", 12, 4}, {p, "..", 12, 4}, {ULFS_WINO, "gone", 488, LFS_DT_WHT}}, 1},
        {"free slot", {{d, ".", 12, 4}, {p, "..", 12, 4}, {0, "was", 488, 8}}, 1},
        {"other parent", {{d, ".", 12, 4}, {f, "..", 500, 4}}, 0},
        {"dot elsewhere", {{f, ".", 12, 4}, {p, "..", 500, 4}}, 0},
        {"a file", {{d, ".", 12, 4}, {p, "..", 12, 4}, {f, "f", 488, 8}}, 0},
        {"dotfile", {{d, ".", 12, 4}, {p, "..", 12, 4}, {f, ".x", 488, 8}}, 0},
    };
    for (const row& r : rows) {
        of(d).data.assign(512, 0);
        put_entries(d, 0, r.ents);
        struct vnode* vp = get(mp, d);
        EXPECT_EQ(ulfs_dirempty(ip_of(vp), p, root), r.empty) << r.what;
        vput(vp);
    }
}

// Without the type format the name length is byte 6: entries are written
// so, and found so.
TEST_F(DirTest, OldFormatEntriesKeepTheLengthInByteSix) {
    down();
    up(true);
    const uint32_t ino = create("oldname");
    const auto es = entries_of(kRoot, true);
    const raw_entry* e = entry(es, "oldname");
    ASSERT_NE(e, nullptr);
    const std::vector<uint8_t>& data = of(kRoot).data;
    EXPECT_EQ(data[size_t(e->off) + 6], 7);
    EXPECT_EQ(data[size_t(e->off) + 7], 0);
    struct vnode* vp = nullptr;
    cache_purge(dvp);
    ASSERT_EQ(lookup("oldname", NL_OP_LOOKUP, 0, &vp), 0);
    EXPECT_EQ(ip_of(vp)->i_number, ino);
    vrele(vp);
}

// The emptied blocks at the end of a directory go at the next insertion.
TEST_F(DirTest, InsertionCutsEmptyTrailingBlocks) {
    const uint32_t x = file("x");
    put_entries(kRoot, 0, {{kRoot, ".", 12, LFS_DT_DIR}, {kRoot, "..", 12, LFS_DT_DIR}, {x, "xfile", 488, LFS_DT_REG}});
    put_entries(kRoot, 512, {{0, "", 512, 0}});
    put_entries(kRoot, 1024, {{0, "", 512, 0}});
    // Room in block 0 after removing xfile; blocks 1 and 2 are empty.
    struct vnode* vp = find_for_delete("xfile");
    ASSERT_EQ(ulfs_dirremove(dvp, &dp->i_lookup, ip_of(vp), 0, 0), 0);
    vrele(vp);
    (void)create("again");
    EXPECT_EQ(dp->i_lookup.ulr_endoff, 512);
    EXPECT_EQ(st().last_truncate, 512);
    EXPECT_EQ(st().last_truncate_ioflag, IO_SYNC);
    EXPECT_EQ(dp->i_size, 512u);
}

// ".." is looked up with the child unlocked and comes back with the child
// locked again; the parent is referenced, not locked.
TEST_F(DirTest, DotDotRelocksTheChild) {
    const uint32_t sub = make_inode(S_IFDIR | 0755, 0, 0, 2);
    put_entries(sub, 0, {{sub, ".", 12, LFS_DT_DIR}, {kRoot, "..", 500, LFS_DT_DIR}});
    struct vnode* svp = get(mp, sub);
    ASSERT_NE(svp, nullptr);
    struct componentname cn = component("..", NL_OP_LOOKUP, NL_DOTDOT, root);
    struct vnode* vp = nullptr;
    vput(dvp);  // the parent must be free to be locked by the lookup
    dvp = nullptr;
    ASSERT_EQ(VOP_LOOKUP(svp, &vp, &cn), 0);
    EXPECT_EQ(ip_of(vp)->i_number, kRoot);
    EXPECT_EQ(VOP_ISLOCKED(svp), LK_EXCLUSIVE);
    EXPECT_EQ(VOP_ISLOCKED(vp), 0);
    vrele(vp);
    vput(svp);
}

// In a sticky directory only the owner of the directory or of the file
// may remove a name.
TEST_F(DirTest, StickyDirectoryKeepsOthersNames) {
    const uint32_t x = make_inode(S_IFREG | 0644, 100, 0, 1);
    put_entries(kRoot, 0, {{kRoot, ".", 12, LFS_DT_DIR}, {kRoot, "..", 12, LFS_DT_DIR}, {x, "xfile", 488, LFS_DT_REG}});
    dp->i_mode = S_IFDIR | 01777;
    struct row {
        uid_t uid;
        int error;
    };
    for (const row& r : {row{200, EPERM}, row{100, 0}, row{0, 0}}) {
        kauth_cred_t c = cred(r.uid, 0);
        struct componentname cn = component("xfile", NL_OP_DELETE, 0, c);
        struct vnode* vp = nullptr;
        EXPECT_EQ(VOP_LOOKUP(dvp, &vp, &cn), r.error) << r.uid;
        if (vp != nullptr) vrele(vp);
        kauth_cred_free(c);
    }
}

}  // namespace
