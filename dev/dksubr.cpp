// Common open, close, strategy, size, dump, ioctl and label routines for
// simple disk drivers that keep their unit state in a struct dk_softc, and
// dk_lookup, which opens a component device by path for drivers built of
// other disks.

#include "dev/dkvar.h"

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/spl.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "vfs/miscfs/specfs/specdev.h"

extern "C" {
int dk_dumping;
}

namespace {

constexpr uint32_t kUnitMaxSectors = 4294967295u;


bool inited(const struct dk_softc* dksc) { return (dksc->sc_flags & DKF_INITED) != 0; }

struct disk_machine_label* cpulabel(struct dk_softc* dksc) { return dksc->sc_dkdev.dk_cpulabel; }

int dk_set_label(const struct dk_intf* di, struct dk_softc* dksc, dev_t dev, struct disklabel* nlp, bool write) {
    struct disk* dk = &dksc->sc_dkdev;
    mutex_guard g(&dk->dk_openlock);
    dksc->sc_flags |= DKF_LABELLING;
    const int error = dk_install_label(dk, dev, di->di_strategy, nlp, write);
    dksc->sc_flags &= ~DKF_LABELLING;
    return error;
}

}  // namespace

extern "C" {

void* dk_attach_pseudo_unit(const struct cfdriver* cd, const struct cfattach* ca, int16_t unit) {
    auto* cf = static_cast<struct cfdata*>(kmem_zalloc(sizeof(struct cfdata), KM_SLEEPOK));
    if (cf == nullptr) return nullptr;
    cf->cf_name = cd->cd_name;
    cf->cf_atname = ca->ca_name;
    cf->cf_unit = unit;
    cf->cf_fstate = CFSTATE_STAR;
    device_t self = config_attach_pseudo(cf);
    if (self == nullptr) {
        kmem_free(cf, sizeof *cf);
        return nullptr;
    }
    return device_private(self);
}

int dk_subr_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
        case MODULE_CMD_INIT:
        case MODULE_CMD_FINI:
            return 0;
        default:
            return ENOTTY;
    }
}

// The built-in module's description; replaces the weak one that holds its
// place in the module set.
extern const modinfo_t modinfo_dk_subr;
const modinfo_t modinfo_dk_subr = {MODULE_API_VERSION, MODULE_CLASS_MISC, dk_subr_modcmd, "dk_subr", nullptr};

void dk_sc_init(struct dk_softc* dksc, const char* xname) {
    memset(dksc, 0, sizeof *dksc);
    dk_copy_name(dksc->sc_xname, xname, sizeof dksc->sc_xname);
    dksc->sc_dkdev.dk_name = dksc->sc_xname;
}

int dk_open(const struct dk_intf* di, struct dk_softc* dksc, dev_t dev, int flags, int fmt, struct lwp* l) {
    struct disk* dk = &dksc->sc_dkdev;
    const uint32_t part = DISKPART(dev);
    mutex_guard g(&dk->dk_openlock);
    // Partitions and wedges would give two ways onto the same sectors.
    if (dk->dk_nwedges != 0 && part != RAW_PART) return EBUSY;
    if (inited(dksc) && dk->dk_openmask == 0) dk_getdisklabel(di, dksc, dev);
    if (part != RAW_PART) {
        const struct disklabel* lp = dk->dk_label;
        if (!inited(dksc) || lp == nullptr || part >= lp->d_partition_count ||
            lp->d_partitions[part].p_fs_type == FS_UNUSED)
            return ENXIO;
    }
    dk_set_openmask(dk, fmt, 1u << part, true);
    return 0;
}

int dk_close(const struct dk_intf*, struct dk_softc* dksc, dev_t dev, int, int fmt, struct lwp*) {
    struct disk* dk = &dksc->sc_dkdev;
    mutex_guard g(&dk->dk_openlock);
    dk_set_openmask(dk, fmt, 1u << DISKPART(dev), false);
    return 0;
}

void dk_strategy(const struct dk_intf* di, struct dk_softc* dksc, struct buf* bp) {
    if (!inited(dksc)) {
        bp->b_error = ENXIO;
        biodone(bp);
        return;
    }
    bp->b_resid = bp->b_bcount;
    if (bp->b_bcount == 0) {
        biodone(bp);
        return;
    }
    struct disk* dk = &dksc->sc_dkdev;
    const uint32_t part = DISKPART(bp->b_dev);
    if (part != RAW_PART) {
        if (bounds_check_with_label(dk, bp, static_cast<int>(dksc->sc_flags & (DKF_WLABEL | DKF_LABELLING))) <= 0) {
            biodone(bp);
            return;
        }
        bp->b_rawblkno = bp->b_blkno + dk->dk_label->d_partitions[part].p_offset;
    } else {
        // The raw partition is the whole medium and no more: without this
        // check a request past the end would reach the driver unclipped.
        const uint32_t secsize = dk->dk_geom.sector_size != 0 ? dk->dk_geom.sector_size : DEV_BSIZE;
        const uint64_t units = dk->dk_geom.sectors_per_unit * (secsize / DEV_BSIZE);
        if (bounds_check_with_mediasize(bp, DEV_BSIZE, units) <= 0) {
            biodone(bp);
            return;
        }
        bp->b_rawblkno = bp->b_blkno;
    }
    const int s = splvm();
    bufq_put(dksc->sc_bufq, bp);
    di->di_diskstart(dksc);
    splx(s);
}

int dk_size(const struct dk_intf* di, struct dk_softc* dksc, dev_t dev) {
    if (!inited(dksc)) return -1;
    struct disk* dk = &dksc->sc_dkdev;
    const uint32_t part = DISKPART(dev);
    const bool opened_here = (dk->dk_openmask & (1u << part)) == 0;
    if (opened_here && di->di_open(dev, 0, S_IFBLK, curlwp) != 0) return -1;
    const struct disklabel* lp = dk->dk_label;
    int size = -1;
    if (lp != nullptr && part < MAXPARTITIONS && lp->d_partitions[part].p_fs_type == FS_SWAP)
        size = static_cast<int>(lp->d_partitions[part].p_size * (lp->d_sector_size / DEV_BSIZE));
    if (opened_here && di->di_close(dev, 0, S_IFBLK, curlwp) != 0) return -1;
    return size;
}

int dk_dump(const struct dk_intf*, struct dk_softc* dksc, dev_t, int64_t, void*, size_t) {
    if ((dksc->sc_flags & (DKF_INITED | DKF_TAKEDUMP)) != (DKF_INITED | DKF_TAKEDUMP)) return ENXIO;
    if (dk_dumping) return EFAULT;
    dk_dumping = 1;
    // No driver of this system dumps through here: nothing is written.
    dk_dumping = 0;
    return ENXIO;
}

int dk_ioctl(const struct dk_intf* di, struct dk_softc* dksc, dev_t dev, unsigned long cmd, void* data, int flag,
             struct lwp* l) {
    struct disk* dk = &dksc->sc_dkdev;

    switch (cmd) {
        case DIOCSDINFO:
        case DIOCWDINFO:
        case ODIOCSDINFO:
        case ODIOCWDINFO:
        case DIOCWLABEL:
        case DIOCAWEDGE:
        case DIOCDWEDGE:
            if ((flag & FWRITE) == 0) return EBADF;
            break;
        default:
            break;
    }
    switch (cmd) {
        case DIOC_PARTINFO:
        case DIOCGDINFO:
        case ODIOCGDINFO:
        case DIOCSDINFO:
        case DIOCWDINFO:
        case ODIOCSDINFO:
        case ODIOCWDINFO:
        case DIOCWLABEL:
        case DIOCGDEFLABEL:
        case ODIOCGDEFLABEL:
        case DIOCCACHESYNC:
        case DIOCAWEDGE:
        case DIOCDWEDGE:
        case DIOCLWEDGES:
        case DIOCMWEDGES:
            if (!inited(dksc)) return ENXIO;
            break;
        default:
            break;
    }

    switch (cmd) {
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
        case DIOCSDINFO:
        case DIOCWDINFO:
            return dk_set_label(di, dksc, dev, static_cast<struct disklabel*>(data), cmd == DIOCWDINFO);
        case ODIOCSDINFO:
        case ODIOCWDINFO: {
            struct disklabel nlabel;
            memset(&nlabel, 0, sizeof nlabel);
            memcpy(&nlabel, data, DISKLABEL_OLD_SIZE);
            return dk_set_label(di, dksc, dev, &nlabel, cmd == ODIOCWDINFO);
        }
        case DIOCWLABEL:
            if (*static_cast<int*>(data) != 0)
                dksc->sc_flags |= DKF_WLABEL;
            else
                dksc->sc_flags &= ~DKF_WLABEL;
            return 0;
        case DIOCGDEFLABEL:
            dk_getdefaultlabel(di, dksc, static_cast<struct disklabel*>(data));
            return 0;
        case ODIOCGDEFLABEL: {
            struct disklabel nlabel;
            dk_getdefaultlabel(di, dksc, &nlabel);
            return dk_copy_old_label(&nlabel, data);
        }
        case DIOCAWEDGE: {
            auto* dkw = static_cast<struct dkwedge_record*>(data);
            strlcpy(dkw->wr_parent, dk->dk_name, sizeof dkw->wr_parent);
            return dkwedge_add(dkw);
        }
        case DIOCDWEDGE: {
            auto* dkw = static_cast<struct dkwedge_record*>(data);
            strlcpy(dkw->wr_parent, dk->dk_name, sizeof dkw->wr_parent);
            return dkwedge_del(dkw);
        }
        case DIOCLWEDGES:
            return dkwedge_list(dk, static_cast<struct dkwedge_listreq*>(data), l);
        case DIOCMWEDGES:
            if ((flag & FWRITE) == 0) return EBADF;
            dkwedge_discover(dk);
            return 0;
        case DIOCGSTRATEGY: {
            auto* dks = static_cast<struct disk_strategy*>(data);
            const int s = splvm();
            strlcpy(dks->dks_name, bufq_getstrategyname(dksc->sc_bufq), sizeof dks->dks_name);
            splx(s);
            dks->dks_paramlen = 0;
            return 0;
        }
        case DIOCSSTRATEGY: {
            auto* dks = static_cast<struct disk_strategy*>(data);
            if ((flag & FWRITE) == 0) return EBADF;
            if (dks->dks_param != nullptr) return EINVAL;
            dks->dks_name[sizeof dks->dks_name - 1] = '\0';
            struct bufq* nq;
            if (int error = bufq_alloc(&nq, dks->dks_name, BUFQ_NAME_EXACT | BUFQ_SORT_RAW); error != 0)
                return error;
            const int s = splvm();
            struct bufq* oq = dksc->sc_bufq;
            bufq_move(nq, oq);
            dksc->sc_bufq = nq;
            splx(s);
            bufq_free(oq);
            return 0;
        }
        case DIOCCACHESYNC:
        default:
            return ENOTTY;
    }
}

void dk_copy_name(char* dst, const char* src, size_t n) {
    const size_t len = strnlen(src, n);
    memcpy(dst, src, len);
    memset(dst + len, 0, n - len);
}

void dk_set_openmask(struct disk* dk, int fmt, uint32_t bit, bool open) {
    uint32_t* mask = fmt == S_IFCHR ? &dk->dk_copenmask : fmt == S_IFBLK ? &dk->dk_bopenmask : nullptr;
    if (mask != nullptr) *mask = open ? *mask | bit : *mask & ~bit;
    dk->dk_openmask = dk->dk_copenmask | dk->dk_bopenmask;
}

void dk_fake_label(struct disklabel* lp, const struct disk_geom* dg, const char* type_name, int dtype) {
    memset(lp, 0, sizeof *lp);
    lp->d_sectors_per_unit =
        dg->sectors_per_unit > kUnitMaxSectors ? kUnitMaxSectors : static_cast<uint32_t>(dg->sectors_per_unit);
    lp->d_sector_size = dg->sector_size;
    lp->d_sectors_per_track = dg->sectors_per_track;
    lp->d_tracks_per_cylinder = dg->tracks_per_cylinder;
    lp->d_cylinders = dg->cylinders_per_unit;
    lp->d_sectors_per_cylinder = lp->d_sectors_per_track * lp->d_tracks_per_cylinder;
    dk_copy_name(lp->d_type_name, type_name, sizeof lp->d_type_name);
    lp->d_drive_type = static_cast<uint16_t>(dtype);
    dk_copy_name(lp->d_pack_name, "fictitious", sizeof lp->d_pack_name);
    lp->d_partitions[RAW_PART].p_size = lp->d_sectors_per_unit;
    lp->d_partitions[RAW_PART].p_offset = 0;
    lp->d_partitions[RAW_PART].p_fs_type = FS_UNUSED;
    lp->d_magic = DISKMAGIC;
    lp->d_magic2 = DISKMAGIC;
    lp->d_rpm = 3600;
    lp->d_interleave = 1;
    lp->d_flags = 0;
    lp->d_partition_count = RAW_PART + 1;
    lp->d_checksum = dkcksum(lp);
}

void dk_fake_label_ffs(struct disklabel* lp) {
    lp->d_partitions[RAW_PART].p_fs_type = FS_BSDFFS;
    dk_copy_name(lp->d_pack_name, "default label", sizeof lp->d_pack_name);
    lp->d_checksum = 0;
    lp->d_checksum = dkcksum(lp);
}

void dk_check_label(const struct disklabel* lp, uint64_t sectors, const char* xname, size_t xname_size,
                    const char* dkname) {
    const int n = static_cast<int>(xname_size);
    const bool whole =
        lp->d_sectors_per_unit == kUnitMaxSectors ? sectors >= kUnitMaxSectors : lp->d_sectors_per_unit == sectors;
    if (!whole)
        kern::printf("WARNING: %.*s: total sector size in disklabel (%ju) != the size of %s (%ju)\n", n, xname,
                     static_cast<uintmax_t>(lp->d_sectors_per_unit), dkname, static_cast<uintmax_t>(sectors));
    for (unsigned i = 0; i < lp->d_partition_count && i < MAXPARTITIONS; i++) {
        const struct partition* pp = &lp->d_partitions[i];
        if (static_cast<uint32_t>(pp->p_offset + pp->p_size) > sectors)
            kern::printf("WARNING: %.*s: end of partition `%c' exceeds the size of %s (%ju)\n", n, xname, 'a' + i,
                         dkname, static_cast<uintmax_t>(sectors));
    }
}

int dk_install_label(struct disk* dk, dev_t dev, void (*strategy)(struct buf*), struct disklabel* nlp, bool write) {
    int error = setdisklabel(dk->dk_label, nlp, 0, dk->dk_cpulabel);
    if (error == 0 && write) error = writedisklabel(DKLABELDEV(dev), strategy, dk->dk_label, dk->dk_cpulabel);
    return error;
}

void dk_getdefaultlabel(const struct dk_intf* di, struct dk_softc* dksc, struct disklabel* lp) {
    dk_fake_label(lp, &dksc->sc_dkdev.dk_geom, di->di_dkname, di->di_dtype);
}

void dk_getdisklabel(const struct dk_intf* di, struct dk_softc* dksc, dev_t dev) {
    struct disk* dk = &dksc->sc_dkdev;
    struct disklabel* lp = dk->dk_label;
    memset(dk->dk_cpulabel, 0, sizeof *dk->dk_cpulabel);
    dk_getdefaultlabel(di, dksc, lp);

    const char* msg = readdisklabel(DKLABELDEV(dev), di->di_strategy, lp, cpulabel(dksc));
    if (msg != nullptr) {
        dk_fake_label_ffs(lp);
        if (dksc->sc_flags & DKF_WARNLABEL) kern::printf("%.*s: %s\n", DK_XNAME_SIZE, dksc->sc_xname, msg);
        return;
    }
    if ((dksc->sc_flags & DKF_LABELSANITY) == 0) return;
    dk_check_label(lp, dk->dk_geom.sectors_per_unit, dksc->sc_xname, DK_XNAME_SIZE, di->di_dkname);
}

int dk_lookup(struct pathbuf* pb, struct lwp* l, struct vnode** vpp) {
    if (l == nullptr) return ESRCH;
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.op = NL_OP_LOOKUP;
    nd.comp.flags = NL_FOLLOW;
    nd.comp.cred = l->l_cred;
    int error = vn_open(&nd, FREAD | FWRITE, 0);
    if (error != 0) return error;
    struct vnode* vp = nd.result_vp;
    if (vp->v_type != VBLK) {
        (void)VOP_UNLOCK(vp);
        (void)vn_close(vp, FREAD | FWRITE, l->l_cred);
        return ENOTBLK;
    }
    struct vnode* uvp;
    error = bdevvp(vp->v_specnode->sp_rdev, &uvp);
    if (error != 0) {
        (void)VOP_UNLOCK(vp);
        (void)vn_close(vp, FREAD | FWRITE, l->l_cred);
        return error;
    }
    // The named vnode's open goes first: a block device opens through one
    // vnode at a time.
    (void)VOP_UNLOCK(vp);
    error = vn_close(vp, FREAD | FWRITE, l->l_cred);
    if (error == 0) {
        (void)vn_lock(uvp, LK_EXCLUSIVE | LK_RETRY);
        error = VOP_OPEN(uvp, FREAD | FWRITE, l->l_cred);
        (void)VOP_UNLOCK(uvp);
    }
    if (error != 0) {
        vrele(uvp);
        return error;
    }
    mutex_enter(uvp->v_interlock);
    uvp->v_writecount++;
    mutex_exit(uvp->v_interlock);
    *vpp = uvp;
    return 0;
}

}  // extern "C"
