// Offload emulation for IPv6: TCP segmentation in software for interfaces
// that cannot cut segments, and completion of deferred checksums for
// packets looped back or sent through an interface that cannot sum them.

#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/nd6.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {

constexpr int TCPHDR_MIN = 20;
constexpr int TCP_SEQ_OFF = 4;
constexpr int TCP_DATAOFF_OFF = 12;
constexpr int TCP_FLAGS_OFF = 13;
constexpr int TCP_SUM_OFF = 16;
constexpr uint8_t TH_FIN = 0x01;
constexpr uint8_t TH_PSH = 0x08;
constexpr int IP6HDR = static_cast<int>(sizeof(struct ip6_hdr));

// Stores the 16-bit sum at off, in place when the first buffer holds it.
void store_sum(struct mbuf* m, int off, uint16_t sum) {
    if (off + static_cast<int>(sizeof sum) <= m->m_len) {
        // Byte moves: two bytes do not pay for a call.
        const auto* b = reinterpret_cast<const char*>(&sum);
        char* p = mtod(m, char*) + off;
        p[0] = b[0];
        p[1] = b[1];
    } else {
        m_copyback(m, off, sizeof sum, &sum);
    }
}

}  // namespace

extern "C" {

int ip6_tso_output_callback(void* vctx, struct mbuf* m) {
    const auto* ctx = static_cast<const struct ip6_tso_output_ctx*>(vctx);
    return nd6_output(ctx->ifp, ctx->origifp, m, ctx->dst, ctx->rt);
}

int ip6_tso_output(struct ifnet* ifp, struct ifnet* origifp, struct mbuf* m, const struct sockaddr_in6* dst,
                   struct rtentry* rt) {
    struct ip6_tso_output_ctx ctx = {ifp, origifp, dst, rt};
    return tcp6_segment(m, ip6_tso_output_callback, &ctx);
}

int tcp6_segment(struct mbuf* m, tcp6_segment_output_t output, void* ctx) {
    m->m_pkthdr.csum_flags = 0;
    if (m->m_len < IP6HDR) {
        m = m_pullup(m, IP6HDR);
        if (m == nullptr) return ENOMEM;
    }
    if (m->m_len < IP6HDR + TCPHDR_MIN) {
        m = m_pullup(m, IP6HDR + TCPHDR_MIN);
        if (m == nullptr) return ENOMEM;
    }
    const char* th = mtod(m, const char*) + IP6HDR;
    const int thlen = (static_cast<uint8_t>(th[TCP_DATAOFF_OFF]) >> 4) << 2;
    const int hdrlen = IP6HDR + thlen;
    const int mss = static_cast<int>(m->m_pkthdr.segsz);
    uint32_t seq = be32dec(th + TCP_SEQ_OFF);
    if (thlen < TCPHDR_MIN || mss <= 0 || m->m_pkthdr.pktlen < hdrlen) {
        // A zero segment size would never end; a header longer than the
        // packet cannot be cut.
        m_freem(m);
        return EINVAL;
    }

    struct mbuf* payload = m_split(m, hdrlen, MBUF_NOWAIT);
    if (payload == nullptr) {
        m_freem(m);
        return ENOMEM;
    }
    int error = 0;
    int left = payload->m_pkthdr.pktlen;
    if (left == 0) {
        m_freem(payload);
        payload = nullptr;
    }
    while (payload != nullptr) {
        struct mbuf* n = m_dup(m, 0, hdrlen, MBUF_NOWAIT);
        if (n != nullptr && n->m_len < hdrlen) n = m_pullup(n, hdrlen);
        if (n == nullptr) {
            error = ENOMEM;
            break;
        }
        // A tail shorter than a segment goes out as the last segment
        // rather than being lost.
        const int seglen = left < mss ? left : mss;
        struct mbuf* rest = nullptr;
        if (seglen < left) {
            rest = m_split(payload, seglen, MBUF_NOWAIT);
            if (rest == nullptr) {
                m_freem(n);
                error = ENOMEM;
                break;
            }
        }
        m_cat(n, payload);
        payload = rest;
        left -= seglen;

        n->m_pkthdr.pktlen = hdrlen + seglen;
        auto* ip6 = mtod(n, struct ip6_hdr*);
        ip6->ip6_plen = htons(static_cast<uint16_t>(thlen + seglen));
        char* nth = mtod(n, char*) + IP6HDR;
        be32enc(nth + TCP_SEQ_OFF, seq);
        seq += static_cast<uint32_t>(seglen);
        // FIN and PSH belong to the end of the data.
        if (left > 0) nth[TCP_FLAGS_OFF] = static_cast<char>(nth[TCP_FLAGS_OFF] & ~(TH_FIN | TH_PSH));
        memset(nth + TCP_SUM_OFF, 0, 2);
        const uint16_t sum = static_cast<uint16_t>(in6_cksum(n, IPPROTO_TCP, IP6HDR, static_cast<uint32_t>(thlen + seglen)));
        memcpy(nth + TCP_SUM_OFF, &sum, sizeof sum);

        error = output(ctx, n);
        if (error != 0) break;
    }
    m_freem(m);
    m_freem(payload);
    return error;
}

void ip6_undefer_csum(struct mbuf* m, size_t hdrlen, int csum_flags) {
    const int off = static_cast<int>(hdrlen);
    const int toff = static_cast<int>(m->m_pkthdr.csum_data >> 16);
    uint16_t plen;
    if (off + IP6HDR <= m->m_len) {
        memcpy(&plen, mtod(m, char*) + off + offsetof(struct ip6_hdr, ip6_plen), sizeof plen);
    } else {
        m_copydata(m, off + static_cast<int>(offsetof(struct ip6_hdr, ip6_plen)), sizeof plen, &plen);
    }
    const int len = ntohs(plen) + IP6HDR - toff;
    uint16_t sum = static_cast<uint16_t>(in6_cksum(m, 0, static_cast<uint32_t>(off + toff), static_cast<uint32_t>(len)));
    if (sum == 0 && (csum_flags & M_CSUM_UDPv6) != 0) sum = 0xffff;
    store_sum(m, off + toff + static_cast<int>(m->m_pkthdr.csum_data & 0xffff), sum);
    m->m_pkthdr.csum_flags &= ~static_cast<uint32_t>(csum_flags);
}

void in6_delayed_cksum(struct mbuf* m) {
    const int toff = static_cast<int>(m->m_pkthdr.csum_data >> 16);
    const int len = m->m_pkthdr.pktlen - toff;
    uint16_t sum = static_cast<uint16_t>(in6_cksum(m, 0, static_cast<uint32_t>(toff), static_cast<uint32_t>(len)));
    if (sum == 0 && (m->m_pkthdr.csum_flags & M_CSUM_UDPv6) != 0) sum = 0xffff;
    store_sum(m, toff + static_cast<int>(m->m_pkthdr.csum_data & 0xffff), sum);
}

}  // extern "C"
