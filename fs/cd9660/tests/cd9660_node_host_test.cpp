// ISO 9660 nodes and file operations on mounted images: inode numbers
// and vnode identity, file handles and the records they may name, plain
// and extended-attribute attributes, reading, block maps (64 KiB runs,
// extents past the volume), attribute changes and pathconf, and Rock
// Ridge links, modes and named pipes from a genisoimage image.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fs/cd9660/cd9660_node.h"
#include "fs/cd9660/iso.h"
#include "fs/cd9660/tests/cd9660_vn_env.h"
#include "fs/cd9660/tests/cd9660_vn_image.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/uio.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

using isoimg::dot;
using isoimg::dotdot;
using isoimg::file;
using isoimg::subdir;

// Builds a small ISO volume in memory, block by block, then mounts its bytes and calls the vnode
// and mount operations directly. The fixture prepares the image but leaves mounting to each test,
// so a test can damage the bytes or choose mount flags first. Its helpers take and drop the vnode
// lock around each operation, while the vnode reference stays with the test, which must release
// it. The last test mounts an image made by genisoimage instead, for what needs Rock Ridge.
constexpr int kBlocks = 600;
// Block numbers of the extents. BIG covers 512 blocks, 40 to 551, so kEa and kBad lie inside it
// and writes to those blocks overlap its contents. PAST starts ten blocks before the end of the
// 600-block volume.
constexpr uint32_t kRoot = 20, kSub = 21, kReadme = 30, kBig = 40, kEa = 50, kBad = 60, kPast = 590;
constexpr uint32_t kBigSize = 1 << 20;

// The record of `name` in the root block: its byte address.
uint64_t record_addr(const isoimg::image& im, const std::string& name) {
    // Walks the records by their first byte, the record length, until a zero length ends the list.
    // Byte 32 holds the name length and the name starts at byte 33, version suffix included.
    const uint8_t* b = &im.img[kRoot * 2048];
    for (int off = 0; off < 2048 && b[off] != 0; off += b[off])
        if (b[off + 32] == name.size() && memcmp(b + off + 33, name.data(), name.size()) == 0)
            return uint64_t(kRoot) * 2048 + uint64_t(off);
    // Zero cannot be mistaken for a match: the root block starts at byte 40960.
    return 0;
}

isoimg::image plain_image() {
    isoimg::image im(kBlocks);
    isoimg::rec ea = file("EA.;1", kEa, 4);
    // One block of extended attributes comes first in the extent, so the file's data starts at
    // block 51, not 50.
    ea.ealen = 1;
    isoimg::rec wrap = file("WRAP.;1", 0xffffffff, 10);  // extent + EA length wraps to 0
    wrap.ealen = 1;
    // TWIN names the same extent as README through a second record. VEDGE claims two blocks but
    // starts in the last one, so its second block would be 600, outside the volume. The returned
    // directory size goes into the children's ".." records and the volume descriptor.
    const uint32_t size = im.dir(kRoot, {dot(kRoot), dotdot(kRoot), file("BIG.;1", kBig, kBigSize), ea,
                                         file("PAST.;1", kPast, 30000), file("README.;1", kReadme, 5), subdir("SUB", kSub),
                                         file("TWIN.;1", kReadme, 5), subdir("VEDGE", kBlocks - 1, 4096), wrap});
    im.dir(kSub, {dot(kSub), dotdot(kRoot, size)});
    im.dir(kBlocks - 1, {dot(kBlocks - 1, 4096), dotdot(kRoot, size)});
    im.pvd(kRoot, size);
    im.data(kReadme, "hello");
    // Tags each block of BIG with its index modulo 256, so a read shows which block it came from.
    for (uint32_t i = 0; i < kBigSize / 2048; i++) im.at(kBig + i)[0] = static_cast<uint8_t>(i);
    // Must follow the loop above: block 51 is also BIG's block 11, and the tag would overwrite the
    // first letter.
    im.data(kEa + 1, "data");
    im.at(kBad)[0] = 20;  // a record too short to be one
    return im;
}

// Extended attribute record: owner 1000, group 100; read for all, execute
// for the owner only; created 2001, modified 2002, an effective date that
// does not convert.
void put_ea(isoimg::image* im) {
    uint8_t* ea = im->at(kEa);
    isoimg::put723(ea + ISO_EA_OWNER, 1000);
    isoimg::put723(ea + ISO_EA_GROUP, 100);
    // A set bit here withholds a permission: these two take execute from group and others, leaving
    // the 0544 expected after mounting.
    ea[ISO_EA_PERM] = ISO_EA_GEXEC | ISO_EA_OEXEC;
    ea[ISO_EA_PERM + 1] = 0;
    memcpy(ea + ISO_EA_CTIME, "2001010100000000", 16);
    // The byte after the sixteen digits is the offset from GMT; zero makes the expected seconds
    // exact UTC midnights.
    ea[ISO_EA_CTIME + 16] = 0;
    memcpy(ea + ISO_EA_MTIME, "2002010100000000", 16);
    ea[ISO_EA_MTIME + 16] = 0;
    memcpy(ea + ISO_EA_FTIME, "1960010100000000", 16);  // before 1970: does not convert
    ea[ISO_EA_VERSION] = 1;
}

// Describes a read of `len` bytes into one kernel-space buffer. The uio keeps pointers to the
// caller's `iov` and `buf`, so both must outlive it. After the read, `len - uio_resid` is the
// number of bytes delivered.
struct uio sysread(struct iovec* iov, char* buf, size_t len, int64_t off) {
    iov->iov_base = buf;
    iov->iov_len = len;
    struct uio uio = {};
    uio.uio_iov = iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = off;
    uio.uio_resid = len;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    return uio;
}

class Cd9660Node : public ::testing::Test {
   protected:
    void SetUp() override {
        im_ = plain_image();
        put_ea(&im_);
    }
    // The assertion only leaves this helper: after a failed mount the calling test still runs on.
    void mount(int flags = 0) { ASSERT_EQ(e_.mount_bytes(im_.img, flags), 0) << ffs_test::console(); }
    // Returns the vnode unlocked and with a reference the caller must drop with vrele, once per
    // call even if two paths give the same vnode.
    struct vnode* get(const std::string& rel) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(e_.lookup(rel, &vp), 0) << rel;
        return vp;
    }
    struct vattr attrs(struct vnode* vp) {
        struct vattr va;
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        EXPECT_EQ(VOP_GETATTR(vp, &va, curlwp->l_cred), 0);
        (void)VOP_UNLOCK(vp);
        return va;
    }
    // Returns the error of VOP_READ and leaves in `out` just the bytes transferred, even on
    // failure. Asking for 64 bytes at offset 1 of "hello" leaves a residue of 60, so `out` gets 4.
    int read_at(struct vnode* vp, int64_t off, size_t len, std::string* out) {
        std::vector<char> buf(len);
        struct iovec iov;
        struct uio uio = sysread(&iov, buf.data(), len, off);
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        const int error = VOP_READ(vp, &uio, 0, curlwp->l_cred);
        (void)VOP_UNLOCK(vp);
        out->assign(buf.data(), len - uio.uio_resid);
        return error;
    }
    // A one-block placeholder until SetUp assigns the full image.
    isoimg::image im_{1};
    cd9660_vn::env e_;
};

TEST_F(Cd9660Node, PlainRecordsGiveReadOnlyRootOwnedFilesDatedByTheRecord) {
    mount();
    struct vnode* f = get("readme");
    struct vnode* d = get("sub");
    const struct vattr fa = attrs(f);
    EXPECT_EQ(fa.va_type, VREG);
    EXPECT_EQ(fa.va_mode, 0555u);
    EXPECT_EQ(fa.va_uid, 0u);
    EXPECT_EQ(fa.va_gid, 0u);
    EXPECT_EQ(fa.va_nlink, 1u);
    EXPECT_EQ(fa.va_size, 5u);
    EXPECT_EQ(fa.va_bytes, 5u);
    EXPECT_EQ(fa.va_blocksize, 2048);
    EXPECT_EQ(fa.va_gen, 1u);
    // A file is numbered by the byte address of its directory record, not of its data.
    EXPECT_EQ(fa.va_fileid, record_addr(im_, "README.;1"));
    for (const auto& t : {fa.va_atime, fa.va_mtime, fa.va_ctime}) EXPECT_EQ(t.tv_sec, isoimg::kDateSecs);
    const struct vattr da = attrs(d);
    EXPECT_EQ(da.va_type, VDIR);
    EXPECT_EQ(da.va_mode, 0555u);
    // A directory is numbered by where its own extent starts, 21 * 2048 = 43008, so the number
    // does not depend on which record led there.
    EXPECT_EQ(da.va_fileid, uint64_t(kSub) * 2048);
    vrele(f);
    vrele(d);
}

TEST_F(Cd9660Node, ADirectoryIsOneVnodeWhateverRecordReachesItButTwoRecordsOfOneFileAreTwo) {
    mount();
    // The root comes back locked; it is unlocked before the lookups below, which have to pass
    // through it.
    struct vnode* root = e_.root();
    (void)VOP_UNLOCK(root);
    struct vnode* up = get("sub/..");
    struct vnode* self = get("sub/.");
    struct vnode* sub = get("sub");
    EXPECT_EQ(up, root);
    EXPECT_EQ(self, sub);
    EXPECT_TRUE(root->v_vflag & VV_ROOT);
    struct vnode* a = get("readme");
    struct vnode* b = get("twin");
    // Both records point at block 30, but they sit at different addresses in the root block and so
    // give different inode numbers.
    EXPECT_NE(a, b);
    std::string sa, sb;
    EXPECT_EQ(read_at(a, 0, 64, &sa), 0);
    EXPECT_EQ(read_at(b, 0, 64, &sb), 0);
    EXPECT_EQ(sa, "hello");
    EXPECT_EQ(sb, "hello");
    vrele(a);
    vrele(b);
    vrele(up);
    vrele(self);
    vrele(sub);
    vrele(root);
}

TEST_F(Cd9660Node, HandlesRoundTripAndBadOnesAreRefused) {
    mount();
    struct vnode* f = get("readme");
    uint8_t fh[32] = {};
    // Too small on purpose: the call must fail and still report the 16 bytes it needs.
    size_t size = 8;
    EXPECT_EQ(e_.mp->mnt_op->vfs_vptofh(f, reinterpret_cast<struct fid*>(fh), &size), E2BIG);
    EXPECT_EQ(size, 16u);
    size = sizeof fh;
    ASSERT_EQ(e_.mp->mnt_op->vfs_vptofh(f, reinterpret_cast<struct fid*>(fh), &size), 0);
    EXPECT_EQ(size, 16u);
    struct ifid got;
    memcpy(&got, fh, sizeof got);
    EXPECT_EQ(got.ifid_len, 16);
    EXPECT_EQ(got.ifid_reserved, 0);
    EXPECT_EQ(got.ifid_pad, 0);
    EXPECT_EQ(got.ifid_ino, record_addr(im_, "README.;1"));
    struct vnode* back = nullptr;
    ASSERT_EQ(e_.mp->mnt_op->vfs_fhtovp(e_.mp, reinterpret_cast<struct fid*>(fh), &back), 0);
    EXPECT_EQ(back, f);
    // The vnode came back locked as well as referenced, so vput drops both; the lookup's own
    // reference goes separately.
    vput(back);
    vrele(f);

    // Block 600 is the first outside the volume. At offset 2040 even the 33 bytes up to the name
    // would end at 2073, past 2048; at 2000 they end at 2033 and fit, so that case gets as far as
    // the record's zero length.
    struct {
        uint16_t len;
        uint64_t ino;
        int error;
        const char* message;
    } cases[] = {
        {12, uint64_t(kReadme) * 2048, EINVAL, nullptr},
        {16, uint64_t(kBlocks) * 2048, ESTALE, "fhtovp: lbn exceed volume space 600\n"},
        {16, uint64_t(kRoot) * 2048 + 2040, ESTALE, "fhtovp: crosses block boundary 2073\n"},
        {16, uint64_t(kRoot) * 2048 + 2000, ESTALE, nullptr},  // zeros: no record
        {16, uint64_t(kBad) * 2048, ESTALE, nullptr},          // record length 20
    };
    for (const auto& c : cases) {
        struct ifid h = {c.len, 0, 0, c.ino};
        memcpy(fh, &h, sizeof h);
        (void)ffs_test::console();
        // A non-null start value shows that the failing call itself clears the pointer.
        struct vnode* vp = reinterpret_cast<struct vnode*>(1);
        EXPECT_EQ(e_.mp->mnt_op->vfs_fhtovp(e_.mp, reinterpret_cast<struct fid*>(fh), &vp), c.error) << c.ino;
        EXPECT_EQ(vp, nullptr);
        if (c.message != nullptr) {
            EXPECT_NE(ffs_test::console().find(c.message), std::string::npos) << c.message;
        }
    }
}

TEST_F(Cd9660Node, ARecordRunningPastItsBlockIsNoNode) {
    // A record of length 60 at offset 2000 of the root block.
    uint8_t* b = im_.at(kRoot, 2000);
    // Clears from offset 2000 to the end of the block. The fixed part of the record fits, ending
    // at 2033, but its stated length runs to 2060, so only the check on the full length can refuse
    // it. The bytes are changed before mount() hands them over.
    memset(b, 0, 48);
    b[0] = 60;
    b[32] = 1;
    mount();
    struct ifid h = {16, 0, 0, uint64_t(kRoot) * 2048 + 2000};
    struct vnode* vp = nullptr;
    (void)ffs_test::console();
    EXPECT_EQ(e_.mp->mnt_op->vfs_fhtovp(e_.mp, reinterpret_cast<struct fid*>(&h), &vp), ESTALE);
    EXPECT_NE(ffs_test::console().find("fhtovp: directory crosses block boundary 2060[off=2000/len=60]\n"),
              std::string::npos);
}

TEST_F(Cd9660Node, ReadsStopAtTheEndAndRefuseNegativeOffsets) {
    mount();
    struct vnode* f = get("readme");
    std::string s;
    EXPECT_EQ(read_at(f, 1, 64, &s), 0);
    EXPECT_EQ(s, "ello");
    // An offset equal to the size is end of file: success with no bytes, not an error.
    EXPECT_EQ(read_at(f, 5, 64, &s), 0);
    EXPECT_EQ(s, "");
    EXPECT_EQ(read_at(f, -1, 64, &s), EINVAL);
    EXPECT_TRUE(VTOI(f)->i_flag & IN_ACCESS);
    vrele(f);
    // A directory reads as its records.
    struct vnode* d = get("sub");
    EXPECT_EQ(read_at(d, 0, 4096, &s), 0);
    // The request was for 4096 bytes, but the directory's size is one block.
    ASSERT_EQ(s.size(), 2048u);
    EXPECT_EQ(static_cast<uint8_t>(s[0]), 34);
    // The "." record takes 34 bytes, so ".." starts at 34 and its name byte is at 67. On disc that
    // name is the single byte 1.
    EXPECT_EQ(static_cast<uint8_t>(s[34 + 33]), 1);
    vrele(d);
}

TEST_F(Cd9660Node, BlockMapsGiveRunsOfAtMost64KiB) {
    mount();
    struct vnode* f = get("big");
    // The run counts the contiguous blocks after the one asked for. 64 KiB is 32 blocks, hence at
    // most 31; near the end the file's 512 blocks limit it, so block 500 has 11 left and block 511
    // none.
    struct {
        int64_t lbn;
        int run;
    } cases[] = {{0, 31}, {480, 31}, {500, 11}, {511, 0}};
    for (const auto& c : cases) {
        struct vnode* dev = nullptr;
        // Start values no correct answer can have, so an output left unwritten fails the checks.
        int64_t bn = -2;
        int run = -1;
        ASSERT_EQ(VOP_BMAP(f, c.lbn, &dev, &bn, &run), 0);
        EXPECT_EQ(dev, e_.imp()->im_devvp);
        // The device address is in 512-byte units, four to a block: block 480 of the file maps to
        // (40 + 480) * 4 = 2080.
        EXPECT_EQ(bn, (int64_t(kBig) + c.lbn) * 4);
        EXPECT_EQ(run, c.run) << c.lbn;
    }
    std::string s;
    EXPECT_EQ(read_at(f, 300 * 2048, 1, &s), 0);
    EXPECT_EQ(static_cast<uint8_t>(s[0]), 300 % 256);
    vrele(f);
}

TEST_F(Cd9660Node, AnExtentPastTheVolumeIsAnIOError) {
    mount();
    struct vnode* f = get("past");
    std::string s;
    // Offset 20480 is the file's block 10, and 590 + 10 = 600 is just outside the volume. Block 9,
    // at 599, still maps.
    EXPECT_EQ(read_at(f, 20480, 100, &s), EIO);
    int64_t bn = 0;
    EXPECT_EQ(VOP_BMAP(f, 10, nullptr, &bn, nullptr), EIO);
    EXPECT_EQ(VOP_BMAP(f, 9, nullptr, &bn, nullptr), 0);
    vrele(f);
    f = get("wrap");
    // In 32 bits the start block wraps to 0, which lies inside the volume; the read must fail
    // rather than return block 0.
    EXPECT_EQ(read_at(f, 0, 10, &s), EIO);
    vrele(f);
}

TEST_F(Cd9660Node, ADirectoryRunningPastTheVolumeListsItsFirstBlockThenFails) {
    mount();
    std::vector<cd9660_vn::listed> l;
    EXPECT_EQ(e_.list("vedge", &l), EIO);
    // The entries from the readable block are delivered although the listing ends in an error.
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1].name, "..");
    struct vnode* vp = nullptr;
    // The name could still be in the unreadable second block, so the answer is EIO and not ENOENT.
    EXPECT_EQ(e_.lookup("vedge/absent", &vp), EIO);
}

TEST_F(Cd9660Node, LinksAndSymbolicLinksAreReadOnlyErrors) {
    mount();
    struct vnode* f = get("readme");
    struct vnode* root = e_.root();
    struct componentname cn = {};
    cn.op = NL_OP_CREATE;
    cn.flags = NL_LAST;
    cn.name = "new";
    cn.namelen = 3;
    cn.cred = curlwp->l_cred;
    // VOP_LINK consumes a reference along with the lock; the extra one keeps `root` valid for the
    // symlink call.
    vref(root);
    EXPECT_EQ(VOP_LINK(root, f, &cn), EROFS);  // releases the locked directory
    EXPECT_EQ(VOP_ISLOCKED(root), 0);
    (void)vn_lock(root, LK_EXCLUSIVE | LK_RETRY);
    struct vattr va;
    vattr_null(&va);
    struct vnode* vp = nullptr;
    char target[] = "x";
    EXPECT_EQ(VOP_SYMLINK(root, &vp, &cn, &va, target), EROFS);
    EXPECT_EQ(vp, nullptr);
    // VOP_SYMLINK, unlike VOP_LINK, left the directory locked and referenced, so both are dropped
    // here.
    vput(root);
    vrele(f);
}

TEST_F(Cd9660Node, AttributeChangesAreRefusedButASizeOnADeviceIsIgnored) {
    mount();
    struct vnode* f = get("readme");
    struct vnode* d = get("sub");
    struct {
        struct vnode* vp;
        void (*set)(struct vattr*);
        int error;
    } cases[] = {
        {f, [](struct vattr* va) { va->va_size = 0; }, EOPNOTSUPP},
        {d, [](struct vattr* va) { va->va_size = 0; }, EOPNOTSUPP},
        {f, [](struct vattr* va) { va->va_mode = 0644; }, EOPNOTSUPP},
        {f, [](struct vattr* va) { va->va_uid = 1; }, EOPNOTSUPP},
        {f, [](struct vattr* va) { va->va_mtime.tv_sec = 1; }, EOPNOTSUPP},
        {f, [](struct vattr* va) { va->va_flags = 0; }, EOPNOTSUPP},
        {f, [](struct vattr*) {}, 0},
    };
    for (const auto& c : cases) {
        struct vattr va;
        // Marks every attribute as not being set, so each case asks for just the one change its
        // function makes. A zero size or zero flags still counts as a request.
        vattr_null(&va);
        c.set(&va);
        (void)vn_lock(c.vp, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(VOP_SETATTR(c.vp, &va, curlwp->l_cred), c.error);
        (void)VOP_UNLOCK(c.vp);
    }
    (void)vn_lock(f, LK_SHARED | LK_RETRY);
    EXPECT_EQ(VOP_ACCESS(f, VWRITE, curlwp->l_cred), EROFS);
    EXPECT_EQ(VOP_ACCESS(f, VREAD, curlwp->l_cred), 0);
    (void)VOP_UNLOCK(f);
    vrele(f);
    vrele(d);
}

TEST_F(Cd9660Node, PathconfAnswersForAVolumeWithoutRockRidge) {
    mount();
    struct vnode* f = get("readme");
    struct {
        int name;
        register_t value;
    } cases[] = {{1, 1}, {4, 37}, {5, 1024}, {6, 512}, {7, 1}, {8, 1}, {10, 1}, {11, 32}};
    for (const auto& c : cases) {
        // No expected value is -1, so an answer that was never stored is caught.
        register_t v = -1;
        EXPECT_EQ(VOP_PATHCONF(f, c.name, &v), 0);
        EXPECT_EQ(v, c.value) << c.name;
    }
    register_t v = 0;
    EXPECT_EQ(VOP_PATHCONF(f, 12, &v), EINVAL);
    vrele(f);
}

TEST_F(Cd9660Node, ExtendedAttributeRecordsGiveModeOwnerAndTimesOnlyWhenAsked) {
    mount(CDMNT_EXTATTR);
    struct vnode* f = get("ea");
    struct vattr va = attrs(f);
    EXPECT_EQ(va.va_mode, 0544u);  // read for all, execute for the owner
    EXPECT_EQ(va.va_uid, 1000u);
    EXPECT_EQ(va.va_gid, 100u);
    EXPECT_EQ(va.va_ctime.tv_sec, 978307200);  // 2001-01-01: creation
    EXPECT_EQ(va.va_atime.tv_sec, 978307200);  // the effective date failed: creation
    EXPECT_EQ(va.va_mtime.tv_sec, 1009843200);  // 2002-01-01
    std::string s;
    EXPECT_EQ(read_at(f, 0, 64, &s), 0);
    // The data comes from block 51: the attribute block is not part of the file's contents.
    EXPECT_EQ(s, "data");
    vrele(f);
    ASSERT_EQ(e_.unmount(), 0);
    e_.mp = nullptr;
    mount();
    // Looked up again because the earlier vnode belonged to the mount that is gone. The image is
    // the same, so the differences below come from the mount flag alone.
    f = get("ea");
    va = attrs(f);
    EXPECT_EQ(va.va_mode, 0555u);
    EXPECT_EQ(va.va_uid, 0u);
    EXPECT_EQ(va.va_mtime.tv_sec, isoimg::kDateSecs);
    vrele(f);
}

TEST(Cd9660RockRidge, LinksReportTheirTargetLengthAndPipesIgnoreASize) {
    std::vector<uint8_t> img;
    std::string out;
    // In this list "->" before a path makes a symbolic link and "|" makes a named pipe; other text
    // is file contents.
    ASSERT_EQ(cd9660_vn::env::genisoimage({{"target/file", "abc"}, {"ln", "->target/file"}, {"fifo", "|"}}, "-R",
                                            &img, &out),
              0)
        << out;
    cd9660_vn::env e;
    ASSERT_EQ(e.mount_bytes(img), 0);
    ASSERT_EQ(e.imp()->iso_ftype, CDNAMES_ROCKRIDGE);
    struct vnode* ln = nullptr;
    ASSERT_EQ(e.lookup("ln", &ln), 0);
    EXPECT_EQ(ln->v_type, VLNK);
    EXPECT_EQ(VTOI(ln)->i_size, 0u);  // the record gives no length
    struct vattr va;
    (void)vn_lock(ln, LK_SHARED | LK_RETRY);
    ASSERT_EQ(VOP_GETATTR(ln, &va, curlwp->l_cred), 0);
    // The length of "target/file", 6 + 1 + 4, worked out from the link's target since the inode's
    // size is 0.
    EXPECT_EQ(va.va_size, 11u);
    char buf[64];
    struct iovec iov;
    struct uio uio = sysread(&iov, buf, sizeof buf, 0);
    ASSERT_EQ(VOP_READLINK(ln, &uio, curlwp->l_cred), 0);
    // The length comes from the residue, not from a terminating null.
    EXPECT_EQ(std::string(buf, sizeof buf - uio.uio_resid), "target/file");
    register_t v = 0;
    EXPECT_EQ(VOP_PATHCONF(ln, 4, &v), 0);
    // The same query gives 37 on the plain volume.
    EXPECT_EQ(v, 255);
    (void)VOP_UNLOCK(ln);
    vrele(ln);

    struct vnode* p = nullptr;
    ASSERT_EQ(e.lookup("fifo", &p), 0);
    EXPECT_EQ(p->v_type, VFIFO);
    // `va` still holds the link's attributes; without this reset they would all be passed as
    // changes to the pipe.
    vattr_null(&va);
    va.va_size = 0;
    (void)vn_lock(p, LK_EXCLUSIVE | LK_RETRY);
    // The same size request on a regular file fails with EOPNOTSUPP.
    EXPECT_EQ(VOP_SETATTR(p, &va, curlwp->l_cred), 0);
    (void)VOP_UNLOCK(p);
    vrele(p);
}

}  // namespace
