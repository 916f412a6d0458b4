// The vnode disk (dev/vndvar.h).  Each configured unit has one thread,
// vndthread, which takes the queued requests and serves them against the
// backing file: on the strategy path straight to the device under the
// file system, a contiguous run of file-system blocks per piece; on the
// read/write path through ordinary file reads and writes, after which the
// file's pages are written back and freed so the file does not fill memory
// with pages the disk above already caches.
//
// The queue, the counters and the thread's flags change at the block-I/O
// interrupt level (splvm); the unit lock (vndlock) serialises configure,
// unconfigure, open, close and label changes.

#include "dev/vndvar.h"

#include "dev/dkvar.h"
#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pmf.h"
#include "sys/poll.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/genfs/genfs.h"

#include <machine/intr.h>

namespace {

// vnd_configure picks one of these limits from the file's vnode tag, and vndthread uses it to
// bound sc_active. On the read/write path vndstrategy also holds callers back at kPendingFactor
// times the limit: 4 * 8 = 32 queued requests for a local file, 4 * 2 = 8 for a network one.
constexpr int kMaxActiveNetwork = 2;  // a network file system takes few requests at once
constexpr int kMaxActive = 8;
constexpr int kPendingFactor = 4;     // queued requests allowed per transfer in flight
constexpr int kInvalSave = 0x0001;    // vinvalbuf: write delayed buffers first
// VOP_FSYNC of the flush request: wait, data only, the device's cache too.
constexpr int kFsyncFlush = FSYNC_WAIT | FSYNC_DATAONLY | 0x0100;
// PGO_ALLPAGES makes the call cover the whole file whatever range it is given, which is why
// handle_with_rdwr can pass 0, 0.
constexpr int kPutAll = PGO_CLEANIT | PGO_SYNCIO | PGO_FREE | PGO_ALLPAGES;
constexpr int kDriveType = 12;        // d_drive_type of a vnode disk

// The update reads, changes and writes back a word that the thread and other callers change too.
// Without the raised level a bit set in between would be lost.
void vnd_set_flags(struct vnd_softc* sc, int bits) {
    splvm_scope g;
    sc->sc_flags |= bits;
}

void vnd_clear_flags(struct vnd_softc* sc, int bits) {
    splvm_scope g;
    sc->sc_flags &= ~bits;
}

struct vnd_softc* vnd_unit(dev_t dev) {
    return static_cast<struct vnd_softc*>(device_lookup_private(&vnd_cd, static_cast<int>(DISKUNIT(dev))));
}

// Completes bp without I/O, nothing transferred.
void vnd_fail(struct buf* bp, int error) {
    // With error 0 the buffer keeps the b_error it already has. vndstrategy relies on this after a
    // bounds check, which stores its own verdict in the buffer.
    if (error != 0) bp->b_error = error;
    bp->b_resid = bp->b_bcount;
    biodone(bp);
}

// The unit lock; 0 or the sleep's error (a signal).  May sleep.
int vndlock(struct vnd_softc* sc) {
    splvm_scope g;
    // Waking does not hand over the lock, since another sleeper may have taken it first, so the
    // flag is tested again. A sleep broken by a signal leaves VNF_WANTED set, which costs at most
    // a needless wakeup.
    while (sc->sc_flags & VNF_LOCKED) {
        sc->sc_flags |= VNF_WANTED;
        const int error = tsleep(sc, PCATCH, "vndlck", 0);
        if (error != 0) return error;
    }
    sc->sc_flags |= VNF_LOCKED;
    return 0;
}

void vndunlock(struct vnd_softc* sc) {
    splvm_scope g;
    sc->sc_flags &= ~VNF_LOCKED;
    // All sleepers are woken at once and compete again; those that lose set VNF_WANTED anew.
    if (sc->sc_flags & VNF_WANTED) {
        sc->sc_flags &= ~VNF_WANTED;
        wakeup(sc);
    }
}

// True when the file system really implements the operation: not the
// vector's default entry nor one of the generic refusals.
bool vnode_has_op(const struct vnode* vp, const struct vnodeop_desc* desc) {
    // Each file system's operations sit in a vector indexed by the descriptor's offset. An
    // operation the file system left out holds the same function as the default slot, so comparing
    // the two finds it.
    int (*fn)(void*) = vp->v_op[desc->vdesc_offset];
    return fn != vp->v_op[vop_default_desc.vdesc_offset] && fn != genfs_eopnotsupp && fn != genfs_badop &&
           fn != genfs_nullop;
}

// The total comes from sc_size and not from the cylinders, so it includes a tail too short for a
// whole cylinder. A 5000-block file has 2 cylinders of 2048 sectors, yet the label says 5000.
void vndgetdefaultlabel(const struct vnd_softc* sc, struct disklabel* lp) {
    const struct vnd_geom* vg = &sc->sc_geom;
    struct disk_geom dg = {};
    dg.sectors_per_unit = sc->sc_size;
    dg.sector_size = vg->vg_secsize;
    dg.sectors_per_track = vg->vg_nsectors;
    dg.tracks_per_cylinder = vg->vg_ntracks;
    dg.cylinders_per_unit = vg->vg_ncylinders;
    dk_fake_label(lp, &dg, "vnd", kDriveType);
}

// Reads the label from the unit; without one every empty partition covers
// the whole disk as a fast file system.  The unit lock held; may sleep.
void vndgetdisklabel(dev_t dev, struct vnd_softc* sc) {
    struct disk* dk = &sc->sc_dkdev;
    struct disklabel* lp = dk->dk_label;
    memset(dk->dk_cpulabel, 0, sizeof *dk->dk_cpulabel);
    // The default label has to be in place before the read: readdisklabel goes through
    // vndstrategy, which rejects a request when the label's sector size is not a usable one.
    vndgetdefaultlabel(sc, lp);
    const char* msg = readdisklabel(DKLABELDEV(dev), vndstrategy, lp, dk->dk_cpulabel);
    if (msg == nullptr) return;
    aprint_normal_dev(sc->sc_dev, "%s\n", msg);
    // Only partitions without a size are filled in, so one that the default label already
    // describes keeps its extent.
    for (int i = 0; i < MAXPARTITIONS; i++) {
        struct partition* pp = &lp->d_partitions[i];
        if (pp->p_size != 0) continue;
        pp->p_offset = 0;
        pp->p_size = lp->d_sectors_per_unit;
        pp->p_fs_type = FS_BSDFFS;
    }
    dk_copy_name(lp->d_pack_name, "default label", sizeof lp->d_pack_name);
    lp->d_partition_count = MAXPARTITIONS;
    // The checksum covers its own field, so the field must be 0 while the sum is made.
    lp->d_checksum = 0;
    lp->d_checksum = dkcksum(lp);
}

int vnd_setlabel(struct vnd_softc* sc, dev_t dev, const void* data, bool old, bool write) {
    struct disklabel nlabel;
    // An old-style label is shorter than the current structure; the fields it does not have stay
    // zero.
    memset(&nlabel, 0, sizeof nlabel);
    memcpy(&nlabel, data, old ? DISKLABEL_OLD_SIZE : sizeof nlabel);
    if (int error = vndlock(sc); error != 0) return error;
    // While this is set, vndstrategy tells the bounds check that the label's own sectors may be
    // written. It must be cleared on every way out, or ordinary writes could overwrite the label.
    vnd_set_flags(sc, VNF_LABELLING);
    struct disk* dk = &sc->sc_dkdev;
    int error = setdisklabel(dk->dk_label, &nlabel, 0, dk->dk_cpulabel);
    // The label installed is the unit's: a later open must not read the
    // file's over it.
    if (error == 0) vnd_set_flags(sc, VNF_VLABEL);
    // If writing to the file fails, the error is returned but the new label stays in force in
    // memory.
    if (error == 0 && write) error = writedisklabel(DKLABELDEV(dev), vndstrategy, dk->dk_label, dk->dk_cpulabel);
    vnd_clear_flags(sc, VNF_LABELLING);
    vndunlock(sc);
    return error;
}

// ---- The thread and the two paths.

void vndiodone(struct buf* bp) {
    // The cast works only while vx_buf is the first member of vnd_xfer, because the completion
    // routine is given just the embedded buffer.
    auto* vnx = reinterpret_cast<struct vnd_xfer*>(bp);
    struct vnd_softc* sc = vnx->vx_vnd;
    auto* obp = static_cast<struct buf*>(bp->b_private);
    {
        splvm_scope g;
        disk_unbusy(&sc->sc_dkdev, bp->b_bcount - bp->b_resid, (bp->b_flags & B_READ) != 0);
        // Two sleepers use this channel: vndthread at its transfer limit and vnddoclear waiting
        // for the last transfer. The wakeup comes only at zero, so completions short of that do
        // not restart a thread held at the limit.
        if (--sc->sc_active == 0) wakeup(&sc->sc_tab);
    }
    // The result is copied out before the transfer buffer goes back to the pool, and the caller's
    // buffer is completed last because its owner may reuse it at once.
    obp->b_error = bp->b_error;
    obp->b_resid = bp->b_resid;
    buf_destroy(bp);
    pool_put(&sc->sc_vxpool, vnx);
    biodone(obp);
}

// One pending output on the file's vnode, released by the transfer
// buffer's completion, so a file sync cannot finish before all pieces
// are queued.
void count_output(struct buf* bp) {
    if (bp->b_flags & B_READ) return;
    mutex_enter(bp->b_vp->v_interlock);
    bp->b_vp->v_numoutput++;
    mutex_exit(bp->b_vp->v_interlock);
}

void handle_with_rdwr(struct vnd_softc* sc, const struct buf* obp, struct buf* bp) {
    const bool read = (obp->b_flags & B_READ) != 0;
    struct vnode* vp = sc->sc_vp;
    // b_rawblkno counts sectors of the label's size from the start of the unit, with the
    // partition's offset already added by vndstrategy. Widening before the multiplication keeps
    // large offsets from overflowing.
    const off_t offset = static_cast<off_t>(obp->b_rawblkno) * sc->sc_dkdev.dk_label->d_sector_size;
    size_t resid = 0;
    bp->b_error = vn_rdwr(read ? UIO_READ : UIO_WRITE, vp, bp->b_data, bp->b_bcount, offset, UIO_SYSSPACE,
                          IO_ADV_ENCODE(POSIX_FADV_RANDOM), sc->sc_cred, &resid, curlwp);
    bp->b_resid = static_cast<int>(resid);
    // VOP_PUTPAGES is entered with the vnode's interlock held and releases it itself, so there is
    // no mutex_exit here.
    mutex_enter(vp->v_interlock);
    (void)VOP_PUTPAGES(vp, 0, 0, kPutAll);
    // biodone takes one pending output off the vnode for a write, so the count has to go up first
    // or it would fall below its true value.
    count_output(bp);
    biodone(bp);
}

void handle_with_strategy(struct vnd_softc* sc, const struct buf* obp, struct buf* bp) {
    struct vnode* vp = sc->sc_vp;
    // From here on bn is a byte offset in the backing file, not a block number.
    int64_t bn = obp->b_rawblkno * static_cast<int64_t>(sc->sc_dkdev.dk_label->d_sector_size);
    const int64_t bsize = vp->v_mount->mnt_stat.f_iosize;
    // The nested pieces subtract their sizes from b_resid, and bp completes when it reaches 0. It
    // must start at the full count, or bp would finish while pieces are still out.
    bp->b_resid = bp->b_bcount;
    int offset = 0;
    int resid = bp->b_bcount;
    int skipped = 0;
    int error = 0;
    struct buf* nbp = nullptr;
    struct vnode* devvp = nullptr;
    for (;;) {
        int64_t nbn = 0;
        int nra = 0;
        if (bsize < DEV_BSIZE) {
            error = EIO;  // a file system that names no I/O size gives no block map to follow
        } else {
            (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
            // The block map gives the device vnode, the device block of this file block, and in
            // nra how many following blocks lie next to it on the device.
            error = VOP_BMAP(vp, bn / bsize, &devvp, &nbn, &nra);
            (void)VOP_UNLOCK(vp);
            if (error == 0 && nbn == -1) error = EIO;  // a hole
        }
        if (error != 0) {
            skipped = resid;
            break;
        }
        const int64_t off = bn % bsize;
        // With 8192-byte blocks, bn = 20480 and nra = 1, off is 4096 and the run is 2 * 8192 -
        // 4096 = 12288 bytes. A 16384-byte request thus sends 12288 bytes now and looks up the
        // remaining 4096 on the next pass.
        const int64_t run = (1 + static_cast<int64_t>(nra)) * bsize - off;
        const int sz = static_cast<int>(run < resid ? run : resid);
        nbp = getiobuf(devvp, true);
        nestiobuf_setup(bp, nbp, offset, static_cast<size_t>(sz));
        // nbn is in DEV_BSIZE units, so the offset inside the block is converted: 4096 bytes add
        // 8.
        nbp->b_blkno = nbn + off / DEV_BSIZE;
        // The last piece is kept back and sent below, after count_output. Until it is sent b_resid
        // cannot reach 0, so bp and its vnode are still valid there.
        if (sz == resid) break;
        (void)VOP_STRATEGY(devvp, nbp);
        nbp = nullptr;
        bn += sz;
        offset += sz;
        resid -= sz;
    }
    count_output(bp);
    if (skipped != 0) {
        // No buffer was made for the part that could not be mapped. Its bytes are reported as done
        // with the error, so that bp can complete once the pieces already sent have finished.
        nestiobuf_done(bp, skipped, error);
    } else {
        (void)VOP_STRATEGY(devvp, nbp);
    }
}

void vndthread(void* arg) {
    auto* sc = static_cast<struct vnd_softc*>(arg);
    int s = splvm();
    // The strategy path needs both a block map and a strategy routine. The choice is made before
    // VNF_KTHREAD is set, and vnd_configure waits for that flag before it returns.
    if ((sc->sc_flags & VNF_USE_VN_RDWR) == 0 &&
        (!vnode_has_op(sc->sc_vp, &vop_bmap_desc) || !vnode_has_op(sc->sc_vp, &vop_strategy_desc)))
        sc->sc_flags |= VNF_USE_VN_RDWR;
    sc->sc_flags |= VNF_KTHREAD;
    wakeup(&sc->sc_kthread);

    while ((sc->sc_flags & VNF_VUNCONF) == 0) {
        struct buf* obp = bufq_get(sc->sc_tab);
        // The queue is looked at and the sleep begun at splvm, so a wakeup from vndstrategy cannot
        // slip in between and be lost. The loop condition is tested again after each wakeup, which
        // is how the thread notices VNF_VUNCONF.
        if (obp == nullptr) {
            (void)tsleep(&sc->sc_tab, 0, "vndbp", 0);
            continue;
        }
        if (sc->sc_flags & VNF_USE_VN_RDWR) {
            // Writers sleep only when the count is at the limit, so the wakeup is needed just when
            // it leaves that value: with 8 transfers allowed, on the step from 32 to 31.
            if (sc->sc_pending-- == kPendingFactor * sc->sc_maxactive) wakeup(&sc->sc_pending);
        }
        // The level is lowered because the work below can sleep and do file I/O.
        splx(s);

        // A revoked file (its file system unmounted by force) sits on the
        // dead mount.
        if (sc->sc_vp->v_mount == nullptr || sc->sc_vp->v_mount == dead_mount) {
            // The request has already left the queue, so it must be completed here or its owner
            // would wait forever.
            vnd_fail(obp, ENXIO);
            s = splvm();
            continue;
        }
        auto* vnx = static_cast<struct vnd_xfer*>(pool_get(&sc->sc_vxpool, PR_SLEEPOK));
        vnx->vx_vnd = sc;
        s = splvm();
        while (sc->sc_active >= sc->sc_maxactive) (void)tsleep(&sc->sc_tab, 0, "vndac", 0);
        // Counted at splvm after the wait for a free place. vndiodone takes it off again, and
        // disk_busy pairs with the disk_unbusy there.
        sc->sc_active++;
        disk_busy(&sc->sc_dkdev);
        splx(s);

        struct buf* bp = &vnx->vx_buf;
        buf_init(bp);
        // Of the original flags only the direction is carried over; completion goes to vndiodone,
        // which finds the original request in b_private.
        bp->b_flags = obp->b_flags & B_READ;
        bp->b_oflags = obp->b_oflags;
        bp->b_cflags = obp->b_cflags;
        bp->b_iodone = vndiodone;
        bp->b_private = obp;
        bp->b_vp = sc->sc_vp;
        bp->b_objlock = sc->sc_vp->v_interlock;
        bp->b_data = obp->b_data;
        bp->b_bcount = obp->b_bcount;
        bp->b_resid = obp->b_bcount;
        bp->b_prio = obp->b_prio;
        if (sc->sc_flags & VNF_USE_VN_RDWR)
            handle_with_rdwr(sc, obp, bp);
        else
            handle_with_strategy(sc, obp, bp);
        s = splvm();
    }
    // vnddoclear waits for this flag to drop before it closes the file, so the thread must not use
    // the vnode after this point.
    sc->sc_flags &= ~VNF_KTHREAD;
    wakeup(&sc->sc_kthread);
    splx(s);
    kthread_exit(0);
}

// ---- Configuration.

// Fills sc_geom from the request or the file's size; EINVAL for a given
// geometry the file cannot hold.
int vnd_geometry(struct vnd_softc* sc, const struct vnd_config* vio) {
    struct vnd_geom* g = &sc->sc_geom;
    if ((vio->vc_flags & VNDIOF_HASGEOM) == 0) {
        g->vg_secsize = DEV_BSIZE;
        // Below 2048 blocks not even one 32 * 64 cylinder would fit, so each block becomes a
        // cylinder: 1000 blocks give 1000 cylinders of one sector.
        if (sc->sc_size < 2048) {
            g->vg_nsectors = 1;
            g->vg_ntracks = 1;
            g->vg_ncylinders = static_cast<uint32_t>(sc->sc_size);
        } else {
            g->vg_nsectors = 32;
            g->vg_ntracks = 64;
            const uint64_t cyl = sc->sc_size / 2048;
            // The cylinder field has 32 bits, so a larger count is capped instead of wrapping to a
            // small one.
            g->vg_ncylinders = cyl > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cyl);
        }
        return 0;
    }
    const struct vnd_geom* vg = &vio->vc_geom;
    // The unit counts its size in 512-byte blocks but its labels in
    // sectors: with larger sectors its labels would claim a multiple of
    // the file.
    if (vg->vg_secsize != DEV_BSIZE) return EINVAL;
    if (vg->vg_nsectors == 0 || vg->vg_ntracks == 0 || vg->vg_ncylinders == 0) return EINVAL;
    // A product that wraps would pass for a small disk.
    uint64_t blocks = 0;
    // The product may be smaller than the file but not larger. For a 20480-block file, 32 * 64 *
    // 10 = 20480 is accepted and 32 * 64 * 11 = 22528 is refused.
    if (__builtin_mul_overflow(static_cast<uint64_t>(vg->vg_nsectors), vg->vg_ntracks, &blocks) ||
        __builtin_mul_overflow(blocks, static_cast<uint64_t>(vg->vg_ncylinders), &blocks) || blocks > sc->sc_size)
        return EINVAL;
    *g = *vg;
    return 0;
}

int vnd_configure(struct vnd_softc* sc, struct vnd_config* vio, bool longform, struct lwp* l) {
    if (sc->sc_flags & VNF_INITED) return EBUSY;
    if (int error = vndlock(sc); error != 0) return error;
    // Tested again because vndlock may have slept while another caller configured the unit.
    if (sc->sc_flags & VNF_INITED) {
        vndunlock(sc);
        return EBUSY;
    }
    // Chosen afresh for every file.
    vnd_clear_flags(sc, VNF_USE_VN_RDWR | VNF_READONLY);
    const int fflags = (vio->vc_flags & VNDIOF_READONLY) ? FREAD : FREAD | FWRITE;
    struct pathbuf* pb = nullptr;
    int error = pathbuf_copyin(vio->vc_file, &pb);
    if (error != 0) {
        vndunlock(sc);
        return error;
    }
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.cred = l->l_cred;
    error = vn_open(&nd, fflags, 0);
    if (error != 0) {
        pathbuf_destroy(pb);
        vndunlock(sc);
        return error;
    }
    struct vnode* vp = nd.result_vp;
    // These two record what the fail path has to undo: the vnode comes back locked from vn_open,
    // and the pool and disk are set up only near the end.
    bool locked = true;
    bool attached = false;
    struct vattr va;
    uint8_t first[DEV_BSIZE];
    error = VOP_GETATTR(vp, &va, l->l_cred);
    if (error != 0) goto fail;
    if (vp->v_type != VREG) {
        error = EOPNOTSUPP;
        goto fail;
    }
    // Fewer bytes allocated than the size means the file has holes. The strategy path answers a
    // hole with EIO, so such a file is served by ordinary reads and writes.
    if (va.va_bytes < va.va_size) vnd_set_flags(sc, VNF_USE_VN_RDWR);
    if (vio->vc_flags & VNDIOF_COMPRESSED) {
        error = EOPNOTSUPP;
        goto fail;
    }
    (void)VOP_UNLOCK(vp);
    locked = false;
    sc->sc_vp = vp;
    // A partial block at the end is dropped: a 1300-byte file gives 2 blocks, and its last 276
    // bytes cannot be reached through the unit.
    sc->sc_size = va.va_size / DEV_BSIZE;

    error = vnd_geometry(sc, vio);
    if (error != 0) goto fail;
    {
        struct disk_geom* dg = &sc->sc_dkdev.dk_geom;
        memset(dg, 0, sizeof *dg);
        dg->sectors_per_unit = static_cast<uint64_t>(sc->sc_geom.vg_ncylinders) * sc->sc_geom.vg_ntracks *
                               sc->sc_geom.vg_nsectors;
        dg->sector_size = sc->sc_geom.vg_secsize;
        dg->sectors_per_track = sc->sc_geom.vg_nsectors;
        dg->tracks_per_cylinder = sc->sc_geom.vg_ntracks;
        dg->cylinders_per_unit = sc->sc_geom.vg_ncylinders;
        disk_set_info(sc->sc_dev, &sc->sc_dkdev, nullptr);
    }

    if (vio->vc_flags & VNDIOF_READONLY) vnd_set_flags(sc, VNF_READONLY);
    // The unit keeps its own copy of the credentials, as the thread does its I/O after the
    // configuring call has returned.
    sc->sc_cred = kauth_cred_dup(l->l_cred);

    // The configurer must be able to read the file with these credentials.
    {
        // sc_size holds whole blocks, so this reads either one block or, for an empty unit,
        // nothing.
        const int n = sc->sc_size * DEV_BSIZE < DEV_BSIZE ? static_cast<int>(sc->sc_size * DEV_BSIZE) : DEV_BSIZE;
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        error = vn_rdwr(UIO_READ, vp, first, n, 0, UIO_SYSSPACE, IO_NODELOCKED, sc->sc_cred, nullptr, l);
        // The file's cached buffers are written out and dropped, since the strategy path reads and
        // writes the device underneath them and would otherwise meet stale data.
        if (error == 0) error = vinvalbuf(vp, kInvalSave, sc->sc_cred, l, false, 0);
        (void)VOP_UNLOCK(vp);
        if (error != 0) goto fail;
    }

    sc->sc_maxactive = vp->v_tag == VT_NFS ? kMaxActiveNetwork : kMaxActive;
    sc->sc_pending = 0;
    sc->sc_active = 0;
    {
        const uint64_t bytes = sc->sc_size * DEV_BSIZE;
        // The old field keeps only the low 32 bits: 5 GiB, 5368709120 bytes, shows as 1073741824.
        // The full size is stored only for the long form of the request.
        vio->vc_osize = static_cast<uint32_t>(bytes);
        if (longform) vio->vc_size = bytes;
    }

    // Everything a request needs exists before the unit shows as
    // configured: a raw device opened earlier may send one at any time.
    pool_init(&sc->sc_vxpool, sizeof(struct vnd_xfer), 0, 0, 0, "vndxpl", nullptr, SPL_VM);
    disk_attach(&sc->sc_dkdev);
    disk_blocksize(&sc->sc_dkdev, static_cast<int>(sc->sc_geom.vg_secsize));
    vndgetdefaultlabel(sc, sc->sc_dkdev.dk_label);
    attached = true;

    // Set before the thread exists, so a request may be queued before anyone serves it; the thread
    // looks at the queue before it first sleeps. If the creation fails the flag is taken back.
    vnd_set_flags(sc, VNF_INITED);
    error = kthread_create(PRI_NONE, 0, nullptr, vndthread, sc, &sc->sc_kthread, "%s",
                           device_xname(sc->sc_dev));
    if (error != 0) {
        vnd_clear_flags(sc, VNF_INITED);
        goto fail;
    }
    {
        // The unit lock is kept until the thread has chosen its path and reported in, so an
        // unconfigure cannot overtake its start.
        splvm_scope g;
        while ((sc->sc_flags & VNF_KTHREAD) == 0) (void)tsleep(&sc->sc_kthread, 0, "vndthr", 0);
    }
    vndunlock(sc);
    pathbuf_destroy(pb);
    // Done without the unit lock, because looking for wedges opens the raw partition and vndopen
    // takes that lock.
    dkwedge_discover(&sc->sc_dkdev);
    return 0;

fail:
    // The undoing goes in reverse order. vn_close needs the vnode unlocked and the same mode it
    // was opened with, and clearing the fields leaves the unit ready for another attempt.
    if (attached) {
        disk_detach(&sc->sc_dkdev);
        pool_destroy(&sc->sc_vxpool);
    }
    if (locked) (void)VOP_UNLOCK(vp);
    (void)vn_close(vp, fflags, l->l_cred);
    if (sc->sc_cred != nullptr) kauth_cred_free(sc->sc_cred);
    sc->sc_cred = nullptr;
    sc->sc_vp = nullptr;
    sc->sc_size = 0;
    vnd_clear_flags(sc, VNF_USE_VN_RDWR | VNF_READONLY);
    pathbuf_destroy(pb);
    vndunlock(sc);
    return error;
}

// Unbinds the unit from its file.  pmask: the partitions the caller may
// have open itself; minor: the character node it came through (-1: none).
int vnddoclear(struct vnd_softc* sc, uint32_t pmask, int minor, bool force) {
    if (int error = vndlock(sc); error != 0) return error;
    // The lock is let go while the thread stops: another unconfigure may
    // be under way or done, and the file must be closed once.
    if ((sc->sc_flags & (VNF_INITED | VNF_CLEARING)) != VNF_INITED) {
        const int error = (sc->sc_flags & VNF_CLEARING) ? EBUSY : ENXIO;
        vndunlock(sc);
        return error;
    }
    struct disk* dk = &sc->sc_dkdev;
    // Unless forced, no partition outside pmask may be open, and the caller's own may not be open
    // as block and character device at once. Coming through partition 3, pmask is 8: an open mask
    // of 8 passes, while 9 leaves bit 0 and gives EBUSY.
    if (!force && ((dk->dk_openmask & ~pmask) != 0 ||
                   ((dk->dk_bopenmask & pmask) != 0 && (dk->dk_copenmask & pmask) != 0))) {
        vndunlock(sc);
        return EBUSY;
    }
    // From here vndopen and vndstrategy refuse the unit with ENXIO, and a second unconfigure gets
    // EBUSY.
    vnd_set_flags(sc, VNF_CLEARING);
    vndunlock(sc);
    // Not under the unit lock: an open wedge's last close closes the raw
    // partition, and vndclose takes the lock.  Opens fail from here on, so
    // no wedge comes back.
    dkwedge_delall(dk);

    const int maj = cdevsw_lookup_major(&vnd_cdevsw);
    const int bmaj = bdevsw_lookup_major(&vnd_bdevsw);
    const uint32_t unit = static_cast<uint32_t>(device_unit(sc->sc_dev));
    for (uint32_t p = 0; p < MAXPARTITIONS; p++) {
        // A minor number has room for 8 partitions next to the unit, with further ones in a range
        // 524288 higher. Unit 2, partition 3 is 16 + 3 = 19; unit 1, partition 9 is 8 + 1 + 524288
        // = 524297.
        const int m = static_cast<int>(unit * 8 + p % 8 + (p / 8) * 524288u);
        if (bmaj >= 0) vdevgone(bmaj, m, m, VBLK);
        // The character node that the request came in through is left alone, as the caller is
        // still using it.
        if (maj >= 0 && m != minor) vdevgone(maj, m, m, VCHR);
    }

    int fflags;
    {
        splvm_scope g;
        bufq_drain(sc->sc_tab);
        // The drained requests were counted as pending; a count left over
        // would hold the next configuration's writers at the limit.
        sc->sc_pending = 0;
        wakeup(&sc->sc_pending);
        // The thread must be gone before the transfers are awaited, since it is the one that
        // starts them. The wakeup reaches it when it sleeps on an empty queue.
        sc->sc_flags |= VNF_VUNCONF;
        wakeup(&sc->sc_tab);
        while (sc->sc_flags & VNF_KTHREAD) (void)tsleep(&sc->sc_kthread, 0, "vnthr", 0);
        // Pieces still at the device complete into the pool and the file.
        while (sc->sc_active > 0) (void)tsleep(&sc->sc_tab, 0, "vndclr", 0);
        // The open mode is worked out before VNF_READONLY is cleared, because vn_close must be
        // given the mode the file was opened with.
        fflags = (sc->sc_flags & VNF_READONLY) ? FREAD : FREAD | FWRITE;
        sc->sc_flags &= ~(VNF_INITED | VNF_READONLY | VNF_VLABEL | VNF_VUNCONF | VNF_CLEARING | VNF_USE_VN_RDWR);
    }
    (void)vn_close(sc->sc_vp, fflags, sc->sc_cred);
    kauth_cred_free(sc->sc_cred);
    sc->sc_vp = nullptr;
    sc->sc_cred = nullptr;
    sc->sc_size = 0;
    pool_destroy(&sc->sc_vxpool);
    disk_detach(dk);
    return 0;
}

int vndioctl_get(struct lwp* l, void* data, int unit, unsigned long cmd) {
    // All three forms of the query are read through an int pointer, so vq_unit has to stay the
    // first member of each.
    int* vq_unit = static_cast<int*>(data);
    // A unit of -1 asks about the unit the request came through, and its number is written back
    // for the caller.
    if (*vq_unit == -1) *vq_unit = unit;
    if (*vq_unit >= vnd_cd.cd_ndevs) return ENXIO;
    if (*vq_unit < 0) return EINVAL;
    uint64_t dev = 0, ino = 0;
    auto* sc = static_cast<struct vnd_softc*>(device_lookup_private(&vnd_cd, *vq_unit));
    // A unit that is missing or has no file is not an error: the answer is success with device and
    // inode 0.
    if (sc != nullptr && (sc->sc_flags & VNF_INITED)) {
        struct vattr va;
        (void)vn_lock(sc->sc_vp, LK_SHARED | LK_RETRY);
        const int error = VOP_GETATTR(sc->sc_vp, &va, l->l_cred);
        (void)VOP_UNLOCK(sc->sc_vp);
        if (error != 0) return error;
        dev = va.va_fsid;
        ino = va.va_fileid;
    }
    switch (cmd) {
        case VNDIOCGET: {
            auto* q = static_cast<struct vnd_query*>(data);
            q->vq_dev = dev;
            q->vq_ino = ino;
            break;
        }
        case VNDIOCGET16: {
            auto* q = static_cast<struct vnd_query16*>(data);
            // The two older forms have narrower fields. This one cuts the device number to 32
            // bits, and the oldest cuts the inode number as well.
            q->vq_dev = static_cast<uint32_t>(dev);
            q->vq_ino = ino;
            break;
        }
        default: {
            auto* q = static_cast<struct vnd_query12*>(data);
            q->vq_dev = static_cast<uint32_t>(dev);
            q->vq_ino = static_cast<uint32_t>(ino);
            break;
        }
    }
    return 0;
}

// ---- Autoconfiguration.

const struct dkdriver vnddkdriver = {vndstrategy, minphys};

int vnd_match(device_t, struct cfdata*, void*) { return 1; }

void vnd_attach(device_t, device_t self, void*) {
    auto* sc = static_cast<struct vnd_softc*>(device_private(self));
    sc->sc_dev = self;
    // BUFQ_SORT_RAW orders requests by b_rawblkno, so vndstrategy has to set that field before it
    // queues a buffer.
    if (bufq_alloc(&sc->sc_tab, "disksort", BUFQ_SORT_RAW) != 0) panic("vnd_attach: no disksort queue");
    disk_init(&sc->sc_dkdev, device_xname(self), &vnddkdriver);
    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler\n");
}

int vnd_detach(device_t self, int flags) {
    auto* sc = static_cast<struct vnd_softc*>(device_private(self));
    if (sc->sc_flags & VNF_INITED) {
        // With an empty pmask any open partition makes this fail with EBUSY unless the detach is
        // forced, and -1 means that no character node is spared.
        const int error = vnddoclear(sc, 0, -1, (flags & CFDETACH_FORCE) != 0);
        if (error != 0) return error;
    }
    pmf_device_deregister(self);
    bufq_free(sc->sc_tab);
    disk_destroy(&sc->sc_dkdev);
    return 0;
}

int vnd_destroy(device_t dev) {
    // The configuration record is fetched first, since the device cannot be asked after it is
    // detached, and is freed only once the detach has succeeded.
    struct cfdata* cf = device_cfdata(dev);
    const int error = config_detach(dev, CFDETACH_QUIET);
    if (error != 0) return error;
    kmem_free(cf, sizeof *cf);
    return 0;
}

}  // namespace

extern "C" {

struct cfattach vnd_ca = {
    "vnd", {}, sizeof(struct vnd_softc), DEVF_PRIV_ALLOC, vnd_match, vnd_attach, vnd_detach,
    nullptr, nullptr, nullptr,
};

void vndattach(int) {
    // The compiled configuration may have registered the attachment already.
    const int error = config_cfattach_attach(vnd_cd.cd_name, &vnd_ca);
    if (error != 0 && error != EEXIST) aprint_error("%s: unable to register cfattach\n", vnd_cd.cd_name);
}

int vndopen(dev_t dev, int, int fmt, struct lwp*) {
    const uint32_t unit = DISKUNIT(dev);
    if (unit > INT16_MAX) return ENXIO;  // beyond what a configuration record names
    struct vnd_softc* sc = vnd_unit(dev);
    // Units are made on demand: opening one that does not exist attaches it, and vndclose removes
    // it again if it is left unconfigured.
    if (sc == nullptr) {
        sc = static_cast<struct vnd_softc*>(dk_attach_pseudo_unit(&vnd_cd, &vnd_ca, static_cast<int16_t>(unit)));
        if (sc == nullptr) return ENOMEM;
    }
    if (int error = vndlock(sc); error != 0) return error;
    struct disk* dk = &sc->sc_dkdev;
    const uint32_t part = DISKPART(dev);
    // The raw partition is ignored here because it does not depend on the label, so the label can
    // still be read while only the raw partition is open.
    const uint32_t others = dk->dk_openmask & ~(1u << RAW_PART);
    int error = 0;
    if (sc->sc_flags & VNF_CLEARING) {
        error = ENXIO;
    } else if (dk->dk_nwedges != 0 && part != RAW_PART) {
        error = EBUSY;
    } else if (sc->sc_flags & VNF_INITED) {
        if (others == 0) {
            // The label is read from the file once. VNF_VLABEL then keeps later opens from
            // replacing it, until vnddoclear drops the flag.
            if ((sc->sc_flags & VNF_VLABEL) == 0) {
                vnd_set_flags(sc, VNF_VLABEL);
                vndgetdisklabel(dev, sc);
            }
        } else if ((sc->sc_flags & VNF_VLABEL) == 0) {
            error = EIO;
        }
    }
    if (error == 0 && part != RAW_PART) {
        const struct disklabel* lp = dk->dk_label;
        // Only the raw partition can be opened on a unit without a file, which is how the
        // configuring ioctl gets in.
        if ((sc->sc_flags & VNF_INITED) == 0 || part >= lp->d_partition_count ||
            lp->d_partitions[part].p_fs_type == FS_UNUSED)
            error = ENXIO;
    }
    if (error == 0) dk_set_openmask(dk, fmt, 1u << part, true);
    vndunlock(sc);
    return error;
}

int vndclose(dev_t dev, int, int fmt, struct lwp*) {
    struct vnd_softc* sc = vnd_unit(dev);
    if (sc == nullptr) return ENXIO;
    if (int error = vndlock(sc); error != 0) return error;
    dk_set_openmask(&sc->sc_dkdev, fmt, 1u << DISKPART(dev), false);
    // A unit another descriptor still holds open stays.
    const bool destroy = (sc->sc_flags & VNF_INITED) == 0 && sc->sc_dkdev.dk_openmask == 0;
    // The decision is made under the lock, but the unit is destroyed after it is released, because
    // the lock lives in the softc that the detach frees.
    vndunlock(sc);
    if (!destroy) return 0;
    const int error = vnd_destroy(sc->sc_dev);
    if (error != 0) aprint_error_dev(sc->sc_dev, "unable to detach instance\n");
    return error;
}

int vndread(dev_t dev, struct uio* uio, int) {
    struct vnd_softc* sc = vnd_unit(dev);
    if (sc == nullptr || (sc->sc_flags & VNF_INITED) == 0) return ENXIO;
    // physio cuts the transfer into pieces no larger than minphys allows and passes each to
    // vndstrategy, where alignment and bounds are checked.
    return physio(vndstrategy, nullptr, dev, B_READ, minphys, uio);
}

int vndwrite(dev_t dev, struct uio* uio, int) {
    struct vnd_softc* sc = vnd_unit(dev);
    if (sc == nullptr || (sc->sc_flags & VNF_INITED) == 0) return ENXIO;
    return physio(vndstrategy, nullptr, dev, B_WRITE, minphys, uio);
}

void vndstrategy(struct buf* bp) {
    struct vnd_softc* sc = vnd_unit(bp->b_dev);
    splvm_scope g;
    // A unit being unconfigured takes nothing more: its thread is going.
    if (sc == nullptr || (sc->sc_flags & (VNF_INITED | VNF_CLEARING)) != VNF_INITED) {
        vnd_fail(bp, ENXIO);
        return;
    }
    const struct disklabel* lp = sc->sc_dkdev.dk_label;
    const uint32_t secsize = lp->d_sector_size;
    // The test for a sector size below DEV_BSIZE comes first and also catches 0, which would
    // otherwise divide by zero in the tests after it.
    if (secsize < DEV_BSIZE || secsize % DEV_BSIZE != 0 || bp->b_bcount < 0 ||
        static_cast<uint32_t>(bp->b_bcount) % secsize != 0) {
        vnd_fail(bp, EINVAL);
        return;
    }
    if ((sc->sc_flags & VNF_READONLY) && (bp->b_flags & B_READ) == 0) {
        vnd_fail(bp, EACCES);
        return;
    }
    if (bp->b_bcount == 0) {
        vnd_fail(bp, 0);
        return;
    }
    const uint32_t part = DISKPART(bp->b_dev);
    // The raw partition is checked against the file's size in 512-byte blocks, the others against
    // their label entry. The last argument says whether the sectors holding the label may be
    // written.
    const int ok = part == RAW_PART ? bounds_check_with_mediasize(bp, DEV_BSIZE, sc->sc_size)
                                    : bounds_check_with_label(&sc->sc_dkdev, bp, sc->sc_flags & (VNF_WLABEL | VNF_LABELLING));
    // Passing 0 keeps the error that the check stored in the buffer, if there was one; a request
    // starting exactly at the end finishes with nothing transferred.
    if (ok <= 0) {
        vnd_fail(bp, 0);
        return;
    }
    // b_blkno counts 512-byte blocks and raw counts sectors. With 2048-byte sectors, block 40 is
    // sector 40 / 4 = 10, and a partition at offset 100 makes it 110.
    int64_t raw = bp->b_blkno / (secsize / DEV_BSIZE);
    if (part != RAW_PART) raw += lp->d_partitions[part].p_offset;
    // A label read from the file may describe partitions past its end.
    const uint64_t end = static_cast<uint64_t>(raw) * secsize + static_cast<uint32_t>(bp->b_bcount);
    if (raw < 0 || end > sc->sc_size * DEV_BSIZE) {
        vnd_fail(bp, EINVAL);
        return;
    }
    bp->b_rawblkno = raw;
    if (sc->sc_flags & VNF_USE_VN_RDWR) {
        while (sc->sc_pending >= kPendingFactor * sc->sc_maxactive) (void)tsleep(&sc->sc_pending, 0, "vndpc", 0);
        // The unit may have been unconfigured during the sleep above, so its state is tested again
        // before the request is counted and queued.
        if ((sc->sc_flags & (VNF_INITED | VNF_CLEARING)) != VNF_INITED) {
            vnd_fail(bp, ENXIO);
            return;
        }
        sc->sc_pending++;
    }
    bufq_put(sc->sc_tab, bp);
    wakeup(&sc->sc_tab);
}

int vndioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    // These queries carry their own unit number and are answered before the lookup below, so they
    // work even when this unit is not attached.
    switch (cmd) {
        case VNDIOCGET:
        case VNDIOCGET16:
        case VNDIOCGET12:
            return vndioctl_get(l, data, static_cast<int>(DISKUNIT(dev)), cmd);
        default:
            break;
    }
    struct vnd_softc* sc = vnd_unit(dev);
    if (sc == nullptr) return ENXIO;
    // The common disk code gets the first say; EPASSTHROUGH means that it left the command to this
    // driver.
    if (int error = disk_ioctl(&sc->sc_dkdev, cmd, data, flag, l); error != EPASSTHROUGH) return error;

    // First gate: commands that change the binding or the label need a descriptor open for
    // writing. The wedge commands make the same test in their own cases.
    switch (cmd) {
        case VNDIOCSET:
        case VNDIOCSET_SHORT:
        case VNDIOCCLR:
        case VNDIOCCLR_SHORT:
        case DIOCSDINFO:
        case DIOCWDINFO:
        case ODIOCSDINFO:
        case ODIOCWDINFO:
        case DIOCWLABEL:
        case DIOCKLABEL:
            if ((flag & FWRITE) == 0) return EBADF;
            break;
        default:
            break;
    }
    // Second gate: these commands need a backing file. VNDIOCSET is absent because it is the
    // command that supplies one.
    switch (cmd) {
        case VNDIOCCLR:
        case VNDIOCCLR_SHORT:
        case DIOC_PARTINFO:
        case DIOCGDINFO:
        case ODIOCGDINFO:
        case DIOCGDEFLABEL:
        case ODIOCGDEFLABEL:
        case DIOCSDINFO:
        case DIOCWDINFO:
        case ODIOCSDINFO:
        case ODIOCWDINFO:
        case DIOCWLABEL:
        case DIOCCACHESYNC:
        case DIOCKLABEL:
            if ((sc->sc_flags & VNF_INITED) == 0) return ENXIO;
            break;
        default:
            break;
    }

    struct disk* dk = &sc->sc_dkdev;
    switch (cmd) {
        case VNDIOCSET:
        case VNDIOCSET_SHORT:
            return vnd_configure(sc, static_cast<struct vnd_config*>(data), cmd == VNDIOCSET, l);
        case VNDIOCCLR:
        case VNDIOCCLR_SHORT: {
            const auto* vio = static_cast<const struct vnd_config*>(data);
            // The caller may have its own partition open, and its minor number is passed on so
            // that the node it is using is not revoked.
            return vnddoclear(sc, 1u << DISKPART(dev), static_cast<int>(DISK_MINOR(dev)),
                              (vio->vc_flags & VNDIOF_FORCE) != 0);
        }
        case DIOC_PARTINFO: {
            auto* pi = static_cast<struct partinfo*>(data);
            pi->disklab = dk->dk_label;
            pi->part = &dk->dk_label->d_partitions[DISKPART(dev) % MAXPARTITIONS];
            return 0;
        }
        case DIOCGDINFO:
            *static_cast<struct disklabel*>(data) = *dk->dk_label;
            return 0;
        case ODIOCGDINFO:
            return dk_copy_old_label(dk->dk_label, data);
        case DIOCGDEFLABEL:
            vndgetdefaultlabel(sc, static_cast<struct disklabel*>(data));
            return 0;
        case ODIOCGDEFLABEL: {
            struct disklabel nlabel;
            // Built in a local label first, as the caller's buffer has only the old, shorter
            // layout.
            vndgetdefaultlabel(sc, &nlabel);
            return dk_copy_old_label(&nlabel, data);
        }
        case DIOCSDINFO:
        case DIOCWDINFO:
            return vnd_setlabel(sc, dev, data, false, cmd == DIOCWDINFO);
        case ODIOCSDINFO:
        case ODIOCWDINFO:
            return vnd_setlabel(sc, dev, data, true, cmd == ODIOCWDINFO);
        case DIOCWLABEL:
            if (*static_cast<const int*>(data) != 0)
                vnd_set_flags(sc, VNF_WLABEL);
            else
                vnd_clear_flags(sc, VNF_WLABEL);
            return 0;
        case DIOCKLABEL:
            return 0;
        case DIOCCACHESYNC: {
            (void)vn_lock(sc->sc_vp, LK_EXCLUSIVE | LK_RETRY);
            // Writes out the backing file's data and asks for the cache of the device below to be
            // flushed too, returning when that is done.
            const int error = VOP_FSYNC(sc->sc_vp, sc->sc_cred, kFsyncFlush, 0, 0);
            (void)VOP_UNLOCK(sc->sc_vp);
            return error;
        }
        case DIOCAWEDGE: {
            if ((flag & FWRITE) == 0) return EBADF;
            auto* dkw = static_cast<struct dkwedge_record*>(data);
            // The parent name from the caller is overwritten, so the request can act only on this
            // unit's wedges.
            strlcpy(dkw->wr_parent, device_xname(sc->sc_dev), sizeof dkw->wr_parent);
            return dkwedge_add(dkw);
        }
        case DIOCDWEDGE: {
            if ((flag & FWRITE) == 0) return EBADF;
            auto* dkw = static_cast<struct dkwedge_record*>(data);
            strlcpy(dkw->wr_parent, device_xname(sc->sc_dev), sizeof dkw->wr_parent);
            return dkwedge_del(dkw);
        }
        case DIOCLWEDGES:
            return dkwedge_list(dk, static_cast<struct dkwedge_listreq*>(data), l);
        case DIOCMWEDGES:
            if ((flag & FWRITE) == 0) return EBADF;
            dkwedge_discover(dk);
            return 0;
        default:
            return ENOTTY;
    }
}

int vndsize(dev_t dev) {
    struct vnd_softc* sc = vnd_unit(dev);
    if (sc == nullptr || (sc->sc_flags & VNF_INITED) == 0) return -1;
    const uint32_t part = DISKPART(dev);
    // If the partition is not open yet it is opened for the moment, which also gets the label
    // read. An existing open is left alone, because closing here would clear its bit in the open
    // mask.
    const bool was_open = (sc->sc_dkdev.dk_openmask & (1u << part)) != 0;
    if (!was_open && vndopen(dev, 0, S_IFBLK, curlwp) != 0) return -1;
    const struct disklabel* lp = sc->sc_dkdev.dk_label;
    int size = -1;
    // Only a swap partition has a size to report; others give -1. The result is in 512-byte
    // blocks: 1000 sectors of 2048 bytes are 1000 * 4 = 4000.
    if (lp->d_partitions[part].p_fs_type == FS_SWAP)
        size = static_cast<int>(lp->d_partitions[part].p_size * (lp->d_sector_size / DEV_BSIZE));
    if (!was_open && vndclose(dev, 0, S_IFBLK, curlwp) != 0) return -1;
    return size;
}

// Crash dumps to a unit are refused: its I/O depends on the thread and the file system.
int vnddump(dev_t, int64_t, void*, size_t) { return ENXIO; }

// vnddoclear finds the major numbers through the addresses of this table and the character one, so
// both must be the tables that were registered.
const struct bdevsw vnd_bdevsw = {
    .d_open = vndopen,
    .d_close = vndclose,
    .d_strategy = vndstrategy,
    .d_ioctl = vndioctl,
    .d_dump = vnddump,
    .d_psize = vndsize,
    .d_discard = enodev,
    .d_flag = DEVSW_DISK,
};

const struct cdevsw vnd_cdevsw = {
    .d_open = vndopen,
    .d_close = vndclose,
    .d_read = vndread,
    .d_write = vndwrite,
    .d_ioctl = vndioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = seltrue,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = seltrue_kqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_DISK,
};

}  // extern "C"
