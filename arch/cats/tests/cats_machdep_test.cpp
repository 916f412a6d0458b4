// Board start-up steps, in-kernel (the board code is not built for the host).

#include "arch/cats/cats_machdep.h"
#include "lib/libkern/libkern.h"
#include "sys/ktest.h"
#include "sys/systm.h"

KTEST(cats, bootargs_split) {
    struct Case {
        const char* cmdline;
        const char* file;
        const char* args;
    };
    static const Case kCases[] = {
        {"sorvik -s", "sorvik", "-s"},
        {"sorvik", "sorvik", ""},
        {"sorvik   root=wd0a  -s", "sorvik", "root=wd0a  -s"},
        {"", "", ""},
        {" -s", "", "-s"},
        // c & 0xdf == 0 is space or NUL only: not tab, not 0x80, not 0xa0.
        {"k\tx y", "k\tx", "y"},
        {"k\xa0x y", "k\xa0x", "y"},
        {"k\x80 \x80", "k\x80", "\x80"},
    };
    // The runner has its own copy of the selection; restore the globals for
    // whatever reads them later.
    static char saved[sizeof bootargs];
    libkern::memcpy(saved, bootargs, sizeof saved);
    char* saved_file = boot_file;
    char* saved_args = boot_args;

    for (const Case& c : kCases) {
        cats_bootargs_copy(c.cmdline);
        KT_EXPECT_STREQ(boot_file, c.file);
        KT_EXPECT_STREQ(boot_args, c.args);
        KT_EXPECT_TRUE(boot_file == bootargs);
    }
    cats_bootargs_copy(nullptr);
    KT_EXPECT_STREQ(boot_file, "");
    KT_EXPECT_STREQ(boot_args, "");

    // At most 255 characters are kept, and the copy is terminated.
    static char longline[300];
    libkern::memset(longline, 'a', sizeof longline - 1);
    longline[sizeof longline - 1] = '\0';
    cats_bootargs_copy(longline);
    KT_EXPECT_EQ(libkern::strlen(bootargs), 255u);
    KT_EXPECT_STREQ(boot_args, "");

    libkern::memcpy(bootargs, saved, sizeof saved);
    boot_file = saved_file;
    boot_args = saved_args;
}

KTEST(cats, mem_range) {
    struct Case {
        uint32_t start, end, image;
        bool usable;
    };
    static const Case kCases[] = {
        {0, 64u << 20, 1u << 20, true},
        {0, 2u << 20, 1u << 20, true},          // exactly 1 MiB after the image
        {0, (2u << 20) - 1, 1u << 20, false},   // one byte short
        {0, 0, 1u << 20, false},                // empty
        {64u << 20, 0, 1u << 20, false},        // end below start
        {0x100000, 0x100000 + (3u << 20), 2u << 20, true},
        {0, 0xffffffffu, 0xfffff000u, false},   // the image alone fills it
    };
    for (const Case& c : kCases) KT_EXPECT_EQ(cats_mem_range_usable(c.start, c.end, c.image), c.usable);
}

KTEST(cats, fclk_range) {
    struct Case {
        uint32_t hz;
        bool taken;
    };
    static const Case kCases[] = {
        {49999999, false}, {50000000, true}, {60000000, true},
        {66000000, true},  {66000001, false}, {0, false}, {0xffffffffu, false},
    };
    for (const Case& c : kCases) KT_EXPECT_EQ(cats_fclk_plausible(c.hz), c.taken);
}
