// A hardware driver for audio device tests: every entry is recorded by
// name, formats are taken as they are, the mixer answers from a table of
// devices and stored values, and a started transfer finishes one block
// each time the test calls interrupt().
#pragma once

#include <map>
#include <string>
#include <vector>

#include "dev/audio_if.h"
#include "sys/mutex.h"

namespace audiotest {

struct test_hw {
    kmutex_t intr_lock;
    kmutex_t thread_lock;
    int props = AUDIO_PROP_FULLDUPLEX | AUDIO_PROP_PLAYBACK | AUDIO_PROP_CAPTURE;
    std::vector<std::string> calls;  // entry names, in call order
    std::vector<struct mixer_device_info> devs;
    std::map<int, struct mixer_control> values;  // by device index
    int open_error = 0;
    int open_flags = -1;
    struct audio_format_params last_play = {}, last_record = {};  // as set_params last saw them
    bool alloc_fails = false;  // alloc_buffer returns null (when the table has it)
    int round_block_to = 0;    // round_blocksize: a multiple of this (0: unchanged)
    size_t buffer_size = 0;    // round_buffersize answer (0: unchanged)
    int devinfo_writes_index = -1;  // query_devinfo leaves this index in the record (-1: the right one)
    // The running transfer: the callback and its argument, the ring and block.
    void (*callback)(void*) = nullptr;
    void* callback_arg = nullptr;
    uint8_t *ring_start = nullptr, *ring_end = nullptr;
    int blksize = 0;
    int blocks_done = 0;
    std::vector<std::string> lock_errors;  // entries called without the lock their rule names

    test_hw();
    ~test_hw();
    // One finished block: calls the callback with the interrupt lock held.
    void interrupt();
    int count(const std::string& entry) const;
    void clear_calls() { calls.clear(); }
    // Mixer devices.
    int add_class(const char* name);
    int add_value(const char* name, int mixer_class, int channels, int delta = 0);
    int add_enum(const char* name, int mixer_class, const std::vector<std::pair<const char*, int>>& members);
    int add_set(const char* name, int mixer_class, const std::vector<std::pair<const char*, int>>& members);
};

// The full table, and one with the optional entries a test names left out.
extern const struct audio_hw_if test_hw_if;
struct audio_hw_if test_hw_if_without(std::initializer_list<const char*> entries);

}  // namespace audiotest
