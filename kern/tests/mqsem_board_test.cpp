// Message queues and semaphores from user programs (tests/user/mqsem_calls.c)
// through the real system-call entry, and the modules' refusal to be
// unloaded while a named queue or semaphore exists.

#include "kern/tests/mqsem_board_support.h"
#include "kern/tests/user_launch.h"
#include "sys/errno.h"
#include "sys/ksem.h"
#include "sys/ktest.h"
#include "sys/module.h"
#include "sys/mqueue.h"
#include "sys/syscallvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" const char user_mqsem_calls_elf[];
extern "C" const char user_mqsem_calls_elf_end[];

void mqsem_modules_up() {
    // Their settings hang on the kern node.
    sysctl_basenode_init();
    if (sysent[257].sy_call == sys_nomodule && mqueue_modcmd(MODULE_CMD_INIT, nullptr) != 0)
        panic("mqsem_modules_up: mqueue did not start");
    if (sysent[248].sy_call == sys_nomodule && ksem_modcmd(MODULE_CMD_INIT, nullptr) != 0)
        panic("mqsem_modules_up: ksem did not start");
}

namespace {

// Runs the program in mode; true when it reported no failed check.
bool run_mqsem(const char* mode) {
    const char* const argv[] = {"mqsem_calls", mode, nullptr};
    const char* const envp[] = {nullptr};
    struct user_result r = {};
    const int error = user_launch(user_mqsem_calls_elf,
                                  static_cast<size_t>(user_mqsem_calls_elf_end - user_mqsem_calls_elf), argv, envp,
                                  &r);
    if (error != 0 || !r.reported || r.failures != 0)
        printf("# mqsem_calls %s: launch %d, reported %d, failures %d\n", mode, error, r.reported, r.failures);
    return error == 0 && r.reported && r.failures == 0;
}

}  // namespace

// A child's send signals the registered parent; a child's post on a
// named semaphore releases the parent's wait.
KTEST(mqsem, between_processes) {
    mqsem_modules_up();
    KT_EXPECT_TRUE(run_mqsem("both"));
}

// While a name exists the modules refuse to finish, their calls in
// place; with the names gone they go and come back.
KTEST(mqsem, unload_refused_while_named) {
    mqsem_modules_up();
    KT_ASSERT_TRUE(run_mqsem("keep"));
    KT_EXPECT_EQ(mqueue_modcmd(MODULE_CMD_FINI, nullptr), EBUSY);
    KT_EXPECT_EQ(ksem_modcmd(MODULE_CMD_FINI, nullptr), EBUSY);
    KT_EXPECT_TRUE(sysent[257].sy_call != sys_nomodule);
    KT_EXPECT_TRUE(sysent[248].sy_call != sys_nomodule);
    KT_EXPECT_EQ(sysent[248].sy_narg, 5);
    KT_ASSERT_TRUE(run_mqsem("clean"));
    KT_EXPECT_EQ(mqueue_modcmd(MODULE_CMD_FINI, nullptr), 0);
    KT_EXPECT_EQ(ksem_modcmd(MODULE_CMD_FINI, nullptr), 0);
    KT_EXPECT_TRUE(sysent[257].sy_call == sys_nomodule);
    KT_EXPECT_EQ(sysent[432].sy_narg, 0);
    KT_EXPECT_EQ(mqueue_modcmd(MODULE_CMD_INIT, nullptr), 0);
    KT_EXPECT_EQ(ksem_modcmd(MODULE_CMD_INIT, nullptr), 0);
    KT_EXPECT_TRUE(sysent[433].sy_call != sys_nomodule);
    KT_EXPECT_EQ(sysent[433].sy_narg, 5);
    KT_EXPECT_TRUE(run_mqsem("both"));
}
