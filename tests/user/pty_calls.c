// A pseudo-terminal between two processes: the parent takes a pair with
// the pair request and plays the terminal on the master; the child makes
// the slave its session's controlling terminal and is the job on it.
// Line editing and echo, ^C, ^Z seen in wait, a background read, the
// controlling-terminal device, the hang-up when the master closes, and
// the session leader's exit.
// The child reports over the slave; children end with the raw exit call
// so that only the parent reports.

#include "fs_user.h"
#include "ipc_user.h"
#include "sorvik_user.h"

int ioctl(int fd, unsigned long com, ...);
int setsid(void);
int setpgid(int pid, int pgid);
int getuid_with_euid(void);  // the real user id (r0)
int pipe2(int* fildes, int flags);

#define TIOCSCTTY 0x20007461UL
#define TIOCNOTTY 0x20007471UL
#define TIOCPTMGET 0x48087446UL
#define TIOCPTSNAME 0x48087448UL
#define SIGTTIN 21
#define SIGTTOU 22
#define TIOCSPGRP 0x80047476UL
#define WUNTRACED 0x2

struct ptmget {
    int cfd;
    int sfd;
    char cn[1024];
    char sn[1024];
};
_Static_assert(sizeof(struct ptmget) == 2056, "pair record");

static struct ptmget pm;
static volatile int got_int, got_hup, got_ttin;

static void on_signal(int sig) {
    if (sig == SIGINT) got_int = 1;
    if (sig == SIGHUP) got_hup = 1;
    if (sig == SIGTTIN) got_ttin = 1;
}

static void catch_signal(int sig) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    CHECK(sigaction(sig, &sa, NULL) == 0);
}

static __attribute__((noreturn)) void child_exit(int code) {
    syscall(SYS_exit, code);
    for (;;) {
    }
}

static int streq(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) a++, b++;
    return *a == *b;
}

static void say(int fd, const char* s) { (void)write(fd, s, strlen(s)); }

// ---- The parent's side: what the master reads.

static char seen[512];
static size_t nseen;

// Reads the master until the text has appeared (5 s for each read);
// everything read is kept in seen, from which the text is consumed.
static int expect_text(const char* text) {
    const size_t len = strlen(text);
    for (;;) {
        for (size_t i = 0; i + len <= nseen; i++) {
            size_t k = 0;
            while (k < len && seen[i + k] == text[k]) k++;
            if (k == len) {
                const size_t rest = nseen - (i + len);
                for (size_t j = 0; j < rest; j++) seen[j] = seen[i + len + j];
                nseen = rest;
                return 1;
            }
        }
        struct pollfd p = {pm.cfd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1 || nseen == sizeof seen) break;
        const int n = read(pm.cfd, seen + nseen, sizeof seen - nseen);
        if (n <= 0) break;
        nseen += (size_t)n;
    }
    seen[nseen < sizeof seen ? nseen : sizeof seen - 1] = '\0';
    printf("pty: wanted \"%s\", the master read \"%s\"\n", text, seen);
    return 0;
}

// ---- The session leader's exit: a member of its session gets SIGHUP
// and then the end of the file (or EIO) from the revoked slave.  The
// member reports on rp (it is init's child by then); the leader leaves
// when go has a byte.

static int rp[2], go[2];

static __attribute__((noreturn)) void leaving_leader(void) {
    close(pm.cfd);
    close(rp[0]);
    close(go[1]);
    if (setsid() < 0) child_exit(1);
    const int fd = open(pm.sn, O_RDWR);
    if (fd < 0 || ioctl(fd, TIOCSCTTY) != 0) child_exit(2);
    close(pm.sfd);
    const int pid = fork();
    if (pid == 0) {
        close(go[0]);
        catch_signal(SIGHUP);
        say(rp[1], "r");
        char buf[16];
        int n = -1;
        for (int i = 0; i < 100; i++) {
            n = read(fd, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
        say(rp[1], got_hup && (n == 0 || errno == EIO) ? "k" : "f");
        child_exit(0);
    }
    char c;
    (void)read(go[0], &c, 1);
    child_exit(pid > 0 ? 0 : 3);
}

// The next byte on rp within 5 s, or 0.
static char report(void) {
    struct pollfd p = {rp[0], POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, 5000) != 1 || read(rp[0], &c, 1) != 1) return 0;
    return c;
}

static void check_leader_exit(void) {
    const int mux = open("/dev/ptmctl", O_RDWR);
    CHECK(mux >= 0);
    CHECK(ioctl(mux, TIOCPTMGET, &pm) == 0);
    close(mux);
    CHECK(pipe2(rp, 0) == 0 && pipe2(go, 0) == 0);
    const int pid = fork();
    if (pid == 0) leaving_leader();
    CHECK(pid > 0);
    close(rp[1]);
    close(go[0]);
    CHECK(report() == 'r');
    close(pm.sfd);
    say(go[1], "g");
    int status = -1;
    CHECK(__wait450(pid, &status, 0, NULL) == pid && status == 0);
    const char r = report();
    if (r != 'k') printf("pty: the member of the ended session reported '%c'\n", r ? r : '0');
    CHECK(r == 'k');
    close(rp[0]);
    close(go[1]);
    close(pm.cfd);
}

// ---- The child's side: the job on the terminal.

// A read of the slave that a signal may cut short (no handler restarts
// its call): the bytes, or -1.
static int read_line(int fd, char* buf, size_t n) { return read(fd, buf, n); }

static int background_reader(int fd) {
    const int pid = fork();
    if (pid == 0) {
        catch_signal(SIGTTIN);
        if (setpgid(0, 0) != 0) child_exit(10);
        char c;
        const int n = read(fd, &c, 1);
        child_exit(n == -1 && errno == EINTR && got_ttin ? 0 : 11);
    }
    int status = -1;
    if (pid < 0 || __wait450(pid, &status, 0, NULL) != pid) return -1;
    return status;
}

// /dev/tty from a member that is not the leader: it reaches the terminal
// until it gives it up, and then has none.
static int ctty_member(void) {
    const int pid = fork();
    if (pid == 0) {
        const int fd = open("/dev/tty", O_RDWR);
        if (fd < 0) child_exit(20);
        if (ioctl(fd, TIOCNOTTY) != 0) child_exit(21);
        if (open("/dev/tty", O_RDWR) != -1 || errno != ENXIO) child_exit(22);
        if (write(fd, "x", 1) != -1 || errno != EIO) child_exit(23);
        child_exit(0);
    }
    int status = -1;
    if (pid < 0 || __wait450(pid, &status, 0, NULL) != pid) return -1;
    return status;
}

// A job that reads the terminal in the foreground until ^Z stops it: 0
// when wait reports it stopped by SIGTSTP; the terminal is the leader's
// again afterwards and the job gone.
static int stopped_job(int fd) {
    const int pid = fork();
    if (pid == 0) {
        if (setpgid(0, 0) != 0) child_exit(30);
        char c;
        for (;;) (void)read(fd, &c, 1);
    }
    if (pid < 0) return -1;
    (void)setpgid(pid, pid);
    int result = 0;
    if (ioctl(fd, TIOCSPGRP, &pid) != 0) result = -2;
    say(fd, "job\n");
    int status = -1;
    if (__wait450(pid, &status, WUNTRACED, NULL) != pid) result = -3;
    if ((status & 0xff) != 0x7f || ((status >> 8) & 0xff) != SIGTSTP) result = -4;
    const int self = getpid();
    if (ioctl(fd, TIOCSPGRP, &self) != 0) result = -5;
    (void)kill(pid, SIGKILL);
    (void)__wait450(pid, &status, 0, NULL);
    return result;
}

static __attribute__((noreturn)) void job(void) {
    // The master must close when the parent closes it; the slave is this
    // process's own open.
    close(pm.cfd);
    close(pm.sfd);
    if (setsid() < 0) child_exit(1);
    const int fd = open(pm.sn, O_RDWR);
    if (fd < 0) child_exit(2);
    if (ioctl(fd, TIOCSCTTY) != 0) child_exit(3);
    catch_signal(SIGINT);
    catch_signal(SIGHUP);
    // Taking the terminal back from a job is a background request.
    struct sigaction ign;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    (void)sigaction(SIGTTOU, &ign, NULL);
    say(fd, "ready\n");

    char buf[64];
    int n = read_line(fd, buf, sizeof buf);
    say(fd, n == 3 && buf[0] == 'a' && buf[1] == 'c' && buf[2] == '\n' ? "line ok\n" : "line bad\n");

    while (!got_int) {
        if (read_line(fd, buf, sizeof buf) < 0 && errno != EINTR) break;
    }
    say(fd, got_int ? "int ok\n" : "int bad\n");

    // ^Z stops a job in a group of its own in the foreground (the
    // leader's own group is orphaned: a keyboard stop would be dropped).
    say(fd, stopped_job(fd) == 0 ? "stop ok\n" : "stop bad\n");

    say(fd, background_reader(fd) == 0 ? "ttin ok\n" : "ttin bad\n");

    const int tty = open("/dev/tty", O_RDWR);
    if (tty >= 0) {
        say(tty, "via tty\n");
        say(fd, ioctl(tty, TIOCSCTTY) == -1 && errno == EINVAL ? "sctty ok\n" : "sctty bad\n");
        say(fd, ioctl(tty, TIOCNOTTY) == -1 && errno == EINVAL ? "leader ok\n" : "leader bad\n");
        close(tty);
    } else {
        say(fd, "no tty\n");
    }
    say(fd, ctty_member() == 0 ? "member ok\n" : "member bad\n");

    say(fd, "hangup?\n");
    for (int i = 0; i < 100; i++) {
        n = read_line(fd, buf, sizeof buf);
        if (n == 0) break;
    }
    child_exit(n == 0 && got_hup ? 0 : 4);
}

int main(void) {
    const int mux = open("/dev/ptmctl", O_RDWR);
    CHECK(mux >= 0);
    CHECK(ioctl(mux, TIOCPTMGET, &pm) == 0);
    CHECK(streq(pm.cn, "/dev/ptyp0"));
    CHECK(streq(pm.sn, "/dev/ttyp0"));
    CHECK(pm.cfd >= 0 && pm.sfd >= 0 && pm.cfd != pm.sfd);

    // The granted slave belongs to the caller, group 4, mode 0620.
    struct user_stat st;
    CHECK(__stat50(pm.sn, &st) == 0);
    CHECK(st.st_uid == (uint32_t)getuid_with_euid() && st.st_gid == 4 && (st.st_mode & 07777) == 0620);

    // The master answers the names request too.
    struct ptmget again;
    CHECK(ioctl(pm.cfd, TIOCPTSNAME, &again) == 0);
    CHECK(streq(again.sn, pm.sn) && again.sfd == 0 && again.cfd == 0);

    // Each open of the cloning node is another master.
    const int m1 = open("/dev/ptm", O_RDWR);
    const int m2 = open("/dev/ptm", O_RDWR);
    CHECK(m1 >= 0 && m2 >= 0);
    struct ptmget n1, n2;
    CHECK(ioctl(m1, TIOCPTSNAME, &n1) == 0 && ioctl(m2, TIOCPTSNAME, &n2) == 0);
    CHECK(streq(n1.cn, "/dev/ptyp1") && streq(n2.cn, "/dev/ptyp2"));
    close(m1);
    close(m2);
    close(mux);

    const int pid = fork();
    if (pid == 0) job();
    CHECK(pid > 0);

    // The slave stays open here until the child has it: with no slave
    // open and no carrier the master would read the end of the file.
    CHECK(expect_text("ready\r\n"));
    close(pm.sfd);
    say(pm.cfd, "ab\177c\n");
    CHECK(expect_text("ab\b \bc\r\n"));  // the echo, the erase shown
    CHECK(expect_text("line ok\r\n"));

    say(pm.cfd, "\003");
    CHECK(expect_text("int ok\r\n"));

    CHECK(expect_text("job\r\n"));
    say(pm.cfd, "\032");
    CHECK(expect_text("stop ok\r\n"));
    CHECK(expect_text("ttin ok\r\n"));
    CHECK(expect_text("via tty\r\n"));
    CHECK(expect_text("sctty ok\r\n"));
    CHECK(expect_text("leader ok\r\n"));
    CHECK(expect_text("member ok\r\n"));
    CHECK(expect_text("hangup?\r\n"));

    close(pm.cfd);
    int status = -1;
    CHECK(__wait450(pid, &status, 0, NULL) == pid);
    CHECK(status == 0);

    // Without a controlling terminal the device has nothing to reach.
    CHECK(open("/dev/tty", O_RDWR) == -1 && errno == ENXIO);

    check_leader_exit();
    exit(failures);
}
