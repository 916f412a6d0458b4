// Cores that sigexit writes when the test program (tests/user/core_dump.c)
// dies of a signal whose default action dumps core: SIGQUIT it sent
// itself, and SIGSEGV from a store to page 0.  The exit status carries the
// core flag; the file is the ELF core of the process, with the killing
// signal in its process note, printed for tools/core-check.py as well.

#include "kern/tests/core_board_support.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "sys/core.h"
#include "sys/errno.h"
#include "sys/exec_elf.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/vnode.h"
#include "sys/wait.h"

using namespace core_test;

KTEST_AT(core_signal, deaths_by_quit_and_violation_dump_core, KTEST_POINT_ROOT) {
    struct vnode* const saved = user_scratch_enter("/core-signal");
    KT_ASSERT_TRUE(saved != nullptr);
    // The hook as the module's start-up leaves it.
    int (*const saved_vec)(struct lwp*, const char*) = coredump_vec;
    coredump_vec = coredump;
    const struct {
        const char* mode;
        int signo;
    } cases[] = {{"quit", 3}, {"violation", 11}};
    for (const auto& c : cases) {
        struct user_result r = {};
        KT_EXPECT_EQ(launch(c.mode, 1000, &r), 0);
        KT_EXPECT_FALSE(r.reported);
        KT_EXPECT_EQ(r.status & 0x7f, c.signo);
        KT_EXPECT_EQ(r.status & WCOREFLAG, WCOREFLAG);
        struct vattr va;
        KT_ASSERT_EQ(user_read_file("/core-signal/core_dump.core", file_buf, sizeof file_buf, &va), 0);
        KT_ASSERT_LE(va.va_size, sizeof file_buf);
        const size_t size = static_cast<size_t>(va.va_size);
        // The launcher's emulation is a copy of the native one, which the
        // machine does not mark.
        check_elf_core(size, 0);
        // The process note names the signal (offset 8 of its descriptor,
        // after the 12-byte header and the 12-byte name).
        const Elf32_Ehdr* eh = reinterpret_cast<const Elf32_Ehdr*>(file_buf);
        const Elf32_Phdr* ph = reinterpret_cast<const Elf32_Phdr*>(file_buf + eh->e_phoff);
        const uint32_t note_at = ph[eh->e_phnum - 1].p_offset;
        uint32_t signo = 0;
        libkern::memcpy(&signo, file_buf + note_at + 24 + 8, 4);
        KT_EXPECT_EQ(signo, static_cast<uint32_t>(c.signo));
        user_print_hex("core", c.signo == 3 ? "quit.core" : "violation.core", size, file_buf);
        KT_EXPECT_EQ(do_sys_unlink("/core-signal/core_dump.core", UIO_SYSSPACE), 0);
    }
    coredump_vec = saved_vec;
    user_scratch_leave(saved);
}
