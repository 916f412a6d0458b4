// ISO 9660 lookup and listing on mounted images: versions of one name
// merged or listed, associated files before their main file, names with
// and without versions, the search hint and its second pass, padding at
// a block's end, short records, cookies and small buffers, read-only
// refusals, Rock Ridge case rules and Joliet names, and the transfers a
// cold read of a large file takes.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fs/cd9660/cd9660_node.h"
#include "fs/cd9660/iso.h"
#include "fs/cd9660/tests/cd9660_vn_env.h"
#include "fs/cd9660/tests/cd9660_vn_image.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

using isoimg::dot;
using isoimg::dotdot;
using isoimg::file;
using isoimg::subdir;

// PAD fills two blocks, 23 and 24, so SHORT starts at 25. The six small files use blocks 40 to 45.
constexpr uint32_t kRoot = 20, kVers = 21, kAssoc = 22, kPad = 23, kShort = 25, kData = 40;

// The byte address of the record of `id` in a directory block.
uint64_t record_addr(const isoimg::image& im, uint32_t block, const std::string& id, bool assoc = false) {
    // Steps from record to record by the length in byte 0 and stops at the first zero length. The
    // id's length is at 32 and its bytes start at 33. The flag byte at 25 must match as well,
    // because an associated file and its main file share one id.
    const uint8_t* b = &im.img[block * 2048];
    for (int off = 0; off < 2048 && b[off] != 0; off += b[off])
        if (b[off + 32] == id.size() && memcmp(b + off + 33, id.data(), id.size()) == 0 &&
            ((b[off + 25] & ISO_FILE_ASSOCIATED) != 0) == assoc)
            return uint64_t(block) * 2048 + uint64_t(off);
    // Zero can mean "not found": the directories here start at block 20, byte 40960, so no record
    // has address 0.
    return 0;
}

isoimg::rec assoc_file(const std::string& id, uint32_t extent, uint32_t size) {
    isoimg::rec r = file(id, extent, size);
    r.flags = ISO_FILE_ASSOCIATED;
    return r;
}

isoimg::image tree_image() {
    isoimg::image im(64);
    // The root is laid out first because its size goes into the volume descriptor and into the
    // ".." records of the directories below.
    const uint32_t size = im.dir(kRoot, {dot(kRoot), dotdot(kRoot), subdir("ASSOC", kAssoc), subdir("PAD", kPad, 4096),
                                         file("README.;1", kData + 4, 6), subdir("SHORT", kShort),
                                         subdir("VERS", kVers), file("ZZZ.;1", kData + 5, 3)});
    im.pvd(kRoot, size);
    // Version 2 comes before version 1 and the two hold different data, so a test can tell which
    // record a bare "foo" reached.
    im.dir(kVers, {dot(kVers), dotdot(kRoot, size), file("FOO.;2", kData, 2), file("FOO.;1", kData + 1, 2)});
    // Both records have the id FOO.;1; the associated flag is all that tells them apart by name.
    im.dir(kAssoc, {dot(kAssoc), dotdot(kRoot, size), assoc_file("FOO.;1", kData + 2, 2), file("FOO.;1", kData + 3, 2)});
    // PAD: "A" at the start of its first block, zeros to the block's end,
    // "B" in the second.
    im.dir(kPad, {dot(kPad, 4096), dotdot(kRoot, size), file("A.;1", kData, 2)});
    // The second block carries on the same directory, so it has no "." or ".." of its own.
    im.dir(kPad + 1, {file("B.;1", kData + 1, 2)});
    // SHORT: a record of length 20 between "A" and "C".
    isoimg::rec bad = file("X.;1", kData, 2);
    // 20 is less than the 33 fixed bytes before a record's name, so no valid record can have this
    // length.
    bad.length = 20;
    isoimg::rec c = file("C.;1", kData, 2);
    std::vector<isoimg::bytes> raw = {isoimg::record(dot(kShort)), isoimg::record(dotdot(kRoot, size)),
                                      isoimg::record(file("A.;1", kData, 2))};
    isoimg::bytes b = isoimg::record(bad);
    // The bytes are cut to the same 20, so C.;1 starts just where the false length points. A
    // reader that merely skipped the bad record would find C, which the tests rule out.
    b.resize(20);
    raw.push_back(b);
    raw.push_back(isoimg::record(c));
    im.dir_raw(kShort, raw);
    const char* data[] = {"v2", "v1", "as", "ma", "readme", "zzz"};
    // The index is the block's distance from kData: "v2" goes to 40, "v1" to 41 and "zzz" to 45.
    for (int i = 0; i < 6; i++) im.data(kData + i, data[i]);
    return im;
}

std::vector<std::string> names(const std::vector<cd9660_vn::listed>& l) {
    std::vector<std::string> out;
    for (const auto& e : l) out.push_back(e.name);
    return out;
}

class Cd9660Lookup : public ::testing::Test {
   protected:
    void SetUp() override { im_ = tree_image(); }
    void mount(int flags = 0) { ASSERT_EQ(e_.mount_bytes(im_.img, flags), 0) << ffs_test::console(); }
    // Turns a failure into text so that one table can hold contents and errors alike; "error 2" is
    // ENOENT.
    std::string contents(const std::string& rel) {
        std::string s;
        const int error = e_.read(rel, &s);
        return error == 0 ? s : "error " + std::to_string(error);
    }
    // VOP_LOOKUP of one name in the root; the result released.
    int in_root(const std::string& name, uint32_t op = NL_OP_LOOKUP, struct vnode** keep = nullptr) {
        // The root comes back locked and referenced, and vput() below gives up both. A caller must
        // therefore not hold the root locked. With keep, the found vnode's reference passes to the
        // caller, who must vrele() it.
        struct vnode* root = e_.root();
        struct vnode* vp = nullptr;
        const int error = e_.lookup_in(root, name, &vp, op);
        if (vp != nullptr && keep != nullptr) {
            *keep = vp;
        } else if (vp != nullptr) {
            vrele(vp);
        }
        vput(root);
        return error;
    }
    isoimg::image im_{1};
    cd9660_vn::env e_;
};

TEST_F(Cd9660Lookup, VersionsOfOneNameAreListedOnceByDefaultAndEachInStrictMode) {
    mount();
    std::vector<cd9660_vn::listed> l;
    ASSERT_EQ(e_.list("vers", &l), 0);
    EXPECT_EQ(names(l), (std::vector<std::string>{".", "..", "foo"}));
    ASSERT_EQ(l.size(), 3u);
    // The merged entry carries the file number of the last record, FOO.;1, the same one that a
    // lookup of plain "foo" opens.
    EXPECT_EQ(l[2].fileno, record_addr(im_, kVers, "FOO.;1"));
    EXPECT_EQ(l[0].fileno, uint64_t(kVers) * 2048);
    EXPECT_EQ(l[1].fileno, uint64_t(kRoot) * 2048);
    // A name without a version finds the last record, and ".;N" picks one version. A version
    // without the dot, as in "foo;2" or "readme;1", is not found, since the dot is part of the
    // recorded id.
    struct {
        const char* path;
        const char* got;
    } cases[] = {{"vers/foo", "v1"}, {"vers/foo.;2", "v2"}, {"vers/foo.;1", "v1"}, {"vers/foo.;3", "error 2"},
                 {"vers/foo;2", "error 2"}, {"readme", "readme"}, {"README", "readme"}, {"readme.;1", "readme"},
                 {"readme;1", "error 2"}, {"readme;2", "error 2"}};
    for (const auto& c : cases) EXPECT_EQ(contents(c.path), c.got) << c.path;
    ASSERT_EQ(e_.unmount(), 0);
    // Cleared by hand before the same environment mounts the image again with other flags.
    e_.mp = nullptr;
    mount(CDMNT_VERSIONS);
    l.clear();
    ASSERT_EQ(e_.list("vers", &l), 0);
    EXPECT_EQ(names(l), (std::vector<std::string>{".", "..", "foo.;2", "foo.;1"}));
}

TEST_F(Cd9660Lookup, AnAssociatedFileIsListedBeforeItsMainFileAndFoundWithAnEqualsSign) {
    mount();
    std::vector<cd9660_vn::listed> l;
    ASSERT_EQ(e_.list("assoc", &l), 0);
    EXPECT_EQ(names(l), (std::vector<std::string>{".", "..", "=foo", "foo"}));
    ASSERT_EQ(l.size(), 4u);
    // The file numbers show that "=foo" stands for the flagged record and "foo" for the plain one,
    // not two names for one record.
    EXPECT_EQ(l[2].fileno, record_addr(im_, kAssoc, "FOO.;1", true));
    EXPECT_EQ(l[3].fileno, record_addr(im_, kAssoc, "FOO.;1", false));
    EXPECT_EQ(contents("assoc/=foo"), "as");
    EXPECT_EQ(contents("assoc/foo"), "ma");
}

TEST_F(Cd9660Lookup, CookiesAreTheOffsetsJustAfterEachListedRecord) {
    mount();
    struct vnode* vp = nullptr;
    ASSERT_EQ(e_.lookup("vers", &vp), 0);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    std::vector<cd9660_vn::listed> l;
    std::vector<int64_t> cookies;
    int64_t off = 0;
    int eof = 0;
    ASSERT_EQ(e_.readdir(vp, &off, 4096, &l, &eof, &cookies), 0);
    // ".", "..": 34 bytes each; FOO.;2 and FOO.;1: 40 each.
    EXPECT_EQ(cookies, (std::vector<int64_t>{34, 68, 148}));
    EXPECT_EQ(off, 148);
    EXPECT_EQ(eof, 1);
    vput(vp);
}

TEST_F(Cd9660Lookup, ASmallBufferTakesTheListingOneCallAtATimeAndTheEndKeepsItsOffset) {
    mount();
    struct vnode* root = e_.root();
    std::vector<cd9660_vn::listed> l;
    int64_t off = 0;
    // Starts as the opposite of the expected value, so the check below proves that the call wrote
    // it.
    int eof = 1;
    ASSERT_EQ(e_.readdir(root, &off, 16, &l, &eof), 0);  // room for "." only
    EXPECT_EQ(names(l), (std::vector<std::string>{"."}));
    EXPECT_EQ(off, 34);
    EXPECT_EQ(eof, 0);
    l.clear();
    // Goes on from offset 34 with a large buffer: nothing is repeated and nothing left out.
    ASSERT_EQ(e_.readdir(root, &off, 4096, &l, &eof), 0);
    EXPECT_EQ(names(l), (std::vector<std::string>{"..", "assoc", "pad", "readme", "short", "vers", "zzz"}));
    EXPECT_EQ(eof, 1);
    const int64_t end = off;
    l.clear();
    eof = 0;
    // A call at the end is no error. It returns no entries, leaves the offset where it was and
    // sets eof again.
    ASSERT_EQ(e_.readdir(root, &off, 4096, &l, &eof), 0);
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(off, end);
    EXPECT_EQ(eof, 1);
    vput(root);
}

TEST_F(Cd9660Lookup, DotDotOfTheRootIsTheRoot) {
    mount();
    struct vnode* vp = nullptr;
    ASSERT_EQ(in_root("..", NL_OP_LOOKUP, &vp), 0);
    EXPECT_TRUE(vp->v_vflag & VV_ROOT);
    // An inode number here is the byte address of the directory's first block, 20 * 2048 = 40960.
    EXPECT_EQ(VTOI(vp)->i_number, uint64_t(kRoot) * 2048);
    vrele(vp);
}

TEST_F(Cd9660Lookup, TheHintStartsTheNextSearchAndNamesBeforeItAreFoundInASecondPass) {
    mount();
    struct vnode* root = e_.root();
    // The lock is dropped because in_root() takes it itself. The reference is kept until the end,
    // so dp and its hint stay valid between the lookups.
    struct cd9660_inode* dp = VTOI(root);
    (void)VOP_UNLOCK(root);
    ASSERT_EQ(in_root("zzz"), 0);
    // The hint counts from the directory's start, while record_addr() counts from the disk's.
    // ZZZ.;1 is at 34 + 34 + 38 + 36 + 42 + 38 + 38 = 260.
    const uint64_t zzz = record_addr(im_, kRoot, "ZZZ.;1") - uint64_t(kRoot) * 2048;
    EXPECT_EQ(dp->i_diroff, zzz);
    struct {
        const char* name;
        int error;
    } cases[] = {{"readme", 0}, {"zzz", 0}, {".", 0}, {"..", 0}, {"absent", ENOENT}, {"assoc", 0}};
    for (const auto& c : cases) {
        // Put back to the last record before each lookup, so names that lie earlier must be found
        // after wrapping round, and "absent" must fail after both passes instead of searching on.
        dp->i_diroff = static_cast<uint32_t>(zzz);
        EXPECT_EQ(in_root(c.name), c.error) << c.name;
    }
    // The last case found "assoc", so the hint has moved back to that record, at 34 + 34 = 68.
    EXPECT_EQ(dp->i_diroff, record_addr(im_, kRoot, "ASSOC") - uint64_t(kRoot) * 2048);
    vrele(root);
}

TEST_F(Cd9660Lookup, ZerosAtTheEndOfABlockContinueAtTheNextBlock) {
    mount();
    std::vector<cd9660_vn::listed> l;
    ASSERT_EQ(e_.list("pad", &l), 0);
    EXPECT_EQ(names(l), (std::vector<std::string>{".", "..", "a", "b"}));
    // Lookup has to cross the zeros just as the listing does. B's data block is 41, which holds
    // "v1".
    EXPECT_EQ(contents("pad/b"), "v1");
}

TEST_F(Cd9660Lookup, AShortRecordFailsTheListingAndHidesWhatFollowsFromLookup) {
    mount();
    EXPECT_EQ(contents("short/a"), "v2");
    // Lookup reports ENOENT for what lies past the bad record, not EINVAL as the listing does.
    EXPECT_EQ(contents("short/c"), "error 2");
    struct vnode* vp = nullptr;
    ASSERT_EQ(e_.lookup("short", &vp), 0);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    std::vector<cd9660_vn::listed> l;
    int64_t off = 0;
    int eof = 0;
    EXPECT_EQ(e_.readdir(vp, &off, 4096, &l, &eof), EINVAL);
    // The record of "a" is good and ends at 108, but the call fails before that entry is
    // delivered. The offset therefore stays at 68, just after "..", and matches the names that
    // were returned.
    EXPECT_EQ(names(l), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(off, 68);
    vput(vp);
}

TEST_F(Cd9660Lookup, ChangesToTheNamespaceAreReadOnlyErrors) {
    mount();
    // A missing name gives ENOENT for a plain lookup alone; create, delete and rename give EROFS
    // whether or not the name exists.
    struct {
        const char* name;
        uint32_t op;
        int error;
    } cases[] = {{"new", NL_OP_CREATE, EROFS}, {"readme", NL_OP_DELETE, EROFS}, {"readme", NL_OP_RENAME, EROFS},
                 {"new", NL_OP_RENAME, EROFS}, {"new", NL_OP_LOOKUP, ENOENT}, {"new", NL_OP_DELETE, EROFS}};
    for (const auto& c : cases) EXPECT_EQ(in_root(c.name, c.op), c.error) << c.name << " " << c.op;
}

TEST(Cd9660Names, RockRidgeLookupIsCaseSensitiveUnlessAskedAndJolietNamesLoseTheirVersion) {
    std::vector<uint8_t> img;
    std::string out;
    // One image carries both Rock Ridge and Joliet names, so the three mounts below differ in
    // their flags and not in the disk.
    ASSERT_EQ(cd9660_vn::env::genisoimage({{"Mixed Case.txt", "m"}}, "-R -J", &img, &out), 0) << out;
    {
        cd9660_vn::env e;
        ASSERT_EQ(e.mount_bytes(img), 0);
        std::string s;
        EXPECT_EQ(e.read("Mixed Case.txt", &s), 0);
        EXPECT_EQ(s, "m");
        EXPECT_EQ(e.read("mixed case.txt", &s), ENOENT);
        std::vector<cd9660_vn::listed> l;
        ASSERT_EQ(e.list("", &l), 0);
        EXPECT_EQ(names(l), (std::vector<std::string>{".", "..", "Mixed Case.txt"}));
    }
    {
        cd9660_vn::env e;
        ASSERT_EQ(e.mount_bytes(img, CDMNT_RR_CASEINS), 0);
        std::string s;
        EXPECT_EQ(e.read("mixed case.txt", &s), 0);
    }
    {
        cd9660_vn::env e;
        // With Rock Ridge turned off the mount takes the Joliet names, which keep case and space;
        // the listing shows them without a version.
        ASSERT_EQ(e.mount_bytes(img, CDMNT_NO_ROCKRIDGE), 0);
        ASSERT_EQ(e.imp()->im_joliet_level, 3);
        std::vector<cd9660_vn::listed> l;
        ASSERT_EQ(e.list("", &l), 0);
        EXPECT_EQ(names(l), (std::vector<std::string>{".", "..", "Mixed Case.txt"}));
        struct vnode* root = e.root();
        register_t v = 0;
        EXPECT_EQ(VOP_PATHCONF(root, 4, &v), 0);
        EXPECT_EQ(v, 37);
        vput(root);
    }
}

// genisoimage moves directories deeper than eight levels to rr_moved and
// leaves a CL entry in the parent, a PL entry for "..": lookup and listing
// follow them, so the tree reads as it was.
TEST(Cd9660Names, RelocatedDirectoriesAreFoundListedAndClimbedOutOfWhereTheyWere) {
    const std::string deep = "a/b/c/d/e/f/g/h/i/j";
    std::vector<uint8_t> img;
    std::string out;
    ASSERT_EQ(cd9660_vn::env::genisoimage({{deep + "/file", "deep"}}, "-R", &img, &out), 0) << out;
    cd9660_vn::env e;
    ASSERT_EQ(e.mount_bytes(img), 0);
    std::string s;
    ASSERT_EQ(e.read(deep + "/file", &s), 0);
    EXPECT_EQ(s, "deep");
    struct vnode* h = nullptr;
    struct vnode* i = nullptr;
    struct vnode* up = nullptr;
    ASSERT_EQ(e.lookup("a/b/c/d/e/f/g/h", &h), 0);
    ASSERT_EQ(e.lookup("a/b/c/d/e/f/g/h/i", &i), 0);
    ASSERT_EQ(e.lookup("a/b/c/d/e/f/g/h/i/..", &up), 0);
    // h is still referenced, so the same directory must give the same vnode: ".." leads to h and
    // not to rr_moved, where the directory is stored.
    EXPECT_EQ(up, h);
    EXPECT_EQ(i->v_type, VDIR);
    std::vector<cd9660_vn::listed> l;
    ASSERT_EQ(e.list("a/b/c/d/e/f/g/h", &l), 0);
    ASSERT_EQ(names(l), (std::vector<std::string>{".", "..", "i"}));
    // The entry in h has the number of the directory it stands for, not that of the placeholder
    // record.
    EXPECT_EQ(l[2].fileno, VTOI(i)->i_number);
    l.clear();
    ASSERT_EQ(e.list("rr_moved", &l), 0);
    // The moved directory is stored here but shown just at its old place, so the tree has it once.
    EXPECT_EQ(names(l), (std::vector<std::string>{".", ".."}));
    vrele(h);
    vrele(i);
    vrele(up);
}

// Directory blocks are outside input: with bytes of every directory
// record spoiled (seeded), walking the whole tree by listing and lookup
// ends in errors, never in a read outside a record or a crash.
void walk_spoiled(cd9660_vn::env* e, const std::string& dir, int depth) {
    // Lists dir, then looks up up to 16 of its names, reads from regular files and descends into
    // directories. Depth runs from 0 to 4, so cycles end after five levels.
    std::vector<cd9660_vn::listed> l;
    const int error = e->list(dir, &l);
    EXPECT_TRUE(error == 0 || error == EINVAL || error == EIO || error == ESTALE || error == ENOENT || error == ENOTDIR)
        << error;
    if (l.size() > 16) l.resize(16);  // spoiled links make cycles: a bounded walk
    for (const auto& ent : l) {
        // "." and ".." would walk in circles, and a spoiled name with a slash would be taken for a
        // path of several parts.
        if (ent.name == "." || ent.name == ".." || ent.name.find('/') != std::string::npos) continue;
        const std::string path = dir.empty() ? ent.name : dir + "/" + ent.name;
        struct vnode* vp = nullptr;
        // A listed name may still fail to look up, for instance when its target is spoiled; that
        // is an accepted end.
        if (e->lookup(path, &vp) != 0) continue;
        if (vp->v_type == VREG) {  // the first 64 KiB: a spoiled size may say 4 GiB
            std::vector<char> buf(65536);
            size_t resid = 0;
            (void)vn_rdwr(UIO_READ, vp, buf.data(), int(buf.size()), 0, UIO_SYSSPACE, 0, curlwp->l_cred, &resid,
                          curlwp);
        }
        // The type is saved first because vp must not be used once its reference is gone.
        // Releasing it before the descent also keeps the walk from holding a vnode per level.
        const bool sub = vp->v_type == VDIR;
        vrele(vp);
        if (sub && depth < 4) walk_spoiled(e, path, depth + 1);
    }
}

void spoil(std::vector<uint8_t>* img, uint32_t first_block, uint32_t blocks, uint32_t seed) {
    // A fixed generator makes the damage depend on the seed alone, so a failing seed can be run
    // again. Each block gets 24 writes, perhaps fewer changed bytes, as an offset can come up
    // twice or a byte keep its value.
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t b = first_block; b < first_block + blocks; b++) {
        for (int i = 0; i < 24; i++) {
            x = x * 1103515245u + 12345u;
            const size_t at = size_t(b) * 2048 + (x >> 8) % 2048;
            x = x * 1103515245u + 12345u;
            (*img)[at] = static_cast<uint8_t>(x >> 16);
        }
    }
}

TEST(Cd9660Spoiled, WalksOfSpoiledDirectoriesEndInErrors) {
    std::vector<uint8_t> rr;
    std::string out;
    ASSERT_EQ(cd9660_vn::env::genisoimage({{"a/b/c/d/e/f/g/h/i/file", "deep"}, {"ln", "->a/b"}, {"x.txt", "x"}},
                                          "-R -J", &rr, &out),
              0)
        << out;
    const std::vector<uint8_t> plain = tree_image().img;
    int walked = 0;
    for (uint32_t seed = 1; seed <= 200; seed++) {
        // The three flag sets make the mount use the best names it finds, then no Rock Ridge, then
        // plain ISO names, so the different name readers meet the same damage.
        for (int flags : {0, CDMNT_NO_ROCKRIDGE, CDMNT_NO_ROCKRIDGE | CDMNT_NO_JOLIET}) {
            // Rock Ridge image: its directories follow the descriptors and
            // the path tables; plain image: blocks 20-25.
            std::vector<uint8_t> img = seed % 2 ? rr : plain;
            if (seed % 2) {
                spoil(&img, 19, 40, seed);
            } else {
                // Six blocks from 20 on are all the directories of tree_image(); the descriptors
                // stay whole.
                spoil(&img, kRoot, 6, seed);
            }
            cd9660_vn::env e;
            // A refused mount is a proper answer to spoiled input, so it is skipped and not
            // counted.
            if (e.mount_bytes(img, flags) != 0) continue;
            walk_spoiled(&e, "", 0);
            walked++;
        }
    }
    // 200 seeds with 3 flag sets give 600 tries. More than half must mount, or the test could pass
    // with hardly anything walked.
    EXPECT_GT(walked, 300);  // most spoilings leave a volume to walk
}

// A cold read of a 4 MiB file in a program's 64 KiB reads.  Read-ahead
// starts once 128 KiB are due (this host environment faults the pages
// before that one by one); from there on every transfer is one whole
// 64 KiB run of the block map, so that the whole file takes 64 runs plus
// that start.  The board's bench row counts the same read from cd0.
TEST(Cd9660Bench, AColdReadOf4MiBGoesIn64KiBRunsOnceReadAheadStarts) {
    constexpr uint32_t kSize = 4u << 20;
    // 40 blocks before the file, 2048 for its data and 4 spare.
    isoimg::image im(40 + kSize / 2048 + 4);
    const uint32_t size = im.dir(kRoot, {dot(kRoot), dotdot(kRoot), file("BIG.;1", 40, kSize)});
    im.pvd(kRoot, size);
    // Each block starts with its own number, so a block read from the wrong place shows in the
    // check below.
    for (uint32_t i = 0; i < kSize / 2048; i++) memcpy(im.at(40 + i), &i, sizeof i);
    cd9660_vn::env e;
    ASSERT_EQ(e.mount_bytes(im.img), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("big", &vp), 0);
    // Logging starts after the mount and the lookup, so their transfers are not counted with the
    // file's.
    e.log_io(true);
    std::string s;
    std::vector<char> buf(65536);  // a program's 64 KiB reads
    for (off_t off = 0; off < off_t(kSize); off += off_t(buf.size())) {
        size_t resid = 0;
        ASSERT_EQ(vn_rdwr(UIO_READ, vp, buf.data(), int(buf.size()), off, UIO_SYSSPACE, 0, curlwp->l_cred, &resid,
                          curlwp),
                  0);
        s.append(buf.data(), buf.size() - resid);
    }
    vrele(vp);
    ASSERT_EQ(s.size(), kSize);
    // 511 is one less than 16 runs of 32 blocks, so the samples 0, 511, 1022, 1533 and 2044 fall
    // at different places within their runs.
    for (uint32_t i = 0; i < kSize / 2048; i += 511) {
        uint32_t got;
        memcpy(&got, &s[size_t(i) * 2048], sizeof got);
        ASSERT_EQ(got, i);
    }
    // Device addresses count 512-byte sectors, four to a block: the file starts at 160, and
    // read-ahead is expected from 160 + 256 = 416.
    const int64_t first = 40 * 4, ra_start = first + (128 << 10) / 512;
    int runs = 0;
    for (const auto& io : e.dev().log) {
        EXPECT_LE(io.bcount, 65536);
        // Transfers in the first 128 KiB may be of any size up to 64 KiB; the checks below hold
        // from sector 416 on.
        if (io.blkno < ra_start) continue;
        EXPECT_EQ(io.bcount, 65536) << io.blkno;
        // 128 sectors are 64 KiB, so a run must start on a 64 KiB boundary of the file, not of the
        // disk.
        EXPECT_EQ((io.blkno - first) % 128, 0) << io.blkno;
        runs++;
    }
    // 4 MiB less 128 KiB leaves 62 runs. An exact count also catches a run that is read twice.
    EXPECT_EQ(runs, int((kSize - (128 << 10)) / 65536));
    e.log_io(false);
}

}  // namespace
