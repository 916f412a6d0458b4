// The status routines below the sorvik32 stat wrappers, scripted.
#include "compat/sorvik32/tests/sorvik32_fs_host_doubles.h"

#include <stdint.h>

#include "sys/stat.h"

struct lwp;

namespace {
int stat_error, stat_calls, stat_fdat;
unsigned stat_flag;

// Each record field has its own value, so a swapped or cut field shows in the converted record.
// The spare words are all ones, so copying them out would show too.
struct stat far_stat() {
    struct stat sb = {};
    sb.st_dev = 0x1122334455667788ull;
    sb.st_mode = 0100644;
    sb.st_ino = 0x0102030405060708ull;
    sb.st_nlink = 3;
    sb.st_uid = 1001;
    sb.st_gid = 1002;
    sb.st_rdev = 0xa0b0c0d0e0f00010ull;
    // 2^32 + 5 seconds: keeping only the low word would leave 5.
    sb.st_atimespec = {(int64_t{1} << 32) + 5, 111};
    sb.st_mtimespec = {int64_t{0x80000005}, 222};
    sb.st_ctimespec = {-3, 333};
    sb.st_birthtimespec = {7, 444};
    sb.st_size = 0x500000001ll;
    sb.st_blocks = 0x280000ll;
    sb.st_blksize = 16384;
    sb.st_flags = 0x20;
    sb.st_gen = 9;
    sb.st_spare[0] = sb.st_spare[1] = sb.st_spare[2] = 0xffffffffu;
    return sb;
}

// Counts the call even when it fails and leaves the record alone on an error, so a caller that
// copied it out regardless would be caught.
int answer(struct stat* sb) {
    stat_calls++;
    if (stat_error == 0) *sb = far_stat();
    return stat_error;
}
}  // namespace

void stat_double_arm(int error) {
    stat_error = error;
    // The directory and flag values are not reset here; they keep what the last path call gave.
    stat_calls = 0;
}
int stat_double_calls() { return stat_calls; }
int stat_double_fdat() { return stat_fdat; }
unsigned stat_double_flag() { return stat_flag; }

extern "C" {
int __wrap_do_sys_statat(struct lwp*, int fdat, const char*, unsigned nd_flag, struct stat* sb) {
    stat_fdat = fdat;
    stat_flag = nd_flag;
    return answer(sb);
}
int __wrap_do_sys_fstat(int, struct stat* sb) { return answer(sb); }
}
