// optstr_get, pmatch, skpc, scanc (declared in strutil.h).

#include "lib/libkern/strutil.h"

extern "C" {

// Tests each space-separated word in turn and takes the first match; buf is left untouched when
// the result is false.
bool optstr_get(const char* optstr, const char* key, char* buf, size_t bufsize) {
    if (bufsize == 0) return false;
    const char* s = optstr;
    while (*s == ' ') ++s;
    while (*s != '\0') {
        const char* k = key;
        const char* w = s;
        while (*k != '\0' && *w != '\0' && *w != ' ' && *k == *w) ++k, ++w;
        // The key must end exactly at '=', so key "ab" passes over both "abc=1" and a bare "ab".
        if (*k == '\0' && *w == '=') {
            ++w;
            size_t n = 0;
            // Keeps one byte for the NUL: with bufsize 4, "hello" is cut to "hel" and the result
            // is still true.
            while (n + 1 < bufsize && w[n] != '\0' && w[n] != ' ') {
                buf[n] = w[n];
                ++n;
            }
            buf[n] = '\0';
            return true;
        }
        while (*s != '\0' && *s != ' ') ++s;
        while (*s == ' ') ++s;
    }
    return false;
}

// Recursion only at "*": as deep as the pattern has stars.
int pmatch(const char* string, const char* pattern, const char** estr) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(string);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
    for (;;) {
        switch (*p) {
        case '\0':
            if (estr != nullptr) *estr = reinterpret_cast<const char*>(s);
            // Text left over makes the match partial: "abc" against pattern "ab" gives 1, with
            // *estr at "c".
            return *s == '\0' ? 2 : 1;

        case '*': {
            ++p;
            if (*p == '\0') {
                while (*s != '\0') ++s;
                if (estr != nullptr) *estr = reinterpret_cast<const char*>(s);
                return 2;
            }
            // A try that fails (0) never writes *estr, so after the loop it
            // holds the last partial match's end, or what it held before.
            bool partial = false;
            // Tries the rest of the pattern at each tail, the empty one included, until a full
            // match or a malformed set ends the search.
            for (;; ++s) {
                int r = pmatch(reinterpret_cast<const char*>(s), reinterpret_cast<const char*>(p), estr);
                if (r == 2 || r == -1) return r;
                if (r == 1) partial = true;
                if (*s == '\0') break;
            }
            return partial ? 1 : 0;
        }

        case '?':
            if (*s == '\0') return 0;
            ++s, ++p;
            break;

        case '[': {
            const unsigned char* q = p + 1;
            bool negate = false;
            if (*q == '^') {
                negate = true;
                ++q;
            }
            bool hit = false;
            // Scans on after a hit, so p can move past ']' and an unclosed set gives -1 whichever
            // character is tested.
            for (;; ++q) {
                if (*q == '\0') return -1;
                if (*q == ']') break;
                // "-" is a range only between two members: not first, not last.
                if (q[1] == '-' && q[2] != ']' && q[2] != '\0') {
                    if (*s >= q[0] && *s <= q[2]) hit = true;
                    // Stops on the range's upper end; the loop's ++q then steps past it.
                    q += 2;
                } else if (*s == *q) {
                    hit = true;
                }
            }
            // The end of the string fails even a negated set, which keeps s from passing the NUL.
            if (*s == '\0' || hit == negate) return 0;
            ++s;
            p = q + 1;
            break;
        }

        default:
            if (*s != *p) return 0;
            ++s, ++p;
            break;
        }
    }
}

// Returns the count of bytes left, not an index: for 'a' in "aab" with len 3 it is 1, and 0 means
// all matched.
int skpc(int c, size_t len, const unsigned char* buf) {
    const unsigned char v = static_cast<unsigned char>(c);
    size_t i = 0;
    while (i < len && buf[i] == v) ++i;
    return static_cast<int>(len - i);
}

// Counts like skpc, but stops at the first byte whose table entry shares a bit with mask; table
// needs an entry for every byte value buf can hold.
int scanc(size_t len, const unsigned char* buf, const unsigned char* table, int mask) {
    size_t i = 0;
    while (i < len && (table[buf[i]] & mask) == 0) ++i;
    return static_cast<int>(len - i);
}

}  // extern "C"
