// The board peers' shared commands and texts (include/peer_user.h).

#include "peer_user.h"

#include "fs_user.h"
#include "if_user.h"
#include "ipc_user.h"
#include "socket_user.h"
#include "sorvik_user.h"

// Splits comma-separated text into a word list and carries out network steps: adding an interface
// address, taking more words from a UDP datagram, reading or writing a sysctl by dotted name, and
// sending one ICMP echo. Addresses travel as uint32_t values whose bytes in memory are already in
// wire order, from parse_addr through sin_of to the kernel. The word list only grows, so do_more
// appends to whatever add_words stored before. Work buffers are mostly static, so the functions
// that use them are not reentrant.
static char words_text[8192];
char* words[1024];
int nwords;
static size_t words_used;

// Copies the text, so the caller's buffer may be reused afterwards. "a,,b" gives three words, the
// middle one empty, while a trailing comma adds none. When either array is full the rest is
// dropped silently.
void add_words(const char* p) {
    while (*p != '\0') {
        // Keeping one slot back leaves a null pointer after the last word, and the spare byte
        // guarantees room for the terminator below.
        if (nwords >= (int)(sizeof words / sizeof words[0]) - 1 || words_used >= sizeof words_text - 1) break;
        words[nwords++] = words_text + words_used;
        while (*p != '\0' && *p != ',' && words_used < sizeof words_text - 1) words_text[words_used++] = *p++;
        words_text[words_used++] = '\0';
        if (*p == ',') p++;
    }
}

int parse_addr(const char* s, uint32_t* out) {
    uint8_t b[4];
    for (int i = 0; i < 4; i++) {
        unsigned v = 0;
        int digits = 0;
        while (*s >= '0' && *s <= '9' && digits < 4) v = v * 10 + (unsigned)(*s++ - '0'), digits++;
        if (digits == 0 || v > 255) return 0;
        b[i] = (uint8_t)v;
        if (i < 3 && *s++ != '.') return 0;
    }
    memcpy(out, b, 4);
    return *s == '\0' || *s == '/';
}

// Reads the bytes in memory order, so the result doesn't depend on the CPU's byte order. The
// longest address needs 16 bytes with its terminator.
void addr_text(uint32_t a, char* out, size_t size) {
    const uint8_t* b = (const uint8_t*)&a;
    snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

struct sockaddr_in sin_of(uint32_t addr, unsigned port) {
    struct sockaddr_in s;
    memset(&s, 0, sizeof s);
    s.sin_len = sizeof s;
    s.sin_family = AF_INET;
    s.sin_port = be16(port);
    s.sin_addr = addr;
    return s;
}

int inet_addr_add(const char* ifname, uint32_t addr, unsigned len, const uint32_t* bcast) {
    // A longer prefix would make the shift count below wrap around.
    if (len > 32) return EINVAL;
    struct in_aliasreq r;
    memset(&r, 0, sizeof r);
    for (size_t i = 0; ifname[i] && i < sizeof r.ifra_name - 1; i++) r.ifra_name[i] = ifname[i];
    // Shifting a 32-bit value by 32 is undefined in C, hence the separate case for 0. A len of 24
    // gives 0xffffff00, stored as the bytes 255, 255, 255, 0.
    const uint32_t host_mask = len == 0 ? 0 : 0xffffffffu << (32 - len);
    const uint8_t m[4] = {(uint8_t)(host_mask >> 24), (uint8_t)(host_mask >> 16), (uint8_t)(host_mask >> 8),
                          (uint8_t)host_mask};
    uint32_t mask;
    memcpy(&mask, m, 4);
    r.ifra_addr = sin_of(addr, 0);
    r.ifra_mask = sin_of(mask, 0);
    if (bcast != 0) r.ifra_broadaddr = sin_of(*bcast, 0);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return errno;
    // errno is saved before close, which may change it.
    const int rc = ioctl(s, SIOCAIFADDR, &r) == 0 ? 0 : errno;
    close(s);
    return rc;
}

void do_addr_on(const char* ifname, const char* text, const char* bcast, uint32_t* addr) {
    uint32_t a = 0, b = 0;
    CHECK(parse_addr(text, &a));
    const char* slash = find(text, '/');
    // Without a slash the address gets a host mask of 32 bits.
    const unsigned len = slash ? num(slash + 1) : 32;
    *addr = a;
    if (bcast != 0) CHECK(parse_addr(bcast, &b));
    const int rc = inet_addr_add(ifname, a, len, bcast != 0 ? &b : 0);
    CHECK(rc == 0);
    printf("inaddr %s %s\n", text, rc == 0 ? "ok" : "failed");
}

void do_more(unsigned port) {
    static char more[16384];
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    struct sockaddr_in me = sin_of(0, port);
    CHECK(bind(s, &me, sizeof me) == 0);
    // Printed only after bind, so a sender that waits for this line finds the port open. The
    // receive then blocks with no time limit and takes a single datagram.
    printf("lfready cmds\n");
    const int n = recvfrom(s, more, sizeof more - 1, 0, 0, 0);
    CHECK(n > 0);
    if (n > 0) {
        more[n] = '\0';
        add_words(more);
    }
    close(s);
}

// Level by level through the tree's queries.
struct knode {
    uint32_t flags;
    int32_t num;
    char name[32];
    uint8_t rest[56];
};
_Static_assert(sizeof(struct knode) == 96, "sysctl nodes are 96 bytes");
#define SYSCTL_OP_QUERY (-2)
#define SYSCTL_VERSION 0x01000000u

// Turns a dotted name into numbers, one query per level. For "a.b" the first query is {QUERY}; the
// number found for "a" replaces it, and the second is {a's number, QUERY}. Returns the depth, or 0
// for an empty name, a failed query or an unknown part. mib needs room for 10 entries.
int sysctl_mib(const char* name, int* mib) {
    static struct knode kids[64];
    int depth = 0;
    while (*name != '\0' && depth < 10) {
        char part[32];
        size_t n = 0;
        while (*name != '\0' && *name != '.' && n < sizeof part - 1) part[n++] = *name++;
        part[n] = '\0';
        if (*name == '.') name++;
        struct knode q;
        memset(&q, 0, sizeof q);
        q.flags = SYSCTL_VERSION;
        mib[depth] = SYSCTL_OP_QUERY;
        size_t len = sizeof kids;
        if (__sysctl(mib, (unsigned)depth + 1, kids, &len, &q, sizeof q) != 0) return 0;
        int found = 0;
        for (size_t i = 0; i < len / sizeof kids[0]; i++) {
            if (same(kids[i].name, part)) {
                mib[depth] = kids[i].num;
                found = 1;
                break;
            }
        }
        if (!found) return 0;
        depth++;
    }
    return depth;
}

void do_sysctl(const char* name, const char* value) {
    int mib[12];
    const int depth = sysctl_mib(name, mib);
    CHECK(depth > 0);
    int old = -1;
    const int v = value[0] == '-' ? -(int)num(value + 1) : (int)num(value);
    size_t olen = sizeof old;
    // One call both fetches the old value and stores the new one; old stays -1 if the kernel
    // writes nothing back.
    const int rc = depth > 0 ? __sysctl(mib, (unsigned)depth, &old, &olen, &v, sizeof v) : -1;
    printf("insysctl %s %d %d %d\n", name, old, v, rc == 0 ? 0 : errno);
}

void do_stat(const char* tag, const char* name) {
    static uint64_t c[128];
    int mib[12];
    const int depth = sysctl_mib(name, mib);
    CHECK(depth > 0);
    size_t len = sizeof c;
    memset(c, 0, sizeof c);
    const int rc = depth > 0 ? __sysctl(mib, (unsigned)depth, c, &len, 0, 0) : -1;
    CHECK(rc == 0);
    char line[1024];
    int at = snprintf(line, sizeof line, "instat %s %s", tag, name);
    // Only nonzero counters are printed, as index=value with the low 32 bits. An entry takes at
    // most 15 characters, so the margin of 32 keeps the line from being cut.
    for (size_t i = 0; rc == 0 && i < len / sizeof c[0] && at < (int)sizeof line - 32; i++)
        if (c[i] != 0) at += snprintf(line + at, sizeof line - (size_t)at, " %u=%u", (unsigned)i, (unsigned)c[i]);
    printf("%s\n", line);
}

// The Internet checksum over big-endian 16-bit words, an odd last byte counting as the high half.
// Bytes 1, 2, 3 give 0x0102 + 0x0300 = 0x0402, inverted to 0xfbfd. Data that includes its own
// correct checksum sums to 0.
static uint16_t sum16(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (n & 1) s += (uint32_t)(p[n - 1] << 8);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return (uint16_t)~s;
}

static int same_bytes(const uint8_t* a, const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

// Needs a socket that delivers the IP header with each packet. *got is the reply's payload length,
// and stays 0 on a timeout or a failed send.
const char* icmp_echo_once(int s, uint32_t addr, unsigned size, int seq, int* got) {
    static uint8_t echo_out[8200], echo_in[8200 + 60];
    *got = 0;
    if (size > 8192) return "bad";
    struct sockaddr_in to = sin_of(addr, 0);
    // The buffer is static, so this also clears the previous call's checksum, which must be zero
    // while the new one is computed.
    memset(echo_out, 0, 8);
    echo_out[0] = 8;
    echo_out[4] = 0x53, echo_out[5] = 0x04;
    echo_out[6] = (uint8_t)(seq >> 8), echo_out[7] = (uint8_t)seq;
    for (unsigned i = 0; i < size; i++) echo_out[8 + i] = (uint8_t)(i * 3 + (unsigned)seq);
    const uint16_t c = sum16(echo_out, size + 8);
    echo_out[2] = (uint8_t)(c >> 8), echo_out[3] = (uint8_t)c;
    if (sendto(s, echo_out, size + 8, 0, &to, sizeof to) != (int)(size + 8)) return "bad";
    for (;;) {
        struct pollfd pfd = {s, POLLIN, 0};
        // The 5 seconds start afresh after each skipped packet, so unrelated traffic can prolong
        // the wait.
        if (poll(&pfd, 1, 5000) <= 0) return "timeout";
        const int n = recvfrom(s, echo_in, sizeof echo_in, 0, 0, 0);
        if (n < 20) continue;
        // The header length is counted in 4-byte words: 0x45 gives 5 * 4 = 20. With n = 84 the
        // payload is then 84 - 20 - 8 = 56 bytes.
        const int hl = (echo_in[0] & 15) * 4;
        const uint8_t* icmp = echo_in + hl;
        // Packets other than the echo reply with this identifier and sequence number are skipped,
        // such as a late answer to an earlier call.
        if (n < hl + 8 || icmp[0] != 0 || icmp[4] != 0x53 || icmp[5] != 0x04 || icmp[6] != (uint8_t)(seq >> 8) ||
            icmp[7] != (uint8_t)seq)
            continue;
        *got = n - hl - 8;
        return *got == (int)size && same_bytes(icmp + 8, echo_out + 8, size) && sum16(icmp, (size_t)(n - hl)) == 0
                   ? "ok"
                   : "bad";
    }
}
