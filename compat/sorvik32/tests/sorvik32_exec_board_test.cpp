// Old-convention programs run from files on the board, with the
// environment's formats registered as its module does: the launcher
// (tests/user/exec32.c) runs each in a child and judges its status, its
// output lines or the exec's error.  Which table took a program shows in
// call 391: accepted and ignored here, unassigned natively (an error, so
// tests/user32/abi32.c ends with status 1 there).

#include <machine/bootconfig.h>

#include "compat/sorvik32/sorvik32.h"
#include "compat/sorvik32/sorvik32_exec.h"
#include "dev/rnd.h"
#include "kern/tests/mqsem_board_support.h"
#include "kern/tests/tty_board_support.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "net/tests/socket_setup.h"
#include "netinet/tests/inet_loopback_setup.h"
#include "sys/core.h"
#include "sys/errno.h"
#include "sys/exec_elf.h"
#include "sys/fcntl.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/signalvar.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/tests/ffs_board_support.h"

#define USER32_IMAGE(sym)            \
    extern "C" const char sym[];     \
    extern "C" const char sym##_end[];
USER32_IMAGE(user_exec32_elf)
USER32_IMAGE(user32_abi32)
USER32_IMAGE(user32_hello_zmagic)
USER32_IMAGE(user32_hello_nmagic)
USER32_IMAGE(user32_hello_omagic)
USER32_IMAGE(user32_hello_magic109)
USER32_IMAGE(user32_hello_mid142)
USER32_IMAGE(user32_hello_short31)
USER32_IMAGE(user32_hello_past)
USER32_IMAGE(user32_core_zmagic)
USER32_IMAGE(user32_interp_main)
USER32_IMAGE(user32_interp_oabi)
USER32_IMAGE(user32_interp_cats)
USER32_IMAGE(user32_interp_plain)
USER32_IMAGE(user32_sigcode)
USER32_IMAGE(user32_stubs)
USER32_IMAGE(user32_rows_basic)
USER32_IMAGE(user32_rows_fd)
USER32_IMAGE(user32_rows_fs2)
USER32_IMAGE(user32_rows_wait)
USER32_IMAGE(user32_rows_exec)
USER32_IMAGE(user32_rows_spawn)
USER32_IMAGE(user32_rows_select)
USER32_IMAGE(user32_rows_sysv)
USER32_IMAGE(user32_rows_sysvsem)
USER32_IMAGE(user32_rows_sysctl)
USER32_IMAGE(user32_rows_sig)
USER32_IMAGE(user32_rows_time)
USER32_IMAGE(user32_rows_lwp)
USER32_IMAGE(user32_rows_old)
USER32_IMAGE(user32_rows_ioctl)
USER32_IMAGE(user32_rows_fs1)
USER32_IMAGE(user32_rows_old13)
USER32_IMAGE(user32_rows_old30)
USER32_IMAGE(user32_rows_old50)
USER32_IMAGE(user32_rows_basic_zmagic)
USER32_IMAGE(user32_rows_basic_nmagic)
USER32_IMAGE(user32_rows_basic_omagic)
USER32_IMAGE(user32_rows_fd_zmagic)
USER32_IMAGE(user32_rows_fd_nmagic)
USER32_IMAGE(user32_rows_fd_omagic)
USER32_IMAGE(user32_rows_fs1_zmagic)
USER32_IMAGE(user32_rows_fs1_nmagic)
USER32_IMAGE(user32_rows_fs1_omagic)
USER32_IMAGE(user32_rows_sig_zmagic)
USER32_IMAGE(user32_rows_sig_nmagic)
USER32_IMAGE(user32_rows_sig_omagic)
USER32_IMAGE(user32_rows_socket)
USER32_IMAGE(user32_rows_mqsem)
USER32_IMAGE(user32_rows_vio)
USER32_IMAGE(user32_rows_mount)
USER32_IMAGE(user32_rows_pipe)
extern "C" char sigcode[], esigcode[];
// kern/tests/user_rows_board_test.cpp: the mount rows' disks ("mountfs").
bool mount_rows_up();

namespace {

// The formats for one test, as the module's initialise adds them.
struct formats_in {
    int error = compat_sorvik32_modcmd(MODULE_CMD_INIT, nullptr);
    ~formats_in() {
        if (error == 0) (void)compat_sorvik32_modcmd(MODULE_CMD_FINI, nullptr);
    }
};

// The launcher's verdict: 0 when the run was as its options say.
int exec32(const char* const* argv, uid_t uid = 1000) {
    static const char* const envp[] = {nullptr};
    struct user_result r;
    const int error = user_launch_as(user_exec32_elf, static_cast<size_t>(user_exec32_elf_end - user_exec32_elf),
                                     argv, envp, uid, &r);
    if (error != 0) return error;
    return r.reported ? r.failures : -1;
}

int write_image(const char* path, const char* start, const char* end) {
    return user_make_file(path, start, static_cast<size_t>(end - start), 0755);
}

// A copy of an ELF image with another flags word.
int write_with_flags(const char* path, const char* start, const char* end, uint32_t flags) {
    const size_t len = static_cast<size_t>(end - start);
    auto* copy = static_cast<char*>(kmem_alloc(len, KM_SLEEPOK));
    libkern::memcpy(copy, start, len);
    libkern::memcpy(copy + offsetof(Elf32_Ehdr, e_flags), &flags, 4);
    const int error = user_make_file(path, copy, len, 0755);
    kmem_free(copy, len);
    return error;
}

}  // namespace

// An unmarked image runs here, the same image with the embedded-ABI mark
// natively (where call 391 fails).
KTEST_AT(sorvik32_exec, the_mark_chooses_the_table, KTEST_POINT_ROOT) {
    formats_in formats;
    KT_ASSERT_EQ(formats.error, 0);
    struct vnode* const saved = user_scratch_enter("/s32");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_ASSERT_EQ(write_image("/s32/abi32", user32_abi32, user32_abi32_end), 0);
    KT_ASSERT_EQ(write_with_flags("/s32/marked", user32_abi32, user32_abi32_end, 0x05000000), 0);
    static const char* const here[] = {"exec32", "-o", "abi32: hello through the sorvik32 table", "/s32/abi32",
                                       "abi32", nullptr};
    KT_EXPECT_EQ(exec32(here), 0);
    static const char* const native[] = {"exec32", "-s", "0x100", "-o", "abi32: hello through the sorvik32 table",
                                         "/s32/marked", "marked", nullptr};
    KT_EXPECT_EQ(exec32(native), 0);
    KT_EXPECT_EQ(do_sys_unlink("/s32/abi32", UIO_SYSSPACE), 0);
    KT_EXPECT_EQ(do_sys_unlink("/s32/marked", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
}

// The three a.out kinds run (their arguments and environment come
// through), the faulty ones are refused, and a paged image open for
// writing is busy.
KTEST_AT(sorvik32_exec, aout_images, KTEST_POINT_ROOT) {
    formats_in formats;
    KT_ASSERT_EQ(formats.error, 0);
    struct vnode* const saved = user_scratch_enter("/s32");
    KT_ASSERT_TRUE(saved != nullptr);
    const struct {
        const char* path;
        const char* start;
        const char* end;
        const char* error;  // the exec's, or null: runs
    } images[] = {
        {"/s32/hello.z", user32_hello_zmagic, user32_hello_zmagic_end, nullptr},
        {"/s32/hello.n", user32_hello_nmagic, user32_hello_nmagic_end, nullptr},
        {"/s32/hello.o", user32_hello_omagic, user32_hello_omagic_end, nullptr},
        {"/s32/magic109", user32_hello_magic109, user32_hello_magic109_end, "8"},
        {"/s32/mid142", user32_hello_mid142, user32_hello_mid142_end, "8"},
        {"/s32/short31", user32_hello_short31, user32_hello_short31_end, "8"},
        {"/s32/past", user32_hello_past, user32_hello_past_end, "12"},
    };
    for (const auto& im : images) {
        KT_ASSERT_EQ(write_image(im.path, im.start, im.end), 0);
        if (im.error == nullptr) {
            const char* const argv[] = {"exec32", "-o", "hello32: argc 2", "-o", "hello32: argv[1] one", "-o",
                                        "hello32: envp[0] GREETING=hi", im.path, "hello32", "one", nullptr};
            KT_EXPECT_EQ(exec32(argv), 0);
        } else {
            const char* const argv[] = {"exec32", "-e", im.error, im.path, "x", nullptr};
            KT_EXPECT_EQ(exec32(argv), 0);
        }
        KT_EXPECT_EQ(do_sys_unlink(im.path, UIO_SYSSPACE), 0);
    }

    struct vnode* writer = nullptr;
    KT_ASSERT_EQ(user_make_file("/s32/busy.z", user32_hello_zmagic,
                                static_cast<size_t>(user32_hello_zmagic_end - user32_hello_zmagic), 0755, &writer),
                 0);
    static const char* const busy[] = {"exec32", "-e", "26", "/s32/busy.z", "busy", nullptr};
    KT_EXPECT_EQ(exec32(busy), 0);
    (void)vn_close(writer, FREAD | FWRITE, curlwp->l_cred);
    static const char* const freed[] = {"exec32", "-o", "hello32: argc 1", "/s32/busy.z", "busy", nullptr};
    KT_EXPECT_EQ(exec32(freed), 0);
    KT_EXPECT_EQ(do_sys_unlink("/s32/busy.z", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
}

// "/libexec/ld.elf_so" is taken as its "-oabi" variant when that exists,
// else as "-cats", else as itself; each stand-in says which it is.
KTEST_AT(sorvik32_exec, interpreter_variants, KTEST_POINT_ROOT) {
    formats_in formats;
    KT_ASSERT_EQ(formats.error, 0);
    struct vnode* const saved = user_scratch_enter("/s32");
    KT_ASSERT_TRUE(saved != nullptr);
    const int mk = do_sys_mkdir("/libexec", 0755, UIO_SYSSPACE);
    KT_ASSERT_TRUE(mk == 0 || mk == EEXIST);
    KT_ASSERT_EQ(write_image("/s32/main", user32_interp_main, user32_interp_main_end), 0);
    KT_ASSERT_EQ(write_image("/libexec/ld.elf_so-oabi", user32_interp_oabi, user32_interp_oabi_end), 0);
    KT_ASSERT_EQ(write_image("/libexec/ld.elf_so-cats", user32_interp_cats, user32_interp_cats_end), 0);
    KT_ASSERT_EQ(write_image("/libexec/ld.elf_so", user32_interp_plain, user32_interp_plain_end), 0);
    static const char* const oabi[] = {"exec32", "-o", "interp32: oabi", "/s32/main", "main", nullptr};
    KT_EXPECT_EQ(exec32(oabi), 0);
    KT_EXPECT_EQ(do_sys_unlink("/libexec/ld.elf_so-oabi", UIO_SYSSPACE), 0);
    static const char* const cats[] = {"exec32", "-o", "interp32: cats", "/s32/main", "main", nullptr};
    KT_EXPECT_EQ(exec32(cats), 0);
    KT_EXPECT_EQ(do_sys_unlink("/libexec/ld.elf_so-cats", UIO_SYSSPACE), 0);
    static const char* const plain[] = {"exec32", "-o", "interp32: plain", "/s32/main", "main", nullptr};
    KT_EXPECT_EQ(exec32(plain), 0);
    KT_EXPECT_EQ(do_sys_unlink("/libexec/ld.elf_so", UIO_SYSSPACE), 0);
    KT_EXPECT_EQ(do_sys_unlink("/s32/main", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
}

// A paged a.out program that faults dumps the old core file; printed for
// tools/aoutcore-check.py.
KTEST_AT(sorvik32_exec, aout_core, KTEST_POINT_ROOT) {
    formats_in formats;
    KT_ASSERT_EQ(formats.error, 0);
    struct vnode* const saved = user_scratch_enter("/s32");
    KT_ASSERT_TRUE(saved != nullptr);
    int (*const saved_vec)(struct lwp*, const char*) = coredump_vec;
    coredump_vec = coredump;
    KT_ASSERT_EQ(write_image("/s32/core32", user32_core_zmagic, user32_core_zmagic_end), 0);
    static const char* const argv[] = {"exec32", "-k", "11", "/s32/core32", "core32", nullptr};
    KT_EXPECT_EQ(exec32(argv), 0);
    static uint8_t buf[64 * 1024];
    struct vattr va;
    KT_ASSERT_EQ(user_read_file("/s32/core32.core", buf, sizeof buf, &va), 0);
    KT_ASSERT_LE(va.va_size, sizeof buf);
    KT_EXPECT_EQ(buf[0], 0x00);
    KT_EXPECT_EQ(buf[1], 0x8f);
    KT_EXPECT_EQ(buf[2], 0x01);
    KT_EXPECT_EQ(buf[3], 0x47);
    user_print_hex("aoutcore", "core32.core", static_cast<size_t>(va.va_size), buf);
    KT_EXPECT_EQ(do_sys_unlink("/s32/core32.core", UIO_SYSSPACE), 0);
    KT_EXPECT_EQ(do_sys_unlink("/s32/core32", UIO_SYSSPACE), 0);
    coredump_vec = saved_vec;
    user_scratch_leave(saved);
}

// Exec maps the emulation's trampoline (the native code, copied once into
// a shared object) read+execute where the emulation places it: the
// program reads its words there and faults writing them.
KTEST_AT(sorvik32_exec, trampoline_mapped, KTEST_POINT_ROOT) {
    formats_in formats;
    KT_ASSERT_EQ(formats.error, 0);
    KT_ASSERT_GE(esigcode - sigcode, 16);
    struct vnode* const saved = user_scratch_enter("/s32");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_ASSERT_EQ(write_image("/s32/sigcode", user32_sigcode, user32_sigcode_end), 0);
    unsigned w[4];
    libkern::memcpy(w, sigcode, sizeof w);
    char line[64];
    snprintf(line, sizeof line, "sigcode32: %08x %08x %08x %08x", w[0], w[1], w[2], w[3]);
    const char* const read[] = {"exec32", "-o", line, "/s32/sigcode", "sigcode", "read", nullptr};
    KT_EXPECT_EQ(exec32(read), 0);
    // Again, from the object the first exec made.
    KT_EXPECT_EQ(exec32(read), 0);
    KT_EXPECT_TRUE(emul_sorvik32_object != nullptr);
    static const char* const write[] = {"exec32", "-k", "11", "/s32/sigcode", "sigcode", "write", nullptr};
    KT_EXPECT_EQ(exec32(write), 0);
    KT_EXPECT_EQ(do_sys_unlink("/s32/sigcode", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
}

// The runtime's stubs lay a 64-bit argument out as the table's slots
// (tests/user32/stubs32.c: lseek on a 100-byte file, offsets past 4 GiB).
KTEST_AT(sorvik32_exec, stub_slots, KTEST_POINT_ROOT) {
    formats_in formats;
    KT_ASSERT_EQ(formats.error, 0);
    struct vnode* const saved = user_scratch_enter("/s32");
    KT_ASSERT_TRUE(saved != nullptr);
    uint8_t data[100];
    for (unsigned i = 0; i < sizeof data; i++) data[i] = static_cast<uint8_t>(i);
    KT_ASSERT_EQ(user_make_file("/s32/data", data, sizeof data, 0644), 0);
    KT_ASSERT_EQ(write_image("/s32/stubs", user32_stubs, user32_stubs_end), 0);
    static const char* const argv[] = {"exec32", "-o", "stubs32: ok", "-i", "/s32/data", "/s32/stubs", "stubs",
                                       nullptr};
    KT_EXPECT_EQ(exec32(argv), 0);
    KT_EXPECT_EQ(do_sys_unlink("/s32/stubs", UIO_SYSSPACE), 0);
    KT_EXPECT_EQ(do_sys_unlink("/s32/data", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
}

// The rows programs built for the old convention, named by the boot
// argument "rows32=NAME[,NAME...]" (none without it; NAME.KIND is the
// program as an a.out image of that kind): each as the test user, then its
// privileged rows as the superuser; a program's status is its failed rows.
// A line "rows32: program NAME" opens each program's rows.
KTEST_AT(user_rows32, run, KTEST_POINT_ROOT) {
    char* want = nullptr;
    if (!get_bootconf_option(boot_args, "rows32", BOOTOPT_TYPE_STRING, &want)) return;
    size_t wantlen = 0;
    while (want[wantlen] != '\0' && want[wantlen] != ' ') wantlen++;
    // The sockets, the loopback, the terminals with their pty table, the
    // random device and the message queues, as the native rows have them.
    mqsem_modules_up();
    ktest_terminals_up(true);
    socket_test_setup();
    KT_ASSERT_EQ(inet_loopback_up(), 0);
    if (!rnd_attached()) rndattach(1);
    // A pty pair request's slave node is made with the kernel's credential.
    const kauth_listener_t kernel_nodes = kauth_listen_scope(
        KAUTH_SCOPE_VNODE,
        [](kauth_cred_t cred, kauth_action_t, void*, void*, void*, void*, void*) {
            return cred != nullptr && cred == lwp0.l_cred ? KA_ALLOW : KA_DEFER;
        },
        nullptr);
    KT_ASSERT_TRUE(kernel_nodes != nullptr);
    // The mount rows' disks, vnode disk and file systems, as the native
    // runner has them (kern/tests/user_rows_board_test.cpp).
    if (ffs_board::boot_word("mountfs")) KT_ASSERT_TRUE(mount_rows_up());
    formats_in formats;
    KT_ASSERT_EQ(formats.error, 0);
    int (*const saved_dumper)(struct lwp*, const char*) = coredump_vec;
    coredump_vec = coredump;
    const struct {
        const char* name;
        const char* start;
        const char* end;
    } programs[] = {
        {"basic", user32_rows_basic, user32_rows_basic_end}, {"fd", user32_rows_fd, user32_rows_fd_end},
        {"fs2", user32_rows_fs2, user32_rows_fs2_end},       {"wait", user32_rows_wait, user32_rows_wait_end},
        {"exec", user32_rows_exec, user32_rows_exec_end},    {"spawn", user32_rows_spawn, user32_rows_spawn_end},
        {"select", user32_rows_select, user32_rows_select_end},
        {"sysv", user32_rows_sysv, user32_rows_sysv_end},
        {"sysvsem", user32_rows_sysvsem, user32_rows_sysvsem_end},
        {"sysctl", user32_rows_sysctl, user32_rows_sysctl_end},
        {"sig", user32_rows_sig, user32_rows_sig_end},       {"time", user32_rows_time, user32_rows_time_end},
        {"lwp", user32_rows_lwp, user32_rows_lwp_end},
        {"old", user32_rows_old, user32_rows_old_end},
        {"ioctl", user32_rows_ioctl, user32_rows_ioctl_end},
        {"fs1", user32_rows_fs1, user32_rows_fs1_end},
        {"old13", user32_rows_old13, user32_rows_old13_end},
        {"old30", user32_rows_old30, user32_rows_old30_end},
        {"old50", user32_rows_old50, user32_rows_old50_end},
        {"basic.zmagic", user32_rows_basic_zmagic, user32_rows_basic_zmagic_end},
        {"basic.nmagic", user32_rows_basic_nmagic, user32_rows_basic_nmagic_end},
        {"basic.omagic", user32_rows_basic_omagic, user32_rows_basic_omagic_end},
        {"fd.zmagic", user32_rows_fd_zmagic, user32_rows_fd_zmagic_end},
        {"fd.nmagic", user32_rows_fd_nmagic, user32_rows_fd_nmagic_end},
        {"fd.omagic", user32_rows_fd_omagic, user32_rows_fd_omagic_end},
        {"fs1.zmagic", user32_rows_fs1_zmagic, user32_rows_fs1_zmagic_end},
        {"fs1.nmagic", user32_rows_fs1_nmagic, user32_rows_fs1_nmagic_end},
        {"fs1.omagic", user32_rows_fs1_omagic, user32_rows_fs1_omagic_end},
        {"sig.zmagic", user32_rows_sig_zmagic, user32_rows_sig_zmagic_end},
        {"sig.nmagic", user32_rows_sig_nmagic, user32_rows_sig_nmagic_end},
        {"sig.omagic", user32_rows_sig_omagic, user32_rows_sig_omagic_end},
        {"socket", user32_rows_socket, user32_rows_socket_end},
        {"mqsem", user32_rows_mqsem, user32_rows_mqsem_end},
        {"vio", user32_rows_vio, user32_rows_vio_end},
        {"mount", user32_rows_mount, user32_rows_mount_end},
        {"pipe", user32_rows_pipe, user32_rows_pipe_end},
    };
    unsigned wanted = 0, ran = 0;
    for (size_t at = 0; at < wantlen;) {
        size_t len = 0;
        while (at + len < wantlen && want[at + len] != ',') len++;
        const char* const item = want + at;
        at += len + 1;
        if (len == 0) continue;
        wanted++;
        for (const auto& prog : programs) {
            if (strlen(prog.name) != len || strncmp(prog.name, item, len) != 0) continue;
            printf("rows32: program %s\n", prog.name);
            char dir[64], path[96];
            snprintf(dir, sizeof dir, "/rows32-%s", prog.name);
            snprintf(path, sizeof path, "%s/%s", dir, prog.name);
            struct vnode* const saved = user_scratch_enter(dir);
            KT_ASSERT_TRUE(saved != nullptr);
            KT_ASSERT_EQ(write_image(path, prog.start, prog.end), 0);
            const char* const argv[] = {"exec32", path, prog.name, nullptr};
            KT_EXPECT_EQ(exec32(argv), 0);
            const char* const priv[] = {"exec32", path, prog.name, "priv", nullptr};
            // A program's rows may raise the security level; the next
            // starts where this one did.
            const int saved_level = securelevel;
            KT_EXPECT_EQ(exec32(priv, 0), 0);
            securelevel = saved_level;
            KT_EXPECT_EQ(do_sys_unlink(path, UIO_SYSSPACE), 0);
            user_scratch_leave(saved);
            ran++;
        }
    }
    coredump_vec = saved_dumper;
    kauth_unlisten_scope(kernel_nodes);
    KT_EXPECT_GE(wanted, 1u);
    KT_EXPECT_EQ(ran, wanted);
}
