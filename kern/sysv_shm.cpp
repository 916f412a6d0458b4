// System V shared memory: segments are anonymous memory objects that
// shmat maps into the caller's address space.  Each address space keeps
// its attachments in vm_shm, shared between parent and child after fork
// and copied by whichever of them changes it first.
//
// shm_lock guards the table, the counters, the limits and the attachment
// states.  It is dropped around object creation, mapping, unmapping and
// wiring; meanwhile shm_realloc_disable keeps a resize of the table out
// and SEG_REMOVED keeps a half-made segment invisible to lookups.

#include "sys/shm.h"

#include <machine/param.h>

#include "lib/libkern/libkern.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/syscallargs_sysvsem.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_prot.h"

extern "C" {
// shmmax 0 and total_pages 0: derived from memory at shminit.
struct shminfo shminfo = {0, 1, 128, 128, 0};
// When nonzero, shmget wires the pages of a new segment and shmat wires the new mapping.
int shm_use_phys;
}

namespace {

// Segment sizes are accounted and mapped in units of this page size.
constexpr uint64_t kPage = 4096;

// Taken by every entry point below before it touches a segment or an attachment list.
kmutex_t shm_lock;
kcondvar_t shm_realloc_cv;  // "shmrealc"
// Set while shmrealloc swaps the table; shm_wait_resize sleeps until it is clear.
bool shm_realloc_state;
// A count, not a flag, since several operations can be unlocked at once. shmrealloc waits for it
// to reach 0, so each increment needs its shm_enable_resize on success and failure alike.
unsigned shm_realloc_disable;  // attaches and creations running unlocked
// Points into shm_area, as shm_cv does. Both move on a resize, so a slot pointer may be kept
// across an unlock only while shm_realloc_disable is held.
struct shmid_ds* shmsegs;      // shminfo.shmmni slots
kcondvar_t* shm_cv;            // one per slot, "shmwait"
void* shm_area;
size_t shm_area_size;
int shm_nused;
// Raised when a slot is claimed and lowered in shm_free_segment; shmget compares it with
// total_pages.
uint64_t shm_committed;  // pages of all segments
// Hint for the next creation: the slot freed last, or -1 for none. shmget checks that the slot is
// still free before using it.
int shm_last_free;

// Rounds up: 1 and 4096 bytes give 1 page, 4097 bytes give 2, and 0 gives 0.
constexpr uint64_t pages_of(uint64_t bytes) { return (bytes + kPage - 1) / kPage; }
// Rounds up to a multiple of 8, so 13 becomes 16.
constexpr size_t align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

// One allocation holds both arrays: the segments at offset 0 and the condition variables at offset
// cvs.
struct shm_layout {
    size_t cvs, total;
};
shm_layout layout_for(uint32_t nmni) {
    shm_layout lay{};
    // Aligned so that the condition variables behind the segments start on an 8-byte boundary.
    lay.cvs = align8(nmni * sizeof(struct shmid_ds));
    lay.total = lay.cvs + align8(nmni * sizeof(kcondvar_t));
    // Whole pages; the same total must later be given to kmem_free, which is why shm_area_size
    // records it.
    lay.total = static_cast<size_t>((lay.total + kPage - 1) & ~(kPage - 1));
    return lay;
}

// Call with shm_lock held. The loop tests again after each wakeup because shm_enable_resize
// broadcasts on the same condition variable for another reason.
void shm_wait_resize() {
    while (shm_realloc_state) cv_wait(&shm_realloc_cv, &shm_lock);
}

// Call with shm_lock held, once for each increment of shm_realloc_disable. The broadcast lets a
// waiting shmrealloc test the count again.
void shm_enable_resize() {
    shm_realloc_disable--;
    cv_broadcast(&shm_realloc_cv);
}

struct vm_map* proc_map(struct proc* p) { return &p->p_vmspace->vm_map; }

// What a freed segment leaves for its caller to release once shm_lock is
// dropped.
struct shm_dead {
    // Null means nothing was freed, so a default shm_dead can be passed to shm_release on every
    // path.
    struct uvm_object* uobj = nullptr;
    uint64_t size = 0;
    bool wired = false;
};

// Unwires before dropping the reference, because the detach may destroy the object.
void shm_release(const shm_dead& d) {
    if (d.uobj == nullptr) return;
    if (d.wired) uvm_obj_unwirepages(d.uobj, 0, static_cast<int64_t>(d.size));
    uao_detach(d.uobj);
}

// Turns an id into its slot, or null if the id is stale. The slot index alone is not enough: if
// slot 3 held sequence 5 and was reused with sequence 6, the old id still indexes slot 3 but fails
// the sequence test. Call with shm_lock held; the pointer is good only while the table cannot be
// resized.
struct shmid_ds* shm_find_segment_by_shmid(int shmid) {
    const unsigned ix = ipc_index(shmid);
    if (shmid < 0 || ix >= shminfo.shmmni) return nullptr;
    struct shmid_ds* seg = &shmsegs[ix];
    const mode_t m = seg->shm_perm.mode;
    if ((m & SEG_ALLOCATED) == 0) return nullptr;
    // A removed segment stays reachable by id only if it was created with SHM_LINGER. A segment
    // still being created has SEG_REMOVED without SEG_LINGER, so it is hidden here too.
    if ((m & SEG_REMOVED) != 0 && (m & SEG_LINGER) == 0) return nullptr;
    if (seg->shm_perm.seq != ipc_seq(shmid)) return nullptr;
    return seg;
}

// Frees the slot under shm_lock but leaves the object to the caller, who passes the result to
// shm_release after unlocking. The sequence number stays in the slot, so the next creation there
// can count on from it.
shm_dead shm_free_segment(unsigned ix) {
    struct shmid_ds* seg = &shmsegs[ix];
    shm_dead d;
    d.uobj = seg->_shm_internal;
    d.size = pages_of(seg->shm_segsz) * kPage;
    d.wired = (seg->shm_perm.mode & SEG_WIRED) != 0;
    // Uses the same rounding as the charge in shmget, so the total returns to what it was before.
    shm_committed -= pages_of(seg->shm_segsz);
    shm_nused--;
    seg->_shm_internal = nullptr;
    // Read before the mode is overwritten, since SEG_FREE replaces all flags including SEG_WANTED.
    const bool wanted = (seg->shm_perm.mode & SEG_WANTED) != 0;
    seg->shm_perm.mode = SEG_FREE;
    shm_last_free = static_cast<int>(ix);
    // Wakes lookups of the key that found this slot half made; they search the table again from
    // the start.
    if (wanted) cv_broadcast(&shm_cv[ix]);
    return d;
}

// Unlinks the entry (not freed) and counts the detach; a removed segment
// left without attachments is freed.
shm_dead shm_delete_mapping(struct shmmap_state* st, struct shmmap_entry* e) {
    // Walks the links rather than the entries, so removing the head needs no special case.
    for (struct shmmap_entry** pp = &st->entries; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == e) {
            *pp = e->next;
            break;
        }
    }
    st->nitems--;
    // No sequence check is needed: the attachment being removed is still counted in shm_nattch,
    // and a slot with attachments is not freed.
    const unsigned ix = ipc_index(e->shmid);
    struct shmid_ds* seg = &shmsegs[ix];
    seg->shm_nattch--;
    seg->shm_dtime = time_second;
    // For a segment removed with two attachments left, the first detach only lowers the count to
    // 1; the second brings it to 0 and frees the slot.
    if (seg->shm_nattch == 0 && (seg->shm_perm.mode & SEG_REMOVED) != 0) return shm_free_segment(ix);
    return {};
}

// The attachment state of this address space alone (made if none).
struct shmmap_state* shmmap_getprivate(struct vmspace* vm) {
    auto* old = static_cast<struct shmmap_state*>(vm->vm_shm);
    // No attachments yet: the space gets an empty list with itself as the only user.
    if (old == nullptr) {
        auto* st = static_cast<struct shmmap_state*>(kmem_zalloc(sizeof(struct shmmap_state), KM_SLEEPOK));
        st->nrefs = 1;
        vm->vm_shm = st;
        return st;
    }
    // Nobody else shares the state, so it can be changed in place.
    if (old->nrefs == 1) return old;
    auto* st = static_cast<struct shmmap_state*>(kmem_zalloc(sizeof(struct shmmap_state), KM_SLEEPOK));
    st->nrefs = 1;
    // Appending through the tail pointer keeps the entries in their old order.
    struct shmmap_entry** tail = &st->entries;
    for (const struct shmmap_entry* e = old->entries; e != nullptr; e = e->next) {
        auto* n = static_cast<struct shmmap_entry*>(kmem_alloc(sizeof(struct shmmap_entry), KM_SLEEPOK));
        // An entry still being mapped is copied with va 0, which shmat's failure path relies on to
        // find its own copy.
        n->va = e->va;
        n->shmid = e->shmid;
        n->next = nullptr;
        *tail = n;
        tail = &n->next;
        st->nitems++;
    }
    // The segments' shm_nattch stays as it is: shmfork already counted each entry once for every
    // space sharing the list.
    old->nrefs--;
    vm->vm_shm = st;
    return st;
}

// Resizes the table to newmni slots, keeping every slot up to the highest
// in use at its index.
int shmrealloc(int newmni) {
    // Slot numbers must stay within 16 bits of the id's index range accepted here, so 65535 is the
    // largest table.
    if (newmni < 1 || newmni > 0xffff) return EINVAL;
    const shm_layout lay = layout_for(static_cast<uint32_t>(newmni));
    // Without sleeping: a size memory cannot give is ENOMEM, not a hang.
    void* area = kmem_zalloc(lay.total, KM_NONBLOCK);
    // Nothing has been locked or changed yet, so the old table stays in use.
    if (area == nullptr) return ENOMEM;
    mutex_enter(&shm_lock);
    while (shm_realloc_state || shm_realloc_disable != 0) cv_wait(&shm_realloc_cv, &shm_lock);
    // Finds the highest slot in use, or -1 when all are free. With slot 40 in use, 41 slots are
    // enough, but a request for 40 gives EBUSY because 40 >= 40.
    int high = -1;
    for (uint32_t i = 0; i < shminfo.shmmni; i++)
        if ((shmsegs[i].shm_perm.mode & SEG_FREE) == 0) high = static_cast<int>(i);
    if (high >= newmni) {
        mutex_exit(&shm_lock);
        kmem_free(area, lay.total);
        return EBUSY;
    }
    shm_realloc_state = true;
    auto* nsegs = static_cast<struct shmid_ds*>(area);
    auto* ncv = reinterpret_cast<kcondvar_t*>(static_cast<uint8_t*>(area) + lay.cvs);
    // The copy keeps each segment at its index, since the index is part of the ids that processes
    // hold.
    for (int i = 0; i <= high; i++) nsegs[i] = shmsegs[i];
    // Free slots keep their sequence, so that the id of a segment removed
    // before the resize never names the slot's next segment.
    for (int i = high + 1; i < newmni; i++) {
        // The fresh area is zeroed, and a zero mode is not SEG_FREE, so each unused slot has to be
        // marked.
        nsegs[i].shm_perm.mode = SEG_FREE;
        nsegs[i].shm_perm.seq = static_cast<uint32_t>(i) < shminfo.shmmni ? shmsegs[i].shm_perm.seq : 0;
    }
    for (int i = 0; i < newmni; i++) cv_init(&ncv[i], "shmwait");
    // The old pointers and sizes are saved so that the area can be released after the lock is
    // dropped.
    struct shmid_ds* oldsegs = shmsegs;
    kcondvar_t* oldcv = shm_cv;
    const uint32_t oldmni = shminfo.shmmni;
    void* oldarea = shm_area;
    const size_t oldsize = shm_area_size;
    // Table, condition variables and slot count change together under shm_lock, so no lookup sees
    // a new count with an old array.
    shmsegs = nsegs;
    shm_cv = ncv;
    shm_area = area;
    shm_area_size = lay.total;
    shminfo.shmmni = static_cast<uint32_t>(newmni);
    // The hint may name a slot the smaller table no longer has; -1 makes shmget search instead.
    if (shm_last_free >= newmni) shm_last_free = -1;
    shm_realloc_state = false;
    cv_broadcast(&shm_realloc_cv);
    mutex_exit(&shm_lock);
    (void)oldsegs;
    for (uint32_t i = 0; i < oldmni; i++) cv_destroy(&oldcv[i]);
    kmem_free(oldarea, oldsize);
    return 0;
}

// Lets sysctl_lookup work on a local copy, so shmmni changes only once shmrealloc has installed a
// table of that size.
int sysctl_ipc_shmmni(SYSCTLFN_ARGS) {
    int v = static_cast<int>(shminfo.shmmni);
    struct sysctlnode node = *rnode;
    node.sysctl_data = &v;
    int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    // A plain read ends here, as does a failed lookup.
    if (error != 0 || newp == nullptr) return error;
    // shmrealloc can sleep until running attaches and creations finish, so the sysctl lock is not
    // held across it.
    sysctl_unlock();
    error = shmrealloc(v);
    sysctl_relock();
    return error;
}

// Sets the page limit and derives shmmax from it, so one segment may use the whole allowance: 1024
// pages give a shmmax of 4194304 bytes. Segments that already exist are left alone, even if they
// exceed the new limit.
int sysctl_ipc_shmmaxpgs(SYSCTLFN_ARGS) {
    int v = static_cast<int>(shminfo.total_pages);
    struct sysctlnode node = *rnode;
    node.sysctl_data = &v;
    int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr) return error;
    if (v <= 0) return EINVAL;
    mutex_enter(&shm_lock);
    shminfo.total_pages = static_cast<uint32_t>(v);
    shminfo.shmmax = static_cast<uint64_t>(v) * kPage;
    mutex_exit(&shm_lock);
    return 0;
}

// Counterpart of sysctl_ipc_shmmaxpgs with the value in bytes. It is rounded up to whole pages and
// sets both limits: 5000 becomes a shmmax of 8192 and a total_pages of 2.
int sysctl_ipc_shmmax(SYSCTLFN_ARGS) {
    uint64_t v = shminfo.shmmax;
    struct sysctlnode node = *rnode;
    node.sysctl_data = &v;
    int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr) return error;
    // The page count must fit total_pages.
    if (v < kPage || pages_of(v) > UINT32_MAX) return EINVAL;
    mutex_enter(&shm_lock);
    shminfo.shmmax = pages_of(v) * kPage;
    shminfo.total_pages = static_cast<uint32_t>(pages_of(v));
    mutex_exit(&shm_lock);
    return 0;
}

// The segment's first attachment in this space's (private) state.
struct shmmap_entry* shm_first_attach(struct shmmap_state* st, int shmid) {
    // Entries with va 0 are skipped, as their mapping is not in place yet.
    for (struct shmmap_entry* e = st->entries; e != nullptr; e = e->next)
        if (e->shmid == shmid && e->va != 0) return e;
    return nullptr;
}

// Wires or unwires the object together with the caller's first mapping of it. Enters and leaves
// with shm_lock held but drops it in between, so the caller must not rely on state read before the
// call.
int shm_wire(struct lwp* l, int shmid, struct shmid_ds* seg, int cmd) REQUIRES(shm_lock) {
    struct proc* p = l->l_proc;
    struct vmspace* vm = p->p_vmspace;
    // A caller without an attachment of this segment gets success and nothing changes.
    if (vm->vm_shm == nullptr) return 0;
    struct shmmap_entry* e = shm_first_attach(shmmap_getprivate(vm), shmid);
    if (e == nullptr) return 0;
    const bool wired = (seg->shm_perm.mode & SEG_WIRED) != 0;
    // Already in the requested state. Without this test a second SHM_WIRE would wire the pages
    // again while SEG_WIRED records it only once.
    if ((cmd == SHM_WIRE) == wired) return 0;
    struct uvm_object* uobj = seg->_shm_internal;
    const uint64_t size = pages_of(seg->shm_segsz) * kPage;
    const vaddr_t va = e->va;
    const unsigned ix = ipc_index(shmid);
    // Keeps the slot array in place while the lock is dropped for the wiring.
    shm_realloc_disable++;
    mutex_exit(&shm_lock);
    int error = 0;
    if (cmd == SHM_WIRE) {
        if (uvm_obj_wirepages(uobj, 0, static_cast<int64_t>(size), nullptr) != 0) {
            error = EIO;
        } else if ((error = uvm_map_pageable(proc_map(p), va, va + static_cast<vaddr_t>(size), false, 0)) != 0) {
            // Undoes the object wiring, so that a failure leaves the pages as they were and
            // SEG_WIRED stays clear.
            uvm_obj_unwirepages(uobj, 0, static_cast<int64_t>(size));
            if (error == EFAULT) error = ENOMEM;
        }
    } else {
        uvm_obj_unwirepages(uobj, 0, static_cast<int64_t>(size));
        if (uvm_map_pageable(proc_map(p), va, va + static_cast<vaddr_t>(size), true, 0) != 0) error = EIO;
    }
    mutex_enter(&shm_lock);
    // The flag follows the work: it changes only when both steps succeeded, and shm_free_segment
    // later uses it to decide on unwiring.
    if (error == 0) {
        if (cmd == SHM_WIRE)
            shmsegs[ix].shm_perm.mode |= SEG_WIRED;
        else
            shmsegs[ix].shm_perm.mode &= ~static_cast<mode_t>(SEG_WIRED);
    }
    shm_enable_resize();
    return error;
}

// Runs once, before any other use of the lock or the table. A zero shmmax derives the limits from
// physical memory, otherwise the configured page count is used.
void shm_tables_init() {
    mutex_init(&shm_lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&shm_realloc_cv, "shmrealc");
    const shm_layout lay = layout_for(shminfo.shmmni);
    shm_area = kmem_zalloc(lay.total, KM_SLEEPOK);
    if (shm_area == nullptr) panic("sysv_shm: cannot allocate memory");
    shm_area_size = lay.total;
    shmsegs = static_cast<struct shmid_ds*>(shm_area);
    shm_cv = reinterpret_cast<kcondvar_t*>(static_cast<uint8_t*>(shm_area) + lay.cvs);
    // A configured shmmax is read as a page count, although the sysctl of
    // that name is in bytes: configurations are written that way.
    uint64_t pages;
    if (shminfo.shmmax == 0) {
        // A quarter of physical memory, but at least 1024 pages: a physmem of 2000 gives 500,
        // which is raised to 1024, so shmmax becomes 4 MiB.
        pages = static_cast<uint64_t>(physmem) / 4;
        if (pages < 1024) pages = 1024;
    } else {
        pages = shminfo.shmmax;
    }
    if (pages > UINT32_MAX) pages = UINT32_MAX;  // total_pages is 32-bit
    shminfo.total_pages = static_cast<uint32_t>(pages);
    // From here on shmmax is in bytes and matches total_pages.
    shminfo.shmmax = pages * kPage;
    for (uint32_t i = 0; i < shminfo.shmmni; i++) {
        shmsegs[i].shm_perm.mode = SEG_FREE;
        shmsegs[i].shm_perm.seq = 0;
        cv_init(&shm_cv[i], "shmwait");
    }
    shm_nused = 0;
    shm_committed = 0;
    shm_last_free = 0;
}

}  // namespace

extern "C" {

void shminit(void) {
    // The table and the limits once (a second derivation would read the
    // derived shmmax as pages); a later call (the test images bring the
    // table up before the tree exists) only adds the nodes.
    static bool done;
    if (!done) {
        done = true;
        shm_tables_init();
    }
    // Runs on each call, and sysctl_ipc_setup accepts an "ipc" node that already exists.
    sysvipcinit();
    (void)sysctl_ipc_setup(nullptr);
    // The entries with a handler have limits that depend on each other or on the table size;
    // shmseg and shm_use_phys have none.
    static const struct sysctl_ipc_tunable tunables[] = {
        {SYSCTL_T_QUAD, "shmmax", "Max shared memory segment size in bytes", sysctl_ipc_shmmax, &shminfo.shmmax},
        {SYSCTL_T_INT, "shmmni", "Max number of shared memory identifiers", sysctl_ipc_shmmni, &shminfo.shmmni},
        {SYSCTL_T_INT, "shmseg", "Max shared memory segments per process", nullptr, &shminfo.shmseg},
        {SYSCTL_T_INT, "shmmaxpgs", "Max amount of shared memory in pages", sysctl_ipc_shmmaxpgs,
         &shminfo.total_pages},
        {SYSCTL_T_INT, "shm_use_phys", "Enable/disable locking of shared memory in physical memory", nullptr,
         &shm_use_phys},
    };
    sysctl_ipc_tunables(tunables, sizeof tunables / sizeof tunables[0]);
}

// Looks up the key and returns the id of an existing segment, or claims a free slot and builds a
// new one. IPC_PRIVATE skips the lookup and creates a segment each time.
int sys_shmget(struct lwp* l, const struct sys_shmget_args* uap, register_t* retval) {
    const key_t key = SCARG(uap, key);
    const uint64_t size = SCARG(uap, size);
    const int flags = SCARG(uap, shmflg);
    kauth_cred_t cred = l->l_cred;
    // Only the permission bits and the linger wish come from the caller; the other state flags are
    // set below.
    const mode_t mode = static_cast<mode_t>(flags & 0777) | ((flags & SHM_LINGER) != 0 ? SEG_LINGER : 0);
    int error = 0;
    unsigned ix = 0;
    mutex_enter(&shm_lock);
    shm_wait_resize();
    if (key != IPC_PRIVATE) {
    again:
        for (ix = 0; ix < shminfo.shmmni; ix++) {
            const struct shmid_ds* s = &shmsegs[ix];
            if ((s->shm_perm.mode & SEG_ALLOCATED) != 0 && s->shm_perm.key == key) break;
        }
        if (ix < shminfo.shmmni) {
            struct shmid_ds* seg = &shmsegs[ix];
            // shmctl1 clears the key of a segment it removes, so a keyed match with SEG_REMOVED is
            // one whose creation is still running.
            if ((seg->shm_perm.mode & SEG_REMOVED) != 0) {
                seg->shm_perm.mode |= SEG_WANTED;
                // A signal ends the wait with an error. After a normal wakeup the segment may be
                // complete or its creation may have failed, and the table may have been resized,
                // so the search starts over.
                if ((error = cv_wait_sig(&shm_cv[ix], &shm_lock)) != 0) goto out;
                shm_wait_resize();
                goto again;
            }
            if ((flags & (IPC_CREAT | IPC_EXCL)) == (IPC_CREAT | IPC_EXCL)) {
                error = EEXIST;
                goto out;
            }
            // Only the owner bits of the flags are asked for; ipcperm shifts them to the group or
            // other bits as the caller's identity requires.
            if ((error = ipcperm(cred, &seg->shm_perm, flags & 0700)) != 0) goto out;
            // Size 0 accepts a segment of any size.
            if (size != 0 && size > seg->shm_segsz) {
                error = EINVAL;
                goto out;
            }
            *retval = ipc_id(seg->shm_perm.seq, ix);
            goto out;
        }
        if ((flags & IPC_CREAT) == 0) {
            error = ENOENT;
            goto out;
        }
    }
    {
        // A size whose whole pages do not fit the address space would wrap
        // to a smaller object than its record says.
        constexpr uint64_t kMaxPages = static_cast<uint64_t>(static_cast<vsize_t>(~static_cast<vsize_t>(0))) / kPage;
        // shm_segsz has 32 bits, so a larger size could not be recorded even if shmmax allowed it.
        if (size < shminfo.min_seg_size || size > shminfo.shmmax || size > UINT32_MAX ||
            pages_of(size) > kMaxPages) {
            error = EINVAL;
            goto out;
        }
        // Guarantees that the search below finds a free slot; the panic there means that shm_nused
        // and the table disagree.
        if (shm_nused >= static_cast<int>(shminfo.shmmni)) {
            error = ENOSPC;
            goto out;
        }
        const uint64_t pages = pages_of(size);
        // Counts whole pages: with a limit of 1024 and 1000 committed, a request for 100000 bytes
        // needs 25 pages and fails, since 1025 > 1024.
        if (shm_committed + pages > shminfo.total_pages) {
            error = ENOMEM;
            goto out;
        }
        if (shm_last_free != -1 && static_cast<unsigned>(shm_last_free) < shminfo.shmmni &&
            (shmsegs[shm_last_free].shm_perm.mode & SEG_FREE) != 0) {
            ix = static_cast<unsigned>(shm_last_free);
        } else {
            for (ix = 0; ix < shminfo.shmmni; ix++)
                if ((shmsegs[ix].shm_perm.mode & SEG_FREE) != 0) break;
            if (ix == shminfo.shmmni) panic("shmseg free count inconsistent");
        }
        // The hint is used up, whether or not it led to this slot.
        shm_last_free = -1;
        struct shmid_ds* seg = &shmsegs[ix];
        // Slot and pages are charged before the lock is dropped, so creations running meanwhile
        // cannot exceed the limits together.
        shm_nused++;
        shm_realloc_disable++;
        shm_committed += pages;
        // Lookups of the key wait until the segment is complete.
        seg->shm_perm.mode = SEG_ALLOCATED | SEG_REMOVED;
        seg->shm_perm.key = key;
        // Set before unlocking, because shm_free_segment works out the pages to give back from it
        // if the wiring fails.
        seg->shm_segsz = static_cast<uint32_t>(size);
        mutex_exit(&shm_lock);

        const uint64_t bytes = pages * kPage;
        struct uvm_object* uobj = uao_create(static_cast<vsize_t>(bytes), 0);
        bool wired = false;
        if (shm_use_phys) {
            if ((error = uvm_obj_wirepages(uobj, 0, static_cast<int64_t>(bytes), nullptr)) != 0) {
                // The object is released here, so the slot's pointer is cleared and the result of
                // shm_free_segment holds nothing to release.
                uao_detach(uobj);
                mutex_enter(&shm_lock);
                seg->_shm_internal = nullptr;
                (void)shm_free_segment(ix);
                // Matches the increment made when the slot was claimed.
                shm_enable_resize();
                goto out;
            }
            wired = true;
        }
        mutex_enter(&shm_lock);
        // A new sequence makes ids of the slot's former segment stale. It is kept to 15 bits, so
        // 0x7fff is followed by 0.
        seg->shm_perm.seq = static_cast<uint16_t>((seg->shm_perm.seq + 1) & 0x7fff);
        seg->shm_perm.cuid = seg->shm_perm.uid = kauth_cred_geteuid(cred);
        seg->shm_perm.cgid = seg->shm_perm.gid = kauth_cred_getegid(cred);
        seg->shm_cpid = l->l_proc->p_pid;
        seg->shm_lpid = 0;
        seg->shm_atime = seg->shm_dtime = 0;
        seg->shm_ctime = time_second;
        seg->shm_nattch = 0;
        seg->_shm_internal = uobj;
        // Read before the assignment below drops SEG_WANTED along with SEG_REMOVED.
        const bool wanted = (seg->shm_perm.mode & SEG_WANTED) != 0;
        // Publishes the segment: with SEG_REMOVED gone, lookups by key and by id can find it.
        seg->shm_perm.mode = mode | SEG_ALLOCATED | (wired ? SEG_WIRED : 0);
        if (wanted) cv_broadcast(&shm_cv[ix]);
        shm_enable_resize();
        *retval = ipc_id(seg->shm_perm.seq, ix);
    }
out:
    mutex_exit(&shm_lock);
    return error;
}

// Records the attachment under the lock first, maps the object with the lock dropped, then fills
// in the address or takes the attachment back.
int sys_shmat(struct lwp* l, const struct sys_shmat_args* uap, register_t* retval) {
    struct proc* p = l->l_proc;
    struct vmspace* vm = p->p_vmspace;
    const int shmid = SCARG(uap, shmid);
    const int flags = SCARG(uap, shmflg);
    vaddr_t va = reinterpret_cast<vaddr_t>(SCARG(uap, shmaddr));
    // Allocated before the lock is taken, as KM_SLEEPOK may sleep.
    auto* e = static_cast<struct shmmap_entry*>(kmem_alloc(sizeof(struct shmmap_entry), KM_SLEEPOK));

    mutex_enter(&shm_lock);
    shm_wait_resize();
    struct shmid_ds* seg = shm_find_segment_by_shmid(shmid);
    int error = 0;
    if (seg == nullptr) {
        error = EINVAL;
    } else {
        // Without SHM_RDONLY both read and write permission are needed.
        const int want = (flags & SHM_RDONLY) != 0 ? IPC_READ : IPC_READ | IPC_WRITE;
        error = ipcperm(l->l_cred, &seg->shm_perm, want);
    }
    if (error == 0) {
        const auto* st = static_cast<const struct shmmap_state*>(vm->vm_shm);
        // The limit counts attachments, so the same segment attached twice counts twice.
        if (st != nullptr && st->nitems >= shminfo.shmseg) error = EMFILE;
    }
    bool fixed = false;
    vsize_t size = 0;
    if (error == 0) {
        size = static_cast<vsize_t>(pages_of(seg->shm_segsz) * kPage);
        if (va != 0) {
            if ((flags & SHM_RND) != 0)
                va &= ~static_cast<vaddr_t>(SHMLBA - 1);
            else if ((va & (SHMLBA - 1)) != 0)
                error = EINVAL;
            // An address from the caller is binding; one chosen by uvm_mmap_default_addr is a hint
            // that uvm_map may change through va.
            fixed = true;
        } else {
            va = uvm_mmap_default_addr(p, size);
        }
    }
    if (error != 0) {
        mutex_exit(&shm_lock);
        kmem_free(e, sizeof *e);
        return error;
    }
    struct shmmap_state* st = shmmap_getprivate(vm);
    e->va = 0;  // not usable for a detach until mapped
    e->shmid = shmid;
    e->next = st->entries;
    st->entries = e;
    st->nitems++;
    // Counted before the lock is dropped, so an IPC_RMID during the mapping only marks the segment
    // and does not free it.
    seg->shm_nattch++;
    seg->shm_lpid = p->p_pid;
    const bool wire = shm_use_phys != 0 || (seg->shm_perm.mode & SEG_WIRED) != 0;
    struct uvm_object* uobj = seg->_shm_internal;
    // This reference goes to the mapping, so the object outlives the segment's own reference while
    // it is mapped.
    uao_reference(uobj);
    shm_realloc_disable++;
    mutex_exit(&shm_lock);

    const vm_prot_t prot = (flags & SHM_RDONLY) != 0 ? VM_PROT_READ : VM_PROT_READ | VM_PROT_WRITE;
    error = uvm_map(proc_map(p), &va, size, uobj, 0, 0,
                    UVM_MAPFLAG(prot, prot, UVM_INH_SHARE, UVM_ADV_RANDOM, fixed ? UMF_FIXED : 0));
    if (error != 0) {
        uao_detach(uobj);  // the mapping did not take it over
    } else if (wire) {
        if (uvm_map_pageable(proc_map(p), va, va + size, false, 0) != 0) {
            error = ENOMEM;
            // The mapping had succeeded, so removing it also drops its object reference; a
            // separate detach would drop one too many.
            uvm_deallocate(proc_map(p), va, size);
        }
    }

    mutex_enter(&shm_lock);
    if (error == 0) {
        // From now on shmdt can find the entry by its address.
        e->va = va;
        shmsegs[ipc_index(shmid)].shm_atime = time_second;
        shm_enable_resize();
        mutex_exit(&shm_lock);
        *retval = static_cast<register_t>(va);
        return 0;
    }
    // A fork meanwhile may have copied the state: take this space's own.
    st = shmmap_getprivate(vm);
    struct shmmap_entry* mine = nullptr;
    // Prefers the entry this call made; if the list was copied, it takes the first unmapped entry
    // of the same segment, which is equivalent.
    for (struct shmmap_entry* x = st->entries; x != nullptr; x = x->next)
        if (x == e || (mine == nullptr && x->shmid == shmid && x->va == 0)) mine = x;
    shm_dead dead;
    // May free the segment if it was removed during the attempt and this was its last attachment.
    if (mine != nullptr) dead = shm_delete_mapping(st, mine);
    shm_enable_resize();
    mutex_exit(&shm_lock);
    shm_release(dead);
    // An entry left in a state now shared with a child is that state's.
    if (mine != nullptr) kmem_free(mine, sizeof *mine);
    return error;
}

// Finds the attachment by its exact start address, takes it off the list under the lock, then
// unmaps it with the lock dropped.
int sys_shmdt(struct lwp* l, const struct sys_shmdt_args* uap, register_t* retval) {
    struct proc* p = l->l_proc;
    struct vmspace* vm = p->p_vmspace;
    const vaddr_t va = reinterpret_cast<vaddr_t>(SCARG(uap, shmaddr));
    *retval = 0;
    mutex_enter(&shm_lock);
    shm_wait_resize();
    auto find = [va](struct shmmap_state* st) -> struct shmmap_entry* {
        // Address 0 marks entries still being mapped, so it must not match one.
        if (st == nullptr || va == 0) return nullptr;
        for (struct shmmap_entry* e = st->entries; e != nullptr; e = e->next)
            if (e->va == va) return e;
        return nullptr;
    };
    // Searched before shmmap_getprivate, so a wrong address does not cause a shared list to be
    // copied.
    if (find(static_cast<struct shmmap_state*>(vm->vm_shm)) == nullptr) {
        mutex_exit(&shm_lock);
        return EINVAL;
    }
    struct shmmap_state* st = shmmap_getprivate(vm);
    // Searched again because a copied list has new entries; the one found first belongs to the old
    // state.
    struct shmmap_entry* e = find(st);
    if (e == nullptr) {
        mutex_exit(&shm_lock);
        return EINVAL;
    }
    struct shmid_ds* seg = &shmsegs[ipc_index(e->shmid)];
    // Worked out while the slot is still ours: once the last detach frees it, a new segment may
    // store another size there.
    const vsize_t size = static_cast<vsize_t>(pages_of(seg->shm_segsz) * kPage);
    seg->shm_lpid = p->p_pid;
    const shm_dead dead = shm_delete_mapping(st, e);
    mutex_exit(&shm_lock);
    // The mapping goes first, then the segment's wiring and object reference if this detach freed
    // it.
    uvm_deallocate(proc_map(p), va, size);
    shm_release(dead);
    kmem_free(e, sizeof *e);
    return 0;
}

// Carries out a shmctl command on a kernel copy of the record: buf is input for IPC_SET and output
// for IPC_STAT.
int shmctl1(struct lwp* l, int shmid, int cmd, struct shmid_ds* buf) {
    kauth_cred_t cred = l->l_cred;
    mutex_enter(&shm_lock);
    shm_wait_resize();
    struct shmid_ds* seg = shm_find_segment_by_shmid(shmid);
    if (seg == nullptr) {
        mutex_exit(&shm_lock);
        return EINVAL;
    }
    int error = 0;
    shm_dead dead;
    switch (cmd) {
    case IPC_RMID:
        if ((error = ipcperm(cred, &seg->shm_perm, IPC_ADMIN)) != 0) break;
        // The key is free for a new segment at once.
        seg->shm_perm.key = IPC_PRIVATE;
        seg->shm_perm.mode |= SEG_REMOVED;
        // With attachments left, the last shm_delete_mapping frees the segment instead.
        if (seg->shm_nattch == 0) dead = shm_free_segment(ipc_index(shmid));
        break;
    case IPC_SET:
        if ((error = ipcperm(cred, &seg->shm_perm, IPC_ADMIN)) != 0) break;
        seg->shm_perm.uid = buf->shm_perm.uid;
        seg->shm_perm.gid = buf->shm_perm.gid;
        // Only the nine permission bits come from buf; state flags such as SEG_WIRED and
        // SEG_REMOVED are kept.
        seg->shm_perm.mode = (seg->shm_perm.mode & ~static_cast<mode_t>(0777)) | (buf->shm_perm.mode & 0777);
        seg->shm_ctime = time_second;
        break;
    case IPC_STAT:
        if ((error = ipcperm(cred, &seg->shm_perm, IPC_READ)) != 0) break;
        *buf = *seg;
        // The copy may go out to user space, so the kernel pointer is removed from it.
        buf->_shm_internal = nullptr;
        break;
    case SHM_WIRE:
    case SHM_UNWIRE:
        error = kauth_authorize_system(cred, KAUTH_SYSTEM_SYSVIPC,
                                       cmd == SHM_WIRE ? KAUTH_REQ_SYSTEM_SYSVIPC_REQ28
                                                       : KAUTH_REQ_SYSTEM_SYSVIPC_REQ29,
                                       nullptr, nullptr, nullptr);
        // shm_wire drops the lock for a while, so seg is not used after it returns.
        if (error == 0) error = shm_wire(l, shmid, seg, cmd);
        break;
    default:
        error = EINVAL;
    }
    mutex_exit(&shm_lock);
    shm_release(dead);
    return error;
}

int sys___shmctl50(struct lwp* l, const struct sys___shmctl50_args* uap, register_t* retval) {
    const int cmd = SCARG(uap, cmd);
    struct shmid_ds ds = {};
    *retval = 0;
    int error = 0;
    // User memory is read here, before shmctl1 takes shm_lock, and IPC_STAT writes it only after
    // the lock is released.
    if (cmd == IPC_SET && (error = copyin(SCARG(uap, buf), &ds, sizeof ds)) != 0) return error;
    error = shmctl1(l, SCARG(uap, shmid), cmd, &ds);
    if (error == 0 && cmd == IPC_STAT) error = copyout(&ds, SCARG(uap, buf), sizeof ds);
    return error;
}

// Shares the parent's list with the child instead of copying it; shmmap_getprivate splits them
// when one of them changes it. Each entry still counts as one more attachment: two entries in the
// parent add two in all.
void shmfork(struct vmspace* vm1, struct vmspace* vm2) {
    mutex_enter(&shm_lock);
    auto* st = static_cast<struct shmmap_state*>(vm1->vm_shm);
    vm2->vm_shm = st;
    if (st != nullptr) {
        st->nrefs++;
        for (const struct shmmap_entry* e = st->entries; e != nullptr; e = e->next)
            shmsegs[ipc_index(e->shmid)].shm_nattch++;
    }
    mutex_exit(&shm_lock);
}

// Drops all attachments of an address space that is going away. A shared list only loses a user,
// while the last user unmaps and frees each entry.
void shmexit(struct vmspace* vm) {
    mutex_enter(&shm_lock);
    auto* st = static_cast<struct shmmap_state*>(vm->vm_shm);
    if (st == nullptr) {
        mutex_exit(&shm_lock);
        return;
    }
    vm->vm_shm = nullptr;
    if (st->nrefs > 1) {
        st->nrefs--;
        // No count can reach 0 here, as the remaining users of the list are counted too, so no
        // segment needs freeing.
        for (const struct shmmap_entry* e = st->entries; e != nullptr; e = e->next)
            shmsegs[ipc_index(e->shmid)].shm_nattch--;
        mutex_exit(&shm_lock);
        return;
    }
    // The lock is dropped for each unmapping, so every round starts again at the head of the list.
    while (struct shmmap_entry* e = st->entries) {
        const vsize_t size = static_cast<vsize_t>(pages_of(shmsegs[ipc_index(e->shmid)].shm_segsz) * kPage);
        const vaddr_t va = e->va;
        const shm_dead dead = shm_delete_mapping(st, e);
        mutex_exit(&shm_lock);
        // An entry with va 0 has no mapping to remove.
        if (va != 0) uvm_deallocate(&vm->vm_map, va, size);
        shm_release(dead);
        kmem_free(e, sizeof *e);
        mutex_enter(&shm_lock);
    }
    mutex_exit(&shm_lock);
    kmem_free(st, sizeof *st);
}

// Writes a header with the limits, then one record per slot, free slots included. needed is set to
// the full size on every call, so a caller can pass a null buffer first to learn how much to
// allocate.
size_t sysvipc_export_shm(void* buf, size_t len, size_t* needed) {
    mutex_enter(&shm_lock);
    const size_t slots = shminfo.shmmni;
    *needed = SYSVIPC_SHM_HDRSIZE + slots * SYSVIPC_SHM_RECSIZE;
    size_t done = 0;
    // A buffer too short for the header gets nothing and the result is 0.
    if (buf != nullptr && len >= SYSVIPC_SHM_HDRSIZE) {
        auto* out = static_cast<uint8_t*>(buf);
        sysvipc_put64(out + 0, shminfo.shmmax);
        sysvipc_put32(out + 8, shminfo.min_seg_size);
        sysvipc_put32(out + 12, shminfo.shmmni);
        sysvipc_put32(out + 16, shminfo.shmseg);
        sysvipc_put32(out + 20, shminfo.total_pages);
        done = SYSVIPC_SHM_HDRSIZE;
        // Only whole records are written: room for the header and two and a half records yields
        // two.
        for (size_t i = 0; i < slots && done + SYSVIPC_SHM_RECSIZE <= len; i++, done += SYSVIPC_SHM_RECSIZE) {
            uint8_t* r = out + done;
            const struct shmid_ds* s = &shmsegs[i];
            sysvipc_put_perm(r, &s->shm_perm);
            sysvipc_put64(r + 32, s->shm_segsz);
            sysvipc_put32(r + 40, static_cast<uint32_t>(s->shm_lpid));
            sysvipc_put32(r + 44, static_cast<uint32_t>(s->shm_cpid));
            sysvipc_put64(r + 48, static_cast<uint64_t>(s->shm_atime));
            sysvipc_put64(r + 56, static_cast<uint64_t>(s->shm_dtime));
            sysvipc_put64(r + 64, static_cast<uint64_t>(s->shm_ctime));
            sysvipc_put32(r + 72, s->shm_nattch);
        }
    }
    mutex_exit(&shm_lock);
    return done;
}

}  // extern "C"
