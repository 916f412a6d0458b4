// tmpfs on the host, over stand-in physical memory, the real anonymous
// objects and the vnode layer: the charges and limits, mount arguments,
// resizing, directories and their cookies, the name operations, attribute
// changes, file handles, and a seeded random sequence of operations
// checked against a model after every step.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <machine/cpu.h>
#include <string.h>

#include "fs/tmpfs/tmpfs.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/cprng.h"
#include "sys/percpu.h"
#include "sys/rnd.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "vfs/vfs_internal.h"
#include "vfs/tests/namecache_test_support.h"
#include "fs/tmpfs/tests/tmpfs_test_nodes.h"
#include "sys/fcntl.h"
#include "sys/proc.h"
#include "sys/vnode_if.h"
#include "vfs/tests/lockf_test_support.h"

namespace {

// A change time no clock of the test reads.
constexpr int64_t kOldTime = 123456789;

constexpr uint64_t MB = 1024 * 1024;

struct tmpfs_fixture : ::testing::Test {
    vaddr_t kvm_start = 0, kvm_end = 0;
    struct mount* mp = nullptr;
    struct vnode* root = nullptr;  // locked, referenced
    kauth_cred_t cred = nullptr;   // the root directory's owner
    kauth_cred_t stranger = nullptr;
    int saved_desired = 0;

    void SetUp() override {
        // Node generations come from the fast generator, set up as
        // start-up does.
        rnd_reset_for_test();
        rnd_init();
        if (percpu_offset_arena == nullptr) percpu_init();
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        kern_cprng = cprng_strong_create("kernel", 5, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
        host::softints_enable(true);
        cprng_fast_init();
        host::uvm_reset();
        host::uvm_pmap_standin(true);
        uvmexp = {};
        memset(vm_physmem, 0, sizeof vm_physmem);
        vm_nphysseg = 0;
        virtual_space_start = virtual_space_end = 0;
        uvm_setpagesize();
        uvm_page_physload(0x100, 0x900, 0x100, 0x900, 0);  // 2048 pages
        uvm_page_init(&kvm_start, &kvm_end);
        uao_init();
        saved_desired = desiredvnodes;
        desiredvnodes = 778;
        vntblinit();
        vfs_opv_init(vfs_special_vnodeopv_descs);
        vfs_test::lookup_up();
        host::run_ready();
        if (vfs_getopsbyname("tmpfs") == nullptr) ASSERT_EQ(vfs_attach(&tmpfs_vfsops), 0);
        else vfs_delref(&tmpfs_vfsops);
        cred = kauth_test::cred_of(100);
        stranger = kauth_test::cred_of(200);
    }
    void TearDown() override {
        if (root != nullptr) vput(root);
        if (mp != nullptr) {
            EXPECT_EQ(mp->mnt_op->vfs_unmount(mp, MNT_FORCE), 0);
        }
        if (cred != nullptr) kauth_cred_free(cred);
        if (stranger != nullptr) kauth_cred_free(stranger);
        desiredvnodes = saved_desired;
        percpu_free(cprng_fast_percpu, sizeof(cprng_fast_cpu));
        cprng_fast_percpu = nullptr;
        cprng_strong_destroy(kern_cprng);
        kern_cprng = nullptr;
        host::softints_reset();
        rnd_reset_for_test();
    }

    static struct tmpfs_args args(int64_t size, uint64_t nodes, uint32_t mode = 0755) {
        struct tmpfs_args a{};
        a.ta_version = TMPFS_ARGS_VERSION;
        a.ta_nodes_max = nodes;
        a.ta_size_max = size;
        a.ta_root_uid = 100;
        a.ta_root_gid = 10;
        a.ta_root_mode = mode;
        return a;
    }
    // A fresh mount record and its tmpfs mount; 0 or the mount's error.
    int try_mount(struct tmpfs_args a, size_t len = sizeof(struct tmpfs_args), struct mount** out = nullptr) {
        struct mount* m = vfs_mountalloc(&tmpfs_vfsops, nullptr);
        vfs_unbusy(m, false, nullptr);
        const int error = m->mnt_op->vfs_mount(m, nullptr, &a, &len);
        if (error != 0) {
            vfs_destroy(m);
            return error;
        }
        *(out != nullptr ? out : &mp) = m;
        return 0;
    }
    void mount(int64_t size = 0, uint64_t nodes = 0) {
        ASSERT_EQ(try_mount(args(size, nodes)), 0);
        ASSERT_EQ(mp->mnt_op->vfs_root(mp, &root), 0);
    }
    struct tmpfs_mount_state* tmp() { return VFS_TO_TMPFS(mp); }
    uint64_t used() { return tmp()->tm_bytes_used; }

    std::deque<std::string> held_names;  // the names components point into
    struct componentname cn(const std::string& name, uint32_t op, kauth_cred_t c, uint32_t flags = 0) {
        struct componentname n{};
        n.op = op;
        n.flags = NL_LAST | flags;
        n.cred = c;
        n.name = held_names.emplace_back(name).c_str();
        n.namelen = name.size();
        return n;
    }
    // Creates name in dvp (locked); the new vnode referenced, unlocked.
    int make(struct vnode* dvp, const std::string& name, enum vtype type, struct vnode** vpp,
             uint32_t mode = 0644, kauth_cred_t c = nullptr) {
        struct componentname n = cn(name, NL_OP_CREATE, c != nullptr ? c : cred);
        struct vattr va;
        vattr_null(&va);
        va.va_type = type;
        va.va_mode = type == VDIR && mode == 0644 ? 0755 : mode;
        va.va_rdev = static_cast<uint64_t>(VNOVAL);
        switch (type) {
        case VDIR: return VOP_MKDIR(dvp, vpp, &n, &va);
        case VREG: return VOP_CREATE(dvp, vpp, &n, &va);
        case VLNK: return VOP_SYMLINK(dvp, vpp, &n, &va, const_cast<char*>("target"));
        default: return VOP_MKNOD(dvp, vpp, &n, &va);
        }
    }
    struct vnode* file(struct vnode* dvp, const std::string& name) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(make(dvp, name, VREG, &vp), 0);
        return vp;
    }
    // Looks name up in dvp (locked): the vnode referenced and unlocked.
    int lookup(struct vnode* dvp, const std::string& name, struct vnode** vpp, uint32_t op = NL_OP_LOOKUP) {
        struct componentname n = cn(name, op, cred);
        return VOP_LOOKUP(dvp, vpp, &n);
    }
    // Removes name from dvp (locked, and locked again afterwards).
    int remove(struct vnode* dvp, const std::string& name, bool whiteout = false) {
        struct vnode* vp = nullptr;
        int error = lookup(dvp, name, &vp, NL_OP_DELETE);
        if (error != 0) return error;
        struct componentname n = cn(name, NL_OP_DELETE, cred, whiteout ? NL_DO_WHITEOUT : 0);
        vref(dvp);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        error = vp->v_type == VDIR ? VOP_RMDIR(dvp, vp, &n) : VOP_REMOVE(dvp, vp, &n);
        (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
        return error;
    }
    int link(struct vnode* dvp, struct vnode* vp, const std::string& name) {
        struct componentname n = cn(name, NL_OP_CREATE, cred);
        vref(dvp);
        const int error = VOP_LINK(dvp, vp, &n);
        (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
        return error;
    }
    static int rw(struct vnode* vp, enum uio_rw dir, off_t off, void* buf, size_t len, int ioflag = 0,
                  size_t* resid = nullptr) {
        return tmpfs_test::io(vp, dir, off, buf, len, ioflag, nullptr, resid);
    }
    static int write(struct vnode* vp, off_t off, const std::string& s, int ioflag = 0) {
        return rw(vp, UIO_WRITE, off, const_cast<char*>(s.data()), s.size(), ioflag);
    }
    static std::string read(struct vnode* vp, off_t off, size_t len) {
        std::string s(len, '\0');
        size_t resid = 0;
        EXPECT_EQ(rw(vp, UIO_READ, off, s.data(), len, 0, &resid), 0);
        s.resize(len - resid);
        return s;
    }
    int truncate(struct vnode* vp, uint64_t size) {
        struct vattr va;
        vattr_null(&va);
        va.va_size = size;
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_SETATTR(vp, &va, cred);
        (void)VOP_UNLOCK(vp);
        return error;
    }
    static struct tmpfs_node* node(struct vnode* vp) { return VP_TO_TMPFS_NODE(vp); }

    struct listing {
        int error = 0;
        int eof = 0;
        off_t next = 0;
        std::vector<std::string> names;
        std::vector<int64_t> cookies;
    };
    // Lists dvp (locked) from off with a buffer of len bytes.
    static listing list(struct vnode* dvp, off_t off, size_t len = 4096) {
        std::vector<char> buf(len);
        struct iovec iov = {buf.data(), len};
        struct uio uio{};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_offset = off;
        uio.uio_resid = len;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        listing l;
        int64_t* cookies = nullptr;
        int ncookies = 0;
        l.error = VOP_READDIR(dvp, &uio, nullptr, &l.eof, &cookies, &ncookies);
        l.next = uio.uio_offset;
        for (size_t at = 0; at < len - uio.uio_resid;) {
            auto* d = reinterpret_cast<struct dirent*>(buf.data() + at);
            l.names.emplace_back(d->d_name, d->d_namlen);
            at += d->d_reclen;
        }
        for (int i = 0; i < ncookies; i++) l.cookies.push_back(cookies[i]);
        if (cookies != nullptr) kmem_free(cookies, static_cast<size_t>(ncookies) * sizeof(int64_t));
        return l;
    }
    // Every name of a directory, "." and ".." excluded.
    static std::set<std::string> names(struct vnode* dvp) {
        listing l = list(dvp, 0, 1 << 16);
        EXPECT_EQ(l.error, 0);
        EXPECT_TRUE(l.eof);
        std::set<std::string> s(l.names.begin(), l.names.end());
        s.erase(".");
        s.erase("..");
        return s;
    }
};

// ---- accounting and limits ----

// The charge test is "at or above the limit": with 1 MB, the charge that
// would make the total exactly 1 MB is refused, one byte less is taken.
TEST_F(tmpfs_fixture, ChargesStopBelowTheLimit) {
    mount(1 * MB);
    const uint64_t base = used();
    EXPECT_EQ(base, TMPFS_NODE_CHARGE);  // the root
    EXPECT_FALSE(tmpfs_mem_incr(tmp(), 1 * MB - base));
    EXPECT_EQ(used(), base);
    EXPECT_TRUE(tmpfs_mem_incr(tmp(), 1 * MB - base - 1));
    EXPECT_EQ(used(), 1 * MB - 1);
    tmpfs_mem_decr(tmp(), 1 * MB - base - 1);
}

// A write that needs pages beyond the limit fails with nothing written,
// the size and the charges as they were.
TEST_F(tmpfs_fixture, WriteBeyondTheLimitChangesNothing) {
    mount(64 * 1024);
    struct vnode* vp = file(root, "f");
    ASSERT_EQ(write(vp, 0, std::string(4096, 'a')), 0);
    const uint64_t before = used();
    EXPECT_EQ(write(vp, 4096, std::string(64 * 1024, 'b')), ENOSPC);
    EXPECT_EQ(node(vp)->tn_size, 4096u);
    EXPECT_EQ(used(), before);
    EXPECT_EQ(read(vp, 0, 8192), std::string(4096, 'a'));
    vrele(vp);
}

// With a node limit of n, n - 1 nodes exist at most, the root included; a
// refused node leaves the count as it was.
TEST_F(tmpfs_fixture, NodeLimitAllowsOneLessThanAsked) {
    mount(0, 5);
    std::vector<struct vnode*> vps;
    for (int i = 0; i < 3; i++) vps.push_back(file(root, "f" + std::to_string(i)));
    EXPECT_EQ(tmp()->tm_nodes_cnt, 4u);
    struct vnode* vp = nullptr;
    const uint64_t before = used();
    EXPECT_EQ(make(root, "one-too-many", VREG, &vp), ENOSPC);
    EXPECT_EQ(vp, nullptr);
    EXPECT_EQ(tmp()->tm_nodes_cnt, 4u);
    EXPECT_EQ(used(), before);
    for (auto* v : vps) vrele(v);
}

// Each mount's file ids come from its own counter, never from node
// addresses (which would tell every user where kernel memory is).
TEST_F(tmpfs_fixture, FileIdsComeFromTheMountsCounter) {
    mount();
    struct vnode* a = file(root, "a");
    struct vnode* b = file(root, "b");
    EXPECT_EQ(node(root)->tn_id, 2u);
    EXPECT_EQ(node(a)->tn_id, 3u);
    EXPECT_EQ(node(b)->tn_id, 4u);
    struct vattr va;
    (void)vn_lock(a, LK_EXCLUSIVE | LK_RETRY);
    ASSERT_EQ(VOP_GETATTR(a, &va, cred), 0);
    (void)VOP_UNLOCK(a);
    EXPECT_EQ(va.va_fileid, 3u);
    EXPECT_NE(va.va_fileid, reinterpret_cast<uintptr_t>(node(a)) / TMPFS_NODE_CHARGE);
    vrele(a);
    vrele(b);
}

// ---- mount arguments ----

struct limit_case {
    int64_t size;
    uint64_t nodes;
    uint64_t want_limit;
    uint32_t want_nodes;
};

TEST_F(tmpfs_fixture, MountDerivesLimitsFromTheArguments) {
    const limit_case cases[] = {
        {0, 0, ~0ull, 0x7FFFFFFF},                    // no size: unlimited nodes too
        {static_cast<int64_t>(MB), 0, MB, 3 + 1024},  // nodes from the size
        {4095, 0, ~0ull, 0x7FFFFFFF},                 // below a page: no limit
        {4096, 10, 4096, 10},
        {-5, 2, ~0ull, 0x7FFFFFFF},                   // negative: no limit; 2 nodes: from the size
        {static_cast<int64_t>(MB), 1ull << 40, MB, 0x7FFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        struct mount* m = nullptr;
        ASSERT_EQ(try_mount(args(c.size, c.nodes), sizeof(struct tmpfs_args), &m), 0);
        EXPECT_EQ(VFS_TO_TMPFS(m)->tm_mem_limit, c.want_limit);
        EXPECT_EQ(VFS_TO_TMPFS(m)->tm_nodes_max, c.want_nodes);
        EXPECT_EQ(m->mnt_op->vfs_unmount(m, 0), 0);
        vfs_destroy(m);
    }
}

TEST_F(tmpfs_fixture, MountRefusesBadArguments) {
    struct tmpfs_args bad_version = args(0, 0);
    bad_version.ta_version = 2;
    struct tmpfs_args bad_uid = args(0, 0);
    bad_uid.ta_root_uid = static_cast<uint32_t>(-1);
    struct tmpfs_args bad_gid = args(0, 0);
    bad_gid.ta_root_gid = static_cast<uint32_t>(-1);
    EXPECT_EQ(try_mount(bad_version), EINVAL);
    EXPECT_EQ(try_mount(args(0, 0), sizeof(struct tmpfs_args) - 1), EINVAL);
    EXPECT_EQ(try_mount(bad_uid), EINVAL);
    EXPECT_EQ(try_mount(bad_gid), EINVAL);
    size_t len = sizeof(struct tmpfs_args);
    struct mount* m = vfs_mountalloc(&tmpfs_vfsops, nullptr);
    vfs_unbusy(m, false, nullptr);
    EXPECT_EQ(m->mnt_op->vfs_mount(m, nullptr, nullptr, &len), EINVAL);
    // A machine whose memory is all below the free target takes no mount.
    uvmexp.free_target = uvmexp.free + 1000;
    EXPECT_EQ(try_mount(args(0, 0)), EINVAL);
    uvmexp.free_target = 0;
    vfs_destroy(m);
}

// A size of 4096 keeps every charge below 4096 bytes: next to the root's
// charge no page of data fits.
TEST_F(tmpfs_fixture, OnePageLimitHoldsNoData) {
    mount(4096);
    struct vnode* vp = file(root, "f");
    EXPECT_EQ(write(vp, 0, "x"), ENOSPC);
    EXPECT_EQ(node(vp)->tn_size, 0u);
    vrele(vp);
}

TEST_F(tmpfs_fixture, UpdateBelowWhatIsUsedIsRefused) {
    mount(static_cast<int64_t>(MB), 100);
    struct vnode* vp = file(root, "f");
    ASSERT_EQ(write(vp, 0, std::string(3 * 4096, 'z')), 0);
    struct tmpfs_args a = args(8192, 100, 0700);
    size_t len = sizeof a;
    mp->mnt_flag |= MNT_UPDATE;
    EXPECT_EQ(mp->mnt_op->vfs_mount(mp, nullptr, &a, &len), EBUSY);
    EXPECT_EQ(tmp()->tm_mem_limit, MB);
    EXPECT_EQ(node(root)->tn_mode, 0755u);
    // Fewer nodes than exist: refused as well.
    std::vector<struct vnode*> more;
    for (int i = 0; i < 4; i++) more.push_back(file(root, "m" + std::to_string(i)));
    a = args(static_cast<int64_t>(MB), 5, 0700);
    EXPECT_EQ(mp->mnt_op->vfs_mount(mp, nullptr, &a, &len), EBUSY);
    EXPECT_EQ(tmp()->tm_nodes_max, 100u);
    for (auto* v : more) vrele(v);
    // Within both: applied, the mode unmasked.
    a = args(static_cast<int64_t>(2 * MB), 50, 0104700);
    EXPECT_EQ(mp->mnt_op->vfs_mount(mp, nullptr, &a, &len), 0);
    EXPECT_EQ(tmp()->tm_mem_limit, 2 * MB);
    EXPECT_EQ(tmp()->tm_nodes_max, 50u);
    EXPECT_EQ(node(root)->tn_mode, 0104700u);
    mp->mnt_flag &= ~MNT_UPDATE;
    // The argument query reports what is in force.
    mp->mnt_flag |= MNT_GETARGS;
    struct tmpfs_args q = args(0, 0);
    len = sizeof q;
    EXPECT_EQ(mp->mnt_op->vfs_mount(mp, nullptr, &q, &len), 0);
    mp->mnt_flag &= ~MNT_GETARGS;
    EXPECT_EQ(len, 40u);
    EXPECT_EQ(q.ta_nodes_max, 50u);
    EXPECT_EQ(q.ta_size_max, static_cast<int64_t>(2 * MB));
    EXPECT_EQ(q.ta_root_uid, 100u);
    EXPECT_EQ(q.ta_root_mode, 0104700u);
    vrele(vp);
}

TEST_F(tmpfs_fixture, StatisticsOfAnUnlimitedMountShowTheMachine) {
    mount();
    struct statvfs sb{};
    ASSERT_EQ(mp->mnt_op->vfs_statvfs(mp, &sb), 0);
    EXPECT_EQ(sb.f_bsize, 4096u);
    EXPECT_EQ(sb.f_bfree, tmpfs_mem_info(false) - 0);  // the free target is 0 here
    EXPECT_EQ(sb.f_bavail, sb.f_bfree);
    const uint64_t by_memory = sb.f_bfree * 4096 / TMPFS_NODE_CHARGE;
    EXPECT_EQ(sb.f_ffree, by_memory);
    EXPECT_EQ(sb.f_files, 1 + by_memory);
}

// ---- file data ----

struct shrink_case {
    uint64_t to;
    size_t pages_after;
    uint64_t zero_from, zero_to;  // what a regrow reads as zeroes
};

// 10000 bytes are three pages.  Down to 5000: two stay, one is uncharged,
// 5000-8191 zeroed in place; down to 4096: two go and nothing is zeroed.
// Growing back, everything past the cut reads as zeroes either way.
TEST_F(tmpfs_fixture, ShrinkUnchargesPagesAndZeroesTheTail) {
    const shrink_case cases[] = {{5000, 2, 5000, 10000}, {4096, 1, 4096, 10000}, {9000, 3, 9000, 10000}};
    mount();
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        struct vnode* vp = file(root, "f" + std::to_string(i++));
        ASSERT_EQ(write(vp, 0, std::string(10000, 'q')), 0);
        struct uvm_object* uobj = node(vp)->tn_spec.tn_reg.tn_aobj;
        EXPECT_EQ(node(vp)->tn_spec.tn_reg.tn_aobj_pages, 3u);
        const uint64_t before = used();
        ASSERT_EQ(truncate(vp, c.to), 0);
        EXPECT_EQ(node(vp)->tn_spec.tn_reg.tn_aobj_pages, c.pages_after);
        EXPECT_EQ(before - used(), (3 - c.pages_after) * 4096);
        EXPECT_EQ(node(vp)->tn_size, c.to);
        EXPECT_EQ(vp->v_size, static_cast<int64_t>(c.to));
        // The pages past the new end left the object.
        mutex_enter(uobj->vmobjlock);
        for (size_t pg = c.pages_after; pg < 3; pg++)
            EXPECT_EQ(uvm_pagelookup(uobj, static_cast<voff_t>(pg) * 4096), nullptr) << pg;
        mutex_exit(uobj->vmobjlock);
        ASSERT_EQ(truncate(vp, 10000), 0);
        const std::string back = read(vp, 0, 10000);
        ASSERT_EQ(back.size(), 10000u);
        EXPECT_EQ(back.substr(0, c.to), std::string(c.to, 'q'));
        EXPECT_EQ(back.substr(c.zero_from, c.zero_to - c.zero_from), std::string(c.zero_to - c.zero_from, '\0'));
        vrele(vp);
    }
}

// A shrink drops the swap copies of the pages it gives up.
TEST_F(tmpfs_fixture, ShrinkDropsSwapOfDroppedPages) {
    mount();
    struct vnode* vp = file(root, "f");
    ASSERT_EQ(write(vp, 0, std::string(3 * 4096, 's')), 0);
    struct uvm_object* uobj = node(vp)->tn_spec.tn_reg.tn_aobj;
    mutex_enter(uobj->vmobjlock);
    (void)uao_set_swslot(uobj, 2, 77);
    mutex_exit(uobj->vmobjlock);
    ASSERT_EQ(truncate(vp, 4096), 0);
    mutex_enter(uobj->vmobjlock);
    EXPECT_EQ(uao_find_swslot(uobj, 2), 0);
    mutex_exit(uobj->vmobjlock);
    vrele(vp);
}

TEST_F(tmpfs_fixture, WritesGrowChargeAndAppend) {
    mount();
    struct vnode* vp = file(root, "f");
    const uint64_t before = used();
    ASSERT_EQ(write(vp, 8191, "x"), 0);
    EXPECT_EQ(node(vp)->tn_size, 8192u);
    EXPECT_EQ(used() - before, 2 * 4096u);
    EXPECT_EQ(read(vp, 8190, 10), std::string("\0x", 2));

    struct vnode* ap = file(root, "g");
    ASSERT_EQ(write(ap, 0, "0123456789"), 0);
    ASSERT_EQ(write(ap, 3, "AB", IO_APPEND), 0);
    EXPECT_EQ(read(ap, 0, 100), "0123456789AB");
    // Reads stop at the end; a read at or past it gives nothing.
    EXPECT_EQ(read(ap, 11, 100), "B");
    EXPECT_EQ(read(ap, 50, 100), "");
    vrele(vp);
    vrele(ap);
}

TEST_F(tmpfs_fixture, BadOffsetsAndTypesAreRefused) {
    mount();
    struct vnode* vp = file(root, "f");
    char c = 0;
    EXPECT_EQ(rw(vp, UIO_WRITE, -1, &c, 1), EINVAL);
    EXPECT_EQ(rw(vp, UIO_READ, -1, &c, 1), EINVAL);
    EXPECT_EQ(rw(vp, UIO_WRITE, INT64_MAX, &c, 1), EFBIG);
    (void)VOP_UNLOCK(root);
    EXPECT_EQ(rw(root, UIO_READ, 0, &c, 1), EISDIR);
    EXPECT_EQ(rw(root, UIO_WRITE, 0, &c, 1), EINVAL);
    (void)vn_lock(root, LK_EXCLUSIVE | LK_RETRY);
    vrele(vp);
}

// A removed file that is still open keeps its data until the last
// release; its generation then becomes 0 and its charges go.
TEST_F(tmpfs_fixture, RemovedOpenFileKeepsDataUntilLastRelease) {
    mount();
    const uint64_t empty = used();
    struct vnode* vp = file(root, "f");
    ASSERT_EQ(write(vp, 0, "still here"), 0);
    struct tmpfs_node* n = node(vp);
    ASSERT_EQ(remove(root, "f"), 0);
    EXPECT_EQ(n->tn_links, 0u);
    EXPECT_EQ(read(vp, 0, 100), "still here");
    EXPECT_NE(n->tn_gen & TMPFS_NODE_GEN_MASK, 0u);
    const unsigned nodes = tmp()->tm_nodes_cnt;
    vrele(vp);
    host::run_ready();
    EXPECT_EQ(tmp()->tm_nodes_cnt, nodes - 1);
    EXPECT_EQ(used(), empty);
}

// ---- directories ----

TEST_F(tmpfs_fixture, EmptyDirectoryListsDotsAndEnd) {
    mount();
    listing l = list(root, 0);
    EXPECT_EQ(l.error, 0);
    EXPECT_EQ(l.names, (std::vector<std::string>{".", ".."}));
    EXPECT_TRUE(l.eof);
    EXPECT_EQ(l.next, 2);
    EXPECT_EQ(l.cookies, (std::vector<int64_t>{1, 2}));
}

// A buffer too small for the next record ends the listing quietly; the
// caller resumes with the offset it got.
TEST_F(tmpfs_fixture, ListingResumesWhereTheBufferEnded) {
    mount();
    std::vector<struct vnode*> vps;
    for (int i = 0; i < 5; i++) vps.push_back(file(root, "entry" + std::to_string(i)));
    std::vector<std::string> all;
    off_t off = 0;
    for (int round = 0; round < 20 && off != TMPFS_DIRSEQ_EOF; round++) {
        listing l = list(root, off, 40);  // room for one or two records
        ASSERT_EQ(l.error, 0);
        ASSERT_FALSE(l.names.empty());
        ASSERT_EQ(l.cookies.size(), l.names.size());
        EXPECT_EQ(l.cookies.back(), l.next);
        all.insert(all.end(), l.names.begin(), l.names.end());
        off = l.next;
    }
    EXPECT_EQ(all, (std::vector<std::string>{".", "..", "entry0", "entry1", "entry2", "entry3", "entry4"}));
    for (auto* v : vps) vrele(v);
}

// A cookie of an entry removed meanwhile gives EINVAL; the cookie of one
// still there continues from it.
TEST_F(tmpfs_fixture, ResumingAtARemovedEntryIsInvalid) {
    mount();
    std::vector<struct vnode*> vps;
    for (const char* n : {"a", "b", "c"}) vps.push_back(file(root, n));
    listing first = list(root, 0, 56);  // ".", "..", "a"
    ASSERT_EQ(first.names, (std::vector<std::string>{".", "..", "a"}));
    const off_t at_b = first.next;
    listing whole = list(root, 0);
    ASSERT_EQ(whole.cookies.size(), 5u);
    const off_t at_c = whole.cookies[3];
    ASSERT_EQ(remove(root, "b"), 0);
    EXPECT_EQ(list(root, at_b).error, EINVAL);
    listing rest = list(root, at_c);
    EXPECT_EQ(rest.error, 0);
    EXPECT_EQ(rest.names, (std::vector<std::string>{"c"}));
    EXPECT_EQ(list(root, 0x123456789LL).error, EINVAL);  // no entry has a number above 32 bits
    for (auto* v : vps) vrele(v);
}

// Once the counter is used up numbers come from the arena; emptying the
// directory destroys the arena and the counter starts again at 3.
TEST_F(tmpfs_fixture, SequenceArenaRestartsAtThree) {
    mount();
    struct tmpfs_dir* d = &node(root)->tn_spec.tn_dir;
    d->tn_next_seq = TMPFS_DIRSEQ_END + 1;
    struct vnode* a = file(root, "a");
    struct vnode* b = file(root, "b");
    EXPECT_EQ(node(a)->tn_dirent_hint->td_seq, 0x40000000u);
    EXPECT_EQ(node(b)->tn_dirent_hint->td_seq, 0x40000001u);
    EXPECT_NE(d->tn_seq_arena, nullptr);
    // A number given back is handed out again.
    ASSERT_EQ(remove(root, "a"), 0);
    struct vnode* c = file(root, "c");
    EXPECT_EQ(node(c)->tn_dirent_hint->td_seq, 0x40000000u);
    EXPECT_EQ(names(root), (std::set<std::string>{"b", "c"}));
    ASSERT_EQ(remove(root, "b"), 0);
    ASSERT_EQ(remove(root, "c"), 0);
    EXPECT_EQ(d->tn_seq_arena, nullptr);
    struct vnode* e = file(root, "e");
    EXPECT_EQ(node(e)->tn_dirent_hint->td_seq, 3u);
    for (auto* v : {a, b, c, e}) vrele(v);
}

// Removing one of two names keeps the node with a new change time; the
// entry hint is gone, so the other name is found by name.
TEST_F(tmpfs_fixture, RemovingOneOfTwoLinks) {
    mount();
    struct vnode* vp = file(root, "one");
    ASSERT_EQ(link(root, vp, "two"), 0);
    EXPECT_EQ(node(vp)->tn_links, 2u);
    EXPECT_EQ(tmpfs_dir_cached(node(vp)), nullptr);  // two links: no hint trusted
    node(vp)->tn_ctime = {kOldTime, 0};
    ASSERT_EQ(remove(root, "one"), 0);
    EXPECT_EQ(node(vp)->tn_links, 1u);
    EXPECT_NE(node(vp)->tn_ctime.tv_sec, kOldTime);
    EXPECT_EQ(node(vp)->tn_dirent_hint, nullptr);
    ASSERT_EQ(remove(root, "two"), 0);
    EXPECT_EQ(node(vp)->tn_links, 0u);
    EXPECT_TRUE(names(root).empty());
    vrele(vp);
}

TEST_F(tmpfs_fixture, RmdirOfOnlyWhiteoutsFreesThem) {
    mount();
    struct vnode* dvp = nullptr;
    ASSERT_EQ(make(root, "d", VDIR, &dvp), 0);
    const uint64_t with_dir = used();
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    struct vnode* fvp = file(dvp, "gone");
    ASSERT_EQ(remove(dvp, "gone", true), 0);  // leaves a whiteout
    EXPECT_NE(node(dvp)->tn_gen & TMPFS_WHITEOUTS, 0u);
    EXPECT_EQ(node(dvp)->tn_size, TMPFS_DIRENT_CHARGE);
    struct vnode* other = file(dvp, "stays");
    (void)VOP_UNLOCK(dvp);
    EXPECT_EQ(remove(root, "d"), ENOTEMPTY);
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    ASSERT_EQ(remove(dvp, "stays"), 0);
    (void)VOP_UNLOCK(dvp);
    vrele(fvp);
    vrele(other);
    host::run_ready();
    EXPECT_GT(used(), with_dir);  // the whiteout's charge
    ASSERT_EQ(remove(root, "d"), 0);
    EXPECT_EQ(node(dvp)->tn_size, 0u);
    EXPECT_EQ(node(root)->tn_links, 2u);
    vrele(dvp);
    host::run_ready();
    EXPECT_EQ(used(), TMPFS_NODE_CHARGE);
}

// A name created over a whiteout replaces it and is marked opaque; a
// lookup of a whiteout says so.
TEST_F(tmpfs_fixture, CreateOverAWhiteout) {
    mount();
    struct componentname n = cn("w", NL_OP_CREATE, cred);
    ASSERT_EQ(VOP_WHITEOUT(root, &n, 1), 0);
    struct vnode* vp = nullptr;
    struct componentname l = cn("w", NL_OP_LOOKUP, cred);
    EXPECT_EQ(VOP_LOOKUP(root, &vp, &l), ENOENT);
    EXPECT_NE(l.flags & NL_WHITEOUT_FOUND, 0u);
    struct componentname c = cn("w", NL_OP_CREATE, cred);
    EXPECT_EQ(VOP_LOOKUP(root, &vp, &c), EJUSTRETURN);
    struct vattr va;
    vattr_null(&va);
    va.va_type = VREG;
    va.va_mode = 0644;
    ASSERT_EQ(VOP_CREATE(root, &vp, &c, &va), 0);
    EXPECT_NE(node(vp)->tn_flags & TMPFS_UF_OPAQUE, 0u);
    EXPECT_EQ(node(root)->tn_size, TMPFS_DIRENT_CHARGE);  // one entry, not two
    vrele(vp);
}

struct mknod_case {
    enum vtype type;
    int error;
};

TEST_F(tmpfs_fixture, MknodTakesOnlyDevicesAndFifos) {
    mount();
    const mknod_case cases[] = {{VREG, EINVAL}, {VDIR, EINVAL}, {VLNK, EINVAL}, {VSOCK, EINVAL},
                                {VCHR, 0},      {VBLK, 0},      {VFIFO, 0}};
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        struct componentname n = cn("n" + std::to_string(i++), NL_OP_CREATE, cred);
        struct vattr va;
        vattr_null(&va);
        va.va_type = c.type;
        va.va_mode = 0600;
        va.va_rdev = 0x1234;
        struct vnode* vp = reinterpret_cast<struct vnode*>(1);
        EXPECT_EQ(VOP_MKNOD(root, &vp, &n, &va), c.error);
        if (c.error != 0) {
            EXPECT_EQ(vp, nullptr);
            continue;
        }
        EXPECT_EQ(vp->v_type, c.type);
        vrele(vp);
    }
}

// Entry names keep a 16-bit length: anything longer than a component
// may be is refused before it is stored, by every way of making a name.
TEST_F(tmpfs_fixture, OverlongNamesAreRefused) {
    mount();
    const std::string longest(NAME_MAX, 'n');
    const std::string overlong(70000, 'o');
    struct vnode* vp = nullptr;
    ASSERT_EQ(make(root, longest, VREG, &vp), 0);
    const uint64_t before = used();
    struct vnode* other = nullptr;
    for (enum vtype t : {VREG, VDIR, VLNK, VFIFO}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(make(root, overlong, t, &other), ENAMETOOLONG);
        EXPECT_EQ(other, nullptr);
    }
    EXPECT_EQ(link(root, vp, overlong), ENAMETOOLONG);
    struct componentname w = cn(overlong, NL_OP_CREATE, cred);
    EXPECT_EQ(VOP_WHITEOUT(root, &w, 1), ENAMETOOLONG);
    EXPECT_EQ(used(), before);
    EXPECT_EQ(names(root), (std::set<std::string>{longest}));
    vrele(vp);
}

TEST_F(tmpfs_fixture, LookupHandlesDotsAndInnerComponents) {
    mount();
    struct vnode* dvp = nullptr;
    ASSERT_EQ(make(root, "d", VDIR, &dvp), 0);
    struct vnode* fvp = file(root, "f");
    struct vnode* vp = nullptr;
    // ".." of the subdirectory is the root.
    (void)VOP_UNLOCK(root);
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    struct componentname dd = cn("..", NL_OP_LOOKUP, cred, NL_DOTDOT);
    ASSERT_EQ(VOP_LOOKUP(dvp, &vp, &dd), 0);
    EXPECT_EQ(vp, root);
    vrele(vp);
    struct componentname ddr = cn("..", NL_OP_RENAME, cred, NL_DOTDOT);
    EXPECT_EQ(VOP_LOOKUP(dvp, &vp, &ddr), EINVAL);
    (void)VOP_UNLOCK(dvp);
    (void)vn_lock(root, LK_EXCLUSIVE | LK_RETRY);
    // ".." of the root, asked of the file system itself, is the root.
    ASSERT_EQ(VOP_LOOKUP(root, &vp, &dd), 0);
    EXPECT_EQ(vp, root);
    vrele(vp);
    struct componentname dot = cn(".", NL_OP_RENAME, cred);
    EXPECT_EQ(VOP_LOOKUP(root, &vp, &dot), EISDIR);
    // A file named as an inner component is not a directory.
    struct componentname inner = cn("f", NL_OP_LOOKUP, cred);
    inner.flags &= ~NL_LAST;
    EXPECT_EQ(VOP_LOOKUP(root, &vp, &inner), ENOTDIR);
    EXPECT_EQ(lookup(root, "nothing", &vp), ENOENT);
    ASSERT_EQ(lookup(root, "f", &vp), 0);
    EXPECT_EQ(vp, fvp);
    vrele(vp);
    vrele(fvp);
    vrele(dvp);
}

// Without search permission on the directory nothing is found.
TEST_F(tmpfs_fixture, LookupNeedsSearchPermission) {
    mount();
    struct vnode* fvp = file(root, "f");
    node(root)->tn_mode = 0700;
    struct componentname n = cn("f", NL_OP_LOOKUP, stranger);
    struct vnode* vp = nullptr;
    EXPECT_EQ(VOP_LOOKUP(root, &vp, &n), EACCES);
    vrele(fvp);
}

// ---- attributes ----

TEST_F(tmpfs_fixture, ChmodKeepsPermissionBitsOnly) {
    mount();
    struct vnode* vp = file(root, "f");
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_EQ(tmpfs_chmod(vp, 0104755, cred, nullptr), 0);
    EXPECT_EQ(node(vp)->tn_mode, 04755u);
    EXPECT_EQ(tmpfs_chmod(vp, 0600, stranger, nullptr), EPERM);
    EXPECT_EQ(node(vp)->tn_mode, 04755u);
    (void)VOP_UNLOCK(vp);
    vrele(vp);
}

// Owner and group -1 change nothing, yet the request is still authorised
// and the change time moves.
TEST_F(tmpfs_fixture, ChownOfNothingStillAsksAndStamps) {
    mount();
    struct vnode* vp = file(root, "f");
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    node(vp)->tn_ctime = {kOldTime, 0};
    const uid_t none = static_cast<uid_t>(-1);
    EXPECT_EQ(tmpfs_chown(vp, none, none, stranger, nullptr), EPERM);
    EXPECT_EQ(node(vp)->tn_ctime.tv_sec, kOldTime);
    EXPECT_EQ(tmpfs_chown(vp, none, none, cred, nullptr), 0);
    EXPECT_NE(node(vp)->tn_ctime.tv_sec, kOldTime);
    EXPECT_EQ(node(vp)->tn_uid, 100u);
    (void)VOP_UNLOCK(vp);
    vrele(vp);
}

struct flag_case {
    uint32_t flags;
    int chmod_error, open_write_error, open_append_error, write_access_error;
};

// Immutable and append-only flags stop the changes they guard.
TEST_F(tmpfs_fixture, FlagsGuardChangesAndOpens) {
    mount();
    const flag_case cases[] = {
        {0, 0, 0, 0, 0},
        {0x00000004, EPERM, EPERM, 0, 0},      // user append-only
        {0x00000002, EPERM, 0, 0, EPERM},      // user immutable
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        struct vnode* vp = file(root, "f" + std::to_string(i++));
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        ASSERT_EQ(tmpfs_chflags(vp, static_cast<int>(c.flags), cred, nullptr), 0);
        EXPECT_EQ(VOP_OPEN(vp, FREAD | FWRITE, cred), c.open_write_error);
        EXPECT_EQ(VOP_OPEN(vp, FWRITE | FAPPEND, cred), c.open_append_error);
        EXPECT_EQ(VOP_ACCESS(vp, VWRITE, cred), c.write_access_error);
        EXPECT_EQ(tmpfs_chmod(vp, 0600, cred, nullptr), c.chmod_error);
        EXPECT_EQ(tmpfs_chsize(vp, 10, cred, nullptr), c.chmod_error);
        // System flags are the superuser's: the stand-in rule refuses them.
        EXPECT_EQ(tmpfs_chflags(vp, 0x00020000, cred, nullptr), EPERM);
        ASSERT_EQ(tmpfs_chflags(vp, 0, cred, nullptr), 0);
        (void)VOP_UNLOCK(vp);
        vrele(vp);
    }
}

struct chsize_case {
    enum vtype type;
    int error;
};

TEST_F(tmpfs_fixture, SizeChangesByType) {
    mount();
    const chsize_case cases[] = {{VDIR, EISDIR}, {VLNK, EOPNOTSUPP}, {VFIFO, 0}, {VCHR, 0}};
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        struct vnode* vp = nullptr;
        ASSERT_EQ(make(root, "n" + std::to_string(i++), c.type, &vp), 0);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(tmpfs_chsize(vp, 100, cred, nullptr), c.error);
        (void)VOP_UNLOCK(vp);
        vrele(vp);
    }
    struct vnode* vp = file(root, "reg");
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_EQ(tmpfs_chsize(vp, static_cast<uint64_t>(-1), cred, nullptr), EINVAL);
    (void)VOP_UNLOCK(vp);
    vrele(vp);
}

// Only the times given move; the change time is left as it was.
TEST_F(tmpfs_fixture, ChtimesSetsOnlyTheGivenTimes) {
    mount();
    struct vnode* vp = file(root, "f");
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    struct tmpfs_node* n = node(vp);
    n->tn_atime = n->tn_mtime = n->tn_ctime = n->tn_birthtime = {5, 5};
    const struct tmpfs_time at = {1000, 1}, none = {VNOVAL, 0}, bt = {7, 0};
    EXPECT_EQ(tmpfs_chtimes(vp, &at, &none, &bt, 0, stranger, nullptr), EPERM);
    EXPECT_EQ(n->tn_atime.tv_sec, 5);
    EXPECT_EQ(tmpfs_chtimes(vp, &at, &none, &bt, 0, cred, nullptr), 0);
    EXPECT_EQ(n->tn_atime.tv_sec, 1000);
    EXPECT_EQ(n->tn_atime.tv_nsec, 1);
    EXPECT_EQ(n->tn_mtime.tv_sec, 5);
    EXPECT_EQ(n->tn_birthtime.tv_sec, 7);
    EXPECT_EQ(n->tn_ctime.tv_sec, 5);
    (void)VOP_UNLOCK(vp);
    vrele(vp);
}

TEST_F(tmpfs_fixture, SetattrRefusesFieldsThatCannotChange) {
    mount();
    struct vnode* vp = file(root, "f");
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    for (int field = 0; field < 5; field++) {
        SCOPED_TRACE(field);
        struct vattr va;
        vattr_null(&va);
        va.va_mode = 0600;
        switch (field) {
        case 0: va.va_nlink = 3; break;
        case 1: va.va_fileid = 9; break;
        case 2: va.va_gen = 1; break;
        case 3: va.va_ctime.tv_sec = 1; break;
        case 4: va.va_bytes = 4096; break;
        }
        EXPECT_EQ(VOP_SETATTR(vp, &va, cred), EINVAL);
        EXPECT_EQ(node(vp)->tn_mode, 0644u);
    }
    (void)VOP_UNLOCK(vp);
    vrele(vp);
}

// ---- file handles ----

TEST_F(tmpfs_fixture, FileHandlesFindLiveNodesOnly) {
    mount();
    struct vnode* vp = file(root, "f");
    struct tmpfs_fid fh{};
    size_t size = 8;
    EXPECT_EQ(mp->mnt_op->vfs_vptofh(vp, reinterpret_cast<struct fid*>(&fh), &size), E2BIG);
    EXPECT_EQ(size, 16u);
    ASSERT_EQ(mp->mnt_op->vfs_vptofh(vp, reinterpret_cast<struct fid*>(&fh), &size), 0);
    EXPECT_EQ(fh.tf_len, 16u);
    struct vnode* got = nullptr;
    ASSERT_EQ(mp->mnt_op->vfs_fhtovp(mp, reinterpret_cast<struct fid*>(&fh), &got), 0);
    EXPECT_EQ(got, vp);
    vput(got);
    struct tmpfs_fid bad = fh;
    bad.tf_len = 12;
    EXPECT_EQ(mp->mnt_op->vfs_fhtovp(mp, reinterpret_cast<struct fid*>(&bad), &got), EINVAL);
    // The same id with another generation: a reused node.
    bad = fh;
    bad.tf_gen ^= 1;
    EXPECT_EQ(mp->mnt_op->vfs_fhtovp(mp, reinterpret_cast<struct fid*>(&bad), &got), ESTALE);
    // Removed and recycled: gone for good.
    ASSERT_EQ(remove(root, "f"), 0);
    vrele(vp);
    host::run_ready();
    EXPECT_EQ(mp->mnt_op->vfs_fhtovp(mp, reinterpret_cast<struct fid*>(&fh), &got), ESTALE);
}

// ---- page-in ----

TEST_F(tmpfs_fixture, GetpagesStopsAtTheEndOfTheFile) {
    mount();
    struct vnode* vp = file(root, "f");
    ASSERT_EQ(write(vp, 0, std::string(5000, 'p')), 0);
    struct vm_page* pgs[4] = {};
    int count = 4;
    mutex_enter(vp->v_interlock);
    ASSERT_EQ(VOP_GETPAGES(vp, 0, pgs, &count, 0, VM_PROT_READ, 0, PGO_SYNCIO), 0);
    EXPECT_EQ(count, 2);
    ASSERT_NE(pgs[0], nullptr);
    ASSERT_NE(pgs[1], nullptr);
    EXPECT_EQ(pgs[2], nullptr);
    EXPECT_EQ(host::uvm_phys(pgs[1]->pa)[5000 - 4096 - 1], 'p');
    mutex_enter(vp->v_interlock);
    uvm_page_unbusy(pgs, 2);
    mutex_exit(vp->v_interlock);
    count = 1;
    mutex_enter(vp->v_interlock);
    EXPECT_EQ(VOP_GETPAGES(vp, 8192, pgs, &count, 0, VM_PROT_READ, 0, PGO_SYNCIO), EINVAL);
    EXPECT_FALSE(mutex_owned(vp->v_interlock));
    vrele(vp);
}

// ---- the vnode pager's size ----

// A smaller size frees the cached pages past its page-rounded end; a size
// set for the first time frees nothing.
TEST_F(tmpfs_fixture, SetsizeFreesPagesPastTheNewEnd) {
    mount();
    struct vnode* vp = file(root, "f");
    ASSERT_EQ(write(vp, 0, std::string(3 * 4096, 'v')), 0);
    struct uvm_object* uobj = node(vp)->tn_spec.tn_reg.tn_aobj;
    EXPECT_EQ(uobj->uo_npages, 3);
    vp->v_writesize = -1;  // as if never set
    uvm_vnp_setsize(vp, 100);
    EXPECT_EQ(uobj->uo_npages, 3);
    EXPECT_EQ(vp->v_size, 100);
    EXPECT_EQ(vp->v_writesize, 100);
    uvm_vnp_setsize(vp, 3 * 4096);
    uvm_vnp_setsize(vp, 4097);
    EXPECT_EQ(uobj->uo_npages, 2);
    uvm_vnp_setwritesize(vp, 9000);
    EXPECT_EQ(vp->v_writesize, 9000);
    EXPECT_EQ(vp->v_size, 4097);
    uvm_vnp_setsize(vp, 3 * 4096);
    vrele(vp);
}

// ---- a random sequence against a model ----

struct model_file {
    std::string data;
    std::set<std::string> names;  // "dir/name"
};

// Seeded, bounded: creates, writes, truncates, links, removes, mkdirs,
// rmdirs and listings in two directories, each followed by a comparison of
// every directory listing and file content with the model.
TEST_F(tmpfs_fixture, RandomOperationsMatchAModel) {
    mount(static_cast<int64_t>(4 * MB), 200);
    const unsigned seed = 20261228;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    struct vnode* sub = nullptr;
    ASSERT_EQ(make(root, "sub", VDIR, &sub), 0);
    std::map<std::string, struct vnode*> dirs = {{"", root}, {"sub", sub}};
    std::map<struct vnode*, model_file> files;  // vnodes we hold
    std::map<std::string, struct vnode*> byname;  // "dir/name" -> file
    std::set<std::string> subdirs;                 // "sub/dN" (empty ones)
    std::map<std::string, struct vnode*> subdir_vp;
    (void)VOP_UNLOCK(root);

    auto dirof = [&](const std::string& key) { return key.substr(0, key.find('/')); };
    auto leaf = [&](const std::string& key) { return key.substr(key.find('/') + 1); };
    auto pick = [&](auto& m) {
        auto it = m.begin();
        std::advance(it, rng() % m.size());
        return it;
    };

    for (int step = 0; step < 400; step++) {
        SCOPED_TRACE(step);
        const std::string d = rng() % 2 ? "" : "sub";
        struct vnode* dvp = dirs[d];
        (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
        switch (rng() % 8) {
        case 0: {  // create
            const std::string key = d + "/f" + std::to_string(rng() % 30);
            // Callers look a name up before creating it.
            if (byname.count(key) || subdirs.count(key)) break;
            struct vnode* vp = nullptr;
            const int error = make(dvp, leaf(key), VREG, &vp);
            ASSERT_EQ(error, 0);
            files[vp].names.insert(key);
            byname[key] = vp;
            break;
        }
        case 1:
        case 2: {  // write
            if (files.empty()) break;
            auto it = pick(files);
            const size_t off = rng() % 20000;
            const std::string s(1 + rng() % 6000, static_cast<char>('a' + rng() % 26));
            (void)VOP_UNLOCK(dvp);
            ASSERT_EQ(write(it->first, static_cast<off_t>(off), s), 0);
            (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
            std::string& m = it->second.data;
            if (m.size() < off + s.size()) m.resize(off + s.size(), '\0');
            m.replace(off, s.size(), s);
            break;
        }
        case 3: {  // truncate
            if (files.empty()) break;
            auto it = pick(files);
            const size_t size = rng() % 16000;
            (void)VOP_UNLOCK(dvp);
            ASSERT_EQ(truncate(it->first, size), 0);
            (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
            it->second.data.resize(size, '\0');
            break;
        }
        case 4: {  // link into this directory
            if (files.empty()) break;
            auto it = pick(files);
            const std::string key = d + "/l" + std::to_string(rng() % 30);
            if (byname.count(key) || subdirs.count(key)) break;
            ASSERT_EQ(link(dvp, it->first, leaf(key)), 0);
            it->second.names.insert(key);
            byname[key] = it->first;
            break;
        }
        case 5: {  // remove a name of this directory
            std::vector<std::string> here;
            for (auto& [k, v] : byname)
                if (dirof(k) == d) here.push_back(k);
            if (here.empty()) break;
            const std::string key = here[rng() % here.size()];
            ASSERT_EQ(remove(dvp, leaf(key)), 0);
            struct vnode* vp = byname[key];
            byname.erase(key);
            files[vp].names.erase(key);
            if (files[vp].names.empty()) {
                files.erase(vp);
                (void)VOP_UNLOCK(dvp);
                vrele(vp);
                (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
            }
            break;
        }
        case 6: {  // mkdir or rmdir of an empty subdirectory of "sub"
            if (d != "sub") break;
            const std::string key = "sub/d" + std::to_string(rng() % 5);
            if (subdirs.count(key)) {
                ASSERT_EQ(remove(dvp, leaf(key)), 0);
                subdirs.erase(key);
                (void)VOP_UNLOCK(dvp);
                vrele(subdir_vp[key]);
                (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
                subdir_vp.erase(key);
            } else if (!byname.count(key)) {
                struct vnode* vp = nullptr;
                ASSERT_EQ(make(dvp, leaf(key), VDIR, &vp), 0);
                subdirs.insert(key);
                subdir_vp[key] = vp;
            }
            break;
        }
        default:
            break;  // only the checks below
        }
        // Listings and link counts.
        for (auto& [dn, dv] : dirs) {
            std::set<std::string> want;
            for (auto& [k, v] : byname)
                if (dirof(k) == dn) want.insert(leaf(k));
            for (auto& k : subdirs)
                if (dirof(k) == dn) want.insert(leaf(k));
            if (dn == "") want.insert("sub");
            if (dv != dvp) (void)vn_lock(dv, LK_EXCLUSIVE | LK_RETRY);
            ASSERT_EQ(names(dv), want) << "directory '" << dn << "'";
            EXPECT_EQ(node(dv)->tn_size, want.size() * TMPFS_DIRENT_CHARGE);
            if (dv != dvp) (void)VOP_UNLOCK(dv);
        }
        EXPECT_EQ(node(sub)->tn_links, 2 + subdirs.size());
        (void)VOP_UNLOCK(dvp);
        for (auto& [vp, m] : files) {
            ASSERT_EQ(node(vp)->tn_size, m.data.size());
            EXPECT_EQ(node(vp)->tn_links, m.names.size());
            ASSERT_EQ(read(vp, 0, m.data.size() + 10), m.data);
        }
    }
    for (auto& [vp, m] : files) vrele(vp);
    for (auto& [k, vp] : subdir_vp) vrele(vp);
    vrele(sub);
    (void)vn_lock(root, LK_EXCLUSIVE | LK_RETRY);
}

// A file's locks: ranges from the end use the node's size, and one
// owner's lock holds another's off.
TEST_F(tmpfs_fixture, LocksMeasureFromTheFilesEnd) {
    lockf_test::up();
    kauth_test::acting_as who(kauth_test::kUser);
    mount();
    struct vnode* vp = file(root, "locked");
    ASSERT_EQ(write(vp, 0, std::string(100, 'x')), 0);
    struct proc a{};  // a record-lock owner
    a.p_pid = 7;
    int b = 0;  // an flock owner: its open file
    struct flock fl{-10, 10, 0, F_WRLCK, SEEK_END};
    ASSERT_EQ(VOP_ADVLOCK(vp, &a, F_SETLK, &fl, F_POSIX), 0);
    struct flock q{95, 1, 0, F_RDLCK, SEEK_SET};
    ASSERT_EQ(VOP_ADVLOCK(vp, &b, F_GETLK, &q, F_POSIX), 0);
    EXPECT_EQ(q.l_type, F_WRLCK);
    EXPECT_EQ(q.l_start, 90);
    EXPECT_EQ(q.l_len, 10);
    EXPECT_EQ(q.l_pid, 7);
    struct flock mine{0, 0, 0, F_RDLCK, SEEK_SET};
    EXPECT_EQ(VOP_ADVLOCK(vp, &b, F_SETLK, &mine, F_FLOCK), EAGAIN);
    struct flock un{0, 0, 0, F_UNLCK, SEEK_SET};
    ASSERT_EQ(VOP_ADVLOCK(vp, &a, F_UNLCK, &un, F_POSIX), 0);
    EXPECT_EQ(VOP_ADVLOCK(vp, &b, F_SETLK, &mine, F_FLOCK), 0);
    EXPECT_EQ(VOP_ADVLOCK(vp, &b, F_UNLCK, &un, F_FLOCK), 0);
    EXPECT_EQ(node(vp)->tn_lockf, nullptr);
    vrele(vp);
}

}  // namespace
