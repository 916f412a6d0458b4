// Rows of the terminal line discipline, run on a pseudo-terminal pair:
// what the slave reads and what the master receives (echo and output)
// for a given setting.  Natively the pair is the host's own, so the ROW
// rows are an oracle for this system's terminal code; ROW_BOARD rows are
// where the host answers otherwise (the reason is on each).
//
// Every row sets the slave's settings whole, by flag name (each side's
// own values), with the same control characters on both, so that neither
// starts from its own defaults.
//
// Left out, as this system's own or answered otherwise by the host: tab
// expansion (OTABEXPAND), dropping end-of-transmission on output
// (ODROPEOT), the bell on full input (IBELFULL) and full queues at all,
// the delayed-stop, status and discard characters (VDELAYSUSP, VINFO,
// VFLUSHOUT), word erase by character class (WERASEALNUM), external
// processing (LEXTERNAL), hard-copy erase (ECHOHARDCOPY) and the queue
// sizes.  Parity and framing errors cannot be typed on a master; the host
// unit tests cover them.

#include "rows.h"

#ifdef ROWS_NATIVE
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
// This system's names for the host's flags.
#define ECHOCARET ECHOCTL
#define ECHOKILLERASE ECHOKE
#define VLITERAL VLNEXT
#define VWORDERASE VWERASE
#define VRETYPE VREPRINT
#define DISABLED _POSIX_VDISABLE

static int pair_open(int* m, int* s) {
    const int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    const char* name = NULL;
    if (grantpt(fd) != 0 || unlockpt(fd) != 0 || (name = ptsname(fd)) == NULL) {
        close(fd);
        return -1;
    }
    const int sfd = open(name, O_RDWR | O_NOCTTY);
    if (sfd < 0) {
        close(fd);
        return -1;
    }
    *m = fd;
    *s = sfd;
    return 0;
}
static int get_mode(int fd, struct termios* t) { return tcgetattr(fd, t); }
static int put_mode(int fd, const struct termios* t) { return tcsetattr(fd, TCSANOW, t); }
static int flush_input(int fd) { return tcflush(fd, TCIFLUSH); }
static int flush_both(int fd) { return tcflush(fd, TCIOFLUSH); }
static int become_controlling(int fd) { return ioctl(fd, TIOCSCTTY, 0); }
static void child_exit(int code) { _exit(code); }
static int wait_child(int pid, int* status) { return waitpid(pid, status, 0); }
static int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
static int nap_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    return nanosleep(&ts, NULL);
}
static long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
#else
#include "ipc_user.h"
#define static_assert _Static_assert  // the headers check their layouts in C++'s spelling
#include "sys/termios.h"
#include "sys/ttycom.h"
#define DISABLED _POSIX_VDISABLE
#define O_RDWR 0x2
int open(const char* path, int flags, ...);
int close(int fd);
int read(int fd, void* buf, size_t n);
int write(int fd, const void* buf, size_t n);
int ioctl(int fd, unsigned long cmd, ...);
int setsid(void);
int pipe2(int* fildes, int flags);
int __nanosleep50(const struct timespec* rqtp, struct timespec* rmtp);

// The multiplexer's pair request, on its plain node (the cloning node
// would answer the open with a master): master and slave already open.
static int pair_open(int* m, int* s) {
    const int fd = open("/dev/ptmctl", O_RDWR);
    if (fd < 0) return -1;
    struct ptmget pm;
    const int r = ioctl(fd, TIOCPTMGET, &pm);
    close(fd);
    if (r != 0) return -1;
    *m = pm.cfd;
    *s = pm.sfd;
    return 0;
}
static int get_mode(int fd, struct termios* t) { return ioctl(fd, TIOCGETA, t); }
static int put_mode(int fd, const struct termios* t) { return ioctl(fd, TIOCSETA, t); }
static int flush_dir(int fd, int which) { return ioctl(fd, TIOCFLUSH, &which); }
static int flush_input(int fd) { return flush_dir(fd, FREAD_DIR); }
static int flush_output(int fd) { return flush_dir(fd, FWRITE_DIR); }
static int flush_both(int fd) { return flush_dir(fd, FREAD_DIR | FWRITE_DIR); }
static int become_controlling(int fd) { return ioctl(fd, TIOCSCTTY, 0); }
static int pipe(int* f) { return pipe2(f, 0); }
// Not the runtime's exit: that one reports for the whole program.
static void child_exit(int code) { raw_exit(code); }
static int wait_child(int pid, int* status) { return __wait450(pid, status, 0, NULL); }
static int exit_code(int status) { return (status & 0x7f) == 0 ? (status >> 8) & 0xff : -1; }
static int nap_ms(long ms) {
    struct timespec ts = {ms / 1000, (int32_t)((ms % 1000) * 1000000L), 0};
    return __nanosleep50(&ts, NULL);
}
static long now_ms(void) {
    struct timespec ts;
    __clock_gettime50(CLOCK_MONOTONIC, &ts);
    return (long)(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}
#endif

#define BUF 256

// The slave's settings, whole: the three flag words given, the control
// word kept (it is the driver's) with reception on, and the same control
// characters on both systems, every other one disabled.
static int set_mode(int s, tcflag_t iflag, tcflag_t oflag, tcflag_t lflag, int vmin, int vtime) {
    struct termios t;
    if (get_mode(s, &t) != 0) return -1;
    t.c_iflag = iflag;
    t.c_oflag = oflag;
    t.c_lflag = lflag;
    t.c_cflag |= CREAD;
    for (int i = 0; i < NCCS; i++) t.c_cc[i] = DISABLED;
    t.c_cc[VEOF] = 0x04;
    t.c_cc[VERASE] = 0x7f;
    t.c_cc[VKILL] = 0x15;
    t.c_cc[VINTR] = 0x03;
    t.c_cc[VQUIT] = 0x1c;
    t.c_cc[VSUSP] = 0x1a;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    t.c_cc[VWORDERASE] = 0x17;
    t.c_cc[VRETYPE] = 0x12;
    t.c_cc[VLITERAL] = 0x16;
    t.c_cc[VMIN] = (cc_t)vmin;
    t.c_cc[VTIME] = (cc_t)vtime;
    return put_mode(s, &t);
}

// The slave first: the host hangs the slave up when its master closes.
static void pair_close(int m, int s) {
    close(s);
    close(m);
}

// Exactly n bytes of fd, as they come within a second; how many came.
static int take(int fd, char* buf, int n) {
    int got = 0;
    while (got < n) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1 || (p.revents & POLLIN) == 0) break;
        const int k = read(fd, buf + got, n - got);
        if (k <= 0) break;
        got += k;
    }
    return got;
}

// A pair with the slave set so, its output at column 0 (a return, in the
// settings it came with, taken off the master); -1 (both closed) if a
// step failed.
static int pair_in_mode(int* m, int* s, tcflag_t iflag, tcflag_t oflag, tcflag_t lflag, int vmin, int vtime) {
    if (pair_open(m, s) != 0) {
        printf("  no pair: %s\n", rows_errname(errno));
        return -1;
    }
    char cr;
    if (write(*s, "\r", 1) != 1 || take(*m, &cr, 1) != 1) {
        printf("  no output: %s\n", rows_errname(errno));
        pair_close(*m, *s);
        return -1;
    }
    if (set_mode(*s, iflag, oflag, lflag, vmin, vtime) != 0) {
        printf("  settings refused: %s\n", rows_errname(errno));
        pair_close(*m, *s);
        return -1;
    }
    return 0;
}
static int put(int fd, const char* text) {
    const int n = (int)strlen(text);
    return write(fd, text, n) == n ? 0 : -1;
}

// Bytes of fd until want have come (then a short look for more), or until
// a second passes without any.  The host hands master input to the line
// discipline asynchronously, so nothing may be read at once.
static int collect(int fd, char* buf, int want) {
    int got = 0;
    while (got < BUF) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, got >= want ? 100 : 1000) != 1 || (p.revents & POLLIN) == 0) break;
        const int n = read(fd, buf + got, BUF - got);
        if (n <= 0) break;
        got += n;
    }
    return got;
}

// One read once the slave is readable (within two seconds); -2 if it never is.
static int read_when_ready(int s, char* buf) {
    struct pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return -2;
    return read(s, buf, BUF);
}

// Lets typed input reach the slave's queues on the host.
static void settle(void) { nap_ms(100); }

static int waiting(int s) {
    int n = -1;
    return ioctl(s, FIONREAD, &n) == 0 ? n : -1;
}

// Shows bytes that differ from what the row expected.
static void show(const char* what, const char* got, int n, const char* want) {
    char text[4 * BUF + 1];
    int k = 0;
    for (int i = 0; i < n && k < 4 * BUF - 4; i++) {
        const unsigned char c = (unsigned char)got[i];
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            text[k++] = (char)c;
        } else {
            static const char hex[] = "0123456789abcdef";
            text[k++] = '\\';
            text[k++] = 'x';
            text[k++] = hex[c >> 4];
            text[k++] = hex[c & 15];
        }
    }
    text[k] = '\0';
    printf("  %s: got %d bytes \"%s\", expected %d\n", what, n, text, (int)strlen(want));
}

static int same(const char* got, int n, const char* want, const char* what) {
    int ok = n == (int)strlen(want);
    for (int i = 0; ok && i < n; i++) ok = got[i] == want[i];
    if (!ok) show(what, n < 0 ? "" : got, n < 0 ? 0 : n, want);
    return ok;
}

// ---- typed input, its echo, the slave's reads and its output ----

// A row of the table: typed[i] is written on the master and seen[i] is
// then what the master receives; the slave then reads reads[] in order
// (one read each when canonical, "" meaning end of file; else the bytes
// collected) and has nothing left; then it writes written and the master
// receives shown.  Not canonical, the slave reads with VMIN 1, VTIME 0.
struct tcase {
    tcflag_t iflag, oflag, lflag;
    const char* typed[2];
    const char* seen[2];
    const char* reads[3];
    const char* written;
    const char* shown;
};

// 0 when all is as the row says, else bits: 1 a read, 2 input left over,
// 4 the echo, 8 the output; negative when the pair could not be had.
static long run_case(const struct tcase* c) {
    int m, s;
    if (pair_in_mode(&m, &s, c->iflag, c->oflag, c->lflag, 1, 0) != 0) return -2;
    char buf[BUF];
    long bad = 0;
    for (int i = 0; i < 2 && c->typed[i] != NULL; i++) {
        if (put(m, c->typed[i]) != 0) bad = -3;
        const char* want = c->seen[i] != NULL ? c->seen[i] : "";
        if (!same(buf, collect(m, buf, (int)strlen(want)), want, "master")) bad |= 4;
    }
    for (int i = 0; i < 3 && c->reads[i] != NULL; i++) {
        const int n = (c->lflag & ICANON) != 0 ? read_when_ready(s, buf) : collect(s, buf, (int)strlen(c->reads[i]));
        if (!same(buf, n, c->reads[i], "slave read")) bad |= 1;
    }
    if (c->reads[0] != NULL && waiting(s) != 0) bad |= 2;
    if (c->written != NULL) {
        if (put(s, c->written) != 0) bad = -4;
        if (!same(buf, collect(m, buf, (int)strlen(c->shown)), c->shown, "output")) bad |= 8;
    }
    pair_close(m, s);
    return bad;
}

#define CASE(fn, ...)                                    \
    static const struct tcase fn##_case = {__VA_ARGS__}; \
    static long fn(void) { return run_case(&fn##_case); }

#define NL OPOST | ONLCR

// Canonical editing and its echo.
CASE(r_erase_echoe, .oflag = NL, .lflag = ICANON | ECHO | ECHOE, .typed = {"ab\177", "c\n"},
     .seen = {"ab\b \b", "c\r\n"}, .reads = {"ac\n"})
CASE(r_erase_caret, .oflag = NL, .lflag = ICANON | ECHO | ECHOCARET, .typed = {"ab\177" "c\n"},
     .seen = {"ab^?c\r\n"}, .reads = {"ac\n"})
CASE(r_erase_empty_line, .oflag = NL, .lflag = ICANON | ECHO | ECHOE, .typed = {"\177a\n"}, .seen = {"a\r\n"},
     .reads = {"a\n"})
CASE(r_erase_control_two_columns, .oflag = NL, .lflag = ICANON | ECHO | ECHOE | ECHOCARET,
     .typed = {"a\001\177\n"}, .seen = {"a^A\b \b\b \b\r\n"}, .reads = {"a\n"})
CASE(r_erase_tab_back_to_column, .oflag = NL, .lflag = ICANON | ECHO | ECHOE, .typed = {"a\t\177\n"},
     .seen = {"a\t\b\b\b\b\b\b\b\r\n"}, .reads = {"a\n"})
CASE(r_erase_tab_from_column_3, .oflag = NL, .lflag = ICANON | ECHO | ECHOE, .typed = {"abc\t\177\n"},
     .seen = {"abc\t\b\b\b\b\b\r\n"}, .reads = {"abc\n"})
CASE(r_erase_no_echo, .lflag = ICANON, .typed = {"abc\177\177d\n"}, .reads = {"ad\n"})
CASE(r_kill_echo_k, .oflag = NL, .lflag = ICANON | ECHO | ECHOK | ECHOCARET, .typed = {"abc\025", "d\n"},
     .seen = {"abc^U\r\n", "d\r\n"}, .reads = {"d\n"})
CASE(r_kill_visual, .oflag = NL, .lflag = ICANON | ECHO | ECHOE | ECHOK | ECHOKILLERASE, .typed = {"abc\025", "d\n"},
     .seen = {"abc\b \b\b \b\b \b", "d\r\n"}, .reads = {"d\n"})
CASE(r_kill_no_echo, .lflag = ICANON, .typed = {"abc\025d\n"}, .reads = {"d\n"})

// The editing characters IEXTEN adds.
CASE(r_literal_erase_is_data, .lflag = ICANON | IEXTEN, .typed = {"a\026\177\n"}, .reads = {"a\177\n"})
CASE(r_literal_then_erase, .lflag = ICANON | IEXTEN, .typed = {"a\026\177\177b\n"}, .reads = {"ab\n"})
CASE(r_word_erase, .lflag = ICANON | IEXTEN, .typed = {"ab cd  \027e\n"}, .reads = {"ab e\n"})
CASE(r_word_erase_echo, .oflag = NL, .lflag = ICANON | IEXTEN | ECHO | ECHOE, .typed = {"ab cd\027\n"},
     .seen = {"ab cd\b \b\b \b\r\n"}, .reads = {"ab \n"})
CASE(r_retype, .oflag = NL, .lflag = ICANON | IEXTEN | ECHO | ECHOCARET, .typed = {"ab\022", "\n"},
     .seen = {"ab^R\r\nab", "\r\n"}, .reads = {"ab\n"})
CASE(r_no_iexten_literal_is_data, .lflag = ICANON, .typed = {"a\026\n"}, .reads = {"a\026\n"})

// Canonical reads.
CASE(r_lines_one_at_a_time, .lflag = ICANON, .typed = {"one\ntwo\n"}, .reads = {"one\n", "two\n"})
CASE(r_eof_empty_line, .lflag = ICANON, .typed = {"\004"}, .reads = {""})
CASE(r_eof_ends_line, .lflag = ICANON, .typed = {"ab\004"}, .reads = {"ab"})
CASE(r_eof_then_line, .lflag = ICANON, .typed = {"ab\004" "cd\n"}, .reads = {"ab", "cd\n"})
CASE(r_partial_line_unread, .lflag = ICANON, .typed = {"ab\ncd"}, .reads = {"ab\n"})

// Input mapping.
CASE(r_icrnl, .iflag = ICRNL, .lflag = ICANON, .typed = {"a\rb\r"}, .reads = {"a\n", "b\n"})
CASE(r_cr_not_a_line_end, .lflag = ICANON, .typed = {"a\rb\n"}, .reads = {"a\rb\n"})
CASE(r_igncr, .iflag = IGNCR | ICRNL, .lflag = ICANON, .typed = {"a\rb\r\n"}, .reads = {"ab\n"})
CASE(r_inlcr, .iflag = INLCR, .typed = {"a\nb\r"}, .reads = {"a\rb\r"})
CASE(r_inlcr_icrnl_swap, .iflag = INLCR | ICRNL, .typed = {"a\nb\r"}, .reads = {"a\rb\n"})
CASE(r_istrip, .iflag = ISTRIP, .typed = {"\341\262"}, .reads = {"a2"})
CASE(r_eight_bits_kept, .typed = {"\341\262"}, .reads = {"\341\262"})

// Echo.
CASE(r_echo_off, .oflag = NL, .lflag = ICANON, .typed = {"ab\n"}, .seen = {""}, .reads = {"ab\n"})
CASE(r_echo_on, .oflag = NL, .lflag = ICANON | ECHO, .typed = {"ab\n"}, .seen = {"ab\r\n"}, .reads = {"ab\n"})
CASE(r_echo_raw_output, .lflag = ICANON | ECHO, .typed = {"ab\n"}, .seen = {"ab\n"}, .reads = {"ab\n"})
CASE(r_echonl, .oflag = NL, .lflag = ICANON | ECHONL, .typed = {"ab\n"}, .seen = {"\r\n"}, .reads = {"ab\n"})
CASE(r_echo_icrnl, .iflag = ICRNL, .oflag = NL, .lflag = ICANON | ECHO, .typed = {"a\r"}, .seen = {"a\r\n"},
     .reads = {"a\n"})
CASE(r_caret_ctrl_a, .oflag = NL, .lflag = ICANON | ECHO | ECHOCARET, .typed = {"\001\n"}, .seen = {"^A\r\n"},
     .reads = {"\001\n"})
CASE(r_plain_ctrl_a, .oflag = NL, .lflag = ICANON | ECHO, .typed = {"\001\n"}, .seen = {"\001\r\n"},
     .reads = {"\001\n"})
CASE(r_caret_del, .lflag = ECHO | ECHOCARET, .typed = {"\177"}, .seen = {"^?"}, .reads = {"\177"})
CASE(r_caret_not_tab, .lflag = ECHO | ECHOCARET, .typed = {"\t"}, .seen = {"\t"}, .reads = {"\t"})

// Start and stop.
CASE(r_stop_holds_echo, .iflag = IXON, .oflag = NL, .lflag = ICANON | ECHO, .typed = {"\023ab", "\021\n"},
     .seen = {"", "ab\r\n"}, .reads = {"ab\n"})
CASE(r_stop_twice_stays, .iflag = IXON, .oflag = NL, .lflag = ICANON | ECHO, .typed = {"\023\023ab", "\021\n"},
     .seen = {"", "ab\r\n"}, .reads = {"ab\n"})
CASE(r_ixany_restarts, .iflag = IXON | IXANY, .oflag = NL, .lflag = ICANON | ECHO, .typed = {"\023", "a\n"},
     .seen = {"", "a\r\n"}, .reads = {"a\n"})
CASE(r_start_while_running_dropped, .iflag = IXON, .lflag = ICANON, .typed = {"a\021b\n"}, .reads = {"ab\n"})
CASE(r_ixon_off_data, .oflag = NL, .lflag = ICANON | ECHO, .typed = {"\023a\n"}, .seen = {"\023a\r\n"},
     .reads = {"\023a\n"})

// Signal characters (with no foreground group: only their input effect).
CASE(r_isig_intr_drops_line, .lflag = ICANON | ISIG, .typed = {"ab\003c\n"}, .reads = {"c\n"})
CASE(r_isig_intr_echo, .oflag = NL, .lflag = ICANON | ISIG | ECHO | ECHOCARET, .typed = {"ab", "\003c\n"},
     .seen = {"ab", "^Cc\r\n"}, .reads = {"c\n"})
CASE(r_isig_noflsh_keeps_line, .lflag = ICANON | ISIG | NOFLSH, .typed = {"ab\003c\n"}, .reads = {"abc\n"})
CASE(r_isig_quit_drops_line, .lflag = ICANON | ISIG, .typed = {"ab\034c\n"}, .reads = {"c\n"})
CASE(r_isig_susp_drops_line, .lflag = ICANON | ISIG, .typed = {"ab\032c\n"}, .reads = {"c\n"})
CASE(r_isig_off_intr_data, .lflag = ICANON, .typed = {"a\003\n"}, .reads = {"a\003\n"})

// Output processing.
CASE(r_onlcr, .oflag = OPOST | ONLCR, .written = "a\nb", .shown = "a\r\nb")
CASE(r_opost_off, .oflag = ONLCR | OCRNL, .written = "a\nb\r", .shown = "a\nb\r")
CASE(r_ocrnl, .oflag = OPOST | OCRNL, .written = "a\rb", .shown = "a\nb")
CASE(r_onocr_column_zero, .oflag = OPOST | ONOCR, .written = "\rab\r\r", .shown = "ab\r")
CASE(r_onocr_newline_keeps_column, .oflag = OPOST | ONOCR, .written = "ab\n\rc", .shown = "ab\n\rc")
CASE(r_onocr_after_backspace, .oflag = OPOST | ONOCR, .written = "a\b\r", .shown = "a\b")
CASE(r_onlret, .oflag = OPOST | ONOCR | ONLRET, .written = "ab\n\rc", .shown = "ab\nc")
CASE(r_onlcr_onocr, .oflag = OPOST | ONLCR | ONOCR, .written = "a\n\rb", .shown = "a\r\nb")
CASE(r_echo_then_output, .oflag = NL, .lflag = ICANON | ECHO, .typed = {"x\n"}, .seen = {"x\r\n"},
     .reads = {"x\n"}, .written = "ok\n", .shown = "ok\r\n")

// A pair opened afresh starts its output at column 0, whatever an earlier
// user of the same pair left: a return there is dropped with ONOCR.
static long r_new_pair_at_column_zero(void) {
    int m, s;
    char buf[BUF];
    if (pair_open(&m, &s) != 0) return -2;
    put(s, "ab");
    take(m, buf, 2);
    pair_close(m, s);
    if (pair_open(&m, &s) != 0) return -2;
    long r = -3;
    if (set_mode(s, 0, OPOST | ONOCR, 0, 1, 0) == 0 && put(s, "\rc") == 0) r = collect(m, buf, 1);
    if (r > 0 && !same(buf, (int)r, "c", "output")) r = -4;
    pair_close(m, s);
    return r;
}

// A canonical read smaller than the line takes the line in pieces.
static long r_canonical_read_in_pieces(void) {
    int m, s;
    char buf[BUF];
    if (pair_in_mode(&m, &s, 0, 0, ICANON, 1, 0) != 0) return -2;
    put(m, "abcde\nf\n");
    long r = 0;
    static const char* const pieces[] = {"ab", "cd", "e\n", "f\n"};
    for (int i = 0; i < 4; i++) {
        struct pollfd p = {s, POLLIN, 0};
        const int n = poll(&p, 1, 2000) == 1 ? read(s, buf, 2) : -2;
        r = r * 10 + (same(buf, n, pieces[i], "slave read") ? 1 : 0);
    }
    pair_close(m, s);
    return r;
}

// VEOL ends a line as newline does, and is read with it.
static long r_veol_ends_line(void) {
    int m, s;
    char buf[BUF];
    struct termios t;
    if (pair_in_mode(&m, &s, 0, 0, ICANON, 1, 0) != 0) return -2;
    long r = -3;
    if (get_mode(s, &t) == 0) {
        t.c_cc[VEOL] = ';';
        if (put_mode(s, &t) == 0) {
            put(m, "a;b\n");
            r = same(buf, read_when_ready(s, buf), "a;", "slave read") * 10;
            r += same(buf, read_when_ready(s, buf), "b\n", "slave read");
        }
    }
    pair_close(m, s);
    return r;
}

// Switching modes with input pending: a partial line is readable at once
// when no longer canonical (and the other way, this system only, below).
static int switch_mode(int s, tcflag_t lflag) {
    struct termios t;
    if (get_mode(s, &t) != 0) return -1;
    t.c_lflag = lflag;
    return put_mode(s, &t);
}
static long r_canonical_to_raw_readable(void) {
    int m, s;
    char buf[BUF];
    if (pair_in_mode(&m, &s, 0, 0, ICANON, 1, 0) != 0) return -2;
    put(m, "ab\ncd");
    settle();
    long r = -3;
    if (switch_mode(s, 0) == 0) r = same(buf, collect(s, buf, 5), "ab\ncd", "slave read");
    pair_close(m, s);
    return r;
}

// ---- more than the queues hold ----

#define LONG 3000

// Byte i of the long stream: letters, a newline every 50.
static char long_byte(int i) { return i % 50 == 49 ? '\n' : (char)('a' + i % 26); }

// A child writes LONG bytes on one end in one call (blocking as the
// queues fill); the other end reads until all have come, which with ONLCR
// is one return more per newline.  1 when everything came in order.
static long pump(int to_slave, tcflag_t oflag) {
    int m, s;
    if (pair_in_mode(&m, &s, 0, oflag, 0, 1, 0) != 0) return -2;
    const int from = to_slave ? m : s, to = to_slave ? s : m;
    const int pid = fork();
    if (pid == 0) {
        static char out[LONG];
        for (int i = 0; i < LONG; i++) out[i] = long_byte(i);
        child_exit(write(from, out, LONG) == LONG ? 0 : 1);
    }
    static char in[2 * LONG];
    const int crs = (oflag & ONLCR) != 0 ? LONG / 50 : 0;
    int got = 0;
    while (pid > 0 && got < LONG + crs) {
        struct pollfd p = {to, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) break;
        const int n = read(to, in + got, (int)sizeof in - got);
        if (n <= 0) break;
        got += n;
    }
    int status = 0;
    const int wrote = pid > 0 && wait_child(pid, &status) == pid && exit_code(status) == 0;
    pair_close(m, s);
    if (!wrote) return -3;
    if (got != LONG + crs) return -10 - got;
    for (int i = 0, k = 0; i < LONG; i++) {
        if (long_byte(i) == '\n' && crs != 0 && in[k++] != '\r') return -4;
        if (in[k++] != long_byte(i)) return -5;
    }
    return 1;
}
static long r_long_output_arrives_whole(void) { return pump(0, OPOST | ONLCR); }
static long r_long_input_arrives_whole(void) { return pump(1, 0); }

// ---- reads that are not canonical ----

// VMIN 0, VTIME 0: at once, 0 with nothing there, then what is there.
static long r_vmin0_vtime0(void) {
    int m, s;
    char buf[BUF];
    if (pair_in_mode(&m, &s, 0, 0, 0, 0, 0) != 0) return -2;
    const long t0 = now_ms();
    const int empty = read(s, buf, BUF);
    const long took = now_ms() - t0;
    put(m, "xy");
    settle();
    const int n = read(s, buf, BUF);
    pair_close(m, s);
    if (took > 500) return -10;
    return empty * 100 + n;
}

// VMIN 2: one byte is not enough to be readable; a blocked read returns
// when the second comes (typed by a child a little later).
static long r_vmin2_waits_for_two(void) {
    int m, s;
    char buf[BUF];
    if (pair_in_mode(&m, &s, 0, 0, 0, 2, 0) != 0) return -2;
    put(m, "a");
    settle();
    struct pollfd p = {s, POLLIN, 0};
    const int ready = poll(&p, 1, 200);
    const int pid = fork();
    if (pid == 0) {
        nap_ms(200);
        child_exit(put(m, "b") == 0 ? 0 : 1);
    }
    const int n = pid > 0 ? read(s, buf, BUF) : -100;
    int status = 0;
    const int typed = pid > 0 && wait_child(pid, &status) == pid && exit_code(status) == 0;
    pair_close(m, s);
    return typed ? ready * 100 + n : -101;
}

// VMIN 0, VTIME 2: nothing comes, so 0 after about two tenths.
static long r_vmin0_vtime2_times_out(void) {
    int m, s;
    char buf[BUF];
    if (pair_in_mode(&m, &s, 0, 0, 0, 0, 2) != 0) return -2;
    const long t0 = now_ms();
    const int n = read(s, buf, BUF);
    const long took = now_ms() - t0;
    pair_close(m, s);
    if (took < 150 || took > 3000) return -10;
    return n;
}

// VMIN 2, VTIME 2: one byte, then silence: the byte after the interval.
static long r_vmin2_vtime2_interbyte(void) {
    int m, s;
    char buf[BUF];
    if (pair_in_mode(&m, &s, 0, 0, 0, 2, 2) != 0) return -2;
    put(m, "a");
    settle();
    const long t0 = now_ms();
    const int n = read(s, buf, BUF);
    const long took = now_ms() - t0;
    pair_close(m, s);
    if (took < 150 || took > 3000) return -10;
    return n;
}

// ---- ISIG: the interrupt character signals the foreground group ----

// A child leads a session with the slave as its controlling terminal and
// waits (the signal blocked) for SIGINT; 1 when it took one.
static long r_isig_intr_signals_foreground(void) {
    int m, s, ready[2];
    if (pair_in_mode(&m, &s, 0, 0, ICANON | ISIG, 1, 0) != 0) return -2;
    if (pipe(ready) != 0) {
        pair_close(m, s);
        return -3;
    }
    const int pid = fork();
    if (pid == 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigprocmask(SIG_BLOCK, &set, NULL);
        if (setsid() < 0 || become_controlling(s) != 0) child_exit(2);
        write(ready[1], "r", 1);
        struct timespec ts = {.tv_sec = 5};
        child_exit(sigtimedwait(&set, NULL, &ts) == SIGINT ? 7 : 3);
    }
    close(ready[1]);
    char c = 0;
    long r = -4;
    if (pid > 0 && read(ready[0], &c, 1) == 1) r = put(m, "\003") == 0 ? 0 : -5;
    int status = 0;
    if (pid > 0 && wait_child(pid, &status) == pid && r == 0) r = exit_code(status) == 7;
    close(ready[0]);
    pair_close(m, s);
    return r;
}

// ---- flushing and counting ----

static long r_flush_input_complete_line(void) {
    int m, s;
    char buf[BUF];
    if (pair_in_mode(&m, &s, 0, 0, ICANON, 1, 0) != 0) return -2;
    put(m, "ab\n");
    settle();
    const int before = waiting(s);
    flush_input(s);
    const int after = waiting(s);
    put(m, "c\n");
    const int n = read_when_ready(s, buf);
    pair_close(m, s);
    return before * 100 + after * 10 + (n == 2 && buf[0] == 'c');
}

// A partial line is flushed too: the next line starts afresh.
static long r_flush_input_partial_line(void) {
    int m, s;
    char buf[BUF];
    if (pair_in_mode(&m, &s, 0, 0, ICANON, 1, 0) != 0) return -2;
    put(m, "ab");
    settle();
    flush_input(s);
    put(m, "c\n");
    const int n = read_when_ready(s, buf);
    pair_close(m, s);
    return n == 2 && buf[0] == 'c' ? 1 : -10 - n;
}

// Flushing both directions on the slave drops its input; a line typed
// afterwards reads alone.
static long r_flush_both_input(void) {
    int m, s;
    char buf[BUF];
    if (pair_in_mode(&m, &s, 0, 0, ICANON, 1, 0) != 0) return -2;
    put(m, "ab\ncd");
    settle();
    flush_both(s);
    const int in = waiting(s);
    put(m, "e\n");
    const int n = read_when_ready(s, buf);
    pair_close(m, s);
    return in * 10 + (n == 2 && buf[0] == 'e');
}

// Canonical: only complete lines count.
static long r_fionread_canonical(void) {
    int m, s;
    if (pair_in_mode(&m, &s, 0, 0, ICANON, 1, 0) != 0) return -2;
    put(m, "ab\ncd");
    settle();
    const int n = waiting(s);
    pair_close(m, s);
    return n;
}

static long r_fionread_raw(void) {
    int m, s;
    if (pair_in_mode(&m, &s, 0, 0, 0, 1, 0) != 0) return -2;
    put(m, "abc");
    settle();
    const int n = waiting(s);
    pair_close(m, s);
    return n;
}

// ---- window size ----

static long winsize_across(int from_master) {
    int m, s;
    if (pair_open(&m, &s) != 0) return -2;
    struct winsize w = {25, 81, 640, 480}, g = {0, 0, 0, 0}, fresh = {1, 1, 1, 1};
    long r = -3;
    if (ioctl(s, TIOCGWINSZ, &fresh) == 0 && ioctl(from_master ? m : s, TIOCSWINSZ, &w) == 0 &&
        ioctl(from_master ? s : m, TIOCGWINSZ, &g) == 0)
        r = (fresh.ws_row | fresh.ws_col | fresh.ws_xpixel | fresh.ws_ypixel) == 0 && g.ws_row == 25 &&
            g.ws_col == 81 && g.ws_xpixel == 640 && g.ws_ypixel == 480;
    pair_close(m, s);
    return r;
}
static long r_winsize_slave_to_master(void) { return winsize_across(0); }
static long r_winsize_master_to_slave(void) { return winsize_across(1); }

// ---- this system only ----

#ifndef ROWS_NATIVE
// A new slave's settings (the host's defaults are its own).
static long r_new_slave_defaults(void) {
    static const unsigned char cc[NCCS] = {0x04, 0xff, 0xff, 0x7f, 0x17, 0x15, 0x12, 0xff, 0x03, 0x1c,
                                           0x1a, 0x19, 0x11, 0x13, 0x16, 0x0f, 1,    0,    0x14, 0xff};
    int m, s;
    struct termios t;
    if (pair_open(&m, &s) != 0) return -2;
    const int r = get_mode(s, &t);
    pair_close(m, s);
    if (r != 0) return -3;
    long bad = 0;
    if (t.c_iflag != (BRKINT | ICRNL | IXON | IXANY | IBELFULL)) bad |= 1;
    if (t.c_oflag != (OPOST | ONLCR | OTABEXPAND)) bad |= 2;
    if (t.c_cflag != (CREAD | CS8 | HUPCL)) bad |= 4;
    if (t.c_lflag != (ECHOKILLERASE | ECHOE | ECHO | ECHOCARET | ISIG | ICANON | IEXTEN)) bad |= 8;
    if (t.in_speed != 9600 || t.out_speed != 9600) bad |= 16;
    for (int i = 0; i < NCCS; i++)
        if (t.c_cc[i] != cc[i]) bad |= 32;
    return bad;
}

// DEL is always echoed as ^?, caret echo or not (the host echoes it as is).
CASE(r_del_echo_always_caret, .lflag = ECHO, .typed = {"\177"}, .seen = {"^?"}, .reads = {"\177"})
CASE(r_erase_no_caret_echoes_caret, .oflag = NL, .lflag = ICANON | ECHO, .typed = {"ab\177" "c\n"},
     .seen = {"ab^?c\r\n"}, .reads = {"ac\n"})
// VEOF is echoed and then backed over, as far as the echo moved the
// column (the host echoes nothing for it).
CASE(r_eof_echo_backed_over, .oflag = NL, .lflag = ICANON | ECHO | ECHOCARET, .typed = {"ab\004", "\004"},
     .seen = {"ab^D\b\b", "^D\b\b"}, .reads = {"ab", ""})
// Output the master has not read yet is gone after the slave flushes it
// (the host passes slave output to its master at once: nothing is held).
static long r_flush_output_unread(void) {
    int m, s;
    char buf[BUF];
    if (pair_in_mode(&m, &s, 0, 0, 0, 1, 0) != 0) return -2;
    put(s, "xyz");
    flush_output(s);
    put(s, "k");
    const int n = collect(m, buf, 1);
    put(s, "xyz");
    flush_both(s);
    const int after_both = collect(m, buf, 0);
    pair_close(m, s);
    return n == 1 && buf[0] == 'k' ? after_both : -10 - n;
}
// Kill with ECHOKILLERASE rubs the line out without ECHOK too (the host
// wants ECHOK as well).
CASE(r_kill_visual_without_echok, .oflag = NL, .lflag = ICANON | ECHO | ECHOE | ECHOKILLERASE, .typed = {"abc\025", "d\n"},
     .seen = {"abc\b \b\b \b\b \b", "d\r\n"}, .reads = {"d\n"})
// Raw input pending when the slave turns canonical is edited as the line
// it begins (the host hands it to the reader as it stands).
static long r_raw_to_canonical_editable(void) {
    int m, s;
    char buf[BUF];
    if (pair_in_mode(&m, &s, 0, 0, 0, 1, 0) != 0) return -2;
    put(m, "ab");
    settle();
    long r = -3;
    if (switch_mode(s, ICANON) == 0) {
        put(m, "\177c\n");
        const int n = read_when_ready(s, buf);
        r = same(buf, n, "ac\n", "slave read");
    }
    pair_close(m, s);
    return r;
}
// Fewer than VMIN bytes with VTIME 0 count as none (the host counts them).
static long r_fionread_below_vmin(void) {
    int m, s;
    if (pair_in_mode(&m, &s, 0, 0, 0, 2, 0) != 0) return -2;
    put(m, "a");
    const int n = waiting(s);
    pair_close(m, s);
    return n;
}
#endif

static const struct row rows[] = {
    ROW("canonical erase with ECHOE rubs the character out", r_erase_echoe, 0, 0),
    ROW("canonical erase without ECHOE echoes the erase character", r_erase_caret, 0, 0),
    ROW("erase on an empty line does nothing", r_erase_empty_line, 0, 0),
    ROW("erasing a caret-echoed control character rubs two columns", r_erase_control_two_columns, 0, 0),
    ROW("erasing a tab backs up to where it began", r_erase_tab_back_to_column, 0, 0),
    ROW("erasing a tab from column 3 backs up five columns", r_erase_tab_from_column_3, 0, 0),
    ROW("erase without echo edits the line", r_erase_no_echo, 0, 0),
    ROW("kill echoes the kill character and a newline with ECHOK", r_kill_echo_k, 0, 0),
    ROW("kill with ECHOKILLERASE rubs the line out", r_kill_visual, 0, 0),
    ROW("kill without echo discards the line", r_kill_no_echo, 0, 0),
    ROW("VLITERAL makes the erase character data", r_literal_erase_is_data, 0, 0),
    ROW("a literal erase character is erased like any other", r_literal_then_erase, 0, 0),
    ROW("word erase takes the last word and the blanks after it", r_word_erase, 0, 0),
    ROW("word erase with ECHOE rubs the word out", r_word_erase_echo, 0, 0),
    ROW("VRETYPE retypes the line", r_retype, 0, 0),
    ROW("without IEXTEN the literal character is data", r_no_iexten_literal_is_data, 0, 0),
    ROW("canonical reads return one line at a time", r_lines_one_at_a_time, 0, 0),
    ROW("VEOF on an empty line reads as end of file", r_eof_empty_line, 0, 0),
    ROW("a line ended by VEOF is read without it", r_eof_ends_line, 0, 0),
    ROW("a line ended by VEOF, then the next line", r_eof_then_line, 0, 0),
    ROW("a partial line is not readable", r_partial_line_unread, 0, 0),
    ROW("ICRNL makes return end the line", r_icrnl, 0, 0),
    ROW("without ICRNL return is data", r_cr_not_a_line_end, 0, 0),
    ROW("IGNCR drops return before ICRNL", r_igncr, 0, 0),
    ROW("INLCR maps newline to return", r_inlcr, 0, 0),
    ROW("INLCR and ICRNL swap the two", r_inlcr_icrnl_swap, 0, 0),
    ROW("ISTRIP clears the eighth bit", r_istrip, 0, 0),
    ROW("without ISTRIP eight bits pass", r_eight_bits_kept, 0, 0),
    ROW("ECHO off: nothing echoed", r_echo_off, 0, 0),
    ROW("ECHO through ONLCR", r_echo_on, 0, 0),
    ROW("ECHO without output processing", r_echo_raw_output, 0, 0),
    ROW("ECHONL echoes only the newline", r_echonl, 0, 0),
    ROW("return mapped by ICRNL echoes as a newline", r_echo_icrnl, 0, 0),
    ROW("ECHOCARET echoes ^A as caret A", r_caret_ctrl_a, 0, 0),
    ROW("without ECHOCARET ^A is echoed as is", r_plain_ctrl_a, 0, 0),
    ROW("ECHOCARET echoes DEL as caret question mark", r_caret_del, 0, 0),
    ROW("ECHOCARET leaves tab alone", r_caret_not_tab, 0, 0),
    ROW("VSTOP holds the echo until VSTART", r_stop_holds_echo, 0, 0),
    ROW("a second VSTOP leaves output stopped", r_stop_twice_stays, 0, 0),
    ROW("IXANY: any character restarts output", r_ixany_restarts, 0, 0),
    ROW("VSTART while output runs is dropped", r_start_while_running_dropped, 0, 0),
    ROW("without IXON the stop character is data", r_ixon_off_data, 0, 0),
    ROW("VINTR discards the pending line", r_isig_intr_drops_line, 0, 0),
    ROW("VINTR is echoed after the line it discards", r_isig_intr_echo, 0, 0),
    ROW("NOFLSH: VINTR keeps the pending line", r_isig_noflsh_keeps_line, 0, 0),
    ROW("VQUIT discards the pending line", r_isig_quit_drops_line, 0, 0),
    ROW("VSUSP discards the pending line", r_isig_susp_drops_line, 0, 0),
    ROW("without ISIG the interrupt character is data", r_isig_off_intr_data, 0, 0),
    ROW("OPOST and ONLCR: newline goes out as return newline", r_onlcr, 0, 0),
    ROW("without OPOST output is unchanged", r_opost_off, 0, 0),
    ROW("OCRNL: return goes out as newline", r_ocrnl, 0, 0),
    ROW("ONOCR: no return at column 0", r_onocr_column_zero, 0, 0),
    ROW("ONOCR: a bare newline keeps the column", r_onocr_newline_keeps_column, 0, 0),
    ROW("ONOCR: backspace to column 0", r_onocr_after_backspace, 0, 0),
    ROW("ONLRET: newline returns to column 0", r_onlret, 0, 0),
    ROW("ONLCR returns to column 0 for ONOCR", r_onlcr_onocr, 0, 0),
    ROW("echo, then the slave's own output", r_echo_then_output, 0, 0),
    ROW("a canonical read smaller than the line takes it in pieces", r_canonical_read_in_pieces, 1111, 0),
    ROW("VEOL ends a line", r_veol_ends_line, 11, 0),
    ROW("a partial line is readable once not canonical", r_canonical_to_raw_readable, 1, 0),
    ROW("output beyond the queue reaches the master whole", r_long_output_arrives_whole, 1, 0),
    ROW("input beyond the queue reaches the slave whole", r_long_input_arrives_whole, 1, 0),
    ROW("a new pair starts at column 0", r_new_pair_at_column_zero, 1, 0),
    ROW("VMIN 0 VTIME 0 returns at once", r_vmin0_vtime0, 2, 0),
    ROW("VMIN 2 waits for the second byte", r_vmin2_waits_for_two, 2, 0),
    ROW("VMIN 0 VTIME 2 times out with 0", r_vmin0_vtime2_times_out, 0, 0),
    ROW("VMIN 2 VTIME 2 returns one byte after the interval", r_vmin2_vtime2_interbyte, 1, 0),
    ROW("VINTR signals the foreground process group", r_isig_intr_signals_foreground, 1, 0),
    ROW("flushing input drops a complete line", r_flush_input_complete_line, 301, 0),
    ROW("flushing input drops a partial line", r_flush_input_partial_line, 1, 0),
    ROW("flushing both directions drops the input", r_flush_both_input, 1, 0),
    ROW("FIONREAD counts complete lines", r_fionread_canonical, 3, 0),
    ROW("FIONREAD counts raw input", r_fionread_raw, 3, 0),
    ROW("window size set on the slave, read on the master", r_winsize_slave_to_master, 1, 0),
    ROW("window size set on the master, read on the slave", r_winsize_master_to_slave, 1, 0),
    ROW_BOARD("a new slave has this system's default settings", r_new_slave_defaults, 0, 0),
    ROW_BOARD("DEL echoes as caret question mark without ECHOCARET", r_del_echo_always_caret, 0, 0),
    ROW_BOARD("erase without ECHOE or ECHOCARET echoes caret question mark", r_erase_no_caret_echoes_caret, 0,
              0),
    ROW_BOARD("VEOF is echoed and backed over", r_eof_echo_backed_over, 0, 0),
    ROW_BOARD("flushing output drops what the master has not read", r_flush_output_unread, 0, 0),
    ROW_BOARD("kill with ECHOKILLERASE alone rubs the line out", r_kill_visual_without_echok, 0, 0),
    ROW_BOARD("raw input becomes editable when canonical", r_raw_to_canonical_editable, 1, 0),
    ROW_BOARD("FIONREAD is 0 below VMIN with VTIME 0", r_fionread_below_vmin, 0, 0),
};

ROWS_MAIN(rows)
