// The marshalling routines: each builds one request, sends it through
// coda_call and unpacks the reply into kernel types.  All may sleep and are
// called without coda_lock; the result is coda_call's (ENODEV, EINTR or
// venus's result word) or EINVAL for a reply that fails its checks.
// Nothing is written through the result pointers unless the call succeeds.
#pragma once

#include <stdint.h>

#include "coda/coda.h"
#include "sys/kauth.h"

struct coda_mntrec;
struct lwp;
struct proc;
struct vattr;

// The root's fid; the process (not a thread) gives the header's ids.
[[nodiscard]] int venus_root(struct coda_mntrec* mdp, kauth_cred_t cred, struct proc* p, struct CodaFid* VFid);

// The container's device and inode number.  flag is the open mode (FREAD,
// FWRITE, O_TRUNC, O_EXCL, O_CREAT), mapped to the wire's open flags.
[[nodiscard]] int venus_open(struct coda_mntrec* mdp, const struct CodaFid* fid, int flag, kauth_cred_t cred,
                             struct lwp* l, uint64_t* dev, uint64_t* inode);
[[nodiscard]] int venus_close(struct coda_mntrec* mdp, const struct CodaFid* fid, int flag, kauth_cred_t cred,
                              struct lwp* l);

// data is the path-ioctl record (struct PioctlData) in kernel memory; its
// input and output pointers are in the calling thread's address space.
[[nodiscard]] int venus_ioctl(struct coda_mntrec* mdp, const struct CodaFid* fid, unsigned long com, int flag,
                              void* data, kauth_cred_t cred, struct lwp* l);

[[nodiscard]] int venus_getattr(struct coda_mntrec* mdp, const struct CodaFid* fid, kauth_cred_t cred,
                                struct lwp* l, struct vattr* vap);
[[nodiscard]] int venus_setattr(struct coda_mntrec* mdp, const struct CodaFid* fid, const struct vattr* vap,
                                kauth_cred_t cred, struct lwp* l);
[[nodiscard]] int venus_access(struct coda_mntrec* mdp, const struct CodaFid* fid, int mode, kauth_cred_t cred,
                               struct lwp* l);

// *str is a new kmem buffer of exactly *len bytes (no NUL); the caller
// frees it with kmem_free(*str, *len).
[[nodiscard]] int venus_readlink(struct coda_mntrec* mdp, const struct CodaFid* fid, kauth_cred_t cred,
                                 struct lwp* l, char** str, int* len);
[[nodiscard]] int venus_fsync(struct coda_mntrec* mdp, const struct CodaFid* fid, kauth_cred_t cred,
                              struct lwp* l);

// *vtype is the reply's type word: the vnode type in its low 16 bits,
// CODA_NOCACHE set when the name must not be cached.
[[nodiscard]] int venus_lookup(struct coda_mntrec* mdp, const struct CodaFid* fid, const char* nm, int len,
                               kauth_cred_t cred, struct lwp* l, struct CodaFid* VFid, int* vtype);
// exclusive: nonzero for an exclusive create; mode: the caller's mode.
[[nodiscard]] int venus_create(struct coda_mntrec* mdp, const struct CodaFid* fid, const char* nm, int len,
                               int exclusive, int mode, const struct vattr* va, kauth_cred_t cred, struct lwp* l,
                               struct CodaFid* VFid, struct vattr* attr);
[[nodiscard]] int venus_remove(struct coda_mntrec* mdp, const struct CodaFid* fid, const char* nm, int len,
                               kauth_cred_t cred, struct lwp* l);
[[nodiscard]] int venus_link(struct coda_mntrec* mdp, const struct CodaFid* fid, const struct CodaFid* tfid,
                             const char* nm, int len, kauth_cred_t cred, struct lwp* l);
[[nodiscard]] int venus_rename(struct coda_mntrec* mdp, const struct CodaFid* fid, const struct CodaFid* tfid,
                               const char* nm, int len, const char* tnm, int tlen, kauth_cred_t cred,
                               struct lwp* l);
[[nodiscard]] int venus_mkdir(struct coda_mntrec* mdp, const struct CodaFid* fid, const char* nm, int len,
                              const struct vattr* va, kauth_cred_t cred, struct lwp* l, struct CodaFid* VFid,
                              struct vattr* ova);
[[nodiscard]] int venus_rmdir(struct coda_mntrec* mdp, const struct CodaFid* fid, const char* nm, int len,
                              kauth_cred_t cred, struct lwp* l);
// lnm is the link's contents (target path), nm the new link's name.
[[nodiscard]] int venus_symlink(struct coda_mntrec* mdp, const struct CodaFid* fid, const char* lnm, int llen,
                                const char* nm, int len, const struct vattr* va, kauth_cred_t cred,
                                struct lwp* l);
[[nodiscard]] int venus_statfs(struct coda_mntrec* mdp, kauth_cred_t cred, struct lwp* l, struct coda_statfs* fsp);

// The attribute conversions both ways (the routines above use them; the
// vnode operations may too).
void coda_vattr_from_kernel(const struct vattr* vap, struct coda_vattr* cap);
void coda_vattr_to_kernel(const struct coda_vattr* cap, struct vattr* vap);
