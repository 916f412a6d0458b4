// The init of the keyboard and mouse boots (tests/input/input_board_check.py).
// The display is the console; the emulator's input script types at the
// keyboard and moves the mouse, each step after this program has said on
// the serial port (fcom0) that it is ready for it ("kb: step NAME").  What
// the program sees it checks and counts ("kb: N checks, M failed"); what
// only the screen shows the check script judges from the snapshot taken at
// input_snap().
//
// Steps: a line typed at the console and echoed back; caps lock (and its
// LED); a held key's repetition; raw scan codes through the display, and
// characters again after; keys of the de and cz layouts; the
// screen-switch hot keys, also away from a screen under process control,
// seen on the display's status device;
// events on the keyboard multiplexer, the mouse multiplexer, the mouse and
// the keyboard nodes (the wheel and buttons 4 and 5 of a five-button
// mouse); the mouse still reporting, wheel and all, after a broken packet
// has made its driver reset it; and the keyboard typing at the console
// again once put back into the display's multiplexer.

#define static_assert _Static_assert
#include "fs_user.h"
#include "sys/termios.h"
#include "sys/ttycom.h"

int __nanosleep50(const struct timespec* t, struct timespec* rest);

struct pollfd {
    int fd;
    short events, revents;
};
int poll(struct pollfd* fds, unsigned n, int timeout);
#define POLLIN 0x0001

#define VT_SETMODE 0x80087602UL
#define VT_RELDISP 0x20007604UL
#define VT_AUTO 0
#define VT_PROCESS 1
#define WSDISPLAYIO_ADDSCREEN 0x800C574EUL
#define WSDISPLAYIO_GETACTIVESCREEN 0x40045754UL
#define WSDISPLAYIO_SETVERSION 0x80045760UL

// The input devices' requests and records.
#define WSKBDIO_GETLEDS 0x4004570CUL
#define WSKBDIO_SETMODE 0x80045713UL
#define WSKBDIO_SETENCODING 0x80045710UL
#define KB_US 0x0200
#define KB_DE 0x0300
#define KB_CZ 0x1500
#define WSKBDIO_SETVERSION 0x80045719UL
#define WSMOUSEIO_SETVERSION 0x80045729UL
#define WSMUXIO_SETVERSION 0x80045760UL
#define WSMUXIO_ADD_DEVICE 0x80085761UL
#define WSKBD_TRANSLATED 0
#define WSKBD_RAW 1
#define WSKBD_LED_CAPS 0x1
#define WSEVENT_VERSION 1
#define WSMUX_KBD 2
#define WSCONS_EVENT_KEY_UP 1
#define WSCONS_EVENT_KEY_DOWN 2
#define WSCONS_EVENT_MOUSE_UP 4
#define WSCONS_EVENT_MOUSE_DOWN 5
#define WSCONS_EVENT_MOUSE_DELTA_X 6
#define WSCONS_EVENT_MOUSE_DELTA_Y 7
#define WSCONS_EVENT_MOUSE_ABSOLUTE_X 8
#define WSCONS_EVENT_MOUSE_ABSOLUTE_Y 9
#define WSCONS_EVENT_MOUSE_DELTA_Z 10
#define WSCONS_EVENT_SCREEN_SWITCH 12

struct wsevent {
    unsigned type;
    int value;
    int64_t tv_sec;
    int tv_nsec, tv_reserved;
};
_Static_assert(sizeof(struct wsevent) == 24, "event record");

struct wsmux_device {
    int type, idx;
};
_Static_assert(sizeof(struct wsmux_device) == 8, "multiplexer member record");

struct vt_mode {
    int8_t mode, waitv;
    int16_t relsig, acqsig, frsig;
};
_Static_assert(sizeof(struct vt_mode) == 8, "mode record");

struct addscreen {
    int32_t idx;
    const char* screentype;
    const char* emul;
};
_Static_assert(sizeof(struct addscreen) == 12, "add-screen record");

// Set-1 key codes of the keys the script presses.
#define KEY_B 0x30
#define KEY_C 0x2e

static int checks, failed;

#define EXPECT(c)                                              \
    do {                                                       \
        checks++;                                              \
        if (!(c)) {                                            \
            printf("kb: FAIL %s (line %d)\n", #c, __LINE__);   \
            failed++;                                          \
        }                                                      \
    } while (0)

static int con = -1;

// The check script's snapshot point; it must stay a real call.
__attribute__((noinline)) void input_snap(void) { __asm__ volatile("" ::: "memory"); }

static void nap(int ms) {
    const struct timespec t = {ms / 1000, (ms % 1000) * 1000000, 0};
    __nanosleep50(&t, NULL);
}

static void step(const char* name) {
    printf("kb: step %s\n", name);
    user_console_drain();
}

// Whether fd has something to read within ms milliseconds.
static int readable(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
}

// A line from the console, without its end; -1 when none comes in time.
static int get_line(char* buf, int size) {
    int n = 0;
    while (n < size - 1) {
        if (!readable(con, 20000)) return -1;
        const int r = read(con, buf + n, (size_t)(size - 1 - n));
        if (r <= 0) return -1;
        n += r;
        if (buf[n - 1] == '\n') {
            n--;
            break;
        }
    }
    buf[n] = '\0';
    return n;
}

static int same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

static void con_put(const char* s) { EXPECT(write(con, s, strlen(s)) == (int)strlen(s)); }

static int count_of(const char* s, char c) {
    int n = 0;
    for (; *s; s++) n += *s == c;
    return n;
}

// The next event of fd within ms milliseconds; 0 when none.
static int next_event(int fd, struct wsevent* ev, int ms) {
    if (!readable(fd, ms)) return 0;
    return read(fd, ev, sizeof *ev) == (int)sizeof *ev;
}

// Events until the queue stays quiet for quiet_ms; how many, into evs.
static int events(int fd, struct wsevent* evs, int max, int first_ms, int quiet_ms) {
    int n = 0;
    while (n < max && next_event(fd, &evs[n], n == 0 ? first_ms : quiet_ms)) {
        printf("kb: event %u %d\n", evs[n].type, evs[n].value);
        n++;
    }
    return n;
}

static int has(const struct wsevent* evs, int n, unsigned type, int value) {
    for (int i = 0; i < n; i++)
        if (evs[i].type == type && evs[i].value == value) return 1;
    return 0;
}

static void session(void) {
    // The prompt is on the screen before the keys come.
    con_put("login: ");
    (void)ioctl(con, TIOCDRAIN);
    step("session");
    char line[64];
    const int n = get_line(line, sizeof line);
    EXPECT(n >= 0);
    if (n < 0) return;
    printf("kb: line %s\n", line);
    con_put("echo: ");
    con_put(line);
    con_put("\r\n");
    EXPECT(same(line, "hello sorvik"));
    (void)ioctl(con, TIOCDRAIN);
    input_snap();
}

static void caps_lock(void) {
    step("caps");
    char line[64];
    EXPECT(get_line(line, sizeof line) == 1 && line[0] == 'A');
    int leds = -1;
    EXPECT(ioctl(con, WSKBDIO_GETLEDS, &leds) == 0 && leds == WSKBD_LED_CAPS);
    step("caps-off");
    EXPECT(get_line(line, sizeof line) == 1 && line[0] == 'a');
    EXPECT(ioctl(con, WSKBDIO_GETLEDS, &leds) == 0 && leds == 0);
}

// j held 350 ms: no repeat yet; k held 1050 ms: the press and repeats at
// 400, 500, ..., 1000 ms.
static void repeat(void) {
    step("repeat");
    char line[64];
    const int n = get_line(line, sizeof line);
    printf("kb: repeated %s\n", n >= 0 ? line : "(nothing)");
    EXPECT(n >= 0 && count_of(line, 'j') == 1 && count_of(line, 'k') == 8 && n == 9);
}

// The console without input processing, a byte a read; *saved gets what
// it was.
static void raw_console(struct termios* saved) {
    EXPECT(ioctl(con, TIOCGETA, saved) == 0);
    struct termios t = *saved;
    t.c_iflag = 0;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    EXPECT(ioctl(con, TIOCSETA, &t) == 0);
}

static void raw_mode(void) {
    struct termios saved;
    raw_console(&saved);
    int mode = WSKBD_RAW;
    EXPECT(ioctl(con, WSKBDIO_SETMODE, &mode) == 0);
    step("raw");
    // a, then the right arrow: its codes after the extended prefix.
    static const uint8_t want[6] = {0x1e, 0x9e, 0xe0, 0x4d, 0xe0, 0xcd};
    uint8_t got[6];
    int n = 0;
    while (n < 6 && readable(con, 5000)) {
        const int r = read(con, got + n, (size_t)(6 - n));
        if (r <= 0) break;
        n += r;
    }
    printf("kb: raw %d bytes:", n);
    for (int i = 0; i < n; i++) printf(" %02x", got[i]);
    printf("\n");
    int equal = n == 6;
    for (int i = 0; i < n && i < 6; i++) equal &= got[i] == want[i];
    EXPECT(equal);
    mode = WSKBD_TRANSLATED;
    EXPECT(ioctl(con, WSKBDIO_SETMODE, &mode) == 0);
    EXPECT(ioctl(con, TIOCSETA, &saved) == 0);
    // Translated again: keys type characters.
    step("translated");
    char line[64];
    const int k = get_line(line, sizeof line);
    printf("kb: translated: %s\n", k >= 0 ? line : "(nothing)");
    EXPECT(k >= 0 && same(line, "ok"));
}

static int active_screen(int stat) {
    int n = -2;
    if (ioctl(stat, WSDISPLAYIO_GETACTIVESCREEN, &n) != 0) return -2;
    return n;
}

// The switch event for screen want on the status device, then want active.
static int switched_to(int stat, int want) {
    struct wsevent ev;
    int seen = 0;
    while (!seen && next_event(stat, &ev, 3000)) {
        printf("kb: status event %u %d\n", ev.type, ev.value);
        seen = ev.type == WSCONS_EVENT_SCREEN_SWITCH && ev.value == want;
    }
    for (int i = 0; i < 40 && active_screen(stat) != want; i++) nap(50);
    return seen && active_screen(stat) == want;
}

// National layouts typing at the console in raw mode, up to a 'q': a key
// whose keysym lies beyond ISO Latin-1 sends nothing, never its low byte
// (de's AltGr+E, the euro, was 0xAC; cz's e, s and c with caron were ESC,
// 'a' and CR); Latin-1 keysyms arrive as their byte.
static void layout_keys(uint32_t layout, const char* name, const char* want) {
    struct termios saved;
    raw_console(&saved);
    EXPECT(ioctl(con, WSKBDIO_SETENCODING, &layout) == 0);
    step(name);
    uint8_t got[16];
    int n = 0;
    while (n < (int)sizeof got && readable(con, 5000)) {
        const int r = read(con, got + n, 1);
        if (r <= 0) break;
        if (got[n] == 'q') break;
        n++;
    }
    printf("kb: %s %d bytes:", name, n);
    for (int i = 0; i < n; i++) printf(" %02x", got[i]);
    printf("\n");
    int equal = n == (int)strlen(want);
    for (int i = 0; equal && i < n; i++) equal = got[i] == (uint8_t)want[i];
    EXPECT(equal);
    uint32_t us = KB_US;
    EXPECT(ioctl(con, WSKBDIO_SETENCODING, &us) == 0);
    EXPECT(ioctl(con, TIOCSETA, &saved) == 0);
}

static void layouts(void) {
    // AltGr+E (the euro), then the key right of 0 (sharp s).
    layout_keys(KB_DE, "layout-de", "\xdf");
    // The keys 2, 3, 4 (e, s, c with caron) and 7 (y acute).
    layout_keys(KB_CZ, "layout-cz", "\xfd");
}

static void screens(void) {
    const int cfg = open("/dev/ttyEcfg", O_RDWR);
    EXPECT(cfg >= 0);
    for (int i = 1; i <= 2; i++) {
        struct addscreen a = {i, NULL, NULL};
        EXPECT(ioctl(cfg, WSDISPLAYIO_ADDSCREEN, &a) == 0);
    }
    const int stat = open("/dev/ttyEstat", O_RDONLY);
    EXPECT(stat >= 0);
    // The status queue's layout is set through a screen.
    int version = WSEVENT_VERSION;
    EXPECT(ioctl(con, WSDISPLAYIO_SETVERSION, &version) == 0);
    EXPECT(active_screen(stat) == 0);

    step("switch");  // Ctrl+Alt+F2
    EXPECT(switched_to(stat, 1));

    // Screen 1 under process control: the hot key asks it to let go.
    const int tty1 = open("/dev/ttyE1", O_RDWR);
    EXPECT(tty1 >= 0);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    EXPECT(sigprocmask(SIG_BLOCK, &usr1, NULL) == 0);
    struct vt_mode m;
    memset(&m, 0, sizeof m);
    m.mode = VT_PROCESS;
    m.relsig = SIGUSR1;
    m.acqsig = SIGUSR1;
    EXPECT(ioctl(tty1, VT_SETMODE, &m) == 0);
    step("switch-process");  // Ctrl+Alt+F3
    const struct timespec t = {5, 0, 0};
    EXPECT(sigtimedwait(&usr1, NULL, &t) == SIGUSR1);
    EXPECT(active_screen(stat) == 1);
    EXPECT(ioctl(tty1, VT_RELDISP, 1) == 0);
    EXPECT(switched_to(stat, 2));
    m.mode = VT_AUTO;
    EXPECT(ioctl(tty1, VT_SETMODE, &m) == 0);

    step("switch-back");  // Ctrl+Alt+F1
    EXPECT(switched_to(stat, 0));
    nap(500);  // the hot keys' releases, before anything reads events
    close(tty1);
    close(stat);
    close(cfg);
}

static int open_events(const char* path, unsigned long setversion) {
    const int fd = open(path, O_RDONLY);
    EXPECT(fd >= 0);
    int version = WSEVENT_VERSION;
    EXPECT(fd < 0 || ioctl(fd, setversion, &version) == 0);
    return fd;
}

static void key_events(const char* path, unsigned long setversion, const char* name, int key) {
    const int fd = open_events(path, setversion);
    if (fd < 0) return;
    step(name);
    struct wsevent ev[8];
    const int n = events(fd, ev, 8, 5000, 500);
    EXPECT(n == 2 && ev[0].type == WSCONS_EVENT_KEY_DOWN && ev[0].value == key &&
           ev[1].type == WSCONS_EVENT_KEY_UP && ev[1].value == key);
    close(fd);
}

// mouse 5 -3, the wheel one way and the other, buttons 4 and 5 (the
// script's 8 and 16) down and up.
static void mouse_events(int fd) {
    struct wsevent ev[32];
    const int n = events(fd, ev, 32, 5000, 500);
    EXPECT(has(ev, n, WSCONS_EVENT_MOUSE_DELTA_X, 5) && has(ev, n, WSCONS_EVENT_MOUSE_DELTA_Y, -3));
    EXPECT(has(ev, n, WSCONS_EVENT_MOUSE_DELTA_Z, 1) && has(ev, n, WSCONS_EVENT_MOUSE_DELTA_Z, -1));
    EXPECT(has(ev, n, WSCONS_EVENT_MOUSE_DOWN, 3) && has(ev, n, WSCONS_EVENT_MOUSE_UP, 3));
    EXPECT(has(ev, n, WSCONS_EVENT_MOUSE_DOWN, 4) && has(ev, n, WSCONS_EVENT_MOUSE_UP, 4));
}

static void input_events(void) {
    key_events("/dev/wsmux1", WSMUXIO_SETVERSION, "mux1", KEY_B);

    int fd = open_events("/dev/wsmux0", WSMUXIO_SETVERSION);
    if (fd >= 0) {
        step("mux0");
        mouse_events(fd);
        close(fd);
    }

    // Opening the mouse's own node takes it out of its multiplexer.
    fd = open_events("/dev/wsmouse0", WSMOUSEIO_SETVERSION);
    if (fd >= 0) {
        step("mouse");
        mouse_events(fd);
        // A packet cut short: the driver resets the mouse and finds its
        // wheel again; what moves afterwards still arrives whole.
        step("gap");
        struct wsevent ev[64];
        const int n = events(fd, ev, 64, 5000, 10000);
        int ones = 0;
        for (int i = 0; i < n; i++) ones += ev[i].type == WSCONS_EVENT_MOUSE_DELTA_X && ev[i].value == 1;
        printf("kb: %d of 3 moves before the reset arrived\n", ones);
        EXPECT(ones < 3);
        EXPECT(has(ev, n, WSCONS_EVENT_MOUSE_DELTA_X, 7) && has(ev, n, WSCONS_EVENT_MOUSE_DELTA_Z, -1));
        close(fd);
    }

    key_events("/dev/wskbd0", WSKBDIO_SETVERSION, "kbd", KEY_C);
    // The keyboard's own open took it out of the display's multiplexer:
    // back in, it types at the console again.
    fd = open("/dev/wsmux1", O_WRONLY);
    EXPECT(fd >= 0);
    struct wsmux_device d = {WSMUX_KBD, 0};
    EXPECT(fd < 0 || ioctl(fd, WSMUXIO_ADD_DEVICE, &d) == 0);
    if (fd >= 0) close(fd);
    step("rejoined");
    char line[64];
    const int n = get_line(line, sizeof line);
    printf("kb: rejoined: %s\n", n >= 0 ? line : "(nothing)");
    EXPECT(n >= 0 && same(line, "back"));
}

// The console and the report port (fcom0); 0 when the console is missing.
static int board_start(void) {
    con = open("/dev/console", O_RDWR);
    const int rep = open("/dev/fcom0", O_RDWR);
    if (rep < 0) {
        if (con >= 0) write(con, "kb: no fcom0\r\n", 14);
        reboot(RB_HALT, NULL);
    }
    struct termios t;
    if (ioctl(rep, TIOCGETA, &t) == 0) {
        t.c_iflag = 0;
        t.c_oflag = OPOST | ONLCR;
        t.c_lflag = 0;
        t.c_cflag = CS8 | CLOCAL;
        (void)ioctl(rep, TIOCSETA, &t);
    }
    user_out_fd = rep;
    user_out_on = 1;
    EXPECT(con >= 0);
    return con >= 0;
}

static void board_end(int howto) {
    printf("kb: %d checks, %d failed\n", checks, failed);
    user_console_drain();
    reboot(howto, NULL);
}

// The USB boot's init (usb_input_board.c) takes the steps without this.
#ifndef INPUT_BOARD_STEPS_ONLY
int main(void) {
    if (board_start()) {
        session();
        caps_lock();
        repeat();
        raw_mode();
        layouts();
        screens();
        input_events();
    }
    board_end(RB_HALT);
    return 0;
}
#endif
