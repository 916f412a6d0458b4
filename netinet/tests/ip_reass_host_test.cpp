// IPv4 reassembly: fragments in every order, overlaps and duplicates, the
// 68-byte rule, the queue and fragment limits, ageing and the drain; every
// case ends with the mbufs it took back in their pool.

#include <string.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "netinet/tests/inet_host_setup.h"
#include "sys/kauth.h"
#include "sys/lwp.h"

using namespace inet_test;

namespace {

// Payload byte k of every test datagram, wherever a fragment carries it.
uint8_t pattern(int k) { return static_cast<uint8_t>(k * 13 + 5); }

struct Frag {
    uint16_t id;
    int off;  // bytes
    int len;  // payload bytes
    bool mf;
    Bytes opts = {};
    uint8_t tos = 0;
};

Bytes frag_bytes(const Frag& f) {
    const int hlen = 20 + static_cast<int>(f.opts.size());
    Bytes b = datagram(hlen + f.len, IPPROTO_UDP, hlen, 1, f.opts);
    b[1] = f.tos;
    put16(b, 4, f.id);
    put16(b, 6, static_cast<uint16_t>((f.mf ? IP_MF : 0) | (f.off >> 3)));
    put16(b, 10, cksum(b, 0, static_cast<size_t>(hlen)));
    for (int i = 0; i < f.len; i++) b[static_cast<size_t>(hlen + i)] = pattern(f.off + i);
    return b;
}

class IpReass : public MbufCount {
protected:
    void SetUp() override {
        MbufCount::SetUp();
        static bool once;
        if (!once) {
            ip_reass_init();
            once = true;
        }
        ip_maxfragpackets = 200;
    }
    void TearDown() override {
        // Whatever is still queued ages out.
        for (int i = 0; i < 61; i++) ip_reass_slowtimo();
        for (struct mbuf* m : done_) m_freem(m);
        MbufCount::TearDown();
    }

    // Hands the fragment to reassembly as input does; an error leaves it
    // to the caller, which frees it.  The whole datagram, when it is one,
    // is kept for the test.
    struct Result {
        int error;
        struct mbuf* m;
    };
    Result feed(const Frag& f, std::vector<int> cut = {}) {
        struct mbuf* m = chain(frag_bytes(f), cut);
        struct mbuf* mp = m;
        const int error = ip_reass_packet(&mp, mtod(m, struct ip*));
        if (error != 0) {
            m_freem(m);
            return {error, nullptr};
        }
        if (mp != nullptr) done_.push_back(mp);
        return {0, mp};
    }

    // Expects m to be the datagram of total payload n behind the header of
    // the first fragment (hlen bytes, options opts).
    static void expect_datagram(struct mbuf* m, int n, const Bytes& opts = {}) {
        ASSERT_NE(m, nullptr);
        const int hlen = 20 + static_cast<int>(opts.size());
        const Bytes b = flat(m);
        ASSERT_EQ(b.size(), static_cast<size_t>(hlen + n));
        EXPECT_EQ(m->m_pkthdr.pktlen, hlen + n);
        EXPECT_EQ(m->m_pkthdr.csum_flags, 0u);
        EXPECT_EQ(b[0] & 0xf, hlen / 4);
        EXPECT_EQ(get16(b, 2), hlen + n);
        EXPECT_EQ(get16(b, 6), 0) << "fragment field";
        EXPECT_TRUE(std::equal(opts.begin(), opts.end(), b.begin() + 20)) << "the first fragment's options";
        for (int i = 0; i < n; i++) ASSERT_EQ(b[static_cast<size_t>(hlen + i)], pattern(i)) << "payload byte " << i;
    }

    std::vector<struct mbuf*> done_;
};

const Bytes kRouterAlert = {0x94, 0x04, 0x00, 0x00};

TEST_F(IpReass, ReassemblesInEveryOrder) {
    const Frag parts[] = {{1, 0, 64, true, kRouterAlert}, {1, 64, 64, true}, {1, 128, 22, false}};
    const int orders[][3] = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}};
    uint16_t id = 100;
    for (const auto& order : orders) {
        SCOPED_TRACE(testing::Message() << "order " << order[0] << order[1] << order[2]);
        const uint64_t frags0 = ipstat(IP_STAT_FRAGMENTS), reass0 = ipstat(IP_STAT_REASSEMBLED);
        id++;
        for (int k = 0; k < 3; k++) {
            Frag f = parts[order[k]];
            f.id = id;
            const Result r = feed(f, {40, 30});
            ASSERT_EQ(r.error, 0);
            if (k < 2) EXPECT_EQ(r.m, nullptr);
            else expect_datagram(r.m, 150, kRouterAlert);
        }
        EXPECT_EQ(ipstat(IP_STAT_FRAGMENTS) - frags0, 3u);
        EXPECT_EQ(ipstat(IP_STAT_REASSEMBLED) - reass0, 1u);
    }
}

// An empty last fragment marks where its datagram ends once: copies of it
// are duplicates, not entries piling up at one offset.
TEST_F(IpReass, EmptyLastFragmentIsHeldOnce) {
    ASSERT_EQ(feed({3, 0, 64, true}).m, nullptr);
    const uint64_t drop0 = ipstat(IP_STAT_FRAGDROPPED);
    for (int i = 0; i < 10; i++) ASSERT_EQ(feed({3, 128, 0, false}).m, nullptr);
    EXPECT_EQ(ipstat(IP_STAT_FRAGDROPPED) - drop0, 9u);
    expect_datagram(feed({3, 64, 64, true}).m, 128);
}

TEST_F(IpReass, DuplicateInsideQueuedDataIsDropped) {
    ASSERT_EQ(feed({2, 0, 128, true}).m, nullptr);
    const uint64_t drop0 = ipstat(IP_STAT_FRAGDROPPED);
    EXPECT_EQ(feed({2, 64, 16, true}).error, 0);
    EXPECT_EQ(feed({2, 0, 128, true}).error, 0);
    EXPECT_EQ(feed({2, 48, 80, true}).error, 0);
    EXPECT_EQ(ipstat(IP_STAT_FRAGDROPPED) - drop0, 3u);
    expect_datagram(feed({2, 128, 30, false}).m, 158);
}

TEST_F(IpReass, OverlapsAreTrimmed) {
    struct Case {
        const char* what;
        std::vector<Frag> frags;  // the last completes the datagram
        int total;
    };
    const Case cases[] = {
        {"new fragment overlaps the front of a queued one",
         {{0, 64, 64, true}, {0, 48, 32, true}, {0, 0, 48, true}, {0, 128, 22, false}}, 150},
        {"new fragment covers queued ones whole",
         {{0, 64, 16, true}, {0, 80, 16, true}, {0, 56, 48, true}, {0, 0, 56, true}, {0, 104, 10, false}}, 114},
        {"the predecessor holds the front of the new fragment",
         {{0, 0, 64, true}, {0, 56, 72, true}, {0, 128, 22, false}}, 150},
        {"both ends overlap", {{0, 0, 64, true}, {0, 96, 32, false}, {0, 56, 48, true}}, 128},
        {"a last fragment arrives before the rest", {{0, 96, 40, false}, {0, 0, 96, true}}, 136},
    };
    uint16_t id = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        id++;
        for (size_t i = 0; i < c.frags.size(); i++) {
            Frag f = c.frags[i];
            f.id = id;
            const Result r = feed(f);
            ASSERT_EQ(r.error, 0);
            if (i + 1 < c.frags.size())
                ASSERT_EQ(r.m, nullptr) << "fragment " << i;
            else
                expect_datagram(r.m, c.total);
        }
    }
}

// No boundary inside the first 68 bytes, and no fragment ending past the
// largest datagram (trimmed, its offset would not fit the queue's 16 bits).
TEST_F(IpReass, FragmentBoundaries) {
    struct Case {
        Frag f;
        int error;
    };
    const Case cases[] = {
        {{11, 65528, 7, false}, 0},       // ends at 65535
        {{12, 65528, 8, false}, EINVAL},  // one byte further
        {{13, 64000, 1600, true}, EINVAL},  // 65600
        {{3, 40, 64, true}, EINVAL},  // 40 + 20 = 60
        {{4, 48, 64, true}, 0},       // 48 + 20 = 68
        {{5, 0, 47, true}, EINVAL},   // total length 67
        {{6, 0, 48, true}, 0},        // total length 68
        {{7, 0, 52, true}, EINVAL},   // more follows, payload not a multiple of 8
        {{8, 64, 0, true}, EINVAL},   // more follows, no payload
        {{9, 64, 3, false}, 0},       // a last fragment may end anywhere
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "id " << c.f.id);
        const uint64_t bad0 = ipstat(IP_STAT_BADFRAGS);
        const Result r = feed(c.f);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.m, nullptr);
        EXPECT_EQ(ipstat(IP_STAT_BADFRAGS) - bad0, c.error != 0 ? 1u : 0u);
    }
}

TEST_F(IpReass, TypeOfServiceMustMatch) {
    ASSERT_EQ(feed({10, 0, 64, true, {}, 0x10}).error, 0);
    const uint64_t bad0 = ipstat(IP_STAT_BADFRAGS);
    EXPECT_EQ(feed({10, 64, 10, false, {}, 0x08}).error, EINVAL);
    EXPECT_EQ(ipstat(IP_STAT_BADFRAGS) - bad0, 1u);
    expect_datagram(feed({10, 64, 10, false, {}, 0x10}).m, 74);
}

TEST_F(IpReass, QueueLimit) {
    for (uint16_t id = 1000; id < 1200; id++) ASSERT_EQ(feed({id, 0, 64, true}).error, 0);
    const uint64_t drop0 = ipstat(IP_STAT_FRAGDROPPED);
    // The 201st datagram is dropped...
    EXPECT_EQ(feed({1200, 0, 64, true}).error, 0);
    EXPECT_EQ(ipstat(IP_STAT_FRAGDROPPED) - drop0, 1u);
    EXPECT_EQ(feed({1200, 64, 8, false}).m, nullptr) << "its first fragment was not kept";
    // ...while fragments of the open ones still join them.
    expect_datagram(feed({1000, 64, 8, false}).m, 72);
    // Without a limit it is queued.
    ip_maxfragpackets = -1;
    EXPECT_EQ(feed({1201, 0, 64, true}).error, 0);
    EXPECT_EQ(feed({1202, 0, 64, true}).error, 0);
    expect_datagram(feed({1201, 64, 8, false}).m, 72);
}

// The fragment limit holds at every fragment, not only at the next tick:
// the fragment that finds the limit reached first frees the older half,
// here every queue, all being of one age (counted as timeouts).
TEST_F(IpReass, FragmentLimitHoldsAtEveryFragment) {
    const int saved = nmbclusters;
    nmbclusters = 16;  // at most 4 fragments
    const uint64_t exp0 = ipstat(IP_STAT_FRAGTIMEOUT);
    ASSERT_EQ(feed({40, 0, 48, true}).error, 0);
    ASSERT_EQ(feed({41, 0, 48, true}).error, 0);
    for (int off = 48; off < 64; off += 8) ASSERT_EQ(feed({40, off, 8, true}).error, 0);
    EXPECT_EQ(ipstat(IP_STAT_FRAGTIMEOUT), exp0) << "four fit";
    EXPECT_EQ(feed({40, 64, 8, false}).m, nullptr) << "the fifth would have completed the datagram";
    EXPECT_EQ(ipstat(IP_STAT_FRAGTIMEOUT) - exp0, 2u) << "both queues went";
    // The fifth is queued anew: the rest of its datagram completes it.
    ASSERT_EQ(feed({40, 0, 48, true}).m, nullptr);
    expect_datagram(feed({40, 48, 16, true}).m, 72);
    nmbclusters = saved;
}

// Long queues filled from the back, from the front and from both ends
// towards the middle, with a gap that stays open until the last fragment.
TEST_F(IpReass, LongQueuesInAnyDirection) {
    constexpr int kFrags = 600;  // 8-byte fragments after a 48-byte first one
    auto offset = [](int k) { return k == 0 ? 0 : 48 + 8 * (k - 1); };
    auto frag = [&](uint16_t id, int k) {
        const bool last = k == kFrags - 1;
        return Frag{id, offset(k), k == 0 ? 48 : last ? 5 : 8, !last};
    };
    struct Case {
        const char* what;
        std::vector<int> order;
    };
    std::vector<int> forward, backward, inward;
    for (int k = 0; k < kFrags; k++) forward.push_back(k), backward.push_back(kFrags - 1 - k);
    for (int k = 0; k < kFrags / 2; k++) inward.push_back(k), inward.push_back(kFrags - 1 - k);
    std::vector<int> shuffled = forward;
    uint32_t seed = 7;
    for (int k = kFrags - 1; k > 0; k--) {
        seed = seed * 1103515245u + 12345u;
        std::swap(shuffled[static_cast<size_t>(k)], shuffled[(seed >> 8) % static_cast<uint32_t>(k + 1)]);
    }
    const Case cases[] = {
        {"forward", forward}, {"backward", backward}, {"inward", inward}, {"shuffled", shuffled}};
    const int total = offset(kFrags - 1) + 5;
    const int saved = nmbclusters;
    nmbclusters = 4 * kFrags + 64;  // room for one such queue
    uint16_t id = 4000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        id++;
        // The middle fragment comes last, a duplicate of a queued one just
        // before it.
        std::vector<int> order = c.order;
        const int mid = kFrags / 2 + 1;
        order.erase(std::find(order.begin(), order.end(), mid));
        order.push_back(order[order.size() / 2]);
        for (int k : order) ASSERT_EQ(feed(frag(id, k)).m, nullptr) << "fragment " << k;
        expect_datagram(feed(frag(id, mid)).m, total);
    }
    nmbclusters = saved;
}

// Long queues of overlapping fragments in random places: the datagram
// comes whole exactly when its last byte is first held, however the
// fragments were trimmed or covered on the way.  Fragments ending at the
// datagram's end are its last ones; the others are multiples of 8.
TEST_F(IpReass, RandomOverlapsReassemble) {
    constexpr int kTotal = 6000;
    const int saved = nmbclusters;
    nmbclusters = 16384;
    uint32_t seed = 1;
    auto rnd = [&](int n) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 8) % static_cast<uint32_t>(n));
    };
    for (uint16_t id = 6000; id < 6012; id++) {
        SCOPED_TRACE(testing::Message() << "id " << id);
        std::vector<bool> held(kTotal, false);
        int missing = kTotal, fed = 0;
        bool whole = false;
        while (!whole) {
            // Mostly short fragments, now and then one over several of the
            // index's 256-byte slots.
            const int off = rnd(4) == 0 ? 0 : 48 + 8 * rnd((kTotal - 48) / 8);
            const int units = rnd(8) == 0 ? 1 + rnd(100) : 1 + rnd(6);
            int len = std::max(off == 0 ? 48 : 8, 8 * units);
            const bool last = off + len >= kTotal;
            if (last) len = kTotal - off;
            for (int i = off; i < off + len; i++)
                if (!held[static_cast<size_t>(i)]) held[static_cast<size_t>(i)] = true, missing--;
            const Result r = feed({id, off, len, !last});
            ASSERT_EQ(r.error, 0);
            fed++;
            if (missing > 0) {
                ASSERT_EQ(r.m, nullptr) << "fragment " << fed << " at " << off;
            } else {
                expect_datagram(r.m, kTotal);
                whole = true;
            }
        }
        EXPECT_GT(fed, 200);
    }
    nmbclusters = saved;
}

// A long queue that one fragment covers almost whole, then grows long
// again out of order: its placement still holds.
TEST_F(IpReass, LongQueueCoveredThenGrownAgain) {
    constexpr uint16_t kId = 6100;
    for (int k = 0; k < 40; k++) ASSERT_EQ(feed({kId, 48 + 8 * k, 8, true}).m, nullptr);
    ASSERT_EQ(feed({kId, 48, 8 * 40, true}).m, nullptr);
    for (int k = 39; k >= 0; k -= 2) ASSERT_EQ(feed({kId, 368 + 8 * k, 8, true}).m, nullptr);
    for (int k = 0; k < 40; k += 2) ASSERT_EQ(feed({kId, 368 + 8 * k, 8, true}).m, nullptr);
    ASSERT_EQ(feed({kId, 688, 3, false}).m, nullptr);
    expect_datagram(feed({kId, 0, 48, true}).m, 691);
}

// net.inet.ip.maxfragpackets (18), default 200.
TEST_F(IpReass, QueueLimitIsASysctlNode) {
    int name[4] = {4, PF_INET, IPPROTO_IP, IPCTL_MAXFRAGPACKETS};
    int v = 0;
    size_t len = sizeof v;
    ASSERT_EQ(old_sysctl(name, 4, &v, &len, nullptr, 0, curlwp), 0);
    EXPECT_EQ(v, 200);
    // Root may change it.
    kauth_cred_t saved = curlwp->l_cred;
    curlwp->l_cred = kauth_test::cred_of(0);
    int nv = -1;
    EXPECT_EQ(old_sysctl(name, 4, nullptr, nullptr, &nv, sizeof nv, curlwp), 0);
    kauth_cred_free(curlwp->l_cred);
    curlwp->l_cred = saved;
    EXPECT_EQ(ip_maxfragpackets, -1);
}

TEST_F(IpReass, IncompleteQueueExpiresAfterItsTtl) {
    ASSERT_EQ(feed({20, 0, 64, true}).error, 0);
    ASSERT_EQ(feed({20, 128, 10, false}).error, 0);
    ASSERT_EQ(feed({21, 0, 64, true}).error, 0);
    const uint64_t exp0 = ipstat(IP_STAT_FRAGTIMEOUT);
    for (int i = 0; i < 59; i++) ip_reass_slowtimo();
    EXPECT_EQ(ipstat(IP_STAT_FRAGTIMEOUT), exp0);
    expect_datagram(feed({21, 64, 8, false}).m, 72);  // still there after 59 ticks
    ip_reass_slowtimo();
    EXPECT_EQ(ipstat(IP_STAT_FRAGTIMEOUT) - exp0, 1u);
    for (int i = 0; i < 5; i++) ip_reass_slowtimo();
    EXPECT_EQ(ipstat(IP_STAT_FRAGTIMEOUT) - exp0, 1u);
    // Its missing piece now starts a queue of its own.
    EXPECT_EQ(feed({20, 64, 64, true}).m, nullptr);
}

TEST_F(IpReass, DatagramOver65535BytesIsDiscarded) {
    const uint64_t long0 = ipstat(IP_STAT_TOOLONG), reass0 = ipstat(IP_STAT_REASSEMBLED);
    int off = 0;
    for (; off + 1480 <= 65120; off += 1480) ASSERT_EQ(feed({30, off, 1480, true}).m, nullptr);
    EXPECT_EQ(feed({30, off, 65536 - 20 - off, false}).m, nullptr);
    EXPECT_EQ(ipstat(IP_STAT_TOOLONG) - long0, 1u);
    EXPECT_EQ(ipstat(IP_STAT_REASSEMBLED), reass0);
    // One byte less is a datagram.
    for (off = 0; off + 1480 <= 65120; off += 1480) ASSERT_EQ(feed({31, off, 1480, true}).m, nullptr);
    struct mbuf* m = feed({31, off, 65535 - 20 - off, false}).m;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->m_pkthdr.pktlen, 65535);
}

// Four one-fragment queues made a tick apart, oldest first.  The source is
// the same, so the bucket is the identification's first byte (as the
// stored bytes read little-endian, modulo 64): buckets 1 to 4.
const uint16_t kAged[4] = {0x0100, 0x0200, 0x0300, 0x0400};

class IpReassAged : public IpReass {
protected:
    void SetUp() override {
        IpReass::SetUp();
        for (uint16_t id : kAged) {
            if (id != kAged[0]) ip_reass_slowtimo();
            ASSERT_EQ(feed({id, 0, 64, true}).error, 0);
        }
    }
    // Which of the four are still queued: a queue completes when its last
    // fragment comes, a fragment of a freed one just opens a new queue.
    std::vector<uint16_t> alive() {
        std::vector<uint16_t> ids;
        for (uint16_t id : kAged)
            if (feed({id, 64, 8, false}).m != nullptr) ids.push_back(id);
        return ids;
    }
};

TEST_F(IpReassAged, DrainFreesTheOlderQueues) {
    const uint64_t exp0 = ipstat(IP_STAT_FRAGTIMEOUT);
    // ttls 57..60: the median is 59, so 57, 58 and 59 go.
    ip_reass_drain();
    EXPECT_EQ(ipstat(IP_STAT_FRAGTIMEOUT) - exp0, 3u);
    EXPECT_EQ(alive(), std::vector<uint16_t>({kAged[3]}));
}

TEST_F(IpReassAged, FragmentLimitPrunesTheOlderHalf) {
    const int saved = nmbclusters;
    nmbclusters = 8;  // at most 2 fragments
    const uint64_t exp0 = ipstat(IP_STAT_FRAGTIMEOUT);
    ip_reass_slowtimo();  // ttls 56..59, median 58
    nmbclusters = saved;
    EXPECT_EQ(ipstat(IP_STAT_FRAGTIMEOUT) - exp0, 3u);
    EXPECT_EQ(alive(), std::vector<uint16_t>({kAged[3]}));
    ip_reass_slowtimo();  // the limit follows the cluster count back
    ASSERT_EQ(feed({50, 0, 64, true}).error, 0);
    ASSERT_EQ(feed({51, 0, 64, true}).error, 0);
    ASSERT_EQ(feed({52, 0, 64, true}).error, 0);
    ip_reass_slowtimo();
    expect_datagram(feed({50, 64, 8, false}).m, 72);
}

TEST_F(IpReassAged, QueueLimitFreesWholeBucketsFromTheScanIndex) {
    ip_maxfragpackets = 2;
    ip_reass_slowtimo();
    // The scan starts at bucket 0 and stops once two queues are left.
    EXPECT_EQ(alive(), std::vector<uint16_t>({kAged[2], kAged[3]}));
}

}  // namespace
