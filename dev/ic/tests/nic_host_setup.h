// What a network driver's host tests start from: the socket tests' start,
// then the interface layer's filter hooks, packet capture and the entropy
// pool the driver's source joins.
#pragma once

#include "net/bpf.h"
#include "net/if.h"
#include "net/tests/net_host_setup.h"
#include "sys/rnd.h"

inline void nic_host_setup() {
    net_host_setup();
    if (if_pfil == nullptr) ifinit1();
    if (bpf_ops == nullptr) bpf_setops();
    if (!rnd_ready) rnd_init();
}
