// The display layer over a display driver double and an emulation double:
// attachment, the console screen, adding and deleting screens, the device's
// minors and requests, the terminal glue and the keyboard glue.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dev/pci/pcivar.h"
#include "dev/wscons/wsdisplayvar.h"
#include "dev/wscons/tests/wsdisplay_null_textops.h"
#include "dev/wscons/wsemulvar.h"
#include "dev/wscons/wskbdvar.h"
#include "dev/wscons/wsmuxvar.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/kuio.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "kern/tests/tty_test_support.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/pmf.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/ttycom.h"
#include "sys/uio.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace {

// ---- The emulation double: what it was given, per screen.

struct FakeEmul {
    // The test compares this with the screen pointer, because the display layer hands the
    // emulation its own struct wsscreen as callback cookie.
    void* cbcookie = nullptr;
    std::string out;
    // One entry per call, not per byte, so its length also tells in how many runs the output
    // arrived.
    std::vector<int> kernel;  // the kernel flag of each output call
    std::vector<int> resets;
    bool detached = false;
};
// Held through unique_ptr because the display layer keeps the raw addresses as emulation cookies,
// and those must not move when the vector grows. The index is the order of attachment, not the
// screen number: screens 3 and 1 added in that order are emuls[0] and emuls[1].
std::vector<std::unique_ptr<FakeEmul>> emuls;
FakeEmul console_emul;

void* fe_cnattach(const struct wsscreen_type*, void*, int, int, long) { return &console_emul; }
// A nonzero console flag gives back the same object as fe_cnattach, so console text written before
// and after autoconfiguration collects in one place. Other screens get a new object at the end of
// emuls.
void* fe_attach(int console, const struct wsscreen_type*, void*, int, int, void* cbcookie, long) {
    FakeEmul* e = console ? &console_emul : emuls.emplace_back(new FakeEmul).get();
    e->cbcookie = cbcookie;
    return e;
}
void fe_output(void* c, const unsigned char* data, unsigned int n, int kernel) {
    auto* e = static_cast<FakeEmul*>(c);
    // The data is a counted run out of a queue and not a C string, so the length has to be passed
    // along; a NUL byte is recorded like any other.
    e->out.append(reinterpret_cast<const char*>(data), n);
    e->kernel.push_back(kernel);
}
// Keysym 0x80 sends "x", 0xF200 an arrow's three bytes, others nothing.
int fe_translate(void*, keysym_t ks, const char** out) {
    // The result is the number of bytes and *out points at a literal, so nothing has to be freed.
    // When the result is 0, *out is left as it was and must not be read.
    if (ks == 0x80) {
        *out = "x";
        return 1;
    }
    if (ks == 0xF200) {
        *out = "\033[A";
        return 3;
    }
    return 0;
}
// Only a mark is set. The object stays in emuls until the next SetUp, so a test can still look at
// it after its screen was deleted.
void fe_detach(void* c, unsigned int* r, unsigned int* col) {
    static_cast<FakeEmul*>(c)->detached = true;
    *r = *col = 0;
}
void fe_reset(void* c, int op) { static_cast<FakeEmul*>(c)->resets.push_back(op); }

const struct wsemul_ops fake_emul_ops = {
    "fake", fe_cnattach, fe_attach, fe_output, fe_translate, fe_detach, fe_reset, nullptr, nullptr,
};

// ---- The display driver double.

enum class Show { Now, Later, Fail };

struct FakeDriver {
    // Chooses how d_show answers a call that brings a callback. Calls without one succeed whatever
    // this says.
    Show show = Show::Now;
    int alloc_error = 0;
    // The default answer declines every command. Setting a screen's mode still returns 0 to the
    // caller with this answer, as ScreenRequests shows.
    int ioctl_result = EPASSTHROUGH;
    int font_result = 0;
    // Counts from 1 because cookie 0 belongs to the console screen, which attach_console makes
    // without going through d_alloc.
    int next_cookie = 1;
    std::vector<std::string> calls;
    std::vector<u_long> ioctls;
    // A shallow copy: its name and data are still the caller's pointers. That is why the name's
    // text and the size are kept separately below.
    struct wsdisplay_font last_font {};
    std::string last_font_name;
    // Starts at 1 and not at null, since null is a real value here: loading a font through the
    // control device passes a null cookie. The 1 means that the driver was not called.
    void* last_font_cookie = reinterpret_cast<void*>(1);
    size_t last_font_bytes = 0;
    wsdisplay_cb_t pending_cb = nullptr;
    void* pending_arg = nullptr;
};
// The driver functions use this object directly and ignore their first argument, so two displays
// attached in one test write into the same record.
FakeDriver drv;

// A made-up handle that is never dereferenced. Adding 0x1000 keeps it non-null even for screen 0;
// cookie_name subtracts the same amount, so 0x1002 is logged as "2".
void* cookie_of(int n) { return reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 + n)); }
std::string cookie_name(void* c) { return std::to_string(reinterpret_cast<uintptr_t>(c) - 0x1000); }

const struct wsscreen_type type80 = {"80x25", 80, 25, &wsdisplay_test::null_textops, 8, 16, WSSCREEN_WSCOLORS, nullptr};
const struct wsscreen_type type40 = {"40x25", 40, 25, &wsdisplay_test::null_textops, 8, 16, 0, nullptr};
// A screen the driver offers without text operations: no emulation.
const struct wsscreen_type typefb = {"fb", 80, 25, nullptr, 8, 16, 0, nullptr};
// The order matters: the first entry is the type a screen gets when no type name is given, which
// is why such screens are logged as 80x25.
const struct wsscreen_type* const types[] = {&type80, &type40, &typefb};
const struct wsscreen_list screenlist = {3, types};

int d_ioctl(void*, void* vs, u_long cmd, void*, int, struct lwp*) {
    drv.ioctls.push_back(cmd);
    return drv.ioctl_result;
}
intptr_t d_mmap(void*, void* vs, int64_t off, int) {
    drv.calls.push_back("mmap " + cookie_name(vs) + " " + std::to_string(off));
    // A fixed answer, different from the offsets asked for, so a test can tell the driver's result
    // from an echoed offset. The offset itself is checked through the log.
    return 0x4000;
}
int d_alloc(void*, const struct wsscreen_type* t, void** cookiep, int* x, int* y, long* attr) {
    // Failing comes before the counter and the log, so a refused allocation uses up no cookie
    // number and leaves no trace in calls.
    if (drv.alloc_error != 0) return drv.alloc_error;
    const int n = drv.next_cookie++;
    *cookiep = cookie_of(n);
    *x = *y = 0;
    *attr = 7;
    drv.calls.push_back("alloc " + std::to_string(n) + " " + t->name);
    return 0;
}
void d_free(void*, void* c) { drv.calls.push_back("free " + cookie_name(c)); }
int d_show(void*, void* c, int waitok, wsdisplay_cb_t cb, void* arg) {
    drv.calls.push_back("show " + cookie_name(c) + (cb == nullptr ? " sync" : " async"));
    // Without a callback the caller cannot be told later, so the switch counts as done at once
    // even when show is Later or Fail.
    if (cb == nullptr || drv.show == Show::Now) return 0;
    if (drv.show == Show::Fail) return EIO;
    drv.pending_cb = cb;
    drv.pending_arg = arg;
    // EAGAIN means accepted but not finished: the completion is to come through the saved callback
    // and argument.
    return EAGAIN;
}
int d_load_font(void*, void* c, struct wsdisplay_font* f) {
    drv.last_font = *f;
    drv.last_font_name = f->name != nullptr ? f->name : "(null)";
    drv.last_font_cookie = c;
    // The size is worked out and the glyphs are not read: 256 characters of 16 rows at 1 byte give
    // 4096. It is 0 when a font is only chosen by name and carries no data.
    drv.last_font_bytes = f->data != nullptr ? f->numchars * f->fontheight * f->stride : 0;
    return drv.font_result;
}
const struct wsdisplay_accessops fake_accessops = {
    d_ioctl, d_mmap, d_alloc, d_free, d_show, d_load_font, nullptr, nullptr,
};
// The same driver without the font entry, for the tests that expect font requests to be refused
// with EINVAL.
const struct wsdisplay_accessops fake_accessops_nofont = {
    d_ioctl, d_mmap, d_alloc, d_free, d_show, nullptr, nullptr, nullptr,
};

// ---- A parent bus offering the text-display attribute.

const struct cfiattrdata emul_iattr = {"wsemuldisplaydev", 2, {{"console", "-1", -1}, {"kbdmux", "1", 1}}};
// The list ends at the null pointer, so a further attribute has to go before it.
const struct cfiattrdata* const tdisp_attrs[] = {&emul_iattr, nullptr};
struct cfdriver tdisp_cd = {{}, {}, nullptr, "tdisp", DEVCLASS_DISPLAY, 0, tdisp_attrs};
int match_one(device_t, struct cfdata*, void*) { return 1; }
void attach_none(device_t, device_t, void*) {}
int detach_ok(device_t, int) { return 0; }
struct cfattach tdisp_ca = {"tdisp", {}, 0, DEVF_PRIV_ALLOC, match_one, attach_none, detach_ok, nullptr,
                            nullptr, nullptr};
const struct cfparent under_tdisp = {"wsemuldisplaydev", "tdisp", DEVUNIT_ANY};

// User memory below 4 GiB, where the requests' 32-bit addresses reach.
struct LowMem {
    uint8_t* base = nullptr;
    size_t used = 0;
    // 2 MiB. The largest block stored here, the 0x80000 glyph bytes of LoadFontLimits, takes a
    // quarter of it.
    static constexpr size_t kSize = 2 << 20;
    LowMem() {
        // MAP_32BIT places the mapping low in the address space, so the cast to uint32_t in put
        // loses no bits and the kernel side can turn the value back into the same pointer.
        void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p != MAP_FAILED) base = static_cast<uint8_t*>(p);
    }
    uint32_t put(const void* data, size_t n) {
        // Rounds the start up to a multiple of 8 so that records stay aligned: after a 6-byte
        // string used goes from 6 to 8, while 8 stays 8.
        used = (used + 7) & ~size_t{7};
        memcpy(base + used, data, n);
        const auto a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base + used));
        used += n;
        return a;
    }
    uint32_t str(const char* s) { return put(s, strlen(s) + 1); }
    // Only the offset goes back. Old contents stay in place, and addresses handed out earlier will
    // be given out again.
    void reset() { used = 0; }
};
LowMem& lowmem() {
    // Mapped on first use and kept until the program ends; SetUp only rewinds it.
    static LowMem m;
    return m;
}

// Looked up on each call because the number exists only after devsw_init has run, which the first
// SetUp does.
int cdev_major() { return cdevsw_lookup_major(&wsdisplay_cdevsw); }
dev_t wsdev(int unit, int idx) { return devsw_dev(static_cast<uint32_t>(cdev_major()), WSDISPLAYMINOR(unit, idx)); }

// The bytes a terminal's discipline holds as typed input, left in place.
std::string raw_input(struct tty* tp) {
    std::string s;
    int c;
    // firstc and nextc walk the queue without taking anything out, so a test may look more than
    // once. They can set a quote flag above the low eight bits of c, hence the mask.
    for (uint8_t* p = firstc(&tp->raw_queue, &c); p != nullptr; p = nextc(&tp->raw_queue, p, &c))
        s.push_back(static_cast<char>(c & 0xff));
    return s;
}

class WsDisplay : public ::testing::Test {
protected:
    // Kernel-wide services come up first, then the driver and attachment tables, then the bus,
    // since each step looks things up in the ones before it. The doubles are emptied after that,
    // so a test starts with no recorded calls.
    void SetUp() override {
        host::reset_machine_state();
        tty_test::setup();
        kauth_test::scopes_up();
        prop_test_init();
        config_init();
        // The device switch and the emulation list last for the whole program and TearDown does
        // not undo them, so they are filled by the first test only.
        static bool once;
        if (!once) {
            once = true;
            devsw_init();
            ASSERT_EQ(wsemul_add(&fake_emul_ops), 0);
        }
        ASSERT_EQ(config_cfdriver_attach(&tdisp_cd), 0);
        ASSERT_EQ(config_cfattach_attach("tdisp", &tdisp_ca), 0);
        bus_row = {"tdisp", "tdisp", 0, CFSTATE_NOTFOUND, nullptr, 0, nullptr};
        // The bus is attached as a pseudo-device, so it needs no parent. The displays then find it
        // through the wsemuldisplaydev attribute.
        bus = config_attach_pseudo(&bus_row);
        ASSERT_NE(bus, nullptr);
        drv = FakeDriver{};
        // Dropping the old emulations is possible only here, after the previous TearDown has
        // detached the displays that held pointers to them.
        emuls.clear();
        console_emul = FakeEmul{};
        // Console tests replace cn_tab, and wsdisplay_cndetach leaves it null, so the value from
        // before the test is kept for TearDown.
        saved_cn = cn_tab;
        cred = kauth_cred_alloc();
        l.l_cred = cred;
        l.l_proc = &proc0;
        lowmem().reset();
        // Throws away what attaching the bus printed, so that the next take holds a display's
        // attach line alone.
        host::console_take();
    }
    // Undoes SetUp from the inside out: screens, displays, console state, bus, and last the driver
    // tables. A bus still holding displays, or a driver still in use, could not be removed in an
    // orderly way.
    void TearDown() override {
        for (device_t d : displays) {
            auto* sc = softc(d);
            // The console screen outlives its display on purpose; take it
            // down by hand so the next test starts without one.
            if (sc->sc_scr[0] != nullptr && sc->sc_scr[0]->scr_dconf == &wsdisplay_console_conf) {
                wsscreen_detach(sc->sc_scr[0]);
                sc->sc_scr[0] = nullptr;
                // The focus may name the screen that was just detached, so it is cleared together
                // with the slot before config_detach looks at it.
                sc->sc_focus = nullptr;
            }
            for (int i = 0; i < WSDISPLAY_MAXSCREEN; i++) {
                if (sc->sc_scr[i] == nullptr) continue;
                // A screen under a process's control is refused even by a forced delete, as
                // DeleteScreenBusyRules shows. Both marks are therefore dropped before the display
                // is detached.
                sc->sc_scr[i]->scr_syncops = nullptr;
                sc->sc_scr[i]->scr_flags &= ~SCR_OPEN;
                if (sc->sc_scr[i]->scr_tty != nullptr) (void)ttyclose(sc->sc_scr[i]->scr_tty);
            }
            // Some tests leave the status device open, and its event queue would otherwise outlive
            // the display.
            wsevent_fini(&sc->evar);
            EXPECT_EQ(config_detach(d, CFDETACH_FORCE | CFDETACH_QUIET), 0);
        }
        displays.clear();
        wsdisplay_cndetach();
        // These two decide whether a display may claim the console. If they were left set, the
        // first console display of the next test would be treated as a second one and get no
        // screen 0.
        wsdisplay_console_device = nullptr;
        wsdisplay_console_attached = 0;
        // Has to come after wsdisplay_cndetach, which would overwrite the restored pointer with
        // null.
        cn_tab = saved_cn;
        EXPECT_EQ(config_detach(bus, CFDETACH_FORCE | CFDETACH_QUIET), 0);
        EXPECT_EQ(config_cfattach_detach("tdisp", &tdisp_ca), 0);
        EXPECT_EQ(config_cfdriver_detach(&tdisp_cd), 0);
        kauth_cred_free(cred);
        // Lets remaining threads finish before the next test resets the machine; the output they
        // leave is dropped below.
        host::run_all();
        host::console_take();
    }

    // Attaches wsdisplay<unit> through autoconfiguration; the attach output
    // goes to *out when given.
    device_t attach(int unit, int console, int kbdmux = 1, int console_loc = -1,
                    const struct wsdisplay_accessops* ops = &fake_accessops, std::string* out = nullptr) {
        // The row and its locators live in the fixture, not on the stack, because the attached
        // device goes on referring to its configuration row.
        auto& row = rows.emplace_back();
        // The order follows emul_iattr: console first, then kbdmux. The defaults give {-1, 1},
        // which means any console state and multiplexer 1.
        auto& locs = locvecs.emplace_back(std::vector<int>{console_loc, kbdmux});
        row = {"wsdisplay", "wsdisplay_emul", static_cast<int16_t>(unit), CFSTATE_NOTFOUND, locs.data(), 0,
               &under_tdisp};
        // The arguments are needed only during the attach call, so a local will do; what they
        // point to is static.
        struct wsemuldisplaydev_attach_args aa = {console, &screenlist, ops, &drv};
        device_t d = config_attach_loc(bus, &row, locs.data(), &aa, wsemuldisplaydevprint);
        EXPECT_NE(d, nullptr);
        // TearDown detaches whatever is listed here, so a test that detaches a display itself has
        // to empty the list first.
        if (d != nullptr) displays.push_back(d);
        // Taken even when the caller does not ask for it, so one display's attach line cannot show
        // up in the output of the next.
        const std::string s = host::console_take();
        if (out != nullptr) *out = s;
        return d;
    }
    // A display that holds the console screen, made the console with the
    // fake emulation in place of the default one.
    device_t attach_console(std::string* out = nullptr) {
        wsdisplay_cnattach(&type80, cookie_of(0), 0, 0, 7);
        // wsdisplay_cnattach has just chosen the default emulation. The swap must happen before
        // attach, which builds screen 0 on this configuration and would otherwise draw the attach
        // line through the default one.
        wsdisplay_console_conf.wsemul = &fake_emul_ops;
        wsdisplay_console_conf.wsemulcookie = &console_emul;
        // Being the console, the display shows its own attach line.
        device_t d = attach(0, 1, 1, -1, &fake_accessops);
        // The attach line is handed out first and then cleared, so a test's later checks see only
        // the output it caused itself.
        if (out != nullptr) *out = console_emul.out;
        console_emul.out.clear();
        console_emul.kernel.clear();
        return d;
    }
    static struct wsdisplay_softc* softc(device_t d) { return static_cast<struct wsdisplay_softc*>(device_private(d)); }

    // A null type picks the driver's first one. The emulation is named explicitly because the
    // default would not be the fake, and emuls would then miss the screen.
    int add(struct wsdisplay_softc* sc, int idx, const char* type = nullptr, const char* emul = "fake") {
        return wsdisplay_addscreen(sc, idx, type, emul);
    }
    int ctl(int unit, u_long cmd, void* data, int flag = FREAD | FWRITE) {
        return wsdisplayioctl(wsdev(unit, WSDISPLAY_CONTROL_SCREEN), cmd, data, flag, &l);
    }
    int scr_ioctl(int unit, int idx, u_long cmd, void* data, int flag = FREAD | FWRITE) {
        return wsdisplayioctl(wsdev(unit, idx), cmd, data, flag, &l);
    }
    // Only for screens that have an emulation; one of type "fb" has none to return.
    FakeEmul* emul_of(struct wsscreen* scr) { return static_cast<FakeEmul*>(scr->scr_dconf->wsemulcookie); }

    // Writes s to an open screen through its discipline; start runs.
    void write_screen(int unit, int idx, const std::string& s) {
        // The uio wants a writable buffer, so the constant argument is copied first.
        std::string copy = s;
        kuio u(copy.data(), copy.size(), UIO_WRITE);
        ASSERT_EQ(wsdisplaywrite(wsdev(unit, idx), &u.uio, 0), 0);
    }

    struct cfdata bus_row;
    device_t bus = nullptr;
    std::vector<device_t> displays;
    // Must not reallocate while displays exist, because they hold the addresses of their rows and
    // of the under_tdisp link in them.
    std::vector<struct cfdata> rows = std::vector<struct cfdata>();
    std::vector<std::vector<int>> locvecs;
    struct consdev* saved_cn = nullptr;
    kauth_cred_t cred = nullptr;
    struct lwp l {};

public:
    // Room for eight displays up front keeps emplace_back in attach from moving earlier rows and
    // locators.
    WsDisplay() { rows.reserve(8); locvecs.reserve(8); }
};

}  // namespace

// ---- Attachment.

TEST_F(WsDisplay, MatchScores) {
    struct Case {
        int loc;
        int console;
        int score;
    };
    // A wildcard locator of -1 scores 1 for either kind of display. A locator of 1 scores 10 for
    // the console, so it wins over a wildcard row, and 0 for any other. An explicit 0 never
    // matches, not even a display that is not the console.
    const Case cases[] = {
        {-1, 0, 1}, {-1, 1, 1}, {0, 0, 0}, {0, 1, 0}, {1, 1, 10}, {1, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "loc " << k.loc << " console " << k.console);
        int locs[2] = {k.loc, 1};
        struct cfdata cf = {"wsdisplay", "wsdisplay_emul", 0, CFSTATE_STAR, locs, 0, &under_tdisp};
        struct wsemuldisplaydev_attach_args aa = {k.console, &screenlist, &fake_accessops, &drv};
        // The match function is called directly, so nothing gets attached and one bus serves all
        // six cases.
        EXPECT_EQ(wsdisplay_emul_match(bus, &cf, &aa), k.score);
    }
}

TEST_F(WsDisplay, ConsoleTakesTheDefaultEmulation) {
    EXPECT_EQ(wsdisplay_console_initted, WSDISPLAY_CONSOLE_NONE);
    wsdisplay_cnattach(&type80, cookie_of(0), 0, 0, 7);
    EXPECT_EQ(wsdisplay_console_initted, WSDISPLAY_CONSOLE_CNATTACHED);
    EXPECT_EQ(cn_tab, &wsdisplay_cons);
    ASSERT_NE(wsdisplay_console_conf.wsemul, nullptr);
    EXPECT_STREQ(wsdisplay_console_conf.wsemul->name, "vt100");
    EXPECT_EQ(wsdisplay_console_conf.scrdata, &type80);
    EXPECT_EQ(wsdisplay_console_conf.emulcookie, cookie_of(0));
    EXPECT_NE(wsdisplay_console_conf.wsemulcookie, nullptr);
    // With no keyboard attached, reading a character returns 0 and does not wait.
    EXPECT_EQ(wsdisplay_cons.cn_getc(NODEV), 0);
    wsdisplay_cndetach();
    EXPECT_EQ(cn_tab, nullptr);
    EXPECT_EQ(wsdisplay_console_initted, WSDISPLAY_CONSOLE_NONE);
}

TEST_F(WsDisplay, ConsoleDisplayAdoptsScreenZero) {
    std::string out;
    device_t d = attach_console(&out);
    ASSERT_NE(d, nullptr);
    // The line was drawn by the display it announces, so it is read from the emulation and ends
    // with a carriage return and a newline.
    EXPECT_EQ(out, "wsdisplay0 at tdisp0 kbdmux 1: console (80x25, fake emulation)\r\n");
    auto* sc = softc(d);
    ASSERT_NE(sc->sc_scr[0], nullptr);
    EXPECT_EQ(sc->sc_scr[0]->scr_dconf, &wsdisplay_console_conf);
    EXPECT_EQ(console_emul.cbcookie, sc->sc_scr[0]);
    EXPECT_EQ(wsdisplay_getactivescreen(sc), 0);
    EXPECT_EQ(wsdisplay_console_device, d);
    EXPECT_EQ(cn_tab, &wsdisplay_cons);
    EXPECT_EQ(cn_tab->cn_dev, devsw_dev(60, 0));
    // The multiplexer points back at the display; keyboard input needs this link to find its
    // screen.
    EXPECT_EQ(sc->sc_input->me_dispdv, d);

    // A second display claiming the console is an ordinary one.
    device_t d2 = attach(1, 1, -1, -1, &fake_accessops);
    ASSERT_NE(d2, nullptr);
    // Although the second display also passed the console flag, its attach line still goes to the
    // first one's emulation.
    EXPECT_EQ(console_emul.out, "wsdisplay1 at tdisp0 kbdmux -1\r\n");
    EXPECT_EQ(softc(d2)->sc_isconsole, 0);
    EXPECT_EQ(softc(d2)->sc_scr[0], nullptr);
    EXPECT_EQ(wsdisplay_getactivescreen(softc(d2)), -1);
    // Its private multiplexer is named after it.
    EXPECT_STREQ(device_xname(softc(d2)->sc_input->me_dv), "dmux1");
    EXPECT_EQ(wsdisplay_console_device, d);
}

TEST_F(WsDisplay, DefaultScreensStayZero) {
    // With no default screens, attaching creates none and does not call the driver. The other
    // tests rely on this when they number cookies and emulations from the first add.
    EXPECT_EQ(wsdisplay_defaultscreens, 0);
    device_t d = attach(0, 0);
    for (int i = 0; i < WSDISPLAY_MAXSCREEN; i++) EXPECT_EQ(softc(d)->sc_scr[i], nullptr) << i;
    EXPECT_TRUE(drv.calls.empty());
}

// A forced detach deletes every screen; nothing keeps pointing at the
// freed display.
TEST_F(WsDisplay, ForcedDetachDeletesScreensAndUnhooks) {
    device_t d = attach(0, 0);
    auto* sc = softc(d);
    ASSERT_EQ(add(sc, 0), 0);
    ASSERT_EQ(add(sc, 6), 0);
    // Opening screen 6 makes one of the two busy, which an unforced delete would refuse.
    ASSERT_EQ(wsdisplayopen(wsdev(0, 6), FREAD | FWRITE, 0, &l), 0);
    EXPECT_TRUE(device_pmf_is_registered(d));
    // Fetched now because the softc is gone after the detach, while the multiplexer is still
    // examined below.
    struct wsevsrc* mux = sc->sc_input;
    EXPECT_EQ(mux->me_dispdv, d);
    // This test detaches the display itself, so TearDown must not do it a second time.
    displays.clear();
    ASSERT_EQ(config_detach(d, CFDETACH_FORCE | CFDETACH_QUIET), 0);
    // Screens 0 and 6 got cookies 1 and 2. Counting checks that each is freed exactly once without
    // fixing the order.
    EXPECT_EQ(std::count(drv.calls.begin(), drv.calls.end(), std::string("free 1")), 1);
    EXPECT_EQ(std::count(drv.calls.begin(), drv.calls.end(), std::string("free 2")), 1);
    EXPECT_TRUE(emuls[0]->detached);
    EXPECT_TRUE(emuls[1]->detached);
    EXPECT_EQ(mux->me_dispdv, nullptr);
}

// A keyboard that attaches before any console display is not linked.
TEST_F(WsDisplay, KeyboardWithoutConsoleDisplayIsNotLinked) {
    struct wsevsrc kbd = {};
    // Any non-null device will do: starting from a set link shows that the call clears it and does
    // not merely leave it alone.
    kbd.me_dispdv = bus;
    wsdisplay_set_console_kbd(&kbd);
    EXPECT_EQ(kbd.me_dispdv, nullptr);
}

// ---- Console output.

TEST_F(WsDisplay, ConsoleOutputCarriesTheKernelFlag) {
    // Before set-up nothing is drawn.
    wsdisplay_cnputc(NODEV, 'a');
    EXPECT_TRUE(console_emul.out.empty());

    device_t d = attach_console();
    auto* sc = softc(d);
    wsdisplay_cnputc(NODEV, 'k');
    // Goes through cn_tab, where the line above calls the display directly; both ways must set the
    // kernel flag.
    cnputc('l');
    EXPECT_EQ(console_emul.out, "kl");
    EXPECT_EQ(console_emul.kernel, (std::vector<int>{1, 1}));

    // A program's output on the same screen has the flag clear.
    ASSERT_EQ(wsdisplayopen(wsdev(0, 0), FREAD | FWRITE, 0, &l), 0);
    // Output processing is switched off so that the byte reaches the emulation unchanged.
    sc->sc_scr[0]->scr_tty->termios.c_oflag = 0;
    write_screen(0, 0, "u");
    EXPECT_EQ(console_emul.out, "klu");
    EXPECT_EQ(console_emul.kernel, (std::vector<int>{1, 1, 0}));

    // In graphics mode the console draws nothing.
    int mode = WSDISPLAYIO_MODE_MAPPED;
    ASSERT_EQ(scr_ioctl(0, 0, WSDISPLAYIO_SMODE, &mode), 0);
    wsdisplay_cnputc(NODEV, 'g');
    EXPECT_EQ(console_emul.out, "klu");
}

// ---- Adding and deleting screens.

TEST_F(WsDisplay, AddScreenChecksAndFocus) {
    device_t d = attach(0, 0);
    auto* sc = softc(d);
    EXPECT_EQ(add(sc, 8), EINVAL);
    EXPECT_EQ(add(sc, -1), EINVAL);
    // The index and the type name are checked before the driver is asked for anything, which the
    // empty call log below confirms.
    EXPECT_EQ(add(sc, 2, "132x50"), ENXIO);
    EXPECT_TRUE(drv.calls.empty());
    drv.alloc_error = ENOMEM;
    EXPECT_EQ(add(sc, 2), ENOMEM);
    drv.alloc_error = 0;
    // An unknown emulation gives the driver's screen back.
    EXPECT_EQ(add(sc, 2, nullptr, "vt999"), ENXIO);
    // The failed attempt used up cookie 1, so the screens added next get 2 and 3.
    EXPECT_EQ(drv.calls, (std::vector<std::string>{"alloc 1 80x25", "free 1"}));
    EXPECT_EQ(sc->sc_scr[2], nullptr);
    drv.calls.clear();

    // The first screen is shown at once and takes the focus; later ones
    // do not.
    ASSERT_EQ(add(sc, 3, "40x25"), 0);
    ASSERT_EQ(add(sc, 1), 0);
    EXPECT_EQ(add(sc, 1), EBUSY);
    // Screen 3 holds cookie 2 and screen 1 cookie 3. There is a single show, without a callback,
    // and the refused second add of screen 1 leaves no entry.
    EXPECT_EQ(drv.calls, (std::vector<std::string>{"alloc 2 40x25", "show 2 sync", "alloc 3 80x25"}));
    EXPECT_EQ(wsdisplay_getactivescreen(sc), 3);
    EXPECT_EQ(sc->sc_scr[3]->scr_dconf->scrdata, &type40);
    EXPECT_EQ(emul_of(sc->sc_scr[3])->cbcookie, sc->sc_scr[3]);
    EXPECT_EQ(sc->sc_scr[3]->scr_flags, 0);

    // A type without text operations has no emulation and is graphics.
    ASSERT_EQ(add(sc, 4, "fb"), 0);
    EXPECT_EQ(sc->sc_scr[4]->scr_dconf->wsemul, nullptr);
    EXPECT_EQ(sc->sc_scr[4]->scr_flags, SCR_GRAPHICS);

    // An index out of range and an empty slot are told apart: EINVAL for 8, ENXIO for 0.
    EXPECT_EQ(wsdisplay_screenstate(sc, 8), EINVAL);
    EXPECT_EQ(wsdisplay_screenstate(sc, 0), ENXIO);
    EXPECT_EQ(wsdisplay_screenstate(sc, 3), 0);
    EXPECT_EQ(wsdisplay_maxscreenidx(), 7);
}

TEST_F(WsDisplay, DeleteScreenBusyRules) {
    device_t d = attach_console();
    auto* sc = softc(d);
    ASSERT_EQ(add(sc, 1), 0);
    ASSERT_EQ(add(sc, 2), 0);
    ASSERT_EQ(add(sc, 3), 0);
    struct wsscreen_syncops none = {};
    // An empty set of operations is enough, since the delete only looks at whether the pointer is
    // set.
    sc->sc_scr[2]->scr_syncops = &none;  // a process controls it
    ASSERT_EQ(wsdisplayopen(wsdev(0, 3), FREAD | FWRITE, 0, &l), 0);
    EXPECT_EQ(wsdisplay_screenstate(sc, 3), EBUSY);

    struct Case {
        int idx;
        int flags;
        int error;
    };
    // The cases run in order on one display. Screen 3 is first refused because it is open, then
    // deleted by force, so the two rows cannot be swapped.
    const Case cases[] = {
        {8, 0, EINVAL},
        {5, 0, ENXIO},
        {0, WSDISPLAY_DELSCR_FORCE, EBUSY},  // the console screen
        {2, WSDISPLAY_DELSCR_FORCE, EBUSY},  // controlled
        {3, 0, EBUSY},                       // open
        {3, WSDISPLAY_DELSCR_FORCE, 0},
        {1, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.idx);
        EXPECT_EQ(wsdisplay_delscreen(sc, k.idx, k.flags), k.error);
    }
    EXPECT_EQ(sc->sc_scr[1], nullptr);
    EXPECT_EQ(sc->sc_scr[3], nullptr);
    ASSERT_NE(sc->sc_scr[2], nullptr);
    // The console screen uses console_emul, so emuls[0] to emuls[2] belong to screens 1 to 3. Only
    // screen 2 keeps its emulation.
    EXPECT_TRUE(emuls[0]->detached);
    EXPECT_FALSE(emuls[1]->detached);
    EXPECT_TRUE(emuls[2]->detached);
    EXPECT_EQ(drv.calls.back(), "free 1");
    // The operations are a local of this test, so the pointer has to go before the test returns;
    // this also lets TearDown delete the screen.
    sc->sc_scr[2]->scr_syncops = nullptr;
    // The deleted screen's device is gone.
    EXPECT_EQ(wsdisplayopen(wsdev(0, 3), FREAD, 0, &l), ENXIO);
}

TEST_F(WsDisplay, DeletingTheFocusedScreenClearsTheFocus) {
    device_t d = attach(0, 0);
    auto* sc = softc(d);
    ASSERT_EQ(add(sc, 0), 0);
    ASSERT_EQ(wsdisplay_getactivescreen(sc), 0);
    ASSERT_EQ(wsdisplay_delscreen(sc, 0, 0), 0);
    EXPECT_EQ(wsdisplay_getactivescreen(sc), -1);
    EXPECT_EQ(sc->sc_focus, nullptr);
    // The next screen added takes the focus again.
    ASSERT_EQ(add(sc, 5), 0);
    EXPECT_EQ(wsdisplay_getactivescreen(sc), 5);
}

// A process waiting for a screen to become active is woken when it is
// deleted and finds the slot changed.
TEST_F(WsDisplay, DeleteWakesTheScreensWaiters) {
    device_t d = attach(0, 0);
    auto* sc = softc(d);
    ASSERT_EQ(add(sc, 0), 0);
    ASSERT_EQ(add(sc, 1), 0);
    struct Waiter {
        struct wsdisplay_softc* sc;
        struct wsscreen* scr;
        // Means still asleep: the thread stores either 0 or a positive error, or a sleep result,
        // once it wakes.
        int result = -100;
    } w{sc, sc->sc_scr[1]};
    sc->sc_scr[1]->scr_flags |= SCR_WAITACTIVE;
    (void)host::thread_start(
        "wswait",
        [](void* a) {
            auto* w = static_cast<Waiter*>(a);
            const int error = tsleep(w->scr, PCATCH, "wswait", 0);
            // After waking, the old pointer is only compared with the slot and never followed,
            // because the screen it named may have been freed.
            w->result = error != 0 ? error : (w->sc->sc_scr[1] != w->scr ? ENXIO : 0);
        },
        &w, 100);
    // Gives the thread its turn so that it is really asleep before the delete; the unchanged -100
    // below proves it.
    host::run_ready();
    EXPECT_EQ(w.result, -100);
    ASSERT_EQ(wsdisplay_delscreen(sc, 1, 0), 0);
    host::run_ready();
    EXPECT_EQ(w.result, ENXIO);
    // A waiter left asleep would stop the test program: end it anyway.
    if (w.result == -100) wakeup(w.scr);
    host::run_all();
}

// ---- Minors and opening.

TEST_F(WsDisplay, MinorsAndOpen) {
    device_t d = attach(0, 0);
    ASSERT_EQ(add(softc(d), 0), 0);
    struct Case {
        int unit;
        int idx;
        int error;
    };
    // Covers an empty slot (1 and 7), minors between the screens and the special devices (8 and
    // 253), the two special devices, and a unit that is not attached (3), where even the control
    // device fails.
    const Case cases[] = {
        {0, 0, 0}, {0, 1, ENXIO}, {0, 7, ENXIO}, {0, 8, ENXIO}, {0, 253, ENXIO},
        {0, WSDISPLAY_STATUS_SCREEN, 0}, {0, WSDISPLAY_CONTROL_SCREEN, 0}, {3, 0, ENXIO}, {3, 255, ENXIO},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.unit << "/" << k.idx);
        EXPECT_EQ(wsdisplayopen(wsdev(k.unit, k.idx), FREAD | FWRITE, 0, &l), k.error);
    }

    // The control device reads as end of file and takes no writes; the
    // status device has no kernel-event filter.
    char buf[4];
    kuio u(buf, sizeof buf, UIO_READ);
    EXPECT_EQ(wsdisplayread(wsdev(0, 255), &u.uio, 0), 0);
    // A result of 0 with all 4 bytes still outstanding is how end of file looks to the reader.
    EXPECT_EQ(u.uio.uio_resid, sizeof buf);
    EXPECT_EQ(wsdisplaykqfilter(wsdev(0, 254), nullptr), 1);
    EXPECT_EQ(wsdisplaykqfilter(wsdev(0, 255), nullptr), 1);
    EXPECT_EQ(wsdisplaypoll(wsdev(0, 1), POLLIN, &l), POLLHUP);
    EXPECT_EQ(wsdisplaypoll(wsdev(0, 255), POLLIN, &l), 0);
    EXPECT_EQ(wsdisplaytty(wsdev(0, 1)), nullptr);
    EXPECT_EQ(wsdisplaytty(wsdev(0, 0)), softc(d)->sc_scr[0]->scr_tty);
    // Only screens have a terminal, so asking for the one of a special device is a caller's
    // mistake and panics; the host kernel turns the panic into an exception.
    EXPECT_THROW(wsdisplaytty(wsdev(0, 254)), host::kernel_panic);
    EXPECT_THROW(wsdisplaytty(wsdev(0, 255)), host::kernel_panic);
}

TEST_F(WsDisplay, FirstOpenSetsDefaultsAndASecondKeepsThem) {
    device_t d = attach(0, 0);
    auto* sc = softc(d);
    ASSERT_EQ(add(sc, 0, "40x25"), 0);
    ASSERT_EQ(wsdisplayopen(wsdev(0, 0), FREAD | FWRITE, 0, &l), 0);
    struct tty* tp = sc->sc_scr[0]->scr_tty;
    EXPECT_EQ(tp->termios.c_iflag, 0x2B02u);
    EXPECT_EQ(tp->termios.c_oflag, 0x7u);
    EXPECT_EQ(tp->termios.c_cflag, 0x4B00u);
    EXPECT_EQ(tp->termios.c_lflag, 0x5CBu);
    EXPECT_EQ(tp->termios.in_speed, 9600);
    EXPECT_EQ(tp->termios.out_speed, 9600);
    EXPECT_EQ(tp->termios.c_cc[VINTR], 0x03);
    EXPECT_EQ(tp->start_output, wsdisplaystart);
    EXPECT_EQ(tp->device, wsdev(0, 0));
    EXPECT_NE(tp->state & TTY_CARRIER, 0u);
    struct winsize ws;
    // The terminal keeps the window size as raw storage, so it is copied out. Its 25 rows and 40
    // columns come from the screen type chosen above.
    memcpy(&ws, tp->window, sizeof ws);
    EXPECT_EQ(ws.ws_row, 25);
    EXPECT_EQ(ws.ws_col, 40);
    EXPECT_NE(sc->sc_scr[0]->scr_flags & SCR_OPEN, 0);

    // A changed setting stands in for a program's own choice: the second open must not put the
    // defaults back.
    tp->termios.c_lflag = 0;
    ASSERT_EQ(wsdisplayopen(wsdev(0, 0), FREAD | FWRITE, 0, &l), 0);
    EXPECT_EQ(tp->termios.c_lflag, 0u);
}

TEST_F(WsDisplay, CloseResetsTheEmulationAndLeavesGraphics) {
    device_t d = attach(0, 0);
    auto* sc = softc(d);
    ASSERT_EQ(add(sc, 0), 0);
    ASSERT_EQ(wsdisplayopen(wsdev(0, 0), FREAD | FWRITE, 0, &l), 0);
    int mode = WSDISPLAYIO_MODE_DUMBFB;
    ASSERT_EQ(scr_ioctl(0, 0, WSDISPLAYIO_SMODE, &mode), 0);
    sc->sc_scr[0]->scr_hold_screen = 1;
    wsdisplay_clearonclose = 1;
    ASSERT_EQ(wsdisplayclose(wsdev(0, 0), FREAD | FWRITE, 0, &l), 0);
    // A global switch, set back at once so that later tests close their screens in the ordinary
    // way.
    wsdisplay_clearonclose = 0;
    // Zero shows that both the open mark and the graphics mark are gone.
    EXPECT_EQ(sc->sc_scr[0]->scr_flags, 0);
    EXPECT_EQ(sc->sc_scr[0]->scr_hold_screen, 0);
    EXPECT_EQ(emuls[0]->resets, (std::vector<int>{WSEMUL_RESET, WSEMUL_CLEARSCREEN}));
}

// ---- Terminal output.

TEST_F(WsDisplay, OutputReachesTheEmulationUnlessGraphicsOrHeld) {
    device_t d = attach(0, 0);
    auto* sc = softc(d);
    ASSERT_EQ(add(sc, 0), 0);
    ASSERT_EQ(wsdisplayopen(wsdev(0, 0), FREAD | FWRITE, 0, &l), 0);
    struct tty* tp = sc->sc_scr[0]->scr_tty;
    tp->termios.c_oflag = 0;
    FakeEmul* e = emul_of(sc->sc_scr[0]);
    write_screen(0, 0, "ab");
    EXPECT_EQ(e->out, "ab");
    EXPECT_EQ(e->kernel, (std::vector<int>{0}));

    // Mapped: consumed and dropped; back to the emulation: drawn again.
    int mode = WSDISPLAYIO_MODE_MAPPED;
    ASSERT_EQ(scr_ioctl(0, 0, WSDISPLAYIO_SMODE, &mode), 0);
    write_screen(0, 0, "cd");
    EXPECT_EQ(e->out, "ab");
    // The queue must be emptied although nothing is drawn; otherwise a writer would fill it and
    // block for as long as the screen is mapped.
    EXPECT_EQ(tp->out_queue.cl_count, 0);
    mode = WSDISPLAYIO_MODE_EMUL;
    ASSERT_EQ(scr_ioctl(0, 0, WSDISPLAYIO_SMODE, &mode), 0);
    write_screen(0, 0, "e");
    EXPECT_EQ(e->out, "abe");

    // Held: kept queued until the hold is released.
    wsdisplay_kbdholdscreen(d, 1);
    write_screen(0, 0, "f");
    EXPECT_EQ(e->out, "abe");
    EXPECT_EQ(tp->out_queue.cl_count, 1);
    wsdisplay_kbdholdscreen(d, 0);
    // The clock moves two ticks before the check, so that output restarted from a timeout has had
    // time to run.
    host::clock_advance(2);
    EXPECT_EQ(e->out, "abef");
}

// The output queue wraps: both runs reach the emulation in order.
TEST_F(WsDisplay, WrappedOutputQueueGoesOutInTwoRuns) {
    device_t d = attach(0, 0);
    auto* sc = softc(d);
    ASSERT_EQ(add(sc, 0), 0);
    ASSERT_EQ(wsdisplayopen(wsdev(0, 0), FREAD | FWRITE, 0, &l), 0);
    struct tty* tp = sc->sc_scr[0]->scr_tty;
    FakeEmul* e = emul_of(sc->sc_scr[0]);
    mutex_enter(&tty_lock);
    // On a fresh queue of N cells, N-3 bytes go in and N-4 are flushed, leaving one 'a' in cell
    // N-4. Then "123" fills the last three cells and "456" starts again at cell 0, so the runs are
    // "a123" and "456".
    const int size = tp->out_queue.cl_size;
    std::string first(static_cast<size_t>(size - 3), 'a');
    ASSERT_EQ(b_to_q(reinterpret_cast<const uint8_t*>(first.data()), static_cast<int>(first.size()), &tp->out_queue), 0);
    // One byte stays just before the end, so the next six wrap.
    ndflush(&tp->out_queue, static_cast<int>(first.size()) - 1);
    ASSERT_EQ(b_to_q(reinterpret_cast<const uint8_t*>("123456"), 6, &tp->out_queue), 0);
    // ndqb counts the bytes in one contiguous piece. Fewer than all 7 proves that the queue really
    // wrapped, without which the rest would test nothing.
    ASSERT_LT(ndqb(&tp->out_queue, 0), 7);
    // Bytes put in with b_to_q do not start output, so the start routine is called by hand, with
    // tty_lock held as it expects.
    wsdisplaystart(tp);
    mutex_exit(&tty_lock);
    EXPECT_EQ(e->out, "a123456");
    EXPECT_EQ(e->kernel.size(), 2u);
    EXPECT_EQ(tp->out_queue.cl_count, 0);
}

// ---- Requests of a screen.

TEST_F(WsDisplay, ScreenRequests) {
    device_t d = attach(0, 0);
    auto* sc = softc(d);
    ASSERT_EQ(add(sc, 0), 0);
    ASSERT_EQ(add(sc, 1, "fb"), 0);
    struct Case {
        int idx;
        u_long cmd;
        int32_t in;
        int error;
        int32_t out;  // the value read back with WSDISPLAYIO_GMODE, -1: not read
    };
    // The rows build on each other. Refused modes 3 and -1 leave screen 0 at mode 0. Screen 1 has
    // no emulation: it refuses 0 and accepts 2, yet reads back 1 both times.
    const Case cases[] = {
        {0, WSDISPLAYIO_SMODE, 3, EINVAL, 0},
        {0, WSDISPLAYIO_SMODE, -1, EINVAL, 0},
        {0, WSDISPLAYIO_SMODE, 1, 0, 1},
        {0, WSDISPLAYIO_SMODE, 2, 0, 2},
        {0, WSDISPLAYIO_SMODE, 0, 0, 0},
        // Without an emulation only the graphics modes, and nothing changes.
        {1, WSDISPLAYIO_SMODE, 0, EINVAL, 1},
        {1, WSDISPLAYIO_SMODE, 2, 0, 1},
        {0, WSDISPLAYIO_GMSGATTRS, 0, ENODEV, -1},
        {0, WSDISPLAYIO_SMSGATTRS, 0, ENODEV, -1},
        {0, WSDISPLAYIO_GATTRTABLE, 0, ENODEV, -1},
        {0, WSDISPLAYIO_SATTRTABLE, 0, ENODEV, -1},
        {0, WSKBDIO_GETMODE, 0, 0, -1},
        {0, WSDISPLAYIO_SETVERSION, 1, 0, -1},
        {0, WSDISPLAYIO_SETVERSION, 7, EINVAL, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.idx << " " << std::hex << k.cmd << " " << k.in);
        uint8_t rec[64] = {};
        memcpy(rec, &k.in, sizeof k.in);
        // Only accepted modes are passed to the driver: 1, 2 and 0 on screen 0 and 2 on screen 1,
        // which makes the four counted after the loop.
        EXPECT_EQ(scr_ioctl(0, k.idx, k.cmd, rec), k.error);
        if (k.out >= 0) {
            // Not a mode, so a request that succeeds without storing anything is noticed.
            int32_t mode = -5;
            ASSERT_EQ(scr_ioctl(0, k.idx, WSDISPLAYIO_GMODE, &mode), 0);
            EXPECT_EQ(mode, k.out);
        }
    }
    // The set-mode request reaches the driver; other requests go to it
    // with its answer.
    EXPECT_EQ(std::count(drv.ioctls.begin(), drv.ioctls.end(), WSDISPLAYIO_SMODE), 4);
    // A value the display layer would not produce by itself, so seeing it again proves that the
    // driver's answer comes back unchanged.
    drv.ioctl_result = 42;
    int32_t x = 0;
    EXPECT_EQ(scr_ioctl(0, 0, 0x40045740UL, &x), 42);
    EXPECT_EQ(drv.ioctls.back(), 0x40045740UL);
    EXPECT_EQ(scr_ioctl(0, 5, 0x40045740UL, &x), ENXIO);

    // mmap only in graphics mode, passed through unchanged.
    EXPECT_EQ(wsdisplaymmap(wsdev(0, 0), 0x1000, 1), -1);
    int32_t mode = WSDISPLAYIO_MODE_MAPPED;
    ASSERT_EQ(scr_ioctl(0, 0, WSDISPLAYIO_SMODE, &mode), 0);
    EXPECT_EQ(wsdisplaymmap(wsdev(0, 0), 0x7C000000LL, 1), 0x4000);
    // 0x7C000000 is 2080374784 in decimal, so the offset reached the driver whole, along with the
    // cookie of screen 0.
    EXPECT_EQ(drv.calls.back(), "mmap 1 2080374784");
    EXPECT_EQ(wsdisplaymmap(wsdev(0, 255), 0, 1), -1);
}

TEST_F(WsDisplay, SetScreenFont) {
    device_t d = attach(0, 0);
    ASSERT_EQ(add(softc(d), 0), 0);
    // The request's argument is the 32-bit address of the name, not the name itself.
    uint32_t name = lowmem().str("Boldface");
    ASSERT_EQ(scr_ioctl(0, 0, WSDISPLAYIO_SFONT, &name), 0);
    EXPECT_EQ(drv.last_font_name, "Boldface");
    EXPECT_EQ(drv.last_font_cookie, cookie_of(1));
    EXPECT_EQ(drv.last_font.data, nullptr);
    EXPECT_EQ(emuls[0]->resets, (std::vector<int>{WSEMUL_SYNCFONT}));
    // A name of 16 bytes without its NUL does not fit.
    name = lowmem().str("0123456789abcdef");
    EXPECT_EQ(scr_ioctl(0, 0, WSDISPLAYIO_SFONT, &name), ENAMETOOLONG);
    drv.font_result = ENOENT;
    name = lowmem().str("none");
    EXPECT_EQ(scr_ioctl(0, 0, WSDISPLAYIO_SFONT, &name), ENOENT);
    // Still the one entry from the first request: neither the long name nor the driver's error
    // made the emulation read its font again.
    EXPECT_EQ(emuls[0]->resets.size(), 1u);

    device_t d2 = attach(1, 0, 1, -1, &fake_accessops_nofont);
    ASSERT_EQ(add(softc(d2), 0), 0);
    EXPECT_EQ(scr_ioctl(1, 0, WSDISPLAYIO_SFONT, &name), EINVAL);
}

// ---- Requests of the status and control devices.

TEST_F(WsDisplay, StatusDeviceReportsTheFocus) {
    device_t d = attach(0, 0);
    // A value that is not a possible answer here, so the -1 must have been written by the request.
    int32_t v = 9;
    ASSERT_EQ(wsdisplayioctl(wsdev(0, 254), WSDISPLAYIO_GETACTIVESCREEN, &v, FREAD, &l), 0);
    EXPECT_EQ(v, -1);
    ASSERT_EQ(add(softc(d), 2), 0);
    ASSERT_EQ(wsdisplayioctl(wsdev(0, 254), WSDISPLAYIO_GETACTIVESCREEN, &v, FREAD, &l), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(wsdisplayioctl(wsdev(0, 254), WSDISPLAYIO_GMODE, &v, FREAD, &l), EPASSTHROUGH);

    // Status events queue only while the device is open.
    EXPECT_EQ(wsdisplay_stat_inject(d, WSCONS_EVENT_SCREEN_SWITCH, 2), 1);
    ASSERT_EQ(wsdisplayopen(wsdev(0, 254), FREAD, 0, &l), 0);
    EXPECT_EQ(wsdisplay_stat_inject(d, WSCONS_EVENT_SCREEN_SWITCH, 2), 0);
    EXPECT_EQ(wsevent_count(&softc(d)->evar), 1);
    ASSERT_EQ(wsdisplayclose(wsdev(0, 254), FREAD, 0, &l), 0);
    // Closing gives the event queue back, so later events are refused again as they were before
    // the open.
    EXPECT_EQ(softc(d)->evar.q, nullptr);
}

TEST_F(WsDisplay, ControlDeviceAddsAndDeletesScreens) {
    device_t d = attach(0, 0);
    auto* sc = softc(d);
    // Names are passed as 32-bit user addresses, which is why they have to come from lowmem.
    struct wsdisplay_addscreendata a = {2, lowmem().str("40x25"), lowmem().str("fake")};
    ASSERT_EQ(ctl(0, WSDISPLAYIO_ADDSCREEN, &a), 0);
    ASSERT_NE(sc->sc_scr[2], nullptr);
    EXPECT_EQ(sc->sc_scr[2]->scr_dconf->scrdata, &type40);
    EXPECT_EQ(ctl(0, WSDISPLAYIO_ADDSCREEN, &a), EBUSY);
    a.idx = 8;
    EXPECT_EQ(ctl(0, WSDISPLAYIO_ADDSCREEN, &a), EINVAL);
    // Null names choose the defaults (the default emulation may be any).
    a = {4, 0, lowmem().str("fake")};
    ASSERT_EQ(ctl(0, WSDISPLAYIO_ADDSCREEN, &a), 0);
    EXPECT_EQ(sc->sc_scr[4]->scr_dconf->scrdata, &type80);
    a = {5, 8, 0};  // an address that faults
    EXPECT_EQ(ctl(0, WSDISPLAYIO_ADDSCREEN, &a), EFAULT);
    a = {5, lowmem().str("0123456789abcdef"), 0};
    EXPECT_EQ(ctl(0, WSDISPLAYIO_ADDSCREEN, &a), ENAMETOOLONG);

    struct wsdisplay_delscreendata del = {8, 0};
    EXPECT_EQ(ctl(0, WSDISPLAYIO_DELSCREEN, &del), EINVAL);
    del = {-1, 0};
    EXPECT_EQ(ctl(0, WSDISPLAYIO_DELSCREEN, &del), EINVAL);
    del = {3, 0};
    EXPECT_EQ(ctl(0, WSDISPLAYIO_DELSCREEN, &del), ENXIO);
    del = {2, 0};
    EXPECT_EQ(ctl(0, WSDISPLAYIO_DELSCREEN, &del), 0);
    EXPECT_EQ(sc->sc_scr[2], nullptr);
    EXPECT_EQ(ctl(0, 0x40045740UL, &del), EPASSTHROUGH);
}

TEST_F(WsDisplay, LoadFontLimits) {
    device_t d = attach(0, 0);
    (void)d;
    struct Case {
        int32_t height, stride, numchars;
        int error;
    };
    // The limit is 0x80000 bytes: exactly that passes, one more fails. In 32 bits 0x10000 *
    // 0x10000 and 0x40000000 * 4 both wrap to 0. The row with -16 and -1 multiplies to 4096, the
    // same as the valid first row, so the signs must be checked one by one and not on the product.
    const Case cases[] = {
        {16, 1, 256, 0},
        {1, 1, 0x80000, 0},
        {1, 1, 0x80001, EINVAL},
        {0x10000, 0x10000, 1, EINVAL},    // the product wraps to 0 in 32 bits
        {0x40000000, 4, 1, EINVAL},       // wraps in 32 bits
        {16, 1, -1, EINVAL},
        {-16, -1, 256, EINVAL},
        {16, 0, 256, EINVAL},
    };
    std::vector<uint8_t> glyphs(0x80000, 0x5a);
    // Stored once and shared by all cases, including the refused ones, so the address is never the
    // reason for an error.
    const uint32_t data = lowmem().put(glyphs.data(), glyphs.size());
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.height << "x" << k.stride << "x" << k.numchars);
        // The marks are set again for each case, so a refused font cannot pass on what an earlier
        // one recorded.
        drv.last_font_cookie = reinterpret_cast<void*>(1);
        drv.last_font_name.clear();
        struct wsdisplay_font_user f = {};
        f.numchars = k.numchars;
        f.fontwidth = 8;
        f.fontheight = static_cast<uint32_t>(k.height);
        f.stride = static_cast<uint32_t>(k.stride);
        f.data = data;
        EXPECT_EQ(ctl(0, WSDISPLAYIO_LDFONT, &f), k.error);
        if (k.error == 0) {
            EXPECT_EQ(drv.last_font_name, "loaded");
            // A font loaded through the control device belongs to no screen, hence the null
            // cookie. The name "loaded" is used because the request gave none.
            EXPECT_EQ(drv.last_font_cookie, nullptr);
            EXPECT_EQ(drv.last_font_bytes, static_cast<size_t>(k.height) * k.stride * k.numchars);
        } else {
            EXPECT_TRUE(drv.last_font_name.empty());
        }
    }

    struct wsdisplay_font_user f = {};
    f.name = lowmem().str("mine");
    f.numchars = 1;
    f.fontheight = 16;
    f.stride = 1;
    f.data = data;
    // An error number the display layer does not return itself, so it can only have come from the
    // driver.
    drv.font_result = EINVAL + 100;
    EXPECT_EQ(ctl(0, WSDISPLAYIO_LDFONT, &f), EINVAL + 100);
    EXPECT_EQ(drv.last_font_name, "mine");

    attach(1, 0, 1, -1, &fake_accessops_nofont);
    EXPECT_EQ(ctl(1, WSDISPLAYIO_LDFONT, &f), EINVAL);
}

// The multiplexer requests reconfigure or feed input: read-only descriptors
// are refused.
TEST_F(WsDisplay, MultiplexerRequestsNeedWriteAccess) {
    attach(0, 0);
    struct Case {
        u_long cmd;
        int flag;
        int error;
    };
    // Listing needs write access too. The last row has FWRITE alone and gets past the access
    // check; its EINVAL is about the zeroed record.
    const Case cases[] = {
        {WSMUXIO_ADD_DEVICE, FREAD, EACCES},    {WSMUXIO_REMOVE_DEVICE, FREAD, EACCES},
        {WSMUXIO_LIST_DEVICES, FREAD, EACCES},  {WSMUXIO_INJECTEVENT, FREAD, EACCES},
        {WSMUXIO_LIST_DEVICES, FREAD | FWRITE, 0}, {WSMUXIO_ADD_DEVICE, FWRITE, EINVAL},  // kind 0: no such kind
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.cmd << " " << k.flag);
        uint8_t rec[260] = {};
        EXPECT_EQ(ctl(0, k.cmd, rec, k.flag), k.error);
    }
    // A keyboard without index gets the free unit (none here: -1).
    int32_t add[2] = {WSMUX_KBD, -1};
    EXPECT_EQ(ctl(0, WSMUXIO_ADD_DEVICE, add, FWRITE), ENXIO);
    // The failed request leaves the caller's index as it was.
    EXPECT_EQ(add[1], -1);
}

// ---- Keyboard and emulation glue.

TEST_F(WsDisplay, KeyboardInputTranslation) {
    device_t d = attach(0, 0);
    auto* sc = softc(d);
    // No focused screen: nothing happens.
    wsdisplay_kbdinput(d, 'a');
    ASSERT_EQ(add(sc, 0), 0);
    ASSERT_EQ(wsdisplayopen(wsdev(0, 0), FREAD | FWRITE, 0, &l), 0);
    struct tty* tp = sc->sc_scr[0]->scr_tty;
    tp->termios.c_lflag = 0;  // no echo, no editing: the raw queue shows the bytes
    tp->termios.c_iflag = 0;
    struct Case {
        unsigned int keysym;
        std::string bytes;
    };
    // Keysyms up to 0x7F go in as that byte without the emulation, which would give nothing for
    // 0x7F. Higher ones are translated, and 0xF201 has no translation. The NUL case is built by
    // length because a literal would be empty.
    const Case cases[] = {
        {0x00, std::string(1, '\0')}, {'A', "A"}, {0x7F, "\x7f"}, {0x80, "x"}, {0xF200, "\033[A"}, {0xF201, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.keysym);
        mutex_enter(&tty_lock);
        // Input from the previous case is dropped so that each comparison sees only its own bytes;
        // the flush needs tty_lock.
        ttyflush(tp, FREAD);
        mutex_exit(&tty_lock);
        wsdisplay_kbdinput(d, k.keysym);
        EXPECT_EQ(raw_input(tp), k.bytes);
    }
}

TEST_F(WsDisplay, EmulationAnswersAndBell) {
    device_t d = attach(0, 0);
    auto* sc = softc(d);
    ASSERT_EQ(add(sc, 0), 0);
    ASSERT_EQ(wsdisplayopen(wsdev(0, 0), FREAD | FWRITE, 0, &l), 0);
    struct tty* tp = sc->sc_scr[0]->scr_tty;
    // Without echo and editing the answer stays in the raw queue exactly as sent.
    tp->termios.c_lflag = 0;
    // Answers arrive from the start routine, with tty_lock held.
    mutex_enter(&tty_lock);
    wsdisplay_emulinput(sc->sc_scr[0], reinterpret_cast<const u_char*>("\033[0n"), 4);
    mutex_exit(&tty_lock);
    EXPECT_EQ(raw_input(tp), "\033[0n");
    sc->sc_scr[0]->scr_flags |= SCR_GRAPHICS;
    mutex_enter(&tty_lock);
    wsdisplay_emulinput(sc->sc_scr[0], reinterpret_cast<const u_char*>("z"), 1);
    mutex_exit(&tty_lock);
    // Unchanged: in graphics mode the "z" was dropped and the earlier answer is still the whole
    // queue.
    EXPECT_EQ(raw_input(tp), "\033[0n");
    wsdisplay_emulbell(sc->sc_scr[0]);
    EXPECT_TRUE(drv.ioctls.empty());
    sc->sc_scr[0]->scr_flags &= ~SCR_GRAPHICS;
    // The bell goes to the keyboards; the stand-in multiplexer has none,
    // so it ends at the driver.
    wsdisplay_emulbell(sc->sc_scr[0]);
    EXPECT_EQ(drv.ioctls, (std::vector<u_long>{WSKBDIO_BELL}));
}

TEST_F(WsDisplay, DisplayParameterNeedsAFocusedScreen) {
    device_t d = attach(0, 0);
    uint8_t rec[32] = {};
    EXPECT_EQ(wsdisplay_param(d, 0xC0205756UL, rec), ENXIO);
    ASSERT_EQ(add(softc(d), 0), 0);
    // The driver's default would decline the command; now it accepts, so the 0 below is its
    // answer.
    drv.ioctl_result = 0;
    EXPECT_EQ(wsdisplay_param(d, 0xC0205756UL, rec), 0);
    EXPECT_EQ(drv.ioctls.back(), 0xC0205756UL);
}

// ---- Bus identification.

void decompose(void*, pcitag_t tag, int* b, int* dv, int* f) {
    *b = (tag >> 16) & 0xff;
    *dv = (tag >> 11) & 0x1f;
    *f = (tag >> 8) & 0x7;
}

TEST_F(WsDisplay, BusIdentificationRecord) {
    struct pci_chipset pc = {};
    pc.pc_decompose_tag = decompose;
    struct wsdisplayio_bus_id id;
    // Filled with a pattern so that any byte the function leaves unset shows up in the comparison
    // of all 36.
    memset(&id, 0xee, sizeof id);
    device_t d = attach(0, 0);
    // Bus 1, device 8, function 2, packed as decompose takes them apart: 0x10000 + 0x4000 + 0x200
    // = 0x14200.
    const pcitag_t tag = (1u << 16) | (8u << 11) | (2u << 8);
    ASSERT_EQ(wsdisplayio_busid_pci(d, &pc, tag, &id), 0);
    uint8_t raw[36];
    memcpy(raw, &id, sizeof raw);
    // The second word is the unit of the display's parent, not of the display. After bus, device
    // and function the rest of the record must be zero.
    const uint32_t want[9] = {0, static_cast<uint32_t>(device_unit(bus)), 1, 8, 2, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(raw, want, sizeof raw), 0);
}

// The display's identification data from its "EDID" property: at least 128
// bytes, the size always reported, EAGAIN for a buffer too small.
TEST_F(WsDisplay, EdidFromTheDeviceProperty) {
    device_t d = attach(0, 0);
    struct wsdisplayio_edid_info info = {};
    EXPECT_EQ(wsdisplayio_get_edid(d, &info), ENODEV);

    uint8_t edid[256];
    // Multiplying by 3 modulo 256 gives 256 different values, so a shifted or shortened copy
    // cannot compare equal.
    for (size_t i = 0; i < sizeof edid; i++) edid[i] = static_cast<uint8_t>(i * 3);
    struct Case {
        size_t have;
        uint32_t room;
        int error;
    };
    // 127 bytes are one too few to count as a record. With 128, a buffer of 127 is too small and
    // one of 128 just fits. The last row has a buffer larger than the data.
    const Case cases[] = {{127, 256, ENODEV}, {128, 127, EAGAIN}, {128, 128, 0}, {256, 300, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.have);
        prop_data_t pd = prop_data_create_data(edid, k.have);
        ASSERT_TRUE(prop_dictionary_set(device_properties(d), "EDID", pd));
        // The dictionary holds its own reference, so the test gives up the one from creation. Each
        // round replaces the previous property.
        prop_object_release(pd);
        std::vector<uint8_t> out(k.room, 0xee);
        info = {};
        info.buffer_size = k.room;
        info.edid_data = lowmem().put(out.data(), out.size());
        EXPECT_EQ(wsdisplayio_get_edid(d, &info), k.error);
        if (k.error == ENODEV) continue;
        // Checked for EAGAIN as well as success: the size tells the caller how large a buffer to
        // bring next time.
        EXPECT_EQ(info.data_size, k.have);
        const auto* got = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(info.edid_data));
        if (k.error == 0) EXPECT_EQ(memcmp(got, edid, k.have), 0);
        else EXPECT_EQ(got[0], 0xee);
    }
}
