// nfs_request against the scripted server: the call it sends, the RPC and
// NFS statuses of the reply, try-later resends, and replies matched to
// whichever request waits for them.

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <set>
#include <vector>

#include <machine/cpu.h>

#include "host_threads.h"
#include "nfs/nfs.h"
#include "nfs/nfs_request.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/nfsproto.h"
#include "nfs/tests/nfs_host_env.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/socket.h"
#include "sys/vnode.h"

namespace {

using nfs_host::BareMount;
using nfs_host::BareOptions;
using nfs_host::Call;
using nfs_host::fh_args;
using nfs_host::Reply;
using nfs_host::Server;

struct NfsRequest : ::testing::Test, nfs_host::Caller {};

// Version 3 GETATTR answers JUKEBOX the first n times, then the root's
// attributes.
void try_later_then_attrs(Server& srv, int n) {
    srv.on(3, 1, [&srv, n](Call&, Reply& r) mutable {
        if (n-- > 0) {
            r.status = NFSERR_JUKEBOX;
            return;
        }
        r.fattr3(srv.root_attr);
    });
}

// The call on the wire: an RPC call to program 100003 of the mount's
// version with the caller's AUTH_UNIX identity; every procedure number
// goes out in the version's own numbering.
TEST_F(NfsRequest, CallCarriesTheCallersIdentityAndTheVersionsProcedure) {
    for (int version : {2, 3}) {
        SCOPED_TRACE(version);
        Server srv;
        BareOptions o;
        o.version = version;
        BareMount m(srv, o);
        EXPECT_EQ(getattr(m, srv).error, 0);
        ASSERT_EQ(srv.calls.size(), 1u);
        const Call& c = srv.calls[0];
        EXPECT_NE(c.xid, 0u);
        EXPECT_EQ(c.rpcvers, 2u);
        EXPECT_EQ(c.prog, 100003u);
        EXPECT_EQ(c.vers, static_cast<uint32_t>(version));
        EXPECT_EQ(c.proc, 1u);
        EXPECT_EQ(c.flavor, 1u);
        EXPECT_EQ(c.cred_len, 20u + 4 * 3);
        EXPECT_EQ(c.uid, 1000u);
        EXPECT_EQ(c.gid, 100u);
        EXPECT_EQ(c.gids, (std::vector<uint32_t>{100, 5, 7}));
        nfs_host::Xdr a = c.args;
        EXPECT_EQ(a.opaque(), srv.root_fh);
    }
}

// Statuses: errno-valued ones pass through, 10004 is ENOTSUP, unknown
// ones EINVAL; on version 3 the error comes back marked with the reply
// kept for its attributes, on version 2 plain with the reply freed.
TEST_F(NfsRequest, StatusMapping) {
    struct Row {
        int version;
        uint32_t status;
        int error;
    };
    const Row rows[] = {
        {3, 2, ENOENT},        {3, 13, EACCES},     {3, 70, ESTALE},     {3, 10004, ENOTSUP},
        {3, 10001, EINVAL},    {3, 99, EINVAL},     {3, 10006, EINVAL},  {3, 63, ENAMETOOLONG},
        {2, 2, ENOENT},        {2, 10004, ENOTSUP}, {2, 10008, EIO},     {2, 12345, EINVAL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "v" << row.version << " status " << row.status);
        Server srv;
        nfs_host::Attr after;
        after.size = 4321;
        srv.on(static_cast<uint32_t>(row.version), 1, [&](Call&, Reply& r) {
            r.status = row.status;
            r.post_op_attr(&after);
        });
        BareOptions o;
        o.version = row.version;
        BareMount m(srv, o);
        nfs_host::Result r = getattr(m, srv);
        if (row.version == 3) {
            EXPECT_EQ(static_cast<uint32_t>(r.error), static_cast<uint32_t>(row.error) | NFSERR_RETERR);
            ASSERT_TRUE(r.reply);
            EXPECT_EQ(r.rest.u32(), 1u) << "positioned after the status: the attributes follow";
        } else {
            EXPECT_EQ(r.error, row.error);
            EXPECT_FALSE(r.reply);
        }
        EXPECT_EQ(srv.calls.size(), 1u);
    }
}

// Failures of the RPC layer itself end the call with the reply freed, and
// a reply that ends early never reads past its chain.
TEST_F(NfsRequest, RpcLevelFailures) {
    struct Row {
        const char* what;
        std::function<void(Reply&)> bend;
        int error;
    };
    const Row rows[] = {
        {"version mismatch", [](Reply& r) { r.denied = 0; }, EOPNOTSUPP},
        {"authentication error", [](Reply& r) { r.denied = 1, r.denied_why = 2; }, EACCES},
        {"procedure unavailable", [](Reply& r) { r.accept_stat = 3; }, EPROTONOSUPPORT},
        {"garbage arguments", [](Reply& r) { r.accept_stat = 4; }, EPROTONOSUPPORT},
        {"a verifier to skip", [](Reply& r) { r.verf_flavor = 1, r.verf.assign(8, 0xee); }, 0},
        {"header only",
         [](Reply& r) {
             r.raw_set = true;
             r.raw = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
         },
         EBADRPC},
        {"no status word",
         [](Reply& r) {
             r.raw_set = true;
             r.raw = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
         },
         EBADRPC},
        {"verifier longer than the reply",
         [](Reply& r) {
             r.raw_set = true;
             r.raw = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0x90, 0, 0, 0, 0};
         },
         EBADRPC},
        {"verifier length all ones",
         [](Reply& r) {
             r.raw_set = true;
             r.raw = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
         },
         EBADRPC},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Server srv;
        srv.on(3, 1, [&](Call& c, Reply& r) {
            r.fattr3(srv.root_attr);
            row.bend(r);
            if (r.raw_set) memcpy(r.raw.data(), std::vector<uint8_t>{static_cast<uint8_t>(c.xid >> 24), static_cast<uint8_t>(c.xid >> 16), static_cast<uint8_t>(c.xid >> 8), static_cast<uint8_t>(c.xid)}.data(), 4);
        });
        BareMount m(srv);
        const nfs_host::Result r = getattr(m, srv);
        EXPECT_EQ(r.error, row.error);
        EXPECT_EQ(r.reply, row.error == 0);
    }
}

// JUKEBOX three times: pauses of 1, 2 and 4 s, a new xid for every send,
// then success.
TEST_F(NfsRequest, TryLaterWaitsOneTwoFourSecondsWithNewXids) {
    Server srv;
    try_later_then_attrs(srv, 3);
    BareMount m(srv);
    const nfs_host::Result r = getattr(m, srv);
    EXPECT_EQ(r.error, 0);
    ASSERT_EQ(srv.calls.size(), 4u);
    std::set<uint32_t> xids;
    for (const Call& c : srv.calls) xids.insert(c.xid);
    EXPECT_EQ(xids.size(), 4u);
    EXPECT_EQ(xids.count(0), 0u);
    const int pauses[] = {1, 2, 4};
    for (int i = 0; i < 3; i++) {
        const int gap = srv.calls[static_cast<size_t>(i) + 1].tick - srv.calls[static_cast<size_t>(i)].tick;
        EXPECT_GE(gap, pauses[i] * hz) << "pause " << i;
        EXPECT_LE(gap, pauses[i] * hz + 2) << "pause " << i;
    }
}

// The pause doubles up to 60 s.
TEST_F(NfsRequest, TryLaterPauseStopsGrowingAtSixtySeconds) {
    Server srv;
    try_later_then_attrs(srv, 8);
    BareMount m(srv);
    EXPECT_EQ(getattr(m, srv).error, 0);
    ASSERT_EQ(srv.calls.size(), 9u);
    const int last = srv.calls[8].tick - srv.calls[7].tick;
    const int before = srv.calls[7].tick - srv.calls[6].tick;
    EXPECT_GE(before, 60 * hz);
    EXPECT_LE(before, 60 * hz + 2);
    EXPECT_GE(last, 60 * hz);
    EXPECT_LE(last, 60 * hz + 2);
}

// A stale handle also forgets the names cached under the node.
TEST_F(NfsRequest, StaleHandlePurgesTheNodesNames) {
    Server srv;
    srv.on(3, 1, [](Call&, Reply& r) { r.status = NFSERR_STALE, r.post_op_attr(nullptr); });
    BareMount m(srv);
    struct vnode* child = static_cast<struct vnode*>(kmem_zalloc(sizeof(struct vnode), KM_SLEEPOK));
    child->v_mount = m.mp;
    child->v_type = VREG;
    cache_enter(m.root, child, "name", 4, NL_MAKE_ENTRY);
    ASSERT_NE(m.root->v_dnclist.lh_first, nullptr);
    const nfs_host::Result r = getattr(m, srv);
    EXPECT_EQ(static_cast<uint32_t>(r.error), ESTALE | NFSERR_RETERR);
    EXPECT_EQ(m.root->v_dnclist.lh_first, nullptr);
    EXPECT_EQ(child->v_nclist.lh_first, nullptr);
    kmem_free(child, sizeof(struct vnode));
}

// ---- Matching.

// Two callers on one mount: whoever holds the receive lock stores the
// other's reply, and the other returns without receiving.
TEST_F(NfsRequest, ReceiverStoresAnotherCallersReply) {
    Server srv;
    srv.on(3, 1, [&](Call&, Reply& r) {
        r.fattr3(srv.root_attr);
        r.delay = srv.calls.empty() ? 20 : 5;  // the second call's reply comes first
    });
    BareMount m(srv);
    struct Job {
        NfsRequest* t;
        BareMount* m;
        Server* srv;
        int error = -1;
    } a{this, &m, &srv}, b{this, &m, &srv};
    auto run = [](void* p) {
        auto* j = static_cast<Job*>(p);
        j->error = j->t->getattr(*j->m, *j->srv).error;
    };
    struct lwp* la = host::thread_start("nfs a", run, &a, PRI_KERNEL);
    struct lwp* lb = host::thread_start("nfs b", run, &b, PRI_KERNEL);
    nfs_host::join({la, lb});
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(b.error, 0);
    EXPECT_EQ(srv.calls.size(), 2u) << "nothing resent";
    EXPECT_EQ(nfsstats.rpcunexpected, 0u);
    EXPECT_EQ(m.nmp->nm_sent, 0);
}

// A reply nobody waits for is counted and dropped, and so is a message
// that is not a reply; the call then gets its real reply.
TEST_F(NfsRequest, UnexpectedAndInvalidRepliesAreCountedAndDropped) {
    Server srv;
    int n = 0;
    srv.on(3, 1, [&](Call& c, Reply& r) {
        r.fattr3(srv.root_attr);
        if (n == 0) r.xid_set = true, r.xid = c.xid + 1;
        if (n == 1) r.msgtype = 0;
        n++;
    });
    BareOptions o;
    o.flags = NFSMNT_DUMBTIMR;
    o.timeo_ticks = 10;
    BareMount m(srv, o);
    EXPECT_EQ(getattr(m, srv).error, 0);
    EXPECT_EQ(srv.calls.size(), 3u);
    EXPECT_EQ(nfsstats.rpcunexpected, 1u);
    EXPECT_EQ(nfsstats.rpcinvalid, 1u);
}

// A reply arriving on another mount's socket still finds its request
// (any mount's), and its caller, asleep on its own socket, sees it.
TEST_F(NfsRequest, ReplyOnAnotherMountsSocketReachesItsCaller) {
    Server sa, sb;
    sa.drop_next(1);
    sb.on(3, 1, [&](Call&, Reply& r) {
        r.fattr3(sb.root_attr);
        r.delay = 30;
    });
    BareOptions o;
    o.flags = NFSMNT_DUMBTIMR;
    o.timeo_ticks = 5000;
    BareMount ma(sa, o), mb(sb, o);
    struct Job {
        NfsRequest* t;
        BareMount* m;
        Server* srv;
        int error = -1;
        int done = 0;
    } a{this, &ma, &sa}, b{this, &mb, &sb};
    auto run = [](void* p) {
        auto* j = static_cast<Job*>(p);
        j->error = j->t->getattr(*j->m, *j->srv).error;
        j->done = hardclock_ticks;
    };
    struct lwp* la = host::thread_start("nfs a", run, &a, PRI_KERNEL);
    host::run_ready();
    ASSERT_EQ(sa.calls.size(), 1u);
    struct lwp* lb = host::thread_start("nfs b", run, &b, PRI_KERNEL);
    host::run_ready();
    ASSERT_EQ(sb.calls.size(), 1u);
    std::vector<uint8_t> attrs;
    {
        Reply r;
        r.fattr3(sa.root_attr);
        attrs = r.body;
    }
    sb.push(nfs_host::reply_bytes(sa.calls[0].xid, 0, attrs));
    nfs_host::join({la, lb});
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(b.error, 0);
    EXPECT_EQ(sa.calls.size(), 1u) << "never resent";
    EXPECT_LE(a.done, 501) << "seen at the caller's next receive time-out";
    EXPECT_EQ(ma.nmp->nm_sent, 0);
    EXPECT_EQ(mb.nmp->nm_sent, 0);
}

// A timed reply updates its class's estimator (srtt scaled by 8,
// deviation by 4) and the trace ring records it.
TEST_F(NfsRequest, TimedReplyFeedsTheEstimatorAndTheTrace) {
    Server srv;
    srv.on(3, 1, [&](Call&, Reply& r) {
        r.fattr3(srv.root_attr);
        r.delay = 40;
    });
    BareMount m(srv);
    nfsrtton = 1;
    const int srtt0 = m.nmp->nm_srtt[0];
    ASSERT_EQ(srtt0, 3 * 100 * 8);
    EXPECT_EQ(getattr(m, srv).error, 0);
    // 40 ticks counted, plus one: delta = 41 - 300.
    EXPECT_EQ(m.nmp->nm_srtt[0], srtt0 + 41 - srtt0 / 8);
    EXPECT_EQ(m.nmp->nm_sdrtt[0], srtt0 / 8 - 41);
    EXPECT_EQ(m.nmp->nm_srtt[1], srtt0) << "other classes untouched";
    ASSERT_EQ(nfsrtt.pos, 1);
    EXPECT_EQ(nfsrtt.r[0].proc, NFSPROC_GETATTR);
    EXPECT_EQ(nfsrtt.r[0].rtt, 40);
    EXPECT_EQ(nfsrtt.r[0].rto, 300);
}

}  // namespace
