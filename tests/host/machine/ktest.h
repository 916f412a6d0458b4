// In the host test build, kernel tests are GoogleTest tests: the macros of
// sys/ktest.h map one to one onto GoogleTest's.
#pragma once

#ifdef KT_EXPECT_EQ
#error "two test bindings in one translation unit"
#endif

#include <stddef.h>

#include <gtest/gtest.h>

namespace host_ktest {

// KT_EXPECT_MEMEQ: the first differing byte, as the kernel reports it.
::testing::AssertionResult MemEq(const char* ea, const char* eb, const char* elen, const void* a,
                                 const void* b, size_t len);

}  // namespace host_ktest

#define KTEST(suite, name) TEST(suite, name)
#define KTEST_AT(suite, name, point) TEST(suite, name)
// The body is compiled (as a template that is never instantiated) so that
// it keeps building, and the test shows as skipped.
#define KTEST_TARGET(suite, name)                                    \
    TEST(suite, name) { GTEST_SKIP() << "checked on the target only"; } \
    template <int>                                                   \
    void ktest_target_body_##suite##_##name()

#define KT_EXPECT_EQ(a, b) EXPECT_EQ(a, b)
#define KT_EXPECT_NE(a, b) EXPECT_NE(a, b)
#define KT_EXPECT_LT(a, b) EXPECT_LT(a, b)
#define KT_EXPECT_LE(a, b) EXPECT_LE(a, b)
#define KT_EXPECT_GT(a, b) EXPECT_GT(a, b)
#define KT_EXPECT_GE(a, b) EXPECT_GE(a, b)
#define KT_EXPECT_TRUE(c) EXPECT_TRUE(c)
#define KT_EXPECT_FALSE(c) EXPECT_FALSE(c)
#define KT_EXPECT_STREQ(a, b) EXPECT_STREQ(a, b)
#define KT_EXPECT_STRNE(a, b) EXPECT_STRNE(a, b)
#define KT_EXPECT_MEMEQ(a, b, len) EXPECT_PRED_FORMAT3(::host_ktest::MemEq, a, b, len)

#define KT_ASSERT_EQ(a, b) ASSERT_EQ(a, b)
#define KT_ASSERT_NE(a, b) ASSERT_NE(a, b)
#define KT_ASSERT_LT(a, b) ASSERT_LT(a, b)
#define KT_ASSERT_LE(a, b) ASSERT_LE(a, b)
#define KT_ASSERT_GT(a, b) ASSERT_GT(a, b)
#define KT_ASSERT_GE(a, b) ASSERT_GE(a, b)
#define KT_ASSERT_TRUE(c) ASSERT_TRUE(c)
#define KT_ASSERT_FALSE(c) ASSERT_FALSE(c)
#define KT_ASSERT_STREQ(a, b) ASSERT_STREQ(a, b)
#define KT_ASSERT_STRNE(a, b) ASSERT_STRNE(a, b)
#define KT_ASSERT_MEMEQ(a, b, len) ASSERT_PRED_FORMAT3(::host_ktest::MemEq, a, b, len)
