// The data calls against a scripted server: WRITE pieces, short counts,
// stability and the server's write verifier; COMMIT; READ pieces and
// replies that claim more than was asked; READLINK's length limit.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "nfs/nfs_vnops.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/nfsproto.h"
#include "nfs/tests/nfs_calls_test_support.h"
#include "nfs/tests/nfs_host_env.h"
#include "nfs/tests/nfs_host_mount.h"
#include "sys/errno.h"
#include "sys/vnode.h"

namespace {

using nfs_calls_test::args3;
using nfs_calls_test::file_attr;
using nfs_calls_test::kuio;
using nfs_calls_test::node_of;
using nfs_host::Attr;
using nfs_host::Call;
using nfs_host::Mount;
using nfs_host::Reply;

constexpr uint32_t kRead = 6, kWrite = 7, kCommit = 21, kReadlink = 5;
constexpr uint32_t kV2Read = 6, kV2Readlink = 5;

// The mount already holds write verifier 0xa.
void know_verifier(Mount& m) {
    const uint8_t a[8] = {0, 0, 0, 0, 0, 0, 0, 0xa};
    memcpy(m.nmp()->nm_writeverf, a, 8);
    m.nmp()->nm_iflag |= NFSMNT_HASWRITEVERF;
}

// One WRITE as the server saw it.
struct sent_write {
    uint64_t off;
    uint32_t count;
    uint32_t stable;
    std::vector<uint8_t> data;
};

struct NfsData : ::testing::Test {
    nfs_host::Env env;
    nfs_host::Server srv;
    nfs_calls_test::thread_cred cred;  // after the environment: kauth is up
    std::vector<sent_write> writes;
    Attr attr = file_attr(7);

    NfsData() { srv.root_fh = nfs_calls_test::fh_of(0x52); }  // a handle version 2 can carry

    // WRITE answers: each reply from next(piece number, count asked).
    struct answer {
        uint32_t count;
        uint32_t committed;
        uint64_t verf;
    };
    void serve_writes(std::function<answer(size_t, uint32_t)> next) {
        srv.on(3, kWrite, [this, next](Call& c, Reply& r) {
            args3 a(c);
            sent_write w;
            w.off = a.rest.u64();
            w.count = a.rest.u32();
            w.stable = a.rest.u32();
            w.data = a.rest.opaque();
            const answer ans = next(writes.size(), w.count);
            writes.push_back(w);
            r.write3(&attr, &attr, ans.count, ans.committed, ans.verf);
        });
    }

    static std::vector<uint8_t> pattern(size_t n) { return nfs_calls_test::pattern(n, 3); }
};

// A short count gives the rest back to the uio: the next call of the same
// pass sends exactly the bytes the server did not take, whether the data
// is copied or sent from the caller's own pages (odd lengths take the XDR
// padding).
TEST_F(NfsData, ShortWriteCountResendsTheRest) {
    struct row {
        bool pageprotected;
        size_t total;
        uint32_t first_count;
    } rows[] = {{false, 8192, 3000}, {true, 8192, 3000}, {true, 8191, 4001}, {false, 5, 2}};
    for (const row& w : rows) {
        SCOPED_TRACE(testing::Message() << "protected " << w.pageprotected << " total " << w.total);
        writes.clear();
        serve_writes([&](size_t i, uint32_t asked) {
            return answer{i == 0 ? w.first_count : asked, NFSV3WRITE_UNSTABLE, 0x1111};
        });
        Mount m(srv);
        ASSERT_EQ(m.error, 0);
        struct vnode* vp = node_of(m, nfs_calls_test::fh_of(0x21), attr);
        std::vector<uint8_t> src = pattern(w.total);
        kuio k(src.data(), src.size(), 4096, UIO_WRITE);
        int iomode = NFSV3WRITE_UNSTABLE;
        bool stale = true;
        ASSERT_EQ(nfs_writerpc(vp, &k.uio, &iomode, w.pageprotected, &stale), 0);
        EXPECT_FALSE(stale);
        EXPECT_EQ(iomode, NFSV3WRITE_UNSTABLE);
        EXPECT_EQ(k.uio.uio_resid, 0u);
        EXPECT_EQ(k.uio.uio_offset, static_cast<off_t>(4096 + w.total));
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].off, 4096u);
        EXPECT_EQ(writes[0].count, w.total);
        EXPECT_EQ(writes[1].off, 4096u + w.first_count);
        EXPECT_EQ(writes[1].count, w.total - w.first_count);
        EXPECT_EQ(writes[0].data, src);
        EXPECT_EQ(writes[1].data, std::vector<uint8_t>(src.begin() + w.first_count, src.end()));
        vput(vp);
    }
}

// A verifier that changes under unstable data already sent in the pass
// sends the whole pass again; on a single piece there is nothing earlier
// to resend, and an unchanged verifier sends nothing twice.
TEST_F(NfsData, VerifierChangeRestartsTheUnstablePass) {
    struct row {
        const char* what;
        size_t total;
        bool known;  // the mount already holds verifier 0xa
        std::vector<uint64_t> verfs;
        std::vector<uint64_t> offsets;
        bool stale;
    } rows[] = {
        {"change on the second piece", 16384, false, {0xa, 0xb, 0xb, 0xb}, {0, 8192, 0, 8192}, true},
        {"change on a single piece", 8192, true, {0xb}, {0}, true},
        {"no change", 16384, false, {0xa, 0xa}, {0, 8192}, false},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        writes.clear();
        serve_writes([&](size_t i, uint32_t asked) {
            return answer{asked, NFSV3WRITE_UNSTABLE, w.verfs[i < w.verfs.size() ? i : w.verfs.size() - 1]};
        });
        Mount m(srv);
        ASSERT_EQ(m.error, 0);
        if (w.known) know_verifier(m);
        struct vnode* vp = node_of(m, nfs_calls_test::fh_of(0x22), attr);
        std::vector<uint8_t> src = pattern(w.total);
        kuio k(src.data(), src.size(), 0, UIO_WRITE);
        int iomode = NFSV3WRITE_UNSTABLE;
        bool stale = false;
        ASSERT_EQ(nfs_writerpc(vp, &k.uio, &iomode, false, &stale), 0);
        EXPECT_EQ(stale, w.stale);
        EXPECT_EQ((m.nmp()->nm_iflag & NFSMNT_STALEWRITEVERF) != 0, w.stale);
        std::vector<uint64_t> offs;
        for (const sent_write& s : writes) offs.push_back(s.off);
        EXPECT_EQ(offs, w.offsets);
        EXPECT_EQ(k.uio.uio_resid, 0u);
        vput(vp);
    }
}

// The stability reported is the weakest any piece got.
TEST_F(NfsData, StabilityIsTheWeakestOfThePieces) {
    struct row {
        uint32_t first, second, expect;
    } rows[] = {
        {NFSV3WRITE_FILESYNC, NFSV3WRITE_UNSTABLE, NFSV3WRITE_UNSTABLE},
        {NFSV3WRITE_DATASYNC, NFSV3WRITE_FILESYNC, NFSV3WRITE_DATASYNC},
        {NFSV3WRITE_FILESYNC, NFSV3WRITE_FILESYNC, NFSV3WRITE_FILESYNC},
        {NFSV3WRITE_UNSTABLE, NFSV3WRITE_DATASYNC, NFSV3WRITE_UNSTABLE},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(testing::Message() << w.first << " then " << w.second);
        writes.clear();
        serve_writes([&](size_t i, uint32_t asked) { return answer{asked, i == 0 ? w.first : w.second, 0x5}; });
        Mount m(srv);
        ASSERT_EQ(m.error, 0);
        struct vnode* vp = node_of(m, nfs_calls_test::fh_of(0x23), attr);
        std::vector<uint8_t> src = pattern(16384);
        kuio k(src.data(), src.size(), 0, UIO_WRITE);
        int iomode = NFSV3WRITE_FILESYNC;
        bool stale = false;
        ASSERT_EQ(nfs_writerpc(vp, &k.uio, &iomode, false, &stale), 0);
        EXPECT_EQ(iomode, static_cast<int>(w.expect));
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].stable, static_cast<uint32_t>(NFSV3WRITE_FILESYNC)) << "the level asked is sent";
        vput(vp);
    }
}

// A count the server cannot have written ends the write with EIO, and the
// uio reports every byte of the piece as not written.
TEST_F(NfsData, ImpossibleWriteCountIsAnIoError) {
    for (uint32_t count : {0u, 8193u, 0xffffffffu}) {
        SCOPED_TRACE(count);
        writes.clear();
        serve_writes([&](size_t, uint32_t) { return answer{count, NFSV3WRITE_FILESYNC, 0x5}; });
        Mount m(srv);
        ASSERT_EQ(m.error, 0);
        struct vnode* vp = node_of(m, nfs_calls_test::fh_of(0x24), attr);
        std::vector<uint8_t> src = pattern(16384);
        kuio k(src.data(), src.size(), 100, UIO_WRITE);
        int iomode = NFSV3WRITE_FILESYNC;
        bool stale = false;
        EXPECT_EQ(nfs_writerpc(vp, &k.uio, &iomode, false, &stale), EIO);
        EXPECT_EQ(writes.size(), 1u);
        EXPECT_EQ(k.uio.uio_resid, 16384u);
        EXPECT_EQ(k.uio.uio_offset, 100);
        EXPECT_EQ(k.iov.iov_base, static_cast<void*>(src.data()));
        vput(vp);
    }
}

// COMMIT: nothing to commit before any WRITE reply gave a verifier; a
// different verifier in its reply is the stale-verifier result.
TEST_F(NfsData, CommitReportsANewVerifier) {
    struct row {
        const char* what;
        bool known;
        uint64_t reply_verf;
        int expect;
        int calls;
    } rows[] = {
        {"no verifier yet", false, 0xa, 0, 0},
        {"same verifier", true, 0xa, 0, 1},
        {"new verifier", true, 0xb, NFSERR_STALEWRITEVERF, 1},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        uint64_t off = 0;
        uint32_t cnt = 0;
        srv.on(3, kCommit, [&](Call& c, Reply& r) {
            args3 a(c);
            off = a.rest.u64();
            cnt = a.rest.u32();
            r.wcc(&attr, &attr).u64(w.reply_verf);
        });
        Mount m(srv);
        ASSERT_EQ(m.error, 0);
        if (w.known) know_verifier(m);
        struct vnode* vp = node_of(m, nfs_calls_test::fh_of(0x25), attr);
        const int before = srv.count(kCommit);
        EXPECT_EQ(nfs_commit(vp, 1ull << 33, 65536, curlwp), w.expect);
        EXPECT_EQ(srv.count(kCommit) - before, w.calls);
        if (w.calls > 0) {
            EXPECT_EQ(off, 1ull << 33);
            EXPECT_EQ(cnt, 65536u);
        }
        EXPECT_EQ((m.nmp()->nm_iflag & NFSMNT_STALEWRITEVERF) != 0, w.expect == NFSERR_STALEWRITEVERF);
        vput(vp);
    }
}

// READ pieces: a 20 KiB read at an 8 KiB read size is three calls unless
// the server ends it: version 3 by end of file or an empty piece, version
// 2 by a short piece.
TEST_F(NfsData, ReadPiecesEndAtTheServersEnd) {
    struct row {
        const char* what;
        int version;
        uint32_t file_size;  // the server has this many bytes
        bool eof_early;      // version 3: eof on the first reply
        std::vector<uint32_t> asked;
        size_t got;
    } rows[] = {
        {"whole file", 3, 40000, false, {8192, 8192, 4096}, 20480},
        {"eof on the first piece", 3, 40000, true, {8192}, 8192},
        {"empty piece", 3, 8192, false, {8192, 8192}, 8192},
        {"v2 whole file", 2, 40000, false, {8192, 8192, 4096}, 20480},
        {"v2 short piece", 2, 10000, false, {8192, 8192}, 10000},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        std::vector<uint32_t> asked;
        const std::vector<uint8_t> file = pattern(w.file_size);
        auto piece = [&](uint64_t off, uint32_t cnt) {
            const uint64_t end = off + cnt < file.size() ? off + cnt : file.size();
            return std::vector<uint8_t>(file.begin() + static_cast<long>(off < end ? off : end),
                                        file.begin() + static_cast<long>(end));
        };
        srv.on(3, kRead, [&](Call& c, Reply& r) {
            args3 a(c);
            const uint64_t off = a.rest.u64();
            const uint32_t cnt = a.rest.u32();
            asked.push_back(cnt);
            r.read3(&attr, piece(off, cnt), w.eof_early);
        });
        srv.on(2, kV2Read, [&](Call& c, Reply& r) {
            c.args.fixed(32);
            const uint32_t off = c.args.u32();
            const uint32_t cnt = c.args.u32();
            asked.push_back(cnt);
            r.fattr2(attr).opaque(piece(off, cnt));
        });
        Mount m(srv, {.version = w.version});
        ASSERT_EQ(m.error, 0);
        struct vnode* vp = node_of(m, nfs_calls_test::fh_of(0x26), attr);
        std::vector<uint8_t> dst(20480, 0xee);
        kuio k(dst.data(), dst.size(), 0, UIO_READ);
        EXPECT_EQ(nfs_readrpc(vp, &k.uio), 0);
        EXPECT_EQ(asked, w.asked);
        EXPECT_EQ(dst.size() - k.uio.uio_resid, w.got);
        EXPECT_TRUE(memcmp(dst.data(), file.data(), w.got) == 0);
        vput(vp);
    }
}

// A READ reply with more data than the piece asked for is malformed: none
// of it may land beyond the piece in the caller's buffer.
TEST_F(NfsData, ReadReplyLongerThanAskedIsRefused) {
    for (int version : {3, 2}) {
        SCOPED_TRACE(version);
        const std::vector<uint8_t> data(300, 0x5c);
        srv.on(3, kRead, [&](Call&, Reply& r) { r.read3(&attr, data, false); });
        srv.on(2, kV2Read, [&](Call&, Reply& r) { r.fattr2(attr).opaque(data); });
        Mount m(srv, {.version = version});
        ASSERT_EQ(m.error, 0);
        struct vnode* vp = node_of(m, nfs_calls_test::fh_of(0x27), attr);
        std::vector<uint8_t> dst(400, 0xee);
        kuio k(dst.data(), 100, 0, UIO_READ);
        EXPECT_EQ(nfs_readrpc(vp, &k.uio), EBADRPC);
        EXPECT_EQ(std::vector<uint8_t>(dst.begin() + 100, dst.end()), std::vector<uint8_t>(300, 0xee));
        vput(vp);
    }
}

// Link texts up to 1024 bytes are read; a longer one is refused by its
// length before any byte is copied.
TEST_F(NfsData, ReadlinkLengthLimit) {
    struct row {
        int version;
        size_t len;
        int expect;
    } rows[] = {{3, 1024, 0}, {3, 1025, ENAMETOOLONG}, {2, 1024, 0}, {2, 1025, EBADRPC}, {3, 0, 0}};
    Attr link = attr;
    link.type = 5;
    for (const row& w : rows) {
        SCOPED_TRACE(testing::Message() << "v" << w.version << " " << w.len);
        const std::string text(w.len, 'l');
        srv.on(3, kReadlink, [&](Call&, Reply& r) { r.post_op_attr(&link).str(text); });
        srv.on(2, kV2Readlink, [&](Call&, Reply& r) { r.str(text); });
        Mount m(srv, {.version = w.version});
        ASSERT_EQ(m.error, 0);
        struct vnode* vp = node_of(m, nfs_calls_test::fh_of(0x28), link);
        std::vector<uint8_t> dst(2048, 0xee);
        kuio k(dst.data(), 1024, 0, UIO_READ);
        EXPECT_EQ(nfs_readlinkrpc(vp, &k.uio, VTONFS(vp)->n_rcred), w.expect);
        const size_t got = 1024 - k.uio.uio_resid;
        EXPECT_EQ(got, w.expect == 0 ? w.len : 0u);
        EXPECT_EQ(dst[1024], 0xee);
        vput(vp);
    }
}

}  // namespace
