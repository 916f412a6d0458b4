// inet_aton, inet_addr and intoa: host and in-kernel, on a table of good
// and bad texts (the host also checks the same table, and random texts,
// against the host C library: libkern_host_test.cpp).

#include "lib/libkern/inet.h"
#include "lib/libkern/tests/inet_cases.h"
#include "sys/ktest.h"

KTEST(inet, aton_table) {
    for (const inettest::Case& c : inettest::kCases) {
        unsigned char out[4] = {0xde, 0xad, 0xbe, 0xef};
        const int r = libkern::inet_aton(c.text, reinterpret_cast<struct in_addr*>(out));
        KT_EXPECT_EQ(r, c.ok ? 1 : 0);
        // Network byte order: the first part first.  A refused text leaves
        // the address alone.
        const uint32_t got = static_cast<uint32_t>(out[0]) << 24 | out[1] << 16 | out[2] << 8 | out[3];
        KT_EXPECT_EQ(got, c.ok ? c.addr : 0xdeadbeefu);
        KT_EXPECT_EQ(libkern::inet_aton(c.text, nullptr), r);
    }
}

KTEST(inet, addr_and_intoa) {
    uint32_t a = libkern::inet_addr("1.2.3.4");
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&a);
    KT_EXPECT_EQ(b[0], 1);
    KT_EXPECT_EQ(b[3], 4);
    KT_EXPECT_EQ(libkern::inet_addr("256.1"), 0xffffffffu);
    KT_EXPECT_STREQ(intoa(a), "1.2.3.4");

    static const char* const kTexts[] = {"0.0.0.0", "255.255.255.255", "10.0.100.7", "192.168.1.254"};
    for (const char* t : kTexts) KT_EXPECT_STREQ(intoa(libkern::inet_addr(t)), t);
    // One static buffer, written backwards from its end: the next call
    // overwrites the text, and both end at the same place.
    char* first = intoa(libkern::inet_addr("1.1.1.1"));
    char* second = intoa(libkern::inet_addr("200.200.200.200"));
    KT_EXPECT_STREQ(second, "200.200.200.200");
    KT_EXPECT_EQ(first, second + 8);
    KT_EXPECT_STREQ(first, "200.200");
}
