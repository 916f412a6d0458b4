// Virtual-terminal compatibility: the System V console requests on a
// display's devices, and the process side of switching, where a process
// that controls a screen gives the display up and takes it back in answer
// to signals (usl_syncops, plugged into the switch protocol).
//
// A record's flags, callback and callouts change at spltty; the process is
// signalled and looked up under proc_lock, which is never taken from
// interrupt context: a request made there (waitok 0, a keyboard switch)
// leaves the signal to a callout.

#include <stdint.h>

#include "dev/wscons/wsdisplay_usl_io.h"
#include "dev/wscons/wsdisplayvar.h"
#include "dev/wscons/wsdisplay_ioctl.h"
#include "lib/libkern/libkern.h"
#include "sys/callout.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/systm.h"

namespace {

constexpr int kPassThrough = -4;

// What the identification request reports: the name of this console
// driver and the interface revision programs that use these requests
// expect.
constexpr char kIdentName[] = "wsdisplay";
constexpr int kIdentMajor = 3;
constexpr int kIdentMinor = 32;
static_assert(sizeof kIdentName <= VGAID_NAME_SIZE);

// How long a process has to answer a release or acquire signal.
constexpr int kAnswerSeconds = 5;

}  // namespace

#define SF_DETACHPENDING 0x1
#define SF_ATTACHPENDING 0x2

// One screen under process control.
struct usl_syncdata {
    struct wsscreen* scr;
    struct proc* proc;  // compared only, never dereferenced once dead
    pid_t_k pid;
    int flags;  // SF_*
    int acqsig, relsig, frsig;
    wsdisplay_cb_t callback;  // the switch's continuation while a request is pending
    void* cbarg;
    callout_t attach_ch;  // usl_attachtimeout
    callout_t detach_ch;  // usl_detachtimeout
    callout_t signal_ch;  // the deferred relsig or acqsig
};

static int usl_detachproc(void* cookie, int waitok, wsdisplay_cb_t cb, void* cbarg);
static int usl_attachproc(void* cookie, int waitok, wsdisplay_cb_t cb, void* cbarg);
static int usl_sync_check(void* cookie);
static void usl_sync_done(void* cookie);

const struct wsscreen_syncops usl_syncops = {
    usl_detachproc,
    usl_attachproc,
    usl_sync_check,
    usl_sync_done,
};

static void usl_detachtimeout(void* arg);
static void usl_attachtimeout(void* arg);
static void usl_signal_deferred(void* arg);

static struct usl_syncdata* usl_sync_init(struct wsscreen* scr, struct proc* p, int acqsig, int relsig,
                                          int frsig) {
    auto* sd = static_cast<struct usl_syncdata*>(kmem_zalloc(sizeof(struct usl_syncdata), KM_SLEEPOK));
    sd->scr = scr;
    sd->proc = p;
    sd->pid = p->p_pid;
    sd->flags = 0;
    sd->acqsig = acqsig;
    sd->relsig = relsig;
    sd->frsig = frsig;
    callout_init(&sd->attach_ch, 0);
    callout_setfunc(&sd->attach_ch, usl_attachtimeout, sd);
    callout_init(&sd->detach_ch, 0);
    callout_setfunc(&sd->detach_ch, usl_detachtimeout, sd);
    callout_init(&sd->signal_ch, 0);
    callout_setfunc(&sd->signal_ch, usl_signal_deferred, sd);
    return sd;
}

// Waits for a callout of sd running elsewhere; from within one of them it
// returns at once, which is all the freeing below needs (the callout code
// does not touch a callout after its function returns).
static void usl_sync_destroy(struct usl_syncdata* sd) {
    (void)callout_halt(&sd->attach_ch, nullptr);
    (void)callout_halt(&sd->detach_ch, nullptr);
    (void)callout_halt(&sd->signal_ch, nullptr);
    callout_destroy(&sd->attach_ch);
    callout_destroy(&sd->detach_ch);
    callout_destroy(&sd->signal_ch);
    kmem_free(sd, sizeof(struct usl_syncdata));
}

// 1 while the process lives (then flags are added and sig, if any, sent);
// 0 when it died, and then sd is gone.  Thread or callout context.
static int usl_sync_check_sig(struct usl_syncdata* sd, int sig, int flags) {
    mutex_enter(proc_lock);
    if (proc_find(sd->pid) != sd->proc) {
        mutex_exit(proc_lock);
        kern::printf("usl_sync_check: process %d died\n", static_cast<int>(sd->pid));
        usl_sync_done(sd);
        return 0;
    }
    {
        const int s = spltty();
        sd->flags |= flags;
        splx(s);
    }
    if (sig != 0) psignal(sd->proc, sig);
    mutex_exit(proc_lock);
    return 1;
}

// Takes the pending flag; false when it was not set (the timeout and the
// process's answer race, and only the first may continue the switch).
static bool usl_take_flag(struct usl_syncdata* sd, int flag) {
    const int s = spltty();
    const bool was = (sd->flags & flag) != 0;
    sd->flags &= ~flag;
    splx(s);
    return was;
}

static void usl_signal_deferred(void* arg) {
    auto* sd = static_cast<struct usl_syncdata*>(arg);
    const int s = spltty();
    const int pending = sd->flags & (SF_DETACHPENDING | SF_ATTACHPENDING);
    const int sig = (pending & SF_DETACHPENDING) != 0 ? sd->relsig : sd->acqsig;
    splx(s);
    if (pending == 0) return;  // answered or timed out meanwhile
    // A dead process ends the control, which completes the request.
    (void)usl_sync_check_sig(sd, sig, 0);
}

// Arms the request: with waitok the process is told now (a dead one gives
// 0 and the switch goes on at once); without, the flag is set here and the
// signal follows from a callout, so that the answer or the timeout always
// completes the request.  The timeout is armed first: an answer that comes
// at once must find it to stop.
static int usl_request(struct usl_syncdata* sd, int waitok, wsdisplay_cb_t cb, void* cbarg, int flag, int sig,
                       callout_t* timeout) {
    if (cb == nullptr) return EINVAL;
    sd->callback = cb;
    sd->cbarg = cbarg;
    callout_schedule(timeout, kAnswerSeconds * hz);
    if (waitok) {
        if (!usl_sync_check_sig(sd, sig, flag)) return 0;  // sd is gone
    } else {
        const int s = spltty();
        sd->flags |= flag;
        splx(s);
        callout_schedule(&sd->signal_ch, 1);
    }
    return EAGAIN;
}

static int usl_detachproc(void* cookie, int waitok, wsdisplay_cb_t cb, void* cbarg) {
    auto* sd = static_cast<struct usl_syncdata*>(cookie);
    return usl_request(sd, waitok, cb, cbarg, SF_DETACHPENDING, sd->relsig, &sd->detach_ch);
}

static int usl_attachproc(void* cookie, int waitok, wsdisplay_cb_t cb, void* cbarg) {
    auto* sd = static_cast<struct usl_syncdata*>(cookie);
    return usl_request(sd, waitok, cb, cbarg, SF_ATTACHPENDING, sd->acqsig, &sd->attach_ch);
}

static int usl_sync_check(void* cookie) {
    return usl_sync_check_sig(static_cast<struct usl_syncdata*>(cookie), 0, 0);
}

// Ends the control: a pending release goes on as if granted, a pending
// acquire fails.
static void usl_sync_done(void* cookie) {
    auto* sd = static_cast<struct usl_syncdata*>(cookie);
    if (usl_take_flag(sd, SF_DETACHPENDING)) {
        (void)callout_stop(&sd->detach_ch);
        if (sd->callback != nullptr) (*sd->callback)(sd->cbarg, 0, 0);
    }
    if (usl_take_flag(sd, SF_ATTACHPENDING)) {
        (void)callout_stop(&sd->attach_ch);
        if (sd->callback != nullptr) (*sd->callback)(sd->cbarg, ENXIO, 0);
    }
    (void)wsscreen_detach_sync(sd->scr);
    usl_sync_destroy(sd);
}

static void usl_timeout(struct usl_syncdata* sd, int flag, const char* name, const char* what) {
    kern::printf("%s\n", name);
    if (!usl_take_flag(sd, flag)) {
        kern::printf("%s: not %s\n", name, what);
        return;
    }
    (void)callout_stop(&sd->signal_ch);
    if (sd->callback != nullptr) (*sd->callback)(sd->cbarg, EIO, 0);
    (void)usl_sync_check(sd);
}

static void usl_detachtimeout(void* arg) {
    usl_timeout(static_cast<struct usl_syncdata*>(arg), SF_DETACHPENDING, "usl_detachtimeout", "detaching");
}

static void usl_attachtimeout(void* arg) {
    usl_timeout(static_cast<struct usl_syncdata*>(arg), SF_ATTACHPENDING, "usl_attachtimeout", "attaching");
}

// The process's answer to a release request: ack nonzero lets the switch
// go on, zero refuses it.
static int usl_detachack(struct usl_syncdata* sd, int ack) {
    if (!usl_take_flag(sd, SF_DETACHPENDING)) {
        kern::printf("usl_detachack: not detaching\n");
        return EINVAL;
    }
    (void)callout_stop(&sd->detach_ch);
    (void)callout_stop(&sd->signal_ch);
    if (sd->callback != nullptr) (*sd->callback)(sd->cbarg, ack ? 0 : EIO, 1);
    return 0;
}

static int usl_attachack(struct usl_syncdata* sd) {
    if (!usl_take_flag(sd, SF_ATTACHPENDING)) {
        kern::printf("usl_attachack: not attaching\n");
        return EINVAL;
    }
    (void)callout_stop(&sd->attach_ch);
    (void)callout_stop(&sd->signal_ch);
    if (sd->callback != nullptr) (*sd->callback)(sd->cbarg, 0, 1);
    return 0;
}

namespace {

// The argument of a request without a record: the data word itself.
int by_value(const void* data) {
    int v;
    memcpy(&v, data, sizeof v);
    return v;
}

void put_int(void* data, int v) { memcpy(data, &v, sizeof v); }

// A signal number a process may ask for: none (0) or one psignal accepts.
bool valid_signal(int sig) { return sig >= 0 && sig < NSIG; }

}  // namespace

int wsdisplay_usl_ioctl1(device_t dv, u_long cmd, void* data, int flag, struct lwp* l) {
    (void)flag;
    (void)l;
    auto* sc = static_cast<struct wsdisplay_softc*>(device_private(dv));
    switch (cmd) {
        case VT_ACTIVATE: {
            const int idx = by_value(data) - 1;
            if (idx < 0) return EINVAL;
            return wsdisplay_switch(dv, idx, 1);
        }
        case VT_WAITACTIVE: {
            const int idx = by_value(data) - 1;
            if (idx < 0) return EINVAL;
            return wsscreen_switchwait(sc, idx);
        }
        case CONS_GETVERS:
            put_int(data, CONS_VERSION);
            return 0;
        case VT_OPENQRY:
            for (int idx = 0; idx < WSDISPLAY_MAXSCREEN; idx++) {
                if (wsdisplay_screenstate(sc, idx) == 0) {
                    put_int(data, idx + 1);
                    return 0;
                }
            }
            return ENXIO;
        case VT_GETACTIVE:
            put_int(data, wsdisplay_getactivescreen(sc) + 1);
            return 0;
        case VT_GETSTATE: {
            struct vt_stat st;
            memset(&st, 0, sizeof st);
            st.v_active = static_cast<uint16_t>(wsdisplay_getactivescreen(sc) + 1);
            for (int idx = 0; idx < WSDISPLAY_MAXSCREEN; idx++)
                if (wsdisplay_screenstate(sc, idx) == EBUSY) st.v_state |= static_cast<uint16_t>(1u << (idx + 1));
            memcpy(data, &st, sizeof st);
            return 0;
        }
        case VGA_IDENT: {
            struct vga_ident id;
            memset(&id, 0, sizeof id);
            strlcpy(id.name, kIdentName, sizeof id.name);
            id.rmajor = kIdentMajor;
            id.rminor = kIdentMinor;
            memcpy(data, &id, sizeof id);
            return 0;
        }
        default:
            return kPassThrough;
    }
}

int wsdisplay_usl_ioctl2(struct wsdisplay_softc* sc, struct wsscreen* scr, u_long cmd, void* data, int flag,
                         struct lwp* l) {
    struct usl_syncdata* sd;
    void* cookie;
    int intarg, res;
    u_long req;

    switch (cmd) {
        case VT_SETMODE: {
            struct vt_mode m;
            memcpy(&m, data, sizeof m);
            if (m.mode == VT_PROCESS) {
                if (l == nullptr) return EINVAL;  // only a process can control a screen
                // psignal takes only real signal numbers; a bad one from
                // user space must not reach it later from a callout.
                if (!valid_signal(m.relsig) || !valid_signal(m.acqsig) || !valid_signal(m.frsig)) return EINVAL;
                sd = usl_sync_init(scr, l->l_proc, m.acqsig, m.relsig, m.frsig);
                res = wsscreen_attach_sync(scr, &usl_syncops, sd);
                if (res != 0) {
                    usl_sync_destroy(sd);
                    return res;
                }
            } else if (wsscreen_lookup_sync(scr, &usl_syncops, &cookie) == 0) {
                usl_sync_done(cookie);
            }
            return 0;
        }
        case VT_GETMODE: {
            struct vt_mode m;
            memset(&m, 0, sizeof m);
            if (wsscreen_lookup_sync(scr, &usl_syncops, &cookie) == 0) {
                sd = static_cast<struct usl_syncdata*>(cookie);
                m.mode = VT_PROCESS;
                m.relsig = static_cast<int16_t>(sd->relsig);
                m.acqsig = static_cast<int16_t>(sd->acqsig);
                m.frsig = static_cast<int16_t>(sd->frsig);
            } else {
                m.mode = VT_AUTO;
            }
            memcpy(data, &m, sizeof m);
            return 0;
        }
        case VT_RELDISP:
            if (wsscreen_lookup_sync(scr, &usl_syncops, &cookie) != 0) return EINVAL;
            sd = static_cast<struct usl_syncdata*>(cookie);
            switch (by_value(data)) {
                case VT_FALSE:
                case VT_TRUE:
                    return usl_detachack(sd, by_value(data) == VT_TRUE);
                case VT_ACKACQ:
                    return usl_attachack(sd);
                default:
                    return EINVAL;
            }
        case KDENABIO:
        case KDDISABIO:
        case KDSETRAD:
            // Port access is not granted through this path; accepted so
            // that programs which ask go on.
            return 0;
        case KDSKBMODE:
            switch (by_value(data)) {
                case K_RAW:
                    intarg = WSKBD_RAW;
                    break;
                case K_XLATE:
                    intarg = WSKBD_TRANSLATED;
                    break;
                default:
                    return EINVAL;
            }
            req = WSKBDIO_SETMODE;
            break;
        case KDGKBMODE:
            res = wsdisplay_internal_ioctl(sc, scr, WSKBDIO_GETMODE, &intarg, flag, l);
            if (res != 0) return res;
            put_int(data, intarg == WSKBD_RAW ? K_RAW : K_XLATE);
            return 0;
        case KDMKTONE: {
            const unsigned arg = static_cast<unsigned>(by_value(data));
            if (arg == 0) return wsdisplay_internal_ioctl(sc, scr, WSKBDIO_BELL, nullptr, flag, l);
            struct wskbd_bell_data bd;
            memset(&bd, 0, sizeof bd);
            if ((arg >> 16) != 0) {
                bd.which |= WSKBD_BELL_DOPERIOD;
                bd.period = arg >> 16;  // ms
            }
            if ((arg & 0xffff) != 0) {
                bd.which |= WSKBD_BELL_DOPITCH;
                bd.pitch = TIMER_FREQ / (arg & 0xffff);  // Hz
            }
            return wsdisplay_internal_ioctl(sc, scr, WSKBDIO_COMPLEXBELL, &bd, flag, l);
        }
        case KDSETMODE:
            switch (by_value(data)) {
                case KD_TEXT:
                    intarg = WSDISPLAYIO_MODE_EMUL;
                    break;
                case KD_GRAPHICS:
                    intarg = WSDISPLAYIO_MODE_MAPPED;
                    break;
                default:
                    return EINVAL;
            }
            req = WSDISPLAYIO_SMODE;
            break;
        case KDSETLED:
            // The bits mean the same on both sides.
            static_assert(LED_CAP == WSKBD_LED_CAPS && LED_NUM == WSKBD_LED_NUM && LED_SCR == WSKBD_LED_SCROLL);
            intarg = by_value(data) & LED_ALL;
            req = WSKBDIO_SETLEDS;
            break;
        case KDGETLED:
            res = wsdisplay_internal_ioctl(sc, scr, WSKBDIO_GETLEDS, &intarg, flag, l);
            if (res != 0) return res;
            put_int(data, intarg & LED_ALL);
            return 0;
        default:
            return kPassThrough;
    }
    return wsdisplay_internal_ioctl(sc, scr, req, &intarg, flag, l);
}
