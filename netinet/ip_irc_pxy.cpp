// The IRC DCC proxy "irc": an inside client's CTCP DCC offer names its own
// address and a port it listens on; the address is rewritten to the
// translated one and the peer's connection to that port is let in.  IPv4,
// outbound packets only; an offer split over two segments is not seen.
#include "netinet/ip_proxy_apps.h"
#include "netinet/ip_proxy_common.h"
#include "netinet/ip_state.h"
#include "sys/malloc.h"
#include "sys/systm.h"

using namespace ipf_pxy;

namespace {

ipf_rule ircnatfr;

const char* const ipf_p_irc_dcctypes[] = {"CHAT ", "SEND ", "MOVE ", "TSEND ", "SCHAT ", nullptr};

constexpr size_t IRC_BUF = 96;
constexpr char CTCP = 1;

bool white(char c) { return c == ' ' || c == '\r' || c == '\t' || c == '\n' || c == '\b'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void ipf_p_irc_main_load(void) {
    fakerule_init(&ircnatfr, FAKE_IN | FAKE_KEEPSTATE | FAKE_QUICK | FAKE_PASS);
}

void ipf_p_irc_main_unload(void) {
    fakerule_fini(&ircnatfr);
}

int ipf_p_irc_complete(irc_info* ira, char* buf, size_t len) {
    ira->irc_ipnum = 0;
    ira->irc_port = 0;
    char* s = buf;
    size_t i = len;  // characters left at s
    auto skip = [&](size_t n) {
        s += n;
        i -= n;
    };
    if (i < 31) return 0;
    if (*s != 'P' && *s != ':') return 0;
    ira->irc_snick = nullptr;
    if (*s == ':') {
        skip(1);
        if (!letter(*s)) return 0;
        ira->irc_snick = s;
        while (i > 0 && !white(*s)) skip(1);
        if (i < 31) return 0;
        skip(1);
        if (*s != 'P') return 0;
    }
    if (strncmp(s, "PRIVMSG ", 8) != 0) return 0;
    skip(8);
    if (i == 0 || !letter(*s)) return 0;
    ira->irc_dnick = s;
    while (i > 0 && !white(*s)) skip(1);
    if (i < 20) return 0;
    skip(2);  // the space and the ':' opening the text
    if (*s == ':') skip(1);
    if (*s != CTCP) return 0;
    skip(1);
    if (strncmp(s, "DCC ", 4) != 0) return 0;
    skip(4);
    const char* const* t = ipf_p_irc_dcctypes;
    for (; *t != nullptr; t++) {
        const size_t n = strlen(*t);
        if (i >= n && strncmp(s, *t, n) == 0) break;
    }
    if (*t == nullptr) return 0;
    ira->irc_type = s;
    skip(strlen(*t));
    if (i < 11) return 0;
    if (white(*s)) return 0;
    ira->irc_arg = s;
    while (i > 0 && *s != ' ') {
        if (*s == CTCP) return 0;
        skip(1);
    }
    if (i < 5) return 0;
    skip(1);
    if (!digit(*s)) return 0;
    ira->irc_addr = s;
    uint32_t a = 0;
    while (i > 0 && digit(*s)) {
        a = a * 10 + static_cast<uint32_t>(*s - '0');
        skip(1);
    }
    if (i < 4 || *s != ' ') return 0;
    skip(1);
    if (!digit(*s)) return 0;
    uint16_t port = 0;
    while (i > 0 && digit(*s)) {
        port = static_cast<uint16_t>(port * 10 + (*s - '0'));
        skip(1);
    }
    if (i < 3 || s[0] != CTCP || s[1] != '\r' || s[2] != '\n') return 0;
    skip(3);
    ira->irc_ipnum = a;
    ira->irc_port = port;
    ira->irc_len = static_cast<uint32_t>(s - buf);
    return 1;
}

int ipf_p_irc_new(void*, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session*) {
    if (fin->pi_v != 4) return -1;
    auto* ira = static_cast<irc_info*>(ipf_proxy_zalloc(sizeof(irc_info)));
    if (ira == nullptr) return -1;
    aps->aps_data = ira;
    aps->aps_psize = sizeof(irc_info);
    return 0;
}

int ipf_p_irc_send(ipf_pktinfo* fin, ipf_nat_session* nat) {
    const int dlen = payload_len(fin);
    if (dlen <= 0) return 0;
    // Parsed in a copy on the stack: the parse results point into it, so
    // they are not kept in the session's record beyond this call.
    char text[IRC_BUF] = {};
    const int n = copy_payload(fin, text, static_cast<int>(IRC_BUF));
    text[IRC_BUF - 1] = '\0';
    irc_info ira{};
    if (!ipf_p_irc_complete(&ira, text, n < static_cast<int>(IRC_BUF) ? static_cast<size_t>(n) : IRC_BUF - 1))
        return 0;
    if (ira.irc_ipnum != ntohl(nat->nat_osrc.i6[0])) return 0;

    char out[IRC_BUF];
    const size_t head = static_cast<size_t>(ira.irc_addr - text);
    memcpy(out, text, head);
    const int tail = snprintf(out + head, sizeof(out) - head, "%u %u\001\r\n",
                              static_cast<unsigned>(ntohl(fin->pi_ip->ip_src.s_addr)), static_cast<unsigned>(ira.irc_port));
    if (tail < 0 || head + static_cast<size_t>(tail) >= sizeof(out)) return 0;
    const int nlen = static_cast<int>(head) + tail;
    const int inc = nlen - static_cast<int>(ira.irc_len);
    if (fin->pi_plen + inc > 65535) return 0;
    if (!splice(fin, 0, static_cast<int>(ira.irc_len), out, nlen)) return 0;
    grow(fin, inc);
    const int result = inc & 0xffff;  // the change in the low half, exit code 0

    if (ira.irc_port < 1024) return result;
    const auto* tcp = static_cast<const struct tcphdr*>(fin->pi_dp);
    probe pr;
    probe_init(&pr, fin);
    pr.fi.pi_data[0] = ira.irc_port;
    pr.fi.pi_data[1] = ntohs(tcp->th_dport);
    // A session made for this port before (the offer sent again) has the
    // client as its source and any destination port.
    struct in_addr s, d;
    s.s_addr = nat->nat_osrc.i6[0];
    d.s_addr = fin->pi_dst.i6[0];
    if (ipf_nat_outlookup(&pr.fi, IPN_TCP | NAT_SEARCH, nat->nat_pr[1], s, d) != nullptr) return result;

    probe_init(&pr, fin);
    probe_tcp_syn(&pr);
    pr.l4.tcp.th_flags = 0;
    pr.fi.pi_tcpf = 0;
    pr.l4.tcp.th_sport = htons(ira.irc_port);
    pr.fi.pi_data[0] = ira.irc_port;
    pr.fi.pi_data[1] = 0;
    pr.fi.pi_fr = &ircnatfr;
    pr.fi.pi_out = 1;
    // The description holds the packet as translated: the connection back
    // is mapped from the client itself (its untranslated source), or the
    // peer's connection would be sent to the board's own address.
    pr.fi.pi_src = nat->nat_osrc;
    iphdr_save saved;
    saved.save(fin);
    fin->pi_ip->ip_src.s_addr = nat->nat_osrc.i6[0];
    if (nat_add(&pr.fi, nat->nat_ptr, nullptr, IPN_TCP | SI_SLAVE | SI_W_DPORT, NAT_OUTBOUND) != nullptr)
        (void)ipf_state_add(fin->pi_main_soft, &pr.fi, nullptr, SI_W_DPORT);
    saved.restore();
    return result;
}

int ipf_p_irc_out(void*, ipf_pktinfo* fin, ipf_proxy_session*, ipf_nat_session* nat) {
    return ipf_p_irc_send(fin, nat);
}
