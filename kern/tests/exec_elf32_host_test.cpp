// The ELF loader on the host, over patched copies of one good runtime image
// (kern/tests/elf_fixtures.py, run by CTest before these tests): which
// images it refuses and why, the commands it builds for the ones it
// accepts, the interpreter's layout, the auxiliary vector and the
// machine's probe.  Files are vnodes over a byte array; every refusal must
// leave no command, no emul_arg and nothing allocated behind.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <machine/cpu.h>
#include <machine/frame.h>
#include <string.h>

#include "kern/tests/kauth_test_support.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/exec_elf.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_prot.h"

namespace {

std::vector<uint8_t> fixture(const std::string& name) {
    std::ifstream in(std::string(ELF_FIXTURES_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "fixture " << name << " (made by kern/tests/elf_fixtures.py)";
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A regular file over bytes.
struct memfile {
    std::vector<uint8_t> bytes;
    struct vnode vn;
    int (*vops[VNODE_OPS_COUNT])(void*);
    static int read(void* v) {
        auto* ap = static_cast<struct vop_read_args*>(v);
        auto* f = reinterpret_cast<memfile*>(reinterpret_cast<char*>(ap->a_vp) - offsetof(memfile, vn));
        struct uio* uio = ap->a_uio;
        if (uio->uio_offset < 0 || static_cast<uint64_t>(uio->uio_offset) >= f->bytes.size()) return 0;
        const size_t n = std::min<size_t>(uio->uio_resid, f->bytes.size() - static_cast<size_t>(uio->uio_offset));
        return uiomove(f->bytes.data() + uio->uio_offset, n, uio);
    }
    static int getattr(void* v) {
        auto* ap = static_cast<struct vop_getattr_args*>(v);
        vattr_null(ap->a_vap);
        ap->a_vap->va_type = VREG;
        ap->a_vap->va_mode = 0755;
        return 0;
    }
    static int ok(void*) { return 0; }
    explicit memfile(std::vector<uint8_t> b) : bytes(std::move(b)) {
        for (auto& op : vops) op = vn_default_error;
        vops[VOP_READ_OFFSET] = read;
        vops[VOP_GETATTR_OFFSET] = getattr;
        vops[VOP_ACCESS_OFFSET] = ok;
        vops[VOP_LOCK_OFFSET] = ok;
        vops[VOP_UNLOCK_OFFSET] = ok;
        memset(&vn, 0, sizeof vn);
        // One reference of ours that nothing under test may drop.
        uvm_obj_init(&vn.v_uobj, nullptr, true, 1);
        cv_init(&vn.v_cv, "vnode");
        vn.v_type = VREG;
        vn.v_op = vops;
        vn.v_size = static_cast<int64_t>(bytes.size());
    }
    ~memfile() {
        EXPECT_EQ(vn.v_usecount, 1u) << "a reference was kept or dropped twice";
        vn.v_writecount = 0;
        cv_destroy(&vn.v_cv);
        uvm_obj_destroy(&vn.v_uobj, true);
    }
};

struct cmd {
    int (*proc)(struct lwp*, struct vmcmd*);
    uint32_t len, addr, offset, prot, flags;
    bool operator==(const cmd&) const = default;
};
std::ostream& operator<<(std::ostream& o, const cmd& c) {
    const char* p = c.proc == vmcmd_map_pagedvn ? "paged"
                    : c.proc == vmcmd_map_readvn ? "read"
                    : c.proc == vmcmd_map_zero   ? "zero"
                                                 : "?";
    return o << "{" << p << std::hex << " len 0x" << c.len << " addr 0x" << c.addr << " off 0x" << c.offset
             << " prot " << c.prot << " flags " << c.flags << "}";
}

const Elf32_Ehdr& ehdr_of(const std::vector<uint8_t>& b) { return *reinterpret_cast<const Elf32_Ehdr*>(b.data()); }
const Elf32_Phdr& phdr_of(const std::vector<uint8_t>& b, int i) {
    return reinterpret_cast<const Elf32_Phdr*>(b.data() + ehdr_of(b).e_phoff)[i];
}
// The image's one executable and one writable PT_LOAD.
const Elf32_Phdr& load_of(const std::vector<uint8_t>& b, bool exec) {
    for (int i = 0; i < ehdr_of(b).e_phnum; i++) {
        const Elf32_Phdr& p = phdr_of(b, i);
        if (p.p_type == PT_LOAD && ((p.p_flags & PF_X) != 0) == exec) return p;
    }
    ADD_FAILURE() << "no such segment";
    return phdr_of(b, 0);
}

constexpr uint32_t rup(uint32_t a) { return (a + 4095) & ~4095u; }
constexpr uint32_t rdown(uint32_t a) { return a & ~4095u; }

// The probe a test execsw runs instead of the note scan: it sets the
// interpreter's load position.
vaddr_t probe_pos;
int setup_stack_calls;
int pos_probe(struct lwp*, struct exec_package*, void*, char*, vaddr_t* pos) {
    *pos = probe_pos;
    return 0;
}
int counting_setup_stack(struct lwp*, struct exec_package*) {
    setup_stack_calls++;
    return 0;
}

struct ElfLoader : ::testing::Test {
    struct lwp* l = curlwp;
    struct exec_package pack{};
    struct vattr attr{};
    struct execsw sw = exec_elf32_execsw;
    std::vector<uint8_t> header;
    int saved_md_flags = 0;
    char saved_march[12];
    struct vmspace space{};
    struct vmspace* saved_space = nullptr;

    void SetUp() override {
        if (pnbuf_cache == nullptr)
            pnbuf_cache = pool_cache_init(PNBUF_SIZE, 0, 0, 0, "pnbufpl", nullptr, SPL_NONE, nullptr, nullptr, nullptr);
        // The stack commands are another part's: counted, not built.
        sw.setup_stack = counting_setup_stack;
        setup_stack_calls = 0;
        saved_md_flags = l->l_md.md_flags;
        memcpy(saved_march, l->l_proc->p_md.md_march, sizeof saved_march);
        saved_space = l->l_proc->p_vmspace;
        l->l_proc->p_vmspace = &space;
    }
    // The files outlive every command that references them.
    std::deque<std::unique_ptr<memfile>> files;
    memfile& file(const char* name) {
        files.push_back(std::make_unique<memfile>(fixture(name)));
        return *files.back();
    }
    void TearDown() override {
        kill_vmcmds(&pack.vmcmds);
        exec_free_emul_arg(&pack);
        files.clear();
        l->l_md.md_flags = saved_md_flags;
        memcpy(l->l_proc->p_md.md_march, saved_march, sizeof saved_march);
        l->l_proc->p_vmspace = saved_space;
    }
    // The loader on f's header, with interp as the interpreter a probe found.
    int load(memfile& f, struct vnode* interp = nullptr) {
        kill_vmcmds(&pack.vmcmds);
        exec_free_emul_arg(&pack);
        pack = {};
        pack.vnode = &f.vn;
        pack.interp = interp;
        pack.attr = &attr;
        pack.vm_min = 4096;
        pack.vm_max = 0xeffff000;
        pack.execsw = &sw;
        header.assign(f.bytes.begin(), f.bytes.begin() + std::min<size_t>(f.bytes.size(), sizeof(Elf32_Ehdr)));
        pack.header = header.data();
        pack.header_len = pack.header_valid = static_cast<u_int>(header.size());
        return exec_elf32_makecmds(l, &pack);
    }
    std::vector<cmd> cmds() const {
        std::vector<cmd> v;
        for (uint32_t i = 0; i < pack.vmcmds.cmd_used; i++) {
            const struct vmcmd& c = pack.vmcmds.cmds[i];
            v.push_back({c.cmd_proc, c.cmd_len, c.cmd_addr, c.cmd_offset, c.cmd_prot, c.cmd_flags});
        }
        return v;
    }
};

// The set-id mode bits (the kernel's stat header meets the host's here).
constexpr uint32_t kSetUid = 0004000, kSetGid = 0002000;
constexpr int kRX = VM_PROT_READ | VM_PROT_EXECUTE;
constexpr int kRW = VM_PROT_READ | VM_PROT_WRITE;

// The rejection table and its controls: each fixture differs from the good
// image in one thing.
TEST_F(ElfLoader, RefusesWhatIsNotARunnableImageAndCleansUp) {
    struct row {
        const char* fixture;
        int error;
    } rows[] = {
        {"good", 0},
        {"phnum0", ENOEXEC},
        {"phnum128", 0},
        {"phnum129", ENOEXEC},
        {"no_os_note", ENOEXEC},
        {"os_note_desc5", ENOEXEC},    // ignored, and no other OS note
        {"os_note_appended", 0},       // the same note with 4 bytes counts
        {"note_oversized", ENOEXEC},   // a name longer than its section
        {"march", 0},
        {"march_unterminated", 0},
        {"march_long", 0},
        {"pax", 0},
        {"interp_nonul", ENOEXEC},
        {"interp_early_nul", ENOEXEC},
        {"interp_1", ENOEXEC},
        {"interp_1025", ENOEXEC},
        {"machine41", ENOEXEC},
        {"eabi3", ENOEXEC},
        {"class64", ENOEXEC},
        {"bad_magic", ENOEXEC},
        {"type_rel", ENOEXEC},
        {"segment_wraps", ENOEXEC},
        {"dyn_segment_wraps", ENOEXEC},  // moved past the top of the space
        {"dyn_entry_wraps", ENOEXEC},
        {"filesz_over_memsz", ENOEXEC},
        {"phoff_past_end", ENOEXEC},
        {"shoff_past_end", ENOEXEC},
        {"shnum0", ENOEXEC},
        {"interp_hole", 0},  // position independent, no interpreter of its own
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.fixture);
        memfile& f = file(r.fixture);
        EXPECT_EQ(load(f), r.error);
        if (r.error != 0) {
            EXPECT_EQ(pack.vmcmds.cmd_used, 0u);
            EXPECT_EQ(pack.vmcmds.cmds, nullptr);
            EXPECT_EQ(pack.emul_arg, nullptr);
            EXPECT_EQ(f.vn.v_usecount, 1u) << "a failed load keeps a reference";
        } else {
            EXPECT_EQ(setup_stack_calls, 1);
        }
        kill_vmcmds(&pack.vmcmds);
        exec_free_emul_arg(&pack);
        setup_stack_calls = 0;
    }
}

TEST_F(ElfLoader, AnImageOpenForWritingIsBusy) {
    memfile& f = file("good");
    f.vn.v_writecount = 1;
    EXPECT_EQ(load(f), ETXTBSY);
    EXPECT_EQ(pack.vmcmds.cmd_used, 0u);
    f.vn.v_writecount = 0;
}

// Text paged up to its page end; data's partial page read (so the rest of
// the page is zero), its whole pages paged; bss past the file's last page
// zero-filled.
TEST_F(ElfLoader, SegmentsBecomePagedReadAndZeroCommands) {
    for (const char* name : {"good", "data_bss"}) {
        SCOPED_TRACE(name);
        memfile& f = file(name);
        ASSERT_EQ(load(f), 0);
        const Elf32_Phdr& t = load_of(f.bytes, true);
        const Elf32_Phdr& d = load_of(f.bytes, false);
        ASSERT_NE(d.p_filesz % 4096, 0u) << "the fixture needs a partial data page";
        ASSERT_EQ(t.p_vaddr % 4096, 0u);
        ASSERT_EQ(d.p_vaddr % 4096, 0u);
        std::vector<cmd> want = {
            {vmcmd_map_pagedvn, rup(t.p_filesz), t.p_vaddr, t.p_offset, kRX, VMCMD_FIXED},
            {vmcmd_map_pagedvn, rdown(d.p_filesz), d.p_vaddr, d.p_offset, kRW, VMCMD_FIXED},
            {vmcmd_map_readvn, d.p_filesz % 4096, d.p_vaddr + rdown(d.p_filesz), d.p_offset + rdown(d.p_filesz), kRW,
             0},
        };
        const uint32_t file_end = rup(d.p_vaddr + d.p_filesz), mem_end = rup(d.p_vaddr + d.p_memsz);
        if (mem_end != file_end) want.push_back({vmcmd_map_zero, mem_end - file_end, file_end, 0, kRW, 0});
        EXPECT_EQ(cmds(), want);
        EXPECT_EQ(pack.text_addr, t.p_vaddr);
        EXPECT_EQ(pack.text_size, t.p_filesz);
        EXPECT_EQ(pack.data_addr, d.p_vaddr);
        EXPECT_EQ(pack.data_size, mem_end != file_end ? d.p_memsz : d.p_filesz);
        EXPECT_EQ(pack.entry, ehdr_of(f.bytes).e_entry);
    }
}

// What check_exec then refuses: the loader reports the image's own numbers.
TEST_F(ElfLoader, EntryAndTextSizeAreReportedForTheCallersLimits) {
    memfile& low = file("entry_low");
    ASSERT_EQ(load(low), 0);
    EXPECT_EQ(pack.entry, 0x800u);
    EXPECT_LT(pack.entry, pack.vm_min);
    memfile& big = file("text_big");
    ASSERT_EQ(load(big), 0);
    EXPECT_EQ(pack.text_size, 0x4001000u);
    // The text's pages past the file are zero-fill, not file pages.
    const std::vector<cmd> c = cmds();
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[1].proc, vmcmd_map_zero);
    EXPECT_EQ(c[1].addr + c[1].len, rup(load_of(big.bytes, true).p_vaddr + 0x4001000u));
}

TEST_F(ElfLoader, APositionIndependentImageMovesPastItsLargestAlignment) {
    memfile& f = file("dyn64k");
    ASSERT_EQ(load(f), 0);
    constexpr uint32_t kOffset = 4096 + 65536;
    const std::vector<cmd> c = cmds();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c[0].addr, kOffset);
    EXPECT_EQ(pack.entry_offset, kOffset);
    EXPECT_EQ(pack.entry, ehdr_of(f.bytes).e_entry + kOffset);
    EXPECT_EQ(pack.text_addr, kOffset);
    ASSERT_NE(pack.emul_arg, nullptr);
    auto* ap = static_cast<const elf_aux_args*>(pack.emul_arg);
    // The headers are in the first segment's first page.
    EXPECT_EQ(ap->aux_phdr, kOffset + ehdr_of(f.bytes).e_phoff);
    EXPECT_EQ(ap->aux_entry, ehdr_of(f.bytes).e_entry + kOffset);
}

// The interpreter's first segment is the base; its later ones are relative
// to it, with an inaccessible mapping over any gap between them.  The load
// position rounds down for a top-down map, up otherwise.
TEST_F(ElfLoader, TheInterpreterLiesRelativeToItsBaseWithItsHolesHeld) {
    // A process of its own, or one still borrowing process 0's space (a
    // spawn in progress), which lays out bottom-up whatever its map says.
    struct proc own{};
    struct vmspace borrowed{};
    borrowed.vm_map.flags = VMMF_TOPDOWN;
    struct proc* const saved_proc = l->l_proc;
    struct vmspace* const saved_proc0_space = proc0.p_vmspace;
    struct row {
        const char* what;
        bool topdown, spawning;
        uint32_t pos, base;
    } rows[] = {
        {"bottom-up", false, false, 0x20000800, 0x20001000},
        {"top-down", true, false, 0x20000800, 0x20000000},
        {"spawning", true, true, 0x20000800, 0x20001000},
        {"aligned", false, false, 0x20000000, 0x20000000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        space.vm_map.flags = r.topdown ? VMMF_TOPDOWN : 0;
        proc0.p_vmspace = &borrowed;
        own.p_vmspace = r.spawning ? &borrowed : &space;
        l->l_proc = &own;
        memfile& main = file("interp_ok");
        memfile& ld = file("interp_hole");
        sw.probe = pos_probe;
        probe_pos = r.pos;
        vref(&ld.vn);  // the reference a probe's lookup would have taken
        const int error = load(main, &ld.vn);
        l->l_proc = saved_proc;
        proc0.p_vmspace = saved_proc0_space;
        ASSERT_EQ(error, 0);
        EXPECT_EQ(pack.interp, nullptr) << "the loader owns the interpreter now";

        const Elf32_Phdr& t = load_of(ld.bytes, true);
        const Elf32_Phdr& d = load_of(ld.bytes, false);
        ASSERT_EQ(t.p_vaddr, 0u);
        ASSERT_GT(rdown(d.p_vaddr), rup(t.p_memsz));
        const std::vector<cmd> all = cmds();
        const std::vector<cmd> mine(all.begin() + 3, all.end());  // after the image's own three
        const std::vector<cmd> want = {
            {vmcmd_map_pagedvn, rup(t.p_filesz), r.base, t.p_offset, kRX, VMCMD_BASE},
            {vmcmd_map_zero, rdown(d.p_vaddr) - rup(t.p_memsz), rup(t.p_memsz), 0, VM_PROT_NONE, VMCMD_RELATIVE},
            {vmcmd_map_pagedvn, rdown(d.p_filesz), d.p_vaddr, d.p_offset, kRW, VMCMD_RELATIVE},
            {vmcmd_map_readvn, d.p_filesz % 4096, d.p_vaddr + rdown(d.p_filesz), d.p_offset + rdown(d.p_filesz), kRW,
             VMCMD_RELATIVE},
        };
        EXPECT_EQ(mine, want);
        ASSERT_NE(pack.emul_arg, nullptr);
        auto* ap = static_cast<const elf_aux_args*>(pack.emul_arg);
        EXPECT_EQ(ap->aux_interp_base, r.base);
        EXPECT_EQ(pack.entry_offset, ehdr_of(ld.bytes).e_entry);
        EXPECT_EQ(pack.entry, r.base + ehdr_of(ld.bytes).e_entry);
        // The image's own entry stays in the vector for the interpreter.
        EXPECT_EQ(ap->aux_entry, ehdr_of(main.bytes).e_entry);
        kill_vmcmds(&pack.vmcmds);
        exec_free_emul_arg(&pack);
    }
}

// An interpreter must be position independent, and its segments must
// follow its first (the later ones are placed relative to it).
TEST_F(ElfLoader, InterpretersThatCannotBePlacedAreRefused) {
    for (const char* name : {"good", "interp_descending"}) {
        SCOPED_TRACE(name);
        memfile& main = file("interp_ok");
        memfile& ld = file(name);
        sw.probe = pos_probe;
        probe_pos = 0x20000000;
        vref(&ld.vn);
        EXPECT_EQ(load(main, &ld.vn), ENOEXEC);
        EXPECT_EQ(pack.vmcmds.cmd_used, 0u);
        EXPECT_EQ(ld.vn.v_usecount, 1u) << "the interpreter's reference is dropped";
    }
}

// What an interpreter must be before it is read: a regular file that may
// be executed, not on a no-exec mount; a no-set-id mount drops the image's
// own set-id bits.
vaddr_t default_base;
vsize_t default_span;
vaddr_t default_addr(struct proc*, vaddr_t base, vsize_t size, int) {
    default_base = base;
    default_span = size;
    return 0x30000000;
}

TEST_F(ElfLoader, TheInterpreterFileIsCheckedAndItsMountObeyed) {
    struct mount mnt{};
    struct row {
        const char* what;
        enum vtype type;
        int mnt_flag;
        int error;
        uint32_t mode_after;
    } rows[] = {
        {"plain", VREG, 0, 0, 04755},
        {"directory", VDIR, 0, EACCES, 04755},
        {"no-exec mount", VREG, MNT_NOEXEC, EACCES, 04755},
        {"no-set-id mount", VREG, MNT_NOSUID, 0, 0755},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        memfile& main = file("interp_ok");
        memfile& ld = file("interp_hole");
        ld.vn.v_type = r.type;
        mnt.mnt_flag = r.mnt_flag;
        ld.vn.v_mount = &mnt;
        sw.probe = pos_probe;
        probe_pos = 0x20000000;
        vref(&ld.vn);
        attr.va_mode = 04755;
        EXPECT_EQ(load(main, &ld.vn), r.error);
        EXPECT_EQ(attr.va_mode, r.mode_after);
        // Ours, and one for each command that reads or maps it.
        unsigned users = 1;
        for (uint32_t i = 0; i < pack.vmcmds.cmd_used; i++) users += pack.vmcmds.cmds[i].cmd_vp == &ld.vn;
        EXPECT_EQ(ld.vn.v_usecount, users);
        EXPECT_EQ(users > 1, r.error == 0);
        kill_vmcmds(&pack.vmcmds);
        ld.vn.v_mount = nullptr;
        ld.vn.v_type = VREG;
    }
}

// Without a load position from the probe the emulation picks one for the
// interpreter's whole span, above the image's data.
TEST_F(ElfLoader, TheEmulationPlacesAnInterpreterWithoutAPosition) {
    struct emul e = emul_sorvik;
    e.e_vm_default_addr = default_addr;
    sw.emul = &e;
    sw.probe = nullptr;
    memfile& main = file("interp_ok");
    memfile& ld = file("interp_hole");
    vref(&ld.vn);
    ASSERT_EQ(load(main, &ld.vn), 0);
    const Elf32_Phdr& d = load_of(ld.bytes, false);
    EXPECT_EQ(default_base, pack.data_addr);
    EXPECT_EQ(default_span, rup(d.p_vaddr + d.p_memsz));  // from the first segment at 0
    auto* ap = static_cast<const elf_aux_args*>(pack.emul_arg);
    ASSERT_NE(ap, nullptr);
    EXPECT_EQ(ap->aux_interp_base, 0x30000000u);
}

// The notes that count set the package; the machine probe copies the
// architecture name to the process and turns alignment faults on.
TEST_F(ElfLoader, NotesFillThePackageAndTheProbeTheProcess) {
    struct row {
        const char* fixture;
        const char* march;
        uint32_t pax;
    } rows[] = {{"march", "armv4", 0}, {"march_unterminated", "", 0}, {"march_long", "", 0}, {"pax", "", 5}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.fixture);
        memfile& f = file(r.fixture);
        memset(l->l_proc->p_md.md_march, 0, sizeof l->l_proc->p_md.md_march);
        l->l_md.md_flags = MDLWP_NOALIGNFLT;
        ASSERT_EQ(load(f), 0);
        EXPECT_STREQ(pack.machine_arch, r.march);
        EXPECT_STREQ(l->l_proc->p_md.md_march, r.march);
        EXPECT_EQ(pack.pax_flags, r.pax);
        EXPECT_EQ(l->l_md.md_flags & MDLWP_NOALIGNFLT, 0);
        EXPECT_NE(pack.flags & EXEC_FORCE_AUX, 0) << "native images always get the vector";
    }
    // Only the old-convention emulation takes unmarked images: any other
    // still wants the embedded-ABI mark.
    struct emul other = emul_sorvik;
    sw.emul = &other;
    EXPECT_EQ(load(file("good")), 0);
    EXPECT_EQ(load(file("eabi3")), ENOEXEC);
}

// The vector after copyargs' words: the table's order, the ids a set-id
// image runs with, and the absolute path past it.
TEST_F(ElfLoader, TheAuxiliaryVectorFollowsTheArguments) {
    struct row {
        uint32_t mode;
        const char* path;
        uint32_t euid, egid;
    } rows[] = {
        {0755, "/bin/prog", 1000, 1000},
        {0755 | kSetUid, "/bin/prog", 77, 1000},
        {0755 | kSetGid, nullptr, 1000, 88},
    };
    kauth_test::acting_as user(kauth_test::kUser);
    for (const row& r : rows) {
        SCOPED_TRACE(r.mode);
        memfile& f = file("good");
        ASSERT_EQ(load(f), 0);
        attr.va_mode = r.mode;
        attr.va_uid = 77;
        attr.va_gid = 88;
        auto* ap = static_cast<const elf_aux_args*>(pack.emul_arg);
        ASSERT_NE(ap, nullptr);
        const elf_aux_args aux = *ap;
        char path[1024] = {};
        if (r.path != nullptr) memcpy(path, r.path, strlen(r.path) + 1);
        pack.full_path = r.path != nullptr ? path : nullptr;
        const vaddr_t saved_base = l->l_proc->p_stackbase;
        l->l_proc->p_stackbase = 0xeffff000;

        alignas(8) static uint8_t stack[8192];
        memset(stack, 0xee, sizeof stack);
        char* sp = reinterpret_cast<char*>(stack);
        struct proc_strings info{};
        ASSERT_EQ(elf32_copyargs(l, &pack, &info, &sp, nullptr), 0);
        l->l_proc->p_stackbase = saved_base;
        EXPECT_EQ(pack.emul_arg, nullptr) << "copyargs frees the loader's arguments";

        // copyargs left the pointer past the empty environment's NULL.
        const uint32_t* v = reinterpret_cast<const uint32_t*>(stack + 12);
        std::vector<std::pair<uint32_t, uint32_t>> want = {
            {AT_PHDR, aux.aux_phdr}, {AT_PHENT, 32}, {AT_PHNUM, aux.aux_phnum}, {AT_PAGESZ, 4096}, {AT_BASE, 0},
            {AT_FLAGS, 0}, {AT_ENTRY, aux.aux_entry}, {AT_EUID, r.euid}, {AT_RUID, 1000}, {AT_EGID, r.egid},
            {AT_RGID, 1000}, {AT_STACKBASE, 0xeffff000},
        };
        const uintptr_t path_at = reinterpret_cast<uintptr_t>(stack + 12 + 112);
        if (r.path != nullptr) want.push_back({AT_SUN_EXECNAME, static_cast<uint32_t>(path_at)});
        want.push_back({AT_NULL, 0});
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (size_t i = 0; i < want.size(); i++) got.push_back({v[2 * i], v[2 * i + 1]});
        EXPECT_EQ(got, want);
        const size_t len = want.size() * 8;
        if (r.path != nullptr) {
            EXPECT_STREQ(reinterpret_cast<const char*>(stack + 12 + len), r.path);
            // "/bin/prog" and its NUL: 10 bytes, rounded to 16.
            EXPECT_EQ(sp, reinterpret_cast<char*>(stack + 12 + len + 16));
        } else {
            EXPECT_EQ(len, 104u);
            EXPECT_EQ(sp, reinterpret_cast<char*>(stack + 12 + len));
            EXPECT_EQ(stack[12 + len], 0xee) << "nothing written past the vector";
        }
        pack.full_path = nullptr;
    }
}

TEST_F(ElfLoader, WithoutLoaderArgumentsTheVectorIsOneNullEntry) {
    alignas(8) static uint8_t stack[64];
    memset(stack, 0xee, sizeof stack);
    char* sp = reinterpret_cast<char*>(stack);
    struct proc_strings info{};
    pack.execsw = &exec_elf32_execsw;
    ASSERT_EQ(elf32_copyargs(l, &pack, &info, &sp, nullptr), 0);
    const uint32_t* v = reinterpret_cast<const uint32_t*>(stack + 12);
    EXPECT_EQ(v[0], AT_NULL);
    EXPECT_EQ(v[1], 0u);
    EXPECT_EQ(sp, reinterpret_cast<char*>(stack + 12 + 8));
}

}  // namespace
