// The Internet6 switch: which row each next header reaches, how socket
// creation finds rows, and the generic ordering of IPv6 socket addresses.

#include <gtest/gtest.h>

#include "netinet/in.h"
#include "netinet6/in6_proto.h"
#include "netinet6/tests/ip6in_world.h"
#include "sys/domain.h"
#include "sys/socket.h"

using namespace ip6w;

namespace {

struct Switch : World {};

TEST_F(Switch, NextHeadersReachTheirRows) {
    // The next header is used as the index into ip6_protox. Values without a row of their own,
    // such as 200, must give the raw row rather than row 0.
    const struct {
        int nxt, row;
    } rows[] = {
        {IPPROTO_UDP, INET6SW_UDP},          {IPPROTO_TCP, INET6SW_TCP},         {IPPROTO_ICMPV6, INET6SW_ICMP6},
        {IPPROTO_DSTOPTS, INET6SW_DSTOPTS},  {IPPROTO_ROUTING, INET6SW_ROUTING}, {IPPROTO_FRAGMENT, INET6SW_FRAGMENT},
        {IPPROTO_IPV4, INET6SW_IPV4},        {IPPROTO_IPV6, INET6SW_IPV6},       {IPPROTO_PIM, INET6SW_PIM},
        {IPPROTO_HOPOPTS, INET6SW_RAW},      {IPPROTO_ESP, INET6SW_RAW},         {IPPROTO_AH, INET6SW_RAW},
        {IPPROTO_NONE, INET6SW_RAW},         {200, INET6SW_RAW},                 {IPPROTO_RAW, INET6SW_RAW},
    };
    for (const auto& r : rows) EXPECT_EQ(ip6_protox[r.nxt], r.row) << "next header " << r.nxt;
}

// Headers nobody handles after the first, and IPv6 in IPv6, end in the
// raw input (the tunnel stand-in hands IPv6-in-IPv6 on to it too), with the
// offset of the header they name.
TEST_F(Switch, UnclaimedHeadersAndTunnelsReachRawInput) {
    for (int nxt : {IPPROTO_IPV6, IPPROTO_HOPOPTS, IPPROTO_ESP, IPPROTO_AH, IPPROTO_NONE, 200}) {
        // Emptied for each packet, so that the size check below counts this delivery alone.
        upper.clear();
        // The options header is 8 bytes: two fixed ones and six zero bytes, each a one-byte pad.
        // It names the next header under test.
        input(packet(kPeer, kLocal, IPPROTO_DSTOPTS, cat({opts_hdr(nxt, Bytes(6, 0)), Bytes(16, 0)})));
        ASSERT_EQ(upper.size(), 1u) << nxt;
        EXPECT_STREQ(upper[0].who, "rip6") << nxt;
        EXPECT_EQ(upper[0].proto, nxt);
        // 40 bytes of IPv6 header and 8 of options put the named header at 48.
        EXPECT_EQ(upper[0].off, 48);
    }
}

TEST_F(Switch, SocketCreationFindsRows) {
    EXPECT_EQ(pffindproto(PF_INET6, IPPROTO_ICMPV6, SOCK_RAW), &inet6sw[INET6SW_ICMP6]);
    // No row pairs UDP with a raw socket, so the search falls back to the wildcard raw row. ICMPv6
    // above has a raw row of its own, which wins over that fallback.
    EXPECT_EQ(pffindproto(PF_INET6, IPPROTO_UDP, SOCK_RAW), &inet6sw[INET6SW_RAWWILD]);
    EXPECT_EQ(pffindproto(PF_INET6, IPPROTO_UDP, SOCK_DGRAM), &inet6sw[INET6SW_UDP]);
    EXPECT_EQ(pffindproto(PF_INET6, IPPROTO_TCP, SOCK_STREAM), &inet6sw[INET6SW_TCP]);
    EXPECT_EQ(pffindtype(PF_INET6, SOCK_RAW), &inet6sw[INET6SW_RAW]) << "row 0 has no socket type";
}

TEST_F(Switch, AddressesCompareOnFamilyAndAddressOnly) {
    struct sockaddr_in6 a = {sizeof(a), AF_INET6, htons(53), htonl(7), addr("2001:db8::5"), 0};
    struct sockaddr_in6 b = a;
    // Port, flow label and scope all differ now, while family and address stay the same, so the
    // comparison must still give zero.
    b.sin6_port = htons(54), b.sin6_flowinfo = 0, b.sin6_scope_id = 3;
    EXPECT_EQ(sockaddr_cmp(reinterpret_cast<struct sockaddr*>(&a), reinterpret_cast<struct sockaddr*>(&b)), 0);
    // The last address byte goes from 5 to 6, which makes a the smaller one.
    b.sin6_addr.s6_addr[15] = 6;
    EXPECT_LT(sockaddr_cmp(reinterpret_cast<struct sockaddr*>(&a), reinterpret_cast<struct sockaddr*>(&b)), 0);
}

TEST_F(Switch, ExternalizedAddressesCarryTheirZoneAsScopeId) {
    // The 2 in fe80:2::7 is the zone, held in the second 16-bit word of the address. The scope
    // field starts at zero, so the 2 read later can only come from there.
    struct sockaddr_in6 in = {sizeof(in), AF_INET6, htons(9), 0, addr("fe80:2::7"), 0};
    struct sockaddr_in6 out = {};
    ASSERT_EQ(sockaddr_in6_externalize(reinterpret_cast<struct sockaddr*>(&out), sizeof(out),
                                       reinterpret_cast<struct sockaddr*>(&in)),
              0);
    EXPECT_EQ(out.sin6_scope_id, 2u);
    EXPECT_TRUE(IN6_ARE_ADDR_EQUAL(&out.sin6_addr, &kLinkLocal) || out.sin6_addr.s6_addr16[1] == 0);
    EXPECT_EQ(out.sin6_port, htons(9));
    // With one byte too few the call must fail rather than write a shortened address.
    EXPECT_NE(sockaddr_in6_externalize(reinterpret_cast<struct sockaddr*>(&out), sizeof(out) - 1,
                                       reinterpret_cast<struct sockaddr*>(&in)),
              0)
        << "no room";
}

}  // namespace
