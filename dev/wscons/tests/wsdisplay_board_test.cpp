// The display layer on the board, over a display driver double: the
// 32-bit arithmetic of the font-size rule, the requests' record sizes, the
// screen rules and console output with the kernel flag.

#include <machine/cpu.h>
#include <machine/intr.h>

#include "dev/wscons/wsdisplayvar.h"
#include "dev/wscons/tests/wsdisplay_null_textops.h"
#include "dev/wscons/wsemulvar.h"
#include "kern/tests/tty_board_support.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/systm.h"

namespace {

// ---- The doubles: a driver that records its last font and ioctl, and an
// emulation that records output and the kernel flag.

struct bemul {
    // be_output stores at most 31 bytes, so the last byte of a cleared state stays zero as a
    // terminator.
    char out[32];
    int nout;
    int kernel_calls, user_calls;
};
// Handed out in rotation by be_attach; a ninth attach takes slot 0 again and clears it.
bemul emul_states[8];
int nemul;
bemul console_state;

void* be_cnattach(const struct wsscreen_type*, void*, int, int, long) { return &console_state; }
// A console attach gets the state be_cnattach returned, left uncleared so that earlier console
// output survives. Other screens get a freshly zeroed slot.
void* be_attach(int console, const struct wsscreen_type*, void*, int, int, void*, long) {
    if (console) return &console_state;
    bemul* e = &emul_states[nemul++ % 8];
    *e = {};
    return e;
}
// Appends to what earlier calls stored and drops bytes that no longer fit. The counters count
// calls, not bytes, and go up even when nothing is stored.
void be_output(void* c, const unsigned char* d, unsigned int n, int kernel) {
    auto* e = static_cast<bemul*>(c);
    for (unsigned i = 0; i < n && e->nout + 1 < static_cast<int>(sizeof e->out); i++) e->out[e->nout++] = d[i];
    (kernel ? e->kernel_calls : e->user_calls)++;
}
int be_translate(void*, keysym_t, const char**) { return 0; }
void be_detach(void*, unsigned int* r, unsigned int* c) { *r = *c = 0; }
void be_reset(void*, int) {}
// The name "bfake" is what the tests pass to wsdisplay_addscreen to select these functions.
const struct wsemul_ops board_emul_ops = {
    "bfake", be_cnattach, be_attach, be_output, be_translate, be_detach, be_reset, nullptr, nullptr,
};

// The driver double's records are globals that outlive a fixture, so a test resets the counters it
// checks before using them.
int last_font_calls;
u_long last_ioctl;
int nalloc, nfree;

const struct wsscreen_type btype = {"80x25", 80, 25, &wsdisplay_test::null_textops, 8, 16, 0, nullptr};
const struct wsscreen_type* const btypes[] = {&btype};
const struct wsscreen_list blist = {1, btypes};

// Notes the request, then declines it. The mode test still expects 0 from a valid set-mode
// request, so the display layer must accept the mode without the driver's help.
int d_ioctl(void*, void*, u_long cmd, void*, int, struct lwp*) {
    last_ioctl = cmd;
    return EPASSTHROUGH;
}
intptr_t d_mmap(void*, void*, int64_t, int) { return -1; }
// The cookie is merely a non-null address; no function of this double reads through it.
int d_alloc(void*, const struct wsscreen_type*, void** cookiep, int* x, int* y, long* attr) {
    *cookiep = &nalloc;
    *x = *y = 0;
    *attr = 0;
    nalloc++;
    return 0;
}
void d_free(void*, void*) { nfree++; }
// Reports the switch as done at once and leaves the callback uncalled.
int d_show(void*, void*, int, wsdisplay_cb_t, void*) { return 0; }
int d_load_font(void*, void*, struct wsdisplay_font*) {
    last_font_calls++;
    return 0;
}
const struct wsdisplay_accessops bops = {d_ioctl, d_mmap, d_alloc, d_free, d_show, d_load_font, nullptr, nullptr};

const struct cfiattrdata emul_iattr = {"wsemuldisplaydev", 2, {{"console", "-1", -1}, {"kbdmux", "1", 1}}};
const struct cfiattrdata* const bdisp_attrs[] = {&emul_iattr, nullptr};
struct cfdriver bdisp_cd = {{}, {}, nullptr, "bdisp", DEVCLASS_DISPLAY, 0, bdisp_attrs};
int match_one(device_t, struct cfdata*, void*) { return 1; }
void attach_none(device_t, device_t, void*) {}
int detach_ok(device_t, int) { return 0; }
struct cfattach bdisp_ca = {"bdisp", {}, 0, DEVF_PRIV_ALLOC, match_one, attach_none, detach_ok, nullptr, nullptr,
                            nullptr};
struct cfdata bdisp_row = {"bdisp", "bdisp", 0, CFSTATE_NOTFOUND, nullptr, 0, nullptr};
const struct cfparent under_bdisp = {"wsemuldisplaydev", "bdisp", DEVUNIT_ANY};
// Values for the console and kbdmux locators, in the order emul_iattr lists them.
int ws_locs[2] = {-1, -1};
struct cfdata ws_row = {"wsdisplay", "wsdisplay_emul", 0, CFSTATE_NOTFOUND, ws_locs, 0, &under_bdisp};

// Builds a two-level device tree, the fake display and a wsdisplay on it, and takes it down when
// the test ends. up() must return true before sc() is used; the destructor also copes with an up()
// that stopped halfway.
struct fixture {
    device_t bus = nullptr;
    device_t disp = nullptr;
    bool up() {
        ktest_terminals_up();
        prop_test_init();
        config_init();
        // The destructor does not remove the emulation, so it is registered once for all fixtures,
        // while the driver and its attachment are registered anew each time.
        static bool once;
        if (!once) {
            once = true;
            if (wsemul_add(&board_emul_ops) != 0) return false;
        }
        if (config_cfdriver_attach(&bdisp_cd) != 0 || config_cfattach_attach("bdisp", &bdisp_ca) != 0) return false;
        // The row is static and may still carry the state of an earlier fixture's attachment; it
        // is reset so that it can attach again.
        bdisp_row.cf_fstate = CFSTATE_NOTFOUND;
        bus = config_attach_pseudo(&bdisp_row);
        if (bus == nullptr) return false;
        // The leading 0 marks this display as not being the console.
        struct wsemuldisplaydev_attach_args aa = {0, &blist, &bops, nullptr};
        ws_row.cf_fstate = CFSTATE_NOTFOUND;
        disp = config_attach_loc(bus, &ws_row, ws_locs, &aa, nullptr);
        return disp != nullptr;
    }
    struct wsdisplay_softc* sc() const { return static_cast<struct wsdisplay_softc*>(device_private(disp)); }
    ~fixture() {
        // Child before parent, and both before the attachment and driver they were made from are
        // withdrawn.
        if (disp != nullptr) (void)config_detach(disp, CFDETACH_FORCE | CFDETACH_QUIET);
        if (bus != nullptr) (void)config_detach(bus, CFDETACH_FORCE | CFDETACH_QUIET);
        (void)config_cfattach_detach("bdisp", &bdisp_ca);
        (void)config_cfdriver_detach(&bdisp_cd);
    }
};

}  // namespace

KTEST_TARGET(wsdisplay, request_records_have_the_board_layout) {
    KT_EXPECT_EQ(sizeof(struct wsdisplay_addscreendata), 12u);
    KT_EXPECT_EQ(sizeof(struct wsdisplay_delscreendata), 8u);
    KT_EXPECT_EQ(sizeof(struct wsdisplay_font), 40u);
    KT_EXPECT_EQ(sizeof(struct wsdisplayio_bus_id), 36u);
    // The request word carries its record's length in bits 16 and up: 0x00C is the 12 bytes
    // checked above, and 0x028 in the font request is 40.
    KT_EXPECT_EQ(WSDISPLAYIO_ADDSCREEN, 0x800C574EUL);
    KT_EXPECT_EQ(WSDISPLAYIO_LDFONT, 0x8028574DUL);
}

// Sizes whose product wraps in 32 bits are refused, as is anything above
// the limit; nothing reaches the driver.
KTEST(wsdisplay, font_size_rule_holds_in_32_bits) {
    fixture f;
    KT_ASSERT_TRUE(f.up());
    struct Case {
        int32_t height, stride, numchars;
    };
    // The first row does not wrap and tests the limit alone. 0x40000000 * 4 and 0x8000 cubed both
    // leave 0 in 32 bits, and -1 * -1 taken as unsigned leaves 1, which would pass for a one-byte
    // font. The last row has a true product of 0.
    const Case refused[] = {
        {1, 1, 0x80001},
        {0x10000, 0x10000, 1},  // 2^32: 0 in 32 bits
        {0x40000000, 4, 1},
        {0x8000, 0x8000, 0x8000},
        {16, 1, -1},
        {-1, -1, 1},
        {16, 0, 256},
    };
    last_font_calls = 0;
    for (const Case& k : refused) {
        struct wsdisplay_font_user u = {};
        u.fontheight = static_cast<uint32_t>(k.height);
        u.stride = static_cast<uint32_t>(k.stride);
        u.numchars = k.numchars;
        // Both access flags are given, so a refusal cannot come from missing permission and EINVAL
        // must mean the sizes.
        KT_EXPECT_EQ(wsdisplay_cfg_ioctl(f.sc(), WSDISPLAYIO_LDFONT, &u, FREAD | FWRITE, nullptr), EINVAL);
    }
    KT_EXPECT_EQ(last_font_calls, 0);
}

KTEST(wsdisplay, screens_requests_and_console_output) {
    fixture f;
    KT_ASSERT_TRUE(f.up());
    struct wsdisplay_softc* sc = f.sc();
    // Cleared after up(), so the counts cover just this test's screens.
    nalloc = nfree = 0;
    KT_ASSERT_EQ(wsdisplay_addscreen(sc, 0, nullptr, "bfake"), 0);
    KT_ASSERT_EQ(wsdisplay_addscreen(sc, 1, nullptr, "bfake"), 0);
    // Slot 1 is taken, hence EBUSY; slot 8 lies past the last valid index, 7, hence EINVAL.
    // Neither failure may disturb screen 0, the first one added, as the active screen.
    KT_EXPECT_EQ(wsdisplay_addscreen(sc, 1, nullptr, "bfake"), EBUSY);
    KT_EXPECT_EQ(wsdisplay_addscreen(sc, 8, nullptr, "bfake"), EINVAL);
    KT_EXPECT_EQ(wsdisplay_getactivescreen(sc), 0);

    struct wsscreen* scr = sc->sc_scr[1];
    int32_t mode = 3;
    KT_EXPECT_EQ(wsdisplay_internal_ioctl(sc, scr, WSDISPLAYIO_SMODE, &mode, FWRITE, nullptr), EINVAL);
    mode = WSDISPLAYIO_MODE_DUMBFB;
    KT_EXPECT_EQ(wsdisplay_internal_ioctl(sc, scr, WSDISPLAYIO_SMODE, &mode, FWRITE, nullptr), 0);
    KT_EXPECT_EQ(last_ioctl, WSDISPLAYIO_SMODE);
    // Preset to a value that is no mode, so the check below passes only if the request wrote the
    // stored one.
    mode = -1;
    KT_EXPECT_EQ(wsdisplay_internal_ioctl(sc, scr, WSDISPLAYIO_GMODE, &mode, FREAD, nullptr), 0);
    KT_EXPECT_EQ(mode, WSDISPLAYIO_MODE_DUMBFB);
    int32_t attrs[6] = {};
    KT_EXPECT_EQ(wsdisplay_internal_ioctl(sc, scr, WSDISPLAYIO_GMSGATTRS, attrs, FREAD, nullptr), ENODEV);

    int32_t list[65] = {};
    // Listing looks like a plain read, yet with FREAD alone it must be refused.
    KT_EXPECT_EQ(wsdisplay_cfg_ioctl(sc, WSMUXIO_LIST_DEVICES, list, FREAD, nullptr), EACCES);

    // Screen 1 is not the active one, so it goes without any force flag. scr points to it and must
    // not be used after this.
    struct wsdisplay_delscreendata del = {1, 0};
    KT_EXPECT_EQ(wsdisplay_cfg_ioctl(sc, WSDISPLAYIO_DELSCREEN, &del, FWRITE, nullptr), 0);
    KT_EXPECT_EQ(nfree, 1);

    // The console state of a display driver, without taking the board's
    // console away from the test output.
    struct consdev* saved = cn_tab;
    wsdisplay_cnattach(&btype, &nalloc, 0, 0, 0);
    cn_tab = saved;
    // Replaces the emulation chosen by the console attach with the double, so the output can be
    // counted.
    wsdisplay_console_conf.wsemul = &board_emul_ops;
    wsdisplay_console_conf.wsemulcookie = &console_state;
    console_state = {};
    wsdisplay_cnputc(NODEV, 'K');
    KT_EXPECT_EQ(console_state.nout, 1);
    // Console output must arrive with the kernel flag set, as one call for the one character.
    KT_EXPECT_EQ(console_state.kernel_calls, 1);
    KT_EXPECT_EQ(console_state.user_calls, 0);
    wsdisplay_cndetach();
    cn_tab = saved;
    // After the console detach the character must go nowhere: the count stays at 1 from 'K'.
    wsdisplay_cnputc(NODEV, 'L');
    KT_EXPECT_EQ(console_state.nout, 1);

    // The active screen can be deleted unforced too, before the fixture detaches the display.
    KT_EXPECT_EQ(wsdisplay_delscreen(sc, 0, 0), 0);
}
