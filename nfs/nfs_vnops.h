// The client's vnode operations: the three vectors (regular files,
// directories and links; device special files; FIFOs), every operation,
// and the NFS calls they are built from.
#pragma once

#include <stdint.h>

#include "sys/kauth.h"

// Declares the interface between the VFS layer, which reaches the operations through the three
// vectors, and the client code that shares the call helpers. Operations take one untyped pointer
// to their argument record and return 0 or an errno value. The helpers take typed arguments and do
// the work behind them, such as writing back pages or sending a single call. The structures are
// only named here, so including this header does not pull in their definitions.
struct vnode;
struct uio;
struct vattr;
struct componentname;
struct lwp;
struct mbuf;
struct sillyrename;
struct nfs_node;
struct vnodeopv_desc;
struct vnodeopv_entry_desc;

extern int (**nfsv2_vnodeop_p)(void*);
extern int (**spec_nfsv2nodeop_p)(void*);
extern int (**fifo_nfsv2nodeop_p)(void*);
// These extern declarations matter for linkage: a const object at namespace scope is otherwise
// private to its source file in C++. Each entry list ends with a pair of nulls.
extern const struct vnodeopv_entry_desc nfsv2_vnodeop_entries[];
extern const struct vnodeopv_entry_desc spec_nfsv2nodeop_entries[];
extern const struct vnodeopv_entry_desc fifo_nfsv2nodeop_entries[];
extern const struct vnodeopv_desc nfsv2_vnodeop_opv_desc;
extern const struct vnodeopv_desc spec_nfsv2nodeop_opv_desc;
extern const struct vnodeopv_desc fifo_nfsv2nodeop_opv_desc;
// Ends with a null pointer, so it can be walked without a count.
extern const struct vnodeopv_desc* const nfs_vnodeopv_descs[];

// Write stability asked of and granted by nfs_writerpc.
#define NFSV3_UNSTABLE 0
// The levels rise in strength, so a larger number is a stronger promise. Data written as
// NFSV3_UNSTABLE may be lost in a server restart until a commit succeeds, so the client must keep
// its copy until then.
#define NFSV3_DATASYNC 1
#define NFSV3_FILESYNC 2

extern "C" {
// ---- Vnode operations (argument records of the VOP layer).
int nfs_lookup(void* v);
int nfs_create(void* v);
int nfs_mknod(void* v);
int nfs_open(void* v);
int nfs_close(void* v);
int nfs_access(void* v);
// Not limited to devices: it is also in the FIFO vector and is what nfs_access falls back on for
// version 2 mounts.
int nfsspec_access(void* v);
int nfs_getattr(void* v);
int nfs_setattr(void* v);
int nfs_read(void* v);
int nfs_fsync(void* v);
int nfs_remove(void* v);
int nfs_link(void* v);
int nfs_rename(void* v);
int nfs_mkdir(void* v);
int nfs_rmdir(void* v);
int nfs_symlink(void* v);
int nfs_readdir(void* v);
int nfs_readlink(void* v);
// Shared by all three vectors; it may do a postponed truncation before the lock is released.
int nfs_unlock(void* v);
int nfs_bmap(void* v);
int nfs_strategy(void* v);
int nfs_print(void* v);
int nfs_pathconf(void* v);
int nfs_advlock(void* v);
int nfsspec_read(void* v);
int nfsspec_write(void* v);
// Hands locally kept times to the server before the device layer closes; nfsfifo_close does the
// same for FIFOs.
int nfsspec_close(void* v);
int nfsfifo_read(void* v);
int nfsfifo_write(void* v);
int nfsfifo_close(void* v);

// ---- Helpers of the operations.
[[nodiscard]] int nfs_flush(struct vnode* vp, kauth_cred_t cred, int waitfor, struct lwp* l, int commit);
// The result is not marked nodiscard, unlike that of nfs_flush, whose error can mean lost data.
int nfs_null(struct vnode* vp, kauth_cred_t cred, struct lwp* l);
[[nodiscard]] int nfs_lookitup(struct vnode* dvp, const char* name, int len, kauth_cred_t cred, struct lwp* l,
                               struct nfs_node** npp);
void nfs_cache_enter(struct vnode* dvp, struct vnode* vp, struct componentname* cnp);

// ---- Data transfer calls.
[[nodiscard]] int nfs_readrpc(struct vnode* vp, struct uio* uiop);
[[nodiscard]] int nfs_writerpc(struct vnode* vp, struct uio* uiop, int* iomode, bool pageprotected,
                               bool* stalewriteverf);
void nfs_writerpc_extfree(struct mbuf* m, void* tbuf, size_t size, void* arg);
// Belongs to version 3, where it makes earlier unstable writes durable.
[[nodiscard]] int nfs_commit(struct vnode* vp, uint64_t offset, uint32_t cnt, struct lwp* l);
[[nodiscard]] int nfs_readlinkrpc(struct vnode* vp, struct uio* uiop, kauth_cred_t cred);

// ---- Creation.
[[nodiscard]] int nfs_mknodrpc(struct vnode* dvp, struct vnode** vpp, struct componentname* cnp,
                               struct vattr* vap);

// ---- Removal, rename, links.
[[nodiscard]] int nfs_removerpc(struct vnode* dvp, const char* name, int namelen, kauth_cred_t cred,
                                struct lwp* l);
[[nodiscard]] int nfs_renamerpc(struct vnode* fdvp, const char* fnameptr, int fnamelen, struct vnode* tdvp,
                                const char* tnameptr, int tnamelen, kauth_cred_t cred, struct lwp* l);
[[nodiscard]] int nfs_linkrpc(struct vnode* dvp, struct vnode* vp, const char* name, int namelen,
                              kauth_cred_t cred, struct lwp* l);
[[nodiscard]] int nfs_sillyrename(struct vnode* dvp, struct vnode* vp, struct componentname* cnp, bool dolink);
[[nodiscard]] int nfs_renameit(struct vnode* sdvp, struct componentname* scnp, struct sillyrename* sp);
int nfs_removeit(struct sillyrename* sp);

// ---- Directory reading (uio offset = cookie in and out).
[[nodiscard]] int nfs_readdirrpc(struct vnode* vp, struct uio* uiop, kauth_cred_t cred);
// Uses a version 3 procedure that returns attributes and handles along with the names.
[[nodiscard]] int nfs_readdirplusrpc(struct vnode* vp, struct uio* uiop, kauth_cred_t cred);

// ---- Attribute setting.
[[nodiscard]] int nfs_setattrrpc(struct vnode* vp, struct vattr* vap, kauth_cred_t cred, struct lwp* l);
}
