// Directory blocks from READDIR and READDIRPLUS, and SETATTR with its
// local size change, against a scripted server.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "nfs/nfs_callsubs.h"
#include "nfs/nfs_vnops.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/nfsproto.h"
#include "nfs/tests/nfs_calls_test_support.h"
#include "nfs/tests/nfs_host_env.h"
#include "nfs/tests/nfs_host_mount.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/signal.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

using nfs_calls_test::args3;
using nfs_calls_test::dir_attr;
using nfs_calls_test::fh_of;
using nfs_calls_test::file_attr;
using nfs_calls_test::kuio;
using nfs_calls_test::node_of;
using nfs_host::Attr;
using nfs_host::Call;
using nfs_host::Dirent;
using nfs_host::Mount;
using nfs_host::Reply;

constexpr uint32_t kSetattr = 2, kReaddir = 16, kReaddirplus = 17, kV2Readdir = 16, kV2Setattr = 2;

// The 64-bit offset of a version 3 cookie: the server's 8 bytes as two
// words in memory order (swapped: the second word is the high half).
uint64_t offset_of(uint64_t server_cookie, bool swapped) {
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(server_cookie >> (56 - 8 * i));
    uint32_t w0, w1;
    memcpy(&w0, b, 4);
    memcpy(&w1, b + 4, 4);
    return swapped ? (uint64_t{w1} << 32) | w0 : (uint64_t{w0} << 32) | w1;
}

// A record of the block as the directory calls leave it.
struct rec {
    size_t at;
    uint64_t fileno;
    uint16_t reclen;
    uint8_t type;
    std::string name;
    uint64_t cookie;
};

// Walks the used part of a block and checks the fragment rule: no record
// crosses a 512-byte boundary, and each fragment ends exactly at a record's
// end.
std::vector<rec> walk(const std::vector<uint8_t>& blk, size_t used) {
    std::vector<rec> out;
    EXPECT_EQ(used % NFS_DIRFRAGSIZ, 0u) << "the block ends on a fragment boundary";
    size_t at = 0;
    while (at < used) {
        rec r;
        r.at = at;
        memcpy(&r.fileno, &blk[at], 8);
        memcpy(&r.reclen, &blk[at + 8], 2);
        uint16_t namlen;
        memcpy(&namlen, &blk[at + 10], 2);
        r.type = blk[at + 12];
        r.name.assign(reinterpret_cast<const char*>(&blk[at + 13]), namlen);
        EXPECT_EQ(blk[at + 13 + namlen], 0) << "NUL after the name";
        EXPECT_EQ(r.reclen % 8, 0);
        EXPECT_EQ(at / NFS_DIRFRAGSIZ, (at + r.reclen - 1) / NFS_DIRFRAGSIZ) << r.name << " crosses a fragment";
        if (r.reclen == 0 || at + r.reclen > used) {
            ADD_FAILURE() << "bad record length " << r.reclen << " at " << at;
            break;
        }
        memcpy(&r.cookie, &blk[at + r.reclen - 8], 8);
        out.push_back(r);
        at += r.reclen;
    }
    return out;
}

struct NfsDir : ::testing::Test {
    nfs_host::Env env;
    nfs_host::Server srv;
    nfs_calls_test::thread_cred cred;  // after the environment: kauth is up
    Attr dattr = dir_attr();
    NfsDir() {
        srv.root_attr = dattr;
        srv.root_fh = fh_of(0x52);
    }

    // Entries named with n characters of c, cookies from first on.
    static std::vector<Dirent> entries(int count, size_t n, uint64_t first) {
        std::vector<Dirent> e;
        for (int i = 0; i < count; i++) {
            std::string name(n, 'a');
            name[0] = static_cast<char>('A' + i % 26);
            name[n - 1] = static_cast<char>('0' + i % 10);
            e.push_back({100u + static_cast<uint64_t>(i), name, first + static_cast<uint64_t>(i), nullptr, {}});
        }
        return e;
    }
};

// Records of 48 bytes fill fragments ten at a time: the eleventh starts
// the next fragment and the tenth takes up the gap; the block's last
// record reaches its fragment's end.  Every record ends with the cookie
// reading resumes at, the uio's offset is the last of them, and the end
// of the directory is remembered.
TEST_F(NfsDir, RecordsFillFragmentsAndCarryCookies) {
    for (int version : {3, 2}) {
        SCOPED_TRACE(version);
        const std::vector<Dirent> e = entries(25, 12, 7);
        srv.on(3, kReaddir, [&](Call&, Reply& r) { r.readdir3(&dattr, 0x77, e, true); });
        srv.on(2, kV2Readdir, [&](Call&, Reply& r) { r.readdir2(e, true); });
        Mount m(srv, {.version = version});
        ASSERT_EQ(m.error, 0);
        std::vector<uint8_t> blk(NFS_DIRBLKSIZ, 0xee);
        kuio k(blk.data(), blk.size(), 0, UIO_READ);
        ASSERT_EQ(nfs_readdirrpc(m.root, &k.uio, curlwp->l_cred), 0);
        const size_t used = blk.size() - k.uio.uio_resid;
        EXPECT_EQ(used, 3u * NFS_DIRFRAGSIZ);
        const std::vector<rec> recs = walk(blk, used);
        ASSERT_EQ(recs.size(), e.size());
        for (size_t i = 0; i < recs.size(); i++) {
            EXPECT_EQ(recs[i].name, e[i].name);
            EXPECT_EQ(recs[i].fileno, e[i].fileid);
            const uint64_t off = version == 3 ? offset_of(e[i].cookie, false) : e[i].cookie;
            EXPECT_EQ(recs[i].cookie, off) << i;
            const bool frag_end = i == 9 || i == 19 || i == 24;
            EXPECT_EQ(recs[i].reclen, frag_end ? 48 + (i == 24 ? 512 - 5 * 48 : 32) : 48) << i;
        }
        const uint64_t last = recs.back().cookie;
        EXPECT_EQ(static_cast<uint64_t>(k.uio.uio_offset), last);
        EXPECT_NE(m.root_node()->n_flag & NN_EOF_VALID, 0);
        EXPECT_EQ(m.root_node()->n_direofoffset, last);
        if (version == 3) {
            const uint8_t verf[8] = {0, 0, 0, 0, 0, 0, 0, 0x77};
            EXPECT_EQ(memcmp(m.root_node()->n_cookieverf, verf, 8), 0);
        }
    }
}

// A server that gives little per reply is asked again while half a reply
// still fits; an empty reply ends the directory even without end of file,
// when the block holds nothing.
TEST_F(NfsDir, MoreCallsWhileHalfAReplyFits) {
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    // The mount's own look at the root (the cookie heuristic) is not counted.
    const int at_mount = srv.count(kReaddir);
    uint64_t next = 1;
    srv.on(3, kReaddir, [&](Call&, Reply& r) {
        r.readdir3(&dattr, 1, entries(20, 12, next), false);
        next += 20;
    });
    std::vector<uint8_t> blk(NFS_DIRBLKSIZ, 0xee);
    kuio k(blk.data(), blk.size(), 0, UIO_READ);
    ASSERT_EQ(nfs_readdirrpc(m.root, &k.uio, curlwp->l_cred), 0);
    const int calls = srv.count(kReaddir) - at_mount;
    EXPECT_GE(calls, 2);
    EXPECT_LT(k.uio.uio_resid, static_cast<size_t>(m.nmp()->nm_readdirsize / 2));
    const std::vector<rec> recs = walk(blk, blk.size() - k.uio.uio_resid);
    ASSERT_EQ(recs.size(), 20u * static_cast<size_t>(calls));
    for (size_t i = 0; i < recs.size(); i++) EXPECT_EQ(recs[i].cookie, offset_of(1 + i, false));
    EXPECT_EQ(m.root_node()->n_flag & NN_EOF_VALID, 0);

    srv.on(3, kReaddir, [&](Call&, Reply& r) { r.readdir3(&dattr, 1, {}, false); });
    kuio k2(blk.data(), blk.size(), 0x1234, UIO_READ);
    ASSERT_EQ(nfs_readdirrpc(m.root, &k2.uio, curlwp->l_cred), 0);
    EXPECT_EQ(k2.uio.uio_resid, blk.size());
    EXPECT_NE(m.root_node()->n_flag & NN_EOF_VALID, 0);
    EXPECT_EQ(m.root_node()->n_direofoffset, 0x1234u);
}

// Cookies travel as the server's raw words; with swapped cookies the two
// words are sent and kept in the other order.
TEST_F(NfsDir, SwappedCookiesAreSentAndKeptSwapped) {
    for (bool swap : {false, true}) {
        SCOPED_TRACE(swap);
        const uint64_t server_cookie = 0x0000000500000000ull;  // a server that counts in the high half
        std::vector<uint8_t> sent;
        // Answered after the mount: its own look at the root would find
        // the high-half cookie and choose for itself.
        Mount m(srv);
        ASSERT_EQ(m.error, 0);
        srv.on(3, kReaddir, [&](Call& c, Reply& r) {
            args3 a(c);
            sent = a.rest.fixed(8);
            r.readdir3(&dattr, 1, {{9, "f", server_cookie, nullptr, {}}}, true);
        });
        if (swap) m.nmp()->nm_iflag |= NFSMNT_SWAPCOOKIE;
        else m.nmp()->nm_iflag &= ~NFSMNT_SWAPCOOKIE;
        std::vector<uint8_t> blk(NFS_DIRBLKSIZ, 0);
        const uint64_t start = offset_of(0x0000000400000000ull, swap);
        kuio k(blk.data(), blk.size(), static_cast<off_t>(start), UIO_READ);
        ASSERT_EQ(nfs_readdirrpc(m.root, &k.uio, curlwp->l_cred), 0);
        EXPECT_EQ(sent, (std::vector<uint8_t>{0, 0, 0, 4, 0, 0, 0, 0})) << "the server gets its own cookie back";
        EXPECT_EQ(static_cast<uint64_t>(k.uio.uio_offset), offset_of(server_cookie, swap));
    }
}

// A name length of 0 or above 255 is a broken reply.
TEST_F(NfsDir, BadNameLengthIsRefused) {
    for (size_t n : {0u, 256u}) {
        SCOPED_TRACE(n);
        srv.on(3, kReaddir, [&](Call&, Reply& r) {
            r.post_op_attr(&dattr).u64(1).u32(1).u64(5).str(std::string(n, 'x')).u64(2).u32(0).u32(1);
        });
        Mount m(srv);
        ASSERT_EQ(m.error, 0);
        std::vector<uint8_t> blk(NFS_DIRBLKSIZ, 0);
        kuio k(blk.data(), blk.size(), 0, UIO_READ);
        EXPECT_EQ(nfs_readdirrpc(m.root, &k.uio, curlwp->l_cred), EBADRPC);
    }
}

// READDIRPLUS: entries with attributes and a handle refresh their nodes
// and give the record its type; an entry with a handle but no attributes
// is skipped over and the next ones are read; a handle length outside
// 1..64 is a broken reply.
TEST_F(NfsDir, ReaddirplusRefreshesTheEntriesNodes) {
    Attr a1 = file_attr(0x41, 1234), a3 = dir_attr(0x43);
    std::vector<Dirent> e = {
        {0x41, "one", 1, &a1, fh_of(0x41)},
        {0x42, "two", 2, nullptr, fh_of(0x42, 64)},
        {0x43, "three", 3, &a3, fh_of(0x43, 12)},
    };
    uint32_t maxcount = 0;
    srv.on(3, kReaddirplus, [&](Call& c, Reply& r) {
        args3 a(c);
        a.rest.fixed(16);
        a.rest.u32();
        maxcount = a.rest.u32();
        r.readdirplus3(&dattr, 1, e, true);
    });
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    std::vector<uint8_t> blk(NFS_DIRBLKSIZ, 0);
    kuio k(blk.data(), blk.size(), 0, UIO_READ);
    ASSERT_EQ(nfs_readdirplusrpc(m.root, &k.uio, curlwp->l_cred), 0);
    EXPECT_EQ(maxcount, static_cast<uint32_t>(m.nmp()->nm_rsize));
    const std::vector<rec> recs = walk(blk, blk.size() - k.uio.uio_resid);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].type, DT_REG);
    EXPECT_EQ(recs[1].type, DT_UNKNOWN);
    EXPECT_EQ(recs[2].type, DT_DIR);
    EXPECT_EQ(recs[2].name, "three");
    struct nfs_node* np = nullptr;
    const std::vector<uint8_t> fh1 = fh_of(0x41);
    ASSERT_EQ(nfs_nget1(m.mp, fh1.data(), 32, &np, 0), 0);
    EXPECT_NE(np->n_attrstamp, 0);
    EXPECT_EQ(np->n_vattr->va_size, 1234u);
    vput(NFSTOV(np));

    for (size_t len : {0u, 65u}) {
        SCOPED_TRACE(len);
        srv.on(3, kReaddirplus, [&](Call&, Reply& r) {
            r.post_op_attr(&dattr).u64(1).u32(1).u64(0x42).str("two").u64(2).u32(0);  // no attributes
            r.u32(1).u32(static_cast<uint32_t>(len)).fixed(std::vector<uint8_t>(len, 0x42)).u32(0).u32(1);
        });
        kuio k2(blk.data(), blk.size(), 0, UIO_READ);
        EXPECT_EQ(nfs_readdirplusrpc(m.root, &k2.uio, curlwp->l_cred), EBADRPC);
    }
}

// ---- SETATTR

constexpr uint32_t kNo32 = 0xffffffffu;  // VNOVAL in the vattr's 32-bit fields
constexpr uint64_t kNo64 = ~uint64_t{0};

struct NfsSetattr : NfsDir {
    Attr fattr = file_attr(0x51, 10000);
    int status = 0;
    uint64_t reply_size = 10000;  // the size the server reports after a success
    std::vector<uint32_t> sattr;  // the words sent after the handle
    void serve() {
        srv.on(3, kSetattr, [&](Call& c, Reply& r) {
            args3 a(c);
            sattr.clear();
            while (a.rest.left() > 0) sattr.push_back(a.rest.u32());
            r.status = static_cast<uint32_t>(status);
            Attr after = fattr;
            after.size = reply_size;
            r.wcc(&fattr, status == 0 ? &after : nullptr);
        });
        srv.on(2, kV2Setattr, [&](Call& c, Reply& r) {
            c.args.fixed(32);
            sattr.clear();
            while (c.args.left() > 0) sattr.push_back(c.args.u32());
            r.status = static_cast<uint32_t>(status);
            if (status == 0) r.fattr2(fattr);
        });
    }
    static struct vattr size_only(uint64_t size) {
        struct vattr va;
        vattr_null(&va);
        va.va_size = size;
        return va;
    }
};

// A size change that cannot be completed leaves the file's size as it
// was, in the node, its cached attributes and the vnode: whether the
// flush before it or the call itself failed.
TEST_F(NfsSetattr, FailedTruncationKeepsTheOldSize) {
    struct row {
        const char* what;
        bool flush_fails;
        int status;
        int expect;
        uint64_t size_after;
        int calls;
    } rows[] = {
        {"done", false, 0, 0, 100, 1},
        {"the server refuses", false, NFSERR_ACCES, EACCES, 10000, 1},
        {"the flush is interrupted", true, 0, EINTR, 10000, 0},
    };
    serve();
    // One mount for every row: time passes while the flush waits.  It is
    // made interruptible once mounted.
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    m.nmp()->nm_flag |= NFSMNT_INT;
    uint8_t id = 0x80;
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        status = w.status;
        reply_size = w.size_after;
        struct vnode* vp = node_of(m, fh_of(id++), fattr);
        struct nfs_node* np = VTONFS(vp);
        ASSERT_EQ(np->n_size, 10000u);
        if (w.flush_fails) {
            // Another flush runs; a signal comes while this one waits.
            np->n_flag |= NN_FLUSHINPROG;
            sigset_t s;
            sigemptyset_k(&s);
            sigaddset_k(&s, SIGINT);
            memcpy(curlwp->l_sigpend.sp_set, &s, sizeof s);
        }
        const int calls = srv.count(kSetattr);
        struct vattr va = size_only(100);
        EXPECT_EQ(VOP_SETATTR(vp, &va, curlwp->l_cred), w.expect);
        EXPECT_EQ(srv.count(kSetattr) - calls, w.calls);
        EXPECT_EQ(np->n_size, w.size_after);
        EXPECT_EQ(vp->v_size, static_cast<int64_t>(w.size_after));
        if (!w.flush_fails) {
            EXPECT_EQ(np->n_vattr->va_size, w.size_after);
        }
        memset(curlwp->l_sigpend.sp_set, 0, sizeof curlwp->l_sigpend.sp_set);
        np->n_flag &= ~NN_FLUSHINPROG;
        vput(vp);
    }
}

// What SETATTR sends: special files and FIFOs have no size on the server,
// file flags cannot be set, and version 2 says "no value" with all ones.
TEST_F(NfsSetattr, WhatIsSent) {
    serve();
    struct row {
        const char* what;
        int version;
        uint32_t type;
        uint32_t mode;
        uint64_t size;
        uint32_t flags;
        int expect;
        std::vector<uint32_t> words;  // empty: nothing sent
    } rows[] = {
        {"FIFO mode and size", 3, 7, 0600, 5, kNo32, 0, {1, 0600, 0, 0, 0, 0, 0, 0}},
        {"FIFO size alone", 3, 7, kNo32, 5, kNo32, 0, {}},
        {"file flags", 3, 1, 0600, kNo64, 1, EOPNOTSUPP, {}},
        {"v2 mode alone", 2, 1, 0640, kNo64, kNo32, 0,
         {0100640, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu}},
        {"v3 mode and size", 3, 1, 0640, 7, kNo32, 0, {1, 0640, 0, 0, 1, 0, 7, 0, 0, 0}},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        Mount m(srv, {.version = w.version});
        ASSERT_EQ(m.error, 0);
        Attr a = fattr;
        a.type = w.type;
        a.size = 0;
        if (w.version == 2) a.mode |= 0100000;  // version 2 types regular files by the mode
        struct vnode* vp = node_of(m, fh_of(0x52 + static_cast<uint8_t>(w.type)), a);
        sattr.clear();
        const int calls = srv.count(kSetattr);
        struct vattr va = size_only(w.size);
        va.va_mode = w.mode;
        va.va_flags = w.flags;
        EXPECT_EQ(VOP_SETATTR(vp, &va, curlwp->l_cred), w.expect);
        EXPECT_EQ(srv.count(kSetattr) - calls, w.words.empty() ? 0 : 1);
        EXPECT_EQ(sattr, w.words);
        vput(vp);
    }
}

}  // namespace
