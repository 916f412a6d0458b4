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
struct proc;
struct sysctllog;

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
    uint32_t f_fsidx[2];  // the file-system id; word 0 device-like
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
static_assert(offsetof(struct statvfs, f_blocks) == 16, "statvfs record");
static_assert(offsetof(struct statvfs, f_syncreads) == 80, "statvfs record");
static_assert(offsetof(struct statvfs, f_fsidx) == 112, "statvfs record");
static_assert(offsetof(struct statvfs, f_fsid) == 120, "statvfs record");
static_assert(offsetof(struct statvfs, f_owner) == 128, "statvfs record");
static_assert(offsetof(struct statvfs, f_spare) == 132, "statvfs record");
static_assert(offsetof(struct statvfs, f_fstypename) == 148, "statvfs record");
static_assert(offsetof(struct statvfs, f_mntonname) == 180, "statvfs record");
static_assert(offsetof(struct statvfs, f_mntfromname) == 1204, "statvfs record");
#define _VFS_NAMELEN 32
#define _VFS_MNAMELEN 1024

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
#define MNT_EXRDONLY 0x00000080
#define MNT_EXPORTED 0x00000100
#define MNT_DEFEXPORTED 0x00000200
#define MNT_EXPORTANON 0x00000400
#define MNT_EXKERB 0x00000800
#define MNT_LOCAL 0x00001000
#define MNT_QUOTA 0x00002000
#define MNT_ROOTFS 0x00004000
#define MNT_NOCOREDUMP 0x00008000
#define MNT_UPDATE 0x00010000
#define MNT_RELATIME 0x00020000
#define MNT_RELOAD 0x00040000
#define MNT_FORCE 0x00080000
#define MNT_IGNORE 0x00100000
#define MNT_UNUSED 0x00200000
#define MNT_GETARGS 0x00400000
#define MNT_DISCARD 0x00800000
#define MNT_EXTATTR 0x01000000
#define MNT_LOG 0x02000000
#define MNT_NOATIME 0x04000000
#define MNT_EXNORESPORT 0x08000000
#define MNT_EXPUBLIC 0x10000000
#define MNT_SYMPERM 0x20000000
#define MNT_NODEVMTIME 0x40000000
#define MNT_SOFTDEP 0x80000000
// The flags a new mount keeps from its request.
#define MNT_NEWMOUNT_MASK 0xe79a807f
// Request-only flags, cleared once vfs_mount has seen them.
#define MNT_OP_FLAGS (MNT_UPDATE | MNT_RELOAD | MNT_FORCE | MNT_GETARGS)
// The flags an update may change; the others are the system's own.
#define MNT_BASIC_FLAGS 0xe782807fu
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

// vfs_sync waits: for all writes, for none, only lazily.
#define MNT_WAIT 1
#define MNT_NOWAIT 2
#define MNT_LAZY 3

// vflush flags.
#define SKIPSYSTEM 0x0001
#define FORCECLOSE 0x0002
#define WRITECLOSE 0x0004

// vfs_extattrctl command that starts extended attributes.
#define EXTATTR_CMD_START 0x00000001

// One iteration over a mount's vnodes (vfs_vnode_iterator_*): a marker
// vnode standing just after the last vnode returned.
struct vnode_iterator;

// The kern.vnode record of one vnode: its kernel address, then an image
// of the vnode in field order with every pointer as a 32-bit word.
struct vnode_sysctl_record {
    uint32_t vr_addr;
    // v_uobj
    uint32_t vr_vmobjlock;
    uint32_t vr_pgops;
    uint32_t vr_memq[2];
    int32_t vr_npages;
    uint32_t vr_refs;
    uint32_t vr_rb_tree[4];
    uint32_t vr_ubc;
    uint32_t vr_cv[3];
    int64_t vr_size;
    int64_t vr_writesize;
    int32_t vr_iflag;
    int32_t vr_vflag;
    int32_t vr_uflag;
    int32_t vr_numoutput;
    int32_t vr_writecount;
    int32_t vr_holdcnt;
    int32_t vr_synclist_slot;
    uint32_t vr_mount;
    uint32_t vr_op;
    uint32_t vr_freelist[2];
    uint32_t vr_freelisthd;
    uint32_t vr_mntvnodes[2];
    uint32_t vr_cleanblkhd;
    uint32_t vr_dirtyblkhd;
    uint32_t vr_synclist[2];
    uint32_t vr_dnclist;
    uint32_t vr_nclist;
    uint32_t vr_un;
    int32_t vr_type;
    int32_t vr_tag;
    uint32_t vr_lock;
    uint32_t vr_data;
    uint32_t vr_klist;
} __attribute__((packed));
static_assert(sizeof(struct vnode_sysctl_record) == 180, "kern.vnode record");
#define VNODE_SYSCTL_RECORD_SIZE 180

extern "C" {
extern kmutex_t vfs_list_lock;
extern struct {
    struct vfsops* lh_first;
} vfs_list;

int vfs_attach(struct vfsops* vfs);
int vfs_detach(struct vfsops* vfs);
// A file system type's module command: attach the type and build its sysctl
// nodes through setup (which may be null), or detach it and tear them down.
int vfs_modcmd(int cmd, struct vfsops* vfs, struct sysctllog** log, void (*setup)(struct sysctllog**));
struct vfsops* vfs_getopsbyname(const char* name);
void vfs_delref(struct vfsops* vfs);
void vfs_reinit(void);
void vfsinit(void);
extern int vfs_magiclinks;
// vfs.generic.fstypes: the registered type names split by single spaces.
int sysctl_vfs_generic_fstypes(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp,
                               size_t newlen, const int* oname, struct lwp* l, const struct sysctlnode* rnode);

// Mounts.  Lock order: syncer_mutex, mnt_unmounting, mnt_updating;
// mntvnode_lock before a vnode's interlock.  mountlist and mnt_list are
// guarded by mountlist_lock, every mnt_vnodelist and v_mount by
// mntvnode_lock; mnt_refcnt changes only atomically.
struct mntlist {
    struct mount* tqh_first;
    struct mount** tqh_last;
};
extern struct mntlist mountlist;
extern kmutex_t mountlist_lock;
extern kmutex_t mntvnode_lock;
extern kmutex_t mountgen_lock;
extern uint64_t mountgen;
extern struct specificdata_domain* mount_specificdata_domain;
// The root directory of the root file system (referenced) and the opened
// root device vnode.
extern struct vnode* rootvnode;
extern struct vnode* rootvp;
// The root file-system type's name; "?" tries every type.
extern const char* rootfstype;
// Bit-name strings of mnt_flag and mnt_iflag for the printers.
extern const char mount_flagbits[];
extern const char mount_iflagbits[];

void vfs_mount_sysinit(void);
// A zeroed mount, busy once, with two references; NULL without memory.
struct mount* vfs_mountalloc(struct vfsops* vfsops, struct vnode* vp);
// Drops a reference; the last one frees the mount and its type reference.
void vfs_destroy(struct mount* mp);
// 0, or ENOENT once the mount is gone.  With nextp the caller holds
// mountlist_lock, which is released on success; on failure *nextp is the
// mount after mp and the lock is still held.
int vfs_busy(struct mount* mp, struct mount** nextp);
// Without keepref also drops the busy reference.  With nextp, returns with
// mountlist_lock held and *nextp the mount after mp.
void vfs_unbusy(struct mount* mp, bool keepref, struct mount** nextp);
int vfs_rootmountalloc(const char* fstypename, const char* devname, struct mount** mpp);
void mountlist_append(struct mount* mp);
// The caller has given vp a reference on mp; the one on its old mount goes.
void vfs_insmntque(struct vnode* vp, struct mount* mp);
void vfs_vnode_iterator_init(struct mount* mp, struct vnode_iterator** vnip);
// The next vnode accepted by f (called with its interlock held), referenced
// and unlocked; NULL at the end.
struct vnode* vfs_vnode_iterator_next(struct vnode_iterator* vni, bool (*f)(void*, struct vnode*), void* arg);
void vfs_vnode_iterator_destroy(struct vnode_iterator* vni);
// 0, or EBUSY when a vnode stayed in use.
int vflush(struct mount* mp, struct vnode* skipvp, int flags);
// A downgrade to read-only needs only the files open for writing gone
// (FORCECLOSE: revoked, else EBUSY); vflush would also count the vnodes the
// update itself holds (the root, directories, the syncer's) as busy.
int vflush_writers(struct mount* mp, int flags);
// *vpp: the covered directory, referenced and locked; set to NULL when the
// mount took the reference.  Consumes the type reference.
int mount_domount(struct lwp* l, struct vnode** vpp, struct vfsops* vfsops, const char* path, int flags,
                  void* data, size_t* data_len);
int start_extattr(struct mount* mp);
// The caller's reference on mp is consumed by a successful unmount.
int dounmount(struct mount* mp, int flags, struct lwp* l);
void vfs_unmountall(struct lwp* l);
bool vfs_unmountall1(struct lwp* l, bool force, bool verbose);
bool vfs_unmount_forceone(struct lwp* l);
void vfs_sync_all(struct lwp* l);
void vfs_shutdown(void);
int vfs_mountroot(void);
// Set by a board's early code that found its root in memory (a miniroot
// loaded with the kernel): vfs_mountroot calls it in place of a type's
// root-mount entry, with no root device to open.
extern int (*mountroot)(void);
int mount_specific_key_create(specificdata_key_t* keyp, specificdata_dtor_t dtor);
void mount_specific_key_delete(specificdata_key_t key);
void mount_initspecific(struct mount* mp);
void mount_finispecific(struct mount* mp);
void* mount_getspecific(struct mount* mp, specificdata_key_t key);
void mount_setspecific(struct mount* mp, specificdata_key_t key, void* data);
int vfs_mountedon(struct vnode* vp);
// The block device a mount names, referenced (ENOTBLK, ENXIO).
int vfs_mount_blkdev(const char* fspec, struct vnode** devvpp);
// The same for a file system that takes updates: with MNT_UPDATE,
// `mounted` is the device in use, which no name keeps and a name must be
// the same device of (EINVAL).
int vfs_mount_device(struct mount* mp, const char* fspec, struct vnode* mounted, struct vnode** devvpp);
int rawdev_mounted(struct vnode* vp, struct vnode** bvpp);
int usermount_common_policy(struct mount* mp, u_long flags);
int mount_listener_cb(kauth_cred_t cred, kauth_action_t action, void* cookie, void* arg0, void* arg1, void* arg2,
                      void* arg3);

// Vnode utilities.
extern uint64_t rootfstime;
extern kmutex_t mntid_lock;
void vntblinit(void);
// A new device vnode, referenced and unlocked; NODEV gives *vpp NULL and 0.
int bdevvp(dev_t dev, struct vnode** vpp);
int cdevvp(dev_t dev, struct vnode** vpp);
// True and a referenced vnode when an active vnode of the device exists.
bool vfinddev(dev_t dev, enum vtype type, struct vnode** vpp);
void vdevgone(int maj, int minl, int minh, enum vtype type);
void vprint(const char* label, struct vnode* vp);
int vaccess(enum vtype type, uint32_t file_mode, uid_t uid, gid_t gid, uint32_t acc_mode, kauth_cred_t cred);
void copy_statvfs_info(struct statvfs* sbp, const struct mount* mp);
int set_statvfs_info(const char* onp, int ukon, const char* fromp, int ukfrom, const char* vfsname,
                     struct mount* mp, struct lwp* l);
void vfs_getnewfsid(struct mount* mp);
// The mount whose f_fsidx is fsid[0], fsid[1]; no reference is taken.
struct mount* vfs_getvfs(const uint32_t* fsid);
long makefstype(const char* type);
void vfs_timestamp(struct timespec* tsp);
void setrootfstime(uint64_t t);
uint8_t vtype2dt(enum vtype vt);
int sysctl_kern_vnode(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp,
                      size_t newlen, const int* oname, struct lwp* l, const struct sysctlnode* rnode);
void vfs_vnode_print(struct vnode* vp, int full, void (*pr)(const char*, ...) __printflike(1, 2));
void vfs_mount_print(struct mount* mp, int full, void (*pr)(const char*, ...) __printflike(1, 2));
void printlockedvnodes(void);

int VFS_MOUNT(struct mount* mp, const char* path, void* data, size_t* data_len);
int VFS_START(struct mount* mp, int flags);
int VFS_UNMOUNT(struct mount* mp, int flags);
int VFS_ROOT(struct mount* mp, struct vnode** vpp);
int VFS_QUOTACTL(struct mount* mp, struct quotactl_args* args);
int VFS_STATVFS(struct mount* mp, struct statvfs* sbp);
int VFS_SYNC(struct mount* mp, int waitfor, kauth_cred_t cred);
int VFS_FHTOVP(struct mount* mp, struct fid* fhp, struct vnode** vpp);
int VFS_VPTOFH(struct vnode* vp, struct fid* fhp, size_t* fh_size);
int VFS_SNAPSHOT(struct mount* mp, struct vnode* vp, struct timespec* ts);
int VFS_EXTATTRCTL(struct mount* mp, int cmd, struct vnode* vp, int attrnamespace, const char* attrname);
int VFS_SUSPENDCTL(struct mount* mp, int cmd);
}
