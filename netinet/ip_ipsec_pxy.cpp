// The IKE proxy "ipsec": when an ISAKMP exchange starts through a
// translation, the ESP packets between the same two hosts get a NAT session
// and state entry of their own, kept alive while IKE packets flow; the IKE
// session is bound to the exchange's cookies.  IPv4.
#include "netinet/ip_proxy_apps.h"
#include "netinet/ip_proxy_common.h"
#include "netinet/ip_state.h"
#include "sys/malloc.h"

using namespace ipf_pxy;

namespace {

constexpr int IPSEC_TTL = 60;
constexpr int COOKIES = 16;
constexpr uint32_t TQ_PROXY = 0x4;  // queue made for a proxy

// Both queue makers take seconds; the proxy counts half-second ticks.
ipf_timeoutqueue* state_add_tq(ipf_main_soft* softc, int ticks) { return ipf_state_add_tq(softc, ticks / 2); }
ipf_timeoutqueue* nat_add_tq(ipf_main_soft* softc, int ticks) { return ipf_nat_add_tq(softc, ticks / 2); }

// The probe of the ESP flow: protocol 50, no ports.
void esp_probe(probe* pr, ipf_pktinfo* fin, ipsec_pxy* softi) {
    probe_init(pr, fin);
    pr->fi.pi_p = IPPROTO_ESP;
    pr->fi.pi_fr = &softi->ipsec_fr;
    pr->fi.pi_data[0] = pr->fi.pi_data[1] = 0;
    pr->fi.pi_flx &= ~(PI_TCPUDP | PI_FRAG | PI_STATE);
    pr->fi.pi_flx |= IPF_PROXY_PI_IGNORE;
}

bool all_zero(const uint8_t* p, int n) {
    for (int i = 0; i < n; i++)
        if (p[i] != 0) return false;
    return true;
}

}  // namespace

void* ipf_p_ipsec_soft_create(ipf_main_soft*) {
    auto* softi = static_cast<ipsec_pxy*>(ipf_proxy_zalloc(sizeof(ipsec_pxy)));
    if (softi == nullptr) return nullptr;
    fakerule_init(&softi->ipsec_fr, FAKE_OUT | FAKE_KEEPSTATE | FAKE_QUICK | FAKE_PASS);
    softi->ipsec_proxy_init = 1;
    softi->ipsec_proxy_ttl = IPSEC_TTL;
    return softi;
}

int ipf_p_ipsec_soft_init(ipf_main_soft* softc, void* arg) {
    auto* softi = static_cast<ipsec_pxy*>(arg);
    softi->ipsec_state_tq = state_add_tq(softc, softi->ipsec_proxy_ttl);
    if (softi->ipsec_state_tq == nullptr) return -1;
    softi->ipsec_nat_tq = nat_add_tq(softc, softi->ipsec_proxy_ttl);
    if (softi->ipsec_nat_tq == nullptr) {
        if (ipf_deletetimeoutqueue(softi->ipsec_state_tq) == 0) ipf_freetimeoutqueue(softc, softi->ipsec_state_tq);
        softi->ipsec_state_tq = nullptr;
        return -1;
    }
    softi->ipsec_state_tq->tq_flags |= TQ_PROXY;
    softi->ipsec_nat_tq->tq_flags |= TQ_PROXY;
    softi->ipsec_fr.fr_age[0] = softi->ipsec_fr.fr_age[1] = static_cast<uint32_t>(softi->ipsec_proxy_ttl);
    return 0;
}

void ipf_p_ipsec_soft_fini(ipf_main_soft* softc, void* arg) {
    auto* softi = static_cast<ipsec_pxy*>(arg);
    ipf_timeoutqueue** queues[] = {&softi->ipsec_state_tq, &softi->ipsec_nat_tq};
    for (ipf_timeoutqueue** q : queues) {
        if (*q == nullptr) continue;
        if (ipf_deletetimeoutqueue(*q) == 0) ipf_freetimeoutqueue(softc, *q);
        *q = nullptr;
    }
}

void ipf_p_ipsec_soft_destroy(ipf_main_soft*, void* arg) {
    auto* softi = static_cast<ipsec_pxy*>(arg);
    if (softi->ipsec_proxy_init == 1) fakerule_fini(&softi->ipsec_fr);
    ipf_proxy_kfree(softi, sizeof(*softi));
}

int ipf_p_ipsec_new(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat) {
    auto* softi = static_cast<ipsec_pxy*>(arg);
    ipf_nat_rule* np = nat->nat_ptr;
    if (fin->pi_v != 4 || np == nullptr || softi == nullptr) return -1;
    const int dlen = payload_len(fin);
    if (dlen < COOKIES) return -1;
    const int n = copy_payload(fin, softi->ipsec_buffer, sizeof(softi->ipsec_buffer));
    (void)n;
    struct in_addr s, d;
    s.s_addr = nat->nat_nsrc.i6[0];
    d.s_addr = fin->pi_dst.i6[0];
    if (ipf_nat_outlookup(fin, 0, IPPROTO_ESP, s, d) != nullptr) return -1;

    auto* ipsec = static_cast<ipsec_info*>(ipf_proxy_zalloc(sizeof(ipsec_info)));
    if (ipsec == nullptr) return -1;
    ipf_nat_rule* ipn = ipf_nat_rule_alloc(np->in_namelen, true);
    if (ipn == nullptr) {
        ipf_proxy_kfree(ipsec, sizeof(*ipsec));
        return -1;
    }
    ipf_main_soft* softc = fin->pi_main_soft;
    ipn->in_size = np->in_size;
    const int ttl = softi->ipsec_state_tq != nullptr ? static_cast<int>(softi->ipsec_state_tq->tq_ttl) : IPSEC_TTL;
    ipn->in_tqehead[0] = nat_add_tq(softc, ttl * 2);
    ipn->in_tqehead[1] = nat_add_tq(softc, ttl * 2);
    ipn->in_ifps[0] = fin->pi_ifp;
    ipn->in_apr = nullptr;
    ipn->in_use = 1;
    ipn->in_hits = 1;
    ipn->in_ippip = 1;
    ipn->in_snip = ntohl(nat->nat_nsrc.i6[0]);
    ipn->in_osrcip = nat->nat_osrc.i6[0];
    ipn->in_nsrcip = nat->nat_nsrc.i6[0];
    ipn->in_odstip = nat->nat_odst.i6[0];
    ipn->in_ndstip = nat->nat_ndst.i6[0];
    ipn->in_osrcmsk = ipn->in_odstmsk = ipn->in_nsrcmsk = ipn->in_ndstmsk = 0xffffffffu;
    ipn->in_redir = NAT_MAP;
    ipn->in_pr[0] = ipn->in_pr[1] = IPPROTO_ESP;
    ipn->in_flags = np->in_flags | IPN_PROXYRULE;
    ipf_mutex_init(&ipn->in_lock);
    ipn->in_namelen = np->in_namelen;
    memcpy(ipn->in_names, np->in_names, np->in_namelen);
    ipn->in_ifnames[0] = np->in_ifnames[0];
    ipn->in_ifnames[1] = np->in_ifnames[1];
    ipn->in_plabel = ipn->in_pconfig = -1;
    ipsec->ipsc_rule = ipn;
    aps->aps_data = ipsec;
    aps->aps_psize = sizeof(ipsec_info);

    memcpy(ipsec->ipsc_icookie, softi->ipsec_buffer, 8);
    memcpy(ipsec->ipsc_rcookie, softi->ipsec_buffer + 8, 8);
    ipsec->ipsc_rckset = !all_zero(ipsec->ipsc_rcookie, 8);

    probe pr;
    esp_probe(&pr, fin, softi);
    iphdr_save saved;
    saved.save(fin);
    fin->pi_ip->ip_p = IPPROTO_ESP;
    if (nat_add(&pr.fi, ipn, &ipsec->ipsc_nat, SI_SLAVE | SI_WILDP, NAT_OUTBOUND) != nullptr)
        (void)ipf_state_add(softc, &pr.fi, &ipsec->ipsc_state, SI_WILDP);
    saved.restore();
    return 0;
}

int ipf_p_ipsec_inout(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat) {
    auto* softi = static_cast<ipsec_pxy*>(arg);
    if ((fin->pi_out && nat->nat_dir == NAT_INBOUND) || (!fin->pi_out && nat->nat_dir == NAT_OUTBOUND)) return 0;
    auto* ipsec = static_cast<ipsec_info*>(aps->aps_data);
    if (ipsec == nullptr || softi == nullptr) return 0;
    ipf_main_soft* softc = fin->pi_main_soft;
    if (ipsec->ipsc_nat != nullptr && ipsec->ipsc_state != nullptr) {
        ipf_queueback(softc->ticks, &ipsec->ipsc_nat->nat_tqe);
        rw_guard g(&softc->state_table_lock, RW_READER);
        if (ipsec->ipsc_state != nullptr) {
            ipf_queueback(softc->ticks, &ipsec->ipsc_state->is_sti);
            ipsec->ipsc_state->is_sti.qe_die = nat->nat_tqe.qe_die;
        }
        return 0;
    }
    probe pr;
    esp_probe(&pr, fin, softi);
    iphdr_save saved;
    saved.save(fin);
    fin->pi_ip->ip_p = IPPROTO_ESP;
    if (ipsec->ipsc_nat != nullptr)
        ipf_queueback(softc->ticks, &ipsec->ipsc_nat->nat_tqe);
    else if (ipsec->ipsc_rule != nullptr)
        (void)nat_add(&pr.fi, ipsec->ipsc_rule, &ipsec->ipsc_nat, SI_SLAVE | SI_WILDP, nat->nat_dir);
    bool have_state;
    {
        rw_guard g(&softc->state_table_lock, RW_READER);
        have_state = ipsec->ipsc_state != nullptr;
        if (have_state) {
            ipf_queueback(softc->ticks, &ipsec->ipsc_state->is_sti);
            ipsec->ipsc_state->is_sti.qe_die = nat->nat_tqe.qe_die;
        }
    }
    if (!have_state) (void)ipf_state_add(softc, &pr.fi, &ipsec->ipsc_state, SI_WILDP);
    saved.restore();
    return 0;
}

int ipf_p_ipsec_match(ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session*) {
    auto* ipsec = static_cast<ipsec_info*>(aps->aps_data);
    if (ipsec == nullptr || (fin->pi_flx & PI_FRAG) || payload_len(fin) < COOKIES) return -1;
    uint8_t c[COOKIES];
    m_copydata(fin->pi_m, payload_off(fin), COOKIES, c);
    if (memcmp(c, ipsec->ipsc_icookie, 8) != 0) return -1;
    if (!ipsec->ipsc_rckset) {
        if (all_zero(c + 8, 8)) return 0;
        memcpy(ipsec->ipsc_rcookie, c + 8, 8);
        ipsec->ipsc_rckset = 1;
        return 0;
    }
    return memcmp(c + 8, ipsec->ipsc_rcookie, 8) == 0 ? 0 : -1;
}

void ipf_p_ipsec_del(ipf_main_soft* softc, ipf_proxy_session* aps) {
    auto* ipsec = static_cast<ipsec_info*>(aps->aps_data);
    if (ipsec == nullptr) return;
    {
        rw_guard g(&softc->state_table_lock, RW_READER);
        if (ipsec->ipsc_state != nullptr) {
            ipsec->ipsc_state->is_sti.qe_die = softc->ticks + 1;
            ipsec->ipsc_state->is_me = nullptr;
            ipf_queuefront(&ipsec->ipsc_state->is_sti);
        }
    }
    // The ESP session ages on its own, but must no longer write into this
    // record when it goes: its owner slot and the reference that comes
    // with it are given up here.
    if (ipf_nat_session* esp = ipsec->ipsc_nat; esp != nullptr && esp->nat_me == &ipsec->ipsc_nat) {
        esp->nat_me = nullptr;
        spin_guard g(&esp->nat_lock);
        esp->nat_ref--;
    }
    ipsec->ipsc_nat = nullptr;
    ipsec->ipsc_state = nullptr;
    if (ipsec->ipsc_rule != nullptr) {
        ipsec->ipsc_rule->in_flags |= IPN_DELETE;
        ipf_nat_rule* np = ipsec->ipsc_rule;
        ipsec->ipsc_rule = nullptr;
        ipf_nat_rule_deref(softc, &np);
    }
}
