// The init of the screen-switching boot: on a display without the console
// it adds screens 0 and 1, takes screen 0 under process control and goes
// through the switch protocol as a graphical server would: the release
// signal answered with 1 and with 0, the acquire signal answered with 2,
// a release left unanswered (the display gives up after 5 seconds), a
// second controller refused, and a controller killed (the next switch goes
// through).  The signals are blocked and taken with sigtimedwait, so no
// handler runs.  It prints "vtsw: N checks, M failed" and halts.

#include "fs_user.h"

int __nanosleep50(const struct timespec* t, struct timespec* rest);
int pipe(int* fds);

// The virtual-terminal requests and the display's add-screen request.
#define VT_SETMODE 0x80087602UL
#define VT_GETMODE 0x40087603UL
#define VT_RELDISP 0x20007604UL
#define VT_ACTIVATE 0x20007605UL
#define VT_WAITACTIVE 0x20007606UL
#define VT_GETACTIVE 0x40047607UL
#define VT_OPENQRY 0x40047601UL
#define VT_GETSTATE 0x40067664UL
#define VGA_IDENT 0xC0185671UL
#define VT_AUTO 0
#define VT_PROCESS 1
#define WSDISPLAYIO_ADDSCREEN 0x800C574EUL

struct vt_mode {
    int8_t mode, waitv;
    int16_t relsig, acqsig, frsig;
};
_Static_assert(sizeof(struct vt_mode) == 8, "mode record");

struct vt_stat {
    uint16_t v_active, v_signal, v_state;
};
_Static_assert(sizeof(struct vt_stat) == 6, "state record");

struct ident {
    char name[16];
    int32_t rmajor, rminor;
};
_Static_assert(sizeof(struct ident) == 24, "identification record");

struct addscreen {
    int32_t idx;
    const char* screentype;
    const char* emul;
};
_Static_assert(sizeof(struct addscreen) == 12, "add-screen record");

static int checks, failed;

#define EXPECT(c)                                                \
    do {                                                         \
        checks++;                                                \
        if (!(c)) {                                              \
            printf("vtsw: FAIL %s (line %d)\n", #c, __LINE__);   \
            failed++;                                            \
        }                                                        \
    } while (0)

static int fd0 = -1;

static void nap(int ms) {
    const struct timespec t = {ms / 1000, (ms % 1000) * 1000000, 0};
    __nanosleep50(&t, NULL);
}

static int active(void) {
    int n = -1;
    if (ioctl(fd0, VT_GETACTIVE, &n) != 0) return -1;
    return n;
}

// The active terminal once the display's asynchronous show has run.
static int active_after(int want) {
    for (int i = 0; i < 20 && active() != want; i++) nap(50);
    return active();
}

// Whether sig arrives within two seconds.
static int got(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    const struct timespec t = {2, 0, 0};
    return sigtimedwait(&set, NULL, &t) == sig;
}

static int set_mode(int fd, int mode) {
    struct vt_mode m;
    memset(&m, 0, sizeof m);
    m.mode = (int8_t)mode;
    m.relsig = SIGUSR1;
    m.acqsig = SIGUSR2;
    return ioctl(fd, VT_SETMODE, &m);
}

static int controlled(void) {
    struct vt_mode m;
    memset(&m, 0xff, sizeof m);
    if (ioctl(fd0, VT_GETMODE, &m) != 0) return -1;
    return m.mode == VT_PROCESS;
}

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    user_console_ignore_input();

    const int cfg = open("/dev/ttyEcfg", O_RDWR);
    EXPECT(cfg >= 0);
    for (int i = 0; i < 2; i++) {
        struct addscreen a = {i, NULL, NULL};
        EXPECT(ioctl(cfg, WSDISPLAYIO_ADDSCREEN, &a) == 0);
    }
    fd0 = open("/dev/ttyE0", O_RDWR);
    EXPECT(fd0 >= 0);
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGUSR1);
    sigaddset(&both, SIGUSR2);
    EXPECT(sigprocmask(SIG_BLOCK, &both, NULL) == 0);

    EXPECT(active() == 1);
    // Terminal 1 is open, terminal 2 exists and is free.
    int n = -1;
    EXPECT(ioctl(fd0, VT_OPENQRY, &n) == 0 && n == 2);
    struct vt_stat st;
    memset(&st, 0xff, sizeof st);
    EXPECT(ioctl(fd0, VT_GETSTATE, &st) == 0 && st.v_active == 1 && st.v_signal == 0 && st.v_state == 0x2);
    struct ident id;
    memset(&id, 0xff, sizeof id);
    EXPECT(ioctl(fd0, VGA_IDENT, &id) == 0 && id.name[0] == 'w' && id.name[9] == 0 && id.name[15] == 0 &&
           id.rmajor == 3 && id.rminor == 32);
    errno = 0;
    EXPECT(ioctl(fd0, VT_ACTIVATE, 0) == -1 && errno == EINVAL);
    errno = 0;
    EXPECT(ioctl(fd0, VT_ACTIVATE, 9) == -1 && errno == EINVAL);
    EXPECT(set_mode(fd0, VT_PROCESS) == 0);

    // Released with 1: the switch goes on.
    EXPECT(ioctl(fd0, VT_ACTIVATE, 2) == 0);
    EXPECT(got(SIGUSR1));
    EXPECT(active() == 1);
    EXPECT(ioctl(fd0, VT_RELDISP, 1) == 0);
    EXPECT(ioctl(fd0, VT_WAITACTIVE, 2) == 0);  // sleeps until the show has run
    EXPECT(active() == 2);

    // Back: the acquire signal, answered with 2.
    EXPECT(ioctl(fd0, VT_ACTIVATE, 1) == 0);
    EXPECT(got(SIGUSR2));
    EXPECT(ioctl(fd0, VT_RELDISP, 2) == 0);
    EXPECT(active() == 1);

    // Refused with 0: the screen stays.
    EXPECT(ioctl(fd0, VT_ACTIVATE, 2) == 0);
    EXPECT(got(SIGUSR1));
    EXPECT(ioctl(fd0, VT_RELDISP, 0) == 0);
    nap(200);
    EXPECT(active() == 1);

    // No answer: after 5 seconds the display gives up and a late answer
    // finds nothing pending.
    EXPECT(ioctl(fd0, VT_ACTIVATE, 2) == 0);
    EXPECT(got(SIGUSR1));
    nap(6000);
    EXPECT(active() == 1);
    errno = 0;
    EXPECT(ioctl(fd0, VT_RELDISP, 1) == -1 && errno == EINVAL);

    // A child takes the screen; a second controller is refused while it
    // lives, and once it is killed a switch goes through.
    EXPECT(set_mode(fd0, VT_AUTO) == 0);
    EXPECT(controlled() == 0);
    const int child = fork();
    if (child == 0) {
        const int fd = open("/dev/ttyE0", O_RDWR);
        if (fd < 0 || set_mode(fd, VT_PROCESS) != 0) raw_exit(1);
        sigset_t none;
        sigemptyset(&none);
        for (;;) sigsuspend(&none);
    }
    EXPECT(child > 0);
    for (int i = 0; i < 40 && controlled() != 1; i++) nap(50);
    EXPECT(controlled() == 1);
    errno = 0;
    EXPECT(set_mode(fd0, VT_PROCESS) == -1 && errno == EBUSY);
    EXPECT(kill(child, SIGKILL) == 0);
    int status = 0;
    EXPECT(__wait450(child, &status, 0, NULL) == child);
    EXPECT(ioctl(fd0, VT_ACTIVATE, 2) == 0);
    EXPECT(active_after(2) == 2);
    EXPECT(controlled() == 0);

    printf("vtsw: %d checks, %d failed\n", checks, failed);
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
