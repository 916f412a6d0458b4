// User programs under the test kernel: each runs as a process of its own
// through the real system-call entry and reports its checks.

#include <machine/armreg.h>

#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/user_launch.h"
#include "sys/cprng.h"
#include "sys/rnd.h"
#include "sys/uuid.h"
#include "sys/ktest.h"
#include "sys/syscall.h"
#include "sys/syscallvar.h"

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

// The identifiers' generator as start-up steps 30, 55, 64 and 83 leave it,
// which the test images' early point comes before.
static void bring_up_uuidgen() {
    static bool up;
    if (up) return;
    up = true;
    ktest_cpu::bring_up();
    if (cprng_fast_percpu == nullptr) {
        rnd_initial_entropy = 1;
        rnd_init();
        cprng_init();
        kern_cprng = cprng_strong_create("kernel", SPL_VM, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
        cprng_fast_init();
    }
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
