// Power management: suspending, resuming and shutting down devices in
// layer order (class, driver, bus to suspend; bus, driver, class to
// resume), on behalf of one or more suspensors, and power events carried
// from drivers to handlers through the "pmfevent" work queue.
//
// Per device: three layers of handlers, a flag per layer, and a recursive
// lock (device_pmf_lock) that serialises transitions and guards the
// suspensor sets.
#pragma once

#include <stdint.h>

#include "sys/device.h"

struct ifnet;

typedef struct device_suspensor {
    const struct device_suspensor* dsp_delegator;  // on whose behalf, or NULL
    char dsp_name[32];
} device_suspensor_t;

// pq_depth: 0 all layers run their handlers, 1 driver and bus, 2 bus only.
typedef struct pmf_qual {
    const device_suspensor_t* pq_suspensor;
    int pq_depth;
} pmf_qual_t;

#define DEVACT_LEVEL_CLASS 0
#define DEVACT_LEVEL_DRIVER 1
#define DEVACT_LEVEL_BUS 2

// Event injected by the idle callout after 30 s without input activity.
#define PMFE_DISPLAY_OFF 4

extern "C" {
extern const device_suspensor_t _device_suspensor_self, _device_suspensor_system, _device_suspensor_drvctl;
extern const pmf_qual_t _pmf_qual_self, _pmf_qual_system, _pmf_qual_drvctl;
extern const pmf_qual_t* const PMF_Q_SELF;
extern const pmf_qual_t* const PMF_Q_NONE;
extern const pmf_qual_t* const PMF_Q_DRVCTL;
extern int pmf_debug_suspensor, pmf_debug_transition, pmf_debug_event, pmf_debug_idle, pmf_debug_suspend;

// ---- Per device (handler slots, layer flags, lock, activity).
bool device_activation(device_t dev, int level);
// device_is_active: sys/device.h.
bool device_has_power(device_t dev);
bool device_pmf_is_registered(device_t dev);
device_lock_t device_getlock(device_t dev);

bool device_pmf_driver_register(device_t dev, bool (*suspend)(device_t, const pmf_qual_t*),
                                bool (*resume)(device_t, const pmf_qual_t*), bool (*shutdown)(device_t, int));
void device_pmf_driver_deregister(device_t dev);
bool device_pmf_driver_suspend(device_t dev, const pmf_qual_t* qual);
bool device_pmf_driver_resume(device_t dev, const pmf_qual_t* qual);
bool device_pmf_driver_shutdown(device_t dev, int how);
bool device_pmf_driver_child_register(device_t dev);
void device_pmf_driver_set_child_register(device_t dev, bool (*child_register)(device_t));

void device_pmf_bus_register(device_t dev, void* priv, bool (*suspend)(device_t, const pmf_qual_t*),
                             bool (*resume)(device_t, const pmf_qual_t*), bool (*shutdown)(device_t, int),
                             void (*deregister)(device_t));
void* device_pmf_bus_private(device_t dev);
void device_pmf_bus_deregister(device_t dev);
bool device_pmf_bus_suspend(device_t dev, const pmf_qual_t* qual);
bool device_pmf_bus_resume(device_t dev, const pmf_qual_t* qual);
bool device_pmf_bus_shutdown(device_t dev, int how);

void device_pmf_class_register(device_t dev, void* priv, bool (*suspend)(device_t, const pmf_qual_t*),
                               bool (*resume)(device_t, const pmf_qual_t*), void (*deregister)(device_t));
void* device_pmf_class_private(device_t dev);
void device_pmf_class_deregister(device_t dev);
bool device_pmf_class_suspend(device_t dev, const pmf_qual_t* qual);
bool device_pmf_class_resume(device_t dev, const pmf_qual_t* qual);

bool device_pmf_lock(device_t dev);
void device_pmf_unlock(device_t dev);

bool device_active(device_t dev, int type);
bool device_active_register(device_t dev, device_activity_fn handler);
void device_active_deregister(device_t dev, device_activity_fn handler);

// ---- The framework.
void pmf_init(void);
bool pmf_device_register1(device_t dev, bool (*suspend)(device_t, const pmf_qual_t*),
                          bool (*resume)(device_t, const pmf_qual_t*), bool (*shutdown)(device_t, int));
void pmf_device_deregister(device_t dev);
bool pmf_device_suspend(device_t dev, const pmf_qual_t* qual);
bool pmf_device_resume(device_t dev, const pmf_qual_t* qual);
bool pmf_device_recursive_suspend(device_t dev, const pmf_qual_t* qual);
bool pmf_device_recursive_resume(device_t dev, const pmf_qual_t* qual);
bool pmf_device_descendants_release(device_t dev, const pmf_qual_t* qual);
bool pmf_device_descendants_resume(device_t dev, const pmf_qual_t* qual);
bool pmf_device_subtree_release(device_t dev, const pmf_qual_t* qual);
bool pmf_device_subtree_resume(device_t dev, const pmf_qual_t* qual);
void pmf_qual_recursive_copy(pmf_qual_t* dst, const pmf_qual_t* src);
void pmf_self_suspensor_init(device_t dev, device_suspensor_t* ds, pmf_qual_t* pq);

bool pmf_system_suspend(const pmf_qual_t* qual);
bool pmf_system_resume(const pmf_qual_t* qual);
bool pmf_system_bus_resume(const pmf_qual_t* qual);
void pmf_system_shutdown(int how);
bool pmf_check_system_drivers(void);

bool pmf_set_platform(const char* key, const char* value);
const char* pmf_get_platform(const char* key);

bool pmf_event_register(device_t dev, int event, void (*handler)(device_t), bool global);
void pmf_event_deregister(device_t dev, int event, void (*handler)(device_t), bool global);
bool pmf_event_inject(device_t dev, int event);

void pmf_class_network_register(device_t dev, struct ifnet* ifp);
bool pmf_class_input_register(device_t dev);
void pmf_class_input_deregister(device_t dev);
bool pmf_class_display_register(device_t dev);
void pmf_class_display_deregister(device_t dev);

#define pmf_device_register(d, s, r) pmf_device_register1((d), (s), (r), nullptr)
}
