// The layer framework on the host: the bypass driven over every operation
// descriptor against a recording lower vector, then null and umap mounts
// over tmpfs (lookup, removal, read-only and device rules, root, statvfs,
// handles), and umap's maps and credential mapping.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include <machine/cpu.h>
#include <string.h>

#include "fs/layerfs/layer.h"
#include "fs/tmpfs/tmpfs.h"
#include "fs/umapfs/umap.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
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
#include "vfs/tests/vnode_testfs.h"
#include "vfs/vfs_internal.h"
#include "vfs/vfs_secmodel.h"

extern "C" {
extern struct vfsops nullfs_vfsops;
extern struct vfsops overlay_vfsops;
extern int (**null_vnodeop_p)(void*);
int nullfs_mount(struct mount* mp, const char* path, void* data, size_t* data_len);
}

namespace {

// ---- The bypass against a recording lower vector.

// What the lower operation saw, and how it answers.
struct seen_call {
    const struct vnodeop_desc* desc = nullptr;
    struct vnode* vps[8] = {};
    kauth_cred_t cred = nullptr;
    // The id is copied out while the lower operation runs, so a test can read it later without
    // following cred, which is kept only as a pointer to compare. A null credential leaves 0 here,
    // the same as root, so cred has to be looked at first where that matters.
    uid_t cred_euid = 0;
    uid_t rename_euids[2] = {};  // of the source and target components
};
seen_call seen;
// The fixture does not reset this between tests. A test that drives the bypass sets it first, or
// an EIO left by the failure test would carry over into it.
int lower_answer;            // the error the lower operation returns
struct vnode* lower_result;  // given (with a reference) through vpp

// Serves as the lower implementation of every operation. It finds its arguments through the
// descriptor's offsets instead of a fixed record type. Bit i of vdesc_flags belongs to the i-th
// vnode offset, so a flag value of 2 means that the vnode in slot 1 is released by the operation.
int recording_op(void* v) {
    auto* ap = static_cast<struct vop_generic_args*>(v);
    const struct vnodeop_desc* d = ap->a_desc;
    char* base = static_cast<char*>(v);
    // Clearing first means seen describes the latest call alone. Slots beyond the descriptor's
    // list read as null and not as leftovers of an earlier operation.
    seen = {};
    seen.desc = d;
    for (int i = 0; d->vdesc_vp_offsets[i] != VDESC_NO_OFFSET; i++) {
        seen.vps[i] = *reinterpret_cast<struct vnode**>(base + d->vdesc_vp_offsets[i]);
    }
    if (d->vdesc_cred_offset != VDESC_NO_OFFSET) {
        seen.cred = *reinterpret_cast<kauth_cred_t*>(base + d->vdesc_cred_offset);
        if (seen.cred != nullptr) seen.cred_euid = kauth_cred_geteuid(seen.cred);
    }
    // The cast comes before the operation is known, but ra is read only once d has proved to be
    // rename's descriptor. The components may be null: the test over all descriptors passes a
    // zeroed record, and there the ids stay 0.
    auto* ra = static_cast<struct vop_rename_args*>(v);
    if (d == &vop_rename_desc && ra->a_fcnp != nullptr && ra->a_tcnp != nullptr) {
        seen.rename_euids[0] = kauth_cred_geteuid(ra->a_fcnp->cred);
        seen.rename_euids[1] = kauth_cred_geteuid(ra->a_tcnp->cred);
    }
    // A real operation consumes the references its release bits name.
    for (int i = 0; d->vdesc_vp_offsets[i] != VDESC_NO_OFFSET; i++) {
        // This drops a reference on the vnode the lower operation was given, which for a mapped
        // slot is the lower vnode. The bypass must have taken one on it beforehand; otherwise the
        // use counts the tests compare would come out one too low.
        if ((d->vdesc_flags & (1 << i)) && seen.vps[i] != nullptr) vrele(seen.vps[i]);
    }
    // As with a real lookup or create, a result is handed out only on success, and with its own
    // reference. On failure the caller's pointer stays as it was, so the bypass has nothing to
    // wrap.
    if (lower_answer == 0 && d->vdesc_vpp_offset != VDESC_NO_OFFSET) {
        vref(lower_result);
        **reinterpret_cast<struct vnode***>(base + d->vdesc_vpp_offset) = lower_result;
    }
    return lower_answer;
}

int (*recording_vector[VNODE_OPS_COUNT])(void*);

struct vfs_env : ::testing::Test {
    void SetUp() override {
        vntblinit();
        vfs_opv_init(vfs_special_vnodeopv_descs);
        vfs_test::lookup_up();
        host::run_ready();
        // File systems stay attached after TearDown, so only the first test in a process attaches
        // this one. Finding it by name takes a reference on the vfsops, which the other branch
        // gives back.
        if (vfs_getopsbyname("null") == nullptr) ASSERT_EQ(vfs_attach(&nullfs_vfsops), 0);
        else vfs_delref(&nullfs_vfsops);
    }
    void TearDown() override { vfs_opv_free(vfs_special_vnodeopv_descs); }

    // A layer mount of nullfs_vfsops over lower's root-less tree: the
    // record the mount routine would make, without a path lookup.
    static struct mount* layer_mount_over(struct mount* lower, int (*bypass)(void*) = layer_bypass,
                                          size_t size = sizeof(struct layer_mount)) {
        struct mount* mp = vfs_mountalloc(&nullfs_vfsops, nullptr);
        vfs_unbusy(mp, false, nullptr);
        // Whatever size is asked for, the layer_mount must stand at the front of the record, since
        // the code reads mnt_data as one. bypass_fixture frees exactly sizeof(struct layer_mount),
        // so it depends on the default size.
        auto* lmp = static_cast<struct layer_mount*>(kmem_zalloc(size, KM_SLEEPOK));
        lmp->layerm_vfs = lower;
        lmp->layerm_size = sizeof(struct layer_node);
        lmp->layerm_tag = VT_NULL;
        lmp->layerm_bypass = bypass;
        lmp->layerm_vnodeop_p = null_vnodeop_p;
        mp->mnt_data = lmp;
        vfs_getnewfsid(mp);
        return mp;
    }
};

// Two layer mounts share one lower mount. That lets a test put a layer vnode of another mount into
// an argument slot, and wrap the same lower vnode once for each mount. The fixture keeps its own
// reference on every vnode it names until TearDown.
struct bypass_fixture : vfs_env {
    struct mount* lower = nullptr;
    struct mount* m1 = nullptr;
    struct mount* m2 = nullptr;
    struct vnode* lowerA = nullptr;  // under layerA, on m1
    struct vnode* lowerB = nullptr;  // under layerB, on m2
    struct vnode* layerA = nullptr;
    struct vnode* layerB = nullptr;
    struct vnode* foreign = nullptr;  // a lower-type vnode, never mapped
    struct vnode* lowerR = nullptr;   // what an operation returns

    void SetUp() override {
        vfs_env::SetUp();
        for (auto& slot : recording_vector) slot = recording_op;
        lower = testfs::mount();
        ASSERT_EQ(testfs::get(lower, 1, &lowerA), 0);
        ASSERT_EQ(testfs::get(lower, 2, &lowerB), 0);
        ASSERT_EQ(testfs::get(lower, 3, &foreign), 0);
        ASSERT_EQ(testfs::get(lower, 4, &lowerR), 0);
        m1 = layer_mount_over(lower);
        m2 = layer_mount_over(lower);
        // layer_node_create uses up one reference on the lower vnode. The extra one taken here
        // pays for that, so the fixture still owns the reference from testfs::get that TearDown
        // releases.
        vref(lowerA);
        ASSERT_EQ(layer_node_create(m1, lowerA, &layerA), 0);
        vref(lowerB);
        ASSERT_EQ(layer_node_create(m2, lowerB, &layerB), 0);
        // The vectors are swapped only after the layer nodes exist, so setup runs on the real test
        // file system. foreign keeps its own vector: it is passed only in slots after the first,
        // and the bypass calls through the first slot's lower vnode.
        lowerA->v_op = lowerB->v_op = lowerR->v_op = recording_vector;
        lower_result = lowerR;
    }
    void TearDown() override {
        // The real operations go back before anything is flushed, because flushing and releasing
        // vnodes can call into them, and the recorder would neither do their work nor leave seen
        // alone.
        lowerA->v_op = lowerB->v_op = lowerR->v_op = testfs::vnodeop_p;
        for (struct mount* m : {m1, m2}) {
            // Layers go before the lower mount, since each layer node holds a reference on its
            // lower vnode. The flush is forced because layerA and layerB are still referenced, and
            // the mount record is freed only after its vnodes are gone.
            EXPECT_EQ(vflush(m, nullptr, FORCECLOSE), 0);
            kmem_free(m->mnt_data, sizeof(struct layer_mount));
            vfs_destroy(m);
        }
        for (struct vnode* vp : {lowerA, lowerB, foreign, lowerR}) vrele(vp);
        EXPECT_EQ(vflush(lower, nullptr, FORCECLOSE), 0);
        vfs_destroy(lower);
        vfs_env::TearDown();
    }
};

// Every descriptor, with the argument slots after the first holding in
// turn a layer vnode of another mount (mapped), a vnode of another type
// (passed) and NULL (passed).
TEST_F(bypass_fixture, EveryDescriptorMapsSlotsReleasesOncePerBitAndWrapsTheResult) {
    int checked = 0;
    bool r_wrapped = false;  // the layer vnode of lowerR, cached after its first wrap
    // Counting starts at 1 because slot 0 holds the default operation, which has no argument
    // record to build. A null entry ends the table.
    for (int k = 1; vfs_op_descs[k] != nullptr; k++) {
        const struct vnodeop_desc* d = vfs_op_descs[k];
        SCOPED_TRACE(d->vdesc_name);
        // This guard does not let a descriptor slip through unnoticed. The total at the end
        // expects three rounds for each operation after slot 0, so one skipped descriptor makes
        // the test fail.
        if (d->vdesc_vp_offsets == nullptr) continue;
        for (int pattern = 0; pattern < 3; pattern++) {
            // A raw, zeroed buffer stands for any argument record: the descriptor pointer comes
            // first, then vnodes at the offsets the descriptor names. Everything else, such as
            // credentials and component names, stays null.
            alignas(8) char rec[256] = {};
            memcpy(rec, &d, sizeof d);
            struct vnode* given[8] = {};
            int n = 0;
            for (; d->vdesc_vp_offsets[n] != VDESC_NO_OFFSET; n++) {
                struct vnode* kinds[3] = {layerB, foreign, nullptr};
                // Slot 0 is always layerA, because the bypass takes the mount and the lower vector
                // from it. For slots 1, 2 and 3, pattern 0 gives layerB, foreign, null; pattern 1
                // gives foreign, null, layerB; pattern 2 gives null, layerB, foreign. Each later
                // slot thus meets every kind once.
                given[n] = n == 0 ? layerA : kinds[(n - 1 + pattern) % 3];
                memcpy(rec + d->vdesc_vp_offsets[n], &given[n], sizeof given[n]);
            }
            struct vnode* result = nullptr;
            struct vnode** resultp = &result;
            if (d->vdesc_vpp_offset != VDESC_NO_OFFSET) memcpy(rec + d->vdesc_vpp_offset, &resultp, sizeof resultp);
            // The caller's reference for every slot the operation releases.
            for (int i = 0; i < n; i++)
                if ((d->vdesc_flags & (1 << i)) && given[i] != nullptr) vref(given[i]);
            struct vnode* all[] = {layerA, layerB, foreign, lowerA, lowerB, lowerR};
            unsigned before[6];
            // The counts are taken after the caller's references were added, so a released slot
            // must show as exactly one less than the number recorded here.
            for (int j = 0; j < 6; j++) before[j] = all[j]->v_usecount;
            lower_answer = 0;

            ASSERT_EQ(layer_bypass(rec), 0);

            ASSERT_EQ(seen.desc, d);
            for (int i = 0; i < n; i++) {
                struct vnode* want = given[i] == layerA ? lowerA : given[i] == layerB ? lowerB : given[i];
                EXPECT_EQ(seen.vps[i], want) << "slot " << i;
                struct vnode* now;
                // The slot is read back from the record, not from given: the bypass overwrites it
                // with the lower vnode for the call and must put the layer vnode back before it
                // returns.
                memcpy(&now, rec + d->vdesc_vp_offsets[i], sizeof now);
                EXPECT_EQ(now, given[i]) << "slot " << i << " restored";
            }
            for (int j = 0; j < 6; j++) {
                unsigned released = 0;
                for (int i = 0; i < n; i++)
                    if ((d->vdesc_flags & (1 << i)) && given[i] == all[j]) released++;
                // A slot with its release bit set costs the vnode the caller passed one reference,
                // while the lower vnode behind it must end where it began. With layerA in a
                // released slot, layerA goes from 3 to 2, say, and lowerA keeps its count.
                unsigned want = before[j] - released;
                // The first wrap of lowerR makes a layer node that keeps the reference the lower
                // operation gave, hence one more. Later wraps find the cached node and must drop
                // the surplus reference, so the count stays level.
                if (all[j] == lowerR && result != nullptr && !r_wrapped) want++;  // the new layer node's
                EXPECT_EQ(all[j]->v_usecount, want) << "vnode " << j;
            }
            if (d->vdesc_vpp_offset != VDESC_NO_OFFSET) {
                ASSERT_NE(result, nullptr);
                EXPECT_EQ(result->v_mount, m1);
                EXPECT_EQ(result->v_op, null_vnodeop_p);
                EXPECT_EQ(LAYERVPTOLOWERVP(result), lowerR);
                // Releasing the result leaves its layer node cached on m1, with its reference on
                // lowerR. This is why r_wrapped stays true for all later descriptors and patterns.
                vrele(result);
                r_wrapped = true;
            }
            checked++;
        }
    }
    EXPECT_EQ(checked, 3 * (VNODE_OPS_COUNT - 1));
}

TEST_F(bypass_fixture, AFailedLowerOperationWrapsNothingAndStillBalancesReferences) {
    alignas(8) char rec[256] = {};
    const struct vnodeop_desc* d = &vop_remove_desc;
    memcpy(rec, &d, sizeof d);
    // Remove releases both the directory and the file, so the caller brings a reference for each.
    vref(layerA);
    vref(layerB);
    memcpy(rec + d->vdesc_vp_offsets[0], &layerA, sizeof layerA);
    memcpy(rec + d->vdesc_vp_offsets[1], &layerB, sizeof layerB);
    // These counts include the references just added. Ending at a - 1 shows that the caller's
    // reference is consumed even though the operation failed, and an unchanged la shows that the
    // temporary reference on lowerA was consumed too, no more and no less.
    const unsigned a = layerA->v_usecount, la = lowerA->v_usecount;
    lower_answer = EIO;
    EXPECT_EQ(layer_bypass(rec), EIO);
    EXPECT_EQ(layerA->v_usecount, a - 1);
    EXPECT_EQ(lowerA->v_usecount, la);

    d = &vop_lookup_desc;
    memcpy(rec, &d, sizeof d);
    memcpy(rec + d->vdesc_vp_offsets[0], &layerA, sizeof layerA);
    struct vnode* result = nullptr;
    struct vnode** resultp = &result;
    memcpy(rec + d->vdesc_vpp_offset, &resultp, sizeof resultp);
    // Lookup releases nothing, so no reference is taken for it. The lower operation leaves the
    // result null with its error, and the bypass must pass EIO on without trying to wrap that
    // null.
    EXPECT_EQ(layer_bypass(rec), EIO);
    EXPECT_EQ(result, nullptr);
}

TEST_F(bypass_fixture, OneLayerVnodePerLowerVnodeAndMount) {
    struct vnode* again = nullptr;
    vref(lowerA);
    // The lower reference is used up even when an existing node is found, as here: the caller gets
    // a reference on layerA in exchange, and the vrele below returns that one.
    ASSERT_EQ(layer_node_create(m1, lowerA, &again), 0);
    EXPECT_EQ(again, layerA);
    vrele(again);
    struct vnode* other = nullptr;
    vref(lowerA);
    ASSERT_EQ(layer_node_create(m2, lowerA, &other), 0);
    EXPECT_NE(other, layerA);
    EXPECT_EQ(LAYERVPTOLOWERVP(other), lowerA);
    // Interlocked together with the lower vnode, the lower's type, no size.
    EXPECT_EQ(other->v_interlock, lowerA->v_interlock);
    EXPECT_EQ(other->v_type, lowerA->v_type);
    EXPECT_EQ(other->v_size, 0);
    // v_iflag is read under the interlock. Since the two vnodes share one interlock object, this
    // also holds lowerA's, so taking both in turn would hang.
    mutex_enter(other->v_interlock);
    EXPECT_EQ(other->v_iflag & (VI_LAYER | VI_INTERLOCK_SHARED), VI_LAYER | VI_INTERLOCK_SHARED);
    mutex_exit(other->v_interlock);
    vrele(other);
}

TEST(layer_vector, UmapReplacesExactlyFiveEntriesOfTheStandardVector) {
    const void* replaced[] = {&vop_default_desc, &vop_lookup_desc, &vop_getattr_desc, &vop_print_desc,
                              &vop_rename_desc};
    int differ = 0;
    // Entries are compared by position, so the two tables must list the same operations in the
    // same order. Each difference must be one of the five named operations, and the count of five
    // then shows that none of them was left at the standard implementation.
    for (int i = 0; i < LAYER_VNODEOP_ENTRIES; i++) {
        EXPECT_EQ(umap_vnodeop_entries[i].opve_op, layer_vnodeop_entries[i].opve_op);
        if (umap_vnodeop_entries[i].opve_impl != layer_vnodeop_entries[i].opve_impl) {
            differ++;
            EXPECT_NE(std::find(std::begin(replaced), std::end(replaced), umap_vnodeop_entries[i].opve_op),
                      std::end(replaced));
        }
    }
    EXPECT_EQ(differ, 5);
    EXPECT_EQ(layer_vnodeop_entries[LAYER_VNODEOP_ENTRIES - 1].opve_op, nullptr);
}

// ---- umap's maps and credentials.

TEST(umap_maps, FirstEntryDecidesEachWayAndMissesAreNoMap) {
    const uint32_t map[][2] = {{10, 100}, {10, 200}, {20, 100}, {30, UMAP_NOMAP}};
    EXPECT_EQ(umap_findid(10, map, 4), 100u);
    // Entries are pairs of upper id and lower id. Going up, lower id 100 stands in the first and
    // third entries, and the first wins, so 10 comes back and not 20. Going down, upper id 10
    // likewise gives 100 and not 200.
    EXPECT_EQ(umap_reverse_findid(100, map, 4), 10u);
    EXPECT_EQ(umap_findid(20, map, 4), 100u);
    EXPECT_EQ(umap_findid(99, map, 4), UMAP_NOMAP);
    EXPECT_EQ(umap_findid(10, map, 0), UMAP_NOMAP);
    // A count of zero or below means that no entry is looked at, so the answer is the same as for
    // a miss.
    EXPECT_EQ(umap_findid(10, map, -1), UMAP_NOMAP);
    // Lower id 200 is in the second entry, but with a count of 1 only the first is searched.
    // Entries beyond the count must not be found although they are in the array.
    EXPECT_EQ(umap_reverse_findid(200, map, 1), UMAP_NOMAP);  // beyond the count
}

// Just enough of a mount for umap_mapids, which reaches the maps through mnt_data. Both structures
// are members and not allocations, so nothing is freed. They start zeroed, which means empty maps
// until a test fills them.
struct umap_ids : ::testing::Test {
    struct mount m = {};
    struct umap_mount ump = {};
    void SetUp() override { m.mnt_data = &ump; }
};

TEST_F(umap_ids, EffectiveIdsAndGroupsMappedUnmappedBecomeNobodyRealIdsKept) {
    ump.info_nentries = 1;
    ump.info_mapdata[0][0] = 1000;
    ump.info_mapdata[0][1] = 5000;
    ump.info_gnentries = 1;
    ump.info_gmapdata[0][0] = 1000;
    ump.info_gmapdata[0][1] = 6000;
    kauth_cred_t c = kauth_test::cred_of(1000);
    const gid_t groups[] = {1000, 7, 8};
    ASSERT_EQ(kauth_cred_setgroups(c, groups, 3, static_cast<uid_t>(-1), UIO_SYSSPACE), 0);
    // The credential is changed in place. User 1000 becomes 5000 and group 1000 becomes 6000, both
    // as effective group and as the first supplementary one. Groups 7 and 8 have no entry and turn
    // into the nobody group, but are not dropped: the count stays 3.
    umap_mapids(&m, c);
    EXPECT_EQ(kauth_cred_geteuid(c), 5000u);
    EXPECT_EQ(kauth_cred_getegid(c), 6000u);
    EXPECT_EQ(kauth_cred_getuid(c), 1000u);
    EXPECT_EQ(kauth_cred_getgid(c), 1000u);
    ASSERT_EQ(kauth_cred_ngroups(c), 3u);
    EXPECT_EQ(kauth_cred_group(c, 0), 6000u);
    EXPECT_EQ(kauth_cred_group(c, 1), UMAP_NOBODY_GID);
    EXPECT_EQ(kauth_cred_group(c, 2), UMAP_NOBODY_GID);

    kauth_cred_t d = kauth_test::cred_of(42);
    // Only the user map is emptied. The group map still has its entry for 1000, so the user
    // becomes nobody through an empty map and the group through a miss in a filled one.
    ump.info_nentries = 0;
    umap_mapids(&m, d);
    EXPECT_EQ(kauth_cred_geteuid(d), UMAP_NOBODY_UID);
    EXPECT_EQ(kauth_cred_getegid(d), UMAP_NOBODY_GID);
    kauth_cred_free(c);
    kauth_cred_free(d);
    umap_mapids(&m, nullptr);  // no credential: nothing to map, no fault
}

// umap's bypass hands the lower operation a mapped copy and puts the
// caller's credential back.
TEST_F(bypass_fixture, UmapBypassMapsACopyAndRestoresTheCallersCredential) {
    auto* ump = static_cast<struct umap_mount*>(kmem_zalloc(sizeof(struct umap_mount), KM_SLEEPOK));
    // The layer_mount part is copied before the old record is freed. layerA already exists on m1
    // and finds its mount record through mnt_data, so the larger record must carry the same layer
    // fields at its front.
    memcpy(&ump->umapm_l, m1->mnt_data, sizeof ump->umapm_l);
    kmem_free(m1->mnt_data, sizeof(struct layer_mount));
    // TearDown frees a layer_mount's worth; give it one back afterwards.
    m1->mnt_data = ump;
    // umap_rename hands its call on through the mount's own bypass. That has to be umap_bypass, or
    // the source component's credential would reach the lower operation unmapped.
    ump->umapm_l.layerm_bypass = umap_bypass;
    ump->info_nentries = 1;
    ump->info_mapdata[0][0] = 1000;
    ump->info_mapdata[0][1] = 4242;
    kauth_cred_t c = kauth_test::cred_of(1000);
    lower_answer = 0;
    struct vop_access_args a;
    a.a_desc = &vop_access_desc;
    a.a_vp = layerA;
    a.a_mode = VREAD;
    a.a_cred = c;
    ASSERT_EQ(umap_bypass(&a), 0);
    EXPECT_EQ(seen.vps[0], lowerA);
    // A different pointer with the mapped id shows that the lower operation got a copy. The checks
    // after it show the other half: the argument record points at the caller's credential again,
    // and that credential still has user id 1000.
    EXPECT_NE(seen.cred, c);
    EXPECT_EQ(seen.cred_euid, 4242u);
    EXPECT_EQ(a.a_cred, c);
    EXPECT_EQ(kauth_cred_geteuid(c), 1000u);

    // Rename: the bypass maps the first component's credential, umap's
    // rename the second's; both come back.
    struct componentname fcn{}, tcn{};
    // Both components share one credential, so mapping it in place for the first would spoil the
    // second: 4242 has no entry and would map to nobody. Seeing 4242 for both shows that each was
    // mapped from the original.
    fcn.cred = tcn.cred = c;
    struct vop_rename_args r;
    r.a_desc = &vop_rename_desc;
    r.a_fdvp = layerA;
    r.a_fvp = layerA;
    r.a_fcnp = &fcn;
    r.a_tdvp = layerA;
    r.a_tvp = nullptr;
    r.a_tcnp = &tcn;
    // Three and not four: the source directory, the source file and the target directory are all
    // layerA, and the target file is null, so it has no reference to release.
    for (int i = 0; i < 3; i++) vref(layerA);  // the references rename releases
    ASSERT_EQ(umap_rename(&r), 0);
    EXPECT_EQ(seen.desc, &vop_rename_desc);
    EXPECT_EQ(seen.rename_euids[0], 4242u);
    EXPECT_EQ(seen.rename_euids[1], 4242u);
    EXPECT_EQ(fcn.cred, c);
    EXPECT_EQ(tcn.cred, c);
    kauth_cred_free(c);
    auto* plain = static_cast<struct layer_mount*>(kmem_zalloc(sizeof(struct layer_mount), KM_SLEEPOK));
    *plain = ump->umapm_l;
    kmem_free(ump, sizeof *ump);
    m1->mnt_data = plain;
}

// ---- Null and umap mounts over tmpfs, through their mount routines.

struct tmpfs_layers : vfs_env {
    vaddr_t kvm_start = 0, kvm_end = 0;
    struct mount* lower = nullptr;
    struct vnode* lroot = nullptr;  // tmpfs root, referenced, unlocked
    // Successful mounts in the order they were made. TearDown unmounts and destroys whatever is in
    // here, so a test that unmounts a mount itself must take it out.
    std::vector<struct mount*> layers;
    // Stands in for the process's current directory, set to the tmpfs root, so that relative
    // targets such as "." or "cov/sub" resolve inside the lower mount.
    struct cwdinfo cwdi = {};
    struct cwdinfo* saved_cwdi = nullptr;
    kauth_cred_t cred = nullptr;
    int saved_desired = 0;
    // Keeps the text that componentnames point to. A deque does not move its elements when it
    // grows at the end, so earlier c_str pointers stay valid; a vector could move short strings,
    // whose characters may lie inside the string object.
    std::deque<std::string> names;
    kauth_test::acting_as root_{kauth_test::kRoot};

    void SetUp() override {
        rnd_reset_for_test();
        rnd_init();
        // Per-CPU storage outlives a single test, so it is set up only if an earlier test has not
        // done so. The random generators are rebuilt for each test and depend on it, which is why
        // it comes before cprng_fast_init.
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
        uvm.page_init_done = false;  // each test boots its own physical memory
        // Page frames 0x100 up to 0x900, that is 0x800 or 2048 pages, all available. They must be
        // registered before uvm_page_init, which builds the page structures from the registered
        // segments.
        uvm_page_physload(0x100, 0x900, 0x100, 0x900, 0);
        uvm_page_init(&kvm_start, &kvm_end);
        uao_init();
        saved_desired = desiredvnodes;
        // Set before vfs_env::SetUp because the vnode tables are brought up there. The old value
        // is put back in TearDown, since this is a global that other tests see.
        desiredvnodes = 778;
        vfs_env::SetUp();
        for (struct vfsops* ops : {&tmpfs_vfsops, &umapfs_vfsops, &overlay_vfsops}) {
            if (vfs_getopsbyname(ops->vfs_name) == nullptr) ASSERT_EQ(vfs_attach(ops), 0);
            else vfs_delref(ops);
        }
        cred = kauth_test::cred_of(0);
        struct tmpfs_args a{};
        a.ta_version = TMPFS_ARGS_VERSION;
        a.ta_root_mode = 0777;
        size_t len = sizeof a;
        lower = vfs_mountalloc(&tmpfs_vfsops, nullptr);
        vfs_unbusy(lower, false, nullptr);
        // The mount is made by hand, so the local flag is set by hand too. The layer mounts take
        // it over from the lower mount, and a test below checks that.
        lower->mnt_flag |= MNT_LOCAL;
        ASSERT_EQ(lower->mnt_op->vfs_mount(lower, nullptr, &a, &len), 0);
        // vfs_root returns the root locked. The fixture unlocks it and keeps only the reference,
        // because target lookups and the layers' own roots need that same lock.
        ASSERT_EQ(lower->mnt_op->vfs_root(lower, &lroot), 0);
        (void)VOP_UNLOCK(lroot);
        rw_init(&cwdi.dirs_lock);
        // The current directory holds its own reference, apart from the one in lroot. TearDown
        // releases the two separately.
        vref(lroot);
        cwdi.cwd_dir = lroot;
        cwdi.share_count = 1;
        saved_cwdi = curlwp->l_proc->p_cwdi;
        curlwp->l_proc->p_cwdi = &cwdi;
    }
    void TearDown() override {
        // Newest first, and all before tmpfs, since layer nodes hold references on tmpfs vnodes.
        // The unmount is forced so that vnodes still held after a failed assertion do not block
        // the rest of the cleanup.
        for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
            EXPECT_EQ((*it)->mnt_op->vfs_unmount(*it, MNT_FORCE), 0);
            vfs_destroy(*it);
        }
        curlwp->l_proc->p_cwdi = saved_cwdi;
        vrele(cwdi.cwd_dir);
        rw_destroy(&cwdi.dirs_lock);
        vrele(lroot);
        EXPECT_EQ(lower->mnt_op->vfs_unmount(lower, MNT_FORCE), 0);
        vfs_destroy(lower);
        kauth_cred_free(cred);
        vfs_env::TearDown();
        desiredvnodes = saved_desired;
        percpu_free(cprng_fast_percpu, sizeof(cprng_fast_cpu));
        cprng_fast_percpu = nullptr;
        cprng_strong_destroy(kern_cprng);
        kern_cprng = nullptr;
        host::softints_reset();
        rnd_reset_for_test();
    }

    // A null mount of target (relative to the tmpfs root); 0 or its error.
    int mount_null(const char* target, struct mount** out, int flags = 0, size_t len = sizeof(struct layer_args)) {
        struct layer_args a{};
        a.la_target = const_cast<char*>(target);
        return mount_with(&nullfs_vfsops, &a, len, flags, out);
    }
    int mount_umap(struct umap_args* a, struct mount** out, size_t len = sizeof(struct umap_args)) {
        return mount_with(&umapfs_vfsops, a, len, 0, out);
    }
    // Calls the mount routine directly, without a covered directory. On failure the mount is
    // destroyed at once and *out is left untouched; on success it joins layers, which hands its
    // cleanup to TearDown.
    int mount_with(struct vfsops* ops, void* args, size_t len, int flags, struct mount** out) {
        struct mount* m = vfs_mountalloc(ops, nullptr);
        vfs_unbusy(m, false, nullptr);
        // Flags go in before the call because the mount routine acts on them: MNT_UPDATE changes
        // what is being asked, and MNT_RDONLY must hold from the first operation.
        m->mnt_flag |= flags;
        const int error = m->mnt_op->vfs_mount(m, "/mnt", args, &len);
        if (error != 0) {
            vfs_destroy(m);
            return error;
        }
        layers.push_back(m);
        if (out != nullptr) *out = m;
        return 0;
    }
    struct vnode* root_of(struct mount* m) {  // locked, referenced
        struct vnode* vp = nullptr;
        EXPECT_EQ(m->mnt_op->vfs_root(m, &vp), 0);
        return vp;
    }
    struct componentname cn(const std::string& name, uint32_t op, kauth_cred_t c = nullptr) {
        struct componentname n{};
        n.op = op;
        n.flags = NL_LAST;
        n.cred = c != nullptr ? c : cred;
        n.name = names.emplace_back(name).c_str();
        n.namelen = name.size();
        return n;
    }
    // dvp locked; the new vnode referenced and unlocked.
    int make(struct vnode* dvp, const std::string& name, enum vtype type, struct vnode** vpp,
             kauth_cred_t c = nullptr) {
        struct componentname n = cn(name, NL_OP_CREATE, c);
        struct vattr va;
        vattr_null(&va);
        va.va_type = type;
        va.va_mode = type == VDIR ? 0755 : 0644;
        // Only a character device gets a device number. For the other types the field stays at
        // VNOVAL, meaning not given.
        va.va_rdev = type == VCHR ? 0x0203 : static_cast<uint64_t>(VNOVAL);
        switch (type) {
        case VDIR: return VOP_MKDIR(dvp, vpp, &n, &va);
        case VREG: return VOP_CREATE(dvp, vpp, &n, &va);
        // FIFOs and character devices both come through here.
        default: return VOP_MKNOD(dvp, vpp, &n, &va);
        }
    }
    int lookup(struct vnode* dvp, const std::string& name, struct vnode** vpp, uint32_t op = NL_OP_LOOKUP) {
        struct componentname n = cn(name, op);
        return VOP_LOOKUP(dvp, vpp, &n);
    }
    // The number of files tmpfs itself holds. It tells whether a removed file was really freed,
    // which a failed name lookup alone would not show.
    uint64_t lower_nodes() { return VFS_TO_TMPFS(lower)->tm_nodes_cnt; }
};

TEST_F(tmpfs_layers, DotIsTheSameLayerDirectoryAndEachMountHasItsOwnVnodes) {
    struct vnode* ld;
    (void)vn_lock(lroot, LK_EXCLUSIVE | LK_RETRY);
    ASSERT_EQ(make(lroot, "d", VDIR, &ld), 0);
    struct vnode* lf;
    ASSERT_EQ(make(lroot, "f", VREG, &lf), 0);
    (void)VOP_UNLOCK(lroot);
    vrele(ld);
    vrele(lf);

    struct mount *m1, *m2;
    ASSERT_EQ(mount_null(".", &m1), 0);
    ASSERT_EQ(mount_null(".", &m2), 0);
    EXPECT_EQ(m1->mnt_flag & MNT_LOCAL, MNT_LOCAL);
    struct vnode* r1 = root_of(m1);
    EXPECT_EQ(r1->v_vflag & VV_ROOT, VV_ROOT);
    const unsigned refs = r1->v_usecount;
    struct vnode* dot = nullptr;
    // The lower file system answers "." with the directory it was asked on. The layer must
    // recognise that and return its own vnode with exactly one more reference, without wrapping or
    // locking it again.
    ASSERT_EQ(lookup(r1, ".", &dot), 0);
    EXPECT_EQ(dot, r1);
    EXPECT_EQ(r1->v_usecount, refs + 1);
    vrele(dot);

    struct vnode *a = nullptr, *b = nullptr;
    ASSERT_EQ(lookup(r1, "f", &a), 0);
    ASSERT_EQ(lookup(r1, "f", &b), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->v_tag, VT_NULL);
    // r1 must be unlocked before m2's root is fetched. Both roots lie over the tmpfs root and use
    // its lock, so root_of(m2) would otherwise wait for a lock this thread holds.
    vput(r1);
    struct vnode* r2 = root_of(m2);
    struct vnode* c = nullptr;
    ASSERT_EQ(lookup(r2, "f", &c), 0);
    EXPECT_NE(c, a);
    EXPECT_EQ(LAYERVPTOLOWERVP(c), LAYERVPTOLOWERVP(a));
    vput(r2);
    for (struct vnode* vp : {a, b, c}) vrele(vp);
}

TEST_F(tmpfs_layers, RemovalThroughTheLayerRecyclesAtOnceSoTheLowerFileIsFreed) {
    struct mount* m;
    ASSERT_EQ(mount_null(".", &m), 0);
    struct vnode* r = root_of(m);
    const uint64_t nodes = lower_nodes();
    struct vnode* f = nullptr;
    ASSERT_EQ(make(r, "gone", VREG, &f), 0);
    EXPECT_EQ(f->v_mount, m);  // the created vnode comes back wrapped
    EXPECT_EQ(lower_nodes(), nodes + 1);
    struct vnode* kept = nullptr;
    ASSERT_EQ(make(r, "kept", VREG, &kept), 0);
    vrele(kept);

    struct componentname n = cn("gone", NL_OP_DELETE);
    struct vnode* again = nullptr;
    ASSERT_EQ(lookup(r, "gone", &again, NL_OP_DELETE), 0);
    EXPECT_EQ(again, f);
    // The extra reference must go before the removal. VOP_REMOVE then drops the last one on f, and
    // that is what makes the layer recycle the vnode at once.
    vrele(again);
    // VOP_REMOVE unlocks the directory and consumes a reference to it. This extra one keeps r
    // valid for the steps that follow.
    vref(r);
    (void)vn_lock(f, LK_EXCLUSIVE | LK_RETRY);
    ASSERT_EQ(VOP_REMOVE(r, f, &n), 0);  // consumes r's extra reference and f's
    (void)vn_lock(r, LK_EXCLUSIVE | LK_RETRY);
    // The layer vnode went with its last reference, and the lower file with it.
    EXPECT_EQ(lower_nodes(), nodes + 1);
    // The file never removed keeps its layer vnode cached.
    struct vnode* k2 = nullptr;
    ASSERT_EQ(lookup(r, "kept", &k2), 0);
    EXPECT_EQ(k2, kept);
    vrele(k2);
    vput(r);
}

// One case of the rule table. The text in what is more than a label: the test picks both the
// operation and the file from its words, so rewording a row can change what it tests.
struct rule_row {
    const char* what;
    int mnt_flag;
    int expect;
};

TEST_F(tmpfs_layers, ReadOnlyAndNodevRulesAnswerBeforeTheLowerFileSystem) {
    (void)vn_lock(lroot, LK_EXCLUSIVE | LK_RETRY);
    struct vnode *lf, *lfifo, *ldev, *ld;
    ASSERT_EQ(make(lroot, "f", VREG, &lf), 0);
    ASSERT_EQ(make(lroot, "p", VFIFO, &lfifo), 0);
    ASSERT_EQ(make(lroot, "c", VCHR, &ldev), 0);
    ASSERT_EQ(make(lroot, "d", VDIR, &ld), 0);
    (void)VOP_UNLOCK(lroot);
    for (struct vnode* vp : {lf, lfifo, ldev, ld}) vrele(vp);

    const rule_row rows[] = {
        {"create a new name", MNT_RDONLY, EROFS},
        {"delete a name", MNT_RDONLY, EROFS},
        {"chmod", MNT_RDONLY, EROFS},
        {"truncate a FIFO", MNT_RDONLY, 0},
        {"truncate a directory", 0, EISDIR},
        {"truncate a file", MNT_RDONLY, EROFS},
        {"write access", MNT_RDONLY, EROFS},
        {"read access", MNT_RDONLY, 0},
        {"open a device", MNT_NODEV, ENXIO},
    };
    for (const rule_row& row : rows) {
        SCOPED_TRACE(row.what);
        struct mount* m;
        ASSERT_EQ(mount_null(".", &m, row.mnt_flag), 0);
        struct vnode* r = root_of(m);
        const std::string w = row.what;
        // "truncate a FIFO" picks p, "truncate a directory" picks d, "open a device" picks c, and
        // a text with none of these words, such as "chmod", falls to the plain file f.
        const char* name = w.find("FIFO") != std::string::npos        ? "p"
                           : w.find("directory") != std::string::npos ? "d"
                           : w.find("device") != std::string::npos    ? "c"
                                                                      : "f";
        int error;
        if (w == "create a new name") {
            struct vnode* vp = nullptr;
            error = lookup(r, "new", &vp, NL_OP_CREATE);
            EXPECT_EQ(vp, nullptr);
        } else if (w == "delete a name") {
            // Starts as a junk non-null pointer, so the check below proves that a refused lookup
            // stores null and does not merely leave the variable alone.
            struct vnode* vp = reinterpret_cast<struct vnode*>(1);
            error = lookup(r, "f", &vp, NL_OP_DELETE);
            EXPECT_EQ(vp, nullptr);
        } else {
            struct vnode* vp = nullptr;
            ASSERT_EQ(lookup(r, name, &vp), 0);
            (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
            struct vattr va;
            vattr_null(&va);
            if (w == "chmod") {
                va.va_mode = 0600;
                error = VOP_SETATTR(vp, &va, cred);
            } else if (w.rfind("truncate", 0) == 0) {
                // All other attributes stay unset from vattr_null, so only the size rule can
                // decide. A FIFO has no stored size to change and succeeds even on a read-only
                // mount, a directory gives EISDIR even on a writable one, and a file gives EROFS.
                va.va_size = 0;
                error = VOP_SETATTR(vp, &va, cred);
            } else if (w == "write access") {
                error = VOP_ACCESS(vp, VWRITE, cred);
            } else if (w == "read access") {
                error = VOP_ACCESS(vp, VREAD, cred);
            } else {
                error = VOP_OPEN(vp, FREAD, cred);
            }
            vput(vp);
        }
        EXPECT_EQ(error, row.expect);
        // Must come before the next round: every row's mount has the same lower root, so the next
        // root_of would wait on this lock.
        vput(r);
    }
}

TEST_F(tmpfs_layers, MountArgumentsAndGetargs) {
    struct mount* m = nullptr;
    EXPECT_EQ(mount_null(".", &m, 0, sizeof(struct layer_args) - 1), EINVAL);
    // These failing mounts leave m null and add nothing to layers, so the successful mount further
    // down starts from a clean state.
    EXPECT_EQ(mount_null(".", &m, MNT_UPDATE), EOPNOTSUPP);
    EXPECT_EQ(mount_null("nothere", &m), ENOENT);
    ASSERT_EQ(mount_null(".", &m), 0);
    EXPECT_STREQ(m->mnt_stat.f_mntonname, "/mnt");
    EXPECT_STREQ(m->mnt_stat.f_fstypename, "null");
    struct layer_args back;
    // A non-null junk value, so that finding null afterwards shows that the routine wrote the
    // field. With MNT_GETARGS set, the same mount entry reports the arguments and does not mount;
    // the flag is cleared again so later calls are ordinary ones.
    back.la_target = reinterpret_cast<char*>(1);
    size_t len = sizeof back;
    m->mnt_flag |= MNT_GETARGS;
    EXPECT_EQ(m->mnt_op->vfs_mount(m, "/mnt", &back, &len), 0);
    m->mnt_flag &= ~MNT_GETARGS;
    EXPECT_EQ(back.la_target, nullptr);
    EXPECT_EQ(len, sizeof(struct layer_args));
}

TEST_F(tmpfs_layers, RootIsEinvalOnceReclaimedAndStatvfsIsTheLowersWithOwnIdentity) {
    struct mount* m;
    ASSERT_EQ(mount_null(".", &m), 0);
    struct statvfs ls{}, ms{};
    ASSERT_EQ(VFS_STATVFS(lower, &ls), 0);
    ASSERT_EQ(VFS_STATVFS(m, &ms), 0);
    EXPECT_EQ(ms.f_blocks, ls.f_blocks);
    EXPECT_EQ(ms.f_bsize, ls.f_bsize);
    EXPECT_EQ(ms.f_files, ls.f_files);
    EXPECT_EQ(ms.f_namemax, ls.f_namemax);
    EXPECT_EQ(ms.f_fsidx[0], m->mnt_stat.f_fsidx[0]);
    EXPECT_NE(ms.f_fsidx[0], ls.f_fsidx[0]);
    EXPECT_STREQ(ms.f_fstypename, "null");

    struct vnode* r = root_of(m);
    struct vattr va;
    ASSERT_EQ(VOP_GETATTR(r, &va, cred), 0);
    // f_fsidx[0] is taken as a signed 32-bit number and sign-extended to 64 bits. An id of
    // 0x80000001, for example, is expected as 0xffffffff80000001; comparing without the casts
    // would fail for ids with the top bit set.
    EXPECT_EQ(va.va_fsid, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(m->mnt_stat.f_fsidx[0]))));
    (void)VOP_UNLOCK(r);
    // The vnode has to be unlocked before vgone. After it the mount is still there but has no
    // root, and asking for one must give EINVAL and store null over the junk pointer below.
    vgone(r);  // consumes the reference root_of gave
    struct vnode* none = reinterpret_cast<struct vnode*>(1);
    EXPECT_EQ(m->mnt_op->vfs_root(m, &none), EINVAL);
    EXPECT_EQ(none, nullptr);
}

TEST_F(tmpfs_layers, FileHandlesAreTheLowersAndComeBackWrapped) {
    struct mount* m;
    ASSERT_EQ(mount_null(".", &m), 0);
    struct vnode* r = root_of(m);
    struct vnode* f = nullptr;
    ASSERT_EQ(make(r, "h", VREG, &f), 0);
    alignas(8) char lfh[64] = {}, mfh[64] = {};
    // The lengths work both ways: the buffer's capacity goes in and the handle's real size comes
    // out. They are compared before the memcmp, which covers only that size.
    size_t llen = sizeof lfh, mlen = sizeof mfh;
    ASSERT_EQ(VFS_VPTOFH(LAYERVPTOLOWERVP(f), reinterpret_cast<struct fid*>(lfh), &llen), 0);
    ASSERT_EQ(VFS_VPTOFH(f, reinterpret_cast<struct fid*>(mfh), &mlen), 0);
    ASSERT_EQ(llen, mlen);
    EXPECT_EQ(memcmp(lfh, mfh, llen), 0);
    struct vnode* back = nullptr;
    ASSERT_EQ(VFS_FHTOVP(m, reinterpret_cast<struct fid*>(mfh), &back), 0);
    // The handle names the lower file, so the layer must wrap what the lower file system finds. As
    // f is still referenced, that gives the same layer vnode, now locked, and vput and vrele drop
    // the two references.
    EXPECT_EQ(back, f);
    EXPECT_EQ(VOP_ISLOCKED(back), LK_EXCLUSIVE);
    vput(back);
    vrele(f);
    vput(r);
}

// A mount on a directory of a layer asks for the directory's owner with
// it locked: through the layer vnode, whose lock is the lower one's.
TEST_F(tmpfs_layers, TheOwnerOfALockedLayerDirectoryIsReadWithoutLockingAgain) {
    struct mount* m;
    ASSERT_EQ(mount_null(".", &m), 0);
    struct vnode* r = root_of(m);
    // A value that differs from the expected 0, so the check shows that the owner was really
    // stored. If the call locked r again, this thread would wait for itself and the test would
    // hang.
    uid_t owner = 12345;
    EXPECT_EQ(secmodel_vnode_owner(r, cred, &owner), 0);
    EXPECT_EQ(owner, 0u);
    EXPECT_EQ(VOP_ISLOCKED(r), LK_EXCLUSIVE);
    vput(r);
}

// Overlay's lower root is the covered directory, which the mount call
// holds locked.
TEST_F(tmpfs_layers, OverlayWrapsTheLockedCoveredDirectoryAndShowsItsContents) {
    (void)vn_lock(lroot, LK_EXCLUSIVE | LK_RETRY);
    struct vnode* ld;
    ASSERT_EQ(make(lroot, "under", VDIR, &ld), 0);
    (void)VOP_UNLOCK(lroot);
    (void)vn_lock(ld, LK_EXCLUSIVE | LK_RETRY);
    struct vnode* old;
    ASSERT_EQ(make(ld, "old", VREG, &old), 0);
    vrele(old);
    struct mount* m = vfs_mountalloc(&overlay_vfsops, ld);
    vfs_unbusy(m, false, nullptr);
    struct layer_args a{};
    // Nothing named "over" exists in the tmpfs root. Overlay takes its lower root from the covered
    // vnode and uses this string only as the name shown in f_mntfromname.
    a.la_target = const_cast<char*>("over");
    size_t len = sizeof a;
    ASSERT_EQ(m->mnt_op->vfs_mount(m, "/mnt", &a, &len), 0);  // ld stays locked
    layers.push_back(m);
    EXPECT_EQ(VOP_ISLOCKED(ld), LK_EXCLUSIVE);
    (void)VOP_UNLOCK(ld);
    // ld was unlocked first because the overlay root uses ld's lock. The same holds in reverse
    // below: r is put before ld is locked again.
    struct vnode* r = root_of(m);
    EXPECT_EQ(LAYERVPTOLOWERVP(r), ld);
    EXPECT_EQ(r->v_tag, VT_OVERLAY);
    struct vnode* seen = nullptr;
    ASSERT_EQ(lookup(r, "old", &seen), 0);
    EXPECT_EQ(seen->v_mount, m);
    vrele(seen);
    struct vnode* made = nullptr;
    ASSERT_EQ(make(r, "new", VREG, &made), 0);
    vrele(made);
    vput(r);
    (void)vn_lock(ld, LK_EXCLUSIVE | LK_RETRY);
    struct vnode* below = nullptr;
    EXPECT_EQ(lookup(ld, "new", &below), 0);  // created through the overlay, found below
    if (below != nullptr) vrele(below);
    vput(ld);
    EXPECT_STREQ(m->mnt_stat.f_mntfromname, "over");
}

// A null mount's target reached through the directory the mount covers,
// which the mount call holds locked: the covered directory itself and one
// below it.
TEST_F(tmpfs_layers, NullTargetsThroughTheLockedCoveredDirectory) {
    (void)vn_lock(lroot, LK_EXCLUSIVE | LK_RETRY);
    struct vnode* ld;
    ASSERT_EQ(make(lroot, "cov", VDIR, &ld), 0);
    (void)VOP_UNLOCK(lroot);
    (void)vn_lock(ld, LK_EXCLUSIVE | LK_RETRY);
    struct vnode* sub;
    ASSERT_EQ(make(ld, "sub", VDIR, &sub), 0);
    // The first target is the locked directory itself, and the second has to pass through it. If
    // the mount's path lookup tried to lock ld again, either case would hang and not fail.
    const struct {
        const char* target;
        struct vnode* lower;
    } cases[] = {{"cov", ld}, {"cov/sub", sub}};
    for (const auto& c : cases) {
        struct mount* m = vfs_mountalloc(&nullfs_vfsops, ld);
        vfs_unbusy(m, false, nullptr);
        struct layer_args a{};
        a.la_target = const_cast<char*>(c.target);
        size_t len = sizeof a;
        ASSERT_EQ(m->mnt_op->vfs_mount(m, "/mnt", &a, &len), 0) << c.target;
        layers.push_back(m);
        EXPECT_EQ(VOP_ISLOCKED(ld), LK_EXCLUSIVE) << c.target;
        (void)VOP_UNLOCK(ld);
        struct vnode* r = root_of(m);
        EXPECT_EQ(LAYERVPTOLOWERVP(r), c.lower) << c.target;
        vput(r);
        (void)vn_lock(ld, LK_EXCLUSIVE | LK_RETRY);
    }
    vrele(sub);
    vput(ld);
}

TEST_F(tmpfs_layers, UnmountWithoutForceRefusesWhileTheLayerIsInUse) {
    struct mount* m;
    ASSERT_EQ(mount_null(".", &m), 0);
    struct vnode* r = root_of(m);
    struct vnode* f = nullptr;
    ASSERT_EQ(make(r, "busy", VREG, &f), 0);
    // r is still locked and referenced here, and the refusal must leave the mount fully usable, as
    // the later steps go on with the same mount.
    EXPECT_EQ(m->mnt_op->vfs_unmount(m, 0), EBUSY);  // the root is held
    vput(r);
    EXPECT_EQ(m->mnt_op->vfs_unmount(m, 0), EBUSY);  // a file is held
    vrele(f);
    EXPECT_EQ(m->mnt_op->vfs_unmount(m, 0), 0);
    EXPECT_EQ(m->mnt_data, nullptr);
    // m is the last entry, and it is already unmounted. Left in the list, TearDown would unmount
    // and destroy it a second time.
    layers.pop_back();
    vfs_destroy(m);
}

// ---- umap mounts over tmpfs.

TEST_F(tmpfs_layers, UmapMapSizesGetargsAndTarget) {
    // One entry more than each limit, 64 users and 16 groups, so that the rejected counts of 65
    // and 17 still describe arrays that exist in full.
    static uint32_t umap[65][2], gmap[17][2];
    struct umap_args a{};
    a.umap_target = const_cast<char*>(".");
    a.umap_mapdata = umap;
    a.umap_gmapdata = gmap;
    struct mount* m = nullptr;
    const struct {
        uint32_t users, groups;
        int expect;
    } rows[] = {{65, 0, EINVAL}, {0, 17, EINVAL}, {64, 16, 0}};
    // The order matters: the last row is the one that succeeds. It sets m, and its counts of 64
    // and 16 are what the argument query below must report.
    for (const auto& row : rows) {
        a.umap_nentries = row.users;
        a.umap_gnentries = row.groups;
        EXPECT_EQ(mount_umap(&a, &m), row.expect) << row.users << "/" << row.groups;
    }
    EXPECT_EQ(mount_umap(&a, &m, sizeof a - 1), EINVAL);
    struct umap_args back{};
    back.umap_target = const_cast<char*>("x");
    size_t len = sizeof back;
    m->mnt_flag |= MNT_GETARGS;
    ASSERT_EQ(m->mnt_op->vfs_mount(m, "/mnt", &back, &len), 0);
    m->mnt_flag &= ~MNT_GETARGS;
    EXPECT_EQ(back.umap_target, nullptr);
    EXPECT_EQ(back.umap_nentries, 64u);
    EXPECT_EQ(back.umap_gnentries, 16u);
    EXPECT_EQ(len, sizeof(struct umap_args));

    // The target must be a directory; the mount asks for the umap right.
    (void)vn_lock(lroot, LK_EXCLUSIVE | LK_RETRY);
    struct vnode* f;
    ASSERT_EQ(make(lroot, "plain", VREG, &f), 0);
    (void)VOP_UNLOCK(lroot);
    vrele(f);
    a.umap_target = const_cast<char*>("plain");
    // With both counts at zero the maps cannot be the reason for a refusal, so the EINVAL comes
    // from the target being a plain file.
    a.umap_nentries = a.umap_gnentries = 0;
    EXPECT_EQ(mount_umap(&a, &m), EINVAL);
    a.umap_target = const_cast<char*>(".");
    // The refusal lasts until the end of the test body, so it comes last; earlier it would have
    // turned the other mounts into EPERM. The target is set back to a valid directory so that only
    // the missing right can cause the error.
    kauth_test::refusing no(KAUTH_SYSTEM_MOUNT, KAUTH_REQ_SYSTEM_MOUNT_UMAP);
    EXPECT_EQ(mount_umap(&a, &m), EPERM);
}

// Files created through umap land with the mapped owner below, and
// getattr maps owners back; owners without an entry show as nobody.
TEST_F(tmpfs_layers, UmapCreatesAsTheMappedUserAndReportsOwnersBack) {
    // Two upper users share lower id 5000. Going down there is no doubt, but going up only the
    // order decides, so a file owned by 5000 shows as 1000 even if 1001 made it.
    static uint32_t umap[2][2] = {{1000, 5000}, {1001, 5000}};
    static uint32_t gmap[1][2] = {{1000, 6000}};
    struct umap_args a{};
    a.umap_target = const_cast<char*>(".");
    a.umap_nentries = 2;
    a.umap_gnentries = 1;
    a.umap_mapdata = umap;
    a.umap_gmapdata = gmap;
    struct mount* m;
    ASSERT_EQ(mount_umap(&a, &m), 0);
    struct vnode* r = root_of(m);
    kauth_cred_t user = kauth_test::cred_of(1000);
    struct vnode* f = nullptr;
    ASSERT_EQ(make(r, "mine", VREG, &f, user), 0);
    struct vattr lva, uva;
    (void)vn_lock(f, LK_EXCLUSIVE | LK_RETRY);
    // The lower vnode is read directly while only f is locked. That is enough, because a layer
    // vnode and its lower vnode share one lock.
    ASSERT_EQ(VOP_GETATTR(LAYERVPTOLOWERVP(f), &lva, cred), 0);
    ASSERT_EQ(VOP_GETATTR(f, &uva, user), 0);
    vput(f);
    EXPECT_EQ(lva.va_uid, 5000u);
    EXPECT_EQ(uva.va_uid, 1000u);  // the first entry with lower id 5000

    (void)VOP_UNLOCK(r);  // its lock is the lower root's
    (void)vn_lock(lroot, LK_EXCLUSIVE | LK_RETRY);
    kauth_cred_t other = kauth_test::cred_of(77);
    struct vnode* lo;
    // Made directly in tmpfs, so the owner stays 77 below. No entry has 77 as its lower id, and
    // the mapping back therefore shows nobody for user and group alike.
    ASSERT_EQ(make(lroot, "theirs", VREG, &lo, other), 0);
    (void)VOP_UNLOCK(lroot);
    (void)vn_lock(r, LK_EXCLUSIVE | LK_RETRY);
    vrele(lo);
    struct vnode* t = nullptr;
    ASSERT_EQ(lookup(r, "theirs", &t), 0);
    (void)vn_lock(t, LK_EXCLUSIVE | LK_RETRY);
    ASSERT_EQ(VOP_GETATTR(t, &uva, user), 0);
    vput(t);
    EXPECT_EQ(uva.va_uid, UMAP_NOBODY_UID);
    EXPECT_EQ(uva.va_gid, UMAP_NOBODY_GID);
    vput(r);
    kauth_cred_free(user);
    kauth_cred_free(other);
}

}  // namespace
