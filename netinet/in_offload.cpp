// Offload emulation for IPv4: TCP segmentation in software for interfaces
// that cannot cut segments themselves, and the completion of deferred
// checksums for packets that are looped back instead of sent.

#include "netinet/in_offload.h"

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {

// The TCP header fields the segmentation rewrites (RFC 793).
constexpr int TCPHDR_MIN = 20;
constexpr int TCP_SEQ_OFF = 4;
constexpr int TCP_DATAOFF_OFF = 12;
constexpr int TCP_FLAGS_OFF = 13;
constexpr int TCP_SUM_OFF = 16;
constexpr uint8_t TH_FIN = 0x01;
constexpr uint8_t TH_PSH = 0x08;

inline void put16n(char* p, uint16_t v) { memcpy(p, &v, sizeof v); }

}  // namespace

extern "C" {

int ip_tso_output_callback(void* vctx, struct mbuf* m) {
    const auto* ctx = static_cast<const struct ip_tso_output_ctx*>(vctx);
    return ctx->ifp->if_output(ctx->ifp, m, ctx->dst, ctx->rt);
}

int ip_tso_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt) {
    struct ip_tso_output_ctx ctx = {ifp, dst, rt};
    return tcp4_segment(m, ip_tso_output_callback, &ctx);
}

int tcp4_segment(struct mbuf* m, tcp4_segment_output_t output, void* ctx) {
    m->m_pkthdr.csum_flags = 0;
    if (m->m_len < static_cast<int>(sizeof(struct ip))) {
        m = m_pullup(m, sizeof(struct ip));
        if (m == nullptr) return ENOMEM;
    }
    const int iphlen = mtod(m, struct ip*)->ip_hl << 2;
    if (m->m_len < iphlen + TCPHDR_MIN) {
        m = m_pullup(m, iphlen + TCPHDR_MIN);
        if (m == nullptr) return ENOMEM;
    }
    const char* th = mtod(m, const char*) + iphlen;
    const int thlen = (static_cast<uint8_t>(th[TCP_DATAOFF_OFF]) >> 4) << 2;
    const int hdrlen = iphlen + thlen;
    const int mss = static_cast<int>(m->m_pkthdr.segsz);
    uint16_t id = ntohs(mtod(m, struct ip*)->ip_id);
    uint32_t seq = be32dec(th + TCP_SEQ_OFF);
    if (thlen < TCPHDR_MIN || mss <= 0 || m->m_pkthdr.pktlen < hdrlen) {
        // Nothing sensible to cut: a zero segment size would never end.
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
        if (n == nullptr) {
            error = ENOMEM;
            break;
        }
        if (n->m_len < hdrlen) {
            n = m_pullup(n, hdrlen);
            if (n == nullptr) {
                error = ENOMEM;
                break;
            }
        }
        // The tail shorter than a segment goes out as the last segment.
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
        auto* ip = mtod(n, struct ip*);
        ip->ip_len = htons(static_cast<uint16_t>(hdrlen + seglen));
        ip->ip_id = htons(id);
        id++;
        char* nth = mtod(n, char*) + iphlen;
        be32enc(nth + TCP_SEQ_OFF, seq);
        seq += static_cast<uint32_t>(seglen);
        // FIN and PSH belong to the end of the data: only the last
        // segment keeps them.
        if (left > 0) nth[TCP_FLAGS_OFF] = static_cast<char>(nth[TCP_FLAGS_OFF] & ~(TH_FIN | TH_PSH));
        ip->ip_sum = 0;
        ip->ip_sum = static_cast<uint16_t>(in_cksum(n, iphlen));
        put16n(nth + TCP_SUM_OFF, 0);
        put16n(nth + TCP_SUM_OFF, static_cast<uint16_t>(in4_cksum(n, IPPROTO_TCP, iphlen, thlen + seglen)));

        error = output(ctx, n);
        if (error != 0) break;
    }
    m_freem(m);
    m_freem(payload);
    return error;
}

void ip_undefer_csum(struct mbuf* m, size_t hdrlen, int csum_flags) {
    const int off = static_cast<int>(hdrlen);
    const int iphl = static_cast<int>(m->m_pkthdr.csum_data >> 16);
    const bool direct = m->m_len >= off + static_cast<int>(sizeof(struct ip));
    uint16_t ip_len;
    if (direct) {
        memcpy(&ip_len, mtod(m, char*) + off + offsetof(struct ip, ip_len), sizeof ip_len);
    } else {
        m_copydata(m, off + static_cast<int>(offsetof(struct ip, ip_len)), sizeof ip_len, &ip_len);
    }
    const int totlen = ntohs(ip_len);

    if (csum_flags & M_CSUM_IPv4) {
        const uint16_t sum = static_cast<uint16_t>(in4_cksum(m, 0, off, iphl));
        const int at = off + static_cast<int>(offsetof(struct ip, ip_sum));
        if (direct) {
            memcpy(mtod(m, char*) + at, &sum, sizeof sum);
        } else {
            m_copyback(m, at, sizeof sum, &sum);
        }
    }
    if (csum_flags & (M_CSUM_TCPv4 | M_CSUM_UDPv4)) {
        uint16_t sum = static_cast<uint16_t>(in4_cksum(m, 0, off + iphl, totlen - iphl));
        if (sum == 0 && (csum_flags & M_CSUM_UDPv4)) sum = 0xffff;
        const int at = off + iphl + static_cast<int>(m->m_pkthdr.csum_data & 0xffff);
        if (at + static_cast<int>(sizeof sum) <= m->m_len) {
            memcpy(mtod(m, char*) + at, &sum, sizeof sum);
        } else {
            m_copyback(m, at, sizeof sum, &sum);
        }
    }
    m->m_pkthdr.csum_flags ^= static_cast<uint32_t>(csum_flags);
}

}  // extern "C"
