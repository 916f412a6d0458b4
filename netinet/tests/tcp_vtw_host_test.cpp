// The vestigial TIME_WAIT store: fat-pointer encoding and chain layout,
// exact lookups and their neighbours, port iteration, reclaim of the
// oldest, expiry on the test's callout clock and uptime, the enable
// switch under memory shortage, restart, and the pcb lookups consulting
// the store through the table's hooks.
//
// Connections are blocks of the test's own (socket, pcb, block); closing
// and timer cancelling are recorded doubles, and tcbtable is the test's
// table.

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "kern/tests/time_test_support.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/udp6_var.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in_pcb.h"
#include "netinet/tcp_var.h"
#include "netinet/tcp_vtw.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/uidinfo.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace host {
// The limit makes kernel page allocation fail on demand, and SIZE_MAX lifts it again. The count
// lets a test show that a failed set-up gave its pages back.
void uvm_km_set_page_limit(size_t pages);
size_t uvm_km_pages_in_use();
}  // namespace host

namespace {
// Both lists outlive a single test, so SetUp empties them. They hold pointers into blocks that the
// tests own.
std::vector<struct tcpcb*> closed;
std::vector<struct tcpcb*> cancelled;
}  // namespace

// The Internet switch and the rest of TCP are not in this program: the
// two of their objects that the IPv4 and loopback code read.
extern "C" {
const struct sockaddr_in in_any = {sizeof(struct sockaddr_in), AF_INET, 0, {0}, {0, 0, 0, 0, 0, 0, 0, 0}};
int tcp_do_loopback_cksum;
struct inpcb_table tcbtable;
// Only records the call and frees nothing, so a test can go on reading its connection's addresses
// and ports after the store has taken it over.
struct tcpcb* tcp_close(struct tcpcb* tp) {
    closed.push_back(tp);
    return nullptr;
}
void tcp_canceltimers(struct tcpcb* tp) { cancelled.push_back(tp); }
}

namespace {

struct in_addr ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    struct in_addr r;
    // The octets are widened before the shift because 192 << 24 would overflow an int. ip(10, 0,
    // 0, 1) is 0x0a000001 before htonl.
    r.s_addr = htonl(static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 | d);
    return r;
}

// A TIME-WAIT connection of the test's own.
struct Conn {
    // The four blocks point at one another, so a Conn must stay where it was built; a copy would
    // still point into the original.
    struct uidinfo ui = {};
    struct socket so = {};
    struct inpcb inp = {};
    struct tcpcb tp = {};
    struct in_addr laddr, faddr;
    uint16_t lport, fport;  // network order

    Conn(struct in_addr l, uint16_t lp, struct in_addr f, uint16_t fp, uint32_t msl) : laddr(l), faddr(f) {
        lport = htons(lp);
        fport = htons(fp);
        ui.ui_uid = 1000;
        so.so_uidinfo = &ui;
        inp.head.family = AF_INET;
        inp.head.socket = &so;
        inp.local_port = lport;
        inp.foreign_port = fport;
        inpcb_laddr(&inp) = l;
        inpcb_faddr(&inp) = f;
        tp.family = AF_INET;
        tp.inpcb = &inp;
        tp.state = TCPS_TIME_WAIT;
        tp.msl = msl;
        // Both sequence numbers depend on the foreign port, so a test can tell whose values a
        // vestige carries: port 4000 gives 8096 and 12192.
        tp.snd_nxt = 0x1000 + fp;
        tp.rcv_nxt = 0x2000 + fp;
    }
};

// Independent forms of the tags the store files vestiges under.
uint32_t conn_tag(struct in_addr f, uint16_t fp, struct in_addr l, uint16_t lp) {
    return ntohl(f.s_addr) + ntohl(l.s_addr) + fp + lp;  // host-order ports
}
uint32_t port_tag(uint16_t lport_net) {
    // Starts from the port in network order, unlike conn_tag, which takes host-order ports.
    // Passing htons(80) or a Conn's lport is right; a plain 80 would give another chain on a
    // little-endian machine.
    uint32_t t = lport_net;
    t ^= t << 11;
    t ^= t << 3;
    t += t >> 5;
    t ^= t << 4;
    t += t >> 17;
    t ^= t << 25;
    t += t >> 6;
    return t;
}

// Under the limits that SetUp sets, 60 lies above the local limit of 10 and falls in class 1,
// while 2 is within the loopback limit and falls in class 3.
constexpr uint32_t kRemote = 60;  // msl values as the blocks carry them
constexpr uint32_t kLoop = 2;

// Each test starts with the store unallocated and switched off, sets any sizes or limits it wants,
// and then calls enable. The connections are held through pointers, so a Conn* stays good while
// the vector grows, and they outlive TearDown.
struct Vtw : ::testing::Test {
    time_test::driven_clock clock;
    std::vector<std::unique_ptr<Conn>> conns;

    static void free_store(struct vtw_class* ctl, struct fatp_pool* fat, size_t esize) {
        // A null addr_hash means this family was not set up, so there is nothing to release.
        // Otherwise the sizes have to be worked out again, because kmem_free needs the size that
        // was allocated.
        if (fat->addr_hash != nullptr) {
            // The factor 2 covers the address and port chain heads, which share one allocation: 2
            // * 512 pointers of 8 bytes make 8192 bytes.
            kmem_free(fat->addr_hash, 2 * FATP_HASH_SIZE * sizeof(fatp_t*));
            kmem_free(fat->first, static_cast<size_t>(fat->last - fat->first + 1) * sizeof(fatp_t));
            // The distance is taken in bytes because the entries are larger family records, not
            // plain struct vtw. last is the final entry itself, hence the + 1: with 16 entries the
            // distance is 15. Class 0 spans the whole array, so its bounds serve for all classes.
            const size_t n =
                static_cast<size_t>(reinterpret_cast<char*>(ctl->last) - reinterpret_cast<char*>(ctl->first)) / esize + 1;
            kmem_free(ctl->first, n * esize);
        }
        // Clears every class and the pool, so that the next test's set-up finds null pointers and
        // allocates afresh.
        memset(ctl, 0, VTW_NCLASS * sizeof *ctl);
        memset(fat, 0, sizeof *fat);
    }

    void SetUp() override {
        net_host_setup();
        if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        // The pcb table and softnet_lock last for the whole program and are set up once; the
        // hooks, switches and limits below are put back for each test.
        static bool table_once;
        if (!table_once) {
            table_once = true;
            in_pcbinit(&tcbtable, 16, 16);
        }
        tcbtable.vtw_hooks = nullptr;
        tcp_vtw_was_enabled = 0;
        // The arrays are sized from this when the store is enabled, so a test that wants another
        // size must change it before enable().
        tcp_vtw_entries = 16;
        tcp_msl_enable = 1, tcp_msl_loop = 2, tcp_msl_local = 10, tcp_msl_remote = 60;
        tcp4_vtw_enable = tcp6_vtw_enable = 0;
        closed.clear();
        cancelled.clear();
        // The clock counts in microseconds, so this is 100 seconds.
        clock.advance(100 * 1000000u);  // uptime 100 s
        ASSERT_EQ(vtw_earlyinit(), 0);
    }
    void TearDown() override {
        // Lifts the page limit in case a test stopped early with it in force. The callout is
        // halted before the arrays go, since a later tick would walk freed entries, and the hooks
        // are cleared so that pcb lookups don't reach the freed store.
        host::uvm_km_set_page_limit(SIZE_MAX);
        callout_halt(&vtw_cs, nullptr);
        free_store(vtw_tcpv4, &fat_tcpv4, sizeof(vtw_v4_t));
        free_store(vtw_tcpv6, &fat_tcpv6, sizeof(vtw_v6_t));
        tcbtable.vtw_hooks = nullptr;
        tcp_vtw_was_enabled = 0;
    }

    void enable() {
        // The arrays come first and the switch second, because setting the variable directly
        // allocates nothing. On failure the ASSERT leaves this helper with the switch still off.
        ASSERT_EQ(vtw_control_init(AF_INET), 0);
        tcp4_vtw_enable = 1;
    }
    Conn* conn(struct in_addr l, uint16_t lp, struct in_addr f, uint16_t fp, uint32_t msl = kRemote) {
        conns.push_back(std::make_unique<Conn>(l, lp, f, fp, msl));
        return conns.back().get();
    }
    // A connection handed to the store; true when it became a vestige.
    bool add(Conn* c) { return vtw_add(AF_INET, &c->tp) == 1; }
    bool found(const Conn* c, struct vtw_match* out = nullptr) {
        struct vtw_match m;
        // The record is filled with a nonzero pattern so that the zero check below proves a miss
        // really wrote it.
        memset(&m, 0xa5, sizeof m);
        const int r = tcp_lookup_v4(c->faddr, c->fport, c->laddr, c->lport, &m);
        // The caller gets the record on a miss too, so it has to look at the result before using
        // m.vtw.
        if (out != nullptr) *out = m;
        if (r == 0) {
            const struct vtw_match zero = {};
            EXPECT_EQ(memcmp(&m, &zero, sizeof m), 0) << "a miss leaves the record zeroed";
        }
        return r == 1;
    }
    // One 200 ms step of uptime and of the callout clock.
    void tick() {
        // Uptime moves before the callouts run, so a handler started by clock_advance reads the
        // new time. Five ticks make a second.
        clock.advance(200000);
        host::clock_advance(hz / 5);
    }
    // Vestiges of the port, as the iterator returns them.
    std::vector<const struct vtw*> port_walk(struct in_addr laddr, uint16_t port) {
        std::vector<const struct vtw*> seen;
        // The port arrives in host order and is converted here, as in the comparison below.
        struct vtw_port_iter* it = tcp_init_ports_v4(laddr, htons(port), 1);
        struct vtw_match m;
        while (tcp_next_port_v4(it, &m) == 1) {
            EXPECT_EQ(m.lport, htons(port));
            seen.push_back(m.vtw);
            // Stops an iteration that goes round in circles. The record is then not zeroed, so the
            // check after the loop reports it.
            if (seen.size() > 64) break;
        }
        const struct vtw_match zero = {};
        EXPECT_EQ(memcmp(&m, &zero, sizeof m), 0) << "the end leaves the record zeroed";
        EXPECT_EQ(tcp_next_port_v4(it, &m), 0) << "an ended iteration stays ended";
        return seen;
    }
};

TEST_F(Vtw, SwitchedOffByDefaultNothingIsRecordedOrFound) {
    Conn* c = conn(ip(10, 0, 0, 1), 80, ip(10, 0, 0, 2), 4000);
    // The store hasn't even been allocated here, so adding, looking up and iterating must all cope
    // with null arrays.
    EXPECT_FALSE(add(c));
    EXPECT_TRUE(closed.empty()) << "the block stays in ordinary TIME-WAIT";
    EXPECT_FALSE(found(c));
    EXPECT_EQ(tcbtable.vtw_hooks, nullptr);
    struct vtw_match m;
    EXPECT_EQ(tcp_next_port_v4(tcp_init_ports_v4(c->laddr, c->lport, 1), &m), 0);
}

TEST_F(Vtw, AVestigeReplacesTheBlockAndCarriesItsFacts) {
    enable();
    Conn* c = conn(ip(10, 0, 0, 1), 80, ip(10, 0, 0, 2), 4000);
    // The options are set before the add because the vestige takes them from the socket at that
    // moment.
    c->so.so_options = SO_REUSEADDR | SO_REUSE_PORT;
    ASSERT_TRUE(add(c));
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0], &c->tp);
    ASSERT_EQ(cancelled.size(), 1u);
    // Adding the first vestige also puts the hooks on the table and starts the expiry callout.
    EXPECT_EQ(tcbtable.vtw_hooks, &tcp_hooks);
    EXPECT_EQ(tcp_vtw_was_enabled, 1);
    EXPECT_TRUE(callout_pending(&vtw_cs));

    struct vtw_match m;
    ASSERT_TRUE(found(c, &m));
    EXPECT_TRUE(m.valid);
    EXPECT_TRUE(m.ipv4);
    EXPECT_TRUE(m.reuse_addr);
    EXPECT_TRUE(m.reuse_port);
    EXPECT_EQ(m.uid, 1000u);
    EXPECT_EQ(m.snd_nxt, 0x1000u + 4000);
    EXPECT_EQ(m.rcv_nxt, 0x2000u + 4000);
    EXPECT_EQ(m.rcv_wnd, 0u);
    EXPECT_EQ(m.fport, htons(4000));
    EXPECT_EQ(m.lport, htons(80));
    EXPECT_EQ(memcmp(m.faddr, &c->faddr, 4), 0);
    EXPECT_EQ(memcmp(m.laddr, &c->laddr, 4), 0);
    EXPECT_EQ(m.ctl, &vtw_tcpv4[1]) << "a remote connection's class, not class 0";
}

// Sixteen vestiges under one 4-tuple tag (the ports swap between local
// and foreign), so one chain holds them all: slots fill from 14 down, the
// sixteenth opens a new head fat pointer, and every slot holds
// tag ^ xtra[slot] ^ (x | x << bits) for its entry x.
TEST_F(Vtw, FatPointersFillFromTheHighestSlotAndEncodeTheirEntries) {
    tcp_msl_enable = 0;  // class 0: all sixteen entries
    enable();
    const struct in_addr l = ip(10, 0, 0, 1), f = ip(10, 0, 0, 2);
    std::vector<Conn*> cs;
    for (int k = 0; k < 16; k++) {
        // lport + fport stays 5000.
        cs.push_back(conn(l, static_cast<uint16_t>(1000 + k), f, static_cast<uint16_t>(4000 - k)));
        ASSERT_TRUE(add(cs.back()));
    }
    // Any of the sixteen gives the same tag: 1000 + 4000 and 1015 + 3985 both add up to 5000.
    const uint32_t t = conn_tag(f, 4000, l, 1000);
    const struct vtw_class* ctl0 = &vtw_tcpv4[0];
    fatp_t* head = fat_tcpv4.addr_hash[t & 511];
    ASSERT_NE(head, nullptr);
    // Links between fat pointers are array indexes plus one, so 0 can mean the end of the chain;
    // hence the - 1 on the next line.
    ASSERT_NE(fatp_next_index(head), 0u) << "a second fat pointer of the chain";
    fatp_t* first = fat_tcpv4.first + (fatp_next_index(head) - 1);
    EXPECT_EQ(fatp_next_index(first), 0u);
    // 0x7fff is slots 0 to 14, all in use. The newer fat pointer at the head has only slot 14,
    // which is 0x4000.
    EXPECT_EQ(fatp_slot_bits(first), 0x7fffu);
    EXPECT_EQ(fatp_slot_bits(head), 0x4000u);

    struct row {
        int conn;
        const fatp_t* fp;
        int slot;
    };
    std::vector<row> rows;
    // Connection 0 sits in slot 14 of the older fat pointer and connection 14 in slot 0, which
    // leaves connection 15 for the new head.
    for (int k = 0; k < 15; k++) rows.push_back({k, first, 14 - k});
    rows.push_back({15, head, 14});
    for (const row& r : rows) {
        SCOPED_TRACE(r.conn);
        struct vtw_match m;
        ASSERT_TRUE(found(cs[r.conn], &m));
        const uint32_t x = static_cast<uint32_t>(
            (reinterpret_cast<char*>(m.vtw) - reinterpret_cast<char*>(ctl0->first)) / sizeof(vtw_v4_t));
        EXPECT_EQ(x, static_cast<uint32_t>(r.conn)) << "entries are handed out in array order";
        // The key packs the fat pointer's index plus one above four bits of slot: index 3 with
        // slot 14 gives (4 << 4) | 14, which is 78.
        EXPECT_EQ(m.vtw->addr_key, (static_cast<uint32_t>(r.fp - fat_tcpv4.first + 1) << 4) | r.slot);
        // The entry number is stored twice, side by side. With five index bits, entry 3 becomes 3
        // | (3 << 5), which is 99, before the tag and the slot's own constant are mixed in.
        EXPECT_EQ(r.fp->slot_tag[r.slot], t ^ fatp_xtra[r.slot] ^ (x | (x << ctl0->index_bits)));
        EXPECT_LT(x, ctl0->index_mask) << "no entry number is the all-ones mark";
    }
    // Each vestige also sits in the chain of its port's tag.
    for (Conn* c : cs) {
        struct vtw_match m;
        ASSERT_TRUE(found(c, &m));
        const uint32_t pk = m.vtw->port_key;
        // port_key is packed like addr_key, so shifting by 4 and taking 1 off gives the fat
        // pointer, and the low four bits give the slot.
        const fatp_t* pfp = fat_tcpv4.first + ((pk >> 4) - 1);
        bool on_chain = false;
        // The walk covers the whole chain, because the sixteen ports may share chains and an entry
        // need not be in the head.
        for (const fatp_t* p = fat_tcpv4.port_hash[port_tag(c->lport) & 511]; p != nullptr;
             p = fatp_next_index(p) ? fat_tcpv4.first + (fatp_next_index(p) - 1) : nullptr)
            on_chain = on_chain || p == pfp;
        EXPECT_TRUE(on_chain);
        EXPECT_TRUE(fatp_slot_bits(pfp) & (1u << (pk & 0xf)));
    }
}

// Every one of the class-0 entries, the last included, can be found and,
// once aged out, leaves its chains empty again.
TEST_F(Vtw, EveryEntryIsFoundAndItsSlotsAreFreedOnExpiry) {
    tcp_msl_enable = 0;
    enable();
    // Taken before the first add, so it counts a pool from which no chain has drawn yet.
    const int free0 = fat_tcpv4.free_count;
    std::vector<Conn*> cs;
    for (int k = 0; k < 16; k++) {
        // Sixteen local addresses give sixteen neighbouring tags and so sixteen separate 4-tuple
        // chains, while the shared port 80 puts all of them on a single port chain.
        cs.push_back(conn(ip(10, 0, 1, static_cast<uint8_t>(k + 1)), 80, ip(10, 0, 2, 1), 5000));
        ASSERT_TRUE(add(cs.back()));
    }
    for (int k = 0; k < 16; k++) EXPECT_TRUE(found(cs[k])) << "vestige " << k;
    // 301 ticks are 60.2 seconds, one step past the 60-second lifetime.
    for (int i = 0; i < 60 * 5 + 1; i++) tick();
    for (int k = 0; k < 16; k++) EXPECT_FALSE(found(cs[k])) << "vestige " << k;
    EXPECT_EQ(vtw_tcpv4[0].used_count, 0);
    EXPECT_EQ(vtw_tcpv4[0].free_count, 16);
    // Sole chain heads stay, emptied.
    for (int k = 0; k < 16; k++) {
        const Conn* c = cs[k];
        const fatp_t* h = fat_tcpv4.addr_hash[conn_tag(c->faddr, 5000, c->laddr, 80) & 511];
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(fatp_slot_bits(h), 0u) << "vestige " << k << " left a slot behind";
    }
    const fatp_t* ph = fat_tcpv4.port_hash[port_tag(htons(80)) & 511];
    ASSERT_NE(ph, nullptr);
    EXPECT_EQ(fatp_slot_bits(ph), 0u);
    EXPECT_EQ(fatp_next_index(ph), 0u) << "the emptied second fat pointer went back to the pool";
    // At the peak 18 fat pointers were out: 16 for the 4-tuples and 2 for the port, whose chain
    // needs a second one after 15 slots. Only that second one is returned, so 17 stay out.
    EXPECT_EQ(fat_tcpv4.free_count, free0 - 17);  // 16 4-tuple chain heads and the port chain's head
}

// A lookup names exactly the 4-tuple: one field off, or a tuple whose
// tag lands on the same chain (same tag, or 512 apart), finds nothing.
TEST_F(Vtw, LookupsFindExactlyTheTupleAndNotItsNeighbours) {
    enable();
    const struct in_addr l = ip(10, 0, 0, 1), f = ip(10, 0, 0, 2);
    Conn* a = conn(l, 80, f, 4000);
    // The two tags differ by 4512 - 4000 = 512, so their low nine bits agree and both share a
    // chain.
    Conn* b = conn(l, 80, f, 4512);  // tag 512 above a's: a's chain
    ASSERT_TRUE(add(a));
    ASSERT_TRUE(add(b));
    struct vtw_match m;
    ASSERT_TRUE(found(a, &m));
    EXPECT_EQ(m.fport, htons(4000));
    ASSERT_TRUE(found(b, &m));
    EXPECT_EQ(m.fport, htons(4512));

    struct probe {
        const char* what;
        struct in_addr l;
        uint16_t lp;
        struct in_addr f;
        uint16_t fp;
    };
    // The first four probes move the tag by one. The swapped ones keep the very same tag, so only
    // comparing the stored addresses and ports can reject them. Port 5024 reaches the same chain
    // with a different tag.
    const probe misses[] = {
        {"foreign port + 1", l, 80, f, 4001},
        {"local port + 1", l, 81, f, 4000},
        {"foreign address + 1", l, 80, ip(10, 0, 0, 3), 4000},
        {"local address + 1", ip(10, 0, 0, 2), 80, f, 4000},
        {"ports swapped: the same tag", l, 4000, f, 80},
        {"addresses swapped: the same tag", f, 80, l, 4000},
        {"same chain, 1024 above", l, 80, f, 5024},
    };
    for (const probe& p : misses) {
        // The probe is never added; found only reads its addresses and ports, so it can live on
        // the stack.
        Conn probe_conn(p.l, p.lp, p.f, p.fp, kRemote);
        EXPECT_FALSE(found(&probe_conn)) << p.what;
    }
}

TEST_F(Vtw, AFullClassReclaimsItsOldestBeforeItsTime) {
    enable();
    std::vector<Conn*> cs;
    for (int k = 0; k < 6; k++) {
        cs.push_back(conn(ip(10, 0, 0, 1), 80, ip(192, 168, 0, 2), static_cast<uint16_t>(4000 + k)));
        ASSERT_TRUE(add(cs.back()));
        // Only uptime moves here, not the callout clock, so no expiry tick runs and the first
        // vestige can go only by being reclaimed.
        clock.advance(1000000);  // distinct expiries
    }
    EXPECT_FALSE(found(cs[0])) << "the oldest of the five remote entries made room";
    for (int k = 1; k < 6; k++) EXPECT_TRUE(found(cs[k])) << k;
    // Class 1 owns five of the sixteen entries, so the sixth add has to take one back.
    EXPECT_EQ(vtw_tcpv4[1].used_count, 5);
    EXPECT_EQ(vtw_tcpv4[1].free_count, 0);
    // Each of the six adds closed its block, including the one that had to reclaim an entry.
    EXPECT_EQ(closed.size(), 6u);
    // The other classes are untouched: a loopback vestige still fits.
    Conn* lo = conn(ip(127, 0, 0, 1), 80, ip(127, 0, 0, 1), 5000, kLoop);
    ASSERT_TRUE(add(lo));
    EXPECT_TRUE(found(cs[1]));
    EXPECT_TRUE(found(lo));
}

TEST_F(Vtw, IterationVisitsEachVestigeOfThePortOnce) {
    enable();
    const struct in_addr l = ip(10, 0, 0, 1);
    std::vector<Conn*> on80;
    for (int k = 0; k < 3; k++) {
        on80.push_back(conn(l, 80, ip(192, 168, 0, static_cast<uint8_t>(k + 1)), 4000));
        ASSERT_TRUE(add(on80.back()));
    }
    ASSERT_TRUE(add(conn(l, 81, ip(192, 168, 0, 1), 4000)));
    std::vector<const struct vtw*> seen = port_walk(l, 80);
    ASSERT_EQ(seen.size(), 3u);
    // A set drops repeats, so its size of 3 shows that no vestige was returned twice.
    EXPECT_EQ(std::set<const struct vtw*>(seen.begin(), seen.end()).size(), 3u);
    EXPECT_EQ(port_walk(l, 81).size(), 1u);
    EXPECT_EQ(port_walk(l, 82).size(), 0u);
}

// Sixteen on one port span two fat pointers of the port chain.
TEST_F(Vtw, IterationCrossesFatPointersOfThePortChain) {
    tcp_msl_enable = 0;
    enable();
    const struct in_addr l = ip(10, 0, 0, 1);
    // A fat pointer has 15 slots, so the sixteenth vestige needs a second one and the iterator
    // must follow the link between them.
    for (int k = 0; k < 16; k++) ASSERT_TRUE(add(conn(l, 443, ip(192, 168, 1, static_cast<uint8_t>(k + 1)), 4000)));
    std::vector<const struct vtw*> seen = port_walk(l, 443);
    EXPECT_EQ(seen.size(), 16u);
    EXPECT_EQ(std::set<const struct vtw*>(seen.begin(), seen.end()).size(), 16u);
}

struct lifetime_case {
    const char* what;
    uint32_t msl;
    int seconds;
};

// Inheriting from Vtw gives each parameter its own fresh store, so the cases don't share vestiges
// or clock time.
class VtwLifetime : public Vtw, public ::testing::WithParamInterface<lifetime_case> {};

// The vestige lives its class's lifetime on the 200 ms tick; once the
// store is empty the tick stops and the hooks leave tcbtable.
TEST_P(VtwLifetime, ExpiresAfterItsClassLifetime) {
    const lifetime_case& p = GetParam();
    enable();
    Conn* c = conn(ip(10, 0, 0, 1), 80, ip(10, 0, 0, 2), 4000, p.msl);
    ASSERT_TRUE(add(c));
    // Five ticks a second: the loopback case has 10 ticks, is still found after 9 (1.8 seconds)
    // and is gone after the tenth.
    const int ticks = p.seconds * 5;
    for (int i = 0; i < ticks - 1; i++) tick();
    EXPECT_TRUE(found(c)) << "alive 200 ms before its end";
    EXPECT_EQ(tcbtable.vtw_hooks, &tcp_hooks);
    tick();
    EXPECT_FALSE(found(c)) << "gone at its end";
    EXPECT_EQ(tcbtable.vtw_hooks, nullptr);
    EXPECT_EQ(tcp_vtw_was_enabled, 0);
    EXPECT_FALSE(callout_pending(&vtw_cs));
}

// The names become part of the test names, so each must be unique and a valid identifier part.
INSTANTIATE_TEST_SUITE_P(Classes, VtwLifetime,
                         ::testing::Values(lifetime_case{"remote", kRemote, 60}, lifetime_case{"local", 10, 10},
                                           lifetime_case{"loopback", kLoop, 2}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Vtw, LookupMissesAVestigeAgedOutEvenWhenItsSlotIsReused) {
    enable();
    Conn* old = conn(ip(10, 0, 0, 1), 80, ip(10, 0, 0, 2), 4000, kLoop);
    ASSERT_TRUE(add(old));
    for (int i = 0; i < 2 * 5; i++) tick();
    ASSERT_FALSE(found(old));
    // The same chain and the freed slot again, another tuple.
    Conn* next = conn(ip(10, 0, 0, 1), 4000, ip(10, 0, 0, 2), 80, kLoop);
    ASSERT_TRUE(add(next));
    EXPECT_TRUE(found(next));
    EXPECT_FALSE(found(old));
}

TEST_F(Vtw, RestartGivesTheVestigeAFreshLifetime) {
    enable();
    Conn* c = conn(ip(10, 0, 0, 1), 80, ip(10, 0, 0, 2), 4000, kLoop);
    ASSERT_TRUE(add(c));
    for (int i = 0; i < 5; i++) tick();  // 1 s of its 2
    struct vtw_match m;
    ASSERT_TRUE(found(c, &m));
    const struct vtw* before = m.vtw;
    // Restarting uses up the record: valid is cleared, and a new lookup is needed to reach the
    // vestige's new entry.
    vtw_restart(&m);
    EXPECT_FALSE(m.valid);
    struct vtw_match again;
    ASSERT_TRUE(found(c, &again));
    EXPECT_NE(again.vtw, before) << "a new entry";
    EXPECT_EQ(again.snd_nxt, 0x1000u + 4000);
    EXPECT_EQ(again.rcv_nxt, 0x2000u + 4000);
    EXPECT_EQ(again.uid, 1000u);
    // 5 + 9 ticks put the vestige past its original end at 2 seconds, so finding it here proves
    // that the restart renewed it. The next tick completes 2 seconds from the restart.
    for (int i = 0; i < 9; i++) tick();  // 2.8 s from the start, 1.8 s from the restart
    EXPECT_TRUE(found(c));
    tick();
    EXPECT_FALSE(found(c));
    EXPECT_EQ(vtw_tcpv4[3].used_count, 0) << "the old entry was released too";
}

// A restart in a full class reclaims the restarted vestige itself and
// hands its entry out again: the vestige stays, once.
TEST_F(Vtw, RestartInAFullClassKeepsTheVestige) {
    enable();
    std::vector<Conn*> cs;
    for (int k = 0; k < 5; k++) {
        cs.push_back(conn(ip(127, 0, 0, 1), 80, ip(127, 0, 0, 1), static_cast<uint16_t>(5000 + k), kLoop));
        ASSERT_TRUE(add(cs.back()));
        // The steps add up to half a second, well inside the 2-second lifetime, and make cs[0]
        // clearly the oldest.
        clock.advance(100000);
    }
    struct vtw_match m;
    ASSERT_TRUE(found(cs[0], &m));
    vtw_restart(&m);
    for (Conn* c : cs) EXPECT_TRUE(found(c));
    EXPECT_EQ(vtw_tcpv4[3].used_count, 5);
    // Five rather than six shows that the restarted vestige was not left on the port chain twice.
    EXPECT_EQ(port_walk(ip(127, 0, 0, 1), 80).size(), 5u);
}

// With three entries each class has one: making room for the restart
// frees the vestige's own entry and hands it out again.
TEST_F(Vtw, RestartInAOneEntryClassKeepsTheVestige) {
    // Three entries split into thirds of one. This has to come before enable(), which sizes the
    // array.
    tcp_vtw_entries = 3;
    enable();
    ASSERT_EQ(vtw_tcpv4[3].free_count, 1);
    Conn* c = conn(ip(127, 0, 0, 1), 80, ip(127, 0, 0, 1), 5000, kLoop);
    ASSERT_TRUE(add(c));
    struct vtw_match m;
    ASSERT_TRUE(found(c, &m));
    vtw_restart(&m);
    EXPECT_TRUE(found(c));
    EXPECT_EQ(vtw_tcpv4[3].used_count, 1);
    EXPECT_EQ(vtw_tcpv4[3].free_count, 0);
    for (int i = 0; i < 2 * 5; i++) tick();
    EXPECT_FALSE(found(c));
    EXPECT_EQ(vtw_tcpv4[3].used_count, 0);
    // The vestige was filed twice, once by the add and once by the restart. An empty head shows
    // that both slots were cleared.
    const fatp_t* h = fat_tcpv4.addr_hash[conn_tag(c->faddr, 5000, c->laddr, 80) & 511];
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fatp_slot_bits(h), 0u) << "no slot left behind";
}

// The pcb layer sees the store through the hooks on tcbtable.
TEST_F(Vtw, PcbLookupsReportVestigesThroughTheHooks) {
    enable();
    Conn* c = conn(ip(10, 0, 0, 1), 80, ip(10, 0, 0, 2), 4000);
    ASSERT_TRUE(add(c));
    // The record is cleared before each lookup, so an earlier hit can't be taken for a new one.
    // The lookups return null throughout because the table has no real pcb; the vestige shows only
    // in v.
    struct vtw_match v = {};
    EXPECT_EQ(in_pcblookup_connect(&tcbtable, c->faddr, c->fport, c->laddr, c->lport, &v), nullptr);
    EXPECT_TRUE(v.valid);
    EXPECT_EQ(v.uid, 1000u);
    v = {};
    EXPECT_EQ(in_pcblookup_connect(&tcbtable, c->faddr, htons(4001), c->laddr, c->lport, &v), nullptr);
    EXPECT_FALSE(v.valid);
    v = {};
    EXPECT_EQ(in_pcblookup_port(&tcbtable, c->laddr, c->lport, 1, &v), nullptr);
    EXPECT_TRUE(v.valid) << "the port is held by the vestige";
    v = {};
    EXPECT_EQ(in_pcblookup_port(&tcbtable, c->laddr, htons(81), 1, &v), nullptr);
    EXPECT_FALSE(v.valid);
}

// An IPv6 TIME-WAIT connection of the test's own.
struct Conn6 {
    // As with Conn, the blocks point at one another, so a Conn6 has to stay where it was built;
    // the test keeps both on the heap.
    struct uidinfo ui = {};
    struct socket so = {};
    struct in6pcb in6p = {};
    struct tcpcb tp = {};

    Conn6(const struct in6_addr& l, uint16_t lp, const struct in6_addr& f, uint16_t fp, bool v6only) {
        ui.ui_uid = 7;
        so.so_uidinfo = &ui;
        in6p.head.family = AF_INET6;
        in6p.head.socket = &so;
        in6p.local_port = htons(lp);
        in6p.foreign_port = htons(fp);
        in6p.flags = v6only ? IN6PCBF_V6ONLY : 0;
        in6pcb_laddr(&in6p) = l;
        in6pcb_faddr(&in6p) = f;
        tp.family = AF_INET6;
        tp.in6pcb = &in6p;
        tp.msl = kRemote;
        tp.snd_nxt = 11;
        tp.rcv_nxt = 22;
    }
};

// Builds 2001:db8::last. Another first octet gives an address that differs in nothing but its
// first byte, as the mismatch probe below needs.
struct in6_addr ip6(uint8_t last, uint8_t first = 0x20) {
    struct in6_addr a = {};
    a.s6_addr[0] = first;
    a.s6_addr[1] = 0x01;
    a.s6_addr[2] = 0x0d;
    a.s6_addr[3] = 0xb8;
    a.s6_addr[15] = last;
    return a;
}

// The IPv6 store: its own array and hashes, the tag of the stored words
// and ports, the IPv6-only bit, exact matches and the port iteration.
TEST_F(Vtw, IPv6VestigesAreFoundExactlyWithTheirIPv6OnlyBit) {
    ASSERT_EQ(vtw_control_init(AF_INET6), 0);
    tcp6_vtw_enable = 1;
    const struct in6_addr l = ip6(1), f = ip6(2);
    auto a = std::make_unique<Conn6>(l, 80, f, 4000, true);
    auto b = std::make_unique<Conn6>(l, 80, ip6(3), 4000, false);
    ASSERT_EQ(vtw_add(AF_INET6, &a->tp), 1);
    ASSERT_EQ(vtw_add(AF_INET6, &b->tp), 1);
    EXPECT_EQ(closed.size(), 2u);
    EXPECT_EQ(vtw_tcpv6[1].used_count, 2);
    EXPECT_EQ(vtw_tcpv4[1].used_count, 0) << "the families keep apart";

    struct vtw_match m;
    ASSERT_EQ(tcp_lookup_v6(&f, htons(4000), &l, htons(80), &m), 1);
    EXPECT_TRUE(m.valid);
    EXPECT_FALSE(m.ipv4);
    EXPECT_TRUE(m.v6only);
    EXPECT_EQ(m.uid, 7u);
    EXPECT_EQ(m.snd_nxt, 11u);
    EXPECT_EQ(m.rcv_nxt, 22u);
    EXPECT_EQ(memcmp(m.faddr, &f, 16), 0);
    EXPECT_EQ(memcmp(m.laddr, &l, 16), 0);
    EXPECT_EQ(m.ctl, &vtw_tcpv6[1]);

    // The slot holds the tag of the stored form: ports plus the XOR of
    // the eight address words.
    uint32_t w = 0;
    // The shared prefix words cancel out: for ::1 and ::2 only 1 ^ 2 = 3 is left, in the last
    // byte.
    for (int i = 0; i < 4; i++) w ^= f.s6_addr32[i] ^ l.s6_addr32[i];
    // The ports go in as stored, in network order, unlike the host-order sum of the IPv4 tag.
    // Swapping the two ends still gives the same value.
    const uint32_t t = static_cast<uint32_t>(htons(4000)) + htons(80) + w;
    const uint32_t key = m.vtw->addr_key;
    const fatp_t* fp = fat_tcpv6.first + ((key >> 4) - 1);
    // Entries are numbered from the start of class 0, which covers the whole array, and not from
    // the start of the vestige's own class.
    const uint32_t x = static_cast<uint32_t>(
        (reinterpret_cast<char*>(m.vtw) - reinterpret_cast<char*>(vtw_tcpv6[0].first)) / sizeof(vtw_v6_t));
    EXPECT_EQ(fp->slot_tag[key & 0xf], t ^ fatp_xtra[key & 0xf] ^ (x | (x << vtw_tcpv6[0].index_bits)));
    bool on_chain = false;
    for (const fatp_t* p = fat_tcpv6.addr_hash[t & 511]; p != nullptr;
         p = fatp_next_index(p) ? fat_tcpv6.first + (fatp_next_index(p) - 1) : nullptr)
        on_chain = on_chain || p == fp;
    EXPECT_TRUE(on_chain);

    ASSERT_EQ(tcp_lookup_v6(&b->in6p.ip6_template.ip6_dst, htons(4000), &l, htons(80), &m), 1);
    EXPECT_FALSE(m.v6only);
    const struct in6_addr other = ip6(2, 0xfe);
    EXPECT_EQ(tcp_lookup_v6(&other, htons(4000), &l, htons(80), &m), 0);
    EXPECT_EQ(tcp_lookup_v6(&f, htons(4001), &l, htons(80), &m), 0);
    EXPECT_EQ(tcp_lookup_v6(&l, htons(80), &f, htons(4000), &m), 0) << "swapped ends: the same tag";
    // Not in the IPv4 store.
    struct in_addr f4, l4;
    // The first four bytes of each IPv6 address stand in as an IPv4 address, to check that the
    // other family's store doesn't answer.
    memcpy(&f4, &f, 4);
    memcpy(&l4, &l, 4);
    EXPECT_EQ(tcp_lookup_v4(f4, htons(4000), l4, htons(80), &m), 0);

    int n = 0;
    struct vtw_port_iter* it = tcp_init_ports_v6(&l, htons(80), 0);
    while (tcp_next_port_v6(it, &m) == 1 && n < 10) n++;
    EXPECT_EQ(n, 2);
}

// Stands in for a sysctl tree node whose data is the given variable, so a test can call the
// handler directly. set passes only a new value and get only an old-value buffer.
struct node_for {
    struct sysctlnode node = {};
    explicit node_for(int* var) {
        node.sysctl_flags = SYSCTL_VERSION | SYSCTL_T_INT | SYSCTL_F_READWRITE;
        node.sysctl_data = var;
        node.sysctl_size = sizeof(int);
    }
    int set(int v) { return sysctl_tcp_vtw_enable(nullptr, 0, nullptr, nullptr, &v, sizeof v, nullptr, nullptr, &node); }
    int get(int* v) {
        size_t len = sizeof *v;
        return sysctl_tcp_vtw_enable(nullptr, 0, v, &len, nullptr, 0, nullptr, nullptr, &node);
    }
};

TEST_F(Vtw, EnablingWithoutMemoryFailsAndKeepsTheSwitch) {
    node_for sw(&tcp4_vtw_enable);
    // 2 leaves bit 0 clear, and the refused adds below show that this value doesn't switch the
    // store on. It also makes a wrongly restored switch visible.
    tcp4_vtw_enable = 2;  // an unrelated bit set
    struct limit_case {
        size_t extra_pages;
        const char* message;
    };
    // No page at all: the chain heads; room for the heads alone: the fat
    // pointers, and the heads go back.
    const limit_case cases[] = {
        {0, "vtw_control_init: could not allocate 8192 bytes for hash anchors"},
        {2, "vtw_control_init: could not allocate 131200 bytes for fatp_t array"},
    };
    for (const limit_case& lc : cases) {
        SCOPED_TRACE(lc.message);
        const size_t in_use = host::uvm_km_pages_in_use();
        // The limit is relative to the pages already in use, so 0 refuses the first allocation,
        // while 2 admits the 8192 bytes of chain heads and refuses the next one.
        host::uvm_km_set_page_limit(in_use + lc.extra_pages);
        {
            time_test::log_capture log;
            EXPECT_EQ(sw.set(3), ENOMEM);
            EXPECT_NE(std::string(log.text()).find(lc.message), std::string::npos) << log.text();
        }
        EXPECT_EQ(host::uvm_km_pages_in_use(), in_use) << "what was taken went back";
        // Lifted inside the loop so that the next case starts without a limit, and so that the
        // last set(3) can succeed.
        host::uvm_km_set_page_limit(SIZE_MAX);
        EXPECT_EQ(tcp4_vtw_enable, 2);
        int v = -1;
        EXPECT_EQ(sw.get(&v), 0);
        EXPECT_EQ(v, 2);
        Conn* c = conn(ip(10, 0, 0, 1), 80, ip(10, 0, 0, 2), 4000);
        EXPECT_FALSE(add(c));
    }
    EXPECT_EQ(sw.set(3), 0);
    EXPECT_EQ(tcp4_vtw_enable, 3);
    Conn* c = conn(ip(10, 0, 0, 1), 80, ip(10, 0, 0, 2), 4000);
    EXPECT_TRUE(add(c));
    EXPECT_EQ(sw.set(0), 0) << "switching off needs nothing";
    EXPECT_EQ(tcp4_vtw_enable, 0);
    // Switching off keeps the arrays, and lookups still consult them; only new vestiges are
    // refused.
    EXPECT_TRUE(found(c)) << "existing vestiges age out in their time";
}

TEST_F(Vtw, TheSwitchHandlerServesOnlyTheTwoFamilySwitches) {
    int other = 0;
    // This node differs from a good one only in the variable it points to, which is what the
    // handler has to tell apart.
    node_for bad(&other);
    EXPECT_EQ(bad.set(1), ENOENT);
    EXPECT_EQ(other, 0);
    node_for six(&tcp6_vtw_enable);
    EXPECT_EQ(six.set(1), 0);
    EXPECT_EQ(tcp6_vtw_enable, 1);
    // Setting the switch through the handler also allocates the family's store, so no separate
    // vtw_control_init is needed.
    EXPECT_NE(fat_tcpv6.addr_hash, nullptr);
    EXPECT_EQ(vtw_control_init(AF_APPLETALK), EAFNOSUPPORT);
    EXPECT_EQ(vtw_control(AF_APPLETALK, 60), nullptr);
}

TEST_F(Vtw, SetUpGivesTheClassesTheirThirds) {
    enable();
    const struct vtw_class* c = vtw_tcpv4;
    // Divides by the size of the IPv4 record, because the class pointers have the smaller common
    // type.
    auto idx = [&](const struct vtw* e) {
        return static_cast<int>((reinterpret_cast<const char*>(e) - reinterpret_cast<const char*>(c[0].first)) /
                                sizeof(vtw_v4_t));
    };
    EXPECT_EQ(idx(c[0].last), 15);
    EXPECT_EQ(c[0].free_count, 16);
    // 16 / 3 is 5, so classes 1 to 3 get five entries each and entry 15 belongs to class 0 alone.
    // Class 0 overlaps the others because it is used in their place when tcp_msl_enable is 0.
    const int ranges[4][2] = {{0, 15}, {0, 4}, {5, 9}, {10, 14}};
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(idx(c[k].first), ranges[k][0]);
        EXPECT_EQ(idx(c[k].last), ranges[k][1]);
        EXPECT_EQ(c[k].next_alloc, c[k].first);
        EXPECT_EQ(c[k].oldest, nullptr);
        EXPECT_EQ(c[k].class_index, k);
        EXPECT_EQ(c[k].class0, &c[0]);
        EXPECT_EQ(c[k].fat, &fat_tcpv4);
        EXPECT_TRUE(c[k].is_v4);
    }
    EXPECT_EQ(fat_tcpv4.free_count, 2050);
    EXPECT_EQ(fat_tcpv4.hash_mask, 511u);
    EXPECT_EQ(fat_tcpv4.free_list, fat_tcpv4.first);
    EXPECT_EQ(fat_tcpv4.last - fat_tcpv4.first, 2049);
    // Class choice by MSL, signed.
    const struct { uint32_t msl; int cls; } choice[] = {{0, 3}, {2, 3}, {3, 2}, {10, 2}, {11, 1}, {60, 1},
                                                         {0xffffffffu, 3}};
    // The limits are inclusive: 2 is still loopback, 3 and 10 are local, and 11 is remote. Read as
    // signed, 0xffffffff is -1 and so falls below the loopback limit.
    for (const auto& ch : choice) EXPECT_EQ(vtw_control(AF_INET, ch.msl), &vtw_tcpv4[ch.cls]) << ch.msl;
    // With the classes switched off, an msl of 2, which was class 3 above, now gets class 0.
    tcp_msl_enable = 0;
    EXPECT_EQ(vtw_control(AF_INET, 2), &vtw_tcpv4[0]);
}

}  // namespace
