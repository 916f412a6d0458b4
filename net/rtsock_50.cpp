// The release-5.0 routing domain (family 17): the routing socket compiled
// with the older message records.
#define RTSOCK_COMPAT50 1
#include "net/rtsock.cpp"
