// Frames over a real Ethernet interface through the capture device, for the
// host's peers (tests/net/link_check.py): link-level output of seeded
// frames, and a line per frame read, which the host compares with what
// Linux on the far side of the wire sent and captured.
//
//   link_frames DEVICE IFNAME COMMAND...
//
// (an argument may hold several words with commas between them)
// Commands, run in order (short words: the boot line that carries them is
// short):
//   src HEX | dst HEX      source / destination address of later tx frames
//   tx SEED N              writes N seeded frames (tests/net/netns_peer.py
//                          makes the same ones), 16 at a time
//   open                   opens the next rx's descriptor now
//   end TAG                writes the frame that ends the peer's rx TAG
//   fb                     later tx and end frames are fed back as input too
//   p | P                  later rx descriptors are / are not promiscuous
//   j N                    joins the groups 01:00:5e:90:10:01 to :N
//   join HEX | leave HEX   adds / drops a multicast address
//   rx TAG                 prints "lfready TAG", then one line per frame of
//                          type 0x88b5 read until the frame whose payload is
//                          "END!" TAG, then "lfend TAG COUNT"
//   m WORD                 sets the media word (hex)
//   ms TAG SECONDS         waits up to SECONDS for an active link, prints
//                          "lfmedia TAG CURRENT ACTIVE STATUS" (hex)
//   link TAG STATE         prints "lfready TAG", waits for a routing
//                          message giving the interface that link state
//                          (1 down, 2 up), prints "lflink TAG STATE FLAGS"
//   sleep MS
//   sv TAG MS              prints "lfready TAG", takes every mbuf cluster
//                          away for MS ms while frames arrive, gives them
//                          back: "lfstarve TAG ERRNO"
//   mtu N                  sets the interface's MTU
//   dbg                    sets the interface's debug flag: drivers print
//                          the faults they recover from
// Lines per frame read: "lfrx TAG LENGTH CRC32" (hex CRC, as zlib's).

#include "bpf_ioctl.h"
#include "fs_user.h"
#include "if_user.h"
#include "ipc_user.h"
#include "socket_user.h"
#include "sorvik_user.h"

#define SIOCADDMULTI 0x80906931UL
#define SIOCDELMULTI 0x80906932UL
#define SIOCSIFMEDIA 0xc0906935UL
#define SIOCGIFMEDIA 0xc0286936UL
#define IFM_ACTIVE 0x2
#define PF_ROUTE 34
#define SOCK_RAW 3
#define RTM_IFINFO 20
#define ETHERTYPE 0x88b5

struct insn {
    uint16_t code;
    uint8_t jt, jf;
    uint32_t k;
};
struct program_rec {
    uint32_t count;
    const struct insn* insns;
};
struct timeout_rec {
    int64_t sec;
    int32_t usec;
    int32_t pad;
};
// The media request: name, current word, mask, status, active word, the
// list's length and where it goes.
struct ifmediareq {
    char ifm_name[16];
    int ifm_current, ifm_mask, ifm_status, ifm_active, ifm_count;
    int* ifm_ulist;
};
_Static_assert(sizeof(struct ifmediareq) == 40, "ifmediareq is 40 bytes");

// ldh [12]; jeq #0x88b5; ret #-1; ret #0
static const struct insn only_ours[] = {
    {0x28, 0, 0, 12}, {0x15, 0, 1, ETHERTYPE}, {0x06, 0, 0, 0xffffffffu}, {0x06, 0, 0, 0}};

static const char* device;
static const char* ifname;
static uint8_t src_mac[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};
static uint8_t dst_mac[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0xfe};
static int promisc;
static int joined;
static int feedback;
static int sock = -1;
static uint8_t frame[1514];
static uint8_t buf[1 << 16];

static int same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

static int bytes_equal(const void* a, const void* b, uint32_t n) {
    const uint8_t *p = a, *q = b;
    for (uint32_t i = 0; i < n; i++)
        if (p[i] != q[i]) return 0;
    return 1;
}

static void msleep(int ms) { (void)poll(0, 0, ms); }

static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static int parse_mac(const char* s, uint8_t* mac) {
    for (int i = 0; i < 6; i++) {
        const int hi = hexval(s[2 * i]), lo = hi < 0 ? -1 : hexval(s[2 * i + 1]);
        if (lo < 0) return -1;
        mac[i] = (uint8_t)(hi << 4 | lo);
    }
    return s[12] == '\0' ? 0 : -1;
}

static unsigned long parse_num(const char* s, int base) {
    unsigned long v = 0;
    for (; *s; s++) {
        const int d = hexval(*s);
        if (d < 0 || d >= base) break;
        v = v * (unsigned long)base + (unsigned long)d;
    }
    return v;
}

static uint32_t crc_table[256];

static uint32_t crc32(const uint8_t* p, uint32_t n) {
    if (crc_table[1] == 0)
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            crc_table[i] = c;
        }
    uint32_t c = 0xffffffffu;
    while (n--) c = crc_table[(c ^ *p++) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

static const uint16_t edge_lengths[] = {14, 15, 59, 60, 61, 64, 1513, 1514};

static uint32_t xorshift(uint32_t* x) {
    uint32_t v = *x;
    v ^= v << 13;
    v ^= v >> 17;
    v ^= v << 5;
    return *x = v;
}

static int open_bound(void) {
    const int fd = open(device, O_RDWR);
    CHECK(fd >= 0);
    if (fd < 0) return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    for (int i = 0; i < 15 && ifname[i] != '\0'; i++) ifr.ifr_name[i] = ifname[i];
    CHECK(ioctl(fd, BIOCSETIF, &ifr) == 0);
    unsigned dlt = 0;
    CHECK(ioctl(fd, BIOCGDLT, &dlt) == 0 && dlt == 1);
    return fd;
}

static int open_writer(void) {
    const int fd = open_bound();
    if (fd < 0) return -1;
    unsigned on = 1;
    // The frames carry the source address given.
    CHECK(ioctl(fd, BIOCSHDRCMPLT, &on) == 0);
    if (feedback) CHECK(ioctl(fd, BIOCSFEEDBACK, &on) == 0);
    return fd;
}

static void do_tx(uint32_t seed, int count) {
    const int fd = open_writer();
    if (fd < 0) return;
    uint32_t x = seed ^ 0x9e3779b9u;
    if (x == 0) x = 1;
    int written = 0;
    for (int i = 0; i < count; i++) {
        const int n = i < (int)(sizeof edge_lengths / sizeof edge_lengths[0]) ? edge_lengths[i] : 14 + (int)(xorshift(&x) % 1501);
        memcpy(frame, dst_mac, 6);
        memcpy(frame + 6, src_mac, 6);
        frame[12] = ETHERTYPE >> 8;
        frame[13] = ETHERTYPE & 0xff;
        for (int j = 14; j < n; j++) frame[j] = (uint8_t)xorshift(&x);
        const int w = write(fd, frame, (size_t)n);
        if (w != n) printf("lftx write of frame %d (%d bytes): %d, errno %d\n", i, n, w, errno);
        CHECK(w == n);
        written += w == n;
        // A batch of 16 at a time: the transmit ring and queue take it whole.
        if (i % 16 == 15) msleep(20);
    }
    printf("lftx %d written\n", written);
    close(fd);
}

// The frame that ends an rx: to everyone, "END!" and the tag.
static void do_end(const char* tag) {
    const int fd = open_writer();
    if (fd < 0) return;
    memset(frame, 0, 60);
    memset(frame, 0xff, 6);
    memcpy(frame + 6, src_mac, 6);
    frame[12] = ETHERTYPE >> 8;
    frame[13] = ETHERTYPE & 0xff;
    memcpy(frame + 14, "END!", 4);
    const uint32_t t = (uint32_t)strlen(tag);
    memcpy(frame + 18, tag, t < 40 ? t : 40);
    CHECK(write(fd, frame, 60) == 60);
    close(fd);
}

static int is_end(const uint8_t* p, uint32_t n, const char* tag) {
    const uint32_t t = (uint32_t)strlen(tag);
    if (n < 18 + t || !bytes_equal(p + 14, "END!", 4)) return 0;
    return bytes_equal(p + 18, tag, t) && (n == 18 + t || p[18 + t] == 0);
}

static int open_reader(void) {
    const int fd = open_bound();
    if (fd < 0) return -1;
    const struct program_rec pr = {sizeof only_ours / sizeof only_ours[0], only_ours};
    CHECK(ioctl(fd, BIOCSETF, &pr) == 0);
    unsigned on = 1, off = 0;
    CHECK(ioctl(fd, BIOCIMMEDIATE, &on) == 0);
    CHECK(ioctl(fd, BIOCSSEESENT, &off) == 0);
    if (promisc) CHECK(ioctl(fd, BIOCPROMISC, 0) == 0);
    const struct timeout_rec t = {1, 0, 0};
    CHECK(ioctl(fd, BIOCSRTIMEOUT, &t) == 0);
    return fd;
}

// A reader opened early: frames that arrive before its rx are kept.
static int early_fd = -1;

// debug.lfstarve of tests/net/link_board_test.cpp: every mbuf cluster
// taken away for ms milliseconds while frames arrive, then given back.
static void do_starve(const char* tag, int ms) {
    static const int mib[2] = {5, 7011};
    printf("lfready %s\n", tag);
    const int err = __sysctl(mib, 2, 0, 0, &ms, sizeof ms) == 0 ? 0 : errno;
    printf("lfstarve %s %d\n", tag, err);
    CHECK(err == 0);
}

static void do_rx(const char* tag) {
    const int fd = early_fd >= 0 ? early_fd : open_reader();
    early_fd = -1;
    if (fd < 0) return;
    unsigned blen = 0;
    CHECK(ioctl(fd, BIOCGBLEN, &blen) == 0 && blen > 0 && blen <= sizeof buf);
    if (blen == 0 || blen > sizeof buf) blen = sizeof buf;
    printf("lfready %s\n", tag);
    int count = 0, idle = 0, done = 0;
    while (!done) {
        const int got = read(fd, buf, blen);
        if (got <= 0) {
            CHECK(got == 0);
            if (got < 0 || ++idle >= 120) {
                printf("lfstall %s after %d frames\n", tag, count);
                failures++;
                break;
            }
            continue;
        }
        idle = 0;
        for (int o = 0; o + 20 <= got && !done;) {
            uint32_t caplen, wirelen;
            uint16_t hdrlen;
            memcpy(&caplen, buf + o + 8, 4);
            memcpy(&wirelen, buf + o + 12, 4);
            memcpy(&hdrlen, buf + o + 16, 2);
            const uint8_t* p = buf + o + hdrlen;
            CHECK(caplen == wirelen && o + hdrlen + caplen <= (uint32_t)got);
            if (is_end(p, caplen, tag)) {
                done = 1;
            } else {
                printf("lfrx %s %u %08x\n", tag, (unsigned)caplen, (unsigned)crc32(p, caplen));
                count++;
            }
            o = (int)((o + hdrlen + caplen + 3) & ~3u);
        }
    }
    printf("lfend %s %d\n", tag, count);
    close(fd);
}

static int any_socket(void) {
    if (sock < 0) sock = socket(AF_LOCAL, SOCK_DGRAM, 0);
    CHECK(sock >= 0);
    return sock;
}

static void fill_name(char* name) {
    memset(name, 0, 16);
    for (int i = 0; i < 15 && ifname[i] != '\0'; i++) name[i] = ifname[i];
}

static void do_multi(unsigned long cmd, const char* hex) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    fill_name(ifr.ifr_name);
    // An unspecified-family address carrying the link address.
    uint8_t* sa = (uint8_t*)ifr.ifr_ifru.ifru_space;
    sa[0] = 16;
    sa[1] = 0;
    CHECK(parse_mac(hex, sa + 2) == 0);
    const int r = ioctl(any_socket(), cmd, &ifr);
    if (r != 0) printf("lfmulti %s %s: errno %d\n", cmd == SIOCADDMULTI ? "join" : "leave", hex, errno);
    CHECK(r == 0);
}

static void do_media(const char* word) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    fill_name(ifr.ifr_name);
    ifr.ifr_ifru.ifru_mtu = (int)parse_num(word, 16);  // the word, at offset 16
    const int r = ioctl(any_socket(), SIOCSIFMEDIA, &ifr);
    if (r != 0) printf("lfmedia set %s: errno %d\n", word, errno);
    CHECK(r == 0);
}

static void do_mstat(const char* tag, int seconds) {
    struct ifmediareq req;
    for (int i = 0; i <= seconds * 10; i++) {
        memset(&req, 0, sizeof req);
        fill_name(req.ifm_name);
        const int r = ioctl(any_socket(), SIOCGIFMEDIA, &req);
        CHECK(r == 0);
        if (r != 0 || (req.ifm_status & IFM_ACTIVE)) break;
        msleep(100);
    }
    printf("lfmedia %s %x %x %x\n", tag, (unsigned)req.ifm_current, (unsigned)req.ifm_active, (unsigned)req.ifm_status);
}

static void do_debug(void) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    fill_name(ifr.ifr_name);
    CHECK(ioctl(any_socket(), SIOCGIFFLAGS, &ifr) == 0);
    ifr.ifr_ifru.ifru_flags |= IFF_DEBUG;
    CHECK(ioctl(any_socket(), SIOCSIFFLAGS, &ifr) == 0);
}

static void do_mtu(int mtu) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    fill_name(ifr.ifr_name);
    ifr.ifr_ifru.ifru_mtu = mtu;
    CHECK(ioctl(any_socket(), SIOCSIFMTU, &ifr) == 0);
}

static void do_link(const char* tag, int state) {
    const int rs = socket(PF_ROUTE, SOCK_RAW, 0);
    CHECK(rs >= 0);
    if (rs < 0) return;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    fill_name(ifr.ifr_name);
    CHECK(ioctl(any_socket(), SIOCGIFINDEX, &ifr) == 0);
    const int index = ifr.ifr_ifru.ifru_index;
    printf("lfready %s\n", tag);
    for (int waited = 0; waited < 600;) {
        struct pollfd pfd = {rs, 1, 0};
        if (poll(&pfd, 1, 100) <= 0) {
            waited++;
            continue;
        }
        const int n = read(rs, buf, sizeof buf);
        CHECK(n > 0);
        if (n < 24 || buf[3] != RTM_IFINFO) continue;
        uint16_t idx;
        int32_t flags, link;
        memcpy(&flags, buf + 8, 4);
        memcpy(&idx, buf + 12, 2);
        memcpy(&link, buf + 20, 4);
        if (idx != index) continue;
        printf("lflink %s %d %x\n", tag, (int)link, (unsigned)flags & 0xffff);
        if (link == state) {
            close(rs);
            return;
        }
    }
    printf("lfstall %s: no link state %d\n", tag, state);
    failures++;
    close(rs);
}

static char words_text[1024];
static char* words[256];

int main(int ac, char** av) {
    if (ac < 3) {
        printf("usage: link_frames DEVICE IFNAME COMMAND...\n");
        exit(2);
    }
    device = av[1];
    ifname = av[2];
    // The commands as words, each argument split at commas too (the
    // launcher passes only a few arguments).
    int argc = 3;
    char** argv = words;
    size_t used = 0;
    for (int a = 3; a < ac; a++) {
        for (const char* p = av[a]; *p != '\0';) {
            if (argc >= (int)(sizeof words / sizeof words[0]) - 1) break;
            words[argc++] = words_text + used;
            while (*p != '\0' && *p != ',' && used < sizeof words_text - 1) words_text[used++] = *p++;
            words_text[used++] = '\0';
            if (*p == ',') p++;
        }
    }
    words[argc] = 0;
    for (int i = 3; i < argc; i++) {
        const char* c = argv[i];
        const int left = argc - i - 1;
        if (same(c, "src") && left >= 1) {
            CHECK(parse_mac(argv[++i], src_mac) == 0);
        } else if (same(c, "dst") && left >= 1) {
            CHECK(parse_mac(argv[++i], dst_mac) == 0);
        } else if (same(c, "tx") && left >= 2) {
            do_tx((uint32_t)parse_num(argv[i + 1], 10), (int)parse_num(argv[i + 2], 10));
            i += 2;
        } else if (same(c, "open")) {
            if (early_fd < 0) early_fd = open_reader();
        } else if (same(c, "end") && left >= 1) {
            do_end(argv[++i]);
        } else if (same(c, "fb")) {
            feedback = 1;
        } else if (same(c, "p")) {
            promisc = 1;
        } else if (same(c, "P")) {
            promisc = 0;
        } else if (same(c, "j") && left >= 1) {
            const int upto = (int)parse_num(argv[++i], 10);
            for (; joined < upto && joined < 255; joined++) {
                char hex[13];
                snprintf(hex, sizeof hex, "01005e9010%02x", joined + 1);
                do_multi(SIOCADDMULTI, hex);
            }
        } else if (same(c, "join") && left >= 1) {
            do_multi(SIOCADDMULTI, argv[++i]);
        } else if (same(c, "leave") && left >= 1) {
            do_multi(SIOCDELMULTI, argv[++i]);
        } else if (same(c, "rx") && left >= 1) {
            do_rx(argv[++i]);
        } else if (same(c, "m") && left >= 1) {
            do_media(argv[++i]);
        } else if (same(c, "ms") && left >= 2) {
            do_mstat(argv[i + 1], (int)parse_num(argv[i + 2], 10));
            i += 2;
        } else if (same(c, "link") && left >= 2) {
            do_link(argv[i + 1], (int)parse_num(argv[i + 2], 10));
            i += 2;
        } else if (same(c, "sleep") && left >= 1) {
            msleep((int)parse_num(argv[++i], 10));
        } else if (same(c, "sv") && left >= 2) {
            do_starve(argv[i + 1], (int)parse_num(argv[i + 2], 10));
            i += 2;
        } else if (same(c, "mtu") && left >= 1) {
            do_mtu((int)parse_num(argv[++i], 10));
        } else if (same(c, "dbg")) {
            do_debug();
        } else {
            printf("link_frames: bad command %s\n", c);
            failures++;
            break;
        }
    }
    printf("lfdone %d\n", failures);
    exit(0);
}
