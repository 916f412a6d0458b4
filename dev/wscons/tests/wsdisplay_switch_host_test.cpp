// Screen switching and the virtual-terminal requests over a display of the
// test's own: a fake driver whose show_screen completes at once, later
// (the test calls the callback) or fails, and recording doubles of the
// display core's calls.  Processes are real entries of the process table,
// so that a controller can die; signals are the host's recorded ones, and
// time moves with the host clock (the 5-second answer timeouts).

#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dev/wscons/wsdisplay_usl_io.h"
#include "dev/wscons/wsdisplayvar.h"
#include "dev/wscons/wsemulvar.h"
#include "dev/wscons/wsdisplay_ioctl.h"
#include "kern/kern_proc_internal.h"
#include "sys/clock_intr.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace {

// Expected back from both request handlers for a command neither of them takes. It is negative, so
// it cannot be mistaken for 0 or for a positive errno value.
constexpr int kPass = -4;

// ---- What the display core was asked.
struct stat_event {
    u_int type;
    int value;
    // Memberwise equality lets a test compare the whole stat_events list at once, which checks the
    // number and order of events as well as their contents.
    bool operator==(const stat_event&) const = default;
};
// The recordings are globals because the doubles are plain functions. SetUp clears them, and a
// test that loops over rows has to clear them itself between rows.
std::vector<stat_event> stat_events;
std::vector<struct wsscreen*> rawkbd_updates;
struct kbd_request {
    u_long cmd;
    // Stays -1 for a complex bell too, whose argument goes into bell instead.
    int value;  // the int argument, or -1
    struct wskbd_bell_data bell;
};
std::vector<kbd_request> internal_requests;
// A set-mode request stores its value here and get-mode returns it, so a test can set a mode and
// read it back. The LEDs below work the same way.
int kbd_mode = WSKBD_TRANSLATED;  // what the keyboards answer to get mode
int kbd_leds = 0;
std::vector<struct wsscreen*> closed_screens;

// ---- The fake driver.
enum class show { now, later, fail };
struct show_call {
    int idx;
    int waitok;
    bool has_cb;
};
struct fake_driver {
    // Value-initialised to show::now, the first enumerator, so assigning fake_driver{} makes every
    // screen show at once again.
    show mode[WSDISPLAY_MAXSCREEN] = {};
    std::vector<show_call> calls;
    // There is one slot only, so a second late show would overwrite the first. That is enough
    // because a switch requested while another is pending gets EBUSY.
    wsdisplay_cb_t cb = nullptr;  // the pending show's continuation
    void* cbarg = nullptr;
};
fake_driver drv;

// Undoes the cookie made by add_screen, which is the index plus one: cookie 3 is screen 2. The
// offset keeps the cookie of screen 0 from being a null pointer.
int idx_of(void* cookie) { return static_cast<int>(reinterpret_cast<intptr_t>(cookie)) - 1; }

int fake_show_screen(void* v, void* cookie, int waitok, wsdisplay_cb_t cb, void* cbarg) {
    (void)v;
    const int idx = idx_of(cookie);
    // Recorded before the mode is looked at, so failed and late shows count as calls too.
    drv.calls.push_back({idx, waitok, cb != nullptr});
    switch (drv.mode[idx]) {
        case show::now:
            return 0;
        case show::fail:
            return EIO;
        case show::later:
            // Without a callback a later completion could not be reported, so the show finishes
            // here. The polling console test relies on this when it sets screen 2 to show::later
            // and still expects the focus to move.
            if (cb == nullptr) return 0;
            drv.cb = cb;
            drv.cbarg = cbarg;
            // EAGAIN means the callback will finish the switch. The test must then call drv.cb
            // itself with drv.cbarg, an error number and the waitok flag.
            return EAGAIN;
    }
    return 0;
}

// Only the show_screen slot is filled. A test that led the code under test to another driver
// operation would call a null pointer.
const struct wsdisplay_accessops fake_accessops = {
    nullptr, nullptr, nullptr, nullptr, fake_show_screen, nullptr, nullptr, nullptr,
};

// -1 means that no reset has been recorded since SetUp.
int emul_resets = -1;  // the op of the last emulation reset
void record_reset(void*, int op) { emul_resets = op; }
const struct wsemul_ops reset_recorder = {"recorder", nullptr, nullptr, nullptr, nullptr, nullptr, record_reset,
                                          nullptr, nullptr};

}  // namespace

// ---- Doubles of the display core (the weak ones give way).
int wsdisplay_cons_pollmode;

// Reports success each time, so these tests do not cover an event that cannot be queued.
int wsdisplay_stat_inject(device_t, u_int type, int value) {
    stat_events.push_back({type, value});
    return 0;
}

int wsdisplay_update_rawkbd(struct wsdisplay_softc*, struct wsscreen* scr) {
    rawkbd_updates.push_back(scr);
    return 0;
}

// Records the request first, then acts as the keyboard for the mode and LED commands. How data is
// read depends on the command: a bell structure, an int going in, or a buffer to fill.
int wsdisplay_internal_ioctl(struct wsdisplay_softc*, struct wsscreen*, u_long cmd, void* data, int, struct lwp*) {
    kbd_request r{cmd, -1, {}};
    // Has to come before the general IOC_IN case, which would copy only the first int of the bell
    // structure.
    if (cmd == WSKBDIO_COMPLEXBELL)
        memcpy(&r.bell, data, sizeof r.bell);
    else if (data != nullptr && (cmd & IOC_IN) != 0)
        memcpy(&r.value, data, sizeof r.value);
    internal_requests.push_back(r);
    if (cmd == WSKBDIO_SETMODE) kbd_mode = r.value;
    if (cmd == WSKBDIO_SETLEDS) kbd_leds = r.value;
    if (cmd == WSKBDIO_GETMODE) memcpy(data, &kbd_mode, sizeof kbd_mode);
    if (cmd == WSKBDIO_GETLEDS) memcpy(data, &kbd_leds, sizeof kbd_leds);
    return 0;
}

// Only notes the screen. Its flags and its slot in sc_scr stay as they were, so it still counts as
// present afterwards.
void wsdisplay_closescreen(struct wsdisplay_softc*, struct wsscreen* scr) { closed_screens.push_back(scr); }

// Returns EBUSY for an open screen, 0 for one that exists but is closed, ENXIO for an empty slot
// and EINVAL for an index out of range. The range check comes first because the index is then used
// on sc_scr.
int wsdisplay_screenstate(struct wsdisplay_softc* sc, int idx) {
    if (idx < 0 || idx >= WSDISPLAY_MAXSCREEN) return EINVAL;
    if (sc->sc_scr[idx] == nullptr) return ENXIO;
    return (sc->sc_scr[idx]->scr_flags & SCR_OPEN) != 0 ? EBUSY : 0;
}

// The emulations' answers and bell; nothing here emulates.
void wsdisplay_emulinput(void*, const u_char*, u_int) {}
void wsdisplay_emulbell(void*) {}

int wsdisplay_getactivescreen(struct wsdisplay_softc* sc) {
    // The pointer decides, not the index: with sc_focus null, whatever sc_focusidx holds is
    // ignored.
    return sc->sc_focus != nullptr ? sc->sc_focusidx : WSDISPLAY_NULLSCREEN;
}

namespace {

// A display with screens 0-3 (screen 0 focused), unit 0 of wsdisplay_cd.
class display : public ::testing::Test {
protected:
    struct device dev {};
    // Takes the place of the driver's device array while a test runs, so that looking up unit 0
    // finds dev.
    device_t devs[1] = {&dev};
    device_t* saved_devs = nullptr;
    int saved_ndevs = 0;
    struct consdev* saved_cn = nullptr;
    struct wsdisplay_softc sc {};
    // Has an entry for every possible screen, though SetUp attaches only the first four. TearDown
    // can therefore walk the whole array, the unattached entries having a null scr_syncops.
    struct wsscreen scr[WSDISPLAY_MAXSCREEN] = {};
    struct wsscreen_conf conf[WSDISPLAY_MAXSCREEN] = {};
    struct proc zero {};
    struct proc procs[3] = {};
    // lwps[i] belongs to procs[i]. The `who` arguments below index both, so they name the process
    // that makes a request.
    struct lwp lwps[3] = {};

    void SetUp() override {
        stat_events.clear();
        rawkbd_updates.clear();
        internal_requests.clear();
        closed_screens.clear();
        kbd_mode = WSKBD_TRANSLATED;
        kbd_leds = 0;
        emul_resets = -1;
        drv = fake_driver{};
        wsdisplay_cons_pollmode = 0;
        host::signals_posted.clear();

        // The copy includes the terminating zero. Tests look for this name at the start of console
        // messages.
        memcpy(dev.dv_xname, "wsdisplay0", sizeof "wsdisplay0");
        dev.dv_private = &sc;
        saved_devs = wsdisplay_cd.cd_devs;
        saved_ndevs = wsdisplay_cd.cd_ndevs;
        wsdisplay_cd.cd_devs = devs;
        wsdisplay_cd.cd_ndevs = 1;
        sc.sc_dev = &dev;
        sc.sc_accessops = &fake_accessops;
        // The lock and the condition variable must exist before any test starts a switch or waits
        // for one.
        mutex_init(&sc.sc_flagsmtx, MUTEX_DEFAULT, SPL_NONE);
        cv_init(&sc.sc_flagscv, "wssw");
        for (int i = 0; i < 4; i++) add_screen(i);
        sc.sc_focusidx = 0;
        sc.sc_focus = sc.sc_scr[0];

        zero.p_stat = SACTIVE;
        // The pid table has to be set up before proc_alloc_pid can enter the three processes in
        // it.
        pid_table_setup(&zero);
        for (int i = 0; i < 3; i++) {
            procs[i].p_pid = -1;
            procs[i].p_stat = SACTIVE;
            proc_alloc_pid(&procs[i]);
            lwps[i].l_proc = &procs[i];
        }
        saved_cn = cn_tab;
        cn_tab = &host::capture_cons;
        // Throws away earlier output, so that a message found by a test was printed during that
        // test.
        host::console_take();
    }

    void TearDown() override {
        cn_tab = saved_cn;
        // Ends every control so that no callout outlives the test.
        for (auto& s : scr)
            if (s.scr_syncops != nullptr) (*s.scr_syncops->destroy)(s.scr_synccookie);
        // Comes after the controls have ended, since ending one may still need the lock and the
        // condition variable.
        cv_destroy(&sc.sc_flagscv);
        mutex_destroy(&sc.sc_flagsmtx);
        wsdisplay_cd.cd_ndevs = saved_ndevs;
        wsdisplay_cd.cd_devs = saved_devs;
    }

    // Makes screen i present: links its configuration and softc, then fills its slot. No emulation
    // is set and the screen is not open; tests add either when they need it.
    void add_screen(int i) {
        conf[i].emulcookie = reinterpret_cast<void*>(static_cast<intptr_t>(i + 1));
        scr[i].scr_dconf = &conf[i];
        scr[i].sc = &sc;
        sc.sc_scr[i] = &scr[i];
    }

    // Only takes the pid out of the table. The screen's scr_syncops stays set, so control looks
    // held until the code under test next looks the process up.
    void kill(int i) {
        mutex_enter(proc_lock);
        proc_free_pid(procs[i].p_pid);
        mutex_exit(proc_lock);
    }

    // Gives -1 whenever sc_focus is null, so tests can compare a single number.
    int focus() const { return sc.sc_focus != nullptr ? sc.sc_focusidx : -1; }
    bool pending() const { return (sc.sc_flags & SC_SWITCHPENDING) != 0; }

    // Requests to the display as a whole, made by process 0. ioctl2 below is for requests to one
    // screen, from a process the test chooses.
    int ioctl1(u_long cmd, void* data) { return wsdisplay_usl_ioctl1(&dev, cmd, data, FREAD | FWRITE, &lwps[0]); }
    int ioctl2(int screen, u_long cmd, void* data, int who = 0) {
        return wsdisplay_usl_ioctl2(&sc, &scr[screen], cmd, data, FREAD | FWRITE, &lwps[who]);
    }
    // A request whose argument is the value itself.
    int ioctl1v(u_long cmd, int v) {
        int word = v;
        return ioctl1(cmd, &word);
    }
    int ioctl2v(int screen, u_long cmd, int v, int who = 0) {
        int word = v;
        return ioctl2(screen, cmd, &word, who);
    }

    // Process `who` takes screen `screen` with release signal SIGUSR1 and
    // acquire signal SIGUSR2.
    int control(int screen, int who) {
        // Fields not set below stay 0, among them waitv, which a later VT_GETMODE is expected to
        // report as 0.
        struct vt_mode m {};
        m.mode = VT_PROCESS;
        m.relsig = SIGUSR1;
        m.acqsig = SIGUSR2;
        m.frsig = SIGTERM;
        return ioctl2(screen, VT_SETMODE, &m, who);
    }

    // A list of exactly one signal, so comparing it with signals_posted also proves that no other
    // process and no second signal was involved.
    std::vector<host::posted_signal> signals_to(int who, int sig) { return {{&procs[who], sig}}; }
};

// ---- Switching.

using switch_protocol = display;

TEST_F(switch_protocol, immediate_show_moves_the_focus_and_queues_the_event) {
    EXPECT_EQ(wsdisplay_switch(&dev, 2, 1), 0);
    EXPECT_EQ(focus(), 2);
    EXPECT_FALSE(pending());
    EXPECT_EQ(stat_events, (std::vector<stat_event>{{WSCONS_EVENT_SCREEN_SWITCH, 2}}));
    ASSERT_EQ(drv.calls.size(), 1u);
    EXPECT_EQ(drv.calls[0].idx, 2);
    // The callback is offered even though this show completes at once: it is the driver's return
    // value that tells whether it will be used.
    EXPECT_TRUE(drv.calls[0].has_cb);
    EXPECT_EQ(rawkbd_updates, (std::vector<struct wsscreen*>{&scr[2]}));
}

TEST_F(switch_protocol, arguments_are_checked_before_the_event) {
    struct row {
        int no;
        int want;
    };
    // An empty slot within range gives ENXIO, while 8 and -2 lie outside the range and give
    // EINVAL. -1 is not among the bad values because it selects no screen at all.
    sc.sc_scr[3] = nullptr;
    for (const row r : {row{8, EINVAL}, row{-2, EINVAL}, row{3, ENXIO}})
        EXPECT_EQ(wsdisplay_switch(&dev, r.no, 1), r.want) << r.no;
    EXPECT_TRUE(stat_events.empty());
    // The focused screen: nothing to do, but the event is still queued.
    EXPECT_EQ(wsdisplay_switch(&dev, 0, 1), 0);
    EXPECT_EQ(stat_events, (std::vector<stat_event>{{WSCONS_EVENT_SCREEN_SWITCH, 0}}));
    EXPECT_TRUE(drv.calls.empty());
    EXPECT_FALSE(pending());
}

TEST_F(switch_protocol, second_request_is_busy_until_a_late_show_completes) {
    drv.mode[1] = show::later;
    EXPECT_EQ(wsdisplay_switch(&dev, 1, 0), 0);
    EXPECT_TRUE(pending());
    // The focus stays on the old screen until the driver reports completion; only the pending flag
    // shows that a switch is under way.
    EXPECT_EQ(focus(), 0);
    EXPECT_EQ(wsdisplay_switch(&dev, 2, 0), EBUSY);
    ASSERT_NE(drv.cb, nullptr);
    (*drv.cb)(drv.cbarg, 0, 0);
    EXPECT_EQ(focus(), 1);
    EXPECT_FALSE(pending());
    EXPECT_EQ(wsdisplay_switch(&dev, 2, 0), 0);
    EXPECT_EQ(focus(), 2);
    // A callback with no switch pending is refused.
    EXPECT_EQ(wsdisplay_switch2(&dev, 0, 0), EINVAL);
    EXPECT_NE(host::console_take().find("wsdisplay0: wsdisplay_switch2: not switching"), std::string::npos);
}

// A show that fails goes back to the old screen once; without one the
// display is left without focus.
TEST_F(switch_protocol, failing_show_falls_back_or_gives_up) {
    struct row {
        int from;           // -1: no focus
        show back;          // how showing the old screen goes
        int want_result;
        int want_focus;
        bool gives_up;
    };
    // The first row returns 0 although screen 1 was never shown, because the last show, that of
    // the old screen, succeeded. In the third row there is no screen to go back to, so `back` is
    // not used.
    const row rows[] = {
        {0, show::now, 0, 0, false},
        {0, show::fail, EIO, -1, true},  // going back fails too
        {-1, show::now, EIO, -1, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.from);
        // Set by hand for each row, because the row before may have left the display without
        // focus.
        sc.sc_focus = r.from < 0 ? nullptr : &scr[r.from];
        sc.sc_focusidx = r.from;
        drv = fake_driver{};
        drv.mode[1] = show::fail;
        // The guard keeps an index of -1 away from the mode array.
        if (r.from >= 0) drv.mode[r.from] = r.back;
        host::console_take();
        EXPECT_EQ(wsdisplay_switch(&dev, 1, 1), r.want_result);
        EXPECT_EQ(focus(), r.want_focus);
        EXPECT_FALSE(pending());
        EXPECT_EQ(host::console_take().find("wsdisplay_switch2: giving up") != std::string::npos, r.gives_up);
        if (r.from >= 0) {
            // One call for screen 1 and one for the old screen; a third would mean that the
            // fallback was tried again.
            ASSERT_EQ(drv.calls.size(), 2u);
            EXPECT_EQ(drv.calls[1].idx, r.from);
        }
    }
}

TEST_F(switch_protocol, screen_deleted_during_a_late_show_switches_back) {
    drv.mode[1] = show::later;
    EXPECT_EQ(wsdisplay_switch(&dev, 1, 1), 0);
    // The slot is emptied while the show is pending. The callback then reports success, yet the
    // switch must notice that its target is gone and show screen 0 again.
    sc.sc_scr[1] = nullptr;
    (*drv.cb)(drv.cbarg, 0, 1);
    EXPECT_NE(host::console_take().find("wsdisplay_switch2: screen 1 disappeared"), std::string::npos);
    EXPECT_EQ(focus(), 0);
    EXPECT_FALSE(pending());
}

TEST_F(switch_protocol, graphics_screen_without_controller_cannot_be_left) {
    // With no process to ask for a release, the switch is refused before the driver is called.
    scr[0].scr_flags |= SCR_GRAPHICS;
    EXPECT_EQ(wsdisplay_switch(&dev, 1, 1), EBUSY);
    EXPECT_EQ(focus(), 0);
    EXPECT_FALSE(pending());
    EXPECT_TRUE(drv.calls.empty());
}

TEST_F(switch_protocol, null_screen_clears_the_focus_and_polling_console_shows_synchronously) {
    // Selecting no screen does not involve the driver: the single call counted further down is the
    // one for screen 2.
    EXPECT_EQ(wsdisplay_switch(&dev, -1, 1), 0);
    EXPECT_EQ(focus(), -1);
    EXPECT_EQ(wsscreen_switchwait(&sc, -1), 0);
    EXPECT_EQ(wsdisplay_switch(&dev, -1, 1), 0);  // already there

    // From no focus, on a polling console display: no callback is offered.
    sc.sc_isconsole = 1;
    wsdisplay_cons_pollmode = 1;
    // Even a driver that would finish late must finish at once here, as the missing callback makes
    // fake_show_screen return 0.
    drv.mode[2] = show::later;
    EXPECT_EQ(wsdisplay_switch(&dev, 2, 0), 0);
    ASSERT_EQ(drv.calls.size(), 1u);
    EXPECT_FALSE(drv.calls[0].has_cb);
    EXPECT_EQ(focus(), 2);
}

// A waiter for screen 2 wakes when a switch gives it the focus; a waiter
// for a screen that is deleted meanwhile gets ENXIO.
TEST_F(switch_protocol, switchwait_wakes_on_focus_and_on_deletion) {
    struct waiter {
        struct wsdisplay_softc* sc;
        int no;
        // Neither 0 nor an errno value, so it shows that the thread has not returned yet.
        int result = -100;
    };
    waiter w2{&sc, 2}, w3{&sc, 3};
    auto run = [](void* arg) {
        auto* w = static_cast<waiter*>(arg);
        w->result = wsscreen_switchwait(w->sc, w->no);
    };
    host::thread_start("wait2", run, &w2, 50);
    host::thread_start("wait3", run, &w3, 50);
    // Lets both threads reach their sleep. Otherwise the switch could come first and screen 2
    // would be focused before anyone waited for it.
    host::run_ready();
    EXPECT_EQ(w2.result, -100);
    EXPECT_NE(scr[2].scr_flags & SCR_WAITACTIVE, 0);
    EXPECT_EQ(wsdisplay_switch(&dev, 2, 1), 0);
    // Deleting screen 3: the slot is cleared, then its waiters are woken.
    sc.sc_scr[3] = nullptr;
    // The waiter sleeps on the address of its screen. The slot must already be empty, or the woken
    // thread would find the screen still there and have no reason to return ENXIO.
    wakeup(&scr[3]);
    host::run_all();
    EXPECT_EQ(w2.result, 0);
    EXPECT_EQ(scr[2].scr_flags & SCR_WAITACTIVE, 0);
    EXPECT_EQ(w3.result, ENXIO);
    EXPECT_EQ(wsscreen_switchwait(&sc, 2), 0);  // already focused
    EXPECT_EQ(wsscreen_switchwait(&sc, 3), ENXIO);
}

TEST_F(switch_protocol, reset_ops_act_on_the_focused_screen) {
    wsdisplay_reset(&dev, WSDISPLAY_RESETEMUL);
    EXPECT_EQ(emul_resets, -1);  // screen 0 has no emulation
    conf[0].wsemul = &reset_recorder;
    wsdisplay_reset(&dev, WSDISPLAY_RESETEMUL);
    EXPECT_EQ(emul_resets, WSEMUL_RESET);
    wsdisplay_reset(&dev, WSDISPLAY_RESETCLOSE);
    EXPECT_EQ(closed_screens, (std::vector<struct wsscreen*>{&scr[0]}));
}

// ---- Screens under process control.

using usl_compat = display;

TEST_F(usl_compat, activate_numbers_are_screens_plus_one) {
    // Terminal 0 would be index -1, which wsdisplay_switch accepts as no screen, so it has to be
    // refused here.
    EXPECT_EQ(ioctl1v(VT_ACTIVATE, 0), EINVAL);
    EXPECT_EQ(ioctl1v(VT_ACTIVATE, 9), EINVAL);  // index 8
    EXPECT_EQ(ioctl1v(VT_WAITACTIVE, 0), EINVAL);
    EXPECT_TRUE(stat_events.empty());
    EXPECT_EQ(ioctl1v(VT_ACTIVATE, 2), 0);
    EXPECT_EQ(focus(), 1);
    EXPECT_EQ(ioctl1v(VT_WAITACTIVE, 2), 0);
    int n = -1;
    EXPECT_EQ(ioctl1(VT_GETACTIVE, &n), 0);
    EXPECT_EQ(n, 2);
}

TEST_F(usl_compat, queries_report_screens_as_terminals) {
    scr[0].scr_flags |= SCR_OPEN;
    scr[2].scr_flags |= SCR_OPEN;
    int n = -1;
    EXPECT_EQ(ioctl1(VT_OPENQRY, &n), 0);
    // Screens 0 and 2 are open, so the first free one is index 1, reported as terminal 2.
    EXPECT_EQ(n, 2);
    struct vt_stat st;
    // Filled with ones, so a field that the request leaves unwritten shows up in the checks.
    memset(&st, 0xff, sizeof st);
    EXPECT_EQ(ioctl1(VT_GETSTATE, &st), 0);
    EXPECT_EQ(st.v_active, 1);
    EXPECT_EQ(st.v_signal, 0);
    // Bit n stands for terminal n: the open screens 0 and 2 are terminals 1 and 3, which gives 2 +
    // 8 = 10.
    EXPECT_EQ(st.v_state, (1u << 1) | (1u << 3));
    EXPECT_EQ(ioctl1(CONS_GETVERS, &n), 0);
    EXPECT_EQ(n, 0x200);

    struct vga_ident id;
    memset(&id, 0xff, sizeof id);
    EXPECT_EQ(ioctl1(VGA_IDENT, &id), 0);
    EXPECT_STREQ(id.name, "wsdisplay");
    for (size_t i = strlen(id.name); i < sizeof id.name; i++) EXPECT_EQ(id.name[i], 0) << i;
    EXPECT_EQ(id.rmajor, 3);
    EXPECT_EQ(id.rminor, 32);

    for (int i = 0; i < 4; i++) scr[i].scr_flags |= SCR_OPEN;
    EXPECT_EQ(ioctl1(VT_OPENQRY, &n), ENXIO);
    sc.sc_focus = nullptr;
    sc.sc_focusidx = -1;
    EXPECT_EQ(ioctl1(VT_GETACTIVE, &n), 0);
    // No focus is index -1, and adding one gives terminal 0.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(ioctl1(0x40047608UL, &n), kPass);
    EXPECT_EQ(ioctl2(0, 0x40047608UL, &n), kPass);
}

TEST_F(usl_compat, second_controller_is_busy_unless_the_first_died) {
    EXPECT_EQ(control(1, 0), 0);
    EXPECT_EQ(control(1, 1), EBUSY);
    struct vt_mode m;
    memset(&m, 0xff, sizeof m);
    EXPECT_EQ(ioctl2(1, VT_GETMODE, &m), 0);
    EXPECT_EQ(m.mode, VT_PROCESS);
    EXPECT_EQ(m.waitv, 0);
    EXPECT_EQ(m.relsig, SIGUSR1);
    EXPECT_EQ(m.acqsig, SIGUSR2);
    EXPECT_EQ(m.frsig, SIGTERM);

    // The next request finds the first process gone, ends its control and gives the screen to the
    // second instead of answering EBUSY.
    kill(0);
    EXPECT_EQ(control(1, 1), 0);
    EXPECT_NE(host::console_take().find("usl_sync_check: process " + std::to_string(procs[0].p_pid) + " died"),
              std::string::npos);
    // Back to automatic: control ends.
    struct vt_mode automatic {};
    // The all-zero structure asks for VT_AUTO. It is sent by process 1, which holds the screen by
    // now.
    EXPECT_EQ(ioctl2(1, VT_SETMODE, &automatic, 1), 0);
    EXPECT_EQ(scr[1].scr_syncops, nullptr);
    EXPECT_EQ(ioctl2(1, VT_GETMODE, &m), 0);
    EXPECT_EQ(m.mode, VT_AUTO);
    // The screen was not focused at any point, so neither taking nor ending control called for a
    // signal.
    EXPECT_TRUE(host::signals_posted.empty());
}

TEST_F(usl_compat, set_mode_refuses_signal_numbers_out_of_range) {
    for (int sig : {-1, NSIG, 1000}) {
        struct vt_mode m {};
        m.mode = VT_PROCESS;
        m.relsig = static_cast<int16_t>(sig);
        EXPECT_EQ(ioctl2(0, VT_SETMODE, &m), EINVAL) << sig;
        // A refused request must not leave the screen partly under control.
        EXPECT_EQ(scr[0].scr_syncops, nullptr);
    }
}

// Switching away from a controlled screen: the process gets relsig and
// its answer decides; 1 lets the switch go on, 0 keeps the screen.
TEST_F(usl_compat, release_answers_decide_the_switch) {
    struct row {
        int answer;
        int want_focus;
    };
    for (const row r : {row{VT_TRUE, 1}, row{VT_FALSE, 0}}) {
        SCOPED_TRACE(r.answer);
        // The first row ends with the focus on screen 1, so the second has to start again from
        // screen 0.
        sc.sc_focus = &scr[0];
        sc.sc_focusidx = 0;
        host::signals_posted.clear();
        ASSERT_EQ(control(0, 0), 0);
        // Control was taken while the screen had the focus, so it counts as attached at once, with
        // no acquire signal.
        EXPECT_NE(sc.sc_flags & SC_XATTACHED, 0);
        EXPECT_EQ(ioctl1v(VT_ACTIVATE, 2), 0);
        EXPECT_EQ(host::signals_posted, signals_to(0, SIGUSR1));
        EXPECT_TRUE(pending());
        EXPECT_EQ(focus(), 0);
        EXPECT_EQ(ioctl2v(0, VT_RELDISP, r.answer), 0);
        EXPECT_EQ(focus(), r.want_focus);
        EXPECT_FALSE(pending());
        // The answer stopped the timeout.
        host::clock_advance(6 * hz);
        EXPECT_EQ(host::console_take().find("usl_detachtimeout"), std::string::npos);
        struct vt_mode automatic {};
        // Ends control, so that the next row can take it afresh.
        EXPECT_EQ(ioctl2(0, VT_SETMODE, &automatic), 0);
    }
}

TEST_F(usl_compat, answers_without_a_pending_request_are_refused) {
    EXPECT_EQ(ioctl2v(0, VT_RELDISP, VT_TRUE), EINVAL);  // not controlled
    ASSERT_EQ(control(0, 0), 0);
    host::console_take();
    struct row {
        int answer;
        const char* message;
    };
    // Answer 3 is none of the three defined ones, so it is refused and no message is expected.
    for (const row r : {row{VT_TRUE, "usl_detachack: not detaching"}, row{VT_FALSE, "usl_detachack: not detaching"},
                        row{VT_ACKACQ, "usl_attachack: not attaching"}, row{3, nullptr}}) {
        EXPECT_EQ(ioctl2v(0, VT_RELDISP, r.answer), EINVAL) << r.answer;
        const std::string out = host::console_take();
        if (r.message != nullptr) {
            EXPECT_NE(out.find(r.message), std::string::npos) << out;
        }
    }
}

TEST_F(usl_compat, no_release_answer_in_five_seconds_abandons_the_switch) {
    ASSERT_EQ(control(0, 0), 0);
    EXPECT_EQ(ioctl1v(VT_ACTIVATE, 2), 0);
    // One tick short of the timeout: with hz at 100 this is 499 ticks, and the next one, the
    // 500th, must end the switch.
    host::clock_advance(5 * hz - 1);
    EXPECT_TRUE(pending());
    host::clock_advance(1);
    EXPECT_NE(host::console_take().find("usl_detachtimeout\n"), std::string::npos);
    EXPECT_FALSE(pending());
    EXPECT_EQ(focus(), 0);
    // A late answer finds nothing pending.
    EXPECT_EQ(ioctl2v(0, VT_RELDISP, VT_TRUE), EINVAL);
}

// A keyboard switch (waitok 0, interrupt context) away from a controlled
// screen: the release is pending at once, the signal follows from a
// callout, and either the answer or the timeout ends the switch, so the
// display never stays busy.
TEST_F(usl_compat, keyboard_switch_from_controlled_screen_signals_later_and_times_out) {
    ASSERT_EQ(control(0, 0), 0);
    EXPECT_EQ(wsdisplay_switch(&dev, 1, 0), 0);
    EXPECT_TRUE(host::signals_posted.empty());  // not from interrupt context
    EXPECT_TRUE(pending());
    // Time enough for the callout that posts the signal, but far short of the answer timeout.
    host::clock_advance(2);
    EXPECT_EQ(host::signals_posted, signals_to(0, SIGUSR1));
    host::clock_advance(5 * hz);
    EXPECT_NE(host::console_take().find("usl_detachtimeout\n"), std::string::npos);
    EXPECT_FALSE(pending());
    EXPECT_EQ(focus(), 0);

    // Next time the process answers, and the switch completes.
    host::signals_posted.clear();
    EXPECT_EQ(wsdisplay_switch(&dev, 1, 0), 0);
    host::clock_advance(1);
    EXPECT_EQ(host::signals_posted, signals_to(0, SIGUSR1));
    EXPECT_EQ(ioctl2v(0, VT_RELDISP, VT_TRUE), 0);
    EXPECT_EQ(focus(), 1);
    EXPECT_FALSE(pending());

    // Answered before the deferred signal ran: no stray signal follows.
    host::signals_posted.clear();
    ASSERT_EQ(control(1, 1), 0);
    EXPECT_EQ(wsdisplay_switch(&dev, 2, 0), 0);
    // The answer comes before the clock has moved, so the signal callout has not run yet and must
    // be cancelled.
    EXPECT_EQ(ioctl2v(1, VT_RELDISP, VT_TRUE, 1), 0);
    host::clock_advance(2);
    EXPECT_TRUE(host::signals_posted.empty());
    EXPECT_EQ(focus(), 2);
}

// A keyboard switch to a controlled screen: acqsig follows from a callout
// too, and the acquire answer ends the switch.
TEST_F(usl_compat, keyboard_switch_to_controlled_screen_signals_later) {
    ASSERT_EQ(control(1, 1), 0);
    EXPECT_EQ(wsdisplay_switch(&dev, 1, 0), 0);
    // The screen is shown before its process is asked, so the focus has already moved while the
    // switch still waits for the acquire answer.
    EXPECT_EQ(focus(), 1);
    EXPECT_TRUE(host::signals_posted.empty());
    host::clock_advance(1);
    EXPECT_EQ(host::signals_posted, signals_to(1, SIGUSR2));
    EXPECT_EQ(ioctl2v(1, VT_RELDISP, VT_ACKACQ, 1), 0);
    EXPECT_FALSE(pending());
    EXPECT_NE(sc.sc_flags & SC_XATTACHED, 0);
}

// While the console display polls (the debugger, a panic), no process is
// asked: the switch goes through at once.
TEST_F(usl_compat, polling_console_switches_without_asking) {
    ASSERT_EQ(control(0, 0), 0);
    // Both ends are controlled, so this covers the release request and the acquire request alike.
    ASSERT_EQ(control(1, 1), 0);
    sc.sc_isconsole = 1;
    wsdisplay_cons_pollmode = 1;
    EXPECT_EQ(wsdisplay_switch(&dev, 1, 0), 0);
    EXPECT_EQ(focus(), 1);
    EXPECT_FALSE(pending());
    ASSERT_EQ(drv.calls.size(), 1u);
    EXPECT_FALSE(drv.calls[0].has_cb);
    // Goes past both the deferred signal and the 5-second timeout, to show that nothing was left
    // scheduled.
    host::clock_advance(6 * hz);
    EXPECT_TRUE(host::signals_posted.empty());
}

TEST_F(usl_compat, keyboard_switch_from_a_dead_controller_goes_on) {
    ASSERT_EQ(control(0, 0), 0);
    kill(0);
    EXPECT_EQ(wsdisplay_switch(&dev, 1, 0), 0);
    // The switch was accepted but has not moved: the death is noticed only when the callout tries
    // to signal, one tick later.
    EXPECT_EQ(focus(), 0);
    host::clock_advance(1);
    EXPECT_EQ(focus(), 1);
    EXPECT_FALSE(pending());
    EXPECT_EQ(scr[0].scr_syncops, nullptr);
    EXPECT_TRUE(host::signals_posted.empty());
}

TEST_F(usl_compat, killed_controller_lets_an_ioctl_switch_through) {
    ASSERT_EQ(control(0, 0), 0);
    kill(0);
    // This request comes from a process rather than a keyboard, so the dead controller is found at
    // once and no clock tick is needed.
    EXPECT_EQ(ioctl1v(VT_ACTIVATE, 2), 0);
    EXPECT_EQ(focus(), 1);
    EXPECT_FALSE(pending());
    EXPECT_EQ(scr[0].scr_syncops, nullptr);
    EXPECT_NE(host::console_take().find("died"), std::string::npos);
}

// Switching to a controlled screen: acqsig, then answer 2; without an
// answer the switch goes back after 5 seconds.
TEST_F(usl_compat, acquire_is_acknowledged_or_times_out) {
    ASSERT_EQ(control(1, 1), 0);
    // Control of a screen without focus does not attach it; that happens when the process
    // acknowledges the acquire.
    EXPECT_EQ(sc.sc_flags & SC_XATTACHED, 0);  // not focused
    EXPECT_EQ(ioctl1v(VT_ACTIVATE, 2), 0);
    EXPECT_EQ(host::signals_posted, signals_to(1, SIGUSR2));
    EXPECT_EQ(focus(), 1);
    EXPECT_TRUE(pending());
    EXPECT_EQ(ioctl2v(1, VT_RELDISP, VT_ACKACQ, 1), 0);
    EXPECT_FALSE(pending());
    EXPECT_NE(sc.sc_flags & SC_XATTACHED, 0);

    // Away (release granted) and back again without an acquire answer.
    EXPECT_EQ(ioctl1v(VT_ACTIVATE, 1), 0);
    EXPECT_EQ(ioctl2v(1, VT_RELDISP, VT_TRUE, 1), 0);
    EXPECT_EQ(focus(), 0);
    host::signals_posted.clear();
    EXPECT_EQ(ioctl1v(VT_ACTIVATE, 2), 0);
    EXPECT_EQ(host::signals_posted, signals_to(1, SIGUSR2));
    host::clock_advance(5 * hz);
    EXPECT_NE(host::console_take().find("usl_attachtimeout\n"), std::string::npos);
    // The focus had already moved to screen 1, so the timeout has to show screen 0 again.
    EXPECT_EQ(focus(), 0);
    EXPECT_FALSE(pending());
}

TEST_F(usl_compat, tone_count_divides_the_timer_clock) {
    struct row {
        unsigned arg;
        u_long want_cmd;
        uint32_t which, pitch, period;
    };
    // The low 16 bits are a divisor of 1193182 Hz and the high 16 bits the length: 1193182 / 1193
    // gives 1000, and 1193182 / 65535 gives 18. A count of 0 sets no pitch, which also avoids
    // dividing by zero, and with both halves 0 the plain bell is rung.
    const row rows[] = {
        {0, WSKBDIO_BELL, 0, 0, 0},
        {(100u << 16) | 1193, WSKBDIO_COMPLEXBELL, WSKBD_BELL_DOPITCH | WSKBD_BELL_DOPERIOD, 1000, 100},
        {1, WSKBDIO_COMPLEXBELL, WSKBD_BELL_DOPITCH, 1193182, 0},
        {0xffff, WSKBDIO_COMPLEXBELL, WSKBD_BELL_DOPITCH, 18, 0},
        {250u << 16, WSKBDIO_COMPLEXBELL, WSKBD_BELL_DOPERIOD, 0, 250},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.arg);
        internal_requests.clear();
        EXPECT_EQ(ioctl2v(0, KDMKTONE, static_cast<int>(r.arg)), 0);
        ASSERT_EQ(internal_requests.size(), 1u);
        EXPECT_EQ(internal_requests[0].cmd, r.want_cmd);
        // For the plain bell the recorded structure was never filled, so zeros are expected there
        // too.
        EXPECT_EQ(internal_requests[0].bell.which, r.which);
        EXPECT_EQ(internal_requests[0].bell.pitch, r.pitch);
        EXPECT_EQ(internal_requests[0].bell.period, r.period);
        EXPECT_EQ(internal_requests[0].bell.volume, 0u);
    }
}

TEST_F(usl_compat, keyboard_and_display_requests_go_through_the_display) {
    struct row {
        u_long cmd;
        int arg;
        int want;
        u_long want_cmd;  // 0: nothing forwarded
        int want_value;
    };
    // Requests with an unknown mode fail before anything is forwarded, while the I/O and
    // repeat-rate requests succeed and do nothing. LED bits beyond the known ones are dropped, as
    // the 0xff row shows.
    const row rows[] = {
        {KDSKBMODE, K_RAW, 0, WSKBDIO_SETMODE, WSKBD_RAW},
        {KDSKBMODE, K_XLATE, 0, WSKBDIO_SETMODE, WSKBD_TRANSLATED},
        {KDSKBMODE, 2, EINVAL, 0, 0},
        {KDSETMODE, KD_TEXT, 0, WSDISPLAYIO_SMODE, WSDISPLAYIO_MODE_EMUL},
        {KDSETMODE, KD_GRAPHICS, 0, WSDISPLAYIO_SMODE, WSDISPLAYIO_MODE_MAPPED},
        {KDSETMODE, 2, EINVAL, 0, 0},
        {KDSETLED, LED_CAP | LED_SCR, 0, WSKBDIO_SETLEDS, WSKBD_LED_CAPS | WSKBD_LED_SCROLL},
        {KDSETLED, 0xff, 0, WSKBDIO_SETLEDS, LED_ALL},
        {KDENABIO, 0, 0, 0, 0},
        {KDDISABIO, 0, 0, 0, 0},
        {KDSETRAD, 0, 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.cmd);
        SCOPED_TRACE(r.arg);
        internal_requests.clear();
        EXPECT_EQ(ioctl2v(0, r.cmd, r.arg), r.want);
        if (r.want_cmd == 0) {
            EXPECT_TRUE(internal_requests.empty());
        } else {
            ASSERT_EQ(internal_requests.size(), 1u);
            EXPECT_EQ(internal_requests[0].cmd, r.want_cmd);
            EXPECT_EQ(internal_requests[0].value, r.want_value);
        }
    }
    int v = -1;
    ASSERT_EQ(ioctl2v(0, KDSKBMODE, K_RAW), 0);
    EXPECT_EQ(ioctl2(0, KDGKBMODE, &v), 0);
    EXPECT_EQ(v, K_RAW);
    ASSERT_EQ(ioctl2v(0, KDSKBMODE, K_XLATE), 0);
    EXPECT_EQ(ioctl2(0, KDGKBMODE, &v), 0);
    EXPECT_EQ(v, K_XLATE);
    // The extra bit 0x8 stands for none of the LEDs in the answer, so only LED_NUM may come back.
    kbd_leds = WSKBD_LED_NUM | 0x8;
    EXPECT_EQ(ioctl2(0, KDGETLED, &v), 0);
    EXPECT_EQ(v, LED_NUM);
}

// ---- Suspend and resume.

using usl_sync = display;

TEST_F(usl_sync, suspend_waits_for_the_release_and_resume_for_the_acquire) {
    ASSERT_EQ(control(0, 0), 0);
    struct call {
        int resume;
        int result = -100;
    };
    call down{0}, up{1};
    auto run = [](void* arg) {
        auto* c = static_cast<call*>(arg);
        c->result = wsdisplay_handlex(c->resume);
    };
    host::thread_start("suspend", run, &down, 50);
    // Runs the thread until it sleeps waiting for the release; its result is still -100 and the
    // signal is out.
    host::run_ready();
    EXPECT_EQ(down.result, -100);
    EXPECT_EQ(host::signals_posted, signals_to(0, SIGUSR1));
    EXPECT_EQ(ioctl2v(0, VT_RELDISP, VT_TRUE), 0);
    host::run_all();
    EXPECT_EQ(down.result, 0);
    // The process has let go of the display, and the wait is over. The focus is not involved:
    // screen 0 keeps it.
    EXPECT_EQ(sc.sc_flags & (SC_XATTACHED | SC_SWITCHPENDING), 0);

    host::thread_start("resume", run, &up, 50);
    host::run_ready();
    EXPECT_EQ(ioctl2v(0, VT_RELDISP, VT_ACKACQ), 0);
    host::run_all();
    EXPECT_EQ(up.result, 0);
    EXPECT_EQ(sc.sc_flags & (SC_XATTACHED | SC_SWITCHPENDING), SC_XATTACHED);
}

TEST_F(usl_sync, refused_or_unanswered_release_fails_the_suspend) {
    ASSERT_EQ(control(0, 0), 0);
    // Nobody answers: the thread sleeps until the timeout, 5 s on.
    EXPECT_EQ(wsdisplay_handlex(0), EIO);
    EXPECT_NE(host::console_take().find("usl_detachtimeout"), std::string::npos);
    // An unanswered release leaves the process attached, so the next suspend asks it again.
    EXPECT_NE(sc.sc_flags & SC_XATTACHED, 0);
    EXPECT_FALSE(pending());

    // The power-management hook says so, after its message.
    EXPECT_FALSE(wsdisplay_suspend(&dev, nullptr));
    EXPECT_NE(host::console_take().find("wsdisplay0: emergency X server detach"), std::string::npos);

    // A switch under way keeps the display: no second request is made.
    drv.mode[1] = show::later;
    ASSERT_EQ(wsdisplay_switch(&dev, 1, 1), 0);
    // Process 0 grants the release, but the switch stays pending because the driver has yet to
    // finish showing screen 1.
    ASSERT_EQ(ioctl2v(0, VT_RELDISP, VT_TRUE), 0);
    ASSERT_TRUE(pending());
    EXPECT_EQ(wsdisplay_dosync(&sc, 0), EBUSY);
    // The pending flag belongs to the switch, so the refused sync must not clear it.
    EXPECT_TRUE(pending());
    (*drv.cb)(drv.cbarg, 0, 1);
    // Screen 1 has no controller, so from here on a suspend succeeds, although process 0 still
    // controls screen 0.
    EXPECT_EQ(focus(), 1);

    // Without a controlled screen there is nothing to ask.
    EXPECT_EQ(wsdisplay_handlex(0), 0);
    EXPECT_TRUE(wsdisplay_suspend(&dev, nullptr));
}

}  // namespace
