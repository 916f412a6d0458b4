// Inert network and authentication protocols for the ioctl and keepalive
// tests, which drive LCP and the timer only: every entry point does
// nothing, so no IPCP, IPv6CP, PAP or CHAP packet joins the frames the
// tests read.

#include "net/if_spppvar.h"
#include "sys/mbuf.h"

extern "C" {

void sppp_ipcp_up(struct sppp*) {}
void sppp_ipcp_down(struct sppp*) {}
void sppp_ipcp_open(struct sppp*) {}
void sppp_ipcp_close(struct sppp*) {}
void sppp_ipcp_TO(void*) {}
int sppp_ipcp_RCR(struct sppp*, struct lcp_header*, int) { return 0; }
void sppp_ipcp_RCN_rej(struct sppp*, struct lcp_header*, int) {}
void sppp_ipcp_RCN_nak(struct sppp*, struct lcp_header*, int) {}
void sppp_ipcp_tlu(struct sppp*) {}
void sppp_ipcp_tld(struct sppp*) {}
void sppp_ipcp_tls(struct sppp*) {}
void sppp_ipcp_tlf(struct sppp*) {}
void sppp_ipcp_scr(struct sppp*) {}
void sppp_ipv6cp_up(struct sppp*) {}
void sppp_ipv6cp_down(struct sppp*) {}
void sppp_ipv6cp_open(struct sppp*) {}
void sppp_ipv6cp_close(struct sppp*) {}
void sppp_ipv6cp_TO(void*) {}
int sppp_ipv6cp_RCR(struct sppp*, struct lcp_header*, int) { return 0; }
void sppp_ipv6cp_RCN_rej(struct sppp*, struct lcp_header*, int) {}
void sppp_ipv6cp_RCN_nak(struct sppp*, struct lcp_header*, int) {}
void sppp_ipv6cp_tlu(struct sppp*) {}
void sppp_ipv6cp_tld(struct sppp*) {}
void sppp_ipv6cp_tls(struct sppp*) {}
void sppp_ipv6cp_tlf(struct sppp*) {}
void sppp_ipv6cp_scr(struct sppp*) {}

void sppp_pap_input(struct sppp*, struct mbuf*) {}
void sppp_pap_open(struct sppp*) {}
void sppp_pap_close(struct sppp*) {}
void sppp_pap_TO(void*) {}
void sppp_pap_my_TO(void*) {}
void sppp_pap_tlu(struct sppp*) {}
void sppp_pap_tld(struct sppp*) {}
void sppp_pap_scr(struct sppp*) {}
void sppp_chap_input(struct sppp*, struct mbuf*) {}
void sppp_chap_open(struct sppp*) {}
void sppp_chap_close(struct sppp*) {}
void sppp_chap_TO(void*) {}
void sppp_chap_tlu(struct sppp*) {}
void sppp_chap_tld(struct sppp*) {}
void sppp_chap_scr(struct sppp*) {}
const char* sppp_auth_type_name(u_short, u_char) { return "auth"; }

}  // extern "C"
