// The USB audio driver's data path: parameters, block sizes, the
// isochronous play and record channels, halts and drain.  Each channel
// cycles through six 10-frame transfers, five queued at the start; every
// completion queues the next, so 60 ms of audio stay with the controller.

#include "dev/usb/uaudio_stream.h"

#include <machine/atomic.h>

#include "dev/usb/uaudiovar.h"
#include "dev/usb/usbdi_util.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/time.h"

// The play path by name, for the profiler's benchmark row.
void uaudio_chan_pintr(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status);
void uaudio_chan_ptransfer(struct chan* ch);

namespace {

constexpr uint8_t kWriteClassEndpoint = UT_WRITE | UT_CLASS | UT_ENDPOINT;
constexpr uint8_t kSetCur = 0x01;
constexpr uint16_t kSamplingFreqControl = 0x0100;

// Declared ahead because record queuing and completion refer to each other: uaudio_chan_rintr
// queues the next transfer through this function, which in turn names uaudio_chan_rintr as the
// callback.
void uaudio_chan_rtransfer(struct chan* ch);

void uaudio_alt_release(struct uaudio_softc* sc, int altidx) {
    // A channel that has not been given a setting may hold a negative index, so an index out of
    // range is ignored here and in uaudio_alt_take.
    if (altidx < 0 || altidx >= sc->sc_nalts) return;
    sc->sc_alts[altidx].sc_busy = 0;
    if (sc->sc_alts[altidx].aformat) sc->sc_alts[altidx].aformat->mode &= ~AUFMT_BUSY;
}

void uaudio_alt_take(struct uaudio_softc* sc, int altidx) {
    if (altidx < 0 || altidx >= sc->sc_nalts) return;
    sc->sc_alts[altidx].sc_busy = 1;
    if (sc->sc_alts[altidx].aformat) sc->sc_alts[altidx].aformat->mode |= AUFMT_BUSY;
}

// Safe to repeat and to call on a half-filled channel: slots without a transfer are skipped, and
// the pointers are cleared. The transfers must no longer be in flight, so uaudio_halt closes the
// pipes first.
void uaudio_chan_free_buffers(struct chan* ch) {
    for (auto& cb : ch->chanbufs) {
        if (cb.xfer) usbd_free_xfer(cb.xfer);
        cb.xfer = nullptr;
        cb.buffer = nullptr;
    }
}

usbd_status uaudio_chan_alloc_buffers(struct uaudio_softc* sc, struct chan* ch) {
    // Room for the worst case, in which each frame carries one extra sample. For 44100 Hz, 16-bit
    // stereo that is (176 + 4) * 10 = 1800 bytes, while uaudio_frame_sizes fills 1764 of them.
    const uint32_t size = (ch->bytes_per_frame + ch->sample_size) * UAUDIO_NFRAMES;
    for (auto& cb : ch->chanbufs) {
        cb.xfer = usbd_alloc_xfer(sc->sc_udev);
        cb.buffer = cb.xfer ? static_cast<uint8_t*>(usbd_alloc_buffer(cb.xfer, size)) : nullptr;
        if (cb.buffer == nullptr) {
            uaudio_chan_free_buffers(ch);
            return USBD_NOMEM;
        }
        // The completion callbacks receive only the chanbuf and reach the channel, and through it
        // the softc, by this pointer.
        cb.chan = ch;
    }
    return USBD_NORMAL_COMPLETION;
}

usbd_status uaudio_chan_open(struct uaudio_softc* sc, struct chan* ch) {
    struct as_info* as = &sc->sc_alts[ch->altidx];
    const uint8_t endpt = as->edesc->bEndpointAddress;
    // The alternate setting is selected before anything else, because the endpoint that the rate
    // request and the pipes address belongs to that setting.
    usbd_status err = usbd_set_interface(as->ifaceh, as->alt);
    if (err) return err;
    const usb_device_descriptor_t* dd = usbd_get_device_descriptor(sc->sc_udev);
    if (!uaudio_skip_rate_request(UGETW(dd->idVendor), UGETW(dd->idProduct))) {
        usb_device_request_t req;
        uint8_t data[3];
        req.bmRequestType = kWriteClassEndpoint;
        req.bRequest = kSetCur;
        USETW(req.wValue, kSamplingFreqControl);
        USETW(req.wIndex, endpt);
        USETW(req.wLength, 3);
        // Least significant byte first: 44100 is 0xAC44 and goes out as 44 AC 00.
        uaudio_rate_bytes(ch->sample_rate, data);
        (void)usbd_do_request(sc->sc_udev, &req, data);  // a device without the control plays its one rate
    }
    err = usbd_open_pipe(as->ifaceh, endpt, USBD_MPSAFE, &ch->pipe);
    if (err) return err;
    // Only some settings have a second endpoint. Both pipes open or neither stays open: if this
    // one fails, the data pipe is taken back and closed. No abort is needed there, as nothing has
    // been queued yet.
    if (as->edesc1 != nullptr) {
        err = usbd_open_pipe(as->ifaceh, as->edesc1->bEndpointAddress, USBD_MPSAFE, &ch->sync_pipe);
        if (err) {
            usbd_pipe_handle p = static_cast<usbd_pipe_handle>(atomic_swap_ptr(&ch->pipe, nullptr));
            if (p) usbd_close_pipe(p);
        }
    }
    return err;
}

void uaudio_close_pipe(usbd_pipe_handle* where) {
    // Taken out first, so that a halt and a completion cannot both close it.
    usbd_pipe_handle p = static_cast<usbd_pipe_handle>(atomic_swap_ptr(where, nullptr));
    if (p == nullptr) return;
    usbd_abort_pipe(p);
    usbd_close_pipe(p);
}

void uaudio_chan_close(struct uaudio_softc* sc, struct chan* ch) {
    uaudio_alt_release(sc, ch->altidx);
    struct as_info* as = ch->altidx >= 0 ? &sc->sc_alts[ch->altidx] : nullptr;
    uaudio_close_pipe(&ch->pipe);
    uaudio_close_pipe(&ch->sync_pipe);
    // The interface takes another setting only once its pipes are closed.
    if (as && sc->sc_nullalt >= 0) (void)usbd_set_interface(as->ifaceh, sc->sc_nullalt);
}

// Reports every whole block the channel moved.
void uaudio_chan_report(struct uaudio_softc* sc, struct chan* ch, uint32_t moved) {
    // The remainder below one block is carried to the next call. With a blksize of 10584 and
    // transfers of 1764 bytes, every sixth completion reports a block; a single large move can
    // report several.
    ch->transferred += static_cast<int>(moved);
    // Taken here, so callers must not hold it. The intr callback runs with it held.
    mutex_enter(&sc->sc_intr_lock);
    // With a block size of zero the loop below would never end.
    if (ch->blksize > 0) {
        while (ch->transferred >= ch->blksize) {
            ch->transferred -= ch->blksize;
            if (ch->intr) ch->intr(ch->arg);
        }
    }
    mutex_exit(&sc->sc_intr_lock);
}

void uaudio_chan_rintr(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status) {
    struct chanbuf* cb = static_cast<struct chanbuf*>(priv);
    struct chan* ch = cb->chan;
    // A cancelled transfer comes from the abort in uaudio_close_pipe. Returning without queuing
    // another lets the channel run dry, so that its buffers can be freed.
    if (status == USBD_CANCELLED) return;
    uint32_t count = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    for (int i = 0; i < UAUDIO_NFRAMES; i++) {
        // A frame never brings more than it was asked for.
        const uint32_t n = cb->sizes[i] < ch->bytes_per_frame ? cb->sizes[i] : ch->bytes_per_frame;
        // Frames sit at fixed offsets in the buffer, but a short one fills only part of its slot.
        // Copying frame by frame closes those gaps in the ring.
        uaudio_ring_write(ch->start, ch->end, &ch->cur, cb->buffer + cb->offsets[i], n);
    }
    uaudio_chan_report(ch->sc, ch, count);
    if (!ch->sc->sc_dying) uaudio_chan_rtransfer(ch);
}

void uaudio_chan_rtransfer(struct chan* ch) {
    // Read once, so that the test and the setup below see the same value even if a halt swaps the
    // field to null between them.
    usbd_pipe_handle pipe = ch->pipe;
    if (pipe == nullptr) return;
    struct chanbuf* cb = &ch->chanbufs[ch->curchanbuf];
    if (++ch->curchanbuf >= UAUDIO_NCHANBUFS) ch->curchanbuf = 0;
    uint32_t total = 0;
    for (int i = 0; i < UAUDIO_NFRAMES; i++) {
        // Set anew for each transfer, since uaudio_chan_rintr reads this array back as the lengths
        // received. Each frame asks for the full packet size: at 180 bytes the offsets run 0, 180,
        // up to 1620, and the total is 1800.
        cb->sizes[i] = static_cast<uint16_t>(ch->bytes_per_frame);
        cb->offsets[i] = static_cast<uint16_t>(total);
        total += ch->bytes_per_frame;
    }
    cb->size = static_cast<uint16_t>(total);
    usbd_setup_isoc_xfer(cb->xfer, pipe, cb, cb->sizes, UAUDIO_NFRAMES, USBD_NO_COPY | USBD_SHORT_XFER_OK,
                         uaudio_chan_rintr);
    (void)usbd_transfer(cb->xfer);
}

}  // namespace

void uaudio_chan_pintr(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status) {
    struct chanbuf* cb = static_cast<struct chanbuf*>(priv);
    struct chan* ch = cb->chan;
    if (status == USBD_CANCELLED) return;
    // Another error loses the frames but not the pace: counted as played.
    uaudio_chan_report(ch->sc, ch, cb->size);
    if (!ch->sc->sc_dying) uaudio_chan_ptransfer(ch);
}

void uaudio_chan_ptransfer(struct chan* ch) {
    struct uaudio_softc* sc = ch->sc;
    usbd_pipe_handle pipe = ch->pipe;
    if (pipe == nullptr) return;
    struct chanbuf* cb = &ch->chanbufs[ch->curchanbuf];
    if (++ch->curchanbuf >= UAUDIO_NCHANBUFS) ch->curchanbuf = 0;
    // The residue lives in the channel and so carries over between transfers. At 44100 Hz the
    // fraction is 100: nine frames of 176 bytes are followed by one of 180, which makes 1764 bytes
    // per transfer.
    cb->size = static_cast<uint16_t>(uaudio_frame_sizes(ch->bytes_per_frame, ch->fraction, ch->sample_size,
                                                        &ch->residue, sc->sc_altflags & UA_FMT_NOFRAC, cb->sizes));
    // The ring is read when the transfer is queued, so cur runs ahead of the sound by the queued
    // transfers. Block reports count completed transfers instead.
    uaudio_ring_read(ch->start, ch->end, &ch->cur, cb->buffer, cb->size);
    usbd_setup_isoc_xfer(cb->xfer, pipe, cb, cb->sizes, UAUDIO_NFRAMES, USBD_NO_COPY, uaudio_chan_pintr);
    (void)usbd_transfer(cb->xfer);
}

namespace {

// The channel's frame arithmetic for hardware parameters `p`.
void uaudio_chan_set_param(struct chan* ch, const audio_format_params* p, uint32_t maxpacket) {
    ch->sample_size = p->channels * p->precision / 8;
    ch->sample_rate = p->sample_rate;
    // Play passes 0 and gets whole samples per frame plus a fraction: 44100 Hz at 4 bytes a sample
    // gives 176 and 100. Record passes the endpoint's packet size, because the device decides how
    // much each frame brings.
    if (maxpacket == 0) {
        ch->bytes_per_frame = (p->sample_rate / UAUDIO_FRAMES_PER_SECOND) * ch->sample_size;
        ch->fraction = p->sample_rate % UAUDIO_FRAMES_PER_SECOND;
    } else {
        ch->bytes_per_frame = maxpacket;
        ch->fraction = 0;
    }
    ch->residue = 0;
}

// The audio layer calls the trigger and halt slots with the interrupt lock
// held; they let it go around the USB calls, which may sleep.
void intr_lock_held(struct uaudio_softc* sc) ASSERT_CAPABILITY(sc->sc_intr_lock) {
    KASSERT(mutex_owned(&sc->sc_intr_lock));
}

int uaudio_trigger(struct uaudio_softc* sc, struct chan* ch, void* start, void* end, int blksize,
                   void (*intr)(void*), void* arg, void (*transfer)(struct chan*)) REQUIRES(sc->sc_intr_lock) {
    if (sc->sc_dying) return EIO;
    ch->start = static_cast<uint8_t*>(start);
    ch->end = static_cast<uint8_t*>(end);
    ch->cur = ch->start;
    ch->blksize = blksize;
    ch->transferred = 0;
    ch->curchanbuf = 0;
    if (ch->altidx < 0 || ch->altidx >= sc->sc_nalts) return EIO;
    // The ring fields are set by now. The allocation and the pipe opening that follow may sleep,
    // and every return path takes the lock again, as the caller expects.
    mutex_exit(&sc->sc_intr_lock);
    if (uaudio_chan_alloc_buffers(sc, ch) != USBD_NORMAL_COMPLETION) {
        mutex_enter(&sc->sc_intr_lock);
        return EIO;
    }
    if (uaudio_chan_open(sc, ch) != USBD_NORMAL_COMPLETION) {
        uaudio_chan_free_buffers(ch);
        mutex_enter(&sc->sc_intr_lock);
        return EIO;
    }
    // Set before the first transfer is queued, because a completion may call it at once.
    ch->intr = intr;
    ch->arg = arg;
    // Five transfers use buffers 0 to 4 and leave curchanbuf at 5. The first completion therefore
    // fills the spare buffer 5, the next one buffer 0, which has finished by then.
    for (int i = 0; i < UAUDIO_NQUEUED && !sc->sc_dying; i++) transfer(ch);
    mutex_enter(&sc->sc_intr_lock);
    return 0;
}

int uaudio_halt(struct uaudio_softc* sc, struct chan* ch) REQUIRES(sc->sc_intr_lock) {
    // Completions take this lock in uaudio_chan_report, so it must not be held while the pipes are
    // aborted.
    mutex_exit(&sc->sc_intr_lock);
    // A null pipe means the channel is not running, and halting it again does nothing.
    if (ch->pipe != nullptr) {
        uaudio_chan_close(sc, ch);
        uaudio_chan_free_buffers(ch);
        ch->intr = nullptr;
    }
    mutex_enter(&sc->sc_intr_lock);
    return 0;
}

}  // namespace

int uaudio_drain(void* addr) {
    struct uaudio_softc* sc = static_cast<struct uaudio_softc*>(addr);
    // The queued transfers span 60 ms; the thread lock is free meanwhile.
    (void)kpause("uaudiodr", false, hz * UAUDIO_CHAN_MS / 1000, &sc->sc_lock);
    return 0;
}

int uaudio_set_params(void* addr, int setmode, int usemode, audio_format_params* play, audio_format_params* rec,
                      stream_filter_list_t* pfil, stream_filter_list_t* rfil) {
    struct uaudio_softc* sc = static_cast<struct uaudio_softc*>(addr);
    if (sc->sc_dying) return EIO;
    // The frame sizes and the setting must not change under a running channel; it has to be halted
    // first.
    if (((usemode & AUMODE_PLAY) && sc->sc_playchan.pipe != nullptr) ||
        ((usemode & AUMODE_RECORD) && sc->sc_recchan.pipe != nullptr))
        return EBUSY;
    if (usemode & AUMODE_PLAY) uaudio_alt_release(sc, sc->sc_playchan.altidx);
    if (usemode & AUMODE_RECORD) uaudio_alt_release(sc, sc->sc_recchan.altidx);

    setmode &= sc->sc_mode;
    int raltidx = -1, paltidx = -1;
    if ((setmode & AUMODE_RECORD) && rec != nullptr) {
        // Both directions are matched before either channel is changed, so a format without a
        // match leaves the frame arithmetic of both as it was.
        raltidx = auconv_set_converter(sc->sc_formats, sc->sc_nformats, AUMODE_RECORD, rec, true, rfil);
        if (raltidx < 0) return EINVAL;
    }
    if ((setmode & AUMODE_PLAY) && play != nullptr) {
        paltidx = auconv_set_converter(sc->sc_formats, sc->sc_nformats, AUMODE_PLAY, play, true, pfil);
        if (paltidx < 0) return EINVAL;
    }
    if (paltidx >= 0 && paltidx < sc->sc_nalts) {
        // When conversion filters are needed, the device runs in the format of the first filter,
        // not in the one the caller asked for.
        const audio_format_params* p = pfil && pfil->req_size > 0 ? &pfil->filters[0].param : play;
        sc->sc_playchan.altidx = paltidx;
        uaudio_chan_set_param(&sc->sc_playchan, p, 0);
    }
    if (raltidx >= 0 && raltidx < sc->sc_nalts) {
        const audio_format_params* p = rfil && rfil->req_size > 0 ? &rfil->filters[0].param : rec;
        sc->sc_recchan.altidx = raltidx;
        uaudio_chan_set_param(&sc->sc_recchan, p, UGETW(sc->sc_alts[raltidx].edesc->wMaxPacketSize));
    }
    if (usemode & AUMODE_PLAY) uaudio_alt_take(sc, sc->sc_playchan.altidx);
    if (usemode & AUMODE_RECORD) uaudio_alt_take(sc, sc->sc_recchan.altidx);
    return 0;
}

int uaudio_round_blocksize(void* addr, int blk, int mode, const audio_format_params* param) {
    struct uaudio_softc* sc = static_cast<struct uaudio_softc*>(addr);
    // For 44100 Hz, 16-bit stereo play the span is 4 * 2646 = 10584 bytes, so a request of 30000
    // becomes 21168, and a zero or negative one becomes 10584. For record, the span follows the
    // packet size that uaudio_set_params stored.
    const uint32_t span = uaudio_span_bytes(param->channels, param->precision, param->sample_rate,
                                            sc->sc_recchan.bytes_per_frame, mode == AUMODE_PLAY);
    return static_cast<int>(uaudio_round_span(blk < 0 ? 0 : static_cast<uint32_t>(blk), span));
}

int uaudio_trigger_output(void* addr, void* start, void* end, int blksize, void (*intr)(void*), void* arg,
                          const audio_format_params*) {
    struct uaudio_softc* sc = static_cast<struct uaudio_softc*>(addr);
    intr_lock_held(sc);
    return uaudio_trigger(sc, &sc->sc_playchan, start, end, blksize, intr, arg, uaudio_chan_ptransfer);
}

int uaudio_trigger_input(void* addr, void* start, void* end, int blksize, void (*intr)(void*), void* arg,
                         const audio_format_params*) {
    struct uaudio_softc* sc = static_cast<struct uaudio_softc*>(addr);
    intr_lock_held(sc);
    return uaudio_trigger(sc, &sc->sc_recchan, start, end, blksize, intr, arg, uaudio_chan_rtransfer);
}

int uaudio_halt_out_dma(void* addr) {
    struct uaudio_softc* sc = static_cast<struct uaudio_softc*>(addr);
    intr_lock_held(sc);
    return uaudio_halt(sc, &sc->sc_playchan);
}

int uaudio_halt_in_dma(void* addr) {
    struct uaudio_softc* sc = static_cast<struct uaudio_softc*>(addr);
    intr_lock_held(sc);
    return uaudio_halt(sc, &sc->sc_recchan);
}
