// The drain's call into the interfaces, until they exist: no interface
// holds memory to give back.
#include "net/uipc_mbuf_standin.h"

// stand-in: network interfaces: no interface is attached, so none drains.
extern "C" __attribute__((weak)) void mbuf_drain_interfaces(void) {}
