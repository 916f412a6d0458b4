// Mounted file systems (struct mount) and file-system types (struct
// vfsops) with their registry.
//
// vfs_list_lock guards vfs_list and every vfs_refcount; a type's routines
// other than vfs_init run without it, the type pinned by its count.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/mutex.h"
#include "sys/specificdata.h"
#include "sys/vnode.h"

struct vnode;
struct vnodeopv_desc;
struct wapbl_ops;
struct wapbl;
struct wapbl_replay;
struct quotactl_args;
struct fid;
struct timespec;
struct lwp;
struct sysctlnode;

// The statistics record of a mount, also the record the statvfs calls
// return (2232 bytes).
struct statvfs {
    uint32_t f_flag;
    uint32_t f_bsize;
    uint32_t f_frsize;
    uint32_t f_iosize;
    uint64_t f_blocks;
    uint64_t f_bfree;
    uint64_t f_bavail;
    uint64_t f_bresvd;
    uint64_t f_files;
    uint64_t f_ffree;
    uint64_t f_favail;
    uint64_t f_fresvd;
    uint64_t f_syncreads;
    uint64_t f_syncwrites;
    uint64_t f_asyncreads;
    uint64_t f_asyncwrites;
    uint32_t f_fsidx[2];
    uint32_t f_fsid;
    uint32_t f_namemax;
    uint32_t f_owner;
    uint32_t f_spare[4];
    char f_fstypename[32];
    char f_mntonname[1024];
    char f_mntfromname[1024];
    uint32_t f_pad;
};
static_assert(sizeof(struct statvfs) == 2232, "statvfs record");
static_assert(offsetof(struct statvfs, f_fstypename) == 148, "statvfs record");

struct mount {
    struct {
        struct mount* tqe_next;
        struct mount** tqe_prev;
    } mnt_list;
    struct vnodelst mnt_vnodelist;  // through v_mntvnodes, markers included
    struct vfsops* mnt_op;
    struct vnode* mnt_vnodecovered;
    struct vnode* mnt_syncer;
    void* mnt_transinfo;
    void* mnt_data;
    kmutex_t mnt_unmounting;  // mnt_busynest, IMNT_GONE, IMNT_UNMOUNT
    kmutex_t mnt_renamelock;
    int mnt_refcnt;
    unsigned int mnt_busynest;
    int mnt_flag;
    int mnt_iflag;
    int mnt_fs_bshift;
    int mnt_dev_bshift;
    struct statvfs mnt_stat;
    specificdata_reference mnt_specdataref;
    kmutex_t mnt_updating;
    const struct wapbl_ops* mnt_wapbl_op;
    struct wapbl* mnt_wapbl;
    struct wapbl_replay* mnt_wapbl_replay;
    uint64_t mnt_gen;
};

// mnt_flag
#define MNT_RDONLY 0x00000001
#define MNT_SYNCHRONOUS 0x00000002
#define MNT_NOEXEC 0x00000004
#define MNT_NOSUID 0x00000008
#define MNT_NODEV 0x00000010
#define MNT_UNION 0x00000020
#define MNT_ASYNC 0x00000040
#define MNT_LOCAL 0x00001000
#define MNT_ROOTFS 0x00004000
#define MNT_LOG 0x02000000
// mnt_iflag
#define IMNT_GONE 0x00000001
#define IMNT_UNMOUNT 0x00000002
#define IMNT_WANTRDWR 0x00000004
#define IMNT_DTYPE 0x00000040
#define IMNT_HAS_TRANS 0x00000080
#define IMNT_MPSAFE 0x00000100
#define IMNT_CAN_RWTORO 0x00000200

struct vfsops {
    const char* vfs_name;
    size_t vfs_min_mount_data;
    int (*vfs_mount)(struct mount* mp, const char* path, void* data, size_t* data_len);
    int (*vfs_start)(struct mount* mp, int flags);
    int (*vfs_unmount)(struct mount* mp, int mntflags);
    int (*vfs_root)(struct mount* mp, struct vnode** vpp);
    int (*vfs_quotactl)(struct mount* mp, struct quotactl_args* args);
    int (*vfs_statvfs)(struct mount* mp, struct statvfs* sbp);
    int (*vfs_sync)(struct mount* mp, int waitfor, kauth_cred_t cred);
    int (*vfs_vget)(struct mount* mp, uint64_t ino, struct vnode** vpp);
    // Fills the fresh vnode for key; *new_key points at the node's own copy.
    int (*vfs_loadvnode)(struct mount* mp, struct vnode* vp, const void* key, size_t key_len,
                         const void** new_key);
    int (*vfs_fhtovp)(struct mount* mp, struct fid* fhp, struct vnode** vpp);
    int (*vfs_vptofh)(struct vnode* vp, struct fid* fhp, size_t* fh_size);
    void (*vfs_init)(void);
    void (*vfs_reinit)(void);
    void (*vfs_done)(void);
    int (*vfs_mountroot)(void);
    int (*vfs_snapshot)(struct mount* mp, struct vnode* vp, struct timespec* ts);
    int (*vfs_extattrctl)(struct mount* mp, int cmd, struct vnode* vp, int attrnamespace, const char* attrname);
    int (*vfs_suspendctl)(struct mount* mp, int cmd);
    int (*vfs_renamelock_enter)(struct mount* mp);
    void (*vfs_renamelock_exit)(struct mount* mp);
    int (*vfs_fsync)(struct vnode* vp, int flags);
    const struct vnodeopv_desc* const* vfs_opv_descs;
    int vfs_refcount;
    struct {
        struct vfsops* le_next;
        struct vfsops** le_prev;
    } vfs_list;
};

#define VFS_LOADVNODE(mp, vp, key, key_len, new_key) \
    (*(mp)->mnt_op->vfs_loadvnode)((mp), (vp), (key), (key_len), (new_key))

extern "C" {
extern kmutex_t vfs_list_lock;
extern struct {
    struct vfsops* lh_first;
} vfs_list;

int vfs_attach(struct vfsops* vfs);
int vfs_detach(struct vfsops* vfs);
struct vfsops* vfs_getopsbyname(const char* name);
void vfs_delref(struct vfsops* vfs);
void vfs_reinit(void);
void vfsinit(void);
extern int vfs_magiclinks;
// vfs.generic.fstypes: the registered type names split by single spaces.
int sysctl_vfs_generic_fstypes(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp,
                               size_t newlen, const int* oname, struct lwp* l, const struct sysctlnode* rnode);

// Mounts (their own code is not built yet: vfs/vfs_mount_standin.cpp).
extern kmutex_t mntvnode_lock;
struct mount* vfs_mountalloc(struct vfsops* vfsops, struct vnode* vp);
void vfs_destroy(struct mount* mp);
int vfs_busy(struct mount* mp, struct mount** nextp);
void vfs_unbusy(struct mount* mp, bool keepref, struct mount** nextp);
void vfs_insmntque(struct vnode* vp, struct mount* mp);
}
