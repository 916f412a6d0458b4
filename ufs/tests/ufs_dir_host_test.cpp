// Directories on mounted images: lookups in both entry layouts, the two
// passes, whiteouts, removal and re-entry of names, emptiness, and
// damaged blocks, which fail a writable mount's operation without a write
// and are skipped on a read-only one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "sys/syscallargs_vfs2.h"
#include "ufs/ffs/fs.h"
#include "ufs/tests/ffs_host_env.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_dirblk.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "kern/tests/kauth_test_support.h"

namespace db = ufsdirblk;

namespace {

// One directory entry copied out of its block, so it stays usable after the buffer is released.
// off counts from the start of the directory, which makes off / 512 the directory block and off %
// 512 the place in it.
struct dent {
    int64_t off;
    uint32_t ino;
    int reclen;
    uint8_t type;
    std::string name;
};

// The mount tells the layout, not the entry. It decides which byte holds the name length: byte 6
// in the old layout, byte 7 in the new one, where byte 6 is the type.
bool oldfmt(struct vnode* vp) { return VTOI(vp)->i_mstate->ms_maxsymlinklen <= 0; }

// Every entry of a directory, empty ones included, read through the
// directory code's own block access.
std::vector<dent> entries(struct vnode* dvp) {
    // Takes and drops the directory lock itself, so callers must not hold it. A block that can't
    // be read ends the walk, and the entries gathered so far are returned.
    std::vector<dent> out;
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    const int64_t size = int64_t(VTOI(dvp)->i_size);
    const int64_t bsize = int64_t(1) << dvp->v_mount->mnt_fs_bshift;
    for (int64_t base = 0; base < size; base += bsize) {
        struct buf* bp = nullptr;
        char* cp = nullptr;
        if (ufs_blkatoff(dvp, base, &cp, &bp, false) != 0) break;
        // The last file-system block may reach past the directory's size or be a short fragment;
        // the smaller bound keeps the walk inside both.
        const int64_t end = std::min<int64_t>(size - base, int64_t(bp->b_bcount));
        for (int64_t o = 0; o < end;) {
            const auto* ep = reinterpret_cast<const uint8_t*>(cp) + o;
            const int rl = db::reclen(ep);
            // A zero length would keep the walk on the same entry for ever. It ends this
            // file-system block only; the outer loop goes on with the next.
            if (rl == 0) break;
            out.push_back({base + o, db::ino(ep), rl, db::type(ep, oldfmt(dvp)),
                           std::string(db::name(ep), size_t(db::namlen(ep, oldfmt(dvp))))});
            o += rl;
        }
        brelse(bp, 0);
    }
    (void)VOP_UNLOCK(dvp);
    return out;
}

const dent* find(const std::vector<dent>& v, const std::string& name) {
    // Free slots, with inode number 0, are passed over even if an old name is still in them.
    // Whiteouts have a nonzero number and are found. The result points into v and lives no longer
    // than v does.
    for (const dent& d : v)
        if (d.ino != 0 && d.name == name) return &d;
    return nullptr;
}

struct vnode* path_vnode(const std::string& path) {
    struct vnode* vp = nullptr;
    // A symbolic link in the last component is returned itself, not its target. The vnode comes
    // back referenced and the caller has to release it; a failure is reduced to null, so use
    // path_error() where the code matters.
    if (namei_simple_kernel(path.c_str(), NSM_NOFOLLOW_NOEMULROOT, &vp) != 0) return nullptr;
    return vp;
}

int path_error(const std::string& path) {
    struct vnode* vp = nullptr;
    const int error = namei_simple_kernel(path.c_str(), NSM_NOFOLLOW_NOEMULROOT, &vp);
    // Only the error is wanted, so the reference a successful lookup brings is dropped here.
    if (error == 0) vrele(vp);
    return error;
}

// One VOP_LOOKUP of a last component in dvp, past the name cache.  The
// component's flags after the lookup in *flags_out.
int lookup(struct vnode* dvp, const std::string& name, uint32_t op, struct vnode** vpp, uint32_t flags = 0,
           uint32_t* flags_out = nullptr) {
    // Builds by hand what namei would pass for a last component. Besides *vpp, the lookup leaves
    // its findings in the directory's i_lookup, which the tests copy and hand on to
    // ufs_dirremove() or ufs_direnter().
    struct componentname cn{};
    cn.op = op;
    cn.flags = NL_LAST | flags;
    cn.cred = curlwp->l_cred;
    cn.name = name.c_str();
    cn.namelen = name.size();
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    // Without the purge a cached name could answer, and the directory block would not be searched
    // at all.
    cache_purge1(dvp, nullptr, 0, PURGE_CHILDREN);
    *vpp = nullptr;
    const int error = VOP_LOOKUP(dvp, vpp, &cn);
    (void)VOP_UNLOCK(dvp);
    // Copied on failure too: a whiteout is reported through the flags of a lookup that returns
    // ENOENT.
    if (flags_out != nullptr) *flags_out = cn.flags;
    return error;
}

// Byte offset on the disk of byte off of vp's data.
int64_t disk_offset(struct vnode* vp, int64_t off) {
    // VOP_BMAP answers in 512-byte sectors for a whole file-system block, so the offset within the
    // block is added back. With a shift of 13, byte 700 is block 0 and the result is bn * 512 +
    // 700.
    const int bshift = vp->v_mount->mnt_fs_bshift;
    int64_t bn = 0;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = VOP_BMAP(vp, off >> bshift, nullptr, &bn, nullptr);
    (void)VOP_UNLOCK(vp);
    // A negative block number stands for a hole, which has no place on the disk.
    if (error != 0 || bn < 0) return -1;
    return bn * 512 + (off & ((int64_t(1) << bshift) - 1));
}

// Unmounts and runs the independent checker, when it is there.
void unmount_checked(ffs_test::env& e) {
    // An ASSERT in a helper leaves the helper alone, not the test that called it, so this belongs
    // at the end of a test or loop body.
    ASSERT_EQ(e.unmount(), 0);
    const int rc = e.check();
    if (rc == -1) return;
    EXPECT_EQ(rc, 0) << e.check_output;
}

TEST(UfsDir, LookupFindsEveryKindOfNameInEveryLayout) {
    struct row {
        const char* path;
        int error;
        enum vtype type;
    };
    // The last three rows fail for different reasons: a name one letter longer than an existing
    // one, a name one letter shorter, and a missing directory on the way. The first two catch a
    // comparison that looks at a prefix only.
    const row rows[] = {
        {"/mnt/etc", 0, VDIR},
        {"/mnt/etc/motd", 0, VREG},
        {"/mnt/etc/short", 0, VLNK},
        {"/mnt/dev/null", 0, VCHR},
        {"/mnt/dev/wd0a", 0, VBLK},
        {"/mnt/var/fifo", 0, VFIFO},
        {"/mnt/bin/big", 0, VREG},
        {"/mnt/etc/motdx", ENOENT, VNON},
        {"/mnt/etc/mot", ENOENT, VNON},
        {"/mnt/nothere/motd", ENOENT, VNON},
    };
    for (const char* flavour : {"ufs2", "ufs1", "ufs1old"}) {
        SCOPED_TRACE(flavour);
        ffs_test::env local;
        const std::string img = ffs_test::image(flavour);
        // An image that is not there skips its flavour without failing the test.
        if (img.empty()) continue;
        ASSERT_EQ(local.load(img), 0);
        ASSERT_EQ(local.mount(), 0) << ffs_test::console();
        for (const row& r : rows) {
            SCOPED_TRACE(r.path);
            struct vnode* vp = nullptr;
            ASSERT_EQ(namei_simple_kernel(r.path, NSM_NOFOLLOW_NOEMULROOT, &vp), r.error);
            // A failed lookup gives no vnode, so there is neither a type to compare nor a
            // reference to drop.
            if (r.error != 0) continue;
            EXPECT_EQ(vp->v_type, r.type);
            vrele(vp);
        }
        // ".." of a directory below the root is the root.
        struct vnode* vp = path_vnode("/mnt/var/sparse/..");
        ASSERT_NE(vp, nullptr);
        struct vnode* home = path_vnode("/mnt/var");
        // Comparing pointers works because vp is still referenced while the second path is
        // resolved: one file has one vnode in core.
        EXPECT_EQ(vp, home);
        vrele(home);
        vrele(vp);
        vp = path_vnode("/mnt/etc/..");
        ASSERT_NE(vp, nullptr);
        EXPECT_EQ(VTOI(vp)->i_number, UFS_ROOTINO);
        vrele(vp);
        ASSERT_EQ(local.unmount(), 0);
    }
}

// A plain lookup starts in the block of the previous hit and wraps round
// to find names stored before it.
TEST(UfsDir, SecondPassFindsNamesBeforeTheLastHit) {
    for (const char* flavour : {"ufsdir2", "ufsdir1old"}) {
        SCOPED_TRACE(flavour);
        ffs_test::env local;
        const std::string img = ffs_test::image(flavour);
        if (img.empty()) continue;
        ASSERT_EQ(local.load(img), 0);
        ASSERT_EQ(local.mount(), 0);
        struct vnode* dvp = path_vnode("/mnt/many");
        ASSERT_NE(dvp, nullptr);
        const std::vector<dent> ents = entries(dvp);
        // Both results point into ents, which therefore has to outlive the lookups below.
        const dent* first = find(ents, "file-with-a-rather-long-name-00");
        const dent* last = find(ents, "file-with-a-rather-long-name-29");
        ASSERT_NE(first, nullptr);
        ASSERT_NE(last, nullptr);
        ASSERT_GE(last->off, 512) << "the directory must span blocks";

        struct vnode* vp = nullptr;
        // Puts the remembered block at the far end, so that the lookup of the first name further
        // down can succeed only by wrapping round.
        ASSERT_EQ(lookup(dvp, last->name, NL_OP_LOOKUP, &vp), 0);
        EXPECT_EQ(VTOI(vp)->i_number, last->ino);
        vrele(vp);
        // The start of the 512-byte block holding the hit is remembered, not the entry's own
        // offset: a hit at 1300 leaves 1024.
        EXPECT_EQ(VTOI(dvp)->i_lookup.lr_diroff, int32_t(last->off & ~511));

        ASSERT_EQ(lookup(dvp, first->name, NL_OP_LOOKUP, &vp), 0);
        EXPECT_EQ(VTOI(vp)->i_number, first->ino);
        vrele(vp);
        EXPECT_EQ(VTOI(dvp)->i_lookup.lr_diroff, int32_t(first->off & ~511));

        // Every name, in an order that makes each lookup start elsewhere.
        for (size_t i = 0; i < ents.size(); i++) {
            // Steps of 7 put neighbouring lookups some entries apart and wrap at the end of the
            // list. Each index comes up once as long as the number of entries is not a multiple of
            // 7.
            const dent& d = ents[(i * 7) % ents.size()];
            if (d.ino == 0) continue;
            SCOPED_TRACE(d.name);
            ASSERT_EQ(lookup(dvp, d.name, NL_OP_LOOKUP, &vp), 0);
            EXPECT_EQ(VTOI(vp)->i_number, d.ino);
            vrele(vp);
        }
        // Starts the missing name's search at a late block, so ENOENT may be returned only after
        // the wrapped pass has covered the earlier blocks too.
        ASSERT_EQ(lookup(dvp, last->name, NL_OP_LOOKUP, &vp), 0);
        vrele(vp);
        EXPECT_EQ(lookup(dvp, "file-with-a-rather-long-name-30", NL_OP_LOOKUP, &vp), ENOENT);
        vrele(dvp);
        ASSERT_EQ(local.unmount(), 0);
    }
}

// Damage in the second directory block of /many.  The name judged
// damaged sits in that block; the last name lies in a later block.
struct damage_row {
    // what names the case in the test's trace; mutate changes one entry directly in the disk
    // image, where ep points at its first byte.
    const char* what;
    void (*mutate)(uint8_t* ep, bool oldfmt);
};

// Each row breaks one rule of an entry and leaves the others alone as far as it can. Bytes 0-3 are
// the inode number, 4-5 the record length, 6-7 type and name length, and the name starts at byte
// 8. Adding 2 turns a length of 40 into 42, no longer a multiple of 4; the NUL at 8 + 3 lands on
// the fourth letter, so the name has to be longer than that.
const damage_row kDamage[] = {
    {"record length 0", [](uint8_t* ep, bool) { db::set_reclen(ep, 0); }},
    {"record length not a multiple of 4", [](uint8_t* ep, bool) { db::set_reclen(ep, db::reclen(ep) + 2); }},
    {"record crossing the directory block", [](uint8_t* ep, bool) { db::set_reclen(ep, 512); }},
    {"name longer than the record", [](uint8_t* ep, bool old) { ep[old ? 6 : 7] = 200; }},
    {"NUL inside the name", [](uint8_t* ep, bool) { ep[8 + 3] = 0; }},
    {"name not followed by NUL", [](uint8_t* ep, bool old) { ep[8 + ep[old ? 6 : 7]] = 'x'; }},
    {"inode number past the last inode", [](uint8_t* ep, bool) { db::set_ino(ep, 0x7fffffff); }},
    {"whiteout number on a file entry", [](uint8_t* ep, bool) { db::set_ino(ep, UFS_WINO); }},
};

TEST(UfsDir, DamagedBlockFailsWritableMountsWithoutWriting) {
    for (const char* flavour : {"ufsdir2", "ufsdir1old"}) {
        for (const damage_row& r : kDamage) {
            for (const bool rdonly : {false, true}) {
                SCOPED_TRACE(std::string(flavour) + ": " + r.what + (rdonly ? " (read-only)" : ""));
                ffs_test::env local;
                const std::string img = ffs_test::image(flavour);
                if (img.empty()) return;
                ASSERT_EQ(local.load(img), 0);
                ASSERT_EQ(local.mount(), 0);
                struct vnode* dvp = path_vnode("/mnt/many");
                ASSERT_NE(dvp, nullptr);
                const bool old = oldfmt(dvp);
                const std::vector<dent> ents = entries(dvp);
                const dent* victim = nullptr;
                // The victim must not be the first entry of its block: there a record length of
                // 512 would just fill the block, and the row for a crossing record would damage
                // nothing.
                for (const dent& d : ents)
                    if (d.ino != 0 && d.off >= 512 && d.off < 1024 && d.off % 512 != 0) {
                        victim = &d;
                        break;
                    }
                ASSERT_NE(victim, nullptr);
                const dent* later = find(ents, "file-with-a-rather-long-name-29");
                ASSERT_NE(later, nullptr);
                // Lying past the damaged block, this name shows whether a search stops at the
                // damage or gets beyond it.
                ASSERT_GE(later->off, 1024);
                // Both positions have to be worked out while the image is mounted, since they come
                // from the block map of the directory.
                const int64_t at = disk_offset(dvp, victim->off);
                const int64_t blk = disk_offset(dvp, 512);
                ASSERT_GE(at, 0);
                const dent v = *victim;
                const dent l = *later;
                vrele(dvp);
                // The image is changed only between mounts, so no buffer of the first mount can
                // hide the damage or write over it.
                ASSERT_EQ(local.unmount(), 0);

                r.mutate(local.disk().data() + at, old);
                // Taken after the damage is done: the comparison at the end is about writes by the
                // second mount, not about the damage itself.
                const std::vector<uint8_t> before(local.disk().begin() + blk, local.disk().begin() + blk + 512);
                ASSERT_EQ(local.mount(rdonly ? MNT_RDONLY : 0), 0);
                dvp = path_vnode("/mnt/many");
                ASSERT_NE(dvp, nullptr);
                (void)ffs_test::console();
                struct vnode* vp = nullptr;
                if (!rdonly) {
                    // All three operations meet the bad entry. The create has to look through the
                    // directory to know that the name is not taken, and the delete is for a name
                    // in a block behind the damaged one.
                    EXPECT_EQ(lookup(dvp, v.name, NL_OP_LOOKUP, &vp), EIO);
                    EXPECT_EQ(lookup(dvp, "a-new-name", NL_OP_CREATE, &vp), EIO);
                    EXPECT_EQ(lookup(dvp, l.name, NL_OP_DELETE, &vp), EIO);
                    EXPECT_NE(ffs_test::console().find("bad dir ino"), std::string::npos);
                } else {
                    // The rest of the damaged block is skipped, later
                    // blocks are searched.
                    EXPECT_EQ(lookup(dvp, v.name, NL_OP_LOOKUP, &vp), ENOENT);
                    ASSERT_EQ(lookup(dvp, l.name, NL_OP_LOOKUP, &vp), 0);
                    EXPECT_EQ(VTOI(vp)->i_number, l.ino);
                    vrele(vp);
                    EXPECT_NE(ffs_test::console().find("mangled entry"), std::string::npos);
                }
                vrele(dvp);
                ASSERT_EQ(local.unmount(), 0);
                const std::vector<uint8_t> after(local.disk().begin() + blk, local.disk().begin() + blk + 512);
                // Neither mount mode may repair or otherwise touch the block, whatever the lookups
                // returned.
                EXPECT_EQ(before, after);
            }
        }
    }
}

// A whiteout hides its name from lookups, offers its slot to a create of
// the same name, and is replaced by the entry entered there.
TEST(UfsDir, WhiteoutHidesItsNameAndGivesUpItsSlot) {
    ffs_test::env e;
    const std::string img = ffs_test::image("ufsdir2");
    if (img.empty()) GTEST_SKIP() << "image not built";
    ASSERT_EQ(e.load(img), 0);
    ASSERT_EQ(e.mount(), 0);
    struct vnode* dvp = path_vnode("/mnt/tree");
    ASSERT_NE(dvp, nullptr);
    // The entry is copied before the temporary vector goes away at the end of the statement;
    // keeping the pointer would leave it dangling.
    const dent f1 = *find(entries(dvp), "f1");
    // This reference is held until the end, so the file stays in core while no entry names it and
    // can be entered again from the same inode.
    struct vnode* fvp = path_vnode("/mnt/tree/f1");
    ASSERT_NE(fvp, nullptr);

    // Turn the entry into a whiteout in place.
    struct vnode* vp = nullptr;
    // A delete lookup is needed even though the vnode is at hand, because it records where the
    // entry sits for ufs_dirremove().
    ASSERT_EQ(lookup(dvp, "f1", NL_OP_DELETE, &vp), 0);
    vrele(vp);
    // A copy, since the next lookup in this directory overwrites i_lookup.
    struct dirlookup_result ulr = VTOI(dvp)->i_lookup;
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    ASSERT_EQ(ufs_dirremove(dvp, &ulr, nullptr, NL_DO_WHITEOUT, 0), 0);
    (void)VOP_UNLOCK(dvp);
    // find() still returns the entry, as a whiteout keeps its name and has a nonzero inode number;
    // only that number and the type change, not the position.
    const dent wh = *find(entries(dvp), "f1");
    EXPECT_EQ(wh.ino, UFS_WINO);
    EXPECT_EQ(wh.type, DT_WHT);
    EXPECT_EQ(wh.off, f1.off);

    uint32_t flags = 0;
    EXPECT_EQ(lookup(dvp, "f1", NL_OP_LOOKUP, &vp, 0, &flags), ENOENT);
    // The flag separates a name that is hidden from one that was never there; the error is ENOENT
    // for both.
    EXPECT_NE(flags & NL_WHITEOUT_FOUND, 0u);
    // EJUSTRETURN is the success of a create lookup: the name is free, there is no vnode to
    // return, and i_lookup describes the slot to use.
    ASSERT_EQ(lookup(dvp, "f1", NL_OP_CREATE, &vp, 0, &flags), EJUSTRETURN);
    EXPECT_NE(flags & NL_WHITEOUT_FOUND, 0u);
    ulr = VTOI(dvp)->i_lookup;
    EXPECT_EQ(ulr.lr_offset, f1.off);
    // The offered slot is the whole record of the old entry, not just the bytes its name needs,
    // which is why the record length is unchanged after the entry is put back.
    EXPECT_EQ(ulr.lr_count, f1.reclen);

    // The same file comes back under its name, in the whiteout's place.
    struct componentname cn{};
    cn.op = NL_OP_CREATE;
    cn.flags = NL_LAST;
    cn.cred = curlwp->l_cred;
    cn.name = "f1";
    cn.namelen = 2;
    struct direct d{};
    // Fills d with the inode number, type and name taken from the file and the component. Nothing
    // reaches the directory until ufs_direnter() puts d into the slot described by ulr.
    ufs_makedirentry(VTOI(fvp), &cn, &d);
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    ASSERT_EQ(ufs_direnter(dvp, &ulr, nullptr, &d, &cn, nullptr), 0);
    (void)VOP_UNLOCK(dvp);
    const dent back = *find(entries(dvp), "f1");
    EXPECT_EQ(back.off, f1.off);
    EXPECT_EQ(back.ino, f1.ino);
    EXPECT_EQ(back.reclen, f1.reclen);
    EXPECT_EQ(back.type, DT_REG);
    ASSERT_EQ(lookup(dvp, "f1", NL_OP_LOOKUP, &vp), 0);
    // The same vnode and not merely the same number, because fvp has kept it in core throughout.
    EXPECT_EQ(vp, fvp);
    vrele(vp);
    vrele(fvp);
    vrele(dvp);
    unmount_checked(e);
}

// Removing the first entry of a directory block clears its inode number;
// removing a later one gives its space to the entry before it.  The name
// entered again takes the freed space back.
TEST(UfsDir, RemoveMergesIntoThePreviousEntryAndEnterTakesTheSpaceBack) {
    for (const char* flavour : {"ufsdir2", "ufsdir1old"}) {
        SCOPED_TRACE(flavour);
        ffs_test::env local;
        const std::string img = ffs_test::image(flavour);
        if (img.empty()) continue;
        ASSERT_EQ(local.load(img), 0);
        ASSERT_EQ(local.mount(), 0);
        struct vnode* dvp = path_vnode("/mnt/many");
        ASSERT_NE(dvp, nullptr);
        // Kept for the whole round: head, mid and each victim are pointers into it, and the final
        // layout is compared with it.
        const std::vector<dent> orig = entries(dvp);
        // A first entry of a block, and an entry in the middle of one.
        const dent* head = nullptr;
        const dent* mid = nullptr;
        // Starting at 1 leaves out the entry at offset 0 and makes orig[i - 1] valid. head is thus
        // the first entry of a later block.
        for (size_t i = 1; i < orig.size(); i++) {
            if (orig[i].off % 512 == 0 && head == nullptr) head = &orig[i];
            // The entry before it must share its block, or there would be nothing to merge into.
            if (orig[i].off % 512 != 0 && orig[i - 1].off / 512 == orig[i].off / 512 && orig[i].off > 512 &&
                mid == nullptr)
                mid = &orig[i];
        }
        ASSERT_NE(head, nullptr);
        ASSERT_NE(mid, nullptr);
        // The order matters. mid may directly follow head, and its removal is checked by finding
        // the previous entry by name, so head must have been entered again by then.
        for (const dent* victim : {head, mid}) {
            SCOPED_TRACE(victim->name);
            const std::string path = "/mnt/many/" + victim->name;
            struct vnode* fvp = path_vnode(path);
            ASSERT_NE(fvp, nullptr);
            struct vnode* vp = nullptr;
            ASSERT_EQ(lookup(dvp, victim->name, NL_OP_DELETE, &vp), 0);
            EXPECT_EQ(vp, fvp);
            vrele(vp);
            struct dirlookup_result ulr = VTOI(dvp)->i_lookup;
            EXPECT_EQ(ulr.lr_offset, victim->off);
            (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
            ASSERT_EQ(ufs_dirremove(dvp, &ulr, nullptr, 0, 0), 0);
            (void)VOP_UNLOCK(dvp);

            const std::vector<dent> now = entries(dvp);
            EXPECT_EQ(find(now, victim->name), nullptr);
            // Goes through namei, and so through the name cache that lookup() avoids: a removed
            // name must not come back from there.
            EXPECT_EQ(path_error(path), ENOENT);
            // Records do not cross a 512-byte boundary, so the first entry of a block has no
            // neighbour to give its space to. It stays as a free slot, and the number of records
            // is unchanged.
            if (victim->off % 512 == 0) {
                ASSERT_EQ(now.size(), orig.size());
                bool seen = false;
                for (const dent& d : now)
                    if (d.off == victim->off) {
                        seen = true;
                        EXPECT_EQ(d.ino, 0u);
                        EXPECT_EQ(d.reclen, victim->reclen);
                    }
                EXPECT_TRUE(seen);
            } else {
                ASSERT_EQ(now.size(), orig.size() - 1);
                const dent* prev = nullptr;
                // Looks for the victim by address, not by name, because it is itself an element of
                // orig.
                for (size_t i = 1; i < orig.size(); i++)
                    if (&orig[i] == victim) prev = &orig[i - 1];
                ASSERT_NE(prev, nullptr);
                const dent* merged = find(now, prev->name);
                ASSERT_NE(merged, nullptr);
                // Two records of 40 bytes, for example, become one of 80 under the earlier name.
                EXPECT_EQ(merged->reclen, prev->reclen + victim->reclen);
            }

            // Enter it again: the slot found is the space it left.
            ASSERT_EQ(lookup(dvp, victim->name, NL_OP_CREATE, &vp), EJUSTRETURN);
            ulr = VTOI(dvp)->i_lookup;
            struct componentname cn{};
            cn.op = NL_OP_CREATE;
            cn.flags = NL_LAST;
            cn.cred = curlwp->l_cred;
            cn.name = victim->name.c_str();
            cn.namelen = victim->name.size();
            struct direct d{};
            ufs_makedirentry(VTOI(fvp), &cn, &d);
            (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
            ASSERT_EQ(ufs_direnter(dvp, &ulr, nullptr, &d, &cn, nullptr), 0);
            (void)VOP_UNLOCK(dvp);
            const std::vector<dent> again = entries(dvp);
            const dent* back = find(again, victim->name);
            ASSERT_NE(back, nullptr);
            // The merged space starts right behind the bytes the previous entry needs. That is the
            // old offset again, given that the previous entry had no slack of its own.
            EXPECT_EQ(back->off, victim->off);
            EXPECT_EQ(back->ino, victim->ino);
            ASSERT_EQ(lookup(dvp, victim->name, NL_OP_LOOKUP, &vp), 0);
            EXPECT_EQ(vp, fvp);
            vrele(vp);
            vrele(fvp);
        }
        // The layout is the image's again.
        const std::vector<dent> fin = entries(dvp);
        // Compares with the layout before the first removal, so a fault that one round leaves
        // behind shows up even if that round's own checks passed.
        ASSERT_EQ(fin.size(), orig.size());
        for (size_t i = 0; i < fin.size(); i++) {
            EXPECT_EQ(fin[i].off, orig[i].off);
            EXPECT_EQ(fin[i].ino, orig[i].ino);
            EXPECT_EQ(fin[i].name, orig[i].name);
        }
        vrele(dvp);
        unmount_checked(local);
    }
}

TEST(UfsDir, EmptyMeansOnlyDotDotDotAndWhiteouts) {
    ffs_test::env e;
    const std::string img = ffs_test::image("ufsdir2");
    if (img.empty()) GTEST_SKIP() << "image not built";
    ASSERT_EQ(e.load(img), 0);
    ASSERT_EQ(e.mount(), 0);
    struct row {
        const char* dir;
        const char* whiteout;  // made into a whiteout first, or null
        int empty;
    };
    // The rows share one mount and run in order. /mnt/tree/full must be seen with its file first,
    // because the last row turns that file into a whiteout for good.
    const row rows[] = {
        {"/mnt/tree/e1", nullptr, 1},
        {"/mnt/tree/a/e2", nullptr, 1},
        {"/mnt/tree/a", nullptr, 0},
        {"/mnt/tree/full", nullptr, 0},
        {"/mnt/tree/full", "x", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.dir) + (r.whiteout ? " with a whiteout" : ""));
        struct vnode* dvp = path_vnode(r.dir);
        ASSERT_NE(dvp, nullptr);
        // Supplies the inode number that the directory's \"..\" is expected to carry.
        struct vnode* pvp = path_vnode(std::string(r.dir) + "/..");
        ASSERT_NE(pvp, nullptr);
        if (r.whiteout != nullptr) {
            struct vnode* vp = nullptr;
            ASSERT_EQ(lookup(dvp, r.whiteout, NL_OP_DELETE, &vp), 0);
            vrele(vp);
            struct dirlookup_result ulr = VTOI(dvp)->i_lookup;
            (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
            ASSERT_EQ(ufs_dirremove(dvp, &ulr, nullptr, NL_DO_WHITEOUT, 0), 0);
            (void)VOP_UNLOCK(dvp);
        }
        (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
        // The result is a truth value, 1 for empty, not an error code. The parent's number is part
        // of the question: a directory whose \"..\" names another inode does not count as empty.
        EXPECT_EQ(ufs_dirempty(VTOI(dvp), VTOI(pvp)->i_number, curlwp->l_cred), r.empty);
        // Another parent's number: ".." no longer matches.
        EXPECT_EQ(ufs_dirempty(VTOI(dvp), VTOI(dvp)->i_number, curlwp->l_cred), 0);
        (void)VOP_UNLOCK(dvp);
        vrele(pvp);
        vrele(dvp);
    }
}

// In a sticky directory only the owners of the directory or of the file
// may take a name away; elsewhere write permission on the directory is
// enough.
TEST(UfsDir, StickyDirectoryKeepsOthersFromDeleting) {
    ffs_test::env e;
    const std::string img = ffs_test::image("ufsdir2");
    if (img.empty()) GTEST_SKIP() << "image not built";
    ASSERT_EQ(e.load(img), 0);
    ASSERT_EQ(e.mount(), 0);
    struct row {
        const char* dir;
        uid_t uid;
        uint32_t op;
        int error;
    };
    // The rows change one thing at a time: the user in the sticky directory, then the operation,
    // then the directory. /mnt/tree fails with EACCES and not EPERM, since there the write
    // permission itself is missing. Nothing is removed, as these are lookups only, so the rows can
    // share one name.
    const row rows[] = {
        {"/mnt/sticky", kauth_test::kRoot, NL_OP_DELETE, 0},
        {"/mnt/sticky", 1000, NL_OP_DELETE, 0},
        {"/mnt/sticky", 2000, NL_OP_DELETE, EPERM},
        {"/mnt/sticky", 2000, NL_OP_LOOKUP, 0},
        {"/mnt/open", 2000, NL_OP_DELETE, 0},
        {"/mnt/tree", 2000, NL_OP_DELETE, EACCES},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.dir) + " as " + std::to_string(r.uid) + " op " + std::to_string(r.op));
        struct vnode* dvp = path_vnode(r.dir);
        ASSERT_NE(dvp, nullptr);
        const char* name = std::string(r.dir) == "/mnt/tree" ? "f1" : "theirs";
        // Made after the path is resolved, so the row's user needs no rights on the way to the
        // directory, and gone at the end of each round.
        kauth_test::acting_as as(r.uid);
        struct vnode* vp = nullptr;
        struct componentname cn{};
        cn.op = r.op;
        cn.flags = NL_LAST;
        // The lookup judges the request by the credentials in the component, so these must be the
        // row's user's.
        cn.cred = as.cred();
        cn.name = name;
        cn.namelen = strlen(name);
        (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
        cache_purge1(dvp, nullptr, 0, PURGE_CHILDREN);
        EXPECT_EQ(VOP_LOOKUP(dvp, &vp, &cn), r.error);
        (void)VOP_UNLOCK(dvp);
        // Set only where the lookup succeeded; the refused rows leave it null.
        if (vp != nullptr) vrele(vp);
        vrele(dvp);
    }
    unmount_checked(e);
}

// Fifos serve as files because each needs just an inode and a directory entry, with no data
// blocks. Returns 0 or the error.
int make_name(const std::string& path) { return do_sys_mkfifoat(curlwp, AT_FDCWD, path.c_str(), 0644); }

// 31-byte names: 40-byte entries.
std::string long_name(int i) {
    // For two-digit numbers the text has 30 characters; with the 8-byte header and the NUL that is
    // 39 bytes, rounded up to 40. dirsiz(31), which the tests compare with, gives the same 40.
    char b[40];
    snprintf(b, sizeof b, "n%02d-a-name-of-thirty-one-bytes", i);
    return b;
}

// Names go into the free space of the directory's blocks until none is
// left; the next one gets a new 512-byte block of its own.
TEST(UfsDir, CreateFillsTheBlockThenAppendsOne) {
    for (const char* flavour : {"ufsdir2", "ufsdir1old"}) {
        SCOPED_TRACE(flavour);
        ffs_test::env e;
        const std::string img = ffs_test::image(flavour);
        if (img.empty()) continue;
        ASSERT_EQ(e.load(img), 0);
        ASSERT_EQ(e.mount(), 0);
        struct vnode* dvp = path_vnode("/mnt/tree/full");
        ASSERT_NE(dvp, nullptr);
        ASSERT_EQ(VTOI(dvp)->i_size, 512u);
        int n = 0;
        // Stops at the first name that makes the directory grow, and that name is number n - 1.
        // With 36 bytes taken by \".\", \"..\" and \"x\", eleven names of 40 bytes fit into the
        // remaining 476 and the twelfth needs a new block. The limit of 40 ends the loop if the
        // size never changes.
        for (; n < 40 && VTOI(dvp)->i_size == 512; n++) ASSERT_EQ(make_name("/mnt/tree/full/" + long_name(n)), 0);
        ASSERT_EQ(VTOI(dvp)->i_size, 1024u);
        const std::vector<dent> ents = entries(dvp);
        const dent* grown = find(ents, long_name(n - 1));
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(grown->off, 512);
        // The only entry of a block owns all of it, so the free space behind the name is part of
        // its record.
        EXPECT_EQ(grown->reclen, 512);
        // The first block is used up: no entry in it has room for another.
        int sum = 0;
        for (const dent& d : ents) {
            if (d.off >= 512) continue;
            sum += d.reclen;
            // The record length less what the name needs is the slack that a new entry could be
            // cut from.
            EXPECT_LT(d.reclen - int(db::dirsiz(int(d.name.size()))), db::dirsiz(31)) << d.name;
        }
        // The records must cover the block without gaps or overlap.
        EXPECT_EQ(sum, 512);
        for (int i = 0; i < n; i++) {
            struct vnode* vp = nullptr;
            EXPECT_EQ(lookup(dvp, long_name(i), NL_OP_LOOKUP, &vp), 0) << long_name(i);
            if (vp != nullptr) vrele(vp);
        }
        vrele(dvp);
        unmount_checked(e);
    }
}

// Gaps left by removals that are each too small for a long name are
// gathered by packing the entries of the block, which keep their order.
TEST(UfsDir, CreatePacksScatteredSpaceAndKeepsOrder) {
    for (const char* flavour : {"ufsdir2", "ufsdir1old"}) {
        SCOPED_TRACE(flavour);
        ffs_test::env e;
        const std::string img = ffs_test::image(flavour);
        if (img.empty()) continue;
        ASSERT_EQ(e.load(img), 0);
        ASSERT_EQ(e.mount(), 0);
        struct vnode* dvp = path_vnode("/mnt/tree/full");
        ASSERT_NE(dvp, nullptr);
        // Fill the block until no entry has room for another name.
        auto most_room = [&] {
            // Finds the largest single piece of free space: the slack behind a live name, or the
            // whole record where the slot is free. The directory is read again on each call, so
            // the figure follows every change.
            int most = 0;
            for (const dent& d : entries(dvp))
                most = std::max(most, d.reclen - (d.ino != 0 ? int(db::dirsiz(int(d.name.size()))) : 0));
            return most;
        };
        int n = 0;
        while (n < 40 && most_room() >= db::dirsiz(31)) ASSERT_EQ(make_name("/mnt/tree/full/" + long_name(n++)), 0);
        // The room is checked before each create, so the filling stops just short of growing the
        // directory.
        ASSERT_EQ(VTOI(dvp)->i_size, 512u);
        // With six names, numbers 1 and 3 are removed and number 5 stays as the tail: two gaps is
        // the least that can add up to the space needed.
        ASSERT_GE(n, 6);
        // Every other name goes: 40-byte gaps behind the names left.
        for (int i = 1; i < n - 1; i += 2)
            ASSERT_EQ(do_sys_unlink(("/mnt/tree/full/" + long_name(i)).c_str(), UIO_SYSSPACE), 0);
        std::vector<std::string> order;
        for (const dent& d : entries(dvp))
            if (d.ino != 0 && d.off < 512) order.push_back(d.name);
        // 64 bytes: more than any gap, less than two.
        const std::string big = "a-name-long-enough-to-need-sixty-four-bytes-of-entry";
        // 52 letters, the 8-byte header and the NUL make 61 bytes, rounded up to 64. One 40-byte
        // gap is too small and two give 80, so the name fits only after entries have been moved
        // together.
        ASSERT_EQ(db::dirsiz(int(big.size())), 64);
        ASSERT_EQ(make_name("/mnt/tree/full/" + big), 0);
        const std::vector<dent> ents = entries(dvp);
        std::vector<std::string> now;
        for (const dent& d : ents)
            if (d.ino != 0 && d.off < 512 && d.name != big) now.push_back(d.name);
        // Packing slides entries towards the start of the block but may not reorder or lose any;
        // the new name is left out of the comparison.
        EXPECT_EQ(now, order);
        const dent* placed = find(ents, big);
        ASSERT_NE(placed, nullptr);
        EXPECT_LT(placed->off, 512) << "packed into the first block, not appended";
        const dent* tail = find(ents, long_name(n - 1));
        ASSERT_NE(tail, nullptr);
        // The new entry sits where enough space came together, in front of the last name, not at
        // the end of the block.
        EXPECT_LT(placed->off, tail->off);
        int sum = 0;
        for (const dent& d : ents)
            if (d.off < 512) sum += d.reclen;
        EXPECT_EQ(sum, 512);
        vrele(dvp);
        unmount_checked(e);
    }
}

// A rename to a longer name in the same directory whose new entry is made
// by packing the block: the old name, moved by the packing or now behind
// the new entry, is removed where it then is.
TEST(UfsDir, RenameIntoPackedSpaceRemovesTheMovedOldName) {
    for (const char* flavour : {"ufsdir2", "ufsdir1old"}) {
        // The gaps behind names 0 and 2 together hold the new entry. Name 2 is therefore moved up
        // by the packing, while name 4 keeps its place behind the new entry. Both are even, so
        // neither is among the names unlinked below.
        for (const int source : {2, 4}) {
            SCOPED_TRACE(std::string(flavour) + " source " + std::to_string(source));
            ffs_test::env e;
            const std::string img = ffs_test::image(flavour);
            if (img.empty()) continue;
            ASSERT_EQ(e.load(img), 0);
            ASSERT_EQ(e.mount(), 0);
            struct vnode* dvp = path_vnode("/mnt/tree/full");
            ASSERT_NE(dvp, nullptr);
            auto most_room = [&] {
                int most = 0;
                for (const dent& d : entries(dvp))
                    most = std::max(most, d.reclen - (d.ino != 0 ? int(db::dirsiz(int(d.name.size()))) : 0));
                return most;
            };
            int n = 0;
            while (n < 40 && most_room() >= db::dirsiz(31))
                ASSERT_EQ(make_name("/mnt/tree/full/" + long_name(n++)), 0);
            // Guarantees that name 4 exists and is not the last one.
            ASSERT_GE(n, 6);
            for (int i = 1; i < n - 1; i += 2)
                ASSERT_EQ(do_sys_unlink(("/mnt/tree/full/" + long_name(i)).c_str(), UIO_SYSSPACE), 0);
            const std::vector<dent> before = entries(dvp);
            const dent* src = find(before, long_name(source));
            ASSERT_NE(src, nullptr);
            // Remembered to show that the new name leads to the same file and not to a fresh one.
            const uint32_t src_ino = src->ino;
            const std::string big = "a-name-long-enough-to-need-sixty-four-bytes-of-entry";
            // The new name is entered before the old one is removed, so an offset for the old name
            // taken before the packing may by then point at some other entry.
            ASSERT_EQ(do_sys_rename(("/mnt/tree/full/" + long_name(source)).c_str(),
                                    ("/mnt/tree/full/" + big).c_str(), UIO_SYSSPACE, 0),
                      0);
            const std::vector<dent> after = entries(dvp);
            EXPECT_EQ(find(after, long_name(source)), nullptr);
            const dent* placed = find(after, big);
            ASSERT_NE(placed, nullptr);
            EXPECT_EQ(placed->ino, src_ino);
            EXPECT_LT(placed->off, 512);
            // Every other name is where a lookup finds it, to the same file.
            for (const dent& d : before) {
                if (d.ino == 0 || d.name == long_name(source)) continue;
                const dent* now = find(after, d.name);
                ASSERT_NE(now, nullptr) << d.name;
                EXPECT_EQ(now->ino, d.ino) << d.name;
            }
            struct vnode* vp = path_vnode("/mnt/tree/full/" + big);
            ASSERT_NE(vp, nullptr);
            // One name, one link: the rename has to end with the count it began with.
            EXPECT_EQ(VTOI(vp)->i_nlink, 1);
            vrele(vp);
            vrele(dvp);
            unmount_checked(e);
        }
    }
}

// A create that finds its slot before blocks holding nothing any more
// cuts the directory back to its last useful block.
TEST(UfsDir, CreateCutsOffEmptyTrailingBlocks) {
    for (const char* flavour : {"ufsdir2", "ufsdir1old"}) {
        SCOPED_TRACE(flavour);
        ffs_test::env e;
        const std::string img = ffs_test::image(flavour);
        if (img.empty()) continue;
        ASSERT_EQ(e.load(img), 0);
        ASSERT_EQ(e.mount(), 0);
        struct vnode* dvp = path_vnode("/mnt/many");
        ASSERT_NE(dvp, nullptr);
        const int64_t size = int64_t(VTOI(dvp)->i_size);
        // At least three blocks, so that emptying the last one leaves others behind the block
        // where the new name goes.
        ASSERT_GE(size, 1536);
        const std::vector<dent> ents = entries(dvp);
        // Empty the last block, and make room for a short name in the first.
        std::vector<std::string> gone;
        for (const dent& d : ents)
            if (d.ino != 0 && d.off >= size - 512) gone.push_back(d.name);
        ASSERT_FALSE(gone.empty());
        const dent* mid = nullptr;
        // Offsets up to 24 cover \".\" and \"..\", 12 bytes each, and whatever follows them
        // directly; the upper limit keeps the choice in the first block. The space of any such
        // entry is enough for \"s\", which needs 12 bytes.
        for (const dent& d : ents)
            if (d.ino != 0 && d.off > 24 && d.off < 400 && d.name.size() > 2) {
                mid = &d;
                break;
            }
        ASSERT_NE(mid, nullptr);
        gone.push_back(mid->name);
        for (const std::string& g : gone)
            ASSERT_EQ(do_sys_unlink(("/mnt/many/" + g).c_str(), UIO_SYSSPACE), 0) << g;
        // Removing names does not shorten the directory, even with its last block empty; that is
        // left to the next create.
        EXPECT_EQ(int64_t(VTOI(dvp)->i_size), size);
        ASSERT_EQ(make_name("/mnt/many/s"), 0);
        // Exactly one block goes, since the one before it still holds names.
        EXPECT_EQ(int64_t(VTOI(dvp)->i_size), size - 512);
        const std::vector<dent> now = entries(dvp);
        const dent* s_ent = find(now, "s");
        ASSERT_NE(s_ent, nullptr);
        EXPECT_LT(s_ent->off, 512);
        for (const dent& d : ents) {
            if (d.ino == 0) continue;
            const bool removed = std::find(gone.begin(), gone.end(), d.name) != gone.end();
            // Checks both directions at once: removed names are absent, and the others survived
            // the cut.
            EXPECT_EQ(find(now, d.name) == nullptr, removed) << d.name;
        }
        vrele(dvp);
        unmount_checked(e);
    }
}

// An entry found past the directory's size: a writable mount refuses the
// lookup, a read-only one raises the size in core to cover the entry.
TEST(UfsDir, EntryPastTheSizeIsReported) {
    for (const bool rdonly : {false, true}) {
        SCOPED_TRACE(rdonly ? "read-only" : "writable");
        ffs_test::env e;
        const std::string img = ffs_test::image("ufsdir2");
        if (img.empty()) GTEST_SKIP() << "image not built";
        ASSERT_EQ(e.load(img), 0);
        ASSERT_EQ(e.mount(rdonly ? MNT_RDONLY : 0), 0);
        struct vnode* dvp = path_vnode("/mnt/many");
        ASSERT_NE(dvp, nullptr);
        const std::vector<dent> ents = entries(dvp);
        const dent* victim = nullptr;
        // The lower limit keeps the reduced size inside the second block: off is above 612, so off
        // - 40 is above 572.
        for (const dent& d : ents)
            if (d.ino != 0 && d.off > 512 + 100 && d.off < 1024) {
                victim = &d;
                break;
            }
        ASSERT_NE(victim, nullptr);
        // The true size, put back at the end.
        const uint64_t size = VTOI(dvp)->i_size;
        // Where the victim's own bytes end, without the slack in its record.
        const int64_t end = victim->off + db::dirsiz(int(victim->name.size()));
        // Still inside the same search, which ends at the next 512 bytes.
        VTOI(dvp)->i_size = uint64_t(victim->off - 40);
        (void)ffs_test::console();
        struct vnode* vp = nullptr;
        // With the victim at 640 the size is now 600, and the search, running to the next multiple
        // of 512, still reaches it before 1024.
        const int error = lookup(dvp, victim->name, NL_OP_LOOKUP, &vp);
        EXPECT_NE(ffs_test::console().find("i_size too small"), std::string::npos);
        if (rdonly) {
            ASSERT_EQ(error, 0);
            EXPECT_EQ(VTOI(vp)->i_number, victim->ino);
            vrele(vp);
            // The size grows just far enough to take in the entry: one at 640 needing 40 bytes
            // gives 680, not the full block.
            EXPECT_EQ(int64_t(VTOI(dvp)->i_size), end);
        } else {
            EXPECT_EQ(error, EIO);
            // A refused lookup must leave the size as it found it.
            EXPECT_EQ(VTOI(dvp)->i_size, uint64_t(victim->off - 40));
        }
        // Restored before the unmount, so that the changed size does not outlive the test in the
        // inode.
        VTOI(dvp)->i_size = size;
        vrele(dvp);
        ASSERT_EQ(e.unmount(), 0);
    }
}

}  // namespace
