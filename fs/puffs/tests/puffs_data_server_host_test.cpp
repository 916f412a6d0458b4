// The puffs file-data operations through the whole stack, on the fake
// server over a real channel: direct reads and writes, discard against
// preallocation, and poll answers arriving through the channel.  The
// program of puffs_data_host_test.cpp reaches the page-cache cases and the
// rest in finer detail.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "fs/puffs/puffs_sys.h"
#include "fs/puffs/tests/puffs_fake_server.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/poll.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_readahead.h"

namespace {

using namespace puffs_test;

// Offsets of the read and write record, written from the protocol table.
constexpr size_t RW_OFFSET = 136, RW_RESID = 144, RW_DATA = 152;
constexpr size_t FALLOC_POS = 48, FALLOC_LEN = 56, POLL_EVENTS = 48;

struct PuffsData : ::testing::Test {
    Env env;
    FakeServer srv;
    std::unique_ptr<Mount> m;
    std::vector<uint8_t> file;  // the server's one file

    void SetUp() override {
        // Cached reads need read-ahead contexts.
        static bool ra_up;
        if (!ra_up) uvm_ra_init();
        ra_up = true;
    }
    void mount(uint32_t maxmsg, std::initializer_list<int> lacking = {}) {
        srv.on(C_VN, PUFFS_VN_READ, [this](const Frame& f) {
            std::vector<uint8_t> r = reply(f);
            const int64_t off = get<int64_t>(f.b, RW_OFFSET);
            const uint32_t asked = get<uint32_t>(f.b, RW_RESID);
            size_t n = 0;
            if (off < static_cast<int64_t>(file.size()))
                n = std::min<size_t>(asked, file.size() - static_cast<size_t>(off));
            if (r.size() < RW_DATA + n) r.resize(RW_DATA + n);
            memcpy(r.data() + RW_DATA, file.data() + off, n);
            put<uint32_t>(r, RW_RESID, asked - static_cast<uint32_t>(n));
            return r;
        });
        srv.on(C_VN, PUFFS_VN_WRITE, [this](const Frame& f) {
            const int64_t off = get<int64_t>(f.b, RW_OFFSET);
            const uint32_t n = get<uint32_t>(f.b, RW_RESID);
            if (file.size() < static_cast<size_t>(off) + n) file.resize(static_cast<size_t>(off) + n);
            memcpy(file.data() + off, f.b.data() + RW_DATA, n);
            std::vector<uint8_t> r = reply(f);
            put<uint32_t>(r, RW_RESID, 0);
            return r;
        });
        m = std::make_unique<Mount>(srv, [&](auto& a) {
            put<uint32_t>(a, A_MAXMSG, maxmsg);
            for (int op : lacking) a[A_MASK + static_cast<size_t>(op)] = 0;
        });
        ASSERT_EQ(m->error, 0);
    }
    void TearDown() override { m.reset(); }
    struct vnode* node(puffs_cookie_t ck, uint64_t size) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(puffs_getvnode(m->mp, ck, VREG, size, 0, &vp), 0);
        return vp;
    }
    int io(struct vnode* vp, bool write, int64_t off, void* buf, size_t len) {
        struct iovec iov = {buf, len};
        struct uio uio = {&iov, 1, off, len, write ? UIO_WRITE : UIO_READ, nullptr};
        uio_setup_sysspace(&uio);
        vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        const int error = write ? VOP_WRITE(vp, &uio, 0, curlwp->l_cred) : VOP_READ(vp, &uio, 0, curlwp->l_cred);
        VOP_UNLOCK(vp);
        return error;
    }
    static std::vector<uint8_t> pattern(size_t n) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 13 + i / 4096);
        return v;
    }
};

// Direct I/O at the smallest limit: chunks of 4096 bytes, the data intact
// both ways.
TEST_F(PuffsData, DirectChunksThroughTheChannel) {
    mount(8192);
    file = pattern(10000);
    struct vnode* vp = node(35, file.size());
    // The server asks for direct I/O at open.
    srv.on(C_VN, PUFFS_VN_OPEN, [](const Frame& f) {
        std::vector<uint8_t> r = reply(f);
        put<int32_t>(r, 136, 1);
        return r;
    });
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    ASSERT_EQ(VOP_OPEN(vp, FREAD | FWRITE, curlwp->l_cred), 0);
    VOP_UNLOCK(vp);
    std::vector<uint8_t> out(10000);
    ASSERT_EQ(io(vp, false, 0, out.data(), out.size()), 0);
    EXPECT_TRUE(out == file);
    std::vector<uint32_t> asked;
    for (const Frame& f : srv.of(C_VN, PUFFS_VN_READ)) asked.push_back(get<uint32_t>(f.b, RW_RESID));
    EXPECT_EQ(asked, (std::vector<uint32_t>{4096, 4096, 1808}));
    std::vector<uint8_t> data = pattern(9000);
    std::reverse(data.begin(), data.end());
    ASSERT_EQ(io(vp, true, 500, data.data(), data.size()), 0);
    EXPECT_EQ(srv.count(C_VN, PUFFS_VN_WRITE), 3u);
    EXPECT_EQ(memcmp(file.data() + 500, data.data(), data.size()), 0);
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    (void)VOP_CLOSE(vp, FREAD | FWRITE, curlwp->l_cred);
    VOP_UNLOCK(vp);
    vrele(vp);
}

// Discard is operation 48 on the wire, preallocation 47, with the same
// layout; a server without 48 never sees a discard.
TEST_F(PuffsData, DiscardAndPreallocationOnTheWire) {
    mount(8192, {PUFFS_VN_FDISCARD});
    struct vnode* vp = node(32, 0);
    EXPECT_EQ(VOP_FDISCARD(vp, 0, 4096), EOPNOTSUPP);
    EXPECT_EQ(VOP_FALLOCATE(vp, 8192, 100), 0);
    EXPECT_EQ(srv.count(C_VN, PUFFS_VN_FDISCARD), 0u);
    const std::vector<Frame> f = srv.of(C_VN, PUFFS_VN_FALLOCATE);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].b.size(), 64u);
    EXPECT_EQ(get<int64_t>(f[0].b, FALLOC_POS), 8192);
    EXPECT_EQ(get<int64_t>(f[0].b, FALLOC_LEN), 100);
    EXPECT_EQ(vp->v_size, 8292);
    vrele(vp);
    m.reset();

    FakeServer srv2;
    m = std::make_unique<Mount>(srv2);
    ASSERT_EQ(m->error, 0);
    vp = node(33, 0);
    EXPECT_EQ(VOP_FDISCARD(vp, 4096, 512), 0);
    const std::vector<Frame> d = srv2.of(C_VN, PUFFS_VN_FDISCARD);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].type(), 48);
    EXPECT_EQ(get<int64_t>(d[0].b, FALLOC_POS), 4096);
    EXPECT_EQ(get<int64_t>(d[0].b, FALLOC_LEN), 512);
    EXPECT_EQ(srv2.count(C_VN, PUFFS_VN_FALLOCATE), 0u);
    vrele(vp);
    m.reset();
}

// Poll: nothing at first; the server's answer, once it has come through
// the channel, is collected by the next poll; an error answer is POLLERR.
TEST_F(PuffsData, PollAnswersComeThroughTheChannel) {
    int result = 0;
    srv.on(C_VN, PUFFS_VN_POLL, [&result](const Frame& f) {
        std::vector<uint8_t> r = reply(f, result);
        put<int32_t>(r, POLL_EVENTS, get<int32_t>(f.b, POLL_EVENTS) & POLLIN);
        return r;
    });
    mount(8192);
    struct vnode* vp = node(34, 0);
    EXPECT_EQ(VOP_POLL(vp, POLLIN), 0);
    ASSERT_TRUE(srv.wait_for([&] {
        mutex_enter(&VPTOPP(vp)->pn_mtx);
        const bool in = VPTOPP(vp)->pn_revents != 0;
        mutex_exit(&VPTOPP(vp)->pn_mtx);
        return in;
    }));
    EXPECT_EQ(VOP_POLL(vp, POLLIN), POLLIN);
    result = EIO;
    EXPECT_EQ(VOP_POLL(vp, POLLIN), 0);
    ASSERT_TRUE(srv.wait_for([&] { return srv.count(C_VN, PUFFS_VN_POLL) == 2; }));
    int got = 0;
    ASSERT_TRUE(srv.wait_for([&] { return (got = VOP_POLL(vp, POLLIN)) != 0; }));
    EXPECT_EQ(got, POLLERR);
    vrele(vp);
}

}  // namespace
