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

namespace {
// The context every placeholder module hands the instance: never read.
char ipf_standin_context;
}  // namespace

// stand-in: IP filter state and lookups.  What the state table calls in
// the destination lists before they exist: no node is released.
__attribute__((weak)) void ipf_dstlist_node_release(ipf_main_soft*, void*, const ipf_dest*) {}

// stand-in: IP filter state and lookups.  No application proxy is
// registered: none is found, so no NAT rule carries one.
__attribute__((weak)) int ipf_proxy_main_load(void) { return 0; }
__attribute__((weak)) int ipf_proxy_main_unload(void) { return 0; }
__attribute__((weak)) void* ipf_proxy_soft_create(ipf_main_soft*) { return &ipf_standin_context; }
__attribute__((weak)) int ipf_proxy_soft_init(ipf_main_soft*, void*) { return 0; }
__attribute__((weak)) int ipf_proxy_soft_fini(ipf_main_soft*, void*) { return 0; }
__attribute__((weak)) void ipf_proxy_soft_destroy(ipf_main_soft*, void*) {}
__attribute__((weak)) ipf_proxy* ipf_proxy_lookup(void*, uint32_t, const char*) { return nullptr; }
__attribute__((weak)) void ipf_proxy_deref(ipf_proxy*) {}
__attribute__((weak)) int ipf_proxy_ok(ipf_pktinfo*, void*, ipf_nat_rule*) { return 0; }
__attribute__((weak)) int ipf_proxy_new(ipf_pktinfo*, ipf_nat_session*) { return -1; }
__attribute__((weak)) int ipf_proxy_match(ipf_pktinfo*, ipf_nat_session*) { return -1; }
__attribute__((weak)) int ipf_proxy_check(ipf_pktinfo*, ipf_nat_session*) { return 0; }
__attribute__((weak)) void ipf_proxy_free(ipf_main_soft*, ipf_proxy_session*) {}
__attribute__((weak)) int ipf_proxy_ioctl(ipf_main_soft*, void*, uint32_t, int, void*) { return EINVAL; }
__attribute__((weak)) void ipf_proxy_flush(void*, int) {}
__attribute__((weak)) ipf_nat_rule* ipf_proxy_rule_fwd(ipf_nat_session*) { return nullptr; }
__attribute__((weak)) ipf_nat_rule* ipf_proxy_rule_rev(ipf_nat_session*) { return nullptr; }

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
