// VFS hooks: subsystems that keep per-mount state outside the file system
// hear about unmounts and take part in re-exporting a mount.
//
// vfs_hooks_lock guards vfs_hooks_head and is held while the callbacks
// run, so callbacks must not attach or detach hooks.
#pragma once

struct mount;

// Owned by the registering subsystem.
struct vfs_hooks {
    struct {
        struct vfs_hooks* le_next;
        struct vfs_hooks** le_prev;
    } vfs_hooks_list;
    void (*on_unmount)(struct mount* mp);                                  // may be NULL
    int (*on_reexport)(struct mount* mp, const char* path, void* data);  // may be NULL
};

extern "C" {
// From vfsinit.
void vfs_hooks_init(void);
// Always 0.
int vfs_hooks_attach(struct vfs_hooks* vfs_hooks);
// 0, or ESRCH when the record is not attached.
int vfs_hooks_detach(struct vfs_hooks* vfs_hooks);
// Every set unmount callback, newest registration first; from dounmount
// after mp left the mount list.
void vfs_hooks_unmount(struct mount* mp);
// The first non-zero reexport result, 0 when every called one returned 0,
// or -2 (EJUSTRETURN) when no record has a reexport callback.
int vfs_hooks_reexport(struct mount* mp, const char* path, void* data);
}
