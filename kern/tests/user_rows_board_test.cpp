// The rows programs (tests/user/rows_*.c): every embedded one, or the one
// the boot argument "rows=NAME" names, run as a process of its own on the
// tmpfs root (as the ordinary test user, then for its privileged rows as
// the superuser), each in a scratch directory of its own ("/rows-NAME", open
// to everyone, as the native run's is to its user), with the core dumper
// installed as its module's start would, the message-queue and semaphore
// modules started, and the socket layer with its domains set up, lo0 up
// with 127.0.0.1/8 (an ordinary user cannot configure it).
// tools/rows-compare.py reads their row lines off the console.

#include <machine/bootconfig.h>

#include "kern/tests/kauth_test_support.h"
#include "kern/tests/mqsem_board_support.h"
#include "kern/tests/tty_board_support.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "net/tests/socket_setup.h"
#include "netinet/tests/inet_loopback_setup.h"
#include "sys/core.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/tty.h"

struct user_rows_image {
    const char* name;
    const char* start;
    const char* end;
};
extern "C" const struct user_rows_image user_rows_images[];
extern "C" const unsigned user_rows_count;



namespace {

int kernel_cred_cb(kauth_cred_t cred, kauth_action_t, void*, void*, void*, void*, void*) {
    return cred != nullptr && cred == lwp0.l_cred ? KA_ALLOW : KA_DEFER;
}

}  // namespace

KTEST_AT(user_rows, run, KTEST_POINT_ROOT) {
    char* want = nullptr;
    const bool one = get_bootconf_option(boot_args, "rows", BOOTOPT_TYPE_STRING, &want);
    size_t wantlen = 0;  // the value runs to the next blank
    while (one && want[wantlen] != '\0' && want[wantlen] != ' ') wantlen++;
    unsigned ran = 0;
    int (*const saved_dumper)(struct lwp*, const char*) = coredump_vec;
    coredump_vec = coredump;
    mqsem_modules_up();
    ktest_terminals_up(true);
    socket_test_setup();
    KT_ASSERT_EQ(inet_loopback_up(), 0);
    // A pair request gives the slave node to its caller with the kernel's
    // own credential, which the test image's model lets change an owner
    // only through a vnode listener: that credential is allowed, whichever
    // program asks and whoever runs it.
    const kauth_listener_t kernel_nodes = kauth_listen_scope(KAUTH_SCOPE_VNODE, kernel_cred_cb, nullptr);
    KT_ASSERT_TRUE(kernel_nodes != nullptr);
    for (unsigned i = 0; i < user_rows_count; i++) {
        const struct user_rows_image& im = user_rows_images[i];
        if (one && (strlen(im.name) != wantlen || strncmp(im.name, want, wantlen) != 0)) continue;
        const char* const argv[] = {im.name, nullptr};
        static const char* const envp[] = {nullptr};
        struct user_result r;
        printf("rows program %s\n", im.name);
        char dir[64];
        snprintf(dir, sizeof dir, "/rows-%s", im.name);
        struct vnode* const saved = user_scratch_enter(dir);
        KT_ASSERT_TRUE(saved != nullptr);
        KT_EXPECT_EQ(user_launch(im.start, (size_t)(im.end - im.start), argv, envp, &r), 0);
        KT_EXPECT_TRUE(r.reported);
        KT_EXPECT_EQ(r.failures, 0);
        // Then the privileged rows, as the superuser.
        const char* const priv_argv[] = {im.name, "priv", nullptr};
        struct user_result pr;
        // The level only goes up for a program: a program's rows may raise
        // it, and the next program starts where this one did.
        const int saved_level = securelevel;
        KT_EXPECT_EQ(user_launch_as(im.start, (size_t)(im.end - im.start), priv_argv, envp, 0, &pr), 0);
        securelevel = saved_level;
        user_scratch_leave(saved);
        KT_EXPECT_TRUE(pr.reported);
        KT_EXPECT_EQ(pr.failures, 0);
        ran++;
    }
    kauth_unlisten_scope(kernel_nodes);
    coredump_vec = saved_dumper;
    KT_EXPECT_GT(ran, 0u);
}
