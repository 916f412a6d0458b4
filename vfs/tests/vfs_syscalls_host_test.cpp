// The file-system calls on the host, through their system-call entry
// points, on a tmpfs mounted as the root file system of a test process
// (its own directories, mask and credential): the mask, chdir and chroot,
// stat, access, readlink, mounting and unmounting a tmpfs, the statistics
// records inside and outside a chroot, sync, file handles, the space
// calls' ranges and revoke.  User pointers are the test's own memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <machine/atomic.h>
#include <machine/cpu.h>
#include <string.h>
#include <sys/mman.h>

#include "fs/tmpfs/tmpfs.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/percpu.h"
#include "sys/proc.h"
#include "sys/quotactl.h"
#include "sys/resourcevar.h"
#include "sys/rnd.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/vfs_internal.h"

// The statistics record's f_flag, not the file object's (f_openflags here).
#undef f_flag

namespace {

// Two ordinary users besides root. Files are made for kUser, and kOther stands for someone who is
// neither root nor the owner.
constexpr uid_t kUser = 1000;
constexpr uid_t kOther = 2000;
// The stat record's type bits (sys/stat.h stays out of host test files).
constexpr uint32_t kIfmt = 0170000, kIfreg = 0100000, kIflnk = 0120000;
// The create bit of the open modes.
constexpr int kOCreat = 0x200;

// The stat record as user space sees it: 152 bytes.
struct stat_bytes {
    // Plain bytes, so the fields are read at the offsets user space relies on: mode at 8, inode
    // number at 16, size at 112. memcpy does the reading because a byte array promises no
    // alignment for wider loads.
    unsigned char b[152];
    uint32_t mode() const { return word(8); }
    uint64_t ino() const { return dword(16); }
    int64_t size() const { return static_cast<int64_t>(dword(112)); }
    uint32_t word(size_t at) const {
        uint32_t v;
        memcpy(&v, b + at, sizeof v);
        return v;
    }
    uint64_t dword(size_t at) const {
        uint64_t v;
        memcpy(&v, b + at, sizeof v);
        return v;
    }
};

// The calls' counts of VFS_SYNC per mount and the flags each saw.
struct sync_seen {
    struct mount* mp;
    int flags;
    int waitfor;
};
// Kept at file scope because counting_sync is reached through a plain function pointer in a vfsops
// table, which carries no reference to the test. SetUp empties it.
std::vector<sync_seen> syncs;
// Copies mnt_flag at the moment of the call, so a test can tell which flags were in force during
// the sync from those seen before or after it. It writes nothing back and reports success.
int counting_sync(struct mount* mp, int waitfor, kauth_cred_t) {
    syncs.push_back({mp, mp->mnt_flag, waitfor});
    return 0;
}

// Gives the current thread a process of its own, built from members of the fixture, and a fresh
// tmpfs as the root. The system calls act on the thread, so whatever they change in the process
// shows directly in p and cwdi. TearDown unmounts what is left and gives the thread its old
// process and credential back.
class VfsSyscalls : public ::testing::Test {
protected:
    // The layers come up from the bottom: random source and per-CPU storage, pages, vnodes and
    // name lookup, tmpfs, then the process, and last the root mount, which needs all of them.
    void SetUp() override {
        rnd_reset_for_test();
        rnd_init();
        // The per-CPU arena and this CPU's area last for the whole program, so they are made only
        // when an earlier test has not done so.
        if (percpu_offset_arena == nullptr) percpu_init();
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        kern_cprng = cprng_strong_create("kernel", 5, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
        host::softints_enable(true);
        cprng_fast_init();
        host::uvm_reset();
        host::uvm_pmap_standin(true);
        // These globals still describe the pages of the test before. They are cleared so that the
        // page layer can be set up again from nothing.
        uvmexp = {};
        memset(vm_physmem, 0, sizeof vm_physmem);
        vm_nphysseg = 0;
        virtual_space_start = virtual_space_end = 0;
        uvm_setpagesize();
        // Hands over page frames 0x100 up to 0x900, that is 0x800 or 2048 pages, which back the
        // tmpfs files.
        uvm_page_physload(0x100, 0x900, 0x100, 0x900, 0);
        uvm_page_init(&kvm_start, &kvm_end);
        uao_init();
        vntblinit();
        vfs_opv_init(vfs_special_vnodeopv_descs);
        vfs_test::lookup_up();
        host::run_ready();
        // tmpfs stays attached from one test to the next. Finding it by name takes a reference,
        // and the else branch drops it so the count does not grow with every test.
        if (vfs_getopsbyname("tmpfs") == nullptr)
            ASSERT_EQ(vfs_attach(&tmpfs_vfsops), 0);
        else
            vfs_delref(&tmpfs_vfsops);
        kauth_test::models_up();

        // The test process: its own lock, directories and credential.
        me = curlwp;
        // Kept for TearDown. The old process also lends its address space, limits and emulation
        // below; those stay its property and are not freed with p.
        saved_proc = me->l_proc;
        saved_cred = me->l_cred;
        mutex_init(&plock, MUTEX_DEFAULT, SPL_NONE);
        p.p_lock = &plock;
        p.p_pid = 4444;
        // The thread list and the count agree on a single thread, the one making the calls.
        p.p_lwps = me;
        p.p_nlwps = 1;
        p.p_vmspace = saved_proc->p_vmspace;
        p.p_limit = saved_proc->p_limit;
        p.p_emul = saved_proc->p_emul;
        p.p_cwdi = &cwdi;
        me->l_proc = &p;
        // On this first call p has no credential and the thread still has the saved one, so
        // nothing is freed. The mounting below then runs as root.
        become(0);

        // The root file system: a tmpfs on "/", as the root mount leaves it.
        for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next) earlier.push_back(m);
        // The global root vnode is replaced for the length of the test and put back in TearDown.
        saved_rootvnode = rootvnode;
        rootmp = mount_fresh(nullptr);
        rootmp->mnt_flag |= MNT_ROOTFS;
        // The root comes back locked and with a reference. The lock is dropped at once, and the
        // reference is kept for the global rootvnode.
        ASSERT_EQ(VFS_ROOT(rootmp, &rootvnode), 0);
        (void)VOP_UNLOCK(rootvnode);
        rw_init(&cwdi.dirs_lock);
        // A second reference, for the current directory, because chdir and chroot release the
        // directory they replace. The refusal tests count on exactly these two.
        vref(rootvnode);
        cwdi.cwd_dir = rootvnode;
        cwdi.file_mask = 022;
        cwdi.share_count = 1;
        syncs.clear();
    }

    // Directory references go first, then the mounts, and only then the process and credential,
    // since the unmounting still runs on the thread as the test process.
    void TearDown() override {
        // By now these may be other directories than SetUp installed. The calls leave one
        // reference in each slot that is set, so one release per slot is right, and root_dir stays
        // null unless a chroot took place.
        if (cwdi.cwd_dir != nullptr) vrele(cwdi.cwd_dir);
        if (cwdi.root_dir != nullptr) vrele(cwdi.root_dir);
        cwdi = {};
        vrele(rootvnode);
        rootvnode = saved_rootvnode;
        // Every mount the test left, newest first; the root's last.
        std::vector<struct mount*> ours;
        // Putting each find at the front reverses the list, so a mount made inside another is
        // undone before the one it sits on. Mounts that were there before the test are skipped.
        for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
            if (std::find(earlier.begin(), earlier.end(), m) == earlier.end()) ours.insert(ours.begin(), m);
        for (struct mount* m : ours) {
            // The list walk takes no reference of its own, so one is added here for dounmount to
            // work with.
            atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&m->mnt_refcnt));
            // Forced, so that vnodes a test still has in use do not keep its mount alive into the
            // next test.
            EXPECT_EQ(dounmount(m, MNT_FORCE, me), 0) << m->mnt_stat.f_mntonname;
        }
        me->l_proc = saved_proc;
        // The thread and the process each hold a reference, even when both point at the same
        // credential, so both are released before the saved one returns.
        if (me->l_cred != nullptr) kauth_cred_free(me->l_cred);
        if (p.p_cred != nullptr) kauth_cred_free(p.p_cred);
        me->l_cred = saved_cred;
        mutex_destroy(&plock);
        // SetUp makes the fast generator's per-CPU state and the kernel generator anew each time,
        // so both are given back here and their pointers cleared.
        percpu_free(cprng_fast_percpu, sizeof(cprng_fast_cpu));
        cprng_fast_percpu = nullptr;
        cprng_strong_destroy(kern_cprng);
        kern_cprng = nullptr;
        host::softints_reset();
        rnd_reset_for_test();
    }

    // The process and its thread act as uid (every id), or with distinct
    // real and effective ids.
    void become(uid_t ruid, uid_t euid) {
        // The credential starts with ruid for its ids, then the effective user and group are
        // changed to euid. With become(kUser, 0) the real user is 1000 while the effective one is
        // root.
        kauth_cred_t c = kauth_test::cred_of(ruid);
        kauth_cred_seteuid(c, euid);
        kauth_cred_setegid(c, euid);
        if (p.p_cred != nullptr) kauth_cred_free(p.p_cred);
        // The saved credential belongs to the earlier process and is needed again in TearDown, so
        // it is left alone when the thread still carries it.
        if (me->l_cred != saved_cred && me->l_cred != nullptr) kauth_cred_free(me->l_cred);
        p.p_cred = c;
        // One credential now serves two holders. The reference it was made with goes to the
        // process, and this one to the thread.
        kauth_cred_hold(c);
        me->l_cred = c;
    }
    void become(uid_t uid) { become(uid, uid); }

    // A tmpfs mount on the mount list, not covering anything.
    static struct mount* mount_fresh(const char* path) {
        struct tmpfs_args a = args();
        size_t len = sizeof a;
        // Goes to the mount layer directly instead of through the system call, so no directory
        // needs to exist at path and the caller's privilege is not consulted. The path still
        // becomes the name the statistics report, as with "/second".
        struct mount* mp = vfs_mountalloc(&tmpfs_vfsops, nullptr);
        EXPECT_EQ(VFS_MOUNT(mp, path, &a, &len), 0);
        mountlist_append(mp);
        // The mount is kept busy until it is on the list and complete, and is released only then.
        vfs_unbusy(mp, false, nullptr);
        return mp;
    }
    static struct tmpfs_args args() {
        // Fields not set here stay zero. The size limit is 1 << 20 bytes, and tests change single
        // fields of the result before mounting.
        struct tmpfs_args a{};
        a.ta_version = TMPFS_ARGS_VERSION;
        a.ta_size_max = 1 << 20;
        a.ta_root_mode = 0755;
        return a;
    }

    // Makes path (its parent must exist) as a directory, file or link,
    // owned by uid.
    void mk(const std::string& path, enum vtype type, uint32_t mode, uid_t uid = 0, const char* target = "t") {
        // Splits at the last slash: "/mnt/f0" gives "/mnt" and "f0". For "/file" the slash is at 0
        // and the part before it empty, so the parent is written out as "/".
        const size_t slash = path.rfind('/');
        const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
        const std::string name = path.substr(slash + 1);
        struct vnode* dvp = nullptr;
        ASSERT_EQ(namei_simple_kernel(dir.c_str(), NSM_FOLLOW_NOEMULROOT, &dvp), 0) << path;
        (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
        // Made by its owner, who then owns it.
        kauth_cred_t owner = kauth_test::cred_of(uid);
        // Stands in for what a path lookup would pass on for the last component of a create. The
        // name is not copied here, so the string it points to has to last until the operation
        // returns.
        struct componentname cn{};
        cn.op = NL_OP_CREATE;
        cn.flags = NL_LAST;
        cn.cred = owner;
        cn.name = name.c_str();
        cn.namelen = name.size();
        struct vattr va;
        vattr_null(&va);
        va.va_type = type;
        va.va_mode = mode;
        struct vnode* vp = nullptr;
        int error;
        // Types other than directories and links are made as files. The target is used for links
        // alone.
        switch (type) {
        case VDIR: error = VOP_MKDIR(dvp, &vp, &cn, &va); break;
        case VLNK: error = VOP_SYMLINK(dvp, &vp, &cn, &va, const_cast<char*>(target)); break;
        default: error = VOP_CREATE(dvp, &vp, &cn, &va); break;
        }
        // Drops the directory's lock and reference before the result is checked, because the
        // assertion leaves the function and a directory left locked would stop later lookups.
        vput(dvp);
        kauth_cred_free(owner);
        ASSERT_EQ(error, 0) << path;
        // The new vnode comes back with a reference that no one here needs. The node itself stays
        // in the file system.
        vrele(vp);
    }
    // The vnode is returned with a reference and without its lock, and the caller must vrele it. A
    // failed lookup is recorded as a test failure and gives null.
    static struct vnode* lookup(const char* path) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(namei_simple_kernel(path, NSM_FOLLOW_NOEMULROOT, &vp), 0) << path;
        return vp;
    }

    // The calls, as user space makes them.
    int stat(const char* path, stat_bytes* sb, bool follow = true) {
        // Returns the call's error number unchanged, as the other wrappers below do, so a test
        // compares it directly with ENOENT and the like. The follow argument picks between the
        // stat and lstat entry points.
        register_t rv = 0;
        if (follow) {
            struct sys___stat50_args a{};
            SCARG(&a, path) = path;
            SCARG(&a, ub) = reinterpret_cast<struct stat*>(sb);
            return sys___stat50(me, &a, &rv);
        }
        struct sys___lstat50_args a{};
        SCARG(&a, path) = path;
        SCARG(&a, ub) = reinterpret_cast<struct stat*>(sb);
        return sys___lstat50(me, &a, &rv);
    }
    int chdir(const char* path) {
        struct sys_chdir_args a{};
        SCARG(&a, path) = path;
        register_t rv = 0;
        return sys_chdir(me, &a, &rv);
    }
    int chroot(const char* path) {
        struct sys_chroot_args a{};
        SCARG(&a, path) = path;
        register_t rv = 0;
        return sys_chroot(me, &a, &rv);
    }
    int access(const char* path, int mode) {
        struct sys_access_args a{};
        SCARG(&a, path) = path;
        SCARG(&a, flags) = mode;
        register_t rv = 0;
        return sys_access(me, &a, &rv);
    }
    int faccessat(const char* path, int mode, int flag) {
        struct sys_faccessat_args a{};
        SCARG(&a, fd) = AT_FDCWD;
        SCARG(&a, path) = path;
        SCARG(&a, amode) = mode;
        SCARG(&a, flag) = flag;
        register_t rv = 0;
        return sys_faccessat(me, &a, &rv);
    }
    int mount(const char* type, const char* path, int flags, void* data, size_t len, register_t* rv = nullptr) {
        struct sys___mount50_args a{};
        SCARG(&a, type) = type;
        SCARG(&a, path) = path;
        SCARG(&a, flags) = flags;
        SCARG(&a, data) = data;
        SCARG(&a, data_len) = len;
        // Most callers care only for the error, so a local takes the value unless the caller
        // passes its own. With MNT_GETARGS the value is the length of the arguments.
        register_t r = 0;
        return sys___mount50(me, &a, rv != nullptr ? rv : &r);
    }
    int unmount(const char* path, int flags = 0) {
        struct sys_unmount_args a{};
        SCARG(&a, path) = path;
        SCARG(&a, flags) = flags;
        register_t rv = 0;
        return sys_unmount(me, &a, &rv);
    }
    int statvfs(const char* path, struct statvfs* sb, int flags = ST_WAIT) {
        struct sys_statvfs1_args a{};
        SCARG(&a, path) = path;
        SCARG(&a, buf) = sb;
        SCARG(&a, flags) = flags;
        register_t rv = 0;
        return sys_statvfs1(me, &a, &rv);
    }
    // The call's value, the number of mounts counted or records written, goes to count. The error
    // is the function's result.
    int getvfsstat(struct statvfs* buf, size_t size, register_t* count) {
        struct sys_getvfsstat_args a{};
        SCARG(&a, buf) = buf;
        SCARG(&a, bufsize) = size;
        SCARG(&a, flags) = ST_WAIT;
        return sys_getvfsstat(me, &a, count);
    }
    // The size works both ways: it brings in the room in the buffer and takes back the length the
    // handle has or would need.
    int getfh(const char* path, void* fh, size_t* size) {
        struct sys___getfh30_args a{};
        SCARG(&a, fname) = path;
        SCARG(&a, fhp) = fh;
        SCARG(&a, fh_size) = size;
        register_t rv = 0;
        return sys___getfh30(me, &a, &rv);
    }
    int fhstat(const void* fh, size_t size, stat_bytes* sb) {
        struct sys___fhstat50_args a{};
        SCARG(&a, fhp) = fh;
        SCARG(&a, fh_size) = size;
        SCARG(&a, sb) = reinterpret_cast<struct stat*>(sb);
        register_t rv = 0;
        return sys___fhstat50(me, &a, &rv);
    }
    // The handle of path, as __getfh30 gives it (28 bytes on tmpfs).
    std::vector<unsigned char> handle_of(const char* path) {
        // The buffer is larger than needed, and the length the call reports then cuts it to the
        // exact handle, so its size can be passed on as it is.
        std::vector<unsigned char> fh(64, 0);
        size_t size = fh.size();
        EXPECT_EQ(getfh(path, fh.data(), &size), 0);
        fh.resize(size);
        return fh;
    }
    // The number of mounts on the list.
    static int mounts() {
        // Mounts left by other tests count too, so tests compare with a number taken earlier
        // instead of expecting a fixed one.
        int n = 0;
        for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next) n++;
        return n;
    }

    vaddr_t kvm_start = 0, kvm_end = 0;
    struct lwp* me = nullptr;
    // The thread points at this process, and the process at cwdi and plock, for as long as the
    // test runs. TearDown takes the thread off it before the fixture goes.
    struct proc p = {};
    kmutex_t plock;
    struct proc* saved_proc = nullptr;
    // Also tells become which credential it must not free.
    kauth_cred_t saved_cred = nullptr;
    struct cwdinfo cwdi = {};
    struct vnode* saved_rootvnode = nullptr;
    struct mount* rootmp = nullptr;
    std::vector<struct mount*> earlier;  // mounts other tests left
};

// Each call must return the mask the row before it stored, starting from the 022 of SetUp. Bits
// above 07777 are dropped without an error: 017777 is stored as 07777, and 0xffff0012 as 022.
TEST_F(VfsSyscalls, UmaskReturnsTheOldMaskAndKeepsOnlyThePermissionBits) {
    struct row {
        uint32_t mask;
        uint16_t stored;
    } const rows[] = {{0777, 0777}, {017777, 07777}, {0xffff0000u | 0022, 0022}, {0, 0}};
    uint16_t before = 022;
    for (const row& r : rows) {
        struct sys_umask_args a{};
        SCARG(&a, newmask) = r.mask;
        register_t rv = -1;
        EXPECT_EQ(sys_umask(me, &a, &rv), 0);
        EXPECT_EQ(rv, before) << std::oct << r.mask;
        EXPECT_EQ(cwdi.file_mask, r.stored) << std::oct << r.mask;
        before = r.stored;
    }
}

// The rows run as kUser because root would get into /closed, which is root's with mode 0700. The
// current directory must remain the very same vnode after every refusal.
TEST_F(VfsSyscalls, ChdirRefusesWhatIsNoSearchableDirectoryAndKeepsTheOldOne) {
    mk("/file", VREG, 0644);
    mk("/closed", VDIR, 0700);
    become(kUser);
    struct row {
        const char* path;
        int error;
    } const rows[] = {{"/file", ENOTDIR}, {"/closed", EACCES}, {"/missing", ENOENT}, {"/file/x", ENOTDIR}};
    for (const row& r : rows) {
        EXPECT_EQ(chdir(r.path), r.error) << r.path;
        EXPECT_EQ(cwdi.cwd_dir, rootvnode) << r.path;
    }
}

TEST_F(VfsSyscalls, ChrootMovesACurrentDirectoryOutsideTheNewRootOnly) {
    mk("/jail", VDIR, 0755);
    mk("/jail/in", VDIR, 0755);
    mk("/other", VDIR, 0755);
    // Looked up while "/" is still the real root, since the same paths mean something else after
    // the chroot. The references keep both vnodes in place for the pointer comparisons.
    struct vnode* jail = lookup("/jail");
    struct vnode* in = lookup("/jail/in");

    // From outside: the current directory follows into the new root.
    ASSERT_EQ(chdir("/other"), 0);
    kauth_cred_t before = p.p_cred;
    ASSERT_EQ(chroot("/jail"), 0);
    EXPECT_EQ(cwdi.root_dir, jail);
    EXPECT_EQ(cwdi.cwd_dir, jail);
    // The root is recorded in a fresh credential for the process.
    EXPECT_NE(p.p_cred, before);
    EXPECT_EQ(me->l_cred, p.p_cred);

    // From inside: it stays where it was.  "/" now means the jail.
    ASSERT_EQ(chdir("/in"), 0);
    EXPECT_EQ(cwdi.cwd_dir, in);
    // Inside the jail "/" is the jail itself, so the root does not change. The current directory
    // lies beneath it and is left alone.
    ASSERT_EQ(chroot("/"), 0);
    EXPECT_EQ(cwdi.root_dir, jail);
    EXPECT_EQ(cwdi.cwd_dir, in);
    vrele(jail);
    vrele(in);
}

// As root the call fails on the file's type, as a user on privilege. In both cases root_dir stays
// null, which is the state of a process that has no root of its own.
TEST_F(VfsSyscalls, ChrootIsPrivilegedAndAFailureChangesNothing) {
    mk("/jail", VDIR, 0755);
    mk("/file", VREG, 0644);
    EXPECT_EQ(chroot("/file"), ENOTDIR);
    EXPECT_EQ(cwdi.root_dir, nullptr);
    become(kUser);
    EXPECT_EQ(chroot("/jail"), EPERM);
    EXPECT_EQ(cwdi.root_dir, nullptr);
    EXPECT_EQ(cwdi.cwd_dir, rootvnode);
}

TEST_F(VfsSyscalls, StatFollowsALinkAndLstatDescribesIt) {
    mk("/target", VREG, 0644);
    mk("/link", VLNK, 0777, 0, "target");
    struct vnode* t = lookup("/target");
    // Five bytes in the file against the six of the link's target text let the size alone tell
    // which of the two was described.
    ASSERT_EQ(vn_rdwr(UIO_WRITE, t, const_cast<char*>("12345"), 5, 0, UIO_SYSSPACE, 0, me->l_cred, nullptr, me),
              0);
    vrele(t);
    stat_bytes s{}, ls{}, ts{};
    ASSERT_EQ(stat("/link", &s), 0);
    ASSERT_EQ(stat("/link", &ls, false), 0);
    ASSERT_EQ(stat("/target", &ts), 0);
    EXPECT_EQ(s.mode() & kIfmt, kIfreg);
    EXPECT_EQ(s.size(), 5);
    EXPECT_EQ(s.ino(), ts.ino());
    EXPECT_EQ(ls.mode() & kIfmt, kIflnk);
    EXPECT_EQ(ls.size(), 6);  // "target"
    EXPECT_NE(ls.ino(), ts.ino());

    // fstatat: the no-follow flag picks the link.
    struct sys_fstatat_args a{};
    SCARG(&a, fd) = AT_FDCWD;
    SCARG(&a, path) = "/link";
    stat_bytes as{};
    SCARG(&a, buf) = reinterpret_cast<struct stat*>(&as);
    SCARG(&a, flag) = AT_SYMLINK_NOFOLLOW;
    register_t rv = 0;
    ASSERT_EQ(sys_fstatat(me, &a, &rv), 0);
    EXPECT_EQ(as.ino(), ls.ino());

    // The record is 152 bytes: nothing is written past it.
    unsigned char buf[160];
    memset(buf, 0xa5, sizeof buf);
    ASSERT_EQ(stat("/target", reinterpret_cast<stat_bytes*>(buf)), 0);
    for (size_t i = 152; i < sizeof buf; i++) EXPECT_EQ(buf[i], 0xa5) << i;
    // A path the copy cannot read.
    EXPECT_EQ(stat(reinterpret_cast<const char*>(16), &s), EFAULT);
}

// The valid mode bits lie within 7, so 8, 0x10 and 7 | 8 = 15 are refused, and so is -1, which has
// every bit set.
TEST_F(VfsSyscalls, AccessChecksModesFirstAndUsesTheRealIds) {
    mk("/secret", VREG, 0600);
    mk("/none", VREG, 0000, kUser);
    struct row {
        int mode;
        int error;
    } const modes[] = {{8, EINVAL}, {0x10, EINVAL}, {-1, EINVAL}, {7 | 8, EINVAL}};
    // The mode is refused before the path is even read.
    for (const row& r : modes) EXPECT_EQ(access(reinterpret_cast<const char*>(16), r.mode), r.error) << r.mode;

    // Mode 0 asks only for existence.
    become(kUser);
    // The file is the user's own but has mode 0, so asking whether it exists succeeds while asking
    // to read it fails even for its owner.
    EXPECT_EQ(access("/none", 0), 0);
    EXPECT_EQ(access("/none", VREAD), EACCES);
    EXPECT_EQ(access("/gone", 0), ENOENT);

    // Effective root, real user: access answers for the real user.
    become(kUser, 0);
    // The file is root's with mode 0600. The real user 1000 may not read it, and only AT_EACCESS
    // makes the check use the effective ids, for which root's access holds.
    EXPECT_EQ(access("/secret", VREAD | VWRITE), EACCES);
    EXPECT_EQ(faccessat("/secret", VREAD | VWRITE, AT_EACCESS), 0);
    EXPECT_EQ(faccessat("/secret", VREAD, 0), EACCES);
}

TEST_F(VfsSyscalls, ReadlinkFillsAShortBufferWithoutATerminator) {
    mk("/link", VLNK, 0777, 0, "a-longer-target");
    mk("/file", VREG, 0644);
    char buf[8];
    // The filler shows where the copy ended: with room for 4 bytes the fifth must still be '#', so
    // no terminator was added.
    memset(buf, '#', sizeof buf);
    struct sys_readlink_args a{};
    SCARG(&a, path) = "/link";
    SCARG(&a, buf) = buf;
    SCARG(&a, count) = 4;
    register_t rv = 0;
    ASSERT_EQ(sys_readlink(me, &a, &rv), 0);
    EXPECT_EQ(rv, 4);
    EXPECT_EQ(std::string(buf, 5), "a-lo#");

    SCARG(&a, count) = sizeof buf;
    SCARG(&a, path) = "/file";
    // Only a link can be read this way, so a plain file gives EINVAL.
    EXPECT_EQ(sys_readlink(me, &a, &rv), EINVAL);
    struct sys_readlinkat_args b{};
    SCARG(&b, fd) = AT_FDCWD;
    // A relative name with AT_FDCWD starts from the current directory, here the root. The fifteen
    // characters of the target are cut to the eight that fit.
    SCARG(&b, path) = "link";
    SCARG(&b, buf) = buf;
    SCARG(&b, bufsize) = sizeof buf;
    ASSERT_EQ(sys_readlinkat(me, &b, &rv), 0);
    EXPECT_EQ(rv, 8);
    EXPECT_EQ(std::string(buf, 8), "a-longer");
}

TEST_F(VfsSyscalls, MountAndUnmountATmpfsThroughTheCalls) {
    mk("/mnt", VDIR, 0755);
    struct tmpfs_args a = args();
    // Differs from the 0755 of the directory underneath, so the mode stat reports tells whether
    // the mount or the covered directory was reached.
    a.ta_root_mode = 0700;
    const int before = mounts();
    ASSERT_EQ(mount("tmpfs", "/mnt", 0, &a, sizeof a), 0);
    EXPECT_EQ(mounts(), before + 1);

    struct statvfs sv{};
    ASSERT_EQ(statvfs("/mnt", &sv), 0);
    EXPECT_STREQ(sv.f_mntonname, "/mnt");
    EXPECT_STREQ(sv.f_fstypename, "tmpfs");
    stat_bytes root{};
    ASSERT_EQ(stat("/mnt", &root), 0);
    EXPECT_EQ(root.mode() & 07777, 0700u);

    // The arguments come back through MNT_GETARGS, their length the value.
    struct tmpfs_args got{};
    // Only the version is filled in. The other fields checked below can therefore have come from
    // nowhere but the mounted file system.
    got.ta_version = TMPFS_ARGS_VERSION;
    register_t rv = 0;
    ASSERT_EQ(mount("tmpfs", "/mnt", MNT_GETARGS, &got, sizeof got, &rv), 0);
    EXPECT_EQ(rv, static_cast<register_t>(sizeof got));
    EXPECT_EQ(got.ta_root_mode, 0700u);
    EXPECT_EQ(got.ta_size_max, a.ta_size_max);

    ASSERT_EQ(unmount("/mnt"), 0);
    EXPECT_EQ(mounts(), before);
    ASSERT_EQ(stat("/mnt", &root), 0);
    EXPECT_EQ(root.mode() & 07777, 0755u);  // the covered directory again

    // A zero length with data means the type's own size.
    ASSERT_EQ(mount("tmpfs", "/mnt", 0, &a, 0), 0);
    ASSERT_EQ(unmount("/mnt"), 0);
}

TEST_F(VfsSyscalls, AnUpdateChangesTheFlagsOnlyWhenItSucceeds) {
    mk("/mnt", VDIR, 0755);
    struct tmpfs_args a = args();
    ASSERT_EQ(mount("tmpfs", "/mnt", 0, &a, sizeof a), 0);
    // Five files and the root directory make at least six nodes, more than the limit of 4 that the
    // first update asks for.
    for (int i = 0; i < 5; i++) mk("/mnt/f" + std::to_string(i), VREG, 0644);
    struct vnode* vp = lookup("/mnt");
    struct mount* mp = vp->v_mount;
    // The mount pointer outlives this reference because the file system stays mounted for the rest
    // of the test.
    vrele(vp);
    const int flags = mp->mnt_flag;

    // Fewer nodes than the file system holds: tmpfs refuses, and the
    // flags asked for with it do not stay.
    struct tmpfs_args fewer = a;
    fewer.ta_nodes_max = 4;
    EXPECT_EQ(mount("tmpfs", "/mnt", MNT_UPDATE | MNT_NOEXEC, &fewer, sizeof fewer), EBUSY);
    EXPECT_EQ(mp->mnt_flag, flags);

    a.ta_root_mode = 0711;
    ASSERT_EQ(mount("tmpfs", "/mnt", MNT_UPDATE | MNT_NOEXEC, &a, sizeof a), 0);
    // Including MNT_OP_FLAGS in the mask shows that the new option has stayed while the request
    // bits, such as MNT_UPDATE, were not stored with it.
    EXPECT_EQ(mp->mnt_flag & (MNT_NOEXEC | MNT_OP_FLAGS), MNT_NOEXEC);
    struct statvfs sv{};
    ASSERT_EQ(statvfs("/mnt", &sv), 0);
    EXPECT_NE(sv.f_flag & MNT_NOEXEC, 0u);
    stat_bytes root{};
    ASSERT_EQ(stat("/mnt", &root), 0);
    EXPECT_EQ(root.mode() & 07777, 0711u);
    // tmpfs cannot go from read-write to read-only.
    EXPECT_EQ(mount("tmpfs", "/mnt", MNT_UPDATE | MNT_RDONLY, &a, sizeof a), EOPNOTSUPP);
    EXPECT_EQ(mp->mnt_flag & MNT_RDONLY, 0);
}

// Each refused mount must also give back what it took on the way: the reference on the file system
// type and those on the vnodes it looked up. Both counts are therefore checked after every row.
TEST_F(VfsSyscalls, MountAndUnmountRefusals) {
    mk("/mnt", VDIR, 0755);
    mk("/dir", VDIR, 0755);
    struct tmpfs_args a = args();
    EXPECT_EQ(mount("tmpfs", "/mnt", 0, nullptr, 0), EINVAL);  // tmpfs wants its arguments
    const int refs = tmpfs_vfsops.vfs_refcount;
    struct row {
        const char* what;
        const char* type;
        const char* path;
        int flags;
        size_t len;
        int error;
    } const rows[] = {
        {"unknown type", "nosuchfs", "/mnt", 0, sizeof a, ENODEV},
        {"old type number 8", reinterpret_cast<const char*>(8), "/mnt", 0, sizeof a, ENODEV},
        {"old type number 10", reinterpret_cast<const char*>(10), "/mnt", 0, sizeof a, ENODEV},
        {"data of 8193 bytes", "tmpfs", "/mnt", 0, 8193, EINVAL},
        {"missing directory", "tmpfs", "/none", 0, sizeof a, ENOENT},
        {"arguments with another flag", "tmpfs", "/", MNT_GETARGS | MNT_RDONLY, sizeof a, EINVAL},
        {"arguments of no root", "tmpfs", "/dir", MNT_GETARGS, sizeof a, EINVAL},
        {"update of no root", "tmpfs", "/dir", MNT_UPDATE, sizeof a, EINVAL},
    };
    // The same good arguments go with every row, so what the row changes is the reason for the
    // refusal.
    for (const row& r : rows) {
        EXPECT_EQ(mount(r.type, r.path, r.flags, &a, r.len), r.error) << r.what;
        EXPECT_EQ(tmpfs_vfsops.vfs_refcount, refs) << r.what;
        EXPECT_EQ(rootvnode->v_usecount, 2u) << r.what;  // ours and the process's
    }
    // An unprivileged user neither mounts nor unmounts.
    ASSERT_EQ(mount("tmpfs", "/mnt", 0, &a, sizeof a), 0);
    // A file system is mounted at this point, so the refused unmount is about privilege and not
    // about a missing mount. Root then unmounts the same one below.
    become(kUser);
    EXPECT_EQ(mount("tmpfs", "/dir", 0, &a, sizeof a), EPERM);
    EXPECT_EQ(unmount("/mnt"), EPERM);
    become(0);
    EXPECT_EQ(unmount("/"), EINVAL);     // the root file system
    EXPECT_EQ(unmount("/dir"), EINVAL);  // no mount point
    EXPECT_EQ(unmount("/none"), ENOENT);
    EXPECT_EQ(unmount("/mnt"), 0);
    // The successful mount took a reference on the type, and the unmount has given it back.
    EXPECT_EQ(tmpfs_vfsops.vfs_refcount, refs);
}

TEST_F(VfsSyscalls, GetvfsstatCountsWithoutABufferAndFillsNoMoreThanFits) {
    // Makes sure there are at least two mounts, so that a buffer with room for one record is
    // really too small.
    struct mount* second = mount_fresh("/second");
    second->mnt_flag |= MNT_RELATIME;
    const int n = mounts();
    register_t count = -1;
    ASSERT_EQ(getvfsstat(nullptr, 0, &count), 0);
    EXPECT_EQ(count, n);

    // Has one record more than there are mounts, so the count is limited by the mounts and not by
    // the buffer.
    std::vector<struct statvfs> recs(static_cast<size_t>(n) + 1);
    ASSERT_EQ(getvfsstat(recs.data(), recs.size() * sizeof recs[0], &count), 0);
    EXPECT_EQ(count, n);
    // Room for one (and a bit): one record, nothing past it.
    memset(recs.data(), 0x5a, recs.size() * sizeof recs[0]);
    // The hundred extra bytes are not enough for a second record. The size is rounded down to
    // whole records, and the pattern at the start of the second one must survive.
    ASSERT_EQ(getvfsstat(recs.data(), sizeof recs[0] + 100, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&recs[1])[0], 0x5a);

    // The visible flags leave out the operation flags and MNT_RELATIME.
    struct statvfs sv{};
    // Called on the mount itself, because "/second" covers no directory and so cannot be reached
    // by a path.
    ASSERT_EQ(dostatvfs(second, &sv, me, ST_WAIT, 0), 0);
    EXPECT_EQ(sv.f_flag & MNT_RELATIME, 0u);
    EXPECT_NE(sv.f_flag & MNT_LOCAL, 0u);
    EXPECT_STREQ(sv.f_mntonname, "/second");
    // A buffer the copy cannot reach.
    EXPECT_EQ(getvfsstat(reinterpret_cast<struct statvfs*>(16), sizeof sv, &count), EFAULT);
}

// The mounts are made before the chroot, under their full names. Afterwards "/jail/m" is reported
// as "/m", while "/out" has no name inside the jail and is left out.
TEST_F(VfsSyscalls, InAChrootMountPointsAreRelativeToTheRoot) {
    mk("/jail", VDIR, 0755);
    mk("/jail/m", VDIR, 0755);
    mk("/jail/f", VREG, 0644);
    mk("/out", VDIR, 0755);
    struct tmpfs_args a = args();
    ASSERT_EQ(mount("tmpfs", "/jail/m", 0, &a, sizeof a), 0);
    ASSERT_EQ(mount("tmpfs", "/out", 0, &a, sizeof a), 0);
    ASSERT_EQ(chroot("/jail"), 0);

    struct statvfs sv{};
    // This file lies on the root file system, whose mount point is above the jail, so the name is
    // given as the jail's own root.
    ASSERT_EQ(statvfs("/f", &sv), 0);
    EXPECT_STREQ(sv.f_mntonname, "/");  // the root switch: the jail's own file system
    ASSERT_EQ(statvfs("/m", &sv), 0);
    EXPECT_STREQ(sv.f_mntonname, "/m");

    // The mounts outside the jail are left out; the jail's root, which is
    // no mount point, still shows as "/".
    std::vector<struct statvfs> recs(8);
    register_t count = -1;
    ASSERT_EQ(getvfsstat(recs.data(), recs.size() * sizeof recs[0], &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(recs[0].f_mntonname, "/m");
    EXPECT_STREQ(recs[1].f_mntonname, "/");
}

TEST_F(VfsSyscalls, SyncWritesBackEveryMountButTheReadOnlyOnes) {
    // A copy of tmpfs's table with only the sync entry replaced. The mounts of this test alone use
    // it, so the root and any other mounts sync as usual and add nothing to the record.
    struct vfsops counting = tmpfs_vfsops;
    counting.vfs_sync = counting_sync;
    struct mount* rw = mount_fresh("/rw");
    struct mount* ro = mount_fresh("/ro");
    struct vfsops* saved_rw = rw->mnt_op;
    rw->mnt_op = &counting;
    ro->mnt_op = &counting;
    rw->mnt_flag |= MNT_ASYNC;
    // Set directly on the mount, since tmpfs refuses to go read-only through an update.
    ro->mnt_flag |= MNT_RDONLY;
    register_t rv = -1;
    EXPECT_EQ(sys_sync(me, nullptr, &rv), 0);
    // The counting table is a local variable, so both mounts must have their own table back before
    // the test returns and TearDown unmounts them.
    rw->mnt_op = saved_rw;
    ro->mnt_op = saved_rw;
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0].mp, rw);
    EXPECT_EQ(syncs[0].waitfor, MNT_NOWAIT);
    // Asynchronous writes are off while it syncs, and on again after.
    EXPECT_EQ(syncs[0].flags & MNT_ASYNC, 0);
    EXPECT_NE(rw->mnt_flag & MNT_ASYNC, 0);
    // TearDown should find an ordinary writable mount again.
    ro->mnt_flag &= ~MNT_RDONLY;
}

TEST_F(VfsSyscalls, FileHandlesReportTheirSizeAndAcceptAPaddedCopy) {
    mk("/f", VREG, 0644);
    std::vector<unsigned char> fh(64, 0);
    // Too small for any handle. The call fails, but it still reports through size how much room is
    // needed.
    size_t size = 4;
    EXPECT_EQ(getfh("/f", fh.data(), &size), E2BIG);
    EXPECT_EQ(size, static_cast<size_t>(FHANDLE_SIZE_MIN));
    size = 64;
    ASSERT_EQ(getfh("/f", fh.data(), &size), 0);
    ASSERT_EQ(size, 28u);
    // The handle starts with the eight bytes of the file system's id, by which the mount is found
    // again later.
    EXPECT_EQ(memcmp(fh.data(), rootmp->mnt_stat.f_fsidx, 8), 0);
    fh.resize(28);

    stat_bytes direct{}, byhandle{};
    ASSERT_EQ(stat("/f", &direct), 0);
    ASSERT_EQ(fhstat(fh.data(), 28, &byhandle), 0);
    EXPECT_EQ(byhandle.ino(), direct.ino());
    // A version-2 copy: the handle padded to 32 bytes.
    std::vector<unsigned char> padded = fh;
    padded.resize(32, 0);
    // The extra zero bytes are accepted because the length inside the handle still says 28, which
    // padded comes to 32.
    ASSERT_EQ(fhstat(padded.data(), 32, &byhandle), 0);
    EXPECT_EQ(byhandle.ino(), direct.ino());

    struct row {
        size_t size;
        int error;
    } const sizes[] = {{27, EINVAL}, {29, EINVAL}, {1025, EINVAL}, {0, EINVAL}};
    // Larger than the longest size tried, so the refusal of 1025 comes from the size itself and
    // not from unreadable memory.
    std::vector<unsigned char> big(1100, 0);
    memcpy(big.data(), fh.data(), fh.size());
    for (const row& r : sizes) EXPECT_EQ(fhstat(big.data(), r.size, &byhandle), r.error) << r.size;
    // A handle whose own length disagrees with a 32-byte copy.
    std::vector<unsigned char> lying = padded;
    // The handle's own length is the eight bytes of the id plus fid_len, so 8 + 40 = 48, which no
    // padding makes into 32.
    lying[8] = 40;  // fid_len 40: a 48-byte handle
    EXPECT_EQ(fhstat(lying.data(), 32, &byhandle), EINVAL);
    EXPECT_EQ(fhstat(reinterpret_cast<const void*>(16), 28, &byhandle), EFAULT);
}

// Takes a handle out of use in two ways, by removing the file and by unmounting its file system,
// and then tries a good handle without privilege.
TEST_F(VfsSyscalls, FileHandlesGoStaleAndArePrivileged) {
    mk("/f", VREG, 0644);
    mk("/mnt", VDIR, 0755);
    struct tmpfs_args a = args();
    ASSERT_EQ(mount("tmpfs", "/mnt", 0, &a, sizeof a), 0);
    mk("/mnt/g", VREG, 0644);
    std::vector<unsigned char> f = handle_of("/f");
    std::vector<unsigned char> g = handle_of("/mnt/g");
    stat_bytes sb{};

    // The node removed and its vnode gone: the file system refuses it.
    struct vnode* dvp = lookup("/");
    // The directory is locked before the file in it. The removal is handed both of them locked and
    // referenced, so there is nothing to release afterwards.
    struct vnode* vp = lookup("/f");
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    struct componentname cn{};
    cn.op = NL_OP_DELETE;
    cn.flags = NL_LAST;
    cn.cred = me->l_cred;
    cn.name = "f";
    cn.namelen = 1;
    ASSERT_EQ(VOP_REMOVE(dvp, vp, &cn), 0);  // releases both
    EXPECT_EQ(fhstat(f.data(), f.size(), &sb), ESTALE);

    // The file system unmounted: no mount has the handle's id.
    ASSERT_EQ(fhstat(g.data(), g.size(), &sb), 0);
    ASSERT_EQ(unmount("/mnt"), 0);
    EXPECT_EQ(fhstat(g.data(), g.size(), &sb), ESTALE);

    mk("/h", VREG, 0644);
    std::vector<unsigned char> h = handle_of("/h");
    struct sys___fhopen40_args o{};
    SCARG(&o, fhp) = h.data();
    SCARG(&o, fh_size) = h.size();
    register_t rv = 0;
    // Creating through a handle, or opening for neither reading nor
    // writing, is refused even for a good handle.
    SCARG(&o, flags) = kOCreat | 2;
    EXPECT_EQ(sys___fhopen40(me, &o, &rv), EINVAL);
    // An access mode of 3 names neither reading nor writing.
    SCARG(&o, flags) = 3;
    EXPECT_EQ(sys___fhopen40(me, &o, &rv), EINVAL);

    become(kUser);
    // The buffer is big enough and the file exists, so the only thing left to refuse is the
    // caller.
    size_t size = 64;
    std::vector<unsigned char> buf(64);
    EXPECT_EQ(getfh("/h", buf.data(), &size), EPERM);
    EXPECT_EQ(fhstat(h.data(), h.size(), &sb), EPERM);
    SCARG(&o, flags) = 0;
    EXPECT_EQ(sys___fhopen40(me, &o, &rv), EPERM);
    struct sys___fhstatvfs140_args sv{};
    struct statvfs rec{};
    SCARG(&sv, fhp) = h.data();
    SCARG(&sv, fh_size) = h.size();
    SCARG(&sv, buf) = &rec;
    SCARG(&sv, flags) = ST_WAIT;
    EXPECT_EQ(sys___fhstatvfs140(me, &sv, &rv), EPERM);
    become(0);
    // The same request now succeeds with nothing changed but the credential.
    ASSERT_EQ(sys___fhstatvfs140(me, &sv, &rv), 0);
    EXPECT_STREQ(rec.f_mntonname, "/");
}

TEST_F(VfsSyscalls, AHandleSizeAskedWithoutABufferIsOnlyASize) {
    mk("/f", VREG, 0644);
    struct vnode* vp = lookup("/f");
    // Room enough but no buffer: the file system is not handed one to
    // write into.
    size_t size = 64;
    // The size given would be enough, yet the call answers E2BIG and reports 28, just as for a
    // buffer that is too small.
    EXPECT_EQ(vfs_composefh(vp, nullptr, &size), E2BIG);
    EXPECT_EQ(size, 28u);
    // Filled with a pattern so that the zero found in the last byte must have been written by the
    // call, although the handle ends at byte 28.
    std::vector<unsigned char> buf(64, 0xee);
    size = 64;
    ASSERT_EQ(vfs_composefh(vp, reinterpret_cast<fhandle_t*>(buf.data()), &size), 0);
    EXPECT_EQ(size, 28u);
    EXPECT_EQ(buf[63], 0);  // zeroed over the whole given size
    vrele(vp);
}

TEST_F(VfsSyscalls, QuotaRequestsAreCheckedAndQuotaOnReadsOnlyThePath) {
    // A short path at the very end of readable memory.
    const size_t pg = 4096;
    // Two pages in a row, the second made unreadable. The path takes six bytes with its terminator
    // and ends exactly at the boundary, so a copy that read a single byte further would fail with
    // EFAULT instead of reaching the expected answer.
    auto* two = static_cast<char*>(mmap(nullptr, 2 * pg, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0));
    ASSERT_NE(two, MAP_FAILED);
    ASSERT_EQ(mprotect(two + pg, pg, PROT_NONE), 0);
    char* at_end = two + pg - 6;
    memcpy(at_end, "/quot", 6);
    std::string longpath(1100, 'q');
    // For quota on, a1 carries the address of a path. For get and cursor close, a0 carries the
    // address of a structure, and 16 serves as an address that cannot be read.
    struct row {
        const char* what;
        register_t op, a0, a1;
        int error;
    } const rows[] = {
        // No file system here keeps quotas, so a well-formed request gets
        // that answer.
        {"quota on, path at the end of memory", QUOTACTL_QUOTAON, 0, reinterpret_cast<register_t>(at_end), EOPNOTSUPP},
        {"quota on, path too long", QUOTACTL_QUOTAON, 0, reinterpret_cast<register_t>(longpath.c_str()),
         ENAMETOOLONG},
        {"quota on, unreadable path", QUOTACTL_QUOTAON, 0, 16, EFAULT},
        {"get, unreadable key", QUOTACTL_GET, 16, 0, EFAULT},
        {"cursor close, unreadable cursor", QUOTACTL_CURSORCLOSE, 16, 0, EFAULT},
        {"quota off", QUOTACTL_QUOTAOFF, 0, 0, EOPNOTSUPP},
        {"operation 14", 14, 0, 0, EINVAL},
        {"operation -1", -1, 0, 0, EINVAL},
    };
    for (const row& r : rows) {
        struct quotactl_user_args q{};
        q.qc_op = r.op;
        q.qc_arg[0] = r.a0;
        q.qc_arg[1] = r.a1;
        struct sys___quotactl_args a{};
        SCARG(&a, path) = "/";
        SCARG(&a, args) = &q;
        register_t rv = 0;
        EXPECT_EQ(sys___quotactl(me, &a, &rv), r.error) << r.what;
    }
    // The two failures that come before any operation is looked at: a path that does not exist,
    // and a request record that cannot be read.
    struct sys___quotactl_args a{};
    SCARG(&a, path) = "/none";
    struct quotactl_user_args q{};
    q.qc_op = QUOTACTL_QUOTAOFF;
    SCARG(&a, args) = &q;
    register_t rv = 0;
    EXPECT_EQ(sys___quotactl(me, &a, &rv), ENOENT);
    SCARG(&a, path) = "/";
    SCARG(&a, args) = reinterpret_cast<struct quotactl_user_args*>(16);
    EXPECT_EQ(sys___quotactl(me, &a, &rv), EFAULT);
    munmap(two, 2 * pg);
}

// A range is good when neither part is negative and their sum fits in 64 signed bits: 0 +
// INT64_MAX passes, 1 + INT64_MAX does not. Good ranges then fail on descriptor 99, which is not
// open, so EBADF shows that the range check was passed.
TEST_F(VfsSyscalls, SpaceCallsRefuseBadRangesFallocateAsItsValue) {
    struct row {
        int64_t pos, len;
        int error;  // the range's answer; a good range reaches the descriptor
    } const rows[] = {
        {-1, 1, EINVAL}, {0, -1, EINVAL}, {1, INT64_MAX, EINVAL}, {INT64_MAX, 1, EINVAL},
        {0, INT64_MAX, EBADF}, {INT64_MAX, 0, EBADF}, {0, 0, EBADF},
    };
    for (const row& r : rows) {
        struct sys_posix_fallocate_args a{};
        SCARG(&a, fd) = 99;
        SCARG(&a, pos) = r.pos;
        SCARG(&a, len) = r.len;
        register_t rv = -1;
        // posix_fallocate itself succeeds and hands the error over as its value, while fdiscard
        // returns the same error in the usual way.
        EXPECT_EQ(sys_posix_fallocate(me, &a, &rv), 0) << r.pos << " " << r.len;
        EXPECT_EQ(rv, r.error) << r.pos << " " << r.len;
        struct sys_fdiscard_args d{};
        SCARG(&d, fd) = 99;
        SCARG(&d, pos) = r.pos;
        SCARG(&d, len) = r.len;
        EXPECT_EQ(sys_fdiscard(me, &d, &rv), r.error) << r.pos << " " << r.len;
    }
}

TEST_F(VfsSyscalls, RevokeIsForTheOwner) {
    // Mode 0666 lets everyone write the file, so kOther's refusal rests on ownership and not on
    // the permission bits.
    mk("/mine", VREG, 0666, kUser);
    struct sys_revoke_args a{};
    SCARG(&a, path) = "/mine";
    register_t rv = 0;
    become(kOther);
    EXPECT_EQ(sys_revoke(me, &a, &rv), EPERM);
    become(kUser);
    EXPECT_EQ(sys_revoke(me, &a, &rv), 0);
    SCARG(&a, path) = "/none";
    EXPECT_EQ(sys_revoke(me, &a, &rv), ENOENT);
}

// ---- With a descriptor table: the calls that take or make descriptors ----

// The fixture with a descriptor table of the test process's own.
class VfsSyscallsFd : public VfsSyscalls {
protected:
    // The base fixture comes first because the descriptor table and limits are attached to the
    // process it builds.
    void SetUp() override {
        VfsSyscalls::SetUp();
        if (file_cache == nullptr) fd_sys_init();
        for (struct rlimit& r : lim.pl_rlimit) r.rlim_cur = r.rlim_max = RLIM_INFINITY;
        // Every other limit is infinite. Descriptors such as 59 and 60 are below this one, so they
        // fail in the tests because nothing is open there.
        lim.pl_rlimit[RLIMIT_NOFILE].rlim_cur = 64;
        lim.pl_corename = defcorename;
        // Replaces the limits borrowed from the earlier process, so the changes above stay within
        // this test.
        p.p_limit = &lim;
        p.p_fd = fd_init(nullptr);
        saved_fd = me->l_fd;
        // The thread has its own pointer to the table beside the process's, and both must name the
        // same one.
        me->l_fd = p.p_fd;
    }
    void TearDown() override {
        // Done before the base fixture unmounts, because open files hold on to their vnodes and
        // closing them still needs the test's process and credential.
        if (me->l_fd != nullptr) fd_free();  // closes what a test left open
        me->l_fd = saved_fd;
        VfsSyscalls::TearDown();
    }
    // Packs both outcomes into one number: the descriptor when the open succeeds, the negated
    // error when it fails. A missing file thus gives -ENOENT.
    int open(const char* path, int flags, uint32_t mode = 0, int at = AT_FDCWD) {
        struct sys_openat_args a{};
        SCARG(&a, fd) = at;
        SCARG(&a, path) = path;
        SCARG(&a, oflags) = flags;
        SCARG(&a, mode) = mode;
        register_t rv = -1;
        const int error = sys_openat(me, &a, &rv);
        return error != 0 ? -error : static_cast<int>(rv);
    }
    void close(int fd) {
        // fd_close uses up the hold taken here, so no fd_putfile follows. A descriptor that is not
        // open fails the assertion.
        struct file* fp = fd_getfile(static_cast<unsigned>(fd));
        ASSERT_NE(fp, nullptr);
        (void)fd_close(static_cast<unsigned>(fd));
    }
    int64_t lseek(int fd, int64_t off, int whence, int* error) {
        struct sys_lseek_args a{};
        SCARG(&a, fd) = fd;
        SCARG(&a, offset) = off;
        SCARG(&a, whence) = whence;
        // Starts at -1, so a refused seek that stores nothing returns -1 and cannot pass for a
        // real offset.
        register_t rv[2] = {-1, -1};
        *error = sys_lseek(me, &a, rv);
        return rv[0];
    }
    int pread(int fd, void* buf, size_t n, int64_t off, register_t* rv) {
        struct sys_pread_args a{};
        SCARG(&a, fd) = fd;
        SCARG(&a, buf) = buf;
        SCARG(&a, nbyte) = n;
        SCARG(&a, offset) = off;
        return sys_pread(me, &a, rv);
    }
    int pwrite(int fd, const void* buf, size_t n, int64_t off, register_t* rv) {
        struct sys_pwrite_args a{};
        SCARG(&a, fd) = fd;
        SCARG(&a, buf) = buf;
        SCARG(&a, nbyte) = n;
        SCARG(&a, offset) = off;
        return sys_pwrite(me, &a, rv);
    }
    int fsync_range(int fd, int flags, int64_t start, int64_t len) {
        struct sys_fsync_range_args a{};
        SCARG(&a, fd) = fd;
        SCARG(&a, flags) = flags;
        SCARG(&a, start) = start;
        SCARG(&a, length) = len;
        register_t rv = 0;
        return sys_fsync_range(me, &a, &rv);
    }
    int fchdir(int fd) {
        struct sys_fchdir_args a{};
        SCARG(&a, fd) = fd;
        register_t rv = 0;
        return sys_fchdir(me, &a, &rv);
    }
    // The lowest descriptor free now (opened and closed again).
    int lowest_free() {
        // New descriptors take the lowest free slot. When a failed call has kept one, the number
        // found afterwards is higher than the one found before.
        const int fd = open("/", kORdonly);
        EXPECT_GE(fd, 0);
        close(fd);
        return fd;
    }

    static constexpr int kORdonly = 0, kOWronly = 1, kORdwr = 2, kONonblock = 0x4;
    // The process points here until the end of the test, so it is a member and not a local of
    // SetUp.
    struct plimit lim = {};
    struct filedesc* saved_fd = nullptr;
};

// The lowest free descriptor is noted first and must be the same after three refused opens. The
// good open that follows gets exactly that number.
TEST_F(VfsSyscallsFd, AnOpenRefusedForItsAccessModeTakesNoDescriptor) {
    mk("/f", VREG, 0644);
    const int lowest = lowest_free();
    EXPECT_EQ(open("/f", 3), -EINVAL);
    EXPECT_EQ(open("/f", 3 | kOCreat, 0644), -EINVAL);
    // A lookup failure gives its slot back too.
    EXPECT_EQ(open("/none", kORdonly), -ENOENT);
    EXPECT_EQ(lowest_free(), lowest);
    const int fd = open("/f", kORdwr);
    EXPECT_EQ(fd, lowest);
    struct file* fp = fd_getfile(static_cast<unsigned>(fd));
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->f_openflags & (FREAD | FWRITE), static_cast<uint32_t>(FREAD | FWRITE));
    EXPECT_EQ(fp->f_filetype, static_cast<uint32_t>(FTYPE_VNODE));
    // Gives back the hold fd_getfile took. The descriptor itself stays open until TearDown.
    fd_putfile(static_cast<unsigned>(fd));
}

// For the first row, 01777 without the 022 of the mask is 01755, and without the sticky bit 0755.
// The last row has an empty mask and shows that the set-user and set-group bits are kept: 07777
// becomes 06777.
TEST_F(VfsSyscallsFd, CreationModeLosesTheMaskAndTheStickyBit) {
    struct row {
        uint16_t mask;
        uint32_t mode, want;
    } const rows[] = {{022, 01777, 0755}, {077, 0666, 0600}, {0, 07777, 06777}};
    int n = 0;
    for (const row& r : rows) {
        // Written straight into the process's record, the same field sys_umask stores to.
        cwdi.file_mask = r.mask;
        const std::string path = "/c" + std::to_string(n++);
        const int fd = open(path.c_str(), kOCreat | kOWronly, r.mode);
        ASSERT_GE(fd, 0) << path;
        close(fd);
        stat_bytes sb{};
        ASSERT_EQ(stat(path.c_str(), &sb), 0);
        EXPECT_EQ(sb.mode() & 07777, r.want) << std::oct << r.mode << " mask " << r.mask;
    }
}

// The name "in" exists only in /d, so the result depends on the starting point alone: found from
// d, ENOTDIR from a plain file, EBADF from descriptor 60, which is not open, and ENOENT from the
// root.
TEST_F(VfsSyscallsFd, OpenatResolvesFromItsDirectory) {
    mk("/d", VDIR, 0755);
    mk("/d/in", VREG, 0644);
    mk("/f", VREG, 0644);
    const int d = open("/d", kORdonly);
    const int f = open("/f", kORdonly);
    ASSERT_GE(d, 0);
    ASSERT_GE(f, 0);
    const int in = open("in", kORdonly, 0, d);
    EXPECT_GE(in, 0);
    EXPECT_EQ(open("in", kORdonly, 0, f), -ENOTDIR);
    EXPECT_EQ(open("in", kORdonly, 0, 60), -EBADF);
    EXPECT_EQ(open("in", kORdonly), -ENOENT);  // not from the current directory
}

// The file is 12 bytes long, so two back from the end is 10, and three further is 13, which is
// past the end and still allowed. From 13 a step of -14 would give -1, as would -13 from the end,
// and both are refused.
TEST_F(VfsSyscallsFd, LseekMovesOnlyWhenTheNewOffsetIsGood) {
    mk("/f", VREG, 0644);
    struct vnode* vp = lookup("/f");
    ASSERT_EQ(vn_rdwr(UIO_WRITE, vp, const_cast<char*>("hello, world"), 12, 0, UIO_SYSSPACE, 0, me->l_cred,
                      nullptr, me),
              0);
    vrele(vp);
    const int fd = open("/f", kORdonly);
    ASSERT_GE(fd, 0);
    int error = -1;
    EXPECT_EQ(lseek(fd, -2, SEEK_END, &error), 10);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(lseek(fd, 3, SEEK_CUR, &error), 13);
    EXPECT_EQ(lseek(fd, 1LL << 40, SEEK_SET, &error), 1LL << 40);  // 64 bits through
    EXPECT_EQ(lseek(fd, 13, SEEK_SET, &error), 13);
    struct row {
        int64_t off;
        int whence;
        int error;
    } const bad[] = {{0, 3, EINVAL}, {0, -1, EINVAL}, {-14, SEEK_CUR, EINVAL}, {-1, SEEK_SET, EINVAL},
                     {-13, SEEK_END, EINVAL}};
    for (const row& r : bad) {
        (void)lseek(fd, r.off, r.whence, &error);
        EXPECT_EQ(error, r.error) << r.off << " " << r.whence;
    }
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR, &error), 13);  // the refusals moved nothing
    (void)lseek(59, 0, SEEK_SET, &error);
    EXPECT_EQ(error, EBADF);
}

// A good request names exactly one of FDATASYNC and FFILESYNC. FDISKSYNC may be added to it but is
// not enough alone. The ranged call and fdatasync need a descriptor open for writing, while plain
// fsync does not.
TEST_F(VfsSyscallsFd, SyncCallsCheckTheModeAndTheRange) {
    mk("/f", VREG, 0644);
    const int rw = open("/f", kORdwr);
    const int ro = open("/f", kORdonly);
    struct row {
        int fd, flags;
        int64_t start, len;
        int error;
    } const rows[] = {
        {rw, FDATASYNC, 0, 0, 0},
        {rw, FFILESYNC | FDISKSYNC, 10, 100, 0},
        {rw, FDATASYNC | FFILESYNC, 0, 0, EINVAL},
        {rw, 0, 0, 0, EINVAL},
        {rw, FDISKSYNC, 0, 0, EINVAL},
        {rw, FFILESYNC, INT64_MAX, 1, EINVAL},  // the end wraps
        {ro, FFILESYNC, 0, 0, EBADF},
        {59, FFILESYNC, 0, 0, EBADF},
    };
    for (const row& r : rows)
        EXPECT_EQ(fsync_range(r.fd, r.flags, r.start, r.len), r.error) << r.fd << " " << r.flags << " " << r.start;
    register_t rv = 0;
    struct sys_fdatasync_args d{};
    SCARG(&d, fd) = ro;
    EXPECT_EQ(sys_fdatasync(me, &d, &rv), EBADF);
    struct sys_fsync_args f{};
    SCARG(&f, fd) = ro;
    EXPECT_EQ(sys_fsync(me, &f, &rv), 0);  // no mode check
}

TEST_F(VfsSyscallsFd, GetdentsReadsAnOpenDirectory) {
    mk("/d", VDIR, 0755);
    mk("/d/one", VREG, 0644);
    const int d = open("/d", kORdonly);
    ASSERT_GE(d, 0);
    std::vector<char> buf(4096);
    struct sys___getdents30_args a{};
    SCARG(&a, fd) = d;
    SCARG(&a, buf) = buf.data();
    SCARG(&a, count) = buf.size();
    register_t rv = 0;
    ASSERT_EQ(sys___getdents30(me, &a, &rv), 0);
    ASSERT_GT(rv, 0);
    std::vector<std::string> names;
    // Each record gives its own length at byte 8 and the name's length at byte 10, with the name
    // from byte 13. Stepping by the record length and not by the name's takes any padding along.
    for (register_t at = 0; at < rv;) {
        uint16_t reclen, namlen;
        memcpy(&reclen, buf.data() + at + 8, 2);
        memcpy(&namlen, buf.data() + at + 10, 2);
        names.emplace_back(buf.data() + at + 13, namlen);
        at += reclen;
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "one"), names.end());
    // The descriptor's offset was moved by the first call, so this one continues after the last
    // entry and returns no bytes.
    EXPECT_EQ(sys___getdents30(me, &a, &rv), 0);
    EXPECT_EQ(rv, 0);  // at the end
    const int f = open("/d/one", kORdonly);
    SCARG(&a, fd) = f;
    EXPECT_EQ(sys___getdents30(me, &a, &rv), EINVAL);
}

TEST_F(VfsSyscallsFd, FchdirEntersMountsAndStaysInsideTheRoot) {
    mk("/jail", VDIR, 0755);
    mk("/mnt", VDIR, 0755);
    mk("/f", VREG, 0644);
    // Opened before the chroot, so the process still holds a directory outside its new root.
    // Entering it later must fail, or the descriptor would be a way out.
    const int outside = open("/", kORdonly);
    const int file = open("/f", kORdonly);
    // A descriptor of the directory taken before the mount covered it
    // leads into the mounted file system's root.
    const int covered = open("/mnt", kORdonly);
    struct tmpfs_args a = args();
    ASSERT_EQ(mount("tmpfs", "/mnt", 0, &a, sizeof a), 0);
    struct vnode* mnt_root = lookup("/mnt");
    // Checks that the descriptor really refers to the covered directory and not to the mounted
    // root, without which the fchdir below would prove nothing.
    ASSERT_NE(mnt_root, static_cast<struct file*>(fd_getfile(static_cast<unsigned>(covered)))->f_object);
    fd_putfile(static_cast<unsigned>(covered));
    ASSERT_EQ(fchdir(covered), 0);
    EXPECT_EQ(cwdi.cwd_dir, mnt_root);
    vrele(mnt_root);

    EXPECT_EQ(fchdir(file), ENOTDIR);
    EXPECT_EQ(fchdir(59), EBADF);
    ASSERT_EQ(chroot("/jail"), 0);
    // Read after the chroot, which has already moved the current directory into the jail. The
    // refused fchdir must leave it there.
    struct vnode* const cwd = cwdi.cwd_dir;
    EXPECT_EQ(fchdir(outside), EPERM);
    EXPECT_EQ(cwdi.cwd_dir, cwd);
}

TEST_F(VfsSyscallsFd, FhopenOpensTheFileItNames) {
    mk("/f", VREG, 0644);
    std::vector<unsigned char> fh = handle_of("/f");
    // The reference is held past the open, so the vnode cannot be replaced and comparing pointers
    // shows that the handle led to the same file.
    struct vnode* vp = lookup("/f");
    ASSERT_EQ(vn_rdwr(UIO_WRITE, vp, const_cast<char*>("data"), 4, 0, UIO_SYSSPACE, 0, me->l_cred, nullptr, me), 0);
    struct sys___fhopen40_args o{};
    SCARG(&o, fhp) = fh.data();
    SCARG(&o, fh_size) = fh.size();
    SCARG(&o, flags) = kORdwr;
    register_t fd = -1;
    ASSERT_EQ(sys___fhopen40(me, &o, &fd), 0);
    struct file* fp = fd_getfile(static_cast<unsigned>(fd));
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->f_object, vp);
    EXPECT_EQ(fp->f_openflags & (FREAD | FWRITE), static_cast<uint32_t>(FREAD | FWRITE));
    fd_putfile(static_cast<unsigned>(fd));
    vrele(vp);
    // A bad size leaves no descriptor behind.
    const int lowest = lowest_free();
    // The handle is still the good one. Only its stated size is wrong, and the descriptor taken
    // for the open must be free again after the refusal.
    SCARG(&o, fh_size) = 20;
    EXPECT_EQ(sys___fhopen40(me, &o, &fd), EINVAL);
    EXPECT_EQ(lowest_free(), lowest);
}

// The range is good and the descriptor is open, so the EBADF comes from its being read-only. As
// before, posix_fallocate reports it as its value and fdiscard as its error.
TEST_F(VfsSyscallsFd, SpaceCallsWantAWritableFile) {
    mk("/f", VREG, 0644);
    const int ro = open("/f", kORdonly);
    struct sys_posix_fallocate_args a{};
    SCARG(&a, fd) = ro;
    SCARG(&a, pos) = 0;
    SCARG(&a, len) = 10;
    register_t rv = -1;
    EXPECT_EQ(sys_posix_fallocate(me, &a, &rv), 0);
    EXPECT_EQ(rv, EBADF);
    struct sys_fdiscard_args d{};
    SCARG(&d, fd) = ro;
    SCARG(&d, len) = 10;
    EXPECT_EQ(sys_fdiscard(me, &d, &rv), EBADF);
}

}  // namespace
