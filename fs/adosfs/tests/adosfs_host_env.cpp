/*
 * Loads built images into a RAM disk, gives the disk a label, and drives mount calls and single
 * vnode operations on the resulting volume. Labelling also sets bsize, which word and poke use to
 * find a block, so the label has to be right before blocks are altered, and both have to be done
 * before the mount reads them. The vnode helpers share one pattern: look up a path, lock the vnode
 * around one operation, then unlock and release it. Results are errno values, and output arguments
 * stay untouched when a single-operation helper's lookup fails.
 */
#include "fs/adosfs/tests/adosfs_host_env.h"

#include <vector>

#include "kern/kern_module_standin.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace adosfs_test {

namespace {

const char* image_dir() {
#ifdef ADOSFS_IMAGE_DIR
    return ADOSFS_IMAGE_DIR;
#else
    return nullptr;
#endif
}

// The label's drive type of a floppy.
constexpr uint16_t kFloppyDriveType = 10;

}  // namespace

std::string image(const std::string& name) { return fsimg_test::built(image_dir(), name, ".img"); }
std::string source(const std::string& name) { return fsimg_test::built(image_dir(), name, ".src"); }
std::string tree(const std::string& name) { return fsimg_test::built(image_dir(), name, ".tree"); }

// The mask lets all permission bits through by default; a test that wants other arguments changes
// args before mounting.
env::env(int unit) : fsimg_test::env(unit, "adosfs", modinfo_adosfs) { args.mask = 0777; }

int env::load_image(const std::string& name) {
    const int error = load(image(name));
    if (error != 0) return error;
    // The image's size picks the label: 1760 sectors make a floppy, anything else a partition of
    // 512-byte blocks with 2 reserved. An image with larger blocks must be relabelled after
    // loading.
    if (disk().size() == 1760u * DEV_BSIZE)
        label_floppy();
    else
        label_partition(DEV_BSIZE, 1, 2);
    return 0;
}

void env::label_floppy() {
    dev().label.d_drive_type = kFloppyDriveType;
    bsize = DEV_BSIZE;
}

// Gives the same geometry to all partitions but resizes partition 0 alone, and leaves that size as
// it was when sectors is 0. Clearing the drive type keeps an earlier floppy label from applying.
// Values are not checked, so that tests can build labels the mount must refuse.
void env::label_partition(uint32_t frag_size, uint8_t frags_per_block, uint16_t reserved, uint32_t sectors) {
    dev().label.d_drive_type = 0;
    for (struct partition& p : dev().label.d_partitions) {
        p.p_frag_size = frag_size;
        p.p_frags_per_block = frags_per_block;
        p.p_cyls_per_group = reserved;
    }
    if (sectors != 0) dev().label.d_partitions[0].p_size = sectors;
    bsize = frag_size * frags_per_block;
}

int env::mount_image(const std::string& name, int flags) {
    const int error = load_image(name);
    return error != 0 ? error : mount(flags);
}

int env::adfcheck(const std::string& options) {
#ifdef ADF_CHECKER
    return tool(std::string("python3 ") + fsimg_test::quoted(ADF_CHECKER) + " " + options + " {}");
#else
    (void)options;
    tool_output = "no tools/adf/adfcheck.py in this build";
    return -1;
#endif
}

// Reads the disk's bytes directly, past any buffer cache. Block 880, word 5 with 512-byte blocks
// is byte 880 * 512 + 20 = 450580. The caller keeps b and w inside the image.
uint32_t env::word(uint32_t b, uint32_t w) const {
    const std::vector<uint8_t>& d = ramdisk::units[unit()].data;
    const size_t at = static_cast<size_t>(b) * bsize + 4 * w;
    return static_cast<uint32_t>(d[at]) << 24 | static_cast<uint32_t>(d[at + 1]) << 16 |
           static_cast<uint32_t>(d[at + 2]) << 8 | d[at + 3];
}

void env::poke(uint32_t b, uint32_t w, uint32_t value, int cksum) {
    auto put = [&](uint32_t at, uint32_t v) {
        uint8_t* p = disk().data() + static_cast<size_t>(b) * bsize + 4 * at;
        p[0] = static_cast<uint8_t>(v >> 24), p[1] = static_cast<uint8_t>(v >> 16);
        p[2] = static_cast<uint8_t>(v >> 8), p[3] = static_cast<uint8_t>(v);
    };
    put(w, value);
    // A negative cksum leaves the block's checksum alone, for blocks without one or to make it
    // wrong on purpose.
    if (cksum < 0) return;
    // The old checksum must be zeroed before summing. Storing the negated sum then makes all words
    // add up to 0 modulo 2^32: a sum of 5 stores 0xFFFFFFFB.
    put(static_cast<uint32_t>(cksum), 0);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < bsize / 4; i++) sum += word(b, i);
    put(static_cast<uint32_t>(cksum), 0u - sum);
}

int env::update(int flags, bool with_device) {
    // Works on a copy, so the device path or null set here does not leak into later mounts.
    struct adosfs_mount_args a = args;
    a.fspec = with_device ? const_cast<char*>(device_path()) : nullptr;
    return update_with(&a, sizeof a, flags);
}

int env::getargs(struct adosfs_mount_args* out) {
    *out = {};
    register_t retval = 0;
    return do_sys_mount(curlwp, nullptr, nullptr, unit() == 0 ? "/mnt" : "/mnt1", MNT_GETARGS, out, UIO_SYSSPACE,
                        sizeof *out, &retval);
}

int env::read_at(const std::string& rel, off_t off, size_t len, std::string* out) {
    struct vnode* vp = nullptr;
    int error = lookup(rel, &vp);
    if (error != 0) return error;
    // The spare byte keeps the buffer non-empty when len is 0.
    std::vector<char> buf(len + 1);
    struct iovec iov;
    struct uio uio = fsimg_test::sysspace_read(&iov, buf.data(), len, off);
    vn_lock(vp, LK_SHARED | LK_RETRY);
    error = VOP_READ(vp, &uio, 0, curlwp->l_cred);
    VOP_UNLOCK(vp);
    vrele(vp);
    // Filled on an error too, with whatever was transferred before it.
    out->assign(buf.data(), len - uio.uio_resid);
    return error;
}

int env::readdir(const std::string& rel, off_t off, size_t len, std::vector<fsimg_test::dent>* out, off_t* next, int* eof) {
    struct vnode* dvp = nullptr;
    int error = lookup(rel, &dvp);
    if (error != 0) return error;
    out->clear();
    std::vector<char> buf(len + 1);
    struct iovec iov;
    struct uio uio = fsimg_test::sysspace_read(&iov, buf.data(), len, off);
    int at_end = 0;
    vn_lock(dvp, LK_SHARED | LK_RETRY);
    error = VOP_READDIR(dvp, &uio, curlwp->l_cred, &at_end, nullptr, nullptr);
    VOP_UNLOCK(dvp);
    vrele(dvp);
    *out = fsimg_test::dirents(buf.data(), len - uio.uio_resid);
    // The offset to pass as off to continue the listing.
    if (next != nullptr) *next = uio.uio_offset;
    if (eof != nullptr) *eof = at_end;
    return error;
}

int env::listing(const std::string& rel, std::vector<fsimg_test::dent>* out, size_t len) {
    out->clear();
    off_t off = 0;
    // Bounded: a listing that never ends is a fault the caller sees.
    for (int calls = 0; calls < 10000; calls++) {
        std::vector<fsimg_test::dent> got;
        off_t next = 0;
        int eof = 0;
        const int error = readdir(rel, off, len, &got, &next, &eof);
        if (error != 0) return error;
        out->insert(out->end(), got.begin(), got.end());
        // An empty batch also ends the listing, since asking again from there would make no
        // progress.
        if (eof || got.empty()) return 0;
        off = next;
    }
    // ELOOP here means that 10000 calls did not reach the end.
    return ELOOP;
}

int env::bmap(const std::string& rel, int64_t lbn, int64_t* bn) {
    struct vnode* vp = nullptr;
    int error = lookup(rel, &vp);
    if (error != 0) return error;
    // Stays -1 if the operation fails without storing a block, and is handed to the caller even
    // then.
    int64_t got = -1;
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    error = VOP_BMAP(vp, lbn, nullptr, &got, nullptr);
    VOP_UNLOCK(vp);
    vrele(vp);
    *bn = got;
    return error;
}

}  // namespace adosfs_test
