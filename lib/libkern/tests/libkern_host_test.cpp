// Host-only checks of the kernel library: inet_aton against the host C
// library's, on the shared table and on random texts; the panics of
// hashinit and hashdone; kern_assert.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lib/libkern/hash.h"
#include "lib/libkern/inet.h"
#include "lib/libkern/kassert.h"
#include "lib/libkern/tests/inet_cases.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

namespace {

// Both parsers on one text: same verdict, same address.
void expect_same(const std::string& text) {
    struct in_addr mine = {0x12345678}, theirs = {0x12345678};
    const int a = libkern::inet_aton(text.c_str(), &mine);
    const int b = ::inet_aton(text.c_str(), &theirs);
    EXPECT_EQ(a, b) << "\"" << text << "\"";
    EXPECT_EQ(mine.s_addr, theirs.s_addr) << "\"" << text << "\"";
}

}  // namespace

TEST(inet_host, table_against_host_library) {
    for (const inettest::Case& c : inettest::kCases) expect_same(c.text);
}

TEST(inet_host, random_texts_against_host_library) {
    // Texts from the characters that matter, with digits and dots the
    // most frequent so that many are nearly valid.
    static const char kAlphabet[] = "0123456789012345678901234567890.....xXaAfFgG \t";
    std::mt19937 rng(7);
    for (int i = 0; i < 100000; ++i) {
        std::string s;
        const unsigned len = rng() % 20;
        for (unsigned j = 0; j < len; ++j) s += kAlphabet[rng() % (sizeof kAlphabet - 1)];
        expect_same(s);
        if (HasFailure()) break;
    }
}

TEST(hash_host, invalid_table_type_panics) {
    u_long mask = 0;
    HOST_EXPECT_PANIC((void)hashinit(4, static_cast<hashtype>(3), true, &mask), "hashinit: invalid table type");
    void* t = hashinit(4, HT_LIST, true, &mask);
    HOST_EXPECT_PANIC(hashdone(t, static_cast<hashtype>(7), mask), "hashdone: invalid table type");
    // Freed with the size it was made with (the stand-in allocator checks).
    hashdone(t, HT_LIST, mask);
    t = hashinit(100, HT_TAILQ, false, &mask);
    ASSERT_NE(t, nullptr);
    hashdone(t, HT_TAILQ, mask);
}

TEST(kassert_host, message_and_panic_in_progress) {
    const int line = __LINE__ + 1;
    HOST_EXPECT_PANIC(KASSERT(1 + 1 == 3), "panic: kernel assertion \"1 + 1 == 3\" failed: file \"lib/libkern/tests/libkern_host_test.cpp\", line " + std::to_string(line) + " ");
    KASSERT(1 + 1 == 2);  // a true assertion does nothing
    // During a panic a failed assertion is ignored.
    const char* saved = panicstr;
    panicstr = "earlier panic";
    KASSERT(false);
    kern_assert("kernel %sassertion \"%s\" failed", "", "x");
    panicstr = saved;
}
