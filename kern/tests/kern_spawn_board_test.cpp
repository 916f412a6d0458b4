// posix_spawn from a user program (tests/user/spawn_parent.c) of a program
// file on the tmpfs root (tests/user/spawn_child.c, written here): the
// parent's errors and, through the spawned program's exit codes, the file
// actions and attributes as the child saw them; then, launched as the
// superuser acting as another user, the reset of the effective ids.  And
// the spawned process's own address space, from the kernel's and back.

#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/pmap.h>

#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "uvm/uvm_map.h"

extern "C" const char user_spawn_parent_elf[];
extern "C" const char user_spawn_parent_elf_end[];
extern "C" const char user_spawn_child_elf[];
extern "C" const char user_spawn_child_elf_end[];

namespace {

constexpr const char* kChild = "/spawn/child";

}  // namespace

KTEST_AT(spawn, from_a_program, KTEST_POINT_ROOT) {
    struct vnode* const saved = user_scratch_enter("/spawn");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_ASSERT_EQ(user_write_program(kChild, user_spawn_child_elf, user_spawn_child_elf_end), 0);
    static const char* const envp[] = {nullptr};
    const size_t size = static_cast<size_t>(user_spawn_parent_elf_end - user_spawn_parent_elf);

    static const char* const argv[] = {"spawn-parent", kChild, nullptr};
    struct user_result r;
    KT_EXPECT_EQ(user_launch(user_spawn_parent_elf, size, argv, envp, &r), 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);

    static const char* const priv_argv[] = {"spawn-parent", kChild, "priv", nullptr};
    struct user_result pr;
    KT_EXPECT_EQ(user_launch_as(user_spawn_parent_elf, size, priv_argv, envp, 0, &pr), 0);
    KT_EXPECT_TRUE(pr.reported);
    KT_EXPECT_EQ(pr.failures, 0);

    KT_EXPECT_EQ(do_sys_unlink(kChild, UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
}

// A spawned process starts on the kernel's space and gets its own from
// uvmspace_spawn; at exit it goes back to the kernel's and frees its own.
// The kernel's pmap must be loaded again then: were it still marked as
// loaded from before the spawn, the activation would be skipped and the
// freed pmap's removal of the vector page would clear the vector slot in
// use, so that the next exception (the clock's interrupt) faults on its
// own vector fetch.  Thread 0's process plays the spawned one; no
// previous thread (as after one that exited) names the pmap last loaded.
KTEST_AT(spawn, exit_from_a_spawned_space_loads_the_kernel_pmap, KTEST_POINT_ROOT) {
    user_fork_ready();
    struct lwp* const l = curlwp;
    struct proc* const p = l->l_proc;
    KT_ASSERT_EQ(p->p_vmspace, &vmspace0);
    struct pmap* const kpm = pmap_kernel();
    KT_ASSERT_TRUE(kpm->pm_pl1vec != nullptr);
    struct cpu_info* const ci = curcpu();
    struct lwp* const lastlwp = ci->ci_lastlwp;
    const u_int psr = SetCPSR(I32_bit | F32_bit, I32_bit | F32_bit);
    ci->ci_lastlwp = nullptr;
    pmap_activate(l);

    uvmspace_spawn(l, 0x1000, 0x10000000, false);
    struct pmap* const upm = p->p_vmspace->vm_map.pmap;
    const bool user_loaded = upm->pm_activated && ci->ci_pmap_cur == upm;
    const bool kernel_marked = kpm->pm_activated;
    uvm_proc_exit(p);
    struct pmap* const cur = ci->ci_pmap_cur;
    const pd_entry_t slot = *kpm->pm_pl1vec;
    // Put the kernel's pmap back in place should the exit have left it out.
    if (cur != kpm || slot != kpm->pm_l1vec) {
        kpm->pm_activated = false;
        pmap_activate(l);
    }
    ci->ci_lastlwp = lastlwp;
    SetCPSR(I32_bit | F32_bit, psr & (I32_bit | F32_bit));

    KT_EXPECT_TRUE(user_loaded);
    KT_EXPECT_FALSE(kernel_marked);
    KT_EXPECT_EQ(p->p_vmspace, &vmspace0);
    KT_EXPECT_EQ(cur, kpm);
    KT_EXPECT_EQ(slot, kpm->pm_l1vec);
}
