// The generated sorvik32 table against its rows as transcribed here from
// the environment's description: which numbers are empty, accepted and
// ignored, handled natively or by a wrapper, with their slot counts and
// flags.

#include <gtest/gtest.h>

#include <set>

#include "compat/common/kern_sig_compat.h"
#include "compat/sorvik32/sorvik32.h"
#include "sys/syscallargs_descrip.h"
#include "sys/syscallargs_event.h"
#include "sys/syscallargs_fork.h"
#include "sys/syscallargs_lwp.h"
#include "sys/syscallargs_mman.h"
#include "sys/syscallargs_prot.h"
#include "sys/syscallargs_sched.h"
#include "sys/syscallargs_vfs1.h"

namespace {

// Every number that leads to a wrapper of the environment.
constexpr int kWrapperNumbers[] = {
    0, 1, 3, 4, 5, 6, 7, 9, 10, 12, 13, 14, 15, 16, 17, 18, 21, 22, 23, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 37,
    41, 44, 45, 46, 48, 49, 50, 51, 53, 54, 56, 57, 58, 59, 60, 61, 69, 70, 72, 73, 74, 75, 78, 79, 80, 82, 83, 86,
    90, 92, 93, 95, 96, 97, 98, 100, 103, 104, 105, 106, 111, 116, 117, 118, 120, 121, 122, 123, 124, 126, 127,
    128, 131, 132, 133, 134, 135, 136, 137, 138, 140, 148, 157, 158, 161, 165, 173, 174, 175, 176, 181, 182, 183,
    191, 192, 194, 195, 197, 198, 199, 200, 201, 202, 203, 204, 205, 206, 207, 208, 209, 220, 221, 222, 223, 224,
    225, 226, 227, 228, 229, 230, 231, 232, 233, 234, 235, 236, 237, 238, 239, 240, 241, 242, 244, 247, 248, 249,
    250, 251, 252, 253, 254, 255, 256, 270, 271, 272, 273, 274, 275, 276, 277, 278, 279, 280, 281, 283, 284, 285,
    286, 287, 288, 289, 290, 291, 292, 293, 294, 295, 296, 297, 298, 299, 300, 301, 302, 303, 304, 306, 307, 308,
    309, 312, 313, 314, 315, 317, 318, 319, 320, 321, 322, 323, 324, 325, 340, 343, 345, 346, 347, 348, 349, 354,
    355, 356, 357, 358, 359, 360, 361, 362, 363, 364, 365, 366, 367, 368, 369, 370, 371, 372, 373, 374, 375, 376,
    377, 378, 379, 380, 381, 382, 383, 384, 385, 386, 387, 388, 389, 390, 392, 393, 394, 395, 396, 397, 398, 410,
    411, 416, 417, 418, 419, 420, 421, 423, 424, 425, 426, 427, 428, 429, 430, 431, 434, 435, 436, 437, 439, 440,
    441, 442, 443, 444, 445, 446, 447, 448, 449, 450, 451, 453, 454, 455, 456, 457, 458, 459, 460, 461, 462, 463,
    464, 465, 466, 467, 468, 469, 470, 471, 472, 473, 474, 477, 478,
};

struct direct_row {
    int num;
    sy_call_t call;
};
const direct_row kDirect[] = {
    {2, sys_fork}, {20, sys_getpid}, {24, sys_getuid}, {25, sys_geteuid}, {36, sys_sync}, {39, sys_getppid},
    {42, sys_pipe}, {43, sys_getegid}, {47, sys_getgid}, {52, compat_13_sys_sigpending}, {66, sys_vfork},
    {81, sys_getpgrp}, {147, sys_setsid}, {243, sys_munlockall}, {282, sys___vfork14}, {305, sys_issetugid},
    {310, sys__lwp_exit}, {311, sys__lwp_self}, {316, sys__lwp_getprivate}, {344, sys_kqueue},
    {350, sys_sched_yield},
};

// Empty numbers that still copy their slots in before they fail.
struct count_row {
    int slots;
    std::set<int> nums;
};
const count_row kNosysCounts[] = {
    {2, {8, 38, 40, 62, 65, 87, 88, 112, 129, 130, 144, 145, 146, 162, 163, 188, 189, 190}},
    {3, {19, 99, 108, 113, 114, 141, 150}},
    {4, {63, 101, 102, 156, 171, 196}},
    {1, {55, 85, 109, 110, 143, 164}},
    {5, {169}},
    {6, {71, 125, 170}},
};

// Slot counts worth checking: the 64-bit arguments and the long lists.
const struct {
    int num, slots;
} kSlots[] = {
    {0, 9}, {198, 10}, {173, 6}, {174, 6}, {197, 8}, {199, 5}, {200, 4}, {201, 4}, {354, 6},
    {416, 7}, {460, 6}, {450, 4}, {474, 6}, {478, 6}, {289, 6}, {290, 6},
};

TEST(table, every_number_is_empty_ignored_native_or_a_wrapper_in_the_counts_given) {
    std::set<int> wrappers(std::begin(kWrapperNumbers), std::end(kWrapperNumbers));
    ASSERT_EQ(wrappers.size(), 314u);
    std::set<int> direct;
    for (const auto& d : kDirect) {
        direct.insert(d.num);
        EXPECT_EQ(sorvik32_sysent[d.num].sy_call, d.call) << d.num;
        EXPECT_EQ(sorvik32_sysent[d.num].sy_narg, 0) << d.num;
    }
    ASSERT_EQ(direct.size(), 21u);
    int nosys = 0, nullops = 0, counted = 0;
    for (int n = 0; n < SYS_NSYSENT; n++) {
        const struct sysent& sy = sorvik32_sysent[n];
        if (wrappers.count(n)) {
            EXPECT_NE(sy.sy_call, sys_nosys) << n << " " << sorvik32_syscallnames[n];
            continue;
        }
        if (direct.count(n)) continue;
        if (n == 391) {
            nullops++;
            EXPECT_NE(sy.sy_call, sys_nosys);
            EXPECT_NE(sy.sy_call, sys_notbuilt);
            EXPECT_EQ(sy.sy_narg, 0);
            continue;
        }
        EXPECT_EQ(sy.sy_call, sys_nosys) << n;
        nosys++;
        int want = 0;
        for (const auto& c : kNosysCounts)
            if (c.nums.count(n)) want = c.slots;
        if (want != 0) counted++;
        EXPECT_EQ(sy.sy_narg, want) << n;
    }
    EXPECT_EQ(nosys, 176);
    EXPECT_EQ(counted, 41);
    EXPECT_EQ(nullops, 1);
}

TEST(table, slot_counts_sizes_and_flags) {
    for (const auto& s : kSlots) EXPECT_EQ(sorvik32_sysent[s.num].sy_narg, s.slots) << s.num;
    for (int n = 0; n < SYS_NSYSENT; n++) {
        const struct sysent& sy = sorvik32_sysent[n];
        EXPECT_EQ(sy.sy_argsize, 4 * sy.sy_narg) << n;
        const int want = n == 0 ? 0x2 : n == 198 ? 0x31002 : 0;
        EXPECT_EQ(sy.sy_flags, want) << n;
        // The indirect calls copy a real call's slots into eight words.
        if ((sy.sy_flags & SYCALL_INDIRECT) == 0) {
            EXPECT_LE(sy.sy_narg, 8) << n;
        }
    }
    EXPECT_STREQ(sorvik32_syscallnames[199], "lseek");
    EXPECT_STREQ(sorvik32_syscallnames[7], "compat_50_wait4");
    EXPECT_STREQ(sorvik32_syscallnames[391], "#391");
}

TEST(table, the_emulation_record_names_its_table_and_hooks) {
    EXPECT_STREQ(emul_sorvik32.e_name, "sorvik32");
    EXPECT_STREQ(emul_sorvik32.e_path, "/emul/sorvik32");
    EXPECT_EQ(emul_sorvik32.e_sysent, sorvik32_sysent);
    EXPECT_EQ(emul_sorvik32.e_syscallnames, nullptr);
    EXPECT_EQ(emul_sorvik32.e_sendsig, sorvik32_sendsig);
    EXPECT_EQ(emul_sorvik32.e_sigcode, sigcode);
    EXPECT_EQ(emul_sorvik32.e_esigcode, esigcode);
    EXPECT_EQ(emul_sorvik32.e_sigobject, &emul_sorvik32_object);
    EXPECT_EQ(emul_sorvik32.e_sysctlovly, &sorvik32_sysctl_root);
    EXPECT_EQ(emul_sorvik32.e_vm_default_addr, sorvik32_vm_default_addr);
    EXPECT_EQ(emul_sorvik32.e_ucsize, 392u);
    EXPECT_EQ(emul_sorvik32.e_startlwp, startlwp32);
    EXPECT_EQ(emul_sorvik32.e_fault, nullptr);
    EXPECT_EQ(emul_sorvik32.e_proc_exec, nullptr);
}

}  // namespace
