// The Amiga file system on the host: an image made at build time by
// tools/adf/mkadfimage.py (fs/adosfs/tests/adosfs_env.cmake) loaded into
// the RAM disk "/ramdisk0" of the FFS host environment
// (ufs/tests/ffs_host_env.h: tmpfs root, /mnt, the real buffer cache,
// vnode and page layers) and mounted read-only with type "adosfs" through
// the mount system call's own path.  The RAM disk's label gives the
// geometry: a floppy-typed label, or a partition's fragment size, count
// and cylinders per group.  Blocks can be altered before mounting, their
// checksum made good again, to show how the mount meets damaged media.
//
// Typical use:
//   adosfs_test::env e;
//   ASSERT_EQ(e.load_image("ofs"), 0);
//   e.poke(880, 2, 0);            // optional: alter the root, checksum kept
//   ASSERT_EQ(e.mount(), 0);
//   ... e.read("s/startup-sequence", &s), e.attr("big", &va) ...
//   ASSERT_EQ(e.unmount(), 0);
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "fs/adosfs/adosfs.h"
#include "sys/vnode.h"
#include "ufs/tests/ffs_host_env.h"

namespace adosfs_test {

// The built images (adosfs_env.cmake): the image's path, or empty when
// it was not built.
std::string image(const std::string& name);

// One entry of a listing: name, file number and d_type.
struct entry {
    std::string name;
    uint64_t fileno;
    int type;
};

class env : public ffs_test::env {
public:
    explicit env(int unit = 0);

    // Loads a built image with a floppy-typed label (block size 512, two
    // reserved blocks); ENOENT when not built.
    int load_image(const std::string& name);
    // The label of partition 0 instead: fragment size and count make the
    // block size, cylinders per group the reserved blocks; sectors (0: the
    // whole disk) the partition's size.
    void partition(uint32_t fsize, uint8_t frag, uint16_t cpg, uint32_t sectors = 0);

    // Word w of file-system block b (bsize bytes a block), big-endian.
    uint32_t word(uint32_t b, uint32_t w) const;
    // Sets it; a checksum word (5 for headers, 0 for bitmap blocks, -1
    // none) is made good again afterwards.
    void poke(uint32_t b, uint32_t w, uint32_t value, int cksum = 5);
    uint32_t bsize = 512;

    // The mount call with these flags (MNT_RDONLY is the caller's) and
    // arguments; mp is the mount afterwards.
    int mount(int flags = MNT_RDONLY, uint32_t uid = 0, uint32_t gid = 0, uint32_t mask = 0777);
    // An update with these flags; with_device passes the device path.
    int update(int flags, bool with_device);
    // The arguments a MNT_GETARGS call gives back.
    int getargs(struct adosfs_mount_args* out);

    int getattr(const std::string& rel, struct vattr* va);
    int readlink(const std::string& rel, std::string* target);
    // Reads len bytes at off through VOP_READ: the bytes read, the error.
    int read_at(const std::string& rel, off_t off, size_t len, std::string* out);
    // One VOP_READDIR call at off with a buffer of len bytes: the entries
    // handed out, the offset it leaves, the end-of-listing flag.
    int readdir(const std::string& rel, off_t off, size_t len, std::vector<entry>* out, off_t* next = nullptr,
                int* eof = nullptr);
    // The whole listing, len bytes a call.
    int list(const std::string& rel, std::vector<entry>* out, size_t len = 4096);
    // VOP_BMAP of a logical block: the device block (in sectors).
    int bmap(const std::string& rel, int64_t lbn, int64_t* bn);

    struct adosfs_mnt* amp() const { return mp == nullptr ? nullptr : VFSTOADOSFS(mp); }
};

}  // namespace adosfs_test
