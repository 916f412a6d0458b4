// puffs nodes on the fake server: the checks of the server's node data,
// cookies already in use, cached times and sizes, time limits, and the
// orders of inactive and reclaim.

#include <gtest/gtest.h>

#include <memory>

#include "fs/puffs/puffs_sys.h"
#include "fs/puffs/tests/puffs_fake_server.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/vnode.h"
#include "tests/host/host_threads.h"

namespace {

using namespace puffs_test;

// Checks how puffs nodes come into being, merge the server's attributes with cached ones, and go
// away again. A test mounts with the flags it needs, makes nodes straight through puffs_getvnode
// or puffs_newnode, and compares node fields with the frames the server thread has recorded. Those
// frames arrive on another thread, so a test waits for an expected one before looking at it. Each
// vnode obtained must be released by the test, and for the later tests that release is itself the
// event under test. TearDown unmounts while the server can still answer.
struct PuffsNodes : ::testing::Test {
    Env env;
    FakeServer srv;
    std::unique_ptr<Mount> m;
    struct puffs_mountinfo* pmp = nullptr;

    void mount(uint32_t flags = 0, const std::function<void(std::vector<uint8_t>&)>& more = {}) {
        m = std::make_unique<Mount>(srv, [&](auto& a) {
            // Written before more runs, so more can still override the flags. A failed assertion
            // in this helper returns from the helper only, not from the test.
            put<uint32_t>(a, A_FLAGS, flags);
            if (more) more(a);
        });
        ASSERT_EQ(m->error, 0);
        pmp = static_cast<struct puffs_mountinfo*>(m->pmp());
    }
    void TearDown() override { m.reset(); }

    // Vnodes of the mount, counted without taking any.
    size_t vnodes() const {
        size_t n = 0;
        struct vnode_iterator* it = nullptr;
        vfs_vnode_iterator_init(m->mp, &it);
        (void)vfs_vnode_iterator_next(
            it,
            [](void* arg, struct vnode*) {
                // Answering false for each vnode makes the iterator move on, so a single call
                // walks the whole list and selects none.
                ++*static_cast<size_t*>(arg);
                return false;
            },
            &n);
        vfs_vnode_iterator_destroy(it);
        return n;
    }
    // Returns the vnode with a reference that the caller must drop with vrele.
    struct vnode* node(puffs_cookie_t ck, int type = VREG, uint64_t size = 100) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(puffs_getvnode(m->mp, ck, type, size, 0, &vp), 0);
        return vp;
    }
    size_t expiry_orders() {
        // The sop thread works on the same list, so it is walked under its mutex; the caller must
        // not hold that mutex already.
        mutex_guard g(&pmp->pmp_sopmtx);
        size_t n = 0;
        for (struct puffs_sopreq* r : itailq<&puffs_sopreq::psopr_entries>(pmp->pmp_sopnodereqs)) {
            (void)r;
            n++;
        }
        return n;
    }
};

TEST_F(PuffsNodes, BadNodeDataFromTheServerIsAProtocolError) {
    mount();
    // Types 0 and 8 lie just outside the valid vnode types 1 to 7, and the all-ones size is the
    // value that means no size was set.
    struct {
        int type;
        uint64_t size;
        const char* text;
    } cases[] = {
        {0, 0, "bad node type"},
        {8, 0, "bad node type"},
        {VREG, ~uint64_t{0}, "VSIZENOTSET is not a valid size"},
    };
    // A fresh cookie for each case, 20 to 22, lets the wait below tell this case's report from the
    // earlier ones.
    puffs_cookie_t ck = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        struct vnode* vp = nullptr;
        // The caller sees EPROTO, while the report sent to the server carries the detailed error,
        // EINVAL, at offset 48 and the text at 52.
        EXPECT_EQ(puffs_getvnode(m->mp, ck, c.type, c.size, 0, &vp), EPROTO);
        ASSERT_TRUE(srv.wait_for([&] {
            for (const Frame& f : srv.of(C_ERROR, ERRKIND_MAKENODE))
                if (f.cookie() == ck) return true;
            return false;
        }));
        const std::vector<Frame> e = srv.of(C_ERROR, ERRKIND_MAKENODE);
        EXPECT_EQ(e.back().errtext(), c.text);
        EXPECT_EQ(get<int32_t>(e.back().b, 48), EINVAL);
        ck++;
    }
    EXPECT_EQ(vnodes(), 0u);
}

TEST_F(PuffsNodes, ACookieNeverSeenGivesMinusOneAndLeavesNoVnode) {
    mount();
    struct vnode* vp = nullptr;
    // -1 is not an errno: it tells the caller that no node has this cookie, as distinct from a
    // lookup that failed.
    EXPECT_EQ(puffs_cookie2vnode(pmp, 55, &vp), -1);
    EXPECT_EQ(vp, nullptr);
    EXPECT_EQ(vnodes(), 0u);
    // Not the server's node: no reclaim for it.
    EXPECT_EQ(srv.count(C_VN, PUFFS_VN_RECLAIM), 0u);
    // A described node is found again.
    struct vnode* a = node(56);
    ASSERT_EQ(puffs_cookie2vnode(pmp, 56, &vp), 0);
    EXPECT_EQ(vp, a);
    EXPECT_EQ(vp->v_tag, VT_PUFFS);
    EXPECT_EQ(vp->v_size, 100);
    EXPECT_EQ(VPTOPP(vp)->pn_serversize, 100u);
    // Both pointers name one vnode that holds two references, one from node() and one from the
    // lookup, so both releases are needed.
    vrele(vp);
    vrele(a);
}

TEST_F(PuffsNodes, ANewNodeWhoseCookieIsInUseIsAProtocolError) {
    mount();
    struct vnode* root = nullptr;
    ASSERT_EQ(m->root(&root), 0);
    EXPECT_NE(root->v_vflag & VV_ROOT, 0);
    EXPECT_EQ(pmp->pmp_root, root);
    struct vnode* live = node(9);
    struct componentname cn{};
    cn.name = "f";
    cn.namelen = 1;
    struct vnode* vp = nullptr;
    // Cookie 9 belongs to the live node made above and cookie 1 to the root, so an ordinary node
    // and the root are both covered.
    for (puffs_cookie_t ck : {puffs_cookie_t{9}, puffs_cookie_t{1}}) {
        SCOPED_TRACE(ck);
        // Both rounds produce the same kind of report, so the wait is for one more than before
        // rather than for a fixed count.
        const size_t before = srv.count(C_ERROR, ERRKIND_MAKENODE);
        EXPECT_EQ(puffs_newnode(m->mp, root, &vp, ck, &cn, VREG, 0), EPROTO);
        ASSERT_TRUE(srv.wait_for([&] { return srv.count(C_ERROR, ERRKIND_MAKENODE) == before + 1; }));
        const Frame e = srv.of(C_ERROR, ERRKIND_MAKENODE).back();
        EXPECT_EQ(e.errtext(), "cookie exists");
        EXPECT_EQ(get<int32_t>(e.b, 48), EEXIST);
        EXPECT_EQ(e.cookie(), ck);
    }
    // Cookie 0 is turned down with EOPNOTSUPP, unlike a duplicate, which gives EPROTO.
    EXPECT_EQ(puffs_newnode(m->mp, root, &vp, 0, &cn, VREG, 0), EOPNOTSUPP);
    // Cleared first so that the check below proves that creating a node marks the parent's change
    // and modification times as cached.
    VPTOPP(root)->pn_stat &= ~(PN_MC_CTIME | PN_MC_MTIME);
    ASSERT_EQ(puffs_newnode(m->mp, root, &vp, 12, &cn, VREG, 0), 0);
    EXPECT_EQ(vp->v_type, VREG);
    EXPECT_EQ(vp->v_size, 0);
    EXPECT_EQ(VPTOPP(root)->pn_stat & (PN_MC_CTIME | PN_MC_MTIME), PN_MC_CTIME | PN_MC_MTIME);
    vrele(vp);
    vrele(live);
    // The root came back locked as well as referenced, so it needs vput where the others take
    // vrele.
    vput(root);
}

// A write's size and time cached in the node, the server still reporting
// its own: what getattr's merge gives, and the vnode's size after.
void cached_values_case(PuffsNodes& t, uint32_t flags) {
    t.mount(flags);
    struct vnode* vp = t.node(30, VREG, 100);
    struct puffs_pnode* pn = VPTOPP(vp);
    // Caches size 5000 and a modification time in the node only; the vnode's size and the server
    // size stay at 100.
    puffs_updatenode(pn, PUFFS_UPDATESIZE | PUFFS_UPDATEMTIME, 5000);
    struct vattr server{};
    server.va_type = VREG;
    server.va_size = 100;
    server.va_mtime = {12345678, 0};
    struct vattr out{};
    update_va(vp, &out, &server, nullptr, nullptr, SETATTR_CHSIZE);
    if (flags == 0) {
        EXPECT_EQ(out.va_size, 5000u);
        EXPECT_EQ(out.va_mtime.tv_sec, static_cast<int64_t>(pn->pn_mc_mtime.tv_sec));
        EXPECT_EQ(out.va_mtime.tv_nsec, static_cast<int32_t>(pn->pn_mc_mtime.tv_nsec));
    } else {
        EXPECT_EQ(out.va_size, 100u);
        EXPECT_EQ(out.va_mtime.tv_sec, 12345678);
    }
    // The file system id comes from the mount; the server's attributes left it at zero.
    EXPECT_EQ(out.va_fsid, t.m->mp->mnt_stat.f_fsidx[0]);
    // The server now reports 300. With a cached size it is not taken and both sizes stay 100;
    // without metadata flushing both become 300.
    server.va_size = 300;
    update_va(vp, nullptr, &server, nullptr, nullptr, SETATTR_CHSIZE);
    EXPECT_EQ(vp->v_size, flags == 0 ? 100 : 300);
    EXPECT_EQ(pn->pn_serversize, flags == 0 ? 100u : 300u);
    vrele(vp);
}

TEST_F(PuffsNodes, ACachedSizeAndTimeWinUntilFlushed) { cached_values_case(*this, 0); }

TEST_F(PuffsNodes, WithoutMetadataFlushTheServersSizeAndTimeWin) {
    cached_values_case(*this, PUFFS_MNT_NOMETAFLUSH);
}

// The server's 12345 is ignored for a character device: the size stays 0 in the result and in the
// vnode, and the block size is 65536 although the server gave none.
TEST_F(PuffsNodes, DevicesKeepTheirOwnSizes) {
    mount();
    struct vnode* vp = node(31, VCHR, 0);
    struct vattr server{};
    server.va_type = VCHR;
    server.va_size = 12345;
    struct vattr out{};
    update_va(vp, &out, &server, nullptr, nullptr, SETATTR_CHSIZE);
    EXPECT_EQ(out.va_size, 0u);
    EXPECT_EQ(out.va_blocksize, 65536);
    EXPECT_EQ(vp->v_size, 0);
    vrele(vp);
}

TEST_F(PuffsNodes, TimeLimitsAreClampedBeforeTheTickArithmetic) {
    mount(PUFFS_MNT_NAME_TTL);
    struct vnode* vp = node(32);
    struct puffs_pnode* pn = VPTOPP(vp);
    struct vattr server{};
    server.va_type = VREG;
    server.va_size = 100;
    server.va_mode = 0640;
    // With hz at 100 the first case is 2 * 100 + 50 = 250 ticks. Huge limits stop at 0x3fffffff,
    // which still fits a signed tick difference, and negative ones become 0.
    struct {
        int64_t sec;
        long nsec;
        int64_t ticks;
    } cases[] = {
        {2, 500000000, 2 * hz + hz / 2},
        {INT64_MAX, 0, 0x3fffffff},
        // The low 32 bits alone would be one second.
        {(int64_t{1} << 32) + 1, 0, 0x3fffffff},
        {-5, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sec);
        struct timespec ttl = {static_cast<time_t>(c.sec), c.nsec};
        // The exact comparison below relies on the tick counter standing still during the call.
        const int before = hardclock_ticks;
        update_va(vp, nullptr, &server, &ttl, &ttl, 0);
        // Subtracted as unsigned so that a tick counter that wraps between the two values still
        // gives the right distance.
        EXPECT_EQ(static_cast<int64_t>(static_cast<unsigned>(pn->pn_cn_timeout) - static_cast<unsigned>(before)),
                  c.ticks);
        EXPECT_EQ(static_cast<int64_t>(static_cast<unsigned>(pn->pn_va_timeout) - static_cast<unsigned>(before)),
                  c.ticks);
    }
    // Passing a time limit also makes the node keep a copy of the server's attributes, seen here
    // by the mode.
    ASSERT_NE(pn->pn_va_cache, nullptr);
    EXPECT_EQ(pn->pn_va_cache->va_mode, 0640u);
    // The grace stays at the latest limit given.
    EXPECT_EQ(static_cast<unsigned>(pn->pn_cn_grace) - static_cast<unsigned>(hardclock_ticks), 0x3fffffffu);
    vrele(vp);
}

TEST_F(PuffsNodes, AnUnreferencedNodeIsRecycledAtItsFirstInactive) {
    mount();
    struct vnode* vp = node(40);
    VPTOPP(vp)->pn_stat |= PN_UNREFERENCED;
    // The lookup count travels in the reclaim message: 48 header bytes plus 8 make the 56 checked
    // below, with the 3 at offset 48.
    VPTOPP(vp)->pn_nlookup = 3;
    vrele(vp);
    ASSERT_TRUE(srv.wait_for([&] { return srv.count(C_VN, PUFFS_VN_RECLAIM) == 1; }));
    EXPECT_EQ(srv.count(C_VN, PUFFS_VN_INACTIVE), 1u);
    const Frame r = srv.of(C_VN, PUFFS_VN_RECLAIM)[0];
    EXPECT_EQ(r.b.size(), 56u);
    EXPECT_EQ(r.cookie(), 40u);
    EXPECT_EQ(get<int32_t>(r.b, 48), 3);
    // Reclaim is a notice without an answer, so the fake server records it and writes nothing
    // back.
    EXPECT_NE(r.classword() & C_NOREPLY, 0);
    EXPECT_EQ(vnodes(), 0u);
}

TEST_F(PuffsNodes, InactiveOnDemandAsksOnlyForNodesTheServerMarked) {
    mount(PUFFS_MNT_INACT_ONDEMAND);
    struct vnode* a = node(41);
    struct vnode* b = node(42);
    // Only b carries the mark, so the single request must name cookie 42; a is released without
    // asking the server.
    VPTOPP(b)->pn_stat |= PN_NEEDINACT;
    vrele(a);
    vrele(b);
    ASSERT_TRUE(srv.wait_for([&] { return srv.count(C_VN, PUFFS_VN_INACTIVE) == 1; }));
    EXPECT_EQ(srv.of(C_VN, PUFFS_VN_INACTIVE)[0].cookie(), 42u);
    EXPECT_EQ(srv.of(C_VN, PUFFS_VN_INACTIVE)[0].b.size(), 48u);
    // Both stay cached, b without its mark.
    struct vnode* vp = nullptr;
    ASSERT_EQ(puffs_cookie2vnode(pmp, 42, &vp), 0);
    EXPECT_EQ(VPTOPP(vp)->pn_stat & PN_NEEDINACT, 0);
    vrele(vp);
    EXPECT_EQ(srv.count(C_VN, PUFFS_VN_RECLAIM), 0u);
}

TEST_F(PuffsNodes, WithoutTheOperationInTheMaskNoInactiveOrReclaimIsSent) {
    mount(0, [](auto& a) {
        // The mask has one byte per operation, indexed by the operation's number; zero means the
        // server does not implement it.
        a[A_MASK + PUFFS_VN_INACTIVE] = 0;
        a[A_MASK + PUFFS_VN_RECLAIM] = 0;
    });
    struct vnode* vp = node(43);
    VPTOPP(vp)->pn_stat |= PN_UNREFERENCED;
    vrele(vp);
    // The node is recycled within vrele, with no message to the server needed for it.
    EXPECT_EQ(vnodes(), 0u);
    (void)srv.wait_for([] { return false; }, 5);
    // The wait above has a condition that never holds, so it just gives the server thread five
    // ticks in which a stray frame would show up.
    EXPECT_EQ(srv.count(C_VN, PUFFS_VN_INACTIVE), 0u);
    EXPECT_EQ(srv.count(C_VN, PUFFS_VN_RECLAIM), 0u);
}

TEST_F(PuffsNodes, AnIdleNodeWithTimeLimitsGetsOneExpiryOrderThenGoes) {
    mount(PUFFS_MNT_NAME_TTL);
    struct vnode* vp = node(50);
    struct vattr server{};
    server.va_type = VREG;
    server.va_size = 100;
    const struct timespec ttl = {1, 0};
    // A one-second limit is what makes the coming release queue an expiry order instead of leaving
    // the node simply cached.
    update_va(vp, nullptr, &server, nullptr, &ttl, 0);
    vrele(vp);
    EXPECT_EQ(expiry_orders(), 1u);
    // Idle again before the limit passes: still the one order.
    ASSERT_EQ(puffs_cookie2vnode(pmp, 50, &vp), 0);
    // This flag records that an order is already queued, and so the second release adds none.
    EXPECT_NE(VPTOPP(vp)->pn_stat & PN_EXPIRING, 0);
    vrele(vp);
    EXPECT_EQ(expiry_orders(), 1u);
    EXPECT_EQ(srv.count(C_VN, PUFFS_VN_RECLAIM), 0u);
    // The sop thread's idle wake finds the order due; inactive then
    // recycles the node.
    host::clock_advance(puffs_sopreq_expire_timeout + 1);
    // The clock was moved one tick past the sop thread's timeout, which is also beyond the node's
    // one-second limit.
    ASSERT_TRUE(srv.wait_for([&] { return srv.count(C_VN, PUFFS_VN_RECLAIM) == 1; }));
    EXPECT_EQ(expiry_orders(), 0u);
    EXPECT_EQ(vnodes(), 0u);
}

}  // namespace
