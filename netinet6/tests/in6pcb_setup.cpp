// The IPv6 pcb tests' domain, interfaces, addresses and recorders
// (netinet6/tests/in6pcb_setup.h).

#include "netinet6/tests/in6pcb_setup.h"

#include <stdio.h>
#include <stdlib.h>

#include "netinet/ip.h"
#include "netinet6/icmp6.h"
#include "netinet6/ip6.h"
#include "sys/mutex.h"

namespace in6test {

// Brings up enough of the network code in an ordinary program to run IPv6 sockets against made-up
// interfaces, addresses and routes. SetUpTestSuite initialises the subsystems once per process,
// SetUp resets the switches and the records, and TearDown undoes what a test made. Sockets go
// through testsw6 to the UDP code or to a small stream row defined here. Packets and errors that
// would leave the stack end in the __wrap_ functions, which note them in rec for the test to
// inspect.
recorders rec;
// Holds the pcbs of stream sockets, apart from the UDP table. TearDown expects it to be empty.
struct inpcb_table streamtable;

namespace {

// Copies a whole mbuf chain into one buffer. The first mbuf must carry a packet header, since the
// size comes from there, and the chain still belongs to the caller.
std::vector<uint8_t> flatten(struct mbuf* m) {
    std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.pktlen));
    m_copydata(m, 0, static_cast<int>(b.size()), b.data());
    return b;
}

// A stream row over streamtable, enough for bind and connect rules.
int s_attach(struct socket* so, int) {
    sosetlock(so);
    // Buffer space comes before the pcb, so a failure here leaves nothing in streamtable.
    const int error = soreserve(so, 4096, 4096);
    if (error != 0) return error;
    return in6_pcballoc(so, &streamtable);
}
void s_detach(struct socket* so) { in6_pcbdetach(pcb(so)); }
int s_accept(struct socket*, struct mbuf*) { return EOPNOTSUPP; }
// There is no handshake: once the pcb accepts the peer, the socket counts as connected at once. On
// an error its state stays as it was.
int s_connect(struct socket* so, struct mbuf* nam, struct lwp* l) {
    const int error = in6_pcbconnect(pcb(so), nam, l);
    if (error == 0) soisconnected(so);
    return error;
}
int s_connect2(struct socket*, struct socket*) { return EOPNOTSUPP; }
int s_bind(struct socket* so, struct mbuf* nam, struct lwp* l) { return in6_pcbbind(pcb(so), nam, l); }
int s_listen(struct socket*, struct lwp*) { return 0; }
// The pcb loses its peer but stays in the table, unlike in s_abort, which detaches it.
int s_disconnect(struct socket* so) {
    soisdisconnected(so);
    in6_pcbdisconnect(pcb(so));
    return 0;
}
int s_shutdown(struct socket* so) {
    socantsendmore(so);
    return 0;
}
int s_abort(struct socket* so) {
    soisdisconnected(so);
    in6_pcbdetach(pcb(so));
    return 0;
}
int s_ioctl(struct socket*, u_long, void*, struct ifnet*) { return EOPNOTSUPP; }
int s_stat(struct socket*, struct stat*) { return 0; }
int s_peeraddr(struct socket* so, struct mbuf* nam) {
    in6_setpeeraddr(pcb(so), nam);
    return 0;
}
int s_sockaddr(struct socket* so, struct mbuf* nam) {
    in6_setsockaddr(pcb(so), nam);
    return 0;
}
int s_rcvd(struct socket*, int, struct lwp*) { return 0; }
int s_recvoob(struct socket*, struct mbuf*, int) { return EOPNOTSUPP; }
// Takes over the data and control chains and drops them, reporting success. The address mbuf is
// not freed, because the sender keeps it.
int s_send(struct socket*, struct mbuf* m, struct mbuf*, struct mbuf* control, struct lwp*) {
    m_freem(m);
    m_freem(control);
    return 0;
}
int s_sendoob(struct socket*, struct mbuf* m, struct mbuf* control) {
    // The chains are consumed on refusal too, since the caller does not free them after an error.
    m_freem(m);
    m_freem(control);
    return EOPNOTSUPP;
}
int s_purgeif(struct socket*, struct ifnet*) { return 0; }
int s_usrreq(struct socket*, int, struct mbuf*, struct mbuf*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }

// Initialised by position, so the entries must stay in the member order of proto_usrreqs.
const struct proto_usrreqs stream_usrreqs = {
    s_attach,     s_detach,   s_accept,  s_connect, s_connect2,  s_bind,     s_listen,
    s_disconnect, s_shutdown, s_abort,   s_ioctl,   s_stat,      s_peeraddr, s_sockaddr,
    s_rcvd,       s_recvoob,  s_send,    s_sendoob, s_purgeif,   s_usrreq,
};

// The datagram row uses the real UDP handlers, the stream row the stubs above. The domain below
// gives the end of this array as testsw6 + 2, so a new row needs that number raised.
const struct protosw testsw6[] = {
    {SOCK_DGRAM, &testdomain6, IPPROTO_UDP, PR_ATOMIC | PR_ADDR, nullptr, nullptr, udp6_ctlinput, udp6_ctloutput,
     &udp6_usrreqs, nullptr, nullptr, nullptr, nullptr},
    {SOCK_STREAM, &testdomain6, IPPROTO_TCP, PR_CONNREQUIRED | PR_LISTEN, nullptr, nullptr, nullptr, nullptr,
     &stream_usrreqs, nullptr, nullptr, nullptr, nullptr},
};

// An output routine owns the packet it is given, so it is freed here and reported as sent.
int test_output(struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    m_freem(m);
    return 0;
}

}  // namespace

// GCC 12 warns on members a designated initializer leaves out; they start zeroed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct domain testdomain6 = {.dom_family = AF_INET6,
                             .dom_name = "in6test",
                             .dom_protosw = testsw6,
                             .dom_protoswNPROTOSW = testsw6 + 2,
                             .dom_rtattach = rt_inithead,
                             .dom_rtoffset = 64,
                             .dom_maxrtkey = sizeof(struct sockaddr_in6),
                             .dom_sa_cmpofs = 8,
                             .dom_sa_cmplen = 16};
#pragma GCC diagnostic pop

// Parses groups of hex digits, with "::" allowed once. For "2001:db8::5" head gets 2001 and db8
// and tail gets 5; head fills groups 0 and 1, tail fills group 8 - 1 + 0 = 7, and the rest stay 0.
// The text is not validated: it must hold only hex digits and colons, with at most eight groups.
struct in6_addr a6(const char* s) {
    // Groups before and after "::".
    uint16_t head[8] = {}, tail[8] = {};
    int nh = 0, nt = 0;
    bool gap = false;
    const char* p = s;
    while (*p != 0) {
        // Must be tested before the single colon, or "::" would be skipped as two separators and
        // the gap missed.
        if (p[0] == ':' && p[1] == ':') {
            gap = true;
            p += 2;
            continue;
        }
        if (*p == ':') {
            p++;
            continue;
        }
        char* end = nullptr;
        // Stops at the next colon or the end of the text, and end tells the loop where to go on.
        const unsigned long v = strtoul(p, &end, 16);
        (gap ? tail[nt++] : head[nh++]) = static_cast<uint16_t>(v);
        p = end;
    }
    struct in6_addr a = {};
    for (int i = 0; i < nh; i++) a.s6_addr16[i] = htons(head[i]);
    // Right-aligns the groups that follow the gap, so that the last one lands in group 7.
    for (int i = 0; i < nt; i++) a.s6_addr16[8 - nt + i] = htons(tail[i]);
    return a;
}

// Writes all eight groups without shortening: 2001:db8::1 gives 2001:db8:0:0:0:0:0:1. Compare it
// with str6(a6(...)), not with a short literal. The longest result takes 40 bytes with its
// terminator.
std::string str6(const struct in6_addr& a) {
    char b[64];
    snprintf(b, sizeof b, "%x:%x:%x:%x:%x:%x:%x:%x", ntohs(a.s6_addr16[0]), ntohs(a.s6_addr16[1]),
             ntohs(a.s6_addr16[2]), ntohs(a.s6_addr16[3]), ntohs(a.s6_addr16[4]), ntohs(a.s6_addr16[5]),
             ntohs(a.s6_addr16[6]), ntohs(a.s6_addr16[7]));
    return b;
}

void Fixture::SetUpTestSuite() {
    net_host_setup();
    // The framework calls this for each test suite derived from the fixture, while the steps below
    // must run once per process.
    static bool once;
    if (once) return;
    once = true;
    sysctl_init();
    net_host_random();
    kauth_test::scopes_up();
    ASSERT_EQ(suser_modcmd(MODULE_CMD_INIT, nullptr), 0);
    // Created only if nothing before has set it.
    if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    soinit();
    domain_attach(&testdomain6);
    rt_init();
    ifinit1();
    udp_init();
    udp6_init();
    in6_pcbinit(&streamtable, 4, 4);
}

void Fixture::SetUp() {
    // The socket calls pass curlwp, so the CPU needs a current lwp before a test makes its first
    // socket.
    if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
    if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
    rec = {};
    // Tests change these switches without restoring them, so each one is set again here.
    // DeprecatedOnlyWhenAllowed, for example, ends with ip6_use_deprecated at 0.
    inet6_portalgo = PORTALGO_QEL;
    ip6_use_defzone = 0;
    ip6_use_deprecated = 1;
    ip6_prefer_tempaddr = 0;
    ip6_auto_flowlabel = 1;
    ip6_v6only = 1;
    udp_do_loopback_cksum = 0;
}

// Works back from sockets to routes to addresses, and checks the pcb tables only after the sockets
// are closed.
void Fixture::TearDown() {
    for (struct socket* so : made) {
        (void)soclose(so);
    }
    made.clear();
    for (route_row& r : routes)
        EXPECT_EQ(rtrequest(RTM_DELETE, reinterpret_cast<const struct sockaddr*>(&r.dst), nullptr,
                            reinterpret_cast<const struct sockaddr*>(&r.mask), 0, nullptr),
                  0);
    routes.clear();
    for (auto& t : addrs) {
        // Walks the links, not the entries, so that removing the head needs no special case. An
        // address already off the list leaves the link null and is passed over.
        struct in6_ifaddr** pp = &in6_ifaddr;
        while (*pp != nullptr && *pp != &t->ia) pp = &(*pp)->next;
        if (*pp != nullptr) *pp = t->ia.next;
        ifa_remove(t->ia.ifa.ifa_ifp, &t->ia.ifa);
    }
    // Frees the memory, so it must come after each address has left both the global list and its
    // interface.
    addrs.clear();
    EXPECT_EQ(udbtable.queue.tqh_first, nullptr) << "pcbs left in udbtable";
    EXPECT_EQ(streamtable.queue.tqh_first, nullptr) << "pcbs left in the stream table";
    rec = {};
}

struct ifnet* Fixture::iface(const char* name, short flags) {
    // Interfaces stay for the program's life: if_detach wants more of the
    // system than these tests set up.
    static std::vector<std::pair<std::string, struct ifnet*>> all;
    for (auto& [n, ifp] : all)
        if (n == name) {
            // A known name returns the same interface with its flags set afresh, undoing what an
            // earlier test changed. The type remains the one chosen at first creation.
            ifp->if_flags = flags;
            return ifp;
        }
    auto* ifp = new ifnet{};
    if_initname(ifp, name, 0);
    ifp->if_output = test_output;
    ifp->if_type = (flags & IFF_LOOPBACK) != 0 ? IFT_LOOP : IFT_OTHER;
    ifp->if_mtu = 1500;
    if_attach(ifp);
    ifp->if_flags = flags;
    all.emplace_back(name, ifp);
    return ifp;
}

// Enters the address directly in the lists without any duplicate detection, so it has exactly the
// state that flags6 says.
struct in6_ifaddr* Fixture::addr(struct ifnet* ifp, const char* a, uint32_t flags6, uint32_t pref_time) {
    auto t = std::make_unique<test_addr>();
    struct in6_ifaddr* ia = &t->ia;
    ia->addr = sin6_of(a);
    // Embeds the zone as the stack stores it: on the interface with index 3, fe80::1 becomes
    // fe80:3::1. Other addresses are stored as given.
    if (IN6_IS_ADDR_LINKLOCAL(&ia->addr.sin6_addr)) ia->addr.sin6_addr.s6_addr16[1] = htons(ifp->if_index);
    ia->ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&ia->addr);
    ia->ifa.ifa_refcnt = 1;  // the test's own hold: never freed by the interface layer
    ia->flags6 = flags6;
    // Never expires, so a test that ages an address through pref_time and updatetime makes it
    // deprecated and no more.
    ia->lifetime.valid_time = ND6_INFINITE_LIFETIME;
    ia->lifetime.pref_time = pref_time;
    ia->updatetime = time_second;
    ifa_insert(ifp, &ia->ifa);
    // Goes to the tail, so the list keeps the order in which a test added its addresses.
    struct in6_ifaddr** pp = &in6_ifaddr;
    while (*pp != nullptr) pp = &(*pp)->next;
    *pp = ia;
    // Moves only the owning pointer. The entry stays where it is, so the list links and the
    // returned pointer hold until TearDown.
    addrs.push_back(std::move(t));
    return ia;
}

void Fixture::route(const char* dst, int plen, const char* via, int flags) {
    route_row r{sin6_of(dst), sin6_of("::")};
    // Sets the leading plen bits, from 0 to 128. For 20 the first two bytes become ff and the
    // third f0.
    for (int i = 0; i < plen; i++) r.mask.sin6_addr.s6_addr[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    const struct sockaddr_in6 gw = sin6_of(via);
    ASSERT_EQ(rtrequest(RTM_ADD, reinterpret_cast<const struct sockaddr*>(&r.dst),
                        reinterpret_cast<const struct sockaddr*>(&gw), reinterpret_cast<const struct sockaddr*>(&r.mask),
                        RTF_UP | flags, nullptr),
              0);
    // Reached only when the add succeeded, so TearDown does not try to delete a route that was
    // refused.
    routes.push_back(r);
}

// Creates a socket that TearDown will close. A test that closes one itself has to take it out of
// made, or it would be closed twice.
struct socket* Fixture::make(int type, int options, bool v6only) {
    struct socket* so = nullptr;
    EXPECT_EQ(socreate(AF_INET6, &so, type, 0, curlwp, nullptr), 0);
    if (so == nullptr) return nullptr;
    so->so_options = static_cast<short>(so->so_options | options);
    if (!v6only) pcb(so)->flags &= ~IN6PCBF_V6ONLY;
    made.push_back(so);
    return so;
}

// The length is handed on separately from the address, so a test can offer a name of another size.
// The name mbuf is freed here whatever the result.
int Fixture::bind(struct socket* so, const struct sockaddr_in6& s, int len) {
    struct mbuf* m = name_mbuf(s, len);
    const int error = sobind(so, m, curlwp);
    m_freem(m);
    return error;
}

int Fixture::connect(struct socket* so, const struct sockaddr_in6& s) {
    struct mbuf* m = name_mbuf(s);
    // soconnect is called with the socket locked, while bind above calls sobind without taking the
    // lock.
    solock(so);
    const int error = soconnect(so, m, curlwp);
    sounlock(so);
    m_freem(m);
    return error;
}

// Calls the protocol's send routine directly, bypassing sosend. A null address sends to the
// connected peer, and n of 0 sends an empty datagram.
int Fixture::sendto(struct socket* so, int n, const struct sockaddr_in6* to) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = 0;
    m->m_pkthdr.pktlen = 0;
    // Leave room in front as sosend does for the headers.
    m->m_data += 64;
    std::vector<uint8_t> body(static_cast<size_t>(n), 0xa5);
    // Starting from zero lengths, the copy extends the chain and the packet length to n bytes, so
    // it has to follow the move of m_data.
    if (n > 0) m_copyback(m, 0, n, body.data());
    struct mbuf* nam = to != nullptr ? name_mbuf(*to) : nullptr;
    solock(so);
    // The protocol takes over m whether or not it succeeds, so only the name is freed afterwards.
    const int error = so->so_proto->pr_usrreqs->pr_send(so, m, nam, nullptr, curlwp);
    sounlock(so);
    m_freem(nam);
    return error;
}

}  // namespace in6test

using in6test::rec;

// The recorders take the place of IPv6 and IPv4 output, ICMPv6 errors,
// path-MTU updates and IPv4 source selection.
extern "C" {

int __wrap_ip6_output(struct mbuf* m, struct ip6_pktopts*, struct route_cache*, int, struct ip6_moptions*,
                      struct socket*, struct ifnet**) {
    // Everything is copied before the packet is freed, so the record stays valid after the call.
    // The checksum fields show what was left for a later stage to compute.
    in6test::sent s{in6test::flatten(m), m->m_pkthdr.csum_flags, m->m_pkthdr.csum_data,
                    mtod(m, struct ip6_hdr*)->ip6_hlim};
    rec.out6.push_back(std::move(s));
    m_freem(m);
    return 0;
}

int __wrap_ip_output(struct mbuf* m, struct mbuf*, struct route_cache*, int, struct ip_moptions*,
                     struct socket*) {
    // The TTL goes into the member that holds the hop limit for IPv6, so both kinds of record read
    // alike.
    in6test::sent s{in6test::flatten(m), m->m_pkthdr.csum_flags, m->m_pkthdr.csum_data,
                    mtod(m, struct ip*)->ip_ttl};
    rec.out4.push_back(std::move(s));
    m_freem(m);
    return 0;
}

// Consumes the offending packet, as the real routine does, and keeps only the three numbers.
void __wrap_icmp6_error(struct mbuf* m, int type, int code, int param) {
    rec.icmp6.push_back({type, code, param});
    m_freem(m);
}

// One entry per call, so a test sees both how many updates came and whether each was validated.
void __wrap_icmp6_mtudisc_update(struct ip6_ctlinput_args*, int validated) { rec.mtudisc.push_back(validated); }

struct sockaddr_in* __wrap_in_selectsrc(struct sockaddr_in*, struct route_cache*, int, struct ip_moptions*,
                                        int* errorp) {
    static struct sockaddr_in answer;
    // The test supplies the answer in rec.v4src. SetUp clears it, so IPv4 selection fails as
    // unreachable until a test sets an address.
    if (rec.v4src.s_addr == 0) {
        *errorp = EHOSTUNREACH;
        return nullptr;
    }
    // The result is static, so the pointer outlives the call but the next success overwrites it.
    // The port is 0, and errorp is left untouched.
    sockaddr_in_init(&answer, &rec.v4src, 0);
    return &answer;
}

}  // extern "C"
