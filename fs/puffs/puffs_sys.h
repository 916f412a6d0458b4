// The kernel side of puffs: the mount's private record, the record of a
// message in flight, the node and the sop thread's orders, with every
// routine the puffs files offer each other.
//
// Lock order: mount lock (pmp_lock) before a message's lock (park_mtx);
// the sop lock (pmp_sopmtx) is taken without the mount lock.  A node's
// size lock (pn_sizemtx) is taken before the mount lock; its node lock
// (pn_mtx) is a leaf.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fs/puffs/puffs_msgif.h"
#include "fs/putter/putter.h"
#include "sys/condvar.h"
#include "sys/lock_annotations.h"
#include "sys/mutex.h"
#include "sys/select.h"
#include "vfs/miscfs/genfs/genfs_node.h"
#include "vfs/vfs_internal.h"

struct mount;
struct vnode;
struct componentname;
struct lockf;
struct puffs_mountinfo;
struct puffs_msgpark;

// ---- the mount (mnt_data)

inline constexpr uint8_t PUFFS_MOUNTING = 1;
inline constexpr uint8_t PUFFS_RUNNING = 2;
inline constexpr uint8_t PUFFS_DYING = 3;

template <class T>
struct puffs_tailhead {
    T* tqh_first;
    T** tqh_last;
};
template <class T>
struct puffs_tailentry {
    T* tqe_next;
    T** tqe_prev;
};

struct puffs_sopreq;

struct puffs_mountinfo {
    kmutex_t pmp_lock;
    struct puffs_mountargs pmp_args;  // as adjusted by mount
    puffs_tailhead<struct puffs_msgpark> pmp_msg_touser GUARDED_BY(pmp_lock);
    int pmp_msg_touser_count GUARDED_BY(pmp_lock);
    kcondvar_t pmp_msg_waiter_cv;  // "puffsget": readers wait for work
    size_t pmp_msg_maxsize;        // the server's largest message
    puffs_tailhead<struct puffs_msgpark> pmp_msg_replywait GUARDED_BY(pmp_lock);
    struct mount* pmp_mp;
    struct vnode* pmp_root GUARDED_BY(pmp_lock);
    puffs_cookie_t pmp_root_cookie;
    int pmp_root_vtype;  // enum vtype
    uint32_t pmp_root_vsize;
    uint64_t pmp_root_rdev;
    struct putter_channel* pmp_pi;
    unsigned pmp_refcount GUARDED_BY(pmp_lock);  // readers, waiters, close
    kcondvar_t pmp_refcount_cv;    // "puffsref"
    kcondvar_t pmp_unmounting_cv;  // "puffsum"
    uint8_t pmp_unmounting GUARDED_BY(pmp_lock);
    uint8_t pmp_status GUARDED_BY(pmp_lock);
    uint64_t pmp_nextmsgid GUARDED_BY(pmp_lock);

    kmutex_t pmp_sopmtx;
    kcondvar_t pmp_sopcv;  // "puffsop"
    int pmp_sopthrcount GUARDED_BY(pmp_sopmtx);
    puffs_tailhead<struct puffs_sopreq> pmp_sopfastreqs GUARDED_BY(pmp_sopmtx);
    puffs_tailhead<struct puffs_sopreq> pmp_sopnodereqs GUARDED_BY(pmp_sopmtx);

    uint8_t pmp_docompat;  // the server speaks the old message layout
    // The frame the server is reading (between getout and releaseout): it
    // is on neither queue, and the server's death must still end its wait.
    struct puffs_msgpark* pmp_msg_reading GUARDED_BY(pmp_lock);
};

#define MPTOPUFFSMP(mp) (static_cast<struct puffs_mountinfo*>((mp)->mnt_data))
#define PUFFS_USE_NAMECACHE(pmp) (((pmp)->pmp_args.pa_flags & PUFFS_MNT_NONAMECACHE) == 0)
#define PUFFS_USE_PAGECACHE(pmp) (((pmp)->pmp_args.pa_flags & PUFFS_MNT_NOPAGECACHE) == 0)
#define PUFFS_USE_FULLPNBUF(pmp) ((pmp)->pmp_args.pa_flags & PUFFS_MNT_FULLPATH)
#define PUFFS_USE_FS_TTL(pmp) ((pmp)->pmp_args.pa_flags & PUFFS_MNT_NAME_TTL)
#define PUFFS_USE_DOTDOTCACHE(pmp) ((pmp)->pmp_args.pa_flags & PUFFS_MNT_DOTDOT_CACHE)
#define PUFFS_USE_METAFLUSH(pmp) (((pmp)->pmp_args.pa_flags & PUFFS_MNT_NOMETAFLUSH) == 0)
// Whether the server implements vnode operation op (or takes them all).
#define EXISTSOP(pmp, op) \
    (((pmp)->pmp_args.pa_flags & PUFFS_MNT_ALLOPS) != 0 || (pmp)->pmp_args.pa_vnopmask[PUFFS_VN_##op] != 0)
// A server result the kernel may pass on.
#define PUFFS_ERRNO_OK(e) ((e) >= 0 && (e) <= 96)

// The file system acting for itself: the kernel's internal credential.
// It and the two "no credential" values (NOCRED, KAUTH_CRED_NONE) travel
// as kernel-internal credentials (puffs_credcvt).
#define PUFFS_FSCRED KAUTH_CRED_INTERNAL

// ---- a message in flight

inline constexpr int PARK_ABANDONED = 0x01;
inline constexpr int PARK_DONE = 0x02;
inline constexpr int PARK_ON_SENDQ = 0x04;
inline constexpr int PARK_ON_REPLYQ = 0x08;
inline constexpr int PARK_CALLBACK = 0x10;
inline constexpr int PARK_REPLY_WANTED = 0x20;
inline constexpr int PARK_LOCALFAIL = 0x40;

// Runs instead of waking a waiter, in the thread that writes the response
// (or handles server death); must not sleep on the server.
typedef void (*parkdone_fn)(struct puffs_mountinfo* pmp, struct puffs_msghdr* preq, void* arg);

struct puffs_msgpark {
    struct puffs_msghdr* park_preq;  // the buffer: header and arguments
    size_t park_copylen;             // bytes the server reads
    size_t park_maxlen;              // buffer size, the most a response carries
    void* park_creq;                 // old layout: the other buffer of the pair
    size_t park_creqlen;
    parkdone_fn park_done;
    void* park_donearg;
    int park_flags GUARDED_BY(park_mtx);
    int park_refcount GUARDED_BY(park_mtx);
    kcondvar_t park_cv;  // "puffsrpl"
    kmutex_t park_mtx;
    puffs_tailentry<struct puffs_msgpark> park_entries;  // touser or replywait
};

// ---- nodes

inline constexpr int PN_UNREFERENCED = 0x001;
inline constexpr int PN_RECYCLE = 0x002;
inline constexpr int PN_LAZYSYNC = 0x004;
inline constexpr int PN_NEEDINACT = 0x008;
inline constexpr int PN_MC_ATIME = 0x010;
inline constexpr int PN_MC_CTIME = 0x020;
inline constexpr int PN_MC_MTIME = 0x040;
inline constexpr int PN_MC_SIZE = 0x080;
inline constexpr int PN_EXPIRING = 0x100;
inline constexpr int PN_DIRECTREAD = 0x200;
inline constexpr int PN_DIRECTWRITE = 0x400;

// puffs_updatenode flags
inline constexpr int PUFFS_UPDATEATIME = 0x1;
inline constexpr int PUFFS_UPDATECTIME = 0x2;
inline constexpr int PUFFS_UPDATEMTIME = 0x4;
inline constexpr int PUFFS_UPDATESIZE = 0x8;

// update_va flags
inline constexpr int SETATTR_CHSIZE = 0x1;
// dosetattr flags
inline constexpr int SETATTR_ASYNC = 0x2;

// Undo kinds of puffs_abortbutton
inline constexpr int PUFFS_ABORT_LOOKUP = 1;
inline constexpr int PUFFS_ABORT_CREATE = 2;
inline constexpr int PUFFS_ABORT_MKNOD = 3;
inline constexpr int PUFFS_ABORT_MKDIR = 4;
inline constexpr int PUFFS_ABORT_SYMLINK = 5;


struct puffs_pnode {
    struct genfs_node pn_gnode;
    kmutex_t pn_mtx;
    int pn_refcount GUARDED_BY(pn_mtx);
    int pn_nlookup;
    puffs_cookie_t pn_cookie;  // also the vnode-cache key
    struct vnode* pn_vp;
    int pn_stat;
    struct selinfo pn_sel;
    uint16_t pn_revents GUARDED_BY(pn_mtx);
    struct timespec pn_mc_atime;
    struct timespec pn_mc_ctime;
    struct timespec pn_mc_mtime;
    uint64_t pn_mc_size;
    uint64_t pn_serversize;
    struct lockf* pn_lockf;
    kmutex_t pn_sizemtx;
    int pn_cn_timeout;  // ticks
    int pn_cn_grace;
    int pn_va_timeout;
    struct vattr* pn_va_cache;
    struct vnode* pn_parent;
};

#define VPTOPP(vp) (static_cast<struct puffs_pnode*>((vp)->v_data))
#define VPTOPNC(vp) (VPTOPP(vp)->pn_cookie)
#define VPTOPUFFSMP(vp) MPTOPUFFSMP((vp)->v_mount)

// ---- sop thread orders

inline constexpr int SOP_EXIT = 0;
inline constexpr int SOP_FLUSH = 1;
inline constexpr int SOP_UNMOUNT = 2;
inline constexpr int SOP_EXPIRE = 3;

struct puffs_sopreq {
    union {
        struct puffs_msghdr preq;
        struct puffs_flushmsg pf;
        puffs_cookie_t cookie;  // SOP_EXPIRE
        uint8_t raw[72];
    } psopr_u;
    int psopr_sopreq;  // SOP_*
    puffs_tailentry<struct puffs_sopreq> psopr_entries;
    int psopr_at;  // SOP_EXPIRE: due tick
};
static_assert(sizeof(puffs_sopreq::psopr_u) == 72, "sop order message area");

extern "C" {

// ---- message layer (puffs_msgif.cpp)
extern const struct putter_backend_ops puffs_putter;

void puffs_msgif_init(void);
void puffs_msgif_destroy(void);
[[nodiscard]] int puffs_msgmem_alloc(size_t len, struct puffs_msgpark** park, void** mem, int cansleep);
void puffs_msgmem_release(struct puffs_msgpark* park);
void puffs_msg_setinfo(struct puffs_msgpark* park, int opclass, int type, puffs_cookie_t ck);
void puffs_msg_setfaf(struct puffs_msgpark* park);
void puffs_msg_setdelta(struct puffs_msgpark* park, size_t delta);
void puffs_msg_setcall(struct puffs_msgpark* park, parkdone_fn fn, void* arg);
void puffs_msg_enqueue(struct puffs_mountinfo* pmp, struct puffs_msgpark* park);
[[nodiscard]] int puffs_msg_wait(struct puffs_mountinfo* pmp, struct puffs_msgpark* park);
[[nodiscard]] int puffs_msg_wait2(struct puffs_mountinfo* pmp, struct puffs_msgpark* park,
                                  struct puffs_pnode* pn1, struct puffs_pnode* pn2);
void puffs_msg_sendresp(struct puffs_mountinfo* pmp, const struct puffs_msghdr* origpreq, int rv);
void puffs_senderr(struct puffs_mountinfo* pmp, int type, int error, const char* str, puffs_cookie_t ck);
void puffs_mp_reference(struct puffs_mountinfo* pmp) REQUIRES(pmp->pmp_lock);
void puffs_mp_release(struct puffs_mountinfo* pmp) REQUIRES(pmp->pmp_lock);
void puffs_userdead(struct puffs_mountinfo* pmp) REQUIRES(pmp->pmp_lock);

int puffs_msgif_getout(void* ctx, size_t maxsize, int nonblock, uint8_t** data, size_t* dlen, void** park);
void puffs_msgif_releaseout(void* ctx, void* park, int status);
size_t puffs_msgif_waitcount(void* ctx);
int puffs_msgif_dispatch(void* ctx, struct putter_framehdr* pth);
int puffs_msgif_close(void* ctx);

// Credentials and names into their records.
void puffs_credcvt(struct puffs_credrec* pcr, kauth_cred_t cred);
void puffs_makecn(struct puffs_namerec* pkcn, struct puffs_credrec* pkcr, const struct componentname* cn,
                  int usefullpath);

// ---- old layout (puffs_compat.cpp)
// 1 with *creq a new buffer (kmem, zeroed) and *delta = old − native size
// (negative), 0 when the request goes as it is.
int puffs_compat_outgoing(struct puffs_msghdr* preq, struct puffs_msghdr** creq, int32_t* delta);
void puffs_compat_incoming(struct puffs_msghdr* preq, struct puffs_msghdr* creq);
void vattr_to_50(const struct vattr* va, struct vattr50* va50);
void vattr_from_50(const struct vattr50* va50, struct vattr* va);

// ---- mount (puffs_vfsops.cpp)
extern struct vfsops puffs_vfsops;
int puffs_vfsop_mount(struct mount* mp, const char* path, void* data, size_t* data_len);
int puffs_vfsop_start(struct mount* mp, int flags);
int puffs_vfsop_unmount(struct mount* mp, int mntflags);
int puffs_vfsop_root(struct mount* mp, struct vnode** vpp);
int puffs_vfsop_statvfs(struct mount* mp, struct statvfs* sbp);
int puffs_vfsop_sync(struct mount* mp, int waitfor, kauth_cred_t cred);
int puffs_vfsop_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp);
int puffs_vfsop_vptofh(struct vnode* vp, struct fid* fhp, size_t* fh_size);
void puffs_vfsop_init(void);
void puffs_vfsop_done(void);
int puffs_vfsop_snapshot(struct mount* mp, struct vnode* vp, struct timespec* ts);
int puffs_vfsop_extattrctl(struct mount* mp, int cmd, struct vnode* vp, int attrnamespace, const char* attrname);

// ---- nodes (puffs_node.cpp)
extern struct pool puffs_pnpool;
extern struct pool puffs_vapool;
extern const struct genfsops puffs_genfsops;
int puffs_vfsop_loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len,
                          const void** new_key);
[[nodiscard]] int puffs_getvnode1(struct mount* mp, puffs_cookie_t ck, int type, uint64_t vsize, uint64_t rdev,
                                  bool may_exist, struct vnode** vpp);
[[nodiscard]] int puffs_getvnode(struct mount* mp, puffs_cookie_t ck, int type, uint64_t vsize, uint64_t rdev,
                                 struct vnode** vpp);
// 0, −1 (no node with that cookie) or an error.
[[nodiscard]] int puffs_cookie2vnode(struct puffs_mountinfo* pmp, puffs_cookie_t ck, struct vnode** vpp);
[[nodiscard]] int puffs_newnode(struct mount* mp, struct vnode* dvp, struct vnode** vpp, puffs_cookie_t ck,
                                struct componentname* cnp, int type, uint64_t rdev);
void puffs_referencenode(struct puffs_pnode* pn) REQUIRES(pn->pn_mtx);
void puffs_releasenode(struct puffs_pnode* pn);
void puffs_putvnode(struct vnode* vp);
void puffs_updatenode(struct puffs_pnode* pn, int flags, uint64_t size);
void update_va(struct vnode* vp, struct vattr* vap, const struct vattr* rvap, const struct timespec* va_ttl,
               const struct timespec* cn_ttl, int flags);
void update_parent(struct vnode* vp, struct vnode* dvp);
int puffs_vnop_inactive(void* v);
int puffs_vnop_reclaim(void* v);
void callreclaim(struct puffs_mountinfo* pmp, puffs_cookie_t ck, int nlookup);

// ---- sop thread (puffs_sop.cpp)
extern int puffs_sopreq_expire_timeout;
void puffs_sop_thread(void* arg);
// Dispatch's path for classes 5 and 7: queues the order or answers ENXIO.
void puffs_msg_sopreq(struct puffs_mountinfo* pmp, struct puffs_msghdr* preq, size_t len);
// Queues an order (fast queue for everything but SOP_EXPIRE); frees it when
// the thread has ended.  0, or ENXIO when freed.
int puffs_sopreq_queue(struct puffs_mountinfo* pmp, struct puffs_sopreq* psopr) EXCLUDES(pmp->pmp_sopmtx);
// dounmount with the force flag, tried again a while as long as callers
// inside the mount make it answer EBUSY; consumes the caller's reference
// on mp either way.
void puffs_force_unmount(struct mount* mp);

// ---- vnode operations: names (puffs_vnops.cpp)
extern int (**puffs_vnodeop_p)(void*);
extern int (**puffs_msgop_p)(void*);
extern const struct vnodeopv_desc puffs_vnodeop_opv_desc;
extern const struct vnodeopv_desc puffs_msgop_opv_desc;
extern const struct vnodeopv_desc* const puffs_vnodeopv_descs[];
int puffs_vnop_checkop(void* v);
int puffs_vnop_lookup(void* v);
int puffs_vnop_create(void* v);
int puffs_vnop_mknod(void* v);
int puffs_vnop_remove(void* v);
int puffs_vnop_link(void* v);
int puffs_vnop_rename(void* v);
int puffs_vnop_mkdir(void* v);
int puffs_vnop_rmdir(void* v);
int puffs_vnop_symlink(void* v);
int puffs_vnop_readdir(void* v);
int puffs_vnop_readlink(void* v);
int puffs_vnop_abortop(void* v);
void puffs_abortbutton(struct puffs_mountinfo* pmp, int what, puffs_cookie_t dck, puffs_cookie_t ck,
                       struct componentname* cnp);

// ---- vnode operations: attributes, open, close (puffs_vnops_attr.cpp)
int puffs_vnop_access(void* v);
int puffs_vnop_getattr(void* v);
int puffs_vnop_setattr(void* v);
int puffs_vnop_open(void* v);
int puffs_vnop_close(void* v);
int puffs_vnop_pathconf(void* v);
int puffs_vnop_seek(void* v);
int puffs_vnop_print(void* v);
[[nodiscard]] int dosetattr(struct vnode* vp, struct vattr* vap, kauth_cred_t cred, int flags);
[[nodiscard]] int flushvncache(struct vnode* vp, int64_t offlo, int64_t offhi, bool wait);

// ---- vnode operations: file data (puffs_vnops_data.cpp)
extern int (**puffs_specop_p)(void*);
extern int (**puffs_fifoop_p)(void*);
extern const struct vnodeopv_desc puffs_specop_opv_desc;
extern const struct vnodeopv_desc puffs_fifoop_opv_desc;
int puffs_vnop_read(void* v);
int puffs_vnop_write(void* v);
int puffs_vnop_strategy(void* v);
int puffs_vnop_getpages(void* v);
int puffs_vnop_fsync(void* v);
int puffs_vnop_mmap(void* v);
int puffs_vnop_poll(void* v);
int puffs_vnop_advlock(void* v);
int puffs_vnop_fallocate(void* v);
int puffs_vnop_fdiscard(void* v);
int puffs_vnop_bmap(void* v);
int puffs_vnop_getextattr(void* v);
int puffs_vnop_setextattr(void* v);
int puffs_vnop_listextattr(void* v);
int puffs_vnop_deleteextattr(void* v);
int puffs_vnop_spec_read(void* v);
int puffs_vnop_spec_write(void* v);
int puffs_vnop_fifo_read(void* v);
int puffs_vnop_fifo_write(void* v);
void puffs_parkdone_asyncbioread(struct puffs_mountinfo* pmp, struct puffs_msghdr* preq, void* arg);
void puffs_parkdone_asyncbiowrite(struct puffs_mountinfo* pmp, struct puffs_msghdr* preq, void* arg);
void puffs_parkdone_poll(struct puffs_mountinfo* pmp, struct puffs_msghdr* preq, void* arg);
void zerofill_lastpage(struct vnode* vp, int64_t off);

}  // extern "C"
