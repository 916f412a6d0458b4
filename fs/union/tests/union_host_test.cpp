// The union file system on the host, over two tmpfs layers: the node
// cache, node locking under a race, sizes, copy-up and its failure,
// shadow directories, whiteouts with the emptiness check of rmdir, and the
// directory stack.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <machine/cpu.h>
#include <string.h>

#include "fs/tmpfs/tmpfs.h"
#include "fs/union/union.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/cprng.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/percpu.h"
#include "sys/proc.h"
#include "sys/rnd.h"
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
#include "vfs/vfs_secmodel.h"

namespace {

// The file flags and permission bits these tests use (sys/stat.h clashes
// with the host's).
constexpr uint32_t kNoDump = 0x1;
constexpr uint32_t kOpaque = 0x8;
constexpr uint32_t kAllPerms = 07777;

// The tests build their union mounts by hand in mount_union, so this table carries only a name and
// the vnode operations. There is no mount or unmount entry behind it, which is why unmount_union
// has to flush the vnodes and free the mount record itself.
struct vfsops union_test_vfsops = [] {
    struct vfsops v{};
    v.vfs_name = "uniontest";
    v.vfs_opv_descs = union_vnodeopv_descs;
    return v;
}();

// What the layers' file system was asked to open, close and read.
struct tmpfs_calls {
    // Each pair is the vnode and the mode or flag word it was called with, in call order.
    std::vector<std::pair<struct vnode*, int>> opens, closes;
    std::vector<size_t> read_sizes;
    // Only reads of this vnode are recorded. While it is null no read is, so a test that cares
    // sets it after clearing the record.
    struct vnode* read_vp = nullptr;
};
tmpfs_calls calls;
// The real tmpfs operations, saved by SetUp before it patches the operation vector and put back by
// TearDown. The counting functions forward to them.
int (*tmpfs_open_op)(void*);
int (*tmpfs_close_op)(void*);
int (*tmpfs_read_op)(void*);

int counting_open(void* v) {
    auto* ap = static_cast<struct vop_open_args*>(v);
    // Recorded before the call is forwarded, so an open that fails is in the list too.
    calls.opens.emplace_back(ap->a_vp, ap->a_mode);
    return tmpfs_open_op(v);
}
int counting_close(void* v) {
    auto* ap = static_cast<struct vop_close_args*>(v);
    calls.closes.emplace_back(ap->a_vp, ap->a_fflag);
    return tmpfs_close_op(v);
}
int counting_read(void* v) {
    auto* ap = static_cast<struct vop_read_args*>(v);
    // The size has to be taken before the real read runs, since the read lowers uio_resid as it
    // moves bytes. What is stored is therefore the size asked for, not the number of bytes that
    // came back.
    if (ap->a_vp == calls.read_vp) calls.read_sizes.push_back(ap->a_uio->uio_resid);
    return tmpfs_read_op(v);
}

// Brings up enough of the kernel for two tmpfs layers and leaves their roots referenced but
// unlocked in lroot and uroot. The helpers mostly take unlocked vnodes and lock them only around
// the one operation, so a test that holds a lock must drop it before it calls make, find, attrs or
// write_all on the same vnode.
struct union_layers : ::testing::Test {
    vaddr_t kvm_start = 0, kvm_end = 0;
    struct mount* lower = nullptr;
    struct mount* upper = nullptr;
    struct vnode* lroot = nullptr;  // referenced, unlocked
    struct vnode* uroot = nullptr;
    // Mounts still to be taken down by TearDown, oldest first. A test that unmounts one early must
    // also take it off this list.
    std::vector<struct mount*> unions;
    struct cwdinfo cwdi = {};
    struct cwdinfo* saved_cwdi = nullptr;
    kauth_cred_t cred = nullptr;
    int saved_desired = 0;
    // Owns the text that the componentnames from cn point to. A deque does not move its elements
    // when one is added at the end, so earlier name pointers stay good; a vector could move short
    // strings and leave those pointers dangling.
    std::deque<std::string> names;
    // As a member it is constructed before SetUp and destroyed after TearDown, so setting up and
    // taking down the mounts both happen while acting as root.
    kauth_test::acting_as root_{kauth_test::kRoot};

    // The order matters: the random source and per-CPU storage come before the generators that use
    // them, memory pages before the object and vnode layers, and the vnode operation vectors
    // before the mounts that create vnodes. The counting operations go in last, once the original
    // pointers can be saved.
    void SetUp() override {
        rnd_reset_for_test();
        rnd_init();
        // Per-CPU storage is not taken down by TearDown, so a later test in the same process finds
        // it in place and must not set it up twice.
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
        uvm.page_init_done = false;
        // The bounds are page frame numbers: 0x900 - 0x100 gives 0x800, or 2048 pages, for both
        // layers and everything else in a test. The range must be loaded before uvm_page_init,
        // which builds the page structures from it.
        uvm_page_physload(0x100, 0x900, 0x100, 0x900, 0);
        uvm_page_init(&kvm_start, &kvm_end);
        uao_init();
        saved_desired = desiredvnodes;
        // Set before vntblinit, so the vnode tables and the union's node cache start from this
        // value. TearDown restores the old one, also after the test that raises it to resize the
        // cache.
        desiredvnodes = 778;
        vntblinit();
        vfs_opv_init(vfs_special_vnodeopv_descs);
        vfs_test::lookup_up();
        host::run_ready();
        // tmpfs stays attached from one test to the next. A lookup by name that succeeds takes a
        // reference on the operations, so the other branch gives it straight back.
        if (vfs_getopsbyname("tmpfs") == nullptr) ASSERT_EQ(vfs_attach(&tmpfs_vfsops), 0);
        else vfs_delref(&tmpfs_vfsops);
        vfs_opv_init(union_vnodeopv_descs);
        union_init();
        cred = kauth_test::cred_of(0);
        lower = mount_tmpfs(0, &lroot);
        upper = mount_tmpfs(0, &uroot);
        rw_init(&cwdi.dirs_lock);
        // The current directory holds its own reference on lroot, apart from the fixture's.
        // TearDown drops it through cwd_dir.
        vref(lroot);
        cwdi.cwd_dir = lroot;
        cwdi.share_count = 1;
        cwdi.file_mask = 022;
        saved_cwdi = curlwp->l_proc->p_cwdi;
        curlwp->l_proc->p_cwdi = &cwdi;
        calls = {};
        // The vector is shared by every tmpfs vnode, so the patch counts calls on both layers. The
        // originals must be read before the entries are replaced, or the counting functions would
        // call themselves without end.
        tmpfs_open_op = tmpfs_vnodeop_p[VOP_OPEN_OFFSET];
        tmpfs_close_op = tmpfs_vnodeop_p[VOP_CLOSE_OFFSET];
        tmpfs_read_op = tmpfs_vnodeop_p[VOP_READ_OFFSET];
        tmpfs_vnodeop_p[VOP_OPEN_OFFSET] = counting_open;
        tmpfs_vnodeop_p[VOP_CLOSE_OFFSET] = counting_close;
        tmpfs_vnodeop_p[VOP_READ_OFFSET] = counting_read;
    }
    void TearDown() override {
        tmpfs_vnodeop_p[VOP_OPEN_OFFSET] = tmpfs_open_op;
        tmpfs_vnodeop_p[VOP_CLOSE_OFFSET] = tmpfs_close_op;
        tmpfs_vnodeop_p[VOP_READ_OFFSET] = tmpfs_read_op;
        // The unions go before the layers, because their records and nodes hold references on
        // layer vnodes. They are taken down newest first.
        for (auto it = unions.rbegin(); it != unions.rend(); ++it) unmount_union(*it);
        curlwp->l_proc->p_cwdi = saved_cwdi;
        vrele(cwdi.cwd_dir);
        rw_destroy(&cwdi.dirs_lock);
        for (auto [m, r] : {std::pair{upper, uroot}, std::pair{lower, lroot}}) {
            // The fixture's root reference is dropped before the layer is unmounted, and the mount
            // structure is destroyed only after the unmount has finished with it.
            vrele(r);
            EXPECT_EQ(m->mnt_op->vfs_unmount(m, MNT_FORCE), 0);
            vfs_destroy(m);
        }
        union_done();
        vfs_opv_free(union_vnodeopv_descs);
        kauth_cred_free(cred);
        vfs_opv_free(vfs_special_vnodeopv_descs);
        desiredvnodes = saved_desired;
        percpu_free(cprng_fast_percpu, sizeof(cprng_fast_cpu));
        cprng_fast_percpu = nullptr;
        cprng_strong_destroy(kern_cprng);
        kern_cprng = nullptr;
        host::softints_reset();
        rnd_reset_for_test();
    }

    struct mount* mount_tmpfs(int64_t size_max, struct vnode** rootp) {
        struct tmpfs_args a{};
        a.ta_version = TMPFS_ARGS_VERSION;
        a.ta_root_mode = 0777;
        a.ta_size_max = size_max;
        size_t len = sizeof a;
        struct mount* m = vfs_mountalloc(&tmpfs_vfsops, nullptr);
        // vfs_mountalloc hands the mount back busy, so that hold is released at once. The
        // allocation reference stays and is what vfs_destroy drops in the end.
        vfs_unbusy(m, false, nullptr);
        m->mnt_flag |= MNT_LOCAL;
        EXPECT_EQ(m->mnt_op->vfs_mount(m, nullptr, &a, &len), 0);
        EXPECT_EQ(m->mnt_op->vfs_root(m, rootp), 0);
        (void)VOP_UNLOCK(*rootp);
        return m;
    }

    // A union mount record over the two roots, as the mount would make it.
    struct mount* mount_union(uint32_t op = UNMNT_ABOVE, uint32_t cmode = 0751) {
        struct mount* m = vfs_mountalloc(&union_test_vfsops, nullptr);
        vfs_unbusy(m, false, nullptr);
        auto* um = static_cast<struct union_mount*>(kmem_zalloc(sizeof(struct union_mount), KM_SLEEPOK));
        // The record owns one reference on each layer root and one hold on the credential.
        // unmount_union releases exactly these three, so a field that is added here with a
        // reference needs its release there.
        vref(uroot);
        um->um_uppervp = uroot;
        vref(lroot);
        um->um_lowervp = lroot;
        kauth_cred_hold(cred);
        um->um_cred = cred;
        um->um_cmode = cmode;
        um->um_op = op;
        m->mnt_data = um;
        m->mnt_iflag |= IMNT_MPSAFE;
        vfs_getnewfsid(m);
        unions.push_back(m);
        return m;
    }
    void unmount_union(struct mount* m) {
        // FORCECLOSE removes nodes even if something still refers to them. This comes first, since
        // nodes belong to the mount and the record with its layer references must outlive them.
        EXPECT_EQ(vflush(m, nullptr, FORCECLOSE), 0);
        struct union_mount* um = MOUNTTOUNIONMOUNT(m);
        vrele(um->um_uppervp);
        vrele(um->um_lowervp);
        kauth_cred_free(um->um_cred);
        kmem_free(um, sizeof *um);
        m->mnt_data = nullptr;
        vfs_destroy(m);
    }

    struct componentname cn(const std::string& name, uint32_t op, kauth_cred_t c = nullptr) {
        struct componentname n{};
        n.op = op;
        n.flags = NL_LAST;
        // Without a credential of its own the lookup runs with the fixture's, which is that of
        // user 0. The shadow directory test passes another one to see whose credential ends up
        // owning the result.
        n.cred = c != nullptr ? c : cred;
        n.name = names.emplace_back(name).c_str();
        n.namelen = name.size();
        return n;
    }
    // A tmpfs node under dvp (unlocked), referenced and unlocked.
    struct vnode* make(struct vnode* dvp, const std::string& name, enum vtype type, uint32_t mode = 0644) {
        struct componentname n = cn(name, NL_OP_CREATE);
        struct vattr va;
        // vattr_null marks all attributes as not given, so only the type and mode set below are
        // requests to the file system.
        vattr_null(&va);
        va.va_type = type;
        va.va_mode = mode;
        struct vnode* vp = nullptr;
        (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
        // The parent must be locked exclusively for both operations. A failure is reported with
        // the name and the test goes on, so the caller may then get a null vnode.
        EXPECT_EQ(type == VDIR ? VOP_MKDIR(dvp, &vp, &n, &va) : VOP_CREATE(dvp, &vp, &n, &va), 0) << name;
        (void)VOP_UNLOCK(dvp);
        return vp;
    }
    // dvp unlocked; the found vnode referenced and unlocked, or NULL.
    struct vnode* find(struct vnode* dvp, const std::string& name, int* errorp = nullptr,
                       uint32_t* flagsp = nullptr) {
        struct componentname n = cn(name, NL_OP_LOOKUP);
        struct vnode* vp = nullptr;
        (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_LOOKUP(dvp, &vp, &n);
        (void)VOP_UNLOCK(dvp);
        if (errorp != nullptr) *errorp = error;
        // Copied out after the lookup because the file system reports through these flags as well
        // as through the error. A whiteout, for instance, gives ENOENT together with
        // NL_WHITEOUT_FOUND.
        if (flagsp != nullptr) *flagsp = n.flags;
        return error == 0 ? vp : nullptr;
    }
    void write_all(struct vnode* vp, const std::string& data) {
        // Without IO_NODELOCKED in the flags vn_rdwr locks the vnode itself, so the caller must
        // not hold it. The write starts at offset 0 and does not truncate: one byte written over a
        // longer file changes the first byte and leaves the rest. With no place for a residual
        // count, a short write comes back as an error.
        ASSERT_EQ(vn_rdwr(UIO_WRITE, vp, const_cast<char*>(data.data()), static_cast<int>(data.size()), 0,
                          UIO_SYSSPACE, 0, cred, nullptr, curlwp),
                  0);
    }
    std::string read_all(struct vnode* vp, size_t max) {
        std::string buf(max, '\0');
        size_t resid = 0;
        EXPECT_EQ(vn_rdwr(UIO_READ, vp, buf.data(), static_cast<int>(max), 0, UIO_SYSSPACE, 0, cred, &resid,
                          curlwp),
                  0);
        // Cuts the buffer to what was really read. Tests that pass ten bytes more than they expect
        // would thus see a file that came out too long, not only one that is too short.
        buf.resize(max - resid);
        return buf;
    }
    struct vattr attrs(struct vnode* vp) {
        struct vattr va;
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        EXPECT_EQ(VOP_GETATTR(vp, &va, cred), 0);
        (void)VOP_UNLOCK(vp);
        return va;
    }
    void set_flags(struct vnode* vp, uint32_t flags) {
        struct vattr va;
        // With the other attributes marked as not given, the call changes the file flags and
        // leaves mode, owner and size alone.
        vattr_null(&va);
        va.va_flags = flags;
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(VOP_SETATTR(vp, &va, cred), 0);
        (void)VOP_UNLOCK(vp);
    }

    // The union vnode of a name looked up in the union root, as lookup
    // makes it: references on the layers handed over, cached.
    struct vnode* node_of(struct mount* m, struct vnode* up, struct vnode* low, const std::string& name,
                          struct vnode* udir = nullptr) {
        // union_allocvp takes over the references it is handed, whether it makes a node or finds
        // one. The extra references taken here keep the caller's own ones intact.
        if (up != nullptr) vref(up);
        if (low != nullptr) vref(low);
        struct componentname n = cn(name, NL_OP_LOOKUP);
        struct vnode* vp = nullptr;
        // The directory and the name are kept in the node for a later copy-up, so udir decides
        // where the upper file will be made. It is the upper root unless the test names another
        // directory. The final 1 asks for the node to be cached.
        EXPECT_EQ(union_allocvp(&vp, m, nullptr, udir != nullptr ? udir : uroot, &n, up, low, 1), 0);
        return vp;
    }
    bool cached(struct vnode* vp) {
        // The cache flags belong to the cache's lock, not to the node's lock or the vnode lock.
        mutex_enter(&uhash_lock);
        const bool c = (VTOUNION(vp)->un_cflags & UN_CACHED) != 0;
        mutex_exit(&uhash_lock);
        return c;
    }
};

TEST_F(union_layers, OneUnionVnodePerPairReFiledAfterCopyUpAndOnePerMount) {
    struct vnode* lf = make(lroot, "f", VREG);
    write_all(lf, "lower data");
    struct mount* m = mount_union();
    // Taken after the mount, which holds lroot but not lf, and before the first node, so that the
    // count below shows only what nodes add.
    const unsigned lrefs = lf->v_usecount;

    struct vnode* a = node_of(m, nullptr, lf, "f");
    // Same mount and same lower file, so the cache answers. The reference handed over for this
    // second call is released inside, which is why the count goes up by one and not by two.
    struct vnode* b = node_of(m, nullptr, lf, "f");
    EXPECT_EQ(a, b);
    EXPECT_EQ(lf->v_usecount, lrefs + 1);  // the node's reference only
    EXPECT_TRUE(cached(a));
    EXPECT_EQ(a->v_interlock, lf->v_interlock);
    EXPECT_TRUE(vn_iflag_isset(a, VI_LAYER));
    EXPECT_EQ(a->v_vflag & VV_ROOT, 0);
    vrele(b);

    // The mount is part of what identifies a node: the same lower file under a second mount gets a
    // node of its own.
    struct mount* m2 = mount_union();
    struct vnode* other = node_of(m2, nullptr, lf, "f");
    EXPECT_NE(other, a);
    vrele(other);

    (void)vn_lock(a, LK_EXCLUSIVE | LK_RETRY);
    // Copy-up is called with the node locked and returns with it locked, but the lock has changed
    // place: it was the node's own and is now the upper file's. The unlock that follows must
    // therefore release the upper file.
    ASSERT_EQ(union_copyup(VTOUNION(a), 1, cred, curlwp), 0);
    struct vnode* uf = UPPERVP(a);
    ASSERT_NE(uf, nullptr);
    // The lock and the interlock went to the upper file.
    EXPECT_EQ(VOP_ISLOCKED(uf), LK_EXCLUSIVE);
    EXPECT_EQ(a->v_interlock, uf->v_interlock);
    (void)VOP_UNLOCK(a);
    EXPECT_EQ(VOP_ISLOCKED(uf), 0);

    // A later lookup finds both layers and still gets the same vnode.
    struct vnode* found = find(uroot, "f");
    ASSERT_EQ(found, uf);
    // The node was filed under the lower file alone, and this lookup presents the pair. It is
    // found only because copy-up filed it again under its new upper vnode.
    struct vnode* again = node_of(m, found, lf, "f");
    EXPECT_EQ(again, a);
    vrele(found);
    vrele(again);
    vrele(a);
    vrele(lf);
}

TEST_F(union_layers, ALowerObjectFoundLaterJoinsTheNodeWithItsNameForCopyUp) {
    struct vnode* uf = make(uroot, "g", VREG);
    struct vnode* lf = make(lroot, "g", VREG);
    struct mount* m = mount_union();
    vref(uf);
    struct vnode* a = nullptr;
    // No directory and no name are given, so the node starts without the path that a copy-up would
    // need. An upper file needs no copy, so that is allowed.
    ASSERT_EQ(union_allocvp(&a, m, nullptr, nullptr, nullptr, uf, nullptr, 1), 0);
    EXPECT_EQ(VTOUNION(a)->un_path, nullptr);
    // The second lookup brings the lower file and the name. The existing node takes both, along
    // with the upper directory the name was found in.
    struct vnode* b = node_of(m, uf, lf, "g");
    EXPECT_EQ(b, a);
    EXPECT_EQ(LOWERVP(a), lf);
    ASSERT_NE(VTOUNION(a)->un_path, nullptr);
    EXPECT_STREQ(VTOUNION(a)->un_path, "g");
    EXPECT_EQ(VTOUNION(a)->un_dirvp, uroot);
    EXPECT_EQ(VOP_ISLOCKED(uf), 0);
    vrele(b);
    vrele(a);

    // An upper object made later joins the lower-only node, taking over
    // its lock and interlock, and the node is found by the pair.
    struct vnode* lh = make(lroot, "h", VREG);
    struct vnode* h = node_of(m, nullptr, lh, "h");
    struct vnode* uh = make(uroot, "h", VREG);
    write_all(uh, "upper!");
    // The node was made from the lower file only. This call finds it by that file, adds the upper
    // one and leaves neither the old nor the new lock held.
    struct vnode* h2 = node_of(m, uh, lh, "h");
    EXPECT_EQ(h2, h);
    EXPECT_EQ(UPPERVP(h), uh);
    EXPECT_EQ(h->v_size, 6);  // the upper file's, recorded as it joined
    EXPECT_EQ(h->v_interlock, uh->v_interlock);
    EXPECT_EQ(VOP_ISLOCKED(uh), 0);
    EXPECT_FALSE(rw_lock_held(&h->v_lock));
    (void)vn_lock(h, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_EQ(VOP_ISLOCKED(uh), LK_EXCLUSIVE);
    (void)VOP_UNLOCK(h);
    struct vnode* h3 = node_of(m, uh, lh, "h");
    EXPECT_EQ(h3, h);
    // h, h2 and h3 are one vnode holding three references, so it is released three times.
    for (struct vnode* x : {h, h2, h3, uf, lf, lh, uh}) vrele(x);
}

// What one allocating thread is given and what it reports. The error starts at -1, which is no
// errno value, so a thread that has not finished cannot be taken for one that succeeded.
struct alloc_racer {
    struct mount* m;
    struct vnode* lowervp;
    struct vnode* result = nullptr;
    int error = -1;
    bool done = false;
};

void pause_ticks(int n);

// Forces the race between looking in the cache and entering a new node. Holding the lower file's
// lock stops both threads after they missed the cache, so each goes on believing it has to make
// the node. One enters its vnode, and the other must notice that, drop its own and return the
// first one.
TEST_F(union_layers, TwoThreadsMakingTheSameNodeGetOneVnode) {
    struct vnode* lf = make(lroot, "f", VREG);
    struct mount* m = mount_union();
    const unsigned lrefs = lf->v_usecount;
    const int vnodes = numvnodes;
    // Both miss the cache, then wait to read the lower size.
    (void)vn_lock(lf, LK_EXCLUSIVE | LK_RETRY);
    alloc_racer r[2] = {{m, lf}, {m, lf}};
    for (alloc_racer& x : r) {
        host::thread_start(
            "allocator",
            [](void* arg) {
                auto* a = static_cast<alloc_racer*>(arg);
                // Each thread brings a reference for union_allocvp to take over. Two go in, but
                // the single node keeps one, so the loser's must have been released.
                vref(a->lowervp);
                a->error = union_allocvp(&a->result, a->m, nullptr, nullptr, nullptr, nullptr, a->lowervp, 1);
                a->done = true;
            },
            &x, PRI_KERNEL);
    }
    pause_ticks(2);
    EXPECT_FALSE(r[0].done || r[1].done);
    (void)VOP_UNLOCK(lf);
    // Waiting is bounded at 100 ticks, so a deadlock shows up as a failed assertion and not as a
    // test that hangs.
    for (int i = 0; i < 100 && !(r[0].done && r[1].done); i++) pause_ticks(1);
    ASSERT_TRUE(r[0].done && r[1].done);
    EXPECT_EQ(r[0].error, 0);
    EXPECT_EQ(r[1].error, 0);
    EXPECT_EQ(r[0].result, r[1].result);
    EXPECT_EQ(lf->v_usecount, lrefs + 1);  // one node, one reference
    EXPECT_EQ(numvnodes, vnodes + 1);      // the loser's vnode is gone
    vrele(r[0].result);
    vrele(r[1].result);
    vrele(lf);
}

TEST_F(union_layers, DirectoryOverFileKeepsOnlyTheDirectoryAndRootIsFoundAsRoot) {
    struct vnode* ud = make(uroot, "x", VDIR, 0755);
    struct vnode* lx = make(lroot, "x", VREG);
    struct mount* m = mount_union();
    const unsigned lrefs = lx->v_usecount;
    // A lower file under an upper directory of the same name cannot be merged with it. The node is
    // made with the directory alone and the lower reference is let go.
    struct vnode* vp = node_of(m, ud, lx, "x");
    EXPECT_EQ(vp->v_type, VDIR);
    EXPECT_EQ(UPPERVP(vp), ud);
    EXPECT_EQ(LOWERVP(vp), nullptr);
    EXPECT_EQ(lx->v_usecount, lrefs);  // set aside and released
    EXPECT_EQ(vp->v_size, 0);
    vrele(vp);

    // The upper root alone is the mount's root, with the lower root added.
    vref(uroot);
    struct vnode* r = nullptr;
    // Only the upper root is passed. The node is recognised as the mount's root from that, gets
    // VV_ROOT and fetches the lower root from the mount record.
    ASSERT_EQ(union_allocvp(&r, m, nullptr, nullptr, nullptr, uroot, nullptr, 1), 0);
    EXPECT_EQ(r->v_vflag & VV_ROOT, VV_ROOT);
    EXPECT_FALSE(vn_iflag_isset(r, VI_LAYER));
    EXPECT_EQ(LOWERVP(r), lroot);
    vref(uroot);
    vref(lroot);
    struct vnode* r2 = nullptr;
    // Naming both roots finds the same node, so the root has one vnode however it is reached.
    ASSERT_EQ(union_allocvp(&r2, m, nullptr, nullptr, nullptr, uroot, lroot, 1), 0);
    EXPECT_EQ(r2, r);
    vrele(r2);
    vrele(r);
    vrele(ud);
    vrele(lx);
}

TEST_F(union_layers, TheUpperSizeWinsWhenBothChangeAndNoNewsKeepsTheSize) {
    struct vnode* lf = make(lroot, "f", VREG);
    struct vnode* uf = make(uroot, "f", VREG);
    struct vnode* ud = make(uroot, "d", VDIR);
    struct mount* m = mount_union();
    struct vnode* vp = node_of(m, uf, lf, "f");
    struct vnode* dir = node_of(m, ud, nullptr, "d");
    struct row {
        int64_t upper, lower, size;
    };
    // The rows build on each other, since a size counts as news only if it differs from the one
    // recorded last. After the first row 100 and 50 are recorded. The second leaves the upper size
    // alone and makes the lower 70, so in the third, 100 and 70, nothing is new and v_size stays
    // 70. In the last row the upper is still 200, so the lower's 90 decides. Reordering rows
    // changes the expected results.
    const row rows[] = {
        {100, 50, 100},  // both new: the upper's
        {-1, 70, 70},    // only the lower has news
        {100, 70, 70},   // neither differs from what is recorded
        {200, 80, 200},
        {200, 90, 90},
    };
    for (const row& r : rows) {
        // union_newsize is entered with un_lock held and gives it up itself, so there is no
        // mutex_exit here. Adding one would release a lock that is no longer held.
        mutex_enter(&VTOUNION(vp)->un_lock);
        union_newsize(vp, r.upper, r.lower);
        EXPECT_EQ(vp->v_size, r.size) << r.upper << " " << r.lower;
        mutex_enter(&VTOUNION(dir)->un_lock);
        union_newsize(dir, r.upper, r.lower);
        // A directory node ignores the sizes of its layers and stays at 0.
        EXPECT_EQ(dir->v_size, 0);
    }
    vrele(vp);
    vrele(dir);
    for (struct vnode* x : {lf, uf, ud}) vrele(x);
}

// Lets the other threads run for n ticks.
void pause_ticks(int n) {
    // One tick at a time, so that the other threads get n chances to run.
    for (int i = 0; i < n; i++) (void)kpause("test", false, 1, nullptr);
}

// Filled in by the locking thread while it still holds the lock. The starting values are ones that
// a correct run does not leave, so a step that was skipped fails the checks.
struct race_state {
    struct vnode* vp;
    bool done = false;
    int error = -1;
    int upper_held = -1;  // VOP_ISLOCKED of the upper vnode once locked
    bool own_held = true;
};

// A thread that sleeps on the node's own lock can wake up after the lock has moved to the upper
// vnode. It must then give back what it got and lock the upper vnode, or two threads would each
// believe they hold the node. The -1 in st.error shows at each stage that vn_lock has not returned
// yet.
TEST_F(union_layers, ALockTakenWhileTheUpperVnodeArrivesEndsOnTheUpperVnode) {
    struct vnode* lf = make(lroot, "f", VREG);
    struct mount* m = mount_union();
    struct vnode* vp = node_of(m, nullptr, lf, "f");
    struct vnode* uf = make(uroot, "f-upper", VREG);

    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    race_state st{vp};
    host::thread_start(
        "locker",
        [](void* arg) {
            auto* s = static_cast<race_state*>(arg);
            s->error = vn_lock(s->vp, LK_EXCLUSIVE);
            s->upper_held = VOP_ISLOCKED(UPPERVP(s->vp));
            s->own_held = rw_lock_held(&s->vp->v_lock);
            (void)VOP_UNLOCK(s->vp);
            s->done = true;
        },
        &st, PRI_KERNEL);
    pause_ticks(2);  // the locker waits on the union vnode's own lock
    EXPECT_EQ(st.error, -1);

    (void)vn_lock(uf, LK_EXCLUSIVE | LK_RETRY);
    vref(uf);
    // The upper file is handed over locked and with a reference for the node to keep. From here
    // the caller's hold on vp is the lock on uf, and unlocking vp is what lets the waiting thread
    // through.
    union_newupper(VTOUNION(vp), uf);
    pause_ticks(2);  // it got the old lock, saw the change and waits on uf
    EXPECT_EQ(st.error, -1);
    EXPECT_FALSE(rw_lock_held(&vp->v_lock));
    (void)VOP_UNLOCK(vp);
    for (int i = 0; i < 100 && !st.done; i++) pause_ticks(1);
    ASSERT_TRUE(st.done);
    EXPECT_EQ(st.error, 0);
    EXPECT_EQ(st.upper_held, LK_EXCLUSIVE);
    EXPECT_FALSE(st.own_held);
    EXPECT_EQ(VOP_ISLOCKED(uf), 0);
    EXPECT_EQ(VOP_ISLOCKED(vp), 0);
    vrele(vp);
    vrele(uf);
    vrele(lf);
}

// The no-wait lock (which the release path uses) goes to the lock vnode
// of the moment and never waits, on the node lock either.
TEST_F(union_layers, ANoWaitLockTakesTheLockVnodeOrAnswersEbusy) {
    struct vnode* lf = make(lroot, "f", VREG);
    struct vnode* uf = make(uroot, "g", VREG);
    struct mount* m = mount_union();
    struct vnode* low = node_of(m, nullptr, lf, "f");
    struct vnode* both = node_of(m, uf, nullptr, "g");
    const int kNoWait = LK_EXCLUSIVE | LK_NOWAIT;

    EXPECT_EQ(VOP_LOCK(low, kNoWait), 0);
    EXPECT_EQ(VOP_ISLOCKED(low), LK_EXCLUSIVE);
    EXPECT_TRUE(rw_write_held(&low->v_lock));
    // The same thread already holds the lock. A no-wait request reports that as EBUSY and does not
    // sleep on itself.
    EXPECT_EQ(VOP_LOCK(low, kNoWait), EBUSY);
    (void)VOP_UNLOCK(low);
    EXPECT_EQ(VOP_ISLOCKED(low), 0);

    EXPECT_EQ(VOP_LOCK(both, kNoWait), 0);
    EXPECT_EQ(VOP_ISLOCKED(uf), LK_EXCLUSIVE);
    EXPECT_FALSE(rw_lock_held(&both->v_lock));
    (void)VOP_UNLOCK(both);
    EXPECT_EQ(VOP_ISLOCKED(uf), 0);
    (void)vn_lock(uf, LK_SHARED | LK_RETRY);  // someone else's use of the upper file
    // The node shows the upper file's lock as its own, even when the lock was taken on the upper
    // file directly.
    EXPECT_EQ(VOP_ISLOCKED(both), LK_SHARED);
    EXPECT_EQ(VOP_LOCK(both, kNoWait), EBUSY);
    (void)VOP_UNLOCK(uf);

    // Choosing which lock to take needs un_lock. Held here by the same thread, it shows that the
    // no-wait path only tries for it: a waiting enter would hang. The check after the exit makes
    // sure that the refused attempt left nothing locked.
    mutex_enter(&VTOUNION(low)->un_lock);
    EXPECT_EQ(VOP_LOCK(low, kNoWait), EBUSY);
    mutex_exit(&VTOUNION(low)->un_lock);
    EXPECT_EQ(VOP_ISLOCKED(low), 0);
    for (struct vnode* x : {low, both, lf, uf}) vrele(x);
}

TEST_F(union_layers, CopyUpCopiesInFullBuffersAndMovesLowerOpens) {
    std::string data(200000, '\0');
    // The letters repeat every 26 bytes, and 65536 leaves 16 when divided by 26. A buffer written
    // twice or put at the wrong buffer offset would therefore not match the data.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + (i * 7) % 26);
    struct vnode* lf = make(lroot, "big", VREG, 0640);
    write_all(lf, data);
    struct mount* m = mount_union();
    struct vnode* vp = node_of(m, nullptr, lf, "big");
    // Set by hand to stand for two readers. Copy-up has to close the lower file twice and open the
    // upper one twice for reading, then bring the count to 0.
    VTOUNION(vp)->un_openl = 2;  // two opens served by the lower file
    // Drops what making and writing the file recorded. The reset clears read_vp too, so it is set
    // afterwards.
    calls = {};
    calls.read_vp = lf;

    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    ASSERT_EQ(union_copyup(VTOUNION(vp), 1, cred, curlwp), 0);
    struct vnode* uf = UPPERVP(vp);
    (void)VOP_UNLOCK(vp);
    ASSERT_NE(uf, nullptr);
    EXPECT_EQ(VTOUNION(vp)->un_openl, 0);

    // Reads of 65536 bytes until one brings nothing.
    EXPECT_EQ(calls.read_sizes, std::vector<size_t>(5, UNION_COPY_BUFSIZE));
    int lower_read_closes = 0, upper_read_opens = 0, upper_create_opens = 0;
    for (auto [v, mode] : calls.closes) lower_read_closes += v == lf && mode == FREAD;
    for (auto [v, mode] : calls.opens) {
        upper_read_opens += v == uf && mode == FREAD;
        // O_EXCL in the create mode makes copy-up fail if the name has appeared in the upper layer
        // meanwhile, instead of truncating that file.
        upper_create_opens += v == uf && mode == (FWRITE | O_CREAT | O_TRUNC | O_EXCL);
    }
    // The copy's own read open of the lower file is closed too.
    EXPECT_EQ(lower_read_closes, 3);
    EXPECT_EQ(upper_read_opens, 2);
    EXPECT_EQ(upper_create_opens, 1);
    // The open for writing the copy was closed again, with its write count.
    EXPECT_EQ(uf->v_writecount, 0);

    EXPECT_EQ(read_all(uf, data.size() + 10), data);
    EXPECT_EQ(attrs(uf).va_mode & kAllPerms, 0640u);
    // A short write through the union after the copy keeps the rest: the
    // copy's size is known, so the write's end is not taken for the size.
    EXPECT_EQ(vp->v_size, static_cast<int64_t>(data.size()));
    write_all(vp, "Z");
    EXPECT_EQ(vp->v_size, static_cast<int64_t>(data.size()));
    std::string changed = data;
    changed[0] = 'Z';
    EXPECT_EQ(read_all(uf, data.size() + 10), changed);
    EXPECT_EQ(read_all(lf, data.size() + 10), data);
    vrele(vp);
    vrele(lf);
}

// With and without the data: the upper file gets the lower file's mode and
// file flags either way, never 0666 less the umask.
TEST_F(union_layers, CopyUpWithoutDataStillTakesModeAndFlags) {
    for (int docopy : {0, 1}) {
        // Each round needs its own lower file, because both rounds use the same layers and the
        // first one leaves its copy in the upper root.
        const std::string name = "secret" + std::to_string(docopy);
        struct vnode* lf = make(lroot, name, VREG, 0600);
        write_all(lf, "top secret");
        set_flags(lf, kNoDump);
        struct mount* m = mount_union();
        struct vnode* vp = node_of(m, nullptr, lf, name);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        ASSERT_EQ(union_copyup(VTOUNION(vp), docopy, cred, curlwp), 0);
        struct vnode* uf = UPPERVP(vp);
        (void)VOP_UNLOCK(vp);
        const struct vattr va = attrs(uf);
        EXPECT_EQ(va.va_mode & kAllPerms, 0600u) << docopy;
        EXPECT_EQ(va.va_flags, static_cast<uint32_t>(kNoDump)) << docopy;
        // "top secret" is ten bytes. Without the data the upper file is created empty, as a
        // truncating open wants it.
        EXPECT_EQ(va.va_size, docopy ? 10u : 0u);
        vrele(vp);
        vrele(lf);
    }
}

TEST_F(union_layers, AFailedCopyUpLeavesNoUpperFileAndTheLowerVisible) {
    // An upper layer too small for the file.
    struct vnode* small_root = nullptr;
    // Three pages are 12288 bytes at a page size of 4096, far less than the 100000 to be copied.
    // The file can be created, and the failure comes while data is being written.
    struct mount* small = mount_tmpfs(3 * PAGE_SIZE, &small_root);
    std::string data(100000, 'z');
    struct vnode* lf = make(lroot, "f", VREG);
    write_all(lf, data);
    struct mount* m = mount_union();
    // The node's upper directory is the small layer's root, so copy-up goes there although the
    // mount record still names uroot.
    struct vnode* vp = node_of(m, nullptr, lf, "f", small_root);

    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_NE(union_copyup(VTOUNION(vp), 1, cred, curlwp), 0);
    // When the copy fails the node must be back to lower-only: no upper vnode, its own lock held
    // for the caller and the lower file's interlock. A lock left on the removed upper file would
    // make the unlock below go to the wrong place.
    EXPECT_EQ(UPPERVP(vp), nullptr);
    // Still locked for the caller, now by its own lock again.
    EXPECT_EQ(VOP_ISLOCKED(vp), LK_EXCLUSIVE);
    EXPECT_EQ(vp->v_interlock, lf->v_interlock);
    (void)VOP_UNLOCK(vp);
    int error = 0;
    EXPECT_EQ(find(small_root, "f", &error), nullptr);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(VFS_TO_TMPFS(small)->tm_nodes_cnt, 1u);  // the root alone
    // The node is found again by its lower file and serves it whole.
    struct vnode* again = node_of(m, nullptr, lf, "f", small_root);
    EXPECT_EQ(again, vp);
    EXPECT_EQ(read_all(lf, data.size()), data);
    vrele(again);
    vrele(vp);
    vrele(lf);
    // Unmounted here and not in TearDown, because the node can hold a reference on small_root,
    // which has to be gone before that layer is unmounted. Taking the mount off the list keeps
    // TearDown from freeing it a second time.
    unmount_union(m);
    unions.pop_back();
    vrele(small_root);
    EXPECT_EQ(small->mnt_op->vfs_unmount(small, MNT_FORCE), 0);
    vfs_destroy(small);
}

TEST_F(union_layers, CopyUpOverANameAnotherCreatorTookIsEexistAndLeavesTheirFile) {
    struct vnode* lf = make(lroot, "f", VREG);
    struct mount* m = mount_union();
    struct vnode* vp = node_of(m, nullptr, lf, "f");
    // Made after the node, which therefore still believes the name exists only below. This is the
    // state left when another thread creates the file between lookup and copy-up.
    struct vnode* theirs = make(uroot, "f", VREG);
    write_all(theirs, "theirs");
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_EQ(union_copyup(VTOUNION(vp), 1, cred, curlwp), EEXIST);
    EXPECT_EQ(UPPERVP(vp), nullptr);
    (void)VOP_UNLOCK(vp);
    struct vnode* still = find(uroot, "f");
    EXPECT_EQ(still, theirs);
    EXPECT_EQ(read_all(theirs, 20), "theirs");
    if (still != nullptr) vrele(still);
    vrele(theirs);
    vrele(vp);
    vrele(lf);
}

struct shadow_row {
    uint32_t op;
    uid_t owner;  // of the new directory, the caller being kUser
};

TEST_F(union_layers, ShadowDirectoriesTakeTheCreationModeAndTheModesCredential) {
    kauth_cred_t user = kauth_test::cred_of(kauth_test::kUser);
    // Only the mode that puts the new layer above creates with the caller's credential. The other
    // two use the one stored in the mount record, which is user 0 here.
    const shadow_row rows[] = {{UNMNT_ABOVE, kauth_test::kUser}, {UNMNT_BELOW, 0}, {UNMNT_REPLACE, 0}};
    int i = 0;
    for (const shadow_row& r : rows) {
        struct mount* m = mount_union(r.op, 0751);
        const std::string name = "sh" + std::to_string(i++);
        struct componentname n = cn(name, NL_OP_LOOKUP, user);
        struct vnode* dir = nullptr;
        ASSERT_EQ(union_mkshadow(MOUNTTOUNIONMOUNT(m), uroot, &n, &dir), 0);
        EXPECT_EQ(VOP_ISLOCKED(dir), 0);
        const struct vattr va = attrs(dir);
        EXPECT_EQ(va.va_type, VDIR);
        EXPECT_EQ(va.va_mode & kAllPerms, 0751u);
        EXPECT_EQ(va.va_uid, r.owner) << r.op;
        struct vnode* dup = nullptr;
        // The name is now taken, so a second attempt must report that and not return the existing
        // directory.
        EXPECT_EQ(union_mkshadow(MOUNTTOUNIONMOUNT(m), uroot, &n, &dup), EEXIST);
        vrele(dir);
    }
    // A name that cannot take its terminating NUL in a path buffer; the
    // upper layer is never asked.
    struct mount* m = mount_union();
    const uint64_t nodes = VFS_TO_TMPFS(upper)->tm_nodes_cnt;
    // 1024 is the shortest length refused here, as its NUL would be byte 1025, and 2000 is well
    // past it. The unchanged node count shows that nothing was created before the check.
    for (size_t len : {size_t{1024}, size_t{2000}}) {
        struct componentname n = cn(std::string(len, 'n'), NL_OP_LOOKUP);
        struct vnode* dir = nullptr;
        EXPECT_EQ(union_mkshadow(MOUNTTOUNIONMOUNT(m), uroot, &n, &dir), ENAMETOOLONG);
    }
    EXPECT_EQ(VFS_TO_TMPFS(upper)->tm_nodes_cnt, nodes);
    kauth_cred_free(user);
}

// One case for the emptiness check. The lower names count up from a0 and whiteouts cover them from
// the front, so 3 names with 2 whiteouts leave a2 visible. Counts of 300 make the directory too
// long for one read, which tests that the check carries on from read to read.
struct rmdir_row {
    const char* what;
    int lower_names;   // a0 ... in the lower directory
    int whiteouts;     // of the first names, in the upper directory
    bool upper_file;   // the upper directory also holds a real "a0"
    bool opaque;
    int expect;
};

TEST_F(union_layers, RmdirNeedsEveryLowerNameWhitedOutUnlessTheUpperIsOpaque) {
    const rmdir_row rows[] = {
        {"all whited out", 3, 3, false, false, 0},
        {"one still visible", 3, 2, false, false, ENOTEMPTY},
        {"empty lower", 0, 0, false, false, 0},
        {"an upper file is no whiteout", 1, 0, true, false, ENOTEMPTY},
        {"opaque", 3, 0, false, true, 0},
        {"many reads, all whited out", 300, 300, false, false, 0},
        {"many reads, the last visible", 300, 299, false, false, ENOTEMPTY},
    };
    int i = 0;
    for (const rmdir_row& r : rows) {
        const std::string dname = "d" + std::to_string(i++);
        struct vnode* ld = make(lroot, dname, VDIR, 0755);
        struct vnode* ud = make(uroot, dname, VDIR, 0755);
        struct mount* m = mount_union();
        for (int k = 0; k < r.lower_names; k++) {
            const std::string name = "a" + std::to_string(k);
            struct vnode* lf = make(ld, name, VREG);
            if (k < r.whiteouts) {
                // The whiteout is made for a union node, so the lower file is first given one
                // whose upper directory is ud, where the whiteout will be placed.
                struct vnode* vp = node_of(m, nullptr, lf, name, ud);
                struct componentname n = cn(name, NL_OP_DELETE);
                ASSERT_EQ(union_mkwhiteout(MOUNTTOUNIONMOUNT(m), ud, &n, VTOUNION(vp)), 0);
                vrele(vp);
            }
            vrele(lf);
        }
        // A real upper file covers the lower one of the same name, but it is itself an entry, so
        // the directory does not count as empty.
        if (r.upper_file) vrele(make(ud, "a0", VREG));
        if (r.opaque) set_flags(ud, kOpaque);
        struct vnode* dir = node_of(m, ud, ld, dname);
        (void)vn_lock(dir, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(union_check_rmdir(VTOUNION(dir), cred), r.expect) << r.what;
        (void)VOP_UNLOCK(dir);
        vrele(dir);
        vrele(ld);
        vrele(ud);
    }
    // A whiteout hides the name from the upper layer's own lookups.
    int error = 0;
    uint32_t flags = 0;
    // The directory of the first row, which still holds the whiteouts for a0, a1 and a2.
    struct vnode* d0 = find(uroot, "d0");
    ASSERT_NE(d0, nullptr);
    EXPECT_EQ(find(d0, "a1", &error, &flags), nullptr);
    EXPECT_EQ(error, ENOENT);
    EXPECT_NE(flags & NL_WHITEOUT_FOUND, 0u);
    vrele(d0);
}

TEST_F(union_layers, WhetherARemovalLeavesAWhiteout) {
    struct vnode* lf = make(lroot, "both", VREG);
    struct vnode* uf = make(uroot, "both", VREG);
    struct vnode* only = make(uroot, "only", VREG);
    struct vnode* od = make(uroot, "opaque", VDIR);
    set_flags(od, kOpaque);
    struct mount* m = mount_union();
    struct vnode* b = node_of(m, uf, lf, "both");
    struct vnode* o = node_of(m, only, nullptr, "only");
    struct vnode* d = node_of(m, od, nullptr, "opaque");
    (void)vn_lock(b, LK_EXCLUSIVE | LK_RETRY);
    // A lower file of the same name would show again once the upper one is removed, so a whiteout
    // is needed. The file that exists only above needs none, while the opaque directory asks for
    // one even without a lower object.
    EXPECT_EQ(union_dowhiteout(VTOUNION(b), cred), 1);
    (void)VOP_UNLOCK(b);
    (void)vn_lock(o, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_EQ(union_dowhiteout(VTOUNION(o), cred), 0);
    (void)VOP_UNLOCK(o);
    (void)vn_lock(d, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_EQ(union_dowhiteout(VTOUNION(d), cred), 1);
    (void)VOP_UNLOCK(d);

    // After its upper object goes, the name gets a new node, and the old
    // one is recycled with its last reference.
    union_removed_upper(VTOUNION(o));
    EXPECT_FALSE(cached(o));
    // The upper file was not really removed, so its vnode can be used again to stand for a new
    // object under the old name. The old node is out of the cache and cannot be found for it.
    struct vnode* o2 = node_of(m, only, nullptr, "only");
    EXPECT_NE(o2, o);
    const unsigned refs = only->v_usecount;
    // Both nodes hold a reference on the file at this point. A node that is no longer cached is
    // recycled with its last reference, which gives its share back at once.
    vrele(o);
    EXPECT_EQ(only->v_usecount, refs - 1);
    vrele(o2);
    for (struct vnode* x : {b, d, lf, uf, only, od}) vrele(x);
}

TEST_F(union_layers, TheDirectoryStackLeadsFromTheUpperToTheLowerDirectoryOnce) {
    struct mount* m = mount_union();
    vref(uroot);
    struct vnode* r = nullptr;
    ASSERT_EQ(union_allocvp(&r, m, nullptr, nullptr, nullptr, uroot, nullptr, 1), 0);
    const unsigned lrefs = lroot->v_usecount;

    // Returns a new node for the next directory of the stack, locked and outside the cache. The
    // lower directory sits in its upper place, so that reading the node reads that layer.
    struct vnode* next = union_dircache(r, curlwp);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(UPPERVP(next), lroot);
    EXPECT_EQ(LOWERVP(next), nullptr);
    EXPECT_FALSE(cached(next));
    EXPECT_EQ(VOP_ISLOCKED(next), LK_EXCLUSIVE);
    // The list of layers is passed from node to node and has one owner at a time. The node that
    // now holds it frees it when it is recycled; two owners would free it twice.
    EXPECT_EQ(VTOUNION(r)->un_dircache, nullptr);  // the stack moved on
    ASSERT_NE(VTOUNION(next)->un_dircache, nullptr);
    // The list runs from the upper to the lower directory and ends with a null entry, which is how
    // the walk knows that no layer is left.
    EXPECT_EQ(VTOUNION(next)->un_dircache[0], uroot);
    EXPECT_EQ(VTOUNION(next)->un_dircache[1], lroot);
    EXPECT_EQ(VTOUNION(next)->un_dircache[2], nullptr);
    (void)VOP_UNLOCK(next);
    EXPECT_EQ(union_dircache(next, curlwp), nullptr);  // the last layer
    vrele(next);  // uncached: recycled, the stack freed
    // The node and the list each need the lower directory only while they exist, so the count is
    // back where it started.
    EXPECT_EQ(lroot->v_usecount, lrefs);

    // A directory seen only in the lower layer goes on into that layer.
    struct vnode* ld = make(lroot, "lo", VDIR);
    struct vnode* lo = node_of(m, nullptr, ld, "lo");
    struct vnode* n2 = union_dircache(lo, curlwp);
    ASSERT_NE(n2, nullptr);
    EXPECT_EQ(UPPERVP(n2), ld);
    // The node comes back locked, hence vput and not vrele.
    vput(n2);
    vrele(lo);
    vrele(ld);
    vrele(r);
}

// Every name a directory read gives until it reports nothing, with the
// reads continuing through the union's hook.
std::vector<std::string> read_names(struct file* fp) {
    std::vector<std::string> out;
    // The limit ends the loop if the hook should ever keep returning to a layer it has already
    // read.
    for (int reads = 0; reads < 100; reads++) {
        char buf[512];
        int done = 0;
        EXPECT_EQ(vn_readdir(fp, buf, UIO_SYSSPACE, sizeof buf, &done, curlwp, nullptr, nullptr), 0);
        if (done == 0) break;
        for (int at = 0; at < done;) {
            const auto* dp = reinterpret_cast<const struct dirent*>(buf + at);
            // A record length of zero would leave the position where it is and repeat the same
            // entry without end.
            if (dp->d_reclen == 0) return out;
            out.emplace_back(dp->d_name, dp->d_namlen);
            at += dp->d_reclen;
        }
    }
    return out;
}

TEST_F(union_layers, ReadingADirectoryGoesOnIntoTheLowerOneUnlessTheUpperIsOpaque) {
    // Only the names are needed, so the reference that make returns is dropped at once.
    vrele(make(uroot, "u1", VREG));
    vrele(make(uroot, "both", VREG));
    vrele(make(lroot, "l1", VREG));
    vrele(make(lroot, "both", VREG));
    struct mount* m = mount_union();
    vn_union_readdir_hook = union_readdirhook;
    // Nothing is merged: "both", "." and ".." are in both lists and are expected twice when the
    // read goes on into the lower directory.
    const std::vector<std::string> upper_names = {".", "..", "u1", "both"};
    const std::vector<std::string> lower_names = {".", "..", "l1", "both"};
    // The opaque round must come second, because the flag set on the upper root is not taken off
    // again.
    for (bool opaque : {false, true}) {
        if (opaque) set_flags(uroot, kOpaque);
        vref(uroot);
        struct vnode* r = nullptr;
        ASSERT_EQ(union_allocvp(&r, m, nullptr, nullptr, nullptr, uroot, nullptr, 1), 0);
        (void)vn_lock(r, LK_EXCLUSIVE | LK_RETRY);
        ASSERT_EQ(VOP_OPEN(r, FREAD, cred), 0);
        (void)VOP_UNLOCK(r);
        struct file f{};
        mutex_init(&f.f_mutex, MUTEX_DEFAULT, SPL_NONE);
        f.f_cred = cred;
        f.f_flag = FREAD;
        f.f_vnode = r;  // the open's reference

        std::vector<std::string> want = upper_names;
        if (!opaque) want.insert(want.end(), lower_names.begin(), lower_names.end());
        EXPECT_EQ(read_names(&f), want) << opaque;
        // The hook puts the next layer's node into the file and releases the one it replaces. From
        // here the file's vnode is the one to close, and r may be used only for comparing pointers
        // when the directory was not opaque.
        auto* now = static_cast<struct vnode*>(f.f_vnode);
        EXPECT_EQ(now == r, opaque);
        if (!opaque) {
            EXPECT_EQ(UPPERVP(now), lroot);
        }
        EXPECT_EQ(vn_close(now, FREAD, cred), 0);
        mutex_destroy(&f.f_mutex);
    }
    // The hook is a global, so it must not stay set for the next test, whose union code is brought
    // up anew.
    vn_union_readdir_hook = nullptr;
}

TEST_F(union_layers, ResizingTheCacheKeepsEveryNodeFindable) {
    struct mount* m = mount_union();
    std::vector<struct vnode*> lowers, nodes;
    for (int i = 0; i < 40; i++) {
        const std::string name = "n" + std::to_string(i);
        lowers.push_back(make(lroot, name, VREG));
        nodes.push_back(node_of(m, nullptr, lowers.back(), name));
    }
    desiredvnodes = 5000;
    // The new table is sized from desiredvnodes, so that has to be raised first. Nodes must be
    // moved to the buckets the new size gives them.
    union_reinit();
    for (size_t i = 0; i < nodes.size(); i++) {
        struct vnode* again = node_of(m, nullptr, lowers[i], "n" + std::to_string(i));
        // The old nodes are still referenced. If one had been lost in the move, the lookup would
        // have made a second vnode for the same file and the pointers would differ.
        EXPECT_EQ(again, nodes[i]) << i;
        vrele(again);
    }
    for (struct vnode* vp : nodes) vrele(vp);
    for (struct vnode* vp : lowers) vrele(vp);
}

}  // namespace
