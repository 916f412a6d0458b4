// Declarations of the terminal services the last close of a controlling
// terminal uses, before terminals exist
// (vfs/miscfs/specfs/spec_tty_standin.cpp).  The accessors stand for the
// terminal's session and process-group fields.
#pragma once

#include "sys/mutex.h"

struct tty;
struct session;
struct pgrp;

extern "C" {
// Guards the terminal-session links; a spin mutex taken inside proc_lock.
extern kmutex_t tty_lock;
// tty_lock held.
struct session* tty_getsession(struct tty* tp);
struct pgrp* tty_getpgrp(struct tty* tp);
void tty_clearsession(struct tty* tp);
}
