// The a.out loader on headers in memory, on the host and in the kernel:
// which first words it takes (machine id and magic; the flag bits
// ignored), the commands and sizes of the two read-in layouts, and sizes
// that would wrap the address space.  The demand-paged layout maps a file
// and is tested on the board (kern/tests/exec_subr_board_test.cpp).

// The signal records first: on the host they meet the C library's.
#include "sys/signalvar.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/exec_aout.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "uvm/uvm_prot.h"

namespace {

constexpr uint32_t kRX = VM_PROT_READ | VM_PROT_EXECUTE;
constexpr uint32_t kRWX = VM_PROT_ALL;

// The first word as the file holds it: big-endian.
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct image {
    uint32_t flags, mid, magic;
    uint32_t text, data, bss, entry;
};

struct loader_env {
    uint8_t header[AOUT_HDR_SIZE];
    struct exec_package pack;
};
// Static: too large for the early point's stack.
loader_env env;
struct plimit env_limit;
struct proc env_proc;
struct lwp env_lwp;

struct lwp* prepare(const image& im, u_int valid = AOUT_HDR_SIZE) {
    libkern::memset(&env, 0, sizeof env);
    put_be32(env.header, (im.flags << 26) | (im.mid << 16) | im.magic);
    put_le32(env.header + 4, im.text);
    put_le32(env.header + 8, im.data);
    put_le32(env.header + 12, im.bss);
    put_le32(env.header + 20, im.entry);
    env.pack.header = env.header;
    env.pack.header_len = AOUT_HDR_SIZE;
    env.pack.header_valid = valid;
    env.pack.execsw = &exec_aout_execsw;
    env.pack.flags = EXEC_TOP_DOWN;
    env_limit.pl_rlimit[RLIMIT_STACK].rlim_cur = 8 * 1024 * 1024;
    env_proc.p_limit = &env_limit;
    env_lwp.l_proc = &env_proc;
    return &env_lwp;
}

struct cmd_want {
    int (*proc)(struct lwp*, struct vmcmd*);
    uint32_t len, addr, offset, prot;
};

// The commands before the two stack commands are exactly want.
bool commands_are(const struct vmcmd_set& set, const cmd_want* want, uint32_t n) {
    if (set.cmd_used != n + 2) return false;
    for (uint32_t i = 0; i < n; i++) {
        const struct vmcmd& c = set.cmds[i];
        if (c.cmd_proc != want[i].proc || c.cmd_len != want[i].len || c.cmd_addr != want[i].addr ||
            c.cmd_offset != want[i].offset || c.cmd_prot != want[i].prot || c.cmd_vp != nullptr)
            return false;
    }
    return set.cmds[n].cmd_proc == vmcmd_map_zero && (set.cmds[n].cmd_flags & VMCMD_STACK) != 0;
}

}  // namespace

// Only machine id 143 with one of the three magic numbers is an a.out of
// this machine; the six flag bits above the machine id do not matter.  A
// header read short, a first word in the wrong byte order and a
// neighbouring machine id are not accepted, and leave no commands.
KTEST(exec_aout, first_words_taken_and_refused) {
    struct tcase {
        const char* name;
        uint32_t flags, mid, magic;
        u_int valid;
        bool little_endian;
        int error;
    };
    const tcase cases[] = {
        {"OMAGIC", 0, 143, AOUT_OMAGIC, 32, false, 0},
        {"NMAGIC", 0, 143, AOUT_NMAGIC, 32, false, 0},
        {"every flag bit set", 0x3f, 143, AOUT_NMAGIC, 32, false, 0},
        {"one flag bit set", 0x20, 143, AOUT_OMAGIC, 32, false, 0},
        {"machine id 142", 0, 142, AOUT_OMAGIC, 32, false, ENOEXEC},
        {"machine id 144", 0, 144, AOUT_OMAGIC, 32, false, ENOEXEC},
        {"machine id with its top bit", 0, 143 | 0x200, AOUT_OMAGIC, 32, false, ENOEXEC},
        {"unknown magic", 0, 143, 0x10c, 32, false, ENOEXEC},
        {"magic 0", 0, 143, 0, 32, false, ENOEXEC},
        {"header 31 bytes", 0, 143, AOUT_OMAGIC, 31, false, ENOEXEC},
        {"header empty", 0, 143, AOUT_OMAGIC, 0, false, ENOEXEC},
        {"first word little-endian", 0, 143, AOUT_OMAGIC, 32, true, ENOEXEC},
    };
    for (const tcase& c : cases) {
        struct lwp* l = prepare({c.flags, c.mid, c.magic, 0x1000, 0x100, 0, 0x1000}, c.valid);
        if (c.little_endian) put_le32(env.header, (c.flags << 26) | (c.mid << 16) | c.magic);
        const int error = exec_aout_makecmds(l, &env.pack);
        KT_EXPECT_EQ(error, c.error);
        if (c.error == 0) {
            KT_EXPECT_EQ(env.pack.flags & EXEC_TOP_DOWN, 0);  // a.out is laid out bottom-up
            KT_EXPECT_EQ(env.pack.entry, vaddr_t{0x1000});
            KT_EXPECT_EQ(env.pack.text_addr, vaddr_t{4096});
        } else {
            KT_EXPECT_EQ(env.pack.vmcmds.cmd_used, 0u);
            KT_EXPECT_EQ(env.pack.flags & EXEC_TOP_DOWN, EXEC_TOP_DOWN);
        }
        kill_vmcmds(&env.pack.vmcmds);
    }
}

// The read-in layouts: text and data placed and sized, the commands that
// read them from just after the header and zero the bss beyond the data's
// last page; OMAGIC counts the data sharing the last text page as text.
KTEST(exec_aout, read_in_layouts) {
    struct tcase {
        const char* name;
        image im;
        vaddr_t data_addr;
        vsize_t data_size;
        cmd_want want[3];
        uint32_t n;
    };
    const tcase cases[] = {
        {"OMAGIC 100 text, 50 data: no data left",
         {0, 143, AOUT_OMAGIC, 100, 50, 0, 4096},
         4096 + 100,
         0,
         {{vmcmd_map_readvn, 150, 4096, 32, kRWX}},
         1},
        {"OMAGIC a page of text, bss over three pages",
         {0, 143, AOUT_OMAGIC, 0x1000, 0x234, 0x3000, 4096},
         0x2000,
         0x3234,
         {{vmcmd_map_readvn, 0x1234, 4096, 32, kRWX}, {vmcmd_map_zero, 0x2234, 0x3000, 0, kRWX}},
         2},
        {"OMAGIC data in the last text page",
         {0, 143, AOUT_OMAGIC, 0x1800, 0x900, 0, 0x1100},
         0x2800,
         0x100,
         {{vmcmd_map_readvn, 0x2100, 4096, 32, kRWX}},
         1},
        {"NMAGIC data on the next page, bss after it",
         {0, 143, AOUT_NMAGIC, 0x1234, 0x567, 0x2000, 0x1000},
         0x3000,
         0x2567,
         {{vmcmd_map_readvn, 0x1234, 4096, 32, kRX},
          {vmcmd_map_readvn, 0x567, 0x3000, 32 + 0x1234, kRWX},
          {vmcmd_map_zero, 0x1567, 0x4000, 0, kRWX}},
         3},
        {"NMAGIC bss within the data's last page",
         {0, 143, AOUT_NMAGIC, 0x2000, 0x100, 0x200, 0x1000},
         0x3000,
         0x300,
         {{vmcmd_map_readvn, 0x2000, 4096, 32, kRX}, {vmcmd_map_readvn, 0x100, 0x3000, 32 + 0x2000, kRWX}},
         2},
    };
    for (const tcase& c : cases) {
        struct lwp* l = prepare(c.im);
        KT_EXPECT_EQ(exec_aout_makecmds(l, &env.pack), 0);
        KT_EXPECT_EQ(env.pack.text_addr, vaddr_t{4096});
        KT_EXPECT_EQ(env.pack.text_size, vsize_t{c.im.text});
        KT_EXPECT_EQ(env.pack.data_addr, c.data_addr);
        KT_EXPECT_EQ(env.pack.data_size, c.data_size);
        KT_EXPECT_EQ(env.pack.entry, vaddr_t{c.im.entry});
        KT_EXPECT_TRUE(commands_are(env.pack.vmcmds, c.want, c.n));
        kill_vmcmds(&env.pack.vmcmds);
    }
}

// Sizes whose layout would run past user space (or wrap 32 bits) are
// refused before any address is computed from them.
KTEST(exec_aout, sizes_past_user_space_refused) {
    const image images[] = {
        {0, 143, AOUT_OMAGIC, 0xfffff000u, 0x2000, 0, 4096},
        {0, 143, AOUT_NMAGIC, 0x1000, 0xffffffffu, 0, 4096},
        {0, 143, AOUT_NMAGIC, 0x1000, 0x1000, 0xfffff001u, 4096},
        {0, 143, AOUT_OMAGIC, 0x80000000u, 0x70000000u, 0, 4096},
    };
    for (const image& im : images) {
        struct lwp* l = prepare(im);
        KT_EXPECT_EQ(exec_aout_makecmds(l, &env.pack), ENOMEM);
        KT_EXPECT_EQ(env.pack.vmcmds.cmd_used, 0u);
        kill_vmcmds(&env.pack.vmcmds);
    }
}

// Beyond initialise and finalise the module knows no command; unlike the
// script module it does not refuse to be unloaded.
KTEST(exec_aout, module_commands) {
    KT_EXPECT_EQ(exec_aout_modcmd(MODULE_CMD_AUTOUNLOAD, nullptr), ENOTTY);
    KT_EXPECT_EQ(exec_aout_modcmd(MODULE_CMD_STAT, nullptr), ENOTTY);
}

