// The vnode disk on the board: the disk on wd0 (M5229, channel 0, drive 0),
// made on the host with an MBR and a native label inside its 0xA9
// partition, is copied into a file of the tmpfs root and configured on
// vnd0.  The unit's label must show the partitions the host's partition
// tools list; the MBR entries and label partitions are printed as
// "vnd-part:" lines for dev/tests/vnd_board_check.py to compare.  Data
// and a new label then go in through vnd0, the unit is unconfigured and
// the file is copied back onto wd0, where the host reads both.  Runs only
// with "vnd_board" on the command line.

#include <stdint.h>

#include "arch/arm/tests/user_window.h"
#include "dev/ata/wdvar.h"
#include "dev/vndvar.h"
#include "fs/tmpfs/tests/tmpfs_test_nodes.h"
#include "kern/tests/running_clock.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/tests/ffs_board_support.h"

namespace {

constexpr int kChunk = 65536;
constexpr uint32_t kVndMajor = 19;
const char kDevPath[] = "/wd0d";

struct alignas(4096) user_page {
    char path[32];
    char file[32];
};
user_page upage;

// The bytes written through partition a: the host generates the same.
uint8_t pattern_byte(uint32_t i) { return static_cast<uint8_t>(i * 7 + 0x3d + (i >> 9)); }

// Opens a node of the tmpfs root for reading and writing: its vnode, locked.
struct vnode* open_path(const char* path) {
    ktest_user::user_window w(&upage);
    strlcpy(upage.path, path, sizeof upage.path);
    struct pathbuf* pb = nullptr;
    if (pathbuf_copyin(upage.path, &pb) != 0) return nullptr;
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.cred = kauth_cred_get();
    const int error = vn_open(&nd, FREAD | FWRITE, 0);
    pathbuf_destroy(pb);
    return error == 0 ? nd.result_vp : nullptr;
}

// Copies len bytes from one locked vnode to another.
int copy_vnode(struct vnode* from, struct vnode* to, uint64_t len, uint8_t* buf) {
    for (uint64_t off = 0; off < len; off += kChunk) {
        const int n = static_cast<int>(len - off < kChunk ? len - off : kChunk);
        int error = vn_rdwr(UIO_READ, from, buf, n, static_cast<off_t>(off), UIO_SYSSPACE, IO_NODELOCKED,
                            kauth_cred_get(), nullptr, curlwp);
        if (error == 0)
            error = vn_rdwr(UIO_WRITE, to, buf, n, static_cast<off_t>(off), UIO_SYSSPACE, IO_NODELOCKED,
                            kauth_cred_get(), nullptr, curlwp);
        if (error != 0) return error;
    }
    return VOP_FSYNC(to, kauth_cred_get(), FSYNC_WAIT, 0, 0);
}

// Through the block switch, as swap and the file systems reach a disk.
int unit_io(dev_t dev, bool read, int64_t blkno, void* data, int len) {
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_flags = read ? B_READ : B_WRITE;
    bp->b_cflags = BC_BUSY;
    bp->b_dev = dev;
    bp->b_blkno = blkno;
    bp->b_data = data;
    bp->b_bcount = bp->b_resid = len;
    bdev_strategy(bp);
    const int error = biowait(bp);
    putiobuf(bp);
    return error;
}

void print_label(const char* when, const struct disklabel* lp) {
    for (unsigned i = 0; i < lp->d_partition_count && i < MAXPARTITIONS; i++) {
        const struct partition* pp = &lp->d_partitions[i];
        if (pp->p_size == 0) continue;
        kern::printf("vnd-part: %s label %c %u %u %u\n", when, 'a' + i, static_cast<unsigned>(pp->p_offset),
                     static_cast<unsigned>(pp->p_size), static_cast<unsigned>(pp->p_fs_type));
    }
}

}  // namespace

KTEST_AT(vnd, host_partitioned_image_through_a_file, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("vnd_board")) return;
    ktest_clock::running_clock clock;
    ffs_board::setup disks;
    disks.attach = [] { vndattach(1); };
    KT_ASSERT_TRUE(ffs_board::configure(disks));
    ffs_board::make_node(kDevPath + 1, VBLK, wd_makedev(16, 0, RAW_PART));
    struct vnode* file = tmpfs_test::make(rootvnode, "disk.img", VREG);
    KT_ASSERT_TRUE(file != nullptr);
    vrele(file);

    auto* buf = static_cast<uint8_t*>(kmem_alloc(kChunk, KM_SLEEPOK));
    struct vnode* dvp = open_path(kDevPath);
    KT_ASSERT_TRUE(dvp != nullptr);
    // The whole medium: the raw partition of the disk's own label covers
    // only the MBR partition.
    int64_t media = 0;
    KT_ASSERT_EQ(VOP_IOCTL(dvp, DIOCGMEDIASIZE, &media, FREAD, kauth_cred_get()), 0);
    const uint64_t bytes = static_cast<uint64_t>(media);
    struct vnode* fvp = open_path("/disk.img");
    KT_ASSERT_TRUE(fvp != nullptr);
    KT_ASSERT_EQ(copy_vnode(dvp, fvp, bytes, buf), 0);
    (void)VOP_UNLOCK(fvp);
    KT_EXPECT_EQ(vn_close(fvp, FREAD | FWRITE, kauth_cred_get()), 0);
    kern::printf("# vnd: copied %u bytes of wd0 into /disk.img\n", static_cast<unsigned>(bytes));

    const dev_t raw = disk_makedev(kVndMajor, 0, RAW_PART);
    KT_ASSERT_EQ(vndopen(raw, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    {
        ktest_user::user_window w(&upage);
        strlcpy(upage.file, "/disk.img", sizeof upage.file);
        struct vnd_config vc{};
        vc.vc_file = upage.file;
        KT_ASSERT_EQ(vndioctl(raw, VNDIOCSET, &vc, FREAD | FWRITE, curlwp), 0);
        KT_EXPECT_EQ(vc.vc_size, bytes);
    }
    auto* sc = static_cast<struct vnd_softc*>(device_lookup_private(&vnd_cd, 0));
    KT_ASSERT_TRUE(sc != nullptr);
    KT_EXPECT_TRUE((sc->sc_flags & VNF_USE_VN_RDWR) != 0);  // tmpfs: the read/write path
    KT_ASSERT_EQ(vndopen(raw, FREAD | FWRITE, S_IFCHR, curlwp), 0);  // reads the label

    const struct disk_machine_label* ml = sc->sc_dkdev.dk_cpulabel;
    for (int i = 0; i < MBR_PART_COUNT; i++) {
        const struct mbr_partition* mp = &ml->mbrparts[i];
        if (mp->mbrp_type == 0) continue;
        kern::printf("vnd-part: mbr %d %u %u 0x%x\n", i + 1, static_cast<unsigned>(mp->mbrp_start),
                     static_cast<unsigned>(mp->mbrp_size), static_cast<unsigned>(mp->mbrp_type));
    }
    struct disklabel lp;
    KT_ASSERT_EQ(vndioctl(raw, DIOCGDINFO, &lp, FREAD, curlwp), 0);
    print_label("before", &lp);

    // A pattern at sector 10 of partition a, through its block device.
    const dev_t a = disk_makedev(kVndMajor, 0, 0);
    KT_ASSERT_EQ(vndopen(a, FREAD | FWRITE, S_IFBLK, curlwp), 0);
    for (uint32_t i = 0; i < 8192; i++) buf[i] = pattern_byte(i);
    KT_EXPECT_EQ(unit_io(a, false, 10, buf, 8192), 0);
    memset(buf, 0, 8192);
    KT_EXPECT_EQ(unit_io(a, true, 10, buf, 8192), 0);
    KT_EXPECT_EQ(buf[4097], pattern_byte(4097));
    KT_ASSERT_EQ(vndclose(a, FREAD | FWRITE, S_IFBLK, curlwp), 0);

    // A new label: b shrinks to make room for e.
    struct disklabel nl = lp;
    KT_ASSERT_TRUE(nl.d_partitions[1].p_size > 1000);
    nl.d_partitions[1].p_size -= 1000;
    if (nl.d_partition_count < 5) nl.d_partition_count = 5;
    nl.d_partitions[4].p_offset = nl.d_partitions[1].p_offset + nl.d_partitions[1].p_size;
    nl.d_partitions[4].p_size = 1000;
    nl.d_partitions[4].p_fs_type = FS_BSDFFS;
    nl.d_checksum = 0;
    nl.d_checksum = dkcksum(&nl);
    KT_EXPECT_EQ(vndioctl(raw, DIOCWDINFO, &nl, FREAD | FWRITE, curlwp), 0);
    KT_ASSERT_EQ(vndioctl(raw, DIOCGDINFO, &lp, FREAD, curlwp), 0);
    print_label("after", &lp);
    KT_EXPECT_EQ(vndsize(disk_makedev(kVndMajor, 0, 1)), static_cast<int>(nl.d_partitions[1].p_size));

    {
        struct vnd_config vc{};
        KT_EXPECT_EQ(vndioctl(raw, VNDIOCCLR, &vc, FREAD | FWRITE, curlwp), 0);
    }
    KT_EXPECT_EQ(vndclose(raw, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    KT_EXPECT_TRUE(device_lookup_private(&vnd_cd, 0) == nullptr);

    fvp = open_path("/disk.img");
    KT_ASSERT_TRUE(fvp != nullptr);
    KT_EXPECT_EQ(copy_vnode(fvp, dvp, bytes, buf), 0);
    (void)VOP_UNLOCK(fvp);
    KT_EXPECT_EQ(vn_close(fvp, FREAD | FWRITE, kauth_cred_get()), 0);
    (void)VOP_UNLOCK(dvp);
    KT_EXPECT_EQ(vn_close(dvp, FREAD | FWRITE, kauth_cred_get()), 0);
    kern::printf("# vnd: copied /disk.img back onto wd0\n");
    kmem_free(buf, kChunk);
}
