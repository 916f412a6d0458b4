// What every client call shares once its request is built: starting a
// request, making the call, the version 3 optional attributes and
// weak-cache-consistency data of a reply, the settable-attribute encodings
// of SETATTR and the creating calls, and the events posted on vnodes.
#pragma once

#include <stdint.h>

#include "nfs/nfs.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsmount.h"
#include "sys/event.h"
#include "sys/mutex.h"
#include "sys/kauth.h"
#include "sys/vattr.h"
#include "sys/vnode.h"

struct lwp;
struct mbuf;
struct nfs_node;

// Vnode events (the kqueue vnode filter's note bits).
#define NFS_NOTE_DELETE 0x0001
#define NFS_NOTE_WRITE 0x0002
#define NFS_NOTE_EXTEND 0x0004
#define NFS_NOTE_ATTRIB 0x0008
#define NFS_NOTE_LINK 0x0010

// One call's reply, as nfsm_request leaves it.
struct nfsm_call {
    struct mbuf* mrep;      // to be freed by the caller; null when there is no reply
    struct nfsm_parse pc;   // just after the status word
    int rexmit;             // the call was sent more than once
};

// nfsm_wcc_data's *flagp on the way in.
#define NFSV3_WCCRATTR 0  // result: were post-operation attributes loaded
#define NFSV3_WCCCHK 1    // result: does the pre-operation mtime match the node's

extern "C" {
// A client request's first mbuf with a build cursor on it; counts the call
// in nfsstats.  hint is the fixed size of the arguments.  May sleep.
struct mbuf* nfsm_reqhead(struct nfs_node* np, int procid, int hint, struct nfsm_build* bc);

// nfs_request with the version 3 error mark taken off.  Returns the call's
// error; c->mrep is set when there is a reply to parse (success, or a
// version 3 server error whose body follows as on success) and must then be
// freed by the caller.  Consumes mreq.  May sleep.
[[nodiscard]] int nfsm_request(struct nfs_node* np, struct mbuf* mreq, int procid, struct lwp* l,
                               kauth_cred_t cred, struct nfsm_call* c);

// Version 3 optional attributes: loaded into *vpp's node when present
// (which may replace *vpp with another vnode of the same file); *attrflag
// tells whether they were.  0 or the parse or load error.
[[nodiscard]] int nfsm_postop_attr(struct vnode** vpp, struct nfsm_parse* pc, int* attrflag, int flags);

// Version 3 weak-cache-consistency data of a modifying call on *vpp.  *flagp
// is NFSV3_WCCCHK or NFSV3_WCCRATTR on the way in and the operation's
// result flag on the way out; docheck is handed to nfs_check_wccdata (as a
// rule: did the call succeed).  Renews the node's recorded change time and
// a directory's name-cache time when the pre-operation times show that the
// change was the client's own.  0 or the parse or load error.
[[nodiscard]] int nfsm_wcc_data(struct vnode** vpp, struct nfsm_parse* pc, int* flagp, int flags, bool docheck);

// Version 3 settable attributes (sattr3): full for SETATTR, partial (mode
// and times only) for the creating calls.
void nfsm_v3attrbuild(struct nfsm_build* bc, const struct vattr* va, bool full);
// Version 2 settable attributes (sattr, 32 bytes): of an object being made
// with type type (size word given), and of a SETATTR on a vnode of type type.
void nfsm_v2sattr_create(struct nfsm_build* bc, const struct vattr* va, enum vtype type, uint32_t size);
void nfsm_v2sattr_set(struct nfsm_build* bc, const struct vattr* va, enum vtype type);

// The file-type bits (S_IF*) of a vnode type; version 2 sends a FIFO as a
// character device.
uint32_t nfs_vttoif(enum vtype type);
}

// An event on vp's note list, posted with its interlock held as the vnode
// filters expect.
static inline void nfs_vnote(struct vnode* vp, long hint) {
    mutex_enter(vp->v_interlock);
    knote(&vp->v_klist, hint);
    mutex_exit(vp->v_interlock);
}

// Whether vp's mount speaks version 3.
static inline bool nfs_isv3(struct vnode* vp) { return (VFSTONFS(vp->v_mount)->nm_flag & NFSMNT_NFSV3) != 0; }
