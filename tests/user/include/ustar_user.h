// ustar archives built in memory by the tape programs: members of a
// header block and the data padded to 512 bytes, ended by two zero blocks
// and padded to whole records.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define USTAR_BLOCK 512

static inline void ustar_octal(char* field, size_t width, unsigned long v) {
    // width - 1 digits and a NUL
    field[width - 1] = '\0';
    for (size_t i = width - 1; i-- > 0;) {
        field[i] = (char)('0' + (v & 7));
        v >>= 3;
    }
}

// Appends one member at archive + *len; the caller's buffer holds it.
static inline void ustar_member(uint8_t* archive, size_t* len, const char* name, const uint8_t* data, size_t n) {
    uint8_t* h = archive + *len;
    memset(h, 0, USTAR_BLOCK);
    memcpy(h, name, strlen(name));
    ustar_octal((char*)h + 100, 8, 0644);
    ustar_octal((char*)h + 108, 8, 0);
    ustar_octal((char*)h + 116, 8, 0);
    ustar_octal((char*)h + 124, 12, n);
    ustar_octal((char*)h + 136, 12, 1798761600);  // 2027-01-01
    h[156] = '0';
    memcpy(h + 257, "ustar", 6);
    memcpy(h + 263, "00", 2);
    memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < USTAR_BLOCK; i++) sum += h[i];
    ustar_octal((char*)h + 148, 7, sum);
    h[155] = ' ';
    *len += USTAR_BLOCK;
    memcpy(archive + *len, data, n);
    *len += (n + USTAR_BLOCK - 1) / USTAR_BLOCK * USTAR_BLOCK;
}

// The end blocks and the padding to whole records of `record` bytes.
static inline void ustar_finish(size_t* len, size_t record) {
    *len += 2 * USTAR_BLOCK;
    *len = (*len + record - 1) / record * record;
}
