// The old-convention formats on the host: which a.out headers are taken,
// the commands each a.out kind builds, sizes that would wrap, the text
// mark of paged images, the argument stacks, and which ELF images the
// ELF format takes (the loader's fixtures, kern/tests/elf_fixtures.py).

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <machine/cpu.h>
#include <machine/frame.h>
#include <machine/reg.h>
#include <string.h>

#include "compat/sorvik32/sorvik32_exec.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/core.h"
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
#include "sys/signalvar.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_prot.h"

// The core writer's surroundings, replaced at link time: what it writes,
// the machine's header call and processor segment, and the regions the
// VM walk hands it.
struct core_write {
    // The address space the caller named for the data; it tells headers built in the kernel from
    // region bytes taken from the process.
    enum uio_seg seg;
    // Copied during the call, so a record stays valid after the caller's buffer is gone.
    std::vector<uint8_t> bytes;
};
std::vector<core_write> core_writes;
// Index, from 0, of the write that is to fail; -1 matches no count and lets each write through.
int core_fail_at = -1;
// The regions are given with a null cookie, since the walk below fills it in.
std::vector<struct coredump_region> core_regions;
extern "C" {
// The number of writes recorded so far is the index of this one: with core_fail_at at 2, two
// writes succeed and the third returns EIO unrecorded. The data is read through a plain host
// pointer even when seg says user space, so a region with bytes must point at real host memory.
int __wrap_coredump_write(struct core_output*, enum uio_seg seg, const void* data, size_t len) {
    if (static_cast<int>(core_writes.size()) == core_fail_at) return EIO;
    const auto* b = static_cast<const uint8_t*>(data);
    core_writes.push_back({seg, std::vector<uint8_t>(b, b + len)});
    return 0;
}
// Works in two phases chosen by io: with null it only fills in the header's fields, otherwise it
// writes the processor segment through the recording writer, so that write can be made to fail as
// well.
int __wrap_cpu_coredump32(struct lwp*, struct core_output* io, struct core* chdr) {
    if (io == nullptr) {
        CORE_SETMAGIC(chdr->c_midmag, CORE_MAGIC, 143, 0);
        chdr->c_hdrsize = sizeof(struct core);
        chdr->c_seghdrsize = sizeof(struct coreseg);
        chdr->c_cpusize = 352;
        chdr->c_nseg++;  // as the native machine layer counts it
        return 0;
    }
    // A segment header of 16 bytes and then the 352 bytes announced in c_cpusize; the dump test
    // checks only the total length.
    static const uint8_t cpu[16 + 352] = {0xc0};
    return __wrap_coredump_write(io, UIO_SYSSPACE, cpu, sizeof cpu);
}
int __wrap_uvm_coredump_count_segs(struct proc*) { return static_cast<int>(core_regions.size()); }
// Each region is handed over as a copy, so setting its cookie leaves core_regions as the test
// wrote it. The first nonzero result ends the walk and goes back to the caller, which is how a
// write error gets out of the callback.
int __wrap_uvm_coredump_walkmap(struct proc*, int (*func)(struct coredump_region*), void* cookie) {
    for (struct coredump_region r : core_regions) {
        r.cookie = cookie;
        if (int error = func(&r); error != 0) return error;
    }
    return 0;
}
}

namespace {

constexpr uint32_t kRX = VM_PROT_READ | VM_PROT_EXECUTE;
constexpr uint32_t kRWX = VM_PROT_ALL;

// A regular file over bytes: what the paged layout and the ELF loader read.
struct memfile {
    std::vector<uint8_t> bytes;
    // Embedded rather than pointed to, so that read can step back from the vnode's address to the
    // memfile around it.
    struct vnode vn;
    // A table per object, to which vn.v_op points; a memfile must therefore stay where it was
    // built, as a copy would still use the first object's table.
    int (*vops[VNODE_OPS_COUNT])(void*);
    static int read(void* v) {
        auto* ap = static_cast<struct vop_read_args*>(v);
        auto* f = reinterpret_cast<memfile*>(reinterpret_cast<char*>(ap->a_vp) - offsetof(memfile, vn));
        struct uio* uio = ap->a_uio;
        // A read at or past the end succeeds without moving any data, so the caller sees end of
        // file as an untouched residual count.
        if (uio->uio_offset < 0 || static_cast<uint64_t>(uio->uio_offset) >= f->bytes.size()) return 0;
        // Cut to what is left of the file: 100 bytes asked at offset 32 of a 56-byte file give 24.
        const size_t n = std::min<size_t>(uio->uio_resid, f->bytes.size() - static_cast<size_t>(uio->uio_offset));
        return uiomove(f->bytes.data() + uio->uio_offset, n, uio);
    }
    static int ok(void*) { return 0; }
    explicit memfile(std::vector<uint8_t> b) : bytes(std::move(b)) {
        // Each slot gets the default error first and the four needed operations replace it
        // afterwards; in the other order they would be lost.
        for (auto& op : vops) op = vn_default_error;
        vops[VOP_READ_OFFSET] = read;
        vops[VOP_ACCESS_OFFSET] = ok;
        vops[VOP_LOCK_OFFSET] = ok;
        vops[VOP_UNLOCK_OFFSET] = ok;
        // The clearing has to come before the object and the condition variable are set up, or it
        // would wipe them.
        memset(&vn, 0, sizeof vn);
        uvm_obj_init(&vn.v_uobj, nullptr, true, 1);
        cv_init(&vn.v_cv, "vnode");
        vn.v_type = VREG;
        vn.v_op = vops;
        vn.v_size = static_cast<int64_t>(bytes.size());
    }
    ~memfile() {
        // The busy-image test leaves this count at 1.
        vn.v_writecount = 0;
        cv_destroy(&vn.v_cv);
        uvm_obj_destroy(&vn.v_uobj, true);
    }
};

// One exec command narrowed to 32-bit fields, so that whole lists can be compared with literal
// tables.
struct cmd {
    int (*proc)(struct lwp*, struct vmcmd*);
    uint32_t len, addr, offset, prot;
    bool operator==(const cmd&) const = default;
};
// Lets a failed comparison print the commands by name. The hex setting stays on the stream, so
// prot is printed in hex as well.
std::ostream& operator<<(std::ostream& o, const cmd& c) {
    const char* p = c.proc == vmcmd_map_pagedvn ? "paged"
                    : c.proc == vmcmd_map_readvn ? "read"
                    : c.proc == vmcmd_map_zero   ? "zero"
                                                 : "?";
    return o << "{" << p << std::hex << " len 0x" << c.len << " addr 0x" << c.addr << " off 0x" << c.offset
             << " prot " << c.prot << "}";
}
constexpr auto kPaged = vmcmd_map_pagedvn;
constexpr auto kRead = vmcmd_map_readvn;
constexpr auto kZero = vmcmd_map_zero;

int setup_stack_calls;
// Stands in for the format's stack setup: it adds no commands of its own, so the lists hold only
// the image's, and its count shows whether the loader got as far as the stack.
int counting_setup_stack(struct lwp*, struct exec_package*) {
    setup_stack_calls++;
    return 0;
}

// The header as tools/mkaout.py writes it.
std::vector<uint8_t> aout(uint32_t flags, uint32_t mid, uint32_t magic, uint32_t text, uint32_t data, uint32_t bss,
                          uint32_t entry = 0x1000) {
    // Six flag bits, ten machine bits and sixteen magic bits: flags 0, machine 143 and magic 0x107
    // give 0x008f0107.
    const uint32_t midmag = (flags << 26) | (mid << 16) | magic;
    // This first word is stored high byte first, unlike the seven after it.
    std::vector<uint8_t> h = {uint8_t(midmag >> 24), uint8_t(midmag >> 16), uint8_t(midmag >> 8), uint8_t(midmag)};
    // Low byte first: text lands at byte 4, data at 8, bss at 12 and the entry at 20, and the
    // eight words make 32 bytes in all. No image contents follow, since the tests look at the
    // commands and do not run them.
    for (uint32_t w : {text, data, bss, 0u, entry, 0u, 0u})
        for (int i = 0; i < 4; i++) h.push_back(uint8_t(w >> (8 * i)));
    return h;
}

struct AoutFormat : ::testing::Test {
    struct lwp* l = curlwp;
    struct exec_package pack{};
    // A copy, so that replacing its stack setup leaves the shared table alone.
    struct execsw sw = sorvik32_execsw[0];
    std::unique_ptr<memfile> file;

    void SetUp() override {
        sw.setup_stack = counting_setup_stack;
        setup_stack_calls = 0;
    }
    // Runs before the fixture's members are destroyed, so the commands are released while the file
    // they may refer to still exists.
    void TearDown() override { kill_vmcmds(&pack.vmcmds); }
    // Builds a fresh package around the header and runs the a.out loader on it. The old commands
    // are dropped first, because they may refer to the previous file and because clearing pack
    // would lose their array. valid can be less than 32 to imitate a file too short for a header.
    int load(std::vector<uint8_t> h, u_int valid = 32) {
        kill_vmcmds(&pack.vmcmds);
        file = std::make_unique<memfile>(h);
        pack = {};
        pack.execsw = &sw;
        pack.vnode = &file->vn;
        pack.header = file->bytes.data();
        pack.header_len = 32;
        pack.header_valid = valid;
        // Set beforehand so that both outcomes show: a successful load has to clear it, and a
        // refused one has to leave it as it was.
        pack.flags = EXEC_TOP_DOWN;
        return exec_sorvik32_makecmds(l, &pack);
    }
    std::vector<cmd> cmds() const {
        std::vector<cmd> v;
        for (uint32_t i = 0; i < pack.vmcmds.cmd_used; i++) {
            const struct vmcmd& c = pack.vmcmds.cmds[i];
            v.push_back({c.cmd_proc, c.cmd_len, c.cmd_addr, c.cmd_offset, c.cmd_prot});
        }
        return v;
    }
};

// Machine 143 with one of three magic numbers, whatever the flag bits; the
// 32-bit-image flag is set on success and never left behind on a refusal.
TEST_F(AoutFormat, HeadersTakenAndRefused) {
    // In the row with bit 9 the machine number is 0x28f, which fits the ten-bit field and shares
    // its low eight bits with 143; a check of those eight bits alone would take it. The flags
    // value 0x3f fills all six flag bits.
    struct row {
        const char* what;
        std::vector<uint8_t> h;
        u_int valid;
        int error;
    } rows[] = {
        {"ZMAGIC", aout(0, 143, 0x10b, 0x1000, 0x1000, 0), 32, 0},
        {"NMAGIC", aout(0, 143, 0x108, 0x100, 0x10, 0), 32, 0},
        {"OMAGIC", aout(0, 143, 0x107, 0x100, 0x10, 0), 32, 0},
        {"all flag bits", aout(0x3f, 143, 0x107, 0x100, 0x10, 0), 32, 0},
        {"magic 0x109", aout(0, 143, 0x109, 0x100, 0x10, 0), 32, ENOEXEC},
        {"machine 142", aout(0, 142, 0x107, 0x100, 0x10, 0), 32, ENOEXEC},
        {"machine 143 with bit 9", aout(0, 143 | 0x200, 0x107, 0x100, 0x10, 0), 32, ENOEXEC},
        {"31 bytes", aout(0, 143, 0x107, 0x100, 0x10, 0), 31, ENOEXEC},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(load(r.h, r.valid), r.error);
        if (r.error == 0) {
            // Both bits are masked in, so equality asks for the 32-bit flag to be set and the
            // top-down flag to be cleared.
            EXPECT_EQ(pack.flags & (EXEC_ABI32 | EXEC_TOP_DOWN), EXEC_ABI32);
            EXPECT_EQ(setup_stack_calls, 1);
            EXPECT_EQ(pack.vm_min, 4096u);
            EXPECT_EQ(pack.vm_max, 0xeffff000u);
        } else {
            EXPECT_EQ(pack.flags, EXEC_TOP_DOWN);
            EXPECT_EQ(pack.vmcmds.cmd_used, 0u);
        }
        // SetUp runs once per test, not per row, so the count is reset here.
        setup_stack_calls = 0;
    }
}

// Each kind's commands, addresses and sizes.
TEST_F(AoutFormat, CommandListsPerKind) {
    struct row {
        const char* what;
        std::vector<uint8_t> h;
        uint32_t data_addr, data_size;
        // In the order the loader adds them. The NMAGIC row with bss past the page: text ends at
        // 0x2234, so data starts at 0x3000; its file part ends at 0x3567, and the zero command
        // covers from 0x4000 to the end of bss at 0x5567, which is 0x1567 bytes. A bss that ends
        // inside the data's last page needs no zero command.
        std::vector<cmd> want;
    } rows[] = {
        {"ZMAGIC with bss",
         aout(0, 143, 0x10b, 0x2000, 0x1000, 0x1800, 0x1020),
         0x3000,
         0x2800,
         {{kPaged, 0x2000, 0x1000, 0, kRX}, {kPaged, 0x1000, 0x3000, 0x2000, kRWX}, {kZero, 0x1800, 0x4000, 0, kRWX}}},
        {"ZMAGIC without bss",
         aout(0, 143, 0x10b, 0x1000, 0x1000, 0),
         0x2000,
         0x1000,
         {{kPaged, 0x1000, 0x1000, 0, kRX}, {kPaged, 0x1000, 0x2000, 0x1000, kRWX}}},
        {"NMAGIC data on the next page, bss past it",
         aout(0, 143, 0x108, 0x1234, 0x567, 0x2000),
         0x3000,
         0x2567,
         {{kRead, 0x1234, 0x1000, 32, kRX}, {kRead, 0x567, 0x3000, 32 + 0x1234, kRWX}, {kZero, 0x1567, 0x4000, 0, kRWX}}},
        {"NMAGIC bss inside the data's last page",
         aout(0, 143, 0x108, 0x2000, 0x100, 0x200),
         0x3000,
         0x300,
         {{kRead, 0x2000, 0x1000, 32, kRX}, {kRead, 0x100, 0x3000, 32 + 0x2000, kRWX}}},
        {"OMAGIC data in the last text page",
         aout(0, 143, 0x107, 0x1800, 0x900, 0),
         0x2800,
         0x100,
         {{kRead, 0x2100, 0x1000, 32, kRWX}}},
        {"OMAGIC small: no data left",
         aout(0, 143, 0x107, 100, 50, 0),
         0x1000 + 100,
         0,
         {{kRead, 150, 0x1000, 32, kRWX}}},
        {"OMAGIC bss over pages",
         aout(0, 143, 0x107, 0x1000, 0x234, 0x3000),
         0x2000,
         0x3234,
         {{kRead, 0x1234, 0x1000, 32, kRWX}, {kZero, 0x2234, 0x3000, 0, kRWX}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(load(r.h), 0);
        EXPECT_EQ(cmds(), r.want);
        // Text starts one page up in each kind, which matches the lower limit of 4096 checked
        // above.
        EXPECT_EQ(pack.text_addr, 0x1000u);
        EXPECT_EQ(pack.data_addr, r.data_addr);
        // Data and bss together, but for OMAGIC less the part that shares the last text page. Text
        // 0x1800 leaves 0x800 of its page, so data 0x900 counts as 0x100; with text 100 and data
        // 50 the whole data fits there and the size stops at 0 instead of going negative.
        EXPECT_EQ(pack.data_size, r.data_size);
        // Bytes 20 to 23 of the header, low byte first; the first row's 0x1020 differs from the
        // text address, so the two cannot be confused there.
        EXPECT_EQ(pack.entry, uint32_t(r.h[20] | r.h[21] << 8 | r.h[22] << 16 | r.h[23] << 24));
    }
}

// Sizes that run past user space or wrap 32 bits: ENOMEM before any
// command, whatever the kind.
TEST_F(AoutFormat, SizesPastUserSpaceAreRefused) {
    // The sums are chosen to look harmless once cut to 32 bits: 0x80000000 twice gives 0, 0x1000 +
    // 0xfffff001 gives 1, and 0xfffff000 + 0x2000 gives 0x1000. The text row does not wrap, but
    // ends at 0xf0000000, above the limit of 0xeffff000.
    struct row {
        const char* what;
        std::vector<uint8_t> h;
    } rows[] = {
        {"data + bss wraps", aout(0, 143, 0x108, 0x1000, 0x80000000u, 0x80000000u)},
        {"bss alone wraps", aout(0, 143, 0x107, 0x1000, 0x1000, 0xfffff001u)},
        {"text past user space", aout(0, 143, 0x107, 0xeffff000u, 0, 0)},
        {"ZMAGIC data wraps", aout(0, 143, 0x10b, 0x1000, 0xfffff000u, 0x2000)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(load(r.h), ENOMEM);
        EXPECT_EQ(pack.vmcmds.cmd_used, 0u);
        EXPECT_EQ(pack.flags, EXEC_TOP_DOWN);
        // The refusal comes before the stack setup too.
        EXPECT_EQ(setup_stack_calls, 0);
    }
    // The last page of user space is still inside it.
    EXPECT_EQ(load(aout(0, 143, 0x107, 0xeffff000u - 0x2000, 0x1000, 0)), 0);
}

// A paged image open for writing is busy; one that is not becomes a text.
TEST_F(AoutFormat, PagedImagesAreMarkedAsText) {
    file = nullptr;
    std::vector<uint8_t> h = aout(0, 143, 0x10b, 0x1000, 0x1000, 0);
    // Local to the test and gone before TearDown; the later load gives pack another vnode, so
    // nothing in pack refers to this one by then.
    memfile busy(h);
    busy.vn.v_writecount = 1;
    pack = {};
    pack.execsw = &sw;
    pack.vnode = &busy.vn;
    pack.header = busy.bytes.data();
    pack.header_valid = 32;
    EXPECT_EQ(exec_sorvik32_makecmds(l, &pack), ETXTBSY);
    EXPECT_EQ(pack.vmcmds.cmd_used, 0u);
    EXPECT_EQ(pack.flags & EXEC_ABI32, 0);
    ASSERT_EQ(load(h), 0);
    EXPECT_NE(file->vn.v_iflag & VI_TEXT, 0u);
}

// A stack in the low 4 GB, so that the 32-bit words hold host addresses.
struct Stack {
    static constexpr size_t kLen = 1 << 16;
    uint8_t* base;
    Stack() {
        // The formats store addresses as 32-bit words; a mapping placed higher would have its
        // address cut short and the copies would go elsewhere.
        void* m = mmap(nullptr, kLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        base = m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
        // A filler that the tests never expect as data, so a byte written too far can be seen.
        if (base != nullptr) memset(base, 0xee, kLen);
    }
    ~Stack() {
        if (base != nullptr) munmap(base, kLen);
    }
    // Counts in 4-byte words, while addr below counts in bytes: word(5) is stored at addr(20).
    uint32_t word(size_t i) const { return reinterpret_cast<const uint32_t*>(base)[i]; }
    uint32_t addr(size_t off = 0) const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base + off)); }
};

// Without arguments or environment: argc 0 and two null pointers; the a.out
// stack ends there, the ELF one adds the vector, for a static image one
// (0, 0) pair.
TEST(Sorvik32Stacks, EmptyArgumentsOnBothStacks) {
    for (int f = 0; f < 2; f++) {
        SCOPED_TRACE(f == 0 ? "a.out" : "ELF static");
        Stack s;
        ASSERT_NE(s.base, nullptr);
        // Without loader arguments in emul_arg, as for a static image, the ELF format has only the
        // closing pair to write.
        struct exec_package pack = {};
        pack.execsw = &sorvik32_execsw[f];
        struct proc_strings info = {};
        char* sp = reinterpret_cast<char*>(s.base);
        ASSERT_EQ(pack.execsw->copyargs(curlwp, &pack, &info, &sp, const_cast<char*>("")), 0);
        EXPECT_EQ(s.word(0), 0u);
        EXPECT_EQ(s.word(1), 0u);
        EXPECT_EQ(s.word(2), 0u);
        // Even with nothing to list, both addresses are set, each to the null word that ends its
        // array.
        EXPECT_EQ(info.argv_addr, s.addr(4));
        EXPECT_EQ(info.envv_addr, s.addr(8));
        if (f == 0) {
            EXPECT_EQ(sp, reinterpret_cast<char*>(s.base + 12));
        } else {
            EXPECT_EQ(s.word(3), 0u);
            EXPECT_EQ(s.word(4), 0u);
            EXPECT_EQ(sp, reinterpret_cast<char*>(s.base + 20));
        }
        EXPECT_EQ(s.base[f == 0 ? 12 : 20], 0xee) << "nothing past the stack's end";
    }
}

// Strings after the format's reserve (1062 words for ELF); the vector of a
// loaded ELF image in the Part's order, with the ids it will run under.
TEST(Sorvik32Stacks, ElfVectorFollowsTheEnvironment) {
    Stack s;
    ASSERT_NE(s.base, nullptr);
    kauth_test::acting_as user(kauth_test::kUser);
    struct vattr attr = {};
    // Set-user-id but not set-group-id: the effective user in the vector must be the file's owner
    // 77, while the group stays 1000 and 88 must not appear.
    attr.va_mode = 0755 | 0004000;
    attr.va_uid = 77;
    attr.va_gid = 88;
    struct exec_package pack = {};
    pack.execsw = &sorvik32_execsw[1];
    pack.attr = &attr;
    // Allocated from the kernel heap because copyargs releases it through emul_arg_free, which has
    // to pass the same size back.
    auto* ap = static_cast<struct elf_aux_args*>(kmem_alloc(sizeof(struct elf_aux_args), KM_SLEEPOK));
    *ap = {0x8000, 0x40000000, 0x8034, 32, 7};
    pack.emul_arg = ap;
    pack.emul_arg_free = [](void* a) { kmem_free(a, sizeof(struct elf_aux_args)); };
    struct proc_strings info = {};
    info.nargv = 1;
    info.nenvv = 1;
    char* sp = reinterpret_cast<char*>(s.base);
    // The argument and environment strings lie back to back with their null bytes; "hello" takes 6
    // bytes, so the environment string starts 6 bytes after it.
    const char args[] = "hello\0TERM=vt100\0";
    ASSERT_EQ(sorvik32_elf32_copyargs(curlwp, &pack, &info, &sp, const_cast<char*>(args)), 0);
    EXPECT_EQ(pack.emul_arg, nullptr) << "the loader's arguments are released";
    // One word for argc, then one argument pointer, one environment pointer, two nulls and the
    // 1062 reserved words: 4 + 4 * 1066 puts the strings at byte 4268.
    const uint32_t strings = s.addr(4 + 4 * (1 + 1 + 2 + 1062));
    EXPECT_EQ(s.word(0), 1u);
    EXPECT_EQ(s.word(1), strings);
    EXPECT_STREQ(reinterpret_cast<const char*>(s.base + (strings - s.addr())), "hello");
    EXPECT_EQ(s.word(2), 0u);
    EXPECT_EQ(s.word(3), strings + 6);
    EXPECT_STREQ(reinterpret_cast<const char*>(s.base + (strings + 6 - s.addr())), "TERM=vt100");
    EXPECT_EQ(s.word(4), 0u);
    // Pairs of type and value: the program headers, page size, interpreter base, flags and entry,
    // then effective and real user and effective and real group, and the null pair that ends the
    // vector.
    const std::vector<uint32_t> want = {3, 0x8034, 4, 32, 5, 7, 6, 4096, 7, 0x40000000, 8, 0, 9, 0x8000,
                                        2000, 77, 2001, 1000, 2002, 1000, 2003, 1000, 0, 0};
    std::vector<uint32_t> got;
    for (size_t i = 0; i < want.size(); i++) got.push_back(s.word(5 + i));
    EXPECT_EQ(got, want);
    // The stack pointer is left after the vector, not after the strings: 20 bytes of argc and
    // pointers and 24 words make 116.
    EXPECT_EQ(sp, reinterpret_cast<char*>(s.base + 20 + 4 * want.size()));
}

// A missing fixture is reported without stopping the test and yields an empty vector, so the
// caller has to check the size before it reads a header.
std::vector<uint8_t> fixture(const std::string& name) {
    std::ifstream in(std::string(ELF_FIXTURES_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "fixture " << name << " (made by kern/tests/elf_fixtures.py)";
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Which ELF images each format takes: the embedded-ABI mark is the flags'
// top byte being 4 or more.  The marked image runs natively, the unmarked
// one here; old-convention images run with alignment faults on, as native.
TEST(Sorvik32Elf, TheMarkChoosesTheFormat) {
    if (pnbuf_cache == nullptr)
        pnbuf_cache = pool_cache_init(PNBUF_SIZE, 0, 0, 0, "pnbufpl", nullptr, SPL_NONE, nullptr, nullptr, nullptr);
    struct lwp* l = curlwp;
    struct vmspace space{};
    struct vmspace* saved_space = l->l_proc->p_vmspace;
    // The loader may change the process's address space, so a local one takes its place and the
    // saved pointer is put back at the end.
    l->l_proc->p_vmspace = &space;
    const int saved_md = l->l_md.md_flags;
    struct row {
        const char* fixture;
        // The values sit on both sides of the limit: 0x04000000 has top byte 4 and counts as
        // marked, 0x03ffffff has top byte 3 with the other bits all set and does not.
        uint32_t flags;  // patched in: 0 keeps the fixture's
        int native, here;
    } rows[] = {
        {"good", 0, 0, ENOEXEC},
        {"eabi3", 0, ENOEXEC, 0},
        {"good", 0x00000600, ENOEXEC, 0},
        {"good", 0x04000000, 0, ENOEXEC},
        {"good", 0x03ffffff, ENOEXEC, 0},
    };
    for (const row& r : rows) {
        for (int which = 0; which < 2; which++) {
            SCOPED_TRACE(std::string(r.fixture) + " flags " + std::to_string(r.flags) + (which ? " here" : " native"));
            memfile f(fixture(r.fixture));
            ASSERT_GE(f.bytes.size(), sizeof(Elf32_Ehdr));
            if (r.flags != 0) memcpy(f.bytes.data() + offsetof(Elf32_Ehdr, e_flags), &r.flags, 4);
            // Both passes call the same ELF loader; the table entry in the package decides which
            // images are taken and which limits apply.
            struct execsw sw = which ? sorvik32_execsw[1] : exec_elf32_execsw;
            sw.setup_stack = counting_setup_stack;
            struct vattr attr = {};
            struct exec_package pack = {};
            pack.vnode = &f.vn;
            pack.attr = &attr;
            pack.execsw = &sw;
            pack.header = f.bytes.data();
            pack.header_len = pack.header_valid = sizeof(Elf32_Ehdr);
            // Set before each load, so that finding it clear afterwards proves the loader cleared
            // it.
            l->l_md.md_flags = MDLWP_NOALIGNFLT;
            const int error = exec_elf32_makecmds(l, &pack);
            EXPECT_EQ(error, which ? r.here : r.native);
            if (error == 0) {
                if (which) {
                    EXPECT_EQ(pack.vm_min, 4096u);
                    EXPECT_EQ(pack.vm_max, 0xeffff000u);
                }
                EXPECT_EQ(l->l_md.md_flags & MDLWP_NOALIGNFLT, 0);
                EXPECT_EQ(pack.flags & EXEC_ABI32, 0) << "only a.out images set it";
            }
            // Released after refused loads as well, and before f leaves scope at the end of the
            // pass.
            kill_vmcmds(&pack.vmcmds);
            exec_free_emul_arg(&pack);
            if (pack.interp != nullptr) vrele(pack.interp);
        }
    }
    l->l_md.md_flags = saved_md;
    l->l_proc->p_vmspace = saved_space;
}

// The writes are counted, not made: any cookie but null will do.
struct core_output* a_cookie() {
    static int cookie;
    return reinterpret_cast<struct core_output*>(&cookie);
}

uint32_t be32(const uint8_t* b) {
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}
// The top byte is widened to unsigned before its shift, since moving a byte of 0x80 or more by 24
// would overflow a signed int.
uint32_t le32at(const std::vector<uint8_t>& v, size_t at) {
    return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | uint32_t{v[at + 3]} << 24;
}

// The header from the process (name cut to 16, signal, sizes in pages),
// the count of memory segments without the processor's, then each region:
// data or stack, its address and size, its bytes from user space, and an
// empty region with size 0 and no bytes.
TEST(Sorvik32Core, HeaderSegmentsAndAnEmptyRegion) {
    struct proc* p = curlwp->l_proc;
    struct vmspace space{};
    // Three different page counts, so that swapped size fields would show in the header.
    space.vm_tsize = 3;
    space.vm_dsize = 2;
    space.vm_ssize = 5;
    struct vmspace* saved_space = p->p_vmspace;
    char saved_comm[sizeof p->p_comm];
    memcpy(saved_comm, p->p_comm, sizeof saved_comm);
    p->p_vmspace = &space;
    strcpy(p->p_comm, "abcdefghijklmnopq");  // 17 characters: 16 are kept
    p_sigctx_of(p)->ps_signo = 11;
    p_sigctx_of(p)->ps_code = 7;
    // Real objects, because the replaced writer reads region bytes straight from these addresses.
    static uint32_t data_words[2] = {0x11223344, 0x55667788};
    static uint32_t stack_words[1] = {0xcafef00d};
    const auto addr = [](const void* v) { return static_cast<vaddr_t>(reinterpret_cast<uintptr_t>(v)); };
    // The second address bounds the bytes to be written and the third the mapping: the first
    // region spans 4096 bytes but only 8 are expected in the dump.
    core_regions = {
        {nullptr, addr(data_words), addr(data_words) + 8, addr(data_words) + 4096, VM_PROT_READ, 0},
        {nullptr, 0x7000, 0x7000, 0x7000, VM_PROT_READ, 0},
        {nullptr, addr(stack_words), addr(stack_words) + 4, addr(stack_words) + 4096, VM_PROT_READ, COREDUMP_STACK},
    };
    core_writes.clear();
    core_fail_at = -1;
    ASSERT_EQ(coredump_sorvik32(curlwp, a_cookie()), 0);
    // Put back before the checks below, where a failed ASSERT would leave the test with the
    // process pointing at a local.
    p->p_vmspace = saved_space;
    memcpy(p->p_comm, saved_comm, sizeof saved_comm);

    // The file header, the processor segment, a header and a body for each of the two filled
    // regions, and a header alone for the empty one: 7 writes.
    ASSERT_EQ(core_writes.size(), 2u + 2 * 2 + 1);
    const std::vector<uint8_t>& h = core_writes[0].bytes;
    ASSERT_EQ(h.size(), 56u);
    EXPECT_EQ(core_writes[0].seg, UIO_SYSSPACE);
    // Machine 143 above the magic number 0x147, high byte first as in an a.out header.
    EXPECT_EQ(be32(h.data()), 0x008f0147u);
    EXPECT_EQ(h[4] | h[5] << 8, 56);
    EXPECT_EQ(h[6] | h[7] << 8, 16);
    EXPECT_EQ(le32at(h, 8), 3u) << "memory segments only";
    // Sixteen characters and a closing null take bytes 12 to 28, and the three bytes after them
    // are padding that must be zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&h[12]), 17), std::string("abcdefghijklmnop\0", 17));
    EXPECT_EQ(h[29] | h[30] | h[31], 0);
    EXPECT_EQ(le32at(h, 32), 11u);
    EXPECT_EQ(le32at(h, 36), 7u);
    EXPECT_EQ(le32at(h, 40), 352u);
    EXPECT_EQ(le32at(h, 44), 3u * 4096);
    EXPECT_EQ(le32at(h, 48), 2u * 4096);
    EXPECT_EQ(le32at(h, 52), 5u * 4096);
    EXPECT_EQ(core_writes[1].bytes.size(), 16u + 352);

    struct want {
        uint32_t flag, addr, size;
        std::vector<uint8_t> bytes;
    } segs[] = {
        {2, static_cast<uint32_t>(addr(data_words)), 8, {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}},
        {2, 0x7000, 0, {}},
        {4, static_cast<uint32_t>(addr(stack_words)), 4, {0x0d, 0xf0, 0xfe, 0xca}},
    };
    size_t w = 2;
    for (const want& s : segs) {
        SCOPED_TRACE(s.addr);
        ASSERT_LT(w, core_writes.size());
        const std::vector<uint8_t>& sh = core_writes[w++].bytes;
        ASSERT_EQ(sh.size(), 16u);
        // Flag 2 marks data and 4 the stack, so a data segment starts with 0x088f0148 and a stack
        // segment with 0x108f0148.
        EXPECT_EQ(be32(sh.data()), s.flag << 26 | 143u << 16 | 0x148);
        EXPECT_EQ(le32at(sh, 4), s.addr);
        EXPECT_EQ(le32at(sh, 8), s.size);
        EXPECT_EQ(le32at(sh, 12), 0u);
        // An empty region has no body write, so w already stands at the next segment's header.
        if (s.size == 0) continue;
        ASSERT_LT(w, core_writes.size());
        EXPECT_EQ(core_writes[w].seg, UIO_USERSPACE);
        EXPECT_EQ(core_writes[w++].bytes, s.bytes);
    }
}

// The first failed write ends the dump with its error.
TEST(Sorvik32Core, AWriteErrorEndsTheDump) {
    struct proc* p = curlwp->l_proc;
    struct vmspace space{};
    struct vmspace* saved_space = p->p_vmspace;
    p->p_vmspace = &space;
    static uint32_t word = 1;
    const vaddr_t a = static_cast<vaddr_t>(reinterpret_cast<uintptr_t>(&word));
    // Two filled regions make 2 + 2 * 2 = 6 writes, so the loop's indices 0 to 5 fail each one in
    // turn: file header, processor segment, then header and body of each region.
    core_regions = {{nullptr, a, a + 4, a + 4096, VM_PROT_READ, 0}, {nullptr, a, a + 4, a + 4096, VM_PROT_READ, 0}};
    for (int at = 0; at < 6; at++) {
        SCOPED_TRACE(at);
        core_writes.clear();
        core_fail_at = at;
        EXPECT_EQ(coredump_sorvik32(curlwp, a_cookie()), EIO);
        // The failed write is not recorded, so the count equals the number of writes that went
        // through before it.
        EXPECT_EQ(core_writes.size(), static_cast<size_t>(at));
    }
    core_fail_at = -1;
    p->p_vmspace = saved_space;
}

}  // namespace
