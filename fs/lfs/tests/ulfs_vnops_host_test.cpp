// The inode layer's vnode operations: attribute changes and their refusals,
// ownership changes and set-id bits, flags given with other attributes,
// links at the limit, directory listings across blocks, short symbolic
// links, open of append-only files, whiteout support, rmdir of a
// directory with a subdirectory, and the making of a new inode.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "fs/lfs/tests/ulfs_testfs.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kmem.h"
#include "sys/uio.h"
#include "sys/vattr.h"
#include "sys/vnode_if.h"

#include <sys/stat.h>

namespace {

using namespace ulfs_test;

constexpr uid_t kOwner = 100;
constexpr gid_t kGroup = 50;
constexpr gid_t kOtherGroup = 60;
constexpr uint32_t kUserImmutable = 0x2;
constexpr uint32_t kUserAppend = 0x4;

class VnopsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mp = ulfs_test::mount();
        dvp = get(mp, kRoot);
        ASSERT_NE(dvp, nullptr);
        root = cred(0, 0);
        owner = cred(kOwner, kGroup, {kGroup, kOtherGroup});
    }
    void TearDown() override {
        vput(dvp);
        kauth_cred_free(root);
        kauth_cred_free(owner);
        unmount(mp);
    }
    struct vnode* inode(uint32_t mode, int nlink = 1) {
        const uint32_t ino = make_inode(mode, kOwner, kGroup, nlink);
        return get(mp, ino);
    }
    int setattr(struct vnode* vp, const struct vattr& va, kauth_cred_t c) {
        struct vattr v = va;
        return VOP_SETATTR(vp, &v, c);
    }
    static struct vattr none() {
        struct vattr va;
        vattr_null(&va);
        return va;
    }
    // Lists the root from offset off with a buffer of len bytes.
    int list(int64_t* off, size_t len, std::vector<std::string>* names, int* eof, std::vector<int64_t>* cookies) {
        std::vector<char> buf(len);
        struct iovec iov = {buf.data(), len};
        struct uio uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_offset = *off;
        uio.uio_resid = len;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        int64_t* ck = nullptr;
        int nck = 0;
        const int error = VOP_READDIR(dvp, &uio, root, eof, cookies != nullptr ? &ck : nullptr, &nck);
        if (error != 0) return error;
        for (size_t pos = 0; pos < len - uio.uio_resid;) {
            const auto* d = reinterpret_cast<const struct dirent*>(buf.data() + pos);
            if (d->d_reclen == 0) break;
            names->push_back(std::string(d->d_name, d->d_namlen));
            pos += d->d_reclen;
        }
        if (ck != nullptr) {
            cookies->assign(ck, ck + nck);
            kmem_free(ck, size_t(nck) * sizeof(int64_t));
        }
        *off = uio.uio_offset;
        return 0;
    }

    struct mount* mp = nullptr;
    struct vnode* dvp = nullptr;
    kauth_cred_t root = nullptr;
    kauth_cred_t owner = nullptr;
};

// Attributes that no one may set are refused before anything is changed.
TEST_F(VnopsTest, SetattrRefusesFixedAttributes) {
    struct vnode* vp = inode(S_IFREG | 0644);
    const uint32_t mode = ip_of(vp)->i_mode;
    struct row {
        const char* what;
        void (*set)(struct vattr*);
    };
    const row rows[] = {
        {"type", [](struct vattr* v) { v->va_type = VDIR; }},
        {"link count", [](struct vattr* v) { v->va_nlink = 5; }},
        {"file-system id", [](struct vattr* v) { v->va_fsid = 1; }},
        {"file id", [](struct vattr* v) { v->va_fileid = 9; }},
        {"block size", [](struct vattr* v) { v->va_blocksize = 512; }},
        {"device", [](struct vattr* v) { v->va_rdev = 0x101; }},
        {"bytes", [](struct vattr* v) { v->va_bytes = 4096; }},
        {"generation", [](struct vattr* v) { v->va_gen = 7; }},
    };
    for (const row& r : rows) {
        struct vattr va = none();
        va.va_mode = 0600;  // not applied either
        r.set(&va);
        EXPECT_EQ(setattr(vp, va, root), EINVAL) << r.what;
        EXPECT_EQ(ip_of(vp)->i_mode, mode) << r.what;
    }
    vput(vp);
}

// An ownership change drops the set-id bits the caller may not keep; the
// owner moving the file to another of its groups is such a caller.
TEST_F(VnopsTest, ChownByTheOwnerClearsSetIdBits) {
    struct vnode* vp = inode(S_IFREG | 06755);
    struct vattr va = none();
    va.va_gid = kOtherGroup;
    ASSERT_EQ(setattr(vp, va, owner), 0);
    EXPECT_EQ(ip_of(vp)->i_gid, kOtherGroup);
    EXPECT_EQ(ip_of(vp)->i_din->di_gid, kOtherGroup);
    EXPECT_EQ(ip_of(vp)->i_mode & 07777, 0755);
    EXPECT_EQ(ip_of(vp)->i_din->di_mode & 07777, 0755);
    EXPECT_TRUE(ip_of(vp)->i_state & IN_CHANGE);
    // Naming the owner and group it already has changes nothing.
    ip_of(vp)->i_mode = S_IFREG | 06755;
    va = none();
    va.va_uid = kOwner;
    va.va_gid = kOtherGroup;
    ASSERT_EQ(setattr(vp, va, owner), 0);
    EXPECT_EQ(ip_of(vp)->i_mode & 07777, 06755);
    // A group the owner is not in: refused, nothing cleared.
    va = none();
    va.va_gid = 77;
    EXPECT_EQ(setattr(vp, va, owner), EPERM);
    EXPECT_EQ(ip_of(vp)->i_gid, kOtherGroup);
    EXPECT_EQ(ip_of(vp)->i_mode & 07777, 06755);
    vput(vp);
}

// Flags that lock the file, given with other attributes, come after them:
// every attribute of the request is applied.  A locked file takes no other
// change.
TEST_F(VnopsTest, FlagsWithOtherAttributesApplyBoth) {
    struct vnode* vp = inode(S_IFREG | 0644);
    struct vattr va = none();
    va.va_flags = kUserImmutable;
    va.va_mode = 0600;
    ASSERT_EQ(setattr(vp, va, owner), 0);
    EXPECT_EQ(ip_of(vp)->i_flags, kUserImmutable);
    EXPECT_EQ(ip_of(vp)->i_din->di_flags, kUserImmutable);
    EXPECT_EQ(ip_of(vp)->i_mode & 07777, 0600);
    // Now immutable: a mode change alone is refused, and so is nothing.
    va = none();
    va.va_mode = 0644;
    EXPECT_EQ(setattr(vp, va, owner), EPERM);
    EXPECT_EQ(ip_of(vp)->i_mode & 07777, 0600);
    EXPECT_EQ(setattr(vp, none(), owner), EPERM);
    // Clearing the flag with a mode change: the flag goes first, then the
    // mode applies.
    va = none();
    va.va_flags = 0;
    va.va_mode = 0640;
    ASSERT_EQ(setattr(vp, va, owner), 0);
    EXPECT_EQ(ip_of(vp)->i_flags, 0u);
    EXPECT_EQ(ip_of(vp)->i_mode & 07777, 0640);
    // Append-only with a refused ownership change: neither is applied.
    va = none();
    va.va_flags = kUserAppend;
    va.va_gid = 77;
    EXPECT_EQ(setattr(vp, va, owner), EPERM);
    EXPECT_EQ(ip_of(vp)->i_flags, 0u);
    vput(vp);
}

// Size changes by file type.
TEST_F(VnopsTest, SizeChangesByType) {
    struct row {
        uint32_t mode;
        int error;
        bool truncated;
    };
    const row rows[] = {
        {S_IFREG | 0644, 0, true},  {S_IFDIR | 0755, EISDIR, false}, {S_IFIFO | 0644, 0, false},
        {S_IFCHR | 0644, 0, false}, {S_IFLNK | 0777, EOPNOTSUPP, false},
    };
    for (const row& r : rows) {
        struct vnode* vp = inode(r.mode);
        const int before = st().truncates;
        struct vattr va = none();
        va.va_size = 100;
        EXPECT_EQ(setattr(vp, va, root), r.error) << std::oct << r.mode;
        EXPECT_EQ(st().truncates - before, r.truncated ? 1 : 0) << std::oct << r.mode;
        vp->v_type = VNON;  // no device or pipe record behind it here
        vput(vp);
    }
}

// A file at the link limit takes no new link, and its count stays.
TEST_F(VnopsTest, LinkAtTheLimitFailsAndKeepsTheCount) {
    struct vnode* vp = inode(S_IFREG | 0644, 32767);
    (void)VOP_UNLOCK(vp);
    struct componentname cn = component("another", NL_OP_CREATE, 0, root);
    struct vnode* dummy = nullptr;
    ASSERT_EQ(VOP_LOOKUP(dvp, &dummy, &cn), EJUSTRETURN);
    vref(dvp);  // link releases the directory
    EXPECT_EQ(VOP_LINK(dvp, vp, &cn), EMLINK);
    ASSERT_EQ(vn_lock(dvp, LK_EXCLUSIVE), 0);
    EXPECT_EQ(ip_of(vp)->i_nlink, 32767);
    EXPECT_EQ(ip_of(vp)->i_din->di_nlink, 32767);
    // One below the limit: linked, counted, written first.
    ip_of(vp)->i_nlink = 32766;
    ASSERT_EQ(VOP_LOOKUP(dvp, &dummy, &cn), EJUSTRETURN);
    vref(dvp);
    const int updates = st().updates;
    EXPECT_EQ(VOP_LINK(dvp, vp, &cn), 0);
    ASSERT_EQ(vn_lock(dvp, LK_EXCLUSIVE), 0);
    EXPECT_EQ(ip_of(vp)->i_nlink, 32767);
    EXPECT_GT(st().updates, updates);
    struct vnode* found = nullptr;
    struct componentname look = component("another", NL_OP_LOOKUP, 0, root);
    ASSERT_EQ(VOP_LOOKUP(dvp, &found, &look), 0);
    EXPECT_EQ(found, vp);
    vrele(found);
    vrele(vp);
}

// A listing of a directory of several file-system blocks, in small pieces,
// gives every name once, in order, and says when it reached the end.
TEST_F(VnopsTest, ReaddirOfAMultiBlockDirectory) {
    const uint32_t f = make_inode(S_IFREG | 0644, 0, 0, 1);
    std::vector<std::string> want = {".", ".."};
    // Two entries in each 512-byte block of three file-system blocks.
    static char names[48][12];
    for (int b = 1; b < 24; b++) {
        snprintf(names[2 * b], sizeof names[0], "f%02d-a", b % 100);
        snprintf(names[2 * b + 1], sizeof names[0], "f%02d-b", b % 100);
        put_entries(kRoot, 512 * b, {{f, names[2 * b], 100, LFS_DT_REG}, {f, names[2 * b + 1], 412, LFS_DT_REG}});
        want.push_back(names[2 * b]);
        want.push_back(names[2 * b + 1]);
    }
    ASSERT_EQ(ip_of(dvp)->i_size, 24u * 512);
    forget(dvp);
    uvm_vnp_setsize(dvp, 24 * 512);
    std::vector<std::string> got;
    int64_t off = 0;
    int eof = 0;
    for (int calls = 0; !eof && calls < 100; calls++) {
        std::vector<int64_t> cookies;
        const size_t before = got.size();
        ASSERT_EQ(list(&off, 512, &got, &eof, &cookies), 0);
        EXPECT_EQ(cookies.size(), got.size() - before);
        if (!cookies.empty()) {
            EXPECT_EQ(cookies.back(), off);
        }
    }
    EXPECT_TRUE(eof);
    EXPECT_EQ(got, want);
    // Too small a buffer, and an offset inside an entry.
    off = 0;
    got.clear();
    EXPECT_EQ(list(&off, 15, &got, &eof, nullptr), EINVAL);
    off = 4;
    EXPECT_EQ(list(&off, 512, &got, &eof, nullptr), EINVAL);
    // An offset at an entry's start inside a block lists from there.
    off = 512 + 100;
    got.clear();
    ASSERT_EQ(list(&off, 512 - 100, &got, &eof, nullptr), 0);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], names[3]);
}

// Old-format listings carry the type byte 7 holds: unknown.
TEST(UlfsReaddirOld, TypeComesFromByteSeven) {
    struct mount* mp = ulfs_test::mount(true);
    struct vnode* dvp = get(mp, kRoot);
    kauth_cred_t c = cred(0, 0);
    std::vector<char> buf(512);
    struct iovec iov = {buf.data(), buf.size()};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = buf.size();
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    int eof = 0;
    ASSERT_EQ(VOP_READDIR(dvp, &uio, c, &eof, nullptr, nullptr), 0);
    const auto* d = reinterpret_cast<const struct dirent*>(buf.data());
    EXPECT_EQ(d->d_namlen, 1);
    EXPECT_EQ(d->d_type, 0);
    EXPECT_EQ(std::string(d->d_name, 1), ".");
    kauth_cred_free(c);
    vput(dvp);
    unmount(mp);
}

// A link shorter than the short-link maximum lives in the pointer area;
// one of exactly the maximum is read from its data.
TEST_F(VnopsTest, ShortLinksComeFromTheDinode) {
    struct row {
        size_t len;
        bool inline_link;
    };
    const row rows[] = {{5, true}, {59, true}, {60, false}};
    for (const row& r : rows) {
        struct vnode* vp = inode(S_IFLNK | 0777);
        struct lfs_inode* ip = ip_of(vp);
        const std::string text(r.len, 'x');
        const std::string data(r.len, 'd');
        memcpy(ip->i_din->di_db, text.data(), r.len < 60 ? r.len : 60);
        of(uint32_t(ip->i_number)).data.assign(data.begin(), data.end());
        ip->i_size = r.len;
        std::vector<char> buf(128);
        struct iovec iov = {buf.data(), buf.size()};
        struct uio uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = buf.size();
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        ASSERT_EQ(VOP_READLINK(vp, &uio, root), 0) << r.len;
        EXPECT_EQ(buf.size() - uio.uio_resid, r.len);
        EXPECT_EQ(std::string(buf.data(), r.len), r.inline_link ? text : data) << r.len;
        vput(vp);
    }
}

// A damaged short link never reads past the 60-byte pointer area.
TEST(UlfsReadlinkOld, OversizedInlineLinkFails) {
    struct mount* mp = ulfs_test::mount(true);  // maximum 0: no blocks means inline
    const uint32_t ino = make_inode(S_IFLNK | 0777, 0, 0, 1);
    struct vnode* vp = get(mp, ino);
    ip_of(vp)->i_size = 61;
    std::vector<char> buf(128);
    struct iovec iov = {buf.data(), buf.size()};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = buf.size();
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    kauth_cred_t c = cred(0, 0);
    EXPECT_EQ(VOP_READLINK(vp, &uio, c), EIO);
    kauth_cred_free(c);
    vput(vp);
    unmount(mp);
}

TEST_F(VnopsTest, AppendOnlyOpensForWritingOnlyToAppend) {
    struct vnode* vp = inode(S_IFREG | 0644);
    ip_of(vp)->i_flags = kUserAppend;
    EXPECT_EQ(VOP_OPEN(vp, FWRITE, root), EPERM);
    EXPECT_EQ(VOP_OPEN(vp, FWRITE | FAPPEND, root), 0);
    EXPECT_EQ(VOP_OPEN(vp, FREAD, root), 0);
    vput(vp);
}

// Whiteouts exist only where entries carry types.
TEST(UlfsWhiteout, LookupAnswersByFormat) {
    for (bool old : {false, true}) {
        struct mount* mp = ulfs_test::mount(old);
        struct vnode* dvp = get(mp, kRoot);
        kauth_cred_t c = cred(0, 0);
        struct componentname cn = component("w", NL_OP_LOOKUP, 0, c);
        EXPECT_EQ(VOP_WHITEOUT(dvp, &cn, 0), old ? EOPNOTSUPP : 0);
        kauth_cred_free(c);
        vput(dvp);
        unmount(mp);
    }
}

// A whiteout made and removed again by name.
TEST_F(VnopsTest, WhiteoutCreateAndDelete) {
    struct componentname cn = component("hidden", NL_OP_CREATE, 0, root);
    struct vnode* vp = nullptr;
    ASSERT_EQ(VOP_LOOKUP(dvp, &vp, &cn), EJUSTRETURN);
    ASSERT_EQ(VOP_WHITEOUT(dvp, &cn, 1), 0);
    auto es = entries_of(kRoot);
    ASSERT_EQ(es.size(), 3u);
    EXPECT_EQ(es[2].ino, ULFS_WINO);
    EXPECT_EQ(es[2].type, LFS_DT_WHT);
    EXPECT_EQ(es[2].name, "hidden");
    struct componentname del = component("hidden", NL_OP_DELETE, NL_DO_WHITEOUT, root);
    cache_purge(dvp);
    ASSERT_EQ(VOP_LOOKUP(dvp, &vp, &del), EJUSTRETURN);
    ASSERT_EQ(VOP_WHITEOUT(dvp, &del, 2), 0);
    es = entries_of(kRoot);
    ASSERT_EQ(es.size(), 2u);
    EXPECT_EQ(es[1].reclen, 500);
}

// A directory with a subdirectory (three links) is not empty, and is not
// even read to find out.
TEST_F(VnopsTest, RmdirOfADirectoryWithSubdirectories) {
    struct vnode* vp = inode(S_IFDIR | 0755, 3);
    const uint32_t ino = uint32_t(ip_of(vp)->i_number);
    put_entries(kRoot, 0, {{kRoot, ".", 12, LFS_DT_DIR}, {kRoot, "..", 12, LFS_DT_DIR}, {ino, "sub", 488, LFS_DT_DIR}});
    put_entries(ino, 0, {{ino, ".", 12, LFS_DT_DIR}, {kRoot, "..", 500, LFS_DT_DIR}});
    forget(dvp);
    vput(vp);
    struct componentname cn = component("sub", NL_OP_DELETE, 0, root);
    ASSERT_EQ(VOP_LOOKUP(dvp, &vp, &cn), 0);
    ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
    const int reads = st().file_reads;
    vref(dvp);  // rmdir releases both
    EXPECT_EQ(VOP_RMDIR(dvp, vp, &cn), ENOTEMPTY);
    ASSERT_EQ(vn_lock(dvp, LK_EXCLUSIVE), 0);
    EXPECT_EQ(st().file_reads, reads);
    EXPECT_EQ(of(ino).ino.i_nlink, 3);
    EXPECT_NE(entries_of(kRoot).size(), 2u);
    // With two links and only its dots it goes: both counts drop, the
    // directory is emptied synchronously.
    of(ino).ino.i_nlink = 2;
    of(kRoot).ino.i_nlink = 3;
    ASSERT_EQ(VOP_LOOKUP(dvp, &vp, &cn), 0);
    ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
    vref(dvp);
    EXPECT_EQ(VOP_RMDIR(dvp, vp, &cn), 0);
    ASSERT_EQ(vn_lock(dvp, LK_EXCLUSIVE), 0);
    EXPECT_EQ(of(ino).ino.i_nlink, 0);
    EXPECT_EQ(of(kRoot).ino.i_nlink, 2);
    EXPECT_EQ(st().last_truncate, 0);
    EXPECT_EQ(st().last_truncate_ioflag, IO_SYNC);
    EXPECT_EQ(entries_of(kRoot).size(), 2u);
}

// A new inode is written before its name; a name that cannot be written
// leaves an inode with no links, unmarked, for inactivation to free.
TEST_F(VnopsTest, MakeinodeWritesTheInodeFirstAndUndoesAFailedName) {
    ip_of(dvp)->i_mode = S_IFDIR | 0777;
    struct componentname cn = component("made", NL_OP_CREATE, 0, owner);
    struct vnode* vp = nullptr;
    ASSERT_EQ(VOP_LOOKUP(dvp, &vp, &cn), EJUSTRETURN);
    ASSERT_EQ(ulfs_makeinode(S_IFREG | 02644, dvp, &ip_of(dvp)->i_lookup, &vp, &cn), 0);
    ASSERT_NE(vp, nullptr);
    struct lfs_inode* ip = ip_of(vp);
    EXPECT_EQ(ip->i_uid, kOwner);
    EXPECT_EQ(ip->i_gid, ip_of(dvp)->i_gid);
    EXPECT_EQ(ip->i_nlink, 1);
    // The directory's group (0) is not one of the owner's: no set-group-id.
    EXPECT_EQ(ip->i_mode & 07777, 0644);
    EXPECT_EQ(st().last_update_flags & UPDATE_DIROP, UPDATE_DIROP);
    const raw_entry* e = nullptr;
    const auto es = entries_of(kRoot);
    for (const raw_entry& x : es)
        if (x.name == "made") e = &x;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ino, ip->i_number);
    vput(vp);

    struct componentname cn2 = component("lost", NL_OP_CREATE, 0, owner);
    ASSERT_EQ(VOP_LOOKUP(dvp, &vp, &cn2), EJUSTRETURN);
    st().bwrite_fail = 1;
    const uint32_t next = st().next_ino;
    EXPECT_EQ(ulfs_makeinode(S_IFREG | 0644, dvp, &ip_of(dvp)->i_lookup, &vp, &cn2), EIO);
    EXPECT_EQ(vp, nullptr);
    EXPECT_EQ(st().unmarks, 1);
    EXPECT_EQ(of(next).ino.i_nlink, 0);
}

}  // namespace
