// What the IPv4 host tests start from: the mbuf pools of the socket tests,
// the IPv4 counters, packets built from flat bytes over chains of given
// piece lengths, and a fake interface that records what it is handed.
#pragma once

#include <string.h>

#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/sysctl.h"

namespace inet_test {

using Bytes = std::vector<uint8_t>;

inline void setup() {
    static bool once;
    if (!once) {
        sysctl_init();
        kauth_test::models_up();
        once = true;
    }
    net_host_setup();
    if (ipstat_percpu == nullptr) ipstat_percpu = percpu_alloc(IP_NSTATS * sizeof(uint64_t));
}

inline uint64_t ipstat(u_int i) {
    auto* c = static_cast<uint64_t*>(percpu_getref(ipstat_percpu));
    const uint64_t v = c[i];
    percpu_putref(ipstat_percpu);
    return v;
}

inline Bytes flat(const struct mbuf* m) {
    Bytes b;
    for (; m != nullptr; m = m->m_next) b.insert(b.end(), m->m_data, m->m_data + m->m_len);
    return b;
}

// A packet holding b, cut into mbufs of the given lengths (the rest in
// pieces as large as a cluster; pieces above an mbuf's room take clusters).  The first
// mbuf leaves `lead` bytes of leading space.
inline struct mbuf* chain(const Bytes& b, const std::vector<int>& cut = {}, int lead = 0) {
    struct mbuf* top = nullptr;
    struct mbuf** mp = &top;
    size_t at = 0;
    size_t k = 0;
    do {
        const int left = static_cast<int>(b.size() - at);
        int n = k < cut.size() && cut[k] < left ? cut[k] : left;
        k++;
        if (n > MCLBYTES - lead) n = MCLBYTES - lead;  // the rest goes on in further mbufs
        struct mbuf* m = top == nullptr ? m_gethdr(MBUF_WAIT, MT_DATA) : m_get(MBUF_WAIT, MT_DATA);
        const int room = top == nullptr ? MHLEN - lead : MLEN;
        if (n > room) m_clget(m, MBUF_WAIT);
        if (top == nullptr) m->m_data += lead;
        if (n > 0) memcpy(m->m_data, b.data() + at, static_cast<size_t>(n));
        m->m_len = n;
        at += static_cast<size_t>(n);
        *mp = m;
        mp = &m->m_next;
    } while (at < b.size());
    top->m_pkthdr.pktlen = static_cast<int>(b.size());
    return top;
}

inline uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
inline void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// RFC 1071 over flat bytes, as a value in network order.
inline uint16_t cksum(const Bytes& b, size_t off, size_t len, uint32_t sum = 0) {
    for (size_t i = 0; i < len; i++) sum += (i & 1) ? b[off + i] : static_cast<uint32_t>(b[off + i]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An IPv4 datagram of total length len: header (hlen bytes, options
// after the base header as given), then payload bytes seed + i.
inline Bytes datagram(int len, uint8_t proto = 17, int hlen = 20, uint8_t seed = 1, const Bytes& opts = {}) {
    Bytes b(static_cast<size_t>(len));
    b[0] = static_cast<uint8_t>(0x40 | (hlen >> 2));
    put16(b, 2, static_cast<uint16_t>(len));
    b[8] = 64;
    b[9] = proto;
    const uint8_t src[4] = {192, 0, 2, 1}, dst[4] = {198, 51, 100, 2};
    memcpy(&b[12], src, 4);
    memcpy(&b[16], dst, 4);
    for (size_t i = 0; i < opts.size(); i++) b[20 + i] = opts[i];
    for (int i = hlen; i < len; i++) b[static_cast<size_t>(i)] = static_cast<uint8_t>(seed + i - hlen);
    return b;
}

// Mbufs and clusters handed out at the start, compared at the end.
class MbufCount : public ::testing::Test {
protected:
    void SetUp() override {
        setup();
        mb0_ = pool_cache_outstanding(mb_cache);
        mcl0_ = pool_cache_outstanding(mcl_cache);
    }
    void TearDown() override {
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0_) << "mbufs not returned";
        EXPECT_EQ(pool_cache_outstanding(mcl_cache), mcl0_) << "clusters not returned";
    }
    unsigned mb0_ = 0, mcl0_ = 0;
};

// An interface that keeps every packet it is handed (freed by the test).
struct FakeIf {
    struct ifnet ifn {};
    std::vector<struct mbuf*> sent;
    struct sockaddr_in last_dst {};  // where the last packet was sent
    int fail_after = -1;  // the output routine fails from this packet on
    static int output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry*) {
        auto* f = reinterpret_cast<FakeIf*>(ifp);
        if (f->fail_after >= 0 && static_cast<int>(f->sent.size()) >= f->fail_after) {
            m_freem(m);
            return ENOBUFS;
        }
        f->sent.push_back(m);
        memcpy(&f->last_dst, dst, dst->sa_len < sizeof f->last_dst ? dst->sa_len : sizeof f->last_dst);
        return 0;
    }
    explicit FakeIf(u_long mtu = 1500) {
        ifn.if_output = output;
        ifn.if_mtu = mtu;
        ifn.if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;
        ifn.if_snd.ifq_maxlen = 50;
        ifn.if_addrlist.tqh_last = &ifn.if_addrlist.tqh_first;
    }
    ~FakeIf() {
        for (struct mbuf* m : sent) m_freem(m);
    }
};
static_assert(offsetof(FakeIf, ifn) == 0);

}  // namespace inet_test
