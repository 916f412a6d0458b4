// ISO 9660 on the host: an image made at build time (fs/cd9660/tests/
// cd9660_env.cmake: xorriso or genisoimage over a tree written from a
// manifest) in the RAM disk of the image environment (fs/tests/
// fsimg_host_env.h), mounted read-only with type "cd9660" and a struct
// cd9660_args through the mount system call's own path.  The peers run on
// a copy of the RAM disk: isoinfo, iso-info and pycdlib list it.
//
// Typical use:
//   cd9660_test::env e;
//   ASSERT_EQ(e.mount_image("rr-deep"), 0) << ffs_test::console();
//   ... e.read("a/b/file", &s), e.list("", &names), e.imp() ...
//   ASSERT_EQ(e.unmount(), 0);
#pragma once

#include <string>

#include "fs/cd9660/cd9660_mount.h"
#include "fs/cd9660/iso.h"
#include "fs/tests/fsimg_host_env.h"

namespace cd9660_test {

// The built images: NAME.img, NAME.src/ and NAME.tree (the listing under
// the names a Rock Ridge or Joliet reader gives); empty when not built.
std::string image(const std::string& name);
std::string source(const std::string& name);
std::string tree(const std::string& name);
// The start block of NAME's last session (NAME.session); -1 when none.
long session(const std::string& name);

class env : public fsimg_test::env {
public:
    explicit env(int unit = 0);

    // The record mount() passes (flags 0: Rock Ridge and Joliet used).
    struct cd9660_args args{};

    // Read-only is added: the file system refuses anything else.
    int mount(int flags = 0) { return mount_with(&args, sizeof args, flags | MNT_RDONLY); }
    // Exactly the flags given (to see a read-write mount refused).
    int mount_as_given(int flags) { return mount_with(&args, sizeof args, flags); }
    int load_image(const std::string& name) { return load(image(name)); }
    // The session the mount reads, as a disk label names it: the
    // partition's frag size is the start block of its last session.
    void label_session(uint32_t start);
    int mount_image(const std::string& name, int flags = 0);

    // isoinfo with these options on a copy of the disk ("-d", "-l -R",
    // "-f -J"), the listing in tool_output.
    int isoinfo(const std::string& options) { return tool("isoinfo " + options + " -i {}"); }
    // iso-info of libcdio ("--no-header -l").
    int iso_info(const std::string& options) { return tool("iso-info " + options + " -i {}"); }
    // pycdlib (tools/iso/iso_readers_check.py --list): the tree as "PATH
    // TYPE SIZE SHA256" rows in tool_output by the Rock Ridge, Joliet or
    // plain ISO names ("rr", "joliet", "iso9660"), of the session at that
    // start block when not -1.
    int pycdlib_tree(const std::string& names, long session = -1);

    struct cd9660_mnt* imp() const { return mp == nullptr ? nullptr : VFSTOISOFS(mp); }
};

}  // namespace cd9660_test
