// A PPP negotiator for the board's tests: it sets the "ppp" discipline on
// a terminal, negotiates LCP (answering PAP or MD5 CHAP), IPCP with VJ,
// IPv6CP and CCP (Deflate or BSD-Compress, with Reset) over the control
// frames it reads and writes on the terminal, and tells the unit through
// the PPP ioctls what was agreed.
//
//   ppp_testd rig [N]      two units joined by a relay of two
//                          pseudo-terminal masters (tests/user/pty_relay.c):
//                          N frames each way per compressor, VJ, a corrupted
//                          byte, the Reset, PPPIOCXFERUNIT, then SLIP
//   ppp_testd line TTY     PPP with the host's serial peer on TTY, serving
//                          TCP echo; after the peer's Terminate, SLIP
//
// Lines "ppp-testd: ..." on the console; the last is "ppp-testd: done, N
// failed" (and the test report).

#define static_assert _Static_assert
#include "bpf_ioctl.h"
#include "bpf_records.h"
#include "fs_user.h"
#include "if_user.h"
#include "inet6_peer.h"
#include "ipc_user.h"
#include "net/if_ppp.h"
#include "peer_user.h"
#include "pty_relay.h"
#include "socket_user.h"
#include "sorvik_user.h"
#include "sys/termios.h"
#include "sys/ttycom.h"

int getpid(void);

#define SIOCSIFFLAGS_REQ 0x80906910ul
#define SIOCGIFFLAGS_REQ 0xc0906911ul
#define IFF_UP_FLAG 0x1
#define IFF_LINK0 0x1000
#define IFF_LINK2 0x4000
#define SOCK_RAW_TYPE 3
#define IPPROTO_ICMP_NUM 1

#define FAIL(...)                              \
    do {                                       \
        printf("ppp-testd: FAILED: " __VA_ARGS__); \
        failures++;                            \
    } while (0)

static int debug, noslip;

// ---------------------------------------------------------------- small helpers

static int64_t now_ms(void) {
    struct timespec ts;
    __clock_gettime50(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
static uint32_t get32(const uint8_t* p) { return (uint32_t)get16(p) << 16 | get16(p + 2); }
static void put16(uint8_t* p, unsigned v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
static void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

static uint32_t rng_state = 0x2545f491u;
static uint32_t rnd(void) {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

static int bytes_equal(const uint8_t* a, const uint8_t* b, int n) {
    for (int i = 0; i < n; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

static uint16_t ip_sum(const uint8_t* p, int n) {
    uint32_t s = 0;
    for (int i = 0; i + 1 < n; i += 2) s += get16(p + i);
    if (n & 1) s += (uint32_t)p[n - 1] << 8;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return (uint16_t)~s;
}

static uint32_t addr_of(const char* text) {
    uint32_t a = 0;
    CHECK(parse_addr(text, &a));
    return a;
}

// ---------------------------------------------------------------- MD5 (RFC 1321), for CHAP

struct md5 {
    uint32_t h[4];
    uint8_t buf[64];
    uint64_t len;
};

static const uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
static const uint8_t md5_r[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

static void md5_block(struct md5* m, const uint8_t* p) {
    uint32_t w[16], a = m->h[0], b = m->h[1], c = m->h[2], d = m->h[3];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)p[4 * i] | (uint32_t)p[4 * i + 1] << 8 | (uint32_t)p[4 * i + 2] << 16 |
               (uint32_t)p[4 * i + 3] << 24;
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        const int s = md5_r[(i / 16) * 4 + (i & 3)];
        const uint32_t t = d;
        d = c;
        c = b;
        const uint32_t x = a + f + md5_k[i] + w[g];
        b = b + (x << s | x >> (32 - s));
        a = t;
    }
    m->h[0] += a;
    m->h[1] += b;
    m->h[2] += c;
    m->h[3] += d;
}

static void md5_init(struct md5* m) {
    m->h[0] = 0x67452301;
    m->h[1] = 0xefcdab89;
    m->h[2] = 0x98badcfe;
    m->h[3] = 0x10325476;
    m->len = 0;
}

static void md5_add(struct md5* m, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        m->buf[m->len++ & 63] = p[i];
        if ((m->len & 63) == 0) md5_block(m, m->buf);
    }
}

static void md5_end(struct md5* m, uint8_t out[16]) {
    const uint64_t bits = m->len * 8;
    const uint8_t one = 0x80, zero = 0;
    md5_add(m, &one, 1);
    while ((m->len & 63) != 56) md5_add(m, &zero, 1);
    for (int i = 0; i < 8; i++) {
        const uint8_t b = (uint8_t)(bits >> (8 * i));
        md5_add(m, &b, 1);
    }
    for (int i = 0; i < 16; i++) out[i] = (uint8_t)(m->h[i / 4] >> (8 * (i & 3)));
}

// ---------------------------------------------------------------- the negotiation automaton (RFC 1661)

enum { INITIAL, STARTING, CLOSED, STOPPED, CLOSING, STOPPING, REQSENT, ACKRCVD, ACKSENT, OPENED };
enum { CONFREQ = 1, CONFACK, CONFNAK, CONFREJ, TERMREQ, TERMACK, CODEREJ, PROTREJ, ECHOREQ, ECHOREP,
       DISCREQ, RESETREQ = 14, RESETACK = 15 };
#define RESTART_MS 1000
#define MAX_CONFIGURE 10
#define MAX_TERMINATE 2
#define MAX_OPTS 96

struct unit;
struct cp {
    const char* name;
    uint16_t proto;
    int state;
    uint8_t id, req_id;
    int counter;
    int64_t deadline;  // 0: no timer
    uint8_t req[MAX_OPTS];
    int reqlen;
    uint8_t peer[MAX_OPTS];  // the peer's request we acknowledged
    int peerlen;
    int opened;  // times it reached OPENED
    int (*build)(struct unit*, uint8_t*);
    int (*check)(struct unit*, const uint8_t*, int, uint8_t*, int*);
    void (*nak)(struct unit*, const uint8_t*, int, int rejected);
    void (*up)(struct unit*);
    void (*down)(struct unit*);
};

struct unit {
    const char* tag;
    int fd;
    int unitno;
    char ifname[16];
    struct cp lcp, ipcp, ipv6cp, ccp;
    // what we ask for and offer
    uint32_t magic;
    uint32_t rx_accm;
    int want_pfc_acfc;
    uint32_t local, remote;  // remote 0: take the peer's
    uint8_t iid[8];
    int want_vj;
    int ccp_method;  // 0 none, 26 Deflate, 21 BSD-Compress: what we will decompress
    int ccp_size;
    // agreed
    uint32_t peer_addr;
    int auth;  // what the peer asked of us: 0, PAP 0xc023, CHAP 0xc223
    int authed;
    int network;
    int resets_sent, resets_got, reset_acks;
    int reset_pending;
    int decomp_errors_seen;
    int ccp_restarts;  // renegotiations after a fatal decompressor error
    const char* user;
    const char* secret;
    int slip;
};

static int frame_write(struct unit* u, unsigned proto, const uint8_t* info, int len) {
    static uint8_t f[2048];
    if (debug > 1)
        printf("ppp-testd: %s write 0x%x code %d id %d, %d bytes\n", u->tag, proto, len > 0 ? info[0] : -1,
               len > 1 ? info[1] : -1, len);
    f[0] = 0xff;
    f[1] = 0x03;
    put16(f + 2, proto);
    memcpy(f + 4, info, (size_t)len);
    const int r = write(u->fd, f, (size_t)len + 4);
    if (r != len + 4) FAIL("%s: write of a 0x%x frame: %d errno %d\n", u->tag, proto, r, errno);
    return r;
}

static void cp_send(struct unit* u, struct cp* c, int code, int id, const uint8_t* data, int len) {
    uint8_t p[4 + MAX_OPTS + 64];
    p[0] = (uint8_t)code;
    p[1] = (uint8_t)id;
    put16(p + 2, (unsigned)len + 4);
    memcpy(p + 4, data, (size_t)len);
    frame_write(u, c->proto, p, len + 4);
}

static void cp_set(struct unit* u, struct cp* c, int s) {
    (void)u;
    c->state = s;
}

static void scr(struct unit* u, struct cp* c) {
    c->id++;
    c->req_id = c->id;
    c->reqlen = c->build(u, c->req);
    cp_send(u, c, CONFREQ, c->id, c->req, c->reqlen);
    c->counter--;
    c->deadline = now_ms() + RESTART_MS;
}

static void str_send(struct unit* u, struct cp* c) {
    c->id++;
    cp_send(u, c, TERMREQ, c->id, 0, 0);
    c->counter--;
    c->deadline = now_ms() + RESTART_MS;
}

static void tlu(struct unit* u, struct cp* c) {
    c->opened++;
    if (c->up) c->up(u);
}

static void tld(struct unit* u, struct cp* c) {
    if (c->down) c->down(u);
}

static void cp_open(struct unit* u, struct cp* c) {
    if (c->state == INITIAL) {
        cp_set(u, c, STARTING);
    } else if (c->state == CLOSED || c->state == STOPPED) {
        c->counter = MAX_CONFIGURE;
        scr(u, c);
        cp_set(u, c, REQSENT);
    }
}

static void cp_up(struct unit* u, struct cp* c) {
    if (c->state == INITIAL) {
        cp_set(u, c, CLOSED);
    } else if (c->state == STARTING) {
        c->counter = MAX_CONFIGURE;
        scr(u, c);
        cp_set(u, c, REQSENT);
    }
}

static void cp_close(struct unit* u, struct cp* c) {
    const int s = c->state;
    if (s == STARTING) {
        cp_set(u, c, INITIAL);
    } else if (s == STOPPED) {
        cp_set(u, c, CLOSED);
    } else if (s == REQSENT || s == ACKRCVD || s == ACKSENT || s == OPENED) {
        if (s == OPENED) tld(u, c);
        c->counter = MAX_TERMINATE;
        str_send(u, c);
        cp_set(u, c, CLOSING);
    }
}

static void cp_down(struct unit* u, struct cp* c) {
    if (c->state == OPENED) tld(u, c);
    c->state = c->state == CLOSED || c->state == CLOSING ? INITIAL : STARTING;
    c->deadline = 0;
}

static void cp_timeout(struct unit* u, struct cp* c) {
    c->deadline = 0;
    const int s = c->state;
    if (c->counter > 0) {
        if (s == CLOSING || s == STOPPING) str_send(u, c);
        if (s == REQSENT || s == ACKRCVD || s == ACKSENT) {
            scr(u, c);
            if (s == ACKRCVD) cp_set(u, c, REQSENT);
        }
    } else if (s == CLOSING) {
        cp_set(u, c, CLOSED);
    } else if (s == STOPPING || s == REQSENT || s == ACKRCVD || s == ACKSENT) {
        cp_set(u, c, STOPPED);
    }
}

static int valid_opts(const uint8_t* p, int len) {
    for (int i = 0; i < len;) {
        if (i + 2 > len || p[i + 1] < 2 || i + p[i + 1] > len) return 0;
        i += p[i + 1];
    }
    return 1;
}

static void ccp_choose_compressor(struct unit* u);

static void cp_rcr(struct unit* u, struct cp* c, int id, const uint8_t* opts, int len) {
    if (!valid_opts(opts, len)) return;
    uint8_t out[MAX_OPTS];
    int outlen = 0;
    int code = c->check(u, opts, len, out, &outlen);
    const int s = c->state;
    if (s == CLOSED) {
        cp_send(u, c, TERMACK, id, 0, 0);
        return;
    }
    if (s == STOPPED) {
        c->counter = MAX_CONFIGURE;
        scr(u, c);
    }
    if (s == OPENED) {
        tld(u, c);
        scr(u, c);
    }
    if (code == CONFACK) {
        if (len > MAX_OPTS) len = MAX_OPTS;
        memcpy(c->peer, opts, (size_t)len);
        c->peerlen = len;
        // The compressor must be chosen before the kernel sees our Ack go out.
        if (c == &u->ccp) ccp_choose_compressor(u);
        cp_send(u, c, CONFACK, id, opts, len);
        if (s == ACKRCVD) {
            c->deadline = 0;
            cp_set(u, c, OPENED);
            tlu(u, c);
        } else if (s != CLOSING && s != STOPPING) {
            cp_set(u, c, ACKSENT);
        }
    } else {
        cp_send(u, c, code, id, out, outlen);
        if (s == ACKSENT || s == OPENED || s == STOPPED) cp_set(u, c, REQSENT);
    }
}

static void cp_input(struct unit* u, struct cp* c, const uint8_t* p, int n) {
    if (n < 4) return;
    const int code = p[0], id = p[1], len = get16(p + 2);
    if (len < 4 || len > n) return;
    const uint8_t* body = p + 4;
    const int blen = len - 4;
    const int s = c->state;
    if (s == INITIAL || s == STARTING) return;
    switch (code) {
    case CONFREQ:
        cp_rcr(u, c, id, body, blen);
        break;
    case CONFACK:
        if (id != c->req_id || blen != c->reqlen || !bytes_equal(body, c->req, blen)) break;
        if (s == REQSENT) {
            c->counter = MAX_CONFIGURE;
            c->deadline = 0;
            cp_set(u, c, ACKRCVD);
        } else if (s == ACKRCVD) {
            scr(u, c);
            cp_set(u, c, REQSENT);
        } else if (s == ACKSENT) {
            c->counter = MAX_CONFIGURE;
            c->deadline = 0;
            cp_set(u, c, OPENED);
            tlu(u, c);
        } else if (s == OPENED) {
            tld(u, c);
            scr(u, c);
            cp_set(u, c, REQSENT);
        }
        break;
    case CONFNAK:
    case CONFREJ:
        if (id != c->req_id || !valid_opts(body, blen)) break;
        c->nak(u, body, blen, code == CONFREJ);
        if (s == REQSENT || s == ACKSENT) {
            c->counter = MAX_CONFIGURE;
            scr(u, c);
        } else if (s == ACKRCVD || s == OPENED) {
            if (s == OPENED) tld(u, c);
            scr(u, c);
            cp_set(u, c, REQSENT);
        }
        break;
    case TERMREQ:
        if (s == OPENED) {
            tld(u, c);
            c->counter = 0;
            c->deadline = now_ms() + RESTART_MS;
            cp_set(u, c, STOPPING);
        } else if (s == ACKRCVD || s == ACKSENT) {
            cp_set(u, c, REQSENT);
        }
        cp_send(u, c, TERMACK, id, 0, 0);
        break;
    case TERMACK:
        if (s == CLOSING) {
            c->deadline = 0;
            cp_set(u, c, CLOSED);
        } else if (s == STOPPING) {
            c->deadline = 0;
            cp_set(u, c, STOPPED);
        } else if (s == ACKRCVD) {
            cp_set(u, c, REQSENT);
        } else if (s == OPENED) {
            tld(u, c);
            scr(u, c);
            cp_set(u, c, REQSENT);
        }
        break;
    case CODEREJ:
        break;
    case PROTREJ:
        if (c == &u->lcp && blen >= 2) {
            const unsigned proto = get16(body);
            struct cp* t = proto == u->ipv6cp.proto ? &u->ipv6cp : proto == u->ccp.proto ? &u->ccp : 0;
            if (t && t->state == OPENED) tld(u, t);
            if (t) {
                t->deadline = 0;
                t->state = STOPPED;
            }
        }
        break;
    case ECHOREQ:
        if (c == &u->lcp && s == OPENED) {
            uint8_t r[256];
            const int m = blen > 200 ? 200 : blen;
            memcpy(r, body, (size_t)m);
            put32(r, u->magic);
            cp_send(u, c, ECHOREP, id, r, m < 4 ? 4 : m);
        }
        break;
    case ECHOREP:
    case DISCREQ:
        break;
    case RESETREQ:
        if (c == &u->ccp && s == OPENED) {
            // The kernel resets its compressor when this Ack goes out.
            u->resets_got++;
            cp_send(u, c, RESETACK, id, 0, 0);
        }
        break;
    case RESETACK:
        if (c == &u->ccp && s == OPENED && u->reset_pending) {
            u->reset_pending = 0;
            u->reset_acks++;
        }
        break;
    default: {
        c->id++;
        cp_send(u, c, CODEREJ, c->id, p, len > 100 ? 100 : len);
    }
    }
}

static int64_t cp_next_deadline(struct unit* u) {
    int64_t d = 0;
    struct cp* cs[4] = {&u->lcp, &u->ipcp, &u->ipv6cp, &u->ccp};
    for (int i = 0; i < 4; i++)
        if (cs[i]->deadline && (d == 0 || cs[i]->deadline < d)) d = cs[i]->deadline;
    return d;
}

static void cp_tick(struct unit* u) {
    struct cp* cs[4] = {&u->lcp, &u->ipcp, &u->ipv6cp, &u->ccp};
    const int64_t t = now_ms();
    for (int i = 0; i < 4; i++)
        if (cs[i]->deadline && cs[i]->deadline <= t) cp_timeout(u, cs[i]);
}

// ---------------------------------------------------------------- the unit's ioctls

static int unit_flags(struct unit* u) {
    int f = 0;
    CHECK(ioctl(u->fd, PPPIOCGFLAGS, &f) == 0);
    return f;
}

static void unit_set_flags(struct unit* u, int set, int clear) {
    int f = (unit_flags(u) | set) & ~clear;
    CHECK(ioctl(u->fd, PPPIOCSFLAGS, &f) == 0);
}

static void np_mode(struct unit* u, int proto, int mode) {
    struct npioctl np = {proto, mode};
    CHECK(ioctl(u->fd, PPPIOCSNPMODE, &np) == 0);
}

static int if_set_up(const char* name, int set, int clear) {
    struct ifreq r;
    memset(&r, 0, sizeof r);
    for (int i = 0; name[i] && i < 15; i++) r.ifr_name[i] = name[i];
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return errno;
    int rc = ioctl(s, SIOCGIFFLAGS_REQ, &r) == 0 ? 0 : errno;
    if (rc == 0) {
        r.ifr_ifru.ifru_flags = (short)((r.ifr_ifru.ifru_flags | set) & ~clear);
        rc = ioctl(s, SIOCSIFFLAGS_REQ, &r) == 0 ? 0 : errno;
    }
    close(s);
    return rc;
}

static void ppp_stats_of(const char* name, struct ppp_stats* st) {
    struct ifpppstatsreq r;
    memset(&r, 0, sizeof r);
    for (int i = 0; name[i] && i < 15; i++) r.ifr_name[i] = name[i];
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(s >= 0 && ioctl(s, SIOCGPPPSTATS, &r) == 0);
    close(s);
    *st = r.stats;
}

static void ppp_cstats_of(const char* name, struct ppp_comp_stats* st) {
    struct ifpppcstatsreq r;
    memset(&r, 0, sizeof r);
    for (int i = 0; name[i] && i < 15; i++) r.ifr_name[i] = name[i];
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(s >= 0 && ioctl(s, SIOCGPPPCSTATS, &r) == 0);
    close(s);
    *st = r.stats;
}

// ---------------------------------------------------------------- LCP

static int lcp_build(struct unit* u, uint8_t* o) {
    int n = 0;
    o[n++] = 2;
    o[n++] = 6;
    put32(o + n, u->rx_accm);
    n += 4;
    o[n++] = 5;
    o[n++] = 6;
    put32(o + n, u->magic);
    n += 4;
    if (u->want_pfc_acfc) {
        o[n++] = 7;
        o[n++] = 2;
        o[n++] = 8;
        o[n++] = 2;
    }
    return n;
}

static int lcp_check(struct unit* u, const uint8_t* p, int len, uint8_t* out, int* outlen) {
    int rej = 0, nak = 0;
    uint8_t r[MAX_OPTS], k[MAX_OPTS];
    for (int i = 0; i < len; i += p[i + 1]) {
        const int t = p[i], l = p[i + 1];
        int ok = (t == 1 && l == 4) || (t == 2 && l == 6) || ((t == 7 || t == 8) && l == 2);
        if (t == 3 && l >= 4) {
            const unsigned proto = get16(p + i + 2);
            ok = u->user && ((proto == 0xc023 && l == 4) || (proto == 0xc223 && l == 5 && p[i + 4] == 5));
            if (!ok && u->user && nak + 5 <= MAX_OPTS) {
                k[nak++] = 3;
                k[nak++] = 5;
                put16(k + nak, 0xc223);
                nak += 2;
                k[nak++] = 5;
                continue;
            }
        }
        if (t == 5 && l == 6) {
            ok = 1;
            if (get32(p + i + 2) == u->magic && nak + 6 <= MAX_OPTS) {
                k[nak++] = 5;
                k[nak++] = 6;
                put32(k + nak, rnd() | 1);
                nak += 4;
                continue;
            }
        }
        if (!ok && rej + l <= MAX_OPTS) {
            memcpy(r + rej, p + i, (size_t)l);
            rej += l;
        }
    }
    if (rej) {
        memcpy(out, r, (size_t)rej);
        *outlen = rej;
        return CONFREJ;
    }
    if (nak) {
        memcpy(out, k, (size_t)nak);
        *outlen = nak;
        return CONFNAK;
    }
    return CONFACK;
}

static void lcp_nak(struct unit* u, const uint8_t* p, int len, int rejected) {
    for (int i = 0; i < len; i += p[i + 1]) {
        if (p[i] == 5) u->magic = rnd() | 1;
        if (p[i] == 2 && rejected) u->rx_accm = 0xffffffffu;
        if (p[i] == 2 && !rejected && p[i + 1] == 6) u->rx_accm = get32(p + i + 2);
        if ((p[i] == 7 || p[i] == 8) && rejected) u->want_pfc_acfc = 0;
    }
}

static void auth_start(struct unit* u);

static void lcp_up(struct unit* u) {
    // What the peer asked of our sending side, now in force on the line.
    uint32_t accm = 0xffffffffu;
    int set = 0;
    u->auth = 0;
    for (int i = 0; i < u->lcp.peerlen; i += u->lcp.peer[i + 1]) {
        const uint8_t* o = u->lcp.peer + i;
        if (o[0] == 2) accm = get32(o + 2);
        if (o[0] == 7) set |= SC_COMP_PROT;
        if (o[0] == 8) set |= SC_COMP_AC;
        if (o[0] == 3) u->auth = get16(o + 2);
    }
    CHECK(ioctl(u->fd, PPPIOCSASYNCMAP, &accm) == 0);
    int ra = (int)u->rx_accm;
    CHECK(ioctl(u->fd, PPPIOCSRASYNCMAP, &ra) == 0);
    unit_set_flags(u, set, 0);
    printf("ppp-testd: %s lcp up (map %08x)\n", u->tag, (unsigned)accm);
    auth_start(u);
}

static void network_down(struct unit* u);
// Back to the defaults of an unnegotiated line (RFC 1662: every control
// character escaped) while LCP renegotiates.
static void lcp_down(struct unit* u) {
    network_down(u);
    unit_set_flags(u, 0, SC_COMP_PROT | SC_COMP_AC);
    uint32_t all = 0xffffffffu;
    CHECK(ioctl(u->fd, PPPIOCSASYNCMAP, &all) == 0);
}

// ---------------------------------------------------------------- PAP and CHAP, answering

static void network_start(struct unit* u);

static void auth_start(struct unit* u) {
    u->authed = u->auth == 0;
    if (u->auth == 0xc023) {
        uint8_t p[200];
        const int ul = (int)strlen(u->user), sl = (int)strlen(u->secret);
        p[0] = 1;
        p[1] = (uint8_t)++u->lcp.id;
        put16(p + 2, (unsigned)(6 + ul + sl));
        p[4] = (uint8_t)ul;
        memcpy(p + 5, u->user, (size_t)ul);
        p[5 + ul] = (uint8_t)sl;
        memcpy(p + 6 + ul, u->secret, (size_t)sl);
        frame_write(u, 0xc023, p, 6 + ul + sl);
    }
    if (u->authed) network_start(u);
}

static void auth_input(struct unit* u, unsigned proto, const uint8_t* p, int n) {
    if (n < 4) return;
    if (proto == 0xc023 && (p[0] == 2 || p[0] == 3) && !u->authed) {
        if (p[0] == 3) {
            FAIL("%s: PAP refused\n", u->tag);
            return;
        }
        u->authed = 1;
        printf("ppp-testd: %s pap ok\n", u->tag);
        network_start(u);
    } else if (proto == 0xc223 && p[0] == 1 && n >= 5 && 5 + p[4] <= n) {
        struct md5 m;
        uint8_t r[100], dig[16];
        md5_init(&m);
        md5_add(&m, p + 1, 1);
        md5_add(&m, (const uint8_t*)u->secret, strlen(u->secret));
        md5_add(&m, p + 5, p[4]);
        md5_end(&m, dig);
        const int ul = (int)strlen(u->user);
        r[0] = 2;
        r[1] = p[1];
        put16(r + 2, (unsigned)(5 + 16 + ul));
        r[4] = 16;
        memcpy(r + 5, dig, 16);
        memcpy(r + 21, u->user, (size_t)ul);
        frame_write(u, 0xc223, r, 21 + ul);
    } else if (proto == 0xc223 && (p[0] == 3 || p[0] == 4) && !u->authed) {
        if (p[0] == 4) {
            FAIL("%s: CHAP refused\n", u->tag);
            return;
        }
        u->authed = 1;
        printf("ppp-testd: %s chap ok\n", u->tag);
        network_start(u);
    }
}

// ---------------------------------------------------------------- IPCP

static int ipcp_build(struct unit* u, uint8_t* o) {
    int n = 0;
    if (u->want_vj) {
        o[n++] = 2;
        o[n++] = 6;
        put16(o + n, 0x002d);
        o[n + 2] = 15;
        o[n + 3] = 1;
        n += 4;
    }
    o[n++] = 3;
    o[n++] = 6;
    memcpy(o + n, &u->local, 4);
    return n + 4;
}

static int ipcp_check(struct unit* u, const uint8_t* p, int len, uint8_t* out, int* outlen) {
    int rej = 0, nak = 0;
    uint8_t r[MAX_OPTS], k[MAX_OPTS];
    for (int i = 0; i < len; i += p[i + 1]) {
        const int t = p[i], l = p[i + 1];
        if (t == 3 && l == 6) {
            uint32_t a;
            memcpy(&a, p + i + 2, 4);
            if (a == 0 || (u->remote && a != u->remote)) {
                k[nak++] = 3;
                k[nak++] = 6;
                memcpy(k + nak, &u->remote, 4);
                nak += 4;
            }
        } else if (t == 2 && l == 6 && get16(p + i + 2) == 0x002d && p[i + 4] <= 15) {
        } else if (rej + l <= MAX_OPTS) {
            memcpy(r + rej, p + i, (size_t)l);
            rej += l;
        }
    }
    if (rej) {
        memcpy(out, r, (size_t)rej);
        *outlen = rej;
        return CONFREJ;
    }
    if (nak && u->remote) {
        memcpy(out, k, (size_t)nak);
        *outlen = nak;
        return CONFNAK;
    }
    return CONFACK;
}

static void ipcp_nak(struct unit* u, const uint8_t* p, int len, int rejected) {
    for (int i = 0; i < len; i += p[i + 1]) {
        if (p[i] == 2) u->want_vj = 0;
        if (p[i] == 3 && !rejected && p[i + 1] == 6) memcpy(&u->local, p + i + 2, 4);
    }
}

static void ipcp_up(struct unit* u) {
    int vj_tx = 0, maxcid = 15, cid_comp = 1;
    u->peer_addr = u->remote;
    for (int i = 0; i < u->ipcp.peerlen; i += u->ipcp.peer[i + 1]) {
        const uint8_t* o = u->ipcp.peer + i;
        if (o[0] == 3) memcpy(&u->peer_addr, o + 2, 4);
        if (o[0] == 2) {
            vj_tx = 1;
            maxcid = o[4];
            cid_comp = o[5];
        }
    }
    if (vj_tx) CHECK(ioctl(u->fd, PPPIOCSMAXCID, &maxcid) == 0);
    unit_set_flags(u, (vj_tx ? SC_COMP_TCP : 0) | (vj_tx && !cid_comp ? SC_NO_TCP_CCID : 0) |
                          (u->want_vj ? 0 : SC_REJ_COMP_TCP),
                   (vj_tx ? 0 : SC_COMP_TCP) | (u->want_vj ? SC_REJ_COMP_TCP : 0));
    const int rc = inet_addr_add(u->ifname, u->local, 32, &u->peer_addr);
    if (rc != 0 && rc != EEXIST) FAIL("%s: address on %s: errno %d\n", u->tag, u->ifname, rc);
    if (if_set_up(u->ifname, IFF_UP_FLAG, 0) != 0) FAIL("%s: %s up\n", u->tag, u->ifname);
    np_mode(u, PPP_IP, NPMODE_PASS);
    char a[20], b[20];
    addr_text(u->local, a, sizeof a);
    addr_text(u->peer_addr, b, sizeof b);
    printf("ppp-testd: %s ipcp up %s -> %s vj %d\n", u->tag, a, b, vj_tx);
}

static void ipcp_down(struct unit* u) { np_mode(u, PPP_IP, NPMODE_ERROR); }

// ---------------------------------------------------------------- IPv6CP

static int ipv6cp_build(struct unit* u, uint8_t* o) {
    o[0] = 1;
    o[1] = 10;
    memcpy(o + 2, u->iid, 8);
    return 10;
}

static int ipv6cp_check(struct unit* u, const uint8_t* p, int len, uint8_t* out, int* outlen) {
    for (int i = 0; i < len; i += p[i + 1]) {
        if (p[i] != 1 || p[i + 1] != 10) {
            memcpy(out, p + i, p[i + 1]);
            *outlen = p[i + 1];
            return CONFREJ;
        }
        static const uint8_t zero[8];
        if (bytes_equal(p + i + 2, u->iid, 8) || bytes_equal(p + i + 2, zero, 8)) {
            out[0] = 1;
            out[1] = 10;
            for (int j = 0; j < 8; j++) out[2 + j] = (uint8_t)(u->iid[j] ^ 0x5a);
            *outlen = 10;
            return CONFNAK;
        }
    }
    return CONFACK;
}

static void ipv6cp_nak(struct unit* u, const uint8_t* p, int len, int rejected) {
    for (int i = 0; i < len; i += p[i + 1])
        if (p[i] == 1 && p[i + 1] == 10 && !rejected) memcpy(u->iid, p + i + 2, 8);
}

static const uint8_t* v6_local;
static void ipv6cp_up(struct unit* u) {
    uint8_t ll[16] = {0xfe, 0x80};
    memcpy(ll + 8, u->iid, 8);
    int rc = inet6_addr_add(u->ifname, ll, 64);
    if (rc == 0 && v6_local) rc = inet6_addr_add(u->ifname, v6_local, 64);
    if (rc != 0 && rc != EEXIST) FAIL("%s: IPv6 address on %s: errno %d\n", u->tag, u->ifname, rc);
    np_mode(u, PPP_IPV6, NPMODE_PASS);
    printf("ppp-testd: %s ipv6cp up\n", u->tag);
}

static void ipv6cp_down(struct unit* u) { np_mode(u, PPP_IPV6, NPMODE_ERROR); }

// ---------------------------------------------------------------- CCP

static int ccp_option(int method, int size, uint8_t* o) {
    if (method == 21) {
        o[0] = 21;
        o[1] = 3;
        o[2] = (uint8_t)(0x20 | size);
        return 3;
    }
    o[0] = (uint8_t)method;
    o[1] = 4;
    o[2] = (uint8_t)((size - 8) << 4 | 8);
    o[3] = 0;
    return 4;
}

static void set_compress(struct unit* u, const uint8_t* opt, int len, int transmit) {
    struct ppp_option_data d = {(uint32_t)(uintptr_t)opt, (uint32_t)len, transmit};
    if (ioctl(u->fd, PPPIOCSCOMPRESS, &d) != 0)
        FAIL("%s: PPPIOCSCOMPRESS %d %d: errno %d\n", u->tag, opt[0], transmit, errno);
}

static int ccp_build(struct unit* u, uint8_t* o) {
    if (!u->ccp_method) return 0;
    const int n = ccp_option(u->ccp_method, u->ccp_size, o);
    set_compress(u, o, n, 0);  // the decompressor for what we ask the peer to send
    return n;
}

static int ccp_check(struct unit* u, const uint8_t* p, int len, uint8_t* out, int* outlen) {
    (void)u;
    int rej = 0, chosen = 0;
    for (int i = 0; i < len; i += p[i + 1]) {
        const int t = p[i], l = p[i + 1];
        const int known = (t == 26 || t == 24) ? (l == 4 && (p[i + 2] & 15) == 8 && p[i + 3] == 0)
                          : t == 21            ? (l == 3 && p[i + 2] >> 5 == 1 && (p[i + 2] & 31) >= 9 &&
                                       (p[i + 2] & 31) <= 15)
                                               : 0;
        if (!known || chosen) {
            memcpy(out + rej, p + i, (size_t)l);
            rej += l;
        } else {
            chosen = 1;
        }
    }
    *outlen = rej;
    return rej ? CONFREJ : CONFACK;
}

static void ccp_nak(struct unit* u, const uint8_t* p, int len, int rejected) {
    for (int i = 0; i < len; i += p[i + 1]) {
        if (p[i] != u->ccp_method) continue;
        if (rejected) u->ccp_method = 0;
        else if (p[i] == 21 && p[i + 1] == 3) u->ccp_size = p[i + 2] & 31;
        else if (p[i + 1] == 4) u->ccp_size = (p[i + 2] >> 4) + 8;
    }
}

// Before our Ack of the peer's request goes out: the compressor it names
// (the kernel starts it when it sees the Ack leave).
static void ccp_choose_compressor(struct unit* u) {
    if (u->ccp.peerlen) set_compress(u, u->ccp.peer, u->ccp.peerlen, 1);
}

static void ccp_up(struct unit* u) {
    if (!u->ccp_method && !u->ccp.peerlen) return;  // nothing agreed: SC_CCP_OPEN stays clear
    unit_set_flags(u, SC_CCP_UP, 0);
    printf("ppp-testd: %s ccp up, receiving %d/%d\n", u->tag, u->ccp_method, u->ccp_size);
}

static void ccp_down(struct unit* u) { unit_set_flags(u, 0, SC_CCP_UP); }

static void network_start(struct unit* u) {
    if (u->network) return;
    u->network = 1;
    struct cp* cs[3] = {&u->ipcp, &u->ipv6cp, &u->ccp};
    unit_set_flags(u, SC_CCP_OPEN, 0);
    for (int i = 0; i < 3; i++) {
        cp_open(u, cs[i]);
        cp_up(u, cs[i]);
    }
}

static void network_down(struct unit* u) {
    struct cp* cs[3] = {&u->ipcp, &u->ipv6cp, &u->ccp};
    for (int i = 0; i < 3; i++) {
        cp_down(u, cs[i]);
        cs[i]->state = INITIAL;
    }
    u->network = 0;
}

// A fresh CCP negotiation for another compressor (both ends call it).  The
// request goes out while SC_CCP_UP is still set, so that the kernel stops
// the old compressor and decompressor when it sees it; without a
// compressor SC_CCP_OPEN goes too, which frees both.
static void ccp_renegotiate(struct unit* u, int method, int size) {
    const int was_open = u->ccp.state == OPENED;
    u->ccp_method = method;
    u->ccp_size = size;
    if (method) unit_set_flags(u, SC_CCP_OPEN, 0);
    u->ccp.peerlen = 0;
    u->ccp.counter = MAX_CONFIGURE;
    scr(u, &u->ccp);
    if (was_open) tld(u, &u->ccp);
    if (!method) unit_set_flags(u, 0, SC_CCP_OPEN | SC_CCP_UP);
    u->ccp.state = REQSENT;
}

// ---------------------------------------------------------------- the unit on a terminal

static void unit_init(struct unit* u, const char* tag, int fd, uint32_t local, uint32_t remote) {
    memset(u, 0, sizeof *u);
    u->tag = tag;
    u->fd = fd;
    u->magic = rnd() | 1;
    u->rx_accm = 0;
    u->want_pfc_acfc = 1;
    u->local = local;
    u->remote = remote;
    for (int i = 0; i < 8; i++) u->iid[i] = (uint8_t)rnd();
    u->iid[0] &= 0xfd;
    u->want_vj = 1;
    u->ccp_method = 26;
    u->ccp_size = 15;
    struct cp* c = &u->lcp;
    c->name = "lcp";
    c->proto = 0xc021;
    c->build = lcp_build;
    c->check = lcp_check;
    c->nak = lcp_nak;
    c->up = lcp_up;
    c->down = lcp_down;
    c = &u->ipcp;
    c->name = "ipcp";
    c->proto = 0x8021;
    c->build = ipcp_build;
    c->check = ipcp_check;
    c->nak = ipcp_nak;
    c->up = ipcp_up;
    c->down = ipcp_down;
    c = &u->ipv6cp;
    c->name = "ipv6cp";
    c->proto = 0x8057;
    c->build = ipv6cp_build;
    c->check = ipv6cp_check;
    c->nak = ipv6cp_nak;
    c->up = ipv6cp_up;
    c->down = ipv6cp_down;
    c = &u->ccp;
    c->name = "ccp";
    c->proto = 0x80fd;
    c->build = ccp_build;
    c->check = ccp_check;
    c->nak = ccp_nak;
    c->up = ccp_up;
    c->down = ccp_down;
    struct cp* cs[4] = {&u->lcp, &u->ipcp, &u->ipv6cp, &u->ccp};
    for (int i = 0; i < 4; i++) cs[i]->id = (uint8_t)rnd();
}

// Raw at 115200; flow is RTS/CTS on a serial port (without it a busy
// board overruns the receiver and frames die on their FCS).
static void raw_line(int fd, int rtscts) {
    struct termios t;
    CHECK(ioctl(fd, TIOCGETA, &t) == 0);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL | (rtscts ? CFLOWRTS : 0);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.in_speed = t.out_speed = 115200;
    CHECK(ioctl(fd, TIOCSETA, &t) == 0);
}

static int set_discipline(int fd, const char* name) {
    char rec[32];
    memset(rec, 0, sizeof rec);
    for (int i = 0; name[i]; i++) rec[i] = name[i];
    return ioctl(fd, TIOCSLINED, rec) == 0 ? 0 : errno;
}

// Takes the unit onto fd: the discipline, its number and name.
static int unit_attach(struct unit* u) {
    const int rc = set_discipline(u->fd, "ppp");
    if (rc != 0) {
        FAIL("%s: the ppp discipline: errno %d\n", u->tag, rc);
        return -1;
    }
    CHECK(ioctl(u->fd, PPPIOCGUNIT, &u->unitno) == 0);
    snprintf(u->ifname, sizeof u->ifname, "ppp%d", u->unitno);
    if (debug) unit_set_flags(u, SC_DEBUG | (debug > 1 ? SC_LOG_INPKT | SC_LOG_OUTPKT : 0), 0);
    return 0;
}

static void unit_start(struct unit* u) {
    cp_open(u, &u->lcp);
    cp_up(u, &u->lcp);
}

// A frame the kernel passed up: control protocols, and compressed frames
// it could not decompress (then ask for a Reset).
static void unit_read(struct unit* u) {
    static uint8_t f[4096];
    const int n = read(u->fd, f, sizeof f);
    if (n < 4) return;
    const unsigned proto = get16(f + 2);
    const uint8_t* p = f + 4;
    const int len = n - 4;
    if (debug > 1)
        printf("ppp-testd: %s read 0x%x code %d id %d, %d bytes; states %d %d %d %d\n", u->tag, proto,
               len > 0 ? p[0] : -1, len > 1 ? p[1] : -1, len, u->lcp.state, u->ipcp.state, u->ipv6cp.state,
               u->ccp.state);
    if (proto == 0xc021) {
        cp_input(u, &u->lcp, p, len);
    } else if (u->lcp.state != OPENED) {
        return;
    } else if (proto == 0xc023 || proto == 0xc223) {
        auth_input(u, proto, p, len);
    } else if (proto == 0x8021 && u->network) {
        cp_input(u, &u->ipcp, p, len);
    } else if (proto == 0x8057 && u->network) {
        cp_input(u, &u->ipv6cp, p, len);
    } else if (proto == 0x80fd && u->network) {
        cp_input(u, &u->ccp, p, len);
    } else if (proto == 0x00fd) {
        u->decomp_errors_seen++;
        // A fatal error stops the decompressor until CCP is negotiated
        // again; a Reset only mends the recoverable one.
        if ((unit_flags(u) & SC_DC_FERROR) && u->ccp.state == OPENED) {
            u->ccp_restarts++;
            ccp_renegotiate(u, u->ccp_method, u->ccp_size);
        } else if (!u->reset_pending && u->ccp.state == OPENED) {
            u->reset_pending = 1;
            u->resets_sent++;
            cp_send(u, &u->ccp, RESETREQ, ++u->ccp.id, 0, 0);
        }
    } else if (proto < 0x8000 || (proto >= 0x8000 && proto != 0x8021 && proto != 0x8057 && proto != 0x80fd)) {
        if ((proto & 0xf000) == 0x8000 || (proto & 0xc000) == 0xc000) {
            uint8_t r[104];
            put16(r, proto);
            const int m = len > 100 ? 100 : len;
            memcpy(r + 2, p, (size_t)m);
            cp_send(u, &u->lcp, PROTREJ, ++u->lcp.id, r, m + 2);
        }
    }
}

// Serves the units' terminals (and, when extra is not negative, reports
// extra readable) until done(arg) or ms pass: 1 done, 0 not.
static int serve(struct unit** us, int n, int (*done)(void*), void* arg, int ms) {
    const int64_t end = now_ms() + ms;
    for (;;) {
        if (done && done(arg)) return 1;
        int64_t t = now_ms();
        if (t >= end) return 0;
        int64_t wake = end;
        struct pollfd p[4];
        for (int i = 0; i < n; i++) {
            const int64_t d = cp_next_deadline(us[i]);
            if (d && d < wake) wake = d;
            p[i].fd = us[i]->fd;
            p[i].events = POLLIN;
            p[i].revents = 0;
        }
        const int r = poll(p, (unsigned)n, (int)(wake > t ? wake - t : 0));
        for (int i = 0; r > 0 && i < n; i++)
            if (p[i].revents & POLLIN) unit_read(us[i]);
        for (int i = 0; i < n; i++) cp_tick(us[i]);
    }
}

struct pair_ctx {
    struct unit* a;
    struct unit* b;
};

static int all_open(void* arg) {
    struct pair_ctx* c = arg;
    struct unit* us[2] = {c->a, c->b};
    for (int i = 0; i < 2; i++) {
        if (!us[i]) continue;
        if (us[i]->lcp.state != OPENED || us[i]->ipcp.state != OPENED || us[i]->ipv6cp.state != OPENED) return 0;
        if (us[i]->ccp_method && us[i]->ccp.state != OPENED) return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- capture and sockets

static int bpf_open(const char* ifname, int dlt_expected) {
    const int fd = open("/dev/bpf", O_RDWR);
    if (fd < 0) {
        FAIL("open /dev/bpf: errno %d\n", errno);
        return -1;
    }
    unsigned blen = 65536, one = 1;
    (void)ioctl(fd, BIOCSBLEN, &blen);
    struct ifreq r;
    memset(&r, 0, sizeof r);
    for (int i = 0; ifname[i] && i < 15; i++) r.ifr_name[i] = ifname[i];
    if (ioctl(fd, BIOCSETIF, &r) != 0) {
        FAIL("BIOCSETIF %s: errno %d\n", ifname, errno);
        close(fd);
        return -1;
    }
    CHECK(ioctl(fd, BIOCIMMEDIATE, &one) == 0);
    unsigned dlt = 0;
    CHECK(ioctl(fd, BIOCGDLT, &dlt) == 0);
    if ((int)dlt != dlt_expected) FAIL("%s's capture has link type %u, not %d\n", ifname, dlt, dlt_expected);
    return fd;
}

// The captured packets of one read, walked: calls fn for each.
static uint8_t capbuf[65536];
static int bpf_scan(int fd, int ms, int (*fn)(const uint8_t*, int, void*), void* arg) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return 0;
    const int got = read(fd, capbuf, sizeof capbuf);
    int hits = 0;
    for (int off = 0; off + 18 <= got;) {
        uint32_t caplen;
        uint16_t hdrlen;
        memcpy(&caplen, capbuf + off + 8, 4);
        memcpy(&hdrlen, capbuf + off + 16, 2);
        if (off + hdrlen + (int)caplen > got) break;
        hits += fn(capbuf + off + hdrlen, (int)caplen, arg);
        off = (off + hdrlen + (int)caplen + 3) & ~3;
    }
    return hits;
}

static int udp_bound(uint32_t addr, unsigned port) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    struct sockaddr_in me = sin_of(addr, port);
    if (bind(s, &me, sizeof me) != 0) FAIL("bind udp %u: errno %d\n", port, errno);
    return s;
}

// An IPv4 packet: UDP to port with a payload made from seq, or a TCP
// segment of one connection (seq numbering the bytes), in buf.
static int make_udp(uint8_t* b, uint32_t src, uint32_t dst, unsigned port, uint32_t seq, int size) {
    const int n = 28 + size;
    memset(b, 0, 28);
    b[0] = 0x45;
    put16(b + 2, (unsigned)n);
    put16(b + 4, seq & 0xffff);
    b[8] = 64;
    b[9] = 17;
    memcpy(b + 12, &src, 4);
    memcpy(b + 16, &dst, 4);
    put16(b + 10, ip_sum(b, 20));
    put16(b + 20, 4000);
    put16(b + 22, port);
    put16(b + 24, (unsigned)(8 + size));
    for (int i = 0; i < size; i++) b[28 + i] = (uint8_t)(i < 4 ? seq >> (8 * i) : (seq * 31 + (unsigned)i / 7));
    return n;
}

static int make_tcp(uint8_t* b, uint32_t src, uint32_t dst, uint32_t seq, uint16_t ipid, int size, int ttl) {
    const int n = 40 + size;
    memset(b, 0, 40);
    b[0] = 0x45;
    put16(b + 2, (unsigned)n);
    put16(b + 4, ipid);
    put16(b + 6, 0x4000);
    b[8] = (uint8_t)ttl;
    b[9] = 6;
    memcpy(b + 12, &src, 4);
    memcpy(b + 16, &dst, 4);
    put16(b + 10, ip_sum(b, 20));
    put16(b + 20, 40001);
    put16(b + 22, 9);
    put32(b + 24, seq);
    put32(b + 28, 777);
    b[32] = 0x50;
    b[33] = 0x18;  // ACK, PSH
    put16(b + 34, 8192);
    for (int i = 0; i < size; i++) b[40 + i] = (uint8_t)(seq + (unsigned)i * 13);
    put16(b + 36, 0x1234);  // the checksum VJ carries unchanged
    return n;
}

struct want {
    const uint8_t* pkt;
    int len;
};

static int match_ppp_ip(const uint8_t* p, int n, void* arg) {
    struct want* w = arg;
    return n == w->len + 4 && p[2] == 0 && p[3] == 0x21 && bytes_equal(p + 4, w->pkt, w->len);
}

// ---------------------------------------------------------------- the rig

static struct unit ua, ub;
static struct relay_ctl relay;
static uint32_t A_ADDR, B_ADDR;

static int get_pair(struct ptmget* pm) {
    const int mux = open("/dev/ptmctl", O_RDWR);
    if (mux < 0) {
        FAIL("open /dev/ptmctl: errno %d\n", errno);
        return -1;
    }
    const int rc = ioctl(mux, TIOCPTMGET, pm);
    close(mux);
    if (rc != 0) {
        FAIL("TIOCPTMGET: errno %d\n", errno);
        return -1;
    }
    raw_line(pm->sfd, 0);
    return 0;
}

// Writes count frames from unit `from` (as the daemon writes: pppwrite) to
// the other unit, each read back from the other unit's capture and from a
// UDP socket; every tcp_every-th frame is a TCP segment (VJ compressed on
// the way).  Returns the frames that arrived intact.
static uint32_t tcp_seq = 1;
static uint16_t tcp_ipid = 1;
static int tcp_ttl = 64;
static int quiet;  // frames meant to be lost
#define BIOCFLUSH_REQ 0x20004268ul
static int carry(struct unit* from, struct unit* to, int capfd, int sock, int count, int tcp_every,
                 const char* what) {
    // The capture also holds what its own unit sent: start from empty
    // buffers, or a full one drops the first frame looked for.
    (void)ioctl(capfd, BIOCFLUSH_REQ, 0);
    static uint8_t pkt[1600], frame[1604], got[1600];
    int ok = 0, reported = 0;
    const unsigned port = 9000 + (unsigned)from->unitno;
    struct unit* us[2] = {&ua, &ub};
    for (int i = 0; i < count; i++) {
        const int tcp = tcp_every && i % tcp_every == 0;
        const int size = 1 + (int)(rnd() % 1200);
        const int n = tcp ? make_tcp(pkt, from->local, to->local, tcp_seq, tcp_ipid++, size, tcp_ttl)
                          : make_udp(pkt, from->local, to->local, port, (uint32_t)i, size);
        if (tcp) tcp_seq += (uint32_t)size;
        frame[0] = 0xff;
        frame[1] = 0x03;
        frame[2] = 0;
        frame[3] = 0x21;
        memcpy(frame + 4, pkt, (size_t)n);
        if (write(from->fd, frame, (size_t)n + 4) != n + 4) {
            FAIL("%s: pppwrite %d: errno %d\n", what, i, errno);
            break;
        }
        struct want w = {pkt, n};
        int seen = 0;
        for (int tries = 0; !seen && tries < 20; tries++) {
            seen = bpf_scan(capfd, 50, match_ppp_ip, &w) > 0;
            (void)serve(us, 2, 0, 0, 0);
        }
        int data_ok = tcp;
        if (!tcp && seen) {
            struct pollfd p = {sock, POLLIN, 0};
            if (poll(&p, 1, 1000) == 1) {
                const int r = recvfrom(sock, got, sizeof got, MSG_DONTWAIT, 0, 0);
                data_ok = r == size && bytes_equal(got, pkt + 28, size);
            }
        }
        if (seen && data_ok) {
            ok++;
        } else if (!quiet && reported++ < 3) {
            FAIL("%s: frame %d (%s, %d bytes) %s\n", what, i, tcp ? "tcp" : "udp", n,
                 seen ? "captured but not at the socket" : "not captured");
        }
    }
    return ok;
}

static void relay_cmd(char c) {
    CHECK(write(relay.cmd, &c, 1) == 1);
    char k = 0;
    struct pollfd p = {relay.ack, POLLIN, 0};
    CHECK(poll(&p, 1, 5000) == 1 && read(relay.ack, &k, 1) == 1 && k == c);
}

static int ccp_both_open(void* arg) {
    (void)arg;
    return ua.ccp.state == OPENED && ub.ccp.state == OPENED;
}

static int reset_base;  // Reset-Acks before the loss
static int reset_done(void* arg) {
    struct unit* u = arg;
    return u->reset_acks > reset_base && !u->reset_pending;
}

static void rig_compressor_rows(int count, int capa, int capb, int socka, int sockb) {
    static const struct {
        int method, size;
        const char* name;
    } cases[] = {{26, 15, "deflate"}, {21, 15, "bsd-compress"}, {0, 0, "none"}};
    struct unit* us[2] = {&ua, &ub};
    for (unsigned k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        ccp_renegotiate(&ua, cases[k].method, cases[k].size);
        ccp_renegotiate(&ub, cases[k].method, cases[k].size);
        if (cases[k].method && !serve(us, 2, ccp_both_open, 0, 20000)) {
            FAIL("%s: CCP did not open\n", cases[k].name);
            continue;
        }
        if (!cases[k].method) (void)serve(us, 2, 0, 0, 3000);
        struct ppp_stats s0a, s0b, s1a, s1b;
        struct ppp_comp_stats ca, cb;
        ppp_stats_of(ua.ifname, &s0a);
        ppp_stats_of(ub.ifname, &s0b);
        char what[64];
        snprintf(what, sizeof what, "%s a->b", cases[k].name);
        const int ab = carry(&ua, &ub, capb, sockb, count, 4, what);
        snprintf(what, sizeof what, "%s b->a", cases[k].name);
        const int ba = carry(&ub, &ua, capa, socka, count, 4, what);
        ppp_stats_of(ua.ifname, &s1a);
        ppp_stats_of(ub.ifname, &s1b);
        ppp_cstats_of(ua.ifname, &ca);
        ppp_cstats_of(ub.ifname, &cb);
        const unsigned vjc = s1a.vj.vjs_compressed - s0a.vj.vjs_compressed;
        const unsigned vjin = s1b.vj.vjs_compressedin - s0b.vj.vjs_compressedin;
        printf("ppp-testd: %s: %d of %d a->b, %d of %d b->a; vj compressed %u, in %u; "
               "compressed a %u b %u\n",
               cases[k].name, ab, count, ba, count, vjc, vjin, (unsigned)ca.c.comp_packets,
               (unsigned)cb.c.comp_packets);
        if (ab != count || ba != count) FAIL("%s: frames lost\n", cases[k].name);
        if (vjc + 2 < (unsigned)count / 4 || vjin + 2 < (unsigned)count / 4)
            FAIL("%s: VJ compressed %u and uncompressed %u of %d TCP segments\n", cases[k].name, vjc, vjin,
                 count / 4);
        if (cases[k].method && (ca.c.comp_packets == 0 || cb.d.comp_packets == 0))
            FAIL("%s: no packet went compressed\n", cases[k].name);
        // A corrupted byte: one frame lost to its FCS and the loss mark;
        // then the frame that finds the decompressor out of step and the
        // Reset, or, without a compressor, a VJ segment tossed for want of
        // its connection number; then a changed TTL forces a full header.
        ppp_stats_of(ub.ifname, &s0b);
        const int resets = ub.reset_acks;
        reset_base = resets;
        relay_cmd('c');
        quiet = 1;
        (void)carry(&ua, &ub, capb, sockb, 1, 1, "the corrupted frame");
        if (cases[k].method) {
            (void)carry(&ua, &ub, capb, sockb, 1, 0, "the frame after the loss");
            if (!serve(us, 2, reset_done, &ub, 10000) || ub.reset_acks != resets + 1)
                FAIL("%s: no Reset-Request answered\n", cases[k].name);
        } else {
            (void)carry(&ua, &ub, capb, sockb, 1, 1, "the segment after the loss");
        }
        tcp_ttl = tcp_ttl == 64 ? 63 : 64;
        (void)carry(&ua, &ub, capb, sockb, 1, 1, "the full header");
        quiet = 0;
        snprintf(what, sizeof what, "%s after the loss", cases[k].name);
        ppp_stats_of(ub.ifname, &s1b);
        printf("ppp-testd: %s corrupted: ierrors %u, vj tossed %u, errorin %u, resets %d "
               "(compressed frames passed up %d, flags 0x%x)\n", cases[k].name,
               (unsigned)(s1b.p.ppp_ierrors - s0b.p.ppp_ierrors), (unsigned)(s1b.vj.vjs_tossed - s0b.vj.vjs_tossed),
               (unsigned)(s1b.vj.vjs_errorin - s0b.vj.vjs_errorin), ub.reset_acks - resets, ub.decomp_errors_seen,
               unit_flags(&ub));
        // Input errors: the bad FCS, and each VJ segment tossed for want of
        // its connection number.
        if (s1b.p.ppp_ierrors - s0b.p.ppp_ierrors != 1 + (s1b.vj.vjs_tossed - s0b.vj.vjs_tossed))
            FAIL("%s: input errors are not the bad FCS and the tossed segments\n", cases[k].name);
        if (!cases[k].method && s1b.vj.vjs_tossed == s0b.vj.vjs_tossed) FAIL("%s: VJ tossed nothing\n", cases[k].name);
        const int after = carry(&ua, &ub, capb, sockb, 20, 4, what);
        if (after != 20) FAIL("%s: %d of 20 frames after the recovery\n", cases[k].name, after);
    }
}

static void rig_xfer_row(struct ptmget* third, int capb, int sockb) {
    // The unit moves to a third terminal: the old line's close must not
    // take it with it.
    struct unit* us[2] = {&ua, &ub};
    const int before = ua.unitno;
    if (ioctl(ua.fd, PPPIOCXFERUNIT, 0) != 0) {
        FAIL("PPPIOCXFERUNIT: errno %d\n", errno);
        return;
    }
    const int old = ua.fd;
    ua.fd = third->sfd;
    if (set_discipline(ua.fd, "ppp") != 0) {
        FAIL("ppp discipline on the third terminal: errno %d\n", errno);
        return;
    }
    int unit = -1;
    CHECK(ioctl(ua.fd, PPPIOCGUNIT, &unit) == 0);
    relay_cmd('s');
    close(old);
    printf("ppp-testd: xfer: unit %d now %d on the new line\n", before, unit);
    if (unit != before) FAIL("the handed-over unit is %d, not %d\n", unit, before);
    if (if_set_up(ua.ifname, 0, 0) != 0) FAIL("%s gone after the old line closed\n", ua.ifname);
    if (ua.lcp.state != OPENED) FAIL("LCP not open after the hand-over\n");
    (void)serve(us, 2, 0, 0, 500);
    const int n = carry(&ua, &ub, capb, sockb, 20, 4, "after the hand-over");
    if (n != 20) FAIL("%d of 20 frames after the hand-over\n", n);
}

static void slip_rows(int fa, int fb, int count);

static int lcp_closed(void* arg) {
    (void)arg;
    return ua.lcp.state == CLOSED && ub.lcp.state == STOPPED;
}

static int rig(int count) {
    // PPP on a and b (c takes a's place later), SLIP on d and e: a
    // terminal that has carried one discipline does not take the other.
    static struct ptmget pa, pb, pc, pd, pe;
    if (get_pair(&pa) || get_pair(&pb) || get_pair(&pc) || get_pair(&pd) || get_pair(&pe)) return 1;
    if (relay_start(&relay, pa.cfd, pb.cfd, pd.cfd, pe.cfd, pc.cfd) != 0) {
        FAIL("relay: errno %d\n", errno);
        return 1;
    }
    if (!noslip) slip_rows(pd.sfd, pe.sfd, count);
    A_ADDR = addr_of("192.0.2.1");
    B_ADDR = addr_of("192.0.2.2");
    unit_init(&ua, "a", pa.sfd, A_ADDR, B_ADDR);
    unit_init(&ub, "b", pb.sfd, B_ADDR, A_ADDR);
    ub.rx_accm = 0xffffffffu;  // one end escapes every control character, the other none
    if (unit_attach(&ua) || unit_attach(&ub)) return 1;
    unit_start(&ua);
    unit_start(&ub);
    struct unit* us[2] = {&ua, &ub};
    struct pair_ctx pc2 = {&ua, &ub};
    if (!serve(us, 2, all_open, &pc2, 30000)) {
        relay_cmd('r');
        struct unit* both[2] = {&ua, &ub};
        for (int i = 0; i < 2; i++) {
            struct ppp_rawin raw;
            memset(&raw, 0, sizeof raw);
            const int rr = ioctl(both[i]->fd, PPPIOCGRAWIN, &raw);
            printf("ppp-testd: %s flags 0x%x rawin rc %d count %d:", both[i]->tag, unit_flags(both[i]), rr, raw.count);
            for (int j = 0; j < raw.count && j < PPP_RAWIN_SIZE; j++) printf(" %02x", raw.buf[j]);
            printf("\n");
        }
        FAIL("the rig's links did not come up: lcp %d/%d ipcp %d/%d ipv6cp %d/%d ccp %d/%d\n", ua.lcp.state,
             ub.lcp.state, ua.ipcp.state, ub.ipcp.state, ua.ipv6cp.state, ub.ipv6cp.state, ua.ccp.state,
             ub.ccp.state);
        return 1;
    }
    printf("ppp-testd: rig up: %s and %s\n", ua.ifname, ub.ifname);
    const int capa = bpf_open(ua.ifname, 50), capb = bpf_open(ub.ifname, 50);
    const int socka = udp_bound(A_ADDR, 9000 + (unsigned)ub.unitno);
    const int sockb = udp_bound(B_ADDR, 9000 + (unsigned)ua.unitno);
    if (capa < 0 || capb < 0) return 1;
    rig_compressor_rows(count, capa, capb, socka, sockb);
    rig_xfer_row(&pc, capb, sockb);
    // Terminate: a's LCP closes, b's stops.
    cp_close(&ua, &ua.lcp);
    if (!serve(us, 2, lcp_closed, 0, 10000)) FAIL("LCP did not terminate: a %d b %d\n", ua.lcp.state, ub.lcp.state);
    return 0;
}


// ---------------------------------------------------------------- SLIP in the same rig

#define SLIOCGUNIT_REQ 0x40047458ul
#define DLT_SLIP_TYPE 8
#define SLIP_CAP_HDR 16

struct slip_want {
    const uint8_t* pkt;
    int len;
    int dir;  // the capture header's direction byte: 0 received
};

static int match_slip(const uint8_t* p, int n, void* arg) {
    struct slip_want* w = arg;
    return n == SLIP_CAP_HDR + w->len && p[0] == w->dir && bytes_equal(p + SLIP_CAP_HDR, w->pkt, w->len);
}

static int if_create(const char* name) {
    struct ifreq r;
    memset(&r, 0, sizeof r);
    for (int i = 0; name[i] && i < 15; i++) r.ifr_name[i] = name[i];
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const int rc = ioctl(s, SIOCIFCREATE, &r) == 0 ? 0 : errno;
    close(s);
    return rc;
}

static short if_flags_of(const char* name) {
    struct ifreq r;
    memset(&r, 0, sizeof r);
    for (int i = 0; name[i] && i < 15; i++) r.ifr_name[i] = name[i];
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(ioctl(s, SIOCGIFFLAGS_REQ, &r) == 0);
    close(s);
    return r.ifr_ifru.ifru_flags;
}

// IPv4 written to sl(a)'s capture device goes out on the line and is read
// from sl(b)'s capture device and a UDP socket; TCP ones VJ-compressed by
// a (SC_COMPRESS), b switching its own compression on (SC_AUTOCOMP).
static void slip_rows(int fa, int fb, int count) {
    char na[16], nb[16];
    for (int i = 0; i < 2; i++) {
        snprintf(na, sizeof na, "sl%d", i);
        const int rc = if_create(na);
        if (rc != 0 && rc != EEXIST) FAIL("create %s: errno %d\n", na, rc);
    }
    int ua_no = -1, ub_no = -1;
    if (set_discipline(fa, "slip") != 0 || set_discipline(fb, "slip") != 0) {
        FAIL("the slip discipline: errno %d\n", errno);
        return;
    }
    CHECK(ioctl(fa, SLIOCGUNIT_REQ, &ua_no) == 0 && ioctl(fb, SLIOCGUNIT_REQ, &ub_no) == 0);
    snprintf(na, sizeof na, "sl%d", ua_no);
    snprintf(nb, sizeof nb, "sl%d", ub_no);
    const uint32_t a = addr_of("203.0.113.1"), b = addr_of("203.0.113.2");
    if (inet_addr_add(na, a, 32, &b) != 0 || inet_addr_add(nb, b, 32, &a) != 0) {
        FAIL("slip addresses\n");
        return;
    }
    if (if_set_up(na, IFF_UP_FLAG | IFF_LINK0, IFF_LINK2) != 0 || if_set_up(nb, IFF_UP_FLAG, IFF_LINK0) != 0) {
        FAIL("slip interfaces up\n");
        return;
    }
    const int wa = bpf_open(na, DLT_SLIP_TYPE), cb = bpf_open(nb, DLT_SLIP_TYPE);
    const int sock = udp_bound(b, 9100);
    if (wa < 0 || cb < 0) return;
    struct ppp_stats s0a, s0b, s1a, s1b;
    ppp_stats_of(na, &s0a);
    ppp_stats_of(nb, &s0b);
    static uint8_t pkt[1600], got[1600];
    int ok = 0, reported = 0;
    uint32_t seq = 5;
    for (int i = 0; i < count; i++) {
        const int tcp = i % 4 == 0;
        const int size = 1 + (int)(rnd() % 250);  // within SLIP's MTU of 296
        const int n = tcp ? make_tcp(pkt, a, b, seq, (uint16_t)(100 + i), size, 64)
                          : make_udp(pkt, a, b, 9100, (uint32_t)i, size);
        if (tcp) seq += (uint32_t)size;
        if (write(wa, pkt, (size_t)n) != n) {
            FAIL("slip: write on %s's capture: errno %d\n", na, errno);
            break;
        }
        struct slip_want w = {pkt, n, 0};
        int seen = 0;
        for (int tries = 0; !seen && tries < 20; tries++) seen = bpf_scan(cb, 50, match_slip, &w) > 0;
        int data_ok = tcp;
        if (!tcp && seen) {
            struct pollfd p = {sock, POLLIN, 0};
            if (poll(&p, 1, 1000) == 1) {
                const int r = recvfrom(sock, got, sizeof got, MSG_DONTWAIT, 0, 0);
                data_ok = r == size && bytes_equal(got, pkt + 28, size);
            }
        }
        if (seen && data_ok) ok++;
        else if (reported++ < 3)
            FAIL("slip: frame %d (%s) %s\n", i, tcp ? "tcp" : "udp", seen ? "not at the socket" : "not captured");
    }
    ppp_stats_of(na, &s1a);
    ppp_stats_of(nb, &s1b);
    const unsigned vjc = (unsigned)(s1a.vj.vjs_compressed - s0a.vj.vjs_compressed);
    const unsigned vjin = (unsigned)(s1b.vj.vjs_compressedin - s0b.vj.vjs_compressedin);
    printf("ppp-testd: slip: %d of %d %s -> %s; vj compressed %u, in %u; %s compress %s\n", ok, count, na, nb, vjc,
           vjin, nb, (if_flags_of(nb) & IFF_LINK0) ? "on" : "off");
    if (ok != count) FAIL("slip: frames lost\n");
    if (vjc + 2 < (unsigned)count / 4 || vjin + 2 < (unsigned)count / 4) FAIL("slip: VJ did not carry the TCP segments\n");
    if (!(if_flags_of(nb) & IFF_LINK0)) FAIL("slip: %s did not turn compression on by itself\n", nb);
    close(wa);
    close(cb);
    close(sock);
}

// ---------------------------------------------------------------- the line to the host's peer

static int line_up(void* arg) {
    struct unit* u = arg;
    return u->lcp.state == OPENED && u->ipcp.state == OPENED && u->ipv6cp.state == OPENED &&
           (u->ccp_method == 0 || u->ccp.state == OPENED);
}

// Prints what the capture device holds, for the host to rebuild the
// capture ("PREFIXrec" and "PREFIXdata" lines of bpf_records.h).
static void dump_capture(int fd, const char* prefix, const char* tag) {
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) break;
        const int got = read(fd, capbuf, sizeof capbuf);
        if (got <= 0) break;
        bpf_print_records(capbuf, got, prefix, tag);
    }
    printf("%send %s\n", prefix, tag);
}

// TCP echo on port 7 and commands on UDP port 9999 ("cap": print the
// capture; "end": finish) while the line runs; returns when the PPP link
// closes (u not null) or "end" arrives.
static int echo_ls = -1, echo_conn = -1, ctl_sock = -1;
static int serve_line(struct unit* u, int capfd, const char* prefix, const char* tag) {
    static uint8_t buf[8192];
    for (;;) {
        struct pollfd p[4] = {{ctl_sock, POLLIN, 0}, {echo_ls, POLLIN, 0}, {echo_conn, POLLIN, 0},
                              {u ? u->fd : -1, POLLIN, 0}};
        int timeout = 1000;
        if (u) {
            const int64_t d = cp_next_deadline(u), t = now_ms();
            if (d) timeout = d > t ? (int)(d - t) : 0;
        }
        const int r = poll(p, 4, timeout);
        if (r > 0 && (p[0].revents & POLLIN)) {
            char cmd[16];
            const int n = recvfrom(ctl_sock, cmd, sizeof cmd - 1, 0, 0, 0);
            if (n > 0) {
                cmd[n] = 0;
                if (same(cmd, "cap")) dump_capture(capfd, prefix, tag);
                if (same(cmd, "end")) return 1;
            }
        }
        if (r > 0 && (p[1].revents & POLLIN) && echo_conn < 0) echo_conn = accept(echo_ls, 0, 0);
        if (r > 0 && echo_conn >= 0 && (p[2].revents & (POLLIN | POLLHUP))) {
            const int n = read(echo_conn, buf, sizeof buf);
            if (n <= 0) {
                close(echo_conn);
                echo_conn = -1;
            } else {
                for (int off = 0; off < n;) {
                    const int w = write(echo_conn, buf + off, (size_t)(n - off));
                    if (w <= 0) break;
                    off += w;
                }
            }
        }
        if (u) {
            if (r > 0 && (p[3].revents & POLLIN)) unit_read(u);
            cp_tick(u);
            if (u->lcp.state != OPENED) return 0;  // the peer closed the link
        }
    }
}

static int line(const char* tty) {
    const int fd = open(tty, O_RDWR);
    if (fd < 0) {
        FAIL("open %s: errno %d\n", tty, errno);
        return 1;
    }
    raw_line(fd, 1);
    static const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    v6_local = v6;
    static struct unit u;
    unit_init(&u, "line", fd, addr_of("192.0.2.2"), 0);
    u.user = "board";
    u.secret = "sorvik-secret";
    if (unit_attach(&u)) return 1;
    const int cap = bpf_open(u.ifname, 50);
    unit_start(&u);
    struct unit* us[1] = {&u};
    if (!serve(us, 1, line_up, &u, 120000)) {
        FAIL("the line did not come up: lcp %d ipcp %d ipv6cp %d ccp %d\n", u.lcp.state, u.ipcp.state,
             u.ipv6cp.state, u.ccp.state);
        return 1;
    }
    echo_ls = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in me = sin_of(0, 7);
    CHECK(echo_ls >= 0 && bind(echo_ls, &me, sizeof me) == 0 && listen(echo_ls, 4) == 0);
    ctl_sock = udp_bound(0, 9999);
    printf("ppp-testd: line up on %s\n", u.ifname);
    (void)serve_line(&u, cap, "pppcap", u.ifname);
    printf("ppp-testd: line closed by the peer; compressed frames passed up %d, Reset-Requests %d, "
           "Reset-Acks %d, CCP renegotiations %d\n", u.decomp_errors_seen, u.resets_sent, u.reset_acks, u.ccp_restarts);
    if (echo_conn >= 0) close(echo_conn);
    echo_conn = -1;
    // SLIP on the same line, once the Terminate-Ack has left (the
    // discipline's close flushes the terminal's queues).
    msleep(300);
    (void)ioctl(fd, 0x2000745eUL /* TIOCDRAIN */);
    const int rc = if_create("sl0");
    if (rc != 0 && rc != EEXIST) FAIL("create sl0: errno %d\n", rc);
    if (set_discipline(fd, "slip") != 0) {
        FAIL("the slip discipline on %s: errno %d\n", tty, errno);
        return 1;
    }
    int unit = -1;
    CHECK(ioctl(fd, SLIOCGUNIT_REQ, &unit) == 0);
    char name[16];
    snprintf(name, sizeof name, "sl%d", unit);
    const uint32_t a = addr_of("203.0.113.2"), b = addr_of("203.0.113.1");
    if (inet_addr_add(name, a, 32, &b) != 0 || if_set_up(name, IFF_UP_FLAG | IFF_LINK0, 0) != 0) {
        FAIL("%s's address\n", name);
        return 1;
    }
    const int scap = bpf_open(name, DLT_SLIP_TYPE);
    printf("ppp-testd: slip up on %s\n", name);
    (void)serve_line(0, scap, "slcap", name);
    return 0;
}

// As init (no arguments), the words of /etc/ppp-testd are the arguments.
static char conf[128];
static char* conf_argv[8];
static int conf_args(void) {
    const int fd = open("/etc/ppp-testd", O_RDONLY);
    if (fd < 0) return 0;
    const int n = read(fd, conf, sizeof conf - 1);
    close(fd);
    int argc = 1;
    conf_argv[0] = "ppp_testd";
    for (int i = 0; i < n && argc < 7;) {
        while (i < n && (conf[i] == ' ' || conf[i] == '\n')) conf[i++] = 0;
        if (i < n) conf_argv[argc++] = conf + i;
        while (i < n && conf[i] != ' ' && conf[i] != '\n') i++;
    }
    if (n >= 0) conf[n] = 0;
    for (int i = 0; i < n; i++)
        if (conf[i] == ' ' || conf[i] == '\n') conf[i] = 0;
    return argc;
}

int main(int argc, char** argv) {
    const int as_init = getpid() == 1;
    if (as_init) {
        if (user_console_open() < 0) reboot(0, NULL);
        argc = conf_args();
        argv = conf_argv;
    }
    rng_state ^= (uint32_t)now_ms() * 2654435761u;
    for (int i = 1; i < argc; i++)
        if (same(argv[i], "debug")) debug = 1;  // the units' diagnostics
        else if (same(argv[i], "trace")) debug = 2;  // and every frame, slowly, on the console
        else if (same(argv[i], "noslip")) noslip = 1;
    int rc = 1;
    if (argc >= 2 && same(argv[1], "rig")) {
        rc = rig(argc >= 3 ? (int)num(argv[2]) : 10000);
    } else if (argc >= 3 && same(argv[1], "line")) {
        rc = line(argv[2]);
    } else {
        printf("usage: ppp_testd rig [N] | line TTY\n");
    }
    if (rc != 0 && failures == 0) failures = 1;
    printf("ppp-testd: done, %d failed\n", failures);
    if (as_init) {
        user_console_drain();
        reboot(0, NULL);  // a reset ends the emulator's run
    }
    return failures != 0;
}
