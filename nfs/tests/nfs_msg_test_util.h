// Message chains for the NFS host tests: XDR words into mbuf chains cut
// into pieces of chosen sizes (plain and cluster mbufs alternating), and
// chains back into bytes and words.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "kern/tests/kauth_test_support.h"
#include "netinet/in.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/pool.h"
#include "sys/sysctl.h"

extern int physmem;

namespace nfs_test {

inline unsigned pool_out(pool_cache_t pc) {
    pool_cache_invalidate(pc);
    return pc->pc_pool.pr_nout;
}

// The mbuf pools, made once per program; physmem bounds the clusters.
inline void mbufs_up() {
    if (mb_cache != nullptr) return;
    if (physmem == 0) physmem = 16384;
    sysctl_basenode_init();
    mbinit();
}

// An IPv4 socket name: addr and port in host order.
inline struct mbuf* inet_name(uint32_t addr, uint16_t port) {
    struct mbuf* m = m_get(MBUF_WAIT, MT_SONAME);
    auto* sin = mtod(m, struct sockaddr_in*);
    memset(sin, 0, sizeof *sin);
    sin->sin_length = sizeof *sin;
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr.s_addr = htonl(addr);
    m->m_len = sizeof *sin;
    return m;
}

// The mbuf layer up, and every test giving back the mbufs and clusters it
// took.
class MsgTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (percpu_offset_arena == nullptr) percpu_init();
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        mbufs_up();
        kauth_test::scopes_up();  // the server makes credentials
    }
    void SetUp() override {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        mb0_ = pool_out(mb_cache);
        mcl0_ = pool_out(mcl_cache);
    }
    void TearDown() override {
        EXPECT_EQ(pool_out(mb_cache), mb0_) << "mbufs not returned";
        EXPECT_EQ(pool_out(mcl_cache), mcl0_) << "clusters not returned";
    }
    unsigned mb0_ = 0, mcl0_ = 0;
};

using Words = std::vector<uint32_t>;
using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of_words(const Words& w) {
    Bytes b(w.size() * 4);
    for (size_t i = 0; i < w.size(); i++) {
        uint32_t n = htonl(w[i]);
        memcpy(&b[i * 4], &n, 4);
    }
    return b;
}

// b as a packet: in one mbuf (a cluster when it needs one) when piece is
// 0, else in pieces of that many bytes, every other one in a cluster.
inline struct mbuf* chain_bytes(const Bytes& b, int piece) {
    struct mbuf* head = m_gethdr(MBUF_WAIT, MT_DATA);
    head->m_len = 0;
    struct mbuf* m = head;
    size_t off = 0;
    int i = 0;
    int first = piece == 0 ? static_cast<int>(b.size()) : piece;
    if (first > MHLEN) m_clget(head, MBUF_WAIT);
    while (off < b.size()) {
        if (i > 0) {
            struct mbuf* n = m_get(MBUF_WAIT, MT_DATA);
            if (i % 2 == 1) m_clget(n, MBUF_WAIT);
            n->m_len = 0;
            m->m_next = n;
            m = n;
        }
        size_t len = piece == 0 ? b.size() : static_cast<size_t>(piece);
        if (len > b.size() - off) len = b.size() - off;
        memcpy(mtod(m, char*), &b[off], len);
        m->m_len = static_cast<int>(len);
        off += len;
        i++;
    }
    head->m_pkthdr.pktlen = static_cast<int>(b.size());
    return head;
}

inline struct mbuf* chain_ragged(const Words& w, int piece) { return chain_bytes(bytes_of_words(w), piece); }
inline struct mbuf* chain_of(const Words& w) { return chain_ragged(w, 0); }

inline Bytes flat(const struct mbuf* m) {
    Bytes b;
    for (; m != nullptr; m = m->m_next) b.insert(b.end(), m->m_data, m->m_data + m->m_len);
    return b;
}

inline Words words_of(const struct mbuf* m) {
    Bytes b = flat(m);
    Words w(b.size() / 4);
    for (size_t i = 0; i < w.size(); i++) {
        uint32_t n;
        memcpy(&n, &b[i * 4], 4);
        w[i] = ntohl(n);
    }
    return w;
}

}  // namespace nfs_test
