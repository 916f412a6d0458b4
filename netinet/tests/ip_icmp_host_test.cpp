// ICMP on the host: errors built about received datagrams (quotes,
// suppression, the rate limit), replies to echo, timestamp and mask
// requests, redirects and Path MTU Discovery against the routing table,
// error messages turned into control commands, and the sysctl settings.
// Output and raw delivery are recorded (netinet/tests/icmp_host_world.h).

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "kern/tests/time_test_support.h"
#include "net/route.h"
#include "netinet/icmp_var.h"
#include "netinet/in_proto.h"
#include "netinet/ip_icmp.h"
#include "netinet/tests/icmp_host_world.h"
#include "sys/errno.h"
#include "sys/protosw.h"
#include "sys/time.h"
#include "tests/host/host_kernel.h"

using namespace inet_test;

namespace {

constexpr uint32_t kUs = addr(192, 0, 2, 1);
constexpr uint32_t kBcast = addr(192, 0, 2, 255);
constexpr uint32_t kRouter = addr(192, 0, 2, 254);
constexpr uint32_t kPeer = addr(198, 51, 100, 7);
constexpr int kIcmpProto = 1;

std::vector<uint8_t> fill(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// A UDP datagram of total length len from the peer to us.
std::vector<uint8_t> udp_datagram(size_t len, uint32_t src = kPeer, uint32_t dst = kUs, uint16_t off = 0) {
    std::vector<uint8_t> u = fill(len - 20, 3);
    u[0] = 0x30, u[1] = 0x39, u[2] = 0x00, u[3] = 0x09;  // ports 12345 -> 9
    return datagram(src, dst, 17, u, {}, off);
}

uint64_t icmp_counter(size_t i) { return stats(kIcmpProto, ICMPCTL_STATS, ICMP_NSTATS).at(i); }

struct Icmp : ::testing::Test {
    std::vector<uint64_t> before;
    unsigned out = 0;
    void SetUp() override {
        setup();
        icmpreturndatabytes = 8;
        icmperrppslim = -1;  // unlimited unless a test limits it
        icmpbmcastecho = 0;
        icmpmaskrepl = 0;
        icmp_rediraccept = 1;
        before = stats(kIcmpProto, ICMPCTL_STATS, ICMP_NSTATS);
        out = mbufs_out();
    }
    void TearDown() override {
        icmperrppslim = 100;
        clear_records();
        EXPECT_EQ(mbufs_out(), out) << "every packet freed or sent";
    }
    uint64_t delta(size_t i) { return icmp_counter(i) - before.at(i); }
    // Receives an ICMP message in a datagram from src to dst.
    void input(const std::vector<uint8_t>& msg, uint32_t src = kPeer, uint32_t dst = kUs, uint32_t mflags = 0,
               const std::vector<uint8_t>& options = {}, size_t first = static_cast<size_t>(-1)) {
        std::vector<uint8_t> d = datagram(src, dst, kIcmpProto, msg, options);
        icmp_input(chain(d, &world()->ifp, mflags, first), static_cast<int>(20 + options.size()), kIcmpProto);
    }
};

// Checks a datagram ICMP sent: header, checksum, and returns the ICMP part.
std::vector<uint8_t> check_sent(const Sent& s, uint32_t src, uint32_t dst) {
    const std::vector<uint8_t>& b = s.bytes;
    EXPECT_GE(b.size(), 28u);
    if (b.size() < 28) return {};
    EXPECT_EQ(b[0] & 0x0f, 5);
    EXPECT_EQ(be16(b, 2), b.size());
    EXPECT_EQ(b[8], 255) << "TTL";
    EXPECT_EQ(b[9], kIcmpProto);
    uint32_t a;
    memcpy(&a, &b[12], 4);
    EXPECT_EQ(a, src);
    memcpy(&a, &b[16], 4);
    EXPECT_EQ(a, dst);
    EXPECT_EQ(cksum(&b[20], b.size() - 20), 0) << "ICMP checksum";
    EXPECT_TRUE(s.pkthdr_ok);
    return std::vector<uint8_t>(b.begin() + 20, b.end());
}

// ---- Errors about received datagrams.

// The quote is the header and returndatabytes of the payload; longer
// quotes than a header mbuf can hold with the IP header in front go in a
// cluster, and every length keeps the whole message intact.
TEST_F(Icmp, ErrorQuotesTheHeaderAndReturnDataBytes) {
    struct {
        int returndatabytes;
        size_t datagram_len;
        size_t error_len;
    } cases[] = {
        {8, 1000, 56},    {512, 1000, 560}, {8, 24, 52},     {152, 1000, 200}, {153, 1000, 201},
        {160, 1000, 208}, {172, 1000, 220}, {173, 1000, 221}, {200, 1000, 248}, {400, 300, 328},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.returndatabytes);
        clear_records();
        icmpreturndatabytes = c.returndatabytes;
        const std::vector<uint8_t> d = udp_datagram(c.datagram_len);
        icmp_error(chain(d, &world()->ifp), ICMP_UNREACH, ICMP_UNREACH_PORT, 0, 0);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].bytes.size(), c.error_len);
        const std::vector<uint8_t> m = check_sent(sent[0], kUs, kPeer);
        ASSERT_EQ(m.size(), c.error_len - 20);
        EXPECT_EQ(m[0], ICMP_UNREACH);
        EXPECT_EQ(m[1], ICMP_UNREACH_PORT);
        EXPECT_EQ(be32(m, 4), 0u);
        EXPECT_TRUE(std::equal(m.begin() + 8, m.end(), d.begin())) << "the quote is the datagram's start";
        EXPECT_EQ(sent[0].rcvif, &world()->ifp);
    }
    EXPECT_EQ(delta(ICMP_STAT_ERROR), std::size(cases));
    EXPECT_EQ(delta(ICMP_STAT_OUTHIST + ICMP_UNREACH), std::size(cases));
}

// A reassembled datagram's header carries the whole length under its
// first fragment's checksum: the quote keeps the fields and has a
// checksum that matches them.
TEST_F(Icmp, TheQuotedHeaderHasASoundChecksum) {
    std::vector<uint8_t> d = udp_datagram(1000);
    d[10] ^= 0x5a;  // no longer the header's checksum
    icmp_error(chain(d, &world()->ifp), ICMP_UNREACH, ICMP_UNREACH_PORT, 0, 0);
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<uint8_t> m = check_sent(sent[0], kUs, kPeer);
    ASSERT_EQ(m.size(), 36u);
    EXPECT_TRUE(std::equal(m.begin() + 8, m.begin() + 18, d.begin()));
    EXPECT_TRUE(std::equal(m.begin() + 20, m.end(), d.begin() + 12));
    EXPECT_EQ(cksum(&m[8], 20), 0) << "the quoted header's checksum";
}

// A datagram the chain holds less of than its header claims is quoted
// only as far as it goes.
TEST_F(Icmp, QuoteStopsAtTheEndOfTheChain) {
    icmpreturndatabytes = 64;
    std::vector<uint8_t> d = udp_datagram(1000);
    d.resize(40);
    icmp_error(chain(d, &world()->ifp), ICMP_TIMXCEED, ICMP_TIMXCEED_INTRANS, 0, 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes.size(), 20u + 8u + 40u);
}

// The fields the error types carry in their second word.
TEST_F(Icmp, ErrorTypesFillTheirSecondWord) {
    const std::vector<uint8_t> d = udp_datagram(100);
    icmp_error(chain(d, &world()->ifp), ICMP_PARAMPROB, 22, 0, 0);
    icmp_error(chain(d, &world()->ifp), ICMP_UNREACH, ICMP_UNREACH_NEEDFRAG, 0, 1280);
    icmp_error(chain(d, &world()->ifp), ICMP_REDIRECT, ICMP_REDIRECT_HOST, addr(192, 0, 2, 253), 0);
    ASSERT_EQ(sent.size(), 3u);
    std::vector<uint8_t> m = check_sent(sent[0], kUs, kPeer);
    EXPECT_EQ(m[1], 0) << "the pointer is not the code";
    EXPECT_EQ(m[4], 22);
    EXPECT_EQ(be32(m, 4) & 0x00ffffff, 0u);
    m = check_sent(sent[1], kUs, kPeer);
    EXPECT_EQ(m[1], ICMP_UNREACH_NEEDFRAG);
    EXPECT_EQ(be16(m, 4), 0);
    EXPECT_EQ(be16(m, 6), 1280);
    m = check_sent(sent[2], kUs, kPeer);
    EXPECT_EQ(be32(m, 4), ntohl(addr(192, 0, 2, 253)));
    EXPECT_EQ(delta(ICMP_STAT_ERROR), 2u) << "redirects are not counted as errors";
}

// No error about an ICMP error, a link-level broadcast or multicast, a
// fragment past the first, a reserved-flag datagram or a decrypted one;
// an error about an echo request or a first fragment is sent.
TEST_F(Icmp, ErrorsAreSuppressedWhereTheyMustBe) {
    const std::vector<uint8_t> quoted_unreach = message(ICMP_UNREACH, 3, fill(32));
    const std::vector<uint8_t> echo = message(ICMP_ECHO, 0, fill(32));
    struct {
        const char* what;
        std::vector<uint8_t> d;
        uint32_t mflags;
        bool sent;
        bool oldicmp;
    } cases[] = {
        {"unreachable about an ICMP error", datagram(kPeer, kUs, kIcmpProto, quoted_unreach), 0, false, true},
        {"about an echo request", datagram(kPeer, kUs, kIcmpProto, echo), 0, true, false},
        {"link broadcast", udp_datagram(100), M_BCAST, false, false},
        {"link multicast", udp_datagram(100), M_MCAST, false, false},
        {"fragment past the first", udp_datagram(100, kPeer, kUs, 185), 0, false, false},
        {"first fragment", udp_datagram(100, kPeer, kUs, IP_MF), 0, true, false},
        {"reserved flag", udp_datagram(100, kPeer, kUs, IP_RF), 0, false, false},
        {"decrypted", udp_datagram(100), M_DECRYPTED, false, false},
        {"don't fragment", udp_datagram(100, kPeer, kUs, IP_DF), 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_records();
        const uint64_t old = icmp_counter(ICMP_STAT_OLDICMP);
        icmp_error(chain(c.d, &world()->ifp, c.mflags), ICMP_UNREACH, ICMP_UNREACH_PORT, 0, 0);
        EXPECT_EQ(sent.size(), c.sent ? 1u : 0u);
        EXPECT_EQ(icmp_counter(ICMP_STAT_OLDICMP) - old, c.oldicmp ? 1u : 0u);
    }
    // A redirect may be sent about an ICMP error.
    clear_records();
    icmp_error(chain(datagram(kPeer, kUs, kIcmpProto, quoted_unreach), &world()->ifp), ICMP_REDIRECT,
               ICMP_REDIRECT_HOST, kRouter, 0);
    EXPECT_EQ(sent.size(), 1u);
}

// At most errppslimit errors leave in one second; the next second has
// its own allowance.
TEST_F(Icmp, ErrorsAreLimitedPerSecond) {
    time_test::driven_clock clk;
    clk.advance(2000000);
    icmperrppslim = 100;
    const std::vector<uint8_t> d = udp_datagram(60);
    for (int i = 0; i < 150; i++) {
        icmp_error(chain(d, &world()->ifp), ICMP_UNREACH, ICMP_UNREACH_PORT, 0, 0);
        clk.advance(1000);
    }
    EXPECT_EQ(sent.size(), 100u);
    clk.advance(900000);
    for (int i = 0; i < 5; i++) icmp_error(chain(d, &world()->ifp), ICMP_UNREACH, ICMP_UNREACH_PORT, 0, 0);
    EXPECT_EQ(sent.size(), 105u);
    EXPECT_EQ(delta(ICMP_STAT_ERROR), 155u) << "refused ones are counted too";
}

// ---- Replies.

TEST_F(Icmp, EchoIsAnsweredFromTheAddressAsked) {
    std::vector<uint8_t> body = {0x12, 0x34, 0x00, 0x07};
    const std::vector<uint8_t> data = fill(56, 9);
    body.insert(body.end(), data.begin(), data.end());
    input(message(ICMP_ECHO, 0, body));
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<uint8_t> m = check_sent(sent[0], kUs, kPeer);
    EXPECT_EQ(m[0], ICMP_ECHOREPLY);
    EXPECT_EQ(m[1], 0);
    EXPECT_TRUE(std::equal(m.begin() + 4, m.end(), body.begin(), body.end())) << "id, sequence and data kept";
    EXPECT_TRUE(raw.empty()) << "a request answered is not passed on";
    EXPECT_EQ(delta(ICMP_STAT_INHIST + ICMP_ECHO), 1u);
    EXPECT_EQ(delta(ICMP_STAT_REFLECT), 1u);
    EXPECT_EQ(delta(ICMP_STAT_OUTHIST + ICMP_ECHOREPLY), 1u);
}

// Echo over a chain split inside the message: the checksum covers the
// whole of it.
TEST_F(Icmp, EchoSpanningSeveralBuffersIsAnswered) {
    const std::vector<uint8_t> msg = message(ICMP_ECHO, 0, fill(400, 1));
    input(msg, kPeer, kUs, 0, {}, 30);
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<uint8_t> m = check_sent(sent[0], kUs, kPeer);
    EXPECT_EQ(m.size(), msg.size());
}

// Requests to a broadcast or multicast address are answered only with
// bmcastecho; unanswered ones are counted and still reach raw sockets.
TEST_F(Icmp, BroadcastEchoAndTimestampFollowBmcastecho) {
    const std::vector<uint8_t> echo = message(ICMP_ECHO, 0, fill(12));
    const std::vector<uint8_t> ts = message(ICMP_TSTAMP, 0, fill(16));
    struct {
        const std::vector<uint8_t>* msg;
        uint32_t mflags;
        int bmcastecho;
        bool answered;
        size_t counter;
    } cases[] = {
        {&echo, M_BCAST, 0, false, ICMP_STAT_BMCASTECHO}, {&echo, M_MCAST, 0, false, ICMP_STAT_BMCASTECHO},
        {&echo, M_BCAST, 1, true, 0},                     {&ts, M_BCAST, 0, false, ICMP_STAT_BMCASTTSTAMP},
        {&ts, M_MCAST, 1, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "bmcastecho " << c.bmcastecho << " type " << int((*c.msg)[0]));
        clear_records();
        icmpbmcastecho = c.bmcastecho;
        const uint64_t was = c.counter != 0 ? icmp_counter(c.counter) : 0;
        input(*c.msg, kPeer, addr(255, 255, 255, 255), c.mflags);
        EXPECT_EQ(sent.size(), c.answered ? 1u : 0u);
        EXPECT_EQ(raw.size(), c.answered ? 0u : 1u);
        if (c.counter != 0) { EXPECT_EQ(icmp_counter(c.counter) - was, 1u); }
        if (c.answered && !sent.empty()) {
            EXPECT_EQ(sent[0].mflags & (M_BCAST | M_MCAST), 0u) << "the reply is not a broadcast";
            (void)check_sent(sent[0], kUs, kPeer);
        }
    }
}

// A timestamp reply carries the time of day in milliseconds as both
// receive and transmit stamps and keeps the originate stamp.
TEST_F(Icmp, TimestampIsAnsweredWithTheTimeOfDay) {
    time_test::driven_clock clk;
    clk.set_utc(1767139200 + 3 * 3600 + 25 * 60 + 7, 250000000);  // 03:25:07.250 UTC
    const uint32_t want = ((3 * 3600 + 25 * 60 + 7) * 1000) + 250;
    std::vector<uint8_t> body = {0, 1, 0, 2, 0x01, 0x02, 0x03, 0x04};
    body.resize(20, 0);
    input(message(ICMP_TSTAMP, 0, body));
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<uint8_t> m = check_sent(sent[0], kUs, kPeer);
    EXPECT_EQ(m[0], ICMP_TSTAMPREPLY);
    EXPECT_EQ(be32(m, 8), 0x01020304u);
    EXPECT_NEAR(be32(m, 12), want, 1);
    EXPECT_EQ(be32(m, 16), be32(m, 12));
    // Too short for a timestamp: counted, passed on, not answered.
    clear_records();
    input(message(ICMP_TSTAMP, 0, fill(8)));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(raw.size(), 1u);
    EXPECT_EQ(delta(ICMP_STAT_BADLEN), 1u);
}

// Mask requests are answered only with maskrepl; one from 0.0.0.0 to
// 0.0.0.0 on a broadcast interface goes to the interface's broadcast
// address.
TEST_F(Icmp, MaskRequestFromNowhereIsAnsweredToTheBroadcastAddress) {
    const std::vector<uint8_t> req = message(ICMP_MASKREQ, 0, {0, 5, 0, 1, 0, 0, 0, 0});
    input(req, 0, 0);
    EXPECT_TRUE(sent.empty()) << "maskrepl is off";
    EXPECT_EQ(raw.size(), 1u);
    clear_records();
    icmpmaskrepl = 1;
    input(req, 0, 0);
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<uint8_t> m = check_sent(sent[0], kUs, kBcast);
    EXPECT_EQ(m[0], ICMP_MASKREPLY);
    EXPECT_EQ(be32(m, 8), 0xffffff00u);
    // From a host that has an address, to us: back to it.
    clear_records();
    input(req, addr(192, 0, 2, 77), kUs);
    ASSERT_EQ(sent.size(), 1u);
    (void)check_sent(sent[0], kUs, addr(192, 0, 2, 77));
    // Too short.
    clear_records();
    input(message(ICMP_MASKREQ, 0, {0, 0, 0, 0}), 0, 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(delta(ICMP_STAT_BADLEN), 1u);
}

// Received options: the reply takes the reversed source route or a bare
// first hop, plus the record-route, timestamp and security options, and
// the datagram itself leaves without options.
TEST_F(Icmp, ReplyOptionsAreRebuiltAndTheHeaderShrinks) {
    const std::vector<uint8_t> rr = {IPOPT_RR, 7, 4, 0, 0, 0, 0};
    const std::vector<uint8_t> ts = {IPOPT_TS, 8, 5, 0, 0, 0, 0, 0};
    std::vector<uint8_t> options = {IPOPT_NOP};
    options.insert(options.end(), rr.begin(), rr.end());
    options.insert(options.end(), ts.begin(), ts.end());
    options.resize(20, IPOPT_EOL);
    const std::vector<uint8_t> msg = message(ICMP_ECHO, 0, fill(24, 5));
    input(msg, kPeer, kUs, 0, options);
    ASSERT_EQ(sent.size(), 1u);
    std::vector<uint8_t> m = check_sent(sent[0], kUs, kPeer);
    EXPECT_EQ(sent[0].bytes.size(), 20 + msg.size());
    EXPECT_TRUE(std::equal(m.begin() + 4, m.end(), msg.begin() + 4)) << "the data moved up whole";
    std::vector<uint8_t> want = {0, 0, 0, 0};
    want.insert(want.end(), rr.begin(), rr.end());
    want.insert(want.end(), ts.begin(), ts.end());
    while (want.size() % 4 != 0) want.push_back(IPOPT_EOL);
    EXPECT_EQ(sent[0].opts, want);

    // With a saved source route, it leads.
    clear_records();
    srcroute_answer = {198, 51, 100, 1, IPOPT_NOP, IPOPT_LSRR, 7, 4, 198, 51, 100, 2};
    input(msg, kPeer, kUs, 0, options);
    ASSERT_EQ(sent.size(), 1u);
    want = srcroute_answer;
    want.insert(want.end(), rr.begin(), rr.end());
    want.insert(want.end(), ts.begin(), ts.end());
    while (want.size() % 4 != 0) want.push_back(IPOPT_EOL);
    EXPECT_EQ(sent[0].opts, want);

    // A malformed option ends the walk.
    clear_records();
    std::vector<uint8_t> bad = {IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_TS, 30, 5, 0, 0};
    input(msg, kPeer, kUs, 0, bad);
    ASSERT_EQ(sent.size(), 1u);
    want = {0, 0, 0, 0};
    want.insert(want.end(), rr.begin(), rr.end());
    want.push_back(IPOPT_EOL);
    EXPECT_EQ(sent[0].opts, want);
}

// The reversed source route and the received options together may not
// exceed the 40 option bytes a header holds: what does not fit is left
// out.
TEST_F(Icmp, ReplyOptionsNeverExceedTheHeaderRoom) {
    std::vector<uint8_t> options = {IPOPT_LSRR, 7, 8, 198, 51, 100, 1};
    std::vector<uint8_t> rr = {IPOPT_RR, 33, 4};
    rr.resize(33, 0);
    options.insert(options.end(), rr.begin(), rr.end());
    ASSERT_EQ(options.size(), 40u);
    srcroute_answer = {198, 51, 100, 1, IPOPT_NOP, IPOPT_LSRR, 7, 4, 198, 51, 100, 7};
    input(message(ICMP_ECHO, 0, fill(8)), kPeer, kUs, 0, options);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_LE(sent[0].opts.size(), 4u + 40u);
    EXPECT_EQ(sent[0].opts.size() % 4, 0u);
    EXPECT_EQ(sent[0].opts, srcroute_answer);
}

// The reply's source when the request was not to one of our addresses,
// and no reply where the sender cannot be answered.
TEST_F(Icmp, ReplySourceAndUnanswerableSenders) {
    const std::vector<uint8_t> echo = message(ICMP_ECHO, 0, fill(8));
    icmpbmcastecho = 1;
    // To the subnet broadcast: from the address whose broadcast it is.
    input(echo, kPeer, kBcast, M_BCAST);
    ASSERT_EQ(sent.size(), 1u);
    (void)check_sent(sent[0], kUs, kPeer);
    // To a group: the address picked for the sender, when on the
    // receiving interface.
    clear_records();
    struct sockaddr_in pick = {sizeof pick, AF_INET, 0, {kUs}, {}};
    selectsrc_answer = &pick;
    input(echo, kPeer, addr(233, 252, 0, 1), M_MCAST);
    ASSERT_EQ(sent.size(), 1u);
    (void)check_sent(sent[0], kUs, kPeer);
    // A class E sender is not answered.
    clear_records();
    input(echo, addr(240, 0, 0, 1), kUs);
    EXPECT_TRUE(sent.empty());
}

// ---- Input checks.

TEST_F(Icmp, MalformedMessagesAreCountedAndDropped) {
    // Shorter than a header.
    input({ICMP_ECHO, 0, 0xf7, 0xff});
    EXPECT_EQ(delta(ICMP_STAT_TOOSHORT), 1u);
    // Bad checksum.
    std::vector<uint8_t> msg = message(ICMP_ECHO, 0, fill(20));
    msg[10] ^= 1;
    input(msg);
    EXPECT_EQ(delta(ICMP_STAT_CHECKSUM), 1u);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(raw.empty());
    // Unknown types go to raw sockets uncounted.
    input(message(41, 0, fill(4)));
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].off, 20);
    EXPECT_EQ(raw[0].proto, kIcmpProto);
    // Known informational types too, counted as received.
    input(message(ICMP_ECHOREPLY, 0, fill(4)));
    EXPECT_EQ(raw.size(), 2u);
    EXPECT_EQ(delta(ICMP_STAT_INHIST + ICMP_ECHOREPLY), 1u);
}

// ---- Errors received: control commands.

// An error message about a datagram of protocol 253 quoting it whole.
std::vector<uint8_t> error_msg(uint8_t type, uint8_t code, uint32_t quoted_dst = kPeer,
                               const std::vector<uint8_t>& quoted_options = {}, uint16_t nextmtu = 0,
                               uint16_t quoted_len = 0) {
    std::vector<uint8_t> q = datagram(kUs, quoted_dst, 253, {0x04, 0xd2, 0x16, 0x2e, 1, 2, 3, 4}, quoted_options);
    if (quoted_len != 0) q[2] = static_cast<uint8_t>(quoted_len >> 8), q[3] = static_cast<uint8_t>(quoted_len);
    std::vector<uint8_t> rest = {0, 0, static_cast<uint8_t>(nextmtu >> 8), static_cast<uint8_t>(nextmtu)};
    rest.insert(rest.end(), q.begin(), q.end());
    return message(type, code, rest);
}

// The message with its checksum made right again.
std::vector<uint8_t> recksum(std::vector<uint8_t> m) {
    m[2] = m[3] = 0;
    const uint16_t s = cksum(m.data(), m.size());
    m[2] = static_cast<uint8_t>(s >> 8), m[3] = static_cast<uint8_t>(s);
    return m;
}

struct Ctl {
    int cmd;
    std::vector<uint8_t> sa;
    std::vector<uint8_t> quoted;  // the quoted header and the 8 bytes after it, as seen in place
};
std::vector<Ctl> ctls;

}  // namespace

// The raw rows' control input, which serves protocol 253: recorded.
extern "C" void* __wrap_rip_ctlinput(int cmd, const struct sockaddr* sa, void* arg) {
    // pfctlinput passes no header.
    auto* ip = static_cast<const uint8_t*>(arg);
    const size_t qhl = ip != nullptr ? static_cast<size_t>(ip[0] & 0x0f) * 4 : 0;
    ctls.push_back({cmd, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(sa),
                                              reinterpret_cast<const uint8_t*>(sa) + sa->sa_len),
                    ip != nullptr ? std::vector<uint8_t>(ip, ip + qhl + 8) : std::vector<uint8_t>()});
    return nullptr;
}

namespace {

struct IcmpCtl : Icmp {
    u_char saved = 0;
    void SetUp() override {
        Icmp::SetUp();
        ctls.clear();
        saved = ip_protox[253];
    }
    void TearDown() override {
        ip_protox[253] = saved;
        Icmp::TearDown();
    }
    // The control input of the row serving protocol 253, when the switch
    // has one there.
    bool have_ctlinput() {
        ip_protox[253] = INETSW_RAWWILD;
        return inetsw[INETSW_RAWWILD].pr_ctlinput != nullptr;
    }
};

// Each error type and code gives its command to the quoted protocol's
// control input with the quoted destination; codes a type lacks are
// counted and only passed on.
TEST_F(IcmpCtl, ErrorsBecomeControlCommands) {
    struct {
        uint8_t type, code;
        int cmd;  // -1: bad code
    } cases[] = {
        {3, 0, PRC_UNREACH_NET},        {3, 1, PRC_UNREACH_HOST},       {3, 2, PRC_UNREACH_PROTOCOL},
        {3, 3, PRC_UNREACH_PORT},       {3, 4, PRC_MSGSIZE},            {3, 5, PRC_UNREACH_SRCFAIL},
        {3, 6, PRC_UNREACH_NET},        {3, 7, PRC_UNREACH_HOST},       {3, 8, PRC_UNREACH_HOST},
        {3, 9, PRC_UNREACH_NET},        {3, 10, PRC_UNREACH_HOST},      {3, 11, PRC_UNREACH_NET},
        {3, 12, PRC_UNREACH_HOST},      {3, 13, PRC_UNREACH_HOST},      {3, 14, PRC_UNREACH_HOST},
        {3, 15, PRC_UNREACH_HOST},      {3, 16, -1},                    {4, 0, PRC_QUENCH},
        {4, 1, -1},                     {11, 0, PRC_TIMXCEED_INTRANS},  {11, 1, PRC_TIMXCEED_REASS},
        {11, 2, -1},                    {12, 0, PRC_PARAMPROB},         {12, 1, PRC_PARAMPROB},
        {12, 2, -1},
    };
    if (!have_ctlinput()) GTEST_SKIP() << "the switch has no control input for unserved protocols yet";
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.type) << "/" << int(c.code));
        clear_records();
        ctls.clear();
        const uint64_t bad = icmp_counter(ICMP_STAT_BADCODE);
        input(error_msg(c.type, c.code));
        EXPECT_EQ(raw.size(), 1u) << "always passed on";
        if (c.cmd < 0) {
            EXPECT_TRUE(ctls.empty());
            EXPECT_EQ(icmp_counter(ICMP_STAT_BADCODE) - bad, 1u);
            continue;
        }
        ASSERT_EQ(ctls.size(), 1u);
        EXPECT_EQ(ctls[0].cmd, c.cmd);
        const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(ctls[0].sa.data());
        EXPECT_EQ(sin->sin_family, AF_INET);
        EXPECT_EQ(sin->sin_addr.s_addr, kPeer);
    }
}

// The quoted header with options: the transport reads past it, so it
// must see the quoted bytes, not whatever follows the first buffer.
TEST_F(IcmpCtl, QuoteWithOptionsIsWholeForTheTransport) {
    if (!have_ctlinput()) GTEST_SKIP() << "the switch has no control input for unserved protocols yet";
    const std::vector<uint8_t> opts = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP,
                                       IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP,
                                       IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP,
                                       IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_EOL};
    const std::vector<uint8_t> msg = error_msg(ICMP_UNREACH, ICMP_UNREACH_PORT, kPeer, opts);
    // The first buffer ends right after the 36 bytes ICMP makes contiguous.
    input(msg, kPeer, kUs, 0, {}, 20 + 36);
    ASSERT_EQ(ctls.size(), 1u);
    const std::vector<uint8_t> want(msg.begin() + 8, msg.end());
    EXPECT_EQ(ctls[0].quoted, want);
}

// Too short for the quote: dropped; a quoted multicast destination:
// counted as a bad code and only passed on.
TEST_F(IcmpCtl, ShortQuotesAndMulticastDestinations) {
    const std::vector<uint8_t> msg = error_msg(ICMP_UNREACH, ICMP_UNREACH_PORT);
    input(recksum(std::vector<uint8_t>(msg.begin(), msg.end() - 4)));
    EXPECT_EQ(delta(ICMP_STAT_BADLEN), 1u);
    EXPECT_TRUE(raw.empty());
    const bool ctl = have_ctlinput();
    input(error_msg(ICMP_UNREACH, ICMP_UNREACH_PORT, addr(233, 252, 0, 9)));
    EXPECT_EQ(delta(ICMP_STAT_BADCODE), 1u);
    EXPECT_EQ(raw.size(), 1u);
    if (ctl) { EXPECT_TRUE(ctls.empty()); }
}

// ---- Routes: redirects and Path MTU Discovery.

struct sockaddr_in sin(uint32_t a) {
    struct sockaddr_in s = {sizeof s, AF_INET, 0, {a}, {}};
    return s;
}
struct sockaddr_in mask_sin(uint32_t m) {
    struct sockaddr_in s = {sizeof s, 0, 0, {m}, {}};
    return s;
}

struct IcmpRoute : Icmp {
    struct rtentry* net = nullptr;
    void SetUp() override {
        Icmp::SetUp();
        struct sockaddr_in dst = sin(addr(198, 51, 100, 0)), gw = sin(kRouter), m = mask_sin(addr(255, 255, 255, 0));
        ASSERT_EQ(rtrequest(RTM_ADD, sintosa(&dst), sintosa(&gw), sintosa(&m), RTF_GATEWAY, &net), 0);
        net->rt_refcnt--;
    }
    void TearDown() override {
        struct rtentry* rt;
        while (rt_walktree(AF_INET,
                           [](struct rtentry* r, void* v) { return *static_cast<struct rtentry**>(v) = r, 1; },
                           &rt) != 0)
            ASSERT_EQ(rtdeletemsg(rt), 0);
        Icmp::TearDown();
    }
    static struct rtentry* host_route(uint32_t a) {
        struct sockaddr_in d = sin(a);
        struct rtentry* rt = nullptr;
        if (rtrequest(RTM_GET, sintosa(&d), nullptr, nullptr, 0, &rt) != 0) return nullptr;
        rt->rt_refcnt--;
        return (rt->rt_flags & RTF_HOST) != 0 ? rt : nullptr;
    }
};

// A redirect from the current first hop makes a dynamic host route with
// an expiry timer; one from another router is refused; both reach raw
// sockets; with rediraccept 0 redirects are dropped.
TEST_F(IcmpRoute, RedirectsChangeTheRouteOnlyFromTheFirstHop) {
    const uint32_t dst = addr(198, 51, 100, 9), better = addr(192, 0, 2, 253);
    std::vector<uint8_t> msg = error_msg(ICMP_REDIRECT, ICMP_REDIRECT_HOST, dst);
    memcpy(&msg[4], &better, 4);
    msg = recksum(msg);

    const unsigned long timers = rt_timer_count(icmp_redirect_timeout_q);
    input(msg, addr(192, 0, 2, 100), kUs);  // a stranger
    EXPECT_EQ(host_route(dst), nullptr);
    EXPECT_EQ(raw.size(), 1u);

    ctls.clear();
    input(msg, kRouter, kUs);
    struct rtentry* rt = host_route(dst);
    ASSERT_NE(rt, nullptr);
    // Every protocol hears of it.
    bool told = false;
    for (const Ctl& c : ctls)
        told |= c.cmd == PRC_REDIRECT_HOST &&
                reinterpret_cast<const struct sockaddr_in*>(c.sa.data())->sin_addr.s_addr == dst;
    EXPECT_TRUE(told || inetsw[INETSW_RAWWILD].pr_ctlinput == nullptr);
    EXPECT_EQ(rt->rt_flags & (RTF_DYNAMIC | RTF_GATEWAY), RTF_DYNAMIC | RTF_GATEWAY);
    EXPECT_EQ(reinterpret_cast<struct sockaddr_in*>(rt->rt_gateway)->sin_addr.s_addr, better);
    EXPECT_EQ(rt_timer_count(icmp_redirect_timeout_q), timers + 1);
    EXPECT_EQ(raw.size(), 2u);
    // Its expiry deletes it.
    icmp_redirect_timeout(rt, nullptr);
    EXPECT_EQ(host_route(dst), nullptr);

    clear_records();
    icmp_rediraccept = 0;
    input(msg, kRouter, kUs);
    EXPECT_EQ(host_route(dst), nullptr);
    EXPECT_TRUE(raw.empty());
    icmp_rediraccept = 1;
    // A code redirects lack.
    msg[1] = 4;
    input(recksum(msg), kRouter, kUs);
    EXPECT_EQ(delta(ICMP_STAT_BADCODE), 1u);
    EXPECT_EQ(raw.size(), 1u);
    EXPECT_EQ(host_route(dst), nullptr);
}

std::vector<struct in_addr> mtu_calls;
void mtu_callback(struct in_addr a) { mtu_calls.push_back(a); }

// A fragmentation-needed report makes a host route carrying the MTU: the
// next plateau below the quoted length when the router gives none (1500
// -> 1492), and a lock instead of a change below 296.
TEST_F(IcmpRoute, FragmentationNeededSetsTheHostRouteMtu) {
    const uint32_t dst = addr(198, 51, 100, 9);
    ASSERT_EQ(icmp_mtudisc_callback_register(mtu_callback), 0);
    ASSERT_EQ(icmp_mtudisc_callback_register(mtu_callback), 0) << "registered once";
    struct {
        uint16_t nextmtu;
        uint16_t quoted_len;
        uint64_t route_mtu;  // of the network route the host route copies
        uint64_t mtu;
        bool locked;
    } cases[] = {
        {0, 1500, 0, 1492, false},   {1400, 1500, 0, 1400, false}, {200, 1500, 0, 0, true},
        {0, 576, 0, 508, false},     {9000, 1500, 0, 0, true},     {0, 300, 0, 296, false},
        {0, 1500, 1400, 1006, false}, {1450, 1500, 1400, 1400, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nextmtu << " " << c.quoted_len);
        mtu_calls.clear();
        const uint64_t chg = icmp_counter(ICMP_STAT_PMTUCHG);
        std::vector<uint8_t> msg = error_msg(ICMP_UNREACH, ICMP_UNREACH_NEEDFRAG, dst, {}, c.nextmtu, c.quoted_len);
        net->rt_rmx.rmx_mtu = c.route_mtu;
        // Input leaves the quoted destination for icmp_mtudisc, which
        // TCP's control input calls.
        input(msg);
        icmp_mtudisc(reinterpret_cast<struct icmp*>(msg.data()), in_addr{dst});
        struct rtentry* rt = host_route(dst);
        ASSERT_NE(rt, nullptr);
        EXPECT_EQ(rt->rt_flags & (RTF_DYNAMIC | RTF_HOST | RTF_GATEWAY), RTF_DYNAMIC | RTF_HOST | RTF_GATEWAY);
        EXPECT_EQ(rt->rt_rmx.rmx_mtu, c.mtu != 0 ? c.mtu : c.route_mtu);
        EXPECT_EQ((rt->rt_rmx.rmx_locks & RTV_MTU) != 0, c.locked);
        EXPECT_EQ(icmp_counter(ICMP_STAT_PMTUCHG) - chg, c.mtu != 0 && c.mtu != c.route_mtu ? 1u : 0u);
        ASSERT_EQ(mtu_calls.size(), 1u);
        EXPECT_EQ(mtu_calls[0].s_addr, dst);
        // The route timer ages it out: dynamic host routes go.
        icmp_mtudisc_timeout(rt, nullptr);
        EXPECT_EQ(host_route(dst), nullptr);
    }
    net->rt_rmx.rmx_mtu = 0;
}

// The Path MTU timer on a route it did not make: the learnt MTU is
// forgotten unless locked, and the route stays.
TEST_F(IcmpRoute, MtuTimeoutResetsOtherRoutes) {
    const uint32_t dst = addr(198, 51, 100, 20);
    struct sockaddr_in d = sin(dst), gw = sin(kRouter);
    struct rtentry* rt = nullptr;
    ASSERT_EQ(rtrequest(RTM_ADD, sintosa(&d), sintosa(&gw), nullptr, RTF_GATEWAY | RTF_HOST, &rt), 0);
    rt->rt_refcnt--;
    rt->rt_rmx.rmx_mtu = 1280;
    icmp_mtudisc_timeout(rt, nullptr);
    ASSERT_EQ(host_route(dst), rt);
    EXPECT_EQ(rt->rt_rmx.rmx_mtu, 0u);
    rt->rt_rmx.rmx_mtu = 1280;
    rt->rt_rmx.rmx_locks |= RTV_MTU;
    icmp_mtudisc_timeout(rt, nullptr);
    EXPECT_EQ(rt->rt_rmx.rmx_mtu, 1280u);
    // A redirect's timer leaves a route that is not dynamic alone.
    icmp_redirect_timeout(rt, nullptr);
    EXPECT_EQ(host_route(dst), rt);
    EXPECT_THROW(icmp_mtudisc_timeout(nullptr, nullptr), host::kernel_panic);
    EXPECT_THROW(icmp_redirect_timeout(nullptr, nullptr), host::kernel_panic);
}

// ip_next_mtu walks the plateaus both ways.
TEST(IcmpMtu, NextPlateau) {
    struct {
        int mtu, dir, want;
    } cases[] = {
        {1500, 0, 1492},   {1492, 0, 1006}, {1500, -1, 2002}, {1492, -1, 2002}, {70000, 0, 65535},
        {65535, 0, 65280}, {65535, -1, 0},  {68, 0, 0},       {50, 0, 0},       {296, 1, 68},
        {69, 0, 68},       {68, -1, 296},
    };
    for (const auto& c : cases) EXPECT_EQ(ip_next_mtu(c.mtu, c.dir), c.want) << c.mtu << " " << c.dir;
}

// ---- Settings.

TEST_F(Icmp, SysctlSettingsCheckTheirValues) {
    int v = 0;
    for (int bad : {7, 513, -1}) EXPECT_EQ(inet_sysctl(kIcmpProto, ICMPCTL_RETURNDATABYTES, nullptr, &bad), EINVAL);
    for (int good : {8, 512, 100}) {
        EXPECT_EQ(inet_sysctl(kIcmpProto, ICMPCTL_RETURNDATABYTES, nullptr, &good), 0);
        EXPECT_EQ(inet_sysctl(kIcmpProto, ICMPCTL_RETURNDATABYTES, &v, nullptr), 0);
        EXPECT_EQ(v, good);
    }
    const int neg = -1, zero = 0, ten = 10, dflt = 600;
    EXPECT_EQ(inet_sysctl(kIcmpProto, ICMPCTL_REDIRTIMEOUT, nullptr, &neg), EINVAL);
    ASSERT_NE(icmp_redirect_timeout_q, nullptr);
    EXPECT_EQ(inet_sysctl(kIcmpProto, ICMPCTL_REDIRTIMEOUT, nullptr, &zero), 0);
    EXPECT_EQ(icmp_redirect_timeout_q, nullptr) << "0 removes the queue";
    EXPECT_EQ(inet_sysctl(kIcmpProto, ICMPCTL_REDIRTIMEOUT, nullptr, &ten), 0);
    ASSERT_NE(icmp_redirect_timeout_q, nullptr);
    EXPECT_EQ(icmp_redirect_timeout_q->rtq_timeout, 10);
    EXPECT_EQ(inet_sysctl(kIcmpProto, ICMPCTL_REDIRTIMEOUT, nullptr, &dflt), 0);
    EXPECT_EQ(icmp_redirect_timeout_q->rtq_timeout, 600);
    EXPECT_EQ(inet_sysctl(kIcmpProto, ICMPCTL_BMCASTECHO, &v, nullptr), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(inet_sysctl(kIcmpProto, ICMPCTL_ERRPPSLIMIT, &v, nullptr), 0);
    EXPECT_EQ(v, -1) << "as this fixture set it";
}

}  // namespace
