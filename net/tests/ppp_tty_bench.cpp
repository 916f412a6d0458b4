// Instruction cost of the asynchronous PPP line, profiled by name by
// tools/bench-kernel.sh: pppinput for each character of 32 received
// frames, and pppasyncstart over 32 frames sent, each frame 1,504 bytes
// (PPP header and 1,500 random bytes) under the default escape map, on a
// terminal whose transmitter takes everything at once.

#include "kern/tests/ktest_thread.h"
#include "lib/libkern/libkern.h"
#include "net/if_pppvar.h"
#include "net/ppp_tty.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/tty_board_support.h"
#include "net/bpf.h"
#include "net/tests/socket_setup.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "sys/ktest.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/tty.h"

namespace {

constexpr int kFrames = 32;
constexpr int kData = 1500;
constexpr int kFrameBytes = PPP_HDRLEN + kData;

uint32_t rng_state = 1662;
uint8_t next_random() {
    rng_state = rng_state * 1103515245u + 12345u;
    return static_cast<uint8_t>(rng_state >> 16);
}

void fill_random(uint8_t* p, int n) {
    for (int i = 0; i < n; i++) p[i] = next_random();
}

// The transmitter: everything queued leaves at once.
void drain_all(struct tty* tp) { ndflush(&tp->out_queue, tp->out_queue.cl_count); }

// The bench's thread may set the discipline (it runs before start-up's
// security models and credentials).
int ppp_bench_cb(kauth_cred_t, kauth_action_t action, void*, void*, void*, void*, void*) {
    return action == KAUTH_NETWORK_INTERFACE_PPP ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
}

// The interface layer, the terminals and the PPP pseudo-device as start-up
// makes them, once: the bench cases run before start-up's steps.
void ppp_up() {
    static bool done;
    socket_test_setup();
    ktest_terminals_up();
    if (done) return;
    done = true;
    kauth_test::scopes_up();
    (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, ppp_bench_cb, nullptr);
    if (bpf_ops == nullptr) bpf_setops();
    pppattach(1);
}

// A line under the PPP discipline, and its unit.  Left open: closing
// destroys the interface, and taking its soft interrupt away waits on a
// cross-call, which the bench's thread (before start-up's steps) cannot.
struct ppp_line {
    struct tty* tp = nullptr;
    struct ppp_softc* sc = nullptr;
    int error = 0;
    ppp_line() {
        ppp_up();
        tp = tty_alloc();
        tp->termios.c_cflag = CREAD | CLOCAL;
        tp->termios.in_speed = tp->termios.out_speed = 115200;
        tp->start_output = drain_all;
        tty_attach(tp);
        struct linedisc* d = ttyldisc_lookup("ppp");
        if (d == nullptr) {
            error = ENXIO;
            return;
        }
        ttyldisc_release(tp->disc);
        mutex_enter(&tty_lock);
        tp->disc = d;
        mutex_exit(&tty_lock);
        error = ttyldisc_open(tp, NODEV);
        sc = static_cast<struct ppp_softc*>(tp->disc_private);
    }
};

// The line bytes of a frame under the default map: escaped data, FCS and
// a closing flag.  Returns the length.
int encode(const uint8_t* f, int n, uint8_t* out) {
    int k = 0;
    const auto put = [&](uint8_t b) {
        if (b < 0x20 || b == PPP_FLAG || b == PPP_ESCAPE) {
            out[k++] = PPP_ESCAPE;
            out[k++] = b ^ PPP_TRANS;
        } else {
            out[k++] = b;
        }
    };
    const uint16_t fcs = static_cast<uint16_t>(~pppfcs(PPP_INITFCS, f, n));
    for (int i = 0; i < n; i++) put(f[i]);
    put(static_cast<uint8_t>(fcs & 0xff));
    put(static_cast<uint8_t>(fcs >> 8));
    out[k++] = PPP_FLAG;
    return k;
}

}  // namespace

KTEST_AT(bench, ppp_async_input, KTEST_POINT_ROOT) {
    ktest_fresh_thread t;
    ppp_line line;
    KT_ASSERT_EQ(line.error, 0);
    static uint8_t frame[kFrameBytes];
    static uint8_t wire[2 * (kFrameBytes + PPP_FCSLEN) + 1];
    const uint32_t packets = line.sc->sc_stats.ppp_ipackets;
    (void)ttyldisc_rint(PPP_FLAG, line.tp);
    for (int i = 0; i < kFrames; i++) {
        frame[0] = PPP_ALLSTATIONS;
        frame[1] = PPP_UI;
        frame[2] = 0x00;
        frame[3] = 0x21;
        fill_random(frame + PPP_HDRLEN, kData);
        const int n = encode(frame, kFrameBytes, wire);
        for (int k = 0; k < n; k++) (void)ttyldisc_rint(wire[k], line.tp);
        pppintr(line.sc);  // the unit's soft interrupt takes the frame
    }
    KT_EXPECT_EQ(line.sc->sc_stats.ppp_ierrors, 0u);
    KT_EXPECT_EQ(line.sc->sc_stats.ppp_ipackets - packets, static_cast<uint32_t>(kFrames));
}

KTEST_AT(bench, ppp_async_output, KTEST_POINT_ROOT) {
    ktest_fresh_thread t;
    ppp_line line;
    KT_ASSERT_EQ(line.error, 0);
    const uint32_t obytes = line.sc->sc_stats.ppp_obytes;
    struct sockaddr dst;
    memset(&dst, 0, sizeof dst);
    dst.sa_family = AF_UNSPEC;
    dst.sa_data[0] = static_cast<char>(PPP_ALLSTATIONS);
    dst.sa_data[1] = PPP_UI;
    dst.sa_data[2] = 0x00;
    dst.sa_data[3] = 0x21;
    for (int i = 0; i < kFrames; i++) {
        struct mbuf* m = m_getcl(MBUF_WAIT, MT_DATA, M_PKTHDR);
        KT_ASSERT_TRUE(m != nullptr);
        fill_random(mtod(m, uint8_t*), kData);
        m->m_len = m->m_pkthdr.pktlen = kData;
        KT_ASSERT_EQ((*line.sc->sc_if.if_output)(&line.sc->sc_if, m, &dst, nullptr), 0);
    }
    // The unit's soft interrupt, as often as the line drains.
    for (int i = 0; i < 10 * kFrames && (line.sc->sc_outm != nullptr || !IF_IS_EMPTY(&line.sc->sc_if.if_snd)); i++)
        pppintr(line.sc);
    // Every frame byte left, with its escapes, FCS and flags.
    KT_EXPECT_TRUE(line.sc->sc_stats.ppp_obytes - obytes > static_cast<uint32_t>(kFrames * kFrameBytes));
    KT_EXPECT_EQ(line.sc->sc_stats.ppp_opackets, static_cast<uint32_t>(kFrames));
}
