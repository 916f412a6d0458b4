// The IP-level socket options on a pcb of the tests' own: the switches,
// TTLs, port range, the options buffer, and the multicast options with
// their memberships on the recorded test interfaces.

#include "netinet/tests/in_host_setup.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "netinet/in_pcb.h"
#include "netinet/ip.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"

namespace {

using namespace in_test;

// Puts IP-level option requests through ip_ctloutput on a zeroed socket and inpcb that are wired
// to each other by hand. The set helpers build one sockopt per request and return the error, the
// get helpers return the bytes written back, and the tests compare both with the pcb's own fields.
// Every test starts on a fresh pcb. TearDown frees what the options left hanging on it before it
// compares the mbuf count with the one SetUp took last.
struct IpSockopt : InAddr {
    void SetUp() override {
        InAddr::SetUp();
        so = static_cast<struct socket*>(calloc(1, sizeof(struct socket)));
        // Tests lean on the zeroes calloc leaves: no flags, min_ttl 0, and both options and
        // moptions null. The fields set below are the ones that must start otherwise; IP_ERRORMTU,
        // for one, is expected to read -1.
        inp = static_cast<struct inpcb*>(calloc(1, sizeof(struct inpcb)));
        inp->head.family = AF_INET;
        inp->head.port_algo = PORTALGO_DEFAULT;
        inp->head.socket = so;
        inp->error_mtu = -1;
        inp->ip_template.ip_ttl = 64;
        so->so_pcb = inp;
        mb0 = pool_cache_outstanding(mb_cache);
    }
    void TearDown() override {
        // Options and moptions are reachable only through the pcb, so they go before it is freed
        // and before the mbuf count is compared. Many tests end with moptions null, so this call
        // has to accept null.
        ip_freemoptions(inp->moptions);
        if (inp->options != nullptr) (void)m_free(inp->options);
        free(inp);
        free(so);
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0) << "mbufs not returned";
        InAddr::TearDown();
    }
    int set(int name, const void* v, size_t len, int level = IPPROTO_IP) {
        struct sockopt sopt;
        sockopt_init(&sopt, level, name, len);
        // Empty values are passed as a null pointer, which memcpy must not be given even for a
        // length of 0.
        if (len != 0) memcpy(sopt.sopt_data, v, len);
        const int error = ip_ctloutput(PRCO_SETOPT, so, &sopt);
        sockopt_destroy(&sopt);
        return error;
    }
    int set_int(int name, int v) { return set(name, &v, sizeof(v)); }
    int set_byte(int name, uint8_t v) { return set(name, &v, 1); }
    int set_addr4(int name, const char* a) {
        struct in_addr x = inaddr(a);
        return set(name, &x, sizeof(x));
    }
    int member(int name, const char* group, const char* ifaddr) {
        // The group comes first and the interface address second, eight bytes in all.
        struct ip_mreq m = {inaddr(group), inaddr(ifaddr)};
        return set(name, &m, sizeof(m));
    }
    // The value as got, or the error as a one-entry marker.
    std::vector<uint8_t> get(int name, int* errorp = nullptr, int level = IPPROTO_IP) {
        struct sockopt sopt;
        // Size 0 leaves it to the handler to size the reply, and sopt_size then tells how long it
        // is. A preset size that does not fit is refused, as WrongSizesAreRefused checks with 2
        // bytes.
        sockopt_init(&sopt, level, name, 0);
        const int error = ip_ctloutput(PRCO_GETOPT, so, &sopt);
        if (errorp != nullptr) *errorp = error;
        // On an error the range is empty and so is the vector. An unset IP_OPTIONS also reads as
        // empty without an error, so only errorp tells the two apart. The bytes are copied out
        // before sockopt_destroy.
        std::vector<uint8_t> v(static_cast<uint8_t*>(sopt.sopt_data),
                               static_cast<uint8_t*>(sopt.sopt_data) + (error == 0 ? sopt.sopt_size : 0));
        sockopt_destroy(&sopt);
        return v;
    }
    int get_int(int name) {
        int error;
        std::vector<uint8_t> v = get(name, &error);
        EXPECT_EQ(error, 0) << name;
        EXPECT_EQ(v.size(), sizeof(int)) << name;
        int x = 0;
        // A reply of the wrong size fails the check above and yields 0 instead of reading past the
        // vector's end.
        if (v.size() == sizeof(int)) memcpy(&x, v.data(), sizeof(x));
        return x;
    }
    std::string get_addr4(int name) {
        // The error is not asked for: a failed get shows up as a size of 0 in the next check.
        std::vector<uint8_t> v = get(name);
        EXPECT_EQ(v.size(), 4u);
        struct in_addr a = {};
        if (v.size() == 4) memcpy(&a, v.data(), 4);
        return str(a);
    }

    struct socket* so = nullptr;
    struct inpcb* inp = nullptr;
    unsigned mb0 = 0;
};

TEST_F(IpSockopt, ReceiveSwitchesSetAndClearTheirFlags) {
    const std::pair<int, uint32_t> cases[] = {
        {IP_RECVOPTS, PCBF_RECV_OPTS},         {IP_RECVRETOPTS, PCBF_RECV_RETOPTS},
        {IP_RECVDSTADDR, PCBF_RECV_DSTADDR},   {IP_RECVIF, PCBF_RECV_IF},
        {IP_RECVTTL, PCBF_RECV_TTL},           {IP_PKTINFO, PCBF_RECV_PKTINFO_DST},
        {IP_RECVPKTINFO, PCBF_RECV_PKTINFO_SRC},
    };
    for (const auto& [name, flag] : cases) {
        SCOPED_TRACE(name);
        // An unrelated flag is set beforehand, so a switch that overwrote the whole word instead
        // of its own bit would fail the comparisons below.
        inp->flags = PCBF_HDR_INCLUDED;
        // Any nonzero value turns the switch on. What is stored is one bit, so 7 reads back as 1.
        ASSERT_EQ(set_int(name, 7), 0);
        EXPECT_EQ(inp->flags, PCBF_HDR_INCLUDED | flag);
        EXPECT_EQ(get_int(name), 1);
        EXPECT_EQ(set_byte(name, 0), EINVAL) << "an int or nothing";
        EXPECT_EQ(inp->flags, PCBF_HDR_INCLUDED | flag) << "a failed set leaves the flags";
        ASSERT_EQ(set_int(name, 0), 0);
        EXPECT_EQ(inp->flags, PCBF_HDR_INCLUDED);
        EXPECT_EQ(get_int(name), 0);
    }
}

TEST_F(IpSockopt, TypeOfServiceTtlAndMinimumTtl) {
    ASSERT_EQ(set_int(IP_TOS, 0x10), 0);
    EXPECT_EQ(inp->ip_template.ip_tos, 0x10);
    EXPECT_EQ(get_int(IP_TOS), 0x10);
    ASSERT_EQ(set_int(IP_TTL, 200), 0);
    EXPECT_EQ(get_int(IP_TTL), 200);
    EXPECT_EQ(set(IP_TTL, "\x05\x00", 2), EINVAL);
    EXPECT_EQ(get_int(IP_TTL), 200);

    // These lie just outside the accepted range of 1 to 255. Zero is what a new pcb holds, yet the
    // option cannot set it.
    for (int bad : {0, 256, -1}) EXPECT_EQ(set_int(IP_MINTTL, bad), EINVAL) << bad;
    EXPECT_EQ(inp->min_ttl, 0);
    for (int ok : {1, 255}) {
        ASSERT_EQ(set_int(IP_MINTTL, ok), 0);
        EXPECT_EQ(get_int(IP_MINTTL), ok);
    }
}

TEST_F(IpSockopt, PortRangeAndGetOnlyNames) {
    ASSERT_EQ(set_int(IP_PORTRANGE, IP_PORTRANGE_LOW), 0);
    EXPECT_NE(inp->flags & PCBF_LOW_PORT, 0u);
    EXPECT_EQ(get_int(IP_PORTRANGE), IP_PORTRANGE_LOW);
    EXPECT_EQ(set_int(IP_PORTRANGE, 3), EINVAL);
    EXPECT_NE(inp->flags & PCBF_LOW_PORT, 0u);
    // The pcb keeps one flag, low ports or not, so HIGH merely clears it and reads back as
    // DEFAULT.
    ASSERT_EQ(set_int(IP_PORTRANGE, IP_PORTRANGE_HIGH), 0);
    EXPECT_EQ(inp->flags & PCBF_LOW_PORT, 0u);
    EXPECT_EQ(get_int(IP_PORTRANGE), IP_PORTRANGE_DEFAULT);
    ASSERT_EQ(set_int(IP_PORTRANGE, IP_PORTRANGE_DEFAULT), 0);

    inp->head.port_algo = 3;
    EXPECT_EQ(get_int(IP_PORTALGO), 3);
    EXPECT_EQ(get_int(IP_ERRORMTU), -1);
    // These two names can be read but not set, and a set gets the same error as an unknown name,
    // not EINVAL.
    EXPECT_EQ(set_int(IP_ERRORMTU, 1500), ENOPROTOOPT);
    EXPECT_EQ(set_int(IP_RETOPTS, 1), ENOPROTOOPT);

    int error;
    // Numbers refused in both directions. A name that the handler learns to accept under one of
    // them has to leave this list.
    for (int name : {0, 2, 14, 17, 22, 27, 99}) {
        EXPECT_EQ(set_int(name, 1), ENOPROTOOPT) << name;
        (void)get(name, &error);
        EXPECT_EQ(error, ENOPROTOOPT) << name;
    }
    // The same name passes at IPPROTO_IP and fails at level 6. The empty value there would give
    // EINVAL at the IP level, so ENOPROTOOPT shows that the level is judged before the size.
    EXPECT_EQ(set_int(IP_TTL, 1) == 0 && set(IP_TTL, nullptr, 0, 6) == ENOPROTOOPT, true) << "other levels";
    EXPECT_EQ(set(SO_NO_HEADER, nullptr, 0, SOL_SOCKET), 0);
    EXPECT_EQ(set(SO_DONTROUTE, nullptr, 0, SOL_SOCKET), ENOPROTOOPT);
    struct sockopt sopt;
    sockopt_init(&sopt, IPPROTO_IP, IP_TTL, 0);
    // 7 is neither PRCO_SETOPT nor PRCO_GETOPT; such a request succeeds without touching the
    // sockopt's value.
    EXPECT_EQ(ip_ctloutput(7, so, &sopt), 0) << "other operations do nothing";
    sockopt_destroy(&sopt);
}

// Every option refuses values of the wrong size, both ways, and a
// refused set changes nothing.
TEST_F(IpSockopt, WrongSizesAreRefused) {
    // The address brings its interface into the all-hosts group, which is the single entry counted
    // at the end. It also gives a wrongly accepted join something to act on.
    test_if* e = attach("len", 0);
    ASSERT_EQ(alias(e, "192.0.2.1", "255.255.255.0"), 0);
    const int ints[] = {IP_TOS,    IP_TTL,      IP_RECVOPTS, IP_RECVRETOPTS, IP_RECVDSTADDR, IP_PORTALGO,
                        IP_PORTRANGE, IP_RECVIF, IP_RECVTTL,  IP_MINTTL,      IP_PKTINFO,     IP_RECVPKTINFO};
    // All bytes are nonzero, so a value accepted by mistake would turn a switch on or alter the
    // header template or min_ttl, and the comparisons after the loop would see it.
    const uint8_t junk[12] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const uint32_t flags = inp->flags;
    const struct ip before = inp->ip_template;
    for (int name : ints) {
        for (size_t len : {0u, 1u, 2u, 8u}) EXPECT_EQ(set(name, junk, len), EINVAL) << name << " size " << len;
        struct sockopt sopt;
        sockopt_init(&sopt, IPPROTO_IP, name, 2);
        EXPECT_EQ(ip_ctloutput(PRCO_GETOPT, so, &sopt), EINVAL) << name << " into 2 bytes";
        sockopt_destroy(&sopt);
    }
    EXPECT_EQ(inp->flags, flags);
    EXPECT_EQ(memcmp(&inp->ip_template, &before, sizeof(before)), 0);
    EXPECT_EQ(inp->min_ttl, 0);

    // Each list leaves out the sizes that are valid: 4 for the interface, 1 and 4 for TTL and
    // loop, 8 for a membership request.
    const std::pair<int, std::vector<size_t>> moptions[] = {
        {IP_MULTICAST_IF, {0, 1, 2, 8}},
        {IP_MULTICAST_TTL, {0, 2, 3, 8}},
        {IP_MULTICAST_LOOP, {0, 2, 3, 8}},
        {IP_ADD_MEMBERSHIP, {0, 4, 9, 12}},
        {IP_DROP_MEMBERSHIP, {0, 4, 9, 12}},
    };
    for (const auto& [name, lens] : moptions)
        for (size_t len : lens) EXPECT_EQ(set(name, junk, len), EINVAL) << name << " size " << len;
    EXPECT_EQ(inp->moptions, nullptr);
    EXPECT_EQ(in_multientries, 1) << "only the address's all-hosts group";
}

// ---- The options buffer.

TEST_F(IpSockopt, OptionsBufferTakesTheSourceRoutesFirstHop) {
    // NOP, then a loose source route through 198.51.100.1 and .2.
    const uint8_t lsrr[12] = {IPOPT_NOP, IPOPT_LSRR, 11, 4, 198, 51, 100, 1, 198, 51, 100, 2};
    ASSERT_EQ(set(IP_OPTIONS, lsrr, sizeof(lsrr)), 0);
    ASSERT_NE(inp->options, nullptr);
    const std::vector<uint8_t> want = {198, 51, 100, 1, IPOPT_NOP, IPOPT_LSRR, 7, 4, 198, 51, 100, 2};
    EXPECT_EQ(get(IP_OPTIONS), want);
    EXPECT_EQ(get(IP_RETOPTS), want);

    // Other options are stored as given, behind a zero first hop.
    const uint8_t ts[8] = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_EOL, 0, 0, 0, 0};
    ASSERT_EQ(set(IP_OPTIONS, ts, sizeof(ts)), 0);
    EXPECT_EQ(get(IP_OPTIONS), (std::vector<uint8_t>{0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0}));

    // The longest list: a 43-byte source route shrinks to 39.
    uint8_t longest[44] = {IPOPT_SSRR, 43, 4};
    for (int i = 3; i < 43; i++) longest[i] = static_cast<uint8_t>(i);
    longest[43] = IPOPT_EOL;
    // The size limit applies once the first hop is taken out: 44 bytes less 4 leaves 40 of
    // options, the most an IP header holds (60 - 20), and the hop in front makes 44 again. The 44
    // NOPs in the next test have no hop to give up and are refused.
    ASSERT_EQ(set(IP_OPTIONS, longest, sizeof(longest)), 0);
    EXPECT_EQ(get(IP_OPTIONS).size(), 44u);

    ASSERT_EQ(set(IP_OPTIONS, nullptr, 0), 0);
    EXPECT_EQ(inp->options, nullptr) << "an empty value removes the buffer";
    EXPECT_TRUE(get(IP_OPTIONS).empty());
}

TEST_F(IpSockopt, BadOptionListsAreRefused) {
    uint8_t nops[48];
    memset(nops, IPOPT_NOP, sizeof(nops));
    struct Case {
        std::vector<uint8_t> list;
        const char* why;
    };
    // Each list is meant to break one rule. In the one with two source routes both are well
    // formed, 7 bytes and a NOP each, so only the repetition can be the reason for refusal.
    const Case cases[] = {
        {{IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP}, "6 bytes"},
        {{IPOPT_NOP, IPOPT_NOP, IPOPT_NOP}, "not a multiple of 4"},
        {{IPOPT_LSRR, 3, 4, 0}, "source route without an address"},
        {{IPOPT_SSRR, 6, 4, 1, 2, 3, 0, 0}, "source route one byte short"},
        {{IPOPT_LSRR, 9, 4, 1, 2, 3, 4, 0}, "length beyond the list"},
        {{7, 1, 0, 0}, "length below 2"},
        {{IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, 68}, "no room for the length byte"},
        {{IPOPT_LSRR, 7, 4, 1, 2, 3, 4, IPOPT_NOP, IPOPT_SSRR, 7, 4, 1, 2, 3, 4, IPOPT_NOP}, "two source routes"},
        {std::vector<uint8_t>(nops, nops + 44), "44 bytes stored"},
        {std::vector<uint8_t>(nops, nops + 48), "48 bytes"},
    };
    const uint8_t good[4] = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP};
    for (const Case& c : cases) {
        // A good buffer is put back before each case, so the null check at the end of the loop
        // proves a removal. Unlike the flag switches, a refused IP_OPTIONS does not keep the
        // earlier setting.
        ASSERT_EQ(set(IP_OPTIONS, good, sizeof(good)), 0);
        // At exactly its size, so that reading past it would be caught.
        auto* v = static_cast<uint8_t*>(malloc(c.list.size()));
        memcpy(v, c.list.data(), c.list.size());
        EXPECT_EQ(set(IP_OPTIONS, v, c.list.size()), EINVAL) << c.why;
        free(v);
        EXPECT_EQ(inp->options, nullptr) << c.why << ": the old buffer is gone too";
    }
}

// ---- Multicast options.

TEST_F(IpSockopt, MulticastTtlAndLoop) {
    // With no record on the pcb the defaults are reported, one byte each. The reply stays one byte
    // even after the value was set as an int.
    EXPECT_EQ(get(IP_MULTICAST_TTL), std::vector<uint8_t>{1});
    EXPECT_EQ(get(IP_MULTICAST_LOOP), std::vector<uint8_t>{1});
    EXPECT_EQ(set(IP_MULTICAST_TTL, "\x05\x00", 2), EINVAL);
    EXPECT_EQ(set_int(IP_MULTICAST_TTL, 256), EINVAL);
    EXPECT_EQ(inp->moptions, nullptr) << "a failed set leaves no record behind";
    ASSERT_EQ(set_int(IP_MULTICAST_TTL, 255), 0);
    EXPECT_EQ(get(IP_MULTICAST_TTL), std::vector<uint8_t>{255});
    ASSERT_EQ(set_byte(IP_MULTICAST_TTL, 5), 0);
    EXPECT_EQ(get(IP_MULTICAST_TTL), std::vector<uint8_t>{5});
    EXPECT_EQ(set_byte(IP_MULTICAST_LOOP, 2), EINVAL);
    ASSERT_EQ(set_int(IP_MULTICAST_LOOP, 0), 0);
    EXPECT_EQ(get(IP_MULTICAST_LOOP), std::vector<uint8_t>{0});
    ASSERT_NE(inp->moptions, nullptr);
    // Loop is still 0 after this line, so the record is needed until the next one puts that back
    // to 1 as well.
    ASSERT_EQ(set_byte(IP_MULTICAST_TTL, 1), 0);
    ASSERT_EQ(set_byte(IP_MULTICAST_LOOP, 1), 0);
    EXPECT_EQ(inp->moptions, nullptr) << "back at the defaults, the record is freed";

    uint8_t v;
    // Called directly because set always hands over a sockopt and cannot produce the null case.
    EXPECT_EQ(ip_getoptval(nullptr, &v, 1), EINVAL);
}

TEST_F(IpSockopt, MulticastInterfaceByAddressOrIndex) {
    test_if* e = attach("mif", 0);
    test_if* b = attach("mif", 1, IFF_UP | IFF_BROADCAST);  // no multicast
    ASSERT_EQ(alias(e, "192.0.2.1", "255.255.255.0"), 0);
    ASSERT_EQ(alias(b, "198.51.100.1", "255.255.255.0"), 0);

    ASSERT_EQ(set_addr4(IP_MULTICAST_IF, "0.0.0.0"), 0);
    EXPECT_EQ(inp->moptions, nullptr) << "no other multicast state: no record";
    EXPECT_EQ(get_addr4(IP_MULTICAST_IF), "0.0.0.0");

    ASSERT_EQ(set_addr4(IP_MULTICAST_IF, "192.0.2.1"), 0);
    ASSERT_NE(inp->moptions, nullptr);
    EXPECT_EQ(inp->moptions->multicast_ifp, &e->ifp);
    EXPECT_EQ(get_addr4(IP_MULTICAST_IF), "192.0.2.1");

    // An address of the form 0.0.0.N names the interface with index N. The pcb has to remember
    // which form was used, since the get returns the index here and the interface's address above.
    const std::string index = "0.0.0." + std::to_string(e->ifp.if_index);
    ASSERT_EQ(set_addr4(IP_MULTICAST_IF, index.c_str()), 0);
    EXPECT_EQ(inp->moptions->multicast_ifp, &e->ifp);
    EXPECT_EQ(get_addr4(IP_MULTICAST_IF), index) << "the index form comes back as given";
    int idx;
    struct in_addr a = inaddr(index.c_str());
    EXPECT_EQ(ip_multicast_if(&a, &idx), &e->ifp);
    EXPECT_EQ(idx, e->ifp.if_index);

    // The five refusals that follow run while a valid choice is in place, so the check after them
    // can tell a kept choice from a cleared one.
    EXPECT_EQ(set_addr4(IP_MULTICAST_IF, "203.0.113.1"), EADDRNOTAVAIL) << "not ours";
    EXPECT_EQ(set_addr4(IP_MULTICAST_IF, "198.51.100.1"), EADDRNOTAVAIL) << "not multicast";
    const std::string bindex = "0.0.0." + std::to_string(b->ifp.if_index);
    EXPECT_EQ(set_addr4(IP_MULTICAST_IF, bindex.c_str()), EADDRNOTAVAIL);
    EXPECT_EQ(set_addr4(IP_MULTICAST_IF, "0.0.0.250"), EADDRNOTAVAIL) << "no such index";
    EXPECT_EQ(set_byte(IP_MULTICAST_IF, 0), EINVAL);
    EXPECT_EQ(inp->moptions->multicast_ifp, &e->ifp) << "refusals leave the choice";

    ASSERT_EQ(set_addr4(IP_MULTICAST_IF, "0.0.0.0"), 0);
    EXPECT_EQ(inp->moptions, nullptr);
    EXPECT_EQ(get_addr4(IP_MULTICAST_IF), "0.0.0.0");
}

TEST_F(IpSockopt, JoinAndLeaveGroups) {
    test_if* e = attach("mem", 0);
    test_if* f = attach("mem", 1);
    ASSERT_EQ(alias(e, "192.0.2.1", "255.255.255.0"), 0);
    ASSERT_EQ(alias(f, "198.51.100.1", "255.255.255.0"), 0);
    // The groups map is keyed by the address in host byte order: 233 is 0xe9, 252 is 0xfc. So g +
    // 1 below is 233.252.0.6.
    const uint32_t g = 0xe9fc0005u;  // 233.252.0.5

    ASSERT_EQ(member(IP_ADD_MEMBERSHIP, "233.252.0.5", "192.0.2.1"), 0);
    EXPECT_EQ(e->groups[g], 1);
    // A membership is the pair of group and interface, so only the same pair is a duplicate; the
    // next join differs in its interface alone.
    EXPECT_EQ(member(IP_ADD_MEMBERSHIP, "233.252.0.5", "192.0.2.1"), EADDRINUSE);
    ASSERT_EQ(member(IP_ADD_MEMBERSHIP, "233.252.0.5", "198.51.100.1"), 0) << "the same group elsewhere";
    EXPECT_EQ(inp->moptions->num_memberships, 2);
    EXPECT_EQ(member(IP_ADD_MEMBERSHIP, "192.0.2.77", "192.0.2.1"), EINVAL);
    EXPECT_EQ(member(IP_ADD_MEMBERSHIP, "233.252.0.6", "203.0.113.1"), EADDRNOTAVAIL);
    EXPECT_EQ(member(IP_ADD_MEMBERSHIP, "233.252.0.6", "0.0.0.0"), EADDRNOTAVAIL) << "no route to the group";
    EXPECT_EQ(set(IP_ADD_MEMBERSHIP, "\xe9\xfc\x00\x06", 4), EINVAL);
    int error;
    (void)get(IP_ADD_MEMBERSHIP, &error);
    EXPECT_EQ(error, EOPNOTSUPP);

    // Interface 0.0.0.0: the route to the group decides.
    struct sockaddr_in dst = sin_of("224.0.0.0"), gw = sin_of("198.51.100.1"), mask = sin_of("240.0.0.0");
    // The gateway is the second interface's own address, so the route leads there and the join
    // must land on f, not e.
    ASSERT_EQ(rtrequest(RTM_ADD, sintosa(&dst), sintosa(&gw), sintosa(&mask), 0, nullptr), 0);
    ASSERT_EQ(member(IP_ADD_MEMBERSHIP, "233.252.0.6", "0.0.0.0"), 0);
    EXPECT_EQ(f->groups[g + 1], 1);
    ASSERT_EQ(rtrequest(RTM_DELETE, sintosa(&dst), sintosa(&gw), sintosa(&mask), 0, nullptr), 0);

    EXPECT_EQ(member(IP_DROP_MEMBERSHIP, "233.252.0.9", "0.0.0.0"), EADDRNOTAVAIL);
    EXPECT_EQ(member(IP_DROP_MEMBERSHIP, "233.252.0.5", "203.0.113.1"), EADDRNOTAVAIL);
    EXPECT_EQ(member(IP_DROP_MEMBERSHIP, "192.0.2.5", "0.0.0.0"), EINVAL);
    ASSERT_EQ(member(IP_DROP_MEMBERSHIP, "233.252.0.5", "198.51.100.1"), 0);
    // Absence is tested with count, because indexing a std::map with a missing key would insert a
    // zero entry.
    EXPECT_EQ(f->groups.count(g), 0u);
    EXPECT_EQ(e->groups[g], 1);
    ASSERT_EQ(member(IP_DROP_MEMBERSHIP, "233.252.0.5", "0.0.0.0"), 0) << "any interface";
    EXPECT_EQ(e->groups.count(g), 0u);
    ASSERT_EQ(member(IP_DROP_MEMBERSHIP, "233.252.0.6", "0.0.0.0"), 0);
    EXPECT_EQ(inp->moptions, nullptr) << "nothing left: the record is freed";
}

TEST_F(IpSockopt, TwentyMembershipsAtMost) {
    test_if* e = attach("lim", 0);
    ASSERT_EQ(alias(e, "192.0.2.1", "255.255.255.0"), 0);
    const int base = in_multientries;
    for (int i = 0; i < IP_MAX_MEMBERSHIPS; i++) {
        // Groups .10 to .29 fill slots 0 to 19 in order, which the slot checks below depend on;
        // .99 lies outside them.
        const std::string g = "233.252.0." + std::to_string(10 + i);
        ASSERT_EQ(member(IP_ADD_MEMBERSHIP, g.c_str(), "192.0.2.1"), 0) << g;
    }
    EXPECT_EQ(member(IP_ADD_MEMBERSHIP, "233.252.0.99", "192.0.2.1"), ETOOMANYREFS);
    EXPECT_EQ(in_multientries, base + IP_MAX_MEMBERSHIPS);
    // A leave in the middle moves the later ones down.
    ASSERT_EQ(member(IP_DROP_MEMBERSHIP, "233.252.0.15", "192.0.2.1"), 0);
    ASSERT_EQ(member(IP_ADD_MEMBERSHIP, "233.252.0.99", "192.0.2.1"), 0);
    // Slot 5 held .15. Once it is left, .16 (0x10) moves down into slot 5, the rest follow, and
    // .99 (0x63) takes the freed last slot, 19.
    EXPECT_EQ(ntohl(inp->moptions->membership[19]->addr.s_addr), 0xe9fc0063u);
    EXPECT_EQ(ntohl(inp->moptions->membership[5]->addr.s_addr), 0xe9fc0010u);

    ip_freemoptions(inp->moptions);
    // TearDown frees whatever moptions points to, so without this the record would be freed twice.
    inp->moptions = nullptr;
    EXPECT_EQ(in_multientries, base);
    EXPECT_EQ(e->groups, (std::map<uint32_t, int>{{INADDR_ALLHOSTS_GROUP, 1}}));
}

}  // namespace
