// The process-information sysctls' outside services
// (kern/kern_proc_sysctl_standin.cpp) until their owners exist.
#pragma once

struct tty;
struct pgrp;
struct session;

extern "C" {
// A terminal's foreground process group and its session (either may be
// NULL); tty_lock or proc_lock held.
struct pgrp* tty_pgrp(struct tty* tp);
struct session* tty_session(struct tty* tp);
}
