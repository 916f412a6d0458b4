// Helpers shared by the application proxies that watch one translated
// connection: the fake rules their entries carry, the payload of the packet
// in hand, rewriting it in place and the probe packets that describe the
// first packet of a connection a protocol announces.
//
// Everything here runs on the packet path (NAT table lock held for
// reading): nothing sleeps, and no payload byte beyond the packet's own
// length is read.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_nat.h"
#include "netinet/ip_proxy.h"
#include "netinet/tcp.h"
#include "netinet/udp.h"
#include "sys/endian.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"

namespace ipf_pxy {

// Rule flags of the proxies' fake rules.
inline constexpr uint32_t FAKE_PASS = 0x2, FAKE_QUICK = 0x100, FAKE_KEEPSTATE = 0x400;
inline constexpr uint32_t FAKE_OUT = 0x4000, FAKE_IN = 0x8000;

// A fake rule as the proxies' NAT sessions and state entries record it:
// zeroed, flags, one reference that is never dropped, its lock.
inline void fakerule_init(ipf_rule* fr, uint32_t flags) {
    memset(fr, 0, sizeof(*fr));
    fr->fr_flags = flags;
    fr->fr_ref = 1;
    ipf_mutex_init(&fr->fr_lock);
    for (int i = 0; i < 4; i++) fr->fr_ifnames[i] = -1;
    fr->fr_group = fr->fr_grhead = -1;
}
inline void fakerule_fini(ipf_rule* fr) { mutex_destroy(&fr->fr_lock); }

inline struct ip* ip4(const ipf_pktinfo* fin) { return fin->pi_ip; }

// Length of the layer-4 header in front of the payload, 0 when the
// description has no whole TCP/UDP header.
inline int l4_hlen(const ipf_pktinfo* fin) {
    if (fin->pi_dp == nullptr || (fin->pi_flx & (PI_SHORT | PI_BAD))) return 0;
    if (fin->pi_p == IPPROTO_TCP) {
        if (fin->pi_dlen < sizeof(struct tcphdr)) return 0;
        const int off = static_cast<const struct tcphdr*>(fin->pi_dp)->th_off << 2;
        return off >= 20 && static_cast<uint32_t>(off) <= fin->pi_dlen ? off : 0;
    }
    if (fin->pi_p == IPPROTO_UDP) return fin->pi_dlen >= sizeof(struct udphdr) ? 8 : 0;
    return 0;
}

// Offset of the payload from the start of the chain.
inline int payload_off(const ipf_pktinfo* fin) { return fin->pi_ipoff + fin->pi_hlen + l4_hlen(fin); }

// Payload bytes of the packet: those after the layer-4 header that both the
// IP length and the chain hold; 0 without a whole header.
inline int payload_len(const ipf_pktinfo* fin) {
    const int hl = l4_hlen(fin);
    if (hl == 0 || fin->pi_m == nullptr) return 0;
    const int byip = static_cast<int>(fin->pi_dlen) - hl;
    const int bychain = static_cast<int>(mbufchainlen(fin->pi_m)) - payload_off(fin);
    const int n = byip < bychain ? byip : bychain;
    return n > 0 ? n : 0;
}

// Copies up to max payload bytes into buf; the number copied.
inline int copy_payload(const ipf_pktinfo* fin, void* buf, int max) {
    int n = payload_len(fin);
    if (n > max) n = max;
    if (n > 0) m_copydata(fin->pi_m, payload_off(fin), n, buf);
    return n;
}

inline uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t rd32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void wr16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void wr32(uint8_t* p, uint32_t v) {
    wr16(p, static_cast<uint16_t>(v >> 16));
    wr16(p + 2, static_cast<uint16_t>(v));
}

// RFC 1624 update of a header checksum for one 16-bit word changing.
inline void sum_update16(uint16_t* sum, uint16_t oldv, uint16_t newv) {
    uint32_t s = static_cast<uint16_t>(~*sum);
    s += static_cast<uint16_t>(~oldv);
    s += newv;
    s = (s & 0xffff) + (s >> 16);
    s = (s & 0xffff) + (s >> 16);
    *sum = static_cast<uint16_t>(~s);
}

// Grows or shrinks the packet's lengths by inc after its payload changed
// size: packet length, IPv4 total length (header checksum kept right) or
// IPv6 payload length, the layer-4 length and, for UDP, the datagram
// length.  The layer-4 checksum is the framework's to redo.
void grow(ipf_pktinfo* fin, int inc);

// Replaces oldlen payload bytes at payload offset off with newlen bytes of
// buf, moving what follows them; the chain grows or is trimmed by the
// difference.  false, the packet unchanged, when the chain cannot grow or
// the range lies outside the payload.  Lengths of the headers are not
// touched (see grow).
[[nodiscard]] bool splice(ipf_pktinfo* fin, int off, int oldlen, const void* buf, int newlen);

// Scratch for a probe: its description and the zeroed layer-4 header it
// points at (room for a TCP header; UDP and GRE use the start).
struct probe {
    ipf_pktinfo fi;
    union {
        struct tcphdr tcp;
        struct udphdr udp;
        uint8_t raw[20];
    } l4;
};

// The probe starts as a copy of the packet description marked *ignore*,
// with its layer-4 pointer at the probe's own zeroed header.
inline void probe_init(probe* pr, const ipf_pktinfo* fin) {
    memcpy(&pr->fi, fin, sizeof(pr->fi));
    memset(&pr->l4, 0, sizeof(pr->l4));
    pr->fi.pi_flx |= IPF_PROXY_PI_IGNORE;
    pr->fi.pi_dp = &pr->l4;
}

// The probe as a TCP SYN of an empty segment: data offset 5, window 8192,
// payload 20 and packet length header + 20; flags reduced to low-TTL,
// fragment, TCP/UDP, options and ignore.
inline void probe_tcp_syn(probe* pr) {
    pr->l4.tcp.th_off = 5;
    pr->l4.tcp.th_win = htons(8192);
    pr->l4.tcp.th_flags = TH_SYN;
    pr->fi.pi_tcpf = TH_SYN;
    pr->fi.pi_dlen = sizeof(struct tcphdr);
    pr->fi.pi_plen = pr->fi.pi_hlen + sizeof(struct tcphdr);
    pr->fi.pi_flx &= PI_LOWTTL | PI_FRAG | PI_TCPUDP | PI_OPTIONS | IPF_PROXY_PI_IGNORE;
    pr->fi.pi_flx |= IPF_PROXY_PI_IGNORE;
}

// The probe's addresses (IPv4, network order).
inline void probe_addrs(probe* pr, uint32_t src, uint32_t dst) {
    pr->fi.pi_src.i6[0] = src;
    pr->fi.pi_dst.i6[0] = dst;
}

// The IP header fields a proxy changes for the duration of a call into
// the NAT and state modules, put back by restore.  Addresses and protocol
// are kept for IPv4 only (the proxies that change them serve IPv4 only).
struct iphdr_save {
    ipf_pktinfo* fin = nullptr;
    uint16_t len = 0;
    uint8_t p = 0;
    struct in_addr src {}, dst {};
    uint16_t* lenfield() const {
        uint8_t* ip = reinterpret_cast<uint8_t*>(fin->pi_ip);
        return reinterpret_cast<uint16_t*>(ip + (fin->pi_v == 4 ? 2 : 4));
    }
    void save(ipf_pktinfo* f) {
        fin = f;
        len = *lenfield();
        if (f->pi_v == 4) {
            p = f->pi_ip->ip_p;
            src = f->pi_ip->ip_src;
            dst = f->pi_ip->ip_dst;
        }
    }
    // The header as that of a packet of n layer-4 bytes.
    void set_l4len(unsigned n) const {
        *lenfield() = htons(static_cast<uint16_t>(fin->pi_v == 4 ? fin->pi_hlen + n : n));
    }
    void restore() const {
        *lenfield() = len;
        if (fin->pi_v == 4) {
            fin->pi_ip->ip_p = p;
            fin->pi_ip->ip_src = src;
            fin->pi_ip->ip_dst = dst;
        }
    }
};

// Creates a NAT session from a rule for a probe under the NAT module's
// new-session mutex, and on success takes it through ipf_nat_proto and
// ipf_nat_update under its own lock; the session or none.
ipf_nat_session* nat_add(ipf_pktinfo* fi, ipf_nat_rule* np, ipf_nat_session** natsave, uint32_t flags, int dir);

// The result word of a packet operation.
inline constexpr int EXIT_DROP = 1 << 16;
inline constexpr int EXIT_DETACH = 2 << 16;
// The error result (all bits set): the packet is left as it is.
inline constexpr int EXIT_ERROR = -1;

}  // namespace ipf_pxy
