// The generic-operation tests' file system (vfs/tests/genfs_testfs.h).

#include "vfs/tests/genfs_testfs.h"

#include "lib/libkern/libkern.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/namei.h"
#include "sys/uio.h"
#include "vfs/miscfs/genfs/genfs.h"

namespace gtfs {

// Holds the node table, file data included, and the counters the operations update. There is one
// copy, which mount clears, so only one mount can be in use at a time.
state st;
int (**vnodeop_p)(void*);

namespace {

// Slot i holds i once used. The address of a slot serves both as the vnode cache's key and as
// v_data, so it must stay valid as long as the vnode; being outside st, the slots survive the
// clearing in mount.
uint32_t keys[kNodes + 1];

// v_data points to the id, not to the node, so each operation goes through the id to reach its
// node.
node& node_of(struct vnode* vp) { return st.nodes[*static_cast<uint32_t*>(vp->v_data)]; }

// Either success path leaves the caller with a referenced vnode: "." by vref, an entry by get. On
// failure the result stays null.
int lookup(void* v) {
    auto* ap = static_cast<struct vop_lookup_args*>(v);
    node& dir = node_of(ap->a_dvp);
    const struct componentname* cnp = ap->a_cnp;
    *ap->a_vpp = nullptr;
    if (dir.va.va_type != VDIR) return ENOTDIR;
    if (cnp->namelen == 1 && cnp->name[0] == '.') {
        vref(ap->a_dvp);
        *ap->a_vpp = ap->a_dvp;
        return 0;
    }
    for (int i = 0; i < dir.nents; i++) {
        const entry& e = dir.ents[i];
        // The component is bounded by namelen and need not end in a NUL, hence the length test
        // before the memcmp.
        if (strlen(e.name) == cnp->namelen && memcmp(e.name, cnp->name, cnp->namelen) == 0)
            return get(ap->a_dvp->v_mount, e.id, ap->a_vpp);
    }
    // EJUSTRETURN tells a creating caller that the last component is absent but may be made; a
    // missing middle component is ENOENT even then.
    return (cnp->op == NL_OP_CREATE && (cnp->flags & NL_LAST)) ? EJUSTRETURN : ENOENT;
}

// Names are cut to 31 bytes, and the zeroed buffer supplies the NUL. With the table full, add
// returns 0, and loadvnode refuses that id, so the caller sees ENOENT.
int create(void* v) {
    auto* ap = static_cast<struct vop_create_args*>(v);
    st.creates++;
    char name[32] = {};
    memcpy(name, ap->a_cnp->name, ap->a_cnp->namelen < 31 ? ap->a_cnp->namelen : 31);
    const uint32_t id = add(*static_cast<uint32_t*>(ap->a_dvp->v_data), name, ap->a_vap->va_type,
                            ap->a_vap->va_mode, kauth_cred_geteuid(ap->a_cnp->cred), 0);
    return get(ap->a_dvp->v_mount, id, ap->a_vpp);
}

int open(void* v) {
    st.opens++;
    st.last_open_mode = static_cast<struct vop_open_args*>(v)->a_mode;
    return 0;
}

int close(void*) {
    st.closes++;
    return 0;
}

int abortop(void*) {
    st.aborts++;
    return 0;
}

int access(void* v) {
    auto* ap = static_cast<struct vop_access_args*>(v);
    const struct vattr& va = node_of(ap->a_vp).va;
    return genfs_can_access(va.va_type, va.va_mode, va.va_uid, va.va_gid, static_cast<mode_t>(ap->a_mode),
                            ap->a_cred);
}

int getattr(void* v) {
    auto* ap = static_cast<struct vop_getattr_args*>(v);
    *ap->a_vap = node_of(ap->a_vp).va;
    return 0;
}

// A field equal to VNOVAL means "leave alone". Only size and flags are applied; other attributes
// are accepted without effect, though the call is still counted. The size is copied to the vnode
// to keep the two in step.
int setattr(void* v) {
    auto* ap = static_cast<struct vop_setattr_args*>(v);
    node& n = node_of(ap->a_vp);
    st.setattrs++;
    if (ap->a_vap->va_size != static_cast<uint64_t>(VNOVAL)) {
        n.va.va_size = ap->a_vap->va_size;
        ap->a_vp->v_size = static_cast<int64_t>(n.va.va_size);
    }
    if (ap->a_vap->va_flags != static_cast<uint32_t>(VNOVAL)) n.va.va_flags = ap->a_vap->va_flags;
    return 0;
}

int read(void* v) {
    auto* ap = static_cast<struct vop_read_args*>(v);
    node& n = node_of(ap->a_vp);
    struct uio* uio = ap->a_uio;
    if (uio->uio_offset < 0) return EINVAL;
    // At or past the end a read succeeds with nothing moved, which is end of file. It also keeps
    // the subtraction below from wrapping: size 100 and offset 60 leave at most 40 bytes.
    if (static_cast<uint64_t>(uio->uio_offset) >= n.va.va_size) return 0;
    return uiomove(n.data + uio->uio_offset, n.va.va_size - static_cast<uint64_t>(uio->uio_offset), uio);
}

int write(void* v) {
    auto* ap = static_cast<struct vop_write_args*>(v);
    node& n = node_of(ap->a_vp);
    struct uio* uio = ap->a_uio;
    st.last_write_ioflag = ap->a_ioflag;
    // Must precede the range check, which has to see the offset the data will really go to.
    if (ap->a_ioflag & IO_APPEND) uio->uio_offset = static_cast<off_t>(n.va.va_size);
    // A write that would pass the end of the fixed buffer is refused whole, before any byte is
    // copied.
    if (uio->uio_offset < 0 || uio->uio_offset + static_cast<off_t>(uio->uio_resid) > kData) return EFBIG;
    const off_t start = uio->uio_offset;
    const size_t len = uio->uio_resid;
    const int error = uiomove(n.data + start, len, uio);
    // uiomove has advanced the offset by what it copied, so after a partial failure the size still
    // covers the bytes that arrived. Writes inside the file leave it unchanged.
    if (static_cast<uint64_t>(uio->uio_offset) > n.va.va_size) {
        n.va.va_size = static_cast<uint64_t>(uio->uio_offset);
        ap->a_vp->v_size = uio->uio_offset;
    }
    return error;
}

// Offsets are entry indexes.
int readdir(void* v) {
    auto* ap = static_cast<struct vop_readdir_args*>(v);
    node& n = node_of(ap->a_vp);
    struct uio* uio = ap->a_uio;
    int i = static_cast<int>(uio->uio_offset);
    for (; i < n.nents; i++) {
        struct dirent d = {};
        d.d_fileno = n.ents[i].id;
        d.d_namlen = static_cast<uint16_t>(strlen(n.ents[i].name));
        d.d_type = DT_REG;
        // The record size is computed from d_namlen, so the name length has to be set first.
        d.d_reclen = static_cast<uint16_t>(_DIRENT_SIZE(&d));
        memcpy(d.d_name, n.ents[i].name, d.d_namlen);
        // An entry that doesn't fit whole is left for the next call, which resumes at its index.
        if (uio->uio_resid < d.d_reclen) break;
        const int error = uiomove(&d, d.d_reclen, uio);
        if (error != 0) return error;
    }
    // uiomove moved the offset on by bytes; this turns it back into an index. After three entries
    // from the start it is 3, whatever their record lengths.
    uio->uio_offset = i;
    if (ap->a_eofflag != nullptr) *ap->a_eofflag = i >= n.nents;
    return 0;
}

// Gives a made-up but predictable mapping: a 4096-byte block is 8 sectors of 512, so block 3 maps
// to 3 * 8 + 1000 = 1024. The vnode stands as its own device, and a run of 0 promises no
// contiguous blocks after it.
int bmap(void* v) {
    auto* ap = static_cast<struct vop_bmap_args*>(v);
    if (ap->a_vpp != nullptr) *ap->a_vpp = ap->a_vp;
    if (ap->a_bnp != nullptr) *ap->a_bnp = ap->a_bn * 8 + 1000;
    if (ap->a_runp != nullptr) *ap->a_runp = 0;
    return 0;
}

int deleteextattr(void*) { return st.deleteextattr_unsupported ? EOPNOTSUPP : 0; }

int setextattr(void* v) {
    st.setextattr_calls++;
    st.setextattr_without_data = static_cast<struct vop_setextattr_args*>(v)->a_uio == nullptr;
    return 0;
}

// Leaving a_recycle false lets the vnode stay cached after its last reference goes, with its node
// still pointing to it. The lock held on entry is dropped here.
int inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    *ap->a_recycle = false;
    return VOP_UNLOCK(ap->a_vp);
}

// Undoes loadvnode: the node forgets its vnode and the cache its key, so a later get loads a new
// one. The node and its data remain. The key is used before v_data is cleared.
int reclaim(void* v) {
    struct vnode* vp = static_cast<struct vop_reclaim_args*>(v)->a_vp;
    auto* key = static_cast<uint32_t*>(vp->v_data);
    st.nodes[*key].vp = nullptr;
    vcache_remove(vp->v_mount, key, sizeof *key);
    vp->v_data = nullptr;
    return 0;
}

// Called by the vnode cache when get asks for an id it doesn't hold. The key handed back must be
// the lasting slot in keys, as the caller's copy may not outlive the call.
int loadvnode(struct mount*, struct vnode* vp, const void* key, size_t key_len, const void** new_key) {
    if (key_len != sizeof(uint32_t)) return EINVAL;
    uint32_t id;
    memcpy(&id, key, sizeof id);
    // The range tests come first so that a bad id never indexes the table.
    if (id == 0 || id > kNodes || !st.nodes[id].used) return ENOENT;
    keys[id] = id;
    node& n = st.nodes[id];
    n.vp = vp;
    vp->v_tag = VT_NON;
    vp->v_op = vnodeop_p;
    vp->v_type = n.va.va_type;
    vp->v_size = vp->v_writesize = static_cast<int64_t>(n.va.va_size);
    vp->v_data = &keys[id];
    if (id == kRoot) vp->v_vflag |= VV_ROOT;
    *new_key = &keys[id];
    return 0;
}

// Operations not listed fall to the default entry, which fails them. Page-out is a null operation
// because read and write work directly on the node's buffer. The null pair ends the table.
const struct vnodeopv_entry_desc entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_lookup_desc, lookup},
    {&vop_create_desc, create},
    {&vop_open_desc, open},
    {&vop_close_desc, close},
    {&vop_abortop_desc, abortop},
    {&vop_access_desc, access},
    {&vop_getattr_desc, getattr},
    {&vop_setattr_desc, setattr},
    {&vop_read_desc, read},
    {&vop_write_desc, write},
    {&vop_readdir_desc, readdir},
    {&vop_bmap_desc, bmap},
    {&vop_ioctl_desc, genfs_enoioctl},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_poll_desc, genfs_poll},
    {&vop_kqfilter_desc, genfs_kqfilter},
    {&vop_mmap_desc, genfs_mmap},
    {&vop_seek_desc, genfs_seek},
    {&vop_remove_desc, genfs_eopnotsupp},
    {&vop_putpages_desc, genfs_null_putpages},
    {&vop_deleteextattr_desc, deleteextattr},
    {&vop_setextattr_desc, setextattr},
    {&vop_inactive_desc, inactive},
    {&vop_reclaim_desc, reclaim},
    {nullptr, nullptr},
};
const struct vnodeopv_desc opv_desc = {&vnodeop_p, entries};
const struct vnodeopv_desc* const opv_descs[] = {&opv_desc, nullptr};

constexpr struct vfsops make_vfsops() {
    struct vfsops v{};
    v.vfs_name = "gtfs";
    v.vfs_loadvnode = loadvnode;
    v.vfs_opv_descs = opv_descs;
    return v;
}

}  // namespace

struct vfsops vfsops = make_vfsops();

// Takes the lowest free id, counting from 1, which leaves 0 free to mean "table full" as a result
// and "no parent" as dir. Thus the first call after a clear, made by mount for the root, gets id
// 1.
uint32_t add(uint32_t dir, const char* name, enum vtype type, uint32_t mode, uid_t uid, gid_t gid) {
    uint32_t id = 1;
    while (id <= kNodes && st.nodes[id].used) id++;
    if (id > kNodes) return 0;
    node& n = st.nodes[id];
    memset(&n, 0, sizeof n);
    n.used = true;
    // Sets the attributes to "no value"; those assigned below are the ones getattr reports as
    // real.
    vattr_null(&n.va);
    n.va.va_type = type;
    n.va.va_mode = mode;
    n.va.va_nlink = 1;
    n.va.va_uid = uid;
    n.va.va_gid = gid;
    n.va.va_fileid = id;
    n.va.va_size = 0;
    n.va.va_flags = 0;
    n.va.va_bytes = 0;
    n.va.va_blocksize = 512;
    n.va.va_rdev = 0;
    if (dir != 0) {
        node& d = st.nodes[dir];
        entry& e = d.ents[d.nents++];
        memcpy(e.name, name, strlen(name) + 1);
        e.id = id;
    }
    return id;
}

// Operations are attached on the first mount only. On later ones the lookup by name takes a
// reference, which is dropped at once. Vnodes of an earlier mount should be released first, since
// clearing st loses the pointers release_all finds them by.
struct mount* mount() {
    if (vfs_getopsbyname("gtfs") == nullptr)
        (void)vfs_attach(&vfsops);
    else
        vfs_delref(&vfsops);
    memset(&st, 0, sizeof st);  // not a temporary: too big for a kernel stack
    (void)add(0, "", VDIR, 0755, 0, 0);
    struct mount* mp = vfs_mountalloc(&vfsops, nullptr);
    // 4096-byte blocks on 512-byte sectors, the ratio of 8 that bmap uses.
    mp->mnt_fs_bshift = 12;
    mp->mnt_dev_bshift = 9;
    // vfs_mountalloc returns the mount busy; that hold is dropped before the tests use it.
    vfs_unbusy(mp, false, nullptr);
    return mp;
}

// The slot is filled before the lookup, as the cache reads the key through this pointer. On
// success the caller owns a reference.
int get(struct mount* mp, uint32_t id, struct vnode** vpp) {
    keys[id] = id;
    return vcache_get(mp, &keys[id], sizeof keys[id], vpp);
}

node& of(struct vnode* vp) { return node_of(vp); }

// Visits only nodes with a loaded vnode, as loadvnode and reclaim record it, so nothing is loaded
// just to be released.
void release_all(struct mount* mp) {
    for (uint32_t id = 1; id <= kNodes; id++) {
        if (!st.nodes[id].used || st.nodes[id].vp == nullptr) continue;
        struct vnode* vp = nullptr;
        if (get(mp, id, &vp) != 0) continue;
        // get added a reference. vrecycle succeeds only if it is the last one and then consumes
        // it; otherwise it must be given back here.
        if (!vrecycle(vp)) vrele(vp);  // still held elsewhere
    }
}

}  // namespace gtfs
