// The tape and unknown-device drivers and the bus's control device on a
// parallel SCSI adapter's bus, whichever adapter the emulator runs
// (--scsi MODEL): user programs work through the nodes made here in a
// scratch directory, and the host judges what they leave on the tape image
// and print (dev/scsipi/tests/st_board_check.py, uk_board_check.py).
//   "st_board": st0's no-rewind and rewind nodes, tests/user/st_tape_tar.c.
//   "uk_board": uk0 and scsibus0, tests/user/uk_scsi_calls.c; with
//               "uk_reset" the adapter resets its bus on request.

#include <machine/intr.h>
#include <machine/param.h>

#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_boot_word.h"
#include "kern/tests/kauth_test_support.h"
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

extern "C" const char user_st_tape_tar_elf[];
extern "C" const char user_st_tape_tar_elf_end[];
extern "C" const char user_uk_scsi_calls_elf[];
extern "C" const char user_uk_scsi_calls_elf_end[];

namespace {

constexpr uint32_t kStMajor = 25, kUkMajor = 28, kScsibusMajor = 70;
constexpr uint32_t kNoRewind = 1;  // st minor bits 0-1

// Configures the board as main's step does; the bus has settled and probed
// by the time config_pending drops.
void configure() {
    ktest_cpu::fixture f;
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
    for (int i = 0; i < 1000 && config_pending > 0; i++) kpause("scsibdwt", false, 1, nullptr);
}

int make_node(const char* path, uint32_t major, uint32_t minor) {
    register_t rv[2];
    return do_sys_mknod(curlwp, path, 0x2000 | 0600, devsw_dev(major, minor), rv, UIO_SYSSPACE);
}

// Runs a program in `dir` with the nodes already made there, as `uid`.
void launch(const char* image, const char* end, const char* const* argv, uid_t uid = 0) {
    static const char* const envp[] = {nullptr};
    const unsigned files = user_files_in_use();
    struct user_result r;
    KT_EXPECT_EQ(user_launch_as(image, static_cast<size_t>(end - image), argv, envp, uid, &r), 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
    KT_EXPECT_EQ(user_files_in_use(), files);
}

}  // namespace

KTEST_AT(scsi_periph_board, tar_archives_through_the_tape_nodes, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("st_board")) return;
    configure();
    device_t st = device_find_by_xname("st0");
    KT_ASSERT_TRUE(st != nullptr);
    struct vnode* const saved = user_scratch_enter("/sttape");
    KT_ASSERT_TRUE(saved != nullptr);
    const uint32_t unit = static_cast<uint32_t>(device_unit(st)) << 4;
    KT_ASSERT_EQ(make_node("/sttape/nrst", kStMajor, unit | kNoRewind), 0);
    KT_ASSERT_EQ(make_node("/sttape/rst", kStMajor, unit), 0);
    const char* const argv[] = {"st_tape_tar", nullptr};
    launch(user_st_tape_tar_elf, user_st_tape_tar_elf_end, argv);
    KT_EXPECT_EQ(do_sys_unlink("/sttape/nrst", UIO_SYSSPACE), 0);
    KT_EXPECT_EQ(do_sys_unlink("/sttape/rst", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
}

KTEST_AT(scsi_periph_board, pass_through_and_the_control_device, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("uk_board")) return;
    configure();
    device_t uk = device_find_by_xname("uk0");
    device_t bus = device_find_by_xname("scsibus0");
    KT_ASSERT_TRUE(uk != nullptr);
    KT_ASSERT_TRUE(bus != nullptr);
    struct vnode* const saved = user_scratch_enter("/ukscsi");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_ASSERT_EQ(make_node("/ukscsi/uk", kUkMajor, static_cast<uint32_t>(device_unit(uk))), 0);
    KT_ASSERT_EQ(make_node("/ukscsi/scsibus", kScsibusMajor, static_cast<uint32_t>(device_unit(bus))), 0);
    const char* const argv[] = {"uk_scsi_calls", ktest_boot_word("uk_reset") ? "reset" : nullptr, nullptr};
    launch(user_uk_scsi_calls_elf, user_uk_scsi_calls_elf_end, argv);
    // Again as the ordinary user, on the file and node the first run left.
    const char* const user_argv[] = {"uk_scsi_calls", "readonly", nullptr};
    launch(user_uk_scsi_calls_elf, user_uk_scsi_calls_elf_end, user_argv, kauth_test::kUser);
    KT_EXPECT_EQ(do_sys_unlink("/ukscsi/ro", UIO_SYSSPACE), 0);
    KT_EXPECT_EQ(do_sys_unlink("/ukscsi/uk", UIO_SYSSPACE), 0);
    KT_EXPECT_EQ(do_sys_unlink("/ukscsi/scsibus", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
}
