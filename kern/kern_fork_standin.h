// Declarations of the services fork and exit call before their owners
// exist (kern/kern_fork_standin.cpp): descriptor tables, working
// directories, kernel tracing, terminals and
// the signals that fork and exit post.  Each owner's header replaces its
// entry.
#pragma once

#include <stdbool.h>

struct cwdinfo;
struct filedesc;
struct lwp;
struct pgrp;
struct proc;
struct session;
struct tty;
struct vnode;

extern "C" {
// Descriptor tables: a copy of the caller's, a new empty one, or the
// caller's shared; fd_free drops the caller's process's.
struct filedesc* fd_copy(void);
struct filedesc* fd_init(struct filedesc* fdp);
void fd_share(struct proc* p2);
void fd_free(void);
// Kernel tracing: a reference on p's trace target, and its release.
void ktradref(struct proc* p);
void ktrderef(struct proc* p);
// Signals: sends signo to every member of pgrp (with checkctty, only those
// with a controlling terminal); kills p with a logged reason.  proc_lock
// held.
void pgsignal(struct pgrp* pgrp, int signo, int checkctty);
void killproc(struct proc* p, const char* why);
// Terminals: waits until tp's output has drained.
int ttywait(struct tty* tp);
// Vnodes: revokes every access to a terminal's vnode (when revoke), then
// drops the session's reference to it.
void exit_ttyvp_release(struct vnode* vp, bool revoke);
}
