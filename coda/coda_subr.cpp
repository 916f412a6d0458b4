// The cnode table: every fid venus names reaches one cnode and its vnode
// while that vnode lives.  Cnode records are kept on a free list once
// made, never returned to the allocator.

#include "lib/libkern/libkern.h"

#include "coda/cnode.h"
#include "coda/coda_psdev.h"
#include "coda/coda_vnops.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "uvm/uvm_extern.h"

struct cnode* coda_cache[CODA_CACHESIZE];
struct cnode* coda_freelist;
int coda_active;
int coda_reuse;
int coda_new;

namespace {

using chain = islist<&cnode::c_next>;

struct cnode*& bucket_of(const struct CodaFid* fid) REQUIRES(coda_lock) {
    return coda_cache[fid->opaque[1] % CODA_CACHESIZE];
}

// The first live cnode of fid in the table.
struct cnode* find_locked(const struct CodaFid* fid) REQUIRES(coda_lock) {
    for (struct cnode* cp : chain(bucket_of(fid))) {
        if (coda_fid_eq(&cp->c_fid, fid) && (cp->c_flags & C_UNMOUNTING) == 0) return cp;
    }
    return nullptr;
}

// A reference on cp's vnode unless that vnode is on its way out: being
// deactivated (its inactive operation will take the cnode out of the
// table, and a recycle frees it) or cleaned already.
bool vref_if_live(struct cnode* cp) REQUIRES(coda_lock) {
    struct vnode* vp = CTOV(cp);
    mutex_enter(vp->v_interlock);
    const bool live = (vp->v_iflag & (VI_CHANGING | VI_CLEAN)) == 0 && vp->v_usecount > 0;
    if (live) vref(vp);
    mutex_exit(vp->v_interlock);
    return live;
}

struct cnode* find_vref_locked(const struct CodaFid* fid) REQUIRES(coda_lock) {
    for (struct cnode* cp : chain(bucket_of(fid))) {
        if (!coda_fid_eq(&cp->c_fid, fid) || (cp->c_flags & C_UNMOUNTING) != 0) continue;
        if (vref_if_live(cp)) {
            coda_active++;
            return cp;
        }
    }
    return nullptr;
}

// Visits every cnode of the table whose vnode belongs to mp.
template <class F>
void each_of_mount(struct mount* mp, F f) REQUIRES(coda_lock) {
    for (struct cnode*& head : coda_cache) {
        for (struct cnode* cp : chain(head)) {
            if (CTOV(cp) != nullptr && CTOV(cp)->v_mount == mp) f(cp);
        }
    }
}

}  // namespace

const char* coda_f2s(const struct CodaFid* fid, char* buf) {
    (void)kern::snprintf(buf, CODA_F2S_SIZE, "[%x.%x.%x.%x]", static_cast<unsigned>(fid->opaque[0]),
                         static_cast<unsigned>(fid->opaque[1]), static_cast<unsigned>(fid->opaque[2]),
                         static_cast<unsigned>(fid->opaque[3]));
    return buf;
}

struct cnode* coda_alloc(void) {
    mutex_enter(&coda_lock);
    struct cnode* cp = chain(coda_freelist).remove_head();
    if (cp != nullptr) {
        coda_reuse++;
        mutex_exit(&coda_lock);
        memset(cp, 0, sizeof *cp);
        return cp;
    }
    coda_new++;
    mutex_exit(&coda_lock);
    return static_cast<struct cnode*>(kmem_zalloc(sizeof(struct cnode), KM_SLEEPOK));
}

void coda_free(struct cnode* cp) {
    mutex_guard g(&coda_lock);
    chain(coda_freelist).insert_head(cp);
}

void coda_save(struct cnode* cp) {
    mutex_guard g(&coda_lock);
    chain(bucket_of(&cp->c_fid)).insert_head(cp);
}

namespace {

void unsave_locked(struct cnode* cp) REQUIRES(coda_lock) {
    (void)chain(bucket_of(&cp->c_fid)).remove_if([cp](struct cnode* n) { return n == cp; });
    cp->c_next = nullptr;
}

}  // namespace

void coda_unsave(struct cnode* cp) {
    mutex_guard g(&coda_lock);
    unsave_locked(cp);
}

void coda_rehash(struct cnode* cp, const struct CodaFid* fid) {
    mutex_guard g(&coda_lock);
    unsave_locked(cp);
    cp->c_fid = *fid;
    chain(bucket_of(fid)).insert_head(cp);
}

struct cnode* coda_find(const struct CodaFid* fid) {
    mutex_guard g(&coda_lock);
    struct cnode* cp = find_locked(fid);
    if (cp != nullptr) coda_active++;
    return cp;
}

struct cnode* coda_find_vref(const struct CodaFid* fid) {
    mutex_guard g(&coda_lock);
    return find_vref_locked(fid);
}

void coda_setflags(struct cnode* cp, uint16_t set, uint16_t clear) {
    mutex_guard g(&coda_lock);
    cp->c_flags = static_cast<uint16_t>((cp->c_flags | set) & ~clear);
}

// Two threads may make a node for one fid at once: the table is searched
// again before the new cnode goes in, and the loser's vnode, never handed
// out, is discarded.
struct cnode* make_coda_node(const struct CodaFid* fid, struct mount* mp, enum vtype type) {
    struct cnode* cp = coda_find_vref(fid);
    if (cp != nullptr) return cp;
    cp = coda_alloc();
    cp->c_fid = *fid;
    struct vnode* vp;
    if (getnewvnode(VT_CODA, mp, coda_vnodeop_p, nullptr, &vp) != 0) {
        coda_free(cp);
        return nullptr;
    }
    vp->v_data = cp;
    vp->v_type = type;
    cp->c_vnode = vp;
    uvm_vnp_setsize(vp, 0);
    mutex_enter(&coda_lock);
    struct cnode* other = find_vref_locked(fid);
    if (other == nullptr) chain(bucket_of(fid)).insert_head(cp);
    mutex_exit(&coda_lock);
    if (other == nullptr) return cp;
    vp->v_data = nullptr;
    ungetnewvnode(vp);
    coda_free(cp);
    return other;
}

void coda_unmounting(struct mount* whoIam) {
    mutex_guard g(&coda_lock);
    each_of_mount(whoIam, [](struct cnode* cp) { cp->c_flags |= C_UNMOUNTING; });
}

int coda_kill(struct mount* whoIam, int dcstat) {
    coda_nc_flush(dcstat);
    mutex_guard g(&coda_lock);
    int count = 0;
    each_of_mount(whoIam, [&count](struct cnode* cp) {
        count++;
        if (codadebug & CODA_FLUSH_TRACE) {
            char fs[CODA_F2S_SIZE];
            coda_printf("Live cnode fid %s flags %d count %d\n", coda_f2s(&cp->c_fid, fs), cp->c_flags,
                        static_cast<int>(CTOV(cp)->v_usecount));
        }
    });
    return count;
}

void coda_flush(int dcstat) {
    mutex_enter(&coda_lock);
    coda_clstat.ncalls++;
    coda_clstat.reqs[CODA_FLUSH]++;
    mutex_exit(&coda_lock);
    coda_nc_flush(dcstat);
    if (codadebug & CODA_FLUSH_TRACE) coda_testflush();
}

void coda_testflush(void) {
    mutex_guard g(&coda_lock);
    for (struct cnode*& head : coda_cache) {
        for (struct cnode* cp : chain(head)) {
            char fs[CODA_F2S_SIZE];
            coda_printf("Live cnode fid %s count %d\n", coda_f2s(&cp->c_fid, fs),
                        static_cast<int>(CTOV(cp)->v_usecount));
        }
    }
}
