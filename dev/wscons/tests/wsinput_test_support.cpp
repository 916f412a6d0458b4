/*
 * Stands in for the hardware below the mouse layer and for the sources that join a multiplexer,
 * and gives each test a machine without leftovers. The doubles log the calls they get and answer
 * with results stored in their own structs, so a test sets the result first and reads the record
 * afterwards. SetUp swaps the console and the wsmouse_cd device table for the fixture's own, and
 * TearDown puts them back once queues and multiplexers are released. Mice live in fixture arrays,
 * while sources are heap objects owned by the fixture's list.
 */
#include "dev/wscons/tests/wsinput_test_support.h"

#include <string.h>

#include "host_kernel.h"
#include "host_kthread.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/uio.h"
#include "sys/vnode.h"  // IO_NDELAY

namespace wsinput_test {

namespace {

// ---- The fake mouse driver.

int drv_enable(void* c) {
    auto* d = static_cast<FakeMouseDriver*>(c);
    // Counted before the result is known, so a refused enable still shows up in the count.
    d->enables++;
    return d->enable_error;
}
int drv_ioctl(void* c, unsigned long cmd, void*, int, struct lwp*) {
    auto* d = static_cast<FakeMouseDriver*>(c);
    d->ioctls.push_back(cmd);
    return d->ioctl_result;
}
void drv_disable(void* c) { static_cast<FakeMouseDriver*>(c)->disables++; }

const struct wsmouse_accessops fake_mouse_ops = {drv_enable, drv_ioctl, drv_disable};

// ---- Fake sources.

FakeSource* fake_of(device_t dv) { return static_cast<FakeSource*>(device_private(dv)); }
// The cast holds because base is the first member of FakeSource; moving it would make this point
// at the wrong place.
FakeSource* fake_of(struct wsevsrc* me) { return reinterpret_cast<FakeSource*>(me); }

std::string hex(unsigned long v) {
    char b[24];
    snprintf(b, sizeof b, "%lx", v);
    return b;
}

int fs_open(struct wsevsrc* me, struct wseventvar* evp) {
    FakeSource* f = fake_of(me);
    f->log.push_back("open");
    // A source that already has a queue answers EBUSY before open_error is looked at, and the
    // queue is stored on success alone.
    if (me->me_evp != nullptr) return EBUSY;
    if (f->open_error != 0) return f->open_error;
    me->me_evp = evp;
    return 0;
}
int fs_close(struct wsevsrc* me) {
    fake_of(me)->log.push_back("close");
    me->me_evp = nullptr;
    return 0;
}
int fs_ioctl(device_t dv, unsigned long cmd, void* data, int flag, struct lwp*) {
    FakeSource* f = fake_of(dv);
    // Whatever the request, its data is read as an int, so it must point at one.
    f->log.push_back("ioctl " + hex(cmd) + " " + std::to_string(*static_cast<int*>(data)) + " " +
                     std::to_string(flag));
    return f->ioctl_result;
}
int fs_dispioctl(device_t dv, unsigned long cmd, void* data, int, struct lwp*) {
    FakeSource* f = fake_of(dv);
    f->log.push_back("dispioctl " + hex(cmd) + " " + std::to_string(*static_cast<int*>(data)));
    return f->dispioctl_result;
}
int fs_setdisplay(device_t dv, struct wsevsrc* mux) {
    FakeSource* f = fake_of(dv);
    f->log.push_back(mux != nullptr ? std::string("setdisplay ") + device_xname(mux->me_dv) : "setdisplay null");
    // EBUSY takes over the multiplexer's display just as success does; other errors leave
    // me_dispdv as it was.
    if (f->setdisplay_result == 0 || f->setdisplay_result == EBUSY)
        f->base.me_dispdv = mux != nullptr ? mux->me_dispdv : nullptr;
    return f->setdisplay_result;
}

void free_muxes() {
    for (int i = 0; i < nwsmux; i++) {
        struct wsmux_softc* sc = wsmuxdevs[i];
        if (sc == nullptr) continue;
        wsevent_fini(&sc->sc_base.me_evar);
        // The device is reached through sc, so it has to be freed before sc itself.
        kmem_free(sc->sc_base.me_dv, sizeof(struct device));
        kmem_free(sc, sizeof *sc);
    }
    if (wsmuxdevs != nullptr) kmem_free(wsmuxdevs, static_cast<size_t>(nwsmux) * sizeof(struct wsmux_softc*));
    wsmuxdevs = nullptr;
    nwsmux = 0;
}

}  // namespace

Events drain(struct wseventvar* ev) {
    Events out;
    while (ev->get != ev->put) {
        out.emplace_back(ev->q[ev->get].type, ev->q[ev->get].value);
        // The ring wraps: with 256 slots, get at 255 and put at 1 yield slots 255 and 0.
        ev->get = (ev->get + 1) % WSEVENT_QSIZE;
    }
    return out;
}

void fill(struct wseventvar* ev) {
    // One slot stays unused, because get equal to put means empty. The assertion returns on a
    // failed inject, which also ends the loop.
    struct wsevent e = {WSCONS_EVENT_KEY_DOWN, 0, {}};
    while (wsevent_count(ev) < WSEVENT_QSIZE - 1) ASSERT_EQ(wsevent_inject(ev, &e, 1), 0);
}

void InputTest::SetUp() {
    host::reset_machine_state();
    host::softints_reset();
    host::softints_enable(false);
    // Allocated once and kept for later tests.
    if (proc_lock == nullptr) proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    pg.pg_id = 77;
    owner.p_pid = 42;
    owner.p_pgrp = &pg;
    l.l_proc = &owner;
    free_muxes();
    saved_cn = cn_tab;
    cn_tab = &host::capture_cons;  // attach lines and messages
    host::console_take();
    for (int i = 0; i < kMice; i++) mouse_devs[i] = nullptr;
    saved_devs = wsmouse_cd.cd_devs;
    saved_ndevs = wsmouse_cd.cd_ndevs;
    wsmouse_cd.cd_devs = mouse_devs;
    wsmouse_cd.cd_ndevs = kMice;
}

void InputTest::TearDown() {
    for (int i = 0; i < kMice; i++) {
        // Units that were not attached have no callout or queue to take down.
        if (mouse_devs[i] == nullptr) continue;
        callout_halt(&mouse_sc[i].sc_repeat_callout, nullptr);
        callout_destroy(&mouse_sc[i].sc_repeat_callout);
        wsevent_fini(&mouse_sc[i].sc_base.me_evar);
    }
    free_muxes();
    for (FakeSource* f : sources) {
        wsevent_fini(&f->base.me_evar);
        delete f;
    }
    sources.clear();
    wsmouse_cd.cd_devs = saved_devs;
    wsmouse_cd.cd_ndevs = saved_ndevs;
    cn_tab = saved_cn;
    host::softints_reset();
}

void InputTest::attach_mouse(int unit, int mux) {
    struct device* d = &mouse_dev[unit];
    snprintf(d->dv_xname, sizeof d->dv_xname, "wsmouse%d", unit);
    d->dv_unit = unit;
    d->dv_private = &mouse_sc[unit];
    // The configuration row points at this locator, so it is kept in a fixture array, not in a
    // local.
    mouse_loc[unit] = mux;
    mouse_cf[unit].cf_name = "wsmouse";
    mouse_cf[unit].cf_loc = &mouse_loc[unit];
    d->dv_cfdata = &mouse_cf[unit];
    mouse_devs[unit] = d;
    struct wsmousedev_attach_args aa = {&fake_mouse_ops, &mouse_drv[unit]};
    wsmouse_attach(nullptr, d, &aa);
}

FakeSource* InputTest::source(int kind, int unit) {
    auto* f = new FakeSource;
    snprintf(f->dev.dv_xname, sizeof f->dev.dv_xname, "%s%d", kind == WSMUX_KBD ? "fkbd" : "fmouse", unit);
    f->dev.dv_unit = unit;
    f->dev.dv_private = f;
    // Mice keep null display operations.
    f->ops = {kind, fs_open, fs_close, fs_ioctl, nullptr, nullptr};
    if (kind == WSMUX_KBD) {
        f->ops.ddispioctl = fs_dispioctl;
        f->ops.dsetdisplay = fs_setdisplay;
    }
    f->base.me_dv = &f->dev;
    f->base.me_ops = &f->ops;
    sources.push_back(f);
    return f;
}

dev_t InputTest::mouse_node(int unit) { return devsw_dev(62, static_cast<uint32_t>(unit)); }
dev_t InputTest::mux_node(int unit, bool control) {
    return devsw_dev(73, static_cast<uint32_t>(unit) | (control ? WSMUX_CTLMINOR : 0));
}

int InputTest::read_node(int (*rd)(dev_t, struct uio*, int), dev_t dev, size_t n, Events* out) {
    std::vector<struct owsevent> buf(n);
    struct iovec iov = {buf.data(), n * sizeof(struct owsevent)};
    struct uio uio {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = iov.iov_len;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    // IO_NDELAY makes an empty queue return at once instead of sleeping.
    const int error = rd(dev, &uio, IO_NDELAY);
    // Bytes moved, in whole records: n of 4 with one record's size left over gives 3. Records that
    // arrived are handed out even when the read fails.
    const size_t got = (n * sizeof(struct owsevent) - uio.uio_resid) / sizeof(struct owsevent);
    for (size_t i = 0; i < got; i++) out->emplace_back(buf[i].type, buf[i].value);
    return error;
}

}  // namespace wsinput_test
