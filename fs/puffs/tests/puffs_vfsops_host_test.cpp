// puffs mounts on the fake server: the argument checks with their console
// lines, the binding, the start, statistics, unmount in both forms, sync
// and file handles.

#include <gtest/gtest.h>

#include <string>

#include "fs/puffs/puffs_sys.h"
#include "fs/puffs/tests/puffs_fake_server.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "tests/host/host_kernel.h"

namespace {

using namespace puffs_test;

// Runs the puffs mount operations in the host kernel against a FakeServer and checks the errors
// returned, the frames the server saw and the state left in the mount. A test edits bytes of a
// default argument record through a lambda and lets a Mount object do the mounting; srv.on and
// srv.answer script the replies. Frames are read at fixed byte offsets, so a changed message
// layout shows up as a failed number. A mount needs an unbound channel, which is why tests that
// loop over servers close srv first.
struct PuffsMount : ::testing::Test {
    Env env;
    FakeServer srv;
    PuffsMount() { (void)host::console_take(); }
    static struct puffs_mountinfo* pmp(const Mount& m) { return static_cast<struct puffs_mountinfo*>(m.pmp()); }
};

struct args_case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    int error;
    const char* console;  // a line the refusal prints, or null
};

TEST_F(PuffsMount, ArgumentChecksRefuseWithTheirConsoleLines) {
    // Limits are tried from both sides: 30 bytes of handle is over the NFSv2 limit of 28 but under
    // the NFSv3 limit of 60, and 1020 passes where 1021 fails. The accepted mask 0x3bf is bits 0
    // to 9 without 0x40, so the two refused flags are the hole in the mask and the first bit above
    // it.
    const std::vector<args_case> cases = {
        {"version 29", [](auto& a) { put<uint32_t>(a, A_VERS, 29); }, EINVAL,
         "puffs_mount: development version mismatch: kernel 30, lib 29\n"},
        {"flag 0x40", [](auto& a) { put<uint32_t>(a, A_FLAGS, 0x40); }, EINVAL, "puffs_mount: invalid KFLAGs 0x40\n"},
        {"flag 0x400", [](auto& a) { put<uint32_t>(a, A_FLAGS, 0x400); }, EINVAL,
         "puffs_mount: invalid KFLAGs 0x400\n"},
        {"all flags", [](auto& a) { put<uint32_t>(a, A_FLAGS, 0x3bf); }, 0, nullptr},
        {"fh flag 0x10", [](auto& a) { put<uint32_t>(a, A_FHFLAGS, 0x10); }, EINVAL,
         "puffs_mount: invalid FHFLAGs 0x10\n"},
        {"spare word 126", [](auto& a) { put<uint32_t>(a, A_SPARE + 126 * 4, 7); }, EINVAL,
         "puffs_mount: pa_spare[126] = 0x7\n"},
        {"handle 30 nfsv2",
         [](auto& a) {
             put<uint32_t>(a, A_FHSIZE, 30);
             put<uint32_t>(a, A_FHFLAGS, PUFFS_FH_NFSV2);
         },
         EINVAL, "puffs_mount: fhsize larger than NFSv2 max 28\n"},
        {"handle 30 nfsv3",
         [](auto& a) {
             put<uint32_t>(a, A_FHSIZE, 30);
             put<uint32_t>(a, A_FHFLAGS, PUFFS_FH_NFSV3);
         },
         0, nullptr},
        {"handle 61 nfsv3",
         [](auto& a) {
             put<uint32_t>(a, A_FHSIZE, 61);
             put<uint32_t>(a, A_FHFLAGS, PUFFS_FH_NFSV3);
         },
         EINVAL, "puffs_mount: fhsize larger than NFSv3 max 60\n"},
        {"handle 1021", [](auto& a) { put<uint32_t>(a, A_FHSIZE, 1021); }, EINVAL,
         "puffs_mount: handle size 1021 too large\n"},
        {"handle 1020", [](auto& a) { put<uint32_t>(a, A_FHSIZE, 1020); }, 0, nullptr},
    };
    // A mount binds the process's lowest unbound channel: one at a time.
    (void)srv.close();
    for (const args_case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer s;
        {
            Mount m(s, c.edit);
            EXPECT_EQ(m.error, c.error);
            // Taken on every pass, also where no line is expected, so that one case's output can't
            // satisfy the next one's search.
            const std::string console = host::console_take();
            if (c.console != nullptr) {
                EXPECT_NE(console.find(c.console), std::string::npos) << console;
            }
        }
    }
}

TEST_F(PuffsMount, ShortRecordsAndUpdatesAreRefused) {
    struct vfsops* ops = vfs_getopsbyname("puffs");
    // Built by hand, because the three refusals vary the length, the pointer and the flag on one
    // and the same mount.
    struct mount* mp = vfs_mountalloc(ops, nullptr);
    vfs_unbusy(mp, false, nullptr);
    std::vector<uint8_t> a = mount_args(srv);
    size_t len = ARGS - 1;
    EXPECT_EQ(mp->mnt_op->vfs_mount(mp, "/mnt", a.data(), &len), EINVAL);
    len = ARGS;
    EXPECT_EQ(mp->mnt_op->vfs_mount(mp, "/mnt", nullptr, &len), EINVAL);
    // Record and length are both good by now, so the update flag alone causes the refusal.
    mp->mnt_flag |= MNT_UPDATE;
    EXPECT_EQ(mp->mnt_op->vfs_mount(mp, "/mnt", a.data(), &len), EOPNOTSUPP);
    vfs_destroy(mp);
}

TEST_F(PuffsMount, NamesAreMadePrintableAndTheTypePrefixed) {
    Mount m(srv, [](auto& a) {
        // Seven bytes with the terminator. The tab and 0x80 are unprintable and become a dot each,
        // giving "my.fs." after the prefix.
        memcpy(&a[A_TYPENAME], "my\tfs\x80", 7);
        // No terminator in the whole field: byte 31 becomes one.
        memset(&a[A_MNTFROM], 'x', 1024);
    });
    ASSERT_EQ(m.error, 0);
    EXPECT_STREQ(m.mp->mnt_stat.f_fstypename, "puffs|my.fs.");
    // All 1024 bytes were x; the last one gives way to the terminator and 1023 remain.
    EXPECT_EQ(strlen(m.mp->mnt_stat.f_mntfromname), 1023u);
    // The stored record, as the argument query returns it.
    std::vector<uint8_t> out(ARGS, 0);
    size_t len = out.size();
    // With this flag vfs_mount copies the stored arguments out instead of mounting. It is cleared
    // afterwards so that later calls aren't taken for queries.
    m.mp->mnt_flag |= MNT_GETARGS;
    EXPECT_EQ(m.mp->mnt_op->vfs_mount(m.mp, m.path, out.data(), &len), 0);
    m.mp->mnt_flag &= ~MNT_GETARGS;
    EXPECT_EQ(len, size_t{ARGS});
    EXPECT_STREQ(reinterpret_cast<const char*>(&out[A_TYPENAME]), "puffs|my.fs.");
}

TEST_F(PuffsMount, TheLongTypeNameIsCutTo31Characters) {
    // The prefix takes 6 of the 31 characters, so 25 of the 31 letters given survive.
    Mount m(srv, [](auto& a) { memset(&a[A_TYPENAME], 'a', 31); });
    ASSERT_EQ(m.error, 0);
    EXPECT_EQ(std::string(m.mp->mnt_stat.f_fstypename), "puffs|" + std::string(25, 'a'));
}

TEST_F(PuffsMount, TheMessageLimitIsClamped) {
    (void)srv.close();
    // Zero stands for the largest size, 131072. Other values are brought into the range: 100 rises
    // to 8192, 200000 falls to 131072, 50000 stays.
    for (auto [given, kept] : {std::pair<uint32_t, uint32_t>{0, 131072}, {100, 8192}, {8192, 8192},
                               {50000, 50000}, {131072, 131072}, {200000, 131072}}) {
        SCOPED_TRACE(given);
        FakeServer s;
        // The init-capture makes a copy, since a structured binding can't be captured by name
        // before C++20.
        Mount m(s, [given = given](auto& a) { put<uint32_t>(a, A_MAXMSG, given); });
        ASSERT_EQ(m.error, 0);
        EXPECT_EQ(pmp(m)->pmp_msg_maxsize, kept);
        EXPECT_EQ(pmp(m)->pmp_args.pa_maxmsglen, kept);
    }
}

TEST_F(PuffsMount, MountingBindsTheChannelAndKeepsTheRoot) {
    Mount m(srv, [](auto& a) {
        put<uint32_t>(a, A_ROOTCOOKIE, 77);
        put<uint64_t>(a, A_ROOTSIZE, 0x100000200ull);
        put<uint32_t>(a, A_OLDABI, 1);
    });
    ASSERT_EQ(m.error, 0);
    struct puffs_mountinfo* p = pmp(m);
    ASSERT_NE(p->pmp_pi, nullptr);
    EXPECT_EQ(p->pmp_pi->pi_private, p);
    EXPECT_EQ(p->pmp_root_cookie, 77u);
    EXPECT_EQ(p->pmp_root_vsize, 0x200u);  // the low 32 bits
    EXPECT_EQ(p->pmp_docompat, 1);
    EXPECT_EQ(m.mp->mnt_flag & MNT_LOCAL, 0);
    EXPECT_EQ(m.mp->mnt_fs_bshift, 9);
    EXPECT_NE(m.mp->mnt_stat.f_fsidx[0], 0u);
    // A second mount of the same process finds no unbound channel.
    Mount again(srv);
    EXPECT_EQ(again.error, ENOENT);
}

TEST_F(PuffsMount, StatisticsWaitForTheStartAndComeFromTheServer) {
    // The reply mixes a field the mount passes on, f_blocks, with two it must replace by its own
    // values, f_iosize and f_fstypename.
    srv.on(C_VFS, PUFFS_VFS_STATVFS, [](const Frame& f) {
        std::vector<uint8_t> r = reply(f);
        put<uint64_t>(r, HDR + offsetof(struct statvfs, f_blocks), 1234);
        put<uint32_t>(r, HDR + offsetof(struct statvfs, f_iosize), 65536);
        memcpy(&r[HDR + offsetof(struct statvfs, f_fstypename)], "forged", 7);
        return std::optional(r);
    });
    // The last argument holds back vfs_start, so the test can query the mount before and after it.
    Mount m(srv, {}, false);
    ASSERT_EQ(m.error, 0);
    struct statvfs sb{};
    EXPECT_EQ(m.mp->mnt_op->vfs_statvfs(m.mp, &sb), EINPROGRESS);
    EXPECT_EQ(srv.count(C_VFS, PUFFS_VFS_STATVFS), 0u);
    ASSERT_EQ(m.mp->mnt_op->vfs_start(m.mp, 0), 0);
    ASSERT_EQ(m.mp->mnt_op->vfs_statvfs(m.mp, &sb), 0);
    EXPECT_EQ(sb.f_blocks, 1234u);
    EXPECT_EQ(sb.f_iosize, 512u);
    EXPECT_STREQ(sb.f_fstypename, "puffs|fake");
    EXPECT_EQ(sb.f_fsidx[0], m.mp->mnt_stat.f_fsidx[0]);
    ASSERT_EQ(srv.count(C_VFS, PUFFS_VFS_STATVFS), 1u);
    EXPECT_EQ(srv.of(C_VFS, PUFFS_VFS_STATVFS)[0].b.size(), 2280u);
}

TEST_F(PuffsMount, AResultOutsideTheErrorNumbersIsAProtocolError) {
    srv.answer(C_VFS, PUFFS_VFS_STATVFS, 500);
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    struct statvfs sb{};
    // Filled with a pattern, so that a name found afterwards must have been written by the failing
    // call.
    memset(&sb, 0x5a, sizeof sb);
    EXPECT_EQ(m.mp->mnt_op->vfs_statvfs(m.mp, &sb), EPROTO);
    // Only the mount's own fields reach the caller.
    EXPECT_STREQ(sb.f_fstypename, "puffs|fake");
    // The report to the server may arrive after the caller already has its EPROTO, hence the wait.
    ASSERT_TRUE(srv.wait_for([&] { return srv.count(C_ERROR, ERRKIND_GENERIC) == 1; }));
    const Frame e = srv.of(C_ERROR, ERRKIND_GENERIC)[0];
    EXPECT_EQ(e.errtext(), "puffs_vfsop_statvfs");
    EXPECT_EQ(get<int32_t>(e.b, 48), 500);
}

TEST_F(PuffsMount, APoliteUnmountTheServerRefusesLeavesTheMount) {
    srv.answer(C_VFS, PUFFS_VFS_UNMOUNT, EBUSY);
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    EXPECT_EQ(m.unmount(0), EBUSY);
    EXPECT_FALSE(m.gone());
    struct statvfs sb{};
    EXPECT_EQ(m.mp->mnt_op->vfs_statvfs(m.mp, &sb), 0);
    // The force flag goes on whatever the server says, and tells it.
    EXPECT_EQ(m.unmount(MNT_FORCE), 0);
    EXPECT_TRUE(m.gone());
    const std::vector<Frame> um = srv.of(C_VFS, PUFFS_VFS_UNMOUNT);
    ASSERT_EQ(um.size(), 2u);
    EXPECT_EQ(get<int32_t>(um[0].b, 48), 0);
    EXPECT_EQ(get<int32_t>(um[1].b, 48), MNT_FORCE);
    EXPECT_EQ(um[1].b.size(), 56u);
    // The server's reads end once the channel is let go.
    EXPECT_TRUE(srv.wait_for([&] { return !srv.serving(); }));
    EXPECT_TRUE(srv.ended == ENXIO || srv.ended == ENOENT) << srv.ended;
}

TEST_F(PuffsMount, AnUnmountAfterTheServerDiedAsksNoOne) {
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    {
        struct puffs_mountinfo* p = pmp(m);
        // puffs_userdead is called with pmp_lock held. The inner block drops the lock again, so
        // the unmount runs without it.
        mutex_guard g(&p->pmp_lock);
        puffs_userdead(p);
    }
    const size_t before = srv.seen.size();
    EXPECT_EQ(m.unmount(MNT_FORCE), 0);
    EXPECT_TRUE(m.gone());
    EXPECT_EQ(srv.count(C_VFS, PUFFS_VFS_UNMOUNT), 0u);
    EXPECT_EQ(srv.seen.size(), before);
}

TEST_F(PuffsMount, SyncSendsTheCallersWaitMode) {
    srv.answer(C_VFS, PUFFS_VFS_SYNC, EIO);
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    EXPECT_EQ(m.mp->mnt_op->vfs_sync(m.mp, MNT_LAZY, curlwp->l_cred), EIO);
    const std::vector<Frame> s = srv.of(C_VFS, PUFFS_VFS_SYNC);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].b.size(), 136u);
    EXPECT_EQ(get<int32_t>(s[0].b, 132), MNT_LAZY);
    EXPECT_EQ(s[0].b[48 + 80], 1);  // a user credential
}

TEST_F(PuffsMount, ExtendedAttributeControlNamesItsNodeAndLetsItsLockGo) {
    // Answers by cookie: a request with a node succeeds, one without gets 200, which is no error
    // number. One script so serves both halves of the test.
    srv.on(C_VFS, PUFFS_VFS_EXTATTRCTL, [](const Frame& f) {
        return std::optional(reply(f, f.cookie() == 0 ? 200 : 0));
    });
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    // A zeroed vnode belongs to no mount, so it can't be on this one. The refusal comes before any
    // message: frame 0 below is already the request for cookie 9.
    struct vnode other{};
    EXPECT_EQ(m.mp->mnt_op->vfs_extattrctl(m.mp, 1, &other, 1, "x"), EXDEV);
    struct vnode* vp = nullptr;
    ASSERT_EQ(puffs_getvnode(m.mp, 9, VREG, 0, 0, &vp), 0);
    // The call takes the node locked and returns it unlocked but still referenced, which is why
    // the test ends with vrele and not vput.
    ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
    EXPECT_EQ(m.mp->mnt_op->vfs_extattrctl(m.mp, 3, vp, 2, "user.test"), 0);
    EXPECT_EQ(VOP_ISLOCKED(vp), 0);
    const Frame f = srv.of(C_VFS, PUFFS_VFS_EXTATTRCTL)[0];
    EXPECT_EQ(f.b.size(), 320u);
    EXPECT_EQ(f.cookie(), 9u);
    EXPECT_EQ(get<int32_t>(f.b, 48), 3);
    EXPECT_EQ(get<int32_t>(f.b, 52), 2);
    // One bit for the node and one for the name: 0x3 with both, 0 in the later call with neither.
    EXPECT_EQ(get<int32_t>(f.b, 56), 0x3);
    EXPECT_STREQ(reinterpret_cast<const char*>(&f.b[60]), "user.test");
    // Without a node or name; the server's bad result is a protocol error.
    EXPECT_EQ(m.mp->mnt_op->vfs_extattrctl(m.mp, 4, nullptr, 1, nullptr), EPROTO);
    EXPECT_EQ(get<int32_t>(srv.of(C_VFS, PUFFS_VFS_EXTATTRCTL)[1].b, 56), 0);
    ASSERT_TRUE(srv.wait_for([&] { return srv.count(C_ERROR, ERRKIND_GENERIC) == 1; }));
    EXPECT_EQ(srv.of(C_ERROR, ERRKIND_GENERIC)[0].errtext(), "puffs_vfsop_extattrctl");
    vrele(vp);
}

TEST_F(PuffsMount, AServerThatClosesItsChannelTakesTheMountWithIt) {
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(puffs_getvnode(m.mp, 9, VREG, 0, 0, &vp), 0);
    // Gives the reference up at once, so that the node is merely cached and not in use when the
    // mount goes away.
    vrele(vp);
    EXPECT_EQ(srv.close(), 0);
    // Checked without waiting: the mount has to be gone by the time close returns.
    EXPECT_TRUE(m.gone());
    // Nobody was left to ask.
    EXPECT_EQ(srv.count(C_VFS, PUFFS_VFS_UNMOUNT), 0u);
}

// ---- file handles

struct PuffsHandles : PuffsMount {
    std::unique_ptr<Mount> m;
    struct vnode* vp = nullptr;  // a regular file, cookie 9, referenced
    // Tests call this first, with their handle size and flags. It returns void because the ASSERT_
    // macros leave a function with a plain return.
    void mount(uint32_t fhsize, uint32_t fhflags) {
        m = std::make_unique<Mount>(srv, [=](auto& a) {
            put<uint32_t>(a, A_FHSIZE, fhsize);
            put<uint32_t>(a, A_FHFLAGS, fhflags);
        });
        ASSERT_EQ(m->error, 0);
        ASSERT_EQ(puffs_getvnode(m->mp, 9, VREG, 100, 0, &vp), 0);
    }
    // The node's reference goes first, since the unmount in m.reset() would otherwise meet a node
    // in use.
    void TearDown() override {
        if (vp != nullptr) vrele(vp);
        m.reset();
    }
    // The server's answer to node-to-handle: n bytes of 0xab.
    void handle_reply(uint32_t n, int32_t result = 0) {
        srv.on(C_VFS, PUFFS_VFS_VPTOFH, [=](const Frame& f) {
            std::vector<uint8_t> r = reply(f, result);
            put<uint32_t>(r, 52, n);
            // The length is stored as given, but the bytes stop at the end of the frame. A test
            // can so claim 1025 bytes without writing past the reply.
            for (uint32_t i = 0; i < n && 56 + i < r.size(); i++) r[56 + i] = 0xab;
            return std::optional(r);
        });
    }
};

TEST_F(PuffsHandles, FixedHandlesNeedRoomBeforeTheServerIsAsked) {
    mount(16, 0);
    // A handle has 4 header bytes besides its data: 16 + 4 = 20, so 8 is too little. The size
    // needed comes back in the same variable.
    size_t size = 8;
    EXPECT_EQ(puffs_vfsop_vptofh(vp, nullptr, &size), E2BIG);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(srv.count(C_VFS, PUFFS_VFS_VPTOFH), 0u);
    handle_reply(16);
    alignas(4) uint8_t buf[64] = {};
    auto* fid = reinterpret_cast<struct fid*>(buf);
    size = sizeof buf;
    ASSERT_EQ(puffs_vfsop_vptofh(vp, fid, &size), 0);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(fid->fid_len, 20);
    EXPECT_EQ(buf[4], 0xab);
    EXPECT_EQ(buf[19], 0xab);
    EXPECT_EQ(buf[20], 0);
    const Frame f = srv.of(C_VFS, PUFFS_VFS_VPTOFH)[0];
    // The frame itself is addressed to cookie 0; the node's cookie travels in the body instead.
    EXPECT_EQ(f.cookie(), 0u);
    EXPECT_EQ(get<uint32_t>(f.b, 48), 9u);
    EXPECT_EQ(get<uint32_t>(f.b, 52), 60u);  // room: 64 less the header
    EXPECT_EQ(f.b.size(), 56u + 60u);
}

TEST_F(PuffsHandles, DynamicHandlesTakeTheServersLength) {
    // With the dynamic flag the server's length counts and not the 40 given here: 10 + 4 makes 14.
    mount(40, PUFFS_FH_DYNAMIC);
    handle_reply(10);
    alignas(4) uint8_t buf[64] = {};
    size_t size = sizeof buf;
    ASSERT_EQ(puffs_vfsop_vptofh(vp, reinterpret_cast<struct fid*>(buf), &size), 0);
    EXPECT_EQ(size, 14u);
    // More than the caller's room: the length it needs.
    handle_reply(30);
    // Leaves 16 bytes for data, while the server's 30 need 30 + 4 = 34.
    size = 20;
    EXPECT_EQ(puffs_vfsop_vptofh(vp, reinterpret_cast<struct fid*>(buf), &size), E2BIG);
    EXPECT_EQ(size, 34u);
    // The server's own E2BIG gives the length too.
    handle_reply(50, E2BIG);
    size = 20;
    EXPECT_EQ(puffs_vfsop_vptofh(vp, reinterpret_cast<struct fid*>(buf), &size), E2BIG);
    EXPECT_EQ(size, 54u);
}

TEST_F(PuffsHandles, AHandleOver1024BytesIsAProtocolError) {
    mount(16, PUFFS_FH_PASSTHROUGH);
    handle_reply(1025);
    // 2048 bytes is room enough, so the refusal is due to the 1024 limit and not to the caller's
    // buffer.
    std::vector<uint8_t> buf(2048, 0);
    size_t size = buf.size();
    EXPECT_EQ(puffs_vfsop_vptofh(vp, reinterpret_cast<struct fid*>(buf.data()), &size), EPROTO);
    ASSERT_TRUE(srv.wait_for([&] { return srv.count(C_ERROR, ERRKIND_FILEHANDLE) == 1; }));
    const Frame e = srv.of(C_ERROR, ERRKIND_FILEHANDLE)[0];
    EXPECT_EQ(e.errtext(), "file handle too big");
    EXPECT_EQ(e.cookie(), 9u);
    EXPECT_EQ(get<int32_t>(e.b, 48), E2BIG);
}

TEST_F(PuffsHandles, HandlesComeBackAsNodes) {
    mount(8, 0);
    // The reply names a node by cookie, type and size. Cookie 9 is the node mount() made, so the
    // same vnode has to come back.
    srv.on(C_VFS, PUFFS_VFS_FHTOVP, [](const Frame& f) {
        std::vector<uint8_t> r = reply(f);
        put<uint32_t>(r, 48, 9);
        put<int32_t>(r, 52, VREG);
        put<int64_t>(r, 56, 100);
        return std::optional(r);
    });
    alignas(4) uint8_t buf[32] = {};
    auto* fid = reinterpret_cast<struct fid*>(buf);
    fid->fid_len = 4 + 7;  // one byte short of the fixed size
    struct vnode* got = nullptr;
    EXPECT_EQ(puffs_vfsop_fhtovp(m->mp, fid, &got), EINVAL);
    fid->fid_len = 4 + 8;
    memcpy(fid->fid_data, "handle!!", 8);
    ASSERT_EQ(puffs_vfsop_fhtovp(m->mp, fid, &got), 0);
    EXPECT_EQ(got, vp);
    // The node comes back locked and with a reference of its own. vput undoes both and leaves the
    // fixture's reference to TearDown.
    vput(got);
    const Frame f = srv.of(C_VFS, PUFFS_VFS_FHTOVP)[0];
    // The handle data starts at byte 80, and 80 + 8 = 88. As this is frame 0, the short handle was
    // never sent.
    EXPECT_EQ(f.b.size(), 88u);
    EXPECT_EQ(get<uint32_t>(f.b, 72), 8u);
    EXPECT_EQ(memcmp(&f.b[80], "handle!!", 8), 0);
}

TEST_F(PuffsHandles, NoHandleSizeMeansNoHandles) {
    mount(0, 0);
    size_t size = 64;
    alignas(4) uint8_t buf[64] = {};
    // The buffer is ample, so the zero handle size alone makes both directions unsupported.
    EXPECT_EQ(puffs_vfsop_vptofh(vp, reinterpret_cast<struct fid*>(buf), &size), EOPNOTSUPP);
    struct vnode* got = nullptr;
    EXPECT_EQ(puffs_vfsop_fhtovp(m->mp, reinterpret_cast<struct fid*>(buf), &got), EOPNOTSUPP);
}

}  // namespace
