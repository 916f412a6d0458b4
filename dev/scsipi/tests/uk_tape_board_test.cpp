// An ATAPI tape on the board (--disk IMAGE,type=tape) is the unknown-device
// driver's (tapes are st's on SCSI buses only): uk0's node is made in a
// scratch directory and tests/user/uk_tape_tar.c writes a tar archive on
// the tape with the pass-through alone.  The host lists the archive from
// the image afterwards (dev/scsipi/tests/uk_tape_board_check.py).  Runs
// only with the boot word "uk_tape".

#include <machine/intr.h>
#include <machine/param.h>

#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_boot_word.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "kern/tests/user_launch.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/buf.h"
#include "sys/dkwedge.h"
#include "sys/iostat.h"
#include "sys/rnd.h"
#include "sys/sysctl.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"

extern "C" const char user_uk_tape_tar_elf[];
extern "C" const char user_uk_tape_tar_elf_end[];

namespace {

// Configures the board as main's step does; the ATAPI bus has probed the
// tape by then.
void configure() {
    ktest_cpu::fixture f;
    // For the probe's sleeps; the launch runs a clock of its own.
    running_clock clock;
    prop_test_init();
    iostat_init();
    sysctl_basenode_init();
    bufinit();
    bufinit2();
    dkwedge_init();
    if (rnd_process == nullptr) rnd_init_softint();
    config_init();
    // The machine's start-up makes the raw-I/O windows' submap; the tests
    // run before it.
    if (phys_map == nullptr) {
        vaddr_t minaddr = 0, maxaddr = 0;
        phys_map = uvm_km_suballoc(kernel_map, &minaddr, &maxaddr, 64 * PAGE_SIZE, 0, false, nullptr);
    }
    SetCPSR(I32_bit, 0);
    cpu_configure();
    for (int i = 0; i < 1000 && config_pending > 0; i++) kpause("uktapewt", false, 1, nullptr);
}

}  // namespace

KTEST_AT(uk_tape, tar_through_the_pass_through, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("uk_tape")) return;
    configure();
    device_t uk = device_find_by_xname("uk0");
    KT_ASSERT_TRUE(uk != nullptr);
    KT_EXPECT_EQ(device_find_by_xname("st0"), nullptr);
    struct vnode* const saved = user_scratch_enter("/uktape");
    KT_ASSERT_TRUE(saved != nullptr);
    register_t rv[2];
    KT_ASSERT_EQ(do_sys_mknod(curlwp, "/uktape/uk", 0x2000 | 0600, devsw_dev(28, static_cast<uint32_t>(device_unit(uk))),
                              rv, UIO_SYSSPACE),
                 0);
    const char* const argv[] = {"uk_tape_tar", nullptr};
    static const char* const envp[] = {nullptr};
    const unsigned files = user_files_in_use();
    struct user_result r;
    KT_EXPECT_EQ(user_launch_as(user_uk_tape_tar_elf, (size_t)(user_uk_tape_tar_elf_end - user_uk_tape_tar_elf), argv,
                                envp, 0, &r),
                 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
    KT_EXPECT_EQ(user_files_in_use(), files);
    KT_EXPECT_EQ(do_sys_unlink("/uktape/uk", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
}
