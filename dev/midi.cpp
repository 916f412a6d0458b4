// The MIDI device (character major 57, unit = minor & 0xff): one port
// above a MIDI hardware driver.  Written bytes are parsed into messages
// and queued for the driver, paced by its output-ready callback or sent
// at once by polling; received bytes are parsed into messages that go to
// readers or, while the sequencer holds the port, to the sequencer.  The
// device keeps MIDI Active Sensing: it sends 0xFE after 275 ms of output
// silence and, once the sender has shown that it senses, reports the end
// of input after a silent 300 ms period.

#include "dev/midivar.h"

#include "dev/audio_if.h"
#include "dev/audio_standin.h"
#include "lib/libkern/libkern.h"
#include "sys/clock_intr.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/pmf.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vattr.h"
#include "sys/vnode.h"

struct cfattach midi_ca = {
    "midi", {}, sizeof(struct midi_device), DEVF_PRIV_ALLOC, midiprobe, midiattach, mididetach, midiactivate,
    nullptr, nullptr,
};

const struct cdevsw midi_cdevsw = {
    .d_open = midiopen,
    .d_close = midiclose,
    .d_read = midiread,
    .d_write = midiwrite,
    .d_ioctl = midiioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = midipoll,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = midikqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_OTHER,
};

namespace {

using note_list = islist<&knote::kn_selnext>;

// The device whose driver getinfo runs inside midi_attach, for
// midi_register_hw_if_ext.
kmutex_t hwif_register_lock;
bool hwif_register_lock_ready;
struct midi_device* hwif_softc;

int ring_count(int prod, int cons, int size) { return (prod - cons + size) % size; }
int ring_free(int prod, int cons, int size) { return (cons - prod - 1 + size) % size; }

bool queue_empty(const struct midi_queue* q) { return q->idx_prod == q->idx_cons; }

void queue_reset(struct midi_queue* q) { q->idx_prod = q->idx_cons = q->buf_prod = q->buf_cons = 0; }

// Appends one message at the producer positions `ip`/`bp` (not yet
// published); false when it does not fit.
bool queue_put(struct midi_queue* q, uint16_t* ip, uint16_t* bp, int code, const uint8_t* msg, int len) {
    if (ring_free(*ip, q->idx_cons, MIDI_IDX_SLOTS) < 1 || ring_free(*bp, q->buf_cons, MIDI_BUF_BYTES) < len)
        return false;
    int b = *bp;
    for (int i = 0; i < len; i++) {
        q->buf[b] = msg[i];
        b = b + 1 == MIDI_BUF_BYTES ? 0 : b + 1;
    }
    q->idx[*ip] = static_cast<uint8_t>(code << 4 | len);
    *ip = static_cast<uint16_t>(*ip + 1 == MIDI_IDX_SLOTS ? 0 : *ip + 1);
    *bp = static_cast<uint16_t>(b);
    return true;
}

// The oldest message's bytes (up to 3), wrapping.
void queue_peek(const struct midi_queue* q, uint8_t* msg, int len) {
    int b = q->buf_cons;
    for (int i = 0; i < len; i++) {
        msg[i] = q->buf[b];
        b = b + 1 == MIDI_BUF_BYTES ? 0 : b + 1;
    }
}

// Drops `n` bytes of the oldest message; the whole message when none remain.
void queue_consume(struct midi_queue* q, int n) {
    const uint8_t idx = q->idx[q->idx_cons];
    const int len = idx & 0xf;
    q->buf_cons = static_cast<uint16_t>((q->buf_cons + n) % MIDI_BUF_BYTES);
    if (n < len) {
        q->idx[q->idx_cons] = static_cast<uint8_t>((idx & 0xf0) | (len - n));
        return;
    }
    q->idx_cons = static_cast<uint16_t>(q->idx_cons + 1 == MIDI_IDX_SLOTS ? 0 : q->idx_cons + 1);
}

struct midi_device* lookup(dev_t dev) {
    return static_cast<struct midi_device*>(device_lookup_private(&midi_cd, MIDIUNIT(dev)));
}

// Entry points that use the device count themselves in `refcnt`, so that
// detach can wait for them.  Lock held.
void enter(struct midi_device* sc) { sc->refcnt++; }
void leave(struct midi_device* sc) {
    if (--sc->refcnt < 0) cv_broadcast(&sc->detach_cv);
}

void wake_readers(struct midi_device* sc) {
    cv_broadcast(&sc->rchan);
    selnotify(&sc->rsel, POLLIN | POLLRDNORM, NOTE_SUBMIT);
    if (sc->async != 0) softint_schedule(sc->sih);
}

void wake_writers(struct midi_device* sc) {
    cv_broadcast(&sc->wchan);
    selnotify(&sc->wsel, POLLOUT | POLLWRNORM, NOTE_SUBMIT);
    if (sc->async != 0) softint_schedule(sc->sih);
}

void midi_softint(void* arg) {
    auto* sc = static_cast<struct midi_device*>(arg);
    mutex_enter(sc->lock);
    const int32_t pid = sc->async;
    mutex_exit(sc->lock);
    if (pid == 0) return;
    mutex_enter(proc_lock);
    if (struct proc* p = proc_find(pid)) psignal(p, SIGIO);
    mutex_exit(proc_lock);
}

// ---- Output.

// Sends the oldest message through the extension.  Lock held.
int midi_msg_out(struct midi_device* sc) {
    struct midi_queue* q = &sc->outbuf;
    const uint8_t idx = q->idx[q->idx_cons];
    const int len = idx & 0xf;
    uint8_t msg[3] = {};
    queue_peek(q, msg, len < 3 ? len : 3);
    const struct midi_hw_extension* x = sc->hw_if_ext;
    int error;
    switch (idx >> 4) {
    case MIDI_FST_CHN: error = x->channel(sc->hw_hdl, msg[0] & 0xf0, msg[0] & 0x0f, msg, len); break;
    case MIDI_FST_CHV: error = x->channel(sc->hw_hdl, msg[0] & 0xf0, msg[0] & 0x0f, msg + 1, len - 1); break;
    case MIDI_FST_COM: error = x->common(sc->hw_hdl, msg[0] & 0xf0, msg, len); break;
    case MIDI_FST_SYX:
    case MIDI_FST_SXP: error = x->sysex(sc->hw_hdl, msg, len); break;
    case MIDI_FST_RT: error = sc->hw_if->output(sc->hw_hdl, msg[0]); break;
    default: error = EIO; break;
    }
    if (error == 0) queue_consume(q, len);
    return error;
}

void arm_xmt_asense(struct midi_device* sc) { callout_schedule(&sc->xmt_asense_co, ms_to_ticks(MIDI_XMT_ASENSE_MS)); }

// Sends what the driver takes now, on an interrupt-paced port.  Lock held.
void midi_intr_out(struct midi_device* sc) {
    struct midi_queue* q = &sc->outbuf;
    for (;;) {
        if (queue_empty(q)) {
            sc->pbus = 0;
            arm_xmt_asense(sc);
            break;
        }
        if (sc->hw_if_ext != nullptr) {
            sc->pbus = midi_msg_out(sc) == 0;
            break;
        }
        const uint8_t b = q->buf[q->buf_cons];
        const int error = sc->hw_if->output(sc->hw_hdl, b);
        if (error == 0) {
            queue_consume(q, 1);
            break;  // the output-ready callback continues
        }
        if (error != EINPROGRESS) {
            sc->pbus = 0;
            break;
        }
        queue_consume(q, 1);
    }
    wake_writers(sc);
}

// Sends everything queued, on a port without output-ready callback.
// Lock held.
void midi_poll_out(struct midi_device* sc) {
    struct midi_queue* q = &sc->outbuf;
    while (!queue_empty(q)) {
        int error;
        if (sc->hw_if_ext != nullptr) {
            error = midi_msg_out(sc);
        } else {
            error = sc->hw_if->output(sc->hw_hdl, q->buf[q->buf_cons]);
            if (error == EINPROGRESS) error = 0;
            if (error == 0) queue_consume(q, 1);
        }
        if (error != 0) break;
    }
    sc->pbus = 0;
    arm_xmt_asense(sc);
}

int output_form(const struct midi_device* sc) {
    if (sc->hw_if_ext == nullptr) return MIDI_FORM_COMPR;
    return (sc->hw_if_ext->compress & MIDI_EXT_COMPRESS) != 0 ? MIDI_FORM_VCOMP : MIDI_FORM_CANONICAL;
}

// Parses `cc` bytes into the output queue and starts output.  All of them
// or nothing is queued: ill-formed data gives EPROTO, a full queue
// EWOULDBLOCK.  Lock held.
int real_writebytes(struct midi_device* sc, const uint8_t* ibuf, int cc) {
    struct midi_queue* q = &sc->outbuf;
    // The parser's running status must stay what the queued bytes left, or
    // later messages would go out without the status they depend on.
    const uint8_t state = sc->xmt.state;
    uint8_t held[3] = {sc->xmt.msg[0], sc->xmt.msg[1], sc->xmt.msg[2]};
    const int form = output_form(sc);
    uint16_t ip = q->idx_prod, bp = q->buf_prod;
    int error = 0;
    enter(sc);
    for (int i = 0; i < cc && error == 0; i++) {
        for (;;) {
            const int r = midi_fst(&sc->xmt, ibuf[i], form);
            if (r == MIDI_FST_MORE) break;
            if (r == MIDI_FST_ERR || r == MIDI_FST_HUH || r > MIDI_FST_SXP) {
                error = EPROTO;
                break;
            }
            const int len = static_cast<int>(sc->xmt.end - sc->xmt.pos);
            if (len > 0 && !queue_put(q, &ip, &bp, r, sc->xmt.pos, len)) {
                error = EWOULDBLOCK;
                break;
            }
            if (r != MIDI_FST_SXP) break;
        }
    }
    if (error != 0) {
        // Back to the running status of what was queued before; a message
        // begun by an earlier call was never queued, so it is dropped.
        const bool at_rest = state == MIDI_IN_IDLE || state == MIDI_IN_ONE_RUN || state == MIDI_IN_TWO_RUN ||
                             state == MIDI_IN_FLIPPED_RUN;
        sc->xmt.state = at_rest ? state : uint8_t(MIDI_IN_IDLE);
        memcpy(sc->xmt.msg, held, sizeof held);
        leave(sc);
        return error;
    }
    q->idx_prod = ip;
    q->buf_prod = bp;
    if (!sc->pbus && !queue_empty(q)) {
        sc->pbus = 1;
        callout_stop(&sc->xmt_asense_co);
        if (sc->dying)
            error = EIO;
        else if (sc->props & MIDI_PROP_OUT_INTR)
            midi_intr_out(sc);
        else
            midi_poll_out(sc);
    }
    leave(sc);
    return error;
}

void midi_xmt_asense(void* arg) {
    auto* sc = static_cast<struct midi_device*>(arg);
    mutex_enter(sc->lock);
    if (sc->pbus || !sc->isopen || sc->dying) {
        mutex_exit(sc->lock);
        return;
    }
    sc->pbus = 1;
    const int error = sc->hw_if->output(sc->hw_hdl, 0xfe);
    if (!((sc->props & MIDI_PROP_OUT_INTR) && error == 0)) {
        sc->pbus = 0;
        arm_xmt_asense(sc);
    }
    mutex_exit(sc->lock);
}

// ---- Input.

void rcv_message(struct midi_device* sc, int r) {
    struct midi_parser* p = &sc->rcv;
    const int len = static_cast<int>(p->end - p->pos);
    if (sc->seqopen && (r == MIDI_FST_CHN || r == MIDI_FST_COM || r == MIDI_FST_RT)) {
        midiseq_in(sc->seq_md, p->pos, len);
        return;
    }
    if (r == MIDI_FST_RT && *p->pos == 0xfe) {
        if (!sc->rcv_expect_asense) {
            sc->rcv_expect_asense = 1;
            callout_schedule(&sc->rcv_asense_co, ms_to_ticks(MIDI_RCV_ASENSE_MS));
        }
        sc->rcv_quiescent = 0;
        sc->rcv_eof = 0;
        return;
    }
    sc->rcv_quiescent = 0;
    sc->rcv_eof = 0;
    if (len == 0) return;  // a stray 0xF7
    struct midi_queue* q = &sc->inbuf;
    uint16_t ip = q->idx_prod, bp = q->buf_prod;
    if (!queue_put(q, &ip, &bp, r, p->pos, len)) {
        p->bytesDiscarded.ev_count += static_cast<uint64_t>(len);
        return;
    }
    q->idx_prod = ip;
    q->buf_prod = bp;
    wake_readers(sc);
}

void midi_rcv_asense(void* arg) {
    auto* sc = static_cast<struct midi_device*>(arg);
    mutex_enter(sc->lock);
    if (sc->isopen && !sc->dying && sc->rcv_expect_asense) {
        if (!sc->rcv_quiescent) {
            sc->rcv_quiescent = 1;
            callout_schedule(&sc->rcv_asense_co, ms_to_ticks(MIDI_RCV_ASENSE_MS));
        } else {
            sc->rcv_eof = 1;
            sc->rcv_quiescent = 0;
            sc->rcv_expect_asense = 0;
            wake_readers(sc);
        }
    }
    mutex_exit(sc->lock);
}

// ---- Attach.

}  // namespace

void midi_attach(struct midi_device* sc) {
    // Autoconfiguration runs on one thread: the first attach makes the lock.
    if (!hwif_register_lock_ready) {
        mutex_init(&hwif_register_lock, MUTEX_DEFAULT, SPL_NONE);
        hwif_register_lock_ready = true;
    }
    kmutex_t* intr = nullptr;
    kmutex_t* thread = nullptr;
    sc->hw_if->get_locks(sc->hw_hdl, &intr, &thread);
    // A driver without an interrupt-level lock serialises its callbacks
    // under its thread lock: that one is then the device's.
    sc->lock = intr != nullptr ? intr : thread;
    if (sc->lock == nullptr) panic("midi_attach: %s has no lock", device_xname(sc->dev));

    callout_init(&sc->xmt_asense_co, CALLOUT_MPSAFE);
    callout_init(&sc->rcv_asense_co, CALLOUT_MPSAFE);
    callout_setfunc(&sc->xmt_asense_co, midi_xmt_asense, sc);
    callout_setfunc(&sc->rcv_asense_co, midi_rcv_asense, sc);
    sc->sih = softint_establish(SOFTINT_CLOCK | SOFTINT_MPSAFE, midi_softint, sc);
    cv_init(&sc->rchan, "midird");
    cv_init(&sc->wchan, "midiwr");
    cv_init(&sc->detach_cv, "mididet");
    selinit(&sc->rsel);
    selinit(&sc->wsel);
    sc->dying = 0;
    sc->isopen = 0;
    sc->refcnt = 0;
    midi_parser_reset(&sc->rcv);
    midi_parser_reset(&sc->xmt);

    struct midi_hw_info mi = {};
    mutex_enter(&hwif_register_lock);
    mutex_enter(sc->lock);
    hwif_softc = sc;
    sc->hw_if->getinfo(sc->hw_hdl, &mi);
    hwif_softc = nullptr;
    mutex_exit(sc->lock);
    mutex_exit(&hwif_register_lock);
    sc->props = mi.props;

    if ((sc->props & MIDI_PROP_NO_OUTPUT) == 0) {
        evcnt_attach_dynamic(&sc->xmt.bytesDiscarded, EVCNT_KIND_MISC, nullptr, device_xname(sc->dev),
                             "xmt bytes discarded");
        evcnt_attach_dynamic(&sc->xmt.incompleteMessages, EVCNT_KIND_MISC, nullptr, device_xname(sc->dev),
                             "xmt incomplete msgs");
    }
    if (sc->props & MIDI_PROP_CAN_INPUT) {
        evcnt_attach_dynamic(&sc->rcv.bytesDiscarded, EVCNT_KIND_MISC, nullptr, device_xname(sc->dev),
                             "rcv bytes discarded");
        evcnt_attach_dynamic(&sc->rcv.incompleteMessages, EVCNT_KIND_MISC, nullptr, device_xname(sc->dev),
                             "rcv incomplete msgs");
    }
    aprint_naive("\n");
    aprint_normal(": %s\n", mi.name != nullptr ? mi.name : "");
    if (!pmf_device_register(sc->dev, nullptr, nullptr)) aprint_error_dev(sc->dev, "couldn't establish power handler\n");
    midi_double_record(sc->hw_if, sc->hw_hdl, device_parent(sc->dev), sc->hw_if_ext, &mi);
}

namespace {

// ---- Event filters.

void filt_midirdetach(struct knote* kn) {
    auto* sc = static_cast<struct midi_device*>(kn->kn_hook);
    mutex_enter(sc->lock);
    note_list(sc->rsel.sel_klist).remove(kn);
    mutex_exit(sc->lock);
}

void filt_midiwdetach(struct knote* kn) {
    auto* sc = static_cast<struct midi_device*>(kn->kn_hook);
    mutex_enter(sc->lock);
    note_list(sc->wsel.sel_klist).remove(kn);
    mutex_exit(sc->lock);
}

int filt_midiread(struct knote* kn, long hint) {
    auto* sc = static_cast<struct midi_device*>(kn->kn_hook);
    if (hint != NOTE_SUBMIT) mutex_enter(sc->lock);
    kn->kn_kevent.data = midi_queue_buf_used(&sc->inbuf);
    if (hint != NOTE_SUBMIT) mutex_exit(sc->lock);
    return kn->kn_kevent.data > 0;
}

int filt_midiwrite(struct knote* kn, long hint) {
    auto* sc = static_cast<struct midi_device*>(kn->kn_hook);
    if (hint != NOTE_SUBMIT) mutex_enter(sc->lock);
    const int slots = midi_queue_idx_free(&sc->outbuf);
    const int bytes = (midi_queue_buf_free(&sc->outbuf) - 2) / 2;
    kn->kn_kevent.data = slots < bytes ? slots : bytes;
    if (hint != NOTE_SUBMIT) mutex_exit(sc->lock);
    return kn->kn_kevent.data > 0;
}

const struct filterops midiread_filtops = {1, nullptr, filt_midirdetach, filt_midiread};
const struct filterops midiwrite_filtops = {1, nullptr, filt_midiwdetach, filt_midiwrite};

}  // namespace

int midi_queue_idx_free(const struct midi_queue* q) { return ring_free(q->idx_prod, q->idx_cons, MIDI_IDX_SLOTS); }
int midi_queue_buf_free(const struct midi_queue* q) { return ring_free(q->buf_prod, q->buf_cons, MIDI_BUF_BYTES); }
int midi_queue_buf_used(const struct midi_queue* q) { return ring_count(q->buf_prod, q->buf_cons, MIDI_BUF_BYTES); }

device_t midi_attach_mi(const struct midi_hw_if* hw, void* hdl, device_t parent) {
    if (hw == nullptr) panic("midi_attach_mi: NULL\n");
    struct audio_attach_info arg = {AUDIODEV_TYPE_MIDI, hw, hdl};
    return config_found(parent, &arg, audioprint);
}

void midi_register_hw_if_ext(const struct midi_hw_extension* ext) {
    if (hwif_softc != nullptr) hwif_softc->hw_if_ext = ext;
}

int midiprobe(device_t, struct cfdata*, void* aux) {
    return static_cast<struct audio_attach_info*>(aux)->type == AUDIODEV_TYPE_MIDI;
}

void midiattach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct midi_device*>(device_private(self));
    auto* sa = static_cast<struct audio_attach_info*>(aux);
    sc->dev = self;
    sc->hw_if = static_cast<const struct midi_hw_if*>(sa->hwif);
    sc->hw_hdl = sa->hdl;
    midi_attach(sc);
}

int midiactivate(device_t self, int act) {
    auto* sc = static_cast<struct midi_device*>(device_private(self));
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    mutex_enter(sc->lock);
    sc->dying = 1;
    mutex_exit(sc->lock);
    return 0;
}

int mididetach(device_t self, int) {
    auto* sc = static_cast<struct midi_device*>(device_private(self));
    pmf_device_deregister(self);
    mutex_enter(sc->lock);
    sc->dying = 1;
    // Readers and writers asleep hold references: wake them before waiting
    // for the references to go, or the wait would only time out and leave
    // them to wake in a device being torn down.
    cv_broadcast(&sc->rchan);
    cv_broadcast(&sc->wchan);
    if (--sc->refcnt >= 0) {
        const int deadline = hardclock_ticks + ms_to_ticks(60 * 1000);
        while (sc->refcnt >= 0 && hardclock_ticks < deadline)
            if (cv_timedwait(&sc->detach_cv, sc->lock, deadline - hardclock_ticks) == EWOULDBLOCK) break;
    }
    mutex_exit(sc->lock);

    const int maj = cdevsw_lookup_major(&midi_cdevsw);
    const int mn = device_unit(self);
    vdevgone(maj, mn, mn, VCHR);

    if ((sc->props & MIDI_PROP_NO_OUTPUT) == 0) {
        evcnt_detach(&sc->xmt.bytesDiscarded);
        evcnt_detach(&sc->xmt.incompleteMessages);
    }
    if (sc->props & MIDI_PROP_CAN_INPUT) {
        evcnt_detach(&sc->rcv.bytesDiscarded);
        evcnt_detach(&sc->rcv.incompleteMessages);
    }
    if (sc->sih != nullptr) softint_disestablish(sc->sih);
    callout_halt(&sc->xmt_asense_co, nullptr);
    callout_halt(&sc->rcv_asense_co, nullptr);
    callout_destroy(&sc->xmt_asense_co);
    callout_destroy(&sc->rcv_asense_co);
    seldestroy(&sc->rsel);
    seldestroy(&sc->wsel);
    cv_destroy(&sc->detach_cv);
    cv_destroy(&sc->rchan);
    cv_destroy(&sc->wchan);
    return 0;
}

void midi_in(void* addr, int byte) {
    auto* sc = static_cast<struct midi_device*>(addr);
    if (!sc->isopen || (sc->flags & FREAD) == 0) return;
    const uint8_t b = static_cast<uint8_t>(byte);
    // Each RETRY leaves the parser idle, where the byte cannot give RETRY
    // again: the loop feeds a byte at most twice more.
    for (;;) {
        const int r = midi_fst(&sc->rcv, b, MIDI_FORM_CANONICAL);
        switch (r) {
        case MIDI_FST_MORE:
        case MIDI_FST_ERR: return;
        case MIDI_FST_HUH: continue;
        case MIDI_FST_CHN:
        case MIDI_FST_CHV:
        case MIDI_FST_COM:
        case MIDI_FST_SYX:
        case MIDI_FST_RT: rcv_message(sc, r); return;
        case MIDI_FST_SXP: rcv_message(sc, r); continue;
        default: printf("midi_in: midi_fst returned %d?!\n", r); return;
        }
    }
}

void midi_out(void* addr) {
    auto* sc = static_cast<struct midi_device*>(addr);
    if (!sc->isopen) return;
    midi_intr_out(sc);
}

int midiopen(dev_t dev, int flags, int, struct lwp*) {
    struct midi_device* sc = lookup(dev);
    if (sc == nullptr || sc->hw_if == nullptr) return ENXIO;
    mutex_enter(sc->lock);
    if (sc->dying) {
        mutex_exit(sc->lock);
        return EIO;
    }
    if (sc->isopen) {
        mutex_exit(sc->lock);
        return EBUSY;
    }
    midi_parser_reset(&sc->rcv);
    midi_parser_reset(&sc->xmt);
    queue_reset(&sc->inbuf);
    queue_reset(&sc->outbuf);
    sc->pbus = 0;
    sc->rcv_expect_asense = sc->rcv_quiescent = sc->rcv_eof = 0;
    sc->async = 0;
    sc->flags = flags & (FREAD | FWRITE);
    sc->isopen = 1;
    const int error = sc->hw_if->open(sc->hw_hdl, flags, midi_in, midi_out, sc);
    if (error != 0) sc->isopen = 0;
    mutex_exit(sc->lock);
    return error;
}

int midiclose(dev_t dev, int, int, struct lwp*) {
    struct midi_device* sc = lookup(dev);
    if (sc == nullptr) return ENXIO;
    mutex_enter(sc->lock);
    while (sc->pbus && !sc->dying) cv_wait(&sc->wchan, sc->lock);
    sc->isopen = 0;
    mutex_exit(sc->lock);
    callout_halt(&sc->xmt_asense_co, nullptr);
    callout_halt(&sc->rcv_asense_co, nullptr);
    mutex_enter(sc->lock);
    sc->hw_if->close(sc->hw_hdl);
    sc->seqopen = 0;
    sc->seq_md = nullptr;
    mutex_exit(sc->lock);
    return 0;
}

int midiread(dev_t dev, struct uio* uio, int ioflag) {
    struct midi_device* sc = lookup(dev);
    if (sc == nullptr) return ENXIO;
    if ((sc->props & MIDI_PROP_CAN_INPUT) == 0) return ENXIO;
    struct midi_queue* q = &sc->inbuf;
    const size_t wanted = uio->uio_resid;
    int error = 0;
    mutex_enter(sc->lock);
    if (sc->dying) {
        mutex_exit(sc->lock);
        return EIO;
    }
    enter(sc);  // a reader asleep here keeps detach waiting
    while (error == 0 && uio->uio_resid > 0) {
        if (queue_empty(q)) {
            if (uio->uio_resid != wanted || sc->rcv_eof) break;
            if (ioflag & IO_NDELAY) {
                error = EWOULDBLOCK;
                break;
            }
            error = cv_wait_sig(&sc->rchan, sc->lock);
            if (error == 0 && sc->dying) error = EIO;
            continue;
        }
        const int len = q->idx[q->idx_cons] & 0xf;
        const int n = uio->uio_resid < static_cast<size_t>(len) ? static_cast<int>(uio->uio_resid) : len;
        // Input only appends behind the consumer position, so the bytes
        // stay put while the lock is dropped.
        const int start = q->buf_cons;
        const int first = start + n <= MIDI_BUF_BYTES ? n : MIDI_BUF_BYTES - start;
        mutex_exit(sc->lock);
        error = uiomove(&q->buf[start], static_cast<size_t>(first), uio);
        if (error == 0 && first < n) error = uiomove(&q->buf[0], static_cast<size_t>(n - first), uio);
        mutex_enter(sc->lock);
        if (error != 0) break;
        if (sc->dying) {
            error = EIO;
            break;
        }
        queue_consume(q, n);
    }
    leave(sc);
    mutex_exit(sc->lock);
    return error;
}

int midiwrite(dev_t dev, struct uio* uio, int ioflag) {
    struct midi_device* sc = lookup(dev);
    if (sc == nullptr) return ENXIO;
    struct midi_queue* q = &sc->outbuf;
    const bool paced = (sc->props & MIDI_PROP_OUT_INTR) != 0;
    uint8_t chunk[256];
    int error = 0;
    bool first_chunk = true;
    mutex_enter(sc->lock);
    if (sc->dying) {
        mutex_exit(sc->lock);
        return EIO;
    }
    enter(sc);
    while (error == 0 && uio->uio_resid > 0) {
        const int slots = midi_queue_idx_free(q);
        const int bytes = midi_queue_buf_free(q);
        if (slots > 0 && bytes > 2) {
            if (!paced && !first_chunk) {
                // A polled port sends each chunk before the next is taken.
                if (ioflag & IO_NDELAY) {
                    error = EWOULDBLOCK;
                    break;
                }
                mutex_exit(sc->lock);
                yield();
                mutex_enter(sc->lock);
            }
            size_t n = uio->uio_resid;
            if (n > sizeof chunk) n = sizeof chunk;
            if (n > static_cast<size_t>(slots)) n = static_cast<size_t>(slots);
            if (n > static_cast<size_t>((bytes - 1) / 2)) n = static_cast<size_t>((bytes - 1) / 2);
            mutex_exit(sc->lock);
            error = uiomove(chunk, n, uio);
            mutex_enter(sc->lock);
            if (error != 0) break;
            if (sc->dying || !sc->isopen) {
                error = EIO;
                break;
            }
            error = real_writebytes(sc, chunk, static_cast<int>(n));
            first_chunk = false;
            continue;
        }
        if (ioflag & IO_NDELAY) {
            error = EWOULDBLOCK;
            break;
        }
        if (paced) {
            error = cv_wait_sig(&sc->wchan, sc->lock);
            if (error == 0 && sc->dying) error = EIO;
        } else {
            mutex_exit(sc->lock);
            yield();
            mutex_enter(sc->lock);
        }
    }
    leave(sc);
    mutex_exit(sc->lock);
    return error;
}

int midiioctl(dev_t dev, unsigned long cmd, void* addr, int flag, struct lwp* l) {
    struct midi_device* sc = lookup(dev);
    if (sc == nullptr) return ENXIO;
    mutex_enter(sc->lock);
    if (sc->dying) {
        mutex_exit(sc->lock);
        return EIO;
    }
    enter(sc);
    int error = 0;
    switch (cmd) {
    case FIOASYNC:
        if (*static_cast<int*>(addr) != 0) {
            if (sc->async != 0)
                error = EBUSY;
            else
                sc->async = l->l_proc->p_pid;
        } else {
            sc->async = 0;
        }
        break;
    case FIONBIO: break;
    case FIONREAD: *static_cast<int*>(addr) = midi_queue_buf_used(&sc->inbuf); break;
    default:
        if (sc->hw_if->ioctl == nullptr) {
            error = EINVAL;
        } else {
            mutex_exit(sc->lock);
            error = sc->hw_if->ioctl(sc->hw_hdl, cmd, addr, flag, l);
            mutex_enter(sc->lock);
        }
        break;
    }
    leave(sc);
    mutex_exit(sc->lock);
    return error;
}

int midipoll(dev_t dev, int events, struct lwp* l) {
    struct midi_device* sc = lookup(dev);
    if (sc == nullptr) return POLLHUP;
    mutex_enter(sc->lock);
    if (sc->dying) {
        mutex_exit(sc->lock);
        return POLLHUP;
    }
    enter(sc);
    int revents = 0;
    if (events & (POLLIN | POLLRDNORM))
        if (!queue_empty(&sc->inbuf)) revents |= events & (POLLIN | POLLRDNORM);
    if (events & (POLLOUT | POLLWRNORM))
        if (midi_queue_idx_free(&sc->outbuf) > 0 && midi_queue_buf_free(&sc->outbuf) > 2)
            revents |= events & (POLLOUT | POLLWRNORM);
    if (revents == 0) {
        if (events & (POLLIN | POLLRDNORM)) selrecord(l, &sc->rsel);
        if (events & (POLLOUT | POLLWRNORM)) selrecord(l, &sc->wsel);
    }
    leave(sc);
    mutex_exit(sc->lock);
    return revents;
}

int midikqfilter(dev_t dev, struct knote* kn) {
    struct midi_device* sc = lookup(dev);
    if (sc == nullptr) return ENXIO;
    struct selinfo* sip;
    switch (kn->kn_kevent.filter) {
    case EVFILT_READ:
        sip = &sc->rsel;
        kn->kn_fop = &midiread_filtops;
        break;
    case EVFILT_WRITE:
        sip = &sc->wsel;
        kn->kn_fop = &midiwrite_filtops;
        break;
    default: return EINVAL;
    }
    kn->kn_hook = sc;
    mutex_enter(sc->lock);
    enter(sc);
    note_list(sip->sel_klist).insert_head(kn);
    leave(sc);
    mutex_exit(sc->lock);
    return 0;
}

int midi_unit_count(void) {
    int n = 0;
    while (n < midi_cd.cd_ndevs && device_lookup_private(&midi_cd, n) != nullptr) n++;
    return n;
}

void midi_getinfo(dev_t dev, struct midi_hw_info* mi) {
    struct midi_device* sc = lookup(dev);
    if (sc == nullptr) return;
    mutex_enter(sc->lock);
    sc->hw_if->getinfo(sc->hw_hdl, mi);
    mutex_exit(sc->lock);
}

int midi_writebytes(int unit, uint8_t* bytes, int count) {
    auto* sc = static_cast<struct midi_device*>(device_lookup_private(&midi_cd, unit));
    if (sc == nullptr) return EIO;
    mutex_enter(sc->lock);
    int error = EIO;
    if (sc->isopen && !sc->dying) error = real_writebytes(sc, bytes, count);
    mutex_exit(sc->lock);
    return error;
}
