// ARP (RFC 826, with the IEEE 1394 layout of RFC 2734) and reverse ARP
// (RFC 903) for IPv4.  There is no table of its own: each neighbour is a
// host route of the IPv4 routing table whose gateway is a link-level
// address and whose rt_llinfo is a struct llinfo_arp.  ARP is the route
// hook of every IPv4 address on an ARP interface, answers ether_output
// through arpresolve, takes frames from arpintrq in its soft interrupt and
// ages the entries with a callout.
//
// Times are seconds of time_uptime, the clock rmx_expire is kept in (the
// Ethernet output path compares a rejected entry's expiry with it).

#include "netinet/if_inarp.h"

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "net/if_dl.h"
#include "net/if_loop.h"
#include "net/route.h"
#include "sys/callout.h"
#include "sys/domain.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/percpu.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

#ifndef IFT_IEEE1394
#define IFT_IEEE1394 0x90
#endif
#ifndef IFT_CARP
#define IFT_CARP 0xf8
#endif
#ifndef RTM_SETGATE
#define RTM_SETGATE 18
#endif

namespace {

constexpr uint16_t kEtherTypeIp = 0x0800;
constexpr uint16_t kEtherTypeIpTrailer = 0x1000;
// A length byte, a family byte and a 2-byte port come before the address.
constexpr int kInAddrOff = 4;  // of the address in a family-2 socket address
// revarpwhoarewe waits up to half a second after each query, so 20 unanswered tries take about 10
// seconds.
constexpr int kRevarpTries = 20;
constexpr int kCtlNet = 4;
constexpr int kNetInet = 2;

using arp_rec = struct llinfo_arp;
using arp_list = ilist<&arp_rec::la_link>;


// Expiry 0 means permanent, so no entry may be stamped at second 0.
uint64_t now() { return time_uptime > 0 ? static_cast<uint64_t>(time_uptime) : 1; }

// Returns the address in network order, as the rest of the file keeps addresses. The copy goes
// through memcpy, so sa need not be aligned for a 32-bit load; sa must not be NULL.
uint32_t sa_in(const struct sockaddr* sa) {
    uint32_t a;
    libkern::memcpy(&a, reinterpret_cast<const uint8_t*>(sa) + kInAddrOff, 4);
    return a;
}

// Dotted text of an address in network order, in one of two buffers.
const char* in_fmt(uint32_t a) {
    static char bufs[2][16];
    static int next;
    char* b = bufs[next];
    next = (next + 1) % 2;
    const auto* p = reinterpret_cast<const uint8_t*>(&a);
    snprintf(b, 16, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    return b;
}

struct sockaddr_inarp make_sin(uint32_t addr, bool proxy) {
    struct sockaddr_inarp sin = {};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_addr = addr;
    // SIN_PROXY becomes part of the lookup key, which lets in_arpinput ask for a published entry
    // and not the ordinary one for the same address.
    sin.sin_other = proxy ? SIN_PROXY : 0;
    return sin;
}

const struct sockaddr* sa_of(const struct sockaddr_inarp* sin) { return reinterpret_cast<const struct sockaddr*>(sin); }

// Carries no address: the output routine has to take the link destination from the ARP packet
// itself and from its M_BCAST flag.
const struct sockaddr arp_dst = {2, AF_ARP, {}};

}  // namespace

extern "C" {

struct ifq arpintrq = {nullptr, nullptr, 0, 50, 0, nullptr};
// NULL until arp_init has run; arp_statinc drops counts until then.
struct percpu* arpstat_percpu;

// Seconds between two arptimer runs.
int arpt_prune = 300;
// Lifetime of a learned address, restarted by in_arpinput whenever the neighbour is heard. It is
// also how recently an entry must have been used for arptimer to refresh it.
int arpt_keep = 1200;
// Seconds an unanswering neighbour is rejected before arpresolve asks for it again.
int arpt_down = 20;
// arptimer asks again for an entry in use once fewer than this many seconds are left.
int arpt_refresh = 300;
// Requests sent for one address, at most one a second, before the entry is rejected.
int arp_maxtries = 5;
// When set, routes to our own addresses are moved to the loopback interface by arp_resolve_hook.
int useloopback = 1;
// The three log_ switches silence messages only; whether an entry is overwritten does not depend
// on them.
int log_movements = 1;
int log_permanent_modify = 1;
int log_wrong_iface = 1;

int arp_inuse;
// Counts allocations over time: it rises together with arp_inuse, but RTM_DELETE lowers only
// arp_inuse.
int arp_allocated;

// Newest first.
struct {
    // From here on the plain name llinfo_arp means this list head, and the record type is reached
    // through the alias arp_rec.
    arp_rec* lh_first;
} llinfo_arp;

callout_t arptimer_ch;  // started by the first route request
void arptimer(void*);

}  // extern "C"

namespace {

// A depth count and not a mutex: arp_lock never waits. When arptimer deletes a route, the hook
// raises the count from 1 to 2 and back. arptimer and arp_drain leave the list alone if they find
// it nonzero.
int arp_locked;
// Set by arp_drainstub and acted on by arp_fasttimo.
bool arp_drainwanted;
bool arpinit_done;

// Reverse ARP's one query.
bool revarp_in_progress;
// These are shared by revarpwhoarewe, which resets them and sleeps, and in_revarpinput, which
// fills them in. The address of myip is the sleep channel.
struct ifnet* myip_ifp;
uint32_t myip, srv_ip;
bool myip_initialized;

void arp_lock() {
    splnet_scope g;
    arp_locked++;
}
void arp_unlock() {
    splnet_scope g;
    arp_locked--;
}

bool is_ieee1394(const struct ifnet* ifp) { return ifp->if_type == IFT_IEEE1394; }

// Points into the interface's own link address and is not a copy. if_sadl must not be NULL.
const uint8_t* if_lladdr(const struct ifnet* ifp) {
    return reinterpret_cast<const uint8_t*>(CLLADDR(ifp->if_sadl));
}

// Is a an IPv4 address of ifp?
struct ifaddr* in_ifaddr_on(uint32_t a, const struct ifnet* ifp) {
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET && sa_in(ifa->ifa_addr) == a) return ifa;
    }
    return nullptr;
}

// Gives m away. The output result is ignored, since a lost request is repeated by later traffic or
// by arptimer.
void arp_send(struct ifnet* ifp, struct mbuf* m) {
    arp_statinc(ARP_STAT_SNDTOTAL);
    (void)ifp->if_output(ifp, m, &arp_dst, nullptr);
}

// A broadcast packet of operation op; the target hardware address zero.
void arp_build_send(struct ifnet* ifp, int op, const uint8_t* sha, const uint32_t* spa, const uint8_t* tha,
                    const uint32_t* tpa) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    // Failing silently is enough here: callers treat a request as something that can get lost and
    // ask again.
    if (m == nullptr) return;
    const bool fw = is_ieee1394(ifp);
    const uint8_t hln = ifp->if_addrlen;
    const int len = static_cast<int>(arphdr_len2(hln, 4, fw));
    // The packet is built as one contiguous piece, so it has to fit a single header mbuf. With
    // 6-byte link addresses it takes 8 + 2*6 + 2*4 = 28 bytes.
    if (len > MHLEN) {
        m_freem(m);
        return;
    }
    m->m_len = m->m_pkthdr.pktlen = len;
    // Places the packet at the end of the buffer, which leaves the space before it for the link
    // header.
    m_align(m, len);
    auto* ah = mtod(m, struct arphdr*);
    // Addresses passed as NULL stay zero in the packet because of this: the target hardware
    // address of a request, and both IPv4 addresses of a reverse ARP query.
    libkern::memset(ah, 0, static_cast<size_t>(len));
    auto* p = reinterpret_cast<uint8_t*>(ah);
    if (fw) be16enc(p, ARPHRD_IEEE1394);
    be16enc(p + 2, kEtherTypeIp);
    // Both lengths must be in place before the ar_ accessors below, which work out their offsets
    // from them. With lengths 6 and 4 the fields start at 8, 14, 18 and 24.
    ah->ar_hln = hln;
    ah->ar_pln = 4;
    be16enc(p + 6, static_cast<uint16_t>(op));
    libkern::memcpy(ar_sha(ah), sha, hln);
    if (spa != nullptr) libkern::memcpy(ar_spa(ah), spa, 4);
    // The IEEE 1394 layout has no target hardware address; writing one would run over the target
    // protocol address.
    if (tha != nullptr && !fw) libkern::memcpy(ar_tha(ah), tha, hln);
    if (tpa != nullptr) libkern::memcpy(ar_tpa(ah, fw), tpa, 4);
    m->m_flags |= M_BCAST;
    arp_send(ifp, m);
}

void arp_announce(struct ifnet* ifp, uint32_t addr, const uint8_t* lladdr) {
    // Sender and target are the same address, so neighbours that hold an entry for it update it
    // and nobody else needs to answer. Address 0 means none is configured and is not announced.
    if (addr != 0) arprequest(ifp, &addr, &addr, lladdr);
}

// An entry whose route is not a host route becomes cloning, and a cloning
// route gets an empty link address sized for the interface.  True when
// the route is cloning (nothing more to do for it).
bool arp_setgate(struct rtentry* rt) {
    const struct sockaddr* mask = rt_mask(rt);
    if ((rt->rt_flags & RTF_HOST) == 0 && mask != nullptr && sa_in(mask) != 0xffffffffu)
        rt->rt_flags |= RTF_CLONING;
    if ((rt->rt_flags & RTF_CLONING) == 0) return false;
    struct ifnet* ifp = rt->rt_ifp;
    // The byte array gives the link address more storage than struct sockaddr_dl alone, for
    // interfaces with long addresses, and the union keeps the alignment.
    union {
        struct sockaddr_dl sdl;
        uint8_t b[64];
    } gate = {};
    (void)sockaddr_dl_init(&gate.sdl, sizeof gate, ifp->if_index, ifp->if_type, nullptr, 0, nullptr, 0);
    // Room for the address to come, in the clones too.
    const uint8_t room = sockaddr_dl_measure(0, ifp->if_addrlen);
    // sdl_len states the capacity and not the length in use: the address is still empty (sdl_alen
    // 0), and later writers check against sdl_len before they store one.
    gate.sdl.sdl_len = room > sizeof(struct sockaddr_dl) ? room : sizeof(struct sockaddr_dl);
    (void)rt_setgate(rt, sdltosa(&gate.sdl));
    // A nonzero expiry marks the route as not permanent; see now().
    rt->rt_rmx.rmx_expire = now();
    return true;
}

void arp_resolve_hook(struct rtentry* rt) {
    struct ifnet* ifp = rt->rt_ifp;
    struct sockaddr* gate = rt->rt_gateway;
    // Link addresses are later written into this gateway in place, so it must have room for one of
    // the interface's length. Otherwise the route gets no record, and arplookup1 will not return
    // it.
    if (gate == nullptr || gate->sa_family != AF_LINK ||
        gate->sa_len < sockaddr_dl_measure(satosdl(gate)->sdl_nlen, ifp->if_addrlen)) {
        log(LOG_DEBUG, "arp_rtrequest: bad gateway value\n");
        return;
    }
    satosdl(gate)->sdl_type = ifp->if_type;
    satosdl(gate)->sdl_index = ifp->if_index;
    auto* la = static_cast<arp_rec*>(rt->rt_llinfo);
    // The hook can meet a route that already has its record; that one is kept, so a route is on
    // the list once.
    if (la == nullptr) {
        la = static_cast<arp_rec*>(kern_malloc(sizeof *la, M_NONBLOCK | M_ZEROFILL));
        // Without a record the route lacks RTF_LLINFO. arplookup1 then reports the failure and, if
        // the route is an unreferenced clone, deletes it, so that a later send can try afresh.
        if (la == nullptr) {
            log(LOG_DEBUG, "arp_rtrequest: malloc failed\n");
            return;
        }
        arp_inuse++;
        arp_allocated++;
        rt->rt_llinfo = la;
        // The record and the route point at each other. The list holds no reference on the route,
        // so RTM_DELETE must unlink the record before the route goes away.
        la->la_rt = rt;
        rt->rt_flags |= RTF_LLINFO;
        arp_list(llinfo_arp).insert_head(la);
    }
    const uint32_t key = sa_in(rt_getkey(rt));
    struct ifaddr* ifa = in_ifaddr_on(key, ifp);
    // The route is to a neighbour. If its link address is still empty, arpresolve asks for it and
    // in_arpinput stores the answer.
    if (ifa == nullptr) return;
    // One of our own addresses: permanent, our link address, and looped
    // back.
    rt->rt_rmx.rmx_expire = 0;
    // The length check at the top has already made sure that the address fits, hence the panic.
    if (sockaddr_dl_init(satosdl(gate), gate->sa_len, ifp->if_index, ifp->if_type, nullptr, 0, if_lladdr(ifp),
                         ifp->if_addrlen) == nullptr)
        panic("%s(%s): sockaddr_dl_init cannot fail", __func__, ifp->if_xname);
    if (useloopback && lo0ifp != nullptr) rt->rt_ifp = lo0ifp;
    // Ties the route to the very address it leads to, also when it was cloned from a route of
    // another address on the interface.
    if (rt->rt_ifa != ifa) rt_replace_ifa(rt, ifa);
}

}  // namespace

extern "C" {

void arp_statinc(unsigned int stat) {
    // Counts before arp_init and indices out of range are ignored, so callers need not check.
    if (arpstat_percpu == nullptr || stat >= ARP_NSTATS) return;
    // The increment stays between getref and putref, so that it lands on the counters of the CPU
    // it runs on.
    auto* c = static_cast<uint64_t*>(percpu_getref(arpstat_percpu));
    c[stat]++;
    percpu_putref(arpstat_percpu);
}

const char* lla_snprintf(const uint8_t* adrp, int len) {
    // Three results can be in use at once; the fourth call overwrites the first. At most 16
    // address bytes are printed: 32 digits, 15 colons and the terminator fill the 48 bytes
    // exactly.
    static char bufs[3][48];
    static int next;
    static const char hex[] = "0123456789abcdef";
    char* b = bufs[next];
    next = (next + 1) % 3;
    char* p = b;
    *p = '\0';
    for (int i = 0; i < len && i < 16; i++) {
        if (i > 0) *p++ = ':';
        *p++ = hex[adrp[i] >> 4];
        *p++ = hex[adrp[i] & 0xf];
    }
    *p = '\0';
    return b;
}

// arp_ifinit installs this as the address's route hook, and the routing code calls it as routes
// come, are cloned, change and go. Records are created and freed only on this path.
void arp_rtrequest(int req, struct rtentry* rt, const struct rt_addrinfo* info) {
    if (!arpinit_done) {
        arpinit_done = true;
        callout_init(&arptimer_ch, CALLOUT_MPSAFE);
        // The first run comes after one second; arptimer then reschedules itself every arpt_prune
        // seconds.
        callout_reset(&arptimer_ch, hz, arptimer, nullptr);
    }
    // Handled before rt is looked at: this request only announces the address in info and needs no
    // route.
    if (req == RTM_LLINFO_UPD) {
        struct ifaddr* ifa = info != nullptr ? info->rti_ifa : nullptr;
        if (ifa != nullptr && ifa->ifa_ifp != nullptr && ifa->ifa_ifp->if_sadl != nullptr)
            arp_announce(ifa->ifa_ifp, sa_in(ifa->ifa_addr), if_lladdr(ifa->ifa_ifp));
        return;
    }
    // A route through a gateway needs no link address of its own; the gateway has a host route for
    // that.
    if (rt->rt_flags & RTF_GATEWAY) return;
    arp_lock();
    switch (req) {
        case RTM_ADD:
            // A cloning route stands for a whole network and gets no record; its clones come back
            // through RTM_RESOLVE.
            if (arp_setgate(rt)) break;
            // A published entry is announced with the link address it was given, if that is
            // complete. This has to come before arp_resolve_hook, which can switch rt_ifp to the
            // loopback interface.
            if ((rt->rt_flags & RTF_ANNOUNCE) && rt->rt_gateway != nullptr &&
                rt->rt_gateway->sa_family == AF_LINK) {
                const struct sockaddr_dl* sdl = satocsdl(rt->rt_gateway);
                if (sdl->sdl_alen == rt->rt_ifp->if_addrlen)
                    arp_announce(rt->rt_ifp, sa_in(rt_getkey(rt)), reinterpret_cast<const uint8_t*>(CLLADDR(sdl)));
            }
            arp_resolve_hook(rt);
            break;
        case RTM_RESOLVE:
            arp_resolve_hook(rt);
            break;
        case RTM_DELETE: {
            auto* la = static_cast<arp_rec*>(rt->rt_llinfo);
            if (la == nullptr) break;
            // The record leaves the list and the route before it is freed, so neither is left
            // pointing at freed memory.
            arp_list(llinfo_arp).remove(la);
            arp_inuse--;
            rt->rt_llinfo = nullptr;
            rt->rt_flags &= ~RTF_LLINFO;
            struct mbuf* held;
            {
                // la_hold changes hands under splnet everywhere. The packet is detached inside the
                // block and freed outside it, which keeps the block short and gives the packet one
                // owner.
                splnet_scope g;
                held = la->la_hold;
                la->la_hold = nullptr;
            }
            m_freem(held);
            kern_free(la);
            break;
        }
        case RTM_SETGATE:
            (void)arp_setgate(rt);
            break;
        default:
            break;
    }
    arp_unlock();
}

void arp_ifinit(struct ifnet* ifp, struct ifaddr* ifa) {
    if (ifp->if_sadl != nullptr) arp_announce(ifp, sa_in(ifa->ifa_addr), if_lladdr(ifp));
    ifa->ifa_rtrequest = arp_rtrequest;
    // Makes the interface's network route a cloning one, from which a host route is made for each
    // neighbour.
    ifa->ifa_flags |= RTF_CLONING;
}

// sip and tip point at addresses in network order. The target hardware address is the unknown
// being asked for and stays zero.
void arprequest(struct ifnet* ifp, const uint32_t* sip, const uint32_t* tip, const uint8_t* enaddr) {
    arp_statinc(ARP_STAT_SENDREQUEST);
    arp_build_send(ifp, ARPOP_REQUEST, enaddr, sip, nullptr, tip);
}

}  // extern "C"

namespace {

// The ARP record of addr's host route, or NULL.
arp_rec* arplookup1(struct mbuf* m, uint32_t addr, bool create, bool proxy, struct rtentry* rt0) {
    // A caller that already has the route passes it as rt0 and spares the lookup; m serves only to
    // name the sender in the log message.
    struct rtentry* rt = rt0;
    if (rt == nullptr) {
        const struct sockaddr_inarp sin = make_sin(addr, proxy);
        // With create set, the lookup may clone a new host route, which runs arp_rtrequest and
        // makes the record. Without it only existing routes are found.
        rt = rtalloc1(sa_of(&sin), create ? 1 : 0);
        if (rt == nullptr) return nullptr;
        // The reference is given back at once, so the caller merely borrows the returned record
        // and must not keep it across anything that could delete the route.
        rt->rt_refcnt--;
    }
    // Usable only if the route is direct, has a record and has a link-level gateway. Callers rely
    // on this and read the gateway as a sockaddr_dl without further checks.
    if ((rt->rt_flags & (RTF_GATEWAY | RTF_LLINFO)) == RTF_LLINFO && rt->rt_gateway != nullptr &&
        rt->rt_gateway->sa_family == AF_LINK && rt->rt_llinfo != nullptr)
        return static_cast<arp_rec*>(rt->rt_llinfo);
    if (create) {
        const char* why;
        if (rt->rt_flags & RTF_GATEWAY) {
            why = "host is not on local network";
        } else if ((rt->rt_flags & RTF_LLINFO) == 0) {
            arp_statinc(ARP_STAT_ALLOCFAIL);
            why = "could not allocate llinfo";
        } else {
            why = "gateway route is not ours";
        }
        const uint8_t* sha = nullptr;
        int hln = 0;
        if (m != nullptr) {
            auto* ah = mtod(m, struct arphdr*);
            sha = ar_sha(ah);
            hln = ah->ar_hln;
        }
        log(LOG_DEBUG, "arplookup: unable to enter address for %s@%s on %s (%s)\n", in_fmt(addr),
            sha != nullptr ? lla_snprintf(sha, hln) : "", rt->rt_ifp != nullptr ? rt->rt_ifp->if_xname : "null",
            why);
        // A clone that turned out unusable and that nobody holds is removed, or it would be found
        // again by each later lookup. A route handed in by the caller is never deleted.
        if ((rt->rt_flags & RTF_CLONED) && rt->rt_refcnt <= 0 && rt != rt0)
            (void)rtrequest(RTM_DELETE, rt_getkey(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags, nullptr);
    }
    return nullptr;
}

}  // namespace

extern "C" {

// True means desten is filled in and the caller still owns m. False means m was taken: either
// freed, or held in la_hold until in_arpinput learns the address.
bool arpresolve(struct ifnet* ifp, struct rtentry* rt, struct mbuf* m, const struct sockaddr* dst,
                uint8_t* desten, size_t destlen) {
    const uint32_t daddr = sa_in(dst);
    arp_rec* la = arplookup1(nullptr, daddr, true, false, rt);
    if (la == nullptr) {
        arp_statinc(ARP_STAT_ALLOCFAIL);
        log(LOG_DEBUG, "arpresolve: can't allocate llinfo on %s for %s\n", ifp->if_xname, in_fmt(daddr));
        m_freem(m);
        return false;
    }
    rt = la->la_rt;
    const uint64_t t = now();
    const struct sockaddr_dl* sdl = satocsdl(rt->rt_gateway);
    // The address counts while the entry is permanent (expiry 0) or not yet expired, and only if
    // there is one: sdl_alen is 0 until an answer has arrived.
    if ((rt->rt_rmx.rmx_expire == 0 || t < rt->rt_rmx.rmx_expire) && sdl->sdl_family == AF_LINK &&
        sdl->sdl_alen != 0) {
        // Copies the shortest of the stored address, the interface's address length and the
        // caller's buffer.
        size_t n = sdl->sdl_alen < ifp->if_addrlen ? sdl->sdl_alen : ifp->if_addrlen;
        if (n > destlen) n = destlen;
        libkern::memcpy(desten, CLLADDR(sdl), n);
        // Records the last use, which arptimer reads to decide whether the entry is worth
        // refreshing.
        rt->rt_rmx.rmx_pksent = t;
        return true;
    }
    // A rejected entry refuses sends until its time is up, also to callers
    // that come without the route (which the route layer would check).
    if ((rt->rt_flags & RTF_REJECT) && t < rt->rt_rmx.rmx_expire) {
        m_freem(m);
        return false;
    }
    arp_statinc(ARP_STAT_DFRTOTAL);
    struct mbuf* old;
    {
        splnet_scope g;
        // One packet is held for each entry, and the newest wins. A burst of three sends to an
        // unresolved neighbour delivers the third and counts two as dropped.
        old = la->la_hold;
        la->la_hold = m;
    }
    if (old != nullptr) {
        m_freem(old);
        arp_statinc(ARP_STAT_DFRDROPPED);
    }
    // A permanent entry without an address is not asked for; its packet just waits in la_hold.
    if (rt->rt_rmx.rmx_expire != 0) {
        rt->rt_flags &= ~RTF_REJECT;
        // For unresolved entries the expiry holds the second of the last request, so further sends
        // in that second ask nothing. la_asked == 0 lets the first request through even if the
        // entry was stamped in this very second.
        if (la->la_asked == 0 || rt->rt_rmx.rmx_expire != t) {
            rt->rt_rmx.rmx_expire = t;
            // With arp_maxtries 5, sends in five different seconds raise la_asked from 0 to 5 and
            // each makes a request. The next one rejects the entry for arpt_down seconds: at t =
            // 100 until 120. la_asked restarts at 0, so the send at 120 asks again.
            if (la->la_asked >= arp_maxtries) {
                rt->rt_flags |= RTF_REJECT;
                rt->rt_rmx.rmx_expire = t + static_cast<uint64_t>(arpt_down);
                la->la_asked = 0;
            } else {
                la->la_asked++;
                if (rt->rt_ifa != nullptr && ifp->if_sadl != nullptr) {
                    const uint32_t sip = sa_in(rt->rt_ifa->ifa_addr);
                    arprequest(ifp, &sip, &daddr, if_lladdr(ifp));
                }
            }
        }
    }
    return false;
}

void arpintr(void*) {
    mutex_enter(softnet_lock);
    for (;;) {
        struct mbuf* m;
        {
            // Only the dequeue is covered; the packets are processed under softnet_lock alone, so
            // the driver can go on queueing.
            splnet_scope g;
            m = if_dequeue(&arpintrq);
        }
        if (m == nullptr) break;
        if ((m->m_flags & M_PKTHDR) == 0) panic("arpintr");
        arp_statinc(ARP_STAT_RCVTOTAL);
        struct ifnet* ifp = m->m_pkthdr.rcvif;
        // The fixed header must be contiguous before its length fields can be read.
        if (m->m_pkthdr.pktlen < static_cast<int>(sizeof(struct arphdr)) ||
            (m->m_len < static_cast<int>(sizeof(struct arphdr)) &&
             (m = m_pullup(m, sizeof(struct arphdr))) == nullptr)) {
            arp_statinc(ARP_STAT_RCVBADLEN);
            m_freem(m);
            continue;
        }
        auto* ah = mtod(m, struct arphdr*);
        const bool fw = ifp != nullptr && is_ieee1394(ifp);
        // The size follows from the address lengths the packet itself states. Longer packets pass:
        // a 28-byte request padded to 46 by Ethernet is normal.
        if (static_cast<size_t>(m->m_pkthdr.pktlen) < arphdr_len2(ah->ar_hln, ah->ar_pln, fw)) {
            arp_statinc(ARP_STAT_RCVBADLEN);
            m_freem(m);
            continue;
        }
        const uint16_t pro = be16dec(reinterpret_cast<uint8_t*>(ah) + 2);
        // The trailer type is handled like plain IPv4; a reply goes out with the plain type.
        if (pro == kEtherTypeIp || pro == kEtherTypeIpTrailer) {
            in_arpinput(m);
            continue;
        }
        arp_statinc(ARP_STAT_RCVBADPROTO);
        m_freem(m);
    }
    mutex_exit(softnet_lock);
}

// Takes over m. It first learns the sender's link address, releasing a packet waiting for it, and
// then answers if the packet is a request for one of our addresses or a published one. Runs under
// softnet_lock when called from arpintr.
void in_arpinput(struct mbuf* m) {
    struct ifnet* ifp = m->m_pkthdr.rcvif;
    if (ifp == nullptr || ifp->if_sadl == nullptr) {
        m_freem(m);
        return;
    }
    if (m->m_len < static_cast<int>(sizeof(struct arphdr)) && (m = m_pullup(m, sizeof(struct arphdr))) == nullptr)
        return;
    const bool fw = is_ieee1394(ifp);
    const uint8_t hln = mtod(m, struct arphdr*)->ar_hln;
    const uint8_t pln = mtod(m, struct arphdr*)->ar_pln;
    const int len = static_cast<int>(arphdr_len2(hln, pln, fw));
    // The protocol addresses are read as four bytes, and the reply is
    // written over the packet in place.
    if (pln != 4 || len > MHLEN || m->m_pkthdr.pktlen < len) {
        arp_statinc(ARP_STAT_RCVBADLEN);
        m_freem(m);
        return;
    }
    // The buffer may be shared with other holders, so the part that will be overwritten has to be
    // made private first.
    if (m_makewritable(&m, 0, len, MBUF_NOWAIT) != 0) {
        m_freem(m);
        return;
    }
    if (m->m_len < len && (m = m_pullup(m, len)) == nullptr) return;
    auto* ah = mtod(m, struct arphdr*);
    auto* raw = reinterpret_cast<uint8_t*>(ah);
    if (fw && be16dec(raw) != ARPHRD_IEEE1394) be16enc(raw, ARPHRD_IEEE1394);

    uint32_t isaddr, itaddr;
    // Copied out because the protocol addresses need not be aligned: with 6-byte link addresses
    // the sender's starts at offset 14.
    libkern::memcpy(&isaddr, ar_spa(ah), 4);
    libkern::memcpy(&itaddr, ar_tpa(ah, fw), 4);
    if (m->m_flags & (M_BCAST | M_MCAST)) arp_statinc(ARP_STAT_RCVMCAST);
    if (itaddr == 0) {
        arp_statinc(ARP_STAT_RCVZEROTPA);
        m_freem(m);
        return;
    }

    // Our address: for itaddr on this interface, else on a member of the
    // same bridge (which then stands for this one), else isaddr on this
    // interface, else the interface's first IPv4 address.
    struct ifaddr* myifa = nullptr;
    struct ifnet* it;
    IFNET_FOREACH(it) {
        struct ifaddr* ifa = in_ifaddr_on(itaddr, it);
        if (ifa == nullptr) continue;
        if (it == ifp) {
            myifa = ifa;
            break;
        }
        // The search goes on after a bridge match, because the receiving interface itself may
        // still come up and is preferred.
        if (ifp->if_bridge != nullptr && it->if_bridge == ifp->if_bridge) myifa = ifa;
    }
    // From here on ifp is the bridge member that owns the address: its link address goes into the
    // reply, and the reply leaves through it.
    if (myifa != nullptr && myifa->ifa_ifp != ifp) ifp = myifa->ifa_ifp;
    if (myifa == nullptr) myifa = in_ifaddr_on(isaddr, ifp);
    // The target is not ours, but the packet can still update a known entry or be answered by
    // proxy, so any IPv4 address of the interface serves as myaddr.
    if (myifa == nullptr) {
        struct ifaddr* ifa;
        IFADDR_FOREACH(ifa, ifp) {
            if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET) {
                myifa = ifa;
                break;
            }
        }
    }
    if (myifa == nullptr) {
        arp_statinc(ARP_STAT_RCVNOINT);
        m_freem(m);
        return;
    }
    const uint32_t myaddr = sa_in(myifa->ifa_addr);
    const uint8_t* mylladdr = if_lladdr(ifp);
    const uint8_t* sha = ar_sha(ah);
    // Our own transmission has come back to us; learning from it would make no sense.
    if (hln == ifp->if_addrlen && libkern::memcmp(sha, mylladdr, hln) == 0) {
        arp_statinc(ARP_STAT_RCVLOCALSHA);
        m_freem(m);
        return;
    }
    // Storing a broadcast link address would turn all traffic for that neighbour into broadcasts.
    if (ifp->if_broadcastaddr != nullptr && hln == ifp->if_addrlen &&
        libkern::memcmp(sha, ifp->if_broadcastaddr, hln) == 0) {
        arp_statinc(ARP_STAT_RCVBCASTSHA);
        if (LOG_RATECHECK())
            log(LOG_ERR, "%s: arp: link address is broadcast for IP address %s!\n", ifp->if_xname, in_fmt(isaddr));
        m_freem(m);
        return;
    }

    // A sender without an address, such as one probing whether an address is free, is not learned
    // but still gets its answer below.
    if (isaddr == 0) {
        arp_statinc(ARP_STAT_RCVZEROSPA);
    } else if (isaddr == myaddr) {
        arp_statinc(ARP_STAT_RCVLOCALSPA);
        log(LOG_ERR, "duplicate IP address %s sent from link address %s\n", in_fmt(isaddr), lla_snprintf(sha, hln));
        // Another host uses our address. With the target set to it, a request is answered with our
        // link address, which asserts our claim.
        itaddr = myaddr;
    } else {
        arp_rec* la = arplookup1(m, isaddr, itaddr == myaddr, false, nullptr);
        struct rtentry* rt = la != nullptr ? la->la_rt : nullptr;
        struct sockaddr_dl* sdl = rt != nullptr && rt->rt_gateway != nullptr ? satosdl(rt->rt_gateway) : nullptr;
        if (sdl != nullptr) {
            // Only an address of the interface's length that the gateway
            // can hold is stored: a rejected one is not an overwrite.
            const bool storable =
                hln == ifp->if_addrlen && offsetof(struct sockaddr_dl, sdl_data) + sdl->sdl_nlen + hln <= sdl->sdl_len;
            // The sender's link address differs from the stored one. An entry still unresolved
            // (sdl_alen 0) has nothing to overwrite and skips these checks.
            if (sdl->sdl_alen != 0 && (sdl->sdl_alen != hln || libkern::memcmp(sha, CLLADDR(sdl), hln) != 0)) {
                // A static entry is never changed by the network. The packet is dropped whole, so
                // a request of this kind gets no answer either.
                if (rt->rt_flags & RTF_STATIC) {
                    arp_statinc(ARP_STAT_RCVOVERPERM);
                    if (log_permanent_modify)
                        log(LOG_INFO, "%s tried to overwrite permanent arp info for %s\n", lla_snprintf(sha, hln),
                            in_fmt(isaddr));
                    m_freem(m);
                    return;
                }
                // An entry belongs to the interface it was made on; a claim heard on another one
                // does not move it.
                if (rt->rt_ifp != ifp) {
                    arp_statinc(ARP_STAT_RCVOVERINT);
                    if (log_wrong_iface)
                        log(LOG_INFO, "%s on %s tried to overwrite arp info for %s on %s\n", lla_snprintf(sha, hln),
                            ifp->if_xname, in_fmt(isaddr), rt->rt_ifp->if_xname);
                    m_freem(m);
                    return;
                }
                if (storable) {
                    arp_statinc(ARP_STAT_RCVOVER);
                    if (log_movements)
                        log(LOG_INFO, "arp info overwritten for %s by %s\n", in_fmt(isaddr), lla_snprintf(sha, hln));
                }
            }
            if (sdl->sdl_alen != 0 && sdl->sdl_alen != hln) {
                arp_statinc(ARP_STAT_RCVLENCHG);
                if (LOG_RATECHECK())
                    log(LOG_WARNING, "arp from %s: new addr len %d, was %d\n", in_fmt(isaddr), hln, sdl->sdl_alen);
            }
            if (storable) {
                (void)sockaddr_dl_setaddr(sdl, sdl->sdl_len, sha, hln);
                // A permanent entry stays permanent. Any other gets a full lifetime again: heard
                // at second 500, it expires at 1700 with arpt_keep 1200.
                if (rt->rt_rmx.rmx_expire != 0) rt->rt_rmx.rmx_expire = now() + static_cast<uint64_t>(arpt_keep);
                // The neighbour has answered, so a rejection ends at once and the count of
                // requests starts over.
                rt->rt_flags &= ~RTF_REJECT;
                la->la_asked = 0;
                struct mbuf* held;
                {
                    splnet_scope g;
                    held = la->la_hold;
                    la->la_hold = nullptr;
                }
                // The address is stored before the held packet is sent, so that its own pass
                // through arpresolve finds the entry complete.
                if (held != nullptr) {
                    arp_statinc(ARP_STAT_DFRSENT);
                    (void)ifp->if_output(ifp, held, rt_getkey(rt), rt);
                }
            } else {
                arp_statinc(ARP_STAT_RCVBADLEN);
                if (LOG_RATECHECK())
                    log(LOG_WARNING, "arp from %s: addr len: new %d, i/f %d (ignored)\n", in_fmt(isaddr), hln,
                        ifp->if_addrlen);
            }
        }
    }

    const uint16_t op = be16dec(raw + 6);
    // The addresses of a reply were already taken in above, so nothing is left to do for it.
    if (op != ARPOP_REQUEST) {
        if (op == ARPOP_REPLY) arp_statinc(ARP_STAT_RCVREPLY);
        m_freem(m);
        return;
    }
    arp_statinc(ARP_STAT_RCVREQUEST);
    // Our link address goes into the reply: its length must be the
    // packet's.
    if (hln != ifp->if_addrlen) {
        m_freem(m);
        return;
    }
    // The sender's address is saved because its field is overwritten next and the reply still
    // needs it as target. 255 bytes cover the largest value of the one-byte length.
    uint8_t tha_new[255];
    libkern::memcpy(tha_new, sha, hln);
    if (itaddr == myaddr) {
        libkern::memcpy(ar_sha(ah), mylladdr, hln);
    } else {
        // Proxy: the target is not ours, so it is answered only if an entry for it exists under
        // the SIN_PROXY key. Nothing is created for it.
        arp_rec* la = arplookup1(m, itaddr, false, true, nullptr);
        if (la == nullptr) {
            m_freem(m);
            return;
        }
        struct rtentry* rt = la->la_rt;
        // A published entry that sits on a CARP interface is answered only through a CARP
        // interface.
        if (rt->rt_ifp->if_type == IFT_CARP && ifp->if_type != IFT_CARP) {
            m_freem(m);
            return;
        }
        const struct sockaddr_dl* sdl = satocsdl(rt->rt_gateway);
        // Also catches an entry without an address yet, whose length is 0: there is nothing to
        // answer with.
        if (sdl->sdl_alen != hln) {
            m_freem(m);
            return;
        }
        libkern::memcpy(ar_sha(ah), CLLADDR(sdl), hln);
    }
    if (!fw) libkern::memcpy(ar_tha(ah), tha_new, hln);
    libkern::memcpy(ar_tpa(ah, fw), ar_spa(ah), 4);
    libkern::memcpy(ar_spa(ah), &itaddr, 4);
    be16enc(raw + 6, ARPOP_REPLY);
    be16enc(raw + 2, kEtherTypeIp);
    // The IEEE 1394 layout names no target hardware address, so the reply is broadcast. Elsewhere
    // it goes to the asker alone, and the flags left from the received request must be cleared for
    // that.
    if (fw) {
        m->m_flags = (m->m_flags & ~M_MCAST) | M_BCAST;
    } else {
        m->m_flags &= ~(M_BCAST | M_MCAST);
    }
    // A negative count trims from the tail: 28 bytes of ARP in a 46-byte packet give -18.
    m_adj(m, len - m->m_pkthdr.pktlen);  // trims any padding
    arp_statinc(ARP_STAT_SNDREPLY);
    arp_send(ifp, m);
}

void arptimer(void*) {
    mutex_enter(softnet_lock);
    bool busy;
    {
        splnet_scope g;
        // Testing and taking happen in one splnet block, so nobody can get in between.
        busy = arp_locked != 0;
        if (!busy) arp_locked++;
    }
    // Rescheduled before the busy test, so a round that is skipped only delays the work and does
    // not stop the timer. arpt_prune is read afresh each time.
    callout_reset(&arptimer_ch, sectohz(arpt_prune), arptimer, nullptr);
    if (busy) {
        mutex_exit(softnet_lock);
        return;
    }
    const uint64_t t = now();
    // The step to the next record must not depend on the current one, which the delete below
    // frees.
    for (arp_rec* la : arp_list(llinfo_arp).safe()) {
        struct rtentry* rt = la->la_rt;
        const uint64_t exp = rt->rt_rmx.rmx_expire;
        if (exp == 0) continue;
        // Refreshes ahead of expiry if the entry was used within the last arpt_keep seconds. At t
        // = 1000, with expiry 1200 and last use at 100, 200 < 300 and 100 + 1200 > 1000, so a
        // request goes out; the answer renews the expiry.
        if (exp > t && exp - t < static_cast<uint64_t>(arpt_refresh) &&
            rt->rt_rmx.rmx_pksent + static_cast<uint64_t>(arpt_keep) > t) {
            struct ifnet* ifp = rt->rt_ifp;
            if (rt->rt_ifa != nullptr && ifp->if_sadl != nullptr) {
                const uint32_t sip = sa_in(rt->rt_ifa->ifa_addr);
                const uint32_t tip = sa_in(rt_getkey(rt));
                arprequest(ifp, &sip, &tip, if_lladdr(ifp));
            }
            continue;
        }
        if (exp > t) continue;
        // Somebody still holds the route, so it stays and only its link address is forgotten. The
        // expiry lies in the past, so the next send through arpresolve asks anew.
        if (rt->rt_refcnt > 0 && rt->rt_gateway != nullptr && rt->rt_gateway->sa_family == AF_LINK) {
            satosdl(rt->rt_gateway)->sdl_alen = 0;
            la->la_asked = 0;
            rt->rt_flags &= ~RTF_REJECT;
        } else {
            // The hook frees the record.
            (void)rtrequest(RTM_DELETE, rt_getkey(rt), rt->rt_gateway, rt_mask(rt), 0, nullptr);
        }
    }
    arp_unlock();
    mutex_exit(softnet_lock);
}

// Gives back memory by dropping the held packets; the entries themselves stay. Does nothing while
// the list is in use.
void arp_drain(void) {
    if (arp_locked != 0) return;
    int count = 0;
    for (arp_rec* la : arp_list(llinfo_arp)) {
        struct mbuf* held;
        {
            splnet_scope g;
            held = la->la_hold;
            la->la_hold = nullptr;
        }
        if (held != nullptr) {
            m_freem(held);
            count++;
        }
    }
    for (int i = 0; i < count; i++) arp_statinc(ARP_STAT_DFRDROPPED);
}

void arp_drainstub(void) { arp_drainwanted = true; }

// Does the draining that arp_drainstub asked for, so the walk over the list runs from the protocol
// timer and not from the caller of pr_drain.
void arp_fasttimo(void) {
    if (arp_drainwanted) {
        arp_drain();
        arp_drainwanted = false;
    }
}

// Entries are managed as routes, so every ioctl is refused.
int arpioctl(unsigned long, void*) { return EOPNOTSUPP; }

// ---- Reverse ARP.

namespace {
void in_revarpinput(struct mbuf* m) {
    struct ifnet* ifp = m->m_pkthdr.rcvif;
    if (ifp == nullptr || ifp->if_sadl == nullptr) {
        m_freem(m);
        return;
    }
    const int need = static_cast<int>(sizeof(struct arphdr));
    if (m->m_len < need && (m = m_pullup(m, need)) == nullptr) return;
    auto* ah = mtod(m, struct arphdr*);
    const uint16_t op = be16dec(reinterpret_cast<uint8_t*>(ah) + 6);
    if (is_ieee1394(ifp)) {
        m_freem(m);
        return;
    }
    switch (op) {
        // Ordinary ARP operations in a reverse ARP frame are handled as ARP, which also takes over
        // m.
        case ARPOP_REQUEST:
        case ARPOP_REPLY:
            in_arpinput(m);
            return;
        case ARPOP_REVREPLY:
            break;
        default:
            m_freem(m);
            return;
    }
    const int len = static_cast<int>(arphdr_len2(ah->ar_hln, ah->ar_pln, false));
    // Replies matter only while revarpwhoarewe is waiting, and only on the interface it asks on.
    if (!revarp_in_progress || ifp != myip_ifp || ah->ar_pln != 4 || ah->ar_hln != ifp->if_addrlen || len > MHLEN ||
        m->m_pkthdr.pktlen < len || be16dec(reinterpret_cast<uint8_t*>(ah)) == ARPHRD_IEEE1394) {
        m_freem(m);
        return;
    }
    if (m->m_len < len && (m = m_pullup(m, len)) == nullptr) return;
    // Read again because m_pullup may have moved the header to another mbuf.
    ah = mtod(m, struct arphdr*);
    // The first answer wins; later ones change nothing and only wake the sleeper again.
    if (myip_initialized) {
        // A reply may be meant for another host, so the target hardware address must be ours.
        wakeup(&myip);
    } else if (libkern::memcmp(ar_tha(ah), if_lladdr(ifp), ah->ar_hln) == 0) {
        libkern::memcpy(&srv_ip, ar_spa(ah), 4);
        libkern::memcpy(&myip, ar_tpa(ah, false), 4);
        // Set after both addresses and before the wakeup, because the sleeper tests this flag to
        // learn whether they are valid.
        myip_initialized = true;
        wakeup(&myip);
    }
    m_freem(m);
}
}  // namespace

void revarpinput(struct mbuf* m) {
    const int fixed = static_cast<int>(sizeof(struct arphdr));
    if (m->m_pkthdr.pktlen < fixed || (m->m_len < fixed && (m = m_pullup(m, fixed)) == nullptr)) {
        m_freem(m);
        return;
    }
    auto* ah = mtod(m, struct arphdr*);
    const uint16_t pro = be16dec(reinterpret_cast<uint8_t*>(ah) + 2);
    // With lengths 6 and 4 this requires 8 + 2*(6 + 4) = 28 bytes.
    if (m->m_pkthdr.pktlen < fixed + 2 * (ah->ar_hln + ah->ar_pln) ||
        (pro != kEtherTypeIp && pro != kEtherTypeIpTrailer)) {
        m_freem(m);
        return;
    }
    in_revarpinput(m);
}

void revarprequest(struct ifnet* ifp) {
    const uint8_t* ll = if_lladdr(ifp);
    // Our link address is both sender and target: the host asks about itself. Both IPv4 addresses
    // stay zero, as they are what it does not know.
    arp_build_send(ifp, ARPOP_REVREQUEST, ll, nullptr, ll, nullptr);
}

// Sleeps, so it needs a context that may. Returns 0 with both addresses set, or ENETUNREACH with
// the caller's variables untouched. The state is shared, so only one query can run at a time.
int revarpwhoarewe(struct ifnet* ifp, uint32_t* serv_in, uint32_t* clnt_in) {
    myip_ifp = ifp;
    myip = srv_ip = 0;
    myip_initialized = false;
    // Raised only after the old results are cleared, since from here on in_revarpinput may store
    // an answer.
    revarp_in_progress = true;
    // The sleep's result is not needed: after a timeout and a wakeup alike, myip_initialized
    // decides whether to ask again.
    for (int tries = 0; tries < kRevarpTries && !myip_initialized; tries++) {
        revarprequest(ifp);
        (void)tsleep(&myip, 0, "revarp", hz / 2);
    }
    revarp_in_progress = false;
    if (!myip_initialized) return ENETUNREACH;
    *serv_in = srv_ip;
    *clnt_in = myip;
    return 0;
}

}  // extern "C"

// ---- Statistics, tunables, the debugger listing and the domain.

namespace {

int sysctl_net_inet_arp_stats(SYSCTLFN_ARGS) {
    return netstat_sysctl(arpstat_percpu, ARP_NSTATS, SYSCTLFN_CALL(rnode));
}

void db_print_sa(const struct sockaddr* sa) {
    if (sa == nullptr) {
        db_printf("[NULL]");
        return;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(sa);
    db_printf("[");
    // Prints sa_len raw bytes in decimal, so a wrong sa_len shows as a wrong number of values.
    for (int i = 0; i < sa->sa_len; i++) db_printf(i == 0 ? "%d" : ",%d", p[i]);
    db_printf("]\n");
}

int db_show_rtentry(struct rtentry* rt, void*) {
    db_printf("rtentry=%p", static_cast<void*>(rt));
    db_printf(" flags=0x%x refcnt=%d use=%lld expire=%lld\n", rt->rt_flags, rt->rt_refcnt,
              static_cast<long long>(rt->rt_use), static_cast<long long>(rt->rt_rmx.rmx_expire));
    db_printf(" key=");
    db_print_sa(rt_getkey(rt));
    db_printf(" mask=");
    db_print_sa(rt_mask(rt));
    db_printf(" gw=");
    db_print_sa(rt->rt_gateway);
    db_printf(" ifp=%p ", static_cast<void*>(rt->rt_ifp));
    if (rt->rt_ifp != nullptr)
        db_printf("(%s)", rt->rt_ifp->if_xname);
    else
        db_printf("(NULL)");
    db_printf(" ifa=%p\n", static_cast<void*>(rt->rt_ifa));
    if (struct ifaddr* ifa = rt->rt_ifa) {
        db_printf("  ifa_addr=");
        db_print_sa(ifa->ifa_addr);
        db_printf("  ifa_dsta=");
        db_print_sa(ifa->ifa_dstaddr);
        db_printf("  ifa_mask=");
        db_print_sa(ifa->ifa_netmask);
        db_printf("  flags=0x%x,refcnt=%d,metric=%d\n", ifa->ifa_flags, ifa->ifa_refcnt, ifa->ifa_metric);
    }
    db_printf(" gwroute=%p llinfo=%p\n", static_cast<void*>(rt->rt_gwroute), rt->rt_llinfo);
    // rt_llinfo is read as an ARP record only if RTF_LLINFO is set as well.
    if (auto* la = static_cast<arp_rec*>(rt->rt_llinfo); la != nullptr && (rt->rt_flags & RTF_LLINFO))
        db_printf("  la_rt=%p la_hold=%p, la_asked=0x%lx\n", static_cast<void*>(la->la_rt),
                  static_cast<void*>(la->la_hold), static_cast<unsigned long>(la->la_asked));
    // Zero lets rt_walktree go on to the next route.
    return 0;
}

// There is no pr_input: ARP packets come through arpintrq and arpintr and not through the protocol
// switch.
const struct protosw arpsw[] = {{
    .pr_type = 0,
    .pr_domain = &arpdomain,
    .pr_protocol = 0,
    .pr_flags = 0,
    .pr_input = nullptr,
    .pr_output = nullptr,
    .pr_ctlinput = nullptr,
    .pr_ctloutput = nullptr,
    .pr_usrreqs = nullptr,
    .pr_init = arp_init,
    .pr_fasttimo = arp_fasttimo,
    .pr_slowtimo = nullptr,
    .pr_drain = arp_drainstub,
}};

}  // namespace

extern "C" {

void arp_init(void) {
    // Allocated once, so a repeated call keeps the counters.
    if (arpstat_percpu == nullptr) arpstat_percpu = percpu_alloc(ARP_NSTATS * sizeof(uint64_t));
    const struct sysctlnode* rnode = nullptr;
    (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "inet", nullptr, nullptr,
                         0, nullptr, 0, kCtlNet, kNetInet, SYSCTL_PATH_END);
    // rnode receives the new node and is the parent of all entries below. If it cannot be made,
    // ARP still works with the default settings and merely has no tunables.
    if (sysctl_createv(nullptr, 0, nullptr, &rnode, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "arp",
                       "Address Resolution Protocol", nullptr, 0, nullptr, 0, kCtlNet, kNetInet, SYSCTL_OP_CREATE,
                       SYSCTL_PATH_END) != 0)
        return;
    // The nodes point straight at the variables, so a written value counts from its next use; a
    // new prune interval, for example, from the next arptimer run.
    struct int_node {
        const char* name;
        const char* desc;
        int* var;
    };
    static constexpr int_node ints[] = {
        {"prune", "ARP cache pruning interval in seconds", &arpt_prune},
        {"keep", "Valid ARP entry lifetime in seconds", &arpt_keep},
        {"down", "Failed ARP entry lifetime in seconds", &arpt_down},
        {"refresh", "ARP entry refresh interval", &arpt_refresh},
    };
    static constexpr int_node logs[] = {
        {"log_movements", "log ARP replies from MACs different than the one in the cache", &log_movements},
        {"log_permanent_modify", "log ARP replies from MACs different than the one in the permanent arp entry",
         &log_permanent_modify},
        {"log_wrong_iface", "log ARP packets arriving on the wrong interface", &log_wrong_iface},
    };
    for (const int_node& n : ints)
        (void)sysctl_createv(nullptr, 0, &rnode, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                             n.name, n.desc, nullptr, 0, n.var, 0, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, &rnode, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READONLY, SYSCTL_T_STRUCT,
                         "stats", "ARP statistics", sysctl_net_inet_arp_stats, 0, nullptr, 0, SYSCTL_OP_CREATE,
                         SYSCTL_PATH_END);
    for (const int_node& n : logs)
        (void)sysctl_createv(nullptr, 0, &rnode, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                             n.name, n.desc, nullptr, 0, n.var, 0, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
}

// Walks the whole IPv4 routing table, so routes without an ARP record are listed too.
void db_show_arptab(void) { (void)rt_walktree(AF_INET, db_show_rtentry, nullptr); }

struct domain arpdomain = {
    .dom_family = AF_ARP,
    .dom_name = "arp",
    .dom_init = nullptr,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = arpsw,
    .dom_protoswNPROTOSW = arpsw + sizeof arpsw / sizeof arpsw[0],
    .dom_rtattach = nullptr,
    .dom_rtoffset = 0,
    .dom_maxrtkey = 0,
    .dom_ifattach = nullptr,
    .dom_ifdetach = nullptr,
    .dom_sockaddr_const_addr = nullptr,
    .dom_sockaddr_addr = nullptr,
    .dom_sockaddr_cmp = nullptr,
    .dom_sockaddr_externalize = nullptr,
    .dom_sa_any = nullptr,
    .dom_ifqueues = {&arpintrq, nullptr},
    .dom_next = nullptr,
    .dom_sa_cmpofs = 0,
    .dom_sa_cmplen = 0,
    .dom_rtcache = {nullptr},
};

}  // extern "C"

DOMAIN_DEFINE(arpdomain);
