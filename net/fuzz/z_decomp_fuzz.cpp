// libFuzzer target: PPP Deflate decompression of arbitrary packets.
// Input byte 0 picks the window (low 3 bits + 8) and whether packets are
// split across mbufs (bit 3); the rest is a list of packets, each a length
// byte and that many bytes, given in turn to one decompressor (odd-numbered
// ones through z_incomp, as uncompressed arrivals).  Every packet and every
// result must be freed: the mbufs and clusters are counted back after each
// input, and the state's own memory goes with it.

#include <stdint.h>
#include <string.h>

#include "net/if.h"
#include "net/ppp-deflate.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "sys/mbuf.h"

// The routing socket stays out of the shared objects.
extern "C" {
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}
}

namespace {

unsigned out(pool_cache_t pc) {
    pool_cache_invalidate(pc);
    return pc->pc_pool.pr_nout;
}

struct mbuf* chain(const uint8_t* p, size_t n, bool split) {
    struct mbuf* top = m_gethdr(MBUF_WAIT, MT_DATA);
    struct mbuf* m = top;
    size_t at = 0;
    for (;;) {
        size_t k = n - at;
        if (split && k > 7) k = 7;
        if (k > MHLEN) k = MHLEN;
        memcpy(m->m_data, p + at, k);
        m->m_len = static_cast<int>(k);
        at += k;
        if (at == n) break;
        m->m_next = m_get(MBUF_WAIT, MT_DATA);
        m = m->m_next;
    }
    top->m_pkthdr.pktlen = static_cast<int>(n);
    return top;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    net_host_setup();
    if (size < 1) return 0;
    const unsigned mb0 = out(mb_cache), mcl0 = out(mcl_cache);
    uint8_t opt[4] = {CCP_OPT_DEFLATE, 4, static_cast<uint8_t>(((data[0] & 7) << 4) | 8), 0};
    const bool split = (data[0] & 8) != 0;
    void* st = z_decomp_alloc(opt, 4);
    if (st == nullptr) __builtin_trap();
    if (z_decomp_init(st, opt, 4, 0, 0, 1500, 0) != 1) __builtin_trap();
    size_t at = 1;
    for (int i = 0; at < size; i++) {
        const size_t n = data[at++];
        const size_t k = n < size - at ? n : size - at;
        // Each packet carries the PPP header and a sequence number in step.
        uint8_t pkt[6 + 255];
        pkt[0] = 0xff;
        pkt[1] = 0x03;
        pkt[2] = 0x00;
        pkt[3] = (i & 1) ? 0x21 : 0xfd;
        pkt[4] = static_cast<uint8_t>(i >> 8);
        pkt[5] = static_cast<uint8_t>(i);
        memcpy(pkt + 6, data + at, k);
        at += k;
        struct mbuf* m = chain(pkt, 6 + k, split);
        if (i & 1) {
            z_incomp(st, m);
        } else {
            struct mbuf* o = nullptr;
            const int r = z_decompress(st, m, &o);
            if (r == DECOMP_OK) {
                if (o == nullptr || o->m_pkthdr.pktlen > 1504) __builtin_trap();
                m_freem(o);
            } else if (o != nullptr) {
                __builtin_trap();
            }
        }
        m_freem(m);
    }
    z_decomp_free(st);
    if (out(mb_cache) != mb0 || out(mcl_cache) != mcl0) __builtin_trap();
    return 0;
}
