// The memory file system's pseudo device: its vnode operations, the
// server's transfers and the device state's life.
//
// Only the server may copy to or from a user image, since the image lives
// in its address space: other threads queue their buffers and wake it.  A
// last close in another process (an unmount asked for elsewhere) hands the
// requests still queued to the server and waits until it has served them,
// rather than reaching into the server's address space itself.

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/mfs/mfs_extern.h"
#include "ufs/mfs/mfsnode.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/vfs_internal.h"

extern "C" {
// Filled in through mfs_vnodeop_opv_desc, which pairs this pointer with the entry table; device
// vnodes are created with the resulting vector.
int (**mfs_vnodeop_p)(void*);
kmutex_t mfs_lock;
}

namespace {

// The device's own work is in open, close, inactive, reclaim, bmap, strategy and print; file
// operations go to genfs_badop because this vnode carries only block I/O. The vnode lock entries
// are the no-lock variants, so the queue and the stop flag depend on mfs_lock alone. The null pair
// ends the table and must stay last.
const struct vnodeopv_entry_desc mfs_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_lookup_desc, genfs_badop},
    {&vop_create_desc, genfs_badop},
    {&vop_mknod_desc, genfs_badop},
    {&vop_open_desc, mfs_open},
    {&vop_close_desc, mfs_close},
    {&vop_access_desc, genfs_badop},
    {&vop_getattr_desc, genfs_badop},
    {&vop_setattr_desc, genfs_badop},
    {&vop_read_desc, genfs_badop},
    {&vop_write_desc, genfs_badop},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, genfs_eopnotsupp},
    {&vop_ioctl_desc, genfs_enoioctl},
    {&vop_poll_desc, genfs_badop},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, genfs_badop},
    {&vop_fsync_desc, spec_fsync},
    {&vop_seek_desc, genfs_badop},
    {&vop_remove_desc, genfs_badop},
    {&vop_link_desc, genfs_badop},
    {&vop_rename_desc, genfs_badop},
    {&vop_mkdir_desc, genfs_badop},
    {&vop_rmdir_desc, genfs_badop},
    {&vop_symlink_desc, genfs_badop},
    {&vop_readdir_desc, genfs_badop},
    {&vop_readlink_desc, genfs_badop},
    {&vop_abortop_desc, genfs_badop},
    {&vop_inactive_desc, mfs_inactive},
    {&vop_reclaim_desc, mfs_reclaim},
    {&vop_lock_desc, genfs_nolock},
    {&vop_unlock_desc, genfs_nounlock},
    {&vop_islocked_desc, genfs_noislocked},
    {&vop_bmap_desc, mfs_bmap},
    {&vop_strategy_desc, mfs_strategy},
    {&vop_print_desc, mfs_print},
    {&vop_pathconf_desc, genfs_badop},
    {&vop_advlock_desc, genfs_badop},
    {&vop_putpages_desc, genfs_null_putpages},
    {nullptr, nullptr},
};

template <size_t N>
constexpr size_t ops_in(const struct vnodeopv_entry_desc (&)[N]) {
    // Leaves out the default entry and the null terminator: 41 rows give 39 operations.
    return N - 2;
}
static_assert(ops_in(mfs_vnodeop_entries) == 39, "pseudo device vector");

// Gives null when there is no current lwp. The miniroot's server is null too, so mfs_strategy
// tests for that case before comparing processes.
struct proc* current_proc() { return curlwp != nullptr ? curlwp->l_proc : nullptr; }

// Whether [blkno * DEV_BSIZE, + count) lies inside an image of size bytes.
bool inside_image(int64_t blkno, int count, int32_t size) {
    if (blkno < 0 || count < 0 || size < 0) return false;
    // Dividing first bounds blkno, so the multiplication below cannot overflow even for a block
    // such as 1 << 40.
    if (blkno > size / DEV_BSIZE) return false;
    // With 512-byte sectors and a size of 4096, block 6 with 1024 bytes ends at exactly 4096 and
    // passes, while block 7 ends at 4608 and is refused.
    return blkno * DEV_BSIZE + count <= static_cast<int64_t>(size);
}

// A transfer counts as all or nothing: any error reports the whole b_bcount as left over. Both
// fields are set before biodone, since the buffer may belong to its waiter or be released from
// then on.
void complete(struct buf* bp, int error) {
    bp->b_error = error;
    bp->b_resid = error != 0 ? bp->b_bcount : 0;
    biodone(bp);
}

// The miniroot's image is kernel memory: a plain copy.
void miniroot_io(struct mfs_device_state* mfsp, struct buf* bp) {
    if (!inside_image(bp->b_blkno, bp->b_bcount, mfsp->image_size)) {
        complete(bp, EIO);
        return;
    }
    // b_blkno counts DEV_BSIZE units, whatever the file system's block size. The address is formed
    // only after the range check has passed.
    char* addr = static_cast<char*>(mfsp->image_base) + bp->b_blkno * DEV_BSIZE;
    if (bp->b_flags & B_READ)
        memcpy(bp->b_data, addr, static_cast<size_t>(bp->b_bcount));
    else
        memcpy(addr, bp->b_data, static_cast<size_t>(bp->b_bcount));
    complete(bp, 0);
}

}  // namespace

extern "C" {

extern const struct vnodeopv_desc mfs_vnodeop_opv_desc = {&mfs_vnodeop_p, mfs_vnodeop_entries};

uint64_t mfs_makedev(int minor) {
    // Going through uint32_t keeps a negative minor from spreading sign bits over the upper half
    // of the device number.
    const auto m = static_cast<uint64_t>(static_cast<uint32_t>(minor));
    // The low 8 minor bits stay at the bottom, the major sits at bit 8 and the remaining minor
    // bits start at bit 20. Minor 0x1234 thus becomes 0x120ff34.
    return (static_cast<uint64_t>(MFS_MAJOR) << 8) | (m & 0xFF) | ((m >> 8) << 20);
}

// The caller stores the result in the vnode's v_data. The single reference set here belongs to the
// vnode and is dropped by mfs_reclaim; a null server selects the direct kernel copy in
// mfs_strategy.
struct mfs_device_state* mfs_state_new(struct vnode* devvp, void* base, int32_t size, struct proc* server,
                                       const char* wmesg) {
    auto* mfsp = static_cast<struct mfs_device_state*>(kmem_zalloc(sizeof(struct mfs_device_state), KM_SLEEPOK));
    mfsp->device_vnode = devvp;
    mfsp->image_base = base;
    mfsp->image_size = size;
    mfsp->server = server;
    cv_init(&mfsp->wakeup_cv, wmesg);
    mutex_enter(&mfs_lock);
    mfsp->stopping = 0;
    mfsp->users = 1;
    (void)bufq_alloc(&mfsp->mfs_buflist, "fcfs", 0);
    mutex_exit(&mfs_lock);
    return mfsp;
}

// Call without mfs_lock held, and do not touch mfsp afterwards unless another reference is known
// to remain. Teardown runs after the lock is dropped, which is possible because nobody else holds
// a reference once users reaches 0.
void mfs_state_release(struct mfs_device_state* mfsp) {
    mutex_enter(&mfs_lock);
    const bool last = --mfsp->users == 0;
    struct bufq* q = mfsp->mfs_buflist;
    mutex_exit(&mfs_lock);
    if (!last) return;
    bufq_free(q);
    cv_destroy(&mfsp->wakeup_cv);
    kmem_free(mfsp, sizeof *mfsp);
}

// Entered and left with mfs_lock held, but the lock is dropped around each transfer, because a
// user copy may fault and sleep. State read under the lock before the call may therefore be stale
// after it. The queue is asked again each round, so requests added during a copy are served too.
void mfs_serve_queue(struct mfs_device_state* mfsp) {
    while (struct buf* bp = bufq_get(mfsp->mfs_buflist)) {
        mutex_exit(&mfs_lock);
        mfs_doio(bp, mfsp->image_base, mfsp->image_size);
        mutex_enter(&mfs_lock);
    }
}

// For an image in user space this must run in the server's own context, as copyin and copyout act
// on the current address space.
void mfs_doio(struct buf* bp, void* base, int32_t size) {
    if (!inside_image(bp->b_blkno, bp->b_bcount, size)) {
        complete(bp, EIO);
        return;
    }
    char* addr = static_cast<char*>(base) + bp->b_blkno * DEV_BSIZE;
    const auto len = static_cast<size_t>(bp->b_bcount);
    // The direction is seen from the kernel: a device read brings image bytes in with copyin, a
    // write sends them out with copyout. A failed copy becomes the buffer's error.
    const int error = (bp->b_flags & B_READ) ? copyin(addr, bp->b_data, len) : copyout(bp->b_data, addr, len);
    complete(bp, error);
}

int mfs_open(void* v) {
    if (static_cast<struct vop_open_args*>(v)->a_vp->v_type != VBLK) panic("mfs_ioctl not VBLK");
    return 0;
}

// The return value is always 0; a failed transfer is reported only through the buffer.
int mfs_strategy(void* v) {
    auto* ap = static_cast<struct vop_strategy_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct buf* bp = ap->a_bp;
    // mfs_reclaim clears v_data, so a request arriving after reclaim stops here instead of
    // reaching released state.
    if (vp->v_type != VBLK || vp->v_usecount == 0 || vp->v_data == nullptr) panic("mfs_strategy: bad dev");
    struct mfs_device_state* mfsp = VTOMFS(vp);
    if (mfsp->server == nullptr) {
        miniroot_io(mfsp, bp);
    } else if (mfsp->server == current_proc()) {
        // The server does its own I/O at once. If it queued the request and then waited for it,
        // nobody would be left to serve it.
        mfs_doio(bp, mfsp->image_base, mfsp->image_size);
    } else if (doing_shutdown) {
        // The server may be gone: nothing is transferred.
        if (bp->b_flags & B_READ) kern::printf("warning: mfs read during shutdown\n");
        // The buffer must still be completed, or a thread waiting for it would sleep on.
        complete(bp, 0);
    } else {
        mutex_enter(&mfs_lock);
        bufq_put(mfsp->mfs_buflist, bp);
        // Closers sleep on the same condition variable as the server, so waking just one thread
        // could miss the server.
        cv_broadcast(&mfsp->wakeup_cv);
        mutex_exit(&mfs_lock);
    }
    return 0;
}

int mfs_close(void* v) {
    auto* ap = static_cast<struct vop_close_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct mfs_device_state* mfsp = VTOMFS(vp);
    mutex_enter(&mfs_lock);
    // Requests for a miniroot are never queued by mfs_strategy, so for a null server this finds
    // nothing to do.
    if (mfsp->server == nullptr || mfsp->server == current_proc()) {
        mfs_serve_queue(mfsp);
    } else {
        // Only the server can reach its image: it is woken until it has
        // served everything queued (it broadcasts after each round).
        while (bufq_peek(mfsp->mfs_buflist) != nullptr && mfsp->stopping == 0) {
            cv_broadcast(&mfsp->wakeup_cv);
            cv_wait(&mfsp->wakeup_cv, &mfs_lock);
        }
    }
    mutex_exit(&mfs_lock);
    // Writing back dirty buffers comes back through mfs_strategy, which may take mfs_lock, so the
    // lock must be free here. From another process those writes need a live server, which is why
    // stopping is set only afterwards; on an error it stays 0 and the server is not told to stop.
    const int error = vinvalbuf(vp, V_SAVE, ap->a_cred, curlwp, false, 0);
    if (error != 0) return error;
    mutex_enter(&mfs_lock);
    // The flush has waited for its writes, so a request found here would be left behind once the
    // server stops.
    if (bufq_peek(mfsp->mfs_buflist) != nullptr) panic("mfs_close");
    mfsp->stopping = 1;
    cv_broadcast(&mfsp->wakeup_cv);
    mutex_exit(&mfs_lock);
    return 0;
}

int mfs_bmap(void* v) {
    auto* ap = static_cast<struct vop_bmap_args*>(v);
    if (ap->a_vpp != nullptr) *ap->a_vpp = ap->a_vp;
    if (ap->a_bnp != nullptr) *ap->a_bnp = ap->a_bn;
    // Blocks map one to one onto this same vnode, and a run of 0 announces no further contiguous
    // blocks to cluster.
    if (ap->a_runp != nullptr) *ap->a_runp = 0;
    return 0;
}

int mfs_print(void* v) {
    const struct mfs_device_state* mfsp = VTOMFS(static_cast<struct vop_print_args*>(v)->a_vp);
    kern::printf("tag VT_MFS, pid %d, base %p, size %ld\n",
                 mfsp->server != nullptr ? static_cast<int>(mfsp->server->p_pid) : 0,
                 mfsp->image_base, static_cast<long>(mfsp->image_size));
    return 0;
}

int mfs_inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct mfs_device_state* mfsp = VTOMFS(vp);
    mutex_enter(&mfs_lock);
    // mfs_close has to have emptied the queue by now.
    if (bufq_peek(mfsp->mfs_buflist) != nullptr)
        panic("mfs_inactive: not inactive (mfs_buflist %p)", static_cast<void*>(mfsp->mfs_buflist));
    // A stopped device is never used again: reclaiming it at once frees
    // its state with the vnode.
    *ap->a_recycle = mfsp->stopping != 0;
    mutex_exit(&mfs_lock);
    (void)VOP_UNLOCK(vp);
    return 0;
}

int mfs_reclaim(void* v) {
    struct vnode* vp = static_cast<struct vop_reclaim_args*>(v)->a_vp;
    struct mfs_device_state* mfsp = VTOMFS(vp);
    mutex_enter(&mfs_lock);
    // The vnode is detached before its reference is dropped. The state itself may outlive the
    // vnode while the server loop still holds its own reference, and the later of the two releases
    // frees it.
    vp->v_data = nullptr;
    mutex_exit(&mfs_lock);
    if (mfsp != nullptr) mfs_state_release(mfsp);
    return 0;
}

}  // extern "C"
