// libFuzzer target: bytes of a serial line through the "ppp" discipline
// into a PPP unit, whose soft interrupt undoes VJ compression and runs a
// BSD-Compress or Deflate decompressor on them.  The first four bytes set
// the unit up (flags, receive map, receive unit, decompressor); then each
// record (operation byte, length byte, bytes) is line characters, a
// frame from a synchronous driver, or a frame the daemon writes and the
// line sends.  The unit's soft interrupt runs between records.  mbufs
// return to the pools when the line lets the unit go.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kern/tests/kuio.h"
#include "kern/tests/tty_test_support.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_ppp.h"
#include "net/if_pppvar.h"
#include "net/ppp-comp.h"
#include "net/ppp-deflate.h"
#include "net/ppp_tty.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "sys/callout.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/tty.h"
#include "sys/vnode.h"

extern struct compressor ppp_bsd_compress;

// The routing socket is left out of the shared objects; nothing here
// announces, but the interface code links against it.
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}

namespace {

// Option bytes of each decompressor: BSD-Compress version 1 with 12 and 15
// bits, Deflate with windows 8 and 15 (and its draft number).
struct option {
    uint8_t bytes[4];
    int len;
};
constexpr option kOptions[] = {
    {{21, 3, 0x2c}, 3}, {{21, 3, 0x2f}, 3}, {{26, 4, 0x08, 0}, 4}, {{26, 4, 0x78, 0}, 4}, {{24, 4, 0x78, 0}, 4},
};
constexpr uint16_t kMrus[] = {128, 296, 1500, 4000};

void once() {
    static bool done;
    if (done) return;
    done = true;
    net_host_setup();
    if (curcpu()->ci_data.cpu_callout == nullptr) callout_startup();
    tty_test::setup();
    ifinit1();
    if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    if (bpf_ops == nullptr) bpf_setops();
    pppattach(1);
    if (ppp_register_compressor(&ppp_bsd_compress, 1) != 0) abort();
    if (ppp_register_compressor(ppp_deflate, 2) != 0) abort();
}

// The unit's receive soft interrupt, as the network level runs it.
void run_unit(struct ppp_softc* sc) {
    if (sc->sc_si != nullptr) pppintr(sc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    once();
    if (size < 4) return 0;
    const unsigned mbufs = pool_cache_outstanding(mb_cache);
    const unsigned clusters = pool_cache_outstanding(mcl_cache);
    {
        tty_test::loopback line;
        struct tty* tp = line.tp;
        struct linedisc* d = ttyldisc_lookup("ppp");
        if (d == nullptr || ttyldisc_close(tp, 0) != 0) abort();
        mutex_enter(&tty_lock);
        tp->disc = d;
        mutex_exit(&tty_lock);
        if (ttyldisc_open(tp, NODEV) != 0) abort();
        auto* sc = static_cast<struct ppp_softc*>(tp->disc_private);
        if (sc == nullptr) abort();

        // Set-up: flags the daemon may set, the receive map, the unit, and
        // the decompressor (none, or one of kOptions, running as after a
        // received Configure-Ack).
        const uint32_t flags = (data[0] & 0x3fu) | (data[0] & 0x40u ? SC_SYNC : 0u) |
                               (data[0] & 0x80u ? SC_CCP_OPEN | SC_CCP_UP : 0u);
        sc->sc_flags |= flags;
        uint32_t rmap = data[1] & 1 ? 0x000a0000u : 0;
        (void)ttyldisc_ioctl(tp, PPPIOCSRASYNCMAP, &rmap, 0, curlwp);
        int v = kMrus[data[2] & 3];
        (void)ttyldisc_ioctl(tp, PPPIOCSMRU, &v, 0, curlwp);
        if (sc->sc_mru != v) abort();
        constexpr unsigned kNumOptions = sizeof kOptions / sizeof kOptions[0];
        if (const unsigned k = data[3] % (kNumOptions + 1); k > 0) {
            const option& o = kOptions[k - 1];
            struct compressor* cp = ppp_get_compressor(o.bytes[0]);
            if (cp == nullptr) abort();
            void* state = cp->decomp_alloc(const_cast<uint8_t*>(o.bytes), o.len);
            if (state == nullptr) {
                ppp_compressor_rele(cp);
            } else {
                sc->sc_rcomp = cp;
                sc->sc_rc_state = state;
                if (cp->decomp_init(state, const_cast<uint8_t*>(o.bytes), o.len, sc->sc_unit, 0, sc->sc_mru, 0))
                    sc->sc_flags |= SC_DECOMP_RUN;
            }
        }

        for (size_t at = 4; at + 2 <= size;) {
            const uint8_t op = data[at];
            size_t len = data[at + 1];
            at += 2;
            if (op & 0x80) len += 256 * ((op >> 4) & 3);  // room for frames past a cluster
            if (len > size - at) len = size - at;
            const uint8_t* rec = data + at;
            at += len;
            switch (op & 3) {
            case 0:
            case 1:  // line characters, some with a framing error
                for (size_t i = 0; i < len; i++)
                    (void)ttyldisc_rint(rec[i] | ((op & 1) && rec[i] == 0xff ? TTY_FE : 0), tp);
                break;
            case 2: {  // a synchronous driver's frame
                struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
                if (len > MHLEN) m_clget(m, MBUF_WAIT);
                const size_t n = len < size_t(MCLBYTES) ? len : size_t(MCLBYTES);
                memcpy(mtod(m, uint8_t*), rec, n);
                m->m_len = m->m_pkthdr.pktlen = int(n);
                (void)ttyldisc_ioctl(tp, TIOCRCVFRAME, &m, 0, curlwp);
                break;
            }
            case 3: {  // the daemon writes a frame; the unit sends it
                uint8_t buf[2048];
                const size_t n = len < sizeof buf ? len : sizeof buf;
                memcpy(buf, rec, n);
                kuio u(buf, n, UIO_WRITE);
                (void)ttyldisc_write(tp, &u.uio, 0);
                break;
            }
            }
            run_unit(sc);
            line.drain();
            // A packet for the daemon, read as it would.
            if (op & 0x40) {
                uint8_t buf[64];
                kuio u(buf, sizeof buf, UIO_READ);
                (void)ttyldisc_read(tp, &u.uio, IO_NDELAY);
            }
        }
        run_unit(sc);
        if (ttyldisc_close(tp, 0) != 0) abort();
        if (tp->disc_private != nullptr) abort();
    }
    if (pool_cache_outstanding(mb_cache) != mbufs || pool_cache_outstanding(mcl_cache) != clusters) abort();
    return 0;
}
