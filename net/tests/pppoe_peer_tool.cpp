// The kernel's PPPoE client on a Linux tap, for tests/net/pppoe_server_check.py:
// frames the tap carries go through Ethernet input to pppoe0, what etest0
// sends is written back to the tap, and the virtual clock follows the
// wall clock.  The engine is the test recorder
// (net/tests/pppoe_engine_doubles.h): the tool holds a session only as
// far as discovery goes.  Built with PPPOE_REAL_ENGINE (pppoe_session_tool)
// the engine is the real core and LCP, the network and authentication
// protocols its test stand-ins: the interface is brought up as ifconfig
// does, LCP runs over the session, and DOWN seconds after LCP opened the
// interface is taken down.
//
//     pppoe_peer_tool TAP SECONDS
//     pppoe_session_tool TAP SECONDS DOWN
//
// Prints one line per event: "state N" on each state change, "session
// 0xS from MAC" on PADS, "cleared after frame N" when the session ends
// (N counts the discovery frames received, from 1), and the kernel's
// console lines prefixed "console: ".  Exits 0 once a session has been
// held and cleared, 1 at the time limit.

#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/bpf.h"
#include "net/if_ether.h"
#include "net/if_pppoe.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#ifndef PPPOE_REAL_ENGINE
#include "net/tests/pppoe_engine_doubles.h"
#endif
#include "sys/cprng.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/rnd.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

namespace {

// Linux's tap requests (its headers clash with the kernel's net/if.h).
constexpr unsigned long kTunSetIff = 0x400454caul;
constexpr short kTunTap = 0x0002, kTunNoPi = 0x1000;
// SIOCSIFFLAGS (sys/sockio.h, whose fcntl.h clashes with the host's).
constexpr u_long kSetFlags = 0x80906910ul;

const uint8_t kBoardMac[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};
int tap_fd = -1;
struct ethercom ec;

void to_tap(struct ifnet* ifp) {
    while (struct mbuf* m = if_dequeue(&ifp->if_snd)) {
        std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.pktlen));
        m_copydata(m, 0, m->m_pkthdr.pktlen, b.data());
        m_freem(m);
        if (b.size() < 60) b.resize(60, 0);  // the wire's minimum
        (void)!write(tap_fd, b.data(), b.size());
    }
}

int open_tap(const char* name) {
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
    if (fd < 0) return -1;
    struct linux_tap_req {
        char name[16];
        short flags;
        char pad[22];
    } req{};
    strncpy(req.name, name, sizeof(req.name) - 1);
    req.flags = kTunTap | kTunNoPi;
    if (ioctl(fd, kTunSetIff, &req) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The host's monotonic clock by system call, into the host's own layout
// (two longs): the kernel's struct timespec and clock_gettime are the
// ones in scope here.
double now() {
    long ts[2] = {0, 0};
    (void)syscall(SYS_clock_gettime, 1 /* CLOCK_MONOTONIC */, ts);
    return static_cast<double>(ts[0]) + static_cast<double>(ts[1]) / 1e9;
}

void print_console() {
    std::string s = host::console_take();
    size_t at = 0;
    while (at < s.size()) {
        size_t nl = s.find('\n', at);
        if (nl == std::string::npos) nl = s.size();
        const std::string line = s.substr(at, nl - at);
        if (!line.empty() && line.find("sysctl") == std::string::npos) printf("console: %s\n", line.c_str());
        at = nl + 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef PPPOE_REAL_ENGINE
    if (argc != 4) {
        fprintf(stderr, "usage: pppoe_session_tool TAP SECONDS DOWN\n");
        return 2;
    }
    const double down_after = atof(argv[3]);
    double lcp_opened = -1;
#else
    if (argc != 3) {
        fprintf(stderr, "usage: pppoe_peer_tool TAP SECONDS\n");
        return 2;
    }
#endif
    setvbuf(stdout, nullptr, _IOLBF, 0);
    tap_fd = open_tap(argv[1]);
    if (tap_fd < 0) {
        perror(argv[1]);
        return 2;
    }
    const double limit = atof(argv[2]);

    host::reset_machine_state();
    net_host_setup();
    sysctl_init();
    softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    rnd_init();
    kern_cprng = cprng_strong_create("kernel", SPL_VM, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
    cprng_fast_init();
    ifinit1();
    if (bpf_ops == nullptr) bpf_setops();
    host::softints_enable(true);
    pppoeattach(1);

    struct ifnet* eth = &ec.ec_if;
    if_initname(eth, "etest", 0);
    eth->if_start = to_tap;
    if_attach(eth);
    ether_ifattach(eth, kBoardMac);
    eth->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;

    if (if_clone_create("pppoe0") != 0) return 2;
    struct ifnet* ifp = ifunit("pppoe0");
    auto* sc = static_cast<struct pppoe_softc*>(ifp->if_softc);
    struct pppoe_disc_params parms = {};
    strcpy(parms.eth_ifname, "etest0");
    if (pppoe_ioctl(ifp, PPPOE_SETDISC, &parms) != 0) return 2;
#ifdef PPPOE_REAL_ENGINE
    ifp->if_flags |= IFF_DEBUG;
    struct ifreq ifr = {};
    ifr.ifr_flags = static_cast<short>(ifp->if_flags | IFF_UP);
    if (pppoe_ioctl(ifp, kSetFlags, &ifr) != 0) return 2;
    int lcp_state = sc->sc_sppp.state[IDX_LCP];
#else
    ifp->if_flags |= IFF_UP | IFF_DEBUG;
    sc->sc_sppp.pp_tls(&sc->sc_sppp);
#endif

    const double start = now();
    int ticks = 0, state = sc->sc_state, disc_frames = 0;
    bool held = false;
    printf("state %d\n", state);
    while (now() - start < limit) {
        struct pollfd pfd = {tap_fd, POLLIN, 0};
        (void)poll(&pfd, 1, 10);
        uint8_t buf[2048];
        ssize_t n;
        while ((n = read(tap_fd, buf, sizeof(buf))) > 0) {
            if (n < 14) continue;
            if (buf[12] == 0x88 && buf[13] == 0x63) disc_frames++;
            struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
            m->m_len = 0;
            m->m_pkthdr.pktlen = 0;
            if (m_append(m, static_cast<int>(n), buf) != 1) abort();
            m->m_pkthdr.rcvif = eth;
            ether_input(eth, m);
            host::softints_run();
        }
        const int due = static_cast<int>((now() - start) * hz);
        if (due > ticks) {
            host::clock_advance(due - ticks);
            ticks = due;
        }
        print_console();
        if (sc->sc_state != state) {
            state = sc->sc_state;
            printf("state %d\n", state);
            if (state == PPPOE_STATE_SESSION) {
                held = true;
                printf("session 0x%04x from %02x:%02x:%02x:%02x:%02x:%02x\n", sc->sc_session, sc->sc_dest[0],
                       sc->sc_dest[1], sc->sc_dest[2], sc->sc_dest[3], sc->sc_dest[4], sc->sc_dest[5]);
            } else if (held && state == PPPOE_STATE_INITIAL) {
#ifdef PPPOE_REAL_ENGINE
                printf("cleared after frame %d, lcp state %d\n", disc_frames, sc->sc_sppp.state[IDX_LCP]);
#else
                printf("cleared after frame %d, carrier downs %d\n", disc_frames,
                       pppoe_test::engine(&sc->sc_sppp).downs);
#endif
                return 0;
            }
        }
#ifdef PPPOE_REAL_ENGINE
        if (sc->sc_sppp.state[IDX_LCP] != lcp_state) {
            lcp_state = sc->sc_sppp.state[IDX_LCP];
            printf("lcp %d phase %d\n", lcp_state, sc->sc_sppp.pp_phase);
            if (lcp_state == STATE_OPENED && lcp_opened < 0) lcp_opened = now();
        }
        if (lcp_opened >= 0 && down_after > 0 && now() - lcp_opened >= down_after) {
            printf("down\n");
            lcp_opened = -2;  // once
            ifr.ifr_flags = static_cast<short>(ifp->if_flags & ~IFF_UP);
            if (pppoe_ioctl(ifp, kSetFlags, &ifr) != 0) return 2;
        }
#endif
    }
    printf("time limit in state %d\n", sc->sc_state);
    return 1;
}
