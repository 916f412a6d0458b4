// The socket layer and the protocol domains for the in-kernel tests, which
// run before the start-up sequence reaches them: the mbuf layer, then the
// socket layer and the domains, once.
#pragma once

#include "net/tests/mbuf_setup.h"
#include "sys/domain.h"
#include "sys/socketvar.h"

inline void socket_test_setup() {
    mbuf_test_setup();
    if (softnet_lock != nullptr) return;
    soinit();
    domaininit(true);
}
