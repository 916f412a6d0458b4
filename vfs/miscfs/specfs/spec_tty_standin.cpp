// Stand-ins of the terminal services a controlling terminal's last close
// uses (vfs/miscfs/specfs/spec_tty_standin.h).  Weak, so the terminal
// layer's replace them.

#include "vfs/miscfs/specfs/spec_tty_standin.h"

#include "sys/spl.h"

extern "C" {

// stand-in: terminals.  No terminal exists: none names a session or a
// process group.
__attribute__((weak)) kmutex_t tty_lock;
__attribute__((weak)) struct session* tty_getsession(struct tty*) { return nullptr; }
__attribute__((weak)) struct pgrp* tty_getpgrp(struct tty*) { return nullptr; }
__attribute__((weak)) void tty_clearsession(struct tty*) {}

}  // extern "C"
