// The drain's calls into the protocols and interfaces, until they exist:
// no protocol or interface holds memory to give back.
#include "net/uipc_mbuf_standin.h"

// stand-in: networking (domains): no domain is attached, so no protocol drains.
extern "C" __attribute__((weak)) void mbuf_drain_protocols(void) {}

// stand-in: network interfaces: no interface is attached, so none drains.
extern "C" __attribute__((weak)) void mbuf_drain_interfaces(void) {}
