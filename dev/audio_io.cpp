// Sample data between user space and the audio device's rings: write and
// read through the conversion chains, starting the hardware, the block
// callbacks the driver calls from its interrupt handler, silence for
// underruns, drain, the soft interrupts, poll, kqueue and mmap.
//
// System calls hold the thread-level lock and take the interrupt-level
// lock for every ring access, releasing both around copies to and from
// user space (the ring's copying flag then keeps the interrupt path off
// the user side).  The callbacks run with the interrupt-level lock held
// and never allocate or sleep.

#include "dev/auconv.h"
#include "dev/audiovar.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/lock_annotations.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// Moves samples between a process and the hardware through a play ring and a record ring, each
// with a chain of filters that may be empty. A write pulls user data through the play filters into
// the play ring and starts the transfer once a whole block is there. From then on audio_pint runs
// for each finished block: it advances the ring, covers underruns with silence and schedules the
// soft interrupt that wakes writers. Recording runs the other way: audio_rint takes in a block and
// converts it, and audio_read copies the result out. Stamps count bytes passed and drive the
// silence a half-duplex reader gets.
int null_fetcher_fetch_to(struct audio_softc*, struct stream_fetcher*, struct audio_stream*, int);
int uio_fetcher_fetch_to(struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* p, int max_used);
extern const struct filterops audioread_filtops;
extern const struct filterops audiowrite_filtops;

namespace {

// Supplies nothing: the interrupt path's source for the first filter.
struct stream_fetcher null_fetcher = {null_fetcher_fetch_to};

using note_list = islist<&knote::kn_selnext>;

int imin(int a, int b) { return a < b ? a : b; }

// The usable length, which can be less than bufsize because end may be trimmed to whole frames.
int ring_size(const struct audio_stream* s) { return int(s->end - s->start); }

// What a write copies from user space: as much as fits below the high
// water, in at most two pieces around the end of the stream.
struct uio_fetcher {
    // Must stay the first member: uio_fetcher_fetch_to gets a pointer to this base and casts it
    // back to the whole record.
    struct stream_fetcher base;
    struct uio* uio;
    int usedhigh;
    int last_used;  // the stream's used count after the last copy
};

// Consumes n bytes of the request without copying them, so the caller sees them as written. With
// vectors of 100 and 50 bytes and n = 120, the first is used up and the second keeps 30.
void uio_skip(struct uio* uio, size_t n) {
    while (n > 0 && uio->uio_iovcnt > 0) {
        struct iovec* iov = uio->uio_iov;
        const size_t k = iov->iov_len < n ? iov->iov_len : n;
        iov->iov_base = static_cast<char*>(iov->iov_base) + k;
        iov->iov_len -= k;
        uio->uio_resid -= k;
        uio->uio_offset += off_t(k);
        n -= k;
        if (iov->iov_len == 0) {
            uio->uio_iov++;
            uio->uio_iovcnt--;
        }
    }
}

// Silence at `p` in the play ring, skipping what the stretch already
// known to hold silence covers.
void pint_silence(struct audio_softc* sc, struct audio_ringbuffer* cb, uint8_t* p, int n) {
    // No stretch is known, so this one becomes it. audio_write resets sil_len to 0 whenever it has
    // put data into the ring.
    if (sc->sil_len <= 0) {
        sc->sil_start = p;
        sc->sil_len = n;
    } else {
        uint8_t* q = p;
        // Unwraps the position so that the comparisons below are linear. In a ring of 4096 with
        // silence from offset 3584 for 1024 bytes, silend is 4608; a request at offset 0 for 512
        // becomes 4096 to 4608, which is covered, and nothing is filled.
        if (q < sc->sil_start) q += ring_size(&cb->s);
        uint8_t* const silend = sc->sil_start + sc->sil_len;
        if (q >= sc->sil_start && q + n <= silend) return;
        // Only a request that begins inside the stretch or right at its end extends it. One that
        // starts elsewhere is filled but not remembered. The fill itself uses p, since q may point
        // past the ring.
        if (q >= sc->sil_start && q <= silend) sc->sil_len = int(q + n - sc->sil_start);
    }
    audio_fill_silence(&cb->s.param, p, n);
}

// Pulls what the play filters hold into the ring, without user data.
void pint_pull(struct audio_softc* sc, struct audio_ringbuffer* cb, int max) {
    // Needs at least one filter. Entry 0 takes the user-side data and the last entry writes into
    // the ring, so asking the last one pulls through the whole chain.
    struct stream_filter* first = sc->play_filters[0];
    struct stream_filter* last = sc->play_filters[sc->play_nfilters - 1];
    const int before = sc->play_ustream->used;
    // The last write left its own fetcher here, and that object lived on audio_write's stack. It
    // must be replaced before the chain runs, or the filter would call through a dead pointer and
    // try to reach user space.
    first->set_fetcher(first, &null_fetcher);
    (void)last->base.fetch_to(sc, &last->base, &cb->s, max);
    // fstamp grows by what the filters took from the user-side stream, not by what reached the
    // ring: 4096 held before and 2048 after adds 2048.
    cb->fstamp += unsigned(before - sc->play_ustream->used);
}

void async_signal(struct audio_softc* sc) {
    const pid_t_k pid = sc->async_pid;
    // Zero means no process has asked for SIGIO.
    if (pid == 0) return;
    mutex_enter(proc_lock);
    if (struct proc* p = proc_find(pid)) psignal(p, SIGIO);
    mutex_exit(proc_lock);
}

bool half_duplex_playing(const struct audio_softc* sc) { return !sc->full_duplex && (sc->mode & AUMODE_PLAY); }
bool half_duplex_recording(const struct audio_softc* sc) { return !sc->full_duplex && (sc->mode & AUMODE_RECORD); }

// Bytes played since the reader last got silence. The unsigned difference survives a wrap of the
// counters: a stamp of 0x100 against a wstamp of 0xffffff00 gives 0x200, or 512 bytes.
int pending_silence(const struct audio_softc* sc) { return int(sc->play_ring.stamp - sc->wstamp); }

// The reader flag must pick the same list that audio_kqfilter put the note on, and the list is
// changed under the same lock there.
void detach_note(struct knote* kn, bool reader) {
    auto* sc = static_cast<struct audio_softc*>(kn->kn_hook);
    mutex_enter(sc->intr_lock);
    note_list((reader ? sc->rsel : sc->wsel).sel_klist).remove(kn);
    mutex_exit(sc->intr_lock);
}

void filt_audiordetach(struct knote* kn) { detach_note(kn, true); }

// Takes the interrupt-level lock itself, so it must not be called with that lock held. Outside
// half-duplex play the note fires only when the stream holds more than the low water, the same
// test as in audio_poll.
int filt_audioread(struct knote* kn, long) {
    auto* sc = static_cast<struct audio_softc*>(kn->kn_hook);
    mutex_enter(sc->intr_lock);
    if (half_duplex_playing(sc))
        kn->kn_kevent.data = pending_silence(sc);
    else
        kn->kn_kevent.data = sc->rec_ustream != nullptr ? sc->rec_ustream->used - sc->rec_ring.lowat : 0;
    mutex_exit(sc->intr_lock);
    return kn->kn_kevent.data > 0;
}

void filt_audiowdetach(struct knote* kn) { detach_note(kn, false); }

// Fires as soon as a single byte is free in the user-side stream, whereas audio_poll waits for the
// level to fall to the low water.
int filt_audiowrite(struct knote* kn, long) {
    auto* sc = static_cast<struct audio_softc*>(kn->kn_hook);
    mutex_enter(sc->intr_lock);
    const struct audio_stream* us = sc->play_ustream;
    kn->kn_kevent.data = us != nullptr ? ring_size(us) - us->used : 0;
    mutex_exit(sc->intr_lock);
    return kn->kn_kevent.data > 0;
}

}  // namespace

// Reporting success with nothing added makes a filter convert just what it already holds, which is
// what the block callbacks need, as they cannot touch user space.
int null_fetcher_fetch_to(struct audio_softc*, struct stream_fetcher*, struct audio_stream*, int) { return 0; }

// Called by the first play filter inside audio_write: the thread lock is
// held and given up around each copy.
int uio_fetcher_fetch_to(struct audio_softc* sc, struct stream_fetcher* self, struct audio_stream* p, int)
    NO_THREAD_SAFETY_ANALYSIS {
    auto* f = reinterpret_cast<struct uio_fetcher*>(self);
    // Set before the early return too, because audio_write subtracts from it to learn what the
    // filters consumed, even when nothing was copied.
    f->last_used = p->used;
    if (p->used >= f->usedhigh) return 0;
    // The request size is clamped before the cast, so a huge uio_resid cannot overflow an int; the
    // free space then limits it further.
    int left = imin(int(f->uio->uio_resid > size_t(AU_RING_SIZE) ? AU_RING_SIZE : f->uio->uio_resid),
                    audio_stream_get_space(p));
    while (left > 0) {
        // One contiguous piece per pass. With 100 bytes left before the end and 300 to copy, the
        // first pass moves 100 and the second 200 from the start of the stream.
        const int n = imin(left, int(p->end - p->inp));
        // uiomove may fault and sleep, so the lock is given up for each piece and taken again
        // before the stream's fields change.
        mutex_exit(sc->thread_lock);
        const int error = uiomove(p->inp, size_t(n), f->uio);
        mutex_enter(sc->thread_lock);
        if (error != 0) return error;
        p->inp = audio_stream_add(p, p->inp, n);
        p->used += n;
        f->last_used = p->used;
        left -= n;
    }
    return 0;
}

// There is no attach entry, as audio_kqfilter links the note itself.
const struct filterops audioread_filtops = {1, nullptr, filt_audiordetach, filt_audioread};
const struct filterops audiowrite_filtops = {1, nullptr, filt_audiowdetach, filt_audiowrite};

// ---- Silence.

void audio_fill_silence(const struct audio_format_params* p, uint8_t* ptr, int n) {
    if (n <= 0) return;
    // Zero is silence for signed linear samples, and is also what encodings without a case below
    // get.
    uint8_t fill = 0;
    switch (p->encoding) {
        case AUDIO_ENCODING_ULAW: fill = 0x7f; break;
        case AUDIO_ENCODING_ALAW: fill = 0x55; break;
        case AUDIO_ENCODING_ULINEAR_LE:
        case AUDIO_ENCODING_ULINEAR_BE:
        case AUDIO_ENCODING_ULINEAR: {
            if (p->precision <= 8) {
                fill = 0x80;
                break;
            }
            // Rounded up to whole bytes, so 20-bit samples take 3.
            const int bps = int((p->precision + 7) / 8);
            const bool le = p->encoding != AUDIO_ENCODING_ULINEAR_BE;
            memset(ptr, 0, size_t(n));
            int i = 0;
            // Unsigned samples rest at half scale, so only the top bit of the most significant
            // byte is set. A 16-bit sample becomes 00 80 in little-endian order and 80 00 in
            // big-endian order.
            for (; i + bps <= n; i += bps) ptr[le ? i + bps - 1 : i] = 0x80;
            if (i < n) ptr[i] = 0x80;
            return;
        }
        default: break;
    }
    memset(ptr, fill, size_t(n));
}

// Hands the reader up to n bytes of silence in the record format, in chunks of at most 128: 300
// bytes go out as 128, 128 and 44. The thread lock must be held on entry and is given up around
// each copy.
int audio_silence_copyout(struct audio_softc* sc, int n, struct uio* uio) NO_THREAD_SAFETY_ANALYSIS {
    uint8_t zerobuf[128];
    audio_fill_silence(&sc->rec_params, zerobuf, int(sizeof(zerobuf)));
    int error = 0;
    while (n > 0 && uio->uio_resid > 0 && error == 0) {
        int k = imin(n, int(sizeof(zerobuf)));
        if (size_t(k) > uio->uio_resid) k = int(uio->uio_resid);
        mutex_exit(sc->thread_lock);
        error = uiomove(zerobuf, size_t(k), uio);
        mutex_enter(sc->thread_lock);
        n -= k;
    }
    return error;
}

// ---- Write and read.

// The thread lock is held on entry and on return (audio_enter), given up
// around copies and sleeps.
int audio_write(struct audio_softc* sc, struct uio* uio, int ioflag) NO_THREAD_SAFETY_ANALYSIS {
    struct audio_ringbuffer* cb = &sc->play_ring;
    // Once the ring is mapped, user space fills it directly and the counts used below have no
    // meaning.
    if (cb->mmapped) return EINVAL;
    if (uio->uio_resid == 0) {
        sc->eof_count++;
        return 0;
    }
    // The device cannot play while it records in half duplex, so the data is discarded and the
    // write still reports success.
    if (half_duplex_recording(sc)) {
        uio_skip(uio, uio->uio_resid);
        return 0;
    }
    if (cb->s.start == nullptr || sc->play_ustream == nullptr) return EINVAL;  // no play ring on this device
    // play_drop counts the silence audio_pint inserted at underruns. Unless AUMODE_PLAY_ALL is
    // set, that much new data is thrown away so playback catches up in time: after 512 bytes of
    // silence, a write of 2048 loses its first 512.
    if (!(sc->mode & AUMODE_PLAY_ALL) && sc->play_drop > 0) {
        const size_t m = sc->play_drop < uio->uio_resid ? sc->play_drop : uio->uio_resid;
        uio_skip(uio, m);
        sc->play_drop -= unsigned(m);
        if (uio->uio_resid == 0) return 0;
    }

    struct uio_fetcher ufetcher = {{uio_fetcher_fetch_to}, uio, cb->hiwat, 0};
    int error = 0;
    mutex_enter(sc->intr_lock);
    while (uio->uio_resid > 0 && error == 0) {
        // A full user stream counts as at high water: a high water past a
        // stream trimmed to whole frames must not spin.
        while (sc->play_ustream->used >= cb->hiwat || audio_stream_get_space(sc->play_ustream) <= 0) {
            // The interrupt-level lock is released before the sleep and taken again afterwards, so
            // the loop condition is tested afresh.
            mutex_exit(sc->intr_lock);
            if (ioflag & IO_NDELAY) return EWOULDBLOCK;
            error = audio_waitio(sc, &sc->cv_wr);
            if (sc->dying) error = EIO;
            if (error != 0) return error;
            mutex_enter(sc->intr_lock);
        }

        uint8_t* const oldinp = cb->s.inp;
        // While this is set, audio_pint neither runs the filters nor appends silence, so the write
        // side alone moves inp. An underrun is only noted in needfill.
        cb->copying = true;
        // The chain works on a private copy, since audio_pint may go on moving outp and used in
        // the ring while the lock is released.
        struct audio_stream stream = cb->s;
        const int used = stream.used;
        mutex_exit(sc->intr_lock);

        const int n = sc->play_nfilters;
        const size_t resid = uio->uio_resid;
        ufetcher.last_used = sc->play_ustream->used;
        if (n > 0) {
            sc->play_filters[0]->set_fetcher(sc->play_filters[0], &ufetcher.base);
            struct stream_filter* last = sc->play_filters[n - 1];
            // A chain that fails plays nothing: unconverted bytes in the
            // ring would be noise.
            error = last->base.fetch_to(sc, &last->base, &stream, cb->blksize * 2);
        } else {
            error = ufetcher.base.fetch_to(sc, &ufetcher.base, &stream, ring_size(&cb->s));
        }

        mutex_enter(sc->intr_lock);
        // last_used is the level after the last user copy, so the difference is what the filters
        // consumed.
        if (n > 0) cb->fstamp += unsigned(ufetcher.last_used - sc->play_ustream->used);
        // Either sign counts: a filter may take user bytes without producing output yet, or
        // produce output from bytes it already held.
        const bool progress = uio->uio_resid != resid || stream.used != used;
        // Only the change is merged, as the ring may have drained meanwhile. If the copy went from
        // 4096 to 5120 while a block of 512 was played, the ring goes from 3584 to 4608. inp can
        // be stored whole because nothing else moved it.
        cb->s.used += stream.used - used;
        cb->s.inp = stream.inp;
        sc->sil_len = 0;

        int pad = 0;
        // audio_pint ran short during the copy and left the padding to this side. It is needed
        // only if the new data ends in the block it began in: with blocks of 1024, going from
        // offset 2048 to 2348 leaves 724 bytes to silence. inp is not advanced over them, so the
        // next write replaces them.
        if (cb->needfill && cb->blksize > 0) {
            const long oldoff = oldinp - cb->s.start, newoff = cb->s.inp - cb->s.start;
            if (oldoff < newoff && oldoff / cb->blksize == newoff / cb->blksize)
                pad = cb->blksize - int(newoff % cb->blksize);
        }
        cb->needfill = false;
        cb->copying = false;
        if (!sc->play_running && !cb->pause) {
            // A failure to start is returned only if the copy itself succeeded.
            const int e = audiostartp(sc);
            if (error == 0) error = e;
        }
        if (pad > 0) audio_fill_silence(&cb->s.param, cb->s.inp, pad);
        // Without this wait the loop would spin, since neither the request nor the ring has
        // changed.
        if (!progress && error == 0) {
            // A chain that took nothing waits for the hardware to make room.
            mutex_exit(sc->intr_lock);
            if (ioflag & IO_NDELAY) return EWOULDBLOCK;
            error = audio_waitio(sc, &sc->cv_wr);
            if (sc->dying) error = EIO;
            if (error != 0) return error;
            mutex_enter(sc->intr_lock);
        }
    }
    mutex_exit(sc->intr_lock);
    return error;
}

int audio_read(struct audio_softc* sc, struct uio* uio, int ioflag) NO_THREAD_SAFETY_ANALYSIS {
    struct audio_ringbuffer* cb = &sc->rec_ring;
    if (cb->mmapped) return EINVAL;
    int error = 0;

    if (half_duplex_playing(sc)) {
        // Silence at the pace of playback.
        while (uio->uio_resid > 0 && error == 0) {
            // The wait needs no record ring: audio_pint schedules the read soft interrupt after
            // each block when the device is not full duplex.
            int cc;
            while ((cc = pending_silence(sc)) <= 0) {
                if (ioflag & IO_NDELAY) return EWOULDBLOCK;
                error = audio_waitio(sc, &sc->cv_rd);
                if (sc->dying) error = EIO;
                if (error != 0) return error;
            }
            if (size_t(cc) > uio->uio_resid) cc = int(uio->uio_resid);
            error = audio_silence_copyout(sc, cc, uio);
            // Marks this silence as delivered, so the next pass waits for more playback.
            sc->wstamp += unsigned(cc);
        }
        return error;
    }

    if (cb->s.start == nullptr || sc->rec_ustream == nullptr) return EINVAL;  // no record ring on this device
    mutex_enter(sc->intr_lock);
    while (uio->uio_resid > 0 && error == 0) {
        struct audio_stream* us = sc->rec_ustream;
        while (us->used <= 0) {
            int err = 0;
            // The first read starts recording. This must come before the sleep, or no audio_rint
            // would follow to wake the reader.
            if (!sc->rec_running && !cb->pause) err = audiostartr(sc);
            mutex_exit(sc->intr_lock);
            if (err != 0) return err;
            if (ioflag & IO_NDELAY) return EWOULDBLOCK;
            error = audio_waitio(sc, &sc->cv_rd);
            if (sc->dying) error = EIO;
            if (error != 0) return error;
            mutex_enter(sc->intr_lock);
            // The locks were given up during the sleep, so the stream pointer is fetched again.
            us = sc->rec_ustream;
        }
        // Keeps audio_rint from dropping the oldest ring block while it may be the one being
        // copied out.
        cb->copying = true;
        // The longest contiguous run. Equal pointers mean a full stream here, as used is above
        // zero, and the run then goes to the end; the next pass takes the rest from the start.
        int cc = us->outp < us->inp ? int(us->inp - us->outp) : int(us->end - us->outp);
        if (size_t(cc) > uio->uio_resid) cc = int(uio->uio_resid);
        const size_t resid = uio->uio_resid;
        uint8_t* const from = us->outp;
        mutex_exit(sc->intr_lock);
        mutex_exit(sc->thread_lock);
        error = uiomove(from, size_t(cc), uio);
        mutex_enter(sc->thread_lock);
        mutex_enter(sc->intr_lock);
        // Measured from the request rather than assumed to be cc, so a copy that faults halfway
        // consumes only the bytes that were delivered.
        const int moved = int(resid - uio->uio_resid);
        us->outp = audio_stream_add(us, us->outp, moved);
        us->used -= moved;
        cb->copying = false;
    }
    mutex_exit(sc->intr_lock);
    return error;
}

// ---- Starting the hardware (interrupt lock held).

int audiostartp(struct audio_softc* sc) {
    if (!audio_can_playback(sc)) return EINVAL;
    struct audio_ringbuffer* cb = &sc->play_ring;
    // Less than a block is not an error: play_running stays 0 and writers are woken to bring more.
    // A mapped ring skips the test because its used count says nothing about its contents.
    if (!cb->mmapped && cb->s.used < cb->blksize) {
        cv_broadcast(&sc->cv_wr);
        return 0;
    }
    const struct audio_hw_if* hw = sc->hw_if;
    int error;
    // trigger_output is given the whole ring and is called once; start_output gets a single block,
    // and audio_pint calls it again for each following one.
    if (hw->trigger_output != nullptr)
        error = hw->trigger_output(sc->hw_hdl, cb->s.start, cb->s.end, cb->blksize, audio_pint, sc, &cb->s.param);
    else
        error = hw->start_output(sc->hw_hdl, cb->s.outp, cb->blksize, audio_pint, sc);
    if (error == 0) sc->play_running = 1;
    return error;
}

int audiostartr(struct audio_softc* sc) {
    // Unlike playback, no minimum fill is needed, as the hardware supplies the data.
    if (!audio_can_capture(sc)) return EINVAL;
    struct audio_ringbuffer* cb = &sc->rec_ring;
    const struct audio_hw_if* hw = sc->hw_if;
    int error;
    if (hw->trigger_input != nullptr)
        error = hw->trigger_input(sc->hw_hdl, cb->s.start, cb->s.end, cb->blksize, audio_rint, sc, &cb->s.param);
    else
        error = hw->start_input(sc->hw_hdl, cb->s.start, cb->blksize, audio_rint, sc);
    if (error == 0) sc->rec_running = 1;
    return error;
}

// ---- Block callbacks (interrupt lock held by the driver).

void audio_pint(void* arg) {
    auto* sc = static_cast<struct audio_softc*>(arg);
    // A block may still complete when the device is no longer open; the ring is then left alone.
    if (sc->open_flags == 0) return;
    struct audio_ringbuffer* cb = &sc->play_ring;
    const struct audio_hw_if* hw = sc->hw_if;
    const int blksize = cb->blksize;

    cb->s.outp = audio_stream_add(&cb->s, cb->s.outp, blksize);
    // Counts played bytes even for a mapped ring; pending_silence is derived from it.
    cb->stamp += unsigned(blksize);
    if (cb->mmapped) {
        // User space owns the contents; the counts mean nothing here.
        if (hw->trigger_output == nullptr &&
            hw->start_output(sc->hw_hdl, cb->s.outp, blksize, audio_pint, sc) != 0)
            audio_clear(sc);
        return;
    }
    cb->s.used -= blksize;

    // Data still held by the filters is used before an underrun is declared. It is skipped while a
    // write is copying, because that write runs the same filters without this lock.
    if (cb->s.used <= cb->lowat && !cb->copying && sc->play_nfilters > 0)
        pint_pull(sc, cb, imin(2 * blksize, ring_size(&cb->s)));

    if (cb->s.used < blksize) {
        if (cb->copying) {
            cb->needfill = true;
        } else {
            // Fills up to the next block boundary: with blocks of 1024 and inp at offset 2348 that
            // is 724 bytes, and with inp on a boundary a full 1024.
            const int cc = blksize - int((cb->s.inp - cb->s.start) % blksize);
            // Silence played during a pause is counted apart, so it neither makes later writes
            // lose data nor ends the wait in audio_drain.
            if (cb->pause) {
                cb->pdrops += unsigned(cc);
            } else {
                cb->drops += unsigned(cc);
                sc->play_drop += unsigned(cc);
            }
            pint_silence(sc, cb, cb->s.inp, cc);
            cb->s.inp = audio_stream_add(&cb->s, cb->s.inp, cc);
            cb->s.used += cc;
            // Keep one more block silent ahead of the transfer.
            if (cb->s.used + blksize < ring_size(&cb->s)) pint_silence(sc, cb, cb->s.inp, blksize);
        }
    }

    // Must come after the padding above, since the block at outp has to be complete before the
    // hardware reads it.
    if (hw->trigger_output == nullptr && hw->start_output(sc->hw_hdl, cb->s.outp, blksize, audio_pint, sc) != 0) {
        audio_clear(sc);
        return;
    }
    // Writers are woken only at the low water, not for each block. The soft interrupt does it
    // because waking them takes the thread-level lock.
    if ((sc->mode & AUMODE_PLAY) && !cb->pause && sc->play_ustream->used <= cb->lowat && sc->sih_wr != nullptr)
        softint_schedule(sc->sih_wr);
    // In half duplex a reader is paced by playback, so each played block may give it silence to
    // read.
    if (!sc->full_duplex && sc->sih_rd != nullptr) softint_schedule(sc->sih_rd);
}

void audio_rint(void* arg) {
    auto* sc = static_cast<struct audio_softc*>(arg);
    if (sc->open_flags == 0) return;
    struct audio_ringbuffer* cb = &sc->rec_ring;
    const struct audio_hw_if* hw = sc->hw_if;
    const int blksize = cb->blksize;

    cb->s.inp = audio_stream_add(&cb->s, cb->s.inp, blksize);
    cb->s.used += blksize;
    cb->stamp += unsigned(blksize);
    if (cb->mmapped) {
        if (hw->trigger_input == nullptr && hw->start_input(sc->hw_hdl, cb->s.inp, blksize, audio_rint, sc) != 0)
            audio_clear(sc);
        return;
    }

    if (!cb->pause) {
        if (sc->rec_nfilters > 0) {
            struct audio_stream* us = sc->rec_ustream;
            struct stream_filter* first = sc->rec_filters[0];
            struct stream_filter* last = sc->rec_filters[sc->rec_nfilters - 1];
            const int before = us->used;
            // As in pint_pull, the chain gets an empty source; the first filter then converts what
            // is already in the ring. Whatever reaches the user-side stream is added to fstamp.
            first->set_fetcher(first, &null_fetcher);
            (void)last->base.fetch_to(sc, &last->base, us, ring_size(us));
            cb->fstamp += unsigned(us->used - before);
        }
        // With no room for another block, the oldest is dropped so the hardware can go on. In a
        // ring of 4096 with blocks of 1024, a level of 4096 loses a block, while 3072 still leaves
        // room.
        if (cb->s.used + blksize > ring_size(&cb->s) && !cb->copying) {
            cb->s.outp = audio_stream_add(&cb->s, cb->s.outp, blksize);
            cb->s.used -= blksize;
            cb->drops += unsigned(blksize);
        }
    } else {
        // While paused, the block just counted in is taken out again, so recording keeps running
        // without the ring filling up.
        cb->s.outp = audio_stream_add(&cb->s, cb->s.outp, blksize);
        cb->s.used -= blksize;
        cb->pdrops += unsigned(blksize);
    }

    if (hw->trigger_input == nullptr && hw->start_input(sc->hw_hdl, cb->s.inp, blksize, audio_rint, sc) != 0) {
        audio_clear(sc);
        return;
    }
    if (sc->sih_rd != nullptr) softint_schedule(sc->sih_rd);
}

// ---- Drain (interrupt lock held; the thread lock too).

int audio_drain(struct audio_softc* sc) NO_THREAD_SAFETY_ANALYSIS {
    struct audio_ringbuffer* cb = &sc->play_ring;
    if (cb->mmapped || cb->s.start == nullptr || cb->blksize <= 0) return 0;
    int used = cb->s.used;
    // Bytes still inside the filters count as unplayed, although the ring may already be empty.
    for (int i = 0; i < sc->play_nfilters; i++) used += sc->play_streams[i].used;
    if (used <= 0) return 0;

    if (!sc->play_running) {
        // What the filters hold must reach the ring, or the hardware is
        // never started and the wait below never ends.
        if (sc->play_nfilters > 0 && !cb->copying) pint_pull(sc, cb, ring_size(&cb->s));
        if (cb->s.used <= 0) return 0;
        // audiostartp starts only on a whole block, so a short tail is padded: 300 bytes into a
        // block of 1024 get 724 of silence. This padding is not added to drops.
        const int part = int((cb->s.inp - cb->s.start) % cb->blksize);
        if (part != 0) {
            const int cc = cb->blksize - part;
            audio_fill_silence(&cb->s.param, cb->s.inp, cc);
            cb->s.inp = audio_stream_add(&cb->s, cb->s.inp, cc);
            cb->s.used += cc;
        }
        const int error = audiostartp(sc);
        if (error != 0) return error;
    }

    // The wait compares against this snapshot with unsigned arithmetic, so earlier underruns do
    // not count and a wrap does no harm.
    const unsigned drops = cb->drops;
    // Until the device has run out of data and played its first silence;
    // a halt meanwhile (flush, a failed restart) ends the wait too.  The
    // padding of a short last block counts less than a block and does not
    // end it: that block's samples are still to play.
    while (cb->drops - drops < unsigned(cb->blksize) && sc->play_running) {
        // cv_wait_sig gives up only the thread-level lock; the interrupt-level one must be free,
        // or audio_pint could not run and the wait would not end.
        mutex_exit(sc->intr_lock);
        const int error = cv_wait_sig(&sc->cv_wr, sc->thread_lock);
        mutex_enter(sc->intr_lock);
        if (sc->dying) return EIO;
        if (error != 0) return error;
    }
    return 0;
}

// ---- Soft interrupts.

void audio_softintr_rd(void* arg) {
    auto* sc = static_cast<struct audio_softc*>(arg);
    mutex_enter(sc->thread_lock);
    cv_broadcast(&sc->cv_rd);
    // The interrupt-level lock is not held here, because the kqueue filters this may call take it
    // themselves.
    selnotify(&sc->rsel, 0, 0);
    async_signal(sc);
    mutex_exit(sc->thread_lock);
}

void audio_softintr_wr(void* arg) {
    auto* sc = static_cast<struct audio_softc*>(arg);
    mutex_enter(sc->thread_lock);
    // All sleepers are woken, since audio_write and audio_drain wait on the same variable for
    // different conditions, and each tests its own again.
    cv_broadcast(&sc->cv_wr);
    selnotify(&sc->wsel, 0, 0);
    async_signal(sc);
    mutex_exit(sc->thread_lock);
}

// ---- Poll and kqueue (thread lock held).

int audio_poll(struct audio_softc* sc, int events, struct lwp* l) {
    int revents = 0;
    mutex_enter(sc->intr_lock);
    if (events & (POLLIN | POLLRDNORM)) {
        const bool ready = half_duplex_playing(sc)
                               ? pending_silence(sc) > 0
                               : sc->rec_ustream != nullptr && sc->rec_ustream->used > sc->rec_ring.lowat;
        if (ready) revents |= events & (POLLIN | POLLRDNORM);
    }
    if (events & (POLLOUT | POLLWRNORM)) {
        // A write that would be discarded does not block, so half-duplex recording and pending
        // play_drop bytes count as writable. Otherwise the stream must have fallen to the low
        // water.
        const bool ready = half_duplex_recording(sc) || (!(sc->mode & AUMODE_PLAY_ALL) && sc->play_drop > 0) ||
                           (sc->play_ustream != nullptr && sc->play_ustream->used <= sc->play_ring.lowat);
        if (ready) revents |= events & (POLLOUT | POLLWRNORM);
    }
    mutex_exit(sc->intr_lock);
    // The caller is recorded only when nothing is ready. The thread-level lock closes the gap
    // since the test: the soft interrupts need it before they notify.
    if (revents == 0) {
        if (events & (POLLIN | POLLRDNORM)) selrecord(l, &sc->rsel);
        if (events & (POLLOUT | POLLWRNORM)) selrecord(l, &sc->wsel);
    }
    return revents;
}

int audio_kqfilter(struct audio_softc* sc, struct knote* kn) {
    struct klist* klist;
    switch (kn->kn_kevent.filter) {
        case EVFILT_READ:
            klist = &sc->rsel.sel_klist;
            kn->kn_fop = &audioread_filtops;
            break;
        case EVFILT_WRITE:
            klist = &sc->wsel.sel_klist;
            kn->kn_fop = &audiowrite_filtops;
            break;
        default: return EINVAL;
    }
    // Set before the note goes on the list, because the filter functions read the device from it.
    kn->kn_hook = sc;
    mutex_enter(sc->intr_lock);
    note_list(*klist).insert_head(kn);
    mutex_exit(sc->intr_lock);
    return 0;
}

// ---- Memory map of the play ring (thread lock held).

intptr_t audio_mmap(struct audio_softc* sc, int64_t off, int prot) NO_THREAD_SAFETY_ANALYSIS {
    const struct audio_hw_if* hw = sc->hw_if;
    if (hw == nullptr || !(audio_get_props(sc) & AUDIO_PROP_MMAP) || hw->mappage == nullptr) return -1;
    struct audio_ringbuffer* cb = &sc->play_ring;
    // The offset is checked against the allocated size, not the possibly shorter usable part.
    if (cb->s.start == nullptr || off < 0 || off >= int64_t(cb->s.bufsize)) return -1;
    if (!cb->mmapped) {
        mutex_enter(sc->intr_lock);
        cb->mmapped = true;
        // Clears out old samples, as the hardware may play the ring before user space has filled
        // it.
        audio_fill_silence(&cb->s.param, cb->s.start, int(cb->s.bufsize));
        // A mapping writes the hardware's format straight into the ring, so the filters are
        // bypassed and the ring is its own user-side stream.
        sc->play_ustream = &cb->s;
        if (!sc->play_running && !cb->pause) (void)audiostartp(sc);
        mutex_exit(sc->intr_lock);
    }
    void* const start = cb->s.start;
    // mappage is called with the thread-level lock released, so the start address is read
    // beforehand.
    mutex_exit(sc->thread_lock);
    const intptr_t cookie = hw->mappage(sc->hw_hdl, start, off, prot);
    mutex_enter(sc->thread_lock);
    return cookie;
}
