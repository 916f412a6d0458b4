// Programs run from a file: the runtime's programs written into a tmpfs
// file of mode 0755, then a launched program forks and execs them
// (tests/user/exec_run.c).  hello prints its arguments and environment
// (the console lines are matched by the CTest); exec_layout checks the
// start exec gave it, by an absolute and by a relative path.

#include <machine/cpu.h>

#include "kern/tests/user_launch.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

extern "C" const char user_hello_elf[];
extern "C" const char user_hello_elf_end[];
extern "C" const char user_exec_run_elf[];
extern "C" const char user_exec_run_elf_end[];
extern "C" const char user_exec_layout_elf[];
extern "C" const char user_exec_layout_elf_end[];

namespace {

// A regular file at path holding [start, end), mode 0755.
int write_program(const char* path, const char* start, const char* end) {
    register_t rv[2];
    int error = do_sys_mknod(curlwp, path, 0x8000 | 0755, 0, rv, UIO_SYSSPACE);
    if (error != 0) return error;
    struct vnode* vp = nullptr;
    if ((error = namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp)) != 0) return error;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    error = vn_rdwr(UIO_WRITE, vp, const_cast<char*>(start), static_cast<int>(end - start), 0, UIO_SYSSPACE,
                    IO_NODELOCKED, curlwp->l_cred, nullptr, curlwp);
    (void)VOP_UNLOCK(vp);
    // Past the creation mask.
    if (error == 0) error = change_mode(vp, 0755, curlwp);
    vrele(vp);
    return error;
}

int run(const char* const* argv) {
    static const char* const envp[] = {nullptr};
    struct user_result r;
    const int error = user_launch(user_exec_run_elf, static_cast<size_t>(user_exec_run_elf_end - user_exec_run_elf),
                                  argv, envp, &r);
    if (error != 0) return error;
    if (!r.reported) return -1;
    return r.failures;
}

}  // namespace

KTEST_AT(exec, programs_from_tmpfs, KTEST_POINT_ROOT) {
    // The test image starts no modules: the ELF format as its module's
    // start would add it.
    const bool added = exec_elf32_modcmd(MODULE_CMD_INIT, nullptr) == 0;
    struct vnode* const saved = user_scratch_enter("/exec");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_ASSERT_EQ(write_program("/exec/hello", user_hello_elf, user_hello_elf_end), 0);
    KT_ASSERT_EQ(write_program("/exec/layout", user_exec_layout_elf, user_exec_layout_elf_end), 0);

    static const char* const hello[] = {"exec_run", "/exec/hello", "hello", "one", "two words", nullptr};
    KT_EXPECT_EQ(run(hello), 0);
    static const char* const absolute[] = {"exec_run", "/exec/layout", "layout", "abs", "/exec/layout", nullptr};
    KT_EXPECT_EQ(run(absolute), 0);
    static const char* const relative[] = {"exec_run", "layout", "layout", "rel", nullptr};
    KT_EXPECT_EQ(run(relative), 0);

    KT_EXPECT_EQ(do_sys_unlink("/exec/hello", UIO_SYSSPACE), 0);
    KT_EXPECT_EQ(do_sys_unlink("/exec/layout", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
    if (added) KT_EXPECT_EQ(exec_elf32_modcmd(MODULE_CMD_FINI, nullptr), 0);
}
