// Special-device vnodes (vfs/miscfs/specfs/specdev.h): the device records
// shared by all vnodes of a device, the single-open rule of block devices,
// block-device I/O through the buffer cache and the pass-through of the
// other operations to the device switches.

#include "vfs/miscfs/specfs/specdev.h"

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/disklabel.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "sys/tty.h"
#include "sys/fstrans.h"
#include "sys/syncer.h"
#include "vfs/vfs_internal.h"

extern "C" int lf_advlock(void* ap, struct lockf** head, off_t size);

extern "C" {
// Chains run through sp_next and are guarded by device_lock. A chain mixes block and character
// vnodes and different devices that hash alike, so a search has to compare both v_type and
// sp_rdev.
struct vnode* specfs_hash[SPECHSZ];
kauth_listener_t rawio_listener;
int (**spec_vnodeop_p)(void*);
}

namespace {

// The block size of buffered I/O on a device without a file-system
// geometry in its label.
constexpr int kBlkdevIosize = 2048;
// Buffer block numbers count units of 1 << 9 = 512 bytes, whatever the size of the buffer itself.
constexpr int kDevBshift = 9;

// The comparison is made unsigned, so a residual too large for long cannot turn negative and win.
// That needs a to be non-negative, which holds for bsize - on.
long min_long(long a, size_t b) { return b < static_cast<size_t>(a) ? static_cast<long>(b) : a; }
long min_long(long a, long b) { return b < a ? b : a; }

// The major number sits in bits 8 to 19, and the minor is split around it: the low 8 bits, then
// bits 20 and up. For 0x100302 the major is 3 and the minor is 0x02 | (1 << 8) = 258.
uint32_t dev_major(dev_t d) { return static_cast<uint32_t>(d >> 8) & 0xfffu; }
uint32_t dev_minor(dev_t d) { return static_cast<uint32_t>((d & 0xff) | ((d >> 20) << 8)); }

// The device behind vp, or false when it is gone: vp is being cleaned or
// is dead, has no device record, or the record has no device number.
// With cleaning_ok a vnode being cleaned but not yet dead keeps its
// device: the cleaner flushes the delayed writes through it before the
// device closes.
bool spec_dev(struct vnode* vp, dev_t* devp, bool cleaning_ok = false) {
    // The state flags and the record are read under one hold of the interlock, so both belong to
    // the same moment. The caller gets a copy of the number and uses it after the lock is dropped.
    mutex_enter(vp->v_interlock);
    const bool dead = cleaning_ok ? (vp->v_iflag & VI_CLEAN) != 0 : vdead_check(vp, VDEAD_NOWAIT) != 0;
    const bool gone = dead || vp->v_specnode == nullptr;
    const dev_t dev = gone ? NODEV : vp->v_specnode->sp_rdev;
    mutex_exit(vp->v_interlock);
    *devp = dev;
    return dev != NODEV;
}

// The size of buffered I/O on a block device: the file-system block of a
// fast-file-system partition, else kBlkdevIosize.
int spec_blocksize(dev_t dev) {
    struct partinfo pi{};
    // Both factors must be non-zero, since a block size of 0 would make the callers' modulo by it
    // a division by zero. With 8 fragments of 2048 bytes the result is 16384. A driver that fails
    // the ioctl just gets the default.
    if (bdev_ioctl(dev, DIOC_PARTINFO, &pi, FREAD, curlwp) == 0 && pi.part != nullptr &&
        pi.part->p_fs_type == FS_BSDFFS && pi.part->p_frags_per_block != 0 && pi.part->p_frag_size != 0)
        return static_cast<int>(pi.part->p_frags_per_block * pi.part->p_frag_size);
    return kBlkdevIosize;
}

// Bytes of a buffer's block usable from `on`: a transfer cut short at the
// device's end leaves no valid data past bsize - b_resid.
long valid_from(const struct buf* bp, int bsize, long on) {
    // With bsize 2048 and b_resid 1024 only the first 1024 bytes are valid: from on = 512 there
    // are 512 left, while on = 1536 gives -512 and is returned as 0, which the read and write
    // loops take as the end of the device.
    const long valid = static_cast<long>(bsize) - bp->b_resid - on;
    return valid > 0 ? valid : 0;
}

// Opens the device through its switch, asking for the driver module once
// per module generation when the major has a name but no driver.
int open_with_autoload(struct vnode* vp, dev_t dev, int mode, bool block) {
    // Only ENXIO leads to a module load; success or another error is returned as it is. When no
    // load helps, the ENXIO of the last attempt is what the caller sees.
    int error;
    u_int gen;
    do {
        // Taken before the attempt, so that a module loaded by anyone during the open or the
        // autoload changes the comparison at the bottom and earns one more try. If the generation
        // stands still, nothing new can answer and the loop ends.
        gen = module_gen;
        error = block ? bdev_open(dev, mode, S_IFBLK, curlwp) : cdev_open(dev, mode, S_IFCHR, curlwp);
        if (error != ENXIO) break;
        bool attached;
        {
            mutex_guard guard(&device_lock);
            attached = block ? bdevsw_lookup(dev) != nullptr : cdevsw_lookup(dev) != nullptr;
        }
        // A driver is present, so the ENXIO is its own answer, for instance for a missing unit,
        // and loading a module would not change it.
        if (attached) break;
        const char* name = block ? bdevsw_getname(static_cast<int>(dev_major(dev)))
                                 : cdevsw_getname(static_cast<int>(dev_major(dev)));
        if (name == nullptr) break;
        // A block open keeps the vnode locked except around the load.
        if (block) (void)VOP_UNLOCK(vp);
        (void)module_autoload(name, MODULE_CLASS_DRIVER);
        if (block) (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    } while (gen != module_gen);
    return error;
}

}  // namespace

extern "C" {

// --- Start-up and authorization.

int rawio_listener_cb(kauth_cred_t, kauth_action_t action, void*, void*, void*, void*, void*) {
    // The listener grants raw access by default for these two actions. For the rest it defers,
    // which leaves the decision to the other listeners of the scope; a denial from one of them
    // also overrides the grant.
    if (action == KAUTH_DEVICE_RAWIO_SPEC || action == KAUTH_DEVICE_RAWIO_PASSTHRU) return KAUTH_RESULT_ALLOW;
    return KAUTH_RESULT_DEFER;
}

void spec_init(void) { rawio_listener = kauth_listen_scope(KAUTH_SCOPE_DEVICE, rawio_listener_cb, nullptr); }

// --- Device records.

void spec_node_init(struct vnode* vp, dev_t rdev) {
    // Both records are allocated before device_lock is taken because KM_SLEEPOK may sleep. Whether
    // the second one is needed is known only after the search, so a spare is freed at the end,
    // outside the lock.
    auto* sn = static_cast<struct specnode*>(kmem_alloc(sizeof(struct specnode), KM_SLEEPOK));
    auto* sd = static_cast<struct spec_devinfo*>(kmem_alloc(sizeof(struct spec_devinfo), KM_SLEEPOK));
    if (sn == nullptr || sd == nullptr) panic("spec_node_init: unable to allocate memory");
    struct vnode** chain = &specfs_hash[SPECHASH(rdev)];
    mutex_enter(&device_lock);
    struct spec_devinfo* shared = nullptr;
    for (struct vnode* vq = *chain; vq != nullptr; vq = vq->v_specnode->sp_next) {
        // The type is part of the match: a block and a character device with the same number get
        // separate records, with separate open counts and lock lists.
        if (vq->v_specnode->sp_rdev == rdev && vq->v_type == vp->v_type) {
            shared = vq->v_specnode->sp_devinfo;
            break;
        }
    }
    if (shared != nullptr) {
        // One reference is held per vnode, not per open; spec_node_destroy gives it back.
        shared->si_refcnt++;
    } else {
        sd->si_mountpoint = nullptr;
        sd->si_lockf = nullptr;
        sd->si_bdevvp = nullptr;
        sd->si_opencnt = 0;
        sd->si_refcnt = 1;
        sd->si_rdev = rdev;
    }
    sn->sp_devinfo = shared != nullptr ? shared : sd;
    sn->sp_opencnt = 0;
    sn->sp_rdev = rdev;
    sn->sp_gone = false;
    sn->sp_next = *chain;
    // The specnode is complete, with sp_next set, before the vnode becomes the head of the chain,
    // since searchers follow v_specnode of each vnode they meet without a null check.
    vp->v_specnode = sn;
    *chain = vp;
    mutex_exit(&device_lock);
    if (shared != nullptr) kmem_free(sd, sizeof *sd);
}

// Undoes spec_node_init: takes the vnode off its chain and drops its share of the device record.
// The record is freed by whichever vnode of the device goes last.
void spec_node_destroy(struct vnode* vp) {
    struct specnode* sn = vp->v_specnode;
    struct spec_devinfo* sd = sn->sp_devinfo;
    bool last;
    {
        mutex_guard guard(&device_lock);
        struct vnode** link = &specfs_hash[SPECHASH(sn->sp_rdev)];
        while (*link != nullptr && *link != vp) link = &(*link)->v_specnode->sp_next;
        if (*link == nullptr) panic("spec_node_destroy: corrupt hash");
        *link = sn->sp_next;
        // Cleared while device_lock is held and after the unlinking, so no chain walk can reach a
        // vnode without a specnode. From here spec_node_getrdev answers NODEV for it.
        vp->v_specnode = nullptr;
        // The decision is made under the lock and the freeing after it: once the count is 0 and
        // the vnode is off the chain, nobody else can find the record.
        last = --sd->si_refcnt == 0;
    }
    if (last) kmem_free(sd, sizeof *sd);
    kmem_free(sn, sizeof *sn);
}

// The lookups leave the search loop holding the interlock of the vnode
// they stop at, a lock the analysis cannot name: not analysed.
int spec_node_lookup_by_dev(enum vtype type, dev_t dev, struct vnode** vpp) NO_THREAD_SAFETY_ANALYSIS {
    mutex_enter(&device_lock);
    struct vnode* vp = specfs_hash[SPECHASH(dev)];
    for (; vp != nullptr; vp = vp->v_specnode->sp_next) {
        if (vp->v_type != type || vp->v_specnode->sp_rdev != dev) continue;
        // The interlock is taken inside device_lock, and that order holds in all three lookups. A
        // live match leaves the loop with its interlock still held, so it cannot start dying
        // before vget; a dying one is passed over and the search goes on.
        mutex_enter(vp->v_interlock);
        if (vdead_check(vp, VDEAD_NOWAIT) == 0) break;
        mutex_exit(vp->v_interlock);
    }
    if (vp == nullptr) {
        mutex_exit(&device_lock);
        return ENOENT;
    }
    // Several vnodes may name one block device, but its buffers belong to the vnode that opened
    // it. The lookup therefore switches to that vnode when there is one, moving from one interlock
    // to the other while device_lock keeps si_bdevvp steady.
    struct vnode* bvp = type == VBLK ? vp->v_specnode->sp_devinfo->si_bdevvp : nullptr;
    if (bvp != nullptr && bvp != vp) {
        mutex_exit(vp->v_interlock);
        vp = bvp;
        mutex_enter(vp->v_interlock);
    }
    mutex_exit(&device_lock);
    // Entered with the interlock held, which vget releases. It can still fail, and then *vpp is
    // left untouched.
    const int error = vget(vp, 0);
    if (error == 0) *vpp = vp;
    return error;
}

// Unlike spec_node_lookup_by_dev this returns the matching vnode itself, not the one that has the
// block device open, and passes over vnodes already moved to dead_mount. A caller that revokes
// each result in turn thus comes to an end with ENOENT.
int spec_node_lookup_revocable(enum vtype type, dev_t dev, struct vnode** vpp) NO_THREAD_SAFETY_ANALYSIS {
    mutex_enter(&device_lock);
    struct vnode* vp = specfs_hash[SPECHASH(dev)];
    for (; vp != nullptr; vp = vp->v_specnode->sp_next) {
        if (vp->v_type != type || vp->v_specnode->sp_rdev != dev) continue;
        mutex_enter(vp->v_interlock);
        if (vdead_check(vp, VDEAD_NOWAIT) == 0 && vp->v_mount != dead_mount) break;
        mutex_exit(vp->v_interlock);
    }
    mutex_exit(&device_lock);
    if (vp == nullptr) return ENOENT;
    const int error = vget(vp, 0);
    if (error == 0) *vpp = vp;
    return error;
}

int spec_node_lookup_by_mount(struct mount* mp, struct vnode** vpp) {
    mutex_enter(&device_lock);
    struct vnode* found = nullptr;
    // The mount is not part of the hash, so all chains are walked. The break leaves only the inner
    // loop; the test of found in the outer condition ends the search.
    for (int i = 0; i < SPECHSZ && found == nullptr; i++) {
        for (struct vnode* vq = specfs_hash[i]; vq != nullptr; vq = vq->v_specnode->sp_next) {
            if (vq->v_type != VBLK) continue;
            struct vnode* bvp = vq->v_specnode->sp_devinfo->si_bdevvp;
            if (bvp != nullptr && bvp->v_specnode->sp_devinfo->si_mountpoint == mp) {
                found = bvp;
                break;
            }
        }
    }
    if (found == nullptr) {
        mutex_exit(&device_lock);
        return ENOENT;
    }
    mutex_enter(found->v_interlock);
    mutex_exit(&device_lock);
    const int error = vget(found, 0);
    if (error == 0) *vpp = found;
    return error;
}

struct mount* spec_node_getmountedfs(struct vnode* vp) {
    return vp->v_specnode != nullptr ? vp->v_specnode->sp_devinfo->si_mountpoint : nullptr;
}

// The mount is stored in the shared device record, so it shows through every block vnode of the
// device, not only the one passed in. A null mp marks the device as not mounted.
void spec_node_setmountedfs(struct vnode* vp, struct mount* mp) {
    if (vp->v_type != VBLK || vp->v_specnode == nullptr) vnpanic(vp, "spec_node_setmountedfs: not a block device");
    vp->v_specnode->sp_devinfo->si_mountpoint = mp;
}

dev_t spec_node_getrdev(struct vnode* vp) { return vp->v_specnode != nullptr ? vp->v_specnode->sp_rdev : NODEV; }

void spec_node_revoke(struct vnode* vp) {
    struct specnode* sn = vp->v_specnode;
    mutex_enter(&device_lock);
    // With no opens through this vnode there is nothing to close, and sp_gone stays unset.
    if (sn->sp_opencnt != 0) {
        // Only this vnode's opens go: one is left for the close below to
        // count down, so that the driver sees its last close when no other
        // vnode has the device open.
        sn->sp_devinfo->si_opencnt -= sn->sp_opencnt - 1;
        // Suppose this vnode has 3 opens of the device's 5. The device count drops by 2 to 3, and
        // spec_close then takes the last one from each: this vnode is at 0, the device at 2, and
        // the driver stays open for the others.
        sn->sp_opencnt = 1;
        sn->sp_gone = true;
        // The lock must be dropped for the close, which takes device_lock itself to count down.
        mutex_exit(&device_lock);
        (void)VOP_CLOSE(vp, FNONBLOCK, NOCRED);
        mutex_enter(&device_lock);
    }
    mutex_exit(&device_lock);
}

// --- The operations.

int spec_lookup(void* v) {
    *static_cast<struct vop_lookup_args*>(v)->a_vpp = nullptr;
    return ENOTDIR;
}

int spec_open(void* v) {
    auto* ap = static_cast<struct vop_open_args*>(v);
    struct vnode* vp = ap->a_vp;
    const int mode = ap->a_mode;
    if (vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MNT_NODEV)) return ENXIO;
    if (vp->v_type != VCHR && vp->v_type != VBLK) return 0;

    // The request follows the open mode: both flags ask for read-write, FWRITE alone for write,
    // and anything else, including neither flag, for read.
    const int req = (mode & FREAD) && (mode & FWRITE) ? KAUTH_REQ_DEVICE_RAWIO_SPEC_RW
                    : (mode & FWRITE)                 ? KAUTH_REQ_DEVICE_RAWIO_SPEC_WRITE
                                                      : KAUTH_REQ_DEVICE_RAWIO_SPEC_READ;
    struct specnode* sn = vp->v_specnode;
    struct spec_devinfo* sd = sn->sp_devinfo;
    const dev_t dev = sn->sp_rdev;
    const bool block = vp->v_type == VBLK;

    int error = kauth_authorize_device_spec(ap->a_cred, req, vp);
    if (error != 0) return error;
    {
        // The open is counted before the driver is called. A second block open meanwhile meets
        // EBUSY, and a revoke finds an open to close instead of missing one in progress.
        mutex_guard guard(&device_lock);
        if (sn->sp_gone) return EBADF;
        if (block) {
            // One vnode at a time, or two sets of buffers would cache the
            // same blocks.
            if (sd->si_opencnt != 0) return EBUSY;
            sn->sp_opencnt = sd->si_opencnt = 1;
            sd->si_bdevvp = vp;
        } else {
            sd->si_opencnt++;
            sn->sp_opencnt++;
        }
    }
    if (block) {
        error = open_with_autoload(vp, dev, mode, true);
    } else {
        // Marked while the vnode is still locked. The lock is then given up around the driver's
        // open, because a character device such as a terminal may wait there for a long time.
        if (cdev_type(dev) == DEVSW_TTY) vp->v_vflag |= VV_ISTTY;
        (void)VOP_UNLOCK(vp);
        error = open_with_autoload(vp, dev, mode, false);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    }
    {
        // The state is looked at again because a revoke could run while the driver was opening.
        // Only a failed open that was not revoked takes back its own counts; doing it after a
        // revoke would count the same open down twice.
        mutex_guard guard(&device_lock);
        if (sn->sp_gone) {
            // Revoked while the driver opened it: the revoke's close has
            // already counted this open down.
            if (error == 0) error = EBADF;
        } else if (error != 0) {
            sd->si_opencnt--;
            sn->sp_opencnt--;
            if (block) sd->si_bdevvp = nullptr;
        }
    }
    if (error != 0) return error;

    const int type = block ? bdev_type(dev) : cdev_type(dev);
    // A disk's vnode gets the size of its partition, the cast coming first so that the product is
    // computed in 64 bits: 512-byte sectors times 8388608 is 4 GiB, too big for 32 bits. Without a
    // label the open still succeeds and the size is left alone.
    if (type == DEVSW_DISK) {
        struct partinfo pi{};
        const int e = block ? bdev_ioctl(dev, DIOC_PARTINFO, &pi, FREAD, curlwp)
                            : cdev_ioctl(dev, DIOC_PARTINFO, &pi, FREAD, curlwp);
        if (e == 0 && pi.disklab != nullptr && pi.part != nullptr)
            uvm_vnp_setsize(vp, static_cast<int64_t>(pi.disklab->d_sector_size) * pi.part->p_size);
    }
    return 0;
}

int spec_close(void* v) {
    auto* ap = static_cast<struct vop_close_args*>(v);
    struct vnode* vp = ap->a_vp;
    int flags = ap->a_fflag;
    struct specnode* sn = vp->v_specnode;
    struct spec_devinfo* sd = sn->sp_devinfo;
    const dev_t dev = sn->sp_rdev;

    // Remembered before any lock is dropped; it decides below whether the close may wait.
    mutex_enter(vp->v_interlock);
    const bool dying = vdead_check(vp, VDEAD_NOWAIT) != 0;
    mutex_exit(vp->v_interlock);

    int flush_error = 0;
    switch (vp->v_type) {
    case VCHR: {
        // proc_lock covers the session's terminal fields, and tty_lock is taken inside it. Every
        // path through this case must end with both released.
        mutex_enter(proc_lock);
        struct proc* p = curlwp->l_proc;
        struct session* sess = p != nullptr && p->p_pgrp != nullptr ? p->p_pgrp->pg_session : nullptr;
        if (sn->sp_opencnt == 1 && sess != nullptr && sess->s_ttyvp == vp) {
            // The caller's controlling terminal closes for the last time
            // through this vnode: the session lets go of it.
            struct tty* tp = sess->s_ttyp;
            mutex_enter(&tty_lock);
            sess->s_ttyvp = nullptr;
            // The terminal may already belong to another session or to none, so it is cleared only
            // if it still points back at this one.
            if (tp != nullptr && tty_getsession(tp) == sess) {
                tty_clearsession(tp);
                mutex_exit(&tty_lock);
                // No mutex_exit of proc_lock follows here, as proc_sessrele is entered with it
                // held and releases it.
                proc_sessrele(sess);
            } else {
                mutex_exit(&tty_lock);
                if (tp != nullptr && tty_getpgrp(tp) != nullptr) panic("spec_close: spurious pgrp ref");
                mutex_exit(proc_lock);
            }
            // Gives back the reference the session held through s_ttyvp, after proc_lock is
            // released since vrele may sleep.
            vrele(vp);
        } else {
            mutex_exit(proc_lock);
        }
        break;
    }
    // The flush comes before the counts drop and before the driver closes, because the delayed
    // writes still need an open device to go to.
    case VBLK:
        // A failed flush does not keep the device open: the close is
        // finished and the error reported, or the device would stay
        // counted open and every later open fail with EBUSY.
        flush_error = vinvalbuf(vp, V_SAVE, ap->a_cred, curlwp, false, 0);
        break;
    default:
        panic("spec_close: not special");
    }

    {
        mutex_guard guard(&device_lock);
        sn->sp_opencnt--;
        sd->si_opencnt--;
        if (vp->v_type == VBLK) sd->si_bdevvp = nullptr;
        // Other opens remain, so the driver is not told. A block device has a single open and
        // always goes on to bdev_close.
        if (sd->si_opencnt != 0) return flush_error;
    }
    // A vnode being torn down is closed without waiting, and FNONBLOCK also keeps its lock held
    // across the driver call. An ordinary close gives up the lock, as the driver may wait for
    // output to drain.
    if (dying) flags |= FNONBLOCK;
    const bool unlock = (flags & FNONBLOCK) == 0;
    if (unlock) (void)VOP_UNLOCK(vp);
    const int error = vp->v_type == VBLK ? bdev_close(dev, flags, S_IFBLK, curlwp)
                                         : cdev_close(dev, flags, S_IFCHR, curlwp);
    if (unlock) (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    // The flush error wins over the driver's, since it means that written data was lost.
    return flush_error != 0 ? flush_error : error;
}

int spec_read(void* v) {
    auto* ap = static_cast<struct vop_read_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct uio* uio = ap->a_uio;
    if (uio->uio_resid == 0) return 0;
    const dev_t dev = spec_node_getrdev(vp);

    if (vp->v_type == VCHR) {
        (void)VOP_UNLOCK(vp);
        // The driver may block until input arrives, so the vnode lock is not held meanwhile. It is
        // taken again shared, the mode a read is called with; spec_write takes it exclusive.
        const int error = cdev_read(dev, uio, ap->a_ioflag);
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        return error;
    }
    if (vp->v_type != VBLK) panic("spec_read type");
    if (uio->uio_offset < 0) return EINVAL;

    const int bsize = spec_blocksize(dev);
    const int64_t bscale = bsize >> kDevBshift;
    long n;
    do {
        // The offset is turned into 512-byte units and rounded down to the start of its buffer,
        // which needs bsize to be a power of two. For offset 5000 and bsize 2048: 5000 >> 9 = 9,
        // masked with ~3 is 8, or byte 4096, and on is 904, so 4096 + 904 = 5000 again.
        const int64_t bn = (uio->uio_offset >> kDevBshift) & ~(bscale - 1);
        const long on = static_cast<long>(uio->uio_offset % bsize);
        n = min_long(bsize - on, uio->uio_resid);
        struct buf* bp;
        int error = bread(vp, bn, bsize, ap->a_cred, 0, &bp);
        if (error != 0) return error;
        // At the device's end n shrinks, possibly to 0. uiomove then copies nothing and the loop
        // ends with 0, leaving uio_resid to tell the caller how short the read was.
        n = min_long(n, valid_from(bp, bsize, on));
        error = uiomove(static_cast<char*>(bp->b_data) + on, static_cast<size_t>(n), uio);
        // Released before the error is examined, so that a failed copy does not keep the buffer
        // busy.
        brelse(bp, 0);
        if (error != 0) return error;
    } while (uio->uio_resid > 0 && n > 0);
    return 0;
}

// Asynchronous write errors are not seen here: once bawrite or bdwrite
// has the buffer it is no longer the writer's, so only bread and uiomove
// end the loop.
int spec_write(void* v) {
    auto* ap = static_cast<struct vop_write_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct uio* uio = ap->a_uio;
    const dev_t dev = spec_node_getrdev(vp);

    if (vp->v_type == VCHR) {
        (void)VOP_UNLOCK(vp);
        const int error = cdev_write(dev, uio, ap->a_ioflag);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        return error;
    }
    if (vp->v_type != VBLK) panic("spec_write type");
    // Tested after the character case, so a zero-length write still reaches a character driver,
    // whereas spec_read returns early for both types.
    if (uio->uio_resid == 0) return 0;
    if (uio->uio_offset < 0) return EINVAL;

    const int bsize = spec_blocksize(dev);
    const int64_t bscale = bsize >> kDevBshift;
    long n;
    do {
        const int64_t bn = (uio->uio_offset >> kDevBshift) & ~(bscale - 1);
        const long on = static_cast<long>(uio->uio_offset % bsize);
        n = min_long(bsize - on, uio->uio_resid);
        struct buf* bp;
        // A write covering the whole block replaces all its bytes, so the old contents need not be
        // read. A partial one must read them first, or the rest of the block would be written back
        // with wrong data.
        if (n == bsize) {
            bp = getblk(vp, bn, bsize, 0, 0);
            if (bp == nullptr) return ENOMEM;
        } else {
            const int error = bread(vp, bn, bsize, ap->a_cred, 0, &bp);
            if (error != 0) return error;
        }
        n = min_long(n, valid_from(bp, bsize, on));
        if (n == 0) {
            // Past the device's end: nothing of this block can be kept.
            brelse(bp, 0);
            break;
        }
        const int error = uiomove(static_cast<char*>(bp->b_data) + on, static_cast<size_t>(n), uio);
        if (error != 0) {
            brelse(bp, 0);
            return error;
        }
        // A block filled to its end is started at once; one with room left is delayed, as the next
        // write may continue it. With bsize 2048, 1000 bytes at offset 0 go to bdwrite, and 1048
        // more at offset 1000 reach 2048 and go to bawrite.
        if (on + n == bsize) bawrite(bp);
        else bdwrite(bp);
    } while (uio->uio_resid > 0 && n > 0);
    // Reached also when the device ended early: the caller sees a short write through uio_resid,
    // not an error.
    return 0;
}

int spec_fdiscard(void* v) {
    auto* ap = static_cast<struct vop_fdiscard_args*>(v);
    dev_t dev;
    if (!spec_dev(ap->a_vp, &dev)) return ENXIO;
    switch (ap->a_vp->v_type) {
    case VBLK:
        return bdev_discard(dev, ap->a_pos, ap->a_len);
    case VCHR:
        return cdev_discard(dev, ap->a_pos, ap->a_len);
    default:
        panic("spec_fdiscard: not a device\n");
    }
}

int spec_ioctl(void* v) {
    auto* ap = static_cast<struct vop_ioctl_args*>(v);
    dev_t dev;
    if (!spec_dev(ap->a_vp, &dev)) return ENXIO;
    switch (ap->a_vp->v_type) {
    case VCHR:
        return cdev_ioctl(dev, ap->a_command, ap->a_data, ap->a_fflag, curlwp);
    case VBLK:
        return bdev_ioctl(dev, ap->a_command, ap->a_data, ap->a_fflag, curlwp);
    default:
        panic("spec_ioctl");
    }
}

int spec_poll(void* v) {
    auto* ap = static_cast<struct vop_poll_args*>(v);
    dev_t dev;
    // Poll answers with an event mask, not an errno, so a device that is gone is reported as
    // POLLERR.
    if (!spec_dev(ap->a_vp, &dev)) return POLLERR;
    if (ap->a_vp->v_type == VCHR) return cdev_poll(dev, ap->a_events, curlwp);
    return genfs_poll(v);
}

int spec_kqfilter(void* v) {
    auto* ap = static_cast<struct vop_kqfilter_args*>(v);
    if (ap->a_vp->v_type != VCHR) return EOPNOTSUPP;
    const dev_t dev = spec_node_getrdev(ap->a_vp);
    if (dev == NODEV) return ENXIO;
    return cdev_kqfilter(dev, ap->a_kn);
}

int spec_mmap(void* v) {
    auto* ap = static_cast<struct vop_mmap_args*>(v);
    return bdev_type(spec_node_getrdev(ap->a_vp)) == DEVSW_DISK ? 0 : EINVAL;
}

int spec_fsync(void* v) {
    auto* ap = static_cast<struct vop_fsync_args*>(v);
    struct vnode* vp = ap->a_vp;
    if (vp->v_type != VBLK) return 0;
    struct mount* mp = spec_node_getmountedfs(vp);
    if (mp != nullptr && mp->mnt_op->vfs_fsync != nullptr) {
        // The mounted file system gets the first say because it may have more to write than the
        // device's own buffers. Only EOPNOTSUPP falls through to the plain flush; success or
        // another error is final.
        const int error = mp->mnt_op->vfs_fsync(vp, ap->a_flags);
        if (error != EOPNOTSUPP) return error;
    }
    return vflushbuf(vp, ap->a_flags);
}

int spec_inactive(void* v) {
    (void)VOP_UNLOCK(static_cast<struct vop_inactive_args*>(v)->a_vp);
    // Just the lock is given up: the specnode, its counts and the shared record stay until
    // spec_node_destroy.
    return 0;
}

// The mapping is the identity, since block numbers on a device vnode are already the device's own.
// Each result is optional, and a null pointer skips it.
int spec_bmap(void* v) {
    auto* ap = static_cast<struct vop_bmap_args*>(v);
    if (ap->a_vpp != nullptr) *ap->a_vpp = ap->a_vp;
    if (ap->a_bnp != nullptr) *ap->a_bnp = ap->a_bn;
    if (ap->a_runp != nullptr) *ap->a_runp = 127;
    return 0;
}

int spec_strategy(void* v) {
    auto* ap = static_cast<struct vop_strategy_args*>(v);
    struct buf* bp = ap->a_bp;
    dev_t dev;
    int error = ENXIO;
    // Passing true lets a vnode under cleaning still write, which the flush in spec_close depends
    // on.
    if (spec_dev(ap->a_vp, &dev, true)) {
        bp->b_dev = dev;
        // Before a write reaches the device, the copy-on-write handlers, such as those of a
        // snapshot, get to save the old contents. If they fail the block must not be overwritten,
        // so the buffer ends in error.
        error = (bp->b_flags & B_READ) ? 0 : fscow_run(bp, false);
        if (error == 0) {
            // From here the driver completes the buffer, and an I/O error is reported in the
            // buffer, not by this return value.
            bdev_strategy(bp);
            return 0;
        }
    }
    // Nothing was transferred, so the residual is the full count. biodone must still be called, or
    // a thread waiting for this buffer would sleep forever.
    bp->b_error = error;
    bp->b_resid = bp->b_bcount;
    biodone(bp);
    return error;
}

int spec_print(void* v) {
    const dev_t dev = spec_node_getrdev(static_cast<struct vop_print_args*>(v)->a_vp);
    printf("dev %llu, %llu\n", static_cast<unsigned long long>(dev_major(dev)),
           static_cast<unsigned long long>(dev_minor(dev)));
    return 0;
}

int spec_pathconf(void* v) {
    auto* ap = static_cast<struct vop_pathconf_args*>(v);
    switch (ap->a_name) {
    case _PC_LINK_MAX:
        *ap->a_retval = 32767;
        return 0;
    case _PC_MAX_CANON:
    case _PC_MAX_INPUT:
    case _PC_VDISABLE:
        *ap->a_retval = 255;
        return 0;
    case _PC_PIPE_BUF:
        *ap->a_retval = 512;
        return 0;
    case _PC_CHOWN_RESTRICTED:
    case _PC_SYNC_IO:
        *ap->a_retval = 1;
        return 0;
    default:
        return EINVAL;
    }
}

int spec_advlock(void* v) {
    auto* ap = static_cast<struct vop_advlock_args*>(v);
    // The lock list lives in the shared record, so advisory locks taken through different vnodes
    // of one device conflict with each other. The size passed is 0, so a lock placed relative to
    // the end of file counts from 0.
    return lf_advlock(v, &ap->a_vp->v_specnode->sp_devinfo->si_lockf, 0);
}

}  // extern "C"

namespace {

// Operations not listed go to the default entry, and the null pair ends the table. Operations that
// make sense only in a directory or on a link map to genfs_badop, except lookup, which answers
// ENOTDIR.
const struct vnodeopv_entry_desc spec_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, spec_lookup},
    {&vop_create_desc, genfs_badop},
    {&vop_mknod_desc, genfs_badop},
    {&vop_open_desc, spec_open},
    {&vop_close_desc, spec_close},
    {&vop_access_desc, genfs_ebadf},
    {&vop_getattr_desc, genfs_ebadf},
    {&vop_setattr_desc, genfs_ebadf},
    {&vop_read_desc, spec_read},
    {&vop_write_desc, spec_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, spec_fdiscard},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_ioctl_desc, spec_ioctl},
    {&vop_poll_desc, spec_poll},
    {&vop_kqfilter_desc, spec_kqfilter},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, spec_mmap},
    {&vop_fsync_desc, spec_fsync},
    {&vop_seek_desc, genfs_nullop},
    {&vop_remove_desc, genfs_badop},
    {&vop_link_desc, genfs_badop},
    {&vop_rename_desc, genfs_badop},
    {&vop_mkdir_desc, genfs_badop},
    {&vop_rmdir_desc, genfs_badop},
    {&vop_symlink_desc, genfs_badop},
    {&vop_readdir_desc, genfs_badop},
    {&vop_readlink_desc, genfs_badop},
    {&vop_abortop_desc, genfs_badop},
    {&vop_inactive_desc, spec_inactive},
    {&vop_reclaim_desc, genfs_nullop},
    {&vop_lock_desc, genfs_nolock},
    {&vop_unlock_desc, genfs_nounlock},
    {&vop_bmap_desc, spec_bmap},
    {&vop_strategy_desc, spec_strategy},
    {&vop_print_desc, spec_print},
    {&vop_islocked_desc, genfs_noislocked},
    {&vop_pathconf_desc, spec_pathconf},
    {&vop_advlock_desc, spec_advlock},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_getpages_desc, genfs_getpages},
    {&vop_putpages_desc, genfs_putpages},
    {nullptr, nullptr},
};

}  // namespace

// Ties the table to spec_vnodeop_p, through which the finished operation vector is reached once
// the VFS start-up has built it from these entries.
extern "C" const struct vnodeopv_desc spec_vnodeop_opv_desc = {&spec_vnodeop_p, spec_vnodeop_entries};
