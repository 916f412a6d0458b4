// The remote-shell proxy "rcmd": the client's first data on the connection
// is the decimal number of the port on which it waits for the server's
// second (error) connection; the proxy lets that connection back in.
//
// Runs on the packet path under the NAT table lock held for reading.
#include "netinet/ip_proxy_apps.h"
#include "netinet/ip_proxy_common.h"
#include "netinet/ip_state.h"
#include "sys/malloc.h"

using namespace ipf_pxy;

namespace {

ipf_rule rcmdfr;

// The connection back as NAT will see its first packet: from the server to
// the client's announced port, any source port.  For a client inside that
// packet comes in; for a client outside (a redirected server) it goes out.
ipf_nat_session* existing(ipf_pktinfo* probe, const ipf_nat_session* nat) {
    const uint32_t fl = IPN_TCP | NAT_SEARCH;
    if (nat->nat_v[0] == 6) {
        if (nat->nat_dir == NAT_OUTBOUND) return ipf_nat6_inlookup(probe, fl, IPPROTO_TCP, &probe->pi_src, &probe->pi_dst);
        return ipf_nat6_outlookup(probe, fl, IPPROTO_TCP, &probe->pi_src, &probe->pi_dst);
    }
    struct in_addr s, d;
    s.s_addr = probe->pi_src.i6[0];
    d.s_addr = probe->pi_dst.i6[0];
    if (nat->nat_dir == NAT_OUTBOUND) return ipf_nat_inlookup(probe, fl, IPPROTO_TCP, s, d);
    return ipf_nat_outlookup(probe, fl, IPPROTO_TCP, s, d);
}

}  // namespace

void ipf_p_rcmd_main_load(void) {
    fakerule_init(&rcmdfr, FAKE_IN | FAKE_KEEPSTATE | FAKE_QUICK | FAKE_PASS);
}

void ipf_p_rcmd_main_unload(void) {
    fakerule_fini(&rcmdfr);
}

uint16_t ipf_rcmd_atoi(const char* s) {
    uint16_t v = 0;
    while (*s >= '0' && *s <= '9') v = static_cast<uint16_t>(v * 10 + (*s++ - '0'));
    return v;
}

int ipf_p_rcmd_new(void*, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat) {
    if (fin->pi_p != IPPROTO_TCP || fin->pi_dp == nullptr) return -1;
    const auto* tcp = static_cast<const struct tcphdr*>(fin->pi_dp);
    aps->aps_sport = tcp->th_sport;
    aps->aps_dport = tcp->th_dport;
    auto* rc = static_cast<rcmd_info*>(ipf_proxy_zalloc(sizeof(rcmd_info)));
    if (rc == nullptr) return -1;
    rc->rcmd_rule = ipf_proxy_rule_rev(nat);
    if (rc->rcmd_rule == nullptr) {
        ipf_proxy_kfree(rc, sizeof(*rc));
        return -1;
    }
    aps->aps_data = rc;
    aps->aps_psize = sizeof(*rc);
    return 0;
}

void ipf_p_rcmd_del(ipf_main_soft* softc, ipf_proxy_session* aps) {
    auto* rc = static_cast<rcmd_info*>(aps->aps_data);
    if (rc == nullptr || rc->rcmd_rule == nullptr) return;
    rc->rcmd_rule->in_flags |= IPN_DELETE;
    ipf_nat_rule* np = rc->rcmd_rule;
    rc->rcmd_rule = nullptr;
    ipf_nat_rule_deref(softc, &np);
}

int ipf_p_rcmd_portmsg(ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat) {
    auto* rc = static_cast<rcmd_info*>(aps->aps_data);
    if (rc == nullptr || payload_len(fin) <= 0) return 0;
    const auto* tcp = static_cast<const struct tcphdr*>(fin->pi_dp);
    if (rc->rcmd_portseq != 0 && rc->rcmd_portseq != tcp->th_seq) return 0;

    char digits[8] = {};
    copy_payload(fin, digits, sizeof(digits) - 1);
    const uint16_t port = ipf_rcmd_atoi(digits);
    if (port == 0 || (rc->rcmd_port != 0 && rc->rcmd_port != port)) return 0;
    rc->rcmd_port = port;
    rc->rcmd_portseq = tcp->th_seq;

    probe pr;
    probe_init(&pr, fin);
    pr.fi.pi_data[0] = 0;
    pr.fi.pi_data[1] = port;
    pr.fi.pi_src = nat->nat_ndst;
    pr.fi.pi_dst = nat->nat_nsrc;
    // A retransmission of the port segment finds its connection back made
    // and passes: dropping it would stall the client's stream on a lost
    // acknowledgement.
    if (existing(&pr.fi, nat) != nullptr) return 0;

    iphdr_save saved;
    saved.save(fin);
    saved.set_l4len(sizeof(struct tcphdr));
    pr.fi.pi_fr = &rcmdfr;
    probe_tcp_syn(&pr);
    pr.l4.tcp.th_dport = htons(port);
    const int dir = nat->nat_dir == NAT_OUTBOUND ? NAT_INBOUND : NAT_OUTBOUND;
    pr.fi.pi_out = dir == NAT_OUTBOUND;
    ipf_nat_session* nat2 = nat_add(&pr.fi, rc->rcmd_rule, nullptr, IPN_TCP | SI_SLAVE | SI_W_SPORT, dir);
    if (nat2 != nullptr) {
        pr.fi.pi_ifp = nullptr;
        if (nat2->nat_dir == NAT_INBOUND) pr.fi.pi_dst = nat->nat_osrc;
        (void)ipf_state_add(fin->pi_main_soft, &pr.fi, nullptr, SI_W_SPORT);
    }
    saved.restore();
    return nat2 != nullptr ? 0 : EXIT_DROP;
}

int ipf_p_rcmd_out(void*, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat) {
    return nat->nat_dir == NAT_OUTBOUND ? ipf_p_rcmd_portmsg(fin, aps, nat) : 0;
}

int ipf_p_rcmd_in(void*, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat) {
    return nat->nat_dir == NAT_INBOUND ? ipf_p_rcmd_portmsg(fin, aps, nat) : 0;
}
