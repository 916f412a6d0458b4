// The net.inet6.ip6 settings: the variables with their boot values and
// the tree that exports them, with the counters' stats node.

#include <stdint.h>

#include "net/if_dl.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/portalgo.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6_rtr.h"
#include "sys/socket.h"
#include "sys/sysctl.h"

extern "C" {

// Defines the integers that tune the IPv6 code and publishes each of them as a sysctl node below
// net.inet6.ip6. The setup function creates the two parent nodes first, then feeds four tables of
// rows through one lambda that makes an integer node per row. The version string, the statistics
// and the port-algorithm nodes are created between the tables, so the tables are split by creation
// order rather than by topic. Nodes are given pointers to the variables, not copies of the values,
// so a new setting lands in the same integer that the rest of the stack reads.
int ip6_forwarding = 0;
int ip6_sendredirects = 1;
int ip6_defhlim = IPV6_DEFHLIM;
// A negative value lifts the limit, and the same holds for ip6_maxfrags below.
int ip6_maxfragpackets = 200;
int ip6_accept_rtadv = 0;
int ip6_rtadv_maxroutes = 100;
int ip6_keepfaith = 0;
int ip6_log_interval = 5;
// Zero turns the nesting limit off instead of refusing all extension headers.
int ip6_hdrnestlimit = 50;
int ip6_dad_count = 1;
int ip6_auto_flowlabel = 1;
int ip6_defmcasthlim = 1;
int ip6_gif_hlim = 30;
int ip6_use_deprecated = 1;
int ip6_rr_prune = 5;
int ip6_v6only = 1;
int ip6_auto_linklocal = 1;
// These four bounds form two low/high pairs. Their nodes name sysctl_net_inet_ip_ports as handler,
// so a write goes through that function and is not a plain integer store.
int ip6_anonportmin = IPPORT_ANONMIN;
int ip6_anonportmax = IPPORT_ANONMAX;
int ip6_lowportmin = IPPORT_RESERVEDMIN;
int ip6_lowportmax = IPPORT_RESERVEDMAX;
int ip6_use_tempaddr = 0;
int ip6_prefer_tempaddr = 0;
// Both lifetimes are in seconds: 86400 is one day, and 604800 on the next line is seven days.
int ip6_temp_preferred_lifetime = 86400;
int ip6_temp_valid_lifetime = 604800;
int ip6_maxfrags = 200;
int ip6_use_defzone = 0;
int ip6_mcast_pmtu = 0;
int ip6_neighborgcthresh = 2048;
int ip6_maxifprefixes = 16;
int ip6_maxifdefrouters = 16;
int ip6_maxdynroutes = 4096;

// Passes its own sysctl arguments on to netstat_sysctl, which adds up the per-CPU counters into
// one array. Readers see IP6_NSTATS 64-bit values, 402 * 8 = 3216 bytes, in the order of the
// IP6_STAT indices, so renumbering an index changes what they read.
int sysctl_net_inet6_ip6_stats(SYSCTLFN_ARGS) {
    return netstat_sysctl(ip6stat_percpu, IP6_NSTATS, SYSCTLFN_CALL(rnode));
}

}  // extern "C"

namespace {

constexpr int kCtlNet = 4;
// Has to be a static array because the node is given its address. The const_cast at its creation
// relies on the node being read-only.
const char kTuvoVersion[] = "Sorvik-current";

// One row of the tables below. The variable behind var must live as long as the kernel, since the
// nodes are permanent; desc may be null, and a null fn leaves the node with the default integer
// handling.
struct int_node {
    const char* name;
    int* var;
    int id;  // SYSCTL_OP_CREATE: the next free
    const char* desc;
    bool readonly;
    sysctlfn fn;
};

}  // namespace

// Gives up if either parent node cannot be made, because every later call hangs its node below
// ip6. Failures of single leaves are ignored, so one bad row does not cost the others.
void sysctl_net_inet6_ip6_setup() {
    const struct sysctlnode* ip6 = nullptr;
    if (sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "inet6",
                       "PF_INET6 related settings", nullptr, 0, nullptr, 0, kCtlNet, PF_INET6, SYSCTL_PATH_END) != 0 ||
        sysctl_createv(nullptr, 0, nullptr, &ip6, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "ip6", "IPv6 related settings",
                       nullptr, 0, nullptr, 0, kCtlNet, PF_INET6, IPPROTO_IPV6, SYSCTL_PATH_END) != 0)
        return;

    // Rows with this number get whatever is free at that moment, so programs should find them by
    // name; only the literal numbers are stable.
    constexpr int kNext = SYSCTL_OP_CREATE;
    // The numbers are an interface to user programs and need not ascend. rtadv_numroutes is the
    // one read-only row, as it shows a live count kept by the router discovery code.
    const int_node before_version[] = {
        {"forwarding", &ip6_forwarding, 1, "Enable forwarding of INET6 datagrams", false, nullptr},
        {"redirect", &ip6_sendredirects, 2, "Enable sending of ICMPv6 redirect messages", false, nullptr},
        {"hlim", &ip6_defhlim, 3, "Hop limit for an INET6 datagram", false, nullptr},
        {"maxfragpackets", &ip6_maxfragpackets, 9, "Maximum number of fragments to buffer for reassembly", false,
         nullptr},
        {"accept_rtadv", &ip6_accept_rtadv, 12, "Accept router advertisements", false, nullptr},
        {"rtadv_maxroutes", &ip6_rtadv_maxroutes, 43, "Maximum number of routes accepted via router advertisements",
         false, nullptr},
        {"rtadv_numroutes", &nd6_numroutes, 44, "Current number of routes accepted via router advertisements", true,
         nullptr},
        {"keepfaith", &ip6_keepfaith, 13, "Activate faith interface", false, nullptr},
        {"log_interval", &ip6_log_interval, 14, "Minumum interval between logging unroutable packets", false,
         nullptr},
        {"hdrnestlimit", &ip6_hdrnestlimit, 15, "Maximum number of nested IPv6 headers", false, nullptr},
        {"dad_count", &ip6_dad_count, 16, "Number of Duplicate Address Detection probes to send", false, nullptr},
        {"auto_flowlabel", &ip6_auto_flowlabel, 17, "Assign random IPv6 flow labels", false, nullptr},
        {"defmcasthlim", &ip6_defmcasthlim, 18, "Default multicast hop limit", false, nullptr},
        {"gifhlim", &ip6_gif_hlim, 19, "Default hop limit for a gif tunnel datagram", false, nullptr},
    };
    const int_node after_version[] = {
        {"use_deprecated", &ip6_use_deprecated, 21, "Allow use of deprecated addresses as source addresses", false,
         nullptr},
        {"rr_prune", &ip6_rr_prune, 22, nullptr, false, nullptr},
        {"v6only", &ip6_v6only, 24, "Disallow PF_INET6 sockets from connecting to PF_INET sockets", false, nullptr},
        {"auto_linklocal", &ip6_auto_linklocal, 35,
         "Default value of per-interface flag for adding an IPv6 link-local address to interfaces when attached",
         false, nullptr},
        {"anonportmin", &ip6_anonportmin, 28, "Lowest ephemeral port number to assign", false,
         sysctl_net_inet_ip_ports},
        {"anonportmax", &ip6_anonportmax, 29, "Highest ephemeral port number to assign", false,
         sysctl_net_inet_ip_ports},
        {"lowportmin", &ip6_lowportmin, 30, "Lowest privileged ephemeral port number to assign", false,
         sysctl_net_inet_ip_ports},
        {"lowportmax", &ip6_lowportmax, 31, "Highest privileged ephemeral port number to assign", false,
         sysctl_net_inet_ip_ports},
        {"use_tempaddr", &ip6_use_tempaddr, kNext, "Use temporary address", false, nullptr},
        {"prefer_tempaddr", &ip6_prefer_tempaddr, kNext, "Prefer temporary address as source address", false,
         nullptr},
        {"temppltime", &ip6_temp_preferred_lifetime, kNext, "preferred lifetime of a temporary address", false,
         nullptr},
        {"tempvltime", &ip6_temp_valid_lifetime, kNext, "valid lifetime of a temporary address", false, nullptr},
        {"maxfrags", &ip6_maxfrags, 41, "Maximum fragments in reassembly queue", false, nullptr},
    };
    const int_node after_stats[] = {
        {"use_defaultzone", &ip6_use_defzone, 39, "Whether to use the default scope zones", false, nullptr},
        {"mcast_pmtu", &ip6_mcast_pmtu, kNext, "Enable pMTU discovery for multicast packet", false, nullptr},
    };
    const int_node after_portalgo[] = {
        {"neighborgcthresh", &ip6_neighborgcthresh, kNext, "Maximum number of entries in neighbor cache", false,
         nullptr},
        {"maxifprefixes", &ip6_maxifprefixes, kNext,
         "Maximum number of prefixes created by route advertisement per interface", false, nullptr},
        {"maxifdefrouters", &ip6_maxifdefrouters, kNext,
         "Maximum number of default routers created by route advertisement per interface", false, nullptr},
        {"maxdynroutes", &ip6_maxdynroutes, kNext, "Maximum number of routes created via redirect", false, nullptr},
    };
    auto make = [&ip6](const int_node& n) {
        const int flags = SYSCTL_F_PERMANENT | (n.readonly ? SYSCTL_F_READONLY : SYSCTL_F_READWRITE);
        (void)sysctl_createv(nullptr, 0, &ip6, nullptr, flags, SYSCTL_T_INT, n.name, n.desc, n.fn, 0, n.var, 0, n.id,
                             SYSCTL_PATH_END);
    };
    // Moving these steps around can change the numbers handed to the kNext rows.
    for (const auto& n : before_version) make(n);
    (void)sysctl_createv(nullptr, 0, &ip6, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READONLY, SYSCTL_T_STRING,
                         "tuvo_version", "Tuvo Version", nullptr, 0, const_cast<char*>(kTuvoVersion), 0, 20,
                         SYSCTL_PATH_END);
    for (const auto& n : after_version) make(n);
    (void)sysctl_createv(nullptr, 0, &ip6, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READONLY, SYSCTL_T_STRUCT, "stats",
                         "IPv6 statistics", sysctl_net_inet6_ip6_stats, 0, nullptr, 0, 6, SYSCTL_PATH_END);
    // The port-algorithm setup that follows receives the ip6 node itself as parent, so it too
    // depends on the early return above.
    for (const auto& n : after_stats) make(n);
    (void)portalgo_sysctl_setup(nullptr, ip6, PF_INET6);
    for (const auto& n : after_portalgo) make(n);
}
