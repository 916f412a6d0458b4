// ext2 on the host: an image made at build time by mke2fs -d
// (cmake/ext2-images.cmake) loaded into the RAM disk "/ramdisk0" of the
// image environment (fs/tests/fsimg_host_env.h over ufs/tests/
// ffs_host_env.h: tmpfs root, /mnt, the real buffer cache, vnode and page
// layers), mounted with type "ext2fs" through the mount system call's own
// path.  The e2fsprogs tools run on a
// temporary copy of the RAM disk: e2fsck checks it, debugfs spoils it
// before a test mounts it, dumpe2fs -h reports the superblock.  A tool
// that is missing gives a status other than 0, so a test that needs it
// fails.
//
// Typical use:
//   ext2_test::env e;
//   ASSERT_EQ(e.load_image("rev1-2k"), 0);
//   ASSERT_EQ(e.debugfs("ssv state 2"), 0) << e.tool_output;   // optional
//   ASSERT_EQ(e.mount(), 0);
//   ... e.create("a", "data"), e.read("etc/motd", &s) ...
//   ASSERT_EQ(e.unmount(), 0);
//   EXPECT_EQ(e.e2fsck(), 0) << e.tool_output;
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "fs/tests/fsimg_host_env.h"
#include "kern/tests/kauth_test_support.h"

struct ext2fs_state;

namespace ext2_test {

// ffs_test::env_up and the "ext2fs" module attached (once per program).
void env_up();

// The built images (cmake/ext2-images.cmake): "rev0-1k", "rev1-2k",
// "default-4k", "sparse10", "tiny2" and any made with ext2_image().  The
// image's path, or empty when it was not built.
std::string image(const std::string& name);
// The tree the image was made from (a host directory), and the listing
// ("PATH TYPE SIZE SHA256") it should give.  Empty when not built.
std::string source(const std::string& name);
std::string tree(const std::string& name);

using fsimg_test::run;

// The test thread is root for the system scope only (kauth_test's model):
// file access follows the modes, as for anyone.
//
// Acts as an ordinary user (kauth_test::kUser, or any uid) for its
// lifetime: uid and gid equal, the one group its own.
using as_user = kauth_test::acting_as;
constexpr uid_t kUser = kauth_test::kUser;

class env : public fsimg_test::env {
public:
    explicit env(int unit = 0);

    // Loads a built image into the RAM disk; ENOENT when not built.
    int load_image(const std::string& name);
    // Loads and mounts it (mount() with flags) on /mnt.
    int mount_image(const std::string& name, int flags = 0);

    // e2fsck with these flags on a copy of the RAM disk: its exit status
    // (0 clean, 4 errors left, 8 usage or tool failure, 127 missing),
    // the output in tool_output.  write_back puts the checked copy back
    // on the RAM disk (for "-fy").
    int e2fsck(const std::string& flags = "-fn", bool write_back = false);
    // debugfs -w running these commands (one a line: ssv, sif, set_bg,
    // mknod, ...) on a copy of the RAM disk, which then becomes the disk.
    // 0 when debugfs ran and printed nothing but its banner and
    // allocation notes; else its status or 1.  Not while mounted (EBUSY).
    int debugfs(const std::string& commands);
    // debugfs -R on a copy (read-only): its status, output in tool_output.
    int debugfs_query(const std::string& request);
    // dumpe2fs -h of the RAM disk; empty when it failed (tool_output says).
    std::string dumpe2fs_h();
    // One superblock line of dumpe2fs -h ("Filesystem state",
    // "Filesystem features", "Free blocks", ...), the value trimmed;
    // empty when absent.
    std::string superblock_field(const std::string& name);

    // A directory's entries in use as readdir gives them, "." and ".."
    // left out: (name, inode number) in the order listed.
    using fsimg_test::env::list;
    int list(const std::string& rel, std::vector<std::pair<std::string, ino_t>>* entries);

    // The mounted file system's state record, or null.
    struct ext2fs_state* e2fs() const;
};

}  // namespace ext2_test
