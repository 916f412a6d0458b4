// The NFS server's procedure handlers, the table the server threads call
// them through, the access check they share, and write gathering.
//
// A handler takes the request, its socket, the calling thread and where
// to store the reply chain.  On 0 the reply (from nfs_rephead) is stored
// and the request chain freed; an error number means the arguments could
// not be decoded: the request chain is freed, no reply is built and the
// call is dropped unanswered.  Handlers run with netexport_lock held as
// reader.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/lock_annotations.h"
#include "sys/module.h"
#include "sys/mutex.h"

#include "nfs/nfsm_subs.h"
#include "nfs/nfsproto.h"

struct lwp;
struct mbuf;
struct nfsrv_fh;
struct nfsrv_request;
struct nfsrv_socket;
struct vattr;
struct vnode;

extern kmutex_t nfsd_lock;

typedef int (*nfsrv_proc_t)(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l,
                            struct mbuf** mrq);

// By generic procedure, 0..22 (22: version 2 ROOT and WRITECACHE).
extern const nfsrv_proc_t nfsrv3_procs[23];

extern int nfsrvw_procrastinate;  // microseconds; > 0 gathers version 2 writes
extern int nfsd_use_loan;         // READ lends pages when non-zero

extern "C" {
int nfsrv_null(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv_noop(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv_getattr(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv_setattr(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv_lookup(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv3_access(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv_readlink(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv_read(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv_write(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv_create(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv_mkdir(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv_symlink(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv_mknod(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv_remove(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv_rmdir(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv_rename(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv_link(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv_readdir(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv_readdirplus(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv_statfs(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv_fsinfo(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv_pathconf(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);
int nfsrv_commit(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq);

// ---- The frame every handler shares.

// The data of one READ, WRITE or READDIR reply: datagram sockets keep the
// whole reply in one datagram.
#define NFS_MAXDGRAMDATA 61440
#define NFS_SRVMAXDATA 65536
// The largest transfer for the socket: NFS_MAXDGRAMDATA on a datagram
// socket, else NFS_SRVMAXDATA.
int nfsrv_maxdata(const struct nfsrv_socket* slp);

// Bytes of the version 3 weak-cache-consistency data or the version 2
// attributes: the reply of SETATTR and of the creating procedures.
static inline int NFSX_WCCORFATTR(int v3) { return v3 ? NFSX_V3WCCDATA : NFSX_V2FATTR; }

// A handler's call: the request, where the arguments are read from, and
// the reply once started.
struct nfsrv_frame {
    struct nfsrv_request* nd;
    struct nfsrv_socket* slp;
    struct lwp* l;
    struct mbuf** mrq;
    struct nfsm_parse pc;  // the arguments, from the request's cursor
    struct nfsm_build bc;  // the reply, after nfsrv_frame_reply
    bool v3;
};

// nfsrv_frame_fh: a version 3 handle length other than 0 or 28..64.
#define NFSRV_BADFH (-EBADRPC)

void nfsrv_frame_begin(struct nfsrv_frame* f, struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l,
                       struct mbuf** mrq);
// Decodes a handle argument (version 2: 32 bytes; version 3: counted, its
// padding skipped).  0; NFSRV_BADFH; EBADRPC when the arguments end.
[[nodiscard]] int nfsrv_frame_fh(struct nfsrv_frame* f, struct nfsrv_fh* fhp);
// Ends a call whose arguments could not be decoded: NFSRV_BADFH answers
// garbage arguments (returns 0); any other error frees the request chain
// unanswered and is returned.
int nfsrv_frame_fail(struct nfsrv_frame* f, int error);
// nfsrv_fhtovp for the request: locked, the public handle refused, the
// request's credential, socket, client address (nd_nam) and Kerberos flags.
[[nodiscard]] int nfsrv_frame_vp(struct nfsrv_frame* f, struct nfsrv_fh* fhp, struct vnode** vpp, int* rdonlyp);
// Starts the reply with status (nfs_rephead, siz the fixed body's bytes),
// records the status in the request and frees the request chain; f->bc
// is where the body goes.  No pointer into the arguments survives it.
void nfsrv_frame_reply(struct nfsrv_frame* f, int siz, int status);
// After nfsrv_frame_reply: false when the reply is an RPC-level refusal
// (an authentication error, garbage arguments), which carries no NFS
// status and must get no error body.
bool nfsrv_frame_hasbody(const struct nfsrv_frame* f);

// Settable attributes into a record the caller cleared with vattr_null:
// sattr3 at the cursor (0 or EBADRPC), or the 32-byte version 2 record at
// sp (a mode whose low 16 bits are all ones, and any other all-ones word,
// is "not set").
[[nodiscard]] int nfsm_srvsattr(struct nfsm_parse* pc, struct vattr* vap);
void nfsm_srvsattr_v2(const uint32_t* sp, struct vattr* vap);

// The access check of the handlers: flags is a vnode access mode (VREAD,
// VWRITE, VEXEC); rdonly the export's read-only flag; override lets the
// file's owner pass where the permission bits refuse (clients rely on it
// for files they created without write permission).
[[nodiscard]] int nfsrv_access(struct vnode* vp, int flags, kauth_cred_t cred, int rdonly, struct lwp* l,
                               int override);

// Write gathering of version 2 WRITEs.  *ndp: a new WRITE (taken over,
// *ndp cleared) or null.  Always 0.  On return either *ndp and *mrq are
// both null (no reply ready) or *ndp is one finished request, off the
// timer queue, and *mrq its reply, to be sent and disposed of as after a
// handler.
int nfsrv_writegather(struct nfsrv_request** ndp, struct nfsrv_socket* slp, struct lwp* l,
                      struct mbuf** mrq);
// Merges the later request into the earlier one.
void nfsrvw_coalesce(struct nfsrv_request* owp, struct nfsrv_request* nfsd) REQUIRES(nfsd_lock);

// The server module "nfsserver" (needs "nfs").
int nfsserver_modcmd(modcmd_t cmd, void* arg);
}
