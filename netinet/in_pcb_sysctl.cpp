// The connection lists of the Internet protocols (the pcblist nodes) and
// the port-range nodes of net.inet.ip and net.inet6.ip6.


#include "lib/libkern/libkern.h"

#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet/in_pcb.h"
#include "netinet6/in6_pcb.h"
#include "netinet/ip_var.h"
#include "netinet/tcp_var.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"

namespace {

constexpr size_t kRecordSize = sizeof(struct kinfo_pcb);

// Kernel addresses are for privileged readers (and the kernel itself)
// only: anyone else could aim at them.
bool kernel_addresses_for(struct lwp* l) {
    return l == nullptr || kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_SYSCTL, KAUTH_REQ_SYSTEM_SYSCTL_PRVT,
                                                  nullptr, nullptr, nullptr) == 0;
}

uint64_t kaddr(const void* p, bool addresses) {
    return addresses ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) : 0;
}

// softnet_lock is held, the socket's lock under another name.
void fill_record(struct kinfo_pcb* k, struct pcb_header* ph, bool addresses) NO_THREAD_SAFETY_ANALYSIS {
    memset(k, 0, sizeof *k);
    struct socket* so = ph->socket;
    const struct protosw* pr = so->so_proto;
    k->ki_pcbaddr = kaddr(ph, addresses);
    k->ki_ppcbaddr = kaddr(ph->proto_pcb, addresses);
    k->ki_sockaddr = kaddr(so, addresses);
    k->ki_family = static_cast<uint32_t>(pr->pr_domain->dom_family);
    k->ki_type = static_cast<uint32_t>(pr->pr_type);
    k->ki_protocol = static_cast<uint32_t>(pr->pr_protocol);
    k->ki_sostate = static_cast<uint32_t>(static_cast<uint16_t>(so->so_state));
    k->ki_prstate = static_cast<uint32_t>(ph->state);
    k->ki_rcvq = so->so_rcv.sb_cc;
    k->ki_sndq = so->so_snd.sb_cc;
    if (pr->pr_protocol == IPPROTO_TCP && ph->proto_pcb != nullptr) {
        const auto* tp = static_cast<const struct tcpcb*>(ph->proto_pcb);
        k->ki_tstate = static_cast<uint32_t>(tp->state);
        k->ki_tflags = tp->flags;
    }
    if (ph->family == AF_INET6) {
        // As the pcb keeps them: zone embedded, scope id 0.
        auto* p = reinterpret_cast<struct in6pcb*>(ph);
        k->ki_pflags = p->flags;
        auto put = [p](uint8_t* at, const struct in6_addr& a, uint16_t port) {
            struct sockaddr_in6 s = {};
            s.sin6_len = sizeof s;
            s.sin6_family = AF_INET6;
            s.sin6_port = port;
            s.sin6_flowinfo = p->flowinfo;
            s.sin6_addr = a;
            memcpy(at, &s, sizeof s);
        };
        put(k->ki_src.ki_s, in6pcb_laddr(p), p->local_port);
        if (ph->state == INP_CONNECTED) put(k->ki_dst.ki_d, in6pcb_faddr(p), p->foreign_port);
        return;
    }
    if (ph->family != AF_INET) return;
    auto* inp = reinterpret_cast<struct inpcb*>(ph);
    k->ki_pflags = inp->flags;
    sockaddr_in_init(&k->ki_src.ki_s4, &inpcb_laddr(inp), inp->local_port);
    if (ph->state == INP_CONNECTED) sockaddr_in_init(&k->ki_dst.ki_d4, &inpcb_faddr(inp), inp->foreign_port);
}

struct port_vars {
    int* anonmin;
    int* anonmax;
    int* lowmin;
    int* lowmax;
};

}  // namespace

extern "C" {

int sysctl_inpcblist(SYSCTLFN_ARGS) {
    if (namelen == 1 && name[0] == CTL_QUERY) return sysctl_query(SYSCTLFN_CALL(rnode));
    if (namelen != 4 || oldlenp == nullptr) return EINVAL;
    char* where = static_cast<char*>(oldp);
    int count;
    size_t space;
    if (where != nullptr) {
        if (name[2] != static_cast<int>(kRecordSize)) return EINVAL;
        count = name[3];
        space = *oldlenp;
    } else {
        count = INT32_MAX;
        space = 0;
    }
    // net.<family>.<protocol>.pcblist
    if (oname == nullptr || name - oname != 4) return EINVAL;
    const int family = oname[1];
    auto* table = static_cast<struct inpcb_table*>(rnode->sysctl_data);
    if (table == nullptr) return EINVAL;
    const bool addresses = kernel_addresses_for(l);
    kauth_cred_t cred = l != nullptr ? l->l_cred : nullptr;

    size_t needed = 0;
    mutex_enter(softnet_lock);
    for (struct pcb_header* ph : itailq<&pcb_header::queue_link>(table->queue)) {
        if (ph->family != family || ph->socket == nullptr) continue;
        if (kauth_authorize_network(cred, KAUTH_NETWORK_SOCKET, KAUTH_REQ_NETWORK_SOCKET_CANSEE, ph->socket,
                                    nullptr, nullptr) != 0)
            continue;
        if (count > 0 && space >= kRecordSize) {
            struct kinfo_pcb k;
            fill_record(&k, ph, addresses);
            const int error = sysctl_copyout(l, &k, where, kRecordSize);
            if (error != 0) {
                mutex_exit(softnet_lock);
                return error;
            }
            where += kRecordSize;
            space -= kRecordSize;
        }
        needed += kRecordSize;
        if (count != INT32_MAX && count != 0) count--;
    }
    *oldlenp = needed;
    if (oldp == nullptr) *oldlenp += 20 * kRecordSize;
    mutex_exit(softnet_lock);
    return 0;
}

int sysctl_net_inet_ip_ports(SYSCTLFN_ARGS) {
    if (namelen != 0) return EINVAL;
    const struct sysctlnode* up = rnode->sysctl_parent != nullptr ? rnode->sysctl_parent->sysctl_parent : nullptr;
    if (up == nullptr) return EINVAL;
    port_vars v;
    switch (up->sysctl_num) {
        case AF_INET:
            v = {&anonportmin, &anonportmax, &lowportmin, &lowportmax};
            break;
        case AF_INET6:
            v = {&ip6_anonportmin, &ip6_anonportmax, &ip6_lowportmin, &ip6_lowportmax};
            break;
        default:
            return EINVAL;
    }
    int* var;
    switch (rnode->sysctl_num) {
        case 10:
        case 28:
            var = v.anonmin;
            break;
        case 11:
        case 29:
            var = v.anonmax;
            break;
        case 16:
        case 30:
            var = v.lowmin;
            break;
        case 17:
        case 31:
            var = v.lowmax;
            break;
        default:
            return EINVAL;
    }
    int tmp = *var;
    struct sysctlnode node = *rnode;
    node.sysctl_data = &tmp;
    node.sysctl_size = sizeof tmp;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr) return error;

    if (static_cast<unsigned>(tmp) >= 65536u) return EINVAL;
    bool ok;
    if (var == v.anonmin)
        ok = tmp >= 1024 && tmp < *v.anonmax;
    else if (var == v.anonmax)
        ok = *v.anonmin < tmp && tmp >= 1024;
    else if (var == v.lowmin)
        ok = tmp < *v.lowmax && tmp >= 600 && tmp <= 1023;
    else
        ok = *v.lowmin < tmp && tmp >= 600 && tmp <= 1023;
    if (!ok) return EINVAL;
    *var = tmp;
    return 0;
}

}  // extern "C"
