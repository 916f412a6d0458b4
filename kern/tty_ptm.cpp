// The pty multiplexer: hands out a free pseudo-terminal pair, opening the
// master (and for the pair request the slave too) through the nodes a
// naming handler finds, and gives the slave node to the caller.
//
// Vnode operations here run without tty_lock.  The free-slot search runs
// under pt_softc_mutex; a master taken between the search and the open is
// caught by the open's EIO and the search is repeated.

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/poll.h"
#include "sys/event.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

extern "C" {
extern const struct cdevsw pts_cdevsw;
extern const struct cdevsw ptc_cdevsw;
extern const struct cdevsw ptm_cdevsw;
}

namespace {

constexpr int kRevokeAll = 0x0001;
constexpr uint32_t kTtyGroup = 4;
constexpr uint32_t kSlaveMode = 0620;

constexpr char kTemplate[PTY_NAME_LEN] = "/dev/XtyXX";
constexpr char kFirst[] = "pqrstuvwxyzPQRST";
constexpr char kSecondLow[] = "0123456789abcdef";
constexpr char kSecondHigh[] = "ghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
static_assert(sizeof kFirst - 1 == 16 && sizeof kSecondLow - 1 == 16 && sizeof kSecondHigh - 1 == 46);
// 256 names from the low table, 16 x 46 from the high one.
static_assert(256 + 16 * 46 == PTY_MAXPTYS_DEFAULT);


inline kauth_cred_t kernel_cred() { return lwp0.l_cred; }

intptr_t no_mmap(dev_t, int64_t, int) { return -1; }

// The file at fd becomes a read-write vnode file over vp (locked), which
// is unlocked and published.
void publish_vnode(struct lwp* l, struct file* fp, int fd, struct vnode* vp) {
    fp->f_flag = FREAD | FWRITE;
    fp->f_type = FTYPE_VNODE;
    fp->f_ops = &vnops;
    fp->f_data = vp;
    (void)VOP_UNLOCK(vp);
    fd_affix(l->l_proc, fp, static_cast<unsigned>(fd));
}

// Closes a descriptor this call made.
void close_new(int fd) {
    if (fd_getfile(static_cast<unsigned>(fd)) != nullptr) (void)fd_close(static_cast<unsigned>(fd));
}

// ---- The built-in handler: fixed names under /dev.

int pty_makename(struct mount*, struct lwp*, char* buf, size_t bufsiz, dev_t dev, char ms) {
    if (bufsiz < PTY_NAME_LEN) return EINVAL;
    const int m = static_cast<int>(devsw_minor(dev));
    // The letter tables end at minor 991; nothing is built past them.
    if (m < 0 || m >= PTY_MAXPTYS_DEFAULT) return EINVAL;
    for (int i = 0; i < PTY_NAME_LEN; i++) buf[i] = kTemplate[i];
    buf[5] = ms;
    if (m < 256) {
        buf[8] = kFirst[m / 16];
        buf[9] = kSecondLow[m % 16];
    } else {
        const int k = m - 256;
        buf[8] = kFirst[k / 46];
        buf[9] = kSecondHigh[k % 46];
    }
    return 0;
}

int pty_allocvp(struct mount* mp, struct lwp* l, struct vnode** vpp, dev_t dev, char ms) {
    char name[PTY_NAME_LEN];
    if (const int error = pty_makename(mp, l, name, sizeof name, dev, ms); error != 0) return error;
    struct pathbuf* const pb = pathbuf_create(name);
    if (pb == nullptr) return ENOMEM;
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.op = NL_OP_LOOKUP;
    nd.comp.flags = NL_LOCK_LEAF;
    nd.comp.cred = l->l_cred;
    const int error = namei(&nd);
    pathbuf_destroy(pb);
    if (error != 0) return error;
    *vpp = nd.result_vp;
    return 0;
}

void pty_getvattr(struct mount*, struct lwp* l, struct vattr* vap) {
    vattr_null(vap);
    vap->va_uid = kauth_cred_getuid(l->l_cred);
    vap->va_gid = kTtyGroup;
    vap->va_mode = kSlaveMode;
}

int pty__getmp(struct lwp*, struct mount** mpp) {
    *mpp = nullptr;
    return 0;
}

}  // namespace

extern "C" {

struct ptm_pty ptm_qelpty = {pty_allocvp, pty_makename, pty_getvattr, pty__getmp};
struct ptm_pty* ptm;

bool pty_builtin_names(void) { return ptm == nullptr || ptm == &ptm_qelpty; }

dev_t pty_makedev(char ms, int minor) {
    const uint32_t major = static_cast<uint32_t>(ms == 't' ? pts_major : ptc_major);
    return devsw_dev(major, static_cast<uint32_t>(minor));
}

int pty_getmp(struct lwp* l, struct mount** mpp) {
    if (ptm == nullptr) return EOPNOTSUPP;
    return ptm->getmp(l, mpp);
}

struct ptm_pty* pty_sethandler(struct ptm_pty* sc) {
    struct ptm_pty* const old = ptm;
    ptm = sc;
    return old;
}

int pty_vn_open(struct vnode* vp, struct lwp*) {
    if (vp->v_type != VCHR) {
        vput(vp);
        return EINVAL;
    }
    const int error = VOP_OPEN(vp, FREAD | FWRITE, kernel_cred());
    if (error != 0) {
        vput(vp);
        return error;
    }
    mutex_enter(vp->v_interlock);
    vp->v_writecount++;
    mutex_exit(vp->v_interlock);
    return 0;
}

int pty_alloc_master(struct lwp* l, int* fdp, dev_t* devp, struct mount* mp) {
    struct file* fp = nullptr;
    int fd = -1;
    int error = fd_allocfile(&fp, &fd);
    if (error != 0) return error;

    for (;;) {
        mutex_enter(&pt_softc_mutex);
        int md = 0;
        while (md < npty && !pty_isfree(md, 0)) md++;
        mutex_exit(&pt_softc_mutex);
        *devp = pty_makedev('t', md);

        if ((error = pty_check(md)) != 0) break;
        if (ptm == nullptr) {
            error = EOPNOTSUPP;
            break;
        }
        struct vnode* vp = nullptr;
        if ((error = ptm->allocvp(mp, l, &vp, *devp, 'p')) != 0) break;
        error = pty_vn_open(vp, l);
        if (error == EIO && !pty_isfree(md, 1)) continue;  // taken after the search
        if (error != 0) break;
        publish_vnode(l, fp, fd, vp);
        *fdp = fd;
        return 0;
    }
    fd_abort(l->l_proc, fp, static_cast<unsigned>(fd));
    return error;
}

int pty_grant_slave(struct lwp* l, dev_t dev, struct mount* mp) {
    if (ptm == nullptr) return EOPNOTSUPP;
    struct vnode* vp = nullptr;
    if (const int error = ptm->allocvp(mp, l, &vp, dev, 't'); error != 0) return error;
    if (vp->v_mount == nullptr || (vp->v_mount->mnt_flag & MNT_RDONLY) == 0) {
        struct vattr va;
        ptm->getvattr(mp, l, &va);
        if (const int error = VOP_SETATTR(vp, &va, kernel_cred()); error != 0) {
            vput(vp);
            return error;
        }
    }
    (void)VOP_UNLOCK(vp);
    (void)VOP_REVOKE(vp, kRevokeAll);
    vrele(vp);
    return 0;
}

int pty_fill_ptmget(struct lwp* l, dev_t dev, int cfd, int sfd, struct ptmget* ptmg, struct mount* mp) {
    if (ptm == nullptr) return EOPNOTSUPP;
    const int m = static_cast<int>(devsw_minor(dev));
    ptmg->cfd = cfd == -1 ? m : cfd;
    ptmg->sfd = sfd == -1 ? m : sfd;
    if (const int error = ptm->makename(mp, l, ptmg->cn, sizeof ptmg->cn, dev, 'p'); error != 0) return error;
    return ptm->makename(mp, l, ptmg->sn, sizeof ptmg->sn, dev, 't');
}

void ptmattach(int) {
    pts_major = cdevsw_lookup_major(&pts_cdevsw);
    if (pts_major == -1) panic("ptmattach: Can't find pty slave in cdevsw");
    ptc_major = cdevsw_lookup_major(&ptc_cdevsw);
    if (ptc_major == -1) panic("ptmattach: Can't find pty master in cdevsw");
    ptm = &ptm_qelpty;
}

int ptmopen(dev_t dev, int, int, struct lwp* l) {
    const int m = static_cast<int>(devsw_minor(dev));
    if (m == 1) return 0;
    if (m != 0 && m != 2) return ENODEV;

    struct mount* mp = nullptr;
    int error = pty_getmp(l, &mp);
    if (error != 0) return error;
    int fd = -1;
    dev_t ttydev = NODEV;
    if ((error = pty_alloc_master(l, &fd, &ttydev, mp)) != 0) return error;
    if (m == 2 && (error = pty_grant_slave(l, ttydev, mp)) != 0) {
        close_new(fd);
        return error;
    }
    curlwp->l_dupfd = fd;
    return E_MOVE_OPEN;
}

int ptmclose(dev_t, int, int, struct lwp*) { return 0; }

int ptmioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    if (cmd != TIOCPTMGET) {
        const int error = compat_60_ptmioctl(dev, cmd, data, flag, l);
        return error == TTY_PASSTHROUGH ? EINVAL : error;
    }
    struct mount* mp = nullptr;
    int error = pty_getmp(l, &mp);
    if (error != 0) return error;
    int cfd = -1;
    dev_t newdev = NODEV;
    if ((error = pty_alloc_master(l, &cfd, &newdev, mp)) != 0) return error;

    int sfd = -1;
    if ((error = pty_grant_slave(l, newdev, mp)) == 0) {
        struct file* fp = nullptr;
        if ((error = fd_allocfile(&fp, &sfd)) == 0) {
            struct vnode* vp = nullptr;
            error = ptm != nullptr ? ptm->allocvp(mp, l, &vp, newdev, 't') : EOPNOTSUPP;
            if (error == 0) error = pty_vn_open(vp, l);
            if (error == 0) {
                publish_vnode(l, fp, sfd, vp);
            } else {
                fd_abort(l->l_proc, fp, static_cast<unsigned>(sfd));
                sfd = -1;
            }
        } else {
            sfd = -1;
        }
    }
    if (error == 0) error = pty_fill_ptmget(l, newdev, cfd, sfd, static_cast<struct ptmget*>(data), mp);
    if (error != 0) {
        if (sfd != -1) close_new(sfd);
        close_new(cfd);
    }
    return error;
}

const struct cdevsw ptm_cdevsw = {ptmopen, ptmclose, enodev,  enodev,           ptmioctl, voidop,
                                  nullptr, seltrue,  no_mmap, seltrue_kqfilter, enodev,   DEVSW_TTY};

}  // extern "C"
