// Declarations of process services that the credential and limit code use
// before the process subsystem exists (kern/kern_proc_standin.cpp).
#pragma once

#include "sys/proc.h"

struct kauth_cred;

extern "C" {
// Process 1; NULL until it exists.
extern struct proc* initproc;

// The credential-change bracket.  enter takes the caller's p_lock and
// refreshes its cached credential; leave installs newcred (when not NULL)
// as the process's, sets the set-id mark with sugid, releases p_lock and
// frees oldcred (and the caller's previous cached credential when that was
// not newcred).
void proc_crmod_enter(void);
void proc_crmod_leave(struct kauth_cred* newcred, struct kauth_cred* oldcred, bool sugid);
// 0 when cred may act on a process with credential target as its owner,
// else EPERM.
int proc_uidmatch(struct kauth_cred* cred, struct kauth_cred* target);
// The process group with that id, or NULL; proc_lock held.
struct pgrp* pgrp_find(pid_t_k pgid);
}
