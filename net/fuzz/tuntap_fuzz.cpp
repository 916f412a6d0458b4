// libFuzzer target: a tun unit and a tap unit through their device
// entry points and interface hooks.  The input is a flags byte (tun's
// header mode: 0 bare, 1 family, 2 address; 4 the tap also in use), then
// records (operation byte, length byte, bytes): a write to tun, output
// routed into tun with a family from the operation, a read of tun of the
// record's length, a frame written to the tap, a read of the tap, a tun
// device request, a frame queued on the tap as the Ethernet layer's
// output would, and an MTU request.  Every input opens both devices
// afresh and closes them at the end; mbufs and clusters return to their
// pools.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kern/tests/kauth_test_support.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_tap.h"
#include "net/if_tun.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/socket.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "sys/ttycom.h"
#include "sys/uio.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}

namespace {

int allow_cb(kauth_cred_t, kauth_action_t, void*, void*, void*, void*, void*) { return KAUTH_RESULT_ALLOW; }
void no_handler(void*) {}

constexpr dev_t kTun = (33u << 8) | 0u;  // tun0
constexpr int kTapUnit = 0;

struct ifnet* tun_ifp;
struct ifnet* tap_ifp;

void once() {
    static bool done;
    if (done) return;
    done = true;
    host::reset_machine_state();
    net_host_setup();
    net_host_random();
    sysctl_init();
    kauth_test::scopes_up();
    (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, allow_cb, nullptr);
    prop_test_init();
    config_init();
    (void)config_cfdriver_attach(&tap_cd);
    ifinit1();
    if (bpf_ops == nullptr) bpf_setops();
    host::softints_enable(true);
    ip_pktq = pktq_create(4096, no_handler, nullptr);
    ip6_pktq = pktq_create(4096, no_handler, nullptr);
    tunattach(1);
    tapattach(1);
    if (tunopen(kTun, FREAD | FWRITE, 0, curlwp) != 0) abort();
    if (tunclose(kTun, 0, 0, curlwp) != 0) abort();
    tun_ifp = ifunit("tun0");
    if (tap_clone_create(&tap_cloners, kTapUnit) != 0) abort();
    tap_ifp = ifunit("tap0");
    if (tun_ifp == nullptr || tap_ifp == nullptr) abort();
    // An address with a peer, so that the unit is ready once open.
    auto* ifa = static_cast<struct ifaddr*>(kern_malloc(sizeof(struct ifaddr) + 64, M_ZEROFILL));
    auto* a = reinterpret_cast<struct sockaddr_in*>(ifa + 1);
    a[0].sin_length = a[1].sin_length = sizeof a[0];
    a[0].sin_family = a[1].sin_family = AF_INET;
    a[0].sin_addr.s_addr = htonl(0xc0000201);
    a[1].sin_addr.s_addr = htonl(0xc0000202);
    ifa->ifa_addr = reinterpret_cast<struct sockaddr*>(&a[0]);
    ifa->ifa_dstaddr = reinterpret_cast<struct sockaddr*>(&a[1]);
    ifa->ifa_ifp = tun_ifp;
    ifa_insert(tun_ifp, ifa);
}

void drain_queues() {
    for (pktqueue_t* pq : {ip_pktq, ip6_pktq})
        while (struct mbuf* m = pktq_dequeue(pq)) m_freem(m);
}

struct mbuf* chain_of(const uint8_t* p, size_t n) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = 0;
    m->m_pkthdr.pktlen = 0;
    m_copyback(m, 0, static_cast<int>(n), p);
    return m;
}

int write_to(int (*fn)(dev_t, struct uio*, int), dev_t dev, const uint8_t* p, size_t n) {
    static uint8_t copy[70000];
    memcpy(copy, p, n);
    struct iovec iov = {copy, n};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = n;
    uio.uio_rw = UIO_WRITE;
    uio_setup_sysspace(&uio);
    return fn(dev, &uio, 0);
}

int read_from(int (*fn)(dev_t, struct uio*, int), dev_t dev, size_t n) {
    static uint8_t buf[70000];
    struct iovec iov = {buf, n};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = n;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    return fn(dev, &uio, 0);
}

const sa_family_t families[] = {AF_INET, AF_INET6, AF_UNSPEC, AF_APPLETALK};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    once();
    if (size < 1) return 0;
    const unsigned mb0 = pool_cache_outstanding(mb_cache);
    const unsigned cl0 = pool_cache_outstanding(mcl_cache);
    const dev_t tap = devsw_dev(169, kTapUnit);
    if (tunopen(kTun, FREAD | FWRITE, 0, curlwp) != 0) abort();
    // State a device keeps across opens is set afresh, so that an input
    // does the same whatever ran before it: reads never sleep.
    int v = 1;
    (void)tunioctl(kTun, FIONBIO, &v, 0, curlwp);
    (void)tap_dev_ioctl(kTapUnit, FIONBIO, &v, curlwp);
    v = 0;
    (void)tunioctl(kTun, FIOASYNC, &v, 0, curlwp);
    v = IFF_POINTOPOINT;
    (void)tunioctl(kTun, TUNSIFMODE, &v, 0, curlwp);
    struct ifaddr* ifa = nullptr;
    IFADDR_FOREACH(ifa, tun_ifp) {
        if (ifa->ifa_addr->sa_family == AF_INET) (void)tun_ioctl(tun_ifp, SIOCINITIFADDR, ifa);
    }
    v = (data[0] & 3) == 1;
    (void)tunioctl(kTun, TUNSIFHEAD, &v, 0, curlwp);
    v = (data[0] & 3) == 2;
    (void)tunioctl(kTun, TUNSLMODE, &v, 0, curlwp);
    const bool tap_open = (data[0] & 4) != 0;
    if (tap_open) {
        if (tap_cdev_open(tap, FREAD | FWRITE, 0, curlwp) != 0) abort();
    }
    tap_ifp->if_flags |= IFF_UP | IFF_RUNNING;

    for (size_t at = 1; at + 2 <= size;) {
        const uint8_t op = data[at];
        size_t len = data[at + 1];
        at += 2;
        if (op & 0x80) len = len * 64;  // up to 16 KiB
        if (len > size - at) len = size - at;
        const uint8_t* rec = data + at;
        at += len;
        switch (op & 7) {
        case 0:
            (void)write_to(tunwrite, kTun, rec, len);
            break;
        case 1: {
            if (len == 0) break;
            struct sockaddr_storage dst = {};
            auto* sa = reinterpret_cast<struct sockaddr*>(&dst);
            sa->sa_family = families[(op >> 3) & 3];
            sa->sa_len = sa->sa_family == AF_INET6 ? 28 : 16;
            if (tun_output(tun_ifp, chain_of(rec, len), sa, nullptr) != 0) abort();
            break;
        }
        case 2:
            (void)read_from(tunread, kTun, len);
            break;
        case 3: {
            // Only frames nothing above Ethernet takes: the tap's own path
            // is the target, not every protocol's input.
            static uint8_t frame[70000];
            memcpy(frame, rec, len);
            if (len >= 14) frame[12] = 0x88, frame[13] = 0xb5;
            (void)write_to(tap_cdev_write, tap, frame, len);
            break;
        }
        case 4:
            (void)read_from(tap_cdev_read, tap, len);
            break;
        case 5: {
            static const unsigned long cmds[] = {TUNSIFHEAD, TUNSLMODE, TUNSIFMODE, FIONREAD,
                                                 FIOASYNC,   TUNGIFHEAD, TUNSDEBUG, 0};
            int arg = len > 1 ? rec[1] : 0;
            const unsigned long cmd = cmds[(len > 0 ? rec[0] : 0) & 7];
            if (cmd == TUNSDEBUG) arg = 0;  // the debug texts only slow the run
            (void)tunioctl(kTun, cmd, &arg, 0, curlwp);
            break;
        }
        case 6:
            if (len == 0) break;
            if (!IF_QFULL(&tap_ifp->if_snd)) {
                if_enqueue_tail(&tap_ifp->if_snd, chain_of(rec, len));
                tap_ifp->if_start(tap_ifp);
            }
            break;
        case 7: {
            struct ifreq ifr = {};
            ifr.ifr_mtu = len > 1 ? rec[0] << 8 | rec[1] : 0;
            (void)tun_ioctl(tun_ifp, SIOCSIFMTU, &ifr);
            break;
        }
        }
    }
    host::softints_run();
    (void)tunclose(kTun, 0, 0, curlwp);
    if (tap_open) (void)tap_cdev_close(tap, 0, 0, curlwp);
    tun_ifp->if_flags &= static_cast<short>(~IFF_UP);
    drain_queues();
    if (tun_ifp->if_snd.ifq_len != 0 || tap_ifp->if_snd.ifq_len != 0) abort();
    if (pool_cache_outstanding(mb_cache) != mb0 || pool_cache_outstanding(mcl_cache) != cl0) abort();
    return 0;
}
