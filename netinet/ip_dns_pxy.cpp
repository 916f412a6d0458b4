// The DNS query filter "dns": queries passing a translation are checked
// against a list of name patterns loaded through the proxy control
// command, and a NAT session is tied to the id of the query that made it.
// Packets are never changed.  IPv4.
#include "netinet/ip_proxy_apps.h"
#include "netinet/ip_proxy_common.h"
#include "sys/errno.h"
#include "sys/malloc.h"

using namespace ipf_pxy;

namespace {

constexpr int DNS_HDRLEN = 12;
constexpr int DNS_NAMEBUF = 512;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same(const char* a, const char* b, int n) {
    for (int i = 0; i < n; i++)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace

void* ipf_p_dns_soft_create(ipf_main_soft*) {
    auto* softd = static_cast<dns_pxy*>(ipf_proxy_zalloc(sizeof(dns_pxy)));
    if (softd == nullptr) return nullptr;
    rw_init(&softd->dns_rwlock);
    return softd;
}

void ipf_p_dns_soft_destroy(ipf_main_soft*, void* arg) {
    auto* softd = static_cast<dns_pxy*>(arg);
    while (dns_filter* idns = softd->dns_list) {
        softd->dns_list = idns->idns_next;
        ipf_proxy_kfree(idns->idns_name, static_cast<size_t>(idns->idns_namelen));
        ipf_proxy_kfree(idns, sizeof(*idns));
    }
    rw_destroy(&softd->dns_rwlock);
    ipf_proxy_kfree(softd, sizeof(*softd));
}

int ipf_p_dns_ctl(ipf_main_soft* softc, void* arg, ipf_proxy_ctl_request* ctl) {
    auto* softd = static_cast<dns_pxy*>(arg);
    // Allocated before the lock so that nothing is allocated under it.
    auto* tmp = static_cast<dns_filter*>(ipf_proxy_zalloc(sizeof(dns_filter)));
    int error = 0;
    {
        rw_guard g(&softd->dns_rwlock, RW_WRITER);
        dns_filter** pp = &softd->dns_list;
        for (; *pp != nullptr; pp = &(*pp)->idns_next)
            if (static_cast<size_t>((*pp)->idns_namelen) == ctl->apc_dsize && ctl->apc_data != nullptr &&
                memcmp((*pp)->idns_name, ctl->apc_data, ctl->apc_dsize) == 0)
                break;
        switch (ctl->apc_cmd) {
        case IPF_DNS_ADD:
            if (*pp != nullptr) {
                softc->last_error = IPF_DNS_ERR_EXISTS;
                error = EEXIST;
            } else if (tmp == nullptr) {
                softc->last_error = IPF_DNS_ERR_NOMEM;
                error = ENOMEM;
            } else if (ctl->apc_data == nullptr || ctl->apc_dsize == 0) {
                // An empty pattern would match nothing it could name.
                softc->last_error = IPF_DNS_ERR_CMD;
                error = EINVAL;
            } else {
                tmp->idns_name = static_cast<char*>(ctl->apc_data);
                tmp->idns_namelen = static_cast<int>(ctl->apc_dsize);
                tmp->idns_pass = ctl->apc_arg;
                ctl->apc_data = nullptr;
                ctl->apc_dsize = 0;
                *pp = tmp;  // pp is the list's end
                tmp = nullptr;
            }
            break;
        case IPF_DNS_REMOVE:
            if (*pp == nullptr) {
                softc->last_error = IPF_DNS_ERR_NOTFOUND;
                error = ESRCH;
            } else {
                dns_filter* idns = *pp;
                *pp = idns->idns_next;
                ipf_proxy_kfree(idns->idns_name, static_cast<size_t>(idns->idns_namelen));
                ipf_proxy_kfree(idns, sizeof(*idns));
            }
            break;
        default:
            softc->last_error = IPF_DNS_ERR_CMD;
            error = EINVAL;
            break;
        }
    }
    ipf_proxy_kfree(tmp, sizeof(*tmp));
    return error;
}

int ipf_p_dns_new(void*, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session*) {
    if (fin->pi_v != 4) return -1;
    const int dlen = payload_len(fin);
    if (dlen < DNS_HDRLEN) return -1;
    auto* di = static_cast<dns_info*>(ipf_proxy_zalloc(sizeof(dns_info)));
    if (di == nullptr) return -1;
    ipf_mutex_init(&di->dnsi_lock);
    aps->aps_data = di;
    aps->aps_psize = sizeof(dns_info);
    const int n = copy_payload(fin, di->dnsi_buffer, sizeof(di->dnsi_buffer));
    di->dnsi_id = rd16(reinterpret_cast<const uint8_t*>(di->dnsi_buffer));
    (void)n;
    return 0;
}

void ipf_p_dns_del(ipf_main_soft*, ipf_proxy_session* aps) {
    auto* di = static_cast<dns_info*>(aps->aps_data);
    if (di == nullptr) return;
    mutex_destroy(&di->dnsi_lock);
    ipf_proxy_kfree(di, sizeof(*di));
    aps->aps_data = nullptr;
    aps->aps_psize = 0;
}

int ipf_p_dns_match(ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session*) {
    auto* di = static_cast<dns_info*>(aps->aps_data);
    if (di == nullptr || (fin->pi_flx & PI_FRAG) || payload_len(fin) < 2) return -1;
    uint8_t id[2];
    m_copydata(fin->pi_m, payload_off(fin), 2, id);
    return rd16(id) == di->dnsi_id ? 0 : -1;
}

int ipf_p_dns_get_name(dns_pxy* softd, const uint8_t* start, int len, char* buf, int size) {
    const uint8_t* s = start;
    int left = len;
    int out = 0;
    while (left > 0) {
        const int clen = *s;
        if ((clen & 0xc0) == 0xc0) {
            softd->dns_compress++;
            return 0;
        }
        if (clen > left - 1) {
            softd->dns_toolong++;
            return 0;
        }
        if (clen == 0) break;
        if (out + clen + 1 > size - 1) {
            softd->dns_nospace++;
            return 0;
        }
        memcpy(buf + out, s + 1, static_cast<size_t>(clen));
        out += clen;
        buf[out++] = '.';
        s += clen + 1;
        left -= clen + 1;
    }
    if (left <= 0) {
        // The data ended before the name's terminating zero byte.
        softd->dns_toolong++;
        return 0;
    }
    if (out == 0) return 0;
    buf[out - 1] = '\0';
    return static_cast<int>(s - start);
}

int ipf_p_dns_match_names(const dns_filter* idns, const char* query, int qlen) {
    const int plen = idns->idns_namelen;
    const char* p = idns->idns_name;
    if (plen > qlen) return 0;
    if (plen == qlen) return same(p, query, qlen);
    // A shorter pattern stands for the end of the name.
    if (*p == '*') return same(p + 1, query + qlen - (plen - 1), plen - 1);
    if (*p == '.') return same(p, query + qlen - plen, plen);
    return 0;
}

int ipf_p_dns_allow_query(dns_pxy* softd, dns_info* di) {
    const int len = static_cast<int>(strlen(di->dnsi_buffer));
    for (const dns_filter* idns = softd->dns_list; idns != nullptr; idns = idns->idns_next)
        if (ipf_p_dns_match_names(idns, di->dnsi_buffer, len)) return idns->idns_pass;
    return 0;
}

int ipf_p_dns_inout(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session*) {
    auto* softd = static_cast<dns_pxy*>(arg);
    auto* di = static_cast<dns_info*>(aps->aps_data);
    const int dlen = payload_len(fin);
    if (dlen < DNS_HDRLEN || softd == nullptr || di == nullptr) return EXIT_DROP;
    // The questions are decoded from a copy: a packet of at most 512 bytes of
    // DNS data is all a query needs, and the copy bounds every read.
    uint8_t msg[DNS_NAMEBUF];
    const int n = copy_payload(fin, msg, sizeof(msg));
    int count = rd16(msg + 4);
    const uint8_t* data = msg + DNS_HDRLEN;
    int left = n - DNS_HDRLEN;
    rw_guard g(&softd->dns_rwlock, RW_READER);
    spin_guard sg(&di->dnsi_lock);
    while (count > 0 && left > 0) {
        const int nl = ipf_p_dns_get_name(softd, data, left, di->dnsi_buffer, sizeof(di->dnsi_buffer));
        if (nl == 0) return EXIT_DROP;
        const int verdict = ipf_p_dns_allow_query(softd, di);
        if (verdict != 0) return verdict << 16;
        const int step = nl + 1 + 4;  // the name, its zero byte, type and class
        data += step;
        left -= step;
        count--;
    }
    return 0;
}
