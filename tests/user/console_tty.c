// The init of the serial-console boot: a child becomes a session leader,
// makes /dev/console its controlling terminal and goes through line
// editing, the interrupt and status characters, output stop and start,
// and the line settings, while a script on the other end of the serial
// line types and checks what it sees.  Each step announces itself with a
// "step:" line before it waits for input; the parent halts the machine
// when the child is done.

#define static_assert _Static_assert
#include "fs_user.h"
#include "sys/termios.h"
#include "sys/ttycom.h"

int setsid(void);

static int tty = -1;
static volatile int got_sigint;

static void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char* fmt, ...) {
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > (int)sizeof buf - 1) n = sizeof buf - 1;
    (void)write(tty, buf, (size_t)n);
}

// One line from the terminal, without its newline; -1 with errno.
static int line(char* buf, int size) {
    int n = read(tty, buf, (size_t)size - 1);
    if (n < 0) return -1;
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) n--;
    buf[n] = '\0';
    return n;
}

static void on_sigint(int sig) {
    (void)sig;
    got_sigint = 1;
}

static int session(void) {
    if (setsid() < 0) return 10;
    tty = open("/dev/console", O_RDWR);
    if (tty < 0) return 11;
    if (ioctl(tty, TIOCSCTTY, 0) != 0) {
        say("TIOCSCTTY failed: error %d\n", errno);
        return 12;
    }
    char buf[64];

    // Erase: "abx" DEL "c" Return reads "abc".
    say("step: erase\n");
    if (line(buf, sizeof buf) < 0) return 20;
    say("read [%s]\n", buf);

    // Kill: a line killed with ^U, then "ok".
    say("step: kill\n");
    if (line(buf, sizeof buf) < 0) return 21;
    say("read [%s]\n", buf);

    // Interrupt: ^C reaches the handler and ends the read.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigint;
    if (sigaction(SIGINT, &sa, NULL) != 0) return 22;
    say("step: interrupt\n");
    int n = line(buf, sizeof buf);
    say("interrupt: handler %d, read %d errno %d\n", got_sigint, n, n < 0 ? errno : 0);

    // Status: ^T prints the status line while the read waits; Return ends
    // the read.
    say("step: status\n");
    if (line(buf, sizeof buf) < 0) return 23;
    say("status done\n");

    // Stop and start: after ^S the answer to the next line (and its echo)
    // waits for ^Q.  Without IXANY, so that the line itself does not
    // restart output.
    struct termios t;
    if (ioctl(tty, TIOCGETA, &t) != 0) return 24;
    t.c_iflag &= ~(tcflag_t)IXANY;
    if (ioctl(tty, TIOCSETA, &t) != 0) return 24;
    say("step: stop\n");
    if (line(buf, sizeof buf) < 0) return 24;
    say("held [%s]\n", buf);

    // Line settings: 115200 is kept as asked; hang-up on close is never
    // set on the console and its line is always local.
    if (ioctl(tty, TIOCGETA, &t) != 0) return 25;
    t.in_speed = t.out_speed = 115200;
    t.c_cflag = (t.c_cflag | HUPCL) & ~(tcflag_t)CLOCAL;
    if (ioctl(tty, TIOCSETA, &t) != 0) return 26;
    memset(&t, 0, sizeof t);
    if (ioctl(tty, TIOCGETA, &t) != 0) return 27;
    say("settings: ospeed %d hupcl %d clocal %d\n", t.out_speed, (t.c_cflag & HUPCL) != 0,
        (t.c_cflag & CLOCAL) != 0);
    say("step: end\n");
    return 0;
}

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    printf("console-tty: starting\n");
    int pid = fork();
    if (pid == 0) raw_exit(session());
    int status = -1;
    if (pid < 0 || __wait450(pid, &status, 0, NULL) != pid) printf("console-tty: fork or wait failed\n");
    // The leader's exit revoked its terminal, this process's open of
    // /dev/console with it: a new open reaches the console again.
    (void)user_console_open();
    printf("console-tty: session ended, status %d\n", status);
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
