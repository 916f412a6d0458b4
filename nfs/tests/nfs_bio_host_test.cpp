// The client's buffered I/O against the scripted server: one buffer's
// transfer (nfs_doio) over pages of the file as the page-out path hands
// them over, with unstable writes, commits and a changed server verifier;
// directory blocks with the READDIRPLUS fall-back; file reads that stop at
// the client's size; and the I/O threads that take asynchronous buffers.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "nfs/nfs.h"
#include "nfs/nfs_bio.h"
#include "nfs/nfs_vnops.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/nfsproto.h"
#include "nfs/tests/nfs_calls_test_support.h"
#include "nfs/tests/nfs_host_env.h"
#include "nfs/tests/nfs_host_mount.h"
#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/vnode.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pmap_ops.h"

namespace {

using nfs_calls_test::args3;
using nfs_calls_test::dir_attr;
using nfs_calls_test::file_attr;
using nfs_calls_test::kuio;
using nfs_calls_test::node_of;
using nfs_calls_test::pattern;
using nfs_host::Attr;
using nfs_host::Call;
using nfs_host::Mount;
using nfs_host::Reply;

constexpr uint32_t kRead = 6, kWrite = 7, kReadlink = 5, kReaddir = 16, kReaddirplus = 17, kCommit = 21;

// Pages of a file at off, busy as the page-out path holds them, mapped at
// the buffer's data as the pager's window maps them: the buffer a write-out
// of those pages hands to the file system's strategy.
struct page_buffer {
    struct vnode* vp;
    std::vector<struct vm_page*> pgs;
    uint8_t* mem;
    struct buf* bp;

    bool owns = true;

    page_buffer(struct vnode* v, off_t off, int npages, const std::vector<uint8_t>& data) : vp(v) {
        mutex_enter(vp->v_interlock);
        for (int i = 0; i < npages; i++) {
            struct vm_page* pg = uvm_pagealloc_strat(&vp->v_uobj, off + i * PAGE_SIZE, nullptr, 0,
                                                     UVM_PGA_STRAT_NORMAL, 0);
            pg->flags &= ~PG_FAKE;
            pgs.push_back(pg);
        }
        mutex_exit(vp->v_interlock);
        map(off, data);
    }
    // A cluster of pages other buffers own (consecutive from off).
    page_buffer(struct vnode* v, off_t off, std::vector<struct vm_page*> p, const std::vector<uint8_t>& data)
        : vp(v), pgs(std::move(p)), owns(false) {
        map(off, data);
    }
    void map(off_t off, const std::vector<uint8_t>& data) {
        const size_t len = pgs.size() * PAGE_SIZE;
        mem = static_cast<uint8_t*>(aligned_alloc(PAGE_SIZE, len));
        memcpy(mem, data.data(), len);
        for (size_t i = 0; i < pgs.size(); i++)
            uvm_pmap_ops.kenter_pa(reinterpret_cast<vaddr_t>(mem) + i * PAGE_SIZE, pgs[i]->pa,
                                   VM_PROT_READ | VM_PROT_WRITE, 0);
        bp = getiobuf(vp, true);
        bp->b_vp = vp;
        bp->b_objlock = vp->v_interlock;
        bp->b_data = mem;
        bp->b_bcount = bp->b_bufsize = static_cast<int>(len);
        bp->b_blkno = off >> 9;
    }
    ~page_buffer() {
        uvm_pmap_ops.kremove(reinterpret_cast<vaddr_t>(mem), pgs.size() * PAGE_SIZE);
        if (owns) {
            mutex_enter(vp->v_interlock);
            mutex_enter(&uvm_pageqlock);
            for (struct vm_page* pg : pgs) {
                pg->flags &= ~PG_BUSY;
                uvm_pagefree(pg);
            }
            mutex_exit(&uvm_pageqlock);
            mutex_exit(vp->v_interlock);
        }
        putiobuf(bp);
        free(mem);
    }
    // A write-out: asynchronous as the syncer's and the write-size pushes
    // are (unstable on version 3), or synchronous as a flush is.
    int write_out(bool async) {
        bp->b_flags = B_WRITE | (async ? B_ASYNC : 0);
        bp->b_error = 0;
        // As the pager's write-out counts it, and completes it.
        mutex_enter(vp->v_interlock);
        vp->v_numoutput++;
        bp->b_oflags &= ~BO_DONE;
        mutex_exit(vp->v_interlock);
        bp->b_iodone = async ? +[](struct buf*) {} : nullptr;
        return nfs_doio(bp);
    }
    bool all(uint16_t flag) const {
        for (struct vm_page* pg : pgs)
            if ((pg->flags & flag) == 0) return false;
        return true;
    }
    bool none(uint16_t flag) const {
        for (struct vm_page* pg : pgs)
            if (pg->flags & flag) return false;
        return true;
    }
    void set_clean() {
        for (struct vm_page* pg : pgs) pg->flags |= PG_CLEAN;
    }
};

struct range {
    bool valid;
    uint64_t lo, hi;
    bool operator==(const range&) const = default;
};
range pushed(const struct nfs_node* np) {
    const bool v = (np->n_commitflags & NFS_COMMIT_PUSHED_VALID) != 0;
    return {v, v ? np->n_pushedlo : 0, v ? np->n_pushedhi : 0};
}
range push(const struct nfs_node* np) {
    const bool v = (np->n_commitflags & NFS_COMMIT_PUSH_VALID) != 0;
    return {v, v ? np->n_pushlo : 0, v ? np->n_pushhi : 0};
}

struct sent_write {
    uint64_t off;
    uint32_t count, stable;
    std::vector<uint8_t> data;
};
struct sent_commit {
    uint64_t off;
    uint32_t count;
};

struct NfsBio : ::testing::Test {
    nfs_host::Env env;
    nfs_host::Server srv;
    Attr attr = file_attr(7, 1 << 20);
    std::vector<sent_write> writes;
    std::vector<sent_commit> commits;
    uint64_t write_verf = 0xa, commit_verf = 0xa;
    uint32_t committed = NFSV3WRITE_UNSTABLE;
    int saved_commitsize = nfs_commitsize;
    kauth_cred_t saved_cred = nullptr;

    void SetUp() override {
        // Nodes take the creating thread's credential.
        saved_cred = curlwp->l_cred;
        curlwp->l_cred = nfs_host::make_cred(0, 0);
        // I/O threads of earlier tests ended with them.
        nfs_iodinit();
        srv.on(3, kWrite, [this](Call& c, Reply& r) {
            args3 a(c);
            sent_write w;
            w.off = a.rest.u64();
            w.count = a.rest.u32();
            w.stable = a.rest.u32();
            w.data = a.rest.opaque();
            writes.push_back(w);
            r.write3(&attr, &attr, w.count, w.stable == NFSV3WRITE_FILESYNC ? w.stable : committed, write_verf);
        });
        srv.on(3, kCommit, [this](Call& c, Reply& r) {
            args3 a(c);
            sent_commit s;
            s.off = a.rest.u64();
            s.count = a.rest.u32();
            commits.push_back(s);
            r.wcc(&attr, &attr).u64(commit_verf);
        });
    }
    void TearDown() override {
        nfs_commitsize = saved_commitsize;
        (void)nfs_set_niothreads(0);
        host::run_ready();
        kauth_cred_free(curlwp->l_cred);
        curlwp->l_cred = saved_cred;
    }
};

// An asynchronous write-out on version 3 is unstable: the pages wait for a
// commit (marked, read-only, dirty again) and their range is to be
// committed; the flush that brings them back sends only a COMMIT.
TEST_F(NfsBio, UnstableWriteThenCommit) {
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    struct vnode* vp = node_of(m, nfs_calls_test::fh_of(0x31), attr);
    struct nfs_node* np = VTONFS(vp);
    const std::vector<uint8_t> data = pattern(8192, 1);
    {
        page_buffer pb(vp, 0, 2, data);
        pb.set_clean();
        ASSERT_EQ(pb.write_out(true), 0);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].stable, static_cast<uint32_t>(NFSV3WRITE_UNSTABLE));
        EXPECT_EQ(writes[0].off, 0u);
        EXPECT_EQ(writes[0].data, data);
        EXPECT_TRUE(pb.all(PG_NEEDCOMMIT));
        EXPECT_TRUE(pb.all(PG_RDONLY));
        EXPECT_TRUE(pb.none(PG_CLEAN)) << "dirty again, so that a flush brings them back";
        EXPECT_EQ(push(np), (range{true, 0, 8192}));
        EXPECT_EQ(commits.size(), 0u);

        // Pushed out again asynchronously (the syncer, a neighbour's
        // cluster): nothing is sent, and they stay dirty for the flush.
        pb.set_clean();
        ASSERT_EQ(pb.write_out(true), 0);
        EXPECT_EQ(writes.size(), 1u);
        EXPECT_EQ(commits.size(), 0u);
        EXPECT_TRUE(pb.all(PG_NEEDCOMMIT));
        EXPECT_TRUE(pb.none(PG_CLEAN));

        ASSERT_EQ(pb.write_out(false), 0);
        EXPECT_EQ(writes.size(), 1u) << "a commit is all they need";
        ASSERT_EQ(commits.size(), 1u);
        EXPECT_EQ(commits[0].off, 0u);
        EXPECT_EQ(commits[0].count, 8192u);
        EXPECT_TRUE(pb.none(PG_NEEDCOMMIT | PG_RDONLY));
        EXPECT_EQ(pushed(np), (range{true, 0, 8192}));
        EXPECT_FALSE(push(np).valid);
        EXPECT_EQ(pb.bp->b_resid, 0);
    }
    vput(vp);
}

// A write-out's cluster that takes in a neighbour already written
// unstably sends only the new pages; the neighbour keeps waiting for the
// flush, which commits both with one call.
TEST_F(NfsBio, ClusterSendsOnlyWhatWasNotWrittenYet) {
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    struct vnode* vp = node_of(m, nfs_calls_test::fh_of(0x39), attr);
    struct nfs_node* np = VTONFS(vp);
    const std::vector<uint8_t> data = pattern(8192, 7);
    {
        page_buffer first(vp, 0, 1, std::vector<uint8_t>(data.begin(), data.begin() + 4096));
        ASSERT_EQ(first.write_out(true), 0);
        page_buffer second(vp, 4096, 1, std::vector<uint8_t>(data.begin() + 4096, data.end()));
        page_buffer cluster(vp, 0, {first.pgs[0], second.pgs[0]}, data);
        ASSERT_EQ(cluster.write_out(true), 0);
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[1].off, 4096u);
        EXPECT_EQ(writes[1].count, 4096u);
        EXPECT_EQ(writes[1].data, std::vector<uint8_t>(data.begin() + 4096, data.end()));
        EXPECT_TRUE(cluster.all(PG_NEEDCOMMIT));
        EXPECT_TRUE(cluster.none(PG_CLEAN));
        EXPECT_EQ(push(np), (range{true, 0, 8192}));

        ASSERT_EQ(cluster.write_out(false), 0);
        EXPECT_EQ(writes.size(), 2u);
        ASSERT_EQ(commits.size(), 1u);
        EXPECT_EQ(commits[0].off, 0u);
        EXPECT_EQ(commits[0].count, 8192u);
    }
    vput(vp);
}

// A COMMIT answered with a new verifier: the server may have lost the
// data, so the same buffer is written again, stably, and every commit
// range of the mount is forgotten.
TEST_F(NfsBio, VerifierChangeOnCommitRewrites) {
    struct row {
        const char* what;
        uint64_t commit_verf;
        size_t writes;
    } rows[] = {{"same verifier", 0xa, 1}, {"new verifier", 0xb, 2}};
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    uint8_t tag = 0x40;
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        writes.clear();
        commits.clear();
        write_verf = 0xa;
        commit_verf = w.commit_verf;
        struct vnode* vp = node_of(m, nfs_calls_test::fh_of(tag++), attr);
        struct nfs_node* np = VTONFS(vp);
        const std::vector<uint8_t> data = pattern(4096, 2);
        {
            page_buffer pb(vp, 4096, 1, data);
            ASSERT_EQ(pb.write_out(true), 0);
            ASSERT_EQ(pb.write_out(false), 0);
            EXPECT_EQ(commits.size(), 1u);
            ASSERT_EQ(writes.size(), w.writes);
            if (w.writes == 2) {
                EXPECT_EQ(writes[1].stable, static_cast<uint32_t>(NFSV3WRITE_FILESYNC));
                EXPECT_EQ(writes[1].off, 4096u);
                EXPECT_EQ(writes[1].data, data);
                EXPECT_FALSE(pushed(np).valid);
                EXPECT_FALSE(push(np).valid);
                EXPECT_EQ(m.nmp()->nm_iflag & NFSMNT_STALEWRITEVERF, 0) << "the change is dealt with";
            } else {
                EXPECT_EQ(pushed(np), (range{true, 4096, 8192}));
            }
            EXPECT_TRUE(pb.none(PG_NEEDCOMMIT | PG_RDONLY));
        }
        vput(vp);
    }
}

// Past the commit threshold the first half of the unstable range is
// committed at once; pages that half does not cover are still waiting for
// a commit and must come back for it, so a flush leaves nothing unstable.
TEST_F(NfsBio, PastTheThresholdTheRestStillComesBackForACommit) {
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    nfs_commitsize = 8192;
    struct vnode* vp = node_of(m, nfs_calls_test::fh_of(0x33), attr);
    struct nfs_node* np = VTONFS(vp);
    {
        page_buffer a(vp, 0, 2, pattern(8192, 3));
        page_buffer b(vp, 8192, 2, pattern(8192, 4));
        ASSERT_EQ(a.write_out(true), 0);
        EXPECT_EQ(commits.size(), 0u);
        b.set_clean();
        ASSERT_EQ(b.write_out(true), 0);
        ASSERT_EQ(commits.size(), 1u) << "the range passed the threshold";
        EXPECT_EQ(commits[0].off, 0u);
        EXPECT_EQ(commits[0].count, 4096u);
        EXPECT_TRUE(b.none(PG_CLEAN)) << "not committed yet: dirty again";

        // The flush: each buffer's pages come back.
        ASSERT_EQ(b.write_out(false), 0);
        ASSERT_EQ(a.write_out(false), 0);
        EXPECT_EQ(writes.size(), 2u);
        ASSERT_EQ(commits.size(), 2u);
        EXPECT_EQ(commits[1].off, 4096u);
        EXPECT_EQ(commits[1].count, 12288u);
        EXPECT_EQ(pushed(np), (range{true, 0, 16384}));
        EXPECT_FALSE(push(np).valid);
        EXPECT_TRUE(a.none(PG_NEEDCOMMIT) && b.none(PG_NEEDCOMMIT));
    }
    vput(vp);
}

// A synchronous buffer on version 3, and any buffer on version 2, is
// written stably: nothing waits for a commit.
void stable_write(NfsBio& t, int version, bool async) {
    int v2writes = 0;
    t.srv.on(2, 8, [&](Call&, Reply& r) {
        v2writes++;
        r.fattr2(t.attr);
    });
    if (version == 2) t.srv.root_fh = nfs_calls_test::fh_of(0x01, NFSX_V2FH);
    Mount m(t.srv, {.version = version});
    ASSERT_EQ(m.error, 0);
    struct vnode* vp = node_of(m, nfs_calls_test::fh_of(0x34), t.attr);
    {
        page_buffer pb(vp, 0, 1, pattern(4096, 5));
        ASSERT_EQ(pb.write_out(async), 0);
        EXPECT_EQ(t.commits.size(), 0u);
        if (version == 3) {
            ASSERT_EQ(t.writes.size(), 1u);
            EXPECT_EQ(t.writes[0].stable, static_cast<uint32_t>(NFSV3WRITE_FILESYNC));
        } else {
            EXPECT_EQ(v2writes, 1);
        }
        EXPECT_TRUE(pb.none(PG_NEEDCOMMIT | PG_RDONLY));
    }
    vput(vp);
}
TEST_F(NfsBio, SynchronousWritesAreStable) { stable_write(*this, 3, false); }
TEST_F(NfsBio, Version2WritesAreStable) { stable_write(*this, 2, true); }

// A file buffer read in calls of the read size; what the server no
// longer has reads as zeros.
TEST_F(NfsBio, FileBufferReadsInCallsAndZeroFills) {
    struct row {
        uint64_t size;
        std::vector<uint32_t> counts;
    } rows[] = {{1 << 20, {8192, 8192, 4096}}, {10000, {8192, 8192}}};
    const std::vector<uint8_t> file = pattern(20480, 6);
    std::vector<uint32_t> counts;
    uint64_t size = 0;
    Attr a;
    srv.on(3, kRead, [&](Call& c, Reply& r) {
        args3 x(c);
        const uint64_t off = x.rest.u64();
        const uint32_t count = x.rest.u32();
        counts.push_back(count);
        const uint64_t end = off + count < size ? off + count : size;
        const std::vector<uint8_t> d(file.begin() + static_cast<long>(off), file.begin() + static_cast<long>(end));
        r.read3(&a, d, end == size);
    });
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    uint8_t tag = 0x50;
    for (const row& w : rows) {
        SCOPED_TRACE(w.size);
        counts.clear();
        size = w.size;
        a = file_attr(tag, w.size);
        struct vnode* vp = node_of(m, nfs_calls_test::fh_of(tag++), a);
        std::vector<uint8_t> got(20480, 0xee);
        struct buf* bp = getiobuf(vp, true);
        bp->b_vp = vp;
        bp->b_objlock = vp->v_interlock;
        bp->b_data = got.data();
        bp->b_bcount = 20480;
        bp->b_blkno = 0;
        bp->b_flags = B_READ;
        ASSERT_EQ(nfs_doio(bp), 0);
        EXPECT_EQ(counts, w.counts);
        EXPECT_EQ(bp->b_resid, 0);
        const size_t have = w.size < 20480 ? w.size : 20480;
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + static_cast<long>(have)),
                  std::vector<uint8_t>(file.begin(), file.begin() + static_cast<long>(have)));
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + static_cast<long>(have), got.end()),
                  std::vector<uint8_t>(20480 - have, 0));
        putiobuf(bp);
        vput(vp);
    }
}

// A read at or past the client's size is answered without asking the
// server for data.
TEST_F(NfsBio, NothingSentForAReadPastTheClientSize) {
    srv.on(3, kRead, [](Call&, Reply& r) { r.status = NFSERR_IO; });
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    struct vnode* vp = node_of(m, nfs_calls_test::fh_of(0x36), file_attr(9, 4096));
    for (off_t off : {4096, 4097, 1 << 20}) {
        SCOPED_TRACE(off);
        std::vector<uint8_t> buf(100);
        kuio k(buf.data(), buf.size(), off, UIO_READ);
        EXPECT_EQ(nfs_bioread(vp, &k.uio, 0, kauth_cred_get(), 0), 0);
        EXPECT_EQ(k.uio.uio_resid, 100u);
    }
    std::vector<uint8_t> buf(100);
    kuio neg(buf.data(), buf.size(), -1, UIO_READ);
    EXPECT_EQ(nfs_bioread(vp, &neg.uio, 0, kauth_cred_get(), 0), EINVAL);
    EXPECT_EQ(srv.count(kRead), 0);
    vput(vp);
}

// READDIRPLUS answered "not supported": the block is read with READDIR,
// and so is every block after it on that mount.
TEST_F(NfsBio, ReaddirplusNotSupportedFallsBackForGood) {
    const Attr dattr = dir_attr(20);
    srv.on(3, kReaddirplus, [&](Call&, Reply& r) {
        r.status = NFSERR_NOTSUPP;
        r.post_op_attr(&dattr);
    });
    srv.on(3, kReaddir, [&](Call&, Reply& r) {
        r.readdir3(&dattr, 0x77, {{21, "alpha", 5, nullptr, {}}, {22, "beta", 9, nullptr, {}}}, true);
    });
    Mount m(srv, {.flags = NFSMNT_RDIRPLUS});
    ASSERT_EQ(m.error, 0);
    // The mount's own look at the root may have met the refusal already.
    m.nmp()->nm_flag |= NFSMNT_RDIRPLUS;
    const int plus_before = srv.count(kReaddirplus), plain_before = srv.count(kReaddir);
    struct vnode* dvp = node_of(m, nfs_calls_test::fh_of(0x37), dattr);
    std::vector<uint8_t> block(NFS_DIRBLKSIZ);
    struct buf* bp = getiobuf(dvp, true);
    bp->b_vp = dvp;
    bp->b_objlock = dvp->v_interlock;
    bp->b_data = block.data();
    for (int pass = 0; pass < 2; pass++) {
        bp->b_bcount = NFS_DIRBLKSIZ;
        bp->b_flags = B_READ;
        bp->b_oflags &= ~BO_DONE;
        bp->b_dcookie = 0;
        ASSERT_EQ(nfs_doio(bp), 0);
        // Version 3 cookies are kept as the wire's two words, unconverted.
        EXPECT_EQ(bp->b_dcookie, static_cast<uint64_t>(__builtin_bswap32(9))) << "the block's next cookie";
        const struct dirent* d = reinterpret_cast<const struct dirent*>(block.data());
        EXPECT_EQ(std::string(d->d_name, d->d_namlen), "alpha");
    }
    EXPECT_EQ(srv.count(kReaddirplus) - plus_before, 1);
    EXPECT_EQ(srv.count(kReaddir) - plain_before, 2);
    EXPECT_EQ(m.nmp()->nm_flag & NFSMNT_RDIRPLUS, 0);
    putiobuf(bp);
    vput(dvp);
}

// A directory read through the buffer cache: the block is read once;
// a position handed out (with the cookies kept) resumes inside it without
// a call, and the known end of the directory answers without one.
TEST_F(NfsBio, DirectoryReadsResumeFromTheCookieCache) {
    const Attr dattr = dir_attr(40);
    srv.on(3, kReaddir, [&](Call&, Reply& r) {
        r.readdir3(&dattr, 0x11, {{41, "alpha", 5, nullptr, {}}, {42, "beta", 9, nullptr, {}}}, true);
    });
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    struct vnode* dvp = node_of(m, nfs_calls_test::fh_of(0x3a), dattr);
    const int before = srv.count(kReaddir);
    const uint64_t after_alpha = __builtin_bswap32(5);  // version 3 cookies stay in wire order
    const uint64_t after_beta = __builtin_bswap32(9);
    auto names = [](const std::vector<uint8_t>& b, size_t n) {
        std::vector<std::string> out;
        for (size_t o = 0; o + 16 <= n;) {
            const struct dirent* d = reinterpret_cast<const struct dirent*>(b.data() + o);
            if (d->d_reclen == 0) break;
            out.emplace_back(d->d_name, d->d_namlen);
            o += d->d_reclen;
        }
        return out;
    };

    std::vector<uint8_t> buf(4096);
    kuio first(buf.data(), buf.size(), 0, UIO_READ);
    ASSERT_EQ(nfs_bioread(dvp, &first.uio, 0, kauth_cred_get(), NFSBIO_CACHECOOKIES), 0);
    EXPECT_EQ(names(buf, buf.size() - first.uio.uio_resid), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(static_cast<uint64_t>(first.uio.uio_offset), after_beta);
    EXPECT_NE(VTONFS(dvp)->n_flag & NN_EOF_VALID, 0);

    kuio mid(buf.data(), buf.size(), static_cast<off_t>(after_alpha), UIO_READ);
    ASSERT_EQ(nfs_bioread(dvp, &mid.uio, 0, kauth_cred_get(), 0), 0);
    EXPECT_EQ(names(buf, buf.size() - mid.uio.uio_resid), (std::vector<std::string>{"beta"}));

    const uint32_t hits = nfsstats.direofcache_hits;
    kuio end(buf.data(), buf.size(), static_cast<off_t>(after_beta), UIO_READ);
    ASSERT_EQ(nfs_bioread(dvp, &end.uio, 0, kauth_cred_get(), 0), 0);
    EXPECT_EQ(end.uio.uio_resid, buf.size());
    EXPECT_EQ(nfsstats.direofcache_hits, hits + 1);
    EXPECT_EQ(srv.count(kReaddir) - before, 1) << "one block, read once";
    vput(dvp);
}

// A server whose cookies live in the high 32 bits has them swapped.
TEST_F(NfsBio, CookieHeuristicSeesHighHalfCookies) {
    const Attr dattr = dir_attr(50);
    struct row {
        uint64_t cookie;
        bool swapped;
    } rows[] = {{5ull << 32, true}, {5, false}, {(5ull << 32) | 1, false}};
    uint64_t cookie = 0;
    srv.on(3, kReaddir, [&](Call&, Reply& r) {
        r.readdir3(&dattr, 0x11, {{51, "x", cookie, nullptr, {}}}, true);
    });
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    uint8_t tag = 0x60;
    for (const row& w : rows) {
        SCOPED_TRACE(w.cookie);
        cookie = w.cookie;
        struct vnode* dvp = node_of(m, nfs_calls_test::fh_of(tag++), dattr);
        int flags = 0;
        nfs_cookieheuristic(dvp, &flags, curlwp, kauth_cred_get());
        EXPECT_EQ((flags & NFS_COOKIEHEUR_SWAP) != 0, w.swapped);
        vput(dvp);
    }
}

// The I/O threads: "nfsio", at most 128; none means the caller does the
// asynchronous I/O itself; with some, a thread takes the buffer.
TEST_F(NfsBio, IoThreadsTakeBuffersOrTheCallerDoesTheIo) {
    srv.on(3, kReadlink, [](Call&, Reply& r) {
        r.post_op_attr(nullptr);
        r.str("target");
    });
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    Attr la = file_attr(30, 6);
    la.type = 5;
    struct vnode* lvp = node_of(m, nfs_calls_test::fh_of(0x38), la);

    const size_t made = host::kthreads_created.size();
    ASSERT_EQ(nfs_set_niothreads(200), 0);
    EXPECT_EQ(nfs_numasync, NFS_MAXIOTHREADS);
    EXPECT_EQ(nfs_niothreads, NFS_MAXIOTHREADS);
    int named = 0;
    for (size_t i = made; i < host::kthreads_created.size(); i++) named += host::kthreads_created[i].name == "nfsio";
    EXPECT_GE(named, NFS_MAXIOTHREADS - 4);
    host::run_ready();

    ASSERT_EQ(nfs_set_niothreads(0), 0);
    host::run_ready();
    EXPECT_EQ(nfs_numasync, 0);
    std::vector<uint8_t> text(NFS_MAXPATHLEN);
    struct buf* bp = getiobuf(lvp, true);
    bp->b_vp = lvp;
    bp->b_objlock = lvp->v_interlock;
    bp->b_data = text.data();
    bp->b_bcount = NFS_MAXPATHLEN;
    bp->b_flags = B_READ | B_ASYNC;
    EXPECT_EQ(nfs_asyncio(bp), EIO) << "no thread: the caller does it";
    EXPECT_EQ(srv.count(kReadlink), 0);

    ASSERT_EQ(nfs_set_niothreads(2), 0);
    host::run_ready();
    static std::string done_in;
    done_in.clear();
    bp->b_iodone = [](struct buf*) { done_in = host::thread_name(curlwp); };
    ASSERT_EQ(nfs_asyncio(bp), 0);
    host::run_ready();
    EXPECT_EQ(srv.count(kReadlink), 1);
    EXPECT_EQ(done_in, "nfsio");
    EXPECT_EQ(bp->b_error, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text.data()), NFS_MAXPATHLEN - bp->b_resid), "target");
    EXPECT_EQ(m.nmp()->nm_bufqlen, 0);
    putiobuf(bp);
    vput(lvp);
}

}  // namespace
