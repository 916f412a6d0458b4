// Directory hash (sys/dirhash.h): names hashed to 32 lines per directory,
// free slots on one list, all directories on an LRU queue under a global
// memory cap.

#include "sys/dirhash.h"

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/dirent.h"
#include "sys/ilist.h"
#include "sys/pool.h"
#include "sys/spl.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// Remembers, for each directory, the offsets of its names and of its free slots, so that a search
// need not read the whole directory. dirhash_get moves a hash to the front of the queue and takes
// a reference, which keeps dirhash_make_room from emptying it until dirhash_put. Every entry is
// charged both to its directory's size and to the global dirhashsize. When another name would
// exceed the cap, dirhash_enter has idle directories emptied from the tail of the queue. An
// emptied hash stays queued and can be filled again; dirhash_purge unlinks and frees it.
struct dirhash_queue_head {
    struct dirhash* tqh_first;
    struct dirhash** tqh_last;
};

struct pool dirhash_pool;
struct pool dirhash_entry_pool;
// The tail pointer of an empty queue must point at the queue's own first pointer, so a zeroed head
// would not be a valid empty queue.
struct dirhash_queue_head dirhash_queue = {nullptr, &dirhash_queue.tqh_first};
struct sysctllog* dirhash_sysctl_log;

// Most recently used first.
using lru_queue = itailq<&dirhash::next>;
using entry_list = ilist<&dirhash_entry::next>;

void queue_remove(struct dirhash* dirh) { lru_queue(dirhash_queue).remove(dirh); }

void queue_insert_head(struct dirhash* dirh) { lru_queue(dirhash_queue).insert_head(dirh); }

// The previous element towards the head, or NULL at the head.
struct dirhash* queue_prev(struct dirhash* dirh) { return lru_queue(dirhash_queue).prev(dirh); }

struct dirhash* queue_last() { return lru_queue(dirhash_queue).last(); }

void entry_insert_head(struct dirhash_entry_list* list, struct dirhash_entry* e) { entry_list(*list).insert_head(e); }

// Unlinking does not need the list head, so this serves the hash lines and the free list alike.
void entry_remove(struct dirhash_entry* e) { entry_list::remove(e); }

// Leaves the size counters alone; dirhash_purge_entries settles them once for all lists.
void entry_free_list(struct dirhash_entry_list* list) {
    while (struct dirhash_entry* e = entry_list(*list).remove_head()) pool_put(&dirhash_entry_pool, e);
}

// Frees entries of the least recently used directories without users
// until one more entry fits, stopping at the one being filled.
void dirhash_make_room(struct dirhash* filling) {
    mutex_enter(&dirhashmutex);
    for (struct dirhash* dirh = queue_last(); dirh != nullptr && dirh != filling;) {
        // Usage may reach the cap exactly; only going past it calls for purging.
        if (dirhashsize + DIRHASH_ENTRYSIZE <= maxdirhashsize) break;
        struct dirhash* prev = queue_prev(dirh);
        // A directory in use is passed over, not waited for, so the walk can end without having
        // freed enough.
        if (dirh->refcnt == 0) dirhash_purge_entries(dirh);
        dirh = prev;
    }
    mutex_exit(&dirhashmutex);
}

}  // namespace

extern "C" {

kmutex_t dirhashmutex;
uint32_t dirhashsize;
uint32_t maxdirhashsize = 1048576;

uint32_t dirhash_hash(const char* name, int namlen) {
    uint32_t h = 5381;
    for (int i = 0; i < namlen && name[i] != '\0'; i++) h = h * 33 + static_cast<unsigned char>(name[i]);
    return h + (h >> 5);
}

void dirhash_init(void) {
    pool_init(&dirhash_pool, sizeof(struct dirhash), 0, 0, 0, "dirhpl", nullptr, SPL_NONE);
    pool_init(&dirhash_entry_pool, sizeof(struct dirhash_entry), 0, 0, 0, "dirhepl", nullptr, SPL_NONE);
    pool_sethiwat(&dirhash_entry_pool, static_cast<int>(maxdirhashsize / DIRHASH_ENTRYSIZE));
    mutex_init(&dirhashmutex, MUTEX_DEFAULT, SPL_NONE);
    dirhashsize = 0;

    // Filled in by the first call with the new "dirhash" node, then passed to the other two as
    // their parent.
    const struct sysctlnode* rnode = nullptr;
    (void)sysctl_createv(&dirhash_sysctl_log, 0, nullptr, &rnode, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "dirhash",
                         nullptr, nullptr, 0, nullptr, 0, 3, 0, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
    (void)sysctl_createv(&dirhash_sysctl_log, 0, &rnode, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READONLY,
                         SYSCTL_T_INT, "memused", "current dirhash memory usage", nullptr, 0, &dirhashsize, 0,
                         SYSCTL_OP_CREATE, SYSCTL_PATH_END);
    (void)sysctl_createv(&dirhash_sysctl_log, 0, &rnode, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE,
                         SYSCTL_T_INT, "maxmem", "maximum dirhash memory usage", nullptr, 0, &maxdirhashsize, 0,
                         SYSCTL_OP_CREATE, SYSCTL_PATH_END);
}

void dirhash_get(struct dirhash** dirhp) {
    struct dirhash* fresh = nullptr;
    if (*dirhp == nullptr) {
        // Allocated before the lock: the pool may sleep.
        fresh = static_cast<struct dirhash*>(pool_get(&dirhash_pool, PR_SLEEPOK));
        // Zero gives empty lists, no flags and a reference count of 0, which the code below raises
        // to 1.
        memset(fresh, 0, sizeof *fresh);
    }
    mutex_enter(&dirhashmutex);
    // Read again under the lock, since another thread may have installed a hash while pool_get
    // slept. In that case its hash is used and the fresh one goes back to the pool at the end.
    struct dirhash* dirh = *dirhp;
    if (dirh == nullptr) {
        dirh = fresh;
        fresh = nullptr;
        *dirhp = dirh;
    } else {
        queue_remove(dirh);
    }
    queue_insert_head(dirh);
    dirh->refcnt++;
    mutex_exit(&dirhashmutex);
    if (fresh != nullptr) pool_put(&dirhash_pool, fresh);
}

// Only drops the reference: the hash keeps its entries and its place in the queue, ready for the
// next dirhash_get.
void dirhash_put(struct dirhash* dirh) {
    mutex_enter(&dirhashmutex);
    KASSERT(dirh->refcnt > 0);
    dirh->refcnt--;
    mutex_exit(&dirhashmutex);
}

void dirhash_enter(struct dirhash* dirh, const struct dirent* dirent, uint64_t offset, uint32_t entry_size,
                   int is_new) {
    // A complete hash already holds the names that exist on disk, so only newly created ones need
    // adding.
    if (!is_new && (dirh->flags & DIRH_COMPLETE)) return;

    const uint32_t hashvalue = dirhash_hash(dirent->d_name, dirent->d_namlen);
    struct dirhash_entry_list* line = &dirh->entries[hashvalue & (DIRHASH_HASHSIZE - 1)];
    for (struct dirhash_entry* e : entry_list(*line))
        if (e->hashvalue == hashvalue && e->offset == offset) return;

    // The name now occupies this offset, so a free-slot record for it must go, or
    // dirhash_lookup_freed would offer space that is in use.
    for (struct dirhash_entry* e : entry_list(dirh->free_entries)) {
        if (e->offset == offset) {
            entry_remove(e);
            pool_put(&dirhash_entry_pool, e);
            dirh->size -= DIRHASH_ENTRYSIZE;
            dirhashsize -= DIRHASH_ENTRYSIZE;
            break;
        }
    }

    // The cap is a target, not a hard limit: the entry is added even if no other directory could
    // be emptied.
    if (dirhashsize + DIRHASH_ENTRYSIZE > maxdirhashsize) dirhash_make_room(dirh);

    auto* e = static_cast<struct dirhash_entry*>(pool_get(&dirhash_entry_pool, PR_SLEEPOK));
    memset(e, 0, sizeof *e);
    e->hashvalue = hashvalue;
    e->offset = offset;
    e->d_namlen = dirent->d_namlen;
    e->entry_size = entry_size;
    entry_insert_head(line, e);
    dirh->size += DIRHASH_ENTRYSIZE;
    dirh->num_files++;
    dirhashsize += DIRHASH_ENTRYSIZE;
}

void dirhash_enter_freed(struct dirhash* dirh, uint64_t offset, uint32_t entry_size) {
    auto* e = static_cast<struct dirhash_entry*>(pool_get(&dirhash_entry_pool, PR_SLEEPOK));
    memset(e, 0, sizeof *e);
    e->offset = offset;
    e->entry_size = entry_size;
    entry_insert_head(&dirh->free_entries, e);
    dirh->size += DIRHASH_ENTRYSIZE;
    dirhashsize += DIRHASH_ENTRYSIZE;
}

// The name must have been entered at this offset, otherwise this panics; that includes a hash
// whose entries were purged. The slot moves to the free list, so num_files falls by one while the
// memory charge ends up unchanged.
void dirhash_remove(struct dirhash* dirh, const struct dirent* dirent, uint64_t offset, uint32_t entry_size) {
    const uint32_t hashvalue = dirhash_hash(dirent->d_name, dirent->d_namlen);
    struct dirhash_entry* e = entry_list(dirh->entries[hashvalue & (DIRHASH_HASHSIZE - 1)]).first();
    while (e != nullptr && !(e->hashvalue == hashvalue && e->offset == offset)) e = entry_list::next(e);
    if (e == nullptr) panic("dirhash_remove couldn't find entry in hash table\n");
    entry_remove(e);
    pool_put(&dirhash_entry_pool, e);
    dirh->size -= DIRHASH_ENTRYSIZE;
    dirh->num_files--;
    dirhashsize -= DIRHASH_ENTRYSIZE;
    dirhash_enter_freed(dirh, offset, entry_size);
}

// Works as an iterator: start with *result NULL, then pass the previous match back with the same
// name to continue along its line. A match means equal hash and length only, as entries do not
// hold the name. The caller must compare the name stored at the entry's offset and call again if
// it differs.
int dirhash_lookup(struct dirhash* dirh, const char* d_name, int d_namlen, struct dirhash_entry** result) {
    const uint32_t hashvalue = dirhash_hash(d_name, d_namlen);
    struct dirhash_entry* e = (*result == nullptr) ? entry_list(dirh->entries[hashvalue & (DIRHASH_HASHSIZE - 1)]).first()
                                                   : entry_list::next(*result);
    for (; e != nullptr; e = entry_list::next(e)) {
        if (e->hashvalue == hashvalue && e->d_namlen == static_cast<uint32_t>(d_namlen)) {
            *result = e;
            return 1;
        }
    }
    *result = nullptr;
    return 0;
}

// Iterates like dirhash_lookup, in list order with the latest freed slot first, and does not seek
// the best fit. With free sizes 12, 40 and 24 and a minimum of 24, it yields 40, then 24, then 0.
int dirhash_lookup_freed(struct dirhash* dirh, uint32_t min_entrysize, struct dirhash_entry** result) {
    struct dirhash_entry* e = (*result == nullptr) ? entry_list(dirh->free_entries).first() : entry_list::next(*result);
    for (; e != nullptr; e = entry_list::next(e)) {
        if (e->entry_size >= min_entrysize) {
            *result = e;
            return 1;
        }
    }
    *result = nullptr;
    return 0;
}

void dirhash_purge_entries(struct dirhash* dirh) {
    // A hash without entries keeps its flags, so an empty directory marked complete stays
    // complete.
    if (dirh == nullptr || dirh->size == 0) return;
    for (auto& line : dirh->entries) entry_free_list(&line);
    entry_free_list(&dirh->free_entries);
    // DIRH_COMPLETE must be cleared, or dirhash_enter would ignore the existing names when the
    // hash is refilled.
    dirh->flags = (dirh->flags | DIRH_PURGED) & ~DIRH_COMPLETE;
    dirhashsize -= dirh->size;
    dirh->size = 0;
    dirh->num_files = 0;
}

// Sets the caller's pointer to NULL, so a later dirhash_get starts with a new hash and a second
// purge does nothing.
void dirhash_purge(struct dirhash** dirhp) {
    struct dirhash* dirh = *dirhp;
    if (dirh == nullptr) return;
    dirhash_purge_entries(dirh);
    mutex_enter(&dirhashmutex);
    queue_remove(dirh);
    mutex_exit(&dirhashmutex);
    pool_put(&dirhash_pool, dirh);
    *dirhp = nullptr;
}

// One name is still allowed in an empty directory. The count covers hashed names only and is 0
// after a purge, so the hash must be filled before the answer means anything.
bool dirhash_dir_isempty(struct dirhash* dirh) { return dirh->num_files <= 1; }

}  // extern "C"
