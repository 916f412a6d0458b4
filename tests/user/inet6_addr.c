// IPv6 address texts, for the board peers and init.

#include "fs_user.h"
#include "if_user.h"
#include "ipc_user.h"
#include "socket_user.h"
#include "sorvik_user.h"
#include "peer_user.h"
#include "inet6_peer.h"

// Text to 16 bytes, with one "::" and an optional "/LEN"; 0 when it is not
// an IPv6 address.
int parse6(const char* s, uint8_t* out) {
    // Groups before the "::" go to head and later ones to tail, whose final place depends on how
    // many follow.
    uint16_t head[8], tail[8];
    int nh = 0, nt = 0, gap = 0;
    // A leading "::" is taken here because the loop wants digits before a colon; "::" alone gives
    // sixteen zero bytes.
    if (s[0] == ':' && s[1] == ':') gap = 1, s += 2;
    while (*s != '\0' && *s != '/' && *s != '%') {
        unsigned v = 0;
        int digits = 0;
        for (;; s++, digits++) {
            const char c = *s;
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                         : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) break;
            v = v * 16 + (unsigned)d;
        }
        // Testing the total before storing keeps both arrays within 8 entries.
        if (digits == 0 || digits > 4 || nh + nt >= 8) return 0;
        if (gap) tail[nt++] = (uint16_t)v;
        else head[nh++] = (uint16_t)v;
        // Any other stray character stays in place, and the next round fails on it with no digits.
        if (*s == ':') {
            s++;
            if (*s == ':') {
                if (gap) return 0;
                gap = 1, s++;
            } else if (*s == '\0') {
                return 0;
            }
        }
    }
    // A "::" must stand for at least one group, so at most 7 may be written out.
    if (gap ? nh + nt > 7 : nh != 8) return 0;
    memset(out, 0, 16);
    for (int i = 0; i < nh; i++) out[2 * i] = (uint8_t)(head[i] >> 8), out[2 * i + 1] = (uint8_t)head[i];
    for (int i = 0; i < nt; i++) {
        // In "fe80::1:2" nt is 2, so the tail fills groups 6 and 7.
        const int at = 8 - nt + i;
        out[2 * at] = (uint8_t)(tail[i] >> 8), out[2 * at + 1] = (uint8_t)tail[i];
    }
    return 1;
}

// Returns 0 or an error number, not -1. A len above 128 would run the mask loop past its 16 bytes.
int inet6_addr_add(const char* ifname, const uint8_t* a, unsigned len) {
    if (len > 128) return EINVAL;
    struct in6_alias_request r;
    memset(&r, 0, sizeof r);
    // A longer name is cut, keeping the final NUL from memset.
    for (size_t i = 0; ifname[i] && i < sizeof r.name - 1; i++) r.name[i] = ifname[i];
    r.addr.sin6_len = r.prefixmask.sin6_len = sizeof r.addr;
    r.addr.sin6_family = r.prefixmask.sin6_family = AF_INET6;
    memcpy(r.addr.sin6_addr, a, 16);
    // A len of 10 gives ff c0, then zeros.
    for (unsigned b = 0; b < len; b++) r.prefixmask.sin6_addr[b / 8] |= (uint8_t)(0x80 >> (b % 8));
    r.valid_time = r.pref_time = 0xffffffffu;
    const int s = socket(AF_INET6, SOCK_DGRAM, 0);
    if (s < 0) return errno;
    // errno is saved before close, which may change it.
    const int rc = ioctl(s, SIOCAIFADDR_IN6, &r) == 0 ? 0 : errno;
    close(s);
    return rc;
}
