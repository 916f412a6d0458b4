// Ethernet input's PPPoE queues for the host programs that leave PPPoE
// and the synchronous PPP engine out (tests/host/tests.cmake): queues that
// accept nothing (limit 0) and no soft interrupt, so PPPoE frames count
// as drops.  A program that links net/if_pppoe.cpp has the real ones.

#include "net/if_pppoe.h"

extern "C" {
__attribute__((weak)) struct ifq ppoediscinq;
__attribute__((weak)) struct ifq ppoeinq;
__attribute__((weak)) void* pppoe_softintr;
}
