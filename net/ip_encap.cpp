// The encapsulation table between IP input and the tunnels.  Address
// registrations sit on a list and in a radix tree per outer family, keyed
// by a pack of the local and the remote address; function registrations
// only on the list.  Each packet of protocol 4 or 41 goes to the best
// match: the tree's, priced by its mask lengths, unless a match function
// bids more.

#include "net/ip_encap.h"

#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/raw_ip.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/ip6.h"
#include "netinet6/raw_ip6.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/spl.h"
#include "sys/systm.h"

extern "C" {
// Every registration is linked here, by address or by function. The radix trees only speed up the
// address matches.
struct encaptab_head encaptab;
// Index 0 is the IPv4 tree and 1 the IPv6 tree. Both are null until encap_init, and the code that
// uses them checks for that.
void* encap_head[2];
}

namespace {

bool encap_initialized;

// The two low bits of the type of service carry the congestion mark: 0 means the packet cannot
// carry one, 3 means congestion was met.
constexpr int kEcnMask = 0x03;
constexpr int kEcnCe = 0x03;

// Every family other than AF_INET maps to 1, so callers must have ruled out unknown families
// beforehand.
int tree_index(int af) { return af == AF_INET ? 0 : 1; }
struct radix_head* tree_of(int af) { return static_cast<struct radix_head*>(encap_head[tree_index(af)]); }

// A pack is one radix key: a length byte, then the local socket address at the SRC offset and the
// remote one at the DST offset. Masks use the same layout, which lets a key and its mask line up
// byte for byte.
int pack_len(int af) { return af == AF_INET ? ENCAP_PACK4_LEN : ENCAP_PACK6_LEN; }
int pack_src(int af) { return af == AF_INET ? ENCAP_PACK4_SRC : ENCAP_PACK6_SRC; }
int pack_dst(int af) { return af == AF_INET ? ENCAP_PACK4_DST : ENCAP_PACK6_DST; }

struct sockaddr* at(struct sockaddr* pack, int off) {
    return reinterpret_cast<struct sockaddr*>(reinterpret_cast<uint8_t*>(pack) + off);
}

using encap_entry = struct encaptab;
using encap_list = ilist<&encap_entry::chain>;

void list_insert(struct encaptab* ep) { encap_list(encaptab).insert_head(ep); }
void list_remove(struct encaptab* ep) { encap_list::remove(ep); }

// Links an entry and, if it matches by address, puts it in its family's tree. Function entries
// have no key and stay on the list alone.
int encap_add(struct encaptab* ep) {
    list_insert(ep);
    struct radix_head* rnh = tree_of(ep->af);
    if (ep->func == nullptr && rnh != nullptr) {
        // The tree uses the nodes inside the entry instead of allocating its own, so the entry
        // must not be freed while it is in the tree. Null means the tree refused it, and the list
        // insertion is taken back.
        if (rn_addroute(ep->addrpack, ep->maskpack, rnh, ep->nodes) == nullptr) {
            list_remove(ep);
            return EEXIST;
        }
    }
    return 0;
}

bool same_bytes(const struct sockaddr* a, const struct sockaddr* b, int len) {
    return memcmp(a, b, static_cast<size_t>(len)) == 0;
}

// The prefix lengths of an address entry, from its two mask addresses.
int mask_priority(const struct encaptab* ep) {
    int prio = 0;
    const struct sockaddr* masks[2] = {ep->srcmask, ep->dstmask};
    for (const struct sockaddr* m : masks) {
        const auto* p = reinterpret_cast<const uint8_t*>(m);
        for (int i = 2; i < m->sa_len; i++)
            if (p[i] != 0) prio += 8;
    }
    return prio;
}

// The tree's match for a key pack, or none.
struct encaptab* tree_match(int af, const void* pack, int* prio) {
    *prio = 0;
    struct radix_head* rnh = tree_of(af);
    // Before encap_init there is no tree, and only the match functions can claim a packet.
    if (rnh == nullptr) return nullptr;
    struct radix_treenode* rn = rn_match(pack, rnh);
    // Nodes flagged as root are the tree's own end markers, not part of any entry; casting one to
    // an entry would read foreign memory.
    if (rn == nullptr || (rn->rn_flags & RNF_ROOT) != 0) return nullptr;
    // The entry's own nodes were handed to the tree; the leaf is the first.
    auto* ep = reinterpret_cast<struct encaptab*>(rn);
    *prio = mask_priority(ep);
    return ep;
}

// The match functions bid against the tree's match; a tie keeps the
// earlier winner.
struct encaptab* best_of_functions(int af, struct mbuf* m, int off, int proto, struct encaptab* best, int prio) {
    // Starts from the tree's result and its priority. A negative protocol in an entry stands for
    // any protocol.
    for (struct encaptab* ep : encap_list(encaptab)) {
        if (ep->af != af || (ep->proto >= 0 && ep->proto != proto) || ep->func == nullptr) continue;
        const int p = ep->func(m, off, proto, ep->arg);
        // A bid of 0 or less is a refusal even when nothing else matched. Against a tree match
        // worth 64, a bid of 64 loses and 65 wins.
        if (p > 0 && p > prio) {
            prio = p;
            best = ep;
        }
    }
    return best;
}

// Attaches the winner's argument to the packet, where its input routine fetches it with
// encap_getarg. If no tag can be had the packet goes on without one, and encap_getarg then returns
// null.
void encap_fillarg(struct mbuf* m, const struct encaptab* ep) {
    struct m_tag* t = m_tag_get(PACKET_TAG_ENCAP, sizeof(void*), MBUF_NOWAIT);
    if (t == nullptr) return;
    memcpy(m_tag_data(t), &ep->arg, sizeof(void*));
    m_tag_prepend(m, t);
}

// Unset fields are zero, so a key built from a packet differs from a registered one only in the
// address.
struct sockaddr_in sin_of(struct in_addr a) {
    struct sockaddr_in s = {};
    s.sin_length = sizeof(struct sockaddr_in);
    s.sin_family = AF_INET;
    s.sin_addr = a;
    return s;
}

struct sockaddr_in6 sin6_of(const struct in6_addr& a) {
    struct sockaddr_in6 s = {};
    s.sin6_len = sizeof(struct sockaddr_in6);
    s.sin6_family = AF_INET6;
    s.sin6_addr = a;
    return s;
}

// dir 0: the packet arrives (its destination is our local address);
// 1: it left (its source is).  The addresses come from ip6, the match
// functions see m and off.
struct encaptab* encap6_match(const struct ip6_hdr& ip6, struct mbuf* m, int off, int proto, int dir) {
    uint8_t pack[ENCAP_PACK6_LEN] = {};
    pack[0] = ENCAP_PACK6_LEN;
    // The first half of a key is our own side, just as in encap_attach. An arriving packet has
    // that address as its destination, a sent one as its source, so dir swaps the two.
    const struct sockaddr_in6 local = sin6_of(dir == 0 ? ip6.ip6_dst : ip6.ip6_src);
    const struct sockaddr_in6 remote = sin6_of(dir == 0 ? ip6.ip6_src : ip6.ip6_dst);
    memcpy(pack + ENCAP_PACK6_SRC, &local, sizeof local);
    memcpy(pack + ENCAP_PACK6_DST, &remote, sizeof remote);
    int prio;
    struct encaptab* best = tree_match(AF_INET6, pack, &prio);
    return best_of_functions(AF_INET6, m, off, proto, best, prio);
}

struct encaptab* encap6_lookup(struct mbuf* m, int off, int proto, int dir) {
    // The header must be complete before it is copied. A shorter packet matches nothing, not even
    // a match function.
    if (m->m_pkthdr.pktlen < static_cast<int>(sizeof(struct ip6_hdr))) return nullptr;
    struct ip6_hdr ip6;
    // Copied out because the header may be spread over several mbufs.
    m_copydata(m, 0, sizeof ip6, &ip6);
    return encap6_match(ip6, m, off, proto, dir);
}

// IPv6 registrations pass an encap6_protosw through the protosw pointer, and its input takes other
// arguments. Only entries of AF_INET6 may be read this way. The result can be null.
ip6_input_fn input6_of(const struct protosw* psw) {
    return psw == nullptr ? nullptr : reinterpret_cast<const struct encap6_protosw*>(psw)->input;
}

// The zeroed record has no match function and no packs, so free_entry can be used on it at any
// later stage. The allocation does not sleep; callers must expect null.
struct encaptab* new_entry(int af, int proto, const struct protosw* psw, void* arg) {
    auto* ep = static_cast<struct encaptab*>(kern_malloc(sizeof(struct encaptab), M_NONBLOCK | M_ZEROFILL));
    if (ep == nullptr) return nullptr;
    ep->af = af;
    ep->proto = proto;
    ep->psw = psw;
    ep->arg = arg;
    return ep;
}

// The entry must be out of the list and the tree first. src, dst and the two mask pointers lie
// inside the packs and are not freed separately.
void free_entry(struct encaptab* ep) {
    kern_free(ep->addrpack);
    kern_free(ep->maskpack);
    kern_free(ep);
}

}  // namespace

extern "C" {

void encap_init(void) {
    if (encap_initialized) return;
    encap_initialized = true;
    // The table is not reset: registrations made before stay listed.
    rn_delayedinit(&encap_head[0], 16);
    // The 16 is a bit offset: comparison starts at the third byte, behind the pack's length byte
    // and the unused byte after it.
    rn_delayedinit(&encap_head[1], 16);
}

// Hands an IPv4 packet to the best registration. The packet is consumed on every path: passed to a
// handler, passed to raw IP, or freed.
void encap4_input(struct mbuf* m, int off, int proto) {
    if (m->m_pkthdr.pktlen < static_cast<int>(sizeof(struct ip))) {
        m_freem(m);
        return;
    }
    struct ip ip;
    m_copydata(m, 0, sizeof ip, &ip);
    uint8_t pack[ENCAP_PACK4_LEN] = {};
    pack[0] = ENCAP_PACK4_LEN;
    // The packet's destination is our local address and goes in the first half of the key; its
    // source goes in the second.
    const struct sockaddr_in local = sin_of(ip.ip_dst);
    const struct sockaddr_in remote = sin_of(ip.ip_src);
    memcpy(pack + ENCAP_PACK4_SRC, &local, sizeof local);
    memcpy(pack + ENCAP_PACK4_DST, &remote, sizeof remote);
    int prio;
    struct encaptab* best = tree_match(AF_INET, pack, &prio);
    best = best_of_functions(AF_INET, m, off, proto, best, prio);
    if (best == nullptr) {
        // No registration wants it, so raw sockets get a chance to receive it.
        rip_input(m, off, proto);
        return;
    }
    // A registration without an input routine still claims its packets, and they are dropped
    // instead of falling through to raw IP.
    if (best->psw == nullptr || best->psw->pr_input == nullptr) {
        m_freem(m);
        return;
    }
    encap_fillarg(m, best);
    best->psw->pr_input(m, off, proto);
}

// The IPv6 counterpart of encap4_input. The handler may replace the packet through mp, and its
// return value tells the caller how to go on.
int encap6_input(struct mbuf** mp, int* offp, int proto) {
    struct encaptab* best = encap6_lookup(*mp, *offp, proto, 0);
    if (best == nullptr) return rip6_input(mp, offp, proto);
    ip6_input_fn input = input6_of(best->psw);
    if (input == nullptr) {
        // Clearing the caller's pointer along with IPPROTO_DONE shows that the packet is gone and
        // must not be touched again.
        m_freem(*mp);
        *mp = nullptr;
        return IPPROTO_DONE;
    }
    encap_fillarg(*mp, best);
    return input(mp, offp, proto);
}

// Registers a tunnel by its local (sp, sm) and remote (dp, dm) address and mask. Returns the entry
// as the cookie for encap_detach, or null for bad arguments, a duplicate, or lack of memory.
const struct encaptab* encap_attach(int af, int proto, const struct sockaddr* sp, const struct sockaddr* sm,
                                    const struct sockaddr* dp, const struct sockaddr* dm,
                                    const struct protosw* psw, void* arg) {
    // Held until return, so packet input does not run between the duplicate check and the
    // insertion.
    spl_scope<splsoftnet> s;
    if (sp == nullptr || dp == nullptr || sm == nullptr || dm == nullptr) return nullptr;
    if (sp->sa_len != dp->sa_len || sp->sa_family != af || dp->sa_family != af) return nullptr;
    if (af == AF_INET) {
        // The exact size matters: the copies below use this length, and the packs have room for
        // addresses of just this size.
        if (sp->sa_len != sizeof(struct sockaddr_in)) return nullptr;
    } else if (af == AF_INET6) {
        if (sp->sa_len != sizeof(struct sockaddr_in6)) return nullptr;
    } else {
        return nullptr;
    }
    // Masks are copied and compared over their address's length.
    if (sm->sa_len != sp->sa_len || dm->sa_len != dp->sa_len) return nullptr;

    // Refuses only an exact repeat: same family, protocol, addresses and masks. The same addresses
    // with a different mask pass, and mask_priority puts a price on each.
    for (struct encaptab* ep : encap_list(encaptab)) {
        if (ep->af != af || ep->proto != proto || ep->func != nullptr) continue;
        if (ep->src->sa_len != sp->sa_len || !same_bytes(ep->src, sp, sp->sa_len) ||
            !same_bytes(ep->srcmask, sm, sp->sa_len))
            continue;
        if (ep->dst->sa_len != dp->sa_len || !same_bytes(ep->dst, dp, dp->sa_len) ||
            !same_bytes(ep->dstmask, dm, dp->sa_len))
            continue;
        return nullptr;
    }

    struct encaptab* ep = new_entry(af, proto, psw, arg);
    if (ep == nullptr) return nullptr;
    const int len = pack_len(af);
    ep->addrpack = static_cast<struct sockaddr*>(kern_malloc(static_cast<size_t>(len), M_NONBLOCK | M_ZEROFILL));
    ep->maskpack = static_cast<struct sockaddr*>(kern_malloc(static_cast<size_t>(len), M_NONBLOCK | M_ZEROFILL));
    // Either allocation may have failed alone; free_entry is given both pointers, null or not.
    if (ep->addrpack == nullptr || ep->maskpack == nullptr) {
        free_entry(ep);
        return nullptr;
    }
    // The radix code takes a key's length from its first byte, for the mask as well as the
    // address.
    ep->addrpack->sa_len = static_cast<uint8_t>(len);
    ep->maskpack->sa_len = static_cast<uint8_t>(len);
    ep->src = at(ep->addrpack, pack_src(af));
    ep->srcmask = at(ep->maskpack, pack_src(af));
    ep->dst = at(ep->addrpack, pack_dst(af));
    ep->dstmask = at(ep->maskpack, pack_dst(af));
    memcpy(ep->src, sp, sp->sa_len);
    memcpy(ep->srcmask, sm, sp->sa_len);
    memcpy(ep->dst, dp, dp->sa_len);
    memcpy(ep->dstmask, dm, dp->sa_len);
    // On failure encap_add has already unlinked the entry, so it can be freed at once.
    if (encap_add(ep) != 0) {
        free_entry(ep);
        return nullptr;
    }
    return ep;
}

// Registers a function that judges each packet itself. Such an entry has no key and skips the
// tree, the only step of encap_add that can fail, so its result is ignored.
const struct encaptab* encap_attach_func(int af, int proto, encap_match_fn func, const struct protosw* psw,
                                         void* arg) {
    spl_scope<splsoftnet> s;
    if (func == nullptr || (af != AF_INET && af != AF_INET6)) return nullptr;
    struct encaptab* ep = new_entry(af, proto, psw, arg);
    if (ep == nullptr) return nullptr;
    ep->func = func;
    (void)encap_add(ep);
    return ep;
}

// Undoes either kind of registration. The cookie is only compared with the listed entries until
// one matches, so a cookie that is not on the list gives ENOENT without being followed.
int encap_detach(const struct encaptab* cookie) {
    struct encaptab* ep = nullptr;
    for (struct encaptab* e : encap_list(encaptab))
        if (e == cookie) ep = e;
    if (ep == nullptr) return ENOENT;
    list_remove(ep);
    // Only address registrations have keys in a tree. The packs must still exist for this call,
    // since they name the node to remove.
    if (ep->func == nullptr) {
        struct radix_head* rnh = tree_of(ep->af);
        if (rnh != nullptr && rn_delete(ep->addrpack, ep->maskpack, rnh) == nullptr) {
            // Off the list, yet the tree may still hold its nodes: keep it.
            return ESRCH;
        }
    }
    free_entry(ep);
    return 0;
}

// Fetches what encap_fillarg stored and removes the tag, so it works once per packet: a second
// call returns null, and an inner packet does not carry the outer tunnel's argument along.
void* encap_getarg(struct mbuf* m) {
    struct m_tag* t = m_tag_find(m, PACKET_TAG_ENCAP, nullptr);
    if (t == nullptr) return nullptr;
    void* arg;
    memcpy(&arg, m_tag_data(t), sizeof arg);
    m_tag_delete(m, t);
    return arg;
}

// Passes an ICMPv6 error on to the tunnels and to raw sockets. Unlike a data packet it goes to
// every registration of fitting protocol, not just to the best match. The return value is always
// null.
void* encap6_ctlinput(int cmd, const struct sockaddr* sa, void* d) {
    if (sa == nullptr || sa->sa_family != AF_INET6 || sa->sa_len != sizeof(struct sockaddr_in6)) return nullptr;
    // The command indexes inet6ctlerrmap below, so its range is checked first.
    if (cmd < 0 || cmd >= PRC_NCMDS) return nullptr;
    if (cmd == PRC_HOSTDEAD)
        d = nullptr;
    else if (cmd != PRC_MSGSIZE && inet6ctlerrmap[cmd] == 0)
        return nullptr;

    auto* ip6cp = static_cast<struct ip6_ctlinput_args*>(d);
    // Without a quoted packet the protocol is unknown. -1 equals no registered protocol, so only
    // entries registered for any protocol are told.
    int nxt = -1;
    if (ip6cp != nullptr) {
        nxt = ip6cp->next_header;
        if (cmd == PRC_MSGSIZE && ip6cp->ip6 != nullptr) {
            // The quoted header is the one our tunnel sent: looked up as
            // leaving, by its own addresses.
            struct ip6_hdr quoted;
            // Copied so that the lookup works on a properly aligned header.
            memcpy(&quoted, ip6cp->ip6, sizeof quoted);
            // The message counts as valid only if some registration would have matched the quoted
            // packet, so errors about packets that fit no tunnel are reported to the path MTU code
            // as unconfirmed.
            const bool valid = encap6_match(quoted, ip6cp->packet, ip6cp->offset, nxt, 1) != nullptr;
            icmp6_mtudisc_update(ip6cp, valid ? 1 : 0);
        }
    }
    for (struct encaptab* ep : encap_list(encaptab)) {
        if (ep->af != AF_INET6 || (ep->proto >= 0 && ep->proto != nxt)) continue;
        if (ep->psw != nullptr && ep->psw->pr_ctlinput != nullptr) (void)ep->psw->pr_ctlinput(cmd, sa, d);
    }
    rip6_ctlinput(cmd, sa, d);
    return nullptr;
}

void ip_ecn_ingress(int mode, uint8_t* outer, const uint8_t* inner) {
    if (outer == nullptr || inner == nullptr) panic("NULL pointer passed to ip_ecn_ingress");
    *outer = *inner;
    // These two modes clear the congestion bits of the outer byte: an inner 0xb9 gives an outer
    // 0xb8. In any other mode the outer byte is a full copy.
    if (mode == ECN_ALLOWED || mode == ECN_FORBIDDEN) *outer = static_cast<uint8_t>(*outer & ~kEcnMask);
}

// Congestion seen on the outer header is passed on only to an inner packet
// that can carry it: an ECT mark alone is no congestion, and a not-ECT
// inner packet must not be made CE.
void ip_ecn_egress(int mode, const uint8_t* outer, uint8_t* inner) {
    if (outer == nullptr || inner == nullptr) panic("NULL pointer passed to ip_ecn_egress");
    // In the ECN_ALLOWED mode an outer mark of 3 turns an inner 2 into 3, while an inner 0 stays
    // 0. The upper six bits of the inner byte are left alone.
    if (mode == ECN_ALLOWED && (*outer & kEcnMask) == kEcnCe && (*inner & kEcnMask) != 0) *inner |= kEcnCe;
}

// A changed type of service changes the header checksum (RFC 1624's
// update: the old 16-bit word out, the new one in).
void ip_ecn_egress_header(int mode, const uint8_t* outer, struct ip* inner) {
    auto* h = reinterpret_cast<uint8_t*>(inner);
    // The first 16-bit word of the header holds the version, the header length and the type of
    // service, so it is the one word this change can alter.
    const uint16_t before = static_cast<uint16_t>(h[0] << 8 | h[1]);
    ip_ecn_egress(mode, outer, &inner->ip_tos);
    const uint16_t after = static_cast<uint16_t>(h[0] << 8 | h[1]);
    // Most of the header is not looked at: an unchanged word means the checksum still holds.
    if (before == after) return;
    // With a checksum of 0x1234 and the word going from 0x4502 to 0x4503, the sum is 0xedcb +
    // 0xbafd + 0x4503 = 0x1edcb. It folds to 0xedcc, and the new checksum is 0x1233.
    uint32_t sum = static_cast<uint16_t>(~ntohs(inner->ip_sum)) + static_cast<uint32_t>(static_cast<uint16_t>(~before)) +
                   after;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    inner->ip_sum = htons(static_cast<uint16_t>(~sum));
}

// Applies ip_ecn_ingress to the traffic class inside the first 32 bits of an IPv6 header. The
// outer version and flow label are kept.
void ip6_ecn_ingress(int mode, uint32_t* outer, const uint32_t* inner) {
    if (outer == nullptr || inner == nullptr) panic("NULL pointer passed to ip6_ecn_ingress");
    uint8_t o = static_cast<uint8_t>(ntohl(*outer) >> 20);
    // The class sits in bits 20 to 27, and the cast drops the version above it: 0x6b812345 shifted
    // by 20 is 0x6b8, which leaves 0xb8.
    const uint8_t i = static_cast<uint8_t>(ntohl(*inner) >> 20);
    ip_ecn_ingress(mode, &o, &i);
    *outer = htonl((ntohl(*outer) & ~(0xffu << 20)) | static_cast<uint32_t>(o) << 20);
}

// The same for the way out of the tunnel, changing only the inner class. IPv6 has no header
// checksum, so no correction like that of ip_ecn_egress_header is needed.
void ip6_ecn_egress(int mode, const uint32_t* outer, uint32_t* inner) {
    if (outer == nullptr || inner == nullptr) panic("NULL pointer passed to ip6_ecn_egress");
    const uint8_t o = static_cast<uint8_t>(ntohl(*outer) >> 20);
    uint8_t i = static_cast<uint8_t>(ntohl(*inner) >> 20);
    ip_ecn_egress(mode, &o, &i);
    *inner = htonl((ntohl(*inner) & ~(0xffu << 20)) | static_cast<uint32_t>(i) << 20);
}

}  // extern "C"
