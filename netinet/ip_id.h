// The random identification state behind ip_randomid (netinet/ip_id.cpp).
#pragma once

#include <stdint.h>

#include "sys/mutex.h"

#define IPID_NVALUES 65535  // the table holds a permutation of 0..65534

struct ipid_state {
    kmutex_t ids_lock;   // adaptive, at the soft network level
    uint16_t ids_start;  // next slot handed out, 0..65534
    uint16_t ids_perm[IPID_NVALUES];
};
