// Hostile input for the terminals from a program of its own
// (tests/user/tty_fuzz.c): bad requests, records and buffers on a pty
// pair and the character devices beside it, and hang-ups under a reader.
// The kernel must come through every call, the program's own checks must
// hold, and no file it had open may stay behind.

#include "dev/mm.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/ktest_vm_setup.h"
#include "kern/tests/user_launch.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/tty.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "sys/wait.h"

extern "C" const char user_tty_fuzz_elf[];
extern "C" const char user_tty_fuzz_elf_end[];

namespace {

constexpr uint32_t kCtty = 3;
constexpr uint32_t kPtm = 165;
constexpr uint32_t kTtyGroup = 4;
constexpr mode_t kCharDevice = 0020000;

dev_t makedev(uint32_t major, uint32_t minor) {
    return static_cast<dev_t>((minor & 0xff) | ((minor & 0xfff00) << 12) | ((major & 0xfff) << 8));
}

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

// The multiplexer's two nodes, the controlling-terminal device and the
// sixteen pairs, as a system's /dev holds them; the memory and clock
// nodes come from the launcher's set.
int make_dev_nodes() {
    user_dev_nodes();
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

// Root may change any node's owner: the set-up here and the grant of a
// slave need that.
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

int terminals_ready() {
    static int error = -1;
    if (error != -1) return error;
    ktest_early_setup();
    user_fork_ready();
    if (dev_zero_page == 0) mm_init();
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

unsigned files_in_use() {
    unsigned n = 0;
    mutex_enter(&filelist_lock);
    for (struct file* fp = filehead.lh_first; fp != nullptr; fp = fp->f_all_link.le_next) n += fp->f_count != 0;
    mutex_exit(&filelist_lock);
    return n;
}

}  // namespace

// Each seed its own run, as a user of the clock group so that the clock
// device's requests get past its open.
KTEST_AT(tty_fuzz, hostile_requests, KTEST_POINT_ROOT) {
    static const char* const seeds[] = {"1", "2", "3", "17", "4242"};
    static const char* const envp[] = {nullptr};
    root_owns_nodes root;
    KT_ASSERT_EQ(terminals_ready(), 0);
    for (const char* seed : seeds) {
        const char* const argv[] = {"tty_fuzz", seed, "600", nullptr};
        const unsigned files = files_in_use();
        struct user_result r;
        const int error = user_launch_as(user_tty_fuzz_elf, (size_t)(user_tty_fuzz_elf_end - user_tty_fuzz_elf),
                                         argv, envp, USER_CLOCKCTL_GID, &r);
        KT_ASSERT_EQ(error, 0);
        KT_ASSERT_TRUE(r.reported);
        KT_EXPECT_EQ(r.failures, 0);
        KT_EXPECT_EQ(r.nenosys, 0);
        KT_EXPECT_EQ(r.status, W_EXITCODE(r.failures & 0xff, 0));
        KT_EXPECT_EQ(files_in_use(), files);
    }
}
