// The IP tunnels over the real IPv4 and IPv6 layers: the encapsulation
// table's choice between address and function registrations, the ECN
// rules, gif's requests, outer headers (read back byte by byte), input
// checks and counters, and the 6to4 interface's addresses both ways.  The
// outer path is an interface of the test's own that keeps what IPv4 output
// hands it.

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kern/tests/kauth_test_support.h"
#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "net/if_gif.h"
#include "net/if_stf.h"
#include "net/ip_encap.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_var.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"

// Packets are built as plain byte vectors, wrapped in mbufs and pushed through the tunnels, and
// what comes out is compared byte for byte. Output tests enter gif_output or stf_output and read
// the result from wire_if::sent; input tests enter the encapsulation table and read the IPv4 or
// IPv6 packet queue. The network stack is brought up once per process and shared, while the
// fixture gives each test its own interfaces and checks at the end that registrations and mbufs
// are gone. Wrapped kernel functions note calls on the way through and then run the real ones.
extern "C" void secmodel_suser_init(void);
// Path-MTU reports handed on by the table, with their validation.
std::vector<int> mtudisc_valid;
extern "C" void __real_icmp6_mtudisc_update(struct ip6_ctlinput_args* ip6cp, int validated);
// The __wrap_ and __real_ names follow the linker's --wrap option, which sends calls to
// icmp6_mtudisc_update here. The flag is noted before the real function runs, so mtudisc_valid
// holds one entry per report, in call order. Tests clear the vector themselves before they read
// it.
extern "C" void __wrap_icmp6_mtudisc_update(struct ip6_ctlinput_args* ip6cp, int validated) {
    mtudisc_valid.push_back(validated);
    __real_icmp6_mtudisc_update(ip6cp, validated);
}
// Raw IPv4 input, seen on the way: what the table leaves unclaimed.
int rip_inputs;
extern "C" void __real_rip_input(struct mbuf* m, int off, int proto);
// The counter is never reset, so a test takes its value first and expects that value plus one. The
// real function still runs and takes the packet, which keeps the mbuf count at the end of the test
// true.
extern "C" void __wrap_rip_input(struct mbuf* m, int off, int proto) {
    rip_inputs++;
    __real_rip_input(m, off, proto);
}
extern "C" void secmodel_suser_start(void);
// The soft interrupt scheduled by gif_output, taken over once to enter
// gif_output again before the first call has returned.
void (*reenter_once)();
extern "C" void __real_softint_schedule(void* cookie);
extern "C" void __wrap_softint_schedule(void* cookie) {
    if (auto* f = reenter_once) {
        // The hook is cleared before it is called because it enters gif_output itself. If that
        // nested call came to schedule a soft interrupt, a hook still in place would run again and
        // recurse.
        reenter_once = nullptr;
        f();
    }
    // The caller's own soft interrupt is still scheduled after the hook has run, so the first
    // packet goes out as usual once soft interrupts run.
    __real_softint_schedule(cookie);
}

namespace {

using bytes = std::vector<uint8_t>;

// The static flag makes this run once per process, since SetUp calls it for each test and the
// steps build global state. The security model is initialised before it is started, and the tunnel
// drivers attach last, when the interface layer and the protocol domains are up.
void domains_up() {
    static bool once;
    if (once) return;
    once = true;
    net_host_setup();
    net_host_random();
    sysctl_init();
    kauth_test::scopes_up();
    secmodel_suser_init();
    secmodel_suser_start();
    host::softints_enable(true);
    soinit();
    ifinit1();
    ifinit();
    domaininit(true);
    if_attachdomain();
    gifattach(1);
    stfattach(1);
}

// This reads the counter of the current CPU only, not a sum over CPUs. The value is copied while
// the reference is held, because the pointer must not be used after percpu_putref. The counters
// live as long as the process, so tests compare a reading from before with one from after.
uint64_t stat_of(struct percpu* pc, u_int i) {
    auto* c = static_cast<uint64_t*>(percpu_getref(pc));
    const uint64_t v = c[i];
    percpu_putref(pc);
    return v;
}

struct in_addr a4(const char* s) {
    unsigned a, b, c, d;
    EXPECT_EQ(sscanf(s, "%u.%u.%u.%u", &a, &b, &c, &d), 4) << s;
    return in_addr{htonl(a << 24 | b << 16 | c << 8 | d)};
}
// Groups of hex digits with at most one "::"; a dotted quad may end it.
struct in6_addr a6(const char* text) {
    std::string s(text);
    std::vector<uint16_t> head, tail;
    std::vector<uint16_t>* cur = &head;
    size_t i = 0;
    while (i < s.size()) {
        // The double colon has to be tested before the single one. Otherwise it would be skipped
        // as two plain separators, later groups would still go to head, and the zeros would be
        // filled in at the wrong end.
        if (s.compare(i, 2, "::") == 0) {
            cur = &tail;
            i += 2;
            continue;
        }
        if (s[i] == ':') {
            i++;
            continue;
        }
        const size_t end = s.find(':', i);
        const std::string group = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
        if (group.find('.') != std::string::npos) {
            const uint32_t v = ntohl(a4(group.c_str()).s_addr);
            cur->push_back(static_cast<uint16_t>(v >> 16));
            cur->push_back(static_cast<uint16_t>(v));
        } else {
            cur->push_back(static_cast<uint16_t>(strtoul(group.c_str(), nullptr, 16)));
        }
        i += group.size();
    }
    std::vector<uint16_t> all = head;
    all.resize(8 - tail.size(), 0);
    all.insert(all.end(), tail.begin(), tail.end());
    struct in6_addr a = {};
    for (int k = 0; k < 8; k++) {
        a.s6_addr[2 * k] = static_cast<uint8_t>(all[static_cast<size_t>(k)] >> 8);
        a.s6_addr[2 * k + 1] = static_cast<uint8_t>(all[static_cast<size_t>(k)]);
    }
    return a;
}
struct sockaddr_in sin(const char* s) {
    struct sockaddr_in x = {};
    x.sin_length = sizeof x;
    x.sin_family = AF_INET;
    if (s != nullptr) x.sin_addr = a4(s);
    return x;
}
struct sockaddr_in6 sin6(const char* s) {
    struct sockaddr_in6 x = {};
    x.sin6_len = sizeof x;
    x.sin6_family = AF_INET6;
    if (s != nullptr) x.sin6_addr = a6(s);
    return x;
}
const struct sockaddr* sa(const void* p) { return static_cast<const struct sockaddr*>(p); }

uint16_t get16(const bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
void put16(bytes& b, size_t at, unsigned v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
// This is the Internet checksum: big-endian 16-bit words are added, the carries folded back in and
// the sum inverted. Over a header whose checksum field is already filled in, the folded sum is
// 0xffff and the result 0, which is why tests expect zero. The length must be even, since bytes
// are read in pairs.
uint16_t cksum(const bytes& b, size_t off, size_t len) {
    uint32_t s = 0;
    for (size_t i = 0; i < len; i += 2) s += static_cast<uint32_t>(b[off + i] << 8 | b[off + i + 1]);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

// An IPv4 header (true checksum) with `payload` after it.
bytes ip4(const char* src, const char* dst, uint8_t proto, const bytes& payload, uint8_t tos = 0) {
    bytes p(20 + payload.size());
    // Version 4 and a header length of five 32-bit words, so 20 bytes without options. That is
    // also the offset the tests pass on to encap4_input.
    p[0] = 0x45;
    p[1] = tos;
    put16(p, 2, static_cast<unsigned>(p.size()));
    p[8] = 64;
    p[9] = proto;
    const struct in_addr s = a4(src), d = a4(dst);
    memcpy(&p[12], &s, 4);
    memcpy(&p[16], &d, 4);
    memcpy(p.data() + 20, payload.data(), payload.size());
    // The checksum comes last, when the other header fields are set and bytes 10 and 11 are still
    // zero, as the sum requires.
    put16(p, 10, cksum(p, 0, 20));
    return p;
}
bytes ip6(const char* src, const char* dst, uint8_t nxt, const bytes& payload, uint8_t tclass = 0,
          uint32_t flow = 0) {
    bytes p(40 + payload.size());
    // The first word packs version, traffic class and flow label. Class 0x2e with label 0x12345
    // gives 0x62e12345, so the class straddles the first two bytes. A label wider than 20 bits
    // would run into the class.
    const uint32_t w = 6u << 28 | static_cast<uint32_t>(tclass) << 20 | flow;
    p[0] = static_cast<uint8_t>(w >> 24), p[1] = static_cast<uint8_t>(w >> 16);
    p[2] = static_cast<uint8_t>(w >> 8), p[3] = static_cast<uint8_t>(w);
    // IPv6 counts only what follows its 40-byte header here, while the IPv4 length field in ip4
    // includes the header.
    put16(p, 4, static_cast<unsigned>(payload.size()));
    p[6] = nxt;
    p[7] = 64;
    const struct in6_addr s = a6(src), d = a6(dst);
    memcpy(&p[8], &s, 16);
    memcpy(&p[24], &d, 16);
    memcpy(p.data() + 40, payload.data(), payload.size());
    return p;
}
const bytes kPayload = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4};
bytes inner4(uint8_t tos = 0) { return ip4("198.51.100.7", "198.51.100.8", 17, kPayload, tos); }
// Next header 59 means that nothing follows which would need parsing. The label 0x12345 is not
// zero, so a test that changes the traffic class can also see whether the label survived.
bytes inner6(uint8_t tc = 0) { return ip6("2001:db8::7", "2001:db8::8", 59, kPayload, tc, 0x12345); }

// The whole packet sits in one mbuf, with a cluster once it is larger than MHLEN, so m_len and the
// packet length are the same. The receiving interface matters to the input tests, because the
// ingress filter judges the outer source by it. Whoever is handed the mbuf consumes it.
struct mbuf* packet(const bytes& b, struct ifnet* rcvif = nullptr) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    if (b.size() > MHLEN) m_clget(m, MBUF_WAIT);
    m->m_data += 16;  // leading space, as a received packet has
    memcpy(m->m_data, b.data(), b.size());
    m->m_len = m->m_pkthdr.pktlen = static_cast<int>(b.size());
    m->m_pkthdr.rcvif = rcvif;
    return m;
}
// Walking the chain makes the result independent of how the data is split, for instance when an
// outer header was put in front in an mbuf of its own. The mbuf is only read; the caller still has
// to free it.
bytes flat(const struct mbuf* m) {
    bytes b;
    for (; m != nullptr; m = m->m_next) b.insert(b.end(), m->m_data, m->m_data + m->m_len);
    return b;
}

// The outer path: an attached interface keeping what it is handed.
struct wire_if {
    // This has to stay the first member: wire_output gets a pointer to the ifnet and casts it
    // straight back to the wire_if around it.
    struct ifnet ifp {};
    std::vector<bytes> sent;
    std::vector<struct sockaddr_in> to;
};
// An output routine owns the mbuf it is given, so the bytes are copied out before it is freed
// here. The packet header's length is compared with the bytes really in the chain, which shows a
// header that was added without being counted. The copy of the destination is bounded by both the
// address's own length and the size of the local structure.
int wire_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry*) {
    auto* w = reinterpret_cast<wire_if*>(ifp);
    w->sent.push_back(flat(m));
    EXPECT_EQ(static_cast<size_t>(m->m_pkthdr.pktlen), w->sent.back().size()) << "the packet header's length";
    struct sockaddr_in d = {};
    memcpy(&d, dst, dst->sa_len < sizeof d ? dst->sa_len : sizeof d);
    w->to.push_back(d);
    m_freem(m);
    return 0;
}
int wire_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    // There is no hardware to program, so setting up an address and joining or leaving a multicast
    // group simply succeed. Other requests get the common handling.
    if (cmd == SIOCINITIFADDR || cmd == SIOCADDMULTI || cmd == SIOCDELMULTI) return 0;
    return ifioctl_common(ifp, cmd, data);
}

// tshark's reading of raw IP packets: one line per packet, the fields
// tab-separated.
std::vector<std::string> tshark_fields(const std::vector<bytes>& packets, const std::string& fields) {
    // The process id in the name keeps test programs that run at the same time from overwriting
    // each other's capture.
    char path[64];
    snprintf(path, sizeof path, "/tmp/kernel-gif-%d.pcap", static_cast<int>(getpid()));
    FILE* f = fopen(path, "wb");
    // A pcap file header: the magic number, version 2.4, a snapshot length of 65535 and the link
    // type. The words are written in host order, and the reader learns the byte order from the
    // magic number. The version is two 16-bit halves in one word, so 2 | 4 << 16 puts the major
    // number first on a little-endian host.
    const uint32_t head[6] = {0xa1b2c3d4u, 2u | 4u << 16, 0, 0, 65535, 101};  // raw IP
    fwrite(head, sizeof head, 1, f);
    for (const bytes& p : packets) {
        // Each record has a zero timestamp, then the captured and the original length. The two are
        // equal, so the packet does not count as truncated.
        const uint32_t rec[4] = {0, 0, static_cast<uint32_t>(p.size()), static_cast<uint32_t>(p.size())};
        fwrite(rec, sizeof rec, 1, f);
        fwrite(p.data(), p.size(), 1, f);
    }
    fclose(f);
    // Checksum checking is switched on explicitly, because otherwise tshark may leave the status
    // as unverified and the comparison with 1, meaning good, would fail.
    const std::string cmd = "tshark -r " + std::string(path) + " -o ip.check_checksum:TRUE -T fields " + fields +
                            " 2>/dev/null";
    std::vector<std::string> out;
    FILE* t = popen(cmd.c_str(), "r");
    EXPECT_NE(t, nullptr) << "tshark";
    if (t == nullptr) return out;
    char line[512];
    while (fgets(line, sizeof line, t) != nullptr) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        out.push_back(l);
    }
    // popen starts a shell, so it succeeds even where tshark is not installed. Only the exit
    // status collected here shows that.
    EXPECT_EQ(pclose(t), 0) << "tshark ran";
    unlink(path);
    return out;
}

// This empties the queue and frees each mbuf after its bytes and, if asked for, its receiving
// interface have been noted. An empty result is how the tests recognise that a packet was not
// passed on.
std::vector<bytes> drain(pktqueue_t* q, std::vector<struct ifnet*>* rcvifs = nullptr) {
    std::vector<bytes> out;
    while (struct mbuf* m = pktq_dequeue(q)) {
        out.push_back(flat(m));
        if (rcvifs != nullptr) rcvifs->push_back(m->m_pkthdr.rcvif);
        m_freem(m);
    }
    return out;
}

class Tunnels : public ::testing::Test {
protected:
    void SetUp() override {
        net_host_setup();
        domains_up();
        host::softints_enable(true);
        // The count is taken once the stack is up but before the test attaches anything. Mbufs
        // that the stack keeps for good are therefore in both readings, and only what the test
        // leaves behind makes a difference.
        mb0_ = pool_cache_outstanding(mb_cache);
        wire_ = attach_wire("tnw", 0, "192.0.2.2", "255.255.255.0", "192.0.2.255");
    }
    void TearDown() override {
        // Work that is still scheduled runs first, while the interfaces it refers to exist. The
        // tunnels then go before the outer interfaces they send through, and the queues are
        // emptied before mbufs are counted.
        host::softints_run();
        for (struct ifnet* g : gifs_) gif_clone_destroy(g);
        if (stf_ != nullptr) stf_clone_destroy(stf_);
        for (wire_if* w : wires_) {
            // Addresses come off before the interface is detached, and the memory goes last
            // because the ifnet is embedded in the wire_if.
            in_purgeif(&w->ifp);
            if_detach(&w->ifp);
            delete w;
        }
        (void)drain(ip_pktq);
        (void)drain(ip6_pktq);
        host::softints_run();
        // Destroying a tunnel has to remove its table entries as well. A test that attaches
        // entries by hand must detach them before it ends, or this check fails.
        EXPECT_EQ(encaptab.lh_first, nullptr) << "every registration gone";
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0_) << "mbufs not returned";
    }

    // Output and ioctl handlers are set before the interface is attached and given its address.
    // That address makes its subnet reachable through the interface, and this is the only way an
    // outer packet finds a route in these tests. The wire_if stays on wires_ and is deleted in
    // TearDown.
    wire_if* attach_wire(const char* name, int unit, const char* addr, const char* mask, const char* brd) {
        auto* w = new wire_if;
        if_initname(&w->ifp, name, unit);
        w->ifp.if_output = wire_output;
        w->ifp.if_ioctl = wire_ioctl;
        w->ifp.if_type = IFT_OTHER;
        w->ifp.if_mtu = 1500;
        if_attach(&w->ifp);
        w->ifp.if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;
        struct in_alias_request r = {};
        strlcpy(r.name, w->ifp.if_xname, sizeof r.name);
        r.addr = sin(addr);
        r.mask = sin(mask);
        r.dstaddr = sin(brd);
        EXPECT_EQ(in_control(nullptr, SIOCAIFADDR, &r, &w->ifp), 0);
        wires_.push_back(w);
        return w;
    }

    struct ifnet* gif(int unit) {
        EXPECT_EQ(gif_clone_create(&gif_cloner, unit), 0);
        char name[IFNAMSIZ];
        snprintf(name, sizeof name, "gif%d", unit);
        struct ifnet* ifp = ifunit(name);
        EXPECT_NE(ifp, nullptr);
        gifs_.push_back(ifp);
        return ifp;
    }
    static struct gif_softc* sc_of(struct ifnet* ifp) { return static_cast<struct gif_softc*>(ifp->if_softc); }

    // The tunnel's outer addresses are set through the same request a configuration program would
    // send, and the error is returned for the test to judge. This does not bring the interface up;
    // up() does that separately.
    static int set4(struct ifnet* ifp, const char* src, const char* dst) {
        struct in_alias_request r = {};
        r.addr = sin(src);
        r.dstaddr = sin(dst);
        return gif_ioctl(ifp, SIOCSIFPHYADDR, &r);
    }
    static int set6(struct ifnet* ifp, const char* src, const char* dst) {
        struct in6_alias_request r = {};
        r.addr = sin6(src);
        r.dstaddr = sin6(dst);
        return gif_ioctl(ifp, SIOCSIFPHYADDR_IN6, &r);
    }
    static void up(struct ifnet* ifp) { ifp->if_flags |= IFF_UP; }

    // One inner packet through gif_output and the soft interrupt.
    static int send(struct ifnet* ifp, const bytes& inner, int af) {
        struct sockaddr_storage d = {};
        d.ss_len = af == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
        d.ss_family = static_cast<sa_family_t>(af);
        // Only the family and length of the destination are filled in, since the outer addresses
        // come from the tunnel's configuration. The value returned tells whether the packet was
        // queued. Failures in the second half, run by the soft interrupt on the next line, show up
        // only in if_oerrors.
        const int error = gif_output(ifp, packet(inner), reinterpret_cast<struct sockaddr*>(&d), nullptr);
        host::softints_run();
        return error;
    }

    wire_if* wire_ = nullptr;
    std::vector<wire_if*> wires_;
    std::vector<struct ifnet*> gifs_;
    struct ifnet* stf_ = nullptr;
    unsigned mb0_ = 0;
};

// ---- The encapsulation table.

std::vector<std::string> delivered;
void* last_arg;
void* second_arg;
// The argument is asked for twice on purpose: the first call should return what was registered,
// the second nothing, as the tag is taken off with the first. As the final receiver this also has
// to free the mbuf.
void record_input(struct mbuf* m, int off, int proto) {
    last_arg = encap_getarg(m);
    second_arg = encap_getarg(m);
    delivered.push_back("in " + std::to_string(off) + " " + std::to_string(proto));
    m_freem(m);
}
const struct protosw record_sw = {SOCK_RAW, nullptr, 0, 0, record_input, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr};
int fn_result[2];
// The two match functions bid whatever the test has put into fn_result, so a row of numbers is
// enough to stage each contest.
int fn0(struct mbuf*, int, int, void*) { return fn_result[0]; }
int fn1(struct mbuf*, int, int, void*) { return fn_result[1]; }

// Local comes before remote, each followed by a full 32-bit mask. A packet therefore matches when
// its destination is local and its source is remote, the reverse of the argument order of ip4. The
// default protocol of -1 stands for no restriction.
const struct encaptab* attach_pair(const char* local, const char* remote, void* arg, int proto = -1) {
    const struct sockaddr_in s = sin(local), d = sin(remote);
    struct sockaddr_in m = {};
    m.sin_length = sizeof m;
    m.sin_addr.s_addr = 0xffffffffu;
    return encap_attach(AF_INET, proto, sa(&s), sa(&m), sa(&d), sa(&m), &record_sw, arg);
}

void deliver4(const char* src, const char* dst, uint8_t proto) {
    encap4_input(packet(ip4(src, dst, proto, inner4())), 20, proto);
}

TEST_F(Tunnels, AddressRegistrationAgainstMatchFunctions) {
    int addr_arg, f0_arg, f1_arg;
    const struct encaptab* a = attach_pair("192.0.2.2", "192.0.2.1", &addr_arg);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(attach_pair("192.0.2.2", "192.0.2.1", &addr_arg), nullptr) << "duplicate";
    const struct encaptab* f0 = encap_attach_func(AF_INET, -1, fn0, &record_sw, &f0_arg);
    const struct encaptab* f1 = encap_attach_func(AF_INET, 4, fn1, &record_sw, &f1_arg);
    ASSERT_NE(f0, nullptr);
    ASSERT_NE(f1, nullptr);
    // Full IPv4 masks price the address entry at 32 + 32; ties keep the
    // tree's match, and among functions the later registration.
    struct row {
        int r0, r1;
        void* want;
    } rows[] = {
        {64, 0, &addr_arg}, {65, 0, &f0_arg}, {0, 65, &f1_arg}, {65, 65, &f1_arg}, {66, 65, &f0_arg},
        {64, 64, &addr_arg}, {-5, 0, &addr_arg},
    };
    // In the row {65, 65} both functions beat the address entry's 64 and the one attached later
    // gets the packet, while {66, 65} goes to the first on its higher bid. In {64, 64} neither
    // exceeds the address entry, so it keeps the packet.
    for (const row& r : rows) {
        fn_result[0] = r.r0, fn_result[1] = r.r1;
        delivered.clear();
        deliver4("192.0.2.1", "192.0.2.2", 4);
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0], "in 20 4");
        EXPECT_EQ(last_arg, r.want) << r.r0 << " " << r.r1;
        EXPECT_EQ(second_arg, nullptr) << "the tag is taken once";
    }
    // Another pair: only functions bid, and a non-positive bid never claims.
    const int raw = rip_inputs;
    fn_result[0] = 0, fn_result[1] = -1;
    delivered.clear();
    deliver4("192.0.2.9", "192.0.2.2", 41);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(rip_inputs, raw + 1) << "raw IPv4 input had it";
    fn_result[0] = 7;
    deliver4("192.0.2.9", "192.0.2.2", 41);
    EXPECT_EQ(last_arg, &f0_arg) << "the protocol-4 function does not see 41";

    EXPECT_EQ(encap_detach(a), 0);
    EXPECT_EQ(encap_detach(a), ENOENT);
    EXPECT_EQ(encap_detach(f0), 0);
    EXPECT_EQ(encap_detach(f1), 0);
    // A packet that never went through the table carries no tag, so asking for its argument gives
    // null.
    struct mbuf* m = packet(inner4());
    EXPECT_EQ(encap_getarg(m), nullptr);
    m_freem(m);
}

TEST_F(Tunnels, AttachRefusesMalformedPairs) {
    const struct sockaddr_in s = sin("192.0.2.2"), d = sin("192.0.2.1");
    struct sockaddr_in m = {};
    m.sin_length = sizeof m;
    struct sockaddr_in shortlen = d;
    shortlen.sin_length = 8;
    const struct sockaddr_in6 s6 = sin6("2001:db8::1");
    struct sockaddr_in6 m6 = {};
    m6.sin6_len = sizeof m6;
    // Each call breaks one thing: a missing local address, a wrong length on the remote one, IPv4
    // addresses under the IPv6 family, IPv6 addresses under the IPv4 family, a missing match
    // function, and a family the table does not serve.
    EXPECT_EQ(encap_attach(AF_INET, -1, nullptr, sa(&m), sa(&d), sa(&m), &record_sw, nullptr), nullptr);
    EXPECT_EQ(encap_attach(AF_INET, -1, sa(&s), sa(&m), sa(&shortlen), sa(&m), &record_sw, nullptr), nullptr);
    EXPECT_EQ(encap_attach(AF_INET6, -1, sa(&s), sa(&m), sa(&d), sa(&m), &record_sw, nullptr), nullptr);
    EXPECT_EQ(encap_attach(AF_INET, -1, sa(&s6), sa(&m6), sa(&s6), sa(&m6), &record_sw, nullptr), nullptr);
    EXPECT_EQ(encap_attach_func(AF_INET, -1, nullptr, &record_sw, nullptr), nullptr);
    EXPECT_EQ(encap_attach_func(AF_LINK, -1, fn0, &record_sw, nullptr), nullptr);
    // Same addresses, another protocol: a separate registration.
    const struct encaptab* a = attach_pair("192.0.2.2", "192.0.2.1", nullptr, 4);
    // The tree's key is made from the addresses and not from the protocol, so this attach is
    // refused for as long as the first entry is in place.
    const struct encaptab* b = attach_pair("192.0.2.2", "192.0.2.1", nullptr, 41);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr) << "the tree holds one entry per key and mask";
    EXPECT_EQ(encap_detach(a), 0);
}

// ---- ECN.

TEST(Ecn, IngressAndEgressRules) {
    struct in_row {
        int mode;
        uint8_t inner, outer;
    } ins[] = {
        {ECN_NOCARE, 0xb9, 0xb9}, {ECN_NOCARE, 0x03, 0x03}, {ECN_ALLOWED, 0xb9, 0xb8},
        {ECN_ALLOWED, 0x03, 0x00}, {ECN_FORBIDDEN, 0x02, 0x00}, {ECN_FORBIDDEN, 0xfc, 0xfc},
    };
    for (const in_row& r : ins) {
        // The starting value differs from each expected result, so a rule that left the outer byte
        // untouched would be noticed.
        uint8_t o = 0x55;
        ip_ecn_ingress(r.mode, &o, &r.inner);
        EXPECT_EQ(o, r.outer) << r.mode << " " << int(r.inner);
    }
    // Egress: only CE outside reaches the inside, and only an ECN-capable
    // inner packet takes it.
    struct out_row {
        int mode;
        uint8_t outer, inner, result;
    } outs[] = {
        {ECN_ALLOWED, 0x03, 0x02, 0x03}, {ECN_ALLOWED, 0x03, 0x01, 0x03}, {ECN_ALLOWED, 0x03, 0xa0, 0xa0},
        {ECN_ALLOWED, 0x01, 0x02, 0x02}, {ECN_ALLOWED, 0x02, 0x01, 0x01}, {ECN_ALLOWED, 0x00, 0x02, 0x02},
        {ECN_ALLOWED, 0xff, 0xa2, 0xa3}, {ECN_NOCARE, 0x03, 0x02, 0x02},  {ECN_FORBIDDEN, 0x03, 0x02, 0x02},
    };
    for (const out_row& r : outs) {
        uint8_t i = r.inner;
        ip_ecn_egress(r.mode, &r.outer, &i);
        EXPECT_EQ(i, r.result) << r.mode << " " << int(r.outer) << " " << int(r.inner);
    }
}

TEST(Ecn, Ipv6WordsKeepVersionAndFlowLabel) {
    const uint32_t inner = htonl(6u << 28 | 0xabu << 20 | 0x9abcd);
    uint32_t outer = htonl(6u << 28 | 0x00u << 20 | 0x54321);
    // Only the traffic class moves across. The inner class 0xab loses its two ECN bits and arrives
    // as 0xa8, while the outer packet keeps its own label 0x54321 and does not take the inner
    // 0x9abcd.
    ip6_ecn_ingress(ECN_ALLOWED, &outer, &inner);
    EXPECT_EQ(ntohl(outer), 6u << 28 | 0xa8u << 20 | 0x54321);
    ip6_ecn_ingress(ECN_NOCARE, &outer, &inner);
    EXPECT_EQ(ntohl(outer), 6u << 28 | 0xabu << 20 | 0x54321);
    const uint32_t ce = htonl(6u << 28 | 0x03u << 20);
    uint32_t in = htonl(6u << 28 | 0x02u << 20 | 0xfffff);
    ip6_ecn_egress(ECN_ALLOWED, &ce, &in);
    EXPECT_EQ(ntohl(in), 6u << 28 | 0x03u << 20 | 0xfffff);
}

TEST(Ecn, NullPointersStop) {
    uint8_t b = 0;
    uint32_t w = 0;
    HOST_EXPECT_PANIC(ip_ecn_ingress(ECN_ALLOWED, nullptr, &b), "NULL pointer passed to ip_ecn_ingress");
    HOST_EXPECT_PANIC(ip_ecn_egress(ECN_ALLOWED, &b, nullptr), "NULL pointer passed to ip_ecn_egress");
    HOST_EXPECT_PANIC(ip6_ecn_ingress(ECN_ALLOWED, &w, nullptr), "NULL pointer passed to ip6_ecn_ingress");
    HOST_EXPECT_PANIC(ip6_ecn_egress(ECN_ALLOWED, nullptr, &w), "NULL pointer passed to ip6_ecn_egress");
}

// ---- gif.

TEST_F(Tunnels, GifDefaultsAndMtuLimits) {
    struct ifnet* g = gif(0);
    EXPECT_EQ(g->if_type, IFT_GIF);
    EXPECT_EQ(g->if_mtu, 1280u);
    // if_flags is a signed short and IFF_MULTICAST is its top bit. Without the cast the value
    // would be sign-extended and never equal the positive constant.
    EXPECT_EQ(static_cast<uint16_t>(g->if_flags), IFF_POINTOPOINT | IFF_MULTICAST);
    EXPECT_EQ(g->if_dlt, DLT_NULL);
    EXPECT_EQ(g->if_snd.ifq_maxlen, ifqmaxlen);
    struct {
        int mtu, error;
    } rows[] = {{1279, EINVAL}, {1280, 0}, {8192, 0}, {8193, EINVAL}, {0, EINVAL}, {-1, EINVAL}};
    for (auto r : rows) {
        struct ifreq ifr = {};
        ifr.ifr_mtu = r.mtu;
        EXPECT_EQ(gif_ioctl(g, SIOCSIFMTU, &ifr), r.error) << r.mtu;
    }
    // The last value accepted is still in force: 8193, 0 and -1 came after 8192 and left it alone.
    EXPECT_EQ(g->if_mtu, 8192u);
}

TEST_F(Tunnels, GifSetAndGetRequests) {
    struct ifnet* g = gif(0);
    struct ifreq ifr = {};
    EXPECT_EQ(gif_ioctl(g, SIOCGIFPSRCADDR, &ifr), EADDRNOTAVAIL);
    struct if_linkaddrreq lr = {};
    EXPECT_EQ(gif_ioctl(g, SIOCGLIFPHYADDR, &lr), EADDRNOTAVAIL);

    // The set checks, in order.
    struct if_linkaddrreq bad = {};
    // The cast binds the temporary returned by sin to a const reference so that its address can be
    // taken. It lives until the end of the full expression, which is long enough for memcpy or
    // memcmp but not for keeping the pointer.
    memcpy(&bad.iflr_addr, &(const struct sockaddr_in&)sin("192.0.2.2"), sizeof(struct sockaddr_in));
    memcpy(&bad.iflr_dstaddr, &(const struct sockaddr_in6&)sin6("2001:db8::1"), sizeof(struct sockaddr_in6));
    EXPECT_EQ(gif_ioctl(g, SIOCSLIFPHYADDR, &bad), EINVAL) << "families differ";
    memcpy(&bad.iflr_dstaddr, &(const struct sockaddr_in&)sin("192.0.2.1"), sizeof(struct sockaddr_in));
    bad.iflr_dstaddr.ss_len = 12;
    EXPECT_EQ(gif_ioctl(g, SIOCSLIFPHYADDR, &bad), EINVAL) << "length";
    // The destination still has its wrong length of 12, yet the answer is now EAFNOSUPPORT. The
    // family is thus judged before the length.
    bad.iflr_addr.ss_family = bad.iflr_dstaddr.ss_family = AF_LINK;
    EXPECT_EQ(gif_ioctl(g, SIOCSLIFPHYADDR, &bad), EAFNOSUPPORT);
    struct in6_alias_request r6 = {};
    memcpy(&r6.addr, &(const struct sockaddr_in&)sin("192.0.2.2"), sizeof(struct sockaddr_in));
    memcpy(&r6.dstaddr, &(const struct sockaddr_in&)sin("192.0.2.1"), sizeof(struct sockaddr_in));
    EXPECT_EQ(gif_ioctl(g, SIOCSIFPHYADDR_IN6, &r6), EAFNOSUPPORT) << "the IPv6 request takes IPv6";
    EXPECT_EQ(g->if_flags & IFF_RUNNING, 0);

    ASSERT_EQ(set6(g, "2001:db8::2", "2001:db8::1"), 0);
    EXPECT_NE(g->if_flags & IFF_RUNNING, 0);
    EXPECT_EQ(gif_ioctl(g, SIOCGIFPSRCADDR, &ifr), EINVAL) << "an IPv6 source in an IPv4-sized reply";
    struct in6_if_request r = {};
    ASSERT_EQ(gif_ioctl(g, SIOCGIFPDSTADDR_IN6, &r), 0);
    EXPECT_EQ(memcmp(&r.u.addr, &(const struct sockaddr_in6&)sin6("2001:db8::1"), sizeof(struct sockaddr_in6)), 0);
    ASSERT_EQ(gif_ioctl(g, SIOCGLIFPHYADDR, &lr), 0);
    EXPECT_EQ(lr.iflr_addr.ss_len, sizeof(struct sockaddr_in6));
    EXPECT_EQ(memcmp(&lr.iflr_addr, &(const struct sockaddr_in6&)sin6("2001:db8::2"), 28), 0);
    EXPECT_EQ(memcmp(&lr.iflr_dstaddr, &(const struct sockaddr_in6&)sin6("2001:db8::1"), 28), 0);
    EXPECT_NE(sc_of(g)->encap_cookie6, nullptr);

    // Reconfigured to IPv4: one registration, of the new family.
    ASSERT_EQ(set4(g, "192.0.2.2", "192.0.2.1"), 0);
    EXPECT_EQ(sc_of(g)->encap_cookie6, nullptr);
    EXPECT_NE(sc_of(g)->encap_cookie4, nullptr);
    ASSERT_EQ(gif_ioctl(g, SIOCGIFPDSTADDR, &ifr), 0);
    EXPECT_EQ(memcmp(&ifr.ifr_addr, &(const struct sockaddr_in&)sin("192.0.2.1"), 16), 0);

    EXPECT_EQ(gif_ioctl(g, SIOCDIFPHYADDR, &ifr), 0);
    EXPECT_EQ(g->if_flags & IFF_RUNNING, 0);
    EXPECT_EQ(sc_of(g)->encap_cookie4, nullptr);
    EXPECT_EQ(gif_ioctl(g, SIOCGIFPDSTADDR, &ifr), EADDRNOTAVAIL);
}

TEST_F(Tunnels, GifDuplicateTunnelKeepsTheOldConfiguration) {
    struct ifnet* g0 = gif(0);
    struct ifnet* g1 = gif(1);
    ASSERT_EQ(set4(g0, "192.0.2.2", "192.0.2.1"), 0);
    ASSERT_EQ(set4(g1, "192.0.2.2", "192.0.2.5"), 0);
    const struct encaptab* cookie = sc_of(g1)->encap_cookie4;
    // The clash with the other gif tunnel is found before anything of g1 is taken down. That is
    // why its cookie is still the same pointer, it is still running, and its old far end still
    // answers.
    EXPECT_EQ(set4(g1, "192.0.2.2", "192.0.2.1"), EADDRNOTAVAIL);
    EXPECT_NE(g1->if_flags & IFF_RUNNING, 0);
    EXPECT_EQ(sc_of(g1)->encap_cookie4, cookie);
    struct ifreq ifr = {};
    ASSERT_EQ(gif_ioctl(g1, SIOCGIFPDSTADDR, &ifr), 0);
    EXPECT_EQ(memcmp(&ifr.ifr_addr, &(const struct sockaddr_in&)sin("192.0.2.5"), 16), 0);
    // Its output still works.
    up(g1);
    EXPECT_EQ(send(g1, inner4(), AF_INET), 0);
    EXPECT_EQ(wire_->sent.size(), 1u);
}

// The outer header IPv4 output sends, field by field.
TEST_F(Tunnels, GifIpv4OuterHeaders) {
    struct ifnet* g = gif(0);
    ASSERT_EQ(set4(g, "192.0.2.2", "192.0.2.1"), 0);
    up(g);
    struct row {
        bytes inner;
        int af;
        // Setting link1 turns on the ECN rule for the outer header, which clears the two low bits:
        // 0xb9 becomes 0xb8 and 0x2e becomes 0x2c. Without it the inner byte is copied unchanged.
        bool link1;
        uint8_t proto, tos;
    } rows[] = {
        {inner4(0xb9), AF_INET, false, 4, 0xb9}, {inner4(0xb9), AF_INET, true, 4, 0xb8},
        {inner6(0x2e), AF_INET6, false, 41, 0x2e}, {inner6(0x2e), AF_INET6, true, 41, 0x2c},
    };
    std::vector<bytes> outers;
    for (const row& r : rows) {
        g->if_flags = static_cast<short>(r.link1 ? g->if_flags | IFF_LINK1 : g->if_flags & ~IFF_LINK1);
        wire_->sent.clear();
        wire_->to.clear();
        const uint64_t opackets = g->if_opackets, obytes = g->if_obytes;
        ASSERT_EQ(send(g, r.inner, r.af), 0);
        ASSERT_EQ(wire_->sent.size(), 1u);
        const bytes& o = wire_->sent[0];
        ASSERT_EQ(o.size(), 20 + r.inner.size());
        EXPECT_EQ(o[0], 0x45);
        EXPECT_EQ(o[1], r.tos);
        EXPECT_EQ(get16(o, 2), o.size());
        EXPECT_EQ(get16(o, 6), 0) << "DF clear, not a fragment";
        // The outer TTL is the tunnel's own value, 30, and not a copy of the inner header's 64.
        EXPECT_EQ(o[8], 30);
        EXPECT_EQ(o[9], r.proto);
        EXPECT_EQ(cksum(o, 0, 20), 0);
        EXPECT_EQ(memcmp(&o[12], &(const struct in_addr&)a4("192.0.2.2"), 4), 0);
        EXPECT_EQ(memcmp(&o[16], &(const struct in_addr&)a4("192.0.2.1"), 4), 0);
        EXPECT_EQ(bytes(o.begin() + 20, o.end()), r.inner);
        EXPECT_EQ(wire_->to[0].sin_addr.s_addr, a4("192.0.2.1").s_addr);
        EXPECT_EQ(g->if_opackets, opackets + 1);
        // Output bytes count the inner packet only, without the 20-byte outer header.
        EXPECT_EQ(g->if_obytes, obytes + r.inner.size());
        outers.push_back(o);
    }
    // The same packets as tshark reads them: TTL, DF, protocol, ECN,
    // checksum good, and the inner header's own version.
    const auto lines = tshark_fields(outers, "-e ip.ttl -e ip.flags.df -e ip.proto -e ip.dsfield.ecn "
                                             "-e ip.checksum.status -e ipv6.flow");
    // With IPv4 inside IPv4, tshark lists a field once per header, outer first, hence 30,64 for
    // the TTL. The ECN column is the low two bits of each TOS byte: 0xb9 gives 1, 0xb8 gives 0,
    // 0x2e gives 2. The flow label is empty for an IPv4 inner packet.
    EXPECT_EQ(lines, (std::vector<std::string>{"30,64\t0,0\t4,17\t1,1\t1,1\t", "30,64\t0,0\t4,17\t0,1\t1,1\t",
                                               "30\t0\t41\t2\t1\t0x012345", "30\t0\t41\t0\t1\t0x012345"}));
}

TEST_F(Tunnels, GifOutputRefusals) {
    struct ifnet* g = gif(0);
    EXPECT_EQ(send(g, inner4(), AF_INET), ENETDOWN) << "unconfigured";
    EXPECT_EQ(g->if_oerrors, 1u);
    ASSERT_EQ(set4(g, "192.0.2.2", "0.0.0.0"), 0);
    EXPECT_EQ(send(g, inner4(), AF_INET), ENETDOWN) << "not up";
    up(g);
    // Queued, then refused by the outer half: one output error per packet.
    for (int i = 0; i < 3; i++) EXPECT_EQ(send(g, inner4(), AF_INET), 0);
    // One error came from the unconfigured tunnel, one from the tunnel that was not up, and three
    // from the packets just sent, which makes five. Those three were accepted by gif_output and
    // failed only in the soft interrupt, because the far end is 0.0.0.0.
    EXPECT_EQ(g->if_oerrors, 5u);
    EXPECT_EQ(g->if_opackets, 0u);
    // No route to the outer destination.
    ASSERT_EQ(set4(g, "192.0.2.2", "203.0.113.1"), 0);
    EXPECT_EQ(send(g, inner4(), AF_INET), 0);
    EXPECT_EQ(g->if_oerrors, 6u);
    EXPECT_TRUE(wire_->sent.empty());
}

// gif_output entered again before it returns (one tunnel's output
// calling into another's) stops at the second level with EIO, the packet
// freed; the counter is back at zero for the next packet.
struct ifnet* reentered;
int reentered_error;
TEST_F(Tunnels, GifOutputEnteredAgainFailsEio) {
    struct ifnet* outer = gif(0);
    reentered = gif(1);
    ASSERT_EQ(set4(outer, "192.0.2.2", "192.0.2.1"), 0);
    ASSERT_EQ(set4(reentered, "192.0.2.2", "192.0.2.3"), 0);
    up(outer);
    up(reentered);
    // A value no error code has, so the check below also fails if the hook never ran.
    reentered_error = -1;
    // A lambda without captures converts to the plain function pointer the hook needs, so the
    // tunnel and the result travel in globals. It runs inside the first tunnel's gif_output, at
    // the moment that call schedules its soft interrupt.
    reenter_once = [] {
        struct sockaddr_in d = sin("10.47.0.1");
        reentered_error = gif_output(reentered, packet(inner4()), sa(&d), nullptr);
    };
    EXPECT_EQ(send(outer, inner4(), AF_INET), 0);
    EXPECT_EQ(reenter_once, nullptr) << "the soft interrupt was scheduled";
    EXPECT_EQ(reentered_error, EIO);
    EXPECT_EQ(reentered->if_oerrors, 1u);
    EXPECT_EQ(outer->if_oerrors, 0u);
    EXPECT_EQ(wire_->sent.size(), 1u) << "only the first packet left";
    // Not entered again: both tunnels send.
    EXPECT_EQ(send(reentered, inner4(), AF_INET), 0);
    EXPECT_EQ(send(outer, inner4(), AF_INET), 0);
    EXPECT_EQ(wire_->sent.size(), 3u);
    EXPECT_EQ(reentered->if_oerrors, 1u);
}

// The route to the outer destination leads back into the tunnel.
TEST_F(Tunnels, GifRouteThroughItselfIsRefused) {
    struct ifnet* g = gif(0);
    struct in_alias_request r = {};
    strlcpy(r.name, g->if_xname, sizeof r.name);
    r.addr = sin("10.9.9.1");
    r.dstaddr = sin("198.51.100.1");
    r.mask = sin("255.255.255.255");
    ASSERT_EQ(in_control(nullptr, SIOCAIFADDR, &r, g), 0);
    EXPECT_NE(g->if_flags & IFF_UP, 0) << "address initialisation sets up";
    ASSERT_EQ(set4(g, "192.0.2.2", "198.51.100.1"), 0);
    EXPECT_EQ(send(g, inner4(), AF_INET), 0);
    EXPECT_EQ(g->if_oerrors, 1u);
    EXPECT_TRUE(wire_->sent.empty());
    EXPECT_EQ(sc_of(g)->gif_ro.ro_rt, nullptr) << "the route cache dropped";
    // The address was added by this test and is not on the fixture's lists, so it is removed here
    // before TearDown destroys the interface.
    in_purgeif(g);
}

// A reconfiguration that fails after the old registration went: the old
// addresses are back, yet nothing may be queued for a soft interrupt that
// no longer exists.
TEST_F(Tunnels, GifFailedReconfigurationRefusesOutput) {
    struct ifnet* g = gif(0);
    ASSERT_EQ(set4(g, "192.0.2.2", "192.0.2.1"), 0);
    up(g);
    const struct encaptab* other = attach_pair("192.0.2.2", "192.0.2.7", nullptr);
    ASSERT_NE(other, nullptr);
    // The conflicting entry belongs to no gif interface, so the search for duplicate tunnels does
    // not see it. The refusal comes from the table itself, after the old registration has gone,
    // and therefore with EEXIST where a duplicate tunnel gives EADDRNOTAVAIL.
    EXPECT_EQ(set4(g, "192.0.2.2", "192.0.2.7"), EEXIST);
    struct ifreq ifr = {};
    ASSERT_EQ(gif_ioctl(g, SIOCGIFPDSTADDR, &ifr), 0);
    EXPECT_EQ(memcmp(&ifr.ifr_addr, &(const struct sockaddr_in&)sin("192.0.2.1"), 16), 0);
    EXPECT_EQ(sc_of(g)->gif_si, nullptr);
    // The addresses look configured and the interface is up, so the missing soft interrupt is what
    // must stop the packet. The two checks that follow make sure nothing was scheduled and nothing
    // was left in the send queue.
    EXPECT_EQ(send(g, inner4(), AF_INET), ENETDOWN);
    EXPECT_EQ(host::softints_pending(), 0);
    EXPECT_EQ(g->if_snd.ifq_len, 0);
    EXPECT_EQ(encap_detach(other), 0);
    // A later successful configuration brings output back.
    ASSERT_EQ(set4(g, "192.0.2.2", "192.0.2.1"), 0);
    EXPECT_EQ(send(g, inner4(), AF_INET), 0);
    EXPECT_EQ(wire_->sent.size(), 1u);
}

// Packets still queued when the soft interrupt is replaced or removed.
TEST_F(Tunnels, GifQueuedPacketsOnReconfiguration) {
    struct ifnet* g = gif(0);
    ASSERT_EQ(set4(g, "192.0.2.2", "192.0.2.9"), 0);
    up(g);
    struct sockaddr_in d = sin("198.51.100.8");
    ASSERT_EQ(gif_output(g, packet(inner4()), sa(&d), nullptr), 0);
    ASSERT_EQ(set4(g, "192.0.2.2", "192.0.2.1"), 0);
    host::softints_run();
    ASSERT_EQ(wire_->sent.size(), 1u) << "sent through the new configuration";
    EXPECT_EQ(memcmp(&wire_->sent[0][16], &(const struct in_addr&)a4("192.0.2.1"), 4), 0);
    ASSERT_EQ(gif_output(g, packet(inner4()), sa(&d), nullptr), 0);
    struct ifreq ifr = {};
    EXPECT_EQ(gif_ioctl(g, SIOCDIFPHYADDR, &ifr), 0);
    EXPECT_EQ(g->if_snd.ifq_len, 0);
    // The packet that was still queued when the configuration was removed is dropped and counted
    // as one output error.
    EXPECT_EQ(g->if_oerrors, 1u);
    host::softints_run();
    EXPECT_EQ(wire_->sent.size(), 1u);
}

TEST_F(Tunnels, GifInputChecksTheOuterHeader) {
    struct ifnet* g = gif(0);
    ASSERT_EQ(set4(g, "192.0.2.2", "192.0.2.1"), 0);
    up(g);
    const uint64_t nogif = stat_of(ipstat_percpu, IP_STAT_NOGIF);
    // The packet runs from the tunnel's far end to its near end and arrives on the interface that
    // also holds the route back, so it passes the ingress filter. The inner packet must then be
    // queued with the tunnel as its receiving interface.
    encap4_input(packet(ip4("192.0.2.1", "192.0.2.2", 4, inner4()), &wire_->ifp), 20, 4);
    std::vector<struct ifnet*> rcv;
    auto got = drain(ip_pktq, &rcv);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], inner4());
    EXPECT_EQ(rcv[0], g);
    EXPECT_EQ(g->if_ipackets, 1u);
    EXPECT_EQ(g->if_ibytes, inner4().size());
    encap4_input(packet(ip4("192.0.2.1", "192.0.2.2", 41, inner6()), &wire_->ifp), 20, 41);
    got = drain(ip6_pktq);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], inner6());

    // Arriving on an interface the route back does not use: dropped unless
    // link2 turns the ingress filter off.
    wire_if* other = attach_wire("tnw", 1, "203.0.113.2", "255.255.255.0", "203.0.113.255");
    encap4_input(packet(ip4("192.0.2.1", "192.0.2.2", 4, inner4()), &other->ifp), 20, 4);
    EXPECT_TRUE(drain(ip_pktq).empty());
    EXPECT_EQ(stat_of(ipstat_percpu, IP_STAT_NOGIF), nogif + 1);
    g->if_flags |= IFF_LINK2;
    // The same packet on the same interface now gets through, so the drop before it was the
    // ingress filter's doing.
    encap4_input(packet(ip4("192.0.2.1", "192.0.2.2", 4, inner4()), &other->ifp), 20, 4);
    EXPECT_EQ(drain(ip_pktq).size(), 1u);

    // Not up: dropped and counted.
    g->if_flags &= ~IFF_UP;
    encap4_input(packet(ip4("192.0.2.1", "192.0.2.2", 4, inner4()), &wire_->ifp), 20, 4);
    EXPECT_TRUE(drain(ip_pktq).empty());
    EXPECT_EQ(stat_of(ipstat_percpu, IP_STAT_NOGIF), nogif + 2);
}

// Far ends that must never send: the tunnel is pointed at each in turn
// (so that the table hands the packet over) and the packet is refused.
TEST_F(Tunnels, GifInputRefusesImpossibleSources) {
    struct ifnet* g = gif(0);
    up(g);
    // With link2 the ingress filter is off, so a refusal below comes from the source address
    // itself and not from the route back to it.
    g->if_flags |= IFF_LINK2;
    for (const char* src : {"127.0.0.1", "0.1.2.3", "255.1.2.3", "224.0.0.5", "239.255.0.1", "192.0.2.255"}) {
        ASSERT_EQ(set4(g, "192.0.2.2", src), 0) << src;
        const uint64_t nogif = stat_of(ipstat_percpu, IP_STAT_NOGIF);
        encap4_input(packet(ip4(src, "192.0.2.2", 4, inner4()), &wire_->ifp), 20, 4);
        EXPECT_TRUE(drain(ip_pktq).empty()) << src;
        EXPECT_EQ(stat_of(ipstat_percpu, IP_STAT_NOGIF), nogif + 1) << src;
    }
    EXPECT_EQ(g->if_ipackets, 0u);
}

TEST_F(Tunnels, GifInputEcn) {
    struct ifnet* g = gif(0);
    ASSERT_EQ(set4(g, "192.0.2.2", "192.0.2.1"), 0);
    up(g);
    struct row {
        bool link1;
        uint8_t outer, inner, result;
    } rows[] = {
        {true, 0x03, 0x02, 0x03}, {true, 0x01, 0x02, 0x02}, {true, 0x03, 0x00, 0x00},
        {false, 0x03, 0x02, 0x02}, {false, 0x03, 0x01, 0x01},
    };
    for (const row& r : rows) {
        g->if_flags = static_cast<short>(r.link1 ? g->if_flags | IFF_LINK1 : g->if_flags & ~IFF_LINK1);
        encap4_input(packet(ip4("192.0.2.1", "192.0.2.2", 4, inner4(r.inner), r.outer), &wire_->ifp), 20, 4);
        auto got = drain(ip_pktq);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0][1], r.result) << r.link1 << " " << int(r.outer) << " " << int(r.inner);
        // Marking CE changes the TOS byte, which the IPv4 header checksum covers. The checksum has
        // to be adjusted with it, or the next receiver would drop the packet.
        EXPECT_EQ(cksum(got[0], 0, 20), 0) << "the inner header's checksum kept true";
        encap4_input(packet(ip4("192.0.2.1", "192.0.2.2", 41, inner6(r.inner), r.outer), &wire_->ifp), 20, 41);
        got = drain(ip6_pktq);
        ASSERT_EQ(got.size(), 1u);
        // The class lies across two bytes. For a result of 0x03 the packet starts with 0x60 0x31:
        // the low half of the first byte gives 0, the high half of the second gives 3, and the
        // remaining 1 is the first digit of the label 0x12345.
        EXPECT_EQ(static_cast<uint8_t>((got[0][0] << 4) | (got[0][1] >> 4)), r.result);
        EXPECT_EQ(got[0][1] & 0x0f, 0x1) << "flow label kept";
    }
}

TEST_F(Tunnels, GifOverIpv6Input) {
    struct ifnet* g = gif(0);
    ASSERT_EQ(set6(g, "2001:db8::2", "2001:db8::1"), 0);
    up(g);
    const uint64_t nogif = stat_of(ip6stat_percpu, IP6_STAT_NOGIF);
    struct mbuf* m = packet(ip6("2001:db8::1", "2001:db8::2", 4, inner4()));
    int off = 40;
    // The IPv6 entry takes the mbuf and the offset by pointer. IPPROTO_DONE means the packet has
    // been consumed, so m must not be touched afterwards and is built anew for each case. The
    // offset is set again to 40, the size of the outer header.
    EXPECT_EQ(encap6_input(&m, &off, 4), IPPROTO_DONE);
    auto got = drain(ip_pktq);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], inner4());
    // Outer CE marks an ECN-capable inner IPv4 packet, its checksum kept.
    g->if_flags |= IFF_LINK1;
    m = packet(ip6("2001:db8::1", "2001:db8::2", 4, inner4(0x02), 0x03));
    off = 40;
    EXPECT_EQ(encap6_input(&m, &off, 4), IPPROTO_DONE);
    got = drain(ip_pktq);
    ASSERT_EQ(got.size(), 1u);
    // Comparing with a freshly built packet also covers the checksum, since inner4 computes it for
    // the new TOS byte.
    EXPECT_EQ(got[0], inner4(0x03));
    g->if_flags &= ~IFF_LINK1;
    // Outer CE reaches an ECN-capable inner IPv6 packet with link1.
    g->if_flags |= IFF_LINK1;
    m = packet(ip6("2001:db8::1", "2001:db8::2", 41, inner6(0x02), 0x03, 0x777));
    off = 40;
    EXPECT_EQ(encap6_input(&m, &off, 41), IPPROTO_DONE);
    got = drain(ip6_pktq);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], inner6(0x03));
    // From elsewhere: not the tunnel's, raw IPv6 input's.
    m = packet(ip6("2001:db8::9", "2001:db8::2", 4, inner4()));
    off = 40;
    (void)encap6_input(&m, &off, 4);
    EXPECT_TRUE(drain(ip_pktq).empty());
    // Handed over without the tunnel's tag: counted.
    m = packet(ip6("2001:db8::1", "2001:db8::2", 4, inner4()));
    off = 40;
    // Calling the gif input routine directly bypasses the table, so no tag names a tunnel. The
    // packet is consumed and counted without being passed on.
    EXPECT_EQ(in6_gif_input(&m, &off, 4), IPPROTO_DONE);
    EXPECT_EQ(stat_of(ip6stat_percpu, IP6_STAT_NOGIF), nogif + 1);
    // An unspecified outer destination: an output error per packet.
    ASSERT_EQ(set6(g, "2001:db8::2", "::"), 0);
    EXPECT_EQ(send(g, inner4(), AF_INET), 0);
    EXPECT_EQ(g->if_oerrors, 1u);
}

// ---- stf.

class Stf : public Tunnels {
protected:
    void SetUp() override {
        Tunnels::SetUp();
        ASSERT_EQ(stf_clone_create(&stf_cloner, 0), 0);
        stf_ = ifunit("stf0");
        ASSERT_NE(stf_, nullptr);
    }
    void TearDown() override {
        // address() put this entry on the interface by hand, so it has to come off before the base
        // class destroys the interface.
        if (ia_ != nullptr) ifa_remove(stf_, &ia_->ifa);
        Tunnels::TearDown();
    }
    // The 6to4 address, as address configuration leaves it: /16.
    void address(const char* a) {
        ia_ = static_cast<struct in6_ifaddr*>(kern_malloc(sizeof(struct in6_ifaddr), M_ZEROFILL));
        ia_->addr = sin6(a);
        ia_->prefixmask = sin6("ffff::");
        ia_->ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&ia_->addr);
        ia_->ifa.ifa_netmask = reinterpret_cast<struct sockaddr*>(&ia_->prefixmask);
        // The ioctl checks the address before it goes on the interface's list, so a refused
        // address ends the helper here and is never inserted.
        ASSERT_EQ(stf_ioctl(stf_, SIOCINITIFADDR, &ia_->ifa), 0);
        ifa_insert(stf_, &ia_->ifa);
    }
    int output(const bytes& inner, const char* nexthop) {
        const struct sockaddr_in6 d = sin6(nexthop);
        // Unlike gif, stf sends within the call. Routing failures come back as the return value,
        // and no soft interrupt has to run before the tests look at the outer interface.
        return stf_output(stf_, packet(inner), sa(&d), nullptr);
    }
    // An outer packet from `src` to our 192.0.2.2 carrying `inner`.
    void input(const char* src, const bytes& inner, uint8_t tos = 0) {
        encap4_input(packet(ip4(src, "192.0.2.2", 41, inner, tos), &wire_->ifp), 20, 41);
    }
    struct in6_ifaddr* ia_ = nullptr;
};

bytes from_peer(const char* src = "2002:c000:0201::1", uint8_t tc = 0) {
    return ip6(src, "2002:c000:0202::1", 59, kPayload, tc, 0x54321);
}

TEST_F(Stf, OneInterfaceWithItsSettings) {
    EXPECT_EQ(stf_clone_create(&stf_cloner, 1), EEXIST);
    EXPECT_EQ(stf_->if_type, IFT_STF);
    EXPECT_EQ(stf_->if_mtu, 1280u);
    EXPECT_EQ(stf_->if_flags, 0);
    struct ifreq ifr = {};
    ifr.ifr_mtu = 1279;
    EXPECT_EQ(stf_ioctl(stf_, SIOCSIFMTU, &ifr), EINVAL);
    ifr.ifr_mtu = 1400;
    EXPECT_EQ(stf_ioctl(stf_, SIOCSIFMTU, &ifr), 0);
    // Routes through the interface's addresses carry its MTU.
    struct rtentry rt = {};
    stf_rtrequest(RTM_ADD, &rt, nullptr);
    EXPECT_EQ(rt.rt_rmx.rmx_mtu, 1400u);
    // An IPv4 group is refused as the wrong family.
    ifr.ifr_addr = *sa(&(const struct sockaddr_in&)sin("224.0.0.1"));
    EXPECT_EQ(stf_ioctl(stf_, SIOCADDMULTI, &ifr), EAFNOSUPPORT);
}

TEST_F(Stf, AddressesItTakes) {
    struct row {
        bool v6;
        const char* a;
        int error;
    } rows[] = {
        {true, "2002:0a00:0001::1", EINVAL}, {true, "2002:ac14:0001::1", EINVAL}, {true, "2002:c0a8:0101::1", EINVAL},
        {true, "2001:db8::1", EINVAL},       {false, "192.0.2.2", EAFNOSUPPORT},   {true, "2002:c000:0202::1", 0},
    };
    for (const row& r : rows) {
        struct sockaddr_storage ss = {};
        struct ifaddr ifa = {};
        if (r.v6) {
            const struct sockaddr_in6 x = sin6(r.a);
            memcpy(&ss, &x, sizeof x);
        } else {
            const struct sockaddr_in x = sin(r.a);
            memcpy(&ss, &x, sizeof x);
        }
        ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&ss);
        EXPECT_EQ(stf_ioctl(stf_, SIOCINITIFADDR, &ifa), r.error) << r.a;
        // The route hook may be set only for an address that was accepted. The ifaddr lives on the
        // stack, which works because this test never puts it on the interface's list.
        EXPECT_EQ(ifa.ifa_rtrequest == stf_rtrequest, r.error == 0) << r.a;
    }
    EXPECT_NE(stf_->if_flags & IFF_UP, 0);
}

TEST_F(Stf, OutputGoesToTheEmbeddedAddress) {
    const bytes to6to4 = ip6("2002:c000:0202::1", "2002:c000:0201::1", 59, kPayload, 0xb9);
    stf_->if_flags |= IFF_UP;
    EXPECT_EQ(output(to6to4, "2002:c000:0201::1"), ENETDOWN) << "no 6to4 address yet";
    EXPECT_EQ(stf_->if_oerrors, 1u);
    address("2002:c000:0202::1");
    ASSERT_EQ(output(to6to4, "2002:c000:0201::1"), 0);
    ASSERT_EQ(wire_->sent.size(), 1u);
    const bytes& o = wire_->sent[0];
    EXPECT_EQ(o[0], 0x45);
    EXPECT_EQ(o[1], 0xb9) << "the traffic class copied without link1";
    EXPECT_EQ(get16(o, 2), o.size());
    EXPECT_EQ(get16(o, 6), 0);
    EXPECT_EQ(o[8], 30);
    EXPECT_EQ(o[9], 41);
    EXPECT_EQ(cksum(o, 0, 20), 0);
    EXPECT_EQ(memcmp(&o[12], &(const struct in_addr&)a4("192.0.2.2"), 4), 0);
    EXPECT_EQ(memcmp(&o[16], &(const struct in_addr&)a4("192.0.2.1"), 4), 0);
    EXPECT_EQ(bytes(o.begin() + 20, o.end()), to6to4);
    EXPECT_EQ(stf_->if_opackets, 1u);
    EXPECT_EQ(stf_->if_obytes, to6to4.size());
    EXPECT_EQ(tshark_fields({o}, "-e ip.ttl -e ip.flags.df -e ip.proto -e ip.checksum.status -e ip.dst -e ipv6.dst"),
              std::vector<std::string>{"30\t0\t41\t1\t192.0.2.1\t2002:c000:201::1"});

    // Beyond 2002::/16: through a 6to4 next hop, or not at all.
    const bytes beyond = ip6("2002:c000:0202::1", "2001:db8::99", 59, kPayload);
    // The destination 2001:db8::99 embeds no IPv4 address, so the outer one is taken from the next
    // hop instead: 2002:c000:0201::5 leads to 192.0.2.1.
    ASSERT_EQ(output(beyond, "2002:c000:0201::5"), 0);
    ASSERT_EQ(wire_->sent.size(), 2u);
    EXPECT_EQ(memcmp(&wire_->sent[1][16], &(const struct in_addr&)a4("192.0.2.1"), 4), 0);
    EXPECT_EQ(output(beyond, "2001:db8::1"), ENETUNREACH);
    // No IPv4 route to the embedded address.
    EXPECT_EQ(output(ip6("2002:c000:0202::1", "2002:cb00:7101::1", 59, kPayload), "2002:cb00:7101::1"),
              ENETUNREACH);
    EXPECT_EQ(stf_->if_oerrors, 3u);
    stf_->if_flags &= ~IFF_UP;
    EXPECT_EQ(output(to6to4, "2002:c000:0201::1"), ENETDOWN);
    EXPECT_EQ(stf_->if_oerrors, 3u) << "down: nothing counted";
}

TEST_F(Stf, InputRefusesImpossibleAddresses) {
    address("2002:c000:0202::1");
    input("192.0.2.1", from_peer());
    std::vector<struct ifnet*> rcv;
    auto got = drain(ip6_pktq, &rcv);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], from_peer());
    EXPECT_EQ(rcv[0], stf_);
    EXPECT_EQ(stf_->if_ipackets, 1u);
    // Outer sources; the route check is off so that only the address rules
    // decide.
    stf_->if_flags |= IFF_LINK2;
    for (const char* src : {"127.0.0.1", "169.254.1.1", "172.20.0.1", "10.1.1.1", "192.168.1.1", "224.0.0.1",
                            "0.0.0.1", "192.0.2.255"}) {
        input(src, from_peer());
        EXPECT_TRUE(drain(ip6_pktq).empty()) << src;
    }
    // Inner sources.
    for (const char* src : {"fe80::1", "fec0::1", "::ffff:192.0.2.1", "::192.0.2.1", "ff02::1", "ff01::1",
                            "2002:7f00:0001::1"}) {
        input("192.0.2.1", from_peer(src));
        EXPECT_TRUE(drain(ip6_pktq).empty()) << src;
    }
    input("192.0.2.1", from_peer("2001:db8::5"));
    EXPECT_EQ(drain(ip6_pktq).size(), 1u) << "a native source through a relay";
    EXPECT_EQ(stf_->if_ipackets, 2u);
}

TEST_F(Stf, FlagsTurnReceptionAndChecksOff) {
    address("2002:c000:0202::1");
    // A source whose route back is on another interface.
    wire_if* other = attach_wire("tnw", 1, "203.0.113.2", "255.255.255.0", "203.0.113.255");
    encap4_input(packet(ip4("203.0.113.9", "192.0.2.2", 41, from_peer("2002:cb00:7109::1")), &wire_->ifp), 20, 41);
    EXPECT_TRUE(drain(ip6_pktq).empty()) << "ingress filter";
    stf_->if_flags |= IFF_LINK2;
    encap4_input(packet(ip4("203.0.113.9", "192.0.2.2", 41, from_peer("2002:cb00:7109::1")), &wire_->ifp), 20, 41);
    EXPECT_EQ(drain(ip6_pktq).size(), 1u);
    (void)other;
    // link1: the ECN rules; CE reaches an ECT inner packet only.
    stf_->if_flags |= IFF_LINK1;
    input("192.0.2.1", from_peer("2002:c000:0201::1", 0x02), 0x03);
    auto got = drain(ip6_pktq);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], from_peer("2002:c000:0201::1", 0x03));
    // The outer bits 01 say ECN-capable but not congested, so the inner 0x02 must come out
    // unchanged.
    input("192.0.2.1", from_peer("2002:c000:0201::1", 0x02), 0x01);
    got = drain(ip6_pktq);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], from_peer("2002:c000:0201::1", 0x02));
    // link0: nothing is claimed; raw IPv4 input has it.
    stf_->if_flags |= IFF_LINK0;
    // The flags add up during the test, so link1 and link2 are still set. Link0 overrides them by
    // making the tunnel decline the packet before it looks at the rest.
    const int raw = rip_inputs;
    input("192.0.2.1", from_peer());
    EXPECT_TRUE(drain(ip6_pktq).empty());
    EXPECT_EQ(rip_inputs, raw + 1);
}

// A Packet Too Big quoting a gif6 tunnel's outer packet is taken as
// valid; one quoting a packet of nobody's is not.
TEST_F(Tunnels, PacketTooBigAboutTheTunnelIsValidated) {
    struct ifnet* g = gif(0);
    ASSERT_EQ(set6(g, "2001:db8::2", "2001:db8::1"), 0);
    up(g);
    for (const char* dst : {"2001:db8::1", "2001:db8::9"}) {
        // The ICMPv6 message: its own header, the error header with the
        // MTU, the quoted outer header of a tunnel packet.
        bytes quoted = ip6("2001:db8::2", dst, 4, inner4());
        // Type 2 is Packet Too Big, and the last four bytes are the reported MTU, 0x0500 or 1280.
        bytes icmp = {2, 0, 0, 0, 0, 0, 0x05, 0x00};
        icmp.insert(icmp.end(), quoted.begin(), quoted.end());
        bytes msg = ip6("2001:db8::ff", "2001:db8::2", 58, icmp);
        struct mbuf* m = packet(msg);
        struct in6_addr final_dst = a6(dst);
        struct ip6_ctlinput_args a = {};
        a.packet = m;
        a.icmp6 = mtod(m, uint8_t*) + 40;
        // The quoted header starts behind 40 bytes of IPv6 header and 8 of ICMPv6 header, at 48.
        // Its own 40 bytes end at 88, which is the offset passed on. The pointers go straight into
        // the mbuf, which works because packet() keeps the data in one piece.
        a.ip6 = reinterpret_cast<struct ip6_hdr*>(mtod(m, uint8_t*) + 48);
        a.offset = 48 + 40;
        a.final_destination = &final_dst;
        a.next_header = 4;
        const struct sockaddr_in6 src6 = sin6("2001:db8::2");
        a.source = &src6;
        const struct sockaddr_in6 s6 = sin6(dst);
        mtudisc_valid.clear();
        EXPECT_EQ(encap6_ctlinput(PRC_MSGSIZE, sa(&s6), &a), nullptr);
        // Ours first; raw IPv6's own report (no raw socket: invalid) after.
        EXPECT_EQ(mtudisc_valid, (std::vector<int>{strcmp(dst, "2001:db8::1") == 0 ? 1 : 0, 0})) << dst;
        // The control path only reads the packet, so the mbuf still belongs to the test and is
        // freed here.
        m_freem(m);
    }
    // Neither an IPv4 address nor an invalid command is looked at.
    const struct sockaddr_in s4 = sin("192.0.2.1");
    mtudisc_valid.clear();
    // The null argument would be a problem only if the call went on to use it, so this also shows
    // that the family is checked first. PRC_NCMDS below is one past the last valid command and is
    // turned away in the same manner.
    EXPECT_EQ(encap6_ctlinput(PRC_MSGSIZE, sa(&s4), nullptr), nullptr);
    const struct sockaddr_in6 s6 = sin6("2001:db8::1");
    EXPECT_EQ(encap6_ctlinput(PRC_NCMDS, sa(&s6), nullptr), nullptr);
    EXPECT_TRUE(mtudisc_valid.empty());
}

}  // namespace
