// The cluster layer of the FAT file system on volumes made by mkfs.fat
// and filled by mtools, on the RAM disk through the real buffer cache:
// chain walks against the peers' chains, single entries and their
// neighbours, the FAT copies and FSInfo, allocation when space runs out,
// file extension and damaged chains.  fsck.fat -n checks what was written.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fs/msdosfs/bpb.h"
#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/direntry.h"
#include "fs/msdosfs/fat.h"
#include "fs/msdosfs/msdosfsmount.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/tests/ffs_host_env.h"
#include "ufs/tests/ramdisk.h"
#include "vfs/vfs_internal.h"

namespace {

// A command's exit status (128 when it did not exit) and its output.
int run(const std::string& cmd, std::string* out = nullptr) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return 127;
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int status = pclose(p);
    if (out != nullptr) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string temp_path(const char* what) {
    std::string tmpl = std::string("/tmp/msdosfs-") + what + "-XXXXXX";
    const int fd = mkstemp(tmpl.data());
    if (fd >= 0) close(fd);
    return tmpl;
}

// A volume image in a temporary file, made by mkfs.fat and written by
// mtools.  Every step reports the tool's output when it fails.
class Image {
public:
    Image() : path_(temp_path("img")) {}
    ~Image() { unlink(path_.c_str()); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    ::testing::AssertionResult make(size_t kib, const std::string& opts) {
        if (!ffs_test::write_file(path_, std::vector<uint8_t>(kib * 1024, 0)))
            return ::testing::AssertionFailure() << "cannot write " << path_;
        return tool("mkfs.fat -a --invariant " + opts + " " + path_);
    }
    ::testing::AssertionResult put(const std::string& name, const std::string& data) {
        const std::string src = temp_path("src");
        if (!ffs_test::write_file(src, std::vector<uint8_t>(data.begin(), data.end())))
            return ::testing::AssertionFailure() << "cannot write " << src;
        auto r = tool("MTOOLS_SKIP_CHECK=1 mcopy -i " + path_ + " " + src + " '::" + name + "'");
        unlink(src.c_str());
        return r;
    }
    // Deletes the file; on FAT32 the FSInfo hint is dropped too, so that
    // the next file is placed from the start of the volume.
    ::testing::AssertionResult del(const std::string& name) {
        auto r = tool("MTOOLS_SKIP_CHECK=1 mdel -i " + path_ + " '::" + name + "'");
        std::vector<uint8_t> b;
        if (!r || !ffs_test::read_file(path_, &b) || b.size() < 512 || getushort(b.data() + 0x11) != 0) return r;
        putulong(b.data() + static_cast<size_t>(getushort(b.data() + 0x30)) * 512 + 492, 0xFFFFFFFFu);
        if (!ffs_test::write_file(path_, b)) return ::testing::AssertionFailure() << "cannot write " << path_;
        return r;
    }
    // The file as the tools left it.
    std::vector<uint8_t> raw_bytes() const {
        std::vector<uint8_t> b;
        (void)ffs_test::read_file(path_, &b);
        return b;
    }
    // The image's bytes.  mkfs.fat records a small FAT32 volume's size
    // in the 16-bit field a FAT32 boot sector must leave 0 (it is moved
    // to the 32-bit one, in the backup boot sector too), and leaves the
    // signature of the sector after FSInfo out (it is added, so that
    // FSInfo is kept and fsck.fat checks its counts).
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b;
        if (!ffs_test::read_file(path_, &b) || b.size() < 512 || getushort(b.data() + 0x11) != 0) return b;
        const size_t fsinfo = static_cast<size_t>(getushort(b.data() + 0x30)) * 512;
        if (fsinfo != 0 && fsinfo + 1024 <= b.size()) putulong(b.data() + fsinfo + 1020, FSI_TRAILSIG);
        const size_t backup = static_cast<size_t>(getushort(b.data() + 0x32)) * 512;
        for (size_t at : {size_t{0}, backup}) {
            if (at + 512 > b.size()) continue;
            uint8_t* bs = b.data() + at;
            if (getushort(bs + 0x13) == 0) continue;
            putulong(bs + 0x20, getushort(bs + 0x13));
            putushort(bs + 0x13, 0);
        }
        return b;
    }

private:
    ::testing::AssertionResult tool(const std::string& cmd) {
        std::string out;
        const int status = run(cmd, &out);
        if (status != 0) return ::testing::AssertionFailure() << cmd << ": status " << status << "\n" << out;
        return ::testing::AssertionSuccess();
    }
    std::string path_;
};

// Contents that differ in every 512-byte sector.
std::string pattern(size_t len, char tag) {
    std::string s(len, '\0');
    for (size_t i = 0; i < len; i++) s[i] = static_cast<char>(tag + i / 512 * 7 + i % 251);
    return s;
}

class MsdosfsFat : public ::testing::Test {
protected:
    ffs_test::env e;
    struct msdosfs_volume vol;
    struct vnode* devvp = nullptr;
    std::vector<uint32_t> map;
    std::string check_output;

    void SetUp() override { memset(static_cast<void*>(&vol), 0, sizeof vol); }
    void TearDown() override { close(); }

    // Loads the image onto the RAM disk and sets the volume up over it
    // as the mount does: geometry, FSInfo, the in-use map.
    int open(const std::vector<uint8_t>& bytes) {
        e.load_bytes(bytes);
        int error = bdevvp(e.devno(), &devvp);
        if (error != 0) return error;
        (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
        error = VOP_OPEN(devvp, FREAD | FWRITE, NOCRED);
        (void)VOP_UNLOCK(devvp);
        if (error != 0) {
            vrele(devvp);
            devvp = nullptr;
            return error;
        }
        vol.devvp = devvp;
        mutex_init(&vol.alloc_lock, MUTEX_DEFAULT, SPL_NONE);
        error = msdosfs_read_bootsector(&vol, false);
        if (error != 0) return error;
        map.assign((vol.max_cluster + 32) / 32, 0);
        vol.inuse_map = map.data();
        return fillinusemap(&vol);
    }
    // Writes every delayed buffer to the RAM disk and forgets the cache,
    // so that the next read sees the disk's bytes.
    void flush() {
        (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(vinvalbuf(devvp, V_SAVE, NOCRED, curlwp, false, 0), 0);
        (void)VOP_UNLOCK(devvp);
    }
    // After the test changed the disk's FAT: the map built again.
    int reload() {
        flush();
        return fillinusemap(&vol);
    }
    // Back to no volume, for the next case of a table.
    void reset() {
        close();
        memset(static_cast<void*>(&vol), 0, sizeof vol);
    }
    void close() {
        if (devvp == nullptr) return;
        flush();
        (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
        (void)VOP_CLOSE(devvp, FREAD | FWRITE, NOCRED);
        vput(devvp);
        devvp = nullptr;
        mutex_destroy(&vol.alloc_lock);
    }

    uint32_t free_count() NO_THREAD_SAFETY_ANALYSIS { return vol.free_clusters; }
    uint32_t next_free() NO_THREAD_SAFETY_ANALYSIS { return vol.next_free; }
    uint32_t fsinfo_sector() NO_THREAD_SAFETY_ANALYSIS { return vol.fsinfo_sector; }

    std::vector<uint8_t>& disk() { return e.disk(); }
    uint32_t bps() const { return vol.bpb_bytes_per_sec; }
    uint8_t* sector(uint32_t s) { return disk().data() + static_cast<size_t>(s) * bps(); }
    uint32_t cluster_sector(uint32_t cn) const {
        return vol.data_start + ((cn - CLUST_FIRST) << (vol.cluster_shift - vol.sector_shift));
    }
    uint8_t* fat_copy(uint32_t k) { return sector(vol.fat_start + k * vol.fat_sectors); }
    std::vector<uint8_t> fat_bytes(uint32_t k) { return std::vector<uint8_t>(fat_copy(k), fat_copy(k) + vol.fat_bytes); }

    // A FAT entry as the disk holds it (FAT32's top bits included).
    uint32_t raw(uint32_t copy, uint32_t cn) {
        const uint8_t* p = fat_copy(copy) + static_cast<size_t>(cn) * vol.fat_mult / vol.fat_div;
        if (FAT32(&vol)) return getulong(p);
        const uint32_t w = getushort(p);
        if (FAT16(&vol)) return w;
        return (cn & 1) ? w >> 4 : w & 0xFFF;
    }
    void set_raw(uint32_t copy, uint32_t cn, uint32_t v) {
        uint8_t* p = fat_copy(copy) + static_cast<size_t>(cn) * vol.fat_mult / vol.fat_div;
        if (FAT32(&vol)) return putulong(p, v);
        if (FAT16(&vol)) return putushort(p, static_cast<uint16_t>(v));
        const uint16_t w = getushort(p);
        putushort(p, static_cast<uint16_t>((cn & 1) ? (w & 0xF) | (v << 4) : (w & 0xF000) | (v & 0xFFF)));
    }
    void set_raw_all(uint32_t cn, uint32_t v) {
        for (uint32_t k = 0; k < vol.fat_count; k++) set_raw(k, cn, v);
    }

    // The root directory's entry of an 11-byte short name (in the root's
    // first cluster on FAT32), or null.
    struct direntry* root_entry(const char* name11) {
        const uint32_t first = FAT32(&vol) ? cluster_sector(vol.root_start) : vol.root_start;
        const uint32_t bytes = FAT32(&vol) ? vol.cluster_bytes : vol.root_sectors * bps();
        auto* dp = reinterpret_cast<struct direntry*>(sector(first));
        for (uint32_t i = 0; i < bytes / sizeof(*dp); i++)
            if (memcmp(dp[i].DIR_Name, name11, 11) == 0) return &dp[i];
        return nullptr;
    }
    static uint32_t start_of(const struct direntry* dp) {
        return getushort(dp->DIR_FstClusLO) | static_cast<uint32_t>(getushort(dp->DIR_FstClusHI)) << 16;
    }
    // Records a chain and size in the entry, as the node layer would.
    void set_entry(const char* name11, uint32_t start, uint32_t size) {
        struct direntry* dp = root_entry(name11);
        ASSERT_NE(dp, nullptr) << name11;
        putushort(dp->DIR_FstClusLO, static_cast<uint16_t>(start));
        putushort(dp->DIR_FstClusHI, static_cast<uint16_t>(start >> 16));
        putulong(dp->DIR_FileSize, size);
    }

    // A node of the root's entry name11, or of the root itself for null,
    // as the node layer would set it up.
    void node_of(const char* name11, struct denode* dep) {
        memset(static_cast<void*>(dep), 0, sizeof *dep);
        dep->volume = &vol;
        dep->devvp = devvp;
        fc_purge(dep, 0);
        if (name11 == nullptr) {
            dep->attributes = ATTR_DIRECTORY;
            dep->key.dk_diroffset = MSDOSFSROOT_OFS;
            dep->start_cluster = FAT32(&vol) ? vol.root_start : 0;
            dep->file_size = FAT32(&vol) ? vol.cluster_bytes : vol.root_sectors * bps();
            return;
        }
        const struct direntry* dp = root_entry(name11);
        ASSERT_NE(dp, nullptr) << name11;
        dep->attributes = dp->DIR_Attr;
        dep->start_cluster = start_of(dp);
        dep->file_size = getulong(dp->DIR_FileSize);
    }

    // The file's data, each file cluster mapped by pcbmap.
    std::string read_by_map(struct denode* dep, uint32_t clusters, std::vector<uint32_t>* chain) {
        std::string out;
        for (uint32_t cn = 0; cn < clusters; cn++) {
            int64_t bn = -1;
            uint32_t vcn = 0;
            int size = 0;
            const int error = pcbmap(dep, cn, &bn, &vcn, &size);
            EXPECT_EQ(error, 0) << "file cluster " << cn;
            if (error != 0) break;
            EXPECT_EQ(bn, cluster_sector(vcn));
            chain->push_back(vcn);
            out.append(reinterpret_cast<const char*>(sector(static_cast<uint32_t>(bn))), static_cast<size_t>(size));
        }
        return out;
    }

    // fsck.fat -n on the RAM disk: its status, its output in check_output.
    int fsck() {
        const std::string img = temp_path("fsck");
        if (!e.save(img)) return -1;
        const int status = run("fsck.fat -n -v " + img, &check_output);
        unlink(img.c_str());
        return status;
    }
    // fsck.fat's count of clusters in use and of all clusters.
    bool fsck_counts(uint32_t* used, uint32_t* total) {
        const size_t at = check_output.rfind(" clusters");
        if (at == std::string::npos) return false;
        const size_t from = check_output.rfind(' ', check_output.rfind('/', at) - 1);
        return sscanf(check_output.c_str() + from, " %u/%u", used, total) == 2;
    }
};

struct Layout {
    const char* what;
    size_t kib;
    const char* opts;
};
// mtools takes the FAT type from the cluster count: FAT32 needs 65525.
const Layout kLayouts[] = {
    {"FAT12", 1024, "-F 12 -s 1 -S 512"},
    {"FAT16", 4096, "-F 16 -s 1 -S 512"},
    {"FAT32", 33 * 1024, "-F 32 -s 1 -S 512"},
};

// A chain mtools wrote through a hole it had to reuse: every file cluster
// maps to the sector holding that part of the file, the walk ends past
// the last one with the chain length and the last cluster cached, and the
// free count at mount agrees with fsck.fat's.
TEST_F(MsdosfsFat, WalksPeerChains) {
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(l.what);
        reset();
        Image img;
        const std::string d = pattern(6 * 512 - 100, 'd');
        ASSERT_TRUE(img.make(l.kib, l.opts));
        ASSERT_TRUE(img.put("A", pattern(3 * 512, 'a')));
        ASSERT_TRUE(img.put("B", pattern(2 * 512, 'b')));
        ASSERT_TRUE(img.put("C", pattern(512, 'c')));
        ASSERT_TRUE(img.del("B"));
        ASSERT_TRUE(img.put("D", d));
        ASSERT_EQ(open(img.bytes()), 0);
        struct denode dep;
        node_of("D          ", &dep);
        std::vector<uint32_t> chain;
        EXPECT_EQ(read_by_map(&dep, 6, &chain), d + std::string(100, '\0'));
        ASSERT_EQ(chain.size(), 6u);
        bool jumps = false, odd = false, even = false;
        for (size_t i = 0; i < chain.size(); i++) {
            if (i > 0 && chain[i] != chain[i - 1] + 1) jumps = true;
            (chain[i] & 1 ? odd : even) = true;
        }
        EXPECT_TRUE(jumps && odd && even) << "the fixture's chain is not fragmented";
        uint32_t cn = 0;
        EXPECT_EQ(pcbmap(&dep, 8, nullptr, &cn, nullptr), E2BIG);
        EXPECT_EQ(cn, 6u);
        EXPECT_EQ(dep.cluster_cache[FC_LASTFC].fc_frcn, 5u);
        EXPECT_EQ(dep.cluster_cache[FC_LASTFC].fc_fsrcn, chain[5]);
        // The walk again, from the cache this time.
        int64_t bn = 0;
        EXPECT_EQ(pcbmap(&dep, 4, &bn, &cn, nullptr), 0);
        EXPECT_EQ(cn, chain[4]);
        ASSERT_EQ(fsck(), 0) << check_output;
        uint32_t used = 0, total = 0;
        ASSERT_TRUE(fsck_counts(&used, &total)) << check_output;
        EXPECT_EQ(vol.cluster_count, total);
        EXPECT_EQ(free_count(), total - used);
    }
}

// Setting one FAT12 entry (to every bit's complement) leaves the 4 bits
// its neighbour shares a byte with, on both sides, in every copy.
TEST_F(MsdosfsFat, Fat12EntryKeepsNeighbours) {
    Image img;
    ASSERT_TRUE(img.make(1024, "-F 12 -s 1 -S 512"));
    for (uint32_t cn : {101u, 104u}) {
        SCOPED_TRACE(cn);
        reset();
        ASSERT_EQ(open(img.bytes()), 0);
        const uint32_t before[] = {0xA5A, 0x5A5, 0xFFF, 0x123, 0xEDC, 0x0F0, 0xF0F};
        for (uint32_t i = 0; i < 7; i++) set_raw_all(100 + i, before[i]);
        ASSERT_EQ(reload(), 0);
        const uint32_t now = ~before[cn - 100] & 0xFFF;
        uint32_t old = 0;
        ASSERT_EQ(fatentry(FAT_GET_AND_SET, &vol, cn, &old, now), 0);
        EXPECT_EQ(old, before[cn - 100]);
        flush();
        for (uint32_t k = 0; k < vol.fat_count; k++)
            for (uint32_t i = 0; i < 7; i++)
                EXPECT_EQ(raw(k, 100 + i), 100 + i == cn ? now : before[i]) << "copy " << k << " cluster " << 100 + i;
        for (uint32_t i = 0; i < 7; i++) {
            uint32_t v = 0;
            ASSERT_EQ(fatentry(FAT_GET, &vol, 100 + i, &v, 0), 0);
            EXPECT_EQ(v, 100 + i == cn ? now : before[i]) << "cluster " << 100 + i;
        }
    }
}

// FAT32 entries keep their top four bits when set and when a chain is
// freed, and read masked.
TEST_F(MsdosfsFat, Fat32KeepsTopBits) {
    Image img;
    ASSERT_TRUE(img.make(2048, "-F 32 -s 1 -S 512"));
    ASSERT_EQ(open(img.bytes()), 0);
    set_raw_all(10, 0x1000000B);
    set_raw_all(11, 0xA000000C);
    set_raw_all(12, 0xFFFFFFFF);
    set_raw_all(20, 0x70000000);
    ASSERT_EQ(reload(), 0);
    const uint32_t free_before = free_count();
    uint32_t v = 0;
    ASSERT_EQ(fatentry(FAT_GET, &vol, 11, &v, 0), 0);
    EXPECT_EQ(v, 12u);
    ASSERT_EQ(freeclusterchain(&vol, 10), 0);
    EXPECT_EQ(free_count(), free_before + 3);
    ASSERT_EQ(fatentry(FAT_SET, &vol, 20, nullptr, 0x21), 0);
    flush();
    for (uint32_t k = 0; k < vol.fat_count; k++) {
        EXPECT_EQ(raw(k, 10), 0x10000000u);
        EXPECT_EQ(raw(k, 11), 0xA0000000u);
        EXPECT_EQ(raw(k, 12), 0xF0000000u);
        EXPECT_EQ(raw(k, 20), 0x70000021u);
    }
}

// With mirroring every copy ends identical after allocating and freeing;
// FAT32 with ExtFlags 0x81 works on copy 1 and never writes copy 0.
TEST_F(MsdosfsFat, CopiesAndActiveFat) {
    struct Case {
        const char* what;
        size_t kib;
        const char* opts;
        uint16_t extflags;  // 0xFFFF: as made
    } cases[] = {
        {"FAT12, two copies", 1024, "-F 12 -s 1 -S 512 -f 2", 0xFFFF},
        {"FAT16, three copies", 4096, "-F 16 -s 1 -S 512 -f 3", 0xFFFF},
        {"FAT32 mirrored", 2048, "-F 32 -s 1 -S 512 -f 2", 0xFFFF},
        {"FAT32, copy 1 only", 2048, "-F 32 -s 1 -S 512 -f 2", 0x81},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        Image img;
        ASSERT_TRUE(img.make(c.kib, c.opts));
        std::vector<uint8_t> bytes = img.bytes();
        if (c.extflags != 0xFFFF) putushort(bytes.data() + 0x28, c.extflags);
        ASSERT_EQ(open(bytes), 0);
        const uint32_t active = c.extflags == 0x81 ? 1 : 0;
        EXPECT_EQ(vol.active_fat, active);
        const std::vector<uint8_t> copy0 = fat_bytes(0);
        e.log_io(true);
        uint32_t a = 0, b = 0, got = 0;
        ASSERT_EQ(clusteralloc(&vol, 40, 4, &a, &got), 0);
        EXPECT_EQ(a, 40u);
        EXPECT_EQ(got, 4u);
        ASSERT_EQ(clusteralloc(&vol, 100, 2, &b, &got), 0);
        ASSERT_EQ(freeclusterchain(&vol, b), 0);
        flush();
        for (uint32_t cn = 40; cn < 43; cn++) EXPECT_EQ(raw(active, cn) & vol.fat_mask, cn + 1);
        EXPECT_EQ(raw(active, 43) & vol.fat_mask, vol.fat_mask);
        if (active == 0) {
            for (uint32_t k = 1; k < vol.fat_count; k++) EXPECT_TRUE(fat_bytes(k) == fat_bytes(0)) << "copy " << k;
            continue;
        }
        EXPECT_TRUE(fat_bytes(0) == copy0);
        // Only copy 1 and FSInfo are written.
        const int64_t lo = static_cast<int64_t>(vol.fat_start + vol.fat_sectors), hi = lo + vol.fat_sectors;
        for (const ramdisk::io& io : e.dev().log) {
            if (!io.write || (io.blkno == fsinfo_sector() && io.bcount == 512)) continue;
            EXPECT_TRUE(io.blkno >= lo && io.blkno + io.bcount / 512 <= hi) << "write at " << io.blkno;
        }
    }
}

// A single free run of 3 asked for 5 gives the 3, then ENOSPC; a hint
// inside the run gives the partial run from the hint first.
TEST_F(MsdosfsFat, ShortRunThenNoSpace) {
    struct Step {
        uint32_t hint, count;
        int error;
        uint32_t first, got;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"no hint", {{0, 5, 0, 50, 3}, {0, 1, ENOSPC, 0, 0}, {50, 1, ENOSPC, 0, 0}}},
        {"hint in the run", {{51, 5, 0, 51, 2}, {0, 5, 0, 50, 1}, {0, 1, ENOSPC, 0, 0}}},
    };
    Image img;
    ASSERT_TRUE(img.make(1024, "-F 12 -s 1 -S 512"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        ASSERT_EQ(open(img.bytes()), 0);
        for (uint32_t cn = CLUST_FIRST; cn <= vol.max_cluster; cn++)
            if (cn < 50 || cn > 52) set_raw_all(cn, 0xFF7);
        ASSERT_EQ(reload(), 0);
        ASSERT_EQ(free_count(), 3u);
        for (const Step& s : c.steps) {
            uint32_t first = 0, got = 0;
            ASSERT_EQ(clusteralloc(&vol, s.hint, s.count, &first, &got), s.error) << "hint " << s.hint;
            if (s.error != 0) continue;
            EXPECT_EQ(first, s.first);
            EXPECT_EQ(got, s.got);
        }
        EXPECT_EQ(free_count(), 0u);
        flush();
        // Each run is a chain of its own ending in the end-of-chain mark.
        for (uint32_t cn = 50; cn <= 52; cn++) {
            const uint32_t v = raw(0, cn);
            EXPECT_TRUE(v == cn + 1 || v == 0xFFF) << cn << ": " << v;
        }
        EXPECT_EQ(raw(0, 52), 0xFFFu);
    }
}

// The FSInfo next-free hint moves to the first free cluster once the
// hinted one is taken; only the free count and the hint change.
TEST_F(MsdosfsFat, FsinfoHintMoves) {
    Image img;
    ASSERT_TRUE(img.make(2048, "-F 32 -s 1 -S 512"));
    std::vector<uint8_t> bytes = img.bytes();
    const uint32_t fsinfo = getushort(bytes.data() + 0x30);
    putulong(bytes.data() + fsinfo * 512 + 492, 3);
    ASSERT_EQ(open(bytes), 0);
    ASSERT_EQ(fsinfo_sector(), fsinfo);
    const std::vector<uint8_t> before(sector(fsinfo), sector(fsinfo) + 512);
    const uint32_t free_before = free_count();
    uint32_t first = 0, got = 0;
    ASSERT_EQ(clusteralloc(&vol, 3, 2, &first, &got), 0);
    ASSERT_EQ(first, 3u);
    EXPECT_EQ(next_free(), 5u);
    ASSERT_EQ(clusteralloc(&vol, 20, 1, &first, &got), 0);
    EXPECT_EQ(next_free(), 5u) << "moved although the hinted cluster is free";
    ASSERT_EQ(clusterfree(&vol, 20, nullptr), 0);
    flush();
    const uint8_t* fp = sector(fsinfo);
    EXPECT_EQ(getulong(fp + 488), free_before - 2);
    EXPECT_EQ(getulong(fp + 492), 5u);
    for (size_t i = 0; i < 512; i++)
        EXPECT_TRUE((i >= 488 && i < 496) || fp[i] == before[i]) << "byte " << i;
    ASSERT_EQ(freeclusterchain(&vol, 3), 0);
    flush();
    EXPECT_EQ(getulong(sector(fsinfo) + 488), free_before);
    EXPECT_EQ(fsck(), 0) << check_output;
}

// FSInfo without the following sector's signature, as mkfs.fat leaves it,
// is not used: nothing is written there.
TEST_F(MsdosfsFat, FsinfoWithoutTrailIsLeftAlone) {
    Image img;
    ASSERT_TRUE(img.make(33 * 1024, "-F 32 -s 1 -S 512"));
    std::vector<uint8_t> bytes = img.raw_bytes();
    const uint32_t fsinfo = getushort(bytes.data() + 0x30);
    ASSERT_NE(getulong(bytes.data() + fsinfo * 512 + 1020), FSI_TRAILSIG) << "mkfs.fat now writes it";
    ASSERT_EQ(open(bytes), 0);
    EXPECT_EQ(fsinfo_sector(), 0u);
    const std::vector<uint8_t> before(sector(fsinfo), sector(fsinfo) + 1024);
    uint32_t first = 0, got = 0;
    ASSERT_EQ(clusteralloc(&vol, 0, 5, &first, &got), 0);
    ASSERT_EQ(freeclusterchain(&vol, first), 0);
    flush();
    EXPECT_TRUE(std::equal(before.begin(), before.end(), sector(fsinfo)));
}

// Extending a file links the new run after its last cluster (found by a
// walk when the cache has none) and keeps the cache; an empty file gets
// its first cluster; a directory's new clusters are zeroed and the first
// handed back; the fixed root cannot grow.  fsck.fat finds the chains
// whole once the entries record them.
TEST_F(MsdosfsFat, ExtendFile) {
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(l.what);
        reset();
        Image img;
        ASSERT_TRUE(img.make(l.kib, l.opts));
        ASSERT_TRUE(img.put("GROW", pattern(2 * 512, 'g')));
        ASSERT_TRUE(img.put("NEXT", pattern(512, 'n')));
        ASSERT_TRUE(img.put("EMPTY", ""));
        ASSERT_EQ(open(img.bytes()), 0);
        const uint32_t free_before = free_count();
        // Garbage in the free data area, as a reused disk holds.
        for (uint32_t cn = CLUST_FIRST; cn <= vol.max_cluster; cn++)
            if (raw(0, cn) == 0) memset(sector(cluster_sector(cn)), 0xEE, vol.cluster_bytes);

        struct denode grow;
        node_of("GROW       ", &grow);
        uint32_t ncp = 0;
        ASSERT_EQ(extendfile(&grow, 3, nullptr, &ncp, 0), 0);
        std::vector<uint32_t> chain;
        EXPECT_EQ(read_by_map(&grow, 2, &chain), pattern(2 * 512, 'g'));
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(grow.cluster_cache[FC_NEXTTOLASTFC].fc_frcn, 1u);
        EXPECT_EQ(grow.cluster_cache[FC_NEXTTOLASTFC].fc_fsrcn, chain[1]);
        EXPECT_EQ(grow.cluster_cache[FC_LASTFC].fc_frcn, 4u);
        uint32_t cn = 0;
        ASSERT_EQ(pcbmap(&grow, 2, nullptr, &cn, nullptr), 0);
        EXPECT_EQ(cn, ncp);
        ASSERT_EQ(pcbmap(&grow, 4, nullptr, &cn, nullptr), 0);
        EXPECT_EQ(grow.cluster_cache[FC_LASTFC].fc_fsrcn, cn);

        struct denode empty;
        node_of("EMPTY      ", &empty);
        ASSERT_EQ(empty.start_cluster, 0u);
        ASSERT_EQ(extendfile(&empty, 1, nullptr, &ncp, 0), 0);
        EXPECT_EQ(empty.start_cluster, ncp);

        struct denode root;
        node_of(nullptr, &root);
        struct buf* bp = nullptr;
        uint32_t dcn = 0;
        if (FAT32(&vol)) {
            ASSERT_EQ(extendfile(&root, 2, &bp, &dcn, DE_CLEAR), 0);
            ASSERT_NE(bp, nullptr);
            EXPECT_EQ(bp->b_blkno, static_cast<int64_t>(cluster_sector(dcn)) << (vol.sector_shift - 9));
            const auto* p = static_cast<const uint8_t*>(bp->b_data);
            EXPECT_TRUE(std::all_of(p, p + vol.cluster_bytes, [](uint8_t b) { return b == 0; }));
            bdwrite(bp);
        } else {
            EXPECT_EQ(extendfile(&root, 1, &bp, &dcn, DE_CLEAR), ENOSPC);
            EXPECT_EQ(bp, nullptr);
        }
        flush();
        if (FAT32(&vol)) {
            uint32_t next = 0;
            ASSERT_EQ(pcbmap(&root, 1, nullptr, &next, nullptr), 0);
            EXPECT_EQ(next, dcn);
            ASSERT_EQ(pcbmap(&root, 2, nullptr, &next, nullptr), 0);
            for (uint32_t c : {dcn, next}) {
                const uint8_t* p = sector(cluster_sector(c));
                EXPECT_TRUE(std::all_of(p, p + vol.cluster_bytes, [](uint8_t b) { return b == 0; })) << c;
            }
        }
        set_entry("GROW       ", grow.start_cluster, 5 * 512);
        set_entry("EMPTY      ", empty.start_cluster, 1);
        const uint32_t grown = FAT32(&vol) ? 3 + 1 + 2 : 3 + 1;
        EXPECT_EQ(free_count(), free_before - grown);
        ASSERT_EQ(fsck(), 0) << check_output;
        uint32_t used = 0, total = 0;
        ASSERT_TRUE(fsck_counts(&used, &total)) << check_output;
        EXPECT_EQ(free_count(), total - used);
    }
}

// A file mapped in order, then cut to two clusters as a truncation does
// (fc_purge from the first cluster removed) and grown elsewhere: the new
// clusters are mapped, not the ones the earlier walk found in a row.
TEST_F(MsdosfsFat, ShortenedChainMapsAnew) {
    Image img;
    ASSERT_TRUE(img.make(4096, "-F 16 -s 1 -S 512"));
    ASSERT_TRUE(img.put("F", pattern(6 * 512, 'f')));
    ASSERT_EQ(open(img.bytes()), 0);
    struct denode dep;
    node_of("F          ", &dep);
    std::vector<uint32_t> chain;
    ASSERT_EQ(read_by_map(&dep, 6, &chain), pattern(6 * 512, 'f'));
    for (size_t i = 1; i < chain.size(); i++) ASSERT_EQ(chain[i], chain[0] + i) << "mtools wrote no run";

    fc_purge(&dep, 2);
    ASSERT_EQ(fatentry(FAT_SET, &vol, chain[1], nullptr, CLUST_EOFE), 0);
    ASSERT_EQ(freeclusterchain(&vol, chain[2]), 0);
    uint32_t taken = 0, got = 0;
    ASSERT_EQ(clusteralloc(&vol, chain[2], 4, &taken, &got), 0);
    ASSERT_EQ(taken, chain[2]);
    uint32_t ncp = 0;
    ASSERT_EQ(extendfile(&dep, 2, nullptr, &ncp, 0), 0);
    ASSERT_NE(ncp, chain[2]);
    for (uint32_t cn = 0; cn < 4; cn++) {
        uint32_t vcn = 0;
        ASSERT_EQ(pcbmap(&dep, cn, nullptr, &vcn, nullptr), 0) << cn;
        EXPECT_EQ(vcn, cn < 2 ? chain[cn] : ncp + (cn - 2)) << "file cluster " << cn;
    }
    uint32_t len = 0;
    EXPECT_EQ(pcbmap(&dep, 4, nullptr, &len, nullptr), E2BIG);
    EXPECT_EQ(len, 4u);
}

// A damaged chain (a free, reserved-low or out-of-range value inside it,
// or a loop) is EIO for the walk, the extension and the freeing, the
// walk's steps bounded; freeing never counts a cluster twice.
TEST_F(MsdosfsFat, DamagedChains) {
    Image img;
    ASSERT_TRUE(img.make(4096, "-F 16 -s 1 -S 512"));
    ASSERT_TRUE(img.put("F", pattern(4 * 512, 'f')));
    struct Case {
        const char* what;
        int value;  // of the second cluster's entry: -1 the first cluster, -2 past max_cluster
        uint32_t freed;  // clusters the map held in use before the damage
    } cases[] = {{"second cluster marked free", 0, 1}, {"value 1", 1, 2}, {"past max_cluster", -2, 2}, {"loop", -1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        ASSERT_EQ(open(img.bytes()), 0);
        struct denode dep;
        node_of("F          ", &dep);
        const uint32_t first = dep.start_cluster;
        const uint32_t second = raw(0, first);
        const uint32_t v = c.value == -1 ? first : c.value == -2 ? vol.max_cluster + 1 : static_cast<uint32_t>(c.value);
        set_raw_all(second, v);
        ASSERT_EQ(reload(), 0);
        const uint32_t free_before = free_count();
        uint32_t cn = 0;
        EXPECT_EQ(pcbmap(&dep, 0xFFFFFFFFu, nullptr, &cn, nullptr), EIO);
        fc_purge(&dep, 0);
        EXPECT_EQ(extendfile(&dep, 1, nullptr, nullptr, 0), EIO);
        EXPECT_EQ(free_count(), free_before);
        EXPECT_EQ(freeclusterchain(&vol, first), EIO);
        EXPECT_EQ(free_count(), free_before + c.freed);
    }
}

// A FAT block that cannot be read: the map build and a walk return the
// error; a single free gives its cluster back to the map as in use; an
// allocation keeps its run in use (its entries may be half written, and
// a cluster the FAT may still link must not be handed out again).
TEST_F(MsdosfsFat, FatReadErrors) {
    Image img;
    ASSERT_TRUE(img.make(4096, "-F 16 -s 1 -S 512"));
    ASSERT_TRUE(img.put("F", pattern(3 * 512, 'f')));
    ASSERT_EQ(open(img.bytes()), 0);
    struct denode dep;
    node_of("F          ", &dep);
    const uint32_t free_before = free_count();

    flush();
    ramdisk::fail_read(0, 1, EIO);
    EXPECT_EQ(fillinusemap(&vol), EIO);
    ASSERT_EQ(reload(), 0);
    flush();

    ramdisk::fail_read(0, 1, EIO);
    EXPECT_EQ(pcbmap(&dep, 2, nullptr, nullptr, nullptr), 0) << "nothing asked, nothing read";
    uint32_t cn = 0;
    EXPECT_EQ(pcbmap(&dep, 2, nullptr, &cn, nullptr), EIO);
    flush();

    ramdisk::fail_read(0, 1, EIO);
    EXPECT_EQ(clusterfree(&vol, dep.start_cluster, nullptr), EIO);
    EXPECT_EQ(free_count(), free_before);
    flush();

    ramdisk::fail_read(0, 1, EIO);
    uint32_t first = 0, got = 0;
    EXPECT_EQ(clusteralloc(&vol, 200, 3, &first, &got), EIO);
    EXPECT_EQ(free_count(), free_before - 3);
    ramdisk::fail_read(0, 0, EIO);
    ASSERT_EQ(clusteralloc(&vol, 200, 1, &first, &got), 0);
    EXPECT_TRUE(first < 200 || first > 202) << first;
}

// findwin95 on real roots: long-name slots or an empty root answer
// true; a label or short names alone false.  uniqdosname steps past the
// short names taken and never compares with the label.
TEST_F(MsdosfsFat, RootNamesOnPeerVolumes) {
    struct Case {
        const char* what;
        const char* label;  // null: none
        std::vector<std::string> files;
        bool win95;
    } cases[] = {
        {"empty", nullptr, {}, true},
        {"label only", "LBL", {}, false},
        {"label, then a long name", "LBL", {"Long Name.txt"}, true},
        {"short names", nullptr, {"short.txt", "OTHER"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        Image img;
        ASSERT_TRUE(img.make(1024, std::string("-F 12 -s 1 -S 512") + (c.label ? std::string(" -n ") + c.label : "")));
        for (const std::string& f : c.files) ASSERT_TRUE(img.put(f, "x"));
        ASSERT_EQ(open(img.bytes()), 0);
        struct denode root;
        node_of(nullptr, &root);
        EXPECT_EQ(findwin95(&root), c.win95);
    }

    reset();
    Image img;
    ASSERT_TRUE(img.make(33 * 1024, "-F 32 -s 1 -S 512 -n LBL"));
    for (const char* f : {"longname1.txt", "longname2.txt", "short.txt"}) ASSERT_TRUE(img.put(f, "x"));
    ASSERT_EQ(open(img.bytes()), 0);
    struct denode root;
    node_of(nullptr, &root);
    struct Name {
        const char* name;
        int error;
        const char* dos;
    } names[] = {
        {"longname3.txt", 0, "LONGNA~3TXT"},
        {"short.txt", EEXIST, nullptr},
        {"lbl", 0, "LBL        "},
        {"...", EINVAL, nullptr},
    };
    for (const Name& n : names) {
        struct componentname cn = {};
        cn.name = n.name;
        cn.namelen = strlen(n.name);
        uint8_t dos[12] = {};
        EXPECT_EQ(uniqdosname(&root, &cn, dos), n.error) << n.name;
        if (n.dos != nullptr) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(dos), 11), n.dos) << n.name;
        }
    }
}

}  // namespace
