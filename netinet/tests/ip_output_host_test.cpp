// IPv4 output through a fake interface and a route of the test's own:
// identifications, fragmentation, Don't Fragment, options, broadcast
// checks, and the checksum work split between software and what the
// interface claims to do; every case ends with its mbufs back.

#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "host_kernel.h"
#include "kern/kern_rnd_internal.h"
#include "net/pktqueue.h"
#include "tests/host/host_kthread.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/ip_id.h"
#include "netinet/in_offload.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/tests/inet_host_setup.h"
#include "sys/cprng.h"
#include "sys/ilist.h"
#include "sys/rnd.h"
#include "sys/socketvar.h"

using namespace inet_test;

extern "C" {
// These switches are process-wide globals, so a value set by one test would leak into the next.
// SetUp clears them before each test, and the checksum table test sets them per row.
extern int udp_do_loopback_cksum;
extern int tcp_do_loopback_cksum;
}

namespace {

const uint8_t kSrc[4] = {192, 0, 2, 1};
const uint8_t kDst[4] = {198, 51, 100, 2};

// Copies the bytes as they stand, so the result is in network order whatever the host's byte
// order.
struct in_addr addr(const uint8_t a[4]) {
    struct in_addr in;
    memcpy(&in, a, 4);
    return in;
}

// Fixture that hands ip_output a ready route cache, so no routing table is consulted for the usual
// send. Tests shape the outcome by changing rt_ (MTU, locks, gateway) or if_ (flags, offload
// claims, queue) and then inspect the packets collected in if_.sent.
class IpOutput : public MbufCount {
protected:
    void SetUp() override {
        MbufCount::SetUp();
        // The protocol initialisation runs once per process, on the first test, so whatever it
        // sets up is shared by the later tests. Everything below is redone for each test.
        static bool once;
        if (!once) {
            in_init();
            once = true;
        }
        // Accepts multicast filter requests without acting on them, which lets the multicast test
        // join a group on this interface.
        if_.ifn.if_mcastop = [](struct ifnet*, u_long, const struct sockaddr*) { return 0; };
        ip_do_randomid = 0;
        ip_do_loopback_cksum = 0;
        udp_do_loopback_cksum = 0;
        tcp_do_loopback_cksum = 0;
        // A fixed start value: tests expect the first identification taken to be 1000 and the
        // counter to stand at 1001 afterwards.
        ip_id = 1000;
        const struct in_addr src = addr(kSrc);
        sockaddr_in_init(&ia_.addr, &src, 0);
        ia_.ifa.ifa_addr = sintosa(&ia_.addr);
        ia_.ifa.ifa_ifp = &if_.ifn;
        // 198.51.100.0/24 behind it, broadcast 198.51.100.255.
        const uint8_t bcast[4] = {198, 51, 100, 255};
        const struct in_addr b = addr(bcast);
        sockaddr_in_init(&ia_.dstaddr, &b, 0);
        itailq<&ifaddr::ifa_list>(if_.ifn.if_addrlist).insert_tail(&ia_.ifa);
        rt_.rt_flags = RTF_UP;
        rt_.rt_ifp = &if_.ifn;
        rt_.rt_ifa = &ia_.ifa;
        route_to(addr(kDst));
    }
    // The collected packets are freed before the base TearDown runs, so they no longer count as
    // outstanding there. The address is unlinked because it is a member of the fixture and goes
    // away with it.
    void TearDown() override {
        for (struct mbuf* m : if_.sent) m_freem(m);
        if_.sent.clear();
        itailq<&ifaddr::ifa_list>(if_.ifn.if_addrlist).remove(&ia_.ifa);
        MbufCount::TearDown();
    }
    // The cache holds the route to dst, so output keeps it.
    void route_to(struct in_addr dst) {
        // The same rt_ serves whatever destination is cached. Output compares the cached address
        // with the one it is sending to, so a test that changes the packet's destination or adds a
        // first hop must call this too, or the cached route would be dropped for a real lookup.
        sockaddr_in_init(&cached_, &dst, 0);
        ro_.ro_sa = sintosa(&cached_);
        ro_.ro_rt = &rt_;
        ro_.ro_invalid = 0;
    }
    // Passes m on for good: ip_output consumes it on failure as well as on success, so callers do
    // not free it after an error. The option mbuf stays with the caller, who frees it after the
    // send.
    int send(struct mbuf* m, int flags = 0, struct mbuf* opt = nullptr, struct socket* so = nullptr) {
        return ip_output(m, opt, &ro_, flags, nullptr, so);
    }
    Bytes sent(size_t i) { return flat(if_.sent.at(i)); }

    // The members point at one another: ro_ to cached_ and rt_, rt_ to if_ and ia_. They are
    // fixture storage rather than heap objects, so nothing may keep a pointer to them past
    // TearDown.
    FakeIf if_;
    struct in_ifaddr ia_ {};
    struct rtentry rt_ {};
    struct route_cache ro_ {};
    struct sockaddr_in cached_ {};
};

TEST_F(IpOutput, IdentificationFromTheCounter) {
    struct Case {
        int len;
        uint16_t counter, want_id, want_counter;
    };
    // The boundary is 68 bytes, the smallest MTU IPv4 allows. At 65535 one more step would wrap to
    // 0, so the counter restarts: 1 goes into the packet and 2 is left. At 65534 the step gives
    // 65535, which does not wrap, so 65534 is used as it is.
    const Case cases[] = {
        {68, 1000, 0, 1000},      // too small to be fragmented: no identification
        {69, 1000, 1000, 1001},   //
        {1500, 65535, 1, 2},      // wraps past 65535: 1, and the counter starts after it
        {100, 65534, 65534, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.len << ", counter " << c.counter);
        ip_id = c.counter;
        const uint64_t out0 = ipstat(IP_STAT_LOCALOUT);
        ASSERT_EQ(send(chain(datagram(c.len))), 0);
        ASSERT_EQ(if_.sent.size(), 1u);
        const Bytes b = sent(0);
        EXPECT_EQ(get16(b, 4), c.want_id);
        EXPECT_EQ(ip_id, c.want_counter);
        EXPECT_EQ(b[0], 0x45);
        EXPECT_EQ(cksum(b, 0, 20), 0);
        EXPECT_EQ(ipstat(IP_STAT_LOCALOUT) - out0, 1u);
        // Emptying the list each round keeps index 0 the packet of the current case.
        m_freem(if_.sent[0]);
        if_.sent.clear();
    }
}

TEST_F(IpOutput, RandomIdentificationsTakeTheAddressSalt) {
    // The fast generator, as start-up leaves it.
    host::softints_enable(true);
    net_host_random();
    ip_ids = ip_id_init();
    // Filling the whole table with one value removes the randomness from the draw. The expected
    // 108 is then one more than the slot's 100 plus the address salt of 7.
    for (uint16_t& v : ip_ids->ids_perm) v = 100;  // whichever slot the draw picks
    ip_do_randomid = 1;
    ia_.idsalt = 7;
    ASSERT_EQ(send(chain(datagram(200))), 0);
    EXPECT_EQ(get16(sent(0), 4), 108);
    // Still none for a datagram too small to be fragmented.
    ASSERT_EQ(send(chain(datagram(68))), 0);
    EXPECT_EQ(get16(sent(1), 4), 0);
    EXPECT_EQ(ip_id, 1000) << "the counter is left alone";
    // Random identifications are switched off before their state is freed, and the pointers are
    // cleared after each release, so later tests start on the counter with no generator in place.
    ip_do_randomid = 0;
    ip_id_fini(ip_ids);
    ip_ids = nullptr;
    percpu_free(cprng_fast_percpu, sizeof(cprng_fast_cpu));
    cprng_fast_percpu = nullptr;
    cprng_strong_destroy(kern_cprng);
    kern_cprng = nullptr;
    host::softints_reset();
    rnd_reset_for_test();
}

TEST_F(IpOutput, KeptIdentifications) {
    // IP_FORWARDING and IP_NOIPNEWID each keep the identification on their own. IP_RAWOUTPUT is
    // tried only together with IP_NOIPNEWID, so this test says nothing about it alone.
    for (int flags : {IP_NOIPNEWID, IP_FORWARDING, IP_RAWOUTPUT | IP_NOIPNEWID}) {
        SCOPED_TRACE(testing::Message() << "flags " << flags);
        Bytes d = datagram(200);
        put16(d, 4, 0xbeef);
        ASSERT_EQ(send(chain(d), flags), 0);
        EXPECT_EQ(get16(sent(0), 4), 0xbeef);
        EXPECT_EQ(ip_id, 1000);
        m_freem(if_.sent[0]);
        if_.sent.clear();
    }
}

TEST_F(IpOutput, FragmentsAtThePathMtu) {
    // An MTU of 576 leaves 556 bytes after the header, rounded down to 552 because offsets count
    // units of 8 bytes. The 1480 payload bytes split into 552, 552 and 376, at offsets 0, 552 / 8
    // = 69 and 138.
    rt_.rt_rmx.rmx_mtu = 576;
    const Bytes d = datagram(1500);
    const uint64_t frag0 = ipstat(IP_STAT_FRAGMENTED), ofr0 = ipstat(IP_STAT_OFRAGMENTS);
    ASSERT_EQ(send(chain(d)), 0);
    ASSERT_EQ(if_.sent.size(), 3u);
    const int payload[] = {552, 552, 376};
    const int offset[] = {0, 69, 138};
    Bytes joined;
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(testing::Message() << "fragment " << i);
        const Bytes b = sent(i);
        ASSERT_EQ(b.size(), static_cast<size_t>(20 + payload[i]));
        EXPECT_EQ(if_.sent[i]->m_pkthdr.pktlen, 20 + payload[i]);
        EXPECT_EQ(if_.sent[i]->m_nextpkt, nullptr);
        EXPECT_EQ(get16(b, 2), 20 + payload[i]);
        EXPECT_EQ(get16(b, 4), 1000) << "one identification for all";
        EXPECT_EQ(get16(b, 6) & IP_OFFMASK, offset[i]);
        EXPECT_EQ((get16(b, 6) & IP_MF) != 0, i < 2);
        EXPECT_EQ(cksum(b, 0, 20), 0);
        EXPECT_TRUE(std::equal(b.begin() + 12, b.begin() + 20, d.begin() + 12));
        joined.insert(joined.end(), b.begin() + 20, b.end());
    }
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), d.begin() + 20, d.end()));
    // The first counter goes up once per datagram split; the second counts the fragments made
    // beyond the first, hence 2 for three packets.
    EXPECT_EQ(ipstat(IP_STAT_FRAGMENTED) - frag0, 1u);
    EXPECT_EQ(ipstat(IP_STAT_OFRAGMENTS) - ofr0, 2u);
    EXPECT_EQ(ip_id, 1001);
}

TEST_F(IpOutput, FragmentsLeaveHeaderChecksumsToACapableInterface) {
    rt_.rt_rmx.rmx_mtu = 576;
    // With the header checksum claimed by the interface, each fragment must carry the request
    // itself: the flag, the header length 20 in the upper half of csum_data, and a zero checksum
    // field for the interface to fill.
    if_.ifn.if_csum_flags_tx = M_CSUM_IPv4;
    ASSERT_EQ(send(chain(datagram(1500))), 0);
    ASSERT_EQ(if_.sent.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(if_.sent[i]->m_pkthdr.csum_flags, M_CSUM_IPv4);
        EXPECT_EQ(if_.sent[i]->m_pkthdr.csum_data >> 16, 20u);
        EXPECT_EQ(get16(sent(i), 10), 0);
    }
}

TEST_F(IpOutput, MtuTooSmallForEightBytes) {
    struct mbuf* m = chain(datagram(100));
    // 27 - 20 leaves 7 bytes, which rounds down to 0, so no fragment could carry data. On this
    // error ip_fragment has already freed the chain, which is why m is simply reassigned below.
    EXPECT_EQ(ip_fragment(m, nullptr, 27), EMSGSIZE);
    rt_.rt_rmx.rmx_mtu = 27;
    EXPECT_EQ(send(chain(datagram(100))), EMSGSIZE);
    EXPECT_TRUE(if_.sent.empty());
    // 28 leaves room for one 8-byte piece per fragment.
    m = chain(datagram(36));
    EXPECT_EQ(ip_fragment(m, nullptr, 28), 0);
    int n = 0;
    // On success the fragments hang off m_nextpkt and belong to the caller. The link is read
    // before the mbuf is freed. The 16 payload bytes make two pieces of 8.
    for (struct mbuf* next; m != nullptr; m = next, n++) {
        next = m->m_nextpkt;
        m_freem(m);
    }
    EXPECT_EQ(n, 2);
}

TEST_F(IpOutput, DontFragmentReportsTheMtu) {
    rt_.rt_rmx.rmx_mtu = 576;
    struct inpcb inp {};
    inp.head.family = AF_INET;
    // -1 is a value no MTU can have, so finding 576 afterwards proves that output stored it
    // through the socket's control block.
    inp.error_mtu = -1;
    struct socket so {};
    so.so_pcb = &inp;
    Bytes d = datagram(1000);
    // IP_RAWOUTPUT below is what lets this bit survive; an ordinary send has the fragment field
    // written anew by ip_output.
    put16(d, 6, IP_DF);
    const uint64_t cant0 = ipstat(IP_STAT_CANTFRAG);
    EXPECT_EQ(send(chain(d), IP_RAWOUTPUT | IP_RETURNMTU, nullptr, &so), EMSGSIZE);
    EXPECT_EQ(inp.error_mtu, 576);
    EXPECT_EQ(ipstat(IP_STAT_CANTFRAG) - cant0, 1u);
    // Path MTU discovery sets Don't Fragment unless the route's MTU is locked.
    inp.error_mtu = -1;
    EXPECT_EQ(send(chain(datagram(1000)), IP_MTUDISC | IP_RETURNMTU, nullptr, &so), EMSGSIZE);
    EXPECT_EQ(inp.error_mtu, 576);
    // With the MTU locked, Don't Fragment stays off and the datagram is split instead: 980 payload
    // bytes go as 552 and 428.
    rt_.rt_rmx.rmx_locks = RTV_MTU;
    EXPECT_EQ(send(chain(datagram(1000)), IP_MTUDISC), 0);
    EXPECT_EQ(if_.sent.size(), 2u);
    EXPECT_EQ(get16(sent(0), 6) & IP_DF, 0);
    rt_.rt_rmx.rmx_locks = 0;
    // A route MTU of 0 means the interface's own MTU applies. The 1000 bytes then fit, so the
    // packet leaves whole with Don't Fragment set, third in the list after the two fragments.
    rt_.rt_rmx.rmx_mtu = 0;
    EXPECT_EQ(send(chain(datagram(1000)), IP_MTUDISC), 0);
    EXPECT_EQ(get16(sent(2), 6), IP_DF);
}

// Queue space is checked before the first fragment goes out, because a datagram missing one piece
// is useless to the receiver. The refusal is all or nothing: no packet sent and one drop counted
// for the whole datagram.
TEST_F(IpOutput, FullSendQueueRefusesTheFragments) {
    rt_.rt_rmx.rmx_mtu = 576;
    if_.ifn.if_snd.ifq_maxlen = 2;
    if_.ifn.if_snd.ifq_len = 1;  // room for one: two are needed after the first
    const uint64_t drop0 = ipstat(IP_STAT_ODROPPED);
    EXPECT_EQ(send(chain(datagram(1500))), ENOBUFS);
    EXPECT_TRUE(if_.sent.empty());
    EXPECT_EQ(if_.ifn.if_snd.ifq_drops, 1);
    EXPECT_EQ(ipstat(IP_STAT_ODROPPED) - drop0, 1u);
}

TEST_F(IpOutput, FirstFragmentErrorDropsTheRest) {
    rt_.rt_rmx.rmx_mtu = 576;
    // The interface takes one packet and then fails. The remaining fragments are freed unsent, and
    // the datagram is not counted as fragmented because that counter moves only when all of them
    // went out.
    if_.fail_after = 1;
    const uint64_t frag0 = ipstat(IP_STAT_FRAGMENTED);
    EXPECT_EQ(send(chain(datagram(1500))), ENOBUFS);
    EXPECT_EQ(if_.sent.size(), 1u);
    EXPECT_EQ(ipstat(IP_STAT_FRAGMENTED), frag0);
}

TEST_F(IpOutput, OptionsGoBehindTheHeaderAndTheFirstHopLeads) {
    const uint8_t hop[4] = {203, 0, 113, 9};
    const Bytes list = {0x83, 7, 4, 198, 51, 100, 2, 0};  // loose source route, then EOL
    // Without leading space the header has to move to a new mbuf to make room for the options;
    // with 32 bytes in front it can slide down in place. The resulting packet must be the same.
    for (int lead : {0, 32}) {
        SCOPED_TRACE(testing::Message() << "leading space " << lead);
        struct mbuf* opt = m_get(MBUF_WAIT, MT_SOOPTS);
        // The option mbuf starts with the first hop's four bytes, followed by the option list. The
        // hop replaces the header's destination, so 12 bytes here add only 8 to the packet: 300
        // becomes 308 and the header 28 bytes, seven words (0x47).
        memcpy(opt->m_data, hop, 4);
        memcpy(opt->m_data + 4, list.data(), list.size());
        opt->m_len = 4 + static_cast<int>(list.size());
        route_to(addr(hop));
        const Bytes d = datagram(300);
        ASSERT_EQ(send(chain(d, {}, lead), 0, opt), 0);
        m_freem(opt);
        ASSERT_EQ(if_.sent.size(), 1u);
        const Bytes b = sent(0);
        ASSERT_EQ(b.size(), 308u);
        EXPECT_EQ(b[0], 0x47);
        EXPECT_EQ(get16(b, 2), 308);
        EXPECT_TRUE(std::equal(b.begin() + 16, b.begin() + 20, hop));
        EXPECT_TRUE(std::equal(b.begin() + 20, b.begin() + 28, list.begin()));
        EXPECT_TRUE(std::equal(b.begin() + 28, b.end(), d.begin() + 20));
        EXPECT_EQ(cksum(b, 0, 28), 0);
        EXPECT_EQ(if_.sent[0]->m_pkthdr.pktlen, 308);
        m_freem(if_.sent[0]);
        if_.sent.clear();
    }
}

TEST_F(IpOutput, OptionCopyKeepsOnlyCopiedOptions) {
    struct Case {
        const char* what;
        Bytes opts, want;
    };
    // The top bit of the option type decides: 0x83 and 0x94 have it and are copied, 7 does not and
    // is skipped. A claimed length of 9 with four bytes left is cut to 4, while a length of 0
    // would not advance, so the walk stops.
    const Case cases[] = {
        {"record route goes, loose source route stays",
         {7, 7, 4, 0, 0, 0, 0, 0x83, 7, 4, 1, 2, 3, 4, 1, 0}, {0x83, 7, 4, 1, 2, 3, 4, 1}},
        {"NOPs are copied", {1, 1, 1, 0}, {1, 1, 1, 0}},
        {"nothing copied", {7, 3, 4, 0}, {}},
        {"a length beyond the options is cut at their end", {0x94, 9, 0, 0}, {0x94, 9, 0, 0}},
        {"a zero length ends the walk", {0x94, 0, 0x83, 3, 4, 0, 0, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int hlen = 20 + static_cast<int>(c.opts.size());
        Bytes d = datagram(hlen + 8, IPPROTO_UDP, hlen, 1, c.opts);
        alignas(4) uint8_t out[60];
        // A non-zero fill shows that ip_optcopy writes the zero padding itself. Its return value
        // is the option length alone, a multiple of four because the header length counts 32-bit
        // words: three NOPs give 4.
        memset(out, 0xee, sizeof out);
        const int n = ip_optcopy(reinterpret_cast<struct ip*>(d.data()), reinterpret_cast<struct ip*>(out));
        Bytes want = c.want;
        while (want.size() % 4 != 0) want.push_back(0);
        ASSERT_EQ(n, static_cast<int>(want.size()));
        EXPECT_TRUE(std::equal(want.begin(), want.end(), out + 20));
    }
}

TEST_F(IpOutput, FragmentsCarryTheCopiedOptions) {
    // 300 - 28 leaves 272 bytes, already a multiple of 8, so 572 payload bytes go as 272, 272 and
    // 28. Later fragments carry just the NOP padded to four bytes: a 24-byte header (0x46), with
    // the second at offset 272 / 8 = 34.
    rt_.rt_rmx.rmx_mtu = 300;
    const Bytes opts = {7, 7, 4, 0, 0, 0, 0, 1};  // record route (not copied), NOP
    const Bytes d = datagram(600, IPPROTO_UDP, 28, 1, opts);
    ASSERT_EQ(send(chain(d), IP_RAWOUTPUT), 0);
    ASSERT_EQ(if_.sent.size(), 3u);
    const Bytes first = sent(0), second = sent(1);
    EXPECT_EQ(first[0], 0x47);
    EXPECT_EQ(get16(first, 2), 28 + 272);
    EXPECT_EQ(second[0], 0x46);
    EXPECT_EQ(second[20], 1);
    EXPECT_EQ(get16(second, 6), IP_MF | 34);
    EXPECT_EQ(cksum(second, 0, 24), 0);
    EXPECT_TRUE(std::equal(second.begin() + 24, second.end(), d.begin() + 28 + 272));
}

TEST_F(IpOutput, LimitedBroadcastNeedsABroadcastInterface) {
    const uint8_t all[4] = {255, 255, 255, 255};
    route_to(addr(all));
    Bytes d = datagram(100);
    memcpy(&d[16], all, 4);
    // The same bytes are sent twice and only the interface flag differs, so the refusal can come
    // from nothing else. The accepted packet gets TTL 1, which keeps it from being forwarded off
    // the local network.
    if_.ifn.if_flags &= ~IFF_BROADCAST;
    const uint64_t nr0 = ipstat(IP_STAT_NOROUTE);
    EXPECT_EQ(send(chain(d)), ENETUNREACH);
    EXPECT_EQ(ipstat(IP_STAT_NOROUTE) - nr0, 1u);
    if_.ifn.if_flags |= IFF_BROADCAST;
    ASSERT_EQ(send(chain(d)), 0);
    ASSERT_EQ(if_.sent.size(), 1u);
    EXPECT_TRUE(if_.sent[0]->m_flags & M_BCAST);
    EXPECT_EQ(sent(0)[8], 1) << "TTL";
}

TEST_F(IpOutput, MulticastSourceIsRefused) {
    Bytes d = datagram(100);
    d[12] = 224;
    const uint64_t drop0 = ipstat(IP_STAT_ODROPPED);
    EXPECT_EQ(send(chain(d)), EADDRNOTAVAIL);
    EXPECT_EQ(ipstat(IP_STAT_ODROPPED) - drop0, 1u);
}

TEST_F(IpOutput, UnspecifiedSourceTakesTheRouteAddress) {
    Bytes d = datagram(100);
    // An all-zero source means not chosen yet, and output fills it from the address attached to
    // the route, here ia_ with kSrc.
    memset(&d[12], 0, 4);
    ASSERT_EQ(send(chain(d)), 0);
    const Bytes b = sent(0);
    EXPECT_TRUE(std::equal(b.begin() + 12, b.begin() + 16, kSrc));
}

TEST_F(IpOutput, GatewayRouteSendsToTheGateway) {
    const uint8_t gw[4] = {192, 0, 2, 254};
    const struct in_addr g = addr(gw);
    struct sockaddr_in gsin;
    sockaddr_in_init(&gsin, &g, 0);
    // The gateway changes only where the packet is handed to on the link; the IP header still
    // names the final destination.
    rt_.rt_flags |= RTF_GATEWAY;
    rt_.rt_gateway = sintosa(&gsin);
    ASSERT_EQ(send(chain(datagram(100))), 0);
    EXPECT_EQ(if_.last_dst.sin_addr.s_addr, g.s_addr);
    const Bytes b = sent(0);
    EXPECT_TRUE(std::equal(b.begin() + 16, b.begin() + 20, kDst)) << "the header keeps the destination";
    EXPECT_EQ(rt_.rt_use, 1u);
    // gsin lives on this test's stack while rt_ belongs to the fixture, so the pointer is cleared
    // before gsin goes out of scope.
    rt_.rt_gateway = nullptr;
}

TEST_F(IpOutput, DoNotRouteWithoutAnInterfaceOnTheNetwork) {
    const uint64_t nr0 = ipstat(IP_STAT_NOROUTE);
    // Without a route cache, IP_ROUTETOIF looks for an interface attached to the destination's
    // network. SetUp puts ia_ on the fake interface's own list only, so no match is found.
    EXPECT_EQ(ip_output(chain(datagram(100)), nullptr, nullptr, IP_ROUTETOIF, nullptr, nullptr), ENETUNREACH);
    EXPECT_EQ(ipstat(IP_STAT_NOROUTE) - nr0, 1u);
}

// A UDP or TCP datagram whose checksum the transport left deferred: the
// field holds the pseudo-header sum.
constexpr size_t sum_at(uint8_t proto) { return proto == IPPROTO_UDP ? 26 : 36; }

// Needs len to be at least 40, since the 20 bytes after the IP header are cleared for either
// protocol before the ports and length or data offset are set.
Bytes deferred(int len, uint8_t proto = IPPROTO_UDP) {
    Bytes d = datagram(len, proto);
    for (size_t i = 20; i < 40; i++) d[i] = 0;
    put16(d, 20, 1234);
    put16(d, 22, 5678);
    if (proto == IPPROTO_UDP)
        put16(d, 24, static_cast<uint16_t>(len - 20));
    else
        d[32] = 0x50;  // data offset 5
    // The sum covers both addresses, the protocol and the transport length, 180 for a 200-byte
    // packet. cksum returns the complement, so ~ turns it back into the plain folded sum, which
    // lets whoever finishes the job add up the segment with this field in it and complement once.
    const uint32_t ps = get16(d, 12) + get16(d, 14) + get16(d, 16) + get16(d, 18) + proto + (len - 20);
    put16(d, sum_at(proto), static_cast<uint16_t>(~cksum(Bytes{}, 0, 0, ps)));
    return d;
}
Bytes deferred_udp(int len) { return deferred(len, IPPROTO_UDP); }

// Summing a segment together with its stored checksum gives 0 when it is right. The start and
// length assume a 20-byte header and a whole datagram, so fragments must be joined first.
bool transport_ok(const Bytes& b) {
    const uint32_t ps = get16(b, 12) + get16(b, 14) + get16(b, 16) + get16(b, 18) + b[9] + (b.size() - 20);
    return cksum(b, 20, b.size() - 20, ps) == 0;
}
bool udp_ok(const Bytes& b) { return transport_ok(b); }

TEST_F(IpOutput, SubnetBroadcastNeedsTheBroadcastOption) {
    const uint8_t bcast[4] = {198, 51, 100, 255};
    route_to(addr(bcast));
    Bytes d = datagram(300);
    memcpy(&d[16], bcast, 4);
    // The address itself is matched against the interface's broadcast address, and sending to it
    // must be asked for explicitly. The same bytes pass once IP_ALLOWBROADCAST is given.
    EXPECT_EQ(send(chain(d)), EACCES);
    EXPECT_TRUE(if_.sent.empty());
    ASSERT_EQ(send(chain(d), IP_ALLOWBROADCAST), 0);
    ASSERT_EQ(if_.sent.size(), 1u);
    EXPECT_TRUE(if_.sent[0]->m_flags & M_BCAST);
    // Broadcasts are never fragmented.
    if_.ifn.if_mtu = 200;
    EXPECT_EQ(send(chain(d), IP_ALLOWBROADCAST), EMSGSIZE);
    EXPECT_EQ(if_.sent.size(), 1u);
    // A unicast leaves without the broadcast mark a reused mbuf may carry.
    if_.ifn.if_mtu = 1500;
    route_to(addr(kDst));
    struct mbuf* m = chain(datagram(100));
    m->m_flags |= M_BCAST;
    ASSERT_EQ(send(m), 0);
    EXPECT_FALSE(if_.sent[1]->m_flags & M_BCAST);
}

TEST_F(IpOutput, MulticastLoopsBackToMembersAndTtlZeroStaysHere) {
    // A queue whose soft interrupt never runs: the test takes the copies.
    host::softints_enable(true);
    pktqueue_t* saved = ip_pktq;
    ip_pktq = pktq_create(256, [](void*) {}, nullptr);
    ASSERT_NE(ip_pktq, nullptr);
    // A link-local group: IGMP reports none of those, so the join sends
    // nothing of its own.
    const uint8_t group[4] = {224, 0, 0, 200};
    struct in_addr g = addr(group);
    struct in_multi* inm = in_addmulti(&g, &if_.ifn);
    ASSERT_NE(inm, nullptr);
    struct ip_moptions imo {};
    // The send below passes no route cache, so the outgoing interface comes from these options. A
    // looped copy needs both the membership joined above and the loop setting.
    imo.multicast_ifp = &if_.ifn;
    imo.multicast_loop = 1;
    struct Case {
        uint8_t ttl, loop;
        bool sent, looped;
    };
    // TTL 0 keeps the datagram on this host, yet members here still get their copy; with looping
    // off, the packet goes out and no copy is queued.
    const Case cases[] = {{0, 1, false, true}, {5, 1, true, true}, {5, 0, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ttl " << int(c.ttl) << " loop " << int(c.loop));
        imo.multicast_ttl = c.ttl;
        imo.multicast_loop = c.loop;
        // deferred_udp summed the pseudo-header for the unicast destination, so after the group
        // address is written the field is computed again, with 120 - 20 = 100 as the UDP length.
        const Bytes d = [&] {
            Bytes b = deferred_udp(120);
            memcpy(&b[16], group, 4);
            const uint32_t ps = get16(b, 12) + get16(b, 14) + get16(b, 16) + get16(b, 18) + IPPROTO_UDP + 100;
            put16(b, 26, static_cast<uint16_t>(~cksum(Bytes{}, 0, 0, ps)));
            return b;
        }();
        struct mbuf* m = chain(d);
        m->m_pkthdr.csum_flags = M_CSUM_UDPv4;
        m->m_pkthdr.csum_data = 6;
        ASSERT_EQ(ip_output(m, nullptr, nullptr, 0, &imo, nullptr), 0);
        EXPECT_EQ(if_.sent.size(), c.sent ? 1u : 0u);
        // One copy at most is queued per round and it is taken here, so the queue is empty when it
        // is destroyed at the end.
        struct mbuf* copy = pktq_dequeue(ip_pktq);
        EXPECT_EQ(copy != nullptr, c.looped);
        if (copy != nullptr) {
            const Bytes b = flat(copy);
            EXPECT_EQ(b[8], c.ttl);
            EXPECT_EQ(get16(b, 4), 0) << "copied before the identification is chosen";
            EXPECT_EQ(cksum(b, 0, 20), 0);
            EXPECT_TRUE(transport_ok(b)) << "the copy's UDP checksum is complete";
            EXPECT_EQ(copy->m_pkthdr.csum_flags, 0u);
            EXPECT_EQ(copy->m_pkthdr.rcvif, &if_.ifn);
            m_freem(copy);
        }
        if (c.sent) {
            EXPECT_NE(get16(flat(if_.sent[0]), 4), 0);
            EXPECT_TRUE(if_.sent[0]->m_flags & M_MCAST);
            EXPECT_EQ(if_.last_dst.sin_family, AF_INET);
            EXPECT_EQ(if_.last_dst.sin_addr.s_addr, g.s_addr);
        }
        for (struct mbuf* s : if_.sent) m_freem(s);
        if_.sent.clear();
    }
    in_delmulti(inm);
    pktq_destroy(ip_pktq);
    ip_pktq = saved;
    host::softints_reset();
}

TEST_F(IpOutput, ChecksumsTheInterfaceCannotDoAreDoneInSoftware) {
    struct Case {
        const char* what;
        uint8_t proto;
        int tx;          // what the interface claims
        bool loopback;
        int lo;          // the transport's loopback checksum switch
        int ip_lo;       // ip_do_loopback_cksum
        uint32_t flags;  // left for the interface
        bool ip_sum, th_sum;  // computed here
    };
    constexpr uint8_t U = IPPROTO_UDP, T = IPPROTO_TCP;
    // Output adds the header checksum to what the transport asked for. The part the interface
    // claims stays in csum_flags and the rest is computed here: TCP on an interface claiming UDP
    // and header sums leaves M_CSUM_IPv4 and sums the TCP segment. On loopback, a checksum whose
    // switch is off is neither computed nor left as a request.
    const Case cases[] = {
        {"UDP, no offload", U, 0, false, 0, 0, 0, true, true},
        {"UDP, header checksum offloaded", U, M_CSUM_IPv4, false, 0, 0, M_CSUM_IPv4, false, true},
        {"UDP offloaded", U, M_CSUM_UDPv4, false, 0, 0, M_CSUM_UDPv4, true, false},
        {"UDP, both offloaded", U, M_CSUM_IPv4 | M_CSUM_UDPv4, false, 0, 0, M_CSUM_IPv4 | M_CSUM_UDPv4, false,
         false},
        {"UDP, TCP offload does not cover it", U, M_CSUM_TCPv4, false, 0, 0, 0, true, true},
        {"UDP, loopback, checksums off", U, 0, true, 0, 0, 0, false, false},
        {"UDP, loopback, UDP checksums on", U, 0, true, 1, 0, 0, false, true},
        {"UDP, loopback, header checksums on", U, 0, true, 0, 1, 0, true, false},
        {"TCP, no offload", T, 0, false, 0, 0, 0, true, true},
        {"TCP offloaded", T, M_CSUM_TCPv4, false, 0, 0, M_CSUM_TCPv4, true, false},
        {"TCP, UDP offload does not cover it", T, M_CSUM_UDPv4 | M_CSUM_IPv4, false, 0, 0, M_CSUM_IPv4, false,
         true},
        {"TCP, loopback, checksums off", T, 0, true, 0, 0, 0, false, false},
        {"TCP, loopback, TCP checksums on", T, 0, true, 1, 0, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if_.ifn.if_csum_flags_tx = c.tx;
        if_.ifn.if_flags = IFF_UP | IFF_RUNNING | (c.loopback ? IFF_LOOPBACK : IFF_BROADCAST);
        udp_do_loopback_cksum = c.proto == U ? c.lo : 0;
        tcp_do_loopback_cksum = c.proto == T ? c.lo : 0;
        ip_do_loopback_cksum = c.ip_lo;
        const Bytes d = deferred(200, c.proto);
        struct mbuf* m = chain(d, {30});
        m->m_pkthdr.csum_flags = c.proto == U ? M_CSUM_UDPv4 : M_CSUM_TCPv4;
        // The transport gives the checksum field's offset within its own header, 6 for UDP and 16
        // for TCP. Output adds the IP header length in the upper half, so UDP ends up with 20 <<
        // 16 | 6.
        m->m_pkthdr.csum_data = sum_at(c.proto) - 20;
        ASSERT_EQ(send(m), 0);
        ASSERT_EQ(if_.sent.size(), 1u);
        const Bytes b = sent(0);
        EXPECT_EQ(if_.sent[0]->m_pkthdr.csum_flags, c.flags);
        EXPECT_EQ(if_.sent[0]->m_pkthdr.csum_data, 20u << 16 | (sum_at(c.proto) - 20));
        if (c.ip_sum)
            EXPECT_EQ(cksum(b, 0, 20), 0);
        else
            EXPECT_EQ(get16(b, 10), 0);
        if (c.th_sum)
            EXPECT_TRUE(transport_ok(b));
        else
            EXPECT_EQ(get16(b, sum_at(c.proto)), get16(d, sum_at(c.proto))) << "left as the transport left it";
        m_freem(if_.sent[0]);
        if_.sent.clear();
    }
}

TEST_F(IpOutput, TooBigDatagramGetsItsTransportChecksumBeforeFragmenting) {
    rt_.rt_rmx.rmx_mtu = 576;
    // The UDP sum covers the whole datagram, but an interface would see one fragment at a time.
    // The sum is therefore finished before the split and no fragment may still carry a transport
    // request.
    if_.ifn.if_csum_flags_tx = M_CSUM_UDPv4;  // cannot help: fragments are not whole datagrams
    const Bytes d = deferred_udp(1500);
    struct mbuf* m = chain(d);
    m->m_pkthdr.csum_flags = M_CSUM_UDPv4;
    m->m_pkthdr.csum_data = 6;
    ASSERT_EQ(send(m), 0);
    ASSERT_EQ(if_.sent.size(), 3u);
    Bytes whole = sent(0);
    for (size_t i = 1; i < 3; i++) {
        const Bytes b = sent(i);
        whole.insert(whole.end(), b.begin() + 20, b.end());
    }
    put16(whole, 2, 1500);
    EXPECT_TRUE(udp_ok(whole));
    for (struct mbuf* f : if_.sent) EXPECT_EQ(f->m_pkthdr.csum_flags & (M_CSUM_UDPv4 | M_CSUM_TCPv4), 0u);
}

TEST_F(IpOutput, SegmentationOffloadOrItsEmulation) {
    // Both ways start from one packet larger than the MTU, and it must not be split into IP
    // fragments. The interface gets it whole with the segmentation request, while the emulation
    // cuts it in software and finishes the checksums as well.
    for (bool hw : {true, false}) {
        SCOPED_TRACE(hw ? "interface segments" : "emulated");
        if_.ifn.if_capenable = hw ? IFCAP_TSOv4 : 0;
        if_.ifn.if_csum_flags_tx = hw ? M_CSUM_IPv4 | M_CSUM_TCPv4 : 0;
        ip_id = 500;
        Bytes d = datagram(40 + 2896, IPPROTO_TCP);
        d[32] = 0x50;  // TCP data offset 5
        d[33] = 0x10;  // ACK
        struct mbuf* m = chain(d);
        m->m_pkthdr.csum_flags = M_CSUM_TSOv4 | M_CSUM_TCPv4;
        m->m_pkthdr.csum_data = 16;
        // 2896 payload bytes are two full segments of 1448, each 20 + 20 + 1448 = 1488 bytes on
        // the wire with a TCP length of 1468.
        m->m_pkthdr.segsz = 1448;
        ASSERT_EQ(send(m), 0);
        // (total length - header length) / segment size, rounded up: the
        // TCP header counts, so 2916 bytes reserve three.
        EXPECT_EQ(ip_id, 503);
        if (hw) {
            ASSERT_EQ(if_.sent.size(), 1u);
            EXPECT_TRUE(if_.sent[0]->m_pkthdr.csum_flags & M_CSUM_TSOv4);
            EXPECT_EQ(get16(sent(0), 4), 500);
        } else {
            ASSERT_EQ(if_.sent.size(), 2u);
            for (size_t i = 0; i < 2; i++) {
                const Bytes b = sent(i);
                EXPECT_EQ(b.size(), 1488u);
                // The segments number themselves upwards from the first reserved identification,
                // 500 and 501, so 502 goes unused.
                EXPECT_EQ(get16(b, 4), 500 + i);
                EXPECT_EQ(cksum(b, 0, 20), 0);
                const uint32_t ps = get16(b, 12) + get16(b, 14) + get16(b, 16) + get16(b, 18) + IPPROTO_TCP + 1468;
                EXPECT_EQ(cksum(b, 20, 1468, ps), 0);
            }
        }
        for (struct mbuf* s : if_.sent) m_freem(s);
        if_.sent.clear();
    }
}

}  // namespace
