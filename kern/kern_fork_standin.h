// The services fork and exit call from other subsystems: working
// directories, terminals, the terminal's vnode and the signals that fork
// and exit post.  Each entry is its owner's header.
#pragma once

#include <stdbool.h>

#include "sys/filedesc.h"  // the descriptor tables fork copies and exit frees
#include "sys/ktrace.h"     // ktradref, ktrderef
#include "sys/tty.h"        // ttywait
#include "sys/vnode.h"      // exit_ttyvp_release

struct cwdinfo;
struct filedesc;
struct lwp;
struct pgrp;
struct proc;
struct session;
struct tty;
struct vnode;
