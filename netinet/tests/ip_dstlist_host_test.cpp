#include "netinet/tests/ip_lookup_ht_world.h"
