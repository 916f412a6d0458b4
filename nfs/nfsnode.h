// The client's node behind every NFS vnode (v_data), its flags, and the
// record that hides a removed but still open file under a generated name.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/timespec.h>

#include "nfs/nfsproto.h"
#include "sys/kauth.h"
#include "sys/mutex.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "sys/workqueue.h"
#include "vfs/miscfs/genfs/genfs_node.h"

struct lockf;
struct mbuf;
struct pool_cache;
struct mount;
struct uio;
struct vm_page;
struct lwp;
struct nfs_dircache_entry;
struct nfs_mount_state;

// A removed file that is still open: renamed to n_name in n_dvp until its
// last use goes (kmem_alloc, 36 bytes on the board).
#define NFS_SILLYNAMELEN 12
struct sillyrename {
    struct work s_work;    // on the "nfssilly" work queue
    kauth_cred_t s_cred;   // a duplicate of the remover's, owned here
    struct vnode* s_dvp;   // referenced
    long s_namlen;
    char s_name[20];
};
#if defined(__arm__)
static_assert(sizeof(struct sillyrename) == 36, "silly-rename record is 36 bytes");
#endif

// The directory-cookie chain of a directory node, oldest first.
struct nfs_dirchain {
    struct nfs_dircache_entry* tqh_first;
    struct nfs_dircache_entry** tqh_last;
};

// 240 bytes from "nfsnodepl", zeroed at allocation.  Fields not marked
// otherwise change under the vnode lock.
struct nfs_node {
    struct genfs_node n_gnode;  // first: v_data is also the genfs node
    uint64_t n_size;            // what the client believes the size is
    union {
        struct timespec nf_mtim;  // special files: modification time set here
        struct {
            uint64_t nf_pushedlo, nf_pushedhi;  // regular files: committed range
        } nf_pushed;
        struct {
            uint64_t nd_direof;           // directories: end-of-directory cookie
            uint8_t nd_cookieverf[NFSX_V3COOKIEVERF];
        } nf_dir;
    } n_un1;
    union {
        struct timespec nf_atim;  // special files: access time set here
        struct {
            uint64_t nf_pushlo, nf_pushhi;  // regular files: to-be-committed range
        } nf_push;
        struct {
            struct nfs_dirchain* nd_dircache;  // 64 hash buckets, on first use
            uint32_t* nd_dirgens;              // 64 generations, with cookie translation
            int nd_dircachesize;               // entries on n_dirchain
            int nd_spare;
        } nf_dirc;
    } n_un2;
    kmutex_t n_commitlock;   // regular files: the commit ranges and flags
    int n_commitflags;       // NFS_COMMIT_*
    int n_error;             // saved asynchronous write error
    struct nfs_dirchain n_dirchain;  // directories, under the interlock
    struct sillyrename* n_sillyrename;
    uint8_t* n_fhp;          // n_fh, or a kmem_alloc copy above 64 bytes
    struct vattr* n_vattr;   // from "nfsvapl"
    struct vnode* n_vnode;
    struct lockf* n_lockf;   // advisory locks
    int64_t n_attrstamp;     // time_second of the last load; 0: none
    struct timespec n_mtime; // recorded modification time
    int64_t n_ctime;         // change time recorded with a name-cache entry
    struct timespec n_nctime;  // directories: name-cache time; zero: none trusted
    int16_t n_fhsize;
    uint16_t n_flag;         // NN_*
    uint8_t n_fh[NFS_SMALLFH];
    uid_t n_accuid;          // access cache: the user it was filled for
    int64_t n_accstamp;      // uptime seconds; -1 empty
    int n_accmode;           // requested bits (read 4, write 2, execute 1)
    int n_accerror;          // 0 or EACCES
    kauth_cred_t n_rcred;    // presented by later reads
    kauth_cred_t n_wcred;    // presented by later writes and commits
};
#if defined(__arm__)
static_assert(sizeof(struct nfs_node) == 240, "nfs node is 240 bytes");
#endif

#define n_mtim n_un1.nf_mtim
#define n_pushedlo n_un1.nf_pushed.nf_pushedlo
#define n_pushedhi n_un1.nf_pushed.nf_pushedhi
#define n_direofoffset n_un1.nf_dir.nd_direof
#define n_cookieverf n_un1.nf_dir.nd_cookieverf
#define n_atim n_un2.nf_atim
#define n_pushlo n_un2.nf_push.nf_pushlo
#define n_pushhi n_un2.nf_push.nf_pushhi
#define n_dircache n_un2.nf_dirc.nd_dircache
#define n_dirgens n_un2.nf_dirc.nd_dirgens
#define n_dircachesize n_un2.nf_dirc.nd_dircachesize

// n_flag.
#define NN_FLUSHWANT 0x0001
#define NN_FLUSHINPROG 0x0002
#define NN_MODIFIED 0x0004
#define NN_WRITE_ERROR 0x0008
#define NN_ACCESSED 0x0100
#define NN_UPDATED 0x0200
#define NN_CHANGED 0x0400
#define NN_TRUNC_DELAYED 0x1000
#define NN_REMOVED 0x2000
#define NN_USECRED 0x4000  // the caller's credential first for read, write, commit
#define NN_EOF_VALID 0x8000

// n_commitflags.
#define NFS_COMMIT_PUSH_VALID 0x1
#define NFS_COMMIT_PUSHED_VALID 0x2

static inline struct nfs_node* VTONFS(struct vnode* vp) { return static_cast<struct nfs_node*>(vp->v_data); }
static inline struct vnode* NFSTOV(struct nfs_node* np) { return np->n_vnode; }

extern struct pool_cache* nfs_node_pool;   // "nfsnodepl"
extern struct pool_cache* nfs_vattr_pool;  // "nfsvapl"
extern struct workqueue* nfs_sillyworkq;   // "nfssilly"
extern const struct genfsops nfs_genfsops;

// nfs_loadattrcache flags.
#define NAC_NOTRUNC 0x1

// The bounds of the attribute timeout, seconds.
#define NFS_MINATTRTIMO 5
#define NFS_MAXATTRTIMO 60

extern "C" {
// Attribute cache.
[[nodiscard]] int nfs_loadattrcache(struct vnode** vpp, uint32_t* fp, struct vattr* vaper, int flags);
[[nodiscard]] int nfsm_loadattrcache(struct vnode** vpp, struct mbuf** mdp, char** dposp, struct vattr* vaper,
                                     int flags);
[[nodiscard]] int nfs_getattrcache(struct vnode* vp, struct vattr* vaper);
int nfs_attrtimeo(struct nfs_mount_state* nmp, struct nfs_node* np);
[[nodiscard]] int nfs_check_wccdata(struct nfs_node* np, const struct timespec* ctime,
                                    const struct timespec* mtime, bool docheck);
void nfs_delayedtruncate(struct vnode* vp);

// Nodes.
[[nodiscard]] int nfs_nget1(struct mount* mp, const uint8_t* fhp, int fhsize, struct nfs_node** npp,
                            int lkflags);
static inline int nfs_nget(struct mount* mp, const uint8_t* fhp, int fhsize, struct nfs_node** npp) {
    return nfs_nget1(mp, fhp, fhsize, npp, 0);
}
int nfs_loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len, const void** new_key);
int nfs_inactive(void* v);
int nfs_reclaim(void* v);
void nfs_gop_size(struct vnode* vp, off_t size, off_t* eobp, int flags);
int nfs_gop_alloc(struct vnode* vp, off_t off, off_t len, int flags, kauth_cred_t cred);
int nfs_gop_write(struct vnode* vp, struct vm_page** pgs, int npages, int flags);
void nfs_node_init(void);
void nfs_node_done(void);

// Event polling.
int nfs_kqfilter(void* v);
void nfs_kqinit(void);
void nfs_kqfini(void);
}
