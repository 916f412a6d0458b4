// The NetBIOS datagram proxy "netbios": a datagram-service packet carries
// its sender's address and port after its first four bytes; they are made
// to agree with the translated IP and UDP headers.
#include "netinet/ip_proxy_apps.h"
#include "netinet/ip_proxy_common.h"

using namespace ipf_pxy;

namespace {
ipf_rule netbiosfr;
// Message type, flags and datagram id come first; address and port follow.
constexpr int NB_ADDR_OFF = 4, NB_MIN = 11;
}  // namespace

void ipf_p_netbios_main_load(void) {
    fakerule_init(&netbiosfr, FAKE_IN | FAKE_KEEPSTATE | FAKE_QUICK | FAKE_PASS);
}

void ipf_p_netbios_main_unload(void) {
    fakerule_fini(&netbiosfr);
}

int ipf_p_netbios_out(void*, ipf_pktinfo* fin, ipf_proxy_session*, ipf_nat_session*) {
    if (fin->pi_v != 4 || payload_len(fin) < NB_MIN) return 0;
    const auto* uh = static_cast<const struct udphdr*>(fin->pi_dp);
    uint8_t v[6];
    memcpy(v, &fin->pi_ip->ip_src, 4);
    memcpy(v + 4, &uh->uh_sport, 2);
    m_copyback(fin->pi_m, payload_off(fin) + NB_ADDR_OFF, sizeof(v), v);
    return 0;
}
