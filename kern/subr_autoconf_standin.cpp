// Stand-ins for what autoconfiguration uses of the device power hooks
// before they exist.

#include "sys/device.h"

// stand-in: device power hooks
__attribute__((weak)) bool device_is_active(device_t dev) {
    constexpr int suspended = DEVF_CLASS_SUSPENDED | DEVF_DRIVER_SUSPENDED | DEVF_BUS_SUSPENDED;
    return (dev->dv_flags & (DEVF_ACTIVE | suspended)) == DEVF_ACTIVE;
}
