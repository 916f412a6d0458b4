// The puffs vnode operations for names and attributes through the whole
// stack, on the fake server over a real channel: the gate, the undo of a
// node the kernel cannot take, hostile readdir answers, an rmdir result
// outside the errno range, access on a server without access, and the
// attribute cache.  The stand-in program (puffs_vnops_host_test.cpp)
// reaches the cases in finer detail.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vfs/vfs_internal.h"
#include "fs/puffs/puffs_sys.h"
#include "fs/puffs/tests/puffs_fake_server.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/namei.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

using namespace puffs_test;

// Offsets of the replies these rows fill in.
constexpr size_t LOOKUP_NEWNODE = 1172, LOOKUP_VTYPE = 1176, CREATE_NEWNODE = 1336;
constexpr size_t GETATTR_VA = 136, GETATTR_TTL = 296;
// These count from GETATTR_VA, not from the start of the frame: the mode goes to 136 + 4 = 140 and
// the size to 136 + 40 = 176.
constexpr size_t VA_TYPE = 0, VA_MODE = 4, VA_UID = 12, VA_GID = 16, VA_SIZE = 40;
constexpr size_t READDIR_RESID = 144, READDIR_DENTOFF = 156, READDIR_FIXED = 160;

// Each test calls mount() first, scripts the server's replies, then drives the vnode operations on
// root or on a vnode from node(). The server is declared before the mount, so it is destroyed
// after it.
struct PuffsVnops : ::testing::Test {
    Env env;
    FakeServer srv;
    std::unique_ptr<Mount> m;
    struct vnode* root = nullptr;  // referenced, locked

    // A mount whose mask lacks the given operations.
    void mount(uint32_t flags, std::initializer_list<int> lacking = {}) {
        m = std::make_unique<Mount>(srv, [&](auto& a) {
            put<uint32_t>(a, A_FLAGS, flags);
            // The mask has one byte for each operation, indexed by its number; zero takes the
            // operation away.
            for (int op : lacking) a[A_MASK + static_cast<size_t>(op)] = 0;
        });
        ASSERT_EQ(m->error, 0);
        ASSERT_EQ(m->root(&root), 0);
    }
    void TearDown() override {
        // vput drops the lock as well as the reference, so a test must leave root locked and
        // referenced. It has to go before the mount does. Root is null when no mount succeeded.
        if (root != nullptr) vput(root);
        m.reset();
    }
    // Makes the vnode straight from a cookie, with no name looked up. It comes back referenced and
    // unlocked, so the caller ends with vrele, or locks it for an operation that consumes it.
    struct vnode* node(puffs_cookie_t ck, int type) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(puffs_getvnode(m->mp, ck, type, 0, 0, &vp), 0);
        return vp;
    }
    // namelen leaves out the terminator, so "new" gives 3.
    struct componentname cn(const char* name, uint32_t op) {
        struct componentname n{};
        n.op = op;
        n.flags = NL_LAST;
        n.cred = curlwp->l_cred;
        n.name = name;
        n.namelen = strlen(name);
        return n;
    }
    bool error_seen(const std::string& text) {
        // The error notice is a frame of its own and may arrive after the operation has returned,
        // so this waits for it. The text must match exactly, and frames from earlier in the test
        // count too.
        return srv.wait_for([&] {
            for (const Frame& f : srv.seen)
                if (f.cls() == C_ERROR && f.errtext() == text) return true;
            return false;
        });
    }
    // The server's attributes: a regular file, mode 0640, owner 100.
    void attributes(uint64_t ttl_sec = 0) {
        // The time limit is captured by value because the handler runs after this function has
        // returned.
        srv.on(C_VN, PUFFS_VN_GETATTR, [ttl_sec](const Frame& f) {
            std::vector<uint8_t> r = reply(f);
            put<int32_t>(r, GETATTR_VA + VA_TYPE, VREG);
            put<uint32_t>(r, GETATTR_VA + VA_MODE, 0640);
            put<uint32_t>(r, GETATTR_VA + VA_UID, 100);
            put<uint32_t>(r, GETATTR_VA + VA_GID, 10);
            put<uint64_t>(r, GETATTR_VA + VA_SIZE, 10);
            put<int64_t>(r, GETATTR_TTL, static_cast<int64_t>(ttl_sec));
            return r;
        });
    }
};

TEST_F(PuffsVnops, TheGateAnswersForWhatTheServerLacks) {
    mount(0, {PUFFS_VN_GETATTR, PUFFS_VN_SEEK});
    struct vnode* vp = node(20, VREG);
    struct vattr va;
    EXPECT_EQ(VOP_GETATTR(vp, &va, curlwp->l_cred), EOPNOTSUPP);
    EXPECT_EQ(VOP_SEEK(vp, 0, 5, curlwp->l_cred), 0);
    // Seek succeeds here, as it could with a server's reply, so the results alone do not show who
    // answered. The zero counts do.
    EXPECT_EQ(srv.count(C_VN, PUFFS_VN_GETATTR), 0u);
    EXPECT_EQ(srv.count(C_VN, PUFFS_VN_SEEK), 0u);
    vrele(vp);
}

// A create answered with the root's cookie: EPROTO, and the server hears
// "cookie exists", then remove, inactive and reclaim of that cookie.
TEST_F(PuffsVnops, UndoAfterCookieExists) {
    mount(0);
    srv.on(C_VN, PUFFS_VN_CREATE, [](const Frame& f) {
        std::vector<uint8_t> r = reply(f);
        put<uint32_t>(r, CREATE_NEWNODE, 1);
        return r;
    });
    struct componentname n = cn("new", NL_OP_CREATE);
    struct vattr va;
    // Marks the attributes as unset, so that the create carries just the type and mode given
    // below.
    vattr_null(&va);
    va.va_type = VREG;
    va.va_mode = 0644;
    struct vnode* vp = nullptr;
    EXPECT_EQ(VOP_CREATE(root, &vp, &n, &va), EPROTO);
    EXPECT_EQ(vp, nullptr);
    EXPECT_TRUE(error_seen("cookie exists"));
    // Reclaim is the last message of the undo, so once it is in, the remove and inactive counts
    // can be checked without waiting.
    ASSERT_TRUE(srv.wait_for([&] { return srv.count(C_VN, PUFFS_VN_RECLAIM) == 1; }));
    ASSERT_EQ(srv.count(C_VN, PUFFS_VN_REMOVE), 1u);
    // The remove request names its target in the word at 1172; it must be 1, the cookie the create
    // reply gave.
    EXPECT_EQ(get<uint32_t>(srv.of(C_VN, PUFFS_VN_REMOVE)[0].b, 1172), 1u);
    EXPECT_EQ(srv.count(C_VN, PUFFS_VN_INACTIVE), 1u);
    EXPECT_EQ(srv.of(C_VN, PUFFS_VN_RECLAIM)[0].cookie(), 1u);
}

TEST_F(PuffsVnops, RmdirRefusesAResultOutsideTheErrnoRange) {
    mount(0);
    srv.answer(C_VN, PUFFS_VN_RMDIR, 200);
    struct vnode* dir = node(21, VDIR);
    struct componentname n = cn("d", NL_OP_DELETE);
    // The rmdir consumes a reference and the lock on both vnodes. The extra reference keeps root
    // for TearDown, and root is locked again afterwards; dir needs no vrele.
    vref(root);
    (void)vn_lock(dir, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_EQ(VOP_RMDIR(root, dir, &n), EPROTO);
    (void)vn_lock(root, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_TRUE(error_seen("puffs_vnop_rmdir"));
}

TEST_F(PuffsVnops, ReaddirRefusesAZeroLengthEntry) {
    mount(0);
    srv.on(C_VN, PUFFS_VN_READDIR, [](const Frame& f) {
        std::vector<uint8_t> r = reply(f);
        // Entries start past the fixed part by the offset the request itself gives.
        const size_t at = READDIR_FIXED + get<uint32_t>(f.b, READDIR_DENTOFF);
        std::vector<uint8_t> ent(16, 0);  // a record whose length word is 0
        // Claims 16 bytes of entries: a request with 512 left is answered with 496.
        put<uint32_t>(r, READDIR_RESID, get<uint32_t>(f.b, READDIR_RESID) - 16);
        // The reply may end before the record does; without growing it the copy would run past the
        // vector.
        if (r.size() < at + ent.size()) r.resize(at + ent.size());
        memcpy(r.data() + at, ent.data(), ent.size());
        return r;
    });
    struct vnode* dir = node(22, VDIR);
    char buf[512];
    struct iovec iov = {buf, sizeof buf};
    struct uio uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = sizeof buf;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    int eof = 0;
    EXPECT_EQ(VOP_READDIR(dir, &uio, curlwp->l_cred, &eof, nullptr, nullptr), EPROTO);
    // The full 512 are still left, so the entries were checked before any were copied out.
    EXPECT_EQ(uio.uio_resid, sizeof buf) << "nothing reached the reader";
    vrele(dir);
}

// Without the access operation the ordinary mode check decides, on the
// attributes the server's getattr gives.
TEST_F(PuffsVnops, AccessWithoutTheServersAccessChecksTheMode) {
    mount(0, {PUFFS_VN_ACCESS});
    attributes();
    struct vnode* vp = node(23, VREG);
    kauth_cred_t owner = kauth_test::cred_of(100);
    kauth_cred_t stranger = kauth_test::cred_of(200);
    // Mode 0640 gives owner 100 read and write; user 200 gets the last digit, 0, and so not even
    // read.
    EXPECT_EQ(VOP_ACCESS(vp, VREAD | VWRITE, owner), 0);
    EXPECT_EQ(VOP_ACCESS(vp, VREAD, stranger), EACCES);
    EXPECT_EQ(srv.count(C_VN, PUFFS_VN_ACCESS), 0u);
    kauth_cred_free(owner);
    kauth_cred_free(stranger);
    vrele(vp);
}

TEST_F(PuffsVnops, GetattrWithinItsTimeLimitAsksNoOne) {
    mount(PUFFS_MNT_NAME_TTL);
    attributes(5);
    struct vnode* vp = node(24, VREG);
    struct vattr va;
    ASSERT_EQ(VOP_GETATTR(vp, &va, curlwp->l_cred), 0);
    ASSERT_EQ(VOP_GETATTR(vp, &va, curlwp->l_cred), 0);
    EXPECT_EQ(va.va_mode, 0640u);
    // Two calls, one request: the second was answered from the attributes kept for 5 seconds.
    EXPECT_EQ(srv.count(C_VN, PUFFS_VN_GETATTR), 1u);
    struct vattr set;
    vattr_null(&set);
    set.va_mode = 0600;
    ASSERT_EQ(VOP_SETATTR(vp, &set, curlwp->l_cred), 0);
    ASSERT_EQ(VOP_GETATTR(vp, &va, curlwp->l_cred), 0);
    // The setattr ended the cached attributes early, so this getattr asked again. The count has to
    // show it, since the scripted server still reports 0640.
    EXPECT_EQ(srv.count(C_VN, PUFFS_VN_GETATTR), 2u);
    vrele(vp);
}

TEST_F(PuffsVnops, LookupJustReturnsForACreateAndRefusesTheParentsCookie) {
    mount(0);
    srv.answer(C_VN, PUFFS_VN_LOOKUP, ENOENT);
    struct vnode* vp = nullptr;
    struct componentname c = cn("x", NL_OP_CREATE);
    // A missing last name is no failure for a create: EJUSTRETURN tells the caller the name is
    // free.
    EXPECT_EQ(VOP_LOOKUP(root, &vp, &c), EJUSTRETURN);
    srv.on(C_VN, PUFFS_VN_LOOKUP, [](const Frame& f) {
        std::vector<uint8_t> r = reply(f);
        // Cookie 1 is root, the directory being searched, so the reply makes it its own child.
        put<uint32_t>(r, LOOKUP_NEWNODE, 1);
        put<int32_t>(r, LOOKUP_VTYPE, VDIR);
        return r;
    });
    struct componentname l = cn("y", NL_OP_LOOKUP);
    EXPECT_EQ(VOP_LOOKUP(root, &vp, &l), EPROTO);
    EXPECT_TRUE(error_seen("lookup produced parent cookie"));
}

}  // namespace
