// The Coda-private node behind each Coda vnode (and the control file), the
// fid table that finds it, and the name cache.  All of it is guarded by
// coda_lock (coda/coda_psdev.h), taken in short sections only.
#pragma once

#include <stdint.h>

#include "coda/coda.h"
#include "coda/coda_psdev.h"
#include "sys/kauth.h"
#include "sys/vattr.h"
#include "sys/vnode.h"

struct lockf;
struct mount;
struct vnode;

struct cnode {
    struct vnode* c_vnode;   // v_data points back
    uint16_t c_flags;        // C_*
    struct CodaFid c_fid;
    struct vnode* c_ovp;     // the open container, or null
    int16_t c_ocount;        // opens sharing the container
    int16_t c_owrite;        // of them, opened for writing
    struct vattr c_vattr;    // valid while C_VATTR
    char* c_symlink;         // cached link text, no NUL; valid while C_SYMLINK
    uint16_t c_symlen;
    uint64_t c_device;       // device of the last container venus named
    uint64_t c_inode;        // its inode number; 0: none known
    uint32_t c_cgen;         // its generation, to spot an inode the FFS reused
    struct lockf* c_lockf;   // advisory locks (lf_advlock)
    struct cnode* c_next;    // hash chain, or the free list
};

#define C_VATTR 0x01
#define C_SYMLINK 0x02
#define C_UNMOUNTING 0x20
#define C_PURGING 0x40

#define VTOC(vp) (static_cast<struct cnode*>((vp)->v_data))
#define CTOV(cp) ((cp)->c_vnode)

// Status of a name-cache removal: only a downcall marks released cnodes
// purging.
#define NOT_DOWNCALL 0
#define IS_DOWNCALL 1

// ---- The cnode table (coda_subr.cpp).  Every routine takes coda_lock
// itself unless it says otherwise; none sleeps while holding it.  Lock
// order: coda_lock before a vnode's interlock (a live vnode is referenced
// under both), so nothing may take coda_lock with an interlock held.
#define CODA_CACHESIZE 512
extern struct cnode* coda_cache[CODA_CACHESIZE] GUARDED_BY(coda_lock);
extern struct cnode* coda_freelist GUARDED_BY(coda_lock);
// Found by coda_find, records taken from the free list, records allocated.
extern int coda_active GUARDED_BY(coda_lock);
extern int coda_reuse GUARDED_BY(coda_lock);
extern int coda_new GUARDED_BY(coda_lock);

// A zeroed record (may sleep); coda_free keeps it for reuse.
struct cnode* coda_alloc(void) EXCLUDES(coda_lock);
void coda_free(struct cnode* cp) EXCLUDES(coda_lock);
void coda_save(struct cnode* cp) EXCLUDES(coda_lock);
void coda_unsave(struct cnode* cp) EXCLUDES(coda_lock);
// The live (not unmounting) cnode of fid, or null.  No reference is taken:
// the pointer is safe to follow only for a caller that holds one already,
// so elsewhere it answers "is the fid known" and nothing more.
struct cnode* coda_find(const struct CodaFid* fid) EXCLUDES(coda_lock);
// As coda_find, but the cnode comes with a new reference on its vnode, and
// a vnode being deactivated or cleaned (whose cnode is about to go) is
// passed over.
struct cnode* coda_find_vref(const struct CodaFid* fid) EXCLUDES(coda_lock);
// The cnode of fid with a new vnode reference: the live one the table
// knows, else a new cnode and vnode of the type (VT_CODA, mp may be null)
// entered in the table.  Null when no vnode can be had (getnewvnode fails
// while mp is being unmounted); nothing is left behind then.  May sleep.
struct cnode* make_coda_node(const struct CodaFid* fid, struct mount* mp, enum vtype type) EXCLUDES(coda_lock);
// Gives cp a new fid and files it under that fid, in one step: the root's
// real fid once venus names it, a replace downcall's new fid.
void coda_rehash(struct cnode* cp, const struct CodaFid* fid) EXCLUDES(coda_lock);
void coda_unmounting(struct mount* whoIam) EXCLUDES(coda_lock);
int coda_kill(struct mount* whoIam, int dcstat) EXCLUDES(coda_lock);
void coda_flush(int dcstat) EXCLUDES(coda_lock);
void coda_testflush(void) EXCLUDES(coda_lock);
// Sets (or clears) flag bits of a cnode under coda_lock.
void coda_setflags(struct cnode* cp, uint16_t set, uint16_t clear) EXCLUDES(coda_lock);

// A fid prints as "[%x.%x.%x.%x]" (coda_f2s, into a caller's buffer of
// CODA_F2S_SIZE bytes).
#define CODA_F2S_SIZE 48
const char* coda_f2s(const struct CodaFid* fid, char* buf);
// Bit 25 of codadebug: list live cnodes at flushes.
#define CODA_FLUSH_TRACE (1 << CODA_FLUSH)

// The control file's vnode, made by the first mount and kept for good
// (coda_vfsops.cpp).
extern struct vnode* coda_ctlvp;

// ---- The name cache (coda_namecache.cpp, records in coda_namecache.h).
// Every routine takes coda_lock itself; vnode references and credentials
// are released only after it is let go, since a release may deactivate a
// vnode, whose inactive operation takes coda_lock.
extern int coda_nc_use GUARDED_BY(coda_lock);
extern int coda_nc_initialized GUARDED_BY(coda_lock);
extern int coda_nc_size GUARDED_BY(coda_lock);
extern int coda_nc_hashsize GUARDED_BY(coda_lock);
extern int coda_nc_debug;
// Builds an empty cache of the current sizes.  May sleep.
void coda_nc_init(void) EXCLUDES(coda_lock);
// A hit comes with a new reference on the cnode's vnode, which the caller
// then owns.
struct cnode* coda_nc_lookup(struct cnode* dcp, const char* name, int namelen, kauth_cred_t cred);
void coda_nc_enter(struct cnode* dcp, const char* name, int namelen, kauth_cred_t cred, struct cnode* cp);
void coda_nc_zapfile(struct cnode* dcp, const char* name, int namelen);
void coda_nc_zapParentfid(const struct CodaFid* fid, int dcstat);
void coda_nc_zapfid(const struct CodaFid* fid, int dcstat);
void coda_nc_purge_user(uint32_t uid, int dcstat);
void coda_nc_flush(int dcstat);
// Both sizes must be powers of two from 1 to CODA_NC_MAXSIZE, else EINVAL
// and nothing changes.
#define CODA_NC_MAXSIZE 4096
[[nodiscard]] int coda_nc_resize(int hashsize, int heapsize, int dcstat);
void coda_nc_gather_stats(void);
void print_coda_nc(void);
