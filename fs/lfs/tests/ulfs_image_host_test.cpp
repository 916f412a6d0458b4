// The inode layer on builder images through the real mount: a directory
// grown over several 512-byte blocks, thinned and refilled, rmdir of full
// and empty directories, link counts across link and unlink, flags and mode
// in one request; the checker after each writing case, and a remount that
// finds what was written.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "fs/lfs/tests/lfs_host_env.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/lwp.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/tests/ffs_host_env.h"

namespace {

using lfs_test::env;

std::string name_of(int i) {
    char buf[48];
    snprintf(buf, sizeof buf, "a-rather-long-file-name-%03d", i);
    return buf;
}

std::string abs_path(const std::string& rel) { return "/mnt/" + rel; }

std::set<std::string> names_in(env& e, const std::string& dir) {
    std::vector<fsimg_test::dent> entries;
    EXPECT_EQ(e.list(dir, &entries), 0) << dir;
    std::set<std::string> out;
    for (const auto& d : entries) out.insert(d.name);
    return out;
}

// Files enough for five 512-byte blocks, every third removed, new names
// put into the holes: the directory lists what it should before and
// after a remount, and the checker finds the log clean.
TEST(UlfsImage, DirectoryAcrossBlocksThinnedAndRefilled) {
    env e;
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0) << ffs_test::console();
    ASSERT_EQ(do_sys_mkdir(abs_path("many").c_str(), 0755, UIO_SYSSPACE), 0);
    std::set<std::string> want;
    for (int i = 0; i < 70; i++) {
        ASSERT_EQ(e.create("many/" + name_of(i), std::to_string(i)), 0) << i;
        want.insert(name_of(i));
    }
    struct vattr va;
    ASSERT_EQ(e.attrs("many", &va), 0);
    EXPECT_GE(va.va_size, 5u * 512);
    EXPECT_EQ(va.va_size % 512, 0u);
    for (int i = 0; i < 70; i += 3) {
        ASSERT_EQ(do_sys_unlink(abs_path("many/" + name_of(i)).c_str(), UIO_SYSSPACE), 0) << i;
        want.erase(name_of(i));
    }
    EXPECT_EQ(names_in(e, "many"), want);
    const uint64_t grown = va.va_size;
    for (int i = 100; i < 115; i++) {
        ASSERT_EQ(e.create("many/" + name_of(i), "refill"), 0) << i;
        want.insert(name_of(i));
    }
    ASSERT_EQ(e.attrs("many", &va), 0);
    EXPECT_LE(va.va_size, grown) << "the new names went into the freed space";
    EXPECT_EQ(names_in(e, "many"), want);
    std::string data;
    ASSERT_EQ(e.read("many/" + name_of(4), &data), 0);
    EXPECT_EQ(data, "4");
    ASSERT_EQ(e.sync(), 0);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
    ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
    EXPECT_EQ(names_in(e, "many"), want);
    ASSERT_EQ(e.unmount(), 0);
}

// A directory with an entry is not removed; an emptied one is, and its
// parent loses the link of its "..".
TEST(UlfsImage, RmdirOfFullAndEmptyDirectories) {
    env e;
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0) << ffs_test::console();
    struct vattr before;
    ASSERT_EQ(e.attrs("tmp", &before), 0);
    ASSERT_EQ(do_sys_mkdir(abs_path("tmp/sub").c_str(), 0755, UIO_SYSSPACE), 0);
    ASSERT_EQ(e.create("tmp/sub/f", "x"), 0);
    struct vattr va;
    ASSERT_EQ(e.attrs("tmp", &va), 0);
    EXPECT_EQ(va.va_nlink, before.va_nlink + 1);
    EXPECT_EQ(do_sys_unlinkat(curlwp, AT_FDCWD, abs_path("tmp/sub").c_str(), AT_REMOVEDIR, UIO_SYSSPACE), ENOTEMPTY);
    ASSERT_EQ(do_sys_unlink(abs_path("tmp/sub/f").c_str(), UIO_SYSSPACE), 0);
    ASSERT_EQ(do_sys_unlinkat(curlwp, AT_FDCWD, abs_path("tmp/sub").c_str(), AT_REMOVEDIR, UIO_SYSSPACE), 0);
    ASSERT_EQ(e.attrs("tmp", &va), 0);
    EXPECT_EQ(va.va_nlink, before.va_nlink);
    EXPECT_EQ(e.attrs("tmp/sub", &va), ENOENT);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
}

// Hard links count up and down with their names.
TEST(UlfsImage, LinkCountsFollowTheNames) {
    env e;
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0) << ffs_test::console();
    ASSERT_EQ(e.create("tmp/one", "linked"), 0);
    register_t rv = 0;
    ASSERT_EQ(do_sys_linkat(curlwp, AT_FDCWD, abs_path("tmp/one").c_str(), AT_FDCWD, abs_path("tmp/two").c_str(), 0, &rv),
              0);
    struct vattr va;
    ASSERT_EQ(e.attrs("tmp/two", &va), 0);
    EXPECT_EQ(va.va_nlink, 2u);
    ASSERT_EQ(do_sys_unlink(abs_path("tmp/one").c_str(), UIO_SYSSPACE), 0);
    ASSERT_EQ(e.attrs("tmp/two", &va), 0);
    EXPECT_EQ(va.va_nlink, 1u);
    std::string data;
    ASSERT_EQ(e.read("tmp/two", &data), 0);
    EXPECT_EQ(data, "linked");
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
}

// A directory the builder wrote over two file-system blocks (8 KiB) of
// 512-byte directory blocks lists every name once, and each name is found
// by lookup wherever its block lies.
TEST(UlfsImage, BuilderDirectoryAcrossFileSystemBlocksReads) {
    const char* tmp = getenv("TMPDIR");
    std::string manifest = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ulfs-manifest-XXXXXX";
    const int fd = mkstemp(manifest.data());
    ASSERT_GE(fd, 0);
    std::string text = "dir / mode=0755\ndir /big mode=0755\n";
    std::set<std::string> want;
    for (int i = 0; i < 300; i++) {
        text += "file /big/" + name_of(i) + " data=\"" + std::to_string(i) + "\"\n";
        want.insert(name_of(i));
    }
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    env e;
    const int built = e.build("--bsize 8192 --fsize 1024", manifest);
    unlink(manifest.c_str());
    ASSERT_EQ(built, 0) << e.tool_output;
    ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
    struct vattr va;
    ASSERT_EQ(e.attrs("big", &va), 0);
    EXPECT_GT(va.va_size, 8192u);
    EXPECT_EQ(names_in(e, "big"), want);
    for (int i : {0, 99, 150, 230, 299}) {
        std::string data;
        ASSERT_EQ(e.read("big/" + name_of(i), &data), 0) << i;
        EXPECT_EQ(data, std::to_string(i));
    }
    EXPECT_EQ(e.attrs("big/" + name_of(300), &va), ENOENT);
    ASSERT_EQ(e.unmount(), 0);
}

// On a read-only mount nothing about a file changes: every attribute
// change is refused with EROFS (a directory's size with EISDIR first), and
// the attributes read back as before.
TEST(UlfsImage, ReadOnlyMountRefusesAttributeChanges) {
    env e;
    ASSERT_EQ(e.mount_image("v2-8k1k", MNT_RDONLY), 0) << ffs_test::console();
    struct row {
        const char* path;
        void (*set)(struct vattr*);
        int error;
    };
    const row rows[] = {
        {"etc/motd", [](struct vattr* v) { v->va_mode = 0600; }, EROFS},
        {"etc/motd", [](struct vattr* v) { v->va_uid = 5; }, EROFS},
        {"etc/motd", [](struct vattr* v) { v->va_flags = 0x2; }, EROFS},
        {"etc/motd", [](struct vattr* v) { v->va_size = 3; }, EROFS},
        {"etc/motd", [](struct vattr* v) { v->va_mtime = {1, 0}; }, EROFS},
        {"etc", [](struct vattr* v) { v->va_size = 0; }, EISDIR},
        {"etc/motd", [](struct vattr* v) { v->va_nlink = 9; }, EINVAL},
    };
    for (const row& r : rows) {
        struct vattr before;
        ASSERT_EQ(e.attrs(r.path, &before), 0) << r.path;
        struct vnode* vp = nullptr;
        ASSERT_EQ(e.lookup(r.path, &vp), 0) << r.path;
        struct vattr va;
        vattr_null(&va);
        r.set(&va);
        ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
        EXPECT_EQ(VOP_SETATTR(vp, &va, curlwp->l_cred), r.error) << r.path;
        (void)VOP_UNLOCK(vp);
        vrele(vp);
        struct vattr after;
        ASSERT_EQ(e.attrs(r.path, &after), 0);
        EXPECT_EQ(after.va_mode, before.va_mode);
        EXPECT_EQ(after.va_uid, before.va_uid);
        EXPECT_EQ(after.va_size, before.va_size);
        EXPECT_EQ(after.va_flags, before.va_flags);
        EXPECT_EQ(after.va_mtime.tv_sec, before.va_mtime.tv_sec);
    }
    ASSERT_EQ(e.unmount(), 0);
}

// Flags that lock a file, given with a new mode, take effect together; the
// mode reaches the disk: after an unmount the checker is clean and a
// remount reads both back.
TEST(UlfsImage, FlagsAndModeInOneRequestReachTheDisk) {
    env e;
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0) << ffs_test::console();
    ASSERT_EQ(e.create("tmp/locked", "keep me"), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("tmp/locked", &vp), 0);
    struct vattr va;
    vattr_null(&va);
    va.va_flags = 0x2;  // user immutable
    va.va_mode = 0600;
    ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
    EXPECT_EQ(VOP_SETATTR(vp, &va, curlwp->l_cred), 0);
    vattr_null(&va);
    va.va_mode = 0644;  // refused now
    EXPECT_EQ(VOP_SETATTR(vp, &va, curlwp->l_cred), EPERM);
    (void)VOP_UNLOCK(vp);
    vrele(vp);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
    ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
    ASSERT_EQ(e.attrs("tmp/locked", &va), 0);
    EXPECT_EQ(va.va_mode & 07777, 0600u);
    EXPECT_EQ(va.va_flags, 0x2u);
    std::string data;
    ASSERT_EQ(e.read("tmp/locked", &data), 0);
    EXPECT_EQ(data, "keep me");
    ASSERT_EQ(e.unmount(), 0);
}

// The builder makes no whiteouts; one the kernel makes on a builder image
// names no inode to the checker, is listed after a remount, hides nothing
// that lookup finds, and a create over it takes its slot with the opaque
// flag (a union mount's lower layer stays hidden).
TEST(UlfsImage, WhiteoutOnABuilderImage) {
    env e;
    ASSERT_EQ(e.mount_image("v2-8k1k"), 0) << ffs_test::console();
    struct vnode* dvp = nullptr;
    ASSERT_EQ(e.lookup("tmp", &dvp), 0);
    ASSERT_EQ(vn_lock(dvp, LK_EXCLUSIVE), 0);
    struct componentname cn = {};
    cn.op = NL_OP_CREATE;
    cn.flags = NL_LAST;
    cn.cred = curlwp->l_cred;
    cn.name = "hidden";
    cn.namelen = 6;
    struct vnode* vp = nullptr;
    EXPECT_EQ(VOP_LOOKUP(dvp, &vp, &cn), EJUSTRETURN);
    EXPECT_EQ(VOP_WHITEOUT(dvp, &cn, 1), 0);  // create
    vput(dvp);
    ASSERT_EQ(e.sync(), 0);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
    std::vector<fsimg_test::row> rows;
    ASSERT_EQ(e.checked_tree(&rows), 0) << e.tool_output;
    for (const auto& r : rows) EXPECT_NE(r.path, "/tmp/hidden") << "the checker took the whiteout for a file";

    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    auto entry = [&](uint64_t* ino, uint8_t* type) {
        std::vector<fsimg_test::dent> entries;
        EXPECT_EQ(e.list("tmp", &entries), 0);
        int n = 0;
        for (const auto& d : entries) {
            if (d.name != "hidden") continue;
            n++;
            *ino = d.fileno;
            *type = d.type;
        }
        return n;
    };
    uint64_t ino = 0;
    uint8_t type = 0;
    ASSERT_EQ(entry(&ino, &type), 1);
    EXPECT_EQ(ino, 1u);
    EXPECT_EQ(type, 14u) << "not a whiteout";
    EXPECT_EQ(e.lookup("tmp/hidden", &vp), ENOENT);
    ASSERT_EQ(e.create("tmp/hidden", "back"), 0);
    ASSERT_EQ(entry(&ino, &type), 1) << "the create did not take the whiteout's slot";
    EXPECT_GT(ino, 2u);
    EXPECT_EQ(type, 8u);
    struct vattr va;
    ASSERT_EQ(e.attrs("tmp/hidden", &va), 0);
    EXPECT_EQ(va.va_flags & 0x8u, 0x8u) << "no opaque flag";
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
    ASSERT_EQ(e.checked_tree(&rows), 0) << e.tool_output;
    bool listed = false;
    for (const auto& r : rows) listed = listed || (r.path == "/tmp/hidden" && r.type == "f" && r.size == "4");
    EXPECT_TRUE(listed) << "the file made over the whiteout is not in the checker's tree";
}

}  // namespace
