// For the node, vnode and lookup tests: an ISO 9660 volume on the host RAM
// disk (ufs/tests/ffs_host_env.h), mounted read-only on /mnt through the
// mount system call with the "cd9660" argument record, and the
// vnode-level calls those tests make (one lookup, one listing call with
// cookies) with images made at test time.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "fs/cd9660/cd9660_node.h"
#include "fs/cd9660/iso.h"
#include "sys/dirent.h"
#include "ufs/tests/ffs_host_env.h"

namespace cd9660_vn {

struct listed {
    std::string name;
    uint64_t fileno;
};

class env : public ffs_test::env {
   public:
    env();
    // Mounts the RAM disk's bytes with these CDMNT_* flags; 0 or the error.
    int mount_iso(int cdflags = 0);
    int mount_bytes(const std::vector<uint8_t>& img, int cdflags = 0) {
        load_bytes(img);
        return mount_iso(cdflags);
    }
    struct cd9660_mnt* imp() const { return VFSTOISOFS(mp); }
    // One component looked up in the locked directory dvp (VOP_LOOKUP,
    // no name cache entry made); the result is referenced, not locked.
    int lookup_in(struct vnode* dvp, const std::string& name, struct vnode** vpp, uint32_t op = 0);
    // One readdir call of at most len bytes at *off (advanced); cookies
    // when asked for.
    int readdir(struct vnode* dvp, int64_t* off, size_t len, std::vector<listed>* out, int* eof,
                std::vector<int64_t>* cookies = nullptr);
    // Everything a directory lists, in calls of len bytes.
    int list(const std::string& rel, std::vector<listed>* out, size_t len = 4096);
    // Builds an image with the host's genisoimage from a tree of
    // (path, contents), symbolic links as ("path", "->target") and named
    // pipes as ("path", "|").
    static int genisoimage(const std::vector<std::pair<std::string, std::string>>& tree,
                           const std::string& options, std::vector<uint8_t>* img, std::string* output);
};

}  // namespace cd9660_vn
