// The disk-label routines on the host over an in-memory disk whose
// strategy routine moves bytes at once and records every transfer: the
// label readers (native label, MBR, filecore boot block), installing and
// writing labels, the bounds check, the raw-partition repair and the type
// tables.  The peer checks run the partitioning tools on images the code
// reads or writes.

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "kern/kern_proc_internal.h"
#include "sys/bootblock.h"
#include "sys/buf.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/sysctl.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "uvm/uvm_km.h"

namespace host {
vaddr_t uvm_km_va_alloc(vsize_t size, vsize_t align, int flags);
}

// Wired kernel memory for the buffer-memory pages, as the buffer-cache
// tests give it.
namespace {
// Addresses that came from aligned_alloc below. uvm_km_free consults the set, because an address
// from the other allocator must not reach free().
std::set<vaddr_t> wired;
}
// Serves the kernel's allocation calls in this program. Wired requests get host heap memory
// aligned to at least 4096 bytes and are remembered in wired; other types go on to the host's
// address-space allocator. A failed wired allocation returns 0.
extern "C" vaddr_t uvm_km_alloc(struct vm_map*, vsize_t size, vsize_t align, int flags) {
    if ((flags & UVM_KMF_TYPEMASK) != UVM_KMF_WIRED) return host::uvm_km_va_alloc(size, align, flags);
    void* p = aligned_alloc(align < 4096 ? 4096 : align, size);
    if (p == nullptr) return 0;
    wired.insert(reinterpret_cast<vaddr_t>(p));
    return reinterpret_cast<vaddr_t>(p);
}
// Erasing and testing in one step means an address is handed to free() once at most. An address
// that is not in the set is left alone.
extern "C" void uvm_km_free(struct vm_map*, vaddr_t va, vsize_t, int) {
    if (wired.erase(va) != 0) free(reinterpret_cast<void*>(va));
}

namespace {

// The number decodes as major 16, unit 2, partition 2, the raw partition. Plain strat does not
// look at it, but checked_strat does, through the bounds check, so another partition here would
// shift the label sector's block number.
constexpr dev_t kDev = 0x1012;  // any device number: the strategy ignores it

// The in-memory disk.
struct transfer {
    // Counted in 512-byte blocks, whatever sector size the label gives.
    int64_t blkno;
    bool write;
    int bcount;
    int cylinder;
};
// One disk shared by the strategy routine, the image helpers and the tests. SetUp replaces it
// whole, so no contents, failures or log entries pass from one test to the next.
struct memdisk {
    std::vector<uint8_t> bytes;
    // Matched against the first block of a transfer, so a longer transfer that merely runs over a
    // listed block still succeeds.
    std::set<int64_t> failing;  // 512-byte blocks whose transfers fail with EIO
    std::vector<transfer> log;
} disk;

// Completes each request before returning: every path ends in biodone, with b_error set to EIO
// when the transfer could not be made. A caller that waits for the buffer therefore finds it done.
void strat(struct buf* bp) {
    const bool write = (bp->b_flags & B_READ) == 0;
    // Logged before the checks, so failed attempts are in the log too. The tests use this to tell
    // which blocks were asked for, in which order.
    disk.log.push_back({bp->b_blkno, write, bp->b_bcount, bp->b_cylinder});
    const int64_t off = bp->b_blkno * 512;
    // The range test also keeps memcpy inside the vector: with 8192 sectors, block 8191 with 512
    // bytes is the last that fits, and the same block with 1024 bytes gives EIO.
    if (bp->b_blkno < 0 || disk.failing.count(bp->b_blkno) != 0 ||
        off + bp->b_bcount > static_cast<int64_t>(disk.bytes.size())) {
        bp->b_error = EIO;
    } else if (write) {
        memcpy(&disk.bytes[off], bp->b_data, bp->b_bcount);
    } else {
        memcpy(bp->b_data, &disk.bytes[off], bp->b_bcount);
    }
    bp->b_resid = 0;
    biodone(bp);
}

// Points into disk.bytes without a range check. The pointer goes stale when the vector is assigned
// anew, as SetUp, load and several test loops do.
uint8_t* sector(int64_t s) { return &disk.bytes[s * 512]; }

// A valid label with count partitions; parts beyond what is given are zero.
struct part_spec {
    int index;
    // The offset comes first here, while struct partition starts with the size; make_label swaps
    // the two.
    uint32_t offset, size;
    uint8_t fstype;
};
// Builds a sealed label with 32 sectors per track and 4 tracks per cylinder, so 128 sectors per
// cylinder and 64 cylinders for 8192 sectors. The raw partition spans the whole disk unless parts
// names that index as well. count is stored as given and is not raised to cover the parts.
struct disklabel make_label(uint32_t sectors, std::initializer_list<part_spec> parts, uint16_t count = 8) {
    struct disklabel l = {};
    l.d_magic = l.d_magic2 = DISKMAGIC;
    l.d_sector_size = 512;
    l.d_sectors_per_track = 32;
    l.d_tracks_per_cylinder = 4;
    l.d_sectors_per_cylinder = 128;
    l.d_cylinders = sectors / 128;
    l.d_sectors_per_unit = sectors;
    l.d_rpm = 3600;
    l.d_interleave = 1;
    memcpy(l.d_pack_name, "ondisk", 7);
    l.d_partition_count = count;
    l.d_partitions[RAW_PART] = {sectors, 0, 0, FS_UNUSED, 0, 0};
    for (const part_spec& p : parts) l.d_partitions[p.index] = {p.size, p.offset, 0, p.fstype, 0, 0};
    // The checksum field is itself part of the sum, so it must be zero while the sum is taken. A
    // label sealed this way gives 0 when dkcksum runs over it again, which is what the readers and
    // tests check. Any later change to a summed field needs the same two steps.
    l.d_checksum = 0;
    l.d_checksum = dkcksum(&l);
    return l;
}

void put_label(int64_t s, size_t offset, const struct disklabel& l) { memcpy(sector(s) + offset, &l, sizeof l); }

struct mbr_spec {
    uint8_t type;
    uint32_t start, size;
    uint8_t b2 = 0, b3 = 0;  // cylinder bytes
};
// Fills the partition slots from the first on and adds the 0x55 0xAA signature. The four-byte
// numbers are stored low byte first: start 2063, or 0x80F, becomes 0F 08 00 00. Slots not given
// keep their old bytes. The sector has room for four entries; a fifth would run into the
// signature.
void put_mbr(std::initializer_list<mbr_spec> entries) {
    uint8_t* s = sector(0);
    int i = 0;
    for (const mbr_spec& e : entries) {
        uint8_t* p = s + MBR_PART_OFFSET + 16 * i++;
        p[2] = e.b2;
        p[3] = e.b3;
        p[4] = e.type;
        for (int k = 0; k < 4; k++) {
            p[8 + k] = static_cast<uint8_t>(e.start >> (8 * k));
            p[12 + k] = static_cast<uint8_t>(e.size >> (8 * k));
        }
    }
    s[510] = 0x55;
    s[511] = 0xAA;
}

// Folds the sum of the first 511 bytes into 1..255, the same rule FilecoreChecksum checks: 256
// gives 255 % 255 + 1 = 1 and 510 gives 509 % 255 + 1 = 255. A sum of 0 wraps to 0xFFFFFFFF, a
// multiple of 255, and so gives 1.
void seal_filecore(uint8_t* bb) {
    uint32_t sum = 0;
    for (int i = 0; i < 511; i++) sum += bb[i];
    bb[FILECORE_BB_CHECKSUM] = static_cast<uint8_t>((sum - 1) % 255 + 1);
}
// Writes a boot block whose region starts at sector cyl * heads * spt, for example 2 * 4 * 16 =
// 128. The cylinder is stored low byte first. Sealing has to come last, because the checksum
// covers the fields set before it.
void put_filecore(uint8_t format, uint16_t cyl, uint8_t heads, uint8_t spt) {
    uint8_t* bb = &disk.bytes[FILECORE_BOOT_OFFSET];
    memset(bb, 0, 512);
    bb[FILECORE_BB_SECSPERTRACK] = spt;
    bb[FILECORE_BB_HEADS] = heads;
    bb[FILECORE_BB_PARTFORMAT] = format;
    bb[FILECORE_BB_PARTCYL] = static_cast<uint8_t>(cyl);
    bb[FILECORE_BB_PARTCYL + 1] = static_cast<uint8_t>(cyl >> 8);
    seal_filecore(bb);
}

// True when a read starting exactly at blkno was attempted since the log was last cleared, whether
// or not it succeeded. A longer read that merely covers the block does not count.
bool read_at(int64_t blkno) {
    for (const transfer& t : disk.log)
        if (!t.write && t.blkno == blkno) return true;
    return false;
}

// The name field is 16 bytes and need not end in a zero byte when it is full, so the length is
// bounded.
std::string pack(const struct disklabel& l) { return std::string(l.d_pack_name, strnlen(l.d_pack_name, 16)); }

class LabelTest : public ::testing::Test {
protected:
    // Brings up what the buffer cache needs before the disk is replaced. The process table and
    // bufinit are set up once per process, behind their guards, while bufinit2 runs for every
    // test.
    void SetUp() override {
        host::softints_enable(true);
        if (pid_table == nullptr) pid_table_setup(nullptr);
        sysctl_basenode_init();
        static bool cache_up;
        if (!cache_up) {
            cache_up = true;
            bufinit();
        }
        bufinit2();
        disk = {};
        disk.bytes.assign(kSectors * 512, 0);
    }
    // The driver's defaults: a zero-filled label, as a first open gives.
    const char* read(struct disk_machine_label* osdep, uint32_t sector_size = 0) {
        // The label starts from zero on each call, so nothing of an earlier read can pass for a
        // result of this one. The machine label is not cleared and keeps what earlier calls left
        // in it.
        lp = {};
        lp.d_sector_size = sector_size;
        // From here the log holds the transfers of this read alone, so indices into it and read_at
        // speak of this call. The disk's bytes and its failing blocks stay as the test set them.
        disk.log.clear();
        return readdisklabel(kDev, strat, &lp, osdep);
    }

    static constexpr uint32_t kSectors = 8192;
    struct disklabel lp = {};
    struct disk_machine_label ml = {};
};

// --- reading -----------------------------------------------------------------

TEST_F(LabelTest, ABlankDiskGivesTheDefaultsWithoutAMessage) {
    EXPECT_EQ(read(&ml), nullptr);
    EXPECT_EQ(lp.d_sector_size, 512u);
    // Three partitions reach just as far as 'c', the raw one. The size 0x1FFFFFFF stands in both
    // 'a' and 'c' because nothing has told the reader how large the disk is.
    EXPECT_EQ(lp.d_partition_count, 3);
    EXPECT_EQ(lp.d_partitions[0].p_size, 0x1FFFFFFFu);
    EXPECT_EQ(lp.d_partitions[0].p_fs_type, FS_BSDFFS);
    EXPECT_EQ(lp.d_partitions[RAW_PART].p_size, 0x1FFFFFFFu);
    EXPECT_EQ(lp.d_partitions[RAW_PART].p_offset, 0u);
    EXPECT_STREQ(getfstypename(lp.d_partitions[0].p_fs_type), "ffs");
    // Filecore block, MBR, then the label sector, each once.
    ASSERT_EQ(disk.log.size(), 3u);
    // The order matters to other tests: a filecore region keeps the MBR from being read, and the
    // MBR decides in which sector the label is looked for.
    EXPECT_EQ(disk.log[0].blkno, FILECORE_BOOT_SECTOR);
    EXPECT_EQ(disk.log[1].blkno, 0);
    EXPECT_EQ(disk.log[2].blkno, 1);
    for (const transfer& t : disk.log) EXPECT_EQ(t.bcount, 512);
}

TEST_F(LabelTest, WithoutAMachineLabelOnlyTheLabelSectorIsRead) {
    put_mbr({{0x0C, 100, 1000}});
    // A null machine label turns off the search for a region altogether, so the valid FAT entry in
    // the MBR leaves no trace and the label is looked for in sector 1.
    EXPECT_EQ(read(nullptr), nullptr);
    ASSERT_EQ(disk.log.size(), 1u);
    EXPECT_EQ(disk.log[0].blkno, 1);
    EXPECT_EQ(lp.d_partition_count, 3);
}

TEST_F(LabelTest, AnMbrWithoutANativeLabelGivesAMadeUpLabel) {
    // The second entry carries nonzero cylinder bytes, so the comparison of the copied table below
    // covers more than type, start and size.
    put_mbr({{0x0C, 63, 2000}, {0xA9, 2063, 6000, 0x40, 0x02}});
    EXPECT_EQ(read(&ml), nullptr);
    EXPECT_EQ(lp.d_partition_count, 8);
    EXPECT_EQ(pack(lp), "fictitious-MBR");
    // MBR slot i becomes partition 4 + i, so the first two slots are 'e' and 'f' and the unused
    // third slot leaves 'g' empty.
    const struct partition& e = lp.d_partitions[4];
    const struct partition& f = lp.d_partitions[5];
    EXPECT_EQ(e.p_offset, 63u);
    EXPECT_EQ(e.p_size, 2000u);
    EXPECT_STREQ(getfstypename(e.p_fs_type), "msdos");
    EXPECT_EQ(f.p_offset, 2063u);
    EXPECT_EQ(f.p_size, 6000u);
    EXPECT_STREQ(getfstypename(f.p_fs_type), "ffs");
    EXPECT_EQ(lp.d_partitions[6].p_size, 0u);
    // The native label is looked for after the region start.
    EXPECT_TRUE(read_at(2064));
    // The machine label keeps the MBR entries verbatim.
    EXPECT_EQ(memcmp(ml.mbrparts, sector(0) + MBR_PART_OFFSET, 64), 0);
    EXPECT_EQ(ml.mbrparts[1].mbrp_type, 0xA9);
}

TEST_F(LabelTest, ANativeLabelInTheMbrRegionReplacesTheMadeUpOne) {
    put_mbr({{0x0C, 63, 2000}, {0xA9, 2063, 6000}});
    const struct disklabel native = make_label(kSectors, {{0, 2063, 3000, FS_BSDFFS}, {1, 5063, 1000, FS_SWAP}}, 5);
    put_label(2064, 0, native);
    EXPECT_EQ(read(&ml), nullptr);
    // Comparing the whole structure shows that nothing of the made-up label is left: the native
    // one has five partitions, so the MBR entries no longer appear at 'e' and 'f'.
    EXPECT_EQ(memcmp(&lp, &native, sizeof lp), 0);
    EXPECT_EQ(pack(lp), "ondisk");
}

// Which MBR entries become partitions 'e'..'h' of the made-up label.
struct mbr_case {
    const char* what;
    mbr_spec entries[2];
    // Whether the entry in the same slot must turn up as a partition.
    bool kept[2];
};
class MbrEntryTest : public LabelTest, public ::testing::WithParamInterface<mbr_case> {};
// Two size cases sit on the edge. 0x1FFFFF00 + 0x100 is 0x20000000, one past the default size, so
// the entry goes; with 0xFF the end is exactly 0x1FFFFFFF and it stays. 0xFFFFFF00 + 0x200 would
// be just 0x100 in 32 bits, so the end has to be computed in a wider type.
TEST_P(MbrEntryTest, EntriesThatCannotBePartitionsAreCleared) {
    const mbr_case& c = GetParam();
    put_mbr({c.entries[0], c.entries[1]});
    EXPECT_EQ(read(&ml), nullptr);
    for (int i = 0; i < 2; i++) {
        const struct partition& p = lp.d_partitions[4 + i];
        if (c.kept[i]) {
            EXPECT_EQ(p.p_offset, c.entries[i].start) << i;
            EXPECT_EQ(p.p_size, c.entries[i].size) << i;
            EXPECT_EQ(p.p_fs_type, xlat_mbr_fstype(c.entries[i].type)) << i;
        } else {
            // A dropped entry is cleared in all three fields but keeps its slot; the entry after
            // it does not move down.
            EXPECT_EQ(p.p_size, 0u) << i;
            EXPECT_EQ(p.p_offset, 0u) << i;
            EXPECT_EQ(p.p_fs_type, 0) << i;
        }
    }
    // One usable entry is enough for the made-up label with 8 partitions. With none the defaults
    // stay, as on a blank disk.
    EXPECT_EQ(lp.d_partition_count, (c.kept[0] || c.kept[1]) ? 8 : 3);
}
// The default label spans 0x1FFFFFFF sectors.
INSTANTIATE_TEST_SUITE_P(
    Cases, MbrEntryTest,
    ::testing::Values(mbr_case{"protective first entry", {{0xEE, 1, 0x1000}, {0x83, 0x2000, 100}}, {false, true}},
                      mbr_case{"0xEE later is just another type", {{0x83, 1, 10}, {0xEE, 100, 10}}, {true, true}},
                      mbr_case{"unused type", {{0x00, 1, 10}, {0x82, 100, 10}}, {false, true}},
                      mbr_case{"ends past the disk", {{0x07, 0x1FFFFF00, 0x100}, {0x07, 0x1FFFFF00, 0xFF}}, {false, true}},
                      mbr_case{"end wraps in 32 bits", {{0x0B, 0xFFFFFF00, 0x200}, {0x0B, 0, 1}}, {false, true}},
                      mbr_case{"only protective", {{0xEE, 1, 0xFFFFFFFF}, {0x00, 0, 0}}, {false, false}}),
    [](const auto& info) {
        // Test names may hold just letters, digits and underscores, so everything else becomes
        // '_'. The cast is needed because isalnum is undefined for a negative char.
        std::string n = info.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(LabelTest, TheLabelIsFoundAtAnyFourByteOffsetThatFits) {
    const struct disklabel native = make_label(kSectors, {{0, 16, 4000, FS_BSDFFS}});
    // Offset 104 leaves 408 bytes of the sector for the label and is the largest one tried here.
    for (size_t off : {size_t{0}, size_t{64}, size_t{104}}) {
        // Without clearing, the copy from the round before would still be there at a lower offset
        // and would be found first.
        memset(sector(1), 0, 512);
        put_label(1, off, native);
        EXPECT_EQ(read(&ml), nullptr) << off;
        EXPECT_EQ(memcmp(&lp, &native, sizeof lp), 0) << off;
    }
    // Not at an offset that is not a multiple of four.
    memset(sector(1), 0, 512);
    put_label(1, 66, native);
    EXPECT_EQ(read(&ml), nullptr);
    // The count of 3 shows that the defaults stood. A label at a wrong offset is simply not seen,
    // so there is no message either.
    EXPECT_EQ(lp.d_partition_count, 3);
}

TEST_F(LabelTest, ACorruptLabelIsReportedUnlessAGoodOneFollows) {
    // Changing the size after make_label leaves the old checksum in place, which is what makes
    // this label corrupt.
    struct disklabel bad = make_label(kSectors, {{0, 16, 4000, FS_BSDFFS}});
    bad.d_partitions[0].p_size++;  // checksum no longer matches
    struct disklabel many = make_label(kSectors, {});
    // One more than the 16 entries a label can hold. The checksum is not renewed here either.
    many.d_partition_count = 17;
    const struct disklabel good = make_label(kSectors, {{0, 16, 3000, FS_BSDFFS}});

    // Two whole labels fit one sector of 1024 bytes (read from block 1 on).
    struct row {
        const char* what;
        const struct disklabel* first;
        const struct disklabel* second;
        const char* msg;
    };
    for (const row& r : {row{"bad only", &bad, nullptr, "disk label corrupted"},
                         row{"too many partitions", &many, nullptr, "disk label corrupted"},
                         row{"bad then good", &bad, &good, nullptr}, row{"good then bad", &good, &bad, nullptr}}) {
        memset(sector(1), 0, 1024);
        memcpy(sector(1), r.first, sizeof(struct disklabel));
        // 416 is a multiple of four beyond the end of the first label, so the search meets the
        // second label in the same sector.
        if (r.second != nullptr) memcpy(sector(1) + 416, r.second, sizeof(struct disklabel));
        // The sector size set before the read is what makes the transfer 1024 bytes long; with the
        // default of 512 the second label would not be in the buffer.
        const char* msg = read(&ml, 1024);
        EXPECT_EQ(disk.log.back().bcount, 1024) << r.what;
        if (r.msg == nullptr) {
            EXPECT_EQ(msg, nullptr) << r.what;
            // A bad label does not end the search and a good one does, so both mixed rows end with
            // the good label and no message.
            EXPECT_EQ(memcmp(&lp, &good, sizeof lp), 0) << r.what;
        } else {
            EXPECT_STREQ(msg, r.msg) << r.what;
            EXPECT_EQ(lp.d_partition_count, 3) << r.what;  // the defaults stay
        }
    }
}

TEST_F(LabelTest, IoErrorsGiveTheirMessages) {
    put_mbr({{0xA9, 100, 1000}});
    struct row {
        int64_t block;
        const char* msg;
    };
    // The rows follow the order of the reads, and each one replaces the failing set, so the steps
    // before the failing block succeed. The MBR region starts at 100, which puts the label in
    // sector 101.
    for (const row& r : {row{FILECORE_BOOT_SECTOR, "filecore boot block I/O error"},
                         row{0, "dos partition I/O error"}, row{101, "disk label I/O error"}}) {
        disk.failing = {r.block};
        EXPECT_STREQ(read(&ml), r.msg) << r.block;
    }
}

TEST_F(LabelTest, ASectorLargerThanAnyBufferIsNeverTransferred) {
    // One mebibyte per sector. The empty log proves that the size is refused before the strategy
    // routine is called, in reading as in writing.
    EXPECT_STREQ(read(&ml, 1u << 20), "disk label I/O error");
    EXPECT_TRUE(disk.log.empty());
    struct disklabel nl = make_label(kSectors, {});
    nl.d_sector_size = 1u << 20;
    EXPECT_EQ(writedisklabel(kDev, strat, &nl, &ml), EINVAL);
    EXPECT_TRUE(disk.log.empty());
}

// --- filecore ----------------------------------------------------------------

TEST_F(LabelTest, FilecoreChecksum) {
    uint8_t b[512];
    memset(b, 0x42, sizeof b);
    EXPECT_EQ(filecore_checksum(b), -1);  // 512 equal bytes: never valid
    memset(b, 0, sizeof b);
    // The last byte is outside the sum of the first 511, so the sum is still 0. It just keeps the
    // block from being 512 equal bytes, which would give -1.
    b[511] = 1;
    EXPECT_EQ(filecore_checksum(b), 1);   // a zero sum still gives 1..255
    memset(b, 0, sizeof b);
    b[0] = 255;
    EXPECT_EQ(filecore_checksum(b), 255);
    b[1] = 1;
    EXPECT_EQ(filecore_checksum(b), 1);   // 256 folds to 1
    // The sum is now 255 + 1 + 254 = 510, and 509 % 255 + 1 = 255. A multiple of 255 thus gives
    // 255 and not 0.
    b[2] = 0xFE;                          // 510 = 2 * 255
    EXPECT_EQ(filecore_checksum(b), 255);
}

TEST_F(LabelTest, AFilecoreRegionOfThisSystemLocatesTheLabel) {
    put_filecore(FILECORE_FMT_SORVIK, 2, 4, 16);  // region at 2 * 4 * 16 = 128
    put_mbr({{0xA9, 1000, 1000}});                 // not consulted
    const struct disklabel native = make_label(kSectors, {{0, 128, 4000, FS_BSDFFS}});
    // One sector into the region that starts at 128, as with an MBR region.
    put_label(129, 0, native);
    EXPECT_EQ(read(&ml), nullptr);
    EXPECT_EQ(memcmp(&lp, &native, sizeof lp), 0);
    // A filecore region settles the place of the label, so the MBR is not even read and the
    // machine label's entries keep the zeros the fixture gave them.
    EXPECT_FALSE(read_at(0));
    EXPECT_EQ(ml.mbrparts[0].mbrp_type, 0);
}

TEST_F(LabelTest, ABlockOfEqualBytesIsNoFilecoreBlock) {
    // Every byte holds the format value, so the format field alone would look right. The checksum
    // of equal bytes is -1, which matches no stored byte, and the search goes on to the MBR.
    memset(&disk.bytes[FILECORE_BOOT_OFFSET], FILECORE_FMT_SORVIK, 512);
    put_mbr({{0x0C, 63, 100}});
    EXPECT_EQ(read(&ml), nullptr);
    EXPECT_TRUE(read_at(0));
    EXPECT_EQ(pack(lp), "fictitious-MBR");
}

// The first entry with an accepted name gives the region, and the label is one sector after its
// start. Entry i starts at 1000 * (i + 1): "Sorvik" in the second place gives 2000 and label
// sector 2001, while "Empty:" in the first place gives 1001. "Sorvikx" and "Sorvi" show that the
// whole name has to match.
TEST_F(LabelTest, NamedFilecorePartitionsLocateTheRegionByName) {
    struct row {
        const char* names[3];
        int64_t label_at;  // -1: not found
    };
    for (const row& r : {row{{"RiscOS", "Sorvik", "Empty:"}, 2001}, row{{"Empty:", "RiscQel", ""}, 1001},
                         row{{"RiscOS", "Sorvikx", "Sorvi"}, -1}}) {
        disk.bytes.assign(kSectors * 512, 0);
        // Cylinder 1 with 2 heads and 32 sectors per track puts the table at 1 * 2 * 32 = 64.
        put_filecore(FILECORE_FMT_NAMED, 1, 2, 32);  // table at sector 64
        for (int i = 0; i < 3; i++) {
            // An entry takes 28 bytes: the start sector in the first four and a name of up to 16
            // bytes at byte 12. The entries begin after the padding at the head of the table.
            uint8_t* e = sector(64) + FILECORE_NAMED_PAD + 28 * i;
            const uint32_t start = 1000u * (i + 1);
            memcpy(e, &start, 4);
            // strncpy fills the rest of the 16 bytes with zeros, so no part of a longer name can
            // remain behind a shorter one.
            strncpy(reinterpret_cast<char*>(e + 12), r.names[i], 16);
        }
        const struct disklabel native = make_label(kSectors, {{0, 1000, 1000, FS_BSDFFS}});
        if (r.label_at >= 0) put_label(r.label_at, 0, native);
        const char* msg = read(&ml);
        if (r.label_at < 0) {
            EXPECT_STREQ(msg, "Sorvik partition identifier string not found.");
        } else {
            EXPECT_EQ(msg, nullptr) << r.label_at;
            EXPECT_EQ(memcmp(&lp, &native, sizeof lp), 0) << r.label_at;
        }
    }
}

TEST_F(LabelTest, AnUnknownFilecoreFormatIsRefused) {
    put_filecore(0x07, 1, 2, 32);
    EXPECT_STREQ(read(&ml), "Invalid partition format");
    // Sector 64 is where the next boot block places its table of names. A table that cannot be
    // read gives the label's I/O message, not the one for a missing name.
    disk.failing = {64};
    put_filecore(FILECORE_FMT_NAMED, 1, 2, 32);
    EXPECT_STREQ(read(&ml), "disk label I/O error");
}

// --- bad-sector table ----------------------------------------------------------

TEST_F(LabelTest, TheBadSectorTableIsReadFromTheLastTrack) {
    struct disklabel native = make_label(kSectors, {{0, 16, 4000, FS_BSDFFS}});
    // The flag is what makes the reader look for the table. It is set after the label was sealed,
    // so the checksum has to be taken again or the label would count as corrupt.
    native.d_flags = D_BADSECT;
    native.d_checksum = 0;
    native.d_checksum = dkcksum(&native);
    put_label(1, 0, native);
    const int64_t first = kSectors - native.d_sectors_per_track;  // 8160
    // Writes one copy of the table to sector s with a single bad sector in it. The other entries
    // stay 0xFF. The mbz and flag arguments let a caller spoil the copy.
    auto table = [&](int64_t s, uint16_t mbz, uint16_t flag) {
        struct dkbad b;
        memset(&b, 0xFF, sizeof b);
        b.bt_csn = 7;
        b.bt_mbz = mbz;
        b.bt_flag = flag;
        b.bt_bad[0].bt_cyl = 3;
        b.bt_bad[0].bt_trksec = 0x0102;
        memcpy(sector(s), &b, sizeof b);
    };
    // Copies sit in every second sector of the last track, so the second one is at 8160 + 2 =
    // 8162. The first place holds zeros for now.
    table(first + 2, 0, DKBAD_MAGIC);

    disk.failing = {first};  // the first copy cannot be read: the next one is
    EXPECT_EQ(read(&ml), nullptr);
    EXPECT_EQ(ml.bad.bt_flag, DKBAD_MAGIC);
    EXPECT_EQ(ml.bad.bt_bad[0].bt_cyl, 3);
    EXPECT_EQ(ml.bad.bt_bad[0].bt_trksec, 0x0102);
    EXPECT_EQ(disk.log.back().blkno, first + 2);
    // Sector 8162 lies in cylinder 8162 / 128 = 63, the last of the 64.
    EXPECT_EQ(disk.log.back().cylinder, static_cast<int>(native.d_cylinders) - 1);

    disk.failing = {};
    table(first, 1, DKBAD_MAGIC);  // a corrupt first copy ends the search
    // An unreadable copy and a corrupt one are treated differently: after a read error the next
    // copy is tried, but a copy with wrong contents ends the search although a good one follows at
    // 8162.
    EXPECT_STREQ(read(&ml), "bad sector table corrupted");
    EXPECT_FALSE(read_at(first + 2));

    // Five copies are tried, at 8160, 8162, 8164, 8166 and 8168. With none of them readable the
    // message is about I/O, not corruption.
    for (int i = 0; i < 10; i += 2) disk.failing.insert(first + i);
    EXPECT_STREQ(read(&ml), "bad sector table I/O error");
}

// --- installing ------------------------------------------------------------------

TEST_F(LabelTest, SetdisklabelRefusesBadLabelsAndChangesNothing) {
    const struct disklabel old = make_label(kSectors, {{0, 16, 4000, FS_BSDFFS}});
    struct row {
        const char* what;
        void (*spoil)(struct disklabel*);
        // When set, the checksum is taken again after the spoiling, so the refusal must come from
        // the spoiled field and not from a stale sum.
        bool reseal;
    };
    const row rows[] = {
        {"no sectors per cylinder", [](struct disklabel* l) { l->d_sectors_per_cylinder = 0; }, true},
        {"no sector size", [](struct disklabel* l) { l->d_sector_size = 0; }, true},
        {"odd sector size", [](struct disklabel* l) { l->d_sector_size = 1000; }, true},
        {"huge sector size", [](struct disklabel* l) { l->d_sector_size = 1u << 20; }, true},
        {"bad magic", [](struct disklabel* l) { l->d_magic = 0x12345678; }, true},
        {"bad second magic", [](struct disklabel* l) { l->d_magic2 = 0; }, true},
        {"bad checksum", [](struct disklabel* l) { l->d_checksum ^= 1; }, false},
        {"too many partitions", [](struct disklabel* l) { l->d_partition_count = 17; }, false},
    };
    for (const row& r : rows) {
        struct disklabel cur = old;
        struct disklabel nl = make_label(kSectors, {{0, 16, 5000, FS_BSDFFS}});
        r.spoil(&nl);
        if (r.reseal) {
            nl.d_checksum = 0;
            nl.d_checksum = dkcksum(&nl);
        }
        // The open mask is 0, so no rule about open partitions can be the cause of the error.
        EXPECT_EQ(setdisklabel(&cur, &nl, 0, &ml), EINVAL) << r.what;
        // A refusal must leave the current label untouched to the last byte, so the checks have to
        // be finished before anything is copied.
        EXPECT_EQ(memcmp(&cur, &old, sizeof cur), 0) << r.what;
    }
}

TEST_F(LabelTest, OpenPartitionsMayGrowButNotMoveOrShrink) {
    const struct disklabel old = make_label(kSectors, {{0, 16, 4000, FS_BSDFFS}, {1, 4016, 1000, FS_SWAP}}, 4);
    struct row {
        const char* what;
        // Bit n stands for partition n, so 1 << 0 is 'a' and 1 << 3 is 'd'.
        unsigned long openmask;
        part_spec change;
        uint16_t count;
        int error;
    };
    // An open partition must keep its offset and at least its size: from 16+4000, an offset of 17
    // or a size of 3999 is refused and 4001 is taken. A count of 3 covers 'a' to 'c', so open 'd'
    // would vanish. Bit 20 lies beyond the 16 entries a label can hold, so that partition cannot
    // be kept either.
    for (const row& r : {row{"move open a", 1u << 0, {0, 17, 4000, FS_BSDFFS}, 4, EBUSY},
                         row{"shrink open a", 1u << 0, {0, 16, 3999, FS_BSDFFS}, 4, EBUSY},
                         row{"grow open a", 1u << 0, {0, 16, 4001, FS_BSDFFS}, 4, 0},
                         row{"move closed a", 1u << 1, {0, 17, 10, FS_BSDFFS}, 4, 0},
                         row{"open d dropped from the table", 1u << 3, {0, 16, 4000, FS_BSDFFS}, 3, EBUSY},
                         row{"open partition 20", 1u << 20, {0, 16, 4000, FS_BSDFFS}, 16, EBUSY}}) {
        struct disklabel cur = old;
        // 'b' is the same in each new label, so the row with 'b' open depends on the change to 'a'
        // alone, which is closed there and may move and shrink.
        struct disklabel nl = make_label(kSectors, {{1, 4016, 1000, FS_SWAP}, r.change}, r.count);
        EXPECT_EQ(setdisklabel(&cur, &nl, r.openmask, &ml), r.error) << r.what;
        if (r.error == 0) {
            EXPECT_EQ(cur.d_partitions[0].p_offset, r.change.offset) << r.what;
            EXPECT_EQ(dkcksum(&cur), 0) << r.what;
        } else {
            EXPECT_EQ(memcmp(&cur, &old, sizeof cur), 0) << r.what;
        }
    }
}

TEST_F(LabelTest, AnOpenPartitionKeepsItsTypeWhenTheNewLabelSaysUnused) {
    struct disklabel cur = make_label(kSectors, {{0, 16, 4000, FS_BSDFFS}});
    // These three fields are set apart from what make_label gives, so their values in the result
    // can have come from nowhere but the old label.
    cur.d_partitions[0].p_frag_size = 2048;
    cur.d_partitions[0].p_frags_per_block = 8;
    cur.d_partitions[0].p_cyls_per_group = 16;
    struct disklabel nl = make_label(kSectors, {{0, 16, 4000, FS_UNUSED}, {1, 5000, 100, FS_UNUSED}});
    nl.d_drive_type = 9;  // anything else to change: the checksum must be recomputed
    nl.d_checksum = 0;
    nl.d_checksum = dkcksum(&nl);
    ASSERT_EQ(setdisklabel(&cur, &nl, 1u << 0, &ml), 0);
    // For an open partition that the new label calls unused, the type, fragment size, fragments
    // per block and cylinders per group are carried over from the current label. The rest of the
    // new label is installed as given.
    EXPECT_EQ(cur.d_partitions[0].p_fs_type, FS_BSDFFS);
    EXPECT_EQ(cur.d_partitions[0].p_frag_size, 2048u);
    EXPECT_EQ(cur.d_partitions[0].p_frags_per_block, 8);
    EXPECT_EQ(cur.d_partitions[0].p_cyls_per_group, 16);
    EXPECT_EQ(cur.d_partitions[1].p_fs_type, FS_UNUSED);  // not open: as given
    EXPECT_EQ(cur.d_drive_type, 9);
    // Carrying the old fields over changes the new label after it was sealed, so this holds just
    // because setdisklabel seals it again.
    EXPECT_EQ(dkcksum(&cur), 0);
}

TEST_F(LabelTest, AnUncheckedLabelStillCannotMoveAnOpenPartition) {
    struct disklabel cur = make_label(kSectors, {{0, 16, 4000, FS_BSDFFS}});
    const struct disklabel old = cur;
    struct disklabel nl = make_label(kSectors, {{0, 32, 4000, FS_BSDFFS}});
    // This magic number switches off the checks of the label itself, so the wrong checksum passes.
    // The rule for open partitions still applies.
    nl.d_magic = 0xFFFFFFFF;
    nl.d_checksum = 0x1234;  // not checked
    EXPECT_EQ(setdisklabel(&cur, &nl, 1u << 0, &ml), EBUSY);
    EXPECT_EQ(memcmp(&cur, &old, sizeof cur), 0);
    EXPECT_EQ(setdisklabel(&cur, &nl, 0, &ml), 0);
    // An unchecked label is stored as it came, with its odd magic and checksum, and is not sealed
    // on the way in.
    EXPECT_EQ(cur.d_magic, 0xFFFFFFFFu);
    EXPECT_EQ(cur.d_checksum, 0x1234);
}

// --- writing -------------------------------------------------------------------

TEST_F(LabelTest, WritingReplacesTheLabelInItsRegionAndReadsBack) {
    put_mbr({{0x0C, 63, 2000}, {0xA9, 2063, 6000}});
    // The old label is at byte 64 of the sector. The new one has to go to the same place, since
    // writing looks for the present label and replaces it there.
    put_label(2064, 64, make_label(kSectors, {{0, 2063, 1000, FS_BSDFFS}}));
    sector(2064)[0] = 0x5A;  // bytes around the label stay
    struct disklabel nl = make_label(kSectors, {{0, 2063, 3000, FS_BSDFFS}, {1, 5063, 3000, FS_SWAP}});
    ASSERT_EQ(writedisklabel(kDev, strat, &nl, &ml), 0);
    // The write goes back to the sector the label was found in. It is a whole sector, so the bytes
    // around the label must have been read first or 0x5A would be lost.
    EXPECT_EQ(disk.log.back().blkno, 2064);
    EXPECT_TRUE(disk.log.back().write);
    EXPECT_EQ(memcmp(sector(2064) + 64, &nl, sizeof nl), 0);
    EXPECT_EQ(sector(2064)[0], 0x5A);
    // writedisklabel also fills in the machine label's MBR entries while it looks for the region;
    // nothing had been read into ml before this call.
    EXPECT_EQ(ml.mbrparts[1].mbrp_start, 2063u);
    EXPECT_EQ(read(&ml), nullptr);
    EXPECT_EQ(memcmp(&lp, &nl, sizeof lp), 0);
}

TEST_F(LabelTest, WritingFollowsTheFilecoreRegionBeforeTheMbr) {
    put_filecore(FILECORE_FMT_SORVIK, 2, 4, 16);  // region at 128
    put_mbr({{0xA9, 1000, 1000}});
    put_label(129, 0, make_label(kSectors, {}));
    // A valid label in the MBR region too, so a search that went by the MBR would succeed there
    // and overwrite the wrong one.
    put_label(1001, 0, make_label(kSectors, {}));
    // A copy by value, taken before the write, to compare with afterwards.
    const struct disklabel before_mbr_region = *reinterpret_cast<const struct disklabel*>(sector(1001));
    struct disklabel nl = make_label(kSectors, {{0, 128, 4000, FS_BSDFFS}});
    ASSERT_EQ(writedisklabel(kDev, strat, &nl, &ml), 0);
    EXPECT_EQ(disk.log.back().blkno, 129);
    EXPECT_EQ(memcmp(sector(129), &nl, sizeof nl), 0);
    EXPECT_EQ(memcmp(sector(1001), &before_mbr_region, sizeof nl), 0);
    EXPECT_FALSE(read_at(0));
}

TEST_F(LabelTest, WritingNeedsALabelToOverwriteAndARegionOfItsOwn) {
    struct disklabel nl = make_label(kSectors, {{0, 16, 3000, FS_BSDFFS}});
    struct row {
        const char* what;
        // Sets up the shared disk for one row. The lambdas capture nothing, so they convert to
        // plain function pointers.
        void (*prepare)();
        int error;
    };
    // Writing replaces an existing good label and does not make a first one: without one, or with
    // just a corrupt one, the answer is ESRCH. With named filecore partitions it is EINVAL even
    // though a good label sits in sector 1. Read errors come back as EIO.
    const row rows[] = {
        {"no label", [] {}, ESRCH},
        {"only a corrupt label",
         [] {
             struct disklabel l = make_label(kSectors, {});
             l.d_checksum ^= 1;
             put_label(1, 0, l);
         },
         ESRCH},
        {"named filecore partitions",
         [] {
             put_filecore(FILECORE_FMT_NAMED, 1, 2, 32);
             put_label(1, 0, make_label(kSectors, {}));
         },
         EINVAL},
        {"filecore block unreadable", [] { disk.failing = {FILECORE_BOOT_SECTOR}; }, EIO},
        {"label sector unreadable",
         [] {
             put_label(1, 0, make_label(kSectors, {}));
             disk.failing = {1};
         },
         EIO},
    };
    for (const row& r : rows) {
        // prepare adds to what is there, so each row has to start from a blank disk, no failing
        // blocks and an empty log.
        disk.bytes.assign(kSectors * 512, 0);
        disk.failing = {};
        disk.log.clear();
        r.prepare();
        EXPECT_EQ(writedisklabel(kDev, strat, &nl, &ml), r.error) << r.what;
        // Whatever the reason for the refusal, it must come before the first write, so the disk
        // stays as it was.
        for (const transfer& t : disk.log) EXPECT_FALSE(t.write) << r.what;
    }
}

// A driver's strategy routine checks each transfer against the in-core
// label; the label sector takes writes only while the driver labels.
struct disk checked_disk;
int checked_wlabel;
// A result of 1 lets the transfer through to strat. On 0 or -1 the buffer is completed here,
// carrying what the bounds check stored in it; without that biodone a caller waiting for the
// buffer would never be released.
void checked_strat(struct buf* bp) {
    if (bounds_check_with_label(&checked_disk, bp, checked_wlabel) == 1) strat(bp);
    else biodone(bp);
}

TEST_F(LabelTest, TheLabelSectorTakesTheWriteOnlyWhileTheDriverLabels) {
    // In the raw partition block numbers count from the start of the disk, so block 1 is the
    // sector that dk_labelsector protects.
    ASSERT_EQ(DISKPART(kDev), static_cast<unsigned>(RAW_PART));
    struct disklabel incore = make_label(kSectors, {{0, 16, 4000, FS_BSDFFS}});
    put_label(1, 0, incore);
    checked_disk = {};
    checked_disk.dk_label = &incore;
    checked_disk.dk_labelsector = 1;
    struct disklabel nl = make_label(kSectors, {{0, 16, 5000, FS_BSDFFS}});
    checked_wlabel = 0;
    EXPECT_EQ(writedisklabel(kDev, checked_strat, &nl, nullptr), EROFS);
    // The last transfer that reached the disk is the read of the old label. The write was stopped
    // in the bounds check and was never logged.
    EXPECT_FALSE(disk.log.back().write);
    checked_wlabel = 1;
    EXPECT_EQ(writedisklabel(kDev, checked_strat, &nl, nullptr), 0);
    EXPECT_EQ(memcmp(sector(1), &nl, sizeof nl), 0);
}

// --- bounds check -------------------------------------------------------------

struct bounds_case {
    const char* what;
    int part;
    // Relative to the start of the partition, not of the disk.
    int64_t blkno;
    int bcount;
    bool read;
    int wlabel;
    // 1 means go ahead, perhaps with a shortened count; 0 means the transfer starts exactly at the
    // end of the partition and moves nothing; -1 means refused, with the reason in b_error.
    int result;
    int error;      // with result -1
    int bcount_after;
    int resid;      // with result 0
};
class BoundsTest : public LabelTest, public ::testing::WithParamInterface<bounds_case> {};
TEST_P(BoundsTest, ATransferIsCheckedAgainstItsPartition) {
    const bounds_case& c = GetParam();
    // 'a' covers sectors 64 to 1063, 'b' 1064 to 1163, and index 9 2000 to 2099. The raw partition
    // starts at 0, so the cases about label sector 1 use it.
    struct disklabel label =
        make_label(kSectors, {{0, 64, 1000, FS_BSDFFS}, {1, 1064, 100, FS_SWAP}, {9, 2000, 100, FS_BSDFFS}}, 16);
    struct disk dk = {};
    dk.dk_label = &label;
    dk.dk_labelsector = 1;
    struct buf b = {};
    // Partitions from 8 on take the minor's top bit (bit 31 of the number).
    b.b_dev = c.part < 8 ? static_cast<dev_t>(c.part) : 0x80000000u | static_cast<dev_t>(c.part - 8);
    b.b_blkno = c.blkno;
    b.b_bcount = c.bcount;
    b.b_flags = c.read ? B_READ : B_WRITE;
    EXPECT_EQ(bounds_check_with_label(&dk, &b, c.wlabel), c.result);
    if (c.result == -1) {
        EXPECT_EQ(b.b_error, c.error);
    }
    if (c.result == 0) {
        // At the end of the partition the whole count is left over: block 100 of the 100 in 'b'
        // with 1024 bytes gives a residual of 1024 and no error. One block further is already
        // EINVAL.
        EXPECT_EQ(b.b_resid, c.resid);
    }
    if (c.result == 1) {
        // Block 99 of the 100 in 'b' leaves one sector, so 1024 bytes are cut to 512. In the case
        // near INT64_MAX, block plus length would overflow 64 bits, so the check must not rely on
        // that sum.
        EXPECT_EQ(b.b_bcount, c.bcount_after);
        // The cylinder counts from the start of the disk: block 99 of 'b' is sector 1163, and 1163
        // / 128 = 9.
        EXPECT_EQ(b.b_cylinder, static_cast<int>((c.blkno + label.d_partitions[c.part].p_offset) / 128));
    }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, BoundsTest,
    ::testing::Values(bounds_case{"inside", 0, 10, 1024, true, 0, 1, 0, 1024, 0},
                      bounds_case{"clipped at the end", 1, 99, 1024, true, 0, 1, 0, 512, 0},
                      bounds_case{"exactly at the end", 1, 100, 1024, true, 0, 0, 0, 0, 1024},
                      bounds_case{"past the end", 1, 101, 512, true, 0, -1, EINVAL, 0, 0},
                      bounds_case{"negative block", 0, -1, 512, true, 0, -1, EINVAL, 0, 0},
                      bounds_case{"block near the largest", 0, INT64_MAX - 1, 1024, true, 0, -1, EINVAL, 0, 0},
                      bounds_case{"write over the label sector", RAW_PART, 1, 512, false, 0, -1, EROFS, 0, 0},
                      bounds_case{"write spanning the label sector", RAW_PART, 0, 1024, false, 0, -1, EROFS, 0, 0},
                      bounds_case{"write over it allowed", RAW_PART, 1, 512, false, 1, 1, 0, 512, 0},
                      bounds_case{"read of the label sector", RAW_PART, 1, 512, true, 0, 1, 0, 512, 0},
                      bounds_case{"write after it", RAW_PART, 2, 512, false, 0, 1, 0, 512, 0},
                      bounds_case{"high partition from the minor", 9, 99, 1024, true, 0, 1, 0, 512, 0}),
    [](const auto& info) {
        std::string n = info.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(LabelTest, BoundsCheckCountsInTheDisksBlocks) {
    // 2048-byte sectors: partition 'a' at sector 16 of 100 sectors.
    struct disklabel label = make_label(1000, {{0, 16, 100, FS_BSDFFS}});
    label.d_sector_size = 2048;
    label.d_sectors_per_cylinder = 10;
    struct disk dk = {};
    dk.dk_label = &label;
    dk.dk_labelsector = 1;
    // Each sector is 1 << 2 = 4 blocks of 512 bytes, so the 100 sectors of 'a' are 400 blocks.
    dk.dk_blkshift = 2;
    struct buf b = {};
    b.b_dev = 0;
    b.b_blkno = 396;  // 512-byte units: 4 from the end of 400
    b.b_bcount = 8192;
    b.b_flags = B_READ;
    EXPECT_EQ(bounds_check_with_label(&dk, &b, 0), 1);
    // From block 396 there are 4 blocks left, so the 8192 bytes asked for are cut to 4 * 512 =
    // 2048, one whole sector.
    EXPECT_EQ(b.b_bcount, 2048);
    EXPECT_EQ(b.b_cylinder, ((396 + 16) / 4) / 10);
    // The cylinder is found by dividing by this field, so a label with zero there is refused with
    // EINVAL before the division.
    label.d_sectors_per_cylinder = 0;
    EXPECT_EQ(bounds_check_with_label(&dk, &b, 0), -1);
    EXPECT_EQ(b.b_error, EINVAL);
}

// --- raw partition --------------------------------------------------------------

TEST_F(LabelTest, ConvertdisklabelMakesARawPartition) {
    struct row {
        const char* what;
        uint16_t count;
        // The entries to put at 'c' and 'd'. Their offset, size and type are used; the index is
        // not.
        part_spec c, d;
        // The disk size the drive reports. It becomes the size of an inserted raw partition.
        uint32_t secperunit;
        bool readable;
        const char* msg;
        uint16_t count_after;
        uint32_t c_size_after;
    };
    const char* bad = "no raw partition and disk reports bad geometry";
    // A raw partition has offset 0, type unused and some size. If 'c' is one, nothing changes; if
    // 'd' is one, 'c' takes its size of 900 and the geometry does not matter. Otherwise one is
    // inserted at 'c', which needs a believable disk size and a free entry.
    for (const row& r : {
             row{"few partitions", 2, {2, 0, 0, 0}, {3, 0, 0, 0}, 4000, true, nullptr, 3, 4000},
             row{"few partitions, no geometry", 2, {2, 0, 0, 0}, {3, 0, 0, 0}, 0, true, bad, 2, 0},
             row{"c is fine", 3, {2, 0, 500, 0}, {3, 0, 0, 0}, 4000, true, nullptr, 3, 500},
             row{"three, inserted", 3, {2, 10, 500, 7}, {3, 0, 0, 0}, 4000, true, nullptr, 4, 4000},
             row{"three, last sector unreadable", 3, {2, 10, 500, 7}, {3, 0, 0, 0}, 4000, false, bad, 3, 500},
             row{"d is raw", 5, {2, 10, 500, 7}, {3, 0, 900, 0}, 0, false, nullptr, 5, 900},
             row{"more, inserted", 5, {2, 10, 500, 7}, {3, 20, 900, 0}, 4000, true, nullptr, 6, 4000},
             row{"full", 16, {2, 10, 500, 7}, {3, 20, 900, 0}, 4000, true,
                 "no raw partition and partition table is full", 16, 500},
         }) {
        struct disklabel l = make_label(kSectors, {}, r.count);
        l.d_partitions[0] = {111, 1, 0, FS_BSDFFS, 0, 0};
        l.d_partitions[2] = {r.c.size, r.c.offset, 0, r.c.fstype, 0, 0};
        l.d_partitions[3] = {r.d.size, r.d.offset, 0, r.d.fstype, 0, 0};
        l.d_partitions[4] = {44, 4, 0, FS_SWAP, 0, 0};
        const struct disklabel before = l;
        // The last sector, 3999 for a size of 4000, is the one whose reading decides whether the
        // reported size is believed. Making it fail stands for a drive that reports too much.
        disk.failing = r.readable ? std::set<int64_t>{} : std::set<int64_t>{r.secperunit - 1};
        // The caller lends the buffer for that trial read and releases it afterwards, whatever the
        // outcome.
        struct buf* bp = geteblk(512);
        const char* msg = convertdisklabel(&l, strat, bp, r.secperunit);
        brelse(bp, 0);
        if (r.msg == nullptr) EXPECT_EQ(msg, nullptr) << r.what;
        else EXPECT_STREQ(msg, r.msg) << r.what;
        EXPECT_EQ(l.d_partition_count, r.count_after) << r.what;
        EXPECT_EQ(l.d_partitions[2].p_size, r.c_size_after) << r.what;
        // 'a' comes before the raw partition's place, so neither inserting nor refusing may touch
        // it.
        EXPECT_EQ(l.d_partitions[0].p_size, 111u) << r.what;
        if (r.count_after == r.count + 1) {
            // The old 'c' moved up to 'd' and everything after it with it.
            EXPECT_EQ(memcmp(&l.d_partitions[3], &before.d_partitions[2], 16), 0) << r.what;
            // 16 bytes is one partition entry. With five partitions 'e' was in the table and must
            // now be at 'f'; with three it lay beyond the count.
            if (r.count >= 5) {
                EXPECT_EQ(memcmp(&l.d_partitions[5], &before.d_partitions[4], 16), 0) << r.what;
            }
            EXPECT_EQ(l.d_partitions[2].p_offset, 0u) << r.what;
        }
    }
}

TEST_F(LabelTest, DiskReadSectorsNeverOverrunsTheBuffer) {
    struct disklabel l = make_label(kSectors, {});
    struct buf* bp = geteblk(512);
    // Two sectors need 1024 bytes and the buffer holds 512. The empty log shows the request is
    // refused before any transfer, so nothing is written past the buffer.
    EXPECT_EQ(disk_read_sectors(strat, &l, bp, 10, 2), EINVAL);
    EXPECT_TRUE(disk.log.empty());
    sector(10)[0] = 0x77;
    EXPECT_EQ(disk_read_sectors(strat, &l, bp, 10, 1), 0);
    EXPECT_EQ(static_cast<uint8_t*>(bp->b_data)[0], 0x77);
    EXPECT_EQ(disk.log.back().cylinder, 10 / 128);
    brelse(bp, 0);
}

// --- tables ----------------------------------------------------------------------

TEST(LabelTables, TypeNamesAndMbrTranslation) {
    struct name_row {
        int type;
        const char* name;
    };
    // Type 29 has a name and 30 does not. Values outside the table, negative ones included, give
    // an empty string, so the result can be printed without a check for null.
    for (const name_row& r : {name_row{0, "unused"}, name_row{1, "swap"}, name_row{7, "ffs"}, name_row{8, "msdos"},
                              name_row{12, "cd9660"}, name_row{16, "filecore"}, name_row{19, "raidframe"},
                              name_row{29, "minixfs3"}, name_row{30, ""}, name_row{-1, ""}, name_row{255, ""}})
        EXPECT_STREQ(getfstypename(r.type), r.name) << r.type;
    struct xlat_row {
        int mbr;
        const char* name;
    };
    // MBR types without a counterpart come out as "other". That includes 0x00 and 0xEE, so the
    // label reader has to drop such entries by itself and cannot leave it to this translation.
    for (const xlat_row& r : {xlat_row{0xA5, "ffs"}, xlat_row{0xA6, "ffs"}, xlat_row{0xA9, "ffs"},
                              xlat_row{0xA8, "appleufs"}, xlat_row{0x01, "msdos"}, xlat_row{0x04, "msdos"},
                              xlat_row{0x06, "msdos"}, xlat_row{0x0B, "msdos"}, xlat_row{0x0C, "msdos"},
                              xlat_row{0x0E, "msdos"}, xlat_row{0x83, "ext2fs"}, xlat_row{0x82, "swap"},
                              xlat_row{0x07, "ntfs"}, xlat_row{0x81, "minixfs3"}, xlat_row{0x05, "other"},
                              xlat_row{0xEE, "other"}, xlat_row{0x00, "other"}})
        EXPECT_STREQ(getfstypename(xlat_mbr_fstype(r.mbr)), r.name) << r.mbr;
}

TEST(LabelTables, DiskDeviceNumbers) {
    struct row {
        uint32_t major, unit, part;
        dev_t dev;
    };
    // Unit 1, partition 2 has minor 1 * 8 + 2 = 10, hence 0x100a. Minor bits from 8 up go to bit
    // 20 and higher: unit 32, partition 5 is minor 261, or 0x105, hence 0x101005. A partition from
    // 8 on sets bit 31 and stores the rest, so unit 2, partition 9 is 0x80001011. The last row
    // fills all the minor bits.
    for (const row& r : {row{16, 0, 0, 0x1000}, row{16, 1, 2, 0x100a}, row{168, 3, 7, 0xa81f},
                         row{16, 32, 5, 0x101005}, row{16, 2, 9, 0x80001011}, row{16, 65535, 15, 0xfff010ff}}) {
        EXPECT_EQ(MAKEDISKDEV(r.major, r.unit, r.part), r.dev) << r.unit << " " << r.part;
        EXPECT_EQ(DISKUNIT(r.dev), r.unit) << r.dev;
        EXPECT_EQ(DISKPART(r.dev), r.part) << r.dev;
        EXPECT_EQ(DKLABELDEV(r.dev), MAKEDISKDEV(r.major, r.unit, RAW_PART)) << r.dev;
    }
}

TEST(LabelTables, ChecksumCoversTheSignificantPartOnly) {
    struct disklabel l = make_label(100, {{0, 1, 50, FS_BSDFFS}}, 3);
    EXPECT_EQ(dkcksum(&l), 0);
    // The count is 3, so index 3 is outside the sum and the label still checks to 0. Summing four
    // entries takes the 99 in and the result changes.
    l.d_partitions[3].p_size = 99;  // beyond the count
    l.d_trailing = 0xDEAD;
    EXPECT_EQ(dkcksum(&l), 0);
    EXPECT_NE(dkcksum_sized(&l, 4), 0);
    // A count read from a damaged label can be larger than the table; the sum stops at
    // MAXPARTITIONS.
    EXPECT_EQ(dkcksum_sized(&l, 100), dkcksum_sized(&l, MAXPARTITIONS));  // never past the label
}

}  // namespace

// --- images of the generator and of the partitioning tools ----------------------

namespace {

// The tool's path, or "" when it is not installed.
std::string tool(const char* name) {
    // The directories are tried in this order and the first executable match wins, whatever the
    // caller's PATH says.
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string p = std::string(dir) + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// Runs a shell command; its standard output in *out; the exit status.
int run(const std::string& cmd, std::string* out = nullptr) {
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // The pipe has been read to its end by now; closing it earlier could stop a command that is
    // still writing and change its status.
    const int status = pclose(f);
    if (out != nullptr) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string scratch(const char* name) {
    // The process id keeps test programs that run side by side from using the same file.
    return ::testing::TempDir() + "disklabel_" + std::to_string(getpid()) + "_" + name + ".img";
}

// Takes over the file as the whole disk, so the disk gets the file's size. A file that cannot be
// opened leaves an empty disk, where every transfer fails with EIO. Failing blocks and log stay.
void load(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    disk.bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void save(const std::string& path) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(disk.bytes.data()), static_cast<std::streamsize>(disk.bytes.size()));
}

// Only builds the command line; the caller passes it to run and can add a redirection.
std::string mkdiskimage(const std::string& path, const std::string& args) {
    return std::string(PYTHON3) + " " + SORVIK_SOURCE_DIR "/tools/mkdiskimage.py " + path + " " + args;
}

// "start=..., size=..., type=..." of each entry sfdisk -d lists, by slot.
struct listed {
    unsigned slot, start, size;
    std::string type;
    // Member-wise comparison, so that whole lists can be checked with one EXPECT_EQ.
    bool operator==(const listed&) const = default;
};
std::vector<listed> sfdisk_dump(const std::string& path) {
    std::string out;
    EXPECT_EQ(run(tool("sfdisk") + " -d " + path + " 2>/dev/null", &out), 0) << out;
    std::vector<listed> v;
    size_t pos = 0;
    while (pos < out.size()) {
        const size_t eol = out.find('\n', pos);
        const std::string line = out.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        // Moves past the line before anything can skip it, so the loop ends even on a last line
        // without a newline.
        pos = eol == std::string::npos ? out.size() : eol + 1;
        const size_t colon = line.find(" : start=");
        // Header lines do not begin with the image's path, so they are passed over.
        if (line.compare(0, path.size(), path) != 0 || colon == std::string::npos) continue;
        listed l{};
        char type[16] = {};
        // The slot number follows the path directly: for "x.img3" atoi starts at the 3. This works
        // because scratch names end in ".img" and not in a digit.
        l.slot = static_cast<unsigned>(atoi(line.c_str() + path.size()));
        // The type ends at a comma or a space and is held to 15 characters, which leaves room for
        // the final zero in type. A line without all three fields is not listed.
        if (sscanf(line.c_str() + colon, " : start= %u, size= %u, type=%15[^, ]", &l.start, &l.size, type) == 3) {
            l.type = type;
            v.push_back(l);
        }
    }
    return v;
}

// (start, sectors) of every partition partx lists.
std::vector<std::pair<unsigned, unsigned>> partx_show(const std::string& path) {
    std::string out;
    EXPECT_EQ(run(tool("partx") + " --show -g -o START,SECTORS " + path + " 2>/dev/null", &out), 0) << out;
    std::vector<std::pair<unsigned, unsigned>> v;
    const char* p = out.c_str();
    unsigned start, sectors;
    int used;
    // %n stores how many characters this pair took, and p moves on by that much. At the end of the
    // text sscanf no longer returns 2 and the loop stops.
    while (sscanf(p, " %u %u%n", &start, &sectors, &used) == 2) {
        v.push_back({start, sectors});
        p += used;
    }
    return v;
}

// The line fdisk lists for a slice with that start, end and size, or "".
std::string fdisk_slice(const std::string& out, char slice, unsigned start, unsigned end, unsigned sectors) {
    size_t pos = 0;
    // The newline in the pattern makes the slice letter the first character of its line, so the
    // same letter inside other text does not match.
    while ((pos = out.find(std::string("\n") + slice + " ", pos)) != std::string::npos) {
        // Steps over the newline to the start of the line. It also lets the next search go on from
        // there and not find the same match for ever.
        pos++;
        const std::string line = out.substr(pos, out.find('\n', pos) - pos);
        char c;
        unsigned s, e, n;
        if (sscanf(line.c_str(), "%c %u %u %u", &c, &s, &e, &n) == 4 && s == start && e == end && n == sectors)
            return line;
    }
    return "";
}

// Skips the test if a named tool is missing. GTEST_SKIP returns from the function it stands in, so
// the macro belongs directly in a test body, ahead of any work that needs the tools.
#define NEED_TOOLS(...)                                                          \
    for (const char* t : {__VA_ARGS__})                                          \
        if (tool(t).empty()) GTEST_SKIP() << t << " is not installed (tools/setup.sh installs it)";

class PeerTest : public LabelTest {
protected:
    // Runs after a failed assertion too, so no image is left behind. Unlinking a file that was
    // never made does no harm.
    void TearDown() override {
        for (const std::string& f : files) unlink(f.c_str());
    }
    std::string file(const char* name) {
        // The name is noted before the file exists, so a command that fails halfway through is
        // cleaned up after as well.
        files.push_back(scratch(name));
        return files.back();
    }
    // A zeroed image the size of the fixture's disk, partitioned by sfdisk.
    std::string sfdisk_image(const char* name, const char* script) {
        const std::string path = file(name);
        disk.bytes.assign(kSectors * 512, 0);
        // sfdisk works on a file, so the blank disk is written out first and the partitioned image
        // is loaded back into disk afterwards. The script is used as a printf format: its \n
        // become newlines and a percent sign would be taken as a conversion.
        save(path);
        std::string out;
        EXPECT_EQ(run(std::string("printf '") + script + "' | " + tool("sfdisk") +
                          " -q --no-reread --no-tell-kernel " + path + " 2>&1",
                      &out),
                  0)
            << out;
        load(path);
        return path;
    }
    std::vector<std::string> files;
};

TEST_F(PeerTest, AnMbrMadeBySfdiskIsReadAsTheMadeUpLabel) {
    NEED_TOOLS("sfdisk");
    sfdisk_image("mbr", "label: dos\\nstart=2048, size=2048, type=c\\nstart=4096, size=3000, type=a9\\n"
                        "start=7096, size=1000, type=82\\n");
    EXPECT_EQ(read(&ml), nullptr);
    EXPECT_EQ(lp.d_partition_count, 8);
    EXPECT_EQ(pack(lp), "fictitious-MBR");
    struct row {
        int index;
        uint32_t offset, size;
        const char* type;
    };
    // The three entries fill 'e' to 'g' in order and the empty fourth slot gives 'h' as unused.
    // The a9 region starts at 4096, so its label is looked for at 4097.
    for (const row& r : {row{4, 2048, 2048, "msdos"}, row{5, 4096, 3000, "ffs"}, row{6, 7096, 1000, "swap"},
                         row{7, 0, 0, "unused"}}) {
        EXPECT_EQ(lp.d_partitions[r.index].p_offset, r.offset) << r.index;
        EXPECT_EQ(lp.d_partitions[r.index].p_size, r.size) << r.index;
        EXPECT_STREQ(getfstypename(lp.d_partitions[r.index].p_fs_type), r.type) << r.index;
    }
    EXPECT_TRUE(read_at(4097));
}

TEST_F(PeerTest, AGptDiskMadeBySfdiskContributesNoPartition) {
    NEED_TOOLS("sfdisk");
    sfdisk_image("gpt", "label: gpt\\nstart=2048, size=2048\\n");
    EXPECT_EQ(sector(0)[MBR_PART_OFFSET + 4], MBR_PTYPE_PMBR);
    EXPECT_EQ(read(&ml), nullptr);
    // The protective entry is the single one in the MBR and it is dropped, so the defaults with 3
    // partitions remain. The machine label still keeps the entry as read.
    EXPECT_EQ(lp.d_partition_count, 3);
    EXPECT_EQ(lp.d_partitions[4].p_size, 0u);
    EXPECT_EQ(ml.mbrparts[0].mbrp_type, MBR_PTYPE_PMBR);
}

// The label the kernel writes over the generator's, on a disk without an MBR.
TEST_F(PeerTest, AWrittenLabelIsListedBySfdiskPartxAndFdisk) {
    NEED_TOOLS("sfdisk", "partx", "fdisk");
    const std::string path = file("bare");
    ASSERT_EQ(run(mkdiskimage(path, "--sectors 8192 --geometry 32:4 --label --part a:64:100:ffs")), 0);
    load(path);
    // Fills lp with the generator's label. That label also has to be on the disk, because
    // writedisklabel replaces an existing one.
    ASSERT_EQ(read(&ml), nullptr);
    ASSERT_EQ(lp.d_partitions[0].p_size, 100u);  // the generator's label

    struct disklabel nl = make_label(kSectors, {{0, 64, 4000, FS_BSDFFS}, {1, 4064, 2000, FS_SWAP},
                                                {4, 6064, 1000, FS_MSDOS}}, 5);
    nl.d_partitions[0].p_frag_size = 2048;
    nl.d_partitions[0].p_frags_per_block = 8;
    nl.d_partitions[0].p_cyls_per_group = 16;
    nl.d_checksum = 0;
    nl.d_checksum = dkcksum(&nl);
    ASSERT_EQ(setdisklabel(&lp, &nl, 0, &ml), 0);
    ASSERT_EQ(writedisklabel(kDev, strat, &lp, &ml), 0);
    save(path);

    // The slot is the partition's index plus one, so the raw partition 'c' is slot 3 and 'e' is
    // slot 5; the empty 'd' is left out. The types are the label's own numbers: 7 for ffs, 1 for
    // swap, 0 for unused and 8 for msdos.
    const std::vector<listed> want = {{1, 64, 4000, "7"}, {2, 4064, 2000, "1"}, {3, 0, 8192, "0"},
                                      {5, 6064, 1000, "8"}};
    EXPECT_EQ(sfdisk_dump(path), want);
    // The unused raw partition, which sfdisk lists, does not appear in partx's list.
    const std::vector<std::pair<unsigned, unsigned>> px = {{64, 4000}, {4064, 2000}, {6064, 1000}};
    EXPECT_EQ(partx_show(path), px);

    std::string out;
    ASSERT_EQ(run("LC_ALL=C " + tool("fdisk") + " -l " + path + " 2>/dev/null", &out), 0);
    // 8192 sectors divided by 4 * 32 per cylinder make 64 cylinders.
    EXPECT_NE(out.find("Geometry: 4 heads, 32 sectors/track, 64 cylinders"), std::string::npos) << out;
    // Slice, start, end, sectors ... fragment size, block size, cylinders per group.
    struct row {
        char slice;
        unsigned start, end, sectors;
        const char* tail;
    };
    // The end is the last sector itself: 64 + 4000 - 1 = 4063. The block size in the tail is 2048
    // * 8 = 16384.
    for (const row& r : {row{'a', 64, 4063, 4000, "2048 16384 16"}, row{'b', 4064, 6063, 2000, nullptr},
                         row{'e', 6064, 7063, 1000, nullptr}}) {
        const std::string line = fdisk_slice(out, r.slice, r.start, r.end, r.sectors);
        EXPECT_FALSE(line.empty()) << r.slice << "\n" << out;
        if (r.tail != nullptr && !line.empty()) {
            std::string squeezed;  // the last columns, single-spaced
            // Column widths vary, so runs of spaces are reduced to one, and leading ones dropped,
            // before the tail is looked for.
            for (char ch : line.substr(line.size() - std::min<size_t>(line.size(), 20)))
                if (ch != ' ' || (!squeezed.empty() && squeezed.back() != ' ')) squeezed += ch;
            EXPECT_NE(squeezed.find(r.tail), std::string::npos) << line;
        }
    }
}

// A label fdisk's nested-label editor makes in the system's MBR region is
// read by the kernel; the one the kernel writes over it is what fdisk
// lists next.
TEST_F(PeerTest, AnFdiskNestedLabelIsReadAndItsRewriteListedByFdisk) {
    NEED_TOOLS("sfdisk", "fdisk");
    const std::string path = sfdisk_image("nested", "label: dos\\nstart=2048, size=2048, type=c\\n"
                                                    "start=4096, size=4096, type=a9\\n");
    std::string out;
    // The keys open the nested-label editor, agree to make a label, add partition 'a' at the
    // default start with +1000, and write.
    ASSERT_EQ(run("printf 'b\\ny\\nn\\na\\n\\n+1000\\nw\\n' | LC_ALL=C " + tool("fdisk") + " -H 16 -S 63 " +
                      path + " 2>&1",
                  &out),
              0)
        << out;
    load(path);
    ASSERT_EQ(read(&ml), nullptr);
    EXPECT_TRUE(read_at(4097));
    EXPECT_EQ(lp.d_partitions[0].p_offset, 4096u);
    // +1000 names the last sector, 4096 + 1000 = 5096, and that sector belongs to the partition,
    // hence 1001 sectors.
    EXPECT_EQ(lp.d_partitions[0].p_size, 1001u);
    EXPECT_NE(pack(lp), "fictitious-MBR");  // the editor's label, not one made up from the MBR

    struct disklabel nl = lp;
    // The fields are size, offset, fragment size, type, fragments per block and cylinders per
    // group, so this is 2000 sectors from 4096 on.
    nl.d_partitions[0] = {2000, 4096, 2048, FS_BSDFFS, 8, 16};
    nl.d_partitions[1] = {2000, 6096, 0, FS_SWAP, 0, 0};
    nl.d_checksum = 0;
    nl.d_checksum = dkcksum(&nl);
    ASSERT_EQ(setdisklabel(&lp, &nl, 0, &ml), 0);
    ASSERT_EQ(writedisklabel(kDev, strat, &lp, &ml), 0);
    save(path);

    // These keys print the nested label and quit without writing, so the listing shows what the
    // kernel wrote. 'a' ends at 4096 + 2000 - 1 = 6095 and 'b' at 8095.
    ASSERT_EQ(run("printf 'b\\np\\nq\\n' | LC_ALL=C " + tool("fdisk") + " " + path + " 2>&1", &out), 0) << out;
    EXPECT_FALSE(fdisk_slice(out, 'a', 4096, 6095, 2000).empty()) << out;
    EXPECT_FALSE(fdisk_slice(out, 'b', 6096, 8095, 2000).empty()) << out;
}

// The label the kernel writes in the system's MBR region of an sfdisk disk.
TEST_F(PeerTest, AWrittenLabelInTheMbrRegionIsListedNestedAndTheMbrStays) {
    NEED_TOOLS("sfdisk", "partx");
    const std::string path = sfdisk_image("region", "label: dos\\nstart=2048, size=2048, type=c\\n"
                                                    "start=4096, size=4000, type=a9\\n");
    // A label for writedisklabel to find: sfdisk made just the MBR, and without a label in the
    // region the write would end with ESRCH.
    put_label(4097, 0, make_label(kSectors, {}));
    struct disklabel cur = {};
    struct disklabel nl = make_label(kSectors, {{0, 4096, 2000, FS_BSDFFS}, {1, 6096, 2000, FS_SWAP},
                                                {3, 4096, 4000, FS_UNUSED}}, 8);
    ASSERT_EQ(setdisklabel(&cur, &nl, 0, &ml), 0);
    ASSERT_EQ(writedisklabel(kDev, strat, &cur, &ml), 0);
    EXPECT_EQ(disk.log.back().blkno, 4097);
    save(path);

    // The MBR lists the same two entries as before, since the label was written into the region at
    // 4097 and sector 0 was left alone.
    const std::vector<listed> want = {{1, 2048, 2048, "c"}, {2, 4096, 4000, "a9"}};
    EXPECT_EQ(sfdisk_dump(path), want);
    const std::vector<std::pair<unsigned, unsigned>> px = partx_show(path);
    // The nested partitions appear beside the MBR entries. Their order and further entries are
    // left open, so each pair is looked up by itself.
    for (const auto& p : {std::pair<unsigned, unsigned>{2048, 2048}, {4096, 4000}, {4096, 2000}, {6096, 2000}})
        EXPECT_NE(std::find(px.begin(), px.end(), p), px.end()) << p.first << "+" << p.second;
}

TEST_F(PeerTest, SfdiskListsTheGeneratorsMbr) {
    NEED_TOOLS("sfdisk");
    const std::string path = file("genmbr");
    ASSERT_EQ(run(mkdiskimage(path, "--sectors 8192 --mbr 0x0c:63:2000 --mbr 0xa9:2063:6000 --mbr 0x82:8063:100")), 0);
    const std::vector<listed> want = {{1, 63, 2000, "c"}, {2, 2063, 6000, "a9"}, {3, 8063, 100, "82"}};
    EXPECT_EQ(sfdisk_dump(path), want);
}

// Images of the generator the board tests of the disk stack use.
TEST_F(PeerTest, GeneratorImagesAreReadAsTheyWereMeant) {
    struct row {
        const char* what;
        const char* args;
        const char* pack;
        int index;  // a partition to look at
        uint32_t offset, size;
        const char* type;
    };
    // In the plain filecore row the region starts at cylinder 4, so at 4 * 4 * 32 = 512, where 'a'
    // begins. In the raw row nothing is found and the default size 0x1FFFFFFF shows up. An empty
    // pack name means the label came from the generator or is the default, not one made up from
    // the MBR.
    for (const row& r : {
             row{"raw", "--sectors 8192", "", 0, 0, 0x1FFFFFFF, "ffs"},
             row{"mbr only", "--sectors 8192 --mbr 0x0c:63:2000 --mbr 0xa9:2063:6000", "fictitious-MBR", 5, 2063,
                 6000, "ffs"},
             row{"mbr and label", "--sectors 8192 --mbr 0x0c:63:2000 --mbr 0xa9:2063:6000 --label --part a:2063:3000:ffs",
                 "", 0, 2063, 3000, "ffs"},
             row{"label at 64", "--sectors 8192 --label --label-offset 64 --part b:100:200:swap", "", 1, 100, 200, "swap"},
             row{"filecore", "--sectors 8192 --filecore B:4 --geometry 32:4 --label --part a:512:1000:ffs", "", 0, 512,
                 1000, "ffs"},
             row{"named filecore", "--sectors 8192 --filecore named:1 --geometry 32:4 --named RiscOS:200:100 "
                                   "--named Sorvik:1000:4000 --label --part a:1000:4000:ffs",
                 "", 0, 1000, 4000, "ffs"},
         }) {
        const std::string path = file("gen");
        ASSERT_EQ(run(mkdiskimage(path, r.args)), 0) << r.what;
        load(path);
        ASSERT_EQ(disk.bytes.size(), 8192u * 512) << r.what;
        const bool filecore = strstr(r.args, "--filecore") != nullptr;
        if (!filecore) {
            bool zero = true;
            // Without a filecore option the block's place must be zero, or other data there could
            // be taken for a boot block and send the search elsewhere.
            for (int i = FILECORE_BOOT_OFFSET; i < FILECORE_BOOT_OFFSET + 512; i++) zero = zero && disk.bytes[i] == 0;
            EXPECT_TRUE(zero) << r.what;
        }
        EXPECT_EQ(read(&ml), nullptr) << r.what;
        EXPECT_EQ(pack(lp), r.pack) << r.what;
        EXPECT_EQ(lp.d_partitions[r.index].p_offset, r.offset) << r.what;
        EXPECT_EQ(lp.d_partitions[r.index].p_size, r.size) << r.what;
        EXPECT_STREQ(getfstypename(lp.d_partitions[r.index].p_fs_type), r.type) << r.what;
    }
    // A bad-sector table on the last track.
    const std::string bad = file("badsect");
    ASSERT_EQ(run(mkdiskimage(bad, "--sectors 8192 --geometry 32:4 --label --part a:16:100:ffs --badsect 3:1:7 "
                                   "--badsect 60:2:9")),
              0);
    load(bad);
    EXPECT_EQ(read(&ml), nullptr);
    EXPECT_EQ(lp.d_flags & D_BADSECT, static_cast<uint32_t>(D_BADSECT));
    EXPECT_EQ(ml.bad.bt_flag, DKBAD_MAGIC);
    EXPECT_EQ(ml.bad.bt_bad[0].bt_cyl, 3);
    // The argument 3:1:7 is cylinder, track and sector; the track goes into the high byte and the
    // sector into the low one, hence 0x0107.
    EXPECT_EQ(ml.bad.bt_bad[0].bt_trksec, 0x0107);
    EXPECT_EQ(ml.bad.bt_bad[1].bt_cyl, 60);
    EXPECT_EQ(ml.bad.bt_bad[1].bt_trksec, 0x0209);
    // Two bad sectors were given, so the third entry still has the 0xFFFF that marks it as unused.
    EXPECT_EQ(ml.bad.bt_bad[2].bt_cyl, 0xFFFF);

    const std::string corrupt = file("corrupt");
    ASSERT_EQ(run(mkdiskimage(corrupt, "--sectors 8192 --label --corrupt-label --part a:16:100:ffs")), 0);
    load(corrupt);
    EXPECT_STREQ(read(&ml), "disk label corrupted");

    // The generator keeps the filecore block's place free.
    const std::string path = file("refused");
    // A label in sector 6 would collide with that block, so the generator must end with a nonzero
    // status.
    EXPECT_NE(run(mkdiskimage(path, "--sectors 8192 --label --label-sector 6 --part a:1:1:ffs") + " 2>/dev/null"), 0);
}

}  // namespace
