// Destination lists over a whole filter instance: the selection policies
// (round robin, fewest connections with flows given back, random, and the
// three keyed MD5 hashes, checked against python3's hashlib), family
// mismatches, node names kept with a NUL and resolved, deletion of lists
// that had nodes, every request's refusals, allocation failures, and
// iteration as root and as an ordinary user.
#include <sys/mman.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "netinet/tests/ip_lookup_ht_world.h"
#include "netinet/ip_dstlist.h"
#include "netinet/ip_nat.h"

using namespace lookup_test;

// The filter's random numbers, from a sequence of the tests' own (--wrap).
static uint32_t g_random = 0x2545f491u;
extern "C" uint32_t __wrap__Z10ipf_randomv(void) {
    g_random = g_random * 1664525u + 1013904223u;
    return g_random;
}

namespace {

uint32_t dest_word(uint8_t family) { return static_cast<uint32_t>(family) << 8 | (family == AF_INET ? 8 : 20); }

class Dstlist : public World {
protected:
    void SetUp() override {
        World::SetUp();
        ctx = static_cast<ipf_dstl_softc*>(ipf_dstlist_soft_create(softc));
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(ipf_dstlist_soft_init(softc, ctx), 0);
        rec = user_alloc(256);
    }
    void TearDown() override {
        ipf_dstlist_soft_fini(softc, ctx);
        EXPECT_EQ(ctx->stats.ipls_numlists, 0u);
        EXPECT_EQ(ctx->stats.ipls_numnodes, 0u);
        ipf_dstlist_soft_destroy(softc, ctx);
        munmap(rec, 256 + 4096);
        World::TearDown();
    }

    int add_list(const char* name, int policy, int unit = 0) {
        memset(rec, 0, 256);
        reinterpret_cast<ipf_dstlist_wire*>(rec)->ipld_policy = policy;
        ipf_lookup_op op = op_of(IPLT_DSTLIST, unit, name, sizeof(ipf_dstlist_wire), rec);
        return ipf_dstlist_table_add(softc, ctx, &op);
    }
    // The request of a node: a destination, then `ifname` (n bytes, no NUL).
    ipf_lookup_op node_op(const char* list, uint8_t family, const ipf_addr& a, const char* ifname, int n = -2) {
        memset(rec, 0, 256);
        auto* d = reinterpret_cast<ipf_dest_wire*>(rec);
        d->fd_word = dest_word(family);
        memcpy(d->fd_ip6, a.i6, 16);
        d->fd_name = n != -2 ? n : ifname != nullptr ? static_cast<int32_t>(strlen(ifname)) : -1;
        if (ifname != nullptr) memcpy(rec + sizeof(*d), ifname, strlen(ifname));
        return op_of(IPLT_DSTLIST, 0, list, static_cast<uint32_t>(sizeof(*d) + (ifname ? strlen(ifname) : 0)), rec);
    }
    int add4(const char* list, const char* addr, const char* ifname = nullptr, int uid = 0) {
        ipf_addr a{};
        a.i6[0] = ip4(addr);
        ipf_lookup_op op = node_op(list, AF_INET, a, ifname);
        return ipf_dstlist_node_add(softc, ctx, &op, uid);
    }
    int del4(const char* list, const char* addr, const char* ifname = nullptr, int uid = 0) {
        ipf_addr a{};
        a.i6[0] = ip4(addr);
        ipf_lookup_op op = node_op(list, AF_INET, a, ifname);
        return ipf_dstlist_node_del(softc, ctx, &op, uid);
    }
    ipf_dstlist* list(const char* name, int unit = 0) {
        return static_cast<ipf_dstlist*>(ipf_dstlist_table_find(ctx, unit, name));
    }
    ipf_pktinfo pkt4(const char* src, const char* dst) {
        ipf_pktinfo fin{};
        fin.pi_main_soft = softc;
        fin.pi_family = AF_INET;
        fin.pi_v = 4;
        fin.pi_src.i6[0] = ip4(src);
        fin.pi_dst.i6[0] = ip4(dst);
        return fin;
    }
    // The chosen node's address as a dotted quad, or "none".
    std::string pick(ipf_dstlist* l, ipf_pktinfo fin) {
        ipf_dest d{};
        if (ipf_dstlist_select_node(&fin, l, nullptr, &d) != 0) return "none";
        const uint32_t a = ntohl(d.fd_ip6.i6[0]);
        char buf[20];
        snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
        return buf;
    }
    ipf_dstlist_node* node(ipf_dstlist* l, int i) { return l->ipld_dests[i]; }

    ipf_dstl_softc* ctx = nullptr;
    uint8_t* rec = nullptr;
};

TEST_F(Dstlist, RoundRobinCyclesInInsertionOrder) {
    ASSERT_EQ(add_list("rr", IPLDP_ROUNDROBIN), 0);
    ASSERT_EQ(add4("rr", "198.51.100.1"), 0);
    ASSERT_EQ(add4("rr", "198.51.100.2"), 0);
    ASSERT_EQ(add4("rr", "198.51.100.3"), 0);
    ipf_dstlist* l = list("rr");
    std::vector<std::string> got;
    for (int i = 0; i < 5; i++) got.push_back(pick(l, pkt4("10.0.0.1", "192.0.2.1")));
    EXPECT_EQ(got, (std::vector<std::string>{"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.1",
                                             "198.51.100.2"}));
    // The node chosen last goes: the cycle starts again at the first.
    ASSERT_EQ(del4("rr", "198.51.100.2"), 0);
    EXPECT_EQ(pick(l, pkt4("10.0.0.1", "192.0.2.1")), "198.51.100.1");
    EXPECT_EQ(pick(l, pkt4("10.0.0.1", "192.0.2.1")), "198.51.100.3");
    // Without a destination record the address alone is written.
    ipf_pktinfo fin = pkt4("10.0.0.1", "192.0.2.1");
    uint32_t addr = 0;
    ASSERT_EQ(ipf_dstlist_select_node(&fin, l, &addr, nullptr), 0);
    EXPECT_EQ(addr, ip4("198.51.100.1"));
}

// Fewest connections: the first idle node after the last choice, else the
// fewest states (the earlier on ties), and flows that end give theirs back.
TEST_F(Dstlist, ConnectionPolicyCountsLiveFlows) {
    ASSERT_EQ(add_list("cx", IPLDP_CONNECTION), 0);
    ASSERT_EQ(add4("cx", "198.51.100.1"), 0);  // A
    ASSERT_EQ(add4("cx", "198.51.100.2"), 0);  // B
    ASSERT_EQ(add4("cx", "198.51.100.3"), 0);  // C
    ipf_dstlist* l = list("cx");
    struct {
        int a, b, c;
        int last;  // index chosen last, -1 none
        const char* want;
    } rows[] = {
        {2, 0, 1, 0, "198.51.100.2"},  // B idle
        {2, 3, 1, 0, "198.51.100.3"},  // C fewest
        {1, 1, 1, 1, "198.51.100.3"},  // ties: the earliest after B
        {0, 1, 1, 0, "198.51.100.2"},  // A is the last choice: not weighed
        {5, 5, 5, -1, "198.51.100.1"}, // none chosen yet: the first
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.want);
        node(l, 0)->ipfd_states = r.a;
        node(l, 1)->ipfd_states = r.b;
        node(l, 2)->ipfd_states = r.c;
        l->ipld_selected = r.last >= 0 ? node(l, r.last) : nullptr;
        EXPECT_EQ(pick(l, pkt4("10.0.0.1", "192.0.2.1")), r.want);
    }
    for (int i = 0; i < 3; i++) node(l, i)->ipfd_states = 0;
    l->ipld_selected = nullptr;

    // Four flows: A, B, C, A.  Both A flows end; the next two choices see
    // A idle again.  (Without the release A would still count 2 and C win.)
    std::vector<ipf_dest> flows;
    for (int i = 0; i < 4; i++) {
        ipf_pktinfo fin = pkt4("10.0.0.1", "192.0.2.1");
        ipf_dest d{};
        ASSERT_EQ(ipf_dstlist_select_node(&fin, l, nullptr, &d), 0);
        flows.push_back(d);
    }
    EXPECT_EQ(node(l, 0)->ipfd_states, 2);
    EXPECT_EQ(node(l, 1)->ipfd_states, 1);
    EXPECT_EQ(node(l, 2)->ipfd_states, 1);
    ipf_dstlist_node_release(softc, l, &flows[0]);
    ipf_dstlist_node_release(softc, l, &flows[3]);
    EXPECT_EQ(node(l, 0)->ipfd_states, 0);
    EXPECT_EQ(pick(l, pkt4("10.0.0.1", "192.0.2.1")), "198.51.100.2");
    EXPECT_EQ(pick(l, pkt4("10.0.0.1", "192.0.2.1")), "198.51.100.1");
    // A release never takes a count below zero, and a node that left the
    // list is not looked for.
    ipf_dstlist_node_release(softc, l, &flows[1]);
    ipf_dstlist_node_release(softc, l, &flows[1]);
    ipf_dstlist_node_release(softc, l, &flows[1]);
    EXPECT_EQ(node(l, 1)->ipfd_states, 0);
    ASSERT_EQ(del4("cx", "198.51.100.3"), 0);
    ipf_dstlist_node_release(softc, l, &flows[2]);
    ipf_dstlist_node_release(softc, nullptr, &flows[2]);
}

// The hashes: MD5 over the seed as stored and the 16-byte address fields,
// the digest's first four bytes big-endian, modulo the node count.  The
// expected indices come from python3's hashlib.
TEST_F(Dstlist, HashPoliciesMatchHashlib) {
    const int policies[] = {IPLDP_HASHED, IPLDP_SRCHASH, IPLDP_DSTHASH};
    const char* names[] = {"h4", "h5", "h6"};
    for (int p = 0; p < 3; p++) {
        ASSERT_EQ(add_list(names[p], policies[p]), 0);
        for (int i = 1; i <= 5; i++) {
            const std::string a = "198.51.100." + std::to_string(i);
            ASSERT_EQ(add4(names[p], a.c_str()), 0);
        }
        // A seed with every byte distinct, so byte order matters.
        list(names[p])->ipld_seed = 0x04030201u * static_cast<uint32_t>(p + 1) + 0x10203040u;
    }
    // IPv4 and IPv6 flows; an IPv6 list for the latter.
    ASSERT_EQ(add_list("h6v6", IPLDP_HASHED), 0);
    for (int i = 1; i <= 3; i++) {
        ipf_lookup_op op = node_op("h6v6", AF_INET6, ip6({0x2001, 0xdb8, 0, 0, 0, 0, 0, static_cast<uint16_t>(i)}),
                                   nullptr);
        ASSERT_EQ(ipf_dstlist_node_add(softc, ctx, &op, 0), 0);
    }
    list("h6v6")->ipld_seed = 0xa1b2c3d4u;

    struct Case {
        ipf_dstlist* l;
        ipf_pktinfo fin;
    };
    std::vector<Case> cases;
    uint32_t x = 12345;
    auto rnd = [&] { return x = x * 1103515245u + 12345u; };
    for (int i = 0; i < 24; i++) {
        ipf_pktinfo fin{};
        fin.pi_main_soft = softc;
        fin.pi_family = AF_INET;
        fin.pi_src.i6[0] = rnd();
        fin.pi_dst.i6[0] = rnd();
        cases.push_back({list(names[i % 3]), fin});
    }
    for (int i = 0; i < 8; i++) {
        ipf_pktinfo fin{};
        fin.pi_main_soft = softc;
        fin.pi_family = AF_INET6;
        for (int w = 0; w < 4; w++) {
            fin.pi_src.i6[w] = rnd();
            fin.pi_dst.i6[w] = rnd();
        }
        cases.push_back({list("h6v6"), fin});
    }
    // One line a case: policy seed src dst n, all hex as the bytes lie.
    std::string input;
    auto hex = [](const void* p, size_t n) {
        std::string s;
        char b[3];
        for (size_t i = 0; i < n; i++) {
            snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(p)[i]);
            s += b;
        }
        return s;
    };
    for (const Case& c : cases)
        input += std::to_string(c.l->ipld_policy) + " " + hex(&c.l->ipld_seed, 4) + " " + hex(c.fin.pi_src.bytes, 16) +
                 " " + hex(c.fin.pi_dst.bytes, 16) + " " + std::to_string(c.l->ipld_nodes) + "\n";
    const char* script =
        "import hashlib,sys\n"
        "for line in sys.stdin:\n"
        "    p,seed,src,dst,n=line.split()\n"
        "    m=hashlib.md5(bytes.fromhex(seed))\n"
        "    if p!='6': m.update(bytes.fromhex(src))\n"
        "    if p!='5': m.update(bytes.fromhex(dst))\n"
        "    print(int.from_bytes(m.digest()[:4],'big')%int(n))\n";
    const std::string in_path = ::testing::TempDir() + "dstlist_hash_in.txt";
    const std::string py_path = ::testing::TempDir() + "dstlist_hash.py";
    FILE* f = fopen(in_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(input.c_str(), f);
    fclose(f);
    f = fopen(py_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(script, f);
    fclose(f);
    const std::string cmd = std::string(LOOKUP_PYTHON) + " " + py_path + " < " + in_path;
    FILE* py = popen(cmd.c_str(), "r");
    ASSERT_NE(py, nullptr);
    std::vector<int> want;
    int v;
    while (fscanf(py, "%d", &v) == 1) want.push_back(v);
    ASSERT_EQ(pclose(py), 0) << "python3 with hashlib must run";
    ASSERT_EQ(want.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(i);
        Case& c = cases[i];
        ipf_dest d{};
        ASSERT_EQ(ipf_dstlist_select_node(&c.fin, c.l, nullptr, &d), 0);
        EXPECT_EQ(memcmp(&d.fd_ip6, &c.l->ipld_dests[want[i]]->ipfd_dest.fd_ip6, 16), 0)
            << "policy " << c.l->ipld_policy << " wants node " << want[i];
        // The same flow keeps its node while the list is unchanged.
        ipf_dest again{};
        ASSERT_EQ(ipf_dstlist_select_node(&c.fin, c.l, nullptr, &again), 0);
        EXPECT_EQ(memcmp(&d.fd_ip6, &again.fd_ip6, 16), 0);
    }
}

TEST_F(Dstlist, SelectionFailures) {
    // An IPv6 packet against a list whose choice is an IPv4 node fails and
    // clears the last choice.
    ASSERT_EQ(add_list("v4", IPLDP_ROUNDROBIN), 0);
    ASSERT_EQ(add4("v4", "198.51.100.1"), 0);
    ASSERT_EQ(add4("v4", "198.51.100.2"), 0);
    ipf_dstlist* l = list("v4");
    EXPECT_EQ(pick(l, pkt4("10.0.0.1", "192.0.2.1")), "198.51.100.1");
    ipf_pktinfo six{};
    six.pi_main_soft = softc;
    six.pi_family = AF_INET6;
    ipf_dest d{};
    EXPECT_EQ(ipf_dstlist_select_node(&six, l, nullptr, &d), -1);
    EXPECT_EQ(l->ipld_selected, nullptr);
    EXPECT_EQ(node(l, 1)->ipfd_states, 0);
    EXPECT_EQ(pick(l, pkt4("10.0.0.1", "192.0.2.1")), "198.51.100.1");
    // An unknown policy never chooses; nor does a list without nodes.
    ASSERT_EQ(add_list("odd", 9), 0);
    ASSERT_EQ(add4("odd", "198.51.100.1"), 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(pick(list("odd"), pkt4("10.0.0.1", "192.0.2.1")), "none");
    ASSERT_EQ(add_list("empty", IPLDP_ROUNDROBIN), 0);
    EXPECT_EQ(pick(list("empty"), pkt4("10.0.0.1", "192.0.2.1")), "none");
    ipf_pktinfo fin = pkt4("10.0.0.1", "192.0.2.1");
    EXPECT_EQ(ipf_dstlist_select_node(&fin, nullptr, nullptr, &d), -1);
    // Random stays within the list.
    ASSERT_EQ(add_list("rnd", IPLDP_RANDOM), 0);
    ASSERT_EQ(add4("rnd", "198.51.100.7"), 0);
    ASSERT_EQ(add4("rnd", "198.51.100.8"), 0);
    for (int i = 0; i < 20; i++) {
        std::string s = pick(list("rnd"), pkt4("10.0.0.1", "192.0.2.1"));
        EXPECT_TRUE(s == "198.51.100.7" || s == "198.51.100.8") << s;
    }
}

// Names are kept with a NUL (the size user space sees stays 92 + n) and
// resolved to interfaces; a node without interface takes the packet's.
TEST_F(Dstlist, NodeNamesAreResolved) {
    inet_test::FakeIf fif;
    if_initname(&fif.ifn, "dstq", 0);
    if_attach(&fif.ifn);
    ASSERT_EQ(add_list("n", IPLDP_ROUNDROBIN), 0);
    ASSERT_EQ(add4("n", "198.51.100.1", "dstq0"), 0);
    ASSERT_EQ(add4("n", "198.51.100.2", "nosuch9"), 0);
    ASSERT_EQ(add4("n", "198.51.100.3"), 0);
    ipf_dstlist* l = list("n");
    EXPECT_EQ(node(l, 0)->ipfd_size, 97u);
    EXPECT_STREQ(node(l, 0)->ipfd_names, "dstq0");
    EXPECT_EQ(node(l, 0)->ipfd_dest.fd_name, 0);
    EXPECT_EQ(node(l, 0)->ipfd_dest.fd_ptr, &fif.ifn);
    EXPECT_EQ(node(l, 1)->ipfd_dest.fd_ptr, reinterpret_cast<void*>(-1));
    EXPECT_EQ(node(l, 2)->ipfd_size, 92u);
    EXPECT_EQ(node(l, 2)->ipfd_dest.fd_name, -1);
    EXPECT_EQ(node(l, 2)->ipfd_dest.fd_ptr, nullptr);
    ipf_pktinfo fin = pkt4("10.0.0.1", "192.0.2.1");
    fin.pi_ifp = &fif.ifn;
    ipf_dest d{};
    for (int i = 0; i < 3; i++) ASSERT_EQ(ipf_dstlist_select_node(&fin, l, nullptr, &d), 0);
    EXPECT_EQ(d.fd_ptr, nullptr);  // the copy is made first
    EXPECT_EQ(node(l, 2)->ipfd_dest.fd_ptr, &fif.ifn);
    // A pointer in the request is never taken for the interface, and a
    // request cannot make a node that names a list.
    ipf_addr a{};
    a.i6[0] = ip4("198.51.100.4");
    ipf_lookup_op op = node_op("n", AF_INET, a, nullptr);
    auto* dw = reinterpret_cast<ipf_dest_wire*>(rec);
    dw->fd_ptr = 0xdeadbeefu;
    dw->fd_type = FRD_DSTLIST;
    ASSERT_EQ(ipf_dstlist_node_add(softc, ctx, &op, 0), 0);
    EXPECT_EQ(node(l, 3)->ipfd_dest.fd_ptr, nullptr);
    EXPECT_EQ(node(l, 3)->ipfd_dest.fd_type, FRD_NORMAL);
    // Re-synchronisation finds an interface that came later.
    inet_test::FakeIf late;
    if_initname(&late.ifn, "nosuch", 9);
    if_attach(&late.ifn);
    ipf_dstlist_sync(softc, ctx);
    EXPECT_EQ(node(l, 1)->ipfd_dest.fd_ptr, &late.ifn);
    // Deletion is by address and name: the same address under another
    // name is another node.
    EXPECT_EQ(del4("n", "198.51.100.1", "dstq1"), ESRCH);
    EXPECT_EQ(del4("n", "198.51.100.1"), ESRCH);
    EXPECT_EQ(del4("n", "198.51.100.1", "dstq0"), 0);
    EXPECT_EQ(l->ipld_nodes, 3);
    ipf_dstlist_soft_fini(softc, ctx);
    if_detach(&late.ifn);
    if_detach(&fif.ifn);
}

TEST_F(Dstlist, ListsThatHadNodesAreBusyUntilFlushed) {
    ASSERT_EQ(add_list("b", IPLDP_ROUNDROBIN), 0);
    ASSERT_EQ(add_list("c", IPLDP_ROUNDROBIN), 0);
    ASSERT_EQ(add_list("d", IPLDP_ROUNDROBIN, 3), 0);
    ASSERT_EQ(add4("b", "198.51.100.1"), 0);
    ASSERT_EQ(del4("b", "198.51.100.1"), 0);
    ipf_lookup_op del = op_of(IPLT_DSTLIST, 0, "b", 0, nullptr);
    EXPECT_EQ(ipf_dstlist_table_del(softc, ctx, &del), EBUSY);
    EXPECT_EQ(softc->last_error, 120016);
    ipf_lookup_op delc = op_of(IPLT_DSTLIST, 0, "c", 0, nullptr);
    EXPECT_EQ(ipf_dstlist_table_del(softc, ctx, &delc), 0);
    EXPECT_EQ(list("c"), nullptr);
    // A list a rule holds outlives its flush, off the lists.
    auto* held = static_cast<ipf_dstlist*>(ipf_dstlist_select_ref(ctx, 0, "b"));
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(add4("b", "198.51.100.2"), 0);
    ipf_lookup_flush f{};
    f.iplf_type = IPLT_DSTLIST;
    f.iplf_unit = 0;
    EXPECT_EQ(ipf_dstlist_flush(softc, ctx, &f), 1u);
    EXPECT_EQ(list("b"), nullptr);
    EXPECT_NE(list("d", 3), nullptr);
    EXPECT_EQ(held->ipld_flags & IPDST_DELETE, IPDST_DELETE);
    EXPECT_EQ(held->ipld_nodes, 0);
    EXPECT_EQ(ctx->stats.ipls_numdereflists, 1u);
    ipf_pktinfo fin = pkt4("10.0.0.1", "192.0.2.1");
    ipf_dest d{};
    EXPECT_EQ(ipf_dstlist_select_node(&fin, held, nullptr, &d), -1);
    EXPECT_EQ(ipf_dstlist_table_deref(softc, ctx, held), 0);
    EXPECT_EQ(ctx->stats.ipls_numdereflists, 0u);
    // A named flush takes only that name.
    ASSERT_EQ(add_list("e", IPLDP_ROUNDROBIN, 3), 0);
    f.iplf_unit = IPL_LOGALL;
    strcpy(f.iplf_name, "e");
    EXPECT_EQ(ipf_dstlist_flush(softc, ctx, &f), 1u);
    EXPECT_NE(list("d", 3), nullptr);
}

TEST_F(Dstlist, RequestRefusals) {
    ASSERT_EQ(add_list("l", IPLDP_ROUNDROBIN), 0);
    ASSERT_EQ(add4("l", "198.51.100.1", nullptr, 1000), 0);
    ipf_addr a{};
    a.i6[0] = ip4("198.51.100.9");
    struct Row {
        const char* what;
        int error;
        int last;
        std::function<int()> run;
    };
    Row rows[] = {
        {"list: name taken", EEXIST, 120013, [&] { return add_list("l", IPLDP_ROUNDROBIN); }},
        {"list: record unreadable", EFAULT, 120021, [&] {
             ipf_lookup_op op = op_of(IPLT_DSTLIST, 0, "m", sizeof(ipf_dstlist_wire), nullptr);
             op.iplo_struct = kBadUser;
             return ipf_dstlist_table_add(softc, ctx, &op);
         }},
        {"list del: none", ESRCH, 120015, [&] {
             ipf_lookup_op op = op_of(IPLT_DSTLIST, 0, "m", 0, nullptr);
             return ipf_dstlist_table_del(softc, ctx, &op);
         }},
        {"node: short request", EINVAL, 120007, [&] {
             ipf_lookup_op op = node_op("l", AF_INET, a, nullptr);
             op.iplo_size = 35;
             return ipf_dstlist_node_add(softc, ctx, &op, 0);
         }},
        {"node: unreadable", EFAULT, 120009, [&] {
             ipf_lookup_op op = node_op("l", AF_INET, a, nullptr);
             op.iplo_struct = kBadUser;
             return ipf_dstlist_node_add(softc, ctx, &op, 0);
         }},
        {"node: no list", ESRCH, 120010, [&] { return add4("m", "198.51.100.9"); }},
        {"node: family", EINVAL, 120019, [&] {
             ipf_lookup_op op = node_op("l", 7, a, nullptr);
             return ipf_dstlist_node_add(softc, ctx, &op, 0);
         }},
        {"node: name too long", EINVAL, 120018, [&] {
             ipf_lookup_op op = node_op("l", AF_INET, a, "x", 129);
             return ipf_dstlist_node_add(softc, ctx, &op, 0);
         }},
        {"node: name length below -1", EINVAL, 120018, [&] {
             ipf_lookup_op op = node_op("l", AF_INET, a, nullptr, -5);
             return ipf_dstlist_node_add(softc, ctx, &op, 0);
         }},
        {"node del: no list", ESRCH, 120012, [&] { return del4("m", "198.51.100.1"); }},
        {"node del: unreadable", EFAULT, 120011, [&] {
             ipf_lookup_op op = node_op("l", AF_INET, a, nullptr);
             op.iplo_struct = kBadUser;
             return ipf_dstlist_node_del(softc, ctx, &op, 0);
         }},
        {"node del: no such node", ESRCH, 120012, [&] { return del4("l", "198.51.100.2"); }},
        {"node del: another user's", ESRCH, 120012, [&] { return del4("l", "198.51.100.1", nullptr, 1001); }},
        {"node del: name length out of range", ESRCH, 120012, [&] {
             ipf_lookup_op op = node_op("l", AF_INET, a, nullptr, 100000);
             return ipf_dstlist_node_del(softc, ctx, &op, 0);
         }},
        {"statistics: wrong size", EINVAL, 120023, [&] {
             ipf_lookup_op op = op_of(IPLT_DSTLIST, 0, "", 52, rec);
             return ipf_dstlist_stats_get(softc, ctx, &op);
         }},
        {"statistics: unwritable", EFAULT, 120025, [&] {
             ipf_lookup_op op = op_of(IPLT_DSTLIST, 0, "", sizeof(ipf_dstlist_statistics), nullptr);
             op.iplo_struct = kBadUser;
             return ipf_dstlist_stats_get(softc, ctx, &op);
         }},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        softc->last_error = 0;
        EXPECT_EQ(r.run(), r.error);
        EXPECT_EQ(softc->last_error, r.last);
        EXPECT_EQ(ctx->stats.ipls_numlists, 1u);
        EXPECT_EQ(ctx->stats.ipls_numnodes, 1u);
    }
    EXPECT_EQ(del4("l", "198.51.100.1", nullptr, 1000), 0);
    ASSERT_EQ(add4("l", "198.51.100.1", nullptr, 1000), 0);
    EXPECT_EQ(del4("l", "198.51.100.1", nullptr, 0), 0);
}

TEST_F(Dstlist, AllocationFailuresLeaveNothing) {
    fail_size = sizeof(ipf_dstlist);
    EXPECT_EQ(add_list("l", IPLDP_ROUNDROBIN), ENOMEM);
    EXPECT_EQ(softc->last_error, 120014);
    EXPECT_EQ(list("l"), nullptr);
    fail_size = SIZE_MAX;
    ASSERT_EQ(add_list("l", IPLDP_ROUNDROBIN), 0);
    ASSERT_EQ(add4("l", "198.51.100.1"), 0);
    fail_size = sizeof(ipf_dstlist_node) + 1;
    EXPECT_EQ(add4("l", "198.51.100.2"), ENOMEM);
    EXPECT_EQ(softc->last_error, 120008);
    // The array grows by one slot a node: its growth can fail on its own.
    fail_size = 2 * sizeof(ipf_dstlist_node*);
    EXPECT_EQ(add4("l", "198.51.100.2"), ENOMEM);
    EXPECT_EQ(softc->last_error, 120022);
    EXPECT_EQ(ctx->stats.ipls_nomem, 3u);
    EXPECT_EQ(ctx->stats.ipls_numnodes, 1u);
    EXPECT_EQ(list("l")->ipld_nodes, 1);
    fail_size = SIZE_MAX;
    ASSERT_EQ(add4("l", "198.51.100.2"), 0);
    ASSERT_EQ(add4("l", "198.51.100.3"), 0);
    ipf_dstlist* l = list("l");
    // The chain follows the array through each growth.
    EXPECT_EQ(node(l, 0)->ipfd_pnext, &l->ipld_dests[0]);
    EXPECT_EQ(node(l, 0)->ipfd_next, node(l, 1));
    EXPECT_EQ(node(l, 2)->ipfd_pnext, &node(l, 1)->ipfd_next);
}

// Lists and nodes one per call; kernel addresses only for root; a node
// deleted while an iterator holds it stays until the iterator moves on.
TEST_F(Dstlist, IterationShowsKernelAddressesOnlyToRoot) {
    inet_test::FakeIf fif;
    if_initname(&fif.ifn, "itq", 0);
    if_attach(&fif.ifn);
    ASSERT_EQ(add_list("x", IPLDP_ROUNDROBIN), 0);
    ASSERT_EQ(add_list("y", IPLDP_CONNECTION), 0);
    ASSERT_EQ(add4("y", "198.51.100.1", "itq0"), 0);
    ASSERT_EQ(add4("y", "198.51.100.2"), 0);
    auto* out = user_alloc(128);
    for (bool privileged : {true, false}) {
        SCOPED_TRACE(privileged);
        if (!privileged) as_user();
        ipf_token tok{};
        ipf_lookup_iter it{};
        it.ili_key = IPFGENITER_LOOKUP;
        it.ili_type = IPLT_DSTLIST;
        it.ili_otype = IPFLOOKUPITER_LIST;
        it.ili_unit = 0;
        it.ili_data = ua(out);
        auto* w = reinterpret_cast<ipf_dstlist_wire*>(out);
        std::vector<std::string> names;
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(ipf_dstlist_iter_next(softc, ctx, &tok, &it), 0);
            names.emplace_back(w->ipld_name);
            if (i == 1) {
                EXPECT_EQ(w->ipld_dests != 0, privileged);
                EXPECT_EQ(w->ipld_pnext != 0, privileged);
                EXPECT_EQ(w->ipld_nodes, 2);
                EXPECT_EQ(w->ipld_policy, IPLDP_CONNECTION);
            }
        }
        EXPECT_EQ(names, (std::vector<std::string>{"x", "y", ""}));
        EXPECT_EQ(tok.ipt_complete, 1);
        EXPECT_EQ(list("y")->ipld_ref, 1);

        ipf_token ntok{};
        it.ili_otype = IPFLOOKUPITER_NODE;
        strcpy(it.ili_name, "y");
        memset(out, 0x55, 128);
        auto* nw = reinterpret_cast<ipf_dstlist_node_wire*>(out);
        ASSERT_EQ(ipf_dstlist_iter_next(softc, ctx, &ntok, &it), 0);
        EXPECT_EQ(nw->ipfd_size, 96u);
        EXPECT_EQ(memcmp(nw->ipfd_names, "itq0", 4), 0);
        EXPECT_EQ(out[92], 0x55);  // 92 bytes, no more
        EXPECT_EQ(nw->ipfd_dest.fd_ptr != 0, privileged);
        EXPECT_EQ(nw->ipfd_next != 0, privileged);
        EXPECT_EQ(nw->ipfd_ref, 2);
        auto* held = static_cast<ipf_dstlist_node*>(ntok.ipt_data);
        ASSERT_EQ(del4("y", "198.51.100.1", "itq0"), 0);
        EXPECT_EQ(held->ipfd_ref, 1);
        EXPECT_EQ(ctx->stats.ipls_numderefnodes, 1u);
        ASSERT_EQ(ipf_dstlist_iter_next(softc, ctx, &ntok, &it), 0);
        EXPECT_EQ(nw->ipfd_size, 0u);
        EXPECT_EQ(ctx->stats.ipls_numderefnodes, 0u);
        EXPECT_EQ(ctx->stats.ipls_numnodes, 1u);
        ASSERT_EQ(del4("y", "198.51.100.2"), 0);
        ASSERT_EQ(add4("y", "198.51.100.1", "itq0"), 0);
        ASSERT_EQ(add4("y", "198.51.100.2"), 0);
        as_root();
    }
    auto* st = reinterpret_cast<ipf_dstlist_statistics*>(out);
    ipf_lookup_op op = op_of(IPLT_DSTLIST, IPL_LOGALL, "", sizeof(*st), st);
    ASSERT_EQ(ipf_dstlist_stats_get(softc, ctx, &op), 0);
    EXPECT_EQ(st->ipls_numlists, 2u);
    EXPECT_EQ(st->ipls_numnodes, 2u);
    EXPECT_NE(st->ipls_list[1], 0u);  // unit 0's first list
    EXPECT_EQ(st->ipls_list[0], 0u);
    op.iplo_unit = 0;
    strcpy(op.iplo_name, "y");
    ASSERT_EQ(ipf_dstlist_stats_get(softc, ctx, &op), 0);
    EXPECT_NE(st->ipls_list[0], 0u);
    as_user();
    ASSERT_EQ(ipf_dstlist_stats_get(softc, ctx, &op), 0);
    EXPECT_EQ(st->ipls_list[0], 0u);
    as_root();
    // Refusals of iteration.
    ipf_token tok{};
    ipf_lookup_iter it{};
    it.ili_key = IPFGENITER_LOOKUP;
    it.ili_otype = IPFLOOKUPITER_NODE;
    strcpy(it.ili_name, "nosuch");
    it.ili_data = ua(out);
    EXPECT_EQ(ipf_dstlist_iter_next(softc, ctx, &tok, &it), ESRCH);
    EXPECT_EQ(softc->last_error, 120004);
    it.ili_otype = 7;
    EXPECT_EQ(ipf_dstlist_iter_next(softc, ctx, &tok, &it), EINVAL);
    EXPECT_EQ(softc->last_error, 120003);
    it.ili_otype = IPFLOOKUPITER_LIST;
    it.ili_data = kBadUser;
    EXPECT_EQ(ipf_dstlist_iter_next(softc, ctx, &tok, &it), EFAULT);
    EXPECT_EQ(softc->last_error, 120005);
    ASSERT_NE(tok.ipt_data, nullptr);
    EXPECT_EQ(ipf_dstlist_iter_deref(softc, ctx, IPFLOOKUPITER_LIST, 0, tok.ipt_data), 0);
    EXPECT_EQ(ipf_dstlist_iter_deref(softc, ctx, IPFLOOKUPITER_LIST, 0, nullptr), EINVAL);
    EXPECT_EQ(softc->last_error, 120001);
    ipf_dstlist_soft_fini(softc, ctx);
    if_detach(&fif.ifn);
    munmap(out, 128 + 4096);
}

}  // namespace
