// The status doubles of the sorvik32 file-call tests, apart: the kernel's
// file-status record and the host's share a name.
#pragma once

// The next status calls answer error, or (0) a record with every field
// distinct, the access time past 2106 and the other times either side of
// 2038.  Each arm restarts the call count.
void stat_double_arm(int error);
int stat_double_calls();
// The directory and lookup flags of the last path status call.
int stat_double_fdat();
unsigned stat_double_flag();
