// fw_auth COUNT POLICY: the authorizer of held packets.  Waits for a held
// packet on the authorization device (command 76), prints its entry and
// bytes, and answers it (command 77) by the first line of POLICY that
// matches, until COUNT packets are answered.  POLICY lines:
//
//   pass|block [keep] PROTO PORT     PROTO 0 any, PORT 0 any (destination)
//
// A packet no line matches is blocked.
//
//   fwauth: held N index I proto P dport D bytes B
//   fwauth: data N +OFF HEX          (the packet as held)
//   fwauth: answer N index I verdict 0xV rc R errno E lasterr L

#include "fs_user.h"
#include "ipc_user.h"
#include "peer_user.h"
#include "sorvik_user.h"

#define AUTH_WAIT 0xc034724cu
#define AUTH_ANSWER 0xc034724du
#define LAST_ERROR 0x40047262u
#define ENTRY 228
#define ROOM 2048

struct rule {
    unsigned verdict, proto, port;
};
static struct rule rules[32];
static unsigned nrules;
static uint8_t header[52] __attribute__((aligned(4)));
static uint8_t entry[ENTRY] __attribute__((aligned(4)));
static uint8_t packet[ROOM] __attribute__((aligned(4)));
static char text[4096];

static uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static void wr32(uint8_t* p, uint32_t v) { p[0] = v, p[1] = v >> 8, p[2] = v >> 16, p[3] = v >> 24; }

static void hex_lines(int n, const uint8_t* p, unsigned len) {
    static const char digits[] = "0123456789abcdef";
    char line[160];
    for (unsigned off = 0; off < len; off += 64) {
        unsigned k = len - off < 64 ? len - off : 64;
        for (unsigned i = 0; i < k; i++) line[2 * i] = digits[p[off + i] >> 4], line[2 * i + 1] = digits[p[off + i] & 15];
        line[2 * k] = '\0';
        printf("fwauth: data %d +%u %s\n", n, off, line);
    }
}

static char* word(char** p) {
    while (**p == ' ' || **p == '\t') ++*p;
    char* w = *p;
    while (**p && **p != ' ' && **p != '\t' && **p != '\n') ++*p;
    if (**p) *(*p)++ = '\0';
    return w;
}

static int load_policy(const char* path) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return errno;
    const int n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n < 0) return errno;
    text[n] = '\0';
    for (char* line = text; *line && nrules < 32;) {
        char* end = line;
        while (*end && *end != '\n') end++;
        const int more = *end != '\0';
        *end = '\0';
        char* p = line;
        char* act = word(&p);
        if (*act && *act != '#') {
            struct rule r = {same(act, "pass") ? 2u : 1u, 0, 0};
            char* w = word(&p);
            if (same(w, "keep")) r.verdict |= 0x400, w = word(&p);
            r.proto = num(w);
            r.port = num(word(&p));
            rules[nrules++] = r;
        }
        line = more ? end + 1 : end;
    }
    return 0;
}

static void set_header(void) {
    memset(header, 0, sizeof header);
    wr32(header, 5010000);
    wr32(header + 4, ENTRY);
    wr32(header + 8, (uint32_t)(uintptr_t)entry);
    wr32(header + 12, 12);
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const unsigned count = num(argv[1]);
    if (load_policy(argv[2]) != 0) {
        printf("fwauth: cannot read %s\n", argv[2]);
        return 1;
    }
    const int fd = open("/dev/ipauth", O_RDWR);
    if (fd < 0) {
        printf("fwauth: open /dev/ipauth: error %d\n", errno);
        return 1;
    }
    int bad = 0;
    for (unsigned n = 0; n < count; n++) {
        memset(entry, 0, sizeof entry);
        memset(packet, 0, sizeof packet);
        wr32(entry + 4, ROOM);
        wr32(entry + 220, (uint32_t)(uintptr_t)packet);
        set_header();
        if (ioctl(fd, AUTH_WAIT, header) != 0) {
            uint32_t le = 0;
            ioctl(fd, LAST_ERROR, &le);
            printf("fwauth: wait: error %d lasterr %u\n", errno, (unsigned)le);
            bad++;
            break;
        }
        // The description: protocol at 19, destination port (data word 1) at
        // 72, total length at 92.
        const uint8_t* fi = entry + 16;
        const unsigned proto = fi[19], dport = rd32(fi + 72), plen = rd32(fi + 92);
        const unsigned shown = plen < ROOM ? plen : ROOM;
        printf("fwauth: held %u index %d proto %u dport %u bytes %u\n", n, (int)rd32(entry + 8), proto, dport, plen);
        hex_lines((int)n, packet, shown);
        unsigned verdict = 1;
        for (unsigned i = 0; i < nrules; i++)
            if ((rules[i].proto == 0 || rules[i].proto == proto) && (rules[i].port == 0 || rules[i].port == dport)) {
                verdict = rules[i].verdict;
                break;
            }
        // The direction of the rule that held it, and quick.
        verdict |= (rd32(entry + 12) & 0xc000) | 0x100;
        wr32(entry + 12, verdict);
        wr32(entry + 4, 0);
        wr32(entry + 220, 0);
        set_header();
        const int rc = ioctl(fd, AUTH_ANSWER, header);
        const int e = rc < 0 ? errno : 0;
        uint32_t le = 0;
        if (rc < 0) ioctl(fd, LAST_ERROR, &le), bad++;
        printf("fwauth: answer %u index %d verdict 0x%x rc %d errno %d lasterr %u\n", n, (int)rd32(entry + 8), verdict,
               rc, e, (unsigned)le);
    }
    printf("fwauth: done bad=%d\n", bad);
    close(fd);
    return bad ? 1 : 0;
}
