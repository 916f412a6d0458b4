// FAT nodes: a vnode's private data, keyed by where its directory entry
// lies (a FAT volume has no inode numbers); with the node, directory,
// vnode and name-space routines.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/timespec.h>

#include "fs/msdosfs/direntry.h"
#include "fs/msdosfs/fat.h"
#include "fs/msdosfs/msdosfsmount.h"
#include "sys/kauth.h"
#include "sys/vnode.h"
#include "vfs/miscfs/genfs/genfs_node.h"

struct buf;
struct componentname;
struct lockf;
struct pool_cache;
struct vnodeopv_desc;

// The vnode cache key.  A directory is keyed by its own first cluster and
// offset 0 (its "." entry); the root by (0 or the FAT32 root cluster,
// MSDOSFSROOT_OFS).
struct denode_key {
    uint32_t dk_dirclust;  // cluster of the entry's directory block; 0: the fixed root area
    uint32_t dk_diroffset;  // byte offset of the entry in that cluster (or root area)
    uintptr_t dk_dirgen;    // 0 while the entry exists; the node's address after its removal
};
#if defined(__arm__)
static_assert(sizeof(struct denode_key) == 12, "a FAT node key is 12 bytes");
#endif

// flags.
#define DN_UPDATE 0x1    // modification time to be set
#define DN_CREATE 0x2    // creation time to be set
#define DN_ACCESS 0x4    // access date to be set
#define DN_MODIFIED 0x8  // the entry must be written
#define DN_RENAME 0x10   // a rename is moving this directory

// One per node, from the pool "msdosnopl".  Fields other than the key
// change under the vnode lock.
struct denode {
    struct genfs_node de_gnode;  // first: v_data is also the genfs node
    struct vnode* vnode;
    struct vnode* devvp;  // referenced while the node lives
    uint32_t flags;       // DN_*
    dev_t dev;
    struct denode_key key;
    uint32_t found_offset;  // set by a lookup on a directory node
    uint32_t found_slots;   // likewise: long-name slots before it
    int32_t refcount;       // 1 while the entry exists, 0 after its removal
    struct msdosfs_volume* volume;
    struct lockf* lock_list;
    uint8_t name[11];
    uint8_t attributes;
    uint8_t create_hundredths;
    uint16_t create_time, create_date;
    uint16_t access_date;
    uint16_t modify_time, modify_date;
    uint32_t start_cluster;  // 0: none
    uint32_t file_size;      // for directories the chain length in bytes
    struct fatcache cluster_cache[FC_SIZE];
    // File clusters run_frcn .. run_frcn + run_len - 1 lie in a row on the
    // disk from volume cluster run_fsrcn: a sequential read maps them
    // without a FAT block per cluster.  fc_purge empties it with the cache.
    uint32_t run_frcn, run_fsrcn, run_len;
};

inline struct denode* VTODE(const struct vnode* vp) { return static_cast<struct denode*>(vp->v_data); }
inline struct vnode* DETOV(const struct denode* dep) { return dep->vnode; }

// Whether dep is the root directory.
inline bool de_isroot(const struct denode* dep) { return dep->key.dk_diroffset == MSDOSFSROOT_OFS; }

// msdosfs_update's flags.
#define UPDATE_WAIT 1
#define UPDATE_DIROP 2

extern "C" {

// ---- operation tables ----
extern int (**msdosfs_vnodeop_p)(void*);
extern const struct vnodeopv_desc msdosfs_vnodeop_opv_desc;
extern const struct vnodeopv_desc* const msdosfs_vnodeopv_descs[];
extern const struct genfsops msdosfs_genfsops;

// ---- nodes ----
void msdosfs_init(void);
void msdosfs_reinit(void);
void msdosfs_done(void);
[[nodiscard]] int deget(struct msdosfs_volume* vol, uint32_t dirclust, uint32_t diroffset, struct vnode** vpp);
[[nodiscard]] int deupdat(struct denode* dep, int waitfor);
[[nodiscard]] int msdosfs_update(struct vnode* vp, const struct timespec* acc, const struct timespec* mod, int flags);
void msdosfs_detimes(struct denode* dep, const struct timespec* acc, const struct timespec* mod,
                     const struct timespec* cre, int gmtoff);
[[nodiscard]] int deextend(struct denode* dep, uint32_t length, kauth_cred_t cred);
[[nodiscard]] int detrunc(struct denode* dep, uint32_t length, int flags, kauth_cred_t cred);
int msdosfs_gop_alloc(struct vnode* vp, off_t off, off_t len, int flags, kauth_cred_t cred);
void msdosfs_gop_markupdate(struct vnode* vp, int flags);
int msdosfs_inactive(void* v);
int msdosfs_reclaim(void* v);

// ---- file-handle registry ----
int msdosfs_fh_enter(struct msdosfs_volume* vol, uint32_t dirclust, uint32_t diroff, uint32_t* genp);
int msdosfs_fh_lookup(struct msdosfs_volume* vol, uint32_t dirclust, uint32_t diroff, uint32_t* genp);
int msdosfs_fh_remove(struct msdosfs_volume* vol, uint32_t dirclust, uint32_t diroff);
void msdosfs_fh_destroy(struct msdosfs_volume* vol);

// ---- directories ----
int msdosfs_lookup(void* v);
[[nodiscard]] int createde(struct denode* dep, struct denode* ddep, struct denode** depp, struct componentname* cnp);
[[nodiscard]] int removede(struct denode* pdep, struct denode* dep);
int dosdirempty(struct denode* dep);
[[nodiscard]] int doscheckpath(struct denode* source, struct denode* target);
[[nodiscard]] int readep(struct msdosfs_volume* vol, uint32_t dirclust, uint32_t dirofs, struct buf** bpp,
                         struct direntry** epp);
[[nodiscard]] int readde(struct denode* dep, struct buf** bpp, struct direntry** epp);

// ---- vnode operations ----
int msdosfs_create(void* v);
int msdosfs_close(void* v);
int msdosfs_access(void* v);
int msdosfs_getattr(void* v);
int msdosfs_setattr(void* v);
int msdosfs_read(void* v);
int msdosfs_write(void* v);
int msdosfs_fsync(void* v);
int msdosfs_remove(void* v);
int msdosfs_rename(void* v);
int msdosfs_mkdir(void* v);
int msdosfs_rmdir(void* v);
int msdosfs_readdir(void* v);
int msdosfs_bmap(void* v);
int msdosfs_strategy(void* v);
int msdosfs_print(void* v);
int msdosfs_pathconf(void* v);
int msdosfs_advlock(void* v);

}  // extern "C"
