// The server's duplicate-request cache: recent requests by transaction id,
// procedure and client address, so that a retransmission of a request
// still running is dropped and one of a finished non-idempotent request is
// answered with the saved reply instead of being run twice.
//
// nfsrv_reqcache_lock guards the LRU list, the hash chains, the entry
// count, state changes and each entry's lock flag; an entry's other fields
// belong to the thread that holds its lock flag.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/condvar.h"
#include "sys/lock_annotations.h"
#include "sys/mutex.h"

struct mbuf;
struct nfsrv_request;
struct nfsrv_socket;

#define NFSRVCACHESIZ 64  // desirednfsrvcache
#define NFSRVCACHE_HASHSIZ 64

// rc_state.
#define RC_UNUSED 0
#define RC_INPROG 1
#define RC_DONE 2
// rc_flag.
#define RC_LOCKED 0x01
#define RC_REPSTATUS 0x04
#define RC_REPMBUF 0x08
#define RC_INETADDR 0x20
#define RC_NAM 0x40

// nfsrv_getcache's answers.
#define RC_DROPIT 0
#define RC_REPLY 1
#define RC_DOIT 2

struct nfsrv_cache_entry {
    kcondvar_t rc_cv;  // "nfsdrc"
    struct {
        struct nfsrv_cache_entry* tqe_next;
        struct nfsrv_cache_entry** tqe_prev;
    } rc_lru;  // nfsrvlruhead, most recently used last
    struct {
        struct nfsrv_cache_entry* le_next;
        struct nfsrv_cache_entry** le_prev;
    } rc_hash;
    uint32_t rc_xid;  // host order
    union {
        struct mbuf* rc_reply;  // RC_REPMBUF: a copy of the reply chain
        int rc_status;          // RC_REPSTATUS: the NFS status sent
    };
    union {
        uint32_t rc_inetaddr;  // RC_INETADDR, network order
        struct mbuf* rc_nam;   // RC_NAM: a copy of the address
    };
    int rc_proc;  // generic
    int rc_state;  // RC_UNUSED..RC_DONE
    int rc_flag;   // RC_*
};

struct nfsrvlru_head_t {
    struct nfsrv_cache_entry* tqh_first;
    struct nfsrv_cache_entry** tqh_last;
};
struct nfsrvhash_head_t {
    struct nfsrv_cache_entry* lh_first;
};

extern kmutex_t nfsrv_reqcache_lock;
extern struct nfsrvhash_head_t* nfsrvhashtbl GUARDED_BY(nfsrv_reqcache_lock);
extern unsigned long nfsrvhash;  // the chains' mask
extern struct nfsrvlru_head_t nfsrvlruhead GUARDED_BY(nfsrv_reqcache_lock);
extern int numnfsrvcache GUARDED_BY(nfsrv_reqcache_lock);
extern const int desirednfsrvcache;

// By generic procedure: whether running a request twice differs from once.
extern const bool nonidempotent[23];
// By version 2 procedure: whether the reply is a status only.
extern const bool nfsv2_repstat[23];

extern "C" {
void nfsrv_initcache(void);
// RC_DROPIT, RC_REPLY (with *mrepp, a copy of the saved reply) or RC_DOIT
// (a new in-progress entry now stands for nd).  May sleep.
int nfsrv_getcache(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct mbuf** mrepp);
// Records that nd finished; repvalid: rep is what was sent.
void nfsrv_updatecache(struct nfsrv_request* nd, int repvalid, struct mbuf* rep);
void nfsrv_cleancache(void);
void nfsrv_finicache(void);
}
