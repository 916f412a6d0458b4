// The generic head of a disk file system's node, and the callbacks the
// generic page I/O uses to reach the file system.
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "sys/kauth.h"
#include "sys/rwlock.h"
#include "sys/uio.h"

struct vnode;
struct vm_page;
struct uio;

struct genfsops {
    // The end of the backing store of a file of `size` bytes: with
    // GOP_SIZE_MEM what the page cache may hold, else what the disk holds.
    void (*gop_size)(struct vnode* vp, off_t size, off_t* eobp, int flags);
    int (*gop_alloc)(struct vnode* vp, off_t off, off_t len, int flags, kauth_cred_t cred);
    int (*gop_write)(struct vnode* vp, struct vm_page** pgs, int npages, int flags);
    // May be NULL.
    void (*gop_markupdate)(struct vnode* vp, int flags);
};

#define GOP_SIZE_MEM 0x4
#define GOP_UPDATE_ACCESSED 0x1
#define GOP_UPDATE_MODIFIED 0x2

#define GOP_SIZE(vp, size, eobp, flags) \
    (static_cast<struct genfs_node*>((vp)->v_data)->g_op->gop_size((vp), (size), (eobp), (flags)))
#define GOP_ALLOC(vp, off, len, flags, cred) \
    (static_cast<struct genfs_node*>((vp)->v_data)->g_op->gop_alloc((vp), (off), (len), (flags), (cred)))
#define GOP_WRITE(vp, pgs, npages, flags) \
    (static_cast<struct genfs_node*>((vp)->v_data)->g_op->gop_write((vp), (pgs), (npages), (flags)))

// The first member of the file system's node (v_data).  g_glock orders
// page-in and block allocation against truncation: shared to read pages,
// exclusive when blocks may be allocated; taken before the object lock.
struct genfs_node {
    const struct genfsops* g_op;
    krwlock_t g_glock;
    int g_dirtygen;  // under the object lock; bumped as pages are handed out for writing
};

#define VTOG(vp) (static_cast<struct genfs_node*>((vp)->v_data))

extern "C" {
// From the file system's node set-up and its reclaim.
void genfs_node_init(struct vnode* vp, const struct genfsops* ops);
void genfs_node_destroy(struct vnode* vp);
void genfs_node_wrlock(struct vnode* vp);
void genfs_node_rdlock(struct vnode* vp);
// Whether the read lock was had without waiting.
int genfs_node_rdtrylock(struct vnode* vp);
void genfs_node_unlock(struct vnode* vp);
int genfs_node_wrlocked(struct vnode* vp);

// The default gop_size: `size` rounded up to the mount's block size.
void genfs_size(struct vnode* vp, off_t size, off_t* eobp, int flags);

// Generic page I/O.  genfs_maxdio: the largest direct-I/O chunk (bytes).
extern int genfs_maxdio;
int genfs_gop_write(struct vnode* vp, struct vm_page** pgs, int npages, int flags);
int genfs_gop_write_rwmap(struct vnode* vp, struct vm_page** pgs, int npages, int flags);
int genfs_compat_gop_write(struct vnode* vp, struct vm_page** pgs, int npages, int flags);
void genfs_directio(struct vnode* vp, struct uio* uio, int ioflag);
void genfs_markdirty(struct vnode* vp);
void genfs_rel_pages(struct vm_page** pgs, unsigned int npages);
}
