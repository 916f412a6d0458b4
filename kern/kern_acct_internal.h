// Accounting's state, for its tests (kern/kern_acct.cpp).
#pragma once

#include "sys/kauth.h"
#include "sys/rwlock.h"

struct lwp;
struct pathbuf;
struct vnode;

extern "C" {
extern krwlock_t acct_lock;
extern struct vnode* acct_vp;
extern kauth_cred_t acct_cred;
extern volatile int acct_state;
// The watcher thread while it runs; wakeup(&acct_dkwatcher) brings its
// next round forward.
extern struct lwp* acct_dkwatcher;
}

// The free-space check: suspends or resumes by the tunables; 0 or the
// file system's error.  acct_lock held as writer, accounting on.
int acct_chkfree();

// acct after its permission check and the copy of the path: accounting
// to the file named in pb, for l; 0 or an error.
int acct_switch_on(struct lwp* l, struct pathbuf* pb);
// acct(NULL) after its permission check.
void acct_switch_off();
