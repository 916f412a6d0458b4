// ptyfs on the host over the vnode layer and the pty driver: mount
// arguments, the multiplexer's handler from the first mount to the last
// unmount, a terminal's life from its master vnode to its last close
// (listing, lookup, attributes, names), the in-use bitmap's growth and
// attribute changes by root and an ordinary user.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <machine/cpu.h>
#include <string.h>

#include "fs/ptyfs/ptyfs.h"
#include "kern/tests/fd_test_process.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/tty_test_support.h"
#include "sys/conf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/vfs_internal.h"

namespace {

constexpr int kRW = FREAD | FWRITE;
// File flags (the host's own stat header stands where the kernel's would).
constexpr uint32_t kNoDump = 0x00000001;
// Root is refused this flag with EINVAL, while a plain user flag goes through, so the refusal
// depends on the flag and not on the caller.
constexpr uint32_t kUserImmutable = 0x00000002;
// The attribute test sets this one as the terminal's owner, who gets EPERM even though the owner
// may change the mode.
constexpr uint32_t kArchived = 0x00010000;

// Shared fixture. The kernel tables it sets up belong to the process and last across tests, while
// mounts, the caller's credential and the test process are made anew for each test. A mount that
// succeeds through mount_with() is recorded in mounts until unmount() takes it off again.
struct ptyfs_env : ::testing::Test, protected fd_test::test_process {
    std::vector<struct mount*> mounts;
    // Made once by the first SetUp() and kept for the whole process: lwp0 still points at it
    // between tests, so no test may free it.
    static inline kauth_cred_t root_cred;
    kauth_cred_t saved_cred = nullptr;

    void SetUp() override {
        // The drivers, the file-system type and the security models register with process-wide
        // tables, so only the first test of the run does this part.
        static bool once;
        if (!once) {
            once = true;
            tty_test::setup();
            vntblinit();
            vfs_opv_init(vfs_special_vnodeopv_descs);
            ptyattach(1);
            ASSERT_EQ(vfs_attach(&ptyfs_vfsops), 0);
            // The production models: root through suser, the file
            // system's own rules for everyone else.
            kauth_test::scopes_up();
            // Each model is initialised before it is started, and both follow scopes_up(), since
            // their listeners attach to the kauth scopes.
            secmodel_suser_init();
            secmodel_suser_start();
            secmodel_securelevel_init();
            secmodel_securelevel_start();
            spec_init();
            // Start-up gives the kernel's own thread root's credential;
            // the multiplexer grants slaves with it.
            root_cred = kauth_test::cred_of(kauth_test::kRoot);
        }
        // Taken before the next line overwrites it, and put back by TearDown() once the mounts are
        // gone, so that unmounting still runs as root.
        saved_cred = curlwp->l_cred;
        curlwp->l_cred = lwp0.l_cred = root_cred;
        start(50);
        vfs_test::lookup_up();
        // The handler tests compare ptm with its value before any mount. A mount surviving from an
        // earlier test would leave ptyfs's handler in place and make those comparisons
        // meaningless.
        ASSERT_EQ(ptm, &ptm_qelpty) << "no ptyfs left mounted by an earlier test";
    }
    void TearDown() override {
        // unmount() erases the record from mounts on success, which is what moves the loop on to
        // the next one. The newest mount goes first.
        while (!mounts.empty()) {
            EXPECT_EQ(unmount(mounts.back()), 0);
        }
        finish();
        curlwp->l_cred = saved_cred;
    }

    // A mount record as the mount call makes it, mounted with args.
    int mount_with(const void* args, size_t len, struct mount** mpp, const char* on = "/dev/pts") {
        // A new mount record comes back busy. That hold is dropped at once, because the fixture
        // works with the record through its reference alone.
        struct mount* mp = vfs_mountalloc(&ptyfs_vfsops, nullptr);
        vfs_unbusy(mp, false, nullptr);
        // The copy is capped at the size of the argument record, but the length passed on is the
        // caller's own. A length of 20 therefore copies 16 bytes and still reaches vfs_mount as
        // 20, which lets a test offer wrong lengths without reading past its record.
        alignas(8) char buf[32] = {};
        if (args != nullptr) memcpy(buf, args, std::min(len, sizeof(struct ptyfs_args)));
        size_t l = len;
        const int error = ptyfs_vfsops.vfs_mount(mp, on, args != nullptr ? buf : nullptr, &l);
        // A refused mount leaves nothing behind: the record is destroyed, mounts is unchanged and
        // *mpp is not written, so a caller expecting failure may pass a null mpp.
        if (error != 0) {
            vfs_destroy(mp);
            return error;
        }
        mounts.push_back(mp);
        *mpp = mp;
        return 0;
    }
    // The defaults, group 4 and mode 0620, are the values that the naming test reads back through
    // getvattr. A failed mount is reported as a test failure and returns null.
    struct mount* mount(uint32_t gid = 4, uint32_t mode = 0620) {
        const struct ptyfs_args a = {2, gid, mode, 0};
        struct mount* mp = nullptr;
        EXPECT_EQ(mount_with(&a, sizeof a, &mp), 0);
        return mp;
    }
    // MNT_FORCE lets the unmount go ahead even if a test still has vnodes active. The record is
    // destroyed only after success, and from then on mp may be compared as a pointer value but not
    // followed.
    int unmount(struct mount* mp) {
        const int error = ptyfs_vfsops.vfs_unmount(mp, MNT_FORCE);
        if (error == 0) {
            std::erase(mounts, mp);
            vfs_destroy(mp);
        }
        return error;
    }

    // Returns the root both locked and referenced. A caller either ends with vput(), or unlocks it
    // first and gives the reference back later with vrele().
    static struct vnode* root(struct mount* mp) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(ptyfs_vfsops.vfs_root(mp, &vp), 0);
        return vp;  // locked
    }

    // A lookup of name in mp's root (op as given); the vnode comes back
    // referenced and unlocked.
    static int lookup(struct mount* mp, const std::string& name, struct vnode** vpp, uint32_t op = NL_OP_LOOKUP) {
        struct vnode* dvp = root(mp);
        struct componentname cn = {};
        cn.op = op;
        // The name is always offered as the last component of a path. The parent name must carry
        // its own flag too, as the path walker would set it.
        cn.flags = NL_LAST | (name == ".." ? NL_DOTDOT : 0);
        cn.cred = curlwp->l_cred;
        cn.name = name.c_str();
        cn.namelen = name.size();
        *vpp = nullptr;
        const int error = VOP_LOOKUP(dvp, vpp, &cn);
        // For "." the same vnode carries two references, one from root() and one from the lookup.
        // One is dropped and the lock released, leaving the caller a single reference. In the
        // other case, errors included, dvp is finished with and vput() drops both its lock and its
        // reference.
        if (error == 0 && *vpp == dvp) {
            vrele(dvp);  // "." comes back as dvp itself, still locked
            (void)VOP_UNLOCK(dvp);
        } else {
            vput(dvp);
        }
        return error;
    }

    // One decoded directory record. The cookie is the offset at which a read continues after this
    // entry, or -1 if the call returned fewer cookies than entries.
    struct entry {
        uint64_t fileno;
        uint8_t type;
        std::string name;
        int64_t cookie;
    };
    // One read of the root's listing from off with room for room bytes.
    static int list(struct mount* mp, int64_t off, size_t room, std::vector<entry>* out, int64_t* next = nullptr) {
        // The buffer is described as kernel memory, and whatever uio_resid has dropped by is the
        // number of bytes written. The records are then walked by their own lengths.
        struct vnode* dvp = root(mp);
        std::vector<char> buf(room);
        struct iovec iov = {buf.data(), room};
        struct uio uio{};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = room;
        uio.uio_offset = off;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        int eof = 0;
        int64_t* cookies = nullptr;
        int ncookies = 0;
        const int error = VOP_READDIR(dvp, &uio, curlwp->l_cred, &eof, &cookies, &ncookies);
        vput(dvp);
        out->clear();
        const size_t used = room - uio.uio_resid;
        int k = 0;
        for (size_t p = 0; p < used; k++) {
            auto* d = reinterpret_cast<struct dirent*>(buf.data() + p);
            // Records have one fixed size of 32 bytes, so room for 32 yields exactly one entry,
            // and the resume test relies on that.
            EXPECT_EQ(d->d_reclen, 32);
            out->push_back({d->d_fileno, d->d_type, std::string(d->d_name, d->d_namlen),
                            k < ncookies ? cookies[k] : -1});
            p += d->d_reclen;
        }
        EXPECT_EQ(ncookies, static_cast<int>(out->size()));
        // The cookie array is handed over to the caller of VOP_READDIR. kmem_free() needs the size
        // of the allocation, so the count must match the array exactly.
        if (cookies != nullptr) kmem_free(cookies, static_cast<size_t>(ncookies) * sizeof *cookies);
        if (next != nullptr) *next = uio.uio_offset;
        return error;
    }
    // Makes a single read. 4096 bytes hold 128 records of 32 bytes, well above the few terminals
    // these tests have in use at a time.
    static std::vector<std::string> names(struct mount* mp) {
        std::vector<entry> es;
        EXPECT_EQ(list(mp, 0, 4096, &es), 0);
        std::vector<std::string> n;
        for (const entry& e : es) n.push_back(e.name);
        return n;
    }
};

// ---- mount arguments

TEST_F(ptyfs_env, ArgumentLengthsAndVersions) {
    struct Case {
        size_t len;
        int32_t version;
        int want;
    };
    // Twelve bytes cover version, group and mode; sixteen add the flags word. Versions 0 and 1
    // pass with the short record and version 1 also with the long one, while 8 and 20 bytes match
    // neither form.
    const Case kCases[] = {
        {12, 1, 0},      {12, 0, 0},       {16, 1, 0},      {16, 2, 0},
        {12, 2, EINVAL},  // a version-2 record needs its flags word
        {16, 3, EINVAL}, {8, 1, EINVAL}, {20, 2, EINVAL},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.len << " bytes, version " << c.version);
        // The flags word is set to 0x10 in each case. With 16 bytes and version 1 it does reach
        // the mount code, which must still store 0, so the version decides and not the length
        // alone.
        const struct ptyfs_args a = {c.version, 5, 0600, 0x10};
        struct mount* mp = nullptr;
        EXPECT_EQ(mount_with(&a, c.len, &mp), c.want);
        if (c.want == 0) {
            EXPECT_EQ(VFSTOPTY(mp)->pmnt_gid, 5u);
            EXPECT_EQ(VFSTOPTY(mp)->pmnt_mode, 0600u);
            EXPECT_EQ(VFSTOPTY(mp)->pmnt_flags, c.version >= 2 ? 0x10 : 0) << "flags only from version 2";
            EXPECT_TRUE(mp->mnt_flag & MNT_LOCAL);
            EXPECT_STREQ(mp->mnt_stat.f_mntfromname, "ptyfs");
            EXPECT_STREQ(mp->mnt_stat.f_mntonname, "/dev/pts");
            EXPECT_EQ(unmount(mp), 0);
        }
    }
    EXPECT_EQ(mount_with(nullptr, 16, nullptr), EINVAL);
}

TEST_F(ptyfs_env, GetArgsByVersionUpdateRefused) {
    const struct ptyfs_args a = {2, 7, 0640, 0x3};
    struct mount* mp = nullptr;
    ASSERT_EQ(mount_with(&a, sizeof a, &mp), 0);
    // With this flag set, vfs_mount changes nothing and instead writes the mount's current
    // arguments into the caller's record.
    mp->mnt_flag |= MNT_GETARGS;
    for (int32_t version : {1, 2}) {
        // Flags start at -1 so that an untouched word can be told from a written one: version 1
        // must leave -1, version 2 must store 0x3.
        struct ptyfs_args got = {version, 0, 0, -1};
        size_t len = version == 1 ? 12 : 16;
        ASSERT_EQ(ptyfs_vfsops.vfs_mount(mp, nullptr, &got, &len), 0);
        EXPECT_EQ(got.gid, 7u);
        EXPECT_EQ(got.mode, 0640u);
        EXPECT_EQ(len, version == 1 ? 12u : 16u);
        EXPECT_EQ(got.flags, version == 1 ? -1 : 0x3) << "a version-1 caller has no flags word";
    }
    mp->mnt_flag &= ~MNT_GETARGS;
    void* saved = mp->mnt_data;
    // A mount without its private data has no arguments to report and answers EIO. The pointer is
    // put back straight afterwards, since the unmount in TearDown() needs it.
    mp->mnt_data = nullptr;
    mp->mnt_flag |= MNT_GETARGS;
    struct ptyfs_args got = {2, 0, 0, 0};
    size_t len = 16;
    EXPECT_EQ(ptyfs_vfsops.vfs_mount(mp, nullptr, &got, &len), EIO);
    mp->mnt_data = saved;
    mp->mnt_flag = (mp->mnt_flag & ~MNT_GETARGS) | MNT_UPDATE;
    EXPECT_EQ(ptyfs_vfsops.vfs_mount(mp, nullptr, &got, &len), EOPNOTSUPP);
    mp->mnt_flag &= ~MNT_UPDATE;
}

// ---- the handler and a terminal's life

// Another thread of the test process acting as uid: curlwp is the
// kernel's own thread here, whose credential must stay root's.
struct user_thread {
    // Zeroed but for the process and the credential. The object owns its credential reference and
    // drops it on destruction, so it has to outlive the calls that are given &l.
    struct lwp l = {};
    explicit user_thread(uid_t uid) {
        l.l_proc = curlwp->l_proc;
        l.l_cred = kauth_test::cred_of(uid);
    }
    ~user_thread() { kauth_cred_free(l.l_cred); }
};

// A terminal handed out through mp: the master vnode open as the
// multiplexer opens it, the slave granted to the caller.
struct terminal {
    // Holds one reference to the master vnode from open() to close(). There is no destructor, so a
    // test that opens a terminal closes it itself.
    int index = -1;
    struct vnode* master = nullptr;
    dev_t dev = NODEV;

    // l is the opener; the grant runs with the kernel's credential.
    int open(struct mount* mp, int k, struct lwp* l = curlwp) {
        index = k;
        // Comes first because the driver's table must reach index k before a device number for it
        // is of any use.
        if (const int e = pty_check(k); e != 0) return e;
        dev = pty_makedev('t', k);
        // Goes through ptm, so a ptyfs must already be mounted for this to yield a ptyfs vnode.
        // The device number is the slave's, and 'p' asks for the master side of the same terminal.
        // The vnode comes back locked, as VOP_OPEN needs it.
        int error = ptm->allocvp(mp, l, &master, dev, 'p');
        if (error != 0) return error;
        if ((error = VOP_OPEN(master, kRW, l->l_cred)) != 0) {
            // Drops lock and reference together, and the null master then makes a later close() do
            // nothing.
            vput(master);
            master = nullptr;
            return error;
        }
        (void)VOP_UNLOCK(master);
        // Runs after the unlock, with the reference kept. If the grant fails, master is still set,
        // so close() can undo the open.
        return pty_grant_slave(l, dev, mp);
    }
    // Takes the lock again because VOP_CLOSE expects it, then vput() releases the lock and the
    // reference taken in open(). Calling it twice is harmless, as master is null the second time.
    void close() {
        if (master == nullptr) return;
        (void)vn_lock(master, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(VOP_CLOSE(master, kRW, curlwp->l_cred), 0);
        vput(master);
        master = nullptr;
    }
};

TEST_F(ptyfs_env, FirstMountTakesTheHandlerLastUnmountGivesItBack) {
    struct mount* a = mount();
    EXPECT_EQ(ptm, &ptm_ptyfspty);
    struct mount* b = mount();
    struct mount* got = nullptr;
    ASSERT_EQ(ptm->getmp(curlwp, &got), 0);
    EXPECT_EQ(got, a) << "an unchrooted caller gets the first mount";
    // The older mount goes first on purpose: this shows that the handler is tied to there being
    // some mount, not to the one that installed it, and that getmp moves on to b.
    ASSERT_EQ(unmount(a), 0);
    EXPECT_EQ(ptm, &ptm_ptyfspty) << "b is still mounted";
    ASSERT_EQ(ptm->getmp(curlwp, &got), 0);
    EXPECT_EQ(got, b);
    ASSERT_EQ(unmount(b), 0);
    EXPECT_EQ(ptm, &ptm_qelpty);
}

TEST_F(ptyfs_env, EmptyListingHasOnlyTheDots) {
    struct mount* mp = mount();
    std::vector<entry> es;
    ASSERT_EQ(list(mp, 0, 4096, &es), 0);
    ASSERT_EQ(es.size(), 2u);
    EXPECT_EQ(es[0].name, ".");
    EXPECT_EQ(es[1].name, "..");
    // Both names carry the root's own file number, 2. Cookies are the offsets after the entry: "."
    // sits at 0 and gives 1, ".." sits at 1 and gives 2.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(es[i].fileno, 2u);
        EXPECT_EQ(es[i].type, DT_DIR);
        EXPECT_EQ(es[i].cookie, i + 1);
    }
}

TEST_F(ptyfs_env, TerminalListedLookedUpAndStatedUntilItsMasterCloses) {
    struct mount* mp = mount(4, 0620);
    terminal t;
    user_thread user(kauth_test::kUser);
    ASSERT_EQ(t.open(mp, 3, &user.l), 0);
    std::vector<entry> es;
    ASSERT_EQ(list(mp, 0, 4096, &es), 0);
    ASSERT_EQ(es.size(), 3u);
    EXPECT_EQ(es[2].name, "3");
    // The same number must come back as va_fileid from the attributes further down.
    EXPECT_EQ(es[2].fileno, 9u);
    EXPECT_EQ(es[2].type, DT_CHR);
    // Terminal n has place n + 2, after the two dots. Terminal 3 is at offset 5, so reading
    // continues at 6.
    EXPECT_EQ(es[2].cookie, 6);

    struct vnode* vp = nullptr;
    ASSERT_EQ(lookup(mp, "3", &vp), 0);
    struct vattr va;
    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    ASSERT_EQ(VOP_GETATTR(vp, &va, curlwp->l_cred), 0);
    (void)VOP_UNLOCK(vp);
    EXPECT_EQ(va.va_type, VCHR);
    EXPECT_EQ(va.va_uid, kauth_test::kUser) << "the opener owns its slave";
    EXPECT_EQ(va.va_gid, 4u);
    EXPECT_EQ(va.va_mode, 0620u);
    EXPECT_EQ(va.va_rdev, pty_makedev('t', 3));
    EXPECT_EQ(va.va_fileid, 9u);
    EXPECT_EQ(va.va_nlink, 1u);
    EXPECT_EQ(va.va_size, 0u);

    struct vnode* again = nullptr;
    ASSERT_EQ(lookup(mp, "003", &again), 0);
    EXPECT_EQ(again, vp) << "leading zeros name the same terminal";
    // The second lookup added a reference to the same vnode; only that one is dropped, and vp
    // stays held for the checks after the close.
    vrele(again);

    // The held reference keeps the vnode itself alive, but closing the master frees the terminal.
    // Attributes, lookup and listing must all stop showing it, although nobody has released vp
    // yet.
    t.close();
    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    EXPECT_EQ(VOP_GETATTR(vp, &va, curlwp->l_cred), ENOENT) << "a free terminal has no attributes";
    (void)VOP_UNLOCK(vp);
    vrele(vp);
    EXPECT_EQ(lookup(mp, "3", &vp), ENOENT);
    EXPECT_EQ(names(mp), (std::vector<std::string>{".", ".."}));
}

TEST_F(ptyfs_env, LookupNames) {
    struct mount* mp = mount();
    terminal t;
    ASSERT_EQ(t.open(mp, 7), 0);
    struct Case {
        const char* name;
        uint32_t op;
        int want;
    };
    // Only terminal 7 is in use. A missing name gives ENOENT to a plain lookup and EROFS to a
    // create, and an existing one gives EROFS to delete and rename, since entries come and go with
    // terminals alone. The parent of the root is not this file system's to find, hence EIO.
    const Case kCases[] = {
        {"7", NL_OP_LOOKUP, 0},
        {"007", NL_OP_LOOKUP, 0},
        {"7a", NL_OP_LOOKUP, ENOENT},
        {"7a", NL_OP_CREATE, EROFS},
        {"8", NL_OP_LOOKUP, ENOENT},
        {"8", NL_OP_CREATE, EROFS},
        {"7", NL_OP_DELETE, EROFS},
        {"7", NL_OP_RENAME, EROFS},
        {"..", NL_OP_LOOKUP, EIO},
        // Digits past the largest index: ENOENT, not a wrap onto 7 (2^32 + 7, 2^64 + 7).
        {"4294967303", NL_OP_LOOKUP, ENOENT},
        {"18446744073709551623", NL_OP_LOOKUP, ENOENT},
        {"4294967303", NL_OP_CREATE, ENOENT},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.name << " op " << c.op);
        struct vnode* vp = nullptr;
        EXPECT_EQ(lookup(mp, c.name, &vp, c.op), c.want);
        if (c.want == 0) {
            ASSERT_NE(vp, nullptr);
            EXPECT_EQ(VTOPTYFS(vp)->ptyfs_type, PTYFSpts);
            EXPECT_EQ(VTOPTYFS(vp)->ptyfs_pty, 7);
            vrele(vp);
        } else {
            // A failed lookup must not leave a vnode behind, or its reference would be lost.
            EXPECT_EQ(vp, nullptr);
        }
    }
    struct vnode* vp = nullptr;
    ASSERT_EQ(lookup(mp, ".", &vp), 0);
    EXPECT_EQ(VTOPTYFS(vp)->ptyfs_type, PTYFSroot);
    vrele(vp);
    t.close();
}

TEST_F(ptyfs_env, SlaveNamesFromTheMountOrTheEarlierHandler) {
    struct mount* mp = mount();
    terminal t;
    ASSERT_EQ(t.open(mp, 5), 0);
    char buf[64];
    // The master side has no entry in the mount, so it is given a fixed name in place of a path
    // under /dev/pts.
    EXPECT_EQ(ptm->makename(mp, curlwp, buf, sizeof buf, pty_makedev('p', 5), 'p'), 0);
    EXPECT_STREQ(buf, "/dev/null");
    EXPECT_EQ(ptm->makename(mp, curlwp, buf, sizeof buf, t.dev, 't'), 0);
    EXPECT_STREQ(buf, "/dev/pts/5");
    // The name has 10 characters and needs 11 bytes with its terminator, so a buffer of exactly 10
    // is refused rather than filled with a cut-off name.
    EXPECT_EQ(ptm->makename(mp, curlwp, buf, strlen("/dev/pts/5"), t.dev, 't'), ENOSPC);
    EXPECT_EQ(ptm->makename(mp, curlwp, buf, sizeof buf, t.dev, 'x'), EINVAL);
    // Terminal 6 was not handed out through this mount: its old name.
    EXPECT_EQ(ptm->makename(mp, curlwp, buf, sizeof buf, pty_makedev('t', 6), 't'), 0);
    EXPECT_STREQ(buf, "/dev/ttyp6");

    struct vattr va;
    ptm->getvattr(mp, curlwp, &va);
    EXPECT_EQ(va.va_gid, 4u);
    EXPECT_EQ(va.va_mode, 0620u);
    EXPECT_EQ(va.va_uid, kauth_cred_getuid(curlwp->l_cred));
    // VNOVAL is the mark for an attribute without a value, so finding it here shows that getvattr
    // cleared the record before filling in owner, group and mode.
    EXPECT_EQ(va.va_size, static_cast<uint64_t>(VNOVAL)) << "nothing else is set";
    t.close();
}

TEST_F(ptyfs_env, TwoMountsShareNodesButNotTheirInUseMaps) {
    struct mount* a = mount();
    struct mount* b = mount();
    terminal t;
    ASSERT_EQ(t.open(a, 2), 0);
    EXPECT_EQ(names(a), (std::vector<std::string>{".", "..", "2"}));
    EXPECT_EQ(names(b), (std::vector<std::string>{".", ".."}));
    struct vnode* va = nullptr;
    struct vnode* vb = nullptr;
    // ptyfs_allocvp does not consult the in-use map: it gives a vnode for terminal 2 in b as well,
    // where the listing has no such entry. The vnodes come back referenced and unlocked, so
    // vrele() is enough.
    ASSERT_EQ(ptyfs_allocvp(a, &va, PTYFSpts, 2), 0);
    ASSERT_EQ(ptyfs_allocvp(b, &vb, PTYFSpts, 2), 0);
    EXPECT_NE(va, vb);
    EXPECT_EQ(va->v_data, vb->v_data) << "one node per terminal for the whole system";
    vrele(va);
    vrele(vb);
    t.close();
}

TEST_F(ptyfs_env, NodesOutliveTheirVnodes) {
    struct mount* mp = mount();
    struct vnode* vp = nullptr;
    ASSERT_EQ(ptyfs_allocvp(mp, &vp, PTYFSpts, 9), 0);
    struct ptyfs_node* node = VTOPTYFS(vp);
    node->ptyfs_uid = 1234;
    // Ends the vnode and uses up its reference, so vp must not be touched until the next
    // allocation replaces it. The node pointer stays good, and the owner written into it is found
    // again through the new vnode.
    vgone(vp);
    ASSERT_EQ(ptyfs_allocvp(mp, &vp, PTYFSpts, 9), 0);
    EXPECT_EQ(VTOPTYFS(vp), node);
    EXPECT_EQ(VTOPTYFS(vp)->ptyfs_uid, 1234u);
    vrele(vp);
}

// ---- the listing

TEST_F(ptyfs_env, ListingResumesAtEveryOffsetAndRefusesBadRequests) {
    struct mount* mp = mount();
    // Makes sure there are at least 21 terminals, so that npty - 1 lies well apart from 0 and 4.
    ASSERT_EQ(pty_check(20), 0);
    // The bits are set directly, without opening a terminal, so no close will clear them; the last
    // line of the test does that.
    ptyfs_set_active(mp, 0);
    ptyfs_set_active(mp, 4);
    ptyfs_set_active(mp, npty - 1);  // the last place of the listing
    std::vector<entry> es;
    ASSERT_EQ(list(mp, 0, 4096, &es), 0);
    ASSERT_EQ(es.size(), 5u);
    const std::string last = std::to_string(npty - 1);
    EXPECT_EQ(es[4].name, last);

    // One entry per read: each read resumes where the last stopped.
    std::vector<std::string> seen;
    int64_t off = 0;
    // Five entries and one empty read make six rounds. The limit of ten ends the loop even if an
    // offset fails to advance, and the comparison below then reports it.
    for (int reads = 0; reads < 10; reads++) {
        int64_t next = -1;
        ASSERT_EQ(list(mp, off, 32, &es, &next), 0);
        if (es.empty()) break;
        seen.push_back(es[0].name);
        EXPECT_EQ(es[0].cookie, next);
        off = next;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "0", "4", last}));
    // From an offset between the last terminals' places.
    ASSERT_EQ(list(mp, npty, 4096, &es), 0);
    ASSERT_EQ(es.size(), 1u) << "offset npty still reaches terminal npty - 1";
    EXPECT_EQ(es[0].name, last);
    // The last terminal's place is (npty - 1) + 2 = npty + 1. Offsets npty and npty + 1 still
    // reach it, and npty + 2 is the first one past the end.
    ASSERT_EQ(list(mp, npty + 2, 4096, &es), 0);
    EXPECT_TRUE(es.empty());

    // One byte short of a record: an error, because an empty result would look like the end of the
    // listing.
    EXPECT_EQ(list(mp, 0, 31, &es), EINVAL);
    EXPECT_EQ(list(mp, -1, 4096, &es), EINVAL);
    for (int i : {0, 4, npty - 1}) ptyfs_clr_active(mp, i);
}

TEST_F(ptyfs_env, BitmapGrowsInSixtyFourByteSteps) {
    struct mount* mp = mount();
    struct Case {
        int index;
        size_t bytes;
    };
    // A step of 64 bytes holds 512 bits. Index 511 is the last bit of the first step, 512 needs a
    // second one (128 bytes, up to index 1023), and 1024 a third (192 bytes). Index 600 fits
    // without growth.
    const Case kCases[] = {{0, 64}, {511, 64}, {512, 128}, {600, 128}, {1024, 192}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.index);
        ptyfs_set_active(mp, c.index);
        mutex_enter(&VFSTOPTY(mp)->pmnt_lock);
        EXPECT_EQ(VFSTOPTY(mp)->pmnt_bitmap_size, c.bytes);
        mutex_exit(&VFSTOPTY(mp)->pmnt_lock);
        EXPECT_EQ(ptyfs_next_active(mp, c.index), c.index) << "kept across the growth";
    }
    // The search includes its starting index and goes upwards: from 1 it passes over the set bit 0
    // and stops at 511. With no bit left it gives -1.
    EXPECT_EQ(ptyfs_next_active(mp, 1), 511);
    for (const Case& c : kCases) ptyfs_clr_active(mp, c.index);
    EXPECT_EQ(ptyfs_next_active(mp, 0), -1);
    ptyfs_clr_active(mp, 100000);  // past the map: nothing to clear
    ptyfs_clr_active(mp, -1);
}

// ---- attribute changes

TEST_F(ptyfs_env, AttributeChangesOfTheRootAndOfATerminal) {
    struct mount* mp = mount();
    terminal t;
    user_thread user(kauth_test::kUser);
    ASSERT_EQ(t.open(mp, 1, &user.l), 0);
    struct vnode* tty = nullptr;
    ASSERT_EQ(lookup(mp, "1", &tty), 0);
    struct vnode* rootvp = root(mp);
    (void)VOP_UNLOCK(rootvp);

    enum Who { kRootUser, kOwner, kOther };
    enum What { kSize, kMode, kOwnerChange, kImmutable, kUserFlag, kSysFlag, kMtime };
    struct Case {
        bool on_root;
        What what;
        Who who;
        int want;
    };
    // The order matters, since the cases act on the same terminal and successful changes stay. The
    // owner's mode change comes before root gives the terminal to uid 77, and the later case run
    // as owner therefore runs as 77.
    const Case kCases[] = {
        {true, kSize, kRootUser, EISDIR},   {true, kMode, kRootUser, EPERM},
        {true, kOwnerChange, kRootUser, EPERM}, {false, kSize, kOther, 0},
        {false, kImmutable, kRootUser, EINVAL}, {false, kMode, kOther, EPERM},
        {false, kMode, kOwner, 0},          {false, kOwnerChange, kOwner, EPERM},
        {false, kOwnerChange, kRootUser, 0}, {false, kUserFlag, kRootUser, 0},
        {false, kSysFlag, kOwner, EPERM},   {false, kMtime, kOther, EPERM},
        {false, kMtime, kRootUser, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "root " << c.on_root << " what " << c.what << " who " << c.who);
        struct vnode* vp = c.on_root ? rootvp : tty;
        struct vattr va;
        // Sets each attribute to "no change", so that a case asks for exactly the one it assigns
        // below.
        vattr_null(&va);
        switch (c.what) {
        case kSize: va.va_size = 0; break;
        case kMode: va.va_mode = 0600; break;
        case kOwnerChange: va.va_uid = 77; break;
        case kImmutable: va.va_flags = kUserImmutable; break;
        case kUserFlag: va.va_flags = kNoDump; break;
        case kSysFlag: va.va_flags = kArchived; break;
        case kMtime: va.va_mtime = {1000, 0}; break;
        }
        // The owner is read from the node at this moment and not remembered from the open, so it
        // follows the change of owner made by an earlier case.
        kauth_cred_t cred =
            kauth_test::cred_of(c.who == kRootUser ? kauth_test::kRoot : c.who == kOwner ? VTOPTYFS(tty)->ptyfs_uid : 4321);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(VOP_SETATTR(vp, &va, cred), c.want);
        (void)VOP_UNLOCK(vp);
        kauth_cred_free(cred);
    }
    struct vattr va;
    (void)vn_lock(tty, LK_SHARED | LK_RETRY);
    ASSERT_EQ(VOP_GETATTR(tty, &va, curlwp->l_cred), 0);
    (void)VOP_UNLOCK(tty);
    // What remains is the sum of the cases that succeeded; a refused change that had been stored
    // anyway would show up here.
    EXPECT_EQ(va.va_mode, 0600u);
    EXPECT_EQ(va.va_uid, 77u);
    EXPECT_EQ(va.va_flags, kNoDump);
    EXPECT_EQ(va.va_mtime.tv_sec, 1000);
    vrele(tty);
    vrele(rootvp);
    t.close();
}

TEST_F(ptyfs_env, AccessFollowsTheSlavesOwnerGroupAndMode) {
    struct mount* mp = mount(4, 0620);
    terminal t;
    user_thread user(kauth_test::kUser);
    ASSERT_EQ(t.open(mp, 6, &user.l), 0);
    struct vnode* tty = nullptr;
    ASSERT_EQ(lookup(mp, "6", &tty), 0);
    struct vnode* rootvp = root(mp);
    (void)VOP_UNLOCK(rootvp);
    struct Case {
        bool on_root;
        uid_t uid;
        int mode;
        int want;
    };
    // Mode 0620 gives the owner read and write, group 4 write, and others nothing, so uid 2000
    // fails both ways on the terminal. Root passes through the suser model. The directory lets
    // anyone list and search it but not write to it.
    const Case kCases[] = {
        {false, kauth_test::kUser, VREAD | VWRITE, 0},
        {false, 2000, VWRITE, EACCES},  // neither owner nor in group 4
        {false, 2000, VREAD, EACCES},
        {false, kauth_test::kRoot, VREAD | VWRITE, 0},
        {true, 2000, VEXEC | VREAD, 0},
        {true, 2000, VWRITE, EACCES},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "root " << c.on_root << " uid " << c.uid << " mode " << c.mode);
        struct vnode* vp = c.on_root ? rootvp : tty;
        kauth_cred_t cred = kauth_test::cred_of(c.uid);
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        EXPECT_EQ(VOP_ACCESS(vp, c.mode, cred), c.want);
        (void)VOP_UNLOCK(vp);
        kauth_cred_free(cred);
    }
    t.close();
    (void)vn_lock(tty, LK_SHARED | LK_RETRY);
    EXPECT_EQ(VOP_ACCESS(tty, VREAD, curlwp->l_cred), ENOENT) << "a free terminal is not there to open";
    (void)VOP_UNLOCK(tty);
    vrele(tty);
    vrele(rootvp);
}

// ---- I/O through the slave's vnode

TEST_F(ptyfs_env, SlaveVnodeCarriesBytesToTheMaster) {
    struct mount* mp = mount();
    terminal t;
    ASSERT_EQ(t.open(mp, 2), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(lookup(mp, "2", &vp), 0);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    // Non-blocking, so the open does not wait for a carrier. The slave is opened on its own here;
    // t.open() opened only the master and granted the slave.
    ASSERT_EQ(VOP_OPEN(vp, kRW | FNONBLOCK, curlwp->l_cred), 0);
    char out[] = "hi";
    struct iovec iov = {out, 2};
    struct uio uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = 2;
    uio.uio_rw = UIO_WRITE;
    uio_setup_sysspace(&uio);
    ASSERT_EQ(VOP_WRITE(vp, &uio, IO_NDELAY, curlwp->l_cred), 0);
    // The write may sleep in the terminal code, so the vnode lock is given up meanwhile. The
    // caller must get it back as exclusive as it was, because VOP_CLOSE and vput() below depend on
    // it.
    EXPECT_EQ(VOP_ISLOCKED(vp), LK_EXCLUSIVE) << "relocked after the transfer";

    char in[8] = {};
    struct iovec iov2 = {in, sizeof in};
    struct uio uio2{};
    uio2.uio_iov = &iov2;
    uio2.uio_iovcnt = 1;
    uio2.uio_resid = sizeof in;
    uio2.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio2);
    // Reads the master through its device number instead of its vnode. IO_NDELAY makes missing
    // output an error at once rather than a hang. Of the 8 bytes offered 2 are used, so uio_resid
    // is 6 and the string has 8 - 6 = 2 characters.
    ASSERT_EQ(cdev_read(pty_makedev('p', 2), &uio2, IO_NDELAY), 0);
    EXPECT_EQ(std::string(in, sizeof in - uio2.uio_resid), "hi");
    // Closed with the same flags as it was opened with, and before the master, whose close frees
    // the terminal.
    EXPECT_EQ(VOP_CLOSE(vp, kRW | FNONBLOCK, curlwp->l_cred), 0);
    vput(vp);
    t.close();
}

}  // namespace
