// Operation vectors built from the file systems' sparse entry lists, the
// registry of file-system types, vattr_null, vfs.generic and the
// layer's boot-time set-up.

#include "lib/libkern/libkern.h"
#include "sys/dirhash.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/spl.h"
#include "sys/syncer.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vfs_hooks.h"
#include "sys/vnode.h"
#include "vfs/vfs_internal.h"

extern "C" {

// Registers file-system types and readies their operation vectors, tables of function pointers
// indexed by each operation's offset. vfs_attach builds a type's vectors, runs its vfs_init and
// links it into vfs_list; vfs_detach undoes this in reverse, and vfs_modcmd drives both from
// module commands. vfs_list_lock guards the list and the vfs_refcount of its types, and a count
// above zero keeps a type from being detached, so code can drop the lock while using one. vfsinit
// sets the layer up at boot, building the special vectors before it starts the file-system
// modules.
kmutex_t vfs_list_lock;
decltype(vfs_list) vfs_list;
int vfs_magiclinks;
struct pool_cache* pnbuf_cache;
struct sysctllog* vfs_sysctllog;
kauth_listener_t mount_listener;

// The four vectors every kernel has, whatever file systems it carries.
const struct vnodeopv_desc* const vfs_special_vnodeopv_descs[] = {
    &dead_vnodeop_opv_desc,
    &fifo_vnodeop_opv_desc,
    &spec_vnodeop_opv_desc,
    &sync_vnodeop_opv_desc,
    nullptr,
};

int vn_default_error(void*) { return EOPNOTSUPP; }

// Works in three passes: allocate zeroed vectors, store the listed routines, then fill the gaps
// from the default. A list naming only the default and one lookup routine ends with the default in
// all other slots, so no slot stays null.
void vfs_opv_init(const struct vnodeopv_desc* const* vopvdpp) {
    constexpr size_t kVectorSize = VNODE_OPS_COUNT * sizeof(int (*)(void*));
    for (size_t i = 0; vopvdpp[i] != nullptr; i++)
        *vopvdpp[i]->opv_desc_vector_p = static_cast<int (**)(void*)>(kmem_zalloc(kVectorSize, KM_SLEEPOK));
    for (size_t i = 0; vopvdpp[i] != nullptr; i++) {
        int (**vec)(void*) = *vopvdpp[i]->opv_desc_vector_p;
        for (const struct vnodeopv_entry_desc* e = vopvdpp[i]->opv_desc_ops; e->opve_op != nullptr; e++) {
            // A slot of 0 is the default's alone; any other operation there
            // is one the descriptor list does not know.
            if (e->opve_op->vdesc_offset == 0 && e->opve_op != &vop_default_desc) {
                printf("operation %s not listed in %s.\n", e->opve_op->vdesc_name, "vfs_op_descs");
                panic("vfs_opv_init: bad operation");
            }
            vec[e->opve_op->vdesc_offset] = e->opve_impl;
        }
    }
    for (size_t i = 0; vopvdpp[i] != nullptr; i++) {
        int (**vec)(void*) = *vopvdpp[i]->opv_desc_vector_p;
        if (vec[VOP_DEFAULT_OFFSET] == nullptr) panic("vfs_opv_init: operation vector without default routine.");
        for (int k = 1; k < VNODE_OPS_COUNT; k++)
            if (vec[k] == nullptr) vec[k] = vec[VOP_DEFAULT_OFFSET];
    }
}

// Vnodes call their operations through these vectors, so none may still use them; vfs_detach gets
// here only with a zero vfs_refcount.
void vfs_opv_free(const struct vnodeopv_desc* const* vopvdpp) {
    for (size_t i = 0; vopvdpp[i] != nullptr; i++) {
        kmem_free(*vopvdpp[i]->opv_desc_vector_p, VNODE_OPS_COUNT * sizeof(int (*)(void*)));
        *vopvdpp[i]->opv_desc_vector_p = nullptr;
    }
}

namespace {
auto types() { return ilist<&vfsops::vfs_list>(vfs_list.lh_first); }
}  // namespace

int vfs_attach(struct vfsops* vfs) {
    mutex_guard g(&vfs_list_lock);
    for (struct vfsops* v : types()) {
        if (strcmp(v->vfs_name, vfs->vfs_name) == 0) {
            return EEXIST;
        }
    }
    // The vectors come first so that they are filled when vfs_init runs, and the type is linked
    // last, when it is ready for use.
    if (vfs->vfs_opv_descs != nullptr) vfs_opv_init(vfs->vfs_opv_descs);
    if (vfs->vfs_init != nullptr) (*vfs->vfs_init)();
    types().insert_head(vfs);
    vfs->vfs_refcount = 0;
    return 0;
}

int vfs_detach(struct vfsops* vfs) {
    mutex_guard g(&vfs_list_lock);
    if (vfs->vfs_refcount != 0) {
        return EBUSY;
    }
    // The list is searched by address first, since removing a type that was never linked would
    // damage it; such a type gets ESRCH.
    bool found = false;
    for (struct vfsops* v : types()) found |= v == vfs;
    if (!found) {
        return ESRCH;
    }
    types().remove(vfs);
    if (vfs->vfs_done != nullptr) (*vfs->vfs_done)();
    if (vfs->vfs_opv_descs != nullptr) vfs_opv_free(vfs->vfs_opv_descs);
    return 0;
}

int vfs_modcmd(int cmd, struct vfsops* vfs, struct sysctllog** log, void (*setup)(struct sysctllog**)) {
    switch (cmd) {
    case MODULE_CMD_INIT: {
        const int error = vfs_attach(vfs);
        if (error == 0 && setup != nullptr) setup(log);
        return error;
    }
    case MODULE_CMD_FINI: {
        const int error = vfs_detach(vfs);
        // A type still in use keeps its sysctl nodes, since log is torn down only after a
        // successful detach.
        if (error == 0) sysctl_teardown(log);
        return error;
    }
    default:
        return ENOTTY;
    }
}

// The count is raised under the same lock that found the type, so vfs_detach cannot slip in
// between. The caller gives it back with vfs_delref; null means no such name, and then no count
// was taken.
struct vfsops* vfs_getopsbyname(const char* name) {
    mutex_enter(&vfs_list_lock);
    struct vfsops* found = nullptr;
    for (struct vfsops* v : types()) {
        if (strcmp(v->vfs_name, name) == 0) {
            found = v;
            found->vfs_refcount++;
            break;
        }
    }
    mutex_exit(&vfs_list_lock);
    return found;
}

void vfs_delref(struct vfsops* vfs) {
    mutex_enter(&vfs_list_lock);
    vfs->vfs_refcount--;
    mutex_exit(&vfs_list_lock);
}

void vfs_reinit(void) {
    mutex_enter(&vfs_list_lock);
    for (struct vfsops* v : types()) {
        if (v->vfs_reinit == nullptr) continue;
        // Pins the type while the lock is dropped for its callback: vfs_detach answers EBUSY, so v
        // is still linked when the loop moves on from it.
        v->vfs_refcount++;
        mutex_exit(&vfs_list_lock);
        (*v->vfs_reinit)();
        mutex_enter(&vfs_list_lock);
        v->vfs_refcount--;
    }
    mutex_exit(&vfs_list_lock);
}

void vattr_null(struct vattr* vap) {
    // All bits set reads as -1 (VNOVAL), the mark for an attribute not given; the fields set below
    // need real values instead.
    memset(vap, 0xff, sizeof *vap);
    vap->va_type = VNON;
    vap->va_filerev = 0;
    vap->va_vaflags = 0;
    vap->va_spare = 0;
}

// The registered type names, split by single spaces.  The copy-out may
// fault, so it runs without the list lock, the type pinned by its count.
int sysctl_vfs_generic_fstypes(SYSCTLFN_ARGS) {
    if (newp != nullptr) return EPERM;
    if (namelen != 0) return EINVAL;
    if (oldlenp == nullptr) return EINVAL;
    if (oldp == nullptr) {
        size_t needed = 0;
        mutex_enter(&vfs_list_lock);
        // Each name is charged one extra byte, for the space before it or the final NUL: "ffs" and
        // "nfs" need 8 bytes, as "ffs nfs" is 7 plus the NUL.
        for (struct vfsops* v : types()) needed += strlen(v->vfs_name) + 1;
        mutex_exit(&vfs_list_lock);
        *oldlenp = needed;
        return 0;
    }
    sysctl_unlock();
    int error = 0;
    size_t left = *oldlenp, copied = 0;
    char* where = static_cast<char*>(oldp);
    bool first = true;
    mutex_enter(&vfs_list_lock);
    for (struct vfsops* v : types()) {
        char chunk[32];
        if (first) {
            strlcpy(chunk, v->vfs_name, sizeof chunk);
        } else {
            chunk[0] = ' ';
            strlcpy(chunk + 1, v->vfs_name, sizeof chunk - 1);
        }
        const size_t len = strlen(chunk);
        // The NUL must fit too, as each chunk is copied with one; that keeps the text terminated
        // after every step.
        if (left < len + 1) break;
        v->vfs_refcount++;
        mutex_exit(&vfs_list_lock);
        error = sysctl_copyout(l, chunk, where, len + 1);
        mutex_enter(&vfs_list_lock);
        v->vfs_refcount--;
        if (error != 0) break;
        where += len;  // the next chunk starts on this one's NUL
        left -= len;
        copied += len;
        first = false;
    }
    mutex_exit(&vfs_list_lock);
    sysctl_relock();
    *oldlenp = copied;
    return error;
}

void vfsinit(void) {
    (void)sysctl_createv(&vfs_sysctllog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "generic",
                         "Non-specific vfs related information", nullptr, 0, nullptr, 0, 3, 0, SYSCTL_PATH_END);
    (void)sysctl_createv(&vfs_sysctllog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRING, "fstypes",
                         "List of file systems present", sysctl_vfs_generic_fstypes, 0, nullptr, 0, 3, 0,
                         SYSCTL_OP_CREATE, SYSCTL_PATH_END);
    (void)sysctl_createv(&vfs_sysctllog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE,
                         SYSCTL_T_INT, "magiclinks", "Whether \"magic\" symlinks are expanded", nullptr, 0,
                         &vfs_magiclinks, 0, 3, 0, 4, SYSCTL_PATH_END);
    pnbuf_cache = pool_cache_init(PNBUF_SIZE, 0, 0, 0, "pnbufpl", nullptr, SPL_NONE, nullptr, nullptr, nullptr);
    vntblinit();
    nchinit();
    vfs_opv_init(vfs_special_vnodeopv_descs);
    dirhash_init();
    vfs_hooks_init();
    mount_listener = kauth_listen_scope(KAUTH_SCOPE_SYSTEM, mount_listener_cb, nullptr);
    // Runs last, because modules of this class may call vfs_attach at once, and their file systems
    // need the caches, vnode table and hooks set up above.
    module_init_class(MODULE_CLASS_VFS);
}

}  // extern "C"
