// IPv6-level socket options on a pcb of the test's own: sticky options
// and their checks, control messages for one packet, the older numbering,
// hop limits, multicast memberships, the checksum offset of raw sockets
// and the options that need privilege.

#include <string.h>

#include <gtest/gtest.h>

#include "netinet6/tests/ip6out_setup.h"
#include "kern/tests/kauth_test_support.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/ip6_var.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"

using namespace ip6out_test;

namespace {

constexpr uint16_t kIndex = 5;

class Ip6Opts : public Ip6Test {
protected:
    void SetUp() override {
        Ip6Test::SetUp();
        rec().clear();
        idx_.install();
        idx_.add(&if_.ifn, kIndex);
        use_protocol(17);
    }
    void TearDown() override {
        ip6_freepcbopts(pcb_.output_options);
        ip6_freemoptions(pcb_.moptions);
        idx_.restore();
        EXPECT_TRUE(rec().joined.empty()) << "memberships left behind";
        Ip6Test::TearDown();
    }
    void use_protocol(short proto) {
        proto_.pr_protocol = proto;
        so_.so_proto = &proto_;
        so_.so_pcb = &pcb_;
        pcb_.head.family = AF_INET6;
        pcb_.hop_limit = -1;
    }
    int set(int name, const void* v, size_t len, int level = 41) {
        struct sockopt sopt;
        sockopt_init(&sopt, level, name, len);
        if (len > 0) memcpy(sopt.sopt_data, v, len);
        const int e = ip6_ctloutput(PRCO_SETOPT, &so_, &sopt);
        sockopt_destroy(&sopt);
        return e;
    }
    int set_int(int name, int v) { return set(name, &v, sizeof v); }
    // The value read back, or the error.
    int get(int name, Bytes* out) {
        struct sockopt sopt;
        sockopt_init(&sopt, 41, name, 0);
        const int e = ip6_ctloutput(PRCO_GETOPT, &so_, &sopt);
        if (e == 0 && out != nullptr) {
            const auto* p = static_cast<const uint8_t*>(sopt.sopt_data);
            out->assign(p, p + sopt.sopt_size);
        }
        sockopt_destroy(&sopt);
        return e;
    }
    int get_int(int name) {
        Bytes b;
        EXPECT_EQ(get(name, &b), 0) << name;
        int v = -99;
        if (b.size() == sizeof v) memcpy(&v, b.data(), sizeof v);
        return v;
    }
    int join(int name, const char* group, uint32_t index) {
        struct ipv6_mreq r;
        r.ipv6mr_multiaddr = a6(group);
        r.ipv6mr_interface = index;
        return set(name, &r, sizeof r);
    }

    inet_test::FakeIf if_;
    IndexTable idx_;
    struct protosw proto_ {};
    struct socket so_ {};
    struct in6pcb pcb_ {};
};

struct in6_pktinfo pktinfo(const char* addr, uint32_t index) {
    struct in6_pktinfo pi;
    pi.ipi6_addr = a6(addr);
    pi.ipi6_ifindex = index;
    return pi;
}

TEST_F(Ip6Opts, PacketInfoOfZerosRemovesOrStores) {
    const struct in6_pktinfo zero = pktinfo("::", 0);
    // Without packet info the zero record is stored.
    ASSERT_EQ(set(IPV6_PKTINFO, &zero, sizeof zero), 0);
    ASSERT_NE(pcb_.output_options, nullptr);
    EXPECT_NE(pcb_.output_options->ip6po_pktinfo, nullptr);
    // With packet info it removes it.
    const struct in6_pktinfo some = pktinfo("2001:db8::1", kIndex);
    ASSERT_EQ(set(IPV6_PKTINFO, &some, sizeof some), 0);
    Bytes b;
    ASSERT_EQ(get(IPV6_PKTINFO, &b), 0);
    EXPECT_EQ(b, Bytes(reinterpret_cast<const uint8_t*>(&some), reinterpret_cast<const uint8_t*>(&some) + 20));
    ASSERT_EQ(set(IPV6_PKTINFO, &zero, sizeof zero), 0);
    EXPECT_EQ(pcb_.output_options->ip6po_pktinfo, nullptr);
    ASSERT_EQ(get(IPV6_PKTINFO, &b), 0);
    EXPECT_EQ(b, Bytes(20, 0));

    const struct in6_pktinfo nowhere = pktinfo("2001:db8::1", 7);
    EXPECT_EQ(set(IPV6_PKTINFO, &nowhere, sizeof nowhere), ENXIO);
    EXPECT_EQ(set(IPV6_PKTINFO, &some, 16), EINVAL);
    // TCP keeps no sticky source.
    use_protocol(6);
    EXPECT_EQ(set(IPV6_PKTINFO, &some, sizeof some), EINVAL);
}

Bytes rthdr(uint8_t lenbyte, uint8_t type, uint8_t segleft, size_t size) {
    Bytes b(size, 0);
    if (size > 1) b[1] = lenbyte;
    if (size > 2) b[2] = type;
    if (size > 3) b[3] = segleft;
    return b;
}

TEST_F(Ip6Opts, RoutingHeaderLengthsAndSegments) {
    struct Case {
        const char* what;
        Bytes value;
        int err;
    };
    const Case cases[] = {
        {"two addresses", rthdr(4, 0, 2, 40), 0},
        {"segments left 1 with two addresses", rthdr(4, 0, 1, 40), EINVAL},
        {"odd length byte", rthdr(3, 0, 1, 32), EINVAL},
        {"no address", rthdr(0, 0, 0, 8), EINVAL},
        {"type 2", rthdr(2, 2, 1, 24), EINVAL},
        {"length byte and size disagree", rthdr(2, 0, 1, 40), EINVAL},
        {"shorter than its header", rthdr(0, 0, 0, 3), EINVAL},
        {"one address", rthdr(2, 0, 1, 24), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes before;
        (void)get(IPV6_RTHDR, &before);
        ASSERT_EQ(set(IPV6_RTHDR, c.value.data(), c.value.size()), c.err);
        Bytes after;
        ASSERT_EQ(get(IPV6_RTHDR, &after), 0);
        EXPECT_EQ(after, c.err == 0 ? c.value : before) << "a refused header leaves the old one";
    }
    ASSERT_EQ(set(IPV6_RTHDR, nullptr, 0), 0);
    Bytes after;
    ASSERT_EQ(get(IPV6_RTHDR, &after), 0);
    EXPECT_TRUE(after.empty());
}

TEST_F(Ip6Opts, V6OnlyOnlyBeforeBind) {
    EXPECT_EQ(set_int(IPV6_V6ONLY, 1), 0);
    EXPECT_EQ(get_int(IPV6_V6ONLY), 1);
    pcb_.local_port = htons(5353);
    EXPECT_EQ(set_int(IPV6_V6ONLY, 0), EINVAL);
    pcb_.local_port = 0;
    in6pcb_laddr(&pcb_) = a6("2001:db8::1");
    EXPECT_EQ(set_int(IPV6_V6ONLY, 0), EINVAL);
    EXPECT_NE(pcb_.flags & IN6PCBF_V6ONLY, 0u);
}

TEST_F(Ip6Opts, OlderNumberingSwitchesTheSocketOver) {
    EXPECT_EQ(set_int(IPV6_RECVPKTINFO, 1), 0);
    // Whatever the value, option 20 turns the older mode on.
    ASSERT_EQ(set_int(IPV6_2292HOPLIMIT, 0), 0);
    EXPECT_NE(pcb_.flags & IN6PCBF_RFC2292, 0u);
    EXPECT_EQ(get_int(IPV6_2292HOPLIMIT), 0);
    const struct in6_pktinfo pi = pktinfo("::", 0);
    const Bytes rh = rthdr(2, 0, 1, 24);
    EXPECT_EQ(set_int(IPV6_RECVPKTINFO, 1), EINVAL);
    EXPECT_EQ(set_int(IPV6_RECVTCLASS, 1), EINVAL);
    EXPECT_EQ(set(IPV6_PKTINFO, &pi, sizeof pi), EINVAL);
    EXPECT_EQ(set(IPV6_RTHDR, rh.data(), rh.size()), EINVAL);
    EXPECT_EQ(set_int(IPV6_HOPLIMIT, 1), EINVAL);
    EXPECT_EQ(set_int(IPV6_TCLASS, 1), 0) << "not among the newer receive options";
    EXPECT_EQ(get_int(IPV6_RECVPKTINFO), 1) << "reads still answer";
}

TEST_F(Ip6Opts, HopLimitsFromMinusOneTo255) {
    struct Case {
        int name, value, err, reads;
    };
    const Case cases[] = {
        {IPV6_UNICAST_HOPS, -1, 0, -1},      {IPV6_UNICAST_HOPS, 255, 0, 255},
        {IPV6_UNICAST_HOPS, 256, EINVAL, 255}, {IPV6_UNICAST_HOPS, -2, EINVAL, 255},
        {IPV6_MULTICAST_HOPS, 7, 0, 7},      {IPV6_MULTICAST_HOPS, -1, 0, ip6_defmcasthlim},
        {IPV6_MULTICAST_HOPS, 256, EINVAL, ip6_defmcasthlim},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " = " << c.value);
        EXPECT_EQ(set_int(c.name, c.value), c.err);
        EXPECT_EQ(get_int(c.name), c.reads);
    }
    // Back at the defaults, the multicast record goes.
    EXPECT_EQ(pcb_.moptions, nullptr);
}

TEST_F(Ip6Opts, MembershipsJoinOnceAndLeaveOnce) {
    EXPECT_EQ(join(IPV6_JOIN_GROUP, "ff02::1:3", kIndex), 0);
    EXPECT_EQ(join(IPV6_JOIN_GROUP, "ff02::1:3", kIndex), EADDRINUSE);
    ASSERT_EQ(rec().joined.size(), 1u);
    EXPECT_TRUE(same(rec().joined[0], a6("ff02:5::1:3"))) << "joined with the link's zone";
    EXPECT_EQ(join(IPV6_JOIN_GROUP, "ff02::1:3", 7), ENXIO);
    EXPECT_EQ(join(IPV6_JOIN_GROUP, "2001:db8::1", kIndex), EINVAL);
    EXPECT_EQ(join(IPV6_JOIN_GROUP, "ff02::1:4", 0), EADDRNOTAVAIL) << "no route to the group";
    {
        kauth_test::acting_as user(1000);
        EXPECT_EQ(join(IPV6_JOIN_GROUP, "::", kIndex), EACCES);
    }
    if_.ifn.if_flags &= ~IFF_MULTICAST;
    EXPECT_EQ(join(IPV6_JOIN_GROUP, "ff02::1:4", kIndex), EADDRNOTAVAIL);
    if_.ifn.if_flags |= IFF_MULTICAST;

    EXPECT_EQ(join(IPV6_LEAVE_GROUP, "ff02::1:4", kIndex), EADDRNOTAVAIL);
    ASSERT_NE(pcb_.moptions, nullptr);
    EXPECT_EQ(join(IPV6_LEAVE_GROUP, "ff02::1:3", kIndex), 0);
    EXPECT_TRUE(rec().joined.empty());
    EXPECT_EQ(join(IPV6_LEAVE_GROUP, "ff02::1:3", kIndex), EADDRNOTAVAIL);
    EXPECT_EQ(pcb_.moptions, nullptr) << "nothing left but defaults";

    // A record that still holds something stays until the pcb lets go.
    EXPECT_EQ(join(IPV6_JOIN_GROUP, "ff02::1:3", kIndex), 0);
    const uint32_t idx = kIndex;
    EXPECT_EQ(set(IPV6_MULTICAST_IF, &idx, sizeof idx), 0);
    EXPECT_NE(join(IPV6_LEAVE_GROUP, "ff02::1:3", 0), 0) << "index 0 names no zone here";
    EXPECT_NE(pcb_.moptions, nullptr);
}

TEST_F(Ip6Opts, MulticastInterfaceAndLoop) {
    const uint32_t idx = kIndex, none = 0, missing = 7;
    EXPECT_EQ(set(IPV6_MULTICAST_IF, &missing, sizeof missing), ENXIO);
    EXPECT_EQ(set(IPV6_MULTICAST_IF, &idx, sizeof idx), 0);
    EXPECT_EQ(get_int(IPV6_MULTICAST_IF), kIndex);
    const u_int loop2 = 2, loop0 = 0;
    EXPECT_EQ(set(IPV6_MULTICAST_LOOP, &loop2, sizeof loop2), EINVAL);
    EXPECT_EQ(set(IPV6_MULTICAST_LOOP, &loop0, sizeof loop0), 0);
    EXPECT_EQ(get_int(IPV6_MULTICAST_LOOP), 0);
    const u_int loop1 = 1;
    EXPECT_EQ(set(IPV6_MULTICAST_LOOP, &loop1, sizeof loop1), 0);
    EXPECT_EQ(set(IPV6_MULTICAST_IF, &none, sizeof none), 0);
    EXPECT_EQ(pcb_.moptions, nullptr);
}

TEST_F(Ip6Opts, ChecksumOffsetOfRawSockets) {
    struct Case {
        short proto;
        int value, err, reads;
    };
    const Case cases[] = {
        {255, 3, EINVAL, 0}, {255, 4, 0, 4},   {255, -1, EINVAL, 4}, {255, -2, 0, -2},
        {58, 2, 0, 2},       {58, 4, EINVAL, 2}, {58, 0, EINVAL, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "protocol " << c.proto << " offset " << c.value);
        use_protocol(c.proto);
        struct sockopt sopt;
        sockopt_init(&sopt, 41, IPV6_CHECKSUM, sizeof(int));
        memcpy(sopt.sopt_data, &c.value, sizeof(int));
        EXPECT_EQ(ip6_raw_ctloutput(PRCO_SETOPT, &so_, &sopt), c.err);
        sockopt_destroy(&sopt);
        sockopt_init(&sopt, 41, IPV6_CHECKSUM, 0);
        ASSERT_EQ(ip6_raw_ctloutput(PRCO_GETOPT, &so_, &sopt), 0);
        int v;
        memcpy(&v, sopt.sopt_data, sizeof v);
        EXPECT_EQ(v, c.reads);
        sockopt_destroy(&sopt);
    }
    struct sockopt sopt;
    sockopt_init(&sopt, 0, IPV6_CHECKSUM, 0);
    EXPECT_EQ(ip6_raw_ctloutput(PRCO_GETOPT, &so_, &sopt), ENOPROTOOPT);
    sockopt_destroy(&sopt);
}

// Binding to any address lets a user send with a source not its own.
TEST_F(Ip6Opts, PrivilegedOptionsAskForPrivilege) {
    struct Case {
        uid_t uid;
        int name;
        uint32_t bit;
        bool allowed;
    };
    const Case cases[] = {
        {1000, IPV6_ANY_LOCAL, IN6PCBF_ANY_LOCAL, false},
        {0, IPV6_ANY_LOCAL, IN6PCBF_ANY_LOCAL, true},
        {1000, IPV6_RECVHOPOPTS, IN6PCBF_RECV_HOPOPTS, false},
        {0, IPV6_RECVHOPOPTS, IN6PCBF_RECV_HOPOPTS, true},
        {1000, IPV6_RECVPKTINFO, IN6PCBF_RECV_PKTINFO, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "uid " << c.uid << " option " << c.name);
        pcb_.flags = 0;
        kauth_test::acting_as who(c.uid);
        const int e = set_int(c.name, 1);
        if (c.allowed) {
            EXPECT_EQ(e, 0);
        } else if (c.name == IPV6_ANY_LOCAL) {
            EXPECT_EQ(e, EPERM);
        } else {
            EXPECT_NE(e, 0);
        }
        EXPECT_EQ((pcb_.flags & c.bit) != 0, c.allowed);
    }
}

TEST_F(Ip6Opts, NumbersWithoutAnOption) {
    EXPECT_EQ(set_int(99, 1), ENOPROTOOPT);
    EXPECT_EQ(set_int(IPV6_2292NEXTHOP, 1), ENOPROTOOPT);
    EXPECT_EQ(set_int(IPV6_PATHMTU, 1), ENOPROTOOPT);
    EXPECT_EQ(set(IPV6_V6ONLY, "\1", 1), EINVAL) << "flags are ints";
    Bytes b;
    EXPECT_EQ(get(IPV6_HOPLIMIT, &b), ENOPROTOOPT);
    EXPECT_EQ(get(IPV6_PATHMTU, &b), ENOTCONN);
    EXPECT_EQ(get(IPV6_TCLASS_BYTE, &b), EINVAL);
    int one = 1;
    EXPECT_EQ(set(IPV6_V6ONLY, &one, sizeof one, 0), ENOPROTOOPT) << "another level";
}

// ---- Control messages of one packet.

void cmsg(Bytes& buf, int level, int type, const void* data, size_t len) {
    const size_t at = buf.size();
    const uint32_t l = static_cast<uint32_t>(16 + len);
    buf.resize(at + ((16 + len + 7) & ~size_t{7}), 0);
    memcpy(&buf[at], &l, 4);
    memcpy(&buf[at + 4], &level, 4);
    memcpy(&buf[at + 8], &type, 4);
    if (len > 0) memcpy(&buf[at + 16], data, len);
}

struct mbuf* control(const Bytes& b) {
    struct mbuf* m = m_get(MBUF_WAIT, MT_CONTROL);
    memcpy(mtod(m, void*), b.data(), b.size());
    m->m_len = static_cast<int>(b.size());
    return m;
}

TEST_F(Ip6Opts, AncillaryDataOverridesStickyOptionsForOnePacket) {
    ASSERT_EQ(set_int(IPV6_USE_MIN_MTU, 1), 0);
    ASSERT_EQ(set_int(IPV6_TCLASS, 9), 0);
    const Bytes rh = rthdr(2, 0, 1, 24);
    ASSERT_EQ(set(IPV6_RTHDR, rh.data(), rh.size()), 0);
    struct Case {
        const char* what;
        int type, value;
        int minmtu, tclass;
    };
    const Case cases[] = {
        {"any message: the minimum-MTU policy is back to multicast only", IPV6_HOPLIMIT, 3, -1, 9},
        {"unless the message sets it", IPV6_USE_MIN_MTU, 0, 0, 9},
        {"the message's traffic class wins", IPV6_TCLASS, 5, -1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes buf;
        cmsg(buf, 41, c.type, &c.value, sizeof c.value);
        struct mbuf* m = control(buf);
        struct ip6_pktopts opt;
        ASSERT_EQ(ip6_setpktopts(m, &opt, pcb_.output_options, kauth_cred_get(), 17), 0);
        EXPECT_EQ(opt.ip6po_minmtu, c.minmtu);
        EXPECT_EQ(opt.ip6po_tclass, c.tclass);
        ASSERT_NE(opt.ip6po_rthdr, nullptr);
        EXPECT_NE(opt.ip6po_rthdr, pcb_.output_options->ip6po_rthdr) << "a copy of its own";
        if (c.type == IPV6_HOPLIMIT) { EXPECT_EQ(opt.ip6po_hlim, 3); }
        ip6_clearpktopts(&opt, -1);
        m_freem(m);
    }
}

TEST_F(Ip6Opts, MalformedControlBuffersAreRefused) {
    const int v = 1;
    struct Case {
        const char* what;
        Bytes buf;
        bool split;
        int err;
    };
    std::vector<Case> cases;
    {
        Bytes b;
        cmsg(b, 41, IPV6_HOPLIMIT, &v, sizeof v);
        cases.push_back({"one good message", b, false, 0});
        cases.push_back({"in two buffers", b, true, EINVAL});
        Bytes z = b;
        memset(&z[0], 0, 4);
        cases.push_back({"length 0", z, false, EINVAL});
        Bytes big = b;
        const uint32_t l = 4000;
        memcpy(&big[0], &l, 4);
        cases.push_back({"length beyond the buffer", big, false, EINVAL});
        Bytes tail = b;
        tail.resize(b.size() + 8, 0);
        cases.push_back({"a stub shorter than a header", tail, false, EINVAL});
        Bytes other;
        cmsg(other, 0xffff, 1, &v, sizeof v);
        cmsg(other, 41, IPV6_HOPLIMIT, &v, sizeof v);
        cases.push_back({"other levels are skipped", other, false, 0});
        Bytes bad;
        const int hl = 300;
        cmsg(bad, 41, IPV6_HOPLIMIT, &hl, sizeof hl);
        cases.push_back({"a bad value", bad, false, EINVAL});
        Bytes unknown;
        cmsg(unknown, 41, 99, &v, sizeof v);
        cases.push_back({"an unknown type", unknown, false, ENOPROTOOPT});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct mbuf* m = control(c.buf);
        if (c.split) {
            struct mbuf* n = m_get(MBUF_WAIT, MT_CONTROL);
            n->m_len = 8;
            m->m_len -= 8;
            m->m_next = n;
        }
        struct ip6_pktopts opt;
        EXPECT_EQ(ip6_setpktopts(m, &opt, nullptr, kauth_cred_get(), 17), c.err);
        ip6_clearpktopts(&opt, -1);
        m_freem(m);
    }
}

TEST_F(Ip6Opts, StickyRecordCopiesAreWhole) {
    const Bytes rh = rthdr(2, 0, 1, 24);
    ASSERT_EQ(set(IPV6_RTHDR, rh.data(), rh.size()), 0);
    const struct in6_pktinfo pi = pktinfo("2001:db8::1", kIndex);
    ASSERT_EQ(set(IPV6_PKTINFO, &pi, sizeof pi), 0);
    ASSERT_EQ(set_int(IPV6_USE_MIN_MTU, 1), 0);
    struct ip6_pktopts* c = ip6_copypktopts(pcb_.output_options, MBUF_WAIT);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ip6po_minmtu, -1) << "the policy is not copied";
    ASSERT_NE(c->ip6po_rthdr, nullptr);
    EXPECT_EQ(memcmp(c->ip6po_rthdr, rh.data(), rh.size()), 0);
    EXPECT_NE(c->ip6po_pktinfo, pcb_.output_options->ip6po_pktinfo);
    ip6_freepcbopts(c);
}

}  // namespace
