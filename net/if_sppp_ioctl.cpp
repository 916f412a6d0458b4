// The ioctls of synchronous PPP interfaces: the flag changes that open and
// close the link, the MTU, and the parameter records of net/if_sppp.h.
//
// The engine's state is touched only at network priority.  The credential
// strings cross to and from user space with the level lowered, since a
// copy may fault and sleep: they are copied into fresh buffers first and
// swapped in under the raised level, and read out into kernel buffers
// before they are copied out.
#include <stdint.h>
#include "lib/libkern/libkern.h"

#include "net/if.h"
#include "net/if_sppp.h"
#include "net/if_spppvar.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/malloc.h"
#include "sys/sockio.h"
#include "sys/systm.h"

#include <machine/intr.h>

extern "C" int sppp_params(struct sppp* sp, u_long cmd, void* data);

namespace {

enum class Auth { none, get, set };

struct param_cmd {
    u_long cmd;
    Auth auth;
};

// Who may read secrets-adjacent settings and who may change anything: the
// interface scope's privileged get and set requests.
constexpr param_cmd kParamCmds[] = {
    {SPPP_GET_AUTH, Auth::get},         {SPPP_SET_AUTH, Auth::set},
    {SPPP_GET_LCP, Auth::get},          {SPPP_SET_LCP, Auth::set},
    {SPPP_GET_STATUS, Auth::none},      {SPPP_GET_IDLE32, Auth::none},
    {SPPP_GET_IDLE, Auth::none},        {SPPP_SET_IDLE32, Auth::set},
    {SPPP_SET_IDLE, Auth::set},         {SPPP_GET_AUTHFAIL, Auth::get},
    {SPPP_SET_AUTHFAIL, Auth::set},     {SPPP_SET_DNS, Auth::set},
    {SPPP_GET_DNS, Auth::none},         {SPPP_GET_DNS_ADDRS, Auth::none},
    {SPPP_SET_KEEPALIVE32, Auth::set},  {SPPP_SET_KEEPALIVE, Auth::set},
    {SPPP_GET_KEEPALIVE32, Auth::none}, {SPPP_GET_KEEPALIVE, Auth::none},
    {SPPP_GET_NET_STATUS, Auth::none},
};
static_assert(sizeof kParamCmds / sizeof kParamCmds[0] == 19, "nineteen parameter commands");

const param_cmd* find_param_cmd(u_long cmd) {
    for (const param_cmd& p : kParamCmds)
        if (p.cmd == cmd) return &p;
    return nullptr;
}

int authorize(struct ifnet* ifp, u_long cmd, Auth auth) {
    if (auth == Auth::none) return 0;
    const int req = auth == Auth::get ? KAUTH_REQ_NETWORK_INTERFACE_GETPRIV : KAUTH_REQ_NETWORK_INTERFACE_SETPRIV;
    return kauth_authorize_network(kauth_cred_get(), KAUTH_NETWORK_INTERFACE, req, ifp, reinterpret_cast<void*>(cmd),
                                   nullptr);
}

uint32_t proto_code(uint16_t proto) {
    switch (proto) {
        case 0:
            return SPPP_AUTHPROTO_NONE;
        case PPP_PAP:
            return SPPP_AUTHPROTO_PAP;
        default:
            return SPPP_AUTHPROTO_CHAP;
    }
}

// The four strings in the order they are taken from the record.
enum { kPeerName, kPeerSecret, kLocalName, kLocalSecret, kStrings };

char** slot_of(struct sppp* sp, int i, uint8_t** len) {
    switch (i) {
        case kPeerName:
            *len = &sp->hisauth.name_len;
            return &sp->hisauth.name;
        case kPeerSecret:
            *len = &sp->hisauth.secret_len;
            return &sp->hisauth.secret;
        case kLocalName:
            *len = &sp->myauth.name_len;
            return &sp->myauth.name;
        default:
            *len = &sp->myauth.secret_len;
            return &sp->myauth.secret;
    }
}

int set_auth(struct sppp* sp, const struct sppp_auth_settings* cfg) {
    const char* const uptr[kStrings] = {cfg->peer_name, cfg->peer_secret, cfg->local_name, cfg->local_secret};
    const uint32_t ulen[kStrings] = {cfg->peer_name_len, cfg->peer_secret_len, cfg->local_name_len,
                                     cfg->local_secret_len};

    // Copy in before raising the level.  The first failure ends the copying;
    // the strings before it are still installed, as if taken one by one.
    char* fresh[kStrings] = {};
    int error = 0;
    for (int i = 0; i < kStrings; i++) {
        if (uptr[i] == nullptr || ulen[i] == 0) continue;
        // The stored length is one byte and the wire carries at most 255.
        if (ulen[i] > SPPP_AUTHSTR_MAX) {
            error = ENAMETOOLONG;
            break;
        }
        fresh[i] = static_cast<char*>(kern_malloc(ulen[i], 0));
        error = copyin(uptr[i], fresh[i], ulen[i]);
        if (error != 0) {
            kern_free(fresh[i]);
            fresh[i] = nullptr;
            break;
        }
        fresh[i][ulen[i] - 1] = '\0';
    }

    char* old[kStrings];
    const int s = splnet();
    for (int i = 0; i < kStrings; i++) {
        uint8_t* len;
        char** slot = slot_of(sp, i, &len);
        old[i] = *slot;
        *slot = fresh[i];
        *len = fresh[i] != nullptr ? static_cast<uint8_t>(ulen[i] - 1) : 0;
    }
    if (error == 0) {
        sp->myauth.flags = static_cast<uint16_t>(cfg->local_flags);
        if (cfg->local_proto != 0) sp->myauth.proto = cfg->local_proto == SPPP_AUTHPROTO_PAP ? PPP_PAP : PPP_CHAP;
        sp->hisauth.flags = static_cast<uint16_t>(cfg->peer_flags);
        if (cfg->peer_proto != 0) sp->hisauth.proto = cfg->peer_proto == SPPP_AUTHPROTO_PAP ? PPP_PAP : PPP_CHAP;
        sp->pp_auth_failures = 0;
        if (sp->hisauth.proto != 0)
            sp->lcp.opts |= 1u << LCP_OPT_AUTH_PROTO;
        else
            sp->lcp.opts &= ~(1u << LCP_OPT_AUTH_PROTO);
    }
    splx(s);
    for (char* p : old) kern_free(p);
    return error;
}

// One name of the read: a zero length asks for the size needed.
int get_name(const char* name, uint8_t stored, uint32_t* ulen, char* uptr) {
    if (*ulen == 0) {
        if (name != nullptr) *ulen = stored + 1u;
        return 0;
    }
    if (name == nullptr) {
        *ulen = 0;
        return 0;
    }
    if (*ulen < stored + 1u) return ENAMETOOLONG;
    return copyout(name, uptr, stored + 1u);
}

int get_auth(struct sppp* sp, struct sppp_auth_settings* cfg) {
    char local[SPPP_AUTHSTR_MAX], peer[SPPP_AUTHSTR_MAX];
    bool have_local, have_peer;
    uint8_t local_len, peer_len;

    const int s = splnet();
    const size_t nlen = strnlen(sp->pp_if.if_xname, sizeof cfg->ifname);
    memset(cfg->ifname, 0, sizeof cfg->ifname);
    memcpy(cfg->ifname, sp->pp_if.if_xname, nlen);
    cfg->local_flags = sp->myauth.flags;
    cfg->peer_flags = sp->hisauth.flags;
    cfg->peer_proto = proto_code(sp->hisauth.proto);
    cfg->local_proto = proto_code(sp->myauth.proto);
    have_local = sp->myauth.name != nullptr;
    have_peer = sp->hisauth.name != nullptr;
    local_len = sp->myauth.name_len;
    peer_len = sp->hisauth.name_len;
    if (have_local) memcpy(local, sp->myauth.name, local_len + 1u);
    if (have_peer) memcpy(peer, sp->hisauth.name, peer_len + 1u);
    splx(s);

    // The secrets stay in the kernel: their fields go back as passed.
    const int error = get_name(have_local ? local : nullptr, local_len, &cfg->local_name_len, cfg->local_name);
    if (error != 0) return error;
    return get_name(have_peer ? peer : nullptr, peer_len, &cfg->peer_name_len, cfg->peer_name);
}

template <typename T>
T* rec(void* data) {
    return static_cast<T*>(data);
}

}  // namespace

extern "C" int sppp_params(struct sppp* sp, u_long cmd, void* data) {
    if (cmd == SPPP_SET_AUTH) return set_auth(sp, rec<struct sppp_auth_settings>(data));
    if (cmd == SPPP_GET_AUTH) return get_auth(sp, rec<struct sppp_auth_settings>(data));

    int error = 0;
    const int s = splnet();
    switch (cmd) {
        case SPPP_GET_LCP:
            rec<struct sppp_lcp_settings>(data)->restart_timeout = sp->lcp.timeout;
            break;
        case SPPP_SET_LCP:
            sp->lcp.timeout = rec<struct sppp_lcp_settings>(data)->restart_timeout;
            break;
        case SPPP_GET_STATUS:
            rec<struct sppp_status>(data)->phase = sp->pp_phase;
            break;
        case SPPP_GET_IDLE32:
            rec<struct sppp_idle_settings32>(data)->idle_seconds = static_cast<uint32_t>(sp->pp_idle_timeout);
            break;
        case SPPP_GET_IDLE:
            rec<struct sppp_idle_settings>(data)->idle_seconds = sp->pp_idle_timeout;
            break;
        case SPPP_SET_IDLE32:
            sp->pp_idle_timeout = rec<struct sppp_idle_settings32>(data)->idle_seconds;
            break;
        case SPPP_SET_IDLE:
            sp->pp_idle_timeout = rec<struct sppp_idle_settings>(data)->idle_seconds;
            break;
        case SPPP_GET_AUTHFAIL: {
            auto* r = rec<struct sppp_authfail_status>(data);
            r->failures = sp->pp_auth_failures;
            r->max_failures = sp->pp_max_auth_fail;
            break;
        }
        case SPPP_SET_AUTHFAIL:
            sp->pp_max_auth_fail = rec<struct sppp_authfail_settings>(data)->max_failures;
            sp->pp_auth_failures = 0;
            break;
        case SPPP_SET_DNS:
            sp->query_dns = rec<struct sppp_dns_settings>(data)->query_flags & (SPPP_DNS_PRIMARY | SPPP_DNS_SECONDARY);
            break;
        case SPPP_GET_DNS:
            rec<struct sppp_dns_settings>(data)->query_flags = sp->query_dns;
            break;
        case SPPP_GET_DNS_ADDRS: {
            auto* r = rec<struct sppp_dns_addrs>(data);
            r->addr[0] = sp->dns_addrs[0];
            r->addr[1] = sp->dns_addrs[1];
            break;
        }
        case SPPP_SET_KEEPALIVE32: {
            const auto* r = rec<struct sppp_keepalive_settings32>(data);
            sp->pp_maxalive = r->max_alive;
            sp->pp_max_noreceive = r->noreceive_seconds;
            break;
        }
        case SPPP_SET_KEEPALIVE: {
            const auto* r = rec<struct sppp_keepalive_settings>(data);
            sp->pp_maxalive = r->max_alive;
            sp->pp_max_noreceive = r->noreceive_seconds;
            break;
        }
        case SPPP_GET_KEEPALIVE32: {
            auto* r = rec<struct sppp_keepalive_settings32>(data);
            r->max_alive = sp->pp_maxalive;
            r->noreceive_seconds = static_cast<uint32_t>(sp->pp_max_noreceive);
            break;
        }
        case SPPP_GET_KEEPALIVE: {
            auto* r = rec<struct sppp_keepalive_settings>(data);
            r->max_alive = sp->pp_maxalive;
            r->pad = 0;
            r->noreceive_seconds = sp->pp_max_noreceive;
            break;
        }
        case SPPP_GET_NET_STATUS: {
            auto* r = rec<struct sppp_net_status>(data);
            r->phase = sp->pp_phase;
            r->ncp_up = (sp->lcp.protos & (1u << IDX_IPCP | 1u << IDX_IPV6CP)) != 0 ? 1 : 0;
            break;
        }
        default:
            error = EINVAL;
            break;
    }
    splx(s);
    return error;
}

extern "C" int sppp_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    auto* sp = reinterpret_cast<struct sppp*>(ifp);

    if (const param_cmd* p = find_param_cmd(cmd); p != nullptr) {
        const int error = authorize(ifp, cmd, p->auth);
        if (error != 0) return error;
        return sppp_params(sp, cmd, data);
    }

    int error = 0;
    const int s = splnet();
    switch (cmd) {
        case SIOCSIFFLAGS: {
            error = ifioctl_common(ifp, cmd, data);
            if (error != 0) break;
            const bool going_up = (ifp->if_flags & (IFF_UP | IFF_RUNNING)) == IFF_UP;
            const bool going_down = (ifp->if_flags & (IFF_UP | IFF_RUNNING)) == IFF_RUNNING;
            // Passive wins over auto-dial.
            if ((ifp->if_flags & (IFF_PASSIVE | IFF_AUTO)) == (IFF_PASSIVE | IFF_AUTO)) ifp->if_flags &= ~IFF_AUTO;
            const bool waits = (ifp->if_flags & (IFF_PASSIVE | IFF_AUTO)) != 0;
            if (going_up || going_down) sppp_close_event(&lcp, sp);
            if (going_up && !waits) {
                ifp->if_flags |= IFF_RUNNING;
                if ((sp->pp_flags & PP_CISCO) == 0) sppp_open_event(&lcp, sp);
            } else if (going_down) {
                sppp_flush(ifp);
                ifp->if_flags &= ~IFF_RUNNING;
            }
            break;
        }
        case SIOCSIFMTU: {
            const int mtu = static_cast<struct ifreq*>(data)->ifr_mtu;
            if (mtu < 128 || static_cast<uint32_t>(mtu) > sp->lcp.their_mru) {
                error = EINVAL;
                break;
            }
            error = ifioctl_common(ifp, cmd, data);
            if (error == ENETRESET) error = 0;
            break;
        }
        case SIOCGIFMTU:
            error = ifioctl_common(ifp, cmd, data);
            if (error == ENETRESET) error = 0;
            break;
        case SIOCADDMULTI:
        case SIOCDELMULTI:
        case SIOCINITIFADDR:
            break;
        default:
            error = ifioctl_common(ifp, cmd, data);
            break;
    }
    splx(s);
    return error;
}
