// The layered file-system framework: a layer mount shows a lower file
// system's tree a second time, one layer vnode per lower vnode, and
// forwards every operation to the lower vnode.  Null, overlay and umap are
// built on it; each supplies its mount, unmount, vector and (umap) bypass.
//
// A layer vnode's interlock and vnode lock are its lower vnode's: the
// interlock object is shared (VI_INTERLOCK_SHARED), and the vector has no
// unlock or is-locked entry, so those reach the lower vnode through the
// bypass.  The layer keeps no lock of its own; lock order is the lower
// file system's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/extattr.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/vnode.h"

struct fid;
struct quotactl_args;
struct sysctllog;
struct statvfs;
struct timespec;

// The private record of a layer mount (mnt_data).  Written only while the
// mount is set up, read without a lock afterwards; layerm_rootvp is
// cleared by the root's reclaim.
struct layer_mount {
    struct mount* layerm_vfs;           // the lower mount
    struct vnode* layerm_rootvp;        // the mount's reference; NULL once reclaimed
    uint32_t layerm_size;               // bytes of each layer node
    enum vtagtype layerm_tag;           // v_tag of new layer vnodes
    int (*layerm_bypass)(void*);        // the routine the framework forwards with
    int (**layerm_vnodeop_p)(void*);    // v_op of new layer vnodes
};

// v_data of a layer vnode, freed at reclaim.  layer_lowervp is the
// vnode-cache key's storage and holds one use reference on the lower
// vnode for the layer vnode's life.  layer_flags is written with the
// vnode locked by the remove or rename that sets it.
struct layer_node {
    struct vnode* layer_lowervp;
    struct vnode* layer_vnode;
    uint32_t layer_flags;
};

#define LAYERFS_REMOVED 0x1

#define MOUNTTOLAYERMOUNT(mp) (static_cast<struct layer_mount*>((mp)->mnt_data))
#define VTOLAYER(vp) (static_cast<struct layer_node*>((vp)->v_data))
#define LAYERVPTOLOWERVP(vp) (VTOLAYER(vp)->layer_lowervp)

extern "C" {

// The layer vnode of lowervp (unlocked, one reference from the caller) on
// mp.  On success the caller's reference is consumed and *vpp is
// referenced and unlocked; on failure the caller keeps it and *vpp is
// unchanged.  May sleep.
[[nodiscard]] int layer_node_create(struct mount* mp, struct vnode* lowervp, struct vnode** vpp);

// Forwards any operation by its descriptor: layer vnode arguments are
// swapped for their lower vnodes (vnodes of other types are passed as they
// are), a released argument keeps its reference count right, and a
// returned lower vnode comes back wrapped.
int layer_bypass(void* v);
// The bypass with around(v, layer mount, true, state) called just before
// the lower operation and around(..., false, state) just after it (the
// record still holding the lower vnodes).
int layer_bypass_with(void* v, void (*around)(void* v, struct mount* mp, bool before, void* state), void* state);

int layer_lookup(void* v);
int layer_setattr(void* v);
int layer_getattr(void* v);
int layer_access(void* v);
int layer_fsync(void* v);
int layer_inactive(void* v);
int layer_reclaim(void* v);
int layer_lock(void* v);
int layer_print(void* v);
int layer_remove(void* v);
int layer_rename(void* v);
int layer_revoke(void* v);
int layer_rmdir(void* v);
int layer_open(void* v);
int layer_bmap(void* v);
int layer_getpages(void* v);
int layer_putpages(void* v);

// The standard vector's entries (ended by a NULL operation), and its
// length with the terminator.
#define LAYER_VNODEOP_ENTRIES 19
extern const struct vnodeopv_entry_desc layer_vnodeop_entries[LAYER_VNODEOP_ENTRIES];

// The file-system operations every layer mount shares.
int layerfs_start(struct mount* mp, int flags);
int layerfs_root(struct mount* mp, struct vnode** vpp);
int layerfs_quotactl(struct mount* mp, struct quotactl_args* args);
int layerfs_statvfs(struct mount* mp, struct statvfs* sbp);
int layerfs_sync(struct mount* mp, int waitfor, kauth_cred_t cred);
int layerfs_vget(struct mount* mp, uint64_t ino, struct vnode** vpp);
int layerfs_loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len, const void** new_key);
int layerfs_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp);
int layerfs_vptofh(struct vnode* vp, struct fid* fhp, size_t* fh_size);
void layerfs_init(void);
void layerfs_done(void);
int layerfs_snapshot(struct mount* mp, struct vnode* vp, struct timespec* ts);
int layerfs_suspendctl(struct mount* mp, int cmd);
int layerfs_renamelock_enter(struct mount* mp);
void layerfs_renamelock_exit(struct mount* mp);
int layerfs_fsync(struct vnode* vp, int flags);

void sysctl_vfs_layerfs_setup(struct sysctllog** log);

}  // extern "C"

// A layer file system's struct vfsops: the framework's slots with the
// type's name, minimum data size, mount, unmount and vector list.
constexpr struct vfsops layerfs_make_vfsops(const char* name, size_t min_data,
                                            int (*mount)(struct mount*, const char*, void*, size_t*),
                                            int (*unmount)(struct mount*, int),
                                            const struct vnodeopv_desc* const* descs) {
    struct vfsops v{};
    v.vfs_name = name;
    v.vfs_min_mount_data = min_data;
    v.vfs_mount = mount;
    v.vfs_start = layerfs_start;
    v.vfs_unmount = unmount;
    v.vfs_root = layerfs_root;
    v.vfs_quotactl = layerfs_quotactl;
    v.vfs_statvfs = layerfs_statvfs;
    v.vfs_sync = layerfs_sync;
    v.vfs_vget = layerfs_vget;
    v.vfs_loadvnode = layerfs_loadvnode;
    v.vfs_fhtovp = layerfs_fhtovp;
    v.vfs_vptofh = layerfs_vptofh;
    v.vfs_init = layerfs_init;
    v.vfs_reinit = nullptr;
    v.vfs_done = layerfs_done;
    v.vfs_mountroot = nullptr;
    v.vfs_snapshot = layerfs_snapshot;
    v.vfs_extattrctl = vfs_stdextattrctl;
    v.vfs_suspendctl = layerfs_suspendctl;
    v.vfs_renamelock_enter = layerfs_renamelock_enter;
    v.vfs_renamelock_exit = layerfs_renamelock_exit;
    v.vfs_fsync = layerfs_fsync;
    v.vfs_opv_descs = descs;
    return v;
}

// The mount record of null and overlay: a target path and export
// arguments this system does not read.
struct layer_args {
    char* la_target;
    char la_export[108];
};
static_assert(sizeof(void*) != 4 || sizeof(struct layer_args) == 112, "layer mount arguments");

// The mount steps every layer file system shares, after its own checks:
// lmp (zeroed, on mnt_data) gets the lower mount of lowerrootvp
// (referenced and unlocked, or locked by the mount call when
// caller_locked), a new file-system id, the vector, bypass and tag;
// lowerrootvp is wrapped as the root.  On failure the lower root's
// reference is released; the caller frees the record.
[[nodiscard]] int layerfs_mount_root(struct mount* mp, struct layer_mount* lmp, struct vnode* lowerrootvp,
                                     int (**vnodeop_p)(void*), int (*bypass)(void*), enum vtagtype tag,
                                     bool caller_locked);
// The names of a mount (set_statvfs_info) from the user-space mount-point
// and target paths.
// The argument checks null and overlay share: EJUSTRETURN when a new mount
// is to go on, else the mount call's answer (get-arguments done, errors).
[[nodiscard]] int layerfs_mount_args(struct mount* mp, struct layer_args* args, size_t* data_len);
// The root of a mount's target, referenced; looked up with the covered
// directory unlocked for the while.
[[nodiscard]] int layerfs_lookup_target(struct mount* mp, const char* target, struct vnode** vpp);
// Whether the target is the covered directory the mount call holds locked.
bool layerfs_target_is_covered(struct mount* mp, struct vnode* lowerrootvp);
[[nodiscard]] int layerfs_mount_names(struct mount* mp, const char* path, const char* target);
// Unmount: EBUSY while the root is used by others (unless MNT_FORCE), the
// flush of the other vnodes, then the root gone and the record of size
// bytes freed.
[[nodiscard]] int layerfs_unmount_common(struct mount* mp, int mntflags, size_t size);
// A layer file system's module: attach with its sysctl node (the number,
// or SYSCTL_OP_CREATE), or detach and tear the node down.
int layerfs_modcmd_common(modcmd_t cmd, struct vfsops* vfs, struct sysctllog** log, int num, const char* name,
                          const char* descr);
