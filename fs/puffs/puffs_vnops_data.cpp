// File data of puffs vnodes: reads and writes through the page cache or
// straight to the server, the strategy routine that fills and cleans the
// page cache, page-in, fsync, mmap, poll, advisory locks, preallocation and
// discard, extended attributes, and the device and FIFO vectors.
//
// Every transfer moves at most one chunk per message: the server's message
// limit less PUFFS_MSGSTRUCT_MAX of headroom.  Writes, fsync and fallocate
// hold the node's size lock; the strategy routine and the completion
// routines never take it, since they run under writers and in the thread
// that writes the server's responses.

#include <machine/param.h>

#include "fs/puffs/puffs_sys.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lockf.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/poll.h"
#include "sys/select.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/fifofs/fifo.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"

// Data moves along one of two paths, chosen per call from the vnode type, mount and node flags.
// Cached calls copy through ubc_uiomove, and page-in and write-back reach the server later through
// the strategy routine, one message per buffer; direct calls build messages from the uio itself.
// Waited requests pass their result through checkerr, while asynchronous ones end in a
// puffs_parkdone routine that takes over the buffer or node reference. A write records its effect
// in a write_state, from which write_done updates times and size. Device and FIFO nodes use the
// two vectors declared here, described by the tables at the end.
int (**puffs_specop_p)(void*);
int (**puffs_fifoop_p)(void*);

namespace {

// Must stay a power of two, because trunc_window finds a window's start by masking with kWindow -
// 1.
constexpr int64_t kWindow = 65536;  // cached writes go back to the server per window
constexpr int kDevBshift = 9;       // DEV_BSIZE

// Both arguments must have the same type; callers that mix signed offsets with size_t counts name
// size_t explicitly and cast, having first made sure that the difference is not negative.
template <class T>
constexpr T min_of(T a, T b) {
    return a < b ? a : b;
}

// Relies on pmp_msg_maxsize being larger than PUFFS_MSGSTRUCT_MAX, since the difference becomes an
// unsigned size. Direct I/O, strategy, bmap and the extended attribute calls all take their limit
// from here, so they agree on how much one message may carry.
size_t chunk_max(const struct puffs_mountinfo* pmp) { return pmp->pmp_msg_maxsize - PUFFS_MSGSTRUCT_MAX; }

// A server's result outside the error numbers is a protocol error; the
// server hears which routine saw it.
int checkerr(struct puffs_mountinfo* pmp, int error, const char* who, puffs_cookie_t ck) {
    // Valid results, 0 included, pass through unchanged. Anything else becomes EPROTO, so that
    // callers can hand the return value up as an errno without looking at it again.
    if (PUFFS_ERRNO_OK(error)) return error;
    puffs_senderr(pmp, ERRKIND_GENERIC, error, who, ck);
    return EPROTO;
}

// Sends a request, waits for its answer (node hints applied) and checks
// its result.
int send_wait(struct puffs_msgpark* park, struct vnode* vp, const char* who) {
    struct puffs_mountinfo* pmp = VPTOPUFFSMP(vp);
    // The caller sets the operation with puffs_msg_setinfo beforehand and keeps its hold on the
    // park, because the answer is read from the same message memory after this returns.
    puffs_msg_enqueue(pmp, park);
    return checkerr(pmp, puffs_msg_wait2(pmp, park, VPTOPP(vp), nullptr), who, VPTOPNC(vp));
}

// A resid is the part of the request left undone, so an answer above what was asked makes no
// sense. Callers test for it before they subtract: with 100 bytes asked and a resid of 120, the
// unsigned difference would wrap to a huge length. The server is told E2BIG, the caller gets
// EPROTO.
int resid_grew(struct puffs_mountinfo* pmp, int kind, puffs_cookie_t ck) {
    puffs_senderr(pmp, kind, E2BIG, "resid grew", ck);
    return EPROTO;
}

// The data that follows a message's fixed part.
template <class M>
uint8_t* data_of(M* msg) {
    // Matches the allocations, which ask for the size of the fixed struct plus the data room, so
    // the data starts directly after the struct.
    return reinterpret_cast<uint8_t*>(msg) + sizeof(*msg);
}

// A message the message layer refused before queueing it (the mount not
// running) never reaches its completion routine: its result, or 0.
int localfail(struct puffs_msgpark* park) {
    // Asynchronous senders call this right after queueing. A nonzero result means that the
    // completion will not run, so the sender must finish the buffer or drop the node reference
    // itself.
    mutex_enter(&park->park_mtx);
    const int error = (park->park_flags & PARK_LOCALFAIL) != 0 ? park->park_preq->pmh_rv : 0;
    mutex_exit(&park->park_mtx);
    return error;
}

// Whether the vnode is being cleaned out or is gone.
bool vnode_dying(struct vnode* vp) {
    // Takes the interlock, which vdead_check requires, so callers must not hold it. VDEAD_NOWAIT
    // makes this a plain question that does not wait for the cleaning to end.
    mutex_enter(vp->v_interlock);
    const bool dying = vdead_check(vp, VDEAD_NOWAIT) != 0;
    mutex_exit(vp->v_interlock);
    return dying;
}

// A snapshot of VI_EXECMAP: one word read whole, so reads and writes are
// spared the interlock.
int ubc_flags(struct vnode* vp, int base) NO_THREAD_SAFETY_ANALYSIS {
    return base | ((vp->v_iflag & VI_EXECMAP) ? UBC_UNMAP : 0);
}

bool use_pagecache_read(struct vnode* vp) {
    // A file whose size is 0 is read directly, so a server that reports no size can still supply
    // data; through the cache the loop in read_cached would end before its first copy.
    return vp->v_type == VREG && PUFFS_USE_PAGECACHE(VPTOPUFFSMP(vp)) &&
           (VPTOPP(vp)->pn_stat & PN_DIRECTREAD) == 0 && vp->v_size != 0;
}

// Unlike the read test this one ignores the size, since a write to an empty file can grow it in
// the cache. Reads and writes have separate direct flags, so one may bypass the cache while the
// other uses it.
bool use_pagecache_write(struct vnode* vp) {
    return vp->v_type == VREG && PUFFS_USE_PAGECACHE(VPTOPUFFSMP(vp)) &&
           (VPTOPP(vp)->pn_stat & PN_DIRECTWRITE) == 0;
}

// Writes back (flags PGO_CLEANIT...) or drops (PGO_FREE) a range's pages.
int putpages(struct vnode* vp, int64_t lo, int64_t hi, int flags) {
    // VOP_PUTPAGES is entered with the interlock held and releases it, which is why there is no
    // matching exit here.
    mutex_enter(vp->v_interlock);
    return VOP_PUTPAGES(vp, static_cast<uint64_t>(lo), static_cast<uint64_t>(hi), flags);
}

int64_t trunc_window(int64_t off) { return off & ~(kWindow - 1); }
// With 4096-byte pages, offset 5000 truncates to 4096 and rounds up to 8192, while 8192 stays as
// it is under both. Write-back ranges use the pair so that they cover whole pages.
int64_t trunc_pg(int64_t off) { return off & ~static_cast<int64_t>(PAGE_MASK); }
int64_t round_pg(int64_t off) { return (off + PAGE_MASK) & ~static_cast<int64_t>(PAGE_MASK); }

// ---- reads

int read_cached(struct vnode* vp, struct uio* uio, int ioflag) {
    int error = 0;
    // The size is read again on each pass and bounds the copy: at offset 900 of a 1000-byte file,
    // a request for 500 bytes moves 100 and the loop ends. A read at or past the end returns 0
    // with the resid untouched, which is how the caller sees end of file.
    while (error == 0 && uio->uio_resid > 0 && uio->uio_offset < vp->v_size) {
        const size_t len = min_of<size_t>(static_cast<size_t>(vp->v_size - uio->uio_offset), uio->uio_resid);
        error = ubc_uiomove(&vp->v_uobj, uio, len, IO_ADV_DECODE(ioflag), ubc_flags(vp, UBC_READ | UBC_PARTIALOK));
    }
    // Done even when the copy failed or moved nothing; only a noatime mount leaves the access time
    // alone.
    if ((vp->v_mount->mnt_flag & MNT_NOATIME) == 0) puffs_updatenode(VPTOPP(vp), PUFFS_UPDATEATIME, 0);
    return error;
}

// One chunk of a direct read into uio; *eof when the server had less.
int read_chunk(struct vnode* vp, struct puffs_msgpark* park, struct puffs_vnmsg_read* msg, size_t maxchunk,
               struct uio* uio, int ioflag, kauth_cred_t cred, bool* eof) {
    struct puffs_mountinfo* pmp = VPTOPUFFSMP(vp);
    const size_t tomove = min_of(uio->uio_resid, maxchunk);
    // The message is reused for each chunk and still holds the last answer. Only the fixed part is
    // cleared, as the data behind it is overwritten by the server. The operation is set after
    // this, because the message header lies inside the cleared struct.
    memset(msg, 0, sizeof(*msg));
    msg->pvnr_resid = static_cast<uint32_t>(tomove);
    msg->pvnr_ioflag = ioflag;
    msg->pvnr_offset = uio->uio_offset;
    puffs_credcvt(&msg->pvnr_cred, cred);
    puffs_msg_setinfo(park, PUFFSOP_VN, PUFFS_VN_READ, VPTOPNC(vp));
    // The delta is the buffer's whole data room, not tomove: a read request carries no data out,
    // and the buffer was allocated for maxchunk even when this last chunk is smaller.
    puffs_msg_setdelta(park, maxchunk);
    int error = send_wait(park, vp, "read");
    if (error != 0) return error;
    if (msg->pvnr_resid > tomove) return resid_grew(pmp, ERRKIND_READ, VPTOPNC(vp));
    // The resid counts what the server did not deliver. If 8192 bytes were asked and 3000 came
    // back as resid, 5192 are copied out and eof is set, so read_direct stops instead of asking
    // again.
    error = uiomove(data_of(msg), tomove - msg->pvnr_resid, uio);
    *eof = msg->pvnr_resid != 0;
    return error;
}

int read_direct(struct vnode* vp, struct uio* uio, int ioflag, kauth_cred_t cred) {
    // One buffer sized for the largest chunk serves the whole loop. With a limit of 60000, a read
    // of 150000 bytes goes out as 60000, 60000 and 30000; a read of 100 bytes allocates room for
    // only 100.
    const size_t maxchunk = min_of(uio->uio_resid, chunk_max(VPTOPUFFSMP(vp)));
    struct puffs_msgpark* park = nullptr;
    void* mem = nullptr;
    int error = puffs_msgmem_alloc(sizeof(struct puffs_vnmsg_read) + maxchunk, &park, &mem, 1);
    if (error != 0) return error;
    auto* msg = static_cast<struct puffs_vnmsg_read*>(mem);
    bool eof = false;
    // A short answer ends the loop without an error, and the bytes still in uio_resid tell the
    // caller how much is missing.
    while (error == 0 && !eof && uio->uio_resid > 0)
        error = read_chunk(vp, park, msg, maxchunk, uio, ioflag, cred, &eof);
    puffs_msgmem_release(park);
    return error;
}

// ---- writes

struct write_state {
    // Where the write began, after an append has moved the offset to the end of the file. It stays
    // fixed while uio_offset advances, and together they give the range to flush or drop
    // afterwards.
    int64_t origoff;
    // Set when the vnode has grown during this write, even if a later step fails, so that
    // write_done still reports the size that was reached.
    bool size_changed;
};

// One copy into the page cache, at most to the end of the offset's 64 KiB
// window, so that each completed window goes back to the server before
// the next one is dirtied.
int write_cached_step(struct vnode* vp, struct uio* uio, struct write_state* ws) {
    const int64_t oldoff = uio->uio_offset;
    // A write of 1000 bytes at offset 65000 copies 536 bytes up to 65536 and flushes the pages
    // from 0 to 65536; the next step copies the other 464 into the second window and leaves them
    // dirty.
    const size_t len = min_of<size_t>(uio->uio_resid, static_cast<size_t>(trunc_window(oldoff) + kWindow - oldoff));
    const int64_t end = oldoff + static_cast<int64_t>(len);
    // The write size has to be raised before the copy, so that pages past the current end can be
    // created for it. v_size itself moves only after the copy has succeeded.
    if (end > vp->v_size) uvm_vnp_setwritesize(vp, end);
    int error = ubc_uiomove(&vp->v_uobj, uio, len, UVM_ADV_RANDOM, ubc_flags(vp, UBC_WRITE | UBC_PARTIALOK));
    if (end > vp->v_size) {
        if (error != 0) {
            // A failed extending copy takes the write size back to the old end, so the file does
            // not grow over pages that may not have been filled.
            uvm_vnp_setwritesize(vp, vp->v_size);
            return error;
        }
        uvm_vnp_setsize(vp, end);
        ws->size_changed = true;
    }
    if (error != 0) return error;
    // The offset leaves its window only when the copy reached the window's end. The flush waits
    // for the server, which limits how much dirty data a large write builds up and brings a server
    // error back to the writer.
    if (trunc_window(oldoff) != trunc_window(uio->uio_offset))
        error = putpages(vp, trunc_window(oldoff), trunc_window(uio->uio_offset), PGO_CLEANIT | PGO_SYNCIO);
    return error;
}

int write_cached(struct vnode* vp, struct uio* uio, int ioflag, struct write_state* ws) {
    int error = 0;
    while (error == 0 && uio->uio_resid > 0) error = write_cached_step(vp, uio, ws);
    if (error != 0) return error;
    // Completed windows have already been written back, but the last partial one has not. Flushing
    // from the page of origoff to the page end of the current offset covers both, and PGO_SYNCIO
    // waits for the result.
    if (ioflag & (IO_SYNC | IO_DSYNC))
        return putpages(vp, trunc_pg(ws->origoff), round_pg(uio->uio_offset), PGO_CLEANIT | PGO_SYNCIO);
    // Write-through starts the same write-back but does not wait for it, so the return value does
    // not speak for the server's final answer.
    if (VPTOPUFFSMP(vp)->pmp_args.pa_flags & PUFFS_MNT_WRITETHROUGH)
        return putpages(vp, trunc_pg(ws->origoff), round_pg(uio->uio_offset), PGO_CLEANIT);
    return 0;
}

// One chunk of a direct write; EIO when the server took less.
int write_chunk(struct vnode* vp, struct puffs_msgpark* park, struct puffs_vnmsg_write* msg, size_t maxchunk,
                struct uio* uio, int ioflag, kauth_cred_t cred, struct write_state* ws) {
    struct puffs_mountinfo* pmp = VPTOPUFFSMP(vp);
    const size_t tomove = min_of(uio->uio_resid, maxchunk);
    // The data room is cleared along with the header, because the buffer is reused and a shorter
    // last chunk would otherwise leave bytes of the previous one behind its own data.
    memset(msg, 0, sizeof(*msg) + maxchunk);
    msg->pvnr_resid = static_cast<uint32_t>(tomove);
    msg->pvnr_ioflag = ioflag;
    msg->pvnr_offset = uio->uio_offset;
    puffs_credcvt(&msg->pvnr_cred, cred);
    // The data is taken from the caller before anything is queued, so a failed copy returns with
    // nothing sent for this chunk. It also moves uio_offset forward by tomove, which the
    // computation of end below depends on.
    int error = uiomove(data_of(msg), tomove, uio);
    if (error != 0) return error;
    puffs_msg_setinfo(park, PUFFSOP_VN, PUFFS_VN_WRITE, VPTOPNC(vp));
    // Only the unused tail is left out: with room for 60000 and a last chunk of 30000, the delta
    // is 30000. For a full chunk it is 0.
    puffs_msg_setdelta(park, maxchunk - tomove);
    error = send_wait(park, vp, "write");
    if (error != 0) return error;
    if (msg->pvnr_resid > tomove) return resid_grew(pmp, ERRKIND_WRITE, VPTOPNC(vp));
    // The file ends where the server's data ends, not where the caller's did.
    const int64_t end = uio->uio_offset - static_cast<int64_t>(msg->pvnr_resid);
    // For a chunk of 500 bytes at offset 1000, uio_offset is now 1500; with a resid of 100 the
    // data ends at 1400. The vnode grows to 1400 at most, and the call returns EIO for the missing
    // bytes. Writes inside the file leave the size alone.
    if (end > vp->v_size) {
        uvm_vnp_setsize(vp, end);
        ws->size_changed = true;
    }
    return msg->pvnr_resid != 0 ? EIO : 0;
}

int write_direct(struct vnode* vp, struct uio* uio, int ioflag, kauth_cred_t cred, struct write_state* ws) {
    const size_t maxchunk = min_of(uio->uio_resid, chunk_max(VPTOPUFFSMP(vp)));
    struct puffs_msgpark* park = nullptr;
    void* mem = nullptr;
    int error = puffs_msgmem_alloc(sizeof(struct puffs_vnmsg_write) + maxchunk, &park, &mem, 1);
    if (error != 0) return error;
    auto* msg = static_cast<struct puffs_vnmsg_write*>(mem);
    while (error == 0 && uio->uio_resid > 0) error = write_chunk(vp, park, msg, maxchunk, uio, ioflag, cred, ws);
    puffs_msgmem_release(park);
    // Later cached reads must see the server's data, not stale pages.
    const int pnstat = VPTOPP(vp)->pn_stat;
    // This mix arises when the server asked for direct I/O on an open for writing but not on one
    // for reading: writes then bypass pages that reads still use. Dropping also happens after a
    // failed write, since earlier chunks may have reached the server.
    if (vp->v_type == VREG && PUFFS_USE_PAGECACHE(VPTOPUFFSMP(vp)) && (pnstat & PN_DIRECTWRITE) != 0 &&
        (pnstat & PN_DIRECTREAD) == 0)
        (void)putpages(vp, trunc_pg(ws->origoff), round_pg(uio->uio_offset), PGO_FREE);
    return error;
}

// Times and size after a write; the size goes to the server at once on
// mounts that never flush cached metadata.
int write_done(struct vnode* vp, const struct write_state* ws) {
    // Runs after failed writes too, because part of the data may already have been moved. Must be
    // called with the size lock held, as dosetattr expects.
    int flags = PUFFS_UPDATECTIME | PUFFS_UPDATEMTIME;
    if (ws->size_changed) flags |= PUFFS_UPDATESIZE;
    if (vp->v_mount->mnt_flag & MNT_RELATIME) flags |= PUFFS_UPDATEATIME;
    puffs_updatenode(VPTOPP(vp), flags, static_cast<uint64_t>(vp->v_size));
    // With metadata flushing on, the size recorded by puffs_updatenode goes out with the next
    // setattr or flushvncache, so no request is needed here.
    if (!ws->size_changed || PUFFS_USE_METAFLUSH(VPTOPUFFSMP(vp))) return 0;
    struct vattr va;
    vattr_null(&va);
    va.va_size = static_cast<uint64_t>(vp->v_size);
    // Without SETATTR_CHSIZE only the recorded server size changes; the vnode already has this
    // size from the write path. The request goes under PUFFS_FSCRED, not the writer's credential.
    return dosetattr(vp, &va, PUFFS_FSCRED, 0);
}

// ---- strategy

struct strategy_io {
    struct vnode* vp;
    struct buf* bp;
    struct puffs_msgpark* park;
    struct puffs_vnmsg_rw* msg;
    // Bytes this message carries, at most one chunk, so it can be less than b_bcount; the
    // difference ends up in b_resid.
    size_t tomove;
};

// A read buffer; 1 when a completion routine finishes it.
int strategy_read(struct strategy_io* io, int* error) {
    struct puffs_mountinfo* pmp = VPTOPUFFSMP(io->vp);
    struct buf* bp = io->bp;
    // The data room is left out of the request, since the bytes travel only in the answer.
    puffs_msg_setdelta(io->park, io->tomove);
    if (bp->b_flags & B_ASYNC) {
        // The completion is attached before the message is queued, as the answer may arrive at
        // once. After a successful enqueue the buffer belongs to the completion, and this path
        // must not touch it again.
        puffs_msg_setcall(io->park, puffs_parkdone_asyncbioread, bp);
        puffs_msg_enqueue(pmp, io->park);
        *error = localfail(io->park);
        // When the message was refused locally the completion does not run, so 0 is returned with
        // the error set and puffs_vnop_strategy finishes the buffer.
        return *error == 0;
    }
    *error = send_wait(io->park, io->vp, "strategy");
    if (*error != 0) return 0;
    if (io->msg->pvnr_resid > io->tomove) {
        *error = resid_grew(pmp, ERRKIND_READ, VPTOPNC(io->vp));
        return 0;
    }
    const size_t moved = io->tomove - io->msg->pvnr_resid;
    memcpy(bp->b_data, data_of(io->msg), moved);
    // A short read is no error here; it shows only in b_resid. A buffer of 8192 bytes answered
    // with a resid of 3000 gets 5192 bytes and a b_resid of 3000.
    bp->b_resid = bp->b_bcount - static_cast<int>(moved);
    return 0;
}

// A write buffer; 1 when a completion routine finishes it.
int strategy_write(struct strategy_io* io, bool faf, int* error) {
    struct puffs_mountinfo* pmp = VPTOPUFFSMP(io->vp);
    struct buf* bp = io->bp;
    // The data is copied into the message before the choice of how to send it, so a buffer
    // finished right after a fire-and-forget enqueue can be reused while the message is still on
    // its way.
    memcpy(data_of(io->msg), bp->b_data, io->tomove);
    if (faf) {
        puffs_msg_setfaf(io->park);
        puffs_msg_enqueue(pmp, io->park);
        // Nobody waits for an answer, so everything sent counts as written. A remainder, and with
        // it EIO, is possible only when the buffer is larger than one chunk.
        bp->b_resid = bp->b_bcount - static_cast<int>(io->tomove);
        *error = bp->b_resid != 0 ? EIO : 0;
        return 0;
    }
    if (bp->b_flags & B_ASYNC) {
        puffs_msg_setcall(io->park, puffs_parkdone_asyncbiowrite, bp);
        puffs_msg_enqueue(pmp, io->park);
        *error = localfail(io->park);
        return *error == 0;
    }
    *error = send_wait(io->park, io->vp, "strategy");
    if (*error != 0) return 0;
    if (io->msg->pvnr_resid > io->tomove) {
        *error = resid_grew(pmp, ERRKIND_WRITE, VPTOPNC(io->vp));
        return 0;
    }
    // Unlike a read, an incomplete waited write is an error: anything the server left, or that did
    // not fit into the chunk, becomes both b_resid and EIO.
    bp->b_resid = bp->b_bcount - static_cast<int>(io->tomove - io->msg->pvnr_resid);
    *error = bp->b_resid != 0 ? EIO : 0;
    return 0;
}

// The buffer's message; 1 when a completion routine finishes the buffer.
int strategy_send(struct vnode* vp, struct buf* bp, bool reading, int* error) {
    struct puffs_mountinfo* pmp = VPTOPUFFSMP(vp);
    // Reads need their answer and are therefore never fire-and-forget. Writes are when the node
    // has PN_LAZYSYNC or the vnode is being cleaned out.
    const bool faf = !reading && ((VPTOPP(vp)->pn_stat & PN_LAZYSYNC) != 0 || vnode_dying(vp));
    // The page daemon and writes nobody waits for never sleep for memory.
    const int cansleep = curlwp != uvm.pagedaemon_lwp && !faf;
    struct strategy_io io = {vp, bp, nullptr, nullptr, min_of(static_cast<size_t>(bp->b_bcount), chunk_max(pmp))};
    void* mem = nullptr;
    // On failure the buffer has not been queued anywhere, so returning 0 with ENOMEM lets
    // puffs_vnop_strategy complete it with that error.
    if (puffs_msgmem_alloc(sizeof(struct puffs_vnmsg_rw) + io.tomove, &io.park, &mem, cansleep) != 0) {
        *error = ENOMEM;
        return 0;
    }
    io.msg = static_cast<struct puffs_vnmsg_rw*>(mem);
    io.msg->pvnr_resid = static_cast<uint32_t>(io.tomove);
    // Block numbers count 512-byte units whatever the page size; block 16 is byte offset 8192.
    io.msg->pvnr_offset = bp->b_blkno << kDevBshift;
    io.msg->pvnr_ioflag = 0;
    puffs_credcvt(&io.msg->pvnr_cred, PUFFS_FSCRED);
    puffs_msg_setinfo(io.park, PUFFSOP_VN, reading ? PUFFS_VN_READ : PUFFS_VN_WRITE, VPTOPNC(vp));
    const int async = reading ? strategy_read(&io, error) : strategy_write(&io, faf, error);
    // Drops only this routine's hold on the park. An asynchronous message may still be in flight
    // here, so nothing after this line may use io.msg.
    puffs_msgmem_release(io.park);
    return async;
}

// ---- completion routines

// The response's result, made an error number; the buffer's error.
int bio_result(struct puffs_mountinfo* pmp, struct puffs_msghdr* preq, const char* who) {
    // Does the work of checkerr for the completion routines, which get no vnode and so name the
    // node by the cookie in the message header.
    const int rv = preq->pmh_rv;
    if (PUFFS_ERRNO_OK(rv)) return rv;
    puffs_senderr(pmp, ERRKIND_GENERIC, rv, who, preq->pmh_cookie);
    return EPROTO;
}

void bio_finish(struct buf* bp, int error) {
    // The error has to be stored before biodone, which hands the buffer back to its owner; it must
    // not be touched afterwards.
    bp->b_error = error;
    biodone(bp);
}

// ---- extended attributes

int extattr_room(const struct puffs_mountinfo* pmp, const struct uio* uio, size_t* room) {
    *room = uio != nullptr ? uio->uio_resid : 0;
    // A null uio gives a room of 0, which is how a caller asks only for the size or sends an empty
    // value. Larger transfers are refused, not split, because an attribute travels in a single
    // message.
    return *room > chunk_max(pmp) ? E2BIG : 0;
}

// Copies out what the server returned of the room offered.
int extattr_out(struct vnode* vp, int kind, uint32_t size, uint32_t left, size_t room, const uint8_t* data,
                struct uio* uio, size_t* sizep) {
    if (left > room) return resid_grew(VPTOPUFFSMP(vp), kind, VPTOPNC(vp));
    if (sizep != nullptr) *sizep = size;
    // The resid test above keeps room - left from wrapping: with 100 bytes offered and 40 left, 60
    // are copied out. The full size is reported separately and does not depend on how much was
    // copied.
    return uio != nullptr ? uiomove(const_cast<uint8_t*>(data), room - left, uio) : 0;
}

// A request carrying only the fixed part of a size-byte message.
struct request {
    struct puffs_msgpark* park;
    void* mem;
};

// Callers that carry data pass the fixed size plus their room. The allocation may sleep, and each
// successful one has to be paired with puffs_msgmem_release on the park once the answer has been
// read.
int request_alloc(size_t size, struct request* rq) { return puffs_msgmem_alloc(size, &rq->park, &rq->mem, 1); }

int request_wait(struct vnode* vp, struct request* rq, int type, const char* who) {
    puffs_msg_setinfo(rq->park, PUFFSOP_VN, type, VPTOPNC(vp));
    return send_wait(rq->park, vp, who);
}

int bypass_to(int (**vec)(void*), void* v) {
    // An argument block begins with a pointer to its operation's description, whose vdesc_offset
    // is the operation's index in the vector. One function can thus forward reads and writes
    // alike.
    const struct vnodeop_desc* desc = *static_cast<const struct vnodeop_desc* const*>(v);
    return vec[desc->vdesc_offset](v);
}

struct vnode* vp_of(void* v) {
    // Every operation's arguments start with the description, then the vnode.
    return static_cast<struct vop_read_args*>(v)->a_vp;
}

}  // namespace

extern "C" {

// ---- read and write

int puffs_vnop_read(void* v) {
    auto* ap = static_cast<struct vop_read_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct uio* uio = ap->a_uio;
    // An empty read succeeds before the offset is looked at, so a negative offset matters only
    // when there is something to move.
    if (uio->uio_resid == 0) return 0;
    if (uio->uio_offset < 0) return EFBIG;
    if (use_pagecache_read(vp)) return read_cached(vp, uio, ap->a_ioflag);
    return read_direct(vp, uio, ap->a_ioflag, ap->a_cred);
}

int puffs_vnop_write(void* v) {
    auto* ap = static_cast<struct vop_write_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct uio* uio = ap->a_uio;
    struct puffs_pnode* pn = VPTOPP(vp);
    // Held over the whole write, so that the append offset, the size changes and the final size
    // report all see the same file end and cannot interleave with another writer or a setattr.
    mutex_enter(&pn->pn_sizemtx);
    int error = 0;
    if (uio->uio_resid == 0) goto out;
    if (uio->uio_offset < 0) {
        error = EFBIG;
        goto out;
    }
    if (ap->a_ioflag & IO_APPEND) uio->uio_offset = vp->v_size;
    {
        // The inner block keeps ws and serror out of scope at the out label; C++ does not allow
        // the gotos above to jump past their initialisation. ws starts from the offset already
        // adjusted for append.
        struct write_state ws = {uio->uio_offset, false};
        if (use_pagecache_write(vp)) error = write_cached(vp, uio, ap->a_ioflag, &ws);
        else error = write_direct(vp, uio, ap->a_ioflag, ap->a_cred, &ws);
        const int serror = write_done(vp, &ws);
        // The write's own error wins; a failure to report the size shows only when the data itself
        // went well.
        if (error == 0) error = serror;
    }
out:
    mutex_exit(&pn->pn_sizemtx);
    return error;
}

void zerofill_lastpage(struct vnode* vp, int64_t off) {
    // With 4096-byte pages and off 5000, the bytes from 5000 to 8192 are cleared, 3192 in all; an
    // aligned off leaves nothing to do. apply_size calls this before it shrinks the vnode, so that
    // old bytes past the new end do not reappear if the file grows again.
    const size_t len = static_cast<size_t>(round_pg(off) - off);
    if (len == 0 || vp->v_writecount == 0) return;
    void* zeros = kmem_zalloc(len, KM_SLEEPOK);
    struct iovec iov = {zeros, len};
    struct uio uio = {&iov, 1, off, len, UIO_WRITE, nullptr};
    // Marks the iovec as kernel memory, since the zeros come from kmem and not from a user
    // process.
    uio_setup_sysspace(&uio);
    (void)ubc_uiomove(&vp->v_uobj, &uio, len, UVM_ADV_SEQUENTIAL, ubc_flags(vp, UBC_WRITE));
    kmem_free(zeros, len);
}

// ---- strategy and its completions

int puffs_vnop_strategy(void* v) {
    auto* ap = static_cast<struct vop_strategy_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct buf* bp = ap->a_bp;
    struct puffs_mountinfo* pmp = VPTOPUFFSMP(vp);
    const bool reading = (bp->b_flags & B_READ) != 0;
    int error = 0;
    // Starts from nothing moved, so the paths that fail before a transfer leave the full count as
    // the remainder.
    bp->b_resid = bp->b_bcount;
    if (reading ? !EXISTSOP(pmp, READ) : !EXISTSOP(pmp, WRITE)) {
        error = EOPNOTSUPP;
    } else if (VPTOPP(vp)->pn_stat & PN_RECYCLE) {
        // A write of a dying node has nowhere to go; a read must not hand
        // out pages the server never filled.
        if (reading) error = EIO;
        else bp->b_resid = 0;
    } else if (strategy_send(vp, bp, reading, &error)) {
        // The buffer now belongs to a completion routine and may already be finished; a bio_finish
        // here would complete it twice.
        return 0;
    }
    bio_finish(bp, error);
    return error;
}

void puffs_parkdone_asyncbioread(struct puffs_mountinfo* pmp, struct puffs_msghdr* preq, void* arg) {
    auto* bp = static_cast<struct buf*>(arg);
    auto* msg = reinterpret_cast<struct puffs_vnmsg_read*>(preq);
    // Only the buffer is passed to the completion, so the length asked is worked out again. It
    // must stay the same formula as tomove in strategy_send, or the resid would be measured
    // against the wrong amount.
    const size_t asked = min_of(static_cast<size_t>(bp->b_bcount), chunk_max(pmp));
    int error = bio_result(pmp, preq, "puffs_parkdone_asyncbioread");
    if (error == 0 && msg->pvnr_resid > asked) {
        puffs_senderr(pmp, ERRKIND_READ, E2BIG, "resid grew", preq->pmh_cookie);
        error = E2BIG;
    }
    // On an error moved is 0, which leaves b_resid at the full count and skips the copy below. The
    // resid test has to come first, as the subtraction is unsigned.
    const size_t moved = error == 0 ? asked - msg->pvnr_resid : 0;
    // The data must lie inside the frame the server wrote.
    if (error == 0 && preq->pmh_framelen < sizeof(*msg) + moved) {
        puffs_senderr(pmp, ERRKIND_READ, E2BIG, "short frame", preq->pmh_cookie);
        error = E2BIG;
    }
    bp->b_resid = bp->b_bcount - static_cast<int>(moved);
    if (error == 0) memcpy(bp->b_data, data_of(msg), moved);
    bio_finish(bp, error);
}

void puffs_parkdone_asyncbiowrite(struct puffs_mountinfo* pmp, struct puffs_msghdr* preq, void* arg) {
    auto* bp = static_cast<struct buf*>(arg);
    auto* msg = reinterpret_cast<struct puffs_vnmsg_write*>(preq);
    int error = bio_result(pmp, preq, "puffs_parkdone_asyncbiowrite");
    if (error == 0 && msg->pvnr_resid > static_cast<uint32_t>(bp->b_bcount)) {
        puffs_senderr(pmp, ERRKIND_WRITE, E2BIG, "resid grew", preq->pmh_cookie);
        error = E2BIG;
    }
    // On an error the whole buffer counts as unwritten, whatever resid the message holds.
    bp->b_resid = error == 0 ? static_cast<int>(msg->pvnr_resid) : bp->b_bcount;
    bio_finish(bp, error);
}

// ---- page-in, fsync, mmap

// Entered with the interlock held; every return but the locked-page one
// leaves it released, as genfs_getpages does.
int puffs_vnop_getpages(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_getpages_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct puffs_pnode* pn = VPTOPP(vp);
    const int64_t off = static_cast<int64_t>(ap->a_offset);
    // A region grown only here: the server must know the size before it
    // is asked for the pages.
    if (off >= static_cast<int64_t>(pn->pn_serversize) && off < vp->v_size) {
        // A PGO_LOCKED caller keeps its locks and cannot wait for the server, so it gets EBUSY
        // with the interlock still held.
        if (ap->a_flags & PGO_LOCKED) return EBUSY;
        // The setattr waits for an answer, so the interlock has to be dropped around it and taken
        // again for genfs_getpages. If the setattr fails, it stays released.
        mutex_exit(vp->v_interlock);
        struct vattr va;
        vattr_null(&va);
        va.va_size = static_cast<uint64_t>(vp->v_size);
        const int error = dosetattr(vp, &va, PUFFS_FSCRED, 0);
        if (error != 0) return error;
        mutex_enter(vp->v_interlock);
    }
    return genfs_getpages(v);
}

int puffs_vnop_fsync(void* v) {
    auto* ap = static_cast<struct vop_fsync_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct puffs_pnode* pn = VPTOPP(vp);
    struct puffs_mountinfo* pmp = VPTOPUFFSMP(vp);
    const bool wait = (ap->a_flags & FSYNC_WAIT) != 0;
    if (!wait) {
        // A caller that does not want to wait must not block behind a long write either, so a busy
        // size lock gives EAGAIN and nothing is flushed.
        if (!mutex_tryenter(&pn->pn_sizemtx)) return EAGAIN;
    } else {
        mutex_enter(&pn->pn_sizemtx);
    }
    // Cached metadata and dirty pages go out before the fsync request, so that the server has them
    // when it is asked to make the file stable. If the flush fails, the request is not sent.
    int error = flushvncache(vp, ap->a_offlo, ap->a_offhi, wait);
    if (error == 0 && EXISTSOP(pmp, FSYNC) && (pn->pn_stat & PN_RECYCLE) == 0) {
        // Even a waiting caller gets no answer from the server when the vnode is being cleaned
        // out; the message is then sent without a reply and the result is 0.
        const bool faf = !wait || vnode_dying(vp);
        struct request rq;
        error = request_alloc(sizeof(struct puffs_vnmsg_fsync), &rq);
        if (error == 0) {
            auto* msg = static_cast<struct puffs_vnmsg_fsync*>(rq.mem);
            puffs_credcvt(&msg->pvnr_cred, ap->a_cred);
            msg->pvnr_flags = ap->a_flags;
            msg->pvnr_offlo = ap->a_offlo;
            msg->pvnr_offhi = ap->a_offhi;
            if (faf) {
                puffs_msg_setinfo(rq.park, PUFFSOP_VN, PUFFS_VN_FSYNC, VPTOPNC(vp));
                puffs_msg_setfaf(rq.park);
                puffs_msg_enqueue(pmp, rq.park);
            } else {
                error = request_wait(vp, &rq, PUFFS_VN_FSYNC, "fsync");
            }
            puffs_msgmem_release(rq.park);
        }
    }
    mutex_exit(&pn->pn_sizemtx);
    return error;
}

int puffs_vnop_mmap(void* v) {
    auto* ap = static_cast<struct vop_mmap_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct puffs_mountinfo* pmp = VPTOPUFFSMP(vp);
    // Mappings are backed by the page cache, so a mount without it cannot offer them. Otherwise
    // the server's answer decides where it has an mmap operation, and genfs_mmap where it has
    // none.
    if (!PUFFS_USE_PAGECACHE(pmp)) return genfs_eopnotsupp(v);
    if (!EXISTSOP(pmp, MMAP)) return genfs_mmap(v);
    struct request rq;
    int error = request_alloc(sizeof(struct puffs_vnmsg_mmap), &rq);
    if (error != 0) return error;
    auto* msg = static_cast<struct puffs_vnmsg_mmap*>(rq.mem);
    msg->pvnr_prot = static_cast<int32_t>(ap->a_prot);
    puffs_credcvt(&msg->pvnr_cred, ap->a_cred);
    error = request_wait(vp, &rq, PUFFS_VN_MMAP, "mmap");
    puffs_msgmem_release(rq.park);
    return error;
}

// ---- poll

// Readiness the server reported earlier; error and hang-up count whatever
// was asked, as poll reports them unasked.
int poll_collect(struct puffs_pnode* pn, int events) {
    mutex_enter(&pn->pn_mtx);
    const int ready = pn->pn_revents & (events | POLLERR | POLLHUP | POLLNVAL);
    // Reported events are consumed and the others stay: with POLLIN and POLLOUT recorded and only
    // POLLIN asked for, POLLIN is returned and POLLOUT waits for a later poll.
    if (ready != 0) pn->pn_revents = static_cast<uint16_t>(pn->pn_revents & ~(events | ready));
    else puffs_referencenode(pn);
    mutex_exit(&pn->pn_mtx);
    return ready;
}

void poll_post(struct puffs_pnode* pn, int revents) {
    mutex_enter(&pn->pn_mtx);
    // The events are recorded before the waiters are woken, so that a woken thread finds them in
    // poll_collect. The reference goes last, since the node is used until then.
    pn->pn_revents = static_cast<uint16_t>(pn->pn_revents | revents);
    mutex_exit(&pn->pn_mtx);
    selnotify(&pn->pn_sel, revents, 0);
    puffs_releasenode(pn);
}

int puffs_vnop_poll(void* v) {
    auto* ap = static_cast<struct vop_poll_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct puffs_mountinfo* pmp = VPTOPUFFSMP(vp);
    struct puffs_pnode* pn = VPTOPP(vp);
    if (!EXISTSOP(pmp, POLL)) return genfs_poll(v);
    const int ready = poll_collect(pn, ap->a_events);
    if (ready != 0) return ready;
    // The node reference taken above goes with the request.
    struct request rq;
    (void)request_alloc(sizeof(struct puffs_vnmsg_poll), &rq);
    static_cast<struct puffs_vnmsg_poll*>(rq.mem)->pvnr_events = ap->a_events;
    puffs_msg_setinfo(rq.park, PUFFSOP_VN, PUFFS_VN_POLL, VPTOPNC(vp));
    // The completion gets the node itself, which the reference from poll_collect keeps in place
    // until the answer comes.
    puffs_msg_setcall(rq.park, puffs_parkdone_poll, pn);
    // Recorded before the request goes, so that no answer can slip past.
    selrecord(curlwp, &pn->pn_sel);
    puffs_msg_enqueue(pmp, rq.park);
    // A refused request has no completion, so its part is played here: POLLERR is recorded,
    // waiters are woken and the node reference is dropped.
    if (localfail(rq.park) != 0) poll_post(pn, POLLERR);
    puffs_msgmem_release(rq.park);
    // Nothing is ready yet. When the answer arrives, selnotify wakes the poller, whose next call
    // picks the events up in poll_collect.
    return 0;
}

void puffs_parkdone_poll(struct puffs_mountinfo* pmp, struct puffs_msghdr* preq, void* arg) {
    auto* pn = static_cast<struct puffs_pnode*>(arg);
    const int rv = bio_result(pmp, preq, "puffs_parkdone_poll");
    // A failed request is posted as POLLERR, which poll_collect reports whatever was asked, so
    // that pollers wake up instead of waiting for an answer that will not come.
    poll_post(pn, rv == 0 ? reinterpret_cast<struct puffs_vnmsg_poll*>(preq)->pvnr_events : POLLERR);
}

// ---- locks, preallocation, discard, block map

int puffs_vnop_advlock(void* v) {
    auto* ap = static_cast<struct vop_advlock_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct puffs_mountinfo* pmp = VPTOPUFFSMP(vp);
    // Without a server operation the locks are kept in the kernel on the node's own list; the file
    // size lets ranges relative to the end be resolved.
    if (!EXISTSOP(pmp, ADVLOCK)) return lf_advlock(v, &VPTOPP(vp)->pn_lockf, vp->v_size);
    struct request rq;
    int error = request_alloc(sizeof(struct puffs_vnmsg_advlock), &rq);
    if (error != 0) return error;
    auto* msg = static_cast<struct puffs_vnmsg_advlock*>(rq.mem);
    struct flock* fl = ap->a_fl;
    msg->pvnr_fl = {fl->l_start, fl->l_len, fl->l_pid, static_cast<int16_t>(fl->l_type),
                    static_cast<int16_t>(fl->l_whence)};
    msg->pvnr_id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ap->a_id));
    msg->pvnr_op = ap->a_op;
    msg->pvnr_flags = ap->a_flags;
    error = request_wait(vp, &rq, PUFFS_VN_ADVLOCK, "advlock");
    // A lock query is answered in the description.
    if (error == 0 && ap->a_op == F_GETLK) {
        fl->l_start = msg->pvnr_fl.l_start;
        fl->l_len = msg->pvnr_fl.l_len;
        fl->l_pid = msg->pvnr_fl.l_pid;
        fl->l_type = msg->pvnr_fl.l_type;
        fl->l_whence = msg->pvnr_fl.l_whence;
    }
    puffs_msgmem_release(rq.park);
    return error;
}

int puffs_vnop_fallocate(void* v) {
    auto* ap = static_cast<struct vop_fallocate_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct puffs_pnode* pn = VPTOPP(vp);
    mutex_enter(&pn->pn_sizemtx);
    struct request rq;
    int error = request_alloc(sizeof(struct puffs_vnmsg_fallocate), &rq);
    if (error == 0) {
        auto* msg = static_cast<struct puffs_vnmsg_fallocate*>(rq.mem);
        msg->pvnr_off = ap->a_pos;
        msg->pvnr_len = ap->a_len;
        error = request_wait(vp, &rq, PUFFS_VN_FALLOCATE, "fallocate");
        if (error == EAGAIN) error = EIO;
        puffs_msgmem_release(rq.park);
    }
    // Growth only: 8192 bytes at 4096 end at 12288, so a file of 10000 bytes grows to 12288 and
    // one of 20000 keeps its size. The size lock, held since before the request, keeps a writer
    // from changing v_size in between.
    if (error == 0 && ap->a_pos + ap->a_len > vp->v_size) {
        uvm_vnp_setsize(vp, ap->a_pos + ap->a_len);
        puffs_updatenode(pn, PUFFS_UPDATESIZE, static_cast<uint64_t>(vp->v_size));
    }
    mutex_exit(&pn->pn_sizemtx);
    return error;
}

// Discard travels as an operation of its own, so that a server never
// mistakes it for a preallocation; one that does not offer it cannot.
int puffs_vnop_fdiscard(void* v) {
    auto* ap = static_cast<struct vop_fdiscard_args*>(v);
    struct vnode* vp = ap->a_vp;
    if (!EXISTSOP(VPTOPUFFSMP(vp), FDISCARD)) return EOPNOTSUPP;
    struct request rq;
    int error = request_alloc(sizeof(struct puffs_vnmsg_fdiscard), &rq);
    if (error != 0) return error;
    auto* msg = static_cast<struct puffs_vnmsg_fdiscard*>(rq.mem);
    msg->pvnr_off = ap->a_pos;
    msg->pvnr_len = ap->a_len;
    error = request_wait(vp, &rq, PUFFS_VN_FDISCARD, "fdiscard");
    puffs_msgmem_release(rq.park);
    return error;
}

// Blocks map to themselves; a run is as long as one message's chunk, so
// that the page cache never hands strategy more than one chunk.
int puffs_vnop_bmap(void* v) {
    auto* ap = static_cast<struct vop_bmap_args*>(v);
    // Naming the vnode itself as the device brings the resulting buffers back to
    // puffs_vnop_strategy. Each output pointer is optional.
    if (ap->a_vpp != nullptr) *ap->a_vpp = ap->a_vp;
    if (ap->a_bnp != nullptr) *ap->a_bnp = ap->a_bn;
    // The run counts the blocks that follow the first one, hence the minus one: a chunk of 65536
    // bytes holds 128 blocks of 512, which gives a run of 127.
    if (ap->a_runp != nullptr) *ap->a_runp = static_cast<int>(chunk_max(VPTOPUFFSMP(ap->a_vp)) >> kDevBshift) - 1;
    return 0;
}

// ---- extended attributes

int puffs_vnop_getextattr(void* v) {
    auto* ap = static_cast<struct vop_getextattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    size_t room = 0;
    int error = extattr_room(VPTOPUFFSMP(vp), ap->a_uio, &room);
    if (error != 0) return error;
    struct request rq;
    error = request_alloc(sizeof(struct puffs_vnmsg_getextattr) + room, &rq);
    if (error != 0) return error;
    auto* msg = static_cast<struct puffs_vnmsg_getextattr*>(rq.mem);
    msg->pvnr_attrnamespace = ap->a_attrnamespace;
    strlcpy(msg->pvnr_attrname, ap->a_name, sizeof(msg->pvnr_attrname));
    puffs_credcvt(&msg->pvnr_cred, ap->a_cred);
    // In the request this only says whether the caller wants the size; in the answer the same
    // field holds the size itself.
    msg->pvnr_datasize = ap->a_size != nullptr ? 1 : 0;
    msg->pvnr_resid = static_cast<uint32_t>(room);
    // The data room goes out empty and is filled by the answer, so the delta leaves it out of the
    // request.
    puffs_msg_setdelta(rq.park, room);
    error = request_wait(vp, &rq, PUFFS_VN_GETEXTATTR, "getextattr");
    if (error == 0)
        error = extattr_out(vp, ERRKIND_GETEXTATTR, msg->pvnr_datasize, msg->pvnr_resid, room, data_of(msg),
                            ap->a_uio, ap->a_size);
    // Released only after extattr_out, which copies straight from the message memory.
    puffs_msgmem_release(rq.park);
    return error;
}

int puffs_vnop_listextattr(void* v) {
    auto* ap = static_cast<struct vop_listextattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    size_t room = 0;
    int error = extattr_room(VPTOPUFFSMP(vp), ap->a_uio, &room);
    if (error != 0) return error;
    struct request rq;
    error = request_alloc(sizeof(struct puffs_vnmsg_listextattr) + room, &rq);
    if (error != 0) return error;
    auto* msg = static_cast<struct puffs_vnmsg_listextattr*>(rq.mem);
    msg->pvnr_attrnamespace = ap->a_attrnamespace;
    puffs_credcvt(&msg->pvnr_cred, ap->a_cred);
    msg->pvnr_datasize = ap->a_size != nullptr ? 1 : 0;
    msg->pvnr_resid = static_cast<uint32_t>(room);
    msg->pvnr_flag = ap->a_flag;
    puffs_msg_setdelta(rq.park, room);
    error = request_wait(vp, &rq, PUFFS_VN_LISTEXTATTR, "listextattr");
    if (error == 0)
        error = extattr_out(vp, ERRKIND_LISTEXTATTR, msg->pvnr_datasize, msg->pvnr_resid, room, data_of(msg),
                            ap->a_uio, ap->a_size);
    puffs_msgmem_release(rq.park);
    return error;
}

int puffs_vnop_setextattr(void* v) {
    auto* ap = static_cast<struct vop_setextattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    size_t len = 0;
    int error = extattr_room(VPTOPUFFSMP(vp), ap->a_uio, &len);
    if (error != 0) return error;
    struct request rq;
    error = request_alloc(sizeof(struct puffs_vnmsg_setextattr) + len, &rq);
    if (error != 0) return error;
    auto* msg = static_cast<struct puffs_vnmsg_setextattr*>(rq.mem);
    msg->pvnr_attrnamespace = ap->a_attrnamespace;
    strlcpy(msg->pvnr_attrname, ap->a_name, sizeof(msg->pvnr_attrname));
    puffs_credcvt(&msg->pvnr_cred, ap->a_cred);
    msg->pvnr_resid = static_cast<uint32_t>(len);
    // The value is copied in before the request is sent, and a failed copy skips the request. No
    // delta is set, as the whole data part belongs to the message.
    if (ap->a_uio != nullptr) error = uiomove(data_of(msg), len, ap->a_uio);
    if (error == 0) error = request_wait(vp, &rq, PUFFS_VN_SETEXTATTR, "setextattr");
    // An attribute is stored whole or not at all as far as the caller can tell, so a resid left by
    // the server turns into EIO.
    if (error == 0 && msg->pvnr_resid != 0) error = EIO;
    puffs_msgmem_release(rq.park);
    return error;
}

int puffs_vnop_deleteextattr(void* v) {
    auto* ap = static_cast<struct vop_deleteextattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct request rq;
    int error = request_alloc(sizeof(struct puffs_vnmsg_deleteextattr), &rq);
    if (error != 0) return error;
    auto* msg = static_cast<struct puffs_vnmsg_deleteextattr*>(rq.mem);
    msg->pvnr_attrnamespace = ap->a_attrnamespace;
    strlcpy(msg->pvnr_attrname, ap->a_name, sizeof(msg->pvnr_attrname));
    puffs_credcvt(&msg->pvnr_cred, ap->a_cred);
    error = request_wait(vp, &rq, PUFFS_VN_DELETEEXTATTR, "deleteextattr");
    puffs_msgmem_release(rq.park);
    return error;
}

// ---- device and FIFO nodes: times here, the rest in their own layers

int puffs_vnop_spec_read(void* v) {
    // The node's time is updated before the device layer runs, so it changes even if the read then
    // fails.
    puffs_updatenode(VPTOPP(vp_of(v)), PUFFS_UPDATEATIME, 0);
    return bypass_to(spec_vnodeop_p, v);
}

int puffs_vnop_spec_write(void* v) {
    puffs_updatenode(VPTOPP(vp_of(v)), PUFFS_UPDATEMTIME, 0);
    return bypass_to(spec_vnodeop_p, v);
}

int puffs_vnop_fifo_read(void* v) {
    puffs_updatenode(VPTOPP(vp_of(v)), PUFFS_UPDATEATIME, 0);
    return bypass_to(fifo_vnodeop_p, v);
}

int puffs_vnop_fifo_write(void* v) {
    // Only the cached modification time belongs to puffs here; the data goes through the FIFO
    // layer and does not reach the server from this routine.
    puffs_updatenode(VPTOPP(vp_of(v)), PUFFS_UPDATEMTIME, 0);
    return bypass_to(fifo_vnodeop_p, v);
}

}  // extern "C"

namespace {

// Operations not listed fall to the default entry, and the null pair ends the table. Attribute and
// extended attribute entries go to puffs_vnop_checkop, reads and writes pass through the wrappers
// above for their times, and operations on names inside a directory are mostly genfs_badop, as a
// device has no entries.
const struct vnodeopv_entry_desc puffs_specop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, spec_lookup},
    {&vop_create_desc, genfs_badop},
    {&vop_mknod_desc, genfs_badop},
    {&vop_open_desc, spec_open},
    {&vop_close_desc, spec_close},
    {&vop_access_desc, puffs_vnop_checkop},
    {&vop_getattr_desc, puffs_vnop_checkop},
    {&vop_setattr_desc, puffs_vnop_checkop},
    {&vop_read_desc, puffs_vnop_spec_read},
    {&vop_write_desc, puffs_vnop_spec_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, spec_fdiscard},
    {&vop_ioctl_desc, spec_ioctl},
    {&vop_fcntl_desc, genfs_fcntl},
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
    {&vop_inactive_desc, puffs_vnop_inactive},
    {&vop_reclaim_desc, puffs_vnop_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, spec_bmap},
    {&vop_strategy_desc, spec_strategy},
    {&vop_print_desc, puffs_vnop_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, spec_pathconf},
    {&vop_advlock_desc, spec_advlock},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_getpages_desc, genfs_getpages},
    {&vop_putpages_desc, genfs_putpages},
    {&vop_getextattr_desc, puffs_vnop_checkop},
    {&vop_setextattr_desc, puffs_vnop_checkop},
    {&vop_listextattr_desc, puffs_vnop_checkop},
    {&vop_deleteextattr_desc, puffs_vnop_checkop},
    {nullptr, nullptr},
};

// Follows the device table in shape, with vn_fifo_bypass where the FIFO layer does the work.
// Locking, inactive, reclaim and print stay outside the bypass.
const struct vnodeopv_entry_desc puffs_fifoop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, vn_fifo_bypass},
    {&vop_create_desc, vn_fifo_bypass},
    {&vop_mknod_desc, vn_fifo_bypass},
    {&vop_open_desc, vn_fifo_bypass},
    {&vop_close_desc, vn_fifo_bypass},
    {&vop_access_desc, puffs_vnop_checkop},
    {&vop_getattr_desc, puffs_vnop_checkop},
    {&vop_setattr_desc, puffs_vnop_checkop},
    {&vop_read_desc, puffs_vnop_fifo_read},
    {&vop_write_desc, puffs_vnop_fifo_write},
    {&vop_fallocate_desc, vn_fifo_bypass},
    {&vop_fdiscard_desc, vn_fifo_bypass},
    {&vop_ioctl_desc, vn_fifo_bypass},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_poll_desc, vn_fifo_bypass},
    {&vop_kqfilter_desc, vn_fifo_bypass},
    {&vop_revoke_desc, vn_fifo_bypass},
    {&vop_mmap_desc, vn_fifo_bypass},
    {&vop_fsync_desc, vn_fifo_bypass},
    {&vop_seek_desc, vn_fifo_bypass},
    {&vop_remove_desc, vn_fifo_bypass},
    {&vop_link_desc, vn_fifo_bypass},
    {&vop_rename_desc, vn_fifo_bypass},
    {&vop_mkdir_desc, vn_fifo_bypass},
    {&vop_rmdir_desc, vn_fifo_bypass},
    {&vop_symlink_desc, vn_fifo_bypass},
    {&vop_readdir_desc, vn_fifo_bypass},
    {&vop_readlink_desc, vn_fifo_bypass},
    {&vop_abortop_desc, vn_fifo_bypass},
    {&vop_inactive_desc, puffs_vnop_inactive},
    {&vop_reclaim_desc, puffs_vnop_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, vn_fifo_bypass},
    {&vop_strategy_desc, vn_fifo_bypass},
    {&vop_print_desc, puffs_vnop_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, vn_fifo_bypass},
    {&vop_advlock_desc, vn_fifo_bypass},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_putpages_desc, vn_fifo_bypass},
    {&vop_getextattr_desc, puffs_vnop_checkop},
    {&vop_setextattr_desc, puffs_vnop_checkop},
    {&vop_listextattr_desc, puffs_vnop_checkop},
    {&vop_deleteextattr_desc, puffs_vnop_checkop},
    {nullptr, nullptr},
};

}  // namespace

extern "C" {
// Ties the vector pointer to its entry table, from which the VFS layer builds the vector. The
// explicit extern is needed because a const object at namespace scope would otherwise be local to
// this unit in C++.
extern const struct vnodeopv_desc puffs_specop_opv_desc = {&puffs_specop_p, puffs_specop_entries};
extern const struct vnodeopv_desc puffs_fifoop_opv_desc = {&puffs_fifoop_p, puffs_fifoop_entries};
}
