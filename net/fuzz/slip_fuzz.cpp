// libFuzzer target: a SLIP unit on a loopback terminal line.  The input is
// a flags byte, then records (operation byte, length byte, bytes): line
// characters for the discipline (with an error bit on request), an IPv4
// packet to send, the unit's soft interrupt, or the clock moving on.
// Every input opens the line afresh and closes it at the end; mbufs and
// clusters return to their pools.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kern/tests/kauth_test_support.h"
#include "kern/tests/tty_test_support.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_slvar.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "sys/tty.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

// Drives a SLIP unit with the records of each input and aborts when the unit stays tied to its
// terminal or a buffer goes missing. The unit, the terminal line and the IP queue are made once
// and shared by all inputs, so each run sets flags and MTU again and empties what it filled.
// Characters enter through slinput, packets through sloutput, and deferred work runs only when a
// record or the teardown asks for it. The pool counts taken before the line opens must match those
// after the last drain.
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}

namespace {

int allow_cb(kauth_cred_t, kauth_action_t, void*, void*, void*, void*, void*) { return KAUTH_RESULT_ALLOW; }
// Does nothing, so packets put on ip_pktq stay there until drain_ip frees them.
void no_handler(void*) {}

struct ifnet* unit;
tty_test::loopback* line;

void once() {
    static bool done;
    if (done) return;
    done = true;
    host::reset_machine_state();
    net_host_setup();
    sysctl_init();
    kauth_test::scopes_up();
    (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, allow_cb, nullptr);
    ifinit1();
    if (bpf_ops == nullptr) bpf_setops();
    tty_test::setup();
    softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    host::softints_enable(true);
    ip_pktq = pktq_create(4096, no_handler, nullptr);
    slattach(1);
    if (if_clone_create("sl0") != 0) abort();
    unit = ifunit("sl0");
    line = new tty_test::loopback();
}

// Closes the terminal's present discipline, opens SLIP on it, and only then switches tp->disc
// under tty_lock. The old discipline is released last, once the terminal no longer points to it.
void open_slip(struct tty* tp) {
    struct linedisc* lp = ttyldisc_lookup("slip");
    (void)(*tp->disc->ld_close)(tp, 0);
    struct linedisc* old = tp->disc;
    if ((*lp->ld_open)(tp->device, tp) != 0) abort();
    mutex_spin_enter(&tty_lock);
    tp->disc = lp;
    mutex_spin_exit(&tty_lock);
    ttyldisc_release(old);
}

void drain_ip() {
    while (struct mbuf* m = pktq_dequeue(ip_pktq)) m_freem(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    once();
    if (size < 2) return 0;
    // Counted after once(), so that buffers held by the set-up don't show up as leaks.
    const unsigned mb0 = pool_cache_outstanding(mb_cache);
    const unsigned cl0 = pool_cache_outstanding(mcl_cache);
    struct tty* const tp = line->tp;
    line->hold = (data[0] & 0x80) != 0;  // a stalled transmitter
    open_slip(tp);
    short flags = static_cast<short>(IFF_POINTOPOINT | IFF_MULTICAST);
    if (data[0] & 1) flags |= SC_COMPRESS;
    if (data[0] & 2) flags |= SC_AUTOCOMP;
    if (data[0] & 4) flags |= SC_NOICMP;
    if (data[0] & 8) flags |= IFF_DEBUG;
    unit->if_flags = flags;
    struct ifreq ifr {};
    // Ranges from 3 to 2043; a second byte of 37 gives 299.
    ifr.ifr_mtu = 3 + data[1] * 8;
    (void)slioctl(unit, SIOCSIFMTU, &ifr);

    for (size_t at = 2; at + 2 <= size;) {
        const uint8_t op = data[at];
        size_t len = data[at + 1];
        at += 2;
        if (op & 0x80) len += 256;
        // With ten input bytes and a first record of 0x80, 5, the length 261 is cut to the 6 bytes
        // left.
        if (len > size - at) len = size - at;
        const uint8_t* rec = data + at;
        at += len;
        switch (op & 3) {
        case 0:
            for (size_t i = 0; i < len; i++) {
                // The error falls on the middle character: index 2 of 5.
                const int err = (op & 0x40) && i == len / 2 ? TTY_FE : 0;
                (void)slinput(rec[i] | err, tp);
            }
            // Frames longer than one record: the same bytes again.
            if (op & 0x20)
                for (int r = 0; r < 8; r++)
                    for (size_t i = 0; i < len; i++) (void)slinput(rec[i], tp);
            break;
        case 1: {
            if (len < 1) break;
            struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
            // A record has at most 511 bytes, so one cluster holds it.
            if (len > size_t(MHLEN)) m_clget(m, MBUF_WAIT);
            memcpy(mtod(m, void*), rec, len);
            m->m_len = m->m_pkthdr.pktlen = int(len);
            struct sockaddr dst {};
            dst.sa_len = 16;
            dst.sa_family = (op & 0x40) ? AF_INET6 : AF_INET;
            (void)sloutput(unit, m, &dst, nullptr);
            break;
        }
        case 2:
            host::softints_run();
            // Without bit 6 the output stays on the line, so later packets meet a fuller
            // transmitter.
            if (op & 0x40) line->drain();
            break;
        case 3:
            time_uptime += len;
            host::run_ready();  // an abort's close
            break;
        }
    }
    host::softints_run();
    host::run_ready();
    // Lifted before the close and the drain, so that output held back by a stalled line can leave.
    line->hold = false;
    // An abort may already have closed the discipline during the records.
    if (tp->disc == &slip_disc) (void)ttyldisc_close(tp, 0);
    line->drain();
    // The line outlives this input, and its record of sent characters would otherwise keep
    // growing.
    line->drained.clear();
    drain_ip();
    if (static_cast<struct sl_softc*>(unit->if_softc)->sc_ttyp != nullptr) abort();
    if (pool_cache_outstanding(mb_cache) != mb0 || pool_cache_outstanding(mcl_cache) != cl0) abort();
    return 0;
}
