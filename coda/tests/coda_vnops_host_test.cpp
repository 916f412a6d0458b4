// The Coda vnode operations against the fake venus, with containers on an
// FFS image in RAM disk 0: shared containers, reads of closed files, the
// attribute cache, removes venus refuses, lookup answers, the control name
// and containers venus must not hand out.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "coda/cnode.h"
#include "coda/coda_vnops.h"
#include "coda/tests/coda_host_env.h"
#include "fs/tests/fsimg_host_env.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/lockf.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/uidinfo.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "tests/host/host_uvm.h"
#include "ufs/tests/ffs_host_env.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "ufs/ufs/inode.h"

#include <machine/cpu.h>

namespace {

using coda_test::Msg;

// What the fake venus answers when asked for one name. The lookup handler copies fid to byte 12 of
// the reply and type to byte 28; type can carry CODA_NOCACHE on top of the vnode type.
struct Entry {
    struct CodaFid fid;
    uint32_t type;  // the reply's type word
};

// Fixture with venus and a Coda mount already running. The handlers set in SetUp consult the maps
// below at each upcall, so a test changes what venus says next by editing an entry, even while a
// file is open.
class CodaOps : public ::testing::Test {
protected:
    coda_test::Env env;
    // An alias into env, so it must stay declared after it: members are initialised in declaration
    // order.
    ffs_test::env& ffs = env.ffs;  // containers live on its RAM disk
    coda_test::Venus venus;
    // Held by pointer because the mount has to wait until SetUp has the FFS image mounted and the
    // handlers registered.
    coda_test::Mount* mount = nullptr;
    std::map<std::string, Entry> names;          // what lookups answer
    // A fid missing here makes the open upcall fail with ENOENT.
    std::map<uint32_t, uint64_t> containers;     // fid word 3 -> container inode
    // A fid missing here reports one link.
    std::map<uint32_t, int16_t> nlinks;          // fid word 3 -> link count getattr reports
    // The errno the remove handler answers; 0 lets the remove succeed.
    int remove_result = 0;

    void SetUp() override {
        ASSERT_EQ(ffs.mount_image("ufs2"), 0) << "ufs2.img not built";
        ASSERT_EQ(venus.open_error, 0);
        venus.on(CODA_LOOKUP, [this](Msg& req, Msg& rep) {
            const auto it = names.find(req.name_at(36));
            if (it == names.end()) return rep.result(ENOENT);
            rep.put(12, it->second.fid);
            rep.put<uint32_t>(28, it->second.type);
        });
        venus.on(CODA_OPEN, [this](Msg& req, Msg& rep) {
            // The request carries the fid from byte 20. Its last word is the key, the one fid()
            // fills with n, so containers[11] serves fid(11).
            const auto it = containers.find(req.fid(20).opaque[3]);
            if (it == containers.end()) return rep.result(ENOENT);
            // A container is named by device and inode number, not by path, so the kernel side has
            // to find the vnode on the FFS itself.
            rep.put<uint64_t>(16, ffs.devno());
            rep.put<uint64_t>(24, it->second);
        });
        // Does nothing but give the upcall a handler; the tests look at how many closes arrive.
        venus.on(CODA_CLOSE, [](Msg&, Msg&) {});
        // Apart from the link count, the answer is the same for any fid. The size of 10 is
        // unrelated to the container's length, so a test can tell venus's attributes from the
        // container's own.
        venus.on(CODA_GETATTR, [this](Msg& req, Msg& rep) {
            struct coda_vattr va{};
            va.va_type = 1;
            va.va_mode = 0644;
            const auto it = nlinks.find(req.fid(20).opaque[3]);
            va.va_nlink = it == nlinks.end() ? 1 : it->second;
            va.va_size = 10;
            rep.put(16, va);
        });
        venus.on(CODA_REMOVE, [this](Msg&, Msg& rep) { rep.result(remove_result); });
        mount = new coda_test::Mount();
        ASSERT_EQ(mount->error, 0);
    }
    void TearDown() override {
        // Several tests make venus leave themselves, so it is asked to leave here only if still
        // present. Its departure is what unmounts, which is why it comes before the delete.
        if (venus.here()) (void)venus.leave();
        delete mount;
    }

    // fid(11) is {7, 8, 11, 11}. The second word is 8 for any n, so these fids share one hash
    // bucket and are told apart by the last two words.
    static struct CodaFid fid(uint32_t n) { return {{7, 8, n, n}}; }

    // A container file on the FFS holding data: its inode number.
    uint64_t container(const std::string& name, const std::string& data) {
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a function that returns one. The lookup's reference is dropped before
        // returning; the file itself stays on the image under its name.
        EXPECT_EQ(ffs.create(name, data), 0);
        struct vnode* vp = nullptr;
        EXPECT_EQ(ffs.lookup(name, &vp), 0);
        const uint64_t ino = VTOI(vp)->i_number;
        vrele(vp);
        return ino;
    }

    // Builds the last component of a path under the current credential. The name is kept as a
    // pointer, so the caller's string must outlive the result.
    static struct componentname comp(const char* name, uint32_t op = NL_OP_LOOKUP) {
        struct componentname cn{};
        cn.op = op;
        cn.flags = NL_LAST;
        cn.cred = curlwp->l_cred;
        cn.name = name;
        cn.namelen = strlen(name);
        return cn;
    }

    // name looked up in dvp: the error, *vpp referenced and unlocked.
    static int lookup(struct vnode* dvp, const char* name, struct vnode** vpp) {
        // Takes dvp unlocked and leaves it unlocked, whatever the outcome. The error is saved
        // before the unlock so that the unlock cannot disturb it.
        struct componentname cn = comp(name);
        (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_LOOKUP(dvp, vpp, &cn);
        (void)VOP_UNLOCK(dvp);
        return error;
    }

    // A regular Coda file under the root whose container holds data.
    struct vnode* file(const char* name, uint32_t n, const std::string& data) {
        // Both entries must be in place before the lookup, which asks venus for the name. The
        // container is called "c" plus the name, so file("g", ...) leaves "cg" on the FFS for
        // tests that need its vnode. The caller owns the returned reference and must vrele it; n
        // should be unused in that test, since a fid already known keeps its cnode.
        names[name] = {fid(n), VREG};
        containers[n] = container(std::string("c") + name, data);
        struct vnode* root = mount->root();
        struct vnode* vp = nullptr;
        EXPECT_EQ(lookup(root, name, &vp), 0);
        vrele(root);
        return vp;
    }

    // Inside the class this name and close and read below hide the system calls of the same names.
    // Each takes the vnode unlocked and returns it unlocked.
    static int open(struct vnode* vp, int mode) {
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_OPEN(vp, mode, curlwp->l_cred);
        (void)VOP_UNLOCK(vp);
        return error;
    }
    static int close(struct vnode* vp, int mode) {
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_CLOSE(vp, mode, curlwp->l_cred);
        (void)VOP_UNLOCK(vp);
        return error;
    }
    // Reads from offset 0 under a shared lock. out receives just the bytes moved: for "hello coda"
    // with len 64, uio_resid ends at 54 and 64 - 54 leaves 10 characters. It is set on failure
    // too, so check the error first.
    static int read(struct vnode* vp, std::string* out, size_t len = 64) {
        std::string buf(len, '\0');
        struct iovec iov;
        struct uio uio = fsimg_test::sysspace_read(&iov, buf.data(), len, 0);
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        const int error = VOP_READ(vp, &uio, 0, curlwp->l_cred);
        (void)VOP_UNLOCK(vp);
        out->assign(buf.data(), len - uio.uio_resid);
        return error;
    }
    static int getattr(struct vnode* vp, struct vattr* va) {
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        const int error = VOP_GETATTR(vp, va, curlwp->l_cred);
        (void)VOP_UNLOCK(vp);
        return error;
    }
};

// Follows c_ovp, c_ocount and c_owrite through two opens, one refused open and two closes. The
// first open attaches the container and the last close detaches it; those in between just move the
// counts.
TEST_F(CodaOps, TwoOpensShareOneContainerUntilTheLastClose) {
    struct vnode* vp = file("f", 11, "shared");
    ASSERT_NE(vp, nullptr);
    struct cnode* cp = VTOC(vp);
    ASSERT_EQ(open(vp, FREAD), 0);
    struct vnode* cvp = cp->c_ovp;
    ASSERT_NE(cvp, nullptr);
    EXPECT_EQ(VTOI(cvp)->i_number, containers[11]);
    EXPECT_EQ(vp->v_interlock, cvp->v_interlock);  // paging passes through unchanged
    ASSERT_EQ(open(vp, FREAD | FWRITE), 0);
    EXPECT_EQ(cp->c_ovp, cvp);
    EXPECT_EQ(cp->c_ocount, 2);
    // Counts writers apart from opens: of the two opens, one asked for FWRITE.
    EXPECT_EQ(cp->c_owrite, 1);

    // Venus naming another container while the file is open: refused, the
    // open files keep theirs, and venus hears the failed open closed.
    containers[11] = container("other", "other");
    EXPECT_EQ(open(vp, FREAD), EIO);
    EXPECT_EQ(cp->c_ovp, cvp);
    EXPECT_EQ(cp->c_ocount, 2);
    EXPECT_EQ(vp->v_interlock, cvp->v_interlock);
    // The refused open had already reached venus, so one close is sent for it although neither
    // file has been closed yet.
    EXPECT_EQ(venus.count(CODA_CLOSE), 1);

    // The mode must match that of the open being undone, since FWRITE is what takes c_owrite back
    // to 0 while the reader stays.
    EXPECT_EQ(close(vp, FREAD | FWRITE), 0);
    EXPECT_EQ(cp->c_ovp, cvp);
    EXPECT_EQ(cp->c_ocount, 1);
    EXPECT_EQ(cp->c_owrite, 0);
    EXPECT_EQ(close(vp, FREAD), 0);
    EXPECT_EQ(cp->c_ovp, nullptr);
    EXPECT_EQ(cp->c_ocount, 0);
    EXPECT_EQ(cp->c_inode, VTOI(cvp)->i_number);  // remembered after the last close
    // Three opens are the two that shared plus the refused one, and each has its close.
    EXPECT_EQ(venus.count(CODA_OPEN), 3);
    EXPECT_EQ(venus.count(CODA_CLOSE), 3);
    vrele(vp);
}

// The two reads differ in upcalls alone: the first raises both counts to 1, and the second leaves
// them there while returning the same data.
TEST_F(CodaOps, ClosedFileIsReadFromItsRememberedContainerWithoutAnUpcall) {
    struct vnode* vp = file("r", 12, "hello coda");
    ASSERT_NE(vp, nullptr);
    std::string got;
    // Nothing known yet: an open and a close upcall around the read.
    ASSERT_EQ(read(vp, &got), 0);
    EXPECT_EQ(got, "hello coda");
    EXPECT_EQ(venus.count(CODA_OPEN), 1);
    EXPECT_EQ(venus.count(CODA_CLOSE), 1);
    // The open made for the read is undone within the same call, so the file counts as closed
    // again.
    EXPECT_EQ(VTOC(vp)->c_ovp, nullptr);
    // Now the container is remembered: no upcall at all.
    ASSERT_EQ(read(vp, &got), 0);
    EXPECT_EQ(got, "hello coda");
    EXPECT_EQ(venus.count(CODA_OPEN), 1);
    EXPECT_EQ(venus.count(CODA_CLOSE), 1);
    vrele(vp);
}

// The expected totals build up as 1, 3, 4: two calls with no writer cost one upcall, two with a
// writer cost two more, and two after the writer's close cost one, because the first of them has
// to refill the cache.
TEST_F(CodaOps, GetattrIsCachedOnlyWithoutAWriter) {
    struct vnode* vp = file("a", 13, "x");
    ASSERT_NE(vp, nullptr);
    struct vattr va;
    ASSERT_EQ(getattr(vp, &va), 0);
    ASSERT_EQ(getattr(vp, &va), 0);
    EXPECT_EQ(venus.count(CODA_GETATTR), 1);
    // Venus's figure, not the length of the container, which holds one byte.
    EXPECT_EQ(va.va_size, 10u);

    ASSERT_EQ(open(vp, FREAD | FWRITE), 0);
    ASSERT_EQ(getattr(vp, &va), 0);
    ASSERT_EQ(getattr(vp, &va), 0);
    EXPECT_EQ(venus.count(CODA_GETATTR), 3);
    ASSERT_EQ(close(vp, FREAD | FWRITE), 0);

    ASSERT_EQ(getattr(vp, &va), 0);
    ASSERT_EQ(getattr(vp, &va), 0);
    EXPECT_EQ(venus.count(CODA_GETATTR), 4);
    vrele(vp);
}

// Venus keeps saying 2 links throughout, so a count of 1 can come just from the kernel lowering
// its cached copy after a successful remove.
TEST_F(CodaOps, RemoveLowersTheCachedLinkCountOnlyWhenVenusAgrees) {
    struct vnode* vp = file("l", 14, "x");
    ASSERT_NE(vp, nullptr);
    nlinks[14] = 2;
    struct vattr va;
    ASSERT_EQ(getattr(vp, &va), 0);
    EXPECT_EQ(va.va_nlink, 2u);
    struct vnode* root = mount->root();

    // The refusal goes first so that it starts from an untouched count of 2. After the success the
    // cache would hold 1 and the expected values would no longer fit.
    for (const int result : {EACCES, 0}) {
        remove_result = result;
        // VOP_REMOVE takes over a reference and the lock on both vnodes, on failure as well as
        // success. The extra references keep vp and root alive for the next pass, and the getattr
        // below could not lock vp if the remove had left it locked.
        vref(vp);
        vref(root);
        (void)vn_lock(root, LK_EXCLUSIVE | LK_RETRY);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        struct componentname cn = comp("l", NL_OP_DELETE);
        EXPECT_EQ(VOP_REMOVE(root, vp, &cn), result);
        ASSERT_EQ(getattr(vp, &va), 0);
        EXPECT_EQ(va.va_nlink, result == 0 ? 1u : 2u) << "remove answered " << result;
    }
    EXPECT_EQ(venus.count(CODA_REMOVE), 2);
    EXPECT_EQ(venus.count(CODA_GETATTR), 1);  // both answers came from the cache
    vrele(root);
    vrele(vp);
}

// Types outside the three accepted ones, including a value that is no vnode type at all, must
// become EIO and never a vnode.
TEST_F(CodaOps, LookupAcceptsOnlyRegularDirectoryAndLinkTypes) {
    struct vnode* root = mount->root();
    const struct {
        uint32_t type;
        int error;
    } cases[] = {{VREG, 0}, {VDIR, 0}, {VLNK, 0}, {VNON, EIO}, {VBLK, EIO}, {VCHR, EIO},
                 {VSOCK, EIO}, {VFIFO, EIO}, {VBAD, EIO}, {0x1234, EIO}};
    uint32_t n = 100;
    for (const auto& c : cases) {
        const std::string name = "t" + std::to_string(n);
        // Each case gets a new fid, because a fid that already has a cnode keeps its first type
        // and would hide the one being tested. name was built before n++, so it carries the same
        // number as the fid.
        names[name] = {fid(n++), c.type};
        // A non-null start value shows that a failing lookup really stores null instead of leaving
        // vp alone.
        struct vnode* vp = reinterpret_cast<struct vnode*>(1);
        EXPECT_EQ(lookup(root, name.c_str(), &vp), c.error) << "type " << c.type;
        if (c.error != 0) {
            EXPECT_EQ(vp, nullptr);
        } else {
            ASSERT_NE(vp, nullptr);
            EXPECT_EQ(vp->v_type, static_cast<enum vtype>(c.type));
            vrele(vp);
        }
    }
    vrele(root);
}

// Two rounds over two names cost three upcalls: one for "once", answered from the name cache the
// second time, and two for "always".
TEST_F(CodaOps, LookupWithBit31IsAskedAgainEveryTime) {
    struct vnode* root = mount->root();
    names["once"] = {fid(20), VREG};
    names["always"] = {fid(21), VREG | CODA_NOCACHE};
    for (int i = 0; i < 2; i++) {
        struct vnode* vp = nullptr;
        ASSERT_EQ(lookup(root, "once", &vp), 0);
        vrele(vp);
        ASSERT_EQ(lookup(root, "always", &vp), 0);
        // The no-cache bit is taken off before the type word becomes the vnode type.
        EXPECT_EQ(vp->v_type, VREG);
        vrele(vp);
    }
    EXPECT_EQ(venus.count(CODA_LOOKUP), 3);
    vrele(root);
}

// In the root the name is resolved without venus. In any other directory it is an ordinary name
// and goes to venus, which here does not have it.
TEST_F(CodaOps, ControlNameIsTheControlFileOnlyInTheRoot) {
    struct vnode* root = mount->root();
    struct vnode* vp = nullptr;
    ASSERT_EQ(lookup(root, ".CONTROL", &vp), 0);
    EXPECT_EQ(vp, coda_ctlvp);
    EXPECT_EQ(venus.count(CODA_LOOKUP), 0);
    // The control file can be opened for reading but not for writing.
    EXPECT_EQ(open(vp, FWRITE), EACCES);
    EXPECT_EQ(open(vp, FREAD), 0);
    vrele(vp);

    names["d"] = {{{7, 8, 31, 31}}, VDIR};
    struct vnode* dir = nullptr;
    ASSERT_EQ(lookup(root, "d", &dir), 0);
    EXPECT_EQ(lookup(dir, ".CONTROL", &vp), ENOENT);  // venus knows no such name
    // One lookup for "d" and one for ".CONTROL" inside it; the lookup in the root added none.
    EXPECT_EQ(venus.count(CODA_LOOKUP), 2);
    EXPECT_STREQ(venus.last(CODA_LOOKUP).name_at(36), ".CONTROL");
    vrele(dir);
    vrele(root);
}

// The entry made by file() is replaced by a directory's inode before the first open, so the Coda
// file is regular but its container is not.
TEST_F(CodaOps, ContainerOfTheWrongTypeIsNotUsed) {
    struct vnode* vp = file("w", 15, "x");
    ASSERT_NE(vp, nullptr);
    struct vnode* dir = nullptr;
    ASSERT_EQ(ffs.lookup(".", &dir), 0);  // the FFS root directory
    containers[15] = VTOI(dir)->i_number;
    vrele(dir);
    EXPECT_EQ(open(vp, FREAD), EIO);
    EXPECT_EQ(VTOC(vp)->c_ovp, nullptr);
    EXPECT_EQ(VTOC(vp)->c_ocount, 0);
    EXPECT_EQ(venus.count(CODA_CLOSE), 1);  // venus's open is balanced
    vrele(vp);
}

// A remembered inode number is trusted only together with the generation seen with it; a mismatch
// fails that read and drops the memory.
TEST_F(CodaOps, RememberedContainerWhoseInodeWasReusedIsNotUsed) {
    struct vnode* vp = file("g", 16, "old data");
    ASSERT_NE(vp, nullptr);
    std::string got;
    ASSERT_EQ(read(vp, &got), 0);  // remembers the container
    EXPECT_EQ(venus.count(CODA_OPEN), 1);
    // The FFS gives the inode to another file: a new generation.
    struct vnode* cvp = nullptr;
    ASSERT_EQ(ffs.lookup("cg", &cvp), 0);
    // The number stays the same and just the generation moves, which is how a reused inode looks.
    // venus's entry is untouched, so asking again names the same inode and succeeds with the new
    // generation.
    VTOI(cvp)->i_gen++;
    vrele(cvp);
    EXPECT_EQ(read(vp, &got), EIO);
    EXPECT_EQ(VTOC(vp)->c_inode, 0u);
    // Forgotten: the next read asks venus again.
    ASSERT_EQ(read(vp, &got), 0);
    EXPECT_EQ(venus.count(CODA_OPEN), 2);
    vrele(vp);
}

// A vnode reclaimed while open gets no VOP_CLOSE for its opens, so the unmount has to give back
// the container references those opens took.
TEST_F(CodaOps, VenusLeavingWithAFileOpenLeavesNoContainerReference) {
    struct vnode* vp = file("v", 17, "x");
    ASSERT_NE(vp, nullptr);
    struct vnode* cvp = nullptr;
    // This reference keeps cvp valid after the unmount, so its use count can still be read; before
    // already includes it.
    ASSERT_EQ(ffs.lookup("cv", &cvp), 0);  // held by the test throughout
    const unsigned before = cvp->v_usecount;
    ASSERT_EQ(open(vp, FREAD), 0);
    ASSERT_EQ(open(vp, FREAD | FWRITE), 0);
    EXPECT_EQ(cvp->v_usecount, before + 2);  // one per open
    ASSERT_EQ(venus.leave(), 0);              // unmounts, reclaiming the open vnode
    EXPECT_EQ(cvp->v_usecount, before);
    vrele(cvp);
    vrele(vp);
}

// Both calls return 0, so the upcall count is what tells a real fsync from one skipped because of
// C_PURGING.
TEST_F(CodaOps, FsyncOfAPurgingCnodeSendsNoUpcall) {
    venus.on(CODA_FSYNC, [](Msg&, Msg&) {});
    struct vnode* vp = file("s", 18, "x");
    ASSERT_NE(vp, nullptr);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_EQ(VOP_FSYNC(vp, curlwp->l_cred, FSYNC_WAIT, 0, 0), 0);
    EXPECT_EQ(venus.count(CODA_FSYNC), 1);
    coda_setflags(VTOC(vp), C_PURGING, 0);
    EXPECT_EQ(VOP_FSYNC(vp, curlwp->l_cred, FSYNC_WAIT, 0, 0), 0);
    EXPECT_EQ(venus.count(CODA_FSYNC), 1);
    (void)VOP_UNLOCK(vp);
    vrele(vp);
}

TEST_F(CodaOps, ReadlinkIsAskedOnceWhileTheLinkCacheIsOn) {
    // The reply holds the length 6 at byte 12, the offset of the text, 20, at byte 16, and the
    // text itself at byte 20. The cast to six characters leaves out the terminating NUL, as a link
    // target has none.
    venus.on(CODA_READLINK, [](Msg&, Msg& rep) {
        rep.put<int32_t>(12, 6);
        rep.put<uint32_t>(16, 20);
        rep.put(20, *reinterpret_cast<const char(*)[6]>("target"));
    });
    names["ln"] = {fid(19), VLNK};
    struct vnode* root = mount->root();
    struct vnode* vp = nullptr;
    ASSERT_EQ(lookup(root, "ln", &vp), 0);
    // With the cache on, the first read asks venus and the second does not, giving 1; with it off,
    // both ask, giving 2.
    for (const int cache : {1, 0}) {
        coda_symlink_cache = cache;
        const int before = venus.count(CODA_READLINK);
        for (int i = 0; i < 2; i++) {
            // Zeroed so that the six bytes read end in a NUL and can be compared as a string.
            char buf[32] = {};
            struct iovec iov;
            struct uio uio = fsimg_test::sysspace_read(&iov, buf, sizeof buf, 0);
            ASSERT_EQ(VOP_READLINK(vp, &uio, curlwp->l_cred), 0);
            EXPECT_STREQ(buf, "target");
        }
        EXPECT_EQ(venus.count(CODA_READLINK) - before, cache ? 1 : 2) << "cache " << cache;
        // Without this the second pass would start with a link still marked as cached from the
        // first.
        VTOC(vp)->c_flags &= ~C_SYMLINK;  // the cached text stays owned by the cnode
    }
    // A global, put back to on so that later tests in the process do not inherit the last pass's
    // setting.
    coda_symlink_cache = 1;
    vrele(vp);
    vrele(root);
}

// The directory's maker may search it without an upcall. Asking for anything beyond VEXEC, or
// using another credential, goes to venus.
TEST_F(CodaOps, SearchShortcutAnswersOnlyASearchUnderTheSameCredential) {
    venus.on(CODA_MKDIR, [](Msg&, Msg& rep) {
        // The fid fills bytes 12 to 27 of the reply, and the attributes start at byte 32.
        rep.put(12, CodaOps::fid(41));
        struct coda_vattr va{};
        va.va_type = 2;
        va.va_mode = 0755;
        rep.put(32, va);
    });
    struct vnode* root = mount->root();
    (void)vn_lock(root, LK_EXCLUSIVE | LK_RETRY);
    struct componentname cn = comp("m", NL_OP_CREATE);
    struct vattr va;
    vattr_null(&va);
    va.va_type = VDIR;
    va.va_mode = 0755;
    struct vnode* dir = nullptr;
    ASSERT_EQ(VOP_MKDIR(root, &dir, &cn, &va), 0);
    (void)VOP_UNLOCK(root);
    // A duplicate has the same ids as the original, so the upcall expected for it shows that the
    // shortcut depends on which credential it is, not on equal contents.
    kauth_cred_t other = kauth_cred_dup(curlwp->l_cred);
    const struct {
        int mode;
        kauth_cred_t cred;
        int upcalls;
    } cases[] = {{VEXEC, curlwp->l_cred, 0}, {VEXEC | VWRITE, curlwp->l_cred, 1}, {VREAD, curlwp->l_cred, 1},
                 {VEXEC, other, 1}};
    for (const auto& c : cases) {
        const int before = venus.count(CODA_ACCESS);
        // Every case is granted, so the result cannot show who answered; the change in the upcall
        // count does.
        EXPECT_EQ(VOP_ACCESS(dir, c.mode, c.cred), 0);
        EXPECT_EQ(venus.count(CODA_ACCESS) - before, c.upcalls) << "mode " << c.mode;
    }
    kauth_cred_free(other);
    vrele(dir);
    vrele(root);
}

// The path in the request must lead to an object in the Coda mount other than the control file,
// and the output size may be at most 8192. Requests that break this get EINVAL before venus is
// asked.
TEST_F(CodaOps, ControlFileIoctlsNameCodaObjectsWithBoundedData) {
    venus.on(CODA_IOCTL, [](Msg&, Msg& rep) {
        rep.put<uint32_t>(12, 0);   // no data back
        rep.put<uint32_t>(16, 20);  // at the end of the reply's fixed part
    });
    struct vnode* root = mount->root();
    struct vnode* ctl = nullptr;
    ASSERT_EQ(lookup(root, ".CONTROL", &ctl), 0);
    struct PioctlData pio{};
    pio.follow = 1;
    const struct {
        const char* path;
        uint16_t out_size;
        int error;
    } cases[] = {{"/coda", 0, 0}, {"/coda", 8192, 0}, {"/coda", 8193, EINVAL}, {"/mnt", 0, EINVAL},
                 {"/coda/.CONTROL", 0, EINVAL}};
    // One byte over the limit, so even the refused size describes a real buffer.
    static char out[8193];
    for (const auto& c : cases) {
        pio.path = c.path;
        pio.out = out;
        pio.out_size = c.out_size;
        EXPECT_EQ(VOP_IOCTL(ctl, 0x40046301, &pio, FREAD, curlwp->l_cred), c.error) << c.path << " " << c.out_size;
    }
    // The two accepted cases; the three refused ones sent nothing.
    EXPECT_EQ(venus.count(CODA_IOCTL), 2);
    // The same request on an ordinary Coda vnode: ioctls are taken on the control file alone.
    EXPECT_EQ(VOP_IOCTL(root, 0x40046301, &pio, FREAD, curlwp->l_cred), EOPNOTSUPP);
    vrele(ctl);
    vrele(root);
}

TEST_F(CodaOps, AdvisoryLocksReallyLockAndMknodFails) {
    // The table may already exist from an earlier test in the same process, so it is set up just
    // once.
    if (uihashtbl == nullptr) uid_init();  // locks are charged to their user
    lf_init();
    struct vnode* vp = file("k", 22, "x");
    ASSERT_NE(vp, nullptr);
    // Zeroed, so l_start and l_len are 0: the lock covers the whole file and any second write lock
    // conflicts.
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // The owners are told apart by address; the values are not used.
    int owner1 = 0;
    int owner2 = 0;
    EXPECT_EQ(VOP_ADVLOCK(vp, &owner1, F_SETLK, &fl, F_FLOCK), 0);
    // F_SETLK does not wait, so the conflict is reported at once. Once owner1 unlocks, the same
    // request succeeds.
    EXPECT_EQ(VOP_ADVLOCK(vp, &owner2, F_SETLK, &fl, F_FLOCK), EAGAIN);
    fl.l_type = F_UNLCK;
    EXPECT_EQ(VOP_ADVLOCK(vp, &owner1, F_UNLCK, &fl, F_FLOCK), 0);
    fl.l_type = F_WRLCK;
    EXPECT_EQ(VOP_ADVLOCK(vp, &owner2, F_SETLK, &fl, F_FLOCK), 0);
    fl.l_type = F_UNLCK;
    EXPECT_EQ(VOP_ADVLOCK(vp, &owner2, F_UNLCK, &fl, F_FLOCK), 0);
    vrele(vp);

    struct vnode* root = mount->root();
    (void)vn_lock(root, LK_EXCLUSIVE | LK_RETRY);
    struct componentname cn = comp("node", NL_OP_CREATE);
    struct vattr va;
    vattr_null(&va);
    va.va_type = VCHR;
    struct vnode* nvp = nullptr;
    EXPECT_EQ(VOP_MKNOD(root, &nvp, &cn, &va), EIO);
    (void)VOP_UNLOCK(root);
    vrele(root);
}

// A create must yield a new object, so an answer naming a fid that already has a cnode is an
// error, not a second way to reach the old file.
TEST_F(CodaOps, CreateOfAFidTheKernelKnowsIsRefused) {
    struct CodaFid made = fid(60);
    // made is captured by reference, so the loop below chooses the fid of each answer.
    venus.on(CODA_CREATE, [&made](Msg&, Msg& rep) {
        rep.put(12, made);
        struct coda_vattr va{};
        va.va_type = 1;
        va.va_mode = 0600;
        va.va_nlink = 1;
        rep.put(32, va);
    });
    struct vnode* old = file("old", 61, "x");  // fid 61 has a cnode now
    ASSERT_NE(old, nullptr);
    struct vnode* root = mount->root();
    // 61 collides with "old" and must fail; 60 is new and must succeed, which also shows that the
    // refusal left the directory usable.
    for (const uint32_t n : {61u, 60u}) {
        made = fid(n);
        (void)vn_lock(root, LK_EXCLUSIVE | LK_RETRY);
        struct componentname cn = comp(n == 61 ? "dup" : "new", NL_OP_CREATE);
        struct vattr va;
        vattr_null(&va);
        va.va_type = VREG;
        va.va_mode = 0600;
        struct vnode* vp = reinterpret_cast<struct vnode*>(1);
        const int error = VOP_CREATE(root, &vp, &cn, &va);
        (void)VOP_UNLOCK(root);
        if (n == 61) {
            EXPECT_EQ(error, EIO);
            EXPECT_EQ(vp, nullptr);
            continue;
        }
        ASSERT_EQ(error, 0);
        ASSERT_NE(vp, old);
        // Its attributes and its name came with the answer: no upcall for either.
        struct vattr got;
        ASSERT_EQ(getattr(vp, &got), 0);
        struct vnode* again = nullptr;
        // names has no "new", so had this lookup reached venus it would have ended in ENOENT.
        ASSERT_EQ(lookup(root, "new", &again), 0);
        EXPECT_EQ(again, vp);
        vrele(again);
        vrele(vp);
    }
    EXPECT_EQ(venus.count(CODA_GETATTR), 0);
    EXPECT_EQ(venus.count(CODA_LOOKUP), 1);  // "old" only
    vrele(old);
    vrele(root);
}

// 254 characters is the longest name passed on to venus. At 255 the lookup fails with EINVAL
// without an upcall, so the count stays at 1.
TEST_F(CodaOps, LookupNamesTheLimitsAndTheMissingLastComponent) {
    struct vnode* root = mount->root();
    const std::string n254(254, 'a');
    const std::string n255(255, 'a');
    struct vnode* vp = nullptr;
    EXPECT_EQ(lookup(root, n254.c_str(), &vp), ENOENT);  // asked of venus
    EXPECT_EQ(venus.count(CODA_LOOKUP), 1);
    EXPECT_EQ(lookup(root, n255.c_str(), &vp), EINVAL);
    EXPECT_EQ(venus.count(CODA_LOOKUP), 1);
    // When the last component is to be created or renamed to, its absence is no failure:
    // EJUSTRETURN with a null vnode tells the caller the name is free.
    for (const uint32_t op : {NL_OP_CREATE, NL_OP_RENAME}) {
        struct componentname cn = comp("absent", op);
        vp = reinterpret_cast<struct vnode*>(1);
        EXPECT_EQ(VOP_LOOKUP(root, &vp, &cn), EJUSTRETURN);
        EXPECT_EQ(vp, nullptr);
    }
    (void)vn_lock(root, LK_EXCLUSIVE | LK_RETRY);
    struct componentname cn = comp(n255.c_str(), NL_OP_CREATE);
    struct vattr va;
    vattr_null(&va);
    va.va_type = VDIR;
    // The same overlong name gives EACCES from mkdir, where lookup gives EINVAL.
    EXPECT_EQ(VOP_MKDIR(root, &vp, &cn, &va), EACCES);
    (void)VOP_UNLOCK(root);
    vrele(root);
}

// The handler for lookups knows neither "sub" nor the dot names, so each success below must come
// from the name cache or the kernel's own knowledge, as the final count of 0 confirms.
TEST_F(CodaOps, MkdirCachesTheNewDirectoryWithItsDotAndDotDot) {
    venus.on(CODA_MKDIR, [](Msg&, Msg& rep) {
        rep.put(12, CodaOps::fid(71));
        struct coda_vattr va{};
        va.va_type = 2;
        rep.put(32, va);
    });
    struct vnode* root = mount->root();
    (void)vn_lock(root, LK_EXCLUSIVE | LK_RETRY);
    struct componentname cn = comp("sub", NL_OP_CREATE);
    struct vattr va;
    vattr_null(&va);
    va.va_type = VDIR;
    struct vnode* dir = nullptr;
    ASSERT_EQ(VOP_MKDIR(root, &dir, &cn, &va), 0);
    (void)VOP_UNLOCK(root);
    const struct {
        struct vnode* dvp;
        const char* name;
        struct vnode* want;
    } cases[] = {{root, "sub", dir}, {dir, ".", dir}, {dir, "..", root}};
    for (const auto& c : cases) {
        struct vnode* vp = nullptr;
        ASSERT_EQ(lookup(c.dvp, c.name, &vp), 0) << c.name;
        EXPECT_EQ(vp, c.want) << c.name;
        vrele(vp);
    }
    EXPECT_EQ(venus.count(CODA_LOOKUP), 0);
    vrele(dir);
    vrele(root);
}

// Rename must release what it was handed even when it refuses: four references and two locks. The
// counts taken before the extra references are the ones to come back to.
TEST_F(CodaOps, RenameOfTheControlNameIsRefusedWithEveryVnodeReleased) {
    struct vnode* root = mount->root();
    struct vnode* vp = file("t", 81, "x");
    ASSERT_NE(vp, nullptr);
    struct vnode* ctl = nullptr;
    ASSERT_EQ(lookup(root, ".CONTROL", &ctl), 0);
    const unsigned root_refs = root->v_usecount;
    const unsigned vp_refs = vp->v_usecount;
    const unsigned ctl_refs = ctl->v_usecount;
    // ".CONTROL" -> "t" in the root: the source vnodes come referenced, the
    // target directory and target referenced and locked.
    vref(root);
    vref(ctl);
    // Root is both source and target directory, so it needs two references, one for each role.
    vref(root);
    vref(vp);
    (void)vn_lock(root, LK_EXCLUSIVE | LK_RETRY);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    struct componentname fcn = comp(".CONTROL", NL_OP_RENAME);
    struct componentname tcn = comp("t", NL_OP_RENAME);
    EXPECT_EQ(VOP_RENAME(root, ctl, &fcn, root, vp, &tcn), EACCES);
    EXPECT_EQ(root->v_usecount, root_refs);
    EXPECT_EQ(vp->v_usecount, vp_refs);
    EXPECT_EQ(ctl->v_usecount, ctl_refs);
    EXPECT_EQ(VOP_ISLOCKED(root), 0);
    EXPECT_EQ(VOP_ISLOCKED(vp), 0);
    EXPECT_EQ(venus.count(CODA_RENAME), 0);
    vrele(ctl);
    vrele(vp);
    vrele(root);
}

// A file of 5000 bytes spans two pages, 4096 bytes and 904. Fetching both must cost one open and
// one close, not a pair per page.
TEST_F(CodaOps, PagingInAClosedFileOpensAndClosesItOnce) {
    struct vnode* vp = file("p", 91, std::string(5000, 'p'));
    ASSERT_NE(vp, nullptr);
    struct vm_page* pgs[4] = {};
    int count = 1;
    // The non-sleeping form is refused with the lock still held.
    mutex_enter(vp->v_interlock);
    // PGO_LOCKED forbids sleeping, and opening a container needs an upcall that sleeps, so the
    // call gives up. The open count of 1 further down shows that this attempt sent nothing.
    EXPECT_EQ(VOP_GETPAGES(vp, 0, pgs, &count, 0, VM_PROT_READ, 0, PGO_LOCKED), EBUSY);
    EXPECT_TRUE(mutex_owned(vp->v_interlock));
    mutex_exit(vp->v_interlock);

    // Set again because count is an in-out argument. The interlock is entered by the caller and,
    // in this sleeping form, released by the call.
    count = 2;
    mutex_enter(vp->v_interlock);
    ASSERT_EQ(VOP_GETPAGES(vp, 0, pgs, &count, 0, VM_PROT_READ, 0, PGO_SYNCIO), 0);
    EXPECT_FALSE(mutex_owned(vp->v_interlock));
    EXPECT_EQ(venus.count(CODA_OPEN), 1);
    EXPECT_EQ(venus.count(CODA_CLOSE), 1);
    EXPECT_EQ(VTOC(vp)->c_ovp, nullptr);
    ASSERT_EQ(count, 2);
    ASSERT_NE(pgs[1], nullptr);
    // 5000 - 4096 - 1 is 903, the offset in the second page of the file's last byte.
    EXPECT_EQ(host::uvm_phys(pgs[1]->pa)[5000 - 4096 - 1], 'p');
    mutex_enter(vp->v_interlock);  // the container's, now shared
    // The pages come back busy and must be released under the lock of the object that owns them.
    uvm_page_unbusy(pgs, 2);
    mutex_exit(vp->v_interlock);
    vrele(vp);
}

TEST_F(CodaOps, SetattrMakesTheNextGetattrAskVenus) {
    venus.on(CODA_SETATTR, [](Msg&, Msg&) {});
    struct vnode* vp = file("sa", 92, "x");
    ASSERT_NE(vp, nullptr);
    struct vattr va;
    ASSERT_EQ(getattr(vp, &va), 0);
    // Marks every field as not to be changed, so the request sets just the mode.
    vattr_null(&va);
    va.va_mode = 0600;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_EQ(VOP_SETATTR(vp, &va, curlwp->l_cred), 0);
    (void)VOP_UNLOCK(vp);
    ASSERT_EQ(getattr(vp, &va), 0);
    // One upcall before the change and one after it; a cache left valid would have kept the count
    // at 1.
    EXPECT_EQ(venus.count(CODA_GETATTR), 2);
    vrele(vp);
}

// With no reference left the cnode goes out of the table, so the second lookup has to ask venus
// again and the count reaches 2.
TEST_F(CodaOps, ALastReleaseForgetsTheCnode) {
    names["gone"] = {fid(93), VREG | CODA_NOCACHE};  // no name-cache reference keeps it
    struct vnode* root = mount->root();
    struct vnode* vp = nullptr;
    ASSERT_EQ(lookup(root, "gone", &vp), 0);
    const struct CodaFid f = fid(93);
    EXPECT_EQ(coda_find(&f), VTOC(vp));
    vrele(vp);
    EXPECT_EQ(coda_find(&f), nullptr);
    ASSERT_EQ(lookup(root, "gone", &vp), 0);
    EXPECT_EQ(venus.count(CODA_LOOKUP), 2);
    vrele(vp);
    vrele(root);
}

}  // namespace
