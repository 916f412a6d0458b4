// The spanning tree's entry points for host programs built before
// net/bridgestp.cpp exists: a tree that never runs, and BPDUs dropped.
// The real definitions take precedence wherever they are linked.

#include "net/if_bridgevar.h"

#include "sys/mbuf.h"

extern "C" {
__attribute__((weak)) extern const uint8_t bstp_etheraddr[ETHER_ADDR_LEN] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
__attribute__((weak)) void bstp_initialization(struct bridge_state*) {}
__attribute__((weak)) void bstp_stop(struct bridge_state*) {}
__attribute__((weak)) void bstp_input(struct bridge_state*, struct bridge_member*, struct mbuf* m) { m_freem(m); }
__attribute__((weak)) void bstp_tick(void*) {}
}
