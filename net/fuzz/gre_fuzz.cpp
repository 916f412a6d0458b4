// libFuzzer target: a GRE interface running raw GRE over lo0 (127.0.0.1
// to 127.0.0.2).  The input is records (operation byte, length byte,
// bytes): a datagram appended to the tunnel socket's receive buffer, with
// a control message in front when bit 4 of the operation is set, and the
// upcall woken; a packet for the output hook (the first byte picks the
// family); the soft interrupts; or a configuration command (the first
// byte picks it) on a request record filled with the bytes.  Every input
// starts from the same tunnel and deletes it at the end; mbufs and
// clusters return to their pools.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kern/kern_rnd_internal.h"
#include "lib/libkern/libkern.h"
#include "kern/tests/fd_test_process.h"
#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/if_gre.h"
#include "net/if_loop.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "appletalk/ddp_var.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "sys/callout.h"
#include "sys/cprng.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/rnd.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"

// Drives gre0 from both sides: datagrams placed straight into the tunnel socket's receive buffer
// and packets handed to gre_output, mixed with ioctls and soft interrupt runs. The first call
// builds the network once, and later inputs reach the interface through gif and its softc through
// sc. Each input runs configure, its records, a last run_softints and deconfigure, in that order.
// It aborts if a socket or descriptor survives, or if the pool counts differ from those at the
// start.
extern "C" struct domain inetdomain;

// The routing socket is left out of the build; its announcements go nowhere.
extern "C" {
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}
}

namespace {

// Points at gre0 once setup has cloned it; sc is the softc of the same interface.
struct ifnet* gif;
struct gre_softc* sc;
fd_test::test_process proc;

struct sockaddr_in sin_of(uint32_t a, uint16_t port = 0) {
    struct sockaddr_in s = {};
    s.sin_length = sizeof s;
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    s.sin_addr.s_addr = htonl(a);
    return s;
}

// A dst of 0 leaves the destination unset, as for the lo0 addresses. Returns in_control's error, 0
// on success.
int add_inet(struct ifnet* ifp, uint32_t addr, uint32_t mask, uint32_t dst) {
    struct in_alias_request r = {};
    strlcpy(r.name, ifp->if_xname, sizeof r.name);
    r.addr = sin_of(addr);
    r.mask = sin_of(mask);
    if (dst != 0) r.dstaddr = sin_of(dst);
    return in_control(nullptr, SIOCAIFADDR, &r, ifp);
}

// The limit of 32 rounds stops soft interrupts that keep rescheduling each other from hanging the
// run. Whatever collected on atintrq1 is then freed, so it does not count as lost mbufs.
void run_softints() {
    for (int i = 0; i < 32 && host::softints_pending() != 0; i++) host::softints_run();
    while (struct mbuf* m = if_dequeue(&atintrq1)) m_freem(m);
}

void setup() {
    host::reset_machine_state();
    net_host_setup();
    if (curcpu()->ci_data.cpu_callout == nullptr) callout_startup();
    sysctl_init();
    log_open = 1;
    softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    soinit2();
    (void)sb_max_set(262144);
    kauth_test::models_up();
    (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, socket_listener_cb, nullptr);
    (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, kauth_test::root_cb, nullptr);
    rnd_init();
    kern_cprng = cprng_strong_create("kernel", SPL_VM, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
    cprng_fast_init();
    host::softints_enable(true);
    ifinit1();
    domain_attach(&inetdomain);
    rt_init();
    in_init();
    atintrq1.ifq_maxlen = 8;
    proc.start(77);
    // Static, so it is not destroyed when setup returns: later inputs still issue configuration
    // ioctls.
    static kauth_test::acting_as root(kauth_test::kRoot);
    if (lo0ifp == nullptr) loopattach(1);
    if (if_flags_set(lo0ifp, static_cast<short>(lo0ifp->if_flags | IFF_UP)) != 0) abort();
    if (add_inet(lo0ifp, 0x7f000001, 0xff000000, 0) != 0) abort();
    if (add_inet(lo0ifp, 0x7f000002, 0xffffffff, 0) != 0) abort();
    greattach(1);
    if (if_clone_create("gre0") != 0) abort();
    gif = ifunit("gre0");
    sc = static_cast<struct gre_softc*>(gif->if_softc);
    // Takes the newest kernel thread as the one made by cloning gre0, so nothing may create
    // another thread in between. It is given the test process and its descriptor table, with a
    // reference held for it.
    struct lwp* t = host::kthreads_created.back().l;
    t->l_proc = &proc.tp;
    t->l_fd = proc.tp.p_fd;
    fd_hold(t);
    if (add_inet(gif, 0x0a010001, 0xffffffff, 0x0a010002) != 0) abort();
}

// Undoes what command records of an earlier input may have left. The interface goes down first,
// then gets its MTU and tunnel addresses, and only then comes up.
void configure() {
    struct ifreq ifr = {};
    ifr.ifr_flags = IFF_LINK0;
    (void)gre_ioctl(gif, SIOCSIFFLAGS, &ifr);
    struct ifreq mtu = {};
    mtu.ifr_mtu = GRE_MTU;
    (void)gre_ioctl(gif, SIOCSIFMTU, &mtu);
    struct if_linkaddrreq r = {};
    const struct sockaddr_in s = sin_of(0x7f000001), d = sin_of(0x7f000002);
    memcpy(&r.iflr_addr, &s, sizeof s);
    memcpy(&r.iflr_dstaddr, &d, sizeof d);
    if (gre_ioctl(gif, SIOCSLIFPHYADDR, &r) != 0) abort();
    ifr.ifr_flags = IFF_UP | IFF_LINK0;
    // Success alone is not enough: the socket must exist too, since receive has nowhere to put
    // datagrams without it.
    if (gre_ioctl(gif, SIOCSIFFLAGS, &ifr) != 0 || sc->sc_soparm.sp_so == nullptr) abort();
}

void deconfigure() {
    struct ifreq ifr = {};
    (void)gre_ioctl(gif, SIOCDIFPHYADDR, &ifr);
    // Deleting the tunnel addresses must close the socket and leave both descriptor fields at -1,
    // whatever the records did before.
    if (sc->sc_soparm.sp_so != nullptr || sc->sc_fd != -1 || sc->sc_nextfd != -1) abort();
    // Packets already queued for input outlive the tunnel and still hold mbufs, so they are worked
    // off before the pools are counted.
    run_softints();
    // Inner fragments wait for the rest of their datagram.
    ip_reass_drain();
}

void receive(uint8_t op, const uint8_t* p, size_t n) {
    struct socket* so = sc->sc_soparm.sp_so;
    // An earlier command record may have removed the tunnel; the datagram is then skipped.
    if (so == nullptr) return;
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = m->m_pkthdr.pktlen = 0;
    if (n > 0 && m_append(m, static_cast<int>(n), p) != 1) abort();
    struct mbuf* control = nullptr;
    if ((op & 0x10) != 0) {
        control = m_get(MBUF_WAIT, MT_CONTROL);
        struct cmsghdr c = {};
        // The length covers the header and four zero bytes of data, and m_len below is set to the
        // same total.
        c.cmsg_len = sizeof c + 4;
        c.cmsg_level = IPPROTO_IP;
        c.cmsg_type = 3;
        memcpy(mtod(control, void*), &c, sizeof c);
        memset(mtod(control, uint8_t*) + sizeof c, 0, 4);
        control->m_len = static_cast<int>(sizeof c + 4);
    }
    // The datagram claims to come from the tunnel's far end, as set in configure.
    const struct sockaddr_in from = sin_of(0x7f000002);
    // The socket lock covers both the append and the wakeup.
    solock(so);
    // On failure sbappendaddr has not taken the mbufs, so they are freed here. The wakeup follows
    // either way, so the upcall can also run with nothing new to read.
    if (sbappendaddr(&so->so_rcv, reinterpret_cast<const struct sockaddr*>(&from), m, control) == 0) {
        m_freem(m);
        m_freem(control);
    }
    sorwakeup(so);
    sounlock(so);
}

void output(const uint8_t* p, size_t n) {
    if (n == 0) return;
    static const sa_family_t families[] = {AF_INET, AF_INET6, AF_APPLETALK, AF_LOCAL};
    struct sockaddr dst = {};
    dst.sa_len = sizeof dst;
    // The first byte is a selector and not part of the packet: 5 % 4 = 1 picks AF_INET6, and its
    // bit 2 also turns on the data shift below. A one-byte record therefore sends an empty packet.
    dst.sa_family = families[p[0] % 4];
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = m->m_pkthdr.pktlen = 0;
    // Some packets come without room in front for the header.
    if ((p[0] & 4) != 0) m->m_data += MHLEN - 16;
    if (n > 1 && m_append(m, static_cast<int>(n - 1), p + 1) != 1) abort();
    (void)gre_output(gif, m, &dst, nullptr);
}

void command(const uint8_t* p, size_t n) {
    if (n == 0) return;
    static const u_long cmds[] = {GRESADDRS, GRESADDRD, SIOCSLIFPHYADDR, SIOCGLIFPHYADDR, GREGADDRS,
                                  GREGADDRD, GRESPROTO, GREGPROTO,       GREDSOCK,        SIOCDIFPHYADDR,
                                  SIOCSIFFLAGS, SIOCSIFMTU, SIOCGIFMTU,  SIOCADDMULTI};
    // Large enough for either request layout, and zeroed so that bytes the record does not supply
    // are defined.
    union {
        struct ifreq ifr;
        struct if_linkaddrreq lifr;
    } req;
    memset(&req, 0, sizeof req);
    // The table has 14 commands, so a first byte of 24 picks index 10, SIOCSIFFLAGS.
    const u_long cmd = cmds[p[0] % (sizeof cmds / sizeof cmds[0])];
    // The size is encoded in the command number. The copy below starts after the name field, which
    // stays zero, and is cut to what remains of the request; n is at least 1, so n - 1 cannot
    // wrap.
    const size_t room = IOCPARM_LEN(cmd);
    memcpy(reinterpret_cast<uint8_t*>(&req) + IFNAMSIZ, p + 1, n - 1 < room - IFNAMSIZ ? n - 1 : room - IFNAMSIZ);
    (void)gre_ioctl(gif, cmd, &req);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    net_host_setup();
    if (size > 4096) return 0;
    // Counted before configure, so the tunnel's own mbufs must be back as well once deconfigure is
    // done.
    const unsigned nmb = pool_cache_outstanding(mb_cache), ncl = pool_cache_outstanding(mcl_cache);
    configure();
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t op = data[at];
        // The loop condition guarantees at + 2 <= size, so the remainder cannot wrap; a length
        // byte that is too large is cut to it.
        const size_t n = data[at + 1] < size - at - 2 ? data[at + 1] : size - at - 2;
        const uint8_t* p = data + at + 2;
        at += 2 + n;
        // The low two bits choose the action and bit 4 matters only to receive: 0x10 is a datagram
        // with a control message, 0x00 one without.
        switch (op & 3) {
            case 0:
                receive(op, p, n);
                break;
            case 1:
                output(p, n);
                break;
            case 2:
                run_softints();
                break;
            default:
                command(p, n);
                break;
        }
    }
    // Pending work runs while the tunnel still exists; deconfigure then repeats this for what is
    // left after its removal.
    run_softints();
    deconfigure();
    if (pool_cache_outstanding(mb_cache) != nmb || pool_cache_outstanding(mcl_cache) != ncl) abort();
    return 0;
}
