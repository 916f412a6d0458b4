// The tun and tap devices from a user program.  The nodes "tun0", "tun1",
// "tap" (the cloning node), "tap0", "tap1" and "tap9" (no such unit) are
// in the current directory; argv[1] is the number of net.link.tap.  Run
// as the superuser; with "user" as argv[2], as an ordinary user, whom
// both opens refuse.
//
// tun: a second open is busy, a read before an address is set finds the
// host down, a non-blocking read of an empty queue would block, 1501 bytes
// are too many to write, the family header 00 00 00 02 in front of routed
// IPv4 and 00 00 00 24 in front of IPv6, a short read keeps the start and
// drops the rest, SIGIO with band 0x41 when a packet comes and code 6
// (hang-up) when the unit goes, a reader asleep in another process woken
// with ENXIO by the destruction, and the dead descriptor's ENXIO until
// its close.
// tap: every open of the cloning node a new interface, which the cloner
// may not destroy and which goes with the close; a numbered open of a
// unit in use is busy; a read of the downed interface finds the host
// down; writes of 60 and 9000 bytes taken and one past the jumbo bound
// refused; the link address as 17 characters through net.link.tap.tapN,
// where 8 characters are refused; SIGIO with band 0x41 for a queued frame
// and code 6 when the interface stops.

#include "ipc_user.h"
#include "peer_user.h"
#include "socket_user.h"
#include "sorvik_user.h"
#include "if_user.h"
#include "inet6_peer.h"

int open(const char* path, int flags, ...);
long read(int fd, void* buf, size_t len);
long write(int fd, const void* buf, size_t len);
int close(int fd);
int ioctl(int fd, unsigned long cmd, ...);
int getuid_with_euid(void);

#define O_RDONLY 0
#define O_RDWR 2
#define SIGIO 23
#define POLL_IN 1
#define POLL_HUP 6
#define FIONBIO 0x8004667eul
#define FIOASYNC 0x8004667dul
#define FIOSETOWN 0x8004667cul
#define TUNSIFHEAD 0x80047442ul
#define TAPGIFNAME 0x40906500ul
#define TAP_JUMBO 9018

static int err(long r) { return r < 0 ? errno : 0; }

static int set_int(int fd, unsigned long cmd, int v) { return err(ioctl(fd, cmd, &v)); }

static int if_flags_of(const char* name, short* flags) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, name, strlen(name));
    const int rc = err(ioctl(s, SIOCGIFFLAGS, &ifr));
    if (flags != 0) *flags = ifr.ifr_ifru.ifru_flags;
    (void)close(s);
    return rc;
}

static int if_destroy(const char* name) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, name, strlen(name));
    const int rc = err(ioctl(s, SIOCIFDESTROY, &ifr));
    (void)close(s);
    return rc;
}

static volatile int sig_count, sig_code, sig_band;
static void on_sigio(int sig, siginfo_t* si, void* ctx) {
    (void)ctx;
    if (sig != SIGIO) return;
    sig_count++;
    sig_code = si->si_code;
    sig_band = (int)si->__reason.pad[0];
}

static void wait_signal(int count) {
    for (int i = 0; i < 200 && sig_count < count; i++) msleep(5);
}

static int udp_to(uint32_t addr, size_t len) {
    static unsigned char payload[512];
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = sin_of(addr, 9);
    const long n = sendto(s, payload, len, 0, &to, sizeof to);
    (void)close(s);
    return n == (long)len ? 0 : errno;
}

// IPv6 out of the unit in family-header mode: 00 00 00 24 in front.  The
// unit's own group reports may come first; the datagram is looked for
// among the packets read.
static void tun_inet6(int fd, unsigned char* buf, size_t size) {
    do_sysctl("net.inet6.ip6.dad_count", "0");
    uint8_t local[16], far[16];
    CHECK(parse6("2001:db8:97::1", local) && parse6("2001:db8:97::2", far));
    CHECK(inet6_addr_add("tun0", local, 64) == 0);
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    struct sockaddr_in6 to;
    memset(&to, 0, sizeof to);
    to.sin6_len = sizeof to;
    to.sin6_family = AF_INET6;
    to.sin6_port = be16(9);
    memcpy(to.sin6_addr, far, 16);
    static unsigned char payload[40];
    CHECK(sendto(s, payload, sizeof payload, 0, &to, sizeof to) == (long)sizeof payload);
    (void)close(s);
    int found = 0;
    for (int i = 0; i < 8 && !found; i++) {
        const long n = read(fd, buf, size);
        if (n < 0) break;
        CHECK(n >= 4 && buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 24 && (buf[4] >> 4) == 6);
        found = n == 4 + 40 + 8 + (long)sizeof payload && buf[4 + 6] == 17;
    }
    CHECK(found);
    while (read(fd, buf, size) > 0) {
    }
    // Back to the system's default: the board's later tests probe new
    // addresses.
    do_sysctl("net.inet6.ip6.dad_count", "1");
}

static void tun_calls(void) {
    uint32_t local, peer;
    CHECK(parse_addr("192.0.2.1", &local) && parse_addr("192.0.2.2", &peer));
    int fd = open("tun0", O_RDWR);
    CHECK(fd >= 0);
    CHECK(err(open("tun0", O_RDWR)) == EBUSY);
    unsigned char buf[2048];
    CHECK(err(read(fd, buf, sizeof buf)) == EHOSTDOWN);
    CHECK(inet_addr_add("tun0", local, 32, &peer) == 0);
    CHECK(set_int(fd, FIONBIO, 1) == 0);
    CHECK(err(read(fd, buf, sizeof buf)) == EAGAIN);
    memset(buf, 0, sizeof buf);
    buf[0] = 0x45;
    CHECK(err(write(fd, buf, 1501)) == EIO);

    // Routed out of the unit: the family header, then the IPv4 packet.
    CHECK(set_int(fd, TUNSIFHEAD, 1) == 0);
    CHECK(udp_to(peer, 100) == 0);
    CHECK(read(fd, buf, sizeof buf) == 4 + 20 + 8 + 100);
    CHECK(buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 2 && buf[4] == 0x45);
    CHECK(udp_to(peer, 100) == 0);
    CHECK(read(fd, buf, 10) == 10);
    CHECK(buf[3] == 2 && buf[4] == 0x45);
    CHECK(err(read(fd, buf, sizeof buf)) == EAGAIN);
    tun_inet6(fd, buf, sizeof buf);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_sigio;
    sa.sa_flags = SA_SIGINFO;
    CHECK(sigaction(SIGIO, &sa, NULL) == 0);
    int pid = getpid();
    CHECK(ioctl(fd, FIOSETOWN, &pid) == 0);
    CHECK(set_int(fd, FIOASYNC, 1) == 0);
    CHECK(udp_to(peer, 20) == 0);
    wait_signal(1);
    CHECK(sig_count == 1 && sig_code == POLL_IN && sig_band == 0x41);
    CHECK(read(fd, buf, sizeof buf) == 4 + 20 + 8 + 20);

    // A reader asleep in a child when the unit goes.
    CHECK(set_int(fd, FIONBIO, 0) == 0);
    const int child = fork();
    if (child == 0) raw_exit(err(read(fd, buf, sizeof buf)) == ENXIO ? 0 : 1);
    CHECK(child > 0);
    msleep(100);
    CHECK(if_destroy("tun0") == 0);
    int status = -1;
    CHECK(__wait450(child, &status, 0, NULL) == child);
    CHECK(status == 0);
    wait_signal(2);
    CHECK(sig_count == 2 && sig_code == POLL_HUP && sig_band == 0);
    CHECK(if_flags_of("tun0", NULL) == ENXIO);
    CHECK(err(read(fd, buf, sizeof buf)) == ENXIO);
    CHECK(err(write(fd, buf, 40)) == ENXIO);
    CHECK(close(fd) == 0);
    // The close freed the unit: the node makes a fresh one.
    fd = open("tun0", O_RDWR);
    CHECK(fd >= 0);
    CHECK(if_flags_of("tun0", NULL) == 0);
    CHECK(close(fd) == 0);
    CHECK(if_destroy("tun0") == 0);
}

static int tap_name(int fd, char* name) {
    char rec[144];
    memset(rec, 0, sizeof rec);
    const int rc = err(ioctl(fd, TAPGIFNAME, rec));
    memcpy(name, rec, 16);
    name[15] = '\0';
    return rc;
}

static int unit_of(const char* name) { return (int)num(name + 3); }

static int addr_sysctl(int tap_node, int unit, char* out, const char* text) {
    int mib[4] = {4, 18, tap_node, unit};
    char old[32];
    memset(old, 0, sizeof old);
    size_t len = sizeof old;
    const int rc = err(__sysctl(mib, 4, out != 0 ? old : NULL, out != 0 ? &len : NULL, text,
                                text != 0 ? strlen(text) + 1 : 0));
    if (out != 0) memcpy(out, old, sizeof old);
    return rc;
}

static int set_flags(const char* name, short flags) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, name, strlen(name));
    ifr.ifr_ifru.ifru_flags = flags;
    const int rc = err(ioctl(s, SIOCSIFFLAGS, &ifr));
    (void)close(s);
    return rc;
}

// The owner hears of a frame to read (band 0x41) and of the interface
// stopping (hang-up, band 0).
static void tap_signals(int fd, const char* name) {
    uint32_t local, other;
    CHECK(parse_addr("203.0.113.1", &local) && parse_addr("203.0.113.9", &other));
    const int before = sig_count;
    int pid = getpid();
    CHECK(ioctl(fd, FIOSETOWN, &pid) == 0);
    CHECK(set_int(fd, FIOASYNC, 1) == 0);
    CHECK(inet_addr_add(name, local, 24, NULL) == 0);
    // Whatever the address's arrival queued first.
    unsigned char buf[2048];
    CHECK(set_int(fd, FIONBIO, 1) == 0);
    while (read(fd, buf, sizeof buf) > 0) {
    }
    wait_signal(before + 1);
    const int after_up = sig_count;
    CHECK(after_up > before && sig_code == POLL_IN && sig_band == 0x41);
    // A datagram to a neighbour: its address request is queued.
    CHECK(udp_to(other, 20) == 0);
    wait_signal(after_up + 1);
    CHECK(sig_count > after_up && sig_code == POLL_IN && sig_band == 0x41);
    const long n = read(fd, buf, sizeof buf);
    CHECK(n >= 42 && buf[12] == 0x08 && buf[13] == 0x06);
    const int before_down = sig_count;
    short flags = 0;
    CHECK(if_flags_of(name, &flags) == 0 && (flags & IFF_UP) != 0);
    CHECK(set_flags(name, (short)(flags & ~IFF_UP)) == 0);
    wait_signal(before_down + 1);
    CHECK(sig_count > before_down && sig_code == POLL_HUP && sig_band == 0);
    CHECK(err(read(fd, buf, sizeof buf)) == EHOSTDOWN);
    CHECK(set_int(fd, FIOASYNC, 0) == 0);
}

static void tap_calls(int tap_node) {
    int a = open("tap", O_RDWR);
    int b = open("tap", O_RDWR);
    CHECK(a >= 0 && b >= 0);
    char na[16], nb[16];
    CHECK(tap_name(a, na) == 0 && tap_name(b, nb) == 0);
    CHECK(na[0] == 't' && na[1] == 'a' && na[2] == 'p' && !same(na, nb));
    CHECK(if_flags_of(na, NULL) == 0 && if_flags_of(nb, NULL) == 0);
    // The cloned unit's own node: in use by the descriptor.
    CHECK(err(open(na, O_RDWR)) == EBUSY);
    CHECK(err(open("tap9", O_RDWR)) == ENXIO);

    unsigned char frame[TAP_JUMBO + 1];
    memset(frame, 0, sizeof frame);
    CHECK(err(read(a, frame, sizeof frame)) == EHOSTDOWN);
    frame[0] = 0x02;
    frame[12] = 0x88;
    frame[13] = 0xb5;
    CHECK(write(a, frame, 60) == 60);
    CHECK(write(a, frame, 9000) == 9000);
    CHECK(write(a, frame, TAP_JUMBO) == TAP_JUMBO);
    CHECK(err(write(a, frame, TAP_JUMBO + 1)) == EMSGSIZE);

    char text[32];
    const int unit = unit_of(na);
    CHECK(addr_sysctl(tap_node, unit, text, NULL) == 0);
    CHECK(strlen(text) == 17 && text[0] == 'f' && text[1] == '2' && text[3] == '0' && text[4] == 'b');
    CHECK(addr_sysctl(tap_node, unit, NULL, "02:00:00:aa:bb:cc") == 0);
    CHECK(addr_sysctl(tap_node, unit, text, NULL) == 0);
    CHECK(same(text, "02:00:00:aa:bb:cc"));
    CHECK(addr_sysctl(tap_node, unit, NULL, "02:00:00") == EINVAL);
    CHECK(addr_sysctl(tap_node, unit, text, NULL) == 0);
    CHECK(same(text, "02:00:00:aa:bb:cc"));

    tap_signals(b, nb);

    // The descriptor's unit is its own until the close.
    CHECK(if_destroy(na) == EBUSY);
    CHECK(close(a) == 0);
    CHECK(if_flags_of(na, NULL) == ENXIO);
    CHECK(if_flags_of(nb, NULL) == 0);
    CHECK(close(b) == 0);
    CHECK(if_flags_of(nb, NULL) == ENXIO);
}

int main(int argc, char** argv) {
    if (argc > 2 && same(argv[2], "user")) {
        // Read-only, which the nodes' modes allow: the refusal is the
        // network scope's.
        CHECK(getuid_with_euid() != 0);
        CHECK(err(open("tun1", O_RDONLY)) == EPERM);
        CHECK(if_flags_of("tun1", NULL) == ENXIO);
        CHECK(err(open("tap", O_RDONLY)) == EPERM);
        CHECK(err(open("tap9", O_RDONLY)) == EPERM);
        exit(failures);
    }
    CHECK(argc > 1);
    tun_calls();
    tap_calls(argc > 1 ? (int)num(argv[1]) : -1);
    exit(failures);
}
