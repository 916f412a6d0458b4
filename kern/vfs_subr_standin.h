// Declarations of the file-system services the kern nodes use
// (kern/vfs_subr_standin.cpp) until the file-system layer exists.
#pragma once

#include "sys/mount.h"
#include "sys/sysctl.h"
#include "sys/vnode.h"

extern "C" {
// Re-size the name cache to desiredvnodes.
void nchreinit(void);

// Stand-in control for tests: the re-initialisations done so far.
extern int nch_standin_reinits;
}
