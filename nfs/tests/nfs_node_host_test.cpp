// The client's nodes, attribute cache and event polling on the host, over
// the real vnode cache and a small mount whose vnodes carry the node
// layer's own operations, a getattr that answers from the cache or loads
// the record the test's "server" holds now, and a putpages that records
// the flushes asked of it.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "nfs/nfs.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/nfsproto.h"
#include "nfs/nfs_vnops.h"
#include "nfs/xdr_subs.h"
#include "kern/tests/kauth_test_support.h"
#include "lib/libkern/libkern.h"
#include "net/tests/net_host_setup.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/select.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/vfs_internal.h"
#include "vfs/tests/namecache_test_support.h"

namespace {

constexpr int64_t kNow = 1000000;
constexpr uint32_t kFsid = 0x5a5a;
constexpr uint32_t kIosize = 8192;
// Format bits of a mode.
constexpr uint32_t S_IFIFO_ = 0010000, S_IFCHR_ = 0020000, S_IFBLK_ = 0060000, S_IFREG_ = 0100000,
                   S_IFSOCK_ = 0140000;

// The attribute record the test's server answers GETATTR with, per vnode.
std::map<struct vnode*, std::vector<uint32_t>> server;
int getattr_rpcs;
struct putpages_call {
    int flags;
};
std::vector<putpages_call> putpages_calls;

int test_getattr(void* v) {
    auto* ap = static_cast<struct vop_getattr_args*>(v);
    if (nfs_getattrcache(ap->a_vp, ap->a_vap) == 0) return 0;
    auto it = server.find(ap->a_vp);
    if (it == server.end()) return ESTALE;
    getattr_rpcs++;
    struct vnode* vp = ap->a_vp;
    return nfs_loadattrcache(&vp, it->second.data(), ap->a_vap, 0);
}

int test_putpages(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_putpages_args*>(v);
    putpages_calls.push_back({ap->a_flags});
    mutex_exit(ap->a_vp->v_interlock);
    return 0;
}

int (**test_vnodeop_p)(void*);
const struct vnodeopv_entry_desc test_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_getattr_desc, test_getattr},
    {&vop_putpages_desc, test_putpages},
    {&vop_kqfilter_desc, nfs_kqfilter},
    {&vop_inactive_desc, nfs_inactive},
    {&vop_reclaim_desc, nfs_reclaim},
    {nullptr, nullptr},
};
const struct vnodeopv_desc test_opv_desc = {&test_vnodeop_p, test_entries};
const struct vnodeopv_desc* const test_opv_descs[] = {&test_opv_desc, nullptr};

// The node layer's load, then the test's vector in place of the client's.
int test_loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len, const void** new_key) {
    const int error = nfs_loadvnode(mp, vp, key, key_len, new_key);
    vp->v_op = test_vnodeop_p;
    return error;
}

constexpr struct vfsops make_vfsops() {
    struct vfsops v{};
    v.vfs_name = "nfsnodetest";
    v.vfs_loadvnode = test_loadvnode;
    v.vfs_opv_descs = test_opv_descs;
    return v;
}
struct vfsops test_vfsops = make_vfsops();

// An attribute record as a server writes it.
struct attrs {
    uint32_t type = NFREG;
    uint32_t mode = 0644;
    uint32_t nlink = 1;
    uint32_t uid = 100;
    uint32_t gid = 10;
    uint64_t size = 0;
    uint64_t used = 0;     // v2: blocks
    uint32_t rdev1 = 0;    // v3 major, v2 the device
    uint32_t rdev2 = 0;    // v3 minor
    uint32_t blocksize = 4096;  // v2 only
    uint64_t fileid = 7;
    uint32_t asec = 100, afrac = 0;
    uint32_t msec = 200, mfrac = 0;
    uint32_t csec = 300, cfrac = 0;
};

std::vector<uint32_t> v3rec(const attrs& a) {
    std::vector<uint32_t> r(NFSX_V3FATTR / 4);
    r[0] = txdr_unsigned(a.type);
    r[1] = txdr_unsigned(a.mode);
    r[2] = txdr_unsigned(a.nlink);
    r[3] = txdr_unsigned(a.uid);
    r[4] = txdr_unsigned(a.gid);
    txdr_hyper(a.size, &r[5]);
    txdr_hyper(a.used, &r[7]);
    r[9] = txdr_unsigned(a.rdev1);
    r[10] = txdr_unsigned(a.rdev2);
    txdr_hyper(0x99, &r[11]);
    txdr_hyper(a.fileid, &r[13]);
    const uint32_t t[6] = {a.asec, a.afrac, a.msec, a.mfrac, a.csec, a.cfrac};
    for (int i = 0; i < 6; i++) r[15 + i] = txdr_unsigned(t[i]);
    return r;
}

std::vector<uint32_t> v2rec(const attrs& a) {
    std::vector<uint32_t> r(NFSX_V2FATTR / 4);
    const uint32_t w[17] = {a.type,     a.mode,  a.nlink,  a.uid,    a.gid,  static_cast<uint32_t>(a.size),
                            a.blocksize, a.rdev1, static_cast<uint32_t>(a.used), 0x99,
                            static_cast<uint32_t>(a.fileid), a.asec, a.afrac, a.msec, a.mfrac, a.csec, a.cfrac};
    for (int i = 0; i < 17; i++) r[i] = txdr_unsigned(w[i]);
    return r;
}

class NfsNodeTest : public ::testing::Test {
protected:
    struct mount* mp = nullptr;
    struct nfs_mount_state nms{};
    std::vector<struct vnode*> held;  // referenced, unlocked; released at the end
    int64_t saved_time = 0;
    kauth_cred_t saved_cred = nullptr;
    kauth_cred_t cred = nullptr;  // the test thread's

    void SetUp() override {
        static bool vfs_up;
        if (!vfs_up) {
            vfs_up = true;
            vntblinit();
            vfs_opv_init(vfs_special_vnodeopv_descs);
            vfs_test::lookup_up();
            host::run_ready();
        }
        net_host_setup();
        saved_cred = curlwp->l_cred;
        cred = kauth_test::cred_of(100);
        curlwp->l_cred = cred;
        vfs_opv_init(test_opv_descs);
        saved_time = time_second;
        time_second = kNow;
        server.clear();
        getattr_rpcs = 0;
        putpages_calls.clear();
        memset(&nfsstats, 0, sizeof nfsstats);
        nfs_node_init();
        nfs_kqinit();

        if (vfs_getopsbyname("nfsnodetest") == nullptr) ASSERT_EQ(vfs_attach(&test_vfsops), 0);
        else vfs_delref(&test_vfsops);
        mp = vfs_mountalloc(&test_vfsops, nullptr);
        vfs_unbusy(mp, false, nullptr);
        mutex_init(&nms.nm_lock, MUTEX_DEFAULT, SPL_NONE);
        nms.nm_flag = NFSMNT_NFSV3;
        nms.nm_maxfilesize = 0xffffffffffULL;
        nms.nm_mountp = mp;
        mp->mnt_data = &nms;
        mp->mnt_stat.f_iosize = kIosize;
        mp->mnt_stat.f_fsidx[0] = kFsid;
        strcpy(mp->mnt_stat.f_mntfromname, "srv:/export");
        (void)host::console_take();
    }
    void TearDown() override {
        for (struct vnode* vp : held) vrele(vp);
        held.clear();
        host::run_ready();
        EXPECT_EQ(vflush(mp, nullptr, FORCECLOSE), 0);
        vfs_destroy(mp);
        mutex_destroy(&nms.nm_lock);
        nfs_kqfini();
        nfs_node_done();
        time_second = saved_time;
        curlwp->l_cred = saved_cred;
        kauth_cred_free(cred);
    }

    // The node of handle fh, locked; a failure fails the test.
    struct nfs_node* nget(const std::vector<uint8_t>& fh, int lkflags = 0) {
        struct nfs_node* np = nullptr;
        EXPECT_EQ(nfs_nget1(mp, fh.data(), static_cast<int>(fh.size()), &np, lkflags), 0);
        return np;
    }
    // An unlocked vnode of a fresh handle, held until the test ends.
    struct vnode* node(uint8_t id) {
        struct nfs_node* np = nget(std::vector<uint8_t>(32, id));
        if (np == nullptr) return nullptr;
        struct vnode* vp = NFSTOV(np);
        (void)VOP_UNLOCK(vp);
        held.push_back(vp);
        return vp;
    }
    int load(struct vnode* vp, const std::vector<uint32_t>& rec, struct vattr* va = nullptr, int flags = 0) {
        std::vector<uint32_t> copy = rec;
        return nfs_loadattrcache(&vp, copy.data(), va, flags);
    }
    void v2() { nms.nm_flag &= ~NFSMNT_NFSV3; }
};

// ---- Attribute time-outs.

// The cache holds a tenth of the file's age, between 5 and 60 seconds; a
// node with unwritten changes always the shortest, and a mount without
// attribute caching none.
TEST_F(NfsNodeTest, AttributeTimeoutFollowsTheFilesAge) {
    struct row {
        int64_t age;  // seconds since the recorded modification
        bool modified;
        bool noac;
        int timeo;
        int expires;  // seconds after the load: the file ages meanwhile
    };
    const row rows[] = {
        {3, false, false, 5, 5},      {200, false, false, 20, 22},   {600, false, false, 60, 60},
        {100000, false, false, 60, 60}, {200, true, false, 5, 5},
        {-100, false, false, 60, 60},  // a modification in the future
        {200, false, true, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.age);
        struct vnode* vp = node(static_cast<uint8_t>(held.size() + 1));
        ASSERT_NE(vp, nullptr);
        attrs a;
        a.msec = static_cast<uint32_t>(kNow - r.age);
        ASSERT_EQ(load(vp, v3rec(a)), 0);
        struct nfs_node* np = VTONFS(vp);
        if (r.modified) np->n_flag |= NN_MODIFIED;
        nms.nm_flag = r.noac ? (NFSMNT_NFSV3 | NFSMNT_NOAC) : NFSMNT_NFSV3;
        EXPECT_EQ(nfs_attrtimeo(&nms, np), r.timeo);

        struct vattr va;
        for (int t = 0; t <= r.expires; t++) {
            time_second = kNow + t;
            EXPECT_EQ(nfs_getattrcache(vp, &va), t < r.expires ? 0 : ENOENT) << t;
        }
        time_second = kNow;
        np->n_flag &= ~NN_MODIFIED;
    }
    nms.nm_flag = NFSMNT_NFSV3;
    EXPECT_GT(nfsstats.attrcache_hits, 0u);
    EXPECT_GT(nfsstats.attrcache_misses, 0u);
}

// ---- Decoding.

// Version 2 has no FIFO type and weak type words: the mode's format bits
// stand in for "none" and "regular", and a character device whose device
// number is all ones is a FIFO.
TEST_F(NfsNodeTest, Version2TypesComeFromTheModeAndTheFifoRule) {
    v2();
    struct row {
        uint32_t type;
        uint32_t mode;
        uint32_t rdev;
        enum vtype vtype;
        uint64_t va_rdev;
    };
    const row rows[] = {
        {NFCHR, S_IFCHR_ | 0644, 0xffffffffu, VFIFO, static_cast<uint64_t>(VNOVAL)},
        {NFCHR, S_IFCHR_ | 0644, 0x0305, VCHR, 0x0305},
        {NFNON, S_IFSOCK_ | 0755, 0, VSOCK, 0},          // type from the mode
        {NFREG, S_IFBLK_ | 0600, 0x0102, VBLK, 0x0102},  // the mode wins over "regular"
        {NFDIR, S_IFREG_ | 0755, 0, VDIR, 0},    // a real type word wins over the mode
        {NFREG, S_IFREG_ | 0644, 0, VREG, 0},
        {NFLNK, 0777, 0, VLNK, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.vtype);
        struct vnode* vp = node(static_cast<uint8_t>(held.size() + 1));
        ASSERT_NE(vp, nullptr);
        attrs a;
        a.type = r.type;
        a.mode = r.mode;
        a.rdev1 = r.rdev;
        struct vattr va;
        ASSERT_EQ(load(vp, v2rec(a), &va), 0);
        EXPECT_EQ(vp->v_type, r.vtype);
        EXPECT_EQ(va.va_type, r.vtype);
        EXPECT_EQ(va.va_rdev, r.va_rdev);
        EXPECT_EQ(va.va_mode, r.mode & 07777);
        if (r.vtype == VFIFO) {
            EXPECT_EQ(vp->v_op, fifo_nfsv2nodeop_p);
        }
        // The special vectors are not the test's: give the vnode back its own.
        vp->v_op = test_vnodeop_p;
    }
}

// The rest of a version 2 record: microsecond times ("none" as zero),
// blocks counted in 512-byte units without overflow, unsigned file ids,
// the generation from the change time and the server's block size.
TEST_F(NfsNodeTest, Version2RecordFillsTheAttributes) {
    v2();
    struct vnode* vp = node(1);
    attrs a;
    a.used = 0xffffffffu;  // blocks
    a.fileid = 0xfffffffeu;
    a.asec = 10;
    a.afrac = 0xffffffffu;
    a.msec = 20;
    a.mfrac = 5;
    a.csec = 30;
    a.cfrac = 77;
    a.blocksize = 1024;
    a.size = 4096;
    struct vattr va;
    ASSERT_EQ(load(vp, v2rec(a), &va), 0);
    EXPECT_EQ(va.va_bytes, 0xffffffffull * 512u);
    EXPECT_EQ(va.va_fileid, 0xfffffffeull);
    EXPECT_EQ(va.va_atime.tv_sec, 10);
    EXPECT_EQ(va.va_atime.tv_nsec, 0);
    EXPECT_EQ(va.va_mtime.tv_nsec, 5000);
    EXPECT_EQ(va.va_ctime.tv_sec, 30);
    EXPECT_EQ(va.va_ctime.tv_nsec, 0);
    EXPECT_EQ(va.va_gen, 77u);
    EXPECT_EQ(va.va_blocksize, 1024);
    EXPECT_EQ(va.va_fsid, kFsid);
    EXPECT_EQ(va.va_size, 4096u);
    EXPECT_EQ(VTONFS(vp)->n_size, 4096u);
    EXPECT_EQ(VTONFS(vp)->n_attrstamp, kNow);
    EXPECT_EQ(VTONFS(vp)->n_mtime.tv_sec, 20);
}

TEST_F(NfsNodeTest, Version3RecordFillsTheAttributes) {
    struct row {
        uint32_t type;
        enum vtype vtype;
        int32_t blocksize;
    };
    const row rows[] = {
        {NFREG, VREG, static_cast<int32_t>(kIosize)}, {NFDIR, VDIR, 512},  {NFBLK, VBLK, 2048},
        {NFCHR, VCHR, 65536},                         {NFSOCK, VSOCK, static_cast<int32_t>(kIosize)},
        {NFFIFO, VFIFO, static_cast<int32_t>(kIosize)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.vtype);
        struct vnode* vp = node(static_cast<uint8_t>(held.size() + 1));
        attrs a;
        a.type = r.type;
        a.mode = S_IFREG_ | 04755;  // version 3 reads no type from the mode
        a.rdev1 = 0x123;
        a.rdev2 = 0x45678;
        a.size = 0x123456789ull;
        a.used = 0x200000000ull;
        a.fileid = 0x1122334455667788ull;
        a.mfrac = 999999999;
        struct vattr va;
        ASSERT_EQ(load(vp, v3rec(a), &va), 0);
        EXPECT_EQ(va.va_type, r.vtype);
        EXPECT_EQ(va.va_mode, 04755u);
        EXPECT_EQ(va.va_blocksize, r.blocksize);
        EXPECT_EQ(va.va_rdev, devsw_dev(0x123, 0x45678));
        EXPECT_EQ(va.va_size, 0x123456789ull);
        EXPECT_EQ(va.va_bytes, 0x200000000ull);
        EXPECT_EQ(va.va_fileid, 0x1122334455667788ull);
        EXPECT_EQ(va.va_mtime.tv_nsec, 999999999);
        EXPECT_EQ(va.va_birthtime.tv_sec, VNOVAL);
        EXPECT_EQ(va.va_birthtime.tv_nsec, VNOVAL);
        EXPECT_EQ(va.va_fsid, kFsid);
        vp->v_op = test_vnodeop_p;
    }
}

// ---- Size rules.

TEST_F(NfsNodeTest, ServerSizeChangesFollowTheClientsRules) {
    struct row {
        const char* what;
        uint32_t type;
        bool modified;
        int flags;
        uint64_t server_size;
        uint64_t n_size;   // after
        uint64_t va_size;  // reported
        bool delayed;
        int flushes;
    };
    // Every file starts at 1000 bytes, loaded and flushed once.
    const row rows[] = {
        {"shrink", NFREG, false, 0, 500, 500, 500, false, 1},
        {"grow", NFREG, false, 0, 3000, 3000, 3000, false, 1},
        {"shrink, pages owned", NFREG, false, NAC_NOTRUNC, 500, 500, 500, true, 0},
        {"shrink under local changes", NFREG, true, 0, 500, 1000, 1000, false, 0},
        {"grow under local changes", NFREG, true, 0, 3000, 3000, 3000, false, 1},
        {"directory", NFDIR, false, 0, 500, 500, 500, false, 0},
        {"same size", NFREG, false, 0, 1000, 1000, 1000, false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        struct vnode* vp = node(static_cast<uint8_t>(held.size() + 1));
        struct nfs_node* np = VTONFS(vp);
        attrs a;
        a.type = r.type;
        a.size = 1000;
        ASSERT_EQ(load(vp, v3rec(a)), 0);
        EXPECT_EQ(np->n_size, 1000u);
        putpages_calls.clear();
        if (r.modified) np->n_flag |= NN_MODIFIED;
        a.size = r.server_size;
        struct vattr va;
        ASSERT_EQ(load(vp, v3rec(a), &va, r.flags), 0);
        EXPECT_EQ(np->n_size, r.n_size);
        EXPECT_EQ(va.va_size, r.va_size);
        EXPECT_EQ((np->n_flag & NN_TRUNC_DELAYED) != 0, r.delayed);
        ASSERT_EQ(static_cast<int>(putpages_calls.size()), r.flushes);
        if (r.flushes > 0) {
            EXPECT_EQ(putpages_calls[0].flags, PGO_CLEANIT | PGO_SYNCIO | PGO_FREE | PGO_ALLPAGES);
            EXPECT_EQ(vp->v_size, static_cast<int64_t>(r.n_size));
        }
        // The deferred truncation happens once, at the next chance.
        putpages_calls.clear();
        nfs_delayedtruncate(vp);
        nfs_delayedtruncate(vp);
        EXPECT_EQ(putpages_calls.size(), r.delayed ? 1u : 0u);
        EXPECT_EQ(np->n_flag & NN_TRUNC_DELAYED, 0);
        if (r.delayed) {
            EXPECT_EQ(vp->v_size, static_cast<int64_t>(r.n_size));
        }
        np->n_flag &= ~NN_MODIFIED;
    }
}

// A cache hit re-applies the size rules: a locally grown file keeps its
// size over the older cached one.
TEST_F(NfsNodeTest, CacheHitKeepsTheLocallyGrownSize) {
    struct vnode* vp = node(1);
    struct nfs_node* np = VTONFS(vp);
    attrs a;
    a.size = 1000;
    ASSERT_EQ(load(vp, v3rec(a)), 0);
    np->n_flag |= NN_MODIFIED;
    np->n_size = 5000;
    struct vattr va;
    ASSERT_EQ(nfs_getattrcache(vp, &va), 0);
    EXPECT_EQ(va.va_size, 5000u);
    EXPECT_EQ(vp->v_size, 5000);
    np->n_flag &= ~NN_MODIFIED;
}

// ---- Bad records.

TEST_F(NfsNodeTest, ShortRecordIsBadAndOversizeFileKeepsTheOldStamp) {
    struct vnode* vp = node(1);
    struct nfs_node* np = VTONFS(vp);
    attrs a;
    a.size = 100;
    ASSERT_EQ(load(vp, v3rec(a)), 0);

    // 80 of the 84 bytes: nothing is loaded.
    struct mbuf* m = m_get(MBUF_WAIT, MT_DATA);
    std::vector<uint32_t> rec = v3rec(a);
    memcpy(mtod(m, char*), rec.data(), 80);
    m->m_len = 80;
    struct mbuf* md = m;
    char* dpos = mtod(m, char*);
    time_second = kNow + 1;
    EXPECT_EQ(nfsm_loadattrcache(&vp, &md, &dpos, nullptr, 0), EBADRPC);
    EXPECT_EQ(np->n_attrstamp, kNow);
    m_freem(m);

    // The whole record through the cursor loads and moves past it.
    m = m_get(MBUF_WAIT, MT_DATA);
    a.mode = 0600;
    rec = v3rec(a);
    memcpy(mtod(m, char*), rec.data(), NFSX_V3FATTR);
    m->m_len = NFSX_V3FATTR + 4;
    md = m;
    dpos = mtod(m, char*);
    EXPECT_EQ(nfsm_loadattrcache(&vp, &md, &dpos, nullptr, 0), 0);
    EXPECT_EQ(dpos, mtod(m, char*) + NFSX_V3FATTR);
    EXPECT_EQ(np->n_vattr->va_mode, 0600u);
    EXPECT_EQ(np->n_attrstamp, kNow + 1);
    m_freem(m);

    // A size past the server's limit: the attributes change, the stamp and
    // the client's size do not.
    nms.nm_maxfilesize = 1000;
    time_second = kNow + 2;
    a.size = 2000;
    a.mode = 0640;
    EXPECT_EQ(load(vp, v3rec(a)), EFBIG);
    EXPECT_EQ(np->n_attrstamp, kNow + 1);
    EXPECT_EQ(np->n_size, 100u);
    EXPECT_EQ(np->n_vattr->va_mode, 0640u);
}

// The access cache's answers stand only while the owner, group, permission
// bits and change time stay.
TEST_F(NfsNodeTest, AccessCacheGoesWhenOwnerModeOrChangeTimeMove) {
    struct row {
        const char* what;
        void (*change)(attrs*);
        bool kept;
    };
    const row rows[] = {
        {"nothing", [](attrs*) {}, true},
        {"size", [](attrs* a) { a->size = 77; }, true},
        {"owner", [](attrs* a) { a->uid = 101; }, false},
        {"group", [](attrs* a) { a->gid = 11; }, false},
        {"mode", [](attrs* a) { a->mode = 0600; }, false},
        {"change time", [](attrs* a) { a->cfrac = 1; }, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        struct vnode* vp = node(static_cast<uint8_t>(held.size() + 1));
        struct nfs_node* np = VTONFS(vp);
        attrs a;
        ASSERT_EQ(load(vp, v3rec(a)), 0);
        np->n_accstamp = 50;
        r.change(&a);
        ASSERT_EQ(load(vp, v3rec(a)), 0);
        EXPECT_EQ(np->n_accstamp, r.kept ? 50 : -1);
    }
}

// Special files report the times set locally, not the server's.
TEST_F(NfsNodeTest, SpecialFilesReportTheirLocalTimes) {
    struct vnode* vp = node(1);
    struct nfs_node* np = VTONFS(vp);
    attrs a;
    a.type = NFFIFO;
    ASSERT_EQ(load(vp, v3rec(a)), 0);
    vp->v_op = test_vnodeop_p;
    np->n_atim = {5000, 1};
    np->n_mtim = {6000, 2};
    struct vattr va;
    np->n_flag |= NN_ACCESSED | NN_UPDATED;  // marked, not yet changed
    ASSERT_EQ(load(vp, v3rec(a), &va), 0);
    EXPECT_EQ(va.va_atime.tv_sec, 100);
    np->n_flag |= NN_CHANGED;
    ASSERT_EQ(load(vp, v3rec(a), &va), 0);
    EXPECT_EQ(va.va_atime.tv_sec, 5000);
    EXPECT_EQ(va.va_mtime.tv_sec, 6000);
    EXPECT_EQ(va.va_ctime.tv_sec, 300);
    EXPECT_EQ(np->n_vattr->va_atime.tv_sec, 100);  // the cache keeps the server's
}

// ---- Weak cache consistency.

TEST_F(NfsNodeTest, InaccurateWccDisablesItForADay) {
    struct vnode* file = node(1);
    struct vnode* dir = node(2);
    attrs a;
    a.msec = 500;
    a.csec = 500;
    ASSERT_EQ(load(file, v3rec(a)), 0);
    a.type = NFDIR;
    ASSERT_EQ(load(dir, v3rec(a)), 0);
    const struct timespec before = {400, 0};
    const struct timespec same = {500, 0};

    EXPECT_EQ(nfs_check_wccdata(VTONFS(file), &same, &same, false), 0);  // not asked
    EXPECT_EQ(nfs_check_wccdata(VTONFS(file), &same, &before, true), 0);  // a file's ctime is not checked
    EXPECT_EQ(host::console_take(), "");

    EXPECT_EQ(nfs_check_wccdata(VTONFS(file), &before, &same, true), EINVAL);
    EXPECT_EQ(host::console_take(),
              "srv:/export: inaccurate wcc data (mtime) detected, disabling wcc "
              "(ctime 500.000000000 400.000000000, mtime 500.000000000 500.000000000)\n");
    EXPECT_NE(nms.nm_iflag & NFSMNT_WCCKLUDGE, 0);

    time_second = kNow + 100;
    EXPECT_EQ(nfs_check_wccdata(VTONFS(dir), &same, &before, true), EINVAL);
    EXPECT_EQ(host::console_take(), "");  // once a period
    EXPECT_EQ(nfs_check_wccdata(VTONFS(file), &before, &before, true), EPERM);

    // The last inaccurate answer starts the day.
    time_second = kNow + 100 + NFS_WCCKLUDGE_TIMEOUT - 1;
    EXPECT_EQ(nfs_check_wccdata(VTONFS(file), &before, &before, true), EPERM);
    time_second = kNow + 100 + NFS_WCCKLUDGE_TIMEOUT;
    EXPECT_EQ(nfs_check_wccdata(VTONFS(file), &before, &before, true), 0);
    EXPECT_EQ(host::console_take(), "srv:/export: re-enabling wcc\n");
    EXPECT_EQ(nms.nm_iflag & NFSMNT_WCCKLUDGE, 0);
    EXPECT_EQ(nfs_check_wccdata(VTONFS(file), &before, &before, true), 0);

    // A directory's change time counts too, before its modification time.
    EXPECT_EQ(nfs_check_wccdata(VTONFS(dir), &same, &before, true), EINVAL);
    EXPECT_NE(host::console_take().find("(ctime)"), std::string::npos);
}

// ---- Nodes.

TEST_F(NfsNodeTest, OneVnodePerHandleWithLongHandlesOutOfLine) {
    kauth_cred_t cred = kauth_cred_get();
    const std::vector<uint8_t> h64(64, 0xaa), h64b(64, 0xab), h65(65, 0xaa);
    struct nfs_node* a = nget(h64);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->n_fhp, a->n_fh);
    EXPECT_EQ(a->n_fhsize, 64);
    EXPECT_EQ(NFSTOV(a)->v_type, VNON);
    EXPECT_EQ(NFSTOV(a)->v_tag, VT_NFS);
    EXPECT_EQ(a->n_rcred, cred);
    EXPECT_EQ(a->n_wcred, cred);
    EXPECT_EQ(a->n_accstamp, -1);
    EXPECT_EQ(a->n_attrstamp, 0);
    (void)VOP_UNLOCK(NFSTOV(a));

    struct nfs_node* again = nget(h64);
    EXPECT_EQ(again, a);
    EXPECT_EQ(NFSTOV(a)->v_usecount, 2u);

    // A caller that must not wait gets the lock's refusal and keeps nothing.
    struct nfs_node* busy = nullptr;
    EXPECT_EQ(nfs_nget1(mp, h64.data(), 64, &busy, LK_NOWAIT), EBUSY);
    EXPECT_EQ(busy, nullptr);
    EXPECT_EQ(NFSTOV(a)->v_usecount, 2u);
    vput(NFSTOV(again));

    struct nfs_node* b = nget(h64b);
    struct nfs_node* c = nget(h65);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(b, a);
    EXPECT_NE(c, a);
    EXPECT_NE(c->n_fhp, c->n_fh);
    EXPECT_EQ(c->n_fhsize, 65);
    EXPECT_EQ(memcmp(c->n_fhp, h65.data(), 65), 0);
    vput(NFSTOV(b));
    vput(NFSTOV(c));

    // Reclaimed, the long handle's copy goes with the node and the handle
    // loads a fresh one.
    struct vnode* cvp = NFSTOV(c);
    mutex_enter(cvp->v_interlock);
    ASSERT_EQ(vget(cvp, 0), 0);
    EXPECT_TRUE(vrecycle(cvp));
    struct nfs_node* c2 = nget(h65);
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(c2->n_attrstamp, 0);
    vput(NFSTOV(c2));
    vrele(NFSTOV(a));
}

// Inactive of a file removed while open recycles its vnode and hands the
// hidden name to the "nfssilly" worker.  Here the directory is gone by
// then: the worker gives the removal up with its message and lets the
// directory and the record go.
TEST_F(NfsNodeTest, InactiveOfASillyRenamedFileQueuesItsRemoval) {
    struct vnode* dvp = node(1);
    attrs d;
    d.type = NFDIR;
    ASSERT_EQ(load(dvp, v3rec(d)), 0);
    struct nfs_node* np = nget(std::vector<uint8_t>(32, 2));
    ASSERT_NE(np, nullptr);
    struct vnode* vp = NFSTOV(np);
    ASSERT_EQ(load(vp, v3rec(attrs{})), 0);

    auto* sp = static_cast<struct sillyrename*>(kmem_alloc(sizeof(struct sillyrename), KM_SLEEPOK));
    memset(sp, 0, sizeof *sp);
    sp->s_cred = kauth_test::cred_of(1000);
    vref(dvp);
    sp->s_dvp = dvp;
    strcpy(sp->s_name, ".nfsA1234");
    sp->s_namlen = 9;
    np->n_sillyrename = sp;
    np->n_flag |= NN_REMOVED;
    vref(dvp);
    vgone(dvp);
    ASSERT_EQ(dvp->v_data, nullptr);
    const unsigned dir_refs = dvp->v_usecount;
    (void)host::console_take();

    vput(vp);  // the last close
    EXPECT_EQ(np->n_sillyrename, nullptr);
    host::run_ready();
    const std::string said = host::console_take();
    EXPECT_EQ(said.rfind("nfs_sillyworker: vp=", 0), 0u) << said;
    EXPECT_NE(said.find(" error="), std::string::npos) << said;
    EXPECT_EQ(dvp->v_usecount, dir_refs - 1);  // the record's reference

    // Removed, the vnode was recycled: the handle loads a new node.
    struct nfs_node* fresh = nget(std::vector<uint8_t>(32, 2));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->n_attrstamp, 0);
    EXPECT_EQ(fresh->n_sillyrename, nullptr);
    vput(NFSTOV(fresh));
}

// Inactive keeps only the flags that outlive a use: data still to write,
// a flush under way and the directory's end.
TEST_F(NfsNodeTest, InactiveKeepsOnlyTheLastingFlags) {
    struct vnode* vp = node(1);
    struct nfs_node* np = VTONFS(vp);
    np->n_flag = 0xffff & ~NN_REMOVED;
    vref(vp);
    vrele(vp);
    ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
    bool recycle = true;
    EXPECT_EQ(VOP_INACTIVE(vp, &recycle), 0);
    EXPECT_FALSE(recycle);
    EXPECT_EQ(VOP_ISLOCKED(vp), 0);
    EXPECT_EQ(np->n_flag, NN_MODIFIED | NN_FLUSHINPROG | NN_FLUSHWANT | NN_EOF_VALID | NN_TRUNC_DELAYED);
    np->n_flag = 0;
}

// ---- Event polling.

struct test_kqueue {
    struct kqueue kq{};
    test_kqueue() {
        kq.kq_queue.tqh_first = nullptr;
        kq.kq_queue.tqh_last = &kq.kq_queue.tqh_first;
        mutex_init(&kq.kq_mutex, MUTEX_DEFAULT, SPL_HIGH);
        selinit(&kq.kq_selinfo);
        cv_init(&kq.kq_waitcv, "kqueue");
    }
    ~test_kqueue() {
        cv_destroy(&kq.kq_waitcv);
        seldestroy(&kq.kq_selinfo);
        mutex_destroy(&kq.kq_mutex);
    }
};

// Whether a "nfskqpoll" thread made in this test is still running.
bool poller_running() {
    for (const host::kthread_record& k : host::kthreads_created)
        if (k.name == "nfskqpoll" && !host::thread_done(k.l)) return true;
    return false;
}

TEST_F(NfsNodeTest, PollerPostsWhatChangedOnTheServer) {
    struct vnode* vp = node(1);
    attrs a;
    a.size = 100;
    a.msec = static_cast<uint32_t>(kNow - 1000);  // cached for 60 seconds
    server[vp] = v3rec(a);
    struct vattr va;
    ASSERT_EQ(VOP_GETATTR(vp, &va, kauth_cred_get()), 0);

    test_kqueue q;
    struct file f = {};
    f.f_offset = 30;
    struct knote vn = {}, vn2 = {}, rd = {};
    vn.kn_kq = vn2.kn_kq = rd.kn_kq = &q.kq;
    vn.kn_obj = vn2.kn_obj = rd.kn_obj = &f;
    vn.kn_kevent.filter = vn2.kn_kevent.filter = EVFILT_VNODE;
    rd.kn_kevent.filter = EVFILT_READ;
    vn.kn_sfflags = 0x2 | 0x4 | 0x8 | 0x10;  // write, extend, attributes, links
    vn2.kn_sfflags = 0x8;
    struct knote bad = {};
    bad.kn_kevent.filter = EVFILT_TIMER;
    EXPECT_EQ(VOP_KQFILTER(vp, &bad), EINVAL);
    ASSERT_EQ(VOP_KQFILTER(vp, &vn), 0);
    ASSERT_EQ(VOP_KQFILTER(vp, &vn2), 0);
    ASSERT_EQ(VOP_KQFILTER(vp, &rd), 0);
    host::run_ready();
    EXPECT_TRUE(poller_running());
    EXPECT_EQ(vn.kn_kevent.fflags, 0u);

    struct row {
        const char* what;
        void (*change)(attrs*);
        uint32_t fflags;
    };
    const row rows[] = {
        {"grown", [](attrs* x) { x->size = 500; }, 0x2 | 0x4},
        {"shrunk", [](attrs* x) { x->size = 50; }, 0x2},
        {"touched", [](attrs* x) { x->mfrac = 1; }, 0x2},
        {"mode changed", [](attrs* x) { x->cfrac = 1; x->mode = 0600; }, 0x8},
        {"linked", [](attrs* x) { x->nlink = 2; }, 0x10},
        {"nothing", [](attrs*) {}, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        vn.kn_kevent.fflags = vn2.kn_kevent.fflags = 0;
        r.change(&a);
        server[vp] = v3rec(a);
        // Fresh attributes cost nothing: no call before they expire.
        const int rpcs = getattr_rpcs;
        host::clock_advance(hz * 3);
        host::run_ready();
        EXPECT_EQ(getattr_rpcs, rpcs);
        EXPECT_EQ(vn.kn_kevent.fflags, 0u);
        time_second = time_second + 61;
        host::clock_advance(hz * 3);
        host::run_ready();
        EXPECT_EQ(getattr_rpcs, rpcs + 1);
        EXPECT_EQ(vn.kn_kevent.fflags, r.fflags);
        EXPECT_EQ(vn2.kn_kevent.fflags, r.fflags & 0x8);
    }
    // The read filter reports what lies past the file's offset.
    EXPECT_EQ(rd.kn_fop->f_event(&rd, 0), 1);
    EXPECT_EQ(rd.kn_kevent.data, 50 - 30);

    // Detaching one note keeps polling for the others; the last detach
    // ends the thread within a period.
    rd.kn_fop->f_detach(&rd);
    vn2.kn_fop->f_detach(&vn2);
    a.nlink = 3;
    server[vp] = v3rec(a);
    vn.kn_kevent.fflags = 0;
    time_second = time_second + 61;
    host::clock_advance(hz * 3);
    host::run_ready();
    EXPECT_EQ(vn.kn_kevent.fflags, 0x10u);
    EXPECT_TRUE(poller_running());

    // A revoked vnode has lost its node: it is polled no more, and its
    // note still detaches.
    vref(vp);
    vgone(vp);
    EXPECT_NE(vn.kn_kevent.flags & KEV_EOF, 0u);
    const int rpcs = getattr_rpcs;
    time_second = time_second + 61;
    host::clock_advance(hz * 3);
    host::run_ready();
    EXPECT_EQ(getattr_rpcs, rpcs);
    vn.kn_fop->f_detach(&vn);
    EXPECT_EQ(vp->v_klist.slh_first, nullptr);
    host::clock_advance(hz * 5 / 2 + 1);
    host::run_ready();
    EXPECT_FALSE(poller_running());

    // A new watch starts a new thread.
    struct vnode* other = node(2);
    server[other] = v3rec(a);
    struct knote again = {};
    again.kn_kq = &q.kq;
    again.kn_obj = &f;
    again.kn_kevent.filter = EVFILT_VNODE;
    ASSERT_EQ(VOP_KQFILTER(other, &again), 0);
    host::run_ready();
    EXPECT_TRUE(poller_running());
    again.kn_fop->f_detach(&again);
}

}  // namespace
