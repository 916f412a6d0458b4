// Weak placeholders while the file system is assembled; the lead removes this file once every routine has its definition.
// Routines with marked stand-ins (journal, snapshots, quotas, extended
// attributes) have none here: two weak definitions would leave the choice
// to the link order.

#include <stddef.h>
#include <stdint.h>

#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "vfs/miscfs/genfs/genfs_rename.h"

extern "C" {
// Supplies a weak definition for each FFS and UFS name below, so references to them link even with
// no strong definition present; where the link contains a strong one, it silently wins. Apart from
// ufs_extattr_autocreate and mastertemplate, the data starts zeroed. The functions do no work and
// touch no argument: int routines return EOPNOTSUPP, those returning a block or inode number
// return 0, ffs_discard_init returns null, and void and bool routines panic because they cannot
// report an error. All names have C linkage, so the linker matches by name alone and does not
// notice differing parameter types.
__attribute__((weak)) struct vfsops ffs_vfsops = {};
__attribute__((weak)) int ffs_initcount = 0;
__attribute__((weak)) int ffs_log_changeopt = 0;
// The extern on an initialized const is deliberate C++: a namespace-scope const otherwise defaults
// to internal linkage, even inside an extern "C" block, and a weak symbol must be external. The
// same holds for the other const tables here. Nine elements give valid indexes 0 to 8.
__attribute__((weak)) extern const int inside[9] = {};
__attribute__((weak)) extern const int around[9] = {};
// There is one entry for each value of a byte, so any uint8_t can index the table without a range
// check. Changing the size would break that.
__attribute__((weak)) extern const uint8_t fragtbl8[256] = {};
__attribute__((weak)) extern const uint8_t fragtbl124[256] = {};
// The empty initializer leaves nine null pointers and does not refer to fragtbl8 or fragtbl124, so
// a slot may be dereferenced only when a strong table has replaced this one.
__attribute__((weak)) extern const uint8_t* const fragtbl[9] = {};
__attribute__((weak)) int ufs_initcount = 0;
__attribute__((weak)) int dirchk = 0;
__attribute__((weak)) int ufs_dirrablks = 0;
// Each callback slot is null. The ufs_gro_ routines further down exist as symbols of their own but
// are not entered in this table.
__attribute__((weak)) extern const struct genfs_rename_ops ufs_genfs_rename_ops = {};
// The one scalar here with a nonzero start, so a strong definition that omits the initializer
// would change the value from 1024 to 0.
__attribute__((weak)) int ufs_extattr_autocreate = 1024;
// The two records must fill exactly one directory block. "." takes 12 bytes: an 8-byte header
// (inode number 4, record length 2, type 1, name length 1) plus the name and its NUL padded to 4.
// ".." owns the rest; with a 512-byte DIRBLKSIZ that is 500, and 12 + 500 = 512. Both inode
// numbers are 0, which marks an unused entry in UFS, so a copy needs the real numbers filled in
// before it names anything.
__attribute__((weak)) extern const struct dirtemplate mastertemplate = {
    0, 12, DT_DIR, 1, ".", 0, DIRBLKSIZ - 12, DT_DIR, 2, "..",
};

// A bool has no spare value for an error: true or false would both be taken as an answer about the
// map. Hence the panic, after which no return statement is needed because panic does not come
// back.
__attribute__((weak)) bool ffs_isblock(const struct fs* fs, const uint8_t* map, int32_t h) { panic("ffs_isblock: not built yet"); }
__attribute__((weak)) bool ffs_isfreeblock(const struct fs* fs, const uint8_t* map, int32_t h) { panic("ffs_isfreeblock: not built yet"); }
__attribute__((weak)) void ffs_setblock(const struct fs* fs, uint8_t* map, int32_t h) { panic("ffs_setblock: not built yet"); }
__attribute__((weak)) void ffs_clrblock(const struct fs* fs, uint8_t* map, int32_t h) { panic("ffs_clrblock: not built yet"); }
__attribute__((weak)) void ffs_fragacct(const struct fs* fs, int fragmap, uint32_t fraglist[], int cnt) { panic("ffs_fragacct: not built yet"); }
__attribute__((weak)) void ffs_clusteracct(struct fs* fs, struct cg* cgp, int32_t blkno, int cnt) { panic("ffs_clusteracct: not built yet"); }
__attribute__((weak)) void ffs_load_inode(struct buf* bp, struct inode* ip, struct fs* fs, ino_t ino) { panic("ffs_load_inode: not built yet"); }
// Returns before *bpp is written, so the caller may look at the buffer pointer only after a result
// of 0. The other routines here with output parameters behave the same way.
__attribute__((weak)) int ffs_getblk(struct vnode* vp, ufs_daddr_t lblkno, ufs_daddr_t blkno, int size, bool clearbuf, struct buf** bpp) { return EOPNOTSUPP; }
// The block number travels through bnp and the return value is purely an errno, unlike the
// ffs_alloccg family, whose return value is the block number itself.
__attribute__((weak)) int ffs_alloc(struct inode* ip, ufs_daddr_t lbn, ufs_daddr_t bpref, int size, int flags, kauth_cred_t cred, ufs_daddr_t* bnp) { return EOPNOTSUPP; }
// Two outputs, the buffer and the block number, stay unwritten on the error return; neither may be
// released or recorded by the caller.
__attribute__((weak)) int ffs_realloccg(struct inode* ip, ufs_daddr_t lbprev, ufs_daddr_t bpref, int osize, int nsize, kauth_cred_t cred, struct buf** bpp, ufs_daddr_t* blknop) { return EOPNOTSUPP; }
// The UFS1 and UFS2 variants differ in the type of bap, because on-disk block pointers are 32 bits
// wide in UFS1 and 64 bits in UFS2. Passing the wrong width would misread the array. A result of 0
// expresses no preference.
__attribute__((weak)) ufs_daddr_t ffs_blkpref_ufs1(struct inode* ip, ufs_daddr_t lbn, int indx, int flags, int32_t* bap) { return 0; }
__attribute__((weak)) ufs_daddr_t ffs_blkpref_ufs2(struct inode* ip, ufs_daddr_t lbn, int indx, int flags, int64_t* bap) { return 0; }
// There is no errno in this result: 0 is the FFS convention for "nothing allocated", so a caller
// must test for 0 before using it as a block number.
__attribute__((weak)) ufs_daddr_t ffs_hashalloc(struct inode* ip, uint32_t cg, ufs_daddr_t pref, int size, int flags, ffs_allocator_t allocator) { return 0; }
// Shares its parameter and return types with ffs_nodealloccg, where the fourth argument is a mode
// instead of a size. A change to one signature has to be made to the other if both are to stay
// usable through a single function pointer type.
__attribute__((weak)) ufs_daddr_t ffs_alloccg(struct inode* ip, uint32_t cg, ufs_daddr_t bpref, int size, int flags) { return 0; }
__attribute__((weak)) ufs_daddr_t ffs_alloccgblk(struct inode* ip, struct cg* cgp, ufs_daddr_t bpref, int flags) { return 0; }
__attribute__((weak)) int32_t ffs_mapsearch(struct fs* fs, struct cg* cgp, ufs_daddr_t bpref, int allocsiz) { return 0; }
__attribute__((weak)) void ffs_fserr(struct fs* fs, uid_t uid, const char* text) { panic("ffs_fserr: not built yet"); }
__attribute__((weak)) void ffs_blkfree(struct fs* fs, struct vnode* devvp, ufs_daddr_t bno, long size, ino_t inum) { panic("ffs_blkfree: not built yet"); }
__attribute__((weak)) void ffs_blkfree_cg(struct fs* fs, struct vnode* devvp, ufs_daddr_t bno, long size) { panic("ffs_blkfree_cg: not built yet"); }
__attribute__((weak)) void ffs_blkfree_snap(struct fs* fs, struct vnode* snapvp, ufs_daddr_t bno, long size, ino_t inum) { panic("ffs_blkfree_snap: not built yet"); }
__attribute__((weak)) void ffs_blkfree_common(struct ufs_mount_state* ump, struct fs* fs, uint64_t dev, struct buf* bp, ufs_daddr_t bno, long size, bool devvp_is_snapshot) { panic("ffs_blkfree_common: not built yet"); }
// The int serves as a truth value in FFS, nonzero meaning that the block must not be freed or
// used, so EOPNOTSUPP makes a caller reject the block.
__attribute__((weak)) int ffs_check_bad_allocation(const char* func, struct fs* fs, ufs_daddr_t bno, long size, uint64_t dev, ino_t inum) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_blkalloc(struct inode* ip, ufs_daddr_t bno, long size) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_blkalloc_ump(struct ufs_mount_state* ump, ufs_daddr_t bno, long size) { return EOPNOTSUPP; }
// Null equals what ms_discard holds in a freshly zero-filled mount state, so it reads as "no
// discard queue" and not as an error code.
__attribute__((weak)) struct ffs_discard_queue* ffs_discard_init(struct vnode* devvp, struct fs* fs) { return nullptr; }
__attribute__((weak)) void ffs_discard_finish(struct ffs_discard_queue* queue, int flags) { panic("ffs_discard_finish: not built yet"); }
// The parameter list is that of a kernel workqueue callback, which runs detached from whoever
// queued the work; with no caller to return an error to, it panics.
__attribute__((weak)) void ffs_discardcb(struct work* wk, void* arg) { panic("ffs_discardcb: not built yet"); }
__attribute__((weak)) void ffs_blkfree_td(struct fs* fs, struct ffs_discard_range* range) { panic("ffs_blkfree_td: not built yet"); }
// The signature is that of the uo_valloc slot in ufs_ops, reached through UFS_VALLOC. On the error
// return no vnode is locked or referenced, so the caller has nothing to release.
__attribute__((weak)) int ffs_valloc(struct vnode* pvp, int mode, kauth_cred_t cred, struct vnode** vpp) { return EOPNOTSUPP; }
// Inode number 0 is never a real inode in UFS, so 0 can signal that the group yielded none.
__attribute__((weak)) ufs_daddr_t ffs_nodealloccg(struct inode* ip, uint32_t cg, ufs_daddr_t ipref, int mode, int flags) { return 0; }
__attribute__((weak)) int ffs_vfree(struct vnode* vp, ino_t ino, int mode) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_freefile(struct mount* mp, ino_t ino, int mode) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_freefile_snap(struct fs* fs, struct vnode* snapvp, ino_t ino, int mode) { return EOPNOTSUPP; }
__attribute__((weak)) bool ffs_checkfreefile(struct fs* fs, struct vnode* devvp, ino_t ino) { panic("ffs_checkfreefile: not built yet"); }
__attribute__((weak)) int ffs_balloc(struct vnode* vp, off_t off, int size, kauth_cred_t cred, int flags, struct buf** bpp) { return EOPNOTSUPP; }
// Fits the uo_itimes slot, which returns void; UFS_ITIMES callers therefore get no error to check.
__attribute__((weak)) void ffs_itimes(struct inode* ip, const struct timespec* acc, const struct timespec* mod, const struct timespec* cre) { panic("ffs_itimes: not built yet"); }
// UFS_UPDATE passes this result on, but UFS_WAPBL_UPDATE casts it to void. Code that must know
// whether the inode was written has to use UFS_UPDATE directly.
__attribute__((weak)) int ffs_update(struct vnode* vp, const struct timespec* acc, const struct timespec* mod, int updflags) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_truncate(struct vnode* vp, off_t length, int ioflag, kauth_cred_t cred) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_indirtrunc(struct inode* ip, ufs_daddr_t lbn, ufs_daddr_t dbn, ufs_daddr_t lastbn, int level, int64_t* countp) { return EOPNOTSUPP; }
// Vnode operations share one shape: a single untyped pointer to an argument structure and an errno
// result. That lets them sit in one operations vector, at the price that the compiler cannot check
// which structure is passed.
__attribute__((weak)) int ffs_read(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_write(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_fsync(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_full_fsync(struct vnode* vp, int flags) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_spec_fsync(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_reclaim(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_mount(struct mount* mp, const char* path, void* data, size_t* data_len) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_mountfs(struct vnode* devvp, struct mount* mp, struct lwp* l) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_reload(struct mount* mp, kauth_cred_t cred, struct lwp* l) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_unmount(struct mount* mp, int mntflags) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_flushfiles(struct mount* mp, int flags, struct lwp* l) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_sync(struct mount* mp, int waitfor, kauth_cred_t cred) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_statvfs(struct mount* mp, struct statvfs* sbp) { return EOPNOTSUPP; }
// *new_key stays unset on this error, so the caller must not treat the vnode as loaded or use the
// key.
__attribute__((weak)) int ffs_loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len, const void** new_key) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_vptofh(struct vnode* vp, struct fid* fhp, size_t* fh_size) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_sbupdate(struct ufs_mount_state* ump, int waitfor) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_cgupdate(struct ufs_mount_state* ump, int waitfor) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_mountroot(void) { return EOPNOTSUPP; }
__attribute__((weak)) void ffs_init(void) { panic("ffs_init: not built yet"); }
__attribute__((weak)) void ffs_reinit(void) { panic("ffs_reinit: not built yet"); }
__attribute__((weak)) void ffs_done(void) { panic("ffs_done: not built yet"); }
__attribute__((weak)) int ffs_modcmd(int cmd, void* arg) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_suspendctl(struct mount* mp, int cmd) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_vfs_fsync(struct vnode* vp, int flags) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_extattrctl(struct mount* mp, int cmd, struct vnode* vp, int attrnamespace, const char* attrname) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_snapshot_cb(kauth_cred_t cred, kauth_action_t action, void* cookie, void* arg0, void* arg1, void* arg2, void* arg3) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_lookup(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_create(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_whiteout(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_mknod(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_open(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_close(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_access(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_getattr(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_setattr(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_remove(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_link(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_rename(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_mkdir(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_rmdir(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_symlink(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_readdir(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_readlink(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_inactive(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_bmap(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_strategy(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_print(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_pathconf(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_advlock(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufsspec_read(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufsspec_write(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufsspec_close(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufsfifo_read(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufsfifo_write(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int ufsfifo_close(void* v) { return EOPNOTSUPP; }
__attribute__((weak)) int vn_fifo_bypass(void* v) { return EOPNOTSUPP; }
// The new vnode comes back only through vpp, which is untouched here; a caller must check the
// result before attaching or unlocking it.
__attribute__((weak)) int ufs_makeinode(int mode, struct vnode* dvp, const struct dirlookup_result* ulr, struct vnode** vpp, struct componentname* cnp) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_start(struct mount* mp, int flags) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_root(struct mount* mp, struct vnode** vpp) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_vget(struct mount* mp, uint64_t ino, struct vnode** vpp) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_quotactl(struct mount* mp, struct quotactl_args* args) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp) { return EOPNOTSUPP; }
__attribute__((weak)) void ufs_init(void) { panic("ufs_init: not built yet"); }
__attribute__((weak)) void ufs_reinit(void) { panic("ufs_reinit: not built yet"); }
__attribute__((weak)) void ufs_done(void) { panic("ufs_done: not built yet"); }
__attribute__((weak)) int ufs_getlbns(struct vnode* vp, ufs_daddr_t bn, struct indir* ap, int* nump) { return EOPNOTSUPP; }
// Takes the adjacency test as a function pointer, so the file system decides which disk blocks
// count as contiguous; ufs_issequential below is a test of that kind.
__attribute__((weak)) int ufs_bmaparray(struct vnode* vp, ufs_daddr_t bn, ufs_daddr_t* bnp, struct indir* ap, int* nump, int* runp, ufs_issequential_t is_sequential) { return EOPNOTSUPP; }
__attribute__((weak)) bool ufs_issequential(const struct ufs_mount_state* ump, ufs_daddr_t a, ufs_daddr_t b) { panic("ufs_issequential: not built yet"); }
__attribute__((weak)) int ufs_reclaim(struct vnode* vp) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_truncate(struct vnode* vp, uint64_t newsize, kauth_cred_t cred) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_balloc_range(struct vnode* vp, off_t off, off_t len, kauth_cred_t cred, int flags) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_direnter(struct vnode* dvp, const struct dirlookup_result* ulr, struct vnode* tvp, struct direct* dirp, struct componentname* cnp, struct buf* newdirbp) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_dirremove(struct vnode* dvp, const struct dirlookup_result* ulr, struct inode* ip, int flags, int isrmdir) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_dirrewrite(struct inode* dp, off_t offset, struct inode* oip, ino_t newinum, int newtype, int isrmdir, int iflags) { return EOPNOTSUPP; }
__attribute__((weak)) void ufs_makedirentry(struct inode* ip, struct componentname* cnp, struct direct* newdirp) { panic("ufs_makedirentry: not built yet"); }
__attribute__((weak)) int ufs_dirempty(struct inode* ip, ino_t parentino, kauth_cred_t cred) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_blkatoff(struct vnode* vp, off_t offset, char** res, struct buf** bpp, bool modify) { return EOPNOTSUPP; }
__attribute__((weak)) void ufs_dirbad(struct inode* ip, off_t offset, const char* how) { panic("ufs_dirbad: not built yet"); }
// In UFS directory code a nonzero result means a malformed entry, so EOPNOTSUPP counts as "bad"
// and not as a pass.
__attribute__((weak)) int ufs_dirbadentry(struct vnode* dp, struct direct* ep, int entryoffsetinblk) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_sane_rename(struct vnode* fdvp, struct componentname* fcnp, struct vnode* tdvp, struct componentname* tcnp, kauth_cred_t cred, bool posixly_correct) { return EOPNOTSUPP; }
__attribute__((weak)) bool ufs_gro_directory_empty_p(struct mount* mp, kauth_cred_t cred, struct vnode* vp, struct vnode* dvp) { panic("ufs_gro_directory_empty_p: not built yet"); }
__attribute__((weak)) int ufs_gro_rename_check_possible(struct mount* mp, struct vnode* fdvp, struct vnode* fvp, struct vnode* tdvp, struct vnode* tvp) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_gro_rename_check_permitted(struct mount* mp, kauth_cred_t cred, struct vnode* fdvp, struct vnode* fvp, struct vnode* tdvp, struct vnode* tvp) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_gro_remove_check_possible(struct mount* mp, struct vnode* dvp, struct vnode* vp) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_gro_remove_check_permitted(struct mount* mp, kauth_cred_t cred, struct vnode* dvp, struct vnode* vp) { return EOPNOTSUPP; }
// The directory entry position goes out through an untyped de_ret. The genfs rename code hands the
// same storage back as fde or tde to ufs_gro_rename and as de to ufs_gro_remove, so these routines
// must agree on its real type; the compiler cannot check it.
__attribute__((weak)) int ufs_gro_lookup(struct mount* mp, struct vnode* dvp, struct componentname* cnp, void* de_ret, struct vnode** vp_ret) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_gro_lock_directory(struct mount* mp, struct vnode* vp) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_gro_genealogy(struct mount* mp, kauth_cred_t cred, struct vnode* fdvp, struct vnode* tdvp, struct vnode** intermediate_node_ret) { return EOPNOTSUPP; }
// Under the genfs rename protocol tvp is null when the target name does not exist, so tvp must be
// tested before use, while fvp is always a real vnode.
__attribute__((weak)) int ufs_gro_rename(struct mount* mp, kauth_cred_t cred, struct vnode* fdvp, struct componentname* fcnp, void* fde, struct vnode* fvp, struct vnode* tdvp, struct componentname* tcnp, void* tde, struct vnode* tvp) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_gro_remove(struct mount* mp, kauth_cred_t cred, struct vnode* dvp, struct componentname* cnp, void* de, struct vnode* vp) { return EOPNOTSUPP; }
}
