// Outbound NAT: the session of a leaving IPv4 packet is found or made from
// a map, bimap, map-block, rewrite or divert rule, and the packet is
// rewritten for it.  The rewriting steps (ipf_nat_proto, the divert
// header and its removal) are shared with the inbound path.
//
// Locks: the whole check runs with nat_table_lock held for reading;
// session counters change under the session's lock; session creation is
// serialised by the new-session mutex.  Nothing here sleeps: buffers are
// copied without waiting.
#include "lib/libkern/libkern.h"

#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_frag.h"
#include "netinet/ip_nat_xlate.h"
#include "netinet/ip_proxy.h"
#include "netinet/ip_sync.h"
#include "netinet/tcp.h"
#include "netinet/udp.h"
#include "sys/endian.h"
#include "sys/mbuf.h"

using namespace ipf_nat_xlate;

// Partial means the interface has yet to finish the transport checksum, so the field holds just
// the pseudo-header sum. A missing buffer, a buffer without a packet header and an inbound packet
// are reported as soft, as are protocols other than TCP and UDP, because `want` is then 0 and no
// flag can match.
uint32_t ipf_nat_xlate::ckstate(const ipf_pktinfo* fin) {
    const struct mbuf* m = fin->pi_m;
    if (m == nullptr || !(m->m_flags & M_PKTHDR) || !fin->pi_out) return IPF_CKSTATE_SOFT;
    const uint32_t want = fin->pi_p == IPPROTO_TCP ? M_CSUM_TCPv4 : fin->pi_p == IPPROTO_UDP ? M_CSUM_UDPv4 : 0;
    return (m->m_pkthdr.csum_flags & want) ? IPF_CKSTATE_PARTIAL : IPF_CKSTATE_SOFT;
}

// Call this after the rewrite, because `pi_plen` is read as it stands then: a packet of 100 bytes
// that was given a divert header counts as 128. It takes `nat_lock` itself, so the caller must not
// hold it. The packet number is the low 32 bits of the session's counter, with the current packet
// included.
void ipf_nat_xlate::count_packet(ipf_pktinfo* fin, ipf_nat_session* nat, int side) {
    spin_guard g(&nat->nat_lock);
    ipf_nat_update(fin, nat);
    nat->nat_bytes[side] += fin->pi_plen;
    nat->nat_pkts[side]++;
    fin->pi_pktnum = static_cast<uint32_t>(nat->nat_pkts[side]);
}

// Maps the result onto statistics and the verdict: -1 is a failure, 0 means no translation,
// anything else counts as translated. The result is handed back unchanged.
int ipf_nat_xlate::count_result(ipf_nat_side_stats& st, ipf_pktinfo* fin, uint32_t* passp, int rv, int reason) {
    if (rv == -1) {
        // Without a verdict pointer the packet cannot be blocked from here, so it is not counted
        // as a drop, yet it is still marked and counted as bad NAT.
        if (passp != nullptr) {
            st.ns_drop++;
            *passp = FR_BLOCK;
            fin->pi_reason = reason;
        }
        fin->pi_flx |= PI_BADNAT;
        st.ns_badnat++;
    } else if (rv == 0) {
        st.ns_ignored++;
    } else {
        st.ns_translated++;
    }
    return rv;
}

// Addresses are in network order and go through memcpy, so `field` needs no alignment. The header
// checksum is adjusted by the difference between the two values instead of being summed again; a
// null `ipsum` leaves it alone.
void ipf_nat_xlate::set_addr(void* field, uint32_t addr, uint16_t* ipsum) {
    uint32_t old;
    memcpy(&old, field, 4);
    if (old == addr) return;
    memcpy(field, &addr, 4);
    if (ipsum != nullptr) ipf_fix_datacksum(ipsum, ipf_nat_cksum_delta(ntohl(old), ntohl(addr)));
}

// The rule's port test is the filter's: same record, same layout.
static_assert(sizeof(ipf_nat_tuc) == sizeof(ipf_tcpudp));
// ipf_nat_match casts `in_tuc` to the filter's type, so a change to either layout has to stop the
// build here.
static_assert(offsetof(ipf_nat_tuc, ftu_src) == offsetof(ipf_tcpudp, tu_src));
static_assert(offsetof(ipf_nat_tuc, ftu_dst) == offsetof(ipf_tcpudp, tu_dst));

// ---- matching

int ipf_nat_match(ipf_pktinfo* fin, ipf_nat_rule* np) {
    ipf_main_soft* softc = fin->pi_main_soft;
    // Yields exactly 0 for a match and 1 for a difference. The callers compare this with a 0/1
    // negation flag, so a lookup's nonzero result has to be reduced to 1 first. Address types
    // other than normal and lookup match any address.
    auto differs = [&](const ipf_nat_addr& a, uint32_t addr) -> int {
        switch (a.na_atype) {
        case FRI_NORMAL:
            return (addr & a.na_mask.in4.s_addr) != a.na_addr.in4.s_addr;
        case FRI_LOOKUP:
            if (a.na_func == nullptr) return 1;
            return a.na_func(softc, a.na_ptr, 4, &addr, fin->pi_plen) != 0;
        default:
            return 0;
        }
    };
    const int neg_src = (np->in_flags & IPN_NOTSRC) != 0;
    const int neg_dst = (np->in_flags & IPN_NOTDST) != 0;
    if (differs(np->in_osrc, fin->pi_src.i6[0]) != neg_src) return 0;
    if (differs(np->in_odst, fin->pi_dst.i6[0]) != neg_dst) return 0;

    if ((fin->pi_p == IPPROTO_TCP || fin->pi_p == IPPROTO_UDP) && !(fin->pi_flx & (PI_SHORT | PI_FRAGBODY)))
        return ipf_tcpudpchk(fin, reinterpret_cast<const ipf_tcpudp*>(&np->in_tuc));
    // No usable ports here: another protocol, a short packet or a later fragment. A rule that
    // compares ports therefore cannot match, while one without port tests does.
    return np->in_tuc.ftu_src.frp_cmp == 0 && np->in_tuc.ftu_dst.frp_cmp == 0;
}

// ---- rewriting

uint16_t* ipf_nat_proto(ipf_pktinfo* fin, ipf_nat_session* nat, uint32_t nflags) {
    const int dirbit = nat->nat_dir & 1;
    // Compares the packet's direction with the session's: on output an odd `nat_dir` gives 0 and
    // an even one gives 1; on input it is the other way round.
    fin->pi_rev = fin->pi_out ? !dirbit : dirbit;
    uint8_t* l4 = static_cast<uint8_t*>(fin->pi_dp);
    const size_t room = l4_room(fin);
    switch (fin->pi_p) {
    case IPPROTO_TCP: {
        if (room < sizeof(struct tcphdr)) return nullptr;
        auto* th = reinterpret_cast<struct tcphdr*>(l4);
        uint16_t* csum = (nflags & IPN_TCP) ? &th->th_sum : nullptr;
        const size_t hlen = static_cast<size_t>(th->th_off) << 2;
        // The clamp touches SYN segments with options that lie wholly inside the readable bytes.
        // An offset field of 6 gives a 24-byte header, so 4 bytes of options; an offset of 5 has
        // none and is passed over.
        if (nat->nat_mssclamp != 0 && (th->th_flags & TH_SYN) && hlen > sizeof(struct tcphdr) && hlen <= room) {
            const uint32_t d = ipf_nat_detail::mss_clamp(l4, hlen, nat->nat_mssclamp);
            // A checksum the interface still computes covers the new
            // option by itself: its field holds only the pseudo-header sum.
            if (d != 0 && ckstate(fin) == IPF_CKSTATE_SOFT) ipf_fix_outcksum(0, &th->th_sum, d, 0);
        }
        return csum;
    }
    case IPPROTO_UDP: {
        if (room < sizeof(struct udphdr)) return nullptr;
        auto* uh = reinterpret_cast<struct udphdr*>(l4);
        // In UDP over IPv4 a zero checksum means the sender computed none. Adjusting it would turn
        // it into a wrong nonzero value, so no field is returned.
        return ((nflags & IPN_UDP) && uh->uh_sum != 0) ? &uh->uh_sum : nullptr;
    }
    case IPPROTO_ICMP:
    case IPPROTO_ICMPV6: {
        if (room < 4) return nullptr;
        uint16_t* csum = reinterpret_cast<uint16_t*>(l4 + 2);
        return ((nflags & IPN_ICMPQUERY) && *csum != 0) ? csum : nullptr;
    }
    default:
        return nullptr;
    }
}

// Puts a copy of the rule's 28-byte template (20 of IP, 8 of UDP) in front of the packet. The copy
// is made before the packet is touched, so on -1 the packet is as it was. A session without a rule
// or template fails the same way and raises the same counter.
int ipf_nat_divert_encap(ipf_pktinfo* fin, ipf_nat_session* nat, uint32_t* nflags, int sidx) {
    ipf_nat_soft* softn = nat_context(fin);
    ipf_nat_rule* np = nat->nat_ptr;
    struct mbuf* hdr = (np != nullptr && np->in_divmp != nullptr) ? m_dup(np->in_divmp, 0, 28, MBUF_NOWAIT) : nullptr;
    if (hdr == nullptr) {
        softn->ipf_nat_stat.ns_side[sidx].ns_divert_dup++;
        return -1;
    }
    auto* ip = mtod(hdr, struct ip*);
    ip->ip_id = htons(ipf_nextipid(fin->pi_main_soft));
    ip->ip_len = htons(static_cast<uint16_t>(ntohs(ip->ip_len) + fin->pi_plen));
    auto* uh = reinterpret_cast<struct udphdr*>(ip + 1);
    uh->uh_ulen = htons(static_cast<uint16_t>(ntohs(uh->uh_ulen) + fin->pi_plen));
    // The checksum field is part of the summed header, so it must be zero first, and the
    // identifier and length must already be final.
    ip->ip_sum = 0;
    ip->ip_sum = ipf_cksum(reinterpret_cast<const u_short*>(ip), sizeof(struct ip));

    struct mbuf* m = fin->pi_m;
    if (m->m_flags & M_PKTHDR) {
        // The packet header has to sit on the first buffer of the chain, so it moves to the new
        // one, and its length grows by the 28 bytes added.
        m_move_pkthdr(hdr, m);
        hdr->m_pkthdr.pktlen += 28;
    }
    hdr->m_next = m;
    fin->pi_m = hdr;
    // The caller's pointer must follow the new head of the chain, or the caller would go on with a
    // packet that lacks the outer header.
    if (fin->pi_mp != nullptr) *fin->pi_mp = hdr;
    fin->pi_ip = ip;
    fin->pi_ipoff = 0;
    fin->pi_src.in4 = ip->ip_src;
    fin->pi_dst.in4 = ip->ip_dst;
    fin->pi_plen += 28;
    fin->pi_dlen += 28;
    *nflags &= ~(IPN_TCPUDP | IPN_ICMPQUERY | IPN_ICMPERR);
    return 0;
}

// Returns the number of bytes to strip, 0 for an ICMP error, which is not unwrapped, or -1. On
// success the packet info describes the inner packet while the outer bytes are still in the
// buffer; ipf_nat_decap_strip removes them. A failure in ipf_makefrip comes after the info has
// moved, so the packet info must not be used as the outer packet's after -1.
int ipf_nat_decap(ipf_pktinfo* fin, ipf_nat_session* nat, int dir) {
    ipf_nat_soft* softn = nat_context(fin);
    const int sidx = fin->pi_out;
    if (fin->pi_flx & PI_ICMPERR) {
        if (dir & 1) {
            set_addr(&fin->pi_ip->ip_dst, nat->nat_osrc.i6[0], nullptr);
            fin->pi_dst.i6[0] = nat->nat_osrc.i6[0];
        }
        return 0;
    }
    if (dir != NAT_DIVERTIN && dir != NAT_DIVERTOUT) return -1;
    // 48 is the smallest diverted packet: 20 bytes of outer IP, 8 of UDP and 20 of inner IP.
    if (fin->pi_plen < 48) return -1;
    const int skip = fin->pi_hlen + 8;
    if (contiguous(fin) < static_cast<size_t>(skip) + 20) {
        // The pullup length is counted from the end of the outer IP header, hence the subtraction:
        // with a 20-byte outer header, `skip` is 28 and 28 bytes are asked for, 8 of UDP and 20 of
        // inner IP.
        if (ipf_pr_pullup(fin, skip + 20 - fin->pi_hlen) == -1) return -1;
    }
    auto* inner = reinterpret_cast<struct ip*>(reinterpret_cast<uint8_t*>(fin->pi_ip) + skip);
    const int ihlen = inner->ip_hl << 2;
    if (ihlen < 20 || ipf_pr_pullup(fin, skip - fin->pi_hlen + ihlen) == -1) {
        softn->ipf_nat_stat.ns_side[sidx].ns_decap_pullup++;
        return -1;
    }
    // The pullup may have moved the data, so the pointer is derived again from `pi_ip`.
    inner = reinterpret_cast<struct ip*>(reinterpret_cast<uint8_t*>(fin->pi_ip) + skip);
    fin->pi_dlen -= skip;
    fin->pi_plen -= skip;
    fin->pi_hlen = static_cast<uint16_t>(ihlen);
    fin->pi_ip = inner;
    fin->pi_ipoff += skip;
    if (ipf_makefrip(ihlen, inner, fin) == -1) {
        softn->ipf_nat_stat.ns_side[sidx].ns_decap_bad++;
        return -1;
    }
    return skip;
}

// Needs the state left by a successful ipf_nat_decap, with `pi_ip` at the inner header, so
// stepping back `skip` bytes finds the outer one. With 14 bytes in front and `skip` 28, those 14
// move to offset 28, the data start moves there too, and the inner header at offset 42 follows
// them directly.
void ipf_nat_decap_strip(ipf_pktinfo* fin, int skip) {
    struct mbuf* m = fin->pi_m;
    char* outer = reinterpret_cast<char*>(fin->pi_ip) - skip;
    // Whatever precedes the outer header in the buffer stays in front.
    if (outer != m->m_data) memmove(m->m_data + skip, m->m_data, static_cast<size_t>(outer - m->m_data));
    m->m_data += skip;
    m->m_len -= skip;
    if (m->m_flags & M_PKTHDR) m->m_pkthdr.pktlen -= skip;
    // ipf_nat_decap raised the offset by `skip`; the data start has now moved by as much, so the
    // offset from it returns to its former value.
    fin->pi_ipoff -= skip;
}

// `to_translated` picks the values written: the session's new ports, or on the way back the old
// ones with source and destination exchanged. Short packets and later fragments carry no complete
// transport header, so nothing is touched, and ipf_nat_proto does not run for them.
void ipf_nat_rewrite_l4(ipf_pktinfo* fin, ipf_nat_session* nat, uint32_t nflags, bool to_translated, bool outpath) {
    if (fin->pi_flx & (PI_SHORT | PI_FRAGBODY)) return;
    uint8_t* l4 = static_cast<uint8_t*>(fin->pi_dp);
    const size_t room = l4_room(fin);
    const bool have_ports = outpath ? nat->nat_nsport != 0 : nat->nat_odport != 0;
    if ((nflags & IPN_TCPUDP) && have_ports) {
        if (room >= 4) {
            const uint16_t sp = to_translated ? nat->nat_nsport : nat->nat_odport;
            const uint16_t dp = to_translated ? nat->nat_ndport : nat->nat_osport;
            memcpy(l4, &sp, 2);
            memcpy(l4 + 2, &dp, 2);
            fin->pi_data[0] = ntohs(sp);
            fin->pi_data[1] = ntohs(dp);
        }
    } else if ((nflags & IPN_ICMPQUERY) && nat->nat_oicmpid != 0 && room >= 8) {
        const uint16_t id = to_translated ? nat->nat_nicmpid : nat->nat_oicmpid;
        memcpy(l4 + 4, &id, 2);
        fin->pi_data[1] = id;
    }
    // Called even when no port or id was written, since it also sets `pi_rev` and clamps the MSS.
    // A null result means there is no checksum to adjust.
    uint16_t* csum = ipf_nat_proto(fin, nat, nflags);
    if (csum == nullptr) return;
    // Offloaded checksums are only ever left for the interface on output.
    const int st = outpath ? ckstate(fin) : IPF_CKSTATE_SOFT;
    const uint32_t partial = nat->nat_pseudo + fin->pi_dlen;
    // The session holds one checksum difference for the translation. It is applied towards the
    // translated side and taken back in the other direction.
    if (to_translated)
        ipf_fix_outcksum(st, csum, nat->nat_sumd, partial);
    else
        ipf_fix_incksum(st, csum, nat->nat_sumd, partial);
}

// Returns 1 when translated, -1 on failure, or another nonzero value set by a proxy. The caller
// holds `nat_table_lock` but not the session's lock, which the divert-in case takes itself.
int ipf_nat_out(ipf_pktinfo* fin, ipf_nat_session* nat, int natadd, uint32_t nflags) {
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_nat_soft* softn = nat_context(fin);
    ipf_nat_rule* np = nat->nat_ptr;

    // Recorded before any address changes, because later fragments arrive with the untranslated
    // addresses and are looked up by them. `natadd` is 0 when the session came from that fragment
    // lookup.
    if (natadd && (fin->pi_flx & PI_FRAG) && np != nullptr) (void)ipf_frag_natnew(softc, fin, 0, nat);

    struct ip* ip = fin->pi_ip;
    switch (nat->nat_dir) {
    case NAT_OUTBOUND:
        set_addr(&ip->ip_src, nat->nat_nsrc.i6[0], &ip->ip_sum);
        set_addr(&ip->ip_dst, nat->nat_ndst.i6[0], &ip->ip_sum);
        fin->pi_src.in4 = ip->ip_src;
        fin->pi_dst.in4 = ip->ip_dst;
        break;
    case NAT_INBOUND:
        // A reply within a session that was opened from outside: the sender is shown again as the
        // address the peer first contacted, and the packet goes back to the peer's own address.
        set_addr(&ip->ip_src, nat->nat_odst.i6[0], &ip->ip_sum);
        set_addr(&ip->ip_dst, nat->nat_osrc.i6[0], &ip->ip_sum);
        fin->pi_src.i6[0] = nat->nat_ndst.i6[0];
        fin->pi_dst.i6[0] = nat->nat_nsrc.i6[0];
        break;
    case NAT_DIVERTIN: {
        const int skip = ipf_nat_decap(fin, nat, nat->nat_dir);
        if (skip <= 0) {
            softn->ipf_nat_stat.ns_side[1].ns_decap_fail++;
            return -1;
        }
        ipf_nat_decap_strip(fin, skip);
        {
            spin_guard g(&nat->nat_lock);
            ipf_nat_update(fin, nat);
        }
        fin->pi_flx |= PI_NATED;
        if (np != nullptr && ipf_nat_has_tag(np)) fin->pi_nattag = &np->in_tag;
        // The unwrapped inner packet leaves as it is, so the port rewrite, the state sync and the
        // proxy are skipped.
        return 1;
    }
    case NAT_DIVERTOUT:
        if (ipf_nat_divert_encap(fin, nat, &nflags, 1) != 0) return -1;
        break;
    default:
        break;
    }

    // An encapsulated packet travels as it is: only its outer header changed.
    if (nat->nat_dir != NAT_DIVERTOUT) ipf_nat_rewrite_l4(fin, nat, nflags, (nat->nat_dir & 1) != 0, true);

    ipf_sync_update(softc, SMC_NAT, fin, nat->nat_sync);

    int rv = 1;
    if (np != nullptr && np->in_apr != nullptr) {
        // The proxy runs last and so sees the rewritten packet. Its 0 keeps the result at 1;
        // another value replaces it, and ipf_nat_checkout then leaves the packet out of the
        // session's counters.
        const int i = ipf_proxy_check(fin, nat);
        if (i == -1) {
            softn->ipf_nat_stat.ns_side[1].ns_ipf_proxy_fail++;
            return -1;
        }
        if (i != 0) rv = i;
    }
    fin->pi_flx |= PI_NATED;
    return rv;
}

// ---- the map rule search

// Walks the map rules for a packet without a session; the session made,
// or none with *rvp set to 0 (no rule, or a no-translation rule) or -1
// (a rule matched but creation failed).
static ipf_nat_session* map_search(ipf_pktinfo* fin, uint32_t nflags, int* rvp) {
    ipf_nat_soft* softn = nat_context(fin);
    const uint32_t src = fin->pi_src.i6[0];
    ipf_nat_session* nat = nullptr;
    const ipf_inet_maskset& set = softn->ipf_nat_map_mask;

    for (int mi = 0; mi < set.ms_nmasks && nat == nullptr; ++mi) {
        const uint32_t msk = htonl(set.ms_masks[mi]);
        const uint32_t iph = src & msk;
        const uint32_t hv = ipf_nat_hashfn(iph, 0, softn->ipf_nat_maprules_sz);
    retry:
        for (ipf_nat_rule* np = softn->ipf_nat_map_rules[hv]; np != nullptr;) {
            // A null interface or a zero protocol in the rule stands for any. A rule that carries
            // protocol flags needs one of them in `nflags`, so a TCP or UDP rule passes over a
            // packet whose flags are 0.
            if ((np->in_ifps[1] != nullptr && np->in_ifps[1] != fin->pi_ifp) || np->in_v[0] != 4 ||
                (np->in_pr[1] != 0 && np->in_pr[1] != fin->pi_p) ||
                ((np->in_flags & IPN_RULEFLAGS) && !(np->in_flags & nflags))) {
                np = np->in_mnext;
                continue;
            }
            if (np->in_flags & IPN_FILTER) {
                if (ipf_nat_match(fin, np) == 0) {
                    np = np->in_mnext;
                    continue;
                }
            } else if ((src & np->in_osrc.na_mask.in4.s_addr) != np->in_osrc.na_addr.in4.s_addr) {
                np = np->in_mnext;
                continue;
            }
            const ipf_rule* fr = fin->pi_fr;
            // A filter rule that carries a NAT tag limits the choice to map rules whose tag
            // matches.
            if (fr != nullptr && fr->fr_nattag[0] != 0 && !ipf_matchtag(fr->fr_nattag, np->in_tag.ipt_num)) {
                np = np->in_mnext;
                continue;
            }
            if (np->in_apr != nullptr) {
                if (!(np->in_flags & IPN_FILTER) && np->in_odport != fin->pi_data[1]) {
                    np = np->in_mnext;
                    continue;
                }
                if (ipf_proxy_ok(fin, nullptr, np) == 0) {
                    np = np->in_mnext;
                    continue;
                }
            }
            // Ends the whole search, so a no-translation rule shields its addresses from rules
            // found later. It also clears a -1 left by an earlier rule.
            if (np->in_flags & IPN_NO) {
                np->in_hits++;
                *rvp = 0;
                return nullptr;
            }
            // Read before the mutex, to be compared once it is held: a changed successor shows
            // that a round-robin rule was moved, and the bucket is walked again from its head.
            ipf_nat_rule* succ = np->in_mnext;
            mutex_spin_enter(&softn->ipf_nat_new);
            if ((np->in_flags & IPN_ROUNDR) && np->in_mnext != succ) {
                // The rule moved in its bucket while we waited.
                mutex_spin_exit(&softn->ipf_nat_new);
                goto retry;
            }
            nat = ipf_nat_add(fin, np, nullptr, nflags, NAT_OUTBOUND);
            mutex_spin_exit(&softn->ipf_nat_new);
            if (nat != nullptr) {
                *rvp = 1;
                return nat;
            }
            *rvp = -1;
            // A failed creation does not end the search. A later rule can still make the session
            // and set 1; if none does, the -1 stays and the packet is refused rather than sent
            // untranslated.
            np = np->in_mnext;
        }
    }
    return nat;
}

// Looks for a session from the most specific source to the most general: quoted packet of an ICMP
// error, known fragment, session table, then the map rules. Returns 0 if the packet is left alone,
// -1 if it must not go out as it is, otherwise a nonzero translated result.
int ipf_nat_checkout(ipf_pktinfo* fin, uint32_t* passp) {
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_nat_soft* softn = nat_context(fin);

    if (fin->pi_v == 6) return ipf_nat6_checkout(fin, passp);
    if (softn->ipf_nat_lock != 0 || (softn->ipf_nat_list == nullptr && softn->ipf_nat_instances == nullptr))
        return 0;

    struct ifnet* const sifp = fin->pi_ifp;
    const ipf_rule* fr = fin->pi_fr;
    // If the filter rule sends the packet to another interface, sessions and map rules have to be
    // matched against that one. The caller's interface is put back before the final return.
    if (fr != nullptr && ipf_dest_real(fr->fr_tifs[fin->pi_rev].fd_ptr))
        fin->pi_ifp = static_cast<struct ifnet*>(fr->fr_tifs[fin->pi_rev].fd_ptr);

    uint32_t nflags = 0;
    // Ports and query ids can be read only at offset 0 of a packet that is not short. Otherwise
    // the flags stay 0 and nothing at transport level is rewritten on their account.
    if (!(fin->pi_flx & PI_SHORT) && fin->pi_off == 0) {
        switch (fin->pi_p) {
        case IPPROTO_TCP:
            nflags = IPN_TCP;
            break;
        case IPPROTO_UDP:
            nflags = IPN_UDP;
            break;
        case IPPROTO_ICMP:
            if (fin->pi_flx & PI_ICMPQUERY) nflags = IPN_ICMPQUERY;
            break;
        default:
            break;
        }
    }

    int rv = 0;
    int natadd = 1;
    ipf_nat_session* nat = nullptr;
    // Held from the lookup until the counters are updated, so the session found cannot be taken
    // out of the table by a writer while it is in use.
    rw_enter(&softc->nat_table_lock, RW_READER);
    if (fin->pi_p == IPPROTO_ICMP && !(nflags & IPN_ICMPQUERY) && (nat = ipf_nat_icmperror(fin, &nflags, 1)) != nullptr) {
        // the quoted packet is translated; the outer header follows
    } else if ((fin->pi_flx & PI_FRAG) && (nat = ipf_frag_natknown(fin)) != nullptr) {
        natadd = 0;
    } else if ((nat = ipf_nat_outlookup(fin, nflags | LK_SEARCH, fin->pi_p, in4(fin->pi_src.i6[0]),
                                        in4(fin->pi_dst.i6[0]))) != nullptr) {
        // The session's flags replace those worked out from the packet, so the rewrite follows
        // what the session was made for.
        nflags = nat->nat_flags;
    } else if (fin->pi_off == 0) {
        nat = map_search(fin, nflags, &rv);
    } else {
        rv = 0;
    }

    if (nat != nullptr) {
        rv = ipf_nat_out(fin, nat, natadd, nflags);
        if (rv == 1) count_packet(fin, nat, 1);
    }
    rw_exit(&softc->nat_table_lock);

    count_result(softn->ipf_nat_stat.ns_side[1], fin, passp, rv, FRB_NATV4);
    fin->pi_ifp = sifp;
    return rv;
}
