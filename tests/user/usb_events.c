// The USB control device from user space, as init on a root of its own
// (tests/usb/): the device-information records of every address in both
// forms, the descriptors of every device read through the control
// request ioctl (printed in hex for an independent decoder), the event
// node's refusals, then the events of the boot and of whatever the run
// plugs in and pulls out, each burst waited for in turn by poll, by
// kevent, by SIGIO and by a blocking read, the records read in the
// 1296-byte and the 400-byte form alternately.  When nothing has happened
// for a while the records are listed again and the program halts.
//
// Records are laid out here by their documented byte offsets, not by the
// kernel's headers.  Lines: "usbinfo: ...", "usbdesc: ...", "usbev: ...",
// then "usbev: passed" or "usbev: failed, N checks".

#include "fs_user.h"
#include "ipc_user.h"

#define O_NONBLOCK 0x4
#define FIONBIO 0x8004667eUL
#define FIOASYNC 0x8004667dUL
#define USB_REQUEST 0xc0185501UL
#define USB_DEVICEINFO 0xc4f45504UL
#define USB_DEVICEINFO_OLD 0xc1745504UL
#define USB_DEVICESTATS 0x40105505UL
#define EVFILT_READ 0u
#define EVFILT_WRITE 1u
#define EV_ADD 0x1u
#define SIGIO 23
#define ITIMER_REAL 0
#define EVENT_NEW 1296
#define EVENT_OLD 400
// The first burst's wait, and each later one's: a run that long without
// events ends the watch.  Woken, the program lets the kernel's attach
// lines out before it prints its own.
#define FIRST_MS 30000
#define QUIET_MS 6000
#define SETTLE_MS 1500

int ioctl(int fd, unsigned long cmd, ...);

struct itimerval {
    struct timeval it_interval, it_value;
};
int __setitimer50(int which, const struct itimerval* v, struct itimerval* ov);
int __nanosleep50(const struct timespec* req, struct timespec* rem);

static int fails;
#define EXPECT(c)                                                                         \
    do {                                                                                  \
        if (!(c)) {                                                                       \
            printf("usbev: check failed: %s (line %d, errno %d)\n", #c, __LINE__, errno); \
            fails++;                                                                      \
        }                                                                                 \
    } while (0)

static uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static unsigned get16(const uint8_t* p) { return p[0] | p[1] << 8; }

// A text field: printable bytes as they are, others as \xHH; it must end
// in a NUL inside the field unless UNTERMINATED_OK, and be zero after it.
static void text(char* out, size_t room, const uint8_t* f, size_t n, int unterminated_ok) {
    size_t k = 0, i = 0;
    for (; i < n && f[i] != 0 && k + 5 < room; i++) {
        if (f[i] >= 0x20 && f[i] < 0x7f && f[i] != '"' && f[i] != '\\')
            out[k++] = (char)f[i];
        else
            k += (size_t)snprintf(out + k, room - k, "\\x%02x", f[i]);
    }
    out[k] = '\0';
    if (!unterminated_ok) EXPECT(i < n);
    for (size_t j = i + 1; j < n; j++)
        if (f[j] != 0) {
            printf("usbev: byte %u of a text field is 0x%02x after its end\n", (unsigned)j, f[j]);
            fails++;
            break;
        }
}

static char line[2048];

// One device-information record as a line, the same for both forms
// (the serial number only in the new one).
static void format_info(const uint8_t* r, int old) {
    static char product[400], vendor[400], serial[400], release[16], names[80];
    const size_t tlen = old ? 128 : 384;
    const uint8_t* ids = r + (old ? 272 : 1168);
    const uint8_t* rest = r + (old ? 284 : 1180);
    const uint8_t* devnames = r + (old ? 292 : 1188);
    const uint8_t* ports = r + (old ? 356 : 1252);
    text(product, sizeof product, r + 8, tlen, 0);
    text(vendor, sizeof vendor, r + (old ? 136 : 392), tlen, 0);
    text(release, sizeof release, r + (old ? 264 : 776), 8, 0);
    serial[0] = '\0';
    if (!old) text(serial, sizeof serial, r + 784, 384, 0);
    size_t k = 0;
    names[0] = '\0';
    for (int i = 0; i < 4; i++) {
        char one[40];
        text(one, sizeof one, devnames + 16 * i, 16, 0);
        if (one[0] != '\0') k += (size_t)snprintf(names + k, sizeof names - k, "%s%s", k ? "," : "", one);
    }
    if (k == 0) snprintf(names, sizeof names, "-");
    const unsigned nports = get32(rest + 4);
    int n = snprintf(line, sizeof line,
                     "bus=%u addr=%u cookie=%u vendor=\"%s\" product=\"%s\" release=%s ids=0x%04x:0x%04x "
                     "bcd=0x%04x class=%u/%u/%u config=%u speed=%u power=%u nports=%u drivers=%s",
                     r[0], r[1], (unsigned)get32(r + 4), vendor, product, release, get16(ids + 2), get16(ids),
                     get16(ids + 4), ids[6], ids[7], ids[8], ids[9], ids[10], (unsigned)get32(rest), nports, names);
    if (nports != 0) {
        n += snprintf(line + n, sizeof line - (size_t)n, " ports=");
        for (unsigned i = 0; i < nports && i < 16; i++)
            n += snprintf(line + n, sizeof line - (size_t)n, "%s%u", i ? "," : "", ports[i]);
    }
    if (!old) snprintf(line + n, sizeof line - (size_t)n, " serial=\"%s\"", serial);
}

static uint8_t rec[EVENT_NEW];

// Both records of every address of the bus: the new form's address 0 is
// the table's slot (empty), the old form refuses it.
static void list_devices(const char* when, int bus) {
    int seen = 0;
    for (int addr = 0; addr < 128; addr++) {
        memset(rec, 0, sizeof rec);
        rec[1] = (uint8_t)addr;
        const int rn = ioctl(bus, USB_DEVICEINFO, rec);
        const int en = errno;
        if (rn == 0) {
            EXPECT(rec[1] == addr);
            format_info(rec, 0);
            printf("usbinfo: %s new %s\n", when, line);
            seen++;
        } else {
            EXPECT(en == ENXIO);
        }
        memset(rec, 0, sizeof rec);
        rec[1] = (uint8_t)addr;
        const int ro = ioctl(bus, USB_DEVICEINFO_OLD, rec);
        if (addr == 0) {
            EXPECT(ro == -1 && errno == EINVAL);
        } else if (ro == 0) {
            EXPECT(rn == 0);
            format_info(rec, 1);
            printf("usbinfo: %s old %s\n", when, line);
        } else {
            EXPECT(rn != 0 && errno == ENXIO);
        }
    }
    printf("usbinfo: %s %d devices\n", when, seen);
}

// The control request record: address, SETUP, data, flags, actual length.
struct ctl_request {
    int addr;
    uint8_t setup[8];
    void* data;
    int flags;
    int actlen;
};
_Static_assert(sizeof(struct ctl_request) == 24, "the control request record is 24 bytes");
_Static_assert(__builtin_offsetof(struct ctl_request, data) == 12, "data pointer at 12");
_Static_assert(__builtin_offsetof(struct ctl_request, actlen) == 20, "actual length at 20");
#define SHORT_OK 0x4

static uint8_t data[1024];

// A control request through the bus node; the actual length, or -1 with errno.
static int request(int fd, int addr, int type, int req, int value, int index, int len, int flags) {
    struct ctl_request r;
    memset(&r, 0, sizeof r);
    r.addr = addr;
    r.setup[0] = (uint8_t)type;
    r.setup[1] = (uint8_t)req;
    r.setup[2] = (uint8_t)value;
    r.setup[3] = (uint8_t)(value >> 8);
    r.setup[4] = (uint8_t)index;
    r.setup[5] = (uint8_t)(index >> 8);
    r.setup[6] = (uint8_t)len;
    r.setup[7] = (uint8_t)(len >> 8);
    r.data = data;
    r.flags = flags;
    r.actlen = -7;
    memset(data, 0xee, sizeof data);
    if (ioctl(fd, USB_REQUEST, &r) != 0) return -1;
    // Nothing past what the device gave is written.
    for (int i = r.actlen; i < (int)sizeof data; i++)
        if (data[i] != 0xee) {
            printf("usbdesc: byte %d written past the actual length %d\n", i, r.actlen);
            fails++;
            break;
        }
    return r.actlen;
}

static void print_hex(int addr, const char* what, int n) {
    int k = snprintf(line, sizeof line, "usbdesc: addr=%d %s", addr, what);
    for (int i = 0; i < n && k + 4 < (int)sizeof line; i++)
        k += snprintf(line + k, sizeof line - (size_t)k, " %02x", data[i]);
    printf("%s\n", line);
}

// The descriptors of the device at ADDR as it answers them now.
static void read_descriptors(int fd, int addr, int is_hub) {
    int n = request(fd, addr, 0x80, 6, 0x0100, 0, 18, 0);
    EXPECT(n == 18);
    if (n != 18) return;
    print_hex(addr, "device", n);
    const int nconf = data[17];
    for (int c = 0; c < nconf; c++) {
        n = request(fd, addr, 0x80, 6, 0x0200 | c, 0, 9, 0);
        EXPECT(n == 9);
        if (n != 9) continue;
        const int total = (int)get16(data + 2);
        EXPECT(total >= 9 && total <= (int)sizeof data);
        if (total < 9 || total > (int)sizeof data) continue;
        n = request(fd, addr, 0x80, 6, 0x0200 | c, 0, total, 0);
        EXPECT(n == total);
        char what[24];
        snprintf(what, sizeof what, "config%d", c);
        if (n > 0) print_hex(addr, what, n);
    }
    n = request(fd, addr, 0x80, 6, 0x0300, 0, 255, SHORT_OK);
    EXPECT(n >= 4);
    if (n > 0) print_hex(addr, "string0", n);
    for (int s = 1; s <= 3; s++) {
        n = request(fd, addr, 0x80, 6, 0x0300 | s, 0x0409, 255, SHORT_OK);
        char what[24];
        snprintf(what, sizeof what, "string%d", s);
        if (n >= 0)
            print_hex(addr, what, n);
        else
            printf("usbdesc: addr=%d %s errno %d\n", addr, what, errno);
    }
    if (is_hub) {
        n = request(fd, addr, 0xa0, 6, 0x2900, 0, 255, SHORT_OK);
        EXPECT(n >= 7);
        if (n > 0) print_hex(addr, "hub", n);
    }
}

// Every attached device's descriptors, and the root hub's answers to the
// control ioctl's edges.
static void descriptors(int bus, int bus_ro) {
    for (int addr = 1; addr < 128; addr++) {
        memset(rec, 0, sizeof rec);
        rec[1] = (uint8_t)addr;
        if (ioctl(bus, USB_DEVICEINFO, rec) != 0) continue;
        read_descriptors(bus, addr, rec[1174] == 9);
    }
    // The root hub: without the short flag a short answer is an error;
    // the device status says self-powered; a request without a data stage
    // moves nothing; the configuration is 1.
    int n = request(bus, 1, 0x80, 6, 0x0200, 0, 255, 0);
    EXPECT(n == -1 && errno == EIO);
    n = request(bus, 1, 0x80, 6, 0x0200, 0, 255, SHORT_OK);
    EXPECT(n == 25);
    n = request(bus, 1, 0x80, 0, 0, 0, 2, 0);
    EXPECT(n == 2 && data[0] == 1 && data[1] == 0);
    n = request(bus, 1, 0x00, 1, 0, 0, 0, 0);
    EXPECT(n == 0 && data[0] == 0xee);
    n = request(bus, 1, 0x80, 8, 0, 0, 1, 0);
    EXPECT(n == 1 && data[0] == 1);
    // Each root port's status, for the run to compare.
    n = request(bus, 1, 0xa0, 6, 0x2900, 0, 255, SHORT_OK);
    const int nports = n >= 3 ? data[2] : 0;
    for (int p = 1; p <= nports; p++) {
        n = request(bus, 1, 0xa3, 0, 0, p, 4, 0);
        EXPECT(n == 4);
        if (n == 4) printf("usbdesc: addr=1 port%d status 0x%04x change 0x%04x\n", p, get16(data), get16(data + 2));
    }
    // Refusals: a data stage over 32768 bytes, addresses out of range or
    // empty, a request the root hub fails, a node open only for reading.
    EXPECT(request(bus, 1, 0x80, 6, 0x0100, 0, 32769, 0) == -1 && errno == EINVAL);
    EXPECT(request(bus, 128, 0x80, 6, 0x0100, 0, 18, 0) == -1 && errno == EINVAL);
    EXPECT(request(bus, -1, 0x80, 6, 0x0100, 0, 18, 0) == -1 && errno == EINVAL);
    EXPECT(request(bus, 127, 0x80, 6, 0x0100, 0, 18, 0) == -1 && errno == EINVAL);
    EXPECT(request(bus, 1, 0x00, 5, 128, 0, 0, 0) == -1 && errno == EIO);
    EXPECT(request(bus_ro, 1, 0x80, 6, 0x0100, 0, 18, 0) == -1 && errno == EBADF);
    uint32_t stats[4] = {0xdead, 0xdead, 0xdead, 0xdead};
    EXPECT(ioctl(bus, USB_DEVICESTATS, stats) == 0);
    printf("usbdesc: stats control=%u isoc=%u bulk=%u intr=%u\n", (unsigned)stats[0], (unsigned)stats[1],
           (unsigned)stats[2], (unsigned)stats[3]);
    EXPECT(stats[0] > 0);
}

static int64_t last_sec;
static int32_t last_nsec;
static int events;

// One event record as a line; checks the header.
static void print_event(const uint8_t* e, int old, const char* how) {
    const int type = (int)get32(e);
    const int64_t sec = (int64_t)((uint64_t)get32(e + 8) | (uint64_t)get32(e + 12) << 32);
    const int32_t nsec = (int32_t)get32(e + 16);
    EXPECT(get32(e + 4) == 0 && get32(e + 20) == 0);
    EXPECT(nsec >= 0 && nsec < 1000000000 && nsec % 1000 == 0);
    EXPECT(sec > last_sec || (sec == last_sec && nsec >= last_nsec));
    last_sec = sec;
    last_nsec = nsec;
    const char* form = old ? "old" : "new";
    char when[48];
    snprintf(when, sizeof when, "t=%u.%09d", (unsigned)sec, (int)nsec);
    events++;
    switch (type) {
    case 1:
    case 2:
        printf("usbev: %s %s %s type=%d bus=%u\n", how, form, when, type, (unsigned)get32(e + 24));
        break;
    case 3:
    case 4:
        format_info(e + 24, old);
        printf("usbev: %s %s %s type=%d %s\n", how, form, when, type, line);
        break;
    case 5:
    case 6: {
        char name[40];
        text(name, sizeof name, e + 28, 16, 1);
        printf("usbev: %s %s %s type=%d cookie=%u name=%s\n", how, form, when, type, (unsigned)get32(e + 24),
               name);
        break;
    }
    default:
        printf("usbev: %s %s unknown type %d\n", how, form, type);
        fails++;
        break;
    }
}

// Reads what is queued (the node is non-blocking), alternating the forms;
// the number read.
static int drain(int fd, const char* how) {
    int n = 0;
    for (;;) {
        const int old = events & 1;
        const int size = old ? EVENT_OLD : EVENT_NEW;
        memset(rec, 0xa5, sizeof rec);
        const int r = read(fd, rec, (size_t)size);
        if (r < 0) {
            EXPECT(errno == EWOULDBLOCK);
            return n;
        }
        EXPECT(r == size);
        // Nothing past the record's size.
        EXPECT(size == EVENT_NEW || rec[EVENT_OLD] == 0xa5);
        print_event(rec, old, n == 0 ? how : "then");
        n++;
    }
}

static volatile int alarms;
static void on_alarm(int sig) {
    (void)sig;
    alarms++;
}

static volatile int sigios;
static void on_sigio(int sig) {
    (void)sig;
    sigios++;
}

static void set_timer(int ms) {
    struct itimerval v;
    memset(&v, 0, sizeof v);
    v.it_value.tv_sec = ms / 1000;
    v.it_value.tv_usec = (ms % 1000) * 1000;
    EXPECT(__setitimer50(ITIMER_REAL, &v, NULL) == 0);
}

static void msleep(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000, 0};
    (void)__nanosleep50(&ts, NULL);
}

// Waits for the next burst by METHOD (0 poll, 1 kevent, 2 SIGIO, 3 a
// blocking read) for up to WAIT_MS; 1 when events came, 0 when none did.
static int wait_burst(int fd, int kq, int method, int wait_ms) {
    static const char* const names[] = {"poll", "kevent", "sigio", "read"};
    const char* how = names[method];
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    int got = 0;
    if (method == 0) {
        struct pollfd p = {fd, POLLIN | POLLRDNORM | POLLOUT, 0};
        const int r = poll(&p, 1, wait_ms);
        EXPECT(r == 0 || (r == 1 && p.revents == (POLLIN | POLLRDNORM)));
        got = r == 1;
    } else if (method == 1) {
        struct kevent ev;
        memset(&ev, 0, sizeof ev);
        struct timespec ts = {wait_ms / 1000, (wait_ms % 1000) * 1000000, 0};
        const int r = __kevent50(kq, NULL, 0, &ev, 1, &ts);
        EXPECT(r == 0 || (r == 1 && ev.ident == (uint32_t)fd && ev.filter == EVFILT_READ && ev.data == EVENT_NEW));
        got = r == 1;
    } else if (method == 2) {
        int on = 1;
        EXPECT(ioctl(fd, FIOASYNC, &on) == 0);
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
            printf("usbev: queued before the signal wait\n");
            got = 1;
        } else {
            struct timespec ts = {wait_ms / 1000, (wait_ms % 1000) * 1000000, 0};
            siginfo_t si;
            const int s = sigtimedwait(&io, &si, &ts);
            EXPECT(s == SIGIO || (s == -1 && errno == EAGAIN));
            got = s == SIGIO;
        }
        on = 0;
        EXPECT(ioctl(fd, FIOASYNC, &on) == 0);
    } else {
        // Blocking, its wait ended by the interval timer when nothing comes.
        int nb = 0;
        EXPECT(ioctl(fd, FIONBIO, &nb) == 0);
        const int before = alarms;
        set_timer(wait_ms);
        const int old = events & 1;
        const int size = old ? EVENT_OLD : EVENT_NEW;
        const int r = read(fd, rec, (size_t)size);
        const int en = errno;
        set_timer(0);
        nb = 1;
        EXPECT(ioctl(fd, FIONBIO, &nb) == 0);
        if (r == size) {
            msleep(SETTLE_MS);
            print_event(rec, old, how);
            (void)drain(fd, "then");
            return 1;
        }
        EXPECT(r == -1 && en == EINTR && alarms == before + 1);
        return 0;
    }
    if (!got) return 0;
    msleep(SETTLE_MS);
    const int n = drain(fd, how);
    EXPECT(n > 0);
    if (method == 2) {
        // Asynchronous mode is off again: what this burst signalled is
        // taken, and nothing more comes.
        struct timespec zero = {0, 0, 0};
        siginfo_t si;
        while (sigtimedwait(&io, &si, &zero) == SIGIO) {
        }
    }
    return 1;
}

// The event node's refusals.
static void event_node_edges(int fd) {
    EXPECT(open("/dev/usb", O_RDONLY) == -1 && errno == EBUSY);
    EXPECT(read(fd, rec, 1000) == -1 && errno == EINVAL);
    EXPECT(read(fd, rec, EVENT_NEW + 1) == -1 && errno == EINVAL);
    EXPECT(write(fd, rec, EVENT_NEW) == -1 && errno == ENODEV);
    int on = 1;
    EXPECT(ioctl(fd, FIONBIO, &on) == 0);
    EXPECT(ioctl(fd, USB_DEVICESTATS, rec) == -1 && errno == EINVAL);
    EXPECT(ioctl(fd, USB_DEVICEINFO, rec) == -1 && errno == EINVAL);
    const int kq = kqueue();
    struct kevent ch;
    memset(&ch, 0, sizeof ch);
    ch.ident = (uint32_t)fd;
    ch.filter = EVFILT_WRITE;
    ch.flags = EV_ADD;
    EXPECT(__kevent50(kq, &ch, 1, NULL, 0, NULL) == -1 && errno == EINVAL);
    close(kq);
}

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    user_console_ignore_input();
    printf("usbev: started\n");

    const int bus = open("/dev/usb0", O_RDWR);
    EXPECT(bus >= 0);
    const int bus_ro = open("/dev/usb0", O_RDONLY);
    EXPECT(bus_ro >= 0);
    EXPECT(open("/dev/usb1", O_RDWR) == -1 && errno == ENXIO);
    EXPECT(read(bus, rec, EVENT_NEW) == -1 && errno == ENXIO);
    {
        // A bus node reports nothing to poll.
        struct pollfd p = {bus, POLLIN, 0};
        EXPECT(poll(&p, 1, 0) == 0);
    }
    list_devices("boot", bus);
    descriptors(bus, bus_ro);

    const int fd = open("/dev/usb", O_RDWR | O_NONBLOCK);
    EXPECT(fd >= 0);
    if (fd >= 0) {
        event_node_edges(fd);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_alarm;
        EXPECT(sigaction(SIGALRM, &sa, NULL) == 0);
        // Caught (its default is to be ignored), blocked, and taken by
        // sigtimedwait: the handler never runs.
        sa.sa_handler = on_sigio;
        EXPECT(sigaction(SIGIO, &sa, NULL) == 0);
        sigset_t io;
        sigemptyset(&io);
        sigaddset(&io, SIGIO);
        EXPECT(sigprocmask(SIG_BLOCK, &io, NULL) == 0);
        const int kq = kqueue();
        struct kevent ch;
        memset(&ch, 0, sizeof ch);
        ch.ident = (uint32_t)fd;
        ch.filter = EVFILT_READ;
        ch.flags = EV_ADD;
        EXPECT(__kevent50(kq, &ch, 1, NULL, 0, NULL) == 0);
        // What the boot queued, then the bursts until a quiet spell.
        printf("usbev: boot events\n");
        (void)drain(fd, "boot");
        struct pollfd p = {fd, POLLIN, 0};
        EXPECT(poll(&p, 1, 0) == 0);
        struct timespec up;
        EXPECT(__clock_gettime50(CLOCK_MONOTONIC, &up) == 0);
        printf("usbev: uptime %d ms\n", (int)(up.tv_sec * 1000 + up.tv_nsec / 1000000));
        printf("usbev: watching\n");
        for (int method = 0, wait = FIRST_MS; wait_burst(fd, kq, method, wait); method = (method + 1) % 4)
            wait = QUIET_MS;
        printf("usbev: quiet, %d events\n", events);
        // Nothing was signalled while asynchronous mode was off.
        sigset_t pend;
        EXPECT(sigpending(&pend) == 0 && !sigismember(&pend, SIGIO));
        EXPECT(sigios == 0);
        close(kq);
        list_devices("end", bus);
        uint32_t stats[4];
        EXPECT(ioctl(bus, USB_DEVICESTATS, stats) == 0);
        printf("usbev: stats end control=%u isoc=%u bulk=%u intr=%u\n", (unsigned)stats[0], (unsigned)stats[1],
               (unsigned)stats[2], (unsigned)stats[3]);
        EXPECT(close(fd) == 0);
        // Closed, the node opens again.
        const int again = open("/dev/usb", O_RDONLY);
        EXPECT(again >= 0);
        if (again >= 0) close(again);
    }
    if (fails == 0)
        printf("usbev: passed\n");
    else
        printf("usbev: failed, %d checks\n", fails);
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
