// ICMP and ICMPv6 errors against state entries: an error that no entry
// matches directly may quote a packet of a flow the table knows.  The
// quoted header is described as a packet of its own, travelling the
// other way, and looked up; each entry then decides whether it lets one
// more error through.
//
// The quoted packet is parsed with no buffer attached: the description
// then reads only the bytes the error carries, all of them checked to lie
// in the packet's first buffer, and no pull-up can touch the error itself.
#include "lib/libkern/libkern.h"

#include "netinet6/icmp6.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_state.h"
#include "netinet/ip_state_tcp.h"
#include "netinet/tcp.h"
#include "netinet6/ip6.h"
#include "sys/endian.h"
#include "sys/mbuf.h"
#include "sys/rwlock.h"

namespace {

inline ipf_state_soft* state_soft(const ipf_pktinfo* fin) {
    return static_cast<ipf_state_soft*>(fin->pi_main_soft->state_soft);
}

inline uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline uint16_t rd16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// Bytes of the packet readable from p on inside its first buffer (the
// whole description's length without a buffer).
size_t first_room(const ipf_pktinfo* fin, const uint8_t* p) {
    const struct mbuf* m = fin->pi_m;
    if (m == nullptr) {
        const auto* ip = reinterpret_cast<const uint8_t*>(fin->pi_ip);
        return p >= ip && p <= ip + fin->pi_plen ? static_cast<size_t>(ip + fin->pi_plen - p) : 0;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(m->m_data);
    const uint8_t* e = b + m->m_len;
    return p >= b && p <= e ? static_cast<size_t>(e - p) : 0;
}

// The description of the quoted packet: the error's, turned round, with
// no buffer, checksums not verified, and its own headers parsed.
void describe_quoted(const ipf_pktinfo* fin, ipf_pktinfo* ofin, uint8_t* qip, int qhlen) {
    *ofin = *fin;
    ofin->pi_flx = PI_NOCKSUM;
    ofin->pi_out = !fin->pi_out;
    ofin->pi_ifp = fin->pi_ifp;
    ofin->pi_m = nullptr;
    ofin->pi_mp = nullptr;
    ofin->pi_fraghdr = nullptr;
    (void)ipf_makefrip(qhlen, reinterpret_cast<struct ip*>(qip), ofin);
    ofin->pi_flx &= ~(PI_BAD | PI_SHORT);
}

// A quoted transport header may be cut after its first eight bytes: the
// match reads a full header from a zeroed copy instead.
void quoted_tcp(const uint8_t* l4, size_t have, tcphdr* out) {
    memset(out, 0, sizeof(*out));
    memcpy(out, l4, have < sizeof(*out) ? have : sizeof(*out));
}

}  // namespace

int ipf_allowstateicmp(ipf_pktinfo* fin, ipf_state_entry* is, const ipf_addr* src) {
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_state_soft* softs = state_soft(fin);
    ipf_state_statistics& st = softs->ipf_state_stats;

    ipf_rule* fr = is->is_rule;
    if (fr != nullptr && fr->fr_icmpgrp != nullptr && fr->fr_icmpgrp->fg_start != nullptr) {
        // The group's rules see the error as the check would; what the scan
        // leaves in the description is put back.
        ipf_rule* savefr = fin->pi_fr;
        const int32_t saverule = fin->pi_rule;
        char savegroup[sizeof(fin->pi_group)];
        memcpy(savegroup, fin->pi_group, sizeof(savegroup));
        fin->pi_fr = fr->fr_icmpgrp->fg_start;
        const uint32_t pass = ipf_scanlist(fin, softc->default_pass);
        fin->pi_fr = savefr;
        fin->pi_rule = saverule;
        memcpy(fin->pi_group, savegroup, sizeof(savegroup));
        if ((pass & FR_CMDMASK) == FR_BLOCK) {
            st.iss_icmp_headblock++;
            return static_cast<int>(pass);
        }
    }

    const size_t alen = is->is_v == 6 ? 16 : 4;
    const int rev = memcmp(src, &is->is_src, alen) == 0 ? 1 : 0;
    fin->pi_rev = rev;

    if (is->is_pass & FR_NOICMPERR) {
        st.iss_icmp_banned++;
        return 1;
    }

    const int out = fin->pi_out ? 1 : 0;
    const int i = 2 * rev + out;
    const int o = 2 * (1 - rev) + (1 - out);
    {
        mutex_guard g(&is->is_lock);
        // At most one error more in a direction than packets went the
        // other way.
        if (is->is_icmppkts[i] <= is->is_pkts[o]) {
            is->is_icmppkts[i]++;
            st.iss_icmp_hits++;
            return 0;
        }
    }
    st.iss_icmp_toomany++;
    return 1;
}

// Exempt: a match returns holding state_table_lock and a miss does not,
// a contract keyed on the returned pointer that the analysis cannot express.
ipf_state_entry* ipf_checkicmpmatchingstate(ipf_pktinfo* fin) NO_THREAD_SAFETY_ANALYSIS {
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_state_soft* softs = state_soft(fin);
    ipf_state_statistics& st = softs->ipf_state_stats;

    const uint32_t icmplen = fin->pi_dlen;
    if (fin->pi_v != 4 || fin->pi_hlen != sizeof(struct ip) || fin->pi_plen < 48 ||
        !(fin->pi_flx & PI_ICMPERR) || fin->pi_dp == nullptr) {
        st.iss_icmp_bad++;
        return nullptr;
    }
    auto* icmp = static_cast<uint8_t*>(fin->pi_dp);
    uint8_t* qip = icmp + 8;
    if (first_room(fin, icmp) < 8 + 20) {
        st.iss_icmp_short++;
        return nullptr;
    }
    // The quoted header is parsed by its own version: another version
    // would be read with a length field this code did not bound.
    if ((qip[0] >> 4) != 4) {
        st.iss_icmp_bad++;
        return nullptr;
    }
    const uint32_t qhlen = static_cast<uint32_t>(qip[0] & 0xf) << 2;
    // Eight bytes past the quoted header hold the ports or the echo id.
    // The error's own length decides: headers before it (AH) make the
    // packet's length say more than the error holds.
    if (qhlen < 20 || fin->pi_plen <= qhlen + 35 || icmplen < 8 + qhlen + 8 ||
        first_room(fin, qip) < icmplen - 8) {
        st.iss_icmp_short++;
        return nullptr;
    }

    // Described with the length of what is quoted, then put back.
    uint8_t savelen[2];
    memcpy(savelen, qip + 2, 2);
    be16enc(qip + 2, static_cast<uint16_t>(icmplen - 8));
    ipf_pktinfo ofin;
    describe_quoted(fin, &ofin, qip, static_cast<int>(qhlen));
    memcpy(qip + 2, savelen, 2);

    const uint8_t qp = qip[9];
    ipf_addr src, dst;
    memset(&src, 0, sizeof(src));
    memset(&dst, 0, sizeof(dst));
    src.i6[0] = rd32(qip + 12);
    dst.i6[0] = rd32(qip + 16);
    uint32_t hv = qp + src.i6[0] + dst.i6[0];
    const uint8_t* l4 = qip + qhlen;
    const size_t l4have = icmplen - 8 - qhlen;
    tcphdr qtcp;
    tcphdr* tcp = nullptr;
    uint16_t qid = 0;

    switch (qp) {
    case IPPROTO_ICMP: {
        // An error about an error would let errors breed.
        if (l4have < 1 || l4[0] == ICMP_UNREACH || l4[0] == ICMP_SOURCEQUENCH || l4[0] == ICMP_REDIRECT ||
            l4[0] == ICMP_TIMXCEED || l4[0] == ICMP_PARAMPROB) {
            st.iss_icmp_icmperr++;
            return nullptr;
        }
        if (l4have < 6) {
            st.iss_icmp_short++;
            return nullptr;
        }
        qid = rd16(l4 + 4);
        hv += qid;
        break;
    }
    case IPPROTO_TCP:
    case IPPROTO_UDP:
        hv += rd16(l4) + rd16(l4 + 2);
        quoted_tcp(l4, l4have, &qtcp);
        tcp = &qtcp;
        break;
    default:
        st.iss_icmp_miss++;
        return nullptr;
    }

    rw_enter(&softc->state_table_lock, RW_READER);
    for (ipf_state_entry* is = softs->ipf_state_table[ipf_state_bucket(softs, hv)]; is != nullptr; is = is->is_hnext) {
        if (is->is_p != qp || is->is_v != 4) continue;
        if (qp == IPPROTO_ICMP && ((is->is_pass & FR_NOICMPERR) || is->is_ps.is_ics.ici_id != qid)) continue;
        if (ipf_matchsrcdst(&ofin, is, &src, &dst, tcp, IPF_STATE_FLXMASK_ICMPERR) == nullptr) continue;
        if (ipf_allowstateicmp(fin, is, &src) == 0) return is;  // state lock held
    }
    rw_exit(&softc->state_table_lock);
    st.iss_icmp_miss++;
    return nullptr;
}

// Exempt: a match returns holding state_table_lock and a miss does not,
// a contract keyed on the returned pointer that the analysis cannot express.
ipf_state_entry* ipf_checkicmp6matchingstate(ipf_pktinfo* fin) NO_THREAD_SAFETY_ANALYSIS {
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_state_soft* softs = state_soft(fin);
    ipf_state_statistics& st = softs->ipf_state_stats;

    const uint32_t icmplen = fin->pi_dlen;
    if (fin->pi_v != 6 || fin->pi_plen < 48 || !(fin->pi_flx & PI_ICMPERR) || fin->pi_dp == nullptr) {
        st.iss_icmp_bad++;
        return nullptr;
    }
    auto* icmp = static_cast<uint8_t*>(fin->pi_dp);
    uint8_t* qip = icmp + 8;
    const size_t qhlen = sizeof(struct ip6_hdr);
    if (icmplen < 8 + qhlen || first_room(fin, qip) < icmplen - 8) {
        st.iss_icmp_short++;
        return nullptr;
    }

    if ((qip[0] >> 4) != 6) {
        st.iss_icmp_bad++;
        return nullptr;
    }
    // The payload length is what the error quotes beyond the header, so
    // that the description stays inside the error.
    uint8_t savelen[2];
    memcpy(savelen, qip + 4, 2);
    be16enc(qip + 4, static_cast<uint16_t>(icmplen - 8 - qhlen));
    ipf_pktinfo ofin;
    describe_quoted(fin, &ofin, qip, static_cast<int>(qhlen));
    memcpy(qip + 4, savelen, 2);

    ipf_addr src, dst;
    memcpy(&src, qip + 8, 16);
    memcpy(&dst, qip + 24, 16);
    // The quoted packet's last header, as its description found it.
    const uint8_t qp = ofin.pi_p;
    const auto* l4 = static_cast<const uint8_t*>(ofin.pi_dp);
    const uint8_t* qend = qip + (icmplen - 8);
    const size_t l4have = l4 != nullptr && l4 >= qip && l4 <= qend ? static_cast<size_t>(qend - l4) : 0;

    if (qp == IPPROTO_ICMPV6 && l4have >= 1 && l4[0] < ICMP6_ECHO_REQUEST) {
        st.iss_icmp6_notinfo++;
        return nullptr;
    }

    uint32_t hv = qp;
    for (int k = 0; k < 4; k++) hv += src.i6[k];
    const bool mcast_dst = qp == IPPROTO_ICMPV6 && dst.bytes[0] == 0xff;
    if (!mcast_dst)
        for (int k = 0; k < 4; k++) hv += dst.i6[k];
    tcphdr qtcp;
    tcphdr* tcp = nullptr;
    uint16_t qid = 0;
    uint8_t qtype = 0;
    if (qp == IPPROTO_TCP || qp == IPPROTO_UDP) {
        if (l4have < 4) {
            st.iss_icmp_short++;
            return nullptr;
        }
        hv += rd16(l4) + rd16(l4 + 2);
        quoted_tcp(l4, l4have, &qtcp);
        tcp = &qtcp;
    } else if (qp == IPPROTO_ICMPV6) {
        if (l4have < 6) {
            st.iss_icmp_short++;
            return nullptr;
        }
        qtype = l4[0];
        qid = rd16(l4 + 4);
        if (qtype == ICMP6_ECHO_REQUEST || qtype == ICMP6_ECHO_REPLY) hv += qid;
    }

    rw_enter(&softc->state_table_lock, RW_READER);
    for (ipf_state_entry* is = softs->ipf_state_table[ipf_state_bucket(softs, hv)]; is != nullptr; is = is->is_hnext) {
        if (is->is_p != qp || is->is_v != 6 || (is->is_pass & FR_NOICMPERR)) continue;
        if (qp == IPPROTO_ICMPV6) {
            // The quoted message is the stored query or its reply.
            const uint8_t stype = is->is_ps.is_ics.ici_type;
            const bool reply = stype < 202 && icmpreplytype6[stype] == qtype;
            if (is->is_ps.is_ics.ici_id != qid || !(stype == qtype || reply)) continue;
            if (ipf_matchsrcdst(&ofin, is, &src, &dst, nullptr, IPF_STATE_FLXMASK_ICMPERR) == nullptr) continue;
        } else if (ipf_matchsrcdst(&ofin, is, &src, &dst, tcp, IPF_STATE_FLXMASK_ICMPERR) == nullptr) {
            continue;
        }
        if (ipf_allowstateicmp(fin, is, &src) == 0) {
            st.iss_icmp6_icmperr++;  // matched
            return is;  // state lock held
        }
    }
    rw_exit(&softc->state_table_lock);
    if (qp == IPPROTO_ICMPV6)
        st.iss_icmp6_miss++;
    else
        st.iss_icmp_miss++;
    return nullptr;
}
