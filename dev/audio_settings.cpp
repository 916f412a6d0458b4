// Settings of the audio device, gains, balances and ports over the
// driver's mixer devices, and the requests of the audio, control and mixer
// minors.
//
// Everything here runs with the device lock held exclusively and the
// thread-level lock held (audio_enter); the interrupt-level lock is taken
// for every change of ring state or filter chain.  Conversion chains are
// built with the thread lock released (their buffers are allocated
// sleeping) and installed under both locks.

#include "dev/auconv.h"
#include "dev/audiovar.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/lock_annotations.h"
#include "sys/lwp.h"
#include "sys/pmf.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"

namespace {

constexpr int DVA_SYSTEM = 1;
// Each filter stage gets one buffer of this size, whatever its format; make_stream trims the
// usable part to whole frames.
constexpr int AU_FILTER_BUFSIZE = 65536;

using mixer_list = islist<&audio_mixer_async::next>;

// The unspecified value marks a field the caller leaves as it is. The settings code tests for it
// before it takes any field, so a request can change one value and carry markers in the rest.
bool unspec32(uint32_t v) { return v == AUDIO_UNSPEC32; }
bool unspec8(uint8_t v) { return v == AUDIO_UNSPEC8; }

// Bytes of one sample across all channels, with the precision rounded up to whole bytes: 24-bit
// stereo is 2 * 3 = 6, and 4-bit mono is 1. The result is never below 1, because make_stream
// divides by it and a format with no channels would give 0.
int frame_bytes(const struct audio_format_params& p) {
    int n = int(p.channels) * int((p.precision + 7) / 8);
    return n > 0 ? n : 1;
}

// An empty intermediate stream of `p`: a whole number of frames of the
// 64 KiB buffer.  ENOMEM when the buffer cannot be had.
int make_stream(struct audio_stream* s, const struct audio_format_params& p) {
    // Zeroing comes before the allocation so that a failed call leaves start null, which is how
    // destroy_chain tells that there is no stream to release.
    memset(s, 0, sizeof(*s));
    auto* buf = static_cast<uint8_t*>(kmem_alloc(AU_FILTER_BUFSIZE, KM_SLEEPOK));
    if (buf == nullptr) return ENOMEM;
    const int frame = frame_bytes(p);
    s->bufsize = AU_FILTER_BUFSIZE;
    s->start = buf;
    // The end is pulled back to a frame boundary so that a wrap never splits a frame. With 6-byte
    // frames, 65536 / 6 is 10922 frames and the end lies at 65532, while bufsize still records the
    // whole allocation.
    s->end = buf + (AU_FILTER_BUFSIZE / frame) * frame;
    s->inp = s->outp = buf;
    s->used = 0;
    s->param = p;
    return 0;
}

// Releases the first n stages of a chain, last one first, so a filter goes before the one it
// fetches from. Either half of a stage may be missing: a build that stops midway leaves a null
// filter or a stream without a buffer, and both are skipped.
void destroy_chain(struct stream_filter** f, struct audio_stream* s, int n) {
    for (int i = n - 1; i >= 0; i--) {
        if (f[i] != nullptr) f[i]->dtor(f[i]);
        f[i] = nullptr;
        if (s[i].start != nullptr) audio_stream_dtor(&s[i]);
    }
}

// Gives the driver an empty list along with the functions it can call to add stages. If it adds
// none, req_size stays 0 and the ring carries the user's format directly.
void init_filter_list(stream_filter_list_t* list) {
    memset(list, 0, sizeof(*list));
    list->append = stream_filter_list_append;
    list->prepend = stream_filter_list_prepend;
    list->set = stream_filter_list_set;
}

// Holds the driver's count to 0..AUDIO_MAX_FILTERS, since the result indexes fixed arrays of that
// size both here and in the softc.
int list_count(const stream_filter_list_t* list) {
    int n = list->req_size;
    if (n < 0) return 0;
    return n > AUDIO_MAX_FILTERS ? AUDIO_MAX_FILTERS : n;
}

// Swaps a built chain of `n` filters into the play or record slots under
// both locks and frees the chain it replaces after them.  Play filters read
// their own stream (the user writes into the first); record filters read
// the one before them, the first the ring (the user reads the last).
// Entered with the thread lock released; it is held on return.
void install_chain(struct audio_softc* sc, bool play, struct stream_filter* const* f, const struct audio_stream* s,
                   int n, const struct audio_format_params& ring_param) NO_THREAD_SAFETY_ANALYSIS {
    struct stream_filter** curf = play ? sc->play_filters : sc->rec_filters;
    struct audio_stream* curs = play ? sc->play_streams : sc->rec_streams;
    int* curn = play ? &sc->play_nfilters : &sc->rec_nfilters;
    struct audio_ringbuffer* ring = play ? &sc->play_ring : &sc->rec_ring;
    // The old chain is moved to the stack so that it can be destroyed once the locks are dropped.
    // The copies below cover all AUDIO_MAX_FILTERS slots rather than just n, so the caller's
    // arrays must be null and zero past n; that also clears slots a longer old chain had used.
    struct stream_filter* oldf[AUDIO_MAX_FILTERS];
    struct audio_stream olds[AUDIO_MAX_FILTERS];
    mutex_enter(sc->thread_lock);
    mutex_enter(sc->intr_lock);
    const int oldn = *curn;
    memcpy(oldf, curf, sizeof(oldf));
    memcpy(olds, curs, sizeof(olds));
    memcpy(curf, f, sizeof(oldf));
    memcpy(curs, s, sizeof(olds));
    *curn = n;
    // Inputs are wired only after the copy because they must point at the softc's streams. The
    // caller's array is on its stack and is gone once the setup returns.
    for (int i = 0; i < n; i++) {
        struct audio_stream* in = play ? &curs[i] : i == 0 ? &ring->s : &curs[i - 1];
        curf[i]->set_inputbuffer(curf[i], in);
    }
    // The ring takes the hardware side format while both locks are held, so the interrupt side
    // never sees the new chain with the old ring format.
    ring->s.param = ring_param;
    // The user's end of the path is the ring itself without filters, the first stream for play and
    // the last one for record. Other code compares this pointer with the ring's stream to tell
    // whether a chain is in use.
    struct audio_stream* us = n == 0 ? &ring->s : play ? &curs[0] : &curs[n - 1];
    (play ? sc->play_ustream : sc->rec_ustream) = us;
    mutex_exit(sc->intr_lock);
    mutex_exit(sc->thread_lock);
    destroy_chain(oldf, olds, oldn);
    // Taken again because the callers return to code that expects the thread lock to be held.
    mutex_enter(sc->thread_lock);
}

// Builds the play chain that the driver's list asks for and installs it.
// The thread lock is held on entry and on return; EINVAL leaves the old
// chain in place.
int audio_setup_pfilters(struct audio_softc* sc, const struct audio_format_params* user, stream_filter_list_t* list)
    NO_THREAD_SAFETY_ANALYSIS {
    // From here to install_chain only local arrays are filled, so a failure can throw away the new
    // stages without touching the chain in use.
    const int n = list_count(list);
    struct stream_filter* pf[AUDIO_MAX_FILTERS] = {};
    struct audio_stream ps[AUDIO_MAX_FILTERS];
    memset(ps, 0, sizeof(ps));

    mutex_exit(sc->thread_lock);
    // This is the format that enters the next stage. It starts as the user's and becomes each
    // stage's output format in turn.
    struct audio_format_params from = *user;
    int made = 0;
    bool failed = false;
    // The driver's list runs from the hardware side to the user side, so play walks it backwards.
    // With two entries, stage 0 uses filters[1] and converts the user's format to
    // filters[1].param, and stage 1 uses filters[0] and converts that to filters[0].param, the
    // format the ring then gets.
    for (int i = 0; i < n; i++) {
        auto& entry = list->filters[n - 1 - i];
        // Counted before anything in this round can fail, so that destroy_chain also covers the
        // stage that is only half built.
        made = i + 1;
        // The check also rewrites alias encodings in the entry, so the factory sees the settled
        // form.
        if (entry.factory == nullptr || audio_check_params(&entry.param) != 0) {
            failed = true;
            break;
        }
        pf[i] = entry.factory(sc, &from, &entry.param);
        // A play stream holds the input of its filter, so its frame size comes from the format
        // before the conversion.
        if (pf[i] == nullptr || make_stream(&ps[i], from) != 0) {
            failed = true;
            break;
        }
        // Each later stage pulls its data from the one before it. Stage 0 has no fetcher set here,
        // as it is the end the user's data comes in by.
        if (i > 0) pf[i]->set_fetcher(pf[i], &pf[i - 1]->base);
        from = entry.param;
    }
    if (failed) {
        destroy_chain(pf, ps, made);
        // The failure path must take the lock back as well, since the caller goes on as its holder
        // whatever the result.
        mutex_enter(sc->thread_lock);
        return EINVAL;
    }

    // Without filters nothing converts between user and hardware, so the ring has to run in the
    // user's own format.
    install_chain(sc, true, pf, ps, n, n > 0 ? list->filters[0].param : *user);
    return 0;
}

// The record chain: hardware format at entry 0, the user's after the last.
int audio_setup_rfilters(struct audio_softc* sc, const struct audio_format_params* user, stream_filter_list_t* list)
    NO_THREAD_SAFETY_ANALYSIS {
    const int n = list_count(list);
    struct stream_filter* rf[AUDIO_MAX_FILTERS] = {};
    struct audio_stream rs[AUDIO_MAX_FILTERS];
    memset(rs, 0, sizeof(rs));

    mutex_exit(sc->thread_lock);
    int made = 0;
    bool failed = false;
    // Record reads the list forwards, as data moves from the hardware to the user. With two
    // entries, stage 0 converts filters[0].param to filters[1].param and stage 1 converts
    // filters[1].param to the user's format.
    for (int i = 0; i < n; i++) {
        auto& entry = list->filters[i];
        made = i + 1;
        if (entry.factory == nullptr || audio_check_params(&entry.param) != 0) {
            failed = true;
            break;
        }
        // In this direction an entry's param is the input of its filter. The output is the input
        // of the next stage or, for the last one, what the user asked for.
        const struct audio_format_params* to = i + 1 < n ? &list->filters[i + 1].param : user;
        rf[i] = entry.factory(sc, &entry.param, to);
        // A record stream holds the output of its filter, the opposite of the play side, so it is
        // sized for the target format.
        if (rf[i] == nullptr || make_stream(&rs[i], *to) != 0) {
            failed = true;
            break;
        }
        if (i > 0) rf[i]->set_fetcher(rf[i], &rf[i - 1]->base);
    }
    if (failed) {
        destroy_chain(rf, rs, made);
        mutex_enter(sc->thread_lock);
        return EINVAL;
    }

    install_chain(sc, false, rf, rs, n, n > 0 ? list->filters[0].param : *user);
    return 0;
}

pid_t_k curpid() { return curlwp->l_proc->p_pid; }

// Asks the driver for the present state of one control. The structure is cleared first, so no
// stale bytes reach the driver; on an error its contents must not be used.
int read_control(struct audio_softc* sc, struct mixer_control* ct, int dev, int type) {
    memset(ct, 0, sizeof(*ct));
    ct->dev = dev;
    ct->type = type;
    return sc->hw_if->get_port(sc->hw_hdl, ct);
}

// The monitor level: a one-channel value; 0 when absent or unreadable.
unsigned monitor_gain(struct audio_softc* sc) {
    if (sc->monitor_port < 0) return 0;
    struct mixer_control ct;
    memset(&ct, 0, sizeof(ct));
    ct.dev = sc->monitor_port;
    ct.type = AUDIO_MIXER_VALUE;
    ct.un.value.num_channels = 1;
    if (sc->hw_if->get_port(sc->hw_hdl, &ct) != 0) return 0;
    return ct.un.value.level[AUDIO_MIXER_LEVEL_MONO];
}

// A group without a master control counts as success, so setting a gain there does nothing instead
// of failing the whole request.
int set_master(struct audio_softc* sc, struct au_port_group* g, int l, int r) {
    if (g->master_dev < 0) return 0;
    struct mixer_control ct;
    memset(&ct, 0, sizeof(ct));
    ct.dev = g->master_dev;
    return au_set_lr_value(sc, &ct, l, r);
}

int set_level(struct audio_softc* sc, int dev, int l, int r) {
    struct mixer_control ct;
    memset(&ct, 0, sizeof(ct));
    ct.dev = dev;
    return au_set_lr_value(sc, &ct, l, r);
}

int get_level(struct audio_softc* sc, int dev, int* l, int* r) {
    struct mixer_control ct;
    memset(&ct, 0, sizeof(ct));
    ct.dev = dev;
    return au_get_lr_value(sc, &ct, l, r);
}

// Leaves l and r untouched when there is no master or it can't be read. Callers therefore set
// their fallback values before the call.
void get_master(struct audio_softc* sc, struct au_port_group* g, int* l, int* r) {
    if (g->master_dev >= 0) (void)get_level(sc, g->master_dev, l, r);
}

// The play water marks the settings record asks for, in play blocks.
void set_watermarks(struct audio_softc* sc, const struct audio_settings* ai) {
    struct audio_ringbuffer* cb = &sc->play_ring;
    const bool hi = !unspec32(ai->hiwat), lo = !unspec32(ai->lowat);
    const uint32_t nblks = cb->nblks > 0 ? uint32_t(cb->nblks) : 0;
    // The cap at the ring's block count comes before the floor of 2, so a ring of 0 or 1 blocks
    // still gets a high mark of two blocks. With 1000-byte blocks and a ring of 8, a request for
    // 20 becomes 8 and is stored as 8000 bytes.
    if (hi) {
        uint32_t v = ai->hiwat;
        if (v > nblks) v = nblks;
        if (v < 2) v = 2;
        cb->hiwat = cb->blksize * int(v);
    }
    if (lo) {
        uint32_t v = ai->lowat;
        if (nblks > 0 && v > nblks - 1) v = nblks - 1;
        cb->lowat = cb->blksize * int(v);
    }
    // Keeps the low mark at least one block under the high one, even when only one of them was
    // given. With 1000-byte blocks, a high mark of 4 and a low mark of 6 end up as 4000 and 3000.
    if ((hi || lo) && cb->lowat > cb->hiwat - cb->blksize) cb->lowat = cb->hiwat - cb->blksize;
}

// Reports how far a direction has got since the last such call. It also moves stamp_last, so
// asking has a side effect: two calls in a row give 0 blocks the second time unless data moved
// between them. Callers hold the interrupt lock.
struct audio_position position_of(struct audio_ringbuffer* cb, const struct audio_stream* us, bool play) {
    struct audio_position ao;
    memset(&ao, 0, sizeof(ao));
    // Without filters the ring's own counter is in the user's format; with a chain the count kept
    // for the user's side is used.
    const unsigned bytes = us == &cb->s ? cb->stamp : cb->fstamp;
    ao.bytes = bytes;
    // Whole block numbers are subtracted, not bytes, so no block crossing is lost between calls.
    // With 1000-byte blocks, a last stamp of 2500 and a count of 5200, this gives 5 - 2 = 3.
    if (cb->blksize > 0) ao.blocks = bytes / unsigned(cb->blksize) - cb->stamp_last / unsigned(cb->blksize);
    cb->stamp_last = bytes;
    if (us == nullptr || us->start == nullptr) return ao;
    if (play) {
        // The play offset points one block past the read position and goes back to 0 once that
        // reaches the end of the stream. Record, below, reports the plain write position.
        const long off = (us->outp - us->start) + cb->blksize;
        ao.offset = off >= us->end - us->start ? 0 : uint32_t(off);
    } else {
        ao.offset = uint32_t(us->inp - us->start);
    }
    return ao;
}

}  // namespace

// ---- Parameters.

int audio_check_params(struct audio_format_params* p) {
    if (p->sample_rate == 0) return EINVAL;  // every block and rate computation divides by it
    // Aliases are first turned into one concrete encoding, which the second switch then checks.
    // The structure is changed in place, and may be even when the result is EINVAL because of a
    // later test, so callers pass a working copy and not the settings in force.
    switch (p->encoding) {
        case AUDIO_ENCODING_LEGACY_LINEAR:
            // The old linear encoding depends on the width: 8-bit samples are unsigned and wider
            // ones are signed little endian.
            p->encoding = p->precision == 8 ? AUDIO_ENCODING_ULINEAR_LE : AUDIO_ENCODING_SLINEAR_LE;
            break;
        case AUDIO_ENCODING_LEGACY_U8:
            if (p->precision != 8) return EINVAL;
            p->encoding = AUDIO_ENCODING_ULINEAR_LE;
            break;
        case AUDIO_ENCODING_SLINEAR: p->encoding = AUDIO_ENCODING_SLINEAR_LE; break;
        case AUDIO_ENCODING_ULINEAR: p->encoding = AUDIO_ENCODING_ULINEAR_LE; break;
        default: break;
    }
    switch (p->encoding) {
        case AUDIO_ENCODING_SLINEAR_LE:
        case AUDIO_ENCODING_SLINEAR_BE:
        case AUDIO_ENCODING_ULINEAR_LE:
        case AUDIO_ENCODING_ULINEAR_BE:
            if (p->precision != 8 && p->precision != 16 && p->precision != 24 && p->precision != 32) return EINVAL;
            // One byte has no byte order, so the big endian names fold into the little endian ones
            // and equal formats compare equal.
            if (p->precision == 8) {
                if (p->encoding == AUDIO_ENCODING_SLINEAR_BE) p->encoding = AUDIO_ENCODING_SLINEAR_LE;
                if (p->encoding == AUDIO_ENCODING_ULINEAR_BE) p->encoding = AUDIO_ENCODING_ULINEAR_LE;
            }
            // The significant bits must fit in the sample; fewer than the full width are allowed,
            // such as 20 in 24.
            if (p->precision < p->validbits) return EINVAL;
            break;
        case AUDIO_ENCODING_ULAW:
        case AUDIO_ENCODING_ALAW:
            if (p->precision != 8) return EINVAL;
            break;
        case AUDIO_ENCODING_ADPCM:
            if (p->precision != 4 && p->precision != 8) return EINVAL;
            break;
        // For these compressed streams the precision is not checked; only the rate and channel
        // tests apply.
        case AUDIO_ENCODING_MPEG_L1_STREAM:
        case AUDIO_ENCODING_MPEG_L1_PACKETS:
        case AUDIO_ENCODING_MPEG_L1_SYSTEM:
        case AUDIO_ENCODING_MPEG_L2_STREAM:
        case AUDIO_ENCODING_MPEG_L2_PACKETS:
        case AUDIO_ENCODING_MPEG_L2_SYSTEM:
        case AUDIO_ENCODING_AC3: break;
        default: return EINVAL;
    }
    if (p->channels < 1 || p->channels > AUDIO_MAX_CHANNELS) return EINVAL;
    return 0;
}

// ---- Settings.

namespace {

// What one settings operation carries from phase to phase.
struct setinfo_state {
    struct audio_format_params pp, rp;  // the new play and record parameters
    int np = 0, nr = 0;                 // fields changed per direction
    int setmode = 0;
    // These start as whatever is running now, and a pause change then overrides them. They survive
    // the halt, which is how restart knows what to start again.
    bool pbus = false, rbus = false;    // a direction should run afterwards
    // Set by halt_once. It keeps a second step from halting again and makes audiosetinfo rebuild
    // the buffers afterwards.
    bool cleared = false;               // transfers were halted
    bool pausechange = false;
    // Sizes and user streams from before the change; restart compares against them to decide
    // whether the water marks need computing anew.
    int oldpblksize = 0, oldrblksize = 0;
    struct audio_stream* oldpus = nullptr;
    struct audio_stream* oldrus = nullptr;
};

// Any step that needs the transfers stopped calls this just before its change, so a request that
// touches only gains never interrupts the sound.
void halt_once(struct audio_softc* sc, setinfo_state& st) {
    if (st.cleared) return;
    audio_clear_intr_unlocked(sc);
    st.cleared = true;
}

// Steps 1-2: the new parameters, validated before anything changes.
int collect_params(struct audio_softc* sc, const struct audio_settings* ai, setinfo_state& st) {
    const struct audio_dir_info* p = &ai->play;
    const struct audio_dir_info* r = &ai->record;
    // Work starts from copies of the present parameters, so fields left unspecified keep their
    // values and a rejected request leaves the softc as it was.
    st.pp = sc->play_params;
    st.rp = sc->rec_params;
    st.pbus = sc->play_running;
    st.rbus = sc->rec_running;
    // Counts each field that was given, even if its value equals the old one, so repeating the
    // present rate still goes through a full parameter change.
    auto take = [](uint32_t v, unsigned& field, int& n) {
        if (unspec32(v)) return;
        field = v;
        n++;
    };
    take(p->sample_rate, st.pp.sample_rate, st.np);
    take(r->sample_rate, st.rp.sample_rate, st.nr);
    take(p->encoding, st.pp.encoding, st.np);
    take(r->encoding, st.rp.encoding, st.nr);
    if (!unspec32(p->precision)) {
        // A requested precision sets the valid bits too; otherwise an old larger validbits would
        // make the check refuse a narrower sample.
        st.pp.precision = st.pp.validbits = p->precision;
        st.np++;
    }
    if (!unspec32(r->precision)) {
        st.rp.precision = st.rp.validbits = r->precision;
        st.nr++;
    }
    take(p->channels, st.pp.channels, st.np);
    take(r->channels, st.rp.channels, st.nr);
    // A direction that cannot be used now has its count dropped to 0. Its values are then not
    // checked, and audiosetinfo leaves its bit out of setmode.
    if (!audio_can_playback(sc)) st.np = 0;
    if (!audio_can_capture(sc)) st.nr = 0;
    int error;
    if (st.nr > 0 && (error = audio_check_params(&st.rp)) != 0) return error;
    if (st.np > 0 && (error = audio_check_params(&st.pp)) != 0) return error;
    return 0;
}

// On a device whose two directions share one format, the side being changed is copied over the
// other. If both are being changed, or neither, setmode equals neither constant and nothing is
// copied.
void same_params(struct audio_softc* sc, setinfo_state& st) {
    if (audio_get_props(sc) & AUDIO_PROP_INDEPENDENT) return;
    if (st.setmode == AUMODE_RECORD) st.pp = st.rp;
    else if (st.setmode == AUMODE_PLAY) st.rp = st.pp;
}

// Step 6: the driver's parameters and filter lists, the chains they ask
// for, then the user parameters.
int apply_params(struct audio_softc* sc, setinfo_state& st) {
    same_params(sc, st);
    stream_filter_list_t pfilters, rfilters;
    init_filter_list(&pfilters);
    init_filter_list(&rfilters);
    // The driver may rewrite both parameter sets and fill both lists, so all later steps must use
    // st and not the caller's request.
    const int error = sc->hw_if->set_params(sc->hw_hdl, st.setmode, sc->mode & (AUMODE_PLAY | AUMODE_RECORD), &st.pp,
                                            &st.rp, &pfilters, &rfilters);
    if (error != 0) return error;
    (void)audio_check_params(&st.pp);
    (void)audio_check_params(&st.rp);
    // Done again because the driver may have adjusted one side only, which would let the two
    // directions drift apart.
    same_params(sc, st);
    // A process that has mapped the play ring writes its samples straight into it, so no filter
    // could get between them and the hardware.
    if (sc->play_ring.mmapped && list_count(&pfilters) > 0) return EINVAL;
    if ((st.setmode & AUMODE_PLAY) && audio_setup_pfilters(sc, &st.pp, &pfilters) != 0) return EINVAL;
    if ((st.setmode & AUMODE_RECORD) && audio_setup_rfilters(sc, &st.rp, &rfilters) != 0) return EINVAL;
    // Recorded last, once every chain that was asked for is in place.
    sc->play_params = st.pp;
    sc->rec_params = st.rp;
    return 0;
}

// Steps 8-10: ports, gains and balances (a gain above the range is the
// range's top), the monitor level.
int apply_mixer(struct audio_softc* sc, const struct audio_settings* ai, setinfo_state& st) {
    const struct audio_dir_info* p = &ai->play;
    const struct audio_dir_info* r = &ai->record;
    int error;
    if (!unspec32(p->port)) {
        // Transfers stop before the port is switched. Gain and balance below are written while
        // sound keeps running.
        halt_once(sc, st);
        if ((error = au_set_port(sc, &sc->out_ports, p->port)) != 0) return error;
    }
    if (!unspec32(r->port)) {
        halt_once(sc, st);
        if ((error = au_set_port(sc, &sc->in_ports, r->port)) != 0) return error;
    }
    struct gain_change {
        struct au_port_group* g;
        uint32_t gain;
        uint8_t balance;
    };
    // Gain and balance are separate entries, each with the other half unspecified. They run in
    // order, so a balance entry reads back the gain an earlier entry has just set and combines
    // with it.
    const gain_change gains[] = {{&sc->out_ports, p->gain, AUDIO_UNSPEC8}, {&sc->in_ports, r->gain, AUDIO_UNSPEC8},
                                 {&sc->out_ports, AUDIO_UNSPEC32, p->balance},
                                 {&sc->in_ports, AUDIO_UNSPEC32, r->balance}};
    for (const gain_change& c : gains) {
        if (unspec32(c.gain) && unspec8(c.balance)) continue;
        unsigned gain;
        uint8_t balance;
        au_get_gain(sc, c.g, &gain, &balance);
        // The cap is applied while the value is still unsigned; a very large one would turn
        // negative in the int conversion and end up as the lowest gain rather than the highest.
        if (!unspec32(c.gain)) gain = c.gain > 255u ? 255u : c.gain;
        if (!unspec8(c.balance)) balance = c.balance;
        if ((error = au_set_gain(sc, c.g, int(gain), balance)) != 0) return error;
    }
    // A device without a monitor control ignores the value, and the request still succeeds.
    if (!unspec32(ai->monitor_gain) && sc->monitor_port >= 0) {
        struct mixer_control ct;
        memset(&ct, 0, sizeof(ct));
        ct.dev = sc->monitor_port;
        ct.type = AUDIO_MIXER_VALUE;
        ct.un.value.num_channels = 1;
        ct.un.value.level[AUDIO_MIXER_LEVEL_MONO] = uint8_t(ai->monitor_gain);
        if ((error = sc->hw_if->set_port(sc->hw_hdl, &ct)) != 0) return error;
    }
    return 0;
}

// Step 12: 0 goes back to the computed sizes; anything else is taken
// unless the driver rounds it to what the rings already have.
void apply_blocksize(struct audio_softc* sc, uint32_t blocksize, setinfo_state& st) {
    const struct audio_hw_if* hw = sc->hw_if;
    if (blocksize == 0) {
        halt_once(sc, st);
        // Clearing the flag also lets later parameter changes compute the block sizes again; while
        // it is set, apply_settings leaves them alone.
        sc->blkset = false;
        audio_calc_blksize(sc, AUMODE_RECORD);
        audio_calc_blksize(sc, AUMODE_PLAY);
        return;
    }
    sc->blkset = true;
    // Larger than the ring is a third of it either way; kept positive.
    const int bs = blocksize > uint32_t(AU_RING_SIZE) ? AU_RING_SIZE : int(blocksize);
    // If the driver would round the request to the present size in both directions, nothing is
    // halted and the sound goes on. A driver without a rounding function always takes the halt
    // below.
    if (hw->round_blocksize != nullptr &&
        hw->round_blocksize(sc->hw_hdl, bs, AUMODE_PLAY, &sc->play_ring.s.param) == sc->play_ring.blksize &&
        hw->round_blocksize(sc->hw_hdl, bs, AUMODE_RECORD, &sc->rec_ring.s.param) == sc->rec_ring.blksize)
        return;
    halt_once(sc, st);
    sc->play_ring.blksize = bs;
    sc->rec_ring.blksize = bs;
}

// Step 15, the buffers part: re-initialised after a halt or a pause
// change, and the directions that should run restarted.
int restart(struct audio_softc* sc, const setinfo_state& st) {
    // The guard holds the interrupt lock through the rebuild and both starts, and releases it on
    // every return.
    mutex_guard g(sc->intr_lock);
    int error = audio_initbufs(sc);
    if (error != 0) return error;
    // Marks are recomputed only if a block size or the user's end of a path has changed; otherwise
    // a pause or a halt would wipe out marks the user had set.
    if (sc->play_ring.blksize != st.oldpblksize || sc->rec_ring.blksize != st.oldrblksize ||
        sc->play_ustream != st.oldpus || sc->rec_ustream != st.oldrus)
        audio_calcwater(sc);
    // A pause change alone does not halt, so the direction may still be running and must not be
    // started twice. An error on the play side returns before record is tried.
    if ((sc->mode & AUMODE_PLAY) && st.pbus && !sc->play_running && (error = audiostartp(sc)) != 0) return error;
    if ((sc->mode & AUMODE_RECORD) && st.rbus && !sc->rec_running && (error = audiostartr(sc)) != 0) return error;
    return 0;
}

// Steps 3-14 after validation; the first error, later steps skipped.
int apply_settings(struct audio_softc* sc, const struct audio_settings* ai, setinfo_state& st) {
    // Setting the mode counts as a change even if no format field was given, so the driver's
    // set_params is then called as well.
    const bool modechange = st.np > 0 || st.nr > 0 || !unspec32(ai->mode);
    if (modechange) halt_once(sc, st);
    if (!unspec32(ai->mode)) {
        unsigned mode = ai->mode & (AUMODE_PLAY | AUMODE_RECORD | AUMODE_PLAY_ALL);
        // The play-all bit implies play. On a half duplex device play wins over record: asking for
        // both leaves just play.
        if (mode & AUMODE_PLAY_ALL) mode |= AUMODE_PLAY;
        if ((mode & AUMODE_PLAY) && !sc->full_duplex) mode &= ~unsigned(AUMODE_RECORD);
        sc->mode = uint8_t(mode);
    }
    int error;
    if (modechange && (error = apply_params(sc, st)) != 0) return error;
    // The computed sizes depend on the format, so a new format needs new ones, unless the user has
    // fixed the size with a request of their own.
    if ((st.np > 0 || st.nr > 0) && !sc->blkset) {
        audio_calc_blksize(sc, AUMODE_RECORD);
        audio_calc_blksize(sc, AUMODE_PLAY);
    }
    if ((error = apply_mixer(sc, ai, st)) != 0) return error;
    if (!unspec8(ai->play.pause)) {
        // Pausing keeps the direction from being restarted after a halt, and resuming asks for a
        // start even if it was not running when the request came in.
        sc->play_ring.pause = ai->play.pause != 0;
        st.pbus = ai->play.pause == 0;
        st.pausechange = true;
    }
    if (!unspec8(ai->record.pause)) {
        sc->rec_ring.pause = ai->record.pause != 0;
        st.rbus = ai->record.pause == 0;
        st.pausechange = true;
    }
    if (!unspec32(ai->blocksize)) apply_blocksize(sc, ai->blocksize, st);
    if (!unspec32(ai->mode)) {
        if (sc->mode & AUMODE_PLAY) audio_init_play(sc);
        if (sc->mode & AUMODE_RECORD) audio_init_record(sc);
    }
    const struct audio_hw_if* hw = sc->hw_if;
    // Drivers that collect changes get their commit once, after all ports, gains and sizes are in
    // place.
    if (hw->commit_settings != nullptr && (error = hw->commit_settings(sc->hw_hdl)) != 0) return error;
    // Only a request that passed every step is remembered, in the form it was given, with its
    // unspecified fields still marked.
    sc->last_settings = *ai;
    sc->last_settings_valid = true;
    return 0;
}

}  // namespace

int audiosetinfo(struct audio_softc* sc, struct audio_settings* ai) {
    if (sc->hw_if == nullptr) return ENXIO;
    setinfo_state st;
    // Up to this point only local state has changed, so an error here needs no repair.
    int error = collect_params(sc, ai, st);
    if (error != 0) return error;
    // The snapshot has to be taken before apply_settings, which may replace the chains and block
    // sizes.
    st.oldpblksize = sc->play_ring.blksize;
    st.oldrblksize = sc->rec_ring.blksize;
    st.oldpus = sc->play_ustream;
    st.oldrus = sc->rec_ustream;
    if (st.nr > 0) st.setmode |= AUMODE_RECORD;
    if (st.np > 0) st.setmode |= AUMODE_PLAY;

    // Later errors keep what was done so far; the buffers and water marks
    // are still brought in line with it.
    error = apply_settings(sc, ai, st);
    if (st.cleared || st.pausechange) {
        const int err = restart(sc, st);
        // A failed restart takes the place of an earlier error from apply_settings, and the water
        // marks are then not applied.
        if (err != 0) return err;
    }
    // Comes after the restart because the marks are stored as multiples of the block size, which
    // the steps above may have changed.
    set_watermarks(sc, ai);
    return error;
}

int audiogetinfo(struct audio_softc* sc, struct audio_settings* ai, int buffers_only) {
    const struct audio_hw_if* hw = sc->hw_if;
    if (hw == nullptr) return ENXIO;
    memset(ai, 0, sizeof(*ai));
    struct audio_dir_info* p = &ai->play;
    struct audio_dir_info* r = &ai->record;
    p->sample_rate = sc->play_params.sample_rate;
    r->sample_rate = sc->rec_params.sample_rate;
    p->channels = sc->play_params.channels;
    r->channels = sc->rec_params.channels;
    p->precision = sc->play_params.precision;
    r->precision = sc->rec_params.precision;
    p->encoding = sc->play_params.encoding;
    r->encoding = sc->rec_params.encoding;

    // Everything in this branch goes through the driver's mixer. A query for buffers only skips
    // it, and those fields stay 0 from the clearing above.
    if (!buffers_only) {
        r->port = au_get_port(sc, &sc->in_ports);
        p->port = au_get_port(sc, &sc->out_ports);
        r->avail_ports = sc->in_ports.allports;
        p->avail_ports = sc->out_ports.allports;
        unsigned gain;
        uint8_t balance;
        au_get_gain(sc, &sc->in_ports, &gain, &balance);
        r->gain = gain;
        r->balance = balance;
        au_get_gain(sc, &sc->out_ports, &gain, &balance);
        p->gain = gain;
        p->balance = balance;
        ai->monitor_gain = monitor_gain(sc);
    }

    // Ring counters move at interrupt time, so they are read under one hold of the lock to belong
    // to the same moment.
    mutex_enter(sc->intr_lock);
    struct audio_ringbuffer* pr = &sc->play_ring;
    struct audio_ringbuffer* rr = &sc->rec_ring;
    // With no stream set up, the three fields stay 0. The count is taken from the ring's own stamp
    // when the user works on the ring directly, and from the other counter when filters lie
    // between.
    if (const struct audio_stream* us = sc->play_ustream) {
        p->seek = uint32_t(us->used);
        p->buffer_size = uint32_t(us->end - us->start);
        p->samples = (us == &pr->s ? pr->stamp : pr->fstamp) - pr->drops;
    }
    if (const struct audio_stream* us = sc->rec_ustream) {
        r->seek = uint32_t(us->used);
        r->buffer_size = uint32_t(us->end - us->start);
        r->samples = (us == &rr->s ? rr->stamp : rr->fstamp) - rr->drops;
    }
    p->eof = uint32_t(sc->eof_count);
    r->eof = 0;
    p->pause = pr->pause;
    r->pause = rr->pause;
    p->error = pr->drops != 0;
    r->error = rr->drops != 0;
    p->waiting = r->waiting = 0;
    p->open = (sc->open_flags & AUOPEN_WRITE) != 0;
    r->open = (sc->open_flags & AUOPEN_READ) != 0;
    p->active = sc->play_running;
    r->active = sc->rec_running;
    ai->blocksize = uint32_t(pr->blksize);
    // Marks are kept in bytes but reported in blocks, as set_watermarks takes them: 8000 bytes
    // with 1000-byte blocks is 8. A ring not yet sized has a block size of 0 and must not be
    // divided by.
    if (pr->blksize > 0) {
        ai->hiwat = uint32_t(pr->hiwat / pr->blksize);
        ai->lowat = uint32_t(pr->lowat / pr->blksize);
    }
    ai->mode = sc->mode;
    mutex_exit(sc->intr_lock);
    return 0;
}

// ---- Gain, balance and ports.

int au_set_lr_value(struct audio_softc* sc, struct mixer_control* ct, int left, int right) {
    // The caller fills in only the device number. Two channels are tried first, and if the driver
    // refuses them for whatever reason, one channel gets the average: 200 and 101 become 150. The
    // levels are cut to bytes, so they must already be within range.
    ct->type = AUDIO_MIXER_VALUE;
    ct->un.value.num_channels = 2;
    ct->un.value.level[AUDIO_MIXER_LEVEL_LEFT] = uint8_t(left);
    ct->un.value.level[AUDIO_MIXER_LEVEL_RIGHT] = uint8_t(right);
    if (sc->hw_if->set_port(sc->hw_hdl, ct) == 0) return 0;
    ct->un.value.num_channels = 1;
    ct->un.value.level[AUDIO_MIXER_LEVEL_MONO] = uint8_t((left + right) / 2);
    return sc->hw_if->set_port(sc->hw_hdl, ct);
}

// Tries two channels, then one whose level is given to both sides. When both reads fail, left and
// right are not written, and callers rely on this to keep their defaults.
int au_get_lr_value(struct audio_softc* sc, struct mixer_control* ct, int* left, int* right) {
    ct->type = AUDIO_MIXER_VALUE;
    ct->un.value.num_channels = 2;
    if (sc->hw_if->get_port(sc->hw_hdl, ct) == 0) {
        *left = ct->un.value.level[AUDIO_MIXER_LEVEL_LEFT];
        *right = ct->un.value.level[AUDIO_MIXER_LEVEL_RIGHT];
        return 0;
    }
    ct->un.value.num_channels = 1;
    const int error = sc->hw_if->get_port(sc->hw_hdl, ct);
    if (error != 0) return error;
    *left = *right = ct->un.value.level[AUDIO_MIXER_LEVEL_MONO];
    return 0;
}

int au_set_gain(struct audio_softc* sc, struct au_port_group* g, int gain, int balance) {
    // Levels are bytes: out-of-range requests are held to the range.
    if (gain < AUDIO_MIN_GAIN) gain = AUDIO_MIN_GAIN;
    if (gain > AUDIO_MAX_GAIN) gain = AUDIO_MAX_GAIN;
    if (balance < AUDIO_LEFT_BALANCE) balance = AUDIO_LEFT_BALANCE;
    if (balance > AUDIO_RIGHT_BALANCE) balance = AUDIO_RIGHT_BALANCE;
    int l, r;
    // The gain goes to the louder side and the other is scaled down. With a gain of 200 and a
    // balance half of AUDIO_MID_BALANCE, left is 200 and right is 100; the same distance beyond
    // the middle swaps the two.
    if (balance == AUDIO_MID_BALANCE) {
        l = r = gain;
    } else if (balance < AUDIO_MID_BALANCE) {
        l = gain;
        r = balance * gain / AUDIO_MID_BALANCE;
    } else {
        r = gain;
        l = (AUDIO_RIGHT_BALANCE - balance) * gain / AUDIO_MID_BALANCE;
    }

    int error = 0;
    // Without a selector the only control that can apply is the master, and having neither is not
    // an error.
    if (g->select_dev < 0) {
        if (g->master_dev < 0) return 0;
        error = set_master(sc, g, l, r);
    } else if (g->is_enum) {
        struct mixer_control ct;
        if ((error = read_control(sc, &ct, g->select_dev, AUDIO_MIXER_ENUM)) != 0) return error;
        // In a dual group the selector may sit on the mixer output, so it does not tell which port
        // is in use; cur_port does.
        if (g->dual) {
            error = g->cur_port < 0 || g->gain_devs[g->cur_port] < 0 ? set_master(sc, g, l, r)
                                                                      : set_level(sc, g->gain_devs[g->cur_port], l, r);
        } else {
            int i = 0;
            while (i < g->nports && g->select_vals[i] != unsigned(ct.un.ord)) i++;
            // The selector stands on something that is not one of our ports. Nothing is written,
            // and the listeners are not signalled.
            if (i == g->nports) return 0;
            // The port's own level comes first, and the master serves both ports that have none
            // and ports whose control refuses the write.
            if (g->gain_devs[i] < 0 || set_level(sc, g->gain_devs[i], l, r) != 0) error = set_master(sc, g, l, r);
        }
    } else {
        struct mixer_control ct;
        if ((error = read_control(sc, &ct, g->select_dev, AUDIO_MIXER_SET)) != 0) return error;
        // Several ports can be selected at once, and each one with its own level gets the gain.
        // The master is used only when no port took it, so that the change is not applied twice
        // along the path.
        int written = 0;
        for (int i = 0; i < g->nports; i++) {
            if (!(g->select_vals[i] & unsigned(ct.un.mask)) || g->gain_devs[i] < 0) continue;
            if ((error = set_level(sc, g->gain_devs[i], l, r)) == 0) written++;
        }
        if (written == 0) error = set_master(sc, g, l, r);
    }
    if (error == 0) mixer_signal(sc);
    return error;
}

void au_get_gain(struct audio_softc* sc, struct au_port_group* g, unsigned* pgain, uint8_t* pbalance) {
    // The fallback for controls that cannot be read: a mid-range level on both sides, which comes
    // out as mid balance.
    int l = 127, r = 127;
    if (g->select_dev < 0) {
        get_master(sc, g, &l, &r);
    } else if (g->is_enum) {
        struct mixer_control ct;
        if (read_control(sc, &ct, g->select_dev, AUDIO_MIXER_ENUM) == 0) {
            if (g->dual) {
                if (g->cur_port < 0 || g->gain_devs[g->cur_port] < 0) get_master(sc, g, &l, &r);
                else (void)get_level(sc, g->gain_devs[g->cur_port], &l, &r);
            } else {
                int i = 0;
                while (i < g->nports && g->select_vals[i] != unsigned(ct.un.ord)) i++;
                if (i < g->nports && (g->gain_devs[i] < 0 || get_level(sc, g->gain_devs[i], &l, &r) != 0)) {
                    l = r = 127;
                    get_master(sc, g, &l, &r);
                }
            }
        }
    } else {
        struct mixer_control ct;
        if (read_control(sc, &ct, g->select_dev, AUDIO_MIXER_SET) == 0) {
            // With several ports selected the result is their average, so levels of 100 and 200
            // read as 150. One failed read drops the whole sum for the master's level, as an
            // average over some of the ports would mislead.
            int suml = 0, sumr = 0, n = 0;
            bool failed = false;
            for (int i = 0; i < g->nports && !failed; i++) {
                if (!(g->select_vals[i] & unsigned(ct.un.mask)) || g->gain_devs[i] < 0) continue;
                int pl, pr;
                if (get_level(sc, g->gain_devs[i], &pl, &pr) != 0) {
                    failed = true;
                    break;
                }
                suml += pl;
                sumr += pr;
                n++;
            }
            if (failed) {
                l = r = 127;
                get_master(sc, g, &l, &r);
            } else if (n > 0) {
                l = suml / n;
                r = sumr / n;
            } else {
                // No selected port has a level of its own, which reads as silence and not as the
                // 127 used for errors.
                l = r = 0;
            }
        }
    }
    // Reverses the arithmetic of au_set_gain: 200 and 100 give a gain of 200 and half of
    // AUDIO_MID_BALANCE. The divisor is the larger level and so never 0. The balance is lost at a
    // gain of 0, where both sides are equal and read as the middle.
    if (l == r) {
        *pgain = unsigned(l);
        *pbalance = AUDIO_MID_BALANCE;
    } else if (l > r) {
        *pgain = unsigned(l);
        *pbalance = uint8_t(r * AUDIO_MID_BALANCE / l);
    } else {
        *pgain = unsigned(r);
        *pbalance = uint8_t(AUDIO_RIGHT_BALANCE - l * AUDIO_MID_BALANCE / r);
    }
}

int au_set_port(struct audio_softc* sc, struct au_port_group* g, unsigned port) {
    bool direct = false;
    // Port 0 means no port. In a dual group it takes the selector off the mixer output and back
    // onto the port last chosen, which is why the port number is filled in again and cur_port is
    // forgotten.
    if (port == 0) {
        if (g->nports == 0) return 0;
        if (g->dual) {
            if (g->cur_port < 0) return 0;
            port = g->port_bits[g->cur_port];
            g->cur_port = -1;
            direct = true;
        }
    }
    if (g->select_dev < 0) return EINVAL;
    struct mixer_control ct;
    memset(&ct, 0, sizeof(ct));
    ct.dev = g->select_dev;
    if (g->is_enum) {
        // An enumerated selector can hold one choice, so the request must be a single bit: 4 & 3
        // is 0 and passes, 5 & 4 is 4 and fails. Zero passes too and is refused after the search.
        if (port & (port - 1)) return EINVAL;
        int i = 0;
        while (i < g->nports && g->port_bits[i] != port) i++;
        if (i == g->nports || port == 0) return EINVAL;
        ct.type = AUDIO_MIXER_ENUM;
        // In a dual group the selector goes to the mixer output and the chosen port is remembered
        // in cur_port. Otherwise the selector names the port itself.
        if (g->dual && !direct) {
            ct.un.ord = g->mixerout;
            g->cur_port = i;
        } else {
            ct.un.ord = int32_t(g->select_vals[i]);
        }
    } else {
        // Translates port bits to the driver's selector bits: ports 1 and 2 with values 4 and 8
        // turn a request for 3 into 12. A request that matches no port is refused, but 0 is
        // allowed and deselects them all.
        unsigned mask = 0;
        for (int i = 0; i < g->nports; i++)
            if (g->port_bits[i] & port) mask |= g->select_vals[i];
        if (port != 0 && mask == 0) return EINVAL;
        ct.type = AUDIO_MIXER_SET;
        ct.un.mask = int32_t(mask);
    }
    const int error = sc->hw_if->set_port(sc->hw_hdl, &ct);
    if (error == 0) mixer_signal(sc);
    return error;
}

unsigned au_get_port(struct audio_softc* sc, struct au_port_group* g) {
    if (g->select_dev < 0) return 0;
    struct mixer_control ct;
    if (read_control(sc, &ct, g->select_dev, g->is_enum ? AUDIO_MIXER_ENUM : AUDIO_MIXER_SET) != 0) return 0;
    unsigned bits = 0;
    if (!g->is_enum) {
        for (int i = 0; i < g->nports; i++)
            if (g->select_vals[i] & unsigned(ct.un.mask)) bits |= g->port_bits[i];
        return bits;
    }
    // The remembered port holds only while the selector still stands on the mixer output. If it
    // was moved in the meantime, for example by a write to the mixer, the memory is dropped here,
    // so this query can change the group's state.
    if (g->dual && g->cur_port >= 0) {
        if (ct.un.ord == g->mixerout) {
            if (g->port_bits[g->cur_port] != 0) return g->port_bits[g->cur_port];
        } else {
            g->cur_port = -1;
        }
    }
    // No match leaves 0; if several entries share a selector value, the last one counts.
    for (int i = 0; i < g->nports; i++)
        if (g->select_vals[i] == unsigned(ct.un.ord)) bits = g->port_bits[i];
    return bits;
}

// ---- Mixer listeners.

void mixer_signal(struct audio_softc* sc) {
    if (sc->mixer_async == nullptr) return;
    // Held over both the lookup and the signal, so a process found by its pid cannot go away
    // before it is signalled. Listeners whose process no longer exists are passed over.
    mutex_enter(proc_lock);
    for (struct audio_mixer_async* m = sc->mixer_async; m != nullptr; m = m->next)
        if (struct proc* p = proc_find(m->pid)) psignal(p, SIGIO);
    mutex_exit(proc_lock);
}

// Takes the calling process off the listener list and frees its record, if it has one. It works by
// the current process, so it can serve both a close and a request to stop.
void mixer_remove(struct audio_softc* sc) {
    const pid_t_k pid = curpid();
    mixer_list list(sc->mixer_async);
    if (auto* m = list.remove_if([pid](struct audio_mixer_async* e) { return e->pid == pid; }))
        kmem_free(m, sizeof(*m));
}

int mixer_open(dev_t, struct audio_softc* sc, int, int, struct lwp*) {
    return sc->hw_if == nullptr ? ENXIO : 0;
}

int mixer_close(struct audio_softc* sc, int, int, struct lwp*) {
    mixer_remove(sc);
    return 0;
}

// ---- Requests.

// Entered with the thread lock held (audio_enter); the listener record is
// allocated with it given up.
int mixer_ioctl(struct audio_softc* sc, unsigned long cmd, void* addr, int flag, struct lwp* l)
    NO_THREAD_SAFETY_ANALYSIS {
    const struct audio_hw_if* hw = sc->hw_if;
    if (hw == nullptr) return ENXIO;
    // Reads are left out because they can be answered from the saved state below while the
    // hardware is inactive.
    if (cmd != MIXER_REQ_READ) (void)device_active(sc->dev, DVA_SYSTEM);
    int error = 0;
    switch (cmd) {
        case FIOASYNC: {
            if (*static_cast<int*>(addr) == 0) {
                mixer_remove(sc);
                break;
            }
            mutex_exit(sc->thread_lock);
            auto* m = static_cast<struct audio_mixer_async*>(kmem_zalloc(sizeof(struct audio_mixer_async), KM_SLEEPOK));
            mutex_enter(sc->thread_lock);
            if (m == nullptr) return ENOMEM;
            // Runs after the lock is back, since another thread of the process may have registered
            // while it was given up. The process thus has one record at most and gets one signal
            // per change.
            mixer_remove(sc);
            m->pid = curpid();
            mixer_list(sc->mixer_async).insert_head(m);
            break;
        }
        case AUDIO_REQ_DEVICE_NAME: {
            auto* d = static_cast<struct audio_device_name*>(addr);
            memset(d, 0, sizeof(*d));
            error = hw->getdev(sc->hw_hdl, d);
            break;
        }
        case MIXER_REQ_DEVINFO: {
            auto* mi = static_cast<struct mixer_device_info*>(addr);
            // Preset so that a driver that does not fill in the step reports 0 and not whatever
            // the caller left there.
            mi->un.v.delta = 0;
            error = hw->query_devinfo(sc->hw_hdl, mi);
            break;
        }
        case MIXER_REQ_READ: {
            auto* mc = static_cast<struct mixer_control*>(addr);
            // An inactive device is not touched; the answer comes from the saved copy, and the
            // caller's device number is checked because it indexes that array.
            if (!device_is_active(sc->hw_dev)) {
                if (mc->dev < 0 || mc->dev >= sc->mixer_state_count || sc->mixer_state == nullptr) return ENXIO;
                *mc = sc->mixer_state[mc->dev];
            } else {
                error = hw->get_port(sc->hw_hdl, mc);
            }
            break;
        }
        case MIXER_REQ_WRITE:
            error = hw->set_port(sc->hw_hdl, static_cast<struct mixer_control*>(addr));
            // The listeners are signalled only once the commit has succeeded too, so they don't
            // wake up for a value that is not yet in force.
            if (error == 0 && hw->commit_settings != nullptr) error = hw->commit_settings(sc->hw_hdl);
            if (error == 0) mixer_signal(sc);
            break;
        default:
            error = hw->dev_ioctl != nullptr ? hw->dev_ioctl(sc->hw_hdl, cmd, addr, flag, l) : EINVAL;
            break;
    }
    return error;
}

int audio_ioctl(struct audio_softc* sc, unsigned long cmd, void* addr, int flag, struct lwp* l) {
    const struct audio_hw_if* hw = sc->hw_if;
    if (hw == nullptr) return ENXIO;
    // Mixer requests are accepted on the audio minors as well and passed on by their group letter.
    if (IOCGROUP(cmd) == 'M') return mixer_ioctl(sc, cmd, addr, flag, l);
    int error = 0;
    int* iarg = static_cast<int*>(addr);
    switch (cmd) {
        case FIONBIO: break;
        case FIOASYNC:
            if (*iarg != 0) {
                // There is one slot for the whole device, so a second request to turn signals on
                // gets EBUSY, even from the same process, until the slot is cleared.
                if (sc->async_pid != 0) return EBUSY;
                sc->async_pid = curpid();
            } else {
                sc->async_pid = 0;
            }
            break;
        case FIONREAD: {
            mutex_enter(sc->intr_lock);
            *iarg = sc->rec_ustream != nullptr ? sc->rec_ustream->used : 0;
            mutex_exit(sc->intr_lock);
            break;
        }
        case AUDIO_REQ_DRAIN:
            mutex_enter(sc->intr_lock);
            error = audio_drain(sc);
            // The driver is drained only after our own buffers, and not at all if that wait
            // failed.
            if (error == 0 && hw->drain != nullptr) error = hw->drain(sc->hw_hdl);
            mutex_exit(sc->intr_lock);
            break;
        case AUDIO_REQ_FLUSH: {
            mutex_enter(sc->intr_lock);
            // What was running is noted before the clearing, so that the same directions can be
            // started again on the empty buffers.
            const bool pbus = sc->play_running, rbus = sc->rec_running;
            audio_clear(sc);
            error = audio_initbufs(sc);
            if (error == 0 && pbus) error = audiostartp(sc);
            if (error == 0 && rbus) error = audiostartr(sc);
            mutex_exit(sc->intr_lock);
            break;
        }
        case AUDIO_REQ_PLAY_WAITING:
            mutex_enter(sc->intr_lock);
            *iarg = sc->play_ustream != nullptr ? sc->play_ustream->used : 0;
            mutex_exit(sc->intr_lock);
            break;
        case AUDIO_REQ_REC_DROPS: *iarg = int(sc->rec_ring.drops); break;
        case AUDIO_REQ_PLAY_DROPS: *iarg = int(sc->play_ring.drops); break;
        case AUDIO_REQ_GET_DUPLEX: *iarg = sc->full_duplex; break;
        case AUDIO_REQ_SET_DUPLEX: {
            const int fd = *iarg;
            // A device that cannot do both directions at once refuses to turn full duplex on, but
            // accepts turning it off as a request with nothing to do.
            if (!(audio_get_props(sc) & AUDIO_PROP_FULLDUPLEX)) return fd != 0 ? ENOTTY : 0;
            // The driver goes first, so that full_duplex changes only if the hardware followed.
            if (hw->setfd != nullptr && (error = hw->setfd(sc->hw_hdl, fd)) != 0) return error;
            sc->full_duplex = fd;
            break;
        }
        case AUDIO_REQ_PROPS: *iarg = audio_get_props(sc); break;
        case AUDIO_REQ_DEVICE_NAME: {
            auto* d = static_cast<struct audio_device_name*>(addr);
            memset(d, 0, sizeof(*d));
            error = hw->getdev(sc->hw_hdl, d);
            break;
        }
        case AUDIO_REQ_ENCODING: error = hw->query_encoding(sc->hw_hdl, static_cast<struct audio_encoding_desc*>(addr)); break;
        case AUDIO_REQ_GET_SETTINGS:
            error = audiogetinfo(sc, static_cast<struct audio_settings*>(addr), 0);
            break;
        case AUDIO_REQ_GET_BUFFERS:
            error = audiogetinfo(sc, static_cast<struct audio_settings*>(addr), 1);
            break;
        case AUDIO_REQ_SET_SETTINGS: error = audiosetinfo(sc, static_cast<struct audio_settings*>(addr)); break;
        case AUDIO_REQ_REC_POSITION:
            // The lock also covers the update of stamp_last, not just the reading of the counters.
            mutex_enter(sc->intr_lock);
            *static_cast<struct audio_position*>(addr) = position_of(&sc->rec_ring, sc->rec_ustream, false);
            mutex_exit(sc->intr_lock);
            break;
        case AUDIO_REQ_PLAY_POSITION:
            mutex_enter(sc->intr_lock);
            *static_cast<struct audio_position*>(addr) = position_of(&sc->play_ring, sc->play_ustream, true);
            mutex_exit(sc->intr_lock);
            break;
        default:
            error = hw->dev_ioctl != nullptr ? hw->dev_ioctl(sc->hw_hdl, cmd, addr, flag, l) : EINVAL;
            break;
    }
    return error;
}
