// Machine start-up on the board: cpu_startup's banner and memory report,
// the caches it turns on, and thread 0's frame.

#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/param.h>
#include <machine/pmap.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/sysctl.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "uvm/uvm_extern.h"

extern "C" void sysctl_machdep_setup(struct sysctllog** clog);

namespace {

char out[1024];
size_t out_len;
void capture(int c) {
    if (out_len + 1 < sizeof out) out[out_len++] = static_cast<char>(c);
}

// The next line of the captured text after *pos, NUL-terminated in line.
bool next_line(size_t* pos, char* line, size_t size) {
    if (*pos >= out_len) return false;
    size_t n = 0;
    while (*pos < out_len && out[*pos] != '\n') {
        if (n + 1 < size) line[n++] = out[*pos];
        ++*pos;
    }
    ++*pos;
    line[n] = '\0';
    return true;
}

// "N U" with U one of KB, MB, GB, or a bare N for bytes (format_bytes
// drops " B"): bytes, and the unit's size.
bool parse_size(const char* s, uint64_t* bytes, uint64_t* unit) {
    uint64_t v = 0;
    if (*s < '0' || *s > '9') return false;
    while (*s >= '0' && *s <= '9') v = v * 10 + static_cast<uint64_t>(*s++ - '0');
    uint64_t u = 1;
    if (*s != '\0') {
        if (*s++ != ' ') return false;
        if (*s == 'K') u = 1ull << 10;
        if (*s == 'M') u = 1ull << 20;
        if (*s == 'G') u = 1ull << 30;
        if (u == 1 || s[1] != 'B' || s[2] != '\0') return false;
    }
    *bytes = v * u;
    *unit = u;
    return true;
}

}  // namespace

KTEST(machdep, cpu_startup_banner_and_memory) {
    void (*saved)(int) = v_putc;
    out_len = 0;
    v_putc = capture;
    cpu_startup();
    v_putc = saved;
    out[out_len] = '\0';

    size_t pos = 0;
    char line[128];
    KT_ASSERT_TRUE(next_line(&pos, line, sizeof line));
    KT_EXPECT_STREQ(line, "Copyright (c) 2026 The Sorvik Project.  All rights reserved.");
    // The version text, whose build part names the compiler.
    KT_ASSERT_TRUE(next_line(&pos, line, sizeof line));
    const char kRelease[] = "Sorvik 7.0.1 (CATS) #0: ";
    KT_EXPECT_EQ(libkern::strncmp(line, kRelease, sizeof kRelease - 1), 0);
    KT_EXPECT_EQ(libkern::strlen(line) + 1, libkern::strlen(version));
    // The emulator's default 64 MiB, in the 9 characters given.
    KT_ASSERT_TRUE(next_line(&pos, line, sizeof line));
    KT_EXPECT_STREQ(line, "total memory = 65536 KB");
    KT_ASSERT_TRUE(next_line(&pos, line, sizeof line));
    const char kAvail[] = "avail memory = ";
    KT_ASSERT_EQ(libkern::strncmp(line, kAvail, sizeof kAvail - 1), 0);
    uint64_t avail = 0, unit = 0;
    KT_ASSERT_TRUE(parse_size(line + sizeof kAvail - 1, &avail, &unit));
    // What the page allocator has free, rounded down to the unit shown
    // (nothing until the VM system's start-up fills the free lists).
    const uint64_t free_bytes = static_cast<uint64_t>(uvmexp.free) * PAGE_SIZE;
    KT_EXPECT_LE(avail, free_bytes);
    KT_EXPECT_GT(avail + unit, free_bytes);
    KT_EXPECT_LT(avail, 64ull << 20);
    KT_EXPECT_FALSE(next_line(&pos, line, sizeof line));

    // Caches, write buffer and the MMU's system protection on, as the
    // SA-110 runs.
    const u_int ctrl = cpu_control(0, 0);
    KT_EXPECT_EQ(ctrl & 0x113fu, 0x113fu);

    const vaddr_t uarea = uvm_lwp_getuarea(&lwp0);
    KT_EXPECT_EQ(reinterpret_cast<vaddr_t>(lwp0.l_md.md_tf), uarea + USPACE - 80);
}

// The memory device reaches RAM only.
KTEST(machdep, physacc_stops_at_the_end_of_ram) {
    const paddr_t end = static_cast<paddr_t>(physmem) * PAGE_SIZE;
    KT_EXPECT_EQ(mm_md_physacc(0, 1), 0);
    KT_EXPECT_EQ(mm_md_physacc(end - 1, 1), 0);
    KT_EXPECT_EQ(mm_md_physacc(end, 1), EFAULT);
    KT_EXPECT_EQ(mm_md_physacc(0xfffff000, 1), EFAULT);
}

// The machdep nodes with fixed numbers, from inside the kernel.
KTEST(machdep, sysctl_nodes) {
    // Tests run before start-up reaches sysctl_init: make the nodes as it
    // will (it finds them made).
    sysctl_basenode_init();
    sysctl_machdep_setup(nullptr);

    int debug[] = {7, 1};
    const int saved = kernel_debug;
    int v = 5;
    KT_EXPECT_EQ(old_sysctl(debug, 2, nullptr, nullptr, &v, sizeof v, nullptr), 0);
    KT_EXPECT_EQ(kernel_debug, 5);
    kernel_debug = saved;

    // The SA-110's sleep operation is the empty one: no power saving.
    int powersave[] = {7, 5};
    int cur = -1;
    size_t len = sizeof cur;
    KT_EXPECT_EQ(old_sysctl(powersave, 2, &cur, &len, nullptr, 0, nullptr), 0);
    KT_EXPECT_EQ(cur, 0);
    v = 1;
    KT_EXPECT_EQ(old_sysctl(powersave, 2, nullptr, nullptr, &v, sizeof v, nullptr), EPERM);
    KT_EXPECT_EQ(cpu_do_powersave, 0);

    // The nodes with numbers of their own: found by name.
    int query[] = {7, SYSCTL_OP_QUERY};
    struct sysctlnode qn = {};
    qn.sysctl_flags = SYSCTL_VERSION;
    static struct sysctlnode kids[32];
    len = sizeof kids;
    KT_ASSERT_EQ(old_sysctl(query, 2, kids, &len, &qn, sizeof qn, nullptr), 0);
    int arch_num = -1, id_num = -1, fpu_num = -1, args_num = -1;
    for (size_t i = 0; i < len / sizeof kids[0]; i++) {
        if (libkern::strcmp(kids[i].sysctl_name, "bootargs") == 0) args_num = kids[i].sysctl_num;
        if (libkern::strcmp(kids[i].sysctl_name, "cpu_arch") == 0) arch_num = kids[i].sysctl_num;
        if (libkern::strcmp(kids[i].sysctl_name, "cpu_id") == 0) id_num = kids[i].sysctl_num;
        if (libkern::strcmp(kids[i].sysctl_name, "fpu_present") == 0) fpu_num = kids[i].sysctl_num;
    }
    KT_ASSERT_GE(arch_num, 0);
    KT_ASSERT_GE(id_num, 0);
    KT_ASSERT_GE(fpu_num, 0);
    KT_ASSERT_GE(args_num, 0);
    int arch[] = {7, arch_num};
    char text[16] = {};
    len = sizeof text;
    KT_EXPECT_EQ(old_sysctl(arch, 2, text, &len, nullptr, 0, nullptr), 0);
    KT_EXPECT_STREQ(text, cpu_arch);
    KT_EXPECT_EQ(len, libkern::strlen(cpu_arch) + 1);
    int id[] = {7, id_num};
    len = sizeof cur;
    KT_EXPECT_EQ(old_sysctl(id, 2, &cur, &len, nullptr, 0, nullptr), 0);
    KT_EXPECT_EQ(static_cast<uint32_t>(cur) & 0xfffffff0u, 0x4401a100u);  // the SA-110
    int fpu[] = {7, fpu_num};
    cur = -1;
    len = sizeof cur;
    KT_EXPECT_EQ(old_sysctl(fpu, 2, &cur, &len, nullptr, 0, nullptr), 0);
    KT_EXPECT_EQ(cur, 0);

    // The boot line after the kernel's name, whole: init reads its words.
    int args[] = {7, args_num};
    static char line[256];
    len = sizeof line;
    KT_EXPECT_EQ(old_sysctl(args, 2, line, &len, nullptr, 0, nullptr), 0);
    KT_EXPECT_STREQ(line, boot_args);
    KT_EXPECT_EQ(len, libkern::strlen(boot_args) + 1);

    // Nothing on this board names the booted kernel.
    int booted_kernel[] = {7, 3};
    char name[32];
    len = sizeof name;
    KT_EXPECT_EQ(old_sysctl(booted_kernel, 2, name, &len, nullptr, 0, nullptr), EOPNOTSUPP);
}

