// The Amiga file system on the host: an image made at build time
// (fs/adosfs/tests/rig.cmake: tools/adf/mkadfimage.py over a
// manifest) in the RAM disk of the image environment (fs/tests/
// fsimg_host_env.h), mounted read-only with type "adosfs" and a struct
// adosfs_mount_args through the mount system call's own path.  The peers
// run on a copy of the RAM disk: tools/adf/adfcheck.py checks and lists
// it, unadf lists it.
//
// Typical use:
//   adosfs_rig::env e;
//   ASSERT_EQ(e.mount_image("ffs"), 0) << ffs_test::console();
//   ... e.read("dir/file", &s), e.amp() ...
//   ASSERT_EQ(e.unmount(), 0);
#pragma once

#include <string>

#include "fs/adosfs/adosfs.h"
#include "fs/tests/fsimg_host_env.h"

namespace adosfs_rig {

// The built images: NAME.img, NAME.src/ and NAME.tree; empty when not
// built.
std::string image(const std::string& name);
std::string source(const std::string& name);
std::string tree(const std::string& name);

class env : public fsimg_test::env {
public:
    explicit env(int unit = 0);

    // The record mount() passes: owner 0:0, mask 0777.
    struct adosfs_mount_args args{};

    // Read-only is added: the file system refuses anything else.
    int mount(int flags = 0) { return mount_with(&args, sizeof args, flags | MNT_RDONLY); }
    int mount_as_given(int flags) { return mount_with(&args, sizeof args, flags); }
    // Loads a built image and labels the RAM disk for it: a floppy of
    // 1760 blocks as the floppy drive type, anything else as a partition
    // of 512-byte blocks with two reserved.
    int load_image(const std::string& name);
    // The label the mount reads (DIOCGDINFO): a floppy drive, or the
    // partition's block size (frag size x frags a block) and reserved
    // blocks (cylinders a group).
    void label_floppy();
    void label_partition(uint32_t frag_size, uint8_t frags_per_block, uint16_t reserved);
    int mount_image(const std::string& name, int flags = 0);

    // tools/adf/adfcheck.py with these options on a copy of the disk: 0
    // clean, 1 faults (one a line in tool_output).
    int adfcheck(const std::string& options = "");
    // unadf with these options ("-l", "-r").
    int unadf(const std::string& options) { return tool("unadf " + options + " {}"); }

    struct adosfs_mnt* amp() const { return mp == nullptr ? nullptr : VFSTOADOSFS(mp); }
};

}  // namespace adosfs_rig
