// kernfs on the host, mounted over the vnode layer: the root listing and
// its file numbers, the host name's write rules, generated texts read in
// chunks, the message-buffer ring, attributes and attribute changes,
// lookups, access as root and as an ordinary user, and the registration
// interface (types, subdirectories, listings resumed at an offset).

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <machine/cpu.h>
#include <string.h>

#include "fs/kernfs/kernfs.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/kern_module_standin.h"
#include "kern/tests/sysctl_test_support.h"
#include "sys/conf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/sysctl.h"
#include "sys/msgbuf.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/timevar.h"
#include "sys/uio.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/tests/vfs_module_test_support.h"
#include "vfs/vfs_internal.h"

extern "C" {
// Tests kernfs through its mount and vnode operations on a fixture that mounts it afresh for each
// test. The fixture's helpers take the vnode lock, make one call and release it, so test bodies
// hold references only and must drop each one before the unmount in TearDown. Kernel globals such
// as the host name, root device and message buffer are changed directly and put back. Registered
// types and entries outlast a test, so the tests that count them depend on the order in which they
// run.
extern char hostname[];
extern int hostnamelen;
}

namespace {

// One directory record as copied out of the buffer, which is gone when the helper returns; cookie
// is -1 if none came with it.
struct entry {
    std::string name;
    uint64_t fileno;
    uint8_t type;
    int64_t cookie;
};

// root holds a reference from SetUp to TearDown. Names, modes and sizes are checked through it, so
// a test that ends the mount early must set it up again.
struct kernfs_env : ::testing::Test {
    struct mount* mp = nullptr;
    struct vnode* root = nullptr;  // referenced, unlocked
    std::string saved_host;

    void SetUp() override {
        // These subsystems are started once per process, while SetUp runs for every test.
        static bool started;
        if (!started) {
            started = true;
            vntblinit();
            vfs_opv_init(vfs_special_vnodeopv_descs);
            kauth_test::scopes_up();
            secmodel_suser_init();
            secmodel_suser_start();
        }
        vfs_test::lookup_up();
        host::run_ready();
        // A successful search takes a reference on the type, so a probe that finds it attached
        // must give that one back.
        if (vfs_getopsbyname("kernfs") == nullptr)
            ASSERT_EQ(vfs_attach(&kernfs_vfsops), 0);
        else
            vfs_delref(&kernfs_vfsops);
        // The mount's reference on its type, as the mount call takes it.
        ASSERT_EQ(vfs_getopsbyname("kernfs"), &kernfs_vfsops);
        // The name is saved by length, not up to a null, and TearDown restores the bytes, the
        // terminator and the length together.
        saved_host.assign(hostname, static_cast<size_t>(hostnamelen));
        mp = vfs_mountalloc(&kernfs_vfsops, nullptr);
        vfs_unbusy(mp, false, nullptr);
        size_t len = 0;
        ASSERT_EQ(mp->mnt_op->vfs_mount(mp, nullptr, nullptr, &len), 0);
        // The root comes back locked and referenced; only the lock is released, because the
        // helpers take it themselves.
        ASSERT_EQ(mp->mnt_op->vfs_root(mp, &root), 0);
        (void)VOP_UNLOCK(root);
    }
    void TearDown() override {
        // The fixture's reference goes before the unmount, whose flush is forced.
        vrele(root);
        EXPECT_EQ(mp->mnt_op->vfs_unmount(mp, MNT_FORCE), 0);
        vfs_destroy(mp);
        memcpy(hostname, saved_host.data(), saved_host.size());
        hostname[saved_host.size()] = '\0';
        hostnamelen = static_cast<int>(saved_host.size());
    }

    // The name is always the last component, so create, delete and rename meet the read-only
    // rules. A vnode found comes back referenced and unlocked.
    int lookup(struct vnode* dvp, const std::string& name, struct vnode** vpp, uint32_t op = NL_OP_LOOKUP) {
        struct componentname cn = {};
        cn.op = op;
        cn.flags = NL_LAST;
        cn.cred = curlwp->l_cred;
        cn.name = name.c_str();
        cn.namelen = name.size();
        (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_LOOKUP(dvp, vpp, &cn);
        (void)VOP_UNLOCK(dvp);
        return error;
    }
    // For names that must exist. The caller owns the reference; after a failed expectation the
    // result is null.
    struct vnode* node(const std::string& name, struct vnode* dvp = nullptr) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(lookup(dvp != nullptr ? dvp : root, name, &vp), 0) << name;
        return vp;
    }
    static int rw(struct vnode* vp, enum uio_rw dir, void* buf, size_t len, off_t off, size_t* moved = nullptr) {
        struct iovec iov = {buf, len};
        struct uio uio = {&iov, 1, off, len, dir, nullptr};
        uio_setup_sysspace(&uio);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        const int error = dir == UIO_READ ? VOP_READ(vp, &uio, 0, curlwp->l_cred) : VOP_WRITE(vp, &uio, 0, curlwp->l_cred);
        (void)VOP_UNLOCK(vp);
        // The count is what left the residue, so it is right even when the call fails partway.
        if (moved != nullptr) *moved = len - uio.uio_resid;
        return error;
    }
    // One read call at off: what it gave.
    static std::string read_at(struct vnode* vp, off_t off, int* error = nullptr) {
        // The buffer is larger than the built-in texts' 256 bytes and the test ring's 64, so a
        // short result shows where kernfs ended the span.
        char buf[1024];
        size_t n = 0;
        const int e = rw(vp, UIO_READ, buf, sizeof buf, off, &n);
        if (error != nullptr) *error = e;
        return std::string(buf, n);
    }
    // Read calls until one gives nothing, as a reader's loop does.
    static std::string read_all(struct vnode* vp) {
        std::string all;
        for (;;) {
            std::string chunk = read_at(vp, static_cast<off_t>(all.size()));
            // An error gives an empty chunk as well and ends the loop, so callers compare the
            // whole text to tell the two apart.
            if (chunk.empty()) return all;
            all += chunk;
        }
    }
    static int write_at(struct vnode* vp, const std::string& text, off_t off) {
        // The uio needs a pointer to writable bytes, which the const argument cannot give.
        std::string copy = text;
        return rw(vp, UIO_WRITE, copy.data(), copy.size(), off);
    }
    static struct vattr attr(struct vnode* vp, int* error = nullptr) {
        struct vattr va;
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        const int e = VOP_GETATTR(vp, &va, curlwp->l_cred);
        (void)VOP_UNLOCK(vp);
        if (error != nullptr) *error = e;
        return va;
    }
    // The listing from off with a buffer of resid bytes, cookies asked for.
    static std::vector<entry> list(struct vnode* dvp, off_t off = 0, size_t resid = 4096, int* error = nullptr,
                                   off_t* next = nullptr) {
        std::vector<char> buf(resid);
        struct iovec iov = {buf.data(), resid};
        struct uio uio = {&iov, 1, off, resid, UIO_READ, nullptr};
        uio_setup_sysspace(&uio);
        int64_t* cookies = nullptr;
        int ncookies = 0;
        int eof = 0;
        (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
        const int e = VOP_READDIR(dvp, &uio, curlwp->l_cred, &eof, &cookies, &ncookies);
        (void)VOP_UNLOCK(dvp);
        if (error != nullptr) *error = e;
        if (next != nullptr) *next = uio.uio_offset;
        std::vector<entry> out;
        // Only the bytes used are parsed, stepping by each record's own length.
        const size_t got = resid - uio.uio_resid;
        for (size_t at = 0, k = 0; at < got; k++) {
            const auto* d = reinterpret_cast<const struct dirent*>(buf.data() + at);
            EXPECT_EQ(d->d_reclen, 32u);
            EXPECT_EQ(d->d_name[d->d_namlen], '\0');
            out.push_back({std::string(d->d_name, d->d_namlen), d->d_fileno, d->d_type,
                           k < static_cast<size_t>(ncookies) ? cookies[k] : -1});
            at += d->d_reclen;
        }
        // An array of cookies must match the records one for one; a listing that starts past the
        // end returns none at all.
        EXPECT_EQ(static_cast<size_t>(ncookies), cookies != nullptr ? out.size() : 0u);
        // The array passes to the caller, who frees it with the size it was allocated by: the
        // number of cookies times eight bytes.
        if (cookies != nullptr) kmem_free(cookies, static_cast<size_t>(ncookies) * sizeof(int64_t));
        return out;
    }
};

// A message buffer of its own, restored afterwards.
struct fake_msgbuf {
    static constexpr int kSize = 64;
    alignas(8) char area[MSGBUF_HDRSIZE + kSize] = {};
    struct msgbuf* saved = msgbufp;
    int saved_enabled = msgbufenabled;
    // The header and the ring share one aligned block, with the text following the header.
    struct msgbuf* mb = reinterpret_cast<struct msgbuf*>(area);
    fake_msgbuf() {
        mb->msg_magic = MSG_MAGIC;
        mb->msg_bufs = kSize;
        msgbufp = mb;
        msgbufenabled = 1;
    }
    ~fake_msgbuf() {
        msgbufp = saved;
        msgbufenabled = saved_enabled;
    }
    // The ring holding text with the write index at bufx.
    void fill(const std::string& ring, int bufx) {
        // Exactly 64 bytes are copied, so ring must hold at least that many. The byte at bufx is
        // the one read first.
        memcpy(mb->msg_bufc, ring.data(), kSize);
        mb->msg_bufx = bufx;
    }
};

TEST_F(kernfs_env, RootListsTheStaticRowsWithFileNumbersTwoToFifteen) {
    fake_msgbuf m;
    const std::vector<std::string> names = {".",        "..",      "boottime", "copyright", "hostname",
                                            "hz",       "loadavg", "msgbuf",   "pagesize",  "physmem",
                                            "rootdev",  "rrootdev", "time",    "version"};
    const uint64_t saved_rootdev = rootdev;
    const dev_t dev = devsw_dev(9, 3);
    // The device entry is listed only while a vnode for this number exists, which bdevvp provides
    // until devvp is released.
    rootdev = dev;
    struct vnode* devvp = nullptr;
    ASSERT_EQ(bdevvp(dev, &devvp), 0);
    std::vector<entry> got = list(root);
    // A lower bound, because run-time entries queued by other tests may follow the static rows.
    ASSERT_GE(got.size(), 13u);  // rrootdev: no raw device vnode
    std::vector<std::string> want = names;
    // The raw device, row 11, is absent from the listing but keeps its number.
    want.erase(want.begin() + 11);
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].name, want[i]);
        // Past the gap, position and row differ by one: "time" is at position 11 but is row 12, so
        // its file number is 14 and its cookie 13.
        const size_t row = i < 11 ? i : i + 1;
        EXPECT_EQ(got[i].fileno, row + 2) << want[i];
        EXPECT_EQ(got[i].cookie, static_cast<int64_t>(row + 1)) << want[i];
    }
    EXPECT_EQ(got[10].type, DT_BLK);
    // The device row: its node carries the number, and has no contents.
    struct vnode* rd = node("rootdev");
    EXPECT_EQ(rd->v_type, VBLK);
    EXPECT_EQ(attr(rd).va_rdev, dev);
    int rerr = 0;
    (void)read_at(rd, 0, &rerr);
    EXPECT_EQ(rerr, EOPNOTSUPP);
    vrele(rd);
    // Without its device vnode the entry goes; so does a disabled buffer.
    vrele(devvp);
    // With no device number the row is hidden before any vnode is searched for.
    rootdev = NODEV;
    msgbufenabled = 0;
    got = list(root);
    for (const entry& e : got) EXPECT_TRUE(e.name != "rootdev" && e.name != "msgbuf") << e.name;
    rootdev = saved_rootdev;
}

// One write and its outcome; name_after counts only when error is 0.
struct host_case {
    std::string text;
    off_t off;
    int error;
    std::string name_after;  // "" for unchanged
};

TEST_F(kernfs_env, HostnameWritesKeepOnlyNamesThatReadBack) {
    struct vnode* vp = node("hostname");
    ASSERT_EQ(write_at(vp, "start\n", 0), 0);
    const std::string n253(253, 'a'), n254(254, 'b'), n255(255, 'c');
    const std::vector<host_case> cases = {
        {"name\n", 0, 0, "name"},
        {"name", 0, 0, "name"},
        {"two\n\n", 0, 0, "two\n"},
        {"name\n", 1, EINVAL, ""},
        {std::string(300, 'x'), 0, EIO, ""},
        {n253 + "\n", 0, 0, n253},
        {n254, 0, EINVAL, ""},
        {n254 + "\n", 0, EINVAL, ""},
        {n255, 0, EINVAL, ""},
        {"", 0, 0, ""},
    };
    for (const host_case& c : cases) {
        // Each case starts from a known name, so a refused write can be shown to have changed
        // nothing.
        ASSERT_EQ(write_at(vp, "start", 0), 0);
        EXPECT_EQ(write_at(vp, c.text, c.off), c.error) << c.text.size() << " bytes at " << c.off;
        // The stored name is checked in three ways: in the kernel's variable, read back with its
        // newline, and by the size that getattr counts, one more than the name.
        const std::string want = c.error != 0 ? "start" : c.name_after;
        EXPECT_EQ(std::string(hostname, static_cast<size_t>(hostnamelen)), want) << c.text.size();
        EXPECT_EQ(read_all(vp), want + "\n");
        EXPECT_EQ(attr(vp).va_size, want.size() + 1);
    }
    // A name set elsewhere too long for its newline: reads and stat refuse.
    memset(hostname, 'z', 254);
    hostname[254] = '\0';
    // Set directly, because a write would refuse 254 bytes. Reading fails in the generator, and
    // getattr fails since it generates the text to measure it.
    hostnamelen = 254;
    int error = 0;
    (void)read_at(vp, 0, &error);
    EXPECT_EQ(error, EINVAL);
    (void)attr(vp, &error);
    EXPECT_EQ(error, EINVAL);
    vrele(vp);
}

TEST_F(kernfs_env, TextsReadInChunksAndTheirSizes) {
    struct vnode* hz = node("hz");
    const std::string text = std::to_string(::hz) + "\n";
    EXPECT_EQ(read_at(hz, 0), text);
    // Each read builds the number again and skips the offset, so starting at 1 gives the tail and
    // starting at the length gives nothing.
    EXPECT_EQ(read_at(hz, 1), text.substr(1));
    EXPECT_EQ(read_at(hz, static_cast<off_t>(text.size())), "");
    EXPECT_EQ(attr(hz).va_size, text.size());
    int error = 0;
    (void)read_at(hz, -1, &error);
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(write_at(hz, "5\n", 0), EIO);  // no built-in text but the host name is written
    vrele(hz);

    averunnable.ldavg[0] = 100;
    averunnable.ldavg[1] = 200;
    averunnable.ldavg[2] = 300;
    // A wrong scale is planted to show that reading puts 2048 both in the text and in the
    // variable.
    averunnable.fscale = 7;
    struct vnode* la = node("loadavg");
    EXPECT_EQ(read_all(la), "100 200 300 2048\n");
    EXPECT_EQ(averunnable.fscale, 2048);
    vrele(la);

    struct vnode* ver = node("version");
    // The text comes straight from the kernel's string, so its length is not limited by the
    // generators' buffer.
    EXPECT_EQ(read_all(ver), std::string(version));
    vrele(ver);
    struct vnode* t = node("time");
    long long sec = -1;
    long usec = -1;
    // The clock moves between the reads that make up the whole, so only the form and the ranges
    // are checked.
    EXPECT_EQ(sscanf(read_all(t).c_str(), "%lld %ld\n", &sec, &usec), 2);
    EXPECT_GE(sec, 0);
    EXPECT_TRUE(usec >= 0 && usec < 1000000);
    vrele(t);
}

TEST_F(kernfs_env, AttributesOfTheRowsAndTheBootTime) {
    const struct timespec saved = boottime;
    // The seconds show up twice, as the text and in the times, while the nanoseconds appear only
    // in the times.
    boottime = {123456, 789};
    struct vnode* bt = node("boottime");
    struct vattr va = attr(bt);
    EXPECT_EQ(va.va_mtime.tv_sec, 123456);
    EXPECT_EQ(va.va_mtime.tv_nsec, 789);
    EXPECT_EQ(va.va_ctime.tv_sec, 123456);
    EXPECT_EQ(va.va_size, 7u);  // "123456\n"
    // Row 2 of the static table, and static rows are numbered from 2.
    EXPECT_EQ(va.va_fileid, 4u);
    EXPECT_EQ(va.va_mode, 0444u);
    EXPECT_EQ(va.va_type, VREG);
    EXPECT_EQ(va.va_nlink, 1u);
    vrele(bt);
    boottime = saved;
    va = attr(root);
    EXPECT_EQ(va.va_nlink, nkern_dirs);
    EXPECT_EQ(va.va_size, 512u);
    EXPECT_EQ(va.va_fileid, 2u);
    struct vnode* hn = node("hostname");
    EXPECT_EQ(attr(hn).va_mode, 0644u);
    vrele(hn);
}

TEST_F(kernfs_env, MessageBufferReadsFromTheOldestByteOneSpanAtATime) {
    fake_msgbuf m;
    std::string ring(fake_msgbuf::kSize, '.');
    // The letters repeat every 26 bytes, so a span taken from a wrong place does not match.
    for (int i = 0; i < fake_msgbuf::kSize; i++) ring[i] = static_cast<char>('A' + i % 26);
    m.fill(ring, 40);
    struct vnode* vp = node("msgbuf");
    EXPECT_EQ(read_at(vp, 0), ring.substr(40));  // up to the ring's end
    // Offset 30 from index 40 wraps to byte 6, and 34 of the 64 bytes remain.
    EXPECT_EQ(read_at(vp, 30), ring.substr(6, 34));  // at most size - offset
    // Two spans make up the whole: 24 bytes up to the ring's end, then 40 from its start.
    EXPECT_EQ(read_all(vp), ring.substr(40) + ring.substr(0, 40));
    EXPECT_EQ(attr(vp).va_size, static_cast<uint64_t>(fake_msgbuf::kSize));
    EXPECT_EQ(read_at(vp, fake_msgbuf::kSize), "");
    // A damaged header disables the buffer for good.
    m.mb->msg_magic = 0;
    int error = 0;
    (void)read_at(vp, 0, &error);
    EXPECT_EQ(error, ENXIO);
    EXPECT_EQ(msgbufenabled, 0);
    // Repairing the header is not enough, because the failed read cleared msgbufenabled.
    m.mb->msg_magic = MSG_MAGIC;
    (void)read_at(vp, 0, &error);
    EXPECT_EQ(error, ENXIO);
    vrele(vp);
}

TEST_F(kernfs_env, OwnerModeAndFlagsCannotChangeSizeAndTimesAreIgnored) {
    struct vnode* vp = node("hostname");
    ASSERT_EQ(write_at(vp, "keep\n", 0), 0);
    const std::vector<std::pair<const char*, void (*)(struct vattr*)>> cases = {
        {"uid", [](struct vattr* va) { va->va_uid = 5; }},
        {"gid", [](struct vattr* va) { va->va_gid = 5; }},
        {"mode", [](struct vattr* va) { va->va_mode = 0777; }},
        {"flags", [](struct vattr* va) { va->va_flags = 1; }},
        {"size", [](struct vattr* va) { va->va_size = 0; }},
        {"mtime", [](struct vattr* va) { va->va_mtime = {1, 0}; }},
    };
    for (const auto& c : cases) {
        struct vattr va;
        // All fields start as unset, so each case asks for a change of one attribute alone.
        vattr_null(&va);
        c.second(&va);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_SETATTR(vp, &va, curlwp->l_cred);
        (void)VOP_UNLOCK(vp);
        const bool refused = strcmp(c.first, "size") != 0 && strcmp(c.first, "mtime") != 0;
        EXPECT_EQ(error, refused ? EOPNOTSUPP : 0) << c.first;
        const struct vattr after = attr(vp);
        EXPECT_EQ(after.va_mode, 0644u);
        EXPECT_EQ(after.va_uid, 0u);
        // Even the accepted size of 0 leaves the five bytes of "keep\n", since the request is
        // taken and ignored.
        EXPECT_EQ(after.va_size, 5u);
    }
    vrele(vp);
}

TEST_F(kernfs_env, LookupErrors) {
    struct vnode* vp = nullptr;
    EXPECT_EQ(lookup(root, "..", &vp), EIO);
    EXPECT_EQ(lookup(root, "nothing", &vp), ENOENT);
    EXPECT_EQ(vp, nullptr);
    EXPECT_EQ(lookup(root, "nothing", &vp, NL_OP_CREATE), EROFS);
    // The name exists, which shows that the refusal does not depend on the search.
    EXPECT_EQ(lookup(root, "hz", &vp, NL_OP_DELETE), EROFS);
    EXPECT_EQ(lookup(root, "hz", &vp, NL_OP_RENAME), EROFS);
    EXPECT_EQ(lookup(root, "h", &vp), ENOENT);    // a prefix of a name
    EXPECT_EQ(lookup(root, "hzz", &vp), ENOENT);  // a name plus more
    struct vnode* hz = node("hz");
    EXPECT_EQ(lookup(hz, "x", &vp), ENOTDIR);
    struct vnode* again = node("hz");
    // Both lookups give one vnode but each took a reference, so both are released below.
    EXPECT_EQ(again, hz);  // one vnode per target and mount
    struct vnode* dot = node(".");
    EXPECT_EQ(dot, root);
    vrele(dot);
    vrele(again);
    vrele(hz);
}

TEST_F(kernfs_env, AccessAsRootAndAsAnOrdinaryUser) {
    struct vnode* vp = node("hostname");
    struct vnode* hz = node("hz");
    for (uid_t uid : {kauth_test::kRoot, kauth_test::kUser}) {
        // The credentials hold until the end of this pass, so the checks use curlwp's current
        // ones.
        kauth_test::acting_as who(uid);
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        EXPECT_EQ(VOP_ACCESS(vp, VREAD, curlwp->l_cred), 0);
        EXPECT_EQ(VOP_ACCESS(vp, VWRITE, curlwp->l_cred), uid == 0 ? 0 : EACCES) << uid;
        (void)VOP_UNLOCK(vp);
        (void)vn_lock(hz, LK_SHARED | LK_RETRY);
        // The mode has no write bit at all, yet root passes: access is granted by privilege,
        // although writing the text still fails.
        EXPECT_EQ(VOP_ACCESS(hz, VWRITE, curlwp->l_cred), uid == 0 ? 0 : EACCES) << uid;
        (void)VOP_UNLOCK(hz);
    }
    vrele(hz);
    vrele(vp);
}

TEST_F(kernfs_env, PathconfTable) {
    const std::vector<std::pair<int, long>> rows = {{1, 32767}, {2, 255}, {3, 255}, {6, 512},
                                                    {7, 1},     {9, 255}, {10, 1}};
    for (const auto& [name, want] : rows) {
        register_t v = 0;
        EXPECT_EQ(VOP_PATHCONF(root, name, &v), 0) << name;
        EXPECT_EQ(v, want) << name;
    }
    for (int name : {4, 5, 8, 11, 99}) {
        register_t v = 0;
        EXPECT_EQ(VOP_PATHCONF(root, name, &v), EINVAL) << name;
    }
}

// ---- Registration.

std::string registered_text = "registered\n";

int reg_xread(const struct kernfs_node*, char** bufp, size_t len) {
    (void)snprintf(*bufp, len, "%s", registered_text.c_str());
    return 0;
}
std::string written;
int reg_xwrite(const struct kernfs_node*, char* buf, size_t len) {
    written.assign(buf, len);
    return 0;
}
int opens;
int reg_open(void*) {
    opens++;
    return 0;
}

TEST_F(kernfs_env, RegisteredTypesSubdirectoriesAndResumedListings) {
    struct kernfs_fileop ops[4] = {};
    ops[0].kf_fileop = KERNFS_XREAD;
    ops[0].kf_xread = reg_xread;
    ops[1].kf_fileop = KERNFS_XWRITE;
    ops[1].kf_xwrite = reg_xwrite;
    ops[2].kf_fileop = KERNFS_FILEOP_OPEN;
    ops[2].kf_vop = reg_open;
    ops[3].kf_fileop = 42;  // not an operation: ignored
    ops[3].kf_vop = reg_open;
    const kfstype text_type = kernfs_alloctype(4, ops);
    // Holds only while no earlier test in the process has allocated a type, because numbers are
    // handed out in sequence and not returned.
    EXPECT_EQ(text_type, static_cast<kfstype>(KFSlasttype));
    const kfstype bare_type = kernfs_alloctype(0, nullptr);
    EXPECT_EQ(bare_type, text_type + 1);

    // Static because kernfs links the entries themselves into its queues, where they stay after
    // the test ends.
    static struct kernfs_entry sub = {}, info = {}, bare = {}, more[3] = {};
    sub.dkt_kt = {DT_DIR, 3, "sub", nullptr, KFSsubdir, VDIR, 0555};
    // The directory must be added first: this fills its null kt_data with the subdirectory record
    // that the entries below are queued on.
    ASSERT_EQ(kernfs_addentry(nullptr, &sub), 0);
    info.dkt_kt = {DT_REG, 4, "info", nullptr, text_type, VREG, 0644};
    bare.dkt_kt = {DT_REG, 4, "bare", nullptr, bare_type, VREG, 0444};
    ASSERT_EQ(kernfs_addentry(&sub.dkt_kt, &info), 0);
    ASSERT_EQ(kernfs_addentry(&sub.dkt_kt, &bare), 0);
    static const char* const names[] = {"m0", "m1", "m2"};
    for (int i = 0; i < 3; i++) {
        more[i].dkt_kt = {DT_REG, 2, names[i], &::hz, KFSint, VREG, 0444};
        ASSERT_EQ(kernfs_addentry(&sub.dkt_kt, &more[i]), 0);
    }
    auto* ks = static_cast<struct kernfs_subdir*>(sub.dkt_kt.kt_data);
    ASSERT_NE(ks, nullptr);
    // The five entries added here plus the two for the directory and its parent.
    EXPECT_EQ(ks->ks_nentries, 7u);
    EXPECT_EQ(ks->ks_parent, &kern_targets[0]);
    EXPECT_EQ(nkern_dirs, 3u);

    struct vnode* sd = node("sub");
    EXPECT_EQ(attr(sd).va_nlink, 2u);
    struct vnode* up = node("..", sd);
    EXPECT_EQ(up, root);
    vrele(up);
    const uint64_t sub_fileno = attr(sd).va_fileid;
    // The low six bits of a run-time file number hold the type and the bits above them a cookie of
    // at least 1, which keeps such numbers at 64 or more and clear of the static rows.
    EXPECT_EQ(sub_fileno & 63, static_cast<uint64_t>(KFSsubdir));
    EXPECT_GE(sub_fileno >> 6, 1u);

    // The registered operations answer; the bare type has the defaults.
    struct vnode* vp = node("info", sd);
    EXPECT_EQ(read_all(vp), registered_text);
    EXPECT_EQ(write_at(vp, "in\n", 0), 0);
    EXPECT_EQ(written, "in\n");
    EXPECT_EQ(VOP_OPEN(vp, FREAD, curlwp->l_cred), 0);
    EXPECT_EQ(opens, 1);
    struct vattr va = attr(vp);
    EXPECT_EQ(va.va_size, 0u);
    EXPECT_EQ(va.va_nlink, 1u);
    EXPECT_EQ(va.va_fileid & 63, text_type & 63);
    vrele(vp);
    vp = node("bare", sd);
    int error = 0;
    (void)read_at(vp, 0, &error);
    EXPECT_EQ(error, EOPNOTSUPP);
    // The two defaults differ: a read without an operation is EOPNOTSUPP, a write without one EIO,
    // while open simply succeeds.
    EXPECT_EQ(write_at(vp, "x", 0), EIO);
    EXPECT_EQ(VOP_OPEN(vp, FREAD, curlwp->l_cred), 0);
    EXPECT_EQ(VOP_IOCTL(vp, 1, nullptr, 0, curlwp->l_cred), EPASSTHROUGH);
    vrele(vp);

    // The listing, whole and resumed at every offset.
    std::vector<entry> whole = list(sd);
    const std::vector<std::string> want = {".", "..", "info", "bare", "m0", "m1", "m2"};
    ASSERT_EQ(whole.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(whole[i].name, want[i]);
        EXPECT_EQ(whole[i].cookie, static_cast<int64_t>(i + 1));
    }
    EXPECT_EQ(whole[0].fileno, sub_fileno);
    EXPECT_EQ(whole[1].fileno, 2u);
    for (size_t off = 0; off < want.size(); off++) {
        off_t next = 0;
        // Room for two records, so the last offset, 6, gives one record and the others two.
        std::vector<entry> part = list(sd, static_cast<off_t>(off), 64, nullptr, &next);
        ASSERT_FALSE(part.empty()) << off;
        EXPECT_EQ(part[0].name, want[off]);
        EXPECT_EQ(part[0].fileno, whole[off].fileno);
        // The next offset is the start plus the records given, which holds here because no entry
        // of this directory is hidden.
        EXPECT_EQ(static_cast<size_t>(next), off + part.size());
    }
    // Offset 7 equals the entry count: a clean end, unlike the short buffer and the negative
    // offset below.
    EXPECT_TRUE(list(sd, 7).empty());
    int lerr = 0;
    (void)list(sd, 0, 31, &lerr);
    EXPECT_EQ(lerr, EINVAL);
    (void)list(sd, -1, 64, &lerr);
    EXPECT_EQ(lerr, EINVAL);

    // The root lists its run-time entry after the static rows.
    std::vector<entry> rl = list(root);
    ASSERT_FALSE(rl.empty());
    EXPECT_EQ(rl.back().name, "sub");
    // A cookie is the index after its record, so the last one equals the total.
    EXPECT_EQ(rl.back().cookie, static_cast<int64_t>(nkern_targets));
    vrele(sd);
}

// Uses up all type numbers left in the process, so a test that allocates types has to run before
// it.
TEST_F(kernfs_env, TypeNumbersEndAtTwoHundredFiftyFive) {
    kfstype last = 0;
    // More rounds than there are numbers, so the loop must meet KFSnull, the answer when none is
    // left.
    for (int i = 0; i < 300; i++) {
        const kfstype t = kernfs_alloctype(0, nullptr);
        if (t == KFSnull) break;
        if (last != 0) {
            EXPECT_EQ(t, last + 1);
        }
        last = t;
    }
    EXPECT_EQ(last, 255u);
    EXPECT_EQ(kernfs_alloctype(0, nullptr), static_cast<kfstype>(KFSnull));
}

// Freed cookies come back: a target's new node after a reclaim gets the
// lowest free cookie, so run-time file numbers stay small.
TEST_F(kernfs_env, CookiesOfReclaimedNodesAreReused) {
    static struct kernfs_entry e[3] = {};
    static const char* const names[] = {"c0", "c1", "c2"};
    for (int i = 0; i < 3; i++) {
        e[i].dkt_kt = {DT_REG, 2, names[i], &::hz, KFSint, VREG, 0444};
        ASSERT_EQ(kernfs_addentry(nullptr, &e[i]), 0);
    }
    std::vector<struct vnode*> vps;
    std::vector<uint64_t> filenos;
    for (const char* n : names) {
        vps.push_back(node(n));
        filenos.push_back(attr(vps.back()).va_fileid);
    }
    EXPECT_NE(filenos[0], filenos[1]);
    EXPECT_NE(filenos[1], filenos[2]);
    for (uint64_t f : filenos) EXPECT_EQ(f & 63, static_cast<uint64_t>(KFSint));
    // Reclaim the middle one (vrecycle takes the reference held here).
    ASSERT_TRUE(vrecycle(vps[1]));
    struct vnode* again = node("c1");
    EXPECT_EQ(attr(again).va_fileid, filenos[1]);
    vrele(again);
    vrele(vps[0]);
    vrele(vps[2]);
}

// The module attaches the type and vfs.kernfs (11) and takes both away.
TEST_F(kernfs_env, ModuleAttachesTheTypeAndItsControlNode) {
    // The fixture's mount is undone by hand and then made again, so that the later automatic
    // TearDown finds a mount and a root to release.
    TearDown();  // no mount may hold the type
    mp = nullptr;
    vfs_test::expect_module_cycle(modinfo_kernfs, kernfs_vfsops, 0, 11);
    SetUp();  // for the fixture's own TearDown
}

}  // namespace
