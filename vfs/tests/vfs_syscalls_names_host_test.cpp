// The name, rename and attribute calls on a tmpfs root, through their
// handlers: the rename engine's locking and checks as tmpfs sees them,
// the creating and removing calls' edge cases, and the set-id, time and
// size rules of the attribute calls.

#include "vfs/tests/syscalls_test_env.h"

#include "sys/file.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "vfs/vfs_internal.h"

namespace {

using namespace fscalls_test;

struct Rename : tmpfs_root {};

// Names that cannot be renamed, or renamed onto, and what the call says;
// nothing moves.
TEST_F(Rename, RefusedShapesChangeNothing) {
    ASSERT_EQ(mkdir("a"), 0);
    ASSERT_EQ(mkdir("a/b"), 0);
    ASSERT_EQ(create("a/b/g"), 0);
    ASSERT_EQ(mkdir("full"), 0);
    ASSERT_EQ(create("full/x"), 0);
    ASSERT_EQ(mkdir("empty"), 0);
    ASSERT_EQ(create("f"), 0);
    struct row {
        const char* from;
        const char* to;
        int error;
    };
    const row rows[] = {
        {"a/b/..", "x", EINVAL},       // dot-dot source
        {"f", "a/b/..", EINVAL},       // dot-dot target
        {"a/.", "x", EINVAL},          // dot source
        {"f", "a/.", EISDIR},          // dot target: the file system's lookup refuses it first
        {"..", "x", EBUSY},            // the root, as ".." of the root
        {"a", "a/b/c", EINVAL},        // below itself
        {"a", "a/b", EINVAL},          // onto its own child
        {"a", "a/b/g", EINVAL},        // below itself, onto a file
        {"a/b", "a", ENOTEMPTY},       // onto its own parent
        {"empty", "full", ENOTEMPTY},  // over a non-empty directory
        {"empty", "f", ENOTDIR},       // a directory over a file
        {"f", "empty", EISDIR},        // a file over a directory
        {"missing", "x", ENOENT},
    };
    const uint64_t a = fileid("a"), b = fileid("a/b"), f = fileid("f"), e = fileid("empty");
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.from) + " -> " + r.to);
        EXPECT_EQ(rename(r.from, r.to), r.error);
    }
    EXPECT_EQ(fileid("a"), a);
    EXPECT_EQ(fileid("a/b"), b);
    EXPECT_EQ(fileid("f"), f);
    EXPECT_EQ(fileid("empty"), e);
    EXPECT_TRUE(exists("full/x"));
    EXPECT_TRUE(exists("a/b/g"));
    EXPECT_FALSE(exists("x"));
    EXPECT_FALSE(exists("a/b/c"));
}

// The moves that work: within a directory, across directories both ways
// of the tree, over a file and over an empty directory, with a trailing
// slash for a directory.  ".." of a moved directory follows it.
TEST_F(Rename, MovesWithinAndAcrossDirectories) {
    ASSERT_EQ(mkdir("p"), 0);
    ASSERT_EQ(mkdir("p/q"), 0);
    ASSERT_EQ(mkdir("r"), 0);
    ASSERT_EQ(create("f"), 0);
    const uint64_t f = fileid("f");
    EXPECT_EQ(rename("f", "g"), 0);
    EXPECT_FALSE(exists("f"));
    EXPECT_EQ(fileid("g"), f);
    EXPECT_EQ(rename("g", "p/q/g"), 0);  // down, target side first
    EXPECT_EQ(fileid("p/q/g"), f);
    EXPECT_EQ(rename("p/q/g", "r/g"), 0);  // across
    EXPECT_EQ(fileid("r/g"), f);
    ASSERT_EQ(create("p/victim"), 0);
    EXPECT_EQ(rename("r/g", "p/victim"), 0);  // over a file
    EXPECT_EQ(fileid("p/victim"), f);
    EXPECT_FALSE(exists("r/g"));

    const uint64_t q = fileid("p/q");
    ASSERT_EQ(mkdir("r/empty"), 0);
    EXPECT_EQ(rename("p/q", "r/empty"), 0);  // a directory over an empty one
    EXPECT_EQ(fileid("r/empty"), q);
    EXPECT_EQ(fileid("r/empty/.."), fileid("r"));
    EXPECT_EQ(rename("r/empty", "moved/"), 0);  // up, with a slash
    EXPECT_EQ(fileid("moved"), q);
    EXPECT_EQ(fileid("moved/.."), fileid("."));
    struct vattr va;
    ASSERT_EQ(attr("r", &va), 0);
    EXPECT_EQ(va.va_nlink, 2u);  // "." and its entry: no subdirectory left
}

// Two names of one file: rename takes the source name away; the POSIX
// call changes nothing; one name onto itself changes nothing either.
TEST_F(Rename, OntoAHardLinkOfItself) {
    ASSERT_EQ(mkdir("d"), 0);
    ASSERT_EQ(create("f"), 0);
    ASSERT_EQ(link("f", "d/g"), 0);
    const uint64_t f = fileid("f");
    EXPECT_EQ(posix_rename("f", "d/g"), 0);
    EXPECT_EQ(fileid("f"), f);
    EXPECT_EQ(fileid("d/g"), f);
    EXPECT_EQ(rename("f", "f"), 0);
    EXPECT_EQ(fileid("f"), f);
    EXPECT_EQ(rename("f", "d/g"), 0);
    EXPECT_FALSE(exists("f"));
    struct vattr va;
    ASSERT_EQ(attr("d/g", &va), 0);
    EXPECT_EQ(va.va_fileid, f);
    EXPECT_EQ(va.va_nlink, 1u);
}

// FIFOs are named and renamed like files: onto themselves, onto another
// name, over a file.
TEST_F(Rename, FifosMoveLikeFiles) {
    ASSERT_EQ(mkfifo("p"), 0);
    const uint64_t p = fileid("p");
    EXPECT_EQ(rename("p", "p"), 0);
    EXPECT_EQ(rename("p", "q"), 0);
    EXPECT_EQ(fileid("q"), p);
    ASSERT_EQ(create("f"), 0);
    EXPECT_EQ(rename("q", "f"), 0);
    EXPECT_EQ(fileid("f"), p);
    EXPECT_EQ(mkfifo("f"), EEXIST);
    EXPECT_EQ(unlink("f"), 0);
    EXPECT_FALSE(exists("f"));
}

// An append-only directory takes new names but gives none away: a
// replacement in it is refused, and so is moving a name out of it.
TEST_F(Rename, AppendOnlyTargetRefusesAReplacementOnly) {
    ASSERT_EQ(mkdir("t"), 0);
    ASSERT_EQ(create("t/old"), 0);
    ASSERT_EQ(create("a"), 0);
    ASSERT_EQ(create("b"), 0);
    ASSERT_EQ(chflags("t", kUfAppend), 0);
    EXPECT_EQ(rename("a", "t/new"), 0);
    EXPECT_TRUE(exists("t/new"));
    const uint64_t old = fileid("t/old");
    EXPECT_EQ(rename("b", "t/old"), EPERM);
    EXPECT_EQ(fileid("t/old"), old);
    EXPECT_TRUE(exists("b"));
    EXPECT_EQ(rename("t/new", "out"), EPERM);
    EXPECT_EQ(chflags("t", 0), 0);
}

// A sticky directory lets only the owner of a name, or of the directory,
// move it away.
TEST_F(Rename, StickyDirectoryKeepsOthersNames) {
    ASSERT_EQ(mkdir("tmp", 01777), 0);
    ASSERT_EQ(chmod("tmp", 01777), 0);
    ASSERT_EQ(create("tmp/mine"), 0);
    ASSERT_EQ(chown("tmp/mine", 100, 100), 0);
    ASSERT_EQ(create("tmp/own"), 0);
    ASSERT_EQ(chown("tmp/own", 200, 200), 0);
    who.set(200);
    EXPECT_EQ(rename("tmp/mine", "tmp/theirs"), EPERM);
    EXPECT_TRUE(exists("tmp/mine"));
    EXPECT_EQ(rename("tmp/own", "tmp/own2"), 0);
    who.set(100);
    EXPECT_EQ(rename("tmp/mine", "tmp/mine2"), 0);
}

// A mount point can be neither source nor target; a name on another file
// system is EXDEV.
TEST_F(Rename, MountPointsAndOtherFileSystems) {
    ASSERT_EQ(mkdir("m"), 0);
    ASSERT_EQ(mkdir("d"), 0);
    ASSERT_EQ(create("f"), 0);
    cover("m");
    EXPECT_EQ(rename("m", "n"), EBUSY);
    EXPECT_EQ(rename("d", "m"), EBUSY);
    EXPECT_EQ(rename("f", "m/f"), EXDEV);
    EXPECT_EQ(rmdir("m"), EBUSY);
    EXPECT_EQ(link("f", "m/f"), EXDEV);
    uncover();
    EXPECT_EQ(rename("d", "m"), 0);
}

// ---- creating and removing names ----

struct Names : tmpfs_root {};

TEST_F(Names, MknodTypes) {
    EXPECT_EQ(mknod("reg", kIfReg | 0600, 0), 0);  // no device number needed
    struct vattr va;
    ASSERT_EQ(attr("reg", &va), 0);
    EXPECT_EQ(va.va_type, VREG);
    EXPECT_EQ(va.va_size, 0u);
    EXPECT_EQ(va.va_mode, 0600u);
    EXPECT_EQ(mknod("chr", kIfChr | 0600, ~static_cast<dev_t>(0)), EINVAL);
    EXPECT_FALSE(exists("chr"));
    EXPECT_EQ(mknod("chr", kIfChr | 0600, 0x0102), 0);
    ASSERT_EQ(attr("chr", &va), 0);
    EXPECT_EQ(va.va_type, VCHR);
    EXPECT_EQ(va.va_rdev, 0x0102u);
    EXPECT_EQ(mknod("chr", kIfChr | 0600, 0x0102), EEXIST);
    EXPECT_EQ(mknod("dir", kIfDir | 0700, 0), EINVAL);
    EXPECT_EQ(mknod("lnk", kIfLnk | 0700, 0), EINVAL);
    EXPECT_FALSE(exists("dir"));
    who.set(100);
    EXPECT_EQ(mknod("chr2", kIfChr | 0600, 0x0102), EPERM);
    EXPECT_EQ(mknod("reg2", kIfReg | 0600, 0), EPERM);  // the privilege is asked first
}

// A whiteout made by mknod is removed by undelete; undelete of a name that
// exists is EEXIST, of one that is not there at all the lookup's ENOENT.
TEST_F(Names, WhiteoutAndUndelete) {
    EXPECT_EQ(mknod("w", kIfWht, 0), 0);
    EXPECT_FALSE(exists("w"));
    EXPECT_EQ(undelete("w"), 0);
    EXPECT_EQ(undelete("w"), ENOENT);
    ASSERT_EQ(create("f"), 0);
    EXPECT_EQ(undelete("f"), EEXIST);
    EXPECT_EQ(create("w"), 0);
}

// A name whose lookup ends at its own directory ("." of it): every name
// call refuses it and leaves the directory as it was, unlocked, so that
// the same call again and a lookup through the directory go on working.
TEST_F(Names, OwnDirectoryAsTheNameLeavesItUnlocked) {
    ASSERT_EQ(mkdir("d"), 0);
    ASSERT_EQ(create("f"), 0);
    struct row {
        const char* call;
        int (*run)(Names&, const char*);
        const char* name;
        int error;
    };
    const row rows[] = {
        {"undelete", [](Names& t, const char* n) { return t.undelete(n); }, "d/.", EEXIST},
        {"mkdir", [](Names& t, const char* n) { return t.mkdir(n); }, "d/.", EEXIST},
        {"mkfifo", [](Names& t, const char* n) { return t.mkfifo(n); }, "d/.", EEXIST},
        {"mknod", [](Names& t, const char* n) { return t.mknod(n, kIfWht, 0); }, "d/.", EEXIST},
        {"symlink", [](Names& t, const char* n) { return t.symlink("f", n); }, "d/.", EEXIST},
        {"link", [](Names& t, const char* n) { return t.link("f", n); }, "d/.", EEXIST},
        {"rename from", [](Names& t, const char* n) { return t.rename(n, "x"); }, "d/.", EINVAL},
        {"rename onto", [](Names& t, const char* n) { return t.rename("f", n); }, "d/.", EISDIR},
        {"rmdir", [](Names& t, const char* n) { return t.rmdir(n); }, "d/.", EINVAL},
        {"unlink", [](Names& t, const char* n) { return t.unlink(n); }, "d/.", EINVAL},
    };
    const uint64_t d = fileid("d");
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.call) + " " + r.name);
        EXPECT_EQ(r.run(*this, r.name), r.error);
        EXPECT_EQ(r.run(*this, r.name), r.error);
        EXPECT_EQ(fileid("d"), d);
        EXPECT_TRUE(exists("d/."));
        EXPECT_EQ(create("d/g"), 0);
        EXPECT_EQ(unlink("d/g"), 0);
    }
    EXPECT_EQ(rmdir("d"), 0);
}

TEST_F(Names, LinkFollowsOnlyWhenAsked) {
    ASSERT_EQ(create("f"), 0);
    ASSERT_EQ(symlink("f", "s"), 0);
    ASSERT_EQ(link("s", "via-link"), 0);  // link follows
    EXPECT_EQ(fileid("via-link"), fileid("f"));
    ASSERT_EQ(linkat("s", "the-link", 0), 0);  // linkat without the flag does not
    EXPECT_EQ(fileid("the-link"), fileid("s"));
    ASSERT_EQ(linkat("s", "followed", AT_SYMLINK_FOLLOW), 0);
    EXPECT_EQ(fileid("followed"), fileid("f"));
    EXPECT_EQ(link("f", "s"), EEXIST);
    ASSERT_EQ(mkdir("d"), 0);
    EXPECT_EQ(link("d", "d2"), EPERM);
    EXPECT_EQ(link("missing", "x"), ENOENT);
}

// A link's own mode is the access bits less the file mask, whatever the
// caller's mask or wish.
TEST_F(Names, SymlinkModeIsAllLessTheMask) {
    cwdi.file_mask = 027;
    ASSERT_EQ(symlink("anywhere", "s"), 0);
    EXPECT_EQ(mode("s") & 07777, 0750u);
    cwdi.file_mask = 0;
    ASSERT_EQ(symlink("anywhere", "s2"), 0);
    EXPECT_EQ(mode("s2") & 07777, 0777u);
    EXPECT_EQ(symlink("anywhere", "s2"), EEXIST);
}

TEST_F(Names, MkdirModeAndTrailingSlash) {
    cwdi.file_mask = 022;
    EXPECT_EQ(mkdir("d/", 07777), 0);
    EXPECT_EQ(mode("d") & 07777, 0755u);  // access bits only, less the mask
    EXPECT_EQ(mkdir("d"), EEXIST);
    EXPECT_EQ(mkdir("."), EEXIST);
    ASSERT_EQ(create("f"), 0);
    EXPECT_EQ(create("f/"), ENOTDIR);
}

TEST_F(Names, RemovingChoosesByType) {
    ASSERT_EQ(mkdir("d"), 0);
    ASSERT_EQ(create("f"), 0);
    EXPECT_EQ(unlink("d"), EPERM);
    EXPECT_EQ(rmdir("f"), ENOTDIR);
    EXPECT_EQ(rmdir("d/."), EINVAL);
    EXPECT_EQ(unlink("missing"), ENOENT);
    EXPECT_TRUE(exists("d"));
    EXPECT_TRUE(exists("f"));
    EXPECT_EQ(unlink("f"), 0);
    EXPECT_EQ(rmdir("d"), 0);
    EXPECT_FALSE(exists("f"));
    EXPECT_FALSE(exists("d"));
}

// ---- attributes ----

struct Attributes : tmpfs_root {};

// chown: only an id that changes takes its set-id bit away; the POSIX
// calls keep the bits only for a privileged caller.
TEST_F(Attributes, ChownSetIdBits) {
    ASSERT_EQ(create("f"), 0);
    ASSERT_EQ(chown("f", 100, 100), 0);
    ASSERT_EQ(chmod("f", 06755), 0);
    who.set(100);
    EXPECT_EQ(chown("f", 100, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(mode("f") & 07777, 06755u);  // the same owner: both stay
    EXPECT_EQ(posix_chown("f", static_cast<uid_t>(-1), static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(mode("f") & 07777, 0755u);  // unprivileged POSIX: both go
    who.set(kauth_test::kRoot);
    ASSERT_EQ(chmod("f", 06755), 0);
    EXPECT_EQ(posix_chown("f", 200, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(mode("f") & 07777, 06755u);  // privileged POSIX: both stay
    EXPECT_EQ(chown("f", static_cast<uid_t>(-1), 300), 0);
    EXPECT_EQ(mode("f") & 07777, 04755u);  // a new group: set-group-id goes
    EXPECT_EQ(chown("f", 100, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(mode("f") & 07777, 0755u);  // a new owner: set-user-id goes
    struct vattr va;
    ASSERT_EQ(attr("f", &va), 0);
    EXPECT_EQ(va.va_uid, 100u);
    EXPECT_EQ(va.va_gid, 300u);
}

TEST_F(Attributes, ChmodMasksAndTheStickyBitOnAFile) {
    ASSERT_EQ(create("f"), 0);
    ASSERT_EQ(chown("f", 100, 100), 0);
    EXPECT_EQ(chmod("f", 0170644), 0);
    EXPECT_EQ(mode("f"), 0644u);  // only the permission bits
    who.set(100);
    EXPECT_EQ(chmod("f", 01644), EFTYPE);
    who.set(200);
    EXPECT_EQ(chmod("f", 0600), EPERM);
}

// The current-time marker in both records is the "no times given" request
// (a writer who is not the owner may make it); explicit times are the
// owner's.  The leave-alone marker changes only the other time.
TEST_F(Attributes, UtimensatMarkers) {
    ASSERT_EQ(create("f", 0666), 0);
    ASSERT_EQ(chmod("f", 0666), 0);
    struct timespec set[2] = {{1000, 1}, {2000, 2}};
    ASSERT_EQ(utimensat("f", set), 0);
    struct vattr va;
    ASSERT_EQ(attr("f", &va), 0);
    EXPECT_EQ(va.va_atime.tv_sec, 1000);
    EXPECT_EQ(va.va_mtime.tv_sec, 2000);

    struct timespec omit_atime[2] = {{0, UTIME_OMIT}, {3000, 3}};
    ASSERT_EQ(utimensat("f", omit_atime), 0);
    ASSERT_EQ(attr("f", &va), 0);
    EXPECT_EQ(va.va_atime.tv_sec, 1000);
    EXPECT_EQ(va.va_mtime.tv_sec, 3000);
    EXPECT_EQ(va.va_mtime.tv_nsec, 3);

    who.set(200);  // not the owner, but may write
    struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    EXPECT_EQ(utimensat("f", now), 0);
    EXPECT_EQ(utimensat("f", nullptr), 0);
    EXPECT_EQ(utimensat("f", set), EPERM);
    struct timespec bad[2] = {{0, 1000000000}, {0, 0}};
    EXPECT_EQ(utimensat("f", bad), EINVAL);
    struct timespec negative[2] = {{0, 0}, {0, -5}};
    EXPECT_EQ(utimensat("f", negative), EINVAL);
}

// A modification time before the birth time takes the birth time with it.
TEST_F(Attributes, EarlyModificationTimeMovesTheBirthTime) {
    ASSERT_EQ(create("f"), 0);
    struct vattr before;
    ASSERT_EQ(attr("f", &before), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(namei_simple_kernel("f", NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
    const struct timeval later[2] = {{before.va_birthtime.tv_sec + 100, 0}, {before.va_birthtime.tv_sec + 100, 0}};
    EXPECT_EQ(do_sys_utimes(curlwp, vp, nullptr, 0, later, UIO_SYSSPACE), 0);
    struct vattr va;
    ASSERT_EQ(attr("f", &va), 0);
    EXPECT_EQ(va.va_birthtime.tv_sec, before.va_birthtime.tv_sec);
    ASSERT_GT(before.va_birthtime.tv_sec, 0);
    const struct timeval early[2] = {{0, 7}, {0, 9}};
    EXPECT_EQ(do_sys_utimes(curlwp, vp, nullptr, 0, early, UIO_SYSSPACE), 0);
    vrele(vp);
    ASSERT_EQ(attr("f", &va), 0);
    EXPECT_EQ(va.va_mtime.tv_sec, 0);
    EXPECT_EQ(va.va_mtime.tv_nsec, 9000);
    EXPECT_EQ(va.va_birthtime.tv_sec, 0);
    EXPECT_EQ(va.va_birthtime.tv_nsec, 9000);
    EXPECT_EQ(va.va_atime.tv_nsec, 7000);
}

TEST_F(Attributes, Truncate) {
    ASSERT_EQ(create("f", 0644), 0);
    ASSERT_EQ(mkdir("d"), 0);
    EXPECT_EQ(truncate("f", -1), EINVAL);
    EXPECT_EQ(truncate("d", 0), EISDIR);
    EXPECT_EQ(truncate("f", 12345), 0);
    struct vattr va;
    ASSERT_EQ(attr("f", &va), 0);
    EXPECT_EQ(va.va_size, 12345u);
    who.set(200);
    EXPECT_EQ(truncate("f", 0), EACCES);  // no write permission
    ASSERT_EQ(attr("f", &va), 0);
    EXPECT_EQ(va.va_size, 12345u);
}

}  // namespace

namespace {

using namespace fscalls_test;

// The descriptor forms, on files opened into a test process's table.
struct DescriptorForms : tmpfs_root {
    struct plimit lim = {};
    struct proc tp = {};
    struct proc* saved_proc = nullptr;

    void SetUp() override {
        tmpfs_root::SetUp();
        if (file_cache == nullptr) fd_sys_init();
        for (struct rlimit& r : lim.pl_rlimit) r.rlim_cur = r.rlim_max = RLIM_INFINITY;
        tp.p_limit = &lim;
        tp.p_nlwps = 1;
        tp.p_pid = 4243;
        tp.p_stat = SACTIVE;
        tp.p_cwdi = &cwdi;
        tp.p_fd = fd_init(nullptr);
        saved_proc = curlwp->l_proc;
        curlwp->l_proc = &tp;
        curlwp->l_fd = tp.p_fd;
    }
    void TearDown() override {
        fd_free();
        curlwp->l_proc = saved_proc;
        tmpfs_root::TearDown();
    }
    // path opened with flags (FREAD, FWRITE) as the open calls leave it.
    int open_path(const char* path, uint32_t flags) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(namei_simple_kernel(path, NSM_FOLLOW_NOEMULROOT, &vp), 0);
        if (vp == nullptr) return -1;
        struct file* fp = nullptr;
        int fd = -1;
        EXPECT_EQ(fd_allocfile(&fp, &fd), 0);
        if (flags & FWRITE) {
            mutex_enter(vp->v_interlock);
            vp->v_writecount++;
            mutex_exit(vp->v_interlock);
        }
        fp->f_fileops = &vnops;
        fp->f_filetype = FTYPE_VNODE;
        fp->f_object = vp;
        fp->f_openflags = flags;
        fd_affix(&tp, fp, static_cast<unsigned>(fd));
        return fd;
    }
    int ftruncate(int fd, off_t len) {
        sys_ftruncate_args a{};
        ARG(a, fd, fd);
        ARG(a, length, len);
        return sys_ftruncate(curlwp, &a, rv);
    }
    int fchmod(int fd, mode_t m) {
        sys_fchmod_args a{};
        ARG(a, fd, fd);
        ARG(a, mode, m);
        return sys_fchmod(curlwp, &a, rv);
    }
    int fchown(int fd, uid_t u, gid_t g) {
        sys___posix_fchown_args a{};
        ARG(a, fd, fd);
        ARG(a, uid, u);
        ARG(a, gid, g);
        return sys___posix_fchown(curlwp, &a, rv);
    }
    int fchflags(int fd, unsigned long f) {
        sys_fchflags_args a{};
        ARG(a, fd, fd);
        ARG(a, flags, f);
        return sys_fchflags(curlwp, &a, rv);
    }
    int futimens(int fd, const struct timespec* ts) {
        sys_futimens_args a{};
        ARG(a, fd, fd);
        ARG(a, tptr, ts);
        return sys_futimens(curlwp, &a, rv);
    }
    int fremovexattr(int fd, const char* name) {
        sys_fremovexattr_args a{};
        ARG(a, fd, fd);
        ARG(a, name, name);
        return sys_fremovexattr(curlwp, &a, rv);
    }
    int extattr_delete_fd(int fd, const char* name) {
        sys_extattr_delete_fd_args a{};
        ARG(a, fd, fd);
        ARG(a, attrnamespace, 1);
        ARG(a, attrname, name);
        return sys_extattr_delete_fd(curlwp, &a, rv);
    }
};

// ftruncate needs a descriptor open for writing (EINVAL, not EBADF), and
// then no further permission: the opener's was checked at open.
TEST_F(DescriptorForms, FtruncateNeedsAWriteDescriptor) {
    ASSERT_EQ(create("f", 0644), 0);
    const int ro = open_path("f", FREAD);
    const int rw = open_path("f", FREAD | FWRITE);
    ASSERT_GE(ro, 0);
    ASSERT_GE(rw, 0);
    EXPECT_EQ(ftruncate(ro, 10), EINVAL);
    EXPECT_EQ(ftruncate(rw, -1), EINVAL);
    EXPECT_EQ(ftruncate(99, 10), EBADF);
    ASSERT_EQ(chmod("f", 0444), 0);
    EXPECT_EQ(ftruncate(rw, 4096), 0);
    struct vattr va;
    ASSERT_EQ(attr("f", &va), 0);
    EXPECT_EQ(va.va_size, 4096u);
}

// The descriptor calls change the open file, and a descriptor that is not
// open is EBADF for each.
TEST_F(DescriptorForms, AttributeCallsReachTheOpenFile) {
    ASSERT_EQ(create("f", 0644), 0);
    const int fd = open_path("f", FREAD);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fchmod(fd, 04711), 0);
    EXPECT_EQ(mode("f"), 04711u);
    EXPECT_EQ(fchown(fd, 100, 100), 0);  // privileged POSIX: set-user-id stays
    struct vattr va;
    ASSERT_EQ(attr("f", &va), 0);
    EXPECT_EQ(va.va_uid, 100u);
    EXPECT_EQ(va.va_mode, 04711u);
    EXPECT_EQ(fchflags(fd, kUfAppend), 0);
    ASSERT_EQ(attr("f", &va), 0);
    EXPECT_EQ(va.va_flags, kUfAppend);
    EXPECT_EQ(fchflags(fd, 0), 0);
    const struct timespec ts[2] = {{77, 0}, {0, UTIME_OMIT}};
    EXPECT_EQ(futimens(fd, ts), 0);
    ASSERT_EQ(attr("f", &va), 0);
    EXPECT_EQ(va.va_atime.tv_sec, 77);
    EXPECT_EQ(fremovexattr(fd, "user.a"), ENOTSUP);
    EXPECT_EQ(extattr_delete_fd(fd, "a"), EOPNOTSUPP);
    for (int bad : {99, -1}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(fchmod(bad, 0600), EBADF);
        EXPECT_EQ(fchown(bad, 1, 1), EBADF);
        EXPECT_EQ(fchflags(bad, 0), EBADF);
        EXPECT_EQ(futimens(bad, nullptr), EBADF);
        EXPECT_EQ(fremovexattr(bad, "user.a"), EBADF);
    }
}

}  // namespace
