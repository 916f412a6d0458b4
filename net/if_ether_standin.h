// Ethernet framing's start-up call (net/if_ether_standin.cpp holds it
// until Ethernet framing exists).
#pragma once

extern "C" {
// Ethernet's sysctl nodes and shared state, before autoconfiguration.
void etherinit(void);
}
