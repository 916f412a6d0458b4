// Trace files a user program writes of itself (tests/user/ktrace_self.c):
// once with each header version, into tmpfs files, each printed in hex for
// the host's decoder (tools/tests/ktrace_board_check.py) after the writer
// has finished with it.  The program runs as the ordinary test user and
// checks the calls' refusals itself; here only what the file must look like
// before the host looks closer.

#include "kern/tests/user_launch.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/ktrace.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

extern "C" const char user_ktrace_self_elf[];
extern "C" const char user_ktrace_self_elf_end[];
extern "C" const char user_hello_elf[];
extern "C" const char user_hello_elf_end[];

namespace {

alignas(8) unsigned char trace_buf[96 * 1024];


uint16_t le16(const unsigned char* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }

// Runs the program with a fresh trace file; the file's bytes in trace_buf,
// its size the result (-1 when something went wrong, already reported).
long trace_run(const char* version, const char* path, const char* mode) {
    KT_EXPECT_EQ(user_make_file(path, nullptr, 0, 0666), 0);
    const char* const argv[] = {"ktrace_self", version, path, mode, nullptr};
    const char* const envp[] = {nullptr};
    struct user_result r;
    const int error = user_launch(user_ktrace_self_elf,
                                  static_cast<size_t>(user_ktrace_self_elf_end - user_ktrace_self_elf), argv, envp, &r);
    KT_EXPECT_EQ(error, 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.status, 0);
    if (error != 0 || !r.reported) return -1;
    const off_t size = user_settled_size(path);
    KT_EXPECT_GT(size, 0);
    KT_EXPECT_LE(size, static_cast<off_t>(sizeof trace_buf));
    if (size <= 0 || size > static_cast<off_t>(sizeof trace_buf)) return -1;
    struct vattr va;
    KT_EXPECT_EQ(user_read_file(path, trace_buf, static_cast<size_t>(size), &va), 0);
    return static_cast<long>(size);
}

}  // namespace

KTEST_AT(ktrace_user, traces_in_each_header_version, KTEST_POINT_ROOT) {
    struct vnode* const saved = user_scratch_enter("/ktr");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_ASSERT_EQ(user_write_program("/ktr/hello", user_hello_elf, user_hello_elf_end), 0);
    // The same program set-user-id to the file's owner (root here).
    KT_ASSERT_EQ(user_make_file("/ktr/hello-suid", user_hello_elf,
                                static_cast<size_t>(user_hello_elf_end - user_hello_elf), 04755),
                 0);
    struct vattr va;
    KT_ASSERT_EQ(user_read_file("/ktr/hello-suid", trace_buf, 0, &va), 0);
    KT_EXPECT_EQ(va.va_mode & 07777, 04755u);

    static const struct {
        const char* version;
        const char* name;
        const char* mode;
        size_t header;
    } runs[] = {
        {"0", "v0", "short", 44},
        {"1", "v1", "short", 44},
        {"2", "v2", "full", 56},
    };
    for (const auto& run : runs) {
        char path[32];
        snprintf(path, sizeof path, "/ktr/trace-%s", run.name);
        const long size = trace_run(run.version, path, run.mode);
        if (size < 0) continue;
        // The first record's header: its version, and a payload within the file.
        KT_EXPECT_GE(static_cast<size_t>(size), run.header);
        KT_EXPECT_EQ(le16(trace_buf + 6), static_cast<uint16_t>(run.version[0] - '0'));
        user_print_hex("trace", run.name, static_cast<size_t>(size), trace_buf);
        KT_EXPECT_EQ(do_sys_unlink(path, UIO_SYSSPACE), 0);
    }

    KT_EXPECT_EQ(do_sys_unlink("/ktr/hello", UIO_SYSSPACE), 0);
    KT_EXPECT_EQ(do_sys_unlink("/ktr/hello-suid", UIO_SYSSPACE), 0);
    (void)do_sys_unlink("/ktr/data", UIO_SYSSPACE);
    user_scratch_leave(saved);
}
