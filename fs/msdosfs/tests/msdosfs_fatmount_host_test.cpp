// The FAT copies through the real mount, on the built images
// (fs/msdosfs/tests/msdosfs_env.cmake): a FAT32 volume whose ExtFlags turn
// mirroring off works on its active copy alone, the others stay as they
// were; with mirroring on, every copy ends identical.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/msdosfs/bpb.h"
#include "fs/msdosfs/fat.h"
#include "fs/msdosfs/msdosfsmount.h"
#include "fs/msdosfs/tests/msdosfs_host_env.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/uio.h"

namespace {

// Copy k of the FAT begins at byte fat_start + k * fat_bytes of the disk, which is how copy_of()
// cuts one copy out.
struct Geometry {
    size_t fat_start, fat_bytes;
    unsigned copies;
};

// Reads the layout from the boot sector. The 16-bit FAT size at 0x16 is zero on FAT32, and then
// the 32-bit size at 0x24 counts.
Geometry geometry(const std::vector<uint8_t>& d) {
    const size_t bps = getushort(d.data() + 0x0B);
    const uint32_t fatsz = getushort(d.data() + 0x16) != 0 ? getushort(d.data() + 0x16) : getulong(d.data() + 0x24);
    return {getushort(d.data() + 0x0E) * bps, fatsz * bps, d[0x10]};
}

std::vector<uint8_t> copy_of(const std::vector<uint8_t>& d, const Geometry& g, unsigned k) {
    const auto from = d.begin() + static_cast<long>(g.fat_start + k * g.fat_bytes);
    return std::vector<uint8_t>(from, from + static_cast<long>(g.fat_bytes));
}

// The period of 23 does not divide a sector or cluster size, so blocks that end up in the wrong
// order do not read back as the same data.
std::string content(size_t len) {
    std::string s(len, '\0');
    for (size_t i = 0; i < len; i++) s[i] = static_cast<char>('a' + i % 23 + i / 4096);
    return s;
}

TEST(MsdosfsFatCopies, WritesKeepTheCopiesAsTheVolumeAsks) {
    struct Case {
        const char* image;
        uint16_t extflags;  // 0xFFFF: as built
    } cases[] = {{"fat32-512", 0x81}, {"fat32-512", 0xFFFF}, {"fat16-512", 0xFFFF}, {"fat12-4k", 0xFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + (c.extflags == 0x81 ? ", copy 1 only" : ", mirrored"));
        msdosfs_test::env e;
        ASSERT_EQ(e.load_image(c.image), 0) << "image not built";
        std::vector<uint8_t>& d = e.disk();
        // Has to happen before the mount, which reads ExtFlags. In 0x81 the high bit turns
        // mirroring off and the low bits name copy 1 as the active one.
        if (c.extflags != 0xFFFF) putushort(d.data() + 0x28, c.extflags);
        const Geometry g = geometry(d);
        ASSERT_GE(g.copies, 2u);
        // Copy 0 is the baseline for the other copies too, which relies on the built image having
        // identical copies.
        const std::vector<uint8_t> before = copy_of(d, g, 0);
        ASSERT_EQ(e.mount(), 0) << ffs_test::console();
        ASSERT_EQ(e.vol()->active_fat, c.extflags == 0x81 ? 1u : 0u);
        const std::string data = content(40000);
        ASSERT_EQ(e.create("grown.bin", data), 0);
        ASSERT_EQ(do_sys_mkdir("/mnt/newdir", 0755, UIO_SYSSPACE), 0);
        ASSERT_EQ(e.create("newdir/inner.txt", "inner"), 0);
        // The copies are compared after the unmount, when the changed FAT blocks have gone to the
        // disk; d still refers to that disk.
        ASSERT_EQ(e.unmount(), 0);

        const unsigned active = c.extflags == 0x81 ? 1 : 0;
        EXPECT_TRUE(copy_of(d, g, active) != before) << "the active copy holds no new chain";
        for (unsigned k = 0; k < g.copies; k++) {
            if (k == active) continue;
            if (c.extflags == 0x81)
                EXPECT_TRUE(copy_of(d, g, k) == before) << "copy " << k << " was written";
            else
                EXPECT_TRUE(copy_of(d, g, k) == copy_of(d, g, active)) << "copy " << k << " differs";
        }
        // A fresh mount reads the chains from the disk again, so with 0x81 the files are found
        // through copy 1 alone.
        ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
        std::string back;
        ASSERT_EQ(e.read("grown.bin", &back), 0);
        EXPECT_TRUE(back == data);
        ASSERT_EQ(e.read("newdir/inner.txt", &back), 0);
        EXPECT_EQ(back, "inner");
        ASSERT_EQ(e.unmount(), 0);
    }
}

}  // namespace
