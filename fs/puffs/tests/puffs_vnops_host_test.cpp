// The puffs vnode operations for names, attributes, open and close over
// the stand-in layers (fs/puffs/tests/puffs_vnops_fake.h): the gate for
// each operation a server lacks, lookup with its name cache and expired
// candidates, the undo of a node the kernel cannot take, hostile readdir
// answers, server results outside the errno range, access on a server
// without access, and the attribute cache.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <string.h>

#include "fs/puffs/puffs_sys.h"
#include "fs/puffs/tests/puffs_vnops_fake.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/clock_intr.h"
#include "sys/cons.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/malloc.h"
#include "sys/namei.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"
#include "uvm/uvm_pager.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/vfs_internal.h"

namespace {

using puffs_fake::srv;

// Root passes the vnode scope as the superuser model lets it: everything
// but executing a file without execute bits.
int root_vnode_cb(kauth_cred_t cred, kauth_action_t action, void*, void*, void*, void*, void*) {
    // Deferring leaves the decision to the other listeners on the vnode scope, so a caller who is
    // not root gets the ordinary owner and mode rules. A null credential is tested first because
    // kauth_cred_geteuid needs a real one.
    if (cred == nullptr || kauth_cred_geteuid(cred) != 0) return KA_DEFER;
    const auto bits = static_cast<uint32_t>(action);
    // Root is not allowed outright here: with the execute bit asked for and KAUTH_VNODE_IS_EXEC
    // absent the listener defers. The access row for uid 0 with VEXEC on a file of mode 0640 gets
    // its EACCES because of this.
    if ((bits & KAUTH_VNODE_EXECUTE) && !(bits & KAUTH_VNODE_IS_EXEC)) return KA_DEFER;
    return KA_ALLOW;
}

// Fixture that brings up the vnode layer, name cache and kauth models for each test but mounts
// nothing. Tests call mount() with the flags and operation mask they need. Those that loop over
// several mounts call down(env) at the end of each round, and TearDown unmounts the one that is
// left.
struct puffsvn : ::testing::Test {
    puffs_fake::mount_env env;
    kauth_cred_t user = nullptr;   // uid 100, the test files' owner
    kauth_cred_t other = nullptr;  // uid 200
    kauth_cred_t root = nullptr;
    kauth_listener_t root_listener = nullptr;
    int saved_desired = 0;
    // Owns the path strings that cn() points into. A deque does not move its elements when one is
    // appended, so earlier name pointers stay valid; a vector could move short strings on growth
    // and leave components pointing at freed memory.
    std::deque<std::string> held;

    void SetUp() override {
        saved_desired = desiredvnodes;
        // Set before vntblinit so that the vnode table comes up under the test's limit. The former
        // value is put back in TearDown, since the variable is shared by every test in the
        // process.
        desiredvnodes = 778;
        vntblinit();
        vfs_opv_init(vfs_special_vnodeopv_descs);
        vfs_test::namecache_up();
        host::run_ready();
        kauth_test::models_up();
        root_listener = kauth_listen_scope(KAUTH_SCOPE_VNODE, root_vnode_cb, nullptr);
        user = kauth_test::cred_of(100);
        other = kauth_test::cred_of(200);
        root = kauth_test::cred_of(0);
    }
    void TearDown() override {
        // The unmount comes first, while the listener, the credentials and the operation vectors
        // still exist. A test that has already unmounted relies on env.mp being null here, or the
        // mount would be taken down twice.
        if (env.mp != nullptr) puffs_fake::down(env);
        kauth_unlisten_scope(root_listener);
        kauth_cred_free(user);
        kauth_cred_free(other);
        kauth_cred_free(root);
        vfs_opv_free(vfs_special_vnodeopv_descs);
        desiredvnodes = saved_desired;
    }

    // Overwrites env without unmounting what it held, so a test that mounts again must call
    // down(env) first or lose its only handle on the earlier mount and root reference.
    void mount(uint32_t flags, std::initializer_list<int> ops) { env = puffs_fake::up(flags, ops); }
    struct puffs_mountinfo* pmp() { return env.pmp; }

    // A component of a path held by the fixture; the name is its first
    // len bytes (all of it by default).
    struct componentname cn(const std::string& path, uint32_t op, size_t len = std::string::npos) {
        // The component starts as the last one of its path, may enter the name cache and belongs
        // to uid 100. Tests change cred or flags afterwards where they need something else, as the
        // search-right test does with cred.
        struct componentname n{};
        n.op = op;
        n.flags = NL_LAST | NL_MAKE_ENTRY;
        n.cred = user;
        n.name = held.emplace_back(path).c_str();
        n.namelen = len == std::string::npos ? path.size() : len;
        return n;
    }
    // Runs the lookup under the exclusive directory lock and drops that lock afterwards, whatever
    // the result. On success the vnode in *vpp carries a reference that the caller has to release
    // with vrele.
    int lookup(struct vnode* dvp, struct componentname* n, struct vnode** vpp) {
        (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_LOOKUP(dvp, vpp, n);
        (void)VOP_UNLOCK(dvp);
        return error;
    }
    // Each call returns a reference of its own, which the test releases with vrele or hands to an
    // operation that consumes it.
    struct vnode* node(puffs_cookie_t ck, enum vtype t) { return puffs_fake::node(env.mp, ck, t); }

    // Answers every lookup with this cookie and type.
    void answer_lookup(puffs_cookie_t ck, enum vtype t, int rv = 0) {
        // The values are captured by copy because srv.answer outlives this call. Requests of other
        // types return early with pmh_rv untouched, so they count as successes.
        srv.answer = [ck, t, rv](struct puffs_msghdr* h, size_t) {
            if (h->pmh_type != PUFFS_VN_LOOKUP) return;
            auto* m = reinterpret_cast<struct puffs_vnmsg_lookup*>(h);
            h->pmh_rv = rv;
            m->pvnr_newnode = ck;
            m->pvnr_vtype = t;
            vattr_null(&m->pvnr_va);
            // The name is good for one second and the attributes for no time at all. The expiry
            // test depends on this second when it moves the clock two seconds on.
            m->pvnr_cn_ttl = {1, 0};
            m->pvnr_va_ttl = {0, 0};
        };
    }
};

// ---- the gate

struct gate_row {
    // One operation of the gate table: what to put in the mask, what the caller sees when it is
    // absent, and a call that sets up and releases its own vnodes so that a row can run on several
    // mounts.
    const char* name;
    int op;           // mask entry
    int lacking;      // the answer without the server's operation
    std::function<int(puffsvn&)> call;
};

// Makes "new" in the root directory: which is 0 for create, 1 for mknod, 2 for mkdir and 3 for
// symlink. The gate and the undo tests share it, so these numbers must agree with the rows of
// both.
int create_like(puffsvn& t, int which) {
    struct componentname n = t.cn("new", NL_OP_CREATE);
    struct vattr va;
    vattr_null(&va);
    va.va_type = which == 2 ? VDIR : VREG;
    va.va_mode = 0644;
    struct vnode* vp = nullptr;
    struct vnode* dvp = t.env.root;
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    char target[] = "t";
    int error = 0;
    switch (which) {
    case 0: error = VOP_CREATE(dvp, &vp, &n, &va); break;
    case 1: va.va_type = VCHR; error = VOP_MKNOD(dvp, &vp, &n, &va); break;
    case 2: error = VOP_MKDIR(dvp, &vp, &n, &va); break;
    default: error = VOP_SYMLINK(dvp, &vp, &n, &va, target); break;
    }
    (void)VOP_UNLOCK(dvp);
    // vp stays null when the creation fails, hence the test. The directory was unlocked just above
    // and has no extra reference to lose, because creations leave the caller's directory lock and
    // reference in place, unlike remove and rmdir.
    if (vp != nullptr) vrele(vp);
    return error;
}

int unlink_like(puffsvn& t, bool dir) {
    struct vnode* vp = t.node(40, dir ? VDIR : VREG);
    struct vnode* dvp = t.env.root;
    struct componentname n = t.cn("f", NL_OP_DELETE);
    // Remove and rmdir consume a lock and a reference on both vnodes. The extra reference on the
    // root is the one they use up, so the one held by env survives; the node gives up the
    // reference from t.node(), and nothing is released after the call.
    vref(dvp);
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    return dir ? VOP_RMDIR(dvp, vp, &n) : VOP_REMOVE(dvp, vp, &n);
}

// Runs f on the node with cookie 41 and drops the node's reference afterwards. So f must leave
// that reference alone, which rules out operations that consume the vnode they are given, such as
// remove and rename.
int on_file(puffsvn& t, const std::function<int(struct vnode*)>& f, enum vtype type = VREG) {
    struct vnode* vp = t.node(41, type);
    const int error = f(vp);
    vrele(vp);
    return error;
}

// Reads from offset 0 into one kernel buffer, asking for no cookies. The uio is zeroed first, so
// the offset needs no line of its own; uio_setup_sysspace marks buf as kernel memory, without
// which the copy would treat it as a user address.
int read_dir(struct vnode* vp, int* eof, char* buf, size_t len) {
    struct iovec iov = {buf, len};
    struct uio uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = len;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    return VOP_READDIR(vp, &uio, nullptr, eof, nullptr, nullptr);
}

const std::vector<gate_row>& gate_rows() {
    // The op column serves twice, as the mask entry and as the message type searched for in the
    // log. That is why getpages is listed under PUFFS_VN_READ: pages are filled by read requests.
    // Close and seek are the rows that answer 0 when the server lacks them.
    static const std::vector<gate_row> rows = {
        {"create", PUFFS_VN_CREATE, EOPNOTSUPP, [](puffsvn& t) { return create_like(t, 0); }},
        {"mknod", PUFFS_VN_MKNOD, EOPNOTSUPP, [](puffsvn& t) { return create_like(t, 1); }},
        {"mkdir", PUFFS_VN_MKDIR, EOPNOTSUPP, [](puffsvn& t) { return create_like(t, 2); }},
        {"symlink", PUFFS_VN_SYMLINK, EOPNOTSUPP, [](puffsvn& t) { return create_like(t, 3); }},
        {"remove", PUFFS_VN_REMOVE, EOPNOTSUPP, [](puffsvn& t) { return unlink_like(t, false); }},
        {"rmdir", PUFFS_VN_RMDIR, EOPNOTSUPP, [](puffsvn& t) { return unlink_like(t, true); }},
        {"link", PUFFS_VN_LINK, EOPNOTSUPP,
         [](puffsvn& t) {
             struct componentname n = t.cn("l", NL_OP_CREATE);
             // VOP_LINK releases the directory it is given, lock and reference, so it gets a
             // reference of its own. The file's reference is not consumed and on_file drops it.
             vref(t.env.root);
             (void)vn_lock(t.env.root, LK_EXCLUSIVE | LK_RETRY);
             return on_file(t, [&](struct vnode* vp) { return VOP_LINK(t.env.root, vp, &n); });
         }},
        {"rename", PUFFS_VN_RENAME, EOPNOTSUPP,
         [](puffsvn& t) {
             struct componentname from = t.cn("a", NL_OP_DELETE);
             struct componentname to = t.cn("b", NL_OP_RENAME);
             struct vnode* vp = t.node(42, VREG);
             // The root is both source and target directory, and rename releases each of the two,
             // so it needs two references but only one lock. The node's reference from t.node() is
             // consumed as well; the null vnode means that "b" does not exist yet.
             vref(t.env.root);
             vref(t.env.root);
             (void)vn_lock(t.env.root, LK_EXCLUSIVE | LK_RETRY);
             return VOP_RENAME(t.env.root, vp, &from, t.env.root, nullptr, &to);
         }},
        {"getattr", PUFFS_VN_GETATTR, EOPNOTSUPP,
         [](puffsvn& t) {
             return on_file(t, [&](struct vnode* vp) {
                 struct vattr va;
                 return VOP_GETATTR(vp, &va, t.user);
             });
         }},
        {"setattr", PUFFS_VN_SETATTR, EOPNOTSUPP,
         [](puffsvn& t) {
             return on_file(t, [&](struct vnode* vp) {
                 struct vattr va;
                 // vattr_null marks every attribute as not set, so the request changes the mode
                 // and nothing else.
                 vattr_null(&va);
                 va.va_mode = 0600;
                 return VOP_SETATTR(vp, &va, t.user);
             });
         }},
        {"readdir", PUFFS_VN_READDIR, EOPNOTSUPP,
         [](puffsvn& t) {
             char buf[512];
             int eof = 0;
             return on_file(t, [&](struct vnode* vp) { return read_dir(vp, &eof, buf, sizeof buf); }, VDIR);
         }},
        {"readlink", PUFFS_VN_READLINK, EOPNOTSUPP,
         [](puffsvn& t) {
             return on_file(t, [&](struct vnode* vp) {
                 char buf[64];
                 struct iovec iov = {buf, sizeof buf};
                 struct uio uio{};
                 uio.uio_iov = &iov;
                 uio.uio_iovcnt = 1;
                 uio.uio_resid = sizeof buf;
                 uio.uio_rw = UIO_READ;
                 uio_setup_sysspace(&uio);
                 return VOP_READLINK(vp, &uio, t.user);
             }, VLNK);
         }},
        {"pathconf", PUFFS_VN_PATHCONF, EOPNOTSUPP,
         [](puffsvn& t) {
             return on_file(t, [](struct vnode* vp) {
                 register_t v = 0;
                 return VOP_PATHCONF(vp, 1, &v);
             });
         }},
        {"close", PUFFS_VN_CLOSE, 0,
         [](puffsvn& t) { return on_file(t, [&](struct vnode* vp) { return VOP_CLOSE(vp, FREAD, t.user); }); }},
        {"seek", PUFFS_VN_SEEK, 0,
         [](puffsvn& t) { return on_file(t, [&](struct vnode* vp) { return VOP_SEEK(vp, 0, 10, t.user); }); }},
        {"getpages", PUFFS_VN_READ, EOPNOTSUPP,
         [](puffsvn& t) {
             return on_file(t, [](struct vnode* vp) {
                 struct vm_page* pg = nullptr;
                 int count = 1;
                 // Getpages is entered with the interlock held and has to release it itself, also
                 // when the gate answers in place of the operation. A gate that merely returned an
                 // error would leave the mutex locked and the next user of the vnode stuck.
                 mutex_enter(vp->v_interlock);
                 const int error = VOP_GETPAGES(vp, 0, &pg, &count, 0, VM_PROT_READ, 0, 0);
                 // The interlock came back in both cases.
                 EXPECT_FALSE(mutex_owned(vp->v_interlock));
                 return error;
             });
         }},
    };
    return rows;
}

// Without the server's operation nothing of its type is sent and the
// table's answer comes back; with it (or with "all operations") the
// request goes to the server.
TEST_F(puffsvn, GateAnswersForEachMissingOperation) {
    // Each row runs on three mounts: an empty mask, a mask with just this operation, and an empty
    // mask with PUFFS_MNT_ALLOPS. The first must answer without a message, the other two must send
    // one.
    for (const gate_row& r : gate_rows()) {
        SCOPED_TRACE(r.name);
        mount(0, {});
        EXPECT_EQ(r.call(*this), r.lacking);
        EXPECT_TRUE(srv.of(r.op).empty());
        puffs_fake::down(env);

        for (uint32_t flags : {0u, PUFFS_MNT_ALLOPS}) {
            if (flags == 0) mount(0, {r.op});
            else mount(flags, {});
            (void)r.call(*this);
            // Only the sending counts here, so the result of the call was dropped: a reply with
            // nothing filled in need not be one the operation can use.
            EXPECT_FALSE(srv.of(r.op).empty()) << "flags " << flags;
            puffs_fake::down(env);
        }
    }
}

// No file offset is negative: refused before the server is asked, with or
// without the server's seek, as every other file system refuses it.
TEST_F(puffsvn, ASeekToANegativeOffsetIsRefused) {
    for (bool has : {false, true}) {
        SCOPED_TRACE(has);
        if (has) mount(0, {PUFFS_VN_SEEK});
        else mount(0, {});
        EXPECT_EQ(on_file(*this, [&](struct vnode* vp) { return VOP_SEEK(vp, 0, -1, user); }), EINVAL);
        EXPECT_TRUE(srv.of(PUFFS_VN_SEEK).empty());
        EXPECT_EQ(on_file(*this, [&](struct vnode* vp) { return VOP_SEEK(vp, 0, 4096, user); }), 0);
        // The valid offset succeeds either way, but only a server with seek hears of it. The
        // refused offset before it left no message, so the count is exactly 1 or 0.
        EXPECT_EQ(srv.of(PUFFS_VN_SEEK).size(), has ? 1u : 0u);
        puffs_fake::down(env);
    }
}

// ---- lookup

TEST_F(puffsvn, LookupDotIsTheDirectoryAndNotRenamed) {
    mount(0, {PUFFS_VN_LOOKUP});
    struct vnode* vp = nullptr;
    struct componentname dot = cn(".", NL_OP_LOOKUP);
    ASSERT_EQ(lookup(env.root, &dot, &vp), 0);
    EXPECT_EQ(vp, env.root);
    // Looking up "." hands out a further reference on the directory itself. Only that one is
    // dropped here; the one in env is needed until the unmount.
    vrele(vp);
    struct componentname rdot = cn(".", NL_OP_RENAME);
    EXPECT_EQ(lookup(env.root, &rdot, &vp), EISDIR);
    EXPECT_TRUE(srv.log.empty());
}

// A miss on the last component is EJUSTRETURN for create and rename, which tells the caller to go
// on and make the name, and ENOENT for a plain lookup. The first two misses leave no negative
// entry, so the third still reaches the server; the fourth is answered by the entry the third one
// made.
TEST_F(puffsvn, LookupMissJustReturnsForCreateAndCachesNegatives) {
    mount(0, {PUFFS_VN_LOOKUP});
    answer_lookup(0, VNON, ENOENT);
    struct vnode* vp = nullptr;
    struct componentname c = cn("x", NL_OP_CREATE);
    EXPECT_EQ(lookup(env.root, &c, &vp), EJUSTRETURN);
    struct componentname r = cn("x", NL_OP_RENAME);
    EXPECT_EQ(lookup(env.root, &r, &vp), EJUSTRETURN);
    struct componentname l = cn("x", NL_OP_LOOKUP);
    EXPECT_EQ(lookup(env.root, &l, &vp), ENOENT);
    EXPECT_EQ(srv.of(PUFFS_VN_LOOKUP).size(), 3u);
    EXPECT_EQ(lookup(env.root, &l, &vp), ENOENT);
    EXPECT_EQ(srv.of(PUFFS_VN_LOOKUP).size(), 3u) << "the negative entry answers";
}

// On a mount with name time limits an ENOENT is not remembered, so the same missing name costs one
// request per lookup: two lookups, two messages, where the mount in the test above would send one.
TEST_F(puffsvn, LookupWithTimeLimitsMakesNoNegativeEntries) {
    mount(PUFFS_MNT_NAME_TTL, {PUFFS_VN_LOOKUP});
    answer_lookup(0, VNON, ENOENT);
    struct vnode* vp = nullptr;
    struct componentname l = cn("x", NL_OP_LOOKUP);
    EXPECT_EQ(lookup(env.root, &l, &vp), ENOENT);
    EXPECT_EQ(lookup(env.root, &l, &vp), ENOENT);
    EXPECT_EQ(srv.of(PUFFS_VN_LOOKUP).size(), 2u);
}

// The same lookup runs twice. With the cache the second is answered locally, so one message goes
// out; with PUFFS_MNT_NONAMECACHE both are sent, yet the same cookie must still lead to the same
// vnode.
TEST_F(puffsvn, LookupHitsTheNameCacheUnlessTheMountHasNone) {
    for (uint32_t flags : {0u, PUFFS_MNT_NONAMECACHE}) {
        SCOPED_TRACE(flags);
        mount(flags, {PUFFS_VN_LOOKUP});
        answer_lookup(5, VREG);
        struct vnode* a = nullptr;
        struct vnode* b = nullptr;
        struct componentname l = cn("f", NL_OP_LOOKUP);
        ASSERT_EQ(lookup(env.root, &l, &a), 0);
        ASSERT_EQ(lookup(env.root, &l, &b), 0);
        EXPECT_EQ(a, b);
        EXPECT_EQ(VOP_ISLOCKED(a), 0) << "found vnodes come back unlocked";
        EXPECT_EQ(srv.of(PUFFS_VN_LOOKUP).size(), flags == 0 ? 1u : 2u);
        // The count follows the server's answers and not the callers' lookups: one request gives
        // 1, two give 2. The reclaim message carries such a number back, so a cache hit that
        // raised it would report more lookups than the server answered.
        EXPECT_EQ(VPTOPP(a)->pn_nlookup, flags == 0 ? 1 : 2);
        vrele(a);
        vrele(b);
        puffs_fake::down(env);
    }
}

// A name other than "." may not resolve to the directory being searched. The caller gets EPROTO
// with vp still null, and the server is told through an error report of the lookup kind.
TEST_F(puffsvn, LookupAnsweredWithTheDirectoryCookieIsAProtocolError) {
    mount(0, {PUFFS_VN_LOOKUP});
    answer_lookup(puffs_fake::kRootCookie, VDIR);
    struct vnode* vp = nullptr;
    struct componentname l = cn("f", NL_OP_LOOKUP);
    EXPECT_EQ(lookup(env.root, &l, &vp), EPROTO);
    EXPECT_EQ(vp, nullptr);
    ASSERT_EQ(srv.errors.size(), 1u);
    EXPECT_EQ(srv.errors[0].kind, ERRKIND_LOOKUP);
    EXPECT_EQ(srv.errors[0].text, "lookup produced parent cookie");
}

// A node the kernel cannot make from a lookup answer is given back to the
// server: no name to remove, but the reclaim with one lookup.
TEST_F(puffsvn, LookupOfABadNodeUndoesItAtTheServer) {
    // VBAD is a type no vnode can be made with. Inactive is in the mask, so the undo sends it
    // before the reclaim.
    mount(0, {PUFFS_VN_LOOKUP, PUFFS_VN_INACTIVE});
    answer_lookup(6, VBAD);
    struct vnode* vp = nullptr;
    struct componentname l = cn("f", NL_OP_LOOKUP);
    EXPECT_EQ(lookup(env.root, &l, &vp), EPROTO);
    EXPECT_TRUE(srv.of(PUFFS_VN_REMOVE).empty());
    ASSERT_EQ(srv.of(PUFFS_VN_INACTIVE).size(), 1u);
    // Reclaim is not in this mount's mask and is sent all the same. The undo does not depend on
    // the server listing it, since the server would otherwise keep a node that the kernel never
    // took.
    const auto reclaims = srv.of(PUFFS_VN_RECLAIM);
    ASSERT_EQ(reclaims.size(), 1u);
    EXPECT_EQ(reclaims[0]->cookie, 6u);
    EXPECT_EQ(reclaims[0]->as<puffs_vnmsg_reclaim>().pvnr_nlookup, 1);
}

// With time limits, a cached name whose time has passed is asked again:
// the same cookie keeps the vnode (with a grace period), another one
// replaces it and the candidate is let go.
TEST_F(puffsvn, LookupOfAnExpiredNameKeepsOrDropsTheCandidate) {
    // The first pass answers the repeated lookup with the old cookie 5, the second with cookie 6.
    // Both begin with a lookup that fills the cache and one that hits it, which proves that the
    // later request comes from the expiry alone.
    for (puffs_cookie_t again : {5u, 6u}) {
        SCOPED_TRACE(again);
        mount(PUFFS_MNT_NAME_TTL, {PUFFS_VN_LOOKUP});
        answer_lookup(5, VREG);
        struct vnode* first = nullptr;
        struct componentname l = cn("f", NL_OP_LOOKUP);
        ASSERT_EQ(lookup(env.root, &l, &first), 0);
        struct vnode* vp = nullptr;
        ASSERT_EQ(lookup(env.root, &l, &vp), 0);
        EXPECT_EQ(srv.of(PUFFS_VN_LOOKUP).size(), 1u) << "unexpired: the cache answers";
        vrele(vp);

        // The name was granted for one second, so two seconds of ticks put it past its time
        // without any waiting.
        hardclock_ticks = hardclock_ticks + 2 * hz;
        answer_lookup(again, VREG);
        ASSERT_EQ(lookup(env.root, &l, &vp), 0);
        EXPECT_EQ(srv.of(PUFFS_VN_LOOKUP).size(), 2u);
        EXPECT_EQ(vp == first, again == 5u);
        // The old vnode must come out of the second lookup with neither its vnode lock nor its
        // size mutex held, whether it was kept or replaced. It can still be examined after a
        // replacement because the test holds its own reference in first.
        EXPECT_EQ(VOP_ISLOCKED(first), 0);
        EXPECT_FALSE(mutex_owned(&VPTOPP(first)->pn_sizemtx));
        if (again == 5u) {
            // The grace period is counted from the tick of the answer. The exact comparison holds
            // only while nothing moves hardclock_ticks between the lookup and this line.
            EXPECT_EQ(VPTOPP(first)->pn_cn_grace, hardclock_ticks + 10 * puffs_sopreq_expire_timeout);
        }
        vrele(vp);
        vrele(first);
        puffs_fake::down(env);
    }
}

// The component is "a" of the path "a/bc", so 3 bytes follow it. A consume count of 2 is taken as
// it is, while 100 is cut to 3; otherwise the path walk would continue beyond the end of the
// string.
TEST_F(puffsvn, LookupTakesTheServersConsumeCountWithinThePath) {
    mount(0, {PUFFS_VN_LOOKUP});
    for (uint32_t consume : {2u, 100u}) {
        srv.answer = [consume](struct puffs_msghdr* h, size_t) {
            auto* m = reinterpret_cast<struct puffs_vnmsg_lookup*>(h);
            m->pvnr_newnode = 7;
            m->pvnr_vtype = VDIR;
            m->pvnr_cn.pkcn_consume = consume;
            m->pvnr_cn.pkcn_flags = 0;
        };
        struct vnode* vp = nullptr;
        struct componentname l = cn("a/bc", NL_OP_LOOKUP, 1);
        // Replacing the flags also drops NL_MAKE_ENTRY. Both rounds use the same mount and name,
        // and a cache entry from the first would answer the second without the server's count of
        // 100 ever being seen.
        l.flags = NL_REQUIRE_DIR;
        ASSERT_EQ(lookup(env.root, &l, &vp), 0);
        EXPECT_EQ(l.consumed, consume == 2u ? 2u : 3u);
        EXPECT_EQ(l.flags & NL_REQUIRE_DIR, 0u) << "the server's record lacks it";
        vrele(vp);
    }
}

// Finding "sub" records the root as its parent. The lookup of ".." is then served from pn_parent,
// so the message count stays at the 1 of the first lookup, and the parent comes back with its own
// reference for the test to drop.
TEST_F(puffsvn, LookupOfDotDotUsesTheRememberedParent) {
    mount(PUFFS_MNT_DOTDOT_CACHE, {PUFFS_VN_LOOKUP});
    answer_lookup(9, VDIR);
    struct vnode* sub = nullptr;
    struct componentname l = cn("sub", NL_OP_LOOKUP);
    ASSERT_EQ(lookup(env.root, &l, &sub), 0);
    EXPECT_EQ(VPTOPP(sub)->pn_parent, env.root);
    struct componentname dd = cn("..", NL_OP_LOOKUP);
    dd.flags |= NL_DOTDOT;
    struct vnode* up = nullptr;
    ASSERT_EQ(lookup(sub, &dd, &up), 0);
    EXPECT_EQ(up, env.root);
    EXPECT_EQ(srv.of(PUFFS_VN_LOOKUP).size(), 1u);
    vrele(up);
    vrele(sub);
}

TEST_F(puffsvn, LookupOfDotDotAtTheServerRelocksTheDirectory) {
    mount(0, {PUFFS_VN_LOOKUP});
    struct vnode* sub = node(9, VDIR);
    // The root's cookie is a proper answer here because the directory being searched is cookie 9.
    // It is a protocol error only when it names the directory of the lookup itself.
    answer_lookup(puffs_fake::kRootCookie, VDIR);
    struct componentname dd = cn("..", NL_OP_LOOKUP);
    dd.flags |= NL_DOTDOT;
    struct vnode* up = nullptr;
    (void)vn_lock(sub, LK_EXCLUSIVE | LK_RETRY);
    // Called directly and not through the fixture's lookup(), which would unlock sub before its
    // lock state could be checked. The caller unlocks sub after the call, so the operation must
    // return with that lock held while the parent comes back unlocked.
    ASSERT_EQ(VOP_LOOKUP(sub, &up, &dd), 0);
    EXPECT_EQ(VOP_ISLOCKED(sub), LK_EXCLUSIVE);
    EXPECT_EQ(VOP_ISLOCKED(up), 0);
    EXPECT_EQ(up, env.root);
    (void)VOP_UNLOCK(sub);
    vrele(up);
    vrele(sub);
}

// ---- undo of a node the kernel cannot take

struct undo_row {
    // Pairs a creation with the request that undoes it: a new directory is taken away with rmdir,
    // the other three kinds with remove.
    const char* name;
    int which;       // create_like's kinds
    int unlink_type; // the request that takes the name away
    const char* text;
};

// The server answers a creation with the root's cookie ("cookie exists"):
// the caller gets EPROTO, the server the undo: the name removed, an
// inactive on mounts that send inactive requests, the reclaim.
TEST_F(puffsvn, UndoAfterCookieExists) {
    const undo_row rows[] = {
        {"create", 0, PUFFS_VN_REMOVE, "callremove"}, {"mknod", 1, PUFFS_VN_REMOVE, "callremove"},
        {"mkdir", 2, PUFFS_VN_RMDIR, "callrmdir"},    {"symlink", 3, PUFFS_VN_REMOVE, "callremove"},
    };
    struct mount_kind {
        uint32_t flags;
        bool inactive_in_mask;
        bool sends_inactive;
    };
    // An inactive is expected when the operation is in the mask or PUFFS_MNT_ALLOPS is set, but
    // not with PUFFS_MNT_INACT_ONDEMAND, even though the mask has it. The third kind separates
    // "the server takes it" from "the mount sends it".
    const mount_kind kinds[] = {{0, false, false}, {0, true, true}, {PUFFS_MNT_INACT_ONDEMAND, true, false},
                                {PUFFS_MNT_ALLOPS, false, true}};
    for (const undo_row& r : rows) {
        for (const mount_kind& k : kinds) {
            SCOPED_TRACE(std::string(r.name) + " flags " + std::to_string(k.flags) + " inactive " +
                         std::to_string(k.inactive_in_mask));
            // Two named lists, because a braced list cannot be an operand of the conditional
            // operator. Neither holds remove, rmdir or reclaim, yet the undo must send them.
            std::initializer_list<int> with = {PUFFS_VN_CREATE, PUFFS_VN_MKNOD, PUFFS_VN_MKDIR, PUFFS_VN_SYMLINK,
                                               PUFFS_VN_INACTIVE};
            std::initializer_list<int> without = {PUFFS_VN_CREATE, PUFFS_VN_MKNOD, PUFFS_VN_MKDIR,
                                                  PUFFS_VN_SYMLINK};
            mount(k.flags, k.inactive_in_mask ? with : without);
            srv.answer = [](struct puffs_msghdr* h, size_t) {
                const int t = h->pmh_type;
                // Symlink has a message layout of its own. The cast for the other three relies on
                // mknod and mkdir keeping pvnr_newnode where create has it, so a change to one of
                // those messages must be followed here.
                if (t == PUFFS_VN_SYMLINK) reinterpret_cast<puffs_vnmsg_symlink*>(h)->pvnr_newnode = 1;
                else if (t == PUFFS_VN_CREATE || t == PUFFS_VN_MKNOD || t == PUFFS_VN_MKDIR)
                    reinterpret_cast<puffs_vnmsg_create*>(h)->pvnr_newnode = 1;
            };
            EXPECT_EQ(create_like(*this, r.which), EPROTO);
            ASSERT_FALSE(srv.errors.empty());
            EXPECT_EQ(srv.errors[0].text, "cookie exists");
            const auto unlinks = srv.of(r.unlink_type);
            ASSERT_EQ(unlinks.size(), 1u);
            EXPECT_EQ(unlinks[0]->cookie, puffs_fake::kRootCookie) << "sent about the directory";
            // The target is the root's cookie too, because the server named the root as the new
            // node. Reading an rmdir message as puffs_vnmsg_remove relies on the two sharing the
            // layout of this field and the name.
            EXPECT_EQ(unlinks[0]->as<puffs_vnmsg_remove>().pvnr_cookie_targ, puffs_fake::kRootCookie);
            EXPECT_STREQ(unlinks[0]->as<puffs_vnmsg_remove>().pvnr_cn.pkcn_name, "new");
            EXPECT_EQ(srv.of(PUFFS_VN_INACTIVE).size(), k.sends_inactive ? 1u : 0u);
            const auto reclaims = srv.of(PUFFS_VN_RECLAIM);
            ASSERT_EQ(reclaims.size(), 1u);
            EXPECT_EQ(reclaims[0]->as<puffs_vnmsg_reclaim>().pvnr_nlookup, 1);
            // In that order: the name, the node's use, the node.
            EXPECT_EQ(srv.log.back().type, PUFFS_VN_RECLAIM);
            puffs_fake::down(env);
        }
    }
}

// A creation answered with the cookie of a node the kernel already has is
// "cookie exists" too.
TEST_F(puffsvn, UndoAfterACookieInUse) {
    // Only create is in the mask; the remove and the reclaim of the undo go out regardless. The
    // reference in live keeps cookie 30 in use while the server hands it out a second time.
    mount(0, {PUFFS_VN_CREATE});
    struct vnode* live = node(30, VREG);
    srv.answer = [](struct puffs_msghdr* h, size_t) {
        if (h->pmh_type == PUFFS_VN_CREATE) reinterpret_cast<puffs_vnmsg_create*>(h)->pvnr_newnode = 30;
    };
    EXPECT_EQ(create_like(*this, 0), EPROTO);
    EXPECT_EQ(srv.of(PUFFS_VN_REMOVE).size(), 1u);
    EXPECT_EQ(srv.of(PUFFS_VN_RECLAIM).size(), 1u);
    vrele(live);
}

// ---- rename and link

// Rename takes every vnode it is given; with the parent cache the node's
// parent becomes the target directory.  Across mounts nothing is sent.
TEST_F(puffsvn, RenameReleasesEverythingAndFollowsTheParent) {
    mount(PUFFS_MNT_DOTDOT_CACHE, {PUFFS_VN_RENAME});
    struct vnode* fvp = node(42, VREG);
    struct vnode* tdvp = node(43, VDIR);
    struct vnode* tvp = node(44, VREG);
    // Counted before the extra references below, which rename is expected to consume. The root
    // must return to exactly this number, and the references kept in fvp, tdvp and tvp allow the
    // vnodes to be examined after the call.
    const unsigned root_refs = env.root->v_usecount;
    const unsigned target_refs = tdvp->v_usecount;
    struct componentname from = cn("a", NL_OP_DELETE);
    struct componentname to = cn("b", NL_OP_RENAME);
    vref(env.root);
    vref(fvp);
    vref(tdvp);
    vref(tvp);
    (void)vn_lock(tdvp, LK_EXCLUSIVE | LK_RETRY);
    (void)vn_lock(tvp, LK_EXCLUSIVE | LK_RETRY);
    ASSERT_EQ(VOP_RENAME(env.root, fvp, &from, tdvp, tvp, &to), 0);
    const auto sent = srv.of(PUFFS_VN_RENAME);
    ASSERT_EQ(sent.size(), 1u);
    // This refers to bytes inside srv.log, so neither m nor the pointers in sent may be used after
    // the srv.clear() further down.
    const auto& m = sent[0]->as<puffs_vnmsg_rename>();
    EXPECT_EQ(sent[0]->cookie, puffs_fake::kRootCookie);
    EXPECT_EQ(m.pvnr_cookie_src, 42u);
    EXPECT_EQ(m.pvnr_cookie_targ, 44u);
    EXPECT_EQ(m.pvnr_cookie_targdir, 43u);
    EXPECT_STREQ(m.pvnr_cn_targ.pkcn_name, "b");
    EXPECT_EQ(VPTOPP(fvp)->pn_parent, tdvp);
    EXPECT_EQ(env.root->v_usecount, root_refs);
    EXPECT_EQ(tdvp->v_usecount, target_refs + 1) << "one more: the moved node's parent";
    EXPECT_EQ(VOP_ISLOCKED(tdvp), 0);
    EXPECT_EQ(VOP_ISLOCKED(tvp), 0);

    puffs_fake::mount_env other = puffs_fake::up(0, {PUFFS_VN_RENAME});
    // Drops the rename that was sent above, so that the empty check after the attempt across
    // mounts speaks for that attempt alone.
    srv.clear();
    vref(env.root);
    vref(fvp);
    vref(other.root);
    (void)vn_lock(other.root, LK_EXCLUSIVE | LK_RETRY);
    // The refusal consumes the vnodes just as a success does. An early return that skipped the
    // release would leave the target directory locked, and the unmount of the second mount follows
    // right after.
    EXPECT_EQ(VOP_RENAME(env.root, fvp, &from, other.root, nullptr, &to), EXDEV);
    EXPECT_TRUE(srv.of(PUFFS_VN_RENAME).empty());
    EXPECT_EQ(VOP_ISLOCKED(other.root), 0);
    puffs_fake::down(other);
    vrele(tvp);
    vrele(tdvp);
    vrele(fvp);
}

// Link takes the directory, not the node; a failure leaves the times alone.
TEST_F(puffsvn, LinkReleasesTheDirectoryOnly) {
    mount(0, {PUFFS_VN_LINK});
    struct vnode* vp = node(45, VREG);
    const unsigned root_refs = env.root->v_usecount;
    const unsigned node_refs = vp->v_usecount;
    for (int rv : {0, EMLINK}) {
        SCOPED_TRACE(rv);
        srv.answer = [rv](struct puffs_msghdr* h, size_t) { h->pmh_rv = rv; };
        // Cleared in each round, or the mark left by the successful link would still be there in
        // the EMLINK round and hide a failure that wrongly touches the change time.
        VPTOPP(vp)->pn_stat &= ~PN_MC_CTIME;
        struct componentname n = cn("l", NL_OP_CREATE);
        vref(env.root);
        (void)vn_lock(env.root, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(VOP_LINK(env.root, vp, &n), rv);
        EXPECT_EQ(env.root->v_usecount, root_refs);
        EXPECT_EQ(vp->v_usecount, node_refs);
        EXPECT_EQ(VOP_ISLOCKED(env.root), 0);
        EXPECT_EQ((VPTOPP(vp)->pn_stat & PN_MC_CTIME) != 0, rv == 0);
        EXPECT_EQ(srv.log.back().as<puffs_vnmsg_link>().pvnr_cookie_targ, 45u);
    }
    vrele(vp);
}

// ---- readdir

struct dirent_bytes {
    // Builds the raw directory data a server would return, record after record, including records
    // that are deliberately malformed. Calls can be chained because each returns the builder.
    std::vector<uint8_t> b;
    // One record: length, name length, name.
    dirent_bytes& add(uint16_t reclen, uint16_t namlen, const char* name) {
        // The record is zero-filled, so padding and the name's terminator are there whenever
        // reclen leaves room. reclen has to be at least 8, because the inode number is copied in
        // without a check.
        std::vector<uint8_t> r(reclen, 0);
        const size_t hdr = offsetof(struct dirent, d_name);
        uint64_t ino = 3;
        memcpy(r.data(), &ino, sizeof ino);
        if (reclen >= 12) {
            memcpy(r.data() + offsetof(struct dirent, d_reclen), &reclen, 2);
            memcpy(r.data() + offsetof(struct dirent, d_namlen), &namlen, 2);
        }
        // Copying stops at the end of the record and not at namlen. A record can thus claim a name
        // that does not properly fit without the builder writing past its own buffer.
        for (size_t i = 0; name[i] != '\0' && hdr + i < reclen; i++) r[hdr + i] = static_cast<uint8_t>(name[i]);
        b.insert(b.end(), r.begin(), r.end());
        return *this;
    }
    dirent_bytes& raw(std::initializer_list<uint8_t> bytes) {
        b.insert(b.end(), bytes);
        return *this;
    }
};

struct readdir_row {
    const char* name;
    dirent_bytes ents;
    // Added to the room the answer reports as left. The "resid grew" row gives no entries and
    // claims one byte more than was asked for, which would mean that a negative amount had been
    // used.
    int extra_resid;  // the answer claims this much more room left
    int error;
};

TEST_F(puffsvn, ReaddirRefusesEntriesReadersCannotWalk) {
    // Each bad row breaks one rule of walking the records. A zero length would keep a reader on
    // the same record for ever, 8 trailing bytes cannot hold a header, and three name bytes with
    // their terminator do not fit in 16. Length 20 passes and 18 does not.
    const readdir_row rows[] = {
        {"sound", dirent_bytes().add(16, 1, "a").add(20, 5, "bcdef"), 0, 0},
        {"zero length", dirent_bytes().add(16, 1, "a").raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0,
         EPROTO},
        {"past the end", dirent_bytes().add(16, 1, "a").add(16, 1, "b"), 0, 0},
        {"misaligned", dirent_bytes().add(18, 1, "a"), 0, EPROTO},
        {"name too long", dirent_bytes().add(16, 3, "abc"), 0, EPROTO},
        {"short header", dirent_bytes().add(16, 1, "a").raw({1, 2, 3, 4, 5, 6, 7, 8}), 0, EPROTO},
        {"resid grew", dirent_bytes(), 1, EPROTO},
    };
    for (const readdir_row& r : rows) {
        SCOPED_TRACE(r.name);
        mount(0, {PUFFS_VN_READDIR});
        const std::vector<uint8_t> ents = r.ents.b;
        // This row's error column is not used: the check after the read expects EPROTO for it. The
        // records themselves are well formed, and the fault is made in the answer by reporting
        // fewer bytes than they need.
        const bool overrun = std::string(r.name) == "past the end";
        srv.answer = [&](struct puffs_msghdr* h, size_t buflen) {
            auto* m = reinterpret_cast<struct puffs_vnmsg_readdir*>(h);
            // The entries start pvnr_dentoff bytes behind the fixed message, in the same buffer.
            // The bound is checked before the copy so that a longer row fails the test rather than
            // overwriting memory.
            ASSERT_LE(sizeof *m + m->pvnr_dentoff + ents.size(), buflen);
            if (!ents.empty()) memcpy(reinterpret_cast<uint8_t*>(m) + sizeof *m + m->pvnr_dentoff, ents.data(), ents.size());
            // "past the end": the last record claims 16 bytes of the 8 given.
            const size_t given = overrun ? ents.size() - 8 : ents.size();
            // The kernel takes the bytes used as the room asked for minus the room left. The sound
            // row gives 16 + 20 = 36 bytes and lowers the resid by 36. "past the end" holds 32 but
            // lowers it by 24, so its second record has 8 of its 16 bytes.
            m->pvnr_resid = static_cast<uint32_t>(m->pvnr_resid - given + r.extra_resid);
            m->pvnr_offset = 77;
        };
        struct vnode* vp = node(50, VDIR);
        char buf[512];
        int eof = -1;
        const int error = read_dir(vp, &eof, buf, sizeof buf);
        EXPECT_EQ(error, overrun ? EPROTO : r.error);
        if (error == 0) {
            EXPECT_EQ(memcmp(buf, ents.data(), ents.size()), 0);
            EXPECT_EQ(eof, 0);
        } else {
            ASSERT_FALSE(srv.errors.empty());
            EXPECT_EQ(srv.errors[0].kind, ERRKIND_READDIR);
        }
        const auto sent = srv.of(PUFFS_VN_READDIR);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]->bytes.size(), sizeof(struct puffs_vnmsg_readdir)) << "only the fixed part travels";
        vrele(vp);
        puffs_fake::down(env);
    }
}

// The server succeeds without filling anything in, so the resid comes back as it was sent. Zero
// bytes used is taken as the end of the directory, although the server did not set its own end
// flag.
TEST_F(puffsvn, ReaddirWithNoEntriesIsTheEnd) {
    mount(0, {PUFFS_VN_READDIR});
    struct vnode* vp = node(50, VDIR);
    char buf[512];
    int eof = 0;
    ASSERT_EQ(read_dir(vp, &eof, buf, sizeof buf), 0);
    EXPECT_EQ(eof, 1);
    vrele(vp);
}

// Cookies need file handles; the server may give fewer than asked, never
// more, and the caller's offset becomes the server's.
TEST_F(puffsvn, ReaddirCookiesNeedFileHandlesAndAreBounded) {
    mount(0, {PUFFS_VN_READDIR});
    struct vnode* vp = node(51, VDIR);
    char buf[512];
    auto read_with_cookies = [&](int64_t** cookies, int* ncookies, off_t* off) {
        struct iovec iov = {buf, sizeof buf};
        struct uio uio{};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = sizeof buf;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        int eof = 0;
        const int error = VOP_READDIR(vp, &uio, nullptr, &eof, cookies, ncookies);
        *off = uio.uio_offset;
        return error;
    };
    int64_t* cookies = nullptr;
    int ncookies = 0;
    off_t off = 0;
    // No file handle size is set on the mount yet, so a request for cookies is refused before any
    // message goes out.
    EXPECT_EQ(read_with_cookies(&cookies, &ncookies, &off), EOPNOTSUPP);
    EXPECT_TRUE(srv.of(PUFFS_VN_READDIR).empty());

    pmp()->pmp_args.pa_fhsize = 8;
    uint32_t give = 0;
    srv.answer = [&give](struct puffs_msghdr* h, size_t) {
        auto* m = reinterpret_cast<struct puffs_vnmsg_readdir*>(h);
        // The 512-byte buffer allows for 512 / 32 = 16 cookies. At 8 bytes each they take the
        // first 128 bytes behind the message, the entries start at offset 128, and half of the
        // buffer size, 256, is offered for them.
        EXPECT_EQ(m->pvnr_ncookies, 512u / 32);
        EXPECT_EQ(m->pvnr_dentoff, 8u * (512 / 32));
        EXPECT_EQ(m->pvnr_resid, 512u / 2);
        auto* area = reinterpret_cast<int64_t*>(reinterpret_cast<uint8_t*>(m) + sizeof *m);
        for (uint32_t i = 0; i < give; i++) area[i] = 100 + i;
        m->pvnr_ncookies = give;
        m->pvnr_offset = 99;
        m->pvnr_eofflag = 1;
    };
    give = 3;
    ASSERT_EQ(read_with_cookies(&cookies, &ncookies, &off), 0);
    ASSERT_EQ(ncookies, 3);
    EXPECT_EQ(cookies[2], 102);
    EXPECT_EQ(off, 99);
    // After a success the cookie array belongs to the caller, who frees it with kern_free. The
    // pointer is dead from here on and must not be read after the next call.
    kern_free(cookies);
    // One more than the 16 asked for. The seventeenth value takes bytes 128 to 135, which is
    // already the entry area, so the fake server still writes inside the buffer while its count is
    // out of bounds.
    give = 512 / 32 + 1;
    EXPECT_EQ(read_with_cookies(&cookies, &ncookies, &off), EPROTO);
    EXPECT_EQ(srv.errors.back().text, "too many cookies");
    vrele(vp);
}

// An aborted name reaches the server only if it takes abortop, and then
// without a reply.
TEST_F(puffsvn, AbortopIsSentOnlyToAServerThatTakesIt) {
    for (bool takes : {false, true}) {
        SCOPED_TRACE(takes);
        if (takes) mount(0, {PUFFS_VN_ABORTOP});
        else mount(0, {});
        struct componentname n = cn("gone", NL_OP_CREATE);
        EXPECT_EQ(VOP_ABORTOP(env.root, &n), 0);
        const auto sent = srv.of(PUFFS_VN_ABORTOP);
        ASSERT_EQ(sent.size(), takes ? 1u : 0u);
        if (takes) {
            EXPECT_TRUE(sent[0]->faf);
            EXPECT_STREQ(sent[0]->as<puffs_vnmsg_abortop>().pvnr_cn.pkcn_name, "gone");
            EXPECT_EQ(sent[0]->as<puffs_vnmsg_abortop>().pvnr_cookie_targ, 0u);
        }
        puffs_fake::down(env);
    }
}

// ---- server results outside the errno range

TEST_F(puffsvn, RmdirAndRemoveRefuseResultsOutsideTheErrnoRange) {
    // Results that are no errno, such as 200 or -5, become EPROTO, and the report carries the raw
    // number and the operation's name. ENOTEMPTY and ENOENT reach the caller unchanged and are not
    // reported.
    struct row {
        bool dir;
        int rv;
        int error;
        const char* text;
    };
    const row rows[] = {{true, 200, EPROTO, "puffs_vnop_rmdir"},  {false, 200, EPROTO, "puffs_vnop_remove"},
                        {true, -5, EPROTO, "puffs_vnop_rmdir"},   {true, ENOTEMPTY, ENOTEMPTY, nullptr},
                        {false, ENOENT, ENOENT, nullptr}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.rv);
        mount(0, {PUFFS_VN_REMOVE, PUFFS_VN_RMDIR});
        const int rv = r.rv;
        srv.answer = [rv](struct puffs_msghdr* h, size_t) { h->pmh_rv = rv; };
        EXPECT_EQ(unlink_like(*this, r.dir), r.error);
        if (r.text != nullptr) {
            ASSERT_EQ(srv.errors.size(), 1u);
            EXPECT_EQ(srv.errors[0].kind, ERRKIND_GENERIC);
            EXPECT_EQ(srv.errors[0].error, r.rv);
            EXPECT_EQ(srv.errors[0].text, r.text);
        } else {
            EXPECT_TRUE(srv.errors.empty());
        }
        EXPECT_EQ(VOP_ISLOCKED(env.root), 0) << "the directory was released";
        puffs_fake::down(env);
    }
}

// ---- access

// A server without access does not grant everything: the ordinary mode
// check runs on the attributes its getattr reports.
TEST_F(puffsvn, AccessWithoutTheServersAccessChecksTheMode) {
    struct row {
        uid_t uid;
        int mode;
        int error;
    };
    // The file is 0640 and owned by uid 100: the owner may read and write, and uid 200 falls under
    // the other bits and gets nothing. Root may read and write through the fixture's listener but
    // not execute, as no execute bit is set.
    const row rows[] = {
        {100, VREAD, 0},        {100, VWRITE, 0},          {100, VEXEC, EACCES}, {200, VREAD, EACCES},
        {200, VWRITE, EACCES},  {0, VREAD | VWRITE, 0},    {0, VEXEC, EACCES},
    };
    // Write is in the mask although nothing is written. Without it VWRITE would be refused with
    // EROFS before the mode was looked at, and the rows for writing would show nothing.
    mount(0, {PUFFS_VN_GETATTR, PUFFS_VN_WRITE});
    srv.answer = [](struct puffs_msghdr* h, size_t) {
        if (h->pmh_type != PUFFS_VN_GETATTR) return;
        auto* m = reinterpret_cast<struct puffs_vnmsg_getattr*>(h);
        m->pvnr_va.va_type = VREG;
        m->pvnr_va.va_mode = 0640;
        m->pvnr_va.va_uid = 100;
        m->pvnr_va.va_gid = 10;
    };
    struct vnode* vp = node(60, VREG);
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.uid) + " mode " + std::to_string(r.mode));
        kauth_cred_t c = r.uid == 100 ? user : r.uid == 200 ? other : root;
        EXPECT_EQ(VOP_ACCESS(vp, r.mode, c), r.error);
    }
    EXPECT_TRUE(srv.of(PUFFS_VN_ACCESS).empty());
    vrele(vp);
}

// Without the server's access operation a lookup asks for the search
// right on the directory's attributes; with it the server decides.
TEST_F(puffsvn, LookupWithoutTheServersAccessChecksTheSearchRight) {
    struct row {
        // A pointer to a member, so that a row names which of the fixture's credentials to use;
        // the name is also compared when the trace text is built.
        kauth_cred_t puffsvn::*cred;
        bool with_access;
        int error;
        size_t asked;
    };
    // The directory is 0700 and owned by uid 100. The owner passes and the server answers ENOENT.
    // Uid 200 is stopped with EACCES and no lookup is sent, unless the server has access: it then
    // answers success, as the function below leaves that request alone, and the lookup goes out.
    const row rows[] = {
        {&puffsvn::user, false, ENOENT, 1},
        {&puffsvn::other, false, EACCES, 0},
        {&puffsvn::other, true, ENOENT, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.cred == &puffsvn::user ? "owner" : "other") + (r.with_access ? " access" : ""));
        if (r.with_access)
            mount(0, {PUFFS_VN_LOOKUP, PUFFS_VN_GETATTR, PUFFS_VN_ACCESS});
        else
            mount(0, {PUFFS_VN_LOOKUP, PUFFS_VN_GETATTR});
        srv.answer = [](struct puffs_msghdr* h, size_t) {
            if (h->pmh_type == PUFFS_VN_LOOKUP) h->pmh_rv = ENOENT;
            if (h->pmh_type != PUFFS_VN_GETATTR) return;
            auto* m = reinterpret_cast<struct puffs_vnmsg_getattr*>(h);
            m->pvnr_va.va_type = VDIR;
            m->pvnr_va.va_mode = 0700;
            m->pvnr_va.va_uid = 100;
            m->pvnr_va.va_gid = 10;
        };
        struct vnode* vp = nullptr;
        struct componentname c = cn("x", NL_OP_LOOKUP);
        c.cred = this->*r.cred;
        EXPECT_EQ(lookup(env.root, &c, &vp), r.error);
        EXPECT_EQ(srv.of(PUFFS_VN_LOOKUP).size(), r.asked);
        puffs_fake::down(env);
    }
}

TEST_F(puffsvn, AccessRefusesWhatTheServerCannotAnswer) {
    // Neither access nor getattr: nothing to decide on, nothing granted.
    mount(0, {});
    struct vnode* vp = node(60, VREG);
    EXPECT_EQ(VOP_ACCESS(vp, VREAD, user), EOPNOTSUPP);
    // No write operation: writing data is refused as on a read-only mount.
    EXPECT_EQ(VOP_ACCESS(vp, VWRITE, user), EROFS);
    vrele(vp);
    puffs_fake::down(env);

    // With access the server decides, on the caller's mode.
    mount(0, {PUFFS_VN_ACCESS});
    srv.answer = [](struct puffs_msghdr* h, size_t) { h->pmh_rv = EACCES; };
    vp = node(60, VREG);
    // Root is used on purpose: the fixture's listener would grant the read, so EACCES shows that
    // the server's word is final and no local check overrides it.
    EXPECT_EQ(VOP_ACCESS(vp, VREAD, root), EACCES);
    const auto sent = srv.of(PUFFS_VN_ACCESS);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->as<puffs_vnmsg_access>().pvnr_mode, VREAD);
    vrele(vp);
}

// Device and FIFO vectors reach access through the gate: the same check.
TEST_F(puffsvn, AccessThroughTheGateChecksTheModeToo) {
    mount(0, {PUFFS_VN_GETATTR});
    srv.answer = [](struct puffs_msghdr* h, size_t) {
        if (h->pmh_type != PUFFS_VN_GETATTR) return;
        auto* m = reinterpret_cast<struct puffs_vnmsg_getattr*>(h);
        m->pvnr_va.va_type = VCHR;
        m->pvnr_va.va_mode = 0600;
        m->pvnr_va.va_uid = 100;
    };
    struct vnode* vp = node(61, VCHR);
    // Makes sure that the node uses the special-file vector; with the regular one the two checks
    // below would not pass through the gate at all.
    ASSERT_EQ(vp->v_op, puffs_specop_p);
    EXPECT_EQ(VOP_ACCESS(vp, VREAD, other), EACCES);
    EXPECT_EQ(VOP_ACCESS(vp, VREAD, user), 0);
    vrele(vp);
}

// ---- attributes

TEST_F(puffsvn, GetattrWithinItsTimeLimitAsksNoOne) {
    mount(PUFFS_MNT_NAME_TTL, {PUFFS_VN_GETATTR, PUFFS_VN_SETATTR});
    srv.answer = [](struct puffs_msghdr* h, size_t) {
        if (h->pmh_type != PUFFS_VN_GETATTR && h->pmh_type != PUFFS_VN_SETATTR) return;
        // Getattr and setattr replies are filled through the same struct, which relies on both
        // messages having the attributes and their time limit in the same place.
        auto* m = reinterpret_cast<struct puffs_vnmsg_getattr*>(h);
        vattr_null(&m->pvnr_va);
        m->pvnr_va.va_type = VREG;
        m->pvnr_va.va_size = 10;
        m->pvnr_va.va_mode = 0644;
        m->pvnr_va_ttl = {5, 0};
    };
    struct vnode* vp = node(70, VREG);
    struct vattr va;
    ASSERT_EQ(VOP_GETATTR(vp, &va, user), 0);
    ASSERT_EQ(VOP_GETATTR(vp, &va, user), 0);
    EXPECT_EQ(va.va_size, 10u);
    EXPECT_EQ(srv.of(PUFFS_VN_GETATTR).size(), 1u);

    struct vattr set;
    vattr_null(&set);
    set.va_mode = 0600;
    ASSERT_EQ(VOP_SETATTR(vp, &set, user), 0);
    ASSERT_EQ(VOP_GETATTR(vp, &va, user), 0);
    // The setattr reply carried a five-second limit as well, but it does not renew the cache. The
    // next getattr asks again, and the one after it is served from the cache, so the count stays
    // at 2.
    EXPECT_EQ(srv.of(PUFFS_VN_GETATTR).size(), 2u) << "a setattr made the cache stale";
    ASSERT_EQ(VOP_GETATTR(vp, &va, user), 0);
    EXPECT_EQ(srv.of(PUFFS_VN_GETATTR).size(), 2u);
    // Six seconds of ticks take the attributes beyond the five seconds the server granted.
    hardclock_ticks = hardclock_ticks + 6 * hz;
    ASSERT_EQ(VOP_GETATTR(vp, &va, user), 0);
    EXPECT_EQ(srv.of(PUFFS_VN_GETATTR).size(), 3u) << "past the limit";
    EXPECT_FALSE(mutex_owned(&VPTOPP(vp)->pn_sizemtx));
    vrele(vp);
    puffs_fake::down(env);

    // Without time limits every getattr is asked.
    mount(0, {PUFFS_VN_GETATTR});
    vp = node(70, VREG);
    ASSERT_EQ(VOP_GETATTR(vp, &va, user), 0);
    ASSERT_EQ(VOP_GETATTR(vp, &va, user), 0);
    EXPECT_EQ(srv.of(PUFFS_VN_GETATTR).size(), 2u);
    vrele(vp);
}

// After a write that grew the file, a setattr of the mode carries the
// cached size and modification time along, once.
TEST_F(puffsvn, SetattrCarriesTheCachedSizeAndTimes) {
    for (uint32_t flags : {0u, PUFFS_MNT_NOMETAFLUSH}) {
        SCOPED_TRACE(flags);
        mount(flags, {PUFFS_VN_SETATTR});
        struct vnode* vp = node(71, VREG);
        // Stands in for a write: the node was made with size 0, and this marks a new size of 4096
        // and a modification time that the server has not heard of.
        puffs_updatenode(VPTOPP(vp), PUFFS_UPDATEMTIME | PUFFS_UPDATESIZE, 4096);
        struct vattr set;
        vattr_null(&set);
        set.va_mode = 0600;
        ASSERT_EQ(VOP_SETATTR(vp, &set, user), 0);
        const auto sent = srv.of(PUFFS_VN_SETATTR);
        ASSERT_EQ(sent.size(), 1u);
        const struct vattr& req = sent[0]->as<puffs_vnmsg_setattr>().pvnr_va;
        EXPECT_EQ(req.va_mode, 0600u);
        if (flags == 0) {
            EXPECT_EQ(req.va_size, 4096u);
            EXPECT_NE(req.va_mtime.tv_sec, VNOVAL);
            // Once sent, the marks are cleared so that a later setattr does not carry the same
            // values again, and pn_serversize records what the server now knows. With
            // PUFFS_MNT_NOMETAFLUSH only the caller's own change travels.
            EXPECT_EQ(VPTOPP(vp)->pn_stat & (PN_MC_SIZE | PN_MC_MTIME), 0);
            EXPECT_EQ(VPTOPP(vp)->pn_serversize, 4096u);
        } else {
            EXPECT_EQ(req.va_size, static_cast<uint64_t>(VNOVAL));
            EXPECT_EQ(req.va_mtime.tv_sec, VNOVAL);
        }
        // The cached values are added to a copy. Writing them into the caller's vattr would make
        // it look as if the caller had asked for a change of size.
        EXPECT_EQ(set.va_size, static_cast<uint64_t>(VNOVAL)) << "the caller's record is not changed";
        vrele(vp);
        puffs_fake::down(env);
    }
}

TEST_F(puffsvn, SetattrOnAReadOnlyMountIsRefusedBeforeSending) {
    mount(0, {PUFFS_VN_SETATTR});
    // Set on the mount directly, after it was made writable, and taken off at the end so that
    // TearDown unmounts it in its former state.
    env.mp->mnt_flag |= MNT_RDONLY;
    struct vnode* vp = node(72, VREG);
    struct vattr set;
    vattr_null(&set);
    set.va_size = 0;
    EXPECT_EQ(VOP_SETATTR(vp, &set, user), EROFS);
    // Clears the size of the refused request. Left in place, it would have the second request
    // refused as well, and the flags would never reach the server.
    vattr_null(&set);
    set.va_flags = 1;  // flags are the server's to refuse
    EXPECT_EQ(VOP_SETATTR(vp, &set, user), 0);
    EXPECT_EQ(srv.of(PUFFS_VN_SETATTR).size(), 1u);
    vrele(vp);
    env.mp->mnt_flag &= ~MNT_RDONLY;
}

// ---- open and close

TEST_F(puffsvn, OpenWithDirectIoBypassesThePageCache) {
    // Write is in the mask because an open for writing is refused with EROFS without it, before
    // the server's open flags could matter.
    mount(0, {PUFFS_VN_OPEN, PUFFS_VN_WRITE});
    srv.answer = [](struct puffs_msghdr* h, size_t) {
        if (h->pmh_type == PUFFS_VN_OPEN) reinterpret_cast<puffs_vnmsg_open*>(h)->pvnr_oflags = PUFFS_OPEN_IO_DIRECT;
    };
    struct vnode* vp = node(80, VREG);
    ASSERT_EQ(VOP_OPEN(vp, FREAD, user), 0);
    // The server asks for direct I/O on every open, but only the direction being opened is marked.
    // The mask holds both bits, so this also shows that the read open did not set the write bit;
    // the second open then adds it.
    EXPECT_EQ(VPTOPP(vp)->pn_stat & (PN_DIRECTREAD | PN_DIRECTWRITE), PN_DIRECTREAD);
    ASSERT_EQ(VOP_OPEN(vp, FWRITE, user), 0);
    EXPECT_EQ(VPTOPP(vp)->pn_stat & PN_DIRECTWRITE, PN_DIRECTWRITE);
    vrele(vp);
}

TEST_F(puffsvn, OpenForWritingWithoutWriteIsReadOnly) {
    mount(0, {PUFFS_VN_OPEN});
    struct vnode* vp = node(81, VREG);
    EXPECT_EQ(VOP_OPEN(vp, FWRITE, user), EROFS);
    EXPECT_TRUE(srv.of(PUFFS_VN_OPEN).empty());
    vrele(vp);
}

TEST_F(puffsvn, CloseIsNotAnswered) {
    mount(0, {PUFFS_VN_CLOSE});
    bool asked = false;
    // Would turn the close into an EIO if it were ever asked. The message is logged without a call
    // to this function, because close is sent without waiting for a reply.
    srv.answer = [&asked](struct puffs_msghdr* h, size_t) {
        asked = true;
        h->pmh_rv = EIO;
    };
    struct vnode* vp = node(82, VREG);
    EXPECT_EQ(VOP_CLOSE(vp, FREAD | FWRITE, user), 0);
    const auto sent = srv.of(PUFFS_VN_CLOSE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0]->faf);
    EXPECT_FALSE(asked);
    EXPECT_EQ(sent[0]->as<puffs_vnmsg_close>().pvnr_fflag, FREAD | FWRITE);
    vrele(vp);
}

// print names the vnode, node and cookie, and asks the server only when
// it has print (the answer ignored).
TEST_F(puffsvn, PrintShowsTheNodeAndAsksAServerThatTakesIt) {
    for (bool takes : {false, true}) {
        SCOPED_TRACE(takes);
        if (takes) mount(0, {PUFFS_VN_PRINT});
        else mount(0, {});
        srv.answer = [](struct puffs_msghdr* h, size_t) { h->pmh_rv = EIO; };
        struct vnode* vp = node(0x1234, VREG);
        struct consdev* saved = cn_tab;
        // The console is swapped for the capturing one and emptied of earlier text, so that out
        // holds this print alone. The old console goes back before the text is checked.
        cn_tab = &host::capture_cons;
        (void)host::console_take();
        EXPECT_EQ(VOP_PRINT(vp), 0);
        const std::string out = host::console_take();
        cn_tab = saved;
        EXPECT_NE(out.find("tag VT_PUFFS, vnode "), std::string::npos) << out;
        EXPECT_NE(out.find(",\n\tuserspace cookie: "), std::string::npos) << out;
        // The cookie is printed in hexadecimal: 0x1234 is 4660 in decimal, which would not contain
        // these digits.
        EXPECT_NE(out.find("1234"), std::string::npos) << out;
        EXPECT_EQ(srv.of(PUFFS_VN_PRINT).size(), takes ? 1u : 0u);
        vrele(vp);
        puffs_fake::down(env);
    }
}

// ---- readlink

TEST_F(puffsvn, ReadlinkRefusesALengthBeyondItsBuffer) {
    // 1024 is the length the request offers, so 5 and 1024 pass and 1025 is the first value to be
    // refused.
    for (uint32_t len : {5u, 1024u, 1025u}) {
        SCOPED_TRACE(len);
        mount(0, {PUFFS_VN_READLINK});
        srv.answer = [len](struct puffs_msghdr* h, size_t) {
            auto* m = reinterpret_cast<struct puffs_vnmsg_readlink*>(h);
            EXPECT_EQ(m->pvnr_linklen, 1024u);
            // Fills the whole link without a terminator, so the number of bytes copied can come
            // only from pvnr_linklen.
            memset(m->pvnr_link, 'x', sizeof m->pvnr_link);
            m->pvnr_linklen = len;
        };
        struct vnode* vp = node(90, VLNK);
        // Twice the size of the server's link buffer, so the caller's room is never what limits
        // the copy. For a length of 5 the resid goes from 2048 to 2043.
        std::vector<char> buf(2048);
        struct iovec iov = {buf.data(), buf.size()};
        struct uio uio{};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = buf.size();
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        const int error = VOP_READLINK(vp, &uio, user);
        EXPECT_EQ(error, len > 1024 ? EPROTO : 0);
        if (error == 0) {
            EXPECT_EQ(buf.size() - uio.uio_resid, len);
        } else {
            EXPECT_EQ(srv.errors.at(0).text, "linklen too big");
        }
        vrele(vp);
        puffs_fake::down(env);
    }
}

}  // namespace
