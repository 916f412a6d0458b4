// CPU benchmark: integer work typical of a kernel (checksums, sorting,
// copying), deterministic so that every runner executes the same
// instructions.  Prints one result line.
#include "rt/rt.h"

#ifndef ROUNDS
#define ROUNDS 9000
#endif
#define N 512

static uint32_t a[N], b[N];
static uint8_t bytes[4 * N];
static uint32_t crc_table[256];

static uint32_t lcg(uint32_t* s) {
    *s = *s * 1664525u + 1013904223u;
    return *s;
}

static void crc_init(void) {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
}

// Reads crc_table, so crc_init must have run first.
static uint32_t crc32(const uint8_t* p, unsigned n) {
    uint32_t c = 0xffffffffu;
    while (n--) c = crc_table[(c ^ *p++) & 0xff] ^ (c >> 8);
    return ~c;
}

static uint32_t adler32(const uint8_t* p, unsigned n) {
    uint32_t s1 = 1, s2 = 0;
    while (n--) {
        s1 += *p++;
        // One subtraction is enough: s1 is at most 65520 + 255 = 65775 here, less than twice
        // 65521.
        if (s1 >= 65521u) s1 -= 65521u;
        s2 += s1;
        // Likewise s2 is at most 65520 + 65520 = 131040, just under 131042.
        if (s2 >= 65521u) s2 -= 65521u;
    }
    return s2 << 16 | s1;
}

static void shell_sort(uint32_t* v, unsigned n) {
    // The last gap must be 1: that pass is a plain insertion sort and alone guarantees the order;
    // the wider gaps only shorten its moves.
    static const unsigned gaps[] = {301, 132, 57, 23, 10, 4, 1};
    for (unsigned g = 0; g < sizeof gaps / sizeof gaps[0]; g++) {
        unsigned gap = gaps[g];
        for (unsigned i = gap; i < n; i++) {
            uint32_t x = v[i];
            unsigned j = i;
            // j >= gap is tested first, since j - gap is unsigned and would wrap to a huge index.
            for (; j >= gap && v[j - gap] > x; j -= gap) v[j] = v[j - gap];
            v[j] = x;
        }
    }
}

static void to_bytes(uint8_t* d, const uint32_t* s, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        uint32_t x = s[i];
        // Lowest byte first by shifts, so the checksums do not depend on the CPU's byte order.
        d[0] = (uint8_t)x;
        d[1] = (uint8_t)(x >> 8);
        d[2] = (uint8_t)(x >> 16);
        d[3] = (uint8_t)(x >> 24);
        d += 4;
    }
}

int main(void) {
    // seed carries over from round to round, so later rounds do not simply repeat the first one's
    // data.
    uint32_t seed = 12345, acc = 0;
    unsigned unsorted = 0;
    crc_init();
    for (unsigned round = 0; round < ROUNDS; round++) {
        for (unsigned i = 0; i < N; i++) a[i] = lcg(&seed);
        for (unsigned i = 0; i < N; i++) b[i] = a[N - 1 - i] ^ (a[i] << 3);
        shell_sort(b, N);
        for (unsigned i = 1; i < N; i++) unsorted += b[i - 1] > b[i];
        to_bytes(bytes, b, N);
        // Rotating acc left by 5 makes the result depend on the order of the rounds.
        acc = (acc << 5 | acc >> 27) ^ crc32(bytes, sizeof bytes) ^ adler32(bytes, sizeof bytes);
    }
    rt_printf("bench: %u rounds, result %08x, %u out of order\n", ROUNDS, acc, unsorted);
    return unsorted != 0;
}
