// libFuzzer target: packets through the NAT translation paths
// (ipf_nat_checkout / ipf_nat_checkin) against a map rule with an MSS
// clamp, an rdr rule onto a port range, a split rdr rule and the sessions
// three packets made first (TCP, UDP, ICMP echo), so that errors quoting
// them and replies to them meet their sessions.  The NAT tables are the
// translation tests' world (netinet/tests/ip_nat_xlate_world.cpp, with the
// rest of NAT doubled).  Each packet lies in a buffer of exactly its size,
// so the sanitizer sees every read past it; after each input every mbuf is
// back.
//
// Input: byte 0: bit 0 outbound, bit 1 the checksum is left to the
// interface, bit 2 the NAT lock is set; then the packet from its IP header
// (version, total length and fragment bits are put right: the IPv4 input
// checks them before the filter sees a packet).

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "net/tests/net_host_setup.h"
#include "netinet/ip.h"
#include "netinet/ip_nat.h"
#include "netinet/tcp.h"
#include "netinet/tests/ip_nat_xlate_world.h"
#include "sys/mbuf.h"
#include "netinet/fuzz/fuzz_no_rtsock.h"

using namespace natx_test;

namespace {

// Runs `len` bytes at `p` through one direction; the buffer is the packet.
int translate(uint8_t* p, size_t len, int out, uint32_t csum_flags) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) abort();
    char* const own = m->m_data;
    m->m_data = reinterpret_cast<char*>(p);
    m->m_len = static_cast<int>(len);
    m->m_pkthdr.pktlen = static_cast<int>(len);
    m->m_pkthdr.csum_flags = csum_flags;
    ipf_pktinfo fin{};
    fin.pi_main_soft = g_world->softc;
    fin.pi_out = out;
    fin.pi_m = m;
    fin.pi_mp = &m;
    fin.pi_flx = PI_COALESCE;
    describe(&fin, p, (p[0] & 0xf) * 4);
    uint32_t pass = 0;
    const int rv = out ? ipf_nat_checkout(&fin, &pass) : ipf_nat_checkin(&fin, &pass);
    if (fin.pi_m != m) abort();  // no rule here encapsulates
    m->m_data = own;
    m_freem(m);
    return rv;
}

int translate(Bytes b, int out) { return translate(b.data(), b.size(), out, 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + 20) return 0;
    const uint8_t ctl = data[0];
    const size_t len = size - 1;
    if (len > 65535 || static_cast<size_t>((data[1] & 0xf) * 4) < 20 || static_cast<size_t>((data[1] & 0xf) * 4) > len)
        return 0;
    net_host_setup();
    const unsigned nmb = pool_cache_outstanding(mb_cache);

    World w;
    world_up(&w);
    world_map_rule("10.0.0.0", "255.255.255.0", "203.0.113.5", 5000)->in_mssclamp = 1400;
    world_rdr_rule("203.0.113.5", 8000, 8010, "10.0.0.2", 80, 80, IPN_TCP);
    ipf_nat_rule* split = world_rdr_rule("203.0.113.6", 80, 80, "10.0.0.3", 80, 80, IPN_TCP | IPN_SPLIT);
    split->in_ndst.na_atype = FRI_SPLIT;
    split->in_ndst.na_mask.i6[0] = addr("10.0.0.4");
    split->in_ndst.na_nextaddr.i6[0] = ntohl(addr("10.0.0.3"));
    if (translate(tcp_packet("10.0.0.1", "192.0.2.9", 1000, 80, TH_SYN), 1) != 1 ||
        translate(udp_packet("10.0.0.1", "192.0.2.9", 1001, 53), 1) != 1 ||
        translate(icmp_echo("10.0.0.1", "192.0.2.9", 8, 77, 1), 1) != 1)
        abort();
    w.softn->ipf_nat_lock = (ctl & 4) ? 1 : 0;

    auto* p = static_cast<uint8_t*>(malloc(len));
    memcpy(p, data + 1, len);
    p[0] = static_cast<uint8_t>(0x40 | (p[0] & 0xf));
    p[2] = static_cast<uint8_t>(len >> 8);
    p[3] = static_cast<uint8_t>(len);
    // IPv4 input reassembles before the filter's input hook; a fragment
    // seen here keeps offsets that fit.
    const uint16_t off = static_cast<uint16_t>((p[6] << 8 | p[7]) & 0x1fff);
    if (off * 8u + len > 65535) p[6] = p[7] = 0;
    const uint32_t flags = (ctl & 2) ? (p[9] == IPPROTO_TCP ? M_CSUM_TCPv4 : M_CSUM_UDPv4) : 0;
    (void)translate(p, len, ctl & 1, flags);
    free(p);

    world_down(&w);
    if (pool_cache_outstanding(mb_cache) != nmb) abort();
    return 0;
}
