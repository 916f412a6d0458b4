// The server's own requests on the fake server's channel: flushes with
// their checks, and the unmount the sop thread carries out.

#include <gtest/gtest.h>

#include <memory>

#include "fs/puffs/puffs_sys.h"
#include "fs/puffs/tests/puffs_fake_server.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "uvm/uvm_object.h"

namespace {

using namespace puffs_test;

// Sends the server's own flush and unmount requests down the channel and checks what the kernel
// does with them. A test builds a raw frame, writes it from the test thread, and finds the answer
// by its id among the frames the server thread has read. The write's result says only that the
// frame was accepted; the outcome of the request is in the answer's result field. The mount is
// made in SetUp with default arguments and is gone before the channel closes.
struct PuffsSop : ::testing::Test {
    Env env;
    FakeServer srv;
    std::unique_ptr<Mount> m;
    // Each request takes a new id, so an answer cannot be mistaken for that of an earlier request.
    uint64_t next_id = 1000;

    void SetUp() override {
        m = std::make_unique<Mount>(srv);
        ASSERT_EQ(m->error, 0);
    }
    void TearDown() override { m.reset(); }

    static std::vector<uint8_t> flush(uint64_t id, uint32_t ck, int32_t op, int64_t start, int64_t end,
                                      size_t len = 72) {
        // The full record is 48 header bytes, cookie 4, operation 4, start 8 and end 8, which
        // makes 72. It is cut or grown to len only after the fields are in, since put would
        // enlarge a short frame again.
        std::vector<uint8_t> r = FakeServer::request(C_FLUSH, id, 72);
        put<uint32_t>(r, 48, ck);
        put<int32_t>(r, 52, op);
        put<int64_t>(r, 56, start);
        put<int64_t>(r, 64, end);
        r.resize(len);
        put<uint64_t>(r, H_LEN, len);
        return r;
    }
    // The kernel's answer to the request with this id, once it came.
    std::optional<Frame> answer(uint64_t id) {
        // Stays empty if no answer comes before the wait runs out, so callers check has_value
        // first.
        std::optional<Frame> got;
        (void)srv.wait_for([&] {
            for (const Frame& f : srv.seen)
                if ((f.classword() & C_RESPONSE) && f.id() == id) got = f;
            return got.has_value();
        });
        return got;
    }
};

TEST_F(PuffsSop, FlushRequestsAreCheckedAndAnswered) {
    struct vnode* file = nullptr;
    struct vnode* dir = nullptr;
    ASSERT_EQ(puffs_getvnode(m->mp, 60, VREG, 100, 0, &file), 0);
    ASSERT_EQ(puffs_getvnode(m->mp, 61, VDIR, 512, 0, &dir), 0);
    // Starts round down and ends round up to 4096-byte pages. From 100 to 50 becomes 0 to 4096,
    // the first page; from 4096 to 100 becomes 4096 to 4096, which is empty and refused. End 200
    // lies past the file's 100 bytes.
    struct {
        const char* name;
        uint32_t ck;
        int32_t op;
        int64_t start, end;
        size_t len;
        int result;
    } cases[] = {
        {"71 bytes", 0, PUFFS_INVAL_NAMECACHE_ALL, 0, 0, 71, EINVAL},
        {"73 bytes", 0, PUFFS_INVAL_NAMECACHE_ALL, 0, 0, 73, EINVAL},
        {"all names", 0, PUFFS_INVAL_NAMECACHE_ALL, 0, 0, 72, 0},
        {"operation 0", 60, 0, 0, 0, 72, EINVAL},
        {"operation 5", 60, 5, 0, 0, 72, EINVAL},
        {"unknown cookie", 999, PUFFS_INVAL_NAMECACHE_DIR, 0, 0, 72, ENOENT},
        {"names of a file", 60, PUFFS_INVAL_NAMECACHE_DIR, 0, 0, 72, EINVAL},
        {"names of a directory", 61, PUFFS_INVAL_NAMECACHE_DIR, 0, 0, 72, 0},
        {"pages of a directory", 61, PUFFS_INVAL_PAGECACHE_NODE_RANGE, 0, 0, 72, EINVAL},
        {"beyond the size", 60, PUFFS_INVAL_PAGECACHE_NODE_RANGE, 0, 200, 72, EINVAL},
        {"100 to 50: the first page", 60, PUFFS_INVAL_PAGECACHE_NODE_RANGE, 100, 50, 72, 0},
        {"empty after rounding", 60, PUFFS_FLUSH_PAGECACHE_NODE_RANGE, 4096, 100, 72, EINVAL},
        {"to the end", 60, PUFFS_FLUSH_PAGECACHE_NODE_RANGE, 0, 0, 72, 0},
        {"negative start", 60, PUFFS_FLUSH_PAGECACHE_NODE_RANGE, -4096, 100, 72, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t id = next_id++;
        size_t written = 0;
        // Even a frame of the wrong length is taken whole with result 0; the refusal arrives in
        // the answer.
        ASSERT_EQ(srv.write(flush(id, c.ck, c.op, c.start, c.end, c.len), &written), 0);
        EXPECT_EQ(written, c.len);
        const std::optional<Frame> a = answer(id);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->rv(), c.result);
        EXPECT_EQ(a->b.size(), 48u);
        EXPECT_EQ(a->cls(), C_FLUSH);
        EXPECT_NE(a->classword() & C_NOREPLY, 0);
    }
    vrele(dir);
    vrele(file);
}

// Pages read through the page cache, then dropped by the server's flush.
TEST_F(PuffsSop, AFlushOfAByteRangeDropsItsCachedPages) {
    srv.on(C_VN, PUFFS_VN_READ, [](const Frame& f) {
        std::vector<uint8_t> r = reply(f);
        // Offset 144 holds the count wanted and the data starts at 152. A request for 4096 bytes
        // gets a 4248-byte reply, and the 0 stored at 144 says that nothing was left unread.
        const uint32_t want = get<uint32_t>(f.b, 144);
        r.resize(152 + want);
        memset(&r[152], 'p', want);
        put<uint64_t>(r, H_LEN, r.size());
        put<uint32_t>(r, 144, 0);
        return std::optional(r);
    });
    struct vnode* vp = nullptr;
    ASSERT_EQ(puffs_getvnode(m->mp, 70, VREG, 3 * 4096, 0, &vp), 0);
    // The read below passes IO_NODELOCKED, so the vnode must already be locked.
    ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
    char buf[100] = {};
    size_t resid = 0;
    ASSERT_EQ(vn_rdwr(UIO_READ, vp, buf, sizeof buf, 0, UIO_SYSSPACE, IO_NODELOCKED, curlwp->l_cred, &resid,
                      curlwp),
              0);
    (void)VOP_UNLOCK(vp);
    EXPECT_EQ(buf[99], 'p');
    const auto pages = [&] {
        // The page count belongs to the vnode's memory object and is read under its interlock.
        mutex_guard g(vp->v_interlock);
        return vp->v_uobj.uo_npages;
    };
    const int before = pages();
    // The 100-byte read may bring in more than one page, so later checks count from this number.
    ASSERT_GE(before, 1);
    ASSERT_EQ(srv.write(flush(next_id, 70, PUFFS_INVAL_PAGECACHE_NODE_RANGE, 100, 50)), 0);
    // The write above used next_id as it stood; it is advanced only here, so request and answer
    // share one id.
    const std::optional<Frame> a = answer(next_id++);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->rv(), 0);
    EXPECT_EQ(pages(), before - 1);
    // An end of 0 is the end of the file.
    ASSERT_EQ(srv.write(flush(next_id, 70, PUFFS_INVAL_PAGECACHE_NODE_RANGE, 0, 0)), 0);
    ASSERT_TRUE(answer(next_id++).has_value());
    EXPECT_EQ(pages(), 0);
    vrele(vp);
}

TEST_F(PuffsSop, TheServersUnmountIsAnsweredFirstThenTheMountGoes) {
    ASSERT_EQ(srv.write(FakeServer::request(C_UNMOUNT, 77, 56)), 0);
    ASSERT_TRUE(srv.wait_for([&] { return m->gone(); }));
    // Both start one past the last index, meaning not found. The assertion below then insists on
    // an answer, while an unmount request that never came would count as later.
    size_t answered = srv.seen.size(), asked = srv.seen.size();
    for (size_t i = 0; i < srv.seen.size(); i++) {
        const Frame& f = srv.seen[i];
        if ((f.classword() & C_RESPONSE) && f.id() == 77) {
            answered = i;
            EXPECT_EQ(f.rv(), 0);
            EXPECT_EQ(f.b.size(), 48u);
        }
        if (f.is(C_VFS, PUFFS_VFS_UNMOUNT)) {
            asked = i;
            // The unmount that the sop thread makes is a forced one, with its flags at offset 48.
            EXPECT_EQ(get<int32_t>(f.b, 48), MNT_FORCE);
        }
    }
    ASSERT_LT(answered, srv.seen.size());
    EXPECT_LT(answered, asked);
    // Once the mount is gone the server's read fails, so its thread ends without the test closing
    // the channel.
    EXPECT_TRUE(srv.wait_for([&] { return !srv.serving(); }));
}

}  // namespace
