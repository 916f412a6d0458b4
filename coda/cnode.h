// The Coda-private node behind each Coda vnode (and the control file), the
// fid table that finds it, and the name cache.  All of it is guarded by
// coda_lock (coda/coda_psdev.h), taken in short sections only.
#pragma once

#include <stdint.h>

#include "coda/coda.h"
#include "coda/coda_psdev.h"
#include "sys/kauth.h"
#include "sys/vattr.h"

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

// ---- The cnode table (coda_subr.cpp).
#define CODA_CACHESIZE 512
struct cnode* coda_alloc(void);
void coda_free(struct cnode* cp);
void coda_save(struct cnode* cp);
void coda_unsave(struct cnode* cp);
struct cnode* coda_find(const struct CodaFid* fid);
void coda_unmounting(struct mount* whoIam);
int coda_kill(struct mount* whoIam, int dcstat);
void coda_flush(int dcstat);
void coda_testflush(void);

// ---- The name cache (coda_namecache.cpp).
extern int coda_nc_use;
extern int coda_nc_initialized;
extern int coda_nc_size;
extern int coda_nc_hashsize;
extern int coda_nc_debug;
void coda_nc_init(void);
struct cnode* coda_nc_lookup(struct cnode* dcp, const char* name, int namelen, kauth_cred_t cred);
void coda_nc_enter(struct cnode* dcp, const char* name, int namelen, kauth_cred_t cred, struct cnode* cp);
void coda_nc_zapfile(struct cnode* dcp, const char* name, int namelen);
void coda_nc_zapParentfid(const struct CodaFid* fid, int dcstat);
void coda_nc_zapfid(const struct CodaFid* fid, int dcstat);
void coda_nc_purge_user(uint32_t uid, int dcstat);
void coda_nc_flush(int dcstat);
[[nodiscard]] int coda_nc_resize(int hashsize, int heapsize, int dcstat);
void coda_nc_gather_stats(void);
void print_coda_nc(void);
