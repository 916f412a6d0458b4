// Services tmpfs calls before their owners exist (weak definitions in
// fs/tmpfs/tmpfs_standin.cpp) whose owners' headers do not declare them
// yet.
#pragma once

#include <stdint.h>

#include "sys/extattr.h"
#include "sys/vnode.h"
#include "vfs/miscfs/genfs/genfs_rename.h"

struct mount;
struct componentname;
typedef uint64_t dev_t;

