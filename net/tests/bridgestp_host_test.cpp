// The bridge's spanning tree on the host: bridges of the test's own with
// Ethernet members joined by fake segments.  What the tree sends through
// bridge_enqueue (wrapped) is recorded and, when the test pumps, handed to
// bstp_input of every other port on the segment; the virtual clock runs
// each bridge's once-a-second callout.

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/bpf.h"
#include "net/if.h"
#include "net/if_bridgevar.h"
#include "net/if_ether.h"
#include "net/tests/net_host_setup.h"
#include "sys/callout.h"
#include "sys/endian.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/time.h"
#include "tests/host/host_threads.h"

#include <machine/intr.h>

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint16_t SEC = 256;  // one second in the tree's units

struct sent_frame {
    struct ifnet* ifp;
    bytes data;
    int tick;  // seconds since the test began
    int runfilt;
    bool at_net;  // sent with the level at least at the network level
};
std::vector<sent_frame> wire;  // everything sent, in order
size_t delivered;              // how much of the wire has been handed on
int now_sec;

}  // namespace

extern "C" void __wrap_bridge_enqueue(struct bridge_state*, struct ifnet* ifp, struct mbuf* m, int runfilt) {
    bytes b(static_cast<size_t>(m->m_pkthdr.pktlen));
    m_copydata(m, 0, static_cast<int>(b.size()), b.data());
    const int s = splnet();
    const bool at_net = s >= SPL_NET;
    splx(s);
    wire.push_back({ifp, b, now_sec, runfilt, at_net});
    m_freem(m);
}

namespace {

struct bridge;
struct segment;

struct port {
    struct ethercom ec {};
    struct bridge_member bif {};
    struct bridge* br = nullptr;
    segment* seg = nullptr;
    struct ifnet* ifp() { return &ec.ec_if; }
};

struct bridge {
    struct bridge_state sc {};
    std::vector<port*> ports;  // in the order added
};

struct segment {
    std::vector<port*> ports;
    bool up = true;
};

// The bridge's defaults as creation leaves them.
void bridge_defaults(struct bridge_state* sc) {
    sc->sc_bridge_max_age = 20 * SEC;
    sc->sc_bridge_hello_time = 2 * SEC;
    sc->sc_bridge_forward_delay = 15 * SEC;
    sc->sc_hold_time = 1 * SEC;
    sc->sc_bridge_priority = 0x8000;
    callout_init(&sc->sc_bstpcallout, 0);
    sc->sc_if.if_flags = IFF_UP | IFF_RUNNING;
    sc->sc_brtmax = 100;
    sc->sc_brttimeout = 1200;
    sc->sc_rthash = static_cast<struct bridge_rthead*>(kmem_zalloc(BRIDGE_RTHASH_SIZE * sizeof(struct bridge_rthead), KM_SLEEPOK));
    sc->sc_rtlist_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NET);
}

void link_member(struct bridge_state* sc, struct bridge_member* bif) {
    bif->bif_next.le_next = sc->sc_iflist.lh_first;
    if (sc->sc_iflist.lh_first != nullptr) sc->sc_iflist.lh_first->bif_next.le_prev = &bif->bif_next.le_next;
    sc->sc_iflist.lh_first = bif;
    bif->bif_next.le_prev = &sc->sc_iflist.lh_first;
}

bytes bpdu_cfg(uint16_t root_prio, const uint8_t* root_addr, uint32_t cost, uint16_t br_prio, const uint8_t* br_addr,
               uint16_t port_id, uint16_t age, uint8_t flags = 0, uint16_t max_age = 20 * SEC,
               uint16_t hello = 2 * SEC, uint16_t fwd = 15 * SEC, const uint8_t* src = nullptr) {
    bytes b(52, 0);
    const uint8_t dst[6] = {0x01, 0x80, 0xc2, 0, 0, 0};
    memcpy(b.data(), dst, 6);
    if (src != nullptr) memcpy(b.data() + 6, src, 6);
    b[12] = 0;
    b[13] = 38;
    b[14] = 0x42;
    b[15] = 0x42;
    b[16] = 0x03;
    b[21] = flags;
    be16enc(&b[22], root_prio);
    memcpy(&b[24], root_addr, 6);
    be32enc(&b[30], cost);
    be16enc(&b[34], br_prio);
    memcpy(&b[36], br_addr, 6);
    be16enc(&b[42], port_id);
    be16enc(&b[44], age);
    be16enc(&b[46], max_age);
    be16enc(&b[48], hello);
    be16enc(&b[50], fwd);
    return b;
}

struct mbuf* chain_of(const bytes& b, std::vector<size_t> cuts = {}) {
    struct mbuf* top = m_gethdr(MBUF_WAIT, MT_DATA);
    top->m_len = 0;
    top->m_pkthdr.pktlen = static_cast<int>(b.size());
    cuts.push_back(b.size());
    struct mbuf* m = top;
    size_t off = 0;
    for (size_t i = 0; i < cuts.size(); i++) {
        if (i > 0) {
            struct mbuf* n = m_get(MBUF_WAIT, MT_DATA);
            n->m_len = 0;
            m->m_next = n;
            m = n;
        }
        memcpy(mtod(m, uint8_t*), b.data() + off, cuts[i] - off);
        m->m_len = static_cast<int>(cuts[i] - off);
        off = cuts[i];
    }
    return top;
}

class stp_test : public ::testing::Test {
protected:
    std::vector<std::unique_ptr<bridge>> bridges;
    std::vector<std::unique_ptr<port>> ports;
    std::vector<std::unique_ptr<segment>> segments;
    unsigned mbufs_out = 0;
    int next_unit = 0;

    void SetUp() override {
        net_host_setup();
        static bool once;
        if (!once) {
            once = true;
            ifinit1();
            if (bpf_ops == nullptr) bpf_setops();
            bridgeattach(1);  // the address entries' pool
        }
        wire.clear();
        delivered = 0;
        now_sec = 0;
        mbufs_out = pool_cache_outstanding(mb_cache);
    }
    void TearDown() override {
        for (auto& b : bridges) {
            bstp_stop(&b->sc);
            bridge_rtflush(&b->sc, 1);
            kmem_free(b->sc.sc_rthash, BRIDGE_RTHASH_SIZE * sizeof(struct bridge_rthead));
            mutex_obj_free(b->sc.sc_rtlist_lock);
        }
        for (auto& p : ports) {
            ether_ifdetach(p->ifp());
            if_detach(p->ifp());
        }
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out);
    }

    bridge* new_bridge(uint16_t priority = 0x8000) {
        bridges.push_back(std::make_unique<bridge>());
        bridge* b = bridges.back().get();
        bridge_defaults(&b->sc);
        b->sc.sc_bridge_priority = priority;
        return b;
    }

    // A member with address 02:00:00:00:<hi>:<lo>, STP on by default.
    port* add_port(bridge* b, uint8_t hi, uint8_t lo, uint32_t flags = BRIDGE_MEMBER_LEARNING | BRIDGE_MEMBER_DISCOVER |
                                                                         BRIDGE_MEMBER_STP) {
        ports.push_back(std::make_unique<port>());
        port* p = ports.back().get();
        const uint8_t addr[6] = {0x02, 0, 0, 0, hi, lo};
        if_initname(p->ifp(), "stpt", next_unit++);
        p->ifp()->if_start = [](struct ifnet*) {};
        if_attach(p->ifp());
        ether_ifattach(p->ifp(), addr);
        p->ifp()->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;
        p->bif.bif_ifp = p->ifp();
        p->bif.bif_flags = flags;
        p->bif.bif_path_cost = 55;
        p->bif.bif_priority = 128;
        // Not zero-filled, as member add leaves it: the tree fills the rest.
        auto* raw = reinterpret_cast<uint8_t*>(&p->bif);
        memset(raw + offsetof(struct bridge_member, bif_designated_root), 0xa5,
               offsetof(struct bridge_member, bif_path_cost) - offsetof(struct bridge_member, bif_designated_root));
        memset(raw + offsetof(struct bridge_member, bif_designated_cost), 0xa5,
               offsetof(struct bridge_member, bif_priority) - offsetof(struct bridge_member, bif_designated_cost));
        p->br = b;
        link_member(&b->sc, &p->bif);
        b->ports.push_back(p);
        return p;
    }

    segment* join(std::vector<port*> members) {
        segments.push_back(std::make_unique<segment>());
        segment* s = segments.back().get();
        for (port* p : members) {
            s->ports.push_back(p);
            p->seg = s;
        }
        return s;
    }

    port* port_of(struct ifnet* ifp) {
        for (auto& p : ports)
            if (p->ifp() == ifp) return p.get();
        return nullptr;
    }

    // Hands every frame sent so far to the other ports of its segment.
    void pump() {
        while (delivered < wire.size()) {
            const sent_frame f = wire[delivered++];
            port* from = port_of(f.ifp);
            if (from == nullptr || from->seg == nullptr || !from->seg->up) continue;
            for (port* to : from->seg->ports) {
                if (to == from) continue;
                receive(to, f.data);
            }
        }
    }

    void receive(port* to, const bytes& b, std::vector<size_t> cuts = {}) {
        struct mbuf* m = chain_of(b, cuts);
        m->m_pkthdr.rcvif = to->ifp();
        const int s = splnet();
        bstp_input(&to->br->sc, &to->bif, m);
        splx(s);
    }

    void start(bridge* b) {
        const int s = splnet();
        bstp_initialization(&b->sc);
        splx(s);
    }

    void run(int seconds) {
        for (int i = 0; i < seconds; i++) {
            now_sec++;
            host::clock_advance(hz);
            pump();
        }
    }

    // The BPDUs sent on a port, from a tick on.
    std::vector<bytes> sent_on(port* p, int from_tick = 0) {
        std::vector<bytes> out;
        for (const sent_frame& f : wire)
            if (f.ifp == p->ifp() && f.tick >= from_tick) out.push_back(f.data);
        return out;
    }

    static uint64_t id_of(uint16_t prio, uint8_t hi, uint8_t lo) {
        return uint64_t{prio} << 48 | uint64_t{0x02} << 40 | uint64_t{hi} << 8 | lo;
    }
    static uint16_t pid(port* p, uint8_t prio = 128) {
        return static_cast<uint16_t>(prio << 8 | (p->ifp()->if_index & 0xff));
    }
};

const uint8_t kA1[6] = {0x02, 0, 0, 0, 0x0a, 0x01};

// ---- Encoding and decoding.

// A root bridge's first Configuration BPDU, byte for byte: its own
// identifier in both the root and the bridge fields, cost 0, age 0, the
// configured times in 1/256 s, the port's identifier.
TEST_F(stp_test, golden_configuration_bpdu) {
    bridge* a = new_bridge();
    port* p = add_port(a, 0x0a, 0x01);
    start(a);
    ASSERT_EQ(wire.size(), 1u);
    const uint8_t ix = static_cast<uint8_t>(p->ifp()->if_index);
    const bytes golden = {
        0x01, 0x80, 0xc2, 0x00, 0x00, 0x00,  // bstp_etheraddr
        0x02, 0x00, 0x00, 0x00, 0x0a, 0x01,  // the member's address
        0x00, 0x26,                          // 38 bytes follow
        0x42, 0x42, 0x03,                    // LLC
        0x00, 0x00, 0x00,                    // protocol 0, version 0
        0x00,                                // configuration
        0x00,                                // flags
        0x80, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0a, 0x01,  // root
        0x00, 0x00, 0x00, 0x00,                          // root path cost
        0x80, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0a, 0x01,  // bridge
        0x80, ix,                                        // port
        0x00, 0x00,                                      // message age
        0x14, 0x00, 0x02, 0x00, 0x0f, 0x00,              // max age 20, hello 2, forward delay 15 s
    };
    EXPECT_EQ(wire[0].data, golden);
    EXPECT_EQ(wire[0].runfilt, 0);
    EXPECT_TRUE(wire[0].at_net);
    EXPECT_EQ(a->sc.sc_bridge_id, id_of(0x8000, 0x0a, 0x01));
}

// A non-root bridge's BPDUs carry the root's identifier and the cost to
// it in the root fields, its own identifier in the bridge fields, and a
// message age one second above its root port's timer; a TCN is 21 bytes.
TEST_F(stp_test, golden_relayed_configuration_and_tcn) {
    bridge* b = new_bridge();
    port* up = add_port(b, 0x0b, 0x01);
    port* down = add_port(b, 0x0b, 0x02);
    start(b);
    run(1);
    wire.clear();
    delivered = 0;
    // A superior root 00:..:01 at cost 10, heard with age 3 s.
    const uint8_t root[6] = {0x02, 0, 0, 0, 0x00, 0x01};
    const uint8_t br[6] = {0x02, 0, 0, 0, 0x00, 0x02};
    receive(up, bpdu_cfg(0x1000, root, 10, 0x7000, br, 0x8005, 3 * SEC, 0, 10 * SEC, 1 * SEC, 4 * SEC));
    EXPECT_EQ(b->sc.sc_root_port, &up->bif);
    EXPECT_EQ(b->sc.sc_root_path_cost, 65u);
    EXPECT_EQ(b->sc.sc_max_age, 10 * SEC);
    EXPECT_EQ(b->sc.sc_forward_delay, 4 * SEC);
    std::vector<bytes> out = sent_on(down);
    ASSERT_EQ(out.size(), 1u);
    const uint8_t dix = static_cast<uint8_t>(down->ifp()->if_index);
    const bytes golden = {
        0x01, 0x80, 0xc2, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0b, 0x02, 0x00, 0x26,
        0x42, 0x42, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x10, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01,  // root: priority 0x1000
        0x00, 0x00, 0x00, 0x41,                          // 10 + 55
        0x80, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0b, 0x01,  // this bridge: its smallest address
        0x80, dix,
        0x04, 0x00,                                      // 3 s + 1 s
        0x0a, 0x00, 0x01, 0x00, 0x04, 0x00,              // the root's times
    };
    EXPECT_EQ(out[0], golden);
    EXPECT_TRUE(sent_on(up).empty());  // the root port does not send configurations

    // The down port goes forwarding after 2 x 4 s: this bridge is
    // designated there, so the change is told towards the root.
    wire.clear();
    delivered = 0;
    for (int i = 0; i < 8; i++) {
        receive(up, bpdu_cfg(0x1000, root, 10, 0x7000, br, 0x8005, 0, 0, 10 * SEC, 1 * SEC, 4 * SEC));
        run(1);
    }
    EXPECT_EQ(down->bif.bif_state, BSTP_IFSTATE_FORWARDING);
    const bytes tcn = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0b, 0x01,
                       0x00, 0x07, 0x42, 0x42, 0x03, 0x00, 0x00, 0x00, 0x80};
    out = sent_on(up);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], tcn);
}

// What is dropped leaves the tree as it was (a superior root would have
// been taken); a BPDU padded beyond its length field, or split over
// mbufs, is read.
TEST_F(stp_test, received_bpdu_checks) {
    const uint8_t root[6] = {0x02, 0, 0, 0, 0x00, 0x01};
    const bytes good = bpdu_cfg(0x1000, root, 0, 0x1000, root, 0x8001, 0);
    auto with = [&](size_t off, uint8_t v) {
        bytes b = good;
        b[off] = v;
        return b;
    };
    bytes padded = good;
    padded.resize(64, 0xee);
    bytes short_len = good;
    short_len[13] = 6;
    bytes trunc = good;
    trunc.resize(40);
    bytes len_cut = good;  // the length field says less than a configuration
    len_cut[13] = 20;
    bytes tcn_short = good;
    tcn_short.resize(20);
    tcn_short[13] = 6;
    struct row {
        const char* what;
        bytes frame;
        std::vector<size_t> cuts;
        bool taken;
    } rows[] = {
        {"valid", good, {}, true},
        {"padded to 64", padded, {}, true},
        {"split in header and fields", good, {13, 23, 40}, true},
        {"length below 7", short_len, {}, false},
        {"DSAP", with(14, 0x43), {}, false},
        {"SSAP", with(15, 0x00), {}, false},
        {"control", with(16, 0x13), {}, false},
        {"protocol", with(18, 0x01), {}, false},
        {"version", with(19, 0x02), {}, false},
        {"unknown type", with(20, 0x02), {}, false},
        {"RST type", with(20, 0x02), {}, false},
        {"frame shorter than the fields", trunc, {}, false},
        {"length field shorter than the fields", len_cut, {}, false},
        {"shorter than the LLC header", tcn_short, {}, false},
        {"no payload at all", bytes(good.begin(), good.begin() + 14), {}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bridge* b = new_bridge();
        port* p = add_port(b, 0x0b, 0x01);
        start(b);
        const uint64_t own = b->sc.sc_bridge_id;
        receive(p, r.frame, r.cuts);
        EXPECT_EQ(b->sc.sc_designated_root, r.taken ? id_of(0x1000, 0x00, 0x01) : own);
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out);
    }
}

// Whether a configuration replaces what a port holds: root, then cost,
// then designated bridge decide; the same bridge again always refreshes
// (whichever of its ports sent), this bridge's own BPDU only from a port
// identifier not above the port's.
TEST_F(stp_test, supersedes_order) {
    const uint8_t r_lo[6] = {0x02, 0, 0, 0, 0x00, 0x01};
    const uint8_t r_hi[6] = {0x02, 0, 0, 0, 0x00, 0x02};
    const uint8_t x[6] = {0x02, 0, 0, 0, 0x05, 0x00};
    const uint8_t x_lo[6] = {0x02, 0, 0, 0, 0x04, 0x00};
    const uint8_t x_hi[6] = {0x02, 0, 0, 0, 0x06, 0x00};
    struct row {
        const char* what;
        const uint8_t* root;
        uint32_t cost;
        const uint8_t* br;
        uint16_t port;
        bool taken;
    } rows[] = {
        {"lower root", r_lo, 50, x_hi, 0x80ff, true},
        {"higher root", r_hi, 0, x_lo, 0x8001, false},
        {"lower cost", nullptr, 9, x_hi, 0x80ff, true},
        {"higher cost", nullptr, 11, x_lo, 0x8001, false},
        {"lower bridge", nullptr, 10, x_lo, 0x80ff, true},
        {"higher bridge", nullptr, 10, x_hi, 0x8001, false},
        {"same bridge, higher port", nullptr, 10, x, 0x8003, true},
        {"same bridge, same port", nullptr, 10, x, 0x8002, true},
        {"same bridge, lower port", nullptr, 10, x, 0x8001, true},
    };
    const uint8_t mid[6] = {0x02, 0, 0, 0, 0x00, 0x01};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bridge* b = new_bridge();
        port* p = add_port(b, 0x0b, 0x01);
        start(b);
        receive(p, bpdu_cfg(0x2000, mid, 10, 0x7000, x, 0x8002, 0));
        ASSERT_EQ(p->bif.bif_designated_port, 0x8002);
        const uint16_t root_prio = r.root == r_lo ? 0x1000 : r.root == r_hi ? 0x3000 : 0x2000;
        receive(p, bpdu_cfg(root_prio, mid, r.cost, 0x7000, r.br, r.port, 0));
        EXPECT_EQ(p->bif.bif_designated_port == r.port && p->bif.bif_designated_cost == r.cost, r.taken);
        bstp_stop(&b->sc);
    }
    // Its own BPDU coming back over a loop to a designated port.
    struct {
        int delta;
        bool taken;
    } own[] = {{+1, false}, {0, true}, {-1, true}};
    for (auto& o : own) {
        SCOPED_TRACE(o.delta);
        bridge* b = new_bridge();
        port* p = add_port(b, 0x0b, 0x01);
        start(b);
        const uint16_t id = static_cast<uint16_t>(p->bif.bif_port_id + o.delta);
        const uint8_t self[6] = {0x02, 0, 0, 0, 0x0b, 0x01};
        receive(p, bpdu_cfg(0x8000, self, 0, 0x8000, self, id, 0));
        EXPECT_EQ(p->bif.bif_designated_port == id, o.taken);
        bstp_stop(&b->sc);
    }
}

// A BPDU reaching a member without the STP flag is dropped.
TEST_F(stp_test, bpdu_on_non_stp_member_dropped) {
    bridge* b = new_bridge();
    add_port(b, 0x0b, 0x01);
    port* plain = add_port(b, 0x0b, 0x02, BRIDGE_MEMBER_LEARNING);
    start(b);
    const uint8_t root[6] = {0x02, 0, 0, 0, 0x00, 0x01};
    receive(plain, bpdu_cfg(0x1000, root, 0, 0x1000, root, 0x8001, 0));
    EXPECT_EQ(b->sc.sc_designated_root, b->sc.sc_bridge_id);
}

// ---- Identifiers and start-up.

// The identifier takes the smallest address among the Ethernet STP
// members; plain members neither count nor send; with none the tree stays
// stopped.
TEST_F(stp_test, identifier_and_members_without_stp) {
    bridge* b = new_bridge(0x2000);
    port* plain = add_port(b, 0x00, 0x01, BRIDGE_MEMBER_LEARNING);
    port* p2 = add_port(b, 0x0c, 0x07);
    port* p1 = add_port(b, 0x0c, 0x03);
    start(b);
    EXPECT_EQ(b->sc.sc_bridge_id, id_of(0x2000, 0x0c, 0x03));
    EXPECT_EQ(plain->bif.bif_state, BSTP_IFSTATE_DISABLED);
    EXPECT_EQ(p1->bif.bif_state, BSTP_IFSTATE_LISTENING);
    EXPECT_EQ(p2->bif.bif_state, BSTP_IFSTATE_LISTENING);
    EXPECT_EQ(p1->bif.bif_port_id, pid(p1));
    EXPECT_TRUE(sent_on(plain).empty());
    EXPECT_EQ(sent_on(p1).size(), 1u);
    EXPECT_EQ(sent_on(p2).size(), 1u);

    bridge* none = new_bridge();
    port* q = add_port(none, 0x0d, 0x01, BRIDGE_MEMBER_LEARNING | BRIDGE_MEMBER_DISCOVER);
    wire.clear();
    start(none);
    EXPECT_TRUE(wire.empty());
    EXPECT_FALSE(callout_pending(&none->sc.sc_bstpcallout));
    EXPECT_EQ(q->bif.bif_state, BSTP_IFSTATE_DISABLED);
    run(40);
    EXPECT_TRUE(sent_on(q).empty());
}

// Listening, learning, forwarding: 15 s each with the defaults, and a
// restart (any setting changed) takes the ports back through them.
TEST_F(stp_test, thirty_seconds_to_forwarding) {
    bridge* b = new_bridge();
    port* p = add_port(b, 0x0a, 0x01);
    start(b);
    struct {
        int at;
        int state;
    } steps[] = {{0, BSTP_IFSTATE_LISTENING}, {14, BSTP_IFSTATE_LISTENING}, {15, BSTP_IFSTATE_LEARNING},
                 {29, BSTP_IFSTATE_LEARNING}, {30, BSTP_IFSTATE_FORWARDING}, {60, BSTP_IFSTATE_FORWARDING}};
    for (auto& s : steps) {
        run(s.at - now_sec);
        EXPECT_EQ(p->bif.bif_state, s.state) << "at " << s.at << " s";
    }
    b->sc.sc_bridge_forward_delay = 4 * SEC;
    start(b);
    EXPECT_EQ(p->bif.bif_state, BSTP_IFSTATE_LISTENING);
    run(4);
    EXPECT_EQ(p->bif.bif_state, BSTP_IFSTATE_LEARNING);
    run(4);
    EXPECT_EQ(p->bif.bif_state, BSTP_IFSTATE_FORWARDING);
}

// The root sends on every designated port each hello time.
TEST_F(stp_test, hello_every_two_seconds) {
    bridge* a = new_bridge();
    port* p = add_port(a, 0x0a, 0x01);
    start(a);
    run(10);
    std::vector<int> ticks;
    for (const sent_frame& f : wire)
        if (f.ifp == p->ifp()) ticks.push_back(f.tick);
    EXPECT_EQ(ticks, (std::vector<int>{0, 2, 4, 6, 8, 10}));
}

// ---- Two bridges.

// Two bridges over two links: the lower identifier is root, the other
// bridge's root port is chosen by cost, then designated bridge, then
// designated port, then its own port identifier, and its other port
// ends blocking; everything else forwards.
TEST_F(stp_test, two_bridges_two_links) {
    struct row {
        const char* what;
        uint16_t prio_a, prio_b;
        uint32_t cost_b1, cost_b2;  // B's path costs
        uint8_t pprio_a1, pprio_a2;  // A's port priorities
        uint8_t pprio_b1, pprio_b2;  // B's port priorities
        bool shared;                 // both of B's ports on one segment with A's first port
        bool a_root;
        int root_port;  // which of the non-root bridge's ports is root (1 or 2)
    } rows[] = {
        {"addresses decide, designated port ties", 0x8000, 0x8000, 55, 55, 128, 128, 128, 128, false, true, 1},
        {"priority beats address", 0x8000, 0x7000, 55, 55, 128, 128, 128, 128, false, false, 1},
        {"lower cost wins over designated port", 0x8000, 0x8000, 60, 55, 128, 128, 128, 128, false, true, 2},
        {"designated port priority", 0x8000, 0x8000, 55, 55, 144, 112, 128, 128, false, true, 2},
        {"own port identifier on a shared segment", 0x8000, 0x8000, 55, 55, 128, 128, 144, 112, true, true, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bridge* a = new_bridge(r.prio_a);
        port* a1 = add_port(a, 0x0a, 0x01);
        port* a2 = r.shared ? nullptr : add_port(a, 0x0a, 0x02);
        bridge* b = new_bridge(r.prio_b);
        port* b1 = add_port(b, 0x0b, 0x01);
        port* b2 = add_port(b, 0x0b, 0x02);
        b1->bif.bif_path_cost = r.cost_b1;
        b2->bif.bif_path_cost = r.cost_b2;
        a1->bif.bif_priority = r.pprio_a1;
        if (a2 != nullptr) a2->bif.bif_priority = r.pprio_a2;
        b1->bif.bif_priority = r.pprio_b1;
        b2->bif.bif_priority = r.pprio_b2;
        if (r.shared) {
            join({a1, b1, b2});
        } else {
            join({a1, b1});
            join({a2, b2});
        }
        start(a);
        start(b);
        pump();
        run(40);
        bridge* root = r.a_root ? a : b;
        bridge* other = r.a_root ? b : a;
        EXPECT_EQ(a->sc.sc_designated_root, root->sc.sc_bridge_id);
        EXPECT_EQ(b->sc.sc_designated_root, root->sc.sc_bridge_id);
        EXPECT_EQ(root->sc.sc_root_port, nullptr);
        port* rp = other->ports[static_cast<size_t>(r.root_port - 1)];
        EXPECT_EQ(other->sc.sc_root_port, &rp->bif);
        int blocking = 0;
        for (auto* br : {a, b})
            for (port* p : br->ports) {
                if (p->bif.bif_state == BSTP_IFSTATE_BLOCKING) {
                    blocking++;
                    EXPECT_EQ(p->br, other);
                    EXPECT_NE(p, rp);
                } else {
                    EXPECT_EQ(p->bif.bif_state, BSTP_IFSTATE_FORWARDING);
                }
            }
        EXPECT_EQ(blocking, 1);
        for (auto* br : {a, b}) bstp_stop(&br->sc);
        wire.clear();
        delivered = 0;
    }
}

// The root port's link going down is seen at the next tick; the blocked
// port takes over and forwards after 2 x forward delay; the link coming
// back is re-enabled at the first tick that sees it and blocks again.
TEST_F(stp_test, link_down_and_up_reconverges) {
    bridge* a = new_bridge();
    port* a1 = add_port(a, 0x0a, 0x01);
    port* a2 = add_port(a, 0x0a, 0x02);
    bridge* b = new_bridge();
    port* b1 = add_port(b, 0x0b, 0x01);
    port* b2 = add_port(b, 0x0b, 0x02);
    segment* s1 = join({a1, b1});
    join({a2, b2});
    start(a);
    start(b);
    pump();
    run(35);
    ASSERT_EQ(b->sc.sc_root_port, &b1->bif);
    ASSERT_EQ(b2->bif.bif_state, BSTP_IFSTATE_BLOCKING);

    b1->ifp()->if_link_state = LINK_STATE_DOWN;
    s1->up = false;
    run(1);
    EXPECT_EQ(b1->bif.bif_state, BSTP_IFSTATE_DISABLED);
    EXPECT_EQ(b->sc.sc_root_port, &b2->bif);
    EXPECT_EQ(b2->bif.bif_state, BSTP_IFSTATE_LISTENING);
    run(30);
    EXPECT_EQ(b2->bif.bif_state, BSTP_IFSTATE_FORWARDING);

    b1->ifp()->if_link_state = LINK_STATE_UP;
    s1->up = true;
    run(1);
    EXPECT_NE(b1->bif.bif_state, BSTP_IFSTATE_DISABLED);
    run(40);
    EXPECT_EQ(b->sc.sc_root_port, &b1->bif);
    EXPECT_EQ(b1->bif.bif_state, BSTP_IFSTATE_FORWARDING);
    EXPECT_EQ(b2->bif.bif_state, BSTP_IFSTATE_BLOCKING);

    // An interface taken down is the same as a lost link.
    b2->ifp()->if_flags &= ~IFF_UP;
    run(1);
    EXPECT_EQ(b2->bif.bif_state, BSTP_IFSTATE_DISABLED);
    b2->ifp()->if_flags |= IFF_UP;
    b2->ifp()->if_link_state = LINK_STATE_UNKNOWN;
    run(1);
    EXPECT_NE(b2->bif.bif_state, BSTP_IFSTATE_DISABLED);
}

// A port that stops relaying (blocked by the tree, or its link lost)
// forgets the addresses learned behind it, so known unicast floods to the
// new path at once; static entries and other ports' entries stay.
TEST_F(stp_test, port_leaving_forwarding_forgets_its_addresses) {
    bridge* a = new_bridge(0x1000);
    port* a1 = add_port(a, 0x0a, 0x01);
    port* a2 = add_port(a, 0x0a, 0x02);
    bridge* b = new_bridge();
    port* b1 = add_port(b, 0x0b, 0x01);
    port* b2 = add_port(b, 0x0b, 0x02);
    port* b3 = add_port(b, 0x0b, 0x03);  // a LAN of its own
    segment* s1 = join({a1, b1});
    join({a2, b2});
    start(a);
    start(b);
    pump();
    run(35);
    ASSERT_EQ(b1->bif.bif_state, BSTP_IFSTATE_FORWARDING);
    ASSERT_EQ(b2->bif.bif_state, BSTP_IFSTATE_BLOCKING);
    const uint8_t far[6] = {0x02, 0, 0, 0, 0x77, 0x01}, pinned[6] = {0x02, 0, 0, 0, 0x77, 0x02},
                  local[6] = {0x02, 0, 0, 0, 0x77, 0x03};
    auto behind = [&](const uint8_t* addr) -> struct ifnet* {
        mutex_enter(b->sc.sc_rtlist_lock);
        struct bridge_rtnode* brt = bridge_rtnode_lookup(&b->sc, addr);
        struct ifnet* ifp = brt != nullptr ? brt->brt_ifp : nullptr;
        mutex_exit(b->sc.sc_rtlist_lock);
        return ifp;
    };
    ASSERT_EQ(bridge_rtupdate(&b->sc, far, b1->ifp(), 0, 0), 0);
    ASSERT_EQ(bridge_rtupdate(&b->sc, pinned, b1->ifp(), 1, BRIDGE_ADDR_STATIC), 0);
    ASSERT_EQ(bridge_rtupdate(&b->sc, local, b3->ifp(), 0, 0), 0);

    // The root port's link is lost: b1 disabled, b2 takes over.
    b1->ifp()->if_link_state = LINK_STATE_DOWN;
    s1->up = false;
    run(1);
    ASSERT_EQ(b1->bif.bif_state, BSTP_IFSTATE_DISABLED);
    EXPECT_EQ(behind(far), nullptr);
    EXPECT_EQ(behind(pinned), b1->ifp());
    EXPECT_EQ(behind(local), b3->ifp());

    run(30);
    ASSERT_EQ(b2->bif.bif_state, BSTP_IFSTATE_FORWARDING);
    ASSERT_EQ(bridge_rtupdate(&b->sc, far, b2->ifp(), 0, 0), 0);
    // The link back: b1 is root port again and b2 goes back to blocking.
    b1->ifp()->if_link_state = LINK_STATE_UP;
    s1->up = true;
    run(2);
    ASSERT_EQ(b2->bif.bif_state, BSTP_IFSTATE_BLOCKING);
    EXPECT_EQ(behind(far), nullptr);
    EXPECT_EQ(behind(local), b3->ifp());
}

// A topology change empties the learned part of the table: on the root
// at each change it detects, elsewhere when the root's BPDUs start
// carrying the flag (not again while they keep it).
TEST_F(stp_test, topology_change_flushes_learned_addresses) {
    const uint8_t station[6] = {0x02, 0, 0, 0, 0x77, 0x01}, pinned[6] = {0x02, 0, 0, 0, 0x77, 0x02};
    auto count = [](bridge* br) {
        mutex_enter(br->sc.sc_rtlist_lock);
        const uint32_t n = br->sc.sc_brtcnt;
        mutex_exit(br->sc.sc_rtlist_lock);
        return n;
    };
    bridge* a = new_bridge(0x1000);
    port* a1 = add_port(a, 0x0a, 0x01);
    start(a);
    run(1);
    ASSERT_EQ(bridge_rtupdate(&a->sc, station, a1->ifp(), 0, 0), 0);
    ASSERT_EQ(bridge_rtupdate(&a->sc, pinned, a1->ifp(), 1, BRIDGE_ADDR_STATIC), 0);
    const bytes tcn = {0x01, 0x80, 0xc2, 0, 0, 0, 0x02, 0, 0, 0, 0x0b, 0x01, 0x00, 0x07, 0x42, 0x42, 0x03, 0, 0, 0, 0x80};
    receive(a1, tcn);
    EXPECT_EQ(count(a), 1u);  // the static entry stays

    bridge* b = new_bridge();
    port* up = add_port(b, 0x0b, 0x01);
    start(b);
    const uint8_t root[6] = {0x02, 0, 0, 0, 0x00, 0x01};
    receive(up, bpdu_cfg(0x1000, root, 0, 0x1000, root, 0x8001, 0));
    ASSERT_EQ(bridge_rtupdate(&b->sc, station, up->ifp(), 0, 0), 0);
    receive(up, bpdu_cfg(0x1000, root, 0, 0x1000, root, 0x8001, 0));
    EXPECT_EQ(count(b), 1u);
    receive(up, bpdu_cfg(0x1000, root, 0, 0x1000, root, 0x8001, 0, 0x01));
    EXPECT_EQ(count(b), 0u);
    ASSERT_EQ(bridge_rtupdate(&b->sc, station, up->ifp(), 0, 0), 0);
    receive(up, bpdu_cfg(0x1000, root, 0, 0x1000, root, 0x8001, 0, 0x01));
    EXPECT_EQ(count(b), 1u);
}

// A root that goes silent is given up after max age; the other bridge
// then becomes root itself.
TEST_F(stp_test, silent_root_ages_out) {
    bridge* a = new_bridge(0x1000);
    port* a1 = add_port(a, 0x0a, 0x01);
    bridge* b = new_bridge();
    port* b1 = add_port(b, 0x0b, 0x01);
    join({a1, b1});
    start(a);
    start(b);
    pump();
    run(5);
    ASSERT_EQ(b->sc.sc_designated_root, a->sc.sc_bridge_id);
    bstp_stop(&a->sc);
    const int last = wire.back().ifp == a1->ifp() ? wire.back().tick : [&] {
        int t = 0;
        for (const sent_frame& f : wire)
            if (f.ifp == a1->ifp()) t = f.tick;
        return t;
    }();
    run(last + 19 - now_sec);
    EXPECT_EQ(b->sc.sc_designated_root, a->sc.sc_bridge_id);
    run(1);
    EXPECT_EQ(b->sc.sc_designated_root, b->sc.sc_bridge_id);
    EXPECT_EQ(b->sc.sc_root_port, nullptr);
}

// ---- Timing rules.

// A second configuration within the hold time is deferred to the tick
// that ends it.
TEST_F(stp_test, hold_time_defers_second_configuration) {
    bridge* a = new_bridge(0x1000);
    port* a1 = add_port(a, 0x0a, 0x01);
    start(a);
    run(1);  // hello at 0 s; the hold timer ended at 1 s
    wire.clear();
    const uint8_t other[6] = {0x02, 0, 0, 0, 0x0b, 0x01};
    const bytes tcn = {0x01, 0x80, 0xc2, 0, 0, 0, 0x02, 0, 0, 0, 0x0b, 0x01, 0x00, 0x07, 0x42, 0x42, 0x03, 0, 0, 0, 0x80};
    (void)other;
    receive(a1, tcn);  // answered at once
    EXPECT_EQ(sent_on(a1).size(), 1u);
    receive(a1, tcn);  // within the hold time: pending
    EXPECT_EQ(sent_on(a1).size(), 1u);
    EXPECT_EQ(a1->bif.bif_config_pending, 1);
    run(1);
    std::vector<bytes> out = sent_on(a1);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(wire[1].tick, 1 + 1);
    EXPECT_EQ(out[1][21] & 0x80, 0x80);  // still acknowledging
    EXPECT_EQ(a1->bif.bif_config_pending, 0);
}

// A configuration whose message age would reach max age is not sent.
TEST_F(stp_test, message_age_at_max_age_not_sent) {
    struct {
        uint16_t heard_age;
        bool sent;
    } rows[] = {{18 * SEC, true}, {19 * SEC - 1, true}, {19 * SEC, false}, {25 * SEC, false}};
    const uint8_t root[6] = {0x02, 0, 0, 0, 0x00, 0x01};
    for (auto& r : rows) {
        SCOPED_TRACE(r.heard_age);
        bridge* b = new_bridge();
        port* up = add_port(b, 0x0b, 0x01);
        port* down = add_port(b, 0x0b, 0x02);
        start(b);
        run(1);  // past the hold time of the first BPDUs
        wire.clear();
        receive(up, bpdu_cfg(0x1000, root, 0, 0x1000, root, 0x8001, r.heard_age));
        ASSERT_EQ(b->sc.sc_root_port, &up->bif);
        std::vector<bytes> out = sent_on(down);
        EXPECT_EQ(out.size(), r.sent ? 1u : 0u);
        if (r.sent && !out.empty()) {
            EXPECT_EQ(be16dec(&out[0][44]), r.heard_age + SEC);
        }
        bstp_stop(&b->sc);
    }
}

// A TCN on a designated port is answered with the acknowledgment; the
// root then sets the topology-change flag in its BPDUs for max age +
// forward delay (35 s) and the other bridge stops repeating its TCN.
TEST_F(stp_test, topology_change_for_35_seconds) {
    bridge* a = new_bridge(0x1000);
    port* a1 = add_port(a, 0x0a, 0x01);
    bridge* b = new_bridge();
    port* b1 = add_port(b, 0x0b, 0x01);
    port* host = add_port(b, 0x0b, 0x02);  // a LAN of its own behind B
    join({a1, b1});
    start(a);
    start(b);
    pump();
    run(29);
    ASSERT_EQ(host->bif.bif_state, BSTP_IFSTATE_LEARNING);
    EXPECT_FALSE(a->sc.sc_topology_change);
    run(1);  // host goes forwarding at 30 s: B tells the root
    ASSERT_EQ(host->bif.bif_state, BSTP_IFSTATE_FORWARDING);
    const int detected = now_sec;
    std::vector<bytes> tcns;
    for (const sent_frame& f : wire)
        if (f.ifp == b1->ifp() && f.data.size() == 21) tcns.push_back(f.data);
    ASSERT_EQ(tcns.size(), 1u);
    EXPECT_TRUE(a->sc.sc_topology_change);
    // The root's answer carries the acknowledgment and the change.
    bool acked = false;
    for (const sent_frame& f : wire)
        if (f.ifp == a1->ifp() && f.tick == detected && (f.data[21] & 0x81) == 0x81) acked = true;
    EXPECT_TRUE(acked);
    EXPECT_FALSE(b->sc.sc_topology_change_detected);
    EXPECT_FALSE(b->sc.sc_tcn_timer.active);
    run(40);
    int last_tc = -1, first_clear = -1;
    for (const sent_frame& f : wire) {
        if (f.ifp != a1->ifp() || f.tick < detected) continue;
        if (f.data[21] & 0x01) last_tc = f.tick;
    }
    for (const sent_frame& f : wire)
        if (f.ifp == a1->ifp() && f.tick > last_tc && first_clear < 0) first_clear = f.tick;
    EXPECT_GE(last_tc - detected, 33);
    EXPECT_LE(last_tc - detected, 35);
    EXPECT_GT(first_clear, last_tc);
    EXPECT_LE(first_clear - detected, 37);
    // B follows the root's flag in its own BPDUs on the host LAN.
    bool b_tc = false;
    for (const sent_frame& f : wire)
        if (f.ifp == host->ifp() && f.tick > detected && f.tick < detected + 30 && (f.data[21] & 0x01)) b_tc = true;
    EXPECT_TRUE(b_tc);
    // Only one TCN ever left: the acknowledgment came within a hello time.
    tcns.clear();
    for (const sent_frame& f : wire)
        if (f.ifp == b1->ifp() && f.data.size() == 21) tcns.push_back(f.data);
    EXPECT_EQ(tcns.size(), 1u);
}

// Unacknowledged TCNs are repeated every bridge hello time.
TEST_F(stp_test, tcn_repeated_until_acknowledged) {
    bridge* b = new_bridge();
    port* up = add_port(b, 0x0b, 0x01);
    add_port(b, 0x0b, 0x02);
    start(b);
    const uint8_t root[6] = {0x02, 0, 0, 0, 0x00, 0x01};
    for (int i = 0; i < 30; i++) {
        receive(up, bpdu_cfg(0x1000, root, 0, 0x1000, root, 0x8001, 0));
        run(1);
    }
    std::vector<int> ticks;
    for (const sent_frame& f : wire)
        if (f.ifp == up->ifp() && f.data.size() == 21) ticks.push_back(f.tick);
    ASSERT_GE(ticks.size(), 1u);
    EXPECT_EQ(ticks[0], 30);
    receive(up, bpdu_cfg(0x1000, root, 0, 0x1000, root, 0x8001, 0));
    for (int i = 0; i < 6; i++) run(1);
    ticks.clear();
    for (const sent_frame& f : wire)
        if (f.ifp == up->ifp() && f.data.size() == 21) ticks.push_back(f.tick);
    EXPECT_EQ(ticks, (std::vector<int>{30, 32, 34, 36}));
    receive(up, bpdu_cfg(0x1000, root, 0, 0x1000, root, 0x8001, 0, 0x80));
    run(6);
    ticks.clear();
    for (const sent_frame& f : wire)
        if (f.ifp == up->ifp() && f.data.size() == 21) ticks.push_back(f.tick);
    EXPECT_EQ(ticks, (std::vector<int>{30, 32, 34, 36}));
}

// A root path cost at the top of the range stays the worst cost.
TEST_F(stp_test, root_path_cost_does_not_wrap) {
    bridge* b = new_bridge();
    port* up = add_port(b, 0x0b, 0x01);
    port* down = add_port(b, 0x0b, 0x02);
    start(b);
    run(1);
    wire.clear();
    const uint8_t root[6] = {0x02, 0, 0, 0, 0x00, 0x01};
    receive(up, bpdu_cfg(0x1000, root, 0xfffffff0u, 0x1000, root, 0x8001, 0));
    EXPECT_EQ(b->sc.sc_root_path_cost, 0xffffffffu);
    std::vector<bytes> out = sent_on(down);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(be32dec(&out[0][30]), 0xffffffffu);
}

// A BPDU that cannot leave (the member not running) is lost, and the
// tree goes on as if it had been sent: the hold timer runs, nothing waits.
TEST_F(stp_test, unsendable_bpdu_is_lost_silently) {
    bridge* b = new_bridge();
    port* p = add_port(b, 0x0b, 0x01);
    p->ifp()->if_flags &= ~IFF_RUNNING;
    start(b);
    EXPECT_TRUE(wire.empty());
    EXPECT_TRUE(p->bif.bif_hold_timer.active);
    EXPECT_EQ(p->bif.bif_config_pending, 0);
    p->ifp()->if_flags |= IFF_RUNNING;
    run(2);
    ASSERT_EQ(sent_on(p).size(), 1u);  // the next hello, not a deferred one
    EXPECT_EQ(wire[0].tick, 2);
}

// Stopping disables every port, STP or not, and ends the callout.
TEST_F(stp_test, stop_disables_all) {
    bridge* b = new_bridge();
    port* p = add_port(b, 0x0b, 0x01);
    port* plain = add_port(b, 0x0b, 0x02, BRIDGE_MEMBER_LEARNING);
    start(b);
    run(20);
    bstp_stop(&b->sc);
    EXPECT_EQ(p->bif.bif_state, BSTP_IFSTATE_DISABLED);
    EXPECT_EQ(plain->bif.bif_state, BSTP_IFSTATE_DISABLED);
    EXPECT_FALSE(callout_pending(&b->sc.sc_bstpcallout));
    wire.clear();
    run(10);
    EXPECT_TRUE(wire.empty());
}

// The callout stops re-arming once the bridge interface is not running.
TEST_F(stp_test, tick_needs_running_bridge) {
    bridge* b = new_bridge();
    add_port(b, 0x0b, 0x01);
    start(b);
    run(2);
    b->sc.sc_if.if_flags &= ~IFF_RUNNING;
    run(1);
    EXPECT_FALSE(callout_pending(&b->sc.sc_bstpcallout));
}

}  // namespace

namespace {

// Random BPDUs (valid ones with random fields, and mangled ones), ticks,
// links lost and regained and restarts on two bridges in a loop: the tree
// keeps its own rules and every mbuf comes back.
TEST_F(stp_test, random_bpdus_keep_the_rules) {
    bridge* a = new_bridge();
    port* a1 = add_port(a, 0x0a, 0x01);
    port* a2 = add_port(a, 0x0a, 0x02);
    bridge* b = new_bridge();
    port* b1 = add_port(b, 0x0b, 0x01);
    port* b2 = add_port(b, 0x0b, 0x02);
    port* b3 = add_port(b, 0x0b, 0x03);
    join({a1, b1});
    join({a2, b2, b3});
    start(a);
    start(b);
    uint32_t seed = 97;
    auto rnd = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    const uint8_t addrs[3][6] = {{0x02, 0, 0, 0, 0x00, 0x01}, {0x02, 0, 0, 0, 0x0a, 0x01}, {0x02, 0, 0, 0, 0x0f, 0x0f}};
    port* all[] = {a1, a2, b1, b2, b3};
    auto check = [&](bridge* br) {
        int roots = 0;
        for (port* p : br->ports) {
            ASSERT_LE(p->bif.bif_state, BSTP_IFSTATE_BLOCKING);
            if (br->sc.sc_root_port == &p->bif) {
                roots++;
                ASSERT_NE(p->bif.bif_state, BSTP_IFSTATE_DISABLED);
                ASSERT_LT(p->bif.bif_designated_root, br->sc.sc_bridge_id);
                ASSERT_EQ(br->sc.sc_designated_root, p->bif.bif_designated_root);
            }
        }
        if (br->sc.sc_root_port == nullptr) {
            ASSERT_EQ(br->sc.sc_designated_root, br->sc.sc_bridge_id);
            ASSERT_EQ(br->sc.sc_root_path_cost, 0u);
        }
        ASSERT_LE(roots, 1);
    };
    for (int step = 0; step < 4000; step++) {
        const uint32_t r = rnd();
        port* p = all[r % 5];
        switch ((r >> 4) % 8) {
        case 0:
        case 1:
        case 2: {
            const uint8_t* ra = addrs[rnd() % 3];
            const uint8_t* ba = addrs[rnd() % 3];
            bytes f = bpdu_cfg(static_cast<uint16_t>(rnd() & 0xf000), ra, rnd() % 200,
                               static_cast<uint16_t>(rnd() & 0xf000), ba, static_cast<uint16_t>(0x8000 | (rnd() & 3)),
                               static_cast<uint16_t>(rnd() % (25 * SEC)), static_cast<uint8_t>(rnd() & 0x81),
                               static_cast<uint16_t>(rnd() % (25 * SEC)), static_cast<uint16_t>(rnd() % (4 * SEC)),
                               static_cast<uint16_t>(rnd() % (20 * SEC)));
            if ((rnd() & 3) == 0) f[14 + rnd() % 38] ^= static_cast<uint8_t>(1u << (rnd() % 8));
            if ((rnd() & 7) == 0) f.resize(14 + rnd() % 40);
            if ((rnd() & 7) == 0) f[13] = static_cast<uint8_t>(rnd() % 60);
            receive(p, f, f.size() > 20 && (rnd() & 1) ? std::vector<size_t>{static_cast<size_t>(1 + rnd() % 19)}
                                                        : std::vector<size_t>{});
            break;
        }
        case 3: {
            bytes tcn = {0x01, 0x80, 0xc2, 0, 0, 0, 0x02, 0, 0, 0, 0x0f, 0x0f, 0x00, 0x07, 0x42, 0x42, 0x03, 0, 0, 0, 0x80};
            receive(p, tcn);
            break;
        }
        case 4:
        case 5:
            run(1 + static_cast<int>(rnd() % 5));
            break;
        case 6:
            p->ifp()->if_link_state = p->ifp()->if_link_state == LINK_STATE_DOWN ? LINK_STATE_UP : LINK_STATE_DOWN;
            break;
        default:
            if ((rnd() & 7) == 0) start(p->br);
            pump();
            break;
        }
        check(a);
        check(b);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out);
}

}  // namespace
