// fdesc on the host, mounted over the vnode layer for a test process with
// a descriptor table of its own: the digit rules of "fd" lookups, the
// listings, opens as duplicates (and the access-mode refusal), link texts,
// attributes from a vnode or from a file's stat, attribute changes and the
// busy unmount.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <machine/cpu.h>
#include <string.h>

#include "fs/fdesc/fdesc.h"
#include "kern/tests/fd_test_process.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/kern_module_standin.h"
#include "kern/tests/sysctl_test_support.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/sysctl.h"
#include "sys/namei.h"
#include "sys/poll.h"
#include "sys/proc.h"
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

// Runs fdesc's operations through the VOP calls against a private descriptor table. The fixture
// attaches the type once, mounts it for each test and holds the root and "fd" vnodes; tests put
// fake pipe or vnode files into the table, then look names up, list directories and compare
// attributes. The helpers take and drop the vnode locks themselves, so tests work with unlocked,
// referenced vnodes and must release each one they look up before TearDown unmounts.
int fdesc_test_pipe_stat(struct file* fp, struct stat* st);

namespace {

int t_read(struct file*, off_t*, struct uio*, kauth_cred_t, int) { return 0; }
// The fake pipes own nothing beyond the file itself, so closing has nothing to release.
int plain_close(struct file*) { return 0; }
// A vnode file's close gives its reference back.
int vnode_close(struct file* fp) {
    vrele(static_cast<struct vnode*>(fp->f_vnode));
    return 0;
}
// The rows are positional and must follow the member order of struct fileops. The status function
// sits in a source file of its own.
const struct fileops pipe_ops = {t_read,    fbadop_write, fbadop_ioctl,     fnullop_fcntl, fnullop_poll,
                                 fdesc_test_pipe_stat, plain_close,  fnullop_kqfilter, nullptr,       nullptr};
// Stat is the failing stub on purpose of contrast: attributes of a vnode file have to come from
// VOP_GETATTR, and a wrong turn into fo_stat would show up as an error.
const struct fileops vnode_ops = {t_read,      fbadop_write, fbadop_ioctl,     fnullop_fcntl, fnullop_poll,
                                  fbadop_stat, vnode_close,  fnullop_kqfilter, nullptr,       nullptr};

// One decoded directory record, with the cookie that came with it, or -1 when there was none.
struct entry {
    std::string name;
    uint64_t fileno;
    uint8_t type;
    int64_t cookie;
};

struct fdesc_env : ::testing::Test, fd_test::test_process {
    struct mount* mp = nullptr;
    struct vnode* root = nullptr;  // referenced, unlocked
    struct vnode* devfd = nullptr;

    void SetUp() override {
        // Static because the vnode layer and the authorization scopes are set up once per program,
        // while SetUp runs for each test.
        static bool started;
        if (!started) {
            started = true;
            vntblinit();
            vfs_opv_init(vfs_special_vnodeopv_descs);
            kauth_test::scopes_up();
        }
        vfs_test::lookup_up();
        host::run_ready();
        // A successful vfs_getopsbyname takes a reference on the type. When the type is already
        // attached, the else branch gives this probing reference back; the one taken below stays
        // with the mount.
        if (vfs_getopsbyname("fdesc") == nullptr)
            ASSERT_EQ(vfs_attach(&fdesc_vfsops), 0);
        else
            vfs_delref(&fdesc_vfsops);
        // The mount's reference on its type, as the mount call takes it.
        ASSERT_EQ(vfs_getopsbyname("fdesc"), &fdesc_vfsops);
        if (proc_lock == nullptr) proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        start(4343, 64);
        mp = vfs_mountalloc(&fdesc_vfsops, nullptr);
        // A fresh mount comes back busy; it is released here so that later calls can use it.
        vfs_unbusy(mp, false, nullptr);
        size_t len = 0;
        // With a null path fdesc_mount records the name "/dev/fd" itself instead of copying one
        // from user space.
        ASSERT_EQ(mp->mnt_op->vfs_mount(mp, nullptr, nullptr, &len), 0);
        // vfs_root returns the vnode locked, but the helpers lock it themselves, so just the
        // reference is kept.
        ASSERT_EQ(mp->mnt_op->vfs_root(mp, &root), 0);
        (void)VOP_UNLOCK(root);
        ASSERT_EQ(lookup(root, "fd", &devfd), 0);
    }
    void TearDown() override {
        vrele(devfd);
        vrele(root);
        finish();  // closes the files, which may hold vnodes of the mount
        // Forced, so the unmount does not depend on the use count of the root.
        EXPECT_EQ(mp->mnt_op->vfs_unmount(mp, MNT_FORCE), 0);
        vfs_destroy(mp);
    }

    // A file at the lowest free descriptor (0, 1, ... in order).
    int open_pipe(uint32_t flags = FREAD | FWRITE) {
        struct file* fp = nullptr;
        int fd = -1;
        // Reserves the descriptor only; the file stays invisible to fd_getfile until fd_affix,
        // which is why its fields are filled in between.
        EXPECT_EQ(fd_allocfile(&fp, &fd), 0);
        fp->f_fileops = &pipe_ops;
        fp->f_filetype = FTYPE_PIPE;
        fp->f_openflags = flags;
        fd_affix(&tp, fp, static_cast<unsigned>(fd));
        return fd;
    }
    int open_vnode(struct vnode* vp) {
        struct file* fp = nullptr;
        int fd = -1;
        EXPECT_EQ(fd_allocfile(&fp, &fd), 0);
        // The file's own reference, given back by vnode_close when the descriptor is closed.
        vref(vp);
        fp->f_fileops = &vnode_ops;
        fp->f_filetype = FTYPE_VNODE;
        fp->f_vnode = vp;
        fp->f_openflags = FREAD;
        fd_affix(&tp, fp, static_cast<unsigned>(fd));
        return fd;
    }
    // fd_close uses up the reference that fd_getfile takes, so there is no fd_putfile to match.
    static void close_fd(int fd) {
        ASSERT_NE(fd_getfile(static_cast<unsigned>(fd)), nullptr);
        (void)fd_close(static_cast<unsigned>(fd));
    }
    // Descriptors 0, 1, 2 and 5 open (5 for writing only), 3 and 4 not.
    void open_0125() {
        // Each new file gets the lowest free number, so the table must be filled in order before
        // the gap at 3 and 4 can be made.
        for (int i = 0; i < 6; i++) EXPECT_EQ(open_pipe(i == 5 ? FWRITE : FREAD | FWRITE), i);
        close_fd(3);
        close_fd(4);
    }

    // Looks one component up as the name resolver would. Passing last as false leaves NL_LAST out,
    // which stands for a name with more path after it. On success the caller owns a reference.
    static int lookup(struct vnode* dvp, const std::string& name, struct vnode** vpp, bool last = true) {
        struct componentname cn = {};
        cn.op = NL_OP_LOOKUP;
        cn.flags = last ? NL_LAST : 0;
        cn.cred = curlwp->l_cred;
        cn.name = name.c_str();
        cn.namelen = name.size();
        *vpp = reinterpret_cast<struct vnode*>(0x8);  // must be cleared on failure
        (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_LOOKUP(dvp, vpp, &cn);
        (void)VOP_UNLOCK(dvp);
        if (error != 0) {
            EXPECT_EQ(*vpp, nullptr) << name;
        }
        return error;
    }
    // When the call fails the returned attributes mean nothing; tests that expect a failure pass
    // error and look at that alone.
    static struct vattr attr(struct vnode* vp, int* error = nullptr) {
        struct vattr va;
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        const int e = VOP_GETATTR(vp, &va, curlwp->l_cred);
        (void)VOP_UNLOCK(vp);
        if (error != nullptr) *error = e;
        return va;
    }
    // Reads a directory once from entry number off with resid bytes of room, and decodes what
    // arrived.
    static std::vector<entry> list(struct vnode* dvp, off_t off = 0, size_t resid = 4096, int* error = nullptr) {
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
        std::vector<entry> out;
        // The bytes delivered are the room offered less the room left over, and the loop below
        // must consume exactly that many.
        const size_t got = resid - uio.uio_resid;
        for (size_t at = 0, k = 0; at < got; k++) {
            const auto* d = reinterpret_cast<const struct dirent*>(buf.data() + at);
            EXPECT_EQ(d->d_reclen, 24u);
            out.push_back({std::string(d->d_name, d->d_namlen), d->d_fileno, d->d_type,
                           k < static_cast<size_t>(ncookies) ? cookies[k] : -1});
            at += d->d_reclen;
        }
        // Every cookie handed back belongs to a record.
        EXPECT_EQ(static_cast<size_t>(ncookies), cookies != nullptr ? out.size() : 0u);
        // The cookie array belongs to the caller after a listing, so it is freed here at the size
        // of the count returned.
        if (cookies != nullptr) kmem_free(cookies, static_cast<size_t>(ncookies) * sizeof(int64_t));
        return out;
    }
    static std::vector<std::string> names(const std::vector<entry>& es) {
        std::vector<std::string> n;
        for (const entry& e : es) n.push_back(e.name);
        return n;
    }
};

TEST_F(fdesc_env, ListingShowsTheOpenDescriptorsOnly) {
    open_0125();
    const std::vector<entry> got = list(devfd);
    EXPECT_EQ(names(got), (std::vector<std::string>{".", "..", "0", "1", "2", "5"}));
    // Both dot entries carry the root's number 2.
    const std::vector<uint64_t> filenos = {2, 2, 4, 5, 6, 9};
    // A cookie is the offset of the entry after its record. Descriptor 5 is entry 7, so its cookie
    // is 8, and the jump from 5 shows the skipped entries 5 and 6.
    const std::vector<int64_t> cookies = {1, 2, 3, 4, 5, 8};
    for (size_t i = 0; i < got.size() && i < filenos.size(); i++) {
        EXPECT_EQ(got[i].fileno, filenos[i]) << got[i].name;
        EXPECT_EQ(got[i].type, i < 2 ? DT_DIR : DT_UNKNOWN) << got[i].name;
        EXPECT_EQ(got[i].cookie, cookies[i]) << got[i].name;
    }
    // Resumed after "2" (offset 5: descriptors 3 and 4 are skipped).
    EXPECT_EQ(names(list(devfd, 5)), (std::vector<std::string>{"5"}));
    // One record's room gives one record.
    EXPECT_EQ(names(list(devfd, 0, 24)), (std::vector<std::string>{"."}));
    // One byte less than a record, and below it a negative offset: both must fail instead of
    // returning an empty listing.
    int error = 0;
    (void)list(devfd, 0, 23, &error);
    EXPECT_EQ(error, EINVAL);
    (void)list(devfd, -1, 24, &error);
    EXPECT_EQ(error, EINVAL);
}

TEST_F(fdesc_env, RootListsTheLinksOfOpenStandardDescriptorsAndNoTtyWithoutATerminal) {
    open_0125();
    std::vector<entry> got = list(root);
    EXPECT_EQ(names(got), (std::vector<std::string>{"fd", "stdin", "stdout", "stderr"}));
    EXPECT_EQ(got[0].type, DT_DIR);
    EXPECT_EQ(got[2].type, DT_LNK);
    EXPECT_EQ(got[2].fileno, 5u);
    // Closing descriptor 1 takes away just "stdout"; the entries behind it keep their numbers.
    close_fd(1);
    got = list(root);
    EXPECT_EQ(names(got), (std::vector<std::string>{"fd", "stdin", "stderr"}));
    // "stderr" is now third in the listing but still entry 3 of the root, so its cookie stays 4.
    EXPECT_EQ(got[2].cookie, 4);
    // Offset 5 is one past the last root entry, which reads as an ordinary end.
    EXPECT_TRUE(list(root, 5).empty());
    struct vnode* vp = nullptr;
    // The name is known, so the answer is ENXIO and not ENOENT.
    EXPECT_EQ(lookup(root, "tty", &vp), ENXIO);
}

// A name to look up below "fd" and the result it must give; fileid counts only when error is 0.
struct digit_case {
    const char* name;
    bool last;
    int error;
    uint32_t fileid;  // the found node's index
};

TEST_F(fdesc_env, DescriptorNamesAreDigitsOfAnOpenDescriptor) {
    open_0125();
    const uint32_t size = curlwp->l_fd->fd_slots->sa_count;
    // The rows below are built around this size: "19" is the last number inside the table and "20"
    // the first outside. If the initial table changes, they must change with it.
    ASSERT_EQ(size, 20u);
    const std::vector<digit_case> cases = {
        {"5", true, 0, 13},
        {"05", true, 0, 13},
        {"0005", true, 0, 13},
        {"0", true, 0, 8},
        {"5x", true, ENOENT, 0},
        {"x", true, ENOENT, 0},
        {"-1", true, ENOENT, 0},
        {"9", true, EBADF, 0},    // closed
        {"3", true, EBADF, 0},    // closed
        {"19", true, EBADF, 0},   // in the table, closed
        {"20", true, EBADF, 0},   // the table's size
        {"25", true, EBADF, 0},
        {"200", true, ENOENT, 0},  // digits past the size
        {"99999999999999999999", true, ENOENT, 0},
        {"5", false, ENOENT, 0},  // not the last component
    };
    for (const digit_case& c : cases) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(lookup(devfd, c.name, &vp, c.last), c.error) << c.name;
        if (c.error != 0 || vp == nullptr) continue;
        // Index 13 is FD_DESC + 5, so leading zeros in the name make no difference.
        EXPECT_EQ(VTOFDESC(vp)->fd_ix, c.fileid) << c.name;
        vrele(vp);
    }
    struct vnode* a = nullptr;
    struct vnode* b = nullptr;
    ASSERT_EQ(lookup(devfd, "5", &a), 0);
    ASSERT_EQ(lookup(devfd, "05", &b), 0);
    // The cache is keyed by index and not by name, so both spellings lead to one vnode.
    EXPECT_EQ(a, b);
    vrele(a);
    vrele(b);
    struct vnode* up = nullptr;
    ASSERT_EQ(lookup(devfd, "..", &up), 0);
    EXPECT_EQ(up, root);
    vrele(up);
    // The root has no parent entry of its own: lookup_root does not know "..", so it is treated
    // like any unknown name.
    EXPECT_EQ(lookup(root, "..", &up), ENOENT);
    EXPECT_EQ(lookup(root, "nothing", &up), ENOENT);
}

TEST_F(fdesc_env, OpeningADescriptorDuplicatesItWithinItsAccessMode) {
    open_0125();
    struct vnode* vp = nullptr;
    ASSERT_EQ(lookup(devfd, "5", &vp), 0);
    // Opening for reading succeeds as far as fdesc goes, although descriptor 5 is for writing
    // only. fdesc_open just leaves the number in l_dupfd; the mode is checked by fd_dupopen.
    EXPECT_EQ(VOP_OPEN(vp, FREAD, curlwp->l_cred), E_DUP_OPEN);
    EXPECT_EQ(curlwp->l_dupfd, 5);
    int nfd = -1;
    EXPECT_EQ(fd_dupopen(curlwp->l_dupfd, &nfd, FREAD, E_DUP_OPEN), EACCES);
    EXPECT_EQ(VOP_OPEN(vp, FWRITE, curlwp->l_cred), E_DUP_OPEN);
    ASSERT_EQ(fd_dupopen(curlwp->l_dupfd, &nfd, FWRITE, E_DUP_OPEN), 0);
    // 3 is the lowest number free after open_0125. The refused attempt before it must not have
    // used it up.
    EXPECT_EQ(nfd, 3);
    struct file* a = fd_getfile(3);
    struct file* b = fd_getfile(5);
    // A duplicate shares the file object, so both numbers give the same pointer. Each fd_getfile
    // took a reference and needs its own fd_putfile.
    EXPECT_EQ(a, b);
    fd_putfile(3);
    fd_putfile(5);
    vrele(vp);
}

TEST_F(fdesc_env, LinksReadAsTheirDescriptorPaths) {
    open_0125();
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"stdin", "fd/0"}, {"stdout", "fd/1"}, {"stderr", "fd/2"}};
    for (const auto& [name, text] : rows) {
        struct vnode* vp = nullptr;
        ASSERT_EQ(lookup(root, name, &vp), 0);
        char buf[16] = {};
        struct iovec iov = {buf, sizeof buf};
        struct uio uio = {&iov, 1, 0, sizeof buf, UIO_READ, nullptr};
        uio_setup_sysspace(&uio);
        EXPECT_EQ(VOP_READLINK(vp, &uio, curlwp->l_cred), 0);
        // Four of the 16 bytes are used, so 12 remain; a copied null byte would show up here as a
        // fifth character.
        EXPECT_EQ(std::string(buf, sizeof buf - uio.uio_resid), text);
        const struct vattr va = attr(vp);
        EXPECT_EQ(va.va_type, VLNK);
        EXPECT_EQ(va.va_size, 4u);
        EXPECT_EQ(va.va_mode, 0555u);
        struct vnode* under = nullptr;
        // A link node is no directory, even though its target may be one.
        EXPECT_EQ(lookup(vp, "x", &under), ENOTDIR);
        vrele(vp);
    }
    char buf[8];
    struct iovec iov = {buf, sizeof buf};
    struct uio uio = {&iov, 1, 0, sizeof buf, UIO_READ, nullptr};
    uio_setup_sysspace(&uio);
    // The root is refused by its vnode type, before its node type is looked at.
    EXPECT_EQ(VOP_READLINK(root, &uio, curlwp->l_cred), EPERM);
}

TEST_F(fdesc_env, AttributesFollowTheFileBehindTheDescriptor) {
    // boottime is a global that other tests share, so it is put back at the end. The 77
    // nanoseconds must not appear in the times checked below.
    const struct timespec saved = boottime;
    boottime = {5000, 77};
    EXPECT_EQ(open_pipe(), 0);
    // Uses the root as the file behind descriptor 1, which makes the expected attributes those of
    // a directory with known values.
    EXPECT_EQ(open_vnode(root), 1);  // a directory
    struct vnode* p = nullptr;
    ASSERT_EQ(lookup(devfd, "0", &p), 0);
    struct vattr va = attr(p);
    EXPECT_EQ(va.va_type, VFIFO);
    // The lookup left the type as VNON; reading the attributes is what sets it.
    EXPECT_EQ(p->v_type, VFIFO);
    EXPECT_EQ(va.va_mode & 07777, 0600u);
    EXPECT_EQ(va.va_uid, 7u);
    EXPECT_EQ(va.va_size, 3u);
    EXPECT_EQ(va.va_bytes, 1024u);  // two 512-byte blocks
    struct vnode* d = nullptr;
    ASSERT_EQ(lookup(devfd, "1", &d), 0);
    va = attr(d);
    EXPECT_EQ(va.va_type, VDIR);
    EXPECT_EQ(va.va_mode, 0444u);  // 0555 without its execute bits
    // The id of the root behind the descriptor; the fdesc node itself has index 9.
    EXPECT_EQ(va.va_fileid, 2u);
    va = attr(root);
    EXPECT_EQ(va.va_mtime.tv_sec, 5000);
    EXPECT_EQ(va.va_mtime.tv_nsec, 0);
    EXPECT_EQ(va.va_nlink, 2u);
    EXPECT_EQ(va.va_size, 512u);
    EXPECT_EQ(va.va_fsid, mp->mnt_stat.f_fsidx[0]);
    // Closed under the node: EBADF, for attributes and for changes.
    close_fd(0);
    int error = 0;
    (void)attr(p, &error);
    EXPECT_EQ(error, EBADF);
    struct vattr ch;
    vattr_null(&ch);
    // A size change is accepted on an open descriptor, so the EBADF below can only come from the
    // descriptor being closed.
    ch.va_size = 0;
    EXPECT_EQ(VOP_SETATTR(p, &ch, curlwp->l_cred), EBADF);
    struct knote kn = {};
    EXPECT_EQ(VOP_KQFILTER(p, &kn), EPERM);
    // The directories take read and vnode filters only.
    kn.kn_kevent.filter = EVFILT_WRITE;
    EXPECT_EQ(VOP_KQFILTER(root, &kn), EINVAL);
    boottime = saved;
    vrele(d);
    vrele(p);
}

TEST_F(fdesc_env, AttributeChanges) {
    open_0125();
    struct vnode* d = nullptr;
    ASSERT_EQ(lookup(devfd, "2", &d), 0);
    struct vnode* l = nullptr;
    ASSERT_EQ(lookup(root, "stdout", &l), 0);
    // Each request sets a single field and leaves the others at VNOVAL, which keeps the accepted
    // and the refused kind of change apart.
    struct vattr size0, chmod;
    vattr_null(&size0);
    size0.va_size = 0;
    vattr_null(&chmod);
    chmod.va_mode = 0600;
    EXPECT_EQ(VOP_SETATTR(d, &size0, curlwp->l_cred), 0);  // an O_TRUNC open of fd/2
    EXPECT_EQ(VOP_SETATTR(d, &chmod, curlwp->l_cred), EOPNOTSUPP);
    // On the directories and links even the harmless size change is refused, as the node type is
    // tested first.
    for (struct vnode* vp : {root, devfd, l}) {
        EXPECT_EQ(VOP_SETATTR(vp, &size0, curlwp->l_cred), EACCES);
        EXPECT_EQ(VOP_SETATTR(vp, &chmod, curlwp->l_cred), EACCES);
    }
    // POLLPRI is not among the events a plain node reports, so it drops out of the answer.
    EXPECT_EQ(VOP_POLL(root, POLLIN | POLLPRI | POLLOUT), POLLIN | POLLOUT);
    vrele(l);
    vrele(d);
}

// With a controlling terminal (the flag and the session's terminal
// vnode), "tty" is listed and found, a character node on "ctty".
TEST_F(fdesc_env, TtyIsThereWhileTheProcessHasATerminal) {
    open_0125();
    // Session and group live on this test's stack, so the process must stop pointing at them
    // before the test returns.
    struct session sess = {};
    struct pgrp pg = {};
    pg.pg_session = &sess;
    sess.s_ttyvp = devfd;  // any vnode: only its presence counts
    tp.p_pgrp = &pg;
    tp.p_lflag |= PL_CONTROLT;
    EXPECT_EQ(names(list(root)), (std::vector<std::string>{"fd", "stdin", "stdout", "stderr", "tty"}));
    struct vnode* tty = nullptr;
    ASSERT_EQ(lookup(root, "tty", &tty), 0);
    EXPECT_EQ(tty->v_type, VCHR);
    const struct vattr va = attr(tty);
    EXPECT_EQ(va.va_type, VCHR);
    EXPECT_EQ(va.va_mode, 0666u);
    // Compares with devctty itself, so the test holds whether or not a "ctty" driver exists.
    EXPECT_EQ(va.va_rdev, devctty);
    // FD_CTTY, the node's index, serves as its file id.
    EXPECT_EQ(va.va_fileid, 7u);
    // The flag alone, or the session's vnode alone, is no terminal.
    tp.p_lflag &= ~PL_CONTROLT;
    // The node found earlier is still referenced, yet the lookup must fail: the terminal is
    // checked on each call and a cached vnode does not count.
    struct vnode* again = nullptr;
    EXPECT_EQ(lookup(root, "tty", &again), ENXIO);
    tp.p_lflag |= PL_CONTROLT;
    sess.s_ttyvp = nullptr;
    EXPECT_EQ(lookup(root, "tty", &again), ENXIO);
    EXPECT_EQ(names(list(root)), (std::vector<std::string>{"fd", "stdin", "stdout", "stderr"}));
    tp.p_lflag &= ~PL_CONTROLT;
    // TearDown still uses this process, and the group goes out of scope here.
    tp.p_pgrp = nullptr;
    vrele(tty);
}

TEST_F(fdesc_env, UnmountRefusesABusyRootWithoutForce) {
    EXPECT_EQ(mp->mnt_op->vfs_unmount(mp, 0), EBUSY);  // the fixture holds the root
    // A value other than zero shows that the call really writes the length.
    size_t len = 99;
    mp->mnt_flag |= MNT_GETARGS;
    EXPECT_EQ(mp->mnt_op->vfs_mount(mp, nullptr, nullptr, &len), 0);
    EXPECT_EQ(len, 0u);
    // The flags are set by hand on the live mount, so each is cleared again before the next call
    // and before TearDown unmounts it.
    mp->mnt_flag &= ~MNT_GETARGS;
    mp->mnt_flag |= MNT_UPDATE;
    EXPECT_EQ(mp->mnt_op->vfs_mount(mp, nullptr, nullptr, &len), EOPNOTSUPP);
    mp->mnt_flag &= ~MNT_UPDATE;
}

// The module attaches the type and vfs.fdesc (7) and takes both away.
TEST_F(fdesc_env, ModuleAttachesTheTypeAndItsControlNode) {
    TearDown();  // no mount may hold the type
    mp = nullptr;
    // The 7 is the number of the control node that fdesc_sysctl_setup asks for.
    vfs_test::expect_module_cycle(modinfo_fdesc, fdesc_vfsops, 0, 7);
    // The once-only setup is not repeated; the type is looked up anew and attached again if the
    // module cycle removed it.
    SetUp();  // for the fixture's own TearDown
}

}  // namespace
