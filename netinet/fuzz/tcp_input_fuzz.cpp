// libFuzzer target: TCP segments into tcp_input, towards a listener on
// port 8080, a connection on port 8081 and a TIME_WAIT vestige on port
// 8082 of 192.0.2.1, in the world of netinet/tests/tcpin_world.h (the
// other TCP parts are its recording doubles).
// Byte 0 picks the connection's state (low nibble, SYN-SENT to
// TIME-WAIT), bit 4 SACK on, bit 5 timestamps on, bit 6 whether the SYN
// cache completes a connection (handing over the connection's socket),
// bit 7 a receive buffer that grows by itself.  Then segments, each
// after a 2-byte length and a control byte: bits 0-1 the port (8080,
// 8081, 8082, or as the segment gives it), bit 2 the checksum as given
// rather than right, bit 3 the hardware's checksum flags claimed.  Each
// segment is wrapped in a 20-byte IPv4 header from 192.0.2.2; what the
// TCP bytes say (offset, flags, options with SACK blocks, urgent
// pointer) is as given.  Afterwards the blocks and sockets are released
// and the mbuf and cluster counts must be back where they started.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <machine/cpu.h>

#include "net/if.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/tcp.h"
#include "netinet/tcp_fsm.h"
#include "netinet/tcp_timer.h"
#include "netinet/tcp_var.h"
#include "netinet/tests/tcpin_world.h"
#include "sys/callout.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/percpu.h"
#include "sys/socketvar.h"

using namespace tcpin_world;

// The routing socket is left out of the build; its announcements go nowhere.
extern "C" {
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}
}

namespace {

constexpr uint16_t kConnPort = kPort + 1;
constexpr uint16_t kVestigePort = kPort + 2;

struct ifnet nic;

void vest_lookup4(struct in_addr faddr, uint16_t fport, struct in_addr, uint16_t lport, struct vtw_match* res) {
    if (faddr.s_addr != htonl(kPeer) || fport != htons(kPeerPort) || lport != htons(kVestigePort)) return;
    memset(res, 0, sizeof *res);
    res->valid = 1;
    res->ipv4 = 1;
    res->rcv_nxt = kIrs + 1;
    res->rcv_wnd = 4096;
}
void* vest_init_ports4(struct in_addr, uint16_t, int) { return nullptr; }
int vest_next_port4(void*, struct vtw_match*) { return 0; }
struct vtw_hooks vest_hooks = {vest_init_ports4, vest_next_port4, vest_lookup4, nullptr, nullptr, nullptr};

void setup() {
    net_host_setup();
    if (curcpu()->ci_data.cpu_callout == nullptr) callout_startup();
    setup_once();
    log_open = 1;  // messages to the (absent) log only
    if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
    if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
    nic.if_flags = IFF_UP | IFF_RUNNING;
    nic.if_csum_flags_rx = M_CSUM_TCPv4;
    link_addr(&nic);
    tcbtable.vtw_hooks = &vest_hooks;
}

uint16_t sum16(const uint8_t* p, size_t len, uint32_t sum) {
    for (size_t i = 0; i < len; i++) sum += (i & 1) ? p[i] : static_cast<uint32_t>(p[i]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

void segment_in(const uint8_t* p, size_t len, uint8_t ctl) {
    if (len > 1480) return;
    std::vector<uint8_t> b(20 + len);
    b[0] = 0x45;
    b[2] = static_cast<uint8_t>(b.size() >> 8);
    b[3] = static_cast<uint8_t>(b.size());
    b[8] = 64;
    b[9] = 6;
    for (int i = 0; i < 4; i++) {
        b[12 + static_cast<size_t>(i)] = static_cast<uint8_t>(kPeer >> (24 - 8 * i));
        b[16 + static_cast<size_t>(i)] = static_cast<uint8_t>(kHost >> (24 - 8 * i));
    }
    std::copy(p, p + len, b.begin() + 20);
    const uint16_t ports[3] = {kPort, kConnPort, kVestigePort};
    if ((ctl & 3) != 3 && len >= 4) {
        b[20] = static_cast<uint8_t>(kPeerPort >> 8);
        b[21] = static_cast<uint8_t>(kPeerPort);
        b[22] = static_cast<uint8_t>(ports[ctl & 3] >> 8);
        b[23] = static_cast<uint8_t>(ports[ctl & 3]);
    }
    if ((ctl & 4) == 0 && len >= 18) {
        b[36] = b[37] = 0;
        const uint32_t pseudo =
            (kPeer >> 16) + (kPeer & 0xffff) + (kHost >> 16) + (kHost & 0xffff) + 6 + static_cast<uint32_t>(len);
        const uint16_t s = static_cast<uint16_t>(~sum16(b.data() + 20, len, pseudo));
        b[36] = static_cast<uint8_t>(s >> 8);
        b[37] = static_cast<uint8_t>(s);
    }
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = m->m_pkthdr.pktlen = 0;
    if (m_append(m, static_cast<int>(b.size()), b.data()) != 1) abort();
    m->m_pkthdr.rcvif = &nic;
    if (ctl & 8) m->m_pkthdr.csum_flags = M_CSUM_TCPv4;
    mutex_enter(softnet_lock);
    tcp_input(m, 20, 6);
    mutex_exit(softnet_lock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    net_host_setup();
    if (size < 1 || size > 1 + 8 * 1483) return 0;
    const unsigned nmb = pool_cache_outstanding(mb_cache), ncl = pool_cache_outstanding(mcl_cache);
    reset();

    conn listener = make(TCPS_LISTEN, kPort);
    const int states[] = {TCPS_SYN_SENT,  TCPS_SYN_RECEIVED, TCPS_ESTABLISHED, TCPS_CLOSE_WAIT,
                          TCPS_FIN_WAIT_1, TCPS_CLOSING,      TCPS_LAST_ACK,    TCPS_FIN_WAIT_2,
                          TCPS_TIME_WAIT};
    const int st = states[(data[0] & 0xf) % 9];
    conn c = make(st, kConnPort);
    struct tcpcb* tp = c.tp;
    if (data[0] & 0x10) tp->flags |= TCPF_SACK_ON | TCPF_SACK_PERMITTED;
    if (data[0] & 0x20) {
        tp->flags |= TCPF_TS_REQUESTED | TCPF_TS_RECEIVED;
        tp->ts_recent = 0x10000;
        tp->ts_recent_time = tcp_now;
    }
    if (data[0] & 0x80) c.so->so_rcv.sb_flags |= SB_AUTOSIZE;
    if (data[0] & 0x40) syn_get_result = c.so;
    if (st == TCPS_SYN_SENT) {
        tp->snd_una = kIss;
        tp->rcv_nxt = tp->rcv_up = 0;
    } else {
        // Data sent and not yet acknowledged, with our FIN where the state says so.
        const bool fin = st == TCPS_FIN_WAIT_1 || st == TCPS_CLOSING || st == TCPS_LAST_ACK ||
                         st == TCPS_FIN_WAIT_2 || st == TCPS_TIME_WAIT;
        if (TCPS_HAVERCVDFIN(st)) tp->rcv_nxt++;
        if (st == TCPS_FIN_WAIT_2 || st == TCPS_TIME_WAIT) {
            tp->snd_una = tp->snd_nxt = tp->snd_max = kIss + 2;
        } else {
            struct mbuf* m = m_get(MBUF_WAIT, MT_DATA);
            m->m_len = 3000 > MLEN ? MLEN : 3000;
            memset(mtod(m, void*), 'x', static_cast<size_t>(m->m_len));
            mutex_enter(softnet_lock);
            sbappendstream(&c.so->so_snd, m);
            mutex_exit(softnet_lock);
            tp->snd_nxt = tp->snd_max = tp->snd_una + static_cast<uint32_t>(m->m_len) + (fin ? 1 : 0);
        }
        tp->snd_fack = tp->snd_una;
        tcp_timer_arm(tp, TCPT_REXMT, tp->rexmt_cur);
    }

    for (size_t at = 1, n = 0; at + 3 <= size && n < 8; n++) {
        const size_t len = std::min<size_t>(data[at] << 8 | data[at + 1], size - at - 3);
        segment_in(data + at + 3, len, data[at + 2]);
        at += 3 + len;
        tcp_now += 1;
    }

    mutex_enter(softnet_lock);
    mutex_exit(softnet_lock);
    release(c);
    release(listener);
    if (tcbtable.queue.tqh_first != nullptr) abort();
    if (pool_cache_outstanding(mb_cache) != nmb || pool_cache_outstanding(mcl_cache) != ncl) abort();
    return 0;
}
