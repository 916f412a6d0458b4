// libFuzzer target: payloads through the application proxies for remote
// shell, NetBIOS, IRC DCC, RealAudio, PPTP, IKE, DNS and the RPC binder,
// over the proxies' test world (netinet/tests/ip_pxy_world.cpp: the NAT and
// state calls recorded, not made).  The payload is cut into segments at
// places the input chooses, each segment a packet of its own whose payload
// is itself spread over two mbufs, so that every proxy meets messages split
// anywhere and chains cut anywhere.  After each input every mbuf is back.
//
// Input: byte 0: the proxy (low three bits) and bit 3 the session's
// direction (inbound when set); bytes 1-3: the lengths of the first three
// segments (the fourth takes the rest); byte 4: bit n set makes segment n
// go the other way (server to client); then the payload.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "net/tests/net_host_setup.h"
#include "netinet/ip_proxy_apps.h"
#include "netinet/ip_proxy_common.h"
#include "netinet/tests/ip_pxy_world.h"
#include "sys/mbuf.h"
#include "sys/pool.h"
#include "netinet/fuzz/fuzz_no_rtsock.h"

using namespace pxy_test;

extern struct pool_cache* mb_cache;

namespace {

enum Kind { RCMD, NETBIOS, IRC, RAUDIO, PPTP, IPSEC, DNS, RPCB };

struct Flow {
    int proto;
    uint16_t cport, sport;  // client and server ports
};
const Flow flows[] = {{IPPROTO_TCP, 1022, 514}, {IPPROTO_UDP, 138, 138}, {IPPROTO_TCP, 40001, 6667},
                      {IPPROTO_TCP, 3000, 7070}, {IPPROTO_TCP, 1200, 1723}, {IPPROTO_UDP, 500, 500},
                      {IPPROTO_UDP, 3333, 53},   {IPPROTO_UDP, 700, 111}};

bool ready;

// One packet of the flow with this payload; to_server picks the direction.
Bytes packet(const Flow& f, bool to_server, uint32_t seq, uint32_t ack, const Bytes& payload) {
    const char* c = "203.0.113.1";
    const char* s = "198.51.100.20";
    if (f.proto == IPPROTO_TCP)
        return to_server ? tcp_packet(c, s, f.cport, f.sport, seq, ack, TH_ACK | TH_PUSH, payload)
                         : tcp_packet(s, c, f.sport, f.cport, seq, ack, TH_ACK | TH_PUSH, payload);
    return to_server ? udp_packet(c, s, f.cport, f.sport, payload) : udp_packet(s, c, f.sport, f.cport, payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!ready) {
        net_host_setup();
        ipf_p_rcmd_main_load();
        ipf_p_netbios_main_load();
        ipf_p_irc_main_load();
        ipf_p_raudio_main_load();
        ipf_p_pptp_main_load();
        ipf_p_rpcb_main_load();
        ready = true;
    }
    // A segment fits a cluster (the world's packets are one cluster or two).
    if (size < 5 || size > 1400) return 0;
    const int kind = data[0] & 7;
    const int dir = (data[0] & 8) ? NAT_INBOUND : NAT_OUTBOUND;
    const Flow& f = flows[kind];
    const Bytes payload(data + 5, data + size);
    size_t cuts[4] = {data[1], data[2], data[3], payload.size()};
    const unsigned mb0 = pool_cache_outstanding(mb_cache);

    World w;
    world_up(&w);
    rw_enter(&w.softc->nat_table_lock, RW_READER);
    ipf_nat_session* nat = nat_session(dir, f.proto, "10.1.1.1", "198.51.100.20", "203.0.113.1", "198.51.100.20",
                                       f.cport, f.sport, f.cport, f.sport);
    ipf_proxy_session aps{};
    void* soft = nullptr;
    if (kind == IPSEC) {
        soft = ipf_p_ipsec_soft_create(w.softc);
        if (soft != nullptr && ipf_p_ipsec_soft_init(w.softc, soft) != 0) abort();
    } else if (kind == DNS) {
        soft = ipf_p_dns_soft_create(w.softc);
        for (const char* p : {".example.com", "*test", "x.y"}) {
            ipf_proxy_ctl_request r{};
            r.apc_cmd = IPF_DNS_ADD;
            r.apc_arg = 1;
            r.apc_dsize = strlen(p);
            r.apc_data = ipf_proxy_zalloc(r.apc_dsize);
            memcpy(r.apc_data, p, r.apc_dsize);
            (void)ipf_p_dns_ctl(w.softc, soft, &r);
            ipf_proxy_kfree(r.apc_data, r.apc_dsize);
        }
    }

    uint32_t seq[2] = {1000, 5000};  // client, server
    size_t at = 0;
    bool created = false;
    for (int i = 0; i < 4 && at <= payload.size(); i++) {
        size_t n = i < 3 ? cuts[i] : payload.size() - at;
        if (n > payload.size() - at) n = payload.size() - at;
        const Bytes seg(payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(at + n));
        at += n;
        const bool back = (data[4] >> i) & 1;  // server to client
        const bool to_server = !back;
        const int out = (dir == NAT_OUTBOUND) == to_server;
        const Bytes b = packet(f, to_server, seq[back], seq[!back], seg);
        seq[back] += static_cast<uint32_t>(seg.size());
        // Headers in the first mbuf, the payload split between two.
        const size_t hl = f.proto == IPPROTO_TCP ? 40 : 28;
        Pkt p(b, out, hl + seg.size() / 2);
        if (!created) {
            int rc = 0;
            switch (kind) {
            case RCMD: rc = ipf_p_rcmd_new(nullptr, &p.fin, &aps, nat); break;
            case IRC: rc = ipf_p_irc_new(nullptr, &p.fin, &aps, nat); break;
            case RAUDIO: rc = ipf_p_raudio_new(nullptr, &p.fin, &aps, nat); break;
            case PPTP: rc = ipf_p_pptp_new(nullptr, &p.fin, &aps, nat); break;
            case IPSEC: rc = soft ? ipf_p_ipsec_new(soft, &p.fin, &aps, nat) : -1; break;
            case DNS: rc = soft ? ipf_p_dns_new(soft, &p.fin, &aps, nat) : -1; break;
            case RPCB: rc = ipf_p_rpcb_new(nullptr, &p.fin, &aps, nat); break;
            default: break;
            }
            created = true;
            if (rc != 0) break;
        }
        switch (kind) {
        case RCMD:
            (void)(out ? ipf_p_rcmd_out(nullptr, &p.fin, &aps, nat) : ipf_p_rcmd_in(nullptr, &p.fin, &aps, nat));
            break;
        case NETBIOS: (void)ipf_p_netbios_out(nullptr, &p.fin, &aps, nat); break;
        case IRC: (void)ipf_p_irc_out(nullptr, &p.fin, &aps, nat); break;
        case RAUDIO:
            (void)(out ? ipf_p_raudio_out(nullptr, &p.fin, &aps, nat) : ipf_p_raudio_in(nullptr, &p.fin, &aps, nat));
            break;
        case PPTP: (void)ipf_p_pptp_inout(nullptr, &p.fin, &aps, nat); break;
        case IPSEC:
            (void)ipf_p_ipsec_match(&p.fin, &aps, nat);
            (void)ipf_p_ipsec_inout(soft, &p.fin, &aps, nat);
            break;
        case DNS:
            (void)ipf_p_dns_match(&p.fin, &aps, nat);
            (void)ipf_p_dns_inout(soft, &p.fin, &aps, nat);
            break;
        case RPCB:
            (void)(out ? ipf_p_rpcb_out(nullptr, &p.fin, &aps, nat) : ipf_p_rpcb_in(nullptr, &p.fin, &aps, nat));
            break;
        }
        // The chain must still hold exactly the packet its header describes.
        const Bytes after = p.bytes();
        if (after.size() != ntohs(p.fin.pi_ip->ip_len)) abort();
    }

    switch (kind) {
    case RCMD: ipf_p_rcmd_del(w.softc, &aps); break;
    case PPTP: ipf_p_pptp_del(w.softc, &aps); break;
    case IPSEC: ipf_p_ipsec_del(w.softc, &aps); break;
    case DNS: ipf_p_dns_del(w.softc, &aps); break;
    case RPCB: ipf_p_rpcb_del(w.softc, &aps); break;
    default: break;
    }
    if (aps.aps_data != nullptr) ipf_proxy_kfree(aps.aps_data, static_cast<size_t>(aps.aps_psize));
    if (kind == IPSEC && soft != nullptr) {
        ipf_p_ipsec_soft_fini(w.softc, soft);
        ipf_p_ipsec_soft_destroy(w.softc, soft);
    } else if (kind == DNS && soft != nullptr) {
        ipf_p_dns_soft_destroy(w.softc, soft);
    }
    rw_exit(&w.softc->nat_table_lock);
    world_down(&w);
    if (ipf_p_rpcb_outstanding() != 0) abort();
    if (pool_cache_outstanding(mb_cache) != mb0) abort();
    return 0;
}
