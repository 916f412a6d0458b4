// The synthesizer layer: whole channel messages from the MIDI device become
// voice operations.  Every entry runs with the synthesizer's lock held (the
// MIDI device's lock); it is dropped only around the controller store's
// creation and destruction, which may sleep.

#include "dev/midisyn.h"

#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "lib/libkern/libkern.h"

namespace {

// Added to the score of a sounding voice in midisyn_allocvoice. As long as sequence numbers stay
// below this value, every free voice scores lower than every busy one.
constexpr uint32_t VOICE_BUSY = 0x40000000;

int midisyn_open(void* addr, int flags, void (*)(void*, int), void (*)(void*), void*);
void midisyn_close(void* addr);
int midisyn_sysrt(void*, int) { return 0; }
void midisyn_getinfo(void* addr, struct midi_hw_info* mi);
int midisyn_ioctl(void* addr, unsigned long cmd, void* data, int flags, struct lwp* l);
void midisyn_get_locks(void* addr, struct kmutex** intr, struct kmutex** thread);

int midisyn_channelmsg(void* addr, int status, int chan, uint8_t* buf, int len);
// Common and exclusive messages are accepted and dropped, as is real-time input above; only
// channel messages reach the voices.
int midisyn_commonmsg(void*, int, uint8_t*, int) { return 0; }
int midisyn_sysex(void*, uint8_t*, int) { return 0; }

void midisyn_notify(void* cookie, midictl_evt evt, uint_fast8_t chan, uint_fast16_t key);

// Picks the voice with the lowest score: the free voice allocated longest ago or, when all are
// busy, the oldest sounding one, which is taken over without a releasev call. With voice 0 busy at
// seqno 5 (score 0x40000005) and voice 1 free at seqno 9, voice 1 wins. On equal scores the lower
// index stays. The table needs at least one voice, since voice 0 is read unconditionally.
uint32_t midisyn_allocvoice(struct midisyn* ms, uint32_t chan, uint32_t note) {
    uint32_t best = 0;
    uint32_t bestscore = ms->voices[0].seqno + (ms->voices[0].inuse ? VOICE_BUSY : 0);
    for (uint32_t i = 1; i < ms->nvoice; i++) {
        const uint32_t score = ms->voices[i].seqno + (ms->voices[i].inuse ? VOICE_BUSY : 0);
        if (score < bestscore) {
            bestscore = score;
            best = i;
        }
    }
    struct voice* v = &ms->voices[best];
    v->chan_note = MS_CHANNOTE(chan, note);
    v->seqno = ms->seqno++;
    v->inuse = true;
    return best;
}

// The sum of two levels can reach -65536, which does not fit 16 bits. Only the lower end is
// checked, so callers must pass sums that are not above the int16_cB range.
int16_cB clamp_level(int32_t level) { return level < MIDISYN_SILENCE ? MIDISYN_SILENCE : static_cast<int16_cB>(level); }

midipitch_t clamp_pitch(int64_t p) {
    if (p < 0) return 0;
    if (p > MIDIPITCH_MAX) return MIDIPITCH_MAX;
    return static_cast<midipitch_t>(p);
}

// Stands in for a driver that has attackv but no attackv_vel. The 7-bit velocity is widened to the
// 14-bit scale of midisyn_vol2cB, so 64 becomes 8192 and gives -119 cB. The result is stored in
// the voice because update_levels has to add it again when the channel level changes during the
// note.
void midisyn_attackv_vel(struct midisyn* ms, uint32_t voice, midipitch_t pitch, int16_cB level, uint32_t vel) {
    ms->voices[voice].velcB = midisyn_vol2cB(static_cast<uint_fast16_t>(vel << 7));
    ms->mets->attackv(ms, voice, pitch, clamp_level(static_cast<int32_t>(level) + ms->voices[voice].velcB));
}

// The layer clears inuse only for voices its own allocator handed out; with a driver's allocator
// that flag is left alone.
bool layer_allocates(const struct midisyn* ms) { return ms->mets->allocv == midisyn_allocvoice; }

// Adds the channel's bend and tuning offsets to the note in 64 bits, then clamps, so that extreme
// offsets end at the limits of the pitch range. Note 60 with no offsets gives 60 << 14 = 983040.
midipitch_t chan_pitch(const struct channelstate* cs, uint32_t note) {
    return clamp_pitch(static_cast<int64_t>(cs->bendout) + cs->tuning_fine + cs->tuning_coarse +
                       (static_cast<int64_t>(note) << 14));
}

void release_channel(struct midisyn* ms, uint32_t chan, uint32_t vel) {
    if (ms->voices == nullptr) return;
    for (uint32_t i = 0; i < ms->nvoice; i++) {
        struct voice* v = &ms->voices[i];
        if (!v->inuse || MS_GETCHAN(v) != chan) continue;
        if (ms->mets->releasev != nullptr) ms->mets->releasev(ms, i, vel);
        if (layer_allocates(ms)) v->inuse = false;
    }
}

void update_levels(struct midisyn* ms, uint32_t chan) {
    struct channelstate* cs = &ms->chnstate[chan];
    // While a volume or expression bit is pending the other half of the sum may be stale, so
    // nothing is sent; the derivation that clears the last bit makes the one pass over the voices.
    if (ms->mets->relevelv == nullptr || (cs->pendingreset & PEND_LEVEL) != 0 || ms->voices == nullptr) return;
    const int32_t level = clamp_level(static_cast<int32_t>(cs->volume) + cs->expression);
    for (uint32_t i = 0; i < ms->nvoice; i++) {
        struct voice* v = &ms->voices[i];
        if (v->inuse && MS_GETCHAN(v) == chan) ms->mets->relevelv(ms, i, clamp_level(v->velcB + level));
    }
}

void update_pitches(struct midisyn* ms, uint32_t chan) {
    struct channelstate* cs = &ms->chnstate[chan];
    if (ms->mets->repitchv == nullptr || (cs->pendingreset & PEND_PITCH) != 0 || ms->voices == nullptr) return;
    for (uint32_t i = 0; i < ms->nvoice; i++) {
        struct voice* v = &ms->voices[i];
        // The low byte of chan_note is the note as played, so the pitch is rebuilt from scratch
        // and repeated bends do not accumulate error.
        if (v->inuse && MS_GETCHAN(v) == chan) ms->mets->repitchv(ms, i, chan_pitch(cs, v->chan_note & 0xff));
    }
}

void derive_volume(struct midisyn* ms, uint32_t chan) {
    struct channelstate* cs = &ms->chnstate[chan];
    cs->pendingreset &= ~PEND_VOL;
    // The default 0x3200 is 100 << 7, a 7-bit volume of 100 on the 14-bit scale, which converts to
    // -42 cB.
    cs->volume = midisyn_vol2cB(midictl_read(&ms->ctl, chan, 7, 0x3200));
    update_levels(ms, chan);
}

void derive_expression(struct midisyn* ms, uint32_t chan) {
    struct channelstate* cs = &ms->chnstate[chan];
    cs->pendingreset &= ~PEND_EXP;
    // Unset expression reads as full scale, 0 cB, and so leaves the volume unchanged.
    cs->expression = midisyn_vol2cB(midictl_read(&ms->ctl, chan, 11, 0x3fff));
    update_levels(ms, chan);
}

// Combines the last wheel position with the bend range from RPN 0, so it must run after either of
// them changes.
void derive_bend(struct midisyn* ms, uint32_t chan) {
    struct channelstate* cs = &ms->chnstate[chan];
    cs->pendingreset &= ~PEND_PBS;
    // The upper seven bits hold the range in semitones and the lower seven the cents; the default
    // 0x100 is two semitones and no cents.
    const int32_t s = midictl_rpn_read(&ms->ctl, chan, 0, 0x100);
    const int32_t semis = (s >> 7) & 0x7f;
    const int32_t cents = s & 0x7f;
    const int32_t raw = cs->bendraw;
    // A full swing of 8192 times 2 is 16384, one semitone. The cents term is cents * raw / 50,
    // computed as a division by 25 and a rounding halving. With raw -8192, a range of 2 semitones
    // gives -32768, and 50 cents add -8192.
    cs->bendout = raw * semis * 2 + (((cents * raw) / 25 + 1) >> 1);
    update_pitches(ms, chan);
}

void derive_fine(struct midisyn* ms, uint32_t chan) {
    struct channelstate* cs = &ms->chnstate[chan];
    cs->pendingreset &= ~PEND_TNF;
    // The 14-bit value is centred on 0x2000 and doubled, so its span is one semitone either way: 0
    // gives -16384.
    cs->tuning_fine = (static_cast<int32_t>(midictl_rpn_read(&ms->ctl, chan, 1, 0x2000)) - 0x2000) * 2;
    update_pitches(ms, chan);
}

void derive_coarse(struct midisyn* ms, uint32_t chan) {
    struct channelstate* cs = &ms->chnstate[chan];
    cs->pendingreset &= ~PEND_TNC;
    // Only the upper seven bits count, as whole semitones around 0x40: 0x2080 >> 7 is 65, which
    // gives +16384.
    cs->tuning_coarse = ((static_cast<int32_t>(midictl_rpn_read(&ms->ctl, chan, 2, 0x2000)) >> 7) - 0x40) * 0x4000;
    update_pitches(ms, chan);
}

void reset_channel(struct midisyn* ms, uint32_t chan) {
    struct channelstate* cs = &ms->chnstate[chan];
    // Marking everything pending first lets the derivations run one after another with a single
    // relevel pass, after expression, and a single repitch pass, after coarse tuning.
    cs->pendingreset |= PEND_ALL;
    derive_volume(ms, chan);
    derive_expression(ms, chan);
    // Must precede derive_bend, which multiplies by this value.
    cs->bendraw = 0;
    derive_bend(ms, chan);
    derive_fine(ms, chan);
    derive_coarse(ms, chan);
}

// Reached from the controller store through ctl.notify, and called directly for pitch bend, open
// and close. The driver's ctlnotice is asked first, and its answer decides whether the layer acts.
void midisyn_notify(void* cookie, midictl_evt evt, uint_fast8_t chan, uint_fast16_t key) {
    auto* ms = static_cast<struct midisyn*>(cookie);
    if (chan >= MIDI_MAX_CHANS || ms->chnstate == nullptr) return;
    struct channelstate* cs = &ms->chnstate[chan];
    const bool handled = ms->mets->ctlnotice != nullptr && ms->mets->ctlnotice(ms, evt, chan, key) != 0;
    // A reset goes on to the layer's own derivation even when the driver reports it handled. Any
    // other handled event stops here, including notes off and sound off, whose voices are then
    // left to the driver.
    if (handled && evt != MIDICTL_RESET) {
        // The synthesizer took it over: keep the layer's share neutral.
        switch (evt) {
        case MIDICTL_CTLR:
            if (key == 7) cs->volume = 0;
            if (key == 11) cs->expression = 0;
            break;
        case MIDICTL_RPN:
            if (key == 0) cs->bendout = 0;
            if (key == 1) cs->tuning_fine = 0;
            if (key == 2) cs->tuning_coarse = 0;
            break;
        default:
            break;
        }
        return;
    }
    switch (evt) {
    case MIDICTL_CTLR:
        if (key == 7) derive_volume(ms, chan);
        else if (key == 11) derive_expression(ms, chan);
        break;
    case MIDICTL_RPN:
        if (key == 0) derive_bend(ms, chan);
        else if (key == 1) derive_fine(ms, chan);
        else if (key == 2) derive_coarse(ms, chan);
        break;
    case MIDICTL_RESET:
        reset_channel(ms, chan);
        break;
    case MIDICTL_NOTES_OFF:
        release_channel(ms, chan, 0x40);
        break;
    case MIDICTL_SOUND_OFF:
        release_channel(ms, chan, 0x7f);
        break;
    default:
        break;
    }
}

int midisyn_channelmsg(void* addr, int status, int chan, uint8_t* buf, int len) {
    auto* ms = static_cast<struct midisyn*>(addr);
    if (chan < 0 || chan >= MIDI_MAX_CHANS || ms->chnstate == nullptr) return 0;
    struct channelstate* cs = &ms->chnstate[chan];
    // Data bytes absent from a short message read as 0.
    const uint32_t d1 = len > 1 ? buf[1] & 0x7f : 0;
    const uint32_t d2 = len > 2 ? buf[2] & 0x7f : 0;
    switch (status) {
    case 0x90: {
        if (ms->mets->allocv == nullptr || ms->mets->attackv_vel == nullptr) return 0;
        const uint32_t voice = ms->mets->allocv(ms, chan, d1);
        // An index outside the table is how an allocator refuses the note, which is then dropped.
        if (voice >= ms->nvoice) return 0;
        // A driver's own attackv_vel may apply velocity itself, so the stored share starts at 0;
        // the layer's wrapper overwrites it.
        if (ms->voices != nullptr) ms->voices[voice].velcB = 0;
        const midipitch_t pitch = chan_pitch(cs, d1);
        const int16_cB level = clamp_level(static_cast<int32_t>(cs->volume) + cs->expression);
        ms->mets->attackv_vel(ms, voice, pitch, level, d2);
        break;
    }
    case 0x80:
        if (ms->voices == nullptr) break;
        for (uint32_t i = 0; i < ms->nvoice; i++) {
            struct voice* v = &ms->voices[i];
            if (!v->inuse || v->chan_note != MS_CHANNOTE(static_cast<uint32_t>(chan), d1)) continue;
            if (ms->mets->releasev != nullptr) ms->mets->releasev(ms, i, d2);
            if (layer_allocates(ms)) v->inuse = false;
            // One release per message: if the same note was started twice, it holds two voices and
            // each note-off ends one of them.
            break;
        }
        break;
    case 0xB0: {
        uint8_t ctlval[2] = {static_cast<uint8_t>(d1), static_cast<uint8_t>(d2)};
        // The store reports an accepted change back through midisyn_notify, which updates the
        // channel state.
        midictl_change(&ms->ctl, static_cast<uint_fast8_t>(chan), ctlval);
        break;
    }
    case 0xC0:
        if (ms->mets->pgmchg != nullptr) ms->mets->pgmchg(ms, chan, d1);
        break;
    case 0xE0:
        // The first data byte is the low half: bytes 0 and 64 make 0x2000, which is the centre and
        // becomes 0.
        cs->bendraw = static_cast<int16_t>(static_cast<int32_t>(d1 | d2 << 7) - 0x2000);
        // Wheel movement is announced as a change of RPN 0, since both end in the same bendout;
        // the driver's ctlnotice therefore sees it too.
        midisyn_notify(ms, MIDICTL_RPN, static_cast<uint_fast8_t>(chan), 0);
        break;
    default:
        break;
    }
    return 0;
}

// Exempt: the MIDI layer calls the entry holding the device lock, reached
// only through the untyped record; it is dropped around the store's set-up.
int midisyn_open(void* addr, int flags, void (*)(void*, int), void (*)(void*), void*) NO_THREAD_SAFETY_ANALYSIS {
    auto* ms = static_cast<struct midisyn*>(addr);
    mutex_exit(ms->lock);
    // Must be set before midictl_open, which panics without a lock; midisyn_init leaves it null.
    ms->ctl.lock = ms->lock;
    int error = midictl_open(&ms->ctl);
    if (error != 0) {
        mutex_enter(ms->lock);
        return error;
    }
    auto* cs = static_cast<struct channelstate*>(kmem_zalloc(MIDI_MAX_CHANS * sizeof(struct channelstate), KM_SLEEPOK));
    mutex_enter(ms->lock);
    if (cs == nullptr) {
        mutex_exit(ms->lock);
        midictl_close(&ms->ctl);
        mutex_enter(ms->lock);
        return ENOMEM;
    }
    // Published with the lock held; until then midisyn_notify and midisyn_channelmsg return early
    // on the null pointer.
    ms->chnstate = cs;
    error = ms->mets->open != nullptr ? ms->mets->open(ms, flags) : 0;
    // Fills in levels and pitches from stored values or defaults before the first note; a zeroed
    // record would mean full volume.
    for (uint32_t chan = 0; chan < MIDI_MAX_CHANS; chan++) midisyn_notify(ms, MIDICTL_RESET, static_cast<uint_fast8_t>(chan), 0);
    return error;
}

// Exempt: the MIDI layer calls the entry holding the device lock, reached
// only through the untyped record; it is dropped around the store's set-up.
void midisyn_close(void* addr) NO_THREAD_SAFETY_ANALYSIS {
    auto* ms = static_cast<struct midisyn*>(addr);
    // Voices are silenced while the channel state and the driver are still there, because
    // midisyn_notify does nothing once chnstate is null.
    for (uint32_t chan = 0; chan < MIDI_MAX_CHANS; chan++) midisyn_notify(ms, MIDICTL_SOUND_OFF, static_cast<uint_fast8_t>(chan), 0);
    if (ms->mets->close != nullptr) ms->mets->close(ms);
    struct channelstate* cs = ms->chnstate;
    // Cleared before the lock is dropped, so that a message arriving during the teardown finds no
    // state instead of memory about to be freed.
    ms->chnstate = nullptr;
    mutex_exit(ms->lock);
    midictl_close(&ms->ctl);
    if (cs != nullptr) kmem_free(cs, MIDI_MAX_CHANS * sizeof(struct channelstate));
    mutex_enter(ms->lock);
}

void midisyn_getinfo(void* addr, struct midi_hw_info* mi) {
    auto* ms = static_cast<struct midisyn*>(addr);
    // Points into the record, so the name is valid only as long as the record is.
    mi->name = ms->name;
    mi->props = 0;
    midi_register_hw_if_ext(&midisyn_hw_if_ext);
}

int midisyn_ioctl(void* addr, unsigned long cmd, void* data, int flags, struct lwp* l) {
    auto* ms = static_cast<struct midisyn*>(addr);
    if (ms->mets->ioctl == nullptr) return EINVAL;
    return ms->mets->ioctl(ms, cmd, data, flags, l);
}

// There is a single lock, reported as the interrupt lock; the thread lock is null.
void midisyn_get_locks(void* addr, struct kmutex** intr, struct kmutex** thread) {
    auto* ms = static_cast<struct midisyn*>(addr);
    *intr = ms->lock;
    *thread = nullptr;
}

}  // namespace

const struct midi_hw_if midisyn_hw_if = {
    midisyn_open, midisyn_close, midisyn_sysrt, midisyn_getinfo, midisyn_ioctl, midisyn_get_locks,
};

const struct midi_hw_extension midisyn_hw_if_ext = {
    midisyn_channelmsg, midisyn_commonmsg, midisyn_sysex, 0,
};

// Needs mets and nvoice set by the driver. Afterwards mets points into the record itself, so the
// record must not be copied or moved.
int midisyn_init(struct midisyn* ms) {
    // The driver's table is constant; the layer fills the slots it lacks
    // into a copy kept with the record.
    ms->mets_local = *ms->mets;
    if (ms->mets_local.allocv == nullptr) {
        ms->voices = static_cast<struct voice*>(kmem_zalloc(ms->nvoice * sizeof(struct voice), KM_SLEEPOK));
        if (ms->voices == nullptr) return ENOMEM;
        // Fresh voices have seqno 0, so starting at 1 makes unused voices win over ones already
        // played and released.
        ms->seqno = 1;
        ms->mets_local.allocv = midisyn_allocvoice;
    }
    // With neither attack method the slot stays null, and midisyn_channelmsg ignores note-on
    // messages.
    if (ms->mets_local.attackv_vel == nullptr && ms->mets_local.attackv != nullptr)
        ms->mets_local.attackv_vel = midisyn_attackv_vel;
    ms->mets = &ms->mets_local;
    ms->ctl.cookie = ms;
    ms->ctl.notify = midisyn_notify;
    ms->ctl.flags = 0;
    ms->ctl.base_channel = 16;
    ms->ctl.store = nullptr;
    ms->ctl.lock = nullptr;
    return 0;
}

// The size is recomputed from nvoice, which must not have changed since midisyn_init.
void midisyn_fini(struct midisyn* ms) {
    if (ms->voices != nullptr && ms->mets->allocv == midisyn_allocvoice)
        kmem_free(ms->voices, ms->nvoice * sizeof(struct voice));
    ms->voices = nullptr;
}

int16_cB midisyn_vol2cB(uint_fast16_t vol) {
    int32_t v = static_cast<int32_t>(vol & 0x3fff);
    if (v == 0) return MIDISYN_SILENCE;
    int32_t c = 0;
    // Doubles the value into 0x2000..0x3fff, where the quadratic below applies, taking off 120 cB
    // for each doubling. An input of 1 is doubled 13 times: -1560, then -119 from the quadratic,
    // gives -1679.
    while (v <= 0x1fff) {
        v <<= 1;
        c -= 120;
    }
    // Contributes -119 at 0x2000 up to 0 at 0x3fff. The products stay within 32 bits only for v up
    // to 0x3fff, and the shift rounds negative values down.
    c += (v * (124828 - (v * 26385) / 10166) - 1347349038) >> 22;
    return static_cast<int16_cB>(c);
}

uint32_t midisyn_mp2hz18(midipitch_t pitch) {
    int64_t p = pitch;
    if (p == 0) return 0x20b404;
    int k = 0;
    // Raises the pitch by octaves into the top one, 0x1d0000..0x1fffff, and the final shift by k
    // halves the result as often. Note 69 goes up four octaves to note 117, about 7040 Hz, and
    // comes back to about 440 Hz.
    while (p <= 0x1cffff) {
        p += 0x30000;
        k++;
    }
    // This is note 122, the centre of the approximation, where d would be 0 and the division below
    // would fail.
    if (p == 0x1e8000) return static_cast<uint32_t>(0x92d5171dU) >> k;
    const int64_t d = p - 0x1e8000;
    const int64_t q1 = 967879298788LL / d;
    const int64_t s = q1 + (p - 3704981);
    const int64_t q2 = 8405905567872413LL / s;
    // The sum exceeds 31 bits near the top of the octave, so it is formed in 64 bits and shifted
    // as unsigned.
    return static_cast<uint32_t>(q2 + 0x92d5171bLL) >> k;
}
