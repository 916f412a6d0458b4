// The Ethernet bridge on the host: three test Ethernet members under the
// real interface layer, local deliveries and the spanning tree's entry
// points recorded (--wrap), the forwarding queue run by the soft-interrupt
// stand-in and the address table aged on the virtual clock.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <array>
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
#include "net/if.h"
#include "net/if_bridgevar.h"
#include "net/if_ether.h"
#include "net/pfil.h"
#include "net/tests/net_host_setup.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/time.h"

namespace {

using bytes = std::vector<uint8_t>;

// One local delivery as the Ethernet input recorder saw it. The name and bytes are copies, because
// the mbuf is freed right after recording; rcvif is kept as a bare pointer, so tests compare it
// with mif[] rather than follow it.
struct delivery {
    std::string ifname;
    bytes frame;
    uint32_t mflags;
    struct ifnet* rcvif;
};
std::vector<delivery> delivered;
// Calls of the spanning tree's start and stop entry points. SetUp zeroes both, but bringing the
// bridge up or adding members also moves them, so a test that counts a later step zeroes them
// again just before it.
int stp_inits, stp_stops;
std::vector<bytes> bpdus;
// Switches for the allocation wrappers below. SetUp and TearDown do not touch them, so a test that
// sets one has to clear it before anything else allocates, the next test's bridge included.
bool fail_hash_table;
bool fail_intr_alloc;

// Flattens a packet into a vector for comparison. The length comes from the packet header, so m
// must be the first mbuf of a packet with a correct pktlen; m_copydata walks the chain, and the
// mbuf stays the caller's.
bytes frame_bytes(struct mbuf* m) {
    bytes b(static_cast<size_t>(m->m_pkthdr.pktlen));
    m_copydata(m, 0, m->m_pkthdr.pktlen, b.data());
    return b;
}

}  // namespace

extern "C" {
// The linker's --wrap sends references to ether_input here, so every `if_input = ether_input` in
// these tests installs the recorder, and comparing a hook with ether_input compares it with this
// function. Input owns the packet, hence the m_freem once the bytes are copied; without it
// TearDown's mbuf count would not balance.
void __wrap_ether_input(struct ifnet* ifp, struct mbuf* m) {
    delivered.push_back({ifp->if_xname, frame_bytes(m), m->m_flags, m->m_pkthdr.rcvif});
    m_freem(m);
}
void __wrap_bstp_initialization(struct bridge_state*) { stp_inits++; }
void __wrap_bstp_stop(struct bridge_state*) { stp_stops++; }
// Takes over the packet like the Ethernet recorder does: copy first, then free.
void __wrap_bstp_input(struct bridge_state*, struct bridge_member*, struct mbuf* m) {
    bpdus.push_back(frame_bytes(m));
    m_freem(m);
}
void* __real_kmem_zalloc(size_t size, int flags);
// Fails just the non-blocking request whose size is exactly that of a bridge's hash head array.
// Other requests reach the real allocator, so creating a bridge gets as far as its table and has
// earlier work to undo.
void* __wrap_kmem_zalloc(size_t size, int flags) {
    if (fail_hash_table && size == BRIDGE_RTHASH_SIZE * sizeof(struct bridge_rthead) && flags == KM_NONBLOCK)
        return nullptr;
    return __real_kmem_zalloc(size, flags);
}
void* __real_kmem_intr_zalloc(size_t size, int flags);
// Matches by flag and not by size: while the switch is on, each non-blocking request through this
// allocator fails, and blocking ones still succeed.
void* __wrap_kmem_intr_zalloc(size_t size, int flags) {
    if (fail_intr_alloc && flags == KM_NONBLOCK) return nullptr;
    return __real_kmem_intr_zalloc(size, flags);
}
}

namespace {

std::string printed;
void capture_putc(dev_t, int c) {
    // Dropping carriage returns lets a test search the captured text for a line that ends in a
    // plain newline.
    if (c != '\r') printed.push_back(static_cast<char>(c));
}
int no_getc(dev_t) { return -1; }
void no_pollc(dev_t, int) {}
// Console that stores what the kernel prints in `printed` and has no input to offer. SetUp makes
// it the current console, TearDown takes it away again.
struct consdev capture_cons = {nullptr, nullptr, no_getc, capture_putc, no_pollc, nullptr, nullptr, nullptr, 0, 0};

constexpr int kMembers = 3;
// Station addresses of the members; the row number is the index used for mif[] and for the etest
// names. The first octet 0x02 marks them as locally administered unicast addresses.
const uint8_t kOwn[kMembers][6] = {
    {0x02, 0, 0, 0, 0, 0x01}, {0x02, 0, 0, 0, 0, 0x02}, {0x02, 0, 0, 0, 0, 0x03}};
// The three hosts equal no member address, so the bridge treats them as stations on the wire and
// neither delivers to them nor drops them as its own.
const uint8_t kHostA[6] = {0x02, 0, 0, 0, 0xaa, 0x01};
const uint8_t kHostB[6] = {0x02, 0, 0, 0, 0xbb, 0x02};
const uint8_t kHostX[6] = {0x02, 0, 0, 0, 0xcc, 0x03};
const uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t kMcast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
// The group address that spanning-tree bridges send BPDUs to. Its group bit is set as well, so a
// member without the spanning-tree flag handles it as an ordinary multicast.
const uint8_t kBpdu[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};

// Builds destination, source, type 0x0800 and a filled payload. With the default 46 bytes the
// frame is 14 + 46 = 60 bytes, the shortest Ethernet frame without its checksum. The payload is no
// real IP packet, so only the link header means anything.
bytes eth(const uint8_t* dst, const uint8_t* src, size_t payload = 46, uint8_t fill = 0x5a) {
    bytes b(dst, dst + 6);
    b.insert(b.end(), src, src + 6);
    b.push_back(0x08);
    b.push_back(0x00);
    b.insert(b.end(), payload, fill);
    return b;
}

// Wraps bytes in a fresh packet which the caller then owns. m_append adds to the lengths already
// in the mbuf, so both are zeroed first; it returns 1 on success, and 0 would mean that part of
// the data is not there.
struct mbuf* mbuf_of(const bytes& b) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = 0;
    m->m_pkthdr.pktlen = 0;
    EXPECT_EQ(m_append(m, static_cast<int>(b.size()), b.data()), 1);
    return m;
}

// Fixture with three attached members and one bridge, created but still down and without members.
// A test normally calls add_all() and up(), feeds frames with input(), then reads the send queues
// with sent() or sent_counts() and the address table with behind().
class bridge : public ::testing::Test {
protected:
    // The interfaces live inside the fixture object, which gtest builds anew for each test, so
    // they start zeroed. The pointers in mif[] lead into this array and stay valid until TearDown
    // has detached the members.
    struct ethercom ec[kMembers] {};
    struct ifnet* mif[kMembers] = {&ec[0].ec_if, &ec[1].ec_if, &ec[2].ec_if};
    struct ifnet* bifp = nullptr;
    struct bridge_state* sc = nullptr;
    // Objects in use before the bridge is created. TearDown expects the same numbers again, which
    // turns a leaked frame or address entry in any test into a failure.
    unsigned mbufs_out = 0;
    unsigned rtnodes_out = 0;

    // Order matters here: the members are attached first, then the baselines are taken, then the
    // bridge is created. Whatever the bridge allocates from then on has to be returned by the time
    // it is destroyed.
    void SetUp() override {
        net_host_setup();
        net_host_random();
        // Interface and bridge start-up is done once per process, while SetUp runs for every test.
        // The lock and the bpf hooks are checked separately because another test in the same
        // program may have set them already.
        static bool once;
        if (!once) {
            once = true;
            ifinit1();
            if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
            if (bpf_ops == nullptr) bpf_setops();
            bridgeattach(1);
        }
        host::softints_enable(true);
        for (int i = 0; i < kMembers; i++) {
            if_initname(mif[i], "etest", i);
            // A start routine that does nothing leaves outgoing frames on if_snd, which is where
            // sent() picks them up.
            mif[i]->if_start = [](struct ifnet*) {};
            if_attach(mif[i]);
            ether_ifattach(mif[i], kOwn[i]);
            // Ethernet input as the bridge knows it (the recorder).
            mif[i]->if_input = ether_input;
            // Written directly, without an ioctl. IFF_RUNNING is the bit that matters to the
            // bridge: it sends nothing through a member that lacks it, and some tests clear it for
            // a moment to show this.
            mif[i]->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;
        }
        cn_tab = &capture_cons;
        printed.clear();
        delivered.clear();
        bpdus.clear();
        stp_inits = stp_stops = 0;
        mbufs_out = pool_cache_outstanding(mb_cache);
        rtnodes_out = bridge_rtnode_pool.pr_nout;
        ASSERT_EQ(if_clone_create("bridge0"), 0);
        bifp = ifunit("bridge0");
        ASSERT_NE(bifp, nullptr);
        sc = static_cast<struct bridge_state*>(bifp->if_softc);
    }
    // Bridges go first, since destroying them is what releases the members checked next. Queues
    // are then emptied and the soft interrupts run before the pool counts are compared, because
    // frames still waiting in either place would count as leaks.
    void TearDown() override {
        for (const char* n : {"bridge0", "bridge1"})
            if (ifunit(n) != nullptr) {
                // A test may have destroyed its bridge already or never made a second one, so only
                // names that still resolve are destroyed.
                EXPECT_EQ(if_clone_destroy(n), 0);
            }
        for (int i = 0; i < kMembers; i++) {
            EXPECT_EQ(mif[i]->if_bridge, nullptr);
            // A promiscuous count other than 0 means that an add was not matched by a removal on
            // some path.
            EXPECT_EQ(mif[i]->if_pcount, 0) << mif[i]->if_xname;
            drain(i);
            ether_ifdetach(mif[i]);
            if_detach(mif[i]);
        }
        host::softints_run();
        EXPECT_EQ(bridge_rtnode_pool.pr_nout, rtnodes_out);
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out);
        cn_tab = nullptr;
        // The uptime is a global that the aging tests push forward; put back, it gives the next
        // test the same starting point.
        time_uptime = 1;
    }

    // Packs a command into the driver-specific request and calls bridge_ioctl directly. For a get,
    // the answer is written back through arg. A null b stands for the fixture's own bridge; the
    // result is 0 or an errno.
    int drvspec(u_long req, uint32_t cmd, void* arg, uint32_t len, struct ifnet* b = nullptr) {
        struct if_drvspec_req ifd {};
        libkern::strlcpy(ifd.ifd_name, (b ? b : bifp)->if_xname, sizeof(ifd.ifd_name));
        ifd.ifd_cmd = cmd;
        ifd.ifd_len = len;
        ifd.ifd_data = arg;
        return bridge_ioctl(b ? b : bifp, req, &ifd);
    }
    template <typename T>
    int set(uint32_t cmd, T* arg, struct ifnet* b = nullptr) {
        // The size of T is sent as the length, and the bridge refuses a length that differs from
        // what the command expects. The argument's static type must therefore be the command's own
        // record.
        return drvspec(SIOCSDRVSPEC, cmd, arg, sizeof(T), b);
    }
    template <typename T>
    int get(uint32_t cmd, T* arg) {
        return drvspec(SIOCGDRVSPEC, cmd, arg, sizeof(T));
    }
    // Serves every command that takes a member record. The flags value is the new flag set for
    // SIFFLAGS and the flush mode for FLUSH, where the name plays no part.
    int member_cmd(uint32_t cmd, const char* name, uint32_t flags = 0, struct ifnet* b = nullptr) {
        struct bridge_member_req req {};
        libkern::strlcpy(req.ifbr_ifsname, name, sizeof(req.ifbr_ifsname));
        req.ifbr_ifsflags = flags;
        return set(cmd, &req, b);
    }
    int add(int i, struct ifnet* b = nullptr) { return member_cmd(BRIDGE_CMD_ADD, mif[i]->if_xname, 0, b); }
    void add_all() {
        // The list is newest first: etest2, etest1, etest0.
        for (int i = 0; i < kMembers; i++) ASSERT_EQ(add(i), 0);
    }
    // Goes through the interface's ioctl hook and does not write if_flags, so the bridge's own
    // work on going up or down runs: the running flag, the spanning tree and the aging callout.
    int set_flags(struct ifnet* ifp, short flags) {
        struct ifreq ifr {};
        ifr.ifr_flags = flags;
        return ifp->if_ioctl(ifp, SIOCSIFFLAGS, &ifr);
    }
    void up() { ASSERT_EQ(set_flags(bifp, IFF_UP), 0); }
    // Null while the interface is in no bridge, so call it only after add(). Tests write bif_flags
    // and bif_state through it to set spanning-tree states without running the protocol.
    struct bridge_member* member(int i) { return static_cast<struct bridge_member*>(mif[i]->if_bridgeif); }

    // Plants an address behind member i by command. Unlike learning from traffic this can make a
    // static entry, and it leaves the send queues alone.
    int saddr(int i, const uint8_t* addr, uint8_t flags) {
        struct bridge_addr_req req {};
        libkern::strlcpy(req.ifba_ifsname, mif[i]->if_xname, sizeof(req.ifba_ifsname));
        libkern::memcpy(req.ifba_dst, addr, 6);
        req.ifba_flags = flags;
        return set(BRIDGE_CMD_SADDR, &req);
    }
    // Tells which member an address was learned behind, or null if the table does not hold it. The
    // interface pointer is read while the list lock is held, as the entry may be freed once the
    // lock is released.
    struct ifnet* behind(const uint8_t* addr) {
        mutex_enter(sc->sc_rtlist_lock);
        struct bridge_rtnode* brt = bridge_rtnode_lookup(sc, addr);
        struct ifnet* ifp = brt != nullptr ? brt->brt_ifp : nullptr;
        mutex_exit(sc->sc_rtlist_lock);
        return ifp;
    }

    // A frame received by member i, relayed by the soft interrupt.
    struct mbuf* input(int i, const bytes& b, bool run = true) {
        // The packet belongs to the stack after if_input, and may be freed by the time this
        // returns. The pointer handed back serves only for comparing identity with the pointers
        // from sent(). With run false, the frame stays in the forwarding queue.
        struct mbuf* m = mbuf_of(b);
        m->m_pkthdr.rcvif = mif[i];
        mif[i]->if_input(mif[i], m);
        if (run) host::softints_run();
        return m;
    }
    // Takes everything off member i's send queue in sending order and frees it, so a second call
    // finds nothing. Pointers collected in mbufs are already freed: compare them, never follow
    // them.
    std::vector<bytes> sent(int i, std::vector<struct mbuf*>* mbufs = nullptr) {
        std::vector<bytes> out;
        while (struct mbuf* m = if_dequeue(&mif[i]->if_snd)) {
            out.push_back(frame_bytes(m));
            if (mbufs != nullptr) mbufs->push_back(m);
            m_freem(m);
        }
        return out;
    }
    void drain(int i) { (void)sent(i); }
    // Frames sent per member, indexed like mif[]: {1, 0, 0} means one frame on etest0. Counting
    // empties all three queues, which is why some tests call it and ignore the result before the
    // step they measure.
    std::vector<size_t> sent_counts() {
        std::vector<size_t> n;
        for (int i = 0; i < kMembers; i++) n.push_back(sent(i).size());
        return n;
    }
};

TEST_F(bridge, creation_fills_the_records_defaults) {
    EXPECT_STREQ(bifp->if_xname, "bridge0");
    EXPECT_EQ(bifp->if_type, 209);
    EXPECT_EQ(bifp->if_addrlen, 0);
    EXPECT_EQ(bifp->if_hdrlen, 14);
    EXPECT_EQ(bifp->if_mtu, 1500u);
    EXPECT_EQ(bifp->if_dlt, 1);
    EXPECT_EQ(sc->sc_brtmax, 100u);
    EXPECT_EQ(sc->sc_brttimeout, 1200u);
    // Times are kept in 1/256 second: 5120 / 256 is 20 seconds, 512 is 2, 3840 is 15 and the hold
    // time of 256 is 1. The settings test shows the same scale, where 255 seconds are stored as
    // 255 * 256.
    EXPECT_EQ(sc->sc_bridge_max_age, 5120);
    EXPECT_EQ(sc->sc_bridge_hello_time, 512);
    EXPECT_EQ(sc->sc_bridge_forward_delay, 3840);
    EXPECT_EQ(sc->sc_hold_time, 256);
    EXPECT_EQ(sc->sc_bridge_priority, 0x8000);
    EXPECT_NE(sc->sc_rthash, nullptr);
    EXPECT_EQ(pktq_get_count(sc->sc_fwd_pktq, PKTQ_MAXLEN), 256u);
    EXPECT_EQ(bridge_list.lh_first, sc);
    // Creating a bridge does not start it; the running flag appears only when up() has passed
    // through the ioctl.
    EXPECT_EQ(bifp->if_flags & IFF_RUNNING, 0);
    up();
    EXPECT_NE(bifp->if_flags & IFF_RUNNING, 0);
    EXPECT_EQ(stp_inits, 1);
    // Called directly, the bridge's start routine has nothing to send and just reports the call,
    // so the captured console text is the evidence.
    bridge_start(bifp);
    EXPECT_NE(printed.find("bridge0: bridge_start() called\n"), std::string::npos);
}

TEST_F(bridge, creation_without_a_hash_table_fails_and_leaves_nothing) {
    // Set after SetUp, so bridge0 already has its table and only bridge1 meets the failure.
    fail_hash_table = true;
    EXPECT_EQ(if_clone_create("bridge1"), ENOMEM);
    fail_hash_table = false;
    EXPECT_EQ(ifunit("bridge1"), nullptr);
    EXPECT_EQ(bridge_list.lh_first, sc);
    // With bridge0 first and nothing behind it, the half-made bridge1 was not left on the global
    // list.
    EXPECT_EQ(bridge_list.lh_first->sc_list.le_next, nullptr);
}

TEST_F(bridge, member_add_refusals) {
    ASSERT_EQ(if_clone_create("bridge1"), 0);
    struct ifnet* other = ifunit("bridge1");
    ASSERT_EQ(add(0), 0);
    // A successful add has four visible effects: the promiscuous count and flag, the input hook
    // turned to bridge_input, and a spanning-tree update. The end of the test checks that a delete
    // reverses the first three.
    EXPECT_EQ(mif[0]->if_pcount, 1);
    EXPECT_NE(mif[0]->if_flags & IFF_PROMISC, 0);
    EXPECT_EQ(mif[0]->if_input, bridge_input);
    EXPECT_EQ(stp_stops, 1);  // not running: the tree is stopped

    // An interface that is attached but not as Ethernet. It gets the right MTU and input hook so
    // that its type is the one reason left to refuse it.
    struct ethercom odd {};
    struct ifnet* oifp = &odd.ec_if;
    if_initname(oifp, "odd", 0);
    oifp->if_start = [](struct ifnet*) {};
    if_attach(oifp);
    oifp->if_mtu = 1500;
    oifp->if_type = IFT_OTHER;
    oifp->if_input = ether_input;

    // etest0 is already in the bridge with 1500, so 1400 makes etest2 differ.
    mif[2]->if_mtu = 1400;
    struct {
        const char* name;
        struct ifnet* to;
        int error;
    } const rows[] = {
        {"etest9", nullptr, ENOENT}, {"etest0", nullptr, EEXIST}, {"etest0", other, EBUSY},
        {"etest2", nullptr, EINVAL},  // MTU differs
        {"odd0", nullptr, EINVAL},    // not Ethernet
    };
    // A null target means bridge0. The same member gives EEXIST when added again to its own bridge
    // and EBUSY when added to the other one.
    for (const auto& r : rows) EXPECT_EQ(member_cmd(BRIDGE_CMD_ADD, r.name, 0, r.to), r.error) << r.name;
    mif[2]->if_mtu = 1500;
    mif[1]->if_input = [](struct ifnet*, struct mbuf* m) { m_freem(m); };
    EXPECT_EQ(add(1), EINVAL);  // the input hook belongs to someone else
    mif[1]->if_input = ether_input;
    // The refused interfaces must be as they were: no promiscuous count taken and no bridge
    // pointer set.
    EXPECT_EQ(oifp->if_pcount, 0);
    EXPECT_EQ(mif[1]->if_pcount, 0);
    EXPECT_EQ(mif[1]->if_bridge, nullptr);
    if_detach(oifp);

    EXPECT_EQ(member_cmd(BRIDGE_CMD_DEL, "etest1"), ENOENT);
    EXPECT_EQ(member_cmd(BRIDGE_CMD_DEL, "etest0"), 0);
    EXPECT_EQ(mif[0]->if_input, ether_input);
    EXPECT_EQ(mif[0]->if_pcount, 0);
    EXPECT_EQ(mif[0]->if_flags & IFF_PROMISC, 0);
}

TEST_F(bridge, request_names_end_within_their_field) {
    // A member whose name fills 15 characters, asked for with 16 bytes and
    // no NUL: the 16th byte is not part of the name.
    struct ethercom longer {};
    struct ifnet* lifp = &longer.ec_if;
    // Fourteen letters and a digit make 15 characters, so the name and its NUL fill a 16-byte
    // field exactly.
    libkern::strlcpy(lifp->if_xname, "abcdefghijklmn0", sizeof(lifp->if_xname));
    lifp->if_start = [](struct ifnet*) {};
    if_attach(lifp);
    const uint8_t lla[6] = {0x02, 0, 0, 0, 0, 0x77};
    ether_ifattach(lifp, lla);
    lifp->if_input = ether_input;
    struct bridge_member_req req;
    // Filling with the letter z puts a non-NUL byte right after the 15 copied characters. If that
    // byte were taken as part of the name, the lookup would ask for a 16-character name that no
    // interface has, and the add would fail with ENOENT.
    memset(&req, 0x7a, sizeof(req));
    memcpy(req.ifbr_ifsname, "abcdefghijklmn0", 15);
    EXPECT_EQ(set(BRIDGE_CMD_ADD, &req), 0);
    EXPECT_EQ(lifp->if_bridge, sc);
    struct bridge_addr_req areq;
    // The fill also supplies the address, six bytes of 0x7a, whose group bit is clear. The flags
    // have to be set by hand, or they would keep the fill value as well.
    memset(&areq, 0x7a, sizeof(areq));
    memcpy(areq.ifba_ifsname, "abcdefghijklmn0", 15);
    areq.ifba_flags = BRIDGE_ADDR_STATIC;
    EXPECT_EQ(set(BRIDGE_CMD_SADDR, &areq), 0);
    EXPECT_EQ(behind(areq.ifba_dst), lifp);
    memset(&req, 0x7a, sizeof(req));
    memcpy(req.ifbr_ifsname, "abcdefghijklmn0", 15);
    EXPECT_EQ(set(BRIDGE_CMD_DEL, &req), 0);
    EXPECT_EQ(lifp->if_bridge, nullptr);
    EXPECT_EQ(behind(areq.ifba_dst), nullptr);  // its static entry went too
    // This interface lives on the test's stack, so it must be detached before the function
    // returns; TearDown knows only the three fixture members.
    ether_ifdetach(lifp);
    if_detach(lifp);
}

TEST_F(bridge, broadcast_and_multicast_are_copied_to_the_others_and_delivered_once) {
    add_all();
    up();
    for (const uint8_t* dst : {kBcast, kMcast}) {
        delivered.clear();
        // The bridge's counter runs on over both passes of the loop, so each pass compares against
        // its own starting value.
        const uint64_t omcasts = bifp->if_omcasts;
        const bytes f = eth(dst, kHostA);
        struct mbuf* orig = input(0, f);
        std::vector<struct mbuf*> m1, m2;
        EXPECT_EQ(sent(1, &m1), std::vector<bytes>{f});
        EXPECT_EQ(sent(2, &m2), std::vector<bytes>{f});
        EXPECT_TRUE(sent(0).empty());
        // Both forwarded frames are copies, since neither is the mbuf that was received.
        EXPECT_NE(m1[0], orig);
        EXPECT_NE(m2[0], orig);
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].ifname, "etest0");
        EXPECT_EQ(delivered[0].frame, f);
        const uint32_t mark = dst == kBcast ? M_BCAST : M_MCAST;
        EXPECT_EQ(delivered[0].mflags & (M_BCAST | M_MCAST), mark);
        // Broadcasts are not counted as output multicasts.
        EXPECT_EQ(bifp->if_omcasts - omcasts, dst == kBcast ? 0u : 2u);
    }
    EXPECT_EQ(behind(kHostA), mif[0]);
    // On input both frames count as multicasts, the broadcast too, while on output only the
    // multicast counted, once for each of the two members it was sent to.
    EXPECT_EQ(bifp->if_imcasts, 2u);
    EXPECT_EQ(bifp->if_ipackets, 2u);
}

TEST_F(bridge, unknown_unicast_floods_discover_members_and_the_last_gets_the_frame_itself) {
    add_all();
    up();
    // etest0 is the last of the list.
    struct mbuf* orig = input(2, eth(kHostX, kHostA));
    std::vector<struct mbuf*> m0, m1;
    EXPECT_EQ(sent(0, &m0).size(), 1u);
    EXPECT_EQ(sent(1, &m1).size(), 1u);
    // The list runs etest2, etest1, etest0 and the receiver etest2 is skipped. etest1 therefore
    // gets a copy and etest0, the last one, the received mbuf itself, which saves one copy.
    EXPECT_EQ(m0[0], orig);
    EXPECT_NE(m1[0], orig);
    // While the bridge is up, a unicast frame for an unknown station is not handed to the local
    // Ethernet input.
    EXPECT_TRUE(delivered.empty());

    // Without the discover flag a member gets no unknown unicast, but
    // still broadcasts.
    ASSERT_EQ(member_cmd(BRIDGE_CMD_SIFFLAGS, "etest1", BRIDGE_MEMBER_LEARNING), 0);
    // SIFFLAGS replaces the whole flag set, so naming only the learning flag clears the discover
    // flag.
    ASSERT_EQ(member_cmd(BRIDGE_CMD_SIFFLAGS, "etest0", BRIDGE_MEMBER_LEARNING), 0);
    input(2, eth(kHostX, kHostA));
    EXPECT_EQ(sent_counts(), (std::vector<size_t>{0, 0, 0}));
    input(2, eth(kBcast, kHostA));
    EXPECT_EQ(sent_counts(), (std::vector<size_t>{1, 1, 0}));
}

TEST_F(bridge, known_unicast_goes_out_of_its_member_only_and_is_dropped_on_its_own_side) {
    add_all();
    up();
    // Two broadcasts teach the table where A and B are. They also flood, so the queues and the
    // recorded deliveries are cleared before the real checks.
    input(0, eth(kBcast, kHostA));
    input(1, eth(kBcast, kHostB));
    (void)sent_counts();
    delivered.clear();
    EXPECT_EQ(behind(kHostA), mif[0]);
    EXPECT_EQ(behind(kHostB), mif[1]);
    input(2, eth(kHostA, kHostX));
    EXPECT_EQ(sent_counts(), (std::vector<size_t>{1, 0, 0}));
    EXPECT_EQ(behind(kHostX), mif[2]);
    // Destination behind the receiving member.
    input(0, eth(kHostA, kHostX));
    EXPECT_EQ(sent_counts(), (std::vector<size_t>{0, 0, 0}));
    EXPECT_EQ(behind(kHostX), mif[0]);  // moved with the traffic
    EXPECT_TRUE(delivered.empty());
    // A destination behind a member that is down is not relayed.
    mif[1]->if_flags &= ~IFF_RUNNING;
    input(2, eth(kHostB, kHostX));
    // The flag comes back only after input() has run the soft interrupt, because that is where the
    // frame would be sent on.
    mif[1]->if_flags |= IFF_RUNNING;
    EXPECT_EQ(sent_counts(), (std::vector<size_t>{0, 0, 0}));
}

TEST_F(bridge, a_frame_for_a_members_own_address_is_delivered_there) {
    add_all();
    up();
    // To etest0's address, arriving on etest2: learned behind etest2.
    const bytes f = eth(kOwn[0], kHostX);
    input(2, f);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].ifname, "etest0");
    // The receiving interface is rewritten: the frame came in on etest2, yet the stack sees it as
    // received by etest0, whose address it carries.
    EXPECT_EQ(delivered[0].rcvif, mif[0]);
    EXPECT_EQ(sent_counts(), (std::vector<size_t>{0, 0, 0}));
    EXPECT_EQ(behind(kHostX), mif[2]);
    // The addressed member without the learning flag: nothing learned.
    ASSERT_EQ(member_cmd(BRIDGE_CMD_SIFFLAGS, "etest1", BRIDGE_MEMBER_DISCOVER), 0);
    delivered.clear();
    input(2, eth(kOwn[1], kHostB));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].ifname, "etest1");
    EXPECT_EQ(behind(kHostB), nullptr);
}

// The input path walks the members in list order, etest2, etest1, etest0, and stops at the first
// whose address matches the destination or the source. Which one is met first decides between
// delivery and drop, so these cases depend on the order in which add_all() adds the members.
TEST_F(bridge, our_own_source_is_dropped_unless_an_earlier_member_is_the_destination) {
    add_all();
    up();
    // From etest1's address to a stranger: dropped on input.
    input(0, eth(kHostX, kOwn[1]));
    EXPECT_EQ(sent_counts(), (std::vector<size_t>{0, 0, 0}));
    EXPECT_TRUE(delivered.empty());
    // From etest0's address (last in the list) to etest2's (first): the
    // walk meets the destination first and delivers it.
    input(1, eth(kOwn[2], kOwn[0]));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].ifname, "etest2");
    // From etest2's address to etest0's: the walk meets the source first.
    delivered.clear();
    input(1, eth(kOwn[0], kOwn[2]));
    EXPECT_TRUE(delivered.empty());
}

TEST_F(bridge, a_single_member_relays_nothing) {
    ASSERT_EQ(add(0), 0);
    up();
    input(0, eth(kHostX, kHostA));
    input(0, eth(kBcast, kHostA));
    // A frame is not sent back out of the member it came in on, so with one member nobody is left
    // to relay to.
    EXPECT_EQ(sent_counts(), (std::vector<size_t>{0, 0, 0}));
    ASSERT_EQ(delivered.size(), 1u);  // the broadcast, locally
    // Sent on the member: it leaves through it alone.
    EXPECT_EQ(bridge_output(mif[0], mbuf_of(eth(kHostX, kOwn[0])), nullptr, nullptr), 0);
    EXPECT_EQ(sent_counts(), (std::vector<size_t>{1, 0, 0}));
}

TEST_F(bridge, while_down_members_are_plain_ethernet) {
    add_all();
    input(0, eth(kHostX, kHostA));
    input(0, eth(kBcast, kHostA));
    // Both frames arrive here, the unicast for a stranger too: with the bridge down, bridge_input
    // passes everything on to Ethernet input and learns nothing.
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].ifname, "etest0");
    EXPECT_EQ(behind(kHostA), nullptr);
    EXPECT_EQ(bridge_output(mif[1], mbuf_of(eth(kBcast, kOwn[1])), nullptr, nullptr), 0);
    EXPECT_EQ(sent_counts(), (std::vector<size_t>{0, 1, 0}));
    // A member that is not running drops what is sent on it.
    mif[1]->if_flags &= ~IFF_RUNNING;
    // The sender is told 0 although the frame is dropped; TearDown's mbuf count shows that it was
    // also freed.
    EXPECT_EQ(bridge_output(mif[1], mbuf_of(eth(kBcast, kOwn[1])), nullptr, nullptr), 0);
    mif[1]->if_flags |= IFF_RUNNING;
    EXPECT_EQ(sent_counts(), (std::vector<size_t>{0, 0, 0}));
}

TEST_F(bridge, output_floods_every_running_member_or_goes_to_the_known_one) {
    add_all();
    up();
    // Through Ethernet output on etest1: every running member, etest1 too.
    struct mbuf* m = mbuf_of(eth(kHostX, kOwn[1]));
    EXPECT_EQ(bridge_output(mif[1], m, nullptr, nullptr), 0);
    std::vector<struct mbuf*> m0;
    EXPECT_EQ(sent(0, &m0).size(), 1u);
    EXPECT_EQ(m0[0], m);  // the last of the list has the frame itself
    EXPECT_EQ(sent(1).size(), 1u);
    EXPECT_EQ(sent(2).size(), 1u);
    // Known destination.
    ASSERT_EQ(saddr(2, kHostX, BRIDGE_ADDR_DYNAMIC), 0);
    // Once the address is known behind etest2, the frame leaves only there, although it was sent
    // on etest1.
    EXPECT_EQ(bridge_output(mif[1], mbuf_of(eth(kHostX, kOwn[1])), nullptr, nullptr), 0);
    EXPECT_EQ(sent_counts(), (std::vector<size_t>{0, 0, 1}));
    // A blocked spanning-tree member is skipped unless it is the sender.
    member(0)->bif_flags |= BRIDGE_MEMBER_STP;
    member(0)->bif_state = BSTP_IFSTATE_BLOCKING;
    member(1)->bif_flags |= BRIDGE_MEMBER_STP;
    member(1)->bif_state = BSTP_IFSTATE_LISTENING;
    EXPECT_EQ(bridge_output(mif[1], mbuf_of(eth(kBcast, kOwn[1])), nullptr, nullptr), 0);
    // etest0 is blocking and gets nothing. etest1 is not forwarding either, but it is the sender.
    // etest2 lacks the spanning-tree flag, so its state does not matter.
    EXPECT_EQ(sent_counts(), (std::vector<size_t>{0, 1, 1}));
    // Output frames do not pass the bridge's filter and are not learned.
    EXPECT_EQ(behind(kOwn[1]), nullptr);
}

TEST_F(bridge, split_headers_are_pulled_up_and_runts_are_ethernet_inputs) {
    add_all();
    up();
    // The header split after 5 bytes, received and sent.
    const bytes f = eth(kBcast, kHostA);
    // The first pass takes the receive path, the second the send path. Both need the 14-byte
    // header in one piece before they can read the addresses.
    for (bool out : {false, true}) {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        m->m_len = 0;
        m->m_pkthdr.pktlen = 0;
        ASSERT_EQ(m_append(m, 5, f.data()), 1);
        struct mbuf* n = m_get(MBUF_WAIT, MT_DATA);
        n->m_len = 0;
        ASSERT_EQ(m_append(n, static_cast<int>(f.size() - 5), f.data() + 5), 1);
        m->m_next = n;
        // The 60-byte frame is split into 5 and 55 bytes. The second mbuf was filled on its own,
        // so the packet header still says 5 and has to be given the full length by hand.
        m->m_pkthdr.pktlen = static_cast<int>(f.size());
        m->m_pkthdr.rcvif = mif[0];
        if (out) {
            EXPECT_EQ(bridge_output(mif[0], m, nullptr, nullptr), 0);
        } else {
            mif[0]->if_input(mif[0], m);
            host::softints_run();
        }
        EXPECT_EQ(sent(1), std::vector<bytes>{f}) << out;
        EXPECT_EQ(sent(2), std::vector<bytes>{f}) << out;
        (void)sent(0);
    }
    // Shorter than a header: Ethernet input's to judge, never relayed.
    delivered.clear();
    input(1, bytes(f.begin(), f.begin() + 9));
    // Nine bytes cannot hold the 14-byte header, so there is no destination to look up and the
    // frame goes to the local input as it is.
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].ifname, "etest1");
    EXPECT_EQ(sent_counts(), (std::vector<size_t>{0, 0, 0}));
    // And one shorter than a header sent on a member is gone, not sent.
    EXPECT_EQ(bridge_output(mif[1], mbuf_of(bytes(f.begin(), f.begin() + 9)), nullptr, nullptr), 0);
    EXPECT_EQ(sent_counts(), (std::vector<size_t>{0, 0, 0}));
}

TEST_F(bridge, the_bridge_interface_itself_carries_nothing) {
    up();
    const uint64_t oerrors = bifp->if_oerrors;
    // The refused frame still has to be freed by the output routine, which the mbuf count in
    // TearDown confirms.
    EXPECT_EQ(bifp->if_output(bifp, mbuf_of(eth(kHostX, kHostA)), nullptr, nullptr), EOPNOTSUPP);
    EXPECT_EQ(bifp->if_oerrors, oerrors + 1);
}

TEST_F(bridge, spanning_tree_states_gate_learning_and_relaying) {
    add_all();
    up();
    struct bridge_member* b0 = member(0);
    b0->bif_flags |= BRIDGE_MEMBER_STP;
    // One row for each spanning-tree state of the receiving member: whether the source address is
    // learned, whether the frame reaches both other members, and whether it ends up at the local
    // Ethernet input. In the learning state the last two are false, so the frame is dropped after
    // its source is noted.
    struct {
        uint8_t state;
        bool learned, relayed, local;
    } const rows[] = {
        {BSTP_IFSTATE_DISABLED, false, false, true},   {BSTP_IFSTATE_LISTENING, false, false, true},
        {BSTP_IFSTATE_BLOCKING, false, false, true},   {BSTP_IFSTATE_LEARNING, true, false, false},
        {BSTP_IFSTATE_FORWARDING, true, true, false},
    };
    for (const auto& r : rows) {
        b0->bif_state = r.state;
        // A non-zero argument flushes static entries too, so every row starts with an empty table
        // and a hit can only come from this row's frame.
        bridge_rtflush(sc, 1);
        delivered.clear();
        input(0, eth(kHostX, kHostA));
        EXPECT_EQ(behind(kHostA) == mif[0], r.learned) << int(r.state);
        (void)sent_counts();
        // The relaying check uses a second frame, after the queues were emptied of whatever the
        // first one sent.
        input(0, eth(kHostX, kHostA));
        const auto n = sent_counts();
        EXPECT_EQ(n[1] == 1 && n[2] == 1, r.relayed) << int(r.state);
        EXPECT_EQ(!delivered.empty(), r.local) << int(r.state);
        // BPDUs go to the spanning tree in every state.
        bpdus.clear();
        // The count is 1 for each row: BPDUs are sorted out before the member's state is looked
        // at.
        input(0, eth(kBpdu, kHostA, 38));
        EXPECT_EQ(bpdus.size(), 1u) << int(r.state);
    }
    // Without the flag, a BPDU is a multicast like any other.
    b0->bif_flags &= ~BRIDGE_MEMBER_STP;
    bpdus.clear();
    input(0, eth(kBpdu, kHostA, 38));
    EXPECT_TRUE(bpdus.empty());
    EXPECT_EQ(sent_counts(), (std::vector<size_t>{0, 1, 1}));
    // A blocking destination gets no relayed unicast; a learning one does.
    member(1)->bif_flags |= BRIDGE_MEMBER_STP;
    member(1)->bif_state = BSTP_IFSTATE_BLOCKING;
    // The address is planted by command, because etest1 is blocking and would not learn it from
    // traffic.
    ASSERT_EQ(saddr(1, kHostB, BRIDGE_ADDR_DYNAMIC), 0);
    input(0, eth(kHostB, kHostA));
    EXPECT_EQ(sent_counts(), (std::vector<size_t>{0, 0, 0}));
    member(1)->bif_state = BSTP_IFSTATE_LEARNING;
    input(0, eth(kHostB, kHostA));
    EXPECT_EQ(sent_counts(), (std::vector<size_t>{0, 1, 0}));
}

TEST_F(bridge, a_full_forwarding_queue_counts_drops) {
    add_all();
    up();
    // With run false the soft interrupt never empties the queue between frames. The queue holds
    // 256, so of the 300 frames the last 300 - 256 = 44 are dropped and counted.
    for (int i = 0; i < 300; i++) input(0, eth(kBcast, kHostA), false);
    EXPECT_EQ(pktq_get_count(sc->sc_fwd_pktq, PKTQ_DROPS), 44u);
    host::softints_run();
    EXPECT_EQ(sent(1).size(), 256u);
    drain(2);
    delivered.clear();
}

TEST_F(bridge, frames_queued_when_the_bridge_goes_down_are_dropped_not_kept) {
    add_all();
    up();
    for (int i = 0; i < 5; i++) input(0, eth(kBcast, kHostA), false);
    // The bridge goes down after the five frames were queued but before the soft interrupt handles
    // them. They may then be neither sent nor delivered, nor stay in the queue.
    ASSERT_EQ(set_flags(bifp, 0), 0);
    host::softints_run();
    EXPECT_EQ(pktq_get_count(sc->sc_fwd_pktq, PKTQ_NITEMS), 0u);
    EXPECT_EQ(sent_counts(), (std::vector<size_t>{0, 0, 0}));
    EXPECT_TRUE(delivered.empty());
    // Destruction's barrier then finds nothing in the way.
    EXPECT_EQ(if_clone_destroy("bridge0"), 0);
}

TEST_F(bridge, a_full_send_queue_counts_on_the_queue_and_the_bridge) {
    add_all();
    up();
    // With room for one frame, the second broadcast finds etest1's queue full. The loss shows once
    // on that queue and once as an output error of the bridge, and etest2 still gets both frames.
    mif[1]->if_snd.ifq_maxlen = 1;
    input(0, eth(kBcast, kHostA));
    input(0, eth(kBcast, kHostA));
    EXPECT_EQ(mif[1]->if_snd.ifq_drops, 1);
    EXPECT_EQ(bifp->if_oerrors, 1u);
    EXPECT_EQ(sent(1).size(), 1u);
    EXPECT_EQ(sent(2).size(), 2u);
    mif[1]->if_snd.ifq_maxlen = ifqmaxlen;
}

// A packet filter hook that refuses everything. A hook that rejects a packet disposes of it, so it
// frees the mbuf, clears the caller's pointer and returns an error; the caller must not touch the
// packet again.
int reject_all(void*, struct mbuf** mp, struct ifnet*, int) {
    m_freem(*mp);
    *mp = nullptr;
    return EPERM;
}

TEST_F(bridge, the_filter_hooks_see_relayed_frames_in_both_directions) {
    add_all();
    up();
    // The hook sits on the bridge's own filter head, not on a member's. Each direction is tried
    // alone, so a relayed frame is shown to pass both points: a refusal at either one stops it.
    for (int dir : {PFIL_IN, PFIL_OUT}) {
        ASSERT_EQ(pfil_add_hook(reject_all, nullptr, dir, bifp->if_pfil), 0);
        input(0, eth(kBcast, kHostA));
        EXPECT_EQ(sent_counts(), (std::vector<size_t>{0, 0, 0})) << dir;
        // Locally originated frames skip the filter.
        EXPECT_EQ(bridge_output(mif[1], mbuf_of(eth(kBcast, kOwn[1])), nullptr, nullptr), 0);
        EXPECT_EQ(sent_counts(), (std::vector<size_t>{1, 1, 1})) << dir;
        // Removed before the next pass; otherwise the inbound hook would still reject the frames
        // meant to test the outbound one.
        ASSERT_EQ(pfil_remove_hook(reject_all, nullptr, dir, bifp->if_pfil), 0);
    }
}

TEST_F(bridge, a_full_table_learns_nothing_and_trim_removes_the_newest_dynamic_entries) {
    add_all();
    up();
    union bridge_setting s {};
    s.ifbs_u32 = 3;
    ASSERT_EQ(set(BRIDGE_CMD_SCACHE, &s), 0);
    uint8_t a[6] = {0x02, 0, 0, 0, 1, 0};
    // Learns three addresses that differ in the last octet, 0 to 2, which fills the table to its
    // limit of 3.
    for (uint8_t i = 0; i < 3; i++) {
        a[5] = i;
        input(0, eth(kHostX, a));
    }
    a[5] = 9;
    input(0, eth(kHostX, a));
    EXPECT_EQ(behind(a), nullptr);
    EXPECT_EQ(sc->sc_brtcnt, 3u);
    // The limit holds for static entries as well, so the command fails where learning just goes
    // without an entry.
    EXPECT_EQ(saddr(1, kHostB, BRIDGE_ADDR_STATIC), ENOSPC);
    // Traffic to the unknown source is flooded.
    (void)sent_counts();
    input(2, eth(a, kHostX));
    EXPECT_EQ(sent_counts(), (std::vector<size_t>{1, 1, 0}));

    // A static entry, then a limit of 1: the newest dynamic entries go
    // (after aging found nothing to remove); the static one stays.
    s.ifbs_u32 = 5;
    ASSERT_EQ(set(BRIDGE_CMD_SCACHE, &s), 0);
    ASSERT_EQ(saddr(1, kHostB, BRIDGE_ADDR_STATIC), 0);
    s.ifbs_u32 = 2;
    // The table now holds four entries: dynamic 0, 1 and 2, then the static one for B. A limit of
    // 2 means two must go; the trim passes over the static entry and takes 2 and 1, which leaves 0
    // and B.
    ASSERT_EQ(set(BRIDGE_CMD_SCACHE, &s), 0);
    EXPECT_EQ(sc->sc_brtcnt, 2u);
    EXPECT_EQ(behind(kHostB), mif[1]);
    a[5] = 0;  // the oldest learned survives
    EXPECT_EQ(behind(a), mif[0]);
    s = {};
    ASSERT_EQ(get(BRIDGE_CMD_GCACHE, &s), 0);
    EXPECT_EQ(s.ifbs_u32, 2u);
    // With a limit of 0 the last dynamic entry goes too. The count stays at 1, above the limit,
    // since the one entry left is static.
    s.ifbs_u32 = 0;
    ASSERT_EQ(set(BRIDGE_CMD_SCACHE, &s), 0);
    EXPECT_EQ(sc->sc_brtcnt, 1u);  // static entries are never trimmed
}

TEST_F(bridge, dynamic_entries_expire_from_first_learning_and_go_at_the_next_aging_run) {
    add_all();
    up();
    // With the default time-out of 1200 seconds the entry made now expires at t0 + 1200. The frame
    // at t0 + 1000 moves it to etest2 but keeps that time; had it been renewed, it would last
    // until t0 + 2200 and survive the aging run below.
    const time_t t0 = time_uptime;
    input(0, eth(kHostX, kHostA));
    ASSERT_EQ(saddr(1, kHostB, BRIDGE_ADDR_STATIC), 0);
    // Traffic keeps coming, even from another member: no renewal.
    time_uptime = t0 + 1000;
    input(2, eth(kHostX, kHostA));
    EXPECT_EQ(behind(kHostA), mif[2]);
    time_uptime = t0 + 1200;
    // Moves the virtual clock by one full prune period, in ticks, so that the aging callout fires
    // once more. Changing time_uptime alone removes nothing.
    host::clock_advance(bridge_rtable_prune_period * hz);
    EXPECT_EQ(behind(kHostA), nullptr);
    EXPECT_EQ(behind(kHostB), mif[1]);
    input(0, eth(kHostX, kHostA));
    EXPECT_EQ(behind(kHostA), mif[0]);  // learned again
    (void)sent_counts();

    // Time-out 0: new entries expire at once and the next run removes them.
    union bridge_setting s {};
    ASSERT_EQ(set(BRIDGE_CMD_STO, &s), 0);
    // Set to a value other than the expected 0, so the get has to write the answer for the check
    // to pass.
    s.ifbs_u32 = 7;
    ASSERT_EQ(get(BRIDGE_CMD_GTO, &s), 0);
    EXPECT_EQ(s.ifbs_u32, 0u);
    input(0, eth(kHostX, kHostX));
    // The entry has already expired but is still found: a lookup does not check the time, only the
    // aging run removes entries.
    EXPECT_EQ(behind(kHostX), mif[0]);
    host::clock_advance(bridge_rtable_prune_period * hz);
    EXPECT_EQ(behind(kHostX), nullptr);
    (void)sent_counts();

    // Down: the dynamic entries are flushed, the static one stays, and the
    // aging callout is no longer armed.
    input(0, eth(kHostX, kHostA));
    // Zeroed here because adding the members while the bridge was down already counted stops.
    stp_stops = 0;
    ASSERT_EQ(set_flags(bifp, 0), 0);
    EXPECT_EQ(bifp->if_flags & IFF_RUNNING, 0);
    EXPECT_EQ(stp_stops, 1);
    EXPECT_EQ(behind(kHostA), nullptr);
    EXPECT_EQ(behind(kHostB), mif[1]);
    EXPECT_FALSE(callout_pending(&sc->sc_brcallout));
    (void)sent_counts();
}

TEST_F(bridge, buckets_and_chain_order_agree_with_a_model_of_the_mix) {
    // A fixed key replaces the bridge's own, so the model can be given the same one. It is set
    // while the table is empty; changing it later would leave entries in buckets where a lookup no
    // longer searches.
    sc->sc_rthash_key = 0x5ee1c0deu;
    std::vector<std::array<uint8_t, 6>> addrs;
    // The model is a separate Python program. It gets the key and all addresses in hex on its
    // command line and prints one bucket number for each address, in the same order.
    std::string cmd = std::string(PYTHON3) + " " + BRIDGE_HASH_MODEL + " 0x5ee1c0de";
    for (unsigned i = 0; i < 40; i++) {
        std::array<uint8_t, 6> a = {static_cast<uint8_t>(i * 37), static_cast<uint8_t>(i ^ 0x5a), 0x11,
                                    static_cast<uint8_t>(i * 3), static_cast<uint8_t>(0xf0 - i),
                                    static_cast<uint8_t>(i << 2)};
        addrs.push_back(a);
        // A space, twelve hex digits and the NUL need 14 of the 16 bytes.
        char hex[16];
        snprintf(hex, sizeof hex, " %02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
        cmd += hex;
    }
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    for (const auto& a : addrs) {
        unsigned want = 0;
        ASSERT_EQ(fscanf(p, "%u", &want), 1);
        EXPECT_EQ(bridge_rthash(sc, a.data()), want);
    }
    // A zero status shows that the model itself ran to the end without an error.
    ASSERT_EQ(pclose(p), 0);

    // Chains in descending order: many addresses in a few buckets.
    union bridge_setting s {};
    // The default limit of 100 would refuse most of the 1500 addresses.
    s.ifbs_u32 = 2000;
    ASSERT_EQ(set(BRIDGE_CMD_SCACHE, &s), 0);
    ASSERT_EQ(add(0), 0);
    for (unsigned i = 0; i < 1500; i++) {
        // The index is spread over two octets, which keeps the addresses distinct; i = 300 gives
        // 0x01 and 0x2c. The last octet is the low byte of i * 7, here 2100 modulo 256 = 52.
        const uint8_t a[6] = {0x02, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0, 0,
                              static_cast<uint8_t>(i * 7)};
        ASSERT_EQ(bridge_rtupdate(sc, a, mif[0], 0, 0), 0);
    }
    EXPECT_EQ(sc->sc_brtcnt, 1500u);
    // Walks each bucket: every entry must hash to the bucket it is in, and each address must be
    // strictly greater than the next, which also rules out duplicates.
    for (unsigned b = 0; b < BRIDGE_RTHASH_SIZE; b++) {
        for (struct bridge_rtnode* n = sc->sc_rthash[b].lh_first; n != nullptr; n = n->brt_hash.le_next) {
            EXPECT_EQ(bridge_rthash(sc, n->brt_addr), b);
            if (n->brt_hash.le_next != nullptr) {
                EXPECT_GT(memcmp(n->brt_addr, n->brt_hash.le_next->brt_addr, 6), 0);
            }
        }
    }
    // Looks up every 97th address, 16 in all, to show that the ordinary lookup agrees with the
    // order in which entries were inserted.
    for (unsigned i = 0; i < 1500; i += 97) {
        const uint8_t a[6] = {0x02, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0, 0,
                              static_cast<uint8_t>(i * 7)};
        EXPECT_EQ(behind(a), mif[0]);
    }
}

TEST_F(bridge, requests_of_the_wrong_number_length_or_direction_call_no_handler) {
    union bridge_setting s {};
    s.ifbs_u32 = 7;
    struct {
        u_long req;
        uint32_t cmd;
        uint32_t len;
    } const rows[] = {
        {SIOCSDRVSPEC, 23, 4},
        {SIOCGDRVSPEC, 23, 4},
        {SIOCSDRVSPEC, 0xffffffffu, 4},
        {SIOCSDRVSPEC, BRIDGE_CMD_SCACHE, 8},
        {SIOCSDRVSPEC, BRIDGE_CMD_SCACHE, 0},
        {SIOCGDRVSPEC, BRIDGE_CMD_SCACHE, 4},  // set-only asked as a get
        {SIOCSDRVSPEC, BRIDGE_CMD_GCACHE, 4},  // get-only asked as a set
        {SIOCGDRVSPEC, BRIDGE_CMD_GCACHE, 2},
        {SIOCSDRVSPEC, BRIDGE_CMD_ADD, 28},
    };
    // The value 7 reveals a handler that ran by mistake: a set would change the limit from 100 to
    // 7, a get would overwrite s with 100. In the last row, 28 is the size of an address record,
    // while a member record has 24 bytes.
    for (const auto& r : rows) {
        EXPECT_EQ(drvspec(r.req, r.cmd, &s, r.len), EINVAL) << r.cmd << "/" << r.len;
        EXPECT_EQ(sc->sc_brtmax, 100u);
        EXPECT_EQ(s.ifbs_u32, 7u);
    }
    // Number, length and direction are right this time, so the request gets as far as copying its
    // argument in, and the bad address yields EFAULT.
    EXPECT_EQ(drvspec(SIOCSDRVSPEC, BRIDGE_CMD_SCACHE, reinterpret_cast<void*>(16), 4), EFAULT);
    EXPECT_EQ(drvspec(SIOCSDRVSPEC, BRIDGE_CMD_SCACHE, &s, 4), 0);
    EXPECT_EQ(sc->sc_brtmax, 7u);
}

// Allows the two bridge requests for effective user 0 and defers on everything else. Deferring
// leaves the decision to the other listeners instead of forbidding the action.
int bridge_root_only(kauth_cred_t cred, kauth_action_t action, void*, void* a0, void*, void*, void*) {
    const auto req = reinterpret_cast<intptr_t>(a0);
    return action == KAUTH_NETWORK_INTERFACE_BRIDGE &&
                   (req == KAUTH_REQ_NETWORK_INTERFACE_BRIDGE_SETPRIV ||
                    req == KAUTH_REQ_NETWORK_INTERFACE_BRIDGE_GETPRIV) &&
                   kauth_cred_geteuid(cred) == 0
               ? KAUTH_RESULT_ALLOW
               : KAUTH_RESULT_DEFER;
}

TEST_F(bridge, set_commands_need_the_bridge_authorization_and_gets_do_not) {
    kauth_test::models_up();
    kauth_listener_t l = kauth_listen_scope(KAUTH_SCOPE_NETWORK, bridge_root_only, nullptr);
    union bridge_setting s {};
    {
        // The credential applies until the end of the block, so each block runs its requests as
        // one user.
        kauth_test::acting_as user(kauth_test::kUser);
        s.ifbs_u32 = 9;
        EXPECT_EQ(set(BRIDGE_CMD_SCACHE, &s), EPERM);
        EXPECT_EQ(add(0), EPERM);
        EXPECT_EQ(get(BRIDGE_CMD_GCACHE, &s), 0);
        // The get replaced the 9 with the limit in force, which also shows that the refused set
        // changed nothing.
        EXPECT_EQ(s.ifbs_u32, 100u);
    }
    {
        kauth_test::acting_as root(kauth_test::kRoot);
        s.ifbs_u32 = 9;
        EXPECT_EQ(set(BRIDGE_CMD_SCACHE, &s), 0);
        EXPECT_EQ(sc->sc_brtmax, 9u);
    }
    kauth_unlisten_scope(l);
    kauth_test::models_down();
}

TEST_F(bridge, spanning_tree_settings_store_seconds_and_restart_the_tree) {
    ASSERT_EQ(add(0), 0);
    up();
    stp_inits = 0;
    struct {
        uint32_t set_cmd, get_cmd;
        // A pointer to member lets one loop check the stored field of each setting next to its set
        // and get commands.
        uint16_t bridge_state::*field;
    } const times[] = {
        {BRIDGE_CMD_SHT, BRIDGE_CMD_GHT, &bridge_state::sc_bridge_hello_time},
        {BRIDGE_CMD_SFD, BRIDGE_CMD_GFD, &bridge_state::sc_bridge_forward_delay},
        {BRIDGE_CMD_SMA, BRIDGE_CMD_GMA, &bridge_state::sc_bridge_max_age},
    };
    for (const auto& t : times) {
        union bridge_setting s {};
        const uint16_t before = sc->*t.field;
        // A time of zero is refused and must leave the stored value as it was.
        EXPECT_EQ(set(t.set_cmd, &s), EINVAL);
        EXPECT_EQ(sc->*t.field, before);
        s.ifbs_u8 = 255;
        EXPECT_EQ(set(t.set_cmd, &s), 0);
        // 255 is the largest number of seconds the request can carry, and 255 * 256 = 65280 still
        // fits the 16-bit field.
        EXPECT_EQ(sc->*t.field, 255 * 256);
        s = {};
        EXPECT_EQ(get(t.get_cmd, &s), 0);
        EXPECT_EQ(s.ifbs_u8, 255);
    }
    // One restart for each accepted time; the three refused zeros and the gets add none. The three
    // priorities below bring the count to 6, and the three member settings bring it to 9.
    EXPECT_EQ(stp_inits, 3);
    union bridge_setting s {};
    for (uint16_t pri : {0, 1, 0xffff}) {
        s.ifbs_u16 = pri;
        EXPECT_EQ(set(BRIDGE_CMD_SPRI, &s), 0);
        s = {};
        EXPECT_EQ(get(BRIDGE_CMD_GPRI, &s), 0);
        EXPECT_EQ(s.ifbs_u16, pri);
    }
    EXPECT_EQ(stp_inits, 6);

    struct bridge_member_req req {};
    libkern::strlcpy(req.ifbr_ifsname, "etest0", sizeof(req.ifbr_ifsname));
    req.ifbr_priority = 7;
    EXPECT_EQ(set(BRIDGE_CMD_SIFPRIO, &req), 0);
    req.ifbr_path_cost = 200;
    EXPECT_EQ(set(BRIDGE_CMD_SIFCOST, &req), 0);
    // The extra bit 0x80 must come back unchanged, which shows that the flags are stored as given.
    req.ifbr_ifsflags = BRIDGE_MEMBER_STP | 0x80;
    EXPECT_EQ(set(BRIDGE_CMD_SIFFLAGS, &req), 0);
    EXPECT_EQ(stp_inits, 9);
    struct bridge_member_req got {};
    libkern::strlcpy(got.ifbr_ifsname, "etest0", sizeof(got.ifbr_ifsname));
    EXPECT_EQ(get(BRIDGE_CMD_GIFFLAGS, &got), 0);
    EXPECT_EQ(got.ifbr_ifsflags, static_cast<uint32_t>(BRIDGE_MEMBER_STP | 0x80));
    EXPECT_EQ(got.ifbr_priority, 7);
    EXPECT_EQ(got.ifbr_path_cost, 200);
    // The port number is the low eight bits of the interface index.
    EXPECT_EQ(got.ifbr_portno, static_cast<uint8_t>(mif[0]->if_index));
    EXPECT_EQ(got.ifbr_state, member(0)->bif_state);
    libkern::strlcpy(got.ifbr_ifsname, "etest1", sizeof(got.ifbr_ifsname));
    EXPECT_EQ(get(BRIDGE_CMD_GIFFLAGS, &got), ENOENT);
}

TEST_F(bridge, member_listing_reports_the_size_needed_then_copies_in_list_order) {
    add_all();
    // Room for four records with three members present; the fourth shows whether the copy runs
    // past its end.
    struct bridge_member_req recs[4];
    struct bridge_member_list bml {};
    // Three records of 24 bytes need 72. With a length of 0 or 47 the call succeeds and reports 72
    // but copies nothing, not even the one record that would fit into 47 bytes.
    for (uint32_t len : {0u, 47u}) {
        memset(recs, 0xee, sizeof(recs));
        bml.ifbml_len = len;
        bml.ifbml_buf = recs;
        EXPECT_EQ(get(BRIDGE_CMD_GIFS, &bml), 0);
        EXPECT_EQ(bml.ifbml_len, 72u);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(recs)[0], 0xee);
    }
    bml.ifbml_len = sizeof(recs);
    EXPECT_EQ(get(BRIDGE_CMD_GIFS, &bml), 0);
    EXPECT_EQ(bml.ifbml_len, 72u);
    const char* names[] = {"etest2", "etest1", "etest0"};
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(recs[i].ifbr_ifsname, names[i]);
        EXPECT_EQ(recs[i].ifbr_ifsflags, 3u);
        EXPECT_EQ(recs[i].ifbr_priority, 128);
        EXPECT_EQ(recs[i].ifbr_path_cost, 55);
        // Newest first means that record i describes member 2 - i.
        EXPECT_EQ(recs[i].ifbr_portno, static_cast<uint8_t>(mif[2 - i]->if_index));
        // Zero-filled past the name.
        EXPECT_EQ(recs[i].ifbr_ifsname[15], 0);
    }
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&recs[3])[0], 0xee);
    bml.ifbml_len = sizeof(recs);
    bml.ifbml_buf = reinterpret_cast<void*>(8);
    EXPECT_EQ(get(BRIDGE_CMD_GIFS, &bml), EFAULT);
}

TEST_F(bridge, no_memory_for_a_member_or_a_listing_is_enomem) {
    ASSERT_EQ(add(0), 0);
    // From here on non-blocking allocations fail, which hits the new member's record on an add and
    // the temporary buffer of a listing.
    fail_intr_alloc = true;
    EXPECT_EQ(add(1), ENOMEM);
    EXPECT_EQ(mif[1]->if_pcount, 0);
    EXPECT_EQ(mif[1]->if_bridge, nullptr);
    struct bridge_member_req recs[2];
    struct bridge_member_list bml {};
    bml.ifbml_len = sizeof(recs);
    bml.ifbml_buf = recs;
    EXPECT_EQ(get(BRIDGE_CMD_GIFS, &bml), ENOMEM);
    // Works with the switch still on, because address entries come from a pool of their own. The
    // entry is needed so that the listing below has something to allocate for.
    ASSERT_EQ(saddr(0, kHostA, BRIDGE_ADDR_STATIC), 0);
    struct bridge_addr_req arecs[2];
    struct bridge_addr_list bal {};
    bal.ifbal_len = sizeof(arecs);
    bal.ifbal_buf = arecs;
    EXPECT_EQ(get(BRIDGE_CMD_RTS, &bal), ENOMEM);
    fail_intr_alloc = false;
    EXPECT_EQ(get(BRIDGE_CMD_RTS, &bal), 0);
    EXPECT_EQ(bal.ifbal_len, 28u);
}

TEST_F(bridge, address_listing_is_newest_first_with_remaining_seconds) {
    add_all();
    up();
    struct bridge_addr_list bal {};
    EXPECT_EQ(get(BRIDGE_CMD_RTS, &bal), 0);
    EXPECT_EQ(bal.ifbal_len, 0u);
    input(0, eth(kHostX, kHostA));
    time_uptime = time_uptime + 100;
    ASSERT_EQ(saddr(1, kHostB, BRIDGE_ADDR_STATIC), 0);
    (void)sent_counts();
    // A zero length is no size query.
    EXPECT_EQ(get(BRIDGE_CMD_RTS, &bal), 0);
    // Two entries exist, yet the answer is 0. The member listing differs here: it reports the size
    // it needs.
    EXPECT_EQ(bal.ifbal_len, 0u);
    struct bridge_addr_req recs[3];
    memset(recs, 0xee, sizeof(recs));
    // Three records take 84 bytes; with 83 only two whole records of 28 fit, so the listing fills
    // 56 bytes and leaves the third slot as it was.
    bal.ifbal_len = sizeof(recs) - 1;  // room for two records
    bal.ifbal_buf = recs;
    EXPECT_EQ(get(BRIDGE_CMD_RTS, &bal), 0);
    EXPECT_EQ(bal.ifbal_len, 56u);
    EXPECT_STREQ(recs[0].ifba_ifsname, "etest1");
    EXPECT_EQ(recs[0].ifba_expire, 0u);
    EXPECT_EQ(recs[0].ifba_flags, BRIDGE_ADDR_STATIC);
    EXPECT_EQ(memcmp(recs[0].ifba_dst, kHostB, 6), 0);
    EXPECT_EQ(recs[0].ifba_pad, 0);
    EXPECT_STREQ(recs[1].ifba_ifsname, "etest0");
    // Learned with 1200 seconds to live and listed 100 seconds later, so 1100 remain. The static
    // entry above has no expiry and reports 0.
    EXPECT_EQ(recs[1].ifba_expire, 1100u);
    EXPECT_EQ(recs[1].ifba_flags, 0);
    EXPECT_EQ(memcmp(recs[1].ifba_dst, kHostA, 6), 0);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&recs[2])[0], 0xee);
    bal.ifbal_len = 28;
    EXPECT_EQ(get(BRIDGE_CMD_RTS, &bal), 0);
    // A buffer for one record gets the newest entry and the length actually filled; the older
    // entry is left out without an error.
    EXPECT_EQ(bal.ifbal_len, 28u);
    bal.ifbal_buf = reinterpret_cast<void*>(8);
    EXPECT_EQ(get(BRIDGE_CMD_RTS, &bal), EFAULT);
}

TEST_F(bridge, address_commands_add_change_delete_and_flush) {
    add_all();
    // The bridge is still down here: address commands do not need it to be running.
    EXPECT_EQ(saddr(1, kHostA, BRIDGE_ADDR_DYNAMIC), 0);
    EXPECT_EQ(behind(kHostA), mif[1]);
    EXPECT_EQ(saddr(2, kHostA, BRIDGE_ADDR_STATIC), 0);  // moved, now static
    EXPECT_EQ(behind(kHostA), mif[2]);
    EXPECT_EQ(saddr(1, kHostB, BRIDGE_ADDR_DYNAMIC), 0);
    struct bridge_addr_req req {};
    libkern::strlcpy(req.ifba_ifsname, "etest9", sizeof(req.ifba_ifsname));
    EXPECT_EQ(set(BRIDGE_CMD_SADDR, &req), ENOENT);
    libkern::memcpy(req.ifba_dst, kHostX, 6);
    EXPECT_EQ(set(BRIDGE_CMD_DADDR, &req), ENOENT);
    libkern::memcpy(req.ifba_dst, kHostB, 6);
    // The request still names etest9, which does not exist, and succeeds all the same: a delete
    // goes by address alone.
    EXPECT_EQ(set(BRIDGE_CMD_DADDR, &req), 0);
    EXPECT_EQ(behind(kHostB), nullptr);
    EXPECT_EQ(saddr(1, kHostB, BRIDGE_ADDR_DYNAMIC), 0);
    // Flush with 0: dynamic entries only; non-zero: all.
    EXPECT_EQ(member_cmd(BRIDGE_CMD_FLUSH, "", 0), 0);
    EXPECT_EQ(behind(kHostB), nullptr);
    EXPECT_EQ(behind(kHostA), mif[2]);
    EXPECT_EQ(member_cmd(BRIDGE_CMD_FLUSH, "whatever", 1), 0);
    EXPECT_EQ(sc->sc_brtcnt, 0u);
}

TEST_F(bridge, a_departing_member_leaves_the_bridge_and_destroy_releases_everyone) {
    add_all();
    up();
    ASSERT_EQ(saddr(1, kHostB, BRIDGE_ADDR_STATIC), 0);
    ASSERT_EQ(saddr(0, kHostA, BRIDGE_ADDR_STATIC), 0);
    stp_inits = 0;
    // Detaching an interface that is still a member has to take it out of the bridge first: the
    // pointer, the input hook and its addresses go, and the running bridge restarts its spanning
    // tree once.
    ether_ifdetach(mif[1]);
    EXPECT_EQ(mif[1]->if_bridge, nullptr);
    EXPECT_EQ(mif[1]->if_input, ether_input);
    EXPECT_EQ(behind(kHostB), nullptr);
    EXPECT_EQ(stp_inits, 1);
    // The detached interface refused the promiscuous-mode change (its
    // ioctls are gone); the fixture revives it as a fresh one for the rest.
    ether_ifattach(mif[1], kOwn[1]);
    mif[1]->if_ioctl = ifioctl_common;
    mif[1]->if_pcount = 0;
    mif[1]->if_flags = 0;
    mif[1]->if_input = ether_input;
    mif[1]->if_flags = IFF_UP | IFF_RUNNING;

    ASSERT_EQ(if_clone_create("bridge1"), 0);
    // etest1 now belongs to a second bridge, so destroying bridge0 must release etest0 and etest2
    // and leave etest1 alone.
    ASSERT_EQ(add(1, ifunit("bridge1")), 0);
    EXPECT_EQ(if_clone_destroy("bridge0"), 0);
    EXPECT_EQ(mif[0]->if_pcount, 0);
    EXPECT_EQ(mif[2]->if_pcount, 0);
    EXPECT_EQ(mif[0]->if_input, ether_input);
    EXPECT_EQ(mif[1]->if_pcount, 1);  // still bridge1's
    EXPECT_EQ(if_clone_destroy("bridge1"), 0);
    // Both bridges are gone at this point, so TearDown finds neither name and goes straight to its
    // checks of the members.
    EXPECT_EQ(bridge_list.lh_first, nullptr);
}

}  // namespace
