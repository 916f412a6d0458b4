// Routines of the ext2 file system.  Vnode operations take the argument
// record of their operation (void*); the rest take plain arguments.
// Locking and sleeping rules are stated where each routine is defined.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <machine/timespec.h>

#include "fs/ext2fs/ext2fs.h"
#include "fs/ext2fs/ext2fs_dinode.h"
#include "sys/kauth.h"
#include "sys/uio.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"

struct buf;
struct componentname;
struct dirlookup_result;
struct ext2fs_direct;
struct fid;
struct genfs_rename_ops;
struct genfsops;
struct lwp;
struct mount;
struct pool_cache;
struct statvfs;
struct sysctllog;
struct ufs_mount_state;
struct ufs_ops;
struct vfsops;
struct vnode;
struct vnodeopv_desc;

// Block-allocation flags of ext2fs_balloc.
#define BALLOC_CLRBUF 1  // a buffer for a new block comes back zero-filled
#define BALLOC_SYNC 2    // changed indirect blocks are written synchronously

// A group allocator that ext2fs_hashalloc runs over the groups: a block or
// inode number, 0 when the group has none.
typedef ufs_daddr_t (*ext2fs_allocator_t)(struct inode* ip, int cg, ufs_daddr_t pref, int size);

// The mount's ext2 state as seen from an inode or a mount state.
inline struct ext2fs_state* ITOE2FS(const struct inode* ip) { return ip->i_e2fs; }
inline struct ext2fs_dinode* ITOE2DI(const struct inode* ip) { return ip->i_din.e2fs_din; }

extern "C" {

// ---- operation tables ----
extern struct vfsops ext2fs_vfsops;
extern const struct vnodeopv_desc* const ext2fs_vnodeopv_descs[];
extern const struct vnodeopv_desc ext2fs_vnodeop_opv_desc;
extern const struct vnodeopv_desc ext2fs_specop_opv_desc;
extern const struct vnodeopv_desc ext2fs_fifoop_opv_desc;
extern int (**ext2fs_vnodeop_p)(void*);
extern int (**ext2fs_specop_p)(void*);
extern int (**ext2fs_fifoop_p)(void*);
extern const struct ufs_ops ext2fs_ufsops;
extern const struct genfsops ext2fs_genfsops;
extern const struct genfs_rename_ops ext2fs_genfs_rename_ops;

// In-core inodes ("ext2fsinopl") and 128-byte dinode copies ("ext2dinopl"),
// made by ext2fs_init.
extern struct pool_cache* ext2fs_inode_pool;
extern struct pool_cache* ext2fs_dinode_pool;
extern struct sysctllog* ext2fs_sysctl_log;
// The last generation number given out; changed without a lock.
extern uint32_t ext2gennumber;

// ---- on-disk format (ext2fs_format.cpp) ----
// 0, EINVAL or EROFS for a superblock image about to be used.
[[nodiscard]] int ext2fs_checksb(const struct ext2fs_superblock* sb, int ronly);
// EINVAL when the geometry would divide by zero or reach past a device of
// devsize 512-byte sectors (0: not known).
[[nodiscard]] int ext2fs_checkgeom(const struct ext2fs_superblock* sb, uint64_t devsize);
// Fills the derived fields of fs from its superblock copy.
void ext2fs_compute_geometry(struct ext2fs_state* fs);
// Whether group g holds a copy of the superblock and descriptors.
bool ext2fs_cg_has_sb(const struct ext2fs_state* fs, uint32_t g);
// Groups holding a copy, out of the first ncg.
uint32_t ext2fs_sb_copies(const struct ext2fs_state* fs, uint32_t ncg);

// ---- mounting and file-system state (ext2fs_vfsops.cpp) ----
int ext2fs_mount(struct mount* mp, const char* path, void* data, size_t* data_len);
int ext2fs_mountfs(struct vnode* devvp, struct mount* mp);
int ext2fs_mountroot(void);
int ext2fs_reload(struct mount* mp, kauth_cred_t cred, struct lwp* l);
int ext2fs_unmount(struct mount* mp, int mntflags);
int ext2fs_flushfiles(struct mount* mp, int flags);
int ext2fs_sync(struct mount* mp, int waitfor, kauth_cred_t cred);
bool ext2fs_sync_selector(void* cl, struct vnode* vp) REQUIRES(*vp->v_interlock);
// waitfor 1 (MNT_WAIT): synchronous, else asynchronous.
int ext2fs_sbupdate(struct ufs_mount_state* ump, int waitfor);
int ext2fs_cgupdate(struct ufs_mount_state* ump, int waitfor);
int ext2fs_statvfs(struct mount* mp, struct statvfs* sbp);
void ext2fs_init(void);
void ext2fs_reinit(void);
void ext2fs_done(void);
int ext2fs_modcmd(int cmd, void* arg);

// ---- block and inode allocation (ext2fs_alloc.cpp) ----
int ext2fs_alloc(struct inode* ip, ufs_daddr_t lbn, ufs_daddr_t bpref, kauth_cred_t cred, ufs_daddr_t* bnp);
ufs_daddr_t ext2fs_blkpref(struct inode* ip, ufs_daddr_t lbn, int indx, const uint32_t* bap);
void ext2fs_blkfree(struct inode* ip, ufs_daddr_t bno);
int ext2fs_valloc(struct vnode* pvp, int mode, kauth_cred_t cred, struct vnode** vpp);
int ext2fs_vfree(struct vnode* pvp, ino_t ino, int mode);
ufs_daddr_t ext2fs_hashalloc(struct inode* ip, int cg, ufs_daddr_t pref, int size, ext2fs_allocator_t allocator);
ufs_daddr_t ext2fs_alloccg(struct inode* ip, int cg, ufs_daddr_t bpref, int size);
ufs_daddr_t ext2fs_nodealloccg(struct inode* ip, int cg, ufs_daddr_t ipref, int mode);
// The volume's contents are known to be wrong: prints the message and, on a
// writable mount, marks s_state with E2FS_STATE_ERRORS (e2s_modified set).
// Returns EIO for the caller to fail the operation with.
int ext2fs_fserr_corrupt(struct ext2fs_state* fs, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- block mapping and truncation (ext2fs_bmap.cpp, ext2fs_balloc.cpp,
// ext2fs_truncate.cpp) ----
int ext2fs_bmap(void* v);
int ext2fs_balloc(struct inode* ip, ufs_daddr_t bn, int size, kauth_cred_t cred, struct buf** bpp, int flags);
int ext2fs_gop_alloc(struct vnode* vp, off_t off, off_t len, int flags, kauth_cred_t cred);
int ext2fs_truncate(struct vnode* vp, off_t length, int ioflag, kauth_cred_t cred);
int ext2fs_indirtrunc(struct inode* ip, ufs_daddr_t lbn, ufs_daddr_t dbn, ufs_daddr_t lastbn, int level,
                      int64_t* countp);

// ---- directories (ext2fs_lookup.cpp) ----
int ext2fs_lookup(void* v);
int ext2fs_readdir(void* v);
int ext2fs_direnter(struct inode* ip, struct vnode* dvp, const struct dirlookup_result* ulr,
                    struct componentname* cnp);
int ext2fs_dirremove(struct vnode* dvp, const struct dirlookup_result* ulr, struct componentname* cnp);
int ext2fs_dirrewrite(struct inode* dp, const struct dirlookup_result* ulr, struct inode* ip,
                      struct componentname* cnp);
int ext2fs_dirempty(struct inode* ip, ino_t parentino, kauth_cred_t cred);
int ext2fs_blkatoff(struct vnode* vp, off_t offset, char** res, struct buf** bpp);
// Non-zero when the entry at entryoffsetinblock does not fit its block.
int ext2fs_dirbadentry(struct vnode* dp, struct ext2fs_direct* de, int entryoffsetinblock);

// ---- vnode operations (ext2fs_vnops.cpp) ----
int ext2fs_open(void* v);
int ext2fs_access(void* v);
int ext2fs_getattr(void* v);
int ext2fs_setattr(void* v);
int ext2fs_fsync(void* v);
int ext2fs_readlink(void* v);
int ext2fs_advlock(void* v);

// ---- in-core inodes (ext2fs_node.cpp) ----
int ext2fs_loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len, const void** new_key);
int ext2fs_vinit(struct mount* mp, int (**specops)(void*), int (**fifoops)(void*), struct vnode** vpp);
void ext2fs_set_inode_guid(struct inode* ip);
void ext2fs_itimes(struct inode* ip, const struct timespec* acc, const struct timespec* mod,
                   const struct timespec* cre);
int ext2fs_update(struct vnode* vp, const struct timespec* acc, const struct timespec* mod, int updflags);
int ext2fs_inactive(void* v);
int ext2fs_reclaim(void* v);
int ext2fs_vptofh(struct vnode* vp, struct fid* fhp, size_t* fh_size);
int ext2fs_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp);

// ---- namespace operations (ext2fs_nameops.cpp) ----
int ext2fs_makeinode(int mode, struct vnode* dvp, struct vnode** vpp, struct componentname* cnp);
int ext2fs_create(void* v);
int ext2fs_mknod(void* v);
int ext2fs_symlink(void* v);
int ext2fs_mkdir(void* v);
int ext2fs_rmdir(void* v);
int ext2fs_remove(void* v);
int ext2fs_link(void* v);

// ---- file read and write (ext2fs_readwrite.cpp) ----
int ext2fs_read(void* v);
int ext2fs_write(void* v);

// ---- rename (ext2fs_rename.cpp) ----
int ext2fs_rename(void* v);
int ext2fs_sane_rename(struct vnode* fdvp, struct componentname* fcnp, struct vnode* tdvp,
                       struct componentname* tcnp, kauth_cred_t cred, bool posixly_correct);
bool ext2fs_gro_directory_empty_p(struct mount* mp, kauth_cred_t cred, struct vnode* vp, struct vnode* dvp);
int ext2fs_gro_rename_check_possible(struct mount* mp, struct vnode* fdvp, struct vnode* fvp, struct vnode* tdvp,
                                     struct vnode* tvp);
int ext2fs_gro_rename_check_permitted(struct mount* mp, kauth_cred_t cred, struct vnode* fdvp, struct vnode* fvp,
                                      struct vnode* tdvp, struct vnode* tvp);
int ext2fs_gro_remove_check_possible(struct mount* mp, struct vnode* dvp, struct vnode* vp);
int ext2fs_gro_remove_check_permitted(struct mount* mp, kauth_cred_t cred, struct vnode* dvp, struct vnode* vp);
int ext2fs_gro_rename(struct mount* mp, kauth_cred_t cred, struct vnode* fdvp, struct componentname* fcnp,
                      void* fde, struct vnode* fvp, struct vnode* tdvp, struct componentname* tcnp, void* tde,
                      struct vnode* tvp);
int ext2fs_gro_remove(struct mount* mp, kauth_cred_t cred, struct vnode* dvp, struct componentname* cnp, void* de,
                      struct vnode* vp);
int ext2fs_gro_lookup(struct mount* mp, struct vnode* dvp, struct componentname* cnp, void* de_ret,
                      struct vnode** vp_ret);
int ext2fs_gro_genealogy(struct mount* mp, kauth_cred_t cred, struct vnode* fdvp, struct vnode* tdvp,
                         struct vnode** intermediate_node_ret);
int ext2fs_gro_lock_directory(struct mount* mp, struct vnode* vp);
}
