// The file-data vnode operations of puffs on the host, over the real page
// layer, page-cache copies, generic page I/O and buffers, with the message
// layer replaced by a server inside this file: every message is answered
// as it is queued (or, for completion routines, held until the test lets
// the answer go), and every message and error report is logged with the
// fields as they would reach a server.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "fs/puffs/puffs_sys.h"
#include "kern/kern_proc_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/sysctl_test_support.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/syncer.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "sys/workqueue.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pmap_ops.h"
#include "uvm/uvm_readahead.h"
#include "uvm/uvm_vnode.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/tests/lockf_test_support.h"

namespace {

// One message as the server saw it.
struct seen {
    int type;
    size_t len;  // bytes sent
    int64_t off;
    uint32_t resid;
    std::vector<uint8_t> raw;
};

struct report {
    int kind;
    int error;
    std::string text;
};

// The server: one file's bytes, and knobs for the faults it can show.
struct server {
    std::vector<uint8_t> file;
    std::vector<seen> log;
    std::vector<report> reports;
    uint32_t take_max = UINT32_MAX;  // a write takes at most this much per message
    bool grow = false;               // answer a residual one above the asked one
    int rv = 0;                      // result of requests without data
    bool running = true;
    bool hold = false;               // hold answers for completion routines
    std::deque<struct puffs_msgpark*> held;
    int poll_ready = 0;
    int setattrs = 0;
    int64_t setattr_size = -1;
    int flushes = 0;
    int update_flags = 0;
    struct uvm_object* pages = nullptr;  // the node's dirty pages, counted at each write
    int most_dirty = 0;

    int count(int type) const {
        int n = 0;
        for (const seen& s : log) n += s.type == type;
        return n;
    }
};
server srv;

struct puffs_vnmsg_rw* rw(struct puffs_msghdr* h) { return reinterpret_cast<struct puffs_vnmsg_rw*>(h); }
uint8_t* rwdata(struct puffs_msghdr* h) { return reinterpret_cast<uint8_t*>(h) + sizeof(struct puffs_vnmsg_rw); }

void serve_read(struct puffs_msghdr* h) {
    auto* m = rw(h);
    const uint32_t asked = m->pvnr_resid;
    size_t n = 0;
    if (m->pvnr_offset < static_cast<int64_t>(srv.file.size()))
        n = std::min<size_t>(asked, srv.file.size() - static_cast<size_t>(m->pvnr_offset));
    memcpy(rwdata(h), srv.file.data() + m->pvnr_offset, n);
    m->pvnr_resid = srv.grow ? asked + 1 : asked - static_cast<uint32_t>(n);
    h->pmh_framelen = sizeof(*m) + n;
}

void serve_write(struct puffs_msghdr* h) {
    auto* m = rw(h);
    if (srv.pages != nullptr) {
        int dirty = 0;
        for (voff_t off = 0; off < 1024 * 1024; off += PAGE_SIZE) {
            const struct vm_page* pg = uvm_pagelookup(srv.pages, off);
            dirty += pg != nullptr && (pg->flags & PG_CLEAN) == 0;
        }
        srv.most_dirty = std::max(srv.most_dirty, dirty);
    }
    const uint32_t n = std::min(m->pvnr_resid, srv.take_max);
    const size_t end = static_cast<size_t>(m->pvnr_offset) + n;
    if (srv.file.size() < end) srv.file.resize(end);
    memcpy(srv.file.data() + m->pvnr_offset, rwdata(h), n);
    m->pvnr_resid = srv.grow ? m->pvnr_resid + 1 : m->pvnr_resid - n;
    h->pmh_framelen = sizeof(*m);
}

void serve(struct puffs_msghdr* h, size_t len) {
    seen s{h->pmh_type, len, 0, 0, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(h), reinterpret_cast<uint8_t*>(h) + len)};
    if (h->pmh_type == PUFFS_VN_READ || h->pmh_type == PUFFS_VN_WRITE) {
        s.off = rw(h)->pvnr_offset;
        s.resid = rw(h)->pvnr_resid;
    }
    srv.log.push_back(s);
    h->pmh_rv = 0;
    h->pmh_framelen = len;
    switch (h->pmh_type) {
    case PUFFS_VN_READ: serve_read(h); break;
    case PUFFS_VN_WRITE: serve_write(h); break;
    case PUFFS_VN_POLL:
        reinterpret_cast<struct puffs_vnmsg_poll*>(h)->pvnr_events &= srv.poll_ready;
        h->pmh_rv = srv.rv;
        break;
    case PUFFS_VN_GETEXTATTR: {
        auto* m = reinterpret_cast<struct puffs_vnmsg_getextattr*>(h);
        m->pvnr_datasize = 5;
        const uint32_t n = std::min<uint32_t>(m->pvnr_resid, 5);
        memcpy(reinterpret_cast<uint8_t*>(m + 1), "value", n);
        m->pvnr_resid = srv.grow ? m->pvnr_resid + 1 : m->pvnr_resid - n;
        break;
    }
    case PUFFS_VN_SETEXTATTR: {
        auto* m = reinterpret_cast<struct puffs_vnmsg_setextattr*>(h);
        m->pvnr_resid -= std::min(m->pvnr_resid, srv.take_max);
        h->pmh_rv = srv.rv;
        break;
    }
    default: h->pmh_rv = srv.rv; break;
    }
}

}  // namespace

// ---- the message layer, as the operations see it

extern "C" {

int puffs_msgmem_alloc(size_t len, struct puffs_msgpark** parkp, void** mem, int) {
    auto* park = static_cast<struct puffs_msgpark*>(calloc(1, sizeof(struct puffs_msgpark)));
    mutex_init(&park->park_mtx, MUTEX_DEFAULT, SPL_NONE);
    park->park_preq = static_cast<struct puffs_msghdr*>(calloc(1, len));
    park->park_copylen = park->park_maxlen = len;
    mutex_enter(&park->park_mtx);
    park->park_flags = PARK_REPLY_WANTED;
    park->park_refcount = 1;
    mutex_exit(&park->park_mtx);
    *parkp = park;
    *mem = park->park_preq;
    return 0;
}

void puffs_msgmem_release(struct puffs_msgpark* park) {
    if (park == nullptr) return;
    mutex_enter(&park->park_mtx);
    const int left = --park->park_refcount;
    mutex_exit(&park->park_mtx);
    if (left > 0) return;
    mutex_destroy(&park->park_mtx);
    free(park->park_preq);
    free(park);
}

void puffs_msg_setinfo(struct puffs_msgpark* park, int opclass, int type, puffs_cookie_t ck) {
    park->park_preq->pmh_class = static_cast<uint16_t>(opclass & PUFFSOP_OPCMASK);
    park->park_preq->pmh_type = static_cast<uint16_t>(type);
    park->park_preq->pmh_cookie = ck;
}

void puffs_msg_setfaf(struct puffs_msgpark* park) {
    mutex_enter(&park->park_mtx);
    park->park_flags &= ~PARK_REPLY_WANTED;
    mutex_exit(&park->park_mtx);
}

void puffs_msg_setdelta(struct puffs_msgpark* park, size_t delta) { park->park_copylen = park->park_maxlen - delta; }

void puffs_msg_setcall(struct puffs_msgpark* park, parkdone_fn fn, void* arg) {
    park->park_done = fn;
    park->park_donearg = arg;
    mutex_enter(&park->park_mtx);
    park->park_flags |= PARK_CALLBACK;
    mutex_exit(&park->park_mtx);
}

void puffs_msg_enqueue(struct puffs_mountinfo* pmp, struct puffs_msgpark* park) {
    mutex_enter(&park->park_mtx);
    park->park_flags &= ~(PARK_DONE | PARK_LOCALFAIL);
    if (!srv.running) {
        park->park_flags |= PARK_LOCALFAIL;
        park->park_preq->pmh_rv = ENXIO;
        mutex_exit(&park->park_mtx);
        return;
    }
    const bool callback = (park->park_flags & PARK_CALLBACK) != 0;
    if (callback && srv.hold) park->park_refcount++;
    mutex_exit(&park->park_mtx);
    park->park_preq->pmh_buflen = static_cast<uint32_t>(park->park_maxlen);
    serve(park->park_preq, park->park_copylen);
    if (callback && srv.hold) srv.held.push_back(park);
    else if (callback) park->park_done(pmp, park->park_preq, park->park_donearg);
    mutex_enter(&park->park_mtx);
    park->park_flags |= PARK_DONE;
    mutex_exit(&park->park_mtx);
}

int puffs_msg_wait2(struct puffs_mountinfo*, struct puffs_msgpark* park, struct puffs_pnode*, struct puffs_pnode*) {
    return park->park_preq->pmh_rv;
}

void puffs_senderr(struct puffs_mountinfo*, int type, int error, const char* str, puffs_cookie_t) {
    srv.reports.push_back({type, error, str});
}

void puffs_credcvt(struct puffs_credrec* pcr, kauth_cred_t) { memset(pcr, 0, sizeof *pcr); }

void puffs_updatenode(struct puffs_pnode* pn, int flags, uint64_t size) {
    srv.update_flags |= flags;
    if (flags & PUFFS_UPDATESIZE) {
        pn->pn_mc_size = size;
        pn->pn_stat |= PN_MC_SIZE;
    }
}

int dosetattr(struct vnode* vp, struct vattr* vap, kauth_cred_t, int) {
    srv.setattrs++;
    srv.setattr_size = static_cast<int64_t>(vap->va_size);
    VPTOPP(vp)->pn_serversize = vap->va_size;
    return srv.rv;
}

// As the attribute layer's: the node's dirty pages of the range go.
int flushvncache(struct vnode* vp, int64_t lo, int64_t hi, bool wait) {
    srv.flushes++;
    mutex_enter(vp->v_interlock);
    return VOP_PUTPAGES(vp, static_cast<uint64_t>(lo), static_cast<uint64_t>(hi), PGO_CLEANIT | (wait ? PGO_SYNCIO : 0));
}

void puffs_referencenode(struct puffs_pnode* pn) { pn->pn_refcount++; }

void puffs_releasenode(struct puffs_pnode* pn) {
    mutex_enter(&pn->pn_mtx);
    pn->pn_refcount--;
    mutex_exit(&pn->pn_mtx);
}

int puffs_vnop_checkop(void*) { return EOPNOTSUPP; }
int puffs_vnop_print(void*) { return 0; }
int puffs_vnop_inactive(void*) { return 0; }
int puffs_vnop_reclaim(void*) { return 0; }

}  // extern "C"

namespace {


void gop_size(struct vnode*, off_t size, off_t* eobp, int) { *eobp = size; }
int gop_alloc(struct vnode*, off_t, off_t, int, kauth_cred_t) { return 0; }
const struct genfsops test_gops = {gop_size, gop_alloc, genfs_gop_write, nullptr};

int (*test_ops[VNODE_OPS_COUNT])(void*);

class PuffsDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::uvm_reset();
        host::uvm_pmap_standin(true);
        host::uvm_copying_kmappings();
        uvm = {};
        uvmexp = {};
        memset(vm_physmem, 0, sizeof vm_physmem);
        vm_nphysseg = 0;
        virtual_space_start = virtual_space_end = 0;
        uvm_maxkaddr = 0;
        uvm_setpagesize();
        uvm_page_physload(0x1000, 0x1800, 0x1000, 0x1800, 0);  // 2048 pages
        vaddr_t s = 0, e = 0;
        uvm_page_init(&s, &e);
        emergva = 0;
        emerg_ncolors = 0;
        emerginuse = false;
        if (uvm_map_entry_cache == nullptr) uvm_map_init_caches();
        host::pager_init_recorded();
        host::kmappings.clear();
        host::softints_enable(true);
        if (pid_table == nullptr) pid_table_setup(nullptr);
        sysctl_basenode_init();
        static bool cache_up;
        if (!cache_up) {
            cache_up = true;
            bufinit();
            uvm_ra_init();
        }
        bufinit2();
        vn_initialize_syncerd();
        ASSERT_EQ(workqueue_create(&wq, "aiodoned", uvm_aiodone_worker, nullptr, 125, SPL_NONE, WQ_MPSAFE), 0);
        uvm.aiodone_queue = wq;
        free_at_start = uvmexp.free;
        srv = server{};
        for (auto& op : test_ops) op = vn_default_error;
        test_ops[VOP_READ_OFFSET] = puffs_vnop_read;
        test_ops[VOP_WRITE_OFFSET] = puffs_vnop_write;
        test_ops[VOP_STRATEGY_OFFSET] = puffs_vnop_strategy;
        test_ops[VOP_BMAP_OFFSET] = puffs_vnop_bmap;
        test_ops[VOP_GETPAGES_OFFSET] = puffs_vnop_getpages;
        test_ops[VOP_PUTPAGES_OFFSET] = genfs_putpages;
        test_ops[VOP_FSYNC_OFFSET] = puffs_vnop_fsync;
        test_ops[VOP_POLL_OFFSET] = puffs_vnop_poll;
        test_ops[VOP_FALLOCATE_OFFSET] = puffs_vnop_fallocate;
        test_ops[VOP_FDISCARD_OFFSET] = puffs_vnop_fdiscard;
        test_ops[VOP_GETEXTATTR_OFFSET] = puffs_vnop_getextattr;
        test_ops[VOP_SETEXTATTR_OFFSET] = puffs_vnop_setextattr;
        test_ops[VOP_MMAP_OFFSET] = puffs_vnop_mmap;
        test_ops[VOP_ADVLOCK_OFFSET] = puffs_vnop_advlock;
        mount_with(131072, 0);
    }
    void TearDown() override {
        destroy_vnode();
        EXPECT_EQ(uvmexp.free, free_at_start);
        workqueue_destroy(wq);
        uvm.aiodone_queue = nullptr;
        host::uvm_reset();
        host::uvm_pmap_standin(false);
        host::pager_pages_free();
    }

    // The mount: message limit, mount flags; the server offers read,
    // write, fsync, poll and fallocate unless a test says otherwise.
    void mount_with(size_t maxmsg, uint32_t flags) {
        memset(&pmp, 0, sizeof pmp);
        pmp.pmp_msg_maxsize = maxmsg;
        pmp.pmp_args.pa_flags = flags;
        for (int op : {PUFFS_VN_READ, PUFFS_VN_WRITE, PUFFS_VN_FSYNC, PUFFS_VN_POLL, PUFFS_VN_FALLOCATE})
            pmp.pmp_args.pa_vnopmask[op] = 1;
        memset(&mnt, 0, sizeof mnt);
        mnt.mnt_data = &pmp;
        mnt.mnt_fs_bshift = 9;
        mnt.mnt_dev_bshift = 9;
        make_vnode();
    }
    void make_vnode() {
        memset(&vn, 0, sizeof vn);
        memset(&pn, 0, sizeof pn);
        mutex_init(&pn.pn_mtx, MUTEX_DEFAULT, SPL_NONE);
        mutex_init(&pn.pn_sizemtx, MUTEX_DEFAULT, SPL_NONE);
        selinit(&pn.pn_sel);
        pn.pn_refcount = 1;
        pn.pn_cookie = 0x1234;
        pn.pn_vp = &vn;
        uvm_obj_init(&vn.v_uobj, &uvm_vnodeops, true, 1);
        cv_init(&vn.v_cv, "vnode");
        vn.v_type = VREG;
        vn.v_op = test_ops;
        vn.v_mount = &mnt;
        vn.v_data = &pn;
        vn.v_size = vn.v_writesize = 0;
        genfs_node_init(&vn, &test_gops);
        made = true;
    }
    void destroy_vnode() {
        if (!made) return;
        mutex_enter(vn.v_interlock);
        EXPECT_EQ(VOP_PUTPAGES(&vn, 0, 0, PGO_ALLPAGES | PGO_FREE), 0);
        vn_syncer_remove_from_worklist(&vn);
        genfs_node_destroy(&vn);
        cv_destroy(&vn.v_cv);
        uvm_obj_destroy(&vn.v_uobj, true);
        seldestroy(&pn.pn_sel);
        mutex_destroy(&pn.pn_mtx);
        mutex_destroy(&pn.pn_sizemtx);
        made = false;
    }
    void remount(size_t maxmsg, uint32_t flags) {
        destroy_vnode();
        mount_with(maxmsg, flags);
    }

    // Reads or writes through the operations with a kernel buffer.
    int io(bool write, int64_t off, void* buf, size_t len, int ioflag = 0, size_t* left = nullptr) {
        struct iovec iov = {buf, len};
        struct uio uio = {&iov, 1, off, len, write ? UIO_WRITE : UIO_READ, nullptr};
        uio_setup_sysspace(&uio);
        const int error = write ? VOP_WRITE(&vn, &uio, ioflag, curlwp->l_cred) : VOP_READ(&vn, &uio, ioflag, curlwp->l_cred);
        if (left != nullptr) *left = uio.uio_resid;
        return error;
    }
    // A buffer for the strategy routine: count bytes at block blkno.
    struct buf* iobuf(bool read, int count, int64_t blkno, bool async = false) {
        struct buf* bp = getiobuf(&vn, true);
        bp->b_flags = (read ? B_READ : B_WRITE) | (async ? B_ASYNC : 0);
        // An asynchronous buffer's owner hears of its end here.
        if (async) bp->b_iodone = [](struct buf*) {};
        if (!read) {
            mutex_enter(vn.v_interlock);
            vn.v_numoutput++;
            mutex_exit(vn.v_interlock);
        }
        bp->b_data = calloc(1, static_cast<size_t>(count));
        bp->b_bcount = count;
        bp->b_resid = count;
        bp->b_blkno = blkno;
        bp->b_error = 0;
        return bp;
    }
    void freebuf(struct buf* bp) {
        free(bp->b_data);
        putiobuf(bp);
    }
    static std::vector<uint8_t> pattern(size_t n, int seed) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 7 + seed);
        return v;
    }
    // The writes the server saw as (offset, bytes).
    std::vector<std::pair<int64_t, size_t>> writes() const {
        std::vector<std::pair<int64_t, size_t>> w;
        for (const seen& s : srv.log)
            if (s.type == PUFFS_VN_WRITE) w.emplace_back(s.off, s.len - sizeof(struct puffs_vnmsg_rw));
        return w;
    }

    struct puffs_mountinfo pmp;
    struct mount mnt;
    struct vnode vn;
    struct puffs_pnode pn;
    bool made = false;
    struct workqueue* wq = nullptr;
    int free_at_start = 0;
};

// A write that crosses a 64 KiB boundary sends the finished window before
// it returns; the window it ends in stays for later.
TEST_F(PuffsDataTest, ACachedWriteAcrossA64KiBBoundarySendsTheWindowItLeaves) {
    std::vector<uint8_t> data = pattern(1000, 3);
    ASSERT_EQ(io(true, 65536 - 536, data.data(), data.size()), 0);
    EXPECT_EQ(vn.v_size, 65536 + 464);
    auto w = writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].first, 65536 - 4096);  // the last page of window 0, nothing of window 1
    EXPECT_EQ(w[0].second, 4096u);
    ASSERT_EQ(srv.file.size(), 65536u);
    EXPECT_EQ(memcmp(srv.file.data() + 65536 - 536, data.data(), 536), 0);

    // The rest goes with a waiting fsync.
    ASSERT_EQ(VOP_FSYNC(&vn, curlwp->l_cred, FSYNC_WAIT, 0, 0), 0);
    ASSERT_GE(srv.file.size(), 65536u + 464);
    EXPECT_EQ(memcmp(srv.file.data() + 65536, data.data() + 536, 464), 0);
    EXPECT_EQ(srv.count(PUFFS_VN_FSYNC), 1);
}

TEST_F(PuffsDataTest, ALargeCachedWriteLeavesAtMostOneWindowUnsent) {
    std::vector<uint8_t> data = pattern(256 * 1024 + 100, 5);
    srv.pages = &vn.v_uobj;
    ASSERT_EQ(io(true, 0, data.data(), data.size()), 0);
    // The first window went before the rest was copied in.
    EXPECT_LE(srv.most_dirty, 16);
    int64_t sent_end = 0;
    for (auto [off, len] : writes()) sent_end = std::max<int64_t>(sent_end, off + static_cast<int64_t>(len));
    EXPECT_EQ(sent_end, 256 * 1024);  // every window but the one the write ended in
    EXPECT_EQ(memcmp(srv.file.data(), data.data(), 256 * 1024), 0);
    // Each message carries at most one chunk (limit 131072 less 4096).
    for (auto [off, len] : writes()) EXPECT_LE(len, 131072u - 4096u);
}

// A synchronous write sends its whole range before returning.
TEST_F(PuffsDataTest, ASynchronousCachedWriteSendsEverything) {
    std::vector<uint8_t> data = pattern(5000, 9);
    ASSERT_EQ(io(true, 100, data.data(), data.size(), IO_SYNC), 0);
    ASSERT_EQ(srv.file.size(), 5100u);
    EXPECT_EQ(memcmp(srv.file.data() + 100, data.data(), data.size()), 0);
}

// Direct writes are cut into chunks of limit - 4096; a server that takes
// less than a chunk ends the write with EIO after the earlier chunks.
TEST_F(PuffsDataTest, APartialDirectWriteFailsWithEioAfterTheEarlierChunks) {
    remount(8192, PUFFS_MNT_NOPAGECACHE);
    std::vector<uint8_t> data = pattern(12288, 1);
    srv.take_max = 4096;
    ASSERT_EQ(io(true, 0, data.data(), 4096), 0);
    srv.take_max = 1000;
    size_t left = 0;
    EXPECT_EQ(io(true, 4096, data.data() + 4096, 8192, 0, &left), EIO);
    auto w = writes();
    ASSERT_EQ(w.size(), 2u);  // the short chunk ends it: no third message
    EXPECT_EQ(w[1], std::make_pair(int64_t{4096}, size_t{4096}));
    EXPECT_EQ(srv.file.size(), 5096u);
    EXPECT_EQ(memcmp(srv.file.data(), data.data(), 5096), 0);
    // The size is where the server's data ends.
    EXPECT_EQ(vn.v_size, 5096);
}

TEST_F(PuffsDataTest, DirectReadsAndStrategyMoveOneChunkOfLimitLess4096PerMessage) {
    remount(8192, PUFFS_MNT_NOPAGECACHE);
    srv.file = pattern(10000, 2);
    std::vector<uint8_t> out(12000);
    size_t left = 0;
    ASSERT_EQ(io(false, 0, out.data(), out.size(), 0, &left), 0);
    EXPECT_EQ(left, 2000u);  // end of file: the server had less
    EXPECT_EQ(memcmp(out.data(), srv.file.data(), 10000), 0);
    std::vector<uint32_t> asked;
    for (const seen& s : srv.log) {
        EXPECT_EQ(s.len, sizeof(struct puffs_vnmsg_rw));  // a read sends only the fixed part
        asked.push_back(s.resid);
    }
    EXPECT_EQ(asked, (std::vector<uint32_t>{4096, 4096, 3808}));

    // A 16384-byte buffer: one 4096-byte chunk, the rest as residual.
    srv.log.clear();
    struct buf* bp = iobuf(true, 16384, 8);
    EXPECT_EQ(VOP_STRATEGY(&vn, bp), 0);
    EXPECT_EQ(bp->b_error, 0);
    EXPECT_EQ(bp->b_resid, 12288);
    ASSERT_EQ(srv.log.size(), 1u);
    EXPECT_EQ(srv.log[0].off, 8 * 512);
    EXPECT_EQ(srv.log[0].resid, 4096u);
    EXPECT_EQ(memcmp(bp->b_data, srv.file.data() + 4096, 4096), 0);
    freebuf(bp);

    // The block map's run keeps the page cache's transfers to one chunk.
    int run = -1;
    int64_t bn = 0;
    struct vnode* mapped = nullptr;
    EXPECT_EQ(VOP_BMAP(&vn, 77, &mapped, &bn, &run), 0);
    EXPECT_EQ(mapped, &vn);
    EXPECT_EQ(bn, 77);
    EXPECT_EQ(run, 4096 / 512 - 1);
}

// A residual above what was asked is a protocol error everywhere, with the
// report naming it.
TEST_F(PuffsDataTest, AResidualThatGrewIsAProtocolError) {
    remount(8192, PUFFS_MNT_NOPAGECACHE);
    srv.file = pattern(8000, 4);
    srv.grow = true;
    std::vector<uint8_t> buf(3000);
    struct {
        const char* what;
        int kind;
        int want;
        std::function<int()> run;
    } rows[] = {
        {"direct read", ERRKIND_READ, EPROTO, [&] { return io(false, 0, buf.data(), buf.size()); }},
        {"direct write", ERRKIND_WRITE, EPROTO, [&] { return io(true, 0, buf.data(), buf.size()); }},
        {"strategy read", ERRKIND_READ, EPROTO,
         [&] {
             struct buf* bp = iobuf(true, 4096, 0);
             const int error = VOP_STRATEGY(&vn, bp);
             EXPECT_EQ(bp->b_error, error);
             freebuf(bp);
             return error;
         }},
        {"strategy write", ERRKIND_WRITE, EPROTO,
         [&] {
             struct buf* bp = iobuf(false, 4096, 0);
             const int error = VOP_STRATEGY(&vn, bp);
             freebuf(bp);
             return error;
         }},
        {"asynchronous read", ERRKIND_READ, E2BIG,
         [&] {
             struct buf* bp = iobuf(true, 4096, 0, true);
             EXPECT_EQ(VOP_STRATEGY(&vn, bp), 0);
             const int error = bp->b_error;
             freebuf(bp);
             return error;
         }},
        {"getextattr", ERRKIND_GETEXTATTR, EPROTO,
         [&] {
             struct iovec iov = {buf.data(), 100};
             struct uio uio = {&iov, 1, 0, 100, UIO_READ, nullptr};
             uio_setup_sysspace(&uio);
             return VOP_GETEXTATTR(&vn, 1, "user.x", &uio, nullptr, curlwp->l_cred);
         }},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.what);
        srv.reports.clear();
        EXPECT_EQ(row.run(), row.want);
        ASSERT_EQ(srv.reports.size(), 1u);
        EXPECT_EQ(srv.reports[0].kind, row.kind);
        EXPECT_EQ(srv.reports[0].error, E2BIG);
        EXPECT_EQ(srv.reports[0].text, "resid grew");
    }
}

// Discard has its own operation 48; a server without it is never asked.
TEST_F(PuffsDataTest, DiscardTravelsAs48AndOnlyToAServerThatOffersIt) {
    EXPECT_EQ(VOP_FDISCARD(&vn, 4096, 8192), EOPNOTSUPP);
    EXPECT_TRUE(srv.log.empty());

    pmp.pmp_args.pa_vnopmask[PUFFS_VN_FDISCARD] = 1;
    ASSERT_EQ(VOP_FDISCARD(&vn, 4096, 8192), 0);
    ASSERT_EQ(VOP_FALLOCATE(&vn, 0, 20000), 0);
    ASSERT_EQ(srv.log.size(), 2u);
    const struct {
        int type;
        int64_t pos, len;
    } want[] = {{48, 4096, 8192}, {47, 0, 20000}};
    for (size_t i = 0; i < 2; i++) {
        const seen& s = srv.log[i];
        EXPECT_EQ(s.type, want[i].type);
        ASSERT_EQ(s.len, 64u);
        int64_t pos, len;
        memcpy(&pos, s.raw.data() + 48, 8);
        memcpy(&len, s.raw.data() + 56, 8);
        EXPECT_EQ(pos, want[i].pos);
        EXPECT_EQ(len, want[i].len);
    }
    // Preallocation grows the file and records the size.
    EXPECT_EQ(vn.v_size, 20000);
    EXPECT_EQ(pn.pn_mc_size, 20000u);
    // The server's EAGAIN is EIO to the caller.
    srv.rv = EAGAIN;
    EXPECT_EQ(VOP_FALLOCATE(&vn, 0, 100), EIO);
}

// A recycling node's read buffer fails: its pages were never filled.  Its
// writes have nowhere to go and are done at once.
TEST_F(PuffsDataTest, ARecyclingNodesReadBufferFailsWithEioAndItsWritesAreDone) {
    pn.pn_stat |= PN_RECYCLE;
    struct buf* rbp = iobuf(true, 4096, 0);
    EXPECT_EQ(VOP_STRATEGY(&vn, rbp), EIO);
    EXPECT_EQ(rbp->b_error, EIO);
    EXPECT_EQ(rbp->b_resid, 4096);
    freebuf(rbp);
    struct buf* wbp = iobuf(false, 4096, 0);
    EXPECT_EQ(VOP_STRATEGY(&vn, wbp), 0);
    EXPECT_EQ(wbp->b_error, 0);
    EXPECT_EQ(wbp->b_resid, 0);
    freebuf(wbp);
    EXPECT_TRUE(srv.log.empty());

    // A server without read or write gets no buffer of that kind.
    pn.pn_stat = 0;
    pmp.pmp_args.pa_vnopmask[PUFFS_VN_READ] = 0;
    rbp = iobuf(true, 4096, 0);
    EXPECT_EQ(VOP_STRATEGY(&vn, rbp), EOPNOTSUPP);
    freebuf(rbp);
    EXPECT_TRUE(srv.log.empty());
}

// Poll: no events until the server's answer arrives; then they are
// collected once; an error answer shows as POLLERR.
TEST_F(PuffsDataTest, PollReportsTheServersAnswerOnceAndAnErrorAsPollerr) {
    srv.hold = true;
    srv.poll_ready = POLLIN;
    EXPECT_EQ(VOP_POLL(&vn, POLLIN | POLLRDNORM), 0);
    ASSERT_EQ(srv.count(PUFFS_VN_POLL), 1);
    EXPECT_EQ(pn.pn_refcount, 2);  // the request keeps the node
    auto deliver = [&] {
        while (!srv.held.empty()) {
            struct puffs_msgpark* park = srv.held.front();
            srv.held.pop_front();
            park->park_done(&pmp, park->park_preq, park->park_donearg);
            puffs_msgmem_release(park);
        }
    };
    deliver();
    EXPECT_EQ(pn.pn_refcount, 1);
    EXPECT_EQ(VOP_POLL(&vn, POLLIN | POLLRDNORM), POLLIN);
    EXPECT_EQ(srv.count(PUFFS_VN_POLL), 1);  // collected, not asked again

    EXPECT_EQ(VOP_POLL(&vn, POLLIN), 0);
    EXPECT_EQ(srv.count(PUFFS_VN_POLL), 2);
    srv.held.front()->park_preq->pmh_rv = EIO;
    deliver();
    EXPECT_EQ(VOP_POLL(&vn, POLLIN), POLLERR);

    // A result out of range is reported and also POLLERR.
    EXPECT_EQ(VOP_POLL(&vn, POLLOUT), 0);
    srv.held.front()->park_preq->pmh_rv = 1000;
    deliver();
    EXPECT_EQ(VOP_POLL(&vn, POLLOUT), POLLERR);
    ASSERT_EQ(srv.reports.size(), 1u);
    EXPECT_EQ(srv.reports[0].text, "puffs_parkdone_poll");
    EXPECT_EQ(pn.pn_refcount, 1);

    // A mount that is not running: the poller still hears of it.
    srv.running = false;
    EXPECT_EQ(VOP_POLL(&vn, POLLIN), 0);
    EXPECT_EQ(VOP_POLL(&vn, POLLIN), POLLERR);
    EXPECT_EQ(pn.pn_refcount, 1);
}

TEST_F(PuffsDataTest, FsyncWithoutWaitDoesNotBlockOnTheSizeLock) {
    mutex_enter(&pn.pn_sizemtx);
    EXPECT_EQ(VOP_FSYNC(&vn, curlwp->l_cred, 0, 0, 0), EAGAIN);
    mutex_exit(&pn.pn_sizemtx);
    EXPECT_EQ(srv.flushes, 0);
    EXPECT_TRUE(srv.log.empty());
    // Free: flushed, and the request goes without waiting.
    ASSERT_EQ(VOP_FSYNC(&vn, curlwp->l_cred, 0, 10, 20), 0);
    EXPECT_EQ(srv.flushes, 1);
    ASSERT_EQ(srv.count(PUFFS_VN_FSYNC), 1);
    // A server without fsync is not asked.
    pmp.pmp_args.pa_vnopmask[PUFFS_VN_FSYNC] = 0;
    ASSERT_EQ(VOP_FSYNC(&vn, curlwp->l_cred, FSYNC_WAIT, 0, 0), 0);
    EXPECT_EQ(srv.count(PUFFS_VN_FSYNC), 1);
}

// An asynchronous buffer of a mount that is not running completes with
// the message layer's error instead of waiting for an answer that never
// comes.
TEST_F(PuffsDataTest, AnAsynchronousBufferOfAStoppedMountCompletes) {
    srv.running = false;
    struct buf* bp = iobuf(true, 4096, 0, true);
    EXPECT_EQ(VOP_STRATEGY(&vn, bp), ENXIO);
    EXPECT_EQ(bp->b_error, ENXIO);
    EXPECT_TRUE(bp->b_oflags & BO_DONE);
    freebuf(bp);
}

// Extended attributes: a caller asking for more room than one chunk is
// refused before a message; a server that takes less data is EIO.
TEST_F(PuffsDataTest, ExtendedAttributeRoomAndShortSets) {
    remount(8192, 0);
    std::vector<uint8_t> buf(8192);
    struct iovec iov = {buf.data(), 4097};
    struct uio uio = {&iov, 1, 0, 4097, UIO_READ, nullptr};
    uio_setup_sysspace(&uio);
    EXPECT_EQ(VOP_GETEXTATTR(&vn, 1, "user.x", &uio, nullptr, curlwp->l_cred), E2BIG);
    EXPECT_TRUE(srv.log.empty());

    iov = {buf.data(), 100};
    uio = {&iov, 1, 0, 100, UIO_READ, nullptr};
    uio_setup_sysspace(&uio);
    size_t size = 0;
    ASSERT_EQ(VOP_GETEXTATTR(&vn, 1, "user.x", &uio, &size, curlwp->l_cred), 0);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(uio.uio_resid, 95u);
    EXPECT_EQ(memcmp(buf.data(), "value", 5), 0);
    ASSERT_EQ(srv.log.size(), 1u);
    EXPECT_EQ(srv.log[0].len, 400u);  // only the fixed part
    EXPECT_STREQ(reinterpret_cast<const char*>(srv.log[0].raw.data() + 52), "user.x");
    EXPECT_EQ(srv.log[0].raw[392], 1);  // the size is wanted

    // Sets: all taken is done; less taken is EIO.
    auto set = [&](size_t n) {
        iov = {buf.data(), n};
        uio = {&iov, 1, 0, n, UIO_WRITE, nullptr};
        uio_setup_sysspace(&uio);
        return VOP_SETEXTATTR(&vn, 1, "user.x", &uio, curlwp->l_cred);
    };
    EXPECT_EQ(set(4097), E2BIG);
    EXPECT_EQ(set(300), 0);
    EXPECT_EQ(srv.log.back().len, 700u);  // fixed part and the data
    srv.take_max = 299;
    EXPECT_EQ(set(300), EIO);
}

// An empty regular file is read from the server even on a cached mount:
// its size here may not be the server's.
TEST_F(PuffsDataTest, AnEmptyFileIsReadDirectlyEvenWhenCached) {
    srv.file = pattern(300, 6);
    std::vector<uint8_t> out(1000);
    size_t left = 0;
    ASSERT_EQ(io(false, 0, out.data(), out.size(), 0, &left), 0);
    EXPECT_EQ(left, 700u);
    EXPECT_EQ(memcmp(out.data(), srv.file.data(), 300), 0);
    ASSERT_EQ(srv.count(PUFFS_VN_READ), 1);
    EXPECT_EQ(srv.log[0].resid, 1000u);
    EXPECT_EQ(vn.v_uobj.uo_npages, 0);  // nothing went through the page cache
}

// Pages of a region grown only here: the server learns the size first.
TEST_F(PuffsDataTest, PageInOfALocallyGrownRegionSendsTheSizeFirst) {
    std::vector<uint8_t> data = pattern(10000, 8);
    ASSERT_EQ(io(true, 0, data.data(), data.size()), 0);
    EXPECT_EQ(srv.setattrs, 0);
    struct vm_page* pg = nullptr;
    int count = 1;
    mutex_enter(vn.v_interlock);
    EXPECT_EQ(VOP_GETPAGES(&vn, 4096, &pg, &count, 0, VM_PROT_READ, 0, PGO_LOCKED), EBUSY);
    mutex_exit(vn.v_interlock);
    EXPECT_EQ(srv.setattrs, 0);
    std::vector<uint8_t> out(10000);
    ASSERT_EQ(io(false, 0, out.data(), out.size()), 0);
    EXPECT_EQ(out, data);
    EXPECT_EQ(srv.setattrs, 1);  // once: then the server knows
    EXPECT_EQ(srv.setattr_size, 10000);
}

// A mount that never flushes cached metadata sends a grown size at once.
TEST_F(PuffsDataTest, AGrowingWriteOnANoMetaFlushMountSendsTheSize) {
    remount(131072, PUFFS_MNT_NOMETAFLUSH);
    std::vector<uint8_t> data = pattern(100, 1);
    ASSERT_EQ(io(true, 0, data.data(), data.size()), 0);
    EXPECT_EQ(srv.setattrs, 1);
    EXPECT_EQ(srv.setattr_size, 100);
    ASSERT_EQ(io(true, 0, data.data(), 50), 0);  // no growth: nothing sent
    EXPECT_EQ(srv.setattrs, 1);
    EXPECT_EQ(srv.update_flags & (PUFFS_UPDATECTIME | PUFFS_UPDATEMTIME | PUFFS_UPDATESIZE),
              PUFFS_UPDATECTIME | PUFFS_UPDATEMTIME | PUFFS_UPDATESIZE);
}

// Writes nobody waits for: a lazy-sync node's go without an answer and
// count as written; an asynchronous one's completion takes the server's
// residual.
TEST_F(PuffsDataTest, LazyAndAsynchronousStrategyWrites) {
    srv.take_max = 1000;
    pn.pn_stat |= PN_LAZYSYNC;
    struct buf* bp = iobuf(false, 4096, 16);
    EXPECT_EQ(VOP_STRATEGY(&vn, bp), 0);
    EXPECT_EQ(bp->b_resid, 0);
    freebuf(bp);
    ASSERT_EQ(srv.count(PUFFS_VN_WRITE), 1);
    EXPECT_EQ(srv.log[0].off, 16 * 512);
    pn.pn_stat = 0;

    bp = iobuf(false, 4096, 0, true);
    EXPECT_EQ(VOP_STRATEGY(&vn, bp), 0);
    EXPECT_TRUE(bp->b_oflags & BO_DONE);
    EXPECT_EQ(bp->b_error, 0);
    EXPECT_EQ(bp->b_resid, 3096);
    freebuf(bp);

    // A waited one that the server took only partly is EIO.
    bp = iobuf(false, 4096, 0);
    EXPECT_EQ(VOP_STRATEGY(&vn, bp), EIO);
    EXPECT_EQ(bp->b_resid, 3096);
    freebuf(bp);
}

TEST_F(PuffsDataTest, MmapAndLocksGoToTheServerOnlyWhenItOffersThem) {
    kauth_test::scopes_up();
    lockf_test::up();
    kauth_test::acting_as user(100);
    EXPECT_EQ(VOP_MMAP(&vn, VM_PROT_READ, curlwp->l_cred), 0);
    struct flock fl = {0, 100, 1, F_WRLCK, SEEK_SET};
    int owner;
    EXPECT_EQ(VOP_ADVLOCK(&vn, &owner, F_SETLK, &fl, F_POSIX), 0);  // kept here
    fl.l_type = F_UNLCK;
    EXPECT_EQ(VOP_ADVLOCK(&vn, &owner, F_UNLCK, &fl, F_POSIX), 0);
    EXPECT_TRUE(srv.log.empty());

    pmp.pmp_args.pa_vnopmask[PUFFS_VN_MMAP] = 1;
    pmp.pmp_args.pa_vnopmask[PUFFS_VN_ADVLOCK] = 1;
    srv.rv = EACCES;
    EXPECT_EQ(VOP_MMAP(&vn, VM_PROT_READ, curlwp->l_cred), EACCES);
    srv.rv = 0;
    fl = {4096, 200, 7, F_RDLCK, SEEK_SET};
    EXPECT_EQ(VOP_ADVLOCK(&vn, &owner, F_SETLK, &fl, F_POSIX), 0);
    ASSERT_EQ(srv.log.size(), 2u);
    EXPECT_EQ(srv.log[0].type, PUFFS_VN_MMAP);
    const seen& s = srv.log[1];
    ASSERT_EQ(s.len, 88u);
    int64_t start, len;
    int32_t pid, op;
    int16_t type;
    memcpy(&start, s.raw.data() + 48, 8);
    memcpy(&len, s.raw.data() + 56, 8);
    memcpy(&pid, s.raw.data() + 64, 4);
    memcpy(&type, s.raw.data() + 68, 2);
    memcpy(&op, s.raw.data() + 76, 4);
    EXPECT_EQ(start, 4096);
    EXPECT_EQ(len, 200);
    EXPECT_EQ(pid, 7);
    EXPECT_EQ(type, F_RDLCK);
    EXPECT_EQ(op, F_SETLK);

    // Without the page cache there is nothing to map.
    remount(131072, PUFFS_MNT_NOPAGECACHE);
    EXPECT_EQ(VOP_MMAP(&vn, VM_PROT_READ, curlwp->l_cred), EOPNOTSUPP);
}

// A cold cached read of 1 MiB at the largest limit, read sequentially:
// at most one read message per 64 KiB, each within one chunk.
TEST_F(PuffsDataTest, AColdSequentialMebibyteReadTakesAtMostOneMessagePer64KiB) {
    srv.file = pattern(1 << 20, 11);
    uvm_vnp_setsize(&vn, 1 << 20);
    pn.pn_serversize = 1 << 20;
    std::vector<uint8_t> out(1 << 20);
    ASSERT_EQ(io(false, 0, out.data(), out.size(), IO_ADV_ENCODE(UVM_ADV_SEQUENTIAL)), 0);
    EXPECT_TRUE(out == srv.file);
    EXPECT_LE(srv.count(PUFFS_VN_READ), 16);
    for (const seen& s : srv.log) EXPECT_LE(s.resid, 131072u - 4096u);
    // Warm: no message at all.
    srv.log.clear();
    ASSERT_EQ(io(false, 0, out.data(), out.size()), 0);
    EXPECT_TRUE(srv.log.empty());
}

// Results outside the error numbers: EPROTO, and the server hears which
// routine saw them.
TEST_F(PuffsDataTest, ResultsOutOfRangeAreProtocolErrors) {
    pmp.pmp_args.pa_vnopmask[PUFFS_VN_FDISCARD] = 1;
    pmp.pmp_args.pa_vnopmask[PUFFS_VN_MMAP] = 1;
    srv.rv = 200;
    const struct {
        const char* text;
        std::function<int()> run;
    } rows[] = {
        {"fallocate", [&] { return VOP_FALLOCATE(&vn, 0, 10); }},
        {"fdiscard", [&] { return VOP_FDISCARD(&vn, 0, 10); }},
        {"mmap", [&] { return VOP_MMAP(&vn, VM_PROT_READ, curlwp->l_cred); }},
        {"fsync", [&] { return VOP_FSYNC(&vn, curlwp->l_cred, FSYNC_WAIT, 0, 0); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        srv.reports.clear();
        EXPECT_EQ(row.run(), EPROTO);
        ASSERT_EQ(srv.reports.size(), 1u);
        EXPECT_EQ(srv.reports[0].kind, ERRKIND_GENERIC);
        EXPECT_EQ(srv.reports[0].error, 200);
        EXPECT_EQ(srv.reports[0].text, row.text);
    }
    EXPECT_EQ(vn.v_size, 0);  // a failed preallocation grows nothing
}

// A negative offset is refused before any message, as by the other file
// systems.
TEST_F(PuffsDataTest, NegativeOffsetsAreEinval) {
    uint8_t b[10] = {};
    EXPECT_EQ(io(false, -10, b, sizeof b), EINVAL);
    EXPECT_EQ(io(true, -10, b, sizeof b), EINVAL);
    remount(8192, PUFFS_MNT_NOPAGECACHE);
    EXPECT_EQ(io(false, -10, b, sizeof b), EINVAL);
    EXPECT_EQ(io(true, -10, b, sizeof b), EINVAL);
    EXPECT_TRUE(srv.log.empty());
}

}  // namespace
