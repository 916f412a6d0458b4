// The commit ranges of a regular file on a version 3 mount: the bytes
// written unstably and not yet committed (the push range), and the bytes
// the server has committed (the pushed range).  Each is one half-open
// range with a valid flag; the callers hold the node's commit lock.

#include "nfs/nfs_bio.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "sys/ilist.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "sys/vnode.h"
#include "uvm/uvm_page.h"

int nfs_commitsize;

namespace {

struct range_ref {
    uint64_t& lo;
    uint64_t& hi;
    int& flags;
    int valid;

    bool is_valid() const { return (flags & valid) != 0; }
    void set(uint64_t l, uint64_t h) {
        lo = l;
        hi = h;
    }
    void clear() {
        set(0, 0);
        flags &= ~valid;
    }
};

range_ref push_range(struct nfs_node* np) {
    return {np->n_pushlo, np->n_pushhi, np->n_commitflags, NFS_COMMIT_PUSH_VALID};
}
range_ref pushed_range(struct nfs_node* np) {
    return {np->n_pushedlo, np->n_pushedhi, np->n_commitflags, NFS_COMMIT_PUSHED_VALID};
}

void add(range_ref r, uint64_t off, uint64_t len) {
    const uint64_t end = off + len;
    if (!r.is_valid()) {
        r.set(off, end);
        r.flags |= r.valid;
        return;
    }
    if (off < r.lo) r.lo = off;
    if (end > r.hi) r.hi = end;
}

// One range cannot hold both remnants left around a hole: the shorter one is
// kept (the right one when both are as long).  A deletion covering the
// whole range empties it; left as an inverted range it would grow back,
// by the next addition, over bytes that were never added.
void del(range_ref r, uint64_t off, uint64_t len) {
    const uint64_t lo = off, hi = off + len;
    if (!r.is_valid() || lo > r.hi || hi < r.lo) return;
    if (lo <= r.lo && hi >= r.hi) {
        r.clear();
    } else if (lo <= r.lo) {
        r.lo = hi;
    } else if (hi >= r.hi) {
        r.hi = lo;
    } else if (r.hi - hi > lo - r.lo) {
        r.hi = lo;
    } else {
        r.lo = hi;
    }
}

bool inside(range_ref r, uint64_t off, uint64_t len) { return r.is_valid() && off >= r.lo && off + len <= r.hi; }

bool regular_with_node(void*, struct vnode* vp) { return vp->v_type == VREG && vp->v_data != nullptr; }

// Every page of the file needs a real write again.
void clear_needcommit(struct vnode* vp) NO_THREAD_SAFETY_ANALYSIS {
    mutex_enter(vp->v_interlock);
    for (struct vm_page* pg : itailq<&vm_page::objlist>(vp->v_uobj.memq)) {
        if ((pg->flags & PG_MARKER) == 0) pg->flags &= ~PG_NEEDCOMMIT;
    }
    mutex_exit(vp->v_interlock);
}

}  // namespace

extern "C" {

void nfs_add_tobecommitted_range(struct vnode* vp, uint64_t off, uint64_t len) { add(push_range(VTONFS(vp)), off, len); }
void nfs_add_committed_range(struct vnode* vp, uint64_t off, uint64_t len) { add(pushed_range(VTONFS(vp)), off, len); }
void nfs_del_tobecommitted_range(struct vnode* vp, uint64_t off, uint64_t len) { del(push_range(VTONFS(vp)), off, len); }
void nfs_del_committed_range(struct vnode* vp, uint64_t off, uint64_t len) { del(pushed_range(VTONFS(vp)), off, len); }
bool nfs_in_tobecommitted_range(struct vnode* vp, uint64_t off, uint64_t len) {
    return inside(push_range(VTONFS(vp)), off, len);
}
bool nfs_in_committed_range(struct vnode* vp, uint64_t off, uint64_t len) {
    return inside(pushed_range(VTONFS(vp)), off, len);
}

void nfs_merge_commit_ranges(struct vnode* vp) {
    struct nfs_node* np = VTONFS(vp);
    range_ref push = push_range(np);
    if (push.is_valid()) add(pushed_range(np), push.lo, push.hi - push.lo);
    push.clear();
}

void nfs_clearcommit(struct mount* mp) {
    struct nfs_mount_state* nmp = VFSTONFS(mp);
    rw_enter(&nmp->nm_writeverflock, RW_WRITER);
    struct vnode_iterator* marker = nullptr;
    vfs_vnode_iterator_init(mp, &marker);
    while (struct vnode* vp = vfs_vnode_iterator_next(marker, regular_with_node, nullptr)) {
        struct nfs_node* np = VTONFS(vp);
        mutex_enter(&np->n_commitlock);
        push_range(np).clear();
        pushed_range(np).clear();
        mutex_exit(&np->n_commitlock);
        clear_needcommit(vp);
        vrele(vp);
    }
    vfs_vnode_iterator_destroy(marker);
    mutex_enter(&nmp->nm_lock);
    nmp->nm_iflag &= ~NFSMNT_STALEWRITEVERF;
    mutex_exit(&nmp->nm_lock);
    rw_exit(&nmp->nm_writeverflock);
}

}  // extern "C"
