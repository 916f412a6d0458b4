// The sequencer (character major 58): timed MIDI events for all MIDI ports
// at once.  Written 8-byte records are queued and executed at the ticks the
// timer records in the stream ask for; messages received on the ports come
// back as records stamped with their tick.  The sequencer holds the MIDI
// ports by opening their device nodes itself and writes to them with
// midi_writebytes; the MIDI device hands input to midiseq_in.
//
// Lock order: the record's lock, then a MIDI device's lock (inside
// midi_writebytes), then proc_lock.  Port opens and closes and user copies
// run with the record's lock dropped and the entry mark kept.

#include "dev/sequencervar.h"

#include "dev/midivar.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/pcq.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// Turns queued records into MIDI port writes at computed ticks, and port input into stamped
// records. sequencerwrite fills outq and seq_startoutput empties it until a timer record arms the
// callout; seq_timeout then resumes the output and wakes writers. For input, midiseq_in packs a
// message into one word on the pcq, and seq_softintr unpacks it into inq for sequencerread. Entry
// points run between sequencer_enter and sequencer_exit, whose dvlock mark keeps other entries out
// even while the lock is dropped. The callout and the softint take the lock but not the mark, so
// queues and timer are touched with the lock held.
extern struct cfdriver midi_cd;

void seq_softintr_entry(void* arg);
void seq_timeout_entry(void* arg);

namespace {

kmutex_t sequencer_lock;  // the list of records
struct sequencer_state* sequencer_list;
using seq_list = ilist<&sequencer_state::sc_link>;
using note_list = islist<&knote::kn_selnext>;

// Output counts as ready for poll, kqueue and the callout's wakeup while fewer records than this
// are queued; SEQUENCER_THRESHOLD changes it for the current open.
constexpr int SEQ_LOWAT_DEFAULT = SEQ_MAXQ / 2;
constexpr uint16_t SEQ_TEMPO_DEFAULT = 60, SEQ_TEMPO_MIN = 8, SEQ_TEMPO_MAX = 360;
constexpr uint16_t SEQ_TIMEBASE_DEFAULT = 100, SEQ_TIMEBASE_MAX = 10000;

// Uptime, not wall time, so setting the system clock does not shift the ticks.
int64_t now_us() {
    struct timeval tv;
    microuptime(&tv);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// The top byte is widened before its shift, because 0x80 or more moved up 24 bits does not fit a
// signed int. The bytes 2c 01 00 00 give 300.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// ---- Queues.

bool q_full(const struct sequencer_queue* q) { return q->count >= SEQ_MAXQ; }
// Does not test for room: the caller must have seen q_full false under the lock, or the oldest
// record is overwritten. The count is kept apart from the indexes because in equals out both when
// the ring is empty and when it is full.
void q_put(struct sequencer_queue* q, const union seq_event_rec* ev) {
    q->buf[q->in] = *ev;
    q->in = (q->in + 1) % SEQ_MAXQ;
    q->count++;
}
// The caller must know that count is above zero; the count is unsigned and would wrap.
void q_get(struct sequencer_queue* q, union seq_event_rec* ev) {
    *ev = q->buf[q->out];
    q->out = (q->out + 1) % SEQ_MAXQ;
    q->count--;
}
void q_clear(struct sequencer_queue* q) { q->in = q->out = q->count = 0; }

// ---- Time.

void timer_recompute(struct sequencer_timer* t) {
    // Microseconds per tick: the defaults 60 and 100 give 60000000 / 6000 = 10000. The limits on
    // tempo and timebase keep the divisor between 8 and 3600000, so the result is at least 16 and
    // timer_now never divides by zero.
    t->usperdiv = 60000000u / (static_cast<uint32_t>(t->tempo) * t->timebase);
}

// divs_lastchange is the tick that was current at reftime_us, so only the time since then is
// divided by the present rate. With 10000 microseconds a tick, divs_lastchange 100 and `at` 2
// seconds after reftime_us, the result is 200 + 100 = 300.
uint32_t timer_now(const struct sequencer_timer* t, int64_t at) {
    return static_cast<uint32_t>((at - t->reftime_us) / t->usperdiv) + t->divs_lastchange;
}

// The tick now, or at the stop while the timer is stopped.
uint32_t timer_current(const struct sequencer_timer* t) {
    return timer_now(t, t->running ? now_us() : t->stoptime_us);
}

// The timer starts out running at tick 0, so waits and input stamps work before any start record
// arrives.
void timer_defaults(struct sequencer_timer* t) {
    t->tempo = SEQ_TEMPO_DEFAULT;
    t->timebase = SEQ_TIMEBASE_DEFAULT;
    t->running = true;
    t->divs = t->divs_lastchange = 0;
    t->reftime_us = t->stoptime_us = now_us();
    timer_recompute(t);
}

void timer_set_tempo(struct sequencer_timer* t, int64_t tempo) {
    if (tempo < SEQ_TEMPO_MIN) tempo = SEQ_TEMPO_MIN;
    if (tempo > SEQ_TEMPO_MAX) tempo = SEQ_TEMPO_MAX;
    // The tick must be read at the old rate before reftime_us and usperdiv change, or time already
    // passed would be counted at the new rate. At 10000 microseconds a tick, 2 seconds in, tick
    // 200 is saved; doubling the tempo gives 5000, and one second later the tick is 200 + 200 =
    // 400.
    t->divs_lastchange = timer_current(t);
    t->reftime_us = now_us();
    t->tempo = static_cast<uint16_t>(tempo);
    timer_recompute(t);
}

void timer_continue(struct sequencer_timer* t) {
    if (t->running) return;
    // Moves the reference forward by the length of the stop, so the stopped time yields no ticks.
    // Stopped at 5 s and continued at 8 s, a reference of 0 becomes 3 s and counting goes on from
    // the same tick.
    t->reftime_us += now_us() - t->stoptime_us;
    t->running = true;
}

// ---- Entry mark.

void seq_state_free(struct sequencer_state* sc) {
    // Called for a record that lost the race in sequencer_enter: it was never on the list, so its
    // callout was never scheduled and nobody waits on its condition variables.
    callout_destroy(&sc->sc_callout);
    cv_destroy(&sc->wchan);
    cv_destroy(&sc->rchan);
    cv_destroy(&sc->lchan);
    seldestroy(&sc->wsel);
    seldestroy(&sc->rsel);
    mutex_destroy(&sc->lock);
    softint_disestablish(sc->sih);
    pcq_destroy(sc->pcq);
    kmem_free(sc, sizeof *sc);
}

// Finds or makes the record of dev, takes its lock and the entry mark.
int sequencer_enter(dev_t dev, struct sequencer_state** scp) {
    // Only the low seven bits of the minor select the record, so minors 1 and 129 share unit 1.
    const int unit = static_cast<int>(devsw_minor(dev) & 0x7f);
    struct sequencer_state* sc = nullptr;
    struct sequencer_state* fresh = nullptr;
    for (;;) {
        mutex_enter(&sequencer_lock);
        for (struct sequencer_state* s : seq_list(sequencer_list))
            if (s->unit == unit) sc = s;
        // The list is searched again on the second pass before the new record goes in, so two
        // threads opening the same unit for the first time end up with one record. The loser keeps
        // its own in fresh and frees it below.
        if (sc == nullptr && fresh != nullptr) {
            sc = fresh;
            fresh = nullptr;
            seq_list(sequencer_list).insert_head(sc);
        }
        mutex_exit(&sequencer_lock);
        if (sc != nullptr) break;
        // First use: made outside the list lock, which must not sleep.
        fresh = static_cast<struct sequencer_state*>(kmem_zalloc(sizeof *fresh, KM_SLEEPOK));
        if (fresh == nullptr) return ENXIO;
        fresh->pcq = pcq_create(SEQ_MAXQ, KM_SLEEPOK);
        fresh->sih = softint_establish(SOFTINT_NET | SOFTINT_MPSAFE, seq_softintr_entry, fresh);
        // Either of the two may be missing, so each is released only if it was made.
        if (fresh->pcq == nullptr || fresh->sih == nullptr) {
            if (fresh->pcq != nullptr) pcq_destroy(fresh->pcq);
            if (fresh->sih != nullptr) softint_disestablish(fresh->sih);
            kmem_free(fresh, sizeof *fresh);
            return ENXIO;
        }
        fresh->unit = unit;
        callout_init(&fresh->sc_callout, CALLOUT_MPSAFE);
        callout_setfunc(&fresh->sc_callout, seq_timeout_entry, fresh);
        mutex_init(&fresh->lock, MUTEX_DEFAULT, SPL_NONE);
        cv_init(&fresh->wchan, "midiseqw");
        cv_init(&fresh->rchan, "midiseqr");
        cv_init(&fresh->lchan, "midiseql");
        selinit(&fresh->wsel);
        selinit(&fresh->rsel);
        // Ticks are unsigned 32-bit values held in a wider signed field, so -1 equals none of them
        // and the first message always gets a stamp record.
        fresh->input_stamp = -1;
    }
    if (fresh != nullptr) seq_state_free(fresh);  // another thread made it first
    mutex_enter(&sc->lock);
    while (sc->dvlock) cv_wait(&sc->lchan, &sc->lock);
    // From here the caller owns both the lock and the mark and must end with sequencer_exit. On an
    // error return it owns neither.
    sc->dvlock = 1;
    if (sc->dying) {
        sc->dvlock = 0;
        // Every entry waiting for the mark is woken, so that each can find the record dying and
        // leave too.
        cv_broadcast(&sc->lchan);
        mutex_exit(&sc->lock);
        return EIO;
    }
    *scp = sc;
    return 0;
}

// Needs the lock held and the mark owned. Waking one waiter is enough, since only one can take the
// mark; it passes the wakeup on when it leaves.
void sequencer_exit(struct sequencer_state* sc) {
    sc->dvlock = 0;
    cv_signal(&sc->lchan);
    mutex_exit(&sc->lock);
}

// Drops the entry mark and the lock for a blocking wait (timo 0: none,
// interruptible unless uninterruptible), then takes both again.
int sequencer_sleep(struct sequencer_state* sc, kcondvar_t* cv, int timo) {
    // Giving up the mark lets other entries in during the wait, for instance a reader while a
    // writer waits for room. The state may therefore have changed on return, and callers test
    // their condition again in a loop. Lock and mark are held again on every return, errors
    // included, so the caller's sequencer_exit is right in all cases.
    sc->dvlock = 0;
    cv_signal(&sc->lchan);
    const int error = timo == 0 ? cv_wait_sig(cv, &sc->lock) : cv_timedwait_sig(cv, &sc->lock, timo);
    while (sc->dvlock) cv_wait(&sc->lchan, &sc->lock);
    sc->dvlock = 1;
    if (error != 0) return error;
    return sc->dying ? EIO : 0;
}

// Runs with the lock dropped and the entry mark kept.
int unlocked_uiomove(struct sequencer_state* sc, void* buf, size_t n, struct uio* uio) {
    // The copy can fault and sleep, which must not happen under a lock the softint and the callout
    // need. The buffer must be the caller's own, not a queue slot, because the queues can change
    // meanwhile.
    mutex_exit(&sc->lock);
    const int error = uiomove(buf, n, uio);
    mutex_enter(&sc->lock);
    return error;
}

void seq_sigio(struct sequencer_state* sc) {
    // The record stores a pid and not a process pointer, so the process may have exited; it is
    // looked up each time, and proc_lock is held until the signal is posted so that it cannot go
    // away in between.
    const int32_t pid = sc->async;
    if (pid == 0) return;
    mutex_enter(proc_lock);
    if (struct proc* p = proc_find(pid)) psignal(p, SIGIO);
    mutex_exit(proc_lock);
}

// The lock must be held: NOTE_SUBMIT tells filt_seqwrite not to take it again.
void wake_writers(struct sequencer_state* sc) {
    cv_broadcast(&sc->wchan);
    selnotify(&sc->wsel, POLLOUT | POLLWRNORM, NOTE_SUBMIT);
    seq_sigio(sc);
}

void wake_readers(struct sequencer_state* sc) {
    cv_broadcast(&sc->rchan);
    selnotify(&sc->rsel, POLLIN | POLLRDNORM, NOTE_SUBMIT);
    seq_sigio(sc);
}

// ---- Output.

int port_write(struct sequencer_state* sc, int port, const uint8_t* bytes, int n) {
    if (n == 0) return 0;
    // The message is copied because midi_writebytes takes a writable buffer. At most 8 bytes fit,
    // so callers with longer data have to split it.
    uint8_t buf[8];
    libkern::memcpy(buf, bytes, static_cast<size_t>(n));
    return midi_writebytes(sc->devs[port]->unit, buf, n);
}

int port_msg(struct sequencer_state* sc, int port, uint8_t a, uint8_t b) {
    const uint8_t m[2] = {a, b};
    return port_write(sc, port, m, 2);
}

int port_msg(struct sequencer_state* sc, int port, uint8_t a, uint8_t b, uint8_t c) {
    const uint8_t m[3] = {a, b, c};
    return port_write(sc, port, m, 3);
}

void seq_reset(struct sequencer_state* sc) {
    // For each of the 16 channels, controller 123 turns all notes off, 121 resets the controllers,
    // and the bend bytes 0x00 0x40 make 0x2000, the centre. Write errors are ignored so that one
    // port does not keep the others from being reset.
    for (int p = 0; p < sc->nmidi; p++)
        for (uint8_t ch = 0; ch < 16; ch++) {
            (void)port_msg(sc, p, static_cast<uint8_t>(0xb0 | ch), 123, 0);
            (void)port_msg(sc, p, static_cast<uint8_t>(0xb0 | ch), 121, 0);
            (void)port_msg(sc, p, static_cast<uint8_t>(0xe0 | ch), 0x00, 0x40);
        }
}

int seq_input_event(struct sequencer_state* sc, const union seq_event_rec* ev) {
    // Input never waits for a reader: with the queue full the record is not stored and the caller
    // gets ENOMEM.
    if (q_full(&sc->inq)) return ENOMEM;
    q_put(&sc->inq, ev);
    wake_readers(sc);
    return 0;
}

// Waits for tick `target`: arms the callout unless the time has come.
void seq_timer_waitabs(struct sequencer_state* sc, uint32_t target) {
    struct sequencer_timer* t = &sc->timer;
    // The target is recorded even if it has already passed, because the next relative wait counts
    // from it.
    t->divs = target;
    // The wait's end in uptime. With reftime_us at 2 s, divs_lastchange 100 and 10000 microseconds
    // a tick, target 150 falls at 2.5 s. The subtraction is done in signed 64 bits, so a target
    // before the last rate change gives a past time instead of a huge one.
    const int64_t when = t->reftime_us +
                         (static_cast<int64_t>(target) - static_cast<int64_t>(t->divs_lastchange)) *
                             static_cast<int64_t>(t->usperdiv);
    const int64_t delta = when - now_us();
    if (delta <= 0) return;
    // Never short: the callout's first tick may be a partial one, and the
    // records behind this one play as soon as it runs.
    const struct timeval tv = {static_cast<time_t>(delta / 1000000), static_cast<suseconds_t>(delta % 1000000)};
    const int ticks = tvtohz(&tv);
    if (ticks <= 0) return;
    // This flag is what stops seq_startoutput; seq_timeout clears it when the wait is over.
    sc->timeout = true;
    callout_schedule(&sc->sc_callout, ticks);
}

int seq_do_timing(struct sequencer_state* sc, const union seq_event_rec* ev) {
    struct sequencer_timer* t = &sc->timer;
    const uint32_t param = le32(&ev->arr[4]);
    switch (ev->arr[1]) {
    case TMR_RESET:
        // Restarts the count at tick 0 but leaves the running state alone, unlike TMR_START, which
        // also sets it.
        t->divs = t->divs_lastchange = 0;
        t->reftime_us = now_us();
        return 0;
    case TMR_WAIT_REL:
        // Relative to the previous target and not to the present tick, so lateness does not add
        // up: two waits of 50 after a reset aim at ticks 50 and 100 even if the first one ran
        // late.
        seq_timer_waitabs(sc, t->divs + param);
        return 0;
    case TMR_WAIT_ABS:
        seq_timer_waitabs(sc, param);
        return 0;
    case TMR_STOP:
        t->stoptime_us = now_us();
        t->running = false;
        return 0;
    case TMR_START:
        t->reftime_us = now_us();
        t->divs = t->divs_lastchange = 0;
        t->running = true;
        return 0;
    case TMR_CONTINUE:
        timer_continue(t);
        return 0;
    case TMR_TEMPO:
        timer_set_tempo(t, static_cast<int32_t>(param));
        return 0;
    case TMR_ECHO:
        // The record comes back to the reader when the output reaches it, so a program can tell
        // how far playback has come.
        return seq_input_event(sc, ev);
    default:
        return EINVAL;
    }
}

int seq_do_sysex(struct sequencer_state* sc, int port, const uint8_t* data) {
    struct seq_port* md = sc->devs[port];
    int error = 0;
    // A message may span several records, and in_sysex remembers per port that the opening 0xf0
    // has been sent.
    if (!md->in_sysex) {
        const uint8_t f0 = 0xf0;
        error = port_write(sc, port, &f0, 1);
        md->in_sysex = 1;
    }
    int n = 0;
    while (n < 6 && data[n] != 0xff) n++;
    if (error == 0) error = port_write(sc, port, data, n);
    // A record carries up to six bytes, with 0xff marking unused ones. Data 43 12 00 f7 ff ff
    // sends four bytes, and the short count ends the message; six used bytes end it only if the
    // last is 0xf7, otherwise the next record continues it.
    if (n < 6 || data[5] == 0xf7) md->in_sysex = 0;
    return error;
}

int seq_do_command(struct sequencer_state* sc, const union seq_event_rec* ev) {
    const uint8_t* b = ev->arr;
    const uint8_t cmd = b[0];
    if (cmd == SEQ_CMD_TIMER) return seq_do_timing(sc, ev);
    // A put-byte record has its data in byte 1 and the port in byte 2; the others have the port in
    // byte 1. The value indexes sc->devs, so it is checked against nmidi before any use.
    const int port = cmd == SEQ_CMD_PUTBYTE ? b[2] : b[1];
    if (cmd != SEQ_CMD_PUTBYTE && cmd != SEQ_CMD_CHN_VOICE && cmd != SEQ_CMD_CHN_COMMON && cmd != SEQ_CMD_SYSEX)
        return EINVAL;
    if (port >= sc->nmidi) return ENXIO;
    switch (cmd) {
    case SEQ_CMD_CHN_VOICE: {
        const uint8_t chan = b[3], note = b[4];
        if (chan >= 16 || note >= 0x80) return ENXIO;
        switch (b[2]) {
        case 0x80:
        case 0x90:
        case 0xa0:
            return port_msg(sc, port, static_cast<uint8_t>(b[2] | chan), note, b[5] & 0x7f);
        default:
            return EINVAL;
        }
    }
    case SEQ_CMD_CHN_COMMON: {
        const uint8_t chan = b[3], p1 = b[4];
        const uint16_t value = le16(&b[6]);
        if (chan >= 16) return ENXIO;
        switch (b[2]) {
        case 0xc0:
        case 0xd0:
            if (p1 >= 0x80) return EINVAL;
            return port_msg(sc, port, static_cast<uint8_t>(b[2] | chan), p1);
        case 0xb0:
            // Controller numbers above 127 do not fit a MIDI data byte; such a record is accepted
            // and nothing is sent.
            if (p1 >= 0x80) return 0;
            return port_msg(sc, port, static_cast<uint8_t>(0xb0 | chan), p1, value & 0x7f);
        case 0xe0:
            // The 14-bit bend goes out as two 7-bit halves, low first: 0x2000 becomes 0x00 0x40.
            return port_msg(sc, port, static_cast<uint8_t>(0xe0 | chan), value & 0x7f, (value >> 7) & 0x7f);
        default:
            return EINVAL;
        }
    }
    case SEQ_CMD_SYSEX:
        return seq_do_sysex(sc, port, &b[2]);
    default:  // put byte
        return port_write(sc, port, &b[1], 1);
    }
}

// Plays records until the queue is empty or a wait has armed the callout. The wait record itself
// is already off the queue by then, and seq_timeout calls this again for those behind it. Results
// are dropped, so a bad record does not block the rest.
void seq_startoutput(struct sequencer_state* sc) {
    union seq_event_rec ev;
    while (sc->outq.count > 0 && !sc->timeout) {
        q_get(&sc->outq, &ev);
        (void)seq_do_command(sc, &ev);
    }
}

// Returns 0 once outq is empty, although a wait taken from it last may still be armed. The sleeper
// is woken by seq_timeout when the count falls below lowat, which is at least 1, so an empty queue
// always wakes it. A signal or 60 seconds without a wakeup ends the drain with an error.
int seq_drain(struct sequencer_state* sc) {
    if (!sc->timeout) seq_startoutput(sc);
    int error = 0;
    while (sc->outq.count > 0 && error == 0) error = sequencer_sleep(sc, &sc->wchan, 60 * hz);
    return error;
}

// A whole exclusive message from the write's data (the record was 0xFD).
int seq_sysex_stream(struct sequencer_state* sc, const union seq_event_rec* ev, struct uio* uio) {
    const int port = le16(&ev->arr[2]);
    if (port >= sc->nmidi) return ENXIO;
    if (ev->arr[1] != SEQ_CMD_PUTBYTE) return EINVAL;
    size_t count = le32(&ev->arr[4]);
    // The length in the record is only an upper bound; the data really present in the write limits
    // it.
    if (count > uio->uio_resid) count = uio->uio_resid;
    if (count == 0) return EINVAL;
    uint8_t buf[128];
    int error = unlocked_uiomove(sc, buf, 1, uio);
    if (error != 0) return error;
    // The first byte is checked before anything is sent, so a wrong start leaves the port
    // untouched.
    if (buf[0] != 0xf0) return EINVAL;
    error = port_write(sc, port, buf, 1);
    count--;
    while (error == 0 && count > 0) {
        const size_t n = count < sizeof buf ? count : sizeof buf;
        error = unlocked_uiomove(sc, buf, n, uio);
        if (error != 0) break;
        count -= n;
        size_t data = 0;
        while (data < n && (buf[data] & 0x80) == 0) data++;
        // port_write takes at most 8 bytes, so 20 data bytes go out as 8, 8 and 4.
        for (size_t off = 0; off < data && error == 0; off += 8)
            error = port_write(sc, port, buf + off, static_cast<int>(data - off < 8 ? data - off : 8));
        // A byte with the high bit set ends the data, whether it is 0xf7 or some other status; it
        // is not forwarded itself.
        if (data < n) break;
    }
    // The end byte is sent even after a failed copy or write, so that the port is not left inside
    // an open message. The first error is the one returned.
    const uint8_t f7 = 0xf7;
    const int end = port_write(sc, port, &f7, 1);
    // Whatever is left of the write belongs to this message and counts as consumed.
    uio->uio_resid = 0;
    return error != 0 ? error : end;
}

// ---- Input.

void seq_softintr(struct sequencer_state* sc) {
    // The lock also makes this the sole consumer of the pcq, since sequenceropen empties it under
    // the same lock.
    mutex_enter(&sc->lock);
    // Every word waiting, not one a run: the softint is scheduled once for
    // messages that arrived together.
    while (void* item = pcq_get(sc->pcq)) {
        const uint32_t w = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(item));
        // Undoes midiseq_in's packing: 0x81403c90 gives status 0x90, data 0x3c and 0x40, and unit
        // 1. Masking the data to seven bits keeps it in MIDI range.
        const uint8_t status = w & 0xff, d1 = (w >> 8) & 0x7f, d2 = (w >> 16) & 0x7f;
        const uint8_t unit = (w >> 24) & 0x7f;
        const uint8_t chan = status & 0x0f;
        union seq_event_rec ev{};
        switch (status & 0xf0) {
        case 0x80:
        case 0x90:
        case 0xa0:
            ev = {{SEQ_CMD_CHN_VOICE, unit, static_cast<uint8_t>(status & 0xf0), chan, d1, d2, 0, 0}};
            break;
        case 0xb0:
            ev = {{SEQ_CMD_CHN_COMMON, unit, 0xb0, chan, d1, 0, d2, 0}};
            break;
        case 0xc0:
        case 0xd0:
            ev = {{SEQ_CMD_CHN_COMMON, unit, static_cast<uint8_t>(status & 0xf0), chan, d1, 0, 0, 0}};
            break;
        case 0xe0: {
            // Joins the two 7-bit halves and stores the value low byte first, as seq_do_command
            // reads it: 0x00 and 0x40 make 0x2000, stored as 00 20.
            const uint16_t v = static_cast<uint16_t>(d2 << 7 | d1);
            ev = {{SEQ_CMD_CHN_COMMON, unit, 0xe0, chan, 0, 0, static_cast<uint8_t>(v & 0xff), static_cast<uint8_t>(v >> 8)}};
            break;
        }
        default:
            // System messages, status 0xf0 and up, have no record form here and are skipped.
            continue;
        }
        const uint32_t stamp = timer_current(&sc->timer);
        // One stamp record precedes all messages of the same tick. Tick 300 is stored as 2c 01 00
        // 00 in bytes 4 to 7, where seq_do_timing would read it as an absolute wait, so a recorded
        // stream has the form of a playable one.
        if (sc->input_stamp != static_cast<int64_t>(stamp)) {
            sc->input_stamp = stamp;
            const union seq_event_rec tev = {{SEQ_CMD_TIMER, TMR_WAIT_ABS, 0, 0, static_cast<uint8_t>(stamp),
                                              static_cast<uint8_t>(stamp >> 8), static_cast<uint8_t>(stamp >> 16),
                                              static_cast<uint8_t>(stamp >> 24)}};
            (void)seq_input_event(sc, &tev);
        }
        (void)seq_input_event(sc, &ev);
    }
    mutex_exit(&sc->lock);
}

void seq_timeout(struct sequencer_state* sc) {
    mutex_enter(&sc->lock);
    if (sc->timeout) {
        // Cleared before the output resumes, since seq_startoutput does nothing while it is set; a
        // further wait record may set it again. If the flag is already clear, sequencerclose has
        // cancelled the wait and nothing is played.
        sc->timeout = false;
        seq_startoutput(sc);
    }
    // Writers are left asleep until the queue is below the mark, so they can add several records
    // at a time.
    if (sc->outq.count < static_cast<unsigned>(sc->lowat)) wake_writers(sc);
    mutex_exit(&sc->lock);
}

// ---- Ports.

struct midi_device* port_device(int unit) {
    return static_cast<struct midi_device*>(device_lookup_private(&midi_cd, unit));
}

void port_close(struct vnode* vp, int flags) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    (void)VOP_CLOSE(vp, flags, kauth_cred_get());
    (void)VOP_UNLOCK(vp);
    // Drops the reference that cdevvp gave; VOP_CLOSE undoes only the open.
    vrele(vp);
}

// Opens every MIDI unit that serves the open's direction.  Lock dropped.
void seq_open_ports(struct sequencer_state* sc, int flags) {
    const int major = devsw_name2chr("midi", nullptr, 0);
    const int units = major < 0 ? 0 : midi_unit_count();
    // With no MIDI units the open still succeeds, because sequenceropen has already set nmidi to 0
    // and devs to null.
    if (units == 0) return;
    auto** devs = static_cast<struct seq_port**>(kmem_zalloc(units * sizeof(struct seq_port*), KM_SLEEPOK));
    if (devs == nullptr) return;
    int n = 0;
    for (int unit = 0; unit < units; unit++) {
        const dev_t dev = devsw_dev(static_cast<uint32_t>(major), static_cast<uint32_t>(unit));
        struct vnode* vp;
        if (cdevvp(dev, &vp) != 0) continue;
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_OPEN(vp, flags, kauth_cred_get());
        (void)VOP_UNLOCK(vp);
        if (error != 0) {
            vrele(vp);
            // A unit that cannot be opened is passed over, so port numbers are positions in devs,
            // not units: if unit 1 of 0, 1 and 2 fails, port 1 is unit 2.
            continue;
        }
        struct midi_hw_info mi {};
        midi_getinfo(dev, &mi);
        const bool can_receive = (mi.props & MIDI_PROP_CAN_INPUT) != 0;
        struct midi_device* md = port_device(unit);
        auto* port = static_cast<struct seq_port*>(kmem_zalloc(sizeof(struct seq_port), KM_SLEEPOK));
        // A writing open takes every unit; a read-only open keeps just those that can receive. The
        // failure paths here must close the vnode, as it was opened above.
        if (!((flags & FWRITE) != 0 || ((flags & FREAD) != 0 && can_receive)) || md == nullptr || port == nullptr) {
            if (port != nullptr) kmem_free(port, sizeof *port);
            port_close(vp, flags);
            continue;
        }
        if (mi.name != nullptr) strlcpy(port->name, mi.name, sizeof port->name);
        port->voices = 128;
        port->bank_size = 128;
        port->capabilities = can_receive ? SEQ_PORT_CAN_RECEIVE : 0;
        port->unit = unit;
        port->owner = sc;
        port->vp = vp;
        mutex_enter(md->lock);
        md->seq_md = port;
        mutex_exit(md->lock);
        devs[n++] = port;
    }
    for (int i = 0; i < n; i++) {
        struct midi_device* md = port_device(devs[i]->unit);
        mutex_enter(md->lock);
        md->seqopen = 1;
        mutex_exit(md->lock);
    }
    // The finished array is published under the lock in one step, so the softint and the callout
    // do not see it half filled. ndevs keeps the allocated length, which the later free needs.
    mutex_enter(&sc->lock);
    sc->devs = devs;
    sc->ndevs = units;
    sc->nmidi = n;
    mutex_exit(&sc->lock);
}

}  // namespace

void seq_softintr_entry(void* arg) { seq_softintr(static_cast<struct sequencer_state*>(arg)); }
void seq_timeout_entry(void* arg) { seq_timeout(static_cast<struct sequencer_state*>(arg)); }

void midiseq_in(struct seq_port* md, uint8_t* msg, int count) {
    if (md == nullptr || count <= 0) return;
    struct sequencer_state* sc = md->owner;
    uint32_t w = msg[0];
    if (count > 1) w |= static_cast<uint32_t>(msg[1]) << 8;
    if (count > 2) w |= static_cast<uint32_t>(msg[2]) << 16;
    // The set top bit keeps the word from being zero, which pcq_get would return for an empty
    // queue. A note-on 90 3c 40 from unit 1 becomes 0x81403c90.
    w |= static_cast<uint32_t>(0x80 | (md->unit & 0x7f)) << 24;
    // Takes no record lock; the pcq carries the message to the softint. If the queue is full the
    // message is lost and nothing is scheduled.
    if (pcq_put(sc->pcq, reinterpret_cast<void*>(static_cast<uintptr_t>(w)))) softint_schedule(sc->sih);
}

void sequencerattach(int) { mutex_init(&sequencer_lock, MUTEX_DEFAULT, SPL_NONE); }

int sequenceropen(dev_t dev, int flags, int, struct lwp*) {
    struct sequencer_state* sc;
    int error = sequencer_enter(dev, &sc);
    if (error != 0) return error;
    if (sc->isopen) {
        sequencer_exit(sc);
        return EBUSY;
    }
    sc->async = 0;
    sc->nmidi = 0;
    sc->devs = nullptr;
    sc->ndevs = 0;
    sc->input_stamp = -1;
    sc->isopen = true;
    sc->flags = flags & (FREAD | FWRITE);
    timer_defaults(&sc->timer);
    q_clear(&sc->outq);
    q_clear(&sc->inq);
    sc->lowat = SEQ_LOWAT_DEFAULT;
    sc->timeout = false;
    // Discards messages that arrived before this open, so they do not show up as fresh input.
    while (pcq_get(sc->pcq) != nullptr) {
    }
    // Opening ports can sleep, and seq_open_ports takes this lock itself at its end. The mark
    // stays, so no other entry sees the half-open record.
    mutex_exit(&sc->lock);
    seq_open_ports(sc, flags);
    mutex_enter(&sc->lock);
    if ((sc->flags & FWRITE) != 0) seq_reset(sc);
    sequencer_exit(sc);
    return 0;
}

int sequencerclose(dev_t dev, int, int, struct lwp*) {
    struct sequencer_state* sc;
    int error = sequencer_enter(dev, &sc);
    if (error != 0) return error;
    (void)seq_drain(sc);
    // callout_halt gives up the lock while it waits for a running seq_timeout, which needs it.
    // With the flag already clear, that run sends no records.
    if (sc->timeout) {
        sc->timeout = false;
        (void)callout_halt(&sc->sc_callout, &sc->lock);
    }
    for (int i = 0; i < sc->nmidi; i++) {
        struct midi_device* md = port_device(sc->devs[i]->unit);
        if (md == nullptr) continue;
        mutex_enter(md->lock);
        md->seqopen = 0;
        // The MIDI device's pointer to the port goes first, under that device's lock; the port
        // itself is freed further down.
        if (md->seq_md == sc->devs[i]) md->seq_md = nullptr;
        mutex_exit(md->lock);
    }
    struct seq_port** devs = sc->devs;
    const int n = sc->nmidi, ndevs = sc->ndevs, flags = sc->flags;
    // The fields are emptied before the lock is dropped, so nothing reached through the record can
    // use ports that are being closed.
    sc->devs = nullptr;
    sc->nmidi = sc->ndevs = 0;
    mutex_exit(&sc->lock);
    for (int i = 0; i < n; i++) {
        port_close(devs[i]->vp, flags);
        kmem_free(devs[i], sizeof(struct seq_port));
    }
    // Freed with the allocated length ndevs, which exceeds n when some units were skipped.
    if (devs != nullptr) kmem_free(devs, ndevs * sizeof(struct seq_port*));
    mutex_enter(&sc->lock);
    sc->isopen = false;
    sequencer_exit(sc);
    return 0;
}

int sequencerread(dev_t dev, struct uio* uio, int ioflag) {
    struct sequencer_state* sc;
    int error = sequencer_enter(dev, &sc);
    if (error != 0) return error;
    // Sleeping lets other entries use the queue, so the count is tested again after each wakeup.
    while (sc->inq.count == 0 && error == 0) {
        if ((ioflag & IO_NDELAY) != 0) error = EWOULDBLOCK;
        else error = sequencer_sleep(sc, &sc->rchan, 0);
    }
    // Only whole records are returned: room for 20 bytes with three records queued gives two, 16
    // bytes. Once there is something to return, the read does not wait for more.
    while (error == 0 && uio->uio_resid >= SEQ_EVENT_SIZE && sc->inq.count > 0) {
        union seq_event_rec ev;
        q_get(&sc->inq, &ev);
        error = unlocked_uiomove(sc, &ev, sizeof ev, uio);
    }
    sequencer_exit(sc);
    return error;
}

int sequencerwrite(dev_t dev, struct uio* uio, int ioflag) {
    struct sequencer_state* sc;
    int error = sequencer_enter(dev, &sc);
    if (error != 0) return error;
    while (error == 0 && uio->uio_resid >= SEQ_EVENT_SIZE) {
        // Room first: a record taken from the caller is never dropped.
        while (error == 0 && q_full(&sc->outq)) {
            // Playing what is due may make room without sleeping. While a wait is armed nothing
            // may be played, and only the callout can empty the queue.
            if (!sc->timeout) seq_startoutput(sc);
            if (!q_full(&sc->outq)) break;
            if ((ioflag & IO_NDELAY) != 0) error = EWOULDBLOCK;
            else error = sequencer_sleep(sc, &sc->wchan, 0);
        }
        if (error != 0) break;
        union seq_event_rec ev;
        // The room found above is still there after the copy: the mark keeps other writers out,
        // and the callout only removes records.
        error = unlocked_uiomove(sc, &ev, sizeof ev, uio);
        if (error != 0) break;
        // The rest of the write is raw message data, not records. It goes directly to the port
        // instead of through outq, so the record loop ends here.
        if (ev.arr[0] == SEQ_CMD_FULLSIZE) {
            error = seq_sysex_stream(sc, &ev, uio);
            break;
        }
        q_put(&sc->outq, &ev);
    }
    if (error == 0 && !sc->timeout) seq_startoutput(sc);
    sequencer_exit(sc);
    return error;
}

int sequencerioctl(dev_t dev, unsigned long cmd, void* addr, int, struct lwp* l) {
    struct sequencer_state* sc;
    int error = sequencer_enter(dev, &sc);
    if (error != 0) return error;
    struct sequencer_timer* t = &sc->timer;
    auto* ip = static_cast<int*>(addr);
    switch (cmd) {
    case SEQUENCER_RESET:
    case SEQUENCER_PANIC:
        if ((sc->flags & FWRITE) != 0) seq_reset(sc);
        break;
    case SEQUENCER_SYNC:
        // A read-only open has no output to wait for.
        if (sc->flags != FREAD) error = seq_drain(sc);
        break;
    case SEQUENCER_INFO: {
        auto* si = static_cast<struct seq_port_info*>(addr);
        // The caller passes a port number in the structure and gets the same structure filled in.
        const int32_t d = si->device;
        if (d < 0 || d >= sc->nmidi) {
            error = EINVAL;
            break;
        }
        const struct seq_port* md = sc->devs[d];
        libkern::memset(si->name, 0, sizeof si->name);
        for (int i = 0; i < 30 && md->name[i] != '\0'; i++) si->name[i] = md->name[i];
        si->synth_type = SEQ_PORT_TYPE;
        si->synth_subtype = md->subtype;
        si->nr_voices = md->voices;
        si->instr_bank_size = md->bank_size;
        si->capabilities = md->capabilities;
        break;
    }
    // Ticks per second, rounded to the nearest by adding half the divisor: tempo 100 with timebase
    // 1 gives 130 / 60 = 2, where plain division would give 1.
    case SEQUENCER_CTRLRATE:
        *ip = static_cast<int>((static_cast<uint32_t>(t->tempo) * t->timebase + 30) / 60);
        break;
    case SEQUENCER_NRSYNTHS:
    case SEQUENCER_NRMIDIS:
        *ip = sc->nmidi;
        break;
    // The argument is free space in bytes and a record is 8 bytes: 800 asks for 100 free records,
    // which sets the mark to 256 - 100 = 156.
    case SEQUENCER_THRESHOLD: {
        // A negative or huge argument still leaves a mark in 1..256.
        int64_t lowat = SEQ_MAXQ - (static_cast<int64_t>(*ip) >> 3);
        // A mark of 0 could never be undercut, so writers and seq_drain would not be woken.
        if (lowat < 1) lowat = 1;
        if (lowat > SEQ_MAXQ) lowat = SEQ_MAXQ;
        sc->lowat = static_cast<int>(lowat);
        break;
    }
    case SEQUENCER_OUTOFBAND: {
        if ((sc->flags & FWRITE) == 0) {
            error = EBADF;
            break;
        }
        union seq_event_rec ev;
        libkern::memcpy(&ev, addr, sizeof ev);
        // Runs at once, ahead of all queued records, and its error goes back to the caller, unlike
        // that of a queued record.
        error = seq_do_command(sc, &ev);
        break;
    }
    case SEQUENCER_GETTIME:
        *ip = static_cast<int>(timer_current(t));
        break;
    case SEQUENCER_TMR_TIMEBASE: {
        int tb = *ip;
        if (tb < 1) tb = 1;
        if (tb > SEQ_TIMEBASE_MAX) tb = SEQ_TIMEBASE_MAX;
        *ip = tb;
        // As in timer_set_tempo, the tick is fixed at the old rate first; the clamped timebase is
        // also handed back to the caller.
        t->divs_lastchange = timer_current(t);
        t->reftime_us = now_us();
        t->timebase = static_cast<uint16_t>(tb);
        timer_recompute(t);
        break;
    }
    case SEQUENCER_TMR_START:
        t->reftime_us = now_us();
        t->running = true;
        t->divs = t->divs_lastchange = 0;
        break;
    case SEQUENCER_TMR_STOP:
        t->stoptime_us = now_us();
        t->running = false;
        break;
    case SEQUENCER_TMR_CONTINUE:
        timer_continue(t);
        break;
    case SEQUENCER_TMR_TEMPO:
        timer_set_tempo(t, *ip);
        *ip = t->tempo;
        break;
    case SEQUENCER_TMR_SOURCE:
        *ip = 1;
        break;
    case SEQUENCER_TMR_METRONOME:
    case FIONBIO:
        break;
    case FIOASYNC:
        if (*ip != 0) {
            // One process at a time receives SIGIO; a second request gets EBUSY until the first is
            // cleared with a zero argument.
            if (sc->async != 0) error = EBUSY;
            else sc->async = l->l_proc->p_pid;
        } else {
            sc->async = 0;
        }
        break;
    default:
        error = EINVAL;
        break;
    }
    sequencer_exit(sc);
    return error;
}

int sequencerpoll(dev_t dev, int events, struct lwp* l) {
    struct sequencer_state* sc;
    if (sequencer_enter(dev, &sc) != 0) return POLLERR;
    int revents = 0;
    // State is tested and the waiter recorded under one hold of the lock. Wakeups are sent with
    // the lock held too, so none can slip in between.
    if ((events & (POLLIN | POLLRDNORM)) != 0) {
        if ((sc->flags & FREAD) != 0 && sc->inq.count > 0) revents |= events & (POLLIN | POLLRDNORM);
        else selrecord(l, &sc->rsel);
    }
    if ((events & (POLLOUT | POLLWRNORM)) != 0) {
        if ((sc->flags & FWRITE) != 0 && sc->outq.count < static_cast<unsigned>(sc->lowat))
            revents |= events & (POLLOUT | POLLWRNORM);
        else selrecord(l, &sc->wsel);
    }
    sequencer_exit(sc);
    return revents;
}

namespace {

void filt_seqdetach(struct knote* kn, struct selinfo* sip) {
    auto* sc = static_cast<struct sequencer_state*>(kn->kn_hook);
    // The lock guards the list against a selnotify walking it at the same time.
    mutex_enter(&sc->lock);
    (void)note_list(sip->sel_klist).remove_if([kn](struct knote* x) { return x == kn; });
    mutex_exit(&sc->lock);
}
void filt_seqrdetach(struct knote* kn) { filt_seqdetach(kn, &static_cast<struct sequencer_state*>(kn->kn_hook)->rsel); }
void filt_seqwdetach(struct knote* kn) { filt_seqdetach(kn, &static_cast<struct sequencer_state*>(kn->kn_hook)->wsel); }

int filt_seqread(struct knote* kn, long hint) {
    auto* sc = static_cast<struct sequencer_state*>(kn->kn_hook);
    // A NOTE_SUBMIT hint comes from wake_readers, which runs with the lock held, so taking it here
    // would deadlock; other calls arrive without it.
    if (hint != NOTE_SUBMIT) mutex_enter(&sc->lock);
    const bool ready = (sc->flags & FREAD) != 0 && sc->inq.count > 0;
    if (hint != NOTE_SUBMIT) mutex_exit(&sc->lock);
    kn->kn_kevent.data = ready ? SEQ_EVENT_SIZE : 0;
    return ready;
}

int filt_seqwrite(struct knote* kn, long hint) {
    auto* sc = static_cast<struct sequencer_state*>(kn->kn_hook);
    if (hint != NOTE_SUBMIT) mutex_enter(&sc->lock);
    const bool ready = (sc->flags & FWRITE) != 0 && sc->outq.count < static_cast<unsigned>(sc->lowat);
    if (hint != NOTE_SUBMIT) mutex_exit(&sc->lock);
    // Reports one record's worth of bytes when ready, not the full room in the queue.
    kn->kn_kevent.data = ready ? SEQ_EVENT_SIZE : 0;
    return ready;
}

// No attach function is given, since sequencerkqfilter links the knote itself.
const struct filterops seqread_filtops = {1, nullptr, filt_seqrdetach, filt_seqread};
const struct filterops seqwrite_filtops = {1, nullptr, filt_seqwdetach, filt_seqwrite};

}  // namespace

int sequencerkqfilter(dev_t dev, struct knote* kn) {
    struct sequencer_state* sc;
    int error = sequencer_enter(dev, &sc);
    if (error != 0) return error;
    struct selinfo* sip = nullptr;
    switch (kn->kn_kevent.filter) {
    case EVFILT_READ:
        sip = &sc->rsel;
        kn->kn_fop = &seqread_filtops;
        break;
    case EVFILT_WRITE:
        sip = &sc->wsel;
        kn->kn_fop = &seqwrite_filtops;
        break;
    default:
        error = EINVAL;
        break;
    }
    if (sip != nullptr) {
        // The hook is how the filter and detach functions find the record, so it is set before the
        // knote goes on the list.
        kn->kn_hook = sc;
        note_list(sip->sel_klist).insert_head(kn);
    }
    sequencer_exit(sc);
    return error;
}

// DEVSW_MPSAFE means these functions are called without the kernel lock; the record's lock and
// mark do all the exclusion.
const struct cdevsw sequencer_cdevsw = {
    .d_open = sequenceropen,
    .d_close = sequencerclose,
    .d_read = sequencerread,
    .d_write = sequencerwrite,
    .d_ioctl = sequencerioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = sequencerpoll,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = sequencerkqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_OTHER | DEVSW_MPSAFE,
};
