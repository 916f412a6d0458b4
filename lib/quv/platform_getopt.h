// The host's getopt, made to behave as the class expects it to:
//
// - `optreset` exists and a reset is real: setting it (with `optind` 1)
//   makes the next scan start afresh, forgetting a half-read cluster such
//   as the "v" of "-xv" left behind when "-x" was refused;
// - scanning stops at the first operand, so "prog a -o x" leaves "a",
//   "-o" and "x" to the program.
//
// glibc has no `optreset` and restarts a scan only when `optind` is 0; it
// permutes operands unless the option string starts with "+" (before the
// ":" that asks for ':' on a missing argument).
#ifndef QUV_PLATFORM_GETOPT_H
#define QUV_PLATFORM_GETOPT_H

#include <unistd.h>

#if defined(__GLIBC__)

extern "C" int optreset;

#define QUV_GETOPT_PREFIX "+"

namespace quv {
inline int platform_getopt(int argc, char* const argv[], const char* optstring) {
    if (optreset) {
        optreset = 0;
        optind = 0;
    }
    return ::getopt(argc, argv, optstring);
}
}  // namespace quv

#else

#define QUV_GETOPT_PREFIX ""

namespace quv {
inline int platform_getopt(int argc, char* const argv[], const char* optstring) {
    return ::getopt(argc, argv, optstring);
}
}  // namespace quv

#endif

#endif
