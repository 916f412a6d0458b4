// Amiga volumes on the board over the real disk path: an image of
// fs/adosfs/tests/adosfs_read.manifest made by mkadfimage on wd0, its
// label set through the driver (floppy-typed, or with "adosfs_part" a
// partition of 512-byte fragments, 2 a block and 4 reserved cylinders per
// group), mounted read-only through the mount call and read back: every
// file's contents, the soft links, attributes, the listing and the case
// rules.  Booted with "adosfs_board" by fs/adosfs/ktests.cmake, one boot an
// image, under strict caches.

#include <stdint.h>

#include "dev/ata/wdvar.h"
#include "fs/adosfs/adosfs.h"
#include "kern/kern_module_standin.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/dirent.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/tests/ffs_board_support.h"

namespace {

constexpr int kWdMajor = 16;
constexpr int kFloppyType = 10;
const char kDevPath[] = "/adosd";
const char kMountPoint[] = "/ados";

// One SplitMix64 step, with arithmetic modulo 2^64. It has to agree bit for bit with the generator
// that filled the image's files, or check_files counts their bytes as wrong.
uint64_t mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Byte i of the builder's seeded pattern.
uint8_t pattern_byte(uint64_t seed, size_t i) {
    // Eight bytes in a row come out of one mixed word, lowest byte first: i = 10 takes the word
    // for index 1 and shifts it right by 16.
    return static_cast<uint8_t>(mix64((seed * 0x100000001B3ull) ^ (i / 8)) >> (8 * (i % 8)));
}

// Sets the in-core label of wd0 and keeps it past the last close.
int set_label(bool partitioned) {
    const dev_t raw = wd_makedev(kWdMajor, 0, RAW_PART);
    int error = (*wd_bdevsw.d_open)(raw, FREAD | FWRITE, S_IFBLK, curlwp);
    if (error != 0) return error;
    auto* lp = static_cast<struct disklabel*>(kmem_zalloc(sizeof(struct disklabel), KM_SLEEPOK));
    error = (*wd_bdevsw.d_ioctl)(raw, DIOCGDINFO, lp, FREAD, curlwp);
    if (error == 0) {
        if (partitioned) {
            struct partition* pp = &lp->d_partitions[0];
            pp->p_offset = 0;
            pp->p_size = 8000;
            // 512 * 2 makes 1024-byte blocks, so the 8000 sectors hold 4000 blocks, the first 4 of
            // them reserved.
            pp->p_frag_size = 512;
            pp->p_frags_per_block = 2;
            pp->p_cyls_per_group = 4;
            pp->p_fs_type = FS_ADOS;
            if (lp->d_partition_count < 3) lp->d_partition_count = 3;
        } else {
            lp->d_drive_type = kFloppyType;
        }
        // dkcksum covers the partitions up to d_partition_count, so the count is settled before
        // this point. The field is zeroed because it lies inside the summed area and its old value
        // would spoil the result.
        lp->d_checksum = 0;
        lp->d_checksum = dkcksum(lp);
        // The flag has to be set before the close below, which could otherwise drop the in-core
        // label and leave the mount to find the disk's own.
        int keep = 1;
        error = (*wd_bdevsw.d_ioctl)(raw, DIOCKLABEL, &keep, FREAD | FWRITE, curlwp);
        // DIOCSDINFO replaces the label in memory and writes nothing to the disk.
        if (error == 0) error = (*wd_bdevsw.d_ioctl)(raw, DIOCSDINFO, lp, FREAD | FWRITE, curlwp);
    }
    // Reached on success and on failure alike, so the buffer and the open are given back whatever
    // the ioctls returned.
    kmem_free(lp, sizeof(struct disklabel));
    (void)(*wd_bdevsw.d_close)(raw, FREAD | FWRITE, S_IFBLK, curlwp);
    return error;
}

int mount_ados(struct mount** mpp) {
    struct adosfs_mount_args args{};
    args.mask = 0777;
    return ffs_board::mount_with("adosfs", kDevPath, kMountPoint, MNT_RDONLY, &args, sizeof args, mpp);
}

// Gives a referenced, unlocked vnode that the caller must vrele. A final symbolic link is returned
// itself, which the readlink check depends on, and an empty rel names the volume's root. The path
// buffer leaves 57 bytes for rel; snprintf cuts off anything longer.
int lookup(const char* rel, struct vnode** vpp) {
    char path[64];
    snprintf(path, sizeof path, "%s/%s", kMountPoint, rel);
    return namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, vpp);
}

// Reads the whole file into buf (len bytes room): the bytes read, or -error.
int read_file(const char* rel, uint8_t* buf, int len) {
    struct vnode* vp = nullptr;
    int error = lookup(rel, &vp);
    if (error != 0) return -error;
    size_t resid = 0;
    // Because resid is passed, a short read is not an error: room for 81920 with 80920 left over
    // means a file of 1000 bytes. Without a flag saying the node is locked, vn_rdwr takes the lock
    // itself.
    error = vn_rdwr(UIO_READ, vp, buf, len, 0, UIO_SYSSPACE, 0, curlwp->l_cred, &resid, curlwp);
    vrele(vp);
    return error != 0 ? -error : len - static_cast<int>(resid);
}

// size is both the exact count a read must return and the number of bytes compared, so a literal's
// terminating null is not part of the file.
struct file_case {
    const char* path;
    const char* data;  // or null: the pattern
    uint64_t seed;
    int size;
};

// "big" and "hl" share seed and size because both names must give the same contents. "EU" and
// "S/Startup-Sequence" repeat earlier files in another case to exercise the folding of names.
const file_case kFiles[] = {
    {"s/startup-sequence", "echo hi\n", 0, 8}, {"aa", "first", 0, 5},     {"eu", "second", 0, 6},
    {"big", nullptr, 3, 80000},                {"thousand", nullptr, 5, 1000}, {"empty", "", 0, 0},
    {"\xe4", "umlaut", 0, 6},                  {"hl", nullptr, 3, 80000},       {"EU", "second", 0, 6},
    {"S/Startup-Sequence", "echo hi\n", 0, 8},
};

void check_files() {
    // Larger than the biggest expected file, so a file that reads too long shows up as a wrong
    // count instead of being cut to the right one.
    constexpr int kRoom = 81920;
    auto* buf = static_cast<uint8_t*>(kmem_alloc(kRoom, KM_SLEEPOK));
    for (const file_case& c : kFiles) {
        const int n = read_file(c.path, buf, kRoom);
        KT_EXPECT_EQ(n, c.size);
        if (n != c.size) {
            kern::printf("# adosfs_board: %s read %d\n", c.path, n);
            continue;
        }
        // Wrong bytes are counted and checked once, so a damaged 80000-byte file gives one failure
        // and not thousands.
        int bad = 0;
        for (int i = 0; i < n; i++)
            if (buf[i] != (c.data != nullptr ? static_cast<uint8_t>(c.data[i]) : pattern_byte(c.seed, i))) bad++;
        KT_EXPECT_EQ(bad, 0);
    }
    kmem_free(buf, kRoom);
}

void check_links_and_attributes() {
    struct vnode* vp = nullptr;
    KT_ASSERT_EQ(lookup("vol", &vp), 0);
    char target[32];
    struct iovec iov = {target, sizeof target};
    struct uio uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = sizeof target;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    vn_lock(vp, LK_SHARED | LK_RETRY);
    KT_EXPECT_EQ(VOP_READLINK(vp, &uio, curlwp->l_cred), 0);
    VOP_UNLOCK(vp);
    vrele(vp);
    // readlink adds no terminating null, so the length comes from the space used, 32 - 21 = 11,
    // and the comparison covers just those bytes.
    KT_EXPECT_EQ(static_cast<int>(sizeof target - uio.uio_resid), 11);
    KT_EXPECT_MEMEQ(target, "/Work/c/dir", 11);

    KT_ASSERT_EQ(lookup("big", &vp), 0);
    struct vattr va;
    vn_lock(vp, LK_SHARED | LK_RETRY);
    KT_EXPECT_EQ(VOP_GETATTR(vp, &va, curlwp->l_cred), 0);
    VOP_UNLOCK(vp);
    vrele(vp);
    KT_EXPECT_EQ(va.va_size, 80000u);
    KT_EXPECT_EQ(va.va_nlink, 2u);
    KT_EXPECT_EQ(va.va_mode & 0777, 0644u);
    KT_EXPECT_EQ(va.va_mtime.tv_sec, 1798761600);
}

// The entries a directory lists, room bytes a call; -1 on an error.
int count_entries(const char* rel, size_t room) {
    struct vnode* dvp = nullptr;
    if (lookup(rel, &dvp) != 0) return -1;
    auto* buf = static_cast<char*>(kmem_alloc(room, KM_SLEEPOK));
    int n = 0;
    off_t off = 0;
    // The bound ends a listing that never reports its end; the count gathered so far is then
    // returned and should fail the caller's check.
    for (int calls = 0; calls < 100; calls++) {
        // The vector and uio are rebuilt for each call because the previous one advanced them; off
        // alone carries the position over.
        struct iovec iov = {buf, room};
        struct uio uio{};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_offset = off;
        uio.uio_resid = room;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        int eof = 0;
        vn_lock(dvp, LK_SHARED | LK_RETRY);
        const int error = VOP_READDIR(dvp, &uio, curlwp->l_cred, &eof, nullptr, nullptr);
        VOP_UNLOCK(dvp);
        const size_t got = room - uio.uio_resid;
        if (error != 0) {
            n = -1;
            break;
        }
        for (size_t at = 0; at < got;) {
            const auto* d = reinterpret_cast<const struct dirent*>(buf + at);
            // A record length of zero would leave at unchanged and spin here forever.
            if (d->d_reclen == 0) break;
            n++;
            at += d->d_reclen;
        }
        if (eof || got == 0) break;
        // The resume point is the offset the file system left behind, not a sum of the record
        // lengths.
        off = uio.uio_offset;
    }
    kmem_free(buf, room);
    vrele(dvp);
    return n;
}

}  // namespace

KTEST_AT(adosfs_board, volume_read_through_the_disk, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("adosfs_board")) return;
    const bool partitioned = ffs_board::boot_word("adosfs_part");
    // The drives are waited for in clock ticks.
    ktest_clock::running_clock clock;
    KT_ASSERT_TRUE(ffs_board::configure({}));
    // A successful lookup by name takes a reference on the operations, which the other branch
    // drops again; when the type is unknown the module is initialised by hand.
    if (vfs_getopsbyname("adosfs") == nullptr)
        KT_ASSERT_EQ(modinfo_adosfs.mi_modcmd(MODULE_CMD_INIT, nullptr), 0);
    else
        vfs_delref(&adosfs_vfsops);
    KT_ASSERT_EQ(set_label(partitioned), 0);
    // The node must match what set_label changed: partition 0 carries the fragment geometry, while
    // the floppy type belongs to the whole drive and is used through the raw partition.
    ffs_board::make_node(kDevPath + 1, VBLK, wd_makedev(kWdMajor, 0, partitioned ? 0 : RAW_PART));
    ffs_board::make_node(kMountPoint + 1, VDIR, 0);
    struct mount* mp = nullptr;
    KT_ASSERT_EQ(mount_ados(&mp), 0);
    const struct adosfs_mnt* amp = VFSTOADOSFS(mp);
    kern::printf("# adosfs_board: type 0x%x, block %u, root %u, free %u\n", static_cast<unsigned>(amp->dostype),
                 static_cast<unsigned>(amp->bsize), static_cast<unsigned>(amp->rootb),
                 static_cast<unsigned>(amp->freeblks));
    // The root sits at (blocks - 1 + reserved) / 2, rounded down: (4000 - 1 + 4) / 2 = 2001 for
    // the partition and (1760 - 1 + 2) / 2 = 880 for the floppy.
    KT_EXPECT_EQ(amp->rootb, partitioned ? 2001u : 880u);
    check_files();
    check_links_and_attributes();
    KT_EXPECT_EQ(count_entries("", 4096), 15);
    // The tiny buffer forces many calls, so an equal count shows that resuming neither loses nor
    // repeats entries.
    KT_EXPECT_EQ(count_entries("", 32), 15);
    KT_EXPECT_EQ(count_entries("hd", 4096), 1);  // the hard link lists its target's entry
    struct vnode* vp = nullptr;
    // 0xC4 is the Latin-1 capital of the file named 0xE4. Folding beyond ASCII belongs to the
    // international DOS types, so on the others the name must be missing.
    const int folded = lookup("\xc4", &vp);
    KT_EXPECT_EQ(folded, ADOS_IS_INTL(amp->dostype) ? 0 : ENOENT);
    if (folded == 0) vrele(vp);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(mp), 0);
}
