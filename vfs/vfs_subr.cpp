// Vnode utilities shared by file systems and drivers: device vnodes,
// file-system ids, the identity fields of statvfs, the VFS_* wrappers,
// kern.vnode, time stamps and the printers (sys/mount.h).  The buffer-list
// routines live with the buffer cache.

#include <machine/atomic.h>

#include "lib/libkern/format.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/spl.h"
#include "sys/syncer.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "uvm/uvm_extern.h"
#include "vfs/vfs_internal.h"

namespace {

// Indexed by the enum vtype value, so the entries must stay in that enum's order. The length 9 is
// repeated as the bound in vtype2dt.
constexpr uint8_t vttodt_tab[9] = {0, 8, 4, 6, 2, 10, 12, 1, 0};

// The exec-permission bit of a vnode action.
constexpr kauth_action_t kVnodeIsExec = 0x20000000;

// The device number of a major and minor, the minor split around the major.
dev_t makedev_split(uint32_t maj, uint32_t min) {
    // The major takes bits 8 to 19, the minor's low eight bits stay at the bottom and its higher
    // bits start at bit 20. Major 4 with minor 0x123 gives 0x400 | 0x100000 | 0x23 = 0x100423.
    return ((maj << 8) & 0xfff00u) | ((min << 12) & 0xfff00000u) | (min & 0xffu);
}

// Keeps the low 32 bits of an address, the width of the record's fields. On a 64-bit kernel the
// result identifies an object but cannot be turned back into a pointer.
uint32_t ptr32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The kern.vnode image, field by field.
void fill_record(struct vnode_sysctl_record* r, const struct vnode* vp) {
    // The caller's record is an uninitialised stack variable that is copied out whole, so clearing
    // it first keeps old stack bytes out of padding and unset fields.
    memset(r, 0, sizeof *r);
    // Held until the function returns, so the fields the interlock guards are read as one state.
    // It is released before the caller copies the record out.
    mutex_guard g(vp->v_interlock);
    r->vr_addr = ptr32(vp);
    r->vr_vmobjlock = ptr32(vp->v_uobj.vmobjlock);
    r->vr_pgops = ptr32(vp->v_uobj.pgops);
    r->vr_memq[0] = ptr32(vp->v_uobj.memq.tqh_first);
    r->vr_memq[1] = ptr32(vp->v_uobj.memq.tqh_last);
    r->vr_npages = vp->v_uobj.uo_npages;
    r->vr_refs = vp->v_uobj.uo_refs;
    r->vr_rb_tree[0] = ptr32(vp->v_uobj.rb_tree.rbt_root);
    r->vr_rb_tree[1] = ptr32(vp->v_uobj.rb_tree.rbt_ops);
    r->vr_rb_tree[2] = ptr32(vp->v_uobj.rb_tree.rbt_minmax[0]);
    r->vr_rb_tree[3] = ptr32(vp->v_uobj.rb_tree.rbt_minmax[1]);
    r->vr_ubc = ptr32(vp->v_uobj.uo_ubc.lh_first);
    for (int i = 0; i < 3; i++) r->vr_cv[i] = ptr32(vp->v_cv.cv_opaque[i]);
    r->vr_size = vp->v_size;
    r->vr_writesize = vp->v_writesize;
    r->vr_iflag = vp->v_iflag;
    r->vr_vflag = vp->v_vflag;
    r->vr_uflag = vp->v_uflag;
    r->vr_numoutput = vp->v_numoutput;
    r->vr_writecount = vp->v_writecount;
    r->vr_holdcnt = vp->v_holdcnt;
    r->vr_synclist_slot = vp->v_synclist_slot;
    r->vr_mount = ptr32(vp->v_mount);
    r->vr_op = ptr32(vp->v_op);
    r->vr_freelist[0] = ptr32(vp->v_freelist.tqe_next);
    r->vr_freelist[1] = ptr32(vp->v_freelist.tqe_prev);
    r->vr_freelisthd = ptr32(vp->v_freelisthd);
    r->vr_mntvnodes[0] = ptr32(vp->v_mntvnodes.tqe_next);
    r->vr_mntvnodes[1] = ptr32(vp->v_mntvnodes.tqe_prev);
    r->vr_cleanblkhd = ptr32(vp->v_cleanblkhd.lh_first);
    r->vr_dirtyblkhd = ptr32(vp->v_dirtyblkhd.lh_first);
    r->vr_synclist[0] = ptr32(vp->v_synclist.tqe_next);
    r->vr_synclist[1] = ptr32(vp->v_synclist.tqe_prev);
    r->vr_dnclist = ptr32(vp->v_dnclist.lh_first);
    r->vr_nclist = ptr32(vp->v_nclist.lh_first);
    // v_un is a union; this one member is read whatever the vnode's type, as vfs_vnode_print does
    // for its typedata.
    r->vr_un = ptr32(vp->v_un.vu_mountedhere);
    r->vr_type = vp->v_type;
    r->vr_tag = vp->v_tag;
    r->vr_lock = static_cast<uint32_t>(vp->v_lock.rw_owner);
    r->vr_data = ptr32(vp->v_data);
    r->vr_klist = ptr32(vp->v_klist.slh_first);
}

// Makes a fresh device vnode of the given type. *vpp is cleared first and set only at the end, so
// a failing caller sees null and not a half-built vnode.
int getdevvp(dev_t dev, struct vnode** vpp, enum vtype type) {
    *vpp = nullptr;
    // NODEV counts as success with a null vnode, so callers must test *vpp as well as the return
    // value.
    if (dev == NODEV) return 0;
    struct vnode* vp = nullptr;
    // The null mount means the vnode is asked for outside any mounted file system, with the
    // special-device operations.
    const int error = getnewvnode(VT_NON, nullptr, spec_vnodeop_p, nullptr, &vp);
    if (error != 0) return error;
    vp->v_vflag |= VV_MPSAFE;
    // The type is stored before spec_node_init runs, since that call receives only the vnode and
    // the device number.
    vp->v_type = type;
    uvm_vnp_setsize(vp, 0);
    spec_node_init(vp, dev);
    *vpp = vp;
    return 0;
}

// The range checks let the printers show a damaged vnode: a tag of 36 or -1 prints UNKNOWN and
// does not index past the table. The bounds must follow the tables' lengths.
const char* vtag_name(int tag) { return tag >= 0 && tag < 36 ? vnode_tags[tag] : "UNKNOWN"; }
const char* vtype_name(int type) { return type >= 0 && type < 9 ? vnode_types[type] : "UNKNOWN"; }

}  // namespace

extern "C" {

uint64_t rootfstime;
// Guards xxxfs_mntid and is held through the whole search for a free id in vfs_getnewfsid.
kmutex_t mntid_lock;
// Number tried next for a file-system id, shared by all types. It moves on only when an id
// collides, and a wrap to 0 is stepped over on the next call.
static uint16_t xxxfs_mntid;

void vntblinit(void) {
    vn_initialize_syncerd();
    vfs_mount_sysinit();
    vfs_vnode_sysinit();
}

int bdevvp(dev_t dev, struct vnode** vpp) { return getdevvp(dev, vpp, VBLK); }
int cdevvp(dev_t dev, struct vnode** vpp) { return getdevvp(dev, vpp, VCHR); }

// Turns the lookup's zero-for-found into true. A found vnode carries a reference, which the caller
// must drop with vrele as vdevgone does.
bool vfinddev(dev_t dev, enum vtype type, struct vnode** vpp) {
    return spec_node_lookup_by_dev(type, dev, vpp) == 0;
}

void vdevgone(int maj, int minl, int minh, enum vtype type) {
    // Both ends are included, so minors 0 to 3 cover four devices; minl above minh does nothing.
    for (int mn = minl; mn <= minh; mn++) {
        const dev_t dev = makedev_split(static_cast<uint32_t>(maj), static_cast<uint32_t>(mn));
        struct vnode* vp;
        // One device number can have several vnodes, so the lookup repeats until it finds none.
        // The loop ends because a revoked vnode is no longer found; vrele then drops the reference
        // the lookup took.
        while (spec_node_lookup_by_dev(type, dev, &vp) == 0) {
            (void)VOP_REVOKE(vp, 1);
            vrele(vp);
        }
    }
}

// Not analysed: the printers run from panics and the debugger, which hold
// what they hold, and read the vnode without taking its locks.
void vprint(const char* label, struct vnode* vp) NO_THREAD_SAFETY_ANALYSIS {
    char bf[96];
    (void)snprintb(bf, sizeof bf, vnode_flagbits,
                   static_cast<uint32_t>(vp->v_iflag | vp->v_vflag | vp->v_uflag));
    // printlockedvnodes passes a null label, which leaves the prefix out.
    if (label != nullptr) kern::printf("%s: ", label);
    kern::printf("vnode @ %p, flags (%s)\n\ttag %s(%d), type %s(%d), usecount %d, writecount %d, holdcount %d\n"
           "\tfreelisthd %p, mount %p, data %p lock %p\n",
           vp, bf, vtag_name(vp->v_tag), vp->v_tag, vtype_name(vp->v_type), vp->v_type,
           static_cast<int>(vp->v_usecount), vp->v_writecount, vp->v_holdcnt, vp->v_freelisthd, vp->v_mount,
           vp->v_data, &vp->v_lock);
    // VOP_PRINT reports the file system's private part, so it is skipped when no private data is
    // attached.
    if (vp->v_data != nullptr) {
        kern::printf("\t");
        (void)VOP_PRINT(vp);
    }
}

int vaccess(enum vtype type, uint32_t file_mode, uid_t uid, gid_t gid, uint32_t acc_mode, kauth_cred_t cred) {
    kauth_action_t action = kauth_mode_to_action(acc_mode);
    // Tells the security models that executing makes sense for this object. A directory always
    // gets the bit; a regular file gets it with mode 0755 but not with 0644.
    if (type == VDIR || (file_mode & 0111) != 0) action |= kVnodeIsExec;
    // The mode-bit result is not final: it is passed to kauth_authorize_vnode as the file system's
    // own verdict, which the models weigh with the action.
    const int verdict = genfs_can_access(type, file_mode, uid, gid, acc_mode, cred);
    return kauth_authorize_vnode(cred, action, nullptr, nullptr, verdict);
}

// Copies the identity, flags and I/O counters from the mount's cached statvfs. Block sizes and the
// block and file counts are not touched, so the file system must fill those itself.
void copy_statvfs_info(struct statvfs* sbp, const struct mount* mp) {
    const struct statvfs* mbp = &mp->mnt_stat;
    // A caller may pass the mount's own cache; returning here avoids memcpy with source and
    // destination the same.
    if (sbp == mbp) return;
    sbp->f_fsidx[0] = mbp->f_fsidx[0];
    sbp->f_fsidx[1] = mbp->f_fsidx[1];
    sbp->f_fsid = mbp->f_fsid;
    sbp->f_owner = mbp->f_owner;
    sbp->f_flag = mbp->f_flag;
    sbp->f_syncwrites = mbp->f_syncwrites;
    sbp->f_asyncwrites = mbp->f_asyncwrites;
    sbp->f_syncreads = mbp->f_syncreads;
    sbp->f_asyncreads = mbp->f_asyncreads;
    memcpy(sbp->f_spare, mbp->f_spare, sizeof mbp->f_spare);
    memcpy(sbp->f_fstypename, mbp->f_fstypename, sizeof sbp->f_fstypename);
    memcpy(sbp->f_mntonname, mbp->f_mntonname, sizeof sbp->f_mntonname);
    memcpy(sbp->f_mntfromname, mbp->f_mntfromname, sizeof sbp->f_mntfromname);
    sbp->f_namemax = mbp->f_namemax;
}

// Records the type name, the mount point and the source in the mount's statvfs. A null onp or
// fromp leaves that field as it was, and a nonzero ukon or ukfrom means the string is in kernel
// space. An error return does not undo earlier fields: when fromp fails, the type and mount point
// stay set.
int set_statvfs_info(const char* onp, int ukon, const char* fromp, int ukfrom, const char* vfsname,
                     struct mount* mp, struct lwp* l) {
    struct statvfs* sfs = &mp->mnt_stat;
    size_t size;
    int error;
    strlcpy(sfs->f_fstypename, vfsname, sizeof sfs->f_fstypename);
    if (onp != nullptr) {
        // With no lwp or no process there is no root directory to consult, and onp is stored
        // without a prefix.
        struct cwdinfo* cwdi = l != nullptr && l->l_proc != nullptr ? l->l_proc->p_cwdi : nullptr;
        char* ep = sfs->f_mntonname;
        size_t room = sizeof sfs->f_mntonname;
        if (cwdi != nullptr && cwdi->root_dir != nullptr) {
            // A chrooted mounter names the place from the real root.
            char* path = static_cast<char*>(pool_cache_get(pnbuf_cache, PR_SLEEPOK));
            // The path is built backwards: bp starts past the buffer's end, the NUL goes in first,
            // and getcwd_common moves bp down as it puts components in front.
            char* bp = path + MAXPATHLEN;
            *--bp = '\0';
            error = getcwd_common(cwdi->root_dir, rootvnode, &bp, path, MAXPATHLEN / 2, 0, l);
            if (error != 0) {
                // The path buffer comes from a pool cache, so the failure path must give it back
                // too.
                pool_cache_put(pnbuf_cache, path);
                return error;
            }
            const size_t len = strlcpy(ep, bp, room);
            pool_cache_put(pnbuf_cache, path);
            // strlcpy returns the full source length even when it truncates, so the length is
            // clamped to what was stored. In a 100-byte field a 150-byte root path gives 99, not
            // 150.
            size = len < room - 1 ? len : room - 1;
            ep += size;
            room -= size;
            // Continuing with a 100-byte field: a 10-byte prefix leaves 90 and then 89, while a
            // truncated prefix leaves 1 and then 0. The test against zero keeps the unsigned value
            // from wrapping.
            room = room > 0 ? room - 1 : 0;  // the remaining room less one
        }
        size = 0;
        // Without space for at least one character and a NUL, onp is skipped and size stays 0, so
        // ep still points inside the field for the memset below.
        if (room > 1) {
            error = ukon ? copystr(onp, ep, room, &size) : copyinstr(onp, ep, room, &size);
            if (error != 0) {
                // Clears the whole field, the root prefix included, so a failed copy leaves no
                // partial name.
                memset(sfs->f_mntonname, 0, sizeof sfs->f_mntonname);
                return error;
            }
            // copystr and copyinstr count the terminator. Taking it off puts ep on the NUL, which
            // the memset below writes again along with the tail.
            size--;  // the NUL
        }
        ep += size;
        // Zeroes everything after the name, since copy_statvfs_info copies the entire array and
        // would carry leftovers along.
        memset(ep, 0, static_cast<size_t>(sfs->f_mntonname + sizeof sfs->f_mntonname - ep));
    }
    if (fromp != nullptr) {
        size = 0;
        error = ukfrom ? copystr(fromp, sfs->f_mntfromname, sizeof sfs->f_mntfromname, &size)
                       : copyinstr(fromp, sfs->f_mntfromname, sizeof sfs->f_mntfromname, &size);
        if (error != 0) {
            memset(sfs->f_mntfromname, 0, sizeof sfs->f_mntfromname);
            return error;
        }
        // size still includes the NUL here, so clearing starts just after it.
        memset(sfs->f_mntfromname + size, 0, sizeof sfs->f_mntfromname - size);
    }
    return 0;
}

// Hashes a type name by shifting the value left two bits and xoring in each character: "ab" gives
// 0x61, then 0x184 ^ 0x62 = 0x1e6. Shifting as unsigned avoids signed overflow. An empty name
// gives 0, and different names may share a value.
long makefstype(const char* type) {
    int32_t rv = 0;
    for (; *type != '\0'; type++) rv = static_cast<int32_t>(static_cast<uint32_t>(*type) ^ (static_cast<uint32_t>(rv) << 2));
    return rv;
}

// Gives the mount an id that no listed mount has. vfs_getvfs takes mountlist_lock while mntid_lock
// is held, so the caller must hold neither, and no code may take the two in the other order.
void vfs_getnewfsid(struct mount* mp) {
    mutex_enter(&mntid_lock);
    const uint32_t mtype = static_cast<uint32_t>(makefstype(mp->mnt_op->vfs_name));
    struct statvfs* sfs = &mp->mnt_stat;
    // A provisional id made from the type alone; the search result replaces it below.
    sfs->f_fsidx[0] = (mtype << 8) & 0xfff00u;
    sfs->f_fsidx[1] = mtype;
    sfs->f_fsid = sfs->f_fsidx[0];
    if (xxxfs_mntid == 0) ++xxxfs_mntid;
    // The low byte of the type hash serves as major and the counter as minor. With 0x12 and
    // counter 1 the first word is 0x1201; if that is taken, the loop tries 0x1202 and the counter
    // becomes 2.
    uint32_t tfsid[2] = {static_cast<uint32_t>(makedev_split(mtype & 0xff, xxxfs_mntid)), mtype};
    if (mountlist.tqh_first != nullptr) {
        while (vfs_getvfs(tfsid) != nullptr) {
            tfsid[0]++;
            xxxfs_mntid++;
        }
    }
    sfs->f_fsidx[0] = tfsid[0];
    sfs->f_fsid = tfsid[0];
    mutex_exit(&mntid_lock);
}

// Finds the listed mount whose two id words both match, or returns null. It takes no reference or
// busy hold, so once mountlist_lock is dropped nothing done here keeps the mount in place.
struct mount* vfs_getvfs(const uint32_t* fsid) {
    struct mount* found = nullptr;
    mutex_enter(&mountlist_lock);
    for (struct mount* mp = mountlist.tqh_first; mp != nullptr; mp = mp->mnt_list.tqe_next) {
        if (mp->mnt_stat.f_fsidx[0] == fsid[0] && mp->mnt_stat.f_fsidx[1] == fsid[1]) {
            found = mp;
            break;
        }
    }
    mutex_exit(&mountlist_lock);
    return found;
}

int doforce = 1;
int prtactive = 0;

void vfs_timestamp(struct timespec* tsp) { nanotime(tsp); }

void setrootfstime(uint64_t t) { rootfstime = t; }

// The unsigned cast turns a negative value into a large one, so a single comparison sends
// everything out of range to the VBAD entry.
uint8_t vtype2dt(enum vtype vt) { return vttodt_tab[static_cast<unsigned>(vt) < 9 ? vt : VBAD]; }

// The records give kernel addresses and kernel memory away: only for the
// privileged.  Not analysed: vfs_busy lets go mountlist_lock only on
// success.
int sysctl_kern_vnode(SYSCTLFN_ARGS) NO_THREAD_SAFETY_ANALYSIS {
    // The node has no children, and the next test makes it read-only by refusing any new value.
    if (namelen != 0) return EOPNOTSUPP;
    if (newp != nullptr) return EPERM;
    // A null lwp skips the privilege check.
    if (l != nullptr && kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_SYSCTL, KAUTH_REQ_SYSTEM_SYSCTL_PRVT,
                                               nullptr, nullptr, nullptr) != 0)
        return EPERM;
    // A null buffer asks for the size only. The ten spare records allow for vnodes created before
    // the caller returns with a buffer.
    if (oldp == nullptr) {
        *oldlenp = static_cast<size_t>(numvnodes + 10) * VNODE_SYSCTL_RECORD_SIZE;
        return 0;
    }
    char* where = static_cast<char*>(oldp);
    char* const ewhere = where + *oldlenp;
    // The sysctl lock is not held during the walk and the copies to the user, so each return after
    // this point must call sysctl_relock first.
    sysctl_unlock();
    mutex_enter(&mountlist_lock);
    struct mount* nmp;
    for (struct mount* mp = mountlist.tqh_first; mp != nullptr; mp = nmp) {
        // On failure mountlist_lock is still held and nmp is already set, so the loop can simply
        // go on. On success the lock is gone, and the busy hold keeps the mount while its vnodes
        // are visited.
        if (vfs_busy(mp, &nmp) != 0) continue;
        struct vnode_iterator* vni;
        vfs_vnode_iterator_init(mp, &vni);
        struct vnode* vp;
        while ((vp = vfs_vnode_iterator_next(vni, nullptr, nullptr)) != nullptr) {
            int error = 0;
            // Only whole records are written. where advances by this constant while the copy uses
            // sizeof rec, so the two sizes must stay equal.
            if (ewhere - where < VNODE_SYSCTL_RECORD_SIZE) {
                error = ENOMEM;
            } else {
                // The record is filled under the vnode's interlock but copied out after its
                // release, because a copy to user space may fault and sleep.
                struct vnode_sysctl_record rec;
                fill_record(&rec, vp);
                error = sysctl_copyout(l, &rec, where, sizeof rec);
            }
            // The iterator returns each vnode with a reference. Dropping it before the error test
            // covers both outcomes.
            vrele(vp);
            if (error != 0) {
                vfs_vnode_iterator_destroy(vni);
                // The null next pointer means mountlist_lock is not retaken, which is why this
                // path returns without a mutex_exit. *oldlenp still reports the bytes already
                // written.
                vfs_unbusy(mp, false, nullptr);
                sysctl_relock();
                *oldlenp = static_cast<size_t>(where - static_cast<char*>(oldp));
                return error;
            }
            where += VNODE_SYSCTL_RECORD_SIZE;
        }
        vfs_vnode_iterator_destroy(vni);
        // Passing &nmp retakes mountlist_lock and fetches the next mount before the busy hold
        // goes, as the loop needs both.
        vfs_unbusy(mp, false, &nmp);
    }
    mutex_exit(&mountlist_lock);
    sysctl_relock();
    *oldlenp = static_cast<size_t>(where - static_cast<char*>(oldp));
    return 0;
}

// Not analysed: as vprint.
void vfs_vnode_print(struct vnode* vp, int full, void (*pr)(const char*, ...)) NO_THREAD_SAFETY_ANALYSIS {
    char bf[256];
    uvm_object_printit(&vp->v_uobj, full != 0, pr);
    (void)snprintb(bf, sizeof bf, vnode_flagbits,
                   static_cast<uint32_t>(vp->v_iflag | vp->v_vflag | vp->v_uflag));
    (*pr)("\nVNODE flags %s\n", bf);
    (*pr)("mp %p numoutput %d size 0x%llx writesize 0x%llx\n", vp->v_mount, vp->v_numoutput,
          static_cast<unsigned long long>(vp->v_size), static_cast<unsigned long long>(vp->v_writesize));
    (*pr)("data %p writecount %ld holdcnt %ld\n", vp->v_data, static_cast<long>(vp->v_writecount),
          static_cast<long>(vp->v_holdcnt));
    (*pr)("tag %s(%d) type %s(%d) mount %p typedata %p\n", vtag_name(vp->v_tag), vp->v_tag,
          vtype_name(vp->v_type), vp->v_type, vp->v_mount, static_cast<void*>(vp->v_un.vu_mountedhere));
    (*pr)("v_lock %p\n", &vp->v_lock);
}

void vfs_mount_print(struct mount* mp, int full, void (*pr)(const char*, ...)) {
    // Shared by three flag words, so each is printed before the next one is formatted.
    char sbuf[256];
    (*pr)("vnodecovered = %p syncer = %p data = %p\n", mp->mnt_vnodecovered, mp->mnt_syncer, mp->mnt_data);
    (*pr)("fs_bshift %d dev_bshift = %d\n", mp->mnt_fs_bshift, mp->mnt_dev_bshift);
    (void)snprintb(sbuf, sizeof sbuf, mount_flagbits, static_cast<uint32_t>(mp->mnt_flag));
    (*pr)("flag = %s\n", sbuf);
    (void)snprintb(sbuf, sizeof sbuf, mount_iflagbits, static_cast<uint32_t>(mp->mnt_iflag));
    (*pr)("iflag = %s\n", sbuf);
    (*pr)("refcnt = %d unmounting @ %p updating @ %p\n", mp->mnt_refcnt, &mp->mnt_unmounting, &mp->mnt_updating);
    const struct statvfs* s = &mp->mnt_stat;
    (*pr)("statvfs cache:\n");
    (*pr)("\tbsize = %lu\n", static_cast<unsigned long>(s->f_bsize));
    (*pr)("\tfrsize = %lu\n", static_cast<unsigned long>(s->f_frsize));
    (*pr)("\tiosize = %lu\n", static_cast<unsigned long>(s->f_iosize));
    (*pr)("\tblocks = %llu\n", static_cast<unsigned long long>(s->f_blocks));
    (*pr)("\tbfree = %llu\n", static_cast<unsigned long long>(s->f_bfree));
    (*pr)("\tbavail = %llu\n", static_cast<unsigned long long>(s->f_bavail));
    (*pr)("\tbresvd = %llu\n", static_cast<unsigned long long>(s->f_bresvd));
    (*pr)("\tfiles = %llu\n", static_cast<unsigned long long>(s->f_files));
    (*pr)("\tffree = %llu\n", static_cast<unsigned long long>(s->f_ffree));
    (*pr)("\tfavail = %llu\n", static_cast<unsigned long long>(s->f_favail));
    (*pr)("\tfresvd = %llu\n", static_cast<unsigned long long>(s->f_fresvd));
    (*pr)("\tf_fsidx = { 0x%x, 0x%x }\n", static_cast<unsigned>(s->f_fsidx[0]),
          static_cast<unsigned>(s->f_fsidx[1]));
    (*pr)("\towner = %u\n", static_cast<unsigned>(s->f_owner));
    (*pr)("\tnamemax = %lu\n", static_cast<unsigned long>(s->f_namemax));
    (void)snprintb(sbuf, sizeof sbuf, mount_flagbits, s->f_flag);
    (*pr)("\tflag = %s\n", sbuf);
    (*pr)("\tsyncwrites = %llu\n", static_cast<unsigned long long>(s->f_syncwrites));
    (*pr)("\tasyncwrites = %llu\n", static_cast<unsigned long long>(s->f_asyncwrites));
    (*pr)("\tsyncreads = %llu\n", static_cast<unsigned long long>(s->f_syncreads));
    (*pr)("\tasyncreads = %llu\n", static_cast<unsigned long long>(s->f_asyncreads));
    (*pr)("\tfstypename = %s\n", s->f_fstypename);
    (*pr)("\tmntonname = %s\n", s->f_mntonname);
    (*pr)("\tmntfromname = %s\n", s->f_mntfromname);
    // The first pass lists only locked vnodes; a nonzero full adds a second pass over all of them.
    for (int pass = 0; pass < (full ? 2 : 1); pass++) {
        (*pr)(pass == 0 ? "locked vnodes =" : "all vnodes =");
        // Starts again for each pass; the line breaks after the 6th, 12th and each further sixth
        // address.
        int cnt = 0;
        // Keeps the vnode list's links stable during the walk, so this printer must not be called
        // with mntvnode_lock already held.
        mutex_enter(&mntvnode_lock);
        for (struct vnode* vp = mp->mnt_vnodelist.tqh_first; vp != nullptr; vp = vp->v_mntvnodes.tqe_next) {
            // Markers are placeholders that iterators put in the list, not real vnodes, so they
            // are passed over before VOP_ISLOCKED is asked.
            if (vn_is_marker(vp)) continue;
            if (pass == 0 && VOP_ISLOCKED(vp) == 0) continue;
            (*pr)(++cnt % 6 == 0 ? " %p,\n\t" : " %p,", vp);
        }
        mutex_exit(&mntvnode_lock);
        (*pr)("\n");
    }
}

// vfs_busy lets go mountlist_lock only on success.
void printlockedvnodes(void) NO_THREAD_SAFETY_ANALYSIS {
    kern::printf("Locked vnodes\n");
    mutex_enter(&mountlist_lock);
    struct mount* nmp;
    for (struct mount* mp = mountlist.tqh_first; mp != nullptr; mp = nmp) {
        // Same locking as in sysctl_kern_vnode: a failed vfs_busy keeps mountlist_lock, and
        // vfs_unbusy with &nmp takes it back after success.
        if (vfs_busy(mp, &nmp) != 0) continue;
        mutex_enter(&mntvnode_lock);
        for (struct vnode* vp = mp->mnt_vnodelist.tqh_first; vp != nullptr; vp = vp->v_mntvnodes.tqe_next) {
            // The marker test comes first so that a placeholder never reaches VOP_ISLOCKED or
            // vprint.
            if (!vn_is_marker(vp) && VOP_ISLOCKED(vp)) vprint(nullptr, vp);
        }
        mutex_exit(&mntvnode_lock);
        vfs_unbusy(mp, false, &nmp);
    }
    mutex_exit(&mountlist_lock);
}

// Like the wrappers below, jumps through the mount's operations table and returns the result as it
// is. There is no null test, so a file system must fill each entry that can be called, if only
// with a routine that returns an error.
int VFS_MOUNT(struct mount* mp, const char* path, void* data, size_t* data_len) {
    return (*mp->mnt_op->vfs_mount)(mp, path, data, data_len);
}
int VFS_START(struct mount* mp, int flags) { return (*mp->mnt_op->vfs_start)(mp, flags); }
int VFS_UNMOUNT(struct mount* mp, int flags) { return (*mp->mnt_op->vfs_unmount)(mp, flags); }
int VFS_ROOT(struct mount* mp, struct vnode** vpp) { return (*mp->mnt_op->vfs_root)(mp, vpp); }
// The vfs_quotactl_* wrappers all end here; args points to their stack record and is valid only
// during the call.
int VFS_QUOTACTL(struct mount* mp, struct quotactl_args* args) { return (*mp->mnt_op->vfs_quotactl)(mp, args); }
int VFS_STATVFS(struct mount* mp, struct statvfs* sbp) { return (*mp->mnt_op->vfs_statvfs)(mp, sbp); }
int VFS_SYNC(struct mount* mp, int waitfor, kauth_cred_t cred) { return (*mp->mnt_op->vfs_sync)(mp, waitfor, cred); }
int VFS_FHTOVP(struct mount* mp, struct fid* fhp, struct vnode** vpp) {
    return (*mp->mnt_op->vfs_fhtovp)(mp, fhp, vpp);
}
// Takes no mount argument and finds the table through vp->v_mount, so the vnode must belong to a
// mount.
int VFS_VPTOFH(struct vnode* vp, struct fid* fhp, size_t* fh_size) {
    return (*vp->v_mount->mnt_op->vfs_vptofh)(vp, fhp, fh_size);
}
int VFS_SNAPSHOT(struct mount* mp, struct vnode* vp, struct timespec* ts) {
    return (*mp->mnt_op->vfs_snapshot)(mp, vp, ts);
}
int VFS_EXTATTRCTL(struct mount* mp, int cmd, struct vnode* vp, int attrnamespace, const char* attrname) {
    return (*mp->mnt_op->vfs_extattrctl)(mp, cmd, vp, attrnamespace, attrname);
}
int VFS_SUSPENDCTL(struct mount* mp, int cmd) { return (*mp->mnt_op->vfs_suspendctl)(mp, cmd); }

}  // extern "C"
