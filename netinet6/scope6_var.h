// Scope zones.
#pragma once

#include "netinet6/in6.h"

extern "C" {
int sa6_embedscope(struct sockaddr_in6* sin6, int defaultok);
}
