// What the segment writer's unit tests read back from the doubles of its
// neighbouring layers (lfs_seg_doubles.cpp).
#pragma once

namespace lfs_seg_test {
extern int locked_count;      // buffers the locked queue counts
extern int bwrite_ext_calls;  // ifile write-backs
extern int seglock_calls;
extern int wakeup_cleaner_calls;
extern int last_unlock_flags;  // the writer state's flags at the last unlock
}  // namespace lfs_seg_test
