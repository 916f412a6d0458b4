// Reading mounted Amiga volumes: lookup along hash chains with the case
// rules, listings in 528-byte steps, both read variants, the block map over
// extension blocks, attributes, links, and damaged blocks met on the way.

#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "fs/adosfs/tests/adosfs_host_env.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

using fsimg_test::dent;
using adosfs_test::env;

constexpr int64_t kImageDate = 1798761600;  // every date mkadfimage writes
constexpr int64_t kAmigaEpoch = 252460800;

// The builder's content generator: 64-bit words of a seeded mix, little-endian.
uint64_t mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::string pattern(uint64_t seed, size_t n) {
    const uint64_t key = seed * 0x100000001B3ull;
    std::string out;
    for (uint64_t w = 0; out.size() < n; w++) {
        const uint64_t v = mix64(key ^ w);
        for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(v >> (8 * i)));
    }
    out.resize(n);
    return out;
}

struct volume {
    const char* image;
    bool partitioned;  // 1024-byte blocks of a labelled partition
    bool intl;
};

// Test names and messages show the image, not the record's bytes.
void PrintTo(const volume& v, std::ostream* os) { *os << v.image; }

class AdosfsRead : public ::testing::TestWithParam<volume> {
protected:
    void SetUp() override {
        ASSERT_EQ(e.load_image(GetParam().image), 0);
        if (GetParam().partitioned) e.label_partition(512, 2, 4, 8000);
        ASSERT_EQ(e.mount(), 0);
    }
    env e;
};

TEST_P(AdosfsRead, FilesReadWhole) {
    struct Case {
        const char* path;
        std::string data;
    } const cases[] = {
        {"s/startup-sequence", "echo hi\n"}, {"aa", "first"}, {"eu", "second"},
        {"big", pattern(3, 80000)}, {"thousand", pattern(5, 1000)}, {"empty", ""},
        {"\xe4", "umlaut"}, {"hl", pattern(3, 80000)},
    };
    for (const Case& c : cases) {
        std::string got;
        ASSERT_EQ(e.read(c.path, &got), 0) << c.path;
        EXPECT_TRUE(got == c.data) << c.path << ": " << got.size() << " bytes";
    }
}

TEST_P(AdosfsRead, ReadsAtAndPastTheEnd) {
    struct Case {
        off_t off;
        size_t len;
        size_t want;
    } const cases[] = {{1000, 10, 0}, {990, 100, 10}, {5000, 10, 0}, {487, 3, 3}, {0, 1000, 1000}};
    const std::string all = pattern(5, 1000);
    for (const Case& c : cases) {
        std::string got;
        ASSERT_EQ(e.read_at("thousand", c.off, c.len, &got), 0) << c.off;
        EXPECT_EQ(got, all.substr(std::min<size_t>(static_cast<size_t>(c.off), all.size()), c.want)) << c.off;
    }
    // Spanning data blocks and pointer blocks mid-file.
    std::string got;
    ASSERT_EQ(e.read_at("big", 35000, 3000, &got), 0);
    EXPECT_TRUE(got == pattern(3, 80000).substr(35000, 3000));
}

TEST_P(AdosfsRead, LookupByHashChainAndCase) {
    struct Case {
        const char* path;
        int error_plain;
        int error_intl;
    } const cases[] = {
        {"S", 0, 0}, {"S/STARTUP-Sequence", 0, 0}, {"EU", 0, 0}, {"Aa", 0, 0},
        {"wc", ENOENT, ENOENT},  // same slot as "s", in no chain
        {"\xc4", ENOENT, 0},     // folds to "\xe4" under the international rules only
        {"C/DIR", 0, 0}, {"c/dir/..", 0, 0}, {"c/dir/../../s", 0, 0}, {"missing", ENOENT, ENOENT},
    };
    for (const Case& c : cases) {
        struct vnode* vp = nullptr;
        const int error = e.lookup(c.path, &vp);
        EXPECT_EQ(error, GetParam().intl ? c.error_intl : c.error_plain) << c.path;
        if (error == 0) vrele(vp);
    }
    std::string s;
    ASSERT_EQ(e.read("EU", &s), 0);
    EXPECT_EQ(s, "second");
}

TEST_P(AdosfsRead, ListingWholeAndInSteps) {
    std::vector<dent> all;
    ASSERT_EQ(e.list("", &all), 0);
    std::vector<std::string> names;
    for (const dent& x : all) names.push_back(x.name);
    std::vector<std::string> want = {"c", "s", "aa", "eu", "big", "thousand", "owned", "locked", "open",
                                     "empty", "\xe4", "hl", "hd", "vol", "rootrel"};
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted, want);
    for (const dent& x : all) {
        const int want_type = x.name == "c" || x.name == "s" || x.name == "hd" ? DT_DIR
                              : x.name == "vol" || x.name == "rootrel" ? DT_LNK
                                                                       : DT_REG;
        EXPECT_EQ(x.type, want_type) << x.name;
    }
    // One entry a call gives the same listing, each call 528 bytes on.
    std::vector<dent> one;
    ASSERT_EQ(e.listing("", &one, 32), 0);
    ASSERT_EQ(one.size(), all.size());
    for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(one[i].name, all[i].name);
    std::vector<dent> got;
    off_t next = 0;
    ASSERT_EQ(e.readdir("", 528 * 3, 32, &got, &next), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, all[3].name);
    EXPECT_EQ(next, 528 * 4);
    int eof = 0;
    ASSERT_EQ(e.readdir("", 528 * static_cast<off_t>(all.size()), 4096, &got, &next, &eof), 0);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(eof, 1);
}

// One listing call of the root at off asking for cookies, as the export
// server makes it: the error, the cookies, the offset it leaves.
int root_cookies(env& e, off_t off, std::vector<int64_t>* cookies, int* ncookies, off_t* next) {
    struct vnode* dvp = nullptr;
    int error = e.lookup("", &dvp);
    if (error != 0) return error;
    std::vector<char> buf(4096);
    struct iovec iov = {buf.data(), buf.size()};
    struct uio uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = off;
    uio.uio_resid = buf.size();
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    int eof = 0;
    int64_t* array = nullptr;
    *ncookies = -1;
    vn_lock(dvp, LK_SHARED | LK_RETRY);
    error = VOP_READDIR(dvp, &uio, curlwp->l_cred, &eof, &array, ncookies);
    VOP_UNLOCK(dvp);
    vrele(dvp);
    cookies->clear();
    if (array != nullptr) {
        cookies->assign(array, array + *ncookies);
        kmem_free(array, static_cast<size_t>(*ncookies) * sizeof *array);
    }
    *next = uio.uio_offset;
    return error;
}

// The export server resumes at a cookie: each is the offset after its entry.
TEST_P(AdosfsRead, ListingCookies) {
    std::vector<int64_t> cookies;
    int n = 0;
    off_t next = 0;
    ASSERT_EQ(root_cookies(e, 528 * 2, &cookies, &n, &next), 0);
    ASSERT_EQ(n, 13);  // fifteen entries, two skipped
    ASSERT_EQ(cookies.size(), 13u);
    for (int k = 0; k < n; k++) EXPECT_EQ(cookies[k], 528 * (3 + k)) << k;
    EXPECT_EQ(next, 528 * 15);
}

TEST_P(AdosfsRead, ListingRefusals) {
    std::vector<dent> got;
    EXPECT_EQ(e.readdir("", 100, 4096, &got), EINVAL);
    EXPECT_EQ(e.readdir("", -528, 4096, &got), EINVAL);
    EXPECT_EQ(e.readdir("", 0, 8, &got), EINVAL);  // no room for the first entry
    EXPECT_EQ(e.readdir("big", 0, 4096, &got), ENOTDIR);
}

TEST_P(AdosfsRead, Attributes) {
    struct Case {
        const char* path;
        enum vtype type;
        mode_t mode;
        uint64_t size;
        int nlink;
        uid_t uid;
        gid_t gid;
    } const cases[] = {
        {"big", VREG, 0644, 80000, 2, 0, 0}, {"hl", VREG, 0644, 80000, 2, 0, 0},
        {"owned", VREG, 0640, 5, 1, 5, 7},   {"locked", VREG, 0, 1, 1, 0, 0},
        {"open", VREG, 0777, 1, 1, 0, 0},    {"c", VDIR, 0755, GetParam().partitioned ? 1024u : 512u, 1, 0, 0},
        {"vol", VLNK, 0777, 11, 1, 0, 0},    {"rootrel", VLNK, 0777, 6, 1, 0, 0},
    };
    for (const Case& c : cases) {
        struct vattr va;
        ASSERT_EQ(e.attrs(c.path, &va), 0) << c.path;
        EXPECT_EQ(va.va_type, c.type) << c.path;
        EXPECT_EQ(va.va_mode & 07777, c.mode) << c.path;
        EXPECT_EQ(va.va_size, c.size) << c.path;
        EXPECT_EQ(va.va_nlink, c.nlink) << c.path;
        EXPECT_EQ(va.va_uid, c.uid) << c.path;
        EXPECT_EQ(va.va_gid, c.gid) << c.path;
        EXPECT_EQ(va.va_mtime.tv_sec, kImageDate) << c.path;
    }
    struct vattr root;
    ASSERT_EQ(e.attrs("", &root), 0);
    EXPECT_EQ(root.va_mode & 0777, 0777u);
    EXPECT_EQ(root.va_fileid, e.amp()->rootb);
}

// Access follows the reported modes; nothing is ever writable.
TEST_P(AdosfsRead, Access) {
    struct Case {
        const char* path;
        int mode;
        uid_t uid;
        int error;
    } const cases[] = {
        {"big", VWRITE, 0, EROFS},       {"c", VWRITE, 0, EROFS},     {"vol", VWRITE, 0, EROFS},
        {"open", VREAD, kauth_test::kUser, 0}, {"locked", VREAD, kauth_test::kUser, EACCES},
        {"owned", VREAD, kauth_test::kUser, EACCES},  // 0640 of 5:7
        {"owned", VREAD, 5, 0},          {"c", VEXEC, kauth_test::kUser, 0},
    };
    for (const Case& c : cases) {
        struct vnode* vp = nullptr;
        ASSERT_EQ(e.lookup(c.path, &vp), 0) << c.path;
        {
            kauth_test::acting_as who(c.uid);
            vn_lock(vp, LK_SHARED | LK_RETRY);
            EXPECT_EQ(VOP_ACCESS(vp, c.mode, curlwp->l_cred), c.error) << c.path << " " << c.mode;
            VOP_UNLOCK(vp);
        }
        vrele(vp);
    }
}

// A hard link to a directory lists and finds the target's entries.
TEST_P(AdosfsRead, DirectoryHardLink) {
    std::vector<dent> target, link;
    ASSERT_EQ(e.list("c", &target), 0);
    ASSERT_EQ(e.list("hd", &link), 0);
    ASSERT_EQ(link.size(), 1u);
    ASSERT_EQ(target.size(), 1u);
    EXPECT_EQ(link[0].name, "dir");
    EXPECT_EQ(link[0].fileno, target[0].fileno);
    struct vattr va;
    ASSERT_EQ(e.attrs("HD/Dir", &va), 0);
    EXPECT_EQ(va.va_type, VDIR);
    ASSERT_EQ(e.attrs("hd", &va), 0);
    EXPECT_EQ(va.va_mode & 0777, 0755u);
}

TEST_P(AdosfsRead, SoftLinkTargets) {
    std::string t;
    ASSERT_EQ(e.readlink("vol", &t), 0);
    EXPECT_EQ(t, "/Work/c/dir");
    ASSERT_EQ(e.readlink("rootrel", &t), 0);
    EXPECT_EQ(t, "/c/dir");
}

INSTANTIATE_TEST_SUITE_P(Volumes, AdosfsRead,
                         ::testing::Values(volume{"read-ofs", false, false}, volume{"read-ffs", false, false},
                                           volume{"read-intl", false, true}, volume{"read-part", true, false}),
                         [](const ::testing::TestParamInfo<volume>& i) { return std::string(i.param.image + 5); });  // past "read-"

// The header block of an entry inside the mount.
uint32_t header_of(env& e, const std::string& rel) {
    struct vattr va;
    EXPECT_EQ(e.attrs(rel, &va), 0) << rel;
    return static_cast<uint32_t>(va.va_fileid);
}

constexpr uint32_t W = 128;  // words of a 512-byte block

// The old variant's data blocks of 488 bytes: "big" has 164, 72 in the
// header and 72 in each extension block (the last holds 20).
TEST(AdosfsBmap, LogicalBlock72InFirstExtension) {
    env e;
    ASSERT_EQ(e.load_image("read-ofs"), 0);
    ASSERT_EQ(e.mount(), 0);
    const uint32_t hdr = header_of(e, "big");
    const uint32_t ext1 = e.word(hdr, W - 2);
    ASSERT_NE(ext1, 0u);
    EXPECT_EQ(e.word(ext1, 2), 72u);
    const uint32_t ext2 = e.word(ext1, W - 2);
    ASSERT_NE(ext2, 0u);
    EXPECT_EQ(e.word(ext2, 2), 20u);
    struct Case {
        int64_t lbn;
        uint32_t table;
        uint32_t entry;
    } const cases[] = {{0, hdr, 0}, {71, hdr, 71}, {72, ext1, 0}, {143, ext1, 71}, {144, ext2, 0}, {163, ext2, 19},
                       {72, ext1, 0}, {1, hdr, 1}};  // back to the start after the cache moved on
    for (const Case& c : cases) {
        int64_t bn = -1;
        ASSERT_EQ(e.bmap("big", c.lbn, &bn), 0) << c.lbn;
        EXPECT_EQ(bn, e.word(c.table, W - 51 - c.entry)) << c.lbn;
    }
    int64_t bn = 0;
    EXPECT_EQ(e.bmap("big", 164, &bn), EINVAL);     // past the last valid pointer
    EXPECT_EQ(e.bmap("big", 1 << 30, &bn), EINVAL);  // further than any chain
}

// Damage to a volume before it is mounted, and what a read then meets.
struct damage {
    const char* what;
    const char* image;
    const char* path;  // entry whose blocks are spoilt
    int kind;          // see spoil()
    int error;
};

enum { kDataType2, kDataChecksum, kExtensionPastPartition, kDataPointerPastPartition, kModeDate0, kNameLen31 };

void spoil(env& e, uint32_t hdr, int kind) {
    switch (kind) {
    case kDataType2: e.poke(e.word(hdr, W - 51), 0, 2); break;
    case kDataChecksum: e.poke(e.word(hdr, W - 51), 5, e.word(e.word(hdr, W - 51), 5) + 1, -1); break;
    case kExtensionPastPartition: e.poke(hdr, W - 2, 1760); break;
    case kDataPointerPastPartition: e.poke(hdr, W - 51 - 5, 4000); break;
    case kModeDate0:
        for (uint32_t k = 23; k >= 21; k--) e.poke(hdr, W - k, 0);
        break;
    case kNameLen31: e.poke(hdr, W - 20, (e.word(hdr, W - 20) & 0x00FFFFFFu) | 31u << 24); break;
    }
}

TEST(AdosfsDamage, ReadsMeetSpoiltBlocks) {
    const damage cases[] = {
        {"old-variant data block of type 2", "read-ofs", "thousand", kDataType2, EINVAL},
        {"old-variant data block checksum", "read-ofs", "thousand", kDataChecksum, EINVAL},
        {"extension block at the partition's end", "read-ofs", "big", kExtensionPastPartition, EINVAL},
        {"fast data pointer past the partition", "read-ffs", "big", kDataPointerPastPartition, EINVAL},
        {"old data pointer past the partition", "read-ofs", "big", kDataPointerPastPartition, EINVAL},
    };
    for (const damage& c : cases) {
        env e;
        ASSERT_EQ(e.load_image(c.image), 0);
        ASSERT_EQ(e.mount(), 0);
        const uint32_t hdr = header_of(e, c.path);
        ASSERT_EQ(e.unmount(), 0);
        spoil(e, hdr, c.kind);
        e.log_io(true);
        ASSERT_EQ(e.mount(), 0) << c.what;
        std::string got;
        EXPECT_EQ(e.read(c.path, &got), c.error) << c.what;
        for (const ramdisk::io& x : e.dev().log) EXPECT_LT(x.blkno, 1760) << c.what;
    }
}

TEST(AdosfsDamage, HeaderFields) {
    env e;
    ASSERT_EQ(e.load_image("read-ffs"), 0);
    ASSERT_EQ(e.mount(), 0);
    const uint32_t owned = header_of(e, "owned");
    const uint32_t aa = header_of(e, "aa");
    const uint32_t hd = header_of(e, "hd");
    const uint32_t big = header_of(e, "big");
    ASSERT_EQ(e.unmount(), 0);
    spoil(e, owned, kModeDate0);
    spoil(e, aa, kNameLen31);
    e.poke(hd, W - 11, big);  // a directory link to a file
    ASSERT_EQ(e.mount(), 0);
    struct vattr va;
    ASSERT_EQ(e.attrs("owned", &va), 0);
    EXPECT_EQ(va.va_mtime.tv_sec, kAmigaEpoch);
    struct vnode* vp = nullptr;
    EXPECT_EQ(e.lookup("aa", &vp), EINVAL);
    EXPECT_EQ(e.lookup("hd", &vp), EINVAL);
    // A listing that meets the damaged header ends with no cookies.
    std::vector<int64_t> cookies;
    int n = 0;
    off_t next = 0;
    EXPECT_EQ(root_cookies(e, 0, &cookies, &n, &next), EINVAL);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(cookies.empty());
}

// Chains that point back on themselves, or past the partition, end.
TEST(AdosfsDamage, HashChainsBounded) {
    env e;
    ASSERT_EQ(e.load_image("read-ffs"), 0);
    ASSERT_EQ(e.mount(), 0);
    const uint32_t root = e.amp()->rootb;
    const uint32_t eu = header_of(e, "eu");
    const uint32_t aa = header_of(e, "aa");
    ASSERT_EQ(e.unmount(), 0);
    const std::vector<uint8_t> clean = e.disk();

    // "eu" ends slot 24's chain; pointing it back at "aa" makes a loop.
    ASSERT_EQ(e.word(eu, W - 4), 0u);
    e.poke(eu, W - 4, aa);
    ASSERT_EQ(e.mount(), 0);
    struct vnode* vp = nullptr;
    EXPECT_EQ(e.lookup("wc", &vp), ENOENT);
    std::vector<dent> got;
    EXPECT_EQ(e.readdir("", 0, 64 * 1024, &got), 0);
    ASSERT_EQ(e.unmount(), 0);

    // The root naming itself in its own table: met as itself, not locked
    // a second time.
    e.load_bytes(clean);
    e.label_floppy();
    e.poke(root, 6 + 24, root);
    ASSERT_EQ(e.mount(), 0);
    EXPECT_EQ(e.lookup("wc", &vp), ENOENT);
    ASSERT_EQ(e.readdir("", 0, 4096, &got), 0);
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const dent& d) { return d.name == "Work"; }));
    ASSERT_EQ(e.unmount(), 0);

    // A slot naming a block past the partition: refused before any read.
    e.load_bytes(clean);
    e.label_floppy();
    e.poke(root, 6 + 24, 5000);
    e.disk().resize(6000 * 512);
    e.log_io(true);
    ASSERT_EQ(e.mount(), 0);
    EXPECT_EQ(e.lookup("s", &vp), EINVAL);
    for (const ramdisk::io& x : e.dev().log) EXPECT_LT(x.blkno, 1760);
}

// A directory whose parent is itself: ".." is refused, not waited on.
TEST(AdosfsDamage, ParentOfItself) {
    env e;
    ASSERT_EQ(e.load_image("read-ffs"), 0);
    ASSERT_EQ(e.mount(), 0);
    const uint32_t dir = header_of(e, "c/dir");
    ASSERT_EQ(e.unmount(), 0);
    e.poke(dir, W - 3, dir);
    ASSERT_EQ(e.mount(), 0);
    struct vnode* vp = nullptr;
    EXPECT_EQ(e.lookup("c/dir/..", &vp), EINVAL);
}

TEST(AdosfsMask, MountMaskAndOwner) {
    env e;
    ASSERT_EQ(e.load_image("read-ffs"), 0);
    // Others keep search rights on the root: the test thread is no owner.
    e.args.uid = 100, e.args.gid = 200, e.args.mask = 0755;
    ASSERT_EQ(e.mount(), 0);
    struct vattr va;
    ASSERT_EQ(e.attrs("open", &va), 0);
    EXPECT_EQ(va.va_mode & 0777, 0755u);
    EXPECT_EQ(va.va_uid, 100u);  // no owner recorded: the mount's
    EXPECT_EQ(va.va_gid, 200u);
    ASSERT_EQ(e.attrs("owned", &va), 0);
    EXPECT_EQ(va.va_uid, 5u);
}

}  // namespace
