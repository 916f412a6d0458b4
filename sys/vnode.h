// Vnodes: the in-kernel object of every file, directory, device node, FIFO
// and socket node, the free lists of unreferenced ones, and the vnode cache
// that maps (mount, file-system key) to the single vnode of that file.
//
// Locks, outermost first: the vnode lock (v_lock through VOP_LOCK), the
// cache lock, the interlock (v_uobj.vmobjlock), then vnode_free_list_lock
// or vrele_lock.  The use count is v_uobj.uo_refs; it goes to and from 0
// only under the interlock, other changes are atomic.  v_iflag is written
// under the interlock, v_vflag under the vnode lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/vattr.h"
#include "sys/condvar.h"
#include "sys/event.h"
#include "sys/kauth.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "sys/uio.h"
#include "uvm/uvm_object.h"

struct mount;
struct buf;
struct namecache;
struct socket;
struct specnode;
struct fifoinfo;
struct uvm_ractx;
struct knote;
struct vattr;
struct pool_cache;


enum vtagtype : int {
    VT_NON, VT_UFS, VT_NFS, VT_MFS, VT_MSDOSFS, VT_LFS, VT_LOFS, VT_FDESC, VT_PORTAL,
    VT_NULL, VT_UMAP, VT_KERNFS, VT_PROCFS, VT_AFS, VT_ISOFS, VT_UNION, VT_ADOSFS, VT_EXT2FS,
    VT_CODA, VT_FILECORE, VT_NTFS, VT_VFS, VT_OVERLAY, VT_SMBFS, VT_PTYFS, VT_TMPFS, VT_UDF,
    VT_SYSVBFS, VT_PUFFS, VT_HFS, VT_EFS, VT_ZFS, VT_RUMP, VT_NILFS, VT_V7FS, VT_CHFS,
};

struct vnode;
struct vnodelst {
    struct vnode* tqh_first;
    struct vnode** tqh_last;
};
struct buflists {
    struct buf* lh_first;
};

struct vnode {
    struct uvm_object v_uobj;  // page cache; its lock is the interlock, its count the use count
    kcondvar_t v_cv;           // CHANGING, XLOCK and v_numoutput waits; always broadcast
    int64_t v_size;            // -1: not set
    int64_t v_writesize;
    int v_iflag GUARDED_BY(*v_uobj.vmobjlock);  // interlock
    int v_vflag;  // vnode lock
    int v_uflag;  // the file system's
    int v_numoutput;
    int v_writecount;
    int v_holdcnt;
    int v_synclist_slot;
    struct mount* v_mount;
    int (**v_op)(void*);
    struct {
        struct vnode* tqe_next;
        struct vnode** tqe_prev;
    } v_freelist;                    // vnode_free_list, vnode_hold_list or vrele_list
    struct vnodelst* v_freelisthd;   // which free list, or NULL
    struct {
        struct vnode* tqe_next;
        struct vnode** tqe_prev;
    } v_mntvnodes;
    struct buflists v_cleanblkhd;
    struct buflists v_dirtyblkhd;
    struct {
        struct vnode* tqe_next;
        struct vnode** tqe_prev;
    } v_synclist;
    struct {
        struct namecache* lh_first;
    } v_dnclist;
    struct {
        struct namecache* lh_first;
    } v_nclist;
    union {
        struct mount* vu_mountedhere;
        struct socket* vu_socket;
        struct specnode* vu_specnode;
        struct fifoinfo* vu_fifoinfo;
        struct uvm_ractx* vu_ractx;
    } v_un;
    enum vtype v_type;
    enum vtagtype v_tag;
    krwlock_t v_lock;
    void* v_data;
    struct klist v_klist;
};
typedef struct vnode vnode_t;

#define v_usecount v_uobj.uo_refs
#define v_interlock v_uobj.vmobjlock
#define v_mountedhere v_un.vu_mountedhere
#define v_socket v_un.vu_socket
#define v_specnode v_un.vu_specnode
#define v_fifoinfo v_un.vu_fifoinfo
#define v_ractx v_un.vu_ractx

// v_vflag
#define VV_ROOT 0x00000001
#define VV_SYSTEM 0x00000002
#define VV_ISTTY 0x00000004
#define VV_MAPPED 0x00000008
#define VV_MPSAFE 0x00000010
#define VV_LOCKSWORK 0x00000020
// v_iflag
#define VI_TEXT 0x00000100
#define VI_EXECMAP 0x00000200
#define VI_WRMAP 0x00000400
#define VI_WRMAPDIRTY 0x00000800
#define VI_XLOCK 0x00001000
#define VI_ONWORKLST 0x00004000
#define VI_MARKER 0x00008000
#define VI_LAYER 0x00020000
#define VI_INTERLOCK_SHARED 0x00040000
#define VI_CLEAN 0x00080000
#define VI_CHANGING 0x00100000
// v_uflag
#define VU_DIROP 0x01000000

// VI_MARKER is set when the vnode is made and never changes: no lock.
inline bool vn_is_marker(const struct vnode* vp) NO_THREAD_SAFETY_ANALYSIS { return (vp->v_iflag & VI_MARKER) != 0; }

// The three flag words ORed, as the printers show them.
extern "C" const char vnode_flagbits[];
extern "C" const char* const vnode_types[];
extern "C" const char* const vnode_tags[];

// Lock flags of VOP_LOCK and vn_lock.
#define LK_SHARED 0x00000001
#define LK_EXCLUSIVE 0x00000002
#define LK_NOWAIT 0x00000010
#define LK_RETRY 0x00020000

// vrelel flags.
#define VRELEL_ASYNC_RELE 0x0001
#define VRELEL_CHANGING_SET 0x0002

// vdead_check flags.
#define VDEAD_NOWAIT 0x0001


extern "C" {
// Forced unmounts and flushes are honoured only while doforce is on (1);
// prtactive (0) asks reclaim to print vnodes still in use.
extern int doforce;
extern int prtactive;
// The vnode population target (kern.maxvnodes) and the count, markers
// excluded.
extern int desiredvnodes;
extern int numvnodes;
extern kmutex_t vnode_free_list_lock;
extern struct mount* dead_mount;
extern struct lwp* vrele_lwp;
extern int (**dead_vnodeop_p)(void*);

void vfs_vnode_sysinit(void);
// With mp: a marker of mp's vnode list, not counted.  Otherwise a counted
// vnode with use count 1, type VNON.
struct vnode* vnalloc(struct mount* mp);
void vnfree(struct vnode* vp);
int getnewvnode(enum vtagtype tag, struct mount* mp, int (**vops)(void*), kmutex_t* slock, struct vnode** vpp);
void ungetnewvnode(struct vnode* vp);
void vref(struct vnode* vp);
void vrele(struct vnode* vp);
void vrele_async(struct vnode* vp);
void vput(struct vnode* vp);
// Interlock held (released).  flags: LK_SHARED or LK_EXCLUSIVE also lock
// it, LK_NOWAIT gives EBUSY for a changing vnode.
int vget(struct vnode* vp, int flags) RELEASE(*vp->v_interlock);
// Interlock held; released on return.
void vrelel(struct vnode* vp, int flags) RELEASE(*vp->v_interlock);
void vholdl(struct vnode* vp);
void holdrelel(struct vnode* vp);
bool vrecycle(struct vnode* vp);
void vgone(struct vnode* vp);
void vrevoke(struct vnode* vp);
// A session leader's exit: revokes every access to its terminal's vnode
// (when revoke), then drops the session's reference to it.
extern "C" void exit_ttyvp_release(struct vnode* vp, bool revoke);
// Interlock held (dropped only while waiting, without VDEAD_NOWAIT).
int vdead_check(struct vnode* vp, int flags) REQUIRES(*vp->v_interlock);
void vwakeup(struct buf* bp);
void vrele_flush(void);
int vcache_get(struct mount* mp, const void* key, size_t key_len, struct vnode** vpp);
int vcache_rekey_enter(struct mount* mp, struct vnode* vp, const void* old_key, size_t old_key_len,
                       const void* new_key, size_t new_key_len);
void vcache_rekey_exit(struct mount* mp, struct vnode* vp, const void* old_key, size_t old_key_len,
                       const void* new_key, size_t new_key_len);
void vcache_remove(struct mount* mp, const void* key, size_t key_len);
// 0, or EBUSY when the population cannot be brought to target.
int vfs_drainvnodes(long target);
[[noreturn]] void vnpanic(struct vnode* vp, const char* fmt, ...) __printflike(2, 3);

void vattr_null(struct vattr* vap);

// Path-name buffers of PNBUF_SIZE bytes (vfsinit).
#define PNBUF_SIZE 1024
extern struct pool_cache* pnbuf_cache;
}

// VOP_ACCESS and the permission checks: requested access.
#define VREAD 0x4
#define VWRITE 0x2
#define VEXEC 0x1
// va_vaflags: times given as "now"; exclusive create.
#define VA_UTIMES_NULL 0x01
#define VA_EXCLUSIVE 0x02

// I/O flags of VOP_READ, VOP_WRITE and vn_rdwr: the file's advice in the
// low 2 bits, then these.
#define IO_ADV_MASK 0x00003
#define IO_ADV_ENCODE(adv) ((adv) & IO_ADV_MASK)
#define IO_ADV_DECODE(ioflag) ((ioflag) & IO_ADV_MASK)
#define IO_UNIT 0x00010        // all or nothing
#define IO_APPEND 0x00020      // at the end of the file
#define IO_SYNC 0x00240        // synchronous, data and metadata (includes IO_DSYNC)
#define IO_NODELOCKED 0x00080  // the caller holds the vnode lock
#define IO_NDELAY 0x00100
#define IO_DSYNC 0x00200
#define IO_ALTSEMANTICS 0x00400
#define IO_DIRECT 0x02000
#define IO_JOURNALLOCKED 0x04000

struct file;
struct uio;
struct stat;
struct knote;
struct namei_request;
struct lwp;

// Vnode file operations (vfs/vfs_vnops.cpp).
extern "C" {
// Opens the file the request names: 0 with the vnode in the request's
// result, referenced and locked exclusively, or an error with nothing
// held.  fmode: F* and O_* bits (sys/file.h); cmode: the create mode.
int vn_open(struct namei_request* ndp, int fmode, int cmode);
int vn_close(struct vnode* vp, int flags, kauth_cred_t cred);
// ETXTBSY for a running program's text, else 0.
int vn_writechk(struct vnode* vp);
// Whether any of flags is set in v_iflag, read under the interlock, which
// the caller does not hold.
bool vn_iflag_isset(struct vnode* vp, int flags) EXCLUDES(*vp->v_interlock);
int vn_openchk(struct vnode* vp, kauth_cred_t cred, int fflags);
// seg: UIO_SYSSPACE for kernel addresses, else the thread's process's.
// Without aresid a short transfer is EIO.
int vn_rdwr(enum uio_rw rw, struct vnode* vp, void* base, int len, off_t offset, enum uio_seg segflg, int ioflg,
            kauth_cred_t cred, size_t* aresid, struct lwp* l);
int vn_readdir(struct file* fp, char* bf, enum uio_seg segflg, unsigned int count, int* done, struct lwp* l,
               off_t** cookies, int* ncookies);
int vn_stat(struct vnode* vp, struct stat* sb);
// VOP_LOCK; with LK_RETRY a vnode reclaimed meanwhile comes back locked
// as a dead vnode.
int vn_lock(struct vnode* vp, int flags);
// ETXTBSY while the vnode is open for writing.
int vn_marktext(struct vnode* vp);
void vn_markexec(struct vnode* vp);
int vn_extattr_get(struct vnode* vp, int ioflg, int attrnamespace, const char* attrname, size_t* buflen, void* bf,
                   struct lwp* l);
int vn_extattr_set(struct vnode* vp, int ioflg, int attrnamespace, const char* attrname, size_t buflen,
                   const void* bf, struct lwp* l);
int vn_extattr_rm(struct vnode* vp, int ioflg, int attrnamespace, const char* attrname, struct lwp* l);
// Interlock held; dropped around the allocation.
void vn_ra_allocctx(struct vnode* vp) REQUIRES(*vp->v_interlock);
int vn_fifo_bypass(void* v);
// The hook the union file system installs for reading a directory.
extern int (*vn_union_readdir_hook)(struct vnode** vpp, struct file* fp, struct lwp* l);
}

#include "sys/vnode_if.h"
