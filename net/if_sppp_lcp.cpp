// LCP (RFC 1661, with the magic-number and MRU options and the
// authentication option of RFC 1334/1994) and the phases of the link: the
// carrier entry points of the lower driver, LCP's option hooks for the
// automaton, and the opening and closing of the authentication and network
// protocols as LCP comes up and goes down.

#include <stdarg.h>

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_spppvar.h"
#include "sys/cprng.h"
#include "sys/endian.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

const char* ifname(const struct sppp* sp) { return sp->pp_if.if_xname; }

constexpr uint32_t bit(int n) { return 1u << n; }
constexpr uint32_t kNcpMask = bit(IDX_IPCP) | bit(IDX_IPV6CP);

void log_phase(struct sppp* sp) {
    if (sppp_debug(sp)) log(LOG_INFO, "%s: phase %s\n", ifname(sp), sppp_phase_name(sp->pp_phase));
}

void dadd(struct sppp* sp, const char* fmt, ...) __printflike(2, 3);
void dadd(struct sppp* sp, const char* fmt, ...) {
    if (!sppp_debug(sp)) return;
    va_list ap;
    va_start(ap, fmt);
    char buf[128];
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    addlog("%s", buf);
}

void purge(struct ifq* q) {
    while (struct mbuf* m = if_dequeue(q)) m_freem(m);
}

}  // namespace

const char* sppp_lcp_opt_name(u_char opt) {
    static char buf[12];
    switch (opt) {
    case LCP_OPT_MRU:
        return "mru";
    case LCP_OPT_ASYNC_MAP:
        return "async-map";
    case LCP_OPT_AUTH_PROTO:
        return "auth-proto";
    case LCP_OPT_QUAL_PROTO:
        return "qual-proto";
    case LCP_OPT_MAGIC:
        return "magic";
    case LCP_OPT_PROTO_COMP:
        return "proto-comp";
    case LCP_OPT_ADDR_COMP:
        return "addr-comp";
    }
    snprintf(buf, sizeof buf, "0x%x", opt);
    return buf;
}

// ---- Carrier.

void sppp_lcp_up(struct sppp* sp) {
    struct ifnet* ifp = &sp->pp_if;
    sp->pp_last_activity = sp->pp_last_receive = static_cast<int64_t>(time_uptime);

    if ((ifp->if_flags & (IFF_PASSIVE | IFF_AUTO)) == 0) {
        if (sp->state[IDX_LCP] == STATE_INITIAL) {
            ifp->if_flags |= IFF_RUNNING;
            lcp.Open(sp);
        }
    } else {
        if (sppp_debug(sp)) log(LOG_DEBUG, "%s: Up event", ifname(sp));
        ifp->if_flags |= IFF_RUNNING;
        if (sp->state[IDX_LCP] == STATE_INITIAL) {
            dadd(sp, "(incoming call)\n");
            sp->pp_flags |= PP_CALLIN;
            lcp.Open(sp);
        } else {
            dadd(sp, "\n");
        }
    }
    sppp_up_event(&lcp, sp);
}

void sppp_lcp_down(struct sppp* sp) {
    struct ifnet* ifp = &sp->pp_if;
    sppp_down_event(&lcp, sp);
    if ((ifp->if_flags & (IFF_PASSIVE | IFF_AUTO)) == 0) {
        if (sppp_debug(sp)) log(LOG_INFO, "%s: Down event (carrier loss), taking interface down.\n", ifname(sp));
        if_down(ifp);
    } else {
        if (sppp_debug(sp)) log(LOG_DEBUG, "%s: Down event (carrier loss)\n", ifname(sp));
    }
    sp->pp_flags &= ~PP_CALLIN;
    if (sp->state[IDX_LCP] != STATE_INITIAL) lcp.Close(sp);
    ifp->if_flags &= ~IFF_RUNNING;
}

// ---- Events.

void sppp_lcp_open(struct sppp* sp) {
    struct ifnet* ifp = &sp->pp_if;
    if (ifp->if_mtu < PP_MTU) {
        sp->lcp.mru = static_cast<uint32_t>(ifp->if_mtu);
        sp->lcp.opts |= bit(LCP_OPT_MRU);
    } else {
        sp->lcp.mru = PP_MTU;
    }
    if (sp->hisauth.proto != 0)
        sp->lcp.opts |= bit(LCP_OPT_AUTH_PROTO);
    else
        sp->lcp.opts &= ~bit(LCP_OPT_AUTH_PROTO);
    sp->lcp.their_mru = PP_MTU;
    sp->pp_flags &= ~PP_NEEDAUTH;
    sppp_open_event(&lcp, sp);
}

void sppp_lcp_close(struct sppp* sp) { sppp_close_event(&lcp, sp); }

void sppp_lcp_TO(void* arg) { sppp_to_event(&lcp, static_cast<struct sppp*>(arg)); }

// ---- Options.

namespace {

// An Authentication-Protocol option for proto at p; its length.
int auth_option(uint8_t* p, u_short proto) {
    const bool chap = proto == PPP_CHAP;
    p[0] = LCP_OPT_AUTH_PROTO;
    p[1] = chap ? 5 : 4;
    be16enc(p + 2, proto);
    if (chap) p[4] = CHAP_MD5;
    return p[1];
}

}  // namespace

void sppp_lcp_scr(struct sppp* sp) {
    uint8_t opt[6 + 4 + 5];
    int i = 0;
    if (sp->lcp.opts & bit(LCP_OPT_MAGIC)) {
        if (sp->lcp.magic == 0) sp->lcp.magic = cprng_fast32();
        opt[i++] = LCP_OPT_MAGIC;
        opt[i++] = 6;
        be32enc(opt + i, sp->lcp.magic);
        i += 4;
    }
    if (sp->lcp.opts & bit(LCP_OPT_MRU)) {
        opt[i++] = LCP_OPT_MRU;
        opt[i++] = 4;
        be16enc(opt + i, static_cast<uint16_t>(sp->lcp.mru));
        i += 2;
    }
    if (sp->lcp.opts & bit(LCP_OPT_AUTH_PROTO)) i += auth_option(opt + i, sp->hisauth.proto);
    sp->confid[IDX_LCP] = static_cast<uint8_t>(++sp->pp_seq[IDX_LCP]);
    sppp_cp_send(sp, PPP_LCP, CONF_REQ, sp->confid[IDX_LCP], i, opt);
}

int sppp_lcp_RCR(struct sppp* sp, struct lcp_header* h, int len) {
    struct ifnet* ifp = &sp->pp_if;
    uint8_t* const opts = reinterpret_cast<uint8_t*>(h + 1);
    const int optlen = len - 4;

    // The Nak list may grow a PAP option (4 bytes) into a CHAP one (5).
    const size_t room = static_cast<size_t>(optlen > 0 ? optlen : 0) * 5 / 4 + 1;
    uint8_t* buf = static_cast<uint8_t*>(kern_malloc(room, M_NONBLOCK));
    if (buf == nullptr) return 0;

    if (sppp_debug(sp)) log(LOG_DEBUG, "%s: lcp parse opts:", ifname(sp));

    // Pass 1: options this side cannot take at all go to the reject list.
    int r = 0;
    int rlen = optlen;
    for (uint8_t* p = opts; rlen >= 2 && p[1] != 0; rlen -= p[1], p += p[1]) {
        if (p[1] > rlen) {
            printf("%s: received malicious LCP option 0x%02x, length 0x%02x, (len: 0x%02x) dropping.\n", ifname(sp),
                   p[0], p[1], rlen);
            kern_free(buf);
            return -1;
        }
        dadd(sp, " %s", sppp_lcp_opt_name(p[0]));
        bool ok = false;
        switch (p[0]) {
        case LCP_OPT_MRU:
            ok = p[1] == 4;
            if (!ok) dadd(sp, " [invalid]");
            break;
        case LCP_OPT_ASYNC_MAP:
        case LCP_OPT_MAGIC:
            ok = p[1] == 6;
            if (!ok) dadd(sp, " [invalid]");
            break;
        case LCP_OPT_AUTH_PROTO:
            // The protocol (and CHAP's algorithm) must lie inside the
            // option: pass 2 reads and rewrites them in place.
            if (rlen < 4 || p[1] < 4) {
                dadd(sp, " [invalid]");
                break;
            }
            if (be16dec(p + 2) == PPP_CHAP && p[1] != 5) {
                dadd(sp, " [invalid chap len]");
                break;
            }
            if (sp->myauth.proto == 0) {
                dadd(sp, " [not configured]");
                break;
            }
            sp->pp_flags |= PP_NEEDAUTH;
            ok = true;
            break;
        default:
            dadd(sp, " [rej]");
            break;
        }
        if (!ok) {
            memcpy(buf + r, p, p[1]);
            r += p[1];
        }
    }
    if (r > 0) {
        dadd(sp, " send conf-rej\n");
        sppp_cp_send(sp, PPP_LCP, CONF_REJ, h->ident, r, buf);
        kern_free(buf);
        return 0;
    }
    dadd(sp, "\n");

    // Pass 2: every option is one this side knows; values it disagrees
    // with go to the Nak list with its own suggestion.
    if (sppp_debug(sp)) log(LOG_DEBUG, "%s: lcp parse opt values: ", ifname(sp));
    int n = 0;
    rlen = optlen;
    for (uint8_t* p = opts; rlen >= 2 && p[1] != 0; rlen -= p[1], p += p[1]) {
        dadd(sp, " %s", sppp_lcp_opt_name(p[0]));
        bool nak = false;
        switch (p[0]) {
        case LCP_OPT_MAGIC: {
            const uint32_t magic = be32dec(p + 2);
            if (magic != sp->lcp.magic) {
                dadd(sp, " 0x%x", static_cast<unsigned>(magic));
                break;
            }
            // Our own magic: the line may be looped back.  The 15th
            // consecutive detection (counted with this one) restarts.
            if (sp->pp_loopcnt + 1 < LCP_LOOPBACK_MAX) {
                dadd(sp, " [glitch]");
            } else {
                printf("%s: loopback\n", ifname(sp));
                sp->pp_loopcnt = 0;
                if (ifp->if_flags & IFF_UP) {
                    if_down(ifp);
                    purge(&sp->pp_cpq);
                    sppp_lcp_down(sp);
                    sppp_lcp_up(sp);
                }
            }
            sp->pp_loopcnt++;
            be32enc(p + 2, ~sp->lcp.magic);
            nak = true;
            break;
        }
        case LCP_OPT_ASYNC_MAP:
            break;
        case LCP_OPT_MRU:
            sp->lcp.their_mru = be16dec(p + 2);
            dadd(sp, " %ld", static_cast<long>(sp->lcp.their_mru));
            break;
        case LCP_OPT_AUTH_PROTO: {
            const u_short proto = be16dec(p + 2);
            if (proto != sp->myauth.proto) {
                dadd(sp, " [mine %s", sppp_proto_name(sp->myauth.proto));
                dadd(sp, " != his %s]", sppp_proto_name(proto));
                // Suggested as a whole option of our protocol: PAP has no
                // data, CHAP its algorithm byte, whatever the request held.
                n += auth_option(buf + n, sp->myauth.proto);
            } else if (proto == PPP_CHAP && p[4] != CHAP_MD5) {
                dadd(sp, " [chap not MD5]");
                p[4] = CHAP_MD5;
                nak = true;
            }
            break;
        }
        default:
            break;
        }
        if (nak) {
            memcpy(buf + n, p, p[1]);
            n += p[1];
        }
    }
    if (n > 0) {
        if (++sp->fail_counter[IDX_LCP] >= sp->lcp.max_failure) {
            dadd(sp, " max_failure (%d) exceeded, send conf-rej\n", sp->lcp.max_failure);
            sppp_cp_send(sp, PPP_LCP, CONF_REJ, h->ident, n, buf);
        } else {
            dadd(sp, " send conf-nak\n");
            sppp_cp_send(sp, PPP_LCP, CONF_NAK, h->ident, n, buf);
        }
        kern_free(buf);
        return 0;
    }
    dadd(sp, " send conf-ack\n");
    sp->fail_counter[IDX_LCP] = 0;
    sp->pp_loopcnt = 0;
    sppp_cp_send(sp, PPP_LCP, CONF_ACK, h->ident, optlen, opts);
    kern_free(buf);
    return 1;
}

void sppp_lcp_RCN_rej(struct sppp* sp, struct lcp_header* h, int len) {
    uint8_t* p = reinterpret_cast<uint8_t*>(h + 1);
    int rlen = len - 4;
    if (sppp_debug(sp)) log(LOG_DEBUG, "%s: lcp rej opts:", ifname(sp));
    for (; rlen >= 2 && p[1] != 0; rlen -= p[1], p += p[1]) {
        if (p[1] > rlen) {
            printf("%s: received malicious LCP option, dropping.\n", ifname(sp));
            break;
        }
        dadd(sp, " %s", sppp_lcp_opt_name(p[0]));
        switch (p[0]) {
        case LCP_OPT_MAGIC:
            sp->lcp.opts &= ~bit(LCP_OPT_MAGIC);
            sp->lcp.magic = 0;
            break;
        case LCP_OPT_MRU:
            dadd(sp, "%s: warning: peer rejected our MRU of %ld bytes. Defaulting to %d bytes\n", ifname(sp),
                 static_cast<long>(sp->lcp.mru), PP_MTU);
            sp->lcp.opts &= ~bit(LCP_OPT_MRU);
            sp->lcp.mru = PP_MTU;
            break;
        case LCP_OPT_AUTH_PROTO:
            if ((sp->pp_flags & PP_CALLIN) == 0 && (sp->hisauth.flags & AUTHFLAG_NOCALLOUT) != 0) {
                dadd(sp, " [don't insist on auth for callout]");
                sp->lcp.opts &= ~bit(LCP_OPT_AUTH_PROTO);
                break;
            }
            dadd(sp, "[access denied]\n");
            lcp.Close(sp);
            break;
        default:
            break;
        }
    }
    dadd(sp, "\n");
}

void sppp_lcp_RCN_nak(struct sppp* sp, struct lcp_header* h, int len) {
    struct ifnet* ifp = &sp->pp_if;
    uint8_t* p = reinterpret_cast<uint8_t*>(h + 1);
    int rlen = len - 4;
    if (sppp_debug(sp)) log(LOG_DEBUG, "%s: lcp nak opts:", ifname(sp));
    for (; rlen >= 2 && p[1] != 0; rlen -= p[1], p += p[1]) {
        if (p[1] > rlen) {
            printf("%s: received malicious LCP option, dropping.\n", ifname(sp));
            break;
        }
        dadd(sp, " %s", sppp_lcp_opt_name(p[0]));
        switch (p[0]) {
        case LCP_OPT_MAGIC:
            if ((sp->lcp.opts & bit(LCP_OPT_MAGIC)) != 0 && p[1] == 6 && rlen >= 6) {
                const uint32_t magic = be32dec(p + 2);
                if (magic == ~sp->lcp.magic) {
                    dadd(sp, " magic glitch");
                    sp->lcp.magic = cprng_fast32();
                } else {
                    sp->lcp.magic = magic;
                    dadd(sp, " %d", static_cast<int>(magic));
                }
            }
            break;
        case LCP_OPT_MRU:
            if (p[1] == 4) {
                uint32_t mru = be16dec(p + 2);
                dadd(sp, " %d", static_cast<int>(mru));
                if (mru < PP_MIN_MRU || mru > ifp->if_mtu) mru = static_cast<uint32_t>(ifp->if_mtu);
                sp->lcp.mru = mru;
                sp->lcp.opts |= bit(LCP_OPT_MRU);
            }
            break;
        case LCP_OPT_AUTH_PROTO:
            dadd(sp, "[access denied]\n");
            lcp.Close(sp);
            break;
        default:
            break;
        }
    }
    dadd(sp, "\n");
}

// ---- This-layer actions and phases.

void sppp_lcp_tlu(struct sppp* sp) {
    struct ifnet* ifp = &sp->pp_if;
    // Back from a loopback shutdown.
    if ((ifp->if_flags & (IFF_RUNNING | IFF_UP)) == IFF_RUNNING) if_up(ifp);

    for (const struct cp* c : cps)
        if (c->flags & CP_QUAL) c->Open(sp);

    sp->pp_phase = ((sp->lcp.opts & bit(LCP_OPT_AUTH_PROTO)) != 0 || (sp->pp_flags & PP_NEEDAUTH) != 0)
                       ? SPPP_PHASE_AUTHENTICATE
                       : SPPP_PHASE_NETWORK;
    log_phase(sp);

    for (const struct cp* c : cps)
        if (c->flags & CP_AUTH) c->Open(sp);
    if (sp->pp_phase == SPPP_PHASE_NETWORK)
        for (const struct cp* c : cps)
            if (c->flags & CP_NCP) c->Open(sp);
    for (int i = 0; i < IDX_COUNT; i++)
        if (i != IDX_LCP && (sp->lcp.protos & bit(i)) != 0) cps[i]->Up(sp);

    if (sp->pp_chg != nullptr) sp->pp_chg(sp, sp->pp_phase);
    if (sp->pp_phase == SPPP_PHASE_NETWORK) sppp_lcp_check_and_close(sp);
}

void sppp_lcp_tld(struct sppp* sp) {
    sp->pp_phase = SPPP_PHASE_TERMINATE;
    log_phase(sp);
    // Down before Close: the upper layers must not send Terminate-Requests
    // over a link that is going away.
    for (int i = 0; i < IDX_COUNT; i++) {
        if (i != IDX_LCP && (sp->lcp.protos & bit(i)) != 0) {
            cps[i]->Down(sp);
            cps[i]->Close(sp);
        }
    }
}

void sppp_lcp_tls(struct sppp* sp) {
    if (sp->pp_max_auth_fail != 0 && sp->pp_auth_failures >= sp->pp_max_auth_fail) {
        printf("%s: authentication failed %d times, not retrying again\n", ifname(sp), sp->pp_auth_failures);
        if_down(&sp->pp_if);
        return;
    }
    sp->pp_phase = SPPP_PHASE_ESTABLISH;
    log_phase(sp);
    if (sp->pp_tls != nullptr) sp->pp_tls(sp);
}

void sppp_lcp_tlf(struct sppp* sp) {
    sp->pp_phase = SPPP_PHASE_DEAD;
    log_phase(sp);
    if (sp->pp_tlf != nullptr) sp->pp_tlf(sp);
}

void sppp_phase_network(struct sppp* sp) {
    sp->pp_phase = SPPP_PHASE_NETWORK;
    log_phase(sp);
    for (const struct cp* c : cps)
        if (c->flags & CP_NCP) c->Open(sp);
    for (int i = 0; i < IDX_COUNT; i++)
        if ((cps[i]->flags & CP_NCP) != 0 && (sp->lcp.protos & bit(i)) != 0) cps[i]->Up(sp);
    if (sp->pp_phase == SPPP_PHASE_NETWORK) sppp_lcp_check_and_close(sp);
}

void sppp_lcp_check_and_close(struct sppp* sp) {
    // Nothing left to carry.
    if (sp->pp_phase == SPPP_PHASE_NETWORK && (sp->lcp.protos & kNcpMask) == 0) lcp.Close(sp);
}
