// The PS/2 mouse: reset and protocol detection, packet assembly, and a
// thread that resets the mouse when the packet framing is lost (a byte
// dropped or inserted shifts every later packet, so the stream never
// recovers by itself).

#include "dev/pckbport/pmsvar.h"

#include "dev/wscons/wsconsio.h"
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/spl.h"
#include "sys/systm.h"

#ifndef WSMOUSEIO_GTYPE
// Defined here only when the included headers have not done so; a header's own number wins, so the
// switch in pms_ioctl agrees with it.
#define WSMOUSEIO_GTYPE 0x40045720UL
#endif
#ifndef WSMOUSEIO_SRES
#define WSMOUSEIO_SRES 0x80045721UL
#endif
#ifndef WSMOUSE_TYPE_PS2
#define WSMOUSE_TYPE_PS2 2
#endif

// Bytes from the port layer enter through pmsinput, which counts them into packets with inputstate
// and hands motion and button changes to the wsmouse device. Commands go the other way, polled
// during probe and attach and sleeping afterwards. The two sides share sc_enabled: while it is 0
// pmsinput drops bytes, and on a lost framing pmsinput clears it and wakes pms_reset_thread, which
// resets and re-enables the mouse. do_enable starts reporting and, while the protocol is unknown,
// picks a row of this table, so the rows must stay in the order of the PMS_ protocol numbers.
const struct pms_protocol pms_protocols[6] = {
    {{0, 0, 0}, 0, "unknown protocol"},
    {{0, 0, 0}, 0, "no scroll wheel (3 buttons)"},
    {{200, 100, 80}, 3, "scroll wheel (3 buttons)"},
    {{200, 200, 80}, 4, "scroll wheel (5 buttons)"},
    {{0, 0, 0}, 0, "synaptics"},
    {{0, 0, 0}, 0, "elantech"},
};

const struct wsmouse_accessops pms_accessops = {pms_enable, pms_ioctl, pms_disable};

// The size and DEVF_PRIV_ALLOC make autoconfiguration allocate the softc that pmsattach fetches.
// The null after pmsattach means there is no detach, which fits a reset thread that never exits.
struct cfattach pms_ca = {
    "pms", {nullptr, nullptr}, sizeof(struct pms_softc), DEVF_PRIV_ALLOC, pmsprobe, pmsattach,
    nullptr, nullptr, nullptr, nullptr,
};

namespace {

// Detection order: the richest protocol first.
constexpr int tries[] = {PMS_SCROLL5, PMS_SCROLL3, PMS_STANDARD};

// A gap this long inside a packet means a byte was lost.
constexpr int64_t kPacketGapUs = 40000;

constexpr int kResetPri = 32;

// The 1 asks for a synchronous command: the caller sleeps until it completes or fails. That needs
// a thread, so pmsinput, which runs from the interrupt, must not call this.
int sync_cmd(struct pms_softc* sc, const unsigned char* cmd, int len, int resplen, unsigned char* resp) {
    return pckbport_enqueue_cmd(sc->sc_kbctag, sc->sc_kbcslot, cmd, len, resplen, 1, resp);
}

// Reset and self-test: the answers are 0xaa and the identifier 0.
int poll_reset(pckbport_tag_t tag, pckbport_slot_t slot, unsigned char resp[2]) {
    const unsigned char cmd[1] = {PMS_RESET};
    // A failed command copies no response out, so clearing first keeps stack contents from passing
    // for PMS_RSTDONE.
    resp[0] = resp[1] = 0;
    return pckbport_poll_cmd(tag, slot, cmd, 1, 2, resp, 1);
}

// The outcome is dropped because the reset thread goes on either way. Both answer bytes are still
// requested, so that the command consumes them.
void sync_reset(struct pms_softc* sc) {
    const unsigned char cmd[1] = {PMS_RESET};
    unsigned char resp[2];
    (void)sync_cmd(sc, cmd, 1, 2, resp);
}

// splvm holds off the port's interrupt, from which pmsinput tests and clears the same flag.
void set_enabled(struct pms_softc* sc, int on) {
    const int s = splvm();
    sc->sc_enabled = on;
    splx(s);
}

// Runs with sc_enabled 0 from pms_enable and still 1 from pms_resume. It leaves the protocol at
// PMS_UNKNOWN only when the identifier could not be read.
void do_enable(struct pms_softc* sc) {
    sc->inputstate = 0;
    sc->buttons = 0;
    // The port must be open before the command goes out, since the acknowledgement returns through
    // it.
    pckbport_slot_enable(sc->sc_kbctag, sc->sc_kbcslot, 1);

    unsigned char cmd[2] = {PMS_DEV_ENABLE, 0};
    int res = sync_cmd(sc, cmd, 1, 0, nullptr);
    if (res != 0) kern::printf("pms_enable: command error %d\n", res);

    // A protocol once found survives closing and reopening. The reset thread and pms_resume put
    // PMS_UNKNOWN back to force a new detection.
    if (sc->protocol != PMS_UNKNOWN) return;
    // A wheel mouse shows itself by a changed identifier after a
    // particular sequence of sample rates.
    for (const int i : tries) {
        const struct pms_protocol* p = &pms_protocols[i];
        if (p->rates[0] == 0) continue;
        // For PMS_SCROLL5 this sends rates 200, 200, 80 and hopes for identifier 4; any other
        // identifier moves on to 200, 100, 80, where 3 means PMS_SCROLL3.
        for (const int rate : p->rates) {
            cmd[0] = PMS_SET_SAMPLE;
            cmd[1] = static_cast<unsigned char>(rate);
            if (sync_cmd(sc, cmd, 2, 0, nullptr) != 0) {
                // A refused rate settles on the standard protocol, so the next enable does not
                // repeat the detection.
                sc->protocol = PMS_STANDARD;
                return;
            }
        }
        cmd[0] = PMS_SEND_DEV_ID;
        unsigned char id = 0;
        // Undetected: the next enable tries again.
        if (sync_cmd(sc, cmd, 1, 1, &id) != 0) return;
        if (id == p->response) {
            sc->protocol = i;
            return;
        }
    }
    sc->protocol = PMS_STANDARD;
}

// A signed 8-bit movement; -128 has no positive twin.
int movement(unsigned char b) {
    // 0xff becomes -1 and 0x80 becomes -128, which is then clamped to -127.
    const int v = static_cast<int8_t>(b);
    return v == -128 ? -127 : v;
}

// Called from pmsinput, so it leaves the sleeping work to the thread. The wakeup address must stay
// the one pms_reset_thread sleeps on.
void lose_framing(struct pms_softc* sc) {
    sc->inputstate = 0;
    sc->sc_enabled = 0;
    wakeup(&sc->sc_enabled);
}

}  // namespace

int pmsprobe(device_t, struct cfdata*, void* aux) {
    auto* pa = static_cast<struct pckbport_attach_args*>(aux);
    if (pa->pa_slot != PCKBPORT_AUX_SLOT) return 0;

    // Bytes already waiting would otherwise be read as the answer to the reset.
    pckbport_flush(pa->pa_tag, pa->pa_slot);
    unsigned char resp[2];
    const int res = poll_reset(pa->pa_tag, pa->pa_slot, resp);
    if (res != 0) {
        aprint_debug("pmsprobe: reset error %d\n", res);
        return 0;
    }
    if (resp[0] != PMS_RSTDONE) {
        kern::printf("pmsprobe: reset response 0x%x\n", resp[0]);
        return 0;
    }
    if (resp[1] != 0) {
        // Not a mouse: a keyboard on the auxiliary port.
        aprint_debug("pmsprobe: type 0x%x\n", resp[1]);
        return 0;
    }
    return 10;
}

// When the reset fails it returns before the handler, the thread and the power hooks exist,
// leaving an attached but idle device.
void pmsattach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct pms_softc*>(device_private(self));
    auto* pa = static_cast<struct pckbport_attach_args*>(aux);
    sc->sc_dev = self;
    sc->sc_kbctag = pa->pa_tag;
    sc->sc_kbcslot = pa->pa_slot;

    aprint_normal("\n");

    pckbport_flush(pa->pa_tag, pa->pa_slot);
    unsigned char resp[2];
    const int res = poll_reset(pa->pa_tag, pa->pa_slot, resp);
    if (res != 0 || resp[0] != PMS_RSTDONE || resp[1] != 0) {
        aprint_debug("pmsattach: reset error\n");
        return;
    }

    sc->inputstate = 0;
    sc->buttons = 0;
    sc->protocol = PMS_UNKNOWN;
    // The packet state and protocol are set before this, because the handler can run from an
    // interrupt as soon as it is installed.
    pckbport_set_inputhandler(sc->sc_kbctag, sc->sc_kbcslot, pmsinput, sc, device_xname(self));

    struct wsmousedev_attach_args a = {&pms_accessops, sc};
    sc->sc_wsmousedev = config_found_ia(self, "wsmousedev", &a, wsmousedevprint);

    // Reporting off until the mouse layer opens the mouse.
    const unsigned char cmd[1] = {PMS_DEV_DISABLE};
    if (pckbport_poll_cmd(sc->sc_kbctag, sc->sc_kbcslot, cmd, 1, 0, nullptr, 0) != 0)
        kern::printf("pmsattach: disable error\n");
    pckbport_slot_enable(sc->sc_kbctag, sc->sc_kbcslot, 0);

    if (kthread_create(PRI_NONE, 0, nullptr, pms_reset_thread, sc, &sc->sc_event_thread, "%s",
                       device_xname(self)) != 0)
        aprint_error_dev(self, "couldn't start the reset thread\n");

    if (!pmf_device_register(self, pms_suspend, pms_resume))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

int pms_enable(void* v) {
    auto* sc = static_cast<struct pms_softc*>(v);
    if (sc->sc_enabled) return EBUSY;
    do_enable(sc);
    // Raised last, so that pmsinput ignores stray bytes while do_enable is still talking to the
    // mouse.
    set_enabled(sc, 1);
    return 0;
}

void pms_disable(void* v) {
    auto* sc = static_cast<struct pms_softc*>(v);
    const unsigned char cmd[1] = {PMS_DEV_DISABLE};
    // Sent while the port is still open; with the slot disabled first, no acknowledgement could
    // come back.
    if (sync_cmd(sc, cmd, 1, 0, nullptr) != 0) kern::printf("pms_disable: command error\n");
    pckbport_slot_enable(sc->sc_kbctag, sc->sc_kbcslot, 0);
    set_enabled(sc, 0);
}

bool pms_suspend(device_t dv, const pmf_qual_t*) {
    auto* sc = static_cast<struct pms_softc*>(device_private(dv));
    // sc_enabled is left set here, which is how pms_resume knows that the mouse was in use.
    if (sc->sc_enabled) {
        const unsigned char cmd[1] = {PMS_DEV_DISABLE};
        (void)sync_cmd(sc, cmd, 1, 0, nullptr);
        pckbport_slot_enable(sc->sc_kbctag, sc->sc_kbcslot, 0);
    }
    return true;
}

bool pms_resume(device_t dv, const pmf_qual_t*) {
    auto* sc = static_cast<struct pms_softc*>(device_private(dv));
    if (sc->sc_enabled) {
        sc->protocol = PMS_UNKNOWN;
        do_enable(sc);
    }
    return true;
}

int pms_ioctl(void* v, unsigned long cmd, void* data, int, struct lwp*) {
    auto* sc = static_cast<struct pms_softc*>(v);
    switch (cmd) {
        case WSMOUSEIO_GTYPE: *static_cast<unsigned int*>(data) = WSMOUSE_TYPE_PS2; return 0;
        case WSMOUSEIO_SRES: {
            // Dots per inch to the mouse's code 0-3 (25 dpi apart from 12);
            // anything below the first step takes the lowest code.
            const unsigned int dpi = *static_cast<unsigned int*>(data);
            // 11 gives code 0, 50 gives 38 / 25 = 1, and 400 gives 15, which the next line cuts to
            // 3.
            unsigned int code = dpi < 12 ? 0 : (dpi - 12) / 25;
            if (code > 3) code = 3;
            const unsigned char c[2] = {PMS_SET_RES, static_cast<unsigned char>(code)};
            if (sync_cmd(sc, c, 2, 0, nullptr) != 0) kern::printf("pms_ioctl: SET_RES command error\n");
            return 0;
        }
        default: return EPASSTHROUGH;
    }
}

void pmsinput(void* vsc, int data) {
    auto* sc = static_cast<struct pms_softc*>(vsc);
    if (!sc->sc_enabled) return;

    getmicrouptime(&sc->current);
    // Checked only inside a packet, as a mouse at rest may stay silent for any time between
    // packets.
    if (sc->inputstate > 0) {
        // From 5 s 990000 us to 6 s 30000 us is 1000000 - 960000 = 40000, just enough to count as
        // a loss.
        const int64_t gap = (static_cast<int64_t>(sc->current.tv_sec) - sc->last.tv_sec) * 1000000 +
                            (sc->current.tv_usec - sc->last.tv_usec);
        if (gap >= kPacketGapUs) {
            lose_framing(sc);
            return;
        }
    }
    sc->last = sc->current;

    if (sc->inputstate == 0) {
        // A packet starts only with both overflow bits clear.
        if (data & 0xc0) return;
        sc->packet[0] = static_cast<unsigned char>(data);
        sc->inputstate = 1;
        return;
    }
    // Guards the store below: index 4 would lie past the packet array.
    if (sc->inputstate >= static_cast<int>(sizeof sc->packet)) {
        kern::printf("pmsinput: very confused.  resetting.\n");
        lose_framing(sc);
        return;
    }
    sc->packet[sc->inputstate++] = static_cast<unsigned char>(data);
    if (sc->inputstate < (sc->protocol == PMS_STANDARD ? 3 : 4)) return;

    const unsigned char b0 = sc->packet[0];
    // The mouse orders its bits left, right, middle, the mouse layer left, middle, right; b0 =
    // 0x0a (right button) gives 0x4.
    unsigned int buttons = ((b0 & 0x01) ? 0x1 : 0) | ((b0 & 0x04) ? 0x2 : 0) | ((b0 & 0x02) ? 0x4 : 0);
    const int dx = movement(sc->packet[1]);
    const int dy = movement(sc->packet[2]);
    int dz = 0;
    if (sc->protocol == PMS_SCROLL3) {
        dz = movement(sc->packet[3]);
    } else if (sc->protocol == PMS_SCROLL5) {
        const unsigned char b3 = sc->packet[3];
        dz = b3 & 0x0f;
        // The wheel is a four-bit signed number: 7 stays 7, 8 becomes -8 and 15 becomes -1.
        if (dz > 7) dz -= 16;
        if (b3 & 0x10) buttons |= 0x8;
        if (b3 & 0x20) buttons |= 0x10;
    }
    sc->inputstate = 0;
    // Without a mouse layer (none attached) the packet only keeps framing.
    if (sc->sc_wsmousedev != nullptr && (dx != 0 || dy != 0 || dz != 0 || buttons != sc->buttons))
        wsmouse_input(sc->sc_wsmousedev, buttons, dx, dy, dz, 0, 0);
    sc->buttons = buttons;
    sc->packet[0] = sc->packet[1] = sc->packet[2] = sc->packet[3] = 0;
}

void pms_reset_thread(void* arg) {
    auto* sc = static_cast<struct pms_softc*>(arg);
    for (;;) {
        (void)tsleep(&sc->sc_enabled, kResetPri, "pmsreset", 0);
        // Saved before detection overwrites it, to compare with what the mouse speaks after the
        // reset.
        const int save_protocol = sc->protocol;
        pms_disable(sc);
        sync_reset(sc);
        if (sc->protocol != PMS_SYNAPTICS && sc->protocol != PMS_ELANTECH) sc->protocol = PMS_UNKNOWN;
        // pms_disable cleared the flag, but an open may have enabled the mouse while the reset
        // slept.
        if (!sc->sc_enabled) (void)pms_enable(sc);
        if (sc->protocol != save_protocol) {
            // A mouse that came back speaking another protocol may have
            // been mid-switch: a second, slower reset settles it.
            pms_disable(sc);
            sync_reset(sc);
            (void)kpause("pmsreset", false, hz, nullptr);
            sync_reset(sc);
            sc->protocol = PMS_UNKNOWN;
            if (!sc->sc_enabled) (void)pms_enable(sc);
        }
    }
}
