// The IPv6 services the interface layer, Ethernet, the loopback and the
// transports call, gathered while their owners are being built
// (net/inet6_standin.cpp).
#pragma once

#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"
#include "netinet6/udp6_var.h"
