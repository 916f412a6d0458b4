// I/O statistics on the host: the records, busy-time accounting against a
// clock the test drives, and the three hw nodes read through __sysctl.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "kern/tests/ktest_thread.h"
#include "kern/tests/msgbuf_capture.h"
#include "kern/tests/time_test_support.h"
#include "sys/errno.h"
#include "sys/iostat.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

namespace {

// Follows I/O statistics records from allocation through busy accounting to what a caller reads
// back from sysctl. The fixture initialises the subsystems and keeps the records made through add,
// so that TearDown can free them and leave the global list empty for the next test. Tests that
// check times hold a driven clock, which lets them expect exact microseconds. The sysctl helper
// packs its arguments and enters sys___sysctl as curlwp, so the exported lists are checked through
// the system call's own entry point, including its in-out length and error results.
int sysctl(std::vector<int> name, void* oldv, size_t* oldlenp, const void* newv = nullptr, size_t newlen = 0) {
    const struct sys___sysctl_args a = {name.data(), static_cast<u_int>(name.size()), oldv, oldlenp, newv, newlen};
    register_t rv = 0;
    return sys___sysctl(curlwp, &a, &rv);
}

// Records the test made, freed at the end; the list starts empty.
class IostatTest : public ::testing::Test {
protected:
    void SetUp() override {
        kmem_init();
        sysctl_basenode_init();
        iostat_init();
        // The list is global: a leftover record would shift the expected order, name lists and
        // lengths of this test.
        ASSERT_EQ(iostat_count, 0) << "a record of an earlier test is left";
    }
    void TearDown() override {
        // Runs even when a test stopped at a failed ASSERT. Tests must not free a record from add
        // themselves, or it would be freed twice.
        for (struct iostat_entry* st : made_) iostat_free(st);
        EXPECT_EQ(iostat_count, 0);
    }
    struct iostat_entry* add(int type, const char* name) {
        // The fixture's own address serves as the parent, giving the tests a known pointer to
        // compare with io_parent.
        struct iostat_entry* st = iostat_alloc(type, this, name);
        made_.push_back(st);
        return st;
    }
    // The disks, a tape and a mount, in this order.
    void add_mixed() {
        add(IOSTAT_DISK, "wd0");
        add(IOSTAT_TAPE, "st0");
        add(IOSTAT_DISK, "wd1");
        add(IOSTAT_NFS, "nfs");
        add(IOSTAT_DISK, "vnd12");
    }
    std::string names(int node, size_t room, size_t* len, int* error) {
        // The buffer is one byte longer than the room offered, and all room bytes are returned,
        // NULs included, so that bytes the call left alone still show as '#'.
        std::vector<char> buf(room + 1, '#');
        *len = room;
        *error = sysctl({6, node}, buf.data(), len);
        return std::string(buf.data(), room);
    }

    // As a member it exists before SetUp runs and outlives TearDown, so the set-up and the frees
    // both happen inside its lifetime.
    ktest_some_thread thread_;
    std::vector<struct iostat_entry*> made_;
};

}  // namespace

TEST_F(IostatTest, RecordsKeepATruncatedNameAndTheirOrder) {
    time_test::driven_clock clock;
    clock.advance(1500000);
    // The clock moves only when the test advances it, so this reading must equal the attach time
    // stamped by the add that follows.
    struct timeval now;
    getmicrouptime(&now);
    struct iostat_entry* a = add(IOSTAT_DISK, "a-very-long-disk-name");
    struct iostat_entry* b = add(IOSTAT_TAPE, "st0");
    EXPECT_STREQ(a->io_name, "a-very-long-dis");  // 15 characters kept
    EXPECT_EQ(a->io_parent, this);
    EXPECT_EQ(b->io_type, IOSTAT_TAPE);
    EXPECT_EQ(a->io_attach_time.tv_sec, now.tv_sec);
    EXPECT_EQ(a->io_attach_time.tv_usec, now.tv_usec);
    EXPECT_EQ(iostat_count, 2);
    EXPECT_EQ(iostatlist.tqh_first, a);
    EXPECT_EQ(a->io_link.tqe_next, b);
    EXPECT_EQ(iostat_find("st0"), b);
    EXPECT_EQ(iostat_find("a-very-long-dis"), a);
    // The lookup compares with the stored, truncated name, so the full 21-character name does not
    // match.
    EXPECT_EQ(iostat_find("a-very-long-disk-name"), nullptr);
    EXPECT_EQ(iostat_find("st1"), nullptr);
    iostat_seek(b);
    EXPECT_EQ(b->io_seeks, 1u);
}

// Busy time is the time during which at least one transfer was out,
// however the transfers overlap; idle time is not counted.
TEST_F(IostatTest, BusyTimeCountsOnlyTimeWithTransfersOut) {
    time_test::driven_clock clock;
    struct iostat_entry* st = add(IOSTAT_DISK, "wd0");
    // The wanted values are the total after each step. Time is added when a transfer ends, not
    // while it runs: two transfers overlap for 100 + 200 microseconds, the first end books 300,
    // and the second end 50 later books only the remaining 50. Later, 350 + 999700 carries into 1
    // second and 50 microseconds.
    const struct {
        char op;  // b busy, r/w unbusy with a count, a advance
        long arg;
        int64_t want_sec;
        int32_t want_usec;
    } steps[] = {
        {'b', 0, 0, 0},       {'a', 100, 0, 0},      {'b', 0, 0, 0},  // a second transfer: no new stamp
        {'a', 200, 0, 0},     {'r', 512, 0, 300},    {'a', 50, 0, 300},
        {'w', 0, 0, 350},     {'a', 1000000, 0, 350},  // idle
        {'b', 0, 0, 350},     {'a', 999700, 0, 350}, {'w', 4096, 1, 50},  // microseconds carry
        {'b', 0, 1, 50},      {'a', 999950, 1, 50},  {'r', -5, 2, 0},
    };
    for (const auto& s : steps) {
        switch (s.op) {
            case 'b': iostat_busy(st); break;
            case 'a': clock.advance(static_cast<uint32_t>(s.arg)); break;
            // The last argument gives the direction: 1 counts a read, 0 a write.
            case 'r': iostat_unbusy(st, s.arg, 1); break;
            case 'w': iostat_unbusy(st, s.arg, 0); break;
        }
        EXPECT_EQ(st->io_busy_time.tv_sec, s.want_sec) << s.op << s.arg;
        EXPECT_EQ(st->io_busy_time.tv_usec, s.want_usec) << s.op << s.arg;
    }
    EXPECT_FALSE(iostat_isbusy(st));
    // Zero and negative counts move no counters.
    EXPECT_EQ(st->io_reads, 1u);
    EXPECT_EQ(st->io_bytes_read, 512u);
    EXPECT_EQ(st->io_writes, 1u);
    EXPECT_EQ(st->io_bytes_written, 4096u);
}

TEST_F(IostatTest, UnbusyOfAnIdleRecordPanics) {
    struct iostat_entry* st = add(IOSTAT_DISK, "wd3");
    // Must exist before the failing call, so that the line logged ahead of the panic lands in this
    // buffer.
    ktest_log::own_msgbuf mb;
    EXPECT_THROW(
        {
            try {
                iostat_unbusy(st, 512, 1);
            } catch (const host::kernel_panic& e) {
                EXPECT_STREQ(e.what(), "panic: iostat_unbusy");
                // Thrown again so that the outer EXPECT_THROW still sees the exception after its
                // text has been checked.
                throw;
            }
        },
        host::kernel_panic);
    EXPECT_EQ(mb.count("wd3: busy < 0\n"), 1);
    // The refused call must not leave the count at -1.
    EXPECT_EQ(st->io_busy, 0);
}

TEST_F(IostatTest, NameListsJoinNamesWithBlanks) {
    add_mixed();
// Takes the length from the literal's size, since building from a plain char pointer would stop at
// the first embedded NUL; the - 1 drops the literal's own terminator.
#define ROOM(text) std::string(text, sizeof(text) - 1)
    const struct {
        int node;
        // The returned length leaves out the final NUL, but the NUL still needs room. "wd0 wd1
        // vnd12" is 13 characters and needs 14 bytes; with 13 the last name is dropped whole and
        // the length is 7. With 3 bytes even "wd0" and its NUL do not fit, so nothing is written.
        size_t room;
        size_t want_len;
        std::string want;  // the room's bytes afterwards; '#' untouched
    } cases[] = {
        {HW_DISKNAMES, 15, 13, ROOM("wd0 wd1 vnd12\0#")},
        {HW_DISKNAMES, 14, 13, ROOM("wd0 wd1 vnd12\0")},
        {HW_IOSTATNAMES, 24, 21, ROOM("wd0 st0 wd1 nfs vnd12\0##")},
        // A piece that does not fit ends the list without error.
        {HW_DISKNAMES, 13, 7, ROOM("wd0 wd1\0#####")},
        {HW_DISKNAMES, 7, 3, ROOM("wd0\0###")},
        {HW_DISKNAMES, 3, 0, ROOM("###")},
    };
#undef ROOM
    for (const auto& c : cases) {
        size_t len = 0;
        int error = 0;
        EXPECT_EQ(names(c.node, c.room, &len, &error), c.want) << c.node << " " << c.room;
        EXPECT_EQ(error, 0) << c.node << " " << c.room;
        EXPECT_EQ(len, c.want_len) << c.node << " " << c.room;
    }
    // The size query counts every name with its blank or NUL.
    size_t len = 0;
    EXPECT_EQ(sysctl({6, HW_DISKNAMES}, nullptr, &len), 0);
    // 4 + 4 + 6 bytes for the three disks, one more than the length a full read reports, because
    // the final NUL is counted here.
    EXPECT_EQ(len, 14u);
    EXPECT_EQ(sysctl({6, HW_IOSTATNAMES}, nullptr, &len), 0);
    EXPECT_EQ(len, 22u);
}

TEST_F(IostatTest, NameListsRefuseWritesAndExtraNames) {
    add(IOSTAT_DISK, "wd0");
    char buf[32];
    size_t len = sizeof buf;
    const char value[] = "x";
    EXPECT_EQ(sysctl({6, HW_DISKNAMES}, buf, &len, value, sizeof value), EPERM);
    // The call may overwrite len, so it is set again before each one.
    len = sizeof buf;
    EXPECT_EQ(sysctl({6, HW_IOSTATNAMES, 1}, buf, &len), EINVAL);
    len = sizeof buf;
    EXPECT_EQ(sysctl({6, HW_IOSTATS}, buf, &len, value, sizeof value), EPERM);
}

TEST_F(IostatTest, NameListsAreEmptyWithoutRecords) {
    // Starts non-zero so that the check proves the call stored a zero.
    size_t len = 99;
    EXPECT_EQ(sysctl({6, HW_DISKNAMES}, nullptr, &len), 0);
    EXPECT_EQ(len, 0u);
}

namespace {

// Copies the bytes out because a record in a byte buffer need not be aligned for direct access
// through a struct pointer.
struct iostat_record record_at(const std::vector<uint8_t>& buf, size_t off) {
    struct iostat_record r;
    memcpy(&r, buf.data() + off, sizeof r);
    return r;
}

}  // namespace

TEST_F(IostatTest, StatisticsRecordsAtTheCallersSize) {
    time_test::driven_clock clock;
    clock.advance(2000000);
    struct iostat_entry* a = add(IOSTAT_DISK, "wd0");
    struct iostat_entry* b = add(IOSTAT_TAPE, "st0");
    iostat_busy(a);
    clock.advance(250);
    // Only this transfer spans a clock advance, so busy time stays at 250 microseconds even though
    // a write follows.
    iostat_unbusy(a, 1024, 1);
    iostat_busy(a);
    iostat_unbusy(a, 512, 0);
    iostat_busy(a);  // one still out
    iostat_seek(a);

    // Size queries: count times the record size, 16 without one.
    size_t len = 0;
    EXPECT_EQ(sysctl({6, HW_IOSTATS}, nullptr, &len), 0);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(sysctl({6, HW_IOSTATS, 200}, nullptr, &len), 0);
    EXPECT_EQ(len, 400u);

    // 200-byte slots: 104 bytes of record each, the rest untouched.
    std::vector<uint8_t> buf(400, 0xee);
    len = buf.size();
    ASSERT_EQ(sysctl({6, HW_IOSTATS, 200}, buf.data(), &len), 0);
    EXPECT_EQ(len, 400u);
    const struct iostat_record r0 = record_at(buf, 0);
    EXPECT_STREQ(r0.name, "wd0");
    EXPECT_EQ(r0.busy, 1);
    EXPECT_EQ(r0.reserved, 0u);
    // Totals are reads plus writes: 1 + 1 transfers here, and 1024 + 512 = 1536 bytes below.
    EXPECT_EQ(r0.xfer, 2u);
    EXPECT_EQ(r0.seek, 1u);
    EXPECT_EQ(r0.bytes, 1536u);
    EXPECT_EQ(r0.rxfer, 1u);
    EXPECT_EQ(r0.rbytes, 1024u);
    EXPECT_EQ(r0.wxfer, 1u);
    EXPECT_EQ(r0.wbytes, 512u);
    EXPECT_EQ(r0.attachtime_sec, static_cast<uint32_t>(a->io_attach_time.tv_sec));
    EXPECT_EQ(r0.timestamp_sec, static_cast<uint32_t>(a->io_timestamp.tv_sec));
    EXPECT_EQ(r0.timestamp_usec, static_cast<uint32_t>(a->io_timestamp.tv_usec));
    EXPECT_EQ(r0.time_sec, 0u);
    EXPECT_EQ(r0.time_usec, 250u);
    for (size_t i = 104; i < 200; i++) ASSERT_EQ(buf[i], 0xee) << i;
    const struct iostat_record r1 = record_at(buf, 200);
    EXPECT_STREQ(r1.name, "st0");
    EXPECT_EQ(r1.xfer, 0u);
    EXPECT_EQ(memcmp(r1.name + 4, "\0\0\0\0\0\0\0\0\0\0\0\0", 12), 0);  // NUL-padded
    // The second slot starts at 200, so its 104-byte record ends at 304.
    for (size_t i = 304; i < 400; i++) ASSERT_EQ(buf[i], 0xee) << i;

    // Names only with 16-byte slots.
    std::vector<uint8_t> names(40, 0xee);
    len = names.size();
    ASSERT_EQ(sysctl({6, HW_IOSTATS}, names.data(), &len), 0);
    EXPECT_EQ(len, 32u);
    EXPECT_STREQ(reinterpret_cast<const char*>(names.data()), "wd0");
    EXPECT_STREQ(reinterpret_cast<const char*>(names.data() + 16), "st0");
    EXPECT_EQ(names[32], 0xee);

    // Room for one and a half records: one.
    std::vector<uint8_t> small(150, 0xee);
    len = small.size();
    ASSERT_EQ(sysctl({6, HW_IOSTATS, 104}, small.data(), &len), 0);
    EXPECT_EQ(len, 104u);
    EXPECT_EQ(small[104], 0xee);
    (void)b;
    // Ends the transfer left out above, so that TearDown frees an idle record; a zero count adds
    // no write.
    iostat_unbusy(a, 0, 0);
}

TEST_F(IostatTest, StatisticsCopyOutErrorsStopTheWalk) {
    add(IOSTAT_DISK, "wd0");
    add(IOSTAT_DISK, "wd1");
    size_t len = 64;
    // The first page faults in the host's user space.
    EXPECT_EQ(sysctl({6, HW_IOSTATS}, reinterpret_cast<void*>(16), &len), EFAULT);
    len = 64;
    EXPECT_EQ(sysctl({6, HW_DISKNAMES}, reinterpret_cast<void*>(16), &len), EFAULT);
    // A record size that would never advance.
    len = 64;
    std::vector<uint8_t> buf(64);
    EXPECT_EQ(sysctl({6, HW_IOSTATS, 0}, buf.data(), &len), EINVAL);
}
