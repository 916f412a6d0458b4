// Doubles of what the NAT translation paths call in the rest of the
// filter, for the translation tests: session creation runs the rdr step
// under test (map sessions are made by hand with fixed translations),
// the table operations keep the tables the tests build, and the filter
// core's helpers are small versions of their own.  Weak where the real
// routine can take their place once it is linked.
#include "netinet/tests/ip_nat_xlate_world.h"

#include <stdlib.h>
#include <string.h>

#include "netinet/ip.h"
#include "netinet/ip_nat_xlate.h"
#include "netinet/ip_sync.h"

using namespace natx_test;

namespace natx_test {
// The doubles below write their counts and lists through this pointer without testing it, so a
// World has to be installed before any translation code runs.
World* g_world = nullptr;
}

// One's complement difference s2 - s1, to be added to a running sum. For s1 = 5 and s2 = 3, s2
// drops to 2, the subtraction wraps to 0xfffffffd and the halves add up to 0x1fffc, which folds to
// 0xfffd, that is -2. The extra decrement cancels the 1 that a 32-bit wrap adds modulo 0xffff. The
// result may still have a carry in bit 16; equal sums give 0.
uint32_t ipf_nat_cksum_delta(uint32_t s1, uint32_t s2) {
    // Two rounds are needed because the first can itself carry: 0xffffffff becomes 0x1fffe, then
    // 0xffff.
    auto fold = [](uint32_t x) {
        x = (x & 0xffff) + (x >> 16);
        return (x & 0xffff) + (x >> 16);
    };
    s1 = fold(s1);
    s2 = fold(s2);
    if (s1 > s2) --s2;
    s2 -= s1;
    return (s2 & 0xffff) + (s2 >> 16);
}

ipf_nat_side_stats* ipf_nat_side(ipf_nat_soft* softn, const ipf_pktinfo* fin) {
    return &softn->ipf_nat_stat.ns_side[fin->pi_out ? 1 : 0];
}

void ipf_nat_hashvalues(const ipf_nat_session* nat, uint32_t hv[2]) { world_hashvalues(nat, hv); }

// nat_phnext holds the address of whichever pointer leads to this session, a bucket head or a
// neighbour's nat_hnext, so removal needs no walk of the chain. The session must be linked on both
// sides, and nat_hv must still hold the values it was filed under, or the wrong bucket's length is
// lowered.
void ipf_nat_hashtab_unlink(ipf_nat_soft* softn, ipf_nat_session* nat) {
    for (int i = 0; i < 2; i++) {
        *nat->nat_phnext[i] = nat->nat_hnext[i];
        if (nat->nat_hnext[i] != nullptr) nat->nat_hnext[i]->nat_phnext[i] = nat->nat_phnext[i];
        nat->nat_hnext[i] = nullptr;
        nat->nat_phnext[i] = nullptr;
        softn->ipf_nat_stat.ns_side[i].ns_bucketlen[nat->nat_hv[i] % softn->ipf_nat_table_sz]--;
    }
}

// Each session sits on two chains, one for each of its hash values, and goes in at the head, so a
// walk meets the newest session first.
void ipf_nat_hashtab_link(ipf_nat_soft* softn, ipf_nat_session* nat) {
    for (int i = 0; i < 2; i++) {
        const uint32_t b = nat->nat_hv[i] % softn->ipf_nat_table_sz;
        ipf_nat_session** head = &softn->ipf_nat_table[i][b];
        nat->nat_hnext[i] = *head;
        // The old head is now reached through the new session's next field, so its back pointer
        // has to move there before the head is overwritten.
        if (*head != nullptr) (*head)->nat_phnext[i] = &nat->nat_hnext[i];
        *head = nat;
        nat->nat_phnext[i] = head;
        softn->ipf_nat_stat.ns_side[i].ns_bucketlen[b]++;
    }
}

ipf_nat_session* ipf_nat_clone(ipf_pktinfo* fin, ipf_nat_session* tmpl) {
    ipf_nat_soft* softn = static_cast<ipf_nat_soft*>(fin->pi_main_soft->nat_soft);
    auto* nat = static_cast<ipf_nat_session*>(calloc(1, sizeof(ipf_nat_session)));
    if (nat == nullptr) return nullptr;
    memcpy(nat, tmpl, sizeof(*nat));
    // The copy stops being a template: a clone that kept SI_CLONE would itself look like one to be
    // cloned.
    nat->nat_flags = (nat->nat_flags & ~SI_CLONE) | SI_CLONED;
    // The copied chain pointers belong to the template, which stays linked where it is.
    nat->nat_hnext[0] = nat->nat_hnext[1] = nullptr;
    nat->nat_phnext[0] = nat->nat_phnext[1] = nullptr;
    world_hashvalues(nat, nat->nat_hv);
    ipf_nat_hashtab_link(softn, nat);
    g_world->owned.push_back(nat);
    g_world->clones++;
    return nat;
}

// Looks for an entry first and makes one only when a rule is given. A port of 0 on either side
// matches any port, and a null rule matches the entries of every rule. A match keeps the hm_nsrc
// it was made with, whatever `map` says. The caller gets one reference either way.
ipf_hostmap_entry* ipf_nat_hostmap(ipf_nat_soft*, ipf_nat_rule* np, struct in_addr src, struct in_addr dst,
                                   struct in_addr map, uint32_t port) {
    for (auto& hm : g_world->hostmaps) {
        if (hm->hm_osrc.i6[0] == src.s_addr && hm->hm_odst.i6[0] == dst.s_addr && (np == nullptr || hm->hm_ipnat == np) &&
            (port == 0 || hm->hm_port == 0 || hm->hm_port == port)) {
            hm->hm_ref++;
            return hm;
        }
    }
    if (np == nullptr) return nullptr;
    auto* hm = static_cast<ipf_hostmap_entry*>(calloc(1, sizeof(ipf_hostmap_entry)));
    hm->hm_ipnat = np;
    hm->hm_osrc.i6[0] = src.s_addr;
    hm->hm_odst.i6[0] = dst.s_addr;
    hm->hm_nsrc.i6[0] = map.s_addr;
    hm->hm_port = port;
    hm->hm_ref = 1;
    hm->hm_v = 4;
    g_world->hostmaps.push_back(hm);
    return hm;
}

// Drops the caller's reference and clears its pointer. The entry stays in the list even at zero
// references, so a later lookup can match it again and a test can count it.
void ipf_nat_hostmapdel(ipf_main_soft*, ipf_hostmap_entry** hmp) {
    ipf_hostmap_entry* hm = *hmp;
    *hmp = nullptr;
    if (hm != nullptr) hm->hm_ref--;
}

// The session is recorded here and not freed, so a test can still compare the pointer afterwards.
void ipf_nat_delete(ipf_main_soft*, ipf_nat_session* nat, int reason) {
    world_unlink(nat);
    g_world->deleted.push_back({nat, reason});
}

// Session creation: the rdr step under test for inbound rules; outbound
// rules translate the source to the rule's new source address and the
// rule's next source port (kept when 0).
ipf_nat_session* ipf_nat_add(ipf_pktinfo* fin, ipf_nat_rule* np, ipf_nat_session** natsave, uint32_t flags,
                             int direction) {
    // Attempts are counted, so a creation made to fail by fail_add is included.
    g_world->adds++;
    if (g_world->fail_add) return nullptr;
    auto* nat = static_cast<ipf_nat_session*>(calloc(1, sizeof(ipf_nat_session)));
    nat->nat_flags = flags;
    nat->nat_redir = np->in_redir;
    nat->nat_dir = direction;
    nat->nat_pr[0] = nat->nat_pr[1] = fin->pi_p;
    nat->nat_v[0] = nat->nat_v[1] = 4;
    ipf_nat_infosave ni{};
    ni.nai_np = np;
    if (direction == NAT_INBOUND) {
        // Nothing has been linked or recorded yet at this point, so freeing the session is all the
        // undoing there is.
        if (ipf_nat_newrdr(fin, nat, &ni) == -1) {
            free(nat);
            return nullptr;
        }
    } else {
        nat->nat_osrc = fin->pi_src;
        nat->nat_odst = nat->nat_ndst = fin->pi_dst;
        nat->nat_nsrc.i6[0] = np->in_nsrc.na_addr.i6[0];
        if (flags & IPN_TCPUDP) {
            // pi_data holds ports in host order and the session holds them in network order. The
            // ICMP identifier below is copied unswapped.
            nat->nat_osport = htons(static_cast<uint16_t>(fin->pi_data[0]));
            nat->nat_nsport = np->in_spnext ? htons(np->in_spnext) : nat->nat_osport;
            nat->nat_odport = nat->nat_ndport = htons(static_cast<uint16_t>(fin->pi_data[1]));
        } else if (flags & IPN_ICMPQUERY) {
            nat->nat_oicmpid = static_cast<uint16_t>(fin->pi_data[1]);
            nat->nat_nicmpid = np->in_spnext ? htons(np->in_spnext) : nat->nat_oicmpid;
        }
    }
    // The rule is read back from ni rather than np, since the rdr step was given ni by address and
    // may have changed it.
    nat->nat_ptr = ni.nai_np;
    nat->nat_mssclamp = ni.nai_np->in_mssclamp;
    world_finalise(nat);
    ni.nai_np->in_hits++;
    if (natsave != nullptr) *natsave = nat;
    return nat;
}

// The filter core's and rules' helpers.
__attribute__((weak)) u_short ipf_cksum(const u_short* buf, int len) {
    // Bytes are paired high byte first, so the sum does not depend on the host's byte order; an
    // odd last byte counts as the high half of a word padded with zero.
    uint32_t s = 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(buf);
    for (int i = 0; i + 1 < len; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (len & 1) s += static_cast<uint32_t>(p[len - 1] << 8);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return htons(static_cast<uint16_t>(~s));
}
// A constant, so that a test can recognise the identification in a header it did not write itself.
__attribute__((weak)) u_short ipf_nextipid(ipf_main_soft*) { return 0x4242; }
__attribute__((weak)) int ipf_tcpudpchk(const ipf_pktinfo*, const ipf_tcpudp*) { return 1; }
// The whole 16 bytes are compared, so bytes after a short tag's terminator must agree as well.
__attribute__((weak)) int ipf_matchtag(const uint32_t* a, const uint32_t* b) { return memcmp(a, b, 16) == 0; }
__attribute__((weak)) int ipf_derefrule(ipf_main_soft*, ipf_rule** frp) {
    *frp = nullptr;
    return -1;
}
__attribute__((weak)) int ipf_ifpaddr(ipf_main_soft*, int, int, void*, ipf_addr* inp, ipf_addr*) {
    inp->i6[0] = htonl(0xc0a80001);  // 192.168.0.1
    return 0;
}
__attribute__((weak)) int ipf_pr_pullup(ipf_pktinfo*, int) { return 0; }
__attribute__((weak)) int ipf_makefrip(int hlen, struct ip* ip, ipf_pktinfo* fin) {
    describe(fin, reinterpret_cast<uint8_t*>(ip), hlen);
    return 0;
}

// Ageing, IPv6 and synchronisation are not under test here.
void ipf_nat_update(ipf_pktinfo*, ipf_nat_session*) { g_world->updates++; }
int ipf_nat6_checkout(ipf_pktinfo*, uint32_t*) { return 0; }
int ipf_nat6_checkin(ipf_pktinfo*, uint32_t*) { return 0; }
__attribute__((weak)) void ipf_sync_update(ipf_main_soft*, int, ipf_pktinfo*, ipf_sync_list*) {}
// What the stand-ins' TCP queue table needs of the filter core.
__attribute__((weak)) void ipf_queue_init(ipf_timeoutqueue*, u_int) {}
__attribute__((weak)) void ipf_queue_destroy(ipf_timeoutqueue*) {}
__attribute__((weak)) void ipf_movequeue(u_int, ipf_queueentry*, ipf_timeoutqueue*, ipf_timeoutqueue*) {}
