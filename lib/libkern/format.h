// Flag words and byte counts as text.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Renders val with the names of its set bits and fields, as described by
// bitfmt, into buf of bufsize bytes.  The first byte of bitfmt is the base
// of the numbers (8, 10 or 16), or "\177" followed by the base for the new
// format.
//   Old format: entries of a bit number (1-32, 1 the least significant)
//   followed by the name (characters above the space); bits set in val
//   print as "0x7<A,B,C>".  A zero value prints the number alone.
//   New format: directives, ended by NUL:
//     'b' bit name NUL          the name when bit (0-63) is set
//     'f' bit width name NUL    "name=value" of the field at bit
//     'F' bit width             takes the field, prints nothing but ','
//     '=' byte text NUL         "=text" when the field is byte
//     ':' byte text NUL         "text" when the field is byte
// Truncates to bufsize but returns the length of the whole text (without
// the NUL), as snprintf; -1 for an unknown base.  The format is trusted:
// a constant of the caller's.
int snprintb(char* buf, size_t bufsize, const char* bitfmt, uint64_t val);
// As snprintb; with l_max > 0 the text is split into lines of at most l_max
// characters, each its own NUL-terminated string beginning with the number
// and "<" and ending with ">", with one more NUL after the last; the
// result then counts every line's NUL, but not the extra one.
int snprintb_m(char* buf, size_t bufsize, const char* bitfmt, uint64_t val, size_t l_max);

// The amount with a unit prefix, as many digits as fit: "512 B", "12 KB".
// Prefixes " KMGTPE" for divisor 1024, else " kMGTPE".  -1 for a null
// buffer or suffix, a divisor of 0, or a buffer shorter than
// strlen(suffix) + 4; otherwise the length written, as snprintf.
int humanize_number(char* buf, size_t len, uint64_t bytes, const char* suffix, uint64_t divisor);
// humanize_number in binary units of "B", without the unit when unscaled:
// "512", "12 KB".  Returns humanize_number's result.
int format_bytes(char* buf, size_t len, uint64_t bytes);

}  // extern "C"
