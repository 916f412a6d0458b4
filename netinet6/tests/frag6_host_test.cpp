#include "netinet6/tests/ip6in_world.h"
