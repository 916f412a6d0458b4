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
// The cookies footbridge_intr_disestablish was given, in order.
extern std::vector<void*> intr_disestablished;
// The ISA glue's interrupt calls (board code) as the host records them:
// establish refuses unless isa_accept, and then hands out &isa_calls.
struct isa_call_record {
    int establishes;
    int irq, type, level;
    void* disestablished;
    int evcnt_irq;
};
extern isa_call_record isa_calls;
extern bool isa_accept;
// Microseconds the kernel code asked delay() to wait, added up.
extern unsigned long delay_total_us;
}  // namespace host
