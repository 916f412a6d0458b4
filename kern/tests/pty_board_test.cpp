// Pseudo-terminals between user processes (tests/user/pty_calls.c): the
// pair request, a job with the slave as its controlling terminal, the
// controlling-terminal device and the hang-up.  The root gets the device
// nodes a system's /dev holds for them, made here.

#include "kern/tests/kauth_test_support.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/ktest_vm_setup.h"
#include "kern/tests/user_launch.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/tty.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

extern "C" const char user_pty_calls_elf[];
extern "C" const char user_pty_calls_elf_end[];

namespace {

constexpr uint32_t kCtty = 3;
constexpr uint32_t kPtm = 165;
constexpr uint32_t kTtyGroup = 4;
constexpr mode_t kCharDevice = 0020000;

dev_t makedev(uint32_t major, uint32_t minor) {
    return static_cast<dev_t>((minor & 0xff) | ((minor & 0xfff00) << 12) | ((major & 0xfff) << 8));
}

// Mode and group past the creation mask.
int set_owner(const char* path, mode_t mode, uint32_t gid) {
    struct vnode* vp = nullptr;
    int error = namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp);
    if (error != 0) return error;
    struct vattr va;
    vattr_null(&va);
    va.va_mode = mode;
    if (gid != static_cast<uint32_t>(VNOVAL)) va.va_gid = gid;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    error = VOP_SETATTR(vp, &va, kauth_cred_get());
    (void)VOP_UNLOCK(vp);
    vrele(vp);
    return error;
}

int make_node(const char* path, dev_t dev, mode_t mode, uint32_t gid) {
    register_t rv[2] = {};
    int error = do_sys_mknod(curlwp, path, kCharDevice | mode, dev, rv, UIO_SYSSPACE);
    if (error == EEXIST) return 0;
    if (error == 0) error = set_owner(path, mode, gid);
    return error;
}

// The nodes: the multiplexer (0666: any user may take a pair; the cloning
// node and the one for the pair request), the controlling-terminal device
// (0666: each process reaches only its own terminal), and sixteen pairs by
// their built-in names, masters 0600 and slaves 0620 group tty: none is
// writable by others.
int make_dev_nodes() {
    int error = do_sys_mkdir("/dev", 0755, UIO_SYSSPACE);
    if (error != 0 && error != EEXIST) return error;
    if ((error = make_node("/dev/ptm", makedev(kPtm, 0), 0666, VNOVAL)) != 0) return error;
    if ((error = make_node("/dev/ptmctl", makedev(kPtm, 1), 0666, VNOVAL)) != 0) return error;
    if ((error = make_node("/dev/tty", makedev(kCtty, 0), 0666, VNOVAL)) != 0) return error;
    for (int m = 0; m < 16; m++) {
        char name[PTY_NAME_LEN];
        if ((error = ptm_qelpty.makename(nullptr, curlwp, name, sizeof name, pty_makedev('p', m), 'p')) != 0)
            return error;
        if ((error = make_node(name, pty_makedev('p', m), 0600, VNOVAL)) != 0) return error;
        if ((error = ptm_qelpty.makename(nullptr, curlwp, name, sizeof name, pty_makedev('t', m), 't')) != 0)
            return error;
        if ((error = make_node(name, pty_makedev('t', m), 0620, kTtyGroup)) != 0) return error;
    }
    return 0;
}

// Root may change any node's owner, as the superuser model lets it: the
// node set-up here and the grant of a slave (made with the kernel's
// credential) need that.
struct root_owns_nodes {
    kauth_listener_t listener;
    root_owns_nodes() {
        kauth_test::scopes_up();
        listener = kauth_listen_scope(KAUTH_SCOPE_VNODE, kauth_test::root_cb, nullptr);
    }
    ~root_owns_nodes() { kauth_unlisten_scope(listener); }
    root_owns_nodes(const root_owns_nodes&) = delete;
    root_owns_nodes& operator=(const root_owns_nodes&) = delete;
};

// The terminal code as start-up brings it up, the pty table as the
// pseudo-device step attaches it, and the nodes; once.
int pty_ready() {
    static int error = -1;
    if (error != -1) return error;
    ktest_early_setup();
    user_fork_ready();
    // Once per boot, whichever suite's set-up gets there first.
    if (struct linedisc* const d = ttyldisc_lookup("termios"); d != nullptr) {
        ttyldisc_release(d);
    } else {
        ktest_cpu::bring_up();  // the signal soft interrupt needs the CPU's area
        tty_init();
        ttyldisc_init();
    }
    if (pt_softc == nullptr) ptyattach(1);
    error = make_dev_nodes();
    return error;
}

}  // namespace

KTEST_AT(pty_user, job_on_a_pair, KTEST_POINT_ROOT) {
    root_owns_nodes root;
    KT_ASSERT_EQ(pty_ready(), 0);
    static const char* const argv[] = {"pty_calls", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_ASSERT_EQ(
        user_launch(user_pty_calls_elf, (size_t)(user_pty_calls_elf_end - user_pty_calls_elf), argv, envp, &r), 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
}
