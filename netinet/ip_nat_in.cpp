// Inbound NAT and the session lookups.  A packet arriving from outside is
// matched against table 1 (keyed by the translated side), a packet leaving
// from inside against table 0; sessions with wildcard ports are found by a
// second search that fills their ports in.  Also here: the rdr allocation
// step of session creation, the real-address lookup of the control
// interface and the removal of a session whose state entry failed.
//
// Locks: callers hold nat_table_lock for reading; the wildcard search
// upgrades it (release, take for writing) and downgrades it again, so no
// session pointer the caller found before the call may be kept across it.
#include "lib/libkern/libkern.h"

#include "net/if.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_frag.h"
#include "netinet/ip_nat_rec.h"
#include "netinet/ip_nat_xlate.h"
#include "netinet/ip_proxy.h"
#include "netinet/ip_sync.h"
#include "sys/endian.h"

using namespace ipf_nat_xlate;

namespace {

// The two ports a lookup compares, network order: for ICMP the identifier
// is the source-side value of an error being matched, else the
// destination-side one.
struct lookup_ports {
    uint16_t sport = 0, dport = 0;
    lookup_ports(const ipf_pktinfo* fin, uint32_t flags, uint32_t p) {
        if (p == IPPROTO_TCP || p == IPPROTO_UDP) {
            sport = htons(static_cast<uint16_t>(fin->pi_data[0]));
            dport = htons(static_cast<uint16_t>(fin->pi_data[1]));
        } else if (p == IPPROTO_ICMP) {
            if (flags & LK_ICMPERR)
                sport = static_cast<uint16_t>(fin->pi_data[1]);
            else
                dport = static_cast<uint16_t>(fin->pi_data[1]);
        }
    }
    // The identifier an ICMP session is compared with, wherever the
    // caller put it.
    uint16_t icmpid(uint32_t flags) const { return (flags & LK_ICMPERR) ? sport : dport; }
};

inline void take_ifp(ipf_nat_session* nat, int i, struct ifnet* ifp) {
    if (nat->nat_ifps[i] == nullptr && ifp != nullptr) {
        nat->nat_ifps[i] = ifp;
        nat->nat_mtu[i] = ifp->if_mtu;
    }
}

// Refiles a session whose wildcard ports were just filled in.  Table
// lock held for writing.
void rehash_session(ipf_nat_soft* softn, ipf_nat_session* nat) {
    ipf_nat_hashtab_unlink(softn, nat);
    ipf_nat_hashvalues(nat, nat->nat_hv);
    ipf_nat_hashtab_link(softn, nat);
}

// Completes a wildcard session found for a packet of the given side (0
// inbound, 1 outbound) with the packet's ports: a clone of it, or the
// session itself refiled under its new hash.  Table lock held for writing.
ipf_nat_session* fill_wildcard(ipf_pktinfo* fin, ipf_nat_soft* softn, ipf_nat_session* nat, const lookup_ports& lp,
                               int side, struct ifnet* ifp) {
    if (nat->nat_flags & SI_CLONE) {
        nat = ipf_nat_clone(fin, nat);
        if (nat == nullptr) return nullptr;
    } else {
        spin_guard g(&softn->ipf_nat_new);
        softn->ipf_nat_stat.ns_wilds--;
    }
    // The session's own direction decides which of its ports the packet's
    // source port fills.
    const bool straight = static_cast<int>(nat->nat_dir & 1) == side;
    const uint16_t sport = straight ? lp.sport : lp.dport, dport = straight ? lp.dport : lp.sport;
    if (nat->nat_osport == 0) nat->nat_osport = nat->nat_nsport = sport;
    if (nat->nat_odport == 0) nat->nat_odport = nat->nat_ndport = dport;
    take_ifp(nat, side, ifp);
    nat->nat_flags &= ~SI_WILDP;
    if (!(nat->nat_flags & SI_CLONE)) rehash_session(softn, nat);
    return nat;
}

// Takes the table lock from reading to writing: held on entry and on
// return, only its mode changes, which the analysis cannot follow.
inline void upgrade(ipf_main_soft* softc) NO_THREAD_SAFETY_ANALYSIS {
    rw_exit(&softc->nat_table_lock);
    rw_enter(&softc->nat_table_lock, RW_WRITER);
}

}  // namespace

int ipf_nat_wildok(ipf_nat_session* nat, int sport, int dport, int flags, int dir) {
    const int k = 2 * dir + (nat->nat_dir & 1);
    const int osp = nat->nat_osport, odp = nat->nat_odport;
    if (k == 0 || k == 3)
        return (osp == sport || (flags & SI_W_SPORT)) && (odp == dport || (flags & SI_W_DPORT));
    return (osp == dport || (flags & SI_W_SPORT)) && (odp == sport || (flags & SI_W_DPORT));
}

ipf_nat_session* ipf_nat_inlookup(ipf_pktinfo* fin, uint32_t flags, uint32_t p, struct in_addr src,
                                  struct in_addr mapdst) {
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_nat_soft* softn = nat_context(fin);
    struct ifnet* ifp = fin->pi_ifp;
    const lookup_ports lp(fin, flags, p);
    const bool tcpudp = p == IPPROTO_TCP || p == IPPROTO_UDP;
    const uint16_t icmpid = lp.icmpid(flags);

    if (!(flags & LK_WILD)) {
        const uint32_t hv = ipf_nat_hashfn(src.s_addr, ipf_nat_hashfn(mapdst.s_addr, lp.dport, 0xffffffffu) + lp.sport,
                                           softn->ipf_nat_table_sz);
        for (ipf_nat_session* nat = softn->ipf_nat_table[1][hv]; nat != nullptr; nat = nat->nat_hnext[1]) {
            if (nat->nat_ifps[0] != nullptr && ifp != nullptr && nat->nat_ifps[0] != ifp) continue;
            if (static_cast<uint32_t>(nat->nat_pr[0]) != p) continue;
            switch (nat->nat_dir) {
            case NAT_INBOUND:
            case NAT_DIVERTIN:
                if (nat->nat_v[0] != 4 || nat->nat_osrc.i6[0] != src.s_addr || nat->nat_odst.i6[0] != mapdst.s_addr)
                    continue;
                if (tcpudp && (nat->nat_osport != lp.sport || nat->nat_odport != lp.dport)) continue;
                if (p == IPPROTO_ICMP && nat->nat_oicmpid != icmpid) continue;
                break;
            case NAT_DIVERTOUT:
            case NAT_OUTBOUND:
                if (nat->nat_dlocal) continue;
                if (nat->nat_v[1] != 4 || nat->nat_ndst.i6[0] != src.s_addr || nat->nat_nsrc.i6[0] != mapdst.s_addr)
                    continue;
                if (tcpudp && (nat->nat_ndport != lp.sport || nat->nat_nsport != lp.dport)) continue;
                if (p == IPPROTO_ICMP && nat->nat_nicmpid != icmpid) continue;
                break;
            default:
                break;
            }
            if (tcpudp && nat->nat_ptr != nullptr && nat->nat_aps != nullptr && ipf_proxy_match(fin, nat) != 0)
                continue;
            take_ifp(nat, 0, ifp);
            return nat;
        }
    }

    if (!(flags & LK_TCPUDP) || !(flags & LK_SEARCH)) return nullptr;
    ipf_nat_side_stats& st = softn->ipf_nat_stat.ns_side[0];
    if (softn->ipf_nat_stat.ns_wilds == 0 || (fin->pi_flx & PI_NOWILDCARD)) {
        st.ns_lookup_nowild++;
        return nullptr;
    }

    upgrade(softc);
    const uint32_t hv = ipf_nat_hashfn(src.s_addr, ipf_nat_hashfn(mapdst.s_addr, 0, 0xffffffffu), softn->ipf_nat_table_sz);
    ipf_nat_session* found = nullptr;
    for (ipf_nat_session* nat = softn->ipf_nat_table[1][hv]; nat != nullptr; nat = nat->nat_hnext[1]) {
        if (nat->nat_ifps[0] != nullptr && ifp != nullptr && nat->nat_ifps[0] != ifp) continue;
        if (static_cast<uint32_t>(nat->nat_pr[0]) != p) continue;
        if (!(nat->nat_dir & 1)) {
            if (nat->nat_v[0] != 4 || nat->nat_osrc.i6[0] != src.s_addr || nat->nat_odst.i6[0] != mapdst.s_addr)
                continue;
        } else if (nat->nat_v[1] != 4 || nat->nat_ndst.i6[0] != src.s_addr || nat->nat_nsrc.i6[0] != mapdst.s_addr) {
            continue;
        }
        if (!(nat->nat_flags & (SI_WILDP | IPN_TCPUDP))) continue;
        if (!ipf_nat_wildok(nat, lp.sport, lp.dport, static_cast<int>(nat->nat_flags), 0)) continue;
        found = nat;
        break;
    }
    if (found != nullptr && !(fin->pi_flx & PI_IGNORE)) found = fill_wildcard(fin, softn, found, lp, 0, ifp);
    rw_downgrade(&softc->nat_table_lock);
    if (found == nullptr) st.ns_lookup_miss++;
    return found;
}

ipf_nat_session* ipf_nat_outlookup(ipf_pktinfo* fin, uint32_t flags, uint32_t p, struct in_addr src,
                                   struct in_addr dst) {
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_nat_soft* softn = nat_context(fin);
    struct ifnet* ifp = fin->pi_ifp;
    const lookup_ports lp(fin, flags, p);
    const bool tcpudp = p == IPPROTO_TCP || p == IPPROTO_UDP;
    const uint16_t icmpid = lp.icmpid(flags);

    if (!(flags & LK_WILD)) {
        const uint32_t hv = ipf_nat_hashfn(dst.s_addr, ipf_nat_hashfn(src.s_addr, lp.sport, 0xffffffffu) + lp.dport,
                                           softn->ipf_nat_table_sz);
        for (ipf_nat_session* nat = softn->ipf_nat_table[0][hv]; nat != nullptr; nat = nat->nat_hnext[0]) {
            if (nat->nat_ifps[1] != nullptr && ifp != nullptr && nat->nat_ifps[1] != ifp) continue;
            if (static_cast<uint32_t>(nat->nat_pr[1]) != p) continue;
            switch (nat->nat_dir) {
            case NAT_INBOUND:
            case NAT_DIVERTIN:
                if (nat->nat_v[1] != 4 || nat->nat_ndst.i6[0] != src.s_addr || nat->nat_nsrc.i6[0] != dst.s_addr)
                    continue;
                if (tcpudp && (nat->nat_ndport != lp.sport || nat->nat_nsport != lp.dport)) continue;
                if (p == IPPROTO_ICMP && nat->nat_nicmpid != icmpid) continue;
                break;
            case NAT_OUTBOUND:
            case NAT_DIVERTOUT:
                if (nat->nat_v[0] != 4 || nat->nat_osrc.i6[0] != src.s_addr || nat->nat_odst.i6[0] != dst.s_addr)
                    continue;
                if (tcpudp && (nat->nat_odport != lp.dport || nat->nat_osport != lp.sport)) continue;
                if (p == IPPROTO_ICMP && nat->nat_oicmpid != icmpid) continue;
                break;
            default:
                break;
            }
            if (nat->nat_ptr != nullptr && nat->nat_aps != nullptr && ipf_proxy_match(fin, nat) != 0) continue;
            take_ifp(nat, 1, ifp);
            return nat;
        }
    }

    if (!(flags & LK_TCPUDP) || !(flags & LK_SEARCH)) return nullptr;
    ipf_nat_side_stats& st = softn->ipf_nat_stat.ns_side[1];
    if (softn->ipf_nat_stat.ns_wilds == 0 || (fin->pi_flx & PI_NOWILDCARD)) {
        st.ns_lookup_nowild++;
        return nullptr;
    }

    upgrade(softc);
    const uint32_t hv = ipf_nat_hashfn(dst.s_addr, ipf_nat_hashfn(src.s_addr, 0, 0xffffffffu), softn->ipf_nat_table_sz);
    ipf_nat_session* found = nullptr;
    for (ipf_nat_session* nat = softn->ipf_nat_table[0][hv]; nat != nullptr; nat = nat->nat_hnext[0]) {
        if (nat->nat_ifps[1] != nullptr && ifp != nullptr && nat->nat_ifps[1] != ifp) continue;
        if (static_cast<uint32_t>(nat->nat_pr[1]) != p) continue;
        if (!(nat->nat_dir & 1)) {
            if (nat->nat_v[1] != 4 || nat->nat_ndst.i6[0] != src.s_addr || nat->nat_nsrc.i6[0] != dst.s_addr)
                continue;
        } else if (nat->nat_v[0] != 4 || nat->nat_osrc.i6[0] != src.s_addr || nat->nat_odst.i6[0] != dst.s_addr) {
            continue;
        }
        if (!(nat->nat_flags & (SI_WILDP | IPN_TCPUDP))) continue;
        if (!ipf_nat_wildok(nat, lp.sport, lp.dport, static_cast<int>(nat->nat_flags), 1)) continue;
        found = nat;
        break;
    }
    if (found != nullptr && !(fin->pi_flx & PI_IGNORE)) found = fill_wildcard(fin, softn, found, lp, 1, ifp);
    rw_downgrade(&softc->nat_table_lock);
    if (found == nullptr) st.ns_lookup_miss++;
    return found;
}

// ---- rewriting

int ipf_nat_in(ipf_pktinfo* fin, ipf_nat_session* nat, int natadd, uint32_t nflags) {
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_nat_soft* softn = nat_context(fin);
    ipf_nat_rule* np = nat->nat_ptr;

    // The session refers to the rule of its latest inbound packet; the
    // reference moves with the pointer.
    if (nat->nat_fr != fin->pi_fr) {
        ipf_rule* fr = fin->pi_fr;
        if (fr != nullptr) {
            spin_guard g(&fr->fr_lock);
            fr->fr_ref++;
        }
        ipf_rule* old;
        {
            spin_guard g(&nat->nat_lock);
            old = nat->nat_fr;
            nat->nat_fr = fr;
        }
        if (old != nullptr) (void)ipf_derefrule(softc, &old);
    }

    if (np != nullptr) {
        if (natadd && (fin->pi_flx & PI_FRAG)) (void)ipf_frag_natnew(softc, fin, 0, nat);
        if (np->in_apr != nullptr && ipf_proxy_check(fin, nat) == -1) {
            softn->ipf_nat_stat.ns_side[0].ns_ipf_proxy_fail++;
            return -1;
        }
    }

    ipf_sync_update(softc, SMC_NAT, fin, nat->nat_sync);

    struct ip* ip = fin->pi_ip;
    const bool icmperr = (fin->pi_flx & PI_ICMPERR) != 0;
    switch (nat->nat_dir) {
    case NAT_INBOUND:
        if (icmperr) {
            // The quoted packet was put back; the error goes where its
            // session's inside end is.
            set_addr(&ip->ip_dst, nat->nat_ndst.i6[0], &ip->ip_sum);
            fin->pi_dst.i6[0] = nat->nat_ndst.i6[0];
            break;
        }
        set_addr(&ip->ip_src, nat->nat_nsrc.i6[0], &ip->ip_sum);
        set_addr(&ip->ip_dst, nat->nat_ndst.i6[0], &ip->ip_sum);
        fin->pi_src.i6[0] = nat->nat_nsrc.i6[0];
        fin->pi_dst.i6[0] = nat->nat_ndst.i6[0];
        break;
    case NAT_OUTBOUND:
        if (icmperr) {
            set_addr(&ip->ip_dst, nat->nat_osrc.i6[0], &ip->ip_sum);
            fin->pi_dst.i6[0] = nat->nat_osrc.i6[0];
            break;
        }
        set_addr(&ip->ip_src, nat->nat_odst.i6[0], &ip->ip_sum);
        set_addr(&ip->ip_dst, nat->nat_osrc.i6[0], &ip->ip_sum);
        fin->pi_src.i6[0] = nat->nat_odst.i6[0];
        fin->pi_dst.i6[0] = nat->nat_osrc.i6[0];
        break;
    case NAT_DIVERTIN:
        if (ipf_nat_divert_encap(fin, nat, &nflags, 0) != 0) return -1;
        break;
    case NAT_DIVERTOUT: {
        const int skip = ipf_nat_decap(fin, nat, nat->nat_dir);
        if (skip <= 0) {
            softn->ipf_nat_stat.ns_side[0].ns_decap_fail++;
            return -1;
        }
        ipf_nat_decap_strip(fin, skip);
        {
            spin_guard g(&nat->nat_lock);
            ipf_nat_update(fin, nat);
        }
        fin->pi_flx |= PI_NATED;
        return 1;
    }
    default:
        break;
    }

    ipf_nat_rewrite_l4(fin, nat, nflags, (nat->nat_dir & 1) == 0, false);

    fin->pi_flx |= PI_NATED;
    if (np != nullptr && ipf_nat_has_tag(np)) fin->pi_nattag = &np->in_tag;
    return 1;
}

// ---- the rdr rule search

namespace {

ipf_nat_session* rdr_search(ipf_pktinfo* fin, uint32_t nflags, uint32_t dport, int* rvp) {
    ipf_nat_soft* softn = nat_context(fin);
    const uint32_t dst = fin->pi_dst.i6[0];
    const ipf_inet_maskset& set = softn->ipf_nat_rdr_mask;

    for (int mi = 0; mi < set.ms_nmasks; ++mi) {
        const uint32_t iph = dst & htonl(set.ms_masks[mi]);
        const uint32_t hv = ipf_nat_hashfn(iph, 0, softn->ipf_nat_rdrrules_sz);
    retry:
        for (ipf_nat_rule* np = softn->ipf_nat_rdr_rules[hv]; np != nullptr;) {
            ipf_nat_rule* next = np->in_rnext;
            bool skip = (np->in_ifps[0] != nullptr && np->in_ifps[0] != fin->pi_ifp) || np->in_v[0] != 4 ||
                        (np->in_pr[0] != 0 && static_cast<uint32_t>(np->in_pr[0]) != fin->pi_p) ||
                        ((np->in_flags & IPN_RULEFLAGS) && !(np->in_flags & nflags));
            if (!skip) {
                if (np->in_flags & IPN_FILTER)
                    skip = ipf_nat_match(fin, np) == 0;
                else
                    skip = (dst & np->in_odst.na_mask.i6[0]) != np->in_odst.na_addr.i6[0] ||
                           (np->in_odport != 0 && (dport < np->in_odport || dport > np->in_dtop));
            }
            if (!skip && np->in_apr != nullptr) skip = ipf_proxy_ok(fin, nullptr, np) == 0;
            if (skip) {
                np = next;
                continue;
            }
            if (np->in_flags & IPN_NO) {
                np->in_hits++;
                *rvp = 0;
                return nullptr;
            }
            mutex_spin_enter(&softn->ipf_nat_new);
            if ((np->in_flags & IPN_ROUNDR) && np->in_rnext != next) {
                mutex_spin_exit(&softn->ipf_nat_new);
                goto retry;
            }
            ipf_nat_session* nat = ipf_nat_add(fin, np, nullptr, nflags, NAT_INBOUND);
            mutex_spin_exit(&softn->ipf_nat_new);
            if (nat != nullptr) {
                *rvp = 1;
                return nat;
            }
            *rvp = -1;
            np = np->in_rnext;
        }
    }
    return nullptr;
}

}  // namespace

int ipf_nat_checkin(ipf_pktinfo* fin, uint32_t* passp) {
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_nat_soft* softn = nat_context(fin);

    if (fin->pi_v == 6) return ipf_nat6_checkin(fin, passp);
    if (softn->ipf_nat_lock != 0 || (softn->ipf_nat_list == nullptr && softn->ipf_nat_instances == nullptr))
        return 0;

    uint32_t nflags = 0, dport = 0;
    if (!(fin->pi_flx & PI_SHORT) && fin->pi_off == 0) {
        switch (fin->pi_p) {
        case IPPROTO_TCP:
            nflags = IPN_TCP;
            dport = fin->pi_data[1];
            break;
        case IPPROTO_UDP:
            nflags = IPN_UDP;
            dport = fin->pi_data[1];
            break;
        case IPPROTO_ICMP:
            if (fin->pi_flx & PI_ICMPQUERY) {
                nflags = IPN_ICMPQUERY;
                dport = fin->pi_data[1];
            }
            break;
        default:
            break;
        }
    }

    int rv = 0, natadd = 1;
    ipf_nat_session* nat = nullptr;
    rw_enter(&softc->nat_table_lock, RW_READER);
    if (fin->pi_p == IPPROTO_ICMP && !(nflags & IPN_ICMPQUERY) &&
        (nat = ipf_nat_icmperror(fin, &nflags, 0)) != nullptr) {
        // the quoted packet is put back; the outer header follows
    } else if ((fin->pi_flx & PI_FRAG) && (nat = ipf_frag_natknown(fin)) != nullptr) {
        natadd = 0;
    } else if ((nat = ipf_nat_inlookup(fin, nflags | LK_SEARCH, fin->pi_p, in4(fin->pi_src.i6[0]),
                                       in4(fin->pi_dst.i6[0]))) != nullptr) {
        nflags = nat->nat_flags;
    } else if (fin->pi_off == 0) {
        nat = rdr_search(fin, nflags, dport, &rv);
    }

    if (nat != nullptr) {
        rv = ipf_nat_in(fin, nat, natadd, nflags);
        if (rv == 1) count_packet(fin, nat, 0);
    }
    rw_exit(&softc->nat_table_lock);

    return count_result(softn->ipf_nat_stat.ns_side[0], fin, passp, rv, FRB_NATV4);
}

// ---- rdr allocation (the inbound step of ipf_nat_add)

int ipf_nat_newrdr(ipf_pktinfo* fin, ipf_nat_session* nat, ipf_nat_infosave* ni) {
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_nat_soft* softn = nat_context(fin);
    ipf_nat_side_stats& st = softn->ipf_nat_stat.ns_side[0];
    ipf_nat_rule* np = ni->nai_np;
    const uint32_t src = fin->pi_src.i6[0], dst = fin->pi_dst.i6[0];

    uint16_t sport, dport;
    if (nat->nat_flags & IPN_ICMPQUERY) {
        sport = 0;
        dport = static_cast<uint16_t>(fin->pi_data[1]);
    } else {
        sport = htons(static_cast<uint16_t>(fin->pi_data[0]));
        dport = htons(static_cast<uint16_t>(fin->pi_data[1]));
    }
    int move = 1;
    bool have_hm = false;

    if ((np->in_flags & (IPN_ROUNDR | IPN_SPLIT)) && (np->in_flags & IPN_STICKY)) {
        ipf_hostmap_entry* hm = ipf_nat_hostmap(softn, nullptr, in4(src), in4(dst), in4(0), dport);
        if (hm != nullptr) {
            np = hm->hm_ipnat;
            ni->nai_np = np;
            move = 0;
            have_hm = true;
            ipf_nat_hostmapdel(softc, &hm);
        }
    }

    uint32_t in;  // network order
    if (np->in_flags & IPN_SPLIT) {
        in = htonl(np->in_ndst.na_nextaddr.i6[0]);
        ipf_hostmap_entry* hm = nullptr;
        if ((np->in_flags & (IPN_ROUNDR | IPN_STICKY)) == IPN_STICKY) {
            hm = ipf_nat_hostmap(softn, nullptr, in4(src), in4(dst), in4(in), dport);
            if (hm != nullptr) {
                in = hm->hm_nsrc.i6[0];
                move = 0;
                have_hm = true;
            }
        }
        if (hm == nullptr || hm->hm_ref == 1) {
            // Alternate between the split block's two addresses.
            if (in == np->in_ndst.na_addr.i6[0]) {
                np->in_ndst.na_nextaddr.i6[0] = ntohl(np->in_ndst.na_mask.i6[0]);
                move = 0;
            } else {
                np->in_ndst.na_nextaddr.i6[0] = ntohl(np->in_ndst.na_addr.i6[0]);
            }
        }
        if (hm != nullptr) ipf_nat_hostmapdel(softc, &hm);
    } else if (np->in_ndst.na_addr.i6[0] == 0 && np->in_ndst.na_mask.i6[0] == 0xffffffffu) {
        ipf_addr a{};
        if (ipf_ifpaddr(softc, 4, FRI_NORMAL, fin->pi_ifp, &a, nullptr) == -1) {
            st.ns_new_ifpaddr++;
            return -1;
        }
        in = a.i6[0];
    } else if (np->in_ndst.na_addr.i6[0] == 0 && np->in_ndst.na_mask.i6[0] == 0) {
        in = dst;
    } else if (np->in_redir == NAT_BIMAP && np->in_ndst.na_mask.i6[0] == np->in_odst.na_mask.i6[0]) {
        in = np->in_ndst.na_addr.i6[0] | (dst & ~np->in_ndst.na_mask.i6[0]);
    } else {
        in = np->in_ndst.na_addr.i6[0];
    }

    uint16_t nport;  // network order
    if (np->in_dpnext == 0 || (nat->nat_flags & NAT_NOTRULEPORT)) {
        nport = dport;
    } else if ((np->in_flags & IPN_FIXEDDPORT) || np->in_odport == np->in_dtop) {
        nport = htons(np->in_dpnext);
        np->in_dpnext++;
        if (np->in_dpnext > np->in_dpmax) np->in_dpnext = np->in_dpmin;
    } else {
        // A port range onto a range: keep the offset into it.
        nport = htons(static_cast<uint16_t>(ntohs(dport) - np->in_odport + np->in_dpmax));
    }

    if (in == 0) {
        if (nport == dport) {
            st.ns_xlate_null++;
            return -1;
        }
        in = dst;
    }

    // Would the reply of the new flow collide with an existing session?
    const uint32_t save0 = fin->pi_data[0], save1 = fin->pi_data[1];
    fin->pi_data[0] = ntohs(nport);
    fin->pi_data[1] = ntohs(sport);
    ipf_nat_session* natl = ipf_nat_outlookup(fin, nat->nat_flags & ~(SI_WILDP | LK_SEARCH), fin->pi_p, in4(in), in4(src));
    fin->pi_data[0] = save0;
    fin->pi_data[1] = save1;
    if (natl != nullptr) {
        st.ns_xlate_exists++;
        return -1;
    }

    nat->nat_ndst.i6[0] = in;
    nat->nat_odst.i6[0] = dst;
    nat->nat_osrc.i6[0] = src;
    nat->nat_nsrc.i6[0] = src;
    if (!have_hm && (np->in_flags & IPN_STICKY))
        nat->nat_hm = ipf_nat_hostmap(softn, np, in4(src), in4(dst), in4(in), dport);

    // The packet itself is rewritten by ipf_nat_in once the session
    // exists: a creation that fails later must leave it as it came.
    if (nat->nat_flags & IPN_TCPUDP) {
        nat->nat_odport = dport;
        nat->nat_ndport = nport;
        nat->nat_osport = sport;
        nat->nat_nsport = sport;
    } else if (nat->nat_flags & IPN_ICMPQUERY) {
        nat->nat_oicmpid = static_cast<uint16_t>(fin->pi_data[1]);
        nat->nat_nicmpid = nport;
    }
    return move;
}

// ---- the real address of a redirected connection (control interface)

ipf_nat_session* ipf_nat_lookupredir(ipf_main_soft* softc, ipf_nat_lookup_record* nl) {
    const uint32_t flags = static_cast<uint32_t>(nl->nl_flags);
    uint32_t p = 0;
    if (flags & IPN_TCP)
        p = IPPROTO_TCP;
    else if (flags & IPN_UDP)
        p = IPPROTO_UDP;
    else if (flags & (IPN_ICMPERR | IPN_ICMPQUERY))
        p = IPPROTO_ICMP;

    auto a4 = [](const uint8_t* b) {
        struct in_addr a;
        memcpy(&a.s_addr, b, 4);
        return a;
    };
    ipf_pktinfo fi{};
    fi.pi_main_soft = softc;
    fi.pi_p = static_cast<uint8_t>(p);
    ipf_nat_session* nat;
    if (flags & IPN_IN) {
        fi.pi_data[0] = ntohs(nl->nl_realport);
        fi.pi_data[1] = ntohs(nl->nl_outport);
        nat = ipf_nat_inlookup(&fi, flags, p, a4(nl->nl_realip), a4(nl->nl_outip));
        if (nat != nullptr) {
            memset(nl->nl_inip, 0, sizeof(nl->nl_inip));
            memcpy(nl->nl_inip, &nat->nat_odst.i6[0], 4);
            nl->nl_inport = nat->nat_odport;
        }
        return nat;
    }
    fi.pi_data[0] = ntohs(nl->nl_inport);
    fi.pi_data[1] = ntohs(nl->nl_outport);
    nat = ipf_nat_outlookup(&fi, flags, p, a4(nl->nl_inip), a4(nl->nl_outip));
    if (nat == nullptr) return nullptr;
    if (flags & IPN_FINDFORWARD) {
        ipf_pktinfo fi2{};
        fi2.pi_main_soft = softc;
        fi2.pi_p = static_cast<uint8_t>(nat->nat_pr[0]);
        fi2.pi_data[0] = ntohs(nat->nat_ndport);
        fi2.pi_data[1] = ntohs(nat->nat_nsport);
        if (ipf_nat_inlookup(&fi2, flags, static_cast<uint32_t>(nat->nat_pr[0]), in4(nat->nat_ndst.i6[0]),
                             in4(nat->nat_nsrc.i6[0])) != nullptr)
            nl->nl_flags &= ~static_cast<int32_t>(IPN_FINDFORWARD);
    }
    memset(nl->nl_realip, 0, sizeof(nl->nl_realip));
    memcpy(nl->nl_realip, &nat->nat_ndst.i6[0], 4);
    nl->nl_realport = nat->nat_ndport;
    return nat;
}

// ---- removal after a failed state creation

void ipf_nat_uncreate(ipf_pktinfo* fin) {
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_nat_soft* softn = nat_context(fin);
    const uint32_t nflags = fin->pi_p == IPPROTO_TCP ? IPN_TCP : fin->pi_p == IPPROTO_UDP ? IPN_UDP : 0;

    rw_enter(&softc->nat_table_lock, RW_WRITER);
    // The lookups see the flow from the other end: ports swapped with the
    // addresses.
    const uint32_t save0 = fin->pi_data[0], save1 = fin->pi_data[1];
    if (nflags != 0) {
        fin->pi_data[0] = save1;
        fin->pi_data[1] = save0;
    }
    ipf_nat_session* nat;
    if (fin->pi_out == 0)
        nat = ipf_nat_outlookup(fin, nflags, fin->pi_p, in4(fin->pi_dst.i6[0]), in4(fin->pi_src.i6[0]));
    else
        nat = ipf_nat_inlookup(fin, nflags, fin->pi_p, in4(fin->pi_src.i6[0]), in4(fin->pi_dst.i6[0]));
    fin->pi_data[0] = save0;
    fin->pi_data[1] = save1;

    ipf_nat_side_stats& st = *ipf_nat_side(softn, fin);
    if (nat != nullptr) {
        st.ns_uncreate[0]++;
        ipf_nat_delete(softc, nat, NL_DESTROY);
    } else {
        st.ns_uncreate[1]++;
    }
    rw_exit(&softc->nat_table_lock);
}
