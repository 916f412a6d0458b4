// Text operations that draw nothing, for tests of the display layer whose
// screens are never looked at: each character is its own glyph, matched
// exactly, and every attribute is 0.
#pragma once

#include "dev/wscons/wsdisplayvar.h"

namespace wsdisplay_test {

inline void null_cursor(void*, int, int, int) {}
inline int null_mapchar(void*, int uc, unsigned int* g) {
    *g = static_cast<unsigned>(uc);
    return 5;
}
inline void null_putchar(void*, int, int, unsigned int, long) {}
inline void null_copycols(void*, int, int, int, int) {}
inline void null_erasecols(void*, int, int, int, long) {}
inline void null_copyrows(void*, int, int, int) {}
inline void null_eraserows(void*, int, int, long) {}
inline int null_allocattr(void*, int, int, int, long* attr) {
    *attr = 0;
    return 0;
}
inline const struct wsdisplay_emulops null_textops = {
    null_cursor,   null_mapchar,   null_putchar,   null_copycols, null_erasecols,
    null_copyrows, null_eraserows, null_allocattr, nullptr,
};

}  // namespace wsdisplay_test
