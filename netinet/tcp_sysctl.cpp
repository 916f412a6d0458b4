// TCP's run-time settings, counters, connection list and the owner-lookup
// and drop requests, as net.inet.tcp and net.inet6.tcp6 (the same
// globals under both, except the vestige switch).

#include <stddef.h>
#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "net/if_dl.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"
#include "netinet6/udp6_var.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/tcp_congctl.h"
#include "netinet/tcp_timer.h"
#include "netinet/tcp_var.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {

// Defines the tunable globals of TCP and hangs them, with others owned elsewhere, in the sysctl
// tree. tcp_usrreq_init builds the tree once for each Internet family through
// sysctl_net_inet_tcp_setup2, which ties each leaf to a variable, a handler or both. The integer
// handlers share one pattern: lookup_int exchanges data with the caller through a local value, the
// handler tests its range, and only then is the global stored and, where needed, the connection
// template rebuilt. The ident and drop leaves share a handler that turns an address pair into a
// protocol control block and passes it to ident_pcb, with softnet_lock held from the lookup to the
// last use of the block.
int tcp_do_rfc1323 = 1;
int tcp_sendspace = 32768;
int tcp_recvspace = 32768;
int tcp_mssdflt = 536;
int tcp_minmss = 216;
int tcp_msl = 30;
// Valid values run from 0 to 10, as for tcp_init_win_local; sysctl_tcp_init_win enforces this at
// run time, but nothing checks the initialisers here.
int tcp_init_win = 4;
int tcp_init_win_local = 4;
int tcp_mss_ifmtu = 0;
int tcp_do_sack = 1;
int tcp_do_win_scale = 1;
int tcp_do_timestamps = 1;
// When nonzero, tcp_timer_keep acknowledges rcv_nxt - 1 instead of rcv_nxt in its keepalive
// probes.
int tcp_compat_42 = 0;
int tcp_ack_on_push = 0;
int tcp_log_refused = 0;
int tcp_rst_ppslim = 100;
int tcp_do_autorcvbuf = 1;
// From the default tcp_recvspace of 32768 to the ceiling of 262144 there are 229376 bytes, or 14
// increments of this size; the send side, with 8192, has 28.
int tcp_autorcvbuf_inc = 16384;
int tcp_autorcvbuf_max = 262144;
int tcp_do_autosndbuf = 1;
int tcp_autosndbuf_inc = 8192;
int tcp_autosndbuf_max = 262144;
int tcp_do_ecn = 0;
int tcp_ecn_maxretries = 1;
int tcp_rttlocal = 0;

}  // extern "C"

namespace {

constexpr int kCtlNet = 4;
constexpr int kTcpNode = 6;  // IPPROTO_TCP
constexpr int kIdentNode = 27;
// This number both registers the drop leaf and tells sysctl_net_inet_tcp_ident to drop rather than
// look up, so the two uses must stay equal.
constexpr int kDropNode = 33;
constexpr size_t kIdentRequest = 256;  // two 128-byte socket-address slots: foreign, local
constexpr size_t kSlot = 128;

// The value the node would take, looked up on a private copy; *given is
// false when the caller only read.
int lookup_int(SYSCTLFN_ARGS, int* v, bool* given) {
    // The copy keeps the shared node untouched while its data pointer is aimed at v. The generic
    // lookup then copies the old value out of v and the new one into it, so a value that later
    // fails a range test never reaches the global.
    struct sysctlnode node = *rnode;
    node.sysctl_data = v;
    node.sysctl_size = sizeof *v;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    *given = error == 0 && newp != nullptr;
    // Callers return this whenever given is false, which covers both a plain read (0) and a failed
    // lookup (its error).
    return error;
}

// Takes softnet_lock itself, so it must not be called with that lock held. Call it after the
// global has been stored, or the template is rebuilt from the old value.
void retemplate() {
    mutex_enter(softnet_lock);
    tcp_tcpcb_template();
    mutex_exit(softnet_lock);
}

bool v4mapped(const uint8_t* a) {
    for (int i = 0; i < 10; i++)
        if (a[i] != 0) return false;
    return a[10] == 0xff && a[11] == 0xff;
}

// Step common to both families once a pcb is known: the owner's user
// id, or the drop.
int ident_pcb(struct pcb_header* ph, void* oldp, size_t* oldlenp, struct lwp* l, bool dodrop) {
    // Needs softnet_lock held by the caller, since the socket and control block are used after the
    // lookup. A failed lookup arrives here as a null ph and ends as ESRCH, so callers need no test
    // of their own.
    if (ph == nullptr || ph->socket == nullptr) return ESRCH;
    struct socket* so = ph->socket;
    kauth_cred_t cred = l != nullptr ? l->l_cred : nullptr;
    if (dodrop) {
        auto* tp = static_cast<struct tcpcb*>(ph->proto_pcb);
        // A listening socket is reported as not found: a drop request acts on connections only.
        if (tp == nullptr || (so->so_options & SO_ACCEPTCONN) != 0) return ESRCH;
        const int error =
            kauth_authorize_network(cred, KAUTH_NETWORK_SOCKET, KAUTH_REQ_NETWORK_SOCKET_IDENT, so, tp, nullptr);
        if (error != 0) return error;
        (void)tcp_drop(tp, ECONNABORTED);
        return 0;
    }
    if (oldp != nullptr) {
        // A socket without credentials has no owner to report; this is tested only when the caller
        // supplied a buffer.
        if (so->so_cred == nullptr) return EPERM;
        const uint32_t uid = kauth_cred_geteuid(so->so_cred);
        // A short buffer gets a truncated id instead of an error: with *oldlenp at 2, two bytes
        // are copied. The length set afterwards is still 4, which tells the caller the full size,
        // as does a call with a null oldp.
        const size_t n = oldlenp != nullptr && *oldlenp < sizeof uid ? *oldlenp : sizeof uid;
        const int error = sysctl_copyout(l, &uid, oldp, n);
        if (error != 0) return error;
    }
    if (oldlenp != nullptr) *oldlenp = sizeof(uint32_t);
    return 0;
}

}  // namespace

extern "C" {

// The foreign end comes first, then the local one. The caller must hold softnet_lock, because the
// block found is used, and on a drop torn down, after the lookup returns.
int inet4_ident_core(struct in_addr faddr, u_int fport, struct in_addr laddr, u_int lport, void* oldp,
                     size_t* oldlenp, struct lwp* l, int dodrop) {
    struct inpcb* inp = in_pcblookup_connect(&tcbtable, faddr, fport, laddr, lport, nullptr);
    return ident_pcb(inp != nullptr ? &inp->head : nullptr, oldp, oldlenp, l, dodrop != 0);
}

int sysctl_update_tcpcb_template(SYSCTLFN_ARGS) {
    // The node's data pointer selects the variable, which lets one handler serve rfc1323,
    // win_scale and timestamps.
    auto* var = static_cast<int*>(rnode->sysctl_data);
    int v = *var;
    bool given;
    const int error = lookup_int(SYSCTLFN_CALL(rnode), &v, &given);
    if (!given) return error;
    // These settings are switches: 0 is off, and any positive number is accepted and stored as
    // given.
    if (v < 0) return EINVAL;
    *var = v;
    retemplate();
    return 0;
}

int sysctl_net_inet_tcp_mssdflt(SYSCTLFN_ARGS) {
    int v = tcp_mssdflt;
    bool given;
    const int error = lookup_int(SYSCTLFN_CALL(rnode), &v, &given);
    if (!given) return error;
    // The block keeps segment sizes in 16 bits: a larger value would be
    // cut to its low bits.
    if (v < 32 || v > 65535) return EINVAL;
    // The store must precede the rebuild, which is what carries the new size into the template.
    tcp_mssdflt = v;
    retemplate();
    return 0;
}

int sysctl_tcp_init_win(SYSCTLFN_ARGS) {
    auto* var = static_cast<int*>(rnode->sysctl_data);
    int v = *var;
    bool given;
    const int error = lookup_int(SYSCTLFN_CALL(rnode), &v, &given);
    if (!given) return error;
    // The cast folds both bounds into one test: -1 becomes 4294967295 and is refused just as 11
    // is.
    if (static_cast<unsigned>(v) > 10) return EINVAL;  // indexes tcp_init_win_max
    *var = v;
    return 0;
}

// Zero or negative times and counts are refused as the socket options
// refuse them: a zero time re-arms a timer on every tick, a zero count
// drops without probing, and negative ones wrap in the unsigned block
// fields.
int sysctl_tcp_keep(SYSCTLFN_ARGS) {
    auto* var = static_cast<int*>(rnode->sysctl_data);
    int v = *var;
    bool given;
    const int error = lookup_int(SYSCTLFN_CALL(rnode), &v, &given);
    if (!given) return error;
    if (v <= 0) return EINVAL;
    // The store and the rebuild share one hold of the lock, so no other holder sees a new value
    // beside an old template. The template function is called directly because retemplate would
    // try to take softnet_lock a second time.
    mutex_enter(softnet_lock);
    *var = v;
    tcp_tcpcb_template();
    mutex_exit(softnet_lock);
    return 0;
}

int sysctl_tcp_congctl(SYSCTLFN_ARGS) {
    char buf[TCPCC_MAXLEN + 1] = {};
    // Seeding the buffer with the current name is what makes a read return it; a write replaces
    // the contents.
    strlcpy(buf, tcp_congctl_global_name, sizeof buf);
    struct sysctlnode node = *rnode;
    node.sysctl_data = buf;
    node.sysctl_size = sizeof buf;
    int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr) return error;
    // A name that fills the whole buffer may arrive without a terminator, and the comparison and
    // selection below expect a string.
    buf[sizeof buf - 1] = '\0';
    // Writing the name already in force succeeds without taking the lock or selecting again.
    if (strncmp(buf, tcp_congctl_global_name, sizeof buf) == 0) return 0;
    mutex_enter(softnet_lock);
    // No connection is passed, so the request concerns the global choice. Whether the name exists
    // is decided there, and the resulting error goes back to the writer.
    error = tcp_congctl_select(nullptr, buf);
    mutex_exit(softnet_lock);
    return error;
}

int sysctl_net_inet_tcp_stats(SYSCTLFN_ARGS) {
    return netstat_sysctl(tcpstat_percpu, TCP_NSTATS, SYSCTLFN_CALL(rnode));
}

// Accepts two request forms: four numbers appended to the path (IPv4 only), or two socket
// addresses passed as new data. Both end in ident_pcb, which returns the owner's user id or drops
// the connection.
int sysctl_net_inet_tcp_ident(SYSCTLFN_ARGS) {
    const bool dodrop = rnode->sysctl_num == kDropNode;
    // Must come before the path checks, which accept only 0 or 4 trailing numbers and would refuse
    // a query with its single one.
    if (namelen == 1 && name[0] == CTL_QUERY) return sysctl_query(SYSCTLFN_CALL(rnode));
    if (dodrop) {
        // A drop has no reply, so a caller offering room for one is refused. The size test below
        // catches only short requests; in the socket-address form a longer one fails the
        // exact-size test further down with EINVAL.
        if (oldp != nullptr || (oldlenp != nullptr && *oldlenp != 0)) return EINVAL;
        if (newp == nullptr) return EPERM;
        if (newlen < kIdentRequest) return ENOMEM;
    }
    // net.<family>.tcp.<ident|drop>
    if ((namelen != 4 && namelen != 0) || oname == nullptr || name - oname != 4 || oname[2] != kTcpNode)
        return EINVAL;
    // oname is the full path and name points past its first four numbers, so oname[1] is the
    // family the leaf was created under. That lets one handler serve both trees.
    const int family = oname[1];

    if (namelen == 4) {
        if (family != AF_INET) return EPROTONOSUPPORT;
        struct in_addr faddr = {static_cast<uint32_t>(name[0])};
        struct in_addr laddr = {static_cast<uint32_t>(name[2])};
        mutex_enter(softnet_lock);
        const int error = inet4_ident_core(faddr, static_cast<u_int>(name[1]), laddr, static_cast<u_int>(name[3]),
                                           oldp, oldlenp, l, dodrop);
        mutex_exit(softnet_lock);
        return error;
    }

    if (newp == nullptr || newlen != kIdentRequest) return EINVAL;
    // The 8-byte alignment, with slots 128 bytes apart, lets both halves be viewed as sockaddr_in6
    // below. All checks and rewriting work on this private copy, not on the caller's memory.
    alignas(8) uint8_t req[kIdentRequest];
    int error = sysctl_copyin(l, newp, req, sizeof req);
    if (error != 0) return error;
    uint8_t* fs = req;
    uint8_t* ls = req + kSlot;
    // Byte 0 of a socket address is its length and byte 1 its family. Both ends must match the
    // tree used, so an IPv4 pair cannot be asked for under inet6 except in mapped form.
    if (fs[1] != family || ls[1] != family) return EINVAL;

    int af = family;
    if (af == AF_INET6) {
        if (fs[0] != 28 || ls[0] != 28) return EINVAL;
        const bool fm = v4mapped(fs + 8), lm = v4mapped(ls + 8);
        // One mapped and one native address cannot be the two ends of the same connection.
        if (fm != lm) return EINVAL;
        if (!fm) {
            auto* f6 = reinterpret_cast<struct sockaddr_in6*>(fs);
            auto* l6 = reinterpret_cast<struct sockaddr_in6*>(ls);
            // Folds the scope id into the address, the form the kernel compares: fe80::1 with
            // scope 2 gets 2 in its second 16-bit word. Without this a link-local pair would not
            // match its control block.
            error = sa6_embedscope(f6, ip6_use_defzone);
            if (error == 0) error = sa6_embedscope(l6, ip6_use_defzone);
            if (error != 0) return error;
            mutex_enter(softnet_lock);
            struct in6pcb* in6p = in6_pcblookup_connect(&tcbtable, &f6->sin6_addr, f6->sin6_port, &l6->sin6_addr,
                                                          l6->sin6_port, 0, nullptr);
            // The cast relies on the common header being at the start of in6pcb. It also keeps a
            // null pointer null, so a failed lookup still ends as ESRCH.
            error = ident_pcb(reinterpret_cast<struct pcb_header*>(in6p), oldp, oldlenp, l, dodrop);
            mutex_exit(softnet_lock);
            return error;
        }
        // Both IPv4-mapped: the IPv4 connection they stand for.
        uint8_t* slots[] = {fs, ls};
        for (uint8_t* s : slots) {
            uint8_t port[2] = {s[2], s[3]};
            uint8_t a[4] = {s[20], s[21], s[22], s[23]};
            memset(s, 0, kSlot);
            s[0] = sizeof(struct sockaddr_in);
            s[1] = AF_INET;
            memcpy(s + 2, port, 2);
            memcpy(s + 4, a, 4);
        }
        af = AF_INET;
    }
    if (af != AF_INET) return EPROTONOSUPPORT;
    // Tests requests that came in as IPv4; a pair rewritten above passes, having just been given
    // this length.
    if (fs[0] != sizeof(struct sockaddr_in) || ls[0] != sizeof(struct sockaddr_in)) return EINVAL;
    struct sockaddr_in fsin, lsin;
    memcpy(&fsin, fs, sizeof fsin);
    memcpy(&lsin, ls, sizeof lsin);
    mutex_enter(softnet_lock);
    error = inet4_ident_core(fsin.sin_addr, fsin.sin_port, lsin.sin_addr, lsin.sin_port, oldp, oldlenp, l, dodrop);
    mutex_exit(softnet_lock);
    return error;
}

// Builds the tree top down, as each level needs its parent's pointer. If the TCP node cannot be
// made, no leaves are created; if a group node cannot, only that group's leaves are left out.
void sysctl_net_inet_tcp_setup2(int pf, const char* pfname, const char* tcpname) {
    const struct sysctlnode* fam = nullptr;
    const struct sysctlnode* tcp = nullptr;
    (void)sysctl_createv(nullptr, 0, nullptr, &fam, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, pfname, nullptr, nullptr, 0,
                         nullptr, 0, kCtlNet, pf, SYSCTL_PATH_END);
    if (sysctl_createv(nullptr, 0, &fam, &tcp, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, tcpname, "TCP related settings",
                       nullptr, 0, nullptr, 0, kTcpNode, SYSCTL_PATH_END) != 0)
        return;

    constexpr int RW = SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE;
    constexpr int RO = SYSCTL_F_PERMANENT;
    constexpr int ANY = SYSCTL_OP_CREATE;
    // A leaf below parent: number ANY is assigned at creation.
    auto leaf = [](const struct sysctlnode** parent, int flags, int type, const char* nm, const char* desc,
                   sysctlfn fn, void* data, size_t size, int num, const struct sysctlnode** out = nullptr) {
        if (num == ANY)
            (void)sysctl_createv(nullptr, 0, parent, out, flags, type, nm, desc, fn, 0, data, size, SYSCTL_OP_CREATE);
        else
            (void)sysctl_createv(nullptr, 0, parent, out, flags, type, nm, desc, fn, 0, data, size, num,
                                 SYSCTL_PATH_END);
    };
    // Returns null when creation fails, so callers test the result before adding children. The
    // read-only flag concerns the group node itself, and leaves beneath it can still be writable.
    auto node = [&](const struct sysctlnode** parent, const char* nm, const char* desc, int num) {
        const struct sysctlnode* n = nullptr;
        leaf(parent, RO, SYSCTL_T_NODE, nm, desc, nullptr, nullptr, 0, num, &n);
        return n;
    };
    // With a null fn the generic sysctl code stores the number directly, with no range test and no
    // template rebuild. A setting that needs either must be given a handler here.
    auto intv = [&](const struct sysctlnode** parent, int flags, const char* nm, const char* desc, sysctlfn fn,
                    int* var, int num) { leaf(parent, flags, SYSCTL_T_INT, nm, desc, fn, var, 0, num); };
    const struct sysctlnode** T = &tcp;

    intv(T, RW, "rfc1323", "Enable RFC1323 TCP extensions", sysctl_update_tcpcb_template, &tcp_do_rfc1323, 1);
    intv(T, RW, "sendspace", "Default TCP send buffer size", nullptr, &tcp_sendspace, 2);
    intv(T, RW, "recvspace", "Default TCP receive buffer size", nullptr, &tcp_recvspace, 3);
    intv(T, RW, "mssdflt", "Default maximum segment size", sysctl_net_inet_tcp_mssdflt, &tcp_mssdflt, 4);
    intv(T, RW, "minmss", "Lower limit for TCP maximum segment size", nullptr, &tcp_minmss, ANY);
    intv(T, RW, "msl", "Maximum Segment Life", nullptr, &tcp_msl, 34);
    // The two limits act together: 293 buckets of at most 105 entries hold 30765, so raising this
    // limit beyond that has no effect unless syn_bucket_limit is raised too.
    intv(T, RW, "syn_cache_limit", "Maximum number of entries in the TCP compressed state engine", nullptr,
         &tcp_syn_cache_limit, 5);
    intv(T, RW, "syn_bucket_limit",
         "Maximum number of entries per hash bucket in the TCP compressed state engine", nullptr,
         &tcp_syn_bucket_limit, 6);
    intv(T, RW, "init_win", "Initial TCP congestion window", sysctl_tcp_init_win, &tcp_init_win, 8);
    intv(T, RW, "mss_ifmtu", "Use interface MTU for calculating MSS", nullptr, &tcp_mss_ifmtu, 9);

    const struct sysctlnode* sack = node(T, "sack", "RFC2018 Selective ACKnowledgement tunables", 10);
    if (sack != nullptr) {
        intv(&sack, RW, "enable", "Enable RFC2018 Selective ACKnowledgement", nullptr, &tcp_do_sack, ANY);
        intv(&sack, RW, "maxholes", "Maximum number of TCP SACK holes allowed per connection", nullptr,
             &tcp_sack_tp_maxholes, ANY);
        intv(&sack, RW, "globalmaxholes", "Global maximum number of TCP SACK holes", nullptr,
             &tcp_sack_globalmaxholes, ANY);
        // A running count of what is in use rather than a setting, hence read-only.
        intv(&sack, RO, "globalholes", "Global number of TCP SACK holes", nullptr, &tcp_sack_globalholes, ANY);
    }

    const struct sysctlnode* cc = node(T, "congctl", "TCP Congestion Control", ANY);
    if (cc != nullptr) {
        leaf(&cc, RO, SYSCTL_T_STRING, "available", "Available Congestion Control Mechanisms", nullptr,
             tcp_congctl_avail, 0, ANY);
        // There is no data pointer because the handler supplies its own buffer; the size given
        // matches that buffer.
        leaf(&cc, RW, SYSCTL_T_STRING, "selected", "Selected Congestion Control Mechanism", sysctl_tcp_congctl,
             nullptr, TCPCC_MAXLEN + 1, ANY);
    }

    intv(T, RW, "win_scale", "Use RFC1323 window scale options", sysctl_update_tcpcb_template, &tcp_do_win_scale,
         11);
    intv(T, RW, "timestamps", "Use RFC1323 time stamp options", sysctl_update_tcpcb_template, &tcp_do_timestamps,
         12);
    intv(T, RW, "compat_42", "Enable workarounds for 4.2Qel TCP bugs", nullptr, &tcp_compat_42, 13);
    intv(T, RW, "cwm", "Enable Congestion Window Monitoring", nullptr, &tcp_cwm, 14);
    intv(T, RW, "cwm_burstsize", "Congestion Window Monitoring allowed burst count in packets", nullptr,
         &tcp_cwm_burstsize, 15);
    intv(T, RW, "ack_on_push", "Immediately return ACK when PSH is received", nullptr, &tcp_ack_on_push, 16);
    // Idle time is measured with tcp_now, which tcp_slowtimo advances PR_SLOWHZ times a second.
    // The slowhz leaf below publishes that rate so that programs can convert these ticks to
    // seconds.
    intv(T, RW, "keepidle", "Allowed connection idle ticks before a keepalive probe is sent", sysctl_tcp_keep,
         &tcp_keepidle, 17);
    intv(T, RW, "keepintvl", "Ticks before next keepalive probe is sent", sysctl_tcp_keep, &tcp_keepintvl, 18);
    intv(T, RW, "keepcnt", "Number of keepalive probes to send", sysctl_tcp_keep, &tcp_keepcnt, 19);
    (void)sysctl_createv(nullptr, 0, T, nullptr, RO | SYSCTL_F_IMMEDIATE, SYSCTL_T_INT, "slowhz",
                         "Keepalive ticks per second", nullptr, PR_SLOWHZ, nullptr, 0, 20, SYSCTL_PATH_END);
    intv(T, RW, "log_refused", "Log refused TCP connections", nullptr, &tcp_log_refused, 22);
    intv(T, RW, "rstppslimit", "Maximum number of RST packets to send per second", nullptr, &tcp_rst_ppslim, 24);
    // Counted in clock ticks of hz, not the slow ticks of the keepalive settings: tcp_timer_init
    // turns a zero into hz / 5, which is 20 ticks or 200 ms at hz 100.
    intv(T, RW, "delack_ticks", "Number of ticks to delay sending an ACK", nullptr, &tcp_delack_ticks, 25);
    intv(T, RW, "init_win_local", "Initial TCP window size (in segments)", sysctl_tcp_init_win,
         &tcp_init_win_local, 26);
    // Writable although it only looks things up, because the address pair is passed in as new
    // data. The size is that of the user id returned.
    leaf(T, RW, SYSCTL_T_STRUCT, "ident", "RFC1413 Identification Protocol lookups", sysctl_net_inet_tcp_ident,
         nullptr, sizeof(uid_t), kIdentNode);
    intv(T, RW, "do_loopback_cksum", "Perform TCP checksum on loopback", nullptr, &tcp_do_loopback_cksum, 29);
    // The data pointer is not a value to copy out but the table whose connections the handler
    // lists.
    leaf(T, RO, SYSCTL_T_STRUCT, "pcblist", "TCP protocol control block list", sysctl_inpcblist, &tcbtable, 0,
         ANY);
    intv(T, RW, "keepinit", "Ticks before initial tcp connection times out", sysctl_tcp_keep, &tcp_keepinit, ANY);

    intv(T, RW, "recvbuf_auto", "Enable automatic receive buffer sizing (experimental)", nullptr,
         &tcp_do_autorcvbuf, ANY);
    intv(T, RW, "recvbuf_inc", "Incrementor step size of automatic receive buffer", nullptr, &tcp_autorcvbuf_inc,
         ANY);
    intv(T, RW, "recvbuf_max", "Max size of automatic receive buffer", nullptr, &tcp_autorcvbuf_max, ANY);
    intv(T, RW, "sendbuf_auto", "Enable automatic send buffer sizing (experimental)", nullptr, &tcp_do_autosndbuf,
         ANY);
    intv(T, RW, "sendbuf_inc", "Incrementor step size of automatic send buffer", nullptr, &tcp_autosndbuf_inc, ANY);
    intv(T, RW, "sendbuf_max", "Max size of automatic send buffer", nullptr, &tcp_autosndbuf_max, ANY);

    const struct sysctlnode* ecn = node(T, "ecn", "RFC3168 Explicit Congestion Notification", ANY);
    if (ecn != nullptr) {
        intv(&ecn, RW, "enable", "Enable TCP Explicit Congestion Notification", nullptr, &tcp_do_ecn, ANY);
        intv(&ecn, RW, "maxretries", "Number of times to retry ECN setup before disabling ECN on the connection",
             nullptr, &tcp_ecn_maxretries, ANY);
    }

    leaf(T, RO, SYSCTL_T_STRUCT, "stats", "TCP statistics", sysctl_net_inet_tcp_stats, nullptr, 0, 30);
    intv(T, RW, "local_by_rtt", "Use RTT estimator to decide which hosts are local", nullptr, &tcp_rttlocal, ANY);
    // Shares the ident handler, which recognises this leaf by its number; the size is 0 because
    // nothing is returned.
    leaf(T, RW, SYSCTL_T_STRUCT, "drop", "TCP drop connection", sysctl_net_inet_tcp_ident, nullptr, 0, kDropNode);
    intv(T, RW, "iss_hash", "Enable RFC 1948 ISS by cryptographic hash computation", nullptr, &tcp_do_rfc1948,
         ANY);

    const struct sysctlnode* abc = node(T, "abc", "RFC3465 Appropriate Byte Counting (ABC)", ANY);
    if (abc != nullptr) {
        intv(&abc, RW, "enable", "Enable RFC3465 Appropriate Byte Counting", nullptr, &tcp_do_abc, ANY);
        intv(&abc, RW, "aggressive", "1: L=2*SMSS 0: L=1*SMSS", nullptr, &tcp_abc_aggressive, ANY);
    }

    const struct sysctlnode* mslt = node(T, "mslt", "MSL Tuning for TIME_WAIT truncation", ANY);
    if (mslt != nullptr) {
        intv(&mslt, RW, "enable", "Enable TIME_WAIT truncation", nullptr, &tcp_msl_enable, ANY);
        intv(&mslt, RW, "loopback", "MSL value to use for loopback connections", nullptr, &tcp_msl_loop, ANY);
        intv(&mslt, RW, "local", "MSL value to use for local connections", nullptr, &tcp_msl_local, ANY);
        intv(&mslt, RW, "remote", "MSL value to use for remote connections", nullptr, &tcp_msl_remote, ANY);
        intv(&mslt, RW, "remote_threshold", "RTT estimate value to promote local to remote", nullptr,
             &tcp_msl_remote_threshold, ANY);
    }

    const struct sysctlnode* vtw = node(T, "vtw", "Tuning for Vestigial TIME_WAIT", ANY);
    if (vtw != nullptr) {
        // The only leaf whose variable depends on pf, so each family is switched separately, while
        // the entry count below is common to both.
        intv(&vtw, RW, "enable", "Enable Vestigial TIME_WAIT", sysctl_tcp_vtw_enable,
             pf == AF_INET ? &tcp4_vtw_enable : &tcp6_vtw_enable, ANY);
        intv(&vtw, RO, "entries", "Maximum number of vestigial TIME_WAIT entries", nullptr, &tcp_vtw_entries, ANY);
    }
}

// The family passed here becomes the second number of every path in that tree, the one
// sysctl_net_inet_tcp_ident reads back to choose how to parse a request.
void tcp_usrreq_init(void) {
    sysctl_net_inet_tcp_setup2(AF_INET, "inet", "tcp");
    sysctl_net_inet_tcp_setup2(AF_INET6, "inet6", "tcp6");
}

}  // extern "C"
