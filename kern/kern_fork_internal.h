// The pieces of fork that posix_spawn builds its child with
// (kern/kern_fork.cpp).
#pragma once

struct lwp;
struct proc;

extern "C" {
// Admission of a new process for l1: nprocs and the real user's process
// count are raised, or EAGAIN with both as they were and *refused (when
// not NULL) the refusal's sleep message.
[[nodiscard]] int fork_admit(struct lwp* l1, const char** refused);
// p2 fresh from proc_alloc: the zeroed and copied runs of p1, the
// inherited p_flag bits, p1's emulation and format, its own locks and
// condition variables (p_lock shared with p1 when sharelock).
void fork_proc_init(struct proc* p1, struct proc* p2, bool sharelock);
// p2's limits: a private copy of p1's when they are writable, else p1's
// shared.
void fork_lim_inherit(struct proc* p1, struct proc* p2);
// p2 traces to p1's target when p1's trace flags pass to children.
void fork_ktr_inherit(struct proc* p1, struct proc* p2);
}
