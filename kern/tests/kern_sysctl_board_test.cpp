// __sysctl as a user program reaches it: the path, the lengths and the
// result live in a page lent to user mode, and every transfer goes
// through the real copyin/copyout.  Board only.

#include <machine/cpu.h>
#include <machine/pcb.h>

#include "arch/arm/tests/user_window.h"
#include "sys/kauth.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/vnode.h"
#include "sys/spl.h"
#include "sys/pool.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "kern/tests/sysctl_test_support.h"
#include "sys/lwp.h"
#include "sys/cpu.h"
#include "sys/msgbuf.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timevar.h"
#include "vfs/tests/namecache_test_support.h"

extern "C" void sysctl_kernbase_setup(struct sysctllog** clog);
extern "C" void sysctl_kern_setup(struct sysctllog** clog);
extern "C" void sysctl_hw_setup(struct sysctllog** clog);

namespace {

using ktest_user::user_window;

// The user side of one call, in a page of its own.
struct alignas(4096) user_page {
    int name[CTL_MAXNAME];
    size_t oldlen;
    char old[96];
    int newv;
    char newtext[32];
};
user_page upage;

// A write of v from the user page.
int user_write(const int* path, u_int len, int v) {
    memcpy(upage.name, path, len * sizeof(int));
    upage.newv = v;
    const struct sys___sysctl_args a = {upage.name, len, nullptr, nullptr, &upage.newv, sizeof upage.newv};
    register_t rv = 0;
    return sys___sysctl(curlwp, &a, &rv);
}

// A size-only read: no result buffer.
int user_size(const int* path, u_int len) {
    memcpy(upage.name, path, len * sizeof(int));
    upage.oldlen = 0;
    const struct sys___sysctl_args a = {upage.name, len, nullptr, &upage.oldlen, nullptr, 0};
    register_t rv = 0;
    return sys___sysctl(curlwp, &a, &rv);
}

// A string write of text (NUL included) from the user page.
int user_write_text(const int* path, u_int len, const char* text) {
    memcpy(upage.name, path, len * sizeof(int));
    strlcpy(upage.newtext, text, sizeof upage.newtext);
    const struct sys___sysctl_args a = {upage.name, len, nullptr, nullptr, upage.newtext, strlen(text) + 1};
    register_t rv = 0;
    return sys___sysctl(curlwp, &a, &rv);
}

int user_sysctl(const int* path, u_int len, size_t room) {
    memcpy(upage.name, path, len * sizeof(int));
    memset(upage.old, 0, sizeof upage.old);
    upage.oldlen = room;
    const struct sys___sysctl_args a = {upage.name, len, upage.old, &upage.oldlen, nullptr, 0};
    register_t rv = 0;
    return sys___sysctl(curlwp, &a, &rv);
}

}  // namespace

KTEST(sysctl_board, kern_base_values_through_user_copies) {
    // Thread 0 carries the recovery point of the copies in its pcb.
    KT_ASSERT_TRUE(curlwp != nullptr && curlwp->l_addr != nullptr);
    // Tests run before start-up reaches sysctl_init: make the nodes as it
    // will (it finds them made).
    sysctl_basenode_init();
    sysctl_kernbase_setup(nullptr);
    user_window w(&upage);
    KT_ASSERT_TRUE(w.ok());
    struct Case {
        int path[2];
        const char* value;
    };
    const Case kCases[] = {
        {{1, 1}, "Sorvik"},
        {{1, 2}, "7.0.1"},
    };
    for (const Case& c : kCases) {
        KT_EXPECT_EQ(user_sysctl(c.path, 2, sizeof upage.old), 0);
        KT_EXPECT_STREQ(upage.old, c.value);
        KT_EXPECT_EQ(upage.oldlen, strlen(c.value) + 1);
    }
    // Too small a buffer: the part that fits, the full length, ENOMEM.
    const int rev[] = {1, 3};
    KT_EXPECT_EQ(user_sysctl(rev, 2, 2), ENOMEM);
    KT_EXPECT_EQ(upage.oldlen, 4u);
    int full = 700000100;
    KT_EXPECT_MEMEQ(upage.old, &full, 2);
    KT_EXPECT_EQ(upage.old[2], 0);
    // A kernel address as the path is refused by the user copy.  It lies
    // outside the window's 1 MB section, which the window opens whole.
    const uintptr_t section = reinterpret_cast<uintptr_t>(&upage) & ~static_cast<uintptr_t>(0xfffff);
    const int* kernel_only = reinterpret_cast<const int*>((section ^ 0x100000) + 0x1000);
    const struct sys___sysctl_args bad = {kernel_only, 2, nullptr, nullptr, nullptr, 0};
    register_t rv = 0;
    KT_EXPECT_EQ(sys___sysctl(curlwp, &bad, &rv), EFAULT);
}

KTEST(sysctl_board, kern_and_hw_nodes_through_user_copies) {
    kauth_test::actor who;
    who.set(kauth_test::kUser);
    KT_ASSERT_TRUE(curlwp != nullptr && curlwp->l_addr != nullptr);
    sysctl_basenode_init();
    sysctl_kern_setup(nullptr);
    sysctl_hw_setup(nullptr);
    user_window w(&upage);
    KT_ASSERT_TRUE(w.ok());
    const int saved_maxproc = maxproc, saved_forkfsleep = forkfsleep;
    // The early test point comes before the boot CPU is counted and before
    // the machine start-up adopts the message buffer: count it, and lend
    // the buffer an area of the test's.
    const u_int saved_ncpu = ncpu;
    if (ncpu == 0) ncpu = 1;
    struct msgbuf* const saved_mbp = msgbufp;
    const int saved_enabled = msgbufenabled, saved_mapped = msgbufmapped;
    alignas(4) static char area[MSGBUF_HDRSIZE + 64];
    memset(area, 0, sizeof area);
    initmsgbuf(area, sizeof area);

    const int machine[] = {6, 1};
    const int arch[] = {6, 10};
    KT_EXPECT_EQ(user_sysctl(machine, 2, sizeof upage.old), 0);
    KT_EXPECT_STREQ(upage.old, "cats");
    KT_EXPECT_EQ(user_sysctl(arch, 2, sizeof upage.old), 0);
    KT_EXPECT_STREQ(upage.old, "earm");
    KT_EXPECT_EQ(upage.oldlen, 5u);

    // maxproc: refused without the modify right, then 30000 is too many.
    const int mp[] = {1, 6};
    who.set(kauth_test::kUser);
    KT_EXPECT_EQ(user_write(mp, 2, 1000), EPERM);
    who.set(kauth_test::kRoot);
    KT_EXPECT_EQ(user_write(mp, 2, 30000), EINVAL);
    KT_EXPECT_EQ(maxproc, saved_maxproc);
    KT_EXPECT_EQ(user_write(mp, 2, 29999), 0);
    KT_EXPECT_EQ(maxproc, 29999);

    // forkfsleep at 100 Hz: 1 ms is one tick, which reads back as 10 ms.
    const int ffs[] = {1, 65};
    KT_EXPECT_EQ(user_write(ffs, 2, 1), 0);
    KT_EXPECT_EQ(forkfsleep, 1);
    KT_EXPECT_EQ(user_sysctl(ffs, 2, sizeof(int)), 0);
    int v = 0;
    memcpy(&v, upage.old, sizeof v);
    KT_EXPECT_EQ(v, 10);

    // consdev: 8 bytes, the low 4 of them, or nothing.
    const int cd[] = {1, 54};
    const uint64_t dev = cn_tab != nullptr ? cn_tab->cn_dev : NODEV;
    KT_EXPECT_EQ(user_sysctl(cd, 2, 8), 0);
    KT_EXPECT_MEMEQ(upage.old, &dev, 8);
    KT_EXPECT_EQ(user_sysctl(cd, 2, 4), 0);
    KT_EXPECT_MEMEQ(upage.old, &dev, 4);
    KT_EXPECT_EQ(upage.old[4], 0);
    KT_EXPECT_EQ(user_sysctl(cd, 2, 6), EINVAL);

    // cp_time: one 40-byte record for 40 bytes, and for 80 on one CPU.
    const int cp[] = {1, 51};
    KT_EXPECT_EQ(user_sysctl(cp, 2, 40), 0);
    KT_EXPECT_EQ(upage.oldlen, 40u);
    KT_EXPECT_EQ(user_sysctl(cp, 2, 80), 0);
    KT_EXPECT_EQ(upage.oldlen, 40u);

    // kern.lwp without a buffer: 128 bytes a thread, plus slack.  A
    // process of two threads stands in for the ones the process code will
    // make.
    static struct proc p;
    static struct lwp t1, t2;
    p.p_pid = 2;
    p.p_stat = SACTIVE;
    p.p_lwps = &t1;
    t1.l_sibling.le_next = &t2;
    t1.l_proc = t2.l_proc = &p;
    p.p_list.le_next = allproc_head;
    allproc_head = &p;
    u_int threads = 0;
    for (struct proc* p = allproc_head; p != nullptr; p = p->p_list.le_next)
        for (struct lwp* t = p->p_lwps; t != nullptr; t = t->l_sibling.le_next) threads++;
    const int lwp[] = {1, 64, -1, 128, 1000};
    KT_EXPECT_EQ(user_size(lwp, 5), 0);
    KT_EXPECT_EQ(upage.oldlen, threads * 128 + 640);
    KT_EXPECT_GE(threads, 2u);
    allproc_head = p.p_list.le_next;

    // The message buffer is never written through the tree; it reads.
    const int mb[] = {1, 53};
    KT_EXPECT_EQ(user_write(mb, 2, 0), EPERM);
    KT_EXPECT_EQ(user_sysctl(mb, 2, 16), 0);
    KT_EXPECT_EQ(upage.oldlen, 16u);

    who.set(kauth_test::kUser);
    maxproc = saved_maxproc;
    forkfsleep = saved_forkfsleep;
    ncpu = saved_ncpu;
    msgbufp = saved_mbp;
    msgbufenabled = saved_enabled;
    msgbufmapped = saved_mapped;
}

KTEST(sysctl_board, nodes_over_other_subsystems_through_user_copies) {
    kauth_test::actor who;
    who.set(kauth_test::kUser);
    KT_ASSERT_TRUE(curlwp != nullptr && curlwp->l_addr != nullptr);
    vfs_test::pathbufs_up();
    sysctl_basenode_init();
    sysctl_kern_setup(nullptr);
    user_window w(&upage);
    KT_ASSERT_TRUE(w.ok());
    char saved_name[sizeof defcorename];
    strlcpy(saved_name, defcorename, sizeof saved_name);
    const int saved_vnodes = desiredvnodes;

    // The core-file name: read, refused without the right, an empty name
    // refused with it, then replaced.
    const int dcn[] = {1, 45};
    strlcpy(defcorename, "%n.core", sizeof defcorename);
    KT_EXPECT_EQ(user_sysctl(dcn, 2, sizeof upage.old), 0);
    KT_EXPECT_STREQ(upage.old, "%n.core");
    KT_EXPECT_EQ(upage.oldlen, 8u);
    who.set(kauth_test::kUser);
    KT_EXPECT_EQ(user_write_text(dcn, 2, "a.core"), EPERM);
    who.set(kauth_test::kRoot);
    KT_EXPECT_EQ(user_write_text(dcn, 2, ""), EINVAL);
    KT_EXPECT_STREQ(defcorename, "%n.core");
    KT_EXPECT_EQ(user_write_text(dcn, 2, "/tmp/%p.core"), 0);
    KT_EXPECT_STREQ(defcorename, "/tmp/%p.core");

    // The vnode limit: positive only.
    const int mv[] = {1, 5};
    KT_EXPECT_EQ(user_write(mv, 2, 0), EINVAL);
    KT_EXPECT_EQ(desiredvnodes, saved_vnodes);

    // The root partition of an unknown root device, and the boot time.
    const int rp[] = {1, 74};
    const uint64_t saved_rootdev = rootdev;
    rootdev = (4u << 8) | 13 | (1u << 31);  // unit 1, partition 13 (minor 0x8000d)
    KT_EXPECT_EQ(user_sysctl(rp, 2, sizeof(int)), 0);
    int v = -1;
    memcpy(&v, upage.old, sizeof v);
    KT_EXPECT_EQ(v, 13);
    rootdev = saved_rootdev;
    const int bt[] = {1, 83};
    KT_EXPECT_EQ(user_sysctl(bt, 2, sizeof upage.old), 0);
    KT_EXPECT_EQ(upage.oldlen, 16u);
    KT_EXPECT_MEMEQ(upage.old, &boottime, 16);

    who.set(kauth_test::kUser);
    strlcpy(defcorename, saved_name, sizeof defcorename);
    desiredvnodes = saved_vnodes;
}

// The nodes that start-up's steps make below kern and vfs are in the test
// image's tree too: its sysctl set-up comes before the steps that add to
// it, as start-up's does.
KTEST_AT(sysctl_board, start_up_nodes_find_their_parents, KTEST_POINT_ROOT) {
    struct Case {
        int parent;
        const char* name;
        int num;  // -1: any number the tree gives it
    };
    static const Case kCases[] = {
        {1, "file", 15},  {1, "file2", 77}, {1, "urandom", 61},   {1, "arandom", 81},
        {1, "proc", 14},  {1, "proc2", 47}, {1, "proc_args", 48}, {3, "sync", -1},
    };
    for (const Case& c : kCases) {
        const int got = sysctl_test::child_number(&c.parent, 1, c.name);
        if (c.num >= 0) {
            KT_EXPECT_EQ(got, c.num);
        } else {
            KT_EXPECT_GE(got, 0);
        }
    }
}
