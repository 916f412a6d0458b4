// The file-system snapshot device (dev/fssvar.h).  A unit is made by the
// first open of one of its nodes and removed by the last close while it is
// not configured.  Configuring it freezes a mounted file system: from then
// on the file system's writes first run fss_copy_on_write, which reads the
// clusters about to change from the device into the unit's cache; the
// unit's thread moves them to the backing store and serves reads.
//
// Backing store of a non-persistent snapshot: clusters of the cluster size;
// clusters 0 .. sc_indir_size - 1 hold the cluster map (one 32-bit
// little-endian entry per device cluster: the store cluster holding its old
// contents, 0 for none), the saved clusters follow in the order they were
// written.  A map cluster never written reads as zeroes.

#include "dev/fssvar.h"

#include "dev/dkvar.h"
#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/conf.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/fstrans.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pmf.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vfs_hooks.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/specfs/specdev.h"

extern "C" {
kmutex_t fss_device_lock;
int fss_num_attached;
struct vfs_hooks fss_vfs_hooks = {{nullptr, nullptr}, fss_unmount_hook, nullptr};
}

namespace {

constexpr int kDefaultClusterSize = 65536;
constexpr int kMaxDeviceRead = 65536;  // one transfer to the device below
constexpr int64_t kPageMask = 4095;    // the store's cached pages are flushed in these
constexpr int kThreadPriority = 123;   // block I/O
constexpr int kMinClusterShift = 9;    // a cluster holds whole sectors and map entries

bool bit_isset(const uint8_t* map, uint32_t i) { return (map[i >> 3] & (1u << (i & 7))) != 0; }
void bit_set(uint8_t* map, uint32_t i) { map[i >> 3] = static_cast<uint8_t>(map[i >> 3] | (1u << (i & 7))); }
size_t bitmap_bytes(uint32_t bits) { return (static_cast<size_t>(bits) + 7) / 8; }

struct fss_softc* fss_unit(dev_t dev) {
    return static_cast<struct fss_softc*>(device_lookup_private(&fss_cd, static_cast<int>(DISK_MINOR(dev))));
}

uint32_t cluster_size(const struct fss_softc* sc) { return sc->sc_clmask + 1; }

// Bytes of the device a non-persistent snapshot covers.
uint64_t device_bytes(const struct fss_softc* sc) {
    return (static_cast<uint64_t>(sc->sc_clcount - 1) << sc->sc_clshift) + static_cast<uint64_t>(sc->sc_clresid);
}

void fss_error(struct fss_softc* sc, const char* msg) {
    KASSERT(mutex_owned(&sc->sc_slock));
    if (FSS_ISVALID(sc)) aprint_error_dev(sc->sc_dev, "snapshot invalid: %s\n", msg);
    if (sc->sc_flags & FSS_ACTIVE) sc->sc_flags |= FSS_ERROR;
}

// Reads len bytes of the device below at sector blkno into data, in one
// transfer.  May sleep.
int fss_dev_read(struct fss_softc* sc, int64_t blkno, void* data, int len) {
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_flags = B_READ;
    bp->b_cflags = BC_BUSY;
    bp->b_dev = sc->sc_bdev;
    bp->b_blkno = bp->b_rawblkno = blkno;
    bp->b_data = data;
    bp->b_bcount = bp->b_resid = len;
    bp->b_proc = nullptr;
    bdev_strategy(bp);
    const int error = biowait(bp);
    putiobuf(bp);
    return error;
}

// Reads len bytes at sector blkno into data in pieces the device below
// takes in one transfer, all in flight at once.  May sleep.
int fss_dev_read_pieces(struct fss_softc* sc, int64_t blkno, void* data, long len) {
    if (len <= kMaxDeviceRead) return fss_dev_read(sc, blkno, data, static_cast<int>(len));
    struct buf* mbp = getiobuf(nullptr, true);
    mbp->b_flags = B_READ;
    mbp->b_cflags = BC_BUSY;
    mbp->b_dev = sc->sc_bdev;
    mbp->b_blkno = mbp->b_rawblkno = blkno;
    mbp->b_data = data;
    mbp->b_bcount = mbp->b_resid = static_cast<int>(len);
    mbp->b_proc = nullptr;
    for (long off = 0; off < len; off += kMaxDeviceRead) {
        const long n = len - off < kMaxDeviceRead ? len - off : kMaxDeviceRead;
        struct buf* bp = getiobuf(nullptr, true);
        nestiobuf_setup(mbp, bp, static_cast<int>(off), static_cast<size_t>(n));
        bp->b_blkno = bp->b_rawblkno = blkno + off / DEV_BSIZE;
        bdev_strategy(bp);
    }
    const int error = biowait(mbp);
    putiobuf(mbp);
    return error;
}

// Moves len bytes between data and the backing store at byte off of store
// cluster cl, then writes back and drops the store's cached pages of that
// range so the store's pages do not pile up in memory.  The unit's thread
// or a configuration request; may sleep.
int fss_bs_io(struct fss_softc* sc, enum uio_rw rw, uint32_t cl, int64_t off, int len, void* data) {
    struct vnode* vp = sc->sc_bs_vp;
    const int64_t pos = (static_cast<int64_t>(cl) << sc->sc_clshift) + off;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    int error = vn_rdwr(rw, vp, data, len, pos, UIO_SYSSPACE, IO_ADV_ENCODE(POSIX_FADV_RANDOM) | IO_NODELOCKED,
                        curlwp->l_cred, nullptr, curlwp);
    if (error == 0) {
        mutex_enter(vp->v_interlock);
        error = VOP_PUTPAGES(vp, static_cast<uint64_t>(pos & ~kPageMask),
                             static_cast<uint64_t>((pos + len + kPageMask) & ~kPageMask),
                             PGO_CLEANIT | PGO_SYNCIO | PGO_FREE);
    }
    (void)VOP_UNLOCK(vp);
    return error;
}

// The map entry of device cluster c, paging the map cluster holding it in;
// null when the store fails.  The unit's thread only.
uint32_t* fss_bs_indir(struct fss_softc* sc, uint32_t c) {
    const uint32_t per = cluster_size(sc) / 4;
    const uint32_t k = c / per;
    const uint32_t i = c % per;
    if (k >= static_cast<uint32_t>(sc->sc_indir_size))
        panic("fss_bs_indir: cluster %u beyond the map", static_cast<unsigned>(c));
    if (k == sc->sc_indir_cur) return &sc->sc_indir_data[i];
    const int csize = static_cast<int>(cluster_size(sc));
    if (sc->sc_indir_dirty) {
        if (fss_bs_io(sc, UIO_WRITE, sc->sc_indir_cur, 0, csize, sc->sc_indir_data) != 0) return nullptr;
        bit_set(sc->sc_indir_valid, sc->sc_indir_cur);
        sc->sc_indir_dirty = 0;
    }
    if (bit_isset(sc->sc_indir_valid, k)) {
        if (fss_bs_io(sc, UIO_READ, k, 0, csize, sc->sc_indir_data) != 0) {
            // What was read is half a cluster of anything: hold no cluster.
            sc->sc_indir_cur = UINT32_MAX;
            return nullptr;
        }
    } else {
        memset(sc->sc_indir_data, 0, static_cast<size_t>(csize));
    }
    sc->sc_indir_cur = k;
    sc->sc_indir_dirty = 0;
    return &sc->sc_indir_data[i];
}

// Puts the old contents of cluster c into the cache unless they are safe
// already.  The writer's thread; may sleep.
int fss_read_cluster(struct fss_softc* sc, uint32_t c) {
    mutex_enter(&sc->sc_slock);
    struct fss_cache* scp = nullptr;
    for (;;) {
        if (bit_isset(sc->sc_copied, c) || !FSS_ISVALID(sc)) {
            mutex_exit(&sc->sc_slock);
            return 0;
        }
        struct fss_cache* held = nullptr;
        struct fss_cache* free_slot = nullptr;
        for (int i = 0; i < sc->sc_cache_size; i++) {
            struct fss_cache* s = &sc->sc_cache[i];
            if (s->fc_type != FSS_CACHE_FREE && s->fc_cluster == c) held = s;
            if (s->fc_type == FSS_CACHE_FREE && free_slot == nullptr) free_slot = s;
        }
        if (held != nullptr) {
            if (held->fc_type == FSS_CACHE_VALID) {
                mutex_exit(&sc->sc_slock);
                return 0;
            }
            cv_wait(&held->fc_state_cv, &sc->sc_slock);
            continue;
        }
        if (free_slot == nullptr) {
            cv_wait(&sc->sc_cache_cv, &sc->sc_slock);
            continue;
        }
        scp = free_slot;
        break;
    }
    scp->fc_type = FSS_CACHE_BUSY;
    scp->fc_cluster = c;
    mutex_exit(&sc->sc_slock);

    const long len = c == sc->sc_clcount - 1 ? sc->sc_clresid : static_cast<long>(cluster_size(sc));
    auto* data = static_cast<uint8_t*>(scp->fc_data);
    if (len < static_cast<long>(cluster_size(sc)))
        memset(data + len, 0, static_cast<size_t>(cluster_size(sc) - static_cast<uint32_t>(len)));
    const int64_t blkno = static_cast<int64_t>((static_cast<uint64_t>(c) << sc->sc_clshift) / DEV_BSIZE);
    const int error = fss_dev_read_pieces(sc, blkno, data, len);

    mutex_guard g(&sc->sc_slock);
    if (error != 0) {
        scp->fc_type = FSS_CACHE_FREE;
        cv_broadcast(&scp->fc_state_cv);
        cv_broadcast(&sc->sc_cache_cv);
        return error;
    }
    scp->fc_type = FSS_CACHE_VALID;
    cv_broadcast(&scp->fc_state_cv);
    bit_set(sc->sc_copied, c);
    cv_signal(&sc->sc_work_cv);
    return 0;
}

// The clusters a transfer of bcount bytes at sector blkno touches, cut to
// the device; false when it touches none.
bool cluster_range(const struct fss_softc* sc, int64_t blkno, int bcount, uint32_t* cl, uint32_t* ch) {
    if (blkno < 0 || bcount <= 0) return false;
    const uint64_t start = static_cast<uint64_t>(blkno) * DEV_BSIZE;
    const uint64_t first = start >> sc->sc_clshift;
    if (first >= sc->sc_clcount) return false;
    uint64_t last = (start + static_cast<uint64_t>(bcount) - 1) >> sc->sc_clshift;
    if (last >= sc->sc_clcount) last = sc->sc_clcount - 1;
    *cl = static_cast<uint32_t>(first);
    *ch = static_cast<uint32_t>(last);
    return true;
}

void complete(struct buf* bp, int error) {
    bp->b_error = error;
    bp->b_resid = error != 0 ? bp->b_bcount : 0;
    biodone(bp);
}

// A read of a persistent snapshot: the file system's own snapshot file.
int fss_read_persistent(struct fss_softc* sc, struct buf* bp) {
    disk_busy(sc->sc_dkdev);
    const int error = fss_bs_io(sc, UIO_READ, 0, bp->b_blkno * DEV_BSIZE, bp->b_bcount, bp->b_data);
    disk_unbusy(sc->sc_dkdev, error != 0 ? 0 : bp->b_bcount, 1);
    return error;
}

// A read of a non-persistent snapshot: the live device, overlaid with the
// saved old contents of every cluster already copied.  The unit's thread.
int fss_read_snapshot(struct fss_softc* sc, struct buf* bp) {
    uint32_t cl = 0, ch = 0;
    if (!cluster_range(sc, bp->b_blkno, bp->b_bcount, &cl, &ch)) return 0;
    bool all_copied = true;
    {
        mutex_guard g(&sc->sc_slock);
        for (uint32_t c = cl; c <= ch && all_copied; c++) all_copied = bit_isset(sc->sc_copied, c);
    }
    if (!all_copied) {
        const int error = fss_dev_read(sc, bp->b_blkno, bp->b_data, bp->b_bcount);
        if (error != 0) return error;
    }
    const uint64_t start = static_cast<uint64_t>(bp->b_blkno) * DEV_BSIZE;
    auto* addr = static_cast<uint8_t*>(bp->b_data);
    long left = bp->b_bcount;
    uint32_t coff = static_cast<uint32_t>(start & sc->sc_clmask);
    for (uint32_t c = cl; c <= ch && left > 0; c++, coff = 0) {
        const long n = static_cast<long>(cluster_size(sc) - coff) < left ? static_cast<long>(cluster_size(sc) - coff)
                                                                         : left;
        bool copied;
        {
            mutex_guard g(&sc->sc_slock);
            copied = bit_isset(sc->sc_copied, c);
        }
        if (copied) {
            // Only this thread frees slots and fills the map, so a copied
            // cluster is in one of them until the snapshot fails.
            uint32_t* indirp = fss_bs_indir(sc, c);
            if (indirp == nullptr) return EIO;
            if (*indirp != 0) {
                const int error = fss_bs_io(sc, UIO_READ, *indirp, coff, static_cast<int>(n), addr);
                if (error != 0) return error;
            } else {
                mutex_guard g(&sc->sc_slock);
                int i;
                for (i = 0; i < sc->sc_cache_size; i++) {
                    const struct fss_cache* s = &sc->sc_cache[i];
                    if (s->fc_type == FSS_CACHE_VALID && s->fc_cluster == c) {
                        memcpy(addr, static_cast<const uint8_t*>(s->fc_data) + coff, static_cast<size_t>(n));
                        break;
                    }
                }
                if (i == sc->sc_cache_size) return ENXIO;
            }
        }
        addr += n;
        left -= n;
    }
    return 0;
}

// Moves at most one valid cache slot to the backing store; true when it
// did.  The unit's thread, sc_slock held (dropped around the I/O).
bool fss_flush_one(struct fss_softc* sc, int* rotor) REQUIRES(sc->sc_slock) {
    for (int n = 0; n < sc->sc_cache_size; n++) {
        *rotor = (*rotor + 1) % sc->sc_cache_size;
        struct fss_cache* scp = &sc->sc_cache[*rotor];
        if (scp->fc_type != FSS_CACHE_VALID) continue;
        mutex_exit(&sc->sc_slock);
        uint32_t* indirp = fss_bs_indir(sc, scp->fc_cluster);
        int error = EIO;
        if (indirp != nullptr)
            error = fss_bs_io(sc, UIO_WRITE, sc->sc_clnext, 0, static_cast<int>(cluster_size(sc)), scp->fc_data);
        mutex_enter(&sc->sc_slock);
        if (error == 0) {
            *indirp = sc->sc_clnext++;
            sc->sc_indir_dirty = 1;
        } else {
            fss_error(sc, "write error on backing store");
        }
        scp->fc_type = FSS_CACHE_FREE;
        cv_broadcast(&sc->sc_cache_cv);
        return true;
    }
    return false;
}

// Writes the map cluster in memory back when it changed, so the store
// reads as a whole whenever the thread has nothing else to do.  The unit's
// thread, sc_slock held (dropped around the I/O).
void fss_bs_sync_indir(struct fss_softc* sc) REQUIRES(sc->sc_slock) {
    if (FSS_ISPERSISTENT(sc) || !sc->sc_indir_dirty) return;
    mutex_exit(&sc->sc_slock);
    const int error =
        fss_bs_io(sc, UIO_WRITE, sc->sc_indir_cur, 0, static_cast<int>(cluster_size(sc)), sc->sc_indir_data);
    mutex_enter(&sc->sc_slock);
    if (error != 0) {
        fss_error(sc, "write error on backing store");
        return;
    }
    bit_set(sc->sc_indir_valid, sc->sc_indir_cur);
    sc->sc_indir_dirty = 0;
}

void fss_bs_thread(void* arg) {
    auto* sc = static_cast<struct fss_softc*>(arg);
    int rotor = 0;
    bool idle = false;
    mutex_enter(&sc->sc_slock);
    for (;;) {
        // A store that failed is not retried: the snapshot is invalid, and
        // a map write failing for good would keep the thread from sleeping.
        if (idle && sc->sc_indir_dirty && FSS_ISVALID(sc) && (sc->sc_flags & FSS_BS_THREAD)) {
            // Work that came in meanwhile signalled nobody: look again.
            fss_bs_sync_indir(sc);
            idle = false;
        }
        if (idle) cv_wait(&sc->sc_work_cv, &sc->sc_slock);
        idle = true;
        if ((sc->sc_flags & FSS_BS_THREAD) == 0) break;

        if (!FSS_ISPERSISTENT(sc) && fss_flush_one(sc, &rotor)) idle = false;

        struct buf* bp = bufq_get(sc->sc_bufq);
        if (bp == nullptr) continue;
        idle = false;
        int error = ENXIO;
        if (FSS_ISVALID(sc)) {
            mutex_exit(&sc->sc_slock);
            if (FSS_ISPERSISTENT(sc)) {
                error = fss_read_persistent(sc, bp);
            } else {
                disk_busy(sc->sc_dkdev);
                error = fss_read_snapshot(sc, bp);
                disk_unbusy(sc->sc_dkdev, error != 0 ? 0 : bp->b_bcount, 1);
            }
            mutex_enter(&sc->sc_slock);
        }
        mutex_exit(&sc->sc_slock);
        complete(bp, error);
        mutex_enter(&sc->sc_slock);
    }
    // What the cache still holds goes to the store too, so the store
    // stays readable after the unit is unconfigured.
    if (!FSS_ISPERSISTENT(sc)) {
        while (fss_flush_one(sc, &rotor)) {
        }
        fss_bs_sync_indir(sc);
    }
    // Nothing serves what is still queued once the thread is gone.
    while (struct buf* bp = bufq_get(sc->sc_bufq)) {
        mutex_exit(&sc->sc_slock);
        complete(bp, ENXIO);
        mutex_enter(&sc->sc_slock);
    }
    mutex_exit(&sc->sc_slock);
    kthread_exit(0);
}

void fss_softc_free(struct fss_softc* sc) {
    if (sc->sc_flags & FSS_BS_THREAD) {
        mutex_enter(&sc->sc_slock);
        sc->sc_flags &= ~FSS_BS_THREAD;
        cv_signal(&sc->sc_work_cv);
        mutex_exit(&sc->sc_slock);
        (void)kthread_join(sc->sc_bs_lwp);
        sc->sc_bs_lwp = nullptr;
        disk_detach(sc->sc_dkdev);
    }
    // The map cluster in memory goes with the state; a later snapshot on
    // this unit must not find it dirty.
    sc->sc_indir_dirty = 0;
    const size_t csize = cluster_size(sc);
    if (sc->sc_copied != nullptr) kmem_free(sc->sc_copied, bitmap_bytes(sc->sc_clcount));
    sc->sc_copied = nullptr;
    if (sc->sc_cache != nullptr) {
        for (int i = 0; i < sc->sc_cache_size; i++) {
            if (sc->sc_cache[i].fc_data != nullptr) kmem_free(sc->sc_cache[i].fc_data, csize);
            cv_destroy(&sc->sc_cache[i].fc_state_cv);
        }
        kmem_free(sc->sc_cache, sizeof(struct fss_cache) * static_cast<size_t>(sc->sc_cache_size));
    }
    sc->sc_cache = nullptr;
    if (sc->sc_indir_valid != nullptr)
        kmem_free(sc->sc_indir_valid, bitmap_bytes(static_cast<uint32_t>(sc->sc_indir_size)));
    sc->sc_indir_valid = nullptr;
    if (sc->sc_indir_data != nullptr) kmem_free(sc->sc_indir_data, csize);
    sc->sc_indir_data = nullptr;
}

int fss_softc_alloc(struct fss_softc* sc) {
    if (!FSS_ISPERSISTENT(sc)) {
        const size_t csize = cluster_size(sc);
        sc->sc_copied = static_cast<uint8_t*>(kmem_zalloc(bitmap_bytes(sc->sc_clcount), KM_SLEEPOK));
        if (sc->sc_copied == nullptr) return ENOMEM;
        sc->sc_cache = static_cast<struct fss_cache*>(
            kmem_zalloc(sizeof(struct fss_cache) * static_cast<size_t>(sc->sc_cache_size), KM_SLEEPOK));
        if (sc->sc_cache == nullptr) return ENOMEM;
        for (int i = 0; i < sc->sc_cache_size; i++) {
            sc->sc_cache[i].fc_type = FSS_CACHE_FREE;
            cv_init(&sc->sc_cache[i].fc_state_cv, "cowwait1");
        }
        for (int i = 0; i < sc->sc_cache_size; i++) {
            sc->sc_cache[i].fc_data = kmem_alloc(csize, KM_SLEEPOK);
            if (sc->sc_cache[i].fc_data == nullptr) return ENOMEM;
        }
        sc->sc_indir_valid =
            static_cast<uint8_t*>(kmem_zalloc(bitmap_bytes(static_cast<uint32_t>(sc->sc_indir_size)), KM_SLEEPOK));
        if (sc->sc_indir_valid == nullptr) return ENOMEM;
        sc->sc_indir_data = static_cast<uint32_t*>(kmem_zalloc(csize, KM_SLEEPOK));
        if (sc->sc_indir_data == nullptr) return ENOMEM;
    }
    mutex_enter(&sc->sc_slock);
    sc->sc_flags |= FSS_BS_THREAD;
    mutex_exit(&sc->sc_slock);
    const int error = kthread_create(kThreadPriority, KTHREAD_MUSTJOIN | KTHREAD_MPSAFE, nullptr, fss_bs_thread, sc,
                                     &sc->sc_bs_lwp, "%s", device_xname(sc->sc_dev));
    if (error != 0) {
        mutex_enter(&sc->sc_slock);
        sc->sc_flags &= ~FSS_BS_THREAD;
        mutex_exit(&sc->sc_slock);
        return error;
    }
    disk_attach(sc->sc_dkdev);
    return 0;
}

// log2 of a power-of-two block size 2^1 .. 2^31, or -1.
int block_shift(uint64_t bsize) {
    for (int shift = 1; shift <= FSS_CLSHIFT_MAX; shift++)
        if ((1ull << shift) == bsize) return shift;
    return -1;
}

// The snapshot hands out every block of the disk below, read with the
// kernel's rights: whoever configures it must be allowed to read that disk
// raw, whatever the mode of the unit's own node.
int fss_authorize(struct mount* mp, kauth_cred_t cred) {
    struct vnode* devvp = nullptr;
    int error = spec_node_lookup_by_mount(mp, &devvp);
    if (error != 0) return error;
    error = kauth_authorize_device_spec(cred, KAUTH_REQ_DEVICE_RAWIO_SPEC_READ, devvp);
    if (error == 0 && kauth_authorize_generic(cred, KAUTH_GENERIC_ISROOT, nullptr) != 0) {
        (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
        if (VOP_ACCESS(devvp, VREAD, cred) != 0) error = EACCES;
        (void)VOP_UNLOCK(devvp);
    }
    vrele(devvp);
    return error;
}

void fss_release_store(struct fss_softc* sc, struct lwp* l) {
    if (sc->sc_bs_vp != nullptr) {
        if (FSS_ISPERSISTENT(sc))
            vrele(sc->sc_bs_vp);
        else
            (void)vn_close(sc->sc_bs_vp, FREAD | FWRITE, l->l_cred);
    }
    sc->sc_bs_vp = nullptr;
}

int fss_create_persistent(struct fss_softc* sc, const struct fss_set* fss, struct vnode* vp) {
    sc->sc_flags |= FSS_PERSISTENT;
    sc->sc_bs_vp = vp;
    const int bshift = block_shift(sc->sc_mount->mnt_stat.f_iosize);
    if (bshift < 0) return EINVAL;
    sc->sc_bs_bshift = bshift;
    sc->sc_bs_bmask = static_cast<uint32_t>((1ull << bshift) - 1);
    sc->sc_clshift = 0;
    sc->sc_clmask = 0;
    if (fss->fss_flags & FSS_UNLINK_ON_CREATE) {
        const int error = do_sys_unlink(fss->fss_bstore, UIO_USERSPACE);
        if (error != 0) return error;
    }
    struct timespec ts{};
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    int error = VFS_SNAPSHOT(sc->sc_mount, vp, &ts);
    (void)VOP_UNLOCK(vp);
    if (error != 0) return error;
    sc->sc_time.tv_sec = ts.tv_sec;
    sc->sc_time.tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    error = fss_softc_alloc(sc);
    if (error != 0) return error;
    mutex_guard g(&sc->sc_slock);
    sc->sc_flags |= FSS_ACTIVE;
    return 0;
}

int fss_create_cluster(struct fss_softc* sc, const struct fss_set* fss, struct lwp* l) {
    struct vnode* devvp = nullptr;
    int error = spec_node_lookup_by_mount(sc->sc_mount, &devvp);
    if (error != 0) return error;
    sc->sc_bdev = devvp->v_specnode->sp_rdev;
    uint64_t numsec = 0;
    unsigned secsize = 0;
    error = getdisksize(devvp, &numsec, &secsize);
    vrele(devvp);
    if (error != 0) return error;
    const uint64_t devsize = numsec * secsize;

    struct pathbuf* pb = nullptr;
    error = pathbuf_copyin(fss->fss_bstore, &pb);
    if (error != 0) return error;
    struct namei_request nd = {};
    nd.pathbuf = pb;
    nd.comp.cred = l->l_cred;
    error = vn_open(&nd, FREAD | FWRITE, 0);
    pathbuf_destroy(pb);
    if (error != 0) return error;
    sc->sc_bs_vp = nd.result_vp;
    (void)VOP_UNLOCK(sc->sc_bs_vp);
    if (sc->sc_bs_vp->v_type != VREG && sc->sc_bs_vp->v_type != VCHR) return EINVAL;
    if (fss->fss_flags & FSS_UNLINK_ON_CREATE) {
        error = do_sys_unlink(fss->fss_bstore, UIO_USERSPACE);
        if (error != 0) return error;
    }
    int bshift = kMinClusterShift;
    if (sc->sc_bs_vp->v_type == VREG) {
        bshift = block_shift(sc->sc_bs_vp->v_mount->mnt_stat.f_iosize);
        if (bshift < 0) return EINVAL;
    }
    sc->sc_bs_bshift = bshift;
    sc->sc_bs_bmask = static_cast<uint32_t>((1ull << bshift) - 1);

    struct fss_geometry g;
    error = fss_cluster_geometry(devsize, bshift, fss->fss_csize, &g);
    if (error != 0) return error;
    sc->sc_clshift = g.clshift;
    sc->sc_clmask = g.clmask;
    sc->sc_clcount = g.clcount;
    sc->sc_clresid = g.clresid;
    sc->sc_cache_size = g.cache_size;
    sc->sc_indir_size = g.indir_size;
    sc->sc_clnext = static_cast<uint32_t>(g.indir_size);
    sc->sc_indir_cur = 0;
    sc->sc_indir_dirty = 0;

    error = fss_softc_alloc(sc);
    if (error != 0) return error;
    error = vfs_suspend(sc->sc_mount, 0);
    if (error != 0) return error;
    microtime(&sc->sc_time);
    error = fscow_establish(sc->sc_mount, fss_copy_on_write, sc);
    if (error == 0) {
        mutex_guard lg(&sc->sc_slock);
        sc->sc_flags |= FSS_ACTIVE;
    }
    vfs_resume(sc->sc_mount);
    if (error != 0) return error;
    aprint_debug_dev(sc->sc_dev, "%s snapshot active\n", sc->sc_mntname);
    aprint_debug_dev(sc->sc_dev, "%u clusters of %u, %u cache slots, %u indir clusters\n",
                     static_cast<unsigned>(sc->sc_clcount), static_cast<unsigned>(cluster_size(sc)),
                     static_cast<unsigned>(sc->sc_cache_size), static_cast<unsigned>(sc->sc_indir_size));
    return 0;
}

int fss_create_snapshot(struct fss_softc* sc, const struct fss_set* fss, struct lwp* l) {
    struct vnode* vp = nullptr;
    int error = namei_simple_user(fss->fss_mount, NSM_FOLLOW_NOEMULROOT, &vp);
    if (error != 0) return error;
    if ((vp->v_vflag & VV_ROOT) == 0) {
        vrele(vp);
        return EINVAL;
    }
    sc->sc_mount = vp->v_mount;
    strlcpy(sc->sc_mntname, sc->sc_mount->mnt_stat.f_mntonname, sizeof sc->sc_mntname);
    vrele(vp);

    error = fss_authorize(sc->sc_mount, l->l_cred);
    if (error == 0) error = namei_simple_user(fss->fss_bstore, NSM_FOLLOW_NOEMULROOT, &vp);
    if (error == 0) {
        if (vp->v_type == VREG && vp->v_mount == sc->sc_mount) {
            error = fss_create_persistent(sc, fss, vp);
        } else {
            const bool usable = vp->v_type == VREG || vp->v_type == VCHR;
            vrele(vp);
            error = usable ? fss_create_cluster(sc, fss, l) : EINVAL;
        }
    }
    if (error == 0) return 0;

    fss_softc_free(sc);
    fss_release_store(sc, l);
    sc->sc_flags &= ~FSS_PERSISTENT;
    sc->sc_mount = nullptr;
    sc->sc_bdev = NODEV;
    return error;
}

int fss_delete_snapshot(struct fss_softc* sc, struct lwp* l) {
    struct mount* mp;
    {
        mutex_guard g(&sc->sc_slock);
        mp = sc->sc_mount;
    }
    // The unmount hook clears sc_mount once it has taken the handler off.
    if (!FSS_ISPERSISTENT(sc) && mp != nullptr) (void)fscow_disestablish(mp, fss_copy_on_write, sc);
    {
        mutex_guard g(&sc->sc_slock);
        sc->sc_flags &= ~(FSS_ACTIVE | FSS_ERROR);
        sc->sc_mount = nullptr;
        sc->sc_bdev = NODEV;
    }
    fss_softc_free(sc);
    fss_release_store(sc, l);
    sc->sc_flags &= ~FSS_PERSISTENT;
    return 0;
}

void fill_status(const struct fss_softc* sc, struct fss_get* out) {
    memset(out, 0, sizeof *out);
    memcpy(out->fsg_mount, sc->sc_mntname, sizeof out->fsg_mount);
    out->fsg_time_sec = sc->sc_time.tv_sec;
    out->fsg_time_usec = static_cast<int32_t>(sc->sc_time.tv_usec);
    if (!FSS_ISPERSISTENT(sc)) {
        out->fsg_csize = cluster_size(sc);
        out->fsg_mount_size = sc->sc_clcount;
        out->fsg_bs_size = sc->sc_clnext;
    }
}

// ---- Autoconfiguration.

int fss_match(device_t, struct cfdata*, void*) { return 1; }

void fss_attach(device_t, device_t self, void*) {
    auto* sc = static_cast<struct fss_softc*>(device_private(self));
    sc->sc_dev = self;
    sc->sc_bdev = NODEV;
    mutex_init(&sc->sc_slock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&sc->sc_work_cv, "fssbs");
    cv_init(&sc->sc_cache_cv, "cowwait");
    if (bufq_alloc(&sc->sc_bufq, "fcfs", 0) != 0) panic("fss_attach: no fcfs queue");
    sc->sc_dkdev = static_cast<struct disk*>(kmem_zalloc(sizeof(struct disk), KM_SLEEPOK));
    disk_init(sc->sc_dkdev, device_xname(self), nullptr);
    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler\n");
    // The hooks stay once attached: the VFS calls them holding its hook
    // lock and they take fss_device_lock, which the last close holds when
    // it detaches a unit, so taking them off there could deadlock with an
    // unmount.  With no unit they find nothing to do.
    static bool hooks_attached;
    fss_num_attached++;
    if (!hooks_attached) hooks_attached = vfs_hooks_attach(&fss_vfs_hooks) == 0;
}

int fss_detach(device_t self, int) {
    auto* sc = static_cast<struct fss_softc*>(device_private(self));
    if (sc->sc_flags & FSS_ACTIVE) return EBUSY;
    fss_num_attached--;
    pmf_device_deregister(self);
    mutex_destroy(&sc->sc_slock);
    mutex_destroy(&sc->sc_lock);
    cv_destroy(&sc->sc_work_cv);
    cv_destroy(&sc->sc_cache_cv);
    bufq_drain(sc->sc_bufq);
    bufq_free(sc->sc_bufq);
    disk_destroy(sc->sc_dkdev);
    kmem_free(sc->sc_dkdev, sizeof(struct disk));
    sc->sc_dkdev = nullptr;
    return 0;
}

int fss_size(dev_t) { return -1; }
int fss_dump(dev_t, int64_t, void*, size_t) { return EROFS; }

}  // namespace

extern "C" {

struct cfattach fss_ca = {
    "fss", {}, sizeof(struct fss_softc), DEVF_PRIV_ALLOC, fss_match, fss_attach, fss_detach,
    nullptr, nullptr, nullptr,
};

void fssattach(int) {
    mutex_init(&fss_device_lock, MUTEX_DEFAULT, SPL_NONE);
    // The compiled configuration may have registered the attachment already.
    const int error = config_cfattach_attach(fss_cd.cd_name, &fss_ca);
    if (error != 0 && error != EEXIST) aprint_error("%s: unable to register\n", fss_cd.cd_name);
}

int fss_cluster_geometry(uint64_t devsize, int bs_bshift, int csize, struct fss_geometry* g) {
    if (devsize == 0) return EINVAL;
    uint64_t wanted = csize <= 0 ? kDefaultClusterSize : static_cast<uint64_t>(csize);
    if (devsize / wanted > FSS_CLUSTER_MAX) wanted = devsize / FSS_CLUSTER_MAX + 1;
    int shift = bs_bshift < kMinClusterShift ? kMinClusterShift : bs_bshift;
    while (shift <= FSS_CLSHIFT_MAX && (1ull << shift) < wanted) shift++;
    if (shift > FSS_CLSHIFT_MAX) return EINVAL;
    const uint64_t mask = (1ull << shift) - 1;
    g->clshift = shift;
    g->clmask = static_cast<uint32_t>(mask);
    g->clcount = static_cast<uint32_t>(((devsize - 1) >> shift) + 1);
    g->clresid = static_cast<long>(((devsize - 1) & mask) + 1);
    g->cache_size = mask + 1 <= 8192 ? 32 : mask + 1 <= 65536 ? 8 : 4;
    g->indir_size = static_cast<int>(((static_cast<uint64_t>(g->clcount) * 4) >> shift) + 1);
    return 0;
}

int fss_open(dev_t dev, int, int mode, struct lwp*) {
    const uint32_t unit = DISK_MINOR(dev);
    if (unit > INT16_MAX) return ENXIO;  // beyond what a configuration record names
    mutex_guard dg(&fss_device_lock);
    struct fss_softc* sc = fss_unit(dev);
    if (sc == nullptr) {
        sc = static_cast<struct fss_softc*>(dk_attach_pseudo_unit(&fss_cd, &fss_ca, static_cast<int16_t>(unit)));
        if (sc == nullptr) return ENOMEM;
    }
    mutex_guard g(&sc->sc_slock);
    sc->sc_flags |= mode == S_IFCHR ? FSS_CDEV_OPEN : FSS_BDEV_OPEN;
    return 0;
}

int fss_close(dev_t dev, int, int mode, struct lwp* l) {
    mutex_guard dg(&fss_device_lock);
    struct fss_softc* sc = fss_unit(dev);
    if (sc == nullptr) return ENXIO;
    const int mine = mode == S_IFCHR ? FSS_CDEV_OPEN : FSS_BDEV_OPEN;
    const int other = mode == S_IFCHR ? FSS_BDEV_OPEN : FSS_CDEV_OPEN;
    int error = 0;
    mutex_enter(&sc->sc_slock);
    if (sc->sc_flags & other) {
        sc->sc_flags &= ~mine;
        mutex_exit(&sc->sc_slock);
        return 0;
    }
    while ((sc->sc_flags & FSS_ACTIVE) && (sc->sc_uflags & FSS_UNCONFIG_ON_CLOSE)) {
        sc->sc_uflags &= ~FSS_UNCONFIG_ON_CLOSE;
        mutex_exit(&sc->sc_slock);
        error = fss_ioctl(dev, FSSIOCCLR, nullptr, FWRITE, l);
        mutex_enter(&sc->sc_slock);
    }
    const bool active = (sc->sc_flags & FSS_ACTIVE) != 0;
    mutex_exit(&sc->sc_slock);
    if (active) return error;
    struct cfdata* cf = device_cfdata(sc->sc_dev);
    error = config_detach(sc->sc_dev, CFDETACH_QUIET);
    if (error == 0) kmem_free(cf, sizeof *cf);
    return error;
}

int fss_read(dev_t dev, struct uio* uio, int) { return physio(fss_strategy, nullptr, dev, B_READ, minphys, uio); }

int fss_write(dev_t dev, struct uio* uio, int) { return physio(fss_strategy, nullptr, dev, 0, minphys, uio); }

void fss_strategy(struct buf* bp) {
    struct fss_softc* sc = fss_unit(bp->b_dev);
    if (sc == nullptr) {
        bp->b_error = ENXIO;
        bp->b_resid = bp->b_bcount;
        biodone(bp);
        return;
    }
    mutex_enter(&sc->sc_slock);
    int error = 0;
    if ((bp->b_flags & B_READ) == 0)
        error = EROFS;
    else if (!FSS_ISVALID(sc))
        error = ENXIO;
    else if (bp->b_blkno < 0 || bp->b_blkno > INT64_MAX / DEV_BSIZE)
        error = EINVAL;
    if (error != 0) {
        mutex_exit(&sc->sc_slock);
        bp->b_error = error;
        bp->b_resid = bp->b_bcount;
        biodone(bp);
        return;
    }
    // Requests end at the device's end, as on any disk.
    if (!FSS_ISPERSISTENT(sc) && bounds_check_with_mediasize(bp, DEV_BSIZE, device_bytes(sc) / DEV_BSIZE) <= 0) {
        mutex_exit(&sc->sc_slock);
        if (bp->b_error != 0) bp->b_resid = bp->b_bcount;
        biodone(bp);
        return;
    }
    bp->b_rawblkno = bp->b_blkno;
    bufq_put(sc->sc_bufq, bp);
    cv_signal(&sc->sc_work_cv);
    mutex_exit(&sc->sc_slock);
}

int fss_copy_on_write(void* arg, struct buf* bp, bool) {
    auto* sc = static_cast<struct fss_softc*>(arg);
    uint32_t cl = 0, ch = 0;
    {
        mutex_guard g(&sc->sc_slock);
        if (!FSS_ISVALID(sc)) return 0;
        if (!cluster_range(sc, bp->b_blkno, bp->b_bcount, &cl, &ch)) return 0;
        // The page daemon must not wait for a copy.
        if (curlwp == uvm.pagedaemon_lwp) {
            for (uint32_t c = cl; c <= ch; c++)
                if (!bit_isset(sc->sc_copied, c)) return ENOMEM;
        }
    }
    for (uint32_t c = cl; c <= ch; c++) {
        const int error = fss_read_cluster(sc, c);
        if (error != 0) return error;
    }
    return 0;
}

int fss_ioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct fss_softc* sc = fss_unit(dev);
    if (sc == nullptr) return ENXIO;
    switch (cmd) {
    case FSSIOCSET:
    case FSSIOCSET50: {
        struct fss_set fss{};
        if (cmd == FSSIOCSET) {
            fss = *static_cast<const struct fss_set*>(data);
        } else {
            const auto* old = static_cast<const struct fss_set50*>(data);
            fss.fss_mount = old->fss_mount;
            fss.fss_bstore = old->fss_bstore;
            fss.fss_csize = old->fss_csize;
        }
        mutex_guard g(&sc->sc_lock);
        if ((flag & FWRITE) == 0) return EPERM;
        if (sc->sc_flags & FSS_ACTIVE) return EBUSY;
        const int error = fss_create_snapshot(sc, &fss, l);
        if (error == 0) {
            mutex_guard sg(&sc->sc_slock);
            sc->sc_uflags = fss.fss_flags;
        }
        return error;
    }
    case FSSIOCCLR: {
        mutex_guard g(&sc->sc_lock);
        if ((flag & FWRITE) == 0) return EPERM;
        if ((sc->sc_flags & FSS_ACTIVE) == 0) return ENXIO;
        return fss_delete_snapshot(sc, l);
    }
    case FSSIOCGET:
    case FSSIOCGET50: {
        mutex_guard g(&sc->sc_lock);
        if ((sc->sc_flags & FSS_ACTIVE) == 0) return ENXIO;
        struct fss_get st;
        fill_status(sc, &st);
        if (cmd == FSSIOCGET) {
            *static_cast<struct fss_get*>(data) = st;
        } else {
            auto* out = static_cast<struct fss_get50*>(data);
            memset(out, 0, sizeof *out);
            memcpy(out->fsg_mount, st.fsg_mount, sizeof out->fsg_mount);
            out->fsg_time_sec = static_cast<int32_t>(st.fsg_time_sec);
            out->fsg_time_usec = st.fsg_time_usec;
            out->fsg_csize = st.fsg_csize;
            out->fsg_mount_size = st.fsg_mount_size;
            out->fsg_bs_size = st.fsg_bs_size;
        }
        return 0;
    }
    case FSSIOFSET: {
        mutex_guard g(&sc->sc_slock);
        sc->sc_uflags = *static_cast<const int*>(data);
        return 0;
    }
    case FSSIOFGET:
        *static_cast<int*>(data) = sc->sc_uflags;
        return 0;
    default:
        return EINVAL;
    }
}

// A file system going away takes its snapshots' validity with it; the
// copy-on-write handler comes off now, while the mount still exists.
void fss_unmount_hook(struct mount* mp) {
    mutex_guard dg(&fss_device_lock);
    for (int i = 0; i < fss_cd.cd_ndevs; i++) {
        auto* sc = static_cast<struct fss_softc*>(device_lookup_private(&fss_cd, i));
        if (sc == nullptr) continue;
        mutex_guard cg(&sc->sc_lock);
        bool mine;
        {
            mutex_guard sg(&sc->sc_slock);
            mine = (sc->sc_flags & FSS_ACTIVE) && sc->sc_mount == mp;
            if (mine) fss_error(sc, "forced unmount");
        }
        if (!mine) continue;
        if (!FSS_ISPERSISTENT(sc)) (void)fscow_disestablish(mp, fss_copy_on_write, sc);
        mutex_guard sg(&sc->sc_slock);
        sc->sc_mount = nullptr;
    }
}

const struct bdevsw fss_bdevsw = {
    .d_open = fss_open,
    .d_close = fss_close,
    .d_strategy = fss_strategy,
    .d_ioctl = fss_ioctl,
    .d_dump = fss_dump,
    .d_psize = fss_size,
    .d_discard = enodev,
    .d_flag = DEVSW_DISK | DEVSW_MPSAFE,
};

const struct cdevsw fss_cdevsw = {
    .d_open = fss_open,
    .d_close = fss_close,
    .d_read = fss_read,
    .d_write = fss_write,
    .d_ioctl = fss_ioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = seltrue,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = seltrue_kqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_DISK | DEVSW_MPSAFE,
};

}  // extern "C"
