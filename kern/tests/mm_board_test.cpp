// The memory and clock-control devices on the board, through their nodes
// in the test root (tests/user/memdev_calls.c), and the special-file
// checks that name them.

#include <machine/pmap.h>

#include "dev/mm.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/ktest_vm_setup.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"
#include "vfs/miscfs/specfs/specdev.h"

// Drives one user program, linked into the kernel as an ELF image between two symbols, through a
// different mode in each launching test. The mode travels as the program's first argument, the
// identity as a uid, and the verdict comes back in a user_result. The last test launches nothing
// and puts the kernel's own checks to the device nodes directly. Tests that look up /dev paths
// themselves call user_dev_nodes first.
extern "C" const char user_memdev_calls_elf[];
extern "C" const char user_memdev_calls_elf_end[];

namespace {

void memdev_setup() {
    ktest_early_setup();
    // Guarded so that a zero page already set up is not initialised again.
    if (dev_zero_page == 0) mm_init();
}

// The return value is the launch error alone; the program's own verdict lands in r, so callers
// check both. The environment is empty.
int run_as(uid_t uid, const char* const* argv, struct user_result* r) {
    static const char* const envp[] = {nullptr};
    return user_launch_as(user_memdev_calls_elf, (size_t)(user_memdev_calls_elf_end - user_memdev_calls_elf), argv,
                          envp, uid, r);
}

}  // namespace

KTEST_SETUP(memdev_root, KTEST_POINT_ROOT, memdev_setup);

KTEST_AT(memdev, user_sinks_zero_source_and_refused_nodes, KTEST_POINT_ROOT) {
    static const char* const argv[] = {"memdev_calls", "user", nullptr};
    struct user_result r;
    KT_ASSERT_EQ(run_as(kauth_test::kUser, argv, &r), 0);
    // Asserted before the counters, which mean nothing if the program ended without reporting.
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
}

KTEST_AT(memdev, clock_group_sets_the_time, KTEST_POINT_ROOT) {
    static const char* const argv[] = {"memdev_calls", "clock", nullptr};
    user_dev_nodes();
    {
        struct vnode* vp = nullptr;
        KT_ASSERT_EQ(namei_simple_kernel("/dev/clockctl", NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
        struct vattr va;
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        KT_ASSERT_EQ(VOP_GETATTR(vp, &va, curlwp->l_cred), 0);
        (void)VOP_UNLOCK(vp);
        vrele(vp);
        // Only its group may use it.
        KT_EXPECT_EQ(va.va_mode & 07777, 0660u);
        KT_EXPECT_EQ(va.va_uid, 0u);
        KT_EXPECT_EQ(va.va_gid, static_cast<gid_t>(USER_CLOCKCTL_GID));
    }
    struct user_result r;
    // The group number goes in as the uid. With mode 0660 and owner 0, a non-root process gets in
    // only through the group, so the launch must give it that group as well.
    KT_ASSERT_EQ(run_as(USER_CLOCKCTL_GID, argv, &r), 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
}

// A kernel page read through kmem at its virtual address and through mem
// at its physical one (and mapped from mem) gives the same bytes.
KTEST_AT(memdev, kmem_and_mem_agree_on_a_kernel_page, KTEST_POINT_ROOT) {
    // Wired, so the page keeps its physical address while the program reads it by that address.
    const vaddr_t va = uvm_km_alloc(kernel_map, PAGE_SIZE, 0, UVM_KMF_WIRED | UVM_KMF_ZERO);
    KT_ASSERT_TRUE(va != 0);
    auto* p = reinterpret_cast<unsigned char*>(va);
    // The pattern repeats every 256 bytes: byte 8 is 253, byte 9 is 284 cut to 28. Distinct marks
    // then replace both ends of the page.
    for (unsigned i = 0; i < PAGE_SIZE; i++) p[i] = static_cast<unsigned char>(i * 31 + 5);
    p[0] = 'M';
    p[PAGE_SIZE - 1] = 'm';
    paddr_t pa = 0;
    KT_ASSERT_TRUE(pmap_extract(pmap_kernel(), va, &pa));
    char vas[16], pas[16];
    // Bare hex without a 0x prefix; a 32-bit address takes 8 digits and the terminator.
    snprintf(vas, sizeof vas, "%lx", static_cast<unsigned long>(va));
    snprintf(pas, sizeof pas, "%lx", static_cast<unsigned long>(pa));
    const char* const argv[] = {"memdev_calls", "root", vas, pas, nullptr};
    struct user_result r;
    KT_ASSERT_EQ(run_as(kauth_test::kRoot, argv, &r), 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    // Freed only after the run, with the size and wired flag it was allocated with.
    uvm_km_free(kernel_map, va, PAGE_SIZE, UVM_KMF_WIRED);
}

// A set-id program started with 0-2 closed finds them open on the null
// device itself.
KTEST_AT(memdev, set_id_exec_gets_the_null_device, KTEST_POINT_ROOT) {
    const int error = do_sys_mkdir("/memdev", 0755, UIO_SYSSPACE);
    // A directory left by an earlier run is fine.
    KT_ASSERT_TRUE(error == 0 || error == EEXIST);
    KT_ASSERT_EQ(user_write_program("/memdev/memdev_calls", user_memdev_calls_elf, user_memdev_calls_elf_end), 0);
    struct vnode* vp = nullptr;
    KT_ASSERT_EQ(namei_simple_kernel("/memdev/memdev_calls", NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
    // Set-user-id plus 0755. The bit lives on a file, hence the written copy; the launched image
    // itself runs without it and receives this path to execute.
    KT_ASSERT_EQ(change_mode(vp, 04755, curlwp), 0);
    vrele(vp);
    static const char* const argv[] = {"memdev_calls", "stdexec", "/memdev/memdev_calls", nullptr};
    struct user_result r;
    KT_ASSERT_EQ(run_as(kauth_test::kUser, argv, &r), 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
}

// The raw-I/O check knows the memory device's kernel-memory nodes and no
// other minor of it.
KTEST_AT(memdev, raw_io_check_knows_the_memory_nodes, KTEST_POINT_ROOT) {
    user_dev_nodes();
    struct {
        const char* path;
        bool kmem;
    } const cases[] = {{"/dev/mem", true}, {"/dev/kmem", true}, {"/dev/null", false}, {"/dev/zero", false}};
    for (const auto& c : cases) {
        struct vnode* vp = nullptr;
        KT_ASSERT_EQ(namei_simple_kernel(c.path, NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
        KT_EXPECT_EQ(vp->v_type, VCHR);
        KT_EXPECT_EQ(iskmemvp(vp), c.kmem);
        if (c.kmem) KT_EXPECT_EQ(rawdev_mounted(vp, nullptr), EINVAL);
        // All four nodes share this one switch, so the differing answers above must come from the
        // minor number.
        KT_EXPECT_TRUE(cdevsw_lookup(spec_node_getrdev(vp)) == &mem_cdevsw);
        vrele(vp);
    }
}
