// libFuzzer target: TCP option lists through the option parser
// (tcp_dooptions, which hands SACK options to the scoreboard), and raw
// SACK options straight into the scoreboard, on one connection block whose
// cumulative acknowledgement and send position move with the input.
//
// Input: byte 0 sets the block up (bit 0 SACK on, bit 1 a listener seeing
// SYNs, bit 2 a lowered hole limit), bytes 1-4 the first unacknowledged
// sequence number; then records of a flags byte (TCP header flags), a
// 2-byte ACK advance, a byte of the send position, a count byte n and n
// bytes (at most 40) of an option list.  After every record the
// scoreboard must be sound: holes ascending and apart, each non-empty with
// its retransmit point inside, within what was sent, as many as counted
// and within the limits.  After every input the holes are all returned.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/tcp.h"
#include "netinet/tcp_fsm.h"
#include "netinet/tcp_reass.h"
#include "netinet/tcp_sack.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_var.h"
#include "sys/ilist.h"
#include "tests/host/host_kernel.h"

// The routing socket is left out of the fuzzers; nothing here announces.
extern "C" {
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}
}

namespace {

constexpr uint32_t kWindow = 1u << 20;  // sent and unacknowledged

struct tcpcb* checked_tp;

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "scoreboard unsound: %s\n", what);
        if (struct tcpcb* tp = checked_tp) {
            fprintf(stderr, "snd_una %u snd_max %u rcv_lastsack %u snd_fack %u numholes %d\n", tp->snd_una,
                    tp->snd_max, tp->rcv_lastsack, tp->snd_fack, tp->numholes);
            for (struct sack_hole* h : itailq<&sack_hole::sh_link>(tp->sack_holes))
                fprintf(stderr, "  %u-%u rxmit %u\n", h->sh_start, h->sh_end, h->sh_rxmit);
        }
        abort();
    }
}

void check_scoreboard(struct tcpcb* tp) {
    int n = 0;
    bool first = true;
    tcp_seq prev_end = 0;
    for (struct sack_hole* h : itailq<&sack_hole::sh_link>(tp->sack_holes)) {
        check(SEQ_LT(h->sh_start, h->sh_end), "empty or inverted hole");
        check(SEQ_LEQ(h->sh_start, h->sh_rxmit) && SEQ_LEQ(h->sh_rxmit, h->sh_end), "rxmit outside its hole");
        check(SEQ_LEQ(h->sh_end, tp->snd_max), "hole beyond what was sent");
        if (!first) check(SEQ_LT(prev_end, h->sh_start), "holes out of order or touching");
        prev_end = h->sh_end;
        first = false;
        n++;
    }
    check(n == tp->numholes, "hole count");
    check(n <= tcp_sack_tp_maxholes, "per-connection limit");
    check(tcp_sack_globalholes == n, "system-wide count");
    check(tcp_sack_globalholes <= tcp_sack_globalmaxholes, "system-wide limit");
}

void setup() {
    host::reset_machine_state();
    net_host_setup();
    tcp_sack_init();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 5) return 0;

    static struct tcpcb tcb;
    memset(&tcb, 0, sizeof tcb);
    struct tcpcb* tp = &tcb;
    checked_tp = tp;
    itailq<&tcp_reass_entry::reass_link>(tp->reass_queue).init();
    itailq<&tcp_reass_entry::time_link>(tp->time_queue).init();
    itailq<&sack_hole::sh_link>(tp->sack_holes).init();
    tp->family = AF_INET;
    tp->flags = TCPF_WSCALE_REQUESTED | TCPF_TS_REQUESTED | ((data[0] & 1) ? TCPF_SACK_ON | TCPF_SACK_PERMITTED : 0);
    tp->state = (data[0] & 2) ? TCPS_LISTEN : TCPS_ESTABLISHED;
    tcp_sack_tp_maxholes = (data[0] & 4) ? 3 : 32;
    tcp_sack_globalmaxholes = 1024;
    const tcp_seq una = static_cast<tcp_seq>(data[1]) << 24 | static_cast<tcp_seq>(data[2]) << 16 |
                        static_cast<tcp_seq>(data[3]) << 8 | data[4];
    tp->snd_una = tp->snd_fack = tp->rcv_lastsack = una;
    tp->snd_max = tp->snd_nxt = una + kWindow;
    const int holes0 = tcp_sack_globalholes;
    check(holes0 == 0, "holes left from an earlier input");

    size_t at = 5;
    while (at + 5 <= size) {
        struct tcphdr th = {};
        th.th_flags = data[at];
        const uint32_t advance = static_cast<uint32_t>(data[at + 1]) << 8 | data[at + 2];
        const uint8_t pos = data[at + 3];
        size_t n = data[at + 4] % (MAX_TCPOPTLEN + 1);
        at += 5;
        if (n > size - at) n = size - at;
        // Exact-size copies, so that a read past the option is caught.
        std::vector<u_char> opts(data + at, data + at + n);
        at += n;
        th.th_ack = tp->snd_una + advance * 16;

        struct tcp_opt_info oi = {};
        tcp_dooptions(tp, opts.empty() ? nullptr : opts.data(), static_cast<int>(n), &th, &oi);
        tp->state = TCPS_ESTABLISHED;
        check_scoreboard(tp);
        if (n > 0) {
            std::vector<u_char> raw(opts);
            tcp_sack_option(tp, &th, raw.data(), static_cast<int>(n));
            check_scoreboard(tp);
        }

        if ((th.th_flags & TH_ACK) && SEQ_GEQ(th.th_ack, tp->snd_una) && SEQ_LEQ(th.th_ack, tp->snd_max)) {
            tcp_del_sackholes(tp, &th);
            tp->snd_una = th.th_ack;
            if (SEQ_LT(tp->snd_fack, tp->snd_una)) tp->snd_fack = tp->snd_una;
        }
        check_scoreboard(tp);
        tp->snd_nxt = tp->snd_una + (tp->snd_max - tp->snd_una) / 256 * pos;
        tcp_sack_adjust(tp);
        check(SEQ_GEQ(tp->snd_nxt, tp->snd_una), "send position below the acknowledgement");
        int bytes = 0;
        struct sack_hole* h = tcp_sack_output(tp, &bytes);
        check(bytes >= 0, "retransmitted bytes");
        if (h != nullptr) check(SEQ_LT(h->sh_rxmit, h->sh_end), "chosen hole has nothing left");
        if (pos == 0xff) {
            tcp_free_sackholes(tp);
            check_scoreboard(tp);
        }
    }

    tcp_free_sackholes(tp);
    check(tcp_sack_globalholes == holes0 && sackhole_pool.pr_nout == 0, "holes not returned");
    return 0;
}
