// The generic disk record on the host: its life cycle, the published
// geometry, the common ioctls, the bounds check against the medium, the
// failed-transfer line, and the size and partition questions asked of a
// disk vnode (over a vnode whose ioctl the test answers).

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "kern/tests/msgbuf_capture.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/specfs/specdev.h"

// The label layer's name table, when it is linked in.
const char* getfstypename(int fstype) __attribute__((weak));

namespace {

const struct dkdriver test_driver = {nullptr, nullptr};

// A disk record as a driver embeds it.
struct test_disk {
    struct disk dk{};
    explicit test_disk(const char* name) { disk_init(&dk, name, &test_driver); }
    // Undoes disk_init only. A test that attaches the disk must detach it first, and one that
    // publishes without attaching must release dk_info itself, or the fixture reports objects left
    // over.
    ~test_disk() { disk_destroy(&dk); }
};

// A device with its own property dictionary.
struct test_device {
    struct cfdriver cd{};
    struct device dv{};
    test_device() {
        cd.cd_name = "wd";
        dv.dv_cfdriver = &cd;
        dv.dv_properties = prop_dictionary_create();
        strlcpy(dv.dv_xname, "wd0", sizeof dv.dv_xname);
    }
    // Releasing the dictionary also gives back its reference to the disk-info stored in it.
    ~test_device() { prop_object_release(dv.dv_properties); }
};

// Disk device numbers: minor bits 0-7 and 20-31.
dev_t disk_dev(uint32_t maj, uint32_t unit, uint32_t part) {
    // The low three partition bits sit beside the unit and the fourth goes to minor bit 19. Unit 2
    // with partition 9 gives minor 0x80011, and with major 16 the device number 0x80001011.
    const uint32_t mn = unit * 8 + (part & 7) + ((part & 8) << 16);
    return (static_cast<dev_t>(maj) << 8) | (mn & 0xff) | (static_cast<dev_t>(mn & 0xfff00) << 12);
}

class DiskTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Mappings made by the disk-info request are removed here. Each call has to take an entry
        // off the list, or the loop would not end.
        while (!host::uvm_anon_mapped.empty())
            uvm_munmap_anon(nullptr, host::uvm_anon_mapped.back().addr, host::uvm_anon_mapped.back().size);
        // The test body's locals are gone by the time TearDown runs, so whatever their destructors
        // released is already counted.
        EXPECT_TRUE(fx.clean()) << "property objects left over";
    }
    prop_fixture fx;
};

}  // namespace

TEST_F(DiskTest, InitAttachAndDetachKeepTheRecordAndItsStatistics) {
    test_disk t("wd7");
    EXPECT_EQ(t.dk.dk_labelsector, 1);
    EXPECT_EQ(t.dk.dk_blkshift, 0);
    // 512-byte blocks are assumed until disk_blocksize says otherwise: 1 << 9 is 512.
    EXPECT_EQ(t.dk.dk_byteshift, 9);
    EXPECT_EQ(t.dk.dk_nwedges, 0u);
    EXPECT_EQ(t.dk.dk_wedges.lh_first, nullptr);
    EXPECT_STREQ(t.dk.dk_name, "wd7");
    EXPECT_EQ(t.dk.dk_driver, &test_driver);
    EXPECT_EQ(t.dk.dk_label, nullptr);  // nothing allocated yet

    disk_attach(&t.dk);
    // The labels come with disk_attach, not with disk_init, and must arrive filled with zeros.
    ASSERT_NE(t.dk.dk_label, nullptr);
    ASSERT_NE(t.dk.dk_cpulabel, nullptr);
    const struct disklabel zero_label = {};
    EXPECT_EQ(memcmp(t.dk.dk_label, &zero_label, sizeof zero_label), 0);
    const struct disk_machine_label zero_machine = {};
    EXPECT_EQ(memcmp(t.dk.dk_cpulabel, &zero_machine, sizeof zero_machine), 0);
    ASSERT_NE(t.dk.dk_stats, nullptr);
    EXPECT_STREQ(t.dk.dk_stats->io_name, "wd7");
    EXPECT_EQ(t.dk.dk_stats->io_type, IOSTAT_DISK);
    EXPECT_EQ(disk_find("wd7"), &t.dk);

    // A sector count alone is enough to publish something; the sector size is filled in.
    t.dk.dk_geom.sectors_per_unit = 100;
    disk_set_info(nullptr, &t.dk, nullptr);
    ASSERT_NE(t.dk.dk_info, nullptr);

    disk_busy(&t.dk);
    EXPECT_TRUE(disk_isbusy(&t.dk));
    // The last argument of 1 counts the bytes as read; 0 would count them as written.
    disk_unbusy(&t.dk, 4096, 1);
    EXPECT_FALSE(disk_isbusy(&t.dk));
    EXPECT_EQ(t.dk.dk_stats->io_bytes_read, 4096u);

    disk_detach(&t.dk);
    EXPECT_EQ(t.dk.dk_info, nullptr);  // its reference given back (the fixture checks the pools)
    EXPECT_EQ(disk_find("wd7"), nullptr);
}

// Statistics records of other kinds do not name disks.
TEST_F(DiskTest, DiskFindIgnoresTapesAndMounts) {
    // Only the address is used, as the owner given to both records.
    int owner = 0;
    struct iostat_entry* tape = iostat_alloc(IOSTAT_TAPE, &owner, "st0");
    struct iostat_entry* nfs = iostat_alloc(IOSTAT_NFS, &owner, "nfs0");
    EXPECT_EQ(disk_find("st0"), nullptr);
    EXPECT_EQ(disk_find("nfs0"), nullptr);
    iostat_free(nfs);
    iostat_free(tape);
}

TEST_F(DiskTest, BlockSizeSetsBothShifts) {
    const struct {
        int blocksize, blkshift, byteshift;
    } cases[] = {{512, 0, 9}, {1024, 1, 10}, {2048, 2, 11}, {4096, 3, 12}, {65536, 7, 16}};
    // The byte shift is the power of two of the block size, and the block shift is how far that
    // lies above 512: 2048 is 1 << 11, so the shifts are 11 and 2.
    for (const auto& c : cases) {
        test_disk t("vnd0");
        disk_blocksize(&t.dk, c.blocksize);
        EXPECT_EQ(t.dk.dk_blkshift, c.blkshift) << c.blocksize;
        EXPECT_EQ(t.dk.dk_byteshift, c.byteshift) << c.blocksize;
    }
}

namespace {
int lastclose_calls;
// Set for each case to the value the callback should return, so a test can see it passed on.
int lastclose_result;
struct device* lastclose_dev;
int record_lastclose(struct device* dv) {
    lastclose_calls++;
    lastclose_dev = dv;
    return lastclose_result;
}
}  // namespace

TEST_F(DiskTest, BeginDetachRefusesAnOpenDiskUnlessForced) {
    struct device self = {};
    const struct {
        uint32_t openmask;
        int flags;
        bool with_lastclose;
        int lastclose_returns;
        int result;
        int calls;
    } cases[] = {
        {0, 0, true, 5, 0, 0},                // nothing open: no last close
        {0, DETACH_FORCE, true, 5, 0, 0},
        {1u << 4, 0, true, 5, EBUSY, 0},      // 'e' open
        {1u << 4, DETACH_FORCE, true, 5, 5, 1},
        {1u << 4, DETACH_FORCE, true, 0, 0, 1},
        {1u << 2, DETACH_FORCE, false, 0, 0, 0},
    };
    // Only an open disk detached by force reaches the callback, and then the callback's result is
    // the answer. Without a callback the answer is 0. The 5 is set even where no call is expected,
    // so a stray call would also show in the result.
    for (const auto& c : cases) {
        test_disk t("wd0");
        t.dk.dk_openmask = c.openmask;
        lastclose_calls = 0;
        lastclose_dev = nullptr;
        lastclose_result = c.lastclose_returns;
        // The callback gets the device passed in here, not one found through the disk, so any
        // device will do.
        EXPECT_EQ(disk_begindetach(&t.dk, c.with_lastclose ? record_lastclose : nullptr, &self, c.flags), c.result)
            << c.openmask << " " << c.flags;
        EXPECT_EQ(lastclose_calls, c.calls);
        if (c.calls != 0) { EXPECT_EQ(lastclose_dev, &self); }
    }
}

// ---- The "disk-info" dictionary.

namespace {

// The input geometry and what should come of it. Where published is false the want fields are not
// looked at.
struct geom_case {
    const char* what;
    uint64_t spu;
    uint32_t secsize, spt, tpc, cyl;
    // What is published; published false: nothing.
    bool published;
    uint64_t want_spu;
    uint32_t want_secsize;
    int64_t want_spt, want_tpc, want_cyl;  // -1: key absent
};

// A key's unsigned value, -1 when absent.
int64_t key_of(prop_dictionary_t g, const char* key) {
    prop_object_t o = prop_dictionary_get(g, key);
    // Absence is settled first, so -1 means only that. A key that is present but holds no readable
    // number fails the test instead.
    if (o == nullptr) return -1;
    uint64_t v = 0;
    EXPECT_TRUE(prop_dictionary_get_uint64(g, key, &v)) << key;
    return static_cast<int64_t>(v);
}

}  // namespace

TEST_F(DiskTest, SetInfoCompletesAndPublishesTheGeometry) {
    const geom_case cases[] = {
        {"all zero", 0, 0, 0, 0, 0, false, 0, 0, 0, 0, 0},
        {"chs only", 0, 0, 63, 16, 1000, true, 1008000, 512, 63, 16, 1000},
        {"no sector size", 2048, 0, 0, 0, 0, true, 2048, 512, -1, -1, -1},
        {"cylinders derived", 100000, 4096, 63, 16, 0, true, 100000, 4096, 63, 16, 99},
        {"spu without chs", 0, 512, 63, 0, 1000, false, 0, 0, 0, 0, 0},
        {"16-bit words", 1u << 20, 512, 0x10020, 0x10002, 512, true, 1u << 20, 512, 0x20, 2, 512},
    };
    // Missing values are worked out from the others. 63 * 16 * 1000 gives 1008000 sectors, and
    // 100000 / (63 * 16) gives 99 cylinders, rounded down. With no tracks per cylinder the sector
    // count cannot be derived, so nothing is published. Sectors and tracks are published as 16-bit
    // words, so 0x10020 becomes 0x20.
    for (const geom_case& c : cases) {
        test_disk t("wd0");
        // Something published before, which a failed publication keeps.
        t.dk.dk_geom.sectors_per_unit = 1;
        disk_set_info(nullptr, &t.dk, nullptr);
        prop_dictionary_t before = t.dk.dk_info;
        ASSERT_NE(before, nullptr);

        // Cleared in full, because the first publication filled in values such as the sector size,
        // which would otherwise be taken as this case's input.
        t.dk.dk_geom = {};
        t.dk.dk_geom.sectors_per_unit = c.spu;
        t.dk.dk_geom.sector_size = c.secsize;
        t.dk.dk_geom.sectors_per_track = c.spt;
        t.dk.dk_geom.tracks_per_cylinder = c.tpc;
        t.dk.dk_geom.cylinders_per_unit = c.cyl;
        disk_set_info(nullptr, &t.dk, nullptr);
        if (!c.published) {
            // The same pointer means that the earlier dictionary was neither replaced nor dropped.
            EXPECT_EQ(t.dk.dk_info, before) << c.what;
        } else {
            ASSERT_NE(t.dk.dk_info, before) << c.what;
            prop_dictionary_t g = nullptr;
            ASSERT_TRUE(prop_dictionary_get_dict(t.dk.dk_info, "geometry", &g)) << c.what;
            EXPECT_EQ(key_of(g, "sectors-per-unit"), static_cast<int64_t>(c.want_spu)) << c.what;
            EXPECT_EQ(key_of(g, "sector-size"), c.want_secsize) << c.what;
            EXPECT_EQ(key_of(g, "sectors-per-track"), c.want_spt) << c.what;
            EXPECT_EQ(key_of(g, "tracks-per-cylinder"), c.want_tpc) << c.what;
            EXPECT_EQ(key_of(g, "cylinders-per-unit"), c.want_cyl) << c.what;
            EXPECT_EQ(prop_dictionary_get(t.dk.dk_info, "type"), nullptr) << c.what;
            // The record keeps what it published.
            EXPECT_EQ(t.dk.dk_geom.sectors_per_unit, c.want_spu) << c.what;
            EXPECT_EQ(t.dk.dk_geom.sector_size, c.want_secsize) << c.what;
        }
        // These disks are never attached, so no detach gives the record's reference back.
        prop_object_release(t.dk.dk_info);
    }
}

TEST_F(DiskTest, SetInfoPutsTheDictionaryOnTheDeviceAndReplacesTheOldOne) {
    test_device d;
    test_disk t("wd0");
    t.dk.dk_geom.sectors_per_unit = 1000;
    disk_set_info(&d.dv, &t.dk, "ESDI");
    prop_dictionary_t first = t.dk.dk_info;
    EXPECT_EQ(prop_dictionary_get(d.dv.dv_properties, "disk-info"), first);
    const char* type = nullptr;
    ASSERT_TRUE(prop_dictionary_get_cstring_nocopy(first, "type", &type));
    EXPECT_STREQ(type, "ESDI");
    EXPECT_EQ(prop_test_refcnt(first), 2u);  // the record's and the device's

    // Publishing again must replace the dictionary in both places and release the old one from
    // both. A reference missed on either side would be left over in TearDown.
    t.dk.dk_geom.sectors_per_unit = 2000;
    disk_set_info(&d.dv, &t.dk, nullptr);
    EXPECT_NE(t.dk.dk_info, first);
    EXPECT_EQ(prop_dictionary_get(d.dv.dv_properties, "disk-info"), t.dk.dk_info);
    EXPECT_EQ(prop_test_refcnt(t.dk.dk_info), 2u);
    prop_object_release(t.dk.dk_info);  // the first one went with the device's and the record's
}

// ---- Common ioctls.

TEST_F(DiskTest, IoctlAnswersTheCommonRequestsOnly) {
    test_disk t("wd0");
    t.dk.dk_geom.sectors_per_unit = 3000000000ull;  // beyond 32 bits of bytes
    t.dk.dk_geom.sector_size = 2048;

    int64_t media = 0;
    // 3000000000 * 2048 is 6144000000000, so the product must be formed in 64 bits.
    EXPECT_EQ(disk_ioctl(&t.dk, DIOCGMEDIASIZE, &media, 0, nullptr), 0);
    EXPECT_EQ(media, 3000000000ll * 2048);
    u_int secsize = 0;
    EXPECT_EQ(disk_ioctl(&t.dk, DIOCGSECTORSIZE, &secsize, 0, nullptr), 0);
    EXPECT_EQ(secsize, 2048u);

    struct proplist_buf ref = {};
    // ENOTSUP says that the request is known but has nothing to return, which differs from the -4
    // for requests this layer does not handle.
    EXPECT_EQ(disk_ioctl(&t.dk, DIOCGDISKINFO, &ref, 0, nullptr), ENOTSUP);  // nothing published yet

    const unsigned long others[] = {DIOCGDINFO, DIOCCACHESYNC, DIOCGWEDGEINFO, DIOC_PARTINFO, DIOCGSTRATEGY, 0};
    // Label, cache, wedge and strategy requests are left to the caller, which can tell -4 from an
    // errno because it is negative.
    for (unsigned long cmd : others) {
        char arg[512] = {};
        EXPECT_EQ(disk_ioctl(&t.dk, cmd, arg, 0, nullptr), -4) << std::hex << cmd;
    }
}

TEST_F(DiskTest, IoctlCopiesTheDiskInfoOut) {
    test_disk t("wd0");
    t.dk.dk_geom.sectors_per_unit = 12345;
    disk_set_info(nullptr, &t.dk, nullptr);
    struct proplist_buf ref = {};
    ASSERT_EQ(disk_ioctl(&t.dk, DIOCGDISKINFO, &ref, 0, nullptr), 0);
    ASSERT_NE(ref.plb_addr, nullptr);
    // Takes the text up to its NUL and never reads past plb_len, so it does not matter whether the
    // length counts the NUL.
    const std::string text(static_cast<const char*>(ref.plb_addr), strnlen(static_cast<const char*>(ref.plb_addr), ref.plb_len));
    EXPECT_NE(text.find("<key>sectors-per-unit</key>"), std::string::npos) << text;
    EXPECT_NE(text.find("0x3039"), std::string::npos) << text;  // 12345
    // The copy handed out is separate from the dictionary: this drops the record's reference, and
    // TearDown unmaps the copy.
    prop_object_release(t.dk.dk_info);
}

// ---- The bounds check against the medium.

TEST(DiskBounds, RequestsAreCheckedAgainstTheMedium) {
    const struct {
        const char* what;
        int64_t blkno;
        int bcount;
        int secsize;
        uint64_t mediasize;
        int result;
        int want_bcount, want_resid, want_error;
    } cases[] = {
        {"inside", 0, 51200, 512, 100, 1, 51200, -1, 0},
        {"last sector exactly", 99, 512, 512, 100, 1, 512, -1, 0},
        {"1024 at the last sector", 99, 1024, 512, 100, 1, 512, -1, 0},
        {"part of a sector at the end", 99, 100, 512, 100, 1, 100, -1, 0},
        {"at the end", 100, 512, 512, 100, 0, 512, 512, 0},
        {"beyond the end", 101, 512, 512, 100, 0, 512, -1, EINVAL},
        {"negative block", -1, 512, 512, 100, 0, 512, -1, EINVAL},
        {"large sectors, cut", 49, 8192, 2048, 50, 1, 2048, -1, 0},
        {"large sectors, at the end", 50, 2048, 2048, 50, 0, 2048, 2048, 0},
        {"empty medium", 0, 512, 512, 0, 0, 512, 512, 0},
    };
    // Result 1 means go on, perhaps with b_bcount cut; 0 means the request is over. A start
    // exactly at the end is an end of file, with all bytes left over and no error, while one block
    // further is EINVAL. Block numbers count sectors of secsize: block 49 of 50 with 2048-byte
    // sectors leaves room for 2048 of the 8192 bytes.
    for (const auto& c : cases) {
        struct buf b{};
        b.b_blkno = c.blkno;
        b.b_bcount = c.bcount;
        // A count the function would not produce, so the table can tell an untouched b_resid from
        // one set to 0.
        b.b_resid = -1;  // untouched unless set
        EXPECT_EQ(bounds_check_with_mediasize(&b, c.secsize, c.mediasize), c.result) << c.what;
        EXPECT_EQ(b.b_bcount, c.want_bcount) << c.what;
        EXPECT_EQ(b.b_resid, c.want_resid) << c.what;
        EXPECT_EQ(b.b_error, c.want_error) << c.what;
    }
}

// ---- The failed-transfer line.

namespace {

// Everything logged into a message buffer of the test's own.
std::string logged(const ktest_log::own_msgbuf& mb) {
    const auto* mbp = reinterpret_cast<const struct msgbuf*>(mb.buf);
    std::string s;
    const int n = msgbuf_readable(mbp);
    // The buffer is a ring, so reading starts at msg_bufr and wraps at msg_bufs. The read position
    // is not moved: each call returns everything logged so far, and callers cut off what was there
    // before.
    for (int i = 0; i < n; i++) s += mbp->msg_bufc[(mbp->msg_bufr + i) % mbp->msg_bufs];
    return s;
}

struct disklabel chs_label() {
    struct disklabel lp = {};
    lp.d_sector_size = 512;
    lp.d_sectors_per_track = 63;
    lp.d_tracks_per_cylinder = 16;
    // 1008 sectors a cylinder, the divisor behind the cn, tn and sn values expected below.
    lp.d_sectors_per_cylinder = 63 * 16;
    // The three offsets differ, so a line worked out with the wrong partition shows a wrong
    // whole-disk block.
    lp.d_partitions[0].p_offset = 2048;
    lp.d_partitions[4].p_offset = 100000;
    lp.d_partitions[9].p_offset = 5;
    return lp;
}

}  // namespace

TEST(DiskErr, TheLineNamesTheDevicePartitionBlocksAndGeometry) {
    const struct disklabel lp = chs_label();
    struct disklabel flat = {};  // no geometry
    flat.d_sector_size = 512;
    const struct {
        uint32_t unit, part;
        unsigned flags;
        int64_t blkno;
        int bcount;
        int blkdone;
        const struct disklabel* lp;
        const char* want;
    } cases[] = {
        {1, 0, B_READ, 10, 512, -1, nullptr, "wd1a: hard error reading fsbn 10"},
        {0, 4, B_WRITE, 100, 4096, 3, nullptr, "wd0e: hard error writing fsbn 103 of 100-107"},
        {0, 4, B_WRITE, 100, 4096, -1, nullptr, "wd0e: hard error writing fsbn 100-107"},
        // The sector on the whole disk, with cylinder, track and sector.
        {0, 0, B_READ, 10, 512, -1, &lp, "wd0a: hard error reading fsbn 10 (wd0 bn 2058; cn 2 tn 0 sn 42)"},
        {0, 4, B_READ, 100, 4096, 3, &lp,
         "wd0e: hard error reading fsbn 103 of 100-107 (wd0 bn 100103; cn 99 tn 4 sn 59)"},
        // Several sectors and no progress: the label part is left out.
        {0, 4, B_READ, 100, 4096, -1, &lp, "wd0e: hard error reading fsbn 100-107"},
        // Partitions above 'h' come from the minor's high bits.
        {2, 9, B_READ, 7, 512, -1, &lp, "wd2j: hard error reading fsbn 7 (wd2 bn 12; cn 0 tn 0 sn 12)"},
        // A label without geometry: the sector alone, no division by zero.
        {0, 0, B_READ, 10, 512, -1, &flat, "wd0a: hard error reading fsbn 10 (wd0 bn 10)"},
    };
    ktest_log::own_msgbuf mb;
    // 4096 bytes are eight blocks, so 100 runs to 107, and three blocks done puts the fault at
    // 103. On the whole disk that is 100103: 99 cylinders of 1008 leave 311, four tracks of 63
    // leave 59. A blkdone of -1 means that the failing block is not known.
    for (const auto& c : cases) {
        struct buf b{};
        b.b_dev = disk_dev(16, c.unit, c.part);
        b.b_flags = c.flags;
        b.b_blkno = c.blkno;
        b.b_bcount = c.bcount;
        // The log grows from case to case, so only the text added after this point is compared.
        const size_t before = logged(mb).size();
        diskerr(&b, "wd", "hard error", -1, c.blkdone, c.lp);
        // An exact match, so the line must end without a newline; the caller can add to it.
        EXPECT_EQ(logged(mb).substr(before), c.want);
    }
}

TEST(DiskErr, ALogPriorityWritesTheSameText) {
    struct buf b{};
    b.b_dev = disk_dev(16, 0, 0);
    b.b_flags = B_READ;
    b.b_blkno = 10;
    b.b_bcount = 512;
    ktest_log::own_msgbuf mb;
    const size_t before = logged(mb).size();
    diskerr(&b, "wd", "soft error", LOG_WARNING, -1, nullptr);
    // LOG_WARNING appears as the <4> in front; a priority of -1, as in the test above, adds no
    // prefix.
    EXPECT_EQ(logged(mb).substr(before), "<4>wd0a: soft error reading fsbn 10");
}

// ---- Size and partition questions asked of a disk vnode.

namespace {

// What the fake device answers to the partition-info and wedge-info
// requests.
struct vnode_answers {
    int partinfo_error;
    struct disklabel label;
    // Points into label above, so a test that changes p_size through it changes the label too.
    struct partition* part;
    int wedgeinfo_error;
    struct dkwedge_record wedge;
    // Counts requests of every kind, which lets a test show that a second question was not asked.
    int calls;
};
vnode_answers answers;

// Stands in for the device's ioctl operation. The partition answer hands out pointers into
// answers, so that global must outlive the call, while the wedge record is copied into the
// caller's buffer.
int fake_ioctl(void* v) {
    auto* a = static_cast<struct vop_ioctl_args*>(v);
    answers.calls++;
    if (a->a_command == DIOC_PARTINFO) {
        if (answers.partinfo_error != 0) return answers.partinfo_error;
        auto* pi = static_cast<struct partinfo*>(a->a_data);
        pi->disklab = &answers.label;
        pi->part = answers.part;
        return 0;
    }
    if (a->a_command == DIOCGWEDGEINFO) {
        if (answers.wedgeinfo_error != 0) return answers.wedgeinfo_error;
        memcpy(a->a_data, &answers.wedge, sizeof answers.wedge);
        return 0;
    }
    // Any other request gets the same error as a device that does not know it.
    return ENOTTY;
}

// A block driver named "dsk" in the switches, so that a device number has
// a name.
int null_open(dev_t, int, int, struct lwp*) { return 0; }
// null_open serves for close as well, as both take the same arguments. The remaining entries are
// null: the tests need the switch only for its name, and requests go through the vnode operations.
const struct bdevsw dsk_bdevsw = {null_open, null_open, nullptr, nullptr, nullptr, nullptr, nullptr, DEVSW_DISK};
const struct cdevsw dsk_cdevsw = {null_open, null_open, nullptr, nullptr, nullptr, nullptr,
                                  nullptr,   nullptr,   nullptr, nullptr, nullptr, DEVSW_DISK};

class DiskVnodeTest : public DiskTest {
protected:
    void SetUp() override {
        // Static, because the switch stays attached for the life of the process and attaching the
        // name again would give EEXIST. Later tests reuse the major found the first time.
        static int bmajor = -1, cmajor = -1;
        if (bmajor < 0) {
            devsw_init();
            ASSERT_EQ(devsw_attach("dsk", &dsk_bdevsw, &bmajor, &dsk_cdevsw, &cmajor), 0);
        }
        bmajor_ = bmajor;
        // Global state, so it is reset for each test. The default is a device with a partition and
        // no wedge; tests change the errors from there.
        answers = {};
        answers.label.d_sector_size = 512;
        // Partition 4 is 'e': 4000 sectors starting at sector 63.
        answers.label.d_partitions[4] = {4000, 63, 2048, FS_BSDFFS, 8, 16};
        answers.part = &answers.label.d_partitions[4];
        answers.partinfo_error = 0;
        answers.wedgeinfo_error = ENOTTY;
        // Every operation except ioctl is null, so a call to any other one would crash instead of
        // passing unnoticed.
        for (auto& op : ops_) op = nullptr;
        ops_[VOP_IOCTL_OFFSET] = fake_ioctl;
        vn_.v_op = ops_;
        vn_.v_specnode = &sn_;
        // Unit 3 and partition 4, from which the name dsk3e is built.
        sn_.sp_rdev = disk_dev(static_cast<uint32_t>(bmajor_), 3, 4);
    }
    int bmajor_ = -1;
    int (*ops_[VNODE_OPS_COUNT])(void*);
    struct specnode sn_{};
    struct vnode vn_{};
};

}  // namespace

TEST_F(DiskVnodeTest, SizeComesFromThePartitionOrTheWedgeAndMustBeSane) {
    test_disk parent("wd5");
    // A wedge record names its parent disk, and the sector size is taken from that disk. It has to
    // be attached to be found; wd9 is not, hence the ENODEV.
    disk_attach(&parent.dk);
    // 512 << 2 is 2048, the sector size expected for the wedge.
    parent.dk.dk_blkshift = 2;  // 2048-byte sectors
    const struct {
        const char* what;
        int partinfo_error;
        uint32_t secsize, p_size;
        int wedgeinfo_error;
        const char* wedge_parent;
        uint64_t wedge_size;
        int result;
        uint64_t want_numsec;
        unsigned want_secsize;
    } cases[] = {
        {"partition", 0, 512, 4000, ENOTTY, "", 0, 0, 4000, 512},
        {"largest sector size", 0, 65536, 10, ENOTTY, "", 0, 0, 10, 65536},
        {"sector size 0", 0, 0, 4000, ENOTTY, "", 0, EINVAL, 0, 0},
        {"sector size 3", 0, 3, 4000, ENOTTY, "", 0, EINVAL, 0, 0},
        {"sector size 131072", 0, 131072, 4000, ENOTTY, "", 0, EINVAL, 0, 0},
        {"empty partition", 0, 512, 0, ENOTTY, "", 0, EINVAL, 0, 0},
        {"wedge", ENOTTY, 0, 0, 0, "wd5", 777, 0, 777, 2048},
        {"wedge of an unknown parent", ENOTTY, 0, 0, 0, "wd9", 777, ENODEV, 0, 0},
        {"empty wedge", ENOTTY, 0, 0, 0, "wd5", 0, EINVAL, 0, 0},
        {"neither", ENOTTY, 0, 0, ENXIO, "", 0, ENXIO, 0, 0},
    };
    // A sector size has to be a power of two no larger than 65536, and a size of zero sectors is
    // refused from either source. When both requests fail, the wedge's error is returned: ENXIO,
    // not ENOTTY.
    for (const auto& c : cases) {
        answers.partinfo_error = c.partinfo_error;
        answers.label.d_sector_size = c.secsize;
        answers.part->p_size = c.p_size;
        answers.wedgeinfo_error = c.wedgeinfo_error;
        strlcpy(answers.wedge.wr_parent, c.wedge_parent, sizeof answers.wedge.wr_parent);
        answers.wedge.wr_size = c.wedge_size;
        // Marker values that none of the cases expects, so a write on a failing path would be
        // seen.
        uint64_t numsec = 0xdead;
        unsigned secsize = 0xbeef;
        EXPECT_EQ(getdisksize(&vn_, &numsec, &secsize), c.result) << c.what;
        // Written on success only.
        EXPECT_EQ(numsec, c.result == 0 ? c.want_numsec : 0xdead) << c.what;
        EXPECT_EQ(secsize, c.result == 0 ? c.want_secsize : 0xbeef) << c.what;
    }
    // Detached before the destructor at the end of the test destroys the record.
    disk_detach(&parent.dk);
}

TEST_F(DiskVnodeTest, InfoOfAPartitionIsMadeUpFromItsDeviceNumber) {
    struct dkwedge_record dkw;
    // Filled with a pattern, so a field the function leaves alone does not pass for an empty
    // string or a zero.
    memset(&dkw, 0x55, sizeof dkw);
    ASSERT_EQ(getdiskinfo(&vn_, &dkw), 0);
    EXPECT_STREQ(dkw.wr_devname, "dsk3e");
    EXPECT_EQ(dkw.wr_wname[0], 0);
    EXPECT_STREQ(dkw.wr_parent, "dsk3e");
    EXPECT_EQ(dkw.wr_offset, 63);
    EXPECT_EQ(dkw.wr_size, 4000u);
    // The function is a weak symbol and its address is null when the label layer is not linked.
    // The type is then expected to be empty.
    const char* want_type = getfstypename != nullptr ? getfstypename(FS_BSDFFS) : "";
    EXPECT_STREQ(dkw.wr_ptype, want_type);

    // Partitions above 'h' come from the minor's high bits.
    sn_.sp_rdev = disk_dev(static_cast<uint32_t>(bmajor_), 12, 10);
    // Partition 10 is 'k'. Reading only the low three bits would give 2 and the name dsk12c.
    ASSERT_EQ(getdiskinfo(&vn_, &dkw), 0);
    EXPECT_STREQ(dkw.wr_devname, "dsk12k");
}

TEST_F(DiskVnodeTest, InfoOfAWedgeStandsAsItAnswers) {
    strlcpy(answers.wedge.wr_devname, "dk2", sizeof answers.wedge.wr_devname);
    strlcpy(answers.wedge.wr_parent, "wd0", sizeof answers.wedge.wr_parent);
    answers.wedge.wr_offset = 2048;
    answers.wedge.wr_size = 999;
    strlcpy(answers.wedge.wr_ptype, "swap", sizeof answers.wedge.wr_ptype);
    answers.wedgeinfo_error = 0;
    struct dkwedge_record dkw = {};
    ASSERT_EQ(getdiskinfo(&vn_, &dkw), 0);
    // The whole record is compared, so no field may be added or rewritten on the way.
    EXPECT_EQ(memcmp(&dkw, &answers.wedge, sizeof dkw), 0);
    // The wedge question comes first and its success ends the search; the partition is asked only
    // when it fails.
    EXPECT_EQ(answers.calls, 1);  // the partition was not asked
}

TEST_F(DiskVnodeTest, InfoFailsWithThePartitionRequestsError) {
    answers.partinfo_error = EIO;
    struct dkwedge_record dkw = {};
    // The wedge request has failed with ENOTTY before this, but the partition's EIO is what the
    // caller gets. In getdisksize it is the wedge's error that is returned.
    EXPECT_EQ(getdiskinfo(&vn_, &dkw), EIO);
}
