// The RealAudio proxy "raudio": follows the start-up of a PNA control
// connection opened by an inside client; once the client has said which
// UDP ports it wants and the server has named its robust-channel port, the
// UDP channels back to the client are let in.  IPv4; the payload is never
// changed.
#include "netinet/ip_proxy_apps.h"
#include "netinet/ip_proxy_common.h"
#include "netinet/ip_state.h"
#include "sys/malloc.h"

using namespace ipf_pxy;

namespace {

ipf_rule raudiofr;

constexpr int CLIENT_COPY = 513, SERVER_COPY = 31, SVR_LEN = 19;
constexpr uint32_t SVR_ALL = (1u << SVR_LEN) - 1;

// Offset of "PNA" in n bytes of p, -1 when absent.
int find_pna(const uint8_t* p, int n) {
    for (int i = 0; i + 3 <= n; i++)
        if (p[i] == 'P' && p[i + 1] == 'N' && p[i + 2] == 'A') return i;
    return -1;
}

// Sets up the channels once both sides are known.
void channels(ipf_pktinfo* fin, raudio_info* rap, ipf_nat_session* nat) {
    iphdr_save saved;
    saved.save(fin);
    struct ip* ip = fin->pi_ip;
    // Both channels are mapped like the control connection, from the
    // client to the server: the media the server sends to the translated
    // address then reach the client (made from the server's address, the
    // sessions would translate nothing that comes back).
    ip->ip_p = IPPROTO_UDP;
    ip->ip_src.s_addr = nat->nat_osrc.i6[0];
    ip->ip_dst.s_addr = nat->nat_odst.i6[0];
    saved.set_l4len(sizeof(struct tcphdr));

    // A fresh probe for each channel: the first channel's session and
    // state mark the description they were made from (a state already
    // made, ports written), and the second would then be refused.
    probe pr;
    auto fresh = [&]() {
        probe_init(&pr, fin);
        pr.fi.pi_fr = &raudiofr;
        pr.fi.pi_p = IPPROTO_UDP;
        pr.l4.tcp.th_off = 5;
        pr.l4.tcp.th_win = htons(8192);
        pr.fi.pi_dlen = sizeof(struct tcphdr);
        pr.fi.pi_plen = pr.fi.pi_hlen + sizeof(struct tcphdr);
        pr.fi.pi_src.i6[0] = ip->ip_src.s_addr;
        pr.fi.pi_dst.i6[0] = ip->ip_dst.s_addr;
    };

    fresh();
    if ((rap->rap_mode & (RAP_M_UDP | RAP_M_ROBUST)) == (RAP_M_UDP | RAP_M_ROBUST) && rap->rap_srport != 0) {
        pr.l4.tcp.th_sport = htons(rap->rap_prport);
        pr.l4.tcp.th_dport = htons(rap->rap_srport);
        pr.fi.pi_data[0] = rap->rap_prport;
        pr.fi.pi_data[1] = rap->rap_srport;
        pr.fi.pi_out = 1;
        const uint32_t wild = rap->rap_prport == 0 ? SI_W_SPORT : 0;
        if (nat_add(&pr.fi, nat->nat_ptr, nullptr, SI_SLAVE | IPN_UDP | wild, NAT_OUTBOUND) != nullptr)
            (void)ipf_state_add(fin->pi_main_soft, &pr.fi, nullptr, static_cast<int>(wild));
    }
    if (rap->rap_mode & RAP_M_UDP) {
        fresh();
        pr.l4.tcp.th_sport = htons(rap->rap_plport);
        pr.l4.tcp.th_dport = 0;
        pr.fi.pi_data[0] = rap->rap_plport;
        pr.fi.pi_data[1] = 0;
        pr.fi.pi_out = 1;
        if (nat_add(&pr.fi, nat->nat_ptr, nullptr, SI_SLAVE | IPN_UDP | SI_W_DPORT, NAT_OUTBOUND) != nullptr)
            (void)ipf_state_add(fin->pi_main_soft, &pr.fi, nullptr, SI_W_DPORT);
    }
    saved.restore();
}

}  // namespace

void ipf_p_raudio_main_load(void) { fakerule_init(&raudiofr, FAKE_IN | FAKE_KEEPSTATE | FAKE_QUICK | FAKE_PASS); }

void ipf_p_raudio_main_unload(void) { fakerule_fini(&raudiofr); }

int ipf_p_raudio_new(void*, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session*) {
    if (fin->pi_v != 4) return -1;
    auto* rap = static_cast<raudio_info*>(ipf_proxy_zalloc(sizeof(raudio_info)));
    if (rap == nullptr) return -1;
    rap->rap_mode = RAP_M_TCP;
    aps->aps_data = rap;
    aps->aps_psize = sizeof(raudio_info);
    return 0;
}

int ipf_p_raudio_out(void*, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session*) {
    auto* rap = static_cast<raudio_info*>(aps->aps_data);
    if (rap == nullptr || rap->rap_eos) return 0;
    // One spare zero byte: a port field that starts on the last copied byte
    // reads zero beyond it.
    uint8_t buf[CLIENT_COPY + 2] = {};
    const int n = copy_payload(fin, buf, CLIENT_COPY);
    if (n <= 0) return 0;
    auto at16 = [&](int i) -> uint16_t {
        return static_cast<uint16_t>((i < CLIENT_COPY + 2 ? buf[i] : 0) << 8 | (i + 1 < CLIENT_COPY + 2 ? buf[i + 1] : 0));
    };
    int i = 0;
    if (!rap->rap_seenpna) {
        const int k = find_pna(buf, n);
        if (k < 0) return 0;
        i = k + 3;
        rap->rap_seenpna = 1;
    }
    if (!rap->rap_seenver) {
        if (n - i < 2) return 0;
        rap->rap_version = at16(i);
        rap->rap_seenver = 1;
        i += 2;
    }
    // Only a message whose id and length are both read here is applied: an
    // id read in an earlier segment is not remembered.
    bool id_here = false;
    int id = 0, len = 0;
    while (!rap->rap_eos && n - i >= 2) {
        if (!rap->rap_gotid) {
            id = at16(i);
            i += 2;
            if (id == RA_ID_END) {
                rap->rap_eos = 1;
                break;
            }
            rap->rap_gotid = 1;
            id_here = true;
        } else if (!rap->rap_gotlen) {
            len = at16(i);
            i += 2;
            rap->rap_gotlen = 1;
        }
        if (rap->rap_gotid && rap->rap_gotlen) {
            if (id_here && id == RA_ID_UDP) {
                rap->rap_mode &= ~RAP_M_TCP;
                rap->rap_mode |= RAP_M_UDP;
                rap->rap_plport = at16(i);
            } else if (id_here && id == RA_ID_ROBUST) {
                rap->rap_mode |= RAP_M_ROBUST;
                rap->rap_prport = at16(i);
            }
            i += len;
            rap->rap_gotid = rap->rap_gotlen = 0;
            id_here = false;
        }
    }
    return 0;
}

int ipf_p_raudio_in(void*, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat) {
    auto* rap = static_cast<raudio_info*>(aps->aps_data);
    if (rap == nullptr || rap->rap_sdone) return 0;
    uint8_t buf[SERVER_COPY] = {};
    const int n = copy_payload(fin, buf, SERVER_COPY);
    if (n <= 0) return 0;
    const uint32_t seq = ntohl(static_cast<const struct tcphdr*>(fin->pi_dp)->th_seq);
    if (rap->rap_sseq == 0) {
        const int k = find_pna(buf, n);
        if (k < 0) return 0;
        // Positions count from the "P": later segments land where they belong
        // even when the reply does not start its segment.
        rap->rap_sseq = seq + static_cast<uint32_t>(k);
        for (int j = 0; j < SVR_LEN && k + j < n; j++) {
            rap->rap_svr[j] = static_cast<char>(buf[k + j]);
            rap->rap_sbf |= 1u << j;
        }
    } else {
        const uint32_t pos = seq - rap->rap_sseq;
        if (pos < SVR_LEN)
            for (int j = 0; pos + j < SVR_LEN && j < n; j++) {
                rap->rap_svr[pos + j] = static_cast<char>(buf[j]);
                rap->rap_sbf |= 1u << (pos + j);
            }
    }
    if (rap->rap_sbf != SVR_ALL || !rap->rap_eos) return 0;
    rap->rap_sdone = 1;
    const auto* svr = reinterpret_cast<const uint8_t*>(rap->rap_svr);
    if (rd16(svr + 11) == RA_ID_ROBUST) rap->rap_srport = rd16(svr + 13);
    channels(fin, rap, nat);
    return 0;
}
