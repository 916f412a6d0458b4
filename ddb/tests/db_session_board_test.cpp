// Stops for the debugger sessions that tests/ddb/*.exp type at the
// console; each runs only when its run names its word.
//   ddb_gdb      a stop, then a four-deep chain whose leaf the session
//                breaks on and an attached GDB stops at too
//                (tests/ddb/ddb_gdb.exp);
//   ddb_inspect  a process of three LWPs, a file's vnode and a function's
//                text for the session to list, kill, show and patch, after
//                user programs met the "ddb" nodes (tests/ddb/ddb_inspect.exp).

#include <machine/db_machdep.h>
#include <machine/pmap.h>
#include <machine/pte.h>

#include "ddb/db_access.h"
#include "ddb/db_command.h"
#include "ddb/tests/db_board_console.h"
#include "kern/tests/ktest_boot_word.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "sys/fcntl.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/systm.h"
#include "sys/vnode.h"

extern "C" const char user_ddb_nodes_elf[];
extern "C" const char user_ddb_nodes_elf_end[];

// Plain names for GDB and the debugger's trace alike.
extern "C" {
__attribute__((noinline)) int ddb_gdb_leaf(int x) {
    __asm volatile("");
    return x * 3;
}
__attribute__((noinline)) int ddb_gdb_c(int x) { return ddb_gdb_leaf(x + 1) + 1; }
__attribute__((noinline)) int ddb_gdb_b(int x) { return ddb_gdb_c(x + 1) + 1; }
__attribute__((noinline)) int ddb_gdb_a(int x) { return ddb_gdb_b(x + 1) + 1; }

// What the session's "w/l" patches: its "mov r0, #41".
__attribute__((noinline)) int ddb_inspect_answer(void) {
    __asm volatile("");
    return 41;
}
}

KTEST(ddb_console, gdb_stop) {
    if (!ktest_boot_word("ddb_gdb")) return;
    kern::printf("# ddb-gdb: stopping\n");
    cpu_Debugger();  // the session breaks on the leaf here
    KT_EXPECT_EQ(ddb_gdb_a(1), 3 * 4 + 3);
}

namespace {

using db_board::descriptor_of;

const char kProgram[] = "ddb_nodes";

struct watch_state {
    struct vnode* vp;
    const uint32_t* text;
    int pid;  // of the process the session saw
};
watch_state watch;

// The program's process once its three LWPs all sleep.
struct proc* waiting_program() {
    for (struct proc* p = allproc_head; p != nullptr; p = p->p_list.le_next) {
        if (strcmp(p->p_comm, kProgram) != 0 || p->p_nlwps != 3) continue;
        int asleep = 0;
        for (struct lwp* l = p->p_lwps; l != nullptr; l = l->l_sibling.le_next) asleep += l->l_stat == LSSLEEP;
        if (asleep == 3) return p;
    }
    return nullptr;
}

// Stops the system for the session once the program waits; the session
// kills the program and continues.
void stopper(void*) {
    struct proc* p = nullptr;
    for (int i = 0; i < 4000 && p == nullptr; i++) {
        mutex_enter(proc_lock);
        p = waiting_program();
        watch.pid = p != nullptr ? static_cast<int>(p->p_pid) : -1;
        mutex_exit(proc_lock);
        if (p == nullptr) kpause("ddbwait", false, 1, nullptr);
    }
    if (p != nullptr) {
        kern::printf("# ddb-inspect: pid %d vnode %p text %p\n", watch.pid, static_cast<void*>(watch.vp),
                     static_cast<const void*>(watch.text));
        cpu_Debugger();
    }
    kthread_exit(0);
}

// As the ordinary test user, or as the superuser.
int launch(const char* mode, bool root, struct user_result* r) {
    const char* const argv[] = {kProgram, mode, nullptr};
    static const char* const envp[] = {nullptr};
    const size_t size = static_cast<size_t>(user_ddb_nodes_elf_end - user_ddb_nodes_elf);
    return root ? user_launch_as(user_ddb_nodes_elf, size, argv, envp, 0, r)
                : user_launch(user_ddb_nodes_elf, size, argv, envp, r);
}

}  // namespace

KTEST_AT(ddb_console, inspect, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("ddb_inspect")) return;
    struct vnode* const saved = user_scratch_enter("/ddb-inspect");
    KT_ASSERT_TRUE(saved != nullptr);

    // The nodes: nothing for an ordinary user, the on-enter text for root.
    struct user_result r;
    KT_ASSERT_EQ(launch("user", false, &r), 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_ASSERT_EQ(launch("root", true, &r), 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_STREQ(db_cmd_on_enter, "show registers;trace");

    // A file of 1234 bytes whose vnode the session shows.
    static char data[1234];
    memset(data, 'v', sizeof data);
    struct vnode* vp = nullptr;
    KT_ASSERT_EQ(user_make_file("/ddb-inspect/file", data, sizeof data, 0644, &vp), 0);

    int (*volatile answer)(void) = ddb_inspect_answer;
    KT_EXPECT_EQ(answer(), 41);  // now in the I-cache
    const uint32_t* word = db_board::answer_word(ddb_inspect_answer);
    KT_ASSERT_TRUE(word != nullptr);
    const vaddr_t va = reinterpret_cast<vaddr_t>(word);
    const pt_entry_t before = descriptor_of(va);
    KT_ASSERT_TRUE(before != 0);

    watch = {vp, word, -1};
    struct lwp* l = nullptr;
    KT_ASSERT_EQ(kthread_create(PRI_NONE, KTHREAD_MUSTJOIN | KTHREAD_MPSAFE, nullptr, stopper, nullptr, &l, "ddbstop"),
                 0);
    // Three LWPs waiting for a signal, until the session's "kill".
    KT_ASSERT_EQ(launch("threads", false, &r), 0);
    KT_EXPECT_EQ(kthread_join(l), 0);
    KT_EXPECT_TRUE(watch.pid > 0);
    KT_EXPECT_TRUE(!r.reported);
    KT_EXPECT_EQ(r.status & 0x7f, SIGTERM);
    kern::printf("# ddb-inspect: the program ended by signal %d\n", r.status & 0x7f);

    // The session's "w/l" is in the text, under the same protection.
    const int got = answer();
    KT_EXPECT_EQ(got, 42);
    KT_EXPECT_EQ(descriptor_of(va), before);
    kern::printf("# ddb-inspect: the function returns %d\n", got);
    const uint32_t original = 0xe3a00029u;
    db_write_bytes(va, sizeof original, reinterpret_cast<const char*>(&original));
    KT_EXPECT_EQ(answer(), 41);

    db_cmd_on_enter[0] = '\0';
    (void)vn_close(vp, FREAD | FWRITE, curlwp->l_cred);
    user_scratch_leave(saved);
}
