// The ELF loader on the board: patched copies of a runtime image
// (kern/tests/elf_fixtures.py, embedded by cmake/kernel.cmake) written into
// tmpfs files and handed to the format's makecmds as check_exec would,
// through the real vnode reads: which it refuses, and the commands it
// builds for the ones it accepts.

#include "fs/tmpfs/tests/tmpfs_test_nodes.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/exec_elf.h"
#include "sys/kauth.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "uvm/uvm_prot.h"

// These tests run the ELF loader over named fixture images and compare its verdict and mapping
// commands with values worked out from the same embedded bytes. One helper object carries each
// load: its constructor finds the image, stores it in a vnode, reads the header back and calls the
// loader. Its destructor releases what the load left and restores the current thread's state.
// Checks on the package must therefore run while that object is alive.
struct elf_fixture_image {
    const char* name;
    const uint8_t* start;
    const uint8_t* end;
};
extern "C" const struct elf_fixture_image exec_elf32_fixtures[];
extern "C" const unsigned exec_elf32_fixture_count;

namespace {

const elf_fixture_image* image(const char* name) {
    for (unsigned i = 0; i < exec_elf32_fixture_count; i++)
        if (strcmp(exec_elf32_fixtures[i].name, name) == 0) return &exec_elf32_fixtures[i];
    return nullptr;
}

// One exec's package over a tmpfs file holding the fixture; the thread's
// machine state the probe changes is put back afterwards.
struct loaded {
    struct exec_package pack{};
    struct vattr attr{};
    uint8_t header[sizeof(Elf32_Ehdr)];
    struct vnode* vp = nullptr;
    // Stays -1 if setup stops before the loader runs, so a missing fixture or failed write matches
    // neither 0 nor ENOEXEC.
    int error = -1;
    // Member initializers run before the constructor body, so both saved values predate anything
    // the loader changes.
    int saved_md_flags = curlwp->l_md.md_flags;
    vaddr_t saved_stackbase = curlwp->l_proc->p_stackbase;

    const char* which;

    explicit loaded(const char* name) : which(name) {
        const elf_fixture_image* im = image(name);
        if (im == nullptr) return;
        char path[32];
        // The buffer leaves 27 characters for the name after "elf-" and the NUL.
        snprintf(path, sizeof path, "elf-%s", name);
        vp = tmpfs_test::make(rootvnode, path, VREG);
        if (vp == nullptr) return;
        const size_t size = static_cast<size_t>(im->end - im->start);
        if (tmpfs_test::io(vp, UIO_WRITE, 0, const_cast<uint8_t*>(im->start), size, 0, kauth_cred_get()) != 0) return;
        size_t resid = 0;
        if (vn_rdwr(UIO_READ, vp, header, sizeof header, 0, UIO_SYSSPACE, 0, kauth_cred_get(), &resid, curlwp) != 0)
            return;
        pack.vnode = vp;
        pack.attr = &attr;
        pack.header = header;
        pack.header_len = sizeof header;
        // Only the bytes actually read count: 12 left over from the 52-byte header would give 40.
        pack.header_valid = static_cast<u_int>(sizeof header - resid);
        pack.vm_min = 4096;
        pack.vm_max = 0xeffff000;
        pack.execsw = &exec_elf32_execsw;
        error = exec_elf32_makecmds(curlwp, &pack);
    }
    ~loaded() {
        // Runs after an early return from the constructor too, when the package is still zeroed.
        // Commands can hold their own vnode references, so they go before ours.
        kill_vmcmds(&pack.vmcmds);
        exec_free_emul_arg(&pack);
        if (vp != nullptr) vrele(vp);
        curlwp->l_md.md_flags = saved_md_flags;
        curlwp->l_proc->p_stackbase = saved_stackbase;
    }
    // Finds the first PT_LOAD whose execute bit matches. It reads the embedded image, not the
    // package, so expectations don't depend on the loader; the fixture name must exist.
    const Elf32_Phdr* segment(bool exec) const {
        const auto* eh = reinterpret_cast<const Elf32_Ehdr*>(image_bytes());
        const auto* ph = reinterpret_cast<const Elf32_Phdr*>(image_bytes() + eh->e_phoff);
        for (unsigned i = 0; i < eh->e_phnum; i++)
            if (ph[i].p_type == PT_LOAD && ((ph[i].p_flags & PF_X) != 0) == exec) return &ph[i];
        return nullptr;
    }
    const uint8_t* image_bytes() const { return image(which)->start; }
};

// rup(4097) is 8192 and rup(4096) stays 4096; rdown(8191) is 4096.
constexpr uint32_t rup(uint32_t a) { return (a + 4095) & ~4095u; }
constexpr uint32_t rdown(uint32_t a) { return a & ~4095u; }

}  // namespace

KTEST_AT(exec_elf32, refuses_what_is_not_a_native_arm_image, KTEST_POINT_ROOT) {
    // The two rows expecting 0 are controls: 128 program headers load, 129 do not.
    const struct {
        const char* fixture;
        int error;
    } rows[] = {
        {"good", 0},          {"phnum128", 0},       {"phnum129", ENOEXEC},  {"phnum0", ENOEXEC},
        {"no_os_note", ENOEXEC}, {"os_note_desc5", ENOEXEC}, {"interp_nonul", ENOEXEC},
        {"interp_early_nul", ENOEXEC}, {"machine41", ENOEXEC}, {"eabi3", ENOEXEC},
        {"segment_wraps", ENOEXEC}, {"shoff_past_end", ENOEXEC},
    };
    for (const auto& r : rows) {
        // Scoped to one pass, so each fixture's commands and thread changes are undone before the
        // next load.
        loaded l(r.fixture);
        KT_EXPECT_EQ(l.error, r.error);
        if (l.error != r.error) printf("# fixture %s\n", r.fixture);
        if (r.error != 0) KT_EXPECT_EQ(l.pack.vmcmds.cmd_used, 0u);
    }
}

// Text paged to its page end; the data's partial page read so the rest of
// it is zero; the bss past the file's last page zero-filled.
KTEST_AT(exec_elf32, segments_become_paged_read_and_zero_commands, KTEST_POINT_ROOT) {
    loaded l("data_bss");
    KT_ASSERT_EQ(l.error, 0);
    const Elf32_Phdr* t = l.segment(true);
    const Elf32_Phdr* d = l.segment(false);
    KT_ASSERT_TRUE(t != nullptr && d != nullptr);
    // Guards the indexing up to c[3] below; further commands are allowed.
    KT_ASSERT_TRUE(l.pack.vmcmds.cmd_used >= 4u);
    const struct vmcmd* c = l.pack.vmcmds.cmds;
    KT_EXPECT_TRUE(c[0].cmd_proc == vmcmd_map_pagedvn);
    KT_EXPECT_EQ(c[0].cmd_len, rup(t->p_filesz));
    KT_EXPECT_EQ(c[0].cmd_prot, static_cast<uint32_t>(VM_PROT_READ | VM_PROT_EXECUTE));
    KT_EXPECT_TRUE(c[1].cmd_proc == vmcmd_map_pagedvn);
    // For example, a p_filesz of 0x2345 gives 0x2000 bytes paged here, then 0x345 read at p_vaddr
    // + 0x2000.
    KT_EXPECT_EQ(c[1].cmd_len, rdown(d->p_filesz));
    KT_EXPECT_TRUE(c[2].cmd_proc == vmcmd_map_readvn);
    KT_EXPECT_EQ(c[2].cmd_addr, d->p_vaddr + rdown(d->p_filesz));
    KT_EXPECT_EQ(c[2].cmd_len, d->p_filesz % 4096);
    KT_EXPECT_TRUE(c[3].cmd_proc == vmcmd_map_zero);
    // With p_vaddr 0x20000, that p_filesz and p_memsz 0x5000, zero fill runs from 0x23000 to
    // 0x25000.
    KT_EXPECT_EQ(c[3].cmd_addr, rup(d->p_vaddr + d->p_filesz));
    KT_EXPECT_EQ(c[3].cmd_addr + c[3].cmd_len, rup(d->p_vaddr + d->p_memsz));
    KT_EXPECT_EQ(l.pack.data_size, static_cast<vsize_t>(d->p_memsz));
    KT_EXPECT_TRUE(l.pack.emul_arg != nullptr);
}

KTEST_AT(exec_elf32, a_position_independent_image_moves_past_its_alignment, KTEST_POINT_ROOT) {
    loaded l("dyn64k");
    KT_ASSERT_EQ(l.error, 0);
    KT_ASSERT_TRUE(l.pack.vmcmds.cmd_used > 0u);
    const auto* eh = reinterpret_cast<const Elf32_Ehdr*>(l.image_bytes());
    // The shift is 69632 (0x11000), and the entry point must move by the same amount as the first
    // segment.
    KT_EXPECT_EQ(l.pack.vmcmds.cmds[0].cmd_addr, 4096u + 65536u);
    KT_EXPECT_EQ(l.pack.entry, static_cast<vaddr_t>(eh->e_entry + 4096 + 65536));
}
