// The CPU as attached by mi_cpu_attach, and the CPU control device's
// requests on the one CPU of the board.

#include <stdint.h>

#include <machine/cpu.h>

#include "sys/kauth.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/ktest_cpu.h"
#include "lib/libkern/libkern.h"
#include "sys/cpu.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kcpuset.h"
#include "sys/ktest.h"
#include "sys/lwp.h"

KTEST(cpuctl, boot_cpu_attached_with_its_idle_thread) {
    ktest_cpu::fixture cf;
    struct cpu_info* ci = curcpu();
    KT_EXPECT_EQ(ncpu, 1u);
    KT_EXPECT_EQ(ncpuonline, 1u);
    KT_EXPECT_EQ(ci->ci_index, 0u);
    KT_EXPECT_STREQ(ci->ci_data.cpu_name, "cpu0");
    KT_EXPECT_EQ(cpu_lookup(0), ci);
    KT_EXPECT_TRUE(kcpuset_isset(kcpuset_attached, 0));
    KT_EXPECT_TRUE(kcpuset_isset(kcpuset_running, 0));
    // The CPU's own set names itself and nothing else: bit 0 is set and the count is 1.
    KT_EXPECT_TRUE(kcpuset_isset(ci->ci_data.cpu_kcpuset, 0));
    KT_EXPECT_EQ(kcpuset_countset(ci->ci_data.cpu_kcpuset), 1u);
    struct lwp* idle = ci->ci_data.cpu_idlelwp;
    KT_ASSERT_TRUE(idle != nullptr);
    KT_EXPECT_STREQ(idle->l_name, "idle/0");
    KT_EXPECT_NE(idle->l_flag & LW_IDLE, 0);
    KT_EXPECT_EQ(idle->l_priority, PRI_IDLE);
    KT_EXPECT_EQ(idle->l_cpu, ci);
    KT_EXPECT_NE(idle->l_pflag & LP_BOUND, 0u);
    KT_EXPECT_FALSE(cpu_softintr_p());
    KT_EXPECT_EQ(cpu_setintr(ci, false), EOPNOTSUPP);
    KT_EXPECT_EQ(cpu_intr_count(ci), 0u);
}

// Records come from user space: every bad index or request gets its
// error, the only CPU stays online.
KTEST(cpuctl, requests_on_the_only_cpu) {
    kauth_test::actor who;
    who.set(kauth_test::kUser);
    ktest_cpu::fixture cf;
    struct cpustate cs;
    // Poisons the whole record with 0xa5 before setting the two inputs, so a field the request
    // leaves unwritten shows up in the checks that follow.
    const auto fill = [&](u_int id, uint8_t online) {
        libkern::memset(&cs, 0xa5, sizeof cs);
        cs.cs_id = id;
        cs.cs_online = online;
    };

    // Refused by the system scope: nothing changes.
    who.set(kauth_test::kUser);
    fill(0, 0);
    KT_EXPECT_EQ(cpuctl_ioctl(0, IOC_CPU_SETSTATE, &cs, 0, curlwp), EPERM);
    KT_EXPECT_EQ(curcpu()->ci_schedstate.spc_flags & SPCF_OFFLINE, 0);

    who.set(kauth_test::kRoot);
    fill(0, 0);
    // Root passes the privilege check, but taking CPU 0 offline would leave none online, so the
    // request ends in EBUSY and ncpuonline stays 1.
    KT_EXPECT_EQ(cpuctl_ioctl(0, IOC_CPU_SETSTATE, &cs, 0, curlwp), EBUSY);
    KT_EXPECT_EQ(ncpuonline, 1u);
    KT_EXPECT_EQ(curcpu()->ci_schedstate.spc_flags & SPCF_OFFLINE, 0);
    // Asking for the state the CPU already has succeeds.
    fill(0, 1);
    KT_EXPECT_EQ(cpuctl_ioctl(0, IOC_CPU_SETSTATE, &cs, 0, curlwp), 0);
    fill(1, 1);
    KT_EXPECT_EQ(cpuctl_ioctl(0, IOC_CPU_SETSTATE, &cs, 0, curlwp), ESRCH);
    who.set(kauth_test::kUser);

    // The record goes in with cs_online 0, so the 1 read back must come from the CPU's state and
    // not from the caller's input.
    fill(0, 0);
    KT_EXPECT_EQ(cpuctl_ioctl(0, IOC_CPU_GETSTATE, &cs, 0, curlwp), 0);
    KT_EXPECT_EQ(cs.cs_id, 0u);
    KT_EXPECT_EQ(cs.cs_online, 1);
    KT_EXPECT_EQ(cs.cs_intr, 1);
    KT_EXPECT_EQ(cs.cs_intrcnt, 1u);
    KT_EXPECT_EQ(cs.cs_hwid, 0u);
    // These held 0xa5 before the call; the OR is zero only if all three were cleared.
    KT_EXPECT_EQ(cs.cs_reserved[0] | cs.cs_reserved[3] | cs.cs_reserved2, 0u);

    // Index 1 is the first one past the only CPU; 0x80000000 would be negative if it were taken as
    // a signed int.
    static const u_int kBadIds[] = {1u, 2u, 0x80000000u};
    for (u_int id : kBadIds) {
        fill(id, 1);
        KT_EXPECT_EQ(cpuctl_ioctl(0, IOC_CPU_GETSTATE, &cs, 0, curlwp), ESRCH);
        // Even a failed lookup clears the record apart from its id, so comparing the full size
        // catches both leftover poison and stray data.
        struct cpustate zero = {};
        zero.cs_id = id;
        KT_EXPECT_MEMEQ(&cs, &zero, sizeof cs);
    }

    int n = -1;
    KT_EXPECT_EQ(cpuctl_ioctl(0, IOC_CPU_GETCOUNT, &n, 0, curlwp), 0);
    KT_EXPECT_EQ(n, 1);
    int id = 0;
    KT_EXPECT_EQ(cpuctl_ioctl(0, IOC_CPU_MAPID, &id, 0, curlwp), 0);
    KT_EXPECT_EQ(id, 0);
    // The index is passed in and answered through the same int; 7 names no CPU here.
    id = 7;
    KT_EXPECT_EQ(cpuctl_ioctl(0, IOC_CPU_MAPID, &id, 0, curlwp), ESRCH);
    // The same request through the device's switch slot.
    const dev_t dev = devsw_makedev(0, 188);
    // Reset, so that the 1 seen below comes from the call through the switch and not from the
    // direct one above.
    n = -1;
    KT_EXPECT_EQ(cdev_open(dev, 0, 0, curlwp), 0);
    KT_EXPECT_EQ(cdev_ioctl(dev, IOC_CPU_GETCOUNT, &n, 0, curlwp), 0);
    KT_EXPECT_EQ(n, 1);
    KT_EXPECT_EQ(cdev_close(dev, 0, 0, curlwp), 0);
    static const u_long kBadCmds[] = {0UL, 0x802c6304UL, 0xc02c6300UL, 0xffffffffUL};
    for (u_long cmd : kBadCmds)
        KT_EXPECT_EQ(cpuctl_ioctl(0, cmd, &cs, 0, curlwp), ENOTTY);
    // Neither the successful requests nor the refused ones may return with cpu_lock still held.
    KT_EXPECT_FALSE(mutex_owned(&cpu_lock));
}
