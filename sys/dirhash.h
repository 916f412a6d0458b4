// Directory hash: a per-directory in-memory index from entry names to
// their byte offsets, plus the directory's free slots by size, for file
// systems that search directories linearly.  All directories' entries
// share one memory cap; when it is reached the least recently used
// directories without users lose their entries.
//
// Locks: dirhashmutex guards the LRU queue and the reference counts; the
// entries of one dirhash are guarded by its directory's vnode lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/mutex.h"

struct dirent;

#define DIRHASH_HASHSIZE 32
#define DIRHASH_ENTRYSIZE 32  // what one entry counts against the cap

struct dirhash_entry {
    uint32_t hashvalue;  // 0 for a free slot
    uint64_t offset;     // byte offset of the slot in the directory
    uint32_t d_namlen;   // 0 for a free slot
    uint32_t entry_size; // size of the directory slot
    struct {
        struct dirhash_entry* le_next;
        struct dirhash_entry** le_prev;
    } next;
};

struct dirhash_entry_list {
    struct dirhash_entry* lh_first;
};

struct dirhash {
    uint32_t flags;      // DIRH_*
    uint32_t size;       // bytes of entries held
    int refcnt;          // users; a used dirhash is never purged for memory
    uint32_t num_files;  // name entries
    struct dirhash_entry_list entries[DIRHASH_HASHSIZE];
    struct dirhash_entry_list free_entries;
    struct {
        struct dirhash* tqe_next;
        struct dirhash** tqe_prev;
    } next;  // on dirhash_queue, most recently used first
};

#define DIRH_PURGED 0x0001
#define DIRH_COMPLETE 0x0002

extern "C" {
extern kmutex_t dirhashmutex;
extern uint32_t dirhashsize;     // vfs.generic.dirhash.memused
extern uint32_t maxdirhashsize;  // vfs.generic.dirhash.maxmem

// Pools, lock and sysctl nodes (vfsinit).
void dirhash_init(void);
// *dirhp made if absent; moved to the queue's head and given a user.
void dirhash_get(struct dirhash** dirhp);
void dirhash_put(struct dirhash* dirh);
// A name at offset; unless is_new, a complete dirhash ignores it.  May
// purge other directories to stay under the cap.
void dirhash_enter(struct dirhash* dirh, const struct dirent* dirent, uint64_t offset, uint32_t entry_size,
                   int is_new);
void dirhash_enter_freed(struct dirhash* dirh, uint64_t offset, uint32_t entry_size);
// The name's entry must be there (panics otherwise); its slot becomes free.
void dirhash_remove(struct dirhash* dirh, const struct dirent* dirent, uint64_t offset, uint32_t entry_size);
// With *result NULL the first candidate, else the next after *result: an
// entry of equal hash and length (1), or *result NULL (0).  The caller
// compares the names.
int dirhash_lookup(struct dirhash* dirh, const char* d_name, int d_namlen, struct dirhash_entry** result);
int dirhash_lookup_freed(struct dirhash* dirh, uint32_t min_entrysize, struct dirhash_entry** result);
void dirhash_purge_entries(struct dirhash* dirh);
void dirhash_purge(struct dirhash** dirhp);
bool dirhash_dir_isempty(struct dirhash* dirh);
uint32_t dirhash_hash(const char* name, int namlen);
}
