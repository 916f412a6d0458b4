// The host's board hooks of autoconfiguration: device_register calls the
// test's hook when one is set, and the host bridge's interrupt claim is
// recorded for the tests of attach routines.
#pragma once

#include <string>
#include <vector>

#include "sys/device.h"

namespace host {
extern void (*device_register_hook)(device_t dev, void* aux);

struct intr_claim_record {
    int irq;
    int ipl;
    std::string name;
    int (*func)(void*);
    void* arg;
};
extern std::vector<intr_claim_record> intr_claims;
// When set, the next claims fail (NULL), as after "No memory".
extern bool intr_claim_fails;
}  // namespace host
