// The socket layer and the protocol domains for the in-kernel tests, which
// run before the start-up sequence reaches them: the mbuf layer, then the
// socket layer, its "sopendfree" thread, the interface layer (so that
// interface requests on sockets reach it) and the domains, and the two
// accept filters as their modules' start would, once.  The random
// generators come first: IPv4's start shuffles its identifications with
// the fast one.
#pragma once

#include "kern/tests/cprng_test_support.h"
#include "net/if.h"
#include "net/tests/mbuf_setup.h"
#include "sys/domain.h"
#include "sys/module.h"
#include "sys/socketvar.h"

extern "C" int accf_dataready_modcmd(modcmd_t cmd, void* arg);
extern "C" int accf_httpready_modcmd(modcmd_t cmd, void* arg);

inline void socket_test_setup() {
    mbuf_test_setup();
    if (softnet_lock != nullptr) return;
    ktest_rnd::generators_up();
    soinit();
    soinit1();
    ifinit1();
    ifinit();
    domaininit(true);
    if_attachdomain();
    (void)accf_dataready_modcmd(MODULE_CMD_INIT, nullptr);
    (void)accf_httpready_modcmd(MODULE_CMD_INIT, nullptr);
}
