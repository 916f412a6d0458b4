// The calls through which a process changes its own address space (mmap,
// munmap, mprotect, msync, madvise, minherit, the locking calls, mincore,
// mremap and the break), the kernel's mapping helpers behind them, and the
// stack-size bookkeeping of stack faults.
//
// User addresses and lengths are 32-bit quantities; every range a caller
// names is checked in 64-bit arithmetic, so that a length that wraps the
// address space is seen as wrapping on the host build too.

#include <machine/param.h>
#include <machine/pmap.h>

#include "kern/kern_descrip_standin.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/lwp.h"
#include "sys/mman.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/syscallargs_mman.h"
#include "sys/systm.h"
#include "uvm/uvm_amap.h"
#include "uvm/uvm_anon.h"
#include "uvm/uvm_device.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"

namespace {

// Turns user requests into changes of a process's vm_map. Calls such as mprotect and mlock widen
// the named range to whole pages with range_test and hand it to one map routine, while mmap and
// the device helper meet in uvm_mmap, which applies the limits, enters the mapping and wires it
// when asked. An object reference passed to uvm_mmap is used up whether it succeeds or fails, so
// callers must not drop it again. mremap grows or moves a mapping by first reserving room as a
// placeholder and then filling it.
constexpr uint64_t kUserMin = 4096;         // page 0 is never mapped by these calls
constexpr uint64_t kUserTop = 0xeffff000;   // end of user space, top of the stack
constexpr uint64_t kAddrSpace = 1ull << 32;
constexpr uint64_t kPageMask = PAGE_SIZE - 1;

inline vaddr_t trunc_page(vaddr_t a) { return a & ~static_cast<vaddr_t>(PAGE_MASK); }
inline vaddr_t round_page(vaddr_t a) { return (a + PAGE_MASK) & ~static_cast<vaddr_t>(PAGE_MASK); }
// Unlike round_page on a 32-bit kernel, this keeps the carry: 0xfffff001 becomes 0x100000000 and
// not 0, so the later limit tests can see it.
inline uint64_t round_pg64(uint64_t a) { return (a + kPageMask) & ~kPageMask; }

inline uint64_t user_word(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

rlim_t limit_cur(const struct proc* p, int which) { return p->p_limit->pl_rlimit[which].rlim_cur; }

// Which call's errors the range test gives for an end past user space and
// a wrapping end.
enum class range_kind { mmap, other };

// Rounds [*addr, *addr + *size) out to whole pages and checks it lies in
// user space: EINVAL below page 1; an end past the top EFBIG (mmap) or
// EINVAL; a wrapping end EOVERFLOW (mmap) or EINVAL.
int range_test(uint64_t* addr, uint64_t* size, range_kind kind) {
    // The bytes cut off at the start are added to the length, so the end still covers the request:
    // 0x1000 bytes at 0x1234 become 0x2000 bytes at 0x1000.
    const uint64_t off = *addr & kPageMask;
    *addr -= off;
    *size = round_pg64(*size + off);
    if (*addr < kUserMin) return EINVAL;
    const uint64_t end = *addr + *size;
    // (Past 2^32 the end of a 32-bit range would wrap.)
    if (end >= kAddrSpace) return kind == range_kind::mmap ? EOVERFLOW : EINVAL;
    // The end is exclusive, so a range may stop exactly at 0xeffff000.
    if (end > kUserTop) return kind == range_kind::mmap ? EFBIG : EINVAL;
    // An empty range at a valid address passes too; callers that treat it specially test for it
    // themselves.
    return 0;
}

struct vm_map* proc_map(struct proc* p) { return &p->p_vmspace->vm_map; }

}  // namespace

// An emulation with its own hook decides the address; otherwise uvm_default_mapaddr does. Nothing
// is reserved by this, so the result is only a place to start from.
extern "C" vaddr_t uvm_mmap_default_addr(struct proc* p, vsize_t size) {
    struct vmspace* vm = p->p_vmspace;
    const int topdown = (vm->vm_map.flags & VMMF_TOPDOWN) != 0;
    const vaddr_t base = reinterpret_cast<vaddr_t>(vm->vm_daddr);
    if (p->p_emul != nullptr && p->p_emul->e_vm_default_addr != nullptr)
        return p->p_emul->e_vm_default_addr(p, base, size, topdown);
    return uvm_default_mapaddr(p, base, size, topdown);
}

namespace {

// The alignment field of a mapping request against a map whose upper
// bound is vmax: 0 (none) or the alignment in bytes; EINVAL for a field of
// 32 or more or below a page, ENOMEM for one at or above the bound.  With
// fixed, the address must meet it and no alignment is passed on.
int alignment_of(int flags, vaddr_t vmax, bool fixed, vaddr_t addr, vsize_t* align) {
    *align = 0;
    const unsigned n = (static_cast<unsigned>(flags) & MAPX_ALIGNMENT_MASK) >> MAPX_ALIGNMENT_SHIFT;
    if (n == 0) return 0;
    if (n >= 32) return EINVAL;
    // The field is a base-2 logarithm: 16 asks for 65536-byte alignment, which a fixed address of
    // 0x20000 meets and 0x21000 does not. Refusing 32 and more beforehand keeps the value within a
    // 32-bit vsize_t.
    const uint64_t a = 1ull << n;
    if (a < PAGE_SIZE) return EINVAL;
    if (a >= static_cast<uint64_t>(vmax)) return ENOMEM;
    if (fixed) return (addr & (a - 1)) != 0 ? EINVAL : 0;
    *align = static_cast<vsize_t>(a);
    return 0;
}

// Gives back a reference through the object's own detach routine; null stands for anonymous memory
// and needs nothing.
inline void drop_object(struct uvm_object* uobj) {
    if (uobj != nullptr) uobj->pgops->pgo_detach(uobj);
}

// Refuses when the system-wide page maximum or, for a nonzero locklimit, the map's byte limit
// would be passed. With 100 pages wired and a maximum of 110, a request for 16 pages is refused,
// as 116 is over.
bool wired_limits_refuse(struct vm_map* map, vsize_t size, vsize_t locklimit) {
    const int64_t pages = static_cast<int64_t>(uvmexp.wired) + static_cast<int64_t>(atop(size));
    const uint64_t wired_bytes =
        map->pmap != nullptr ? static_cast<uint64_t>(map->pmap->pm_stats.wired_count) * PAGE_SIZE : 0;
    return pages > uvmexp.wired_max || (locklimit != 0 && static_cast<uint64_t>(size) + wired_bytes > locklimit);
}

// Extends the entry that ends at at into the placeholder that begins
// there and spans addsize bytes (reserved by uvm_map_reserve): the
// placeholder takes the entry's object range, type and attributes.
int extend_into_placeholder(struct vm_map* map, vaddr_t at, vsize_t addsize) {
    // Held from the lookup to the merge, so that the entry that was checked is the entry that is
    // changed.
    vm_map_lock(map);
    struct vm_map_entry* ph;
    int error = 0;
    // The placeholder must start at this address, span exactly addsize and have no object, amap or
    // access; anything else may be a real mapping and must not be overwritten. The entry before it
    // must touch it, since that is the one being continued.
    if (!uvm_map_lookup_entry(map, at, &ph)) {
        error = ENOENT;
    } else if (ph->start != at || ph->end - ph->start != addsize || ph->object.uvm_obj != nullptr ||
               ph->aref.ar_amap != nullptr || ph->protection != VM_PROT_NONE) {
        error = EINVAL;
    } else if (ph->prev == &map->header || ph->prev->end != at) {
        error = EINVAL;
    } else {
        struct vm_map_entry* e = ph->prev;
        struct uvm_object* uobj = (e->etype & VMET_OBJ) != 0 ? e->object.uvm_obj : nullptr;
        if (uobj != nullptr) {
            // The object range goes on where the previous entry stops: offset 0x4000 with length
            // 0x2000 gives 0x6000. A sum not above the old offset has overflowed.
            const voff_t off = e->offset + (e->end - e->start);
            if (off <= e->offset) {
                error = E2BIG;
            } else {
                // The placeholder becomes one more user of the object and needs a reference of its
                // own, counted under the object's lock.
                mutex_enter(uobj->vmobjlock);
                uobj->uo_refs++;
                mutex_exit(uobj->vmobjlock);
                ph->object.uvm_obj = uobj;
                ph->offset = off;
            }
        }
        if (error == 0) {
            // The added part has no amap yet, so a copy-on-write range is marked as still needing
            // one.
            ph->etype = e->etype | ((e->etype & VMET_COPYONWRITE) != 0 ? VMET_NEEDSCOPY : 0);
            // The bar on merging has to go before uvm_mapent_trymerge can join the two entries.
            ph->flags &= static_cast<uint8_t>(~VMEF_NOMERGE);
            ph->protection = e->protection;
            ph->max_protection = e->max_protection;
            ph->inheritance = e->inheritance;
            ph->advice = e->advice;
            // The added range starts out unwired even when the entry before it is wired.
            ph->wired_count = 0;
            (void)uvm_mapent_trymerge(map, ph, 0);
        }
    }
    vm_map_unlock(map);
    return error;
}

}  // namespace

extern "C" {

// ---- Kernel routines.

vaddr_t uvm_default_mapaddr(struct proc*, vaddr_t base, vsize_t size, int topdown) {
    // Top down, the block ends below the space kept for the largest stack, MAXSSIZ under the top.
    // Bottom up, it starts maxdmap above base, which leaves the data segment room to grow.
    if (topdown) return trunc_page(static_cast<vaddr_t>(kUserTop - MAXSSIZ) - size);
    return round_page(base + static_cast<vaddr_t>(maxdmap));
}

// uvm_map_pageable (UVM_LK_ENTER) lets go the map's lock by its flags.
int uvm_mmap(struct vm_map* map, vaddr_t* addr, vsize_t size, vm_prot_t prot, vm_prot_t maxprot, int flags,
             int advice, struct uvm_object* uobj, voff_t foff, vsize_t locklimit) NO_THREAD_SAFETY_ANALYSIS {
    // An empty mapping succeeds without touching the map, but the reference has still to be given
    // back.
    if (size == 0) {
        drop_object(uobj);
        return 0;
    }
    const bool fixed = (flags & MAP_FIXED) != 0;
    uint32_t uvmflag = 0;
    if (!fixed) {
        *addr = round_page(*addr);
    } else {
        if ((*addr & PAGE_MASK) != 0) {
            drop_object(uobj);
            return EINVAL;
        }
        uvmflag |= UMF_FIXED;
        // A fixed mapping replaces what is there, so the range is cleared before uvm_map enters
        // the new one. Clearing it ahead of the RLIMIT_AS test also keeps the replaced pages from
        // counting against the limit.
        uvm_unmap1(map, *addr, *addr + size, 0);
    }

    vsize_t align;
    if (int error = alignment_of(flags, vm_map_max(map), fixed, *addr, &align); error != 0) {
        drop_object(uobj);
        return error;
    }

    // The limit is that of the running process and is not applied to the kernel's map. With
    // 0x300000 bytes mapped and a limit of 0x400000, a request for 0x200000 more fails.
    if (map->pmap != pmap_kernel() && curlwp != nullptr && curlwp->l_proc != nullptr) {
        struct proc* p = curlwp->l_proc;
        const uint64_t mapped = p->p_vmspace != nullptr ? p->p_vmspace->vm_map.size : 0;
        if (mapped + size > limit_cur(p, RLIMIT_AS)) {
            drop_object(uobj);
            return ENOMEM;
        }
    }

    const bool shared = (flags & MAP_SHARED) != 0;
    // Shared anonymous memory has no object through which a forked child could share its pages, so
    // UMF_OVERLAY asks for the amap at once; private memory can wait for it.
    if (uobj == nullptr) {
        uvmflag |= shared ? UMF_OVERLAY : UMF_COPYONW;
        foff = UVM_UNKNOWN_OFFSET;
    } else if (!shared) {
        uvmflag |= UMF_COPYONW;
    }
    uvmflag = UVM_MAPFLAG(prot, maxprot, shared ? UVM_INH_SHARE : UVM_INH_COPY, advice, uvmflag);
    if (int error = uvm_map(map, addr, size, uobj, foff, align, uvmflag); error != 0) {
        // No entry took over the reference, so it is dropped here. After a successful uvm_map the
        // entry owns it, and the failure paths below use uvm_unmap instead.
        drop_object(uobj);
        return error;
    }

    if (prot == VM_PROT_NONE) return 0;
    // Wiring is asked for by this call or, through VMMF_WIREFUTURE, by an earlier request to lock
    // future mappings.
    if ((flags & MAPX_WIRED) == 0 && (map->flags & VMMF_WIREFUTURE) == 0) return 0;
    vm_map_lock(map);
    if (wired_limits_refuse(map, size, locklimit)) {
        vm_map_unlock(map);
        uvm_unmap(map, *addr, *addr + size);
        return ENOMEM;
    }
    // UVM_LK_ENTER says that the map's lock is already held, and false asks for wiring and not for
    // its removal.
    if (int error = uvm_map_pageable(map, *addr, *addr + size, false, UVM_LK_ENTER); error != 0) {
        uvm_unmap(map, *addr, *addr + size);
        return error;
    }
    return 0;
}

// A nonzero *addrp is taken as a fixed address and zero asks for the default one. The reference
// from udv_attach passes on to uvm_mmap, so no path here drops it.
int uvm_mmap_dev(struct proc* p, vaddr_t* addrp, vsize_t len, dev_t dev, voff_t off) {
    int flags = MAP_SHARED;
    const vsize_t size = round_page(len);
    if (*addrp != 0)
        flags |= MAP_FIXED;
    else
        *addrp = uvm_mmap_default_addr(p, size);
    struct uvm_object* uobj = udv_attach(dev, VM_PROT_READ | VM_PROT_WRITE, off, size);
    if (uobj == nullptr) return EINVAL;
    return uvm_mmap(proc_map(p), addrp, size, VM_PROT_READ | VM_PROT_WRITE, VM_PROT_READ | VM_PROT_WRITE, flags,
                    UVM_ADV_RANDOM, uobj, off, static_cast<vsize_t>(limit_cur(p, RLIMIT_MEMLOCK)));
}

void uvm_deallocate(struct vm_map* map, vaddr_t start, vsize_t size) {
    // An empty range in mid-page would otherwise round out to a full page: start 0x1234 would
    // unmap 0x1000 to 0x2000.
    if (size == 0) return;
    uvm_unmap(map, trunc_page(start), round_page(start + size));
}

// Returns 1 when sp lies in the recorded stack or RLIMIT_STACK allows growth down to it, else 0.
// It updates vm_ssize, counted in pages, and maps nothing. With vm_ssize 2 the stack reaches down
// to 0xefffd000; an sp of 0xefffb800 needs 0x3800 bytes, so the size becomes 4.
int uvm_grow(struct proc* p, vaddr_t sp) {
    struct vmspace* vm = p->p_vmspace;
    if (sp < reinterpret_cast<vaddr_t>(vm->vm_maxsaddr)) return 0;
    if (static_cast<uint64_t>(sp) >= kUserTop - ptoa(static_cast<uint64_t>(vm->vm_ssize))) return 1;
    const uint64_t need = round_pg64(kUserTop - sp) >> PAGE_SHIFT;
    const uint64_t limit = round_pg64(limit_cur(p, RLIMIT_STACK)) >> PAGE_SHIFT;
    if (need > limit) return 0;
    vm->vm_ssize = static_cast<int32_t>(need);
    return 1;
}

// Resizes the mapping where it lies if it can and otherwise moves it. A move unmaps the old range
// last, so a failure on the way leaves the old mapping in place.
int uvm_mremap(struct vm_map* oldmap, vaddr_t oldva, vsize_t oldsize, struct vm_map* newmap, vaddr_t* newvap,
               vsize_t newsize, struct proc* newproc, int flags) {
    const bool fixed = (flags & MAP_FIXED) != 0;
    vaddr_t newva = fixed ? *newvap : 0;
    if (((oldva | newva | oldsize | newsize) & PAGE_MASK) != 0) return EINVAL;
    if (oldsize == 0 || newsize == 0) return EINVAL;
    // The first pair tests the ends in 64 bits; the second catches a wrap in vaddr_t, which on a
    // 32-bit kernel includes an end of exactly 2^32.
    if (static_cast<uint64_t>(oldva) + oldsize > kAddrSpace || static_cast<uint64_t>(newva) + newsize > kAddrSpace ||
        oldva + oldsize < oldva || newva + newsize < newva)
        return EINVAL;
    vsize_t align;
    if (int error = alignment_of(flags, vm_map_max(oldmap), fixed, newva, &align); error != 0) return error;

    const bool in_place =
        (!fixed || newva == oldva) && oldmap == newmap && (align == 0 || (oldva & (align - 1)) == 0);
    if (in_place) {
        if (newsize == oldsize) {
            *newvap = oldva;
            return 0;
        }
        if (newsize < oldsize) {
            uvm_unmap(oldmap, oldva + newsize, oldva + oldsize);
            *newvap = oldva;
            return 0;
        }
        vaddr_t tail = oldva + oldsize;
        // With UMF_FIXED the reservation succeeds only if the space right behind the mapping is
        // free, and it holds that space until the extension fills it.
        if (uvm_map_reserve(oldmap, newsize - oldsize, 0, 0, &tail, UMF_FIXED)) {
            if (int error = extend_into_placeholder(oldmap, oldva + oldsize, newsize - oldsize); error != 0) {
                uvm_unmap(oldmap, oldva + oldsize, oldva + newsize);
                return error;
            }
            *newvap = oldva;
            return 0;
        }
        // A fixed address equal to oldva leaves no other place to go; without MAP_FIXED the move
        // below can still succeed.
        if (fixed) return ENOMEM;
    }

    // Move.
    if (!fixed) newva = uvm_mmap_default_addr(newproc, newsize);
    // The whole new size is reserved before anything is transferred. Unlike in uvm_mmap nothing is
    // unmapped to make room, so a fixed target already in use gives ENOMEM.
    if (!uvm_map_reserve(newmap, newsize, 0, align, &newva, fixed ? UMF_FIXED : 0)) return ENOMEM;
    // Growing 0x2000 to 0x5000 extracts 0x2000 into the front of the reservation and leaves a
    // 0x3000 placeholder to extend into. When shrinking, only the new size is moved and the rest
    // goes with the old range.
    const vsize_t moved = oldsize < newsize ? oldsize : newsize;
    vaddr_t dst = newva;
    if (int error = uvm_map_extract(oldmap, oldva, moved, newmap, &dst, UVM_EXTRACT_RESERVED); error != 0) {
        uvm_unmap(newmap, newva, newva + newsize);
        return error;
    }
    if (newsize > oldsize) {
        if (int error = extend_into_placeholder(newmap, newva + oldsize, newsize - oldsize); error != 0) {
            uvm_unmap(newmap, newva, newva + newsize);
            return error;
        }
    }
    uvm_unmap(oldmap, oldva, oldva + oldsize);
    *newvap = newva;
    return 0;
}

// ---- System calls.

int sys_mmap(struct lwp* l, const struct sys_mmap_args* uap, register_t* retval) {
    struct proc* p = l->l_proc;
    int flags = SCARG(uap, flags);
    vm_prot_t prot = SCARG(uap, prot) & VM_PROT_ALL;
    int64_t pos = SCARG(uap, pos);
    uint64_t addr = user_word(SCARG(uap, addr));
    const int fd = SCARG(uap, fd);

    if ((flags & MAPX_COPY) != 0) flags = (flags & ~(MAPX_COPY | MAP_PRIVATE)) | MAP_PRIVATE;
    if ((flags & (MAP_SHARED | MAP_PRIVATE)) == (MAP_SHARED | MAP_PRIVATE)) return EINVAL;

    // The offset need not be page-aligned: for pos 0x1234 the mapping starts at 0x1000 of the
    // file, the length grows by 0x234, and 0x234 is added to the returned address.
    const uint64_t pageoff = static_cast<uint64_t>(pos) & kPageMask;
    pos -= static_cast<int64_t>(pageoff);
    uint64_t size = round_pg64(static_cast<uint64_t>(SCARG(uap, len)) + pageoff);
    // A length the address space cannot hold never maps as a small one.
    if (size >= kAddrSpace) return (flags & MAP_FIXED) != 0 ? EOVERFLOW : ENOMEM;

    if ((flags & MAP_FIXED) != 0) {
        // A fixed address must have the same offset in its page as pos, so that the base comes out
        // aligned: 0x20234 fits a pos of 0x1234.
        addr -= pageoff;
        if ((addr & kPageMask) != 0) return EINVAL;
        uint64_t a = addr, s = size;
        if (int error = range_test(&a, &s, range_kind::mmap); error != 0) return error;
    } else if (addr == 0 || (flags & MAPX_TRYFIXED) == 0) {
        // Without MAPX_TRYFIXED a hint can only move the start further along the search direction:
        // below the default top down, above it bottom up. This keeps it out of the room left for
        // the stack or the data to grow.
        const uint64_t def = uvm_mmap_default_addr(p, static_cast<vsize_t>(size));
        const bool topdown = (proc_map(p)->flags & VMMF_TOPDOWN) != 0;
        if (addr == 0)
            addr = def;
        else if (topdown)
            addr = addr < def ? addr : def;
        else
            addr = addr > def ? addr : def;
    }

    struct uvm_object* uobj = nullptr;
    vm_prot_t maxprot = VM_PROT_ALL;
    int advice = UVM_ADV_NORMAL;
    if ((flags & MAP_ANON) == 0) {
        struct file* fp = fd_getfile(static_cast<unsigned>(fd));
        if (fp == nullptr) return EBADF;
        // The file's routine can change pos, flags, advice and maxprot and supply an object. The
        // descriptor is put back before the error is looked at, so no path keeps it.
        int error = fd_file_mmap(fp, &pos, static_cast<vsize_t>(size), prot, &flags, &advice, &uobj, &maxprot);
        fd_putfile(static_cast<unsigned>(fd));
        if (error != 0) return error;
        if (uobj == nullptr) {
            // Memory that behaves like zero memory: anonymous from here.
            flags |= MAP_ANON;
            pos = 0;
            maxprot = VM_PROT_ALL;
        }
    } else {
        if (fd != -1) return EINVAL;
        pos = 0;
    }

    vaddr_t va = static_cast<vaddr_t>(addr);
    if (size != 0) {
        // Tested only now because fd_file_mmap can change both pos and maxprot. Access beyond
        // maxprot is refused, not trimmed.
        if ((pos & static_cast<int64_t>(kPageMask)) != 0 || (prot & maxprot) != prot) {
            drop_object(uobj);
            return EINVAL;
        }
        const int error = uvm_mmap(proc_map(p), &va, static_cast<vsize_t>(size), prot, maxprot, flags, advice,
                                   uobj, static_cast<voff_t>(pos), static_cast<vsize_t>(limit_cur(p, RLIMIT_MEMLOCK)));
        if (error != 0) return error;
    } else {
        // An empty mapping never reaches uvm_mmap, which would have used up the reference.
        drop_object(uobj);
    }
    retval[0] = static_cast<register_t>(va + pageoff);
    return 0;
}

int sys_munmap(struct lwp* l, const struct sys_munmap_args* uap, register_t*) {
    uint64_t addr = user_word(SCARG(uap, addr));
    uint64_t size = SCARG(uap, len);
    const uint64_t off = addr & kPageMask;
    // This is zero only for an empty range at a page-aligned address; a zero length at 0x1234
    // rounds to one page and goes on.
    if (round_pg64(size + off) == 0) return 0;
    if (int error = range_test(&addr, &size, range_kind::other); error != 0) return error;
    struct vm_map* map = proc_map(l->l_proc);
    struct vm_map_entry* dead = nullptr;
    vm_map_lock(map);
    // Entries are taken out under the lock and collected in dead; their objects and amaps are
    // released after the unlock, since that can sleep.
    uvm_unmap_remove(map, static_cast<vaddr_t>(addr), static_cast<vaddr_t>(addr + size), &dead, 0);
    vm_map_unlock(map);
    if (dead != nullptr) uvm_unmap_detach(dead, 0);
    return 0;
}

int sys_mprotect(struct lwp* l, const struct sys_mprotect_args* uap, register_t*) {
    uint64_t addr = user_word(SCARG(uap, addr));
    uint64_t size = SCARG(uap, len);
    if (int error = range_test(&addr, &size, range_kind::other); error != 0) return error;
    return uvm_map_protect(proc_map(l->l_proc), static_cast<vaddr_t>(addr), static_cast<vaddr_t>(addr + size),
                           SCARG(uap, prot) & VM_PROT_ALL, false);
}

int sys_minherit(struct lwp* l, const struct sys_minherit_args* uap, register_t*) {
    uint64_t addr = user_word(SCARG(uap, addr));
    uint64_t size = SCARG(uap, len);
    if (int error = range_test(&addr, &size, range_kind::other); error != 0) return error;
    return uvm_map_inherit(proc_map(l->l_proc), static_cast<vaddr_t>(addr), static_cast<vaddr_t>(addr + size),
                           SCARG(uap, inherit));
}

int sys_madvise(struct lwp* l, const struct sys_madvise_args* uap, register_t*) {
    uint64_t addr = user_word(SCARG(uap, addr));
    uint64_t size = SCARG(uap, len);
    if (int error = range_test(&addr, &size, range_kind::other); error != 0) return error;
    struct vm_map* map = proc_map(l->l_proc);
    const vaddr_t start = static_cast<vaddr_t>(addr), end = static_cast<vaddr_t>(addr + size);
    switch (SCARG(uap, behav)) {
        case MADV_NORMAL:
        case MADV_RANDOM:
        case MADV_SEQUENTIAL:
            // The behaviour value goes on unconverted, so uvm_map_advice has to understand the
            // MADV_ numbers.
            return uvm_map_advice(map, start, end, SCARG(uap, behav));
        case MADV_WILLNEED:
            return uvm_map_willneed(map, start, end);
        case MADV_DONTNEED:
            // Deactivated pages keep their contents and are merely reclaimed sooner, whereas
            // PGO_FREE below lets the contents go.
            return uvm_map_clean(map, start, end, PGO_DEACTIVATE);
        case MADV_FREE:
            return uvm_map_clean(map, start, end, PGO_FREE);
        default:
            return EINVAL;
    }
}

int sys___msync13(struct lwp* l, const struct sys___msync13_args* uap, register_t*) {
    const int flags = SCARG(uap, flags);
    if (flags == 0 || (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC)) != 0 ||
        (flags & (MS_ASYNC | MS_SYNC)) == (MS_ASYNC | MS_SYNC))
        return EINVAL;
    uint64_t addr = user_word(SCARG(uap, addr));
    uint64_t size = SCARG(uap, len);
    // Noted before range_test changes size: a zero length at 0x1234 would come back as 0x1000.
    const bool whole_entry = size == 0;
    if (int error = range_test(&addr, &size, range_kind::other); error != 0) return error;
    struct vm_map* map = proc_map(l->l_proc);
    vaddr_t start = static_cast<vaddr_t>(addr), end = static_cast<vaddr_t>(addr + size);
    if (whole_entry) {
        // The whole entry that holds the address.
        vm_map_lock_read(map);
        struct vm_map_entry* e;
        const bool found = uvm_map_lookup_entry(map, start, &e);
        if (found) {
            // The bounds are copied under the lock, as the entry may change or vanish once it is
            // released.
            start = e->start;
            end = e->end;
        }
        vm_map_unlock_read(map);
        if (!found) return EINVAL;
    }
    int pgo = PGO_CLEANIT;
    if ((flags & MS_INVALIDATE) != 0) pgo |= PGO_FREE;
    // Only a bare MS_ASYNC goes without waiting for the writes; MS_INVALIDATE, alone or with
    // MS_ASYNC, is synchronous.
    if (flags != MS_ASYNC) pgo |= PGO_SYNCIO;
    return uvm_map_clean(map, start, end, pgo);
}

int sys_mlock(struct lwp* l, const struct sys_mlock_args* uap, register_t*) {
    struct proc* p = l->l_proc;
    uint64_t addr = user_word(SCARG(uap, addr));
    uint64_t size = SCARG(uap, len);
    if (int error = range_test(&addr, &size, range_kind::other); error != 0) return error;
    struct vm_map* map = proc_map(p);
    const uint64_t wired_bytes =
        map->pmap != nullptr ? static_cast<uint64_t>(map->pmap->pm_stats.wired_count) * PAGE_SIZE : 0;
    if (static_cast<int64_t>(uvmexp.wired) + static_cast<int64_t>(size >> PAGE_SHIFT) > uvmexp.wired_max ||
        size + wired_bytes > limit_cur(p, RLIMIT_MEMLOCK))
        return EAGAIN;
    const int error = uvm_map_pageable(map, static_cast<vaddr_t>(addr), static_cast<vaddr_t>(addr + size), false, 0);
    // EFAULT here means that part of the range is not mapped, which POSIX has mlock report as
    // ENOMEM.
    return error == EFAULT ? ENOMEM : error;
}

int sys_munlock(struct lwp* l, const struct sys_munlock_args* uap, register_t*) {
    uint64_t addr = user_word(SCARG(uap, addr));
    uint64_t size = SCARG(uap, len);
    if (int error = range_test(&addr, &size, range_kind::other); error != 0) return error;
    // true asks for unwiring; with lock flags of 0 uvm_map_pageable takes the map's lock itself,
    // unlike in the call from uvm_mmap.
    const int error = uvm_map_pageable(proc_map(l->l_proc), static_cast<vaddr_t>(addr),
                                       static_cast<vaddr_t>(addr + size), true, 0);
    return error == EFAULT ? ENOMEM : error;
}

int sys_mlockall(struct lwp* l, const struct sys_mlockall_args* uap, register_t*) {
    const int flags = SCARG(uap, flags);
    if (flags == 0 || (flags & ~(MCL_CURRENT | MCL_FUTURE)) != 0) return EINVAL;
    struct proc* p = l->l_proc;
    return uvm_map_pageable_all(proc_map(p), flags, static_cast<vsize_t>(limit_cur(p, RLIMIT_MEMLOCK)));
}

int sys_munlockall(struct lwp* l, const void*, register_t*) {
    (void)uvm_map_pageable_all(proc_map(l->l_proc), 0, 0);
    return 0;
}

// The object's lock is taken only for an object that is not a device.
int sys_mincore(struct lwp* l, const struct sys_mincore_args* uap, register_t*) NO_THREAD_SAFETY_ANALYSIS {
    struct proc* p = l->l_proc;
    const uint64_t start = user_word(SCARG(uap, addr));
    if ((start & kPageMask) != 0) return EINVAL;
    const uint64_t len = round_pg64(SCARG(uap, len));
    const uint64_t end = start + len;
    // Here an empty range is an error. The last test catches an end that wrapped in 64 bits.
    if (len == 0 || end > kAddrSpace || end <= start) return EINVAL;
    char* const vec = SCARG(uap, vec);
    const size_t npgs = static_cast<size_t>(len >> PAGE_SHIFT);

    // Storing the bytes must not fault while the map is read-locked.
    if (int error = uvm_vslock(p->p_vmspace, vec, npgs, VM_PROT_WRITE); error != 0) return error;

    struct vm_map* map = proc_map(p);
    vm_map_lock_read(map);
    struct vm_map_entry* e;
    int error = 0;
    if (!uvm_map_lookup_entry(map, static_cast<vaddr_t>(start), &e)) {
        error = ENOMEM;
    } else {
        char* out = vec;
        // One byte is stored per page, so out and va advance together across entries. For 0x3000
        // bytes at 0x10000, an entry ending at 0x12000 supplies two bytes and the next must start
        // right there to supply the third.
        for (uint64_t va = start; e != &map->header && e->start < end; e = e->next) {
            if (e->start > va) {  // a hole before the end
                error = ENOMEM;
                break;
            }
            struct uvm_object* uobj = (e->etype & VMET_OBJ) != 0 ? e->object.uvm_obj : nullptr;
            struct vm_amap* amap = e->aref.ar_amap;
            const uint64_t stop = e->end < end ? e->end : end;
            const bool device = uobj != nullptr && uobj->pgops == &uvm_deviceops;
            // The amap is locked before the object, the usual order in this VM system; taking them
            // the other way round could deadlock.
            if (amap != nullptr) amap_lock(amap);
            if (uobj != nullptr && !device) mutex_enter(uobj->vmobjlock);
            for (; va < stop; va += PAGE_SIZE) {
                int resident = 0;
                if (device) {
                    // Device memory has no managed pages to look up, so it is reported as
                    // resident.
                    resident = 1;
                } else {
                    if (amap != nullptr) {
                        // The amap lies over the object, so it is asked first, and the object is
                        // searched only if no page turned up.
                        struct vm_anon* anon = amap_lookup(&e->aref, static_cast<vaddr_t>(va) - e->start);
                        if (anon != nullptr && anon->page != nullptr) resident = 1;
                    }
                    if (resident == 0 && uobj != nullptr &&
                        uvm_pagelookup(uobj, e->offset + (static_cast<vaddr_t>(va) - e->start)) != nullptr)
                        resident = 1;
                }
                if (subyte(out++, resident) != 0) {
                    error = EFAULT;
                    break;
                }
            }
            // Both locks are released before the error is tested, so leaving the inner loop early
            // keeps neither held.
            if (uobj != nullptr && !device) mutex_exit(uobj->vmobjlock);
            if (amap != nullptr) amap_unlock(amap);
            if (error != 0) break;
        }
        if (error == 0 && static_cast<size_t>(out - vec) < npgs) error = ENOMEM;  // the range runs past the last entry
    }
    vm_map_unlock_read(map);
    uvm_vsunlock(p->p_vmspace, vec, npgs);
    return error;
}

int sys_mremap(struct lwp* l, const struct sys_mremap_args* uap, register_t* retval) {
    const int flags = SCARG(uap, flags);
    retval[0] = 0;
    if ((flags & ~(MAP_FIXED | static_cast<int>(MAPX_ALIGNMENT_MASK))) != 0) return EINVAL;
    struct proc* p = l->l_proc;
    const uint64_t oldsize = round_pg64(SCARG(uap, old_size));
    const uint64_t newsize = round_pg64(SCARG(uap, new_size));
    if (oldsize >= kAddrSpace || newsize >= kAddrSpace) return EINVAL;
    const uint64_t oldva = user_word(SCARG(uap, old_address));
    // Used only with MAP_FIXED; otherwise uvm_mremap ignores it and chooses an address itself.
    vaddr_t newva = static_cast<vaddr_t>(user_word(SCARG(uap, new_address)));
    // Page 0 and the kernel are never reachable from here either.
    if (oldva < kUserMin || oldva + oldsize > kUserTop) return EINVAL;
    if ((flags & MAP_FIXED) != 0 && (newva < kUserMin || static_cast<uint64_t>(newva) + newsize > kUserTop))
        return EINVAL;
    const int error = uvm_mremap(proc_map(p), static_cast<vaddr_t>(oldva), static_cast<vsize_t>(oldsize),
                                 proc_map(p), &newva, static_cast<vsize_t>(newsize), p, flags);
    if (error == 0) retval[0] = static_cast<register_t>(newva);
    return error;
}

int sys_obreak(struct lwp* l, const struct sys_obreak_args* uap, register_t*) {
    struct proc* p = l->l_proc;
    struct vmspace* vm = p->p_vmspace;
    // Rounding in 64 bits turns a break in the last page into 2^32, which is refused, and not into
    // 0.
    uint64_t nb = round_pg64(user_word(SCARG(uap, nsize)));
    if (nb == 0 || nb >= kAddrSpace) return ENOMEM;
    const uint64_t daddr = reinterpret_cast<uintptr_t>(vm->vm_daddr);
    // Held from reading vm_dsize to updating it, so that two threads moving the break cannot both
    // start from the same old value.
    mutex_enter(&p->p_auxlock);
    int error = 0;
    // The limit covers the whole data segment, not just the growth; the first comparison keeps the
    // unsigned subtraction from wrapping.
    if (nb > daddr && nb - daddr > limit_cur(p, RLIMIT_DATA)) {
        error = ENOMEM;
    } else {
        // The break never reaches below the data: what lies there is not
        // the data's to give back.
        if (nb < round_pg64(daddr)) nb = round_pg64(daddr);
        // The old break is worked out from the page count: data at 0x8049800 with vm_dsize 2 ends
        // at 0x804b800, rounded up to 0x804c000. A new break of 0x804d000 then maps one page.
        const uint64_t ob = round_pg64(daddr + ptoa(static_cast<uint64_t>(vm->vm_dsize)));
        if (nb > ob) {
            // UMF_FIXED keeps the data contiguous: if the space is taken, uvm_map fails and does
            // not place the pages elsewhere. UMF_AMAPPAD asks for spare amap slots to ease later
            // growth.
            vaddr_t va = static_cast<vaddr_t>(ob);
            error = uvm_map(&vm->vm_map, &va, static_cast<vsize_t>(nb - ob), nullptr, UVM_UNKNOWN_OFFSET, 0,
                            UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL,
                                        UMF_FIXED | UMF_OVERLAY | UMF_COPYONW | UMF_AMAPPAD));
            // Counted only once mapped, so a failed growth leaves the break where it was.
            if (error == 0) vm->vm_dsize += static_cast<int32_t>((nb - ob) >> PAGE_SHIFT);
        } else if (nb < ob) {
            uvm_deallocate(&vm->vm_map, static_cast<vaddr_t>(nb), static_cast<vsize_t>(ob - nb));
            vm->vm_dsize -= static_cast<int32_t>((ob - nb) >> PAGE_SHIFT);
        }
    }
    mutex_exit(&p->p_auxlock);
    return error;
}

int sys_sbrk(struct lwp*, const struct sys_sbrk_args*, register_t*) { return ENOSYS; }

int sys_sstk(struct lwp*, const struct sys_sstk_args*, register_t*) { return ENOSYS; }

int sys_ovadvise(struct lwp*, const struct sys_ovadvise_args*, register_t*) { return EINVAL; }

}  // extern "C"
