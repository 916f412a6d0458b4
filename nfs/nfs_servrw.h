// Helpers shared by the server's data procedures (nfs/nfs_servrw.cpp),
// write gathering (nfs/nfs_gather.cpp) and directory reading
// (nfs/nfs_servdir.cpp): argument decoding, the transfer limits, the
// write path's scatter lists and check, and the write verifier.  Private
// to those files and their host tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nfs/nfs.h"
#include "nfs/nfs_export.h"
#include "nfs/nfsm_subs.h"
#include "sys/kauth.h"

struct iovec;
struct lwp;
struct vnode;
struct nfsrv_socket;

namespace nfsrv_data {

// The largest READ of each version and transport, and of a WRITE.
constexpr uint32_t kV2MaxData = 8192;
constexpr uint32_t kUdpMaxData = 61440;
constexpr uint32_t kTcpMaxData = 65536;
constexpr uint32_t kMaxWrite = 65536;

// The transfer limit of a call: version 2, or version 3 over a datagram
// (dgram) or a stream socket.
constexpr uint32_t transfer_limit(bool v3, bool dgram) {
    return !v3 ? kV2MaxData : dgram ? kUdpMaxData : kTcpMaxData;
}

// Decodes a handle at the cursor: 0 with *bad set when a version 3 length
// is neither 0 nor 28..64 (the call is then answered garbage arguments),
// or EBADRPC when the message ends.
[[nodiscard]] int decode_fh(struct nfsm_parse* pc, bool v3, struct nfsrv_fh* fh, bool* bad);


// A WRITE's arguments after the handle.
struct write_args {
    uint64_t off = 0;
    uint32_t len = 0;
    int stable = NFSV3WRITE_FILESYNC;
};
[[nodiscard]] int decode_write(struct nfsm_parse* pc, bool v3, struct write_args* a);

// Leaves exactly len bytes of data in the chain from the cursor on (the
// mbufs before it and the bytes after the data become empty); *have is
// the data the chain held, at most len.  Returns the mbufs keeping data.
int trim_data(struct mbuf* mrep, const struct nfsm_parse* pc, uint32_t len, uint64_t* have);

// One scatter element per mbuf of the chain that holds data (n of them);
// *total is their sum.  Freed with free_iov(iov, n).
struct iovec* data_iov(struct mbuf* m, int n, uint64_t* total);
void free_iov(struct iovec* iov, int n);

// The I/O flags of a write in the given stable mode (the vnode locked).
int write_ioflag(int stable);

// EINVAL (version 3), EISDIR or EACCES unless vp is a regular file.
int regular_file_check(const struct vnode* vp, bool v3);

// The type check, then nfsrv_access for writing with the owner override.
int write_check(struct vnode* vp, bool v3, kauth_cred_t cred, int rdonly, struct lwp* l);

// Appends the 8-byte write verifier, from the boot time.
void put_writeverf(struct nfsm_build* bc);

// A WRITE's reply into the request's chain (*mrq), for error or success
// with count bytes committed in mode committed; bfor_ret/aft_ret 0 when
// those attributes were fetched.
void write_reply(struct nfsrv_request* nd, struct nfsrv_socket* slp, int error, int bfor_ret,
                 const struct vattr* bfor, int aft_ret, const struct vattr* aft, uint32_t count, int committed,
                 struct mbuf** mrq);

// Whether a gathered write may join an earlier one's group: the same file
// (whole handles), client address and credential.
bool write_mergeable(const struct nfsrv_request* earlier, const struct nfsrv_request* later);

// The answer to a bad version 3 handle length: garbage arguments, no
// body; the request chain is freed.  Always 0.
int reply_garbage(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct mbuf** mrq);

// Whether a procedure's body may follow the reply header of error: not
// after an RPC authentication error.
inline bool body_follows(int error) { return (error & NFSRV_AUTHERR) == 0; }

// A handler's end for undecodable arguments: the request chain freed, no
// reply.
int drop_call(struct nfsrv_request* nd, int error);

// Decodes the handle that leads a call's arguments.  Returns -1 to go on;
// otherwise the handler's result, the call dropped or answered garbage
// arguments.  Inline: it stands on the measured READ path.
inline int lead_fh(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct mbuf** mrq, struct nfsm_parse* pc,
                   bool v3, struct nfsrv_fh* fh) {
    bool bad = false;
    const int error = decode_fh(pc, v3, fh, &bad);
    if (error != 0) return drop_call(nd, error);
    if (bad) return reply_garbage(nd, slp, mrq);
    return -1;
}

// The handle's vnode, locked, as the request's credential and address may
// have it; *rdonly set for a read-only export.
[[nodiscard]] inline int request_vnode(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct nfsrv_fh* fh,
                                       struct vnode** vpp, int* rdonly) {
    return nfsrv_fhtovp(fh, 1, vpp, nd->nd_cr, slp, nd->nd_nam, rdonly, nd->nd_flag & ND_KERBAUTH, 0);
}

}  // namespace nfsrv_data
