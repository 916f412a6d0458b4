// Payload rewriting and back-channel creation shared by the proxies.
#include "netinet/ip_proxy_common.h"

#include "netinet6/ip6.h"

namespace ipf_pxy {

void grow(ipf_pktinfo* fin, int inc) {
    if (inc == 0) return;
    fin->pi_plen = static_cast<uint32_t>(static_cast<int>(fin->pi_plen) + inc);
    fin->pi_dlen = static_cast<uint32_t>(static_cast<int>(fin->pi_dlen) + inc);
    if (fin->pi_v == 4) {
        struct ip* ip = fin->pi_ip;
        const uint16_t old = ip->ip_len;
        ip->ip_len = htons(static_cast<uint16_t>(ntohs(old) + inc));
        sum_update16(&ip->ip_sum, old, ip->ip_len);
    } else {
        auto* ip6 = reinterpret_cast<struct ip6_hdr*>(fin->pi_ip);
        ip6->ip6_plen = htons(static_cast<uint16_t>(ntohs(ip6->ip6_plen) + inc));
    }
    if (fin->pi_p == IPPROTO_UDP) {
        auto* uh = static_cast<struct udphdr*>(fin->pi_dp);
        uh->uh_ulen = htons(static_cast<uint16_t>(ntohs(uh->uh_ulen) + inc));
    }
}

bool splice(ipf_pktinfo* fin, int off, int oldlen, const void* buf, int newlen) {
    struct mbuf* m = fin->pi_m;
    const int plen = payload_len(fin);
    if (m == nullptr || off < 0 || oldlen < 0 || newlen < 0 || off + oldlen > plen) return false;
    const int base = payload_off(fin);
    const int chain = static_cast<int>(mbufchainlen(m));
    // Bytes of the payload behind the replaced range (a chain longer than
    // the packet, link-layer padding, is cut first).
    if (chain > base + plen) m_adj(m, -(chain - base - plen));
    const int tail = plen - off - oldlen;
    const int at = base + off;
    uint8_t chunk[64];
    if (newlen > oldlen) {
        const int inc = newlen - oldlen;
        // Grow the chain first; its new bytes are overwritten below.
        uint8_t zero[64] = {};
        for (int left = inc; left > 0;) {
            const int n = left < 64 ? left : 64;
            if (!m_append(m, n, zero)) {
                const int have = static_cast<int>(mbufchainlen(m)) - base - plen;
                if (have > 0) m_adj(m, -have);
                return false;
            }
            left -= n;
        }
        // Move the tail back to front so no byte is overwritten before it moved.
        for (int done = 0; done < tail;) {
            const int n = tail - done < 64 ? tail - done : 64;
            const int from = at + oldlen + tail - done - n;
            m_copydata(m, from, n, chunk);
            m_copyback(m, from + inc, n, chunk);
            done += n;
        }
    } else if (newlen < oldlen) {
        const int dec = oldlen - newlen;
        for (int done = 0; done < tail;) {
            const int n = tail - done < 64 ? tail - done : 64;
            const int from = at + oldlen + done;
            m_copydata(m, from, n, chunk);
            m_copyback(m, from - dec, n, chunk);
            done += n;
        }
        m_adj(m, -dec);
    }
    if (newlen > 0) m_copyback(m, at, newlen, buf);
    return true;
}

ipf_nat_session* nat_add(ipf_pktinfo* fi, ipf_nat_rule* np, ipf_nat_session** natsave, uint32_t flags, int dir) {
    ipf_main_soft* softc = fi->pi_main_soft;
    auto* softn = static_cast<ipf_nat_soft*>(softc->nat_soft);
    ipf_nat_session* nat;
    {
        spin_guard g(&softn->ipf_nat_new);
        nat = fi->pi_v == 4 ? ipf_nat_add(fi, np, natsave, flags, dir) : ipf_nat6_add(fi, np, natsave, flags, dir);
    }
    if (nat == nullptr) return nullptr;
    ipf_nat_proto(fi, nat, flags);
    spin_guard g(&nat->nat_lock);
    ipf_nat_update(fi, nat);
    return nat;
}

}  // namespace ipf_pxy
