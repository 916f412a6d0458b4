// kern.evcnt on the board: the host bridge's interrupt counters, attached
// as the machine's configuration attaches them, read back through the
// handler as the kernel reads it, and through __sysctl as a user program
// reads it (without the private right: no kernel addresses).  kern.drivers
// the same way.  Board only.

#include <machine/cpu.h>

#include "arch/arm/tests/user_window.h"
#include "arch/cats/footbridge_intr.h"
#include "sys/kauth.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/lwp.h"
#include "kern/subr_evcnt_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/evcnt.h"
#include "sys/ktest.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/sysctl.h"

KTEST(evcnt, board_lists_the_bridge_counters) {
    footbridge_intr_evcnt_attach();
    static uint8_t buf[8192];
    size_t len = sizeof buf;
    struct sysctlnode node = {};
    const int name[2] = {EVCNT_KIND_INTR, 0};
    sysctl_lock(false);
    const int error = sysctl_doevcnt(name, 2, buf, &len, nullptr, 0, nullptr, nullptr, &node);
    sysctl_unlock();
    KT_ASSERT_EQ(error, 0);
    KT_ASSERT_LE(len, sizeof buf);
    int bridge = 0;
    bool irq1 = false;
    for (size_t off = 0; off < len; off += buf[off + 27] * 8u) {
        const uint8_t* r = buf + off;
        KT_ASSERT_GT(r[27], 0);
        KT_EXPECT_EQ(r[24], EVCNT_KIND_INTR);
        const char* group = reinterpret_cast<const char*>(r + 28);
        const char* cname = group + r[25] + 1;
        if (strcmp(group, "footbridge") != 0) continue;
        bridge++;
        if (strcmp(cname, "irq 1") == 0) irq1 = true;
        KT_EXPECT_NE(r[8] | r[9] | r[10] | r[11], 0);  // the kernel sees addresses
    }
    KT_EXPECT_EQ(bridge, FOOTBRIDGE_NIRQ);
    KT_EXPECT_TRUE(irq1);
}

extern "C" void sysctl_kernbase_setup(struct sysctllog** clog);
extern "C" void sysctl_evcnt_setup(struct sysctllog** clog);
extern "C" void sysctl_kern_drivers_setup(struct sysctllog** clog);

namespace {

struct alignas(4096) evcnt_user_page {
    int name[4];
    size_t oldlen;
    uint8_t old[4000];
};
evcnt_user_page upage;

}  // namespace

KTEST(evcnt, user_program_reads_no_kernel_addresses) {
    KT_ASSERT_TRUE(curlwp != nullptr && curlwp->l_addr != nullptr);
    // Tests run before start-up reaches sysctl_init: make the nodes as it
    // will (it finds them made).
    sysctl_basenode_init();
    sysctl_kernbase_setup(nullptr);
    sysctl_evcnt_setup(nullptr);
    sysctl_kern_drivers_setup(nullptr);
    footbridge_intr_evcnt_attach();
    ktest_user::user_window w(&upage);
    KT_ASSERT_TRUE(w.ok());
    // An ordinary user: no right to kernel addresses.
    kauth_test::acting_as user(kauth_test::kUser);
    upage.name[0] = 1;
    upage.name[1] = 84;
    upage.name[2] = EVCNT_KIND_INTR;
    upage.name[3] = 0;
    upage.oldlen = sizeof upage.old;
    const struct sys___sysctl_args a = {upage.name, 4, upage.old, &upage.oldlen, nullptr, 0};
    register_t rv = 0;
    KT_ASSERT_EQ(sys___sysctl(curlwp, &a, &rv), 0);
    KT_ASSERT_LE(upage.oldlen, sizeof upage.old);
    int bridge = 0;
    for (size_t off = 0; off < upage.oldlen; off += upage.old[off + 27] * 8u) {
        const uint8_t* r = upage.old + off;
        KT_ASSERT_GT(r[27], 0);
        for (int i = 8; i < 24; i++) KT_EXPECT_EQ(r[i], 0);
        if (strcmp(reinterpret_cast<const char*>(r + 28), "footbridge") == 0) bridge++;
    }
    KT_EXPECT_EQ(bridge, FOOTBRIDGE_NIRQ);

    // Room for one record only: the call fails with ENOMEM and reports the
    // full size.
    const size_t full = upage.oldlen;
    upage.oldlen = 48;
    KT_EXPECT_EQ(sys___sysctl(curlwp, &a, &rv), ENOMEM);
    KT_EXPECT_EQ(upage.oldlen, full);

    // kern.drivers: the size of every row of the name table.
    upage.name[1] = 75;
    const struct sys___sysctl_args d = {upage.name, 2, nullptr, &upage.oldlen, nullptr, 0};
    KT_ASSERT_EQ(sys___sysctl(curlwp, &d, &rv), 0);
    KT_EXPECT_EQ(upage.oldlen, static_cast<size_t>(max_devsw_convs) * 32);
}

#include "kern/tests/ktest_cpu.h"
#include "sys/mutex.h"

extern "C" kmutex_t evcnt_lock;

// The run queue's four migration counters are on the list under the
// CPU's name, once each; one CPU never migrates a thread, so they read 0.
KTEST(evcnt, board_lists_the_run_queue_counters) {
    ktest_cpu::bring_up();
    const char* const cpu = curcpu()->ci_data.cpu_name;
    KT_ASSERT_NE(cpu[0], '\0');
    static const char* const kNames[] = {"runqueue pull", "runqueue push", "runqueue stay", "runqueue localize"};
    int seen[4] = {};
    mutex_enter(&evcnt_lock);
    for (struct evcnt* ev = allevents.tqh_first; ev != nullptr; ev = ev->ev_list.tqe_next) {
        if (ev->ev_group == nullptr || strcmp(ev->ev_group, cpu) != 0) continue;
        for (int i = 0; i < 4; i++) {
            if (strcmp(ev->ev_name, kNames[i]) != 0) continue;
            seen[i]++;
            KT_EXPECT_EQ(ev->ev_type, EVCNT_KIND_MISC);
            KT_EXPECT_EQ(ev->ev_count, 0u);
            KT_EXPECT_EQ(ev->ev_namelen, strlen(kNames[i]));
        }
    }
    mutex_exit(&evcnt_lock);
    for (int i = 0; i < 4; i++) KT_EXPECT_EQ(seen[i], 1);
}
