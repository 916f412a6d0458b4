// DDP sockets: the control blocks with their list and port chains,
// binding and connecting, the choice of the socket a datagram goes to, the
// user requests, initialisation and the net.atalk.ddp sysctl subtree.

#include <machine/intr.h>

#include "appletalk/at_var.h"
#include "appletalk/ddp_var.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/route.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/percpu.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"

extern "C" {

// Implements DDP sockets on control blocks that sit on the ddpcb list from attach to detach and,
// once they have a port, on that port's chain in ddp_ports as well. Binding goes through
// at_pcbsetaddr; connecting goes through at_pcbconnect, which finds the route and binds an unbound
// socket on the way. Sending to a given address connects for just that one datagram. ddp_input
// asks ddp_search for the receiving socket, which walks a single port chain. ddp_init must run
// before any interface record is added, since it initialises their list.
struct ddpcb* ddpcb;
// Chain heads, with port 1 at index 0; sockets with different addresses can share a port and so a
// chain.
struct ddpcb* ddp_ports[DDP_NPORTS];
u_long ddp_sendspace = DDP_MAXSZ;
// Room for 25 datagrams of the largest size, each with 16 bytes more, the size of a sockaddr_at.
u_long ddp_recvspace = 25 * (DDP_MAXSZ + 16);

}  // extern "C"

namespace {

using aa_list = itailq<&at_ifaddr::link>;
using pcb_list = ilist<&ddpcb::next, &ddpcb::prev>;
using port_list = ilist<&ddpcb::port_next, &ddpcb::port_prev>;

constexpr int kQueueLimit = 256;

// port must not be 0, or the index wraps around; callers test for ATADDR_ANYPORT first. The result
// is a reference so that list operations can change the head itself.
struct ddpcb*& port_chain(u_int port) { return ddp_ports[port - 1]; }

// A foreign port of 0 is what connect and send take as not connected.
void clear_foreign(struct ddpcb* ddp) {
    ddp->foreign.at_net = 0;
    ddp->foreign.at_node = 0;
    ddp->foreign.at_port = 0;
}

// net is in network order; it is converted because ranges only compare correctly in host order.
struct at_ifaddr* record_with_range(struct ifnet* ifp, uint16_t net) {
    const u_int n = at_ntohs(net);
    for (struct at_ifaddr* aa : aa_list(at_ifaddr))
        if (aa->ifa.ifa_ifp == ifp && at_ntohs(aa->first_net) <= n && n <= at_ntohs(aa->last_net)) return aa;
    return nullptr;
}

bool has_record(struct ifnet* ifp) {
    for (struct at_ifaddr* aa : aa_list(at_ifaddr))
        if (aa->ifa.ifa_ifp == ifp) return true;
    return false;
}

int ddp_attach_wrapper(struct socket* so, int) {
    sosetlock(so);
    // Reserved before the control block exists, so a failure leaves nothing to undo.
    const int error = soreserve(so, ddp_sendspace, ddp_recvspace);
    if (error != 0) return error;
    // The zeroed block starts unbound and unconnected, with both ports 0 and no port chain links.
    auto* ddp = static_cast<struct ddpcb*>(kmem_zalloc(sizeof(struct ddpcb), KM_SLEEPOK));
    ddp->local.at_length = ddp->foreign.at_length = sizeof(struct sockaddr_at);
    ddp->local.at_family = ddp->foreign.at_family = AF_APPLETALK;
    pcb_list(ddpcb).insert_head(ddp);
    ddp->socket = so;
    so->so_pcb = ddp;
    return 0;
}

void ddp_detach_wrapper(struct socket* so) { ddp_detach(so); }

int ddp_accept_wrapper(struct socket*, struct mbuf*) { return EOPNOTSUPP; }

int ddp_connect_wrapper(struct socket* so, struct mbuf* nam, struct lwp*) REQUIRES(*so->so_lock) {
    struct ddpcb* ddp = sotoddpcb(so);
    if (ddp->foreign.at_port != 0) return EISCONN;
    const int error = at_pcbconnect(ddp, nam);
    if (error == 0) soisconnected(so);
    return error;
}

int ddp_connect2_wrapper(struct socket*, struct socket*) { return EOPNOTSUPP; }

int ddp_bind_wrapper(struct socket* so, struct mbuf* nam, struct lwp*) {
    struct ddpcb* ddp = sotoddpcb(so);
    // A socket is bound once; a port chosen automatically by an earlier connect or send counts
    // too.
    if (ddp->local.at_port != 0) return EINVAL;
    return at_pcbsetaddr(ddp, nam);
}

int ddp_listen_wrapper(struct socket*, struct lwp*) { return EOPNOTSUPP; }

int ddp_disconnect_wrapper(struct socket* so) {
    struct ddpcb* ddp = sotoddpcb(so);
    if (ddp->foreign.at_node == ATADDR_ANYNODE) return ENOTCONN;
    clear_foreign(ddp);
    soisdisconnected(so);
    return 0;
}

int ddp_shutdown_wrapper(struct socket* so) {
    socantsendmore(so);
    return 0;
}

int ddp_abort_wrapper(struct socket* so) {
    soisdisconnected(so);
    // Frees the control block and may free the socket, so neither may be used afterwards.
    ddp_detach(so);
    return 0;
}

int ddp_ioctl_wrapper(struct socket*, u_long cmd, void* data, struct ifnet* ifp) {
    return at_control(cmd, data, ifp);
}

int ddp_stat_wrapper(struct socket*, struct stat*) { return 0; }

int ddp_peeraddr_wrapper(struct socket*, struct mbuf*) { return EOPNOTSUPP; }

int ddp_sockaddr_wrapper(struct socket* so, struct mbuf* nam) {
    struct ddpcb* ddp = sotoddpcb(so);
    // The caller's buffer must have room for a whole sockaddr_at. An unbound socket reports port
    // 0.
    libkern::memcpy(mtod(nam, void*), &ddp->local, sizeof(ddp->local));
    nam->m_len = sizeof(ddp->local);
    return 0;
}

int ddp_rcvd_wrapper(struct socket*, int, struct lwp*) { return EOPNOTSUPP; }

int ddp_recvoob_wrapper(struct socket*, struct mbuf*, int) { return EOPNOTSUPP; }

// Takes over m on every path and discards control data unread. A connected socket must not be
// given an address, and an unconnected one needs it.
int ddp_send_wrapper(struct socket* so, struct mbuf* m, struct mbuf* nam, struct mbuf* control, struct lwp*) {
    struct ddpcb* ddp = sotoddpcb(so);
    m_freem(control);
    if (nam != nullptr) {
        if (ddp->foreign.at_port != 0) {
            m_freem(m);
            return EISCONN;
        }
        splnet_scope spl;
        int error = at_pcbconnect(ddp, nam);
        if (error != 0) {
            m_freem(m);
            return error;
        }
        error = ddp_output(m, ddp);
        // Cleared only after ddp_output has read the foreign address for the header. The local
        // port and the cached route remain, so later datagrams leave from the same port and may
        // reuse the route.
        clear_foreign(ddp);
        return error;
    }
    if (ddp->foreign.at_port == 0) {
        m_freem(m);
        return ENOTCONN;
    }
    return ddp_output(m, ddp);
}

int ddp_sendoob_wrapper(struct socket*, struct mbuf* m, struct mbuf* control) {
    m_freem(m);
    m_freem(control);
    return EOPNOTSUPP;
}

// Takes softnet_lock itself, so the caller must not hold it.
int ddp_purgeif_wrapper(struct socket*, struct ifnet* ifp) {
    mutex_enter(softnet_lock);
    at_purgeif(ifp);
    mutex_exit(softnet_lock);
    return 0;
}

// Performs no request: the result is EINVAL for control data or a socket without a control block,
// else EOPNOTSUPP.
int ddp_usrreq_wrapper(struct socket* so, int, struct mbuf* m, struct mbuf*, struct mbuf* control, struct lwp*) {
    int error = EOPNOTSUPP;
    if (control != nullptr && control->m_len != 0)
        error = EINVAL;
    else if (sotoddpcb(so) == nullptr)
        error = EINVAL;
    m_freem(m);
    return error;
}

int sysctl_net_atalk_ddp_stats(SYSCTLFN_ARGS) {
    return netstat_sysctl(ddpstat_percpu, DDP_NSTATS, SYSCTLFN_CALL(rnode));
}

constexpr int kCtlNet = 4;

}  // namespace

extern "C" {

// The entries are positional and must follow the field order of proto_usrreqs. Some share a
// signature, such as accept and peeraddr, so swapping those would still compile.
const struct proto_usrreqs ddp_usrreqs = {
    ddp_attach_wrapper,   ddp_detach_wrapper,  ddp_accept_wrapper,   ddp_connect_wrapper, ddp_connect2_wrapper,
    ddp_bind_wrapper,     ddp_listen_wrapper,  ddp_disconnect_wrapper, ddp_shutdown_wrapper, ddp_abort_wrapper,
    ddp_ioctl_wrapper,    ddp_stat_wrapper,    ddp_peeraddr_wrapper, ddp_sockaddr_wrapper, ddp_rcvd_wrapper,
    ddp_recvoob_wrapper,  ddp_send_wrapper,    ddp_sendoob_wrapper,  ddp_purgeif_wrapper, ddp_usrreq_wrapper,
};

void ddp_init(void) {
    ddpstat_percpu = percpu_alloc(DDP_NSTATS * sizeof(uint64_t));
    // An empty tail queue needs its last pointer aimed at its own head, so zeroed memory is not
    // enough for appending records.
    aa_list(at_ifaddr).init();
    atintrq1.ifq_maxlen = kQueueLimit;
    atintrq2.ifq_maxlen = kQueueLimit;
}

// Binds to addr, or to an automatic address and port when addr is null. Everything is checked on
// the copy lsat, so a refused request leaves the socket's local address alone. The caller makes
// sure the socket has no port yet, as a second insertion would corrupt the chains.
int at_pcbsetaddr(struct ddpcb* ddp, struct mbuf* addr) {
    struct sockaddr_at lsat {};
    lsat.at_length = sizeof(lsat);
    lsat.at_family = AF_APPLETALK;
    if (addr != nullptr) {
        if (addr->m_len != static_cast<int>(sizeof(struct sockaddr_at))) return EINVAL;
        const auto* sat = mtod(addr, const struct sockaddr_at*);
        if (sat->at_family != AF_APPLETALK) return EAFNOSUPPORT;
        // Anything but 0.0 must equal the network and node of one of our records exactly; a
        // network with node 0 is not a wildcard.
        if (sat->at_net != ATADDR_ANYNET || sat->at_node != ATADDR_ANYNODE) {
            bool ours = false;
            for (struct at_ifaddr* aa : aa_list(at_ifaddr))
                if (aa->address.at_net == sat->at_net && aa->address.at_node == sat->at_node) {
                    ours = true;
                    break;
                }
            if (!ours) return EADDRNOTAVAIL;
        }
        if (sat->at_port == ATPORT_LAST) return EINVAL;
        // Ports in this range need the privileged port authorisation.
        if (sat->at_port >= ATPORT_FIRST && sat->at_port < ATPORT_RESERVED) {
            const int error = kauth_authorize_network(curlwp->l_cred, KAUTH_NETWORK_BIND,
                                                      KAUTH_REQ_NETWORK_BIND_PRIVPORT, ddp->socket,
                                                      const_cast<struct sockaddr_at*>(sat), nullptr);
            if (error != 0) return error;
        }
        libkern::memcpy(&lsat, sat, sizeof(lsat));
    }
    if (lsat.at_net == ATADDR_ANYNET && lsat.at_node == ATADDR_ANYNODE) {
        // The order of at_ifaddr decides which address an unbound socket gets. It is settled
        // before the duplicate check below, which compares real addresses.
        struct at_ifaddr* aa = at_ifaddr.tqh_first;
        if (aa == nullptr) return EADDRNOTAVAIL;
        lsat.at_net = aa->address.at_net;
        lsat.at_node = aa->address.at_node;
    }
    if (lsat.at_port != ATADDR_ANYPORT) {
        // Only the same network, node and port together clash: 10.7 and 11.7 can both use one
        // port.
        for (struct ddpcb* p : port_list(port_chain(lsat.at_port)))
            if (p->local.at_net == lsat.at_net && p->local.at_node == lsat.at_node) return EADDRINUSE;
        ddp->local = lsat;
        port_list(port_chain(lsat.at_port)).insert_head(ddp);
        return 0;
    }
    ddp->local = lsat;
    for (u_int port = ATPORT_RESERVED; port < ATPORT_LAST; port++) {
        // An automatic port must be unused on every address, not just on this one.
        if (port_chain(port) != nullptr) continue;
        ddp->local.at_port = static_cast<uint8_t>(port);
        port_list(port_chain(port)).insert_head(ddp);
        return 0;
    }
    // With all ports taken the address is set but the port is still 0, so the socket still counts
    // as unbound and is on no chain.
    return EADDRNOTAVAIL;
}

// Sets the peer and makes sure the socket has a route to it and a local port. The peer is stored
// only once a usable route is found, so an unreachable address leaves the previous one in place.
int at_pcbconnect(struct ddpcb* ddp, struct mbuf* addr) {
    if (addr->m_len != static_cast<int>(sizeof(struct sockaddr_at))) return EINVAL;
    const auto* sat = mtod(addr, const struct sockaddr_at*);
    if (sat->at_family != AF_APPLETALK) return EAFNOSUPPORT;
    uint16_t net = sat->at_net;
    if (sat->at_net == ATADDR_ANYNET && sat->at_node != ATADDR_ANYNODE) {
        // The socket's own network.
        if (ddp->local.at_port == ATADDR_ANYPORT) return EADDRNOTAVAIL;
        net = ddp->local.at_net;
    }

    struct route_cache* ro = &ddp->route;
    struct rtentry* rt = rtcache_validate(ro);
    // The cache still knows its destination but has lost the route, so it is looked up again
    // before being compared.
    if (rt == nullptr && ro->ro_sa != nullptr && !ro->ro_invalid) rt = rtcache_update(ro, 1);
    bool reuse = false;
    if (rt != nullptr) {
        const struct sockaddr_at* cached = satocsat(rtcache_getdst(ro));
        // Reuse needs the same destination and a record on the route's interface whose range holds
        // that network. With range 10-20, repeated sends to 15.7 keep the route, while 30.7 behind
        // a router is looked up each time.
        reuse = record_with_range(rt->rt_ifp, net) != nullptr && cached != nullptr && cached->at_net == net &&
                cached->at_node == sat->at_node;
    }
    if (!reuse) {
        if (rt != nullptr) rtcache_free(ro);
        struct sockaddr_at dst {};
        dst.at_length = sizeof(dst);
        dst.at_family = AF_APPLETALK;
        dst.at_net = net;
        dst.at_node = sat->at_node;
        int hit;
        rt = rtcache_lookup2(ro, sattocsa(&dst), 1, &hit);
    }
    // The interface needs an AppleTalk record of its own, or there would be no address to send
    // from.
    if (rt == nullptr || rt->rt_ifp == nullptr || !has_record(rt->rt_ifp)) return ENETUNREACH;

    // Stored as given: for network 0 the header carries 0, while the route was looked up for the
    // socket's own network.
    ddp->foreign = *sat;
    if (ddp->local.at_port == ATADDR_ANYPORT) return at_pcbsetaddr(ddp, nullptr);
    return 0;
}

// sofree releases softnet_lock under the socket's name; the analysis sees two locks.
void ddp_detach(struct socket* so) NO_THREAD_SAFETY_ANALYSIS {
    struct ddpcb* ddp = sotoddpcb(so);
    soisdisconnected(so);
    so->so_pcb = nullptr;
    // so must not be touched after this, as it may be gone. The lock is taken again because the
    // lists are shared, and the function returns with it held.
    sofree(so);  // releases softnet_lock
    mutex_enter(softnet_lock);
    // A socket that never got a port is on no chain, and its null links must not be unlinked.
    if (ddp->local.at_port != ATADDR_ANYPORT && ddp->port_prev != nullptr) port_list::remove(ddp);
    rtcache_free(&ddp->route);
    pcb_list::remove(ddp);
    kmem_free(ddp, sizeof(*ddp));
}

// Returns the first match on the port's chain, or null. Binding inserts at the head, so the latest
// bound socket wins, and a broadcast reaches one socket only. aa must not be null; the sender's
// address plays no part.
struct ddpcb* ddp_search(const struct sockaddr_at*, const struct sockaddr_at* to, const struct at_ifaddr* aa) {
    if (to->at_port == ATADDR_ANYPORT || to->at_port == ATPORT_LAST) return nullptr;
    // Network 0 is the cable the packet came in on: the record's network.
    const uint16_t dnet = to->at_net == ATADDR_ANYNET ? aa->address.at_net : to->at_net;
    for (struct ddpcb* ddp : port_list(port_chain(to->at_port))) {
        if (ddp->local.at_net == dnet && ddp->local.at_node == to->at_node) return ddp;
        // A broadcast matches a socket on the record's network, provided the packet names that
        // network or network 0.
        if (to->at_node == ATADDR_BCAST && (to->at_net == ATADDR_ANYNET || to->at_net == ddp->local.at_net) &&
            aa->address.at_net == ddp->local.at_net)
            return ddp;
        const u_int local = at_ntohs(ddp->local.at_net);
        // Node 0 on the first network of the range reaches a socket on any network in it: with
        // range 10-20, a packet for 10.0 matches a socket at 12.7.
        if (to->at_node == ATADDR_ANYNODE && to->at_net == aa->first_net && at_ntohs(to->at_net) <= local &&
            local <= at_ntohs(aa->last_net))
            return ddp;
    }
    return nullptr;
}

}  // extern "C"

// Builds the path from the top down. rnode receives each new node and is then the parent of the
// next, so a failure ends the setup. The stats leaf is read-only and has no buffer, because its
// handler supplies the data from the per-CPU counters.
SYSCTL_SETUP(sysctl_net_atalk_ddp_setup, "net.atalk.ddp subtree setup") {
    const struct sysctlnode* rnode = nullptr;
    if (sysctl_createv(clog, 0, nullptr, &rnode, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "atalk", nullptr, nullptr, 0,
                       nullptr, 0, kCtlNet, PF_APPLETALK, SYSCTL_PATH_END) != 0)
        return;
    if (sysctl_createv(clog, 0, &rnode, &rnode, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "ddp", "DDP related settings",
                       nullptr, 0, nullptr, 0, 0, SYSCTL_PATH_END) != 0)
        return;
    (void)sysctl_createv(clog, 0, &rnode, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READONLY, SYSCTL_T_STRUCT,
                         "stats", "DDP statistics", sysctl_net_atalk_ddp_stats, 0, nullptr, 0, SYSCTL_OP_CREATE,
                         SYSCTL_PATH_END);
}
