// The init of the terminal peer boots: it adds screen 1 of the VGA's
// display through the control device and relays bytes, both lines in raw
// mode, between the serial console and that screen, so that a program on
// the host's end of the console (vttest, or a script feeding pyte's
// streams) talks to the vt100 emulation on the real driver.  It announces
// "vtboard: ready" before relaying.
//
// Two-byte commands from the console, 0xff then a letter, are not relayed:
//   0xff 's'  once everything before it has reached the screen and the
//             screen's answers have been relayed, stop at vt_board_snap
//             (the emulator writes a snapshot there) and answer 0xff 'k';
//   0xff 'q'  halt.
// Neither the emulation's answers nor vttest's 7-bit output contain 0xff.

#define static_assert _Static_assert
#include "fs_user.h"
#include "ipc_user.h"
#include "sys/termios.h"
#include "sys/ttycom.h"

#define WSDISPLAYIO_ADDSCREEN 0x800C574EUL

struct addscreen {
    int32_t idx;
    const char* screentype;
    const char* emul;
};
_Static_assert(sizeof(struct addscreen) == 12, "add-screen record");

static int con = -1, scr = -1;
static unsigned snaps;

// The emulator's snapshot point: called once a snapshot is due.
__attribute__((noinline)) void vt_board_snap(unsigned n) { __asm__ volatile("" : : "r"(n) : "memory"); }

static void die(const char* what) {
    printf("vtboard: %s failed: error %d\n", what, errno);
    user_console_drain();
    reboot(RB_HALT, NULL);
}

static void raw(int fd) {
    struct termios t;
    if (ioctl(fd, TIOCGETA, &t) != 0) die("TIOCGETA");
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CREAD | CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (ioctl(fd, TIOCSETA, &t) != 0) die("TIOCSETA");
}

static void put(int fd, const unsigned char* p, int n) {
    while (n > 0) {
        const int w = write(fd, p, (size_t)n);
        if (w <= 0) die("write");
        p += w;
        n -= w;
    }
}

// Relays what the screen has answered so far.
static void answers(void) {
    unsigned char buf[256];
    for (;;) {
        struct pollfd p = {scr, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) return;
        const int n = read(scr, buf, sizeof buf);
        if (n <= 0) return;
        put(con, buf, n);
    }
}

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    con = user_out_fd;
    const int cfg = open("/dev/ttyEcfg", O_RDWR);
    if (cfg < 0) die("open /dev/ttyEcfg");
    struct addscreen a = {1, NULL, NULL};
    if (ioctl(cfg, WSDISPLAYIO_ADDSCREEN, &a) != 0) die("ADDSCREEN");
    scr = open("/dev/ttyE1", O_RDWR);
    if (scr < 0) die("open /dev/ttyE1");
    raw(scr);
    printf("vtboard: ready\n");
    user_console_drain();
    raw(con);

    unsigned char buf[512], out[512];
    int escape = 0;
    for (;;) {
        struct pollfd p[2] = {{con, POLLIN, 0}, {scr, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            die("poll");
        }
        if (p[1].revents & POLLIN) answers();
        if (!(p[0].revents & POLLIN)) continue;
        const int n = read(con, buf, sizeof buf);
        if (n < 0) die("read");
        int m = 0;
        for (int i = 0; i < n; i++) {
            const unsigned char c = buf[i];
            if (!escape) {
                if (c == 0xff)
                    escape = 1;
                else
                    out[m++] = c;
                continue;
            }
            escape = 0;
            put(scr, out, m);
            m = 0;
            if (c == 's') {
                if (ioctl(scr, TIOCDRAIN) != 0) die("TIOCDRAIN");
                answers();
                vt_board_snap(++snaps);
                static const unsigned char ack[2] = {0xff, 'k'};
                put(con, ack, 2);
            } else if (c == 'q') {
                user_console_drain();
                reboot(RB_HALT, NULL);
            }
        }
        put(scr, out, m);
    }
}
