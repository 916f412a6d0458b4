// Export lists: which clients the NFS server serves each local file system
// to, with which flags and anonymous credential; the public (WebNFS) file
// system; and the server's file handles and name lookups, which every
// request goes through.
//
// netexport_lock (reader/writer) guards netexport_list, every record and
// nfs_pub.  Every change takes it as writer; the server holds it as reader
// around a request's handler, from the export check to the reply.  Lock
// order: mount busy, the mount's update lock, netexport_lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/radix.h"
#include "sys/kauth.h"
#include "sys/lock_annotations.h"
#include "sys/rwlock.h"
#include "sys/vfs_hooks.h"

struct fhandle;
struct lwp;
struct mbuf;
struct mount;
struct namei_request;
struct nfsrv_fh;
struct nfsrv_socket;
struct sockaddr;
struct vnode;

#define NETEXPORT_NFAMILIES 36  // address families 0..35
#define NETEXPORT_MAXADDRLEN 224
#define NFS_INDEXNAMELEN 256  // the public index file's buffer

// One export entry; the address and the mask follow it in the same
// allocation.  It is its own node of the family's tree.
struct netcred {
    struct radix_treenode netc_rnodes[2];
    int netc_refcnt;
    int netc_exflags;  // MNT_EX*, as requested
    kauth_cred_t netc_anon;  // referenced
};

// The exports of one mount (kmem_zalloc).
struct netexport {
    struct {
        struct netexport* tqe_next;
        struct netexport** tqe_prev;
    } ne_list;  // netexport_list
    struct mount* ne_mount;
    struct netcred ne_defexported;  // used when no address entry matches
    struct radix_head* ne_rtable[NETEXPORT_NFAMILIES];  // made on demand
};

// One export entry as the mount daemon passes it (108 bytes on the board).
struct export_request {
    int ex_flags;  // MNT_EX*, MNT_EXPORTED, MNT_DELEXPORT
    uint32_t ex_root;  // root mapping: not used here
    struct uucred ex_anon;
    struct sockaddr* ex_addr;  // user pointers
    int ex_addrlen;
    struct sockaddr* ex_mask;
    int ex_masklen;
    char* ex_indexfile;
};

// The export-list request of the service call (12 bytes on the board):
// 0 entries clear the mount's exports, 1 adds one, more are refused.
struct mountd_exports_list {
    const char* mel_path;
    size_t mel_nexports;
    struct export_request* mel_exports;  // kernel copy by the time it is set
};

// A release-3.0 mount update argument, as the re-export hook sees it.
struct export_args30 {
    char* fspec;  // null for an export update
    struct export_request eargs;
};
#define MNT_DELEXPORT 0x00020000

#if defined(__arm__)
static_assert(sizeof(struct netcred) == 60, "an export entry is 60 bytes");
static_assert(sizeof(struct netexport) == 216, "an export record is 216 bytes");
static_assert(sizeof(struct export_request) == 108, "an export request is 108 bytes");
static_assert(offsetof(struct export_request, ex_addr) == 88, "export request layout");
static_assert(sizeof(struct mountd_exports_list) == 12, "export-list arguments are 12 bytes");
// The shortest update record the mount code hands the re-export hook.
static_assert(sizeof(struct export_args30) == 112, "a release-3.0 export update is 112 bytes");
#endif

// The public file system.
struct nfs_public {
    bool np_valid;
    struct fhandle* np_handle;  // its root, vfs_composefh form; allocated
    struct mount* np_mount;
    char* np_index;  // NFS_INDEXNAMELEN bytes, or null
};

struct netexport_head_t {
    struct netexport* tqh_first;
    struct netexport** tqh_last;
};

extern krwlock_t netexport_lock;
extern struct netexport_head_t netexport_list GUARDED_BY(netexport_lock);
extern struct nfs_public nfs_pub GUARDED_BY(netexport_lock);
extern struct vfs_hooks nfs_export_hooks;

extern "C" {
// ---- Export lists.

void netexport_init(void);
void netexport_fini(void);
// mp: the caller already holds its update lock; else null.
[[nodiscard]] int mountd_set_exports_list(const struct mountd_exports_list* mel, struct lwp* l,
                                          struct mount* mp);
// The same for a kernel caller: mp's exports cleared (ep null) or one
// entry added, ep and everything it points at in kernel memory.  No
// authorization; the caller holds no lock of mp.
[[nodiscard]] int netexport_set(struct mount* mp, const struct export_request* ep);
// -2 (EJUSTRETURN) when data is not an export update.
int nfs_export_update_30(struct mount* mp, const char* path, void* data);
void netexport_unmount(struct mount* mp);
// 0 with the mount, its entry's flags and anonymous credential, or EACCES.
// The caller holds netexport_lock as reader while it uses them.
[[nodiscard]] int netexport_check(const uint32_t* fsid, struct mbuf* nam, struct mount** mpp, int* wh,
                                  kauth_cred_t* anonp) REQUIRES_SHARED(netexport_lock);
void netexport_rdlock(void) ACQUIRE_SHARED(netexport_lock);
void netexport_rdunlock(void) RELEASE_SHARED(netexport_lock);
bool netexport_hasexports(void);
// With mp null gives the public file system up (the server's restart does
// so); else makes mp's root the public handle, with argp's index-file name
// (EBUSY while another mount is public).  ne is unused.
[[nodiscard]] int setpublicfs(struct mount* mp, struct netexport* ne, const struct export_request* argp)
    REQUIRES(netexport_lock);

// ---- Handles and names.

// True for a handle of size 0, or of 32 zero bytes.
bool nfs_ispublicfh(const struct nfsrv_fh* fhp);
// 0 when size and bytes are equal; else non-zero (the size difference
// when sizes differ).
int nfsrv_comparefh(const struct nfsrv_fh* a, const struct nfsrv_fh* b);
void nfsrv_copyfh(struct nfsrv_fh* dst, const struct nfsrv_fh* src);
// The vnode of fhp, referenced (and locked with lockflag); *vpp null on
// error.  May map cred to the export's anonymous identity.  The caller
// holds netexport_lock as reader.
[[nodiscard]] int nfsrv_fhtovp(struct nfsrv_fh* fhp, int lockflag, struct vnode** vpp, kauth_cred_t cred,
                               struct nfsrv_socket* slp, struct mbuf* nam, int* rdonlyp, int kerbflag,
                               int pubflag);
[[nodiscard]] int nfsrv_composefh(struct vnode* vp, struct nfsrv_fh* fhp, bool v3);
// Copies the name of len bytes at the cursor (advancing it past the XDR
// padding), maps the directory handle and looks the name up from it;
// *retdirp: the directory, referenced.
[[nodiscard]] int nfs_namei(struct namei_request* req, struct nfsrv_fh* fhp, uint32_t len,
                            struct nfsrv_socket* slp, struct mbuf* nam, struct mbuf** mdp, char** dposp,
                            struct vnode** retdirp, struct lwp* l, int kerbflag, int pubflag);
}
