// Temporary weak definitions of what the vestige store calls in other
// TCP modules, until those modules are merged.

#include "netinet/in_pcb.h"
#include "netinet/tcp_var.h"

extern "C" {

__attribute__((weak)) struct inpcb_table tcbtable;

__attribute__((weak)) struct tcpcb* tcp_close(struct tcpcb*) { return nullptr; }

__attribute__((weak)) void tcp_canceltimers(struct tcpcb*) {}

}  // extern "C"
