// Stand-ins for the filter modules that come later: the state table, the
// fragment cache, the lookup objects (pools, hash tables, destination
// lists), the application proxies and the conversion of older control
// records.  Each answers "no entry": nothing is tracked, cached, found or
// converted, and every module context is a placeholder.

#include "netinet/ip_fil.h"
#include "netinet/ip_fil_compat.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_proxy.h"
#include "netinet/ip_state.h"

#include "sys/errno.h"
#include "sys/ilist.h"

// stand-in: IP filter state and lookups.  The twelve TCP queues of a
// table, as the state module will set them up, so that NAT can age TCP
// sessions by state.
__attribute__((weak)) void ipf_sttab_init(ipf_main_soft* softc, ipf_timeoutqueue* table) {
    const u_int ttl[IPF_TCP_NSTATES] = {
        softc->tcp_timeout,     softc->tcp_syn_sent,    softc->tcp_syn_received, softc->tcp_timeout,
        softc->tcp_idle_timeout, softc->tcp_half_closed, softc->tcp_half_closed, softc->tcp_timeout,
        softc->tcp_last_ack,    softc->tcp_close_wait,  softc->tcp_time_wait,    softc->tcp_closed,
    };
    using chain = basic_ilist<link_of<&ipf_timeoutqueue::tq_next, &ipf_timeoutqueue::tq_pnext>>;
    for (int i = 0; i < IPF_TCP_NSTATES; i++) {
        ipf_queue_init(&table[i], ttl[i]);
        table[i].tq_ref = 1;
        if (i > 0) chain::insert_after(&table[i - 1], &table[i]);
    }
}
__attribute__((weak)) void ipf_sttab_destroy(ipf_timeoutqueue* table) {
    for (int i = 0; i < IPF_TCP_NSTATES; i++) ipf_queue_destroy(&table[i]);
}
