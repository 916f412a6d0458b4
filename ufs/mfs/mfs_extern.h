// Routines of the memory file system: the fast file system served from a
// memory image, by the mounting process (which stays in the kernel as the
// server of its pseudo device) or, for a miniroot, by plain copying.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ufs/mfs/mfsnode.h"

struct buf;
struct mount;
struct proc;
struct statvfs;
struct vnode;
struct vfsops;
struct vnodeopv_desc;
struct mfs_device_state;

// The mount argument record: 120 bytes on the board.  Shorter data is
// refused; the export area is not used.
struct mfs_args {
    char* fspec;             // name of the file system (user address)
    uint8_t mfs_export[108];
    void* base;              // the image in the mounting process
    int32_t size;            // bytes
};
#if defined(__arm__)
static_assert(sizeof(struct mfs_args) == 120, "mfs mount arguments are 120 bytes");
static_assert(offsetof(struct mfs_args, mfs_export) == 4 && offsetof(struct mfs_args, base) == 112 &&
                  offsetof(struct mfs_args, size) == 116,
              "mfs mount arguments layout");
#endif

extern "C" {

extern struct vfsops mfs_vfsops;
extern int (**mfs_vnodeop_p)(void*);
extern const struct vnodeopv_desc mfs_vnodeop_opv_desc;

// The next pseudo device's minor number (from 0, under mfs_lock) and the
// module's set-up count.
extern int mfs_minor;
extern int mfs_initcnt;
// The miniroot recorded by mfs_initminiroot.
extern void* mfs_rootbase;
extern int32_t mfs_rootsize;

// The device number of pseudo device minor.
uint64_t mfs_makedev(int minor);

// A new device state for devvp (users 1, not stopping, an empty "fcfs"
// queue, the wait channel named wmesg); never fails.
struct mfs_device_state* mfs_state_new(struct vnode* devvp, void* base, int32_t size, struct proc* server,
                                       const char* wmesg);
// Drops one reference under mfs_lock; the last frees the state.
void mfs_state_release(struct mfs_device_state* mfsp);

int mfs_mount(struct mount* mp, const char* path, void* data, size_t* data_len);
// The server loop: returns when the device is closed.
int mfs_start(struct mount* mp, int flags);
int mfs_statvfs(struct mount* mp, struct statvfs* sbp);
void mfs_init(void);
void mfs_reinit(void);
void mfs_done(void);
int mfs_modcmd(int cmd, void* arg);

// For a platform's early code that loaded a miniroot with the kernel:
// records the image at base as the root and returns its size, or 0 when
// base holds no usable fast file system.  Runs once.
int32_t mfs_initminiroot(void* base);
// Mounts the recorded miniroot on rootvp as the root.
int mfs_mountroot(void);

// One transfer of bp against the image of size bytes at base in the
// calling process's address space; the buffer is completed.  A transfer
// reaching outside the image is EIO (the size travels with the base: a
// page-cache buffer's vnode is the file's, not the device's).
void mfs_doio(struct buf* bp, void* base, int32_t size);

// Serves every queued request in the calling process (the server's, or
// the kernel's for the miniroot); mfs_lock held, released around each
// copy.
void mfs_serve_queue(struct mfs_device_state* mfsp) REQUIRES(mfs_lock);

int mfs_open(void* v);
int mfs_close(void* v);
int mfs_bmap(void* v);
int mfs_strategy(void* v);
int mfs_print(void* v);
int mfs_inactive(void* v);
int mfs_reclaim(void* v);
}
