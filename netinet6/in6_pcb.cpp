// IPv6 protocol control blocks (netinet6/in6_pcb.h): allocation and
// release, bind with the IPv4-mapped and IPV6_V6ONLY rules, connect, the
// lookups, notification, interface purge and the route cache.  The pcbs
// share their protocol's table with the IPv4 pcbs; every walk skips the
// other family.  Connected pcbs hash into bind_table too.

#include "netinet6/in6_pcb.h"

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/route.h"
#include "netinet/in_var.h"
#include "netinet/portalgo.h"
#include "netinet6/in6.h"
#include "netinet6/in6_src.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_pktopts.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/scope6_var.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/once.h"
#include "sys/pool.h"
#include "sys/protosw.h"
#include "sys/systm.h"

namespace {

using pcb_queue = itailq<&pcb_header::queue_link>;
using port_chain = ilist<&pcb_header::port_link>;
using hash_chain = ilist<&pcb_header::hash_link>;

// One pool serves the in6pcbs of every table passed to in6_pcballoc; in6pcb_pool_once guards its
// creation.
struct pool in6pcb_pool;
ONCE_DECL(in6pcb_pool_once);

// Runs under RUN_ONCE; returning 0 marks the pool as made, so later calls skip the work.
int in6pcb_pool_make() {
    pool_init(&in6pcb_pool, sizeof(struct in6pcb), 0, 0, 0, "in6pcbpl", nullptr, SPL_SOFTNET);
    return 0;
}

// The cast holds only while head sits at the start of in6pcb and the header's family is AF_INET6.
// The chains mix both families, so the walks test family before calling this.
inline struct in6pcb* as_in6pcb(struct pcb_header* ph) { return reinterpret_cast<struct in6pcb*>(ph); }

// Ports are kept in network order throughout; only the hashing converts them, so that consecutive
// port numbers fall into consecutive buckets.
inline uint32_t h16(u_int port) { return ntohs(static_cast<uint16_t>(port)); }

// The words as stored: the hash only has to spread, not to be portable.
inline uint32_t fold_words(const struct in6_addr* a) {
    return a->s6_addr32[0] ^ a->s6_addr32[1] ^ a->s6_addr32[2] ^ a->s6_addr32[3];
}

// The bucket depends on the port alone, so a change of address never moves a pcb here, but a
// change of local_port does. With a mask of 127, port 8080 goes to bucket 16.
inline struct pcb_chain_head* port_bucket(struct inpcb_table* t, u_int lport) {
    return &t->port_table[h16(lport) & t->port_mask];
}
// For bound pcbs. With the address :: the fold is 0, so port 80 under a mask of 127 gives bucket
// 80.
inline struct pcb_chain_head* bind_bucket(struct inpcb_table* t, const struct in6_addr* laddr, u_int lport) {
    return &t->bind_table[(fold_words(laddr) + h16(lport)) & t->bind_mask];
}
// For connected pcbs: both addresses and both ports enter the sum. Insertion and
// in6_pcblookup_connect must use this same function, or connected pcbs would not be found.
inline struct pcb_chain_head* connect_bucket(struct inpcb_table* t, const struct in6_addr* faddr, u_int fport,
                                             const struct in6_addr* laddr, u_int lport) {
    return &t->bind_table[(fold_words(laddr) + fold_words(faddr) + h16(fport) + h16(lport)) & t->bind_mask];
}

// Compares all 16 bytes, including a zone embedded in the address. Both sides therefore need the
// zone embedded in the same way before they are compared.
inline bool addr_eq(const struct in6_addr* a, const struct in6_addr* b) {
    return memcmp(a, b, sizeof *a) == 0;
}
inline bool unspec(const struct in6_addr* a) { return IN6_IS_ADDR_UNSPECIFIED(a); }
inline bool mapped(const struct in6_addr* a) { return IN6_IS_ADDR_V4MAPPED(a); }
// The last word, in network order; meaningful only for an address that mapped() accepts.
inline uint32_t v4_of(const struct in6_addr* a) { return a->s6_addr32[3]; }
inline bool v4_any(const struct in6_addr* a) { return mapped(a) && v4_of(a) == 0; }
inline bool v6only(const struct in6pcb* p) { return (p->flags & IN6PCBF_V6ONLY) != 0; }

constexpr struct in6_addr kMappedAny = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}}};

inline kauth_cred_t cred_of(struct lwp* l) { return l != nullptr ? l->l_cred : kauth_cred_get(); }

// Call after local_port has changed. Unlinking works from the pcb's own links, so the old port is
// not needed to find the old chain.
void rehash_port(struct in6pcb* p) {
    port_chain::remove(&p->head);
    port_chain(*port_bucket(p->head.table, p->local_port)).insert_head(&p->head);
}

// The lookup-by-port wildcard count of a pcb or vestige with foreign
// address fa and local address la against the asked address a; -1
// excludes it.
int wildcard_count(const struct in6_addr* fa, const struct in6_addr* la, bool only6, const struct in6_addr* a) {
    // The result is 0, 1 or 2, lower being closer. A pcb at :: with no peer, asked about
    // 2001:db8::1, scores 1; the same pcb with a foreign address set scores 2.
    int w = 0;
    if (mapped(fa) && only6) return -1;
    if (!unspec(fa)) w = 1;
    // A mapped local address is compared only with a mapped question, by its IPv4 part. The count
    // restarts here, so a foreign address adds 1 only if it is mapped and not 0.0.0.0.
    if (mapped(la)) {
        if (only6 || !mapped(a)) return -1;
        w = (mapped(fa) && v4_of(fa) != 0) ? 1 : 0;
        const uint32_t mine = v4_of(la), asked = v4_of(a);
        if ((mine == 0) != (asked == 0))
            w++;
        else if (mine != asked)
            return -1;
    } else if (unspec(la)) {
        // A pcb at :: also covers mapped addresses, unless it is restricted to IPv6.
        if (only6 && mapped(a)) return -1;
        if (!unspec(a)) w++;
    } else {
        if (only6 && mapped(a)) return -1;
        if (unspec(a))
            w++;
        else if (!addr_eq(la, a))
            return -1;
    }
    return w;
}

// A bound (not connected) pcb of the family on the chain of (a, lport).
struct in6pcb* bind_scan(struct inpcb_table* table, const struct in6_addr* a, uint16_t lport, int faith,
                         bool skip_v6only) {
    // Only one bucket is searched, so a wildcard listener is not found by asking for a specific
    // address; in6_pcblookup_bind makes a separate call for each address.
    hash_chain chain(*bind_bucket(table, a, lport));
    for (struct pcb_header* ph : chain) {
        if (ph->family != AF_INET6) continue;
        struct in6pcb* p = as_in6pcb(ph);
        // Connected pcbs share these chains, and a nonzero foreign port is what tells them apart.
        if (p->foreign_port != 0 || p->local_port != lport) continue;
        if (faith && (p->flags & IN6PCBF_ANY_LOCAL) == 0) continue;
        if (!addr_eq(&in6pcb_laddr(p), a)) continue;
        if (skip_v6only && v6only(p)) continue;
        // A hit moves to the front so that a busy listener is found sooner next time. Relinking
        // inside the walk is possible because the function returns right after it.
        if (ph != chain.first()) {
            hash_chain::remove(ph);
            chain.insert_head(ph);
        }
        return p;
    }
    return nullptr;
}

// Fills nam, whose buffer must have room for a sockaddr_in6. The port is already in network order;
// the zone embedded in the stored address is moved out again at the end, so that callers see the
// ordinary form.
void sockaddr_of(struct mbuf* nam, const struct in6_addr* a, uint16_t port) {
    auto* sin6 = mtod(nam, struct sockaddr_in6*);
    memset(sin6, 0, sizeof *sin6);
    sin6->sin6_len = sizeof *sin6;
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = port;
    sin6->sin6_addr = *a;
    nam->m_len = sizeof *sin6;
    (void)sa6_recoverscope(sin6);
}

// A vestige of the table's store conflicts with a bind of the reuse set.
bool vestige_conflicts(const struct vtw_match& v, int reuse) { return v.valid && !(reuse != 0 && v.reuse_port); }

}  // namespace

extern "C" {

// Indexed by the PRC_ command; 0 means the event carries no error for the socket. in6_pcbnotify
// checks the command only against PRC_NCMDS, so the table needs an entry for each command below
// it.
const uint8_t inet6ctlerrmap[21] = {0,            0,           0,           0,           0,
                                    EMSGSIZE,     EHOSTDOWN,   EHOSTUNREACH, EHOSTUNREACH, EHOSTUNREACH,
                                    ECONNREFUSED, ECONNREFUSED, EMSGSIZE,   EHOSTUNREACH, 0,
                                    0,            0,           0,           0,           0,
                                    ENOPROTOOPT};

// Called from both in6_pcbinit and in6_pcballoc, so the pool exists whichever runs first; repeated
// calls do nothing more.
void in6pcb_poolinit(void) { (void)RUN_ONCE(&in6pcb_pool_once, in6pcb_pool_make); }

// last_port is set after in_pcbinit so that the IPv6 anonymous range's upper end is the value that
// stands.
void in6_pcbinit(struct inpcb_table* table, int bindhashsize, int connecthashsize) {
    in_pcbinit(table, bindhashsize, connecthashsize);
    table->last_port = static_cast<uint16_t>(ip6_anonportmax);
    in6pcb_poolinit();
}

// Creates a pcb that is on the table's queue and port chain but on no hash chain. On failure it
// returns ENOBUFS with the socket unchanged.
int in6_pcballoc(struct socket* so, struct inpcb_table* table) {
    in6pcb_poolinit();
    void* item;
    {
        splnet_scope s;
        item = pool_get(&in6pcb_pool, PR_NONBLOCK);
    }
    if (item == nullptr) return ENOBUFS;
    auto* p = static_cast<struct in6pcb*>(item);
    // Zeroing gives both addresses the value :: and both ports 0, the state in which in6_pcbbind
    // accepts a pcb.
    memset(p, 0, sizeof *p);
    p->defer_port = 0;
    p->head.table = table;
    p->head.socket = so;
    p->head.port_algo = PORTALGO_DEFAULT;
    p->head.family = AF_INET6;
    p->hop_limit = -1;
    {
        splnet_scope s;
        pcb_queue(table->queue).insert_head(&p->head);
        // Unbound pcbs wait in the bucket of port 0, so rehash_port and in6_pcbdetach can unlink
        // any pcb without asking whether it was ever bound.
        port_chain(*port_bucket(table, 0)).insert_head(&p->head);
        in6_pcbstate(p, INP_ATTACHED);
    }
    // The system default is copied at creation; after that the pcb's own flag decides.
    if (ip6_v6only) p->flags |= IN6PCBF_V6ONLY;
    so->so_pcb = p;
    return 0;
}

// Moves the pcb between hash chains. Addresses and ports must hold their new values before the
// call, because the new bucket is computed from them; leaving the old chain needs only the links.
void in6_pcbstate(struct in6pcb* p, int state) {
    if (p->head.family != AF_INET6) return;
    struct inpcb_table* t = p->head.table;
    // Only these two states are on a hash chain. Unlinking in another state would work on links
    // that are not in use.
    if (p->head.state == INP_BOUND || p->head.state == INP_CONNECTED) hash_chain::remove(&p->head);
    switch (state) {
        case INP_BOUND:
            hash_chain(*bind_bucket(t, &in6pcb_laddr(p), p->local_port)).insert_head(&p->head);
            break;
        case INP_CONNECTED:
            hash_chain(*connect_bucket(t, &in6pcb_faddr(p), p->foreign_port, &in6pcb_laddr(p), p->local_port))
                .insert_head(&p->head);
            break;
        default:
            break;
    }
    p->head.state = state;
}

// Binds to the address in nam, or to :: with a chosen port when nam is null. On failure the local
// address goes back to ::.
int in6_pcbbind(struct in6pcb* p, struct mbuf* nam, struct lwp* l) {
    if (p->head.family != AF_INET6) return EINVAL;
    // A pcb is bound once: it must have no port, and its address must be :: or ::ffff:0.0.0.0. The
    // second form occurs when in6_pcbconnect has prepared the pcb for an IPv4 peer.
    if (p->local_port != 0 || !(unspec(&in6pcb_laddr(p)) || v4_any(&in6pcb_laddr(p)))) return EINVAL;
    struct sockaddr_in6 sin6;
    if (nam != nullptr) {
        if (nam->m_len != static_cast<int>(sizeof sin6)) return EINVAL;
        // Works on a copy, so embedding the zone does not alter the caller's mbuf.
        memcpy(&sin6, mtod(nam, const void*), sizeof sin6);
    } else {
        sin6 = sa6_any;
    }
    if (sin6.sin6_family != AF_INET6) return EAFNOSUPPORT;
    // Must come before any comparison or lookup, since stored addresses carry their zone inside.
    int error = sa6_embedscope(&sin6, ip6_use_defzone);
    if (error != 0) return error;

    const struct in6_addr* a = &sin6.sin6_addr;
    if (mapped(a)) {
        if (v6only(p)) return EINVAL;
        if (v4_of(a) != 0) {
            struct sockaddr_in sin;
            struct in_addr v4;
            v4.s_addr = v4_of(a);
            sockaddr_in_init(&sin, &v4, 0);
            if (ifa_ifwithaddr(sintocsa(&sin)) == nullptr) return EADDRNOTAVAIL;
        }
    } else if (!unspec(a) && (p->flags & IN6PCBF_ANY_LOCAL) == 0) {
        // Only the address matters to the interface lookup.
        struct sockaddr_in6 key = sa6_any;
        key.sin6_addr = *a;
        struct ifaddr* ifa = ifa_ifwithaddr(reinterpret_cast<const struct sockaddr*>(&key));
        if (ifa == nullptr) return EADDRNOTAVAIL;
        // The address exists but cannot serve as a source: it is anycast, not ready for use, or
        // detached.
        if (ifatoia6(ifa)->flags6 & (IN6_IFF_ANYCAST | IN6_IFF_NOTREADY | IN6_IFF_DETACHED)) return EADDRNOTAVAIL;
    }
    // Set before the port is claimed, because in6_pcbbind_port enters the pcb into the bind hash
    // under this address.
    in6pcb_laddr(p) = *a;
    error = in6_pcbbind_port(p, &sin6, l);
    if (error != 0) in6pcb_laddr(p) = sa6_any.sin6_addr;
    return error;
}

int in6_pcbbind_port(struct in6pcb* p, struct sockaddr_in6* sin6, struct lwp* l) {
    struct inpcb_table* table = p->head.table;
    struct socket* so = p->head.socket;
    int wild = 1;
    // With wild at 0, only matches without wildcards count as conflicts. So with SO_REUSEADDR,
    // binding 2001:db8::1 port 80 does not collide with a listener at :: port 80, which scores 1.
    if ((so->so_options & (SO_REUSEADDR | SO_REUSE_PORT)) != 0 ||
        ((so->so_proto->pr_flags & PR_CONNREQUIRED) != 0 && (so->so_options & SO_ACCEPTCONN) != 0))
        wild = 0;
    const kauth_cred_t cred = cred_of(l);

    if (sin6->sin6_port != 0) {
        const int req = ntohs(sin6->sin6_port) < IPPORT_RESERVED ? KAUTH_REQ_NETWORK_BIND_PRIVPORT
                                                                 : KAUTH_REQ_NETWORK_BIND_PORT;
        if (kauth_authorize_network(cred, KAUTH_NETWORK_BIND, req, so, sin6, nullptr) != 0) return EACCES;
    }
    // A conflict is forgiven only if the other socket also has an option in this set. With the set
    // at 0, any match gives EADDRINUSE. For multicast with SO_REUSEADDR, either option on the
    // other socket is enough.
    int reuse = so->so_options & SO_REUSE_PORT;
    if (IN6_IS_ADDR_MULTICAST(&sin6->sin6_addr) && (so->so_options & SO_REUSEADDR) != 0)
        reuse = SO_REUSEADDR | SO_REUSE_PORT;

    if (sin6->sin6_port != 0) {
        struct vtw_match vestige = {};
        // A mapped address also competes with IPv4 pcbs in the same table, so both families are
        // asked.
        if (mapped(&sin6->sin6_addr)) {
            struct in_addr v4;
            v4.s_addr = v4_of(&sin6->sin6_addr);
            struct inpcb* t = in_pcblookup_port(table, v4, sin6->sin6_port, wild, &vestige);
            if (t != nullptr) {
                if ((t->head.socket->so_options & reuse) == 0) return EADDRINUSE;
            } else if (vestige_conflicts(vestige, reuse)) {
                return EADDRINUSE;
            }
        }
        // This lookup resets vestige, so the IPv4 answer has to be judged before it.
        struct in6pcb* t = in6_pcblookup_port(table, &sin6->sin6_addr, sin6->sin6_port, wild, &vestige);
        if (t != nullptr) {
            if ((t->head.socket->so_options & reuse) == 0) return EADDRINUSE;
        } else if (vestige_conflicts(vestige, reuse)) {
            return EADDRINUSE;
        }
        p->local_port = sin6->sin6_port;
        in6_pcbstate(p, INP_BOUND);
    } else {
        // Port 0 means that in6_pcbsetport chooses one.
        const int error = in6_pcbsetport(sin6, p, l);
        if (error != 0) return error;
    }
    // The pcb still hangs in the bucket of its earlier port, normally 0; without this move
    // in6_pcblookup_port would miss it.
    rehash_port(p);
    return 0;
}

// Checks the peer, selects a source, refuses a duplicate, binds if needed, and only then enters
// the connected hash.
int in6_pcbconnect(struct in6pcb* p, struct mbuf* nam, struct lwp* l) {
    if (p->head.family != AF_INET6) return EINVAL;
    if (nam == nullptr || nam->m_len != static_cast<int>(sizeof(struct sockaddr_in6))) return EINVAL;
    struct sockaddr_in6 dst;
    memcpy(&dst, mtod(nam, const void*), sizeof dst);
    if (dst.sin6_family != AF_INET6) return EAFNOSUPPORT;
    if (dst.sin6_port == 0) return EADDRNOTAVAIL;
    struct socket* so = p->head.socket;
    if (IN6_IS_ADDR_MULTICAST(&dst.sin6_addr) && so->so_type == SOCK_STREAM) return EADDRNOTAVAIL;

    // Read before the zone is embedded: the caller named no zone and no default applies, so the
    // outgoing interface has to supply it below.
    const bool ambiguous = dst.sin6_scope_id == 0 && !ip6_use_defzone;
    int error = sa6_embedscope(&dst, ip6_use_defzone);
    if (error != 0) return error;

    struct in6_addr& laddr = in6pcb_laddr(p);
    if (mapped(&dst.sin6_addr)) {
        if (v6only(p)) return EINVAL;
        if (unspec(&laddr))
            laddr = kMappedAny;
        else if (!mapped(&laddr))
            return EINVAL;
    } else if (mapped(&laddr)) {
        return EINVAL;
    }

    struct in6_addr src;
    struct ifnet* ifp = nullptr;
    if (v4_any(&laddr)) {
        struct sockaddr_in sin;
        struct in_addr v4;
        v4.s_addr = v4_of(&dst.sin6_addr);
        sockaddr_in_init(&sin, &v4, 0);
        struct sockaddr_in* s4 = in_selectsrc(&sin, &p->route, so->so_options, nullptr, &error);
        if (s4 == nullptr) return error != 0 ? error : EADDRNOTAVAIL;
        src = kMappedAny;
        src.s6_addr32[3] = s4->sin_addr.s_addr;
    } else {
        error = 0;
        struct in6_addr* s6 =
            in6_selectsrc(&dst, p->output_options, p->moptions, &p->route, &laddr, &ifp, &error);
        // The interface is known now, so its zone goes into the peer address before that address
        // is looked up or stored.
        if (ifp != nullptr && ambiguous) {
            error = in6_setscope(&dst.sin6_addr, ifp, nullptr);
            if (error != 0) return error;
        }
        if (s6 == nullptr) return error != 0 ? error : EADDRNOTAVAIL;
        src = *s6;
    }

    // The IPv4 path never sets ifp; the route cached during source selection may supply it for the
    // hop limit.
    if (ifp == nullptr) {
        struct rtentry* rt = rtcache_validate(&p->route);
        if (rt != nullptr) ifp = rt->rt_ifp;
    }
    p->ip6_template.ip6_hlim = static_cast<uint8_t>(in6_selecthlim(p, ifp));

    // The lookup can return null and still report a match through vestige, so both results are
    // tested.
    struct vtw_match vestige = {};
    if (in6_pcblookup_connect(p->head.table, &dst.sin6_addr, dst.sin6_port, unspec(&laddr) ? &src : &laddr,
                              p->local_port, 0, &vestige) != nullptr ||
        vestige.valid)
        return EADDRINUSE;

    if (unspec(&laddr) || v4_any(&laddr)) {
        if (p->local_port == 0) {
            error = in6_pcbbind(p, nullptr, l);
            if (error != 0) return error;
        }
        // Must follow in6_pcbbind, which writes :: into the local address when it is given no
        // name.
        laddr = src;
    }
    in6pcb_faddr(p) = dst.sin6_addr;
    p->foreign_port = dst.sin6_port;
    if (p->defer_port) {
        // The hash algorithms can see the whole 4-tuple now.
        struct sockaddr_in6 lsin6 = sa6_any;
        lsin6.sin6_addr = laddr;
        error = in6_pcbbind_port(p, &lsin6, l);
        if (error != 0) return error;
    }
    // Both addresses and both ports are final here, as the connect hash requires. The call also
    // takes the pcb off its bind chain.
    in6_pcbstate(p, INP_CONNECTED);
    // Replaces only the label bits; the rest of flowinfo stays.
    p->flowinfo &= ~htonl(IPV6_FLOWLABEL_MASK);
    if (ip6_auto_flowlabel) p->flowinfo |= htonl(ip6_randomflowlabel() & IPV6_FLOWLABEL_MASK);
    return 0;
}

// Returns the pcb to the bound state, keeping its local address and port. The foreign port is
// cleared because bind_scan skips pcbs that have one.
void in6_pcbdisconnect(struct in6pcb* p) {
    if (p->head.family != AF_INET6) return;
    in6pcb_faddr(p) = sa6_any.sin6_addr;
    p->foreign_port = 0;
    in6_pcbstate(p, INP_BOUND);
    p->flowinfo &= ~htonl(IPV6_FLOWLABEL_MASK);
    // With no descriptor left, the pcb is freed here, so a caller must not use p afterwards
    // without knowing the socket's state.
    if (p->head.socket->so_state & SS_NOFDREF) in6_pcbdetach(p);
}

// sofree releases softnet_lock under the socket's name; the analysis sees two locks.
void in6_pcbdetach(struct in6pcb* p) NO_THREAD_SAFETY_ANALYSIS {
    if (p->head.family != AF_INET6) return;
    struct socket* so = p->head.socket;
    so->so_pcb = nullptr;
    {
        splnet_scope s;
        // INP_ATTACHED serves only to leave the hash chain; the port chain and queue follow, so no
        // lookup can reach the pcb while it is torn down.
        in6_pcbstate(p, INP_ATTACHED);
        port_chain::remove(&p->head);
        pcb_queue(p->head.table->queue).remove(&p->head);
    }
    m_freem(p->options);
    ip6_freepcbopts(p->output_options);
    rtcache_free(&p->route);
    ip6_freemoptions(p->moptions);
    sofree(so);  // releases the socket's lock
    {
        splnet_scope s;
        pool_put(&in6pcb_pool, p);
    }
    // Takes the lock again after sofree gave it up, so the caller holds it on return as it did on
    // entry.
    mutex_enter(softnet_lock);
}

void in6_setsockaddr(struct in6pcb* p, struct mbuf* nam) {
    if (p->head.family != AF_INET6) return;
    sockaddr_of(nam, &in6pcb_laddr(p), p->local_port);
}

void in6_setpeeraddr(struct in6pcb* p, struct mbuf* nam) {
    if (p->head.family != AF_INET6) return;
    sockaddr_of(nam, &in6pcb_faddr(p), p->foreign_port);
}

// Finds the closest user of a local port, live or vestige. A null return is not enough to call the
// port free: when vp is given, vp->valid must be checked too.
struct in6pcb* in6_pcblookup_port(struct inpcb_table* table, const struct in6_addr* a, u_int lport_arg,
                                  int wild, struct vtw_match* vp) {
    const auto lport = static_cast<uint16_t>(lport_arg);
    if (vp != nullptr) vp->valid = 0;
    struct in6pcb* best = nullptr;
    // One above the highest count wildcard_count can give, so the first acceptable pcb wins.
    int bestw = 3;
    for (struct pcb_header* ph : port_chain(*port_bucket(table, lport))) {
        if (ph->family != AF_INET6) continue;
        struct in6pcb* p = as_in6pcb(ph);
        if (p->local_port != lport) continue;
        const int w = wildcard_count(&in6pcb_faddr(p), &in6pcb_laddr(p), v6only(p), a);
        if (w < 0 || (w > 0 && !wild)) continue;
        if (w < bestw) {
            best = p;
            bestw = w;
            // Nothing can be closer than 0, so vestiges are not consulted either.
            if (w == 0) return best;
        }
    }
    struct vtw_hooks* hooks = table->vtw_hooks;
    if (vp != nullptr && hooks != nullptr && hooks->init_ports6 != nullptr) {
        void* ctx = hooks->init_ports6(a, lport, wild);
        struct vtw_match res;
        bool have = false;
        while (hooks->next_port6(ctx, &res)) {
            if (res.lport != lport) continue;
            struct in6_addr fa, la;
            memcpy(&fa, res.faddr, sizeof fa);
            memcpy(&la, res.laddr, sizeof la);
            const int w = wildcard_count(&fa, &la, res.v6only && mapped(a), a);
            if (w < 0 || (w > 0 && !wild)) continue;
            // A vestige must be strictly closer than the live pcb; on a tie the live one stands.
            if (w < bestw) {
                *vp = res;
                have = true;
                bestw = w;
                if (w == 0) break;
            }
        }
        // The closer match is in *vp, so the live pcb is dropped: one scoring 1 loses to a vestige
        // scoring 0.
        if (have) return nullptr;
    }
    return best;
}

struct in6pcb* in6_pcblookup_bind(struct inpcb_table* table, const struct in6_addr* a, u_int lport_arg,
                                  int faith) {
    const auto lport = static_cast<uint16_t>(lport_arg);
    const bool m = mapped(a);
    if (struct in6pcb* p = bind_scan(table, a, lport, faith, m)) return p;
    if (m) {
        if (struct in6pcb* p = bind_scan(table, &kMappedAny, lport, faith, true)) return p;
    }
    return bind_scan(table, &sa6_any.sin6_addr, lport, faith, m);
}

// Requires all four values to match, with no wildcards. The unnamed int is ignored.
struct in6pcb* in6_pcblookup_connect(struct inpcb_table* table, const struct in6_addr* faddr, u_int fport_arg,
                                     const struct in6_addr* laddr, u_int lport_arg, int,
                                     struct vtw_match* vp) {
    const auto fport = static_cast<uint16_t>(fport_arg);
    const auto lport = static_cast<uint16_t>(lport_arg);
    // Cleared first, so valid is meaningful even when a live pcb is found or the table has no
    // hooks.
    if (vp != nullptr) vp->valid = 0;
    const bool m = mapped(faddr) || mapped(laddr);
    for (struct pcb_header* ph : hash_chain(*connect_bucket(table, faddr, fport, laddr, lport))) {
        if (ph->family != AF_INET6) continue;
        struct in6pcb* p = as_in6pcb(ph);
        if (p->foreign_port != fport || p->local_port != lport) continue;
        if (unspec(&in6pcb_faddr(p)) || !addr_eq(&in6pcb_faddr(p), faddr)) continue;
        if (unspec(&in6pcb_laddr(p)) || !addr_eq(&in6pcb_laddr(p), laddr)) continue;
        if (m && v6only(p)) continue;
        return p;
    }
    if (vp != nullptr && table->vtw_hooks != nullptr && table->vtw_hooks->lookup6 != nullptr)
        table->vtw_hooks->lookup6(faddr, fport, laddr, lport, vp);
    return nullptr;
}

// Returns a route to the pcb's peer, reusing the cached one where possible; null if the peer is ::
// or no route can be set up.
struct rtentry* in6_pcbrtentry(struct in6pcb* p) {
    if (p->head.family != AF_INET6) return nullptr;
    struct route_cache* ro = &p->route;
    const struct in6_addr* fa = &in6pcb_faddr(p);
    if (const struct sockaddr* cached = rtcache_getdst(ro)) {
        bool same;
        // A mapped peer is cached under its IPv4 address, so the comparison depends on the family
        // of the cached destination.
        if (cached->sa_family == AF_INET)
            same = mapped(fa) && satocsin(cached)->sin_addr.s_addr == v4_of(fa);
        else
            same = cached->sa_family == AF_INET6 &&
                   addr_eq(&reinterpret_cast<const struct sockaddr_in6*>(cached)->sin6_addr, fa);
        // The peer has changed since the route was cached; keeping it would send packets towards
        // the old one.
        if (!same) rtcache_free(ro);
    }
    struct rtentry* rt = rtcache_validate(ro);
    if (rt != nullptr && (rt->rt_flags & RTF_UP) != 0 && rt->rt_ifp != nullptr) return rt;
    // The destination is still right but its route is gone or down, so a fresh lookup is tried
    // before the cache is filled anew.
    if (rtcache_getdst(ro) != nullptr) {
        rt = rtcache_update(ro, 1);
        if (rt != nullptr) return rt;
    }
    if (mapped(fa)) {
        struct sockaddr_in sin;
        struct in_addr v4;
        v4.s_addr = v4_of(fa);
        sockaddr_in_init(&sin, &v4, 0);
        if (rtcache_setdst(ro, sintocsa(&sin)) != 0) return nullptr;
    } else if (!unspec(fa)) {
        struct sockaddr_in6 sin6 = sa6_any;
        sin6.sin6_addr = *fa;
        if (rtcache_setdst(ro, reinterpret_cast<const struct sockaddr*>(&sin6)) != 0) return nullptr;
    } else {
        return nullptr;
    }
    return rtcache_init(ro);
}

// Calls notify for each pcb concerned by the event and returns how many matched, counting them
// even when notify is null.
int in6_pcbnotify(struct inpcb_table* table, const struct sockaddr* dst, u_int fport_arg, const struct sockaddr* src,
                  u_int lport_arg, int cmd, void* cmdarg, in6_pcb_notify_fn notify) {
    if (cmd < 0 || cmd >= PRC_NCMDS || dst == nullptr || dst->sa_family != AF_INET6) return 0;
    const auto* sa6_dst = reinterpret_cast<const struct sockaddr_in6*>(dst);
    if (unspec(&sa6_dst->sin6_addr)) return 0;
    // A copy, because the source address may be cleared below; flowinfo is saved beforehand.
    struct sockaddr_in6 sa6_src = src != nullptr ? *reinterpret_cast<const struct sockaddr_in6*>(src) : sa6_any;
    const uint32_t flowinfo = sa6_src.sin6_flowinfo;
    auto fport = static_cast<uint16_t>(fport_arg);
    auto lport = static_cast<uint16_t>(lport_arg);
    const bool redirect = cmd >= PRC_REDIRECT_NET && cmd <= PRC_REDIRECT_TOSHOST;
    // These events concern the whole destination, so ports and source are cleared to match any
    // connection to it. For redirects the caller's callback gives way to in6_rtchange, which drops
    // the cached route.
    if (redirect || cmd == PRC_HOSTDEAD) {
        fport = lport = 0;
        sa6_src.sin6_addr = sa6_any.sin6_addr;
        if (redirect) notify = in6_rtchange;
    }
    const int error = inet6ctlerrmap[cmd];
    int n = 0;
    // The safe walk lets the callback take the current pcb off the queue.
    for (struct pcb_header* ph : pcb_queue(table->queue).safe()) {
        if (ph->family != AF_INET6) continue;
        struct in6pcb* p = as_in6pcb(ph);
        bool hit = false;
        if ((redirect || cmd == PRC_HOSTDEAD) && unspec(&in6pcb_laddr(p))) {
            // A wildcard-bound socket sending through a network route to
            // the destination is as affected as a connected one.
            struct rtentry* rt = rtcache_validate(&p->route);
            const struct sockaddr* cd = rtcache_getdst(&p->route);
            if (rt != nullptr && (rt->rt_flags & RTF_HOST) == 0 && cd != nullptr && cd->sa_family == AF_INET6 &&
                addr_eq(&reinterpret_cast<const struct sockaddr_in6*>(cd)->sin6_addr, &sa6_dst->sin6_addr))
                hit = true;
        }
        // Reports the path MTU on request, even to unconnected sockets. It does not set hit, so
        // the pcb must still pass the tests below to get the callback.
        if (!hit && cmd == PRC_MSGSIZE && (p->flags & IN6PCBF_MTU_NOTIFY) != 0 &&
            (unspec(&in6pcb_faddr(p)) || addr_eq(&in6pcb_faddr(p), &sa6_dst->sin6_addr)))
            ip6_notify_pmtu(p, sa6_dst, static_cast<uint32_t*>(cmdarg));
        // With no ports to go by, a nonzero flow label together with the local address can
        // identify the sender.
        if (!hit && fport == 0 && lport == 0 && flowinfo != 0 && p->head.socket != nullptr &&
            (p->flowinfo & htonl(IPV6_FLOWLABEL_MASK)) == flowinfo &&
            addr_eq(&in6pcb_laddr(p), &sa6_src.sin6_addr))
            hit = true;
        if (!hit) {
            // A zero port or an unspecified source matches anything; the foreign address must
            // always be equal.
            if (!addr_eq(&in6pcb_faddr(p), &sa6_dst->sin6_addr) || p->head.socket == nullptr ||
                (lport != 0 && p->local_port != lport) ||
                (!unspec(&sa6_src.sin6_addr) && !addr_eq(&in6pcb_laddr(p), &sa6_src.sin6_addr)) ||
                (fport != 0 && p->foreign_port != fport))
                continue;
        }
        if (notify != nullptr) (*notify)(p, error);
        n++;
    }
    return n;
}

// Nothing is looked up here; in6_pcbrtentry fills the cache again when a route is next wanted.
void in6_rtchange(struct in6pcb* p, int) {
    if (p->head.family != AF_INET6) return;
    rtcache_free(&p->route);
}

// Reports that the cached route seems to be failing and forgets it, so the next lookup may find
// another.
void in6_losing(struct in6pcb* p) {
    if (p->head.family != AF_INET6) return;
    struct route_cache* ro = &p->route;
    struct rtentry* rt = rtcache_validate(ro);
    if (rt == nullptr) return;
    struct rt_addrinfo info = {};
    info.rti_info[RTAX_DST] = rtcache_getdst(ro);
    info.rti_info[RTAX_GATEWAY] = rt->rt_gateway;
    info.rti_info[RTAX_NETMASK] = rt_mask(rt);
    rt_missmsg(RTM_LOSING, &info, rt->rt_flags, 0);
    // Only dynamically created routes are deleted from the table; others merely leave this pcb's
    // cache.
    if (rt->rt_flags & RTF_DYNAMIC)
        (void)rtrequest(RTM_DELETE, rt_getkey(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags, nullptr);
    // Last, because info and the delete request use the cached destination and the route.
    rtcache_free(ro);
}

// Removes the multicast ties to ifp: the chosen outgoing interface and the group memberships on
// it. Pcbs without multicast options have neither.
void in6_pcbpurgeif0(struct inpcb_table* table, struct ifnet* ifp) {
    for (struct pcb_header* ph : pcb_queue(table->queue)) {
        if (ph->family != AF_INET6) continue;
        struct ip6_moptions* im6o = as_in6pcb(ph)->moptions;
        if (im6o == nullptr) continue;
        if (im6o->im6o_multicast_ifp == ifp) im6o->im6o_multicast_ifp = nullptr;
        using mships = ilist<&in6_multi_mship::link>;
        mships list(im6o->im6o_memberships);
        // The safe walk is needed because memberships are unlinked on the way.
        for (struct in6_multi_mship* imm : list.safe()) {
            if (imm->multi == nullptr || imm->multi->ifp != ifp) continue;
            // Unlinked before the group is left, so the list never holds a membership that has
            // been given up.
            mships::remove(imm);
            (void)in6_leavegroup(imm);
        }
    }
}

// Drops cached routes through ifp. The pcbs stay open and bound, and look up a new route when they
// next need one.
void in6_pcbpurgeif(struct inpcb_table* table, struct ifnet* ifp) {
    for (struct pcb_header* ph : pcb_queue(table->queue)) {
        if (ph->family != AF_INET6) continue;
        struct in6pcb* p = as_in6pcb(ph);
        struct rtentry* rt = rtcache_validate(&p->route);
        if (rt != nullptr && rt->rt_ifp == ifp) rtcache_free(&p->route);
    }
}

}  // extern "C"
