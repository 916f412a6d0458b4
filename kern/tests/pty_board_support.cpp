// The pseudo-terminal nodes and set-up of the board suites
// (kern/tests/pty_board_support.h).

#include "kern/tests/pty_board_support.h"

#include "kern/tests/tty_board_support.h"
#include "kern/tests/user_launch.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/tty.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

constexpr uint32_t kCtty = 3;
constexpr uint32_t kPtm = 165;
constexpr uint32_t kTtyGroup = 4;
constexpr mode_t kCharDevice = 0020000;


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
int make_dev_nodes_once() {
    int error = do_sys_mkdir("/dev", 0755, UIO_SYSSPACE);
    if (error != 0 && error != EEXIST) return error;
    if ((error = make_node("/dev/ptm", devsw_dev(kPtm, 0), 0666, VNOVAL)) != 0) return error;
    if ((error = make_node("/dev/ptmctl", devsw_dev(kPtm, 1), 0666, VNOVAL)) != 0) return error;
    if ((error = make_node("/dev/tty", devsw_dev(kCtty, 0), 0666, VNOVAL)) != 0) return error;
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



}  // namespace

int ktest_pty_ready() {
    static int error = -1;
    if (error != -1) return error;
    ktest_terminals_up(true);
    user_fork_ready();
    error = make_dev_nodes_once();
    return error;
}
