// tmpfs memory accounting: every node, entry, name and page of file data
// is charged to its mount, within the mount's own limit and what the
// machine has left.

#include <machine/atomic.h>

#include "fs/tmpfs/tmpfs.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "sys/kmem.h"
#include "sys/pool.h"
#include "uvm/uvm_extern.h"

extern "C" {
struct pool tmpfs_dirent_pool;
struct pool tmpfs_node_pool;
}

namespace {
inline uint64_t round_page64(uint64_t x) { return (x + TMPFS_PAGE_SIZE - 1) & ~uint64_t{TMPFS_PAGE_SIZE - 1}; }
// Rounds a name length up to whole quanta: with a quantum of 32, for example, 33 bytes would be
// charged as 64. Allocation and release must be given the same length, so that the charge and the
// size freed both match. Zero stays zero.
inline size_t name_charge(size_t len) { return (len + TMPFS_NAME_QUANTUM - 1) & ~size_t{TMPFS_NAME_QUANTUM - 1}; }
}  // namespace

extern "C" {

void tmpfs_init(void) {
    pool_init(&tmpfs_dirent_pool, sizeof(struct tmpfs_dirent), 0, 0, 0, "tmpfs_dirent", nullptr, SPL_NONE);
    pool_init(&tmpfs_node_pool, sizeof(struct tmpfs_node), 0, 0, 0, "tmpfs_node", nullptr, SPL_NONE);
}

void tmpfs_done(void) {
    pool_destroy(&tmpfs_dirent_pool);
    pool_destroy(&tmpfs_node_pool);
}

void tmpfs_mntmem_init(struct tmpfs_mount_state* mp, uint64_t memlimit) {
    mutex_init(&mp->tm_acc_lock, MUTEX_DEFAULT, SPL_NONE);
    mp->tm_mem_limit = memlimit;
    mp->tm_bytes_used = 0;
}

void tmpfs_mntmem_destroy(struct tmpfs_mount_state* mp) { mutex_destroy(&mp->tm_acc_lock); }

int tmpfs_mntmem_set(struct tmpfs_mount_state* mp, uint64_t memlimit) {
    int error = 0;
    mutex_enter(&mp->tm_acc_lock);
    // Usage has to stay strictly below the limit, as in tmpfs_mem_incr, so a limit equal to the
    // rounded usage is refused and the old one stays in force.
    if (round_page64(mp->tm_bytes_used) >= memlimit) error = EBUSY;
    else mp->tm_mem_limit = memlimit;
    mutex_exit(&mp->tm_acc_lock);
    return error;
}

// Works in pages and keeps the sum signed, so that more wired pages than the rest can cover gives
// 0 instead of a huge unsigned value. With total set, swap already in use is not subtracted.
size_t tmpfs_mem_info(bool total) {
    int64_t size = uvmexp.swpgavail;
    if (!total) size -= uvmexp.swpgonly;
    size += uvmexp.free;
    size += static_cast<int64_t>(uvmexp.file_pages);
    size -= uvmexp.wired;
    return size > 0 ? static_cast<size_t>(size) : 0;
}

// Gives the smaller of the configured limit and what the machine could still supply, in bytes.
// Current usage is added to the free pages because it has already been taken out of them, and the
// free target is held back as a reserve.
uint64_t tmpfs_bytes_max(struct tmpfs_mount_state* mp) {
    size_t freepages = tmpfs_mem_info(false);
    const size_t target = uvmexp.free_target > 0 ? static_cast<size_t>(uvmexp.free_target) : 0;
    freepages = freepages > target ? freepages - target : 0;
    const uint64_t avail = round_page64(mp->tm_bytes_used) + uint64_t{freepages} * TMPFS_PAGE_SIZE;
    return avail < mp->tm_mem_limit ? avail : mp->tm_mem_limit;
}

size_t tmpfs_pages_avail(struct tmpfs_mount_state* mp) {
    const uint64_t max = tmpfs_bytes_max(mp);
    // The limit may have been lowered to just above what is in use.
    if (max <= mp->tm_bytes_used) return 0;
    return static_cast<size_t>((max - mp->tm_bytes_used) / TMPFS_PAGE_SIZE);
}

bool tmpfs_mem_incr(struct tmpfs_mount_state* mp, uint64_t sz) {
    mutex_enter(&mp->tm_acc_lock);
    const uint64_t lim = tmpfs_bytes_max(mp);
    // Written as a subtraction so that a huge sz cannot overflow a sum. With a limit of 100 and 60
    // in use, 39 is granted and 40 refused, because the total must stay below the limit.
    const bool ok = sz < lim && mp->tm_bytes_used < lim - sz;
    if (ok) mp->tm_bytes_used += sz;
    mutex_exit(&mp->tm_acc_lock);
    return ok;
}

void tmpfs_mem_decr(struct tmpfs_mount_state* mp, uint64_t sz) {
    mutex_enter(&mp->tm_acc_lock);
    if (mp->tm_bytes_used < sz)
        panic("tmpfs_mem_decr: %llu bytes uncharged, %llu in use", static_cast<unsigned long long>(sz),
              static_cast<unsigned long long>(mp->tm_bytes_used));
    mp->tm_bytes_used -= sz;
    mutex_exit(&mp->tm_acc_lock);
}

struct tmpfs_dirent* tmpfs_dirent_get(struct tmpfs_mount_state* mp) {
    // Charged before the allocation, so a refusal leaves nothing to undo; the pool call may then
    // sleep for memory.
    if (!tmpfs_mem_incr(mp, TMPFS_DIRENT_CHARGE)) return nullptr;
    auto* de = static_cast<struct tmpfs_dirent*>(pool_get(&tmpfs_dirent_pool, PR_SLEEPOK));
    return de;
}

void tmpfs_dirent_put(struct tmpfs_mount_state* mp, struct tmpfs_dirent* de) {
    tmpfs_mem_decr(mp, TMPFS_DIRENT_CHARGE);
    pool_put(&tmpfs_dirent_pool, de);
}

struct tmpfs_node* tmpfs_node_get(struct tmpfs_mount_state* mp) {
    // Counting before testing gives concurrent callers distinct values, and a refused caller takes
    // its own count back. With tm_nodes_max at 4 the third node is granted and the fourth refused.
    if (atomic_inc_uint_nv(&mp->tm_nodes_cnt) >= mp->tm_nodes_max) {
        atomic_dec_uint(&mp->tm_nodes_cnt);
        return nullptr;
    }
    if (!tmpfs_mem_incr(mp, TMPFS_NODE_CHARGE)) {
        atomic_dec_uint(&mp->tm_nodes_cnt);
        return nullptr;
    }
    return static_cast<struct tmpfs_node*>(pool_get(&tmpfs_node_pool, PR_SLEEPOK));
}

void tmpfs_node_put(struct tmpfs_mount_state* mp, struct tmpfs_node* tn) {
    atomic_dec_uint(&mp->tm_nodes_cnt);
    tmpfs_mem_decr(mp, TMPFS_NODE_CHARGE);
    pool_put(&tmpfs_node_pool, tn);
}

char* tmpfs_strname_alloc(struct tmpfs_mount_state* mp, size_t len) {
    const size_t sz = name_charge(len);
    if (sz == 0 || !tmpfs_mem_incr(mp, sz)) return nullptr;
    return static_cast<char*>(kmem_alloc(sz, KM_SLEEPOK));
}

void tmpfs_strname_free(struct tmpfs_mount_state* mp, char* str, size_t len) {
    const size_t sz = name_charge(len);
    if (sz == 0) panic("tmpfs_strname_free: empty name");
    tmpfs_mem_decr(mp, sz);
    kmem_free(str, sz);
}

}  // extern "C"
