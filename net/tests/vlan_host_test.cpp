// VLAN interfaces on the host over test Ethernet parents of three kinds
// (VLAN-sized frames, hardware tagging, neither): configuration and its
// limits, what leaves a parent's send queue, what reaches a VLAN's input,
// and the requests a VLAN passes to its parent.

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_kernel.h"

#include <machine/cpu.h>

#include "kern/tests/kauth_test_support.h"
#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_vlanvar.h"
#include "net/tests/net_host_setup.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/sockio.h"
#include "sys/systm.h"

namespace {

using bytes = std::vector<uint8_t>;

// The remote station in both directions: send() uses it as the destination and receive() as the
// source, so one constant checks the address bytes on either path.
const uint8_t kPeer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

// Console text gathered through capture_putc while cn_tab points at capture_cons. SetUp empties
// it, so a test finds only what was printed after that.
std::string printed;
void capture_putc(dev_t, int c) {
    // Carriage returns are left out so that a test can search for a message with plain newlines
    // around it.
    if (c != '\r') printed.push_back(static_cast<char>(c));
}
int no_getc(dev_t) { return -1; }
void no_pollc(dev_t, int) {}
struct consdev capture_cons = {nullptr, nullptr, no_getc, capture_putc, no_pollc, nullptr, nullptr, nullptr, 0, 0};

// A parent: an Ethernet interface whose ioctls are recorded before the
// Ethernet layer answers them, and which can be told to fail one kind.
struct parent {
    struct ethercom ec {};
    uint8_t lla[6];
    std::vector<u_long> ioctls;
    // The request to refuse with fail_error; 0 means none, so a test sets it back to 0 once the
    // refusal has been seen.
    u_long fail_cmd = 0;
    int fail_error = 0;
    // Raised by parent_init, which makes driver re-initialisations countable.
    int inits = 0;

    struct ifnet* ifp() { return &ec.ec_if; }
    int count(u_long cmd) const {
        int n = 0;
        for (u_long c : ioctls) n += c == cmd;
        return n;
    }
};

parent* parent_of(struct ifnet* ifp) {
    // Only the offset of ec is taken off, not that of ec_if inside it, so this holds only while
    // ec_if is the first member of struct ethercom.
    return reinterpret_cast<parent*>(reinterpret_cast<char*>(ifp) - offsetof(parent, ec));
}

int parent_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    parent* p = parent_of(ifp);
    // Recorded before the refusal below, so count() includes requests that failed as well as those
    // that went through.
    p->ioctls.push_back(cmd);
    if (cmd == p->fail_cmd) return p->fail_error;
    const int error = ether_ioctl(ifp, cmd, data);
    // As a driver does once its filter holds the new list.
    return (cmd == SIOCADDMULTI || cmd == SIOCDELMULTI) && error == ENETRESET ? 0 : error;
}

struct vlan_state* ifv_of_test(struct ifnet* v) { return static_cast<struct vlan_state*>(v->if_softc); }
int parent_init(struct ifnet* ifp) {
    parent_of(ifp)->inits++;
    ifp->if_flags |= IFF_RUNNING;
    return 0;
}

// What a VLAN's input hook was handed.
struct received {
    // The interface named in the packet header, which is how a test tells which VLAN took the
    // frame.
    struct ifnet* rcvif;
    bytes frame;
    bool promisc_mark;
};
std::vector<received> inputs;
// Stands in for a VLAN's if_input and so owns the chain: it copies the frame out flat and frees
// it, without which the mbuf count in TearDown would not balance.
void record_input(struct ifnet*, struct mbuf* m) {
    bytes b(static_cast<size_t>(m->m_pkthdr.pktlen));
    m_copydata(m, 0, m->m_pkthdr.pktlen, b.data());
    inputs.push_back({m->m_pkthdr.rcvif, b, (m->m_flags & M_PROMISC) != 0});
    m_freem(m);
}

// Network byte order, high byte first, for the type and tag fields of a frame.
bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds a packet holding b, with leading bytes kept free before the data. Room of 16 lets a
// 4-byte tag be prepended in place, while 0 leaves no space and makes the tagging code find it
// elsewhere.
struct mbuf* chain(const bytes& b, int leading = 0) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_data += leading;
    // m_append adds to the lengths it finds, in the mbuf and in the packet header, so both start
    // from zero.
    m->m_len = 0;
    m->m_pkthdr.pktlen = 0;
    EXPECT_EQ(m_append(m, static_cast<int>(b.size()), b.data()), 1);
    return m;
}

// Each test starts with three freshly attached parents: etest0 (capable), etest1 (hwtag) and
// etest2 (plain). VLANs are cloned by name and driven straight through vlan_ioctl and vlan_start;
// transmitted frames are read back from the parent's send queue, and received ones from the inputs
// list. TearDown takes everything down and checks that no VLAN state and no mbuf is left.
class vlan : public ::testing::Test {
protected:
    parent capable;  // VLAN-sized frames, software tags
    parent hwtag;    // VLAN-sized frames and hardware tags
    parent plain;    // neither
    // The mbufs outstanding at the end of SetUp, which TearDown expects to find again.
    unsigned mbufs_out = 0;

    void attach(parent& p, const char* name, int unit, int caps, uint8_t last) {
        const uint8_t lla[6] = {0x02, 0x00, 0x00, 0x00, 0x00, last};
        libkern::memcpy(p.lla, lla, 6);
        struct ifnet* ifp = p.ifp();
        if_initname(ifp, name, unit);
        // Transmits nothing: frames stay on if_snd, where sent() and drain() collect them.
        ifp->if_start = [](struct ifnet*) {};
        ifp->if_ioctl = parent_ioctl;
        ifp->if_init = parent_init;
        // A short queue, so that a_full_parent_queue_counts_and_the_queue_goes_on overflows it
        // with ten frames.
        ifp->if_snd.ifq_maxlen = 8;
        if_attach(ifp);
        ether_ifattach(ifp, lla);
        p.ec.ec_capabilities = caps;
        ifp->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    }
    void detach(parent& p) {
        // An index of 0 marks a parent that is already detached. A test may therefore detach one
        // itself, and TearDown's second call does nothing.
        if (p.ifp()->if_index == 0) return;
        drain(p);
        ether_ifdetach(p.ifp());
        if_detach(p.ifp());
        p.ec.ec_if.if_index = 0;
    }

    void SetUp() override {
        net_host_setup();
        static bool once;
        if (!once) {
            // The interface layer, the packet filter hooks and the VLAN cloner are set up once for
            // the process; the parents below are attached again for every test.
            once = true;
            ifinit1();
            if (bpf_ops == nullptr) bpf_setops();
            vlanattach(1);
        }
        attach(capable, "etest", 0, ETHERCAP_VLAN_MTU, 0x10);
        attach(hwtag, "etest", 1, ETHERCAP_VLAN_MTU | ETHERCAP_VLAN_HWTAGGING, 0x11);
        attach(plain, "etest", 2, 0, 0x12);
        // The low six bits are there to be filtered out: a VLAN on this parent is expected to show
        // 0x7ff80 only.
        hwtag.ifp()->if_capabilities = 0x7ff80 | 0x3f;
        cn_tab = &capture_cons;
        printed.clear();
        inputs.clear();
        // Taken last, so that mbufs used by the set-up itself do not count against the test.
        mbufs_out = pool_cache_outstanding(mb_cache);
    }
    void TearDown() override {
        // Only these names are cleaned up. A test that clones any other name has to destroy it
        // itself, or the VLAN lives on into the next test.
        for (const char* n : {"vlan0", "vlan1", "vlan2", "vlan3"}) {
            if (ifunit(n) != nullptr) {
                EXPECT_EQ(if_clone_destroy(n), 0);
            }
        }
        detach(capable);
        detach(hwtag);
        detach(plain);
        // Every VLAN has gone by now, so a remaining entry would be state that outlived its
        // interface.
        EXPECT_EQ(ifv_list, nullptr);
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out);
        cn_tab = nullptr;
    }

    static struct ifnet* make(const char* name) {
        EXPECT_EQ(if_clone_create(name), 0);
        struct ifnet* p = ifunit(name);
        EXPECT_NE(p, nullptr);
        return p;
    }
    // Configures v on parent_name with tag, and returns the error of the request. An empty parent
    // name asks for the opposite: the VLAN is taken off its parent.
    static int set(struct ifnet* v, const char* parent_name, uint16_t tag) {
        struct vlan_config_req vlr {};
        libkern::strlcpy(vlr.vlr_parent, parent_name, sizeof(vlr.vlr_parent));
        vlr.vlr_tag = tag;
        struct ifreq ifr {};
        ifr.ifr_ifru.ifru_data = &vlr;
        return vlan_ioctl(v, SIOCSETVLAN, &ifr);
    }
    static struct vlan_config_req get(struct ifnet* v) {
        struct vlan_config_req vlr;
        // Filled with a non-zero pattern so that the empty name and zero tag expected of an
        // unconfigured VLAN must have been written by the request, and cannot be left over from
        // the buffer.
        libkern::memset(&vlr, 0xee, sizeof(vlr));
        struct ifreq ifr {};
        ifr.ifr_ifru.ifru_data = &vlr;
        EXPECT_EQ(vlan_ioctl(v, SIOCGETVLAN, &ifr), 0);
        return vlr;
    }
    // A configured VLAN, up, whose input hook records.
    struct ifnet* up(const char* name, const char* parent_name, uint16_t tag) {
        struct ifnet* v = make(name);
        EXPECT_EQ(set(v, parent_name, tag), 0);
        // Set after configuring, so that no hook installed by the configuration can replace it.
        v->if_input = record_input;
        return v;
    }
    static int set_mtu(struct ifnet* v, int mtu) {
        struct ifreq ifr {};
        ifr.ifr_mtu = mtu;
        return vlan_ioctl(v, SIOCSIFMTU, &ifr);
    }
    static int set_flags(struct ifnet* v, short flags) {
        struct ifreq ifr {};
        ifr.ifr_flags = flags;
        return vlan_ioctl(v, SIOCSIFFLAGS, &ifr);
    }
    // Adds or deletes one link-level group. With AF_UNSPEC the six address bytes stand directly in
    // sa_data, so no protocol address has to be mapped to an Ethernet group.
    static int mcast(struct ifnet* v, u_long cmd, const uint8_t group[6]) {
        struct ifreq ifr {};
        auto* sdl = reinterpret_cast<struct sockaddr*>(&ifr.ifr_addr);
        sdl->sa_len = 16;
        sdl->sa_family = AF_UNSPEC;
        libkern::memcpy(sdl->sa_data, group, 6);
        return vlan_ioctl(v, cmd, &ifr);
    }

    // Frees what still waits on the parent's send queue; otherwise those frames would show up as
    // outstanding mbufs in TearDown.
    static void drain(parent& p) {
        while (struct mbuf* m = if_dequeue(&p.ifp()->if_snd)) m_freem(m);
    }
    // The frames on a parent's send queue, with the VLAN packet tag's value
    // (-1 without one).
    static std::vector<std::pair<bytes, int>> sent(parent& p) {
        // Reading empties the queue, so each call returns just the frames queued since the one
        // before. m_copydata flattens the chain, which lets tests compare bytes however the tag
        // was prepended.
        std::vector<std::pair<bytes, int>> out;
        while (struct mbuf* m = if_dequeue(&p.ifp()->if_snd)) {
            bytes b(static_cast<size_t>(m->m_pkthdr.pktlen));
            m_copydata(m, 0, m->m_pkthdr.pktlen, b.data());
            struct m_tag* t = m_tag_find(m, PACKET_TAG_VLAN, nullptr);
            out.emplace_back(b, t == nullptr ? -1 : static_cast<int>(*static_cast<uint32_t*>(m_tag_data(t))));
            m_freem(m);
        }
        return out;
    }
    // An untagged frame of len bytes handed to the VLAN's start hook.
    static void send(struct ifnet* v, size_t len, int leading = 16, uint16_t type = 0x0800) {
        // The source is the VLAN's own address, which configuration copied from the parent; the
        // tests then look for the parent's lla in the frame.
        const auto* own = reinterpret_cast<const uint8_t*>(CLLADDR(v->if_sadl));
        bytes f = bytes(kPeer, kPeer + 6) + bytes(own, own + 6) + be16(type);
        // Each payload byte holds its own offset (modulo 256), so a frame shifted by a tag is easy
        // to check: byte i of the tagged frame must hold i - 4.
        for (size_t i = f.size(); i < len; i++) f.push_back(static_cast<uint8_t>(i));
        if_enqueue_tail(&v->if_snd, chain(f, leading));
        vlan_start(v);
    }
    // A frame received on the parent: tagged with tag unless tag < 0, or
    // carrying hw as a packet tag when hw >= 0.
    static void receive(parent& p, int tag, size_t len = 60, int hw = -1, uint16_t inner = 0x0800) {
        // len is the length of the whole frame as received, tag included. With a tag, bytes 12 to
        // 15 are the VLAN type and tag, 16 and 17 the inner type, and the payload starts at 18
        // with the value 18.
        bytes f = bytes(p.lla, p.lla + 6) + bytes(kPeer, kPeer + 6);
        if (tag >= 0) f = f + be16(ETHERTYPE_VLAN) + be16(static_cast<uint16_t>(tag));
        f = f + be16(inner);
        for (size_t i = f.size(); i < len; i++) f.push_back(static_cast<uint8_t>(i));
        struct mbuf* m = chain(f);
        m->m_pkthdr.rcvif = p.ifp();
        if (hw >= 0) {
            // What a tagging interface hands up: the tag travels beside the frame as a 32-bit
            // value, and the frame itself carries no VLAN header.
            struct m_tag* t = m_tag_get(PACKET_TAG_VLAN, sizeof(uint32_t), MBUF_WAIT);
            *static_cast<uint32_t*>(m_tag_data(t)) = static_cast<uint32_t>(hw);
            m_tag_prepend(m, t);
        }
        ether_input(p.ifp(), m);
    }
};

// The request record as a user program lays it out, and the words of its
// two requests (group 'i', numbers 57 and 58, the 144-byte ifreq).
TEST(vlan_record, golden_layout_and_request_words) {
    EXPECT_EQ(SIOCSETVLAN, _IOW('i', 57, struct ifreq));
    EXPECT_EQ(SIOCGETVLAN, _IOWR('i', 58, struct ifreq));
    struct vlan_config_req vlr {};
    libkern::strlcpy(vlr.vlr_parent, "tlp0", sizeof vlr.vlr_parent);
    vlr.vlr_tag = 4095;
    bytes b(reinterpret_cast<const uint8_t*>(&vlr), reinterpret_cast<const uint8_t*>(&vlr) + sizeof vlr);
    // The parent name takes 16 bytes and the tag two, 18 in all with no padding. 4095 is 0x0fff,
    // stored low byte first as ff 0f, so the expected bytes are those of a little-endian host.
    EXPECT_EQ(b, (bytes{'t', 'l', 'p', '0', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0x0f}));
    // The data pointer sits where every request's union starts.
    struct ifreq ifr {};
    EXPECT_EQ(reinterpret_cast<char*>(&ifr.ifr_ifru.ifru_data) - reinterpret_cast<char*>(&ifr), 16);
}

TEST_F(vlan, tags_above_4095_are_refused_and_the_rest_of_the_errors_hold) {
    struct ifnet* v = make("vlan0");
    // Left unconfigured on purpose: it is the parent named in the last row below.
    struct ifnet* other = make("vlan1");
    struct {
        const char* what;
        const char* parent;
        uint16_t tag;
        int error;
    } const rows[] = {
        {"tag 4096", "etest0", 4096, EINVAL},
        {"tag 65535", "etest0", 65535, EINVAL},
        {"no such parent", "etest9", 5, ENOENT},
        {"an unconfigured VLAN is no Ethernet parent", "vlan1", 5, EPROTONOSUPPORT},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(set(v, r.parent, r.tag), r.error);
        // A refusal must change nothing: the VLAN still has no parent, and the parent's count of
        // VLANs stays at 0.
        EXPECT_EQ(get(v).vlr_parent[0], '\0');
        EXPECT_EQ(capable.ec.ec_nvlans, 0);
    }
    // Both ends of the 12-bit range are accepted. The loop configures the same VLAN twice, so it
    // also shows that a VLAN taken off its parent can be configured again.
    for (uint16_t tag : {uint16_t{0}, uint16_t{4095}}) {
        SCOPED_TRACE(tag);
        ASSERT_EQ(set(v, "etest0", tag), 0);
        const struct vlan_config_req got = get(v);
        EXPECT_STREQ(got.vlr_parent, "etest0");
        EXPECT_EQ(got.vlr_tag, tag);
        EXPECT_EQ(v->if_type, IFT_ETHER);
        // The 14-byte Ethernet header and the 4-byte tag.
        EXPECT_EQ(v->if_hdrlen, 18);
        EXPECT_EQ(0, libkern::memcmp(CLLADDR(v->if_sadl), capable.lla, 6));
        // A configured VLAN has to be taken off its parent first, even when the new parent would
        // be valid.
        EXPECT_EQ(set(v, "etest2", 7), EBUSY);
        ASSERT_EQ(set(v, "", 0), 0);
        const struct vlan_config_req none = get(v);
        EXPECT_EQ(none.vlr_parent[0], '\0');
        EXPECT_EQ(none.vlr_tag, 0);
        // Off its parent, the interface drops its Ethernet character: the type goes back and the
        // MTU and address length are 0.
        EXPECT_EQ(v->if_type, IFT_L2VLAN);
        EXPECT_EQ(v->if_mtu, 0u);
        EXPECT_EQ(v->if_addrlen, 0);
    }
    (void)other;
}

TEST_F(vlan, a_parent_name_filling_its_field_ends_at_15_characters) {
    parent longer;
    attach(longer, "etestlongname", 12, 0, 0x13);  // "etestlongname12": 15 characters
    struct ifnet* v = make("vlan0");
    struct vlan_config_req vlr;
    // Sixteen characters fill the field exactly. The X must give way to a terminator, or the name
    // would not match the 15 characters of the attached parent.
    libkern::memcpy(vlr.vlr_parent, "etestlongname12X", IFNAMSIZ);  // no terminator
    vlr.vlr_tag = 9;
    struct ifreq ifr {};
    ifr.ifr_ifru.ifru_data = &vlr;
    EXPECT_EQ(vlan_ioctl(v, SIOCSETVLAN, &ifr), 0);
    EXPECT_STREQ(get(v).vlr_parent, "etestlongname12");
    // The parent lives on this function's stack, so the VLAN and then the parent must be gone
    // before the test returns; TearDown would be too late.
    EXPECT_EQ(if_clone_destroy("vlan0"), 0);
    detach(longer);
}

// Denies just the private set request and defers on everything else, so any other decision is left
// to the remaining listeners.
int deny_setpriv(kauth_cred_t, kauth_action_t action, void*, void* a0, void*, void*, void*) {
    return action == KAUTH_NETWORK_INTERFACE && reinterpret_cast<intptr_t>(a0) == KAUTH_REQ_NETWORK_INTERFACE_SETPRIV
               ? KAUTH_RESULT_DENY
               : KAUTH_RESULT_DEFER;
}

TEST_F(vlan, setting_needs_the_private_set_right_and_getting_does_not) {
    struct ifnet* v = make("vlan0");
    ASSERT_EQ(set(v, "etest0", 5), 0);
    kauth_test::models_up();
    kauth_listener_t l = kauth_listen_scope(KAUTH_SCOPE_NETWORK, deny_setpriv, nullptr);
    // Even taking the VLAN off its parent counts as setting. The get that follows succeeds while
    // the listener is still registered, and shows the old parent still in place.
    EXPECT_NE(set(v, "", 0), 0);
    EXPECT_STREQ(get(v).vlr_parent, "etest0");
    kauth_unlisten_scope(l);
    kauth_test::models_down();
}

TEST_F(vlan, mtu_follows_the_parents_vlan_mtu_capability) {
    // A parent that takes VLAN-sized frames gives the full 1500. One that does not must fit the
    // tag into an ordinary frame, so both bounds drop by 4: 1500 to 1496, and 46 to 42.
    struct {
        const char* parent;
        uint64_t mtu;
        int lowest;
    } const rows[] = {
        {"etest0", 1500, 46},
        {"etest2", 1496, 42},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.parent);
        struct ifnet* v = make("vlan0");
        // Without a parent there is no range to check a size against, so any MTU is refused.
        EXPECT_EQ(set_mtu(v, 1000), EINVAL);  // unconfigured
        ASSERT_EQ(set(v, r.parent, 5), 0);
        EXPECT_EQ(v->if_mtu, r.mtu);
        EXPECT_EQ(set_mtu(v, r.lowest - 1), EINVAL);
        EXPECT_EQ(set_mtu(v, r.lowest), 0);
        EXPECT_EQ(v->if_mtu, static_cast<uint64_t>(r.lowest));
        EXPECT_EQ(set_mtu(v, static_cast<int>(r.mtu) + 1), EINVAL);
        EXPECT_EQ(set_mtu(v, static_cast<int>(r.mtu)), 0);
        EXPECT_EQ(v->if_mtu, r.mtu);
        EXPECT_EQ(if_clone_destroy("vlan0"), 0);
    }
}

TEST_F(vlan, the_first_vlan_enables_vlan_mtu_and_the_last_disables_it) {
    struct ifnet* a = make("vlan0");
    struct ifnet* b = make("vlan1");
    ASSERT_EQ(set(a, "etest0", 5), 0);
    EXPECT_EQ(capable.ec.ec_capenable & ETHERCAP_VLAN_MTU, ETHERCAP_VLAN_MTU);
    EXPECT_EQ(capable.inits, 1);  // the driver re-initialised for the larger frames
    // The second VLAN finds the capability already enabled and shares it: the VLAN count goes to 2
    // while the driver is not initialised again.
    ASSERT_EQ(set(b, "etest0", 6), 0);
    EXPECT_EQ(capable.inits, 1);
    EXPECT_EQ(b->if_mtu, 1500u);
    EXPECT_EQ(capable.ec.ec_nvlans, 2);
    // One VLAN still needs the larger frames, so the capability must survive the first departure.
    // Only the second turns it off, with one more initialisation.
    ASSERT_EQ(set(a, "", 0), 0);
    EXPECT_EQ(capable.ec.ec_capenable & ETHERCAP_VLAN_MTU, ETHERCAP_VLAN_MTU);
    ASSERT_EQ(set(b, "", 0), 0);
    EXPECT_EQ(capable.ec.ec_capenable & ETHERCAP_VLAN_MTU, 0);
    EXPECT_EQ(capable.inits, 2);
    EXPECT_EQ(capable.ec.ec_nvlans, 0);
}

TEST_F(vlan, a_failed_parent_reinitialisation_undoes_the_configuration) {
    struct ifnet* v = make("vlan0");
    // The parent is re-initialised through its flags request, so refusing that one makes the
    // configuration fail after it has begun.
    capable.fail_cmd = SIOCSIFFLAGS;
    capable.fail_error = EIO;
    EXPECT_EQ(set(v, "etest0", 5), EIO);
    EXPECT_EQ(capable.ec.ec_nvlans, 0);
    EXPECT_EQ(capable.ec.ec_capenable & ETHERCAP_VLAN_MTU, 0);
    EXPECT_EQ(get(v).vlr_parent[0], '\0');
    capable.fail_cmd = 0;
    // The same request now succeeds, so the failed attempt left nothing behind that would make the
    // VLAN look busy.
    EXPECT_EQ(set(v, "etest0", 5), 0);
}

TEST_F(vlan, software_tags_pad_short_frames_to_64_bytes) {
    struct ifnet* v = make("vlan0");
    ASSERT_EQ(set(v, "etest2", 5), 0);
    // A frame is first brought up to 60 bytes, the Ethernet minimum without its checksum, and then
    // grows by the 4-byte tag: 20 gives 64, 60 gives 64, 61 gives 65 and 1514 gives 1518. Rows
    // with no leading room exercise the prepend that cannot be done in place.
    struct {
        size_t len;
        int leading;  // writable room in front of the first mbuf
        size_t out;
    } const rows[] = {
        {20, 16, 64}, {20, 0, 64}, {59, 16, 64}, {60, 16, 64}, {61, 0, 65}, {100, 16, 104}, {1514, 0, 1518},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.len);
        send(v, r.len, r.leading);
        auto out = sent(plain);
        ASSERT_EQ(out.size(), 1u);
        const bytes& f = out[0].first;
        EXPECT_EQ(out[0].second, -1);
        ASSERT_EQ(f.size(), r.out);
        EXPECT_EQ(0, memcmp(f.data(), kPeer, 6));
        EXPECT_EQ(0, memcmp(f.data() + 6, plain.lla, 6));
        EXPECT_EQ(bytes(f.begin() + 12, f.begin() + 18), (bytes{0x81, 0x00, 0x00, 0x05, 0x08, 0x00}));
        // The payload moved up by the tag's 4 bytes. For a 20-byte frame, bytes 18 to 23 hold 14
        // to 19.
        for (size_t i = 18; i < r.len + 4; i++) ASSERT_EQ(f[i], static_cast<uint8_t>(i - 4)) << i;
        // The padding must be zeros, so that no old memory contents go out on the wire; for the
        // 20-byte frame that is bytes 24 to 63.
        for (size_t i = r.len + 4; i < f.size(); i++) ASSERT_EQ(f[i], 0) << i;
    }
    // One packet for each of the seven rows.
    EXPECT_EQ(v->if_opackets, 7u);
    EXPECT_EQ(v->if_oerrors, 0u);
    EXPECT_EQ(v->if_flags & IFF_OACTIVE, 0);
}

TEST_F(vlan, a_hardware_tagging_parent_gets_the_tag_as_a_packet_tag) {
    struct ifnet* v = make("vlan0");
    ASSERT_EQ(set(v, "etest1", 4095), 0);
    EXPECT_EQ(hwtag.ec.ec_capenable & ETHERCAP_VLAN_HWTAGGING, ETHERCAP_VLAN_HWTAGGING);
    // The parent offers 0x7ff80 | 0x3f, and the VLAN takes over all but the low six bits.
    EXPECT_EQ(v->if_capabilities, 0x7ff80u);
    send(v, 20);
    auto out = sent(hwtag);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].second, 4095);
    EXPECT_EQ(out[0].first.size(), 20u);  // untouched: the hardware tags and pads
    EXPECT_EQ(be16(0x0800), bytes(out[0].first.begin() + 12, out[0].first.begin() + 14));
}

TEST_F(vlan, a_full_parent_queue_counts_and_the_queue_goes_on) {
    struct ifnet* v = make("vlan0");
    ASSERT_EQ(set(v, "etest2", 5), 0);
    // Ten frames against a parent queue of 8: two are dropped and counted on both interfaces, and
    // the other eight leave as 60 + 4 = 64 bytes each. The VLAN's own queue ends empty, so a drop
    // does not stop the loop.
    for (int i = 0; i < 10; i++) if_enqueue_tail(&v->if_snd, chain(bytes(60, 0xab), 16));
    vlan_start(v);
    EXPECT_EQ(plain.ifp()->if_snd.ifq_len, 8);
    EXPECT_EQ(plain.ifp()->if_snd.ifq_drops, 2);
    EXPECT_EQ(v->if_oerrors, 2u);
    EXPECT_EQ(v->if_opackets, 8u);
    EXPECT_EQ(plain.ifp()->if_obytes, 8u * 64);
    EXPECT_EQ(v->if_snd.ifq_len, 0);
}

TEST_F(vlan, received_frames_go_to_the_newest_vlan_of_their_tag) {
    struct ifnet* older = up("vlan0", "etest0", 5);
    // The same tag on the same parent is allowed twice; the later VLAN then takes the frames.
    struct ifnet* newer = up("vlan1", "etest0", 5);
    struct ifnet* other = up("vlan2", "etest0", 7);
    // 0xe005 on the wire: the low 12 bits are the identifier, 5.
    receive(capable, 5 | 0xe000);  // priority and format bits are not the identifier
    receive(capable, 7, 80);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].rcvif, newer);
    EXPECT_EQ(inputs[1].rcvif, other);
    // Untagged again: the addresses, then the inner type.
    const bytes& f = inputs[1].frame;
    // 80 bytes arrived and the 4-byte tag was taken out. The payload that began at offset 18 now
    // begins at 14, and its first byte still holds 18.
    ASSERT_EQ(f.size(), 76u);
    EXPECT_EQ(0, memcmp(f.data(), capable.lla, 6));
    EXPECT_EQ(0, memcmp(f.data() + 6, kPeer, 6));
    EXPECT_EQ(bytes(f.begin() + 12, f.begin() + 15), (bytes{0x08, 0x00, 18}));
    EXPECT_EQ(newer->if_ipackets, 1u);
    EXPECT_EQ(older->if_ipackets, 0u);
}

TEST_F(vlan, frames_no_running_vlan_takes_count_as_no_protocol_on_the_parent) {
    struct ifnet* v = up("vlan0", "etest0", 5);
    (void)up("vlan1", "etest2", 6);  // same tag space, other parent
    // Three frames go untaken: tag 6 exists only on the other parent, nobody has 4094, and 5
    // belongs to a VLAN that is no longer up. Each adds one to if_noproto.
    receive(capable, 6);
    receive(capable, 4094);
    ASSERT_EQ(set_flags(v, 0), 0);
    receive(capable, 5);
    EXPECT_TRUE(inputs.empty());
    EXPECT_EQ(capable.ifp()->if_noproto, 3u);
}

TEST_F(vlan, a_hardware_tag_selects_the_vlan_and_is_removed) {
    struct ifnet* v = up("vlan0", "etest1", 4095);
    // The tag value is 0xffff, of which the low 12 bits select VLAN 4095. The length stays 60
    // because no header has to be taken out of the frame.
    receive(hwtag, -1, 60, 0xf000 | 4095);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].rcvif, v);
    EXPECT_EQ(inputs[0].frame.size(), 60u);
    EXPECT_EQ(bytes(inputs[0].frame.begin() + 12, inputs[0].frame.begin() + 14), be16(0x0800));
}

TEST_F(vlan, a_tagged_frame_too_short_for_its_header_is_dropped_with_a_message) {
    (void)up("vlan0", "etest0", 5);
    // Sixteen bytes: the addresses, the VLAN type and the tag, but no inner type. The 18-byte VLAN
    // header cannot be made contiguous, and the dropped chain must be freed for TearDown's count
    // to hold.
    bytes f = bytes(capable.lla, capable.lla + 6) + bytes(kPeer, kPeer + 6) + be16(ETHERTYPE_VLAN) + be16(5);
    struct mbuf* m = chain(f);
    m->m_pkthdr.rcvif = capable.ifp();
    vlan_input(capable.ifp(), m);
    EXPECT_TRUE(inputs.empty());
    EXPECT_NE(printed.find("\netest0: no memory for VLAN header, dropping packet.\n"), std::string::npos) << printed;
}

// The priority-tag rule of Ethernet input gives way to a VLAN of
// identifier 0: the VLAN receives its IP packets too.
TEST_F(vlan, a_vlan_of_identifier_0_receives_priority_tagged_ip) {
    struct ifnet* v = up("vlan0", "etest0", 0);
    // 0x6000 is priority 3 with identifier 0. The IPv6 and ARP types that follow show that the
    // VLAN takes other protocols as well.
    receive(capable, 0x6000, 60, -1, 0x0800);
    receive(capable, 0, 60, -1, 0x86dd);
    receive(capable, 0, 60, -1, 0x0806);
    ASSERT_EQ(inputs.size(), 3u);
    for (const auto& r : inputs) EXPECT_EQ(r.rcvif, v);
}

TEST_F(vlan, promiscuous_mode_reaches_the_parent_once) {
    struct ifnet* v = make("vlan0");
    ASSERT_EQ(set(v, "etest0", 5), 0);
    // The VLAN counts its own holders, here two, and passes on only the change between none and
    // some. The parent's count is therefore 1 until the second release brings it to 0.
    ASSERT_EQ(ifpromisc(v, 1), 0);
    ASSERT_EQ(ifpromisc(v, 1), 0);
    for (int i = 0; i < 3; i++) ASSERT_EQ(set_flags(v, IFF_UP), 0);  // the flag stays, nothing more is asked
    EXPECT_EQ(capable.ifp()->if_pcount, 1);
    EXPECT_NE(capable.ifp()->if_flags & IFF_PROMISC, 0);
    ASSERT_EQ(ifpromisc(v, 0), 0);
    EXPECT_EQ(capable.ifp()->if_pcount, 1);
    ASSERT_EQ(ifpromisc(v, 0), 0);
    EXPECT_EQ(capable.ifp()->if_pcount, 0);
    EXPECT_EQ(capable.ifp()->if_flags & IFF_PROMISC, 0);
    // Unconfiguring a promiscuous VLAN releases its parent.
    ASSERT_EQ(ifpromisc(v, 1), 0);
    EXPECT_EQ(capable.ifp()->if_pcount, 1);
    ASSERT_EQ(set(v, "", 0), 0);
    EXPECT_EQ(capable.ifp()->if_pcount, 0);
    EXPECT_EQ(v->if_pcount, 0);
}

TEST_F(vlan, destroying_a_promiscuous_vlan_releases_its_parent) {
    struct ifnet* v = make("vlan0");
    ASSERT_EQ(set(v, "etest0", 5), 0);
    ASSERT_EQ(ifpromisc(v, 1), 0);
    ASSERT_EQ(capable.ifp()->if_pcount, 1);
    // Destroying has to go through the same release as unconfiguring; otherwise the parent would
    // stay promiscuous with no holder left to turn it off.
    ASSERT_EQ(if_clone_destroy("vlan0"), 0);
    EXPECT_EQ(capable.ifp()->if_pcount, 0);
    EXPECT_EQ(capable.ifp()->if_flags & IFF_PROMISC, 0);
}

// A parent that refused the mode holds no request of this VLAN's, so
// unconfiguring takes away none of another holder's.
TEST_F(vlan, a_refused_promiscuous_request_is_not_withdrawn_later) {
    struct ifnet* v = make("vlan0");
    ASSERT_EQ(set(v, "etest0", 5), 0);
    ASSERT_EQ(ifpromisc(capable.ifp(), 1), 0);  // another holder, e.g. a capture
    ASSERT_EQ(ifpromisc(capable.ifp(), 0), 0);
    capable.fail_cmd = SIOCSIFFLAGS;
    capable.fail_error = EIO;
    // The request fails on the parent, so the VLAN must not remember it as held.
    EXPECT_EQ(ifpromisc(v, 1), EIO);
    capable.fail_cmd = 0;
    ASSERT_EQ(ifpromisc(capable.ifp(), 1), 0);
    v->if_flags |= IFF_PROMISC;  // as a later flag change would leave it
    // The VLAN has to go by whether its own request was granted, not by its flag. Going by the
    // flag would withdraw the other holder's request and leave the count at 0.
    ASSERT_EQ(set(v, "", 0), 0);
    EXPECT_EQ(capable.ifp()->if_pcount, 1);
    ASSERT_EQ(ifpromisc(capable.ifp(), 0), 0);
}

TEST_F(vlan, one_parent_request_per_group) {
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    struct ifnet* v = make("vlan0");
    EXPECT_EQ(mcast(v, SIOCADDMULTI, group), EINVAL);  // unconfigured
    ASSERT_EQ(set(v, "etest0", 5), 0);
    EXPECT_EQ(mcast(v, SIOCADDMULTI, group), 0);
    // The second request only raises the count on the VLAN's side. The parent hears of the group
    // at the first add and again at the last delete, and a delete beyond that finds no entry.
    EXPECT_EQ(mcast(v, SIOCADDMULTI, group), 0);
    EXPECT_EQ(capable.count(SIOCADDMULTI), 1);
    EXPECT_EQ(capable.ec.ec_multicnt, 1);
    EXPECT_EQ(mcast(v, SIOCDELMULTI, group), 0);
    EXPECT_EQ(capable.count(SIOCDELMULTI), 0);
    EXPECT_EQ(mcast(v, SIOCDELMULTI, group), 0);
    EXPECT_EQ(capable.count(SIOCDELMULTI), 1);
    EXPECT_EQ(capable.ec.ec_multicnt, 0);
    EXPECT_EQ(mcast(v, SIOCDELMULTI, group), ENXIO);
}

TEST_F(vlan, a_parent_refusing_a_group_change_leaves_both_lists_as_they_were) {
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x02};
    struct ifnet* v = make("vlan0");
    ASSERT_EQ(set(v, "etest0", 5), 0);
    capable.fail_cmd = SIOCADDMULTI;
    capable.fail_error = ENOSPC;
    EXPECT_EQ(mcast(v, SIOCADDMULTI, group), ENOSPC);
    // Two records must be undone after the refusal: the group in the VLAN's Ethernet list, and the
    // entry kept for telling the parent later.
    EXPECT_EQ(ifp_to_ec(v)->ec_multicnt, 0);
    EXPECT_EQ(ifv_of_test(v)->ifv_mc_listhead.lh_first, nullptr);
    capable.fail_cmd = 0;
    ASSERT_EQ(mcast(v, SIOCADDMULTI, group), 0);
    // A refused delete keeps the group on both sides; the next delete
    // still finds the entry, and the purge sends nothing more.
    capable.fail_cmd = SIOCDELMULTI;
    capable.fail_error = EIO;
    EXPECT_EQ(mcast(v, SIOCDELMULTI, group), EIO);
    EXPECT_EQ(ifp_to_ec(v)->ec_multicnt, 1);
    capable.fail_cmd = 0;
    EXPECT_EQ(mcast(v, SIOCDELMULTI, group), 0);
    EXPECT_EQ(ifv_of_test(v)->ifv_mc_listhead.lh_first, nullptr);
    EXPECT_EQ(capable.ec.ec_multicnt, 0);
    // This count includes the refused delete, since parent_ioctl records before it fails. What
    // matters is that unconfiguring adds nothing to it.
    const int deletes = capable.count(SIOCDELMULTI);
    ASSERT_EQ(set(v, "", 0), 0);
    EXPECT_EQ(capable.count(SIOCDELMULTI), deletes);
}

TEST_F(vlan, unconfiguring_purges_the_groups_from_the_parent) {
    const uint8_t g1[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x03};
    const uint8_t g2[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
    struct ifnet* v = make("vlan0");
    ASSERT_EQ(set(v, "etest0", 5), 0);
    ASSERT_EQ(mcast(v, SIOCADDMULTI, g1), 0);
    ASSERT_EQ(mcast(v, SIOCADDMULTI, g2), 0);
    EXPECT_EQ(capable.ec.ec_multicnt, 2);
    // Groups nobody deleted are withdrawn here, with one delete request for each.
    ASSERT_EQ(set(v, "", 0), 0);
    EXPECT_EQ(capable.ec.ec_multicnt, 0);
    EXPECT_EQ(capable.count(SIOCDELMULTI), 2);
}

TEST_F(vlan, a_departing_parent_unconfigures_its_vlans_which_remain) {
    struct ifnet* a = up("vlan0", "etest0", 5);
    struct ifnet* b = up("vlan1", "etest0", 6);
    struct ifnet* c = up("vlan2", "etest2", 5);
    ASSERT_EQ(ifpromisc(a, 1), 0);
    // Detaching in mid-test leaves the parent's index at 0, so TearDown passes over it. The VLANs
    // on it lose their parent, flags and promiscuous count but remain as interfaces, while the one
    // on etest2 is untouched.
    detach(capable);
    EXPECT_EQ(a->if_pcount, 0);
    for (struct ifnet* v : {a, b}) {
        EXPECT_EQ(ifunit(v->if_xname), v);
        EXPECT_EQ(get(v).vlr_parent[0], '\0');
        EXPECT_EQ(v->if_type, IFT_L2VLAN);
        EXPECT_EQ(v->if_flags & (IFF_UP | IFF_RUNNING), 0);
    }
    EXPECT_STREQ(get(c).vlr_parent, "etest2");
    // The unconfigured VLAN can take a new parent.
    EXPECT_EQ(set(a, "etest2", 5), 0);
}

TEST_F(vlan, requests_that_need_a_parent_are_refused_without_one) {
    struct ifnet* v = make("vlan0");
    struct if_capreq cap {};
    EXPECT_EQ(vlan_ioctl(v, SIOCSIFCAP, &cap), EINVAL);
    struct sockaddr sin {};
    sin.sa_len = 16;
    sin.sa_family = AF_INET;
    struct ifaddr ifa {};
    ifa.ifa_addr = &sin;
    EXPECT_EQ(vlan_ioctl(v, SIOCINITIFADDR, &ifa), EINVAL);
    // The refused address must not have brought the interface up on the way.
    EXPECT_EQ(v->if_flags & IFF_UP, 0);
    ASSERT_EQ(set(v, "etest1", 5), 0);
    cap.ifcr_capenable = IFCAP_CSUM_IPv4_Tx;  // not enabled on the parent
    EXPECT_EQ(vlan_ioctl(v, SIOCSIFCAP, &cap), EINVAL);
    // What counts is what the parent has enabled: the same request passes as soon as the parent's
    // if_capenable holds the bit.
    hwtag.ifp()->if_capenable = IFCAP_CSUM_IPv4_Tx;
    EXPECT_EQ(vlan_ioctl(v, SIOCSIFCAP, &cap), 0);
    EXPECT_EQ(v->if_capenable, static_cast<uint64_t>(IFCAP_CSUM_IPv4_Tx));
}

// A VLAN is an Ethernet parent too: frames carry both tags, outer first,
// and the outer VLAN's going takes the inner one off it.
TEST_F(vlan, stacked_vlans_tag_twice_and_unwind_together) {
    // Made with make() and not up(), because the recording hook would swallow the frame on the
    // outer VLAN before it could reach the inner one.
    struct ifnet* outer = make("vlan0");
    ASSERT_EQ(set(outer, "etest2", 100), 0);
    struct ifnet* inner = up("vlan1", "vlan0", 7);
    EXPECT_EQ(inner->if_mtu, 1492u);  // no VLAN-sized frames on a VLAN
    // 20 bytes are padded to 60, the inner tag makes 64 and the outer tag 68.
    send(inner, 20);
    auto out = sent(plain);
    ASSERT_EQ(out.size(), 1u);
    const bytes& f = out[0].first;
    ASSERT_EQ(f.size(), 68u);  // 64 on the outer VLAN, then its tag
    EXPECT_EQ(bytes(f.begin() + 12, f.begin() + 22), (bytes{0x81, 0x00, 0x00, 100, 0x81, 0x00, 0x00, 7, 0x08, 0x00}));

    // 72 bytes: 12 of addresses, two 4-byte tags, the inner type and 50 of payload. Each VLAN
    // takes its tag off in turn, which leaves 64 for the inner one.
    bytes in = bytes(plain.lla, plain.lla + 6) + bytes(kPeer, kPeer + 6) + be16(ETHERTYPE_VLAN) + be16(100) +
               be16(ETHERTYPE_VLAN) + be16(7) + be16(0x0800) + bytes(50, 0x5a);
    struct mbuf* m = chain(in);
    m->m_pkthdr.rcvif = plain.ifp();
    ether_input(plain.ifp(), m);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].rcvif, inner);
    EXPECT_EQ(inputs[0].frame.size(), 64u);

    // For the inner VLAN this is a departing parent, so it is unconfigured but stays until
    // TearDown destroys it.
    ASSERT_EQ(if_clone_destroy("vlan0"), 0);
    EXPECT_EQ(get(inner).vlr_parent[0], '\0');
    EXPECT_EQ(plain.ec.ec_nvlans, 0);
}

}  // namespace
