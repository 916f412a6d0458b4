// Disk wedges: named, contiguous sector ranges of a parent disk, each a
// disk device of its own ("dk" plus the slot number, majors 168).  A wedge
// owns no storage: its requests are shifted by its offset and sent to the
// parent's raw partition through one raw vnode that all open wedges of the
// parent share.
//
// Lock order: dkwedges_lock, then a wedge's dk_openlock, then the parent's
// dk_rawlock.  The parent's dk_openlock is never held while dkwedges_lock
// is taken.  The queues, sc_iopend and sc_flags change only at the
// block-I/O interrupt level (SPL_VM, which is that level on this machine).
//
// Wedges live only on parents with 512-byte sectors: offsets and sizes are
// the parent's sectors, and the size, dump and geometry paths take them as
// 512-byte units, so on larger sectors those paths would disagree with the
// I/O path.  dkwedge_add refuses such parents with ENOTSUP.

#include "dev/dkwedge/dk_internal.h"

#include <machine/intr.h>

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/callout.h"
#include "sys/clock_intr.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/pmf.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/poll.h"
#include "sys/spl.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "vfs/miscfs/specfs/specdev.h"

extern "C" {
// The switches are defined below the entry points they name, yet dkwedge_detach and
// dkwedge_get_parent_name need their addresses to look up the wedge majors, hence the declarations
// here.
extern const struct bdevsw dk_bdevsw;
extern const struct cdevsw dk_cdevsw;
extern struct cfdriver dk_cd;
extern struct cfattach dk_ca;

// Discovery methods join this set at link time from wherever they are defined; dkwedge_init walks
// it once and builds the sorted list that dkwedge_discover runs through.
__link_set_decl(dkwedge_methods, struct dkwedge_discovery_method);

// Indexed by minor number. A null entry is a free slot that dkwedge_add may reuse, so a loop over
// the table has to skip nulls. Writers hold dkwedges_lock as writer.
struct dkwedge_softc** dkwedges;
// The capacity of the table, not the number of wedges: it grows in steps of kSlotGrowth and does
// not shrink.
unsigned ndkwedges;
krwlock_t dkwedges_lock;
// Zero turns dkwedge_discover into a no-op; wedges can then still be made through dkwedge_add.
int dkwedge_autodiscover;
}

namespace {

constexpr unsigned kSlotGrowth = 16;
// Open flag: a failure to open is expected and not worth a console line.
constexpr int kOpenSilent = 0x40000000;
// The largest int. dksize reports its sector count as an int and clamps bigger wedges to this
// value.
constexpr int kMaxWedgeSize = 2147483647;

// Sorted by ascending ddm_priority with no two equal, so discovery tries the lowest number first.
struct dkwedge_discovery_method* dkwedge_discovery_methods;
krwlock_t dkwedge_discovery_methods_lock;

// Present so the link set is never empty; the registry skips it.
struct dkwedge_discovery_method dummy_discovery_method;
__link_set_add_rodata(dkwedge_methods, dummy_discovery_method);

using parent_wedges = ilist<&dkwedge_softc::sc_plink>;
using method_list = ilist<&dkwedge_discovery_method::ddm_next, &dkwedge_discovery_method::ddm_prevp>;

// A device number from a major and a minor (minor bits 0-7 and 20-31).
dev_t dk_makedev(uint32_t maj, uint32_t min) {
    // The low eight minor bits stay in place and the higher ones move above the major. Major 168
    // with minor 3 gives 0xa803; minor 300 (0x12c) splits into 0x2c at the bottom and 0x100000 at
    // the top, giving 0x10a82c.
    return ((maj << 8) & 0xfff00u) | ((min << 12) & 0xfff00000u) | (min & 0xffu);
}

// The wedge of a device number: the whole minor is the slot.  Entry points
// read the table without dkwedges_lock.
struct dkwedge_softc* dkwedge_lookup(dev_t dev) {
    // A non-null result may still be larval or already dying, so the entry points test sc_state
    // before they use the wedge.
    const uint32_t unit = DISK_MINOR(dev);
    if (unit >= ndkwedges) return nullptr;
    return dkwedges[unit];
}

// Only a wedge of the swap type reports a size through dksize or accepts a dump through dkdump.
bool dk_is_swap(const struct dkwedge_softc* sc) { return strcmp(sc->sc_ptype, DKW_PTYPE_SWAP) == 0; }

// The parent's raw partition (block or character device) from its name.
int dkwedge_compute_pdev(const char* pname, dev_t* pdevp, enum vtype type) {
    int maj;
    char drv[DKW_PARENTLEN];
    if (type == VBLK)
        maj = devsw_name2blk(pname, drv, sizeof drv);
    else if (type == VCHR)
        maj = devsw_name2chr(pname, drv, sizeof drv);
    else
        return ENODEV;
    // A negative major means that no driver matches the name.
    if (maj < 0) return ENODEV;
    // The lookup left the driver's name in drv, so the unit number starts right behind it; a name
    // without a digit there is refused.
    const char* cp = pname + strlen(drv);
    if (*cp < '0' || *cp > '9') return ENODEV;
    uint32_t unit = 0;
    // A unit has eight minors, one per partition, and the raw one is picked: a name ending in unit
    // 12 gives minor 96 + RAW_PART.
    for (; *cp >= '0' && *cp <= '9'; cp++) unit = unit * 10 + static_cast<uint32_t>(*cp - '0');
    *pdevp = dk_makedev(static_cast<uint32_t>(maj), 8 * unit + RAW_PART);
    return 0;
}

// Opens the block device dev with mode on a fresh vnode; a writer is
// counted on it for a writing open.  Leaves nothing behind on failure.
int dk_open_parent(dev_t dev, int mode, struct vnode** vpp) {
    struct vnode* vp;
    int error = bdevvp(dev, &vp);
    if (error != 0) return error;
    error = vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    if (error != 0) {
        // Without the lock only the reference is dropped; once vn_lock has succeeded, the failure
        // path below needs vput, which unlocks as well.
        vrele(vp);
        return error;
    }
    error = VOP_OPEN(vp, mode, KAUTH_CRED_NONE);
    if (error != 0) {
        vput(vp);
        return error;
    }
    // The writer counted here is taken off again by vn_close when it is called with FWRITE. The
    // flags of the close must therefore match the mode of this open, as they do in
    // dklastclose_locked and dkwedge_read.
    if (mode & FWRITE) {
        mutex_enter(vp->v_interlock);
        vp->v_writecount++;
        mutex_exit(vp->v_interlock);
    }
    (void)VOP_UNLOCK(vp);
    *vpp = vp;
    return 0;
}

// Drops one share of the parent's raw vnode; the last share closes it.
// Called with the parent's dk_rawlock held; returns with it released.
void dklastclose_locked(struct dkwedge_softc* sc) RELEASE(sc->sc_parent->dk_rawlock) {
    struct disk* pdk = sc->sc_parent;
    struct vnode* vp = nullptr;
    // One share stands for one open wedge, or for one dkwedge_read in progress. With two wedges
    // open the count is 2; the first close makes it 1 and keeps the vnode, the second makes it 0
    // and takes the vnode out of the disk record. A count of zero is left alone.
    if (pdk->dk_rawopens > 0 && --pdk->dk_rawopens == 0) {
        vp = pdk->dk_rawvp;
        pdk->dk_rawvp = nullptr;
    }
    // The vnode is detached from the disk under the lock but closed after it is released, so the
    // parent driver's close runs without dk_rawlock.
    mutex_exit(&sc->sc_parent->dk_rawlock);
    if (vp != nullptr) (void)vn_close(vp, FREAD | FWRITE, KAUTH_CRED_NONE);
}

// Takes the lock that dklastclose_locked gives back. Callers hold the wedge's dk_openlock, which
// comes first in the lock order.
int dklastclose(struct dkwedge_softc* sc) {
    mutex_enter(&sc->sc_parent->dk_rawlock);
    dklastclose_locked(sc);
    return 0;
}

// Whether the wedge may go away: 0 when it is not open, else EBUSY unless
// forced, when it is closed on its holders' behalf.
int dkwedge_cleanup_parent(struct dkwedge_softc* sc, int flags) {
    // The mask test, the drop of the share and the clearing of the masks happen under one hold of
    // the lock, so an open or close of the same wedge cannot come between them.
    mutex_guard g(&sc->sc_dk.dk_openlock);
    if (sc->sc_dk.dk_openmask == 0) return 0;
    if ((flags & CFDETACH_FORCE) == 0) return EBUSY;
    (void)dklastclose(sc);
    // Closed on its holders' behalf: their later closes, and the second
    // clean-up of a detach, must not drop another wedge's share.
    sc->sc_dk.dk_bopenmask = sc->sc_dk.dk_copenmask = sc->sc_dk.dk_openmask = 0;
    return 0;
}

// One request fewer in flight; wakes a draining detach on the last one.
// At the block-I/O level.
void dk_iodone_count(struct dkwedge_softc* sc) {
    KASSERT(sc->sc_iopend > 0);
    // The flag is set by dkwedge_detach at the same interrupt level just before it sleeps, so the
    // wakeup cannot fall between its test of sc_iopend and its sleep.
    if (--sc->sc_iopend == 0 && (sc->sc_flags & DK_F_DRAINWAIT) != 0) {
        sc->sc_flags &= ~DK_F_DRAINWAIT;
        wakeup(&sc->sc_iopend);
    }
}

void dkiodone(struct buf* bp);
void dkrestart(void* arg);

// Runs the queue.  At the block-I/O level.
void dkstart(struct dkwedge_softc* sc) {
    struct buf* bp;
    // The request is only looked at here and is taken off once a buffer for the parent is in hand.
    // If none is available it keeps its place at the head of the queue.
    while ((bp = bufq_peek(sc->sc_bufq)) != nullptr) {
        // This is how a detach empties the queue: with the state no longer running, each queued
        // request is uncounted and finished with ENXIO and its full length as residue, and the
        // parent is not touched.
        if (sc->sc_state != DKW_STATE_RUNNING) {
            (void)bufq_get(sc->sc_bufq);
            dk_iodone_count(sc);
            bp->b_error = ENXIO;
            bp->b_resid = bp->b_bcount;
            biodone(bp);
            continue;
        }
        struct vnode* rawvp = sc->sc_parent->dk_rawvp;
        disk_busy(&sc->sc_dk);
        // The parent needs a buffer of its own because the caller's still carries the wedge's
        // device and block number. The call must not sleep, since this may run from an I/O
        // completion.
        struct buf* nbp = getiobuf(rawvp, false);
        if (nbp == nullptr) {
            // Out of buffers: try again later, the request stays queued.
            disk_unbusy(&sc->sc_dk, 0, bp->b_flags & B_READ);
            // Half a second later dkrestart runs the queue again. A completion in the meantime
            // does so sooner, as dkiodone also calls dkstart.
            callout_reset(&sc->sc_restart, hz / 2, dkrestart, sc);
            return;
        }
        (void)bufq_get(sc->sc_bufq);
        nbp->b_data = bp->b_data;
        nbp->b_flags = bp->b_flags;
        nbp->b_oflags = bp->b_oflags;
        nbp->b_cflags = bp->b_cflags;
        nbp->b_iodone = dkiodone;
        nbp->b_proc = bp->b_proc;
        // The number already shifted by the wedge's offset, worked out in dkstrategy; b_blkno of
        // the caller's buffer stays relative to the wedge.
        nbp->b_blkno = bp->b_rawblkno;
        nbp->b_dev = rawvp->v_specnode->sp_rdev;
        nbp->b_bcount = bp->b_bcount;
        // The way back from the parent's buffer to the caller's, which dkiodone follows.
        nbp->b_private = bp;
        nbp->b_prio = bp->b_prio;
        // Writes in flight are counted on the raw vnode under its interlock before they are
        // issued, so a wait for that vnode's output covers them too.
        if ((nbp->b_flags & B_READ) == 0) {
            mutex_enter(rawvp->v_interlock);
            rawvp->v_numoutput++;
            mutex_exit(rawvp->v_interlock);
        }
        (void)VOP_STRATEGY(rawvp, nbp);
    }
}

// Completion of a buffer that dkstart sent to the parent: the outcome is carried over to the
// caller's buffer, the parent's buffer is freed, and the queue is run again.
void dkiodone(struct buf* bp) {
    struct buf* obp = static_cast<struct buf*>(bp->b_private);
    // The wedge is found through the caller's buffer because the parent's buffer carries the
    // parent's device. It still exists, as sc_iopend counts this request and a detach waits for
    // zero.
    struct dkwedge_softc* sc = dkwedge_lookup(obp->b_dev);
    splvm_scope s;
    // Error and residue are copied before putiobuf, after which bp may not be touched.
    if (bp->b_error != 0) obp->b_error = bp->b_error;
    obp->b_resid = bp->b_resid;
    putiobuf(bp);
    dk_iodone_count(sc);
    // Bytes really moved: a request of 8192 with a residue of 512 is recorded as 7680. This has to
    // come before biodone, which hands obp back to its owner.
    disk_unbusy(&sc->sc_dk, obp->b_bcount - obp->b_resid, obp->b_flags & B_READ);
    biodone(obp);
    dkstart(sc);
}

void dkrestart(void* arg) {
    // The callout does not provide the level dkstart needs, so it is raised here.
    splvm_scope s;
    dkstart(static_cast<struct dkwedge_softc*>(arg));
}

// The wedge's slot is cleared and the softc and its queue freed.  Only for
// a wedge that never ran.
void dkwedge_free_larval(struct dkwedge_softc* sc) {
    // Callers have already taken the wedge off its parent and emptied any slot it held, so nothing
    // can still find it. No disk record is torn down, since disk_init has not run at this stage.
    callout_destroy(&sc->sc_restart);
    bufq_free(sc->sc_bufq);
    kmem_free(sc, sizeof *sc);
}

// The count and the list change together under the parent's dk_openlock. Call it without
// dkwedges_lock held.
void dkwedge_unlink_parent(struct dkwedge_softc* sc) {
    struct disk* pdk = sc->sc_parent;
    mutex_guard g(&pdk->dk_openlock);
    pdk->dk_nwedges--;
    parent_wedges(pdk->dk_wedges).remove(sc);
}

// [a, a + n - 1] and [b, b + m - 1] share a sector.  Empty ranges share
// none.  Sizes are bounded so that the ends do not wrap.
bool ranges_overlap(int64_t a, uint64_t n, int64_t b, uint64_t m) {
    // Without this test a size of zero would make n - 1 wrap.
    if (n == 0 || m == 0) return false;
    const uint64_t alast = static_cast<uint64_t>(a) + n - 1;
    const uint64_t blast = static_cast<uint64_t>(b) + m - 1;
    // Two ranges that merely touch do not overlap: sectors 0 to 99 against a range starting at 100
    // fail the second test (99 >= 100), while one starting at 99 passes both.
    return static_cast<uint64_t>(a) <= blast && alast >= static_cast<uint64_t>(b);
}

void fill_record(const struct dkwedge_softc* sc, struct dkwedge_record* dkw) {
    // Zeroing first leaves no stack contents in padding or behind short strings; dkwedge_list
    // copies the whole record to user space.
    memset(dkw, 0, sizeof *dkw);
    strlcpy(dkw->wr_devname, device_xname(sc->sc_dev), sizeof dkw->wr_devname);
    memcpy(dkw->wr_wname, sc->sc_wname, sizeof dkw->wr_wname);
    dkw->wr_wname[sizeof dkw->wr_wname - 1] = 0;
    strlcpy(dkw->wr_parent, sc->sc_parent->dk_name, sizeof dkw->wr_parent);
    dkw->wr_offset = sc->sc_offset;
    dkw->wr_size = sc->sc_size;
    strlcpy(dkw->wr_ptype, sc->sc_ptype, sizeof dkw->wr_ptype);
}

// Looks the wedge up by its device name and its parent's name together, then lets
// autoconfiguration call dkwedge_detach. ESRCH means that no attached wedge matches; other errors
// come from the detach, such as EBUSY for an open wedge without force.
int dkwedge_del1(struct dkwedge_record* dkw, int flags) {
    dkw->wr_devname[sizeof dkw->wr_devname - 1] = '\0';
    dkw->wr_parent[sizeof dkw->wr_parent - 1] = '\0';
    struct dkwedge_softc* sc = nullptr;
    {
        // The lock is given up before config_detach, because dkwedge_detach takes it as writer.
        rw_guard g(&dkwedges_lock, RW_READER);
        for (unsigned i = 0; i < ndkwedges; i++) {
            struct dkwedge_softc* s = dkwedges[i];
            if (s == nullptr || s->sc_dev == nullptr) continue;
            if (strcmp(device_xname(s->sc_dev), dkw->wr_devname) == 0 &&
                strcmp(s->sc_parent->dk_name, dkw->wr_parent) == 0) {
                sc = s;
                break;
            }
        }
    }
    if (sc == nullptr) return ESRCH;
    return config_detach(sc->sc_dev, flags);
}

// Deletes the parent's wedges one at a time: with idle_only just those that are not open,
// otherwise open ones too, by force.
void dkwedge_delall1(struct disk* pdk, bool idle_only) {
    const int flags = idle_only ? CFDETACH_QUIET : CFDETACH_FORCE | CFDETACH_QUIET;
    for (;;) {
        struct dkwedge_record dkw;
        {
            // The names are copied out so that dk_openlock can be dropped before dkwedge_del1
            // takes dkwedges_lock, as the lock order demands. The list may change meanwhile, so
            // each round starts again from its head.
            mutex_guard g(&pdk->dk_openlock);
            struct dkwedge_softc* sc = nullptr;
            for (struct dkwedge_softc* s : parent_wedges(pdk->dk_wedges)) {
                if (!idle_only || s->sc_dk.dk_openmask == 0) {
                    sc = s;
                    break;
                }
            }
            if (sc == nullptr) return;
            memset(&dkw, 0, sizeof dkw);
            strlcpy(dkw.wr_devname, device_xname(sc->sc_dev), sizeof dkw.wr_devname);
            strlcpy(dkw.wr_parent, pdk->dk_name, sizeof dkw.wr_parent);
        }
        // A wedge that will not go would be picked again for ever.
        if (dkwedge_del1(&dkw, flags) != 0) return;
    }
}

// ---- Autoconfiguration.

int dkwedge_match(device_t, struct cfdata*, void*) { return 1; }

// The real set-up is done by dkwedge_add after config_attach_pseudo returns. A missing power
// handler is reported but does not stop the attach.
void dkwedge_attach(device_t, device_t self, void*) {
    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler\n");
}

// Takes a wedge down in stages: refuse or force the close, stop new requests, drain the old ones,
// revoke the device nodes, then remove the wedge from the parent and the table before freeing it.
int dkwedge_detach(device_t self, int flags) {
    struct dkwedge_softc* sc = nullptr;
    {
        rw_guard g(&dkwedges_lock, RW_WRITER);
        for (unsigned i = 0; i < ndkwedges; i++) {
            if (dkwedges[i] != nullptr && dkwedges[i]->sc_dev == self) {
                sc = dkwedges[i];
                break;
            }
        }
        if (sc == nullptr) return ENXIO;
        // A busy wedge without force leaves here with its state unchanged and goes on running.
        if (int error = dkwedge_cleanup_parent(sc, flags); error != 0) return error;
        // From here on the entry points refuse new work and dkstart fails whatever it finds in the
        // queue, which is what makes the drain below finite.
        sc->sc_state = DKW_STATE_DYING;
    }

    pmf_device_deregister(self);
    const int bmaj = bdevsw_lookup_major(&dk_bdevsw);
    const int cmaj = cdevsw_lookup_major(&dk_cdevsw);
    (void)callout_halt(&sc->sc_restart, nullptr);

    {
        splvm_scope s;
        dkstart(sc);  // fails what is queued: the wedge is no longer running
        // Requests already handed to the parent are waited for here; dkiodone needs the softc when
        // they complete. The flag is set again on each round because the wakeup clears it.
        while (sc->sc_iopend != 0) {
            sc->sc_flags |= DK_F_DRAINWAIT;
            (void)tsleep(&sc->sc_iopend, 0, "dkdrn", 0);
        }
    }

    // Minor and unit are the same number, so the range of nodes to revoke is this single one for
    // each device type.
    const int unit = device_unit(self);
    if (bmaj >= 0) vdevgone(bmaj, unit, unit, VBLK);
    if (cmaj >= 0) vdevgone(cmaj, unit, unit, VCHR);
    (void)dkwedge_cleanup_parent(sc, flags | CFDETACH_FORCE);

    aprint_normal("%s at %s (%s) deleted\n", device_xname(sc->sc_dev), sc->sc_parent->dk_name, sc->sc_wname);

    // Needs the parent's dk_openlock, so it runs before dkwedges_lock is taken below. Once it is
    // done, the sectors are free for a new wedge.
    dkwedge_unlink_parent(sc);
    bufq_free(sc->sc_bufq);
    disk_detach(&sc->sc_dk);
    disk_destroy(&sc->sc_dk);
    callout_destroy(&sc->sc_restart);
    {
        // The slot is emptied before the memory is freed; a later lookup of this minor yields null
        // and the entry points answer ENODEV.
        rw_guard g(&dkwedges_lock, RW_WRITER);
        for (unsigned i = 0; i < ndkwedges; i++)
            if (dkwedges[i] == sc) dkwedges[i] = nullptr;
        sc->sc_state = DKW_STATE_DEAD;
    }
    // The softc was allocated by dkwedge_add, so it is freed here and not by autoconfiguration.
    kmem_free(sc, sizeof *sc);
    return 0;
}

// ---- Device entry points.

int dkopen(dev_t dev, int flags, int fmt, struct lwp*) {
    struct dkwedge_softc* sc = dkwedge_lookup(dev);
    if (sc == nullptr) return ENODEV;
    if (sc->sc_state != DKW_STATE_RUNNING) return ENXIO;
    struct disk* pdk = sc->sc_parent;
    // Held across the parent's open, so two first opens of one wedge cannot both take a share.
    mutex_guard og(&sc->sc_dk.dk_openlock);
    {
        mutex_guard rg(&pdk->dk_rawlock);
        // A wedge takes one share at its first open and no more for later ones, matching the
        // single dklastclose when its mask returns to zero.
        if (sc->sc_dk.dk_openmask == 0) {
            if (pdk->dk_rawopens == 0) {
                KASSERT(pdk->dk_rawvp == nullptr);
                struct vnode* vp;
                // Opened for reading and writing whatever the caller's flags, because later opens
                // of other wedges will use the same vnode. On failure neither the share count nor
                // the masks have changed.
                if (int error = dk_open_parent(sc->sc_pdev, FREAD | FWRITE, &vp); error != 0) return error;
                pdk->dk_rawvp = vp;
            }
            pdk->dk_rawopens++;
        }
    }
    // A wedge has one partition, hence bit 0 only. Any fmt other than S_IFCHR counts as a block
    // open.
    if (fmt == S_IFCHR)
        sc->sc_dk.dk_copenmask |= 1;
    else
        sc->sc_dk.dk_bopenmask |= 1;
    sc->sc_dk.dk_openmask = sc->sc_dk.dk_copenmask | sc->sc_dk.dk_bopenmask;
    return 0;
}

int dkclose(dev_t dev, int flags, int fmt, struct lwp*) {
    struct dkwedge_softc* sc = dkwedge_lookup(dev);
    if (sc == nullptr) return ENODEV;
    // A dying wedge is not closed through here: dkwedge_detach drops its share through
    // dkwedge_cleanup_parent.
    if (sc->sc_state != DKW_STATE_RUNNING) return ENXIO;
    mutex_guard og(&sc->sc_dk.dk_openlock);
    // A close of a wedge that is not open (a forced detach closed it
    // meanwhile) must not drop another wedge's share of the raw vnode.
    if (sc->sc_dk.dk_openmask == 0) return 0;
    // The masks hold a bit and not a count, so one close clears the type however many opens set
    // it. The share goes back only when both types are closed.
    if (fmt == S_IFCHR)
        sc->sc_dk.dk_copenmask &= ~1u;
    else
        sc->sc_dk.dk_bopenmask &= ~1u;
    sc->sc_dk.dk_openmask = sc->sc_dk.dk_copenmask | sc->sc_dk.dk_bopenmask;
    if (sc->sc_dk.dk_openmask == 0) (void)dklastclose(sc);
    return 0;
}

void dkstrategy(struct buf* bp) {
    struct dkwedge_softc* sc = dkwedge_lookup(bp->b_dev);
    if (sc == nullptr) {
        bp->b_error = ENODEV;
        bp->b_resid = bp->b_bcount;
        biodone(bp);
        return;
    }
    // dkstart dereferences dk_rawvp without a test, so a request to a wedge whose parent is not
    // open has to be stopped here.
    if (sc->sc_state != DKW_STATE_RUNNING || sc->sc_parent->dk_rawvp == nullptr) {
        bp->b_error = ENXIO;
        bp->b_resid = bp->b_bcount;
        biodone(bp);
        return;
    }
    if (bp->b_bcount == 0) {
        bp->b_resid = 0;
        biodone(bp);
        return;
    }
    const int shift = sc->sc_parent->dk_blkshift;
    // A result of zero or less ends the request with its full length as residue. No error is set
    // on this path, so whatever b_error the check left is what the caller sees.
    if (bounds_check_with_mediasize(bp, DEV_BSIZE, sc->sc_size << shift) <= 0) {
        bp->b_resid = bp->b_bcount;
        biodone(bp);
        return;
    }
    // Block 10 of a wedge that starts at sector 2048 becomes block 2058 of the parent. The bounds
    // check comes first, because after the shift the wedge's own limits no longer apply.
    bp->b_rawblkno = bp->b_blkno + (sc->sc_offset << shift);

    splvm_scope s;
    // Counted before dkstart runs, since dkstart may fail the request at once and take the count
    // down again. The scope keeps the count and the queue at the level their completions use.
    sc->sc_iopend++;
    bufq_put(sc->sc_bufq, bp);
    dkstart(sc);
}

void dkminphys(struct buf* bp) {
    struct dkwedge_softc* sc = dkwedge_lookup(bp->b_dev);
    if (sc == nullptr) {
        minphys(bp);
        return;
    }
    const dev_t dev = bp->b_dev;
    // The parent's driver finds its unit from b_dev, so it is lent the parent's number for this
    // call. The wedge's number has to be back before dkstrategy sees the buffer, as the wedge is
    // looked up by it.
    bp->b_dev = sc->sc_pdev;
    const struct dkdriver* drv = sc->sc_parent->dk_driver;
    if (drv != nullptr && drv->d_minphys != nullptr)
        (*drv->d_minphys)(bp);
    else
        minphys(bp);
    bp->b_dev = dev;
}

int dkread(dev_t dev, struct uio* uio, int) {
    struct dkwedge_softc* sc = dkwedge_lookup(dev);
    if (sc == nullptr) return ENODEV;
    if (sc->sc_state != DKW_STATE_RUNNING) return ENXIO;
    // physio cuts the transfer into pieces no larger than dkminphys allows and sends each through
    // dkstrategy, so raw transfers get the same bounds check and offset as block ones.
    return physio(dkstrategy, nullptr, dev, B_READ, dkminphys, uio);
}

int dkwrite(dev_t dev, struct uio* uio, int) {
    struct dkwedge_softc* sc = dkwedge_lookup(dev);
    if (sc == nullptr) return ENODEV;
    if (sc->sc_state != DKW_STATE_RUNNING) return ENXIO;
    return physio(dkstrategy, nullptr, dev, 0, dkminphys, uio);
}

int dkioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct dkwedge_softc* sc = dkwedge_lookup(dev);
    if (sc == nullptr) return ENODEV;
    if (sc->sc_state != DKW_STATE_RUNNING) return ENXIO;
    if (sc->sc_parent->dk_rawvp == nullptr) return ENXIO;

    const int error = disk_ioctl(&sc->sc_dk, cmd, data, flag, l);
    // Results other than -4 are final; -4 passes the command on to the wedge's own cases below.
    if (error != -4) return error;

    switch (cmd) {
        case DIOCGWEDGEINFO:
            fill_record(sc, static_cast<struct dkwedge_record*>(data));
            return 0;
        case DIOCCACHESYNC:
            // Flushing the parent's cache needs a descriptor open for writing. The command goes to
            // the whole parent disk, not just to this wedge's sectors.
            if ((flag & FWRITE) == 0) return EBADF;
            return VOP_IOCTL(sc->sc_parent->dk_rawvp, cmd, data, flag,
                             l != nullptr ? l->l_cred : KAUTH_CRED_NONE);
        default:
            return ENOTTY;
    }
}

int dksize(dev_t dev) {
    struct dkwedge_softc* sc = dkwedge_lookup(dev);
    if (sc == nullptr || sc->sc_state != DKW_STATE_RUNNING) return -1;
    mutex_guard og(&sc->sc_dk.dk_openlock);
    mutex_guard rg(&sc->sc_parent->dk_rawlock);
    if (!dk_is_swap(sc)) return -1;
    // The count is in 512-byte sectors, so the clamp takes effect just short of 1 TiB.
    return sc->sc_size > static_cast<uint64_t>(kMaxWedgeSize) ? kMaxWedgeSize : static_cast<int>(sc->sc_size);
}

int dkdump(dev_t dev, int64_t blkno, void* va, size_t size) {
    struct dkwedge_softc* sc = dkwedge_lookup(dev);
    if (sc == nullptr) return ENODEV;
    if (sc->sc_state != DKW_STATE_RUNNING) return ENXIO;
    mutex_guard og(&sc->sc_dk.dk_openlock);
    mutex_guard rg(&sc->sc_parent->dk_rawlock);
    if (!dk_is_swap(sc)) return ENXIO;
    if (size % DEV_BSIZE != 0) return EINVAL;
    // A dump may end exactly at the wedge's end: with 1000 sectors, 4096 bytes (8 sectors) at
    // block 992 pass, and at block 993 they are refused because 1001 > 1000.
    if (blkno < 0 || static_cast<uint64_t>(blkno) + size / DEV_BSIZE > sc->sc_size) {
        kern::printf("%s: blkno (%llu) + size / DEV_BSIZE (%zu) > sc->sc_size (%llu)\n", "dkdump",
                     static_cast<unsigned long long>(blkno), size / DEV_BSIZE,
                     static_cast<unsigned long long>(sc->sc_size));
        return EINVAL;
    }
    // The dump goes straight to the parent driver's dump routine with the offset added; neither
    // the wedge's queue nor the raw vnode is involved.
    const struct bdevsw* bdev = bdevsw_lookup(sc->sc_pdev);
    if (bdev == nullptr || bdev->d_dump == nullptr) return ENXIO;
    return (*bdev->d_dump)(sc->sc_pdev, blkno + sc->sc_offset, va, size);
}

int dkdiscard(dev_t dev, int64_t pos, int64_t len) {
    struct dkwedge_softc* sc = dkwedge_lookup(dev);
    if (sc == nullptr) return ENODEV;
    if (sc->sc_state != DKW_STATE_RUNNING) return ENXIO;
    struct vnode* rawvp = sc->sc_parent->dk_rawvp;
    if (rawvp == nullptr) return ENXIO;
    // Discards are given in bytes, so sectors are shifted by 9 more than in dkstrategy.
    const int shift = sc->sc_parent->dk_blkshift + 9;
    const int64_t maxlen = static_cast<int64_t>(sc->sc_size << shift);
    // Comparing pos with maxlen - len avoids the sum pos + len, which could overflow. For a wedge
    // of 100 sectors maxlen is 51200: position 50688 with length 512 passes, with length 1024 it
    // fails because 50688 > 50176.
    if (len < 0 || pos < 0 || len > maxlen || pos > maxlen - len) return EINVAL;
    return VOP_FDISCARD(rawvp, pos + (sc->sc_offset << shift), len);
}

}  // namespace

// ---- The switches and the autoconfiguration records.

extern "C" {

const struct bdevsw dk_bdevsw = {
    .d_open = dkopen,
    .d_close = dkclose,
    .d_strategy = dkstrategy,
    .d_ioctl = dkioctl,
    .d_dump = dkdump,
    .d_psize = dksize,
    .d_discard = dkdiscard,
    .d_flag = DEVSW_DISK,
};

const struct cdevsw dk_cdevsw = {
    .d_open = dkopen,
    .d_close = dkclose,
    .d_read = dkread,
    .d_write = dkwrite,
    .d_ioctl = dkioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = seltrue,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = seltrue_kqfilter,
    .d_discard = dkdiscard,
    .d_flag = DEVSW_DISK,
};

struct cfdriver dk_cd = {{}, {}, nullptr, "dk", DEVCLASS_DISK, 0, nullptr};

struct cfattach dk_ca = {
    "dk", {}, 0, DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN, dkwedge_match, dkwedge_attach, dkwedge_detach,
    nullptr, nullptr, nullptr,
};

// ---- Management.

void dkwedge_init(void) {
    // Both locks are set up first, so this has to run before other routines here that take them.
    rw_init(&dkwedges_lock);
    rw_init(&dkwedge_discovery_methods_lock);
    if (config_cfdriver_attach(&dk_cd) != 0) panic("dkwedge: unable to attach cfdriver");
    if (config_cfattach_attach(dk_cd.cd_name, &dk_ca) != 0) panic("dkwedge: unable to attach cfattach");

    rw_guard g(&dkwedge_discovery_methods_lock, RW_WRITER);
    dkwedge_discovery_methods = nullptr;
    struct dkwedge_discovery_method* const* ddpp;
    __link_set_foreach(ddpp, dkwedge_methods) {
        struct dkwedge_discovery_method* ddm = *ddpp;
        if (ddm == &dummy_discovery_method) continue;
        struct dkwedge_discovery_method** pp = &dkwedge_discovery_methods;
        struct dkwedge_discovery_method* prev = nullptr;
        bool dup = false;
        // Finds the place by priority: with 10 and 30 in the list, a new 20 stops at 30 with prev
        // at 10 and goes in after it. With nothing lower, prev stays null and the method becomes
        // the head. A method of equal priority is reported and left out, so the one met first
        // stays.
        for (; *pp != nullptr; prev = *pp, pp = &(*pp)->ddm_next) {
            if ((*pp)->ddm_priority == ddm->ddm_priority) {
                aprint_error("dk-method-%s: method \"%s\" already exists at priority %d\n", ddm->ddm_name,
                             (*pp)->ddm_name, (*pp)->ddm_priority);
                dup = true;
                break;
            }
            if ((*pp)->ddm_priority > ddm->ddm_priority) break;
        }
        if (dup) continue;
        method_list::init_entry(ddm);  // the list was started afresh above
        if (prev == nullptr)
            method_list(dkwedge_discovery_methods).insert_head(ddm);
        else
            method_list::insert_after(prev, ddm);
    }
}

// Builds a wedge in the larval state, claims its sectors on the parent, claims a slot and a unique
// name, attaches the device, and only then sets it running. A failure undoes the steps taken so
// far in reverse. On success wr_devname returns the new device's name.
int dkwedge_add(struct dkwedge_record* dkw) {
    dkw->wr_parent[sizeof dkw->wr_parent - 1] = '\0';
    struct disk* pdk = disk_find(dkw->wr_parent);
    if (pdk == nullptr) return ENODEV;
    dev_t pdev;
    if (int error = dkwedge_compute_pdev(pdk->dk_name, &pdev, VBLK); error != 0) return error;
    if (dkw->wr_offset < 0) return EINVAL;
    // Ends past the largest sector number would wrap the overlap tests.
    if (dkw->wr_size > static_cast<uint64_t>(INT64_MAX - dkw->wr_offset)) return EINVAL;
    // With this refusal dk_blkshift is zero for a parent that gets a wedge, so the shifts by it
    // further down change nothing.
    if (pdk->dk_blkshift != 0) return ENOTSUP;

    auto* sc = static_cast<struct dkwedge_softc*>(kmem_zalloc(sizeof(struct dkwedge_softc), KM_SLEEPOK));
    if (sc == nullptr) return ENOMEM;
    sc->sc_state = DKW_STATE_LARVAL;
    sc->sc_parent = pdk;
    sc->sc_pdev = pdev;
    sc->sc_offset = dkw->wr_offset;
    sc->sc_size = dkw->wr_size;
    memcpy(sc->sc_wname, dkw->wr_wname, sizeof sc->sc_wname);
    // The caller's strings need not be terminated; the last byte is forced to zero because the
    // name and type are later compared and printed as strings.
    sc->sc_wname[sizeof sc->sc_wname - 1] = '\0';
    memcpy(sc->sc_ptype, dkw->wr_ptype, sizeof sc->sc_ptype);
    sc->sc_ptype[sizeof sc->sc_ptype - 1] = '\0';
    if (int error = bufq_alloc(&sc->sc_bufq, "fcfs", 0); error != 0) {
        // The callout does not exist yet, so only the memory is released here, unlike in the later
        // failure paths.
        kmem_free(sc, sizeof *sc);
        return error;
    }
    callout_init(&sc->sc_restart, 0);
    callout_setfunc(&sc->sc_restart, dkrestart, sc);

    // The parent takes no new wedge while an ordinary partition is open,
    // and no wedge that shares a sector with one it has.
    {
        mutex_guard g(&pdk->dk_openlock);
        int error = 0;
        // An open raw partition does not count. dkwedge_discover keeps it open while its methods
        // run, and they could not add a wedge otherwise.
        if ((pdk->dk_openmask & ~(1u << RAW_PART)) != 0) {
            error = EBUSY;
        } else {
            for (struct dkwedge_softc* lsc : parent_wedges(pdk->dk_wedges)) {
                if (!ranges_overlap(sc->sc_offset, sc->sc_size, lsc->sc_offset, lsc->sc_size)) continue;
                // The same range under the same name gives EEXIST; another overlap gives EINVAL.
                if (sc->sc_offset == lsc->sc_offset && sc->sc_size == lsc->sc_size &&
                    strcmp(sc->sc_wname, lsc->sc_wname) == 0)
                    error = EEXIST;
                else
                    error = EINVAL;
                break;
            }
        }
        if (error != 0) {
            // Not yet on the parent: nothing else to undo.
            callout_destroy(&sc->sc_restart);
            bufq_free(sc->sc_bufq);
            kmem_free(sc, sizeof *sc);
            return error;
        }
        pdk->dk_nwedges++;
        // Listed before it has a slot, so that a concurrent add already sees these sectors as
        // taken. The larval state keeps it out of dkwedge_list.
        parent_wedges(pdk->dk_wedges).insert_head(sc);
    }

    // A slot, and a name no other wedge of the system has.
    unsigned unit;
    {
        rw_guard g(&dkwedges_lock, RW_WRITER);
        for (;;) {
            // A value equal to ndkwedges means that no free slot was found. Two values at the top
            // of the range mark failures: ~0u for a name in use and ~0u - 1 for no memory.
            unit = ndkwedges;
            for (unsigned i = 0; i < ndkwedges; i++) {
                struct dkwedge_softc* s = dkwedges[i];
                if (s == nullptr) {
                    // The first free slot is noted, but the scan goes on, as a wedge with the same
                    // name may sit in a later slot.
                    if (unit == ndkwedges) unit = i;
                    continue;
                }
                if (strcmp(s->sc_wname, sc->sc_wname) == 0) {
                    unit = ~0u;
                    break;
                }
            }
            if (unit == ~0u || unit < ndkwedges) break;
            // The new part of the table is zeroed and so free. The first wedge finds a table of
            // size 0, grows it to 16, and the next round gives it slot 0.
            const unsigned n = ndkwedges + kSlotGrowth;
            auto* table = static_cast<struct dkwedge_softc**>(kmem_zalloc(n * sizeof(struct dkwedge_softc*), KM_SLEEPOK));
            if (table == nullptr) {
                unit = ~0u - 1;
                break;
            }
            if (dkwedges != nullptr) {
                memcpy(table, dkwedges, ndkwedges * sizeof *table);
                kmem_free(dkwedges, ndkwedges * sizeof *table);
            }
            dkwedges = table;
            ndkwedges = n;
        }
        if (unit < ndkwedges) dkwedges[unit] = sc;
    }
    // Both failure marks lie above any real slot number, so this one test catches them.
    if (unit >= ndkwedges) {
        dkwedge_unlink_parent(sc);
        dkwedge_free_larval(sc);
        return unit == ~0u ? EEXIST : ENOMEM;
    }

    // The configuration record sits inside the softc because the attached device keeps referring
    // to it; the two must live equally long.
    sc->sc_cfdata.cf_name = dk_cd.cd_name;
    sc->sc_cfdata.cf_atname = dk_ca.ca_name;
    sc->sc_cfdata.cf_unit = static_cast<int16_t>(unit);
    sc->sc_cfdata.cf_fstate = CFSTATE_STAR;
    sc->sc_dev = config_attach_pseudo(&sc->sc_cfdata);
    if (sc->sc_dev == nullptr) {
        aprint_error("%s%u: unable to attach pseudo-device\n", sc->sc_cfdata.cf_name, unit);
        {
            rw_guard g(&dkwedges_lock, RW_WRITER);
            dkwedges[unit] = nullptr;
        }
        dkwedge_unlink_parent(sc);
        dkwedge_free_larval(sc);
        return ENOMEM;
    }

    // The minor is the slot: a device of another unit would be unreachable.
    if (device_unit(sc->sc_dev) != static_cast<int>(unit))
        panic("dkwedge_add: %s in slot %u", device_xname(sc->sc_dev), unit);
    strlcpy(dkw->wr_devname, device_xname(sc->sc_dev), sizeof dkw->wr_devname);

    const int shift = pdk->dk_blkshift;
    disk_init(&sc->sc_dk, device_xname(sc->sc_dev), nullptr);
    disk_blocksize(&sc->sc_dk, DEV_BSIZE << shift);
    struct disk_geom* dg = &sc->sc_dk.dk_geom;
    memset(dg, 0, sizeof *dg);
    dg->sectors_per_unit = sc->sc_size >> shift;
    dg->sector_size = DEV_BSIZE << shift;
    // The geometry is made up: 32 sectors by 64 tracks is 2048 sectors a cylinder, so 1048576
    // sectors give 512 cylinders. A remainder is dropped from the cylinder count but stays in
    // sectors_per_unit.
    dg->sectors_per_track = 32;
    dg->tracks_per_cylinder = 64;
    dg->cylinders_per_unit = static_cast<uint32_t>(static_cast<int64_t>(dg->sectors_per_unit) / 2048);
    disk_set_info(sc->sc_dev, &sc->sc_dk, nullptr);
    disk_attach(&sc->sc_dk);

    // Set last: until now the entry points answer ENXIO, so none of them uses the disk record
    // before it is attached.
    sc->sc_state = DKW_STATE_RUNNING;
    aprint_normal("%s at %s: %s\n", device_xname(sc->sc_dev), pdk->dk_name, sc->sc_wname);
    aprint_normal("%s: %llu blocks at %lld, type: %s\n", device_xname(sc->sc_dev),
                  static_cast<unsigned long long>(sc->sc_size), static_cast<long long>(sc->sc_offset), sc->sc_ptype);
    return 0;
}

int dkwedge_del(struct dkwedge_record* dkw) { return dkwedge_del1(dkw, 0); }

void dkwedge_delall(struct disk* pdk) { dkwedge_delall1(pdk, false); }

// Copies one record for each running wedge into the caller's buffer. wl_ncopied tells how many
// were copied, also when a copy fails part of the way.
int dkwedge_list(struct disk* pdk, struct dkwedge_listreq* dkwl, struct lwp* l) {
    struct iovec iov;
    iov.iov_base = reinterpret_cast<void*>(static_cast<uintptr_t>(dkwl->wl_buf));
    iov.iov_len = dkwl->wl_bufsize;
    struct uio uio;
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = 0;
    uio.uio_resid = dkwl->wl_bufsize;
    uio.uio_rw = UIO_READ;
    // The buffer address belongs to the calling process, so l must be that process's thread.
    uio.uio_vmspace = l->l_proc->p_vmspace;

    int error = 0;
    dkwl->wl_ncopied = 0;
    mutex_guard g(&pdk->dk_openlock);
    for (struct dkwedge_softc* sc : parent_wedges(pdk->dk_wedges)) {
        // Only whole records are copied: a buffer with room for two and a half gets two, and that
        // is not an error.
        if (uio.uio_resid < sizeof(struct dkwedge_record)) break;
        if (sc->sc_state != DKW_STATE_RUNNING) continue;
        struct dkwedge_record dkw;
        fill_record(sc, &dkw);
        error = uiomove(&dkw, sizeof dkw, &uio);
        if (error != 0) break;
        dkwl->wl_ncopied++;
    }
    // The parent's full count, including wedges skipped above or left out for lack of room, so a
    // caller can compare it with wl_ncopied and retry with a larger buffer.
    dkwl->wl_nwedges = pdk->dk_nwedges;
    return error;
}

// Opens the parent's raw character device, removes its idle wedges and offers the disk to the
// methods in order of priority until one returns 0. Errors are printed, not returned.
void dkwedge_discover(struct disk* pdk) {
    if (dkwedge_autodiscover == 0) return;
    rw_guard g(&dkwedge_discovery_methods_lock, RW_READER);

    dev_t pdev;
    int error = dkwedge_compute_pdev(pdk->dk_name, &pdev, VCHR);
    if (error != 0) {
        aprint_error("%s: unable to compute pdev, error = %d\n", pdk->dk_name, error);
        return;
    }
    struct vnode* vp;
    error = cdevvp(pdev, &vp);
    if (error != 0) {
        aprint_error("%s: unable to find vnode for pdev, error = %d\n", pdk->dk_name, error);
        return;
    }
    error = vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    if (error != 0) {
        aprint_error("%s: unable to lock vnode for pdev, error = %d\n", pdk->dk_name, error);
        vrele(vp);
        return;
    }
    error = VOP_OPEN(vp, FREAD | kOpenSilent, KAUTH_CRED_NONE);
    if (error != 0) {
        // ENODEV is passed over without a message; other failures are printed.
        if (error != ENODEV) aprint_error("%s: unable to open device, error = %d\n", pdk->dk_name, error);
        vput(vp);
        return;
    }
    (void)VOP_UNLOCK(vp);

    // Idle wedges go first because their sectors would make a new wedge of the same range fail the
    // overlap test. Open ones stay in place.
    dkwedge_delall1(pdk, true);
    for (struct dkwedge_discovery_method* ddm = dkwedge_discovery_methods; ddm != nullptr; ddm = ddm->ddm_next)
        if ((*ddm->ddm_discover)(pdk, vp) == 0) break;

    error = vn_close(vp, FREAD, KAUTH_CRED_NONE);
    if (error != 0) aprint_error("%s: unable to close device, error = %d\n", pdk->dk_name, error);
}

// Reads len bytes at block blkno of the parent into tbuf and waits for the result. The vnode
// passed in serves only to name the device; the transfer goes through the block device.
int dkwedge_read(struct disk* pdk, struct vnode* rawvp, int64_t blkno, void* tbuf, size_t len) {
    const dev_t bdev = devsw_chr2blk(rawvp->v_specnode->sp_rdev);
    struct vnode* bdvp = nullptr;
    bool temporary = false;
    {
        mutex_guard g(&pdk->dk_rawlock);
        // If wedges have the parent open, the read takes a share of their vnode so that it stays
        // open until the read is done. Otherwise it opens the device for itself, read-only, and
        // does not publish that vnode in dk_rawvp.
        if (pdk->dk_rawopens == 0) {
            if (dk_open_parent(bdev, FREAD, &bdvp) == 0) temporary = true;
        } else {
            bdvp = pdk->dk_rawvp;
            pdk->dk_rawopens++;
        }
    }
    // Whatever error the open gave, the caller sees EBUSY.
    if (bdvp == nullptr) return EBUSY;

    struct buf* bp = getiobuf(bdvp, true);
    // This call may sleep for a buffer, unlike the one in dkstart, so the result is used without a
    // null test.
    bp->b_dev = bdev;
    bp->b_error = 0;
    bp->b_resid = 0;
    bp->b_data = tbuf;
    bp->b_flags = B_READ;
    bp->b_cflags = BC_BUSY;
    bp->b_blkno = blkno;
    bp->b_bcount = static_cast<int>(len);
    bp->b_bufsize = static_cast<int>(len);
    (void)VOP_STRATEGY(bdvp, bp);
    const int error = biowait(bp);
    // biowait has already fetched the error, so the buffer can go before the vnode is released.
    putiobuf(bp);

    mutex_enter(&pdk->dk_rawlock);
    if (temporary) {
        mutex_exit(&pdk->dk_rawlock);
        (void)vn_close(bdvp, FREAD, KAUTH_CRED_NONE);
    } else {
        KASSERT(pdk->dk_rawopens > 1);
        pdk->dk_rawopens--;
        mutex_exit(&pdk->dk_rawlock);
    }
    return error;
}

// Returns the device of the wedge with this name, or null. Should several match, the lowest slot
// wins and the others are reported.
device_t dkwedge_find_by_wname(const char* wname) {
    device_t dv = nullptr;
    rw_guard g(&dkwedges_lock, RW_WRITER);
    for (unsigned i = 0; i < ndkwedges; i++) {
        struct dkwedge_softc* sc = dkwedges[i];
        // A wedge gets its slot before its device, so a null sc_dev marks one that is still being
        // attached.
        if (sc == nullptr || sc->sc_dev == nullptr || strcmp(sc->sc_wname, wname) != 0) continue;
        if (dv != nullptr) {
            kern::printf("WARNING: double match for wedge name %s (%s, %s)\n", wname, device_xname(dv),
                         device_xname(sc->sc_dev));
            continue;
        }
        dv = sc->sc_dev;
    }
    return dv;
}

// Start and size must both match exactly, in the parent's sectors; a wedge that merely contains
// the range is not found. The lowest slot wins, as in dkwedge_find_by_wname.
device_t dkwedge_find_partition(device_t parent, int64_t startblk, uint64_t nblks) {
    device_t dv = nullptr;
    rw_guard g(&dkwedges_lock, RW_READER);
    for (unsigned i = 0; i < ndkwedges; i++) {
        struct dkwedge_softc* sc = dkwedges[i];
        if (sc == nullptr || sc->sc_dev == nullptr) continue;
        if (strcmp(sc->sc_parent->dk_name, device_xname(parent)) != 0 || sc->sc_offset != startblk ||
            sc->sc_size != nblks)
            continue;
        if (dv != nullptr) {
            kern::printf("WARNING: double match for boot wedge (%s, %s)\n", device_xname(dv),
                         device_xname(sc->sc_dev));
            continue;
        }
        dv = sc->sc_dev;
    }
    return dv;
}

void dkwedge_print_wnames(void) {
    rw_guard g(&dkwedges_lock, RW_WRITER);
    for (unsigned i = 0; i < ndkwedges; i++) {
        struct dkwedge_softc* sc = dkwedges[i];
        if (sc == nullptr || sc->sc_dev == nullptr) continue;
        kern::printf(" wedge:%s", sc->sc_wname);
    }
}

// Null when the number belongs to neither wedge major or its slot is empty. The result points into
// the parent's disk record and is not a copy, so it may be used only while that disk exists.
const char* dkwedge_get_parent_name(dev_t dev) {
    const int bmaj = bdevsw_lookup_major(&dk_bdevsw);
    const int cmaj = cdevsw_lookup_major(&dk_cdevsw);
    const int maj = static_cast<int>(devsw_major(dev));
    if (maj != bmaj && maj != cmaj) return nullptr;
    rw_guard g(&dkwedges_lock, RW_READER);
    struct dkwedge_softc* sc = dkwedge_lookup(dev);
    return sc != nullptr ? sc->sc_parent->dk_name : nullptr;
}

}  // extern "C"
