// Instruction costs of property-list lookups and of the XML reader and
// writer, measured on the board by tools/bench-kernel.sh, which profiles
// each bench_ function by name.  Benchmarks, not tests: the "bench" suite
// runs only when selected by name.

#include "kern/tests/ktest_thread.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/proplib.h"
#include "sys/systm.h"

namespace {

constexpr int kRounds = 100;

// About 4 KiB of text: 64 entries of mixed types, built once.
prop_dictionary_t bench_dictionary(size_t* textlen) {
    prop_dictionary_t d = prop_dictionary_create();
    char key[16], val[64];
    const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (int i = 0; i < 64; i++) {
        kern::snprintf(key, sizeof key, "key-%02d", i);
        switch (i % 4) {
        case 0:
            kern::snprintf(val, sizeof val, "value & <text> number %d of sixty-four", i);
            prop_dictionary_set_cstring(d, key, val);
            break;
        case 1: prop_dictionary_set_int64(d, key, -1000 * i); break;
        case 2: prop_dictionary_set_and_rel(d, key, prop_data_create_data(bytes, sizeof bytes)); break;
        default: prop_dictionary_set_uint32(d, key, 0x10000u * static_cast<unsigned>(i)); break;
        }
    }
    char* t = prop_dictionary_externalize(d);
    *textlen = libkern::strlen(t);
    kern_free(t);
    return d;
}

}  // namespace

extern "C" {

__attribute__((noinline)) prop_object_t bench_prop_dictionary_get(prop_dictionary_t d, const char* key) {
    return prop_dictionary_get(d, key);
}

__attribute__((noinline)) prop_dictionary_t bench_prop_dictionary_internalize(const char* text) {
    return prop_dictionary_internalize(text);
}

__attribute__((noinline)) char* bench_prop_dictionary_externalize(prop_dictionary_t d) {
    return prop_dictionary_externalize(d);
}

}  // extern "C"

KTEST(bench, prop_dictionary_get_64) {
    ktest_fresh_thread t;
    prop_test_init();
    size_t len;
    prop_dictionary_t d = bench_dictionary(&len);
    KT_ASSERT_EQ(prop_dictionary_count(d), 64u);
    char key[16];
    bool all = true;
    for (int r = 0; r < kRounds / 10; r++) {
        for (int i = 0; i < 64; i++) {
            kern::snprintf(key, sizeof key, "key-%02d", i);
            all &= bench_prop_dictionary_get(d, key) != nullptr;
        }
    }
    KT_EXPECT_TRUE(all);
    prop_object_release(d);
}

// Three rounds each: the writer's buffer, once past a page, comes from the
// board's page stand-in, which does not take multi-page blocks back.
KTEST(bench, prop_xml) {
    ktest_fresh_thread t;
    prop_test_init();
    size_t len;
    prop_dictionary_t d = bench_dictionary(&len);
    kern::printf("# bench.prop_xml: dictionary text %zu bytes\n", len);
    for (int r = 0; r < 3; r++) {
        char* text = bench_prop_dictionary_externalize(d);
        KT_ASSERT_TRUE(text != nullptr);
        KT_EXPECT_EQ(libkern::strlen(text), len);
        prop_dictionary_t back = bench_prop_dictionary_internalize(text);
        KT_EXPECT_TRUE(prop_dictionary_equals(d, back));
        prop_object_release(back);
        kern_free(text);
    }
    prop_object_release(d);
}
