// The run tables behind fragment bookkeeping and the fragment search.
// They are computed at compile time from their definitions rather than
// typed in, so a wrong entry cannot hide among 512 numbers; the checks
// below pin entries worked out by hand.

#include <stdint.h>

#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"

namespace {

struct run_table {
    uint8_t v[256];
};

// Bit (L - 1) for every maximal run of exactly L set bits in the byte.
consteval run_table make_fragtbl8() {
    run_table t{};
    for (int m = 0; m < 256; m++) {
        int run = 0;
        for (int b = 0; b <= 8; b++) {
            if (b < 8 && (m >> b) & 1) {
                run++;
            } else if (run > 0) {
                t.v[m] = static_cast<uint8_t>(t.v[m] | (1 << (run - 1)));
                run = 0;
            }
        }
    }
    return t;
}

// One byte seen at once as blocks of 4, 2 and 1 fragments: a maximal run
// of L inside one block of w bits sets bit L + w - 1 (4: L + 3, 2: L + 1,
// 1: bit 1), so the three block sizes use disjoint bits.
consteval run_table make_fragtbl124() {
    run_table t{};
    for (int m = 0; m < 256; m++) {
        constexpr int widths[] = {4, 2, 1};
        for (int w : widths) {
            for (int base = 0; base < 8; base += w) {
                int run = 0;
                for (int b = base; b <= base + w; b++) {
                    if (b < base + w && (m >> b) & 1) {
                        run++;
                    } else if (run > 0) {
                        t.v[m] = static_cast<uint8_t>(t.v[m] | (1 << (run + w - 1)));
                        run = 0;
                    }
                }
            }
        }
    }
    return t;
}

constexpr run_table fragtbl8_v = make_fragtbl8();
constexpr run_table fragtbl124_v = make_fragtbl124();

static_assert(fragtbl8_v.v[0x00] == 0x00 && fragtbl8_v.v[0xff] == 0x80);
static_assert(fragtbl8_v.v[0x01] == 0x01 && fragtbl8_v.v[0x03] == 0x02);
static_assert(fragtbl8_v.v[0x0d] == 0x03);  // runs of 1 and 2
static_assert(fragtbl8_v.v[0x7e] == 0x20);  // one run of 6
static_assert(fragtbl8_v.v[0xaa] == 0x01);
static_assert(fragtbl124_v.v[0x0f] == 0x82 + 0x08);  // nibble of 4, two pairs of 2, four single bits
static_assert(fragtbl124_v.v[0x0e] == 0x40 + 0x08 + 0x04 + 0x02);
static_assert(fragtbl124_v.v[0x01] == 0x10 + 0x04 + 0x02);
static_assert(fragtbl124_v.v[0x00] == 0x00);

}  // namespace

const uint8_t fragtbl8[256] = {
#define E(i) fragtbl8_v.v[i]
#define E8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
#define E64(i) E8(i), E8(i + 8), E8(i + 16), E8(i + 24), E8(i + 32), E8(i + 40), E8(i + 48), E8(i + 56)
    E64(0), E64(64), E64(128), E64(192)
#undef E
#define E(i) fragtbl124_v.v[i]
};

const uint8_t fragtbl124[256] = {E64(0), E64(64), E64(128), E64(192)};
#undef E64
#undef E8
#undef E

const uint8_t* const fragtbl[9] = {
    nullptr, fragtbl124, fragtbl124, nullptr, fragtbl124, nullptr, nullptr, nullptr, fragtbl8,
};

namespace {
constexpr int around_v[9] = {0x3, 0x7, 0xf, 0x1f, 0x3f, 0x7f, 0xff, 0x1ff, 0x3ff};
constexpr int inside_v[9] = {0x0, 0x2, 0x6, 0xe, 0x1e, 0x3e, 0x7e, 0xfe, 0x1fe};
static_assert([] {
    for (int n = 0; n <= 8; n++)
        if (around_v[n] != (1 << (n + 2)) - 1 || inside_v[n] != (1 << (n + 1)) - 2) return false;
    return true;
}());
}  // namespace

const int around[9] = {around_v[0], around_v[1], around_v[2], around_v[3], around_v[4],
                       around_v[5], around_v[6], around_v[7], around_v[8]};
const int inside[9] = {inside_v[0], inside_v[1], inside_v[2], inside_v[3], inside_v[4],
                       inside_v[5], inside_v[6], inside_v[7], inside_v[8]};
