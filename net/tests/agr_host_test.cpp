// Link aggregation on the host: "agr" interfaces over test Ethernet ports
// (real Ethernet input and output, media the test sets), the LACP partner
// played by the test, the one-second timer driven by the virtual clock.
// The frame hash is checked against the Python model agr_hash_model.py.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

#include <machine/cpu.h>

#include "kern/tests/kauth_test_support.h"
#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "net/bpfdesc.h"
#include "net/ieee8023ad.h"
#include "net/if.h"
#include "net/if_agrvar.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/systm.h"

namespace {

using bytes = std::vector<uint8_t>;

// The low number 6 reaches the LACP key: half_duplex_makes_a_port_individual expects 6 in the
// key's low five bits for a port with this media, so a changed value here needs the same change
// there.
constexpr int kMedia100FDX = IFM_ETHER | 6 | 0x00100000;
constexpr int kMedia1000FDX = IFM_ETHER | 16 | 0x00100000;
constexpr int kMedia10HDX = IFM_ETHER | 3 | 0x00200000;
// The state of a partner that has agreed to everything. A partner that answers without the SYNC
// bit takes a distributing port back to attached, which the tests use to break an aggregation
// without touching the link.
constexpr uint8_t kInSync = LACP_STATE_ACTIVITY | LACP_STATE_AGGREGATION | LACP_STATE_SYNC |
                            LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING;
// Destination of the LACPDUs and markers built here, and the one expected on LACPDUs the ports
// send. The input routine checks it: with the first byte turned to 0x02 the same PDU is refused.
const uint8_t kSlow[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02};

// Lets a frame be written as a sum of its fields in wire order. The left operand is taken by
// value, so a chain of sums extends its own temporary and leaves named operands such as dst and
// ip4 unchanged.
bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// A test Ethernet port: frames it sends stay on its queue; its media is
// whatever the test says.
struct tport {
    struct ethercom ec {};
    // Media and status are read anew at each SIOCGIFMEDIA, so a test that changes them sees the
    // effect once the aggregation next asks, which the tests bring about with tick. Dropping
    // IFM_ACTIVE from the status plays a lost link.
    int media = kMedia100FDX;
    int status = IFM_AVALID | IFM_ACTIVE;
    int initaddr_calls = 0;
    struct ifnet* ifp() { return &ec.ec_if; }
};
// Leads from the interface, which is all an ioctl hook is given, back to the test port around it.
// The ports live inside the fixture, so TearDown must erase the entries before the fixture goes,
// or they would point at dead objects.
std::map<struct ifnet*, tport*> ports_by_ifp;

// The interface must already be in ports_by_ifp: operator[] would otherwise insert a null pointer,
// and the lines below read through it. TearDown therefore erases an entry only after the interface
// is detached, so that requests made while detaching still find their port.
int tport_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    tport* p = ports_by_ifp[ifp];
    if (cmd == SIOCGIFMEDIA) {
        auto* ifmr = static_cast<struct ifmediareq*>(data);
        ifmr->ifm_active = p->media;
        ifmr->ifm_status = p->status;
        return 0;
    }
    if (cmd == SIOCINITIFADDR) p->initaddr_calls++;
    int rc = ether_ioctl(ifp, cmd, data);
    // ENETRESET says that the multicast ranges changed and the hardware filter needs reloading. A
    // test port has no filter, so the request is complete and must look like success to the
    // aggregation.
    if (rc == ENETRESET) rc = 0;
    return rc;
}
int tport_init(struct ifnet* ifp) {
    ifp->if_flags |= IFF_RUNNING;
    return 0;
}

// Allows interface requests to effective user 0 and defers everything else. A deferral is no
// refusal by itself: it leaves the decision to the other listeners, and refused_additions shows an
// ordinary user ending up with EPERM.
int allow_network(kauth_cred_t cred, kauth_action_t action, void*, void*, void*, void*, void*) {
    return action == KAUTH_NETWORK_INTERFACE && kauth_cred_geteuid(cred) == 0 ? KAUTH_RESULT_ALLOW
                                                                               : KAUTH_RESULT_DEFER;
}

// Head of the aggregator list, null when the list is empty. The equal-speed test uses it to show
// that the active aggregator was not simply the first one in the list.
struct lacp_agg* aggregators_first(struct lacp_softc* lsc) { return lsc->lsc_aggregators.tqh_first; }

// Walks the global list of capture attachments and counts those that belong to ifp. A count above
// 1 would mean that the Ethernet attachment was made again without being undone first.
int capture_attachments(struct ifnet* ifp) {
    int n = 0;
    for (struct bpf_attachment* bp = bpf_iflist; bp != nullptr; bp = bp->bif_next)
        if (bp->bif_ifp == ifp) n++;
    return n;
}

// Copies the whole packet, across a chain if need be, into one flat vector. The length comes from
// the packet header, so m must start with one; m stays the caller's to free.
bytes frame_bytes(struct mbuf* m) {
    bytes b(static_cast<size_t>(m->m_pkthdr.pktlen));
    m_copydata(m, 0, m->m_pkthdr.pktlen, b.data());
    return b;
}

// Both lengths are zeroed first because m_append adds to them as it copies. It returns 1 when all
// bytes went in, and an empty b gives a valid packet of length 0. The mcast argument sets the mark
// that Ethernet input gives group frames, needed when a test calls the LACP or marker input
// directly.
struct mbuf* mbuf_of(const bytes& b, bool mcast) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = 0;
    m->m_pkthdr.pktlen = 0;
    EXPECT_EQ(m_append(m, static_cast<int>(b.size()), b.data()), 1);
    if (mcast) m->m_flags |= M_MCAST;
    return m;
}

// A LACPDU as a partner would send it.
struct peer {
    // Numbers are in host order here and turned to wire order by peer_info. The default state is
    // willing but not in sync, and tests that need two partner systems change only the last byte
    // of mac.
    uint16_t sysprio = 0x8000;
    uint8_t mac[6] = {0x02, 0xee, 0, 0, 0, 1};
    uint16_t key = 7;
    uint16_t portprio = 0x8000;
    uint16_t portno = 1;
    uint8_t state = LACP_STATE_ACTIVITY | LACP_STATE_AGGREGATION;
};
// Builds the 18 bytes of one system's information: 2 + 6 + 2 + 2 + 2 = 14 bytes of identity, the
// state byte at offset 14, then three bytes of padding. With the type and length bytes in front
// this makes the TLV length of 20.
bytes peer_info(const peer& p) {
    return be16(p.sysprio) + bytes(p.mac, p.mac + 6) + be16(p.key) + be16(p.portprio) + be16(p.portno) +
           bytes{p.state, 0, 0, 0};
}
// Lays out the Ethernet header at 0, subtype and version at 14, the actor TLV at 16, the partner
// TLV at 36, the collector TLV at 56 and the terminator at 72. The argument actor_len changes only
// the length byte, not the data, so a wrong value makes a PDU that lies about itself. partner_info
// must be 18 bytes, or the later TLVs move.
bytes lacpdu(const peer& actor, const bytes& partner_info, uint8_t actor_len = 20) {
    bytes b = bytes(kSlow, kSlow + 6) + bytes{0x02, 0xee, 0, 0, 0, 0x99} + be16(0x8809) + bytes{1, 1} +
              bytes{1, actor_len} + peer_info(actor) + bytes{2, 20} + partner_info + bytes{3, 16} + bytes(14, 0) +
              bytes{0, 0};
    // The fields end at 74 bytes and 50 zero bytes fill the frame up to 124, the one length the
    // input accepts: the malformed cases show 123 and 125 refused.
    b.resize(124, 0);
    return b;
}

// Gives each test three attached Ethernet ports and a new agr0 that has no port yet, and takes
// everything down again with a check for lost mbufs. Tests add ports with port_cmd, play the
// partner with answer, let time pass with tick and look at the port queues with sent.
class agr : public ::testing::Test {
protected:
    tport p[3];
    struct ifnet* ifp = nullptr;
    struct agr_state* sc = nullptr;
    // Number of mbufs in use before agr0 is made. TearDown compares it with the number left at the
    // end, so a frame lost on any path of a test makes that test fail.
    unsigned mbufs_out = 0;
    kauth_listener_t listener = nullptr;
    std::unique_ptr<kauth_test::acting_as> root;
    // The ports' own link addresses. A port that joins takes on the address of the aggregation,
    // which is that of its first port, and must have its own back after it leaves.
    const uint8_t lla[3][6] = {{0x02, 0, 0, 0, 0, 0x11}, {0x02, 0, 0, 0, 0, 0x22}, {0x02, 0, 0, 0, 0, 0x33}};

    void SetUp() override {
        net_host_setup();
        // The lists, the capture device and the agr cloner belong to the whole process and outlive
        // a fixture, so they are set up by the first test only. The steps after this block are
        // undone in TearDown and so run for each test.
        static bool once;
        if (!once) {
            once = true;
            ifinit1();
            if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
            // The capture device itself, so that attachments show.
            bpf_setops();
            bpfilterattach(1);
            bpf_ops_handover_enter(&bpf_ops_kernel);
            bpf_ops = &bpf_ops_kernel;
            bpf_ops_handover_exit();
            agrattach(1);
        }
        kauth_test::models_up();
        listener = kauth_listen_scope(KAUTH_SCOPE_NETWORK, allow_network, nullptr);
        root = std::make_unique<kauth_test::acting_as>(kauth_test::kRoot);
        for (int i = 0; i < 3; i++) {
            struct ifnet* e = p[i].ifp();
            if_initname(e, "tpe", i);
            // The start routine does nothing, so whatever is sent on the port stays on if_snd
            // until sent or drain takes it off. That queue is how the tests see the wire.
            e->if_start = [](struct ifnet*) {};
            e->if_init = tport_init;
            if_attach(e);
            ether_ifattach(e, lla[i]);
            e->if_ioctl = tport_ioctl;
            e->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST | IFF_SIMPLEX;
            // The port takes VLAN-sized frames but has no hardware tagging. The VLAN test relies
            // on both: agr0 loses the tagging capability when such a port joins, while VLANs can
            // still be carried to it.
            p[i].ec.ec_capabilities = ETHERCAP_VLAN_MTU;
            ports_by_ifp[e] = &p[i];
        }
        mbufs_out = pool_cache_outstanding(mb_cache);
        ASSERT_EQ(if_clone_create("agr0"), 0);
        ifp = ifunit("agr0");
        ASSERT_NE(ifp, nullptr);
        sc = ifp_to_agr(ifp);
    }
    // The order matters. Ports leave first, because an aggregation that has ports refuses to be
    // destroyed with EBUSY. The checks of if_agrprivate and ifunit allow for tests that have
    // already removed ports or destroyed agr0 themselves. Queues are emptied before the interfaces
    // are detached, and the mbufs are counted last.
    void TearDown() override {
        for (int i = 0; i < 3; i++) {
            if (p[i].ifp()->if_agrprivate != nullptr) {
                EXPECT_EQ(port_cmd(AGRCMD_REMPORT, i), 0);
            }
        }
        for (const char* n : {"agr0", "agr1"}) {
            if (ifunit(n) != nullptr) {
                EXPECT_EQ(if_clone_destroy(n), 0);
            }
        }
        for (int i = 0; i < 3; i++) {
            drain(i);
            ether_ifdetach(p[i].ifp());
            if_detach(p[i].ifp());
            ports_by_ifp.erase(p[i].ifp());
        }
        // Runs work still waiting in soft interrupts before the count below, so that mbufs held by
        // such work are not taken for lost ones.
        host::softints_run();
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out);
        root.reset();
        kauth_unlisten_scope(listener);
        // Reset here as well, so that a tracing test that stops early at a failed assertion does
        // not leave tracing on for the tests after it.
        lacpdebug = 0;
    }

    int port_cmd(int cmd, int i, struct ifnet* on = nullptr, int version = AGRREQ_VERSION) {
        const char* name = p[i].ifp()->if_xname;
        return name_cmd(cmd, name, on, version);
    }
    // The request travels as a pointer stored inside the ifreq, so ar has to live until the call
    // returns, as it does on this stack. The length counts the terminating zero: "tpe0" is sent as
    // 5 bytes. The hook is called directly, without the socket layer, and a null on means agr0.
    int name_cmd(int cmd, const char* name, struct ifnet* on = nullptr, int version = AGRREQ_VERSION) {
        struct agr_ioc_req ar {};
        ar.ar_version = version;
        ar.ar_cmd = cmd;
        ar.ar_buf = const_cast<char*>(name);
        ar.ar_buflen = static_cast<uint32_t>(strlen(name) + 1);
        struct ifreq ifr {};
        void* arp = &ar;
        memcpy(&ifr.ifr_ifru, &arp, sizeof(arp));
        struct ifnet* t = on != nullptr ? on : ifp;
        return t->if_ioctl(t, SIOCSETAGR, &ifr);
    }
    // ar goes in and comes back through the same pointer: with a null ar_buf the call only stores
    // the size needed in ar_buflen. A caller that reuses ar must therefore set ar_buflen again.
    int list(struct agr_ioc_req* ar) {
        struct ifreq ifr {};
        void* arp = ar;
        memcpy(&ifr.ifr_ifru, &arp, sizeof(arp));
        return ifp->if_ioctl(ifp, SIOCGETAGR, &ifr);
    }
    void drain(int i) {
        while (struct mbuf* m = if_dequeue(&p[i].ifp()->if_snd)) m_freem(m);
    }
    // Takes the frames off the queue, so a second call returns only what was sent since. LACPDUs
    // and data frames share the queue, which is why tests drain it before they count data frames.
    std::vector<bytes> sent(int i) {
        std::vector<bytes> out;
        while (struct mbuf* m = if_dequeue(&p[i].ifp()->if_snd)) {
            out.push_back(frame_bytes(m));
            m_freem(m);
        }
        return out;
    }
    // Picks frames of type 0x8809 with subtype 1, since markers share the type but carry subtype
    // 2. The whole queue is consumed, so frames of other kinds are lost to a later sent.
    std::vector<bytes> sent_lacpdus(int i) {
        std::vector<bytes> out;
        for (bytes& b : sent(i))
            if (b.size() >= 15 && b[12] == 0x88 && b[13] == 0x09 && b[14] == 1) out.push_back(b);
        return out;
    }
    // The partner's LACPDU on port i, naming our actor as its partner.
    void answer(int i, const peer& who) {
        // The first 18 bytes of lp_actor have the layout peer_info builds, so they can be echoed
        // as they are. They are read at each call because our state changes as the port advances,
        // and a partner that echoes old information does not agree with us.
        bytes mine(reinterpret_cast<uint8_t*>(&lp(i)->lp_actor), reinterpret_cast<uint8_t*>(&lp(i)->lp_actor) + 18);
        ASSERT_EQ(ieee8023ad_lacp_input(p[i].ifp(), mbuf_of(lacpdu(who, mine), true)), 0);
    }
    // Moves the clock one second at a time and runs the soft interrupts after each step, so the
    // work of one second is finished before the next begins. A single jump of several seconds
    // would not give the one-second timer its separate runs.
    void tick(int seconds = 1) {
        for (int s = 0; s < seconds; s++) {
            host::clock_advance(hz);
            host::softints_run();
        }
    }
    // Valid only while port i belongs to an aggregation; after its removal if_agrprivate is null
    // and there is no LACP port to find.
    struct lacp_port* lp(int i) { return port_lacp(ifp_to_port(p[i].ifp())); }
    // Reads if_addrlen bytes, so an aggregation without ports, whose address length is 0, gives an
    // empty vector.
    bytes sadl(struct ifnet* e) {
        const auto* a = reinterpret_cast<const uint8_t*>(CLLADDR(e->if_sadl));
        return bytes(a, a + e->if_addrlen);
    }
    // An IPv4 datagram from the aggregation through the send queue.
    void send_ip(uint32_t dst) {
        bytes b = bytes{0x02, 0xaa, 0, 0, 0, 1} + sadl(ifp) + be16(0x0800) +
                  bytes{0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1} + be16(static_cast<uint16_t>(dst >> 16)) +
                  be16(static_cast<uint16_t>(dst));
        ASSERT_EQ(ifq_enqueue(ifp, mbuf_of(b, false)), 0);
        ifp->if_start(ifp);
    }
};

TEST_F(agr, the_first_port_decides_type_and_address_and_every_port_carries_it) {
    EXPECT_EQ(ifp->if_type, IFT_OTHER);
    EXPECT_EQ(ifp->if_addrlen, 0);
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    EXPECT_EQ(ifp->if_type, IFT_ETHER);
    EXPECT_EQ(sadl(ifp), bytes(lla[0], lla[0] + 6));
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 1), 0);
    EXPECT_EQ(sadl(p[1].ifp()), bytes(lla[0], lla[0] + 6));
    // Joining also replaces the port's ioctl hook with the filter that guards it. The removal
    // below has to bring back the hook as well as the address, the multicast count and the null
    // if_agrprivate.
    EXPECT_EQ(p[1].ifp()->if_ioctl, agr_ioctl_filter);
    // Each port joined the slow-protocols group.
    EXPECT_EQ(p[1].ec.ec_multicnt, 1);
    ASSERT_EQ(port_cmd(AGRCMD_REMPORT, 1), 0);
    EXPECT_EQ(sadl(p[1].ifp()), bytes(lla[1], lla[1] + 6));
    EXPECT_EQ(p[1].ifp()->if_ioctl, tport_ioctl);
    EXPECT_EQ(p[1].ec.ec_multicnt, 0);
    EXPECT_EQ(p[1].ifp()->if_agrprivate, nullptr);
}

TEST_F(agr, refused_additions) {
    // A port carrying an IPv4 address.
    struct sockaddr_in sin {};
    sin.sin_length = sizeof(sin);
    sin.sin_family = AF_INET;
    // The address points at sin on this stack, so the entry has to be off the interface again
    // before the test returns; ifa_remove below does that.
    auto* ifa = static_cast<struct ifaddr*>(kern_malloc(sizeof(struct ifaddr), M_ZEROFILL));
    ifa->ifa_addr = reinterpret_cast<struct sockaddr*>(&sin);
    ifa->ifa_ifp = p[0].ifp();
    ifaref(ifa);
    ifa_insert(p[0].ifp(), ifa);
    EXPECT_EQ(port_cmd(AGRCMD_ADDPORT, 0), EBUSY);
    EXPECT_EQ(p[0].ifp()->if_agrprivate, nullptr);
    EXPECT_EQ(ifp->if_type, IFT_OTHER);
    ifa_remove(p[0].ifp(), ifa);

    EXPECT_EQ(name_cmd(AGRCMD_ADDPORT, "nosuch0"), ENOENT);
    EXPECT_EQ(port_cmd(AGRCMD_ADDPORT, 0, nullptr, 1), EINVAL);
    EXPECT_EQ(port_cmd(9, 0), EINVAL);
    EXPECT_EQ(port_cmd(AGRCMD_REMPORT, 0), ENOENT);

    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    EXPECT_EQ(port_cmd(AGRCMD_ADDPORT, 0), EBUSY);
    // An aggregation is no port of another.
    ASSERT_EQ(if_clone_create("agr1"), 0);
    struct ifnet* agr1 = ifunit("agr1");
    EXPECT_EQ(name_cmd(AGRCMD_ADDPORT, "agr0", agr1), EINVAL);
    // Nor is a port of one removed through another.
    EXPECT_EQ(port_cmd(AGRCMD_REMPORT, 0, agr1), EINVAL);
    // The first port must be Ethernet; a port needs an ioctl hook.
    struct ifnet other {};
    if_initname(&other, "tpo", 0);
    other.if_ioctl = ifioctl_common;
    if_attach(&other);
    other.if_type = IFT_OTHER;
    if_alloc_sadl(&other);
    EXPECT_EQ(name_cmd(AGRCMD_ADDPORT, "tpo0", agr1), EPROTONOSUPPORT);
    other.if_ioctl = nullptr;
    EXPECT_EQ(name_cmd(AGRCMD_ADDPORT, "tpo0", agr1), EOPNOTSUPP);
    other.if_ioctl = ifioctl_common;
    if_detach(&other);
    EXPECT_EQ(if_clone_destroy("agr1"), 0);

    // A user without the private-set right.
    kauth_test::acting_as user(kauth_test::kUser);
    // Port 0 is still in agr0 at this point. The user identity lasts only to the end of this body,
    // before TearDown removes that port.
    EXPECT_EQ(port_cmd(AGRCMD_ADDPORT, 1), EPERM);
}

TEST_F(agr, second_port_of_another_address_length_is_refused) {
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    p[1].ifp()->if_addrlen = 8;
    EXPECT_EQ(port_cmd(AGRCMD_ADDPORT, 1), EINVAL);
    // Put back before TearDown, so that the port is detached with the address length it was
    // attached with.
    p[1].ifp()->if_addrlen = 6;
    EXPECT_EQ(p[1].ifp()->if_agrprivate, nullptr);
}

TEST_F(agr, every_filtered_request_answers_ebusy_and_flags_pass) {
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    struct ifnet* e = p[0].ifp();
    const u_long codes[] = {0x801C697B, 0x8040691A, 0x80406946, 0x8090690C, 0x8090690E, 0x80906913, 0x80906916,
                            0x80906918, 0x80906919, 0x80906931, 0x80906932, 0x80906939, 0x80906949, 0x8090697F,
                            0x8118691C, 0x8118691E, 0x8118694A, 0xC0486984, 0xC0906935, 0xC0906982};
    // A BSD ioctl code carries its parameter length in the bits above the low 16. The largest here
    // is 0x118, or 280 bytes, so 512 bytes of room hold the argument of any listed code should the
    // filter let one through.
    union {
        struct ifreq ifr;
        uint8_t room[512];
    } u {};
    for (u_long c : codes) {
        SCOPED_TRACE(c);
        EXPECT_EQ(e->if_ioctl(e, c, &u), EBUSY);
    }
    memset(&u, 0, sizeof(u));
    u.ifr.ifr_flags = static_cast<short>(e->if_flags | IFF_LINK2);
    EXPECT_EQ(e->if_ioctl(e, SIOCSIFFLAGS, &u.ifr), 0);
    EXPECT_NE(e->if_flags & IFF_LINK2, 0);
}

// The reply is a 4-byte count followed by 20 bytes for each port, so two ports need 4 + 2 * 20 =
// 44 bytes. The names start at offsets 4 and 24. A buffer of 3 cannot hold the count and one of 43
// is a single byte short; both get E2BIG.
TEST_F(agr, port_list_sizes_and_records) {
    struct agr_ioc_req ar {};
    ar.ar_version = AGRREQ_VERSION;
    ar.ar_cmd = AGRCMD_PORTLIST;
    ASSERT_EQ(list(&ar), 0);
    EXPECT_EQ(ar.ar_buflen, 4u);
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 1), 0);
    ASSERT_EQ(list(&ar), 0);
    EXPECT_EQ(ar.ar_buflen, 44u);
    uint8_t buf[64];
    ar.ar_buf = buf;
    ar.ar_buflen = 3;
    EXPECT_EQ(list(&ar), E2BIG);
    ar.ar_buflen = 43;
    EXPECT_EQ(list(&ar), E2BIG);
    ar.ar_buflen = 44;
    // Filled with 0xff so that the zero bytes ending the names must come from the call and not
    // from a buffer that happened to be clear.
    memset(buf, 0xff, sizeof(buf));
    ASSERT_EQ(list(&ar), 0);
    uint32_t n;
    memcpy(&n, buf, 4);
    EXPECT_EQ(n, 2u);
    EXPECT_STREQ(reinterpret_cast<char*>(buf + 4), "tpe0");
    EXPECT_STREQ(reinterpret_cast<char*>(buf + 24), "tpe1");
    ar.ar_cmd = 4;
    EXPECT_EQ(list(&ar), EINVAL);
    ar.ar_cmd = AGRCMD_PORTLIST;
    ar.ar_version = 3;
    EXPECT_EQ(list(&ar), EINVAL);
}

TEST_F(agr, destroying_with_ports_is_refused_and_leaves_it_usable) {
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    EXPECT_EQ(if_clone_destroy("agr0"), EBUSY);
    EXPECT_EQ(port_cmd(AGRCMD_ADDPORT, 1), 0);
    EXPECT_EQ(port_cmd(AGRCMD_REMPORT, 0), 0);
    EXPECT_EQ(port_cmd(AGRCMD_REMPORT, 1), 0);
    // From here on ifp and sc point at a destroyed interface. TearDown looks agr0 up by name and
    // so does not touch them.
    EXPECT_EQ(if_clone_destroy("agr0"), 0);
}

TEST_F(agr, requests_needing_a_port_answer_einval_without_one) {
    struct ifreq ifr {};
    ifr.ifr_addr.sa_len = 16;
    ifr.ifr_addr.sa_family = AF_UNSPEC;
    EXPECT_EQ(ifp->if_ioctl(ifp, SIOCADDMULTI, &ifr), EINVAL);
    EXPECT_EQ(ifp->if_ioctl(ifp, SIOCDELMULTI, &ifr), EINVAL);
    struct sockaddr_in sin {};
    sin.sin_length = sizeof(sin);
    sin.sin_family = AF_INET;
    struct ifaddr ifa {};
    ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&sin);
    EXPECT_EQ(ifp->if_ioctl(ifp, SIOCINITIFADDR, &ifa), EINVAL);
}

// Retirement undoes the Ethernet attachment, so a later first port
// attaches once again: one capture attachment, one multicast list.
TEST_F(agr, retirement_and_a_new_first_port_attach_once) {
    // The rounds use ports 0, 1 and 0 as the first port, so the aggregation takes a new address
    // each time and also goes back to an earlier one.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        const int first = round % 2;
        ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, first), 0);
        EXPECT_EQ(sadl(ifp), bytes(lla[first], lla[first] + 6));
        EXPECT_EQ(capture_attachments(ifp), 1);
        struct ifreq ifr {};
        ifr.ifr_addr.sa_len = 16;
        ifr.ifr_addr.sa_family = AF_UNSPEC;
        const uint8_t group[6] = {0x01, 0x00, 0x5e, 0, 0, 9};
        memcpy(ifr.ifr_addr.sa_data, group, 6);
        ASSERT_EQ(ifp->if_ioctl(ifp, SIOCADDMULTI, &ifr), 0);
        // Two entries: the slow-protocols group that joining adds and the group just requested.
        // The request is not withdrawn before the port leaves, so the removal has to clear both.
        EXPECT_EQ(p[first].ec.ec_multicnt, 2);
        ASSERT_EQ(port_cmd(AGRCMD_REMPORT, first), 0);
        EXPECT_EQ(p[first].ec.ec_multicnt, 0);
        EXPECT_EQ(ifp->if_type, IFT_OTHER);
        EXPECT_EQ(ifp->if_addrlen, 0);
        EXPECT_EQ(capture_attachments(ifp), 0);
        EXPECT_EQ(ifp->if_ioctl, agr_ioctl);
    }
}

TEST_F(agr, multicast_entries_are_counted_and_reach_late_ports) {
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    struct ifreq ifr {};
    ifr.ifr_addr.sa_len = 16;
    ifr.ifr_addr.sa_family = AF_UNSPEC;
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0, 0, 7};
    memcpy(ifr.ifr_addr.sa_data, group, 6);
    ASSERT_EQ(ifp->if_ioctl(ifp, SIOCADDMULTI, &ifr), 0);
    ASSERT_EQ(ifp->if_ioctl(ifp, SIOCADDMULTI, &ifr), 0);
    // The group was added twice on agr0 but reaches the port once, beside the slow-protocols
    // group. The first deletion below only lowers the count on agr0, the second takes the group
    // off both ports, and the third finds nothing and gets ENOENT.
    EXPECT_EQ(p[0].ec.ec_multicnt, 2);
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 1), 0);
    EXPECT_EQ(p[1].ec.ec_multicnt, 2);
    ASSERT_EQ(ifp->if_ioctl(ifp, SIOCDELMULTI, &ifr), 0);
    EXPECT_EQ(p[1].ec.ec_multicnt, 2);
    ASSERT_EQ(ifp->if_ioctl(ifp, SIOCDELMULTI, &ifr), 0);
    EXPECT_EQ(p[0].ec.ec_multicnt, 1);
    EXPECT_EQ(p[1].ec.ec_multicnt, 1);
    EXPECT_EQ(ifp->if_ioctl(ifp, SIOCDELMULTI, &ifr), ENOENT);
}

TEST_F(agr, promiscuous_mode_reaches_every_port_once) {
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 1), 0);
    struct ifreq up {};
    up.ifr_flags = static_cast<short>(ifp->if_flags | IFF_UP);
    ASSERT_EQ(ifp->if_ioctl(ifp, SIOCSIFFLAGS, &up), 0);
    ASSERT_EQ(ifpromisc(ifp, 1), 0);
    EXPECT_EQ(p[0].ifp()->if_pcount, 1);
    EXPECT_EQ(p[1].ifp()->if_pcount, 1);
    // Flags set again leave one request per port.
    struct ifreq ifr {};
    ifr.ifr_flags = ifp->if_flags;
    ASSERT_EQ(ifp->if_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    EXPECT_EQ(p[0].ifp()->if_pcount, 1);
    ASSERT_EQ(ifpromisc(ifp, 0), 0);
    EXPECT_EQ(p[0].ifp()->if_pcount, 0);
    EXPECT_EQ(p[1].ifp()->if_pcount, 0);
    ASSERT_EQ(ifpromisc(ifp, 1), 0);
    // A port that leaves while promiscuous mode is on must have its request withdrawn on the way
    // out, since the later ifpromisc(ifp, 0) reaches only the ports that remain.
    ASSERT_EQ(port_cmd(AGRCMD_REMPORT, 1), 0);
    EXPECT_EQ(p[1].ifp()->if_pcount, 0);
    EXPECT_EQ(p[0].ifp()->if_pcount, 1);
    ASSERT_EQ(ifpromisc(ifp, 0), 0);
}

TEST_F(agr, vlans_on_the_aggregation_reach_its_ports) {
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    // A port lacking hardware tagging took that capability away.
    EXPECT_EQ(sc->sc_ec.ec_capabilities, ETHERCAP_VLAN_MTU | ETHERCAP_JUMBO_MTU);
    sc->sc_ec.ec_nvlans = 1;  // as a VLAN configured on agr0 leaves it
    struct ifreq ifr {};
    ifr.ifr_flags = ifp->if_flags;
    // The flags are unchanged; setting them is what makes agr0 compare its VLAN state with that of
    // its ports. A second call must leave the count at 1, so the state is carried over and not
    // added up.
    ASSERT_EQ(ifp->if_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    EXPECT_EQ(p[0].ec.ec_nvlans, 1);
    EXPECT_NE(p[0].ec.ec_capenable & ETHERCAP_VLAN_MTU, 0);
    ASSERT_EQ(ifp->if_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    EXPECT_EQ(p[0].ec.ec_nvlans, 1);
    // A later port gets the VLAN as it joins; one without VLAN-sized
    // frames is refused while VLANs exist.
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 1), 0);
    EXPECT_EQ(p[1].ec.ec_nvlans, 1);
    p[2].ec.ec_capabilities = 0;
    EXPECT_EQ(port_cmd(AGRCMD_ADDPORT, 2), EINVAL);
    EXPECT_EQ(p[2].ifp()->if_agrprivate, nullptr);
    // The refused port must show no trace of the attempt: it keeps its own address and no link to
    // the aggregation.
    EXPECT_EQ(sadl(p[2].ifp()), bytes(lla[2], lla[2] + 6));
    sc->sc_ec.ec_nvlans = 0;
    ASSERT_EQ(ifp->if_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    EXPECT_EQ(p[0].ec.ec_nvlans, 0);
    EXPECT_EQ(p[0].ec.ec_capenable & ETHERCAP_VLAN_MTU, 0);
    // Leaving clears what the port was given.
    sc->sc_ec.ec_nvlans = 1;
    ASSERT_EQ(ifp->if_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    ASSERT_EQ(port_cmd(AGRCMD_REMPORT, 1), 0);
    EXPECT_EQ(p[1].ec.ec_nvlans, 0);
    sc->sc_ec.ec_nvlans = 0;
    ASSERT_EQ(ifp->if_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
}

// ---- The frame hash against the Python model.

std::string hex(const bytes& b) {
    std::string s;
    char t[3];
    for (uint8_t c : b) {
        snprintf(t, sizeof(t), "%02x", c);
        s += t;
    }
    return s;
}

TEST_F(agr, frame_hash_matches_the_model) {
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    const bytes dst{0x02, 0xaa, 0, 0, 0, 1}, src{0x02, 0xbb, 0, 0, 0, 2};
    bytes ip4 = bytes{0x45, 0, 0, 20, 0, 0, 0, 0, 64, 6, 0, 0, 10, 1, 2, 3, 10, 4, 5, 6};
    // A 40-byte header whose first four bytes hold version 6, traffic class 0xfe and flow label
    // 0x12345, so that a difference in how these fields are hashed shows up. The two lines below
    // make the source end in 1 (offset 23) and the destination in 2 (offset 39).
    bytes ip6 = bytes{0x6f, 0xe1, 0x23, 0x45, 0, 0, 17, 64} + bytes(16, 0x20) + bytes(16, 0x30);
    ip6[8 + 15] = 1;
    ip6[24 + 15] = 2;
    struct kase {
        const char* what;
        bytes frame;
        int vlan_tag;  // packet tag, -1 for none
    };
    // The short cases end just below a limit: 13 bytes is one less than an Ethernet header, 19 one
    // less than an IPv4 header, 39 one less than an IPv6 header, and the short 802.1Q frame has 3
    // of its 4 remaining tag bytes. The last tag value, 0x12345, is wider than the 12 bits of a
    // VLAN number.
    std::vector<kase> cases = {
        {"empty", {}, -1},
        {"13 bytes", bytes(13, 0x5a), -1},
        {"bare header", dst + src + be16(0x1234), -1},
        {"ipv4", dst + src + be16(0x0800) + ip4, -1},
        {"short ipv4", dst + src + be16(0x0800) + bytes(ip4.begin(), ip4.begin() + 19), -1},
        {"ipv4 other protocol", dst + src + be16(0x0800) + bytes(ip4.begin(), ip4.begin() + 9) + bytes{17} +
                                    bytes(ip4.begin() + 10, ip4.end()), -1},
        {"ipv6", dst + src + be16(0x86dd) + ip6, -1},
        {"short ipv6", dst + src + be16(0x86dd) + bytes(ip6.begin(), ip6.begin() + 39), -1},
        {"802.1Q ipv4", dst + src + be16(0x8100) + be16(0x2005) + be16(0x0800) + ip4, -1},
        {"802.1Q ipv6", dst + src + be16(0x8100) + be16(0x0fff) + be16(0x86dd) + ip6, -1},
        {"802.1Q short", dst + src + be16(0x8100) + bytes{0x00, 0x05, 0x08}, -1},
        {"tagged packet ipv4", dst + src + be16(0x0800) + ip4, 0x12345},
    };
    std::string input;
    std::vector<uint32_t> ours;
    for (const kase& k : cases) {
        struct mbuf* m = mbuf_of(k.frame, false);
        if (k.vlan_tag >= 0) {
            struct m_tag* t = m_tag_get(PACKET_TAG_VLAN, sizeof(u_int), MBUF_WAIT);
            const u_int v = static_cast<u_int>(k.vlan_tag);
            memcpy(m_tag_data(t), &v, sizeof(v));
            m_tag_prepend(m, t);
        }
        ours.push_back(agrether_hashmbuf(sc, m));
        m_freem(m);
        // The same bytes over a chain split inside the headers.
        for (size_t cut : {size_t(5), size_t(13), size_t(16), size_t(30)}) {
            // A frame no longer than the cut would leave the second mbuf empty, and a packet tag
            // is not copied to the chain, so its hash would differ for another reason than the
            // split.
            if (k.frame.size() <= cut || k.vlan_tag >= 0) continue;
            struct mbuf* a = mbuf_of(bytes(k.frame.begin(), k.frame.begin() + static_cast<long>(cut)), false);
            struct mbuf* b = m_get(MBUF_WAIT, MT_DATA);
            b->m_len = static_cast<int>(k.frame.size() - cut);
            memcpy(mtod(b, uint8_t*), k.frame.data() + cut, k.frame.size() - cut);
            a->m_next = b;
            // mbuf_of counted only the first part, so the packet length has to be raised to cover
            // the whole chain.
            a->m_pkthdr.pktlen = static_cast<int>(k.frame.size());
            EXPECT_EQ(agrether_hashmbuf(sc, a), ours.back()) << k.what << " cut at " << cut;
            m_freem(a);
        }
        // One line for each frame: its bytes in hex and the tag in decimal. An empty frame is
        // written as "-", giving "- -1", so that the line keeps its two words.
        input += (k.frame.empty() ? std::string("-") : hex(k.frame)) + " " + std::to_string(k.vlan_tag) + "\n";
    }
    // Frames without a whole Ethernet header have nothing to hash and give this constant. It is
    // pinned here apart from the model, so an equal mistake on both sides would still be seen.
    EXPECT_EQ(ours[0], 5381u);
    EXPECT_EQ(ours[1], 5381u);
    // Inner addresses behind the tag count: two datagrams differing only
    // in their IPv4 destination hash apart.
    {
        bytes other = ip4;
        other[19] ^= 1;
        struct mbuf* a = mbuf_of(dst + src + be16(0x8100) + be16(5) + be16(0x0800) + ip4, false);
        struct mbuf* b = mbuf_of(dst + src + be16(0x8100) + be16(5) + be16(0x0800) + other, false);
        EXPECT_NE(agrether_hashmbuf(sc, a), agrether_hashmbuf(sc, b));
        m_freem(a);
        m_freem(b);
    }
    const std::string in_path = testing::TempDir() + "agr_hash_in.txt";
    FILE* f = fopen(in_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(input.c_str(), f);
    fclose(f);
    const std::string cmd = std::string(PYTHON3) + " " + AGR_HASH_MODEL + " < " + in_path;
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<uint32_t> model;
    unsigned long v;
    while (fscanf(pipe, "%lu", &v) == 1) model.push_back(static_cast<uint32_t>(v));
    // A nonzero status means the model did not run to its end. This and the count below come
    // before the comparison, which indexes model by case number.
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_EQ(model.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(ours[i], model[i]) << cases[i].what;
}

// ---- LACP.

TEST_F(agr, malformed_lacpdus_are_refused) {
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    tick(1);  // aggregatable from the first media report on
    struct ifnet* e = p[0].ifp();
    peer a;
    const bytes good = lacpdu(a, bytes(18, 0));
    bytes unicast = good;
    unicast[0] = 0x02;
    bytes longer = good;
    longer.push_back(0);
    struct kase {
        const char* what;
        bytes pdu;
        bool mcast;
        int result;
    } cases[] = {
        {"123 bytes", bytes(good.begin(), good.end() - 1), true, EINVAL},
        {"125 bytes", longer, true, EINVAL},
        {"not marked multicast", good, false, EINVAL},
        {"unicast destination", unicast, true, EINVAL},
        {"actor length 19", lacpdu(a, bytes(18, 0), 19), true, EINVAL},
        {"actor length 21", lacpdu(a, bytes(18, 0), 21), true, EINVAL},
        {"good", good, true, 0},
    };
    for (const kase& k : cases) {
        SCOPED_TRACE(k.what);
        // Kept to show that a refused PDU is rejected before any part of it is recorded, and not
        // after the actor's half has been taken over.
        const struct lacp_peer_info before = lp(0)->lp_partner;
        EXPECT_EQ(ieee8023ad_lacp_input(e, mbuf_of(k.pdu, k.mcast)), k.result);
        if (k.result != 0) {
            EXPECT_EQ(memcmp(&before, &lp(0)->lp_partner, sizeof(before)), 0);
        }
    }
    // The accepted one became the partner.
    EXPECT_EQ(be16(0x0007), bytes(lp(0)->lp_partner.lip_key, lp(0)->lp_partner.lip_key + 2));
    // With LACP switched off nothing is accepted.
    ifp->if_flags |= IFF_LINK1;
    EXPECT_EQ(ieee8023ad_lacp_input(e, mbuf_of(good, true)), EINVAL);
    ifp->if_flags &= static_cast<short>(~IFF_LINK1);
}

// The TLVs start at 16, 36 and 56, and the terminator stands at 56 + 16 = 72. The last argument
// selects whether types are compared too: with type 7 at offset 36 the walk passes without it and
// fails with it. A length of 73 at the end cuts the two-byte terminator in half.
TEST_F(agr, tlv_check_walks_the_template) {
    uint8_t pdu[124] = {};
    pdu[16] = 1;
    pdu[17] = 20;
    pdu[36] = 2;
    pdu[37] = 20;
    pdu[56] = 3;
    pdu[57] = 16;
    auto* first = reinterpret_cast<const struct tlvhdr*>(pdu + 16);
    EXPECT_EQ(tlv_check(pdu, sizeof(pdu), first, lacp_info_tlv_template, false), 0);
    EXPECT_EQ(tlv_check(pdu, sizeof(pdu), first, lacp_info_tlv_template, true), 0);
    pdu[36] = 7;
    EXPECT_EQ(tlv_check(pdu, sizeof(pdu), first, lacp_info_tlv_template, false), 0);
    EXPECT_EQ(tlv_check(pdu, sizeof(pdu), first, lacp_info_tlv_template, true), EINVAL);
    pdu[72] = 0;
    pdu[73] = 1;  // a terminator must be empty
    EXPECT_EQ(tlv_check(pdu, sizeof(pdu), first, lacp_info_tlv_template, false), EINVAL);
    pdu[73] = 0;
    // The walk may not leave the PDU.
    EXPECT_EQ(tlv_check(pdu, 73, first, lacp_info_tlv_template, false), EINVAL);
}

TEST_F(agr, a_looped_back_lacpdu_changes_nothing) {
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    tick(1);
    peer self;
    // The actor now has the system address of agr0 itself, as when the port hears its own frames.
    // The input answers 0 and not an error, but must not take itself as a partner.
    memcpy(self.mac, lla[0], 6);
    const struct lacp_peer_info before = lp(0)->lp_partner;
    const uint8_t state_before = lp(0)->lp_state;
    EXPECT_EQ(ieee8023ad_lacp_input(p[0].ifp(), mbuf_of(lacpdu(self, bytes(18, 0)), true)), 0);
    EXPECT_EQ(memcmp(&before, &lp(0)->lp_partner, sizeof(before)), 0);
    EXPECT_EQ(state_before, lp(0)->lp_state);
}

TEST_F(agr, a_silent_partner_expires_defaults_and_the_port_distributes) {
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    EXPECT_NE(lp(0)->lp_state & LACP_STATE_EXPIRED, 0);
    EXPECT_EQ(lp(0)->lp_timer[LACP_TIMER_CURRENT_WHILE], 3);
    tick(1);  // the first media report: full duplex, aggregatable
    EXPECT_NE(lp(0)->lp_state & LACP_STATE_AGGREGATION, 0);
    tick(2);
    EXPECT_NE(lp(0)->lp_state & LACP_STATE_DEFAULTED, 0);
    EXPECT_EQ(lp(0)->lp_state & LACP_STATE_EXPIRED, 0);
    EXPECT_EQ(memcmp(&lp(0)->lp_partner, &lacp_partner_admin, sizeof(lacp_partner_admin)), 0);
    // After the default at 3 seconds the port is selected, waits 2 seconds to be attached and then
    // moves on to distributing; 4 seconds cover these steps.
    tick(4);
    EXPECT_EQ(lp(0)->lp_mux_state, LACP_MUX_DISTRIBUTING);
    const uint32_t f = ifp_to_port(p[0].ifp())->port_flags;
    EXPECT_EQ(f & (AGRPORT_COLLECTING | AGRPORT_DISTRIBUTING), AGRPORT_COLLECTING | AGRPORT_DISTRIBUTING);
    // Its LACPDUs leave from the port's own address to the group.
    std::vector<bytes> pdus = sent_lacpdus(0);
    ASSERT_FALSE(pdus.empty());
    const bytes& d = pdus.back();
    ASSERT_EQ(d.size(), 124u);
    EXPECT_EQ(bytes(d.begin(), d.begin() + 6), bytes(kSlow, kSlow + 6));
    EXPECT_EQ(bytes(d.begin() + 6, d.begin() + 12), bytes(lla[0], lla[0] + 6));
    EXPECT_EQ(d[16], 1);
    EXPECT_EQ(d[17], 20);
    // The actor information starts at offset 18 and its state byte is 14 further on, so the newest
    // LACPDU must already announce that the port distributes.
    EXPECT_NE(d[18 + 14] & LACP_STATE_DISTRIBUTING, 0);
    // A frame for the aggregation now leaves on the port, after transit.
    tick(1);
    send_ip(0x0a000002);
    EXPECT_EQ(sent(0).size(), 1u);
    EXPECT_EQ(ifp->if_opackets, 1u);
    // And what the port receives comes up on the aggregation.
    struct ifreq up {};
    up.ifr_flags = static_cast<short>(ifp->if_flags | IFF_UP);
    ASSERT_EQ(ifp->if_ioctl(ifp, SIOCSIFFLAGS, &up), 0);
    // 14 bytes of header and 46 of payload make the 60 bytes expected in if_ibytes. The
    // destination is port 0's address, which is also that of agr0 because port 0 joined first.
    struct mbuf* m = mbuf_of(bytes(lla[0], lla[0] + 6) + bytes{0x02, 9, 9, 9, 9, 9} + be16(0x88b5) + bytes(46, 0),
                             false);
    m->m_pkthdr.rcvif = p[0].ifp();
    ether_input(p[0].ifp(), m);
    EXPECT_EQ(ifp->if_ipackets, 1u);
    EXPECT_EQ(ifp->if_ierrors, 0u);
    EXPECT_EQ(ifp->if_ibytes, 60u);  // counted by Ethernet input on agr0
}

TEST_F(agr, a_partner_in_sync_brings_the_port_to_distributing) {
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    tick(1);
    peer a;
    a.state = LACP_STATE_ACTIVITY | LACP_STATE_AGGREGATION | LACP_STATE_SYNC | LACP_STATE_COLLECTING |
              LACP_STATE_DISTRIBUTING;
    // Each round copies our actor information afresh, as its state bits change on the way to
    // distributing, and delivers a new LACPDU so that the partner is not given up as silent. Hence
    // DEFAULTED must be clear at the end.
    for (int s = 0; s < 6; s++) {
        bytes mine(reinterpret_cast<uint8_t*>(&lp(0)->lp_actor), reinterpret_cast<uint8_t*>(&lp(0)->lp_actor) + 18);
        ASSERT_EQ(ieee8023ad_lacp_input(p[0].ifp(), mbuf_of(lacpdu(a, mine), true)), 0);
        tick(1);
    }
    EXPECT_EQ(lp(0)->lp_mux_state, LACP_MUX_DISTRIBUTING);
    EXPECT_EQ(lp(0)->lp_state & LACP_STATE_DEFAULTED, 0);
    EXPECT_NE(lp(0)->lp_state & LACP_STATE_SYNC, 0);
    // A partner that leaves sync takes the port back to attached.
    a.state = LACP_STATE_ACTIVITY | LACP_STATE_AGGREGATION;
    bytes mine(reinterpret_cast<uint8_t*>(&lp(0)->lp_actor), reinterpret_cast<uint8_t*>(&lp(0)->lp_actor) + 18);
    ASSERT_EQ(ieee8023ad_lacp_input(p[0].ifp(), mbuf_of(lacpdu(a, mine), true)), 0);
    tick(1);
    EXPECT_EQ(lp(0)->lp_mux_state, LACP_MUX_ATTACHED);
    EXPECT_EQ(ifp_to_port(p[0].ifp())->port_flags & AGRPORT_COLLECTING, 0u);
}

TEST_F(agr, frames_on_a_port_not_collecting_count_as_input_errors) {
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    // No time has passed since the port joined, so it is not collecting yet. The frame is dropped
    // and counted on agr0 as an error and not as a received packet.
    struct mbuf* m = mbuf_of(bytes(lla[0], lla[0] + 6) + bytes{0x02, 9, 9, 9, 9, 9} + be16(0x0800) + bytes(20, 0),
                             false);
    m->m_pkthdr.rcvif = p[0].ifp();
    ether_input(p[0].ifp(), m);
    EXPECT_EQ(ifp->if_ierrors, 1u);
    EXPECT_EQ(ifp->if_ipackets, 0u);
}

TEST_F(agr, the_active_aggregator_has_the_highest_speed_times_ports) {
    for (int i = 0; i < 3; i++) ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, i), 0);
    tick(1);
    // Ports 0 and 1 face one partner system, port 2 another.
    peer a, b;
    // Another system address is enough to make port 2's partner a different system, which keeps it
    // out of the aggregator shared by ports 0 and 1.
    b.mac[5] = 2;
    a.state = b.state = kInSync;
    for (int s = 0; s < 8; s++) {
        answer(0, a);
        answer(1, a);
        answer(2, b);
        tick(1);
    }
    for (int i = 0; i < 3; i++) ASSERT_EQ(lp(i)->lp_mux_state, LACP_MUX_DISTRIBUTING) << i;
    EXPECT_EQ(lp(0)->lp_aggregator, lp(1)->lp_aggregator);
    EXPECT_NE(lp(0)->lp_aggregator, lp(2)->lp_aggregator);
    struct lacp_softc* lsc = agr_lacp(sc);
    // 2 x 100 Mb/s beat 1 x 100 Mb/s.
    EXPECT_EQ(lsc->lsc_active_aggregator, lp(0)->lp_aggregator);
    // 1 x 1 Gb/s beats 2 x 100 Mb/s once port 2 reattaches at that speed.
    p[2].media = kMedia1000FDX;
    // The new speed changes port 2's key, so it has to give up its aggregator and go through
    // selection, waiting and attaching again. Ports 0 and 1 are answered meanwhile so that they
    // stay in distribution and the comparison is 1000 against 200.
    for (int s = 0; s < 8; s++) {
        answer(0, a);
        answer(1, a);
        answer(2, b);
        tick(1);
    }
    ASSERT_EQ(lp(2)->lp_mux_state, LACP_MUX_DISTRIBUTING);
    EXPECT_EQ(lsc->lsc_active_aggregator, lp(2)->lp_aggregator);
    // Frames go to port 2 only.
    tick(1);
    // The second that passed above ends the transit started by the change of aggregator. Emptying
    // the queues then leaves only the four data frames to be counted.
    drain(0);
    drain(1);
    drain(2);
    for (uint32_t d = 0; d < 4; d++) send_ip(d);
    EXPECT_EQ(sent(2).size(), 4u);
    EXPECT_TRUE(sent(0).empty());
    EXPECT_TRUE(sent(1).empty());
}

TEST_F(agr, equal_speed_keeps_the_active_aggregator) {
    for (int i = 0; i < 2; i++) ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, i), 0);
    tick(8);
    // Two partners, one per port, both at 100 Mb/s: two aggregators.
    peer a, b;
    b.mac[5] = 2;
    a.state = b.state = LACP_STATE_ACTIVITY | LACP_STATE_AGGREGATION | LACP_STATE_SYNC | LACP_STATE_COLLECTING |
                        LACP_STATE_DISTRIBUTING;
    for (int s = 0; s < 10; s++) {
        for (int i = 0; i < 2; i++) {
            bytes mine(reinterpret_cast<uint8_t*>(&lp(i)->lp_actor),
                       reinterpret_cast<uint8_t*>(&lp(i)->lp_actor) + 18);
            ASSERT_EQ(ieee8023ad_lacp_input(p[i].ifp(), mbuf_of(lacpdu(i == 0 ? a : b, mine), true)), 0);
        }
        tick(1);
    }
    ASSERT_NE(lp(0)->lp_aggregator, lp(1)->lp_aggregator);
    ASSERT_EQ(lp(0)->lp_mux_state, LACP_MUX_DISTRIBUTING);
    ASSERT_EQ(lp(1)->lp_mux_state, LACP_MUX_DISTRIBUTING);
    struct lacp_softc* lsc = agr_lacp(sc);
    struct lacp_agg* active = lsc->lsc_active_aggregator;
    ASSERT_NE(active, nullptr);
    // The active one's port leaves sync (it stays attached, its aggregator
    // kept): the other becomes active.  When it comes back the speeds tie
    // and the active one keeps its place, though it is later in the list.
    const int was = active == lp(0)->lp_aggregator ? 0 : 1;
    // A reference, so the state changes below go to the very peer that answered on this port
    // before, with the same system address.
    peer& o = was == 0 ? a : b;
    o.state = LACP_STATE_ACTIVITY | LACP_STATE_AGGREGATION;
    answer(was, o);
    tick(1);
    ASSERT_EQ(lp(was)->lp_mux_state, LACP_MUX_ATTACHED);
    ASSERT_EQ(lp(was)->lp_aggregator, active);
    struct lacp_agg* now = lsc->lsc_active_aggregator;
    ASSERT_EQ(now, lp(1 - was)->lp_aggregator);
    // The aggregator that lost its place is the first in the list. If ties went to the first one
    // found, it would win again on its return, so the last check of this test tells the two rules
    // apart.
    ASSERT_EQ(aggregators_first(lsc), active);
    o.state = kInSync;
    for (int s = 0; s < 4; s++) {
        answer(was, o);
        tick(1);
    }
    EXPECT_EQ(lp(was)->lp_mux_state, LACP_MUX_DISTRIBUTING);
    EXPECT_EQ(lsc->lsc_active_aggregator, now);
}

TEST_F(agr, transit_refuses_frames_for_a_second_unless_link0) {
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 1), 0);
    tick(8);
    ASSERT_EQ(lp(0)->lp_mux_state, LACP_MUX_DISTRIBUTING);
    ASSERT_EQ(lp(1)->lp_mux_state, LACP_MUX_DISTRIBUTING);
    drain(0);
    drain(1);
    // Port 1 leaves: the active aggregator's set changes.
    ASSERT_EQ(port_cmd(AGRCMD_REMPORT, 1), 0);
    // A frame refused during transit counts as a collision and as an output error, and its mbuf
    // must be freed, which TearDown checks.
    const uint64_t coll = ifp->if_collisions;
    send_ip(1);
    send_ip(2);
    EXPECT_EQ(ifp->if_collisions, coll + 2);
    EXPECT_EQ(ifp->if_oerrors, 2u);
    EXPECT_TRUE(sent(0).empty());
    tick(1);
    send_ip(3);
    EXPECT_EQ(sent(0).size(), 1u);

    // With link0: round robin and no transit wait.
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 1), 0);
    ifp->if_flags |= IFF_LINK0;
    tick(8);
    ASSERT_EQ(lp(1)->lp_mux_state, LACP_MUX_DISTRIBUTING);
    drain(0);
    drain(1);
    ASSERT_EQ(port_cmd(AGRCMD_REMPORT, 1), 0);
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 1), 0);
    tick(8);
    drain(0);
    drain(1);
    const uint64_t coll2 = ifp->if_collisions;
    // The four frames are identical, so the hash would send them all to one port. Two on each port
    // can only come from the round robin.
    for (int k = 0; k < 4; k++) send_ip(7);
    EXPECT_EQ(ifp->if_collisions, coll2);
    EXPECT_EQ(sent(0).size(), 2u);
    EXPECT_EQ(sent(1).size(), 2u);
    ifp->if_flags &= static_cast<short>(~IFF_LINK0);
}

TEST_F(agr, frames_follow_the_hash_across_ports) {
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 1), 0);
    tick(10);
    ASSERT_EQ(agr_lacp(sc)->lsc_active_aggregator->la_nports, 2);
    drain(0);
    drain(1);
    struct lacp_agg* la = agr_lacp(sc)->lsc_active_aggregator;
    for (uint32_t d = 1; d <= 16; d++) {
        bytes b = bytes{0x02, 0xaa, 0, 0, 0, 1} + sadl(ifp) + be16(0x0800) +
                  bytes{0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1} + be16(0x0a00) +
                  be16(static_cast<uint16_t>(d));
        struct mbuf* m = mbuf_of(b, false);
        // The hash is taken from a separate copy of the frame, as the mbuf that is sent is given
        // away. With two ports the remainder is 0 or 1 and serves as an index into la_ports.
        const uint32_t h = agrether_hashmbuf(sc, m) % 2;
        m_freem(m);
        struct lacp_port* expect = la->la_ports.tqh_first;
        if (h == 1) expect = expect->lp_dist_q.tqe_next;
        ASSERT_EQ(ifq_enqueue(ifp, mbuf_of(b, false)), 0);
        ifp->if_start(ifp);
        // The order of la_ports need not be that of the fixture's ports, so the expected LACP port
        // is translated back to a fixture index before the queues are read.
        const int on = expect == lp(0) ? 0 : 1;
        EXPECT_EQ(sent(on).size(), 1u) << d;
        EXPECT_TRUE(sent(1 - on).empty()) << d;
    }
}

TEST_F(agr, half_duplex_makes_a_port_individual) {
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    tick(8);
    ASSERT_EQ(lp(0)->lp_mux_state, LACP_MUX_DISTRIBUTING);
    // The shift binds before the or: for an interface index of 5 the key is 5 * 32 + 6 = 166. The
    // index is that of agr0, so ports of equal media get equal keys and can share an aggregator.
    // The individual key below uses the port's own index under 0x8000 instead, which no other port
    // has.
    const uint16_t agg_key = static_cast<uint16_t>(6 | (ifp->if_index & 0x3ff) << 5);
    EXPECT_EQ(bytes(lp(0)->lp_key, lp(0)->lp_key + 2), be16(agg_key));
    p[0].media = kMedia10HDX;
    tick(1);
    EXPECT_EQ(lp(0)->lp_state & LACP_STATE_AGGREGATION, 0);
    EXPECT_EQ(bytes(lp(0)->lp_key, lp(0)->lp_key + 2), be16(static_cast<uint16_t>(0x8000 | p[0].ifp()->if_index)));
    EXPECT_NE(lp(0)->lp_mux_state, LACP_MUX_DISTRIBUTING);
    // An individual port gets an aggregator of its own and may still carry
    // frames once its partner defaults.
    tick(8);
    EXPECT_NE(lp(0)->lp_aggregator, nullptr);
}

TEST_F(agr, link_loss_takes_the_port_out_of_distribution) {
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    tick(8);
    ASSERT_EQ(lp(0)->lp_mux_state, LACP_MUX_DISTRIBUTING);
    // The status is still valid but no longer active. The media value itself is left alone, so the
    // IFM_NONE expected below comes from the lost link.
    p[0].status = IFM_AVALID;
    tick(1);
    EXPECT_EQ(ifp_to_port(p[0].ifp())->port_media, static_cast<uint32_t>(IFM_ETHER | IFM_NONE));
    EXPECT_EQ(ifp_to_port(p[0].ifp())->port_flags & AGRPORT_DISTRIBUTING, 0u);
    p[0].status = IFM_AVALID | IFM_ACTIVE;
    tick(8);
    EXPECT_EQ(lp(0)->lp_mux_state, LACP_MUX_DISTRIBUTING);
}

TEST_F(agr, a_port_removed_while_waiting_leaves_no_pending_count) {
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 1), 0);
    tick(4);  // defaulted at 3 s; selected and waiting
    ASSERT_EQ(lp(0)->lp_mux_state, LACP_MUX_WAITING);
    ASSERT_EQ(lp(1)->lp_mux_state, LACP_MUX_WAITING);
    struct lacp_agg* la = lp(0)->lp_aggregator;
    ASSERT_EQ(la->la_pending, 2);
    ASSERT_EQ(port_cmd(AGRCMD_REMPORT, 1), 0);
    // The count covers ports that are waiting to be attached. Port 1 leaves in the middle of its
    // wait and must take its own share along, leaving only port 0's.
    EXPECT_EQ(la->la_pending, 1);
    tick(3);
    EXPECT_EQ(lp(0)->lp_mux_state, LACP_MUX_DISTRIBUTING);
}

TEST_F(agr, markers_are_answered_from_the_own_address_even_with_lacp_off) {
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 1), 0);
    // Joining may have queued LACPDUs on the port, and the test expects exactly one frame after
    // each marker.
    drain(1);
    // The marker information is 2 bytes of port, 6 of system address, 4 of transaction number and
    // 2 of padding, 14 in all; with type and length this gives the TLV length of 16.
    const bytes info = bytes{0, 5} + bytes{0x02, 0xee, 0, 0, 0, 1} + bytes{0xde, 0xad, 0xbe, 0xef} + bytes{0, 0};
    bytes mk = bytes(kSlow, kSlow + 6) + bytes{0x02, 0xee, 0, 0, 0, 1} + be16(0x8809) + bytes{2, 1, 1, 16} + info +
               bytes{0, 0};
    mk.resize(124, 0);
    for (bool off : {false, true}) {
        SCOPED_TRACE(off);
        if (off) ifp->if_flags |= IFF_LINK1;
        ASSERT_EQ(ieee8023ad_marker_input(p[1].ifp(), mbuf_of(mk, true)), 0);
        std::vector<bytes> out = sent(1);
        ASSERT_EQ(out.size(), 1u);
        // The answer is the request with two changes: the TLV type at offset 16 becomes 2, and the
        // source is port 1's own address lla[1], although the port carries agr0's address lla[0]
        // while it is a member.
        bytes want = mk;
        want[16] = 2;
        memcpy(want.data() + 6, lla[1], 6);
        EXPECT_EQ(out[0], want);
    }
    ifp->if_flags &= static_cast<short>(~IFF_LINK1);
    // A response, a wrong version, a wrong length: dropped.
    bytes resp = mk;
    resp[16] = 2;
    bytes v2 = mk;
    v2[15] = 2;
    bytes len15 = mk;
    len15[17] = 15;
    for (const bytes& b : {resp, v2, len15, bytes(mk.begin(), mk.end() - 1)})
        EXPECT_EQ(ieee8023ad_marker_input(p[1].ifp(), mbuf_of(b, true)), EINVAL);
    EXPECT_TRUE(sent(1).empty());
    // Through Ethernet input as well.
    struct mbuf* m = mbuf_of(mk, false);
    m->m_pkthdr.rcvif = p[1].ifp();
    ether_input(p[1].ifp(), m);
    EXPECT_EQ(sent(1).size(), 1u);
}

TEST_F(agr, tracing_prints_the_machines_without_harm) {
    // Switched on before the port joins, so that tracing covers the joining, the silent partner
    // and, further down, a partner that answers without being in sync.
    lacpdebug = 1;
    ASSERT_EQ(port_cmd(AGRCMD_ADDPORT, 0), 0);
    tick(8);
    EXPECT_EQ(lp(0)->lp_mux_state, LACP_MUX_DISTRIBUTING);
    peer a;
    bytes mine(reinterpret_cast<uint8_t*>(&lp(0)->lp_actor), reinterpret_cast<uint8_t*>(&lp(0)->lp_actor) + 18);
    ASSERT_EQ(ieee8023ad_lacp_input(p[0].ifp(), mbuf_of(lacpdu(a, mine), true)), 0);
    tick(2);
    lacpdebug = 0;
}

}  // namespace
