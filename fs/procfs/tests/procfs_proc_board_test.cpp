// The per-process files from user space (tests/user/procfs_calls.c): the
// program mounts the file system on /proc as the superuser, then each part
// runs as the ordinary test user and as the superuser under the production
// security models; the program checks the results itself and reports its
// failures.  Here only what it cannot do is set up: the mount's lifetime
// and a set-user-id copy of the program.

#include "kern/kern_module_standin.h"
#include "kern/tests/user_launch.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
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

// The file system's type and its listener, as start-up attaches them
// (the test image attaches no file systems of its own).
void procfs_ready() {
    struct vfsops* const ops = vfs_getopsbyname("procfs");
    if (ops == nullptr) {
        KT_ASSERT_EQ(modinfo_procfs.mi_modcmd(MODULE_CMD_INIT, nullptr), 0);
    } else {
        vfs_delref(ops);
    }
}

// A part as the ordinary user and as the superuser, /proc mounted around
// both.
void both(const char* part, const char* root_arg = nullptr) {
    procfs_ready();
    KT_ASSERT_EQ(run_as(0, "mount"), 0);
    KT_EXPECT_EQ(run_user(part), 0);
    KT_EXPECT_EQ(run_as(0, part, root_arg), 0);
    KT_EXPECT_EQ(run_as(0, "unmount"), 0);
}

// The program's copy at path, of owner 0 and group gid, with mode.
int set_owner_mode(const char* path, gid_t gid, int mode) {
    struct vnode* vp = nullptr;
    int error = namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp);
    if (error != 0) return error;
    error = change_owner(vp, 0, gid, curlwp, 0);
    if (error == 0) error = change_mode(vp, mode, curlwp);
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

// A set-user-id copy of the program, of the superuser, for the ordinary
// user, and a set-group-id copy of group 5 for the superuser: the child
// that runs its copy changes ids, and the files open on it fail.
KTEST_AT(procfs_proc, a_set_id_exec_makes_open_files_fail, KTEST_POINT_ROOT) {
    struct vnode* const saved = user_scratch_enter("/procfs_setid");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_ASSERT_EQ(user_write_program("/procfs_setid/setuid", user_procfs_calls_elf, user_procfs_calls_elf_end), 0);
    KT_ASSERT_EQ(set_owner_mode("/procfs_setid/setuid", 0, S_ISUID | 0755), 0);
    KT_ASSERT_EQ(user_write_program("/procfs_setid/setgid", user_procfs_calls_elf, user_procfs_calls_elf_end), 0);
    KT_ASSERT_EQ(set_owner_mode("/procfs_setid/setgid", 5, S_ISGID | 0755), 0);
    procfs_ready();
    KT_ASSERT_EQ(run_as(0, "mount"), 0);
    KT_EXPECT_EQ(run_user("setid", "/procfs_setid/setuid"), 0);
    KT_EXPECT_EQ(run_as(0, "setid", "/procfs_setid/setgid"), 0);
    KT_EXPECT_EQ(run_as(0, "unmount"), 0);
    (void)do_sys_unlink("/procfs_setid/setuid", UIO_SYSSPACE);
    (void)do_sys_unlink("/procfs_setid/setgid", UIO_SYSSPACE);
    user_scratch_leave(saved);
}

// In a scratch directory open to everyone, which the program's file goes
// into.
KTEST_AT(procfs_proc, maps_names_a_mapped_file_and_fd_reads_a_pipe, KTEST_POINT_ROOT) {
    struct vnode* const saved = user_scratch_enter("/procfs_files");
    KT_ASSERT_TRUE(saved != nullptr);
    both("files");
    user_scratch_leave(saved);
}
