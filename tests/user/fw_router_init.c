// The init of the filtering router's root (tests/net/fw_router_check.py):
// gives the interfaces the addresses of the boot line's inet= and inet6=
// words (tests/user/init_net.c), turns IPv4 and IPv6 forwarding on, then
// runs the commands the console sends, one a line:
//
//   run PROG ARG...    /sbin/PROG in the foreground: "fwinit: end PROG status S"
//   bg PROG ARG...     /sbin/PROG in the background: "fwinit: bg PROG pid P"
//   reap               waits for every background program: "fwinit: reaped P status S"
//   mtu IF N           the interface's MTU: "fwinit: mtu IF N error E"
//   caps IF HEX        the interface's enabled offloads: "fwinit: caps IF HEX error E"
//   sysctl NAME VALUE  an integer node ("insysctl NAME OLD NEW ERROR")
//   rw                 the root (mounted read-only) made writable: "fwinit: rw error E"
//   halt               halts the machine
//
// "fwinit: ready N" follows each command, N counting them from 0 (the
// first line after the start).  The programs write to the console.

#include "fs_user.h"
#include "if_user.h"
#include "init_net.h"
#include "ipc_user.h"
#include "peer_user.h"
#include "socket_user.h"
#include "sorvik_user.h"

int execve(const char* path, char* const* argv, char* const* envp);

static char line[512];
static char env_out[24];
static int bg_pids[8];
static unsigned bg_count;

static void console_lines(int console) {
    unsigned int t[11];
    if (ioctl(console, 0x402c7413UL /* TIOCGETA */, t) != 0) return;
    t[2] |= 0x800u /* CREAD */;
    t[3] &= ~(0x100u /* ICANON */ | 0x8u /* ECHO */);
    unsigned char* cc = (unsigned char*)&t[4];
    cc[16] = 1;  // VMIN
    cc[17] = 0;  // VTIME
    (void)ioctl(console, 0x802c7414UL /* TIOCSETA */, t);
}

// One line from the console (without its end); 0 at end of input.
static int read_line(int console) {
    unsigned n = 0;
    for (;;) {
        char c;
        const int got = read(console, &c, 1);
        if (got <= 0) return 0;
        if (c == '\r' || c == '\n') {
            if (n == 0) continue;
            line[n] = '\0';
            return 1;
        }
        if (n < sizeof line - 1) line[n++] = c;
    }
}

// Splits the line in place: the word count.
static int split(char** words, int max) {
    int n = 0;
    char* p = line;
    while (*p && n < max - 1) {
        while (*p == ' ') *p++ = '\0';
        if (!*p) break;
        words[n++] = p;
        while (*p && *p != ' ') p++;
    }
    words[n] = 0;
    return n;
}

static int start(char** words) {
    static char path[64];
    snprintf(path, sizeof path, "/sbin/%s", words[0]);
    char* const envp[] = {env_out, NULL};
    const int pid = fork();
    if (pid == 0) {
        execve(path, words, envp);
        printf("fwinit: execve %s: error %d\n", path, errno);
        exit(127);
    }
    return pid;
}

static void set_mtu(const char* ifname, unsigned mtu) {
    struct ifreq r;
    memset(&r, 0, sizeof r);
    for (size_t i = 0; ifname[i] && i < sizeof r.ifr_name - 1; i++) r.ifr_name[i] = ifname[i];
    r.ifr_ifru.ifru_mtu = (int)mtu;
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const int err = s < 0 ? errno : ioctl(s, SIOCSIFMTU, &r) == 0 ? 0 : errno;
    if (s >= 0) close(s);
    printf("fwinit: mtu %s %u error %d\n", ifname, mtu, err);
}

static unsigned hexnum(const char* s) {
    unsigned v = 0;
    for (; *s; s++) v = v * 16 + (unsigned)(*s <= '9' ? *s - '0' : (*s | 0x20) - 'a' + 10);
    return v;
}

static void set_caps(const char* ifname, unsigned caps) {
    struct if_capreq r;
    memset(&r, 0, sizeof r);
    for (size_t i = 0; ifname[i] && i < sizeof r.ifcr_name - 1; i++) r.ifcr_name[i] = ifname[i];
    r.ifcr_capenable = caps;
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const int err = s < 0 ? errno : ioctl(s, SIOCSIFCAP, &r) == 0 ? 0 : errno;
    if (s >= 0) close(s);
    printf("fwinit: caps %s %x error %d\n", ifname, caps, err);
}

int main(void) {
    const int console = user_console_open();
    if (console < 0) reboot(RB_HALT, NULL);
    snprintf(env_out, sizeof env_out, "USER_OUT=%d", console);
    printf("fwinit: running\n");
    int inet4 = 0, inet6 = 0;
    init_net_configure(&inet4, &inet6);
    do_sysctl("net.inet.ip.forwarding", "1");
    do_sysctl("net.inet6.ip6.forwarding", "1");
    console_lines(console);
    for (unsigned seq = 0;; seq++) {
        printf("fwinit: ready %u\n", seq);
        user_console_drain();
        if (!read_line(console)) break;
        char* w[24];
        const int n = split(w, 24);
        if (n == 0) continue;
        if (same(w[0], "halt")) break;
        if (same(w[0], "run") && n >= 2) {
            const int pid = start(w + 1);
            int status = -1;
            if (pid > 0) __wait450(pid, &status, 0, NULL);
            printf("fwinit: end %s status %d\n", w[1], pid > 0 ? status : -errno);
        } else if (same(w[0], "bg") && n >= 2) {
            const int pid = start(w + 1);
            if (pid > 0 && bg_count < 8) bg_pids[bg_count++] = pid;
            printf("fwinit: bg %s pid %d\n", w[1], pid);
        } else if (same(w[0], "reap")) {
            for (unsigned i = 0; i < bg_count; i++) {
                int status = -1;
                __wait450(bg_pids[i], &status, 0, NULL);
                printf("fwinit: reaped %d status %d\n", bg_pids[i], status);
            }
            bg_count = 0;
        } else if (same(w[0], "mtu") && n == 3) {
            set_mtu(w[1], num(w[2]));
        } else if (same(w[0], "caps") && n == 3) {
            set_caps(w[1], hexnum(w[2]));
        } else if (same(w[0], "sysctl") && n == 3) {
            do_sysctl(w[1], w[2]);
        } else if (same(w[0], "rw")) {
            printf("fwinit: rw error %d\n", fs_root_read_write() == 0 ? 0 : errno);
        } else {
            printf("fwinit: unknown command %s\n", w[0]);
        }
    }
    printf("fwinit: halting\n");
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
