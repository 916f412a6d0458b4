// The per-process files from user space (tests/user/procfs_calls.c): the
// program mounts the file system on /proc as the superuser, then each part
// runs as the ordinary test user and as the superuser under the production
// security models; the program checks the results itself and reports its
// failures.  Here only what it cannot do is set up: the mount's lifetime
// and a set-user-id copy of the program.

#include "kern/tests/user_launch.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/vnode.h"

extern "C" const char user_procfs_calls_elf[];
extern "C" const char user_procfs_calls_elf_end[];

namespace {

size_t image_size() { return static_cast<size_t>(user_procfs_calls_elf_end - user_procfs_calls_elf); }

// Runs part (with an optional argument) as uid; its failure count, or a
// code above 1000 when it could not run or report.
int run_as(uid_t uid, const char* part, const char* arg = nullptr) {
    const char* const argv[] = {"procfs_calls", part, arg, nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    const int error = user_launch_as(user_procfs_calls_elf, image_size(), argv, envp, uid, &r);
    if (error != 0) return 1000 + error;
    if (!r.reported) return 2000 + r.status;
    if (r.nenosys != 0) return 3000 + r.enosys[0];
    return r.failures;
}

int run_user(const char* part, const char* arg = nullptr) {
    const char* const argv[] = {"procfs_calls", part, arg, nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    const int error = user_launch(user_procfs_calls_elf, image_size(), argv, envp, &r);
    if (error != 0) return 1000 + error;
    if (!r.reported) return 2000 + r.status;
    if (r.nenosys != 0) return 3000 + r.enosys[0];
    return r.failures;
}

// A part as the ordinary user and as the superuser, /proc mounted around
// both.
void both(const char* part, const char* root_arg = nullptr) {
    KT_ASSERT_EQ(run_as(0, "mount"), 0);
    KT_EXPECT_EQ(run_user(part), 0);
    KT_EXPECT_EQ(run_as(0, part, root_arg), 0);
    KT_EXPECT_EQ(run_as(0, "unmount"), 0);
}

int set_mode(const char* path, int mode) {
    struct vnode* vp = nullptr;
    int error = namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp);
    if (error != 0) return error;
    error = change_mode(vp, mode, curlwp);
    vrele(vp);
    return error;
}

}  // namespace

KTEST_AT(procfs_proc, mem_of_a_forked_child_matches_its_sha256, KTEST_POINT_ROOT) { both("mem"); }

KTEST_AT(procfs_proc, regs_and_fpregs_equal_ptraces_records, KTEST_POINT_ROOT) { both("regs"); }

KTEST_AT(procfs_proc, ctl_words_and_signal_names, KTEST_POINT_ROOT) { both("ctl", "root"); }

KTEST_AT(procfs_proc, status_and_cmdline_against_the_childs_ids_and_arguments, KTEST_POINT_ROOT) {
    both("status");
}

// A set-user-id copy of the program, of the superuser (the kernel's): the
// ordinary user's child that runs it changes ids, and the files open on it
// fail.
KTEST_AT(procfs_proc, a_set_id_exec_makes_open_files_fail, KTEST_POINT_ROOT) {
    struct vnode* const saved = user_scratch_enter("/procfs_setid");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_ASSERT_EQ(user_write_program("/procfs_setid/setid", user_procfs_calls_elf, user_procfs_calls_elf_end), 0);
    KT_ASSERT_EQ(set_mode("/procfs_setid/setid", S_ISUID | 0755), 0);
    KT_ASSERT_EQ(run_as(0, "mount"), 0);
    KT_EXPECT_EQ(run_user("setid", "/procfs_setid/setid"), 0);
    KT_EXPECT_EQ(run_as(0, "unmount"), 0);
    (void)do_sys_unlink("/procfs_setid/setid", UIO_SYSSPACE);
    user_scratch_leave(saved);
}
