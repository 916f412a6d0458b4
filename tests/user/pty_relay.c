// The relay of tests/user/pty_relay.h.

#include "pty_relay.h"

#include "ipc_user.h"
#include "sorvik_user.h"
#include "fs_user.h"

int pipe2(int* fildes, int flags);

static int put_all(int fd, const unsigned char* p, int n) {
    while (n > 0) {
        const int w = write(fd, p, (size_t)n);
        if (w <= 0) return -1;
        p += w;
        n -= w;
    }
    return 0;
}

// Flips bit 0 of a byte near the middle that stays clear of the framing
// bytes of both PPP (0x7d, 0x7e) and SLIP (0xc0, 0xdb).
static void corrupt(unsigned char* p, int n) {
    for (int i = n / 2; i < n; i++) {
        const unsigned char b = p[i], f = (unsigned char)(b ^ 1);
        if (b != 0x7d && b != 0x7e && f != 0x7d && f != 0x7e && b != 0xc0 && b != 0xdb && f != 0xc0 && f != 0xdb) {
            p[i] = f;
            return;
        }
    }
}

static __attribute__((noreturn)) void relay_run(int cmd, int ack, int a, int b, int spare) {
    static unsigned char buf[4096];
    int corrupt_next = 0;
    for (;;) {
        struct pollfd p[3] = {{cmd, POLLIN, 0}, {a, POLLIN, 0}, {b, POLLIN, 0}};
        if (poll(p, 3, -1) <= 0) continue;
        // Commands first, so that one sent before a frame applies to it.
        if (p[0].revents & POLLIN) {
            char c;
            if (read(cmd, &c, 1) != 1) syscall(SYS_exit, 0);
            if (c == 'c') corrupt_next = 1;
            if (c == 's') a = spare;
            (void)write(ack, &c, 1);
            continue;
        }
        if (p[0].revents & POLLHUP) syscall(SYS_exit, 0);
        if (p[1].revents & POLLIN) {
            const int n = read(a, buf, sizeof buf);
            if (n > 0) {
                if (corrupt_next && n > 8) {
                    corrupt(buf, n);
                    corrupt_next = 0;
                }
                (void)put_all(b, buf, n);
            }
        }
        if (p[2].revents & POLLIN) {
            const int n = read(b, buf, sizeof buf);
            if (n > 0) (void)put_all(a, buf, n);
        }
    }
}

int relay_start(struct relay_ctl* ctl, int a, int b, int spare) {
    int c[2], k[2];
    if (pipe2(c, 0) != 0) return -1;
    if (pipe2(k, 0) != 0) return -1;
    const int pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        close(c[1]);
        close(k[0]);
        relay_run(c[0], k[1], a, b, spare);
    }
    close(c[0]);
    close(k[1]);
    ctl->cmd = c[1];
    ctl->ack = k[0];
    ctl->pid = pid;
    return 0;
}
