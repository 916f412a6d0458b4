// Private to the limit code and its callers inside the kernel core.
#pragma once

#include "sys/resourcevar.h"

extern "C" {
// Makes p's record its own without sleeping; p_lock held.  False when no
// memory was free for the copy (the record is then left shared).
bool lim_privatise_nowait(struct proc* p);
// Whether name may serve as a core-file name pattern: at least "core",
// ending in "core", with '.' or '/' before the suffix unless it is all.
bool corename_acceptable(const char* name);
}
