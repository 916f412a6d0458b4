// libFuzzer target: both property-list readers on arbitrary text.  A text
// either reader accepts must be written again and read back to an equal
// object, and nothing may be left over either way; the sanitizers catch
// anything read outside the text.  Depth costs heap frames, not stack.

#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "lib/libprop/tests/prop_test_support.h"
#include "sys/malloc.h"
#include "sys/proplib.h"

namespace {

void check(prop_object_t o, bool dict) {
    char* text = dict ? prop_dictionary_externalize(static_cast<prop_dictionary_t>(o))
                      : prop_array_externalize(static_cast<prop_array_t>(o));
    if (text == nullptr) abort();
    prop_object_t back = dict ? static_cast<prop_object_t>(prop_dictionary_internalize(text))
                              : static_cast<prop_object_t>(prop_array_internalize(text));
    if (back == nullptr || !prop_object_equals(o, back)) abort();
    prop_object_release(back);
    kern_free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ktest_some_thread thread;
    prop_test_init();
    unsigned int nout = prop_test_nout();
    std::string text(reinterpret_cast<const char*>(data), size);
    if (prop_dictionary_t d = prop_dictionary_internalize(text.c_str())) {
        check(d, true);
        prop_object_release(d);
    }
    if (prop_array_t a = prop_array_internalize(text.c_str())) {
        check(a, false);
        prop_object_release(a);
    }
    if (prop_test_nout() != nout) abort();
    return 0;
}
