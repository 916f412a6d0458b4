// The generated plain wrappers, reached through the table as the
// dispatcher reaches them: slot i lands in field i of the native record,
// 64-bit values from their two slots after any pad slot, user addresses
// as pointers, signed slots sign-extended and unsigned ones not.  The
// native handlers are wrapped at link time and only record.

#include <gtest/gtest.h>

#include <stdint.h>

#include "compat/sorvik32/sorvik32.h"
#include "compat/sorvik32/tests/sorvik32_user.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/syscallargs_mman.h"
#include "sys/syscallargs_sig.h"
#include "sys/syscallargs_vfs2.h"

namespace {

struct sys_mmap_args mmap_seen;
struct sys_mknodat_args mknodat_seen;
struct sys_kill_args kill_seen;
struct sys_mincore_args mincore_seen;
int native_calls;

}  // namespace

extern "C" {
int __wrap_sys_mmap(struct lwp*, const struct sys_mmap_args* uap, register_t* rv) {
    native_calls++;
    mmap_seen = *uap;
    rv[0] = 0x7000;
    return 0;
}
int __wrap_sys_mknodat(struct lwp*, const struct sys_mknodat_args* uap, register_t*) {
    native_calls++;
    mknodat_seen = *uap;
    return EEXIST;
}
int __wrap_sys_kill(struct lwp*, const struct sys_kill_args* uap, register_t*) {
    native_calls++;
    kill_seen = *uap;
    return 0;
}
int __wrap_sys_mincore(struct lwp*, const struct sys_mincore_args* uap, register_t*) {
    native_calls++;
    mincore_seen = *uap;
    return 0;
}
}

namespace {

// The slots as the dispatcher hands them over: one register-wide word each.
int call(int num, std::initializer_list<uint32_t> slots, register_t* rv) {
    register_t words[10] = {};
    int i = 0;
    for (uint32_t s : slots) words[i++] = (register_t)s;
    EXPECT_EQ(i, sorvik32_sysent[num].sy_narg) << num;
    return sorvik32_sysent[num].sy_call(curlwp, words, rv);
}

TEST(plain, mmap_takes_its_position_from_slots_6_and_7_past_the_pad) {
    sorvik32_test::user_arena mem;
    native_calls = 0;
    register_t rv[2] = {};
    EXPECT_EQ(call(197, {mem.at(0), 0x10000, 3, 0x1002, 5, 0xdeadbeef, 0x00001000, 0x00000001}, rv), 0);
    EXPECT_EQ(native_calls, 1);
    EXPECT_EQ(SCARG(&mmap_seen, addr), mem.bytes(0));
    EXPECT_EQ(SCARG(&mmap_seen, len), 0x10000u);
    EXPECT_EQ(SCARG(&mmap_seen, prot), 3);
    EXPECT_EQ(SCARG(&mmap_seen, flags), 0x1002);
    EXPECT_EQ(SCARG(&mmap_seen, fd), 5);
    EXPECT_EQ(SCARG(&mmap_seen, pos), 0x100001000ll) << "above 4 GiB";
    EXPECT_EQ(rv[0], 0x7000);
}

TEST(plain, mknodat_takes_its_device_from_slots_4_and_5_and_passes_the_error) {
    sorvik32_test::user_arena mem;
    register_t rv[2] = {};
    EXPECT_EQ(call(460, {(uint32_t)-100, mem.at(8), 020644, 0xdeadbeef, 0x00000305, 0x00000002}, rv), EEXIST);
    EXPECT_EQ(SCARG(&mknodat_seen, fd), -100) << "AT_FDCWD keeps its sign";
    EXPECT_EQ(SCARG(&mknodat_seen, path), reinterpret_cast<const char*>(mem.bytes(8)));
    EXPECT_EQ(SCARG(&mknodat_seen, mode), 020644u);
    EXPECT_EQ(SCARG(&mknodat_seen, dev), 0x200000305ull);
}

TEST(plain, signed_slots_extend_their_sign_and_unsigned_ones_do_not) {
    register_t rv[2] = {};
    EXPECT_EQ(call(37, {0xffffffffu, 9}, rv), 0);
    EXPECT_EQ(SCARG(&kill_seen, pid), -1);
    EXPECT_EQ(SCARG(&kill_seen, signum), 9);
    sorvik32_test::user_arena mem;
    EXPECT_EQ(call(78, {mem.at(0), 0xfffff000u, mem.at(4096)}, rv), 0);
    EXPECT_EQ(SCARG(&mincore_seen, len), (size_t)0xfffff000u);
    EXPECT_EQ(SCARG(&mincore_seen, vec), reinterpret_cast<char*>(mem.bytes(4096)));
}

}  // namespace
