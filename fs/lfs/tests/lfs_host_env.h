// The log-structured file system on the host: an image made by
// tools/lfs/mklfsimage (at build time, fs/lfs/tests/lfs_env.cmake, or by a
// test with options of its own) in the RAM disk of the image environment
// (fs/tests/fsimg_host_env.h), mounted with type "lfs" through the mount
// system call's own path.  The mount's data is one pointer, the device
// path.  tools/lfs/lfscheck.py checks a copy of the disk and prints the
// tree it finds there.
//
// Typical use:
//   lfs_test::env e;
//   ASSERT_EQ(e.mount_image("v2-8k1k"), 0) << ffs_test::console();
//   EXPECT_EQ(e.tree_diff(lfs_test::tree("v2-8k1k")), "");
//   ... e.create("new", "data"), e.sync() ...
//   ASSERT_EQ(e.unmount(), 0);
//   EXPECT_EQ(e.check(), 0) << e.tool_output;
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "fs/tests/fsimg_host_env.h"

struct ulfs_mount;

namespace lfs_test {

// The built images: NAME.img and the listing its tree should give
// (NAME.tree); empty when not built.
std::string image(const std::string& name);
std::string tree(const std::string& name);
// The manifest the build-time images are made from.
std::string standard_manifest();

// The buffer cache's low-water mark a writable mount needs for blocks of
// block_size bytes (below it the mount refuses with EFBIG).
unsigned long buffer_memory_for(uint32_t block_size);
// Sets the buffer cache's marks: low-water lowater, high-water eight times
// that, as the cache sizes them itself.
void set_buffer_memory(unsigned long lowater);

class env : public fsimg_test::env {
public:
    // Brings up the production superuser model once (root passes the
    // vnode scope as on the board; other users get what the modes give),
    // and makes the buffer cache large enough for writable mounts of 64 KiB
    // blocks and nbuf at least 1000 (a test that lowers them gets them
    // back with the next env).
    explicit env(int unit = 0);

    int mount(int flags = 0);
    // An update of the mounted file system; with_device names the device
    // again (the mount then checks it is the same one).
    int update(int flags, bool with_device = false);
    int load_image(const std::string& name) { return load(image(name)); }
    int mount_image(const std::string& name, int flags = 0);

    // Runs mklfsimage with these options ("--bsize 65536 --version 1")
    // over a manifest (the standard one when empty) and loads the result:
    // 0, or -1 with the builder's output in tool_output.
    int build(const std::string& options, const std::string& manifest = "");

    // lfscheck.py on a copy of the disk with these options: 0 clean, 1
    // faults, 2 no superblock the mount would take, -1 when python3 or
    // the checker is missing; its output in tool_output.
    int check(const std::string& options = "");
    // The tree the checker reads from the disk (lfscheck.py --tree): its
    // status as check() gives it, the rows in *rows (a directory's size
    // "*", as walk() gives it).
    int checked_tree(std::vector<fsimg_test::row>* rows, const std::string& options = "");
    // The mounted tree against a listing: "" when equal, else the rows
    // that differ (or the walk's error).
    std::string tree_diff(const std::vector<fsimg_test::row>& want);
    std::string tree_diff(const std::string& listing_file) {
        return tree_diff(fsimg_test::read_listing(listing_file));
    }

    // A superblock field on the RAM disk (width 1, 2, 4 or 8 bytes,
    // little-endian, at byte off of the 512-byte record): read from the
    // primary (byte 8192) or the alternate (sb_addrs[1]); written into the
    // primary and, with both, the alternate, each copy's checksum made to
    // fit again, so that a test spoils exactly the field it names.  False
    // when the disk is too small to hold the copy.
    bool sb_get(uint32_t off, int width, uint64_t* value, bool alternate = false);
    bool sb_set(uint32_t off, int width, uint64_t value, bool both = true);

    // Keeps the RAM disk as build/lfs-written/NAME.img and rows as
    // NAME.tree, for the checker's owner to run against what the kernel
    // wrote; false when they cannot be written.
    bool keep_written(const std::string& name, const std::vector<fsimg_test::row>& rows);

    // The mount's private record, nullptr while unmounted.
    struct ulfs_mount* ulfs() const;
};

}  // namespace lfs_test
