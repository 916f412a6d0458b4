// A driver for the audio device's settings and data-path tests: a format
// table the conversion framework chooses from, a mixer register file that
// records every write, and transfers that move one block each time the
// test raises the interrupt; with the parent device it attaches under.
// Included by one source per program (its objects are that source's own).
#pragma once

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "dev/auconv.h"
#include "dev/audiovar.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/spl.h"

namespace {

// ---- The test driver.

struct transfer {
    // Gates the block movers: a trigger sets it and a halt clears it, while the other fields keep
    // their last values until the next trigger overwrites them all.
    bool running = false;
    // A ring owned by the caller, with end one past its last byte. Between blocks pos stays at or
    // after start and before end.
    uint8_t *start = nullptr, *end = nullptr, *pos = nullptr;
    int blksize = 0;
    void (*cb)(void*) = nullptr;
    void* arg = nullptr;
};

// Serves as both the driver's state and the test's control panel: tests fill the tables and
// switches, the t_ functions below act on them through the opaque handle, and play_block and
// rec_block stand in for the hardware interrupt.
struct phw {
    kmutex_t intr_lock, thread_lock;
    int props = AUDIO_PROP_FULLDUPLEX | AUDIO_PROP_MMAP | AUDIO_PROP_INDEPENDENT | AUDIO_PROP_PLAYBACK |
                AUDIO_PROP_CAPTURE;
    std::vector<struct audio_format> formats;
    std::vector<struct mixer_device_info> devs;
    std::map<int, struct mixer_control> regs;  // the mixer's register file, by device
    // Holds device indexes. A value device not listed here must be written with exactly two
    // channels, whatever count it was added with.
    std::set<int> mono_only;                   // value devices that take one channel only
    std::vector<struct mixer_control> writes;  // every set_port, in order
    bool bad_factory = false;                  // set_params asks for a filter that cannot be made
    bool failing_filter = false;               // set_params asks for a filter whose pull fails
    stream_filter_factory_t extra_play = nullptr;  // one more play filter at the user's format
    int drains = 0;
    transfer play, rec;
    // Grows across triggers and halts, since nothing here clears it. A test that wants one run's
    // bytes must empty it or remember the old size.
    std::vector<uint8_t> played;

    phw() {
        mutex_init(&intr_lock, MUTEX_DEFAULT, SPL_SCHED);
        mutex_init(&thread_lock, MUTEX_DEFAULT, SPL_NONE);
    }
    ~phw() {
        mutex_destroy(&intr_lock);
        mutex_destroy(&thread_lock);
    }
    void add_format(int mode, unsigned enc, unsigned prec, unsigned ch, unsigned lo, unsigned hi) {
        struct audio_format f = {};
        f.mode = mode;
        f.encoding = enc;
        f.validbits = f.precision = prec;
        f.channels = ch;
        // Two channels give mask 3, front left and right; any other count gives 4, front center
        // alone, so the mask fits only mono and stereo entries.
        f.channel_mask = ch == 2 ? 3 : 4;
        // Type 0 means frequency[0] and frequency[1] are the ends of a continuous range, not a
        // list of discrete rates. Equal ends pin the format to one rate.
        f.frequency_type = 0;
        f.frequency[0] = lo;
        f.frequency[1] = hi;
        formats.push_back(f);
    }
    // The index is the position in devs and also the key in regs, so entries must not be removed
    // or reordered. The name must fit the fixed label array, as strcpy does not check.
    int add_dev(const char* name, int type, int cls) {
        struct mixer_device_info mi = {};
        mi.index = int(devs.size());
        strcpy(mi.label.name, name);
        mi.type = type;
        // A negative cls makes the device its own class. With an empty table, add_dev(name, type,
        // -1) returns 0 with mixer_class 0, and that 0 can then be passed as cls for its members.
        mi.mixer_class = cls < 0 ? mi.index : cls;
        mi.next = mi.prev = AUDIO_MIXER_LAST;
        devs.push_back(mi);
        struct mixer_control c = {};
        c.dev = mi.index;
        c.type = type;
        regs[mi.index] = c;
        return mi.index;
    }
    int add_value(const char* name, int cls, int channels) {
        const int i = add_dev(name, AUDIO_MIXER_VALUE, cls);
        devs[i].un.v.num_channels = channels;
        // The register needs the count too, because t_get_port compares the caller's channel count
        // with the stored one. A later successful write replaces it with the written count.
        regs[i].un.value.num_channels = channels;
        return i;
    }
    // An enumeration (members are ordinals) or a set (members are masks).
    int add_choice(const char* name, int cls, bool is_enum, const std::vector<std::pair<const char*, int>>& members) {
        const int i = add_dev(name, is_enum ? AUDIO_MIXER_ENUM : AUDIO_MIXER_SET, cls);
        struct mixer_device_info& mi = devs[size_t(i)];
        // No bound is checked here, so the member list must fit the fixed array inside the device
        // info.
        mi.un.e.num_mem = int(members.size());
        for (size_t k = 0; k < members.size(); k++) {
            strcpy(mi.un.e.member[k].label.name, members[k].first);
            mi.un.e.member[k].ord = members[k].second;  // the set's mask shares the word
        }
        return i;
    }
    // One block played: the bytes at the hardware's position leave, then
    // the callback runs with the interrupt lock held.
    bool play_block() {
        if (!play.running) return false;
        mutex_enter(&intr_lock);
        // The whole block is copied before the wrap test, so the ring must be a multiple of
        // blksize long. With a 4096-byte ring and blocks of 1024, pos goes 1024, 2048, 3072 and
        // then back to start.
        played.insert(played.end(), play.pos, play.pos + play.blksize);
        play.pos += play.blksize;
        if (play.pos >= play.end) play.pos = play.start;
        // The position has already moved on, so the callback may halt or retrigger the transfer
        // without its change being overwritten. It must not enter intr_lock again, as this thread
        // holds it.
        play.cb(play.arg);
        mutex_exit(&intr_lock);
        return true;
    }
    // The capture twin of play_block: one byte value fills the whole block, so a test can tell
    // blocks apart by giving each its own value. It returns false, touching nothing, when capture
    // is stopped.
    bool rec_block(uint8_t value) {
        if (!rec.running) return false;
        mutex_enter(&intr_lock);
        memset(rec.pos, value, size_t(rec.blksize));
        rec.pos += rec.blksize;
        if (rec.pos >= rec.end) rec.pos = rec.start;
        rec.cb(rec.arg);
        mutex_exit(&intr_lock);
        return true;
    }
};

// The cast is unchecked, so the handle given to the audio layer must be a pointer to a phw.
phw* self(void* h) { return static_cast<phw*>(h); }

int fail_fetch(struct audio_softc*, struct stream_fetcher*, struct audio_stream*, int) { return EIO; }
// Making this filter succeeds; the error comes later, when data is pulled through it and
// fail_fetch returns EIO. null_factory fails earlier, at the making itself.
struct stream_filter* failing_factory(struct audio_softc*, const struct audio_format_params*,
                                      const struct audio_format_params*) {
    return auconv_nocontext_filter_factory(fail_fetch);
}
struct stream_filter* null_factory(struct audio_softc*, const struct audio_format_params*,
                                   const struct audio_format_params*) {
    return nullptr;
}

int t_open(void*, int) { return 0; }
void t_close(void*) {}
int t_drain(void* h) {
    self(h)->drains++;
    return 0;
}
// Refusing every index means that a caller listing encodings finds none, even when formats is
// filled.
int t_query_encoding(void*, struct audio_encoding_desc*) { return EINVAL; }
int t_set_params(void* h, int setmode, int, struct audio_format_params* p, struct audio_format_params* r,
                 stream_filter_list_t* pfil, stream_filter_list_t* rfil) {
    phw* hw = self(h);
    // The directions are handled separately, and one missing from setmode keeps its parameters and
    // filter list untouched.
    for (int dir : {AUMODE_PLAY, AUMODE_RECORD}) {
        if (!(setmode & dir)) continue;
        struct audio_format_params* param = dir == AUMODE_PLAY ? p : r;
        stream_filter_list_t* list = dir == AUMODE_PLAY ? pfil : rfil;
        // A negative result means no table entry can serve the request, so an empty table refuses
        // every format. The extra filters below are appended only after this succeeds, behind
        // whatever conversions it listed.
        if (auconv_set_converter(hw->formats.data(), int(hw->formats.size()), dir, param, 1, list) < 0) return EINVAL;
        if (dir == AUMODE_PLAY && hw->bad_factory) list->append(list, null_factory, param);
        if (dir == AUMODE_PLAY && hw->failing_filter) list->append(list, failing_factory, param);
        if (dir == AUMODE_PLAY && hw->extra_play != nullptr) list->append(list, hw->extra_play, param);
    }
    return 0;
}
int t_halt_output(void* h) {
    self(h)->play.running = false;
    return 0;
}
int t_halt_input(void* h) {
    self(h)->rec.running = false;
    return 0;
}
int t_getdev(void*, struct audio_device_name* d) {
    strcpy(d->name, "pathsaudio");
    return 0;
}
// Both checks come before any change, so a refused write appears neither in writes nor in the
// register. For example, a two-channel write to a device in mono_only gets EINVAL.
int t_set_port(void* h, struct mixer_control* mc) {
    phw* hw = self(h);
    auto it = hw->regs.find(mc->dev);
    if (it == hw->regs.end() || it->second.type != mc->type) return EINVAL;
    if (mc->type == AUDIO_MIXER_VALUE) {
        const int want = hw->mono_only.count(mc->dev) ? 1 : 2;
        if (mc->un.value.num_channels != want) return EINVAL;
    }
    hw->writes.push_back(*mc);
    it->second = *mc;
    return 0;
}
// The caller must fill in dev and type, and for a value device the channel count as well. A count
// unlike the stored one is an error rather than being converted.
int t_get_port(void* h, struct mixer_control* mc) {
    phw* hw = self(h);
    auto it = hw->regs.find(mc->dev);
    if (it == hw->regs.end() || it->second.type != mc->type) return EINVAL;
    if (mc->type == AUDIO_MIXER_VALUE && it->second.un.value.num_channels != mc->un.value.num_channels) return EINVAL;
    *mc = it->second;
    return 0;
}
int t_query_devinfo(void* h, struct mixer_device_info* mi) {
    phw* hw = self(h);
    // Indexes run from 0 without gaps, so a caller can list the devices by counting up until
    // ENXIO.
    if (mi->index < 0 || mi->index >= int(hw->devs.size())) return ENXIO;
    *mi = hw->devs[size_t(mi->index)];
    return 0;
}
// The offset itself comes back as the cookie, so a test can see which offset reached the driver;
// no memory is looked up.
intptr_t t_mappage(void*, void*, int64_t off, int) { return intptr_t(off); }
int t_get_props(void* h) { return self(h)->props; }
// Only records the transfer and rewinds to start. No byte moves and no callback runs until the
// test calls play_block.
int t_trigger_output(void* h, void* start, void* end, int blksize, void (*cb)(void*), void* arg,
                     const struct audio_format_params*) {
    self(h)->play = {true, static_cast<uint8_t*>(start), static_cast<uint8_t*>(end), static_cast<uint8_t*>(start),
                     blksize, cb, arg};
    return 0;
}
int t_trigger_input(void* h, void* start, void* end, int blksize, void (*cb)(void*), void* arg,
                    const struct audio_format_params*) {
    self(h)->rec = {true, static_cast<uint8_t*>(start), static_cast<uint8_t*>(end), static_cast<uint8_t*>(start),
                    blksize, cb, arg};
    return 0;
}
// The locks stay owned by the phw, which must outlive the audio device using them. The interrupt
// lock is the same one the block movers hold around the callback.
void t_get_locks(void* h, struct kmutex** intr, struct kmutex** thread) {
    *intr = &self(h)->intr_lock;
    *thread = &self(h)->thread_lock;
}

// The entries are positional, so their order must match audio_hw_if exactly. A null marks an
// operation this driver does not offer; data moves through the two trigger entries, not the
// per-block start ones.
const struct audio_hw_if paths_hw_if = {
    t_open,        t_close,       t_drain,         t_query_encoding, t_set_params, nullptr,         nullptr,
    nullptr,       nullptr,       nullptr,         nullptr,          t_halt_output, t_halt_input,   nullptr,
    t_getdev,      nullptr,       t_set_port,      t_get_port,       t_query_devinfo, nullptr,      nullptr,
    nullptr,       t_mappage,     t_get_props,     t_trigger_output, t_trigger_input, nullptr,      t_get_locks,
};

// ---- The parent device and the fixture.

void taud_attach(device_t, device_t, void*) {}
int taud_match(device_t, struct cfdata*, void*) { return 1; }
int taud_detach(device_t, int) { return 0; }
// This attribute name is what joins the two devices: under_taud asks for a parent carrying
// "audiobus", and the driver lists it through taud_attrs, whose null entry ends the list.
const struct cfiattrdata taud_iattr = {"audiobus", 0, {}};
const struct cfiattrdata* const taud_attrs[] = {&taud_iattr, nullptr};
struct cfdriver taud_cd = {{}, {}, nullptr, "ptaud", DEVCLASS_AUDIO, 0, taud_attrs};
struct cfattach taud_ca = {"ptaud", {}, 0, DEVF_PRIV_ALLOC, taud_match, taud_attach, taud_detach, nullptr, nullptr,
                           nullptr};
const struct cfparent under_taud = {"audiobus", "ptaud", DEVUNIT_ANY};
// The starred row lets audio units be created as needed under any ptaud unit. The row with null
// names ends the table and must stay last.
struct cfdata audio_rows[] = {
    {"audio", "audio", 0, CFSTATE_STAR, nullptr, 0, &under_taud},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
};
// The parent's own row names no parent specification, so it is not tied to a device above it.
struct cfdata taud_row = {"ptaud", "ptaud", 0, CFSTATE_NOTFOUND, nullptr, 0, nullptr};

}  // namespace
