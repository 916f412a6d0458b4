// The generic USB device from user space, as init (tests/usb/ugen_board_check.py):
// ugen0 is the emulator's test device, ugen1 a keyboard taken by the
// boot argument ugen_override.  Control requests, bulk loopback plain,
// with read-ahead and with write-behind, interrupt reads, isochronous IN
// with a slow reader, time-outs, stalls, the configuration rules, poll and
// kqueue on every endpoint kind, the write rule as root and uid 1000.
// Lines: "ugen: <check> ok" per group, "ugen: check failed: ..." on a
// failure, then "ugen: passed" or "ugen: failed, N checks".

#include "fs_user.h"
#include "ipc_user.h"

int ioctl(int fd, unsigned long cmd, ...);
int __nanosleep50(const struct timespec* t, struct timespec* rest);

#define USBIOC_SET_SHORT_XFER 0x80045571UL
#define USBIOC_SET_TIMEOUT 0x80045572UL
#define USBIOC_SET_BULK_RA 0x80045573UL
#define USBIOC_SET_BULK_WB 0x80045574UL
#define USBIOC_SET_BULK_RA_OPT 0x80085575UL
#define USBIOC_SET_BULK_WB_OPT 0x80085576UL
#define USBIOC_GET_CONFIG 0x40045564UL
#define USBIOC_SET_CONFIG 0x80045565UL
#define USBIOC_SET_ALTINTERFACE 0xc00c5567UL
#define USBIOC_GET_NO_ALT 0xc00c5568UL
#define USBIOC_GET_DEVICE_DESC 0x40125569UL
#define USBIOC_GET_INTERFACE_DESC 0xc018556bUL
#define USBIOC_GET_FULL_DESC 0xc00c556dUL
#define USBIOC_GET_STRING_DESC 0xc108556eUL
#define USBIOC_DO_REQUEST 0xc018556fUL

#define EVFILT_READ_ 0u
#define EVFILT_WRITE_ 1u
#define KEV_ADD 0x1u
#define POLLIN_ 0x0001
#define POLLOUT_ 0x0004
#define POLLERR_ 0x0008
#define POLLHUP_ 0x0010

struct usb_ctl_request {
    int ucr_addr;
    uint8_t bmRequestType, bRequest, wValue[2], wIndex[2], wLength[2];
    void* ucr_data;
    int ucr_flags;
    int ucr_actlen;
};
_Static_assert(sizeof(struct usb_ctl_request) == 24, "request record");
struct usb_alt_interface {
    int config_index, interface_index, alt_no;
};
struct usb_interface_desc {
    int config_index, interface_index, alt_index;
    uint8_t desc[9];
};
_Static_assert(sizeof(struct usb_interface_desc) == 24, "interface record");
struct usb_full_desc {
    int config_index;
    unsigned size;
    uint8_t* data;
};
struct usb_string_desc {
    int index, langid;
    uint8_t desc[256];
};
_Static_assert(sizeof(struct usb_string_desc) == 264, "string record");

static int fails;
#define EXPECT(c)                                                                        \
    do {                                                                                 \
        if (!(c)) {                                                                      \
            printf("ugen: check failed: %s (line %d, errno %d)\n", #c, __LINE__, errno); \
            fails++;                                                                     \
        }                                                                                \
    } while (0)

static uint8_t out[8192], in[8192];

static int same(const uint8_t* a, const uint8_t* b, int n) {
    for (int i = 0; i < n; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

static void pause_ms(int ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000, 0};
    __nanosleep50(&t, NULL);
}

static void fill(uint8_t* b, int n, int seed) {
    for (int i = 0; i < n; i++) b[i] = (uint8_t)(seed + i * 13 + i / 255);
}

// Reads exactly n bytes (pieces of `piece`), -1 on an error.
static int read_all(int fd, uint8_t* b, int n, int piece) {
    int got = 0;
    while (got < n) {
        const int want = n - got < piece ? n - got : piece;
        const int r = read(fd, b + got, want);
        if (r <= 0) return -1;
        got += r;
    }
    return got;
}

static int request(int fd, int type, int req, int value, int index, int len, void* data) {
    struct usb_ctl_request r;
    memset(&r, 0, sizeof r);
    r.bmRequestType = (uint8_t)type;
    r.bRequest = (uint8_t)req;
    r.wValue[0] = (uint8_t)value;
    r.wValue[1] = (uint8_t)(value >> 8);
    r.wIndex[0] = (uint8_t)index;
    r.wIndex[1] = (uint8_t)(index >> 8);
    r.wLength[0] = (uint8_t)len;
    r.wLength[1] = (uint8_t)(len >> 8);
    r.ucr_data = data;
    const int e = ioctl(fd, USBIOC_DO_REQUEST, &r);
    return e == 0 ? r.ucr_actlen : -1;
}

// A kevent filter on fd: the data it reports, -1 when not ready in 2 s.
static int64_t kev(int fd, uint32_t filter) {
    const int kq = kqueue();
    struct kevent k = {(uint32_t)fd, filter, KEV_ADD, 0, 0, 0, 0}, got;
    memset(&got, 0, sizeof got);
    struct timespec t = {2, 0, 0};
    const int n = __kevent50(kq, &k, 1, &got, 1, &t);
    close(kq);
    return n == 1 ? got.data : -1;
}

static int poll1(int fd, int events) {
    struct pollfd p = {fd, (short)events, 0};
    return poll(&p, 1, 2000) == 1 ? p.revents : 0;
}

static void control(int c) {
    uint8_t dd[18];
    EXPECT(ioctl(c, USBIOC_GET_DEVICE_DESC, dd) == 0 && dd[8] == 0x09 && dd[9] == 0x12);
    int conf = -1;
    EXPECT(ioctl(c, USBIOC_GET_CONFIG, &conf) == 0 && conf == 1);
    static struct usb_string_desc s;
    s.index = 2;
    s.langid = 0x0409;
    EXPECT(ioctl(c, USBIOC_GET_STRING_DESC, &s) == 0 && s.desc[1] == 3 && s.desc[2] == 'U');
    uint8_t full[256];
    struct usb_full_desc fd = {0, sizeof full, full};
    EXPECT(ioctl(c, USBIOC_GET_FULL_DESC, &fd) == 0 && full[1] == 2 && full[5] == 1);
    struct usb_alt_interface ai = {-1, 1, 0};
    EXPECT(ioctl(c, USBIOC_GET_NO_ALT, &ai) == 0 && ai.alt_no == 2);
    // The vendor requests the test device documents, as asked.
    memset(in, 0xee, 200);
    EXPECT(request(c, 0xc0, 0x04, 0, 0, 100, in) == 100);
    int counting = 1;
    for (int i = 0; i < 100; i++) counting &= in[i] == i;
    EXPECT(counting && in[100] == 0xee);
    fill(out, 8, 7);
    EXPECT(request(c, 0x40, 0x05, 0, 0, 8, out) == 8);
    EXPECT(request(c, 0xc0, 0x06, 0, 0, 8, in) == 8 && same(in, out, 8));
    // Requests that would change the device under the core, refused.
    EXPECT(request(c, 0x00, 0x09, 2, 0, 0, NULL) == -1 && errno == EINVAL);
    EXPECT(request(c, 0x00, 0x05, 9, 0, 0, NULL) == -1 && errno == EINVAL);
    EXPECT(request(c, 0x01, 0x0b, 1, 1, 0, NULL) == -1 && errno == EINVAL);
    EXPECT(request(c, 0xc0, 0x04, 0, 0, 32768, in) == -1 && errno == EINVAL);
    EXPECT(ioctl(c, USBIOC_GET_CONFIG, &conf) == 0 && conf == 1);
    // The control node has nothing to wait for: a condition, not an errno.
    EXPECT(poll1(c, POLLIN_ | POLLOUT_) == POLLERR_);
    printf("ugen: control ok\n");
}

static void bulk(int c) {
    const int wr = open("/dev/ugen0.01", O_WRONLY), rd = open("/dev/ugen0.02", O_RDONLY);
    EXPECT(wr >= 0 && rd >= 0);
    EXPECT(open("/dev/ugen0.02", O_RDONLY) == -1 && errno == EBUSY);
    int on = 1;
    EXPECT(ioctl(rd, USBIOC_SET_SHORT_XFER, &on) == 0);
    // Plain: a read ends at the short packet that ends what was sent.
    fill(out, 1000, 1);
    EXPECT(write(wr, out, 1000) == 1000);
    EXPECT(read_all(rd, in, 1000, 1024) == 1000 && same(in, out, 1000));
    EXPECT(poll1(rd, POLLIN_) == POLLIN_);  // plain bulk is always ready
    EXPECT(kev(rd, EVFILT_READ_) == 0);
    // The configuration stays while a data node is open.
    int conf = 1;
    EXPECT(ioctl(c, USBIOC_SET_CONFIG, &conf) == -1 && errno == EBUSY);
    printf("ugen: bulk plain ok\n");

    // Read-ahead: the ring fills from the device without a reader.
    int opt[2] = {4096, 512};
    EXPECT(ioctl(rd, USBIOC_SET_BULK_RA_OPT, opt) == 0);
    EXPECT(ioctl(rd, USBIOC_SET_BULK_RA, &on) == 0);
    fill(out, 3000, 2);
    EXPECT(write(wr, out, 3000) == 3000);
    pause_ms(300);
    EXPECT(kev(rd, EVFILT_READ_) == 3000);
    EXPECT(poll1(rd, POLLIN_) == POLLIN_);
    EXPECT(read_all(rd, in, 3000, 700) == 3000 && same(in, out, 3000));
    printf("ugen: bulk read-ahead ok\n");

    // Write-behind: writes return once in the ring, the device gets them in order.
    EXPECT(ioctl(wr, USBIOC_SET_BULK_WB_OPT, opt) == 0);
    EXPECT(ioctl(wr, USBIOC_SET_BULK_WB, &on) == 0);
    EXPECT(kev(wr, EVFILT_WRITE_) == 4096);
    EXPECT(poll1(wr, POLLOUT_) == POLLOUT_);
    // The last packet is short: it ends the last read-ahead transfer.
    fill(out, 7999, 3);
    EXPECT(write(wr, out, 7999) == 7999);
    EXPECT(read_all(rd, in, 7999, 1024) == 7999 && same(in, out, 7999));
    printf("ugen: bulk write-behind ok\n");
    close(wr);
    close(rd);
}

static void intr_timeout_stall(void) {
    const int fd = open("/dev/ugen0.03", O_RDONLY);
    EXPECT(fd >= 0);
    EXPECT(read(fd, in, 8) == 8 && same(in + 4, (const uint8_t*)"SVK", 4));
    EXPECT(poll1(fd, POLLIN_) == POLLIN_);
    pause_ms(50);
    const int64_t q = kev(fd, EVFILT_READ_);
    EXPECT(q >= 8 && q % 8 == 0);
    uint32_t a, b;
    EXPECT(read(fd, in, 8) == 8);
    memcpy(&a, in, 4);
    EXPECT(read(fd, in, 8) == 8);
    memcpy(&b, in, 4);
    EXPECT(b == a + 1);  // reports in order, none lost
    close(fd);
    printf("ugen: interrupt ok\n");

    const int nak = open("/dev/ugen0.06", O_RDONLY);
    EXPECT(nak >= 0);
    int ms = 300;
    EXPECT(ioctl(nak, USBIOC_SET_TIMEOUT, &ms) == 0);
    EXPECT(read(nak, in, 64) == -1 && errno == ETIMEDOUT);
    close(nak);
    const int st = open("/dev/ugen0.07", O_WRONLY);
    EXPECT(st >= 0);
    uint8_t ff = 0xff, one = 1;
    EXPECT(write(st, &ff, 1) == -1 && errno == EIO);
    EXPECT(write(st, &one, 1) == 1);  // the halt was cleared
    close(st);
    printf("ugen: timeout and stall ok\n");
}

static void isoc(int c) {
    EXPECT(open("/dev/ugen0.04", O_RDONLY) == -1 && errno == ENXIO);  // not in alternate 0
    struct usb_alt_interface ai = {0, 1, 1};
    EXPECT(ioctl(c, USBIOC_SET_ALTINTERFACE, &ai) == 0);
    EXPECT(open("/dev/ugen0.05", O_WRONLY) == -1 && errno == EINVAL);
    const int fd = open("/dev/ugen0.04", O_RDONLY);
    EXPECT(fd >= 0);
    EXPECT(poll1(fd, POLLIN_) == POLLIN_);
    // A reader that sleeps far longer than the 4096-byte ring lasts: what
    // it gets is one unbroken run of the newest packets (byte i + 128 is
    // byte i plus one, packet k holding (k + j) & 0xff).
    pause_ms(500);
    EXPECT(kev(fd, EVFILT_READ_) >= 4095 - 128);
    const int n = read(fd, in, sizeof in);
    EXPECT(n >= 4095 - 128 && n <= (int)sizeof in);
    int run = 1;
    for (int i = 0; i + 128 < n; i++) run &= in[i + 128] == (uint8_t)(in[i] + 1);
    EXPECT(run);
    printf("ugen: isochronous read %d\n", n);
    close(fd);
    ai.alt_no = 0;
    EXPECT(ioctl(c, USBIOC_SET_ALTINTERFACE, &ai) == 0);
    printf("ugen: isochronous ok\n");
}

// The requests that change the device, by a descriptor of each access mode.
static void write_rule(const char* who) {
    for (int rw = 0; rw < 2; rw++) {
        const int c = open("/dev/ugen0.00", rw ? O_RDWR : O_RDONLY);
        EXPECT(c >= 0);
        uint8_t dd[18];
        EXPECT(ioctl(c, USBIOC_GET_DEVICE_DESC, dd) == 0);
        const int r = request(c, 0xc0, 0x04, 0, 0, 4, in);
        const int re = r < 0 ? errno : 0;
        int conf = 1;
        const int s = ioctl(c, USBIOC_SET_CONFIG, &conf);
        const int se = s < 0 ? errno : 0;
        printf("ugen: %s %s request %d/%d set-config %d/%d\n", who, rw ? "read-write" : "read-only", r, re, s, se);
        if (rw) {
            EXPECT(r == 4 && s == 0);
        } else {
            EXPECT(r == -1 && re == EPERM && s == -1 && se == EPERM);
        }
        close(c);
    }
}

static void keyboard(void) {
    const int c = open("/dev/ugen1.00", O_RDWR);
    EXPECT(c >= 0);
    struct usb_interface_desc id;
    memset(&id, 0, sizeof id);
    id.config_index = -1;
    id.alt_index = -1;
    EXPECT(ioctl(c, USBIOC_GET_INTERFACE_DESC, &id) == 0 && id.desc[5] == 3);  // HID class
    const int ep = open("/dev/ugen1.01", O_RDONLY);
    EXPECT(ep >= 0);
    close(ep);
    close(c);
    printf("ugen: keyboard ok\n");
}

// The device pulls its own cable (request 0x07) under a reader blocked on
// the endpoint that never answers: the read ends with EIO, the nodes go.
static void unplug(int c) {
    const int pid = fork();
    if (pid == 0) {
        const int fd = open("/dev/ugen0.06", O_RDONLY);
        const int r = fd < 0 ? 0 : read(fd, in, 64);
        raw_exit(fd >= 0 && r == -1 && errno == EIO ? 0 : 1);
    }
    pause_ms(300);
    EXPECT(request(c, 0x40, 0x07, 100, 0, 0, NULL) == 0);
    int status = -1;
    EXPECT(pid > 0 && __wait450(pid, &status, 0, NULL) == pid);
    EXPECT(status == 0);
    EXPECT(open("/dev/ugen0.00", O_RDONLY) == -1 && errno == ENXIO);
    printf("ugen: unplug ok\n");
}

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    user_console_ignore_input();
    printf("ugen: started\n");
    const int c = open("/dev/ugen0.00", O_RDWR);
    EXPECT(c >= 0);
    EXPECT(open("/dev/ugen0.00", O_RDONLY) >= 0);  // the control node opens more than once
    control(c);
    bulk(c);
    intr_timeout_stall();
    isoc(c);
    keyboard();
    write_rule("root");
    const int pid = fork();
    if (pid == 0) {
        if (setuid(1000) != 0) raw_exit(2);
        write_rule("uid1000");
        raw_exit(fails == 0 ? 0 : 1);
    }
    int status = -1;
    EXPECT(pid > 0 && __wait450(pid, &status, 0, NULL) == pid);
    EXPECT(status == 0);
    unplug(c);
    if (fails == 0)
        printf("ugen: passed\n");
    else
        printf("ugen: failed, %d checks\n", fails);
    reboot(RB_HALT, NULL);
    return 0;
}
