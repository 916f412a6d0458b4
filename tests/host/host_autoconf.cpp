// The board hooks of autoconfiguration, for host programs over the
// kernel's sources (tests/host/host_autoconf.h).

#include "host_autoconf.h"

namespace host {
void (*device_register_hook)(device_t dev, void* aux);
std::vector<intr_claim_record> intr_claims;
bool intr_claim_fails;
}  // namespace host

void device_register(device_t dev, void* aux) {
    if (host::device_register_hook != nullptr) host::device_register_hook(dev, aux);
}

void device_register_post_config(device_t, void*) {}

extern "C" void* footbridge_intr_claim(int irq, int ipl, const char* name, int (*func)(void*), void* arg) {
    if (host::intr_claim_fails) return nullptr;
    host::intr_claims.push_back({irq, ipl, name, func, arg});
    return &host::intr_claims.back();
}
