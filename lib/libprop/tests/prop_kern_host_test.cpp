// Property lists across the user boundary, on the host, where user memory
// is the test's own and the first page stands for a faulting address.  The
// process mappings are the host's, which record what was mapped and
// unmapped.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/libprop/prop_object_impl.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/proplib.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_extern.h"

namespace {

// The host's anonymous mappings into a process (tests/host/host_uvm.h).
auto& mapped = host::uvm_anon_mapped;
int& mmap_calls = host::uvm_anon_mmap_calls;
bool& map_at_faulting_address = host::uvm_anon_map_faulting;

}  // namespace

namespace {

struct copy_fixture : ::testing::Test {
    prop_fixture fx;
    void SetUp() override {
        mmap_calls = 0;
        map_at_faulting_address = false;
    }
    void TearDown() override {
        while (!mapped.empty()) uvm_munmap_anon(nullptr, mapped.back().addr, mapped.back().size);
        EXPECT_TRUE(fx.clean());
    }
};

// A dictionary whose text is exactly len bytes (without the NUL).
prop_dictionary_t dictionary_of_text_length(size_t len) {
    prop_dictionary_t d = prop_dictionary_create();
    prop_dictionary_set_cstring(d, "s", "x");
    char* t = prop_dictionary_externalize(d);
    size_t base = strlen(t) - 1;
    kern_free(t);
    std::string s(len - base, 'x');
    prop_dictionary_set_cstring(d, "s", s.c_str());
    return d;
}

}  // namespace

TEST_F(copy_fixture, copyin_takes_texts_below_the_limit) {
    std::string text = "<plist><dict><key>k</key><true/></dict></plist>";
    text.resize(65535, ' ');  // anything after the end tag is ignored
    struct proplist_buf ref = {text.data(), text.size()};
    prop_dictionary_t d = nullptr;
    ASSERT_EQ(prop_dictionary_copyin(&ref, &d), 0);
    EXPECT_EQ(prop_dictionary_count(d), 1u);
    prop_object_release(d);
    text.push_back(' ');
    ref = {text.data(), text.size()};
    EXPECT_EQ(prop_dictionary_copyin(&ref, &d), EINVAL);

    std::string arr = "<plist><array><integer>1</integer></array></plist>";
    ref = {arr.data(), arr.size()};
    EXPECT_EQ(prop_dictionary_copyin(&ref, &d), EIO);
    prop_array_t a = nullptr;
    ASSERT_EQ(prop_array_copyin(&ref, &a), 0);
    EXPECT_EQ(prop_array_count(a), 1u);
    prop_object_release(a);
    // The text need not end in a NUL: only len bytes are read.
    std::string cut = arr + "garbage";
    ref = {cut.data(), arr.size()};
    ASSERT_EQ(prop_array_copyin_ioctl(&ref, PROP_IOC_IN | 0x1234, &a), 0);
    prop_object_release(a);
    EXPECT_EQ(prop_array_copyin_ioctl(&ref, PROP_IOC_OUT, &a), EFAULT);
    ref = {reinterpret_cast<void*>(0x20), 10};
    EXPECT_EQ(prop_dictionary_copyin(&ref, &d), EFAULT);
}

TEST_F(copy_fixture, copyout_maps_whole_pages_for_the_text_and_its_nul) {
    struct {
        size_t textlen;
        vsize_t mapped;
    } cases[] = {{4094, 4096}, {4095, 4096}, {4096, 8192}};
    for (const auto& c : cases) {
        prop_dictionary_t d = dictionary_of_text_length(c.textlen);
        struct proplist_buf ref = {nullptr, 0};
        ASSERT_EQ(prop_dictionary_copyout(&ref, d), 0);
        EXPECT_EQ(ref.plb_len, c.textlen + 1);
        ASSERT_EQ(mapped.size(), 1u);
        EXPECT_EQ(mapped[0].size, c.mapped);
        EXPECT_EQ(ref.plb_addr, reinterpret_cast<void*>(mapped[0].addr));
        // What the process finds there reads back equal.
        prop_dictionary_t back = prop_dictionary_internalize(static_cast<const char*>(ref.plb_addr));
        EXPECT_TRUE(prop_dictionary_equals(d, back));
        prop_object_release(back);
        uvm_munmap_anon(nullptr, mapped[0].addr, mapped[0].size);
        prop_object_release(d);
    }
}

TEST_F(copy_fixture, copyout_refusals_map_nothing_and_failures_unmap) {
    prop_dictionary_t d = prop_dictionary_create();
    struct proplist_buf ref = {reinterpret_cast<void*>(0x5a5a), 77};
    EXPECT_EQ(prop_dictionary_copyout_ioctl(&ref, PROP_IOC_IN, d), EFAULT);
    EXPECT_EQ(mmap_calls, 0);
    prop_string_t s = prop_string_create_cstring("not a container");
    EXPECT_EQ(prop_dictionary_copyout(&ref, reinterpret_cast<prop_dictionary_t>(s)), ENOTSUP);
    EXPECT_EQ(mmap_calls, 0);
    // The copy itself fails: the region goes again and the record is left.
    map_at_faulting_address = true;
    EXPECT_EQ(prop_dictionary_copyout_ioctl(&ref, PROP_IOC_OUT | PROP_IOC_IN, d), EFAULT);
    EXPECT_EQ(mmap_calls, 1);
    EXPECT_TRUE(mapped.empty());
    EXPECT_EQ(ref.plb_addr, reinterpret_cast<void*>(0x5a5a));
    EXPECT_EQ(ref.plb_len, 77u);
    map_at_faulting_address = false;
    prop_array_t a = prop_array_create();
    EXPECT_EQ(prop_array_copyout_ioctl(&ref, PROP_IOC_OUT, a), 0);
    EXPECT_EQ(mapped.size(), 1u);
    prop_object_release(a);
    prop_object_release(s);
    prop_object_release(d);
}

// The writer's buffer grows by doubling: a text of n bytes costs a number
// of reallocations logarithmic in n, so deep or large objects write in
// linear time.
TEST(prop_writer, buffer_grows_geometrically) {
    prop_fixture fx;
    struct _prop_object_externalize_context* ctx = _prop_object_externalize_context_alloc();
    ASSERT_NE(ctx, nullptr);
    constexpr size_t kLen = size_t{1} << 20;
    size_t growths = 0;
    size_t cap = ctx->poec_capacity;
    for (size_t i = 0; i < kLen; i++) {
        ASSERT_TRUE(_prop_object_externalize_append_char(ctx, static_cast<unsigned char>('a' + i % 26)));
        if (ctx->poec_capacity != cap) {
            EXPECT_GE(ctx->poec_capacity, 2 * cap) << "growth " << growths;
            cap = ctx->poec_capacity;
            growths++;
        }
    }
    EXPECT_LE(growths, 20u);
    EXPECT_LT(ctx->poec_capacity, 4 * kLen);
    ASSERT_EQ(ctx->poec_len, kLen);
    bool same = true;
    for (size_t i = 0; i < kLen; i++) same = same && ctx->poec_buf[i] == static_cast<char>('a' + i % 26);
    EXPECT_TRUE(same);
    kern_free(ctx->poec_buf);
    _prop_object_externalize_context_free(ctx);
    EXPECT_TRUE(fx.clean());
}
