// The metadata journal's write side: transactions collect a journaled
// mount's dirty metadata buffers, locked in core; a flush writes them as
// one record group into the circular log on the log's device, commits it
// with a new header, and only then starts the buffers' home writes.  Log
// space comes back when those writes complete and a later commit moves
// the tail.  The log format and the replay are in vfs/vfs_wapbl_replay.cpp.
//
// Locks, in order: bufcache_lock, wapbl_entry_mtx, wl_mtx.  wl_rwlock is
// held shared by every open transaction and exclusively by a flush,
// discard or stop; it is taken before any of the mutexes.  wl_mtx guards
// the counters, the buffer list, the inode hash, the freed extents, the
// committed queue, head, tail and the reclaimable bytes.
// wapbl_entry_mtx guards every committed entry's journal pointer and
// buffer count, so that a home-write completion never reaches a journal
// a discard has let go of.

#include "sys/wapbl.h"

#include <stdarg.h>

#include "lib/libkern/hash.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/disk.h"
#include "sys/dkio.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/pool.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "kern/kern_module_standin.h"
#include "vfs/vfs_internal.h"

// A committed transaction whose buffers are still being written home.
struct wapbl_entry {
    struct wapbl* we_wapbl;  // null once the journal discarded it
    struct {
        struct wapbl_entry* sqe_next;
    } we_entries;
    size_t we_bufcount;  // home writes not yet complete
    // Length of the whole record group this transaction occupies in the log, lists and padding
    // included. entries_reap hands it to wl_reclaimable_bytes when the entry leaves the queue
    // without an error.
    size_t we_reclaimable_bytes;
    // A flag, not an errno: wapbl_biodone sets it to 1 when a home write of this transaction
    // fails.
    int we_error;
};

// A registered (allocated but unlinked) inode.
struct wapbl_ino {
    struct {
        struct wapbl_ino* le_next;
        struct wapbl_ino** le_prev;
    } wi_hash;
    // The hash key: ino_bucket picks the chain from its low bits, and a journal holds at most one
    // entry per number.
    uint64_t wi_ino;
    int wi_mode;
};

extern "C" {
// The log's own routines, named for the diagnostics and the host tests.
int wapbl_doio(void* data, size_t len, struct vnode* devvp, int64_t pbn, int flags);
size_t wapbl_transaction_len(struct wapbl* wl);
int wapbl_write_commit(struct wapbl* wl, int64_t head, int64_t tail);
int wapbl_truncate(struct wapbl* wl, size_t minfree, int waitonly);

// When 0, cache_sync returns success without asking the device, so the ordering of records before
// header then rests on the device alone.
int wapbl_flush_disk_cache = 1;
// Nonzero prints the size of each committed transaction; 2 or more also times every cache flush.
int wapbl_verbose_commit = 0;
// When nonzero, a flush commits its new head but leaves the tail where it was, and a waiting flush
// only waits. The tail then moves when truncate_log needs the space.
int wapbl_lazy_truncate = 0;
}

namespace {

// Size of the staging buffer and also the device alignment its transfers respect. wapbl_start
// limits the block size to half of it.
constexpr size_t kStageSize = 65536;
constexpr int64_t kStageBlocks = kStageSize / DEV_BSIZE;
constexpr int kInoHashSize = 83;
constexpr int kCtlVfs = 3;

struct pool wapbl_entry_pool;
struct pool wapbl_ino_pool;
kmutex_t wapbl_entry_mtx;
// Makes the first journal's pool_init and the last one's pool_destroy of wapbl_ino_pool agree with
// the count in wapbl_journals.
kmutex_t wapbl_global_mtx;  // the journal count and the inode pool
int wapbl_journals;
bool wapbl_inited;

// Smallest s with 2^s at or above n: 2048 gives 11. Both callers have already checked that n is a
// power of two, so here the result is exact.
int log2_of(size_t n) {
    int s = 0;
    while ((size_t{1} << s) < n) s++;
    return s;
}

void wapbl_init() {
    // Reached from the module command and from every wapbl_start, so repeated calls must do
    // nothing: a second mutex_init or pool_init would wreck objects in use.
    if (wapbl_inited) return;
    wapbl_inited = true;
    mutex_init(&wapbl_entry_mtx, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&wapbl_global_mtx, MUTEX_DEFAULT, SPL_NONE);
    // Completed entries go back to this pool from wapbl_biodone, hence a higher interrupt level
    // than the inode pool, which is used from thread context.
    pool_init(&wapbl_entry_pool, sizeof(struct wapbl_entry), 0, 0, 0, "wapblentrypl", &pool_allocator_kmem,
              SPL_VM);
    const struct sysctlnode* rnode = nullptr;
    (void)sysctl_createv(nullptr, 0, nullptr, &rnode, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "wapbl",
                         "WAPBL journaling options", nullptr, 0, nullptr, 0, kCtlVfs, SYSCTL_OP_CREATE,
                         SYSCTL_PATH_END);
    // Without the parent node there is nowhere to hang the knobs. Journaling works on with the
    // defaults.
    if (rnode == nullptr) return;
    (void)sysctl_createv(nullptr, 0, &rnode, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "flush_disk_cache", "flush disk cache", nullptr, 0, &wapbl_flush_disk_cache, 0,
                         SYSCTL_OP_CREATE, SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, &rnode, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "verbose_commit", "show time and size of wapbl log commits", nullptr, 0,
                         &wapbl_verbose_commit, 0, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
}

// ----- buffer list and inode hash (wl_mtx) -----

using txn_bufs = ilist<&buf::b_wapbllist>;
using ino_chain = ilist<&wapbl_ino::wi_hash>;
using blk_chain = ilist<&wapbl_blk::wb_hash>;

// Takes bp out of the transaction; wl_mtx held.
void remove_buf_locked(struct wapbl* wl, struct buf* bp) {
    // B_LOCKED is the mark of membership. Removing a buffer that is not a member would corrupt the
    // list and drive the unsigned counters below zero.
    if ((bp->b_flags & B_LOCKED) == 0) panic("wapbl_remove_buf: %p not in the transaction", bp);
    // Subtracts the buffer's present sizes, so any size change while it is in the transaction must
    // have gone through wapbl_resize_buf, or the totals drift.
    wl->wl_bufbytes -= static_cast<size_t>(bp->b_bufsize);
    wl->wl_bcount -= static_cast<size_t>(bp->b_bcount);
    wl->wl_bufcount--;
    txn_bufs::remove(bp);
    bp->b_flags &= ~B_LOCKED;
}

struct wapbl_ino_head* ino_bucket(struct wapbl* wl, uint64_t ino) {
    // The mask is one less than a power of two: with a mask of 127, inode 300 lands in bucket 44.
    return &wl->wl_inohash[ino & wl->wl_inohashmask];
}

struct wapbl_ino* ino_lookup(struct wapbl* wl, uint64_t ino) {
    for (struct wapbl_ino* wi : ino_chain(*ino_bucket(wl, ino)))
        if (wi->wi_ino == ino) return wi;
    return nullptr;
}

// Frees every registered inode; wl_mtx held.
void inodes_free_all(struct wapbl* wl) {
    // The mask itself is the last valid bucket, hence <= and not <.
    for (unsigned long i = 0; i <= wl->wl_inohashmask; i++) {
        struct wapbl_ino* wi;
        while ((wi = ino_chain(wl->wl_inohash[i]).remove_head()) != nullptr) {
            pool_put(&wapbl_ino_pool, wi);
            wl->wl_inohashcnt--;
        }
    }
}

// ----- committed queue (wl_mtx) -----

using entry_queue = isimpleq<&wapbl_entry::we_entries>;

void entries_append(struct wapbl* wl, struct wapbl_entry* we) { entry_queue(wl->wl_entries).insert_tail(we); }

struct wapbl_entry* entries_pop(struct wapbl* wl) { return entry_queue(wl->wl_entries).remove_head(); }

// Frees the completed entries at the head of the queue and makes their
// log bytes reclaimable.  Once a home write has failed nothing more is:
// the tail moves over reclaimable bytes in log order, and must never pass
// the records that hold the only good copy of that block until a replay.
// wapbl_entry_mtx and wl_mtx held.
void entries_reap(struct wapbl* wl) {
    size_t bytes = 0;
    bool any = false;
    struct wapbl_entry* we;
    // Stops at the first entry with writes outstanding, even if later ones are complete: log space
    // can be given back only in the order it was written.
    while ((we = wl->wl_entries.sqh_first) != nullptr && we->we_bufcount == 0) {
        (void)entries_pop(wl);
        // Bytes of a failed entry, and of any entry reaped after a failure, are dropped from the
        // account. They stay occupied in the log, since the tail only advances over
        // wl_reclaimable_bytes.
        if (we->we_error == 0 && wl->wl_error_count == 0) bytes += we->we_reclaimable_bytes;
        pool_put(&wapbl_entry_pool, we);
        any = true;
    }
    if (!any) return;
    wl->wl_reclaimable_bytes += bytes;
    // Wakes truncate_log, which sleeps on this with the flush lock held.
    cv_broadcast(&wl->wl_reclaimable_cv);
}

// Lets go of every committed entry: those still waiting for home writes
// are freed by their last completion.  wapbl_entry_mtx and wl_mtx held.
void entries_detach(struct wapbl* wl) {
    struct wapbl_entry* we;
    while ((we = entries_pop(wl)) != nullptr) {
        // An entry with no writes left has no completion to come that could free it, so it goes
        // now. The others are marked ownerless, and wapbl_biodone frees them at the last count.
        if (we->we_bufcount == 0) pool_put(&wapbl_entry_pool, we);
        else we->we_wapbl = nullptr;
    }
}

// ----- staged and circular log writes -----

int buffered_flush(struct wapbl* wl) {
    if (wl->wl_buffer_used == 0) return 0;
    const int error = wapbl_doio(wl->wl_buffer, wl->wl_buffer_used, wl->wl_devvp, wl->wl_buffer_dblk, B_WRITE);
    // Emptied even when the write failed, so the same bytes are not sent again by a later flush.
    // The error is the caller's only sign of the loss.
    wl->wl_buffer_used = 0;
    return error;
}

// Stages len bytes for device block pbn.  A staged transfer never crosses
// a 64 KiB boundary of the device.
int buffered_write(const void* data, size_t len, struct wapbl* wl, int64_t pbn) {
    // The stage holds one contiguous run. A block that does not follow it directly, as at a wrap
    // of the log or when a header is written, forces the run out first.
    if (wl->wl_buffer_used > 0 &&
        pbn != wl->wl_buffer_dblk + static_cast<int64_t>(wl->wl_buffer_used / DEV_BSIZE)) {
        const int error = buffered_flush(wl);
        if (error != 0) return error;
    }
    auto* src = static_cast<const uint8_t*>(data);
    auto* stage = static_cast<uint8_t*>(wl->wl_buffer);
    if (wl->wl_buffer_used == 0) wl->wl_buffer_dblk = pbn;
    for (;;) {
        // Bytes left before the next 64 KiB device boundary. With 512-byte device blocks and a run
        // starting at block 100, the first transfer may hold 65536 - 100 * 512 = 14336 bytes; the
        // next one starts at block 128 and may hold the full 65536.
        const size_t room =
            kStageSize - static_cast<size_t>(wl->wl_buffer_dblk % kStageBlocks) * DEV_BSIZE - wl->wl_buffer_used;
        // Strictly less: data that exactly fills the room is copied and written at once, so the
        // stage is never left full.
        if (len < room) break;
        memcpy(stage + wl->wl_buffer_used, src, room);
        wl->wl_buffer_used += room;
        const int64_t next = wl->wl_buffer_dblk + static_cast<int64_t>(wl->wl_buffer_used / DEV_BSIZE);
        const int error = buffered_flush(wl);
        if (error != 0) return error;
        src += room;
        len -= room;
        // The flush has reset the used count, and the remaining data continues at the block after
        // the transfer just made.
        wl->wl_buffer_dblk = next;
    }
    if (len > 0) {
        memcpy(stage + wl->wl_buffer_used, src, len);
        wl->wl_buffer_used += len;
    }
    return 0;
}

int64_t log_pbn(const struct wapbl* wl, int64_t off) {
    // wl_logpbn counts log blocks and off counts bytes from the start of the log, headers
    // included. With 2048-byte log blocks, a log at block 100 and off 4096, the result is (100 +
    // 2) * 2048 / 512 = device block 408.
    return ((wl->wl_logpbn + (off >> wl->wl_log_dev_bshift)) << wl->wl_log_dev_bshift) / DEV_BSIZE;
}

// Writes len bytes at *offp of the circular area, wrapping at its end.
int circ_write(struct wapbl* wl, const void* data, size_t len, int64_t* offp) {
    auto* src = static_cast<const uint8_t*>(data);
    const int64_t circ_off = static_cast<int64_t>(wl->wl_circ_off);
    const int64_t end = circ_off + static_cast<int64_t>(wl->wl_circ_size);
    int64_t off = *offp;
    // An empty log has head 0, which lies in the header slots; writing starts at the first byte of
    // the circular area instead.
    if (off < circ_off) off = circ_off;
    const size_t slen = static_cast<size_t>(end - off);
    // Only one wrap is handled, so len must not exceed the circular area. The flush sees to this
    // by checking the transaction's size beforehand.
    if (slen < len) {
        const int error = buffered_write(src, slen, wl, log_pbn(wl, off));
        if (error != 0) return error;
        src += slen;
        len -= slen;
        off = circ_off;
    }
    const int error = buffered_write(src, len, wl, log_pbn(wl, off));
    if (error != 0) return error;
    off += static_cast<int64_t>(len);
    // An offset at the very end is stored as the start of the area, so a stored position always
    // names a byte inside it. The flush compares this value with the one from advance, which wraps
    // the same way.
    if (off >= end) off = circ_off;
    *offp = off;
    return 0;
}

constexpr int kCacheSyncTries = 3;

int cache_sync(struct wapbl* wl, const char* label) {
    if (wapbl_flush_disk_cache == 0) return 0;
    struct timespec t0 = {}, t1 = {};
    if (wapbl_verbose_commit >= 2) nanotime(&t0);
    // A drive may fail one flush and take the next (the driver does not
    // retry it): the commit depends on it, so it is asked again before
    // the flush gives up.  A device without the command is not retried.
    int error = 0;
    for (int attempt = 0; attempt < kCacheSyncTries; attempt++) {
        int force = 1;
        // The three codes tested below mean that the device does not know the command; asking
        // again could not change that. They are returned like any other error.
        error = VOP_IOCTL(wl->wl_devvp, DIOCCACHESYNC, &force, FWRITE, NOCRED);
        if (error == 0 || error == ENODEV || error == ENOTTY || error == EOPNOTSUPP) break;
    }
    if (wapbl_verbose_commit >= 2) {
        nanotime(&t1);
        timespecsub(&t1, &t0, &t1);
        kern::printf("wapbl_cache_sync: %s: dev 0x%jx %ju.%09lu\n", label,
                     static_cast<uintmax_t>(spec_node_getrdev(wl->wl_devvp)), static_cast<uintmax_t>(t1.tv_sec),
                     static_cast<unsigned long>(t1.tv_nsec));
    }
    return error;
}

// Writes the header for (head, tail) into the slot of the current
// generation after the records before it are on stable storage.  The
// first commit fills both slots.
int write_commit(struct wapbl* wl, int64_t head, int64_t tail) {
    // Records may still sit in the stage or in the drive's cache. Were the header to reach the
    // disk first, a crash would leave a commit that points at records never written.
    int error = buffered_flush(wl);
    if (error == 0) error = cache_sync(wl, "1");
    if (error != 0) return error;
    struct wapbl_wc_header* wc = wl->wl_wc_header;
    wc->wc_head = head;
    wc->wc_tail = tail;
    // Header fields that change are filled in here; the fixed ones (type, length, circular area,
    // shifts) were set by wapbl_start.
    wc->wc_checksum = 0;
    wc->wc_version = WAPBL_VERSION;
    struct timespec ts;
    nanotime(&ts);
    wc->wc_time = static_cast<uint64_t>(ts.tv_sec);
    wc->wc_timensec = static_cast<uint32_t>(ts.tv_nsec);
    // Generations alternate between log blocks 0 and 1: generation 6 goes to slot 0 and 7 to slot
    // 1. The slot holding the previous commit is left alone, so a torn header write still leaves
    // that one readable.
    const int64_t pbn = ((wl->wl_logpbn + (wc->wc_generation % 2)) << wl->wl_log_dev_bshift) / DEV_BSIZE;
    error = buffered_write(wc, static_cast<size_t>(wc->wc_len), wl, pbn);
    if (error == 0) error = buffered_flush(wl);
    // Until this second flush succeeds the commit is not durable, and home writes must not start.
    if (error == 0) error = cache_sync(wl, "2");
    if (error != 0) return error;
    // The generation moves on only after success, so a failed commit does not shift the slot. From
    // generation 0 the call repeats with generation 1, which overwrites whatever header an earlier
    // log left in slot 1; the recursion ends there because 1 is not 0.
    if (wc->wc_generation++ == 0) {
        // A failed duplicate is an I/O error like any other: the caller
        // (wapbl_start) fails with it.
        error = write_commit(wl, head, tail);
    }
    return error;
}

// ----- circular-area arithmetic (head and tail as in the log format) -----

int64_t space_used(int64_t size, int64_t head, int64_t tail) {
    // A tail of 0 stands for an empty log. Equal head and tail that are not 0 mean a full one.
    if (tail == 0) return 0;
    // The size - 1 and + 1 make equal offsets come out as size and not 0. With size 100, head 30
    // and tail 80: (30 + 99 - 80) % 100 + 1 = 50 bytes, the 20 up to the end and the 30 after the
    // wrap.
    return ((head + (size - 1) - tail) % size) + 1;
}

int64_t advance(int64_t size, int64_t circ_off, int64_t off, int64_t delta) {
    if (delta == 0) return off;
    // Subtracts the size at most once, so delta must not exceed it. With circ_off 4096, size 8192
    // and off 10240, a delta of 4096 gives 14336, past the end at 12288, and wraps to 6144.
    int64_t n = (off == 0 ? circ_off : off) + delta;
    if (n >= circ_off + size) n -= size;
    return n;
}

void advance_head(const struct wapbl* wl, int64_t delta, int64_t* headp, int64_t* tailp) {
    const auto size = static_cast<int64_t>(wl->wl_circ_size);
    const auto circ_off = static_cast<int64_t>(wl->wl_circ_off);
    if (delta == 0) return;
    // The first records of an empty log start at circ_off, so the tail moves there from its 0
    // marker.
    if (*tailp == 0) *tailp = circ_off;
    *headp = advance(size, circ_off, *headp, delta);
}

void advance_tail(const struct wapbl* wl, int64_t delta, int64_t* headp, int64_t* tailp) {
    if (delta == 0) return;
    const auto size = static_cast<int64_t>(wl->wl_circ_size);
    const auto circ_off = static_cast<int64_t>(wl->wl_circ_off);
    *tailp = advance(size, circ_off, *tailp, delta);
    // After a nonzero move, meeting the head means that nothing is left. Leaving the two equal
    // would read as a full log, so both go back to 0.
    if (*tailp == *headp) *headp = *tailp = 0;
}

size_t howmany_sz(size_t n, size_t d) { return (n + d - 1) / d; }

size_t inode_records_len(const struct wapbl* wl) {
    const size_t blen = size_t{1} << wl->wl_log_dev_bshift;
    const size_t n = howmany_sz(static_cast<size_t>(wl->wl_inohashcnt), wapbl_inodelist_max(blen));
    // Even an empty inode list takes one block, because write_inodes always writes a record. The
    // two must agree, or the flush panics on the head check.
    return (n > 0 ? n : 1) * blen;
}

// Exact length of what the three record writers will produce, not an estimate. With 2048-byte log
// blocks, three 8192-byte buffers, no freed extents and a few inodes: 24576 + 2048 + 0 + 2048 =
// 28672.
size_t transaction_len(const struct wapbl* wl) {
    const size_t blen = size_t{1} << wl->wl_log_dev_bshift;
    const size_t per = wapbl_blocklist_max(blen);
    return wl->wl_bcount + howmany_sz(wl->wl_bufcount, per) * blen +
           howmany_sz(static_cast<size_t>(wl->wl_dealloccnt), per) * blen + inode_records_len(wl);
}

// ----- record writers (flush lock held exclusively) -----

// Block lists of the transaction's buffers, newest first, each followed
// by its buffers' data.
int write_blocks(struct wapbl* wl, int64_t* offp) {
    const size_t blen = size_t{1} << wl->wl_log_dev_bshift;
    const int per = static_cast<int>(wapbl_blocklist_max(blen));
    // One scratch block serves all three writers and each round of their loops. That works because
    // circ_write has copied or written the data by the time it returns.
    auto* bl = static_cast<struct wapbl_wc_blocklist*>(wl->wl_wc_scratch);
    struct buf* bp = txn_bufs(wl->wl_bufs).first();
    while (bp != nullptr) {
        memset(bl, 0, blen);
        int cnt = 0;
        size_t dlen = 0;
        // A first pass fills the list from bp onwards without moving bp; the loop after the list
        // is written walks the same cnt buffers again for their data.
        for (struct buf* b = bp; b != nullptr && cnt < per; b = txn_bufs::next(b)) {
            // Replay moves through a record one log block at a time.
            if (b->b_bcount <= 0 || static_cast<size_t>(b->b_bcount) % blen != 0)
                panic("wapbl_flush: buffer %p of %d bytes in a log of %zu-byte blocks", b, b->b_bcount, blen);
            bl->wc_blocks[cnt].wc_daddr = b->b_blkno;
            bl->wc_blocks[cnt].wc_dlen = b->b_bcount;
            dlen += static_cast<size_t>(b->b_bcount);
            cnt++;
        }
        bl->wc_type = WAPBL_WC_BLOCKS;
        // The length covers the list and the data, so that replay can step from record to record
        // by length alone.
        bl->wc_len = static_cast<int32_t>(blen + dlen);
        bl->wc_blkcount = cnt;
        int error = circ_write(wl, bl, blen, offp);
        for (int i = 0; error == 0 && i < cnt; i++) {
            error = circ_write(wl, bp->b_data, static_cast<size_t>(bp->b_bcount), offp);
            bp = txn_bufs::next(bp);
        }
        if (error != 0) return error;
    }
    return 0;
}

int write_revocations(struct wapbl* wl, int64_t* offp) {
    // Freed extents are logged as bare address and length, in list blocks of the same layout as
    // the block lists but with no data behind them.
    const size_t blen = size_t{1} << wl->wl_log_dev_bshift;
    const int per = static_cast<int>(wapbl_blocklist_max(blen));
    auto* bl = static_cast<struct wapbl_wc_blocklist*>(wl->wl_wc_scratch);
    int i = 0;
    while (i < wl->wl_dealloccnt) {
        memset(bl, 0, blen);
        int cnt = 0;
        for (; i < wl->wl_dealloccnt && cnt < per; i++, cnt++) {
            bl->wc_blocks[cnt].wc_daddr = wl->wl_deallocblks[i];
            bl->wc_blocks[cnt].wc_dlen = wl->wl_dealloclens[i];
        }
        bl->wc_type = WAPBL_WC_REVOCATIONS;
        bl->wc_len = static_cast<int32_t>(blen);
        bl->wc_blkcount = cnt;
        const int error = circ_write(wl, bl, blen, offp);
        if (error != 0) return error;
    }
    return 0;
}

// Every registered inode, the first record clearing earlier lists; at
// least one record even with none.
int write_inodes(struct wapbl* wl, int64_t* offp) {
    const size_t blen = size_t{1} << wl->wl_log_dev_bshift;
    const int per = static_cast<int>(wapbl_inodelist_max(blen));
    auto* il = static_cast<struct wapbl_wc_inodelist*>(wl->wl_wc_scratch);
    unsigned long bucket = 0;
    struct wapbl_ino* wi = ino_chain(wl->wl_inohash[0]).first();
    bool first = true;
    do {
        memset(il, 0, blen);
        int cnt = 0;
        while (cnt < per) {
            while (wi == nullptr && bucket < wl->wl_inohashmask) wi = ino_chain(wl->wl_inohash[++bucket]).first();
            if (wi == nullptr) break;
            il->wc_inodes[cnt].wc_inumber = static_cast<uint32_t>(wi->wi_ino);
            il->wc_inodes[cnt].wc_imode = static_cast<uint32_t>(wi->wi_mode);
            cnt++;
            wi = ino_chain::next(wi);
        }
        il->wc_type = WAPBL_WC_INODES;
        il->wc_len = static_cast<int32_t>(blen);
        il->wc_inocnt = cnt;
        // Each flush writes the complete list, so its first record tells replay to drop what older
        // flushes listed. Records that continue the list must add to it and carry 0.
        il->wc_clear = first ? 1 : 0;
        first = false;
        const int error = circ_write(wl, il, blen, offp);
        if (error != 0) return error;
        while (wi == nullptr && bucket < wl->wl_inohashmask) wi = ino_chain(wl->wl_inohash[++bucket]).first();
    } while (wi != nullptr);
    return 0;
}

// Waits until at least minfree bytes of the log are free or reclaimable
// and, unless waitonly, moves the tail over the reclaimable bytes with a
// new commit.  Flush lock held exclusively.
int truncate_log(struct wapbl* wl, size_t minfree, bool waitonly) {
    const auto size = static_cast<int64_t>(wl->wl_circ_size);
    mutex_enter(&wl->wl_mtx);
    const auto avail = static_cast<size_t>(size - space_used(size, wl->wl_head, wl->wl_tail));
    // Enough space is free already, so neither a wait nor a commit is needed. At equality the code
    // goes on with minfree 0, which does not sleep.
    if (avail > minfree) {
        mutex_exit(&wl->wl_mtx);
        return 0;
    }
    minfree -= avail;
    // Completions need only wapbl_entry_mtx and wl_mtx, and cv_wait gives up the latter, so they
    // can make progress although the flush lock is held here. A failed home write also ends the
    // wait.
    while (wl->wl_error_count == 0 && wl->wl_reclaimable_bytes < minfree)
        cv_wait(&wl->wl_reclaimable_cv, &wl->wl_mtx);
    // An errored log frees nothing more: the failed transaction's records
    // are the only copy of its blocks.
    if (wl->wl_error_count != 0 || wl->wl_reclaimable_bytes < minfree) {
        mutex_exit(&wl->wl_mtx);
        return EIO;
    }
    size_t delta = wl->wl_reclaimable_bytes;
    // With no entry queued, the reclaimable bytes reach up to the head and so include the newest
    // inode list. Those reserved bytes stay behind the tail, as a replay still needs the list.
    if (wl->wl_entries.sqh_first == nullptr && delta >= wl->wl_reserved_bytes) delta -= wl->wl_reserved_bytes;
    // Works on copies: the journal's own head and tail must keep describing the commit on disk
    // until the new one is there.
    int64_t head = wl->wl_head, tail = wl->wl_tail;
    advance_tail(wl, static_cast<int64_t>(delta), &head, &tail);
    mutex_exit(&wl->wl_mtx);
    if (waitonly) return 0;
    const int error = write_commit(wl, head, tail);
    if (error != 0) {
        // After a failed header write it is unknown which commit the disk holds, so the journal is
        // closed to further commits.
        wapbl_fail(wl, error);
        return error;
    }
    mutex_enter(&wl->wl_mtx);
    wl->wl_head = head;
    wl->wl_tail = tail;
    // Subtracts delta instead of storing 0: completions may have added bytes while the commit was
    // written without wl_mtx.
    wl->wl_reclaimable_bytes -= delta;
    mutex_exit(&wl->wl_mtx);
    return 0;
}

// Frees the memory and locks of a journal that nobody can reach any more. Registered inodes must
// be gone already, since the last journal takes their pool with it, and committed entries must be
// detached so that late completions do not follow a stale pointer.
void free_journal(struct wapbl* wl) {
    const size_t blen = size_t{1} << wl->wl_log_dev_bshift;
    // The null checks let it take a journal whose tables are not all in place. The sizes must
    // match the allocations in wapbl_start.
    if (wl->wl_wc_header != nullptr) kmem_free(wl->wl_wc_header, blen);
    if (wl->wl_wc_scratch != nullptr) kmem_free(wl->wl_wc_scratch, blen);
    if (wl->wl_deallocblks != nullptr)
        kmem_free(wl->wl_deallocblks, sizeof(int64_t) * static_cast<size_t>(wl->wl_dealloclim));
    if (wl->wl_dealloclens != nullptr)
        kmem_free(wl->wl_dealloclens, sizeof(int) * static_cast<size_t>(wl->wl_dealloclim));
    if (wl->wl_buffer != nullptr) kmem_free(wl->wl_buffer, kStageSize);
    if (wl->wl_inohash != nullptr) hashdone(wl->wl_inohash, HT_LIST, wl->wl_inohashmask);
    cv_destroy(&wl->wl_reclaimable_cv);
    rw_destroy(&wl->wl_rwlock);
    mutex_destroy(&wl->wl_mtx);
    kmem_free(wl, sizeof *wl);
    mutex_enter(&wapbl_global_mtx);
    if (--wapbl_journals == 0) pool_destroy(&wapbl_ino_pool);
    mutex_exit(&wapbl_global_mtx);
}

void console_pr(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kern::vprintf(fmt, ap);
    va_end(ap);
}

}  // namespace

extern "C" {

// ----- log I/O -----

int wapbl_doio(void* data, size_t len, struct vnode* devvp, int64_t pbn, int flags) {
    // Runs one synchronous transfer of a caller's memory through a temporary buffer header. It
    // sleeps until the transfer is done, so data needs to stay valid only for the call.
    struct buf* bp = getiobuf(devvp, true);
    if ((flags & B_READ) == 0) {
        mutex_enter(devvp->v_interlock);
        // The vnode counts writes in flight; the count goes up before the buffer is handed to the
        // driver, whose completion takes it down again.
        devvp->v_numoutput++;
        mutex_exit(devvp->v_interlock);
        if (curlwp != nullptr) curlwp->l_ru.ru_oublock++;
    } else if (curlwp != nullptr) {
        curlwp->l_ru.ru_inblock++;
    }
    bp->b_flags = static_cast<unsigned>(flags);
    bp->b_cflags = BC_BUSY;
    bp->b_dev = spec_node_getrdev(devvp);
    bp->b_data = data;
    bp->b_bufsize = bp->b_resid = bp->b_bcount = static_cast<int>(len);
    bp->b_blkno = bp->b_rawblkno = pbn;
    bp->b_prio = BPRIO_TIMECRITICAL;
    (void)VOP_STRATEGY(devvp, bp);
    // The result of the strategy call is ignored because the outcome is recorded in the buffer,
    // where biowait picks it up.
    int error = biowait(bp);
    // A short transfer without an error code still means that part of the data did not move;
    // callers only test the return value.
    if (error == 0 && bp->b_resid != 0) error = EIO;
    putiobuf(bp);
    return error;
}

int wapbl_read(void* data, size_t len, struct vnode* devvp, int64_t pbn) {
    return wapbl_doio(data, len, devvp, pbn, B_READ);
}

int wapbl_write(void* data, size_t len, struct vnode* devvp, int64_t pbn) {
    return wapbl_doio(data, len, devvp, pbn, B_WRITE);
}

// ----- journal life -----

int wapbl_start(struct wapbl** wlp, struct mount* mp, struct vnode* vp, int64_t off, size_t count, size_t blksize,
                struct wapbl_replay* wr, wapbl_flush_fn_t flushfn, wapbl_flush_fn_t flushabortfn) {
    *wlp = nullptr;
    if (blksize == 0 || off < 0 || blksize < DEV_BSIZE || blksize % DEV_BSIZE != 0) return EINVAL;
    // Shifts stand for the block size, and the header slots must fit the
    // staging buffer.
    if ((blksize & (blksize - 1)) != 0 || blksize > kStageSize / 2) return EINVAL;
    const uint64_t logbytes = static_cast<uint64_t>(count) * blksize;
    // Detects a 64-bit overflow of the product by dividing back. A count of 0 skips the division
    // and fails the size test below.
    if (count != 0 && logbytes / count != blksize) return EINVAL;
    if (logbytes < kStageSize) return ENOSPC;
    if (logbytes > static_cast<uint64_t>(SIZE_MAX / 2)) return EINVAL;
    struct vnode* devvp = nullptr;
    int64_t logpbn = 0;
    // Turns the log's place in vp into a device vnode and a block number. Only the start is
    // mapped, and the rest is reached by adding to it, so the log has to be contiguous on the
    // device.
    int error = VOP_BMAP(vp, off, &devvp, &logpbn, nullptr);
    if (error != 0) return error;

    wapbl_init();
    mutex_enter(&wapbl_global_mtx);
    // The pool must exist before inodes taken over from a replay are registered further down. From
    // here on, a failure has to go through free_journal to give the count back.
    if (wapbl_journals++ == 0)
        pool_init(&wapbl_ino_pool, sizeof(struct wapbl_ino), 0, 0, 0, "wapblinopl", &pool_allocator_nointr,
                  SPL_NONE);
    mutex_exit(&wapbl_global_mtx);

    auto* wl = static_cast<struct wapbl*>(kmem_zalloc(sizeof(struct wapbl), KM_SLEEPOK));
    mutex_init(&wl->wl_mtx, MUTEX_DEFAULT, SPL_NONE);
    rw_init(&wl->wl_rwlock);
    cv_init(&wl->wl_reclaimable_cv, "wapblrec");
    wl->wl_logvp = vp;
    wl->wl_devvp = devvp;
    wl->wl_mount = mp;
    wl->wl_logpbn = logpbn;
    wl->wl_log_dev_bshift = wl->wl_fs_dev_bshift = log2_of(blksize);
    wl->wl_flush = flushfn;
    wl->wl_flush_abort = flushabortfn;
    txn_bufs(wl->wl_bufs).init();
    entry_queue(wl->wl_entries).init();

    // The first two blocks are the header slots. With 2048-byte blocks and a 1 MiB log, circ_off
    // is 4096 and the circular area 1044480 bytes.
    wl->wl_circ_off = 2 * blksize;
    wl->wl_circ_size = (static_cast<size_t>(logbytes) - wl->wl_circ_off) / blksize * blksize;

    size_t bufbytes_max = wl->wl_circ_size;
    // Buffers of an open transaction are locked in core, so the limit also stays within half of
    // what the buffer cache may use.
    const size_t half_cache = static_cast<size_t>(buf_memcalc() / 2);
    if (half_cache < bufbytes_max) bufbytes_max = half_cache;
    bufbytes_max = bufbytes_max / 4096 * 4096;
    // Rounding to 4096 alone would leave a partial block when blocks are larger: with 8192-byte
    // blocks, 20480 becomes 16384.
    bufbytes_max = bufbytes_max / blksize * blksize;
    wl->wl_bufbytes_max = bufbytes_max;
    wl->wl_bufcount_max = static_cast<size_t>(nbuf / 2) * 1024;
    const size_t fsbsize = mp != nullptr && mp->mnt_stat.f_bsize != 0 ? mp->mnt_stat.f_bsize : blksize;
    size_t dealloclim = bufbytes_max / fsbsize / 2;
    if (dealloclim < 1) dealloclim = 1;  // a table of no entries panics at the first freed extent
    wl->wl_dealloclim = static_cast<int>(dealloclim);
    wl->wl_deallocblks = static_cast<int64_t*>(kmem_zalloc(sizeof(int64_t) * dealloclim, KM_SLEEPOK));
    wl->wl_dealloclens = static_cast<int*>(kmem_zalloc(sizeof(int) * dealloclim, KM_SLEEPOK));
    wl->wl_buffer = kmem_alloc(kStageSize, KM_SLEEPOK);
    wl->wl_inohash = static_cast<struct wapbl_ino_head*>(hashinit(kInoHashSize, HT_LIST, true, &wl->wl_inohashmask));

    auto* wc = static_cast<struct wapbl_wc_header*>(kmem_zalloc(blksize, KM_SLEEPOK));
    wc->wc_type = WAPBL_WC_HEADER;
    wc->wc_len = static_cast<int32_t>(blksize);
    wc->wc_circ_off = static_cast<int64_t>(wl->wl_circ_off);
    wc->wc_circ_size = static_cast<int64_t>(wl->wl_circ_size);
    wc->wc_log_dev_bshift = static_cast<uint32_t>(wl->wl_log_dev_bshift);
    wc->wc_fs_dev_bshift = static_cast<uint32_t>(wl->wl_fs_dev_bshift);
    wl->wl_wc_header = wc;
    wl->wl_wc_scratch = kmem_zalloc(blksize, KM_SLEEPOK);

    int64_t head = 0, tail = 0;
    // Inodes that were unlinked but still allocated at the crash must stay recorded. With none,
    // the log starts empty at generation 0, whose first commit replaces both headers.
    if (wr != nullptr && wr->wr_inodescnt > 0) {
        // One past the replayed generation selects the other slot, so the header that was replayed
        // stays in place until the new one is complete.
        wc->wc_generation = wr->wr_generation + 1;
        for (int i = 0; i < wr->wr_inodescnt; i++)
            wapbl_register_inode(wl, wr->wr_inodes[i].wr_inumber, static_cast<int>(wr->wr_inodes[i].wr_imode));
        // The new inode list goes directly behind the last one that replay read.
        head = tail = wr->wr_inodeshead;
        if (head < static_cast<int64_t>(wl->wl_circ_off) ||
            head >= static_cast<int64_t>(wl->wl_circ_off + wl->wl_circ_size))
            head = tail = static_cast<int64_t>(wl->wl_circ_off);
        // No buffers or freed extents are registered yet, so this is just the length of the inode
        // records. Counting them as both reclaimable and reserved lets a later flush, which writes
        // its own list, pass over them, while truncate_log keeps them.
        wl->wl_reclaimable_bytes = wl->wl_reserved_bytes = transaction_len(wl);
        int64_t off = head;
        error = write_inodes(wl, &off);
        if (error == 0) head = off;
    }
    if (error == 0) error = write_commit(wl, head, tail);
    if (error != 0) {
        // The inodes go back to their pool first, as free_journal may destroy it.
        mutex_enter(&wl->wl_mtx);
        inodes_free_all(wl);
        mutex_exit(&wl->wl_mtx);
        free_journal(wl);
        return error;
    }
    wl->wl_head = head;
    wl->wl_tail = tail;
    *wlp = wl;
    return 0;
}

// Writes out everything, waits for the home writes and frees the journal. Without force, an error
// or a leftover registered inode returns early and wl stays valid; with force, what could not be
// written is thrown away. After a return of 0 the caller must not use wl again.
int wapbl_stop(struct wapbl* wl, int force) {
    int error = wapbl_flush(wl, 1);
    if (error != 0) {
        if (!force) return error;
        wapbl_discard(wl);
    }
    // A clean flush does not empty the inode hash: these inodes are still allocated but unlinked,
    // and freeing the journal would lose the record of them.
    if (wl->wl_inohashcnt != 0) {
        if (!force) return EBUSY;
        wapbl_discard(wl);
    }
    mutex_enter(&wapbl_entry_mtx);
    mutex_enter(&wl->wl_mtx);
    // Home writes may still be in flight after a forced or lazy stop. Their entries are cut loose
    // under wapbl_entry_mtx, so a completion sees either a live journal or none.
    entries_detach(wl);
    mutex_exit(&wl->wl_mtx);
    mutex_exit(&wapbl_entry_mtx);
    free_journal(wl);
    return 0;
}

// ----- transactions -----

// The transaction lock is held from wapbl_begin to wapbl_end, across calls (both).
int wapbl_begin(struct wapbl* wl, const char*, int) NO_THREAD_SAFETY_ANALYSIS {
    mutex_enter(&wl->wl_mtx);
    if (wl->wl_failed != 0) {
        const int error = wl->wl_failed;
        mutex_exit(&wl->wl_mtx);
        return error;
    }
    // Each open transaction is assumed to add up to 64 KiB and ten buffers more. With a limit of
    // 16 MiB and four open, a flush starts once more than 8126464 bytes are held (8 MiB less 256
    // KiB).
    const size_t open = wl->wl_lock_count;
    // Flushing at half of each limit leaves the other half for transactions already running, which
    // cannot be stopped to wait for space.
    const bool doflush = wl->wl_bufbytes + open * 65536 > wl->wl_bufbytes_max / 2 ||
                         wl->wl_bufcount + open * 10 > wl->wl_bufcount_max / 2 ||
                         transaction_len(wl) > wl->wl_circ_size / 2 || wl->wl_dealloccnt >= wl->wl_dealloclim / 2;
    mutex_exit(&wl->wl_mtx);
    if (doflush) {
        // Must come before the shared lock is taken: the flush wants the lock exclusively and
        // would wait for its own caller.
        const int error = wapbl_flush(wl, 0);
        if (error != 0) return error;
    }
    rw_enter(&wl->wl_rwlock, RW_READER);
    mutex_enter(&wl->wl_mtx);
    wl->wl_lock_count++;
    mutex_exit(&wl->wl_mtx);
    return 0;
}

void wapbl_end(struct wapbl* wl) NO_THREAD_SAFETY_ANALYSIS {
    mutex_enter(&wl->wl_mtx);
    if (wl->wl_lock_count == 0) panic("wapbl_end: no transaction open");
    wl->wl_lock_count--;
    mutex_exit(&wl->wl_mtx);
    // When the last shared holder leaves, a flush waiting for exclusive use can go ahead.
    rw_exit(&wl->wl_rwlock);
}

void wapbl_add_buf(struct wapbl* wl, struct buf* bp) {
    mutex_enter(&wl->wl_mtx);
    // A buffer dirtied again in the same transaction is already counted; it only moves to the
    // front of the list.
    if (bp->b_flags & B_LOCKED) {
        txn_bufs::remove(bp);
    } else {
        wl->wl_bufbytes += static_cast<size_t>(bp->b_bufsize);
        wl->wl_bcount += static_cast<size_t>(bp->b_bcount);
        wl->wl_bufcount++;
    }
    txn_bufs(wl->wl_bufs).insert_head(bp);
    bp->b_flags |= B_LOCKED;
    mutex_exit(&wl->wl_mtx);
}

void wapbl_remove_buf(struct wapbl* wl, struct buf* bp) {
    mutex_enter(&wl->wl_mtx);
    remove_buf_locked(wl, bp);
    mutex_exit(&wl->wl_mtx);
}

// Called after the buffer has its new sizes, with the old ones passed in. A shrink gives a
// negative difference, which wraps in size_t and still subtracts correctly: from 8192 to 4096 the
// totals drop by 4096.
void wapbl_resize_buf(struct wapbl* wl, struct buf* bp, long oldsz, long oldcnt) {
    if ((bp->b_flags & B_LOCKED) == 0) return;
    mutex_enter(&wl->wl_mtx);
    wl->wl_bufbytes += static_cast<size_t>(bp->b_bufsize - oldsz);
    wl->wl_bcount += static_cast<size_t>(bp->b_bcount - oldcnt);
    mutex_exit(&wl->wl_mtx);
}

void wapbl_register_inode(struct wapbl* wl, uint64_t ino, int mode) {
    // The entry is taken before the mutex because the allocation may sleep. If the inode turns out
    // to be registered, the spare goes back and the first mode is kept.
    auto* wi = static_cast<struct wapbl_ino*>(pool_get(&wapbl_ino_pool, PR_SLEEPOK));
    mutex_enter(&wl->wl_mtx);
    if (ino_lookup(wl, ino) != nullptr) {
        mutex_exit(&wl->wl_mtx);
        pool_put(&wapbl_ino_pool, wi);
        return;
    }
    wi->wi_ino = ino;
    wi->wi_mode = mode;
    ino_chain::new_entry(wi);
    ino_chain(*ino_bucket(wl, ino)).insert_head(wi);
    wl->wl_inohashcnt++;
    mutex_exit(&wl->wl_mtx);
}

// The mode argument is ignored, and an inode that is not registered is passed over silently.
void wapbl_unregister_inode(struct wapbl* wl, uint64_t ino, int) {
    mutex_enter(&wl->wl_mtx);
    struct wapbl_ino* wi = ino_lookup(wl, ino);
    if (wi != nullptr) {
        ino_chain::remove(wi);
        wl->wl_inohashcnt--;
    }
    mutex_exit(&wl->wl_mtx);
    if (wi != nullptr) pool_put(&wapbl_ino_pool, wi);
}

int wapbl_register_deallocation(struct wapbl* wl, int64_t blk, int len) {
    mutex_enter(&wl->wl_mtx);
    // The table has a fixed size. wapbl_begin flushes when it is half full, so a single round of
    // transactions has to fit into the rest.
    if (wl->wl_dealloccnt >= wl->wl_dealloclim) panic("wapbl_register_deallocation: out of resources");
    wl->wl_deallocblks[wl->wl_dealloccnt] = blk;
    wl->wl_dealloclens[wl->wl_dealloccnt] = len;
    wl->wl_dealloccnt++;
    mutex_exit(&wl->wl_mtx);
    return 0;
}

size_t wapbl_transaction_len(struct wapbl* wl) { return transaction_len(wl); }

int wapbl_write_commit(struct wapbl* wl, int64_t head, int64_t tail) { return write_commit(wl, head, tail); }

int wapbl_truncate(struct wapbl* wl, size_t minfree, int waitonly) { return truncate_log(wl, minfree, waitonly != 0); }

int wapbl_flush(struct wapbl* wl, int wait) {
    // A failed journal's transaction is never committed, even when it has
    // lost its buffers: what it held did not reach the disk.
    mutex_enter(&wl->wl_mtx);
    // Read under wl_mtx but before the flush lock, so this is only an early way out; wl_failed is
    // tested again once the lock is held, as another flush may have failed meanwhile.
    const int failed = wl->wl_failed;
    const bool empty = wl->wl_bufcount == 0;
    mutex_exit(&wl->wl_mtx);
    if (failed != 0) return failed;
    // With wait set, the flush goes on even without buffers, since the caller also wants earlier
    // transactions written home and the log emptied.
    if (!wait && empty) return 0;
    // Waits until every open transaction has ended. From here no new one can begin, so the buffers
    // and lists make one consistent state.
    rw_enter(&wl->wl_rwlock, RW_WRITER);
    int error = wl->wl_failed;
    if (error != 0) {
        rw_exit(&wl->wl_rwlock);
        return error;
    }
    // The file system's hook runs before the size is taken, so buffers it adds to the transaction
    // are counted and logged with it.
    if (wl->wl_flush != nullptr)
        error = wl->wl_flush(wl->wl_mount, wl->wl_deallocblks, wl->wl_dealloclens, wl->wl_dealloccnt);
    if (error == 0 && wl->wl_bufcount != 0) {
        const size_t size = transaction_len(wl);
        if (wapbl_verbose_commit) {
            struct timespec ts;
            getnanotime(&ts);
            kern::printf("%s: %lld.%09ld this transaction = %zu bytes\n", "wapbl_flush",
                         static_cast<long long>(ts.tv_sec), static_cast<long>(ts.tv_nsec), size);
        }
        // Even an empty log could not hold this transaction, so waiting for space would not help.
        // The thresholds in wapbl_begin are there to flush long before this point.
        if (size > wl->wl_circ_size - wl->wl_reserved_bytes)
            panic("wapbl_flush: current transaction too big to flush\n");
        error = truncate_log(wl, size, false);
        // Separates a failure to get space from a failure while writing. In the first case no
        // record was touched, and truncate_log has already failed the journal if its own commit
        // went wrong.
        const bool logging = error == 0;
        int64_t head = wl->wl_head, tail = wl->wl_tail;
        // The records go into free space past the committed head. Until the header is written, a
        // crash replays the old range and does not see them.
        int64_t off = head;
        if (error == 0) error = write_blocks(wl, &off);
        // Revocations follow the block lists because replay works in log order: an extent freed in
        // this transaction must also cancel copies logged a moment before.
        if (error == 0) error = write_revocations(wl, &off);
        if (error == 0) error = write_inodes(wl, &off);
        size_t delta = 0;
        if (error == 0) {
            advance_head(wl, static_cast<int64_t>(size), &head, &tail);
            // The writers and transaction_len count the same bytes independently. A mismatch would
            // commit a head in the middle of a record, or beyond the last one.
            if (head != off) panic("wapbl_flush: records of %zu bytes end at %lld, not %lld", size,
                                   static_cast<long long>(off), static_cast<long long>(head));
            if (!wapbl_lazy_truncate) {
                // The same header can also release old space, which saves a second commit. The
                // reserved bytes need not be kept back here, because this flush has just written a
                // newer inode list.
                delta = wl->wl_reclaimable_bytes;
                advance_tail(wl, static_cast<int64_t>(delta), &head, &tail);
            }
            error = write_commit(wl, head, tail);
        }
        // The device refused the records or the header even after the
        // cache flush's retries: no later flush may build on a log whose
        // contents are not known.  (A failed home write only stops the log
        // from freeing space: later commits go on while they fit.)
        if (error != 0 && logging) wapbl_fail(wl, error);
        if (error == 0) {
            auto* we = static_cast<struct wapbl_entry*>(pool_get(&wapbl_entry_pool, PR_SLEEPOK));
            we->we_wapbl = wl;
            we->we_bufcount = 1;  // held until every buffer is on its way
            we->we_reclaimable_bytes = size;
            we->we_error = 0;
            mutex_enter(&bufcache_lock);
            mutex_enter(&wapbl_entry_mtx);
            mutex_enter(&wl->wl_mtx);
            // Set from the list just written: those records must survive while inodes are
            // registered. With none registered, the log may empty completely.
            wl->wl_reserved_bytes = wl->wl_inohashcnt != 0 ? inode_records_len(wl) : 0;
            wl->wl_head = head;
            wl->wl_tail = tail;
            wl->wl_reclaimable_bytes -= delta;
            wl->wl_dealloccnt = 0;
            entries_append(wl, we);
            mutex_exit(&wapbl_entry_mtx);
            struct buf* bp;
            while ((bp = txn_bufs(wl->wl_bufs).first()) != nullptr) {
                // While bbusy sleeps the list can change, so after a failed attempt the loop
                // starts over from the first buffer.
                if (bbusy(bp, false, 0, &wl->wl_mtx) != 0) continue;
                bp->b_iodone = wapbl_biodone;
                bp->b_private = we;
                if (bp->b_freelistindex >= 0) bremfree(bp);
                // Taken out of the transaction before the write starts, because B_LOCKED keeps a
                // buffer in core and the list must only hold work that is not yet committed.
                remove_buf_locked(wl, bp);
                // wapbl_entry_mtx comes before wl_mtx in the lock order, so wl_mtx is dropped
                // first.
                mutex_exit(&wl->wl_mtx);
                mutex_enter(&wapbl_entry_mtx);
                // Counted before the write is issued; a completion that ran earlier would
                // otherwise take the count down for a write not yet added.
                we->we_bufcount++;
                mutex_exit(&wapbl_entry_mtx);
                mutex_exit(&bufcache_lock);
                bawrite(bp);
                mutex_enter(&bufcache_lock);
                mutex_enter(&wl->wl_mtx);
            }
            mutex_exit(&wl->wl_mtx);
            mutex_exit(&bufcache_lock);
            mutex_enter(&wapbl_entry_mtx);
            mutex_enter(&wl->wl_mtx);
            // Drops the hold from above. If all home writes finished during the loop, no
            // completion is left to reap the entry, so it is done here.
            if (--we->we_bufcount == 0) entries_reap(wl);
            mutex_exit(&wl->wl_mtx);
            mutex_exit(&wapbl_entry_mtx);
        }
    }
    // Asks for everything except the reserved inode records, which amounts to waiting for all home
    // writes and then moving the tail up to the head or to those records.
    if (error == 0 && wait)
        error = truncate_log(wl, wl->wl_circ_size - wl->wl_reserved_bytes, wapbl_lazy_truncate != 0);
    // Tells the file system that the transaction did not go through. It runs with the flush lock
    // still held, so no new transaction can see the state in between.
    if (error != 0 && wl->wl_flush_abort != nullptr)
        (void)wl->wl_flush_abort(wl->wl_mount, wl->wl_deallocblks, wl->wl_dealloclens, wl->wl_dealloccnt);
    rw_exit(&wl->wl_rwlock);
    return error;
}

// The buffer is released first: bufcache_lock comes before the entry and
// journal locks, which then stay held until the journal is done with, so
// that a discard and stop cannot free it underneath.
void wapbl_biodone(struct buf* bp) {
    auto* we = static_cast<struct wapbl_entry*>(bp->b_private);
    // Copied first, since the buffer may be reused by someone else as soon as brelse lets go of
    // it.
    const int bioerror = bp->b_error;
    brelse(bp, 0);
    mutex_enter(&wapbl_entry_mtx);
    struct wapbl* wl = we->we_wapbl;
    if (wl == nullptr) {
        // The journal is gone; the entry has outlived it only for the sake of this count, and the
        // last write frees it.
        const bool last = --we->we_bufcount == 0;
        mutex_exit(&wapbl_entry_mtx);
        if (last) pool_put(&wapbl_entry_pool, we);
        return;
    }
    mutex_enter(&wl->wl_mtx);
    if (bioerror != 0) {
        we->we_error = 1;
        if (wl->wl_error_count == 0) {
            // The counter serves as a sticky flag that stays at 1. The broadcast lets a flush
            // waiting for space give up with EIO instead of sleeping for bytes that will not come.
            wl->wl_error_count = 1;
            cv_broadcast(&wl->wl_reclaimable_cv);
        }
    }
    if (--we->we_bufcount == 0) entries_reap(wl);
    mutex_exit(&wl->wl_mtx);
    mutex_exit(&wapbl_entry_mtx);
}

// Throws away the open transaction: its buffers are invalidated, the inodes forgotten and the
// committed entries detached. The journal structure survives; wapbl_stop frees it afterwards when
// forced.
void wapbl_discard(struct wapbl* wl) {
    rw_enter(&wl->wl_rwlock, RW_WRITER);
    if (wl->wl_flush != nullptr)
        (void)wl->wl_flush(wl->wl_mount, wl->wl_deallocblks, wl->wl_dealloclens, wl->wl_dealloccnt);
    // bbusy may sleep for a buffer: not with wapbl_entry_mtx held, which
    // every journal's home-write completion needs, among them perhaps the
    // completion the buffer's holder is waiting for.
    mutex_enter(&bufcache_lock);
    mutex_enter(&wl->wl_mtx);
    inodes_free_all(wl);
    struct buf* bp;
    while ((bp = txn_bufs(wl->wl_bufs).first()) != nullptr) {
        // As in wapbl_flush, a sleep in bbusy may have changed the list, so it is read again from
        // the front.
        if (bbusy(bp, false, 0, &wl->wl_mtx) != 0) continue;
        if (bp->b_freelistindex >= 0) bremfree(bp);
        // Out of the transaction first: brelsel would otherwise look for
        // the journal through the buffer's mount, under wl_mtx.
        remove_buf_locked(wl, bp);
        brelsel(bp, BC_INVAL);
    }
    // wl_mtx is dropped and taken again because wapbl_entry_mtx must come first; bufcache_lock,
    // the outermost, can stay held.
    mutex_exit(&wl->wl_mtx);
    mutex_enter(&wapbl_entry_mtx);
    mutex_enter(&wl->wl_mtx);
    entries_detach(wl);
    wl->wl_dealloccnt = 0;
    mutex_exit(&wl->wl_mtx);
    mutex_exit(&wapbl_entry_mtx);
    mutex_exit(&bufcache_lock);
    rw_exit(&wl->wl_rwlock);
}

void wapbl_fail(struct wapbl* wl, int error) {
    mutex_enter(&wl->wl_mtx);
    // The first error is kept, as later ones are mostly its consequences. A caller that passes 0
    // still fails the journal, with EIO.
    if (wl->wl_failed == 0) wl->wl_failed = error != 0 ? error : EIO;
    mutex_exit(&wl->wl_mtx);
}

void wapbl_jlock_assert(struct wapbl*) {}
void wapbl_junlock_assert(struct wapbl*) {}

// The output goes through pr, so the caller decides where it lands. The buffers, freed extents and
// inodes are listed only when full is set.
void wapbl_print(struct wapbl* wl, int full, void (*pr)(const char*, ...)) {
    (*pr)("wapbl %p", wl);
    (*pr)("\nlogvp = %p, devvp = %p, logpbn = %lld\n", wl->wl_logvp, wl->wl_devvp,
          static_cast<long long>(wl->wl_logpbn));
    (*pr)("circ = %zu, header = %zu, head = %lld tail = %lld\n", wl->wl_circ_size, wl->wl_circ_off,
          static_cast<long long>(wl->wl_head), static_cast<long long>(wl->wl_tail));
    (*pr)("fs_dev_bshift = %d, log_dev_bshift = %d\n", wl->wl_fs_dev_bshift, wl->wl_log_dev_bshift);
    (*pr)("bufcount = %zu, bufbytes = %zu bcount = %zu reclaimable = %zu reserved = %zu errcnt = %d\n",
          wl->wl_bufcount, wl->wl_bufbytes, wl->wl_bcount, wl->wl_reclaimable_bytes, wl->wl_reserved_bytes,
          wl->wl_error_count);
    (*pr)("\tdealloccnt = %d, dealloclim = %d\n", wl->wl_dealloccnt, wl->wl_dealloclim);
    (*pr)("\tinohashcnt = %d, inohashmask = 0x%08x\n", wl->wl_inohashcnt, static_cast<unsigned>(wl->wl_inohashmask));
    (*pr)("entries:\n");
    for (struct wapbl_entry* we = wl->wl_entries.sqh_first; we != nullptr; we = we->we_entries.sqe_next)
        (*pr)("\tbufcount = %zu, reclaimable = %zu, error = %d\n", we->we_bufcount, we->we_reclaimable_bytes,
              we->we_error);
    if (!full) return;
    (*pr)("bufs =");
    int cnt = 0;
    for (struct buf* bp : txn_bufs(wl->wl_bufs)) {
        // The last buffer is printed without a comma; the others break the line after every sixth.
        if (txn_bufs::next(bp) != nullptr) {
            (*pr)(" %p,", bp);
            if (++cnt % 6 == 0) (*pr)("\n\t");
        } else {
            (*pr)(" %p", bp);
        }
    }
    (*pr)("\n");
    (*pr)("dealloced blks = ");
    for (int i = 0; i < wl->wl_dealloccnt; i++) {
        (*pr)(" %lld:%d,", static_cast<long long>(wl->wl_deallocblks[i]), wl->wl_dealloclens[i]);
        if ((i + 1) % 4 == 0) (*pr)("\n");
    }
    (*pr)("\n");
    (*pr)("registered inodes = ");
    cnt = 0;
    for (unsigned long i = 0; i <= wl->wl_inohashmask; i++) {
        for (struct wapbl_ino* wi : ino_chain(wl->wl_inohash[i])) {
            if (wi->wi_ino == 0) continue;
            (*pr)(" %llu/0%06o,", static_cast<unsigned long long>(wi->wi_ino), static_cast<unsigned>(wi->wi_mode));
            if (++cnt % 4 == 0) (*pr)("\n");
        }
    }
    (*pr)("\n");
}

void wapbl_dump(struct wapbl* wl) {
    if (wl != nullptr) wapbl_print(wl, 1, console_pr);
}

int wapbl_modcmd(int cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
        wapbl_init();
        return 0;
    case MODULE_CMD_FINI:
        // Unloading is refused: the mutexes, the entry pool and the permanent sysctl nodes have no
        // teardown.
        return EOPNOTSUPP;
    default:
        return ENOTTY;
    }
}

// The table through which the rest of the kernel reaches the journal. The entries are positional,
// so their order must follow the declaration of struct wapbl_ops.
const struct wapbl_ops wapbl_ops = {
    wapbl_discard,       wapbl_replay_isopen1, wapbl_replay_can_read, wapbl_replay_read,
    wapbl_add_buf,       wapbl_remove_buf,     wapbl_resize_buf,      wapbl_begin,
    wapbl_end,           wapbl_junlock_assert, wapbl_biodone,
};

}  // extern "C"


// ----- replay of a log left by a crash -----

namespace {

// Holds both header slots when a log is opened and one log block at a time while the records are
// walked.
constexpr size_t kReplayScratch = 65536;

int64_t replay_pbn(const struct wapbl_replay* wr, int64_t off) {
    return ((wr->wr_logpbn + (off >> wr->wr_log_dev_bshift)) << wr->wr_log_dev_bshift) / DEV_BSIZE;
}

// Reads len bytes at *offp of the circular area, wrapping at its end.
int circ_read(struct wapbl_replay* wr, void* data, size_t len, int64_t* offp) {
    auto* dst = static_cast<uint8_t*>(data);
    const int64_t end = wr->wr_circ_off + wr->wr_circ_size;
    int64_t off = *offp;
    // As in circ_write, an offset in front of the circular area is taken as its start.
    if (off < wr->wr_circ_off) off = wr->wr_circ_off;
    const auto slen = static_cast<size_t>(end - off);
    // Splits the read in two at the end of the area. Unlike writes, reads are not staged, so each
    // piece goes straight into the caller's memory.
    if (slen < len) {
        const int error = wapbl_read(dst, slen, wr->wr_devvp, replay_pbn(wr, off));
        if (error != 0) return error;
        dst += slen;
        len -= slen;
        off = wr->wr_circ_off;
    }
    const int error = wapbl_read(dst, len, wr->wr_devvp, replay_pbn(wr, off));
    if (error != 0) return error;
    off += static_cast<int64_t>(len);
    if (off >= end) off = wr->wr_circ_off;
    *offp = off;
    return 0;
}

struct wapbl_blk* blk_find(struct wapbl_replay* wr, int64_t blk) {
    for (struct wapbl_blk* wb : blk_chain(wr->wr_blkhash[static_cast<uint64_t>(blk) & wr->wr_blkhashmask]))
        if (wb->wb_blk == blk) return wb;
    return nullptr;
}

void blk_enter(struct wapbl_replay* wr, int64_t blk, int64_t off) {
    struct wapbl_blk* wb = blk_find(wr, blk);
    // Records are walked from oldest to newest, so a later copy of a block simply replaces the
    // offset of the earlier one and the table ends with the newest.
    if (wb != nullptr) {
        wb->wb_off = off;
        return;
    }
    wb = static_cast<struct wapbl_blk*>(kmem_alloc(sizeof *wb, KM_SLEEPOK));
    wb->wb_blk = blk;
    // Only the position in the log is kept, not the data. The block is read again when it is
    // written home or asked for.
    wb->wb_off = off;
    blk_chain::new_entry(wb);
    blk_chain(wr->wr_blkhash[static_cast<uint64_t>(blk) & wr->wr_blkhashmask]).insert_head(wb);
    wr->wr_blkhashcnt++;
}

void blk_unlink_free(struct wapbl_replay* wr, struct wapbl_blk* wb) {
    blk_chain::remove(wb);
    kmem_free(wb, sizeof *wb);
    wr->wr_blkhashcnt--;
}

// Forgets the logged copies of nblks blocks from blk on, step device
// blocks apart.  A long extent is matched against the table instead of
// looked up block by block.
void blk_revoke(struct wapbl_replay* wr, int64_t blk, int64_t nblks, int64_t step) {
    // Picks the cheaper way. With 512-byte device blocks and 2048-byte file system blocks, step is
    // 4, so a revocation of three blocks from 100 looks up 100, 104 and 108.
    if (nblks <= wr->wr_blkhashcnt) {
        for (int64_t j = 0; j < nblks; j++) {
            struct wapbl_blk* wb = blk_find(wr, blk + j * step);
            if (wb != nullptr) blk_unlink_free(wr, wb);
        }
        return;
    }
    const int64_t end = blk + nblks * step;
    for (unsigned long i = 0; i <= wr->wr_blkhashmask; i++) {
        // The safe form of the iteration is needed because the body frees the entry it stands on.
        for (struct wapbl_blk* wb : blk_chain(wr->wr_blkhash[i]).safe())
            if (wb->wb_blk >= blk && wb->wb_blk < end && (wb->wb_blk - blk) % step == 0) blk_unlink_free(wr, wb);
    }
}

void blk_clear(struct wapbl_replay* wr) {
    if (wr->wr_blkhash == nullptr) return;
    for (unsigned long i = 0; i <= wr->wr_blkhashmask; i++) {
        struct wapbl_blk* wb;
        while ((wb = blk_chain(wr->wr_blkhash[i]).first()) != nullptr) blk_unlink_free(wr, wb);
    }
}

// The inode array is sized to the power of two at or above its count, so
// its size follows from the count alone.
size_t inodes_capacity(int cnt) {
    size_t cap = 1;
    while (cap < static_cast<size_t>(cnt)) cap <<= 1;
    // 5 inodes give 8 slots, none gives 0. The free calls compute the size again from the count,
    // so the count and the array may only change together.
    return cnt == 0 ? 0 : cap;
}

void inodes_release(struct wapbl_replay* wr) {
    if (wr->wr_inodes != nullptr)
        kmem_free(wr->wr_inodes, inodes_capacity(wr->wr_inodescnt) * sizeof(struct wapbl_replay_inode));
    wr->wr_inodes = nullptr;
    wr->wr_inodescnt = 0;
}

void inodes_append(struct wapbl_replay* wr, const struct wapbl_wc_inodelist* il, int n) {
    if (n == 0) return;
    const size_t cap = inodes_capacity(wr->wr_inodescnt);
    const size_t need = static_cast<size_t>(wr->wr_inodescnt) + static_cast<size_t>(n);
    // With 6 inodes the array has 8 slots; adding 4 needs 10 and moves to an array of 16. Adding 2
    // would fit, and the capacity computed from the new count of 8 is still 8.
    if (need > cap) {
        const size_t ncap = inodes_capacity(static_cast<int>(need));
        auto* a = static_cast<struct wapbl_replay_inode*>(
            kmem_alloc(ncap * sizeof(struct wapbl_replay_inode), KM_SLEEPOK));
        if (wr->wr_inodescnt > 0)
            memcpy(a, wr->wr_inodes, static_cast<size_t>(wr->wr_inodescnt) * sizeof(struct wapbl_replay_inode));
        if (wr->wr_inodes != nullptr) kmem_free(wr->wr_inodes, cap * sizeof(struct wapbl_replay_inode));
        wr->wr_inodes = a;
    }
    for (int i = 0; i < n; i++) {
        wr->wr_inodes[wr->wr_inodescnt].wr_inumber = il->wc_inodes[i].wc_inumber;
        wr->wr_inodes[wr->wr_inodescnt].wr_imode = il->wc_inodes[i].wc_imode;
        wr->wr_inodescnt++;
    }
}

// Whether a header slot describes this log: its type, length, version,
// shifts and circular area match, and head and tail lie on record
// boundaries inside the area (or both are 0).
bool header_valid(const struct wapbl_wc_header* wc, size_t blksize, int shift, int64_t circ_off, int64_t circ_size) {
    if (wc->wc_type != WAPBL_WC_HEADER || wc->wc_len != static_cast<int32_t>(blksize) ||
        wc->wc_version != WAPBL_VERSION)
        return false;
    if (wc->wc_log_dev_bshift != static_cast<uint32_t>(shift) || wc->wc_fs_dev_bshift != static_cast<uint32_t>(shift))
        return false;
    if (circ_size <= 0 || wc->wc_circ_off != circ_off || wc->wc_circ_size != circ_size) return false;
    // Both 0 is a valid empty log, the state a new journal commits. A single 0 falls through and
    // is rejected as lying outside the area.
    if (wc->wc_head == 0 && wc->wc_tail == 0) return true;
    const auto inside = [&](int64_t o) {
        return o >= circ_off && o < circ_off + circ_size && (o - circ_off) % static_cast<int64_t>(blksize) == 0;
    };
    return inside(wc->wc_head) && inside(wc->wc_tail);
}

int corrupted() {
    kern::printf("wapbl_replay: corrupted records\n");
    return EFTYPE;
}

// The device blocks a record may name as homes: inside the partition when
// its size is known, and never the log itself.
struct home_bounds {
    int64_t part_blocks;  // -1: the device did not say
    int64_t log_lo, log_hi;
    bool ok(int64_t daddr, int64_t nblocks, bool home) const {
        if (daddr < 0 || nblocks <= 0) return false;
        // Compares by subtraction so that large values from the disk cannot overflow. In a
        // partition of 1000 blocks, 10 blocks from 990 pass and 11 do not.
        if (part_blocks >= 0 && (daddr > part_blocks || nblocks > part_blocks - daddr)) return false;
        // Tests for overlap with the half-open log range. Only blocks to be written home are held
        // to it; a revocation writes nothing.
        if (home && daddr < log_hi && daddr + nblocks > log_lo) return false;
        return true;
    }
};

// Walks the records from the tail to the head into the block table and
// the inode list.
int replay_process(struct wapbl_replay* wr, int64_t head, int64_t tail, const home_bounds& hb) {
    const size_t blen = size_t{1} << wr->wr_log_dev_bshift;
    const auto fsblk = static_cast<int64_t>(1) << wr->wr_fs_dev_bshift;
    const int64_t step = fsblk / DEV_BSIZE;
    const int64_t used = space_used(wr->wr_circ_size, head, tail);
    auto* scratch = static_cast<uint8_t*>(wr->wr_scratch);
    int64_t off = tail;
    int64_t consumed = 0;
    while (consumed < used) {
        const int64_t start = off;
        int error = circ_read(wr, scratch, blen, &off);
        if (error != 0) return error;
        const auto* rec = reinterpret_cast<const struct wapbl_wc_header*>(scratch);
        const int64_t len = rec->wc_len;
        // Checked before the type is looked at: a length of 0 would loop forever, and one beyond
        // the committed range would read stale log contents as records.
        if (len <= 0 || len % static_cast<int64_t>(blen) != 0 || len > used - consumed) return corrupted();
        switch (rec->wc_type) {
        case WAPBL_WC_BLOCKS: {
            const auto* bl = reinterpret_cast<const struct wapbl_wc_blocklist*>(scratch);
            const int n = bl->wc_blkcount;
            if (n < 0 || static_cast<size_t>(n) > wapbl_blocklist_max(blen)) return corrupted();
            int64_t dataleft = len - static_cast<int64_t>(blen);
            for (int i = 0; i < n; i++) {
                const int64_t dlen = bl->wc_blocks[i].wc_dlen;
                const int64_t daddr = bl->wc_blocks[i].wc_daddr;
                if (dlen <= 0 || dlen % fsblk != 0 || dlen > dataleft || !hb.ok(daddr, dlen / DEV_BSIZE, true))
                    return corrupted();
                // A logged buffer may span several file system blocks; each gets its own table
                // entry. An 8192-byte buffer at device block 64 with 2048-byte blocks enters 64,
                // 68, 72 and 76, each 2048 bytes further on in the log.
                for (int64_t j = 0; j < dlen / fsblk; j++) {
                    blk_enter(wr, daddr + j * step, off);
                    off = advance(wr->wr_circ_size, wr->wr_circ_off, off, fsblk);
                }
                dataleft -= dlen;
            }
            break;
        }
        case WAPBL_WC_REVOCATIONS: {
            const auto* bl = reinterpret_cast<const struct wapbl_wc_blocklist*>(scratch);
            const int n = bl->wc_blkcount;
            if (n < 0 || static_cast<size_t>(n) > wapbl_blocklist_max(blen)) return corrupted();
            for (int i = 0; i < n; i++) {
                const int64_t dlen = bl->wc_blocks[i].wc_dlen;
                const int64_t daddr = bl->wc_blocks[i].wc_daddr;
                if (dlen <= 0 || dlen % fsblk != 0 || !hb.ok(daddr, dlen / DEV_BSIZE, false)) return corrupted();
                // Cancels only copies seen so far. If a later transaction reuses and logs the
                // block, that newer copy is entered again and will be restored.
                blk_revoke(wr, daddr, dlen / fsblk, step);
            }
            break;
        }
        case WAPBL_WC_INODES: {
            const auto* il = reinterpret_cast<const struct wapbl_wc_inodelist*>(scratch);
            const int n = il->wc_inocnt;
            if (n < 0 || static_cast<size_t>(n) > wapbl_inodelist_max(blen)) return corrupted();
            if (il->wc_clear) {
                // A clearing record starts a new complete list, so inodes collected from older
                // flushes are dropped here.
                wr->wr_inodestail = start;
                inodes_release(wr);
            }
            // Position just after the newest inode record; wapbl_start continues the log from here
            // when inodes are carried over.
            wr->wr_inodeshead = off;
            inodes_append(wr, il, n);
            break;
        }
        default:
            kern::printf("Unrecognized wapbl type: 0x%08x\n", static_cast<unsigned>(rec->wc_type));
            return EFTYPE;
        }
        // The cases have moved off by what they used. If that is not exactly the record's length,
        // its entries and its length disagree and the next header would be read from the wrong
        // place.
        if (advance(wr->wr_circ_size, wr->wr_circ_off, start, len) != off) return corrupted();
        consumed += len;
    }
    return 0;
}

}  // namespace

extern "C" {

int wapbl_replay_start(struct wapbl_replay** wrp, struct vnode* vp, int64_t off, size_t count, size_t blksize) {
    *wrp = nullptr;
    if (off < 0 || blksize < DEV_BSIZE || blksize % DEV_BSIZE != 0) return EINVAL;
    if ((blksize & (blksize - 1)) != 0 || blksize > kReplayScratch / 2) return EINVAL;
    const uint64_t logbytes = static_cast<uint64_t>(count) * blksize;
    if (count != 0 && logbytes / count != blksize) return EINVAL;
    if (logbytes > static_cast<uint64_t>(INT64_MAX / 2)) return EINVAL;
    struct vnode* devvp = nullptr;
    int64_t logpbn = 0;
    int error = VOP_BMAP(vp, off, &devvp, &logpbn, nullptr);
    if (error != 0) return error;
    const int shift = log2_of(blksize);

    auto* scratch = static_cast<uint8_t*>(kmem_alloc(kReplayScratch, KM_SLEEPOK));
    // Reads both header slots at once, the second at scratch + blksize; the limit on blksize above
    // makes them fit.
    error = wapbl_read(scratch, 2 * blksize, devvp, (logpbn << shift) / DEV_BSIZE);
    if (error != 0) {
        kmem_free(scratch, kReplayScratch);
        return error;
    }
    const auto circ_off = static_cast<int64_t>(2 * blksize);
    const int64_t circ_size = logbytes > 2 * blksize
                                  ? static_cast<int64_t>((logbytes - 2 * blksize) / blksize * blksize)
                                  : 0;
    const auto* wc0 = reinterpret_cast<const struct wapbl_wc_header*>(scratch);
    const auto* wc1 = reinterpret_cast<const struct wapbl_wc_header*>(scratch + blksize);
    const bool ok0 = header_valid(wc0, blksize, shift, circ_off, circ_size);
    const bool ok1 = header_valid(wc1, blksize, shift, circ_off, circ_size);
    // A torn write of either slot leaves the other, older, commit in force.
    const struct wapbl_wc_header* wch = nullptr;
    // The higher generation is the later commit. After the first commit of a new journal the slots
    // hold 0 and 1, and slot 1 wins.
    if (ok0 && ok1) wch = wc1->wc_generation > wc0->wc_generation ? wc1 : wc0;
    else if (ok0) wch = wc0;
    else if (ok1) wch = wc1;
    if (wch == nullptr) {
        // Tells a log that was never written from one whose headers are damaged; both return
        // EFTYPE, with different messages.
        if (wc0->wc_type != WAPBL_WC_HEADER) {
            kern::printf("Unrecognized wapbl magic: 0x%08x\n", static_cast<unsigned>(wc0->wc_type));
            error = EFTYPE;
        } else {
            error = corrupted();
        }
        kmem_free(scratch, kReplayScratch);
        return error;
    }

    auto* wr = static_cast<struct wapbl_replay*>(kmem_zalloc(sizeof(struct wapbl_replay), KM_SLEEPOK));
    wr->wr_logvp = vp;
    wr->wr_devvp = devvp;
    wr->wr_logpbn = logpbn;
    wr->wr_log_dev_bshift = static_cast<int>(wch->wc_log_dev_bshift);
    wr->wr_fs_dev_bshift = static_cast<int>(wch->wc_fs_dev_bshift);
    wr->wr_circ_off = wch->wc_circ_off;
    wr->wr_circ_size = wch->wc_circ_size;
    wr->wr_generation = wch->wc_generation;
    // Everything needed from the header is copied before the walk starts, since wch points into
    // the scratch buffer that replay_process overwrites.
    const int64_t head = wch->wc_head, tail = wch->wc_tail;
    wr->wr_scratch = scratch;
    const int64_t used = space_used(wr->wr_circ_size, head, tail);
    // No more blocks than this can be in the used part of the log, so the table is sized for the
    // worst case, with a floor of 83.
    const int64_t want = used >> wr->wr_fs_dev_bshift;
    wr->wr_blkhash = static_cast<struct wapbl_blk_head*>(
        hashinit(static_cast<u_int>(want > 83 ? want : 83), HT_LIST, true, &wr->wr_blkhashmask));

    home_bounds hb;
    hb.part_blocks = -1;
    uint64_t nsec = 0;
    unsigned secsize = 0;
    if (getdisksize(devvp, &nsec, &secsize) == 0)
        hb.part_blocks = static_cast<int64_t>(nsec * (secsize / DEV_BSIZE));
    hb.log_lo = (logpbn << shift) / DEV_BSIZE;
    hb.log_hi = ((logpbn + static_cast<int64_t>(count)) << shift) / DEV_BSIZE;

    error = replay_process(wr, head, tail, hb);
    if (error != 0) {
        // Can clean up at this stage because the scratch buffer and the table are already attached
        // to wr.
        wapbl_replay_free(wr);
        return error;
    }
    *wrp = wr;
    return 0;
}

// Writes the newest logged copy of every block to its home. The table and the log are left
// unchanged, so a run that failed partway can be repeated from the start.
int wapbl_replay_write(struct wapbl_replay* wr, struct vnode* fsdevvp) {
    if (!wapbl_replay_isopen1(wr)) return 0;
    const auto fsblk = static_cast<size_t>(1) << wr->wr_fs_dev_bshift;
    void* data = kmem_alloc(kReplayScratch, KM_SLEEPOK);
    int error = 0;
    for (unsigned long i = 0; error == 0 && i <= wr->wr_blkhashmask; i++) {
        for (struct wapbl_blk* wb = blk_chain(wr->wr_blkhash[i]).first(); error == 0 && wb != nullptr;
             wb = blk_chain::next(wb)) {
            // A copy, since circ_read advances the offset and the table must keep the original.
            int64_t off = wb->wb_off;
            error = circ_read(wr, data, fsblk, &off);
            if (error == 0) error = wapbl_write(data, fsblk, fsdevvp, wb->wb_blk);
        }
    }
    kmem_free(data, kReplayScratch);
    return error;
}

// Returns 1 as soon as one block of the range has a logged copy; the rest of the range may still
// have to come from the disk.
int wapbl_replay_can_read(struct wapbl_replay* wr, int64_t blk, long len) {
    if (!wapbl_replay_isopen1(wr)) return 0;
    const int64_t fsblk = int64_t{1} << wr->wr_fs_dev_bshift;
    const int64_t step = fsblk / DEV_BSIZE;
    for (int64_t j = 0; j < len / fsblk; j++)
        if (blk_find(wr, blk + j * step) != nullptr) return 1;
    return 0;
}

int wapbl_replay_read(struct wapbl_replay* wr, void* data, int64_t blk, long len) {
    if (!wapbl_replay_isopen1(wr)) return 0;
    const int64_t fsblk = int64_t{1} << wr->wr_fs_dev_bshift;
    const int64_t step = fsblk / DEV_BSIZE;
    auto* dst = static_cast<uint8_t*>(data);
    for (int64_t j = 0; j < len / fsblk; j++) {
        struct wapbl_blk* wb = blk_find(wr, blk + j * step);
        // Blocks without a logged copy leave their part of data untouched, so the caller must have
        // the on-disk contents there already. This call only lays the newer copies on top.
        if (wb == nullptr) continue;
        int64_t off = wb->wb_off;
        const int error = circ_read(wr, dst + j * fsblk, static_cast<size_t>(fsblk), &off);
        if (error != 0) return error;
    }
    return 0;
}

// The scratch buffer doubles as the open mark: it is set while the block table exists and cleared
// by wapbl_replay_stop.
int wapbl_replay_isopen1(struct wapbl_replay* wr) { return wr != nullptr && wr->wr_scratch != nullptr; }

// Ends access to the logged blocks but keeps the inode list, its position and the generation,
// which wapbl_start reads when it takes over the log. A second call does nothing.
void wapbl_replay_stop(struct wapbl_replay* wr) {
    if (!wapbl_replay_isopen1(wr)) return;
    kmem_free(wr->wr_scratch, kReplayScratch);
    wr->wr_scratch = nullptr;
    wr->wr_logvp = nullptr;
    // The entries are separate allocations, so they are freed before the table that leads to them.
    blk_clear(wr);
    hashdone(wr->wr_blkhash, HT_LIST, wr->wr_blkhashmask);
    wr->wr_blkhash = nullptr;
}

// Accepts null and a replay in either state, open or stopped, because the stop checks for itself.
void wapbl_replay_free(struct wapbl_replay* wr) {
    if (wr == nullptr) return;
    wapbl_replay_stop(wr);
    inodes_release(wr);
    kmem_free(wr, sizeof *wr);
}

}  // extern "C"

namespace {
// Adapts the typed module command to wapbl_modcmd, which takes a plain int.
int wapbl_modcmd_entry(modcmd_t cmd, void* arg) { return wapbl_modcmd(static_cast<int>(cmd), arg); }
}  // namespace

extern const modinfo_t modinfo_wapbl = {MODULE_API_VERSION, MODULE_CLASS_VFS, wapbl_modcmd_entry, "wapbl", nullptr};
