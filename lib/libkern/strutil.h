// Small string and byte routines: option strings, shell-style patterns,
// packed decimal, byte-run scans, and the ordering of processes for the
// terminal status line.  None allocates or locks; all are reentrant.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct proc;
struct lwp;

extern "C" {

// Finds "key=value" among the space-separated words of optstr and copies
// the value (at most bufsize - 1 characters, NUL-terminated) into buf.
// False when the key is absent, and when bufsize is 0.
[[nodiscard]] bool optstr_get(const char* optstr, const char* key, char* buf, size_t bufsize);

// Matches string against a shell pattern (* ? [set] [^set] [a-z]) from its
// start: 2 when the whole string matches, 1 when the pattern matched a
// prefix only, 0 when it does not match, -1 for an unterminated "[".  With
// estr, *estr is set past the matched text (on 2 and 1).  Each "*" tries
// every position of the rest of the string, recursively: patterns are the
// caller's constants, and the time grows as the length to the power of
// the number of stars.
int pmatch(const char* string, const char* pattern, const char** estr);

// The bytes left from the first byte of buf that differs from c, 0 when
// all len bytes equal it.
int skpc(int c, size_t len, const unsigned char* buf);
// The bytes left from the first byte b of buf whose table[b] & mask is not
// 0, 0 when there is none.
int scanc(size_t len, const unsigned char* buf, const unsigned char* table, int mask);

// 1 when the second (process, LWP) pair is the more interesting one for
// the status line, else 0.  Reads the fields without locks.
int proc_compare(const struct proc* p1, const struct lwp* l1, const struct proc* p2,
                 const struct lwp* l2);

}  // extern "C"

static inline unsigned int bcdtobin(unsigned int v) { return ((v >> 4) & 0xf) * 10 + (v & 0xf); }
static inline unsigned int bintobcd(unsigned int v) { return (((v / 10) << 4) & 0xf0) | (v % 10); }
