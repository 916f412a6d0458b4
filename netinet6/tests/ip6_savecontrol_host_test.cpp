// The receive control messages of IPv6 sockets: which messages a pcb's
// flags ask for, in both numberings, and the extension-header copies.

#include <string.h>

#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "netinet/in.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/ip6_pktopts.h"
#include "netinet6/ip6_var.h"
#include "netinet6/tests/ip6in_world.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

using namespace ip6w;

namespace {

struct Msg {
    int level, type;
    Bytes data;
};

struct SaveControl : World {
    struct socket so = {};
    struct in6pcb pcb = {};

    std::vector<Msg> messages(const Bytes& b, uint32_t flags, short options = 0) {
        pcb.head.socket = &so;
        pcb.flags = flags;
        so.so_options = options;
        struct mbuf* m = mbuf_of(b, &eth1.ifp);
        struct mbuf* chain = nullptr;
        ip6_savecontrol(&pcb, &chain, mtod(m, struct ip6_hdr*), m);
        m_freem(m);
        std::vector<Msg> out;
        for (struct mbuf* c = chain; c != nullptr; c = c->m_next) {
            const auto* h = mtod(c, struct cmsghdr*);
            const uint8_t* d = reinterpret_cast<const uint8_t*>(h) + CMSG_HDRSZ;
            out.push_back({h->cmsg_level, h->cmsg_type, Bytes(d, d + (h->cmsg_len - CMSG_HDRSZ))});
        }
        m_freem(chain);
        return out;
    }
};

const Bytes kHbh = opts_hdr(IPPROTO_DSTOPTS, {IP6OPT_PADN, 4, 0, 0, 0, 0});
const Bytes kDst1 = opts_hdr(IPPROTO_ROUTING, {IP6OPT_PADN, 4, 1, 1, 1, 1});
const Bytes kRth = rthdr(IPPROTO_DSTOPTS, 0);
const Bytes kDst2 = opts_hdr(IPPROTO_UDP, {IP6OPT_PADN, 4, 2, 2, 2, 2});

TEST_F(SaveControl, FlagsSelectMessagesInBothNumberings) {
    const Bytes b = packet(kPeer, kLinkLocal, IPPROTO_HOPOPTS, cat({kHbh, kDst1, kRth, kDst2, udp(16)}));
    const uint32_t all = IN6PCBF_RECV_PKTINFO | IN6PCBF_RECV_HOPLIMIT | IN6PCBF_RECV_TCLASS | IN6PCBF_RECV_HOPOPTS |
                         IN6PCBF_RECV_DSTOPTS | IN6PCBF_RECV_RTHDR;
    const struct {
        bool old;
        int pktinfo, hoplimit, hopopts, dstopts, rthdr;
    } rows[] = {
        {false, IPV6_PKTINFO, IPV6_HOPLIMIT, IPV6_HOPOPTS, IPV6_DSTOPTS, IPV6_RTHDR},
        {true, IPV6_2292PKTINFO, IPV6_2292HOPLIMIT, IPV6_2292HOPOPTS, IPV6_2292DSTOPTS, IPV6_2292RTHDR},
    };
    for (const auto& r : rows) {
        const auto got = messages(b, all | (r.old ? IN6PCBF_RFC2292 : 0));
        std::vector<std::pair<int, Bytes>> want;
        struct in6_pktinfo pi = {};
        pi.ipi6_addr = kLinkLocal;  // the zone cleared
        pi.ipi6_ifindex = 2;
        const auto* pp = reinterpret_cast<const uint8_t*>(&pi);
        want.push_back({r.pktinfo, Bytes(pp, pp + sizeof(pi))});
        const int hlim = 64, tclass = 0;
        want.push_back({r.hoplimit, Bytes(reinterpret_cast<const uint8_t*>(&hlim),
                                          reinterpret_cast<const uint8_t*>(&hlim) + 4)});
        want.push_back({IPV6_TCLASS, Bytes(reinterpret_cast<const uint8_t*>(&tclass),
                                           reinterpret_cast<const uint8_t*>(&tclass) + 4)});
        want.push_back({r.hopopts, kHbh});
        want.push_back({r.dstopts, kDst1});
        want.push_back({r.rthdr, kRth});
        want.push_back({r.dstopts, kDst2});
        ASSERT_EQ(got.size(), want.size()) << r.old;
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(got[i].level, IPPROTO_IPV6) << i;
            EXPECT_EQ(got[i].type, want[i].first) << r.old << " message " << i;
            EXPECT_EQ(got[i].data, want[i].second) << r.old << " message " << i;
        }
    }
}

TEST_F(SaveControl, OnlyWhatIsAskedForAndTimestamps) {
    const Bytes b = packet(kPeer, kLocal, IPPROTO_DSTOPTS, cat({kDst2, udp(16)}));
    EXPECT_TRUE(messages(b, 0).empty());
    EXPECT_TRUE(messages(b, IN6PCBF_RECV_HOPOPTS | IN6PCBF_RECV_RTHDR).empty()) << "no such headers";
    const auto ts = messages(b, 0, SO_RECV_TIMESTAMP);
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0].level, SOL_SOCKET);
    EXPECT_EQ(ts[0].type, SCM_TIMESTAMP);
    EXPECT_EQ(ts[0].data.size(), 16u);
    const auto old = messages(b, 0, SO_OLD_TIMESTAMP);
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].type, 2);
    EXPECT_EQ(old[0].data.size(), 8u);
}

// A path-MTU report queues an empty datagram from dst with the MTU and
// dst's zone as its scope id; without room the message is freed.
TEST_F(SaveControl, PathMtuReports) {
    pcb.head.socket = &so;
    const struct sockaddr_in6 dst = {sizeof(dst), AF_INET6, 0, 0, addr("fe80:1::7"), 0};
    uint32_t mtu = 1280;
    ip6_notify_pmtu(&pcb, &dst, nullptr);
    EXPECT_EQ(so.so_rcv.sb_mb, nullptr) << "no MTU, nothing";
    ip6_notify_pmtu(&pcb, &dst, &mtu);
    EXPECT_EQ(so.so_rcv.sb_mb, nullptr) << "no room";

    so.so_rcv.sb_hiwat = 4096, so.so_rcv.sb_mbmax = 65536;
    ip6_notify_pmtu(&pcb, &dst, &mtu);
    struct mbuf* rec = so.so_rcv.sb_mb;
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(rec->m_type, MT_SONAME);
    struct mbuf* ctl = rec->m_next;
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(ctl->m_next, nullptr) << "an empty datagram";
    const auto* h = mtod(ctl, struct cmsghdr*);
    EXPECT_EQ(h->cmsg_level, IPPROTO_IPV6);
    EXPECT_EQ(h->cmsg_type, IPV6_PATHMTU);
    ASSERT_EQ(h->cmsg_len, CMSG_LEN(sizeof(struct ip6_mtuinfo)));
    struct ip6_mtuinfo info;
    memcpy(&info, reinterpret_cast<const uint8_t*>(h) + CMSG_HDRSZ, sizeof(info));
    EXPECT_EQ(info.ip6m_mtu, 1280u);
    EXPECT_EQ(info.ip6m_addr.sin6_scope_id, 1u);
    const struct in6_addr plain = addr("fe80::7");
    EXPECT_TRUE(IN6_ARE_ADDR_EQUAL(&info.ip6m_addr.sin6_addr, &plain));
    m_freem(rec);
}

}  // namespace
