// The per-packet check: describe the packet once, then NAT, the
// authorization queue, the fragment cache, the state table, accounting
// and the filter rules decide; log, reply, reroute, and either hand the
// packet back or free it.
//
// Runs in the network stack's software interrupt; never sleeps.  The
// decision is taken with rules_lock held for reading so that the lists,
// groups and the active set stay fixed; statistics are plain increments.

#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_auth.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_frag.h"
#include "netinet/ip_log.h"
#include "netinet/ip_nat.h"
#include "netinet/ip_state.h"
#include "netinet6/ip6.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/rwlock.h"
#include "sys/socket.h"
#include "sys/time.h"

namespace {

constexpr int ICMP_UNREACH_ = 3;

// The command field is compared as a whole, so a verdict such as FR_AUTH is neither a block nor a
// pass. At the end ipf_check hands back what is_pass accepts and frees a packet it still holds
// under any other command.
inline bool is_block(uint32_t pass) { return (pass & FR_CMDMASK) == FR_BLOCK; }
inline bool is_pass(uint32_t pass) { return (pass & FR_CMDMASK) == FR_PASS; }
// Replaces the command bits alone. The log and return bits survive, so a packet turned into a
// block late is still logged and answered the way its rule asked.
inline uint32_t to_block(uint32_t pass) { return (pass & ~FR_CMDMASK) | FR_BLOCK; }

// Step 5.7: the filter list of the packet's direction and what a matching
// rule asks for.
ipf_rule* filter_rules(ipf_main_soft* softc, ipf_pktinfo* fin, uint32_t* passp) {
    const int out = fin->pi_out ? 1 : 0;
    ipf_statistics* st = &softc->stats[out];
    ipf_rule* list = softc->rules[out][softc->active & 1];
    if (list != nullptr) {
        // pi_fr is both input and output of the scan: it goes in as the head of the list and is
        // read back below as the rule that matched.
        fin->pi_fr = list;
        *passp = ipf_scanlist(fin, softc->default_pass);
        if (*passp & FR_NOMATCH)
            st->st_nomatch++;
    }
    ipf_rule* fr = fin->pi_fr;
    // Without a list the incoming verdict stands and no rule is reported, even when pi_fr still
    // holds something from an earlier step.
    if (list == nullptr || fr == nullptr)
        return list == nullptr ? nullptr : fr;
    uint32_t pass = *passp;
    if (fr->fr_pps > 0) {
        // rules_lock is held as reader, so several packets may match this rule at once. The rule's
        // own mutex keeps its rate window and counter consistent across ppsratecheck.
        mutex_enter(&fr->fr_lock);
        int ok = ppsratecheck(&fr->fr_lastpkt, &fr->fr_curpps, fr->fr_pps);
        mutex_exit(&fr->fr_lock);
        if (!ok) {
            // Dropping the return bits together with the command means that a packet over the rate
            // limit gets no ICMP error or reset in replies().
            pass = (pass & ~(FR_CMDMASK | FR_RETMASK)) | FR_BLOCK;
            st->st_ppslimit++;
            fin->pi_reason = FRB_PPSRATE;
        }
    }
    if ((pass & FR_CMDMASK) == FR_AUTH) {
        // A result of 1 means the queue has taken the mbuf. Both pointers are then cleared so that
        // later steps, which test pi_m, and the caller leave it alone. With pi_error at 0,
        // ipf_check reports no error for the queued packet.
        if (fin->pi_m != nullptr && ipf_auth_new(fin->pi_m, fin) == 1) {
            *fin->pi_mp = nullptr;
            fin->pi_m = nullptr;
            fin->pi_error = 0;
            fin->pi_reason = FRB_AUTHNEW;
        } else {
            softc->last_error = 1;
            fin->pi_error = ENOSPC;
        }
    }
    // The two sentinel values are not callable functions and must be excluded before the call. The
    // function gets the address of pass and may change the verdict, so the pre-authorization and
    // keep-fragment tests come after it.
    if (fr->fr_func != nullptr && fr->fr_func != IPF_FUNC_NONE && fr->fr_func != IPF_FUNC_BAD &&
        !(pass & FR_CALLNOW))
        (void)fr->fr_func(fin, &pass);
    if ((pass & FR_CMDMASK) == FR_PREAUTH)
        pass = ipf_auth_pre_scanlist(softc, fin, pass);
    // This branch is for rules that keep fragments without keeping state; a rule that asks for
    // both goes through ipf_state_add in decide() instead.
    if ((pass & (FR_KEEPFRAG | FR_KEEPSTATE)) == FR_KEEPFRAG) {
        if (fin->pi_flx & PI_FRAG) {
            if (ipf_frag_new(softc, fin, pass) == -1)
                st->st_frag_fail++;
            else
                st->st_frag_new++;
        } else {
            st->st_keepfrag_nofrag++;
        }
    }
    *passp = pass;
    return fr;
}

// Step 5.10: a new identification for a passed outbound IPv4 packet.
// false: a later fragment whose first fragment's identification is unknown.
bool new_ipid(ipf_main_soft* softc, ipf_pktinfo* fin) {
    uint16_t id;
    // All fragments of a datagram must carry the same identification or the receiver cannot
    // reassemble them. A later fragment therefore looks up the number given to the first one,
    // while a first fragment records its new number for those that follow.
    if (fin->pi_flx & PI_FRAGBODY) {
        uint32_t known = ipf_frag_ipidknown(fin);
        // The lookup returns 32 bits so that 0xffffffff can mean "unknown"; a real identification
        // is at most 0xffff.
        if (known == 0xffffffffu)
            return false;
        id = static_cast<uint16_t>(known);
    } else {
        id = ipf_nextipid(softc);
        if (fin->pi_flx & PI_FRAG)
            (void)ipf_frag_ipidnew(fin, id);
    }
    struct ip* ip = fin->pi_ip;
    if (ip->ip_id != htons(id))
        ipf_ipid_rewrite(ip, htons(id));
    softc->stats[0].st_ipid++;
    return true;
}

// Step 5.11.
uint32_t log_packet(ipf_main_soft* softc, ipf_pktinfo* fin, uint32_t pass) {
    if (!(softc->flags & IPF_FLAG_LOGMASK) && !(pass & FR_LOGMASK))
        return pass;
    ipf_statistics* st = &softc->stats[fin->pi_out ? 1 : 0];
    bool dolog = true;
    // The first matching case wins, so a packet is counted and logged once. Where a global flag
    // caused the logging, that flag is added to pass before ipf_log_pkt sees it; where the rule
    // asked for it, pass already says so.
    if ((softc->flags & IPF_FLAG_LOGNOMATCH) && (pass & FR_NOMATCH)) {
        pass |= IPF_FLAG_LOGNOMATCH;
        st->st_nomatch_logged++;
    } else if ((pass & FR_LOGMASK) == (FR_LOG | FR_PASS)) {
        st->st_pass_logged++;
    } else if ((softc->flags & IPF_FLAG_LOGPASS) && is_pass(pass)) {
        pass |= IPF_FLAG_LOGPASS;
        st->st_pass_logged++;
    } else if ((pass & FR_LOGMASK) == (FR_LOG | FR_BLOCK)) {
        st->st_block_logged++;
    } else if ((softc->flags & IPF_FLAG_LOGBLOCK) && is_block(pass)) {
        pass |= IPF_FLAG_LOGBLOCK;
        st->st_block_logged++;
    } else {
        dolog = false;
    }
    // A rule with FR_LOGORBLOCK lets a packet through on condition that it was logged. If the log
    // refuses the record, the pass becomes a block; a verdict that was not a pass stays as it is.
    if (dolog && ipf_log_pkt(fin, pass) == -1 && (pass & (FR_CMDMASK | FR_LOGORBLOCK)) == (FR_LOGORBLOCK | FR_PASS)) {
        pass = to_block(pass);
        fin->pi_reason = FRB_LOGFAIL2;
    }
    return pass;
}

// Step 5.12.
void replies(ipf_main_soft* softc, ipf_pktinfo* fin, uint32_t pass) {
    fin->pi_flx &= ~PI_STATE;
    // Outbound packets come from this side, so no reply is sent. A return-reset rule instead
    // changes the error that ipf_check returns to the sender.
    if (fin->pi_out) {
        if ((pass & FR_RETMASK) == FR_RETRST)
            fin->pi_error = ECONNRESET;
        return;
    }
    bool replied = false;
    if (pass & FR_RETICMP) {
        bool dst = (pass & FR_RETMASK) == FR_FAKEICMP;
        if (ipf_send_icmp_err(ICMP_UNREACH_, fin, dst ? 1 : 0) == 0)
            softc->stats[0].st_ret++;
        replied = true;
    } else if ((pass & FR_RETMASK) == FR_RETRST && !(fin->pi_flx & PI_SHORT)) {
        if (fin->pi_flx & PI_OOW)
            softc->stats[1].st_ret++;
        else if (ipf_send_reset(fin) == 0)
            softc->stats[1].st_ret++;
        replied = true;
    }
    // A packet that has been answered and still carries the FR_AUTH command is finished here.
    // Clearing pi_m and *pi_mp after the free keeps ipf_check from freeing it again.
    if (replied && (pass & FR_CMDMASK) == FR_AUTH && fin->pi_m != nullptr) {
        m_freem(fin->pi_m);
        fin->pi_m = nullptr;
        *fin->pi_mp = nullptr;
        fin->pi_reason = FRB_AUTHCAPTURE;
    }
}

// Step 5.14.  A blocked packet is only duplicated: routing it "to" an
// interface would deliver what the verdict drops.
void reroute(ipf_pktinfo* fin, uint32_t pass) {
    if (ipf_dest* dif = fin->pi_dif; dif != nullptr && ipf_dest_real(dif->fd_ptr)) {
        // The copy is made before the original can be sent off below. If no mbuf is available the
        // duplicate is skipped and the packet itself goes on unaffected.
        mbuf* mc = m_dup(fin->pi_m, 0, M_COPYALL, MBUF_NOWAIT);
        if (mc != nullptr)
            (void)ipf_fastroute(mc, &mc, fin, dif);
    }
    if (is_block(pass) || fin->pi_m == nullptr)
        return;
    ipf_dest* tif = fin->pi_tif;
    if (tif != nullptr && !ipf_dest_real(tif->fd_ptr))
        tif = nullptr;
    // A fast route that names its interface leaves by it; without one
    // the fast route falls back to the packet's own interface.
    if (tif == nullptr && (fin->pi_out || !(pass & FR_FASTROUTE)))
        return;
    (void)ipf_fastroute(fin->pi_m, fin->pi_mp, fin, tif);
    // ipf_fastroute has consumed the packet, so both pointers are cleared. A pass verdict then
    // makes ipf_check return 0 with *mp null, which tells the caller that nothing is left to send.
    fin->pi_m = nullptr;
    *fin->pi_mp = nullptr;
}

// Step 5, with the packet present: 3 to 15.
uint32_t decide(ipf_main_soft* softc, ipf_pktinfo* fin, uint32_t pass) {
    const int out = fin->pi_out ? 1 : 0;
    const int v = fin->pi_v & 0xf;
    ipf_statistics* st = &softc->stats[out];
    ipf_rule* fr = nullptr;
    bool filter = false;  // step 5.7
    bool logonly = false; // NAT in failed: straight to 5.11

    // The lock is kept until after reroute(), because pi_dif and pi_tif point into the matched
    // rule and would dangle if the rule were removed in between.
    rw_enter(&softc->rules_lock, RW_READER);
    if (!out) {
        int rv = v == 6 ? ipf_nat6_checkin(fin, &pass) : ipf_nat_checkin(fin, &pass);
        if (rv == -1) {
            logonly = true;
        } else {
            // Inbound packets are accounted here, before filtering, so those blocked later are
            // counted too. Outbound packets are accounted further down, once they have passed.
            fr = ipf_auth_check(fin, &pass);
            if (fr == nullptr)
                (void)ipf_acctpkt(fin);
        }
    } else {
        fr = ipf_auth_check(fin, &pass);
    }
    if (!logonly) {
        // A rule from the authorization queue or the fragment cache makes the state lookup
        // unnecessary. The filter list is still scanned if the verdict carries FR_NOMATCH.
        bool have_rule = fr != nullptr;  // step 5.6 when a module gave a rule
        if (!have_rule && (fin->pi_flx & PI_FRAG)) {
            fr = ipf_frag_known(fin, &pass);
            have_rule = fr != nullptr;
        }
        if (!have_rule) {
            fr = ipf_state_check(fin, &pass);
            filter = fr == nullptr || (pass & FR_NOMATCH);
        } else {
            filter = (pass & FR_NOMATCH) != 0;
        }
        if (filter)
            fr = filter_rules(softc, fin, &pass);
        // 5.8 keep state
        if ((pass & FR_KEEPSTATE) && fin->pi_m != nullptr && !(fin->pi_flx & PI_STATE)) {
            // PI_STATE marks a packet that already belongs to a state entry, so no second one is
            // added. If adding fails, a pass turns into a block, since replies would find no state
            // to match.
            if (ipf_state_add(softc, fin, nullptr, 0) != 0) {
                st->st_state_fail++;
                if (is_pass(pass)) {
                    pass = to_block(pass);
                    fin->pi_reason = FRB_STATEADD;
                }
            } else {
                st->st_state_new++;
            }
        }
        // 5.9
        if (fr != nullptr && !(fin->pi_flx & PI_STATE)) {
            fin->pi_dif = &fr->fr_dif;
            fin->pi_tif = &fr->fr_tifs[fin->pi_rev ? 1 : 0];
        }
        // 5.10
        if (out && is_pass(pass)) {
            (void)ipf_acctpkt(fin);
            int rv = v == 6 ? ipf_nat6_checkout(fin, &pass) : ipf_nat_checkout(fin, &pass);
            // The identification is renewed after NAT checkout and for IPv4 alone, as the fixed
            // IPv6 header has no such field.
            if (rv != -1 && v == 4 && softc->update_ipid && fin->pi_m != nullptr && !new_ipid(softc, fin)) {
                pass = to_block(pass);
                fin->pi_reason = FRB_UPDATEIPID;
                softc->stats[1].st_ipid++;
            }
        }
    }
    pass = log_packet(softc, fin, pass);
    // Replies and the removal of a new NAT entry follow logging because log_packet may still turn
    // a pass into a block.
    replies(softc, fin, pass);
    if (is_block(pass) && (fin->pi_flx & PI_NEWNAT))
        ipf_nat_uncreate(fin);
    if (fr != nullptr && fin->pi_m != nullptr)
        reroute(fin, pass);
    rw_exit(&softc->rules_lock);
    return pass;
}

}  // namespace

void ipf_ipid_rewrite(struct ip* ip, uint16_t newid) {
    uint16_t oldid = ip->ip_id;
    ip->ip_id = newid;
    // RFC 1624: HC' = ~(~HC + ~m + m'), in ones-complement arithmetic,
    // which is the same in either byte order.
    uint32_t sum = static_cast<uint16_t>(~ip->ip_sum);
    // With checksum 0x1000, old id 1 and new id 3 the sum is 0xefff + 0xfffe + 3 = 0x1f000, which
    // folds to 0xf001 and gives 0x0ffe: the id rose by 2 and the checksum fell by 2.
    sum += static_cast<uint16_t>(~oldid);
    sum += newid;
    sum = (sum & 0xffff) + (sum >> 16);
    // One fold is not always enough: 0x1ffff folds to 0x10000, which still has a carry, and the
    // second fold makes it 1.
    sum = (sum & 0xffff) + (sum >> 16);
    ip->ip_sum = static_cast<uint16_t>(~sum);
}

int ipf_acctpkt(ipf_pktinfo* fin) {
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_rule* list = softc->acct[fin->pi_out ? 1 : 0][softc->active & 1];
    if (list == nullptr)
        return 0;
    // The scan reuses pi_fr, pi_rule and pi_group. They are saved and restored so that an
    // accounting match never replaces the result of filtering.
    ipf_rule* fr = fin->pi_fr;
    int rulen = fin->pi_rule;
    char group[sizeof(fin->pi_group)];
    memcpy(group, fin->pi_group, sizeof(group));
    fin->pi_fr = list;
    uint32_t pass = ipf_scanlist(fin, FR_NOMATCH);
    if ((pass & FR_CMDMASK) == FR_ACCOUNT)
        softc->stats[0].st_acct++;
    fin->pi_fr = fr;
    fin->pi_rule = rulen;
    memcpy(fin->pi_group, group, sizeof(group));
    return 0;
}

// On return the caller must use *mp, not its old pointer: it is null when the packet was freed,
// queued or routed elsewhere. A return of 0 alone does not mean that a packet is left.
int ipf_check(void* ctx, void* ipv, int hlen, struct ifnet* ifp, int out, struct mbuf** mp) {
    auto* softc = static_cast<ipf_main_soft*>(ctx);
    uint32_t pass = softc->default_pass;
    if (softc->running <= 0)
        return 0;
    out = out ? 1 : 0;
    auto* ip = static_cast<struct ip*>(ipv);
    mbuf* m = *mp;

    ipf_pktinfo frinfo;
    ipf_pktinfo* fin = &frinfo;
    memset(fin, 0, sizeof(*fin));
    fin->pi_main_soft = softc;
    fin->pi_ifp = ifp;
    fin->pi_out = out;
    fin->pi_m = m;
    fin->pi_mp = mp;
    fin->pi_ip = ip;
    fin->pi_hlen = static_cast<uint16_t>(hlen);
    // The version is the high half of the first header byte: 0x45 gives 4.
    const int v = reinterpret_cast<const uint8_t*>(ip)[0] >> 4;
    fin->pi_v = static_cast<uint8_t>(v);
    fin->pi_dp = reinterpret_cast<char*>(ip) + hlen;
    fin->pi_ipoff = static_cast<int>(reinterpret_cast<char*>(ip) - m->m_data);
    fin->pi_error = ENETUNREACH;
    if (m->m_flags & M_MCAST)
        fin->pi_flx |= PI_MULTICAST | PI_MBCAST;
    if (m->m_flags & M_BCAST)
        fin->pi_flx |= PI_BROADCAST | PI_MBCAST;
    m->m_flags &= ~M_CANFASTFWD;

    bool described = true;
    if (v == 6) {
        softc->stats[out].st_ipv6++;
        fin->pi_family = AF_INET6;
        // A zero payload length announces an IPv6 jumbogram. It is blocked without being
        // described, so decide(), with its logging and replies, is skipped.
        if (reinterpret_cast<const ip6_hdr*>(ip)->ip6_plen == 0) {
            pass = FR_BLOCK | FR_NOMATCH;
            fin->pi_reason = FRB_JUMBO;
            described = false;
        }
    } else {
        fin->pi_family = AF_INET;
    }
    if (described && ipf_makefrip(hlen, ip, fin) == -1) {
        pass = FR_BLOCK | FR_NOMATCH;
        fin->pi_reason = FRB_MAKEFRIP;
        described = false;
    }

    if (described && fin->pi_m != nullptr) {
        if (!out) {
            ipf_statistics* st = &softc->stats[0];
            if (v == 4) {
                if (softc->chksrc && !ipf_verifysrc(fin)) {
                    fin->pi_flx |= PI_BADSRC;
                    st->st_v4_badsrc++;
                }
                // The checks here just set flags and count; dropping is left to the rules. With
                // min_ttl 4, a packet with TTL 3 is marked and one with TTL 4 is not.
                if (fin->pi_ttl < softc->min_ttl) {
                    fin->pi_flx |= PI_LOWTTL;
                    st->st_v4_badttl++;
                }
            } else if (v == 6 && fin->pi_ttl < softc->min_ttl) {
                fin->pi_flx |= PI_LOWTTL;
                st->st_v6_badttl++;
            }
        }
        if (fin->pi_flx & PI_SHORT)
            softc->stats[out].st_short++;
        pass = decide(softc, fin, pass);
    }

    ipf_statistics* st = &softc->stats[out];
    if (is_pass(pass)) {
        st->st_pass++;
        return 0;
    }
    st->st_block++;
    if (fin->pi_m != nullptr) {
        m_freem(fin->pi_m);
        fin->pi_m = nullptr;
        *mp = nullptr;
    }
    // The bounds check guards the index into st_blocked.
    if (fin->pi_reason >= 0 && fin->pi_reason <= FRB_MAX_VALUE)
        st->st_blocked[fin->pi_reason]++;
    return fin->pi_error;
}
