// What the disk controllers' board tests share: the boot-argument words
// that steer them and the start-up steps the disk stack needs before the
// controllers are configured.
#pragma once

#include <machine/armreg.h>
#include <machine/bootconfig.h>
#include <machine/frame.h>

#include "kern/kern_rnd_internal.h"
#include "sys/buf.h"
#include "sys/device.h"
#include "sys/dkwedge.h"
#include "sys/iostat.h"
#include "sys/rnd.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace disk_board {

inline bool boot_word(const char* w) {
    int on = 0;
    return get_bootconf_option(boot_args, w, BOOTOPT_TYPE_BOOLEAN, &on) && on;
}

inline int boot_int(const char* w, int dflt) {
    int v = dflt;
    (void)get_bootconf_option(boot_args, w, BOOTOPT_TYPE_INT, &v);
    return v;
}

// What start-up makes after the root point that the stack needs: the
// statistics list, the buffer cache (the label is read through it) with
// its completion soft interrupt, the wedges, and the entropy pool's soft
// interrupt, which takes the drives' samples off the completion path as
// it does once the system runs.  Then autoconfiguration, interrupts on.
inline void start_disk_stack() {
    iostat_init();
    sysctl_basenode_init();
    bufinit();
    bufinit2();
    dkwedge_init();
    if (rnd_process == nullptr) rnd_init_softint();
    config_init();
    SetCPSR(I32_bit, 0);
    cpu_configure();
}

}  // namespace disk_board
