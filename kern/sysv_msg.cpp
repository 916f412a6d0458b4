// System V message queues: a fixed pool of small segments holding the
// text of every queued message, a fixed set of message headers, and a
// table of msgmni queues, all in one wired allocation that the kern.ipc
// tunables can replace at run time.
//
// Locking: msgmutex guards all of it.  It is dropped only around user
// copies and sleeps.  Threads copying with it dropped are counted in
// msg_inflight, threads asleep on a queue in msg_waiters; a resize waits
// until both are zero, so no thread ever touches a replaced table.

#include "sys/msg.h"

#include <machine/param.h>

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/spl.h"
#include "sys/syscallargs_msg.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"

extern "C" {

// Limits in force, which also size the tables when msginit builds them. max_msg_size is recomputed
// there and in msgrealloc from the segment size and count, here 8 x 2048 = 16384. A new queue gets
// queue_bytes as its limit and IPC_SET cannot pass it, so with these values the longest message
// that can be sent is 2048 bytes.
struct msginfo msginfo = {
    8 * 2048,  // max_msg_size = msgssz x msgseg
    40,        // msgmni
    2048,      // queue_bytes
    40,        // msg_headers
    8,         // msgssz
    2048,      // msgseg
};
kmutex_t msgmutex;
// Counts the sleepers inside msq_sleep. Threads parked in wait_resize are left out on purpose:
// they hold no queue pointer, and counting them would make the resize wait for threads that are
// waiting for it.
int msg_waiters;
int msg_inflight;
// True from the moment a resize claims the tables until it has swapped them or given up. It keeps
// a second resize out and holds back senders and receivers in wait_resize.
bool msg_realloc_state;
// Serves both directions: the resizing thread waits here for the two counts to reach zero, and the
// others wait here for msg_realloc_state to clear. Wakers therefore broadcast, and each sleeper
// tests its own condition again in a loop.
kcondvar_t msg_realloc_cv;

// Segment s occupies msgssz bytes from msgpool + s * msgssz; with 8-byte segments, segment 3
// starts at byte 24.
char* msgpool;
// One link per segment, holding the index of the next one, or -1 at the end. The free chain and
// the chains of queued messages share this array, so a segment must be on just one chain at a
// time.
int16_t* msgmaps;
struct msg_header* msghdrs;
struct msg_queue* msqs;
struct msg_header* free_msghdrs;
int16_t free_msgmaps;
// Must equal the length of the chain that starts at free_msgmaps. msgsnd1 trusts it to decide
// whether a whole message fits before taking the first segment.
int nfree_msgmaps;

}  // extern "C"

namespace {

// Address and size of the allocation now in use, kept because msgrealloc needs both to free it
// once the new tables are in place.
vaddr_t msg_area;
vsize_t msg_area_size;

// The index field of an id is 16 bits; the map entries are signed 16-bit.
constexpr int kMaxQueues = 0x10000;
// With 32767 segments the highest index is 32766, which fits an int16_t and leaves -1 free as the
// end mark.
constexpr int kMaxSegments = 32767;

// Rounds up to a multiple of 8: 13 becomes 20 and then 16, while 16 stays 16. This keeps each
// table that follows another in the allocation aligned for its members.
constexpr size_t round8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

struct msg_layout {
    size_t pool, maps, hdrs, queues, total;
};

// Sizes the four parts in the order carve lays them out, so the two functions must change
// together. With 2048 segments of 8 bytes the pool takes 16384 bytes and the maps 4096. The sum is
// rounded up to whole pages, and msgrealloc hands the same total back when it frees the area.
msg_layout layout_for(int ssz, int nseg, int nhdrs, int nqueues) {
    msg_layout m{};
    m.pool = round8(static_cast<size_t>(ssz) * static_cast<size_t>(nseg));
    m.maps = round8(sizeof(int16_t) * static_cast<size_t>(nseg));
    m.hdrs = round8(sizeof(struct msg_header) * static_cast<size_t>(nhdrs));
    m.queues = sizeof(struct msg_queue) * static_cast<size_t>(nqueues);
    const size_t sum = m.pool + m.maps + m.hdrs + m.queues;
    m.total = (sum + PAGE_MASK) & ~static_cast<size_t>(PAGE_MASK);
    return m;
}

// The tables as one allocation describes them.
struct msg_tables {
    char* pool;
    int16_t* maps;
    struct msg_header* hdrs;
    struct msg_queue* queues;
};

msg_tables carve(vaddr_t va, const msg_layout& m) {
    char* base = reinterpret_cast<char*>(va);
    msg_tables t{};
    t.pool = base;
    t.maps = reinterpret_cast<int16_t*>(base + m.pool);
    t.hdrs = reinterpret_cast<struct msg_header*>(base + m.pool + m.maps);
    t.queues = reinterpret_cast<struct msg_queue*>(base + m.pool + m.maps + m.hdrs);
    return t;
}

// Returns zeroed, wired kernel memory. With canfail set it does not wait for memory and gives 0 on
// failure, which the caller must test: msginit panics, msgrealloc returns ENOMEM and leaves the
// old tables in use.
vaddr_t area_alloc(size_t size, bool canfail) {
    return uvm_km_alloc(kernel_map, size, 0,
                        UVM_KMF_WIRED | UVM_KMF_ZERO | (canfail ? UVM_KMF_CANFAIL | UVM_KMF_NOWAIT : 0));
}

// Chains every segment and header free and every queue slot empty.
void init_tables(const msg_tables& t, int nseg, int nhdrs, int nqueues) {
    // Links 0 to 1, 1 to 2 and so on; the last entry is -1. With three segments the map reads 1,
    // 2, -1.
    for (int i = 0; i < nseg; i++)
        t.maps[i] = static_cast<int16_t>(i + 1 < nseg ? i + 1 : -1);
    for (int i = 0; i < nhdrs; i++) {
        t.hdrs[i].mh_next = i + 1 < nhdrs ? &t.hdrs[i + 1] : nullptr;
        t.hdrs[i].mh_type = 0;
        t.hdrs[i].mh_size = 0;
        t.hdrs[i].mh_seg = -1;
    }
    for (int i = 0; i < nqueues; i++) {
        t.queues[i].msq_ds = msqid_ds{};
        cv_init(&t.queues[i].msq_cv, "msgwait");
    }
}

// A slot counts as used while it has a byte limit or while MSGQ_BUSY is set. The second test
// matters after IPC_RMID: the limit is already 0, but a sender that still holds the claim will
// come back to this slot, so sys_msgget must not hand it out yet.
bool queue_used(const struct msg_queue* q) {
    return q->msq_ds.msg_qbytes != 0 || (q->msq_ds.msg_perm.mode & MSGQ_BUSY) != 0;
}

// The queue an id names, or null with EINVAL.
struct msg_queue* queue_of(int msqid) {
    const unsigned ix = ipc_index(msqid);
    if (ix >= static_cast<unsigned>(msginfo.msgmni)) return nullptr;
    struct msg_queue* q = &msqs[ix];
    // A removed queue has a zero limit, and a slot used again has a new sequence number. Either
    // one makes an old id fail here instead of reaching a stranger's queue.
    if (q->msq_ds.msg_qbytes == 0 || q->msq_ds.msg_perm.seq != ipc_seq(msqid)) return nullptr;
    return q;
}

// Must be called with msgmutex held, before a queue is looked up. The wait drops the mutex, so a
// pointer or index limit read earlier may belong to the old tables.
void wait_resize() {
    while (msg_realloc_state)
        cv_wait(&msg_realloc_cv, &msgmutex);
}

// Called under msgmutex by a thread that stops copying.
void inflight_done() {
    // Pairs with the msg_inflight++ in msgsnd1 and msgrcv1. Only the last copier wakes the
    // resizing thread, and only if there is one. A path that left without this call would make
    // every later resize wait for ever.
    KASSERT(msg_inflight > 0);
    if (--msg_inflight == 0 && msg_realloc_state) cv_broadcast(&msg_realloc_cv);
}

// The live queue of msqid once no resize is under way, if cred may use
// it for mode: 0, EINVAL or the refusal.
int queue_for(int msqid, kauth_cred_t cred, int mode, struct msg_queue** qp) {
    // The order counts: the wait may replace msqs, so the id is looked up only afterwards. The
    // caller keeps the mutex on return, which is what keeps the pointer in *qp valid.
    wait_resize();
    struct msg_queue* q = queue_of(msqid);
    if (q == nullptr) return EINVAL;
    const int error = ipcperm(cred, &q->msq_ds.msg_perm, mode);
    if (error != 0) return error;
    *qp = q;
    return 0;
}

// What a sleep on a queue ended in.
enum class msq_wake { again, resized, failed };

// Sleeps on q under msgmutex.  A sender that claimed the queue's next
// resources (owner) gives the claim up on waking whatever ended the
// sleep.  A resize under way sends the caller back to look the queue up
// again; otherwise a signal is EINTR and a queue removed meanwhile (even
// if its slot was reused) EIDRM, in *error.
msq_wake msq_sleep(struct msg_queue* q, bool owner, int* error) {
    struct msqid_ds* ds = &q->msq_ds;
    // Remembered before the mutex is dropped, so that a slot removed and given to a new queue
    // during the sleep can be told from the old one.
    const uint16_t seq = ds->msg_perm.seq;
    msg_waiters++;
    const int serror = cv_wait_sig(&q->msq_cv, &msgmutex);
    msg_waiters--;
    // This has to come before any of the returns. A claim left behind would block all other
    // senders on the queue, and after a removal it would keep the slot from being used again.
    if (owner) ds->msg_perm.mode &= ~MSGQ_BUSY;
    if (msg_realloc_state) {
        // The waiter count has already gone down, so the resizing thread sees the new value when
        // it rechecks. The caller must drop its queue pointer and start over through queue_for.
        cv_broadcast(&msg_realloc_cv);
        return msq_wake::resized;
    }
    if (serror != 0) {
        *error = EINTR;
        return msq_wake::failed;
    }
    if (ds->msg_qbytes == 0 || ds->msg_perm.seq != seq) {
        *error = EIDRM;
        return msq_wake::failed;
    }
    return msq_wake::again;
}

int16_t take_segment() {
    const int16_t s = free_msgmaps;
    // The caller must have compared its need with nfree_msgmaps under the same hold of the mutex;
    // an empty free chain is a broken rule here, not a case to report.
    KASSERT(s >= 0 && nfree_msgmaps > 0);
    free_msgmaps = msgmaps[s];
    nfree_msgmaps--;
    return s;
}

int segments_for(size_t size) {
    // Rounds up: 20 bytes in 8-byte segments give 27 / 8 = 3, and 16 bytes give 2. An empty
    // message needs no segment, only a header.
    const size_t ssz = static_cast<size_t>(msginfo.msgssz);
    return static_cast<int>((size + ssz - 1) / ssz);
}

// The type as the caller's width holds it, host order.
int64_t type_from(const uint8_t* b, size_t typesz) {
    if (typesz == 8) {
        int64_t v;
        memcpy(&v, b, 8);
        return v;
    }
    // Going through int32_t keeps the sign, so four bytes of 0xff give -1, which msgsnd1 refuses
    // as a type.
    int32_t v;
    memcpy(&v, b, 4);
    return v;
}

void type_to(uint8_t* b, size_t typesz, int64_t v) {
    if (typesz == 8) {
        memcpy(b, &v, 8);
        return;
    }
    // Nothing is lost in the narrowing for a stored type, since msgsnd1 accepts only 1 to
    // INT32_MAX.
    const int32_t w = static_cast<int32_t>(v);
    memcpy(b, &w, 4);
}

pid_t_k pid_of(struct lwp* l) { return l != nullptr && l->l_proc != nullptr ? l->l_proc->p_pid : 0; }
kauth_cred_t cred_of(struct lwp* l) { return l != nullptr ? l->l_cred : nullptr; }

}  // namespace

extern "C" {

// Gives the header and its segments back; needs msgmutex, and the header must already be off its
// queue or have its successor saved, because mh_next is reused for the free list. The number of
// segments follows from mh_size: 20 bytes with 8-byte segments count down 20, 12, 4, -4 and free
// three. The size must therefore stay as it was when the segments were taken.
void msg_freehdr(struct msg_header* h) {
    int remaining = h->mh_size;
    int16_t s = h->mh_seg;
    while (remaining > 0) {
        KASSERT(s >= 0 && s < msginfo.msgseg);
        // Read the successor first, as the next statement overwrites this link with the head of
        // the free chain.
        const int16_t next = msgmaps[s];
        msgmaps[s] = free_msgmaps;
        free_msgmaps = s;
        nfree_msgmaps++;
        s = next;
        remaining -= msginfo.msgssz;
    }
    h->mh_seg = -1;
    h->mh_size = 0;
    h->mh_type = 0;
    h->mh_next = free_msghdrs;
    free_msghdrs = h;
}

void msginit(void) {
    // The test images bring the tables up before start-up's own call,
    // which then only adds what was missing (the sysctl tree).
    if (msqs != nullptr) {
        // The tables and the mutex are left alone here, since they may already be in use. Both
        // calls can be repeated: sysvipcinit returns at once if the listener is registered.
        sysvipcinit();
        msg_sysctl_init();
        return;
    }
    int ssz = msginfo.msgssz;
    bool pow2 = false;
    for (int i = 8; i <= 1024; i <<= 1)
        if (ssz == i) pow2 = true;
    // Accepts 8, 16, 32 and so on up to 1024. A bad size stops the system before anything is
    // allocated.
    if (!pow2) panic("msginfo.msgssz = %d, not a small power of 2", ssz);
    if (msginfo.msgseg > kMaxSegments) panic("msginfo.msgseg = %d > 32767", static_cast<int>(msginfo.msgseg));
    msginfo.max_msg_size = msginfo.msgssz * msginfo.msgseg;

    const msg_layout m = layout_for(ssz, msginfo.msgseg, msginfo.msg_headers, msginfo.msgmni);
    const vaddr_t va = area_alloc(m.total, true);
    if (va == 0) panic("sysv_msg: cannot allocate memory");
    const msg_tables t = carve(va, m);
    init_tables(t, msginfo.msgseg, msginfo.msg_headers, msginfo.msgmni);
    msg_area = va;
    msg_area_size = m.total;
    msgpool = t.pool;
    msgmaps = t.maps;
    msghdrs = t.hdrs;
    msqs = t.queues;
    free_msgmaps = msginfo.msgseg > 0 ? 0 : -1;
    nfree_msgmaps = msginfo.msgseg;
    free_msghdrs = msginfo.msg_headers > 0 ? &msghdrs[0] : nullptr;
    msg_waiters = 0;
    msg_inflight = 0;
    msg_realloc_state = false;

    mutex_init(&msgmutex, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&msg_realloc_cv, "msgrealc");
    // The sysctl tree comes last because its handlers can call msgrealloc, which needs the tables,
    // the mutex and the condition variable ready.
    sysvipcinit();
    msg_sysctl_init();
}

// Builds a second set of tables, copies every live queue and message across, then switches the
// globals and frees the old area. A queue keeps its slot and sequence number, so its id stays
// valid. Segment and header numbers may change, which is why nobody may be copying or sleeping on
// a queue at the switch.
int msgrealloc(int newmsgmni, int newmsgseg) {
    if (newmsgmni < 1 || newmsgseg < 1) return EINVAL;
    // Larger tables could not be named by an id or a segment index.
    if (newmsgmni > kMaxQueues || newmsgseg > kMaxSegments) return EINVAL;
    const int ssz = msginfo.msgssz;
    const int nhdrs = msginfo.msg_headers;
    const msg_layout m = layout_for(ssz, newmsgseg, nhdrs, newmsgmni);
    // Allocated before the mutex is taken, so the lock is not held during the allocation. Each
    // refusal below must free this area again, after it has released the mutex.
    const vaddr_t va = area_alloc(m.total, true);
    if (va == 0) return ENOMEM;

    mutex_enter(&msgmutex);
    if (msg_realloc_state) {
        mutex_exit(&msgmutex);
        uvm_km_free(kernel_map, va, m.total, UVM_KMF_WIRED);
        return EBUSY;
    }
    // Set before the first wait: from now on queue_for holds newcomers back, so the two counts can
    // only fall.
    msg_realloc_state = true;
    if (msg_waiters > 0 || msg_inflight > 0) {
        // Wakes the queue sleepers, which see the flag in msq_sleep, count themselves out and then
        // wait in wait_resize. Threads in the middle of a user copy are not disturbed; they finish
        // and call inflight_done.
        for (int i = 0; i < msginfo.msgmni; i++)
            cv_broadcast(&msqs[i].msq_cv);
        while (msg_waiters > 0 || msg_inflight > 0)
            cv_wait(&msg_realloc_cv, &msgmutex);
    }

    // Taken only after the wait, because queues and messages may have changed while the mutex was
    // dropped. Slots are not moved, so the highest used one sets the limit: with slot 5 in use at
    // least 6 queues are needed. Likewise, 2048 segments with 2000 free leave 48 in use, and fewer
    // than 48 is refused.
    int highest = -1;
    for (int i = 0; i < msginfo.msgmni; i++)
        if (queue_used(&msqs[i])) highest = i;
    const int inuse = msginfo.msgseg - nfree_msgmaps;
    if (newmsgmni <= highest || newmsgseg < inuse) {
        msg_realloc_state = false;
        cv_broadcast(&msg_realloc_cv);
        mutex_exit(&msgmutex);
        uvm_km_free(kernel_map, va, m.total, UVM_KMF_WIRED);
        return EBUSY;
    }

    const msg_tables t = carve(va, m);
    init_tables(t, newmsgseg, nhdrs, newmsgmni);
    // The new free lists are kept in locals until the switch. The header count does not change, so
    // every old message is sure to find a header.
    struct msg_header* nfree_hdrs = nhdrs > 0 ? &t.hdrs[0] : nullptr;
    int16_t nfree_seg = 0;
    int nfree_cnt = newmsgseg;
    auto new_segment = [&]() {
        const int16_t s = nfree_seg;
        KASSERT(s >= 0 && nfree_cnt > 0);
        nfree_seg = t.maps[s];
        nfree_cnt--;
        return s;
    };

    const int keep = msginfo.msgmni < newmsgmni ? msginfo.msgmni : newmsgmni;
    for (int i = 0; i < keep; i++) {
        const struct msg_queue* oq = &msqs[i];
        struct msg_queue* nq = &t.queues[i];
        // A free slot keeps its sequence too, so ids of queues removed
        // before the resize stay stale after it.
        nq->msq_ds.msg_perm.seq = oq->msq_ds.msg_perm.seq;
        if (!queue_used(oq)) continue;
        nq->msq_ds = oq->msq_ds;
        nq->msq_ds._msg_first = nullptr;
        // The copied record still points at headers in the old area; both ends must be cleared
        // before messages are appended.
        nq->msq_ds._msg_last = nullptr;
        for (const struct msg_header* oh = oq->msq_ds._msg_first; oh != nullptr; oh = oh->mh_next) {
            struct msg_header* nh = nfree_hdrs;
            KASSERT(nh != nullptr);
            nfree_hdrs = nh->mh_next;
            nh->mh_next = nullptr;
            nh->mh_type = oh->mh_type;
            nh->mh_size = oh->mh_size;
            nh->mh_seg = -1;
            // Build the chain in text order, then copy along both chains.
            int16_t* link = &nh->mh_seg;
            for (int k = segments_for(oh->mh_size); k > 0; k--) {
                const int16_t s = new_segment();
                *link = s;
                // new_segment has already read this link to advance the free chain, so it can now
                // become the end of the message's chain.
                t.maps[s] = -1;
                link = &t.maps[s];
            }
            int16_t os = oh->mh_seg;
            int16_t ns = nh->mh_seg;
            // Walks both chains in step, since the text may sit in different segments on each
            // side. With 20 bytes and 8-byte segments the copies are 8, 8 and 4 bytes.
            for (int left = oh->mh_size; left > 0; left -= ssz) {
                const size_t n = static_cast<size_t>(left < ssz ? left : ssz);
                memcpy(t.pool + static_cast<size_t>(ns) * static_cast<size_t>(ssz),
                       msgpool + static_cast<size_t>(os) * static_cast<size_t>(ssz), n);
                os = msgmaps[os];
                ns = t.maps[ns];
            }
            if (nq->msq_ds._msg_last != nullptr)
                nq->msq_ds._msg_last->mh_next = nh;
            else
                nq->msq_ds._msg_first = nh;
            nq->msq_ds._msg_last = nh;
        }
    }

    // Possible because no thread sleeps on a queue any more. The new slots got their own condition
    // variables in init_tables; only msq_ds was copied.
    for (int i = 0; i < msginfo.msgmni; i++)
        cv_destroy(&msqs[i].msq_cv);
    const vaddr_t old_va = msg_area;
    const vsize_t old_size = msg_area_size;
    msg_area = va;
    msg_area_size = m.total;
    msgpool = t.pool;
    msgmaps = t.maps;
    msghdrs = t.hdrs;
    msqs = t.queues;
    free_msghdrs = nfree_hdrs;
    free_msgmaps = nfree_cnt > 0 ? nfree_seg : -1;
    nfree_msgmaps = nfree_cnt;
    msginfo.msgmni = newmsgmni;
    msginfo.msgseg = newmsgseg;
    msginfo.max_msg_size = ssz * newmsgseg;
    msg_realloc_state = false;
    cv_broadcast(&msg_realloc_cv);
    mutex_exit(&msgmutex);
    uvm_km_free(kernel_map, old_va, old_size, UVM_KMF_WIRED);
    return 0;
}

// Finds the queue of a key or makes one in the first unused slot. IPC_PRIVATE skips the search, so
// it makes a new queue each time, and such queues can share that key. The search, the check and
// the creation run under one hold of the mutex, so two callers cannot both create a queue for the
// same key.
int sys_msgget(struct lwp* l, const struct sys_msgget_args* uap, register_t* retval) {
    const key_t key = SCARG(uap, key);
    const int flags = SCARG(uap, msgflg);
    kauth_cred_t cred = cred_of(l);
    mutex_guard g(&msgmutex);
    int error = 0;
    int found = -1;
    if (key != IPC_PRIVATE) {
        for (int i = 0; i < msginfo.msgmni; i++)
            if (msqs[i].msq_ds.msg_qbytes != 0 && msqs[i].msq_ds.msg_perm.key == key) {
                found = i;
                break;
            }
    }
    if (found >= 0) {
        struct msg_queue* q = &msqs[found];
        if ((flags & (IPC_CREAT | IPC_EXCL)) == (IPC_CREAT | IPC_EXCL)) {
            error = EEXIST;
        } else {
            error = ipcperm(cred, &q->msq_ds.msg_perm, flags & 0700);
            if (error == 0) *retval = ipc_id(q->msq_ds.msg_perm.seq, static_cast<unsigned>(found));
        }
        return error;
    }
    if (key != IPC_PRIVATE && (flags & IPC_CREAT) == 0) {
        return ENOENT;
    }
    int slot = -1;
    for (int i = 0; i < msginfo.msgmni; i++)
        if (!queue_used(&msqs[i])) {
            slot = i;
            break;
        }
    if (slot < 0) {
        return ENOSPC;
    }
    struct msqid_ds* ds = &msqs[slot].msq_ds;
    struct ipc_perm* perm = &ds->msg_perm;
    perm->key = key;
    perm->uid = perm->cuid = cred != nullptr ? kauth_cred_geteuid(cred) : 0;
    perm->gid = perm->cgid = cred != nullptr ? kauth_cred_getegid(cred) : 0;
    perm->mode = static_cast<mode_t>(flags & 0777);
    // Fifteen bits, so that ids stay non-negative as callers expect.
    perm->seq = static_cast<uint16_t>((perm->seq + 1) & 0x7fff);
    ds->msg_qnum = 0;
    ds->_msg_cbytes = 0;
    ds->_msg_first = ds->_msg_last = nullptr;
    // The nonzero limit is what marks the slot as a live queue for queue_of and the key search.
    ds->msg_qbytes = static_cast<uint32_t>(msginfo.queue_bytes);
    ds->msg_lspid = ds->msg_lrpid = 0;
    ds->msg_stime = ds->msg_rtime = 0;
    ds->msg_ctime = time_second;
    *retval = ipc_id(perm->seq, static_cast<unsigned>(slot));
    return 0;
}

// Works in three stages: wait until the queue, the segments and a header all have room, reserve
// them and copy the text in, then link the message to the tail. The text must follow the type
// directly in user memory, typesz bytes on. Receivers cannot see the message before it is linked,
// so a failed copy leaves the queue as it was.
int msgsnd1(struct lwp* l, int msqid, const void* user_msgp, size_t msgsz, int msgflg, size_t typesz,
            msg_copyin_t fetch_type) {
    if (msgsz > static_cast<size_t>(INTPTR_MAX) || (typesz != 4 && typesz != 8)) return EINVAL;
    kauth_cred_t cred = cred_of(l);
    const char* user = static_cast<const char*>(user_msgp);
    mutex_enter(&msgmutex);
    int error = 0;
    struct msg_queue* q = nullptr;
    struct msg_header* h = nullptr;
restart:
    error = queue_for(msqid, cred, IPC_WRITE, &q);
    if (error != 0) goto out;
    for (;;) {
        struct msqid_ds* ds = &q->msq_ds;
        // A message larger than the whole pool could never be taken: it
        // would sleep for ever.
        if (msgsz > ds->msg_qbytes || msgsz > static_cast<size_t>(msginfo.max_msg_size) || msgsz > UINT16_MAX) {
            error = EINVAL;
            goto out;
        }
        const int need = segments_for(msgsz);
        const bool locked = (ds->msg_perm.mode & MSGQ_BUSY) != 0;
        // With a limit of 2048 and 2000 bytes queued, 40 more fit but 50 must wait. The size was
        // checked against the limit above, so the sum stays small.
        if (!locked && ds->_msg_cbytes + msgsz <= ds->msg_qbytes && need <= nfree_msgmaps &&
            free_msghdrs != nullptr)
            break;
        if (msgflg & IPC_NOWAIT) {
            error = EAGAIN;
            goto out;
        }
        // The first sleeper claims the next free resources for itself.
        const bool owner = !locked;
        if (owner) ds->msg_perm.mode |= MSGQ_BUSY;
        const msq_wake w = msq_sleep(q, owner, &error);
        if (w == msq_wake::resized) goto restart;
        if (w == msq_wake::failed) goto out;
    }

    {
        struct msqid_ds* ds = &q->msq_ds;
        // The claim lasts through the copy. It makes other senders wait, which keeps messages in
        // the order they were admitted, and it keeps the slot from being reused if the queue is
        // removed meanwhile.
        ds->msg_perm.mode |= MSGQ_BUSY;
        msg_inflight++;
        // Header and segments are all taken before the mutex is dropped, so another sender cannot
        // use up the room just checked.
        h = free_msghdrs;
        free_msghdrs = h->mh_next;
        h->mh_next = nullptr;
        h->mh_type = 0;
        h->mh_size = static_cast<uint16_t>(msgsz);
        h->mh_seg = -1;
        for (int k = segments_for(msgsz); k > 0; k--) {
            const int16_t s = take_segment();
            // Each segment goes in front of the previous one: taking 0, 1, 2 gives the chain 2, 1,
            // 0. That is fine, because the text is copied along the finished chain and its first
            // bytes land in segment 2.
            msgmaps[s] = h->mh_seg;
            h->mh_seg = s;
        }

        uint8_t tb[8] = {};
        mutex_exit(&msgmutex);
        error = fetch_type(user, tb, typesz);
        // The mutex is held again before kernel state is read; ds and msgpool are still good
        // because msg_inflight holds off a resize.
        mutex_enter(&msgmutex);
        if (error == 0) {
            const int64_t type = type_from(tb, typesz);
            if (type < 1 || type > INT32_MAX)
                error = EINVAL;
            else
                h->mh_type = static_cast<int32_t>(type);
        }
        const size_t ssz = static_cast<size_t>(msginfo.msgssz);
        size_t off = 0;
        for (int16_t s = h->mh_seg; error == 0 && off < msgsz; s = msgmaps[s]) {
            const size_t n = msgsz - off < ssz ? msgsz - off : ssz;
            char* dst = msgpool + static_cast<size_t>(s) * ssz;
            mutex_exit(&msgmutex);
            error = copyin(user + typesz + off, dst, n);
            mutex_enter(&msgmutex);
            off += n;
        }
        ds->msg_perm.mode &= ~MSGQ_BUSY;
        // The zero limit alone shows a removal here. The sequence need not be compared, since the
        // claim kept the slot from being given to a new queue.
        if (error == 0 && ds->msg_qbytes == 0) error = EIDRM;
        if (error != 0) {
            msg_freehdr(h);
            // Senders that waited for the claim or for the freed segments must look again, even
            // though nothing was sent.
            cv_broadcast(&q->msq_cv);
            inflight_done();
            goto out;
        }
        if (ds->_msg_last != nullptr)
            ds->_msg_last->mh_next = h;
        else
            ds->_msg_first = h;
        ds->_msg_last = h;
        ds->msg_qnum++;
        ds->_msg_cbytes += static_cast<uint32_t>(msgsz);
        ds->msg_lspid = pid_of(l);
        ds->msg_stime = time_second;
        cv_broadcast(&q->msq_cv);
        inflight_done();
    }
out:
    mutex_exit(&msgmutex);
    return error;
}

// Picks a message under the mutex, unlinks it, copies it out with the mutex dropped and then frees
// it. Type 0 takes the first message and a positive type the first of exactly that type. With
// types 5, 2, 1 queued, -3 takes the 2, not the lowest one.
int msgrcv1(struct lwp* l, int msqid, void* user_msgp, size_t msgsz, long msgtyp, int msgflg, size_t typesz,
            msg_copyout_t put_type, register_t* retval) {
    if (msgsz > static_cast<size_t>(INTPTR_MAX) || (typesz != 4 && typesz != 8)) return EINVAL;
    kauth_cred_t cred = cred_of(l);
    char* user = static_cast<char*>(user_msgp);
    // |msgtyp| without overflow for the most negative type.
    const int64_t want = msgtyp;
    const int64_t bound = want < 0 ? (want < -INT64_MAX ? INT64_MAX : -want) : want;
    mutex_enter(&msgmutex);
    int error = 0;
    struct msg_queue* q = nullptr;
    struct msg_header* h = nullptr;
    struct msg_header* prev = nullptr;
restart:
    error = queue_for(msqid, cred, IPC_READ, &q);
    if (error != 0) goto out;
    for (;;) {
        struct msqid_ds* ds = &q->msq_ds;
        prev = nullptr;
        for (h = ds->_msg_first; h != nullptr; prev = h, h = h->mh_next) {
            // A negative type takes the first message, in queue order,
            // of a type up to its magnitude.
            if (want == 0 || (want > 0 && h->mh_type == want) || (want < 0 && h->mh_type <= bound)) break;
        }
        if (h != nullptr) {
            // Refused before anything is unlinked, so the message stays for a caller with a larger
            // buffer. With MSG_NOERROR a 100-byte message read into 40 bytes returns 40, and the
            // rest is discarded.
            if (h->mh_size > msgsz && (msgflg & MSG_NOERROR) == 0) {
                error = E2BIG;
                goto out;
            }
            break;
        }
        if (msgflg & IPC_NOWAIT) {
            error = ENOMSG;
            goto out;
        }
        const msq_wake w = msq_sleep(q, false, &error);
        if (w == msq_wake::resized) goto restart;
        if (w == msq_wake::failed) goto out;
    }

    {
        struct msqid_ds* ds = &q->msq_ds;
        if (prev != nullptr)
            prev->mh_next = h->mh_next;
        else
            ds->_msg_first = h->mh_next;
        // If the tail was taken, its predecessor becomes the tail; for a lone message prev is
        // null, which leaves both ends null.
        if (ds->_msg_last == h) ds->_msg_last = prev;
        h->mh_next = nullptr;
        ds->msg_qnum--;
        ds->_msg_cbytes -= h->mh_size;
        ds->msg_lrpid = pid_of(l);
        ds->msg_rtime = time_second;
        msg_inflight++;
        mutex_exit(&msgmutex);

        // The message is off the queue and the tables cannot be replaced
        // while msg_inflight counts us, so it is read without the lock.
        // A fault loses the message: put back, it could land behind
        // messages sent meanwhile and break the queue's order.
        uint8_t tb[8] = {};
        type_to(tb, typesz, h->mh_type);
        error = put_type(tb, user, typesz);
        const size_t total = h->mh_size < msgsz ? h->mh_size : msgsz;
        const size_t ssz = static_cast<size_t>(msginfo.msgssz);
        size_t off = 0;
        for (int16_t s = h->mh_seg; error == 0 && off < total; s = msgmaps[s]) {
            const size_t n = total - off < ssz ? total - off : ssz;
            error = copyout(msgpool + static_cast<size_t>(s) * ssz, user + typesz + off, n);
            off += n;
        }

        mutex_enter(&msgmutex);
        // Done on failure as well as success. The freed header and segments and the smaller byte
        // count may let a sleeping sender go on.
        msg_freehdr(h);
        cv_broadcast(&q->msq_cv);
        inflight_done();
        if (error == 0) *retval = static_cast<register_t>(total);
    }
out:
    mutex_exit(&msgmutex);
    return error;
}

// Runs entirely under the mutex and works on a kernel copy in msqbuf, which the caller must fill
// for IPC_SET and may read after IPC_STAT succeeds.
int msgctl1(struct lwp* l, int msqid, int cmd, struct msqid_ds* msqbuf) {
    kauth_cred_t cred = cred_of(l);
    mutex_guard g(&msgmutex);
    int error = 0;
    struct msg_queue* q = queue_of(msqid);
    if (q == nullptr) {
        return EINVAL;
    }
    struct msqid_ds* ds = &q->msq_ds;
    switch (cmd) {
    case IPC_RMID:
        error = ipcperm(cred, &ds->msg_perm, IPC_ADMIN);
        if (error != 0) break;
        for (struct msg_header* h = ds->_msg_first; h != nullptr;) {
            // Saved first, because msg_freehdr puts the header on the free list and overwrites
            // mh_next.
            struct msg_header* next = h->mh_next;
            ds->_msg_cbytes -= h->mh_size;
            ds->msg_qnum--;
            msg_freehdr(h);
            h = next;
        }
        ds->_msg_first = ds->_msg_last = nullptr;
        // Retires the id. Sleepers woken by the broadcast find the limit at 0 and return EIDRM;
        // the sequence number stays until sys_msgget raises it for the next queue.
        ds->msg_qbytes = 0;
        cv_broadcast(&q->msq_cv);
        break;
    case IPC_SET: {
        error = ipcperm(cred, &ds->msg_perm, IPC_ADMIN);
        if (error != 0) break;
        uint32_t qbytes = msqbuf->msg_qbytes;
        // Only a raise needs the extra permission. The request is then cut to queue_bytes: with a
        // limit of 1024, asking for 4096 needs the permission and ends at 2048 under the default
        // settings.
        if (qbytes > ds->msg_qbytes &&
            kauth_authorize_system(cred, KAUTH_SYSTEM_SYSVIPC, KAUTH_REQ_SYSTEM_SYSVIPC_MSGQ_OVERSIZE,
                                   reinterpret_cast<void*>(static_cast<uintptr_t>(qbytes)), nullptr,
                                   nullptr) != 0) {
            error = EPERM;
            break;
        }
        if (qbytes > static_cast<uint32_t>(msginfo.queue_bytes)) qbytes = static_cast<uint32_t>(msginfo.queue_bytes);
        if (qbytes == 0) {
            error = EINVAL;
            break;
        }
        ds->msg_perm.uid = msqbuf->msg_perm.uid;
        ds->msg_perm.gid = msqbuf->msg_perm.gid;
        // Replaces the nine permission bits only. The other bits must survive, as MSGQ_BUSY may be
        // set by a sender at this moment.
        ds->msg_perm.mode = (ds->msg_perm.mode & ~0777u) | (msqbuf->msg_perm.mode & 0777u);
        ds->msg_qbytes = qbytes;
        ds->msg_ctime = time_second;
        // A raised limit may let blocked senders in.
        cv_broadcast(&q->msq_cv);
        break;
    }
    case IPC_STAT:
        error = ipcperm(cred, &ds->msg_perm, IPC_READ);
        if (error != 0) break;
        *msqbuf = *ds;
        // Kernel addresses are no business of user programs.
        msqbuf->_msg_first = msqbuf->_msg_last = nullptr;
        break;
    default:
        error = EINVAL;
        break;
    }
    return error;
}

int sys_msgsnd(struct lwp* l, const struct sys_msgsnd_args* uap, register_t* retval) {
    *retval = 0;
    return msgsnd1(l, SCARG(uap, msqid), SCARG(uap, msgp), SCARG(uap, msgsz), SCARG(uap, msgflg), 4, copyin);
}

int sys_msgrcv(struct lwp* l, const struct sys_msgrcv_args* uap, register_t* retval) {
    return msgrcv1(l, SCARG(uap, msqid), SCARG(uap, msgp), SCARG(uap, msgsz), SCARG(uap, msgtyp),
                   SCARG(uap, msgflg), 4, copyout, retval);
}

int sys___msgctl50(struct lwp* l, const struct sys___msgctl50_args* uap, register_t* retval) {
    const int cmd = SCARG(uap, cmd);
    struct msqid_ds ds{};
    *retval = 0;
    if (cmd == IPC_SET) {
        // User memory is read before msgctl1 and written after it, so no page fault is taken with
        // msgmutex held.
        const int error = copyin(SCARG(uap, buf), &ds, sizeof ds);
        if (error != 0) return error;
    }
    const int error = msgctl1(l, SCARG(uap, msqid), cmd, &ds);
    if (error == 0 && cmd == IPC_STAT) return copyout(&ds, SCARG(uap, buf), sizeof ds);
    return error;
}

// Sets *needed even without a buffer, so a null call asks for the size. Otherwise it writes the
// header and as many whole records as fit, and returns the bytes used. Every slot gets a record,
// used or not, so the position of a record is the slot number.
size_t sysvipc_export_msg(void* buf, size_t len, size_t* needed) {
    mutex_guard g(&msgmutex);
    const size_t slots = static_cast<size_t>(msginfo.msgmni);
    *needed = SYSVIPC_MSG_HDRSIZE + slots * SYSVIPC_MSG_RECSIZE;
    if (buf == nullptr || len < SYSVIPC_MSG_HDRSIZE) {
        return 0;
    }
    uint8_t* p = static_cast<uint8_t*>(buf);
    const int32_t hdr[6] = {msginfo.max_msg_size, msginfo.msgmni,   msginfo.queue_bytes,
                            msginfo.msg_headers,  msginfo.msgssz,   msginfo.msgseg};
    for (int i = 0; i < 6; i++)
        sysvipc_put32(p + 4 * i, static_cast<uint32_t>(hdr[i]));
    size_t off = SYSVIPC_MSG_HDRSIZE;
    for (size_t i = 0; i < slots && off + SYSVIPC_MSG_RECSIZE <= len; i++, off += SYSVIPC_MSG_RECSIZE) {
        const struct msqid_ds* ds = &msqs[i].msq_ds;
        uint8_t* r = p + off;
        sysvipc_put_perm(r, &ds->msg_perm);
        sysvipc_put64(r + 32, ds->msg_qnum);
        sysvipc_put64(r + 40, ds->msg_qbytes);
        sysvipc_put64(r + 48, ds->_msg_cbytes);
        sysvipc_put32(r + 56, static_cast<uint32_t>(ds->msg_lspid));
        sysvipc_put32(r + 60, static_cast<uint32_t>(ds->msg_lrpid));
        sysvipc_put64(r + 64, static_cast<uint64_t>(ds->msg_stime));
        sysvipc_put64(r + 72, static_cast<uint64_t>(ds->msg_rtime));
        sysvipc_put64(r + 80, static_cast<uint64_t>(ds->msg_ctime));
    }
    return off;
}

}  // extern "C"

namespace {

int sysctl_msg_tunable(SYSCTLFN_ARGS, bool queues) {
    int v = queues ? msginfo.msgmni : msginfo.msgseg;
    // The lookup works on a copy of the node that points at the local v. A new value thus lands in
    // v first, and msginfo changes only if msgrealloc succeeds.
    struct sysctlnode node = *rnode;
    node.sysctl_data = &v;
    int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr || newlen == 0) return error;
    if (v < 1) return EINVAL;
    // The resize may sleep until every queue's sleepers have left.
    sysctl_unlock();
    error = queues ? msgrealloc(v, msginfo.msgseg) : msgrealloc(msginfo.msgmni, v);
    sysctl_relock();
    return error;
}

int sysctl_ipc_msgmni(SYSCTLFN_ARGS) { return sysctl_msg_tunable(SYSCTLFN_CALL(rnode), true); }
int sysctl_ipc_msgseg(SYSCTLFN_ARGS) { return sysctl_msg_tunable(SYSCTLFN_CALL(rnode), false); }

}  // namespace

extern "C" void msg_sysctl_init(void) {
    // Without the parent node there is nowhere to hang the tunables; the queues still work with
    // their built-in sizes.
    if (sysctl_ipc_setup(nullptr) != 0) return;
    // The handlers resize the tables; the values live in msginfo.
    static const struct sysctl_ipc_tunable tunables[] = {
        {SYSCTL_T_INT, "msgmni", "Max number of message queue identifiers", sysctl_ipc_msgmni, nullptr},
        {SYSCTL_T_INT, "msgseg", "Max number of number of message segments", sysctl_ipc_msgseg, nullptr},
    };
    sysctl_ipc_tunables(tunables, sizeof tunables / sizeof tunables[0]);
}
