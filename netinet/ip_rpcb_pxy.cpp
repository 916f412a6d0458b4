// The RPC binder proxy "rpcbu": lookups sent over UDP to the port mapper /
// binder (program 100000, versions 2-4) through a translation.  Only the
// supported lookups pass; their transaction ids are remembered, and a
// reply that names a service's port opens the way to that port for the
// client.  Universal addresses in requests and replies are rewritten to
// match the translation.  IPv4.
//
// Messages are decoded from a private copy and never read beyond it.
#include "netinet/ip_proxy_apps.h"
#include "netinet/ip_proxy_common.h"
#include "netinet/ip_state.h"
#include "sys/malloc.h"
#include "sys/systm.h"

using namespace ipf_pxy;

namespace {

ipf_rule rpcbfr;
// Outstanding transactions of all sessions; changed under the lock of the
// session concerned.
int rpcbcnt;

constexpr uint32_t RPCB_PROG = 100000;
constexpr uint32_t RPC_CALL = 0, RPC_REPLY = 1, RPC_VERSION = 2;
constexpr uint32_t PMAPPROC_GETPORT = 3, RPCBPROC_GETADDR = 3, RPCBPROC_GETADDRLIST = 11;
constexpr uint32_t MSG_ACCEPTED = 0, MSG_DENIED = 1;
constexpr int UADDR_MIN = 11, UADDR_MAX = 23;
constexpr int MAX_ENTRIES = 2;

// A cursor over the copied message.
struct xdr {
    const uint8_t* b;
    int len;
    int pos = 0;
    bool ok = true;
    int left() const { return len - pos; }
    uint32_t word() {
        if (!ok || left() < 4) {
            ok = false;
            return 0;
        }
        const uint32_t v = rd32(b + pos);
        pos += 4;
        return v;
    }
    void skip(int n) {
        if (!ok || n < 0 || left() < n)
            ok = false;
        else
            pos += n;
    }
    // A string: its bytes at *off, *slen of them; the cursor after its pad.
    bool string(int* off, int* slen) {
        const uint32_t n = word();
        if (!ok || n > static_cast<uint32_t>(left())) return ok = false;
        *off = pos;
        *slen = static_cast<int>(n);
        skip(static_cast<int>((n + 3) & ~3u));
        return ok;
    }
};

// Opaque authentication: flavour, length and the padded body.
bool ipf_p_rpcb_skipauth(xdr* x) {
    if (x->left() < 8) return x->ok = false;
    (void)x->word();
    const uint32_t n = x->word();
    if (n > 400) return x->ok = false;  // RFC 5531 bounds the body
    x->skip(static_cast<int>((n + 3) & ~3u));
    return x->ok;
}

// A netid "tcp" or "udp" with its zero pad byte: the protocol, or 0.
int ipf_p_rpcb_getproto(xdr* x) {
    int off, n;
    if (!x->string(&off, &n) || n != 3 || x->b[off + 3] != 0) return 0;
    if (memcmp(x->b + off, "tcp", 3) == 0) return IPPROTO_TCP;
    if (memcmp(x->b + off, "udp", 3) == 0) return IPPROTO_UDP;
    return 0;
}

// A universal address h1.h2.h3.h4.p1.p2 (slen bytes at s): the address in
// network order and the port; false when malformed.
bool parse_uaddr(const uint8_t* s, int slen, uint32_t* addr, uint16_t* port) {
    if (slen < UADDR_MIN || slen > UADDR_MAX) return false;
    if (s[0] < '0' || s[0] > '9' || s[slen - 1] < '0' || s[slen - 1] > '9') return false;
    uint32_t v[6];
    int k = 0, i = 0;
    while (k < 6) {
        if (i >= slen || s[i] < '0' || s[i] > '9') return false;
        uint32_t n = 0;
        while (i < slen && s[i] >= '0' && s[i] <= '9') {
            n = n * 10 + static_cast<uint32_t>(s[i++] - '0');
            if (n > 255) return false;
        }
        v[k++] = n;
        if (k < 6) {
            if (i >= slen || s[i] != '.') return false;
            i++;
        }
    }
    if (i != slen) return false;
    uint8_t a[4] = {static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2]),
                    static_cast<uint8_t>(v[3])};
    memcpy(addr, a, 4);
    *port = static_cast<uint16_t>(v[4] << 8 | v[5]);
    return true;
}

bool ipf_p_rpcb_getuaddr(xdr* x, int* off, int* slen, uint32_t* addr, uint16_t* port) {
    return x->string(off, slen) && parse_uaddr(x->b + *off, *slen, addr, port);
}

// A universal-address string in XDR form (length word, text, zero pad) for
// addr (network order) and port (host order); its length in out.
int put_uaddr(uint8_t* out, uint32_t addr, uint16_t port) {
    uint8_t a[4];
    memcpy(a, &addr, 4);
    char text[32];
    const int n = snprintf(text, sizeof(text), "%u.%u.%u.%u.%u.%u", a[0], a[1], a[2], a[3], port >> 8, port & 0xff);
    const int padded = (n + 3) & ~3;
    wr32(out, static_cast<uint32_t>(n));
    memset(out + 4, 0, static_cast<size_t>(padded));
    memcpy(out + 4, text, static_cast<size_t>(n));
    return 4 + padded;
}

rpcb_xact* find_xact(rpcb_session* rs, uint32_t xid) {
    for (rpcb_xact* rx = rs->rs_rxlist; rx != nullptr; rx = rx->rx_next)
        if (rx->rx_xid == xid) return rx;
    return nullptr;
}

// Drops one reference; the last unlinks and frees the transaction.
// Session lock held.
void ipf_p_rpcb_deref(rpcb_xact* rx) {
    if (--rx->rx_ref > 0) return;
    *rx->rx_pnext = rx->rx_next;
    if (rx->rx_next != nullptr) rx->rx_next->rx_pnext = rx->rx_pnext;
    ipf_proxy_kfree(rx, sizeof(*rx));
    rpcbcnt--;
}

// Replaces the payload (n bytes) with the rebuilt message of nn bytes.
bool fixlen(ipf_pktinfo* fin, int n, const uint8_t* msg, int nn) {
    if (!splice(fin, 0, n, msg, nn)) return false;
    grow(fin, nn - n);
    return true;
}

// Entry creation for (protocol p, port): a NAT session and state entry
// that let the client reach the service.  Called with the NAT table lock
// held for reading; it is released, taken for writing and downgraded back.
// Trades the NAT table lock the packet road holds for reading for the
// writer and back, and drops the state lock a found entry comes with.
int ipf_p_rpcb_getnat(ipf_pktinfo* fin, ipf_nat_session* nat, int p, uint16_t port) NO_THREAD_SAFETY_ANALYSIS {
    ipf_main_soft* softc = fin->pi_main_soft;
    auto* softn = static_cast<ipf_nat_soft*>(softc->nat_soft);
    probe pr;
    probe_init(&pr, fin);
    pr.fi.pi_out = 0;
    pr.fi.pi_p = static_cast<uint8_t>(p);
    pr.fi.pi_data[0] = 0;
    pr.fi.pi_data[1] = port;
    pr.fi.pi_src = nat->nat_osrc;
    pr.fi.pi_dst = nat->nat_odst;
    uint32_t pbit;
    if (p == IPPROTO_TCP) {
        probe_tcp_syn(&pr);
        pr.l4.tcp.th_dport = htons(port);
        pbit = IPN_TCP;
    } else {
        pr.l4.udp.uh_dport = htons(port);
        pr.l4.udp.uh_ulen = htons(sizeof(struct udphdr));
        pr.fi.pi_dlen = sizeof(struct udphdr);
        pr.fi.pi_plen = pr.fi.pi_hlen + sizeof(struct udphdr);
        pbit = IPN_UDP;
    }
    const uint32_t nflags = pbit | SI_W_SPORT | NAT_SEARCH;

    ipf_timeoutqueue* ifq = nullptr;
    ipf_state_entry* is = ipf_state_lookup(&pr.fi, p == IPPROTO_TCP ? &pr.l4.tcp : nullptr, &ifq);
    if (is != nullptr) rw_exit(&softc->state_table_lock);

    rw_exit(&softc->nat_table_lock);
    rw_enter(&softc->nat_table_lock, RW_WRITER);
    struct in_addr s, d;
    s.s_addr = pr.fi.pi_src.i6[0];
    d.s_addr = pr.fi.pi_dst.i6[0];
    ipf_nat_session* natl = ipf_nat_inlookup(&pr.fi, nflags, static_cast<uint32_t>(p), s, d);
    if (natl != nullptr && is != nullptr) {
        rw_downgrade(&softc->nat_table_lock);
        return 0;
    }
    pr.fi.pi_flx &= ~IPF_PROXY_PI_IGNORE;
    pr.fi.pi_fr = &rpcbfr;
    if (natl == nullptr) {
        ipf_nat_rule* np = nat->nat_ptr;
        if (np == nullptr) {
            rw_downgrade(&softc->nat_table_lock);
            return -1;
        }
        // The session's rule is a template for the length of the call (the
        // table lock is held for writing); the fields changed come back
        // after, its use count keeps the new session's reference.
        struct {
            ipf_proxy* apr;
            int32_t pr[2];
            uint16_t dpnext, dpmin, dpmax, ippip;
            uint32_t flags, space;
            int32_t plabel;
        } saved = {np->in_apr, {np->in_pr[0], np->in_pr[1]}, np->in_dpnext, np->in_dpmin, np->in_dpmax,
                   np->in_ippip, np->in_flags, np->in_space, np->in_plabel};
        np->in_apr = nullptr;
        np->in_pr[0] = np->in_pr[1] = p;
        np->in_dpnext = port;
        np->in_dpmin = np->in_dpmax = port;
        np->in_flags = pbit;
        np->in_ippip = 1;
        np->in_space = 1;
        np->in_plabel = -1;
        ipf_nat_session* nat2;
        {
            spin_guard g(&softn->ipf_nat_new);
            nat2 = ipf_nat_add(&pr.fi, np, nullptr, pbit | SI_CLONE | SI_W_SPORT | SI_SLAVE, NAT_INBOUND);
        }
        np->in_apr = saved.apr;
        np->in_pr[0] = saved.pr[0];
        np->in_pr[1] = saved.pr[1];
        np->in_dpnext = saved.dpnext;
        np->in_dpmin = saved.dpmin;
        np->in_dpmax = saved.dpmax;
        np->in_flags = saved.flags;
        np->in_ippip = saved.ippip;
        np->in_space = saved.space;
        np->in_plabel = saved.plabel;
        if (nat2 == nullptr) {
            rw_downgrade(&softc->nat_table_lock);
            return -1;
        }
        pr.fi.pi_src = nat2->nat_nsrc;
        pr.fi.pi_dst = nat2->nat_ndst;
        ipf_nat_proto(&pr.fi, nat2, pbit);
        spin_guard g(&nat2->nat_lock);
        ipf_nat_update(&pr.fi, nat2);
    }
    rw_downgrade(&softc->nat_table_lock);
    if (is == nullptr) {
        pr.fi.pi_flx |= PI_NATED;
        pr.fi.pi_flx &= ~PI_STATE;
        if (ipf_state_add(softc, &pr.fi, nullptr, static_cast<int>(pbit | SI_CLONE | SI_W_SPORT)) != 0) return -1;
    }
    return 0;
}

// Decodes a call up to its procedure's arguments: the version and the
// procedure, false when it is not a binder call.
bool call_header(xdr* x, uint32_t* xid, uint32_t* vers, uint32_t* proc) {
    *xid = x->word();
    if (x->word() != RPC_CALL || x->word() != RPC_VERSION || x->word() != RPCB_PROG) return false;
    *vers = x->word();
    *proc = x->word();
    return x->ok && ipf_p_rpcb_skipauth(x) && ipf_p_rpcb_skipauth(x);
}

}  // namespace

int ipf_p_rpcb_outstanding(void) { return rpcbcnt; }

void ipf_p_rpcb_main_load(void) {
    fakerule_init(&rpcbfr, FAKE_KEEPSTATE | FAKE_QUICK | FAKE_PASS);
    rpcbcnt = 0;
}

void ipf_p_rpcb_main_unload(void) { fakerule_fini(&rpcbfr); }

int ipf_p_rpcb_new(void*, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session*) {
    if (fin->pi_v != 4) return -1;
    auto* rs = static_cast<rpcb_session*>(ipf_proxy_zalloc(sizeof(rpcb_session)));
    if (rs == nullptr) return -1;
    ipf_mutex_init(&rs->rs_rxlock);
    aps->aps_data = rs;
    aps->aps_psize = sizeof(rpcb_session);
    return 0;
}

void ipf_p_rpcb_del(ipf_main_soft*, ipf_proxy_session* aps) {
    auto* rs = static_cast<rpcb_session*>(aps->aps_data);
    if (rs == nullptr) return;
    {
        spin_guard g(&rs->rs_rxlock);
        while (rpcb_xact* rx = rs->rs_rxlist) {
            rs->rs_rxlist = rx->rx_next;
            ipf_proxy_kfree(rx, sizeof(*rx));
            rpcbcnt--;
        }
    }
    mutex_destroy(&rs->rs_rxlock);
}

int ipf_p_rpcb_in(void*, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat) {
    auto* rs = static_cast<rpcb_session*>(aps->aps_data);
    if (rs == nullptr || (fin->pi_flx & (PI_FRAG | PI_SHORT))) return EXIT_DROP;
    const int n = payload_len(fin);
    if (n < RPCB_REQMIN || n > RPCB_REQMAX) return EXIT_DROP;
    uint8_t msg[RPCB_REQMAX];
    m_copydata(fin->pi_m, payload_off(fin), n, msg);
    xdr x{msg, n};
    uint32_t xid, vers, proc;
    if (!call_header(&x, &xid, &vers, &proc)) return EXIT_DROP;

    int type, proto;
    bool rewrite = false;
    int uoff = 0, ulen = 0;
    if (vers == 2) {
        if (proc != PMAPPROC_GETPORT || x.left() != 16) return EXIT_DROP;
        (void)x.word();
        (void)x.word();
        proto = static_cast<int>(x.word());
        if (proto != IPPROTO_TCP && proto != IPPROTO_UDP) return EXIT_DROP;
        type = RPCB_RES_PMAP;
    } else if (vers == 3 || vers == 4) {
        if (proc == RPCBPROC_GETADDR)
            type = RPCB_RES_STRING;
        else if (proc == RPCBPROC_GETADDRLIST && vers == 4)
            type = RPCB_RES_LIST;
        else
            return EXIT_DROP;
        if (x.left() < 20) return EXIT_DROP;
        x.skip(8);
        proto = ipf_p_rpcb_getproto(&x);
        if (proto == 0) return EXIT_DROP;
        uint32_t a;
        uint16_t port;
        if (!ipf_p_rpcb_getuaddr(&x, &uoff, &ulen, &a, &port)) return EXIT_DROP;
        if (x.left() != 4 || x.word() != 0) return EXIT_DROP;
        if (a != nat->nat_ndst.i6[0] || port != ntohs(nat->nat_ndport)) return EXIT_DROP;
        rewrite = a != nat->nat_odst.i6[0] || port != ntohs(nat->nat_odport);
    } else {
        return EXIT_DROP;
    }

    {
        spin_guard g(&rs->rs_rxlock);
        if (rpcb_xact* rx = find_xact(rs, xid)) {
            rx->rx_ref++;
        } else {
            if (rpcbcnt >= RPCB_MAXREQS) return EXIT_DROP;
            rx = static_cast<rpcb_xact*>(ipf_proxy_zalloc(sizeof(rpcb_xact)));
            if (rx == nullptr) return EXIT_DROP;
            rx->rx_xid = xid;
            rx->rx_type = type;
            rx->rx_proto = proto;
            rx->rx_ref = 1;
            rx->rx_next = rs->rs_rxlist;
            if (rx->rx_next != nullptr) rx->rx_next->rx_pnext = &rx->rx_next;
            rx->rx_pnext = &rs->rs_rxlist;
            rs->rs_rxlist = rx;
            rpcbcnt++;
        }
    }
    if (!rewrite) return 0;

    // The address string (from its length word) and the owner length after
    // it are written again with the untranslated destination.
    uint8_t out[RPCB_REQMAX + 16];
    const int head = uoff - 4;
    memcpy(out, msg, static_cast<size_t>(head));
    int nn = head + put_uaddr(out + head, nat->nat_odst.i6[0], ntohs(nat->nat_odport));
    wr32(out + nn, 0);
    nn += 4;
    if (!fixlen(fin, n, out, nn)) {
        spin_guard g(&rs->rs_rxlock);
        if (rpcb_xact* rx = find_xact(rs, xid)) ipf_p_rpcb_deref(rx);
        return EXIT_DROP;
    }
    return (nn - n) & 0xffff;
}

int ipf_p_rpcb_out(void*, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat) {
    auto* rs = static_cast<rpcb_session*>(aps->aps_data);
    if (rs == nullptr || (fin->pi_flx & (PI_FRAG | PI_SHORT))) return EXIT_DROP;
    const int n = payload_len(fin);
    if (n < RPCB_REPMIN || n > RPCB_REPMAX) return EXIT_DROP;
    uint8_t msg[RPCB_REPMAX];
    m_copydata(fin->pi_m, payload_off(fin), n, msg);
    xdr x{msg, n};
    const uint32_t xid = x.word();
    rpcb_xact* rx;
    int type, xproto;
    {
        spin_guard g(&rs->rs_rxlock);
        rx = find_xact(rs, xid);
        if (rx == nullptr) return EXIT_DROP;
        rx->rx_ref++;
        type = rx->rx_type;
        xproto = rx->rx_proto;
    }
    // Both references go once the reply is handled; on failure only the
    // reply's, so a corrected reply may still come.
    auto finish = [&](int result, bool done) {
        spin_guard g(&rs->rs_rxlock);
        ipf_p_rpcb_deref(rx);
        if (done) ipf_p_rpcb_deref(rx);
        return result;
    };

    if (x.word() != RPC_REPLY) return finish(EXIT_DROP, false);
    const uint32_t stat = x.word();
    if (!x.ok) return finish(EXIT_DROP, false);
    if (stat == MSG_DENIED) return finish(0, true);
    if (stat != MSG_ACCEPTED || !ipf_p_rpcb_skipauth(&x)) return finish(EXIT_DROP, false);
    const uint32_t astat = x.word();
    if (!x.ok) return finish(EXIT_DROP, false);
    if (astat != 0) return finish(0, true);

    const bool rewrite = nat->nat_odst.i6[0] != nat->nat_ndst.i6[0];
    uint8_t out[RPCB_REPMAX + 32];
    int nn = 0;
    int copied = 0;  // bytes of msg already carried into out
    auto carry = [&](int upto) {
        memcpy(out + nn, msg + copied, static_cast<size_t>(upto - copied));
        nn += upto - copied;
        copied = upto;
    };

    if (type == RPCB_RES_PMAP) {
        if (x.left() != 4) return finish(EXIT_DROP, false);
        const uint32_t port = x.word();
        if (port == 0) return finish(0, true);
        if (port > 65535) return finish(EXIT_DROP, false);
        if (ipf_p_rpcb_getnat(fin, nat, xproto, static_cast<uint16_t>(port)) != 0) return finish(EXIT_DROP, false);
        return finish(0, true);
    }
    if (type == RPCB_RES_STRING) {
        const int at = x.pos;
        if (x.left() == 4 && x.word() == 0) return finish(0, true);
        x.pos = at;
        int off, slen;
        uint32_t a;
        uint16_t port;
        if (!ipf_p_rpcb_getuaddr(&x, &off, &slen, &a, &port) || a != nat->nat_odst.i6[0])
            return finish(EXIT_DROP, false);
        if (ipf_p_rpcb_getnat(fin, nat, xproto, port) != 0) return finish(EXIT_DROP, false);
        if (!rewrite) return finish(0, true);
        carry(at);
        nn += put_uaddr(out + nn, nat->nat_ndst.i6[0], port);
        copied = x.pos;
        carry(n);
    } else {
        const uint32_t present = x.word();
        if (!x.ok || present > 1) return finish(EXIT_DROP, false);
        if (present == 0) return finish(0, true);
        struct {
            int proto;
            uint16_t port;
        } ent[MAX_ENTRIES];
        int count = 0;
        for (uint32_t more = 1; more == 1;) {
            if (count == MAX_ENTRIES) return finish(EXIT_DROP, false);
            const int at = x.pos;
            int off, slen;
            uint32_t a;
            uint16_t port;
            if (!ipf_p_rpcb_getuaddr(&x, &off, &slen, &a, &port)) return finish(EXIT_DROP, false);
            const int after = x.pos;
            const int proto = ipf_p_rpcb_getproto(&x);
            if (proto == 0 || x.left() < 12) return finish(EXIT_DROP, false);
            (void)x.word();  // semantics
            int foff, flen;
            if (!x.string(&foff, &flen) || flen != 4 || memcmp(msg + foff, "inet", 4) != 0)
                return finish(EXIT_DROP, false);
            if (ipf_p_rpcb_getproto(&x) == 0) return finish(EXIT_DROP, false);
            more = x.word();
            if (!x.ok || more > 1) return finish(EXIT_DROP, false);
            ent[count].proto = proto;
            ent[count].port = port;
            count++;
            if (rewrite) {
                carry(at);
                nn += put_uaddr(out + nn, nat->nat_ndst.i6[0], port);
                copied = after;
            }
        }
        for (int i = 0; i < count; i++)
            if (ipf_p_rpcb_getnat(fin, nat, ent[i].proto, ent[i].port) != 0) return finish(EXIT_DROP, false);
        if (!rewrite) return finish(0, true);
        carry(n);
    }
    if (!fixlen(fin, n, out, nn)) return finish(EXIT_DROP, false);
    return finish((nn - n) & 0xffff, true);
}
