// The pseudo-terminal file system: one character-device node per
// pseudo-terminal in use, named by its index in decimal, in the root of
// each mount.  While any ptyfs is mounted it is the multiplexer's naming
// and vnode handler (kern/tty_ptm.cpp), and the master vnodes it hands out
// mark their terminals in use in the mount's bitmap.
//
// Nodes are made the first time a (type, index) pair is needed and kept
// for the life of the system in one hash shared by every mount; a vnode's
// reclaim leaves its node there.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/lock_annotations.h"
#include "sys/mutex.h"
#include "sys/time.h"
#include <machine/types.h>

struct mount;
struct vnode;
struct lwp;
struct vattr;
struct vnodeopv_desc;

// Node types; the type is the first word of the vnode-cache key.
enum ptyfstype : int32_t {
    PTYFSpts = 0,   // slave
    PTYFSptc = 1,   // master
    PTYFSroot = 2,  // the root directory
};

// Pending time updates (ptyfs_status).
#define PTYFS_ACCESS 0x1
#define PTYFS_MODIFY 0x2
#define PTYFS_CHANGE 0x4

// The file numbers: the root 2, then two per terminal.
#define PTYFS_FILENO(type, index)                                                       \
    ((type) == PTYFSroot ? uint32_t{2}                                                  \
                         : static_cast<uint32_t>(((index) + 1) * 2 + ((type) == PTYFSpts ? 1 : 2)))

// The 8-byte vnode-cache key (type, index), inside the node.
struct ptyfskey {
    int32_t ptk_type;
    int32_t ptk_pty;
};
static_assert(sizeof(struct ptyfskey) == 8);

// A terminal's node.  The hash link is guarded by ptyfs_hashlock; the
// fields after the key by the lock of the vnode using the node.  Each
// mount has its own vnode over the one node, so changes through two
// mounts are not ordered against each other.
struct ptyfs_node {
    struct ptyfs_node* ptyfs_hash;
    struct ptyfskey ptyfs_key;
    uint32_t ptyfs_fileno;
    uint32_t ptyfs_status;
    uint32_t ptyfs_uid;
    uint32_t ptyfs_gid;
    uint32_t ptyfs_mode;
    uint32_t ptyfs_flags;
    struct timespec ptyfs_ctime;
    struct timespec ptyfs_mtime;
    struct timespec ptyfs_atime;
    struct timespec ptyfs_birthtime;
};
#define ptyfs_type ptyfs_key.ptk_type
#define ptyfs_pty ptyfs_key.ptk_pty

// A mount's record.  pmnt_lock guards the bitmap and its size.
struct ptyfs_mount {
    kmutex_t pmnt_lock;
    struct {
        struct ptyfs_mount* tqe_next;
        struct ptyfs_mount** tqe_prev;
    } pmnt_le;  // ptyfs_head, under the kernel's mount serialisation
    struct mount* pmnt_mp;
    uint32_t pmnt_gid;   // group of new slaves
    uint32_t pmnt_mode;  // mode of new slaves
    int32_t pmnt_flags;
    size_t pmnt_bitmap_size GUARDED_BY(pmnt_lock);  // bytes
    uint8_t* pmnt_bitmap GUARDED_BY(pmnt_lock);     // bit i of byte i / 8: terminal i in use
};

// Mount arguments: 12 bytes in version 1, 16 with the flags in version 2.
#define PTYFS_ARGSVERSION 2
struct ptyfs_args {
    int32_t version;
    uint32_t gid;
    uint32_t mode;
    int32_t flags;
};
static_assert(sizeof(struct ptyfs_args) == 16);
#define PTYFS_ARGS_V1_SIZE 12

inline struct ptyfs_mount* VFSTOPTY(struct mount* mp);
inline struct ptyfs_node* VTOPTYFS(struct vnode* vp);

extern "C" {

extern struct vfsops ptyfs_vfsops;
extern int (**ptyfs_vnodeop_p)(void*);
extern struct ptm_pty ptm_ptyfspty;
extern const struct vnodeopv_desc ptyfs_vnodeop_opv_desc;

// ---- ptyfs_subr.cpp
void ptyfs_hashinit(void);
void ptyfs_hashdone(void);
// The node of (type, index), made on first use; may sleep.
struct ptyfs_node* ptyfs_get_node(enum ptyfstype type, int pty);
// The vnode of (type, index) on mp, referenced and unlocked.
int ptyfs_allocvp(struct mount* mp, struct vnode** vpp, enum ptyfstype type, int pty);
// Applies the pending time marks: the given times, or now when null.
void ptyfs_itimes(struct ptyfs_node* ptyfs, const struct timespec* acc, const struct timespec* mod,
                  const struct timespec* cre);
// The in-use bitmap of a mount.  set may sleep (it grows the map).
void ptyfs_set_active(struct mount* mp, int pty);
void ptyfs_clr_active(struct mount* mp, int pty);
// The first index at or after pty in use through mp, or -1.
int ptyfs_next_active(struct mount* mp, int pty);

// ---- ptyfs_vnops.cpp
int ptyfs_update(struct vnode* vp, const struct timespec* acc, const struct timespec* mod);

}  // extern "C"

#include "sys/mount.h"
#include "sys/vnode.h"

inline struct ptyfs_mount* VFSTOPTY(struct mount* mp) { return static_cast<struct ptyfs_mount*>(mp->mnt_data); }
inline struct ptyfs_node* VTOPTYFS(struct vnode* vp) { return static_cast<struct ptyfs_node*>(vp->v_data); }
