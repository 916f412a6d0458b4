// Declarations of the services fork and exit call before their owners
// exist (kern/kern_fork_standin.cpp): working directories, terminals and
// the signals that fork and exit post.  Each owner's header replaces its
// entry.
#pragma once

#include <stdbool.h>

#include "sys/filedesc.h"  // the descriptor tables fork copies and exit frees
#include "sys/ktrace.h"     // ktradref, ktrderef
#include "sys/tty.h"        // ttywait

struct cwdinfo;
struct filedesc;
struct lwp;
struct pgrp;
struct proc;
struct session;
struct tty;
struct vnode;

extern "C" {
// Vnodes: revokes every access to a terminal's vnode (when revoke), then
// drops the session's reference to it.
void exit_ttyvp_release(struct vnode* vp, bool revoke);
}
