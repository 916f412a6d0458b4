// NFS mounts on the host against a scripted server: the argument record's
// rules and refusals, the argument query and updates, statistics from
// FSSTAT, the server limits from FSINFO, unmount with a busy root, file
// handles, the root over the network refused before the boot configures
// an interface, and
// the module's vfs.nfs nodes.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "kern/tests/sysctl_test_support.h"
#include "nfs/nfs.h"
#include "nfs/nfs_bio.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/tests/nfs_host_env.h"
#include "nfs/tests/nfs_host_mount.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/socket.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "tests/host/host_threads.h"

namespace {

using nfs_host::Mount;
using nfs_host::MountOptions;

// These are version 3 procedure numbers. Version 2 numbers its calls differently, with STATFS at
// 17, so the version 2 handlers below give 17 directly.
constexpr uint32_t kFsstat = 18, kFsinfo = 19, kGetattr = 1;

// The environment is declared before the server, so it is built first and torn down last. Mounts
// are locals of the test bodies and are gone before either member.
struct NfsMount : ::testing::Test {
    nfs_host::Env env;
    nfs_host::Server srv;
};

// ---- The argument record.

// One given argument and where the query reports its outcome.
struct limit_row {
    const char* what;
    int version;
    int sotype;
    // The two member pointers let one loop drive every row: given picks the option to set,
    // reported picks the field to read back. They differ where one limit follows another, as when
    // a read size of 32768 shows up as readdirsize.
    int MountOptions::*given;
    int value;
    int nfs_args::*reported;
    int expect;
    bool tenths = false;  // expect is in tenths of a second, reported in timer ticks
    int flags = 0;        // given although the value is 0
};

// Sizes round down to a multiple of 512 and are then held to the protocol's range: 1000 becomes
// 512, and 100000 becomes 65536 on TCP, 61440 on UDP and 8192 on version 2. A read-ahead of 33 is
// not cut to 32 but dropped, leaving 2, whereas 500 retransmissions are cut to 100.
TEST_F(NfsMount, ArgumentsBecomeTheMountsLimits) {
    const limit_row rows[] = {
        {"read size 1000", 3, SOCK_DGRAM, &MountOptions::rsize, 1000, &nfs_args::rsize, 512},
        {"read size 100000, v3 TCP", 3, SOCK_STREAM, &MountOptions::rsize, 100000, &nfs_args::rsize, 65536},
        {"read size 100000, v3 UDP", 3, SOCK_DGRAM, &MountOptions::rsize, 100000, &nfs_args::rsize, 61440},
        {"read size 100000, v2", 2, SOCK_DGRAM, &MountOptions::rsize, 100000, &nfs_args::rsize, 8192},
        {"write size 1000", 3, SOCK_DGRAM, &MountOptions::wsize, 1000, &nfs_args::wsize, 512},
        {"write size 100000, v3 TCP", 3, SOCK_STREAM, &MountOptions::wsize, 100000, &nfs_args::wsize, 65536},
        {"write size 100, v2", 2, SOCK_DGRAM, &MountOptions::wsize, 100, &nfs_args::wsize, 512},
        {"time-out not given", 3, SOCK_DGRAM, &MountOptions::timeo, 0, &nfs_args::timeo, 30, true},
        {"time-out 0", 3, SOCK_DGRAM, &MountOptions::timeo, 0, &nfs_args::timeo, 30, true, NFSMNT_TIMEO},
        {"time-out 0.1 s", 3, SOCK_DGRAM, &MountOptions::timeo, 1, &nfs_args::timeo, 10, true},
        {"time-out 2.5 s", 3, SOCK_DGRAM, &MountOptions::timeo, 25, &nfs_args::timeo, 25, true},
        {"time-out 100 s", 3, SOCK_DGRAM, &MountOptions::timeo, 1000, &nfs_args::timeo, 600, true},
        {"time-out far beyond", 3, SOCK_DGRAM, &MountOptions::timeo, 0x7fffffff, &nfs_args::timeo, 600, true},
        {"retransmissions 1", 3, SOCK_DGRAM, &MountOptions::retrans, 1, &nfs_args::retrans, 10},
        {"retransmissions 500", 3, SOCK_DGRAM, &MountOptions::retrans, 500, &nfs_args::retrans, 100},
        {"retransmissions 7", 3, SOCK_DGRAM, &MountOptions::retrans, 7, &nfs_args::retrans, 7},
        {"directory reads of 100", 3, SOCK_DGRAM, &MountOptions::readdirsize, 100, &nfs_args::readdirsize, 512},
        {"directory reads of 100000", 3, SOCK_DGRAM, &MountOptions::readdirsize, 100000, &nfs_args::readdirsize,
         8192},
        {"directory reads follow the read size", 3, SOCK_STREAM, &MountOptions::rsize, 32768,
         &nfs_args::readdirsize, 32768},
        {"directory reads follow a v2 read size", 2, SOCK_DGRAM, &MountOptions::rsize, 4096,
         &nfs_args::readdirsize, 4096},
        {"17 groups", 3, SOCK_DGRAM, &MountOptions::maxgrouplist, 17, &nfs_args::maxgrouplist, 16},
        {"5 groups", 3, SOCK_DGRAM, &MountOptions::maxgrouplist, 5, &nfs_args::maxgrouplist, 5},
        {"read-ahead 33", 3, SOCK_DGRAM, &MountOptions::readahead, 33, &nfs_args::readahead, 2},
        {"read-ahead 32", 3, SOCK_DGRAM, &MountOptions::readahead, 32, &nfs_args::readahead, 32},
        {"dead threshold 10", 3, SOCK_DGRAM, &MountOptions::deadthresh, 10, &nfs_args::deadthresh, 9},
        {"dead threshold 3", 3, SOCK_DGRAM, &MountOptions::deadthresh, 3, &nfs_args::deadthresh, 3},
    };
    // Reading the root directory at mount asks for the server's limits;
    // these lower nothing.
    srv.on(3, kFsinfo, [&](nfs_host::Call&, nfs_host::Reply& rep) {
        // The words follow the FSINFO reply order: read maximum, preference and multiple, the same
        // three for writes, then the directory preference, the largest file size, the time
        // granularity in two words and the property bits. The decoder works by position, so a word
        // left out would shift every later limit.
        rep.post_op_attr(&srv.root_attr).u32(65536).u32(65536).u32(512).u32(65536).u32(65536).u32(512);
        rep.u32(65536).u64(~uint64_t{0}).u32(0).u32(1).u32(0x1b);
    });
    const int thz = nfs_timer_hz();
    for (const limit_row& r : rows) {
        SCOPED_TRACE(r.what);
        MountOptions o;
        o.version = r.version;
        o.sotype = r.sotype;
        // Only the one option under test is set, so whatever the query reports for the row comes
        // from that option, the version and the socket type.
        o.*r.given = r.value;
        o.flags = r.flags;
        Mount m(srv, o);
        ASSERT_EQ(m.error, 0);
        struct nfs_args q;
        ASSERT_EQ(m.getargs(&q), 0);
        // The product is taken before the division so that the tenth is not lost early: 25 tenths
        // give 25 * thz / 10 ticks, while 25 / 10 first would leave 2 whole seconds.
        EXPECT_EQ(q.*r.reported, r.tenths ? r.expect * thz / 10 : r.expect);
    }
}

// Flags the mount keeps only where they make sense.
TEST_F(NfsMount, FlagsThatDoNotApplyAreDropped) {
    // The gone column holds the bits that must be missing from the query's answer; 0 means that
    // all the given flags survive.
    struct {
        const char* what;
        int version, sotype, flags, gone;
    } const rows[] = {
        {"no connect on a stream", 3, SOCK_STREAM, NFSMNT_NOCONN, NFSMNT_NOCONN},
        {"cookie translation on v2", 2, SOCK_DGRAM, NFSMNT_XLATECOOKIE, NFSMNT_XLATECOOKIE},
        {"no connect on datagrams stays", 3, SOCK_DGRAM, NFSMNT_NOCONN, 0},
        {"soft and interruptible stay", 3, SOCK_DGRAM, NFSMNT_SOFT | NFSMNT_INT, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Mount m(srv, {.version = r.version, .sotype = r.sotype, .flags = r.flags});
        ASSERT_EQ(m.error, 0);
        struct nfs_args q;
        ASSERT_EQ(m.getargs(&q), 0);
        // Both sides are masked to the flags the row gave, because the mount may report others of
        // its own, such as the version 3 flag.
        EXPECT_EQ(q.flags & r.flags, r.flags & ~r.gone);
    }
}

// Refused records leave nothing behind and send nothing.
TEST_F(NfsMount, RefusedRecords) {
    // Each edit spoils one thing in an otherwise good record. It gets the length as well, since
    // the short record is wrong only in the length passed beside it.
    struct {
        const char* what;
        int version;
        std::function<void(struct nfs_args&, size_t&)> edit;
        int error;
    } const rows[] = {
        {"refused flag 0x100", 3, [](struct nfs_args& a, size_t&) { a.flags |= NFSMNT_REFUSED; }, EPROGUNAVAIL},
        {"Kerberos flag 0x400", 3, [](struct nfs_args& a, size_t&) { a.flags |= NFSMNT_KERB; }, EPROGUNAVAIL},
        {"record version 2", 3, [](struct nfs_args& a, size_t&) { a.version = 2; }, EPROGMISMATCH},
        {"short record", 3, [](struct nfs_args&, size_t& len) { len = sizeof(struct nfs_args) - 1; }, EINVAL},
        {"v2 handle of 28 bytes", 2, [](struct nfs_args& a, size_t&) { a.fhsize = 28; }, EINVAL},
        {"v2 handle of 64 bytes", 2, [](struct nfs_args& a, size_t&) { a.fhsize = 64; }, EINVAL},
        {"handle of 65 bytes", 3, [](struct nfs_args& a, size_t&) { a.fhsize = 65; }, EINVAL},
        {"negative handle size", 3, [](struct nfs_args& a, size_t&) { a.fhsize = -1; }, EINVAL},
        {"unreadable host name", 3, [](struct nfs_args& a, size_t&) { a.hostname = nullptr; }, EFAULT},
    };
    // One byte more than the largest version 3 handle, so the 65-byte row points at memory that
    // really holds 65 bytes. Its EINVAL then comes from the size check and not from a failed copy.
    std::vector<uint8_t> big(NFSX_V3FHMAX + 1, 7);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Calls of earlier rows are dropped, so the empty list checked at the end speaks for this
        // row alone.
        srv.calls.clear();
        Mount m(srv, {.version = r.version}, [&](struct nfs_args& a, size_t& len) {
            // The handle pointer is set before the row's edit runs, so an edit has the last word
            // on every field.
            a.fh = big.data();
            r.edit(a, len);
        });
        EXPECT_EQ(m.error, r.error);
        EXPECT_EQ(m.mp, nullptr);
        EXPECT_TRUE(srv.calls.empty());
    }
}

// The query answers with the mount's own record and no kernel address;
// an update changes limits but never the version or cookie translation,
// and refuses Kerberos as the mount does.
TEST_F(NfsMount, ArgumentQueryAndUpdate) {
    Mount m(srv, {.version = 3, .flags = NFSMNT_XLATECOOKIE | NFSMNT_SOFT, .rsize = 4096, .retrans = 4});
    ASSERT_EQ(m.error, 0);
    struct nfs_args q;
    // The fill value marks bytes the query did not write. The buffer is larger than the address,
    // which leaves room to see a copy that runs too far.
    std::vector<uint8_t> addr(64, 0xee);
    ASSERT_EQ(m.getargs(&q, addr.data()), 0);
    EXPECT_EQ(q.version, NFS_ARGSVERSION);
    EXPECT_EQ(q.fh, nullptr);
    EXPECT_EQ(q.fhsize, 0);
    EXPECT_EQ(q.leaseterm, 0);
    EXPECT_EQ(q.hostname, nullptr);
    EXPECT_EQ(q.sotype, SOCK_DGRAM);
    EXPECT_EQ(q.rsize, 4096);
    EXPECT_EQ(q.retrans, 4);
    ASSERT_EQ(q.addrlen, static_cast<int>(m.addr.size()));
    EXPECT_EQ(std::vector<uint8_t>(addr.begin(), addr.begin() + q.addrlen), m.addr);
    // The first byte after the address still has the fill value, so the copy stopped at the
    // address length.
    EXPECT_EQ(addr[m.addr.size()], 0xee);
    // Without an address buffer the query still succeeds and reports a length of 0.
    ASSERT_EQ(m.getargs(&q, nullptr), 0);
    EXPECT_EQ(q.addrlen, 0);

    // The update asks for version 2 and leaves out cookie translation. The mount must ignore both
    // differences, yet take the new read size and the cleared soft flag.
    MountOptions o{.version = 2, .rsize = 2048};
    struct nfs_args u = m.args(o);
    u.flags &= ~NFSMNT_SOFT;
    ASSERT_EQ(m.update(u), 0);
    ASSERT_EQ(m.getargs(&q), 0);
    EXPECT_EQ(q.rsize, 2048);
    EXPECT_EQ(q.flags & (NFSMNT_NFSV3 | NFSMNT_XLATECOOKIE | NFSMNT_SOFT), NFSMNT_NFSV3 | NFSMNT_XLATECOOKIE);
    u.flags |= NFSMNT_KERB;
    EXPECT_EQ(m.update(u), EPROGUNAVAIL);

    // A mount record the query or an update finds without a mount.
    struct mount* bare = vfs_mountalloc(vfs_getopsbyname("nfs"), nullptr);
    // The new record comes back busy. That hold is given up here, and vfs_destroy at the end
    // disposes of the record, which has had no NFS state attached in between.
    vfs_unbusy(bare, false, nullptr);
    size_t len = sizeof q;
    bare->mnt_flag |= MNT_GETARGS;
    EXPECT_EQ(bare->mnt_op->vfs_mount(bare, m.path, &q, &len), EIO);
    // A plain assignment, not an or: the query flag from the call before must go, or this call
    // would be taken as another query.
    bare->mnt_flag = MNT_UPDATE;
    // The Kerberos flag is still set from the refused update above. Left in place, it could bring
    // EPROGUNAVAIL instead of the EIO expected for a missing mount.
    u.flags &= ~NFSMNT_KERB;
    EXPECT_EQ(bare->mnt_op->vfs_mount(bare, m.path, &u, &len), EIO);
    vfs_destroy(bare);
}

// ---- Statistics and limits from the server.

TEST_F(NfsMount, StatvfsFromFsstat) {
    // Version 3: bytes in 512-byte blocks, a negative available count
    // reported as none, reserved = free - available.
    srv.on(3, kFsstat, [&](nfs_host::Call&, nfs_host::Reply& r) {
        // In 512-byte blocks, 1 << 20 bytes are 2048 total and 1 << 19 are 1024 free. The
        // available count is -1024 when read as signed, which is -2 blocks: it is reported as 0,
        // but the reserve is still 1024 - (-2) = 1026.
        r.post_op_attr(&srv.root_attr).u64(1 << 20).u64(1 << 19).u64(~uint64_t{1023});
        r.u64(1000).u64(600).u64(500).u32(0);
    });
    // Version 2: the server's block size and counts, sign-extended.
    srv.on(2, 17, [](nfs_host::Call&, nfs_host::Reply& r) {
        // The words are transfer size, block size, total, free and available blocks. The free
        // count 0xffffffff is -1 as a signed 32-bit value and so widens to all ones in the 64-bit
        // field.
        r.u32(8192).u32(4096).u32(100).u32(0xffffffffu).u32(7);
    });
    struct statvfs s;
    {
        Mount m(srv, {.version = 3, .flags = NFSMNT_SOFT, .rsize = 4096});
        ASSERT_EQ(m.error, 0);
        // Filled with a pattern so that a field the call forgets shows up as garbage. With a
        // zeroed record, the fields expected to be 0 would pass without being written.
        memset(&s, 0xa5, sizeof s);
        ASSERT_EQ(VFS_STATVFS(m.mp, &s), 0);
        // The mount's flags, not the NFS options (soft would read as
        // read-only).
        EXPECT_EQ(s.f_flag, static_cast<uint32_t>(m.mp->mnt_flag));
        EXPECT_EQ(s.f_bsize, 512u);
        EXPECT_EQ(s.f_frsize, 512u);
        EXPECT_EQ(s.f_iosize, 4096u);
        EXPECT_EQ(s.f_blocks, 2048u);
        EXPECT_EQ(s.f_bfree, 1024u);
        EXPECT_EQ(s.f_bavail, 0u);
        EXPECT_EQ(s.f_bresvd, 1026u);
        EXPECT_EQ(s.f_files, 1000u);
        EXPECT_EQ(s.f_ffree, 600u);
        // The available file count repeats the free count of 600; the 500 in the reply is not
        // used, and so the file reserve is 0.
        EXPECT_EQ(s.f_favail, 600u);
        EXPECT_EQ(s.f_fresvd, 0u);
        EXPECT_EQ(s.f_namemax, 255u);
        EXPECT_STREQ(s.f_fstypename, "nfs");
        EXPECT_STREQ(s.f_mntfromname, m.host);
        EXPECT_STREQ(s.f_mntonname, m.path);
    }
    {
        Mount m(srv, {.version = 2});
        ASSERT_EQ(m.error, 0);
        // Mounting has already made calls of its own, so the check below counts from here.
        const size_t calls = srv.calls.size();
        memset(&s, 0xa5, sizeof s);
        ASSERT_EQ(VFS_STATVFS(m.mp, &s), 0);
        EXPECT_EQ(s.f_bsize, 512u);
        EXPECT_EQ(s.f_frsize, 4096u);
        EXPECT_EQ(s.f_blocks, 100u);
        EXPECT_EQ(s.f_bfree, ~uint64_t{0});
        EXPECT_EQ(s.f_bavail, 7u);
        EXPECT_EQ(s.f_files, 0u);
        EXPECT_EQ(s.f_ffree, 0u);
        // Version 2 has no FSINFO: the one call is STATFS.
        ASSERT_EQ(srv.calls.size(), calls + 1);
        EXPECT_EQ(srv.calls.back().vers, 2u);
        EXPECT_EQ(srv.calls.back().proc, 17u);
    }
}

// An NFS status from the server reaches the caller unchanged, while a reply that cannot be decoded
// becomes EBADRPC. The version 2 body here has two of its five words.
TEST_F(NfsMount, StatvfsReportsTheServersStatus) {
    srv.on(3, kFsstat, [&](nfs_host::Call&, nfs_host::Reply& r) {
        r.status = NFSERR_STALE;
        r.post_op_attr(&srv.root_attr);
    });
    // Too short a body is a broken reply.
    srv.on(2, 17, [](nfs_host::Call&, nfs_host::Reply& r) { r.u32(8192).u32(4096); });
    struct statvfs s;
    Mount m3(srv, {.version = 3});
    ASSERT_EQ(m3.error, 0);
    EXPECT_EQ(VFS_STATVFS(m3.mp, &s), NFSERR_STALE);
    Mount m2(srv, {.version = 2});
    ASSERT_EQ(m2.error, 0);
    EXPECT_EQ(VFS_STATVFS(m2.mp, &s), EBADRPC);
}

// The server's limits are asked for once per mount and lower the sizes
// (a size fixed at mount keeps out of the preference, never of the
// maximum).
TEST_F(NfsMount, FsinfoOncePerMountLowersTheSizes) {
    // The parts of the reply that the rows vary. The multiples, time granularity and property bits
    // stay fixed in the handler.
    struct fsinfo {
        uint32_t rtmax, rtpref, wtmax, wtpref, dtpref;
        uint64_t maxfile;
    };
    // Preferences round up to 512 (1000 gives 1024, 1500 gives 1536) and maximums round down (1000
    // gives 512). A maximum of 100 would round down to 0, so it is used as it is. Directory reads
    // are also held to the read maximum. A largest file size of 0 or all ones falls back to the
    // client's own limit.
    struct {
        const char* what;
        MountOptions o;
        fsinfo f;
        int rsize, wsize, readdirsize;
        uint64_t maxfile;
    } const rows[] = {
        {"preferred 4096 writes", {}, {65536, 8192, 65536, 4096, 8192, 1 << 30}, 8192, 4096, 8192, 1 << 30},
        {"preferred 1000 reads round up", {}, {65536, 1000, 65536, 8192, 8192, 0}, 1024, 8192, 8192,
         NFS_MAXFILESIZE_V3},
        {"a 100-byte write maximum", {}, {65536, 8192, 100, 100, 8192, 4096}, 8192, 100, 8192, 4096},
        {"a 1000-byte read maximum", {}, {1000, 512, 65536, 8192, 8192, ~uint64_t{0}}, 512, 8192, 512,
         NFS_MAXFILESIZE_V3},
        {"a given write size keeps over the preference", {.wsize = 8192}, {65536, 8192, 65536, 4096, 8192, 1 << 20},
         8192, 8192, 8192, 1 << 20},
        {"a given read size yields to the maximum", {.rsize = 8192}, {2048, 1024, 65536, 8192, 8192, 1 << 20}, 2048,
         8192, 2048, 1 << 20},
        {"directory reads of 1500 preferred", {}, {65536, 8192, 65536, 8192, 1500, 1 << 20}, 8192, 8192, 1536,
         1 << 20},
        {"preferences under 512 are ignored", {}, {65536, 256, 65536, 256, 256, 1 << 20}, 8192, 8192, 8192,
         1 << 20},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        srv.calls.clear();
        // The handler takes its own copy, since it stays registered with the server after this
        // pass of the loop has ended.
        const fsinfo f = r.f;
        srv.on(3, kFsinfo, [&, f](nfs_host::Call&, nfs_host::Reply& rep) {
            rep.post_op_attr(&srv.root_attr).u32(f.rtmax).u32(f.rtpref).u32(512);
            rep.u32(f.wtmax).u32(f.wtpref).u32(512).u32(f.dtpref).u64(f.maxfile).u32(0).u32(1).u32(0x1b);
        });
        Mount m(srv, r.o);
        ASSERT_EQ(m.error, 0);
        struct statvfs s;
        ASSERT_EQ(VFS_STATVFS(m.mp, &s), 0);
        // The second call shows that the limits are remembered: FSSTAT goes out again, FSINFO does
        // not.
        ASSERT_EQ(VFS_STATVFS(m.mp, &s), 0);
        EXPECT_EQ(srv.count(kFsinfo), 1);
        EXPECT_EQ(srv.count(kFsstat), 2);
        const struct nfs_mount_state* nmp = m.nmp();
        EXPECT_NE(nmp->nm_iflag & NFSMNT_GOTFSINFO, 0);
        EXPECT_EQ(nmp->nm_rsize, r.rsize);
        EXPECT_EQ(nmp->nm_wsize, r.wsize);
        EXPECT_EQ(nmp->nm_readdirsize, r.readdirsize);
        EXPECT_EQ(nmp->nm_maxfilesize, r.maxfile);
        const int smaller = r.rsize < r.wsize ? r.rsize : r.wsize;
        // The shift is the lowest set bit of the smaller size, not its rounded logarithm: 4096
        // gives 12, while the 100-byte write maximum gives 2, because 100 is divisible by 4 but
        // not by 8.
        EXPECT_EQ(m.mp->mnt_fs_bshift, __builtin_ffs(smaller) - 1);
    }
}

// A failed FSINFO leaves the limits unknown, so the next statistics call
// asks again.
TEST_F(NfsMount, FailedFsinfoIsAskedAgain) {
    srv.on(3, kFsinfo, [&](nfs_host::Call&, nfs_host::Reply& r) {
        r.status = NFSERR_SERVERFAULT;
        r.post_op_attr(nullptr);
    });
    Mount m(srv, {});
    ASSERT_EQ(m.error, 0);
    // Reading the root directory at mount has asked once already.
    const int asked = srv.count(kFsinfo);
    struct statvfs s;
    EXPECT_EQ(VFS_STATVFS(m.mp, &s), 0);
    EXPECT_EQ(VFS_STATVFS(m.mp, &s), 0);
    // One further FSINFO for each of the two statistics calls, both of which succeed although the
    // limits stay unknown.
    EXPECT_EQ(srv.count(kFsinfo), asked + 2);
    EXPECT_EQ(m.nmp()->nm_iflag & NFSMNT_GOTFSINFO, 0);
    EXPECT_EQ(m.nmp()->nm_wsize, NFS_WSIZE);
}

// ---- Unmount, root and handles.

TEST_F(NfsMount, UnmountWithABusyRootIsRefused) {
    // VFS_ROOT returns the root vnode locked and referenced. Unlocking it leaves the reference,
    // and that alone makes the plain unmount fail with EBUSY until vrele drops it.
    Mount m(srv, {});
    ASSERT_EQ(m.error, 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(VFS_ROOT(m.mp, &vp), 0);
    EXPECT_EQ(vp, m.root);
    (void)VOP_UNLOCK(vp);
    EXPECT_EQ(m.unmount(0), EBUSY);
    // Still mounted and serving.
    struct statvfs s;
    EXPECT_EQ(VFS_STATVFS(m.mp, &s), 0);
    vrele(vp);
    EXPECT_EQ(m.unmount(0), 0);

    Mount forced(srv, {});
    ASSERT_EQ(forced.error, 0);
    ASSERT_EQ(VFS_ROOT(forced.mp, &vp), 0);
    (void)VOP_UNLOCK(vp);
    // A forced unmount goes through in spite of the reference. The holder still has to release the
    // vnode afterwards, when its mount is already gone.
    EXPECT_EQ(forced.unmount(MNT_FORCE), 0);
    vrele(vp);
}

// An I/O thread given the mount takes the mount lock again after its last
// buffer is done, which may be after the unmount's flush returned: the
// mount state must outlive it (the host build's checker catches a use of
// freed memory).
struct iod_like {
    // The thread stands in for an I/O thread by way of the count it gives back. The count and the
    // left flag change under one hold of nm_lock, so whoever sees the count drop under that lock
    // also finds left set.
    struct nfs_mount_state* nmp;
    bool left = false;
    static void run(void* arg) {
        auto* me = static_cast<iod_like*>(arg);
        (void)kpause("iodlike", false, 5, nullptr);
        mutex_enter(&me->nmp->nm_lock);
        me->nmp->nm_bufqiods--;
        me->left = true;
        mutex_exit(&me->nmp->nm_lock);
        kthread_exit(0);
    }
};

TEST_F(NfsMount, UnmountOutwaitsAnIoThreadOnTheMount) {
    Mount m(srv, {});
    ASSERT_EQ(m.error, 0);
    iod_like iod{m.nmp()};
    mutex_enter(&iod.nmp->nm_lock);
    // The count goes up before the thread starts, so the unmount below finds the mount in use
    // however late the thread first runs.
    iod.nmp->nm_bufqiods++;
    mutex_exit(&iod.nmp->nm_lock);
    struct lwp* t = nullptr;
    ASSERT_EQ(kthread_create(PRI_NONE, 0, nullptr, iod_like::run, &iod, &t, "iodlike"), 0);
    EXPECT_EQ(m.unmount(0), 0);
    // The thread sleeps a few ticks before it lets go, so this holds only if the unmount waited
    // for it.
    EXPECT_TRUE(iod.left);
    // The thread's argument lives on this stack, so the thread must have ended before the test
    // returns.
    nfs_host::join({t});
}

// A file handle as the generic layer passes it: a 16-bit length that counts the 4-byte header, a
// 16-bit reserved word, then the server's handle. Eight bytes beyond the largest handle leave room
// for the oversized 72-byte case.
struct fid_buf {
    uint8_t b[4 + NFSX_V3FHMAX + 8] = {};
    struct fid* fid() { return reinterpret_cast<struct fid*>(b); }
    // The length field is written as given and is independent of how many handle bytes are copied,
    // so a test can state a length that does not fit the contents.
    void set(int len, const std::vector<uint8_t>& fh) {
        memset(b, 0, sizeof b);
        const uint16_t head[2] = {static_cast<uint16_t>(len), 0};
        memcpy(b, head, sizeof head);
        memcpy(b + 4, fh.data(), fh.size() < sizeof b - 4 ? fh.size() : sizeof b - 4);
    }
};

TEST_F(NfsMount, FileHandlesRoundTrip) {
    Mount m(srv, {});
    ASSERT_EQ(m.error, 0);
    fid_buf f;
    const size_t need = srv.root_fh.size() + 4;
    // One byte too few: the call must fail with E2BIG and put the needed size into the variable,
    // so that a caller can retry with a larger buffer.
    size_t size = need - 1;
    EXPECT_EQ(VFS_VPTOFH(m.root, f.fid(), &size), E2BIG);
    EXPECT_EQ(size, need);
    size = sizeof f.b;
    ASSERT_EQ(VFS_VPTOFH(m.root, f.fid(), &size), 0);
    EXPECT_EQ(size, need);
    EXPECT_EQ(f.fid()->fid_len, need);
    EXPECT_EQ(f.fid()->fid_reserved, 0);
    EXPECT_EQ(std::vector<uint8_t>(f.b + 4, f.b + need), srv.root_fh);

    struct vnode* vp = nullptr;
    ASSERT_EQ(VFS_FHTOVP(m.mp, f.fid(), &vp), 0);
    EXPECT_EQ(vp, m.root);
    // The vnode came back locked and referenced; vput gives up both.
    vput(vp);

    struct {
        const char* what;
        int len;
    } const bad[] = {{"no header", 3}, {"not whole words", 10}, {"empty handle", 4}, {"68-byte handle", 72}};
    // Lengths include the header: 3 is shorter than the header itself, 10 is not a multiple of 4,
    // 4 leaves no handle, and 72 leaves 68 bytes where version 3 allows 64.
    for (const auto& r : bad) {
        SCOPED_TRACE(r.what);
        f.set(r.len, srv.root_fh);
        // A non-null start value, so the null check below proves that the failing call cleared the
        // pointer.
        vp = reinterpret_cast<struct vnode*>(1);
        EXPECT_EQ(VFS_FHTOVP(m.mp, f.fid(), &vp), EINVAL);
        EXPECT_EQ(vp, nullptr);
    }

    // A handle the server no longer knows.
    srv.on(3, kGetattr, [](nfs_host::Call&, nfs_host::Reply& r) { r.status = NFSERR_STALE; });
    // A length of 12 is the header and eight handle bytes, which is well formed. The refusal
    // therefore comes from the server's answer to GETATTR and not from the length checks.
    f.set(12, {1, 2, 3, 4, 5, 6, 7, 8});
    vp = reinterpret_cast<struct vnode*>(1);
    EXPECT_EQ(VFS_FHTOVP(m.mp, f.fid(), &vp), NFSERR_STALE);
    EXPECT_EQ(vp, nullptr);
}

TEST_F(NfsMount, Version2HandlesAre32Bytes) {
    // The root handle must have the version 2 size before the mount is made, since the mount takes
    // it from the server's description.
    srv.root_fh.assign(NFSX_V2FH, 0x22);
    Mount m(srv, {.version = 2});
    ASSERT_EQ(m.error, 0);
    fid_buf f;
    struct vnode* vp = nullptr;
    // 28 bytes are whole words and within the version 3 limit, so it is the fixed version 2 size
    // that refuses them.
    f.set(4 + 28, srv.root_fh);
    EXPECT_EQ(VFS_FHTOVP(m.mp, f.fid(), &vp), EINVAL);
    f.set(4 + 32, srv.root_fh);
    ASSERT_EQ(VFS_FHTOVP(m.mp, f.fid(), &vp), 0);
    EXPECT_EQ(vp, m.root);
    vput(vp);
}

// ---- The root over the network.

TEST_F(NfsMount, RootNeedsAnInterfaceAndABootMethod) {
    nfs_host::vfs_up();
    // The root device is global and is pointed at a local below. It must be put back before the
    // test returns, or it would be left pointing into a dead stack frame.
    device_t saved = root_device;
    struct device dv{};
    const struct mount* first = mountlist.tqh_first;
    struct {
        const char* what;
        device_t dev;
        int cls;
        int error;
    } const rows[] = {
        {"no root device", nullptr, 0, ENODEV},
        {"a disk", &dv, DEVCLASS_DISK, ENODEV},
        // The boot configures the interface of that name: none is attached.
        {"an interface the boot cannot find", &dv, DEVCLASS_IFNET, ENXIO},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        dv.dv_class = r.cls;
        root_device = r.dev;
        EXPECT_EQ(nfs_vfsops.vfs_mountroot(), r.error);
        // The head of the mount list is unchanged, so the refused root was not put in front of it.
        EXPECT_EQ(mountlist.tqh_first, first);
    }
    // The clock was set to a minute past the epoch before the boot
    // method was asked.
    EXPECT_GE(time_second, 60);
    root_device = saved;
}

// ---- The module.

struct NfsModule : ::testing::Test {
    nfs_host::Env env;
    void SetUp() override { nfs_host::vfs_up(); }
    // All the nodes read through here have names of three parts, hence the fixed length. The casts
    // only satisfy the parameter types of old_sysctl.
    static int rw(const int* name, void* oldp, size_t* oldlen, const void* newp, size_t newlen) {
        return old_sysctl(const_cast<int*>(name), 3, oldp, oldlen, const_cast<void*>(newp), newlen, nullptr);
    }
};

TEST_F(NfsModule, NodesOfTheType) {
    // The set-up has already attached the type, so a second start is refused with EEXIST and the
    // nodes checked below remain the first ones.
    EXPECT_EQ(nfs_modcmd(MODULE_CMD_INIT, nullptr), EEXIST);
    EXPECT_EQ(nfs_modcmd(MODULE_CMD_STAT, nullptr), ENOTTY);
    const int vfs[] = {CTL_VFS};
    EXPECT_EQ(sysctl_test::child_number(vfs, 1, "nfs"), 2);
    const int nfs[] = {CTL_VFS, 2};
    EXPECT_EQ(sysctl_test::child_number(nfs, 2, "nfsstats"), 1);
    EXPECT_EQ(sysctl_test::child_number(nfs, 2, "iothreads"), 2);

    // The statistics block, read and written whole.
    const int stats[] = {CTL_VFS, 2, 1};
    size_t len = 0;
    // With no buffer to fill, the call reports the size of the block.
    ASSERT_EQ(rw(stats, nullptr, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 332u);
    // The counter is set directly in the client's own block, so reading 41 through the node shows
    // that the node serves that block. Writing zeros back must likewise clear the global.
    nfsstats.rpccnt[NFSPROC_FSSTAT] = 41;
    struct nfsstats got;
    len = sizeof got;
    ASSERT_EQ(rw(stats, &got, &len, nullptr, 0), 0);
    EXPECT_EQ(got.rpccnt[NFSPROC_FSSTAT], 41u);
    struct nfsstats zero{};
    ASSERT_EQ(rw(stats, nullptr, nullptr, &zero, sizeof zero), 0);
    EXPECT_EQ(nfsstats.rpccnt[NFSPROC_FSSTAT], 0u);
}

TEST_F(NfsModule, IothreadsAreBoundedAndCanBeNone) {
    const int node[] = {CTL_VFS, 2, 2};
    // A count beyond the maximum is cut to it and the write still succeeds; 0 is accepted and
    // leaves no I/O threads.
    struct {
        int written, read;
    } const rows[] = {{200, NFS_MAXIOTHREADS}, {3, 3}, {0, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.written);
        ASSERT_EQ(rw(node, nullptr, nullptr, &r.written, sizeof r.written), 0);
        // Starts at -1 so that the row expecting 0 cannot pass on a value that was not written.
        int now = -1;
        size_t len = sizeof now;
        ASSERT_EQ(rw(node, &now, &len, nullptr, 0), 0);
        EXPECT_EQ(now, r.read);
        EXPECT_EQ(nfs_numasync, r.read);
    }
    // The last row leaves the client without I/O threads, and that count is global, so it is reset
    // for the tests that follow.
    nfs_host::iothreads_reset();
}

}  // namespace
