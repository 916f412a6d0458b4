// FAT on the host: an image made at build time (fs/msdosfs/tests/
// msdosfs_env.cmake: mkfs.fat and mcopy over a tree written from a
// manifest) in the RAM disk of the image environment (fs/tests/
// fsimg_host_env.h), mounted with type "msdos" and a struct msdosfs_args
// through the mount system call's own path.  The peers run on a copy of
// the RAM disk: fsck.fat checks it, the mtools read it.
//
// Typical use:
//   msdosfs_test::env e;
//   ASSERT_EQ(e.mount_image("fat16-2k"), 0) << ffs_test::console();
//   ... e.read("DIR/FILE.TXT", &s), e.create("new", "data"), e.vol() ...
//   ASSERT_EQ(e.unmount(), 0);
//   EXPECT_EQ(e.fsck(), 0) << e.tool_output;
#pragma once

#include <string>

#include "fs/msdosfs/msdosfsmount.h"
#include "fs/tests/fsimg_host_env.h"

namespace msdosfs_test {

// The built images: NAME.img, the tree it was made from (NAME.src/) and
// the listing it should give (NAME.tree); empty when not built.
std::string image(const std::string& name);
std::string source(const std::string& name);
std::string tree(const std::string& name);

class env : public fsimg_test::env {
public:
    explicit env(int unit = 0);

    // The record mount() passes: versioned, owner 0:0, files 0755 and
    // directories 0755, no GMT offset.  Change it before mounting.
    struct msdosfs_args args{};

    int mount(int flags = 0) { return mount_with(&args, sizeof args, flags); }
    int update(int flags, bool with_device = false);
    int load_image(const std::string& name) { return load(image(name)); }
    int mount_image(const std::string& name, int flags = 0);

    // fsck.fat with these flags on a copy of the disk: 0 clean, 1 faults
    // found, 127 missing; the output in tool_output.  write_back for -a.
    // On a GEMDOS mount's disk -A is added, and the one complaint about
    // the label field the Atari boot sector lacks is not a fault.  On an
    // unmirrored FAT32 disk the copy checked has its active FAT written
    // over copy 0 first (fsck.fat reads copy 0 alone).
    int fsck(const std::string& flags = "-n", bool write_back = false);
    // An mtools command on a copy of the disk ("mdir -/ -b ::", "mtype
    // ::/A.TXT"): the image is passed with -i.
    int mtools(const std::string& command, const std::string& args);

    struct msdosfs_volume* vol() const;
};

}  // namespace msdosfs_test
