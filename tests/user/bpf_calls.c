// The capture device from a user program, on the test image's Ethernet
// interfaces (cloner "etest": what it sends is tapped and dropped, what it
// receives is tapped before Ethernet input).  The device node "bpf" is in
// the current directory; argv[1..3] are the numbers of net.bpf,
// net.bpf.maxbufsize and net.bpf.peers.  Run as the superuser.
//
// Covered: buffer sizes (10, 2000000, and while bound), the exact read
// size, a non-blocking read with nothing captured, the 1-second read
// time-out with and without frames and poll around it, a full hold and
// store buffer dropping, the MTU limit of writes, net.bpf.maxbufsize's
// limits, net.bpf.peers with room for one record of three, the interface
// destroyed under a bound descriptor, promiscuous mode given back at
// close, the read filter and the I/O signal, and the records of written frames: header length 22, 4-byte
// offsets, and a frame written with feedback captured once, as incoming.

#include "ipc_user.h"
#include "socket_user.h"
#include "sorvik_user.h"
#include "if_user.h"

int open(const char* path, int flags, ...);
long read(int fd, void* buf, size_t len);
long write(int fd, const void* buf, size_t len);
int close(int fd);
int ioctl(int fd, unsigned long cmd, ...);

#define O_RDWR 2
#define SIGIO 23
#define FIONREAD 0x4004667ful
#define FIONBIO 0x8004667eul
#define FIOASYNC 0x8004667dul
#define FIOSETOWN 0x8004667cul
#define FIOGETOWN 0x4004667bul
#define EVFILT_READ 0u
#define KEV_ADD 0x1u

#include "bpf_ioctl.h"

struct bpf_hdr {
    uint32_t sec, usec, caplen, datalen;
    uint16_t hdrlen;
    uint16_t pad;
};
_Static_assert(sizeof(struct bpf_hdr) == 20, "the capture header is 20 bytes");

struct bpf_stat {
    uint64_t recv, drop, capt, pad[13];
};
_Static_assert(sizeof(struct bpf_stat) == 128, "the statistics record is 128 bytes");

struct bpf_tv {
    int64_t sec;
    int32_t usec;
    int32_t pad;
};
_Static_assert(sizeof(struct bpf_tv) == 16, "the time-out record is 16 bytes");

static int ctl_sock;

static int same(const void* a, const void* b, size_t n) {
    const unsigned char* x = a;
    const unsigned char* y = b;
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i]) return 0;
    return 1;
}

static int if_request(unsigned long cmd, const char* name, short flags, short* out) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, name, strlen(name));
    ifr.ifr_ifru.ifru_flags = flags;
    int r = ioctl(ctl_sock, cmd, &ifr);
    if (out != 0) *out = ifr.ifr_ifru.ifru_flags;
    return r < 0 ? errno : 0;
}

static short if_flags(const char* name) {
    short f = 0;
    CHECK(if_request(SIOCGIFFLAGS, name, 0, &f) == 0);
    return f;
}

// net.inet6.ip6.auto_linklocal: the previous value.
static int auto_linklocal(int v) {
    int mib[4] = {4, 24, 41, 35}, old = -1;
    size_t len = sizeof old;
    CHECK(__sysctl(mib, 4, &old, &len, &v, sizeof v) == 0);
    return old;
}

// Made without a link-local address, so that IPv6's own frames (address
// checks, group reports) stay off the link the captures count.
static void if_make(const char* name) {
    const int was = auto_linklocal(0);
    CHECK(if_request(SIOCIFCREATE, name, 0, 0) == 0);
    CHECK(auto_linklocal(was) == 0);
    CHECK(if_request(SIOCSIFFLAGS, name, (short)(if_flags(name) | IFF_UP), 0) == 0);
}

static int err(long r) { return r < 0 ? errno : 0; }

static int bpf_open(void) {
    int fd = open("bpf", O_RDWR);
    CHECK(fd >= 0);
    return fd;
}

static int set_u(int fd, unsigned long cmd, uint32_t v) { return err(ioctl(fd, cmd, &v)); }

static int bind_to(int fd, const char* name) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, name, strlen(name));
    return err(ioctl(fd, BIOCSETIF, &ifr));
}

static int set_nonblock(int fd, int on) { return err(ioctl(fd, FIONBIO, &on)); }

static int set_timeout(int fd, int64_t sec, int32_t usec) {
    struct bpf_tv tv = {sec, usec, 0};
    return err(ioctl(fd, BIOCSRTIMEOUT, &tv));
}

static struct bpf_stat stats(int fd) {
    struct bpf_stat st;
    memset(&st, 0xee, sizeof st);
    CHECK(ioctl(fd, BIOCGSTATS, &st) == 0);
    return st;
}

static int64_t now_ms(void) {
    struct timespec ts;
    __clock_gettime50(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A broadcast Ethernet frame of len bytes, type 0x88b5 (local experimental),
// its payload bytes counting from seed.
static unsigned char frame_buf[1600];
static const unsigned char* frame(size_t len, unsigned seed) {
    memset(frame_buf, 0xff, 6);
    for (int i = 6; i < 12; i++) frame_buf[i] = (unsigned char)(0x10 + i);
    frame_buf[12] = 0x88;
    frame_buf[13] = 0xb5;
    for (size_t i = 14; i < len; i++) frame_buf[i] = (unsigned char)(seed + i);
    return frame_buf;
}

static unsigned char rbuf[4096];

// The records of the n bytes read: each header's lengths and offset.
struct rec {
    size_t at;
    struct bpf_hdr h;
};
static int parse(size_t n, struct rec* out, int max) {
    int count = 0;
    size_t at = 0;
    while (at + sizeof(struct bpf_hdr) <= n && count < max) {
        memcpy(&out[count].h, rbuf + at, sizeof(struct bpf_hdr));
        out[count].at = at;
        at = (at + out[count].h.hdrlen + out[count].h.caplen + 3) & ~(size_t)3;
        count++;
    }
    return count;
}

static void buffer_sizes(void) {
    int fd = bpf_open();
    uint32_t v = 10;
    CHECK(ioctl(fd, BIOCSBLEN, &v) == 0);
    CHECK(v == 32);
    v = 2000000;
    CHECK(ioctl(fd, BIOCSBLEN, &v) == 0);
    CHECK(v == 1048576);
    v = 0;
    CHECK(ioctl(fd, BIOCGBLEN, &v) == 0);
    CHECK(v == 1048576);
    CHECK(set_u(fd, BIOCSBLEN, 4096) == 0);
    CHECK(bind_to(fd, "etest0") == 0);
    CHECK(set_u(fd, BIOCSBLEN, 8192) == EINVAL);
    // A name no interface has leaves the binding in place.
    CHECK(bind_to(fd, "nosuch7") == ENXIO);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    CHECK(ioctl(fd, BIOCGETIF, &ifr) == 0);
    CHECK(same(ifr.ifr_name, "etest0", 7));
    // Reads take exactly the buffer size.
    CHECK(err(read(fd, rbuf, 4095)) == EINVAL);
    CHECK(set_nonblock(fd, 1) == 0);
    CHECK(err(read(fd, rbuf, 4096)) == EAGAIN);
    CHECK(close(fd) == 0);
}

static void time_outs(void) {
    int fd = bpf_open();
    CHECK(set_u(fd, BIOCSBLEN, 4096) == 0);
    CHECK(bind_to(fd, "etest0") == 0);
    CHECK(set_timeout(fd, 1, 0) == 0);
    // Nothing captured: 0 bytes once the second is over.
    int64_t t0 = now_ms();
    long got0 = read(fd, rbuf, 4096);
    int64_t waited = now_ms() - t0;
    CHECK(got0 == 0);
    CHECK(waited >= 900 && waited < 3000);

    // A few frames, far from a full buffer: returned after the second.
    int w = open("bpf", O_RDWR);
    CHECK(w >= 0);
    CHECK(bind_to(w, "etest0") == 0);
    for (unsigned i = 0; i < 3; i++) CHECK(write(w, frame(60, i), 60) == 60);
    t0 = now_ms();
    long n = read(fd, rbuf, 4096);
    waited = now_ms() - t0;
    struct rec r[8];
    CHECK(n > 0 && parse((size_t)n, r, 8) == 3);
    CHECK(waited >= 900 && waited < 3000);

    // Poll: not readable while the time-out runs, readable once it fired.
    CHECK(write(w, frame(60, 9), 60) == 60);
    struct pollfd p = {fd, POLLIN, 0};
    CHECK(poll(&p, 1, 0) == 0);
    t0 = now_ms();
    CHECK(poll(&p, 1, 3000) == 1);
    waited = now_ms() - t0;
    CHECK((p.revents & POLLIN) != 0);
    CHECK(waited >= 800 && waited < 2500);
    n = read(fd, rbuf, 4096);
    CHECK(n > 0 && parse((size_t)n, r, 8) == 1);
    CHECK(close(w) == 0);
    CHECK(close(fd) == 0);
}

// 100-byte frames make 124-byte slots: two to a 256-byte buffer, so with
// the hold buffer unread the fifth and later are lost.
static void drops(void) {
    int fd = bpf_open();
    CHECK(set_u(fd, BIOCSBLEN, 256) == 0);
    CHECK(bind_to(fd, "etest0") == 0);
    int w = bpf_open();
    CHECK(bind_to(w, "etest0") == 0);
    CHECK(set_u(w, BIOCSSEESENT, 0) == 0);  // w's own writes are not its captures
    for (unsigned i = 0; i < 8; i++) CHECK(write(w, frame(100, i), 100) == 100);
    struct bpf_stat st = stats(fd);
    CHECK(st.recv == 8);
    CHECK(st.capt == 8);
    CHECK(st.drop == 4);
    CHECK(st.pad[0] == 0 && st.pad[12] == 0);
    // Ethernet's MTU of 1500: a 1514-byte frame goes, 1515 bytes do not.
    CHECK(write(w, frame(1514, 0), 1514) == 1514);
    CHECK(err(write(w, frame(1515, 0), 1515)) == EMSGSIZE);
    CHECK(close(w) == 0);
    CHECK(close(fd) == 0);
}

static void records(void) {
    int fd = bpf_open();  // sees its own writes
    int in = bpf_open();  // sees incoming packets only
    CHECK(set_u(fd, BIOCSBLEN, 4096) == 0);
    CHECK(set_u(in, BIOCSBLEN, 4096) == 0);
    CHECK(bind_to(fd, "etest0") == 0);
    CHECK(bind_to(in, "etest0") == 0);
    CHECK(set_u(in, BIOCSSEESENT, 0) == 0);
    CHECK(set_u(fd, BIOCIMMEDIATE, 1) == 0);
    CHECK(set_u(in, BIOCIMMEDIATE, 1) == 0);
    CHECK(set_nonblock(fd, 1) == 0);
    CHECK(set_nonblock(in, 1) == 0);

    // Two sent frames: header length 22, the second at the next multiple
    // of 4 after the first.
    CHECK(write(fd, frame(61, 1), 61) == 61);
    CHECK(write(fd, frame(61, 2), 61) == 61);
    long n = read(fd, rbuf, 4096);
    struct rec r[8];
    CHECK(n > 0 && parse((size_t)n, r, 8) == 2);
    CHECK(r[0].at == 0 && r[0].h.hdrlen == 22 && r[0].h.caplen == 61 && r[0].h.datalen == 61);
    CHECK(r[1].at == 84 && r[1].h.hdrlen == 22);
    CHECK(rbuf[84 + 22 + 14] == (unsigned char)(2 + 14));
    CHECK(err(read(in, rbuf, 4096)) == EAGAIN);

    // With feedback the frame is captured once, as incoming, whole.
    CHECK(set_u(fd, BIOCSFEEDBACK, 1) == 0);
    const unsigned char* f = frame(60, 5);
    CHECK(write(fd, f, 60) == 60);
    n = read(fd, rbuf, 4096);
    CHECK(n > 0 && parse((size_t)n, r, 8) == 1);
    CHECK(r[0].h.caplen == 60 && r[0].h.datalen == 60);
    CHECK(same(rbuf + 22, frame(60, 5), 60));
    n = read(in, rbuf, 4096);
    CHECK(n > 0 && parse((size_t)n, r, 8) == 1);
    CHECK(same(rbuf + 22, frame(60, 5), 60));
    CHECK(close(in) == 0);
    CHECK(close(fd) == 0);
}

static void sysctls(int net_bpf, int maxbufsize, int peers) {
    int mib[5] = {4, net_bpf, maxbufsize, 0, 0};
    int v = 16777217;
    CHECK(err(__sysctl(mib, 3, NULL, NULL, &v, sizeof v)) == EINVAL);
    v = 31;
    CHECK(err(__sysctl(mib, 3, NULL, NULL, &v, sizeof v)) == EINVAL);
    v = 16777216;
    CHECK(__sysctl(mib, 3, NULL, NULL, &v, sizeof v) == 0);
    int got = 0;
    size_t len = sizeof got;
    CHECK(__sysctl(mib, 3, &got, &len, NULL, 0) == 0);
    CHECK(got == 16777216);
    v = 1048576;
    CHECK(__sysctl(mib, 3, NULL, NULL, &v, sizeof v) == 0);

    // Three descriptors, room for one 64-byte record: one copied, 192
    // bytes reported.  Then room for all three.
    int fds[3];
    for (int i = 0; i < 3; i++) fds[i] = bpf_open();
    unsigned char recs[128];
    memset(recs, 0xee, sizeof recs);
    len = 64;
    int pm[5] = {4, net_bpf, peers, 64, 3};
    // The length needed is more than the room: the call says so (ENOMEM)
    // after copying what fits.
    CHECK(err(__sysctl(pm, 5, recs, &len, NULL, 0)) == ENOMEM);
    CHECK(len == 192);
    CHECK(recs[64] == 0xee);
    int32_t bufsize;
    memcpy(&bufsize, recs, 4);
    CHECK(bufsize == 32768);
    unsigned char all[192];
    len = sizeof all;
    CHECK(__sysctl(pm, 5, all, &len, NULL, 0) == 0);
    CHECK(len == 192);
    pm[3] = 0;
    len = sizeof recs;
    CHECK(err(__sysctl(pm, 5, recs, &len, NULL, 0)) == EINVAL);
    for (int i = 0; i < 3; i++) CHECK(close(fds[i]) == 0);
}

static void interface_goes(void) {
    if_make("etest1");
    int fd = bpf_open();
    CHECK(set_u(fd, BIOCSBLEN, 4096) == 0);
    CHECK(bind_to(fd, "etest1") == 0);
    CHECK(ioctl(fd, BIOCPROMISC) == 0);
    CHECK((if_flags("etest1") & IFF_PROMISC) != 0);
    CHECK(if_request(SIOCIFDESTROY, "etest1", 0, 0) == 0);
    // Open and unbound now.
    struct ifreq ifr;
    CHECK(err(ioctl(fd, BIOCGETIF, &ifr)) == EINVAL);
    CHECK(err(write(fd, frame(60, 0), 60)) == ENXIO);
    CHECK(set_nonblock(fd, 1) == 0);
    CHECK(err(read(fd, rbuf, 4096)) == EAGAIN);
    CHECK(close(fd) == 0);

    // Closing gives promiscuous mode back.
    fd = bpf_open();
    CHECK(bind_to(fd, "etest0") == 0);
    CHECK((if_flags("etest0") & IFF_PROMISC) == 0);
    CHECK(ioctl(fd, BIOCPROMISC) == 0);
    CHECK((if_flags("etest0") & IFF_PROMISC) != 0);
    CHECK(close(fd) == 0);
    CHECK((if_flags("etest0") & IFF_PROMISC) == 0);
}

static volatile int sigios;
static void on_sigio(int sig) {
    if (sig == SIGIO) sigios++;
}

// The read filter counts the hold buffer (and in immediate mode the store
// buffer); the owner hears of readable data once asynchronous mode is on.
static void notifications(void) {
    int fd = bpf_open();
    CHECK(set_u(fd, BIOCSBLEN, 4096) == 0);
    CHECK(bind_to(fd, "etest0") == 0);
    int kq = kqueue();
    CHECK(kq >= 0);
    struct kevent k = {(uint32_t)fd, EVFILT_READ, KEV_ADD, 0, 0, 0, 0};
    CHECK(__kevent50(kq, &k, 1, NULL, 0, NULL) == 0);
    struct timespec zero = {0, 0, 0};
    struct kevent out;
    CHECK(write(fd, frame(60, 3), 60) == 60);
    CHECK(__kevent50(kq, NULL, 0, &out, 1, &zero) == 0);  // in the store buffer only
    int n = -1;
    CHECK(ioctl(fd, FIONREAD, &n) == 0 && n == 82);
    // In immediate mode a capture wakes the note, which counts the store
    // buffer too: records at 0 and 84.
    CHECK(set_u(fd, BIOCIMMEDIATE, 1) == 0);
    CHECK(write(fd, frame(60, 6), 60) == 60);
    CHECK(__kevent50(kq, NULL, 0, &out, 1, &zero) == 1);
    CHECK(out.ident == (uint32_t)fd && out.data == 166);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigio;
    CHECK(sigaction(SIGIO, &sa, NULL) == 0);
    int pid = getpid(), owner = 0, on = 1;
    CHECK(ioctl(fd, FIOSETOWN, &pid) == 0);
    CHECK(ioctl(fd, FIOGETOWN, &owner) == 0 && owner == pid);
    CHECK(write(fd, frame(60, 4), 60) == 60);
    CHECK(sigios == 0);
    CHECK(ioctl(fd, FIOASYNC, &on) == 0);
    CHECK(write(fd, frame(60, 5), 60) == 60);
    for (int i = 0; i < 100 && sigios == 0; i++) getpid();  // the soft interrupt runs on the way out
    CHECK(sigios == 1);
    CHECK(close(kq) == 0);
    CHECK(close(fd) == 0);
}

static int number(const char* s) {
    int n = 0;
    while (*s >= '0' && *s <= '9') n = n * 10 + (*s++ - '0');
    return n;
}

// As an ordinary user: net.bpf.peers is refused (EPERM).
static void peers_refused(int net_bpf, int peers) {
    unsigned char rec[64];
    size_t len = sizeof rec;
    int pm[5] = {4, net_bpf, peers, 64, 1};
    CHECK(err(__sysctl(pm, 5, rec, &len, NULL, 0)) == EPERM);
}

int main(int argc, char** argv) {
    if (argc == 5 && argv[4][0] == 'u') {
        peers_refused(number(argv[1]), number(argv[3]));
        exit(failures);
    }
    CHECK(argc == 4);
    if (argc != 4) exit(failures);
    ctl_sock = socket(AF_LOCAL, SOCK_DGRAM, 0);
    CHECK(ctl_sock >= 0);
    if_make("etest0");
    buffer_sizes();
    drops();
    records();
    time_outs();
    notifications();
    sysctls(number(argv[1]), number(argv[2]), number(argv[3]));
    interface_goes();
    CHECK(if_request(SIOCIFDESTROY, "etest0", 0, 0) == 0);
    CHECK(close(ctl_sock) == 0);
    exit(failures);
}
