// Core files written on the board for a running user program
// (tests/user/core_dump.c), through a call of the test's own that has the
// process dump itself as sigexit would: the files made or refused in a
// scratch directory of the tmpfs root, the ELF and native layouts read
// back, the set-id rules, and the ELF core printed in hex for
// tools/core-check.py to examine with the ELF tools.  Also the module's
// hook.

#include <machine/param.h>

#include "kern/tests/core_board_support.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "sys/core.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/exec_elf.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/stat.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/syscallvar.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

extern "C" const char user_core_dump_elf[];
extern "C" const char user_core_dump_elf_end[];

namespace {

using namespace core_test;

// The program's call (tests/user/core_dump.c).
constexpr int kCoreCall = 38;

struct core_call_args {
    syscallarg(const char*) name;
    syscallarg(int) format;
    syscallarg(int) setid;
};

struct execsw elf_sw;
struct execsw native_sw;

// The process dumps itself as sigexit has it do, with the format the
// program names; marked set-id for the call when asked.
int core_call(struct lwp* l, const void* v, register_t* retval) {
    const auto* uap = static_cast<const core_call_args*>(v);
    static char name[2048];
    const char* pattern = nullptr;
    if (SCARG(uap, name) != nullptr) {
        size_t done = 0;
        const int error = copyinstr(SCARG(uap, name), name, sizeof name, &done);
        if (error != 0) return error;
        pattern = name;
    }
    struct proc* p = l->l_proc;
    if (SCARG(uap, format) == 2) {
        mutex_enter(p->p_lock);
        p->p_execsw = &elf_sw;
        mutex_exit(p->p_lock);
        retval[0] = 0;
        return 0;
    }
    mutex_enter(p->p_lock);
    const struct execsw* const saved_sw = p->p_execsw;
    struct emul* const saved_emul = p->p_emul;
    const int saved_flag = p->p_flag;
    p->p_execsw = SCARG(uap, format) == 1 ? &native_sw : SCARG(uap, format) == 3 ? nullptr : &elf_sw;
    // The launcher runs the program under a copy of the native emulation;
    // the machine marks cores of the native one.
    p->p_emul = &emul_sorvik;
    if (SCARG(uap, setid) != 0) p->p_flag |= PK_SUGID;
    mutex_exit(p->p_lock);

    retval[0] = coredump(l, pattern);

    mutex_enter(p->p_lock);
    p->p_execsw = saved_sw;
    p->p_emul = saved_emul;
    p->p_flag = saved_flag;
    mutex_exit(p->p_lock);
    return 0;
}

const struct syscall_package core_package[] = {
    {kCoreCall, 0, core_call},
    {0, 0, nullptr},
};

uint32_t le32(const uint8_t* b) { return b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t{b[3]} << 24); }

}  // namespace

namespace core_test {

int launch(const char* mode, uid_t uid, struct user_result* r) {
    elf_sw.coredump = coredump_elf32;
    native_sw.coredump = coredump_sorvik;
    const char* const argv[] = {"core_dump", mode, nullptr};
    const char* const envp[] = {nullptr};
    int error = syscall_establish(nullptr, core_package);
    if (error != 0) return error;
    error = user_launch_as(user_core_dump_elf, static_cast<size_t>(user_core_dump_elf_end - user_core_dump_elf),
                           argv, envp, uid, r);
    const int derror = syscall_disestablish(nullptr, core_package);
    return error != 0 ? error : derror;
}

// A file of the kernel's credential (the superuser) with the text given.
int make_file(const char* path, int mode, const char* text) {
    struct pathbuf* pb = pathbuf_create(path);
    if (pb == nullptr) return ENOMEM;
    struct namei_request nd = {};
    nd.pathbuf = pb;
    nd.comp.cred = kauth_cred_get();
    int error = vn_open(&nd, O_CREAT | O_EXCL | FWRITE, mode);
    pathbuf_destroy(pb);
    if (error != 0) return error;
    struct vnode* vp = nd.result_vp;
    error = vn_rdwr(UIO_WRITE, vp, const_cast<char*>(text), static_cast<int>(libkern::strlen(text)), 0,
                    UIO_SYSSPACE, IO_NODELOCKED, kauth_cred_get(), nullptr, curlwp);
    (void)VOP_UNLOCK(vp);
    const int cerror = vn_close(vp, FWRITE, kauth_cred_get());
    return error != 0 ? error : cerror;
}

// A file's attributes and up to len bytes of it from the start.
alignas(8) uint8_t file_buf[256 * 1024];

// The ELF core as the program left it: header, the loads of its two
// areas, the notes in their order, the data in place.
void check_elf_core(size_t size, uint32_t flags) {
    KT_ASSERT_GE(size, sizeof(Elf32_Ehdr));
    Elf32_Ehdr eh;
    libkern::memcpy(&eh, file_buf, sizeof eh);
    KT_EXPECT_MEMEQ(eh.e_ident, "\x7f" "ELF\x01\x01\x01", 7);
    KT_EXPECT_EQ(eh.e_type, 4);
    KT_EXPECT_EQ(eh.e_machine, 40);
    KT_EXPECT_EQ(eh.e_flags, flags);
    KT_EXPECT_EQ(eh.e_phoff, 52u);
    KT_ASSERT_GE(eh.e_phnum, 3);
    KT_ASSERT_LE(eh.e_phoff + 32u * eh.e_phnum, size);
    const auto* ph = reinterpret_cast<const Elf32_Phdr*>(file_buf + eh.e_phoff);
    const Elf32_Phdr& note = ph[eh.e_phnum - 1];
    KT_EXPECT_EQ(note.p_type, 4u);
    KT_EXPECT_EQ(note.p_offset, eh.e_phoff + 32u * eh.e_phnum);
    uint64_t at = note.p_offset + note.p_filesz;
    bool area = false, zeros = false;
    for (int i = 0; i + 1 < eh.e_phnum; i++) {
        KT_EXPECT_EQ(ph[i].p_type, 1u);
        KT_EXPECT_EQ(ph[i].p_offset, at);  // the contents in walk order, back to back
        at += ph[i].p_filesz;
        if (ph[i].p_vaddr == kArea) {
            area = true;
            KT_EXPECT_EQ(ph[i].p_memsz, kAreaBytes);
            KT_EXPECT_EQ(ph[i].p_filesz, kPatternBytes);  // the zero tail left out
            KT_EXPECT_EQ(ph[i].p_flags, 6u);              // PF_R | PF_W
            bool same = ph[i].p_offset + kPatternBytes <= size;
            for (size_t b = 0; same && b < kPatternBytes; b++) same = file_buf[ph[i].p_offset + b] == pattern_at(b);
            KT_EXPECT_TRUE(same);
        }
        if (ph[i].p_vaddr == kZeros) {
            zeros = true;
            KT_EXPECT_EQ(ph[i].p_memsz, kZeroBytes);
            KT_EXPECT_EQ(ph[i].p_filesz, 0u);
        }
    }
    KT_EXPECT_TRUE(area);
    KT_EXPECT_TRUE(zeros);
    KT_EXPECT_EQ(at, size);

    // The notes: the process's, then two for the one LWP.
    const uint8_t* n = file_buf + note.p_offset;
    const uint8_t* const end = n + note.p_filesz;
    KT_ASSERT_LE(note.p_offset + note.p_filesz, size);
    struct {
        const char* name;
        uint32_t type, size;
    } const want[] = {{"Sorvik-CORE", 1, 160}, {"Sorvik-CORE@1", 33, 68}, {"Sorvik-CORE@1", 37, 280}};
    for (const auto& w : want) {
        KT_ASSERT_LE(n + 12, end);
        const uint32_t namesz = le32(n), descsz = le32(n + 4), type = le32(n + 8);
        KT_EXPECT_EQ(namesz, libkern::strlen(w.name) + 1);
        KT_EXPECT_EQ(descsz, w.size);
        KT_EXPECT_EQ(type, w.type);
        KT_EXPECT_STREQ(reinterpret_cast<const char*>(n + 12), w.name);
        const uint8_t* desc = n + 12 + ((namesz + 3) & ~3u);
        if (type == 1) {
            sorvik_elfcore_procinfo cpi;
            libkern::memcpy(&cpi, desc, sizeof cpi);
            KT_EXPECT_EQ(cpi.cpi_version, 1u);
            KT_EXPECT_EQ(cpi.cpi_cpisize, 160u);
            KT_EXPECT_EQ(cpi.cpi_nlwps, 1u);
            KT_EXPECT_STREQ(cpi.cpi_name, "core_dump");
            KT_EXPECT_EQ(cpi.cpi_euid, 1000u);
        }
        n = desc + ((descsz + 3) & ~3u);
    }
    KT_EXPECT_EQ(n, end);
}

// The native core: header, CPU segment, then the areas' segments with
// their whole contents.
void check_native_core(size_t size) {
    KT_ASSERT_GE(size, 56u + 16u + 352u);
    KT_EXPECT_MEMEQ(file_buf, "\x00\x8f\x01\x47", 4);
    struct core ch;
    libkern::memcpy(&ch, file_buf, sizeof ch);
    KT_EXPECT_EQ(ch.c_hdrsize, 56);
    KT_EXPECT_EQ(ch.c_seghdrsize, 16);
    KT_EXPECT_EQ(ch.c_cpusize, 352u);
    KT_EXPECT_STREQ(ch.c_name, "core_dump");
    KT_EXPECT_MEMEQ(file_buf + 56, "\x04\x8f\x01\x48", 4);
    KT_EXPECT_EQ(le32(file_buf + 56 + 8), 352u);
    size_t at = 56 + 16 + 352;
    bool area = false, zeros = false;
    for (uint32_t s = 1; s < ch.c_nseg; s++) {
        KT_ASSERT_LE(at + 16, size);
        const uint32_t addr = le32(file_buf + at + 4), len = le32(file_buf + at + 8);
        if (addr == kArea) {
            area = true;
            // Data or stack by where the walk puts the stack area (the
            // launcher sets no stack limit address, so everything is
            // above it); the machine and magic as the header's.
            KT_EXPECT_TRUE(file_buf[at] == 0x08 || file_buf[at] == 0x10);
            KT_EXPECT_MEMEQ(file_buf + at + 1, "\x8f\x01\x48", 3);
            KT_EXPECT_EQ(len, kAreaBytes);
            bool same = at + 16 + kAreaBytes <= size;
            for (size_t b = 0; same && b < kAreaBytes; b++) same = file_buf[at + 16 + b] == pattern_at(b);
            KT_EXPECT_TRUE(same);
        }
        if (addr == kZeros) {
            zeros = true;
            KT_EXPECT_EQ(len, kZeroBytes);
        }
        at += 16 + len;
    }
    KT_EXPECT_TRUE(area);
    KT_EXPECT_TRUE(zeros);
    KT_EXPECT_EQ(at, size);
}

}  // namespace core_test

using namespace core_test;

// The program dumps itself in both formats and by its own patterns, and
// is refused for another name of a file, a link at the name, another
// user's file, a size limit, a missing or too long directory part and a
// name too long (its own checks); the files are then read here.
KTEST_AT(core, user_program_cores_and_refusals, KTEST_POINT_ROOT) {
    struct vnode* const saved = user_scratch_enter("/core");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_ASSERT_EQ(make_file("/core/theirs.core", 0666, "theirs"), 0);
    struct user_result r = {};
    const int launched = launch("user", 1000, &r);
    KT_ASSERT_EQ(launched, 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);

    struct vattr va;
    KT_ASSERT_EQ(user_read_file("/core/elf.core", file_buf, sizeof file_buf, &va), 0);
    KT_EXPECT_EQ(va.va_uid, 1000u);
    KT_EXPECT_EQ(va.va_mode & 07777, 0600u);
    KT_ASSERT_LE(va.va_size, sizeof file_buf);
    check_elf_core(static_cast<size_t>(va.va_size), 0x05000000u);
    user_print_hex("core", "elf.core", static_cast<size_t>(va.va_size), file_buf);

    KT_ASSERT_EQ(user_read_file("/core/native.core", file_buf, sizeof file_buf, &va), 0);
    KT_ASSERT_LE(va.va_size, sizeof file_buf);
    check_native_core(static_cast<size_t>(va.va_size));

    // Another user's file is left as it was.
    KT_ASSERT_EQ(user_read_file("/core/theirs.core", file_buf, sizeof file_buf, &va), 0);
    KT_EXPECT_EQ(va.va_size, 6u);
    KT_EXPECT_MEMEQ(file_buf, "theirs", 6);
    KT_EXPECT_EQ(va.va_uid, 0u);
    user_scratch_leave(saved);
}

// A set-id process dumps only with kern.coredump.setid.dump, then to
// kern.coredump.setid.path with the configured owner, group and mode.
KTEST_AT(core, setid_process_dumps_by_the_setid_settings, KTEST_POINT_ROOT) {
    struct vnode* const saved = user_scratch_enter("/core-setid");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_ASSERT_EQ(do_sys_mkdir("/core-setid/crash", 0755, UIO_SYSSPACE), 0);
    const int saved_dump = security_setidcore_dump;
    char saved_path[sizeof security_setidcore_path];
    libkern::strlcpy(saved_path, security_setidcore_path, sizeof saved_path);
    const int saved_owner = security_setidcore_owner, saved_group = security_setidcore_group,
              saved_mode = security_setidcore_mode;

    libkern::strlcpy(security_setidcore_path, "/core-setid/crash/%n.core", sizeof security_setidcore_path);
    security_setidcore_owner = 3;
    security_setidcore_group = 4;
    security_setidcore_mode = 0640;
    struct user_result r = {};
    security_setidcore_dump = 0;
    KT_EXPECT_EQ(launch("refused", 0, &r), 0);
    KT_EXPECT_EQ(r.failures, 0);
    struct vattr va;
    KT_EXPECT_EQ(user_read_file("/core-setid/crash/core_dump.core", file_buf, 0, &va), ENOENT);
    KT_EXPECT_EQ(user_read_file("/core-setid/core_dump.core", file_buf, 0, &va), ENOENT);

    security_setidcore_dump = 1;
    r = {};
    KT_EXPECT_EQ(launch("setid", 0, &r), 0);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(user_read_file("/core-setid/crash/core_dump.core", file_buf, 0, &va), 0);
    KT_EXPECT_EQ(va.va_uid, 3u);
    KT_EXPECT_EQ(va.va_gid, 4u);
    KT_EXPECT_EQ(va.va_mode & 07777, 0640u);
    KT_EXPECT_GT(va.va_size, 0u);

    security_setidcore_dump = saved_dump;
    libkern::strlcpy(security_setidcore_path, saved_path, sizeof security_setidcore_path);
    security_setidcore_owner = saved_owner;
    security_setidcore_group = saved_group;
    security_setidcore_mode = saved_mode;
    user_scratch_leave(saved);
}

// A file system mounted with MNT_NOCOREDUMP takes no core, whether the
// name is in the current directory or has a directory part.
KTEST_AT(core, no_core_on_a_mount_that_refuses_them, KTEST_POINT_ROOT) {
    struct vnode* const saved = user_scratch_enter("/core-nocore");
    KT_ASSERT_TRUE(saved != nullptr);
    struct mount* const mp = curlwp->l_proc->p_cwdi->cwd_dir->v_mount;
    KT_ASSERT_TRUE(mp != nullptr);
    const int saved_flag = mp->mnt_flag;
    mp->mnt_flag |= MNT_NOCOREDUMP;
    struct user_result r = {};
    const int launched = launch("nocore", 1000, &r);
    mp->mnt_flag = saved_flag;
    KT_EXPECT_EQ(launched, 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    user_scratch_leave(saved);
}

// The module puts the dumper into the hook and, going, a function that
// answers ENOSYS; other commands are not its.
KTEST(core, module_installs_and_removes_the_dumper) {
    int (*const saved)(struct lwp*, const char*) = coredump_vec;
    KT_ASSERT_EQ(modinfo_coredump.mi_modcmd(MODULE_CMD_FINI, nullptr), 0);
    KT_EXPECT_TRUE(coredump_vec != coredump);
    KT_EXPECT_EQ(coredump_vec(curlwp, "never.core"), ENOSYS);
    KT_ASSERT_EQ(modinfo_coredump.mi_modcmd(MODULE_CMD_INIT, nullptr), 0);
    KT_EXPECT_TRUE(coredump_vec == coredump);
    KT_EXPECT_EQ(modinfo_coredump.mi_modcmd(MODULE_CMD_STAT, nullptr), ENOTTY);
    coredump_vec = saved;
}
