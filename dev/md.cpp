// The memory disk (dev/mdvar.h).  A unit exists from the first open of its
// raw partition to the last close while it is not configured.  Kernel
// memory units copy under the unit lock in the strategy routine; a user
// memory unit queues its requests for the serving thread, which sleeps in
// its configuring request and copies between each buffer and its own
// address space.

#include "dev/mdvar.h"

#include <machine/param.h>

#include "dev/dkvar.h"
#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/conf.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/pmf.h"
#include "sys/poll.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_pdpolicy.h"

extern "C" {
kmutex_t md_device_lock;
}

namespace {

const struct dkdriver mddkdriver = {mdstrategy, nullptr};

struct md_softc* md_unit(dev_t dev) {
    return static_cast<struct md_softc*>(device_lookup_private(&md_cd, static_cast<int>(DISKUNIT(dev))));
}

bool configured(const struct md_softc* sc) { return sc->sc_md.md_type != MD_UNCONFIGURED; }

void fail(struct buf* bp, int error) {
    bp->b_error = error;
    bp->b_resid = bp->b_bcount;
}

// The byte offset of a request on a disk of size bytes and how much of it
// lies on the disk; false when it starts at or past the end.  b_blkno is
// not negative.
bool md_span(const struct buf* bp, size_t size, size_t* offp, size_t* np) {
    const uint64_t sectors = (static_cast<uint64_t>(size) + DEV_BSIZE - 1) / DEV_BSIZE;
    if (static_cast<uint64_t>(bp->b_blkno) >= sectors) return false;
    const size_t off = static_cast<size_t>(bp->b_blkno) * DEV_BSIZE;
    const size_t left = size - off;
    *offp = off;
    *np = static_cast<size_t>(bp->b_resid) < left ? static_cast<size_t>(bp->b_resid) : left;
    return true;
}

// A request on kernel memory.  sc_lock held.
void md_kmem_io(struct md_softc* sc, struct buf* bp) {
    bp->b_resid = bp->b_bcount;
    const bool read = (bp->b_flags & B_READ) != 0;
    size_t off = 0, n = 0;
    if (!md_span(bp, sc->sc_md.md_size, &off, &n)) {
        // Reads see the end of the medium; writes there fail.
        if (!read) bp->b_error = EIO;
        return;
    }
    char* mem = static_cast<char*>(sc->sc_md.md_addr) + off;
    disk_busy(&sc->sc_dkdev);
    // kcopy moves blocks of words, several times faster than memcpy here;
    // both sides are kernel memory, so it does not fault.
    const int error = read ? kcopy(mem, bp->b_data, n) : kcopy(bp->b_data, mem, n);
    if (error != 0) {
        bp->b_error = error;
        disk_unbusy(&sc->sc_dkdev, 0, read);
        return;
    }
    disk_unbusy(&sc->sc_dkdev, static_cast<long>(n), read);
    bp->b_resid -= static_cast<int>(n);
}

// A request on the server's memory, copied by the server itself.  sc_lock
// not held; md is the unit's configuration, which only the server changes
// while it serves.
void md_umem_io(struct md_softc* sc, const struct md_conf* md, struct buf* bp) {
    bp->b_resid = bp->b_bcount;
    const bool read = (bp->b_flags & B_READ) != 0;
    size_t off = 0, n = 0;
    if (!md_span(bp, md->md_size, &off, &n)) {
        if (!read) bp->b_error = EIO;
        return;
    }
    char* mem = static_cast<char*>(md->md_addr) + off;
    disk_busy(&sc->sc_dkdev);
    const int error = read ? copyin(mem, bp->b_data, n) : copyout(bp->b_data, mem, n);
    if (error != 0) {
        // Only this request fails; the server goes on.
        bp->b_error = error;
        disk_unbusy(&sc->sc_dkdev, 0, read);
        return;
    }
    disk_unbusy(&sc->sc_dkdev, static_cast<long>(n), read);
    bp->b_resid -= static_cast<int>(n);
}

// The in-core label of a unit of md_size bytes: the sector count, a made-up
// geometry and 'a' and the raw partition covering the whole disk.
void md_set_disklabel(struct md_softc* sc) {
    struct disklabel* lp = sc->sc_dkdev.dk_label;
    memset(lp, 0, sizeof *lp);
    const uint32_t sectors = static_cast<uint32_t>(sc->sc_md.md_size / DEV_BSIZE);
    lp->d_sector_size = DEV_BSIZE;
    lp->d_sectors_per_unit = sectors;
    if (sectors < 2048) {
        lp->d_sectors_per_track = 1;
        lp->d_tracks_per_cylinder = 1;
        lp->d_cylinders = sectors;
        lp->d_sectors_per_cylinder = 1;
    } else {
        lp->d_sectors_per_track = 32;
        lp->d_tracks_per_cylinder = 64;
        lp->d_cylinders = static_cast<uint32_t>(sc->sc_md.md_size / 1048576);
        lp->d_sectors_per_cylinder = 2048;
    }
    strlcpy(lp->d_type_name, "md", sizeof lp->d_type_name);
    lp->d_drive_type = 0;
    strlcpy(lp->d_pack_name, "fictitious", sizeof lp->d_pack_name);
    lp->d_partitions[0].p_offset = 0;
    lp->d_partitions[0].p_size = sectors;
    lp->d_partitions[0].p_fs_type = FS_BSDFFS;
    lp->d_partitions[RAW_PART].p_offset = 0;
    lp->d_partitions[RAW_PART].p_size = sectors;
    lp->d_partitions[RAW_PART].p_fs_type = FS_UNUSED;
    lp->d_flags = 0;
    lp->d_magic = DISKMAGIC;
    lp->d_magic2 = DISKMAGIC;
    lp->d_rpm = 3600;
    lp->d_interleave = 1;
    lp->d_partition_count = RAW_PART + 1;
    lp->d_checksum = dkcksum(lp);
}

void md_unconfigure(struct md_softc* sc) {
    sc->sc_md.md_addr = nullptr;
    sc->sc_md.md_size = 0;
    sc->sc_md.md_type = MD_UNCONFIGURED;
}

// Wired kernel memory of size bytes can come from what is free or can be
// freed; a request for more would wait for ever, so it is refused at once.
bool md_kmem_fits(size_t size) {
    const uint64_t pages = (static_cast<uint64_t>(size) + PAGE_SIZE - 1) / PAGE_SIZE;
    int active = 0, inactive = 0;
    uvmpdpol_estimatepageable(&active, &inactive);
    const int64_t avail = static_cast<int64_t>(uvmexp.free) + active + inactive - uvmexp.reserve_kernel -
                          uvmexp.free_target;
    return avail > 0 && pages <= static_cast<uint64_t>(avail);
}

// Kernel memory the driver allocates.  sc_lock held, dropped while
// allocating.
int md_conf_kmem(struct md_softc* sc, const struct md_conf* req) REQUIRES(sc->sc_lock) {
    if (req->md_size == 0) return EINVAL;
    mutex_exit(&sc->sc_lock);
    vaddr_t va = 0;
    if (md_kmem_fits(req->md_size))
        va = uvm_km_alloc(kernel_map, req->md_size, 0, UVM_KMF_WIRED | UVM_KMF_ZERO | UVM_KMF_CANFAIL);
    mutex_enter(&sc->sc_lock);
    if (va == 0) return ENOMEM;
    if (configured(sc)) {
        mutex_exit(&sc->sc_lock);
        uvm_km_free(kernel_map, va, req->md_size, UVM_KMF_WIRED);
        mutex_enter(&sc->sc_lock);
        return EINVAL;
    }
    sc->sc_md.md_addr = reinterpret_cast<void*>(va);
    sc->sc_md.md_size = req->md_size;
    sc->sc_md.md_type = MD_KMEM_ALLOCATED;
    md_set_disklabel(sc);
    return 0;
}

// The calling thread serves the unit from its own memory until a signal
// ends the wait for work; the wait's error.  sc_lock held.
int md_serve(struct md_softc* sc, const struct md_conf* req) REQUIRES(sc->sc_lock) {
    const uint64_t end = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(req->md_addr)) + req->md_size;
    if (end >= MD_UMEM_LIMIT) return EINVAL;
    sc->sc_md.md_addr = req->md_addr;
    sc->sc_md.md_size = req->md_size;
    sc->sc_md.md_type = MD_UMEM_SERVER;
    md_set_disklabel(sc);
    const struct md_conf md = sc->sc_md;
    int error = 0;
    for (;;) {
        struct buf* bp = bufq_get(sc->sc_buflist);
        if (bp == nullptr) {
            error = cv_wait_sig(&sc->sc_cv, &sc->sc_lock);
            if (error != 0) break;
            continue;
        }
        mutex_exit(&sc->sc_lock);
        md_umem_io(sc, &md, bp);
        biodone(bp);
        mutex_enter(&sc->sc_lock);
    }
    md_unconfigure(sc);
    // Nobody serves what came in meanwhile; its writers and readers must
    // not wait for ever.  Completed with the lock let go: a completion may
    // start the next request.
    struct buf* left = nullptr;
    while (struct buf* bp = bufq_get(sc->sc_buflist)) {
        bp->b_actq.tqe_next = left;
        left = bp;
    }
    mutex_exit(&sc->sc_lock);
    while (left != nullptr) {
        struct buf* bp = left;
        left = bp->b_actq.tqe_next;
        fail(bp, EIO);
        biodone(bp);
    }
    mutex_enter(&sc->sc_lock);
    return error;
}

// sc_lock held.
int md_set_conf(struct md_softc* sc, const struct md_conf* req, int flag, struct lwp* l) REQUIRES(sc->sc_lock) {
    // Configuring takes wired kernel memory or hands the caller every
    // request of the unit: a writable descriptor and privilege.
    if ((flag & FWRITE) == 0) return EBADF;
    if (kauth_authorize_generic(l->l_cred, KAUTH_GENERIC_ISROOT, nullptr) != 0) return EPERM;
    if (configured(sc)) return EINVAL;
    switch (req->md_type) {
    case MD_KMEM_ALLOCATED:
        return md_conf_kmem(sc, req);
    case MD_UMEM_SERVER:
        return md_serve(sc, req);
    default:
        return EINVAL;
    }
}

// ---- Autoconfiguration.

int md_match(device_t, struct cfdata*, void*) { return 1; }

void md_attach(device_t, device_t self, void*) {
    auto* sc = static_cast<struct md_softc*>(device_private(self));
    sc->sc_dev = self;
    md_unconfigure(sc);
    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&sc->sc_cv, "mdidle");
    if (bufq_alloc(&sc->sc_buflist, "fcfs", 0) != 0) panic("md_attach: no fcfs queue");
    disk_init(&sc->sc_dkdev, device_xname(self), &mddkdriver);
    disk_attach(&sc->sc_dkdev);
    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler\n");
}

int md_detach(device_t self, int flags) {
    auto* sc = static_cast<struct md_softc*>(device_private(self));
    {
        mutex_guard g(&sc->sc_lock);
        // A server sleeps on this unit's records: not even a forced detach
        // may pull them away.
        if (sc->sc_md.md_type == MD_UMEM_SERVER) return EBUSY;
        bool open;
        {
            mutex_guard og(&sc->sc_dkdev.dk_openlock);
            open = sc->sc_dkdev.dk_openmask != 0;
        }
        if ((open || configured(sc)) && (flags & CFDETACH_FORCE) == 0) return EBUSY;
    }
    pmf_device_deregister(self);
    // The memory this driver allocated goes with the unit.
    if (sc->sc_md.md_type == MD_KMEM_ALLOCATED)
        uvm_km_free(kernel_map, reinterpret_cast<vaddr_t>(sc->sc_md.md_addr), sc->sc_md.md_size, UVM_KMF_WIRED);
    md_unconfigure(sc);
    disk_detach(&sc->sc_dkdev);
    disk_destroy(&sc->sc_dkdev);
    bufq_drain(sc->sc_buflist);
    bufq_free(sc->sc_buflist);
    mutex_destroy(&sc->sc_lock);
    cv_destroy(&sc->sc_cv);
    return 0;
}

uint32_t open_bit(dev_t dev) { return 1u << DISKPART(dev); }

}  // namespace

extern "C" {

struct cfattach md_ca = {
    "md", {}, sizeof(struct md_softc), DEVF_PRIV_ALLOC, md_match, md_attach, md_detach, nullptr, nullptr, nullptr,
};

void mdattach(int) {
    mutex_init(&md_device_lock, MUTEX_DEFAULT, SPL_NONE);
    // The compiled configuration may have registered the attachment already.
    const int error = config_cfattach_attach(md_cd.cd_name, &md_ca);
    if (error != 0 && error != EEXIST) aprint_error("%s: cfattach_attach failed\n", md_cd.cd_name);
}

int mdopen(dev_t dev, int, int fmt, struct lwp*) {
    const uint32_t unit = DISKUNIT(dev);
    const uint32_t part = DISKPART(dev);
    // Beyond what a configuration record or an open mask can name.
    if (unit > INT16_MAX || part >= MAXPARTITIONS) return ENXIO;
    mutex_guard dg(&md_device_lock);
    struct md_softc* sc = md_unit(dev);
    if (sc == nullptr) {
        if (part != RAW_PART) return ENXIO;
        sc = static_cast<struct md_softc*>(dk_attach_pseudo_unit(&md_cd, &md_ca, static_cast<int16_t>(unit)));
        if (sc == nullptr) return ENOMEM;
    } else if (part != RAW_PART) {
        mutex_guard g(&sc->sc_lock);
        if (!configured(sc)) return ENXIO;
    }
    struct disk* dk = &sc->sc_dkdev;
    mutex_guard og(&dk->dk_openlock);
    if (fmt == S_IFCHR)
        dk->dk_copenmask |= open_bit(dev);
    else
        dk->dk_bopenmask |= open_bit(dev);
    dk->dk_openmask = dk->dk_copenmask | dk->dk_bopenmask;
    return 0;
}

int mdclose(dev_t dev, int, int fmt, struct lwp*) {
    if (DISKPART(dev) >= MAXPARTITIONS) return ENXIO;
    // The unit lock first, so an open between the last close and the
    // removal cannot make the removal fail.
    mutex_guard dg(&md_device_lock);
    struct md_softc* sc = md_unit(dev);
    if (sc == nullptr) return ENXIO;
    struct disk* dk = &sc->sc_dkdev;
    {
        mutex_guard og(&dk->dk_openlock);
        if (fmt == S_IFCHR)
            dk->dk_copenmask &= ~open_bit(dev);
        else
            dk->dk_bopenmask &= ~open_bit(dev);
        dk->dk_openmask = dk->dk_copenmask | dk->dk_bopenmask;
        if (dk->dk_openmask != 0) return 0;
    }
    struct cfdata* cf = device_cfdata(sc->sc_dev);
    const int error = config_detach(sc->sc_dev, CFDETACH_QUIET);
    if (error == 0) kmem_free(cf, sizeof *cf);
    return error;
}

int mdread(dev_t dev, struct uio* uio, int) {
    struct md_softc* sc = md_unit(dev);
    if (sc == nullptr) return ENXIO;
    {
        mutex_guard g(&sc->sc_lock);
        if (!configured(sc)) return ENXIO;
    }
    return physio(mdstrategy, nullptr, dev, B_READ, minphys, uio);
}

int mdwrite(dev_t dev, struct uio* uio, int) {
    struct md_softc* sc = md_unit(dev);
    if (sc == nullptr) return ENXIO;
    {
        mutex_guard g(&sc->sc_lock);
        if (!configured(sc)) return ENXIO;
    }
    return physio(mdstrategy, nullptr, dev, B_WRITE, minphys, uio);
}

int mdsize(dev_t dev) {
    struct md_softc* sc = md_unit(dev);
    if (sc == nullptr) return 0;
    mutex_guard g(&sc->sc_lock);
    if (!configured(sc)) return 0;
    return static_cast<int>(sc->sc_md.md_size / DEV_BSIZE);
}

void mdstrategy(struct buf* bp) {
    struct md_softc* sc = md_unit(bp->b_dev);
    if (sc == nullptr) {
        fail(bp, ENXIO);
        biodone(bp);
        return;
    }
    if (bp->b_blkno < 0 || bp->b_bcount < 0) {
        fail(bp, EINVAL);
        biodone(bp);
        return;
    }
    mutex_enter(&sc->sc_lock);
    switch (sc->sc_md.md_type) {
    case MD_UNCONFIGURED:
        fail(bp, ENXIO);
        break;
    case MD_KMEM_FIXED:
    case MD_KMEM_ALLOCATED:
        md_kmem_io(sc, bp);
        break;
    case MD_UMEM_SERVER:
        bufq_put(sc->sc_buflist, bp);
        cv_signal(&sc->sc_cv);
        mutex_exit(&sc->sc_lock);
        return;
    default:
        fail(bp, EIO);
        break;
    }
    mutex_exit(&sc->sc_lock);
    biodone(bp);
}

int mdioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct md_softc* sc = md_unit(dev);
    if (sc == nullptr) return ENXIO;
    const uint32_t part = DISKPART(dev);
    if (part >= MAXPARTITIONS) return ENXIO;
    mutex_guard g(&sc->sc_lock);
    if (configured(sc)) {
        switch (cmd) {
        case DIOCGDINFO:
            *static_cast<struct disklabel*>(data) = *sc->sc_dkdev.dk_label;
            return 0;
        case DIOC_PARTINFO: {
            auto* pi = static_cast<struct partinfo*>(data);
            pi->disklab = sc->sc_dkdev.dk_label;
            pi->part = &sc->sc_dkdev.dk_label->d_partitions[part];
            return 0;
        }
        default:
            break;
        }
    }
    if (part != RAW_PART) return ENOTTY;
    switch (cmd) {
    case MD_GETCONF:
        *static_cast<struct md_conf*>(data) = sc->sc_md;
        return 0;
    case MD_SETCONF:
        return md_set_conf(sc, static_cast<const struct md_conf*>(data), flag, l);
    default:
        return EINVAL;
    }
}

const struct bdevsw md_bdevsw = {
    .d_open = mdopen,
    .d_close = mdclose,
    .d_strategy = mdstrategy,
    .d_ioctl = mdioctl,
    .d_dump = enodev,
    .d_psize = mdsize,
    .d_discard = enodev,
    .d_flag = DEVSW_DISK | DEVSW_MPSAFE,
};

const struct cdevsw md_cdevsw = {
    .d_open = mdopen,
    .d_close = mdclose,
    .d_read = mdread,
    .d_write = mdwrite,
    .d_ioctl = mdioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = seltrue,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = seltrue_kqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_DISK,
};

}  // extern "C"
