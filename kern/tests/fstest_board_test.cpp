// The file-system test init (tests/user/fstest_init.c) on the test
// images' tmpfs root, as the superuser: its model of the tree and its
// listing are checked here before they meet a disk.  The rows programs it
// runs from a real root are written where it would find them.

#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"

extern "C" const char user_fstest_init_elf[];
extern "C" const char user_fstest_init_elf_end[];

namespace {

struct user_rows_image {
    const char* name;
    const char* start;
    const char* end;
};

}  // namespace

extern "C" const struct user_rows_image user_rows_images[];
extern "C" const unsigned user_rows_count;

KTEST_AT(fstest, init_on_the_test_root, KTEST_POINT_ROOT) {
    const int error = do_sys_mkdir("/bin", 0755, UIO_SYSSPACE);
    KT_ASSERT_TRUE(error == 0 || error == EEXIST);
    unsigned written = 0;
    for (unsigned i = 0; i < user_rows_count; i++) {
        const user_rows_image& im = user_rows_images[i];
        if (strcmp(im.name, "fs1") != 0 && strcmp(im.name, "fs2") != 0) continue;
        char path[32];
        snprintf(path, sizeof path, "/bin/rows-%s", im.name);
        KT_ASSERT_EQ(user_write_program(path, im.start, im.end), 0);
        written++;
    }
    KT_ASSERT_EQ(written, 2u);
    // Two seeds, each its own tree, shorter than the disk runs' (this
    // runs in the whole image's budget too).
    static const char* const seeds[] = {"seed=5", "seed=2"};
    for (const char* seed : seeds) {
        const char* const argv[] = {"init", seed, "calls=300", nullptr};
        static const char* const envp[] = {nullptr};
        struct user_result r;
        KT_ASSERT_EQ(user_launch_as(user_fstest_init_elf,
                                    static_cast<size_t>(user_fstest_init_elf_end - user_fstest_init_elf), argv, envp, 0,
                                    &r),
                     0);
        KT_EXPECT_TRUE(r.reported);
        KT_EXPECT_EQ(r.failures, 0);
    }
}
