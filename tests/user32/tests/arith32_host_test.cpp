// The runtime's integer helpers against the host's own operators: edge
// values (zero, one, signs, the extremes, powers of two around each word
// boundary) crossed with each other, and a fixed-seed random sweep.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

// Runs each helper on pairs of operands from edges() and compares it with the same C operator on
// the host. The macro puts host before the names, so __udivsi3 becomes host__udivsi3 and does not
// collide with the compiler's own runtime. The prefix must be the one under which the helpers were
// compiled. Operand pairs with no defined result in C are skipped.
#define ARITH32(name) host##name
#include "tests/user32/arith32.h"

namespace {

// Gives 16 fixed values, 30 around powers of two and 400 random ones, so a crossed test sees 446 *
// 446 = 198916 pairs. The seed is fixed, and the list is the same at each call.
std::vector<uint64_t> edges() {
    std::vector<uint64_t> v = {0, 1, 2, 3, 7, 10, 0xffffffffull, 0x100000000ull, 0x7fffffffull, 0x80000000ull,
                               0x7fffffffffffffffull, 0x8000000000000000ull, 0xffffffffffffffffull,
                               0xfffffffffffffffeull, 0x123456789abcdef0ull, 0xdeadbeefull};
    for (int s = 0; s < 64; s += 7) {
        v.push_back(1ull << s);
        v.push_back((1ull << s) - 1);
        v.push_back(0ull - (1ull << s));
    }
    std::mt19937_64 rng(20270104);
    for (int i = 0; i < 200; i++) {
        const uint64_t r = rng();
        v.push_back(r);
        v.push_back(r >> (r & 63));  // small ones too
    }
    return v;
}

TEST(Arith32, DivisionAndRemainder32) {
    for (uint64_t a64 : edges()) {
        for (uint64_t b64 : edges()) {
            // The zero test must follow the cut to 32 bits: 0x100000000 is not zero, but its low
            // word is.
            const uint32_t a = static_cast<uint32_t>(a64), b = static_cast<uint32_t>(b64);
            if (b == 0) continue;
            ASSERT_EQ(host__udivsi3(a, b), a / b) << a << " / " << b;
            ASSERT_EQ(host__umodsi3(a, b), a % b) << a << " % " << b;
            const int32_t sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
            if (sa == INT32_MIN && sb == -1) continue;  // undefined in C
            ASSERT_EQ(host__divsi3(sa, sb), sa / sb) << sa << " / " << sb;
            ASSERT_EQ(host__modsi3(sa, sb), sa % sb) << sa << " % " << sb;
        }
    }
}

TEST(Arith32, DivisionAndRemainder64) {
    for (uint64_t a : edges()) {
        for (uint64_t b : edges()) {
            if (b == 0) continue;
            ASSERT_EQ(host__udivdi3(a, b), a / b) << a << " / " << b;
            ASSERT_EQ(host__umoddi3(a, b), a % b) << a << " % " << b;
            const int64_t sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
            // The quotient would be 2^63, one more than int64_t can hold.
            if (sa == INT64_MIN && sb == -1) continue;
            ASSERT_EQ(host__divdi3(sa, sb), sa / sb) << sa << " / " << sb;
            ASSERT_EQ(host__moddi3(sa, sb), sa % sb) << sa << " % " << sb;
        }
    }
}

TEST(Arith32, ShiftsAndProduct64) {
    for (uint64_t a : edges()) {
        // Stops at 63, because C does not define a shift of a 64-bit value by 64.
        for (int n = 0; n < 64; n++) {
            ASSERT_EQ(host__ashldi3(a, n), a << n) << a << " << " << n;
            ASSERT_EQ(host__lshrdi3(a, n), a >> n) << a << " >> " << n;
            ASSERT_EQ(host__ashrdi3(static_cast<int64_t>(a), n), static_cast<int64_t>(a) >> n) << a << " >> " << n;
        }
        for (uint64_t b : edges())
            ASSERT_EQ(static_cast<uint64_t>(host__muldi3(static_cast<int64_t>(a), static_cast<int64_t>(b))), a * b)
                << a << " * " << b;
    }
}

}  // namespace
