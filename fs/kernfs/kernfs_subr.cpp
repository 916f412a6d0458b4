// kernfs's tables and nodes: the static rows, node loading with its
// cookies, and the registration interface (types, their operation tree,
// run-time entries and subdirectories).

#include "fs/kernfs/kernfs.h"

#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/timevar.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/specfs/specdev.h"

extern "C" {
extern char hostname[];
}

namespace {

// The name length is worked out at compile time and narrowed to one byte, so a name can have at
// most 255 characters.
constexpr struct kernfs_target row(uint8_t dt, const char* name, void* data, kfstype tag, enum vtype vt,
                                   uint32_t mode) {
    return {dt, static_cast<uint8_t>(__builtin_strlen(name)), name, data, tag, static_cast<uint8_t>(vt), mode};
}

constexpr void* var(const void* p) { return const_cast<void*>(p); }

}  // namespace

extern "C" {

// boottime and uvmexp are shown by their first words (seconds, page size).
constexpr struct kernfs_target kern_targets[static_nkern_targets] = {
    row(DT_DIR, ".", nullptr, KFSkern, VDIR, 0555),
    row(DT_DIR, "..", nullptr, KFSroot, VDIR, 0555),
    row(DT_REG, "boottime", var(&boottime), KFSint, VREG, 0444),
    row(DT_REG, "copyright", var(copyright), KFSstring, VREG, 0444),
    row(DT_REG, "hostname", nullptr, KFShostname, VREG, 0644),
    row(DT_REG, "hz", var(&hz), KFSint, VREG, 0444),
    row(DT_REG, "loadavg", nullptr, KFSavenrun, VREG, 0444),
    row(DT_REG, "msgbuf", nullptr, KFSmsgbuf, VREG, 0444),
    row(DT_REG, "pagesize", var(&uvmexp), KFSint, VREG, 0444),
    row(DT_REG, "physmem", var(&physmem), KFSint, VREG, 0444),
    row(DT_BLK, "rootdev", var(&rootdev), KFSdevice, VBLK, 0444),
    row(DT_CHR, "rrootdev", var(&rrootdev), KFSdevice, VCHR, 0444),
    row(DT_REG, "time", nullptr, KFStime, VREG, 0444),
    row(DT_REG, "version", var(version), KFSstring, VREG, 0444),
};

// One pair serves all subdirectories. These rows lie outside kern_targets, so kernfs_static_row
// gives -1 for them, and the real parent is found in ks_parent.
constexpr struct kernfs_target subdir_targets[2] = {
    row(DT_DIR, ".", nullptr, KFSsubdir, VDIR, 0555),
    row(DT_DIR, "..", nullptr, KFSkern, VDIR, 0555),
};

unsigned int nkern_targets = static_nkern_targets;
unsigned int nkern_dirs = 2;
struct kernfs_entry* dyn_kern_targets;
// An empty queue's tail pointer refers to the head itself, so the first insert_tail writes
// dyn_kern_targets without a special case.
struct kernfs_entry** dyn_kern_targets_last = &dyn_kern_targets;
kmutex_t kfs_lock;
// Stays NODEV until kernfs_get_rrootdev finds a device. The rrootdev row holds this variable's
// address, so a node loaded before that lookup gets NODEV.
uint64_t rrootdev = NODEV;

}  // extern "C"

// ---- The operation tree.

namespace {

struct kernfs_fileop* kfsfileoptree;
// Hands out 11 to 255, that is 245 types, and then wraps to 0, which kernfs_alloctype takes as the
// end.
uint8_t nextfreetype = KFSlasttype;

// Order by type, then operation number, both unsigned.
int fileop_cmp(kfstype type, int op, const struct kernfs_fileop* b) {
    if (type != b->kf_type) return type < b->kf_type ? -1 : 1;
    const unsigned ua = static_cast<unsigned>(op), ub = static_cast<unsigned>(b->kf_fileop);
    return ua == ub ? 0 : ua < ub ? -1 : 1;
}

// Top-down splay: the record nearest (type, op) becomes the root.
struct kernfs_fileop* splay(struct kernfs_fileop* t, kfstype type, int op) {
    if (t == nullptr) return nullptr;
    // A temporary header for the two side trees: its right link collects the records below the
    // key, its left link those above it. l and r mark where the next record is hung on each.
    struct kernfs_fileop n = {};
    struct kernfs_fileop* l = &n;
    struct kernfs_fileop* r = &n;
    for (;;) {
        const int c = fileop_cmp(type, op, t);
        if (c < 0) {
            if (t->kf_left == nullptr) break;
            // Two steps in the same direction: rotating first shortens the path, which gives the
            // splay its amortized logarithmic cost.
            if (fileop_cmp(type, op, t->kf_left) < 0) {
                struct kernfs_fileop* y = t->kf_left;
                t->kf_left = y->kf_right;
                y->kf_right = t;
                t = y;
                if (t->kf_left == nullptr) break;
            }
            // t and its whole right subtree sort after the key, so they move to the upper side
            // tree and the search goes on in t's left subtree.
            r->kf_left = t;
            r = t;
            t = t->kf_left;
        } else if (c > 0) {
            if (t->kf_right == nullptr) break;
            if (fileop_cmp(type, op, t->kf_right) > 0) {
                struct kernfs_fileop* y = t->kf_right;
                t->kf_right = y->kf_left;
                y->kf_left = t;
                t = y;
                if (t->kf_right == nullptr) break;
            }
            l->kf_right = t;
            l = t;
            t = t->kf_right;
        } else {
            break;
        }
    }
    // The root's remaining subtrees go to the inner ends of the side trees before those become its
    // children. If nothing was hung on a side, l or r is still the header, and the root simply
    // gets its own subtree back.
    l->kf_right = t->kf_left;
    r->kf_left = t->kf_right;
    t->kf_left = n.kf_right;
    t->kf_right = n.kf_left;
    return t;
}

// Splaying first brings a neighbour of the new key to the root, so the tree can be split there:
// one subtree goes to the new record, and the old root keeps the other and becomes a child. The
// record itself is linked in, so it must stay allocated.
void fileop_insert(struct kernfs_fileop* kf) {
    kf->kf_left = kf->kf_right = nullptr;
    struct kernfs_fileop* t = splay(kfsfileoptree, kf->kf_type, kf->kf_fileop);
    if (t != nullptr) {
        const int c = fileop_cmp(kf->kf_type, kf->kf_fileop, t);
        if (c == 0) panic("kernfs_alloctype: type %u operation %d twice", static_cast<unsigned>(kf->kf_type), kf->kf_fileop);
        if (c < 0) {
            kf->kf_left = t->kf_left;
            kf->kf_right = t;
            t->kf_left = nullptr;
        } else {
            kf->kf_right = t->kf_right;
            kf->kf_left = t;
            t->kf_right = nullptr;
        }
    }
    kfsfileoptree = kf;
}

// After the splay a match can only be at the root, so one comparison decides. The result has to be
// stored back, because the former root may now sit lower and would no longer reach the whole tree.
struct kernfs_fileop* fileop_find(kfstype type, int op) {
    kfsfileoptree = splay(kfsfileoptree, type, op);
    if (kfsfileoptree == nullptr || fileop_cmp(type, op, kfsfileoptree) != 0) return nullptr;
    return kfsfileoptree;
}

// kf_type stays 0 here; kernfs_alloctype fills it in on its copy.
constexpr struct kernfs_fileop fop(int op, int (*f)(void*)) {
    struct kernfs_fileop k = {};
    k.kf_fileop = op;
    k.kf_vop = f;
    return k;
}

// Each number from 0 to 7 has a record, even those without a function, so that an override finds
// something to replace. The order of the rows doesn't matter, since the tree sorts by kf_fileop.
constexpr struct kernfs_fileop kernfs_default_fileops[KERNFS_NFILEOPS] = {
    fop(KERNFS_XREAD, nullptr),
    fop(KERNFS_XWRITE, nullptr),
    fop(KERNFS_FILEOP_OPEN, nullptr),
    fop(KERNFS_FILEOP_GETATTR, kernfs_default_fileop_getattr),
    fop(KERNFS_FILEOP_IOCTL, nullptr),
    fop(KERNFS_FILEOP_CLOSE, nullptr),
    fop(KERNFS_FILEOP_READ, kernfs_default_xread),
    fop(KERNFS_FILEOP_WRITE, kernfs_default_xwrite),
};

}  // namespace

extern "C" {

kfstype kernfs_alloctype(int nkf, const struct kernfs_fileop* kf) {
    // The counter is one byte: once 255 is handed out it reads 0.
    if (nextfreetype == 0) return KFSnull;
    const kfstype type = nextfreetype;
    // One block holds all eight records, and they become tree nodes in place, so it must never be
    // freed while the type is registered.
    auto* dkf = static_cast<struct kernfs_fileop*>(kmem_alloc(sizeof kernfs_default_fileops, KM_SLEEPOK));
    memcpy(dkf, kernfs_default_fileops, sizeof kernfs_default_fileops);
    for (int i = 0; i < KERNFS_NFILEOPS; i++) {
        // The type is half of the sort key and must be set before the insert.
        dkf[i].kf_type = type;
        fileop_insert(&dkf[i]);
    }
    for (int i = 0; i < nkf; i++) {
        struct kernfs_fileop* t = fileop_find(type, kf[i].kf_fileop);
        // Only the function pointer changes, so the record keeps its place in the tree. A null
        // pointer removes a default, and the kernfs_try functions then return their caller's
        // error.
        if (t != nullptr) t->kf_genop = kf[i].kf_genop;
    }
    nextfreetype++;
    return type;
}

// Built-in kinds have no records, as registration starts at 11: a call for KFSint returns error
// unchanged.
int kernfs_try_fileop(kfstype type, int fileop, void* v, int error) {
    const struct kernfs_fileop* k = fileop_find(type, fileop);
    return k != nullptr && k->kf_vop != nullptr ? k->kf_vop(v) : error;
}

int kernfs_try_xread(kfstype type, const struct kernfs_node* kfs, char** bufp, size_t len, int error) {
    const struct kernfs_fileop* k = fileop_find(type, KERNFS_XREAD);
    return k != nullptr && k->kf_xread != nullptr ? k->kf_xread(kfs, bufp, len) : error;
}

int kernfs_try_xwrite(kfstype type, const struct kernfs_node* kfs, char* buf, size_t len, int error) {
    const struct kernfs_fileop* k = fileop_find(type, KERNFS_XWRITE);
    return k != nullptr && k->kf_xwrite != nullptr ? k->kf_xwrite(kfs, buf, len) : error;
}

int kernfs_addentry(const struct kernfs_target* pt, struct kernfs_entry* dkt) {
    const bool dir = dkt->dkt_kt.kt_vtype == VDIR;
    // A directory that brings its own data keeps it, so that must already be an initialized struct
    // kernfs_subdir.
    if (dir && dkt->dkt_kt.kt_data == nullptr) {
        auto* ks = static_cast<struct kernfs_subdir*>(kmem_zalloc(sizeof(struct kernfs_subdir), KM_SLEEPOK));
        // Zeroed memory is not yet a valid queue: ks_last must point at ks_first before anything
        // is appended.
        kernfs_entry_queue(ks->ks_first, ks->ks_last).init();
        ks->ks_nentries = 2;
        ks->ks_dirs = 2;
        ks->ks_parent = pt != nullptr ? pt : &kern_targets[0];
        dkt->dkt_kt.kt_data = ks;
    }
    if (pt == nullptr) {
        kernfs_entry_queue(dyn_kern_targets, dyn_kern_targets_last).insert_tail(dkt);
        nkern_targets++;
        if (dir) nkern_dirs++;
    } else {
        // The parent must have been added first, since that is what gives it its data. The root is
        // named by a null pt, as its row has no data.
        auto* ks = static_cast<struct kernfs_subdir*>(pt->kt_data);
        kernfs_entry_queue(ks->ks_first, ks->ks_last).insert_tail(dkt);
        ks->ks_nentries++;
        if (dir) ks->ks_dirs++;
    }
    return 0;
}

uint64_t kernfs_get_rrootdev(void) {
    static bool tried = false;
    if (tried) return rrootdev;
    // Set before the lookup, so a failure is remembered too: the message appears at most once, and
    // a rootdev that is set later is not picked up.
    tried = true;
    if (rootdev == NODEV) return rrootdev;
    rrootdev = devsw_blk2chr(rootdev);
    if (rrootdev == NODEV) kern::printf("kernfs_get_rrootdev: no raw root device\n");
    return rrootdev;
}

// Goes by address alone, so a copy of a row counts as run-time. The hz row gives 5, hence file
// number 7.
int kernfs_static_row(const struct kernfs_target* kt) {
    if (kt < &kern_targets[0] || kt >= &kern_targets[static_nkern_targets]) return -1;
    return static_cast<int>(kt - kern_targets);
}

}  // extern "C"

// ---- Nodes.

namespace {

// Picks kfs's cookie and links it into the mount's list, which stays in
// cookie order; freed cookies are reused from the lowest gap on.
void assign_cookie(struct kernfs_mount* kmp, struct kernfs_node* kfs) REQUIRES(kfs_lock) {
    kernfs_node_list nodes(kmp->nodelist);
    struct kernfs_node* at = nullptr;
restart:
    for (struct kernfs_node* kp : nodes) {
        if (kp->kfs_cookie == kmp->fileno_cookie) {
            // The raised cookie may belong to another node, so the scan starts over.
            kmp->fileno_cookie++;
            goto restart;
        }
        struct kernfs_node* nx = nodes.next(kp);
        if (nx == nullptr) break;
        if (kp->kfs_cookie < kmp->fileno_cookie && kmp->fileno_cookie < nx->kfs_cookie) {
            at = kp;
            break;
        }
        // With cookies 0, 1 and 3 in use and 5 as the next to try, the gap after 1 is found here:
        // the new node gets 2 and goes behind 1.
        if (kp->kfs_cookie + 1 < nx->kfs_cookie) {
            kmp->fileno_cookie = kp->kfs_cookie + 1;
            at = kp;
            break;
        }
    }
    // The counter is not advanced; the next call finds this value in use and raises it then.
    kfs->kfs_cookie = kmp->fileno_cookie;
    if (at != nullptr)
        nodes.insert_after(at, kfs);
    else
        nodes.insert_tail(kfs);
}

}  // namespace

extern "C" {

int kernfs_loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len, const void** new_key) {
    if (key_len != sizeof(const struct kernfs_target*)) panic("kernfs_loadvnode: key length %zu", key_len);
    const struct kernfs_target* kt;
    // The key is the pointer value itself, not the target's contents.
    memcpy(&kt, key, sizeof kt);
    // Allocated before kfs_lock is taken, because KM_SLEEPOK may sleep.
    auto* kfs = static_cast<struct kernfs_node*>(kmem_zalloc(sizeof(struct kernfs_node), KM_SLEEPOK));
    kfs->kfs_kt = kt;
    kfs->kfs_type = kt->kt_tag;
    kfs->kfs_mode = kt->kt_mode;
    const int rowi = kernfs_static_row(kt);
    {
        mutex_guard g(&kfs_lock);
        assign_cookie(VFSTOKERNFS(mp), kfs);
        // Static rows give 2 to 15. Other targets put the cookie plus one above the low six bits,
        // so even cookie 0 gives at least 64 and misses that range: KFSsubdir with cookie 0 gives
        // 10 + 64 = 74.
        kfs->kfs_fileno = rowi >= 0 ? static_cast<uint64_t>(rowi) + 2
                                    : kfs->kfs_type | (static_cast<uint64_t>(kfs->kfs_cookie) + 1) << 6;
    }
    kfs->kfs_vnode = vp;
    vp->v_data = kfs;
    vp->v_op = kernfs_vnodeop_p;
    vp->v_tag = VT_KERNFS;
    vp->v_type = static_cast<enum vtype>(kt->kt_vtype);
    if (kfs->kfs_type == KFSkern) vp->v_vflag |= VV_ROOT;
    // The device number is read through the pointer now, so a later change of the variable doesn't
    // reach this vnode.
    if (kfs->kfs_type == KFSdevice) spec_node_init(vp, *static_cast<const uint64_t*>(kt->kt_data));
    uvm_vnp_setsize(vp, 0);
    *new_key = &kfs->kfs_kt;
    return 0;
}

void kernfs_release_node(struct mount* mp, struct kernfs_node* kfs) {
    {
        mutex_guard g(&kfs_lock);
        // The node leaves the list before it is freed, so a cookie scan can't meet freed memory,
        // and its cookie can be given out again.
        kernfs_node_list(VFSTOKERNFS(mp)->nodelist).remove(kfs);
    }
    kmem_free(kfs, sizeof *kfs);
}

}  // extern "C"
