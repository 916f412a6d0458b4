// Instruction costs of NFS client paths, measured on the board by
// tools/bench-kernel.sh.  The cases answer from the client's caches, so
// they run on a mount without a socket (nfs_bench_mount): a soft mount
// that sends nothing, whose nodes are given attributes by hand.

#include <machine/cpu.h>

#include "fs/tmpfs/tests/tmpfs_test_nodes.h"
#include "lib/libkern/libkern.h"
#include "net/tests/mbuf_setup.h"
#include "nfs/nfs_bio.h"
#include "nfs/nfs.h"
#include "nfs/nfs_vnops.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/nfsproto.h"
#include "nfs/nfsrv_socket.h"
#include "nfs/xdr_subs.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "uvm/uvm_pager.h"

namespace {

constexpr int kRounds = 200;

// A version 3 mount with no socket.  Soft with no retries, so that a path
// that does send ends with an error instead of waiting for a server.
struct nfs_bench_mount {
    struct mount* mp = nullptr;
    struct nfs_mount_state* nmp = nullptr;

    bool up() {
        // The test points run before the clocks do: a zero second would
        // read as "no attributes cached".
        if (time_second == 0) time_second = 1000000;
        if (time_uptime == 0) time_uptime = 100;
        struct vfsops* ops = vfs_getopsbyname("nfs");
        if (ops == nullptr) {
            if (vfs_attach(&nfs_vfsops) != 0) return false;
            ops = vfs_getopsbyname("nfs");
            if (ops == nullptr) return false;
        }
        mp = vfs_mountalloc(ops, nullptr);
        vfs_unbusy(mp, false, nullptr);
        nmp = static_cast<struct nfs_mount_state*>(kmem_zalloc(sizeof *nmp, KM_SLEEPOK));
        mutex_init(&nmp->nm_lock, MUTEX_DEFAULT, SPL_NONE);
        nmp->nm_flag = NFSMNT_NFSV3 | NFSMNT_SOFT;
        nmp->nm_retry = 0;
        nmp->nm_maxfilesize = 0x7fffffffffffffffull;
        nmp->nm_mountp = mp;
        mp->mnt_data = nmp;
        mp->mnt_stat.f_iosize = 8192;
        mp->mnt_fs_bshift = 13;
        mp->mnt_dev_bshift = 9;
        return true;
    }
    void down() {
        (void)vflush(mp, nullptr, FORCECLOSE);
        vfs_destroy(mp);
        mutex_destroy(&nmp->nm_lock);
        kmem_free(nmp, sizeof *nmp);
    }
    // The node of a made-up handle, locked, with version 3 attributes of
    // type type (wire numbering) loaded; its modification time is old, so
    // the attributes stay valid for a minute.
    struct vnode* node(uint8_t tag, uint32_t type) {
        uint8_t fh[32];
        memset(fh, tag, sizeof fh);
        struct nfs_node* np = nullptr;
        if (nfs_nget1(mp, fh, sizeof fh, &np, 0) != 0) return nullptr;
        uint32_t fa[NFSX_V3FATTR / 4] = {};
        fa[0] = txdr_unsigned(type);
        fa[1] = txdr_unsigned(type == NFDIR ? 0755 : 0644);
        fa[2] = txdr_unsigned(1);
        fa[3] = txdr_unsigned(kauth_cred_geteuid(kauth_cred_get()));
        txdr_hyper(512, &fa[5]);
        txdr_hyper(tag, &fa[13]);
        const uint32_t old = static_cast<uint32_t>(time_second - 3600);
        for (int t = 15; t < 21; t += 2) fa[t] = txdr_unsigned(old);
        struct vnode* vp = NFSTOV(np);
        if (nfs_loadattrcache(&vp, fa, nullptr, 0) != 0) {
            vput(vp);
            return nullptr;
        }
        return vp;
    }
};

uint32_t calls_sent() {
    uint32_t n = 0;
    for (uint32_t c : nfsstats.rpccnt) n += c;
    return n;
}

}  // namespace

extern "C" __attribute__((noinline)) int bench_nfs_getattr_hit(struct vnode* vp, struct vattr* va) {
    return VOP_GETATTR(vp, va, kauth_cred_get());
}

extern "C" __attribute__((noinline)) int bench_nfs_lookup_hit(struct vnode* dvp, struct componentname* cnp) {
    struct vnode* vp = nullptr;
    const int error = VOP_LOOKUP(dvp, &vp, cnp);
    if (error == 0) vrele(vp);
    return error;
}

KTEST_AT(bench, nfs_getattr_hit, KTEST_POINT_ROOT) {
    nfs_bench_mount bm;
    KT_ASSERT_TRUE(bm.up());
    struct vnode* vp = bm.node(0x31, NFREG);
    KT_ASSERT_NE(vp, nullptr);
    const uint32_t before = calls_sent();
    struct vattr va;
    int errors = 0;
    for (int i = 0; i < kRounds; i++) errors |= bench_nfs_getattr_hit(vp, &va);
    KT_EXPECT_EQ(errors, 0);
    KT_EXPECT_EQ(calls_sent(), before);
    vput(vp);
    bm.down();
}

KTEST_AT(bench, nfs_lookup_hit, KTEST_POINT_ROOT) {
    nfs_bench_mount bm;
    KT_ASSERT_TRUE(bm.up());
    struct vnode* dvp = bm.node(0x41, NFDIR);
    KT_ASSERT_NE(dvp, nullptr);
    struct vnode* vp = bm.node(0x42, NFREG);
    KT_ASSERT_NE(vp, nullptr);
    struct componentname cn = {};
    cn.op = NL_OP_LOOKUP;
    cn.flags = NL_LAST | NL_MAKE_ENTRY;
    cn.cred = kauth_cred_get();
    cn.name = "f";
    cn.namelen = 1;
    nfs_cache_enter(dvp, vp, &cn);
    (void)VOP_UNLOCK(vp);
    // The search permission the lookup checks is in the access cache.
    struct nfs_node* dnp = VTONFS(dvp);
    dnp->n_accstamp = time_uptime;
    dnp->n_accuid = kauth_cred_geteuid(cn.cred);
    dnp->n_accmode = VEXEC;
    dnp->n_accerror = 0;

    const uint32_t before = calls_sent();
    KT_ASSERT_EQ(bench_nfs_lookup_hit(dvp, &cn), 0);
    KT_EXPECT_EQ(nfsstats.lookupcache_hits > 0u, true);
    int errors = 0;
    for (int i = 0; i < kRounds; i++) errors |= bench_nfs_lookup_hit(dvp, &cn);
    KT_EXPECT_EQ(errors, 0);
    KT_EXPECT_EQ(calls_sent(), before);
    vrele(vp);
    vput(dvp);
    bm.down();
}

// The call header of every request: a version 3 call with AUTH_UNIX and
// sixteen groups, in front of a one-mbuf body.
extern "C" __attribute__((noinline)) struct mbuf* bench_nfsm_rpchead16(kauth_cred_t cr, struct mbuf* body) {
    struct mbuf* last;
    uint32_t xid;
    return nfsm_rpchead(cr, NFSMNT_NFSV3, NFSPROC_GETATTR, RPCX_UNIXCRED(16), body, NFSX_V3FHMAX + 4, &last,
                        &xid);
}

KTEST_AT(bench, nfs_rpchead16, KTEST_POINT_ROOT) {
    mbuf_test_setup();  // the test points come before the start-up makes the mbuf pools
    kauth_cred_t cr = kauth_cred_alloc();
    gid_t groups[16];
    for (int i = 0; i < 16; i++) groups[i] = static_cast<gid_t>(100 + i);
    KT_ASSERT_EQ(kauth_cred_setgroups(cr, groups, 16, 0, UIO_SYSSPACE), 0);
    if (nfs_xid == 0) nfs_xid = 1;  // the seeding is once a boot, not a call's cost
    for (int i = 0; i < kRounds; i++) {
        struct mbuf* body = m_get(MBUF_WAIT, MT_DATA);
        body->m_len = NFSX_V3FHMAX + 4;
        struct mbuf* m = bench_nfsm_rpchead16(cr, body);
        KT_ASSERT_EQ(m->m_pkthdr.pktlen, 40 + 84 + NFSX_V3FHMAX + 4);
        m_freem(m);
    }
    kauth_cred_free(cr);
}

// The server's admission of that call: header, program, version,
// procedure and the sixteen-group AUTH_UNIX credential into a credential.
extern "C" __attribute__((noinline)) int bench_nfs_getreq16(struct nfsrv_request* nd, struct nfsd_thread* nfsd) {
    return nfs_getreq(nd, nfsd, 1);
}

KTEST_AT(bench, nfs_getreq16, KTEST_POINT_ROOT) {
    mbuf_test_setup();
    kauth_cred_t cr = kauth_cred_alloc();
    gid_t groups[16];
    for (int i = 0; i < 16; i++) groups[i] = static_cast<gid_t>(100 + i);
    KT_ASSERT_EQ(kauth_cred_setgroups(cr, groups, 16, 0, UIO_SYSSPACE), 0);
    if (nfs_xid == 0) nfs_xid = 1;
    static struct nfsd_thread nfsd;
    for (int i = 0; i < kRounds; i++) {
        struct mbuf* body = m_get(MBUF_WAIT, MT_DATA);
        body->m_len = NFSX_V3FHMAX + 4;
        struct nfsrv_request nd = {};
        nd.nd_mrep = nd.nd_md = bench_nfsm_rpchead16(cr, body);
        nd.nd_dpos = mtod(nd.nd_md, char*);
        KT_ASSERT_EQ(bench_nfs_getreq16(&nd, &nfsd), 0);
        KT_ASSERT_EQ(nd.nd_repstat, 0);
        KT_ASSERT_EQ(nd.nd_procnum, NFSPROC_GETATTR);
        KT_ASSERT_EQ(kauth_cred_ngroups(nd.nd_cr), 16u);
        kauth_cred_free(nd.nd_cr);
        m_freem(nd.nd_mrep);
    }
    kauth_cred_free(cr);
}

// ---- A warm 64 KiB read of a regular file through the page cache, beside
// the same read of a tmpfs file on the test images' root.  The NFS file's
// pages were written by the client itself and stay resident; its
// attributes answer from the cache, so the read sends nothing.

namespace {

constexpr size_t kReadFile = 65536;
alignas(64) unsigned char read_src[kReadFile];
alignas(64) unsigned char read_dst[kReadFile];

int read_64k(struct vnode* vp, unsigned char* buf) {
    struct iovec iov = {buf, kReadFile};
    struct uio uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = kReadFile;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    const int error = VOP_READ(vp, &uio, 0, kauth_cred_get());
    return error != 0 ? error : uio.uio_resid != 0 ? EIO : 0;
}

// The server's attributes now give the file the client's size, with the
// modification time the client recorded.
int server_has_size(struct vnode* vp, uint64_t size) {
    const struct vattr* va = VTONFS(vp)->n_vattr;
    uint32_t fa[NFSX_V3FATTR / 4] = {};
    fa[0] = txdr_unsigned(NFREG);
    fa[1] = txdr_unsigned(0644);
    fa[2] = txdr_unsigned(1);
    fa[3] = txdr_unsigned(kauth_cred_geteuid(kauth_cred_get()));
    txdr_hyper(size, &fa[5]);
    txdr_hyper(va->va_fileid, &fa[13]);
    for (int t = 15; t < 21; t += 2) {
        fa[t] = txdr_unsigned(static_cast<uint32_t>(va->va_mtime.tv_sec));
        fa[t + 1] = txdr_unsigned(static_cast<uint32_t>(va->va_mtime.tv_nsec));
    }
    return nfs_loadattrcache(&vp, fa, nullptr, 0);
}

int write_all(struct vnode* vp, const unsigned char* buf) {
    struct iovec iov = {const_cast<unsigned char*>(buf), kReadFile};
    struct uio uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = kReadFile;
    uio.uio_rw = UIO_WRITE;
    uio_setup_sysspace(&uio);
    return VOP_WRITE(vp, &uio, 0, kauth_cred_get());
}

}  // namespace

// Both take a locked vnode.
extern "C" __attribute__((noinline)) int bench_nfs_read_64k(struct vnode* vp, unsigned char* buf) {
    return read_64k(vp, buf);
}
extern "C" __attribute__((noinline)) int bench_tmpfs_read_64k(struct vnode* vp, unsigned char* buf) {
    return read_64k(vp, buf);
}

KTEST_AT(bench, nfs_bioread_warm_64k, KTEST_POINT_ROOT) {
    nfs_bench_mount bm;
    KT_ASSERT_TRUE(bm.up());
    // The server's limits are known, and no write-size block is filled
    // by the 64 KiB, so writing starts no transfer.
    bm.nmp->nm_iflag |= NFSMNT_GOTFSINFO;
    bm.nmp->nm_rsize = 8192;
    bm.nmp->nm_wsize = 1 << 20;
    struct vnode* vp = bm.node(0x51, NFREG);
    KT_ASSERT_NE(vp, nullptr);
    struct nfs_node* np = VTONFS(vp);
    for (size_t i = 0; i < kReadFile; i++) read_src[i] = static_cast<unsigned char>(i * 13 + 1);
    // As an open does: the modification time the cached pages go with.
    KT_ASSERT_EQ(nfs_flushstalebuf(vp, kauth_cred_get(), curlwp, 0), 0);
    const uint32_t before = calls_sent();
    KT_ASSERT_EQ(write_all(vp, read_src), 0);
    // As though the data had reached the server: nothing of the client's
    // own is pending, so the read trusts the cached attributes.
    np->n_flag &= ~NN_MODIFIED;
    KT_ASSERT_EQ(server_has_size(vp, kReadFile), 0);

    struct vnode* tvp = tmpfs_test::make(rootvnode, "nfsbench", VREG);
    KT_ASSERT_NE(tvp, nullptr);
    KT_ASSERT_EQ(tmpfs_test::io(tvp, UIO_WRITE, 0, read_src, kReadFile, 0, kauth_cred_get()), 0);
    (void)vn_lock(tvp, LK_EXCLUSIVE | LK_RETRY);

    KT_ASSERT_EQ(bench_nfs_read_64k(vp, read_dst), 0);
    KT_EXPECT_MEMEQ(read_dst, read_src, kReadFile);
    KT_ASSERT_EQ(bench_tmpfs_read_64k(tvp, read_dst), 0);
    int errors = 0;
    for (int i = 0; i < kRounds / 4; i++) {
        errors |= bench_nfs_read_64k(vp, read_dst);
        errors |= bench_tmpfs_read_64k(tvp, read_dst);
    }
    KT_EXPECT_EQ(errors, 0);
    KT_EXPECT_EQ(calls_sent(), before);
    (void)VOP_UNLOCK(tvp);
    vrele(tvp);

    // The pages never reach a server: they go unwritten.
    mutex_enter(vp->v_interlock);
    (void)VOP_PUTPAGES(vp, 0, 0, PGO_ALLPAGES | PGO_FREE);
    vput(vp);
    bm.down();
}
