// The tap devices on the device tree of the host configuration: units from
// the cloning node owned by their descriptor, units by number, the read and
// write paths with the jumbo bound, the link address through the sysctl
// node and the interface request, media, the status of a cloned
// descriptor, and the production security model.

#include <gtest/gtest.h>

#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "host_kthread.h"
#include "kern/tests/fd_test_process.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/kuio.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "net/if_tap.h"
#include "net/tests/net_host_setup.h"
#include "net/tests/tap_stat_probe.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "sys/poll.h"
#include "sys/socket.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t kTapMajor = 169;

dev_t tap_dev(uint32_t unit) { return devsw_dev(kTapMajor, unit); }

struct ifnet* unit_if(int unit) {
    const std::string name = "tap" + std::to_string(unit);
    return ifunit(name.c_str());
}

struct tap_softc* softc(struct ifnet* ifp) { return static_cast<struct tap_softc*>(ifp->if_softc); }

bytes lladdr(struct ifnet* ifp) {
    const auto* p = reinterpret_cast<const uint8_t*>(CLLADDR(ifp->if_sadl));
    return bytes(p, p + ifp->if_sadl->sdl_alen);
}

// An Ethernet frame of n bytes to our own address, of a type nothing
// here takes.
bytes frame(size_t n, const bytes& dst) {
    bytes f(n, 0x5a);
    memcpy(f.data(), dst.data(), 6);
    const uint8_t src[6] = {0x02, 0, 0, 0, 0, 1};
    memcpy(f.data() + 6, src, 6);
    f[12] = 0x88;
    f[13] = 0xb5;
    return f;
}

struct mbuf* chain_of(const bytes& p) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = 0;
    m->m_pkthdr.pktlen = 0;
    m_copyback(m, 0, static_cast<int>(p.size()), p.data());
    return m;
}

int rd(int unit, size_t n, bytes* out) {
    out->assign(n, 0xee);
    kuio k(out->data(), n, UIO_READ);
    const int error = tap_dev_read(unit, &k.uio, 0);
    out->resize(n - k.uio.uio_resid);
    return error;
}

int wr(int unit, bytes p) {
    kuio k(p.data(), p.size(), UIO_WRITE);
    return tap_dev_write(unit, &k.uio, 0);
}

// net.link.tap.<name> read, and written when text is given.
int addr_sysctl(int unit, std::string* out, const char* text = nullptr) {
    char buf[32] = {};
    size_t len = sizeof buf;
    const int mib[4] = {4, AF_LINK, tap_node, unit};
    sysctl_lock(text != nullptr);
    const int error = sysctl_dispatch(mib, 4, buf, &len, text, text != nullptr ? strlen(text) + 1 : 0, mib, curlwp,
                                      &sysctl_root);
    sysctl_unlock();
    if (out != nullptr) *out = buf;
    return error;
}

// Frames queued on the interface as the Ethernet layer's output would.
void queue_frames(struct ifnet* ifp, int n, size_t len) {
    for (int i = 0; i < n; i++) if_enqueue_tail(&ifp->if_snd, chain_of(frame(len, lladdr(ifp))));
    ifp->if_start(ifp);
}

class Tap : public ::testing::Test, protected fd_test::test_process {
protected:
    static void SetUpTestSuite() {
        net_host_setup();
        static bool once;
        if (once) return;
        once = true;
        net_host_random();
        sysctl_init();
        kauth_test::scopes_up();
        secmodel_suser_init();
        secmodel_suser_start();
        prop_test_init();
        config_init();
        // The host configuration's driver record, should start-up not have
        // registered it.
        (void)config_cfdriver_attach(&tap_cd);
        ifinit1();
        if (bpf_ops == nullptr) bpf_setops();
        tapattach(1);
    }
    void SetUp() override {
        net_host_setup();
        host::softints_enable(true);
        start(4242);
        root.emplace(kauth_test::kRoot);
        mbufs_before = pool_cache_outstanding(mb_cache);
    }
    void TearDown() override {
        for (int u : made)
            if (struct ifnet* ifp = unit_if(u); ifp != nullptr) (void)tap_clone_destroy(ifp);
        finish();
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_before) << "mbufs left behind";
        root.reset();
    }

    struct ifnet* make(int unit) {
        EXPECT_EQ(tap_clone_create(&tap_cloners, unit), 0);
        made.push_back(unit);
        return unit_if(unit);
    }
    // The cloning node's open: the new descriptor's file, or null.
    struct file* clone_open(int* error = nullptr) {
        const int e = tap_cdevsw.d_open(tap_dev(TAP_CLONER), FREAD | FWRITE, 0, curlwp);
        if (error != nullptr) *error = e;
        if (e != E_MOVE_OPEN) return nullptr;
        return tp.p_fd->fd_slots->sa_slot[curlwp->l_dupfd]->fdf_file;
    }
    int close_fp(struct file* fp) {
        for (unsigned fd = 0; fd < curlwp->l_fd->fd_slots->sa_count; fd++) {
            auto* const slot = curlwp->l_fd->fd_slots->sa_slot[fd];
            if (slot != nullptr && slot->fdf_file == fp) {
                (void)fd_getfile(fd);
                return fd_close(fd);
            }
        }
        return EBADF;
    }
    static int file_unit(struct file* fp) { return static_cast<int>(reinterpret_cast<intptr_t>(fp->f_data)); }

    std::optional<kauth_test::acting_as> root;
    std::vector<int> made;
    unsigned mbufs_before = 0;
};

TEST_F(Tap, EachCloneOpenMakesAnInterfaceThatItsCloseRemoves) {
    struct file* a = clone_open();
    struct file* b = clone_open();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const int ua = file_unit(a), ub = file_unit(b);
    EXPECT_NE(ua, ub);
    struct ifnet* ifa = unit_if(ua);
    ASSERT_NE(ifa, nullptr);
    ASSERT_NE(unit_if(ub), nullptr);
    EXPECT_EQ(ifa->if_type, IFT_ETHER);
    EXPECT_EQ(ifa->if_flags & (IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST), IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    EXPECT_EQ(softc(ifa)->sc_flags & TAP_INUSE, TAP_INUSE);
    const bytes mac = lladdr(ifa);
    ASSERT_EQ(mac.size(), 6u);
    EXPECT_EQ(bytes(mac.begin(), mac.begin() + 3), (bytes{0xf2, 0x0b, 0xa4}));
    // The descriptor's own name request.
    char name[144] = {};
    EXPECT_EQ(a->f_fileops->fo_ioctl(a, TAPGIFNAME, name), 0);
    EXPECT_STREQ(name, ifa->if_xname);
    // Its status: the tap major with the unit, the opener's ids, the
    // unit's times, nothing else.
    struct tap_stat_fields st;
    ASSERT_EQ(tap_stat_probe(a, &st), 0);
    EXPECT_EQ(st.dev, static_cast<uint64_t>(devsw_dev(kTapMajor, static_cast<uint32_t>(ua))));
    EXPECT_EQ(st.uid, 0u);
    EXPECT_EQ(st.gid, 0u);
    EXPECT_EQ(st.rdev, 0u);
    EXPECT_EQ(st.ino, 0u);
    EXPECT_EQ(st.mode, 0u);
    EXPECT_EQ(st.ctime, st.birthtime);
    EXPECT_EQ(st.atime, softc(ifa)->sc_atime.tv_sec);
    EXPECT_TRUE(st.rest_zero);
    // The cloner leaves a descriptor's unit alone: the number must not
    // pass to another unit while the descriptor holds it.
    EXPECT_EQ(tap_clone_destroy(ifa), EBUSY);
    EXPECT_EQ(unit_if(ua), ifa);
    EXPECT_EQ(close_fp(a), 0);
    EXPECT_EQ(unit_if(ua), nullptr);
    EXPECT_NE(unit_if(ub), nullptr);
    EXPECT_EQ(close_fp(b), 0);
    EXPECT_EQ(unit_if(ub), nullptr);
}

TEST_F(Tap, NumberedNodesOpenOnceAndNeedTheirUnit) {
    EXPECT_EQ(tap_cdev_open(tap_dev(3), FREAD, 0, curlwp), ENXIO);
    struct ifnet* ifp = make(3);
    ASSERT_NE(ifp, nullptr);
    EXPECT_STREQ(ifp->if_xname, "tap3");
    EXPECT_EQ(tap_cdev_open(tap_dev(3), FREAD, 0, curlwp), 0);
    EXPECT_EQ(tap_cdev_open(tap_dev(3), FREAD, 0, curlwp), EBUSY);
    EXPECT_EQ(tap_cdev_close(tap_dev(3), 0, 0, curlwp), 0);
    // One opened by number survives its close.
    EXPECT_EQ(unit_if(3), ifp);
    EXPECT_EQ(tap_cdev_open(tap_dev(3), FREAD, 0, curlwp), 0);
    EXPECT_EQ(tap_cdev_close(tap_dev(3), 0, 0, curlwp), 0);
    EXPECT_EQ(tap_clone_create(&tap_cloners, 3), ENXIO) << "a unit made twice";
}

TEST_F(Tap, AnOrdinaryUserCanOpenNeitherNode) {
    make(4);
    kauth_test::acting_as user(kauth_test::kUser);
    int error = 0;
    EXPECT_EQ(clone_open(&error), nullptr);
    EXPECT_EQ(error, EPERM);
    EXPECT_EQ(tap_cdev_open(tap_dev(4), FREAD, 0, curlwp), EPERM);
    EXPECT_EQ(softc(unit_if(4))->sc_flags & TAP_INUSE, 0);
}

TEST_F(Tap, ReadsNeedTheInterfaceUpAndGiveOneFrame) {
    struct ifnet* ifp = make(5);
    ASSERT_EQ(tap_cdev_open(tap_dev(5), FREAD | FWRITE, 0, curlwp), 0);
    bytes got;
    EXPECT_EQ(rd(5, 100, &got), EHOSTDOWN);
    ifp->if_flags |= IFF_UP;
    int on = 1;
    ASSERT_EQ(tap_dev_ioctl(5, FIONBIO, &on, curlwp), 0);
    EXPECT_EQ(rd(5, 100, &got), EWOULDBLOCK);
    queue_frames(ifp, 2, 300);
    EXPECT_NE(ifp->if_flags & IFF_OACTIVE, 0);
    int n = 0;
    EXPECT_EQ(tap_dev_ioctl(5, FIONREAD, &n, curlwp), 0);
    EXPECT_EQ(n, 300);
    EXPECT_EQ(tap_dev_poll(5, POLLIN | POLLOUT, curlwp), POLLIN | POLLOUT);
    ASSERT_EQ(rd(5, 64, &got), 0);
    const bytes want = frame(300, lladdr(ifp));
    EXPECT_EQ(got, bytes(want.begin(), want.begin() + 64));
    ASSERT_EQ(rd(5, 2000, &got), 0);
    EXPECT_EQ(got.size(), 300u);
    EXPECT_EQ(ifp->if_opackets, 2u);
    EXPECT_EQ(rd(5, 100, &got), EWOULDBLOCK);
    EXPECT_EQ(tap_dev_poll(5, POLLIN, curlwp), 0);
    EXPECT_EQ(tap_cdev_close(tap_dev(5), 0, 0, curlwp), 0);
}

TEST_F(Tap, ClosingCountsQueuedFramesAsSent) {
    struct ifnet* ifp = make(6);
    ASSERT_EQ(tap_cdev_open(tap_dev(6), FREAD | FWRITE, 0, curlwp), 0);
    queue_frames(ifp, 3, 64);
    EXPECT_EQ(ifp->if_snd.ifq_len, 3);
    EXPECT_EQ(tap_cdev_close(tap_dev(6), 0, 0, curlwp), 0);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    EXPECT_EQ(ifp->if_opackets, 3u);
    EXPECT_EQ(ifp->if_flags & IFF_OACTIVE, 0);
    // Nobody has it open: output is counted and freed at once.
    queue_frames(ifp, 2, 64);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    EXPECT_EQ(ifp->if_opackets, 5u);
}

// The Ethernet layer takes a written frame as received; the bound is a
// jumbo frame, past which nothing is built.
TEST_F(Tap, WritesAreReceivedUpToTheJumboBound) {
    struct ifnet* ifp = make(7);
    ifp->if_flags |= IFF_UP | IFF_RUNNING;
    const struct {
        size_t len;
        int error;
    } rows[] = {{60, 0}, {1514, 0}, {9000, 0}, {TAP_WRITE_MAX, 0}, {TAP_WRITE_MAX + 1, EMSGSIZE}, {65536, EMSGSIZE}};
    uint64_t in = 0;
    for (const auto& r : rows) {
        const unsigned before = pool_cache_outstanding(mb_cache);
        EXPECT_EQ(wr(7, frame(r.len, lladdr(ifp))), r.error) << r.len;
        if (r.error == 0) in++;
        EXPECT_EQ(ifp->if_ipackets, in) << r.len;
        EXPECT_EQ(pool_cache_outstanding(mb_cache), before) << "frame of " << r.len << " left behind";
    }
    EXPECT_GT(ifp->if_ibytes, 0u) << "the Ethernet layer saw the frames";
}

TEST_F(Tap, TheLinkAddressChangesThroughSysctlAndTheRequest) {
    struct ifnet* ifp = make(8);
    std::string text;
    ASSERT_EQ(addr_sysctl(8, &text), 0);
    EXPECT_EQ(text.size(), 17u);
    EXPECT_EQ(text.substr(0, 9), "f2:0b:a4:");
    ASSERT_EQ(addr_sysctl(8, nullptr, "02:00:00:aa:bb:cc"), 0);
    EXPECT_EQ(lladdr(ifp), (bytes{0x02, 0x00, 0x00, 0xaa, 0xbb, 0xcc}));
    const char* refused[] = {"02:00:00", "2:0:0:a:b", "02:00:00:aa:bb:zz"};
    for (const char* t : refused) EXPECT_EQ(addr_sysctl(8, nullptr, t), EINVAL) << t;
    EXPECT_EQ(lladdr(ifp), (bytes{0x02, 0x00, 0x00, 0xaa, 0xbb, 0xcc}));
    ASSERT_EQ(addr_sysctl(8, nullptr, "2:0:0:a:b:c"), 0);
    EXPECT_EQ(lladdr(ifp), (bytes{0x02, 0x00, 0x00, 0x0a, 0x0b, 0x0c}));

    uint8_t req[64] = {};
    req[16] = 8;
    req[17] = AF_LINK;
    const uint8_t mac[6] = {0x06, 1, 2, 3, 4, 5};
    memcpy(req + 18, mac, 6);
    ASSERT_EQ(tap_ioctl(ifp, SIOCSIFPHYADDR, req), 0);
    EXPECT_EQ(lladdr(ifp), bytes(mac, mac + 6));
    ASSERT_EQ(addr_sysctl(8, &text), 0);
    EXPECT_EQ(text, "06:01:02:03:04:05");
    req[17] = AF_INET;
    EXPECT_EQ(tap_ioctl(ifp, SIOCSIFPHYADDR, req), EINVAL);
}

TEST_F(Tap, MediaAreSetAndReported) {
    struct ifnet* ifp = make(9);
    struct ifreq ifr = {};
    strlcpy(ifr.ifr_name, ifp->if_xname, IFNAMSIZ);
    int word = IFM_ETHER | 6 | 0x00100000;  // 100baseTX, full duplex
    memcpy(reinterpret_cast<char*>(&ifr) + 16, &word, sizeof word);
    ASSERT_EQ(tap_ioctl(ifp, SIOCSIFMEDIA, &ifr), 0);
    struct ifmediareq req = {};
    strlcpy(req.ifm_name, ifp->if_xname, sizeof req.ifm_name);
    ASSERT_EQ(tap_ioctl(ifp, SIOCGIFMEDIA, &req), 0);
    EXPECT_EQ(req.ifm_current, word);
    EXPECT_EQ(req.ifm_active, word);
    EXPECT_EQ(req.ifm_count, 7);
    word = IFM_ETHER | 4;  // a subtype not offered
    memcpy(reinterpret_cast<char*>(&ifr) + 16, &word, sizeof word);
    EXPECT_NE(tap_ioctl(ifp, SIOCSIFMEDIA, &ifr), 0);
}

TEST_F(Tap, DeviceRequestsOfAMissingUnitOrUnknownCommand) {
    make(10);
    int v = 0;
    EXPECT_EQ(tap_dev_ioctl(10, _IOW('t', 1, int), &v, curlwp), ENOTTY);
    EXPECT_EQ(tap_dev_ioctl(55, FIONBIO, &v, curlwp), ENXIO);
    EXPECT_EQ(tap_dev_poll(55, POLLIN, curlwp), POLLERR);
    bytes got;
    EXPECT_EQ(rd(55, 10, &got), ENXIO);
    EXPECT_EQ(wr(55, bytes(60)), ENXIO);
    v = 1;
    ASSERT_EQ(tap_dev_ioctl(10, FIOASYNC, &v, curlwp), 0);
    EXPECT_NE(softc(unit_if(10))->sc_sih, nullptr);
    v = 0;
    ASSERT_EQ(tap_dev_ioctl(10, FIOASYNC, &v, curlwp), 0);
    EXPECT_EQ(softc(unit_if(10))->sc_sih, nullptr);
}

}  // namespace
