// The kernel's property-list code on the host, for the peer test with
// Python's plistlib (prop_plistlib_test.py):
//
//   prop_peer_tool gen SEED COUNT DIR   makes COUNT random trees; writes each
//       one's text as DIR/k_N.plist and its structure as DIR/k_N.json
//   prop_peer_tool read IN OUT          internalizes IN, prints its
//       structure on stdout and writes its text again to OUT (status 2 if
//       IN is refused)
//
// The structure is written here by hand, independently of the writer, as
// JSON: {"t": "dict", "e": [[key, value], ...]}, {"t": "array", "e": [...]},
// {"t": "str" | "data", "v": hex bytes}, {"t": "bool", "v": true | false},
// {"t": "int", "v": "decimal", "u": unsigned}.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "lib/libprop/tests/prop_test_support.h"
#include "sys/malloc.h"
#include "sys/proplib.h"

namespace {

// The state that rnd() steps and the random functions below share. It must not be 0, because the
// shifts and xors would then give 0 for ever; main sets it before the first tree.
uint64_t rng_state;

// One xorshift step, whose result is also the next call's input. From state 1 the three lines give
// 0x2001, 0x2041 and 0x40822041.
uint64_t rnd() {
    uint64_t x = rng_state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return rng_state = x;
}

// Gives 0 to n - 1, so callers pass one more than the largest value they want. n must not be 0.
unsigned int below(unsigned int n) { return static_cast<unsigned int>(rnd() % n); }

// Escapes, quotes, tabs, newlines and characters of two, three and four bytes.
const char* const pieces[] = {"a", "b", "Z", "0", " ", "<", ">", "&", "\"", "'", "\t", "\n",
                              "&amp;", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "]]>", "-->"};

// Joins 0 to maxpieces pieces. The longest piece has five bytes, so 8 pieces make at most 40. No
// piece holds a zero byte, so c_str() gives the callers the full text.
std::string random_text(unsigned int maxpieces) {
    std::string s;
    unsigned int n = below(maxpieces + 1);
    for (unsigned int i = 0; i < n; i++) s += pieces[below(sizeof pieces / sizeof pieces[0])];
    return s;
}

// Both sides of the 8, 16 and 32 bit limits. The braces widen before the arithmetic: INT32_MAX + 1
// as a plain int would overflow.
const int64_t signed_edges[] = {0, 1, -1, 127, -128, 128, -129, 255, 256, 32767, -32768, 32768, -32769,
                                INT32_MAX, INT32_MIN, int64_t{INT32_MAX} + 1, int64_t{INT32_MIN} - 1,
                                INT64_MAX, INT64_MIN};
const uint64_t unsigned_edges[] = {0, 1, 255, 256, 0xffff, 0x10000, UINT32_MAX, uint64_t{UINT32_MAX} + 1,
                                   uint64_t{INT64_MAX}, uint64_t{INT64_MAX} + 1, UINT64_MAX};

// The caller owns the result. Kinds 5 and 6, the containers, must keep the highest numbers: at
// depth 4 the draw is from 0 to 4, which leaves scalars only and ends the recursion.
prop_object_t random_object(unsigned int depth) {
    unsigned int kind = below(depth < 4 ? 7 : 5);
    switch (kind) {
    case 0: {
        std::string s = random_text(8);
        return prop_string_create_cstring(s.c_str());
    }
    case 1: {
        uint8_t bytes[100];
        // At most 100, which just fills the buffer; 0 makes an empty data object.
        unsigned int n = below(101);
        for (unsigned int i = 0; i < n; i++) bytes[i] = static_cast<uint8_t>(rnd());
        return prop_data_create_data(bytes, n);
    }
    case 2: return prop_bool_create(below(2) == 1);
    case 3: return prop_number_create_integer(signed_edges[below(sizeof signed_edges / sizeof signed_edges[0])]);
    case 4:
        return prop_number_create_unsigned_integer(unsigned_edges[below(sizeof unsigned_edges / sizeof unsigned_edges[0])]);
    case 5: {
        prop_array_t a = prop_array_create();
        unsigned int n = below(5);
        for (unsigned int i = 0; i < n; i++) prop_array_add_and_rel(a, random_object(depth + 1));
        return a;
    }
    default: {
        prop_dictionary_t d = prop_dictionary_create();
        unsigned int n = below(5);
        for (unsigned int i = 0; i < n; i++) {
            // One key in eight has 128 characters, the longest the reader takes. A repeated key
            // replaces the earlier value, so d may end with fewer than n entries. Drawing the key
            // in its own statement fixes its place in the random sequence; the order of two draws
            // among call arguments would be unspecified.
            std::string key = below(8) == 0 ? std::string(128, 'k') : random_text(6);
            prop_dictionary_set_and_rel(d, key.c_str(), random_object(depth + 1));
        }
        return d;
    }
    }
}

// Two digits a byte, high half first: 0xc3 0xa9 becomes c3a9. Quotes, newlines and non-ASCII bytes
// thus need no JSON escapes.
std::string hex(const void* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        uint8_t b = static_cast<const uint8_t*>(p)[i];
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::string structure(prop_object_t o) {
    switch (prop_object_type(o)) {
    case PROP_TYPE_DICTIONARY: {
        auto* d = static_cast<prop_dictionary_t>(o);
        std::string s = "{\"t\": \"dict\", \"e\": [";
        // The iterator yields keys, not values, so each value is looked up by its key. The
        // iterator is an object of its own and must be released; keys and values are borrowed from
        // d.
        prop_object_iterator_t it = prop_dictionary_iterator(d);
        bool first = true;
        while (prop_object_t k = prop_object_iterator_next(it)) {
            const char* key = prop_dictionary_keysym_cstring_nocopy(static_cast<prop_dictionary_keysym_t>(k));
            s += first ? "[\"" : ", [\"";
            first = false;
            s += hex(key, libkern::strlen(key)) + "\", " + structure(prop_dictionary_get(d, key)) + "]";
        }
        prop_object_iterator_release(it);
        return s + "]}";
    }
    case PROP_TYPE_ARRAY: {
        auto* a = static_cast<prop_array_t>(o);
        std::string s = "{\"t\": \"array\", \"e\": [";
        for (unsigned int i = 0; i < prop_array_count(a); i++) s += (i ? ", " : "") + structure(prop_array_get(a, i));
        return s + "]}";
    }
    case PROP_TYPE_STRING: {
        auto* str = static_cast<prop_string_t>(o);
        return "{\"t\": \"str\", \"v\": \"" + hex(prop_string_cstring_nocopy(str), prop_string_size(str)) + "\"}";
    }
    case PROP_TYPE_DATA: {
        auto* d = static_cast<prop_data_t>(o);
        return "{\"t\": \"data\", \"v\": \"" + hex(prop_data_data_nocopy(d), prop_data_size(d)) + "\"}";
    }
    case PROP_TYPE_BOOL:
        return std::string("{\"t\": \"bool\", \"v\": ") + (prop_bool_true(static_cast<prop_bool_t>(o)) ? "true" : "false") + "}";
    case PROP_TYPE_NUMBER: {
        auto* n = static_cast<prop_number_t>(o);
        bool u = prop_number_unsigned(n);
        // The getter must match the signedness: read as signed, UINT64_MAX would come out as -1.
        std::string v = u ? std::to_string(prop_number_unsigned_integer_value(n)) : std::to_string(prop_number_integer_value(n));
        return "{\"t\": \"int\", \"v\": \"" + v + "\", \"u\": " + (u ? "true" : "false") + "}";
    }
    }
    return "null";
}

// Whatever is not a dictionary is cast to an array, so o must be one of the two. The caller frees
// the text with kern_free.
char* externalize(prop_object_t o) {
    return prop_object_type(o) == PROP_TYPE_DICTIONARY ? prop_dictionary_externalize(static_cast<prop_dictionary_t>(o))
                                                       : prop_array_externalize(static_cast<prop_array_t>(o));
}

bool write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that the file is closed even after a short write. Its own result
    // counts too, since buffered bytes may fail only then.
    return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    ktest_some_thread thread;
    prop_test_init();
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "gen" && argc == 5) {
        // The same SEED gives the same trees, and a larger COUNT only adds more after them. The +
        // 1 makes SEED 0 start from state 1. Base 0 lets SEED be decimal, octal or hex.
        rng_state = strtoull(argv[2], nullptr, 0) * 0x9e3779b97f4a7c15ULL + 1;
        unsigned long count = strtoul(argv[3], nullptr, 0);
        for (unsigned long i = 0; i < count; i++) {
            prop_object_t top;
            // Draws again until the top is a container, the only kind externalize() takes; scalars
            // are released on the way.
            do {
                top = random_object(0);
                if (prop_object_type(top) == PROP_TYPE_ARRAY || prop_object_type(top) == PROP_TYPE_DICTIONARY) break;
                prop_object_release(top);
            } while (true);
            char* text = externalize(top);
            if (text == nullptr) return 1;
            std::string base = std::string(argv[4]) + "/k_" + std::to_string(i);
            // The structure comes from the tree in memory, not from the text, so a mistake of the
            // writer shows up as a difference between the two files.
            if (!write_file(base + ".plist", text) || !write_file(base + ".json", structure(top) + "\n")) return 1;
            kern_free(text);
            prop_object_release(top);
        }
        return 0;
    }
    if (mode == "read" && argc == 4) {
        FILE* f = fopen(argv[2], "rb");
        if (f == nullptr) return 1;
        std::string in;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) in.append(buf, n);
        fclose(f);
        // Each reader accepts only its own top type, so an array text fails here and succeeds on
        // the next line. Only a text that both refuse gives status 2; file errors give 1.
        prop_object_t o = prop_dictionary_internalize(in.c_str());
        if (o == nullptr) o = prop_array_internalize(in.c_str());
        if (o == nullptr) return 2;
        char* text = externalize(o);
        // The null test comes first because write_file would build a std::string from the pointer.
        bool ok = text != nullptr && write_file(argv[3], text);
        printf("%s\n", structure(o).c_str());
        kern_free(text);
        prop_object_release(o);
        return ok ? 0 : 1;
    }
    fprintf(stderr, "usage: prop_peer_tool gen SEED COUNT DIR | read IN OUT\n");
    return 1;
}
