// The client's vnode operations and lookup against the scripted server:
// what is answered without a call (".", over-long names, the name,
// attribute and access caches), when a cached answer stops being
// trusted, malformed lookup replies, handle re-keying, directory reads in
// 512-byte pieces, and the write errors that close and fsync report.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <machine/cpu.h>
#include <string.h>

#include "kern/tests/kauth_test_support.h"
#include "sys/buf.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "tests/host/host_threads.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/vfs_internal.h"
#include "tests/host/host_kthread.h"
#include "sys/sysctl.h"
#include "nfs/nfs.h"
#include "nfs/nfs_bio.h"
#include "nfs/nfs_vnops.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/nfsproto.h"
#include "nfs/tests/nfs_host_env.h"
#include "nfs/tests/nfs_host_vfs.h"
#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

using nfs_host::Attr;
using nfs_host::Call;
using nfs_host::Reply;

// Version 3 wire procedures.
// Version 2 LOOKUP.
constexpr uint32_t kLookup2 = 4;
constexpr uint32_t kGetattr = 1, kSetattr = 2, kLookup = 3, kAccess = 4, kWrite = 7, kReaddir = 16,
                   kReaddirplus = 17, kFsinfo = 19, kPathconf = 20, kCommit = 21;

std::vector<uint8_t> fh_of(uint8_t tag, size_t len = 32) {
    std::vector<uint8_t> fh(len, 0);
    for (size_t i = 0; i < len; i++) fh[i] = static_cast<uint8_t>(tag + i);
    return fh;
}

// As start-up leaves them, made anew for every test; the "nfs" type
// attached once.
void world_up() {
    nfs_host::pages_and_vnodes_up();
    if (vfs_getopsbyname(nfs_vfsops.vfs_name) == nullptr) {
        ASSERT_EQ(vfs_attach(&nfs_vfsops), 0);
    } else {
        vfs_delref(&nfs_vfsops);
        // The "nfsio" threads went with the last test's machine: none are
        // counted, so that buffers are not handed to them.
        nfs_iodinit();
    }
}

// A mount of the scripted server's export through the mount operation,
// as the mount call makes it.
struct TestMount {
    struct mount* mp = nullptr;
    struct vnode* root = nullptr;  // the mount's reference
    int error = -1;
    std::vector<uint8_t> addr, fh;
    char path[8] = "/mnt";
    char host[32] = "server:/export";

    TestMount(nfs_host::Server& srv, int version, int flags = 0) {
        struct mbuf* m = srv.address();
        addr.assign(mtod(m, uint8_t*), mtod(m, uint8_t*) + m->m_len);
        m_freem(m);
        fh = srv.root_fh;
        struct nfs_args a{};
        a.version = NFS_ARGSVERSION;
        a.addr = reinterpret_cast<struct sockaddr*>(addr.data());
        a.addrlen = static_cast<int>(addr.size());
        a.sotype = SOCK_DGRAM;
        a.fh = fh.data();
        a.fhsize = static_cast<int>(fh.size());
        a.flags = flags | (version == 3 ? NFSMNT_NFSV3 : 0);
        a.hostname = host;
        mp = vfs_mountalloc(&nfs_vfsops, nullptr);
        vfs_unbusy(mp, false, nullptr);
        size_t len = sizeof a;
        error = mp->mnt_op->vfs_mount(mp, path, &a, &len);
        if (error != 0) {
            vfs_destroy(mp);
            mp = nullptr;
            return;
        }
        root = VFSTONFS(mp)->nm_vnode;
    }
    ~TestMount() {
        if (mp == nullptr) return;
        EXPECT_EQ(mp->mnt_op->vfs_unmount(mp, MNT_FORCE), 0);
        vfs_destroy(mp);
    }
};

// One object the server knows: its handle and attributes.
struct Obj {
    std::vector<uint8_t> fh;
    Attr attr;
};

struct NfsVnops : ::testing::Test {
    nfs_host::Env env;
    nfs_host::Server srv;
    std::map<std::string, Obj> names;  // entries of every directory, by "dirtag/name"
    std::map<std::vector<uint8_t>, Attr*> by_fh;
    uint32_t granted = 0x3f;          // what ACCESS grants
    std::vector<uint8_t> lookup_fh_override;
    bool override_fh = false;
    kauth_cred_t cred = nullptr;  // the test thread's
    kauth_cred_t saved_cred = nullptr;

    void SetUp() override {
        world_up();
        kauth_test::models_up();
        cred = kauth_test::cred_of(1000);
        saved_cred = curlwp->l_cred;
        curlwp->l_cred = cred;
        srv.root_fh = fh_of(0x10);
        srv.root_attr.type = 2;
        srv.root_attr.mode = 040755;
        srv.root_attr.fileid = 2;
        by_fh[srv.root_fh] = &srv.root_attr;
        srv.on(3, kLookup, [this](Call& c, Reply& r) { answer_lookup(c, r); });
        srv.on(2, kLookup2, [this](Call& c, Reply& r) {
            const std::vector<uint8_t> dfh = c.args.fixed(32);
            const std::string name = c.args.str();
            auto it = names.find(std::string(dfh.begin(), dfh.end()) + "/" + name);
            if (it == names.end()) {
                r.status = NFSERR_NOENT;
                return;
            }
            r.fh2(it->second.fh).fattr2(it->second.attr);
        });
        srv.on(3, kGetattr, [this](Call& c, Reply& r) {
            auto it = by_fh.find(c.args.opaque());
            if (it == by_fh.end()) r.status = NFSERR_STALE;
            else r.fattr3(*it->second);
        });
        srv.on(3, kAccess, [this](Call& c, Reply& r) {
            auto it = by_fh.find(c.args.opaque());
            const uint32_t asked = c.args.u32();
            r.post_op_attr(it == by_fh.end() ? nullptr : it->second).u32(asked & granted);
        });
    }
    void TearDown() override {
        curlwp->l_cred = saved_cred;
        kauth_cred_free(cred);
    }

    // The entry "name" in the directory with handle dfh.
    Obj& add(const std::vector<uint8_t>& dfh, const std::string& name, uint8_t tag, uint32_t type) {
        Obj& o = names[std::string(dfh.begin(), dfh.end()) + "/" + name];
        o.fh = fh_of(tag);
        o.attr.type = type;
        // With the format bits, which version 2 takes the type from.
        o.attr.mode = type == 2 ? 040755 : type == 6 ? 0140644 : 0100644;
        o.attr.fileid = tag;
        o.attr.uid = 1000;
        by_fh[o.fh] = &o.attr;
        return o;
    }

    void answer_lookup(Call& c, Reply& r) {
        const std::vector<uint8_t> dfh = c.args.opaque();
        const std::string name = c.args.str();
        auto d = by_fh.find(dfh);
        const Attr* dattr = d == by_fh.end() ? nullptr : d->second;
        auto it = names.find(std::string(dfh.begin(), dfh.end()) + "/" + name);
        if (it == names.end()) {
            r.status = NFSERR_NOENT;
            r.post_op_attr(dattr);
            return;
        }
        r.fh3(override_fh ? lookup_fh_override : it->second.fh).post_op_attr(&it->second.attr).post_op_attr(dattr);
    }

    // VOP_LOOKUP of one component in the locked directory dvp.
    int lookup(struct vnode* dvp, const std::string& name, struct vnode** vpp, uint32_t op = NL_OP_LOOKUP,
               uint32_t flags = NL_LAST | NL_MAKE_ENTRY) {
        struct componentname cn{};
        cn.op = op;
        cn.flags = flags | (name == ".." ? NL_DOTDOT : 0);
        cn.cred = cred;
        cn.name = name.c_str();
        cn.namelen = name.size();
        *vpp = nullptr;
        return VOP_LOOKUP(dvp, vpp, &cn);
    }
};

// A mounted version 3 export with its root locked for the lookups.
struct NfsVnopsMounted : NfsVnops {
    TestMount* m = nullptr;
    struct vnode* root = nullptr;

    void SetUp() override {
        NfsVnops::SetUp();
        m = new TestMount(srv, 3);
        ASSERT_EQ(m->error, 0);
        root = m->root;
        vref(root);
        ASSERT_EQ(vn_lock(root, LK_EXCLUSIVE), 0);
    }
    void TearDown() override {
        if (root != nullptr) vput(root);
        delete m;
        NfsVnops::TearDown();
    }
    // The looked-up object, referenced, or null.
    struct vnode* get(struct vnode* dvp, const std::string& name) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(lookup(dvp, name, &vp), 0) << name;
        return vp;
    }
};

TEST_F(NfsVnopsMounted, DotAndOverlongNamesSendNothing) {
    const int before = srv.count(kLookup);
    struct vnode* vp = nullptr;
    EXPECT_EQ(lookup(root, ".", &vp), 0);
    EXPECT_EQ(vp, root);
    if (vp != nullptr) vrele(vp);
    EXPECT_EQ(lookup(root, ".", &vp, NL_OP_RENAME), EISDIR);
    EXPECT_EQ(vp, nullptr);
    EXPECT_EQ(lookup(root, std::string(256, 'n'), &vp), ENAMETOOLONG);
    EXPECT_EQ(lookup(root, std::string(256, 'n'), &vp, NL_OP_CREATE), ENAMETOOLONG);
    EXPECT_EQ(srv.count(kLookup), before);
    // 255 bytes is a name the server is asked about.
    EXPECT_EQ(lookup(root, std::string(255, 'n'), &vp), ENOENT);
    EXPECT_EQ(srv.count(kLookup), before + 1);
}

TEST_F(NfsVnopsMounted, NegativeEntryAnswersWithoutCall) {
    struct vnode* vp = nullptr;
    EXPECT_EQ(lookup(root, "missing", &vp), ENOENT);
    const int after_first = srv.count(kLookup);
    EXPECT_EQ(lookup(root, "missing", &vp), ENOENT);
    EXPECT_EQ(lookup(root, "missing", &vp, NL_OP_CREATE), EJUSTRETURN);
    EXPECT_EQ(lookup(root, "missing", &vp, NL_OP_RENAME), EJUSTRETURN);
    EXPECT_EQ(srv.count(kLookup), after_first);
    EXPECT_EQ(vp, nullptr);
    // A create's miss makes no negative entry: the name is about to exist.
    EXPECT_EQ(lookup(root, "new", &vp, NL_OP_CREATE), EJUSTRETURN);
    EXPECT_EQ(lookup(root, "new", &vp, NL_OP_CREATE), EJUSTRETURN);
    EXPECT_EQ(srv.count(kLookup), after_first + 2);
    // Read-only: a missing last component cannot be made.
    m->mp->mnt_flag |= MNT_RDONLY;
    EXPECT_EQ(lookup(root, "missing", &vp, NL_OP_CREATE), EROFS);
    EXPECT_EQ(lookup(root, "missing", &vp, NL_OP_DELETE), EROFS);
    m->mp->mnt_flag &= ~MNT_RDONLY;
}

// A cached name is used while the directory's modification time and the
// object's change time are what they were when it was entered.
TEST_F(NfsVnopsMounted, NameCacheTrustedWhileTimesUnchanged) {
    struct Row {
        const char* what;
        bool dir_mtime, obj_ctime, obj_mtime;
        int calls;
    };
    const Row rows[] = {
        {"nothing changed", false, false, false, 0},
        {"object's data changed (mtime only)", false, false, true, 0},
        {"directory changed", true, false, false, 1},
        {"object's attributes changed", false, true, false, 1},
    };
    uint8_t tag = 0x40;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = std::string("f") + static_cast<char>('a' + (tag & 0xf));
        Obj& o = add(srv.root_fh, name, tag++, 1);
        struct vnode* first = get(root, name);
        ASSERT_NE(first, nullptr);
        const int before = srv.count(kLookup);
        if (row.dir_mtime) srv.root_attr.mtime_s++;
        if (row.obj_ctime) o.attr.ctime_s++;
        if (row.obj_mtime) o.attr.mtime_s++;
        // Both attribute caches expire, so the new times are seen.
        VTONFS(root)->n_attrstamp = 0;
        VTONFS(first)->n_attrstamp = 0;
        struct vnode* again = get(root, name);
        EXPECT_EQ(again, first);
        EXPECT_EQ(srv.count(kLookup) - before, row.calls);
        if (again != nullptr) vrele(again);
        vrele(first);
    }
}

TEST_F(NfsVnopsMounted, DirectoryChangePurgesItsEntriesOnce) {
    Obj& d = add(srv.root_fh, "d", 0x20, 2);
    add(srv.root_fh, "a", 0x21, 1);
    add(d.fh, "x", 0x22, 1);
    struct vnode* dvp = get(root, "d");
    struct vnode* a = get(root, "a");
    ASSERT_NE(dvp, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(vn_lock(dvp, LK_EXCLUSIVE), 0);
    struct vnode* x = get(dvp, "x");
    ASSERT_NE(x, nullptr);
    (void)VOP_UNLOCK(dvp);

    srv.root_attr.mtime_s += 10;
    VTONFS(root)->n_attrstamp = 0;
    int before = srv.count(kLookup);
    struct vnode* a2 = get(root, "a");  // finds the change: purges, asks
    EXPECT_EQ(srv.count(kLookup) - before, 1);
    // The purge took "d" away too, and the directory's time was renewed by
    // the entry just made: "a" is trusted again.
    before = srv.count(kLookup);
    struct vnode* a3 = get(root, "a");
    struct vnode* d2 = get(root, "d");
    EXPECT_EQ(srv.count(kLookup) - before, 1);
    EXPECT_EQ(a3, a);
    EXPECT_EQ(d2, dvp);
    for (struct vnode* vp : {a2, a3, d2, x, a, dvp})
        if (vp != nullptr) vrele(vp);
}

TEST_F(NfsVnopsMounted, DotDotFromASubdirectory) {
    Obj& d = add(srv.root_fh, "d", 0x30, 2);
    Obj& up = names[std::string(d.fh.begin(), d.fh.end()) + "/.."];
    up.fh = srv.root_fh;
    up.attr = srv.root_attr;
    struct vnode* dvp = get(root, "d");
    ASSERT_NE(dvp, nullptr);
    vput(root);  // the parent is locked by the lookup, not by us
    root = nullptr;
    ASSERT_EQ(vn_lock(dvp, LK_EXCLUSIVE), 0);
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass == 0 ? "asked" : "cached");
        const int before = srv.count(kLookup);
        struct vnode* vp = nullptr;
        ASSERT_EQ(lookup(dvp, "..", &vp), 0);
        EXPECT_EQ(vp, m->root);
        EXPECT_EQ(srv.count(kLookup) - before, pass == 0 ? 1 : 0);
        EXPECT_EQ(VOP_ISLOCKED(dvp), LK_EXCLUSIVE);
        EXPECT_EQ(VOP_ISLOCKED(vp), 0);
        vrele(vp);
    }
    vput(dvp);
}

// A ".." lookup unlocks the directory while it waits for the parent's
// lock, whether the server or the name cache named the parent; a forced
// unmount that revokes the directory in that window ends the lookup with
// the dead vnode's error and leaves the parent unheld.
TEST_F(NfsVnopsMounted, DotDotOfADirectoryRevokedMeanwhile) {
    struct Row {
        const char* what;
        const char* name;
        uint8_t tag;
        bool cached;
    };
    const Row rows[] = {{"asked", "d", 0x38, false}, {"cached", "e", 0x39, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Obj& d = add(srv.root_fh, row.name, row.tag, 2);
        Obj& up = names[std::string(d.fh.begin(), d.fh.end()) + "/.."];
        up.fh = srv.root_fh;
        up.attr = srv.root_attr;
        struct Job {
            NfsVnopsMounted* t;
            struct vnode* dvp;
            struct vnode* vp = nullptr;
            int error = -1;
        } job{this, get(root, row.name)};
        ASSERT_NE(job.dvp, nullptr);
        if (row.cached) {
            (void)VOP_UNLOCK(root);
            (void)vn_lock(job.dvp, LK_EXCLUSIVE | LK_RETRY);
            struct vnode* parent = get(job.dvp, "..");
            if (parent != nullptr) vrele(parent);
            (void)VOP_UNLOCK(job.dvp);
            (void)vn_lock(root, LK_EXCLUSIVE | LK_RETRY);
        }
        const int before = srv.count(kLookup);
        // The root stays locked here, so the lookup's lock of it waits.
        struct lwp* l = host::thread_start(
            "lookup", [](void* arg) {
                auto* j = static_cast<Job*>(arg);
                (void)vn_lock(j->dvp, LK_EXCLUSIVE | LK_RETRY);
                j->error = j->t->lookup(j->dvp, "..", &j->vp);
                vput(j->dvp);  // the reference get() gave
            },
            &job, PRI_KERNEL);
        host::run_ready();
        EXPECT_FALSE(host::thread_done(l));
        vref(job.dvp);
        vgone(job.dvp);  // takes the lock once the lookup let it go
        (void)VOP_UNLOCK(root);
        nfs_host::join({l});
        EXPECT_EQ(job.error, ENOENT);
        EXPECT_EQ(job.vp, nullptr);
        EXPECT_EQ(srv.count(kLookup) - before, row.cached ? 0 : 1);
        // Nothing of the lookup holds the root any more.
        EXPECT_EQ(vn_lock(root, LK_EXCLUSIVE | LK_NOWAIT), 0);
    }
}

// Malformed LOOKUP answers end in errors, and nothing stays cached.
TEST_F(NfsVnopsMounted, BadLookupHandles) {
    struct Row {
        const char* what;
        std::vector<uint8_t> fh;
        uint32_t op;
        int error;
    };
    add(srv.root_fh, "x", 0x50, 1);
    const Row rows[] = {
        {"the directory's own handle", srv.root_fh, NL_OP_LOOKUP, EBADRPC},
        {"the directory's own handle, renaming", srv.root_fh, NL_OP_RENAME, EISDIR},
        {"an empty handle", {}, NL_OP_LOOKUP, EBADRPC},
        {"a 65-byte handle", fh_of(0x60, 65), NL_OP_LOOKUP, EBADRPC},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        override_fh = true;
        lookup_fh_override = row.fh;
        struct vnode* vp = nullptr;
        EXPECT_EQ(lookup(root, "x", &vp, row.op), row.error);
        EXPECT_EQ(vp, nullptr);
        // The next good answer is asked for, not taken from a cache.
        override_fh = false;
        const int before = srv.count(kLookup);
        ASSERT_EQ(lookup(root, "x", &vp), 0);
        EXPECT_EQ(srv.count(kLookup) - before, 1);
        vrele(vp);
        cache_purge(root);
    }
}

TEST_F(NfsVnopsMounted, LookitupMovesANodeToItsNewHandle) {
    Obj& o = add(srv.root_fh, "s", 0x70, 1);
    struct vnode* vp = get(root, "s");
    ASSERT_NE(vp, nullptr);
    struct nfs_node* np = VTONFS(vp);
    const std::vector<uint8_t> old_fh = o.fh;

    // The same handle again: nothing to move.
    EXPECT_EQ(nfs_lookitup(root, "s", 1, cred, curlwp, &np), 0);
    EXPECT_EQ(np, VTONFS(vp));

    o.fh = fh_of(0x90);
    by_fh[o.fh] = &o.attr;
    EXPECT_EQ(nfs_lookitup(root, "s", 1, cred, curlwp, &np), 0);
    EXPECT_EQ(np, VTONFS(vp));
    ASSERT_EQ(np->n_fhsize, 32);
    EXPECT_EQ(memcmp(np->n_fhp, o.fh.data(), 32), 0);
    struct vnode* found = nullptr;
    ASSERT_EQ(vcache_get(m->mp, o.fh.data(), o.fh.size(), &found), 0);
    EXPECT_EQ(found, vp);
    vrele(found);
    // The old key is free: it names a new vnode now.
    ASSERT_EQ(vcache_get(m->mp, old_fh.data(), old_fh.size(), &found), 0);
    EXPECT_NE(found, vp);
    vrele(found);
    vrele(vp);

    // Without a node only the answer counts; with an empty pointer the
    // node comes back locked.
    EXPECT_EQ(nfs_lookitup(root, "nothere", 7, cred, curlwp, nullptr), ENOENT);
    struct nfs_node* fetched = nullptr;
    ASSERT_EQ(nfs_lookitup(root, "s", 1, cred, curlwp, &fetched), 0);
    ASSERT_NE(fetched, nullptr);
    EXPECT_EQ(NFSTOV(fetched), vp);
    EXPECT_EQ(VOP_ISLOCKED(NFSTOV(fetched)), LK_EXCLUSIVE);
    vput(NFSTOV(fetched));
}

// Later I/O by other threads presents the credential of the last open
// for reading or writing; the node holds its own reference to it.
TEST_F(NfsVnopsMounted, OpenKeepsTheOpenersCredentials) {
    add(srv.root_fh, "c", 0x78, 1);
    struct vnode* vp = get(root, "c");
    ASSERT_NE(vp, nullptr);
    ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
    struct nfs_node* np = VTONFS(vp);
    kauth_cred_t reader = kauth_test::cred_of(2001);
    kauth_cred_t writer = kauth_test::cred_of(2002);
    ASSERT_EQ(VOP_OPEN(vp, FREAD, reader), 0);
    ASSERT_EQ(VOP_OPEN(vp, FWRITE, writer), 0);
    kauth_cred_free(reader);
    kauth_cred_free(writer);
    EXPECT_EQ(kauth_cred_geteuid(np->n_rcred), 2001u);
    EXPECT_EQ(kauth_cred_geteuid(np->n_wcred), 2002u);
    // Opening again with the same credential neither drops nor leaks it.
    ASSERT_EQ(VOP_OPEN(vp, FREAD | FWRITE, np->n_rcred), 0);
    EXPECT_EQ(kauth_cred_geteuid(np->n_rcred), 2001u);
    EXPECT_EQ(kauth_cred_geteuid(np->n_wcred), 2001u);
    vput(vp);
}

TEST_F(NfsVnopsMounted, GetattrCacheHitSendsNothing) {
    struct vattr va;
    VTONFS(root)->n_attrstamp = 0;
    const int before = srv.count(kGetattr);
    ASSERT_EQ(VOP_GETATTR(root, &va, cred), 0);
    EXPECT_EQ(srv.count(kGetattr), before + 1);
    EXPECT_EQ(va.va_type, VDIR);
    EXPECT_EQ(va.va_fileid, 2u);
    ASSERT_EQ(VOP_GETATTR(root, &va, cred), 0);
    EXPECT_EQ(srv.count(kGetattr), before + 1);
    // Open drops the cached attributes: the file may have changed.
    ASSERT_EQ(VOP_OPEN(root, FREAD, cred), 0);
    ASSERT_EQ(VOP_GETATTR(root, &va, cred), 0);
    EXPECT_GE(srv.count(kGetattr), before + 2);
}

// Two checks by a user within the time-out; the second is answered from
// the cache or asks again.
TEST_F(NfsVnopsMounted, AccessCache) {
    struct Row {
        const char* what;
        int first;
        uint32_t grant1;
        int first_result;
        int second;
        uid_t uid2;
        int advance;  // seconds
        int second_result;
        int calls;  // by the second check
    };
    const Row rows[] = {
        {"granted read, read again", VREAD, 0x3f, 0, VREAD, 1000, 0, 0, 0},
        {"granted read and write, read", VREAD | VWRITE, 0x3f, 0, VREAD, 1000, 0, 0, 0},
        {"refused write, read and write", VWRITE, 0x01, EACCES, VREAD | VWRITE, 1000, 0, EACCES, 0},
        {"refused write, read alone", VWRITE, 0x01, EACCES, VREAD, 1000, 0, 0, 1},
        {"granted read, another user", VREAD, 0x3f, 0, VREAD, 2000, 0, 0, 1},
        {"granted read, after the time-out", VREAD, 0x3f, 0, VREAD, 1000, 61, 0, 1},
        {"granted read, write asked", VREAD, 0x3f, 0, VWRITE, 1000, 0, 0, 1},
    };
    uint8_t tag = 0x80;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        add(srv.root_fh, std::string("g") + static_cast<char>('a' + (tag & 0xf)), tag, 1);
        struct vnode* vp = get(root, std::string("g") + static_cast<char>('a' + (tag & 0xf)));
        tag++;
        ASSERT_NE(vp, nullptr);
        ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
        granted = row.grant1;
        EXPECT_EQ(VOP_ACCESS(vp, row.first, cred), row.first_result);
        granted = 0x3f;
        const int before = srv.count(kAccess);
        time_uptime = time_uptime + row.advance;
        kauth_cred_t other = kauth_test::cred_of(row.uid2);
        EXPECT_EQ(VOP_ACCESS(vp, row.second, other), row.second_result);
        EXPECT_EQ(srv.count(kAccess) - before, row.calls);
        kauth_cred_free(other);
        vput(vp);
    }
}

// Grants made one after another add up: read, then write, then both
// together is answered from the cache.
TEST_F(NfsVnopsMounted, AccessGrantsAddUp) {
    add(srv.root_fh, "both", 0x9b, 1);
    struct vnode* vp = get(root, "both");
    ASSERT_NE(vp, nullptr);
    ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
    const int before = srv.count(kAccess);
    EXPECT_EQ(VOP_ACCESS(vp, VREAD, cred), 0);
    EXPECT_EQ(VOP_ACCESS(vp, VWRITE, cred), 0);
    EXPECT_EQ(srv.count(kAccess) - before, 2);
    EXPECT_EQ(VOP_ACCESS(vp, VREAD | VWRITE, cred), 0);
    EXPECT_EQ(srv.count(kAccess) - before, 2);
    vput(vp);
}

TEST_F(NfsVnopsMounted, WriteGrantOnReadOnlyMountIsNotCached) {
    add(srv.root_fh, "ro", 0x9a, 1);
    struct vnode* vp = get(root, "ro");
    ASSERT_NE(vp, nullptr);
    ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
    m->mp->mnt_flag |= MNT_RDONLY;
    const int before = srv.count(kAccess);
    EXPECT_EQ(VOP_ACCESS(vp, VWRITE, cred), EROFS);
    EXPECT_EQ(VOP_ACCESS(vp, VWRITE, cred), EROFS);
    EXPECT_EQ(srv.count(kAccess) - before, 2);
    m->mp->mnt_flag &= ~MNT_RDONLY;
    vput(vp);
}

// A 700-byte read of a directory is served as 512 bytes; the other 188
// are held back and given back in the residual count.
TEST_F(NfsVnopsMounted, ReaddirIn512BytePieces) {
    std::vector<nfs_host::Dirent> ents;
    for (int i = 0; i < 40; i++) {
        nfs_host::Dirent e{};
        e.fileid = uint64_t(100 + i);
        e.name = "entry" + std::to_string(i);
        e.cookie = uint64_t(i + 1);
        ents.push_back(e);
    }
    auto answer = [&](Call& c, Reply& r) {
        (void)c.args.opaque();
        const uint64_t cookie = c.args.u64();
        std::vector<nfs_host::Dirent> part;
        for (const auto& e : ents)
            if (e.cookie > cookie) part.push_back(e);
        r.readdir3(&srv.root_attr, 0x1234, part, true);
    };
    srv.on(3, kReaddir, answer);
    srv.on(3, kReaddirplus, [&](Call& c, Reply& r) { r.status = NFSERR_NOTSUPP; r.post_op_attr(nullptr); });

    std::vector<char> buf(700, 0);
    struct iovec iov = {buf.data(), buf.size()};
    struct uio uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = buf.size();
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    int eof = -1;
    int64_t* cookies = nullptr;
    int ncookies = -1;
    ASSERT_EQ(VOP_READDIR(root, &uio, cred, &eof, &cookies, &ncookies), 0);
    const size_t used = buf.size() - uio.uio_resid;
    EXPECT_GT(used, 0u);
    EXPECT_LE(used, 512u);
    EXPECT_EQ(eof, 0);
    // Every record handed out has its cookie, in order.
    size_t off = 0;
    int n = 0;
    while (off < used) {
        const auto* dp = reinterpret_cast<const struct dirent*>(buf.data() + off);
        ASSERT_GT(dp->d_reclen, 0);
        off += dp->d_reclen;
        n++;
    }
    EXPECT_EQ(off, used);
    ASSERT_EQ(ncookies, n);
    for (int i = 1; i < n; i++) EXPECT_LT(cookies[i - 1], cookies[i]);
    kern_free(cookies);

    // Less than one piece is refused.
    struct iovec small = {buf.data(), 511};
    uio.uio_iov = &small;
    uio.uio_iovcnt = 1;
    uio.uio_resid = 511;
    EXPECT_EQ(VOP_READDIR(root, &uio, cred, &eof, nullptr, nullptr), EINVAL);
    EXPECT_EQ(uio.uio_resid, 511u);
}

TEST_F(NfsVnopsMounted, WrongTypes) {
    add(srv.root_fh, "sock", 0xa0, 6);
    add(srv.root_fh, "file", 0xa1, 1);
    struct vnode* sock = get(root, "sock");
    struct vnode* file = get(root, "file");
    ASSERT_NE(sock, nullptr);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(vn_lock(sock, LK_EXCLUSIVE), 0);
    ASSERT_EQ(vn_lock(file, LK_EXCLUSIVE), 0);
    EXPECT_EQ(VOP_OPEN(sock, FREAD, cred), EACCES);
    char b[600];
    struct iovec iov = {b, sizeof b};
    struct uio uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = sizeof b;
    uio_setup_sysspace(&uio);
    EXPECT_EQ(VOP_READ(root, &uio, 0, cred), EISDIR);
    EXPECT_EQ(VOP_READLINK(file, &uio, cred), EPERM);
    int eof = 0;
    EXPECT_EQ(VOP_READDIR(file, &uio, cred, &eof, nullptr, nullptr), EPERM);
    EXPECT_EQ(VOP_FSYNC(root, cred, FSYNC_WAIT, 0, 0), 0);
    struct vnode* dev = nullptr;
    int64_t bn = 0;
    int run = 0;
    ASSERT_EQ(VOP_BMAP(file, 3, &dev, &bn, &run), 0);
    EXPECT_EQ(dev, file);
    EXPECT_EQ(bn, int64_t{3} << (m->mp->mnt_fs_bshift - m->mp->mnt_dev_bshift));
    EXPECT_EQ(run, 1048576);
    vput(sock);
    vput(file);
}

TEST_F(NfsVnops, Pathconf) {
    struct Row {
        int version;
        int name;
        uint64_t maxfilesize;  // set on the mount when not 0
        int error;
        register_t value;
        bool call;
    };
    const Row rows[] = {
        {3, 6, 0, 0, 512, false},                      // pipe buffer
        {3, 10, 0, 0, 1, false},                       // synchronous I/O
        {3, 1, 0, 0, 32767, true},                     // link maximum
        {3, 4, 0, 0, 255, true},                       // name maximum
        {3, 7, 0, 0, 1, true},                         // chown restricted
        {3, 8, 0, 0, 1, true},                         // no truncation
        {3, 11, 0, 0, 37, false},                      // file-size bits, the server's 2^36 - 1
        {3, 11, 0x7fffffffffffffffull, 0, 64, false},  // and of 2^63 - 1
        {2, 1, 0, EINVAL, 0, false},
        {2, 11, 0, 0, 32, false},
        {3, 99, 0, EINVAL, 0, false},
    };
    srv.on(3, kFsinfo, [this](Call&, Reply& r) {
        r.post_op_attr(&srv.root_attr).u32(32768).u32(8192).u32(512).u32(32768).u32(8192).u32(512).u32(8192);
        r.u64((uint64_t{1} << 36) - 1).u32(1).u32(0).u32(0x1b);
    });
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "v" << row.version << " name " << row.name);
        TestMount mnt(srv, row.version);
        ASSERT_EQ(mnt.error, 0);
        if (row.maxfilesize != 0) VFSTONFS(mnt.mp)->nm_maxfilesize = row.maxfilesize;
        ASSERT_EQ(vn_lock(mnt.root, LK_EXCLUSIVE), 0);
        const int before = srv.count(kPathconf);
        register_t v = -1;
        EXPECT_EQ(VOP_PATHCONF(mnt.root, row.name, &v), row.error);
        if (row.error == 0) {
            EXPECT_EQ(v, row.value);
        }
        EXPECT_EQ(srv.count(kPathconf) - before, row.call ? 1 : 0);
        (void)VOP_UNLOCK(mnt.root);
    }
}

// A FIFO's data never reaches the server, so its times are kept here and
// sent with the last close (a SETATTR), unless others still use it or the
// mount is read-only.
TEST_F(NfsVnopsMounted, FifoCloseSendsItsLocalTimes) {
    struct Row {
        const char* what;
        uint16_t flags;
        bool extra_ref, rdonly;
        bool atime, mtime;  // set by the SETATTR sent; none sent when both false
    };
    const Row rows[] = {
        {"read and written", NN_ACCESSED | NN_UPDATED, false, false, true, true},
        {"read only", NN_ACCESSED, false, false, true, false},
        {"still open elsewhere", NN_ACCESSED | NN_UPDATED, true, false, false, false},
        {"read-only mount", NN_ACCESSED | NN_UPDATED, false, true, false, false},
        {"neither", 0, false, false, false, false},
    };
    Obj& f = add(srv.root_fh, "fifo", 0xc0, 7);
    f.attr.mode = 010644;
    std::vector<uint32_t> hows;  // atime and mtime discriminants of each SETATTR
    srv.on(3, kSetattr, [&](Call& c, Reply& r) {
        (void)c.args.opaque();
        for (int i = 0; i < 3; i++)
            if (c.args.u32() != 0) (void)c.args.u32();  // mode, uid, gid
        if (c.args.u32() != 0) (void)c.args.u64();      // size
        for (int i = 0; i < 2; i++) {
            const uint32_t how = c.args.u32();
            hows.push_back(how);
            if (how == 2) (void)c.args.u64();
        }
        r.wcc(nullptr, &f.attr);
    });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        hows.clear();
        struct vnode* vp = get(root, "fifo");
        ASSERT_NE(vp, nullptr);
        ASSERT_EQ(vp->v_type, VFIFO);
        ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
        struct nfs_node* np = VTONFS(vp);
        np->n_flag |= row.flags;
        if (row.extra_ref) vref(vp);
        if (row.rdonly) m->mp->mnt_flag |= MNT_RDONLY;
        EXPECT_EQ(VOP_CLOSE(vp, FREAD, cred), 0);
        m->mp->mnt_flag &= ~MNT_RDONLY;
        if (row.extra_ref) vrele(vp);
        if (row.atime || row.mtime) {
            ASSERT_EQ(hows.size(), 2u);
            EXPECT_EQ(hows[0] != 0, row.atime);
            EXPECT_EQ(hows[1] != 0, row.mtime);
        } else {
            EXPECT_TRUE(hows.empty());
        }
        EXPECT_EQ((np->n_flag & NN_CHANGED) != 0, row.flags != 0);
        np->n_flag &= ~(NN_ACCESSED | NN_UPDATED | NN_CHANGED);
        vput(vp);
    }
}

// An asynchronous write that failed leaves its error saved in the node
// (as the I/O threads leave it); the next close or fsync reports it, and
// only that one.
TEST_F(NfsVnops, SavedWriteErrorIsReportedOnce) {
    struct Row {
        const char* what;
        int version;
        bool fsync;
    };
    const Row rows[] = {
        {"close, version 3", 3, false},
        {"close, version 2", 2, false},
        {"fsync, version 3", 3, true},
    };
    add(srv.root_fh, "w", 0xb0, 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TestMount mnt(srv, row.version);
        ASSERT_EQ(mnt.error, 0);
        ASSERT_EQ(vn_lock(mnt.root, LK_EXCLUSIVE), 0);
        struct vnode* vp = nullptr;
        ASSERT_EQ(lookup(mnt.root, "w", &vp), 0);
        (void)VOP_UNLOCK(mnt.root);
        ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
        ASSERT_EQ(VOP_OPEN(vp, FREAD | FWRITE, cred), 0);
        struct nfs_node* np = VTONFS(vp);
        np->n_flag |= NN_MODIFIED | NN_WRITE_ERROR;
        np->n_error = ENOSPC;
        auto report = [&] { return row.fsync ? VOP_FSYNC(vp, cred, FSYNC_WAIT, 0, 0) : VOP_CLOSE(vp, FWRITE, cred); };
        EXPECT_EQ(report(), ENOSPC);
        EXPECT_EQ(np->n_flag & NN_WRITE_ERROR, 0);
        if (!row.fsync) {
            // The flush made the data the server's: attributes are asked
            // for afresh.
            EXPECT_EQ(np->n_flag & NN_MODIFIED, 0);
            EXPECT_EQ(np->n_attrstamp, 0);
        }
        EXPECT_EQ(report(), 0);
        vput(vp);
    }
}

}  // namespace
