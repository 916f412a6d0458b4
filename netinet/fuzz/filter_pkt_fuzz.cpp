// libFuzzer target: the packet filter's description of a packet
// (ipf_makefrip with its pull-ups and checksum checks), then making it
// contiguous and checking its layer-4 sum again, over chains cut where the
// input says.
//
// Input: byte 0 chooses the cut (piece length 1 + byte % 61, the first
// piece at least the IP header), byte 1 the conditions (bit 0 outbound,
// bit 1 hardware checksum flags "good" on an interface that offers them,
// bit 2 checksum-bad, bit 3 the IP header at an odd offset within its
// buffer); the rest is the packet from its IP header on.  Each input runs
// twice, the unused room of every buffer filled with 0x00 and then 0xff:
// the two descriptions must agree, or the parser read past the data.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "net/if.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "sys/mbuf.h"
#include "netinet/fuzz/fuzz_no_rtsock.h"

namespace {

alignas(8) ipf_main_soft softc;
struct ifnet rxif;

struct mbuf* build(const uint8_t* p, size_t n, int piece, int first, int lead, uint8_t slack) {
    struct mbuf* top = nullptr;
    struct mbuf** mp = &top;
    size_t at = 0;
    do {
        int len = top == nullptr ? first : piece;
        if (static_cast<size_t>(len) > n - at) len = static_cast<int>(n - at);
        struct mbuf* m = top == nullptr ? m_gethdr(MBUF_WAIT, MT_DATA) : m_get(MBUF_WAIT, MT_DATA);
        if (top == nullptr) m->m_data += lead;
        memcpy(m->m_data, p + at, static_cast<size_t>(len));
        m->m_len = len;
        const int room = M_TRAILINGSPACE(m);
        if (room > 0) memset(m->m_data + len, slack, static_cast<size_t>(room));
        at += static_cast<size_t>(len);
        *mp = m;
        mp = &m->m_next;
    } while (at < n);
    top->m_pkthdr.pktlen = static_cast<int>(n);
    return top;
}

std::string describe(const uint8_t* data, size_t size, uint8_t slack) {
    const uint8_t cut = data[0];
    const uint8_t cond = data[1];
    const uint8_t* pkt = data + 2;
    const size_t n = size - 2;
    const int hlen = (pkt[0] >> 4) == 6 ? 40 : (pkt[0] & 0xf) * 4;
    if (hlen < 20 || n < static_cast<size_t>(hlen)) return "";
    const int piece = 1 + cut % 61;
    struct mbuf* m = build(pkt, n, piece, hlen > MHLEN - 1 ? MHLEN - 1 : (hlen > piece ? hlen : piece),
                           cond & 8 ? 1 : 0, slack);
    if (m->m_len < hlen) return "";  // never: the first piece holds the header
    m->m_pkthdr.csum_flags = (cond & 2 ? M_CSUM_TCPv4 | M_CSUM_UDPv4 | M_CSUM_TCPv6 | M_CSUM_UDPv6 : 0) |
                             (cond & 4 ? M_CSUM_TCP_UDP_BAD : 0);
    memset(&softc.stats, 0, sizeof softc.stats);
    ipf_pktinfo pi{};
    pi.pi_main_soft = &softc;
    pi.pi_ifp = &rxif;
    pi.pi_out = cond & 1;
    pi.pi_m = m;
    pi.pi_mp = &m;
    const int rc = ipf_makefrip(hlen, mtod(m, struct ip*), &pi);
    char buf[400];
    snprintf(buf, sizeof buf, "%d %x %u %x %x %x %x %x %x %u %u %u %u %d %u %x", rc, pi.pi_flx & ~PI_COALESCE,
             pi.pi_p, pi.pi_optmsk, pi.pi_secmsk, pi.pi_auth, pi.pi_data[0], pi.pi_data[1], pi.pi_tcpf,
             pi.pi_cipso_level, pi.pi_dlen, pi.pi_plen, pi.pi_off, pi.pi_cksum, pi.pi_id, pi.pi_crc);
    std::string s = buf;
    for (int i = 0; i < 36; i++) s += " " + std::to_string(reinterpret_cast<const uint32_t*>(&softc.stats[pi.pi_out])[i]);
    if (rc == 0 && pi.pi_m != nullptr) {
        if (pi.pi_m != m) abort();
        // The header pointers stay inside the first buffer's data.
        const uint8_t* base = mtod(m, uint8_t*);
        const uint8_t* dp = static_cast<uint8_t*>(pi.pi_dp);
        if (reinterpret_cast<uint8_t*>(pi.pi_ip) != base || dp < base || dp > base + m->m_len)
            abort();
        const int c = ipf_coalesce(&pi);
        s += " c" + std::to_string(c);
        if (c == 1) {
            pi.pi_cksum = 0;
            pi.pi_flx &= ~PI_BAD;
            s += " s" + std::to_string(ipf_checkl4sum(&pi));
        }
    }
    m_freem(pi.pi_m);
    return s;
}

void setup() {
    net_host_setup();
    if (ipf_main_soft_create(&softc) == nullptr) abort();
    rxif.if_csum_flags_rx = M_CSUM_TCPv4 | M_CSUM_UDPv4 | M_CSUM_TCPv6 | M_CSUM_UDPv6;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 3 || size > 4000) return 0;
    const std::string a = describe(data, size, 0x00);
    const std::string b = describe(data, size, 0xff);
    if (a != b) {
        fprintf(stderr, "description depends on bytes past the data:\n  %s\n  %s\n", a.c_str(), b.c_str());
        abort();
    }
    return 0;
}
