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

#include "sys/kauth.h"
#include "sys/lock_annotations.h"
#include "sys/module.h"
#include "sys/mutex.h"

struct lwp;
struct mbuf;
struct nfsrv_request;
struct nfsrv_socket;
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
