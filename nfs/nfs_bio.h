// The client's buffered I/O: reads and writes through the buffer and page
// caches, the I/O threads that run asynchronous buffers, the directory-
// cookie cache and the commit ranges of unstable writes.
#pragma once

#include <stdint.h>

#include "sys/condvar.h"
#include "sys/kauth.h"
#include "sys/mutex.h"
#include "uvm/uvm_page.h"

struct buf;
struct uio;
struct vnode;
struct lwp;
struct mount;
struct nfs_node;
struct nfs_mount_state;

// ---- Buffered I/O.

// nfs_bioread's last argument: enter every handed-out position in the
// directory cache.
#define NFSBIO_CACHECOOKIES 0x1
// nfs_flushstalebuf flags: the caller is about to write its own data.
#define NFS_FLUSHSTALEBUF_MYWRITE 0x1
// nfs_cookieheuristic sets this in the mount's internal flags.
#define NFS_COOKIEHEUR_SWAP 0x4000

extern int nfs_numasync;     // I/O threads that exist (read without a lock)
extern int nfs_commitsize;   // commit threshold, bytes

extern "C" {
[[nodiscard]] int nfs_bioread(struct vnode* vp, struct uio* uio, int ioflag, kauth_cred_t cred, int cflag);
int nfs_write(void* v);
int nfs_doio(struct buf* bp);
[[nodiscard]] int nfs_asyncio(struct buf* bp);
[[nodiscard]] int nfs_vinvalbuf(struct vnode* vp, int flags, kauth_cred_t cred, struct lwp* l, int intrflg);
[[nodiscard]] int nfs_flushstalebuf(struct vnode* vp, kauth_cred_t cred, struct lwp* l, int flags);
struct buf* nfs_getcacheblk(struct vnode* vp, int64_t bn, int size, struct lwp* l);
int nfs_getpages(void* v);
void nfs_cookieheuristic(struct vnode* vp, int* flagp, struct lwp* l, kauth_cred_t cred);
}

// ---- I/O threads ("nfsio").

#define NFS_MAXIOTHREADS 128

struct nfs_iod_thread {
    kmutex_t nid_lock;
    kcondvar_t nid_cv;  // "nfsiod"
    struct {
        struct nfs_iod_thread* le_next;
        struct nfs_iod_thread** le_prev;
    } nid_idle;
    struct nfs_mount_state* nid_mount;  // null while idle
    bool nid_exiting;
    struct {
        struct nfs_iod_thread* le_next;
        struct nfs_iod_thread** le_prev;
    } nid_all;
};

extern kmutex_t nfs_iodlist_lock;
extern int nfs_niothreads;  // wanted; -1 until first set
extern int nfs_defect;

extern "C" {
void nfssvc_iod(void* arg);
// Gives nmp the first idle thread (nfs_asyncio); whether there was one.
bool nfs_iod_assign(struct nfs_mount_state* nmp);
void nfs_iodinit(void);
void nfs_iodfini(void);
[[nodiscard]] int nfs_set_niothreads(int newval);
}

// ---- Directory-cookie cache.

#define NFS_DIRHASHSIZ 64
#define NFS_MAXDIRCACHE 585
extern const uint32_t nfsdirhashmask;  // 63

struct nfs_dircache_entry {
    uint64_t dc_cookie;       // the directory offset described
    uint64_t dc_blkcookie;    // the offset its block starts at
    struct {
        struct nfs_dircache_entry* tqe_next;
        struct nfs_dircache_entry** tqe_prev;  // null or poisoned: off the bucket and the chain
    } dc_hash;
    struct {
        struct nfs_dircache_entry* tqe_next;
        struct nfs_dircache_entry** tqe_prev;
    } dc_chain;
    uint32_t dc_cookie32;     // with cookie translation
    int dc_entry;             // index within the block
    int dc_refcnt;
    int dc_flags;             // NFSDC_*
};
#define NFSDC_INVALID 0x1
// The 32-bit cookie of a bucket and generation.
static inline uint32_t nfs_dirgen_cookie(unsigned bucket, uint32_t gen) {
    return (bucket << 24) | (gen & 0xffffffu);
}
#define NFS_INVALDIRCACHE_FORCE 0x1
#define NFS_INVALDIRCACHE_KEEPEOF 0x2

extern const struct nfs_dircache_entry dzero;

extern "C" {
unsigned nfs_dirhash(uint64_t off);
void nfs_initdircache(struct vnode* vp);
void nfs_initdirxlatecookie(struct vnode* vp);
struct nfs_dircache_entry* nfs_searchdircache(struct vnode* vp, uint64_t off, int do32, int* hashent);
struct nfs_dircache_entry* nfs_enterdircache(struct vnode* vp, uint64_t off, uint64_t blkoff, int en,
                                             int64_t blkno);
void nfs_putdircache(struct nfs_node* np, struct nfs_dircache_entry* ndp);
void nfs_invaldircache(struct vnode* vp, int flags);
}

// ---- Commit ranges (the node's commit lock held).

// A page written unstably that a commit can make stable (PG_PAGER1).
#define PG_NEEDCOMMIT PG_PAGER1

extern "C" {
void nfs_add_tobecommitted_range(struct vnode* vp, uint64_t off, uint64_t len);
void nfs_add_committed_range(struct vnode* vp, uint64_t off, uint64_t len);
void nfs_del_tobecommitted_range(struct vnode* vp, uint64_t off, uint64_t len);
void nfs_del_committed_range(struct vnode* vp, uint64_t off, uint64_t len);
bool nfs_in_tobecommitted_range(struct vnode* vp, uint64_t off, uint64_t len);
bool nfs_in_committed_range(struct vnode* vp, uint64_t off, uint64_t len);
void nfs_merge_commit_ranges(struct vnode* vp);
// Every node of the mount, under the write-verifier lock as writer.
void nfs_clearcommit(struct mount* mp);
}
