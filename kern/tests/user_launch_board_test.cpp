// User programs under the test kernel: each runs as a process of its own
// through the real system-call entry and reports its checks.

#include <machine/armreg.h>

#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/user_launch.h"
#include "sys/cprng.h"
#include "sys/rnd.h"
#include "sys/signalvar.h"
#include "sys/uuid.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/syscall.h"
#include "sys/syscallvar.h"
#include "sys/wait.h"
#include "sys/sysctl.h"
#include "uvm/uvm_extern.h"
#include "uvm/tests/uvm_pdaemon_test_support.h"
#include "kern/tests/cprng_test_support.h"

extern "C" const char user_syscall_abi_elf[];
extern "C" const char user_syscall_abi_elf_end[];

// The convention from the program's side (tests/user/syscall_abi.c).  A
// call it found answering ENOSYS must be one whose handler is not built
// yet.
KTEST(user, syscall_abi) {
    static const char* const argv[] = {"syscall_abi", "one", nullptr};
    static const char* const envp[] = {"K=V", nullptr};
    struct user_result r;
    KT_ASSERT_EQ(user_launch(user_syscall_abi_elf, (size_t)(user_syscall_abi_elf_end - user_syscall_abi_elf),
                             argv, envp, &r),
                 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    for (int i = 0; i < r.nenosys; i++) {
        KT_EXPECT_TRUE(r.enosys[i] >= 0 && r.enosys[i] < SYS_NSYSENT);
        if (r.enosys[i] >= 0 && r.enosys[i] < SYS_NSYSENT) KT_EXPECT_EQ(sysent[r.enosys[i]].sy_call, sys_notbuilt);
    }
    // The start registers of a new program.
    const struct trapframe& tf = r.start;
    KT_EXPECT_EQ((uint32_t)tf.tf_r0, 0xefffeff0u);
    KT_EXPECT_EQ(tf.tf_r12, tf.tf_usr_sp);
    KT_EXPECT_EQ(tf.tf_usr_lr, tf.tf_pc);
    KT_EXPECT_EQ((uint32_t)tf.tf_svc_lr, 0x77777777u);
    KT_EXPECT_EQ((uint32_t)tf.tf_spsr, (uint32_t)PSR_USR32_MODE);
    KT_EXPECT_EQ((uint32_t)tf.tf_usr_sp & 7, 0u);
    for (unsigned n = 1; n < 12; n++) KT_EXPECT_EQ(*tf_reg(const_cast<struct trapframe*>(&tf), n), 0);
}

// The launcher's own process: forked, and reaped with the program's exit
// status (its failure count).
extern "C" const char user_fork_wait_elf[];
extern "C" const char user_fork_wait_elf_end[];

// fork, vfork, __vfork14 and wait from the program's side
// (tests/user/fork_wait.c): "shared", the calls whose children borrow the
// parent's address space; "copied", those whose children write copies of
// it.
static void run_fork_wait(const char* part) {
    const char* const argv[] = {"fork_wait", part, nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_ASSERT_EQ(user_launch(user_fork_wait_elf, (size_t)(user_fork_wait_elf_end - user_fork_wait_elf), argv,
                             envp, &r),
                 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.status, W_EXITCODE(r.failures & 0xff, 0));
}

KTEST(user, fork_wait_shared_space) { run_fork_wait("shared"); }
// The copies include a 4 MiB heap and 100 stack pages that parent and
// child both write after the fork: one copy per page, by whichever side
// writes it first while the other still shares it; the other side keeps
// the old page and writes it in place.
KTEST(user, fork_wait_copied_space) {
    const int copies = uvmexp.flt_acow;
    run_fork_wait("copied");
    constexpr int kShared = (4 << 20) / 4096 + 100;
    KT_EXPECT_GE(uvmexp.flt_acow - copies, kShared);
    KT_EXPECT_LE(uvmexp.flt_acow - copies, kShared + 64);
}

extern "C" const char user_fork_bench_elf[];
extern "C" const char user_fork_bench_elf_end[];

static void run_fork_bench(const char* const* argv) {
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_ASSERT_EQ(user_launch(user_fork_bench_elf, (size_t)(user_fork_bench_elf_end - user_fork_bench_elf), argv,
                             envp, &r),
                 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
}

// The fork, exit and wait round trip (tests/user/fork_bench.c), profiled by
// tools/bench-kernel.sh.  A benchmark: it runs only when selected by name.
KTEST(bench, fork_exit_wait) {
    static const char* const argv[] = {"fork_bench", nullptr};
    run_fork_bench(argv);
}

// The same with fork, whose child gets a copy of the space.
KTEST(bench, fork_copy_exit_wait) {
    static const char* const argv[] = {"fork_bench", "fork", nullptr};
    run_fork_bench(argv);
}

extern "C" const char user_pread_bench_elf[];
extern "C" const char user_pread_bench_elf_end[];

// A 1-byte pread of a cached tmpfs file (tests/user/pread_bench.c), in a
// scratch directory of the tmpfs root, profiled by tools/bench-kernel.sh.
// A benchmark: it runs only when selected by name.
KTEST_AT(bench, pread_cached_byte, KTEST_POINT_ROOT) {
    static const char* const argv[] = {"pread_bench", nullptr};
    static const char* const envp[] = {nullptr};
    struct vnode* const saved = user_scratch_enter("/pread-bench");
    KT_ASSERT_TRUE(saved != nullptr);
    struct user_result r;
    const int error =
        user_launch(user_pread_bench_elf, (size_t)(user_pread_bench_elf_end - user_pread_bench_elf), argv, envp, &r);
    user_scratch_leave(saved);
    KT_ASSERT_EQ(error, 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
}

extern "C" void sysctl_vm_setup(struct sysctllog**);
extern "C" const char user_mmap_calls_elf[];
extern "C" const char user_mmap_calls_elf_end[];

// The memory-mapping calls from the program's side (tests/user/mmap_calls.c).
KTEST(user, mmap_calls) {
    static const char* const argv[] = {"mmap_calls", nullptr};
    static const char* const envp[] = {nullptr};
    // The vm nodes the program reads (the early tests run before start-up
    // makes the tree), and the wiring limit the page daemon's tuning
    // would set, without which nothing can be locked at all.
    sysctl_basenode_init();
    sysctl_vm_setup(nullptr);
    const int wired_max = uvmexp.wired_max;
    if (uvmexp.wired_max == 0) uvmexp.wired_max = uvmexp.npages / 3;
    struct user_result r;
    const int error = user_launch(user_mmap_calls_elf, (size_t)(user_mmap_calls_elf_end - user_mmap_calls_elf), argv,
                                  envp, &r);
    uvmexp.wired_max = wired_max;
    KT_ASSERT_EQ(error, 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
}

// The identifiers' generator as start-up steps 30, 55, 64 and 83 leave it,
// which the test images' early point comes before.
static void bring_up_uuidgen() {
    static bool up;
    if (up) return;
    up = true;
    ktest_rnd::generators_up();
    uuid_init();
}

extern "C" const char user_identity_elf[];
extern "C" const char user_identity_elf_end[];

// Identity calls, identifiers and profil from an ordinary user's program
// (tests/user/identity.c); every call it makes has its handler.
KTEST(user, identity) {
    static const char* const argv[] = {"identity", nullptr};
    static const char* const envp[] = {nullptr};
    bring_up_uuidgen();
    struct user_result r;
    KT_ASSERT_EQ(user_launch(user_identity_elf, (size_t)(user_identity_elf_end - user_identity_elf), argv, envp, &r),
                 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
}

extern "C" const char user_vm_fault_elf[];
extern "C" const char user_vm_fault_elf_end[];

// Memory that comes in by faults, from the program's side
// (tests/user/vm_fault.c): a 6 MiB zero-fill heap, an 800 KiB stack and
// the copy-on-write window, written and read back through the real MMU.
KTEST(user, vm_fault) {
    static const char* const argv[] = {"vm_fault", nullptr};
    static const char* const envp[] = {nullptr};
    const int zero_fills = uvmexp.flt_przero;
    const int copies = uvmexp.flt_prcopy;
    struct user_result r;
    KT_ASSERT_EQ(
        user_launch(user_vm_fault_elf, (size_t)(user_vm_fault_elf_end - user_vm_fault_elf), argv, envp, &r), 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    // Every heap and stack page came in as a zero fill of its own (the
    // neighbourhood maps only resident pages).
    KT_EXPECT_GE(uvmexp.flt_przero - zero_fills, (6 << 20) / 4096 + 200);
    // Each window page was read first, then copied by its first write.
    KT_EXPECT_EQ(uvmexp.flt_prcopy - copies, USER_COW_PAGES);
}

extern "C" const char user_vm_pressure_elf[];
extern "C" const char user_vm_pressure_elf_end[];

// Anonymous memory written past RAM without swap (tests/user/vm_pressure.c,
// run with 24 MiB of RAM: tests/ktest/tests.cmake checks the kill's line):
// the fault that finds no memory kills the program with SIGKILL (the
// status the trap signal leaves), the page daemon was woken on the way
// down, and the memory comes back, so the next program runs in full.  The
// first rounds leave the pools' memory (anons, amaps, pv entries, page
// tables) in their caches (where objects fall on pages, one pool may take
// its last page only in the second round); the third reuses it and so must
// give back every page its faults took.
KTEST(user_pressure, anonymous_memory_past_ram_kills_the_program) {
    static const char* const argv[] = {"vm_pressure", nullptr};
    static const char* const envp[] = {nullptr};
    ktest_cpu::bring_up();
    {
        ktest_cpu::fixture cpu;
        uvm_test::start_pagedaemon();
    }
    const int free_before = uvmexp.free;
    int free_after[3] = {};
    for (int round = 0; round < 3; round++) {
        const int woke = uvmexp.woke;
        struct user_result r;
        KT_ASSERT_EQ(user_launch(user_vm_pressure_elf, (size_t)(user_vm_pressure_elf_end - user_vm_pressure_elf),
                                 argv, envp, &r),
                     0);
        KT_EXPECT_FALSE(r.reported);
        KT_EXPECT_EQ(r.status, W_EXITCODE(0, SIGKILL_NUM));
        KT_EXPECT_GT(uvmexp.woke, woke);
        free_after[round] = uvmexp.free;
    }
    KT_EXPECT_GE(free_after[2], free_after[1]);
    KT_EXPECT_GE(free_after[1], free_after[0] - 1);
    KT_EXPECT_GE(free_after[0], free_before - free_before / 16);
    printf("# free pages: %d before, %d, %d and %d after each round\n", free_before, free_after[0], free_after[1],
           free_after[2]);

    static const char* const next_argv[] = {"vm_fault", nullptr};
    struct user_result r;
    KT_ASSERT_EQ(
        user_launch(user_vm_fault_elf, (size_t)(user_vm_fault_elf_end - user_vm_fault_elf), next_argv, envp, &r), 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.status, 0);
}
