// The map and maps files: one line per entry of the process's address
// space, in the native layout or the Linux one.  The whole text is made
// by one read at offset 0, in a buffer that grows until it fits.

#include "fs/procfs/procfs.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vattr.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_prot.h"

namespace {

constexpr size_t map_first_size = 64 * 1024;
constexpr int map_attempts = 3;  // 64, 128 and 256 KiB
constexpr size_t map_path_size = 4096;

char prot_char(vm_prot_t prot, vm_prot_t bit, char c) { return (prot & bit) != 0 ? c : '-'; }

unsigned long long dev_major(uint64_t d) { return (d & 0xfff00) >> 8; }
unsigned long long dev_minor(uint64_t d) { return (d & 0xff) | ((d >> 20) << 8); }

// What the Linux layout shows of a mapped file; zeros and "" otherwise.
struct mapped_file {
    uint64_t fsid = 0;
    long fileid = 0;
    const char* path = "";
};

// Entries mapping a vnode other than the one being read, whose attributes
// can be read with the caller's credential, are named.  The map is
// read-locked; the vnode is locked shared for the attributes only.
mapped_file describe(const struct vm_map_entry* e, struct lwp* curl, struct proc* p, struct vnode* self, char* path) {
    mapped_file mf;
    struct uvm_object* const obj = e->object.uvm_obj;
    if (obj == nullptr || !UVM_OBJ_IS_VNODE(obj)) return mf;
    // A vnode's memory object is its first member.
    struct vnode* const vp = reinterpret_cast<struct vnode*>(obj);
    if (vp == self) return mf;
    struct vattr va;
    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    const int error = VOP_GETATTR(vp, &va, curl->l_cred);
    VOP_UNLOCK(vp);
    if (error != 0) return mf;
    mf.fsid = va.va_fsid;
    mf.fileid = static_cast<long>(va.va_fileid);
    if (vnode_to_path(path, map_path_size, vp, curl, p) == 0) mf.path = path;
    return mf;
}

int entry_line(char* bf, size_t room, const struct vm_map_entry* e, bool linuxmode, struct lwp* curl,
               struct proc* p, struct vnode* self, char* path) {
    const vm_prot_t pr = e->protection;
    const vm_prot_t mx = e->max_protection;
    const bool cow = (e->etype & VMET_COPYONWRITE) != 0;
    if (!linuxmode)
        return kern::snprintf(bf, room, "%#lx %#lx %c%c%c %c%c%c %s %s %d %d %d\n",
                              static_cast<unsigned long>(e->start), static_cast<unsigned long>(e->end),
                              prot_char(pr, VM_PROT_READ, 'r'), prot_char(pr, VM_PROT_WRITE, 'w'),
                              prot_char(pr, VM_PROT_EXECUTE, 'x'), prot_char(mx, VM_PROT_READ, 'r'),
                              prot_char(mx, VM_PROT_WRITE, 'w'), prot_char(mx, VM_PROT_EXECUTE, 'x'),
                              cow ? "COW" : "NCOW", (e->etype & VMET_NEEDSCOPY) != 0 ? "NC" : "NNC",
                              static_cast<int>(e->inheritance), e->wired_count, e->advice);
    const mapped_file mf = describe(e, curl, p, self, path);
    return kern::snprintf(bf, room, "%.*lx-%.*lx %c%c%c%c %.*lx %.2llx:%.2llx %-8ld %25.s %s\n", 8,
                          static_cast<unsigned long>(e->start), 8, static_cast<unsigned long>(e->end),
                          prot_char(pr, VM_PROT_READ, 'r'), prot_char(pr, VM_PROT_WRITE, 'w'),
                          prot_char(pr, VM_PROT_EXECUTE, 'x'), cow ? 'p' : 's', 8,
                          static_cast<unsigned long>(e->offset), dev_major(mf.fsid), dev_minor(mf.fsid), mf.fileid,
                          "", mf.path);
}

// The whole text into bf, or false when it does not fit.  Map read-locked.
bool build(struct vm_map* map, char* bf, size_t size, size_t* len, bool linuxmode, struct lwp* curl,
           struct proc* p, struct vnode* self, char* path) {
    size_t used = 0;
    for (const struct vm_map_entry* e = map->header.next; e != &map->header; e = e->next) {
        if ((e->etype & VMET_SUBMAP) != 0) continue;
        const int n = entry_line(bf + used, size - used, e, linuxmode, curl, p, self, path);
        if (n < 0 || static_cast<size_t>(n) >= size - used) return false;
        used += static_cast<size_t>(n);
    }
    *len = used;
    return true;
}

}  // namespace

extern "C" {

int procfs_domap(struct lwp* curl, struct proc* p, struct procfs_node* pfs, struct uio* uio, int linuxmode) {
    if (uio->uio_rw != UIO_READ) return EOPNOTSUPP;
    if (uio->uio_offset != 0) return 0;
    char* const path = linuxmode != 0 ? static_cast<char*>(kmem_alloc(map_path_size, KM_SLEEPOK)) : nullptr;
    struct vmspace* vm = nullptr;
    int error = proc_vmspace_getref(p, &vm);
    if (error != 0) {
        if (path != nullptr) kmem_free(path, map_path_size);
        return error;
    }
    struct vm_map* const map = &vm->vm_map;
    vm_map_lock_read(map);
    char* bf = nullptr;
    size_t size = map_first_size;
    size_t len = 0;
    for (int attempt = 0; attempt < map_attempts; attempt++, size *= 2) {
        bf = static_cast<char*>(kmem_alloc(size, KM_SLEEPOK));
        if (build(map, bf, size, &len, linuxmode != 0, curl, p, PFSTOV(pfs), path)) break;
        kmem_free(bf, size);
        bf = nullptr;
    }
    vm_map_unlock_read(map);
    uvmspace_free(vm);
    if (bf == nullptr) {
        error = ENOMEM;
    } else {
        error = uiomove(bf, len, uio);
        kmem_free(bf, size);
    }
    if (path != nullptr) kmem_free(path, map_path_size);
    return error;
}

}  // extern "C"
