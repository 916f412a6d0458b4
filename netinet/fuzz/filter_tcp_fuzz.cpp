// libFuzzer target: TCP tracking and ICMP errors against state entries.
//
// Input: byte 0 chooses the path (bit 0: 0 a TCP segment against one
// entry, 1 an ICMP or ICMPv6 packet against a table of five entries),
// bit 1 the reply direction, bit 2 outbound.  TCP: bytes 1-2 the entry's
// two TCP states (mod 13, one past the last), byte 3 its flags (bit 0 the
// state machine, 1 strict, 2 loose, 3 new ISNs, 4 rule-based queues), bytes
// 4-51 the two side blocks; the rest is the packet from its IP header on.
// ICMP: the rest is the packet.  The packet is described by the filter's
// parser, then copied into a buffer of exactly its size with no chain
// attached, so that any read past it is caught; the packet must come back
// unchanged from the ICMP matcher.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "net/if.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_state.h"
#include "netinet/ip_state_tcp.h"
#include "netinet/tcp.h"
#include "sys/mbuf.h"
#include "sys/rwlock.h"
#include "netinet/fuzz/fuzz_no_rtsock.h"

// NAT's MSS clamp shares the checksum file; it is not reached here.
uint32_t ipf_nat_cksum_delta(uint32_t, uint32_t) { return 0; }

namespace {

alignas(8) ipf_main_soft softc;
ipf_state_soft softs_storage;
ipf_state_soft* softs = &softs_storage;
constexpr uint32_t kSize = 31;
ipf_state_entry* table[kSize];
uint32_t seeds[kSize];
ipf_state_entry fixed[5];

const uint8_t kIn4[4] = {10, 0, 0, 1}, kOut4[4] = {192, 0, 2, 9};
const uint8_t kIn6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kOut6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

void fail(const char* what) {
    fprintf(stderr, "filter_tcp: %s\n", what);
    abort();
}

void link(ipf_state_entry* is, uint32_t hv) {
    is->is_hv = ipf_state_bucket(softs, hv);
    is->is_hnext = table[is->is_hv];
    table[is->is_hv] = is;
}

void fixed_entry(ipf_state_entry* is, int v, uint8_t p, uint16_t sport, uint16_t dport) {
    ipf_mutex_init(&is->is_lock);
    is->is_v = static_cast<uint8_t>(v);
    is->is_p = p;
    memcpy(&is->is_src, v == 4 ? kIn4 : kIn6, v == 4 ? 4 : 16);
    memcpy(&is->is_dst, v == 4 ? kOut4 : kOut6, v == 4 ? 4 : 16);
    is->is_pass = FR_PASS | FR_KEEPSTATE;
    uint32_t hv = p;
    for (int k = 0; k < (v == 4 ? 1 : 4); k++) hv += is->is_src.i6[k] + is->is_dst.i6[k];
    if (p == IPPROTO_TCP || p == IPPROTO_UDP) {
        is->is_ps.is_ts.ts_sport = htons(sport);
        is->is_ps.is_ts.ts_dport = htons(dport);
        hv += htons(sport) + htons(dport);
    } else {
        is->is_ps.is_ics.ici_type = v == 4 ? 8 : 128;
        is->is_ps.is_ics.ici_id = htons(0x1234);
        hv += htons(0x1234);
    }
    link(is, hv);
}

bool setup() {
    net_host_setup();
    if (ipf_main_soft_create(&softc) == nullptr) return false;
    softc.state_soft = softs;
    for (int i = 0; i < IPF_TCP_NSTATES; i++) ipf_queue_init(&softs->ipf_state_tcptq[i], 100 + i);
    for (ipf_timeoutqueue* q : {&softs->ipf_state_udptq, &softs->ipf_state_udpacktq, &softs->ipf_state_icmptq,
                                &softs->ipf_state_icmpacktq, &softs->ipf_state_iptq, &softs->ipf_state_pending,
                                &softs->ipf_state_deletetq})
        ipf_queue_init(q, 10);
    softs->ipf_state_size = kSize;
    softs->ipf_state_table = table;
    for (uint32_t i = 0; i < kSize; i++) seeds[i] = i * 2654435761u;
    softs->ipf_state_seed = seeds;
    softs->ipf_state_seed_size = kSize;
    fixed_entry(&fixed[0], 4, IPPROTO_TCP, 1025, 80);
    fixed_entry(&fixed[1], 4, IPPROTO_UDP, 1000, 53);
    fixed_entry(&fixed[2], 4, IPPROTO_ICMP, 0, 0);
    fixed_entry(&fixed[3], 6, IPPROTO_TCP, 1025, 80);
    fixed_entry(&fixed[4], 6, IPPROTO_ICMPV6, 0, 0);
    return true;
}

// Describes the packet and moves the description onto an exact copy.
uint8_t* describe(const uint8_t* p, size_t n, int out, ipf_pktinfo* fin) {
    if (n < 20 || n > static_cast<size_t>(MCLBYTES)) return nullptr;
    const int hlen = (p[0] >> 4) == 6 ? 40 : (p[0] & 0xf) * 4;
    if (static_cast<size_t>(hlen) > n || hlen < 20) return nullptr;
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    if (n > static_cast<size_t>(MHLEN)) m_clget(m, MBUF_WAIT);
    memcpy(m->m_data, p, n);
    m->m_len = static_cast<int>(n);
    m->m_pkthdr.pktlen = static_cast<int>(n);
    *fin = {};
    fin->pi_main_soft = &softc;
    fin->pi_m = m;
    fin->pi_mp = &m;
    fin->pi_out = out;
    if (ipf_makefrip(hlen, mtod(m, struct ip*), fin) != 0 || fin->pi_m == nullptr) {
        if (m != nullptr) m_freem(m);
        return nullptr;
    }
    // The description's own length bounds what the paths may read.
    const size_t len = fin->pi_plen < static_cast<uint32_t>(m->m_len) ? fin->pi_plen : static_cast<size_t>(m->m_len);
    auto* copy = static_cast<uint8_t*>(malloc(len != 0 ? len : 1));
    memcpy(copy, mtod(m, uint8_t*), len);
    const size_t dp = static_cast<uint8_t*>(fin->pi_dp) - mtod(m, uint8_t*);
    m_freem(m);
    if (dp > len) {
        free(copy);
        return nullptr;
    }
    fin->pi_plen = static_cast<uint32_t>(len);
    if (fin->pi_dlen > len - dp) fin->pi_dlen = static_cast<uint32_t>(len - dp);
    fin->pi_m = nullptr;
    fin->pi_mp = nullptr;
    fin->pi_ip = reinterpret_cast<struct ip*>(copy);
    fin->pi_dp = copy + dp;
    return copy;
}

void tcp_path(const uint8_t* d, size_t n, uint8_t ctl) {
    if (n < 52) return;
    ipf_state_entry is{};
    ipf_mutex_init(&is.is_lock);
    is.is_p = IPPROTO_TCP;
    is.is_v = 4;
    memcpy(&is.is_src, kIn4, 4);
    memcpy(&is.is_dst, kOut4, 4);
    is.is_ps.is_ts.ts_sport = htons(1025);
    is.is_ps.is_ts.ts_dport = htons(80);
    is.is_sti.qe_state[0] = d[0] % 13;
    is.is_sti.qe_state[1] = d[1] % 13;
    const uint8_t f = d[2];
    if (f & 1) is.is_flags |= IS_TCPFSM;
    if (f & 2) is.is_flags |= IS_STRICT;
    if (f & 4) is.is_flags |= IS_LOOSE;
    if (f & 8) is.is_pass |= FR_NEWISN;
    if (f & 16) is.is_sti.qe_flags |= IPF_QE_RULEQ;
    memcpy(is.is_ps.is_ts.ts_data, d + 3, 48);
    for (ipf_tcp_side& s : is.is_ps.is_ts.ts_data) s.td_winscale %= 15;
    ipf_queueappend(softc.ticks, &is.is_sti, &softs->ipf_state_tcptq[is.is_sti.qe_state[0] % 12], &is);

    ipf_pktinfo fin;
    uint8_t* pkt = describe(d + 51, n - 51, (ctl >> 2) & 1, &fin);
    if (pkt != nullptr) {
        if (fin.pi_p == IPPROTO_TCP && !(fin.pi_flx & (PI_SHORT | PI_BAD | PI_FRAGBODY)) && fin.pi_dlen >= 20) {
            fin.pi_rev = (ctl >> 1) & 1;
            auto* tcp = static_cast<tcphdr*>(fin.pi_dp);
            const u_int before[2] = {is.is_sti.qe_state[0], is.is_sti.qe_state[1]};
            const int rv = ipf_tcp_window_check(&fin, tcp, &is);
            for (int k = 0; k < 2; k++) {
                if (is.is_ps.is_ts.ts_data[k].td_winscale > 14) fail("window scale above 14");
                if (is.is_sti.qe_state[k] != before[k] && is.is_sti.qe_state[k] >= IPF_TCP_NSTATES)
                    fail("a state written out of range");
            }
            if (rv == 1 && fin.pi_out) {
                ipf_checknewisn(&fin, &is);
                ipf_fixoutisn(&fin, &is);
            } else if (rv == 1) {
                ipf_fixinisn(&fin, &is);
            }
            ipf_tcp_side td{};
            (void)ipf_tcpoptions(softs, &fin, tcp, &td);
        }
        free(pkt);
    }
    ipf_deletequeueentry(&is.is_sti);
    mutex_destroy(&is.is_lock);
}

void icmp_path(const uint8_t* d, size_t n, uint8_t ctl) {
    ipf_pktinfo fin;
    uint8_t* pkt = describe(d, n, (ctl >> 2) & 1, &fin);
    if (pkt == nullptr) return;
    if (fin.pi_flx & PI_ICMPERR) {
        for (ipf_state_entry& is : fixed) is.is_pkts[0] = is.is_pkts[1] = is.is_pkts[2] = is.is_pkts[3] = 3;
        const size_t len = fin.pi_plen;
        uint8_t* before = static_cast<uint8_t*>(malloc(len));
        memcpy(before, pkt, len);
        ipf_state_entry* is = fin.pi_v == 6 ? ipf_checkicmp6matchingstate(&fin) : ipf_checkicmpmatchingstate(&fin);
        if (is != nullptr) {
            if (!rw_read_held(&softc.state_table_lock)) fail("hit without the state lock");
            rw_exit(&softc.state_table_lock);
        }
        if (rw_lock_held(&softc.state_table_lock)) fail("state lock left held");
        if (memcmp(before, pkt, len) != 0) fail("packet changed");
        free(before);
    }
    free(pkt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = setup();
    if (!ready || size < 1) return 0;
    softc.ticks++;
    if (data[0] & 1)
        icmp_path(data + 1, size - 1, data[0]);
    else
        tcp_path(data + 1, size - 1, data[0]);
    return 0;
}
