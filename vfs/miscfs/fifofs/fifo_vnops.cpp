// FIFO vnodes (vfs/miscfs/fifofs/fifo.h) over a connected pair of
// local-domain stream sockets.  The counts and waits use the pair's one
// lock; the vnode is unlocked around every call that may block and
// relocked exclusively afterwards.

#include "vfs/miscfs/fifofs/fifo.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/poll.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vfs/miscfs/fifofs/fifo_socket.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"

extern "C" {
// Implements a named pipe by keeping a pair of connected sockets behind the vnode: data written
// goes into the write socket and is received from the read socket. The first open makes the pair,
// later opens and closes adjust the reader and writer counts, and the close that brings both to
// zero destroys it. When a count leaves or reaches zero, the opposite direction is reopened or
// shut, which is how a side learns that its peer came or went. Lock order is vnode first, then the
// socket lock shared by the pair.
int (**fifo_vnodeop_p)(void*);
}

namespace {

// The hint of a caller that already holds the socket lock.
constexpr long kNoteSubmit = 0x1000000;
constexpr long kEwouldblock = EWOULDBLOCK;

// LK_RETRY asks for the lock even on a vnode that was revoked meanwhile, so callers can ignore the
// result and still return it locked, as they received it.
void relock(struct vnode* vp) { (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY); }

// Makes the pair: the write side shares the read side's lock and sends
// into it.  0 with *out set and the pair's lock held, or the error with
// nothing left behind.  Not analysed: the lock is the new pair's, which
// the declaration cannot name.
int fifo_create(struct fifoinfo** out) NO_THREAD_SAFETY_ANALYSIS {
    struct socket *rso = nullptr, *wso = nullptr;
    int error = socreate(AF_LOCAL, &rso, SOCK_STREAM, 0, curlwp, nullptr);
    if (error != 0) return error;
    // Passing rso makes the new socket share its lock, so one mutex covers both sockets, the
    // counts and the condition variables.
    error = socreate(AF_LOCAL, &wso, SOCK_STREAM, 0, curlwp, rso);
    if (error != 0) {
        (void)soclose(rso);
        return error;
    }
    kmutex_t* lock = solockptr(wso);
    mutex_enter(lock);
    error = unp_connect2(wso, rso);
    if (error != 0) {
        // The lock is dropped before the sockets are closed, the same order fifo_close keeps.
        mutex_exit(lock);
        (void)soclose(wso);
        (void)soclose(rso);
        return error;
    }
    auto* fip = static_cast<struct fifoinfo*>(kmem_zalloc(sizeof(struct fifoinfo), KM_SLEEPOK));
    fip->read_socket = rso;
    fip->write_socket = wso;
    fip->reader_count = fip->writer_count = 0;
    // Makes the pair one-way: the write socket never receives and the read socket never sends. The
    // direction from writer to reader stays open.
    socantrcvmore(wso);
    socantsendmore(rso);
    cv_init(&fip->read_cv, "fiford");
    cv_init(&fip->write_cv, "fifowr");
    *out = fip;
    return 0;
}

// Waits on cv with the socket lock held and the vnode unlocked; returns
// with both held again, or the wait's error.
int fifo_wait(struct vnode* vp, kcondvar_t* cv, kmutex_t* lock) REQUIRES(*lock) {
    (void)VOP_UNLOCK(vp);
    // The vnode was unlocked before this sleep so that the peer's open, which needs the vnode
    // lock, can get in and end the wait. Afterwards the socket lock is given up and retaken behind
    // the vnode lock, since fifo_open takes them in that order. State can change in that gap, so
    // callers must test their condition again.
    const int error = cv_wait_sig(cv, lock);
    mutex_exit(lock);
    relock(vp);
    mutex_enter(lock);
    return error;
}

// kn_hook is the socket stored by fifo_kqfilter; the detach and event functions find their lock
// through it.
struct socket* knote_socket(struct knote* kn) { return static_cast<struct socket*>(kn->kn_hook); }

void filt_fifordetach(struct knote* kn) {
    struct socket* so = knote_socket(kn);
    mutex_enter(solockptr(so));
    (void)so_knote_remove(so, true, kn);
    mutex_exit(solockptr(so));
}

void filt_fifowdetach(struct knote* kn) {
    struct socket* so = knote_socket(kn);
    mutex_enter(solockptr(so));
    (void)so_knote_remove(so, false, kn);
    mutex_exit(solockptr(so));
}

// The lock is taken unless the notifier holds it (NOTE_SUBMIT; both).
int filt_fiforead(struct knote* kn, long hint) NO_THREAD_SAFETY_ANALYSIS {
    struct socket* so = knote_socket(kn);
    // A notifier passing kNoteSubmit already owns the socket lock, and taking it again would
    // deadlock. The same test guards the exit below.
    if (hint != kNoteSubmit) mutex_enter(solockptr(so));
    kn->kn_kevent.data = so_rcv_cc(so);
    int rv;
    if (so_cantrcvmore(so)) {
        // With the writers gone the note fires even at 0 bytes, so that a reader wakes to see
        // end-of-file. The flag is cleared in the other branch because a new writer ends that
        // state.
        kn->kn_kevent.flags |= KEV_EOF;
        rv = 1;
    } else {
        kn->kn_kevent.flags &= ~KEV_EOF;
        rv = kn->kn_kevent.data > 0;
    }
    if (hint != kNoteSubmit) mutex_exit(solockptr(so));
    return rv;
}

int filt_fifowrite(struct knote* kn, long hint) NO_THREAD_SAFETY_ANALYSIS {
    struct socket* so = knote_socket(kn);
    if (hint != kNoteSubmit) mutex_enter(solockptr(so));
    kn->kn_kevent.data = so_snd_space(so);
    int rv;
    if (so_cantsendmore(so)) {
        kn->kn_kevent.flags |= KEV_EOF;
        rv = 1;
    } else {
        kn->kn_kevent.flags &= ~KEV_EOF;
        // Room for the low-water mark is required, not just one byte: with a mark of 2048, room
        // for 100 does not fire.
        rv = kn->kn_kevent.data >= so_snd_lowat(so);
    }
    if (hint != kNoteSubmit) mutex_exit(solockptr(so));
    return rv;
}

}  // namespace

extern "C" {

// fifo_kqfilter attaches a note itself, so these tables leave the attach function null and supply
// only detach and event.
const struct filterops fiforead_filtops = {1, nullptr, filt_fifordetach, filt_fiforead};
const struct filterops fifowrite_filtops = {1, nullptr, filt_fifowdetach, filt_fifowrite};

int fifo_lookup(void* v) {
    *static_cast<struct vop_lookup_args*>(v)->a_vpp = nullptr;
    return ENOTDIR;
}

// The pair's lock is held since fifo_create, or taken here.
int fifo_open(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_open_args*>(v);
    struct vnode* vp = ap->a_vp;
    const int mode = ap->a_mode;
    struct fifoinfo* fip = vp->v_fifoinfo;
    kmutex_t* lock;
    if (fip == nullptr) {
        const int error = fifo_create(&fip);
        if (error != 0) return error;
        // Stored before any wait below: fifo_wait unlocks the vnode, and another open must then
        // find this pair instead of making a second one.
        vp->v_fifoinfo = fip;
        lock = solockptr(fip->write_socket);  // held since the connect
    } else {
        lock = solockptr(fip->write_socket);
        mutex_enter(lock);
    }

    // Counts are raised before waiting, so two blocking opens release each other: the reader makes
    // its count 1 and sleeps, the writer makes its own 1, wakes the reader and finds a reader
    // present. An open for both reading and writing satisfies itself and does not wait.
    if (mode & FREAD) {
        if (fip->reader_count++ == 0) {
            so_clear_cantsendmore(fip->write_socket);
            cv_broadcast(&fip->write_cv);
        }
    }
    if (mode & FWRITE) {
        if (fip->writer_count++ == 0) {
            so_clear_cantrcvmore(fip->read_socket);
            cv_broadcast(&fip->read_cv);
        }
    }

    int error = 0;
    if ((mode & FREAD) && !(mode & FNONBLOCK)) {
        // soreadable also ends the wait when a writer opened and closed again before this thread
        // ran: writer_count is back to 0, but the read socket holds data or is closed for
        // receiving.
        while (error == 0 && !soreadable(fip->read_socket) && fip->writer_count == 0)
            error = fifo_wait(vp, &fip->read_cv, lock);
    }
    if (error == 0 && (mode & FWRITE)) {
        if (mode & FNONBLOCK) {
            // A non-blocking open for writing fails without a reader, while one for reading
            // succeeds without a writer, as POSIX asks.
            if (fip->reader_count == 0) error = ENXIO;
        } else {
            while (error == 0 && fip->reader_count == 0) error = fifo_wait(vp, &fip->write_cv, lock);
        }
    }
    // Released first because fifo_close takes the same lock.
    mutex_exit(lock);
    if (error != 0) {
        // The counts were raised: the close takes them back.
        (void)VOP_CLOSE(vp, mode, ap->a_cred);
        return error;
    }
    return 0;
}

int fifo_close(void* v) {
    auto* ap = static_cast<struct vop_close_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct fifoinfo* fip = vp->v_fifoinfo;
    // No pair exists if it was already torn down or never made, and there is nothing to undo.
    if (fip == nullptr) return 0;
    struct socket* wso = fip->write_socket;
    struct socket* rso = fip->read_socket;
    kmutex_t* lock = solockptr(wso);
    const int flags = ap->a_fflag;
    mutex_enter(lock);
    // An ordinary close carries FREAD or FWRITE, so FNONBLOCK with neither is distinct even from
    // the close of a non-blocking open.
    if ((flags & (FREAD | FWRITE | FNONBLOCK)) == FNONBLOCK) {
        // A revoke: every open goes at once.
        if (fip->reader_count != 0) socantsendmore(wso);
        if (fip->writer_count != 0) socantrcvmore(rso);
        fip->reader_count = fip->writer_count = 0;
    } else {
        // Only the last one of a side shuts its direction: with 2 readers the first close just
        // leaves 1. The test for a positive count keeps an unmatched close from taking it below
        // zero.
        if ((flags & FREAD) && fip->reader_count > 0 && --fip->reader_count == 0) socantsendmore(wso);
        if ((flags & FWRITE) && fip->writer_count > 0 && --fip->writer_count == 0) socantrcvmore(rso);
    }
    if (fip->reader_count != 0 || fip->writer_count != 0) {
        mutex_exit(lock);
        return 0;
    }
    // Both counts are zero here, so no open is left that could use the pair, and unread data goes
    // with the sockets.
    mutex_exit(lock);
    (void)soclose(rso);
    (void)soclose(wso);
    cv_destroy(&fip->read_cv);
    cv_destroy(&fip->write_cv);
    kmem_free(fip, sizeof *fip);
    // A null pointer tells the next fifo_open to build a new pair.
    vp->v_fifoinfo = nullptr;
    return 0;
}

int fifo_read(void* v) {
    auto* ap = static_cast<struct vop_read_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct uio* uio = ap->a_uio;
    // A zero-length request must leave early: its residual could not change, and the test after
    // soreceive would take it for end-of-file.
    if (uio->uio_resid == 0) return 0;
    struct fifoinfo* fip = vp->v_fifoinfo;
    struct socket* rso = fip->read_socket;
    const bool nbio = (ap->a_ioflag & IO_NDELAY) != 0;
    const size_t startresid = uio->uio_resid;
    int rflags = nbio ? MSG_NBIO : 0;
    (void)VOP_UNLOCK(vp);
    // May sleep until data arrives. The vnode is unlocked meanwhile because writers enter
    // fifo_write with it locked and could otherwise never supply that data.
    int error = soreceive(rso, nullptr, uio, nullptr, nullptr, &rflags);
    kmutex_t* lock = solockptr(rso);
    mutex_enter(lock);
    // End-of-file is reported once per period without writers: the next
    // read waits for one again.
    if (error == 0 && uio->uio_resid == startresid) so_clear_cantrcvmore(rso);
    // Without data a non-blocking read gets EWOULDBLOCK only while a writer exists. With none it
    // returns 0, which keeps reporting end-of-file after the flag was cleared above.
    if (nbio && error == kEwouldblock && fip->writer_count == 0) error = 0;
    mutex_exit(lock);
    relock(vp);
    return error;
}

int fifo_write(void* v) {
    auto* ap = static_cast<struct vop_write_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct socket* wso = vp->v_fifoinfo->write_socket;
    (void)VOP_UNLOCK(vp);
    // May sleep until readers make room, so the vnode lock is let go as in fifo_read.
    const int error = sosend(wso, nullptr, ap->a_uio, nullptr, nullptr, (ap->a_ioflag & IO_NDELAY) ? MSG_NBIO : 0, curlwp);
    relock(vp);
    return error;
}

int fifo_ioctl(void* v) {
    auto* ap = static_cast<struct vop_ioctl_args*>(v);
    // Nothing to record: reads and writes receive their non-blocking choice with each call, in
    // a_ioflag.
    if (ap->a_command == FIONBIO) return 0;
    struct fifoinfo* fip = ap->a_vp->v_fifoinfo;
    // A temporary file record that only carries the socket to soo_ioctl in f_data; its other
    // fields are zero.
    struct file filetmp;
    memset(&filetmp, 0, sizeof filetmp);
    if (ap->a_fflag & FREAD) {
        filetmp.f_data = fip->read_socket;
        const int error = soo_ioctl(&filetmp, ap->a_command, ap->a_data);
        if (error != 0) return error;
    }
    if (ap->a_fflag & FWRITE) {
        filetmp.f_data = fip->write_socket;
        return soo_ioctl(&filetmp, ap->a_command, ap->a_data);
    }
    return 0;
}

int fifo_poll(void* v) {
    auto* ap = static_cast<struct vop_poll_args*>(v);
    struct fifoinfo* fip = ap->a_vp->v_fifoinfo;
    const int events = ap->a_events;
    int revents = 0;
    if (fip == nullptr) return 0;
    if ((events & (POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND)) && fip->read_socket != nullptr)
        revents |= sopoll(fip->read_socket, events);
    if ((events & (POLLOUT | POLLWRBAND)) && fip->write_socket != nullptr)
        revents |= sopoll(fip->write_socket, events);
    return revents;
}

int fifo_kqfilter(void* v) {
    auto* ap = static_cast<struct vop_kqfilter_args*>(v);
    struct knote* kn = ap->a_kn;
    struct fifoinfo* fip = ap->a_vp->v_fifoinfo;
    bool rcv;
    // An unknown filter returns before the note is hooked to a socket. For the others, rcv chooses
    // the list, which must match the one the detach function removes from.
    switch (kn->kn_kevent.filter) {
    case EVFILT_READ:
        kn->kn_fop = &fiforead_filtops;
        rcv = true;
        break;
    case EVFILT_WRITE:
        kn->kn_fop = &fifowrite_filtops;
        rcv = false;
        break;
    default:
        return EINVAL;
    }
    // Both filters watch the read socket: its receive buffer for reading,
    // its send buffer for writing.
    struct socket* so = fip->read_socket;
    kn->kn_hook = so;
    mutex_enter(solockptr(so));
    so_knote_insert(so, rcv, kn);
    mutex_exit(solockptr(so));
    return 0;
}

// Only the unlock is owed here; the pair's life follows the open counts, and fifo_close has
// already freed it. a_recycle is left as the caller set it.
int fifo_inactive(void* v) {
    (void)VOP_UNLOCK(static_cast<struct vop_inactive_args*>(v)->a_vp);
    return 0;
}

// Maps each block to itself on the same vnode, with no contiguous run: block 7 gives 7 and a run
// of 0. Null result pointers are skipped.
int fifo_bmap(void* v) {
    auto* ap = static_cast<struct vop_bmap_args*>(v);
    if (ap->a_vpp != nullptr) *ap->a_vpp = ap->a_vp;
    if (ap->a_bnp != nullptr) *ap->a_bnp = ap->a_bn;
    if (ap->a_runp != nullptr) *ap->a_runp = 0;
    return 0;
}

int fifo_print(void* v) {
    struct vnode* vp = static_cast<struct vop_print_args*>(v)->a_vp;
    struct fifoinfo* fip = vp->v_fifoinfo;
    if (vp->v_tag == VT_NON) printf("tag VT_NON");
    // With a tag other than VT_NON the output starts at the comma, continuing a line begun by the
    // caller. A FIFO that is not open prints 0 and 0.
    printf(", fifo with %d readers and %d writers\n", fip != nullptr ? fip->reader_count : 0,
           fip != nullptr ? fip->writer_count : 0);
    return 0;
}

int fifo_pathconf(void* v) {
    auto* ap = static_cast<struct vop_pathconf_args*>(v);
    switch (ap->a_name) {
    case _PC_LINK_MAX:
        *ap->a_retval = 32767;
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

}  // extern "C"

namespace {

// Operations not listed, such as getpages, fall to the default entry, and the null pair ends the
// table.
const struct vnodeopv_entry_desc fifo_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, fifo_lookup},
    {&vop_create_desc, genfs_badop},
    {&vop_mknod_desc, genfs_badop},
    {&vop_open_desc, fifo_open},
    {&vop_close_desc, fifo_close},
    {&vop_access_desc, genfs_ebadf},
    {&vop_getattr_desc, genfs_ebadf},
    {&vop_setattr_desc, genfs_ebadf},
    {&vop_read_desc, fifo_read},
    {&vop_write_desc, fifo_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, genfs_eopnotsupp},
    {&vop_ioctl_desc, fifo_ioctl},
    {&vop_poll_desc, fifo_poll},
    {&vop_kqfilter_desc, fifo_kqfilter},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, genfs_badop},
    {&vop_fsync_desc, genfs_nullop},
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
    {&vop_inactive_desc, fifo_inactive},
    {&vop_reclaim_desc, genfs_nullop},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, fifo_bmap},
    {&vop_strategy_desc, genfs_badop},
    {&vop_print_desc, fifo_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, fifo_pathconf},
    {&vop_advlock_desc, genfs_einval},
    {&vop_bwrite_desc, genfs_nullop},
    {&vop_putpages_desc, genfs_null_putpages},
    {nullptr, nullptr},
};

}  // namespace

// Ties the table to fifo_vnodeop_p, which vnode set-up fills from it; the vector is unusable
// before that.
extern "C" const struct vnodeopv_desc fifo_vnodeop_opv_desc = {&fifo_vnodeop_p, fifo_vnodeop_entries};
