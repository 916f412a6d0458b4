// The mount tests' file system (vfs/tests/mount_testfs.h).

#include "vfs/tests/mount_testfs.h"

#include "lib/libkern/libkern.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/rwlock.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "vfs/vfs_internal.h"
#include "vfs/miscfs/genfs/genfs.h"

namespace mnttest {

// Answers mounts, unmounts and vnode operations from switches in st and counts calls there, so
// tests can steer a step and see what reached it. attach() must run first: it sets up the gate's
// lock and condition variable, registers the type and clears st. Vnodes come through get(), where
// the vnode cache calls loadvnode for a key not yet loaded, and reclaim frees what loadvnode
// allocated.
state st;

namespace {

int (**vnodeop_p)(void*);

struct node {
    uint32_t key;
};

struct entry {
    const char* name;
    uint32_t key;
    enum vtype type;
};
constexpr entry kEntries[] = {
    {"a", kDirA, VDIR}, {"b", kDirB, VDIR}, {"c", kDirC, VDIR}, {"f", kFile, VREG},
};

kmutex_t gate_lock;
kcondvar_t gate_cv;
bool gate_ready;
bool gate_shut;
int gate_waiting;

void gate_pass() {
    mutex_enter(&gate_lock);
    // A loop, since the gate may be shut again between the broadcast and this thread getting the
    // lock back. cv_wait gives the lock up while asleep, which lets gate_open in.
    while (gate_shut) {
        gate_waiting++;
        cv_wait(&gate_cv, &gate_lock);
        gate_waiting--;
    }
    mutex_exit(&gate_lock);
}

// Keys outlive sleeping loads: one static slot per key.
uint32_t key_slots[8];

int inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    *ap->a_recycle = false;
    rw_exit(&ap->a_vp->v_lock);
    return 0;
}

int reclaim(void* v) {
    struct vnode* vp = static_cast<struct vop_reclaim_args*>(v)->a_vp;
    auto* n = static_cast<struct node*>(vp->v_data);
    vcache_remove(vp->v_mount, &key_slots[n->key], sizeof(uint32_t));
    kmem_free(n, sizeof *n);
    vp->v_data = nullptr;
    return 0;
}

// Only the root has entries; the found node is referenced and unlocked.
int lookup(void* v) {
    auto* ap = static_cast<struct vop_lookup_args*>(v);
    auto* dn = static_cast<struct node*>(ap->a_dvp->v_data);
    *ap->a_vpp = nullptr;
    if (dn->key != kRoot) return ENOENT;
    for (const entry& e : kEntries) {
        if (strlen(e.name) == ap->a_cnp->namelen && memcmp(e.name, ap->a_cnp->name, ap->a_cnp->namelen) == 0)
            return get(ap->a_dvp->v_mount, e.key, ap->a_vpp);
    }
    return ENOENT;
}

int access(void*) { return st.access_error; }

int getattr(void* v) {
    auto* ap = static_cast<struct vop_getattr_args*>(v);
    st.getattrs++;
    if (VOP_ISLOCKED(ap->a_vp) == 0) st.getattrs_unlocked++;
    vattr_null(ap->a_vap);
    ap->a_vap->va_type = ap->a_vp->v_type;
    ap->a_vap->va_uid = st.owner;
    return 0;
}

int print(void*) { return 0; }

int open_close(void*) { return 0; }

int loadvnode(struct mount*, struct vnode* vp, const void* key, size_t key_len, const void** new_key) {
    if (key_len != sizeof(uint32_t)) return EINVAL;
    uint32_t k;
    memcpy(&k, key, sizeof k);
    auto* n = static_cast<struct node*>(kmem_zalloc(sizeof(struct node), KM_SLEEPOK));
    n->key = k;
    vp->v_tag = VT_NON;
    vp->v_op = vnodeop_p;
    vp->v_type = VDIR;
    // The root and any key outside the table stay directories; only "f" turns into a regular file.
    for (const entry& e : kEntries)
        if (e.key == k) vp->v_type = e.type;
    if (k == kRoot) vp->v_vflag |= VV_ROOT;
    vp->v_data = n;
    *new_key = &key_slots[k];
    return 0;
}

// The count, the sleep and the gate come before the error switch, so a mount set to fail is still
// counted and can still be held at the gate.
int do_mount(struct mount* mp, const char* path, void*, size_t*) {
    st.mounts++;
    if (st.mount_ticks > 0) (void)kpause("mtmount", false, st.mount_ticks, nullptr);
    gate_pass();
    if (st.mount_error != 0) return st.mount_error;
    vfs_getnewfsid(mp);
    return set_statvfs_info(path, 1, "testdev", 1, "mnttestfs", mp, curlwp);
}

int do_start(struct mount*, int) {
    st.starts++;
    return st.start_error;
}

int do_unmount(struct mount* mp, int flags) {
    if (st.unmounts < 4) st.unmounted[st.unmounts] = mp;
    st.unmounts++;
    st.unmount_flags = flags;
    if (st.unmount_ticks > 0) (void)kpause("mtunmnt", false, st.unmount_ticks, nullptr);
    gate_pass();
    // Flushed after the sleeps, so a vnode taken while the unmount waited counts as busy. Without
    // MNT_FORCE such a vnode makes vflush fail, and that error is returned ahead of unmount_error.
    st.flush_result = vflush(mp, nullptr, (flags & MNT_FORCE) ? FORCECLOSE : 0);
    if (st.flush_result != 0) return st.flush_result;
    return st.unmount_error;
}

int do_root(struct mount* mp, struct vnode** vpp) {
    st.roots++;
    struct vnode* vp = nullptr;
    const int error = get(mp, kRoot, &vp);
    if (error != 0) return error;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    *vpp = vp;
    return 0;
}

int do_statvfs(struct mount* mp, struct statvfs* sbp) {
    sbp->f_bsize = 512;
    sbp->f_namemax = 255;
    copy_statvfs_info(sbp, mp);
    return 0;
}

int do_sync(struct mount*, int, kauth_cred_t) {
    st.syncs++;
    return st.sync_error;
}

int do_extattrctl(struct mount*, int, struct vnode*, int, const char*) { return EOPNOTSUPP; }

// The mount gets its flags and id before it goes on mountlist, and is unbusied last; mount_root
// then finds it as the last entry of the list.
int do_mountroot() {
    st.mountroots++;
    if (st.mountroot_error != 0) return st.mountroot_error;
    struct mount* mp = nullptr;
    const int error = vfs_rootmountalloc("mnttestfs", "testroot", &mp);
    if (error != 0) return error;
    mp->mnt_flag &= ~MNT_RDONLY;
    vfs_getnewfsid(mp);
    mountlist_append(mp);
    vfs_unbusy(mp, false, nullptr);
    return 0;
}

const struct vnodeopv_entry_desc entries[] = {
    {&vop_default_desc, vn_default_error}, {&vop_lock_desc, genfs_lock},       {&vop_unlock_desc, genfs_unlock},
    // Reclaim flushes: no pages or buffers to write.
    {&vop_putpages_desc, genfs_null_putpages}, {&vop_fsync_desc, genfs_nullop},
    {&vop_islocked_desc, genfs_islocked},        {&vop_inactive_desc, inactive}, {&vop_reclaim_desc, reclaim},
    {&vop_lookup_desc, lookup},            {&vop_access_desc, access}, {&vop_getattr_desc, getattr},   {&vop_print_desc, print},
    {&vop_open_desc, open_close},          {&vop_close_desc, open_close}, {nullptr, nullptr},
};
const struct vnodeopv_desc opv_desc = {&vnodeop_p, entries};
const struct vnodeopv_desc* const opv_descs[] = {&opv_desc, nullptr};

constexpr struct vfsops make_vfsops() {
    struct vfsops v{};
    v.vfs_name = "mnttestfs";
    v.vfs_mount = do_mount;
    v.vfs_start = do_start;
    v.vfs_unmount = do_unmount;
    v.vfs_root = do_root;
    v.vfs_statvfs = do_statvfs;
    v.vfs_sync = do_sync;
    v.vfs_loadvnode = loadvnode;
    v.vfs_mountroot = do_mountroot;
    v.vfs_extattrctl = do_extattrctl;
    v.vfs_opv_descs = opv_descs;
    return v;
}

}  // namespace

struct vfsops vfsops = make_vfsops();

void gate_close() {
    mutex_enter(&gate_lock);
    gate_shut = true;
    mutex_exit(&gate_lock);
}

// Wakes every sleeper; as the flag is cleared under the same lock, they find the gate open when
// they recheck it.
void gate_open() {
    mutex_enter(&gate_lock);
    gate_shut = false;
    cv_broadcast(&gate_cv);
    mutex_exit(&gate_lock);
}

// A woken thread is still counted until it has the lock back, so the number can lag behind
// gate_open.
int gate_sleepers() {
    mutex_enter(&gate_lock);
    const int n = gate_waiting;
    mutex_exit(&gate_lock);
    return n;
}

void attach() {
    if (!gate_ready) {
        mutex_init(&gate_lock, MUTEX_DEFAULT, SPL_NONE);
        cv_init(&gate_cv, "mtgate");
        gate_ready = true;
    }
    if (vfs_getopsbyname("mnttestfs") == nullptr)
        (void)vfs_attach(&vfsops);
    else
        vfs_delref(&vfsops);
    // The gate is not part of st: one left closed stays closed over this.
    st = {};
}

struct mount* mount_root() {
    if (do_mountroot() != 0) return nullptr;
    // Takes the last mount of the list, the one do_mountroot has just appended: tqh_last points at
    // the last entry's link field, and that link, read as a list head, has a back pointer leading
    // to the entry itself. In an empty list tqh_last points at the head, which gives null.
    struct mount* mp = mountlist.tqh_last != &mountlist.tqh_first
                           ? *reinterpret_cast<struct mntlist*>(mountlist.tqh_last)->tqh_last
                           : nullptr;
    struct vnode* root = nullptr;
    if (VFS_ROOT(mp, &root) != 0) return nullptr;
    (void)VOP_UNLOCK(root);
    rootvnode = root;
    return mp;
}

// Calls for one key share a slot but write the same value, so a load asleep on it is not
// disturbed. Keys have to stay below 8, as loadvnode indexes the slots by the bare key.
int get(struct mount* mp, uint32_t key, struct vnode** vpp) {
    uint32_t* k = &key_slots[key % 8];
    *k = key;
    return vcache_get(mp, k, sizeof *k, vpp);
}

}  // namespace mnttest
