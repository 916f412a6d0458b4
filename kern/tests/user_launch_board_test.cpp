// User programs under the test kernel: each runs as a process of its own
// through the real system-call entry and reports its checks.

#include <machine/armreg.h>

#include "kern/tests/user_launch.h"
#include "sys/ktest.h"
#include "sys/syscall.h"
#include "sys/syscallvar.h"
#include "uvm/uvm_extern.h"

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
