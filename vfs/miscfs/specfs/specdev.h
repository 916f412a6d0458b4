// Special-device vnodes: the per-vnode and per-device records of block and
// character device nodes, the device hash, and the special-file operations
// that file systems put into their device vectors.
//
// Locking: device_lock (sys/conf.h) guards specfs_hash, every sp_next,
// the open counts, sp_gone, si_bdevvp and si_refcnt.  It is taken with no
// vnode interlock held, except by the lookups, which take a candidate's
// interlock under it and drop device_lock before vget.  si_mountpoint is
// written by the file system mounting or unmounting the device.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/kauth.h"
#include "sys/vnode.h"

struct mount;
struct lockf;

typedef uint64_t dev_t;

// The record shared by all vnodes of one device number and type.
struct spec_devinfo {
    struct mount* si_mountpoint;  // file system mounted on this block device, or NULL
    struct lockf* si_lockf;       // advisory locks on the device
    struct vnode* si_bdevvp;      // the block vnode that has the device open, or NULL
    unsigned si_opencnt;          // opens through all the device's vnodes
    unsigned si_refcnt;           // specnodes sharing the record
    dev_t si_rdev;
};

// The vu_specnode of a VBLK or VCHR vnode.
struct specnode {
    struct vnode* sp_next;        // next vnode in the same hash chain
    struct spec_devinfo* sp_devinfo;
    unsigned sp_opencnt;          // opens through this vnode
    dev_t sp_rdev;
    bool sp_gone;                 // revoked through this vnode: no more opens
};

#define SPECHSZ 64
// The chain of a device number: only its low 32 bits count.
static inline unsigned SPECHASH(dev_t d) {
    const uint32_t l = static_cast<uint32_t>(d);
    return ((l >> 5) + l) & (SPECHSZ - 1);
}

extern "C" {
extern struct vnode* specfs_hash[SPECHSZ];
extern int (**spec_vnodeop_p)(void*);
extern const struct vnodeopv_desc spec_vnodeop_opv_desc;
extern kauth_listener_t rawio_listener;

// From main: the raw-I/O listener on the device scope.
void spec_init(void);
// Allows raw I/O on special vnodes (4) and pass-through (5); defers the rest.
int rawio_listener_cb(kauth_cred_t cred, kauth_action_t action, void* cookie, void* arg0, void* arg1, void* arg2,
                      void* arg3);

// Device records.  spec_node_init panics when memory runs out.
void spec_node_init(struct vnode* vp, dev_t rdev);
void spec_node_destroy(struct vnode* vp);
// An active vnode of the device (for a block device the one that has it
// open, if any), referenced; ENOENT when there is none, else vget's error.
int spec_node_lookup_by_dev(enum vtype type, dev_t dev, struct vnode** vpp);
// An active vnode of the device that no revoke has reached yet, referenced;
// ENOENT when there is none.  A revoke leaves the device vnode of a mounted
// file system alive but anonymous on dead_mount: this skips it.
int spec_node_lookup_revocable(enum vtype type, dev_t dev, struct vnode** vpp);
// The open block vnode whose device carries mp; ENOENT when none.
int spec_node_lookup_by_mount(struct mount* mp, struct vnode** vpp);
struct mount* spec_node_getmountedfs(struct vnode* vp);
void spec_node_setmountedfs(struct vnode* vp, struct mount* mp);
// The device number of a device vnode; NODEV without a record.
dev_t spec_node_getrdev(struct vnode* vp);
// Closes the device through vp for vclean: the device sees its last close.
void spec_node_revoke(struct vnode* vp);

// The memory device's kernel-memory minors (major 0, minors 0, 1, 14).
bool iskmemvp(struct vnode* vp);
bool iskmemdev(dev_t dev);

// A pseudo-disk built on other block devices names them, so that a write
// to one of them counts as a write under the pseudo-disk's file system:
// components(dev, out, max) stores up to max block device numbers of the
// unit holding dev and answers how many it has (0 when unconfigured).  It
// may take the driver's own locks, never one held while opening a device.
typedef unsigned (*rawdev_components_fn)(dev_t dev, dev_t* out, unsigned max);
void rawdev_layered(uint32_t bmajor, rawdev_components_fn components);

// The special-file operations, each taking its operation's record.
int spec_lookup(void* v);
int spec_open(void* v);
int spec_close(void* v);
int spec_read(void* v);
int spec_write(void* v);
int spec_fdiscard(void* v);
int spec_ioctl(void* v);
int spec_poll(void* v);
int spec_kqfilter(void* v);
int spec_mmap(void* v);
int spec_fsync(void* v);
int spec_inactive(void* v);
int spec_bmap(void* v);
int spec_strategy(void* v);
int spec_print(void* v);
int spec_pathconf(void* v);
int spec_advlock(void* v);
}
