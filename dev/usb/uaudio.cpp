// USB Audio Class 1.0 devices: attachment on the audio-control interface,
// the walk of the class descriptors into a unit graph, the mixer controls
// built from it with their class requests, the streaming settings and the
// formats they offer, and the audio layer's mixer and information entries.
// The data path is uaudio_stream.cpp.

#include "dev/usb/uaudioreg.h"
#include "dev/usb/uaudiovar.h"
#include "dev/usb/usb_quirks.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

// A unit graph deeper than this is not followed further: real devices'
// are a few units deep, and the walk recurses, so a chain of 255 units
// would run off the kernel stack.
constexpr int kMaxTraceDepth = 64;
// Bounds the walk in get_cluster, so source ids that form a loop end after this many steps with an
// empty cluster instead of hanging attachment.
constexpr int kClusterSteps = 25;

// Valid only once sc_udev is set, which uaudio_attach does before it parses any descriptor.
uint32_t quirks_of(const struct uaudio_softc* sc) { return usbd_get_quirks(sc->sc_udev)->uq_flags; }

// The descriptor at `off`, or null past the end; a descriptor shorter than
// its own header or running past the end sets *bad.
const uint8_t* desc_at(const uint8_t* buf, size_t total, size_t off, bool* bad) {
    // Fewer than two bytes left counts as the normal end, so *bad stays as it was and callers can
    // tell a finished walk from a damaged one.
    if (off + 2 > total) return nullptr;
    const uint8_t len = buf[off];
    // A length of 0 would keep a walk that advances by bLength on the same spot forever, and a
    // length past `total` would let callers read beyond the configuration.
    if (len < 2 || off + len > total) {
        *bad = true;
        return nullptr;
    }
    return buf + off;
}

// Reads a little-endian field byte by byte, since descriptor fields may sit at odd offsets. Bytes
// 0x01 0x02 give 0x0201.
unsigned get16(const uint8_t* p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }

// ---- Terminal lists and the graph.

struct terminal_list* tl_alloc(int n) {
    // An empty list still gets room for one entry, so "traced but nothing found" (size 0) stays
    // distinct from null. tl_free has to apply the same rounding, because kmem_free must be given
    // the size that was allocated.
    auto* tl = static_cast<struct terminal_list*>(kmem_zalloc(TERMINAL_LIST_SIZE(n > 0 ? n : 1), KM_SLEEPOK));
    if (tl != nullptr) tl->size = n;
    return tl;
}

// Accepts null, so callers can pass the result of a trace straight in whether or not it produced a
// list.
void tl_free(struct terminal_list* tl) {
    if (tl != nullptr) kmem_free(tl, TERMINAL_LIST_SIZE(tl->size > 0 ? tl->size : 1));
}

// Drops what a trace stored on the unit and leaves it ready to be traced again. Entries may be
// null where a source id named no unit, and the unit's output list is left alone.
void free_inputs(struct io_terminal* it) {
    for (int i = 0; i < it->inputs_size; i++) tl_free(it->inputs[i]);
    if (it->inputs != nullptr) kmem_free(it->inputs, sizeof(struct terminal_list*) * it->inputs_size);
    it->inputs = nullptr;
    it->inputs_size = 0;
}

// Concatenates the lists of all traced inputs into a new list that the caller owns. Duplicates are
// kept: a mixer whose inputs hold {0x0201} and {0x0101} yields a list of size 2, and
// determine_class relies on that size to tell one source from several.
struct terminal_list* merge_terminal_list(const struct io_terminal* it) {
    int n = 0;
    for (int i = 0; i < it->inputs_size; i++)
        if (it->inputs[i] != nullptr) n += it->inputs[i]->size;
    struct terminal_list* tl = tl_alloc(n);
    if (tl == nullptr) {
        kern::printf("uaudio_merge_terminal_list: no memory\n");
        return nullptr;
    }
    // Repeats the null test of the counting loop, so k ends exactly at n and the copy stays inside
    // the allocation.
    int k = 0;
    for (int i = 0; i < it->inputs_size; i++)
        for (int j = 0; it->inputs[i] != nullptr && j < it->inputs[i]->size; j++)
            tl->terminals[k++] = it->inputs[i]->terminals[j];
    return tl;
}

// Records `outtype` on the unit; false when it was already there (the
// unit's inputs are traced and need no second walk).
bool add_output_type(struct io_terminal* it, uint16_t outtype) {
    // The first output to reach this unit creates the list. `direct` starts at 0 here, and the
    // UDESCSUB_AC_OUTPUT case of io_terminaltype raises it after the trace, so that order matters.
    if (it->output == nullptr) {
        it->output = tl_alloc(1);
        if (it->output == nullptr) {
            kern::printf("uaudio_io_terminaltype: no memory\n");
            return false;
        }
        it->output->terminals[0] = outtype;
        it->direct = 0;
        return true;
    }
    for (int i = 0; i < it->output->size; i++)
        if (it->output->terminals[i] == outtype) return false;
    // The list has no spare capacity, so it is replaced by one that is an entry longer. The old
    // list is freed after its contents have been copied.
    struct terminal_list* grown = tl_alloc(it->output->size + 1);
    if (grown == nullptr) {
        kern::printf("uaudio_io_terminaltype: no memory\n");
        return false;
    }
    memcpy(grown->terminals, it->output->terminals, sizeof(uint16_t) * it->output->size);
    grown->terminals[it->output->size] = outtype;
    tl_free(it->output);
    it->output = grown;
    // The new type must also reach the units upstream, so the old inputs are thrown away and the
    // caller traces them afresh. Keeping them would leak the array when trace_sources stores its
    // own.
    free_inputs(it);
    return true;
}

struct terminal_list* io_terminaltype(uint16_t outtype, struct io_terminal* iot, int id, int depth);

// Traces `n` sources whose ids start at byte `first` of the unit.
void trace_sources(uint16_t outtype, struct io_terminal* iot, struct io_terminal* it, int n, int first, int depth) {
    const uint8_t* d = it->d;
    if (n <= 0) return;
    // With first = 5, n = 4 and a bLength of 7, two ids are really present, so n becomes 2.
    if (first + n > d[0]) n = d[0] > first ? d[0] - first : 0;  // ids beyond bLength are not there
    if (n == 0) return;
    auto** inputs = static_cast<struct terminal_list**>(kmem_zalloc(sizeof(struct terminal_list*) * n, KM_SLEEPOK));
    if (inputs == nullptr) {
        kern::printf("uaudio_io_terminaltype: no memory\n");
        return;
    }
    // Attached to the unit before the recursion, so a loop that arrives back here merges the
    // zeroed, partly filled array, where null entries are skipped.
    it->inputs = inputs;
    it->inputs_size = n;
    for (int i = 0; i < n; i++) inputs[i] = io_terminaltype(outtype, iot, d[first + i], depth + 1);
}

// Walks upstream from unit `id`, noting `outtype` on each unit it passes, and returns the terminal
// types that feed it as a list the caller must free. Null means no descriptor, excessive depth, a
// malformed or unknown unit, no memory, or an output terminal, which has nothing downstream to
// report to.
struct terminal_list* io_terminaltype(uint16_t outtype, struct io_terminal* iot, int id, int depth) {
    struct io_terminal* it = &iot[id];
    if (it->d == nullptr || depth > kMaxTraceDepth) return nullptr;
    // This also ends cycles: a second arrival with the same type finds it recorded and returns
    // what has been collected so far instead of recursing again.
    if (!add_output_type(it, outtype)) return merge_terminal_list(it);
    const uint8_t* d = it->d;
    switch (d[2]) {
        case UDESCSUB_AC_INPUT: {
            if (d[0] < 6) return nullptr;
            // An input terminal is a leaf, so its own terminal type is stored as its single input.
            // That lets the common merge at the end hand it to the unit downstream.
            auto** inputs = static_cast<struct terminal_list**>(kmem_zalloc(sizeof(struct terminal_list*), KM_SLEEPOK));
            struct terminal_list* tl = tl_alloc(1);
            if (inputs == nullptr || tl == nullptr) {
                if (inputs != nullptr) kmem_free(inputs, sizeof(struct terminal_list*));
                tl_free(tl);
                kern::printf("uaudio_io_terminaltype: no memory\n");
                return nullptr;
            }
            // Bytes 4 and 5 hold the terminal type, which is why a descriptor shorter than 6 bytes
            // was turned away above.
            tl->terminals[0] = static_cast<uint16_t>(get16(d + 4));
            inputs[0] = tl;
            it->inputs = inputs;
            it->inputs_size = 1;
            break;
        }
        case UDESCSUB_AC_FEATURE: trace_sources(outtype, iot, it, 1, 4, depth); break;
        case UDESCSUB_AC_OUTPUT:
            if (d[0] < 8) return nullptr;
            trace_sources(outtype, iot, it, 1, 7, depth);
            // Marks the unit that feeds this terminal without anything in between. Set after the
            // trace, since add_output_type clears the flag on a unit's first visit.
            iot[d[7]].direct = 1;
            return nullptr;
        case UDESCSUB_AC_MIXER:
        case UDESCSUB_AC_SELECTOR:
            // Byte 4 is the pin count and the ids follow from byte 5. The length test covers
            // reading the count, and trace_sources trims the ids.
            if (d[0] > 4) trace_sources(outtype, iot, it, d[4], 5, depth);
            break;
        case UDESCSUB_AC_PROCESSING:
        case UDESCSUB_AC_EXTENSION:
            // These units keep a type field in bytes 4 and 5, so the pin count sits at byte 6 and
            // the ids start at byte 7.
            if (d[0] > 6) trace_sources(outtype, iot, it, d[6], 7, depth);
            break;
        default: return nullptr;
    }
    return merge_terminal_list(it);
}

// Finds the channel layout that leaves unit `id`. Units without a cluster of their own pass the
// question to their source until an input terminal, mixer, processing or extension unit supplies
// one. Going from an output through a feature unit to a mixer with 2 pins, the cluster is read at
// byte 5 + 2 = 7 of the mixer. Failure gives an all-zero cluster, so callers must cope with 0
// channels.
struct usb_audio_cluster get_cluster(int id, const struct io_terminal* iot) {
    struct usb_audio_cluster r = {};
    for (int i = 0; i < kClusterSteps; i++) {
        const uint8_t* d = iot[id].d;
        if (d == nullptr) break;
        int at = -1;  // where a cluster starts
        switch (d[2]) {
            case UDESCSUB_AC_INPUT: at = 7; break;
            case UDESCSUB_AC_OUTPUT:
                if (d[0] < 8) goto bad;
                id = d[7];
                continue;
            case UDESCSUB_AC_SELECTOR:
                // The first pin stands for all of them, so byte 5 has to exist and the pin count
                // has to be at least 1.
                if (d[0] < 6 || d[4] < 1) goto bad;
                id = d[5];
                continue;
            case UDESCSUB_AC_FEATURE:
                if (d[0] < 5) goto bad;
                id = d[4];
                continue;
            case UDESCSUB_AC_MIXER:
                if (d[0] < 5) goto bad;
                at = 5 + d[4];
                break;
            case UDESCSUB_AC_PROCESSING:
            case UDESCSUB_AC_EXTENSION:
                if (d[0] < 7) goto bad;
                at = 7 + d[6];
                break;
            default: goto bad;
        }
        // A cluster takes 4 bytes: channel count, two bytes of channel configuration and a name
        // index. An input terminal therefore needs 7 + 4 = 11 bytes.
        if (at + 4 > d[0]) goto bad;
        r.bNrChannels = d[at];
        r.wChannelConfig = static_cast<uint16_t>(get16(d + at + 1));
        r.iChannelNames = d[at + 3];
        return r;
    }
bad:
    // Reached by the jumps above, by an id without a descriptor, and when the step limit runs out.
    kern::printf("uaudio_get_cluster: bad data\n");
    return {};
}

// Sorts a unit into a mixer class by where its signal goes and stores the terminal type that
// should name it, or 0 when no single terminal does. For microphone, feature unit, USB stream, the
// output is 0x0101 and the one input 0x0201, which gives UAC_RECORD with type 0x0201.
int determine_class(const struct io_terminal* it, uint16_t* type) {
    *type = 0;
    if (it == nullptr || it->output == nullptr) return UAC_OUTPUT;
    // Several outputs collapse to 0, which the tests below treat as "no single destination".
    const uint16_t out = it->output->size == 1 ? it->output->terminals[0] : 0;
    const bool one_input = it->inputs_size == 1 && it->inputs[0] != nullptr && it->inputs[0]->size == 1;
    // Terminal types 0x01xx are USB streams, so sound that ends there is being recorded by the
    // host.
    if ((out & 0xff00) == 0x0100) {
        if (one_input) *type = it->inputs[0]->terminals[0];
        return UAC_RECORD;
    }
    // A unit with one source that shares its destination, or has other units before it, is named
    // after the source. USB stream, feature unit, mixer, speaker gives UAC_INPUT with 0x0101,
    // named "dac". Without the mixer `direct` is 1, and the result is UAC_OUTPUT with 0x0301,
    // named "speaker".
    if ((out == 0 || !it->direct) && one_input) {
        *type = it->inputs[0]->terminals[0];
        return UAC_INPUT;
    }
    *type = out;
    return UAC_OUTPUT;
}

// Turns the terminal type picked by determine_class into the base name of a control, and hands
// back the class too. Type 0 and unlisted types become "master".
const char* feature_name(const struct io_terminal* it, int* cls) {
    uint16_t t;
    *cls = determine_class(it, &t);
    // A recording path fed by several sources has no single terminal to be named after.
    if (*cls == UAC_RECORD && t == 0) return "mixerout";
    switch (t) {
        case 0x0101: return "dac";
        case 0x0201: case 0x0202: case 0x0203: case 0x0204: case 0x0205: case 0x0206: return "mic";
        case 0x0301: case 0x0304: case 0x0305: case 0x0306: return "speaker";
        case 0x0302: return "headphones";
        case 0x0307: return "lfe";
        case 0x0500: case 0x0501: case 0x0502: case 0x0503: return "phone";
        case 0x0601: case 0x0603: case 0x0604: return "line";
        case 0x0602: case 0x0605: case 0x0606: case 0x0607: return "aux";
        case 0x0703: return "cd";
        case 0x070a: case 0x070b: case 0x070c: return "video";
        case 0x0713: return "fmsynth";
        default: return "master";
    }
}

// ---- Class requests and the 0..255 scale.

int sign_extend(int v, int type) {
    if (type == MIX_SIGNED_16) return int16_t(uint16_t(v));
    if (type == MIX_SIGNED_8) return int8_t(uint8_t(v));
    return v;
}

// One class request on the default pipe.
usbd_status class_request(struct uaudio_softc* sc, int type, int which, int wValue, int wIndex, int len,
                          uint8_t* data) {
    usb_device_request_t req;
    req.bmRequestType = static_cast<uint8_t>(type);
    req.bRequest = static_cast<uint8_t>(which);
    USETW(req.wValue, wValue);
    USETW(req.wIndex, wIndex);
    USETW(req.wLength, len);
    return usbd_do_request(sc->sc_udev, &req, data);
}

// One GET request (1 or 2 bytes, little-endian); -1 when it fails.
int uaudio_get(struct uaudio_softc* sc, int which, int wValue, int wIndex, int len) {
    // Zeroed and two bytes long whatever `len` says, so `len` must be 1 or 2.
    uint8_t data[2] = {0, 0};
    if (class_request(sc, UT_READ_CLASS_INTERFACE, which, wValue, wIndex, len, data) != USBD_NORMAL_COMPLETION)
        return -1;
    return len == 1 ? data[0] : data[0] | data[1] << 8;
}

// The mixer's requests: the thread lock is released around each.
int uaudio_get_locked(struct uaudio_softc* sc, int which, int wValue, int wIndex, int len) REQUIRES(sc->sc_lock) {
    // The request sleeps until the transfer ends, so sc_lock must not be held across it. Callers
    // may keep their mixerctl pointer meanwhile, as sc_ctls is replaced during attachment and
    // freed in uaudio_detach, after the audio child is gone.
    mutex_exit(&sc->sc_lock);
    const int v = uaudio_get(sc, which, wValue, wIndex, len);
    mutex_enter(&sc->sc_lock);
    return v;
}

void uaudio_set_locked(struct uaudio_softc* sc, int wValue, int wIndex, int len, int val) REQUIRES(sc->sc_lock) {
    // Low byte first, as the bus expects. For a one-byte control `len` is 1 and the second byte is
    // not sent.
    uint8_t data[2] = {uint8_t(val), uint8_t(val >> 8)};
    mutex_exit(&sc->sc_lock);
    (void)class_request(sc, UT_WRITE_CLASS_INTERFACE, UAUDIO_SET_CUR, wValue, wIndex, len, data);
    mutex_enter(&sc->sc_lock);
}

// The audio layer enters the mixer entries with the thread lock held.
void thread_lock_held(struct uaudio_softc* sc) ASSERT_CAPABILITY(sc->sc_lock) { KASSERT(mutex_owned(&sc->sc_lock)); }

// Reads one channel and converts it to what the mixer shows: 0 or 1 for a switch, a pin number for
// a selector, 0 to 255 for a level. The caller picks a `chan` whose wValue names a control.
int ctl_get(struct uaudio_softc* sc, const struct mixerctl* mc, int chan) REQUIRES(sc->sc_lock) {
    int val = uaudio_get_locked(sc, UAUDIO_GET_CUR, mc->wValue[chan], mc->wIndex, MIX_SIZE(mc->type));
    switch (mc->type) {
        case MIX_ON_OFF: return val != 0;
        // A pin outside the known range is reported as the first one, so the value matches a
        // member listed by uaudio_query_devinfo.
        case MIX_SELECTOR: return val < mc->minval || val > mc->maxval ? mc->minval : val;
        default: break;
    }
    val = sign_extend(val, mc->type);
    // Scales in 64 bits with half the divisor added for rounding. For a device range of -100 to
    // 100, minval is -100 and mul is 201, so a reading of 0 gives (100 * 255 + 100) / 201 = 127.
    const int scaled = int(((int64_t(val) - mc->minval) * 255 + mc->mul / 2) / int64_t(mc->mul));
    return scaled < 0 ? 0 : scaled > 255 ? 255 : scaled;
}

// The inverse of ctl_get: takes a mixer value, brings it into the control's range and sends it to
// one channel.
void ctl_set(struct uaudio_softc* sc, const struct mixerctl* mc, int chan, int val) REQUIRES(sc->sc_lock) {
    switch (mc->type) {
        case MIX_ON_OFF: val = val != 0; break;
        case MIX_SELECTOR:
            if (val < mc->minval || val > mc->maxval) val = mc->minval;
            break;
        default:
            // With minval -100, mul 201 and a delta of 1, level 127 gives -100 + 127 * 201 / 255 =
            // 0, and level 255 gives 101, which the limit below brings back to 100.
            val = int(mc->minval + (int64_t(val) + mc->delta / 2) * mc->mul / 255);
            // The top of the scale lands one past the device's maximum
            // (maxval holds maximum + 1): keep it in range, or an 8-bit
            // control's top wraps to its bottom.
            if (val > mc->maxval - 1) val = mc->maxval - 1;
            break;
    }
    uaudio_set_locked(sc, mc->wValue[chan], mc->wIndex, MIX_SIZE(mc->type), val);
}

// The first channel entry that names a control (a per-channel on/off
// control may lack it on channel 1).
int first_present(const struct mixerctl* mc) {
    for (int i = 0; i < mc->nchan; i++)
        if (mc->wValue[i] != 0xffff) return i;
    return 0;
}

// Completes a control by asking the device for its range, then appends a copy to sc_ctls. Runs
// during attachment without sc_lock, hence the plain uaudio_get. The caller keeps `mc` and may
// reuse it for the next control.
void mixer_add_ctl(struct uaudio_softc* sc, struct mixerctl* mc) {
    auto* grown = static_cast<struct mixerctl*>(kmem_alloc(sizeof(struct mixerctl) * (sc->sc_nctls + 1), KM_SLEEPOK));
    if (grown == nullptr) {
        aprint_error_dev(sc->sc_dev, "uaudio_mixer_add_ctl: no memory\n");
        return;
    }
    mc->delta = 0;
    if (mc->type == MIX_ON_OFF) {
        mc->minval = 0;
        mc->maxval = 1;
    } else if (mc->type != MIX_SELECTOR) {
        // The range is asked once, from the first channel that has the control, and then used for
        // all its channels.
        const int v = mc->wValue[first_present(mc)], len = MIX_SIZE(mc->type);
        mc->minval = sign_extend(uaudio_get(sc, UAUDIO_GET_MIN, v, mc->wIndex, len), mc->type);
        mc->maxval = 1 + sign_extend(uaudio_get(sc, UAUDIO_GET_MAX, v, mc->wIndex, len), mc->type);
        // Kept at 1 or more because it is the divisor in ctl_get and below.
        mc->mul = mc->maxval - mc->minval > 0 ? unsigned(mc->maxval - mc->minval) : 1;
        const int res = uaudio_get(sc, UAUDIO_GET_RES, v, mc->wIndex, len);
        // Converts the device's step to the 0..255 scale. For a range of -25600 to 0 with a step
        // of 256, mul is 25601 and delta is (256 * 255 + 12800) / 25601 = 3.
        if (res > 0) mc->delta = (unsigned(res) * 255 + mc->mul / 2) / mc->mul;
    }
    if (sc->sc_nctls > 0) memcpy(grown, sc->sc_ctls, sizeof(struct mixerctl) * sc->sc_nctls);
    // Freed with the old count, so sc_nctls must not be raised until the next statement.
    if (sc->sc_ctls != nullptr) kmem_free(sc->sc_ctls, sizeof(struct mixerctl) * sc->sc_nctls);
    grown[sc->sc_nctls++] = *mc;
    sc->sc_ctls = grown;
}

struct mixerctl new_ctl(const struct uaudio_softc* sc, int id) {
    struct mixerctl mc = {};
    // 0xffff marks a channel without the control. first_present and the two port functions skip
    // such entries, so no request is sent for them.
    for (auto& v : mc.wValue) v = 0xffff;
    // Class requests address a unit by its id together with the audio-control interface number, so
    // sc_ac_iface must be known before any control is built.
    mc.wIndex = static_cast<uint16_t>(MAKE(id, sc->sc_ac_iface));
    mc.mul = 1;
    mc.ctlunit = "";
    return mc;
}

// ---- Controls per unit kind.

bool map_bit(const uint8_t* bm, int bits_room, int bit) {
    return bit < bits_room && (bm[bit / 8] & (0x80 >> (bit % 8)));
}

// Offers one volume control for each input pin whose channels each have exactly one programmable
// output. Pins with other patterns get none, because a single level per channel could not describe
// them.
void add_mixer(struct uaudio_softc* sc, const struct io_terminal* iot, int id) {
    const uint8_t* d = iot[id].d;
    if (d[0] < 5) return;
    const int npins = d[4];
    const int cl = 5 + npins;  // the output cluster
    if (cl + 4 > d[0]) return;
    const int ochs = d[cl];
    // The bitmap comes after the 4-byte output cluster and holds one row per input channel,
    // counted across all pins, with one bit per output channel.
    const uint8_t* bm = d + cl + 4;
    const int bits_room = (d[0] - (cl + 4)) * 8;
    struct mixerctl mc = new_ctl(sc, id);
    mc.type = MIX_SIGNED_16;
    mc.ctlunit = "volume";
    uint16_t ttype;
    mc.class_ = static_cast<uint8_t>(determine_class(&iot[id], &ttype));
    for (int p = 0, i = 0; i < npins; i++) {
        // c can be 0 when the source has no readable cluster, or larger than the wValue array;
        // one_each starts false in both cases.
        const int c = get_cluster(d[5 + i], iot).bNrChannels;
        bool one_each = c >= 1 && c <= UAUDIO_MAX_CHAN;
        int k = 0;
        for (int j = 0; one_each && j < c; j++) {
            int set = 0;
            for (int o = 0; o < ochs; o++) {
                // p counts the input channels of earlier pins. With two stereo pins and 2 outputs,
                // the second pin has p = 2, and its channels use bits 4-5 and 6-7. If bits 4 and 7
                // are set, the entries name input 3 to output 1 and input 4 to output 2.
                if (!map_bit(bm, bits_room, (p + j) * ochs + o)) continue;
                if (set++ == 0) mc.wValue[k++] = static_cast<uint16_t>(MAKE(p + j + 1, o + 1));
            }
            one_each = set == 1;
        }
        if (one_each) {
            mc.nchan = static_cast<uint8_t>(c);
            kern::snprintf(mc.ctlname, sizeof mc.ctlname, "mix%d-i%d", id, d[5 + i]);
            mixer_add_ctl(sc, &mc);
        }
        // `mc` is reused as a template, so entries left by this pin must not show up in the next.
        for (auto& v : mc.wValue) v = 0xffff;
        // Done for skipped pins too, or the rows of all later pins would be read from the wrong
        // place.
        p += c;
    }
}

// Offers a selector unit as one enumeration whose values are pin numbers starting at 1. The name
// lists the source ids in pin order: unit 8 with sources 4 and 7 becomes "sel8-i4i7", cut off when
// the name is full.
void add_selector(struct uaudio_softc* sc, const struct io_terminal* iot, int id) {
    const uint8_t* d = iot[id].d;
    if (d[0] < 5) return;
    int npins = d[4];
    if (5 + npins > d[0]) npins = d[0] - 5;
    struct mixerctl mc = new_ctl(sc, id);
    mc.wValue[0] = static_cast<uint16_t>(MAKE(0, 0));
    uint16_t ttype;
    mc.class_ = static_cast<uint8_t>(determine_class(&iot[id], &ttype));
    mc.nchan = 1;
    mc.type = MIX_SELECTOR;
    // The range comes from the descriptor, so mixer_add_ctl sends no range requests for selectors.
    mc.minval = 1;
    mc.maxval = npins;
    mc.mul = npins > 1 ? unsigned(npins - 1) : 1;
    kern::snprintf(mc.ctlname, sizeof mc.ctlname, "sel%d-", id);
    for (int i = 0; i < npins && strlen(mc.ctlname) < sizeof mc.ctlname - 1; i++) {
        char src[8];
        kern::snprintf(src, sizeof src, "i%d", d[5 + i]);
        strlcat(mc.ctlname, src, sizeof mc.ctlname);
    }
    mixer_add_ctl(sc, &mc);
}

// A channel's control bitmap (little-endian, up to 32 bits read).
uint32_t feature_bits(const uint8_t* d, int n, int ch) {
    uint32_t v = 0;
    const uint8_t* p = d + 6 + ch * n;
    for (int i = 0; i < n && i < 4; i++) v |= uint32_t(p[i]) << (8 * i);
    return v;
}

// Builds up to one control per feature kind, from the master bitmap if it has the bit, else from
// the per-channel bitmaps. All of them share the base name, giving for example "speaker" for
// volume and "speaker.mute".
void add_feature(struct uaudio_softc* sc, const struct io_terminal* iot, int id) {
    const uint8_t* d = iot[id].d;
    const int n = d[0] >= 6 ? d[5] : 0;
    // A bitmap size of 0 would divide by zero just below.
    if (n == 0 || d[0] < 7) {
        aprint_error_dev(sc->sc_dev, "feature unit %d: no control bitmaps\n", id);
        return;
    }
    // Counts bitmaps including the master. A length of 10 with one-byte bitmaps gives (10 - 7) / 1
    // = 3: the master and two channels.
    int chans = (d[0] - 7) / n;
    if (chans > UAUDIO_MAX_CHAN) chans = UAUDIO_MAX_CHAN;
    if (chans < 1) return;
    const uint32_t mmask = feature_bits(d, n, 0);
    uint32_t cmask = 0;
    // Collects the bits that at least one channel has, so a control exists even if some channels
    // lack it. With a master bitmap alone this stays 0, and the per-channel branch below is not
    // taken.
    for (int ch = 1; ch < chans; ch++) cmask |= feature_bits(d, n, ch);
    int cls;
    const char* base = feature_name(&iot[id], &cls);
    static const struct {
        uint8_t type;
        const char* unit;
        const char* suffix;  // null: the plain name
    } kinds[] = {
        {MIX_ON_OFF, "", "mute"},        {MIX_SIGNED_16, "volume", nullptr}, {MIX_SIGNED_8, "bass", "bass"},
        {MIX_SIGNED_8, "mid", "mid"},    {MIX_SIGNED_8, "treble", "treble"}, {0, nullptr, nullptr},
        {MIX_ON_OFF, "", "agc"},         {MIX_UNSIGNED_16, "4 ms", "delay"}, {MIX_ON_OFF, "", "bassboost"},
    };
    for (int ctl = MUTE_CONTROL; ctl <= BASS_BOOST_CONTROL; ctl++) {
        const uint32_t bit = 1u << (ctl - 1);
        // The table is indexed by control selector minus 1, so its rows must stay in selector
        // order. The row with type 0 fills the place of a selector that gets no control.
        if (((mmask | cmask) & bit) == 0 || kinds[ctl - 1].type == 0) continue;
        struct mixerctl mc = new_ctl(sc, id);
        mc.class_ = static_cast<uint8_t>(cls);
        // When the master has the control, the per-channel versions are not offered.
        if (mmask & bit) {
            mc.nchan = 1;
            mc.wValue[0] = static_cast<uint16_t>(MAKE(ctl, 0));
        } else {
            mc.nchan = static_cast<uint8_t>(chans - 1);
            // wValue[0] belongs to channel 1 here, as the master has no entry in a per-channel
            // control.
            for (int ch = 1; ch < chans; ch++)
                mc.wValue[ch - 1] = feature_bits(d, n, ch) & bit ? static_cast<uint16_t>(MAKE(ctl, ch)) : 0xffff;
        }
        mc.type = kinds[ctl - 1].type;
        mc.ctlunit = kinds[ctl - 1].unit;
        if (kinds[ctl - 1].suffix == nullptr)
            strlcpy(mc.ctlname, base, sizeof mc.ctlname);
        else
            kern::snprintf(mc.ctlname, sizeof mc.ctlname, "%s.%s", base, kinds[ctl - 1].suffix);
        mixer_add_ctl(sc, &mc);
    }
}

// The first control byte of a processing or extension unit, or -1 when it
// has none (a control size of 0, or the byte past bLength).
int first_control_byte(const uint8_t* d) {
    if (d[0] < 7) return -1;
    const int p = d[6];
    // The control size follows the p source ids and the 4-byte cluster, at byte 11 + p, with the
    // first control byte right after it. Testing 12 + p first makes both reads safe to do within
    // bLength.
    if (12 + p >= d[0] || d[11 + p] == 0) return -1;
    return d[12 + p];
}

// Adds a one-channel switch for a unit. The caller supplies the name, so feature_name is called
// for the class alone.
void add_onoff(struct uaudio_softc* sc, const struct io_terminal* iot, int id, int selector, const char* name) {
    struct mixerctl mc = new_ctl(sc, id);
    int cls;
    (void)feature_name(&iot[id], &cls);
    mc.class_ = static_cast<uint8_t>(cls);
    mc.nchan = 1;
    mc.wValue[0] = static_cast<uint16_t>(selector);
    mc.type = MIX_ON_OFF;
    strlcpy(mc.ctlname, name, sizeof mc.ctlname);
    mixer_add_ctl(sc, &mc);
}

void add_processing(struct uaudio_softc* sc, const struct io_terminal* iot, int id) {
    const uint8_t* d = iot[id].d;
    const int ctls = first_control_byte(d);
    if (ctls < 0) return;
    const unsigned ptype = get16(d + 4);
    char name[MAX_AUDIO_DEV_LEN];
    // An enable switch is offered for any process type that has the bit; the type goes into the
    // name, such as "pro5.1-enable" for unit 5 with type 1.
    if (ctls & UA_PROC_ENABLE_MASK) {
        kern::snprintf(name, sizeof name, "pro%d.%u-enable", id, ptype);
        add_onoff(sc, iot, id, MAKE(UD_ENABLE_CONTROL, 0), name);
    }
    // The mode selector number has this meaning for up/down-mix units, so the process type must be
    // checked as well as the bit.
    if (ptype == UPDOWNMIX_PROCESS && (ctls & UA_PROC_MASK(UD_MODE_SELECT_CONTROL))) {
        kern::snprintf(name, sizeof name, "pro%d-mode", id);
        add_onoff(sc, iot, id, MAKE(UD_MODE_SELECT_CONTROL, 0), name);
    }
}

void add_extension(struct uaudio_softc* sc, const struct io_terminal* iot, int id) {
    // Devices with this quirk get no extension controls, which also means no request is sent to
    // their extension units.
    if (quirks_of(sc) & UQ_AU_NO_XU) return;
    const int ctls = first_control_byte(iot[id].d);
    if (ctls < 0 || !(ctls & UA_PROC_ENABLE_MASK)) return;
    char name[MAX_AUDIO_DEV_LEN];
    kern::snprintf(name, sizeof name, "ext%d-enable", id);
    add_onoff(sc, iot, id, MAKE(XX_ENABLE_CONTROL, 0), name);
}

// Releases the lists hanging off every slot and then the table. The descriptors are not freed, as
// `d` points into the configuration descriptor.
void free_graph(struct io_terminal* iot) {
    for (int i = 0; i < UAUDIO_NTERMINALS; i++) {
        free_inputs(&iot[i]);
        tl_free(iot[i].output);
    }
    kmem_free(iot, sizeof(struct io_terminal) * UAUDIO_NTERMINALS);
}

// Finds the audio-control interface; its offset, or 0 with *err set.
size_t find_ac_interface(struct uaudio_softc* sc, const uint8_t* buf, size_t total, usbd_status* err) {
    bool bad = false;
    for (size_t off = 0;;) {
        const uint8_t* d = desc_at(buf, total, off, &bad);
        if (d == nullptr) break;
        if (d[1] == UDESC_INTERFACE && d[0] >= 9 && d[5] == UICLASS_AUDIO && d[6] == UISUBCLASS_AUDIOCONTROL) {
            if (total - (off + d[0]) < 9) break;
            sc->sc_ac_iface = d[2];
            return off + d[0];
        }
        off += d[0];
    }
    *err = USBD_INVAL;
    return 0;
}

}  // namespace

// ---- Descriptors.

usbd_status uaudio_identify_ac(struct uaudio_softc* sc, const usb_config_descriptor_t* cdesc) {
    const uint8_t* buf = reinterpret_cast<const uint8_t*>(cdesc);
    const size_t total = UGETW(cdesc->wTotalLength);
    usbd_status err = USBD_NORMAL_COMPLETION;
    size_t off = find_ac_interface(sc, buf, total, &err);
    if (err != USBD_NORMAL_COMPLETION) return err;
    bool bad = false;
    const uint8_t* h = desc_at(buf, total, off, &bad);
    if (h == nullptr || h[0] < 5 || h[1] != UDESC_CS_INTERFACE || h[2] != UDESCSUB_AC_HEADER) return USBD_INVAL;
    const unsigned rev = get16(h + 3);
    // A device marked UQ_BAD_ADC may report another revision; it is stored and printed as
    // reported.
    if (rev != UAUDIO_VERSION && !(quirks_of(sc) & UQ_BAD_ADC)) return USBD_INVAL;
    sc->sc_audio_rev = int(rev);
    // Means that no setting without endpoints is known yet. uaudio_identify_as may fill it in, so
    // it has to run after this function.
    sc->sc_nullalt = -1;

    auto* iot =
        static_cast<struct io_terminal*>(kmem_zalloc(sizeof(struct io_terminal) * UAUDIO_NTERMINALS, KM_SLEEPOK));
    if (iot == nullptr) {
        aprint_error("%s: no memory\n", "uaudio_identify_ac");
        return USBD_NOMEM;
    }
    int ndps = 0;
    for (off += h[0];;) {
        // The class descriptors follow one another, so the first of another type ends the list
        // normally.
        if (off + 2 > total || buf[off + 1] != UDESC_CS_INTERFACE) break;
        const uint8_t* d = desc_at(buf, total, off, &bad);
        if (d == nullptr || d[0] < 4) {  // past the end, or without its id
            free_graph(iot);
            return USBD_INVAL;
        }
        // The id is an arbitrary byte, so the table must have a slot for each of its 256 values. A
        // repeated id replaces the earlier unit.
        iot[d[3]].d = d;
        if (d[3] + 1 > ndps) ndps = d[3] + 1;
        off += d[0];
    }
    // Traces start at output terminals and go upstream, so units that feed no output keep a null
    // output list. The returned list is not needed here; what counts are the lists left on the
    // units.
    for (int i = 0; i < ndps; i++)
        if (iot[i].d != nullptr && iot[i].d[2] == UDESCSUB_AC_OUTPUT && iot[i].d[0] >= 6)
            tl_free(io_terminaltype(static_cast<uint16_t>(get16(iot[i].d + 4)), iot, i, 0));
    for (int i = 0; i < ndps; i++) {
        const uint8_t* d = iot[i].d;
        if (d == nullptr) continue;
        switch (d[2]) {
            case UDESCSUB_AC_HEADER: kern::printf("uaudio_identify_ac: unexpected AC header\n"); break;
            case UDESCSUB_AC_INPUT:
                // The channel layout of the USB stream coming from the host becomes the
                // channel_mask of all formats in uaudio_build_formats. With several such terminals
                // the highest id wins.
                if (d[0] >= 10 && (get16(d + 4) & 0xff00) == 0x0100) sc->sc_channel_config = get16(d + 8);
                break;
            case UDESCSUB_AC_OUTPUT: break;
            case UDESCSUB_AC_MIXER: add_mixer(sc, iot, i); break;
            case UDESCSUB_AC_SELECTOR: add_selector(sc, iot, i); break;
            case UDESCSUB_AC_FEATURE: add_feature(sc, iot, i); break;
            case UDESCSUB_AC_PROCESSING: add_processing(sc, iot, i); break;
            case UDESCSUB_AC_EXTENSION: add_extension(sc, iot, i); break;
            default: kern::printf("uaudio_identify_ac: bad AC desc subtype=0x%02x\n", d[2]); break;
        }
    }
    // Controls hold copies of what they need and unit strings that are literals, so nothing refers
    // to the graph any more.
    free_graph(iot);
    return USBD_NORMAL_COMPLETION;
}

namespace {

// The settings of one streaming interface descriptor at `off`: its
// descriptors must follow in order; any other kind skips the setting.
// INVAL when one runs past the end of the configuration.
usbd_status process_setting(struct uaudio_softc* sc, const uint8_t* buf, size_t total, size_t off) {
    bool bad = false;
    const uint8_t* id = buf + off;
    const uint8_t* d[4];
    // The minimum lengths cover the bytes read below by fixed offset, such as byte 7 of the format
    // descriptor, which uaudio_build_formats reads as well.
    const struct {
        uint8_t type, subtype, minlen;
    } want[4] = {{UDESC_CS_INTERFACE, AS_GENERAL, 7}, {UDESC_CS_INTERFACE, FORMAT_TYPE, 8},
                 {UDESC_ENDPOINT, 0, USB_ENDPOINT_DESCRIPTOR_SIZE}, {UDESC_CS_ENDPOINT, UDESCSUB_AS_EP_GENERAL, 4}};
    off += id[0];
    for (int i = 0; i < 4; i++) {
        d[i] = desc_at(buf, total, off, &bad);
        if (d[i] == nullptr) return USBD_INVAL;  // past the end of the configuration
        if (d[i] == nullptr || d[i][1] != want[i].type || d[i][0] < want[i].minlen) return USBD_NORMAL_COMPLETION;
        // Byte 2 of an endpoint descriptor is its address, not a subtype, so that entry is matched
        // by type alone.
        if (want[i].type != UDESC_ENDPOINT && d[i][2] != want[i].subtype) return USBD_NORMAL_COMPLETION;
        off += d[i][0];
    }
    const unsigned tag = get16(d[0] + 5);
    const uint8_t* f1 = d[1];
    if (f1[3] != FORMAT_TYPE_I) {
        aprint_error_dev(sc->sc_dev, "ignored setting with type %u format\n", tag);
        return USBD_NORMAL_COMPLETION;
    }
    const auto* ed = reinterpret_cast<const usb_endpoint_descriptor_t*>(d[2]);
    if (UE_GET_XFERTYPE(ed->bmAttributes) != UE_ISOCHRONOUS) return USBD_NORMAL_COMPLETION;
    const bool in = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN;
    int sync = UE_GET_ISO_TYPE(ed->bmAttributes);
    // Some devices label an input endpoint adaptive although it behaves as asynchronous. The quirk
    // relabels it, so the next test lets it through.
    if (in && sync == UE_ISO_ADAPT && (quirks_of(sc) & UQ_AU_INP_ASYNC)) sync = UE_ISO_ASYNC;
    if (in && sync == UE_ISO_ADAPT) {
        aprint_error_dev(sc->sc_dev, "ignored input endpoint of type adaptive\n");
        return USBD_NORMAL_COMPLETION;
    }
    // An asynchronous output runs at the device's own rate and needs a second endpoint for
    // feedback, while this path handles settings with one endpoint.
    if (!in && sync == UE_ISO_ASYNC) {
        aprint_error_dev(sc->sc_dev, "ignored output endpoint of type async\n");
        return USBD_NORMAL_COMPLETION;
    }
    const int prec = f1[6];
    if (prec != 8 && prec != 16 && prec != 24) {
        aprint_error_dev(sc->sc_dev, "ignored setting with precision %d\n", prec);
        return USBD_NORMAL_COMPLETION;
    }
    int enc;
    switch (tag) {
        case UA_FMT_PCM:
            enc = AUDIO_ENCODING_SLINEAR_LE;
            // sc_altflags sums up the sample kinds over all settings; uaudio_query_encoding
            // reports none when it is 0.
            sc->sc_altflags |= prec == 8 ? UA_FMT_HAS_8 : prec == 16 ? UA_FMT_HAS_16 : UA_FMT_HAS_24;
            break;
        case UA_FMT_PCM8:
            enc = AUDIO_ENCODING_ULINEAR_LE;
            sc->sc_altflags |= UA_FMT_HAS_8U;
            break;
        case UA_FMT_ALAW:
            enc = AUDIO_ENCODING_ALAW;
            sc->sc_altflags |= UA_FMT_HAS_ALAW;
            break;
        case UA_FMT_MULAW:
            enc = AUDIO_ENCODING_ULAW;
            sc->sc_altflags |= UA_FMT_HAS_MULAW;
            break;
        default:
            aprint_error_dev(sc->sc_dev, "ignored setting with format %u\n", tag);
            return USBD_NORMAL_COMPLETION;
    }
    // Grows the array by one in the same way as mixer_add_ctl. References to elements of sc_alts
    // do not survive another call.
    auto* grown = static_cast<struct as_info*>(kmem_alloc(sizeof(struct as_info) * (sc->sc_nalts + 1), KM_SLEEPOK));
    if (grown == nullptr) {
        aprint_error_dev(sc->sc_dev, "uaudio_add_alt: no memory\n");
        return USBD_NORMAL_COMPLETION;
    }
    if (sc->sc_nalts > 0) memcpy(grown, sc->sc_alts, sizeof(struct as_info) * sc->sc_nalts);
    if (sc->sc_alts != nullptr) kmem_free(sc->sc_alts, sizeof(struct as_info) * sc->sc_nalts);
    struct as_info& ai = grown[sc->sc_nalts++];
    ai = {};
    ai.alt = id[3];
    ai.encoding = static_cast<uint8_t>(enc);
    ai.attributes = d[3][3];
    // These pointers refer into the configuration descriptor, which must therefore stay in place
    // as long as sc_alts is used.
    ai.idesc = reinterpret_cast<const usb_interface_descriptor_t*>(id);
    ai.edesc = ed;
    ai.asf1desc = f1;
    sc->sc_alts = grown;
    // uaudio_open checks these bits, and uaudio_identify_as takes 0 to mean that no setting was
    // usable.
    sc->sc_mode |= in ? AUMODE_RECORD : AUMODE_PLAY;
    return USBD_NORMAL_COMPLETION;
}

}  // namespace

// Scans the whole configuration for streaming settings. A setting that is merely unsupported is
// skipped, while broken lengths fail the attachment. At least one streaming interface and one
// usable endpoint are required.
usbd_status uaudio_identify_as(struct uaudio_softc* sc, const usb_config_descriptor_t* cdesc) {
    const uint8_t* buf = reinterpret_cast<const uint8_t*>(cdesc);
    const size_t total = UGETW(cdesc->wTotalLength);
    bool bad = false, found = false;
    for (size_t off = 0;;) {
        const uint8_t* d = desc_at(buf, total, off, &bad);
        if (bad) return USBD_INVAL;
        if (d == nullptr) break;
        if (d[1] == UDESC_INTERFACE && d[0] >= 9 && d[5] == UICLASS_AUDIO && d[6] == UISUBCLASS_AUDIOSTREAM) {
            found = true;
            switch (d[4]) {
                // A setting without endpoints carries no stream; its alternate number is kept as
                // the idle one. The last one found wins.
                case 0: sc->sc_nullalt = d[3]; break;
                case 1:
                    if (process_setting(sc, buf, total, off) != USBD_NORMAL_COMPLETION) return USBD_INVAL;
                    break;
                default: aprint_error_dev(sc->sc_dev, "ignored audio interface with %d endpoints\n", d[4]); break;
            }
        }
        off += d[0];
    }
    if (!found) return USBD_INVAL;
    if (sc->sc_mode == 0) {
        aprint_error_dev(sc->sc_dev, "no usable endpoint found\n");
        return USBD_INVAL;
    }
    return USBD_NORMAL_COMPLETION;
}

// Makes one audio_format per setting, in the same order, and links each setting to its own. Needs
// sc_channel_config and sc_alts, so both identify steps come first. Results are USBD_ codes or an
// errno value; uaudio_attach tests for nonzero and prints the number.
int uaudio_build_formats(struct uaudio_softc* sc) {
    if (sc->sc_nalts == 0) return USBD_INVAL;
    auto* fmts = static_cast<struct audio_format*>(kmem_zalloc(sizeof(struct audio_format) * sc->sc_nalts, KM_SLEEPOK));
    if (fmts == nullptr) return USBD_NOMEM;
    for (int i = 0; i < sc->sc_nalts; i++) {
        struct as_info& a = sc->sc_alts[i];
        struct audio_format& f = fmts[i];
        const uint8_t* t1 = a.asf1desc;
        f.mode = UE_GET_DIR(a.edesc->bEndpointAddress) == UE_DIR_IN ? AUMODE_RECORD : AUMODE_PLAY;
        f.encoding = a.encoding;
        // Bits used versus bits stored: 24-bit samples in 4-byte slots give validbits 24 and
        // precision 32.
        f.validbits = t1[6];
        f.precision = t1[5] * 8u;
        f.channels = t1[4];
        f.channel_mask = sc->sc_channel_config;
        f.frequency_type = t1[7];
        // The frequencies that fit in bLength (three bytes each from byte 8).
        const unsigned room = (t1[0] - 8u) / 3;
        // A count of 0 means a continuous range, given by two entries, the lowest and the highest
        // rate.
        unsigned n = t1[7] == 0 ? 2 : t1[7];
        if (n > room) n = room;
        if (t1[7] > AUFMT_MAX_FREQUENCIES) {
            aprint_error("%s: please increase AUFMT_MAX_FREQUENCIES to %d\n", "uaudio_identify_as", t1[7]);
            f.frequency_type = AUFMT_MAX_FREQUENCIES;
        }
        if (n > AUFMT_MAX_FREQUENCIES) n = AUFMT_MAX_FREQUENCIES;
        // Each rate is three bytes, low byte first: 0x44 0xac 0x00 is 44100.
        for (unsigned j = 0; j < n; j++) f.frequency[j] = t1[8 + 3 * j] | t1[9 + 3 * j] << 8 | t1[10 + 3 * j] << 16;
        a.aformat = &f;
    }
    sc->sc_formats = fmts;
    sc->sc_nformats = sc->sc_nalts;
    if (auconv_create_encodings(fmts, sc->sc_nformats, &sc->sc_encodings) != 0) {
        kmem_free(fmts, sizeof(struct audio_format) * sc->sc_nformats);
        sc->sc_formats = nullptr;
        sc->sc_nformats = 0;
        return ENOMEM;
    }
    return 0;
}

// ---- The audio layer's entries.

int uaudio_open(void* addr, int flags) {
    auto* sc = static_cast<struct uaudio_softc*>(addr);
    if (sc->sc_dying) return EIO;
    // A device may lack either direction, so each one asked for is checked against the settings
    // that were found.
    if ((flags & FWRITE) && !(sc->sc_mode & AUMODE_PLAY)) return EACCES;
    if ((flags & FREAD) && !(sc->sc_mode & AUMODE_RECORD)) return EACCES;
    return 0;
}

void uaudio_close(void*) {}

int uaudio_query_encoding(void* addr, audio_encoding_desc* e) {
    auto* sc = static_cast<struct uaudio_softc*>(addr);
    if (sc->sc_dying) return EIO;
    if (sc->sc_nalts == 0 || sc->sc_altflags == 0) return ENXIO;
    return auconv_query_encoding(sc->sc_encodings, e);
}

int uaudio_getdev(void* addr, struct audio_device_name* ret) {
    auto* sc = static_cast<struct uaudio_softc*>(addr);
    if (sc->sc_dying) return EIO;
    *ret = sc->sc_adev;
    return 0;
}

int uaudio_get_props(void*) { return AUDIO_PROP_FULLDUPLEX | AUDIO_PROP_INDEPENDENT; }

// Hands the audio layer the driver's own two locks, so its calls into the mixer entries are made
// under sc_lock, which thread_lock_held asserts.
void uaudio_get_locks(void* addr, kmutex_t** intr, kmutex_t** thread) {
    auto* sc = static_cast<struct uaudio_softc*>(addr);
    *intr = &sc->sc_intr_lock;
    *thread = &sc->sc_lock;
}

namespace {

// Indexed by UAC_ class number, so the order must match those constants.
const char* const kClassNames[UAC_NCLASSES] = {"outputs", "inputs", "equalization", "record"};

void set_name(struct audio_mixer_name* n, const char* s) { strlcpy(n->name, s, sizeof n->name); }

// The control a mixer device number names, or null.
struct mixerctl* ctl_of(struct uaudio_softc* sc, int dev) {
    // Device numbers below UAC_NCLASSES are the classes, so control k has number UAC_NCLASSES + k.
    // A negative or too large number gives null.
    const int n = dev - UAC_NCLASSES;
    return n >= 0 && n < sc->sc_nctls ? &sc->sc_ctls[n] : nullptr;
}

}  // namespace

int uaudio_query_devinfo(void* addr, mixer_device_info* mi) {
    auto* sc = static_cast<struct uaudio_softc*>(addr);
    if (sc->sc_dying) return EIO;
    const int n = mi->index;
    // Each entry stands alone; no control is chained to another.
    mi->next = mi->prev = AUDIO_MIXER_LAST;
    if (n >= 0 && n < UAC_NCLASSES) {
        mi->type = AUDIO_MIXER_CLASS;
        mi->mixer_class = n;
        set_name(&mi->label, kClassNames[n]);
        return 0;
    }
    const struct mixerctl* mc = ctl_of(sc, n);
    if (mc == nullptr) return ENXIO;
    set_name(&mi->label, mc->ctlname);
    mi->mixer_class = mc->class_;
    switch (mc->type) {
        case MIX_ON_OFF:
            mi->type = AUDIO_MIXER_ENUM;
            mi->un.e.num_mem = 2;
            set_name(&mi->un.e.member[0].label, "off");
            mi->un.e.member[0].ord = 0;
            set_name(&mi->un.e.member[1].label, "on");
            mi->un.e.member[1].ord = 1;
            break;
        case MIX_SELECTOR: {
            mi->type = AUDIO_MIXER_ENUM;
            // Selector members carry their pin number as both label and value. The count is
            // limited to what the member array holds, so pins beyond it are not listed.
            int count = mc->maxval - mc->minval + 1;
            if (count > AUDIO_MIXER_MAX_MEMBERS) count = AUDIO_MIXER_MAX_MEMBERS;
            mi->un.e.num_mem = count;
            for (int i = 0; i < count; i++) {
                kern::snprintf(mi->un.e.member[i].label.name, MAX_AUDIO_DEV_LEN, "%d", mc->minval + i);
                mi->un.e.member[i].ord = mc->minval + i;
            }
            break;
        }
        default:
            mi->type = AUDIO_MIXER_VALUE;
            set_name(&mi->un.v.units, mc->ctlunit);
            mi->un.v.num_channels = mc->nchan;
            mi->un.v.delta = int(mc->delta);
            break;
    }
    return 0;
}

namespace {

// The control a mixer request names, after the checks both directions
// share; *levels is 0 for an enumeration, else the level count.
int port_control(struct uaudio_softc* sc, const mixer_control* cp, const struct mixerctl** out, int* levels) {
    if (sc->sc_dying) return EIO;
    const struct mixerctl* mc = ctl_of(sc, cp->dev);
    if (mc == nullptr) return ENXIO;
    *out = mc;
    *levels = 0;
    if (mc->type == MIX_ON_OFF || mc->type == MIX_SELECTOR) return cp->type == AUDIO_MIXER_ENUM ? 0 : EINVAL;
    if (cp->type != AUDIO_MIXER_VALUE) return EINVAL;
    *levels = cp->un.value.num_channels;
    // A caller may use one level for all channels or one per channel. Every level control has at
    // least one channel, so a request with 0 levels fails here, and *levels == 0 with success
    // reliably means an enumeration.
    return *levels == 1 || *levels == mc->nchan ? 0 : EINVAL;
}

}  // namespace

int uaudio_mixer_set_port(void* addr, mixer_control* cp) {
    auto* sc = static_cast<struct uaudio_softc*>(addr);
    const struct mixerctl* mc;
    int levels;
    if (const int err = port_control(sc, cp, &mc, &levels)) return err;
    thread_lock_held(sc);
    if (levels == 0) {
        ctl_set(sc, mc, first_present(mc), cp->un.ord);
        return 0;
    }
    for (int i = 0; i < mc->nchan; i++) {
        if (mc->wValue[i] == 0xffff) continue;  // this channel lacks the control
        // A single level is sent to every channel that has the control.
        ctl_set(sc, mc, i, cp->un.value.level[levels == 1 ? 0 : i]);
    }
    return 0;
}

// Reads the device each time, as no value is cached. With one level asked for, the result is the
// average over the channels that have the control; otherwise channels without it read as 0.
int uaudio_mixer_get_port(void* addr, mixer_control* cp) {
    auto* sc = static_cast<struct uaudio_softc*>(addr);
    const struct mixerctl* mc;
    int levels;
    if (const int err = port_control(sc, cp, &mc, &levels)) return err;
    thread_lock_held(sc);
    if (levels == 0) {
        cp->un.ord = ctl_get(sc, mc, first_present(mc));
        return 0;
    }
    int sum = 0, present = 0;
    for (int i = 0; i < mc->nchan; i++) {
        const int v = mc->wValue[i] == 0xffff ? 0 : ctl_get(sc, mc, i);
        if (mc->wValue[i] != 0xffff) {
            sum += v;
            present++;
        }
        if (levels != 1) cp->un.value.level[i] = static_cast<uint8_t>(v);
    }
    // Absent channels are left out of the divisor: channels at 100 and 51 plus an absent one give
    // 151 / 2 = 75. The division is guarded in case no channel is present.
    if (levels == 1) cp->un.value.level[0] = static_cast<uint8_t>(present > 0 ? sum / present : 0);
    return 0;
}

// Filled in by position, so the order must follow the declaration of audio_hw_if. Null marks an
// entry this driver does not provide.
const struct audio_hw_if uaudio_hw_if = {
    uaudio_open, uaudio_close, uaudio_drain, uaudio_query_encoding, uaudio_set_params, uaudio_round_blocksize,
    nullptr, nullptr, nullptr, nullptr, nullptr,
    uaudio_halt_out_dma, uaudio_halt_in_dma, nullptr, uaudio_getdev, nullptr,
    uaudio_mixer_set_port, uaudio_mixer_get_port, uaudio_query_devinfo,
    nullptr, nullptr, nullptr, nullptr,
    uaudio_get_props, uaudio_trigger_output, uaudio_trigger_input, nullptr, uaudio_get_locks,
};

// ---- Autoconfiguration.

int uaudio_match(device_t, struct cfdata*, void* aux) {
    const auto* uiaa = static_cast<struct usbif_attach_arg*>(aux);
    // Matches on the control interface alone; the streaming interfaces are taken over later by
    // claim_streaming.
    if (uiaa->class_ != UICLASS_AUDIO || uiaa->subclass != UISUBCLASS_AUDIOCONTROL) return UMATCH_NONE;
    if (usbd_get_quirks(uiaa->device)->uq_flags & UQ_BAD_AUDIO) return UMATCH_NONE;
    return UMATCH_IFACECLASS_IFACESUBCLASS;
}

namespace {

// Gives each setting the handle of its streaming interface, claiming the
// interfaces used; false when one has none.
bool claim_streaming(struct uaudio_softc* sc, struct usbif_attach_arg* uiaa) {
    sc->sc_ac_ifaceh = uiaa->iface;
    for (int j = 0; j < uiaa->nifaces; j++) {
        // Interfaces already taken have a null slot. Clearing a slot below marks it as taken in
        // the same way, so no other driver is offered the interface.
        usbd_interface_handle h = uiaa->ifaces[j];
        if (h == nullptr) continue;
        const usb_interface_descriptor_t* id = usbd_get_interface_descriptor(h);
        if (id == nullptr) continue;
        bool matched = false;
        for (int i = 0; i < sc->sc_nalts; i++) {
            // Alternate settings share one interface number, so a single handle can serve several
            // entries of sc_alts.
            if (sc->sc_alts[i].idesc->bInterfaceNumber != id->bInterfaceNumber) continue;
            sc->sc_alts[i].ifaceh = h;
            matched = true;
        }
        if (matched) uiaa->ifaces[j] = nullptr;
    }
    for (int i = 0; i < sc->sc_nalts; i++) {
        if (sc->sc_alts[i].ifaceh == nullptr) {
            aprint_error_dev(sc->sc_dev, "alt %d missing AS interface(s)\n", i);
            return false;
        }
    }
    return true;
}

}  // namespace

// Sets up the device and attaches the audio layer as the last step, when controls, formats and
// interface handles are ready. It relies on a zeroed softc, since counts, sc_mode and array
// pointers are used without being set. On an error it returns early and leaves what was built for
// uaudio_detach to free.
void uaudio_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct uaudio_softc*>(device_private(self));
    auto* uiaa = static_cast<struct usbif_attach_arg*>(aux);
    sc->sc_dev = self;
    sc->sc_udev = uiaa->device;
    // Initialised before the first early return, because uaudio_detach destroys both locks without
    // checking how far attachment got.
    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&sc->sc_intr_lock, MUTEX_DEFAULT, SPL_SCHED);
    strlcpy(sc->sc_adev.name, "USB audio", sizeof sc->sc_adev.name);
    sc->sc_adev.version[0] = '\0';
    kern::snprintf(sc->sc_adev.config, sizeof sc->sc_adev.config, "usb:%08x", unsigned(sc->sc_udev->ud_cookie));
    sc->sc_nullalt = -1;
    // -1 means that no setting is selected for the channel; 0 would be a valid index into sc_alts.
    sc->sc_playchan.altidx = sc->sc_recchan.altidx = -1;
    aprint_naive("\n");
    aprint_normal("\n");
    char* devinfo = usbd_devinfo_alloc(uiaa->device, 0);
    aprint_normal_dev(self, "%s\n", devinfo);
    usbd_devinfo_free(devinfo);

    const usb_config_descriptor_t* cdesc = usbd_get_config_descriptor(sc->sc_udev);
    if (cdesc == nullptr) {
        aprint_error_dev(self, "failed to get configuration descriptor\n");
        return;
    }
    // The order is needed: the control pass sets the channel layout and resets sc_nullalt, the
    // streaming pass collects settings, and the formats combine both.
    int err = uaudio_identify_ac(sc, cdesc);
    if (err == 0) err = uaudio_identify_as(sc, cdesc);
    if (err == 0) err = uaudio_build_formats(sc);
    if (err != 0) {
        aprint_error_dev(self, "audio descriptors make no sense, error=%d\n", err);
        return;
    }
    if (!claim_streaming(sc, uiaa)) return;
    // The revision is binary-coded decimal, so hexadecimal output shows it properly: 0x0100 prints
    // as 1.00.
    aprint_normal_dev(self, "audio rev %d.%02x\n", sc->sc_audio_rev >> 8, sc->sc_audio_rev & 0xff);
    sc->sc_playchan.sc = sc->sc_recchan.sc = sc;
    if (quirks_of(sc) & UQ_AU_NO_FRAC) sc->sc_altflags |= UA_FMT_NOFRAC;
    aprint_verbose_dev(self, "%d mixer controls\n", sc->sc_nctls);
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    sc->sc_audiodev = audio_attach_mi(&uaudio_hw_if, sc, self);
}

int uaudio_activate(device_t self, int act) {
    auto* sc = static_cast<struct uaudio_softc*>(device_private(self));
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    // From here on the open, encoding, device and mixer entries answer EIO, without touching
    // hardware that may be gone.
    sc->sc_dying = true;
    return 0;
}

void uaudio_childdet(device_t self, device_t child) {
    auto* sc = static_cast<struct uaudio_softc*>(device_private(self));
    // Forgets the audio child once it has gone, so uaudio_detach does not try to detach it again.
    if (sc->sc_audiodev == child) sc->sc_audiodev = nullptr;
}

// Stops new work, detaches the audio child, and only then frees what the child could reach through
// uaudio_hw_if. Pointers are tested because attachment may have stopped halfway.
int uaudio_detach(device_t self, int flags) {
    auto* sc = static_cast<struct uaudio_softc*>(device_private(self));
    sc->sc_dying = true;
    usbd_delay_ms(sc->sc_udev, 60);  // outstanding requests end
    int rv = 0;
    if (sc->sc_audiodev != nullptr) rv = config_detach(sc->sc_audiodev, flags);
    // If the child refuses to go, nothing has been freed yet, so it can go on using its pointers.
    if (rv != 0) return rv;
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    // kmem_free needs the allocated size, so each count has to match its array up to this point.
    if (sc->sc_formats != nullptr) kmem_free(sc->sc_formats, sizeof(struct audio_format) * sc->sc_nformats);
    sc->sc_formats = nullptr;
    if (sc->sc_encodings != nullptr) auconv_delete_encodings(sc->sc_encodings);
    sc->sc_encodings = nullptr;
    if (sc->sc_alts != nullptr) kmem_free(sc->sc_alts, sizeof(struct as_info) * sc->sc_nalts);
    sc->sc_alts = nullptr;
    if (sc->sc_ctls != nullptr) kmem_free(sc->sc_ctls, sizeof(struct mixerctl) * sc->sc_nctls);
    sc->sc_ctls = nullptr;
    // Destroyed last, once no mixer or stream call can still want them.
    mutex_destroy(&sc->sc_intr_lock);
    mutex_destroy(&sc->sc_lock);
    return 0;
}

struct cfattach uaudio_ca = {
    "uaudio", {}, sizeof(struct uaudio_softc), DEVF_PRIV_ALLOC, uaudio_match, uaudio_attach, uaudio_detach,
    uaudio_activate, nullptr, uaudio_childdet,
};
