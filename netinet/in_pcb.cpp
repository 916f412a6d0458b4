// Internet protocol control blocks (netinet/in_pcb.h): the table and its
// chains, allocation and release, bind, connect and disconnect, the three
// lookups, notification, interface purge and the route cache.

#include "netinet/in_pcb.h"

#include "lib/libkern/libkern.h"

#include "lib/libkern/hash.h"
#include "net/if.h"
#include "net/route.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "netinet/portalgo.h"
#include "sys/errno.h"
#include "sys/intr.h"
#include "sys/ilist.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/once.h"
#include "sys/pool.h"
#include "sys/protosw.h"
#include "sys/domain.h"
#include "sys/systm.h"
#include "sys/uidinfo.h"

namespace {

using pcb_queue = itailq<&pcb_header::queue_link>;
using port_chain = ilist<&pcb_header::port_link>;
using hash_chain = ilist<&pcb_header::hash_link>;

struct pool inpcb_pool;
ONCE_DECL(inpcb_pool_once);

int inpcb_pool_init() {
    pool_init(&inpcb_pool, sizeof(struct inpcb), 0, 0, 0, "inpcbpl", nullptr, SPL_VM);
    return 0;
}

inline struct inpcb* as_inpcb(struct pcb_header* ph) { return reinterpret_cast<struct inpcb*>(ph); }

inline uint32_t h32(struct in_addr a) { return ntohl(a.s_addr); }
inline uint32_t h16(u_int port) { return ntohs(static_cast<uint16_t>(port)); }

inline struct pcb_chain_head* port_bucket(struct inpcb_table* t, u_int lport) {
    return &t->port_table[h16(lport) & t->port_mask];
}
inline struct pcb_chain_head* bind_bucket(struct inpcb_table* t, struct in_addr laddr, u_int lport) {
    return &t->bind_table[(h32(laddr) + h16(lport)) & t->bind_mask];
}
inline struct pcb_chain_head* connect_bucket(struct inpcb_table* t, struct in_addr faddr, u_int fport,
                                             struct in_addr laddr, u_int lport) {
    return &t->connect_table[(h32(faddr) + h16(fport) + h32(laddr) + h16(lport)) & t->connect_mask];
}

inline bool is_multicast(struct in_addr a) { return IN_MULTICAST(ntohl(a.s_addr)); }

inline kauth_cred_t cred_of(struct lwp* l) { return l != nullptr ? l->l_cred : kauth_cred_get(); }

inline uint32_t owner_uid(const struct socket* so) { return so->so_uidinfo != nullptr ? so->so_uidinfo->ui_uid : 0; }

// Moves the pcb to the port chain of its current local port.
void rehash_port(struct inpcb* inp) {
    port_chain::remove(&inp->head);
    port_chain(*port_bucket(inp->head.table, inp->local_port)).insert_head(&inp->head);
}

struct in_addr vtw_addr(const uint8_t* a) {
    struct in_addr r;
    memcpy(&r, a, sizeof r);
    return r;
}

// The lookup-by-port wildcard count of a candidate with foreign address
// faddr and local address caddr against the requested laddr; -1 skips it.
int wildcard_count(struct in_addr faddr, struct in_addr caddr, struct in_addr laddr) {
    int n = faddr.s_addr != INADDR_ANY ? 1 : 0;
    if (caddr.s_addr == INADDR_ANY) {
        if (laddr.s_addr != INADDR_ANY) n++;
    } else if (laddr.s_addr == INADDR_ANY) {
        n++;
    } else if (caddr.s_addr != laddr.s_addr) {
        return -1;
    }
    return n;
}

void route_losing(struct route_cache* ro) {
    struct rtentry* rt = rtcache_validate(ro);
    if (rt == nullptr) return;
    struct rt_addrinfo info = {};
    info.rti_info[RTAX_DST] = rtcache_getdst(ro);
    info.rti_info[RTAX_GATEWAY] = rt->rt_gateway;
    info.rti_info[RTAX_NETMASK] = rt_mask(rt);
    rt_missmsg(RTM_LOSING, &info, rt->rt_flags, 0);
    if (rt->rt_flags & RTF_DYNAMIC)
        (void)rtrequest(RTM_DELETE, rt_getkey(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags, nullptr);
    rtcache_free(ro);
}

void fill_sockaddr(struct mbuf* nam, struct in_addr a, uint16_t port) {
    auto* sin = mtod(nam, struct sockaddr_in*);
    sockaddr_in_init(sin, &a, port);
    nam->m_len = sizeof *sin;
}

}  // namespace

extern "C" {

int tcbhashsize = 128;
int udbhashsize = 128;

void in_pcbinit(struct inpcb_table* table, int bindhashsize, int connecthashsize) {
    (void)RUN_ONCE(&inpcb_pool_once, inpcb_pool_init);
    pcb_queue(table->queue).init();
    u_long mask = 0;
    table->port_table =
        static_cast<struct pcb_chain_head*>(hashinit(static_cast<u_int>(bindhashsize), HT_LIST, true, &mask));
    table->port_mask = static_cast<uint32_t>(mask);
    table->bind_table =
        static_cast<struct pcb_chain_head*>(hashinit(static_cast<u_int>(bindhashsize), HT_LIST, true, &mask));
    table->bind_mask = static_cast<uint32_t>(mask);
    table->connect_table =
        static_cast<struct pcb_chain_head*>(hashinit(static_cast<u_int>(connecthashsize), HT_LIST, true, &mask));
    table->connect_mask = static_cast<uint32_t>(mask);
    table->last_port = static_cast<uint16_t>(anonportmax);
    table->last_low_port = 1023;
}

int in_pcballoc(struct socket* so, struct inpcb_table* table) {
    void* item;
    {
        splnet_scope s;
        item = pool_get(&inpcb_pool, PR_NONBLOCK);
    }
    if (item == nullptr) return ENOBUFS;
    auto* inp = static_cast<struct inpcb*>(item);
    memset(inp, 0, sizeof *inp);
    inp->defer_port = 0;
    inp->head.table = table;
    inp->head.socket = so;
    inp->head.port_algo = PORTALGO_DEFAULT;
    inp->head.family = AF_INET;
    inp->error_mtu = -1;
    so->so_pcb = inp;
    splnet_scope s;
    pcb_queue(table->queue).insert_head(&inp->head);
    port_chain(*port_bucket(table, 0)).insert_head(&inp->head);
    in_pcbstate(inp, INP_ATTACHED);
    return 0;
}

void in_pcbstate(struct inpcb* inp, int state) {
    if (inp->head.family != AF_INET) return;
    struct inpcb_table* t = inp->head.table;
    if (inp->head.state == INP_BOUND || inp->head.state == INP_CONNECTED) hash_chain::remove(&inp->head);
    switch (state) {
        case INP_BOUND:
            hash_chain(*bind_bucket(t, inpcb_laddr(inp), inp->local_port)).insert_head(&inp->head);
            break;
        case INP_CONNECTED:
            hash_chain(*connect_bucket(t, inpcb_faddr(inp), inp->foreign_port, inpcb_laddr(inp), inp->local_port))
                .insert_head(&inp->head);
            break;
        default:
            break;
    }
    inp->head.state = state;
}

int in_pcbbind(struct inpcb* inp, struct mbuf* nam, struct lwp* l) {
    if (inp->head.family != AF_INET) return EINVAL;
    if (in_ifaddrhead.tqh_first == nullptr) return EADDRNOTAVAIL;
    if (inp->local_port != 0 || inpcb_laddr(inp).s_addr != INADDR_ANY) return EINVAL;
    struct sockaddr_in sin;
    if (nam != nullptr) {
        if (nam->m_len != sizeof sin) return EINVAL;
        memcpy(&sin, mtod(nam, const void*), sizeof sin);
    } else {
        sin = in_any;
    }
    if (sin.sin_family != AF_INET) return EAFNOSUPPORT;
    if (!is_multicast(sin.sin_addr) && sin.sin_addr.s_addr != INADDR_ANY) {
        // Ours, or a broadcast address of one of our interfaces.
        if (in_get_ia(sin.sin_addr) == nullptr && ifa_ifwithaddr(sintocsa(&sin)) == nullptr)
            return EADDRNOTAVAIL;
    }
    inpcb_laddr(inp) = sin.sin_addr;
    const int error = in_pcbbind_port(inp, &sin, cred_of(l));
    if (error != 0) inpcb_laddr(inp).s_addr = INADDR_ANY;
    return error;
}

int in_pcbbind_port(struct inpcb* inp, struct sockaddr_in* sin, kauth_cred_t cred) {
    if (inp->head.family != AF_INET) return EINVAL;
    struct inpcb_table* table = inp->head.table;
    struct socket* so = inp->head.socket;
    const bool mcast = is_multicast(sin->sin_addr);
    int reuseport = so->so_options & SO_REUSE_PORT;
    if (mcast && (so->so_options & SO_REUSEADDR)) reuseport = SO_REUSEADDR | SO_REUSE_PORT;

    if (sin->sin_port == 0) {
        const int req = (inp->flags & PCBF_LOW_PORT) ? KAUTH_REQ_NETWORK_BIND_PRIVPORT : KAUTH_REQ_NETWORK_BIND_PORT;
        if (kauth_authorize_network(cred, KAUTH_NETWORK_BIND, req, so, sin, nullptr) != 0) return EACCES;
        uint16_t lport = 0;
        const int error = portalgo_randport(&lport, &inp->head, cred);
        if (error != 0) return error;
        inp->flags |= PCBF_EPHEMERAL;
        // A deferred choice (0) hands out nothing yet.
        if (lport != 0) {
            if (inp->flags & PCBF_LOW_PORT)
                table->last_low_port = lport;
            else
                table->last_port = lport;
        }
        inp->local_port = htons(lport);
    } else {
        const uint16_t port = ntohs(sin->sin_port);
        const int req = port < 1024 ? KAUTH_REQ_NETWORK_BIND_PRIVPORT : KAUTH_REQ_NETWORK_BIND_PORT;
        if (kauth_authorize_network(cred, KAUTH_NETWORK_BIND, req, so, sin, nullptr) != 0) return EACCES;
        const int wild = (so->so_options & (SO_REUSEADDR | SO_REUSE_PORT)) ? 0 : 1;
        struct vtw_match vestige = {};

        // An IPv6 socket binding the IPv4-mapped form: the IPv6 pcbs of
        // ::ffff:a.b.c.d hold the port too.
        if (so->so_proto != nullptr && so->so_proto->pr_domain->dom_family == AF_INET6) {
            uint8_t mapped[16] = {};
            mapped[10] = mapped[11] = 0xff;
            memcpy(&mapped[12], &sin->sin_addr, 4);
            struct in6pcb* t6 = in6_pcblookup_port(table, reinterpret_cast<const struct in6_addr*>(mapped),
                                                   sin->sin_port, wild, &vestige);
            if (t6 != nullptr) {
                auto* th = reinterpret_cast<struct pcb_header*>(t6);
                if ((th->socket->so_options & reuseport) == 0) return EADDRINUSE;
            } else if (vestige.valid && ((reuseport != 0) != (vestige.reuse_port != 0))) {
                return EADDRINUSE;
            }
        }

        // Another user's socket on the port.
        const uint32_t uid = owner_uid(so);
        if (uid != 0 && !mcast) {
            struct inpcb* t = in_pcblookup_port(table, sin->sin_addr, sin->sin_port, 1, &vestige);
            if (t != nullptr) {
                const bool shared = sin->sin_addr.s_addr == INADDR_ANY &&
                                    inpcb_laddr(t).s_addr == INADDR_ANY &&
                                    (t->head.socket->so_options & SO_REUSE_PORT) != 0;
                if (!shared && owner_uid(t->head.socket) != uid) return EADDRINUSE;
            } else if (vestige.valid) {
                const bool shared = sin->sin_addr.s_addr == INADDR_ANY &&
                                    vtw_addr(vestige.laddr).s_addr == INADDR_ANY && vestige.reuse_port;
                if (!shared && vestige.uid != uid) return EADDRINUSE;
            }
        }

        // The same address.
        struct inpcb* t = in_pcblookup_port(table, sin->sin_addr, sin->sin_port, wild, &vestige);
        if (t != nullptr) {
            if ((t->head.socket->so_options & reuseport) == 0) return EADDRINUSE;
        } else if (vestige.valid && !(reuseport != 0 && vestige.reuse_port)) {
            return EADDRINUSE;
        }
        inp->local_port = sin->sin_port;
    }

    in_pcbstate(inp, INP_BOUND);
    rehash_port(inp);
    return 0;
}

int in_pcbconnect(struct inpcb* inp, struct mbuf* nam, struct lwp* l) {
    if (inp->head.family != AF_INET) return EINVAL;
    if (nam == nullptr || nam->m_len != static_cast<int>(sizeof(struct sockaddr_in))) return EINVAL;
    auto* sin = mtod(nam, struct sockaddr_in*);
    if (sin->sin_family != AF_INET) return EAFNOSUPPORT;
    if (sin->sin_port == 0) return EADDRNOTAVAIL;
    struct socket* so = inp->head.socket;
    if (is_multicast(sin->sin_addr) && so->so_type == SOCK_STREAM) return EADDRNOTAVAIL;

    struct in_ifaddr* first = in_ifaddrhead.tqh_first;
    if (first != nullptr) {
        // 0.0.0.0 is this host; the limited broadcast goes out on the first
        // broadcast-capable interface.
        if (sin->sin_addr.s_addr == INADDR_ANY) {
            sin->sin_addr = first->addr.sin_addr;
        } else if (sin->sin_addr.s_addr == htonl(INADDR_BROADCAST)) {
            for (struct in_ifaddr* ia = first; ia != nullptr; ia = ia->list_link.tqe_next) {
                if (ia->ifa.ifa_ifp->if_flags & IFF_BROADCAST) {
                    sin->sin_addr = ia->ia_broadaddr.sin_addr;
                    break;
                }
            }
        }
    }

    struct in_addr laddr = inpcb_laddr(inp);
    if (laddr.s_addr == INADDR_ANY) {
        int error = 0;
        struct sockaddr_in* src = in_selectsrc(sin, &inp->route, so->so_options, inp->moptions, &error);
        if (src == nullptr) return error != 0 ? error : EADDRNOTAVAIL;
        if (in_get_ia(src->sin_addr) == nullptr) return EADDRNOTAVAIL;
        laddr = src->sin_addr;
    }

    struct vtw_match vestige = {};
    if (in_pcblookup_connect(inp->head.table, sin->sin_addr, sin->sin_port, laddr, inp->local_port, &vestige) !=
            nullptr ||
        vestige.valid)
        return EADDRINUSE;

    bool bound_here = false, addr_here = false;
    if (inpcb_laddr(inp).s_addr == INADDR_ANY) {
        if (inp->local_port == 0) {
            const int error = in_pcbbind(inp, nullptr, l);
            if (error != 0) return error;
            bound_here = true;
        }
        inpcb_laddr(inp) = laddr;
        addr_here = true;
    }
    inpcb_faddr(inp) = sin->sin_addr;
    inp->foreign_port = sin->sin_port;
    if (inp->defer_port) {
        // The hash algorithms can see the whole 4-tuple now.
        struct sockaddr_in lsin;
        sockaddr_in_init(&lsin, &laddr, 0);
        const int error = in_pcbbind_port(inp, &lsin, cred_of(l));
        if (error != 0) {
            // No port after all: undo what this call did.
            inpcb_faddr(inp).s_addr = INADDR_ANY;
            inp->foreign_port = 0;
            if (addr_here) inpcb_laddr(inp).s_addr = INADDR_ANY;
            if (bound_here) inp->flags &= ~PCBF_EPHEMERAL;
            in_pcbstate(inp, bound_here ? INP_ATTACHED : INP_BOUND);
            return error;
        }
    }
    in_pcbstate(inp, INP_CONNECTED);
    return 0;
}

void in_pcbdisconnect(struct inpcb* inp) {
    if (inp->head.family != AF_INET) return;
    inpcb_faddr(inp).s_addr = INADDR_ANY;
    inp->foreign_port = 0;
    in_pcbstate(inp, INP_BOUND);
    if (inp->head.socket->so_state & SS_NOFDREF) in_pcbdetach(inp);
}

// sofree releases softnet_lock under the socket's name; the analysis sees two locks.
void in_pcbdetach(struct inpcb* inp) NO_THREAD_SAFETY_ANALYSIS {
    if (inp->head.family != AF_INET) return;
    struct socket* so = inp->head.socket;
    so->so_pcb = nullptr;
    {
        splnet_scope s;
        in_pcbstate(inp, INP_ATTACHED);
        port_chain::remove(&inp->head);
        pcb_queue(inp->head.table->queue).remove(&inp->head);
    }
    m_freem(inp->options);
    rtcache_free(&inp->route);
    ip_freemoptions(inp->moptions);
    sofree(so);  // releases the socket's lock
    {
        splnet_scope s;
        pool_put(&inpcb_pool, inp);
    }
    mutex_enter(softnet_lock);
}

struct inpcb* in_pcblookup_port(struct inpcb_table* table, struct in_addr laddr, u_int lport_arg,
                                int lookup_wildcard, struct vtw_match* vp) {
    const auto lport = static_cast<uint16_t>(lport_arg);
    if (vp != nullptr) vp->valid = 0;
    struct inpcb* best = nullptr;
    int matchwild = 3;
    for (struct pcb_header* ph : port_chain(*port_bucket(table, lport))) {
        if (ph->family != AF_INET) continue;
        struct inpcb* inp = as_inpcb(ph);
        if (inp->local_port != lport) continue;
        const int w = wildcard_count(inpcb_faddr(inp), inpcb_laddr(inp), laddr);
        if (w < 0 || (w != 0 && !lookup_wildcard)) continue;
        if (w < matchwild) {
            best = inp;
            matchwild = w;
            if (w == 0) return best;
        }
    }
    if (vp != nullptr && table->vtw_hooks != nullptr) {
        struct vtw_hooks* hooks = table->vtw_hooks;
        void* ctx = hooks->init_ports4(laddr, lport, lookup_wildcard);
        struct vtw_match res;
        struct vtw_match found;
        bool have = false;
        while (table->vtw_hooks != nullptr && hooks->next_port4(ctx, &res)) {
            if (res.lport != lport) continue;
            const int w = wildcard_count(vtw_addr(res.faddr), vtw_addr(res.laddr), laddr);
            if (w < 0 || (w != 0 && !lookup_wildcard)) continue;
            if (w < matchwild) {
                found = res;
                have = true;
                matchwild = w;
                if (w == 0) break;
            }
        }
        if (have) {
            *vp = found;
            return nullptr;
        }
    }
    return best;
}

struct inpcb* in_pcblookup_connect(struct inpcb_table* table, struct in_addr faddr, u_int fport_arg,
                                   struct in_addr laddr, u_int lport_arg, struct vtw_match* vp) {
    const auto fport = static_cast<uint16_t>(fport_arg);
    const auto lport = static_cast<uint16_t>(lport_arg);
    if (vp != nullptr) vp->valid = 0;
    struct pcb_chain_head* head = connect_bucket(table, faddr, fport, laddr, lport);
    hash_chain chain(*head);
    for (struct pcb_header* ph : chain) {
        if (ph->family != AF_INET) continue;
        struct inpcb* inp = as_inpcb(ph);
        if (inpcb_faddr(inp).s_addr == faddr.s_addr && inp->foreign_port == fport && inp->local_port == lport &&
            inpcb_laddr(inp).s_addr == laddr.s_addr) {
            if (ph != chain.first()) {
                // A busy flow is found first next time.
                hash_chain::remove(ph);
                chain.insert_head(ph);
            }
            return inp;
        }
    }
    if (vp != nullptr && table->vtw_hooks != nullptr) table->vtw_hooks->lookup4(faddr, fport, laddr, lport, vp);
    return nullptr;
}

struct inpcb* in_pcblookup_bind(struct inpcb_table* table, struct in_addr laddr, u_int lport_arg) {
    const auto lport = static_cast<uint16_t>(lport_arg);
    const struct in_addr tries[2] = {laddr, {INADDR_ANY}};
    for (struct in_addr a : tries) {
        hash_chain chain(*bind_bucket(table, a, lport));
        for (struct pcb_header* ph : chain) {
            if (ph->family != AF_INET) continue;
            struct inpcb* inp = as_inpcb(ph);
            if (inp->local_port != lport || inpcb_laddr(inp).s_addr != a.s_addr) continue;
            if (ph != chain.first()) {
                hash_chain::remove(ph);
                chain.insert_head(ph);
            }
            return inp;
        }
        if (laddr.s_addr == INADDR_ANY) break;
    }
    return nullptr;
}

int in_pcbnotify(struct inpcb_table* table, struct in_addr faddr, u_int fport_arg, struct in_addr laddr,
                 u_int lport_arg, int error, in_pcb_notify_fn notify) {
    if (faddr.s_addr == INADDR_ANY || notify == nullptr) return 0;
    const auto fport = static_cast<uint16_t>(fport_arg);
    const auto lport = static_cast<uint16_t>(lport_arg);
    int n = 0;
    for (struct pcb_header* ph : hash_chain(*connect_bucket(table, faddr, fport, laddr, lport)).safe()) {
        if (ph->family != AF_INET) continue;
        struct inpcb* inp = as_inpcb(ph);
        if (inpcb_faddr(inp).s_addr == faddr.s_addr && inp->foreign_port == fport && inp->local_port == lport &&
            inpcb_laddr(inp).s_addr == laddr.s_addr) {
            (*notify)(inp, error);
            n++;
        }
    }
    return n;
}

void in_pcbnotifyall(struct inpcb_table* table, struct in_addr faddr, int error, in_pcb_notify_fn notify) {
    if (faddr.s_addr == INADDR_ANY || notify == nullptr) return;
    for (struct pcb_header* ph : pcb_queue(table->queue).safe()) {
        if (ph->family != AF_INET) continue;
        struct inpcb* inp = as_inpcb(ph);
        if (inpcb_faddr(inp).s_addr == faddr.s_addr) (*notify)(inp, error);
    }
}

void in_pcbpurgeif0(struct inpcb_table* table, struct ifnet* ifp) {
    for (struct pcb_header* ph : pcb_queue(table->queue)) {
        if (ph->family != AF_INET) continue;
        struct ip_moptions* imo = as_inpcb(ph)->moptions;
        if (imo == nullptr) continue;
        if (imo->multicast_ifp == ifp) imo->multicast_ifp = nullptr;
        // Leave the interface's groups, keeping the others in order.
        unsigned gap = 0;
        for (unsigned i = 0; i < imo->num_memberships; i++) {
            struct in_multi* inm = imo->membership[i];
            if (inm->ifp == ifp) {
                in_delmulti(inm);
                gap++;
            } else if (gap != 0) {
                imo->membership[i - gap] = inm;
            }
        }
        imo->num_memberships = static_cast<uint16_t>(imo->num_memberships - gap);
    }
}

void in_pcbpurgeif(struct inpcb_table* table, struct ifnet* ifp) {
    for (struct pcb_header* ph : pcb_queue(table->queue)) {
        if (ph->family != AF_INET) continue;
        struct inpcb* inp = as_inpcb(ph);
        struct rtentry* rt = rtcache_validate(&inp->route);
        if (rt != nullptr && rt->rt_ifp == ifp) rtcache_free(&inp->route);
    }
}

void in_losing(struct inpcb* inp) {
    if (inp->head.family != AF_INET) return;
    route_losing(&inp->route);
}

void in_rtchange(struct inpcb* inp, int) {
    if (inp->head.family != AF_INET) return;
    rtcache_free(&inp->route);
}

struct rtentry* in_pcbrtentry(struct inpcb* inp) {
    if (inp->head.family != AF_INET) return nullptr;
    // Every segment sent asks: a cache already holding the foreign address
    // answers without the general address comparison.
    const struct sockaddr* cached = rtcache_getdst(&inp->route);
    if (cached != nullptr && cached->sa_family == AF_INET && cached->sa_len == sizeof(struct sockaddr_in) &&
        satocsin(cached)->sin_addr.s_addr == inpcb_faddr(inp).s_addr) {
        if (struct rtentry* rt = rtcache_validate(&inp->route)) return rt;
    }
    struct sockaddr_in sin;
    sockaddr_in_init(&sin, &inpcb_faddr(inp), 0);
    int hit = 0;
    return rtcache_lookup2(&inp->route, sintocsa(&sin), 1, &hit);
}

void in_setsockaddr(struct inpcb* inp, struct mbuf* nam) {
    if (inp->head.family != AF_INET) return;
    fill_sockaddr(nam, inpcb_laddr(inp), inp->local_port);
}

void in_setpeeraddr(struct inpcb* inp, struct mbuf* nam) {
    if (inp->head.family != AF_INET) return;
    fill_sockaddr(nam, inpcb_faddr(inp), inp->foreign_port);
}

}  // extern "C"
