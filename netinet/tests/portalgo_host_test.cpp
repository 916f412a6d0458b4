// Ephemeral port selection through bind and connect over the tests'
// protocol: each algorithm within its range, reserved ports skipped,
// exhaustion, the deferred choice of the hash algorithms, the per-pcb
// and per-family selection, and the sysctl handlers of the selection,
// the reserve bitmap and the port ranges.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet/tests/inpcb_setup.h"

using namespace pcbtest;
using kauth_test::kRoot;

namespace {

using Portalgo = Fixture;

// Connections to kPeer are expected to leave from kA: the lookup in the hash algorithm test uses
// it as the local address.
const struct in_addr kA = addr4(192, 0, 2, 1);
const struct in_addr kPeer = addr4(203, 0, 113, 7);

// One bit per port, 32 to a word, with the port in plain host order: 65533 is bit 29 of word 2047.
// Bits are only ever added here, so a test that reuses a range must clear the map itself.
void reserve(uint16_t port) { inet4_reserve[port / 32] |= 1u << (port % 32); }

TEST_F(Portalgo, QelHandsOutPortsDownwardSkippingReservedOnes) {
    reserve(65533);
    std::vector<uint16_t> got;
    for (int i = 0; i < 4; i++) {
        struct socket* so = make();
        ASSERT_EQ(bind_any(so), 0);
        got.push_back(lport(so));
    }
    // The search starts at the top of the range and goes down one port per bind. 65533 is passed
    // over because its reserve bit is set, so the third socket gets 65532.
    EXPECT_EQ(got, (std::vector<uint16_t>{65535, 65534, 65532, 65531}));
}

TEST_F(Portalgo, QelWrapsBackToTheTopAndSwapsAnInvertedRange) {
    // Neither end is corrected beforehand; the selection has to treat 40002 down to 40000 as the
    // range, three ports in all, which the three binds below use up.
    anonportmin = 40002;  // the range written backwards
    anonportmax = 40000;
    std::vector<uint16_t> got;
    std::vector<struct socket*> socks;
    for (int i = 0; i < 3; i++) {
        struct socket* so = make();
        ASSERT_EQ(bind_any(so), 0);
        got.push_back(lport(so));
        socks.push_back(so);
    }
    EXPECT_EQ(got, (std::vector<uint16_t>{40002, 40001, 40000}));
    // One freed port in the middle: found after wrapping.
    forget(socks[1]);
    (void)soclose(socks[1]);
    // The last port handed out was 40000, the bottom. The search has to go back to 40002, find it
    // in use, and reach the freed 40001.
    struct socket* so = make();
    ASSERT_EQ(bind_any(so), 0);
    EXPECT_EQ(lport(so), 40001);
}

// Every algorithm takes free ports of a small range only, never a
// reserved one; once no port is left the pcb stays unbound.  The walking
// algorithms find every free port; the two that draw at random may give
// up early.
TEST_F(Portalgo, EveryAlgorithmStaysInItsRangeAndReportsExhaustion) {
    for (int algo = 0; algo < PORTALGO_NALGOS; algo++) {
        SCOPED_TRACE(testing::Message() << "algorithm " << algo);
        const bool drawn = algo == PORTALGO_RANDOM_PICK || algo == PORTALGO_RANDINC;
        // The error for a full range depends on the algorithm: qel reports EAGAIN and the others
        // EADDRINUSE.
        const int none_left = algo == PORTALGO_QEL ? EAGAIN : EADDRINUSE;
        inet4_portalgo = algo;
        anonportmin = 40000;
        anonportmax = 40009;
        // Ten ports less these two leave eight, exactly as many as the connects in the loop below,
        // so a walking algorithm must use each free port once.
        reserve(40003);
        reserve(40005);
        std::set<uint16_t> ports;
        std::vector<struct socket*> socks;
        // A failed selection must leave nothing behind: no ports, no local address, and the state
        // still attached. The last part of each round relies on this when it binds a socket whose
        // connect has just failed.
        auto unbound = [](struct socket* so) {
            EXPECT_EQ(pcb(so)->local_port, 0);
            EXPECT_EQ(pcb(so)->foreign_port, 0);
            EXPECT_EQ(inpcb_laddr(pcb(so)).s_addr, INADDR_ANY);
            EXPECT_EQ(pcb(so)->head.state, INP_ATTACHED);
        };
        for (int i = 0; i < 8; i++) {
            struct socket* so = make();
            socks.push_back(so);
            // Each connection has its own foreign port, so two of them could share a local port
            // and still be distinct. The check for repeated ports therefore tests the selection
            // itself, not just the uniqueness of the connection.
            struct sockaddr_in dst = sin_of(kPeer, static_cast<uint16_t>(1000 + i));
            const int error = connect(so, &dst);
            // Only the exhaustion error is accepted from a random draw; any other error fails the
            // assertion below. The socket is already in socks, so leaving the loop early still
            // gets it closed.
            if (drawn && error == none_left) {
                unbound(so);
                break;
            }
            ASSERT_EQ(error, 0);
            const uint16_t p = lport(so);
            EXPECT_GE(p, 40000);
            EXPECT_LE(p, 40009);
            EXPECT_NE(p, 40003);
            EXPECT_NE(p, 40005);
            EXPECT_EQ(pcb(so)->defer_port, 0);
            EXPECT_TRUE(ports.insert(p).second) << p << " twice";
        }
        if (!drawn) { EXPECT_EQ(ports.size(), 8u); }
        // Whatever is still free is reserved now.
        for (uint16_t p = 40000; p <= 40009; p++) reserve(p);

        // With all ten ports reserved, failure no longer depends on the luck of the draw, so the
        // random algorithms are held to the same result as the walking ones.
        struct socket* so = make();
        socks.push_back(so);
        struct sockaddr_in dst = sin_of(kPeer, 2000);
        EXPECT_EQ(connect(so, &dst), none_left);
        unbound(so);
        // Bind of port 0 likewise, but for the hash algorithms, which
        // choose nothing yet.
        const bool deferred = algo == PORTALGO_HASH || algo == PORTALGO_DOUBLEHASH;
        // The hash algorithms report success because they only put the choice off; the local port
        // is still 0 afterwards, as it is for those that fail.
        EXPECT_EQ(bind_any(so), deferred ? 0 : none_left);
        EXPECT_EQ(pcb(so)->local_port, 0);
        for (struct socket* s : socks) {
            forget(s);
            (void)soclose(s);
        }
        // The next algorithm runs over the same ten ports and expects eight of them free, so the
        // map is emptied along with the sockets.
        memset(inet4_reserve, 0, sizeof inet4_reserve);
    }
}

TEST_F(Portalgo, TheHashAlgorithmsChooseOnceTheForeignAddressIsKnown) {
    for (int algo : {PORTALGO_HASH, PORTALGO_DOUBLEHASH}) {
        SCOPED_TRACE(testing::Message() << "algorithm " << algo);
        inet4_portalgo = algo;
        struct socket* so = make();
        ASSERT_EQ(bind_any(so), 0);
        EXPECT_EQ(pcb(so)->local_port, 0);
        // Bound with port 0 is a valid state here: defer_port records that a port is still owed,
        // and connect pays it and clears the mark.
        EXPECT_EQ(pcb(so)->defer_port, 1);
        EXPECT_EQ(pcb(so)->head.state, INP_BOUND);
        struct sockaddr_in dst = sin_of(kPeer, 53);
        ASSERT_EQ(connect(so, &dst), 0);
        EXPECT_EQ(pcb(so)->defer_port, 0);
        EXPECT_GE(lport(so), 49152);
        EXPECT_EQ(pcb(so)->head.state, INP_CONNECTED);
        // Finding the pcb by both addresses and both ports shows that it is filed under the port
        // chosen during connect, not under the 0 it had after bind.
        EXPECT_EQ(in_pcblookup_connect(&table, kPeer, htons(53), kA, pcb(so)->local_port, nullptr), pcb(so));
        forget(so);
        (void)soclose(so);
    }
}

TEST_F(Portalgo, APcbsOwnAlgorithmOverridesTheFamilys) {
    struct socket* so = make();
    struct pcb_header* ph = &pcb(so)->head;
    // The available list has six names, so 6 is the first index past the end. A refused index must
    // leave the pcb on the default.
    EXPECT_EQ(portalgo_algo_index_select(ph, 6), EINVAL);
    EXPECT_EQ(portalgo_algo_index_select(ph, -1), EINVAL);
    EXPECT_EQ(ph->port_algo, PORTALGO_DEFAULT);
    ASSERT_EQ(portalgo_algo_index_select(ph, PORTALGO_HASH), 0);
    ASSERT_EQ(bind_any(so), 0);
    EXPECT_EQ(pcb(so)->defer_port, 1);  // hash, though the family uses qel
    ASSERT_EQ(portalgo_algo_index_select(ph, PORTALGO_DEFAULT), 0);
    uint16_t port = 0;
    solock(so);
    // The socket already has its deferred bind, so the selection is called directly, with the
    // socket locked, rather than through a second bind.
    EXPECT_EQ(portalgo_randport(&port, ph, curlwp->l_cred), 0);
    sounlock(so);
    EXPECT_EQ(port, 65535);  // qel again
}

TEST_F(Portalgo, SocketsNeitherStreamNorDatagramGetNoPort) {
    struct socket* so = make(SOCK_SEQPACKET);
    EXPECT_EQ(bind_any(so), EPFNOSUPPORT);
    EXPECT_EQ(pcb(so)->local_port, 0);
    EXPECT_EQ(pcb(so)->head.state, INP_ATTACHED);
}

TEST_F(Portalgo, LowRangePortsComeFromTheLowRange) {
    for (int algo = 0; algo < PORTALGO_NALGOS; algo++) {
        SCOPED_TRACE(testing::Message() << "algorithm " << algo);
        struct socket* so = make();
        pcb(so)->flags |= PCBF_LOW_PORT;
        // The algorithm is set on the pcb itself, so the family's setting stays as it was.
        // Connecting without a bind gives the hash algorithms their foreign address at once, so
        // they too must return a port between 600 and 1023.
        pcb(so)->head.port_algo = algo;
        struct sockaddr_in dst = sin_of(kPeer, 7);
        ASSERT_EQ(connect(so, &dst), 0);
        EXPECT_GE(lport(so), 600);
        EXPECT_LE(lport(so), 1023);
        forget(so);
        (void)soclose(so);
    }
}

// ---- sysctl.

struct sysctlnode leaf(uint32_t type, size_t size, int num = 1) {
    // The node is not entered in any tree; it carries just the type, number and size that a
    // handler called directly is given.
    struct sysctlnode n = {};
    n.sysctl_flags = SYSCTL_VERSION | type | SYSCTL_F_READWRITE;
    n.sysctl_num = num;
    n.sysctl_size = size;
    return n;
}

// As root, under the tree's lock as the dispatcher holds it.
int call(sysctlfn fn, const struct sysctlnode& node, void* oldp, size_t* oldlen, const void* newp, size_t newlen) {
    kauth_test::acting_as root(kRoot);
    // A request with new data takes the lock for writing, a plain read takes it for reading. The
    // root identity lasts until the function returns, so it covers the handler's whole run.
    sysctl_lock(newp != nullptr);
    const int error = fn(nullptr, 0, oldp, oldlen, newp, newlen, nullptr, curlwp, &node);
    sysctl_unlock();
    return error;
}

std::string selected() {
    // The longest name, random_start, takes 13 bytes with its terminator and fits in the 16 given.
    char buf[16] = {};
    size_t len = sizeof buf;
    const struct sysctlnode node = leaf(CTLTYPE_STRING, 16);
    EXPECT_EQ(call(sysctl_portalgo_selected4, node, buf, &len, nullptr, 0), 0);
    return buf;
}
int select(const char* name) {
    const struct sysctlnode node = leaf(CTLTYPE_STRING, 16);
    // The length includes the terminating null. The handler's error is returned unchecked so that
    // callers can test refused names as well.
    return call(sysctl_portalgo_selected4, node, nullptr, nullptr, name, strlen(name) + 1);
}

TEST_F(Portalgo, TheSelectionIsReadAndWrittenByName) {
    EXPECT_EQ(selected(), "qel");
    EXPECT_EQ(select("randinc"), 0);
    EXPECT_EQ(inet4_portalgo, PORTALGO_RANDINC);
    EXPECT_EQ(selected(), "randinc");
    EXPECT_EQ(select("randinc"), 0);  // the current one: no change
    EXPECT_EQ(select("nosuch"), EINVAL);
    EXPECT_EQ(inet4_portalgo, PORTALGO_RANDINC);
    EXPECT_EQ(select("random_start"), 0);
    EXPECT_EQ(inet4_portalgo, PORTALGO_RANDOM_START);
    EXPECT_EQ(inet6_portalgo, PORTALGO_QEL);  // the other family keeps its own

    char buf[80] = {};
    size_t len = sizeof buf;
    const struct sysctlnode node = leaf(CTLTYPE_STRING, 0);
    ASSERT_EQ(call(sysctl_portalgo_available, node, buf, &len, nullptr, 0), 0);
    EXPECT_STREQ(buf, "qel random_start random_pick hash doublehash randinc");
}

TEST_F(Portalgo, TheReserveBitmapIsReplacedWhole) {
    // 8192 bytes are 2048 words of 32 bits, one bit for each of the 65536 ports.
    const struct sysctlnode node = leaf(CTLTYPE_STRUCT, 8192);
    std::vector<uint32_t> bits(2048, 0);
    // Port 65535 is bit 31 of word 2047. With it reserved, qel's first port becomes 65534.
    bits[65535 / 32] = 1u << (65535 % 32);
    ASSERT_EQ(call(sysctl_portalgo_reserve4, node, nullptr, nullptr, bits.data(), 8192), 0);
    struct socket* so = make();
    ASSERT_EQ(bind_any(so), 0);
    EXPECT_EQ(lport(so), 65534);
    // Half a map is refused, since a write must cover every port.
    EXPECT_EQ(call(sysctl_portalgo_reserve4, node, nullptr, nullptr, bits.data(), 4096), EINVAL);
    // Filled with 7 so that a read which copied nothing could not pass for the expected, mostly
    // zero map.
    std::vector<uint32_t> back(2048, 7);
    size_t len = 8192;
    ASSERT_EQ(call(sysctl_portalgo_reserve4, node, back.data(), &len, nullptr, 0), 0);
    EXPECT_EQ(back, bits);
}

TEST_F(Portalgo, TheSelectionNodesAreMadeUnderTheIpNode) {
    const struct sysctlnode* ipnode = nullptr;
    ASSERT_EQ(sysctl_createv(nullptr, 0, nullptr, &ipnode, 0, CTLTYPE_NODE, "pcbtest_ip", "test", nullptr, 0,
                             nullptr, 0, CTL_CREATE, CTL_EOL),
              0);
    ASSERT_EQ(portalgo_sysctl_setup(nullptr, ipnode, AF_INET), 0);
    ASSERT_EQ(ipnode->sysctl_clen, 1u);
    const struct sysctlnode* algo = &ipnode->sysctl_child[0];
    EXPECT_STREQ(algo->sysctl_name, "anonportalgo");
    EXPECT_STREQ(algo->sysctl_desc, "Anonymous Port Algorithm Selection (RFC 6056)");
    std::vector<std::string> names;
    for (u_int i = 0; i < algo->sysctl_clen; i++) names.push_back(algo->sysctl_child[i].sysctl_name);
    // The order matters as well as the names, because the checks below pick the children by
    // position.
    EXPECT_EQ(names, (std::vector<std::string>{"available", "selected", "reserve"}));
    EXPECT_EQ(algo->sysctl_child[1].sysctl_func, sysctl_portalgo_selected4);
    EXPECT_EQ(algo->sysctl_child[2].sysctl_size, 8192u);
}

// net.<family>.ip.<node>: the family is two levels above the node.
struct port_row {
    int family;
    int num;
    int value;
    // The expected error. On 0 the variable must take the value; otherwise it must keep what it
    // had.
    int expect;
};

// The rows are judged against the ranges 49152 to 65535 and 600 to 1023. A bound may not meet its
// partner: 49152 is refused as the upper end (node 11) and 65535 as the lower (node 10). 1024 is
// the lowest value accepted for node 10, and family 7 is refused whatever the value.
const port_row port_rows[] = {
    {AF_INET, 10, 1023, EINVAL}, {AF_INET, 10, 1024, 0},       {AF_INET, 10, 65535, EINVAL},
    {AF_INET, 11, 1023, EINVAL}, {AF_INET, 11, 49152, EINVAL}, {AF_INET, 11, 65536, EINVAL},
    {AF_INET, 11, 60000, 0},     {AF_INET, 16, 599, EINVAL},   {AF_INET, 16, 1023, EINVAL},
    {AF_INET, 16, 700, 0},       {AF_INET, 17, 1024, EINVAL},  {AF_INET, 17, 600, EINVAL},
    {AF_INET, 17, 900, 0},       {AF_INET, 10, -1, EINVAL},    {AF_INET6, 28, 50000, 0},
    {AF_INET6, 29, 49152, EINVAL}, {AF_INET6, 31, 1000, 0},    {7, 10, 2000, EINVAL},
};

TEST_F(Portalgo, PortRangeNodesCheckTheirBounds) {
    for (const port_row& r : port_rows) {
        SCOPED_TRACE(testing::Message() << "family " << r.family << " node " << r.num << " value " << r.value);
        // Accepted rows change these variables, so every row starts from the defaults. Otherwise
        // the 1024 accepted for node 10 would remain, and 49152 for node 11 would no longer equal
        // the lower end.
        anonportmin = ip6_anonportmin = 49152;
        anonportmax = ip6_anonportmax = 65535;
        lowportmin = ip6_lowportmin = 600;
        lowportmax = ip6_lowportmax = 1023;
        struct sysctlnode family = {}, ipnode = {};
        family.sysctl_num = r.family;
        // The handler is given only the leaf, so the parent links must be in place for it to climb
        // to the family number.
        ipnode.sysctl_parent = &family;
        struct sysctlnode node = leaf(CTLTYPE_INT, sizeof(int), r.num);
        node.sysctl_parent = &ipnode;
        int* var = nullptr;
        const bool v6 = r.family == AF_INET6;
        switch (r.num) {
            case 10:
            case 28:
                var = v6 ? &ip6_anonportmin : &anonportmin;
                break;
            case 11:
            case 29:
                var = v6 ? &ip6_anonportmax : &anonportmax;
                break;
            case 16:
            case 30:
                var = v6 ? &ip6_lowportmin : &lowportmin;
                break;
            // Nodes 17 and 31, the upper ends of the low range. The family picks between the two
            // sets of variables; the unknown family 7 falls to the IPv4 ones, which must stay
            // unchanged.
            default:
                var = v6 ? &ip6_lowportmax : &lowportmax;
                break;
        }
        const int before = *var;
        EXPECT_EQ(call(sysctl_net_inet_ip_ports, node, nullptr, nullptr, &r.value, sizeof r.value), r.expect);
        EXPECT_EQ(*var, r.expect == 0 ? r.value : before);
    }
    anonportmin = ip6_anonportmin = 49152;
    anonportmax = ip6_anonportmax = 65535;
    lowportmin = ip6_lowportmin = 600;
    lowportmax = ip6_lowportmax = 1023;

    // Reading, and a name below the node.
    struct sysctlnode family = {}, ipnode = {};
    family.sysctl_num = AF_INET;
    ipnode.sysctl_parent = &family;
    struct sysctlnode node = leaf(CTLTYPE_INT, sizeof(int), 11);
    node.sysctl_parent = &ipnode;
    int v = 0;
    size_t len = sizeof v;
    EXPECT_EQ(call(sysctl_net_inet_ip_ports, node, &v, &len, nullptr, 0), 0);
    EXPECT_EQ(v, 65535);
    const int below[1] = {3};
    sysctl_lock(false);
    // Called without the helper, which passes no name, so the lock is taken by hand. One component
    // left over means a request for something below a leaf, which is refused.
    EXPECT_EQ(sysctl_net_inet_ip_ports(below, 1, &v, &len, nullptr, 0, nullptr, curlwp, &node), EINVAL);
    sysctl_unlock();
}

// The same through the tree, as __sysctl reaches a node of the IP layer.
TEST_F(Portalgo, PortRangeNodesWorkThroughTheTree) {
    int path[4];
    const struct sysctlnode* ipn = test_tree("pcbtest_ports", AF_INET, 0, path);
    ASSERT_EQ(sysctl_createv(nullptr, 0, &ipn, nullptr, SYSCTL_F_READWRITE, CTLTYPE_INT, "anonportmin", nullptr,
                             sysctl_net_inet_ip_ports, 0, &anonportmin, 0, 10, CTL_EOL),
              0);
    // The last component must be the number given to sysctl_createv above; the handler also tells
    // by it which bound it is setting.
    path[3] = 10;
    kauth_test::acting_as root(kRoot);
    int v = 0;
    size_t len = sizeof v;
    ASSERT_EQ(old_sysctl(path, 4, &v, &len, nullptr, 0, curlwp), 0);
    EXPECT_EQ(v, 49152);
    int nv = 50000;
    ASSERT_EQ(old_sysctl(path, 4, nullptr, nullptr, &nv, sizeof nv, curlwp), 0);
    EXPECT_EQ(anonportmin, 50000);
    nv = 80;
    EXPECT_EQ(old_sysctl(path, 4, nullptr, nullptr, &nv, sizeof nv, curlwp), EINVAL);
    EXPECT_EQ(anonportmin, 50000);
    // Users may read but not write.
    kauth_test::acting_as user(kauth_test::kUser);
    // 51000 would be accepted from root, so the refusal must come from the caller's identity and
    // not from the bounds.
    nv = 51000;
    EXPECT_NE(old_sysctl(path, 4, nullptr, nullptr, &nv, sizeof nv, curlwp), 0);
    EXPECT_EQ(anonportmin, 50000);
}

}  // namespace
