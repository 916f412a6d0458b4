// The lookup tests' tree file system (vfs/tests/lookup_testfs.h).

#include "vfs/tests/lookup_testfs.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/namei.h"
#include "sys/rwlock.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/ktrace.h"
#include "vfs/vfs_internal.h"
#include "vfs/miscfs/genfs/genfs.h"

namespace lookupfs {

// Serves a tree held in one node table through the vnode layer: add() puts nodes in, and
// vnode_of() asks the vnode cache, which calls loadvnode for a node that has no vnode yet. The
// table index ties the parts together as cache key, parent link and file number. reset() comes
// first, since it makes the table and the first mount; mount_on() adds the second, and teardown()
// has the vnodes reclaimed before the next reset().
node* nodes;
counters st;
struct mount* mounts[2];

namespace {

int (**vnodeop_p)(void*);
// loadvnode hands a slot's address out as the key of the cached vnode, so the slots are static and
// outlive the call that filled them.
uint32_t keys[kMaxNodes];
struct vnode* loaded[kMaxNodes];  // the node's vnode while it has one
int roots[2];

int index_of(const struct vnode* vp) { return static_cast<int>(static_cast<node*>(vp->v_data) - nodes); }

int get(int i, struct vnode** vpp) {
    keys[i] = static_cast<uint32_t>(i);
    return vcache_get(mounts[nodes[i].mnt], &keys[i], sizeof keys[i], vpp);
}

int inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    *ap->a_recycle = false;
    rw_exit(&ap->a_vp->v_lock);
    return 0;
}

int reclaim(void* v) {
    struct vnode* vp = static_cast<struct vop_reclaim_args*>(v)->a_vp;
    const int i = index_of(vp);
    cache_purge(vp);
    vcache_remove(vp->v_mount, &keys[i], sizeof keys[i]);
    loaded[i] = nullptr;
    vp->v_data = nullptr;
    return 0;
}

int lookup(void* v) {
    auto* ap = static_cast<struct vop_lookup_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct componentname* cnp = ap->a_cnp;
    *ap->a_vpp = nullptr;
    if (dvp->v_type != VDIR) return ENOTDIR;
    const bool last = cnp->flags & NL_LAST;
    const uint32_t op = cnp->op & NL_OP_MASK;
    // A true return means the cache had an answer, which may be that the name does not exist: a
    // null vnode then becomes ENOENT. st.lookups is left alone either way.
    if (cache_lookup(dvp, cnp->name, cnp->namelen, op, cnp->flags, nullptr, ap->a_vpp)) {
        return *ap->a_vpp != nullptr ? 0 : ENOENT;
    }
    st.lookups++;
    const int d = index_of(dvp);
    // An empty name is the directory itself here, as in file systems
    // that take "" for ".": lookups must never hand one down.
    if (cnp->namelen == 0 || (cnp->namelen == 1 && cnp->name[0] == '.')) {
        vref(dvp);
        *ap->a_vpp = dvp;
        return 0;
    }
    int found = -1;
    if (cnp->flags & NL_DOTDOT) {
        // A mount's root is its own parent, so this yields the root again; crossing to the covered
        // directory is left to the caller.
        found = nodes[d].parent;
    } else {
        for (int i = 1; i < kMaxNodes; i++) {
            const node& n = nodes[i];
            // The component need not end in a NUL: in the path "dir/sub" it is "dir" by namelen 3
            // alone. The i != d test keeps a root, its own parent, from being its own child.
            if (n.used && !n.removed && n.parent == d && i != d && strlen(n.name) == cnp->namelen &&
                memcmp(n.name, cnp->name, cnp->namelen) == 0) {
                found = i;
                break;
            }
        }
    }
    if (found < 0) {
        // A free last name is what create and rename want, so they get EJUSTRETURN instead of
        // ENOENT, and no negative entry is left for a name about to exist.
        if (last && (op == NL_OP_CREATE || op == NL_OP_RENAME)) return EJUSTRETURN;
        if (op != NL_OP_CREATE) cache_enter(dvp, nullptr, cnp->name, cnp->namelen, cnp->flags);
        return ENOENT;
    }
    struct vnode* vp;
    const int error = get(found, &vp);
    if (error != 0) return error;
    if (!(cnp->flags & NL_DOTDOT)) cache_enter(dvp, vp, cnp->name, cnp->namelen, cnp->flags);
    *ap->a_vpp = vp;
    return 0;
}

int readlink(void* v) {
    auto* ap = static_cast<struct vop_readlink_args*>(v);
    const node& n = nodes[index_of(ap->a_vp)];
    if (n.type != VLNK) return EINVAL;
    return uiomove(const_cast<char*>(n.target), strlen(n.target), ap->a_uio);
}

int access(void* v) {
    auto* ap = static_cast<struct vop_access_args*>(v);
    return nodes[index_of(ap->a_vp)].noaccess ? EACCES : 0;
}

int getattr(void* v) {
    auto* ap = static_cast<struct vop_getattr_args*>(v);
    vattr_null(ap->a_vap);
    ap->a_vap->va_type = ap->a_vp->v_type;
    ap->a_vap->va_fileid = static_cast<uint64_t>(index_of(ap->a_vp));
    ap->a_vap->va_blocksize = 512;
    return 0;
}

// Directory records: file number, record length, name length, type,
// name and NUL, padded to 8 bytes.  The offset counts entries.
int readdir(void* v) {
    auto* ap = static_cast<struct vop_readdir_args*>(v);
    struct uio* uio = ap->a_uio;
    const int d = index_of(ap->a_vp);
    st.readdirs++;
    if (st.readdir_einval > 0) {
        st.readdir_einval--;
        return EINVAL;
    }
    *ap->a_eofflag = 0;
    if (st.readdir_stall) return 0;
    int entry = 0;
    // Saved now because uiomove advances uio_offset by bytes, while here the offset counts
    // entries; it is set back to a count after each record.
    int64_t at = uio->uio_offset;
    for (int i = 0; i < kMaxNodes + 2; i++) {
        const char* name;
        int ino;
        if (i == 0) {
            name = ".", ino = d;
        } else if (i == 1) {
            name = "..", ino = nodes[d].parent;
        } else {
            const node& n = nodes[i - 2];
            if (!n.used || n.removed || n.parent != d || i - 2 == d) continue;
            name = n.name, ino = i - 2;
        }
        // Removed nodes and those of other directories do not reach this count, so with an offset
        // of 2 the . and .. entries pass by and the first child is copied next.
        if (entry++ < at) continue;
        const size_t namlen = strlen(name);
        // Thirteen bytes of header, the name and its NUL, rounded up to 8: "file" needs 18 and
        // takes 24. The longest name a node can hold, 259 bytes, takes 280 and still fits rec.
        const size_t reclen = (13 + namlen + 1 + 7) & ~static_cast<size_t>(7);
        // The end flag is still 0, so the caller knows to read on from the offset left by the last
        // record copied.
        if (reclen > uio->uio_resid) return 0;
        uint8_t rec[288] = {};
        const uint64_t fileno = static_cast<uint64_t>(ino);
        const uint16_t rl = static_cast<uint16_t>(reclen), nl = static_cast<uint16_t>(namlen);
        memcpy(rec, &fileno, 8);
        memcpy(rec + 8, &rl, 2);
        memcpy(rec + 10, &nl, 2);
        rec[12] = nodes[ino].type == VDIR ? 4 : 8;
        memcpy(rec + 13, name, namlen);
        const int error = uiomove(rec, reclen, uio);
        if (error != 0) return error;
        uio->uio_offset = entry;
    }
    *ap->a_eofflag = 1;
    return 0;
}

int loadvnode(struct mount*, struct vnode* vp, const void* key, size_t, const void** new_key) {
    uint32_t i;
    memcpy(&i, key, sizeof i);
    vp->v_tag = VT_NON;
    vp->v_op = vnodeop_p;
    vp->v_type = nodes[i].type;
    vp->v_data = &nodes[i];
    // roots[] has to be set before a root's vnode is first loaded, or that vnode would go without
    // VV_ROOT until it is reclaimed.
    if (static_cast<int>(i) == roots[nodes[i].mnt]) vp->v_vflag |= VV_ROOT;
    loaded[i] = vp;
    *new_key = &keys[i];
    return 0;
}

int root(struct mount* mp, struct vnode** vpp) {
    const int m = mp == mounts[0] ? 0 : 1;
    struct vnode* vp;
    const int error = get(roots[m], &vp);
    if (error != 0) return error;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    *vpp = vp;
    return 0;
}

const struct vnodeopv_entry_desc entries[] = {
    {&vop_default_desc, vn_default_error}, {&vop_lock_desc, genfs_lock},         {&vop_unlock_desc, genfs_unlock},
    // Reclaim flushes: no pages or buffers to write.
    {&vop_putpages_desc, genfs_null_putpages}, {&vop_fsync_desc, genfs_nullop},
    {&vop_islocked_desc, genfs_islocked},        {&vop_inactive_desc, inactive}, {&vop_reclaim_desc, reclaim},
    {&vop_lookup_desc, lookup},            {&vop_readlink_desc, readlink}, {&vop_access_desc, access},
    {&vop_getattr_desc, getattr},          {&vop_readdir_desc, readdir},   {nullptr, nullptr},
};
const struct vnodeopv_desc opv_desc = {&vnodeop_p, entries};
const struct vnodeopv_desc* const opv_descs[] = {&opv_desc, nullptr};

constexpr struct vfsops make_vfsops() {
    struct vfsops v{};
    v.vfs_name = "lookupfs";
    v.vfs_loadvnode = loadvnode;
    v.vfs_root = root;
    v.vfs_opv_descs = opv_descs;
    return v;
}
struct vfsops vfsops = make_vfsops();

struct mount* new_mount(struct vnode* covered) {
    if (vfs_getopsbyname("lookupfs") == nullptr)
        (void)vfs_attach(&vfsops);
    else
        vfs_delref(&vfsops);
    struct mount* mp = vfs_mountalloc(&vfsops, covered);
    vfs_unbusy(mp, false, nullptr);
    return mp;
}

}  // namespace

void reset() {
    if (nodes == nullptr) nodes = static_cast<node*>(kmem_alloc(kMaxNodes * sizeof(node), KM_SLEEPOK));
    // No vnode may still point into the table here, since its node would be wiped under it;
    // teardown sees to that.
    memset(nodes, 0, kMaxNodes * sizeof(node));
    st = {};
    nodes[1].used = true;
    nodes[1].type = VDIR;
    nodes[1].parent = 1;
    strlcpy(nodes[1].name, "/", sizeof nodes[1].name);
    roots[0] = 1;
    // Index 0 is never handed out by add, so no node passes for the second mount's root until
    // mount_on.
    roots[1] = 0;
    mounts[0] = new_mount(nullptr);
    mounts[1] = nullptr;
    struct vnode* vp = vnode_of(1);
    rootvnode = vp;  // the reference is the root's own
}

// Takes the lowest free index from 2 up, so the same calls after a reset give the same indices.
// The name is copied, but target is kept as a pointer and must outlive the tree.
int add(int parent, const char* name, enum vtype type, const char* target) {
    for (int i = 2; i < kMaxNodes; i++) {
        if (nodes[i].used) continue;
        node& n = nodes[i];
        n.used = true;
        n.type = type;
        n.mnt = nodes[parent].mnt;
        n.parent = parent;
        strlcpy(n.name, name, sizeof n.name);
        n.target = target;
        return i;
    }
    panic("lookupfs: node table full");
}

int mount_on(int dir) {
    const int r = add(dir, "", VDIR);
    nodes[r].removed = true;  // no name of its own: reached through the mount only
    nodes[r].mnt = 1;
    nodes[r].parent = r;
    roots[1] = r;
    struct vnode* covered = vnode_of(dir);  // kept while mounted
    mounts[1] = new_mount(covered);
    covered->v_mountedhere = mounts[1];
    return r;
}

struct vnode* vnode_of(int i) {
    struct vnode* vp = nullptr;
    if (get(i, &vp) != 0) panic("lookupfs: node %d does not load", i);
    return vp;
}

// The node stays in use, so its index is not given out again before the next reset and vnodes
// already held keep their node.
void remove(int i) {
    nodes[i].removed = true;
    if (loaded[i] != nullptr) cache_purge(loaded[i]);
}

void teardown() {
    if (mounts[1] != nullptr) {
        struct vnode* covered = mounts[1]->mnt_vnodecovered;
        covered->v_mountedhere = nullptr;
        vrele(covered);
    }
    struct vnode* r = rootvnode;
    rootvnode = nullptr;
    vrele(r);
    for (int i = 0; i < kMaxNodes; i++) {
        if (loaded[i] == nullptr) continue;
        struct vnode* vp = vnode_of(i);
        // vrecycle needs the reference just taken to be the last one, so a vnode that a test
        // forgot to release ends in the panic.
        if (!vrecycle(vp)) panic("lookupfs: node %d is still referenced", i);
    }
}

}  // namespace lookupfs
