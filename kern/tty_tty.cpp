// The controlling-terminal device: every operation goes to the terminal
// vnode of the caller's session.  No state of its own.
//
// The session's vnode is read under proc_lock and referenced for the
// operation, so a session letting go of its terminal meanwhile does not
// free the vnode under the forwarded call.

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

extern "C" {
extern const struct cdevsw ctty_cdevsw;
}

namespace {

// The forwarded calls make no permission check of their own.
const kauth_cred_t kNoCred = nullptr;

// The caller's controlling terminal's vnode, referenced, or null.
struct vnode* ctty_vnode(struct proc* p) {
    mutex_enter(proc_lock);
    struct vnode* vp = nullptr;
    if ((p->p_lflag & PL_CONTROLT) != 0 && p->p_pgrp != nullptr && p->p_pgrp->pg_session != nullptr)
        vp = p->p_pgrp->pg_session->s_ttyvp;
    if (vp != nullptr) vref(vp);
    mutex_exit(proc_lock);
    return vp;
}

intptr_t no_mmap(dev_t, int64_t, int) { return -1; }

}  // namespace

extern "C" {

int cttyopen(dev_t, int flag, int, struct lwp* l) {
    struct vnode* const vp = ctty_vnode(l->l_proc);
    if (vp == nullptr) return ENXIO;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = VOP_OPEN(vp, flag, kNoCred);
    (void)VOP_UNLOCK(vp);
    vrele(vp);
    return error;
}

int cttyread(dev_t, struct uio* uio, int flag) {
    struct vnode* const vp = ctty_vnode(curlwp->l_proc);
    if (vp == nullptr) return EIO;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = VOP_READ(vp, uio, flag, kNoCred);
    (void)VOP_UNLOCK(vp);
    vrele(vp);
    return error;
}

int cttywrite(dev_t, struct uio* uio, int flag) {
    struct vnode* const vp = ctty_vnode(curlwp->l_proc);
    if (vp == nullptr) return EIO;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = VOP_WRITE(vp, uio, flag, kNoCred);
    (void)VOP_UNLOCK(vp);
    vrele(vp);
    return error;
}

int cttyioctl(dev_t, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct proc* const p = l->l_proc;
    struct vnode* const vp = ctty_vnode(p);
    if (vp == nullptr) return EIO;
    int error;
    if (cmd == TIOCSCTTY) {
        // Already the controlling terminal: it cannot be made so through
        // itself.
        error = EINVAL;
    } else if (cmd == TIOCNOTTY) {
        mutex_enter(proc_lock);
        if (SESS_LEADER(p)) {
            error = EINVAL;
        } else {
            p->p_lflag &= ~PL_CONTROLT;
            error = 0;
        }
        mutex_exit(proc_lock);
    } else {
        error = VOP_IOCTL(vp, cmd, data, flag, kNoCred);
    }
    vrele(vp);
    return error;
}

int cttypoll(dev_t dev, int events, struct lwp* l) {
    struct vnode* const vp = ctty_vnode(l->l_proc);
    if (vp == nullptr) return seltrue(dev, events, l);
    const int revents = VOP_POLL(vp, events);
    vrele(vp);
    return revents;
}

int cttykqfilter(dev_t, struct knote* kn) {
    struct vnode* const vp = ctty_vnode(curlwp->l_proc);
    if (vp == nullptr) return 1;
    const int error = VOP_KQFILTER(vp, kn);
    vrele(vp);
    return error;
}

const struct cdevsw ctty_cdevsw = {cttyopen, nullop,   cttyread, cttywrite,    cttyioctl, voidop,
                                   nullptr,  cttypoll, no_mmap,  cttykqfilter, enodev,    DEVSW_TTY};

}  // extern "C"
