// The machine-independent audio device: the hardware interface's attach
// glue, the per-unit record and its device lock, attach and port
// discovery, detach, power events, the rings and the open and close of
// each minor.  Settings and requests are in audio_settings.cpp, data
// movement in audio_io.cpp.

#include "dev/audiovar.h"

#include "dev/audio_double.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/pmf.h"
#include "sys/poll.h"
#include "sys/intr.h"
#include "sys/systm.h"
#include "sys/vnode.h"

// Power-button events and the activity type of a system call.
#define PMFE_AUDIO_VOLUME_UP 7
#define PMFE_AUDIO_VOLUME_DOWN 8
#define PMFE_AUDIO_VOLUME_TOGGLE 9
#define DVA_SYSTEM 1

// Length of one block in milliseconds, from which audio_calc_blksize works out a block's bytes.
// Raising it means larger blocks and fewer of them in a ring of the same size.
int audio_blk_ms = 50;
const struct audio_format_params audio_default = {8000, AUDIO_ENCODING_ULAW, 8, 8, 1};

// Port names that au_setup_ports looks for among a select device's members, each with the bit that
// stands for it in a port mask. The bits must be distinct within a table, and the null name ends
// the search loop.
const struct au_port_name itable[] = {{"mic", 1}, {"line", 2}, {"cd", 4}, {nullptr, 0}};
const struct au_port_name otable[] = {{"speaker", 1}, {"headphones", 2}, {"line", 4}, {nullptr, 0}};

extern struct cfdriver audio_cd;

void audioattach(device_t parent, device_t self, void* aux);
int audiodetach(device_t self, int flags);
int audioactivate(device_t self, int act);

struct cfattach audio_ca = {
    "audio", {}, sizeof(struct audio_softc), DEVF_PRIV_ALLOC, audioprobe, audioattach, audiodetach,
    audioactivate, nullptr, nullptr,
};

// Marked MPSAFE, so the entries do their own locking: most go through audio_enter, while poll and
// kqfilter take the thread lock directly. audiodetach also finds the major number by this table's
// address.
const struct cdevsw audio_cdevsw = {
    .d_open = audioopen,
    .d_close = audioclose,
    .d_read = audioread,
    .d_write = audiowrite,
    .d_ioctl = audioioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = audiopoll,
    .d_mmap = audiommap,
    .d_kqfilter = audiokqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_OTHER | DEVSW_MPSAFE,
};

namespace {

// Compares at most MAX_AUDIO_DEV_LEN characters, so names that agree that far are equal. A mere
// prefix does not match: "mic" and "mic2" differ where the shorter one ends.
bool name_is(const char* label, const char* name) { return strncmp(label, name, MAX_AUDIO_DEV_LEN) == 0; }

// Members of an enumeration or set description, within the record.
int member_count(const struct mixer_device_info* mi) {
    // The count comes from the driver, and callers use the result to bound loops over the member
    // array. A count of -1 gives 0 and one above the array's size is cut to
    // AUDIO_MIXER_MAX_MEMBERS.
    const int n = mi->un.e.num_mem;  // at the same offset for sets
    return n < 0 ? 0 : n > AUDIO_MIXER_MAX_MEMBERS ? AUDIO_MIXER_MAX_MEMBERS : n;
}

// The description of mixer device i, false past the last.  The index is
// the caller's whatever the driver wrote into the record, so enumerations
// always advance.
bool devinfo_at(struct audio_softc* sc, int i, struct mixer_device_info* mi) {
    mi->index = i;
    const bool found = sc->hw_if->query_devinfo(sc->hw_hdl, mi) == 0;
    mi->index = i;
    return found;
}

void init_port_group(struct au_port_group* g) {
    *g = {};
    // Zero is a valid mixer device index, so clearing the group is not enough: -1 is what marks a
    // device, ordinal or port as absent.
    g->select_dev = -1;
    g->master_dev = -1;
    g->mixerout = -1;
    g->cur_port = -1;
    for (int& d : g->gain_devs) d = -1;
}

struct audio_softc* lookup(dev_t dev) {
    return static_cast<struct audio_softc*>(device_lookup_private(&audio_cd, int(AUDIOUNIT(dev))));
}

// Attach-time port discovery over the driver's mixer devices.
void discover_ports(struct audio_softc* sc) {
    // Discovery takes two passes because a driver may list a device before the class it belongs
    // to. The first counts the devices and finds the class indices, and the second sorts the
    // devices by class.
    auto* mi = static_cast<struct mixer_device_info*>(kmem_alloc(sizeof(struct mixer_device_info), KM_SLEEPOK));
    int iclass = -1, mclass = -1, oclass = -1, rclass = -1;
    int ndevs = 0;
    {
        mutex_guard g(sc->thread_lock);
        for (int i = 0; devinfo_at(sc, i, mi); i++) {
            ndevs++;
            if (mi->type != AUDIO_MIXER_CLASS) continue;
            if (name_is(mi->label.name, "inputs")) iclass = mi->index;
            else if (name_is(mi->label.name, "monitor")) mclass = mi->index;
            else if (name_is(mi->label.name, "outputs")) oclass = mi->index;
            else if (name_is(mi->label.name, "record")) rclass = mi->index;
        }
    }
    // Allocated between the two locked passes, since a KM_SLEEPOK allocation may sleep. There is
    // one slot for each device, classes included, so a mixer device's index is also its index in
    // mixer_state; audio_suspend relies on that.
    if (ndevs > 0) {
        sc->mixer_state =
            static_cast<struct mixer_control*>(kmem_zalloc(sizeof(struct mixer_control) * ndevs, KM_SLEEPOK));
        sc->mixer_state_count = ndevs;
    }

    mutex_guard g(sc->thread_lock);
    // A control in the "record" class takes precedence over one in "inputs", whichever the driver
    // lists first. The record branch overwrites what was found, and these flags stop a later
    // "inputs" device from replacing it.
    bool record_master = false, record_source = false;
    for (int i = 0; devinfo_at(sc, i, mi); i++) {
        if (mi->type == AUDIO_MIXER_CLASS) continue;
        const int cls = mi->mixer_class;
        const char* name = mi->label.name;
        const bool source = name_is(name, "source");
        // Done before the class is looked at and before au_setup_ports runs on the same device,
        // because that function reads mixerout to decide whether the group is dual.
        if (source && mi->type == AUDIO_MIXER_ENUM) {
            const int n = member_count(mi);
            for (int j = 0; j < n; j++)
                if (name_is(mi->un.e.member[j].label.name, "mixerout")) sc->in_ports.mixerout = mi->un.e.member[j].ord;
        }
        // A class that the first pass did not find is still -1, so a device whose own class is -1
        // would match it by accident in the tests below.
        if (cls == -1) continue;
        if (cls == iclass) {
            if (name_is(name, "master")) {
                if (!record_master) sc->in_ports.master_dev = mi->index;
            } else if (source) {
                if (!record_source) au_setup_ports(sc, &sc->in_ports, mi, itable);
            } else if (name_is(name, "dac")) {
                // An input-class "dac" serves as the output volume just when nothing better is
                // known. The "master" of the outputs class assigns without this test, so it wins
                // in either order.
                if (sc->out_ports.master_dev == -1) sc->out_ports.master_dev = mi->index;
            }
        } else if (cls == mclass) {
            if (name_is(name, "monitor")) sc->monitor_port = mi->index;
        } else if (cls == oclass) {
            if (name_is(name, "master")) sc->out_ports.master_dev = mi->index;
            else if (name_is(name, "select")) au_setup_ports(sc, &sc->out_ports, mi, otable);
        } else if (cls == rclass) {
            if (name_is(name, "master") || name_is(name, "record") || name_is(name, "volume")) {
                sc->in_ports.master_dev = mi->index;
                record_master = true;
            } else if (source) {
                au_setup_ports(sc, &sc->in_ports, mi, itable);
                record_source = true;
            }
        }
    }
    kmem_free(mi, sizeof(struct mixer_device_info));
}

// Hands the device lock back while sleeping on cv, and takes it again.
void give_back(struct audio_softc* sc) {
    // dvlock is -1 for one exclusive holder, a positive count for shared holders and 0 when free,
    // so -1 becomes 0 and 3 becomes 2. The wakeup is a broadcast because shared waiters, exclusive
    // waiters and a detach all sleep on cv_lk, each with its own condition.
    if (sc->dvlock < 0) sc->dvlock = 0;
    else if (sc->dvlock > 0) sc->dvlock--;
    cv_broadcast(&sc->cv_lk);
}

struct audio_ringbuffer* ring_of(struct audio_softc* sc, int direction) {
    return direction == AUMODE_PLAY ? &sc->play_ring : &sc->rec_ring;
}

void adjust_gain(device_t dv, int delta_sign) {
    auto* sc = static_cast<struct audio_softc*>(device_private(dv));
    if (sc == nullptr || sc->hw_if == nullptr) return;
    mutex_guard g(sc->thread_lock);
    struct au_port_group* out = &sc->out_ports;
    // The volume buttons act just on a unit with an output master and no output port selector;
    // other units are left as they are.
    if (out->select_dev != -1 || out->master_dev == -1) return;
    struct mixer_device_info mi = {};
    mi.index = out->master_dev;
    // The driver states how far one press moves the gain. If the query fails the step is 0, and
    // the current gain is written back unchanged.
    const int step = sc->hw_if->query_devinfo(sc->hw_hdl, &mi) == 0 ? mi.un.v.delta : 0;
    unsigned gain = 0;
    uint8_t balance = AUDIO_MID_BALANCE;
    au_get_gain(sc, out, &gain, &balance);
    // Computed as a signed int so that a step down from a small gain goes below zero and is
    // clamped, where unsigned arithmetic would wrap: gain 5 with a step of 16 gives -11, then
    // AUDIO_MIN_GAIN.
    int next = int(gain) + delta_sign * step;
    if (next > AUDIO_MAX_GAIN) next = AUDIO_MAX_GAIN;
    if (next < AUDIO_MIN_GAIN) next = AUDIO_MIN_GAIN;
    (void)au_set_gain(sc, out, next, balance);
}

}  // namespace

// ---- Hardware interface glue.

device_t audio_attach_mi(const struct audio_hw_if* hw, void* hdl, device_t parent) {
    audio_double_note(hw, hdl, parent);
    // Needed just while config_found probes and attaches the child. audioattach copies the two
    // pointers out of it, so the interface table and the handle must outlive the device but this
    // record need not.
    struct audio_attach_info arg = {AUDIODEV_TYPE_AUDIO, hw, hdl};
    return config_found(parent, &arg, audioprint);
}

int audioprobe(device_t, struct cfdata*, void* aux) {
    const auto* arg = static_cast<const struct audio_attach_info*>(aux);
    return arg->type == AUDIODEV_TYPE_AUDIO ? 1 : 0;
}

device_t audio_get_device(struct audio_softc* sc) { return sc->hw_dev; }

int audio_get_props(struct audio_softc* sc) {
    int props = sc->hw_if->get_props(sc->hw_hdl);
    // A driver that reports neither direction is taken to support both. One that returns just
    // AUDIO_PROP_MMAP, for example, ends up with playback and capture as well, and gets both rings
    // at attach.
    if ((props & (AUDIO_PROP_PLAYBACK | AUDIO_PROP_CAPTURE)) == 0) props |= AUDIO_PROP_PLAYBACK | AUDIO_PROP_CAPTURE;
    return props;
}
bool audio_can_playback(struct audio_softc* sc) { return (audio_get_props(sc) & AUDIO_PROP_PLAYBACK) != 0; }
bool audio_can_capture(struct audio_softc* sc) { return (audio_get_props(sc) & AUDIO_PROP_CAPTURE) != 0; }

// ---- Attachment.

void audioattach(device_t parent, device_t self, void* aux) {
    auto* sc = static_cast<struct audio_softc*>(device_private(self));
    const auto* arg = static_cast<const struct audio_attach_info*>(aux);
    const auto* hw = static_cast<const struct audio_hw_if*>(arg->hwif);

    sc->dev = self;
    // Initialised ahead of every early return, because audiodetach destroys all three however far
    // the attach got. Readers sleep on cv_rd, writers on cv_wr, and those waiting for the device
    // lock on cv_lk.
    cv_init(&sc->cv_rd, "audiord");
    cv_init(&sc->cv_wr, "audiowr");
    cv_init(&sc->cv_lk, "audiolk");
    if (hw == nullptr || hw->get_locks == nullptr) {
        aprint_error(": missing method\n");
        panic("audioattach");
    }
    // Both locks belong to the driver, which is why get_locks is mandatory and detach does not
    // destroy them. Where both are held, the thread lock is taken first and the interrupt lock
    // second; keep that order in new code.
    hw->get_locks(arg->hdl, &sc->intr_lock, &sc->thread_lock);
    sc->hw_dev = parent;
    sc->hw_if = hw;
    sc->hw_hdl = arg->hdl;
    sc->last_settings_valid = false;
    // The selection records are torn down by detach whatever the attach reached.
    selinit(&sc->rsel);
    selinit(&sc->wsel);
    init_port_group(&sc->in_ports);
    init_port_group(&sc->out_ports);
    sc->monitor_port = -1;

    int props;
    {
        mutex_guard g(sc->thread_lock);
        props = audio_get_props(sc);
    }
    aprint_normal(": %s", (props & AUDIO_PROP_FULLDUPLEX) ? "full duplex" : "half duplex");
    if (props & AUDIO_PROP_PLAYBACK) aprint_normal(", playback");
    if (props & AUDIO_PROP_CAPTURE) aprint_normal(", capture");
    if (props & AUDIO_PROP_MMAP) aprint_normal(", mmap");
    if (props & AUDIO_PROP_INDEPENDENT) aprint_normal(", independent");
    aprint_normal("\n");

    if ((props & AUDIO_PROP_PLAYBACK) && audio_alloc_ring(sc, &sc->play_ring, AUMODE_PLAY, AU_RING_SIZE) != 0) {
        aprint_error("audio: could not allocate play buffer\n");
        // A null hw_if marks a unit that attached without usable hardware. audio_open and
        // audio_close then return ENXIO, the power and volume handlers do nothing, and detach
        // skips the hardware.
        sc->hw_if = nullptr;
        return;
    }
    if ((props & AUDIO_PROP_CAPTURE) && audio_alloc_ring(sc, &sc->rec_ring, AUMODE_RECORD, AU_RING_SIZE) != 0) {
        if (sc->play_ring.s.start != nullptr) audio_free_ring(sc, &sc->play_ring);
        aprint_error("audio: could not allocate record buffer\n");
        sc->hw_if = nullptr;
        return;
    }

    // The level audio_volume_toggle restores if its first use finds the gain already at zero,
    // before it has saved one of its own.
    sc->last_gain = 128;
    {
        mutex_guard g(sc->thread_lock);
        if (audio_set_defaults(sc, 0) != 0) {
            aprint_error("audioattach: audio_set_defaults() failed\n");
            // Given back while the table that allocated them is known.
            if (sc->play_ring.s.start != nullptr) audio_free_ring(sc, &sc->play_ring);
            if (sc->rec_ring.s.start != nullptr) audio_free_ring(sc, &sc->rec_ring);
            sc->hw_if = nullptr;
            return;
        }
    }

    // The returns above leave both handles unset, so detach tests each for null before giving it
    // up.
    sc->sih_rd = softint_establish(SOFTINT_SERIAL | SOFTINT_MPSAFE, audio_softintr_rd, sc);
    sc->sih_wr = softint_establish(SOFTINT_SERIAL | SOFTINT_MPSAFE, audio_softintr_wr, sc);

    // Called after the locked block above has ended, since discover_ports takes the thread lock
    // itself and a kernel mutex cannot be taken twice by its owner.
    discover_ports(sc);

    if (!pmf_device_register1(self, audio_suspend, audio_resume, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
    else
        sc->pmf_registered = true;
    if (!pmf_event_register(self, PMFE_AUDIO_VOLUME_DOWN, audio_volume_down, true))
        aprint_error_dev(self, "couldn't add volume down handler\n");
    if (!pmf_event_register(self, PMFE_AUDIO_VOLUME_UP, audio_volume_up, true))
        aprint_error_dev(self, "couldn't add volume up handler\n");
    if (!pmf_event_register(self, PMFE_AUDIO_VOLUME_TOGGLE, audio_volume_toggle, true))
        aprint_error_dev(self, "couldn't add volume toggle handler\n");
}

int audioactivate(device_t self, int act) {
    auto* sc = static_cast<struct audio_softc*>(device_private(self));
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    mutex_guard g(sc->thread_lock);
    // From here audio_enter refuses new callers with EIO and poll answers POLLERR. Nobody is woken
    // here; audiodetach does that.
    sc->dying = true;
    return 0;
}

// The order matters: refuse new callers, wait for those inside to leave, revoke the device nodes,
// stop the hardware, remove the event handlers, and then free what they used. Handles and pointers
// are tested before release because attach may have stopped part way.
int audiodetach(device_t self, int) {
    auto* sc = static_cast<struct audio_softc*>(device_private(self));
    {
        mutex_guard g(sc->thread_lock);
        sc->dying = true;
        cv_broadcast(&sc->cv_wr);
        cv_broadcast(&sc->cv_rd);
        // Woken readers and writers find the unit dying and leave; the
        // record is freed after detach, so wait until none is inside.
        while (sc->dvlock != 0 || sc->sleepers != 0) cv_wait(&sc->cv_lk, sc->thread_lock);
    }
    const int maj = cdevsw_lookup_major(&audio_cdevsw);
    const int unit = device_unit(self);
    // A unit has four minors, each the class value combined with the unit number, and open
    // descriptors on any of them must be revoked. Since they are not consecutive for one unit,
    // each gets a range of one.
    static const int classes[] = {SOUND_DEVICE, AUDIO_DEVICE, AUDIOCTL_DEVICE, MIXER_DEVICE};
    for (int cls : classes) vdevgone(maj, cls | unit, cls | unit, VCHR);

    // The revoked descriptors' closes find the unit dying and return early:
    // stop the hardware here before its rings go away.
    if (sc->hw_if != nullptr) {
        mutex_guard g(sc->thread_lock);
        mutex_guard gi(sc->intr_lock);
        if (sc->play_running) sc->hw_if->halt_output(sc->hw_hdl);
        if (sc->rec_running && !(sc->full_duplex && sc->hw_if->halt_input == sc->hw_if->halt_output))
            sc->hw_if->halt_input(sc->hw_hdl);
        sc->play_running = sc->rec_running = 0;
        // open_flags is set after the driver's open has succeeded, so a nonzero value means the
        // driver is still owed a close. Clearing it records that the close was made.
        if (sc->open_flags != 0 && sc->hw_if->close != nullptr) sc->hw_if->close(sc->hw_hdl);
        sc->open_flags = 0;
        sc->mode = 0;
    }

    // The handlers go before the memory does: resume and suspend walk mixer_state and can touch
    // the rings, both of which are released below.
    if (sc->pmf_registered) {
        pmf_event_deregister(self, PMFE_AUDIO_VOLUME_DOWN, audio_volume_down, true);
        pmf_event_deregister(self, PMFE_AUDIO_VOLUME_UP, audio_volume_up, true);
        pmf_event_deregister(self, PMFE_AUDIO_VOLUME_TOGGLE, audio_volume_toggle, true);
        pmf_device_deregister(self);
        sc->pmf_registered = false;
    }
    if (sc->play_ring.s.start != nullptr) audio_free_ring(sc, &sc->play_ring);
    if (sc->rec_ring.s.start != nullptr) audio_free_ring(sc, &sc->rec_ring);
    for (int i = 0; i < sc->rec_nfilters; i++) {
        if (sc->rec_filters[i] != nullptr) sc->rec_filters[i]->dtor(sc->rec_filters[i]);
        sc->rec_filters[i] = nullptr;
        audio_stream_dtor(&sc->rec_streams[i]);
    }
    sc->rec_nfilters = 0;
    for (int i = 0; i < sc->play_nfilters; i++) {
        if (sc->play_filters[i] != nullptr) sc->play_filters[i]->dtor(sc->play_filters[i]);
        sc->play_filters[i] = nullptr;
        audio_stream_dtor(&sc->play_streams[i]);
    }
    sc->play_nfilters = 0;
    if (sc->sih_rd != nullptr) softint_disestablish(sc->sih_rd);
    if (sc->sih_wr != nullptr) softint_disestablish(sc->sih_wr);
    sc->sih_rd = sc->sih_wr = nullptr;
    // kmem_free must be given the size that was allocated, which is the reason mixer_state_count
    // is kept beside the pointer.
    if (sc->mixer_state != nullptr)
        kmem_free(sc->mixer_state, sizeof(struct mixer_control) * sc->mixer_state_count);
    sc->mixer_state = nullptr;
    sc->mixer_state_count = 0;
    while (sc->mixer_async != nullptr) {
        struct audio_mixer_async* m = sc->mixer_async;
        sc->mixer_async = m->next;
        kmem_free(m, sizeof *m);
    }
    seldestroy(&sc->rsel);
    seldestroy(&sc->wsel);
    cv_destroy(&sc->cv_rd);
    cv_destroy(&sc->cv_wr);
    cv_destroy(&sc->cv_lk);
    return 0;
}

// ---- Power and volume events.

bool audio_suspend(device_t dv, const struct pmf_qual*) {
    auto* sc = static_cast<struct audio_softc*>(device_private(dv));
    // Returning true lets the system go on suspending; a unit without hardware has nothing to save
    // and must not hold it up.
    if (sc->hw_if == nullptr) return true;
    mutex_guard g(sc->thread_lock);
    struct mixer_device_info mi = {};
    // The loop is bounded by the slots allocated at attach as well as by the driver's answer, so a
    // driver that now lists more devices cannot write past the array.
    for (int i = 0; i < sc->mixer_state_count && devinfo_at(sc, i, &mi); i++) {
        struct mixer_control* ct = &sc->mixer_state[mi.index];
        ct->dev = mi.index;
        // Saved even for a class, which has no value of its own, so that audio_resume can skip it
        // without asking the driver again.
        ct->type = mi.type;
        if (mi.type == AUDIO_MIXER_CLASS) continue;
        ct->un.value.num_channels = mi.un.v.num_channels;
        (void)sc->hw_if->get_port(sc->hw_hdl, ct);
    }
    // The hardware is halted but play_running and rec_running stay set. They tell audio_resume
    // which directions were active and have to be started again.
    mutex_guard gi(sc->intr_lock);
    if (sc->play_running) sc->hw_if->halt_output(sc->hw_hdl);
    if (sc->rec_running) sc->hw_if->halt_input(sc->hw_hdl);
    return true;
}

bool audio_resume(device_t dv, const struct pmf_qual*) {
    auto* sc = static_cast<struct audio_softc*>(device_private(dv));
    if (sc->hw_if == nullptr) return true;
    mutex_guard g(sc->thread_lock);
    if (sc->last_settings_valid) {
        // Works on a copy, as audiosetinfo takes a pointer it may write through and last_settings
        // should survive for the next resume.
        struct audio_settings ai = sc->last_settings;
        (void)audiosetinfo(sc, &ai);
    }
    for (int i = 0; i < sc->mixer_state_count; i++) {
        struct mixer_control* ct = &sc->mixer_state[i];
        if (ct->type == AUDIO_MIXER_CLASS) continue;
        (void)sc->hw_if->set_port(sc->hw_hdl, ct);
    }
    // Comes after the settings and every port have been written, so a driver with a commit step
    // sees the whole set, and before the transfers are restarted.
    if (sc->hw_if->commit_settings != nullptr) (void)sc->hw_if->commit_settings(sc->hw_hdl);
    mutex_guard gi(sc->intr_lock);
    // A paused direction is not started here, though its running flag stays set. The start
    // routines are called with both the thread lock and the interrupt lock held.
    if (sc->play_running && !sc->play_ring.pause) (void)audiostartp(sc);
    if (sc->rec_running && !sc->rec_ring.pause) (void)audiostartr(sc);
    return true;
}

void audio_volume_up(device_t dv) { adjust_gain(dv, 1); }
void audio_volume_down(device_t dv) { adjust_gain(dv, -1); }

void audio_volume_toggle(device_t dv) {
    auto* sc = static_cast<struct audio_softc*>(device_private(dv));
    if (sc == nullptr || sc->hw_if == nullptr) return;
    mutex_guard g(sc->thread_lock);
    struct au_port_group* out = &sc->out_ports;
    if (out->select_dev != -1 || out->master_dev == -1) return;
    unsigned gain = 0;
    uint8_t balance = AUDIO_MID_BALANCE;
    au_get_gain(sc, out, &gain, &balance);
    // Muting is a gain of zero, with the previous level kept in last_gain. From gain 200 the first
    // press stores 200 and sets 0; the next finds 0 and sets 200 again. The balance is passed
    // through both times.
    if (gain != 0) {
        sc->last_gain = int(gain);
        (void)au_set_gain(sc, out, 0, balance);
    } else {
        (void)au_set_gain(sc, out, sc->last_gain, balance);
    }
}

// ---- Port discovery.

int au_portof(struct audio_softc* sc, const char* name, int mixer_class) {
    // Uses a record of its own because au_setup_ports calls this while still reading the members
    // of the select device in its record. The result is the first match by class and name, or -1.
    struct mixer_device_info mi = {};
    for (int i = 0; devinfo_at(sc, i, &mi); i++)
        if (mi.mixer_class == mixer_class && name_is(mi.label.name, name)) return i;
    return -1;
}

// Fills the group with the members of a select device that the table also names. Ports are
// numbered in table order, not the driver's. For an output enumeration listing "headphones" with
// ordinal 0 and "speaker" with ordinal 1, port 0 is the speaker (bit 1, value 1), port 1 is the
// headphones (bit 2, value 0), and allports is 3.
void au_setup_ports(struct audio_softc* sc, struct au_port_group* g, struct mixer_device_info* mi,
                    const struct au_port_name* table) {
    g->select_dev = mi->index;
    const bool is_enum = mi->type == AUDIO_MIXER_ENUM;
    if (!is_enum && mi->type != AUDIO_MIXER_SET) return;
    // The group describes this select device alone, even when an earlier
    // one of the same role was set up.
    g->is_enum = is_enum;
    g->nports = 0;
    g->allports = 0;
    g->dual = false;
    const int nmem = member_count(mi);
    for (const struct au_port_name* t = table; t->name != nullptr; t++) {
        for (int j = 0; j < nmem; j++) {
            const char* member = is_enum ? mi->un.e.member[j].label.name : mi->un.s.member[j].label.name;
            if (!name_is(member, t->name)) continue;
            // The group holds four ports; further matches are not selectable.
            if (g->nports == AUDIO_MAX_PORTS) return;
            const int k = g->nports++;
            g->allports |= t->bit;
            g->port_bits[k] = t->bit;
            // The value that selects this port on the device: an enumeration takes the member's
            // ordinal, a set takes the member's mask bit.
            g->select_vals[k] = unsigned(is_enum ? mi->un.e.member[j].ord : mi->un.s.member[j].mask);
            char label[MAX_AUDIO_DEV_LEN + 1];
            strlcpy(label, member, sizeof label);
            // A port's own volume control is the device of the same name in the same class as the
            // selector. Without one the entry is -1.
            g->gain_devs[k] = au_portof(sc, label, mi->mixer_class);
            // Dual needs an enumeration with a "mixerout" choice and at least one port with its
            // own gain control. One such port is enough to set it for the group.
            if (is_enum && g->mixerout != -1 && g->gain_devs[k] != -1) g->dual = true;
        }
    }
}

// ---- Device lock.

// Returns holding the thread lock; audio_exit releases it.
int audio_enter(dev_t dev, int mode, struct audio_softc** out) NO_THREAD_SAFETY_ANALYSIS {
    struct audio_softc* sc = lookup(dev);
    if (sc == nullptr) return ENXIO;
    mutex_enter(sc->thread_lock);
    if (sc->dying) {
        mutex_exit(sc->thread_lock);
        return EIO;
    }
    // Each wait sits in a loop because cv_wait releases the thread lock while asleep, and another
    // thread may take the device lock before this one runs. Shared callers wait just for an
    // exclusive holder to finish; an exclusive caller needs the count to be exactly 0.
    if (mode == AUDIO_LOCK_SHARED) {
        while (sc->dvlock < 0) cv_wait(&sc->cv_lk, sc->thread_lock);
        sc->dvlock++;
    } else if (mode == AUDIO_LOCK_EXCLUSIVE) {
        while (sc->dvlock != 0) cv_wait(&sc->cv_lk, sc->thread_lock);
        sc->dvlock = -1;
    } else {
        panic("audio_enter");
    }
    *out = sc;
    return 0;
}

void audio_exit(struct audio_softc* sc) NO_THREAD_SAFETY_ANALYSIS {
    // The device lock is given back while the thread lock still protects dvlock, and the waiters
    // it wakes can go on once the thread lock is released.
    give_back(sc);
    mutex_exit(sc->thread_lock);
}

// Sleeps on cv without keeping others off the device, then takes the device lock again in the mode
// it was held in. That happens even when a signal ends the sleep, so the caller must still call
// audio_exit. Other threads may have changed or started detaching the unit meanwhile, so the
// caller has to test its conditions afresh.
int audio_waitio(struct audio_softc* sc, kcondvar_t* cv) {
    const bool exclusive = sc->dvlock < 0;
    give_back(sc);
    // While asleep the caller no longer counts in dvlock, so detach could see 0 and free the unit
    // under it. This count keeps detach waiting.
    sc->sleepers++;
    const int error = cv_wait_sig(cv, sc->thread_lock);
    if (exclusive) {
        while (sc->dvlock != 0) cv_wait(&sc->cv_lk, sc->thread_lock);
        sc->dvlock = -1;
    } else {
        while (sc->dvlock < 0) cv_wait(&sc->cv_lk, sc->thread_lock);
        sc->dvlock++;
    }
    // Dropped after dvlock is held again, so detach sees one or the other nonzero throughout. No
    // wakeup is needed here, since audio_exit will broadcast.
    sc->sleepers--;
    return error;
}

// ---- Character device entries.

int audioopen(dev_t dev, int flags, int ifmt, struct lwp* l) {
    struct audio_softc* sc;
    // On success both locks are held, so nothing below may return before audio_exit. That is why
    // the switch stores its result in error; on failure nothing is held.
    int error = audio_enter(dev, AUDIO_LOCK_EXCLUSIVE, &sc);
    if (error != 0) return error;
    (void)device_active(sc->dev, DVA_SYSTEM);
    switch (AUDIOCLASS(dev)) {
        case SOUND_DEVICE:
        case AUDIO_DEVICE: error = audio_open(dev, sc, flags, ifmt, l); break;
        case MIXER_DEVICE: error = mixer_open(dev, sc, flags, ifmt, l); break;
        // The control minor keeps no open state and does not touch the hardware, so it can be
        // opened while others are playing or recording.
        case AUDIOCTL_DEVICE: error = 0; break;
        default: error = ENXIO; break;
    }
    audio_exit(sc);
    return error;
}

int audioclose(dev_t dev, int flags, int ifmt, struct lwp* l) {
    struct audio_softc* sc;
    int error = audio_enter(dev, AUDIO_LOCK_EXCLUSIVE, &sc);
    if (error != 0) return error;
    (void)device_active(sc->dev, DVA_SYSTEM);
    switch (AUDIOCLASS(dev)) {
        case SOUND_DEVICE:
        case AUDIO_DEVICE: error = audio_close(sc, flags, ifmt, l); break;
        case MIXER_DEVICE: error = mixer_close(sc, flags, ifmt, l); break;
        case AUDIOCTL_DEVICE: error = 0; break;
        default: error = ENXIO; break;
    }
    audio_exit(sc);
    return error;
}

namespace {

// Only the sound and audio minors move data; the mixer and control minors
// have none.
int audio_transfer(dev_t dev, struct uio* uio, int ioflag, int (*move)(struct audio_softc*, struct uio*, int)) {
    struct audio_softc* sc;
    // A shared hold, so that a reader and a writer can be inside at once.
    int error = audio_enter(dev, AUDIO_LOCK_SHARED, &sc);
    if (error != 0) return error;
    switch (AUDIOCLASS(dev)) {
        case SOUND_DEVICE:
        case AUDIO_DEVICE: error = move(sc, uio, ioflag); break;
        case MIXER_DEVICE:
        case AUDIOCTL_DEVICE: error = ENODEV; break;
        default: error = ENXIO; break;
    }
    audio_exit(sc);
    return error;
}

}  // namespace

int audioread(dev_t dev, struct uio* uio, int ioflag) { return audio_transfer(dev, uio, ioflag, audio_read); }

int audiowrite(dev_t dev, struct uio* uio, int ioflag) { return audio_transfer(dev, uio, ioflag, audio_write); }

int audioioctl(dev_t dev, unsigned long cmd, void* addr, int flag, struct lwp* l) {
    struct audio_softc* sc;
    // Exclusive, so a request does not overlap a transfer that holds the lock. One asleep in
    // audio_waitio has given its hold back, which lets a request through while it waits for data.
    int error = audio_enter(dev, AUDIO_LOCK_EXCLUSIVE, &sc);
    if (error != 0) return error;
    switch (AUDIOCLASS(dev)) {
        case SOUND_DEVICE:
        case AUDIO_DEVICE:
        case AUDIOCTL_DEVICE:
            (void)device_active(sc->dev, DVA_SYSTEM);
            error = audio_ioctl(sc, cmd, addr, flag, l);
            break;
        case MIXER_DEVICE: error = mixer_ioctl(sc, cmd, addr, flag, l); break;
        default: error = ENXIO; break;
    }
    audio_exit(sc);
    return error;
}

int audiopoll(dev_t dev, int events, struct lwp* l) {
    struct audio_softc* sc = lookup(dev);
    if (sc == nullptr) return POLLERR;
    // Takes just the thread lock and not the device lock, so polling does not wait for an
    // exclusive holder to finish. The mixer and control minors report no events, while an unknown
    // minor is an error.
    mutex_guard g(sc->thread_lock);
    if (sc->dying) return POLLERR;
    switch (AUDIOCLASS(dev)) {
        case SOUND_DEVICE:
        case AUDIO_DEVICE: return audio_poll(sc, events, l);
        case MIXER_DEVICE:
        case AUDIOCTL_DEVICE: return 0;
        default: return POLLERR;
    }
}

int audiokqfilter(dev_t dev, struct knote* kn) {
    struct audio_softc* sc = lookup(dev);
    if (sc == nullptr) return ENXIO;
    mutex_guard g(sc->thread_lock);
    if (sc->dying) return EIO;
    switch (AUDIOCLASS(dev)) {
        case SOUND_DEVICE:
        case AUDIO_DEVICE: return audio_kqfilter(sc, kn);
        default: return EPERM;
    }
}

intptr_t audiommap(dev_t dev, int64_t off, int prot) {
    struct audio_softc* sc;
    if (audio_enter(dev, AUDIO_LOCK_SHARED, &sc) != 0) return -1;
    (void)device_active(sc->dev, DVA_SYSTEM);
    // The return value has no room for an error number, so a missing or dying unit, a minor
    // without a buffer and a refused offset all come back as -1.
    intptr_t cookie = -1;
    switch (AUDIOCLASS(dev)) {
        case SOUND_DEVICE:
        case AUDIO_DEVICE: cookie = audio_mmap(sc, off, prot); break;
        default: break;
    }
    audio_exit(sc);
    return cookie;
}

// ---- Open and close of the sound and audio minors.

int audio_open(dev_t dev, struct audio_softc* sc, int flags, int, struct lwp*) {
    const struct audio_hw_if* hw = sc->hw_if;
    if (hw == nullptr) return ENXIO;
    // Each direction can be open once. With a reader present, a second reader or a read-write open
    // gets EBUSY, while a write-only open passes this test.
    if (((flags & FREAD) && (sc->open_flags & AUOPEN_READ)) || ((flags & FWRITE) && (sc->open_flags & AUOPEN_WRITE)))
        return EBUSY;
    if (hw->open != nullptr) {
        mutex_guard gi(sc->intr_lock);
        const int error = hw->open(sc->hw_hdl, flags & (FREAD | FWRITE));
        if (error != 0) return error;
    }
    sc->async_pid = 0;
    sc->sil_len = 0;
    sc->rec_running = sc->play_running = 0;
    sc->eof_count = 0;
    sc->play_drop = 0;
    const int props = audio_get_props(sc);
    // Holds the property bit itself and not 1, so test it for nonzero. It is set just when this
    // one open asks for both directions and the hardware can do both at once.
    sc->full_duplex = ((flags & FREAD) && (flags & FWRITE)) ? (props & AUDIO_PROP_FULLDUPLEX) : 0;
    unsigned mode = 0;
    if (flags & FREAD) {
        mode |= AUMODE_RECORD;
        sc->open_flags |= AUOPEN_READ;
    }
    if (flags & FWRITE) {
        mode |= AUMODE_PLAY | AUMODE_PLAY_ALL;
        sc->open_flags |= AUOPEN_WRITE;
    }
    sc->mode = uint8_t(mode);

    int error;
    // The audio minor starts from the default format at each open. The sound minor changes nothing
    // but the mode, so it keeps the format set earlier.
    if (AUDIOCLASS(dev) == AUDIO_DEVICE) {
        error = audio_set_defaults(sc, mode);
    } else {
        struct audio_settings ai;
        // All-ones is the "leave unchanged" value for every field of the settings, so audiosetinfo
        // acts just on those assigned afterwards.
        memset(&ai, 0xff, sizeof ai);
        ai.mode = mode;
        error = audiosetinfo(sc, &ai);
    }
    if (error != 0) {
        if (hw->close != nullptr) {
            mutex_guard gi(sc->intr_lock);
            hw->close(sc->hw_hdl);
        }
        sc->open_flags = 0;
        sc->mode = 0;
        sc->full_duplex = 0;
        return error;
    }
    // Follows the settings because the marks are computed from the bounds of the play stream,
    // which depend on the format and block size.
    audio_calcwater(sc);
    return 0;
}

int audio_close(struct audio_softc* sc, int flags, int, struct lwp*) {
    const struct audio_hw_if* hw = sc->hw_if;
    if (hw == nullptr) return ENXIO;
    {
        mutex_guard gi(sc->intr_lock);
        if ((flags & FREAD) && sc->rec_running) {
            if (!(sc->full_duplex && hw->halt_input == hw->halt_output)) hw->halt_input(sc->hw_hdl);
            sc->rec_running = 0;
        }
        sc->play_ring.lowat = sc->play_ring.blksize;
        if ((flags & FWRITE) && sc->play_running) {
            // A paused ring is not waited for, since nothing would empty it. The driver's own
            // drain runs just when the ring drained without error; in every case the output is
            // then halted.
            if (!sc->play_ring.pause && audio_drain(sc) == 0 && hw->drain != nullptr) (void)hw->drain(sc->hw_hdl);
            hw->halt_output(sc->hw_hdl);
            sc->play_running = 0;
        }
        if (hw->close != nullptr) hw->close(sc->hw_hdl);
        sc->open_flags = 0;
        sc->mode = 0;
        sc->full_duplex = 0;
    }
    sc->async_pid = 0;
    return 0;
}

// ---- Defaults, rings and water marks.

int audio_set_defaults(struct audio_softc* sc, unsigned mode) {
    sc->play_params = audio_default;
    sc->rec_params = audio_default;
    // Forgets a block size fixed earlier, so that audio_calc_blksize derives one from the format
    // again instead of returning at once.
    sc->blkset = false;
    struct audio_settings ai;
    memset(&ai, 0xff, sizeof ai);
    struct audio_dir_info* dirs[] = {&ai.play, &ai.record};
    for (struct audio_dir_info* d : dirs) {
        d->sample_rate = audio_default.sample_rate;
        d->encoding = audio_default.encoding;
        d->precision = audio_default.precision;
        d->channels = audio_default.channels;
        d->pause = 0;
    }
    ai.mode = mode;
    return audiosetinfo(sc, &ai);
}

// Takes the thread lock around round_buffersize unless the caller holds it.
int audio_alloc_ring(struct audio_softc* sc, struct audio_ringbuffer* r, int direction, size_t size)
    NO_THREAD_SAFETY_ANALYSIS {
    const struct audio_hw_if* hw = sc->hw_if;
    // Small requests are raised to AUMINBUF and others rounded down to a multiple of 16, so 65535
    // becomes 65520. The driver may then change the size, and its answer is what gets allocated
    // and recorded.
    size = size < AUMINBUF ? AUMINBUF : size & ~size_t(15);
    if (hw->round_buffersize != nullptr) {
        const bool held = mutex_owned(sc->thread_lock);
        if (!held) mutex_enter(sc->thread_lock);
        size = hw->round_buffersize(sc->hw_hdl, direction, size);
        if (!held) mutex_exit(sc->thread_lock);
    }
    void* buf = hw->alloc_buffer != nullptr ? hw->alloc_buffer(sc->hw_hdl, direction, size) : kmem_alloc(size, KM_SLEEPOK);
    if (buf == nullptr) return ENOMEM;
    r->s.start = static_cast<uint8_t*>(buf);
    r->s.bufsize = size;
    return 0;
}

void audio_free_ring(struct audio_softc* sc, struct audio_ringbuffer* r) {
    const struct audio_hw_if* hw = sc->hw_if;
    // Must mirror the choice made in audio_alloc_ring. A driver with alloc_buffer but no
    // free_buffer keeps its memory, as kmem_free may not be given a buffer that kmem did not
    // allocate.
    if (hw != nullptr && hw->free_buffer != nullptr) hw->free_buffer(sc->hw_hdl, r->s.start, r->s.bufsize);
    else if (hw == nullptr || hw->alloc_buffer == nullptr) kmem_free(r->s.start, r->s.bufsize);
    // A null start is how attach and detach recognise a direction without a ring, so this also
    // prevents a second release.
    r->s.start = nullptr;
}

void audio_init_ringbuffer(struct audio_softc* sc, struct audio_ringbuffer* r, int direction) {
    const int bufsize = int(r->s.bufsize);
    int b = r->blksize;
    if (b < AU_BLKSIZE_MIN) b = AU_BLKSIZE_MIN;
    // Leaves room for at least three blocks before the driver rounds the size. With a 1000-byte
    // buffer the limit is 333, and the next line brings it down to 320.
    if (b > bufsize / 3) b = bufsize / 3;
    b &= ~15;
    if (sc->hw_if->round_blocksize != nullptr) b = sc->hw_if->round_blocksize(sc->hw_hdl, b, direction, &r->s.param);
    // The driver has the last word on the size, and zero would divide by zero just below.
    if (b <= 0) panic("audio_init_ringbuffer: blksize");
    r->nblks = bufsize / b;
    r->blksize = b;
    // The ring ends at a whole number of blocks, so a block does not straddle the wrap. A
    // 65536-byte buffer with 400-byte blocks holds 163 of them and ends at 65200, leaving 336
    // bytes unused.
    r->s.end = r->s.start + b * r->nblks;
    // Both positions return to the start and the count to zero, which discards any data still in
    // the ring.
    r->s.inp = r->s.outp = r->s.start;
    r->s.used = 0;
    r->stamp = r->stamp_last = r->fstamp = r->drops = 0;
    r->copying = r->needfill = r->mmapped = false;
}

int audio_initbufs(struct audio_softc* sc) {
    const struct audio_hw_if* hw = sc->hw_if;
    if (audio_can_capture(sc)) {
        audio_init_ringbuffer(sc, &sc->rec_ring, AUMODE_RECORD);
        // The ring is laid out whenever the hardware can record, but the driver is told of it just
        // when that direction is open. It is given the trimmed length, not the allocated size. An
        // error here returns before the play ring is set up.
        if ((sc->open_flags & AUOPEN_READ) && hw->init_input != nullptr) {
            const int error =
                hw->init_input(sc->hw_hdl, sc->rec_ring.s.start, int(sc->rec_ring.s.end - sc->rec_ring.s.start));
            if (error != 0) return error;
        }
    }
    if (audio_can_playback(sc)) {
        audio_init_ringbuffer(sc, &sc->play_ring, AUMODE_PLAY);
        sc->sil_len = 0;
        if ((sc->open_flags & AUOPEN_WRITE) && hw->init_output != nullptr)
            return hw->init_output(sc->hw_hdl, sc->play_ring.s.start,
                                   int(sc->play_ring.s.end - sc->play_ring.s.start));
    }
    return 0;
}

void audio_calc_blksize(struct audio_softc* sc, int direction) {
    if (sc->blkset) return;
    struct audio_ringbuffer* r = ring_of(sc, direction);
    const struct audio_format_params* p = &r->s.param;
    const unsigned ms = unsigned(audio_blk_ms);
    // Whole frames per block times the bits of a frame, in bytes. The default format gives 8000 *
    // 50 / 1000 = 400 frames of 8 bits, or 400 bytes; 44100 Hz 16-bit stereo gives 2205 frames and
    // 8820 bytes. A fraction of a frame is dropped, and audio_init_ringbuffer rounds the result
    // further.
    r->blksize = int(p->channels * p->precision * ((p->sample_rate * ms) / 1000) / 8);
}

void audio_calcwater(struct audio_softc* sc) {
    // The marks are in the bytes the writer supplies, so they come from the user-side stream when
    // there is one and from the hardware ring otherwise. A stream of 65200 bytes gets a high mark
    // of 65200 and a low mark of 48900.
    const struct audio_stream* us = sc->play_ustream != nullptr ? sc->play_ustream : &sc->play_ring.s;
    struct audio_ringbuffer* r = &sc->play_ring;
    r->hiwat = int(us->end - us->start);
    r->lowat = r->hiwat * 3 / 4;
    if (r->lowat == r->hiwat) r->lowat = r->hiwat - r->blksize;
    sc->rec_ring.lowat = 0;
}

// Stops both directions at once without draining. Sleepers are woken so that they notice the stop,
// and the pause of a stopped direction is lifted; a direction that was not running keeps its
// pause. The caller holds the interrupt lock.
void audio_clear(struct audio_softc* sc) {
    if (sc->rec_running) {
        cv_broadcast(&sc->cv_rd);
        sc->hw_if->halt_input(sc->hw_hdl);
        sc->rec_running = 0;
        sc->rec_ring.pause = false;
    }
    if (sc->play_running) {
        cv_broadcast(&sc->cv_wr);
        sc->hw_if->halt_output(sc->hw_hdl);
        sc->play_running = 0;
        sc->play_ring.pause = false;
    }
}

// For callers that do not hold the interrupt lock; one that does must call audio_clear directly,
// as the lock cannot be taken twice.
void audio_clear_intr_unlocked(struct audio_softc* sc) {
    mutex_guard gi(sc->intr_lock);
    audio_clear(sc);
}

void audio_init_play(struct audio_softc* sc) {
    mutex_guard gi(sc->intr_lock);
    sc->wstamp = sc->play_ring.stamp;
    if (sc->hw_if->speaker_ctl != nullptr) (void)sc->hw_if->speaker_ctl(sc->hw_hdl, 1);
}

void audio_init_record(struct audio_softc* sc) {
    mutex_guard gi(sc->intr_lock);
    // Recording turns the speaker off, except in full duplex with playback active, where that
    // would silence the output. The control is optional in the driver's table.
    if (sc->hw_if->speaker_ctl != nullptr && !(sc->full_duplex && (sc->mode & AUMODE_PLAY)))
        (void)sc->hw_if->speaker_ctl(sc->hw_hdl, 0);
}
