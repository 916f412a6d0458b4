// The init of the display boots (tests/display/display_board_check.py).
// The check script snapshots the adapter each time this program reaches
// display_snap(), so every step that changes the screen drains the
// terminals it wrote and then calls it; "disp: snap N NAME" on the console
// says which step snapshot N is.  What the program can see itself (request
// results, the palette read back through the I/O page) it checks and
// counts: "disp: N checks, M failed".
//
// With the display as the console it only writes a line to the console,
// snapshots and reboots.  Otherwise it adds screens 1-3 through the control
// device and goes through: the first screen's inherited contents, output to
// an inactive screen, a mapped mode, video memory, the I/O page and
// configuration writes allowed to root and refused to an ordinary user,
// scrolling, fonts loaded through the font device, and last, at security
// level 1, the mappings and configuration writes refused to root as well.

#include "fs_user.h"

int setgid(int gid);
int setgroups(int n, const uint32_t* groups);

#define TIOCDRAIN 0x2000745eUL
#define VT_ACTIVATE 0x20007605UL
#define VT_WAITACTIVE 0x20007606UL
#define WSDISPLAYIO_ADDSCREEN 0x800C574EUL
#define WSDISPLAYIO_GTYPE 0x40045740UL
#define WSDISPLAY_TYPE_PCIVGA 8
#define WSDISPLAYIO_SMODE 0x8004574CUL
#define WSDISPLAYIO_LDFONT 0x8028574DUL
#define WSDISPLAYIO_SFONT 0x80045750UL
#define PCIDEV_IOC_DEVREAD 0xc0085000UL
#define PCIDEV_IOC_DEVWRITE 0x80085001UL
#define MODE_EMUL 0
#define MODE_MAPPED 1
#define FONTENC_IBM 1
#define FONTORDER_L2R 1
#define LEGACY_TEXT_COLOUR 0xb8000L
#define LEGACY_TEXT_MONO 0xb0000L
#define IO_PAGE 0x7c000000LL
#define MAP_FAILED ((void*)-1)

struct addscreen {
    int32_t idx;
    const char* screentype;
    const char* emul;
};
_Static_assert(sizeof(struct addscreen) == 12, "add-screen record");

struct cfgreg {
    uint32_t reg, val;
};
_Static_assert(sizeof(struct cfgreg) == 8, "configuration register record");

struct font_load {
    const char* name;
    int32_t firstchar, numchars, encoding;
    uint32_t fontwidth, fontheight, stride;
    int32_t bitorder, byteorder;
    const void* data;
};
_Static_assert(sizeof(struct font_load) == 40, "font load record");

// The glyphs the check script put in the image: 256 of 16 one-byte rows.
#define FONT_FILE "/font.raw"
#define FONT_BYTES (256 * 16)
// The second font: glyphs 0x40-0x7f only, inverted (so that, loaded over
// the first in a one-slot adapter, it still tells apart).
#define PART_FIRST 0x40
#define PART_NUM 0x40

static int checks, failed;

#define EXPECT(c)                                                \
    do {                                                         \
        checks++;                                                \
        if (!(c)) {                                              \
            printf("disp: FAIL %s (line %d)\n", #c, __LINE__);   \
            failed++;                                            \
        }                                                        \
    } while (0)

static int snaps;
static int mono;
static int tty[4] = {-1, -1, -1, -1};

// The check script's snapshot point; it must stay a real call.
__attribute__((noinline)) void display_snap(void) { __asm__ volatile("" ::: "memory"); }

static void snap(const char* name) {
    for (int i = 0; i < 4; i++)
        if (tty[i] >= 0) (void)ioctl(tty[i], TIOCDRAIN);
    display_snap();
    printf("disp: snap %d %s\n", ++snaps, name);
}

static void put(int fd, const char* s) { EXPECT(write(fd, s, strlen(s)) == (int)strlen(s)); }

static void show(int vt) {
    EXPECT(ioctl(tty[1], VT_ACTIVATE, vt) == 0);
    EXPECT(ioctl(tty[1], VT_WAITACTIVE, vt) == 0);
}

static uint8_t inb(volatile uint8_t* io, unsigned port) { return io[port]; }
static void outb(volatile uint8_t* io, unsigned port, uint8_t v) { io[port] = v; }

static void* map(int fd, int64_t off) {
    return mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0, off);
}

static int set_mode(int mode) { return ioctl(tty[1], WSDISPLAYIO_SMODE, &mode); }

// An ordinary user, with root's descriptor of a mapped screen, maps
// neither the text memory nor the I/O page, and may read the adapter's
// configuration registers but not write them; root may.
static void unprivileged(int64_t text) {
    struct cfgreg r = {0x3c, 0};
    EXPECT(ioctl(tty[1], PCIDEV_IOC_DEVREAD, &r) == 0 && ioctl(tty[1], PCIDEV_IOC_DEVWRITE, &r) == 0);
    const int pid = fork();
    if (pid == 0) {
        static const uint32_t groups[1] = {1000};
        if (setgroups(1, groups) != 0 || setgid(1000) != 0 || setuid(1000) != 0) raw_exit(100);
        int got = 0;
        if (map(tty[1], text) != MAP_FAILED) got |= 1;
        if (map(tty[1], IO_PAGE) != MAP_FAILED) got |= 2;
        struct cfgreg own = {0x3c, 0};
        if (ioctl(tty[1], PCIDEV_IOC_DEVREAD, &own) != 0) got |= 4;
        if (ioctl(tty[1], PCIDEV_IOC_DEVWRITE, &own) != -1 || errno != EPERM) got |= 8;
        raw_exit(got);
    }
    EXPECT(pid > 0);
    int status = -1;
    EXPECT(__wait450(pid, &status, 0, NULL) == pid);
    printf("disp: ordinary user's mappings: status 0x%x\n", status);
    EXPECT(status == 0);
}

// Mapped mode: the emulation's output is dropped while root draws through
// the text memory and the I/O page (a cell, the cursor, a colour of its
// own); back in text mode the DAC holds the text colours again (a colour
// adapter's; a mono one keeps what it was given) and output draws again.
static void mapped(void) {
    EXPECT(set_mode(MODE_MAPPED) == 0);
    volatile uint8_t* io = map(tty[1], IO_PAGE);
    EXPECT(io != MAP_FAILED);
    if (io == MAP_FAILED) {
        printf("disp: I/O page: error %d\n", errno);
        return;
    }
    mono = (inb(io, 0x3cc) & 1) == 0;
    printf("disp: %s adapter\n", mono ? "mono" : "colour");
    const int64_t text = mono ? LEGACY_TEXT_MONO : LEGACY_TEXT_COLOUR;
    volatile uint16_t* cells = map(tty[1], text);
    EXPECT(cells != MAP_FAILED);
    if (cells == MAP_FAILED) return;
    put(tty[1], "LOST");
    // The bottom right cell, and the cursor to row 12 column 40.
    cells[24 * 80 + 79] = 0x4e21;
    const unsigned crtc = mono ? 0x3b4 : 0x3d4;
    const unsigned pos = 12 * 80 + 40;
    outb(io, crtc, 0x0e);
    outb(io, crtc + 1, (uint8_t)(pos >> 8));
    outb(io, crtc, 0x0f);
    outb(io, crtc + 1, (uint8_t)pos);
    outb(io, 0x3c8, 1);
    for (int i = 0; i < 3; i++) outb(io, 0x3c9, 0x3f);
    snap("mapped");
    unprivileged(text);
    EXPECT(munmap((void*)cells, 4096) == 0 && munmap((void*)io, 4096) == 0);

    EXPECT(set_mode(MODE_EMUL) == 0);
    // The colour as text mode left it, read through a mapping of a second
    // mapped spell (which leaves the DAC alone).
    EXPECT(set_mode(MODE_MAPPED) == 0);
    io = map(tty[1], IO_PAGE);
    EXPECT(io != MAP_FAILED);
    uint8_t rgb[3] = {0xff, 0xff, 0xff};
    if (io != MAP_FAILED) {
        outb(io, 0x3c7, 1);
        for (int i = 0; i < 3; i++) rgb[i] = inb(io, 0x3c9) & 0x3f;
        EXPECT(munmap((void*)io, 4096) == 0);
    }
    printf("disp: colour 1 after text mode: %d %d %d\n", rgb[0], rgb[1], rgb[2]);
    if (mono)
        EXPECT(rgb[0] == 0x3f && rgb[1] == 0x3f && rgb[2] == 0x3f);
    else
        EXPECT(rgb[0] == 0 && rgb[1] == 0 && rgb[2] == 0x2a);
    EXPECT(set_mode(MODE_EMUL) == 0);
    put(tty[1], "BACK");
    snap("text-mode");
}

static void fonts(void) {
    static uint8_t glyphs[FONT_BYTES];
    const int ffd = open(FONT_FILE, O_RDONLY);
    EXPECT(ffd >= 0 && read(ffd, glyphs, sizeof glyphs) == (int)sizeof glyphs);
    if (ffd >= 0) close(ffd);

    // Through the font device, selected on screen 1.
    const int dev = open("/dev/wsfont", O_RDWR);
    EXPECT(dev >= 0);
    struct font_load f = {"unifont", 0, 256, FONTENC_IBM, 8, 16, 1, FONTORDER_L2R, FONTORDER_L2R, glyphs};
    EXPECT(ioctl(dev, WSDISPLAYIO_LDFONT, &f) == 0);
    const char* name = "unifont";
    EXPECT(ioctl(tty[1], WSDISPLAYIO_SFONT, &name) == 0);
    snap("font-device");

    // Part of it, selected on screen 3.  The control device's load gives
    // a text adapter nothing (there is no screen to load it for): the
    // request succeeds and the font is not there to select.
    static uint8_t inverted[PART_NUM * 16];
    for (unsigned i = 0; i < sizeof inverted; i++) inverted[i] = (uint8_t)~glyphs[PART_FIRST * 16 + i];
    struct font_load p = {"unipart", PART_FIRST, PART_NUM, FONTENC_IBM, 8, 16, 1, FONTORDER_L2R, FONTORDER_L2R,
                          inverted};
    EXPECT(ioctl(dev, WSDISPLAYIO_LDFONT, &p) == 0);
    const int cfg = open("/dev/ttyEcfg", O_RDWR);
    p.name = "ctlfont";
    EXPECT(cfg >= 0 && ioctl(cfg, WSDISPLAYIO_LDFONT, &p) == 0);
    name = "ctlfont";
    EXPECT(ioctl(tty[3], WSDISPLAYIO_SFONT, &name) == -1);
    name = "unipart";
    EXPECT(ioctl(tty[3], WSDISPLAYIO_SFONT, &name) == 0);
    put(tty[3], "THREE");
    show(4);
    snap("font-control");
    show(2);
    snap("font-back");
}

// Whether the console is the display: only then does it answer the
// display's type request.
// From security level 1 root too is refused the mappings and the
// configuration writes.
static void securelevel_one(void) {
    static const int name[2] = {1, 9};  // kern.securelevel
    int level = 1;
    EXPECT(__sysctl(name, 2, NULL, NULL, &level, sizeof level) == 0);
    EXPECT(set_mode(MODE_MAPPED) == 0);
    EXPECT(map(tty[1], IO_PAGE) == MAP_FAILED);
    EXPECT(map(tty[1], mono ? LEGACY_TEXT_MONO : LEGACY_TEXT_COLOUR) == MAP_FAILED);
    struct cfgreg r = {0x3c, 0};
    EXPECT(ioctl(tty[1], PCIDEV_IOC_DEVREAD, &r) == 0);
    errno = 0;
    EXPECT(ioctl(tty[1], PCIDEV_IOC_DEVWRITE, &r) == -1 && errno == EPERM);
    EXPECT(set_mode(MODE_EMUL) == 0);
    printf("disp: at security level 1 root maps nothing\n");
}

static int on_console(void) {
    int type = -1;
    return ioctl(user_out_fd, WSDISPLAYIO_GTYPE, &type) == 0 && type == WSDISPLAY_TYPE_PCIVGA;
}

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    user_console_ignore_input();

    if (on_console()) {
        printf("disp: init on the display console\n");
        tty[0] = user_out_fd;
        snap("console");
        reboot(0, NULL);
    }

    const int cfg = open("/dev/ttyEcfg", O_RDWR);
    EXPECT(cfg >= 0);
    for (int i = 1; i <= 3; i++) {
        struct addscreen a = {i, NULL, NULL};
        EXPECT(ioctl(cfg, WSDISPLAYIO_ADDSCREEN, &a) == 0);
    }
    static const char* const names[4] = {NULL, "/dev/ttyE1", "/dev/ttyE2", "/dev/ttyE3"};
    for (int i = 1; i <= 3; i++) {
        tty[i] = open(names[i], O_RDWR);
        EXPECT(tty[i] >= 0);
    }
    snap("added");

    put(tty[1], "ONE");
    put(tty[2], "TWO");
    snap("inactive-output");
    show(3);
    snap("screen-2");
    show(2);
    snap("screen-1-again");

    mapped();

    char line[16];
    for (int i = 0; i < 40; i++) {
        snprintf(line, sizeof line, "\r\nline %d", i);
        put(tty[1], line);
    }
    snap("scrolled");

    fonts();
    securelevel_one();

    printf("disp: %d checks, %d failed\n", checks, failed);
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
