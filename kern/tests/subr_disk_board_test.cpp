// The disk layer's nodes as a user program reads them on the board:
// hw.disknames, hw.iostatnames, hw.iostats and kern.bufq.strategies
// through __sysctl with the result in a page lent to user mode, the
// elevator's order in the ARM build, and the user records' sizes.
// Board only.

#include <machine/cpu.h>

#include "arch/arm/tests/user_window.h"
#include "kern/tests/sysctl_test_support.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/disk.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/iostat.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

using ktest_user::user_window;

// Name, length and result share one aligned page, so a single user_window covers every pointer the
// call gets. The alignment also rounds the size up to whole pages, so no other variable lies in
// the lent memory.
struct alignas(4096) user_page {
    int name[CTL_MAXNAME];
    size_t oldlen;
    char old[3072];
};
user_page upage;

// Needs an open user_window on upage. The 0x5a fill marks bytes the call did not write, and oldlen
// goes in as the room offered and comes back as the length reported. A path can have at most
// CTL_MAXNAME parts.
int user_sysctl(const int* path, u_int len, size_t room) {
    memcpy(upage.name, path, len * sizeof(int));
    memset(upage.old, 0x5a, sizeof upage.old);
    upage.oldlen = room;
    const struct sys___sysctl_args a = {upage.name, len, upage.old, &upage.oldlen, nullptr, 0};
    register_t rv = 0;
    return sys___sysctl(curlwp, &a, &rv);
}

// A null result pointer with length 0 asks only for the size, which comes back in upage.oldlen.
int user_size(const int* path, u_int len) {
    memcpy(upage.name, path, len * sizeof(int));
    upage.oldlen = 0;
    const struct sys___sysctl_args a = {upage.name, len, nullptr, &upage.oldlen, nullptr, 0};
    register_t rv = 0;
    return sys___sysctl(curlwp, &a, &rv);
}

const struct dkdriver board_driver = {nullptr, nullptr};

}  // namespace

KTEST(disk, hw_nodes_through_user_copies) {
    KT_ASSERT_TRUE(curlwp != nullptr && curlwp->l_addr != nullptr);
    // Tests run before start-up reaches these steps: make the nodes as
    // steps 22 and 43 will.
    sysctl_basenode_init();
    iostat_init();
    user_window w(&upage);
    KT_ASSERT_TRUE(w.ok());

    // Records of disks attached before this test stay in front of ours.
    const int disknames[] = {6, HW_DISKNAMES};
    const int names[] = {6, HW_IOSTATNAMES};
    // An empty list stores nothing, not even a NUL: the length tells.
    KT_ASSERT_EQ(user_sysctl(disknames, 2, sizeof upage.old), 0);
    upage.old[upage.oldlen] = '\0';
    char disks_before[128];
    strlcpy(disks_before, upage.old, sizeof disks_before);
    KT_ASSERT_EQ(user_sysctl(names, 2, sizeof upage.old), 0);
    upage.old[upage.oldlen] = '\0';
    char all_before[128];
    strlcpy(all_before, upage.old, sizeof all_before);
    const size_t nbefore = static_cast<size_t>(iostat_count);
    // Bounds the 200-byte slots used below: ten earlier records and three new ones take 2600 of
    // the 3072 bytes.
    KT_ASSERT_LE(nbefore, 10u);

    static struct disk d0, d1;
    disk_init(&d0, "tdk0", &board_driver);
    disk_init(&d1, "tdk1", &board_driver);
    disk_attach(&d0);
    int owner = 0;
    // Allocated between the two disks, so the lists show both the order of attachment and that
    // hw.disknames leaves a tape out.
    struct iostat_entry* tape = iostat_alloc(IOSTAT_TAPE, &owner, "tst0");
    disk_attach(&d1);
    disk_busy(&d1);
    // A finished write of 8192 bytes. The disk is then made busy again and left so, which gives
    // the record one transfer and a busy count of 1 at the same time.
    disk_unbusy(&d1, 8192, 0);
    disk_busy(&d1);

    char want[160];
    snprintf(want, sizeof want, "%s%stdk0 tdk1", disks_before, disks_before[0] != '\0' ? " " : "");
    KT_EXPECT_EQ(user_sysctl(disknames, 2, sizeof upage.old), 0);
    KT_EXPECT_STREQ(upage.old, want);
    KT_EXPECT_EQ(upage.oldlen, strlen(want));
    KT_EXPECT_EQ(user_size(disknames, 2), 0);
    // The size query counts the NUL, while the length after a copy does not: for tdk0 tdk1 alone
    // they are 10 and 9.
    KT_EXPECT_EQ(upage.oldlen, strlen(want) + 1);

    snprintf(want, sizeof want, "%s%stdk0 tst0 tdk1", all_before, all_before[0] != '\0' ? " " : "");
    KT_EXPECT_EQ(user_sysctl(names, 2, sizeof upage.old), 0);
    KT_EXPECT_STREQ(upage.old, want);
    // A short room: the names that fit, each whole.
    KT_EXPECT_EQ(user_sysctl(names, 2, strlen(want) - 2), 0);
    want[strlen(want) - 5] = '\0';
    KT_EXPECT_STREQ(upage.old, want);
    KT_EXPECT_EQ(upage.oldlen, strlen(want));

    // 200-byte slots, 104 bytes of record in each.
    const size_t n = nbefore + 3;
    // The third part of the path is the slot size the caller wants. Records are laid out at that
    // distance, and the bytes between the end of one and the next slot keep their fill.
    const int stats[] = {6, HW_IOSTATS, 200};
    KT_EXPECT_EQ(user_size(stats, 3), 0);
    KT_EXPECT_EQ(upage.oldlen, n * 200);
    KT_EXPECT_EQ(user_sysctl(stats, 3, n * 200), 0);
    KT_EXPECT_EQ(upage.oldlen, n * 200);
    struct iostat_record r;
    memcpy(&r, upage.old + (n - 1) * 200, sizeof r);
    KT_EXPECT_STREQ(r.name, "tdk1");
    KT_EXPECT_EQ(r.busy, 1);
    KT_EXPECT_EQ(r.wxfer, 1u);
    KT_EXPECT_EQ(r.wbytes, 8192u);
    KT_EXPECT_EQ(r.bytes, 8192u);
    KT_EXPECT_EQ(static_cast<unsigned char>(upage.old[(n - 1) * 200 + 104]), 0x5au);
    memcpy(&r, upage.old + (n - 2) * 200, sizeof r);
    KT_EXPECT_STREQ(r.name, "tst0");
    KT_EXPECT_EQ(r.xfer, 0u);
    // Names only without a record size.
    const int bare[] = {6, HW_IOSTATS};
    KT_EXPECT_EQ(user_sysctl(bare, 2, sizeof upage.old), 0);
    KT_EXPECT_EQ(upage.oldlen, n * 16);
    KT_EXPECT_STREQ(upage.old + (n - 1) * 16, "tdk1");

    // Ends the second disk_busy, so that the disk is idle when it is detached.
    disk_unbusy(&d1, 0, 0);
    disk_detach(&d1);
    iostat_free(tape);
    disk_detach(&d0);
    disk_destroy(&d1);
    disk_destroy(&d0);
    KT_EXPECT_EQ(static_cast<size_t>(iostat_count), nbefore);
    KT_EXPECT_EQ(user_sysctl(disknames, 2, sizeof upage.old), 0);
    KT_EXPECT_EQ(upage.oldlen, strlen(disks_before));
}

KTEST(disk, bufq_strategies_through_user_copies) {
    KT_ASSERT_TRUE(curlwp != nullptr && curlwp->l_addr != nullptr);
    sysctl_basenode_init();
    struct bufq* q = nullptr;
    KT_ASSERT_EQ(bufq_alloc(&q, nullptr, 0), 0);  // the first queue makes the nodes
    bufq_free(q);
    const int kern[] = {1};
    // The number of this node is not a constant here, so the path is built by looking up the names
    // one level at a time.
    const int bufq_num = sysctl_test::child_number(kern, 1, "bufq");
    KT_ASSERT_GE(bufq_num, 0);
    const int node[] = {1, bufq_num};
    const int strat_num = sysctl_test::child_number(node, 2, "strategies");
    KT_ASSERT_GE(strat_num, 0);
    const int path[] = {1, bufq_num, strat_num};

    user_window w(&upage);
    KT_ASSERT_TRUE(w.ok());
    KT_EXPECT_EQ(user_sysctl(path, 3, sizeof upage.old), 0);
    KT_EXPECT_MEMEQ(upage.old, "disksort fcfs", 14);
    // Unlike the disk name lists, this length includes the NUL: 13 characters and one more.
    KT_EXPECT_EQ(upage.oldlen, 14u);
    // Nine bytes: the first name and its blank, no NUL.
    KT_EXPECT_EQ(user_sysctl(path, 3, 9), ENOMEM);
    KT_EXPECT_EQ(upage.oldlen, 14u);
    KT_EXPECT_MEMEQ(upage.old, "disksort ", 9);
    KT_EXPECT_EQ(static_cast<unsigned char>(upage.old[9]), 0x5au);
}

KTEST(disk, disksort_sweeps_up_then_takes_the_passed_requests) {
    struct bufq* q = nullptr;
    KT_ASSERT_EQ(bufq_alloc(&q, "disksort", BUFQ_SORT_RAW | BUFQ_NAME_EXACT), 0);
    static struct buf b[5];
    const int64_t blocks[] = {100, 50, 200, 150, 20};
    for (int i = 0; i < 5; i++) {
        memset(&b[i], 0, sizeof b[i]);
        b[i].b_rawblkno = blocks[i];
        bufq_put(q, &b[i]);
    }
    const int64_t want[] = {100, 150, 200, 20, 50};
    // The first request, 100, sets the position. 150 and 200 lie ahead of it and are served on the
    // way up; 50 and 20 have been passed and wait for a second sweep, which also runs upwards.
    for (int64_t blk : want) {
        struct buf* bp = bufq_get(q);
        KT_ASSERT_TRUE(bp != nullptr);
        KT_EXPECT_EQ(bp->b_rawblkno, blk);
    }
    KT_EXPECT_TRUE(bufq_get(q) == nullptr);
    bufq_free(q);
}

// User programs read these structures by layout, so a changed size breaks them. The slot test
// above relies on the 104 as well.
KTEST_TARGET(disk, user_record_sizes) {
    KT_EXPECT_EQ(sizeof(struct iostat_record), 104u);
    KT_EXPECT_EQ(sizeof(struct disk_strategy), 40u);
    KT_EXPECT_EQ(sizeof(struct dkwedge_record), 208u);
    KT_EXPECT_EQ(sizeof(struct disklabel), 408u);
}
