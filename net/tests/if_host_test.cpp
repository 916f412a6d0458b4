// The interface layer on the host: index tables, lookups, the send queue,
// ioctls and their authorisation, detach against a running ioctl, cloners,
// promiscuous mode, the link domain, filter hooks and packet queues.  The
// interfaces are small records of the tests' own (no Ethernet).

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "netinet6/in6.h"
#include "net/if_dl.h"
#include "net/pfil.h"
#include "net/pktqueue.h"
#include "net/tests/net_host_setup.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/percpu.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"


// IPv6 as configured: its reactions are recorded (linked in place of
// IPv6's own with --wrap).
std::vector<std::string> v6;
extern "C" {
// With --wrap the linker sends calls to in6_if_up here, and likewise for the next four. Entries
// pile up in v6 in call order until a test clears it, so a test that compares the list must clear
// it after its attach.
void __wrap_in6_if_up(struct ifnet*) { v6.push_back("up"); }
void __wrap_in6_if_down(struct ifnet*) { v6.push_back("down"); }
void __wrap_in6_if_link_up(struct ifnet*) { v6.push_back("link up"); }
void __wrap_in6_if_link_down(struct ifnet*) { v6.push_back("link down"); }
void __wrap_nd6_setmtu(struct ifnet*) { v6.push_back("mtu"); }
// A copy-out runs during_copyout first, when a test sets it (the copy-out
// that sleeps while someone else changes the lists).
int __real_copyout(const void* kaddr, void* uaddr, size_t len);
// Null means a plain copy-out. A test that sets it must put it back to null before any assertion
// that can return early, or later copy-outs run a hook whose test is over.
void (*during_copyout)();
// The hook runs before the bytes move and on each copy-out, not once per request, so a hook that
// changes lists must cope with being called again.
int __wrap_copyout(const void* kaddr, void* uaddr, size_t len) {
    if (during_copyout != nullptr) during_copyout();
    return __real_copyout(kaddr, uaddr, len);
}
}
// The Internet6 domain is never attached here, so its init never says so.
[[maybe_unused]] const bool in6_configured = (in6_present = true);

namespace {

// ---- A test interface: output frees, start counts, ioctl goes to the
// common handler unless a test puts something in front.

struct test_if {
    // Must stay the first member: owner() turns a pointer to it into a pointer to the whole record
    // by a cast.
    struct ifnet ifp;
    int starts = 0;
    int inits = 0;
};

// Valid just for interfaces embedded in a test_if, since nothing checks the cast.
test_if* owner(struct ifnet* ifp) { return reinterpret_cast<test_if*>(ifp); }

// Output owns the packet it is given, so it must free it; a packet left over would fail the mbuf
// count in TearDown.
int test_output(struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    m_freem(m);
    return 0;
}
// Takes nothing from the send queue, so packets stay on if_snd and the tests can check its length,
// its limit and its drops.
void test_start(struct ifnet* ifp) { owner(ifp)->starts++; }
// Counted so that the link address tests can tell a change of active address, which reinitialises,
// from one that changes nothing.
int test_init(struct ifnet* ifp) {
    owner(ifp)->inits++;
    return 0;
}

// Allows root every interface request on the network scope, as the
// superuser model does; defers the rest.
int net_root_cb(kauth_cred_t cred, kauth_action_t action, void*, void*, void*, void*, void*) {
    // A request without a credential is deferred like a user's. Deferring rather than denying
    // leaves the decision to the other listeners, and the tests expect EPERM from that for kUser.
    return action == KAUTH_NETWORK_INTERFACE && cred != nullptr && kauth_cred_geteuid(cred) == 0
               ? KAUTH_RESULT_ALLOW
               : KAUTH_RESULT_DEFER;
}

// Base of the interface tests. Set-up of the kernel layers happens once per process, while
// interfaces and the mbuf count belong to one test. Addresses, cloners and link requests build on
// it through derived fixtures.
struct Ifnet : ::testing::Test {
    static void SetUpTestSuite() {
        net_host_setup();
        // The derived fixtures run this function again, by inheritance or by a direct call, so the
        // guard keeps the listener, the link domain and the interface layer from being set up
        // twice.
        static bool once;
        if (once) return;
        once = true;
        sysctl_init();
        kauth_test::models_up();
        (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, net_root_cb, nullptr);
        domain_attach(&linkdomain);
        // First half of the set-up; the second, ifinit(), is left to the watchdog test, which
        // needs its callout on its own clock.
        ifinit1();
    }
    // The code under test reads the current thread and per-CPU storage, so both must be there
    // before a test attaches anything. They are filled in just when missing, because they outlive
    // a test.
    void SetUp() override {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        // Taken before the test allocates anything; TearDown expects the same number again.
        mb0 = pool_cache_outstanding(mb_cache);
    }
    // Interfaces go first and the mbufs are counted after, so packets that detach releases count
    // as returned. What a test holds elsewhere, such as in a queue of its own, it must free
    // itself.
    void TearDown() override {
        // A test that detaches an interface itself must erase it from made beforehand, or it would
        // be detached and deleted a second time here.
        for (test_if* t : made) {
            if_detach(&t->ifp);
            delete t;
        }
        made.clear();
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0) << "mbufs not returned";
    }
    // Makes an interface that TearDown owns. With addrlen 0 it has no link address at all, which
    // the listing and sysctl tests depend on. No if_ioctl is set, so a test that wants to
    // intercept requests assigns one afterwards.
    test_if* attach(const char* name, int unit, u_char addrlen = 0) {
        auto* t = new test_if{};
        if_initname(&t->ifp, name, unit);
        t->ifp.if_output = test_output;
        t->ifp.if_start = test_start;
        t->ifp.if_init = test_init;
        t->ifp.if_type = IFT_OTHER;
        if_attach(&t->ifp);
        if (addrlen != 0) {
            // The unit is the last byte: tst9 gets 02:00:00:00:00:09, which lets a test recognise
            // whose address it read. Units above 255 would repeat.
            const uint8_t lla[6] = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(unit)};
            // The final true marks the address as the factory one; the link tests read it back as
            // IFLR_FACTORY.
            if_set_sadl(&t->ifp, lla, addrlen, true);
        }
        made.push_back(t);
        return t;
    }
    // The length is a claim in the packet header with no data behind it, which is enough for the
    // byte counters. Nothing may read the contents.
    static struct mbuf* packet(int len, bool mcast = false) {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        m->m_pkthdr.pktlen = len;
        m->m_len = 0;
        if (mcast) m->m_flags |= M_MCAST;
        return m;
    }
    // Interfaces still to be detached and deleted by TearDown.
    std::vector<test_if*> made;
    unsigned mb0 = 0;
};

// Runs first, on the tables as start-up leaves them.
TEST_F(Ifnet, FirstInterfaceGetsIndexOneAndTheEighthGrowsTheTables) {
    // Depends on running before any other test has attached an interface, so it is placed first;
    // shuffling the tests or repeating them in one process fails here.
    ASSERT_EQ(ifindex2ifnet, nullptr) << "needs the tables untouched (run alone)";
    test_if* first = attach("tst", 0);
    EXPECT_EQ(first->ifp.if_index, 1);
    // Index 0 is not given out, so a table of 8 holds indexes 1 to 7. The seventh interface still
    // fits, and the eighth, with index 8, doubles the table to 16.
    EXPECT_EQ(if_indexlim, 8u);
    for (int i = 1; i < 7; i++) attach("tst", i);
    EXPECT_EQ(if_indexlim, 8u);
    test_if* eighth = attach("tst", 7);
    EXPECT_EQ(eighth->ifp.if_index, 8);
    EXPECT_EQ(if_indexlim, 16u);
    // Growing moves the table, so the entries made before it are looked up again as well as the
    // new one.
    for (test_if* t : made) EXPECT_EQ(if_byindex(t->ifp.if_index), &t->ifp);
    // The fixture sets no queue length, so 256 is the interface layer's default.
    EXPECT_EQ(first->ifp.if_snd.ifq_maxlen, 256);
    // Generations rise with each attach, which tells two interfaces apart even where their index
    // is the same.
    EXPECT_LT(first->ifp.if_index_gen, eighth->ifp.if_index_gen);
}

TEST_F(Ifnet, UnitFindsByIndexOrNameButNotADeactivatedInterface) {
    attach("tst", 0);
    attach("tst", 1);
    test_if* third = attach("lo", 0);
    // Taken from the interface instead of written as 3, because the number depends on what was
    // attached before.
    const std::string idx = std::to_string(third->ifp.if_index);
    EXPECT_EQ(ifunit(idx.c_str()), &third->ifp);
    EXPECT_EQ(ifunit("lo0"), &third->ifp);
    EXPECT_EQ(ifunit("lo1"), nullptr);
    // Twenty digits exceed even 64 bits; the number must be refused and not wrap round to a small,
    // valid index.
    EXPECT_EQ(ifunit("99999999999999999999"), nullptr);
    if_deactivate(&third->ifp);
    EXPECT_EQ(ifunit(idx.c_str()), nullptr);
    EXPECT_EQ(ifunit("lo0"), nullptr);
    // Deactivation hides an interface from ifunit() but keeps its slot in the table until detach,
    // which TearDown still performs.
    EXPECT_EQ(if_byindex(third->ifp.if_index), &third->ifp);
}

TEST_F(Ifnet, AFullSendQueueDropsAndFreesThePacket) {
    test_if* t = attach("tst", 0);
    // Shortened after attach so that the third packet already overflows.
    t->ifp.if_snd.ifq_maxlen = 2;
    EXPECT_EQ(ifq_enqueue(&t->ifp, packet(100)), 0);
    EXPECT_EQ(ifq_enqueue(&t->ifp, packet(50, true)), 0);
    // A refused packet has been freed by the queue, so the caller must not touch it again. It
    // counts as one drop and adds nothing to the bytes: 100 + 50 = 150, without the 70. The start
    // hook ran for the two accepted packets alone.
    EXPECT_EQ(ifq_enqueue(&t->ifp, packet(70)), ENOBUFS);
    EXPECT_EQ(t->ifp.if_snd.ifq_len, 2);
    EXPECT_EQ(t->ifp.if_snd.ifq_drops, 1);
    EXPECT_EQ(t->ifp.if_obytes, 150u);
    EXPECT_EQ(t->ifp.if_omcasts, 1u);
    EXPECT_EQ(t->starts, 2);
    // A deactivated interface refuses every packet.
    if_deactivate(&t->ifp);
    // Emptied first, so that the ENOBUFS below comes from the deactivation and not from a full
    // queue.
    if_purge_queue(&t->ifp.if_snd);
    EXPECT_EQ(ifq_enqueue(&t->ifp, packet(10)), ENOBUFS);
    // Deactivation has replaced the output hook: test_output would have returned 0. The
    // replacement must free the packet too, or the count in TearDown is off.
    EXPECT_EQ(t->ifp.if_output(&t->ifp, packet(10), nullptr, nullptr), ENXIO);
}

// ---- Ioctls.

TEST_F(Ifnet, SettingFlagsNeedsPrivilegeAndReadingDoesNot) {
    test_if* t = attach("tst", 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "tst0");
    {
        // The identity lasts as long as this object, hence the inner block: the previous one is
        // back before root is taken below.
        kauth_test::acting_as user(kauth_test::kUser);
        EXPECT_EQ(doifioctl(nullptr, SIOCGIFFLAGS, &ifr, curlwp), 0);
        ifr.ifr_flags = IFF_UP | IFF_DEBUG;
        EXPECT_EQ(doifioctl(nullptr, SIOCSIFFLAGS, &ifr, curlwp), EPERM);
        // The refusal must come before any change, so the flags are still those from attach.
        EXPECT_EQ(t->ifp.if_flags, 0);
        EXPECT_EQ(doifioctl(nullptr, SIOCSIFMTU, &ifr, curlwp), EPERM);
    }
    kauth_test::acting_as root(kauth_test::kRoot);
    ifr.ifr_flags = static_cast<short>(IFF_UP | IFF_DEBUG | IFF_RUNNING);
    EXPECT_EQ(doifioctl(nullptr, SIOCSIFFLAGS, &ifr, curlwp), 0);
    // Running is the driver's; up and debug the user's.
    EXPECT_EQ(t->ifp.if_flags, IFF_UP | IFF_DEBUG);
    strcpy(ifr.ifr_name, "nosuch0");
    // The name is looked up even for a request that needs no privilege, and an unknown one gives
    // ENXIO.
    EXPECT_EQ(doifioctl(nullptr, SIOCGIFFLAGS, &ifr, curlwp), ENXIO);
}

TEST_F(Ifnet, SameMtuIsZeroANewOneAsksForAReset) {
    test_if* t = attach("tst", 0);
    t->ifp.if_mtu = 1500;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_mtu = 1500;
    EXPECT_EQ(ifioctl_common(&t->ifp, SIOCSIFMTU, &ifr), 0);
    ifr.ifr_mtu = 1400;
    // ENETRESET is not a failure here: the new MTU is already stored, and the value tells the
    // caller that the hardware has to be set up again.
    EXPECT_EQ(ifioctl_common(&t->ifp, SIOCSIFMTU, &ifr), ENETRESET);
    EXPECT_EQ(t->ifp.if_mtu, 1400u);
    // A command the common handler does not know gives ENOTTY, which lets doifioctl go on to the
    // protocol.
    EXPECT_EQ(ifioctl_common(&t->ifp, 0xc0906900u, &ifr), ENOTTY);
}

TEST_F(Ifnet, CapabilitiesBecomeChecksumFlags) {
    test_if* t = attach("tst", 0);
    t->ifp.if_capabilities = IFCAP_CSUM_IPv4_Tx | IFCAP_CSUM_TCPv4_Rx | IFCAP_CSUM_UDPv6_Tx;
    struct if_capreq cr;
    memset(&cr, 0, sizeof cr);
    // UDPv4 transmit is not among the capabilities above, and one unsupported bit is enough to
    // refuse the request.
    cr.ifcr_capenable = IFCAP_CSUM_UDPv4_Tx;
    EXPECT_EQ(ifioctl_common(&t->ifp, SIOCSIFCAP, &cr), EINVAL);
    cr.ifcr_capenable = IFCAP_CSUM_IPv4_Tx | IFCAP_CSUM_TCPv4_Rx | IFCAP_CSUM_UDPv6_Tx;
    EXPECT_EQ(ifioctl_common(&t->ifp, SIOCSIFCAP, &cr), 0);
    // The enabled bits are split by direction: the two Tx capabilities arrive in the transmit
    // flags and the single Rx one in the receive flags.
    EXPECT_EQ(t->ifp.if_csum_flags_tx, static_cast<int>(M_CSUM_IPv4 | M_CSUM_UDPv6));
    EXPECT_EQ(t->ifp.if_csum_flags_rx, static_cast<int>(M_CSUM_TCPv4));
    // The same request that returned 0 while the interface was down returns ENETRESET once it is
    // up, since a running device must take on the change.
    t->ifp.if_flags |= IFF_UP;
    cr.ifcr_capenable = 0;
    EXPECT_EQ(ifioctl_common(&t->ifp, SIOCSIFCAP, &cr), ENETRESET);
}

TEST_F(Ifnet, ListIntoTwoHundredBytesGivesOneRecord) {
    attach("tst", 0);
    attach("tst", 1, 6);
    // The filling shows where writing stopped. A record takes 144 bytes, so 200 hold one, and the
    // 56 left must keep 0x55 rather than receive part of the second record.
    std::vector<char> buf(200, 0x55);
    struct if_listreq ifl;
    // Goes in as the room available and comes out as the bytes written, so it has to be set again
    // before each call that passes a buffer.
    ifl.ifl_len = 200;
    ifl.ifl_buf = buf.data();
    EXPECT_EQ(ifconf(SIOCGIFCONF, &ifl), 0);
    EXPECT_EQ(ifl.ifl_len, 144);
    struct ifreq first;
    memcpy(&first, buf.data(), sizeof first);
    EXPECT_STREQ(first.ifr_name, "tst0");
    EXPECT_EQ(first.ifr_addr.sa_len, 0);  // no address: a zeroed area
    EXPECT_EQ(buf[144], 0x55);
    // Counting: tst0 without addresses, tst1 with its link address.
    ifl.ifl_len = 0;
    // Without a buffer nothing is copied and the length returned is the room a full list needs: 2
    // × 144 = 288.
    ifl.ifl_buf = nullptr;
    EXPECT_EQ(ifconf(SIOCGIFCONF, &ifl), 0);
    EXPECT_EQ(ifl.ifl_len, 2 * 144);
}

// A thread inside the interface's ioctl holds detach back until it leaves.
std::vector<std::string> order;
// Sleeps in the middle of the request, so that another thread can try to detach the interface
// while this one is still inside.
int slow_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    order.push_back("ioctl in");
    (void)kpause("slowioc", false, 5, nullptr);
    order.push_back("ioctl out");
    return ifioctl_common(ifp, cmd, data);
}
// Runs on a thread of its own. Reading flags needs no privilege, so it can pass no thread as the
// caller.
void ioctl_thread(void* arg) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, static_cast<const char*>(arg));
    EXPECT_EQ(doifioctl(nullptr, SIOCGIFFLAGS, &ifr, nullptr), 0);
}

TEST_F(Ifnet, DetachWaitsForAnIoctlInProgress) {
    order.clear();
    // Built by hand and kept out of made, because the detach is what is being tested and the test
    // deletes the record itself.
    auto* t = new test_if{};
    if_initname(&t->ifp, "slow", 0);
    t->ifp.if_output = test_output;
    t->ifp.if_start = test_start;
    t->ifp.if_ioctl = slow_ioctl;
    if_attach(&t->ifp);
    host::thread_start("ioctl", ioctl_thread, const_cast<char*>("slow0"), PRI_KERNEL);
    // Runs the new thread up to its sleep. The assertion after it makes sure that the thread
    // really is inside the ioctl before the detach starts.
    host::run_ready();
    ASSERT_EQ(order, std::vector<std::string>{"ioctl in"});
    if_detach(&t->ifp);
    // Recorded before the remaining threads run: had detach not waited, "ioctl out" would come
    // after this entry in the final list.
    order.push_back("detached");
    // Lets the ioctl thread finish completely, since t is deleted at the end and the thread must
    // not still be using it.
    host::run_all();
    EXPECT_EQ(order, (std::vector<std::string>{"ioctl in", "ioctl out", "detached"}));
    EXPECT_EQ(t->ifp.if_ioctl_lock, nullptr);
    EXPECT_EQ(ifunit("slow0"), nullptr);
    delete t;
}

TEST_F(Ifnet, LinkStateChangesTellIPv6) {
    test_if* t = attach("tst", 0);
    v6.clear();
    // A fresh interface is in the unknown state, which is neither up nor down, so this first
    // change counts as a transition.
    if_link_state_change(&t->ifp, LINK_STATE_UP);
    // From unknown to up, duplicate-address detection starts over.
    EXPECT_EQ(v6, (std::vector<std::string>{"link down", "link up"}));
    v6.clear();
    if_link_state_change(&t->ifp, LINK_STATE_UP);
    // Reporting the state the interface already has tells IPv6 nothing.
    EXPECT_TRUE(v6.empty());
    if_link_state_change(&t->ifp, LINK_STATE_DOWN);
    if_link_state_change(&t->ifp, LINK_STATE_UP);
    // One entry per change here: down gives "link down" and up gives "link up". The pair that came
    // from the single call above belongs to leaving the unknown state.
    EXPECT_EQ(v6, (std::vector<std::string>{"link down", "link up"}));
    EXPECT_EQ(t->ifp.if_link_state, LINK_STATE_UP);
}

int watchdogs;
void count_watchdog(struct ifnet*) { watchdogs++; }

// The timer goes from 2 to 1 on the first tick and from 1 to 0 on the second, which runs the
// watchdog. On the third it is already 0, meaning disarmed, so nothing runs and it does not go
// below zero.
TEST_F(Ifnet, WatchdogRunsWhenItsTimerRunsOut) {
    // Start-up's second half, with the watchdog's callout, on this test's
    // clock.
    ifinit();
    EXPECT_EQ(ifioctl, doifioctl);
    test_if* t = attach("tst", 0);
    t->ifp.if_watchdog = count_watchdog;
    t->ifp.if_timer = 2;
    watchdogs = 0;
    if_slowtimo(nullptr);
    EXPECT_EQ(watchdogs, 0);
    EXPECT_EQ(t->ifp.if_timer, 1);
    if_slowtimo(nullptr);
    EXPECT_EQ(watchdogs, 1);
    if_slowtimo(nullptr);
    EXPECT_EQ(watchdogs, 1);
    EXPECT_EQ(t->ifp.if_timer, 0);
}

TEST_F(Ifnet, SdlNodeGivesTheActiveLinkAddress) {
    test_if* t = attach("tst", 9, 6);
    test_if* bare = attach("tst", 10);
    // The node's name is one number, the interface index.
    const int name[1] = {t->ifp.if_index};
    size_t len = 0;
    // Without a buffer the call reports the size needed, here six bytes.
    EXPECT_EQ(if_sdl_sysctl(name, 1, nullptr, &len, nullptr, 0, name, nullptr, nullptr), 0);
    EXPECT_EQ(len, 6u);
    uint8_t buf[8] = {};
    // A buffer too short is not an error: four bytes are copied and the rest of buf stays zero.
    len = 4;
    EXPECT_EQ(if_sdl_sysctl(name, 1, buf, &len, nullptr, 0, name, nullptr, nullptr), 0);
    EXPECT_EQ(buf[0], 0x02);
    EXPECT_EQ(buf[4], 0);  // only what fits
    len = sizeof buf;
    EXPECT_EQ(if_sdl_sysctl(name, 1, buf, &len, nullptr, 0, name, nullptr, nullptr), 0);
    EXPECT_EQ(len, 6u);
    // The last byte is the unit given to attach().
    EXPECT_EQ(buf[5], 9);
    // An interface without a link address is a success with length 0, unlike an index with no
    // place in the table.
    const int none[1] = {bare->ifp.if_index};
    EXPECT_EQ(if_sdl_sysctl(none, 1, buf, &len, nullptr, 0, none, nullptr, nullptr), 0);
    EXPECT_EQ(len, 0u);
    // Valid indexes are below if_indexlim, so the limit itself is the first one outside the table.
    const int far[1] = {static_cast<int>(if_indexlim)};
    EXPECT_EQ(if_sdl_sysctl(far, 1, buf, &len, nullptr, 0, far, nullptr, nullptr), ENODEV);
    const int two[2] = {1, 1};
    EXPECT_EQ(if_sdl_sysctl(two, 2, buf, &len, nullptr, 0, two, nullptr, nullptr), EINVAL);
}

// The separate queue has its own length limit, but a drop is recorded on the interface: in the
// send queue's drops and in the output errors, not in the queue that was full.
TEST_F(Ifnet, SeparateQueueCountsItsDropsOnTheSendQueue) {
    test_if* t = attach("tst", 0);
    struct ifq fast{};
    fast.ifq_maxlen = 1;
    EXPECT_EQ(ifq_enqueue2(&t->ifp, &fast, packet(10)), 0);
    EXPECT_EQ(ifq_enqueue2(&t->ifp, &fast, packet(10)), ENOBUFS);
    EXPECT_EQ(fast.ifq_len, 1);
    EXPECT_EQ(t->ifp.if_snd.ifq_drops, 1);
    EXPECT_EQ(t->ifp.if_oerrors, 1u);
    // Accepting a packet here neither counts its bytes nor calls the start hook, in contrast to
    // ifq_enqueue.
    EXPECT_EQ(t->ifp.if_obytes, 0u);
    EXPECT_EQ(t->starts, 0);
    // The interface does not know this local queue, so detach would not free the packet left on
    // it.
    if_purge_queue(&fast);
}

// ---- Addresses of a protocol of the tests' own, and detach.

constexpr int kTestFamily = 31;
// Both count calls of test_purgeif; the second just those made through a protocol with PR_PURGEIF.
int purges, flagged_purges;
// Stands for a protocol's input queue. The test domain lists it, which is how detach finds packets
// received on the interface that is going. It is shared by the tests, so each must leave it empty.
struct ifq test_inq;

// Builds an address of the form net.host in one allocation: the record, then the address at offset
// 0 of the 32 extra bytes and the mask at 16, so that one free releases all. It starts with no
// reference; inserting it in a list takes the first, and removal then frees it. One never inserted
// must be freed with kern_free.
struct ifaddr* test_addr(uint8_t net, uint8_t host, bool masked) {
    auto* ifa = static_cast<struct ifaddr*>(kern_malloc(sizeof(struct ifaddr) + 32, M_ZEROFILL));
    auto* sa = reinterpret_cast<struct sockaddr*>(ifa + 1);
    sa->sa_len = 8;
    sa->sa_family = kTestFamily;
    sa->sa_data[0] = static_cast<char>(net);
    sa->sa_data[1] = static_cast<char>(host);
    ifa->ifa_addr = sa;
    if (masked) {
        auto* mask = reinterpret_cast<struct sockaddr*>(reinterpret_cast<char*>(sa) + 16);
        // The mask compares the net byte and ignores the host byte, so 1.7 is on the same network
        // as 1.1.
        mask->sa_len = 4;
        mask->sa_data[0] = static_cast<char>(0xff);
        mask->sa_data[1] = 0;
        ifa->ifa_netmask = mask;
    }
    return ifa;
}

struct ifnet* proto_ioctl_ifp;
int test_proto_ioctl(struct socket*, u_long, void*, struct ifnet* ifp) {
    // Kept so that a test can see which interface was looked up from the name in the request.
    proto_ioctl_ifp = ifp;
    // A number the interface layer does not return in these tests, so seeing it proves that the
    // answer came from the protocol.
    return 77;
}

// Detach calls this through a socket made for the purpose, whose so_proto tells which protocol is
// being asked. All addresses of the family go in one call, as detach expects.
int test_purgeif(struct socket* so, struct ifnet* ifp) {
    purges++;
    if ((so->so_proto->pr_flags & PR_PURGEIF) != 0) flagged_purges++;
    if_purgeaddrs(ifp, kTestFamily, [](struct ifaddr* ifa) { ifa_remove(ifa->ifa_ifp, ifa); });
    return 0;
}
// The pattern for an address of this family, 8 bytes long like those of test_addr. It is static
// because the domain keeps the pointer.
const struct sockaddr* test_any() {
    static struct sockaddr any = {8, kTestFamily, {}};
    return &any;
}

struct proto_usrreqs test_usrreqs = {};
struct protosw testsw[1] = {};
struct domain testdomain = {};

// Adds a small protocol family, so that addresses and purging can be tested without a real one.
struct Addr : Ifnet {
    static void SetUpTestSuite() {
        Ifnet::SetUpTestSuite();
        static bool once;
        if (once) return;
        once = true;
        test_usrreqs.pr_purgeif = test_purgeif;
        test_usrreqs.pr_ioctl = test_proto_ioctl;
        testsw[0].pr_type = SOCK_DGRAM;
        testsw[0].pr_domain = &testdomain;
        // Makes detach ask this protocol a further time in its pass over flagged protocols, after
        // the addresses are gone.
        testsw[0].pr_flags = PR_PURGEIF;
        testsw[0].pr_usrreqs = &test_usrreqs;
        testdomain.dom_family = kTestFamily;
        testdomain.dom_name = "ifnettest";
        testdomain.dom_protosw = testsw;
        // Points one past the last entry, as the end of the protocol table.
        testdomain.dom_protoswNPROTOSW = testsw + 1;
        testdomain.dom_ifqueues[0] = &test_inq;
        testdomain.dom_sa_any = test_any();
        test_inq.ifq_maxlen = 8;
        domain_attach(&testdomain);
    }
};

// Two ways to fall back are told apart: the search within one interface settles for the last
// address of the family, whereas the search by network over all interfaces finds nothing.
TEST_F(Addr, BestAddressOfAnInterfaceIsTheMatchOrTheLastOfTheFamily) {
    test_if* t = attach("tst", 0);
    struct ifaddr* a = test_addr(1, 1, true);
    struct ifaddr* b = test_addr(2, 1, true);
    ifa_insert(&t->ifp, a);
    ifa_insert(&t->ifp, b);
    struct ifaddr* probe = test_addr(1, 7, false);
    // 1.7 masked to its net matches 1.1.
    EXPECT_EQ(ifaof_ifpforaddr(probe->ifa_addr, &t->ifp), a);
    EXPECT_EQ(ifa_ifwithnet(probe->ifa_addr), a);
    probe->ifa_addr->sa_data[0] = 9;
    // Net 9 matches neither address, so b, the last inserted, is taken.
    EXPECT_EQ(ifaof_ifpforaddr(probe->ifa_addr, &t->ifp), b);
    EXPECT_EQ(ifa_ifwithnet(probe->ifa_addr), nullptr);
    probe->ifa_addr->sa_data[0] = 2;
    probe->ifa_addr->sa_data[1] = 1;
    EXPECT_EQ(ifa_ifwithaddr(probe->ifa_addr), b);
    EXPECT_EQ(ifa_ifwithaf(kTestFamily), a);
    // The probe was never inserted in a list, so nothing else would release it.
    kern_free(probe);
}

// The list read by ifconf is the one before its copy-out, when an address
// goes while the copy-out sleeps (reading the freed record on would be
// caught by the address sanitizer).
struct ifaddr* going;
TEST_F(Addr, ListOutlivesAnAddressRemovedDuringItsCopyout) {
    test_if* t = attach("tst", 0);
    going = test_addr(1, 1, false);
    ifa_insert(&t->ifp, going);
    ifa_insert(&t->ifp, test_addr(1, 2, false));
    during_copyout = [] {
        // The second record brings a second copy-out, by which time the address is already gone.
        if (going == nullptr) return;
        ifa_remove(going->ifa_ifp, going);  // the list's only reference: freed
        going = nullptr;
    };
    // Room for three records, one more than expected, so a list that ran on too far would show in
    // the length.
    std::vector<char> buf(3 * 144);
    struct if_listreq ifl;
    ifl.ifl_len = static_cast<int>(buf.size());
    ifl.ifl_buf = buf.data();
    // The result is held back until the hook is cleared, because the ASSERT below can leave the
    // test early.
    const int error = ifconf(SIOCGIFCONF, &ifl);
    during_copyout = nullptr;
    EXPECT_EQ(error, 0);
    ASSERT_EQ(ifl.ifl_len, 2 * 144);
    for (int i = 0; i < 2; i++) {
        struct ifreq r;
        memcpy(&r, buf.data() + 144 * i, sizeof r);
        EXPECT_STREQ(r.ifr_name, "tst0");
        EXPECT_EQ(r.ifr_addr.sa_family, kTestFamily);
        // Both records are there, hosts 1 and 2, although host 1 was freed before its bytes were
        // copied out: the record had been filled in beforehand, and the walk must have a way on to
        // host 2 that does not lead through the freed one.
        EXPECT_EQ(r.ifr_addr.sa_data[1], i + 1) << "record " << i;
    }
    ifl.ifl_buf = nullptr;
    EXPECT_EQ(ifconf(SIOCGIFCONF, &ifl), 0);
    EXPECT_EQ(ifl.ifl_len, 144) << "one address left";
}

TEST_F(Addr, DetachPurgesAddressesAndQueuedPackets) {
    test_if* t = attach("tst", 0, 6);
    test_if* other = attach("tst", 1);
    ifa_insert(&t->ifp, test_addr(1, 1, true));
    ifa_insert(&t->ifp, test_addr(1, 2, true));
    struct mbuf* mine = packet(10);
    // The receiving interface is what detach goes by when it clears the input queues.
    mine->m_pkthdr.rcvif = &t->ifp;
    struct mbuf* theirs = packet(10);
    theirs->m_pkthdr.rcvif = &other->ifp;
    if_enqueue_tail(&test_inq, mine);
    if_enqueue_tail(&test_inq, theirs);
    purges = flagged_purges = 0;
    // Detached and deleted in this test, so TearDown must no longer know it.
    std::erase(made, t);
    if_detach(&t->ifp);
    // One purge removes both addresses; the flagged pass asks once more.
    EXPECT_EQ(purges, 2);
    EXPECT_EQ(IFADDR_FIRST(&t->ifp), nullptr);
    EXPECT_EQ(test_inq.ifq_len, 1);
    EXPECT_EQ(test_inq.ifq_drops, 1);
    // The dropped packet was at the head. The survivor must become both head and tail, or the next
    // packet queued would be linked to freed memory.
    EXPECT_EQ(test_inq.ifq_head, theirs);
    EXPECT_EQ(test_inq.ifq_tail, theirs);
    if_purge_queue(&test_inq);
    // The counter belongs to the shared queue and would carry over into later tests.
    test_inq.ifq_drops = 0;
    EXPECT_EQ(ifunit("tst0"), nullptr);
    EXPECT_EQ(ifunit("tst1"), &other->ifp);
    delete t;
}

TEST_F(Addr, AnAddressNoProtocolRemovesIsDroppedAtDetach) {
    test_if* t = attach("tst", 0);
    struct ifaddr* orphan = test_addr(1, 1, false);
    // With no domain for the family there is no protocol to ask, so detach has to drop the address
    // itself instead of waiting for it to go.
    orphan->ifa_addr->sa_family = 30;  // no domain
    ifa_insert(&t->ifp, orphan);
    std::erase(made, t);
    if_detach(&t->ifp);
    EXPECT_EQ(IFADDR_FIRST(&t->ifp), nullptr);
    delete t;
}

TEST_F(Addr, PreferenceIsSetAndReadForTheMatchingAddress) {
    test_if* t = attach("tst", 0);
    struct ifaddr* a = test_addr(1, 1, true);
    ifa_insert(&t->ifp, a);
    struct socket so;
    memset(&so, 0, sizeof so);
    // The protocol behind the socket leads to the family whose addresses are searched.
    so.so_proto = &testsw[0];
    struct if_prefreq pref;
    memset(&pref, 0, sizeof pref);
    memcpy(&pref.ifpref_addr, a->ifa_addr, 8);
    // Negative, to show that the sign survives storing and reading back.
    pref.ifpref_pref = -5;
    {
        kauth_test::acting_as user(kauth_test::kUser);
        EXPECT_EQ(ifaddrpref_ioctl(&so, SIOCSIFADDRPREF, &pref, &t->ifp), EPERM);
    }
    kauth_test::acting_as root(kauth_test::kRoot);
    EXPECT_EQ(ifaddrpref_ioctl(&so, SIOCSIFADDRPREF, &pref, &t->ifp), 0);
    EXPECT_EQ(a->ifa_preference, -5);
    // Cleared first, so that the -5 below can have come from the interface alone.
    pref.ifpref_pref = 0;
    EXPECT_EQ(ifaddrpref_ioctl(&so, SIOCGIFADDRPREF, &pref, &t->ifp), 0);
    EXPECT_EQ(pref.ifpref_pref, -5);
    // 1.9 is on the network of 1.1 but is not an address of the interface: the match is on the
    // whole address, not by mask.
    reinterpret_cast<struct sockaddr*>(&pref.ifpref_addr)->sa_data[1] = 9;
    EXPECT_EQ(ifaddrpref_ioctl(&so, SIOCGIFADDRPREF, &pref, &t->ifp), EADDRNOTAVAIL);
    // Addresses of this family are 8 bytes long; any other length is refused as malformed before a
    // search.
    reinterpret_cast<struct sockaddr*>(&pref.ifpref_addr)->sa_len = 7;
    EXPECT_EQ(ifaddrpref_ioctl(&so, SIOCGIFADDRPREF, &pref, &t->ifp), EINVAL);
    EXPECT_EQ(ifaddrpref_ioctl(&so, SIOCGIFFLAGS, &pref, &t->ifp), EOPNOTSUPP);
}

TEST_F(Addr, RequestsTheInterfaceDoesNotHandleGoToTheProtocol) {
    test_if* t = attach("tst", 0);
    struct socket so;
    memset(&so, 0, sizeof so);
    so.so_proto = &testsw[0];
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "tst0");
    proto_ioctl_ifp = nullptr;
    // The common handler does not know the command, so it goes on to the socket's protocol with
    // the interface already looked up.
    EXPECT_EQ(doifioctl(&so, 0xc0906900u, &ifr, nullptr), 77);
    EXPECT_EQ(proto_ioctl_ifp, &t->ifp);
    // Without a socket there is no protocol to go on to.
    EXPECT_EQ(doifioctl(nullptr, 0xc0906900u, &ifr, nullptr), EOPNOTSUPP);
    // This command is for use inside the kernel. It is stopped before the protocol sees it, as the
    // result is EPERM and not 77.
    EXPECT_EQ(doifioctl(&so, SIOCINITIFADDR, &ifr, nullptr), EPERM);
}

// Multicast requests carry the address in a zeroed request; one too long
// for the area is refused.
u_long last_cmd;
struct ifreq last_req;
// Copies the request, since the original lives just for the duration of the call.
int record_ioctl(struct ifnet*, u_long cmd, void* data) {
    last_cmd = cmd;
    memcpy(&last_req, data, sizeof last_req);
    return 0;
}

TEST_F(Ifnet, MulticastRequestsCarryTheAddress) {
    test_if* t = attach("tst", 0);
    t->ifp.if_ioctl = record_ioctl;
    struct sockaddr_storage ss;
    // Filled with a pattern, so that bytes copied from beyond the address's 12 would show up in
    // the request, where byte 12 must be zero.
    memset(&ss, 0x33, sizeof ss);
    auto* sa = reinterpret_cast<struct sockaddr*>(&ss);
    sa->sa_len = 12;
    sa->sa_family = AF_LINK;
    EXPECT_EQ(if_mcast_op(&t->ifp, SIOCADDMULTI, sa), 0);
    EXPECT_EQ(last_cmd, SIOCADDMULTI);
    EXPECT_EQ(memcmp(&last_req.ifr_addr, sa, 12), 0);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&last_req.ifr_space)[12], 0);
    // One more than the 128 bytes of the request's address area, and still small enough for the
    // one-byte length.
    sa->sa_len = 129 & 0xff;
    struct ifreq ifr;
    EXPECT_EQ(ifreq_setaddr(SIOCADDMULTI, &ifr, sa), EFBIG);
}

// A protocol whose purge leaves its address behind does not hold detach
// in the purge for ever: the address is dropped with a warning.
int lazy_purgeif(struct socket*, struct ifnet*) { return 0; }
struct proto_usrreqs lazy_usrreqs = {};
struct protosw lazysw[1] = {};
struct domain lazydomain = {};

TEST_F(Addr, AnAddressItsProtocolLeavesIsDroppedAtDetach) {
    static bool once;
    // A domain can be attached once per process, and this one is used by no other test, so the
    // guard is here and not in the fixture.
    if (!once) {
        once = true;
        lazy_usrreqs.pr_purgeif = lazy_purgeif;
        lazysw[0].pr_type = SOCK_DGRAM;
        lazysw[0].pr_domain = &lazydomain;
        lazysw[0].pr_usrreqs = &lazy_usrreqs;
        lazydomain.dom_family = 29;
        lazydomain.dom_name = "ifnetlazy";
        lazydomain.dom_protosw = lazysw;
        lazydomain.dom_protoswNPROTOSW = lazysw + 1;
        domain_attach(&lazydomain);
    }
    test_if* t = attach("tst", 0);
    struct ifaddr* kept = test_addr(1, 1, false);
    kept->ifa_addr->sa_family = 29;
    ifa_insert(&t->ifp, kept);
    std::erase(made, t);
    if_detach(&t->ifp);
    EXPECT_EQ(IFADDR_FIRST(&t->ifp), nullptr);
    delete t;
}

// ---- Cloners.

int clone_creates;
// Interfaces made by the cloner and not yet destroyed. They are kept apart from made, because
// clone_destroy and not the fixture must release them.
std::vector<test_if*> clones;
int clone_create(struct if_clone*, int unit) {
    // Counted so that a test can show that a refused create never reached the cloner.
    clone_creates++;
    auto* t = new test_if{};
    if_initname(&t->ifp, "tcl", unit);
    t->ifp.if_output = test_output;
    t->ifp.if_start = test_start;
    if_attach(&t->ifp);
    clones.push_back(t);
    return 0;
}
// Detach comes first while the record is whole, and the pointer leaves clones before the record is
// freed, which also lets the loop in TearDown come to an end.
int clone_destroy(struct ifnet* ifp) {
    if_detach(ifp);
    std::erase(clones, owner(ifp));
    delete owner(ifp);
    return 0;
}
struct if_clone tcl_cloner = IF_CLONE_INITIALIZER("tcl", clone_create, clone_destroy);

// Module loads asked for (each is refused, so nothing loads).
int module_asks;
int refuse_modules(kauth_cred_t, kauth_action_t action, void*, void*, void*, void*, void*) {
    // Other system actions are left to the other listeners; denying them here would affect every
    // test that follows, as the listener stays registered.
    if (action != KAUTH_SYSTEM_MODULE) return KAUTH_RESULT_DEFER;
    module_asks++;
    return KAUTH_RESULT_DENY;
}

struct Cloner : Ifnet {
    static void SetUpTestSuite() {
        Ifnet::SetUpTestSuite();
        static bool once;
        if (once) return;
        once = true;
        (void)kauth_listen_scope(KAUTH_SCOPE_SYSTEM, refuse_modules, nullptr);
    }
    // The cloner is attached for one test at a time. Autoloading is switched on so that an unknown
    // prefix gets as far as refuse_modules, where the attempt is counted.
    void SetUp() override {
        Ifnet::SetUp();
        if_clone_attach(&tcl_cloner);
        module_autoload_on = true;
        module_asks = 0;
        clone_creates = 0;
    }
    void TearDown() override {
        while (!clones.empty()) (void)clone_destroy(&clones.back()->ifp);
        // After the interfaces it made are gone, and before the base fixture counts the mbufs.
        if_clone_detach(&tcl_cloner);
        Ifnet::TearDown();
    }
};

TEST_F(Cloner, CreateTwiceExistsAndDestroyNeedsTheInterface) {
    EXPECT_EQ(if_clone_create("tcl3"), 0);
    ASSERT_NE(ifunit("tcl3"), nullptr);
    EXPECT_EQ(if_clone_create("tcl3"), EEXIST);
    // Still 1: the existing name was noticed before the cloner was called.
    EXPECT_EQ(clone_creates, 1);
    // The prefix has a cloner but no such interface exists, so the error is ENXIO and not the
    // EINVAL of an unknown prefix.
    EXPECT_EQ(if_clone_destroy("tcl4"), ENXIO);
    EXPECT_EQ(if_clone_destroy("tcl3"), 0);
    EXPECT_EQ(ifunit("tcl3"), nullptr);
}

TEST_F(Cloner, LookupRefusesBadNames) {
    int unit = -1;
    EXPECT_EQ(if_clone_lookup("tcl214748363", &unit), &tcl_cloner);
    EXPECT_EQ(unit, 214748363);
    // The highest unit accepted. The next, 2147483640, is refused although it would still fit an
    // int, so the limit lies a little below the type's own.
    EXPECT_EQ(if_clone_lookup("tcl2147483639", &unit), &tcl_cloner);
    EXPECT_EQ(unit, 2147483639);
    // In order: no unit, no prefix, a unit just past the limit, one that overflows an int, and a
    // character after the digits.
    const char* const bad[] = {"tcl", "0", "tcl2147483640", "tcl21474836400", "tcl1x"};
    for (const char* name : bad) EXPECT_EQ(if_clone_lookup(name, &unit), nullptr) << name;
    // None of these is a well-formed name with an unknown prefix, so there was nothing to load.
    EXPECT_EQ(module_asks, 0);
}

TEST_F(Cloner, UnknownPrefixAsksForItsModuleOnce) {
    EXPECT_EQ(if_clone_create("vlan0"), EINVAL);
    EXPECT_EQ(module_asks, 1);
}

// A prefix that is not a driver name never becomes a module name.
TEST_F(Cloner, PrefixOutsideDriverNameCharactersIsRefusedWithoutALoad) {
    const char* const bad[] = {"v-lan0", "VLAN0", "a/b0", "x y0"};
    for (const char* name : bad) EXPECT_EQ(if_clone_create(name), EINVAL) << name;
    EXPECT_EQ(module_asks, 0);
}

TEST_F(Cloner, ListerCopiesNamesAndCountsThem) {
    char names[2][IFNAMSIZ];
    // The filling makes sure that the terminating zero found below was written by the lister.
    memset(names, 0x55, sizeof names);
    struct if_clonerreq req{};
    req.ifcr_count = 2;
    req.ifcr_buffer = &names[0][0];
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ASSERT_EQ(doifioctl(nullptr, SIOCIFGCLONERS, &req, nullptr), 0);
    // The total is the number of cloners there are, whatever room the caller offered.
    EXPECT_EQ(req.ifcr_total, if_cloners_count);
    EXPECT_STREQ(names[0], "tcl");
    req.ifcr_count = -1;
    EXPECT_EQ(doifioctl(nullptr, SIOCIFGCLONERS, &req, nullptr), EINVAL);
}

// ---- Promiscuous mode.

TEST_F(Ifnet, UnmatchedPromiscuousOffIsIgnoredAndTheNextOnEnables) {
    // Requests are counted and the flag follows the count. An off at 0 leaves it at 0 instead of
    // -1, so the next on gives 1 and sets the flag. A second on gives 2, the first off 1 with the
    // flag still set, and the last off 0, which clears it.
    test_if* t = attach("tst", 0);
    t->ifp.if_flags |= IFF_UP;
    EXPECT_EQ(ifpromisc(&t->ifp, 0), 0);
    EXPECT_EQ(t->ifp.if_pcount, 0);
    EXPECT_EQ(t->ifp.if_flags & IFF_PROMISC, 0);
    EXPECT_EQ(ifpromisc(&t->ifp, 1), 0);
    EXPECT_EQ(t->ifp.if_pcount, 1);
    EXPECT_NE(t->ifp.if_flags & IFF_PROMISC, 0);
    EXPECT_EQ(ifpromisc(&t->ifp, 1), 0);
    EXPECT_EQ(ifpromisc(&t->ifp, 0), 0);
    EXPECT_NE(t->ifp.if_flags & IFF_PROMISC, 0);
    EXPECT_EQ(ifpromisc(&t->ifp, 0), 0);
    EXPECT_EQ(t->ifp.if_flags & IFF_PROMISC, 0);
    EXPECT_EQ(t->ifp.if_pcount, 0);
}

// Fails the one request that would put the new flags into effect and handles the rest normally.
int refuse_flags(struct ifnet* ifp, u_long cmd, void* data) {
    return cmd == SIOCSIFFLAGS ? EIO : ifioctl_common(ifp, cmd, data);
}

TEST_F(Ifnet, FailedFlagChangeRestoresFlagsAndCount) {
    test_if* t = attach("tst", 0);
    t->ifp.if_flags |= IFF_UP;
    t->ifp.if_ioctl = refuse_flags;
    EXPECT_EQ(ifpromisc(&t->ifp, 1), EIO);
    EXPECT_EQ(t->ifp.if_pcount, 0);
    EXPECT_EQ(t->ifp.if_flags & IFF_PROMISC, 0);
    // Down, the mode is only recorded; the driver applies it when up.
    t->ifp.if_flags &= ~IFF_UP;
    // refuse_flags is still in place, so success shows that a down interface is not asked.
    EXPECT_EQ(ifpromisc(&t->ifp, 1), 0);
    EXPECT_NE(t->ifp.if_flags & IFF_PROMISC, 0);
}

// ---- The link domain.

struct sdl_buf {
    // The name and address follow the fixed header and can run past the declared structure. The
    // union adds the room for them and keeps the alignment.
    union {
        struct sockaddr_dl sdl;
        char room[64];
    };
};

sdl_buf make_sdl(const char* name, const uint8_t* addr, uint8_t alen, uint16_t index = 1) {
    sdl_buf b;
    memset(&b, 0, sizeof b);
    // Reports a failed build in the calling test but still returns the buffer.
    EXPECT_NE(sockaddr_dl_init(&b.sdl, sizeof b, index, IFT_ETHER, name, static_cast<uint8_t>(strlen(name)), addr,
                               alen),
              nullptr);
    return b;
}

TEST(LinkAddr, CompareByLastByteAndShorterAddressFirst) {
    const uint8_t a[6] = {1, 2, 3, 4, 5, 6}, b[6] = {1, 2, 3, 4, 5, 9};
    sdl_buf x = make_sdl("ex0", a, 6), y = make_sdl("ex0", b, 6), shorter = make_sdl("ex0", a, 5);
    EXPECT_EQ(sockaddr_dl_cmp(sdltosa(&x.sdl), sdltosa(&x.sdl)), 0);
    // The result is the difference of the first unequal bytes, here -3, and not merely a sign.
    EXPECT_EQ(sockaddr_dl_cmp(sdltosa(&x.sdl), sdltosa(&y.sdl)), 6 - 9);
    EXPECT_EQ(sockaddr_dl_cmp(sdltosa(&y.sdl), sdltosa(&x.sdl)), 9 - 6);
    // The five bytes agree with the start of x, so the length decides.
    EXPECT_LT(sockaddr_dl_cmp(sdltosa(&shorter.sdl), sdltosa(&x.sdl)), 0);
    EXPECT_GT(sockaddr_dl_cmp(sdltosa(&x.sdl), sdltosa(&shorter.sdl)), 0);
    // Same name and address but index 2, so the interface alone sets them apart.
    sdl_buf other_if = make_sdl("ex0", a, 6, 2);
    EXPECT_LT(sockaddr_dl_cmp(sdltosa(&x.sdl), sdltosa(&other_if.sdl)), 0);
}

// Addresses shorter than the header: the bytes past their length are not
// read (the sanitizer sees any read past the allocation).
TEST(LinkAddr, ShortAddressesCompareOnlyTheirOwnBytes) {
    for (uint8_t len : {uint8_t{2}, uint8_t{4}, uint8_t{6}}) {
        // Allocated at exactly the stated length, so that reading one byte too many is caught.
        auto* a = new uint8_t[len]();
        auto* b = new uint8_t[len]();
        a[0] = b[0] = len;
        a[1] = b[1] = AF_LINK;
        EXPECT_EQ(sockaddr_dl_cmp(reinterpret_cast<struct sockaddr*>(a), reinterpret_cast<struct sockaddr*>(b)), 0);
        // Byte 5 belongs to the address just at length 6, where a difference in it must count.
        if (len > 5) {
            b[5] = 1;
            EXPECT_LT(sockaddr_dl_cmp(reinterpret_cast<struct sockaddr*>(a), reinterpret_cast<struct sockaddr*>(b)),
                      0);
        }
        delete[] a;
        delete[] b;
    }
}

TEST(LinkAddr, InitTooSmallLeavesTheSizeInTheLength) {
    sdl_buf b;
    memset(&b, 0, sizeof b);
    const uint8_t a[6] = {1, 2, 3, 4, 5, 6};
    // The header takes 8 bytes, the name 3 and the address 6, so 17 are needed and 12 do not
    // suffice. The length and family are filled in all the same, which callers can rely on after a
    // null return.
    EXPECT_EQ(sockaddr_dl_init(&b.sdl, 12, 1, IFT_ETHER, "ex0", 3, a, 6), nullptr);
    EXPECT_EQ(b.sdl.sdl_len, 12);
    EXPECT_EQ(b.sdl.sdl_family, AF_LINK);
    // An exact fit is accepted.
    EXPECT_NE(sockaddr_dl_init(&b.sdl, 17, 1, IFT_ETHER, "ex0", 3, a, 6), nullptr);
    EXPECT_EQ(b.sdl.sdl_len, 17);
    EXPECT_EQ(memcmp(CLLADDR(&b.sdl), a, 6), 0);
}

TEST(Netstat, OneCpuReadsThatCpusCounters) {
    net_host_setup();
    if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
    percpu_t* stats = percpu_alloc(3 * sizeof(uint64_t));
    auto* mine = static_cast<uint64_t*>(percpu_getref(stats));
    mine[0] = 5;
    mine[1] = 0;
    // Too large for 32 bits, so a counter cut short on its way out would show.
    mine[2] = uint64_t{1} << 40;
    // The reference is given back before the sysctl call, since a holder must not sleep and a
    // copy-out may.
    percpu_putref(stats);
    struct sysctlnode node;
    memset(&node, 0, sizeof node);
    node.sysctl_flags = SYSCTL_VERSION | SYSCTL_T_STRUCT | SYSCTL_F_READWRITE;
    // Filled with nines, so that the zero in the second counter is seen to have been copied.
    uint64_t out[3] = {9, 9, 9};
    size_t len = sizeof out;
    EXPECT_EQ(netstat_sysctl(stats, 3, nullptr, 0, out, &len, nullptr, 0, nullptr, nullptr, &node), 0);
    EXPECT_EQ(len, sizeof out);
    EXPECT_EQ(out[0], 5u);
    EXPECT_EQ(out[1], 0u);
    EXPECT_EQ(out[2], uint64_t{1} << 40);
    // Read-only, whatever the node says.
    EXPECT_NE(netstat_sysctl(stats, 3, nullptr, 0, nullptr, &len, out, sizeof out, nullptr, nullptr, &node), 0);
    // The size must be the one given to percpu_alloc.
    percpu_free(stats, 3 * sizeof(uint64_t));
}

struct Link : Ifnet {
    // Sends one link address request and returns its error. A claim of 0 leaves the length that
    // sockaddr_dl_init wrote; any other value overwrites it afterwards, which is how a request
    // with false lengths is made.
    static int lifaddr(test_if* t, u_long cmd, const uint8_t* addr, uint32_t flags, uint8_t nlen_claim = 0,
                       uint8_t len_claim = 0, struct if_linkaddrreq* out = nullptr) {
        struct if_linkaddrreq r;
        memset(&r, 0, sizeof r);
        strcpy(r.iflr_name, t->ifp.if_xname);
        r.iflr_flags = flags;
        // 48 bits are all six bytes, so a lookup by prefix asks for the exact address.
        r.iflr_prefixlen = 48;
        auto* sdl = reinterpret_cast<struct sockaddr_dl*>(&r.iflr_addr);
        (void)sockaddr_dl_init(sdl, sizeof r.iflr_addr, 0, 0, nullptr, 0, addr, 6);
        if (nlen_claim != 0) sdl->sdl_nlen = nlen_claim;
        if (len_claim != 0) sdl->sdl_len = len_claim;
        const int error = link_ioctl(nullptr, cmd, &r, &t->ifp);
        // Copied on failure too, so the caller must look at the error before using it.
        if (out != nullptr) *out = r;
        return error;
    }
};

TEST_F(Link, GetWithoutPrefixGivesTheFirstLinkAddressWithItsFlags) {
    test_if* t = attach("tst", 4, 6);
    const uint8_t any[6] = {};
    struct if_linkaddrreq r;
    ASSERT_EQ(lifaddr(t, SIOCGLIFADDR, any, 0, 0, 0, &r), 0);
    // Without IFLR_PREFIX the address in the request is not compared, and the first one comes
    // back: the one attach() set, which is both active and factory.
    EXPECT_EQ(r.iflr_flags, static_cast<uint32_t>(IFLR_ACTIVE | IFLR_FACTORY));
    const auto* sdl = reinterpret_cast<const struct sockaddr_dl*>(&r.iflr_addr);
    EXPECT_EQ(sdl->sdl_index, t->ifp.if_index);
    EXPECT_EQ(CLLADDR(sdl)[5], 4);
}

TEST_F(Link, AddActivateAndDelete) {
    test_if* t = attach("tst", 1, 6);
    t->ifp.if_flags |= IFF_RUNNING;
    // The first is the address attach() gives to unit 1, so the interface already has it.
    const uint8_t hw[6] = {0x02, 0, 0, 0, 0, 1}, extra[6] = {0x02, 0, 0, 0, 0, 0x42};
    // The active one again: nothing changes, no reinitialisation.
    EXPECT_EQ(lifaddr(t, SIOCALIFADDR, hw, IFLR_ACTIVE), 0);
    EXPECT_EQ(t->inits, 0);
    // The active address cannot be removed, whereas one that is not there gives EADDRNOTAVAIL.
    EXPECT_EQ(lifaddr(t, SIOCDLIFADDR, hw, 0), EBUSY);
    EXPECT_EQ(lifaddr(t, SIOCDLIFADDR, extra, 0), EADDRNOTAVAIL);
    EXPECT_EQ(lifaddr(t, SIOCALIFADDR, extra, IFLR_ACTIVE), 0);
    // Activating a different address restarts the interface once, so that the device takes it on.
    EXPECT_EQ(t->inits, 1);
    EXPECT_EQ(memcmp(CLLADDR(t->ifp.if_sadl), extra, 6), 0);
    EXPECT_EQ(lifaddr(t, SIOCDLIFADDR, extra, 0), EBUSY);
    // Back to the factory address; the extra one can go then.
    EXPECT_EQ(lifaddr(t, SIOCALIFADDR, hw, IFLR_ACTIVE), 0);
    EXPECT_EQ(lifaddr(t, SIOCDLIFADDR, extra, 0), 0);
    // Looks for all 48 bits, so the factory address that remains does not match.
    EXPECT_EQ(lifaddr(t, SIOCGLIFADDR, extra, IFLR_PREFIX), EADDRNOTAVAIL);
    EXPECT_EQ(lifaddr(t, SIOCGLIFADDR, extra, IFLR_PREFIX | 0, 0, 0), EADDRNOTAVAIL);
    EXPECT_EQ(lifaddr(t, 0xc0906900u, hw, 0), ENOTTY);
}

// The request's own lengths must describe bytes inside its address area.
TEST_F(Link, LengthsThatDoNotFitTheRequestAreRefused) {
    test_if* t = attach("tst", 2, 6);
    const uint8_t a[6] = {0x02, 0, 0, 0, 0, 0x77};
    // With no claim the address is 8 + 0 + 6 = 14 bytes long. The first case reaches 8 + 200 + 6 =
    // 214, and the second needs 14 where 10 are stated.
    struct {
        uint8_t nlen, len;
    } const cases[] = {
        {200, 0},  // name and address past the 128-byte area
        {0, 10},   // address past the address's own length
        {115, 0},  // 8 + 115 + 6 = 129
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lifaddr(t, SIOCALIFADDR, a, 0, c.nlen, c.len), EINVAL) << int(c.nlen) << " " << int(c.len);
        EXPECT_EQ(lifaddr(t, SIOCGLIFADDR, a, IFLR_PREFIX, c.nlen, c.len), EINVAL);
    }
    uint8_t b[6];
    memcpy(b, a, 6);
    // The same address with true lengths is accepted, so the refusals above were due to the
    // lengths.
    EXPECT_EQ(lifaddr(t, SIOCALIFADDR, b, IFLR_PREFIX, 0, 0), 0);
}

// ---- Filter hooks.

std::vector<int> ran;
int hook(void* arg, struct mbuf**, struct ifnet*, int) {
    // Each hook is registered with a number as its argument, so this list shows which ran and in
    // what order.
    ran.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    return 0;
}
// Packs a small number into a pointer that is passed on and compared but never followed.
void* h(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

struct Pfil : ::testing::Test {
    void SetUp() override {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        net_host_setup();
        // A key can be in use once at a time, so TearDown must destroy the head before the next
        // test makes it again.
        ph = pfil_head_create(PFIL_TYPE_AF, h(77));
        ASSERT_NE(ph, nullptr);
        ran.clear();
    }
    void TearDown() override { pfil_head_destroy(ph); }
    std::vector<int> run(int dir) {
        ran.clear();
        // No real packet: the hooks here do not look into it, but the pointer must not be null,
        // since null means that the packet was taken.
        struct mbuf* m = reinterpret_cast<struct mbuf*>(h(1));
        EXPECT_EQ(pfil_run_hooks(ph, &m, nullptr, dir), 0);
        return ran;
    }
    pfil_head_t* ph = nullptr;
};

TEST_F(Pfil, ANinthHookIsRefusedAndTheEightStay) {
    for (int i = 1; i <= 8; i++) ASSERT_EQ(pfil_add_hook(hook, h(i), PFIL_IN, ph), 0);
    EXPECT_EQ(pfil_add_hook(hook, h(9), PFIL_IN, ph), ENOSPC);
    // Inbound hooks run with the latest first. The refused ninth has left the list as it was.
    EXPECT_EQ(run(PFIL_IN), (std::vector<int>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(pfil_head_create(PFIL_TYPE_AF, h(77)), nullptr);
    EXPECT_EQ(pfil_head_get(PFIL_TYPE_AF, h(77)), ph);
}

// Adding for both directions is all or nothing: inbound had room, but because outbound already has
// the hook, the inbound list must end up empty as well.
TEST_F(Pfil, BothDirectionsWithOutboundPresentFailAndAddNothing) {
    ASSERT_EQ(pfil_add_hook(hook, h(1), PFIL_OUT, ph), 0);
    EXPECT_EQ(pfil_add_hook(hook, h(1), PFIL_IN | PFIL_OUT, ph), EEXIST);
    EXPECT_TRUE(run(PFIL_IN).empty());
    EXPECT_EQ(run(PFIL_OUT), std::vector<int>{1});
}

TEST_F(Pfil, OrderOfRunsAndOfRemoval) {
    for (int i = 1; i <= 3; i++) ASSERT_EQ(pfil_add_hook(hook, h(i), PFIL_ALL, ph), 0);
    EXPECT_EQ(run(PFIL_IN), (std::vector<int>{3, 2, 1}));
    // Outbound runs in the order of adding, the reverse of inbound, so that hooks nest around the
    // stack.
    EXPECT_EQ(run(PFIL_OUT), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(pfil_remove_hook(hook, h(1), PFIL_OUT, ph), 0);
    // Removal puts the last entry into the gap, so 1, 2, 3 without 1 becomes 3, 2 and not 2, 3.
    // The order of the remaining hooks is therefore not kept.
    EXPECT_EQ(run(PFIL_OUT), (std::vector<int>{3, 2}));
    // Removing a hook that is not there counts as success.
    EXPECT_EQ(pfil_remove_hook(hook, h(42), PFIL_ALL, ph), 0);
    EXPECT_EQ(run(7), std::vector<int>{});
}

int taker(void*, struct mbuf** mp, struct ifnet*, int) {
    *mp = nullptr;
    return 0;
}

// Outbound order is 2, the taker, 3. The run stops at the null pointer, so hook 3 never sees a
// packet that is no longer there, and the result is still 0.
TEST_F(Pfil, AHookThatTakesThePacketEndsTheRun) {
    ASSERT_EQ(pfil_add_hook(hook, h(2), PFIL_OUT, ph), 0);
    ASSERT_EQ(pfil_add_hook(taker, nullptr, PFIL_OUT, ph), 0);
    ASSERT_EQ(pfil_add_hook(hook, h(3), PFIL_OUT, ph), 0);
    struct mbuf* m = reinterpret_cast<struct mbuf*>(h(1));
    ran.clear();
    EXPECT_EQ(pfil_run_hooks(ph, &m, nullptr, PFIL_OUT), 0);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(ran, std::vector<int>{2});
}

// ---- Packet queues.

bool hold_packets;
// The handler gets the argument fixed at creation, when the queue does not exist yet, so it finds
// the queue here.
pktqueue_t* current;
std::vector<struct mbuf*> handled;
// While packets are held it returns with the queue untouched, which lets a test fill it. Otherwise
// it empties the queue, as a packet queue's handler is expected to.
void drain(void*) {
    if (hold_packets) return;
    struct mbuf* m;
    while ((m = pktq_dequeue(current)) != nullptr) handled.push_back(m);
}

struct Pktq : ::testing::Test {
    void SetUp() override {
        net_host_setup();
        host::softints_enable(false);
        hold_packets = false;
        handled.clear();
        // Room for four packets, which the overflow test counts on.
        pq = current = pktq_create(4, drain, nullptr);
        ASSERT_NE(pq, nullptr);
    }
    void TearDown() override {
        // Dequeued packets belong to the test, so they are freed here.
        for (struct mbuf* m : handled) m_freem(m);
        pktq_destroy(pq);
        // Undoes the setting from SetUp, so that it does not reach later tests.
        host::softints_reset();
    }
    pktqueue_t* pq = nullptr;
};

TEST_F(Pktq, MaximumLengthBounds) {
    EXPECT_EQ(pktq_set_maxlen(pq, 0), EINVAL);
    // The accepted range is 1 to 65535; a refused value leaves the old length.
    EXPECT_EQ(pktq_set_maxlen(pq, 65536), EINVAL);
    EXPECT_EQ(pktq_set_maxlen(pq, 65535), 0);
    EXPECT_EQ(pktq_get_count(pq, PKTQ_MAXLEN), 65535u);
    // An unknown kind of count reads as 0 rather than as an error.
    EXPECT_EQ(pktq_get_count(pq, static_cast<pktq_count_t>(9)), 0u);
}

TEST_F(Pktq, CountsQueuedAndDroppedAndAResizeHandsQueuedPacketsOn) {
    hold_packets = true;
    std::vector<struct mbuf*> sent;
    for (int i = 0; i < 5; i++) {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        // A refused packet stays with the caller, unlike with ifq_enqueue, so the loop frees the
        // fifth itself.
        if (pktq_enqueue(pq, m, pktq_rps_hash(m)))
            sent.push_back(m);
        else
            m_freem(m);
    }
    EXPECT_EQ(sent.size(), 4u);
    EXPECT_EQ(pktq_get_count(pq, PKTQ_DROPS), 1u);
    // Three of the four are taken by hand, which leaves one for the handler and makes room for the
    // barrier's marker.
    for (int i = 0; i < 3; i++) handled.push_back(pktq_dequeue(pq));
    EXPECT_EQ(pktq_get_count(pq, PKTQ_NITEMS), 1u);
    // The barrier returns once the handler has taken what was queued.
    hold_packets = false;
    pktq_barrier(pq);
    // Three taken here and one by the handler come out in the order they were sent.
    EXPECT_EQ(handled, sent);
    EXPECT_EQ(pktq_get_count(pq, PKTQ_NITEMS), 0u);
}

TEST_F(Pktq, AResizeKeepsQueuedPackets) {
    hold_packets = true;
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    ASSERT_TRUE(pktq_enqueue(pq, m, 0));
    // Resized with a packet waiting; it must move to the larger queue and not be lost.
    EXPECT_EQ(pktq_set_maxlen(pq, 8), 0);
    EXPECT_EQ(pktq_get_count(pq, PKTQ_MAXLEN), 8u);
    EXPECT_EQ(pktq_get_count(pq, PKTQ_NITEMS), 1u);
    // Six more: seven of the eight places, one left for the barrier's marker.
    for (int i = 0; i < 6; i++) {
        struct mbuf* n = m_gethdr(MBUF_WAIT, MT_DATA);
        ASSERT_TRUE(pktq_enqueue(pq, n, 0)) << i;
    }
    hold_packets = false;
    pktq_barrier(pq);
    ASSERT_EQ(handled.size(), 7u);
    // The packet from before the resize still comes out ahead of the six queued after it.
    EXPECT_EQ(handled[0], m);
}

}  // namespace
