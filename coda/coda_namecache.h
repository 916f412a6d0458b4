// The Coda name cache's records: (directory cnode, name, credential) ->
// cnode answers of venus, hashed and kept in one LRU queue.  The routines
// are declared in coda/cnode.h; everything here is guarded by coda_lock.
#pragma once

#include <stdint.h>

#include "coda/cnode.h"
#include "sys/kauth.h"

#define CODA_NC_NAMELEN 15  // longer names are never cached
#define CODA_NC_DEFAULT_SIZE 256
#define CODA_NC_DEFAULT_HASHSIZE 64

// One entry.  In use while cp is non-null: it then holds a reference on both
// cnodes' vnodes and on the credential.  An entry taken out of use keeps its
// references on the release queue (dcstat saying how to release them) until
// a thread without coda_lock drops them; only then is it free again.
struct coda_nc_entry {
    struct {
        struct coda_nc_entry* tqe_next;
        struct coda_nc_entry** tqe_prev;
    } hash;  // bucket chain
    struct {
        struct coda_nc_entry* tqe_next;
        struct coda_nc_entry** tqe_prev;
    } lru;  // the LRU queue, or the release queue
    struct cnode* cp;   // what the name resolves to
    struct cnode* dcp;  // the directory
    kauth_cred_t cred;  // compared by identity
    char name[CODA_NC_NAMELEN + 1];
    int namelen;
    int dcstat;  // on the release queue: IS_DOWNCALL marks purging
};

struct coda_nc_bucket {
    struct {
        struct coda_nc_entry* tqh_first;
        struct coda_nc_entry** tqh_last;
    } head;
    int length;
};

// The 18 counters, in their order.
struct coda_nc_statistics {
    unsigned hits;
    unsigned misses;
    unsigned enters;
    unsigned dbl_enters;
    unsigned long_name_enters;
    unsigned long_name_lookups;
    unsigned long_remove;
    unsigned lru_rm;  // in-use entries evicted
    unsigned zapPfids;
    unsigned zapFids;
    unsigned zapFile;
    unsigned zapUsers;
    unsigned Flushes;
    unsigned Sum_bucket_len;
    unsigned Sum2_bucket_len;
    unsigned Max_bucket_len;
    unsigned Num_zero_len;
    unsigned Search_len;
};
static_assert(sizeof(struct coda_nc_statistics) == 18 * sizeof(unsigned));

struct coda_lru {
    struct coda_nc_entry* tqh_first;
    struct coda_nc_entry** tqh_last;
};

extern struct coda_nc_entry* coda_nc_heap GUARDED_BY(coda_lock);
extern struct coda_nc_bucket* coda_nc_hash GUARDED_BY(coda_lock);
extern struct coda_lru coda_nc_lru GUARDED_BY(coda_lock);
extern struct coda_nc_statistics coda_nc_stat GUARDED_BY(coda_lock);

// Trace bits of coda_nc_debug.
#define CODA_NC_FIND 0x2
#define CODA_NC_REMOVE 0x4
#define CODA_NC_ENTER 0x10
#define CODA_NC_LOOKUP 0x20
#define CODA_NC_ZAPPFID 0x40
#define CODA_NC_ZAPFID 0x80
#define CODA_NC_ZAPFILE 0x200
#define CODA_NC_PURGEUSER 0x400
#define CODA_NC_PRINTCODA_NC 0x1000
