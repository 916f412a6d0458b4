// Raw IPv4 sockets: whole datagrams of one protocol (or of every protocol)
// to and from user programs, with the IP header built from the pcb or
// supplied by the user.

#include "netinet/raw_ip.h"

#include <stddef.h>
#include <stdint.h>

#include "net/if.h"
#include "netinet/icmp_var.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_var.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// Delivers incoming IPv4 datagrams to the raw sockets that match them and sends user datagrams out
// through ip_output. The sockets' pcbs sit in rawcbtable, which rip_init must set up before the
// other entry points use it. Input walks that table and matches on protocol, local and foreign
// address; those same pcb fields, set by attach, bind and connect, also fill the header that
// rip_output builds. A send with a destination borrows the foreign address for the length of one
// call. The table of user requests at the end ties the wrappers to the socket layer, most of them
// running inside a splsoftnet_scope.
constexpr int kCtlNet = 4;
// Raw pcbs are only walked in queue order: one bucket per hash.
constexpr int kRawHashSize = 1;

uint16_t swap16(uint16_t v) { return __builtin_bswap16(v); }

bool have_interfaces() { return IFNET_FIRST() != nullptr; }

// Hands m (and its controls) to inp's socket; m is consumed.
void rip_sbappend(struct inpcb* inp, struct mbuf* m, struct ip* ip, int hlen, const struct sockaddr_in* src) {
    struct socket* so = inp->head.socket;
    struct mbuf* opts = nullptr;
    // Control data is built before the header is trimmed, because ip points into m and
    // ip_savecontrol is given that header.
    if ((inp->flags & PCBF_CONTROLOPTS) != 0 || (so->so_options & (SO_OLD_TIMESTAMP | SO_RECV_TIMESTAMP)) != 0)
        ip_savecontrol(inp, &opts, ip, m);
    if ((inp->flags & PCBF_NO_HEADER) != 0) m_adj(m, hlen);
    // A zero return means nothing was queued, so both chains still belong to this function and are
    // freed here; the reader is not woken.
    if (sbappendaddr(&so->so_rcv, reinterpret_cast<const struct sockaddr*>(src), m, opts) == 0) {
        m_freem(m);
        m_freem(opts);
        return;
    }
    sorwakeup(so);
}

// The header checks of a header-included send.  The header must lie
// whole within the data the user gave, so nothing past it is read.
int rip_check_hdr(struct mbuf** mp) {
    struct mbuf* m = *mp;
    const int len = m->m_pkthdr.pktlen;
    if (len < static_cast<int>(sizeof(struct ip))) return EINVAL;
    uint8_t vhl = 0;
    m_copydata(m, 0, 1, &vhl);
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 << 2 = 20 bytes, and 0x46
    // gives 24, which is a header with 4 bytes of options.
    const int hlen = (vhl & 0xf) << 2;
    if (hlen < static_cast<int>(sizeof(struct ip)) || hlen > len) return EINVAL;
    // rip_output swaps fields in place, so a header in read-only storage has to be copied even
    // when it is already contiguous. The offset is max_linkhdr rounded up to a multiple of four
    // (14 becomes 16), leaving room in front for a link header and keeping the IP header aligned.
    if (M_READONLY(m)) {
        m = m_copyup(m, hlen, (max_linkhdr + 3) & ~3);
        *mp = m;
        if (m == nullptr) return ENOMEM;
    } else if (m->m_len < hlen) {
        m = m_pullup(m, hlen);
        *mp = m;
        if (m == nullptr) return ENOMEM;
    }
    return 0;
}

void sysctl_net_inet_raw_setup() {
    const struct sysctlnode* inet = nullptr;
    const struct sysctlnode* raw = nullptr;
    (void)sysctl_createv(nullptr, 0, nullptr, &inet, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "inet", nullptr, nullptr, 0,
                         nullptr, 0, kCtlNet, PF_INET, SYSCTL_PATH_END);
    // Without the raw node there is no parent to hang pcblist under, so setup stops here.
    if (sysctl_createv(nullptr, 0, &inet, &raw, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "raw", "Raw IPv4 settings",
                       nullptr, 0, nullptr, 0, RIPCTL_NODE, SYSCTL_PATH_END) != 0)
        return;
    (void)sysctl_createv(nullptr, 0, &raw, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "pcblist",
                         "Raw IPv4 control block list", sysctl_inpcblist, 0, &rawcbtable, 0, SYSCTL_OP_CREATE,
                         SYSCTL_PATH_END);
}

}  // namespace

extern "C" {

struct inpcb_table rawcbtable;

void rip_init(void) {
    sysctl_net_inet_raw_setup();
    in_pcbinit(&rawcbtable, kRawHashSize, kRawHashSize);
}

// Consumes m on every path. The first off bytes are the IP header, which must be contiguous in the
// first mbuf because it is read and rewritten through mtod.
void rip_input(struct mbuf* m, int off, int proto) {
    struct ip* ip = mtod(m, struct ip*);
    struct sockaddr_in src = {};
    src.sin_length = sizeof src;
    src.sin_family = AF_INET;
    src.sin_addr = ip->ip_src;

    // Raw readers see the payload length and the fragment field in host
    // order.
    ip->ip_len = static_cast<uint16_t>(swap16(ip->ip_len) - off);
    ip->ip_off = swap16(ip->ip_off);

    // last trails the walk by one match, so a copy is made only once a further reader is known.
    // With three matching pcbs, two get copies and the third gets m itself; with one, nothing is
    // copied.
    struct inpcb* last = nullptr;
    for (struct pcb_header* ph : itailq<&pcb_header::queue_link>(rawcbtable.queue)) {
        struct inpcb* inp = pcbtoinpcb(ph);
        if (inp == nullptr) continue;
        // A pcb protocol of 0 is a wildcard, as is INADDR_ANY in either address below. A connected
        // pcb therefore hears only its peer, and a bound one only datagrams sent to its address.
        if (inp->ip_template.ip_p != 0 && inp->ip_template.ip_p != proto) continue;
        if (inpcb_laddr(inp).s_addr != INADDR_ANY && inpcb_laddr(inp).s_addr != ip->ip_dst.s_addr) continue;
        if (inpcb_faddr(inp).s_addr != INADDR_ANY && inpcb_faddr(inp).s_addr != ip->ip_src.s_addr) continue;
        if (last != nullptr) {
            // If no mbuf is available, this one reader misses the datagram and the walk goes on
            // for the others.
            struct mbuf* n = m_copypacket(m, MBUF_NOWAIT);
            if (n != nullptr) rip_sbappend(last, n, mtod(n, struct ip*), off, &src);
        }
        last = inp;
    }
    if (last != nullptr) {
        rip_sbappend(last, m, ip, off, &src);
        return;
    }

    const struct protosw* pr = &inetsw[ip_protox[proto & 0xff]];
    // No raw socket wanted it. If the switch entry for this protocol is rip_input itself, no other
    // handler exists, and the sender is told the protocol is unreachable; otherwise the datagram
    // is just dropped.
    if (pr->pr_input == rip_input) {
        // icmp_error quotes the offending header, so length and fragment field go back to wire
        // form first: 64 + 20 is 84 again, then swapped.
        ip->ip_len = swap16(static_cast<uint16_t>(ip->ip_len + off));
        ip->ip_off = swap16(ip->ip_off);
        icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_PROTOCOL, 0, 0);
        ip_statinc(IP_STAT_NOPROTO);
        // ip_input counted it delivered before handing it here.
        if (ipstat_percpu != nullptr) {
            auto* ipc = static_cast<uint64_t*>(percpu_getref(ipstat_percpu));
            ipc[IP_STAT_DELIVERED]--;
            percpu_putref(ipstat_percpu);
        }
        return;
    }
    m_freem(m);
}

// Consumes m on every path, so callers must not free it after an error.
int rip_output(struct mbuf* m, struct inpcb* inp) {
    struct socket* so = inp->head.socket;
    int flags = (so->so_options & SO_DONTROUTE) | IP_ALLOWBROADCAST | IP_RETURNMTU;
    struct mbuf* opts;

    if ((inp->flags & PCBF_HDR_INCLUDED) != 0) {
        if (m->m_pkthdr.pktlen > IP_MAXPACKET) {
            m_freem(m);
            return EMSGSIZE;
        }
        const int error = rip_check_hdr(&m);
        if (error != 0) {
            m_freem(m);
            return error;
        }
        struct ip* ip = mtod(m, struct ip*);
        // The user supplies ip_len in host order, and it must equal the data length exactly. The
        // size check above keeps the packet within what the 16-bit field can hold.
        if (ip->ip_len != m->m_pkthdr.pktlen) {
            m_freem(m);
            return EINVAL;
        }
        ip->ip_len = swap16(ip->ip_len);
        ip->ip_off = swap16(ip->ip_off);
        if (ip->ip_id != 0 || m->m_pkthdr.pktlen < 69) flags |= IP_NOIPNEWID;
        // Marks the header as already complete, so ip_output does not fill it in as it does for
        // the one built below.
        flags |= IP_RAWOUTPUT;
        ip_statinc(IP_STAT_RAWOUT);
        // Options of a user-built header are already inside it, so those stored in the pcb are not
        // added.
        opts = nullptr;
    } else {
        const int len = m->m_pkthdr.pktlen;
        // IP_MAXPACKET is 65535 and the header takes 20 bytes, so the largest payload accepted is
        // 65515.
        if (len + static_cast<int>(sizeof(struct ip)) > IP_MAXPACKET) {
            m_freem(m);
            return EMSGSIZE;
        }
        m = m_prepend_len(m, sizeof(struct ip), MBUF_NOWAIT);
        if (m == nullptr) return ENOBUFS;
        struct ip* ip = mtod(m, struct ip*);
        // The prepended space holds arbitrary bytes. Fields not set below, such as version,
        // identification and checksum, stay zero until ip_output fills them.
        __builtin_memset(ip, 0, sizeof *ip);
        ip->ip_tos = 0;
        ip->ip_off = 0;
        ip->ip_p = inp->ip_template.ip_p;
        // The datagram's whole length, header included (RFC 791).
        ip->ip_len = swap16(static_cast<uint16_t>(len + static_cast<int>(sizeof(struct ip))));
        ip->ip_src = inpcb_laddr(inp);
        ip->ip_dst = inpcb_faddr(inp);
        ip->ip_ttl = MAXTTL;
        opts = inp->options;
    }
    return ip_output(m, opts, &inp->route, flags, inp->moptions, so);
}

int rip_ctloutput(int op, struct socket* so, struct sockopt* sopt) {
    struct inpcb* inp = sotoinpcb(so);
    if (inp == nullptr) return EINVAL;
    if (sopt->sopt_level == SOL_SOCKET && sopt->sopt_name == SO_NO_HEADER) {
        if (op == PRCO_GETOPT) return sockopt_setint(sopt, (inp->flags & PCBF_NO_HEADER) != 0 ? 1 : 0);
        if (op != PRCO_SETOPT) return 0;
        int v = 0;
        const int error = sockopt_getint(sopt, &v);
        if (error != 0) return error;
        if (v != 0) {
            inp->flags |= PCBF_NO_HEADER;
            // Asking for headers to be stripped on input also ends header-included sending, so the
            // next send builds its header from the pcb.
            inp->flags &= ~PCBF_HDR_INCLUDED;
        } else {
            inp->flags &= ~PCBF_NO_HEADER;
        }
        return 0;
    }
    if (sopt->sopt_level == IPPROTO_IP && sopt->sopt_name == IP_HDRINCL) {
        // Returns the flag's own bit rather than 1, so the value means on when it is nonzero.
        if (op == PRCO_GETOPT) return sockopt_setint(sopt, static_cast<int>(inp->flags & PCBF_HDR_INCLUDED));
        if (op != PRCO_SETOPT) return 0;
        int v = 0;
        const int error = sockopt_getint(sopt, &v);
        if (error != 0) return error;
        if (v != 0)
            inp->flags |= PCBF_HDR_INCLUDED;
        else
            inp->flags &= ~PCBF_HDR_INCLUDED;
        return 0;
    }
    return ip_ctloutput(op, so, sopt);
}

int rip_pcbnotify(struct inpcb_table* table, struct in_addr faddr, struct in_addr laddr, int proto, int errno_,
                  void (*notify)(struct inpcb*, int)) {
    int n = 0;
    for (struct pcb_header* ph : itailq<&pcb_header::queue_link>(table->queue).safe()) {
        struct inpcb* inp = pcbtoinpcb(ph);
        if (inp == nullptr) continue;
        if (inp->ip_template.ip_p != 0 && inp->ip_template.ip_p != proto) continue;
        // Both addresses must be equal; unlike in rip_input, INADDR_ANY in the pcb is no wildcard
        // here.
        if (inpcb_faddr(inp).s_addr != faddr.s_addr || inpcb_laddr(inp).s_addr != laddr.s_addr) continue;
        (*notify)(inp, errno_);
        n++;
    }
    return n;
}

void* rip_ctlinput(int cmd, const struct sockaddr* sa, void* arg) {
    if (sa == nullptr || sa->sa_family != AF_INET || sa->sa_len != sizeof(struct sockaddr_in)) return nullptr;
    if (cmd < 0 || cmd >= PRC_NCMDS) return nullptr;
    const struct in_addr faddr = reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr;
    const int error = inetctlerrmap[cmd];
    // Tested before the error map's zero check, so redirects and dead hosts reach the pcbs even
    // where the map holds no error for them.
    if ((cmd >= PRC_REDIRECT_NET && cmd <= PRC_REDIRECT_TOSHOST) || cmd == PRC_HOSTDEAD) {
        in_pcbnotifyall(&rawcbtable, faddr, error, in_rtchange);
        return nullptr;
    }
    if (error == 0) return nullptr;
    const auto* ip = static_cast<const struct ip*>(arg);
    // arg, when given, is the header of the datagram that caused the report. Its source is our own
    // address, which narrows the notice to pcbs of that address and protocol; without it, every
    // pcb talking to faddr is told.
    if (ip != nullptr)
        (void)rip_pcbnotify(&rawcbtable, faddr, ip->ip_src, ip->ip_p, error, in_rtchange);
    else
        in_pcbnotifyall(&rawcbtable, faddr, error, in_rtchange);
    return nullptr;
}

// The foreign address is written only after all checks pass, so a failure leaves the pcb
// unchanged. The socket is not marked connected here; rip_connect_wrapper does that, while a
// one-off send must not.
int rip_connect_pcb(struct inpcb* inp, struct mbuf* nam) {
    if (nam->m_len != static_cast<int>(sizeof(struct sockaddr_in))) return EINVAL;
    if (!have_interfaces()) return EADDRNOTAVAIL;
    const auto* addr = mtod(nam, const struct sockaddr_in*);
    if (addr->sin_family != AF_INET) return EAFNOSUPPORT;
    inpcb_faddr(inp) = addr->sin_addr;
    return 0;
}

int rip_usrreq(struct socket* so, int, struct mbuf*, struct mbuf*, struct mbuf*, struct lwp*) {
    // A socket without a pcb gets an error, but any other call panics, since requests have their
    // own entries in rip_usrreqs.
    if (so->so_pcb == nullptr) return EINVAL;
    panic("rip_usrreq");
}

}  // extern "C"

// ---- The user requests.

namespace {

int rip_attach_wrapper(struct socket* so, int proto) {
    sosetlock(so);
    // Raw sockets read every datagram of their protocol and can send
    // forged headers: ask again here, not only at socket creation.
    int error = kauth_authorize_network(kauth_cred_get(), KAUTH_NETWORK_SOCKET, KAUTH_REQ_NETWORK_SOCKET_RAWSOCK,
                                        reinterpret_cast<void*>(static_cast<intptr_t>(AF_INET)),
                                        reinterpret_cast<void*>(static_cast<intptr_t>(SOCK_RAW)),
                                        reinterpret_cast<void*>(static_cast<intptr_t>(proto)));
    if (error != 0) return error;
    // Buffer sizes already set on both sides are kept; if either is zero, both are reserved anew.
    if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
        error = soreserve(so, RIP_SENDSPACE, RIP_RECVSPACE);
        if (error != 0) return error;
    }
    splsoftnet_scope spl;
    error = in_pcballoc(so, &rawcbtable);
    if (error != 0) return error;
    // Can only follow in_pcballoc, which gives the socket its pcb. This value selects input in
    // rip_input and becomes ip_p in built headers; 0 receives every protocol.
    sotoinpcb(so)->ip_template.ip_p = static_cast<uint8_t>(proto);
    return 0;
}

void rip_detach_wrapper(struct socket* so) {
    splsoftnet_scope spl;
    in_pcbdetach(sotoinpcb(so));
}

// Listen is refused with EOPNOTSUPP, so no raw socket should ever have a connection to accept.
int rip_accept_wrapper(struct socket*, struct mbuf*) { panic("rip_accept"); }

int rip_connect_wrapper(struct socket* so, struct mbuf* nam, struct lwp*) REQUIRES(*so->so_lock) {
    splsoftnet_scope spl;
    const int error = rip_connect_pcb(sotoinpcb(so), nam);
    if (error == 0) soisconnected(so);
    return error;
}

int rip_connect2_wrapper(struct socket*, struct socket*) { return EOPNOTSUPP; }

int rip_bind_wrapper(struct socket* so, struct mbuf* nam, struct lwp*) {
    if (nam->m_len != static_cast<int>(sizeof(struct sockaddr_in))) return EINVAL;
    if (!have_interfaces()) return EADDRNOTAVAIL;
    const auto* addr = mtod(nam, const struct sockaddr_in*);
    if (addr->sin_family != AF_INET) return EAFNOSUPPORT;
    splsoftnet_scope spl;
    // INADDR_ANY skips the interface lookup and makes the pcb accept any destination again.
    if (addr->sin_addr.s_addr != INADDR_ANY && ifa_ifwithaddr(reinterpret_cast<const struct sockaddr*>(addr)) == nullptr)
        return EADDRNOTAVAIL;
    inpcb_laddr(sotoinpcb(so)) = addr->sin_addr;
    return 0;
}

int rip_listen_wrapper(struct socket*, struct lwp*) { return EOPNOTSUPP; }

int rip_disconnect_wrapper(struct socket* so) {
    splsoftnet_scope spl;
    soisdisconnected(so);
    // Clearing the address reopens the socket to datagrams from every source.
    inpcb_faddr(sotoinpcb(so)).s_addr = INADDR_ANY;
    return 0;
}

int rip_shutdown_wrapper(struct socket* so) {
    splsoftnet_scope spl;
    // Only sending is closed; the pcb stays in the table, so input continues to arrive.
    socantsendmore(so);
    return 0;
}

int rip_abort_wrapper(struct socket*) { panic("rip_abort"); }

int rip_ioctl_wrapper(struct socket* so, u_long cmd, void* data, struct ifnet* ifp) {
    return in_control(so, cmd, data, ifp);
}

int rip_stat_wrapper(struct socket*, struct stat*) { return 0; }

int rip_peeraddr_wrapper(struct socket* so, struct mbuf* nam) {
    splsoftnet_scope spl;
    in_setpeeraddr(sotoinpcb(so), nam);
    return 0;
}

int rip_sockaddr_wrapper(struct socket* so, struct mbuf* nam) {
    splsoftnet_scope spl;
    in_setsockaddr(sotoinpcb(so), nam);
    return 0;
}

int rip_rcvd_wrapper(struct socket*, int, struct lwp*) { return EOPNOTSUPP; }
int rip_recvoob_wrapper(struct socket*, struct mbuf*, int) { return EOPNOTSUPP; }

int rip_send_wrapper(struct socket* so, struct mbuf* m, struct mbuf* nam, struct mbuf* control, struct lwp*) {
    // Ancillary data is not supported: a nonempty control fails the send, while an empty one is
    // simply freed. Both chains are owned here, so each early return has to release m.
    if (control != nullptr && control->m_len != 0) {
        m_freem(control);
        m_freem(m);
        return EINVAL;
    }
    m_freem(control);
    struct inpcb* inp = sotoinpcb(so);
    splsoftnet_scope spl;
    if (nam == nullptr) {
        if ((so->so_state & SS_ISCONNECTED) == 0) {
            m_freem(m);
            return ENOTCONN;
        }
        return rip_output(m, inp);
    }
    if ((so->so_state & SS_ISCONNECTED) != 0) {
        m_freem(m);
        return EISCONN;
    }
    // Sets the destination for this one datagram, since rip_output reads it from the pcb. On
    // failure there is nothing to restore.
    const int error = rip_connect_pcb(inp, nam);
    if (error != 0) {
        m_freem(m);
        return error;
    }
    const int out = rip_output(m, inp);
    // Undone whether or not the output succeeded; otherwise the unconnected socket would go on
    // hearing only this last destination.
    inpcb_faddr(inp).s_addr = INADDR_ANY;
    return out;
}

int rip_sendoob_wrapper(struct socket*, struct mbuf* m, struct mbuf* control) {
    m_freem(m);
    m_freem(control);
    return EOPNOTSUPP;
}

int rip_purgeif_wrapper(struct socket*, struct ifnet* ifp) {
    // One hold of softnet_lock covers all three steps, so other holders never see the purge half
    // done.
    mutex_enter(softnet_lock);
    in_pcbpurgeif0(&rawcbtable, ifp);
    in_purgeif(ifp);
    in_pcbpurgeif(&rawcbtable, ifp);
    mutex_exit(softnet_lock);
    return 0;
}

int rip_usrreq_wrapper(struct socket* so, int req, struct mbuf* m, struct mbuf* nam, struct mbuf* control,
                       struct lwp* l) {
    return rip_usrreq(so, req, m, nam, control, l);
}

}  // namespace

extern "C" const struct proto_usrreqs rip_usrreqs = {
    .pr_attach = rip_attach_wrapper,
    .pr_detach = rip_detach_wrapper,
    .pr_accept = rip_accept_wrapper,
    .pr_connect = rip_connect_wrapper,
    .pr_connect2 = rip_connect2_wrapper,
    .pr_bind = rip_bind_wrapper,
    .pr_listen = rip_listen_wrapper,
    .pr_disconnect = rip_disconnect_wrapper,
    .pr_shutdown = rip_shutdown_wrapper,
    .pr_abort = rip_abort_wrapper,
    .pr_ioctl = rip_ioctl_wrapper,
    .pr_stat = rip_stat_wrapper,
    .pr_peeraddr = rip_peeraddr_wrapper,
    .pr_sockaddr = rip_sockaddr_wrapper,
    .pr_rcvd = rip_rcvd_wrapper,
    .pr_recvoob = rip_recvoob_wrapper,
    .pr_send = rip_send_wrapper,
    .pr_sendoob = rip_sendoob_wrapper,
    .pr_purgeif = rip_purgeif_wrapper,
    .pr_usrreq = rip_usrreq_wrapper,
};
