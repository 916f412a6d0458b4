// The old file calls: the record conversions by table, the old directory
// read over a made-up directory, and the calls over tmpfs mounts beside
// their current forms.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <machine/atomic.h>
#include <machine/cpu.h>
#include <string.h>

#include "compat/common/vfs_compat.h"
#include "compat/tests/vfs_compat_test.h"
#include "fs/tmpfs/tmpfs.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/cprng.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/msgbuf.h"
#include "sys/namei.h"
#include "sys/percpu.h"
#include "sys/proc.h"
#include "sys/rnd.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/vfs_internal.h"

namespace {

using vfs_compat_test::stat_fields;

// Reads a field by its byte offset, so a test pins the layout of the old record and not just the
// names of its members. Going through memcpy lets the record be any type and the offset have any
// alignment.
template <typename T>
T at(const void* rec, size_t off) {
    T v;
    memcpy(&v, static_cast<const unsigned char*>(rec) + off, sizeof v);
    return v;
}

// True when the n bytes from off are all zero; a length of 0 is true as well.
bool zero(const void* rec, size_t off, size_t n) {
    const auto* b = static_cast<const unsigned char*>(rec) + off;
    return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

// ---- status records ----

struct stat_case {
    // Names the row in the failure output through SCOPED_TRACE.
    const char* what;
    uint64_t ino;
    // The native 64-bit times, of which the old records keep only the low 32 bits.
    int64_t atime, btime;
    uint32_t ino13;      // the 1.3 record's inode number
    // Expected times in both old records, the low 32 bits read as signed: 0x100000007 comes out as
    // 7, and 0x80000005 as a negative number.
    int32_t atime32, btime32;
};

// Only the 1.3 record cuts the inode number: 0x123456789 becomes 0x23456789 there and stays whole
// in the 3.0 one. The times are cut in both, without clamping and without an error.
const stat_case stat_cases[] = {
    {"small", 77, 1000, 2000, 77, 1000, 2000},
    {"inode above 32 bits", 0x123456789ull, 5, 6, 0x23456789u, 5, 6},
    {"after 2038", 12, 0x80000005ll, 0x100000007ll, 12, static_cast<int32_t>(0x80000005u), 7},
    {"before 1970", 13, -1, -2, 13, -1, -2},
};

// Converts one set of native fields into both old records and checks each by byte offset. The
// fields get values that differ from each other, so a value stored in its neighbour's place shows
// up.
TEST(CompatVfsStat, OldRecordsNarrowAtTheirOffsetsAndZeroTheRest) {
    for (const auto& c : stat_cases) {
        SCOPED_TRACE(c.what);
        stat_fields f{};
        // The halves differ, so the checks can tell that the low one is kept: 0x33334444 for dev
        // and 0x77778888 for rdev.
        f.dev = 0x1111222233334444ull;
        f.ino = c.ino;
        f.rdev = 0x5555666677778888ull;
        f.mode = 0100644;
        f.nlink = 3;
        f.uid = 1001;
        f.gid = 1002;
        f.atime = c.atime;
        // The modification and change times lie one and two seconds after the access time, so that
        // swapped times are noticed.
        f.mtime = c.atime + 1;
        f.ctime = c.atime + 2;
        f.btime = c.btime;
        // The checks expect this value for the access time, 2 more for the change time and 3 more
        // for the birth time; the largest, 999999993, is still below a full second.
        f.nsec = 999999990;
        // Size and block count both need more than 32 bits; a cut size would read back as 3 and a
        // cut block count as 4.
        f.size = 0x100000003ll;
        f.blocks = 0x200000004ll;
        f.blksize = 16384;
        f.flags = 0x20;
        f.gen = 9;
        // Neither record is cleared here, so the zero checks below depend on the conversion
        // writing the padding itself.
        struct stat30 s30;
        struct stat13 s13;
        vfs_compat_test::convert(f, &s30, &s13);

        EXPECT_EQ(at<uint32_t>(&s30, 0), 0x33334444u);
        EXPECT_EQ(at<uint32_t>(&s30, 4), 0100644u);
        EXPECT_EQ(at<uint64_t>(&s30, 8), c.ino);
        EXPECT_EQ(at<uint32_t>(&s30, 16), 3u);
        EXPECT_EQ(at<uint32_t>(&s30, 20), 1001u);
        EXPECT_EQ(at<uint32_t>(&s30, 24), 1002u);
        EXPECT_EQ(at<uint32_t>(&s30, 28), 0x77778888u);
        EXPECT_EQ(at<int32_t>(&s30, 32), c.atime32);
        EXPECT_EQ(at<int32_t>(&s30, 36), 999999990);
        // The sum is made in 64 bits and then cut, as the conversion has to do it: an access time
        // of -1 gives 0 here, and 0x80000005 gives the negative number with the bits 0x80000006.
        EXPECT_EQ(at<int32_t>(&s30, 40), static_cast<int32_t>(static_cast<uint32_t>(c.atime + 1)));
        EXPECT_EQ(at<int32_t>(&s30, 52), 999999992);
        EXPECT_EQ(at<int32_t>(&s30, 56), c.btime32);
        EXPECT_EQ(at<int32_t>(&s30, 60), 999999993);
        EXPECT_EQ(at<int64_t>(&s30, 64), 0x100000003ll);
        EXPECT_EQ(at<int64_t>(&s30, 72), 0x200000004ll);
        EXPECT_EQ(at<uint32_t>(&s30, 80), 16384u);
        EXPECT_EQ(at<uint32_t>(&s30, 84), 0x20u);
        EXPECT_EQ(at<uint32_t>(&s30, 88), 9u);
        // The record's tail, bytes 92 to 103, has to be zero so that no old memory contents reach
        // the user.
        EXPECT_TRUE(zero(&s30, 92, 12));

        EXPECT_EQ(at<uint32_t>(&s13, 0), 0x33334444u);
        // The inode number takes four bytes here, not eight, so the mode follows at 8 where the
        // 3.0 record has it at 4.
        EXPECT_EQ(at<uint32_t>(&s13, 4), c.ino13);
        EXPECT_EQ(at<uint32_t>(&s13, 8), 0100644u);
        EXPECT_EQ(at<uint32_t>(&s13, 12), 3u);
        EXPECT_EQ(at<uint32_t>(&s13, 24), 0x77778888u);
        EXPECT_EQ(at<int32_t>(&s13, 28), c.atime32);
        EXPECT_EQ(at<int32_t>(&s13, 32), 999999990);
        EXPECT_EQ(at<int32_t>(&s13, 48), 999999992);
        // The gap that brings the 64-bit size to offset 56, a multiple of 8.
        EXPECT_TRUE(zero(&s13, 52, 4));
        EXPECT_EQ(at<int64_t>(&s13, 56), 0x100000003ll);
        EXPECT_EQ(at<int64_t>(&s13, 64), 0x200000004ll);
        EXPECT_EQ(at<uint32_t>(&s13, 72), 16384u);
        EXPECT_EQ(at<uint32_t>(&s13, 80), 9u);
        EXPECT_TRUE(zero(&s13, 84, 4));
        // The birth time comes near the end of this record, after the generation number and a gap,
        // and not beside the other three times.
        EXPECT_EQ(at<int32_t>(&s13, 88), c.btime32);
        EXPECT_EQ(at<int32_t>(&s13, 92), 999999993);
        EXPECT_TRUE(zero(&s13, 96, 8));
    }
}

// ---- 1.2 statistics ----

struct statfs_case {
    const char* what;
    // The native type name; the old record carries it as text and also as the number in type12.
    const char* type;
    uint32_t frsize;
    uint64_t blocks, bfree, bresvd, files;
    // The expected old type number, 0 for a name that has none.
    int16_t type12;
    // Expected 32-bit counts. The available blocks are the free less the reserved ones, and so the
    // one count here that can be negative.
    int32_t bsize12, blocks12, bfree12, bavail12, files12;
};

// Counts clamp where the times of the status records wrap. Available blocks are bfree - bresvd:
// 600 - 50 = 550, and 10 - 40 = -30 stays negative. With nothing free and 2^40 reserved the result
// stops at -0x7FFFFFFF, one above the lowest 32-bit value. The fragment size clamps too,
// 0x80000000 to 0x7FFFFFFF.
const statfs_case statfs_cases[] = {
    {"ffs", "ffs", 2048, 1000, 600, 50, 64, 1, 2048, 1000, 600, 550, 64},
    {"2^31 free blocks", "ffs", 4096, 1ull << 32, 1ull << 31, 0, 1ull << 33, 1, 4096, 0x7FFFFFFF, 0x7FFFFFFF,
     0x7FFFFFFF, 0x7FFFFFFF},
    {"more reserved than free", "nfs", 512, 100, 10, 40, 5, 2, 512, 100, 10, -30, 5},
    {"available far below zero", "afs", 512, 1, 0, 1ull << 40, 1, 9, 512, 1, 0, -0x7FFFFFFF, 1},
    {"available far above", "kernfs", 512, 1ull << 40, 1ull << 40, 0, 1, 7, 512, 0x7FFFFFFF, 0x7FFFFFFF,
     0x7FFFFFFF, 1},
    {"tmpfs has no number", "tmpfs", 0x80000000u, 8, 4, 0, 3, 0, 0x7FFFFFFF, 8, 4, 4, 3},
    {"a prefix is no match", "ffsx", 512, 1, 1, 0, 1, 0, 512, 1, 1, 1, 1},
};

TEST(CompatVfsStatfs, OldRecordsClampCountsAndNumberTheKnownTypes) {
    for (const auto& c : statfs_cases) {
        SCOPED_TRACE(c.what);
        // Zeroed, so the fields not set below are 0 and the copied names end in a null byte.
        auto* sv = static_cast<struct statvfs*>(calloc(1, sizeof(struct statvfs)));
        strcpy(sv->f_fstypename, c.type);
        // The flags appear twice in the old record: the low 16 bits, 0x2345, at offset 2 and the
        // whole word at offset 44.
        const uint32_t flag = 0x12345;  // f_flag, first
        memcpy(sv, &flag, sizeof flag);
        sv->f_frsize = c.frsize;
        sv->f_iosize = 65536;
        sv->f_blocks = c.blocks;
        sv->f_bfree = c.bfree;
        sv->f_bresvd = c.bresvd;
        sv->f_files = c.files;
        sv->f_ffree = 2;
        sv->f_fsidx[0] = 0xabc;
        sv->f_fsidx[1] = 0xdef;
        sv->f_owner = 77;
        // Too large for the old field, so the check at offset 48 expects 0x7FFFFFFF; the
        // asynchronous count of 4 goes through as it is.
        sv->f_syncwrites = 1ull << 35;
        sv->f_asyncwrites = 4;
        // Longer than the 90 bytes the old record has for the mount point, to make the conversion
        // cut it.
        memset(sv->f_mntonname, 'm', 200);
        strcpy(sv->f_mntfromname, "/dev/wd0a");
        struct statfs12 o;
        // Filled with a nonzero pattern, so a byte the conversion leaves unwritten fails the zero
        // checks below.
        memset(&o, 0xaa, sizeof o);
        statvfs_to_statfs12(sv, &o);
        free(sv);

        EXPECT_EQ(at<int16_t>(&o, 0), c.type12);
        EXPECT_EQ(at<uint16_t>(&o, 2), 0x2345u);
        EXPECT_EQ(at<int32_t>(&o, 4), c.bsize12);
        EXPECT_EQ(at<int32_t>(&o, 8), 65536);
        EXPECT_EQ(at<int32_t>(&o, 12), c.blocks12);
        EXPECT_EQ(at<int32_t>(&o, 16), c.bfree12);
        EXPECT_EQ(at<int32_t>(&o, 20), c.bavail12);
        EXPECT_EQ(at<int32_t>(&o, 24), c.files12);
        EXPECT_EQ(at<int32_t>(&o, 28), 2);
        EXPECT_EQ(at<uint32_t>(&o, 32), 0xabcu);
        EXPECT_EQ(at<uint32_t>(&o, 36), 0xdefu);
        EXPECT_EQ(at<uint32_t>(&o, 40), 77u);
        EXPECT_EQ(at<uint32_t>(&o, 44), 0x12345u);
        EXPECT_EQ(at<int32_t>(&o, 48), 0x7FFFFFFF);
        EXPECT_EQ(at<int32_t>(&o, 52), 4);
        EXPECT_TRUE(zero(&o, 56, 4));
        // The type name has 16 bytes at offset 60; strnlen keeps the read inside them should the
        // terminator be missing.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&o) + 60, strnlen(reinterpret_cast<const char*>(&o) + 60, 16)),
                  c.type);
        // All 90 bytes hold the name: a cut mount point has no terminator, so it is compared by
        // length and not as a C string.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&o) + 76, 90), std::string(90, 'm'));
        EXPECT_STREQ(reinterpret_cast<const char*>(&o) + 166, "/dev/wd0a");
        // The 9 characters of the device name leave 81 bytes, which have to be zero up to the
        // record's end at 256.
        EXPECT_TRUE(zero(&o, 166 + 9, 90 - 9));
    }
}

// ---- the old directory read over a made-up directory ----

struct fake_entry {
    // A number of 0 marks an empty slot, which the walk has to pass over.
    uint64_t fileno;
    std::string name;
    off_t cookie;  // the offset of the next entry
};

// Serves its entries as a file system would: whole native records from the
// entry at the offset (an index into the entries, or a byte offset when it
// gives no cookies), as many as fit.  A broken one ("overfill") answers
// with half a record.
struct fake_dir {
    std::vector<fake_entry> entries;
    // When false, read() hands out no cookies and offsets are sums of native record lengths.
    bool cookies = true;
    bool overfill = false;
    size_t per_read = 1000;  // records a read gives at most
    // Counts the reads over the whole life of the object, across several walks; read() refuses the
    // eleventh.
    int reads = 0;

    // The native length of an entry. Both read() and the byte offsets in index_of() use it, so
    // they agree on where a record starts.
    static size_t reclen(const fake_entry& e) { return _DIRENT_RECLEN(nullptr, e.name.size()); }

    // Finds the entry a read at this offset starts with; the number of entries means the end.
    size_t index_of(off_t off) const {
        if (cookies) {
            // A cookie belongs to the place after its entry, so entry i starts at the cookie of
            // entry i - 1 and the first at 0. With cookies 10, 20, 30 the offset 20 gives index 2.
            // An offset that matches none counts as the end.
            for (size_t i = 0; i < entries.size(); i++)
                if ((i == 0 ? 0 : entries[i - 1].cookie) == off) return i;
            return entries.size();
        }
        // Steps over whole records until the offset is reached; an offset inside a record moves on
        // to the next one.
        off_t pos = 0;
        size_t i = 0;
        while (i < entries.size() && pos < off) pos += static_cast<off_t>(reclen(entries[i++]));
        return i;
    }

    // The directory reader the walk calls back. On entry *len is the room in buf, on return the
    // bytes used.
    static int read(void* arg, off_t off, char* buf, size_t* len, off_t** cookies, int* ncookies, int* eof) {
        auto* d = static_cast<fake_dir*>(arg);
        *eof = 0;
        // Turns a walk that never gets forward into a failed test instead of a hang.
        if (++d->reads > 10) return EDEADLK;  // read on and on without progress
        size_t used = 0;
        std::vector<off_t> ck;
        size_t i = d->index_of(off);
        for (size_t given = 0; i < d->entries.size() && given < d->per_read; i++, given++) {
            const fake_entry& e = d->entries[i];
            const size_t rl = reclen(e);
            // Starts zeroed, so the name is terminated and the padding after it is zero.
            std::vector<char> rec(rl, 0);
            auto* dp = reinterpret_cast<struct dirent*>(rec.data());
            dp->d_fileno = e.fileno;
            dp->d_reclen = static_cast<uint16_t>(rl);
            dp->d_namlen = static_cast<uint16_t>(e.name.size());
            dp->d_type = DT_REG;
            memcpy(rec.data() + offsetof(struct dirent, d_name), e.name.data(), e.name.size());
            // Only whole records are given. When even the first does not fit, the read succeeds
            // with a length of 0 and does not report the end.
            if (rl > *len - used) {
                break;
            }
            if (d->overfill) {
                // Half a record, all the read gives.
                memcpy(buf, rec.data(), rl / 2);
                *len = rl / 2;
                // Leaves without cookies and with the end not reported, so the cut record is all
                // the walk has to go on.
                return 0;
            }
            memcpy(buf + used, rec.data(), rl);
            used += rl;
            // One cookie for each record put in the buffer, in the same order.
            ck.push_back(e.cookie);
        }
        *len = used;
        *eof = i == d->entries.size();
        // The cookie array comes from kmem_alloc and passes to the caller, as nothing here frees
        // it. With no record given, *cookies and *ncookies stay as the caller set them.
        if (d->cookies && !ck.empty()) {
            *ncookies = static_cast<int>(ck.size());
            *cookies = static_cast<off_t*>(kmem_alloc(ck.size() * sizeof(off_t), KM_SLEEPOK));
            memcpy(*cookies, ck.data(), ck.size() * sizeof(off_t));
        }
        return 0;
    }
};

struct old_entry {
    // Only the low 32 bits of the native number remain.
    uint32_t fileno;
    uint16_t reclen;
    // One byte, hence the cut of long names to 255.
    uint8_t namlen;
    std::string name;
};

// The old records in buf[0..n), checked for the format's rules.
std::vector<old_entry> parse(const std::vector<unsigned char>& buf, size_t n) {
    std::vector<old_entry> out;
    // Each record is a 4-byte file number, a 2-byte record length, one byte that is not looked at,
    // a 1-byte name length and the name from byte 8 on.
    for (size_t pos = 0; pos < n;) {
        old_entry e;
        e.fileno = at<uint32_t>(buf.data(), pos);
        e.reclen = at<uint16_t>(buf.data(), pos + 4);
        e.namlen = buf[pos + 7];
        // The length must be exactly what the name needs, rounded up: "tail" takes 8 + 4 + 1 = 13
        // bytes, so 16.
        EXPECT_EQ(e.reclen, DIRENT12_RECLEN(e.namlen));
        EXPECT_GE(e.reclen, 8u + e.namlen + 1);
        // A length of 0 would keep the loop in place for good, and one past n would read beyond
        // the data, so either ends the parse with a failure.
        if (e.reclen == 0 || pos + e.reclen > n) {
            ADD_FAILURE() << "record past the data at " << pos;
            break;
        }
        e.name.assign(reinterpret_cast<const char*>(buf.data() + pos + 8), e.namlen);
        // From the end of the name to the end of the record there must be only zeros, the
        // terminator included; for "tail" that is 4 bytes.
        EXPECT_TRUE(zero(buf.data(), pos + 8 + e.namlen, e.reclen - 8 - e.namlen));
        out.push_back(e);
        pos += e.reclen;
    }
    return out;
}

// Runs the same directory once with cookies and once with byte offsets. The offset left behind
// must be where the next native read goes on, in native terms and not in old record lengths.
TEST(CompatVfsGetdents, NamesCutTo255AndTheOffsetIsTheLastEntryTaken) {
    for (bool cookies : {true, false}) {
        SCOPED_TRACE(cookies ? "cookies" : "byte offsets");
        fake_dir d;
        d.cookies = cookies;
        d.entries = {{5, ".", 10}, {2, "..", 20}, {0x100000009ull, std::string(300, 'x'), 30}, {8, "tail", 40}};
        // Room for the four old records, not for their native ones at once:
        // the read goes on in the next native read.
        std::vector<unsigned char> buf(12 + 12 + 264 + 16 + 4, 0xee);
        // The walk takes the offset from here and leaves the new one here, as the offset of an
        // open file would move.
        off_t off = 0;
        size_t done = 0;
        ASSERT_EQ(compat_getdents_walk(nullptr, &off, reinterpret_cast<char*>(buf.data()), buf.size(),
                                       fake_dir::read, &d, &done),
                  0);
        auto got = parse(buf, done);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].name, ".");
        EXPECT_EQ(got[0].reclen, 12u);
        EXPECT_EQ(got[1].name, "..");
        // 0x100000009 cut to its low 32 bits.
        EXPECT_EQ(got[2].fileno, 9u);
        EXPECT_EQ(got[2].namlen, 255u);
        // 8 + 255 + 1 = 264, already a multiple of 4, so no padding is added.
        EXPECT_EQ(got[2].reclen, 264u);
        EXPECT_EQ(got[2].name, std::string(255, 'x'));
        EXPECT_EQ(got[3].name, "tail");
        // The records fill 304 of the 308 bytes; the byte after them must be untouched.
        EXPECT_EQ(buf[done], 0xee);
        off_t bytes = 0;
        for (const auto& e : d.entries) bytes += static_cast<off_t>(fake_dir::reclen(e));
        // The last cookie, or the sum of the native lengths. The long name counts there with all
        // its 300 characters, though the old record shows 255.
        EXPECT_EQ(off, cookies ? 40 : bytes);
        // Then the end.
        ASSERT_EQ(compat_getdents_walk(nullptr, &off, reinterpret_cast<char*>(buf.data()), buf.size(),
                                       fake_dir::read, &d, &done),
                  0);
        // The end is a success with no bytes, not an error.
        EXPECT_EQ(done, 0u);

        // Room for two: the offset is after the second, where the next
        // call goes on.
        std::vector<unsigned char> two(12 + 12 + 8, 0xee);
        // Back to the start with 32 bytes of room: the two dot entries take 24, and the 264 bytes
        // of the next record do not fit in the 8 that are left.
        off = 0;
        ASSERT_EQ(compat_getdents_walk(nullptr, &off, reinterpret_cast<char*>(two.data()), two.size(),
                                       fake_dir::read, &d, &done),
                  0);
        EXPECT_EQ(parse(two, done).size(), 2u);
        EXPECT_EQ(off, cookies ? 20 : static_cast<off_t>(fake_dir::reclen(d.entries[0]) +
                                                           fake_dir::reclen(d.entries[1])));
        // Goes on from the offset the short read left; the long name and "tail" must both come,
        // neither lost nor repeated.
        ASSERT_EQ(compat_getdents_walk(nullptr, &off, reinterpret_cast<char*>(buf.data()), buf.size(),
                                       fake_dir::read, &d, &done),
                  0);
        got = parse(buf, done);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].name, "tail");
    }
}

// An entry is given only if the offset after it fits in 32 bits. The first walk stops short of
// such an entry and succeeds with what it has; the next one, which would begin with it, fails.
TEST(CompatVfsGetdents, ACookiePast32BitsEndsTheReadThenFailsWithTheLogLine) {
    fake_dir d;
    // The cookie of "b" is 2^32, the first value that needs a 33rd bit. So "a" can be given, with
    // offset 10 after it, but "b" cannot.
    d.entries = {{5, "a", 10}, {6, "b", 0x100000000ll}, {7, "c", 0x100000010ll}};
    std::vector<unsigned char> buf(512);
    off_t off = 0;
    size_t done = 0;
    // The report names the directory's mount.
    static struct mount m;
    strcpy(m.mnt_stat.f_mntonname, "/far");
    strcpy(m.mnt_stat.f_mntfromname, "/dev/far0a");
    static struct vnode vn;
    // The walk gets this vnode only to name the mount in its report; the entries still come from
    // the fake directory.
    vn.v_mount = &m;
    // The kernel's message buffer, of the test's own.
    alignas(8) static char area[1024];
    // The message buffer is global state, so it is kept here and put back before the last check.
    struct msgbuf* const saved_p = msgbufp;
    const int saved_enabled = msgbufenabled, saved_mapped = msgbufmapped;
    memset(area, 0, sizeof area);
    initmsgbuf(area, sizeof area);
    (void)host::console_take();
    // What comes before it is given first, the offset after it; then the
    // call that would begin at it fails, and says so.
    ASSERT_EQ(compat_getdents_walk(&vn, &off, reinterpret_cast<char*>(buf.data()), buf.size(), fake_dir::read, &d,
                                   &done),
              0);
    EXPECT_EQ(off, 10);
    EXPECT_EQ(parse(buf, done).size(), 1u);
    // The first walk returned data, so nothing may have been logged yet.
    EXPECT_EQ(msgbufp->msg_bufx, 0);
    EXPECT_EQ(compat_getdents_walk(&vn, &off, reinterpret_cast<char*>(buf.data()), buf.size(), fake_dir::read, &d,
                                   &done),
              EINVAL);
    EXPECT_EQ(done, 0u);
    // The failed walk leaves the offset where it was, and a repeated call would meet the same
    // entry.
    EXPECT_EQ(off, 10);
    // Joins the buffer's text with the console's, so the line is found whichever of them received
    // it. It has to be copied before msgbufp is put back.
    const std::string said =
        std::string(msgbufp->msg_bufc, static_cast<size_t>(msgbufp->msg_bufx)) + host::console_take();
    msgbufp = saved_p;
    msgbufenabled = saved_enabled;
    msgbufmapped = saved_mapped;
    EXPECT_NE(said.find("sorvik30_getdents: dir offset too large on fs /far (mounted from /dev/far0a)\n"),
              std::string::npos)
        << said;
}

// A walk that cannot give even one record has to fail, since a success with 0 bytes would look
// like the end of the directory.
TEST(CompatVfsGetdents, ABufferTooSmallForTheFirstEntryEndsWithEinval) {
    struct small_case {
        const char* what;
        bool overfill;
        // Size of the user's buffer. The old record of "abcdef" needs 8 + 6 + 1 = 15 bytes,
        // rounded up to 16, so 15 is one short.
        size_t room;
        int error;
    } cases[] = {
        // The record read whole, its old form longer than the room:
        // reading again would give the same record.
        {"the old record does not fit", false, 15, EINVAL},
        {"room for no record", false, 4, EINVAL},
        // A file system that hands back a cut record.
        {"record cut short", true, 15, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_dir d;
        d.overfill = c.overfill;
        d.entries = {{5, "abcdef", 10}};
        std::vector<unsigned char> buf(c.room);
        off_t off = 0;
        // A value no walk could leave by chance, to show that done is set to 0 on failure too.
        size_t done = 99;
        EXPECT_EQ(compat_getdents_walk(nullptr, &off, reinterpret_cast<char*>(buf.data()), buf.size(),
                                       fake_dir::read, &d, &done),
                  c.error);
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(off, 0);
        // At most two native reads: the walk must give up and not keep asking for the same record.
        EXPECT_LE(d.reads, 2);
    }
}

// A native read that yields only empty slots must not be taken for the end of the directory; the
// walk has to read again from the offset after them.
TEST(CompatVfsGetdents, EmptySlotsAreSkippedAndTheReadGoesOn) {
    fake_dir d;
    // Two records a read: the first brings only the empty slots.
    d.entries = {{0, "gone1", 10}, {0, "gone2", 20}, {4, "kept", 30}};
    // Puts both empty slots in the first read and the entry that is kept in the second, which is
    // why two reads are expected below.
    d.per_read = 2;
    std::vector<unsigned char> buf(64);
    off_t off = 0;
    size_t done = 0;
    ASSERT_EQ(compat_getdents_walk(nullptr, &off, reinterpret_cast<char*>(buf.data()), buf.size(), fake_dir::read,
                                   &d, &done),
              0);
    auto got = parse(buf, done);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "kept");
    // The offset after "kept", so the skipped slots are not visited again.
    EXPECT_EQ(off, 30);
    EXPECT_EQ(d.reads, 2);
}

// ---- the calls over tmpfs ----

int root_vnode_cb(kauth_cred_t cred, kauth_action_t, void*, void*, void*, void*, void*) {
    // Allows root any vnode action; for anyone else, or with no credential, it leaves the decision
    // to the other listeners.
    return cred != nullptr && kauth_cred_geteuid(cred) == 0 ? KA_ALLOW : KA_DEFER;
}

// Gives each test a freshly set up kernel state with a tmpfs root and a root-owned process, put in
// place of the running thread's own. The tests then call the system calls directly with me as the
// calling thread. What SetUp replaces is kept in the saved_ members, and TearDown puts it back.
class CompatVfsCalls : public ::testing::Test {
protected:
    vaddr_t kvm_start = 0, kvm_end = 0;
    struct lwp* me = nullptr;
    // The process the calls see; it lives in the fixture, so me must point back to its own process
    // before the fixture goes away.
    struct proc p{};
    struct proc* saved_proc = nullptr;
    kauth_cred_t saved_cred = nullptr;
    struct filedesc* saved_fd = nullptr;
    kmutex_t plock;
    struct cwdinfo cwdi{};
    struct vnode* saved_rootvnode = nullptr;
    struct mount* rootmp = nullptr;
    // The mounts listed before this test made its own; TearDown leaves them alone.
    std::vector<struct mount*> earlier;
    kauth_listener_t listener = nullptr;
    // Return values of the system calls; rv[0] is the byte count of a directory read.
    register_t rv[2] = {};

    void SetUp() override {
        rnd_reset_for_test();
        rnd_init();
        // Per-CPU storage outlives a single test, so it is set up only if it is not there yet.
        if (percpu_offset_arena == nullptr) percpu_init();
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        kern_cprng = cprng_strong_create("kernel", 5, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
        host::softints_enable(true);
        cprng_fast_init();
        host::uvm_reset();
        host::uvm_pmap_standin(true);
        uvmexp = {};
        memset(vm_physmem, 0, sizeof vm_physmem);
        vm_nphysseg = 0;
        virtual_space_start = virtual_space_end = 0;
        uvm_setpagesize();
        uvm.page_init_done = false;  // each test boots its own physical memory
        // Loads the page frames 0x100 up to 0x900, 2048 of them. It has to come before
        // uvm_page_init, which builds the page structures from what was loaded.
        uvm_page_physload(0x100, 0x900, 0x100, 0x900, 0);
        uvm_page_init(&kvm_start, &kvm_end);
        uao_init();
        vntblinit();
        vfs_opv_init(vfs_special_vnodeopv_descs);
        vfs_test::lookup_up();
        host::run_ready();
        // The file system stays attached from one test to the next. A successful lookup by name
        // takes a reference, which the other branch gives back.
        if (vfs_getopsbyname("tmpfs") == nullptr)
            ASSERT_EQ(vfs_attach(&tmpfs_vfsops), 0);
        else
            vfs_delref(&tmpfs_vfsops);
        kauth_test::models_up();
        listener = kauth_listen_scope(KAUTH_SCOPE_VNODE, root_vnode_cb, nullptr);

        me = curlwp;
        saved_proc = me->l_proc;
        saved_cred = me->l_cred;
        mutex_init(&plock, MUTEX_DEFAULT, SPL_NONE);
        p.p_lock = &plock;
        p.p_pid = 4445;
        p.p_lwps = me;
        p.p_nlwps = 1;
        // The address space, limits and emulation are borrowed from the real process and not owned
        // by p, so TearDown does not free them.
        p.p_vmspace = saved_proc->p_vmspace;
        p.p_limit = saved_proc->p_limit;
        p.p_emul = saved_proc->p_emul;
        p.p_cwdi = &cwdi;
        me->l_proc = &p;
        if (file_cache == nullptr) fd_sys_init();
        saved_fd = me->l_fd;
        // A new descriptor table, shared by process and thread; both pointers have to name the
        // same one.
        p.p_fd = fd_init(nullptr);
        me->l_fd = p.p_fd;
        // One credential with two references: the first goes to p.p_cred, and the hold supplies
        // the second for me->l_cred. TearDown frees both.
        kauth_cred_t c = kauth_test::cred_of(0);
        p.p_cred = c;
        kauth_cred_hold(c);
        me->l_cred = c;

        // Must run before the root is mounted, or TearDown would take that mount for an earlier
        // one and leave it.
        for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next) earlier.push_back(m);
        saved_rootvnode = rootvnode;
        rootmp = mount_fresh(nullptr);
        rootmp->mnt_flag |= MNT_ROOTFS;
        // VFS_ROOT gives the vnode locked and referenced. The lock is dropped at once, and the
        // reference stays with rootvnode until TearDown.
        ASSERT_EQ(VFS_ROOT(rootmp, &rootvnode), 0);
        (void)VOP_UNLOCK(rootvnode);
        rw_init(&cwdi.dirs_lock);
        // The current directory needs a reference of its own, apart from the one rootvnode has.
        vref(rootvnode);
        cwdi.cwd_dir = rootvnode;
        // Takes away only group and other write permission, so the modes 0755 and 0644 used below
        // come through unchanged.
        cwdi.file_mask = 022;
        cwdi.share_count = 1;
    }

    void TearDown() override {
        // The directory references go before the unmounts, as they would otherwise still hold
        // vnodes of those file systems.
        if (cwdi.cwd_dir != nullptr) vrele(cwdi.cwd_dir);
        if (cwdi.root_dir != nullptr) vrele(cwdi.root_dir);
        cwdi = {};
        vrele(rootvnode);
        rootvnode = saved_rootvnode;
        // Each of our mounts goes in at the front, so the list is reversed: the mount added last
        // is unmounted first and the root last.
        std::vector<struct mount*> ours;
        for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
            if (std::find(earlier.begin(), earlier.end(), m) == earlier.end()) ours.insert(ours.begin(), m);
        for (struct mount* m : ours) {
            atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&m->mnt_refcnt));
            EXPECT_EQ(dounmount(m, MNT_FORCE, me), 0);
        }
        // Works on the running thread's table, so it has to come before l_fd is put back.
        fd_free();
        me->l_fd = saved_fd;
        me->l_proc = saved_proc;
        // The two references from SetUp, dropped before l_cred is overwritten.
        kauth_cred_free(me->l_cred);
        kauth_cred_free(p.p_cred);
        me->l_cred = saved_cred;
        mutex_destroy(&plock);
        kauth_unlisten_scope(listener);
        // Freed and cleared, so that the next SetUp starts the fast generator without a stale
        // pointer.
        percpu_free(cprng_fast_percpu, sizeof(cprng_fast_cpu));
        cprng_fast_percpu = nullptr;
        cprng_strong_destroy(kern_cprng);
        kern_cprng = nullptr;
        host::softints_reset();
        rnd_reset_for_test();
    }

    // Makes a tmpfs of at most 1 MiB and puts it at the end of the mount list. It covers no vnode,
    // so the path is only the name the mount reports, and no such directory has to exist.
    static struct mount* mount_fresh(const char* path) {
        struct tmpfs_args a{};
        a.ta_version = TMPFS_ARGS_VERSION;
        a.ta_size_max = 1 << 20;
        a.ta_root_mode = 0755;
        size_t len = sizeof a;
        struct mount* mp = vfs_mountalloc(&tmpfs_vfsops, nullptr);
        EXPECT_EQ(VFS_MOUNT(mp, path, &a, &len), 0);
        mountlist_append(mp);
        vfs_unbusy(mp, false, nullptr);
        return mp;
    }

    int mkdir(const char* path) {
        sys_mkdir_args a{};
        SCARG(&a, path) = path;
        SCARG(&a, mode) = 0755;
        return sys_mkdir(me, &a, rv);
    }
    int create(const char* path) {
        // Makes a regular file through mknod, by the type bits in 0100644, so no descriptor is
        // left to close.
        sys___mknod50_args a{};
        SCARG(&a, path) = path;
        SCARG(&a, mode) = 0100644;
        SCARG(&a, dev) = 0;
        return sys___mknod50(me, &a, rv);
    }
    // Opens any path for reading, a plain file as well; on failure it reports and returns -1.
    int open_dir(const char* path) {
        int fd = -1;
        EXPECT_EQ(fd_open(path, O_RDONLY, 0, &fd), 0) << path;
        return fd;
    }
    static void close(int fd) {
        // fd_close gives up a reference on the open file, so one is taken first through
        // fd_getfile.
        ASSERT_NE(fd_getfile(static_cast<unsigned>(fd)), nullptr);
        EXPECT_EQ(fd_close(static_cast<unsigned>(fd)), 0);
    }
};

TEST_F(CompatVfsCalls, OldStatAgreesWithTheCurrentRecord) {
    ASSERT_EQ(create("/f"), 0);
    // The current record is taken as raw bytes; below, the mode is read at offset 8, the inode
    // number at 16 and the modification time at 64.
    unsigned char cur[152];
    sys___stat50_args a{};
    SCARG(&a, path) = "/f";
    SCARG(&a, ub) = reinterpret_cast<struct stat*>(cur);
    ASSERT_EQ(sys___stat50(me, &a, rv), 0);

    struct stat13 o13;
    compat_30_sys___stat13_args a13{};
    SCARG(&a13, path) = "/f";
    SCARG(&a13, ub) = &o13;
    ASSERT_EQ(compat_30_sys___stat13(me, &a13, rv), 0);
    struct stat30 o30;
    // The 3.0 record is fetched with the variant that does not follow links; "/f" is a plain file,
    // so it describes the same file.
    compat_50_sys___lstat30_args a30{};
    SCARG(&a30, path) = "/f";
    SCARG(&a30, ub) = &o30;
    ASSERT_EQ(compat_50_sys___lstat30(me, &a30, rv), 0);

    EXPECT_EQ(o13.st_ino, static_cast<uint32_t>(at<uint64_t>(cur, 16)));
    EXPECT_EQ(o30.st_ino, at<uint64_t>(cur, 16));
    EXPECT_EQ(o13.st_mode, at<uint32_t>(cur, 8));
    EXPECT_EQ(o30.st_mode, 0100644u);
    EXPECT_EQ(o30.st_mtimespec.tv_sec, static_cast<int32_t>(at<int64_t>(cur, 64)));
    EXPECT_EQ(o13.st_size, 0);

    SCARG(&a13, path) = "/none";
    EXPECT_EQ(compat_30_sys___stat13(me, &a13, rv), ENOENT);
    SCARG(&a13, path) = "/f";
    // A bad user address: the lookup of "/f" succeeds, and the error has to come from copying the
    // record out.
    SCARG(&a13, ub) = reinterpret_cast<struct stat13*>(16);
    EXPECT_EQ(compat_30_sys___stat13(me, &a13, rv), EFAULT);
}

TEST_F(CompatVfsCalls, GetfsstatFillsWholeRecordsOnly) {
    mount_fresh("/second");
    register_t count = -1;
    compat_20_sys_getfsstat_args a{};
    // With no buffer the call only counts the mounts.
    SCARG(&a, buf) = nullptr;
    SCARG(&a, bufsize) = 0;
    SCARG(&a, flags) = 0;
    ASSERT_EQ(compat_20_sys_getfsstat(me, &a, &count), 0);
    const auto n = static_cast<size_t>(count);
    // At least the root and "/second"; mounts from before the test may add to it.
    EXPECT_GE(n, 2u);

    std::vector<unsigned char> buf(3 * 256, 0x5a);
    SCARG(&a, buf) = reinterpret_cast<struct statfs12*>(buf.data());
    // Room for one record of 256 bytes and 44 bytes more. The count must be 1, and the byte after
    // the first record must keep its 0x5a.
    SCARG(&a, bufsize) = 300;
    ASSERT_EQ(compat_20_sys_getfsstat(me, &a, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(buf[256], 0x5a);

    SCARG(&a, bufsize) = static_cast<long>(buf.size());
    ASSERT_EQ(compat_20_sys_getfsstat(me, &a, &count), 0);
    // The buffer holds three records, so the count is the smaller of three and the number of
    // mounts.
    EXPECT_EQ(static_cast<size_t>(count), std::min<size_t>(n, 3));
    bool second = false;
    for (size_t i = 0; i < static_cast<size_t>(count); i++) {
        const char* on = reinterpret_cast<const char*>(buf.data() + i * 256 + 76);
        if (strcmp(on, "/second") == 0) {
            second = true;
            EXPECT_EQ(at<int16_t>(buf.data() + i * 256, 0), 0);  // tmpfs has no old number
            EXPECT_STREQ(reinterpret_cast<const char*>(buf.data() + i * 256 + 60), "tmpfs");
        }
    }
    EXPECT_TRUE(second);
}

TEST_F(CompatVfsCalls, OldDirectoryReadListsWhatTheCurrentOneDoes) {
    ASSERT_EQ(mkdir("/d"), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 40; i++) {
        // The names grow from no to 39 trailing letters, so the record lengths vary and the reads
        // end at different places in the buffer.
        names.push_back("file-" + std::to_string(i) + std::string(static_cast<size_t>(i), 'q'));
        ASSERT_EQ(create(("/d/" + names.back()).c_str()), 0);
    }
    names.push_back(".");
    names.push_back("..");
    std::sort(names.begin(), names.end());

    // Small buffers: the walk comes back many times.
    const int fd = open_dir("/d");
    std::vector<std::string> got;
    std::vector<unsigned char> buf(200);
    // Bounds the loop in case the offset stops moving. There are 42 entries and a read that is not
    // the last gives at least one, so 100 rounds are enough.
    for (int round = 0; round < 100; round++) {
        compat_30_sys_getdents_args a{};
        SCARG(&a, fd) = fd;
        SCARG(&a, buf) = reinterpret_cast<char*>(buf.data());
        SCARG(&a, count) = buf.size();
        ASSERT_EQ(compat_30_sys_getdents(me, &a, rv), 0);
        if (rv[0] == 0) break;
        for (const auto& e : parse(buf, static_cast<size_t>(rv[0]))) got.push_back(e.name);
    }
    std::sort(got.begin(), got.end());
    // Both lists are sorted and compared whole, so a lost entry fails the test just as a repeated
    // one does.
    EXPECT_EQ(got, names);
    close(fd);

    // A file is no directory; a directory not open for reading is EBADF.
    ASSERT_EQ(create("/plain"), 0);
    const int ffd = open_dir("/plain");
    compat_30_sys_getdents_args a{};
    SCARG(&a, fd) = ffd;
    SCARG(&a, buf) = reinterpret_cast<char*>(buf.data());
    SCARG(&a, count) = buf.size();
    EXPECT_EQ(compat_30_sys_getdents(me, &a, rv), EINVAL);
    close(ffd);
    // This descriptor was never opened in the test's table.
    SCARG(&a, fd) = 99;
    EXPECT_EQ(compat_30_sys_getdents(me, &a, rv), EBADF);
}

TEST_F(CompatVfsCalls, OldHandlesAreTwentyEightBytes) {
    ASSERT_EQ(create("/h"), 0);
    // Four bytes longer than an old handle and filled with 0x77, so that a write past the handle
    // shows.
    unsigned char fh[COMPAT_FHANDLE_SIZE + 4];
    memset(fh, 0x77, sizeof fh);
    compat_30_sys_getfh_args g{};
    SCARG(&g, fname) = "/h";
    SCARG(&g, fhp) = fh;
    ASSERT_EQ(compat_30_sys_getfh(me, &g, rv), 0);
    EXPECT_EQ(fh[COMPAT_FHANDLE_SIZE], 0x77);

    struct stat13 o13;
    compat_30_sys_fhstat_args s{};
    SCARG(&s, fhp) = fh;
    SCARG(&s, sb) = &o13;
    ASSERT_EQ(compat_30_sys_fhstat(me, &s, rv), 0);
    struct stat13 by_path;
    compat_30_sys___stat13_args p13{};
    SCARG(&p13, path) = "/h";
    SCARG(&p13, ub) = &by_path;
    ASSERT_EQ(compat_30_sys___stat13(me, &p13, rv), 0);
    // The handle and the path must lead to the same file.
    EXPECT_EQ(o13.st_ino, by_path.st_ino);

    unsigned char sf[256];
    compat_20_sys_fhstatfs_args f{};
    SCARG(&f, fhp) = fh;
    SCARG(&f, buf) = reinterpret_cast<struct statfs12*>(sf);
    ASSERT_EQ(compat_20_sys_fhstatfs(me, &f, rv), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(sf + 60), "tmpfs");

    // No mount has this id.
    unsigned char stale[COMPAT_FHANDLE_SIZE];
    memcpy(stale, fh, sizeof stale);
    // Changes one byte in each of the first two 32-bit words; the rest of the handle stays as it
    // was.
    stale[0] ^= 0xff;
    stale[4] ^= 0xff;
    SCARG(&s, fhp) = stale;
    EXPECT_EQ(compat_30_sys_fhstat(me, &s, rv), ESTALE);
    // Both handle calls have to refuse it in the same way.
    SCARG(&f, fhp) = stale;
    EXPECT_EQ(compat_20_sys_fhstatfs(me, &f, rv), ESTALE);
}

TEST_F(CompatVfsCalls, QuotaOperationsOutsideTheOldSetAreRefused) {
    ASSERT_EQ(create("/q"), 0);
    compat_50_sys_quotactl_args a{};
    SCARG(&a, path) = "/q";
    SCARG(&a, uid) = 0;
    SCARG(&a, arg) = nullptr;
    // "/q" exists, so the refusal is due to the command and not to the path.
    for (int cmd : {0x0000, 0x0500, 0x0700, 0x1000}) {
        SCARG(&a, cmd) = cmd;
        EXPECT_EQ(compat_50_sys_quotactl(me, &a, rv), EOPNOTSUPP) << cmd;
    }
    SCARG(&a, path) = "/none";
    // Now the path is the one that is missing, and its own error has to come back instead of the
    // refusal above.
    SCARG(&a, cmd) = 0x0300;
    EXPECT_EQ(compat_50_sys_quotactl(me, &a, rv), ENOENT);
    // Answers without looking at its arguments, which are null here.
    EXPECT_EQ(compat_50_sys_lfs_segwait(me, nullptr, rv), ENOSYS);
}

}  // namespace
