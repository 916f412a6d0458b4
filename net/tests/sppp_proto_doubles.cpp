// Stand-ins for the protocol records the engine's tests link beside the
// core and LCP: IPCP and IPv6CP as minimal automaton clients (an empty
// Configure-Request, every request acknowledged, started/finished kept in
// lcp.protos as the real ones do), PAP and CHAP that only count their
// input.

#include "net/tests/sppp_proto_doubles.h"

#include "net/if_spppvar.h"
#include "sys/mbuf.h"

namespace sppp_test {
// One shared set of counts for the whole test program. Nothing in this file resets it, so a test
// takes the values before its steps and compares, or assigns a fresh record first.
proto_double_calls doubles;
}

using sppp_test::doubles;

namespace {

// The identifier is the low eight bits of the sequence number after the increment, so 255 is
// followed by 0. It is stored in confid before the send, and the same value goes on the wire. A
// zero length and null body make the request header-only.
void ncp_scr(const struct cp* cp, struct sppp* sp) {
    sp->confid[cp->protoidx] = static_cast<uint8_t>(++sp->pp_seq[cp->protoidx]);
    sppp_cp_send(sp, cp->proto, CONF_REQ, sp->confid[cp->protoidx], 0, nullptr);
}
// len counts the four-byte header, so it must be at least 4. A request of 10 bytes is answered
// with the 6 option bytes after the header, copied back under the peer's own identifier. The
// constant 1 goes with the unconditional acknowledgement.
int ncp_rcr(const struct cp* cp, struct sppp* sp, struct lcp_header* h, int len) {
    sppp_cp_send(sp, cp->proto, CONF_ACK, h->ident, len - 4, h + 1);
    return 1;
}

}  // namespace

void sppp_ipcp_up(struct sppp* sp) { sppp_up_event(&ipcp, sp); }
void sppp_ipcp_down(struct sppp* sp) { sppp_down_event(&ipcp, sp); }
void sppp_ipcp_open(struct sppp* sp) { sppp_open_event(&ipcp, sp); }
void sppp_ipcp_close(struct sppp* sp) { sppp_close_event(&ipcp, sp); }
// The argument is void* as a timer callback's is; it must be the sppp itself, since the cast is
// unchecked.
void sppp_ipcp_TO(void* sp) { sppp_to_event(&ipcp, static_cast<struct sppp*>(sp)); }
int sppp_ipcp_RCR(struct sppp* sp, struct lcp_header* h, int len) { return ncp_rcr(&ipcp, sp, h, len); }
// The request carries no options, so a reject or nak leaves nothing to withdraw or change.
void sppp_ipcp_RCN_rej(struct sppp*, struct lcp_header*, int) {}
void sppp_ipcp_RCN_nak(struct sppp*, struct lcp_header*, int) {}
void sppp_ipcp_tlu(struct sppp* sp) {
    // pp_con is optional. IPv6CP calls it as well, so it can run once for each protocol that comes
    // up.
    if (sp->pp_con != nullptr) sp->pp_con(sp);
}
void sppp_ipcp_tld(struct sppp*) {}
void sppp_ipcp_tls(struct sppp* sp) { sp->lcp.protos |= 1u << IDX_IPCP; }
// Clears IPCP's own bit and leaves the other protocols' bits as they were.
void sppp_ipcp_tlf(struct sppp* sp) { sp->lcp.protos &= ~(1u << IDX_IPCP); }
void sppp_ipcp_scr(struct sppp* sp) { ncp_scr(&ipcp, sp); }

void sppp_ipv6cp_up(struct sppp* sp) { sppp_up_event(&ipv6cp, sp); }
void sppp_ipv6cp_down(struct sppp* sp) { sppp_down_event(&ipv6cp, sp); }
void sppp_ipv6cp_open(struct sppp* sp) { sppp_open_event(&ipv6cp, sp); }
void sppp_ipv6cp_close(struct sppp* sp) { sppp_close_event(&ipv6cp, sp); }
void sppp_ipv6cp_TO(void* sp) { sppp_to_event(&ipv6cp, static_cast<struct sppp*>(sp)); }
int sppp_ipv6cp_RCR(struct sppp* sp, struct lcp_header* h, int len) { return ncp_rcr(&ipv6cp, sp, h, len); }
void sppp_ipv6cp_RCN_rej(struct sppp*, struct lcp_header*, int) {}
void sppp_ipv6cp_RCN_nak(struct sppp*, struct lcp_header*, int) {}
void sppp_ipv6cp_tlu(struct sppp* sp) {
    if (sp->pp_con != nullptr) sp->pp_con(sp);
}
void sppp_ipv6cp_tld(struct sppp*) {}
void sppp_ipv6cp_tls(struct sppp* sp) { sp->lcp.protos |= 1u << IDX_IPV6CP; }
void sppp_ipv6cp_tlf(struct sppp* sp) { sp->lcp.protos &= ~(1u << IDX_IPV6CP); }
void sppp_ipv6cp_scr(struct sppp* sp) { ncp_scr(&ipv6cp, sp); }

void sppp_pap_input(struct sppp*, struct mbuf* m) {
    doubles.pap_inputs++;
    // The mbuf is only read here, neither freed nor kept. CHAP input writes the same field, so it
    // holds the length of whichever came last.
    doubles.last_auth_len = m->m_pkthdr.pktlen;
}
void sppp_pap_open(struct sppp*) { doubles.pap_opens++; }
void sppp_pap_close(struct sppp*) {}
void sppp_pap_TO(void*) {}
void sppp_pap_my_TO(void*) {}
void sppp_pap_tlu(struct sppp*) {}
void sppp_pap_tld(struct sppp*) {}
void sppp_pap_scr(struct sppp*) {}
void sppp_chap_input(struct sppp*, struct mbuf* m) {
    doubles.chap_inputs++;
    doubles.last_auth_len = m->m_pkthdr.pktlen;
}
void sppp_chap_open(struct sppp*) { doubles.chap_opens++; }
void sppp_chap_close(struct sppp*) {}
void sppp_chap_TO(void*) {}
void sppp_chap_tlu(struct sppp*) {}
void sppp_chap_tld(struct sppp*) {}
void sppp_chap_scr(struct sppp*) {}

// Only PAP types 1 to 3 have names. PAP type 4, or any type of another protocol, falls through to
// "auth", so the result is never null.
const char* sppp_auth_type_name(u_short proto, u_char type) {
    if (proto == PPP_PAP) {
        switch (type) {
        case 1:
            return "req";
        case 2:
            return "ack";
        case 3:
            return "nak";
        }
    }
    return "auth";
}
