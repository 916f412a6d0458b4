// libFuzzer target: a STRIP unit on a loopback terminal line, and the
// byte-stuffing code alone.  The input is a flags byte, an MTU byte, then
// records (operation byte, length byte, bytes): line characters for the
// discipline (with an error bit on request), a packet to send to the
// radio named by its first four bytes, the unit's soft interrupt, the
// clock moving on with the watchdog, or a body for the code: encoded in
// segments and decoded in two calls it must come back whole and without a
// carriage return, and decoding it raw must stay inside its buffers.
// Every input opens the line afresh and closes it at the end; mbufs and
// clusters return to their pools.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kern/tests/kauth_test_support.h"
#include "kern/tests/tty_test_support.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_stripvar.h"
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

void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}

namespace {

int allow_cb(kauth_cred_t, kauth_action_t, void*, void*, void*, void*, void*) { return KAUTH_RESULT_ALLOW; }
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
    stripattach(1);
    if (if_clone_create("strip0") != 0) abort();
    unit = ifunit("strip0");
    line = new tty_test::loopback();
}

void open_strip(struct tty* tp) {
    struct linedisc* lp = ttyldisc_lookup("strip");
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

// The code on one body: split for the encoder at `cut`, for the decoder
// at `split`.
void code_round_trip(const uint8_t* body, size_t len, size_t cut, size_t split) {
    std::vector<uint8_t> enc(len + len / 32 + 8);
    struct strip_stuffer st;
    strip_stuff_begin(&st, enc.data(), enc.data() + enc.size());
    if (cut > len) cut = len;
    if (!strip_stuff(&st, body, int(cut)) || !strip_stuff(&st, body + cut, int(len - cut))) abort();
    const int n = strip_stuff_end(&st, enc.data());
    if (n < 0) abort();
    enc.resize(size_t(n));
    if (memchr(enc.data(), 0x0d, enc.size()) != nullptr) abort();
    if (len == 0) return;
    std::vector<uint8_t> out(len);
    uint8_t* const end = enc.data() + enc.size();
    if (split == 0 || split >= len) split = len;
    uint8_t* rest = UnStuffData(enc.data(), end, out.data(), int(split));
    if (rest == nullptr) abort();
    if (split < len && UnStuffData(rest, end, out.data() + split, int(len - split)) == nullptr) abort();
    if (memcmp(out.data(), body, len) != 0) abort();
    // The same bytes taken as an encoded body: whatever they claim, the
    // decoder stays inside both buffers.
    std::vector<uint8_t> raw(body, body + len), dst(split);
    (void)UnStuffData(raw.data(), raw.data() + raw.size(), dst.data(), int(dst.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    once();
    if (size < 2) return 0;
    const unsigned mb0 = pool_cache_outstanding(mb_cache);
    const unsigned cl0 = pool_cache_outstanding(mcl_cache);
    struct tty* const tp = line->tp;
    line->hold = (data[0] & 0x80) != 0;  // a stalled transmitter
    open_strip(tp);
    short flags = 0;
    if (data[0] & 1) flags |= SC_COMPRESS;
    if (data[0] & 2) flags |= SC_AUTOCOMP;
    if (data[0] & 4) flags |= SC_NOICMP;
    if (data[0] & 8) flags |= IFF_DEBUG;
    if (data[0] & 0x10) flags |= IFF_UP;
    unit->if_flags = flags;
    struct ifreq ifr {};
    ifr.ifr_mtu = 100 + data[1] * 16;
    (void)stripioctl(unit, SIOCSIFMTU, &ifr);

    for (size_t at = 2; at + 2 <= size;) {
        const uint8_t op = data[at];
        size_t len = data[at + 1];
        at += 2;
        if (op & 0x80) len += 256;
        if (len > size - at) len = size - at;
        const uint8_t* rec = data + at;
        at += len;
        switch (op & 7) {
        case 0:
            for (size_t i = 0; i < len; i++) {
                const int err = (op & 0x40) && i == len / 2 ? TTY_FE : 0;
                (void)stripinput(rec[i] | err, tp);
            }
            // Frames longer than one record: the same bytes again.
            if (op & 0x20)
                for (int r = 0; r < 8; r++)
                    for (size_t i = 0; i < len; i++) (void)stripinput(rec[i], tp);
            break;
        case 1: {
            if (len < 5) break;
            struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
            m->m_len = 0;
            size_t plen = len - 4;
            // Long packets: the bytes again, up to eight times.
            const int times = (op & 0x20) ? 8 : 1;
            for (int r = 0; r < times; r++)
                if (m_append(m, int(plen), rec + 4) != 1) abort();
            struct sockaddr_dl dst {};
            dst.sdl_len = sizeof dst;
            dst.sdl_family = AF_LINK;
            dst.sdl_alen = (op & 0x40) ? 2 : 4;
            memcpy(dst.sdl_data, rec, 4);
            (void)stripoutput(unit, m, reinterpret_cast<struct sockaddr*>(&dst), nullptr);
            break;
        }
        case 2:
            host::softints_run();
            if (op & 0x40) line->drain();
            break;
        case 3:
            time_second += time_t(len);
            strip_watchdog(unit);
            break;
        default:
            if (len >= 2) code_round_trip(rec + 2, len - 2, rec[0] * 4, rec[1] * 4);
            break;
        }
    }
    host::softints_run();
    line->hold = false;
    if (tp->disc == &strip_disc) (void)ttyldisc_close(tp, 0);
    line->drain();
    line->drained.clear();
    drain_ip();
    if (static_cast<struct strip_softc*>(unit->if_softc)->sc_ttyp != nullptr) abort();
    if (pool_cache_outstanding(mb_cache) != mb0 || pool_cache_outstanding(mcl_cache) != cl0) abort();
    return 0;
}
