// What the AppleTalk host tests start from: the interface layer, the
// routing table with the appletalk domain attached, lo0, and a model that
// grants root the network requests; an Ethernet interface of the test's
// own whose sent frames are recorded, with a peer that can answer them;
// and readers and builders of the AARP and DDP frames of the wire formats.
#pragma once

#include <stdint.h>
#include <string.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "appletalk/aarp.h"
#include "appletalk/at_var.h"
#include "appletalk/ddp.h"
#include "appletalk/ddp_var.h"
#include "kern/tests/kauth_test_support.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_loop.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "sys/domain.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace at_host {

inline const uint8_t kOwn[6] = {0x00, 0x1b, 0x21, 0x3a, 0x4c, 0x5d};
inline const uint8_t kPeer[6] = {0x00, 0x1b, 0x21, 0x99, 0x88, 0x77};
inline const uint8_t kAtMulticast[6] = {0x09, 0x00, 0x07, 0xff, 0xff, 0xff};
inline const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Anyone but root gets KA_DEFER rather than a denial, which leaves the decision to the other
// listeners on the scope. A null credential is deferred too and is not looked into.
inline int grant_root(kauth_cred_t cred, kauth_action_t, void*, void*, void*, void*, void*) {
    return cred != nullptr && kauth_cred_geteuid(cred) == 0 ? KA_ALLOW : KA_DEFER;
}

inline void env_up() {
    // The CPU record is made anew for every test.
    net_host_setup();
    static bool once;
    // What follows is global to the process and is built by the first test only. A second pass
    // would register the listeners and attach the domain again.
    if (once) return;
    once = true;
    sysctl_init();
    softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    soinit2();
    (void)sb_max_set(262144);
    kauth_test::models_up();
    (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, socket_listener_cb, nullptr);
    (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, grant_root, nullptr);
    ifinit1();
    if (bpf_ops == nullptr) bpf_setops();
    domain_attach(&atalkdomain);
    rt_init();
    (void)loop_clone_create(&loop_cloner, 0);
}

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// One frame as it left the interface.
struct frame {
    // The frame from its destination address on. The accessors check no length: type() reads bytes
    // 12 and 13, so a frame must have its full 14-byte Ethernet header.
    std::vector<uint8_t> b;
    const uint8_t* dst() const { return b.data(); }
    uint16_t type() const { return be16(b.data() + 12); }
    // The AARP packet of either encapsulation, or none.
    const uint8_t* aarp() const {
        if (b.size() >= 14 + 28 && type() == ETHERTYPE_AARP) return b.data() + 14;
        // With SNAP, the type field holds a length and 8 bytes of LLC and SNAP header follow, so
        // the AARP packet starts at 14 + 8 = 22 and the frame needs at least 50 bytes.
        if (b.size() >= 22 + 28 && type() < 1500 && b[14] == 0xaa && b[15] == 0xaa && b[16] == 0x03 &&
            b[17] == 0 && b[18] == 0 && b[19] == 0 && be16(b.data() + 20) == ETHERTYPE_AARP)
            return b.data() + 22;
        return nullptr;
    }
    // Goes by the length field alone; the LLC and SNAP bytes are checked only in aarp().
    bool snap() const { return type() < 1500; }
    // This and the readers below need a frame for which aarp() is not null. Each protocol address
    // takes four bytes, a zero, the network and the node: the sender's is at 14 to 17, the
    // target's at 24 to 27.
    uint16_t aarp_op() const { return be16(aarp() + 6); }
    uint16_t spa_net() const { return be16(aarp() + 15); }
    uint8_t spa_node() const { return aarp()[17]; }
    uint16_t tpa_net() const { return be16(aarp() + 25); }
    uint8_t tpa_node() const { return aarp()[27]; }
};

// The 28 bytes of an AARP packet (networks in host order).
inline std::vector<uint8_t> aarp_packet(uint16_t op, const uint8_t* sha, uint16_t snet, uint8_t snode,
                                        const uint8_t* tha, uint16_t tnet, uint8_t tnode) {
    std::vector<uint8_t> p(28, 0);
    p[1] = 1;
    p[2] = 0x80;
    p[3] = 0x9b;
    p[4] = 6;
    p[5] = 4;
    // Only the low byte of op is stored and p[6] stays 0, so op must be below 256.
    p[7] = static_cast<uint8_t>(op);
    memcpy(&p[8], sha, 6);
    p[15] = static_cast<uint8_t>(snet >> 8);
    p[16] = static_cast<uint8_t>(snet);
    p[17] = snode;
    // A null tha leaves the target's hardware address all zero, as in a probe, whose sender does
    // not know of any holder.
    if (tha != nullptr) memcpy(&p[18], tha, 6);
    p[25] = static_cast<uint8_t>(tnet >> 8);
    p[26] = static_cast<uint8_t>(tnet);
    p[27] = tnode;
    return p;
}

inline struct mbuf* packet(const std::vector<uint8_t>& bytes, struct ifnet* rcvif) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    // Both lengths start at 0 because m_append adds to them; it returns 1 when all the bytes
    // fitted.
    m->m_len = 0;
    m->m_pkthdr.pktlen = 0;
    m->m_pkthdr.rcvif = rcvif;
    EXPECT_EQ(m_append(m, static_cast<int>(bytes.size()), bytes.data()), 1);
    return m;
}

// A long DDP header and data (networks in host order); the length field
// says len, the checksum field sum.
inline std::vector<uint8_t> ddp_long(int len, uint16_t dnet, uint8_t dnode, uint8_t dport, uint16_t snet,
                                     uint8_t snode, uint8_t sport, const std::vector<uint8_t>& data,
                                     int hops = 0, uint16_t sum = 0) {
    std::vector<uint8_t> p(12);
    // The hop count sits above the ten length bits: hops 1 and len 20 give 0x0414, stored as 0x04,
    // 0x14. len is not compared with the 12 header bytes plus data, so a test can build a header
    // that disagrees with what follows it.
    const int bytes = (hops << 10) | (len & 0x3ff);
    p[0] = static_cast<uint8_t>(bytes >> 8);
    p[1] = static_cast<uint8_t>(bytes);
    p[2] = static_cast<uint8_t>(sum >> 8);
    p[3] = static_cast<uint8_t>(sum);
    p[4] = static_cast<uint8_t>(dnet >> 8);
    p[5] = static_cast<uint8_t>(dnet);
    p[6] = static_cast<uint8_t>(snet >> 8);
    p[7] = static_cast<uint8_t>(snet);
    p[8] = dnode;
    p[9] = snode;
    p[10] = dport;
    p[11] = sport;
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// The interface's recorder: every frame sent is kept, and the peer may
// answer it at once, as a node on the cable would.
struct wire {
    std::vector<frame> sent;
    std::function<void(struct ifnet*, const frame&)> peer;
};
// Points into the running test's fixture and is not owned. While it is null, sent frames are freed
// without being recorded.
inline wire* current_wire;

inline void record_start(struct ifnet* ifp) {
    // The queue is read again after each frame, so frames queued by the peer's answer go out in
    // the same call.
    while (struct mbuf* m = if_dequeue(&ifp->if_snd)) {
        frame f;
        f.b.resize(static_cast<size_t>(m->m_pkthdr.pktlen));
        m_copydata(m, 0, m->m_pkthdr.pktlen, f.b.data());
        m_freem(m);
        if (current_wire != nullptr) {
            current_wire->sent.push_back(f);
            // The peer gets the local copy, not the element in sent: its answer can make the
            // interface send again, and a growing vector would move its elements.
            if (current_wire->peer) current_wire->peer(ifp, f);
        }
    }
}

inline struct sockaddr_at sat_of(uint16_t net, uint8_t node, uint8_t phase = 2, uint16_t first = 0,
                                 uint16_t last = 0, uint8_t port = 0) {
    struct sockaddr_at sat {};
    sat.at_length = sizeof(sat);
    sat.at_family = AF_APPLETALK;
    sat.at_port = port;
    sat.at_net = at_htons(net);
    sat.at_node = node;
    sat.at_phase = phase;
    sat.at_first_net = at_htons(first);
    sat.at_last_net = at_htons(last);
    return sat;
}

// Networks and masks are in host order. The entries are copies and stay readable after the routes
// are gone, but ifp still refers to the live interface.
struct route_seen {
    uint16_t net;
    uint8_t node;
    uint16_t masknet;
    int flags;
    struct ifnet* ifp;
};

inline int collect_route(struct rtentry* rt, void* arg) {
    auto* v = static_cast<std::vector<route_seen>*>(arg);
    const auto* key = reinterpret_cast<const struct sockaddr_at*>(rt_getkey(rt));
    uint16_t mask = 0;
    // The mask's network is in bytes 4 and 5, so a mask shorter than 6 bytes has none and reads as
    // 0. Bytes 0xff, 0xfe give 0xfffe, a block of two networks.
    if (rt_mask(rt) != nullptr && rt_mask(rt)->sa_len >= 6) {
        const auto* mb = reinterpret_cast<const uint8_t*>(rt_mask(rt));
        mask = static_cast<uint16_t>(mb[4] << 8 | mb[5]);
    }
    v->push_back({at_ntohs(key->at_net), key->at_node, mask, rt->rt_flags, rt->rt_ifp});
    // A value other than 0 would end the walk early.
    return 0;
}

inline std::vector<route_seen> at_routes() {
    std::vector<route_seen> v;
    (void)rt_walktree(AF_APPLETALK, collect_route, &v);
    return v;
}

inline uint64_t ddpstat(u_int i) {
    uint64_t sum = 0;
    // Reads the counters of the running CPU alone; the value is copied out before the reference is
    // put back.
    auto* c = static_cast<uint64_t*>(percpu_getref(ddpstat_percpu));
    sum = c[i];
    percpu_putref(ddpstat_percpu);
    return sum;
}

// A request run on a kernel thread of its own, since configuration sleeps
// while it probes; the idle thread moves the clock on meanwhile.
struct control_call {
    u_long cmd;
    void* data;
    struct ifnet* ifp;
    // Stays -1 if the thread never gets back from at_control, which no errno of a finished request
    // looks like.
    int result = -1;
};
inline void control_thread(void* arg) {
    auto* c = static_cast<control_call*>(arg);
    // Requests made through control() run as root, so a test of missing privilege has to call
    // at_control directly.
    kauth_test::acting_as root(kauth_test::kRoot);
    c->result = at_control(c->cmd, c->data, c->ifp);
}
inline int control(u_long cmd, void* data, struct ifnet* ifp) {
    control_call c{cmd, data, ifp};
    host::thread_start("atcfg", control_thread, &c, 50);
    // The thread works on c, which is on this stack, so it must have finished before this function
    // returns.
    host::run_all();
    return c.result;
}

inline int set_address(struct ifnet* ifp, const struct sockaddr_at& sat) {
    struct ifreq ifr {};
    memcpy(&ifr.ifr_addr, &sat, sizeof(sat));
    return control(SIOCSIFADDR, &ifr, ifp);
}
inline int add_address(struct ifnet* ifp, const struct sockaddr_at& sat) {
    struct at_aliasreq ifra {};
    ifra.ifra_addr = sat;
    return control(SIOCAIFADDR, &ifra, ifp);
}
// The phase in sat counts as well as the address: a phase 2 record is not found by a phase 1
// request, which gets EADDRNOTAVAIL.
inline int delete_address(struct ifnet* ifp, const struct sockaddr_at& sat) {
    struct ifreq ifr {};
    memcpy(&ifr.ifr_addr, &sat, sizeof(sat));
    return control(SIOCDIFADDR, &ifr, ifp);
}

// The pointers are to the live records, in list order, and must not be used after the address is
// deleted or the interface purged.
inline std::vector<struct at_ifaddr*> records_of(struct ifnet* ifp) {
    std::vector<struct at_ifaddr*> v;
    for (struct at_ifaddr* aa = at_ifaddr.tqh_first; aa != nullptr; aa = aa->link.tqe_next)
        if (aa->ifa.ifa_ifp == ifp) v.push_back(aa);
    return v;
}

class at_test : public ::testing::Test {
protected:
    struct ethercom ec {};
    struct ifnet* ifp = &ec.ec_if;
    wire w;
    unsigned mbufs_out = 0;
    time_t saved_second = 0;
    int saved_forward = 0;

    void SetUp() override {
        env_up();
        if_initname(ifp, "etest", 0);
        ifp->if_start = record_start;
        ifp->if_ioctl = ether_ioctl;
        if_attach(ifp);
        ether_ifattach(ifp, kOwn);
        ifp->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;
        current_wire = &w;
        saved_second = time_second;
        // Candidates are derived from the time, so a fixed one makes them predictable: on range
        // 2-9, network 2 + 1000 mod 7 = 8 and node 1000 mod 256 = 232.
        time_second = 1000;
        saved_forward = ddp_forward;
        // Taken last, so mbufs still held by the set-up do not count against the test.
        mbufs_out = pool_cache_outstanding(mb_cache);
    }
    void TearDown() override {
        mutex_enter(softnet_lock);
        at_purgeif(ifp);
        // lo0 outlives the test, so an address left on it would reach the next one.
        at_purgeif(lo0ifp);
        mutex_exit(softnet_lock);
        EXPECT_TRUE(at_routes().empty()) << "routes left behind";
        aarp_clean();
        // The table is global too; zeroing it keeps a peer learned in one test out of the next.
        memset(aarptab, 0, sizeof(aarptab));
        ether_ifdetach(ifp);
        // Empties the send queue before the interface goes, or its mbufs would show up in the
        // count below.
        record_start(ifp);
        if_detach(ifp);
        while (struct mbuf* m = if_dequeue(&atintrq1)) m_freem(m);
        while (struct mbuf* m = if_dequeue(&atintrq2)) m_freem(m);
        // w dies with the fixture, so the pointer must not outlast it.
        current_wire = nullptr;
        time_second = saved_second;
        ddp_forward = saved_forward;
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out) << "mbufs not returned";
    }

    // The probes sent so far, in order, by candidate node.
    std::vector<int> probed_nodes() const {
        // A run of probes for one node gives one entry: ten for 10, then ten for 243, read as {10,
        // 243}. Networks are not compared, so the same node probed next on another network adds
        // nothing.
        std::vector<int> v;
        for (const frame& f : w.sent)
            if (f.aarp() != nullptr && f.aarp_op() == AARPOP_PROBE &&
                (v.empty() || v.back() != f.tpa_node()))
                v.push_back(f.tpa_node());
        return v;
    }
    // A peer that holds the given addresses answers every probe for one.
    void peer_holds(std::function<bool(uint16_t net, uint8_t node)> taken) {
        // taken is captured by value because the peer is called long after this function returns.
        // A second call replaces the earlier peer.
        w.peer = [taken](struct ifnet* ifp, const frame& f) {
            if (f.aarp() == nullptr || f.aarp_op() != AARPOP_PROBE) return;
            if (!taken(f.tpa_net(), f.tpa_node())) return;
            // The response is fed in while the probe is still being sent, so a collision is known
            // before the prober goes to sleep. It claims the probed address for kPeer and is
            // directed at the prober.
            aarpinput(ifp, packet(aarp_packet(AARPOP_RESPONSE, kPeer, f.tpa_net(), f.tpa_node(), kOwn,
                                              f.spa_net(), f.spa_node()),
                                  ifp));
        };
    }
};

}  // namespace at_host
