// Pseudo-terminals for the board suites: the device nodes a system's
// /dev holds for them and the terminal code with the pty table, made
// once per boot whichever suite gets there first.
#pragma once

#include "kern/tests/kauth_test_support.h"
#include "sys/kauth.h"

// Root may change any node's owner, as the superuser model lets it: the
// node set-up here and the grant of a slave (made with the kernel's
// credential) need that.  The test images run that model; this holds the
// scopes and models up for the suites that name it.
struct ktest_root_owns_nodes {
    ktest_root_owns_nodes() { kauth_test::models_up(); }
    ktest_root_owns_nodes(const ktest_root_owns_nodes&) = delete;
    ktest_root_owns_nodes& operator=(const ktest_root_owns_nodes&) = delete;
};

// The terminal code as start-up brings it up, the pty table as the
// pseudo-device step attaches it, the launcher's set-up and the nodes
// (under ktest_root_owns_nodes); 0 or the first error, kept.
int ktest_pty_ready();
