// The server's duplicate-request cache on the host: what a retransmission
// of each kind of request gets, eviction in LRU order, and clients told
// apart by address in both families.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "netinet/in.h"
#include "netinet6/in6.h"
#include "nfs/nfs.h"
#include "nfs/nfsrvcache.h"
#include "nfs/tests/nfs_msg_test_util.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace {

using nfs_test::Words;
using nfs_test::chain_of;
using nfs_test::words_of;

using nfs_test::inet_name;

struct mbuf* inet6_nam(uint8_t last, uint16_t port) {
    struct mbuf* m = m_get(MBUF_WAIT, MT_SONAME);
    auto* sin6 = mtod(m, struct sockaddr_in6*);
    memset(sin6, 0, sizeof *sin6);
    sin6->sin6_len = sizeof *sin6;
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    const uint8_t prefix[] = {0x20, 0x01, 0x0d, 0xb8};
    memcpy(&sin6->sin6_addr, prefix, sizeof prefix);
    reinterpret_cast<uint8_t*>(&sin6->sin6_addr)[15] = last;
    m->m_len = sizeof *sin6;
    return m;
}

// One received call as the cache sees it: its key, and the reply address.
struct Call {
    struct nfsrv_request nd = {};
    Call(uint32_t xid, int proc, struct mbuf* nam, bool v3 = true) {
        nd.nd_retxid = xid;
        nd.nd_procnum = proc;
        nd.nd_nam = nam;
        nd.nd_flag = v3 ? ND_NFSV3 : 0;
    }
    ~Call() { m_freem(nd.nd_nam); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
};

class NfsdCache : public nfs_test::MsgTest {
protected:
    void SetUp() override {
        MsgTest::SetUp();
        nfsrv_initcache();
        stats0_ = nfsstats;
    }
    void TearDown() override {
        nfsrv_finicache();
        MsgTest::TearDown();
    }

    // Looks c up; a reply handed back is returned as words and freed.
    int get(Call& c, Words* reply = nullptr) {
        struct mbuf* rep = nullptr;
        const int r = nfsrv_getcache(&c.nd, nullptr, &rep);
        EXPECT_EQ(rep != nullptr, r == RC_REPLY);
        if (reply != nullptr) *reply = words_of(rep);
        m_freem(rep);
        return r;
    }
    // c finished, with reply (a chain of those words) sent.
    void done(Call& c, const Words& reply, int repstat = 0) {
        c.nd.nd_repstat = repstat;
        struct mbuf* rep = chain_of(reply);
        nfsrv_updatecache(&c.nd, 1, rep);
        m_freem(rep);
    }
    // c ran to completion for the first time.
    void first_run(Call& c, const Words& reply, int repstat = 0) {
        ASSERT_EQ(get(c), RC_DOIT);
        done(c, reply, repstat);
    }

    struct nfsstats stats0_;
};

const Words kRemove3Reply = {0x77, 1, 0, 0, 0, 0, 0, 0, 1, 0xabcd};

TEST_F(NfsdCache, RetransmittedRemoveGetsTheSavedReply) {
    Call first(0x77, NFSPROC_REMOVE, inet_name(0xc6336402, 800));
    first_run(first, kRemove3Reply);
    Call again(0x77, NFSPROC_REMOVE, inet_name(0xc6336402, 800));
    Words got;
    EXPECT_EQ(get(again, &got), RC_REPLY);
    EXPECT_EQ(got, kRemove3Reply);
    EXPECT_EQ(nfsstats.srvcache_nonidemdonehits - stats0_.srvcache_nonidemdonehits, 1u);
    EXPECT_EQ(nfsstats.srvcache_misses - stats0_.srvcache_misses, 1u);
}

// A version 2 REMOVE replies with a status only: the cache rebuilds that
// reply from the status (ENOENT's version 2 status is 2).
TEST_F(NfsdCache, Version2StatusOnlyReplyIsRebuilt) {
    Call first(0x91, NFSPROC_REMOVE, inet_name(0xc6336402, 800), false);
    first_run(first, {0x91, 1, 0, 0, 0, 0, 2}, ENOENT);
    Call again(0x91, NFSPROC_REMOVE, inet_name(0xc6336402, 800), false);
    Words got;
    EXPECT_EQ(get(again, &got), RC_REPLY);
    EXPECT_EQ(got, (Words{0x91, 1, 0, 0, 0, 0, 2}));
}

TEST_F(NfsdCache, RetransmissionWhileRunningIsDropped) {
    Call first(0x10, NFSPROC_CREATE, inet_name(0xc6336402, 800));
    ASSERT_EQ(get(first), RC_DOIT);
    Call again(0x10, NFSPROC_CREATE, inet_name(0xc6336402, 800));
    EXPECT_EQ(get(again), RC_DROPIT);
    EXPECT_EQ(nfsstats.srvcache_inproghits - stats0_.srvcache_inproghits, 1u);
    done(first, {0x10, 1, 0, 0, 0, 0, 0});
    EXPECT_EQ(get(again), RC_REPLY);
}

// An idempotent request is run again, and while that second run lasts a
// third copy is dropped.
TEST_F(NfsdCache, RetransmittedReadRunsAgain) {
    Call first(0x20, NFSPROC_READ, inet_name(0xc6336402, 800));
    first_run(first, {0x20, 1, 0, 0, 0, 0, 0, 1, 2, 3});
    Call again(0x20, NFSPROC_READ, inet_name(0xc6336402, 800));
    EXPECT_EQ(get(again), RC_DOIT);
    EXPECT_EQ(nfsstats.srvcache_idemdonehits - stats0_.srvcache_idemdonehits, 1u);
    EXPECT_EQ(get(again), RC_DROPIT);
}

// A failed handler records the request as done without a reply: a
// retransmission runs again rather than getting nothing.
TEST_F(NfsdCache, RequestDoneWithoutReplyRunsAgain) {
    Call first(0x30, NFSPROC_RENAME, inet_name(0xc6336402, 800));
    ASSERT_EQ(get(first), RC_DOIT);
    nfsrv_updatecache(&first.nd, 0, nullptr);
    Call again(0x30, NFSPROC_RENAME, inet_name(0xc6336402, 800));
    EXPECT_EQ(get(again), RC_DOIT);
}

// 64 entries: the 65th request reuses the least recently used one, and a
// hit makes an entry the most recently used.
TEST_F(NfsdCache, SixtyFifthRequestEvictsTheLeastRecentlyUsed) {
    for (uint32_t xid = 1; xid <= 65; xid++) {
        Call c(xid, NFSPROC_REMOVE, inet_name(0xc6336402, 800));
        first_run(c, {xid, 1, 0, 0, 0, 0, 0});
    }
    EXPECT_EQ(numnfsrvcache, 64);
    Call c2(2, NFSPROC_REMOVE, inet_name(0xc6336402, 800));
    EXPECT_EQ(get(c2), RC_REPLY);
    Call c1(1, NFSPROC_REMOVE, inet_name(0xc6336402, 800));
    EXPECT_EQ(get(c1), RC_DOIT) << "the first request should have been evicted";
    done(c1, {1, 1, 0, 0, 0, 0, 0});
    Call c3(3, NFSPROC_REMOVE, inet_name(0xc6336402, 800));
    EXPECT_EQ(get(c3), RC_DOIT) << "the entry for xid 1 should have evicted xid 3, the oldest";
    EXPECT_EQ(get(c2), RC_REPLY) << "the hit should have kept xid 2";
    EXPECT_EQ(numnfsrvcache, 64);
}

// Whose retransmission a call is: only the same xid, procedure and client
// host (any port) gets the saved reply, for IPv4 and IPv6 clients alike.
TEST_F(NfsdCache, ClientsAreMatchedByXidProcedureAndHost) {
    struct row {
        const char* what;
        uint32_t xid;
        int proc;
        struct mbuf* (*nam)();
        int want;
    } rows[] = {
        {"same IPv4 host, other port", 0x40, NFSPROC_REMOVE, [] { return inet_name(0xc6336402, 1023); },
         RC_REPLY},
        {"other IPv4 host", 0x40, NFSPROC_REMOVE, [] { return inet_name(0xc6336403, 800); }, RC_DOIT},
        {"other procedure", 0x40, NFSPROC_RMDIR, [] { return inet_name(0xc6336402, 800); }, RC_DOIT},
        {"other xid", 0x41, NFSPROC_REMOVE, [] { return inet_name(0xc6336402, 800); }, RC_DOIT},
        {"same IPv6 host, other port", 0x40, NFSPROC_REMOVE, [] { return inet6_nam(5, 1000); }, RC_REPLY},
        {"other IPv6 host", 0x40, NFSPROC_REMOVE, [] { return inet6_nam(6, 800); }, RC_DOIT},
    };
    Call v4(0x40, NFSPROC_REMOVE, inet_name(0xc6336402, 800));
    first_run(v4, {0x40, 1, 0, 0, 0, 0, 0});
    Call v6(0x40, NFSPROC_REMOVE, inet6_nam(5, 800));
    first_run(v6, {0x40, 1, 0, 0, 0, 0, 6});
    for (const row& r : rows) {
        Call c(r.xid, r.proc, r.nam());
        EXPECT_EQ(get(c), r.want) << r.what;
        if (r.want == RC_DOIT) nfsrv_updatecache(&c.nd, 0, nullptr);
    }
    Call again6(0x40, NFSPROC_REMOVE, inet6_nam(5, 800));
    Words got;
    ASSERT_EQ(get(again6, &got), RC_REPLY);
    EXPECT_EQ(got.back(), 6u) << "the IPv6 client got another client's reply";
}

}  // namespace
