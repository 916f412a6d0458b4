/*
 * Stands in for sound hardware by keeping the state of a test_hw, which each entry gets back from
 * its opaque handle. Playback is a small loop: a trigger entry stores the core's callback,
 * interrupt() runs it, and t_halt_output clears it. The mixer side is filled by the add_ methods,
 * which append descriptions to devs and, except for classes, a starting control to values; the
 * query and port entries read those two. The core is handed both mutexes through t_get_locks, so
 * note() can check them from inside an entry.
 */
#include "dev/tests/audio_test_hw.h"

#include <cstring>

#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/spl.h"

namespace audiotest {

namespace {

test_hw* self(void* hdl) { return static_cast<test_hw*>(hdl); }

// Records the entry and whether the lock its rule names is held.
void note(void* hdl, const char* entry, kmutex_t* must_hold = nullptr) {
    test_hw* hw = self(hdl);
    hw->calls.push_back(entry);
    if (must_hold != nullptr && !mutex_owned(must_hold)) hw->lock_errors.push_back(entry);
}

int t_open(void* h, int flags) {
    note(h, "open", &self(h)->intr_lock);
    // Stored before the result is returned, so the flags of a refused open can be seen as well.
    self(h)->open_flags = flags;
    return self(h)->open_error;
}
void t_close(void* h) { note(h, "close", &self(h)->intr_lock); }
int t_drain(void* h) {
    note(h, "drain", &self(h)->intr_lock);
    return 0;
}
int t_query_encoding(void* h, struct audio_encoding_desc* e) {
    note(h, "query_encoding");
    // Index 0 succeeds with the rest of the record left as the caller passed it; EINVAL at the
    // next index ends an enumeration.
    return e->index == 0 ? 0 : EINVAL;
}
int t_set_params(void* h, int, int, struct audio_format_params* play, struct audio_format_params* rec,
                 stream_filter_list_t*, stream_filter_list_t*) {
    note(h, "set_params", &self(h)->thread_lock);
    // Both directions are copied whatever the mode arguments say, and the filter lists stay
    // untouched, so this driver asks for no conversion.
    self(h)->last_play = *play;
    self(h)->last_record = *rec;
    return 0;
}
int t_round_blocksize(void* h, int bs, int, const struct audio_format_params*) {
    note(h, "round_blocksize");
    const int m = self(h)->round_block_to;
    // Integer division rounds down: with round_block_to 256, a block of 400 becomes 400 / 256 *
    // 256 = 256, and a block below 256 becomes 0.
    return m > 0 ? bs / m * m : bs;
}
int t_commit_settings(void* h) {
    note(h, "commit_settings");
    return 0;
}
int t_init_output(void* h, void*, int) {
    note(h, "init_output");
    return 0;
}
int t_init_input(void* h, void*, int) {
    note(h, "init_input");
    return 0;
}
int t_halt_output(void* h) {
    note(h, "halt_output", &self(h)->intr_lock);
    // With the callback gone, a later interrupt() neither counts a block nor calls into the core.
    // t_halt_input leaves the callback in place.
    self(h)->callback = nullptr;
    return 0;
}
int t_halt_input(void* h) {
    note(h, "halt_input", &self(h)->intr_lock);
    return 0;
}
int t_speaker_ctl(void* h, int on) {
    note(h, on ? "speaker_on" : "speaker_off");
    return 0;
}
int t_getdev(void* h, struct audio_device_name* d) {
    note(h, "getdev");
    *d = {};
    strcpy(d->name, "testaudio");
    return 0;
}
int t_setfd(void* h, int) {
    note(h, "setfd");
    return 0;
}
int t_set_port(void* h, struct mixer_control* mc) {
    note(h, "set_port");
    self(h)->values[mc->dev] = *mc;
    return 0;
}
int t_get_port(void* h, struct mixer_control* mc) {
    note(h, "get_port");
    auto it = self(h)->values.find(mc->dev);
    // A mixer class has a description but no stored control, so reading one ends here unless a
    // test has set it.
    if (it == self(h)->values.end()) return ENXIO;
    *mc = it->second;
    return 0;
}
int t_query_devinfo(void* h, struct mixer_device_info* mi) {
    const auto& devs = self(h)->devs;
    // The sign is tested first because a negative index cast to size_t would turn into a huge one.
    if (mi->index < 0 || size_t(mi->index) >= devs.size()) return ENXIO;
    *mi = devs[size_t(mi->index)];
    // Done after the copy, so only the index in the caller's record changes and the entry in devs
    // keeps its own.
    if (self(h)->devinfo_writes_index >= 0) mi->index = self(h)->devinfo_writes_index;
    return 0;
}
void* t_alloc_buffer(void* h, int, size_t size) {
    note(h, "alloc_buffer");
    return self(h)->alloc_fails ? nullptr : kmem_zalloc(size, KM_SLEEPOK);
}
void t_free_buffer(void* h, void* p, size_t size) {
    note(h, "free_buffer");
    kmem_free(p, size);
}
size_t t_round_buffersize(void* h, int, size_t size) {
    note(h, "round_buffersize", &self(h)->thread_lock);
    return self(h)->buffer_size != 0 ? self(h)->buffer_size : size;
}
int t_get_props(void* h) { return self(h)->props; }
int t_trigger_output(void* h, void* start, void* end, int blksize, void (*cb)(void*), void* arg,
                     const struct audio_format_params*) {
    note(h, "trigger_output", &self(h)->intr_lock);
    test_hw* hw = self(h);
    hw->callback = cb;
    hw->callback_arg = arg;
    hw->ring_start = static_cast<uint8_t*>(start);
    hw->ring_end = static_cast<uint8_t*>(end);
    hw->blksize = blksize;
    return 0;
}
int t_trigger_input(void* h, void* start, void* end, int blksize, void (*cb)(void*), void* arg,
                    const struct audio_format_params* p) {
    note(h, "trigger_input", &self(h)->intr_lock);
    // Starting input also logs trigger_output and stores into the same callback, ring and block
    // fields. One transfer is remembered at a time, the one started last.
    return t_trigger_output(h, start, end, blksize, cb, arg, p) == 0 ? 0 : EIO;
}
int t_dev_ioctl(void* h, unsigned long, void*, int, struct lwp*) {
    note(h, "dev_ioctl");
    return ENOTTY;
}
void t_get_locks(void* h, struct kmutex** intr, struct kmutex** thread) {
    note(h, "get_locks");
    *intr = &self(h)->intr_lock;
    *thread = &self(h)->thread_lock;
}

struct mixer_device_info blank(const char* name, int type, int mixer_class) {
    struct mixer_device_info mi = {};
    strncpy(mi.label.name, name, sizeof mi.label.name);
    mi.type = type;
    mi.mixer_class = mixer_class;
    // Devices start unlinked; a test that wants a chain sets next and prev in devs itself.
    mi.next = mi.prev = AUDIO_MIXER_LAST;
    return mi;
}

}  // namespace

// The initializer is positional, so its order must follow the members of audio_hw_if. The null
// slots are entries this driver does not offer.
const struct audio_hw_if test_hw_if = {
    t_open,        t_close,         t_drain,           t_query_encoding, t_set_params,  t_round_blocksize,
    t_commit_settings, t_init_output, t_init_input,   nullptr,          nullptr,       t_halt_output,
    t_halt_input,  t_speaker_ctl,   t_getdev,          t_setfd,          t_set_port,    t_get_port,
    t_query_devinfo, t_alloc_buffer, t_free_buffer,    t_round_buffersize, nullptr,     t_get_props,
    t_trigger_output, t_trigger_input, t_dev_ioctl,    t_get_locks,
};

// Works on a copy, so the shared full table stays intact for other tests. A name outside the chain
// below changes nothing, and halt_input is redirected to the output routine instead of being
// removed.
struct audio_hw_if test_hw_if_without(std::initializer_list<const char*> entries) {
    struct audio_hw_if hw = test_hw_if;
    for (const char* e : entries) {
        const std::string n = e;
        if (n == "open") hw.open = nullptr;
        else if (n == "close") hw.close = nullptr;
        else if (n == "drain") hw.drain = nullptr;
        else if (n == "round_blocksize") hw.round_blocksize = nullptr;
        else if (n == "commit_settings") hw.commit_settings = nullptr;
        else if (n == "alloc_buffer") hw.alloc_buffer = nullptr;
        else if (n == "free_buffer") hw.free_buffer = nullptr;
        else if (n == "round_buffersize") hw.round_buffersize = nullptr;
        else if (n == "speaker_ctl") hw.speaker_ctl = nullptr;
        else if (n == "get_locks") hw.get_locks = nullptr;
        else if (n == "halt_input") hw.halt_input = hw.halt_output;  // one routine for both
    }
    return hw;
}

test_hw::test_hw() {
    mutex_init(&intr_lock, MUTEX_DEFAULT, SPL_SCHED);
    mutex_init(&thread_lock, MUTEX_DEFAULT, SPL_NONE);
}
test_hw::~test_hw() {
    mutex_destroy(&intr_lock);
    mutex_destroy(&thread_lock);
}

void test_hw::interrupt() {
    // The callback runs with intr_lock held, so it must not enter that mutex again. An interrupt
    // with no transfer running just takes and drops the lock.
    mutex_enter(&intr_lock);
    if (callback != nullptr) {
        blocks_done++;
        callback(callback_arg);
    }
    mutex_exit(&intr_lock);
}

int test_hw::count(const std::string& entry) const {
    int n = 0;
    for (const std::string& c : calls) n += c == entry;
    return n;
}

int test_hw::add_class(const char* name) {
    // An index is the position in devs, taken before the push. A class names itself as its
    // mixer_class: the first one added gets 0 for both, and a value added to it next gets index 1
    // with mixer_class 0.
    const int i = int(devs.size());
    devs.push_back(blank(name, AUDIO_MIXER_CLASS, i));
    devs.back().index = i;
    return i;
}
int test_hw::add_value(const char* name, int mixer_class, int channels, int delta) {
    struct mixer_device_info mi = blank(name, AUDIO_MIXER_VALUE, mixer_class);
    mi.index = int(devs.size());
    mi.un.v.num_channels = channels;
    mi.un.v.delta = delta;
    devs.push_back(mi);
    // A zeroed control is stored at once, so t_get_port answers for this device before any
    // t_set_port.
    struct mixer_control v = {};
    v.dev = mi.index;
    v.type = AUDIO_MIXER_VALUE;
    v.un.value.num_channels = channels;
    values[mi.index] = v;
    return mi.index;
}
int test_hw::add_enum(const char* name, int mixer_class, const std::vector<std::pair<const char*, int>>& members) {
    struct mixer_device_info mi = blank(name, AUDIO_MIXER_ENUM, mixer_class);
    mi.index = int(devs.size());
    mi.un.e.num_mem = int(members.size());
    for (size_t j = 0; j < members.size() && j < AUDIO_MIXER_MAX_MEMBERS; j++) {
        strncpy(mi.un.e.member[j].label.name, members[j].first, MAX_AUDIO_DEV_LEN);
        // The ord values come from the test and need not follow the member positions.
        mi.un.e.member[j].ord = members[j].second;
    }
    devs.push_back(mi);
    struct mixer_control v = {};
    v.dev = mi.index;
    v.type = AUDIO_MIXER_ENUM;
    values[mi.index] = v;
    return mi.index;
}
int test_hw::add_set(const char* name, int mixer_class, const std::vector<std::pair<const char*, int>>& members) {
    const int i = add_enum(name, mixer_class, members);
    // Built as an enum and then retyped. The description and the stored control each carry a type,
    // so both have to change to stay in agreement.
    devs[size_t(i)].type = AUDIO_MIXER_SET;
    values[i].type = AUDIO_MIXER_SET;
    return i;
}

}  // namespace audiotest
