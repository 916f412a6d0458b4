// The FAT name space: creating files and directories, removing them and
// moving them under a new name.  A FAT volume has no links: a file is its
// one directory entry, so a rename writes the new entry first and removes
// the old one after; a directory's cluster is on the disk before any entry
// points at it.
//
// Rename never holds both directory locks at once: DN_RENAME keeps a
// moving directory from being removed or renamed again meanwhile.  The
// new entry is written while the target directory is still locked (a
// create there could otherwise choose the same free slots), the old one
// is removed under the source directory's lock.

#include "fs/msdosfs/bpb.h"
#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/direntry.h"
#include "fs/msdosfs/fat.h"
#include "fs/msdosfs/msdosfs_ops_int.h"
#include "fs/msdosfs/msdosfsmount.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

using namespace msdosfs_ops;

namespace {

// The lookup modifiers a re-lookup must not inherit.
constexpr uint32_t kModifierMask = 0x010000fc;

// A zeroed node carrying a new entry's fields into createde, its three
// times set to now.
void make_template(struct denode* tmpl, const struct denode* pdep) {
    memset(tmpl, 0, sizeof *tmpl);
    tmpl->dev = pdep->dev;
    tmpl->devvp = pdep->devvp;
    tmpl->volume = pdep->volume;
    tmpl->flags = DN_ACCESS | DN_CREATE | DN_UPDATE;
    msdosfs_detimes(tmpl, nullptr, nullptr, nullptr, pdep->volume->gmt_offset);
}

// The fixed root has no room past its end.
bool root_full(const struct denode* pdep) { return pdep->start_cluster == 0 && pdep->found_offset >= pdep->file_size; }

int short_name(struct denode* pdep, struct componentname* cnp, uint8_t name[11]) {
    uint8_t buf[12];
    const int error = uniqdosname(pdep, cnp, buf);
    if (error == 0) memcpy(name, buf, 11);
    return error;
}

void fill_dot(const struct msdosfs_volume* vol, const struct denode* tmpl, struct direntry* ep, const uint8_t* name,
              uint32_t cn) {
    memcpy(ep->DIR_Name, name, 11);
    ep->DIR_Attr = ATTR_DIRECTORY;
    ep->DIR_CrtTimeTenth = tmpl->create_hundredths;
    putushort(ep->DIR_CrtTime, tmpl->create_time);
    putushort(ep->DIR_CrtDate, tmpl->create_date);
    putushort(ep->DIR_LstAccDate, tmpl->access_date);
    putushort(ep->DIR_WrtTime, tmpl->modify_time);
    putushort(ep->DIR_WrtDate, tmpl->modify_date);
    set_entry_cluster(vol, ep, cn);
}

// The new directory's first cluster with its "." and "..", on the disk.
int write_dots(const struct denode* pdep, const struct denode* tmpl, uint32_t cn) {
    const struct msdosfs_volume* vol = pdep->volume;
    const uint64_t sector =
        vol->data_start + (static_cast<uint64_t>(cn - CLUST_FIRST) << (vol->cluster_shift - vol->sector_shift));
    struct buf* bp = getblk(vol->devvp, static_cast<int64_t>(sector << (vol->sector_shift - 9)),
                            static_cast<int>(vol->cluster_bytes), 0, 0);
    if (bp == nullptr) return EIO;
    memset(bp->b_data, 0, vol->cluster_bytes);
    auto* ep = static_cast<struct direntry*>(bp->b_data);
    fill_dot(vol, tmpl, ep, kDotName, cn);
    fill_dot(vol, tmpl, ep + 1, kDotDotName, root_cluster(vol, pdep->start_cluster) ? 0 : pdep->start_cluster);
    return write_dirblock(vol, bp);
}

void put_pair(struct vnode* dvp, struct vnode* vp) {
    if (dvp == vp) vrele(dvp);
    else vput(dvp);
    vput(vp);
}

bool is_dot(const struct componentname* cnp) { return cnp->namelen == 1 && cnp->name[0] == '.'; }
bool is_dotdot(const struct componentname* cnp) {
    return (cnp->flags & NL_DOTDOT) || (cnp->namelen == 2 && cnp->name[0] == '.' && cnp->name[1] == '.');
}

// Everything a rename holds; release() lets go of what is left.
struct rename_state {
    struct vnode* fdvp;
    struct vnode* fvp;
    struct componentname* fcnp;
    struct vnode* tdvp;
    struct vnode* tvp;
    struct componentname* tcnp;
    struct mount* mp;
    bool tdvp_locked;
    bool fdvp_locked;
    bool marked;     // DN_RENAME set here
    bool in_trans;
    struct vnode* svp;  // the source, locked by the second lookup
    uint32_t to_offset, to_slots;
    uint32_t to_cluster;  // the cluster holding the new entry
    uint32_t from_offset;
    uint8_t toname[11];
};

void release(struct rename_state* r) {
    if (r->marked) VTODE(r->fvp)->flags &= ~DN_RENAME;
    if (r->svp != nullptr) vput(r->svp);
    if (r->tvp != nullptr) {
        if (r->tvp == r->tdvp) vrele(r->tvp);
        else vput(r->tvp);
    }
    if (r->tdvp != nullptr) {
        if (r->tdvp_locked) vput(r->tdvp);
        else vrele(r->tdvp);
    }
    if (r->fdvp != nullptr) {
        if (r->fdvp_locked) vput(r->fdvp);
        else vrele(r->fdvp);
    }
    if (r->fvp != nullptr) vrele(r->fvp);
    if (r->in_trans) fstrans_done(r->mp);
}

int refuse(struct rename_state* r, int error) {
    (void)VOP_ABORTOP(r->tdvp, r->tcnp);
    (void)VOP_ABORTOP(r->fdvp, r->fcnp);
    release(r);
    return error;
}

// A directory that moves needs write access to itself (its "..") and
// must not land below itself; the target is looked up again afterwards.
int check_new_parent(struct rename_state* r, int access) {
    if (access != 0) return access;
    if (r->tvp != nullptr) {
        if (r->tvp == r->tdvp) vrele(r->tvp);
        else vput(r->tvp);
        r->tvp = nullptr;
    }
    vref(r->tdvp);
    r->tdvp_locked = false;
    int error = doscheckpath(VTODE(r->fvp), VTODE(r->tdvp));
    if (error != 0) return error;
    (void)vn_lock(r->tdvp, LK_EXCLUSIVE | LK_RETRY);
    r->tdvp_locked = true;
    r->tcnp->flags &= ~kModifierMask;
    r->tcnp->flags |= NL_LOCK_PARENT | NL_LOCK_LEAF;
    struct vnode* vp = nullptr;
    error = relookup(r->tdvp, &vp, r->tcnp, 0);
    if (error != 0 && error != EJUSTRETURN) return error;
    // The slot the new entry takes, as the directory is now.
    r->to_offset = VTODE(r->tdvp)->found_offset;
    r->to_slots = VTODE(r->tdvp)->found_slots;
    r->tvp = error == 0 ? vp : nullptr;
    return 0;
}

int drop_target(struct rename_state* r, bool dir) {
    struct denode* xp = VTODE(r->tvp);
    if (is_dir(xp)) {
        if (!dosdirempty(xp)) return ENOTEMPTY;
        if (!dir) return ENOTDIR;
    } else if (dir) {
        return EISDIR;
    }
    const int error = removede(VTODE(r->tdvp), xp);
    if (error != 0) return error;
    VN_KNOTE(r->tdvp, NOTE_WRITE);
    VN_KNOTE(r->tvp, NOTE_DELETE);
    cache_purge(r->tvp);
    if (r->tvp == r->tdvp) vrele(r->tvp);
    else vput(r->tvp);
    r->tvp = nullptr;
    return 0;
}

// The source again, under its directory's lock, which stays held: 0 with
// r->svp the node its name leads to now (null when the name is gone).
int find_source(struct rename_state* r) {
    (void)VOP_UNLOCK(r->tdvp);
    r->tdvp_locked = false;
    (void)vn_lock(r->fdvp, LK_EXCLUSIVE | LK_RETRY);
    r->fdvp_locked = true;
    r->fcnp->flags &= ~kModifierMask;
    r->fcnp->flags |= NL_LOCK_PARENT | NL_LOCK_LEAF;
    struct vnode* vp = nullptr;
    int error = relookup(r->fdvp, &vp, r->fcnp, 0);
    if (error == EJUSTRETURN || error == ENOENT) {
        vp = nullptr;
        error = 0;
    }
    if (error == 0 && vp == r->fdvp) {
        vrele(vp);
        vp = nullptr;
        error = EINVAL;
    }
    r->from_offset = VTODE(r->fdvp)->found_offset;
    r->svp = vp;
    return error;
}

// Whether the entry at offset of ddep still names a file, as the disk
// has it; an unreadable one counts as there.
bool entry_present(struct denode* ddep, uint32_t offset) {
    struct buf* bp = nullptr;
    if (dir_block(ddep, offset, 0, &bp, nullptr) != 0) return true;
    const struct direntry* ep = entry_at(bp, ddep->volume, offset);
    const bool present = ep->DIR_Name[0] != SLOT_DELETED && ep->DIR_Name[0] != SLOT_EMPTY;
    brelse(bp, 0);
    return present;
}

// Marks the short entry at offset of ddep and up to slots long-name slots
// in front of it deleted.
int unwrite_entry(struct denode* ddep, uint32_t offset, uint32_t slots) {
    const struct msdosfs_volume* vol = ddep->volume;
    struct buf* bp = nullptr;
    int error = dir_block(ddep, offset, B_MODIFY, &bp, nullptr);
    if (error != 0) return error;
    for (uint32_t i = 0;; i++) {
        entry_at(bp, vol, offset)->DIR_Name[0] = SLOT_DELETED;
        if (i == slots || offset == 0) break;
        if ((offset & vol->cluster_mask) == 0) {
            error = write_dirblock(vol, bp);
            bp = nullptr;
            if (error == 0) error = dir_block(ddep, offset - kDirEntry, B_MODIFY, &bp, nullptr);
            if (error != 0) return error;
        }
        offset -= kDirEntry;
        if (entry_at(bp, vol, offset)->DIR_Attr != ATTR_WIN95) break;
    }
    return write_dirblock(vol, bp);
}

// The fields the source's entry is written with, under its new name.
void entry_template(struct denode* tmpl, const struct denode* dep, const uint8_t name[11]) {
    memset(tmpl, 0, sizeof *tmpl);
    tmpl->dev = dep->dev;
    tmpl->devvp = dep->devvp;
    tmpl->volume = dep->volume;
    memcpy(tmpl->name, name, 11);
    tmpl->attributes = dep->attributes;
    tmpl->create_hundredths = dep->create_hundredths;
    tmpl->create_time = dep->create_time;
    tmpl->create_date = dep->create_date;
    tmpl->access_date = dep->access_date;
    tmpl->modify_time = dep->modify_time;
    tmpl->modify_date = dep->modify_date;
    tmpl->start_cluster = dep->start_cluster;
    tmpl->file_size = dep->file_size;
}

// Takes the new entry back; its slots are the rename's own, so no other
// change of the target directory can hold them.
void take_back(struct rename_state* r) { (void)unwrite_entry(VTODE(r->tdvp), r->to_offset, r->to_slots); }

// The new entry, written while the target directory is still locked, so
// that no create there can choose the same free slots meanwhile.  *gone:
// the source was removed meanwhile and nothing was written.
int write_new_entry(struct rename_state* r, bool* gone) {
    struct denode* fdep = VTODE(r->fvp);
    struct denode* tddep = VTODE(r->tdvp);
    const struct msdosfs_volume* vol = tddep->volume;
    int error = vn_lock(r->fvp, LK_EXCLUSIVE);
    if (error != 0) return error;
    *gone = fdep->refcount <= 0;
    struct denode tmpl;
    entry_template(&tmpl, fdep, r->toname);
    (void)VOP_UNLOCK(r->fvp);
    if (*gone) return 0;
    tddep->found_offset = r->to_offset;
    tddep->found_slots = r->to_slots;
    error = createde(&tmpl, tddep, nullptr, r->tcnp);
    if (error != 0) return error;
    error = pcbmap(tddep, r->to_offset >> vol->cluster_shift, nullptr, &r->to_cluster, nullptr);
    if (error != 0) take_back(r);
    return error;
}

// The node moves to its new key (a directory keeps its own).
int rekey_source(struct rename_state* r) {
    struct denode* fdep = VTODE(r->fvp);
    struct msdosfs_volume* vol = fdep->volume;
    const struct denode_key old = fdep->key;
    // A handle names the old slot, where a later file may come.
    (void)msdosfs_fh_remove(vol, old.dk_dirclust, old.dk_diroffset);
    struct denode_key nk = old;
    nk.dk_dirclust = r->to_cluster;
    nk.dk_diroffset = r->to_cluster == 0 ? r->to_offset : r->to_offset & vol->cluster_mask;
    const int error = vcache_rekey_enter(r->mp, r->fvp, &old, sizeof old, &nk, sizeof nk);
    if (error != 0) return error;
    fdep->key = nk;
    vcache_rekey_exit(r->mp, r->fvp, &old, sizeof old, &fdep->key, sizeof fdep->key);
    return 0;
}

// The old entry goes after the new one was written, under the source
// directory's lock and the source's.  When the old one cannot be removed
// and is still there, the new one is taken back, so that the file keeps
// exactly one entry; when it is gone, the node follows the new one.
int drop_old_entry(struct rename_state* r) {
    struct denode* fdep = VTODE(r->fvp);
    struct denode* fddep = VTODE(r->fdvp);
    fdep->refcount++;
    fddep->found_offset = r->from_offset;
    const int error = removede(fddep, fdep);
    if (error != 0 && entry_present(fddep, r->from_offset)) {
        take_back(r);
        return error;
    }
    memcpy(fdep->name, r->toname, 11);
    cache_purge(r->fvp);
    if (is_dir(fdep)) return error;
    const int kerror = rekey_source(r);
    return error != 0 ? error : kerror;
}

// A moved directory's ".." names its new parent.
int repoint_dotdot(struct denode* fdep, const struct denode* tddep) {
    const struct msdosfs_volume* vol = fdep->volume;
    if (fdep->start_cluster == 0) panic("msdosfs_rename: updating .. in root directory?");
    struct buf* bp = nullptr;
    int error = dir_block(fdep, 0, B_MODIFY, &bp, nullptr);
    if (error != 0) return error;
    auto* ep = static_cast<struct direntry*>(bp->b_data) + 1;
    set_entry_cluster(vol, ep, root_cluster(vol, tddep->start_cluster) ? 0 : tddep->start_cluster);
    return bwrite(bp);
}

int rename_locked(struct rename_state* r, bool dir, int access) {
    struct denode* fdep = VTODE(r->fvp);
    const bool newparent = VTODE(r->fdvp)->start_cluster != VTODE(r->tdvp)->start_cluster;
    int error = 0;
    if (dir && newparent) {
        error = check_new_parent(r, access);
        if (error != 0) return error;
    }
    if (r->tvp != nullptr) {
        error = drop_target(r, dir);
        if (error != 0) return error;
    }
    error = short_name(VTODE(r->tdvp), r->tcnp, r->toname);
    if (error != 0) return error;
    bool gone = false;
    error = write_new_entry(r, &gone);
    if (error != 0 || gone) return error;
    error = find_source(r);
    if (error == 0 && r->svp == nullptr && dir) panic("rename: lost dir entry");
    // Removed meanwhile (a file): nothing more is done.
    if (error != 0 || r->svp != r->fvp) {
        take_back(r);
        return error;
    }
    error = drop_old_entry(r);
    (void)VOP_UNLOCK(r->fdvp);
    r->fdvp_locked = false;
    if (error == 0 && dir && newparent) error = repoint_dotdot(fdep, VTODE(r->tdvp));
    if (error == 0) VN_KNOTE(r->fvp, NOTE_RENAME);
    return error;
}

}  // namespace

extern "C" {

int msdosfs_create(void* v) {
    auto* ap = static_cast<struct vop_create_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct denode* pdep = VTODE(dvp);
    *ap->a_vpp = nullptr;
    fstrans_start(dvp->v_mount, FSTRANS_SHARED);
    struct denode tmpl;
    int error = root_full(pdep) ? ENOSPC : 0;
    if (error == 0) {
        make_template(&tmpl, pdep);
        error = short_name(pdep, ap->a_cnp, tmpl.name);
    }
    struct denode* dep = nullptr;
    if (error == 0) {
        tmpl.attributes = (ap->a_vap->va_mode & 0200) ? ATTR_ARCHIVE : ATTR_ARCHIVE | ATTR_READONLY;
        error = createde(&tmpl, pdep, &dep, ap->a_cnp);
    }
    if (error == 0) {
        VN_KNOTE(dvp, NOTE_WRITE);
        *ap->a_vpp = DETOV(dep);
    }
    fstrans_done(dvp->v_mount);
    return error;
}

int msdosfs_mkdir(void* v) {
    auto* ap = static_cast<struct vop_mkdir_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct denode* pdep = VTODE(dvp);
    struct msdosfs_volume* vol = pdep->volume;
    *ap->a_vpp = nullptr;
    if (root_full(pdep)) return ENOSPC;
    fstrans_start(dvp->v_mount, FSTRANS_SHARED);
    uint32_t cn = 0, got = 0;
    int error = clusteralloc(vol, 0, 1, &cn, &got);
    if (error == 0 && got != 1) error = ENOSPC;
    if (error != 0) {
        fstrans_done(dvp->v_mount);
        return error;
    }
    struct denode tmpl;
    make_template(&tmpl, pdep);
    error = write_dots(pdep, &tmpl, cn);
    if (error == 0) error = short_name(pdep, ap->a_cnp, tmpl.name);
    struct denode* dep = nullptr;
    if (error == 0) {
        tmpl.attributes = ATTR_DIRECTORY;
        tmpl.start_cluster = cn;
        error = createde(&tmpl, pdep, &dep, ap->a_cnp);
    }
    if (error != 0) {
        (void)clusterfree(vol, cn, nullptr);
    } else {
        VN_KNOTE(dvp, NOTE_WRITE | NOTE_LINK);
        *ap->a_vpp = DETOV(dep);
    }
    fstrans_done(dvp->v_mount);
    return error;
}

int msdosfs_remove(void* v) {
    auto* ap = static_cast<struct vop_remove_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    fstrans_start(dvp->v_mount, FSTRANS_SHARED);
    const int error = vp->v_type == VDIR ? EPERM : removede(VTODE(dvp), VTODE(vp));
    VN_KNOTE(vp, NOTE_DELETE);
    VN_KNOTE(dvp, NOTE_WRITE);
    fstrans_done(dvp->v_mount);
    put_pair(dvp, vp);
    return error;
}

int msdosfs_rmdir(void* v) {
    auto* ap = static_cast<struct vop_rmdir_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct denode* dep = VTODE(vp);
    if (dvp == vp) {
        put_pair(dvp, vp);
        return EINVAL;
    }
    struct mount* mp = dvp->v_mount;
    fstrans_start(mp, FSTRANS_SHARED);
    int error = (!dosdirempty(dep) || (dep->flags & DN_RENAME)) ? ENOTEMPTY : 0;
    if (error == 0) error = removede(VTODE(dvp), dep);
    if (error != 0) {
        fstrans_done(mp);
        put_pair(dvp, vp);
        return error;
    }
    VN_KNOTE(dvp, NOTE_WRITE | NOTE_LINK);
    cache_purge(dvp);
    vput(dvp);
    error = detrunc(dep, 0, IO_SYNC, ap->a_cnp->cred);
    cache_purge(vp);
    VN_KNOTE(vp, NOTE_DELETE);
    vput(vp);
    fstrans_done(mp);
    return error;
}

int msdosfs_rename(void* v) {
    auto* ap = static_cast<struct vop_rename_args*>(v);
    struct mount* mp = ap->a_tdvp->v_mount;
    struct rename_state r = {};
    r.fdvp = ap->a_fdvp;
    r.fvp = ap->a_fvp;
    r.fcnp = ap->a_fcnp;
    r.tdvp = ap->a_tdvp;
    r.tvp = ap->a_tvp;
    r.tcnp = ap->a_tcnp;
    r.mp = mp;
    r.tdvp_locked = true;
    if ((r.tvp != nullptr && r.tvp->v_mount != mp) || r.fvp->v_mount != mp) return refuse(&r, EXDEV);
    if (r.tvp == r.fvp) return refuse(&r, 0);
    int error = vn_lock(r.fvp, LK_EXCLUSIVE);
    if (error != 0) return refuse(&r, error);
    struct denode* fdep = VTODE(r.fvp);
    const bool dir = is_dir(fdep);
    if (dir) {
        if (is_dot(r.fcnp) || r.fdvp == r.fvp || is_dotdot(r.fcnp) || is_dotdot(r.tcnp) || (fdep->flags & DN_RENAME)) {
            (void)VOP_UNLOCK(r.fvp);
            return refuse(&r, EINVAL);
        }
        fdep->flags |= DN_RENAME;
        r.marked = true;
    }
    VN_KNOTE(r.fdvp, NOTE_WRITE);
    fstrans_start(mp, FSTRANS_SHARED);
    r.in_trans = true;
    r.to_offset = VTODE(r.tdvp)->found_offset;
    r.to_slots = VTODE(r.tdvp)->found_slots;
    const int access = VOP_ACCESS(r.fvp, VWRITE, r.tcnp->cred);
    (void)VOP_UNLOCK(r.fvp);
    error = rename_locked(&r, dir, access);
    release(&r);
    return error;
}

}  // extern "C"
