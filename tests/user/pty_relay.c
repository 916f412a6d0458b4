// The relay of tests/user/pty_relay.h.

#include "pty_relay.h"

#include "ipc_user.h"
#include "sorvik_user.h"
#include "fs_user.h"

int pipe2(int* fildes, int flags);
int fcntl(int fd, int cmd, ...);

#define F_GETFL 3
#define F_SETFL 4
#define O_NONBLOCK_FLAG 0x4
#define EAGAIN_ERR 35

// The masters do not block (a poll that says readable must never leave
// the relay stuck in a read); a full one is waited for.
static int put_all(int fd, const unsigned char* p, int n) {
    int waits = 0;
    while (n > 0) {
        const int w = write(fd, p, (size_t)n);
        if (w < 0 && errno == EAGAIN_ERR) {
            struct pollfd q = {fd, POLLOUT, 0};
            (void)poll(&q, 1, 1000);
            if (++waits == 3) printf("pty-relay: master %d takes nothing (%d bytes waiting)\n", fd, n);
            continue;
        }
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

static void copy(int from, int to, int* corrupt_next, unsigned* count) {
    static unsigned char buf[4096];
    const int n = read(from, buf, sizeof buf);
    if (n <= 0) return;
    if (corrupt_next && *corrupt_next && n > 8) {
        corrupt(buf, n);
        *corrupt_next = 0;
    }
    (void)put_all(to, buf, n);
    *count += (unsigned)n;
}

static __attribute__((noreturn)) void relay_run(int cmd, int ack, int a, int b, int c, int d, int spare) {
    int corrupt_next = 0;
    unsigned ab = 0, ba = 0, cd = 0, dc = 0;
    int poll_missed = 0;
    const int fds[6] = {a, b, c, d, spare, cmd};
    for (int i = 0; i < 6; i++)
        if (fds[i] >= 0) (void)fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK_FLAG);
    for (;;) {
        struct pollfd p[5] = {{cmd, POLLIN, 0}, {a, POLLIN, 0}, {b, POLLIN, 0}, {c, POLLIN, 0}, {d, POLLIN, 0}};
        const int r = poll(p, c >= 0 ? 5 : 3, 100);
        if (r < 0) continue;
        // Commands first, so that one sent before a frame applies to it;
        // the pipe is also read when poll did not say so (see below).
        char k;
        const int got = read(cmd, &k, 1);
        if (got == 0) syscall(SYS_exit, 0);
        if (got < 0 && errno != EAGAIN_ERR && !poll_missed) {
            poll_missed = 1;
            printf("pty-relay: reading the command pipe: errno %d\n", errno);
        }
        if (got == 1) {
            if (!(p[0].revents & POLLIN) && !poll_missed) {
                poll_missed = 1;
                printf("pty-relay: poll did not report the command pipe readable (revents 0x%x)\n", p[0].revents);
            }
            if (k == 'c') corrupt_next = 1;
            if (k == 's') a = spare;
            if (k == 'r') printf("pty-relay: %u bytes a to b, %u b to a, %u c to d, %u d to c\n", ab, ba, cd, dc);
            (void)write(ack, &k, 1);
            continue;
        }
        if (p[1].revents & POLLIN) copy(a, b, &corrupt_next, &ab);
        if (p[2].revents & POLLIN) copy(b, a, 0, &ba);
        if (c >= 0 && (p[3].revents & POLLIN)) copy(c, d, 0, &cd);
        if (c >= 0 && (p[4].revents & POLLIN)) copy(d, c, 0, &dc);
    }
}

// The child takes its two pipe ends at these numbers rather than from
// memory: under strict caches, what the kernel stored into the parent's
// stack just before fork (pipe2's descriptors) reads as 0 in the child.
#define RELAY_CMD_FD 60
#define RELAY_ACK_FD 61

int relay_start(struct relay_ctl* ctl, int a, int b, int c, int d, int spare) {
    int k[2], q[2];
    if (pipe2(k, 0) != 0) return -1;
    if (pipe2(q, 0) != 0) return -1;
    if (syscall(SYS_dup2, k[0], RELAY_CMD_FD) != RELAY_CMD_FD || syscall(SYS_dup2, q[1], RELAY_ACK_FD) != RELAY_ACK_FD)
        return -1;
    close(k[0]);
    close(q[1]);
    const int pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The other ends stay open here (their numbers are not to be
        // trusted); the relay ends with the machine.
        relay_run(RELAY_CMD_FD, RELAY_ACK_FD, a, b, c, d, spare);
    }
    close(RELAY_CMD_FD);
    close(RELAY_ACK_FD);
    ctl->cmd = k[1];
    ctl->ack = q[0];
    ctl->pid = pid;
    return 0;
}
