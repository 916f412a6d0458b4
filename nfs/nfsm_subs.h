// Building and parsing NFS messages in mbuf chains.
//
// A parse cursor is the current mbuf and a position inside its data; it
// only moves forward, and a chain may be rearranged under it (nfsm_disct),
// so every operation takes it by reference.  Every piece it hands out is
// 4-byte aligned and may be read as XDR words.  A build cursor is the last
// mbuf of the chain being built and the position just past its data.
//
// Parse operations return 0 or EBADRPC (a short or broken message); the
// caller then frees the message.  Build operations may sleep for memory
// and do not fail.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nfs/nfsproto.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

struct uio;
struct vattr;
struct vnode;
struct nfs_node;
struct nfsrv_request;

struct nfsm_parse {
    struct mbuf* md;
    char* dpos;
};

struct nfsm_build {
    struct mbuf* mb;
    char* bpos;
};

extern "C" {
// Makes the next n bytes at the cursor contiguous and aligned, moving them
// once when they are split or misaligned; *out points at them and the
// cursor is past them.  left is what the current mbuf holds from dpos.
[[nodiscard]] int nfsm_disct(struct mbuf** mdp, char** dposp, int n, int left, char** out);
// Moves the cursor n bytes on across mbufs (only called when the current
// one holds fewer than n from the position).
[[nodiscard]] int nfs_adv(struct mbuf** mdp, char** dposp, int n, int left);
// The first mbuf of a client request, with a cluster when hint > 424; its
// length is 0 and *bposp its data start.  May sleep.
struct mbuf* nfsm_reqh(struct nfs_node* np, int procid, int hint, char** bposp);
// Copies n bytes at the cursor into uio and skips the XDR padding: 0,
// EFBIG when the uio runs out of segments, EBADRPC when the chain does, or
// the copy's error.
[[nodiscard]] int nfsm_mbuftouio(struct mbuf** mdp, struct uio* uiop, int n, char** dposp);
// Appends n bytes of uio's current segment (which holds them all) and the
// XDR padding behind the build mbuf.  May sleep.
int nfsm_uiotombuf(struct uio* uiop, struct mbuf** mbp, int n, char** bposp);
// Appends an XDR string that does not fit in the build mbuf's trailing
// space.  May sleep.
int nfsm_strtmbuf(struct mbuf** mbp, char** bposp, const char* cp, long len);
// Removes n bytes from the tail of the complete chain m, then appends pad
// zero bytes.
void nfs_zeropad(struct mbuf* m, int n, int pad);

// Server encoders: the 68- or 84-byte attribute record at fp (already
// built by the caller) for the request's version; the optional attributes
// (false when error is non-zero); the weak-cache-consistency data.
void nfsm_srvfattr(struct nfsrv_request* nd, const struct vattr* vap, uint32_t* fp);
void nfsm_srvpostopattr(struct nfsrv_request* nd, int error, const struct vattr* vap, struct mbuf** mbp,
                        char** bposp);
void nfsm_srvwcc(struct nfsrv_request* nd, int before_error, const struct vattr* before, int after_error,
                 const struct vattr* after, struct mbuf** mbp, char** bposp);

// Client helpers shared by every call: the node's handle as a request
// argument (version 3: length and padded bytes; version 2: the 32 bytes),
// and a handle from a reply (version 3: counted, 1..64 bytes, EBADRPC
// otherwise; version 2: 32 bytes).  *fhp points into the message.
void nfsm_fhtom(struct nfsm_build* bc, struct vnode* vp, int v3);
void nfsm_fhbytes(struct nfsm_build* bc, const void* fh, int fhlen, int v3);
[[nodiscard]] int nfsm_getfh(struct nfsm_parse* pc, int v3, uint8_t** fhp, int* fhsizep);
// A counted string's length from a reply: EBADRPC when above max.
[[nodiscard]] int nfsm_strsiz(struct nfsm_parse* pc, uint32_t max, uint32_t* lenp);
}

// Bytes the current mbuf holds from the cursor.
static inline int nfsm_left(const struct mbuf* md, const char* dpos) {
    return static_cast<int>(mtod(md, const char*) + md->m_len - dpos);
}

// Dissect n bytes: the fast path hands out the position in place.
template <class T>
[[nodiscard]] static inline int nfsm_dissect(struct nfsm_parse* pc, int n, T** out) {
    int left = nfsm_left(pc->md, pc->dpos);
    if (left >= n && (reinterpret_cast<uintptr_t>(pc->dpos) & 3) == 0) {
        *out = reinterpret_cast<T*>(pc->dpos);
        pc->dpos += n;
        return 0;
    }
    char* p = nullptr;
    int error = nfsm_disct(&pc->md, &pc->dpos, n, left, &p);
    *out = reinterpret_cast<T*>(p);
    return error;
}

[[nodiscard]] static inline int nfsm_adv(struct nfsm_parse* pc, int n) {
    int left = nfsm_left(pc->md, pc->dpos);
    if (left >= n) {
        pc->dpos += n;
        return 0;
    }
    return nfs_adv(&pc->md, &pc->dpos, n, left);
}

// Trailing space of the build mbuf.
static inline int nfsm_trailing(const struct mbuf* mb) { return M_TRAILINGSPACE(mb); }

// Build n bytes (n <= MLEN): a new plain mbuf when the build mbuf lacks
// room.  May sleep.
extern "C" void* nfsm_build_slow(struct nfsm_build* bc, int n);
template <class T = uint32_t>
static inline T* nfsm_build(struct nfsm_build* bc, int n) {
    if (nfsm_trailing(bc->mb) < n) return static_cast<T*>(nfsm_build_slow(bc, n));
    char* p = bc->bpos;
    bc->mb->m_len += n;
    bc->bpos += n;
    return reinterpret_cast<T*>(p);
}

// Put a string of n bytes: ENAMETOOLONG (nothing appended) when n > max;
// the caller frees its chain.  May sleep.
extern "C" [[nodiscard]] int nfsm_strtom(struct nfsm_build* bc, const char* s, uint32_t n, uint32_t max);
