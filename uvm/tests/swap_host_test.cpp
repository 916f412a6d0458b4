// Swap areas on the host over regular files of a small test file system
// (sizes, block maps and holes are the test's): enabling, the slots'
// allocation by priority and round robin, fullness, the statistics
// records and swap off with bad slots.

#include <gtest/gtest.h>

#include <vector>

#include "lib/libkern/libkern.h"
#include "sys/bufq.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/swap.h"
#include "sys/systm.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_swap.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/tests/namecache_test_support.h"

// The platform's dump set-up and the crash-dump devices, which swapctl's
// dump commands reach; nothing here dumps.
extern "C" {
__attribute__((weak)) dev_t dumpdev = ~0ull;
__attribute__((weak)) dev_t dumpcdev = ~0ull;
}
__attribute__((weak)) void cpu_dumpconf(void) {}
// No paging I/O runs here (the board cases do it): the buffer cache's
// calls only have to link.
extern "C" {
__attribute__((weak)) void buf_init(struct buf*) { panic("swap host test: buf_init"); }
__attribute__((weak)) void buf_destroy(struct buf*) { panic("swap host test: buf_destroy"); }
__attribute__((weak)) int biowait(struct buf*) { panic("swap host test: biowait"); }
}

namespace {

// A file of the test file system: its size and the file-system blocks
// (4 KiB) its map leaves unallocated.
struct file_shape {
    uint64_t size;
    std::vector<int64_t> holes;
};

int vop_vector_open(void*) { return 0; }
int vop_vector_close(void*) { return 0; }
int vop_vector_getattr(void* v) {
    auto* ap = static_cast<struct vop_getattr_args*>(v);
    const auto* shape = static_cast<const file_shape*>(ap->a_vp->v_data);
    vattr_null(ap->a_vap);
    ap->a_vap->va_type = VREG;
    ap->a_vap->va_size = shape->size;
    return 0;
}
int vop_vector_bmap(void* v) {
    auto* ap = static_cast<struct vop_bmap_args*>(v);
    const auto* shape = static_cast<const file_shape*>(ap->a_vp->v_data);
    bool hole = false;
    for (int64_t h : shape->holes) hole |= h == ap->a_bn;
    if (ap->a_vpp != nullptr) *ap->a_vpp = ap->a_vp;
    if (ap->a_bnp != nullptr) *ap->a_bnp = hole ? -1 : 1000 + ap->a_bn * 8;
    if (ap->a_runp != nullptr) *ap->a_runp = 0;
    return 0;
}
int vop_vector_inactive(void* v) {
    VOP_UNLOCK(static_cast<struct vop_inactive_args*>(v)->a_vp);
    return 0;
}
int vop_vector_reclaim(void* v) {
    static_cast<struct vop_reclaim_args*>(v)->a_vp->v_data = nullptr;
    return 0;
}

int (**swaptest_vnodeop_p)(void*);
const struct vnodeopv_entry_desc entries[] = {
    {&vop_default_desc, vn_default_error}, {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},      {&vop_islocked_desc, genfs_islocked},
    {&vop_open_desc, vop_vector_open},     {&vop_close_desc, vop_vector_close},
    {&vop_getattr_desc, vop_vector_getattr}, {&vop_bmap_desc, vop_vector_bmap},
    {&vop_inactive_desc, vop_vector_inactive}, {&vop_reclaim_desc, vop_vector_reclaim},
    {nullptr, nullptr},
};
const struct vnodeopv_desc opv_desc = {&swaptest_vnodeop_p, entries};
const struct vnodeopv_desc* const opv_descs[] = {&opv_desc, nullptr};

constexpr struct vfsops make_vfsops() {
    struct vfsops v{};
    v.vfs_name = "swaptestfs";
    v.vfs_opv_descs = opv_descs;
    return v;
}
struct vfsops swaptest_vfsops = make_vfsops();

class SwapTest : public ::testing::Test {
protected:
    void SetUp() override {
        static bool once;
        if (!once) {
            once = true;
            vntblinit();
            vfs_opv_init(vfs_special_vnodeopv_descs);
            vfs_test::lookup_up();
            host::run_ready();
            uvm_swap_init();
        }
        if (vfs_getopsbyname(swaptest_vfsops.vfs_name) == nullptr)
            ASSERT_EQ(vfs_attach(&swaptest_vfsops), 0);
        else
            vfs_delref(&swaptest_vfsops);
        mp = vfs_mountalloc(&swaptest_vfsops, nullptr);
        mp->mnt_fs_bshift = 12;
        vfs_unbusy(mp, false, nullptr);
        uvmexp.swpgonly = 0;
    }
    void TearDown() override {
        while (!areas.empty()) off(areas.back());
        EXPECT_EQ(uvmexp.nswapdev, 0);
        EXPECT_EQ(uvmexp.swpages, 0);
        EXPECT_EQ(uvmexp.swpginuse, 0);
        uvmexp.swpgonly = 0;
    }

    // Enables a file of the given shape at priority as swapctl does; the
    // area, or null with *error set.
    struct swapdev* on(file_shape* shape, int priority, int* error = nullptr) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(getnewvnode(VT_NON, mp, swaptest_vnodeop_p, nullptr, &vp), 0);
        vp->v_type = VREG;
        vp->v_data = shape;
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        auto* sdp = static_cast<struct swapdev*>(kmem_zalloc(sizeof(struct swapdev), KM_SLEEPOK));
        auto* spp = static_cast<struct swappri*>(kmem_zalloc(sizeof(struct swappri), KM_SLEEPOK));
        sdp->sd_flags = SWF_FAKE;
        sdp->sd_vp = vp;
        sdp->sd_dev = NODEV;
        EXPECT_EQ(bufq_alloc(&sdp->sd_bufq, "disksort", BUFQ_SORT_RAW), 0);
        sdp->sd_pathlen = 5;
        sdp->sd_path = static_cast<char*>(kmem_alloc(5, KM_SLEEPOK));
        memcpy(sdp->sd_path, "file", 5);
        mutex_enter(&uvm_swap_data_lock);
        swaplist_insert(sdp, spp, priority);
        mutex_exit(&uvm_swap_data_lock);
        const int e = swap_on(curlwp, sdp);
        if (error != nullptr) *error = e;
        if (e != 0) {
            mutex_enter(&uvm_swap_data_lock);
            EXPECT_EQ(swaplist_find(vp, true), sdp);
            swaplist_trim();
            mutex_exit(&uvm_swap_data_lock);
            bufq_free(sdp->sd_bufq);
            kmem_free(sdp->sd_path, 5);
            kmem_free(sdp, sizeof *sdp);
            vput(vp);
            return nullptr;
        }
        (void)VOP_UNLOCK(vp);
        areas.push_back(sdp);
        return sdp;
    }

    int off(struct swapdev* sdp) {
        struct vnode* vp = sdp->sd_vp;
        vref(vp);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        mutex_enter(&uvm_swap_data_lock);
        const int error = swap_off(curlwp, sdp);
        vput(vp);
        if (error == 0) std::erase(areas, sdp);
        return error;
    }

    // The area a slot belongs to.
    static struct swapdev* area_of(int slot) {
        mutex_enter(&uvm_swap_data_lock);
        struct swapdev* sdp = swapdrum_getsdp(slot);
        mutex_exit(&uvm_swap_data_lock);
        return sdp;
    }

    struct mount* mp = nullptr;
    std::vector<struct swapdev*> areas;
};

TEST_F(SwapTest, a_file_of_8_pages_gives_8_slots_and_a_hole_is_refused) {
    file_shape eight{8 * 4096, {}};
    struct swapdev* sdp = on(&eight, 0);
    ASSERT_NE(sdp, nullptr);
    EXPECT_EQ(sdp->sd_npages, 8);
    EXPECT_EQ(sdp->sd_nblks, 64);
    EXPECT_EQ(sdp->sd_flags, SWF_INUSE | SWF_ENABLE);
    EXPECT_EQ(uvmexp.swpages, 8);
    EXPECT_EQ(uvmexp.swpgavail, 8);
    // Every slot, the first page included, and then none.
    int n = 8;
    const int first = uvm_swap_alloc(&n, false);
    EXPECT_EQ(first, sdp->sd_drumoffset);
    n = 1;
    EXPECT_EQ(uvm_swap_alloc(&n, true), 0);
    uvm_swap_free(first, 8);

    struct {
        file_shape shape;
        int bshift;
        int error;
    } refused[] = {
        {{16 * 4096, {5}}, 12, EINVAL},  // a hole
        {{16 * 4096, {0}}, 12, EINVAL},  // a hole at the start
        {{4095, {}}, 12, EINVAL},        // less than a page
        {{0, {}}, 12, EINVAL},
        // 8 KiB blocks: the last page lies in the first half of a hole.
        {{3 * 4096, {1}}, 13, EINVAL},
        {{4096, {0}}, 13, EINVAL},
    };
    for (auto& c : refused) {
        int error = 0;
        mp->mnt_fs_bshift = c.bshift;
        EXPECT_EQ(on(&c.shape, 0, &error), nullptr) << c.shape.size;
        EXPECT_EQ(error, c.error) << c.shape.size;
    }
    mp->mnt_fs_bshift = 12;
    EXPECT_EQ(uvmexp.nswapdev, 1);
    EXPECT_EQ(uvmexp.swpages, 8);
}

TEST_F(SwapTest, a_request_beyond_a_cluster_is_cut_or_refused) {
    file_shape big{64 * 4096, {}};
    struct swapdev* sdp = on(&big, 0);
    ASSERT_NE(sdp, nullptr);
    int n = 40;
    EXPECT_EQ(uvm_swap_alloc(&n, false), 0);
    EXPECT_EQ(n, 40);
    const int a = uvm_swap_alloc(&n, true);
    EXPECT_NE(a, 0);
    EXPECT_EQ(n, 32);
    n = 32;
    const int b = uvm_swap_alloc(&n, true);
    ASSERT_NE(b, 0);
    // Two single slots back, in different runs: no run of 32 is left, so
    // one slot is all a request of 40 gets.
    uvm_swap_free(a + 5, 1);
    uvm_swap_free(b + 9, 1);
    n = 40;
    const int c = uvm_swap_alloc(&n, true);
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(c == a + 5 || c == b + 9);
    EXPECT_EQ(sdp->sd_inuse, 63);
    EXPECT_EQ(uvmexp.swpginuse, 63);
    for (int s = a; s < a + 32; s++)
        if (s != a + 5 || c == s) uvm_swap_free(s, 1);
    for (int s = b; s < b + 32; s++)
        if (s != b + 9 || c == s) uvm_swap_free(s, 1);
    EXPECT_EQ(sdp->sd_inuse, 0);
}

TEST_F(SwapTest, full_when_swapped_only_pages_reach_99_percent) {
    // No area at all: full.
    EXPECT_TRUE(uvm_swapisfull());
    file_shape hundred{100 * 4096, {}};
    ASSERT_NE(on(&hundred, 0), nullptr);
    struct {
        int swpgonly;
        bool full;
    } cases[] = {{0, false}, {98, false}, {99, true}, {100, true}};
    for (auto& c : cases) {
        uvmexp.swpgonly = c.swpgonly;
        EXPECT_EQ(uvm_swapisfull(), c.full) << c.swpgonly;
    }
}

TEST_F(SwapTest, equal_priorities_take_turns_and_the_smaller_priority_comes_first) {
    file_shape fa{16 * 4096, {}}, fb{16 * 4096, {}}, fc{16 * 4096, {}};
    struct swapdev* a = on(&fa, 3);
    struct swapdev* b = on(&fb, 3);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    std::vector<struct swapdev*> got;
    std::vector<int> slots;
    for (int i = 0; i < 4; i++) {
        int n = 2;
        const int s = uvm_swap_alloc(&n, false);
        ASSERT_NE(s, 0);
        slots.push_back(s);
        got.push_back(area_of(s));
    }
    EXPECT_EQ(got, (std::vector<struct swapdev*>{a, b, a, b}));
    // A preferred area is used first, whatever the turns of the others.
    struct swapdev* c = on(&fc, -1);
    ASSERT_NE(c, nullptr);
    int n = 2;
    const int s = uvm_swap_alloc(&n, false);
    EXPECT_EQ(area_of(s), c);
    slots.push_back(s);
    // Statistics: priority order, then the queue's.
    struct swapent se[4];
    register_t count = 0;
    mutex_enter(&uvm_swap_data_lock);
    uvm_swap_stats(SWAP_STATS, se, 4, &count);
    mutex_exit(&uvm_swap_data_lock);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(se[0].se_priority, -1);
    EXPECT_EQ(se[0].se_inuse, 2 * 8);
    EXPECT_EQ(se[0].se_nblks, 16 * 8);
    EXPECT_EQ(se[0].se_dev, NODEV);
    EXPECT_STREQ(se[0].se_path, "file");
    EXPECT_EQ(se[1].se_priority, 3);
    EXPECT_EQ(se[1].se_inuse + se[2].se_inuse, 8 * 8);
    // Fewer records than areas.
    struct swapent13 old[1];
    mutex_enter(&uvm_swap_data_lock);
    uvm_swap_stats(SWAP_STATS13, old, 1, &count);
    mutex_exit(&uvm_swap_data_lock);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(old[0].se_priority, -1);
    for (int slot : slots) uvm_swap_free(slot, 2);
}

TEST_F(SwapTest, swap_off_waits_for_good_slots_but_not_for_bad_ones) {
    file_shape f{16 * 4096, {}};
    struct swapdev* sdp = on(&f, 0);
    ASSERT_NE(sdp, nullptr);
    int n = 3;
    const int slot = uvm_swap_alloc(&n, false);
    ASSERT_NE(slot, 0);
    // A slot nobody pages in still holds data: refused, and still enabled.
    EXPECT_EQ(off(sdp), EBUSY);
    EXPECT_EQ(sdp->sd_flags & SWF_ENABLE, SWF_ENABLE);
    EXPECT_EQ(uvmexp.swpgavail, 16);
    // Lost slots (their page copies are gone) do not hold it up.
    uvmexp.swpgonly = 3;
    uvm_swap_markbad(slot, 3);
    EXPECT_EQ(uvmexp.swpgonly, 0);
    EXPECT_EQ(sdp->sd_bad, 3);
    EXPECT_EQ(off(sdp), 0);
    EXPECT_EQ(uvmexp.swpginuse, 0);
    // Freeing a lost slot is no error.
    uvm_swap_free(-1, 1);
}

}  // namespace
