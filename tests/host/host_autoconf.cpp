// The board hooks of autoconfiguration, for host programs over the
// kernel's sources (tests/host/host_autoconf.h).

#include "host_autoconf.h"

#include <machine/cpu.h>

#include "arch/cats/footbridge_intr.h"
#include "dev/isa/isavar.h"

namespace host {
void (*device_register_hook)(device_t dev, void* aux);
std::vector<intr_claim_record> intr_claims;
bool intr_claim_fails;
std::vector<void*> intr_disestablished;
unsigned long delay_total_us;
isa_call_record isa_calls;
bool isa_accept;
}  // namespace host

void* isa_intr_establish(isa_chipset_tag_t, int irq, int type, int level, int (*)(void*), void*) {
    // Recorded before isa_accept is looked at, so a refused request still counts and leaves its
    // irq, type and level. The next call overwrites them.
    host::isa_calls.establishes++;
    host::isa_calls.irq = irq;
    host::isa_calls.type = type;
    host::isa_calls.level = level;
    return host::isa_accept ? &host::isa_calls : nullptr;
}
void isa_intr_disestablish(isa_chipset_tag_t, void* cookie) { host::isa_calls.disestablished = cookie; }
struct evcnt* isa_intr_evcnt(isa_chipset_tag_t, int irq) {
    host::isa_calls.evcnt_irq = irq;
    return nullptr;
}

// The host bridge's source queues: only their counters are looked at.
extern "C" struct intrq footbridge_intrq[FOOTBRIDGE_NIRQ];
// The extern "C" line above has no braces and so only declares the array. This line defines it,
// with the same C linkage and all counters zero.
struct intrq footbridge_intrq[FOOTBRIDGE_NIRQ];

extern "C" void footbridge_intr_disestablish(void* cookie) { host::intr_disestablished.push_back(cookie); }

// Returns at once: the time is only added up, so driver delays cost a test nothing.
void delay(unsigned us) { host::delay_total_us += us; }

void device_register(device_t dev, void* aux) {
    if (host::device_register_hook != nullptr) host::device_register_hook(dev, aux);
}

void device_register_post_config(device_t, void*) {}

extern "C" void* footbridge_intr_claim(int irq, int ipl, const char* name, int (*func)(void*), void* arg) {
    // A failed claim leaves no record, and the flag stays set until a test clears it.
    if (host::intr_claim_fails) return nullptr;
    // The record's name is a std::string, so it keeps its own copy of the text.
    host::intr_claims.push_back({irq, ipl, name, func, arg});
    return &host::intr_claims.back();
}
